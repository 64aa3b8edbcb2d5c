"""Reading FEN text into a Board and writing it back."""

import pytest
from positions import (
    NOT_WHITE_SPACE,
    START_FEN,
    WHITE_SPACE,
    error_message,
    planes_from_squares,
    raises_exactly,
)
from vorlin_chess import Board

START_PLACEMENT = START_FEN.split()[0]
EMPTY = "8/8/8/8/8/8/8/8"


def fen_error(text):
    return error_message(ValueError, Board, text)


# ---------------------------------------------------------------- reading and writing


def test_default_board_is_start_position():
    assert Board().fen() == START_FEN
    assert Board(START_FEN).fen() == START_FEN
    assert Board().bitboard() == Board(START_FEN).bitboard()


@pytest.mark.parametrize(
    "text, written",
    [
        # move counters and further fields are ignored
        (START_FEN + " 0 1", START_FEN),
        (START_FEN + " 12 40 anything at all", START_FEN),
        # whitespace between and around fields
        ("  " + START_FEN.replace(" ", "\t\t") + "\n", START_FEN),
        (START_FEN.replace(" ", " \r\n ") + " \x0c", START_FEN),
        ("\u3000" + START_FEN.replace(" ", "\u2003\xa0") + "\u2029", START_FEN),
        # positions are taken as written
        ("4k3/8/8/8/8/8/8/4K3 w - -", "4k3/8/8/8/8/8/8/4K3 w - -"),
        ("KKKK4/8/8/8/8/8/8/kkkk4 w KQkq -", "KKKK4/8/8/8/8/8/8/kkkk4 w KQkq -"),
        ("P6p/8/8/8/8/8/8/p6P b - -", "P6p/8/8/8/8/8/8/p6P b - -"),
        (EMPTY + " b - -", EMPTY + " b - -"),
        (EMPTY + " w KQkq a6", EMPTY + " w KQkq a6"),
        # en passant: only the file is read, the rank follows the side to move
        ("4k3/8/8/8/4P3/8/8/4K3 b - e3", "4k3/8/8/8/4P3/8/8/4K3 b - e3"),
        ("4k3/8/8/3pP3/8/8/8/4K3 w - d6", "4k3/8/8/3pP3/8/8/8/4K3 w - d6"),
        (EMPTY + " w - e3", EMPTY + " w - e6"),
        (EMPTY + " b - e6", EMPTY + " b - e3"),
        (EMPTY + " w - h9", EMPTY + " w - h6"),
        (EMPTY + " w - ex", EMPTY + " w - e6"),
        (EMPTY + " b - a", EMPTY + " b - a3"),
        (EMPTY + " b - h", EMPTY + " b - h3"),
        # castling letters in any order, repeated, and "-" ending the field
        (EMPTY + " w qkQK -", EMPTY + " w KQkq -"),
        (EMPTY + " w qk -", EMPTY + " w kq -"),
        (EMPTY + " w KKkk -", EMPTY + " w Kk -"),
        (EMPTY + " w Q -", EMPTY + " w Q -"),
        (EMPTY + " w K-Q -", EMPTY + " w K -"),
        (EMPTY + " w Kq- -", EMPTY + " w Kq -"),
        (EMPTY + " w -Q -", EMPTY + " w - -"),
        (EMPTY + " w -x -", EMPTY + " w - -"),
        (EMPTY + " w -- -", EMPTY + " w - -"),
    ],
)
def test_read_then_write(text, written):
    board = Board(text)
    assert board.fen() == written
    assert Board(written).fen() == written


@pytest.mark.parametrize(
    "placement, written",
    [
        ("44/8/8/8/8/8/8/8", EMPTY),
        ("11111111/8/8/8/8/8/8/8", EMPTY),
        ("3p0004/8/8/8/8/8/8/8", "3p4/8/8/8/8/8/8/8"),
        ("8/8/8/8/8/8/8/8/", EMPTY),
        ("////////", EMPTY),
        ("9" * 7282, EMPTY),
        ("8/8", EMPTY),
        ("8/8/8/8/8/8/8/8/8", EMPTY),
        ("9/8/8/8/8/8/8/8/8", EMPTY),
        # digits count one at a time: "64" is ten squares, not sixty-four
        ("64p", "8/8/8/8/8/8/2p5/8"),
        ("9p", "8/8/8/8/8/8/1p6/8"),
        ("0p07", "8/8/8/8/8/8/8/p7"),
        # the rank written last comes first; rank lengths are not checked
        ("p7", "8/8/8/8/8/8/8/p7"),
        ("rnbqkbnr", "8/8/8/8/8/8/8/rnbqkbnr"),
        ("k/K", "8/8/8/8/8/8/8/Kk6"),
        ("ppppppppp/7/8/8/8/8/8/8", "pppppppp/7p/8/8/8/8/8/8"),
        ("4k4/8/8/8/8/8/8/4K3", "4k3/8/8/8/8/8/8/4K3"),
        # a ninth rank written last is read first: its piece lands on a1, the eight
        # empty ranks follow it
        ("8/8/8/8/8/8/8/8/P", "8/8/8/8/8/8/8/P7"),
        # a piece on h8 followed by surplus empty squares
        ("1/7k/8/8/8/8/8/8/8", "7k/8/8/8/8/8/8/8"),
        ("7k9/8/8/8/8/8/8/8", "7k/8/8/8/8/8/8/8"),
        ("/".join(["pppppppp"] * 8), "/".join(["pppppppp"] * 8)),
    ],
)
def test_placement_is_normalised(placement, written):
    assert Board(placement + " w - -").fen() == written + " w - -"


def test_placement_squares():
    board = Board("4k3/8/8/8/8/8/8/4K3 w - -")
    assert board.bitboard() == planes_from_squares({"K": ["e1"], "k": ["e8"]})


@pytest.mark.parametrize("sep", WHITE_SPACE, ids=lambda c: f"U+{ord(c):04X}")
def test_every_unicode_whitespace_separates_fields(sep):
    text = sep + START_FEN.replace(" ", sep) + sep + "0" + sep + "1" + sep
    assert Board(text).fen() == START_FEN
    assert Board.bitboard_from_fen(sep + START_PLACEMENT + sep) == Board().bitboard()


@pytest.mark.parametrize("char", NOT_WHITE_SPACE, ids=lambda c: f"U+{ord(c):04X}")
def test_other_characters_do_not_separate_fields(char):
    # The character stays in the placement field, which then holds a
    # character it does not accept.
    text = START_PLACEMENT + char + "w KQkq -"
    assert fen_error(text) == "Invalid fen: Invalid piece type"
    # Between side and castling it spoils the side field instead.
    assert (
        fen_error(START_PLACEMENT + " w" + char + "KQkq - -") == "Invalid fen: Invalid side-to-move"
    )


def test_unicode_whitespace_after_last_field():
    assert Board(EMPTY + " b - e6\u2028").fen() == EMPTY + " b - e3"
    assert Board(EMPTY + " b Kq\u205f-").fen() == EMPTY + " b Kq -"


# ---------------------------------------------------------------- errors


@pytest.mark.parametrize(
    "text, message",
    [
        # too few fields, each reported when its step is reached
        ("", "Missing piece placement"),
        ("   ", "Missing piece placement"),
        ("\t\n\r\x0b\x0c", "Missing piece placement"),
        ("\u3000\u2029\x85\xa0", "Missing piece placement"),
        (EMPTY, "Missing side-to-move"),
        (EMPTY + " \u3000", "Missing side-to-move"),
        (EMPTY + " w", "Missing castling specifier"),
        (EMPTY + " b\n", "Missing castling specifier"),
        (EMPTY + " w -", "Missing en-passant square"),
        (EMPTY + " b KQkq\n", "Missing en-passant square"),
        # placement
        ("x", "Invalid piece type"),
        ("x w KQkq -", "Invalid piece type"),
        ("X/8/8/8/8/8/8/8 w - -", "Invalid piece type"),
        ("1p2/X w - -", "Invalid piece type"),
        ("\u00e97/8/8/8/8/8/8/8 w - -", "Invalid piece type"),
        ("8/8/8/8/8/8/8/7\u0440 w - -", "Invalid piece type"),
        ("8/8/8/8/8/8/8/7+ w - -", "Invalid piece type"),
        ("8/8/8/8/8/8/8/8\x00 w - -", "Invalid piece type"),
        ("8/8/8/8/8/8/8/8- w - -", "Invalid piece type"),
        # a piece landing on square 64 or later
        ("8k/8/8/8/8/8/8/8 w - -", "Too many squares"),
        ("k/8/8/8/8/8/8/8/8 w - -", "Too many squares"),
        ("p/" + "/".join(["8"] * 9) + " w - -", "Too many squares"),
        ("/".join(["pppppppp"] * 9) + " w - -", "Too many squares"),
        (
            "pppppppppp/pppppppp/pppppppp/pppppppp/pppppppp/pppppppp/pppppppp/pppppppp w - -",
            "Too many squares",
        ),
        # the square count must not wrap around in a narrow counter
        ("9" * 29 + "p w - -", "Too many squares"),
        ("9" * 7282 + "p w - -", "Too many squares"),
        # side to move
        (EMPTY + " x", "Invalid side-to-move"),
        (EMPTY + " W - -", "Invalid side-to-move"),
        (EMPTY + " B - -", "Invalid side-to-move"),
        (EMPTY + " white - -", "Invalid side-to-move"),
        (EMPTY + " ww - -", "Invalid side-to-move"),
        (EMPTY + " bw - -", "Invalid side-to-move"),
        (EMPTY + " - - -", "Invalid side-to-move"),
        (EMPTY + " \uff57 - -", "Invalid side-to-move"),
        (EMPTY + " w\x00 - -", "Invalid side-to-move"),
        # castling
        (EMPTY + " w KQx -", "Invalid castling specifier"),
        (EMPTY + " w x -", "Invalid castling specifier"),
        (EMPTY + " w 0 -", "Invalid castling specifier"),
        (EMPTY + " w KQkQa -", "Invalid castling specifier"),
        (EMPTY + " w \u00e9 -", "Invalid castling specifier"),
        (EMPTY + " w KQkq\u200b -", "Invalid castling specifier"),
        # en passant
        (EMPTY + " w - i6", "Invalid en-passant square"),
        (EMPTY + " w - 6", "Invalid en-passant square"),
        (EMPTY + " w - A6", "Invalid en-passant square"),
        (EMPTY + " b - z", "Invalid en-passant square"),
        (EMPTY + " w - -3", "Invalid en-passant square"),
        (EMPTY + " w - --", "Invalid en-passant square"),
        (EMPTY + " w - \u00e93", "Invalid en-passant square"),
        (EMPTY + " w - -\x00", "Invalid en-passant square"),
        (EMPTY + " b - `3", "Invalid en-passant square"),
    ],
)
def test_fen_errors(text, message):
    assert fen_error(text) == "Invalid fen: " + message


@pytest.mark.parametrize(
    "text, message",
    [
        ("x/8 W x x", "Invalid piece type"),
        ("x", "Invalid piece type"),
        ("k/8/8/8/8/8/8/8/8 W x i6", "Too many squares"),
        ("8/8 W x x", "Invalid side-to-move"),
        ("8/8 x", "Invalid side-to-move"),
        ("8/8 W", "Invalid side-to-move"),
        ("8/8 w x", "Invalid castling specifier"),
        ("8/8 w x i6", "Invalid castling specifier"),
        ("8/8 w - i6 junk", "Invalid en-passant square"),
    ],
)
def test_first_fault_is_reported(text, message):
    assert fen_error(text) == "Invalid fen: " + message


def test_fen_error_is_plain_value_error():
    error = raises_exactly(ValueError, Board, "8/8/8/8/8/8/8/8 W - -")
    assert error.args == ("Invalid fen: Invalid side-to-move",)
    assert str(error) == "Invalid fen: Invalid side-to-move"


# ---------------------------------------------------------------- writing


def test_lower_piece_index_wins_on_a_shared_square():
    # A queen moved onto its own pawn shares d2 with it; the pawn, which
    # comes first in piece order, is the one written.
    board = Board()
    board.push("d1d2")
    assert board.fen() == "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNB1KBNR b KQkq -"
    planes = board.bitboard()
    assert planes[0][11] and planes[4][11]
    assert not planes[4][3]
    board.pop()
    assert board.fen() == START_FEN


def test_white_rook_shares_square_with_black_piece():
    # Castling moves the rook onto f1 without looking at what stands there.
    board = Board("4k3/8/8/8/8/8/8/4Kb1R w K -")
    board.push("e1g1")
    assert board.fen() == "4k3/8/8/8/8/8/8/5RK1 b - -"
    planes = board.bitboard()
    assert planes[3][5] and planes[8][5]


def test_fen_is_repeatable_and_changes_nothing():
    board = Board("r3k2r/8/8/8/4Pp2/8/8/R3K2R b KQkq e3 5 9")
    texts = [board.fen() for _ in range(5)]
    assert texts == ["r3k2r/8/8/8/4Pp2/8/8/R3K2R b KQkq e3"] * 5
    assert all(type(t) is str for t in texts)
    board.push("f4e3")
    assert board.fen() == "r3k2r/8/8/8/8/4p3/8/R3K2R w KQkq -"
