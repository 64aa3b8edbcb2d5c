"""Shared positions and small helpers for the Python tests."""

from pathlib import Path

START_FEN = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -"

PERFT_FILE = Path(__file__).resolve().parents[1] / "data" / "perft.epd"


def read_perft_file(path=PERFT_FILE):
    """{name: (FEN, [leaf count at depth 1, 2, ...])} from an EPD file of perft counts."""
    positions = {}
    for line in path.read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        fen, *operations = (part.strip() for part in line.split(";"))
        name, counts = None, []
        for operation in operations:
            key, value = operation.split()
            if key == "id":
                name = value
            elif key == f"D{len(counts) + 1}":
                counts.append(int(value))
            else:
                raise ValueError(f"unexpected {operation!r} in {path}: {line}")
        positions[name] = (fen, counts)
    return positions


ALL_PERFT_POSITIONS = read_perft_file()

# The usual published perft positions with their node counts, depth 1 upward.
PERFT_POSITIONS = {
    name: ALL_PERFT_POSITIONS[name]
    for name in [
        "start",
        "kiwipete",
        "position3",
        "position4",
        "position4_mirrored",
        "position5",
        "position6",
    ]
}

# Small positions aimed at known trouble spots: en passant that exposes the
# king, castling into or out of check, promotions that give or escape check,
# stalemate and mate. The endings of the perft file come first.
TRICKY_FENS = [
    fen for name, (fen, _) in ALL_PERFT_POSITIONS.items() if name not in PERFT_POSITIONS
] + [
    "8/k1P5/8/1K6/8/8/8/8 w - - 0 1",
    "n1n5/PPPk4/8/8/8/8/4Kppp/5N1N b - - 0 1",
    "8/8/8/K2pP2r/8/8/8/4k3 w - d6",
    "4k3/8/8/pP6/8/8/8/4K3 w - a6",
    "4k3/8/8/6Pp/8/8/8/4K3 w - h6",
    "4k3/8/8/p6P/8/8/8/4K3 w - a6",
    "4k3/8/8/8/Pp6/8/8/4K3 b - a3",
    "4k3/8/8/8/6pP/8/8/4K3 b - h3",
    "4k3/4r3/8/8/8/8/8/4K3 w - -",
    "4k3/4r3/8/8/8/8/4N3/4K3 w - -",
    "4k3/8/8/b7/8/8/3B4/4K3 w - -",
    "4k3/8/8/8/1b6/8/4r3/4K3 w - -",
    "4k3/8/8/8/8/8/8/4K2N w - -",
    "N3k3/8/8/8/8/8/8/4K3 w - -",
    "4k3/8/8/8/8/8/8/R3K2R w KQ -",
    "r3k2r/8/8/8/8/8/8/4K3 b kq -",
    "r3k2r/8/8/8/8/8/8/3RK3 b kq -",
    "4k3/8/8/8/8/4n3/8/R3K2R w KQ -",
    "1r2k3/8/8/8/8/8/8/R3K2R w KQ -",
    "4k3/8/8/8/8/8/6p1/R3K2R w KQ -",
]

# The 25 characters with the Unicode White_Space property: each one separates FEN
# fields and is trimmed around move text.
WHITE_SPACE = (
    "\t\n\x0b\x0c\r \x85\xa0\u1680"
    + "".join(chr(c) for c in range(0x2000, 0x200B))
    + "\u2028\u2029\u202f\u205f\u3000"
)

# Characters that look blank or that str.split() treats as separators, but that lack
# the White_Space property: they are ordinary characters inside a field.
NOT_WHITE_SPACE = "\x1c\x1d\x1e\x1f\x00\u180e\u200b\u2060\ufeff"


def runtime(text):
    """A copy of text built at run time, so it is neither interned nor immortal."""
    return "".join(list(text))


def raises_exactly(exc_type, call, *args, **kwargs):
    """The exception that call(*args, **kwargs) raises, which must be exc_type itself:
    a subclass would satisfy pytest.raises but is another error to an except clause."""
    import pytest  # here, so that child interpreters can import this module cheaply

    with pytest.raises(BaseException) as info:
        call(*args, **kwargs)
    assert type(info.value) is exc_type, repr(info.value)
    return info.value


def error_message(exc_type, call, *args, **kwargs):
    """The one argument of the exception, exactly exc_type, that the call raises."""
    error = raises_exactly(exc_type, call, *args, **kwargs)
    assert len(error.args) == 1, repr(error)
    return error.args[0]


PIECE_LETTERS = "PNBRQKpnbrqk"


def four_fields(fen):
    """The first four fields of a FEN text, joined by single spaces."""
    return " ".join(fen.split()[:4])


def square_name(square):
    return "abcdefgh"[square % 8] + str(square // 8 + 1)


def square_index(name):
    return "abcdefgh".index(name[0]) + 8 * (int(name[1]) - 1)


def planes_from_squares(occupied):
    """Twelve 64-entry planes from {piece letter: iterable of square names}."""
    planes = [[False] * 64 for _ in range(12)]
    for letter, squares in occupied.items():
        for name in squares:
            planes[PIECE_LETTERS.index(letter)][square_index(name)] = True
    return planes


def planes_from_chess(ref):
    """Twelve planes in White P N B R Q K, Black p n b r q k order from a chess.Board."""
    import chess

    planes = []
    for color in (chess.WHITE, chess.BLACK):
        for piece_type in range(chess.PAWN, chess.KING + 1):
            mask = ref.pieces_mask(piece_type, color)
            planes.append([bool(mask >> i & 1) for i in range(64)])
    return planes


def history(board):
    """The positions that pop walks back through, newest first."""
    copy = board.copy()
    seen = []
    while True:
        try:
            copy.pop()
        except IndexError:
            return seen
        seen.append(copy.fen())
