"""The Python API of vorlin_chess against python-chess on the same work.

Each comparison first checks that both libraries give the same answer on the work it
times, then times a batch of it on both sides in turns, round after round, and reports
python-chess time / our time per item: the median over the rounds, its spread, and the
best round of each side. The peer's side is the plainest python-chess code that does
the work, and each row says what it is.
"""

import gc
import random
import time

import chess
from published import KIWIPETE, KIWIPETE_COUNTS
from report import Row, comparison_row
from timing import Passes, Sample, format_seconds, interleaved_times
from vorlin_chess import Board, MoveGenerator

KIWIPETE_DEPTH_3 = KIWIPETE_COUNTS[2]


def random_game_positions(count, seed=20240601, max_plies=120):
    """FEN texts of `count` positions met along seeded random games from the start."""
    rng = random.Random(seed)
    fens = []
    while len(fens) < count:
        board = chess.Board()
        for _ in range(max_plies):
            fens.append(board.fen())
            if len(fens) == count:
                break
            moves = list(board.legal_moves)
            if not moves:
                break
            board.push(rng.choice(moves))
    return fens


class Workload:
    """The positions and objects that every comparison works on, built once."""

    def __init__(self, positions=400, seed=20240601):
        self.fens = random_game_positions(positions, seed)
        self.generator = MoveGenerator()
        self.ours = [Board(fen) for fen in self.fens]
        self.theirs = [chess.Board(fen) for fen in self.fens]
        rng = random.Random(seed + 1)
        # One legal move of each position that has any, as text.
        self.moves = []
        for index, board in enumerate(self.theirs):
            legal = [m.uci() for m in board.legal_moves]
            if legal:
                self.moves.append((index, rng.choice(legal)))


def _row(work, unit, items, ours, theirs, target, peer_does, note=""):
    """A table row from the Samples of both sides, each time covering `items` items."""
    return comparison_row(
        work,
        ours,
        theirs,
        lambda seconds: f"{format_seconds(seconds / items)}/{unit}",
        peer_does,
        target,
        note,
    )


def bench_legal_moves(w, repeats):
    gen = w.generator
    ours_boards, their_boards = w.ours, w.theirs
    note = ""
    for board, peer in zip(ours_boards, their_boards):
        if sorted(gen(board)) != sorted(m.uci() for m in peer.legal_moves):
            note = f"move lists differ at {peer.fen()}"
            break

    passes = Passes(len(ours_boards))
    next_ours, next_theirs = passes.over(ours_boards), passes.over(their_boards)

    def ours():
        for board in next_ours():
            gen(board)

    def theirs():
        for board in next_theirs():
            [m.uci() for m in board.legal_moves]

    t_ours, t_theirs = interleaved_times(ours, theirs, repeats)
    return _row(
        f"legal moves, {len(ours_boards)} positions",
        "position",
        len(ours_boards),
        t_ours,
        t_theirs,
        100,
        "[m.uci() for m in board.legal_moves]",
        note,
    )


def bench_perft(w, repeats):
    gen = w.generator

    def perft_ours(board, depth):
        if depth == 0:
            return 1
        nodes = 0
        for move in gen(board):
            board.push(move)
            nodes += perft_ours(board, depth - 1)
            board.pop()
        return nodes

    def perft_theirs(board, depth):
        if depth == 0:
            return 1
        nodes = 0
        for move in board.legal_moves:
            board.push(move)
            nodes += perft_theirs(board, depth - 1)
            board.pop()
        return nodes

    ours_board, their_board = Board(KIWIPETE), chess.Board(KIWIPETE)
    counts = {}
    t_ours, t_theirs = interleaved_times(
        lambda: counts.__setitem__("ours", perft_ours(ours_board, 3)),
        lambda: counts.__setitem__("theirs", perft_theirs(their_board, 3)),
        repeats,
    )
    note = ""
    if counts["ours"] != KIWIPETE_DEPTH_3 or counts["theirs"] != KIWIPETE_DEPTH_3:
        note = f"node counts {counts['ours']} and {counts['theirs']}, not {KIWIPETE_DEPTH_3}"
    return _row(
        "perft 3 Kiwipete, push/generate/pop",
        "node",
        KIWIPETE_DEPTH_3,
        t_ours,
        t_theirs,
        40,
        "the same walk: board.legal_moves, push(m), pop()",
        note,
    )


def bench_push_pop(w, repeats):
    ours_pairs = [(w.ours[i], text) for i, text in w.moves]
    their_pairs = [(w.theirs[i], text) for i, text in w.moves]
    from_uci = chess.Move.from_uci
    note = ""
    for (board, text), (peer, _) in zip(ours_pairs, their_pairs):
        before = board.fen()
        board.push(text)
        peer.push(from_uci(text))
        same = board.fen() == " ".join(peer.fen(en_passant="fen").split()[:4])
        board.pop()
        peer.pop()
        if not same or board.fen() != before:
            note = f"{text} differs at {peer.fen()}"
            break

    passes = Passes(len(ours_pairs))
    next_ours, next_theirs = passes.over(ours_pairs), passes.over(their_pairs)

    def ours():
        for board, text in next_ours():
            board.push(text)
            board.pop()

    def theirs():
        for board, text in next_theirs():
            board.push(from_uci(text))
            board.pop()

    t_ours, t_theirs = interleaved_times(ours, theirs, repeats)
    return _row(
        "push(text) + pop()",
        "move",
        len(ours_pairs),
        t_ours,
        t_theirs,
        20,
        "push(Move.from_uci(text)), pop()",
        note,
    )


def bench_construct(w, repeats):
    fens = w.fens
    note = ""
    for fen in fens:
        if Board(fen).fen() != " ".join(fen.split()[:4]):
            note = f"FEN changed: {fen}"
            break

    next_fens = Passes(len(fens)).over(fens)

    def ours():
        for fen in next_fens():
            Board(fen)

    def theirs():
        for fen in next_fens():
            chess.Board(fen)

    t_ours, t_theirs = interleaved_times(ours, theirs, repeats)
    return _row(
        "Board(fen), thrown away",
        "board",
        len(fens),
        t_ours,
        t_theirs,
        10,
        "chess.Board(fen)",
        note,
    )


def bench_construct_kept(w, repeats, copies=10):
    """Board(fen) with every board kept alive until the timing ends, `copies` times over
    the positions: a fresh allocation each time, where a board thrown away at once
    leaves its memory to the next. The boards are freed outside the timed part."""
    fens = w.fens * copies
    kept = []

    def timed(make):
        def batch():
            start = time.perf_counter()
            kept.append([make(fen) for fen in fens])
            seconds = time.perf_counter() - start
            kept.clear()
            return seconds

        return batch

    ours, theirs = timed(Board), timed(chess.Board)
    enabled = gc.isenabled()
    gc.disable()
    try:
        times = [(ours(), theirs()) for _ in range(repeats)]
    finally:
        if enabled:
            gc.enable()
    t_ours, t_theirs = Sample([t[0] for t in times]), Sample([t[1] for t in times])
    return _row(
        f"Board(fen), {len(fens)} kept alive",
        "board",
        len(fens),
        t_ours,
        t_theirs,
        10,
        "chess.Board(fen), kept alive alike",
    )


def bench_fen(w, repeats):
    ours_boards, their_boards = w.ours, w.theirs
    note = ""
    for board, peer in zip(ours_boards, their_boards):
        if board.fen() != " ".join(peer.fen().split()[:4]):
            note = f"fen() differs at {peer.fen()}"
            break

    passes = Passes(len(ours_boards))
    next_ours, next_theirs = passes.over(ours_boards), passes.over(their_boards)

    def ours():
        for board in next_ours():
            board.fen()

    def theirs():
        for board in next_theirs():
            board.fen()

    t_ours, t_theirs = interleaved_times(ours, theirs, repeats)
    return _row("fen()", "board", len(ours_boards), t_ours, t_theirs, 50, "board.fen()", note)


def bench_copy(w, repeats):
    ours_boards, their_boards = w.ours, w.theirs

    passes = Passes(len(ours_boards))
    next_ours, next_theirs = passes.over(ours_boards), passes.over(their_boards)

    def ours():
        for board in next_ours():
            board.copy()

    def theirs():
        for board in next_theirs():
            board.copy()

    t_ours, t_theirs = interleaved_times(ours, theirs, repeats)
    return _row("copy()", "board", len(ours_boards), t_ours, t_theirs, 5, "board.copy()")


# The 16 bools of every 16-bit value, so that a 64-bit mask becomes a list of 64 bools
# in four lookups.
_BITS_16 = [tuple(bool(value >> bit & 1) for bit in range(16)) for value in range(1 << 16)]


def peer_planes(board):
    """Twelve lists of 64 bools from python-chess, square a1 first, in our piece order
    (white pawn, knight, bishop, rook, queen, king, then black): the piece masks read
    straight from the board's attributes and spread 16 squares at a time."""
    bits = _BITS_16
    planes = []
    for side in board.occupied_co[chess.WHITE], board.occupied_co[chess.BLACK]:
        for kind in (
            board.pawns,
            board.knights,
            board.bishops,
            board.rooks,
            board.queens,
            board.kings,
        ):
            m = kind & side
            planes.append(
                [
                    *bits[m & 0xFFFF],
                    *bits[m >> 16 & 0xFFFF],
                    *bits[m >> 32 & 0xFFFF],
                    *bits[m >> 48],
                ]
            )
    return planes


def bench_planes(w, repeats):
    ours_boards, their_boards = w.ours, w.theirs
    note = ""
    for board, peer in zip(ours_boards, their_boards):
        if board.bitboard() != peer_planes(peer):
            note = f"planes differ at {peer.fen()}"
            break

    passes = Passes(len(ours_boards))
    next_ours, next_theirs = passes.over(ours_boards), passes.over(their_boards)

    def ours():
        for board in next_ours():
            board.bitboard()

    def theirs():
        for board in next_theirs():
            peer_planes(board)

    t_ours, t_theirs = interleaved_times(ours, theirs, repeats)
    return _row(
        "bitboard(): 12 x 64 bools",
        "board",
        len(ours_boards),
        t_ours,
        t_theirs,
        30,
        "piece masks spread by a 16-bit table",
        note,
    )


def bench_generator_construction(repeats=10):
    MoveGenerator()  # first call pays for the page faults of a fresh heap
    seconds, _ = interleaved_times(MoveGenerator, None, repeats)
    return Row(work="MoveGenerator() construction", ours=format_seconds(seconds.median), peer="-")


# Ours against a floor: the ratio is floor time / our time, and the target 0.67 says
# that a call costs at most 1.5 times its floor.
FLOOR_TARGET = 0.67


def _floor_row(work, items, ours, floor, floor_does, note=""):
    return _row(work, "call", items, ours, floor, FLOOR_TARGET, floor_does, note)


def floor_rows(w, floor, repeats):
    """The legal-move call, fen() and push + pop against the same core behind the
    cheapest binding (bench/floor.cpp), and against the bare cost of the same results
    with no chess work at all."""
    gen, floor_gen = w.generator, floor.Generator()
    positions = [floor.Position(fen) for fen in w.fens]
    note = ""
    for board, position in zip(w.ours, positions):
        moves = gen(board)
        if not note and (moves != floor_gen.moves(position) or board.fen() != position.fen()):
            note = f"results differ at {board.fen()}"
        position.keep_texts(moves)
    pairs = [(w.ours[i], text) for i, text in w.moves]
    floor_pairs = [(positions[i], text) for i, text in w.moves]
    moves, bare_moves = floor_gen.moves, floor_gen.bare_moves
    # Each pass in a fresh order, the same orders on every side (timing.Passes).
    by_position, by_move = Passes(len(positions)), Passes(len(pairs))
    next_boards, next_positions = by_position.over(w.ours), by_position.over(positions)
    next_pairs, next_floor_pairs = by_move.over(pairs), by_move.over(floor_pairs)

    # Written out one by one, so that each loop makes its calls as a user would, with
    # nothing around them.
    def gen_ours():
        for board in next_boards():
            gen(board)

    def gen_floor():
        for position in next_positions():
            moves(position)

    def gen_bare():
        for position in next_positions():
            bare_moves(position)

    def fen_ours():
        for board in next_boards():
            board.fen()

    def fen_floor():
        for position in next_positions():
            position.fen()

    def fen_bare():
        for position in next_positions():
            position.bare_fen()

    def push_ours():
        for board, text in next_pairs():
            board.push(text)
            board.pop()

    def push_floor():
        for position, text in next_floor_pairs():
            position.push(text)
            position.pop()

    def push_bare():
        for position, text in next_floor_pairs():
            position.bare_push(text)
            position.bare_pop()

    n, m = len(positions), len(pairs)
    cases = [
        ("legal moves", n, gen_ours, gen_floor, gen_bare, "generator.moves(position)"),
        ("fen()", n, fen_ours, fen_floor, fen_bare, "position.fen()"),
        ("push(text) + pop()", m, push_ours, push_floor, push_bare, "position.push(text), pop()"),
    ]
    rows = []
    for work, items, ours, core_floor, bare_floor, floor_does in cases:
        t_ours, t_floor = interleaved_times(ours, core_floor, repeats)
        rows.append(
            _floor_row(f"{work} vs its floor", items, t_ours, t_floor, f"floor: {floor_does}", note)
        )
        t_ours, t_bare = interleaved_times(ours, bare_floor, repeats)
        bare = _floor_row(
            f"{work} vs the bare floor",
            items,
            t_ours,
            t_bare,
            "the same result, no chess work",
            note,
        )
        bare.target = None  # no chess core reaches it; shown for scale
        rows.append(bare)
    return rows


def run(repeats=15, perft_repeats=5, positions=400, floor=None):
    w = Workload(positions)
    rows = [
        bench_legal_moves(w, repeats),
        bench_perft(w, perft_repeats),
        bench_push_pop(w, repeats),
        bench_construct(w, repeats),
        bench_construct_kept(w, repeats),
        bench_fen(w, repeats),
        bench_copy(w, repeats),
        bench_planes(w, repeats),
        bench_generator_construction(),
    ]
    if floor is not None:
        rows.extend(floor_rows(w, floor, repeats))
    return rows


if __name__ == "__main__":
    from report import format_table

    print(format_table(run()))
