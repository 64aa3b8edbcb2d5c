"""Legal move generation: order, special moves, filter and perft."""

import chess
import pytest
from positions import PERFT_POSITIONS, START_FEN, TRICKY_FENS
from vorlin_chess import Board, MoveGenerator

KING_E1 = ["e1e2", "e1f1", "e1d1", "e1f2", "e1d2"]
KING_E8 = ["e8e7", "e8f8", "e8d8", "e8d7", "e8f7"]


def perft(mg, board, depth):
    moves = mg(board)
    if depth == 1:
        return len(moves)
    total = 0
    for move in moves:
        board.push(move)
        total += perft(mg, board, depth - 1)
        board.pop()
    return total


def reference_moves(fen):
    return sorted(m.uci() for m in chess.Board(fen).legal_moves)


# ---------------------------------------------------------------- order


@pytest.mark.parametrize(
    "fen, expected",
    [
        (
            START_FEN,
            [
                "b1c3",
                "b1a3",
                "g1h3",
                "g1f3",
                "a2a3",
                "a2a4",
                "b2b3",
                "b2b4",
                "c2c3",
                "c2c4",
                "d2d3",
                "d2d4",
                "e2e3",
                "e2e4",
                "f2f3",
                "f2f4",
                "g2g3",
                "g2g4",
                "h2h3",
                "h2h4",
            ],
        ),
        (
            "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3",
            [
                "b8a6",
                "b8c6",
                "g8f6",
                "g8h6",
                "a7a6",
                "a7a5",
                "b7b6",
                "b7b5",
                "c7c6",
                "c7c5",
                "d7d6",
                "d7d5",
                "e7e6",
                "e7e5",
                "f7f6",
                "f7f5",
                "g7g6",
                "g7g5",
                "h7h6",
                "h7h5",
            ],
        ),
        (
            PERFT_POSITIONS["kiwipete"][0],
            [
                "e1f1",
                "e1d1",
                "e1g1",
                "e1c1",
                "c3b1",
                "c3d1",
                "c3b5",
                "c3a4",
                "e5d3",
                "e5g4",
                "e5g6",
                "e5f7",
                "e5d7",
                "e5c6",
                "e5c4",
                "a2a3",
                "a2a4",
                "b2b3",
                "g2h3",
                "g2g3",
                "g2g4",
                "d5e6",
                "d5d6",
                "a1b1",
                "a1c1",
                "a1d1",
                "h1f1",
                "h1g1",
                "f3d3",
                "f3e3",
                "f3g3",
                "f3h3",
                "f3f4",
                "f3f5",
                "f3f6",
                "d2c1",
                "d2e3",
                "d2f4",
                "d2g5",
                "d2h6",
                "e2d1",
                "e2f1",
                "e2d3",
                "e2c4",
                "e2b5",
                "e2a6",
                "f3g4",
                "f3h5",
            ],
        ),
        (
            PERFT_POSITIONS["position3"][0],
            [
                "a5a4",
                "a5a6",
                "e2e3",
                "e2e4",
                "g2g3",
                "g2g4",
                "b4b1",
                "b4b2",
                "b4b3",
                "b4a4",
                "b4c4",
                "b4d4",
                "b4e4",
                "b4f4",
            ],
        ),
        (
            PERFT_POSITIONS["position4"][0],
            ["g1h1", "f3d4", "d2d4", "c4c5", "f1f2", "b4c5"],
        ),
        (
            PERFT_POSITIONS["position5"][0],
            [
                "e1f1",
                "e1f2",
                "e1d2",
                "e1g1",
                "b1d2",
                "b1c3",
                "b1a3",
                "e2g1",
                "e2g3",
                "e2f4",
                "e2d4",
                "e2c3",
                "a2a3",
                "a2a4",
                "b2b3",
                "b2b4",
                "c2c3",
                "g2g3",
                "g2g4",
                "h2h3",
                "h2h4",
                "d7c8n",
                "d7c8b",
                "d7c8r",
                "d7c8q",
                "d1d2",
                "d1d3",
                "d1d4",
                "d1d5",
                "d1d6",
                "h1f1",
                "h1g1",
                "c1d2",
                "c1e3",
                "c1f4",
                "c1g5",
                "c1h6",
                "c4b3",
                "c4d3",
                "c4b5",
                "c4d5",
                "c4a6",
                "c4e6",
                "c4f7",
            ],
        ),
        (
            "r3k2r/8/8/8/8/8/8/R3K2R w KQkq -",
            KING_E1
            + [
                "e1g1",
                "e1c1",
                "a1b1",
                "a1c1",
                "a1d1",
                "a1a2",
                "a1a3",
                "a1a4",
                "a1a5",
                "a1a6",
                "a1a7",
                "a1a8",
                "h1f1",
                "h1g1",
                "h1h2",
                "h1h3",
                "h1h4",
                "h1h5",
                "h1h6",
                "h1h7",
                "h1h8",
            ],
        ),
    ],
    ids=["start", "after-e2e4", "kiwipete", "position3", "position4", "position5", "castles"],
)
def test_generation_order(mg, fen, expected):
    assert mg(Board(fen)) == expected


@pytest.mark.parametrize(
    "fen, expected",
    [
        # white pawn e5: capture offset +7 with its en passant, then +9, then the push
        ("4k3/8/5n2/3pP3/8/8/8/4K3 w - d6", KING_E1 + ["e5d6", "e5f6", "e5e6"]),
        ("4k3/8/3n4/4Pp2/8/8/8/4K3 w - f6", KING_E1 + ["e5d6", "e5f6", "e5e6"]),
        ("4k3/8/8/3pP3/8/8/8/4K3 w - d6", KING_E1 + ["e5d6", "e5e6"]),
        # no en-passant bit, no en-passant capture
        ("4k3/8/8/3pP3/8/8/8/4K3 w - -", KING_E1 + ["e5e6"]),
        # the bit alone decides: with nothing on f5 the capture onto f6 is still made
        ("4k3/8/8/3pP3/8/8/8/4K3 w - f6", KING_E1 + ["e5f6", "e5e6"]),
        # black pawn e4: offset -7 first, then -9
        ("4k3/8/8/8/3Pp3/8/8/4K3 b - d3", KING_E8 + ["e4d3", "e4e3"]),
        ("4k3/8/8/8/4pP2/8/8/4K3 b - f3", KING_E8 + ["e4f3", "e4e3"]),
        # promotions: knight, bishop, rook, queen; captures before the push
        ("4k3/P7/8/8/8/8/8/4K3 w - -", KING_E1 + ["a7a8n", "a7a8b", "a7a8r", "a7a8q"]),
        (
            "1r2k3/P7/8/8/8/8/8/4K3 w - -",
            KING_E1 + ["a7b8n", "a7b8b", "a7b8r", "a7b8q", "a7a8n", "a7a8b", "a7a8r", "a7a8q"],
        ),
        (
            "4k3/8/8/8/8/8/7p/4K1N1 b - -",
            KING_E8 + ["h2g1n", "h2g1b", "h2g1r", "h2g1q", "h2h1n", "h2h1b", "h2h1r", "h2h1q"],
        ),
        # blocked pawns
        ("4k3/8/8/8/8/4p3/4P3/4K3 w - -", ["e1f1", "e1d1"]),
        ("4k3/8/8/8/4p3/8/4P3/4K3 w - -", KING_E1[1:] + ["e2e3"]),
    ],
)
def test_pawn_moves(mg, fen, expected):
    assert mg(Board(fen)) == expected


def test_en_passant_exposing_king_on_rank_is_dropped(mg):
    assert mg(Board("8/8/8/K2pP2r/8/8/8/4k3 w - d6")) == [
        "a5a4",
        "a5a6",
        "a5b5",
        "a5b6",
        "a5b4",
        "e5e6",
    ]
    assert "e5d6" in mg(Board("8/8/8/K2pP3/8/8/8/4k3 w - d6"))


# ---------------------------------------------------------------- castling


def colour_mirror(fen):
    """The FEN of the same position with the colours swapped and the board turned over,
    written out by hand (apart from Board.reflect): e1 becomes e8, white pieces black."""
    placement, side, castling, en_passant = fen.split()[:4]
    placement = "/".join(reversed(placement.split("/"))).swapcase()
    side = "b" if side == "w" else "w"
    castling = "".join(sorted(castling.swapcase(), key="KQkq-".index))
    if en_passant != "-":
        en_passant = en_passant[0] + ("6" if en_passant[1] == "3" else "3")
    return " ".join([placement, side, castling, en_passant])


# Written for White; each case is also played for Black on its colour mirror.
CASTLING_CASES = [
    ("4k3/8/8/8/8/8/8/R3K2R w KQ -", True, True),
    ("4k3/8/8/8/8/8/8/R3K2R w K -", True, False),
    ("4k3/8/8/8/8/8/8/R3K2R w Q -", False, True),
    ("4k3/8/8/8/8/8/8/R3K2R w kq -", False, False),
    # king in check
    ("4k3/8/8/8/4r3/8/8/R3K2R w KQ -", False, False),
    ("4k3/8/8/8/8/4n3/8/R3K2R w KQ -", False, False),
    ("4k3/8/8/8/8/8/3p4/R3K2R w KQ -", False, False),
    # square crossed or reached is attacked
    ("4kr2/8/8/8/8/8/8/R3K2R w KQ -", False, True),
    ("4k1r1/8/8/8/8/8/8/R3K2R w KQ -", False, True),
    ("4k3/8/8/8/8/8/6p1/R3K2R w KQ -", False, True),
    ("3rk3/8/8/8/8/8/8/R3K2R w KQ -", True, False),
    ("2r1k3/8/8/8/8/8/8/R3K2R w KQ -", True, False),
    # the b-square under attack does not matter, occupied it does
    ("1r2k3/8/8/8/8/8/8/R3K2R w KQ -", True, True),
    ("4k3/8/8/8/8/8/8/RN2K2R w KQ -", True, False),
    ("4k3/8/8/8/8/8/8/R2QK2R w KQ -", True, False),
    ("4k3/8/8/8/8/8/8/R1B1K2R w KQ -", True, False),
    ("4k3/8/8/8/8/8/8/R3KB1R w KQ -", False, True),
    ("4k3/8/8/8/8/8/8/R3K1NR w KQ -", False, True),
    # a rook square under attack does not matter either
    ("r3k2r/8/8/8/8/8/8/R3K2R w KQ -", True, True),
    # the right stands for the rook: castling without one
    ("4k3/8/8/8/8/8/8/4K3 w KQ -", True, True),
    # king off its home square never castles
    ("4k3/8/8/8/8/8/8/R2K3R w KQ -", False, False),
    ("4k3/8/8/8/8/8/4K3/R6R w KQ -", False, False),
]


@pytest.mark.parametrize("colour", ["white", "black"])
@pytest.mark.parametrize("fen, kingside, queenside", CASTLING_CASES)
def test_castling(mg, colour, fen, kingside, queenside):
    if colour == "black":
        fen = colour_mirror(fen)
    rank = "1" if colour == "white" else "8"
    moves = mg(Board(fen))
    assert (f"e{rank}g{rank}" in moves) == kingside
    assert (f"e{rank}c{rank}" in moves) == queenside
    if kingside and queenside:
        assert moves.index(f"e{rank}g{rank}") + 1 == moves.index(f"e{rank}c{rank}")


def test_colour_mirror():
    assert colour_mirror("4k3/8/8/8/8/8/6p1/R3K2R w KQ -") == "r3k2r/6P1/8/8/8/8/8/4K3 b kq -"
    assert colour_mirror("4k3/8/8/3pP3/8/8/8/4K3 w Kq d6") == "4k3/8/8/8/3Pp3/8/8/4K3 b Qk d3"


# ---------------------------------------------------------------- filter and odd positions


@pytest.mark.parametrize(
    "fen",
    [
        "rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq -",
        "7k/5Q2/6K1/8/8/8/8/8 b - -",
        "k7/P7/K7/8/8/8/8/8 b - -",
        "8/8/8/8/8/8/8/8 w - -",
        "8/8/8/8/8/8/8/8 b KQkq e3",
    ],
    ids=["mate", "stalemate", "stalemate-pawn", "empty-white", "empty-black"],
)
def test_no_moves(mg, fen):
    assert mg(Board(fen)) == []


def test_capture_of_opposing_king_is_generated(mg):
    moves = mg(Board("4k3/8/8/8/8/8/8/4R1K1 w - -"))
    assert "e1e8" in moves


def test_only_lowest_king_is_tested(mg):
    # Kings on a1 and e1, a rook bearing on e1. Moves that leave a1 lowest are
    # tested on a1; a1a2 and a1b2 make e1 the lowest and expose it.
    assert mg(Board("4r1k1/8/8/8/8/8/8/K3K3 w - -")) == ["a1b1"] + KING_E1


@pytest.mark.parametrize(
    "fen, expected",
    [
        (
            "4k3/8/8/8/8/8/8/R7 w - -",
            [
                "a1b1",
                "a1c1",
                "a1d1",
                "a1e1",
                "a1f1",
                "a1g1",
                "a1h1",
                "a1a2",
                "a1a3",
                "a1a4",
                "a1a5",
                "a1a6",
                "a1a7",
                "a1a8",
            ],
        ),
        (
            "r7/8/8/8/8/8/8/4K3 b - -",
            [
                "a8a1",
                "a8a2",
                "a8a3",
                "a8a4",
                "a8a5",
                "a8a6",
                "a8a7",
                "a8b8",
                "a8c8",
                "a8d8",
                "a8e8",
                "a8f8",
                "a8g8",
                "a8h8",
            ],
        ),
        # nothing is filtered without a king: the pinned-looking knight moves freely
        ("4r1k1/8/8/8/8/8/4N3/8 w KQ -", ["e2g1", "e2g3", "e2f4", "e2d4", "e2c3", "e2c1"]),
    ],
)
def test_side_without_king_gets_every_pseudo_legal_move(mg, fen, expected):
    assert mg(Board(fen)) == expected


@pytest.mark.parametrize(
    "fen, expected",
    [
        # pawns on the outer ranks must not step or capture off the board
        ("P7/8/8/8/8/8/8/7p w - -", []),
        ("P7/8/8/8/8/8/8/7p b - -", []),
        ("7P/8/8/8/8/8/8/p7 w - h6", []),
        ("8/8/8/8/8/8/8/P6p w - -", ["a1a2"]),
        ("P6p/8/8/8/8/8/8/8 b - -", ["h8h7"]),
        ("8/8/8/8/8/8/8/7P w - -", ["h1h2"]),
    ],
)
def test_pawns_on_outer_ranks(mg, fen, expected):
    assert mg(Board(fen)) == expected


@pytest.mark.parametrize("fen", TRICKY_FENS)
def test_matches_reference_moves(mg, fen):
    assert sorted(mg(Board(fen))) == reference_moves(fen)


# ---------------------------------------------------------------- result and board state


def test_result_type_and_freshness(mg):
    board = Board()
    first = mg(board)
    assert type(first) is list
    assert all(type(m) is str for m in first)
    first.clear()
    assert mg(board)[:2] == ["b1c3", "b1a3"]


def test_generators_agree_and_serve_many_boards():
    a, b = MoveGenerator(), MoveGenerator()
    for fen, _ in PERFT_POSITIONS.values():
        board = Board(fen)
        assert a(board) == b(board) == a(Board(fen))


@pytest.mark.parametrize(
    "fen, moves",
    [
        (START_FEN, ["e2e4", "d7d5"]),
        (PERFT_POSITIONS["kiwipete"][0], ["a2a4", "b4a3"]),
        (PERFT_POSITIONS["position4"][0], ["g1h1"]),
        ("4k3/8/8/3pP3/8/8/8/4K3 w - d6", []),
        ("4k3/P7/8/8/8/8/8/4K3 w - -", []),
        ("4r1k1/8/8/8/8/8/8/K3K3 w - -", []),
        ("4k3/8/8/8/8/8/8/R7 w - -", []),
    ],
)
def test_generation_leaves_board_as_it_was(mg, fen, moves):
    board = Board(fen)
    history = [board.fen()]
    for move in moves:
        board.push(move)
        history.append(board.fen())
    planes, turn = board.bitboard(), board.turn()
    first = mg(board)
    assert mg(board) == first
    assert board.fen() == history[-1]
    assert board.bitboard() == planes and board.turn() == turn
    for expected in reversed(history[:-1]):
        board.pop()
        assert board.fen() == expected
    with pytest.raises(IndexError):
        board.pop()


def test_generated_moves_can_be_pushed(mg):
    board = Board(PERFT_POSITIONS["kiwipete"][0])
    before = board.fen()
    for move in mg(board):
        board.push(move)
        board.pop()
        assert board.fen() == before


# ---------------------------------------------------------------- perft

FAST_DEPTH = {
    "start": 5,
    "kiwipete": 4,
    "position3": 5,
    "position4": 4,
    "position4_mirrored": 4,
    "position5": 4,
    "position6": 4,
}

FAST = [(name, depth) for name, depth in FAST_DEPTH.items()]
DEEP = [
    pytest.param(name, len(counts), marks=pytest.mark.slow, id=f"{name}-{len(counts)}")
    for name, (_, counts) in PERFT_POSITIONS.items()
    if len(counts) > FAST_DEPTH[name]
]


@pytest.mark.parametrize("name, depth", FAST + DEEP)
def test_perft(mg, name, depth):
    fen, counts = PERFT_POSITIONS[name]
    board = Board(fen)
    assert perft(mg, board, depth) == counts[depth - 1]
    assert board.fen() == " ".join(fen.split()[:4])
