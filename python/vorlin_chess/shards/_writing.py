"""Writing shards: atomically, with the same bytes for the same arrays."""

from __future__ import annotations

import contextlib
import json
import os
import zipfile
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import IO, Any, Literal

import numpy as np
import numpy.typing as npt
from vorlin_chess.shards._encoding import encode_observations
from vorlin_chess.shards._schema import (
    _ENCODED_MEMBERS,
    _TARGET_MEMBERS,
    _ZIP_TIME,
    FORMAT_VERSION,
    MOVE_LAYOUTS,
    SCHEMA,
    TEMPORARY_SUFFIX,
    Arrays,
    Layout,
    ShardError,
    _layout,
)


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
    given_targets = _given_targets(given, move_layout)
    if targets not in (None, "sparse", "dense"):
        raise ValueError(f"targets must be 'sparse' or 'dense', not {targets!r}")
    if targets is not None and given_targets == "none":
        raise ValueError(f"targets={targets!r} for a shard without targets")
    _check_names(given)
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


def _check_names(given: dict[str, Any]) -> None:
    """Raise ValueError unless ``given`` names every array a shard needs, and no other."""
    unknown = sorted(set(given) - set(SCHEMA) - {"meta"})
    if unknown:
        raise ValueError(f"not arrays of a shard: {', '.join(unknown)}")
    missing = [n for n, m in SCHEMA.items() if m.required and n != "meta" and n not in given]
    if missing:
        raise ValueError(f"a shard needs {', '.join(missing)}")
    if "meta" in given:
        raise ValueError("the metadata goes in meta=..., not among the arrays")


def _given_targets(given: dict[str, Any], move_layout: str) -> Literal["none", "sparse", "dense"]:
    """How ``given`` holds its targets; dense ones replaced by their sparse members."""
    if "target" in given:
        if any(name in given for name in _TARGET_MEMBERS):
            raise ValueError("give target or target_count, target_index, target_prob, not both")
        given.update(_sparse(np.asarray(given.pop("target"), np.float32), move_layout))
        return "dense"
    if any(name in given for name in _TARGET_MEMBERS):
        missing = [name for name in _TARGET_MEMBERS if name not in given]
        if missing:
            raise ValueError(f"sparse targets need {', '.join(missing)} too")
        return "sparse"
    return "none"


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
