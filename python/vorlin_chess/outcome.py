"""Check, checkmate, stalemate and repetition, worked out from the public API alone.

``Board`` and ``MoveGenerator`` know the moves and nothing of the game around them: the
generator returns ``[]`` for checkmate and stalemate alike. This module tells them apart.

    from vorlin_chess import Board, MoveGenerator, _native
    from vorlin_chess.outcome import Termination, is_check, outcome

    generate = MoveGenerator()
    board = Board("7k/6Q1/6K1/8/8/8/8/8 b - -")
    is_check(board, generate)              # True
    outcome(board, generate).termination   # Termination.CHECKMATE

The rules are read natively from the Board, in place: a side is in check when a piece
of the other side attacks its king, and the side's kings, the pieces and their squares
are those that ``Board.fen()`` shows.

There is no fifty-move rule, no insufficient-material rule and no automatic draw here:
FEN text from ``Board.fen()`` carries no move counters. Repetitions are counted when the
caller passes the game's earlier positions. :class:`vorlin_chess.game.Game` keeps the
whole game and has all the rules.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Literal

from vorlin_chess import Board, MoveGenerator, _native

__all__ = [
    "Outcome",
    "Termination",
    "expand_placement",
    "is_check",
    "outcome",
    "position_key",
]


def expand_placement(placement: str) -> str:
    """The placement field of FEN text as one character per square in FEN order, so that
    square s (a1 = 0) is at index ``s ^ 56``; ``"."`` marks an empty square.

    Written for the normalised text of ``Board.fen()``: ranks of other lengths than eight
    shift the squares, as they do when a ``Board`` reads them.
    """
    # A few replacements in C beat one str.translate with a table of strings.
    for digit in "87654321":
        if digit in placement:
            placement = placement.replace(digit, "." * int(digit))
    return placement.replace("/", "").replace("0", "")


is_check = _native.is_check


# How a game ended: the one list of endings, the extension's, whose numbers are the
# codes of a shard's game_ending. outcome() gives the first two; Game.outcome() the
# first seven, FIFTY_MOVES and THREEFOLD_REPETITION only when a draw is claimed.
Termination = _native.Termination


@dataclass(frozen=True, slots=True)
class Outcome:
    """The state of a game at one position.

    ``termination`` is None while the game goes on. ``winner`` is the side that gave
    checkmate, otherwise None. ``repetitions`` counts the occurrences of
    this position among the positions passed to :func:`outcome`, itself included: 1 when
    none were passed or none repeats it. ``check`` tells whether the side to move is in
    check.
    """

    termination: Termination | None
    winner: Literal["white", "black"] | None
    repetitions: int
    check: bool

    @property
    def is_over(self) -> bool:
        """Whether the game has ended."""
        return self.termination is not None


def _key(fen: str, moves: list[str] | None, generate: MoveGenerator) -> str:
    placement, side, castling, en_passant = fen.split(" ")[:4]
    if en_passant != "-":
        legal = generate(Board(fen)) if moves is None else moves
        expanded = expand_placement(placement)
        pawn = "P" if side == "w" else "p"
        if not any(
            move[2:4] == en_passant
            and len(move) == 4
            and expanded[_square_index(move[:2]) ^ 56] == pawn
            for move in legal
        ):
            en_passant = "-"
    return f"{placement} {side} {castling} {en_passant}"


def _square_index(name: str) -> int:
    return (ord(name[1]) - ord("1")) * 8 + ord(name[0]) - ord("a")


def position_key(
    position: Board | str, generate: MoveGenerator, legal_moves: list[str] | None = None
) -> str:
    """The text by which a position counts as repeated: the FEN text of the position
    (a ``Board`` or text from ``Board.fen()``) with the en-passant target kept only when
    an en-passant capture is legal, as the repetition rule reads it.

    ``legal_moves`` saves one generator call when the caller already has them.
    """
    fen = position.fen() if isinstance(position, Board) else position
    return _key(fen, legal_moves, generate)


outcome = _native.outcome
