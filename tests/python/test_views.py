"""bitboard, bitboard_from_fen, turn, reflect and copy."""

import gc

import pytest
from positions import (
    PERFT_POSITIONS,
    START_FEN,
    TRICKY_FENS,
    four_fields,
    planes_from_squares,
    raises_exactly,
    square_index,
    square_name,
)
from vorlin_chess import Board

EMPTY_PLANES = [[False] * 64 for _ in range(12)]

START_PLANES = [
    set(range(8, 16)),  # P
    {1, 6},  # N
    {2, 5},  # B
    {0, 7},  # R
    {3},  # Q
    {4},  # K
    set(range(48, 56)),  # p
    {57, 62},  # n
    {58, 61},  # b
    {56, 63},  # r
    {59},  # q
    {60},  # k
]

ACCEPTED_FENS = [fen for fen, _ in PERFT_POSITIONS.values()] + TRICKY_FENS


def assert_plane_shape(planes):
    assert type(planes) is list and len(planes) == 12
    for plane in planes:
        assert type(plane) is list and len(plane) == 64
        assert all(cell is True or cell is False for cell in plane)


def mirror_move(move):
    def flip(sq):
        return sq[0] + str(9 - int(sq[1]))

    return flip(move[0:2]) + flip(move[2:4]) + move[4:]


# ---------------------------------------------------------------- bitboard


def test_start_position_planes():
    planes = Board().bitboard()
    assert_plane_shape(planes)
    for piece, expected in enumerate(START_PLANES):
        assert {i for i, cell in enumerate(planes[piece]) if cell} == expected, piece


def test_empty_position_planes():
    planes = Board("8/8/8/8/8/8/8/8 w - -").bitboard()
    assert_plane_shape(planes)
    assert planes == EMPTY_PLANES


@pytest.mark.parametrize(
    "fen, occupied",
    [
        ("4k3/8/8/8/8/8/8/4K3 w - -", {"K": ["e1"], "k": ["e8"]}),
        ("7q/8/8/8/8/8/8/B7 b - -", {"B": ["a1"], "q": ["h8"]}),
        ("r6N/8/8/8/8/8/8/7p w - -", {"N": ["h8"], "r": ["a8"], "p": ["h1"]}),
        ("8/8/8/3Qb3/8/8/8/8 w - -", {"Q": ["d5"], "b": ["e5"]}),
    ],
)
def test_planes_follow_square_numbering(fen, occupied):
    assert Board(fen).bitboard() == planes_from_squares(occupied)


def test_bitboard_returns_fresh_lists():
    board = Board()
    first = board.bitboard()
    first[0][8] = False
    first[5].clear()
    first.append("junk")
    second = board.bitboard()
    assert_plane_shape(second)
    assert second[0][8] is True and second[5][4] is True
    assert first is not second and first[0] is not second[0]


def test_bitboard_follows_moves():
    board = Board()
    board.push("e2e4")
    planes = board.bitboard()
    assert planes[0][square_index("e4")] and not planes[0][square_index("e2")]
    board.pop()
    assert board.bitboard() == Board().bitboard()


# ---------------------------------------------------------------- bitboard_from_fen


def test_bitboard_from_fen_empty_placement():
    planes = Board.bitboard_from_fen("8/8/8/8/8/8/8/8")
    assert_plane_shape(planes)
    assert planes == EMPTY_PLANES


def test_bitboard_from_fen_start():
    assert Board.bitboard_from_fen(START_FEN) == Board().bitboard()
    assert Board().bitboard_from_fen(START_FEN) == Board().bitboard()


@pytest.mark.parametrize("fen", ACCEPTED_FENS)
def test_bitboard_from_fen_matches_constructor(fen):
    assert Board.bitboard_from_fen(fen) == Board(fen).bitboard()


@pytest.mark.parametrize(
    "text, occupied",
    [
        # only the first field is read
        (START_FEN.split()[0] + " x", None),
        (START_FEN.split()[0] + " w KQkq -- junk", None),
        (START_FEN.split()[0] + " W Z Z", None),
        ("\u2003k7\u3000", {"k": ["a1"]}),
        ("k/K", {"K": ["a1"], "k": ["b1"]}),
        ("8/8/8/8/8/8/8/8/8/8", {}),
        ("7k9", {"k": ["h1"]}),
    ],
)
def test_bitboard_from_fen_reads_only_placement(text, occupied):
    expected = Board().bitboard() if occupied is None else planes_from_squares(occupied)
    assert Board.bitboard_from_fen(text) == expected


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "Invalid fen: Missing piece placement"),
        (" \t\u3000", "Invalid fen: Missing piece placement"),
        ("x", "Invalid fen: Invalid piece type"),
        ("8/8/8/8/8/8/8/8x w - -", "Invalid fen: Invalid piece type"),
        ("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR\x1cw", "Invalid fen: Invalid piece type"),
        ("8/8/8/8/8/8/8/8\x00", "Invalid fen: Invalid piece type"),
        ("k/8/8/8/8/8/8/8/8", "Invalid fen: Too many squares"),
        ("/".join(["pppppppp"] * 9), "Invalid fen: Too many squares"),
    ],
)
def test_bitboard_from_fen_errors(text, message):
    assert raises_exactly(ValueError, Board.bitboard_from_fen, text).args == (message,)


# ---------------------------------------------------------------- turn


def test_turn():
    board = Board()
    assert board.turn() == "white"
    assert type(board.turn()) is str
    board.push("e2e4")
    assert board.turn() == "black"
    board.reflect()
    assert board.turn() == "white"
    board.reflect()
    assert board.turn() == "black"
    assert Board("8/8/8/8/8/8/8/8 b - -").turn() == "black"


# ---------------------------------------------------------------- reflect


@pytest.mark.parametrize(
    "fen, reflected",
    [
        (START_FEN, "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b KQkq -"),
        ("r3k2r/8/8/8/8/8/8/R3K2R w Kq -", "r3k2r/8/8/8/8/8/8/R3K2R b Qk -"),
        ("r3k2r/8/8/8/8/8/8/R3K2R b Q -", "r3k2r/8/8/8/8/8/8/R3K2R w q -"),
        ("4k3/8/8/4p3/8/8/8/4K3 w - e6", "4k3/8/8/8/4P3/8/8/4K3 b - e3"),
        ("4k3/8/8/8/3P4/8/8/4K3 b - d3", "4k3/8/8/3p4/8/8/8/4K3 w - d6"),
        ("4k3/8/8/8/8/8/1P6/R3K3 w Q -", "r3k3/1p6/8/8/8/8/8/4K3 b q -"),
        ("8/8/8/8/8/8/8/8 w - a6", "8/8/8/8/8/8/8/8 b - a3"),
        ("8/8/8/8/8/8/8/8 b KQ h3", "8/8/8/8/8/8/8/8 w kq h6"),
        ("7q/8/8/8/8/8/8/B7 b - -", "b7/8/8/8/8/8/8/7Q w - -"),
        (
            PERFT_POSITIONS["position4"][0],
            four_fields(PERFT_POSITIONS["position4_mirrored"][0]),
        ),
        (
            PERFT_POSITIONS["kiwipete"][0],
            "r3k2r/pppbbppp/2n2q1P/1P2p3/3pn3/BN2PNP1/P1PPQPB1/R3K2R b KQkq -",
        ),
    ],
)
def test_reflect(fen, reflected):
    board = Board(fen)
    original_planes = board.bitboard()
    assert board.reflect() is None
    assert board.fen() == reflected
    planes = board.bitboard()
    for kind in range(6):
        for square in range(64):
            assert planes[kind][square] == original_planes[kind + 6][square ^ 56]
            assert planes[kind + 6][square] == original_planes[kind][square ^ 56]
    board.reflect()
    assert board.fen() == four_fields(fen)
    assert board.bitboard() == original_planes


def test_reflect_drops_history():
    board = Board()
    for move in ["e2e4", "e7e5", "g1f3"]:
        board.push(move)
    board.reflect()
    reflected = board.fen()
    assert reflected == "rnbqkb1r/pppp1ppp/5n2/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq -"
    with pytest.raises(IndexError, match="^pop from empty move history$"):
        board.pop()
    assert board.fen() == reflected
    board.push("d2d4")
    board.pop()
    assert board.fen() == reflected
    with pytest.raises(IndexError):
        board.pop()


def test_reflected_board_generates_mirrored_moves(mg):
    for fen in ACCEPTED_FENS:
        board = Board(fen)
        expected = {mirror_move(m) for m in mg(board)}
        board.reflect()
        assert set(mg(board)) == expected, fen


# ---------------------------------------------------------------- copy


def test_copy_is_equal_and_independent():
    source = Board("r3k2r/8/8/8/8/8/8/R3K2R w KQkq -")
    source.push("e1g1")
    dup = source.copy()
    assert type(dup) is Board and dup is not source
    assert dup.fen() == source.fen() == "r3k2r/8/8/8/8/8/8/R4RK1 b kq -"
    assert dup.bitboard() == source.bitboard()
    assert dup.turn() == source.turn() == "black"
    dup.push("e8c8")
    assert source.fen() == "r3k2r/8/8/8/8/8/8/R4RK1 b kq -"
    source.push("a8a1")
    assert dup.fen() == "2kr3r/8/8/8/8/8/8/R4RK1 w - -"
    dup.reflect()
    assert source.fen() == "4k2r/8/8/8/8/8/8/r4RK1 w k -"


def test_copy_takes_history_along():
    source = Board()
    source.push("e2e4")
    source.push("c7c5")
    dup = source.copy()
    dup.pop()
    assert dup.fen() == "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3"
    dup.pop()
    assert dup.fen() == START_FEN
    with pytest.raises(IndexError):
        dup.pop()
    # the source keeps its own history
    assert source.fen() == "rnbqkbnr/pp1ppppp/8/2p5/4P3/8/PPPP1PPP/RNBQKBNR w KQkq c6"
    source.pop()
    source.pop()
    assert source.fen() == START_FEN


def test_copy_of_reflected_board_has_no_history():
    source = Board()
    source.push("e2e4")
    source.reflect()
    dup = source.copy()
    with pytest.raises(IndexError):
        dup.pop()


def test_copy_survives_source(mg):
    source = Board()
    source.push("g1f3")
    dup = source.copy().copy()
    del source
    gc.collect()
    dup.push("g8f6")
    assert mg(dup)[:3] == ["b1c3", "b1a3", "f3g1"]
    dup.pop()
    dup.pop()
    assert dup.fen() == START_FEN


def test_default_boards_are_independent():
    first = Board()
    first.push("e2e4")
    first.reflect()
    assert Board().fen() == START_FEN
    assert Board().bitboard() == Board(START_FEN).bitboard()


def test_square_helpers_agree():
    # guards the helpers the plane tests rely on
    assert [square_name(s) for s in (0, 7, 56, 63)] == ["a1", "h1", "a8", "h8"]
    assert all(square_index(square_name(s)) == s for s in range(64))
