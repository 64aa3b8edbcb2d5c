"""Check, checkmate, stalemate and repetition, worked out from the public API alone.

``Board`` and ``MoveGenerator`` know the moves and nothing of the game around them: the
generator returns ``[]`` for checkmate and stalemate alike. This module tells them apart.

    from vorlin_chess import Board, MoveGenerator
    from vorlin_chess.outcome import Termination, is_check, outcome

    generate = MoveGenerator()
    board = Board("7k/6Q1/6K1/8/8/8/8/8 b - -")
    is_check(board, generate)              # True
    outcome(board, generate).termination   # Termination.CHECKMATE

A side is in check when one of the opponent's pieces could take its king. The test hands
the move to the opponent in a copy of the position whose castling and en-passant fields
are cleared and whose opponent king is swapped for a stand-in piece of the same colour:
the stand-in blocks lines exactly as the king did, and without a king the generator
returns every pseudo-legal move, so a piece pinned to its own king still counts as
giving check. The stand-in's own moves are ignored; a king next to the other king is
checked directly.

There is no fifty-move rule, no insufficient-material rule and no automatic draw here:
FEN text from ``Board.fen()`` carries no move counters. Repetitions are counted when the
caller passes the game's earlier positions.
"""

from __future__ import annotations

import enum
from collections.abc import Iterable
from dataclasses import dataclass
from typing import Literal

from vorlin_chess import Board, MoveGenerator

__all__ = [
    "Outcome",
    "Termination",
    "expand_placement",
    "is_check",
    "outcome",
    "position_key",
]

_FILES = "abcdefgh"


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


def _square_name(square: int) -> str:
    return _FILES[square & 7] + str((square >> 3) + 1)


_WIDTH = {**{str(n): n for n in range(10)}, **{letter: 1 for letter in "PNBRQKpnbrqk"}}


def _square_at(placement: str, index: int) -> int:
    """The square of the character at ``index`` of a placement field of eight ranks."""
    start = placement.rfind("/", 0, index) + 1
    rank = 7 - placement.count("/", 0, start)
    return rank * 8 + sum(map(_WIDTH.__getitem__, placement[start:index]))


def _find_king(placement: str, letter: str) -> int:
    """The square of the king on the lowest square (the one the generator keeps safe), or
    -1 without one: the first on the last rank in FEN order that has one."""
    index = placement.rfind(letter)
    if index < 0:
        return -1
    start = placement.rfind("/", 0, index) + 1
    return _square_at(placement, placement.find(letter, start))


def _kings_adjacent(a: int, b: int) -> bool:
    return max(abs((a & 7) - (b & 7)), abs((a >> 3) - (b >> 3))) == 1


def _in_check(generate: MoveGenerator, placement: str, white_to_move: bool) -> bool:
    ours, theirs = ("K", "k") if white_to_move else ("k", "K")
    king = _find_king(placement, ours)
    if king < 0:
        return False
    target = _square_name(king)
    # Each king of theirs becomes a stand-in knight of their colour whose own moves are
    # ignored; a king next to ours gives check by itself.
    stand_ins: list[str] = []
    index = placement.find(theirs)
    while index >= 0:
        square = _square_at(placement, index)
        if _kings_adjacent(king, square):
            return True
        stand_ins.append(_square_name(square))
        index = placement.find(theirs, index + 1)
    if stand_ins:
        placement = placement.replace(theirs, "n" if white_to_move else "N")
    moves = generate(Board(f"{placement} {'b' if white_to_move else 'w'} - -"))
    # No move of theirs starts on our king's square, so its name anywhere in the joined
    # text is a move onto it (a square name never straddles two moves).
    if target not in " ".join(moves):
        return False
    return any(move[2:4] == target and move[:2] not in stand_ins for move in moves)


def is_check(board: Board, generate: MoveGenerator) -> bool:
    """Whether the side to move is in check.

    With several kings of the side to move, the one on the lowest square counts, as for
    the generator; with none, the side is never in check.
    """
    placement, side = board.fen().split(" ", 2)[:2]
    return _in_check(generate, placement, side == "w")


class Termination(enum.Enum):
    """How a game ended."""

    CHECKMATE = "checkmate"
    STALEMATE = "stalemate"


@dataclass(frozen=True, slots=True)
class Outcome:
    """The state of a game at one position.

    ``termination`` is None while the side to move has a legal move. ``winner`` is the
    side that gave checkmate, otherwise None. ``repetitions`` counts the occurrences of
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
        """Whether the side to move has no legal move."""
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


def outcome(
    board: Board,
    generate: MoveGenerator,
    positions: Iterable[Board | str] = (),
    legal_moves: list[str] | None = None,
) -> Outcome:
    """Checkmate, stalemate or a game still on, with the check state and a repetition
    count.

    ``positions`` are the game's positions before this one (Boards, or their ``fen()``
    text), read once. ``legal_moves`` are ``generate(board)`` when the caller already
    has them.
    """
    fen = board.fen()
    placement, side = fen.split(" ", 2)[:2]
    white = side == "w"
    moves = generate(board) if legal_moves is None else legal_moves
    check = _in_check(generate, placement, white)
    termination: Termination | None = None
    winner: Literal["white", "black"] | None = None
    if not moves:
        termination = Termination.CHECKMATE if check else Termination.STALEMATE
        if check:
            winner = "black" if white else "white"
    repetitions = 1
    key: str | None = None
    for earlier in positions:
        text = earlier.fen() if isinstance(earlier, Board) else earlier
        # Only texts equal to this one apart from the en-passant field need the reading
        # of legal captures.
        if text.rsplit(" ", 1)[0] != fen.rsplit(" ", 1)[0]:
            continue
        if key is None:
            key = _key(fen, moves, generate)
        if _key(text, None, generate) == key:
            repetitions += 1
    return Outcome(termination, winner, repetitions, check)
