"""Playing moves with push and taking them back with pop."""

import pytest
from positions import START_FEN, error_message, raises_exactly
from vorlin_chess import Board

CASTLE = "r3k2r/8/8/8/8/8/8/R3K2R w KQkq -"
PROMOTE = "4k3/P7/8/8/8/8/8/4K3 w - -"


def move_error(board, text):
    return error_message(ValueError, board.push, text)


def snapshot(board):
    return board.fen(), board.bitboard(), board.turn()


@pytest.mark.parametrize(
    "start, moves, expected",
    [
        # double steps set the en-passant square, the next move clears it
        (START_FEN, ["e2e4"], "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3"),
        (START_FEN, ["e2e4", "e7e5"], "rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq e6"),
        (
            START_FEN,
            ["e2e4", "e7e5", "g1f3"],
            "rnbqkbnr/pppp1ppp/8/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R b KQkq -",
        ),
        (START_FEN, ["a2a4", "h7h5"], "rnbqkbnr/ppppppp1/8/7p/P7/8/1PPPPPPP/RNBQKBNR w KQkq h6"),
        (START_FEN, ["e2e3"], "rnbqkbnr/pppppppp/8/8/8/4P3/PPPP1PPP/RNBQKBNR b KQkq -"),
        (START_FEN, ["g1f3", "b8c6", "f3g1", "c6b8"], START_FEN),
        # surrounding whitespace is trimmed; the promotion letter is ignored off the last rank
        (START_FEN, [" e2e4\n"], "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3"),
        (
            START_FEN,
            ["\u3000e2e4\u2029\t"],
            "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3",
        ),
        (
            START_FEN,
            ["\x85\u1680e2e4\xa0\u202f"],
            "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3",
        ),
        (
            START_FEN,
            ["e2e4" + " " * 1000],
            "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3",
        ),
        (START_FEN, ["e2e4q"], "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3"),
        (START_FEN, ["g1f3Q"], "rnbqkbnr/pppppppp/8/8/8/5N2/PPPPPPPP/RNBQKB1R b KQkq -"),
        # no legality check: three squares forward, or the other side's pawn
        (START_FEN, ["e2e5"], "rnbqkbnr/pppppppp/8/4P3/8/8/PPPP1PPP/RNBQKBNR b KQkq -"),
        (START_FEN, ["e7e5"], "rnbqkbnr/pppp1ppp/8/4p3/8/8/PPPPPPPP/RNBQKBNR b KQkq -"),
        (START_FEN, ["a1a1"], "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b Kkq -"),
        # A castling king finds its rook's landing square taken by another rook: the
        # rook from the corner lands there and the two become one.
        ("4k3/8/8/8/8/8/8/4KR1R w K -", ["e1g1"], "4k3/8/8/8/8/8/8/5RK1 b - -"),
        ("4k3/8/8/8/8/8/8/R2RK3 w Q -", ["e1c1"], "4k3/8/8/8/8/8/8/2KR4 b - -"),
        # A black pawn taking "en passant" while White is to move: the side to move
        # decides both the pawn taken (a black one, as in White's captures) and its
        # square (behind the target as seen by White).
        ("4k3/8/8/3p4/8/4P3/8/4K3 w - -", ["d5e4"], "4k3/8/8/8/4p3/4P3/8/4K3 b - -"),
        ("4k3/8/8/3p4/8/4p3/8/4K3 w - -", ["d5e4"], "4k3/8/8/8/4p3/8/8/4K3 b - -"),
        # castling
        (CASTLE, ["e1g1"], "r3k2r/8/8/8/8/8/8/R4RK1 b kq -"),
        (CASTLE, ["e1c1"], "r3k2r/8/8/8/8/8/8/2KR3R b kq -"),
        (CASTLE, ["e1g1", "e8c8"], "2kr3r/8/8/8/8/8/8/R4RK1 w - -"),
        (CASTLE, ["e1c1", "e8g8"], "r4rk1/8/8/8/8/8/8/2KR3R w - -"),
        (CASTLE, ["e1f1"], "r3k2r/8/8/8/8/8/8/R4K1R b kq -"),
        (CASTLE, ["e1e2", "a8a7"], "4k2r/r7/8/8/8/8/4K3/R6R w k -"),
        (CASTLE, ["e1e2", "e8d8"], "r2k3r/8/8/8/8/8/4K3/R6R w - -"),
        # a king move from e to g castles whatever the rights say
        ("r3k2r/8/8/8/8/8/8/R3K2R w - -", ["e1g1"], "r3k2r/8/8/8/8/8/8/R4RK1 b - -"),
        # with no rook in the corner only the king moves
        ("4k3/8/8/8/8/8/8/4K3 w K -", ["e1g1"], "4k3/8/8/8/8/8/8/6K1 b - -"),
        # the castling rook's rank follows the side to move, not the king's rank
        ("4k3/8/8/8/4K3/8/8/7R w - -", ["e4g4"], "4k3/8/8/8/6K1/8/8/5R2 b - -"),
        # rights lost by rook moves and rook captures
        (CASTLE, ["h1h2"], "r3k2r/8/8/8/8/8/7R/R3K3 b Qkq -"),
        (CASTLE, ["a1a2"], "r3k2r/8/8/8/8/8/R7/4K2R b Kkq -"),
        (CASTLE, ["h1h8"], "r3k2R/8/8/8/8/8/8/R3K3 b Qq -"),
        (CASTLE, ["a1a8"], "R3k2r/8/8/8/8/8/8/4K2R b Kk -"),
        (CASTLE, ["h1h2", "h8h2"], "r3k3/8/8/8/8/8/7r/R3K3 w Qq -"),
        (CASTLE, ["a1b1", "a8a1"], "4k2r/8/8/8/8/8/8/rR2K2R w Kk -"),
        ("r3k2r/8/8/8/8/8/8/R3K2R b KQkq -", ["a8a1"], "4k2r/8/8/8/8/8/8/r3K2R w Kk -"),
        ("r3k2r/8/8/8/8/8/8/R3K2R b KQkq -", ["h8h1"], "r3k3/8/8/8/8/8/8/R3K2r w Qq -"),
        # a piece of the side not to move changes no right by moving
        ("r3k2r/8/8/8/8/8/8/R3K2R b KQkq -", ["h1h2"], "r3k2r/8/8/8/8/8/7R/R3K3 w KQkq -"),
        ("r3k2r/8/8/8/8/8/8/R3K2R b KQkq -", ["e1e2"], "r3k2r/8/8/8/8/8/4K3/R6R w KQkq -"),
        # en passant, both colours
        ("4k3/8/8/3pP3/8/8/8/4K3 w - d6", ["e5d6"], "4k3/8/3P4/8/8/8/8/4K3 b - -"),
        ("4k3/8/8/4Pp2/8/8/8/4K3 w - f6", ["e5f6"], "4k3/8/5P2/8/8/8/8/4K3 b - -"),
        ("4k3/8/8/8/3Pp3/8/8/4K3 b - d3", ["e4d3"], "4k3/8/8/8/8/3p4/8/4K3 w - -"),
        ("4k3/8/8/pP6/8/8/8/4K3 w - a6", ["b5a6"], "4k3/8/P7/8/8/8/8/4K3 b - -"),
        (
            START_FEN,
            ["e2e4", "a7a6", "e4e5", "d7d5", "e5d6"],
            "rnbqkbnr/1pp1pppp/p2P4/8/8/8/PPPP1PPP/RNBQKBNR b KQkq -",
        ),
        # ordinary captures
        ("4k3/8/8/3p4/4P3/8/8/4K3 w - -", ["e4d5"], "4k3/8/8/3P4/8/8/8/4K3 b - -"),
        ("4k3/8/8/3p4/4P3/8/8/4K3 b - -", ["d5e4"], "4k3/8/8/8/4p3/8/8/4K3 w - -"),
        ("4k3/8/8/8/8/8/8/q3K2R w K -", ["e1a1"], "4k3/8/8/8/8/8/8/K6R b - -"),
        # promotions, any letter case, with and without capture
        (PROMOTE, ["a7a8q"], "Q3k3/8/8/8/8/8/8/4K3 b - -"),
        (PROMOTE, ["a7a8Q"], "Q3k3/8/8/8/8/8/8/4K3 b - -"),
        (PROMOTE, ["a7a8n"], "N3k3/8/8/8/8/8/8/4K3 b - -"),
        (PROMOTE, ["a7a8B"], "B3k3/8/8/8/8/8/8/4K3 b - -"),
        (PROMOTE, ["a7a8r"], "R3k3/8/8/8/8/8/8/4K3 b - -"),
        ("1r2k3/P7/8/8/8/8/8/4K3 w - -", ["a7b8N"], "1N2k3/8/8/8/8/8/8/4K3 b - -"),
        ("4k3/8/8/8/8/8/p7/4K3 b - -", ["a2a1q"], "4k3/8/8/8/8/8/8/q3K3 w - -"),
        ("4k3/8/8/8/8/8/p7/1N2K3 b - -", ["a2b1r"], "4k3/8/8/8/8/8/8/1r2K3 w - -"),
        ("4k2r/6P1/8/8/8/8/8/4K3 w k -", ["g7h8q"], "4k2Q/8/8/8/8/8/8/4K3 b - -"),
        # a white pawn moved back onto rank 1 promotes too
        ("4k3/8/8/8/8/8/P7/4K3 w - -", ["a2a1q"], "4k3/8/8/8/8/8/8/Q3K3 b - -"),
    ],
)
def test_push_results(start, moves, expected):
    board = Board(start)
    for move in moves:
        assert board.push(move) is None
    assert board.fen() == expected


@pytest.mark.parametrize(
    "start, moves",
    [
        (START_FEN, ["e2e4", "e7e5", "g1f3", "b8c6", "f1b5", "a7a6", "e1g1"]),
        (CASTLE, ["e1g1", "e8c8", "f1f8", "d8f8"]),
        (CASTLE, ["h1h8", "a8a1"]),
        ("4k3/8/8/3pP3/8/8/8/4K3 w - d6", ["e5d6", "e8d7", "d6d7"]),
        (PROMOTE, ["a7a8q", "e8d7", "a8a1"]),
        ("1r2k3/P7/8/8/8/8/8/4K3 w - -", ["a7b8n", "e8d8"]),
        (START_FEN, ["d1d2", "e7e5"]),
    ],
)
def test_pop_retraces_every_step(start, moves):
    board = Board(start)
    seen = [snapshot(board)]
    for move in moves:
        board.push(move)
        seen.append(snapshot(board))
    for expected in reversed(seen[:-1]):
        assert board.pop() is None
        assert snapshot(board) == expected
    with pytest.raises(IndexError):
        board.pop()
    assert snapshot(board) == seen[0]


def test_push_pop_sequence_returns_to_start():
    board = Board()
    board.push("e2e4")
    board.push("e7e5")
    assert board.fen() == "rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq e6"
    board.pop()
    assert board.fen() == "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3"
    board.pop()
    assert board.fen() == START_FEN
    assert board.bitboard() == Board().bitboard()


def test_pop_restores_promoted_pawn():
    board = Board(PROMOTE)
    board.push("a7a8n")
    board.pop()
    assert board.fen() == PROMOTE
    board.push("a7a8q")
    assert board.fen() == "Q3k3/8/8/8/8/8/8/4K3 b - -"


@pytest.mark.parametrize("fen", [START_FEN, CASTLE, "8/8/8/8/8/8/8/8 b - e6"])
def test_pop_on_fresh_board(fen):
    board = Board(fen)
    before = snapshot(board)
    assert raises_exactly(IndexError, board.pop).args == ("pop from empty move history",)
    assert snapshot(board) == before


def test_pop_more_often_than_pushed():
    board = Board()
    board.push("e2e4")
    board.pop()
    with pytest.raises(IndexError, match="^pop from empty move history$"):
        board.pop()
    board.push("d2d4")
    assert board.fen() == "rnbqkbnr/pppppppp/8/8/3P4/8/PPP1PPPP/RNBQKBNR b KQkq d3"


NOTATION = "Unsupported move notation. Must be 4 or 5 (promotion) characters. Found: "


@pytest.mark.parametrize(
    "text, message",
    [
        ("", NOTATION),
        ("   ", NOTATION),
        ("\u3000\n", NOTATION),
        ("e2e", NOTATION + "e2e"),
        (" e2e \n", NOTATION + "e2e"),
        ("e2e4e5", NOTATION + "e2e4e5"),
        ("e2\x1ce4\x1c", NOTATION + "e2\x1ce4\x1c"),
        ("e2e4\u00e9", NOTATION + "e2e4\u00e9"),
        ("a1\U0001d11e", NOTATION + "a1\U0001d11e"),
        ("e2e4x", "Unsupported promotion type for e2e4x"),
        ("e2e4k", "Unsupported promotion type for e2e4k"),
        ("e2e4K", "Unsupported promotion type for e2e4K"),
        ("e2e4p", "Unsupported promotion type for e2e4p"),
        ("e2 e4", "Unsupported promotion type for e2 e4"),
        (" e2e4x\t", "Unsupported promotion type for e2e4x"),
        ("e2e4\x00", "Unsupported promotion type for e2e4\x00"),
        ("e2e4\x1c", "Unsupported promotion type for e2e4\x1c"),
        ("\u00e92e4", "Unsupported promotion type for \u00e92e4"),
        ("a1\u20ac", "Unsupported promotion type for a1\u20ac"),
        ("a\U0001d11e", "Unsupported promotion type for a\U0001d11e"),
        ("E2E4", "assertion failed: from_file <= 7"),
        ("i2e4", "assertion failed: from_file <= 7"),
        ("i9i9", "assertion failed: from_file <= 7"),
        ("\u00e9\u00e9", "assertion failed: from_file <= 7"),
        ("\u20ac1", "assertion failed: from_file <= 7"),
        ("\U0001d11eq", "assertion failed: from_file <= 7"),
        ("\u00e9\u00e9q", "assertion failed: from_file <= 7"),
        ("e9e4", "assertion failed: from_rank <= 7"),
        ("e0e4", "assertion failed: from_rank <= 7"),
        ("eee4", "assertion failed: from_rank <= 7"),
        ("ab\u00e9", "assertion failed: from_rank <= 7"),
        ("a\u20ac", "assertion failed: from_rank <= 7"),
        ("e2i4", "assertion failed: to_file <= 7"),
        ("e2E4", "assertion failed: to_file <= 7"),
        ("a1\u00e9q", "assertion failed: to_file <= 7"),
        ("e2e0", "assertion failed: to_rank <= 7"),
        ("e2e9", "assertion failed: to_rank <= 7"),
        ("e2eeq", "assertion failed: to_rank <= 7"),
        # four or five bytes, but fewer than four characters
        ("\U0001d11e", "Expected 4 square characters. Found: \U0001d11e"),
        (" \U0001d11e\n", "Expected 4 square characters. Found: \U0001d11e"),
        ("a1\u00e9", "Expected 4 square characters. Found: a1\u00e9"),
    ],
)
def test_move_text_errors(board, text, message):
    assert move_error(board, text) == "Invalid chess move: " + message
    assert board.fen() == START_FEN


@pytest.mark.parametrize(
    "start, text, message",
    [
        (START_FEN, "e3e4", "no piece on e3"),
        (START_FEN, "h6h7", "no piece on h6"),
        (START_FEN, "a4a5q", "no piece on a4"),
        ("8/8/8/8/8/8/8/8 w - -", "a1a2", "no piece on a1"),
        (PROMOTE, "a7a8", "a pawn reaching the last rank needs a promotion letter: a7a8"),
        (
            "1r2k3/P7/8/8/8/8/8/4K3 w - -",
            "a7b8",
            "a pawn reaching the last rank needs a promotion letter: a7b8",
        ),
        (
            "4k3/8/8/8/8/8/p7/4K3 b - -",
            "a2a1",
            "a pawn reaching the last rank needs a promotion letter: a2a1",
        ),
        (
            "4k3/8/8/8/8/8/P7/4K3 w - -",
            "a2a1",
            "a pawn reaching the last rank needs a promotion letter: a2a1",
        ),
    ],
)
def test_push_refused_by_position(start, text, message):
    board = Board(start)
    assert move_error(board, text) == "Invalid chess move: " + message


@pytest.mark.parametrize(
    "text",
    ["e3e4", "a7a8", "e2e9", "e2e4x", "", "E2E4", "\U0001d11e", "a1\u00e9"],
)
def test_failed_push_changes_nothing(text):
    # One move on record first, so a stray undo record would show up on pop.
    board = Board(PROMOTE)
    board.push("e1d2")
    before = snapshot(board)
    with pytest.raises(ValueError):
        board.push(text)
    assert snapshot(board) == before
    board.pop()
    assert board.fen() == PROMOTE
    with pytest.raises(IndexError):
        board.pop()


def test_long_history():
    shuffle = ["b1c3", "b8c6", "c3b1", "c6b8"]
    board = Board()
    for _ in range(1500):
        for move in shuffle:
            board.push(move)
    assert board.fen() == START_FEN
    board.push("e2e4")
    dup = board.copy()
    for _ in range(6001):
        board.pop()
    assert board.fen() == START_FEN
    with pytest.raises(IndexError):
        board.pop()
    dup.pop()
    dup.pop()
    assert dup.fen() == "r1bqkbnr/pppppppp/2n5/8/8/8/PPPPPPPP/RNBQKBNR b KQkq -"
