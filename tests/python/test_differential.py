"""Random legal games played side by side with python-chess.

At every ply the legal moves, the four-field FEN, the twelve planes, the side
to move and the colour mirror must agree with python-chess; afterwards every
move is taken back and each earlier position must come back exactly.
"""

import random

import chess
import pytest
from positions import PERFT_POSITIONS, TRICKY_FENS, four_fields, planes_from_chess
from vorlin_chess import Board

GAME_STARTS = {name: fen for name, (fen, _) in PERFT_POSITIONS.items()}
GAME_STARTS.update(
    {
        "promotions": "n1n5/PPPk4/8/8/8/8/4Kppp/5N1N b - - 0 1",
        "en-passant-pin": "8/8/8/K2pP2r/8/8/8/4k3 w - d6",
        "castling-rights": "r3k2r/1b4bq/8/8/8/8/7B/R3K2R w KQkq - 0 1",
        "pawn-race": "4k3/pppppppp/8/8/8/8/PPPPPPPP/4K3 w - -",
    }
)

FAST_SEEDS = range(6)
MAX_PLIES = 150


def reference_fen(ref):
    return four_fields(ref.fen(en_passant="fen"))


def pick_move(rng, ref, moves):
    """Mostly random, but lean towards the moves that exercise special cases."""
    special = [
        m
        for m in moves
        if len(m) == 5
        or ref.is_castling(chess.Move.from_uci(m))
        or ref.is_en_passant(chess.Move.from_uci(m))
    ]
    if special and rng.random() < 0.5:
        return rng.choice(special)
    return rng.choice(moves)


def check_position(mg, board, ref):
    expected_fen = reference_fen(ref)
    assert board.fen() == expected_fen
    assert board.turn() == ("white" if ref.turn == chess.WHITE else "black")
    planes = board.bitboard()
    assert planes == planes_from_chess(ref)
    assert Board.bitboard_from_fen(expected_fen) == planes

    moves = mg(board)
    assert sorted(moves) == sorted(m.uci() for m in ref.legal_moves), expected_fen
    assert board.fen() == expected_fen

    # mirror() copies the whole move stack and then clears it: a copy without it is
    # the same board, at a cost that does not grow with the game.
    mirrored_ref = ref.copy(stack=False)
    mirrored_ref.apply_mirror()
    mirrored = board.copy()
    mirrored.reflect()
    assert mirrored.fen() == reference_fen(mirrored_ref)
    assert sorted(mg(mirrored)) == sorted(m.uci() for m in mirrored_ref.legal_moves)
    assert board.fen() == expected_fen
    return moves


def play_and_unwind(mg, fen, seed, max_plies):
    rng = random.Random(f"{fen}#{seed}")
    board, ref = Board(fen), chess.Board(fen)
    history = []
    for _ in range(max_plies):
        moves = check_position(mg, board, ref)
        if not moves:
            break
        move = pick_move(rng, ref, sorted(moves))
        history.append((board.fen(), move))
        board.push(move)
        ref.push_uci(move)
    else:
        check_position(mg, board, ref)

    # A rebuilt board agrees with the one that got there by moves.
    rebuilt = Board(board.fen())
    assert rebuilt.fen() == board.fen()
    assert sorted(mg(rebuilt)) == sorted(mg(board))

    # A copy carries the whole history: unwind it and leave the original be.
    final = board.fen()
    dup = board.copy()
    for expected, move in reversed(history):
        dup.pop()
        assert dup.fen() == expected, move
    with pytest.raises(IndexError):
        dup.pop()
    assert board.fen() == final

    for expected, move in reversed(history):
        board.pop()
        ref.pop()
        assert board.fen() == expected, move
        assert sorted(mg(board)) == sorted(m.uci() for m in ref.legal_moves)
    with pytest.raises(IndexError):
        board.pop()
    assert board.fen() == four_fields(fen)


@pytest.mark.parametrize("seed", FAST_SEEDS)
@pytest.mark.parametrize("name", list(GAME_STARTS))
def test_random_game(mg, name, seed):
    play_and_unwind(mg, GAME_STARTS[name], seed, MAX_PLIES)


@pytest.mark.slow
@pytest.mark.parametrize("seed", range(100, 130))
@pytest.mark.parametrize("name", list(GAME_STARTS))
def test_long_random_game(mg, name, seed):
    play_and_unwind(mg, GAME_STARTS[name], seed, 400)


def walk(mg, board, ref, depth):
    fen = reference_fen(ref)
    assert board.fen() == fen
    moves = mg(board)
    assert sorted(moves) == sorted(m.uci() for m in ref.legal_moves), fen
    if depth == 0:
        return
    for move in moves:
        board.push(move)
        ref.push_uci(move)
        walk(mg, board, ref, depth - 1)
        board.pop()
        ref.pop()
        assert board.fen() == fen


@pytest.mark.parametrize("fen", TRICKY_FENS)
def test_full_tree_against_reference(mg, fen):
    walk(mg, Board(fen), chess.Board(fen), 2)
