"""vorlin_chess.conversion: python-chess boards to Boards with their history and back,
on random games."""

import random

import chess
import chess.variant
import pytest
from positions import START_FEN, TRICKY_FENS, four_fields
from vorlin_chess import Board
from vorlin_chess.conversion import from_python_chess, to_python_chess


def reference_fen(reference):
    return four_fields(reference.fen(en_passant="fen"))


def random_game(mg, rng, fen, plies):
    board = Board(fen)
    moves = []
    for _ in range(plies):
        legal = mg(board)
        if not legal:
            break
        moves.append(rng.choice(legal))
        board.push(moves[-1])
    return board, moves


STARTS = [START_FEN, *TRICKY_FENS[14:21], "r3k2r/8/8/8/8/8/8/R3K2R w KQkq -"]


@pytest.mark.parametrize("fen", STARTS)
def test_round_trips_on_random_games(mg, fen):
    rng = random.Random(fen)
    for _ in range(4):
        board, moves = random_game(mg, rng, fen, rng.randrange(1, 120))
        reference = to_python_chess(board, moves)
        assert [m.uci() for m in reference.move_stack] == moves
        assert reference_fen(reference) == board.fen()
        assert reference_fen(reference.root()) == Board(fen).fen()

        back = from_python_chess(reference)
        assert back.fen() == board.fen()
        # pop() goes back through the whole stack, position by position, and no further.
        for _ in moves:
            back.pop()
            reference.pop()
            assert back.fen() == reference_fen(reference)
        with pytest.raises(IndexError):
            back.pop()


def test_from_python_chess_keeps_the_root_position():
    reference = chess.Board("4k3/8/8/8/8/8/4P3/4K3 w - - 12 40")
    reference.push_uci("e2e4")
    board = from_python_chess(reference)
    assert board.fen() == "4k3/8/8/8/4P3/8/8/4K3 b - e3"
    board.pop()
    assert board.fen() == "4k3/8/8/8/8/8/4P3/4K3 w - -"


def test_to_python_chess_without_moves_is_the_position_alone():
    board = Board()
    board.push("e2e4")
    reference = to_python_chess(board)
    assert reference.move_stack == []
    assert reference_fen(reference) == board.fen()


@pytest.mark.parametrize(
    "moves, message",
    [
        (["e2e4", "e7e5", "g1f3"], "history is shorter than the 3 moves"),
        (["d2d4", "e7e5"], "do not lead to the board's position"),
        (["e2e5", "e7e5"], "e2e5 cannot be played"),
    ],
)
def test_to_python_chess_refuses_moves_that_are_not_the_history(moves, message):
    board = Board()
    board.push("e2e4")
    board.push("e7e5")
    with pytest.raises(ValueError, match=message):
        to_python_chess(board, moves)
    assert board.fen() == "rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq e6"


@pytest.mark.parametrize(
    "reference, message",
    [
        (chess.Board(chess960=True), "Chess960"),
        (lambda: _with_null_move(), "null move"),
    ],
)
def test_from_python_chess_refuses_what_a_board_cannot_hold(reference, message):
    if callable(reference):
        reference = reference()
    with pytest.raises(ValueError, match=message):
        from_python_chess(reference)


class _Subclass(chess.Board):
    pass


# Every variant python-chess knows, and a plain subclass: each plays by other rules than a
# Board would replay. In Atomic, e4d5 blows up both pawns; a replay would keep one.
OTHER_GAMES = [(cls, []) for cls in chess.variant.VARIANTS if cls is not chess.Board]
OTHER_GAMES += [(_Subclass, []), (chess.variant.AtomicBoard, ["e2e4", "d7d5", "e4d5"])]


@pytest.mark.parametrize(
    "cls, moves", OTHER_GAMES, ids=[f"{cls.__name__}-{len(moves)}" for cls, moves in OTHER_GAMES]
)
def test_from_python_chess_refuses_every_other_game(cls, moves):
    reference = cls()
    for move in moves:
        reference.push_uci(move)
    message = f"only standard chess boards are supported, not {cls.__name__}"
    with pytest.raises(ValueError, match=message):
        from_python_chess(reference)


def test_to_python_chess_refuses_a_str_for_the_moves():
    board = Board()
    board.push("e2e4")
    with pytest.raises(TypeError, match="not a str"):
        to_python_chess(board, "e2e4")


def _with_null_move():
    reference = chess.Board()
    reference.push(chess.Move.null())
    return reference


def test_games_carry_their_moves_and_counters_both_ways():
    from vorlin_chess.conversion import game_from_python_chess
    from vorlin_chess.game import Game

    reference = chess.Board("4k3/8/8/8/8/8/4P3/R3K3 w Q - 12 40")
    for move in ["e2e4", "e8d7", "a1a2"]:
        reference.push_uci(move)
    game = game_from_python_chess(reference)
    assert game.moves == ["e2e4", "e8d7", "a1a2"]
    assert game.fen() == reference.fen()
    assert game.start_fen == "4k3/8/8/8/8/8/4P3/R3K3 w Q - 12 40"
    back = to_python_chess(game)
    assert back.fen() == reference.fen() and back.move_stack == reference.move_stack
    with pytest.raises(ValueError, match="a Game brings its own moves"):
        to_python_chess(game, ["e2e4"])
    reference.push(chess.Move.null())
    with pytest.raises(ValueError, match="null move"):
        game_from_python_chess(reference)
    with pytest.raises(ValueError, match="invalid position"):
        game_from_python_chess(chess.Board("8/8/8/8/8/8/8/4K3 w - - 0 1"))
    assert isinstance(Game(), Game)
