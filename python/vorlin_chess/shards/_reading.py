"""Reading shards: their metadata, a reader that maps them, and whole loads."""

from __future__ import annotations

import contextlib
import json
import mmap
import os
import struct
import zipfile
import zlib
from collections.abc import Iterator
from pathlib import Path
from typing import IO, Any, Literal

import numpy as np
import numpy.typing as npt
from vorlin_chess.shards._encoding import _rows, decode_observations
from vorlin_chess.shards._schema import (
    _DECODED_APART,
    _TARGET_MEMBERS,
    FORMAT_VERSION,
    LAYOUTS,
    MOVE_LAYOUTS,
    SCHEMA,
    Arrays,
    Rows,
    ShardError,
)
from vorlin_chess.shards._writing import _check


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
