"""Hostile input and odd states.

Seeded random and mutated texts (non-ASCII, lone surrogates, NUL, very long strings,
every Unicode white-space character and some look-alikes), wrong types for every
parameter, and calls on boards in every state: fresh, mid-game, after reflect, a copy
whose source is gone, and a position no game reaches. Only the documented exceptions
come out, and a failed call leaves the board exactly as it was: the same FEN, planes,
turn, legal moves and undo history.
"""

import gc
import random
import re

import pytest
from positions import (
    NOT_WHITE_SPACE,
    PERFT_POSITIONS,
    START_FEN,
    TRICKY_FENS,
    WHITE_SPACE,
    error_message,
    history,
    raises_exactly,
)
from vorlin_chess import Board, MoveGenerator

ALPHABET = (
    "PNBRQKpnbrqk"
    + "0123456789"
    + "abcdefgh"
    + "/- wWbBKQkqxX"
    + WHITE_SPACE
    + NOT_WHITE_SPACE
    + "\0\x7f\xe9\u265e\u4e2d\uffff\U0001f600\U0010ffff"
)
FENS = [START_FEN] + [fen for fen, _ in PERFT_POSITIONS.values()] + TRICKY_FENS
SQUARES = [f + r for f in "abcdefgh" for r in "12345678"]
MOVE_PATTERN = re.compile(r"[a-h][1-8][a-h][1-8][nbrq]?")
MOVE_PREFIX = "Invalid chess move: "
FEN_PREFIX = "Invalid fen: "

MG = MoveGenerator()


def trimmed(text):
    return text.strip(WHITE_SPACE)


# What the four square characters may be, in the order they are checked.
CHECKS = [
    ("abcdefgh", "from_file"),
    ("12345678", "from_rank"),
    ("abcdefgh", "to_file"),
    ("12345678", "to_rank"),
]


def expected_move_error(text):
    """The message push gives for text it cannot read, MOVE_PREFIX when only the prefix
    is fixed, or None when the text reads as a move."""
    t = trimmed(text)
    size = len(t.encode())
    if size not in (4, 5):
        return (
            MOVE_PREFIX + "Unsupported move notation. Must be 4 or 5 (promotion) "
            "characters. Found: " + t
        )
    if size == 5 and t[-1] not in "nbrqNBRQ":
        return MOVE_PREFIX + "Unsupported promotion type for " + t
    for first, last in ((0, 2), (2, 4)):
        # At least two characters before the from-square, four before the to-square.
        if len(t) < last:
            return MOVE_PREFIX
        for i, (allowed, name) in enumerate(CHECKS[first:last], first):
            if t[i] not in allowed:
                return MOVE_PREFIX + f"assertion failed: {name} <= 7"
    return None


def snapshot(board):
    return board.fen(), board.bitboard(), board.turn(), MG(board), history(board)


def raises(exc_type, call, *args, **kwargs):
    """The message of the exception the call raises, which must be exactly exc_type
    with one argument."""
    if exc_type is UnicodeEncodeError:
        return str(raises_exactly(exc_type, call, *args, **kwargs))
    return error_message(exc_type, call, *args, **kwargs)


def random_text(rng, longest=90):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randrange(longest)))


def mutated(rng, text):
    chars = list(text)
    for _ in range(rng.randint(1, 4)):
        edit = rng.randrange(5)
        at = rng.randrange(len(chars) + 1)
        if edit == 0:
            chars.insert(at, rng.choice(ALPHABET))
        elif edit == 1 and chars:
            del chars[min(at, len(chars) - 1)]
        elif edit == 2 and chars:
            chars[min(at, len(chars) - 1)] = rng.choice(ALPHABET)
        elif edit == 3:
            chars[at:at] = chars[: rng.randrange(len(chars) + 1)]
        else:
            chars.insert(at, rng.choice(WHITE_SPACE))
    return "".join(chars)


# ---------------------------------------------------------------- boards in every state


def fresh():
    return Board()


def mid_game():
    board = Board()
    for move in ("e2e4", "c7c5", "g1f3", "b8c6", "f1b5", "g8f6", "e1g1", "d7d5"):
        board.push(move)
    return board


def reflected():
    board = mid_game()
    board.reflect()
    return board


def copy_of_dropped_source():
    source = mid_game()
    board = source.copy()
    del source
    gc.collect()
    return board


def odd_position():
    # Two white kings, no black king, rights without rooks, an en-passant file.
    board = Board("8/8/8/3pP3/8/8/8/K6K w KQkq d6")
    board.push("a1a2")
    board.push("d5d4")
    return board


STATES = [fresh, mid_game, reflected, copy_of_dropped_source, odd_position]


@pytest.fixture(params=STATES, ids=[s.__name__ for s in STATES])
def board(request):
    return request.param()


# ---------------------------------------------------------------- text


def test_random_fen_text(board):
    rng = random.Random(20240611)
    before = snapshot(board)
    texts = [random_text(rng) for _ in range(150)]
    texts += [mutated(rng, rng.choice(FENS)) for _ in range(250)]
    for text in texts:
        try:
            made = Board(text)
        except ValueError as e:
            assert type(e) is ValueError and len(e.args) == 1
            assert e.args[0].startswith(FEN_PREFIX), repr(text)
            made = None
        try:
            planes = board.bitboard_from_fen(text)
        except ValueError as e:
            assert type(e) is ValueError and e.args[0].startswith(FEN_PREFIX), repr(text)
            # A placement the reader refuses fails the constructor the same way.
            assert made is None
            assert raises(ValueError, Board, text) == e.args[0]
            continue
        if made is not None:
            assert made.bitboard() == planes
            assert Board(made.fen()).fen() == made.fen()
            start = made.fen()
            for move in MG(made)[:3]:
                assert MOVE_PATTERN.fullmatch(move)
                made.push(move)
                made.pop()
            assert made.fen() == start
    assert snapshot(board) == before


def test_random_move_text(board):
    rng = random.Random(77)
    before = snapshot(board)
    legal = before[3] or ["e2e4", "a7a8q"]
    texts = [random_text(rng, 12) for _ in range(150)]
    # Well-formed text for any two squares: mostly refused by the position.
    texts += [
        rng.choice(SQUARES) + rng.choice(SQUARES) + rng.choice(["", "q", "N", "\t"])
        for _ in range(100)
    ]
    for _ in range(250):
        move = rng.choice(legal)
        text = rng.choice([move, move.upper(), move + rng.choice("nbrqNBRQkx\0"), move[:4]])
        pad = "".join(rng.choice(WHITE_SPACE) for _ in range(rng.randrange(3)))
        texts.append(mutated(rng, pad + text + pad) if rng.random() < 0.5 else pad + text + pad)
    for text in texts:
        expected = expected_move_error(text)
        if expected is None:
            try:
                board.push(text)
            except ValueError as e:
                # Read but refused by the position (no piece to move, a pawn reaching
                # the last rank without a letter): nothing changes.
                assert type(e) is ValueError and e.args[0].startswith(MOVE_PREFIX)
            else:
                assert board.turn() != before[2]
                board.pop()
        else:
            message = raises(ValueError, board.push, text)
            assert message.startswith(expected), repr(text)
            if expected != MOVE_PREFIX:
                assert message == expected
        assert snapshot(board) == before, repr(text)


def test_lone_surrogates(board):
    rng = random.Random(5)
    before = snapshot(board)
    for _ in range(60):
        base = rng.choice(FENS + before[3] + ["e2e4"])
        at = rng.randrange(len(base) + 1)
        text = base[:at] + chr(rng.randrange(0xD800, 0xE000)) + base[at:]
        for call in (Board, board.push, board.bitboard_from_fen):
            message = raises(UnicodeEncodeError, call, text)
            assert "surrogates not allowed" in message
    assert snapshot(board) == before


@pytest.mark.parametrize("space", list(WHITE_SPACE), ids=[f"U+{ord(c):04X}" for c in WHITE_SPACE])
def test_every_white_space_character_separates_and_trims(space):
    text = space + START_FEN.replace(" ", space * 2) + space + "0" + space + "1" + space
    assert Board(text).fen() == START_FEN
    assert (
        Board.bitboard_from_fen(space + START_FEN.split()[0] + space + "junk") == Board().bitboard()
    )
    board = Board()
    board.push(space + "e2e4" + space)
    board.push(space * 3 + "e7e5" + space)
    assert board.fen() == "rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq e6"
    assert raises(ValueError, board.push, "e2" + space + "e4") == expected_move_error(
        "e2" + space + "e4"
    )


@pytest.mark.parametrize(
    "char", list(NOT_WHITE_SPACE), ids=[f"U+{ord(c):04X}" for c in NOT_WHITE_SPACE]
)
def test_white_space_look_alikes_are_ordinary_characters(char):
    # As a separator the whole text becomes one placement field.
    assert (
        raises(ValueError, Board, START_FEN.replace(" ", char)) == FEN_PREFIX + "Invalid piece type"
    )
    assert raises(ValueError, Board, char + START_FEN) == FEN_PREFIX + "Invalid piece type"
    board = Board()
    for text in (char + "e2e4", "e2e4" + char, "e2" + char + "e4"):
        assert raises(ValueError, board.push, text) == expected_move_error(text)
    assert board.fen() == START_FEN


@pytest.mark.parametrize(
    "text",
    [
        "p" * 1_000_000,
        "8" * 1_000_000 + " w - -",
        "/" * 1_000_000,
        " " * 1_000_000,
        "\u3000" * 300_000 + START_FEN + "\u2029" * 300_000,
        START_FEN + " " + "x" * 1_000_000,
        START_FEN[:-1] + "\0" * 1_000_000,
        "\U0001f600" * 250_000,
    ],
    ids=["pieces", "digits", "slashes", "spaces", "wide-spaces", "long-tail", "nuls", "emoji"],
)
def test_very_long_fen_text(text):
    try:
        board = Board(text)
    except ValueError as e:
        assert type(e) is ValueError and e.args[0].startswith(FEN_PREFIX)
    else:
        assert Board(board.fen()).bitboard() == board.bitboard()
    try:
        Board.bitboard_from_fen(text)
    except ValueError as e:
        assert type(e) is ValueError and e.args[0].startswith(FEN_PREFIX)


@pytest.mark.parametrize(
    "text",
    [
        "e2e4" + " " * 1_000_000,
        "\u2003" * 300_000 + "e2e4",
        "x" * 1_000_000,
        "e2e4" * 250_000,
        "\0" * 1_000_000,
    ],
    ids=["trailing-spaces", "leading-wide-spaces", "letters", "repeated-move", "nuls"],
)
def test_very_long_move_text(text):
    board = Board()
    expected = expected_move_error(text)
    if expected is None:
        board.push(text)
        assert board.turn() == "black"
    else:
        assert raises(ValueError, board.push, text) == expected
        assert board.fen() == START_FEN


# ---------------------------------------------------------------- types and arguments


class Stringy:
    """Looks like text to str() but is no str."""

    def __str__(self):
        return START_FEN


class Sneaky(str):
    """A str whose Python-level methods all fail: the module must read the text itself."""

    def __len__(self):
        raise AssertionError("__len__ called")

    def encode(self, *args, **kwargs):
        raise AssertionError("encode called")

    def strip(self, *args):
        raise AssertionError("strip called")

    def __str__(self):
        raise AssertionError("__str__ called")


WRONG_TEXT = [
    None,
    0,
    1.5,
    True,
    b"e2e4",
    bytearray(b"e2e4"),
    memoryview(b"e2e4"),
    ["e2e4"],
    ("e2e4",),
    {"e2e4": 1},
    object(),
    Stringy(),
    str,
    Board,
    MG,
]


def type_name(value):
    return type(value).__qualname__


@pytest.mark.parametrize("value", WRONG_TEXT, ids=[type_name(v) for v in WRONG_TEXT])
def test_wrong_types_for_text_parameters(board, value):
    before = snapshot(board)
    text = f"'{type_name(value)}' object cannot be converted to '"
    for call, param in [
        (Board, "fen"),
        (lambda v: Board(fen=v), "fen"),
        (Board.bitboard_from_fen, "fen"),
        (lambda v: board.bitboard_from_fen(fen=v), "fen"),
        (board.push, "chess_move"),
        (lambda v: board.push(chess_move=v), "chess_move"),
    ]:
        assert raises(TypeError, call, value).startswith(f"argument '{param}': " + text)
    assert snapshot(board) == before


WRONG_BOARD = [None, 0, START_FEN, Stringy(), Board, MG, [Board()], object()]


@pytest.mark.parametrize("value", WRONG_BOARD, ids=[type_name(v) for v in WRONG_BOARD])
def test_wrong_types_for_the_board_parameter(board, value):
    before = snapshot(board)
    expected = f"argument 'board': '{type_name(value)}' object cannot be converted to 'Board'"
    assert raises(TypeError, MG, value) == expected
    assert raises(TypeError, MG, board=value) == expected
    assert snapshot(board) == before


def test_argument_shape_errors_change_nothing(board):
    before = snapshot(board)
    calls = [
        (board.push, (), {}),
        (board.push, ("e2e4", "e7e5"), {}),
        (board.push, (), {"move": "e2e4"}),
        (board.push, ("e2e4",), {"chess_move": "e2e4"}),
        (board.push, (), {"".join(["chess_", "move"]): "e2e4", "extra": 1}),
        (MG, (), {}),
        (MG, (board, board), {}),
        (MG, (board,), {"board": board}),
        (MG, (), {"fen": board}),
        (board.bitboard_from_fen, (), {}),
        (board.bitboard_from_fen, (START_FEN, START_FEN), {}),
        (MoveGenerator, (board,), {}),
        (MoveGenerator, (), {"board": board}),
    ]
    calls += [
        (getattr(board, name), (1,), {})
        for name in ("fen", "pop", "bitboard", "turn", "reflect", "copy")
    ]
    for call, args, kwargs in calls:
        raises(TypeError, call, *args, **kwargs)
        assert snapshot(board) == before
    # Text of a str subclass is read directly, whatever its methods do.
    copy = board.copy()
    copy.push(Sneaky(before[3][0] if before[3] else "a1a2"))
    assert Board(Sneaky(START_FEN)).fen() == START_FEN
    assert Board.bitboard_from_fen(Sneaky(START_FEN)) == Board().bitboard()


def test_pop_past_the_start(board):
    pushed = len(history(board))
    for _ in range(pushed):
        board.pop()
    emptied = snapshot(board)
    for _ in range(3):
        assert raises(IndexError, board.pop) == "pop from empty move history"
        assert snapshot(board) == emptied
    if emptied[3]:
        board.push(emptied[3][-1])
        board.pop()
    assert snapshot(board) == emptied


def test_views_and_generation_leave_every_state_alone(board):
    before = snapshot(board)
    for _ in range(3):
        for view in (board.fen, board.bitboard, board.turn, board.copy):
            view()
        MG(board)
        assert board.bitboard_from_fen(before[0]) == before[1]
    assert snapshot(board) == before
    board.reflect()
    board.reflect()
    assert (board.fen(), board.bitboard(), MG(board)) == before[:2] + (before[3],)
    assert history(board) == []


# ---------------------------------------------------------------- odd positions


def random_placement(rng):
    ranks = []
    for _ in range(8):
        rank, width = "", 0
        while width < 8:
            if rng.random() < 0.35:
                step = rng.randint(1, 8 - width)
                rank += str(step)
                width += step
            else:
                rank += rng.choice("PNBRQKpnbrqk")
                width += 1
        ranks.append(rank)
    side = rng.choice("wb")
    castling = "".join(c for c in "KQkq" if rng.random() < 0.5) or "-"
    en_passant = rng.choice(["-"] + [f + "36"[side == "b"] for f in "abcdefgh"])
    return " ".join(["/".join(ranks), side, castling, en_passant])


def test_random_positions_play_and_take_back():
    rng = random.Random(1234)
    for _ in range(60):
        start = random_placement(rng)
        board = Board(start)
        first = snapshot(board)
        pushed = 0
        for _ in range(rng.randint(1, 12)):
            before = snapshot(board)
            moves = MG(board)
            assert snapshot(board) == before
            assert all(MOVE_PATTERN.fullmatch(m) for m in moves)
            if moves and rng.random() < 0.8:
                board.push(rng.choice(moves))
                pushed += 1
            else:
                text = rng.choice(SQUARES) + rng.choice(SQUARES) + rng.choice(["", "q", "N"])
                try:
                    board.push(text)
                    pushed += 1
                except ValueError as e:
                    assert e.args[0].startswith(MOVE_PREFIX)
                    assert snapshot(board) == before
        for _ in range(pushed):
            board.pop()
        assert raises(IndexError, board.pop) == "pop from empty move history"
        assert snapshot(board) == first


# ---------------------------------------------------------------------------------------
# Buffers whose export runs Python code

# Exporting a buffer can run Python code: a class's __buffer__ method (an ndarray
# subclass's too). Every batch entry point takes its buffers before it reads the lengths
# and items of its other arguments, so a buffer that changes the batch as it is exported
# gets the same answer as the changed batch given outright: no crash, no stale items.


class ChangingBuffer:
    """Exports `array`'s memory, after running `change`."""

    def __init__(self, array, change):
        self.array = array
        self.change = change

    def __buffer__(self, flags):
        self.change()
        return memoryview(self.array)


def _boards(offset):
    return [Board(fen) for fen in FENS[offset : offset + 3]]


def _games(offset):
    from vorlin_chess.game import Game

    return [Game(fen) for fen in FENS[offset : offset + 3]]


def _moves(offset):
    return ["e2e4", "g1f3", "e7e8q", "a2a1n", "h7h5"][offset : offset + 3]


# (items of the batch, the call, the shape and element type of its output for n items)
BATCH_ENTRY_POINTS = {
    "planes_into": (_boards, lambda n, b, out: n.planes_into(b, out), (12, 64), "bool"),
    "masks_into alphazero": (
        _boards,
        lambda n, b, out: n.masks_into(b, False, out),
        (4672,),
        "bool",
    ),
    "masks_into leela": (_boards, lambda n, b, out: n.masks_into(b, True, out), (1858,), "bool"),
    "game_observations_into chess_v6": (
        _games,
        lambda n, g, out: n.game_observations_into(g, False, out),
        (8, 8, 111),
        "bool",
    ),
    "game_observations_into alphazero": (
        _games,
        lambda n, g, out: n.game_observations_into(g, True, out),
        (8, 8, 119),
        "float32",
    ),
    "policy_mask_into": (_moves, lambda n, m, out: n.policy_mask_into(m, out), None, "bool"),
}

# How the buffer's export changes the batch; the fresh items are the only references to
# what they replace, so the old items are freed.
BATCH_CHANGES = {
    "clear": lambda items, fresh: items.clear(),
    "shrink": lambda items, fresh: items.__delitem__(slice(1, None)),
    "grow": lambda items, fresh: items.extend(fresh * 50),
    "replace": lambda items, fresh: items.__setitem__(slice(None), fresh),
    "not an item": lambda items, fresh: items.__setitem__(0, object()),
}


def _outcome(call, *args):
    try:
        return call(*args), None
    except (TypeError, ValueError) as e:
        return None, (type(e), str(e))


@pytest.mark.parametrize("change", sorted(BATCH_CHANGES))
@pytest.mark.parametrize("entry", sorted(BATCH_ENTRY_POINTS))
def test_a_buffer_that_changes_the_batch_as_it_is_exported(entry, change):
    np = pytest.importorskip("numpy")
    from vorlin_chess import _native

    make, call, shape, dtype = BATCH_ENTRY_POINTS[entry]
    items = make(0)
    full = (4288,) if shape is None else (len(items), *shape)
    array = np.zeros(full, dtype=dtype)
    hostile = ChangingBuffer(array, lambda: BATCH_CHANGES[change](items, make(2)))
    _, error = _outcome(call, _native, items, hostile)
    # The same call on the batch as the change left it.
    expected = np.zeros(full, dtype=dtype)
    _, expected_error = _outcome(call, _native, list(items), expected)
    assert error == expected_error
    assert np.array_equal(array, expected)
    if change == "replace":
        assert error is None and array.any()


@pytest.mark.parametrize("encoding", ["chess_v6", "alphazero"])
def test_an_ndarray_subclass_out_that_empties_the_games(encoding):
    np = pytest.importorskip("numpy")
    from vorlin_chess.observations import ENCODINGS, observations

    games = _games(0)

    class Emptying(np.ndarray):
        def __buffer__(self, flags):
            games.clear()
            return super().__buffer__(flags)

    planes, dtype = ENCODINGS[encoding]
    out = np.zeros((3, 8, 8, planes), dtype=dtype).view(Emptying)
    with pytest.raises(ValueError, match="out must hold 0 elements"):
        observations(games, encoding, out=out)
    assert not out.any()


# VectorEnv's entry points: the games are the object's own and its size never changes,
# but a buffer's export may still play or reset them; the call then sees them as they are.
ENV_ENTRY_POINTS = {
    "observe_into": (lambda e, out: e.observe_into(out, False), (111 * 64,), "bool"),
    "observe_into alphazero": (lambda e, out: e.observe_into(out, True), (119 * 64,), "float32"),
    "mask_into": (lambda e, out: e.mask_into(out), (4672,), "bool"),
    "players_into": (lambda e, out: e.players_into(out), (), "bool"),
    "observe_game_into": (lambda e, out: e.observe_game_into(1, 0, out), None, "bool"),
    "mask_game_into": (lambda e, out: e.mask_game_into(1, out), None, "bool"),
}


@pytest.mark.parametrize("entry", sorted(ENV_ENTRY_POINTS))
def test_a_vector_env_buffer_that_plays_as_it_is_exported(entry):
    np = pytest.importorskip("numpy")
    from vorlin_chess import _native

    call, shape, dtype = ENV_ENTRY_POINTS[entry]
    env = _native.VectorEnv(2, 0, True)
    full = (111 * 64 if "observe" in entry else 4672,) if shape is None else (2, *shape)
    array = np.zeros(full, dtype=dtype)
    call(env, ChangingBuffer(array, lambda: env.step_game(1, 2421)))  # game 1 plays e2e4
    expected = np.zeros(full, dtype=dtype)
    call(env, expected)
    assert np.array_equal(array, expected)
    assert env.game_info(1)[3] == 1


def test_a_vector_env_step_whose_buffer_resets_the_games():
    np = pytest.importorskip("numpy")
    from vorlin_chess import _native

    env = _native.VectorEnv(2, 0, True)
    env.step_game(0, 2421)
    rewards = np.zeros(4, np.float32)
    done = np.zeros(2, np.bool_), np.zeros(2, np.bool_)
    actions = np.array([2421, 2421], np.int64)  # legal only after the reset
    env.step_into(ChangingBuffer(actions, env.reset), rewards, *done)
    assert [env.game_info(i)[0].split()[1] for i in range(2)] == ["b", "b"]


def test_random_batch_changes_during_export():
    """Seeded random edits of the batch (several per export, then a collection) against
    every batch entry point, each compared with the plain call on the list the edits
    left."""
    np = pytest.importorskip("numpy")
    from vorlin_chess import _native

    rng = random.Random(688)
    strangers = [None, 0, "e2e4", b"e2e4", object()]
    entries = sorted(BATCH_ENTRY_POINTS)
    for _ in range(200):
        make, call, shape, dtype = BATCH_ENTRY_POINTS[rng.choice(entries)]
        items = make(rng.randrange(3))
        full = (4288,) if shape is None else (len(items), *shape)

        def edit(items=items, make=make):
            for _ in range(rng.randint(1, 4)):
                k = rng.randrange(len(items) + 1)
                kind = rng.randrange(5)
                if kind == 0:
                    items.insert(k, rng.choice(make(rng.randrange(3))))
                elif kind == 1:
                    del items[k : k + rng.randint(1, 3)]
                elif kind == 2 and items:
                    items[k % len(items)] = rng.choice(strangers + make(1))
                elif kind == 3:
                    items.reverse()
                else:
                    items[:] = make(rng.randrange(3))[: rng.randint(0, 3)]
            gc.collect()  # what the edits dropped is gone before the call goes on

        array = np.zeros(full, dtype=dtype)
        _, error = _outcome(call, _native, items, ChangingBuffer(array, edit))
        expected = np.zeros(full, dtype=dtype)
        _, expected_error = _outcome(call, _native, list(items), expected)
        assert error == expected_error
        assert np.array_equal(array, expected)
