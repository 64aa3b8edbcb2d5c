"""Moves as indices of a policy output, and back.

    from vorlin_chess.policy import POLICY_SIZE, index_to_move, move_to_index

    move_to_index("e2e4")     # 796: from-square × 64 + to-square
    index_to_move(796)        # "e2e4"

Every move text without a promotion letter is ``from * 64 + to`` (squares a1 = 0 …
h8 = 63), which covers king, castling (the king's move), piece and pawn moves. Each
promotion, the queen's included, has an index of its own above 4095:
``4096 + ((piece * 2 + colour) * 8 + from_file) * 3 + (to_file - from_file + 1)`` with
piece 0 to 3 for q, r, b, n and colour 0 for a promotion on rank 8, 1 on rank 1. So an
index reads back without the position, and a pawn reaching e8 and a rook going from e7
to e8 never share an index. The table has ``POLICY_SIZE`` = 4288 entries, of which 16
name no move (the promotion slots whose file step would leave the board at the a- or
h-file); the indices of the moves of a position are all different, and every index of
a move reads back to it.

The squares are absolute: the same move of White and of Black gets different indices.
Mirror the position (``Board.reflect()``) first for a side-relative encoding, or use one
of the two shared layouts below, which see the board from the side to move (a Black
move is mirrored top to bottom, rank r to 8 - r + 1, files kept):

- AlphaZero's 8 x 8 x 73 = ``ALPHAZERO_SIZE`` (4672) actions, numbered as PettingZoo's
  chess_v6 numbers them: ``(file * 8 + rank) * 73 + plane`` for the from-square, planes
  0-55 queen-like moves ``(distance - 1) * 8 + direction`` with the directions in the
  order of (file step, rank step) = (-1,-1) (-1,0) (-1,1) (0,-1) (0,1) (1,-1) (1,0)
  (1,1), planes 56-63 knight jumps (-2,-1) (-2,1) (-1,-2) (-1,2) (1,-2) (1,2) (2,-1)
  (2,1), planes 64-72 under-promotions ``3 * (file step + 1)`` + knight, bishop, rook. A
  pawn's queen-like move to the last rank is its promotion to a queen (Silver et al.,
  Science 2018, supplementary materials).
- Leela Chess Zero's ``LEELA_SIZE`` (1858) policy entries: the 1792 (from, to) pairs a
  queen or a knight could travel, ordered by from-square and then to-square, then the
  66 promotions to queen, rook and bishop by from-file, to-file and piece; a knight
  promotion is the plain move. Castling is the king's move onto its own rook, ``e1h1``
  (103) and ``e1a1`` (97) from the side to move's view, as Leela numbers it:
  ``leela_index(board, "e1g1")`` is 103 where White may castle there, and
  ``leela_move(board, 103)`` gives back ``"e1g1"``; a rook's or queen's ``e1g1`` stays
  102.

    alphazero_index(board, "e2e4")   # 2421
    alphazero_move(board, 2421)      # "e2e4"
    alphazero_mask(boards)           # (N, 4672) bool, the legal moves of each board
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import TYPE_CHECKING, SupportsIndex

from vorlin_chess import Board, _native

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

__all__ = [
    "ALPHAZERO_SIZE",
    "LEELA_SIZE",
    "POLICY_SIZE",
    "alphazero_index",
    "alphazero_mask",
    "alphazero_move",
    "index_to_move",
    "leela_index",
    "leela_mask",
    "leela_move",
    "legal_mask",
    "move_to_index",
    "moves_to_indices",
]

# The promotion pieces in the order of the index's promotion slots.
PROMOTIONS = "qrbn"
POLICY_SIZE: int = _native.ACTION_COUNTS["vorlin"]
ALPHAZERO_SIZE: int = _native.ACTION_COUNTS["alphazero"]
LEELA_SIZE: int = _native.ACTION_COUNTS["leela"]


def move_to_index(move: str) -> int:
    """The policy index of a move in coordinate text (``e2e4``, ``e7e8q``; the
    promotion letter in either case).

    Raises ValueError for text that is not a move, and for a promotion that does not go
    from rank 7 to 8 or 2 to 1 onto the same or a neighbouring file.
    """
    index: int = _native.policy_index(move)
    return index


def index_to_move(index: int) -> str:
    """The move text of a policy index: the inverse of :func:`move_to_index` (promotion
    letters in lower case). Raises TypeError for a ``bool`` and ValueError outside
    ``range(POLICY_SIZE)``."""
    move: str = _native.policy_move(index)
    return move


def moves_to_indices(moves: Iterable[str]) -> npt.NDArray[np.int64]:
    """The policy indices of the moves as a NumPy array (needs NumPy)."""
    import numpy as np

    return np.array([_native.policy_index(move) for move in moves], dtype=np.int64)


def legal_mask(moves: Iterable[str]) -> npt.NDArray[np.bool_]:
    """A boolean array of ``POLICY_SIZE`` entries, True at the index of each move, for
    masking a policy output to the legal moves (needs NumPy). One native pass; a bad
    move raises ValueError as :func:`move_to_index` does."""
    import numpy as np

    mask = np.empty(POLICY_SIZE, dtype=np.bool_)
    _native.policy_mask_into(moves if isinstance(moves, (list, tuple)) else list(moves), mask)
    return mask


def alphazero_index(board: Board, move: str) -> int:
    """The AlphaZero action (0 to 4671) of a move in coordinate text for the board's side
    to move. ValueError for text that is no move or a move no plane describes."""
    index: int = _native.index_of(board, move, False)
    return index


def alphazero_move(board: Board, index: SupportsIndex) -> str:
    """The move text of an AlphaZero action for the board's side to move, a queen
    promotion where a pawn reaches the last rank. ValueError outside 0..4671 or for an
    action that leaves the board."""
    move: str = _native.move_of(board, index, False)
    return move


def leela_index(board: Board, move: str) -> int:
    """The Leela policy entry (0 to 1857) of a move for the board's side to move;
    castling (``e1g1``, ``e8c8``, ...) where the board allows it is the king's entry onto
    its rook."""
    index: int = _native.index_of(board, move, True)
    return index


def leela_move(board: Board, index: SupportsIndex) -> str:
    """The move text of a Leela entry for the board's side to move, a knight promotion
    where a pawn reaches the last rank by a plain entry, and castling (``e1g1``) for the
    king's entry onto its rook where the board allows castling."""
    move: str = _native.move_of(board, index, True)
    return move


def _masks(boards: Iterable[Board], leela: bool, size: int) -> npt.NDArray[np.bool_]:
    import numpy as np

    batch = boards if isinstance(boards, (list, tuple)) else list(boards)
    masks = np.empty((len(batch), size), dtype=np.bool_)
    _native.masks_into(batch, leela, masks)
    return masks


def alphazero_mask(boards: Iterable[Board]) -> npt.NDArray[np.bool_]:
    """(N, 4672) booleans, True at the AlphaZero actions of each board's legal moves
    (needs NumPy); what chess_v6's action_mask holds, in one native pass."""
    return _masks(boards, False, ALPHAZERO_SIZE)


def leela_mask(boards: Iterable[Board]) -> npt.NDArray[np.bool_]:
    """(N, 1858) booleans, True at the Leela entries of each board's legal moves."""
    return _masks(boards, True, LEELA_SIZE)
