"""The training shard: one file format for self-play and the PGN converter.

    from vorlin_chess.shards import ShardReader, load_shard, write_shard
    write_shard("shard-00000.npz", arrays, encoding="alphazero", move_layout="alphazero")
    shard = load_shard("shard-00000.npz")            # everything, decoded
    with ShardReader("shard-00000.npz") as reader:   # a batch at a time, memory-mapped
        batch = reader.decode(np.arange(256, 512))
        batch["observations"]                        # (256, 8, 8, 119) float32

A shard is an ``.npz`` (a ZIP of ``.npy`` members, readable with ``numpy.load`` and
without pickle) whose members are named, typed and counted in :data:`SCHEMA`, with a
JSON ``meta`` member that carries :data:`FORMAT_VERSION`. The observations are stored
compactly and decoded on reading:

- the planes that vary over the board and hold only 0 and 1 (pieces, and chess_v6's
  halfmove-clock square) are bit-packed, eight squares to a byte: ``packed``,
  ``(N, planes, 8)`` uint8;
- the planes that are one value over the whole board are stored once per position:
  those holding 0 or 1 (side to move, castling rights, repetition counts, chess_v6's
  plane of ones) as bits in ``flags``, ``(N, bytes)`` uint8, and AlphaZero's two move
  counters as whole numbers in ``scalars``, ``(N, 2)`` int32.

Which plane goes where is :data:`LAYOUTS`. Decoding gives back, bit for bit, what the
encoders produce: ``(N, 8, 8, 119)`` float32 for ``alphazero``, ``(N, 8, 8, 111)`` bool
for ``chess_v6``, ``(N, 12, 64)`` bool piece planes for ``planes``. The members are
stored, not deflated, by default, so that :class:`ShardReader` maps them and decodes
only the rows a batch asks for: an AlphaZero position takes under a kilobyte on disk
with sparse targets (against 15 KB as float16 planes), and a training loader never
holds a whole shard as float32. ``write_shard(..., compress=True)`` deflates them for
archives, some twenty times smaller again; those members are read whole, still packed.

Every shard is written under a temporary name, flushed to disk, renamed and its folder
flushed (:func:`write_atomically`); a failure at any point leaves no temporary behind.

Needs NumPy.
"""

from __future__ import annotations

import contextlib
import dataclasses
import json
import mmap
import os
import struct
import warnings
import zipfile
import zlib
from collections import Counter
from collections.abc import Callable, Iterator, Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import IO, Any, Literal, TypeAlias

import numpy as np
import numpy.typing as npt
from vorlin_chess import _native

__all__ = [
    "ENCODINGS",
    "FORMAT_VERSION",
    "LAYOUTS",
    "MOVE_LAYOUTS",
    "EVAL_MISSING",
    "SCHEMA",
    "TEMPORARY_SUFFIX",
    "Ending",
    "Layout",
    "Member",
    "ShardError",
    "ShardReader",
    "Summary",
    "decode_observations",
    "encode_observations",
    "load_shard",
    "shard_metadata",
    "write_atomically",
    "write_shard",
]

# 1 and 2 were self-play's shards of whole float16 / byte-packed observations.
FORMAT_VERSION = 3

Arrays: TypeAlias = dict[str, npt.NDArray[Any]]
Rows: TypeAlias = slice | npt.ArrayLike | None

TEMPORARY_SUFFIX = ".part"
_ZIP_TIME = (1980, 1, 1, 0, 0, 0)  # fixed, so that the same arrays give the same bytes

# The number of entries of each move layout's index table (vorlin_chess.policy's).
MOVE_LAYOUTS = {"vorlin": 4288, "alphazero": 4672, "leela": 1858}


class ShardError(ValueError):
    """A file that is not a shard of this format, or one of a newer version."""


# How a game ended; the value is the code stored in a shard's ``game_ending``: the
# extension's one list of endings, python-chess's Termination names then PLY_CAP (a
# game stopped by the ply cap, counted as a draw) and ILLEGAL_ACTION (never stored).
Ending = _native.Termination


def _ending_text(ending: Ending) -> str:
    return ending.name.lower().replace("_", " ")


# ---------------------------------------------------------------------------------------
# The schema


@dataclass(frozen=True)
class Member:
    """One array of a shard: its element type (``None`` for text), what its first axis
    counts (``position``: one row per position, ``entry``: one per sparse target entry,
    ``game``: one per game, ``shard``: a single value) and whether every shard has it
    (``flags`` and ``scalars`` are not stored when the encoding gives them no width)."""

    dtype: str | None
    rows: Literal["position", "entry", "game", "shard"]
    required: bool
    doc: str


SCHEMA: dict[str, Member] = {
    "meta": Member(None, "shard", True, "JSON: format_version, encoding, move_layout, targets"),
    "packed": Member("uint8", "position", True, "(N, planes, 8): the 0/1 planes, bit-packed"),
    "flags": Member("uint8", "position", True, "(N, bytes): the 0/1 constant planes as bits"),
    "scalars": Member("int32", "position", True, "(N, count): the numeric constant planes"),
    "turn": Member("uint8", "position", True, "0 White to move, 1 Black"),
    "move": Member("int16", "position", True, "the move played, in the shard's move layout"),
    "result": Member("int8", "position", True, "the game's result from White's side"),
    "value": Member("int8", "position", False, "the result from the side to move's view"),
    "root_value": Member("float32", "position", False, "a search's value, side to move's view"),
    "game": Member("int32", "position", True, "the position's game, a row of game_*"),
    "target_count": Member("int16", "position", False, "the entries of each position's target"),
    "target_index": Member("int16", "entry", False, "the targets' move indices, row by row"),
    "target_prob": Member("float32", "entry", False, "the targets' probabilities"),
    "game_number": Member("int64", "game", True, "the game's number in its run or file"),
    "game_result": Member("int8", "game", True, "1 White won, -1 Black won, 0 drawn"),
    "game_plies": Member("int32", "game", False, "the plies the game lasted"),
    "game_ending": Member("int8", "game", False, "how the game ended, an Ending"),
    "game_fen": Member(None, "game", False, "the FEN text the game started from"),
    "game_offset": Member("int64", "game", False, "the byte its PGN text begins at"),
    "game_white_elo": Member("int16", "game", False, "WhiteElo, -1 when missing"),
    "game_black_elo": Member("int16", "game", False, "BlackElo, -1 when missing"),
    "game_time_control": Member(None, "game", False, "the TimeControl tag"),
    "source": Member(None, "shard", False, "the name of the PGN file converted"),
    "eval_cp": Member("int32", "position", False, "[%eval] centipawns, EVAL_MISSING if none"),
    "eval_mate": Member("int32", "position", False, "[%eval] moves to mate, EVAL_MISSING if none"),
    "clock": Member("float32", "position", False, "[%clk] seconds, NaN when missing"),
}

# eval_cp and eval_mate where the move's comments give no such evaluation.
EVAL_MISSING = -(2**31)

_TARGET_MEMBERS = ("target_count", "target_index", "target_prob")
_ENCODED_MEMBERS = ("packed", "flags", "scalars")
_DECODED_APART = (*_ENCODED_MEMBERS, "target_count")


@dataclass(frozen=True)
class Layout:
    """Where each plane of an encoding goes: ``bits``, the planes bit-packed square by
    square; ``flags``, the planes of one 0/1 value per position; ``scalars``, those of
    one whole number per position. Together they cover every plane once. ``name`` is
    the array the decoded planes come back as; ``dtype`` their element type."""

    planes: int
    dtype: type[np.generic]
    name: str
    bits: tuple[int, ...]
    flags: tuple[int, ...] = ()
    scalars: tuple[int, ...] = ()

    def __post_init__(self) -> None:
        every = sorted(self.bits + self.flags + self.scalars)
        assert every == list(range(self.planes)), "a layout must place every plane once"

    @property
    def flag_bytes(self) -> int:
        return -(-len(self.flags) // 8)


def _history(first: int, step: int, offsets: range) -> tuple[int, ...]:
    return tuple(first + step * age + k for age in range(8) for k in offsets)


LAYOUTS: dict[str, Layout] = {
    # Twelve piece planes of 64 squares, P N B R Q K p n b r q k.
    "planes": Layout(12, np.bool_, "planes", tuple(range(12))),
    # 0-3 castling, 4 colour, 5 the halfmove clock's square, 6 ones, then eight
    # positions of twelve piece planes and a repetition plane.
    "chess_v6": Layout(
        111,
        np.bool_,
        "observations",
        bits=(5, *_history(7, 13, range(12))),
        flags=(0, 1, 2, 3, 4, 6, *_history(19, 13, range(1))),
    ),
    # Eight positions of twelve piece planes and two repetition planes, then 112 colour,
    # 113 the fullmove number, 114-117 castling, 118 the halfmove clock.
    "alphazero": Layout(
        119,
        np.float32,
        "observations",
        bits=_history(0, 14, range(12)),
        flags=(*_history(12, 14, range(2)), 112, 114, 115, 116, 117),
        scalars=(113, 118),
    ),
}
ENCODINGS = tuple(LAYOUTS)


def _layout(encoding: str) -> Layout:
    layout = LAYOUTS.get(encoding)
    if layout is None:
        raise ValueError(f"unknown encoding {encoding!r}; one of {', '.join(LAYOUTS)}")
    return layout


# ---------------------------------------------------------------------------------------
# Encoding and decoding observations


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
    if out is None:
        out = np.empty(shape, layout.dtype)
    elif not (
        isinstance(out, np.ndarray)
        and out.shape == shape
        and out.dtype == layout.dtype
        and out.flags.c_contiguous
    ):
        described = f"{out.shape} {out.dtype}" if isinstance(out, np.ndarray) else type(out)
        raise ValueError(
            f"out must be a C-contiguous {shape} {np.dtype(layout.dtype)} array, not {described}"
        )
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


# ---------------------------------------------------------------------------------------
# Writing


def write_atomically(path: str | os.PathLike[str], write: Callable[[IO[bytes]], object]) -> None:
    """Write a file by ``write(file)`` under a temporary name beside it, flush it to
    disk, rename it and flush the folder, so that no file under the final name is ever
    partial, and one renamed survives a crash. Whatever fails, the temporary is removed
    and the exception goes on unchanged."""
    final = Path(path)
    temporary = final.with_name(f".{final.name}.{os.getpid()}{TEMPORARY_SUFFIX}")
    try:
        with open(temporary, "wb") as file:
            write(file)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, final)
    except BaseException:
        with contextlib.suppress(OSError):
            temporary.unlink()
        raise
    descriptor = os.open(final.parent, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def _write_npz(
    file: IO[bytes], arrays: Mapping[str, npt.NDArray[Any]], compress: bool = False
) -> None:
    """``np.savez`` (or ``savez_compressed``) with fixed member times: the bytes depend
    on the arrays alone."""
    method = zipfile.ZIP_DEFLATED if compress else zipfile.ZIP_STORED
    with zipfile.ZipFile(file, "w", method, allowZip64=True) as archive:
        for name, array in arrays.items():
            info = zipfile.ZipInfo(f"{name}.npy", _ZIP_TIME)
            info.compress_type = method
            with archive.open(info, "w", force_zip64=True) as member:
                np.lib.format.write_array(member, array, allow_pickle=False)


def _typed(name: str, value: npt.ArrayLike) -> npt.NDArray[Any]:
    """``value`` as the schema's type of ``name``; whole numbers must fit it."""
    dtype = SCHEMA[name].dtype
    array = np.asarray(value)
    if dtype is None:
        if array.dtype.kind != "U" and not (array.size == 0 and array.dtype.kind == "f"):
            raise ValueError(f"{name} must be text, not {array.dtype}")
        return array.astype(np.str_)
    typed = array.astype(dtype, copy=False)  # an array of the type already is not copied
    if typed is not array and typed.dtype.kind in "iu" and not np.array_equal(typed, array):
        raise ValueError(f"{name} holds values that do not fit {dtype}")
    return typed


def write_shard(
    path: str | os.PathLike[str],
    arrays: Mapping[str, npt.ArrayLike],
    *,
    encoding: str,
    move_layout: str = "vorlin",
    meta: Mapping[str, Any] | None = None,
    compress: bool = False,
    targets: Literal["sparse", "dense"] | None = None,
) -> int:
    """Write one shard atomically and return its number of positions.

    ``arrays`` holds the members of :data:`SCHEMA` by name, with the observations either
    as they come (``planes`` for the ``planes`` encoding, ``observations`` for the
    others; see :func:`encode_observations`) or encoded already (``packed``, ``flags``,
    ``scalars``), and the targets, if any, sparse (``target_count``, ``target_index``,
    ``target_prob``) or dense (``target``, ``(N, size)``, stored sparse and given back
    dense). ``meta`` is stored with the format version, encoding, move layout and
    targets (which it may repeat, but not contradict). ``targets`` says how a reader gives
    the targets back by default, ``dense`` for sparse ones too (so that a writer holding
    them sparse need not spread them); as given by default. ``compress`` deflates the members:
    about twenty times smaller again (a position's history repeats its predecessors'),
    but read whole into memory (still packed) instead of mapped. Raises ValueError for arrays
    that do not fit the schema; nothing is written then."""
    layout = _layout(encoding)
    if move_layout not in MOVE_LAYOUTS:
        raise ValueError(f"unknown move layout {move_layout!r}; one of {', '.join(MOVE_LAYOUTS)}")
    given = dict(arrays)
    if layout.name in given:
        if any(name in given for name in _ENCODED_MEMBERS):
            raise ValueError(f"give {layout.name} or {', '.join(_ENCODED_MEMBERS)}, not both")
        given.update(encode_observations(encoding, given.pop(layout.name)))
    given_targets: Literal["none", "sparse", "dense"] = "none"
    if "target" in given:
        if any(name in given for name in _TARGET_MEMBERS):
            raise ValueError("give target or target_count, target_index, target_prob, not both")
        given.update(_sparse(np.asarray(given.pop("target"), np.float32), move_layout))
        given_targets = "dense"
    elif any(name in given for name in _TARGET_MEMBERS):
        missing = [name for name in _TARGET_MEMBERS if name not in given]
        if missing:
            raise ValueError(f"sparse targets need {', '.join(missing)} too")
        given_targets = "sparse"
    if targets not in (None, "sparse", "dense"):
        raise ValueError(f"targets must be 'sparse' or 'dense', not {targets!r}")
    if targets is not None and given_targets == "none":
        raise ValueError(f"targets={targets!r} for a shard without targets")
    unknown = sorted(set(given) - set(SCHEMA) - {"meta"})
    if unknown:
        raise ValueError(f"not arrays of a shard: {', '.join(unknown)}")
    missing = [n for n, m in SCHEMA.items() if m.required and n != "meta" and n not in given]
    if missing:
        raise ValueError(f"a shard needs {', '.join(missing)}")
    if "meta" in given:
        raise ValueError("the metadata goes in meta=..., not among the arrays")
    header: dict[str, Any] = {
        "format_version": FORMAT_VERSION,
        "encoding": encoding,
        "move_layout": move_layout,
        "targets": targets or given_targets,
    }
    for key, value in (meta or {}).items():
        if key in header and header[key] != value:
            raise ValueError(f"meta gives {key} {value!r}, the arrays make it {header[key]!r}")
    typed = {name: _typed(name, given[name]) for name in SCHEMA if name in given}
    _check(typed, layout, move_layout)
    text = json.dumps({**dict(meta or {}), **header}, sort_keys=True, separators=(",", ":"))
    contents = {"meta": np.array(text)}
    # A compact member of no width (flags and scalars of the planes encoding, scalars of
    # chess_v6) holds nothing: it is not stored, and the reader makes it again.
    contents.update(
        (name, array)
        for name, array in typed.items()
        if not (name in _ENCODED_MEMBERS and array.shape[1:] == (0,))
    )
    write_atomically(path, lambda file: _write_npz(file, contents, compress))
    return len(typed["move"])


def _sparse(dense: npt.NDArray[np.float32], move_layout: str) -> Arrays:
    size = MOVE_LAYOUTS[move_layout]
    if dense.ndim != 2 or dense.shape[1] != size:
        raise ValueError(f"target must be (N, {size}) for move layout {move_layout}")
    rows, index = np.nonzero(dense)
    return {
        "target_count": np.bincount(rows, minlength=len(dense)).astype(np.int16),
        "target_index": index.astype(np.int16),
        "target_prob": dense[rows, index],
    }


def _check(arrays: Mapping[str, npt.NDArray[Any]], layout: Layout, move_layout: str) -> None:
    """Counts that agree: the rows of the position, target and game arrays, the
    layout's widths, the targets' entries and the games the positions point at."""
    positions, games = len(arrays["move"]), len(arrays["game_result"])
    for name, array in arrays.items():
        rows = SCHEMA[name].rows
        if rows == "shard":
            if array.ndim != 0:
                raise ShardError(f"{name} must be a single value, not {array.shape}")
            continue
        expected = {"position": positions, "game": games}.get(rows)
        if array.ndim == 0 or (expected is not None and len(array) != expected):
            raise ShardError(f"{name} has {array.shape} rows; {rows}s: {expected}")
    widths = {
        "packed": (len(layout.bits), 8),
        "flags": (layout.flag_bytes,),
        "scalars": (len(layout.scalars),),
    }
    for name, width in widths.items():
        if arrays[name].shape[1:] != width:
            raise ShardError(f"{name} must be (N, {width}), not {arrays[name].shape}")
    for name, array in arrays.items():
        if name not in widths and array.ndim > 1:
            raise ShardError(f"{name} must be one-dimensional, not {array.shape}")
    if "target_count" in arrays:
        counts = arrays["target_count"]
        entries = int(counts.astype(np.int64).sum())
        if (counts < 0).any() or entries != len(arrays["target_index"]):
            raise ShardError("target_count does not count the entries of target_index")
        if len(arrays["target_prob"]) != entries:
            raise ShardError("target_prob and target_index differ in length")
        index = arrays["target_index"]
        if index.size and not (index.min() >= 0 and index.max() < MOVE_LAYOUTS[move_layout]):
            raise ShardError(f"target_index outside move layout {move_layout}")
    game = arrays["game"]
    if game.size and not (game.min() >= 0 and game.max() < games):
        raise ShardError("game must be a row of the per-game arrays")


# ---------------------------------------------------------------------------------------
# Reading


def _meta_of(text: str, path: object) -> dict[str, Any]:
    try:
        meta = json.loads(text)
    except ValueError:
        raise ShardError(f"{path}: meta is not JSON") from None
    if not isinstance(meta, dict):
        raise ShardError(f"{path}: meta is not a JSON object")
    version = meta.get("format_version")
    if not isinstance(version, int):
        raise ShardError(f"{path}: meta has no format_version")
    if version > FORMAT_VERSION:
        raise ShardError(
            f"{path} is in shard format {version}, newer than this vorlin_chess reads "
            f"({FORMAT_VERSION}): upgrade vorlin_chess to read it"
        )
    if version < FORMAT_VERSION:
        raise ShardError(
            f"{path} is in shard format {version} of an older vorlin_chess, which this one "
            f"({FORMAT_VERSION}) no longer reads: write it again"
        )
    if meta.get("encoding") not in LAYOUTS or meta.get("move_layout") not in MOVE_LAYOUTS:
        raise ShardError(f"{path}: meta has no known encoding and move layout")
    if meta.get("targets") not in ("none", "sparse", "dense"):
        raise ShardError(f"{path}: meta has no targets")
    return meta


@contextlib.contextmanager
def _archive(
    path: str | os.PathLike[str], file: IO[bytes] | None = None
) -> Iterator[zipfile.ZipFile]:
    try:
        with zipfile.ZipFile(path if file is None else file) as archive:
            yield archive
    except (zipfile.BadZipFile, EOFError, struct.error) as error:
        raise ShardError(f"{path} is not a shard: {error}") from None


def _read_member(archive: zipfile.ZipFile, name: str) -> npt.NDArray[Any]:
    with archive.open(f"{name}.npy") as member:
        array: npt.NDArray[Any] = np.lib.format.read_array(member, allow_pickle=False)
    return array


def shard_metadata(path: str | os.PathLike[str]) -> dict[str, Any]:
    """The metadata of a shard: format version, encoding, move layout, targets, and
    what its writer added (self-play's run settings, the converter's source). Raises
    ShardError for a file that is not a shard of this format or of a newer version."""
    with _archive(path) as archive:
        if "meta.npy" not in archive.namelist():
            raise ShardError(f"{path} is not a shard: it has no meta")
        try:
            text = str(_read_member(archive, "meta"))
        except ValueError as error:
            raise ShardError(f"{path}: meta cannot be read: {error}") from None
    return _meta_of(text, path)


class ShardReader:
    """A shard opened for reading a batch at a time. The members are mapped, not read:
    :meth:`decode` reads and decodes only the rows it is asked for.

    ``meta`` is the shard's metadata, ``encoding``, ``move_layout`` and ``targets`` its
    settings, ``len(reader)`` its number of positions and ``arrays`` its members as
    stored (read-only)."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path = Path(path)
        self._map: mmap.mmap | None = None
        self.arrays: dict[str, npt.NDArray[Any]] = {}
        try:
            self._open(path)
        except BaseException:
            self.close()
            raise
        self._positions = len(self.arrays["move"])
        self._starts: npt.NDArray[np.int64] | None = None

    def _open(self, path: str | os.PathLike[str]) -> None:
        with open(self.path, "rb") as file, _archive(path, file) as archive:
            names = {info.filename.removesuffix(".npy"): info for info in archive.infolist()}
            if "meta" not in names:
                raise ShardError(f"{path} is not a shard: it has no meta")
            self.meta = _meta_of(str(_read_member(archive, "meta")), path)
            size = os.fstat(file.fileno()).st_size
            self._map = mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) if size else None
            for name, info in names.items():
                if name == "meta":
                    continue
                if name not in SCHEMA:
                    raise ShardError(f"{path}: {name} is not an array of a shard")
                try:
                    self.arrays[name] = self._member(archive, info)
                except (ValueError, OSError, EOFError, zipfile.BadZipFile, zlib.error) as error:
                    raise ShardError(f"{path}: {name} cannot be read: {error}") from None
        self.encoding: str = self.meta["encoding"]
        self.move_layout: str = self.meta["move_layout"]
        self.targets: Literal["none", "sparse", "dense"] = self.meta["targets"]
        self._layout = LAYOUTS[self.encoding]
        if "packed" in self.arrays:
            # The compact members of no width, which the writer does not store.
            positions = len(self.arrays["packed"])
            if not self._layout.flags:
                self.arrays.setdefault("flags", np.zeros((positions, 0), np.uint8))
            if not self._layout.scalars:
                self.arrays.setdefault("scalars", np.zeros((positions, 0), np.int32))
        missing = [
            n for n, m in SCHEMA.items() if m.required and n != "meta" and n not in self.arrays
        ]
        if missing:
            raise ShardError(f"{path}: the shard has no {', '.join(missing)}")
        if self.targets != "none" and any(n not in self.arrays for n in _TARGET_MEMBERS):
            raise ShardError(f"{path}: the shard has no targets")
        for name, array in self.arrays.items():
            dtype = SCHEMA[name].dtype
            if array.dtype.kind != "U" if dtype is None else array.dtype != np.dtype(dtype):
                raise ShardError(f"{path}: {name} is {array.dtype}, not {dtype or 'text'}")
        _check(self.arrays, self._layout, self.move_layout)

    def _member(self, archive: zipfile.ZipFile, info: zipfile.ZipInfo) -> npt.NDArray[Any]:
        """A member mapped where it lies in the file, or read when it is compressed."""
        if info.compress_type != zipfile.ZIP_STORED or self._map is None:
            return _read_member(archive, info.filename.removesuffix(".npy"))
        with archive.open(info) as member:
            version = np.lib.format.read_magic(member)
            if version == (1, 0):
                shape, fortran, dtype = np.lib.format.read_array_header_1_0(member)
            else:
                shape, fortran, dtype = np.lib.format.read_array_header_2_0(member)
            header = member.tell()
        if dtype.hasobject:
            raise ValueError("an array of objects")
        # The local file header: 30 bytes, then the name and the extra field.
        start = info.header_offset
        name_length, extra_length = struct.unpack("<HH", self._map[start + 26 : start + 30])
        offset = start + 30 + name_length + extra_length + header
        count = int(np.prod(shape))
        if offset + count * dtype.itemsize > len(self._map):
            raise ValueError("the file ends inside it")
        flat = np.frombuffer(self._map, dtype, count, offset)
        return flat.reshape(shape, order="F" if fortran else "C")

    def __len__(self) -> int:
        return self._positions

    def __enter__(self) -> ShardReader:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Let go of the mapping; arrays already decoded stay valid."""
        self.arrays = {}
        if self._map is not None:
            with contextlib.suppress(BufferError):  # a caller still holds a stored array
                self._map.close()
            self._map = None

    def observations(self, rows: Rows = None) -> npt.NDArray[Any]:
        """The decoded observations of ``rows`` (all by default); see
        :func:`decode_observations`."""
        a = self.arrays
        return decode_observations(self.encoding, a["packed"], a["flags"], a["scalars"], rows)

    def decode(self, rows: Rows = None, *, dense_targets: bool | None = None) -> Arrays:
        """The position arrays of ``rows`` (all by default; a slice, row numbers or a
        mask): the observations decoded (``planes`` or ``observations``), ``turn``,
        ``move``, ``result``, ``game`` and ``value`` when stored, and the targets, dense
        (``target``, ``(n, size)`` float32) or sparse (``target_count``,
        ``target_index``, ``target_prob`` of these rows), as the shard was written
        unless ``dense_targets`` says."""
        picked = _rows(slice(None) if rows is None else rows, self._positions)
        a = self.arrays
        encoded = (a["packed"][picked], a["flags"][picked], a["scalars"][picked])
        out: Arrays = {self._layout.name: decode_observations(self.encoding, *encoded)}
        for name, member in SCHEMA.items():
            if member.rows == "position" and name in a and name not in _DECODED_APART:
                out[name] = a[name][picked]
        if self.targets != "none":
            dense = self.targets == "dense" if dense_targets is None else dense_targets
            out.update(self._targets(picked, dense))
        return out

    def _targets(self, rows: npt.NDArray[np.intp], dense: bool) -> Arrays:
        counts = self.arrays["target_count"]
        if self._starts is None:
            self._starts = np.concatenate([[0], np.cumsum(counts, dtype=np.int64)[:-1]])
        picked_counts = counts[rows]
        wide = picked_counts.astype(np.int64)
        # Entry e of the batch is entry (start of its row + its place in the row).
        ends = np.cumsum(wide)
        places = np.arange(int(ends[-1]) if ends.size else 0) - np.repeat(ends - wide, wide)
        entries = np.repeat(self._starts[rows], wide) + places
        index, prob = self.arrays["target_index"][entries], self.arrays["target_prob"][entries]
        if not dense:
            return {"target_count": picked_counts, "target_index": index, "target_prob": prob}
        target = np.zeros((len(rows), MOVE_LAYOUTS[self.move_layout]), np.float32)
        target[np.repeat(np.arange(len(rows)), wide), index] = prob
        return {"target": target}

    def load(self, *, dense_targets: bool | None = None) -> Arrays:
        """Every array of the shard, decoded (see :meth:`decode`), the per-game arrays
        and ``source`` as stored; all of them copies, independent of the file."""
        arrays = self.decode(dense_targets=dense_targets)
        for name, member in SCHEMA.items():
            if member.rows in ("game", "shard") and name in self.arrays:
                arrays[name] = np.array(self.arrays[name])
        return arrays


def load_shard(path: str | os.PathLike[str], *, dense_targets: bool | None = None) -> Arrays:
    """The arrays of a shard, decoded: the observations as their encoding gives them
    (``planes`` ``(N, 12, 64)`` bool, or ``observations`` ``(N, 8, 8, 111)`` bool for
    chess_v6 and ``(N, 8, 8, 119)`` float32 for alphazero), the position and game
    arrays of :data:`SCHEMA`, and the targets as written, or dense (``target``) or
    sparse as ``dense_targets`` says. Raises ShardError for a file that is not a shard
    of this format, or one of a newer version."""
    with ShardReader(path) as reader:
        return reader.load(dense_targets=dense_targets)


# ---------------------------------------------------------------------------------------
# Summary


@dataclass
class Summary:
    """What a run wrote: ``games`` and ``positions`` in ``shards`` shards (``present``:
    shards already there from an earlier run of the same command), the results and,
    apart from them, how the games ended. A conversion (``conversion``) also counts
    what it read: ``read`` games, of which ``filtered`` (by rating), ``faulty``,
    ``short`` and ``unfinished`` (no result) were skipped, from ``bytes`` of text; its
    ``games`` are the games converted."""

    games: int = 0
    positions: int = 0
    shards: int = 0
    present: int = 0
    seconds: float = 0.0
    white_wins: int = 0
    black_wins: int = 0
    draws: int = 0
    endings: Counter[Ending] = field(default_factory=Counter[Ending])
    read: int = 0
    filtered: int = 0
    faulty: int = 0
    short: int = 0
    unfinished: int = 0
    bytes: int = 0
    conversion: bool = False

    @property
    def positions_per_second(self) -> float:
        return self.positions / self.seconds if self.seconds > 0 else 0.0

    @property
    def converted(self) -> int:
        """Deprecated: the PGN converter's old name of ``games``."""
        warnings.warn(
            "Summary.converted is deprecated: the games converted are Summary.games",
            DeprecationWarning,
            stacklevel=2,
        )
        return self.games

    def add_shard(self, arrays: Mapping[str, npt.NDArray[Any]]) -> None:
        """Count one shard written, from its arrays (as given to :func:`write_shard` or
        read by :func:`load_shard`)."""
        self.shards += 1
        self.positions += int(np.asarray(arrays["move"]).size)
        results = np.asarray(arrays["game_result"])
        self.games += int(results.size)
        self.white_wins += int(np.count_nonzero(results > 0))
        self.black_wins += int(np.count_nonzero(results < 0))
        self.draws += int(np.count_nonzero(results == 0))
        if "game_ending" in arrays:
            self.endings.update(Ending(int(code)) for code in np.asarray(arrays["game_ending"]))

    def add(self, other: Summary) -> None:
        """Add the counts of another part of the same run (its time excepted: a run's
        time is the wall time of the whole)."""
        for item in dataclasses.fields(self):
            if item.name not in ("seconds", "endings", "conversion"):
                setattr(self, item.name, getattr(self, item.name) + getattr(other, item.name))
        self.endings.update(other.endings)
        self.conversion = self.conversion or other.conversion

    def text(self) -> str:
        read = ""
        if self.conversion or self.read or self.bytes:
            read = (
                f"{self.read} games read, {self.games} converted (skipped: {self.filtered} by "
                f"rating, {self.faulty} faulty, {self.short} short, {self.unfinished} without "
                "result); "
            )
        else:
            read = f"{self.games} games, "
        present = f" ({self.present} already there)" if self.present else ""
        rate = f"{self.positions_per_second:,.0f} positions/s"
        if self.bytes:
            rate += f", {self.bytes / 1e6 / self.seconds if self.seconds > 0 else 0.0:.1f} MB/s"
        endings = ", ".join(
            f"{_ending_text(ending)} {self.endings[ending]}"
            for ending in Ending
            if self.endings[ending]
        )
        return (
            f"{read}{self.positions} positions in {self.shards} shards{present}, "
            f"{self.seconds:.1f} s ({rate}); "
            f"White won {self.white_wins}, Black won {self.black_wins}, drawn {self.draws}"
            + (f"; endings: {endings}" if endings else "")
        )
