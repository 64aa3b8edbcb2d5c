"""Observations to and from the shard's compact form."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt
from vorlin_chess.shards._schema import Arrays, Layout, Rows, ShardError, _layout


def encode_observations(encoding: str, observations: npt.ArrayLike) -> Arrays:
    """The compact form (``packed``, ``flags``, ``scalars``) of observations of the
    encoding: ``(N, 12, 64)`` piece planes for ``planes``, ``(N, 8, 8, planes)`` for the
    others. Raises ValueError for planes the layout cannot give back exactly: a bit
    plane holding other than 0 and 1, a constant plane that varies over the board."""
    layout = _layout(encoding)
    x = np.asarray(observations)
    expected = (12, 64) if encoding == "planes" else (8, 8, layout.planes)
    if x.ndim != 1 + len(expected) or x.shape[1:] != expected:
        raise ValueError(f"{encoding} observations must be (N, {expected}), not {x.shape}")
    count = x.shape[0]
    if encoding == "planes" and x.dtype == np.bool_:
        # Piece planes in their stored order, nothing to check: one packing pass (each
        # of the converter's shards).
        return {
            "packed": np.packbits(x, axis=-1, bitorder="little"),
            "flags": np.empty((count, 0), np.uint8),
            "scalars": np.empty((count, 0), np.int32),
        }
    out: Arrays = {
        "packed": np.empty((count, len(layout.bits), 8), np.uint8),
        "flags": np.empty((count, layout.flag_bytes), np.uint8),
        "scalars": np.empty((count, len(layout.scalars)), np.int32),
    }
    # A block at a time: the temporaries stay small enough to be reused, not faulted in.
    for first in range(0, count, _ENCODE_BLOCK):
        block = slice(first, first + _ENCODE_BLOCK)
        _encode_block(encoding, layout, x[block], *(out[name][block] for name in out))
    return out


_ENCODE_BLOCK = 64


def _encode_block(
    encoding: str,
    layout: Layout,
    x: npt.NDArray[Any],
    packed: npt.NDArray[np.uint8],
    flags: npt.NDArray[np.uint8],
    scalars: npt.NDArray[np.int32],
) -> None:
    count = len(x)
    # Planes last, squares in the middle: (N, 64, planes).
    cells = x.transpose(0, 2, 1) if encoding == "planes" else x.reshape(count, 64, layout.planes)
    if cells.dtype == np.bool_:
        ones = cells
    else:
        ones = cells == 1
        whole = ones | (cells == 0)
        whole[:, :, list(layout.scalars)] = True
        if not whole.all():
            planes = tuple(p for p in range(layout.planes) if p not in layout.scalars)
            raise ValueError(f"{encoding} planes {planes} must hold only 0 and 1")
    # Planes first, each plane's 64 squares together, so the gathers copy whole rows.
    by_plane = np.ascontiguousarray(ones.transpose(0, 2, 1))
    packed[:] = np.packbits(by_plane[:, list(layout.bits)], axis=-1, bitorder="little")
    flag_planes = by_plane[:, list(layout.flags)]
    numbers = cells[:, :, list(layout.scalars)]
    if not ((flag_planes == flag_planes[:, :, :1]).all() and (numbers == numbers[:, :1]).all()):
        constant = layout.flags + layout.scalars
        raise ValueError(f"{encoding} planes {constant} must be constant over the board")
    flags[:] = np.packbits(flag_planes[:, :, 0], axis=-1, bitorder="little").reshape(
        count, layout.flag_bytes
    )
    numbers = numbers[:, 0]
    if numbers.size:
        fits = np.isfinite(numbers) & (numbers >= -(2**31)) & (numbers < 2**31)
        scalars[:] = 0
        scalars[fits] = numbers[fits].astype(np.int32)
        if not (fits.all() and (scalars.astype(numbers.dtype) == numbers).all()):
            raise ValueError(f"{encoding} planes {layout.scalars} must hold whole int32 numbers")


def decode_observations(
    encoding: str,
    packed: npt.NDArray[np.uint8],
    flags: npt.NDArray[np.uint8],
    scalars: npt.NDArray[np.int32],
    rows: Rows = None,
    out: npt.NDArray[Any] | None = None,
) -> npt.NDArray[Any]:
    """The observations of the compact arrays (of the ``rows`` given, all by default),
    as :func:`encode_observations` was given them: ``(n, 12, 64)`` bool for ``planes``,
    ``(n, 8, 8, 111)`` bool for ``chess_v6``, ``(n, 8, 8, 119)`` float32 for
    ``alphazero``; written into ``out`` when it is given (C-contiguous, of that shape
    and type), so that a loader can reuse one batch buffer. Only the rows asked for are
    read, so the arrays may be mapped."""
    layout = _layout(encoding)
    if rows is not None:
        picked = _rows(rows, len(packed))
        packed, flags, scalars = packed[picked], flags[picked], scalars[picked]
    count = len(packed)
    expected = ((count, len(layout.bits), 8), (count, layout.flag_bytes))
    if (packed.shape, flags.shape, scalars.shape) != (*expected, (count, len(layout.scalars))):
        raise ShardError(
            f"{encoding} arrays of shapes {packed.shape}, {flags.shape}, {scalars.shape} "
            f"do not match the layout ({expected[0]}, {expected[1]}, "
            f"{(count, len(layout.scalars))})"
        )
    shape = (count, 12, 64) if encoding == "planes" else (count, 8, 8, layout.planes)
    out = _output(out, shape, layout)
    unpacked = np.unpackbits(packed, axis=-1, bitorder="little")
    if encoding == "planes":
        np.copyto(out, unpacked.view(np.bool_))
        return out
    # Whole runs of neighbouring planes at a time, as bytes: copies along contiguous
    # memory, and for float32 one conversion at the end.
    if layout.dtype is np.bool_:
        cells = out.view(np.uint8).reshape(count, 64, layout.planes)
    else:
        cells = np.empty((count, 64, layout.planes), np.uint8)
    bits = np.ascontiguousarray(unpacked.transpose(0, 2, 1))
    for start, source, length in _runs(layout.bits):
        cells[:, :, start : start + length] = bits[:, :, source : source + length]
    if layout.flags:
        values = np.unpackbits(flags, axis=-1, count=len(layout.flags), bitorder="little")
        for start, source, length in _runs(layout.flags):
            cells[:, :, start : start + length] = values[:, None, source : source + length]
    if layout.dtype is not np.bool_:
        by_cell = out.reshape(count, 64, layout.planes)
        np.copyto(by_cell, cells)
        for place, plane in enumerate(layout.scalars):
            by_cell[:, :, plane] = scalars[:, place, None]
    return out


def _output(
    out: npt.NDArray[Any] | None, shape: tuple[int, ...], layout: Layout
) -> npt.NDArray[Any]:
    """The array decoded observations go into: ``out`` once checked, or a new one."""
    if out is None:
        return np.empty(shape, layout.dtype)
    if not (
        isinstance(out, np.ndarray)
        and out.shape == shape
        and out.dtype == layout.dtype
        and out.flags.c_contiguous
    ):
        described = f"{out.shape} {out.dtype}" if isinstance(out, np.ndarray) else type(out)
        raise ValueError(
            f"out must be a C-contiguous {shape} {np.dtype(layout.dtype)} array, not {described}"
        )
    return out


def _runs(planes: tuple[int, ...]) -> tuple[tuple[int, int, int], ...]:
    """``planes`` as runs of neighbours: (first plane, its place in ``planes``, length)."""
    runs: list[tuple[int, int, int]] = []
    for place, plane in enumerate(planes):
        if runs and runs[-1][0] + runs[-1][2] == plane:
            runs[-1] = (runs[-1][0], runs[-1][1], runs[-1][2] + 1)
        else:
            runs.append((plane, place, 1))
    return tuple(runs)


def _rows(rows: Rows, count: int) -> npt.NDArray[np.intp]:
    """The row numbers ``rows`` picks of ``count``: a slice, integers (negative ones
    from the end) or a mask of ``count`` truth values."""
    if isinstance(rows, slice):
        return np.arange(*rows.indices(count))
    picked: npt.NDArray[np.intp] = np.arange(count)[rows]  # type: ignore[index]
    if picked.ndim != 1:
        raise ValueError("rows must be a slice, a 1-D array of row numbers or a mask")
    return picked
