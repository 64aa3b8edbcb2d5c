"""Conversion between ``vorlin_chess.Board`` and python-chess's ``chess.Board``.

    import chess
    from vorlin_chess.conversion import from_python_chess, to_python_chess

    reference = chess.Board()
    reference.push_uci("e2e4")
    board = from_python_chess(reference)       # pop() takes back e2e4
    again = to_python_chess(board, ["e2e4"])   # a chess.Board with e2e4 on its stack

A ``Board`` keeps its history but cannot show it, so :func:`to_python_chess` takes the
moves that led to the position from the caller; it takes them back on a copy, rebuilds
the game in python-chess from the position before them (python-chess checks each move)
and makes sure it arrives at the same position. Move counters do not carry over: FEN
text of a ``Board`` has none, so python-chess starts from halfmove clock 0, move 1.

A :class:`vorlin_chess.game.Game` knows its moves and counters, so both carry over:
:func:`game_from_python_chess` gives one, and :func:`to_python_chess` takes one.

Needs python-chess (``pip install chess``); it is not a dependency of vorlin_chess.
"""

from __future__ import annotations

from collections.abc import Sequence

import chess
from vorlin_chess import Board
from vorlin_chess.game import Game

__all__ = ["from_python_chess", "game_from_python_chess", "to_python_chess"]


def _four_fields(fen: str) -> str:
    return " ".join(fen.split()[:4])


def _moves_of(board: chess.Board) -> list[str]:
    """The moves of the stack as text, for a board of standard chess without null moves."""
    if board.chess960:
        raise ValueError("Chess960 boards are not supported")
    # Variants subclass chess.Board with other rules, which a replay here would not keep.
    if type(board) is not chess.Board or board.uci_variant != "chess":
        raise ValueError(
            f"only standard chess boards are supported, not {type(board).__qualname__} "
            f"(variant {board.uci_variant!r})"
        )
    if not all(board.move_stack):
        raise ValueError("a null move cannot be played on a Board or a Game")
    return [move.uci() for move in board.move_stack]


def from_python_chess(board: chess.Board) -> Board:
    """A ``Board`` in the position of ``board`` whose history holds python-chess's move
    stack, so that ``pop()`` goes back as far as the stack does.

    Raises ValueError for a board of any other game than standard chess (Chess960 or a
    variant such as ``chess.variant.AtomicBoard``) or a null move on the stack, which a
    ``Board`` cannot represent.
    """
    moves = _moves_of(board)
    root = board.root()
    # en_passant="fen" keeps the target after every double step, as Board.fen() writes it.
    result = Board(_four_fields(root.fen(en_passant="fen")))
    for move in moves:
        result.push(move)
    return result


def game_from_python_chess(board: chess.Board) -> Game:
    """A ``Game`` from the root position of ``board`` with its counters, and with the
    moves of its stack played.

    Raises ValueError for a board of any other game than standard chess, a null move on
    the stack, or a root position that is not valid.
    """
    moves = _moves_of(board)
    game = Game(board.root().fen())
    for move in moves:
        game.push(move)
    return game


def to_python_chess(board: Board | Game, moves: Sequence[str] = ()) -> chess.Board:
    """A ``chess.Board`` in the position of ``board`` with ``moves`` on its move stack:
    the last ``len(moves)`` moves pushed on ``board``, oldest first.

    Raises TypeError when ``moves`` is a single ``str`` instead of a sequence of them;
    ValueError when ``board`` has fewer moves in its history, when python-chess finds
    one of them illegal, or when replaying them does not lead to ``board``'s position
    (the moves were not the ones pushed).

    A ``Game`` gives a ``chess.Board`` from its start position with every move it
    played on the stack and the same counters; ``moves`` must then be empty.
    """
    if isinstance(moves, str):
        raise TypeError(f"moves must be a sequence of move texts, not a str: {moves!r}")
    if isinstance(board, Game):
        if moves:
            raise ValueError("a Game brings its own moves")
        result = chess.Board(board.start_fen)
        for move in board.moves:
            result.push_uci(move)
        return result
    start = board.copy()
    for _ in moves:
        try:
            start.pop()
        except IndexError:
            raise ValueError(
                f"the board's history is shorter than the {len(moves)} moves given"
            ) from None
    result = chess.Board(start.fen())
    for move in moves:
        try:
            result.push_uci(move)
        except ValueError as error:
            raise ValueError(f"{move} cannot be played in {result.fen()}: {error}") from None
    if _four_fields(result.fen(en_passant="fen")) != board.fen():
        raise ValueError("the moves given do not lead to the board's position")
    return result
