"""vorlin_chess.planes and vorlin_chess.policy: the batch planes equal bitboard() on
positions of random games, and the policy layouts are one to one on their legal moves
(AlphaZero's as PettingZoo's chess_v6 computes it)."""

import random

import pytest

np = pytest.importorskip("numpy")

from positions import PERFT_POSITIONS, START_FEN, TRICKY_FENS
from vorlin_chess import Board
from vorlin_chess.planes import planes, planes_8x8, planes_from_fens
from vorlin_chess.policy import (
    ALPHAZERO_SIZE,
    POLICY_SIZE,
    alphazero_index,
    alphazero_mask,
    alphazero_move,
    index_to_move,
    leela_index,
    leela_mask,
    leela_move,
    legal_mask,
    move_to_index,
    moves_to_indices,
)

STARTS = [fen for fen, _ in PERFT_POSITIONS.values()] + TRICKY_FENS


@pytest.fixture(scope="module")
def game_positions():
    """Boards of every position of seeded random games from many starts, with the legal
    moves of each (promotions, castling and en passant among them)."""
    from vorlin_chess import MoveGenerator

    generate = MoveGenerator()
    rng = random.Random(7)
    positions = []
    for fen in STARTS:
        for _ in range(3):
            board = Board(fen)
            for _ in range(120):
                moves = generate(board)
                positions.append((board.copy(), moves))
                if not moves:
                    break
                board.push(rng.choice(moves))
    return positions


def test_planes_equal_bitboard_on_game_positions(game_positions):
    boards = [board for board, _ in game_positions]
    expected = np.array([board.bitboard() for board in boards], dtype=bool)
    got = planes(boards)
    assert got.dtype == np.bool_ and got.shape == (len(boards), 12, 64)
    assert got.flags.c_contiguous
    assert np.array_equal(got, expected)
    assert np.array_equal(planes_from_fens([board.fen() for board in boards]), expected)
    # Any iterable, one board or none.
    assert np.array_equal(planes(iter(boards[:1])), expected[:1])
    assert planes([]).shape == (0, 12, 64)


def test_8x8_view_orientation():
    board = Board()
    board.push("e2e4")
    grid = planes_8x8([board])
    assert grid.shape == (1, 12, 8, 8)
    # [n, piece, rank, file], rank index 0 is rank 1.
    assert grid[0, 5, 0, 4]  # white king e1
    assert grid[0, 11, 7, 4]  # black king e8
    assert grid[0, 0, 3, 4] and not grid[0, 0, 1, 4]  # the pawn left e2 for e4
    assert grid[0, 3, 0, 0] and grid[0, 9, 7, 7]  # rooks a1 and h8


@pytest.mark.parametrize(
    "fens, message",
    [
        (["8/8/8/8/8/8/8/7 w - -"], "does not cover 64 squares"),
        (["8/8/8/8/8/8/8/8/1 w - -"], "does not cover 64 squares"),
        (["8/8/8/8/8/8/8/8 w - -", "8/8/8/8/8/8/8/7X w - -"], "not a piece placement"),
        (["8/8/8/8/8/8/8/7é w - -"], "not a piece placement"),
    ],
)
def test_planes_from_fens_refuses_bad_placements(fens, message):
    with pytest.raises(ValueError, match=message):
        planes_from_fens(fens)


def test_policy_index_is_one_to_one_on_legal_moves(game_positions):
    seen = {}
    for board, moves in game_positions:
        indices = [move_to_index(move) for move in moves]
        assert len(set(indices)) == len(indices), board.fen()
        for move, index in zip(moves, indices):
            assert 0 <= index < POLICY_SIZE
            assert index_to_move(index) == move
            assert seen.setdefault(index, move) == move
        assert np.array_equal(moves_to_indices(moves), indices)
        mask = legal_mask(moves)
        assert mask.shape == (POLICY_SIZE,) and np.flatnonzero(mask).tolist() == sorted(indices)
    promotions = {move for move in seen.values() if len(move) == 5}
    assert {move[-1] for move in promotions} == set("qrbn")


def test_every_policy_index_reads_back_to_itself():
    readable = 0
    for index in range(POLICY_SIZE):
        try:
            move = index_to_move(index)
        except ValueError:
            # Promotion slots past the a- and h-file edges name no move.
            assert index >= 4096
            continue
        readable += 1
        assert move_to_index(move) == index
    assert readable == 4096 + 4 * 2 * 22


@pytest.mark.parametrize(
    "move, index",
    [
        ("a1a1", 0),
        ("e2e4", 12 * 64 + 28),
        ("h8h7", 63 * 64 + 55),
        ("e1g1", 4 * 64 + 6),
        ("a7a8q", 4096 + 1),
        ("a7b8Q", 4096 + 2),
        ("h2g1n", 4096 + (7 * 8 + 7) * 3),
    ],
)
def test_policy_index_layout(move, index):
    assert move_to_index(move) == index


@pytest.mark.parametrize(
    "move", ["e2e", "e2e4qq", "i2e4", "e2e9", "e2e4q", "e7e8k", "a7c8q", "e6e7q"]
)
def test_policy_index_refuses_what_is_no_move(move):
    with pytest.raises(ValueError):
        move_to_index(move)


@pytest.mark.parametrize(
    "index, error",
    [
        (-1, ValueError),
        (POLICY_SIZE, ValueError),
        (4096, ValueError),
        (True, TypeError),
        (False, TypeError),
    ],
)
def test_index_to_move_refuses_what_is_no_index(index, error):
    with pytest.raises(error):
        index_to_move(index)


def test_planes_equal_bitboard_where_pieces_share_a_square():
    board = Board()
    board.push("d1d7")  # pushed without regard to legality: queen and pawn on d7
    assert np.array_equal(planes([board]), np.array([board.bitboard()], dtype=bool))


@pytest.mark.parametrize("moves", [["e2e4", "e2"], ["e2e4", "e6e8q"], ["e2e4", 17]])
def test_legal_mask_refuses_bad_moves(moves):
    with pytest.raises((ValueError, TypeError)):
        legal_mask(moves)


def test_alphazero_mask_is_chess_v6s_on_game_positions(game_positions):
    chess = pytest.importorskip("chess")
    chess_utils = pytest.importorskip("pettingzoo.classic.chess.chess_utils")
    boards = [board for board, _ in game_positions[::4]]  # chess_v6's mask is slow
    masks = alphazero_mask(boards)
    assert masks.shape == (len(boards), ALPHAZERO_SIZE) and masks.dtype == np.bool_
    for board, mask in zip(boards, masks):
        expected = np.zeros(ALPHAZERO_SIZE, dtype=bool)
        expected[chess_utils.legal_moves(chess.Board(board.fen()))] = True
        assert np.array_equal(mask, expected), board.fen()


def test_side_relative_layouts_read_back_on_game_positions(game_positions):
    boards = [board for board, _ in game_positions]
    az, lc = alphazero_mask(boards), leela_mask(boards)
    for (board, moves), az_row, lc_row in zip(game_positions, az, lc):
        actions = [alphazero_index(board, move) for move in moves]
        entries = [leela_index(board, move) for move in moves]
        assert len(set(actions)) == len(set(entries)) == len(moves), board.fen()
        assert sorted(actions) == np.flatnonzero(az_row).tolist()
        assert sorted(entries) == np.flatnonzero(lc_row).tolist()
        assert [alphazero_move(board, a) for a in actions] == moves
        assert [leela_move(board, e) for e in entries] == moves


@pytest.mark.parametrize(
    "fen, move, action, entry",
    [
        (START_FEN, "e2e4", 2421, 322),
        (START_FEN, "g1f3", 3563, 159),
        # b7 is file 1, rank 6; after a8 (two of the a-pawn, three of b7a8) comes b7b8.
        ("4k3/1P6/8/8/8/8/8/4K3 w - -", "b7b8q", 1 * 8 * 73 + 6 * 73 + 4, 1792 + 6 + 3),
        ("4k3/1P6/8/8/8/8/8/4K3 w - -", "b7b8n", 1 * 8 * 73 + 6 * 73 + 67, None),
        ("4k3/8/8/8/8/8/1p6/4K3 b - -", "b2b1r", 1 * 8 * 73 + 6 * 73 + 69, 1792 + 6 + 4),
    ],
)
def test_side_relative_layouts(fen, move, action, entry):
    board = Board(fen)
    assert alphazero_index(board, move) == action
    assert alphazero_move(board, action) == move
    if entry is not None:
        assert leela_index(board, move) == entry
        assert leela_move(board, entry) == move
    else:  # a knight promotion is Leela's plain move
        assert leela_move(board, leela_index(board, move)) == move


CASTLING_FEN = "r3k2r/8/8/8/8/8/8/R3K2R {} KQkq - 0 1"


@pytest.mark.parametrize(
    "fen, move, entry",
    [
        # Leela Chess Zero numbers castling as the king's move onto its rook.
        (CASTLING_FEN.format("w"), "e1g1", 103),  # e1h1
        (CASTLING_FEN.format("w"), "e1c1", 97),  # e1a1
        (CASTLING_FEN.format("b"), "e8g8", 103),  # mirrored: e1h1
        (CASTLING_FEN.format("b"), "e8c8", 97),
        ("r3k2r/8/8/8/8/8/8/R3K2R w Kkq - 0 1", "e1g1", 103),
        # The same squares without castling: the plain entries.
        ("4k3/8/8/8/8/8/8/4R1K1 w - - 0 1", "e1g1", 102),  # a rook's move
        ("4k3/8/8/8/8/8/8/4Q1K1 w - - 0 1", "e1c1", 99),  # a queen's
        ("4k3/8/8/8/8/8/8/4QK2 w - - 0 1", "e1g1", 102),
    ],
)
def test_leela_castling_is_the_kings_move_onto_its_rook(fen, move, entry):
    board = Board(fen)
    assert leela_index(board, move) == entry
    assert leela_move(board, entry) == move
    mask = leela_mask([board])[0]
    from vorlin_chess import MoveGenerator

    if move in MoveGenerator()(board):
        assert mask[entry]
    if entry in (97, 103):
        assert not mask[entry - 1 if entry == 103 else entry + 2]  # e1g1's, e1c1's plain entries


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda b: alphazero_index(b, "a1b4"), "'a1b4' has no index in the AlphaZero layout"),
        (lambda b: leela_index(b, "a1b4"), "'a1b4' has no index in the Leela layout"),
        (lambda b: leela_index(b, "e2e4q"), "'e2e4q' has no index in the Leela layout"),
    ],
)
def test_layout_index_errors_name_the_move(call, message):
    with pytest.raises(ValueError) as caught:
        call(Board())
    assert str(caught.value) == message


@pytest.mark.parametrize("make", [int, "int8", "uint16", "int64"])
def test_layout_moves_take_numpy_integers(make):
    convert = getattr(np, make) if isinstance(make, str) else make
    board = Board()
    assert alphazero_move(board, convert(101)) == alphazero_move(board, 101)
    assert leela_move(board, convert(100)) == leela_move(board, 100)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda b: alphazero_index(b, "a1c4"), ValueError),
        (lambda b: alphazero_index(b, "e2"), ValueError),
        (lambda b: alphazero_move(b, ALPHAZERO_SIZE), ValueError),
        (lambda b: alphazero_move(b, 64), ValueError),  # a1 plane 64: not a pawn on rank 7
        (lambda b: leela_move(b, -1), ValueError),
        (lambda b: leela_index(b, "e2e4q"), ValueError),
        (lambda b: alphazero_mask([b, "e2e4"]), TypeError),
        (lambda b: alphazero_move(b, "1"), TypeError),
        (lambda b: leela_move(b, True), TypeError),
        (lambda b: alphazero_move(b, 2**70), ValueError),
    ],
)
def test_side_relative_layouts_refuse(call, error):
    with pytest.raises(error):
        call(Board())


@pytest.mark.parametrize(
    "move, message",
    [
        ("e2e", "not a move: 'e2e'"),
        ("e2e4qq", "not a move: 'e2e4qq'"),
        ("e2e9", "not a square: e9"),
        ("E2e4", "not a square: E2"),
        (" e2e4", "not a square:  e"),  # no white space is trimmed
        ("e2e4 ", "not a promotion: 'e2e4 '"),
        ("é2e4", "not a square: é2"),
        ("e7e8k", "not a promotion: 'e7e8k'"),
        ("a7c8q", "not a promotion: 'a7c8q'"),
        ("e3e1q", "not a promotion: 'e3e1q'"),
    ],
)
def test_move_index_and_mask_refuse_a_bad_move_alike(move, message):
    from positions import error_message

    assert error_message(ValueError, move_to_index, move) == message
    # The mask reads its moves as move_to_index does, and is refused as a whole.
    assert error_message(ValueError, legal_mask, ["e2e4", move]) == message


def test_every_square_pair_is_its_plain_index_as_python_chess_names_it():
    chess = pytest.importorskip("chess")
    for origin in chess.SQUARES:
        for target in chess.SQUARES:
            text = chess.square_name(origin) + chess.square_name(target)
            assert move_to_index(text) == origin * 64 + target
            assert index_to_move(origin * 64 + target) == text


@pytest.mark.parametrize(
    "index, message",
    [
        (POLICY_SIZE, f"policy index out of range: {POLICY_SIZE}"),
        (-1, "policy index out of range: -1"),
        (4096, "policy index 4096 names no move"),  # q from the a-file one file left
        (np.int64(4096), "policy index 4096 names no move"),
    ],
)
def test_index_to_move_names_the_fault(index, message):
    from positions import error_message

    assert error_message(ValueError, index_to_move, index) == message


def test_index_to_move_takes_numpy_integers():
    assert index_to_move(np.int64(796)) == "e2e4"
    assert index_to_move(np.uint16(4096 + 2)) == "a7b8q"


@pytest.mark.parametrize(
    "fens, message",
    [
        ([""], "placement does not cover 64 squares: ''"),
        (["8/8/8/8/8/8/8/8", "9/8/8/8/8/8/8/8 w"], "does not cover 64 squares: '9/8/8/8/8/8/8/8'"),
        (["8/8/8/8/8/8/8/7\ud800 w - -"], "not a piece placement: '8/8/8/8/8/8/8/7\\ud800'"),
        (["8/8/8/8/8/8/8/7x", "8/8/8/8/8/8/8/7"], "not a piece placement: '8/8/8/8/8/8/8/7x'"),
    ],
)
def test_planes_from_fens_names_the_first_bad_placement(fens, message):
    from positions import error_message

    assert message in error_message(ValueError, planes_from_fens, fens)


def test_planes_from_fens_reads_only_the_placement_in_fen_order():
    start = planes([Board()])
    placement = Board().fen().partition(" ")[0]
    # Slashes only separate; digits are empty squares one digit at a time; what follows
    # the first space is never read, lone surrogates included.
    fens = iter(
        [
            placement,
            placement.replace("/", ""),
            placement.replace("8", "44") + " \ud800",
            placement + " w KQkq - 0 1",
        ]
    )
    assert np.array_equal(planes_from_fens(fens), np.repeat(start, 4, axis=0))
    assert planes_from_fens([]).shape == (0, 12, 64)


def test_planes_from_fens_against_python_chess(game_positions):
    chess = pytest.importorskip("chess")
    from vorlin_chess import _native

    fens = [board.fen() for board, _ in game_positions[::7]]
    got = planes_from_fens(fens)
    for fen, row in zip(fens, got):
        expected = np.zeros((12, 64), dtype=bool)
        for square, piece in chess.Board(fen).piece_map().items():
            expected[_native.PIECE_LETTERS.index(piece.symbol()), square] = True
        assert np.array_equal(row, expected), fen
