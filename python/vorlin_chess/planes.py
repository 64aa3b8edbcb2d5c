"""Piece planes of many positions as one NumPy array, the usual input of a neural network.

    from vorlin_chess.planes import planes
    x = planes(boards)            # shape (N, 12, 64), dtype bool

Plane ``p`` is piece ``p`` in the order ``P N B R Q K p n b r q k`` and element ``s`` is
square ``s`` (a1 = 0, h1 = 7, a8 = 56, h8 = 63), as in ``Board.bitboard()``.
:func:`planes_8x8` gives the same data as ``(N, 12, 8, 8)`` indexed ``[n, piece, rank,
file]`` with row 0 holding rank 1: printed as it is, White sits at the top. Flip the rank
axis (``x[:, :, ::-1, :]``) for the diagram orientation with rank 8 first.

For PyTorch, ``torch.from_numpy(x)`` shares the memory without a copy.

Rather than building the 768 Python objects of ``bitboard()`` per position, this reads
every board's bitboards in place in one native pass, so the result equals
``bitboard()`` on every board, two pieces pushed onto one square included.
:func:`planes_from_fens` decodes the placement fields of FEN texts in one native pass
too.

The observations of reinforcement learning (PettingZoo's chess_v6 8 x 8 x 111 planes,
AlphaZero's 8 x 8 x 119) come with the games of ``vorlin_chess.env``, which keep the
history they need.

Needs NumPy: ``pip install "vorlin_chess[numpy]"``.
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence

import numpy as np
import numpy.typing as npt
from vorlin_chess import Board, _native

__all__ = ["planes", "planes_8x8", "planes_from_fens"]

PIECE_LETTERS: str = _native.PIECE_LETTERS
_PIECE_PLANES: int = _native.PLANE_COUNTS["planes"]


def planes_from_fens(fens: Sequence[str]) -> npt.NDArray[np.bool_]:
    """The ``(N, 12, 64)`` planes of the placement fields (the text before the first
    space) of ``N`` FEN texts whose every placement covers exactly 64 squares.

    Raises ValueError for a placement that covers fewer or more squares, or that holds a
    character other than a piece letter, a digit or ``/``.
    """
    batch = fens if isinstance(fens, (list, tuple)) else list(fens)
    result = np.empty((len(batch), _PIECE_PLANES, 64), dtype=np.bool_)
    _native.placement_planes_into(batch, result)
    return result


def planes(boards: Iterable[Board]) -> npt.NDArray[np.bool_]:
    """The ``(N, 12, 64)`` boolean planes of the boards, in order; equal to
    ``numpy.array([b.bitboard() for b in boards])``."""
    batch = boards if isinstance(boards, (list, tuple)) else list(boards)
    result = np.empty((len(batch), _PIECE_PLANES, 64), dtype=np.bool_)
    _native.planes_into(batch, result)
    return result


def planes_8x8(boards: Iterable[Board]) -> npt.NDArray[np.bool_]:
    """:func:`planes` as ``(N, 12, 8, 8)``, indexed ``[n, piece, rank, file]`` with rank
    index 0 for rank 1 (a view of the same memory)."""
    flat = planes(boards)
    return flat.reshape(flat.shape[0], _PIECE_PLANES, 8, 8)
