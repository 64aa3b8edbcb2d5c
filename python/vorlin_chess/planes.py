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
:func:`planes_from_fens` decodes the placement fields of FEN texts with a few
vectorised NumPy passes instead.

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

PIECE_LETTERS = "PNBRQKpnbrqk"

# Per byte of placement text: the code it stands for (0-11 a piece, 12 an empty square)
# and how many squares it covers ("/" none, a digit that many).
_CODE = np.full(256, 12, dtype=np.uint8)
_WIDTH = np.zeros(256, dtype=np.uint8)
for _index, _letter in enumerate(PIECE_LETTERS):
    _CODE[ord(_letter)] = _index
    _WIDTH[ord(_letter)] = 1
for _digit in range(10):
    _WIDTH[ord("0") + _digit] = _digit
_PLACEMENT_CHARACTERS = frozenset("/0123456789" + PIECE_LETTERS)
_VALID = np.zeros(256, dtype=np.bool_)
_VALID[[ord(c) for c in _PLACEMENT_CHARACTERS]] = True
_PIECES = np.arange(12, dtype=np.uint8).reshape(1, 12, 1)


def _decode(placements: str, count: int) -> npt.NDArray[np.bool_] | None:
    """Planes of ``count`` placements joined without separator, or None when they do not
    cover exactly ``64 * count`` squares (or are not ASCII)."""
    try:
        data = np.frombuffer(placements.encode("ascii"), dtype=np.uint8)
    except UnicodeEncodeError:
        return None
    # One code per square, in FEN order (a8 … h8, a7 … h1).
    squares = np.repeat(np.take(_CODE, data), np.take(_WIDTH, data))
    if squares.size != 64 * count:
        return None
    # Turn the ranks over (FEN order to a1 = 0 … h8 = 63), then one plane per piece.
    by_square = squares.reshape(count, 8, 8)[:, ::-1].reshape(count, 1, 64)
    result: npt.NDArray[np.bool_] = np.equal(by_square, _PIECES)
    return result


def planes_from_fens(fens: Sequence[str]) -> npt.NDArray[np.bool_]:
    """The ``(N, 12, 64)`` planes of the placement fields (the text before the first
    space) of ``N`` FEN texts whose every placement covers exactly 64 squares.

    Raises ValueError for a placement that covers fewer or more squares, or that holds a
    character other than a piece letter, a digit or ``/``.
    """
    placements = [fen.partition(" ")[0] for fen in fens]
    joined = "".join(placements)
    # The whole batch is checked in a few array passes; only a batch that fails is
    # walked placement by placement, to name the first bad one.
    if not _all_cover_64_squares(joined, placements):
        for placement in placements:
            if not _PLACEMENT_CHARACTERS.issuperset(placement):
                raise ValueError(f"not a piece placement: {placement!r}")
            widths = np.take(_WIDTH, np.frombuffer(placement.encode("ascii"), dtype=np.uint8))
            if int(widths.sum()) != 64:
                raise ValueError(f"placement does not cover 64 squares: {placement!r}")
    result = _decode(joined, len(placements))
    assert result is not None
    return result


def _all_cover_64_squares(joined: str, placements: list[str]) -> bool:
    if not joined.isascii():
        return False
    data = np.frombuffer(joined.encode("ascii"), dtype=np.uint8)
    if not _VALID[data].all():
        return False
    lengths = np.fromiter(map(len, placements), dtype=np.int64, count=len(placements))
    if not lengths.all():
        return False
    starts = np.cumsum(lengths) - lengths
    covered = np.add.reduceat(np.take(_WIDTH, data).astype(np.int64), starts)
    return bool((covered == 64).all())


def planes(boards: Iterable[Board]) -> npt.NDArray[np.bool_]:
    """The ``(N, 12, 64)`` boolean planes of the boards, in order; equal to
    ``numpy.array([b.bitboard() for b in boards])``."""
    batch = boards if isinstance(boards, (list, tuple)) else list(boards)
    result = np.empty((len(batch), 12, 64), dtype=np.bool_)
    _native.planes_into(batch, result)
    return result


def planes_8x8(boards: Iterable[Board]) -> npt.NDArray[np.bool_]:
    """:func:`planes` as ``(N, 12, 8, 8)``, indexed ``[n, piece, rank, file]`` with rank
    index 0 for rank 1 (a view of the same memory)."""
    flat = planes(boards)
    return flat.reshape(flat.shape[0], 12, 8, 8)
