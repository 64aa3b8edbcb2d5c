"""Shared positions and small helpers for the Python tests."""

START_FEN = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -"

# The usual published perft positions with their node counts, depth 1 upward.
PERFT_POSITIONS = {
    "start": (START_FEN, [20, 400, 8902, 197281, 4865609, 119060324]),
    "kiwipete": (
        "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq -",
        [48, 2039, 97862, 4085603, 193690690],
    ),
    "position3": (
        "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - -",
        [14, 191, 2812, 43238, 674624, 11030083],
    ),
    "position4": (
        "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1",
        [6, 264, 9467, 422333, 15833292],
    ),
    "position4_mirrored": (
        "r2q1rk1/pP1p2pp/Q4n2/bbp1p3/Np6/1B3NBn/pPPP1PPP/R3K2R b KQ - 0 1",
        [6, 264, 9467, 422333, 15833292],
    ),
    "position5": (
        "rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8",
        [44, 1486, 62379, 2103487, 89941194],
    ),
    "position6": (
        "r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - - 0 10",
        [46, 2079, 89890, 3894594, 164075551],
    ),
}

# Small positions aimed at known trouble spots: en passant that exposes the
# king, castling into or out of check, promotions that give or escape check,
# stalemate and mate.
TRICKY_FENS = [
    "3k4/3p4/8/K1P4r/8/8/8/8 b - - 0 1",
    "8/8/4k3/8/2p5/8/B2P2K1/8 w - - 0 1",
    "8/8/1k6/2b5/2pP4/8/5K2/8 b - d3 0 1",
    "5k2/8/8/8/8/8/8/4K2R w K - 0 1",
    "3k4/8/8/8/8/8/8/R3K3 w Q - 0 1",
    "r3k2r/1b4bq/8/8/8/8/7B/R3K2R w KQkq - 0 1",
    "r3k2r/8/3Q4/8/8/5q2/8/R3K2R b KQkq - 0 1",
    "2K2r2/4P3/8/8/8/8/8/3k4 w - - 0 1",
    "8/8/1P2K3/8/2n5/1q6/8/5k2 b - - 0 1",
    "4k3/1P6/8/8/8/8/K7/8 w - - 0 1",
    "8/P1k5/K7/8/8/8/8/8 w - - 0 1",
    "K1k5/8/P7/8/8/8/8/8 w - - 0 1",
    "8/k1P5/8/1K6/8/8/8/8 w - - 0 1",
    "8/8/2k5/5q2/5n2/8/5K2/8 b - - 0 1",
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
