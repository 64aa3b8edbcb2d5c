"""Reference and memory hygiene of every entry point.

Each call below, on its success path and on each of its error paths, is repeated many
times after a warm-up. Afterwards the reference counts of its arguments, of the objects
it works on and of both classes are what they were, and neither the interpreter's block
count nor tracemalloc shows growth beyond a little slack. The slow test at the end runs
a million push, generate and pop cycles and watches the resident set size.
"""

import contextlib
import gc
import os
import resource
import sys
import tracemalloc

import pytest
from positions import START_FEN, runtime
from vorlin_chess import Board, MoveGenerator
from vorlin_chess.game import Game
from vorlin_chess.outcome import is_check, outcome

KIWIPETE = "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq -"
PROMOTION = "4k3/1P6/8/8/8/8/6p1/4K3 w - -"


class Subject:
    """The objects a call works on, made once so that their counts can be compared."""

    def __init__(self):
        self.mg = MoveGenerator()
        self.board = Board(runtime(KIWIPETE))
        self.played = Board(runtime(START_FEN))
        for move in ("e2e4", "c7c5", "g1f3"):
            self.played.push(runtime(move))
        self.promotion = Board(runtime(PROMOTION))
        self.empty = Board(runtime("8/8/8/8/8/8/8/8 w - -"))
        self.game = Game(runtime(KIWIPETE + " 0 1"))
        self.mate = Game(runtime("7k/6Q1/6K1/8/8/8/8/8 b - - 0 1"))
        self.knights = Game(runtime("4k3/8/8/8/8/8/8/1N2KN2 w - - 0 1"))
        self.shuffled = Game()
        for move in ("g1f3", "g8f6", "f3g1", "f6g8") * 2:
            self.shuffled.push(runtime(move))
        self.text = {
            name: runtime(value)
            for name, value in {
                "start": START_FEN,
                "kiwipete": KIWIPETE,
                "fen_kw": "fen",
                "move_kw": "chess_move",
                "board_kw": "board",
                "bad_kw": "fenn",
                "e2e4": "e2e4",
                "castle": "e1g1",
                "promote": "b7b8q",
                "padded": "\u3000d2d4\u2028",
                "reply": "d7d5",
                "san": "Bxa6",
                "ambiguous": "Nd2",
            }.items()
        }
        self.surrogate = runtime("e2e4\ud800")
        self.blob = b"e2e4"
        self.number = 10**30

    def tracked(self):
        return [
            Board,
            MoveGenerator,
            Game,
            self.mg,
            self.board,
            self.played,
            self.promotion,
            self.empty,
            self.game,
            self.mate,
            self.knights,
            self.shuffled,
            self.surrogate,
            self.blob,
            self.number,
            *self.text.values(),
        ]


def push_pop(board, *args, **kwargs):
    board.push(*args, **kwargs)
    board.pop()


def reflect_twice(board):
    board.reflect()
    board.reflect()


def replay(cls, args, state):
    game = cls(*args)
    game.__setstate__(state)
    return game


def push_san_pop(game, san):
    game.push_san(san)
    game.pop()


def pop_after_reflect(board):
    board = board.copy()
    board.reflect()
    board.pop()


# (name, call on a Subject, the exception it raises or None)
CALLS = [
    # constructors
    ("Board()", lambda s: Board(), None),
    ("Board(fen)", lambda s: Board(s.text["kiwipete"]), None),
    ("Board(fen=)", lambda s: Board(**{s.text["fen_kw"]: s.text["start"]}), None),
    ("MoveGenerator()", lambda s: MoveGenerator(), None),
    # views and transforms
    ("fen", lambda s: s.board.fen(), None),
    ("bitboard", lambda s: s.board.bitboard(), None),
    ("turn", lambda s: s.played.turn(), None),
    ("copy", lambda s: s.played.copy(), None),
    ("copy of a copy", lambda s: s.played.copy().copy().pop(), None),
    ("reflect", lambda s: reflect_twice(s.board), None),
    ("bitboard_from_fen", lambda s: Board.bitboard_from_fen(s.text["kiwipete"]), None),
    ("bitboard_from_fen on instance", lambda s: s.board.bitboard_from_fen(s.text["start"]), None),
    # moves
    ("push/pop", lambda s: push_pop(s.board, s.text["castle"]), None),
    ("push/pop padded", lambda s: push_pop(Board(), s.text["padded"]), None),
    (
        "push/pop keyword",
        lambda s: push_pop(s.promotion, **{s.text["move_kw"]: s.text["promote"]}),
        None,
    ),
    ("push/pop with history", lambda s: push_pop(s.played, s.text["reply"]), None),
    ("generate", lambda s: s.mg(s.board), None),
    ("generate keyword", lambda s: s.mg(**{s.text["board_kw"]: s.played}), None),
    ("generate empty", lambda s: s.mg(s.empty), None),
    ("generate promotions", lambda s: s.mg(s.promotion), None),
    # argument errors
    ("Board(int)", lambda s: Board(s.number), TypeError),
    ("Board(bytes)", lambda s: Board(s.blob), TypeError),
    ("Board(fen=None)", lambda s: Board(fen=None), TypeError),
    ("Board(2 args)", lambda s: Board(s.text["start"], s.text["start"]), TypeError),
    (
        "Board(both)",
        lambda s: Board(s.text["start"], **{s.text["fen_kw"]: s.text["start"]}),
        TypeError,
    ),
    ("Board(bad keyword)", lambda s: Board(**{s.text["bad_kw"]: s.text["start"]}), TypeError),
    ("MoveGenerator(arg)", lambda s: MoveGenerator(s.board), TypeError),
    ("MoveGenerator(keyword)", lambda s: MoveGenerator(**{s.text["board_kw"]: s.board}), TypeError),
    ("bitboard_from_fen()", lambda s: Board.bitboard_from_fen(), TypeError),
    ("bitboard_from_fen(int)", lambda s: Board.bitboard_from_fen(s.number), TypeError),
    (
        "bitboard_from_fen(2 args)",
        lambda s: Board.bitboard_from_fen(s.text["start"], s.text["start"]),
        TypeError,
    ),
    (
        "bitboard_from_fen(bad keyword)",
        lambda s: Board.bitboard_from_fen(**{s.text["bad_kw"]: s.text["start"]}),
        TypeError,
    ),
    ("push()", lambda s: s.board.push(), TypeError),
    ("push(bytes)", lambda s: s.board.push(s.blob), TypeError),
    ("push(2 args)", lambda s: s.board.push(s.text["e2e4"], s.text["e2e4"]), TypeError),
    (
        "push(both)",
        lambda s: s.board.push(s.text["e2e4"], **{s.text["move_kw"]: s.text["e2e4"]}),
        TypeError,
    ),
    ("push(bad keyword)", lambda s: s.board.push(**{s.text["fen_kw"]: s.text["e2e4"]}), TypeError),
    ("generate()", lambda s: s.mg(), TypeError),
    ("generate(str)", lambda s: s.mg(s.text["start"]), TypeError),
    ("generate(generator)", lambda s: s.mg(s.mg), TypeError),
    ("generate(2 args)", lambda s: s.mg(s.board, s.board), TypeError),
    ("generate(both)", lambda s: s.mg(s.board, **{s.text["board_kw"]: s.board}), TypeError),
    ("generate(bad keyword)", lambda s: s.mg(**{s.text["fen_kw"]: s.board}), TypeError),
    ("fen(arg)", lambda s: s.board.fen(s.board), TypeError),
    ("pop(arg)", lambda s: s.board.pop(s.number), TypeError),
    # conversion errors that are not TypeErrors
    ("Board(surrogate)", lambda s: Board(s.surrogate), UnicodeEncodeError),
    ("push(surrogate)", lambda s: s.played.push(s.surrogate), UnicodeEncodeError),
    (
        "bitboard_from_fen(surrogate)",
        lambda s: Board.bitboard_from_fen(s.surrogate),
        UnicodeEncodeError,
    ),
    # FEN errors
    ("fen piece", lambda s: Board(runtime("rnbqkbnr/ppppxppp w - -")), ValueError),
    ("fen side", lambda s: Board(runtime("8/8/8/8/8/8/8/8 W - -")), ValueError),
    ("fen castling", lambda s: Board(runtime("8/8/8/8/8/8/8/8 w KQx -")), ValueError),
    ("fen en passant", lambda s: Board(runtime("8/8/8/8/8/8/8/8 w - 9")), ValueError),
    ("fen too many squares", lambda s: Board(runtime("p" * 65 + " w - -")), ValueError),
    ("fen empty", lambda s: Board(runtime("")), ValueError),
    ("fen no side", lambda s: Board(runtime("8/8/8/8/8/8/8/8")), ValueError),
    ("fen no castling", lambda s: Board(runtime("8/8/8/8/8/8/8/8 w")), ValueError),
    ("fen no en passant", lambda s: Board(runtime("8/8/8/8/8/8/8/8 w -")), ValueError),
    ("placement piece", lambda s: Board.bitboard_from_fen(runtime("8/8/\u00e9")), ValueError),
    ("placement empty", lambda s: Board.bitboard_from_fen(runtime(" \t ")), ValueError),
    ("placement too many", lambda s: Board.bitboard_from_fen(runtime("K" * 65)), ValueError),
    # move text errors
    ("move notation", lambda s: s.board.push(runtime("e2e4e5")), ValueError),
    ("move promotion type", lambda s: s.board.push(runtime("e2e4x")), ValueError),
    ("move from file", lambda s: s.board.push(runtime("E2e4")), ValueError),
    ("move from rank", lambda s: s.board.push(runtime("e9e4")), ValueError),
    ("move to file", lambda s: s.board.push(runtime("e2i4")), ValueError),
    ("move to rank", lambda s: s.board.push(runtime("e2e0")), ValueError),
    ("move too few characters", lambda s: s.board.push(runtime("\U0001f600")), ValueError),
    ("move no piece", lambda s: s.board.push(runtime("d4d5")), ValueError),
    ("move needs promotion letter", lambda s: s.promotion.push(runtime("b7b8")), ValueError),
    (
        "move en passant off the board",
        lambda s: Board(runtime("4k3/8/8/8/8/8/1P6/4K3 w - -")).push(runtime("b2a1q")),
        ValueError,
    ),
    # games
    ("Game()", lambda s: Game(), None),
    ("Game(fen)", lambda s: Game(s.text["kiwipete"]), None),
    ("Game.from_board", lambda s: Game.from_board(s.played), None),
    ("game push/pop", lambda s: push_pop(s.game, s.text["castle"]), None),
    ("game push_san/pop", lambda s: push_san_pop(s.game, s.text["san"]), None),
    ("game san", lambda s: s.game.san(s.text["castle"]), None),
    ("game parse_san", lambda s: s.game.parse_san(s.text["san"]), None),
    ("game legal_moves", lambda s: s.game.legal_moves(), None),
    ("game moves", lambda s: s.shuffled.moves, None),
    ("game outcome", lambda s: s.mate.outcome(), None),
    ("game outcome claimed", lambda s: s.shuffled.outcome(claim_draw=True), None),
    ("game is_repetition", lambda s: s.shuffled.is_repetition(s.number), None),
    ("game piece_at", lambda s: s.game.piece_at(s.text["e2e4"][:2]), None),
    ("game fen", lambda s: s.game.fen(), None),
    ("game board", lambda s: s.game.board(), None),
    ("game copy", lambda s: s.shuffled.copy(), None),
    # What pickling calls, without the pickle module's own caches.
    ("game reduce and replay", lambda s: replay(*s.shuffled.__reduce__()), None),
    ("game repr", lambda s: repr(s.game), None),
    ("game ==", lambda s: s.game == s.shuffled, None),
    ("helper is_check", lambda s: is_check(s.board, s.mg), None),
    ("helper outcome", lambda s: outcome(s.played, s.mg, [s.played, s.text["start"]]), None),
    ("Game(invalid)", lambda s: Game(runtime("8/8/8/8/8/8/8/8 w - - 0 1")), ValueError),
    ("Game(int)", lambda s: Game(s.number), TypeError),
    ("game push illegal", lambda s: s.game.push(s.text["e2e4"]), ValueError),
    ("game push_san ambiguous", lambda s: s.knights.push_san(s.text["ambiguous"]), ValueError),
    ("game parse_san surrogate", lambda s: s.game.parse_san(s.surrogate), UnicodeEncodeError),
    ("game piece_at bad", lambda s: s.game.piece_at(s.number), ValueError),
    ("game pop empty", lambda s: s.mate.pop(), IndexError),
    ("helper outcome bad position", lambda s: outcome(s.board, s.mg, [s.number]), TypeError),
    # nothing to take back
    ("pop empty", lambda s: s.board.pop(), IndexError),
    ("pop after reflect", lambda s: pop_after_reflect(s.played), IndexError),
]

# Calls per measurement; a generator builds 4 MiB of tables.
TIMES = {"MoveGenerator()": 20}


def run(call, subject, expected, times):
    for _ in range(times):
        if expected is None:
            call(subject)
            continue
        try:
            call(subject)
        except expected:
            pass
        else:
            pytest.fail("no exception")


@pytest.fixture(scope="module")
def subject():
    return Subject()


def positions(subject):
    games = [
        (g.fen(), g.moves) for g in (subject.game, subject.mate, subject.knights, subject.shuffled)
    ]
    return games + [
        (b.fen(), b.bitboard()) for b in (subject.board, subject.played, subject.promotion)
    ]


class settled:
    """A collection before each figure is read: a caught exception can leave its
    traceback's frames in a reference cycle that holds the call's arguments until the
    collector runs. Objects older than the measurement are frozen, so that those
    collections only look at what the calls made."""

    def __enter__(self):
        gc.collect()
        gc.freeze()
        return self

    def __exit__(self, *exc):
        gc.unfreeze()


@pytest.mark.parametrize("name, call, expected", CALLS, ids=[c[0] for c in CALLS])
def test_reference_counts_and_blocks_stay_put(subject, name, call, expected):
    times = TIMES.get(name, 600)
    run(call, subject, expected, min(times, 50))
    state = positions(subject)
    with settled():
        counts = [sys.getrefcount(o) for o in subject.tracked()]
        blocks = sys.getallocatedblocks()
        run(call, subject, expected, times)
        gc.collect()
        grown = sys.getallocatedblocks() - blocks
        assert [sys.getrefcount(o) for o in subject.tracked()] == counts
    # A leak keeps at least one block per call; the interpreter's own caches settle a
    # few dozen (pickling's replay warms several).
    assert grown < max(40, times // 8), f"{grown} more blocks after {times} calls"
    assert positions(subject) == state


@pytest.mark.parametrize("name, call, expected", CALLS, ids=[c[0] for c in CALLS])
def test_traced_memory_stays_put(subject, name, call, expected):
    times = TIMES.get(name, 600) // 2
    run(call, subject, expected, min(times, 30))
    with settled():
        tracemalloc.start()
        try:
            run(call, subject, expected, min(times, 30))
            gc.collect()
            before, _ = tracemalloc.get_traced_memory()
            run(call, subject, expected, times)
            gc.collect()
            after, _ = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
    assert after - before < 4096, f"{after - before} more bytes after {times} calls"


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.slow
def test_resident_memory_stays_flat_over_a_million_cycles():
    mg = MoveGenerator()
    boards = [Board(fen) for fen in (START_FEN, KIWIPETE, PROMOTION)]
    boards.append(boards[1].copy())
    boards[-1].reflect()
    moves = [mg(b) for b in boards]
    start = [b.fen() for b in boards]
    cycles, warm_up, step = 1_000_000, 50_000, 50_000
    samples = []
    baseline = None
    for i in range(cycles):
        k = i & 3
        board, legal = boards[k], moves[k]
        board.push(legal[i % len(legal)])
        mg(board)
        with contextlib.suppress(ValueError):
            board.push("e9e4")
        board.pop()
        if i == warm_up:
            gc.collect()
            baseline = resident_bytes()
        elif i > warm_up and i % step == 0:
            samples.append(resident_bytes())
    gc.collect()
    final = resident_bytes()
    peak = max(samples + [final])
    mib = 1 << 20
    print(
        f"\nresident memory over {cycles} push/generate/pop cycles: after warm-up "
        f"{baseline / mib:.1f} MiB, peak {peak / mib:.1f} MiB, final {final / mib:.1f} MiB "
        f"(process peak {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.1f} MiB)"
    )
    assert peak - baseline < 2 * mib
    assert [b.fen() for b in boards] == start
