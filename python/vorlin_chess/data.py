"""Training data over a folder of shards (:mod:`vorlin_chess.shards`).

    from vorlin_chess.data import ShardDataset, ShardStream
    dataset = ShardDataset("build/selfplay")     # map-style: len, dataset[i], dataset.batch(rows)
    dataset[0]["observations"]                   # (8, 8, 119) float32 for alphazero shards
    stream = ShardStream("build/selfplay", batch_size=256, seed=1)
    for epoch in range(3):
        stream.set_epoch(epoch)
        for batch in stream:                     # dicts of (<=256, ...) NumPy arrays
            ...

A position is a dict of arrays named as :meth:`ShardReader.decode` names them: the
decoded observations (``planes`` or ``observations``), ``turn``, ``move``, ``result``,
``game`` (the row of its game in its shard), ``value`` and ``root_value`` when the
shards hold them, the dense policy row ``target`` when they hold targets, and ``index``,
the position's number in the folder (int64). A batch has the same keys, each array with
a leading axis of the batch's positions. The shards are those named ``*.npz`` in the
folder, in name order (or the paths given); they must agree in encoding, move layout and
the arrays they hold.

With PyTorch: ``DataLoader(stream, batch_size=None, num_workers=4)`` (the stream batches
itself) or, map-style, ``DataLoader(dataset, batch_size=256, shuffle=True)``, or
``DataLoader(dataset, sampler=BatchSampler(RandomSampler(dataset), 256, False),
batch_size=None)`` to decode each batch in one call (``dataset[rows]`` is a batch).
Torch is never imported by this module's import; a :class:`ShardStream` is made a
``torch.utils.data.IterableDataset`` when torch can be imported, so that a DataLoader
iterates it. Needs NumPy.
"""

from __future__ import annotations

import importlib
import os
import sys
import types
import zipfile
from collections import OrderedDict
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import Any, Self, TypeAlias

import numpy as np
import numpy.typing as npt
from vorlin_chess import _native
from vorlin_chess.shards import (
    LAYOUTS,
    SCHEMA,
    ShardError,
    ShardReader,
    decode_observations,
    shard_metadata,
)

__all__ = ["ShardDataset", "ShardStream"]

Arrays: TypeAlias = dict[str, npt.NDArray[Any]]
Source: TypeAlias = str | os.PathLike[str] | Sequence[str | os.PathLike[str]]

# Rows decoded at a time when a stream yields single positions.
_ITEM_CHUNK = 256


def _shard_paths(source: Source) -> list[Path]:
    if isinstance(source, str | os.PathLike):
        folder = Path(source)
        if not folder.is_dir():
            raise FileNotFoundError(f"{folder} is not a folder of shards")
        paths = sorted(folder.glob("*.npz"))
        if not paths:
            raise ValueError(f"{folder} holds no shards (*.npz)")
        return paths
    paths = [Path(path) for path in source]
    if not paths:
        raise ValueError("no shards given")
    return paths


def _survey(path: Path) -> tuple[dict[str, Any], int, frozenset[str]]:
    """A shard's metadata, number of positions and per-position members, from its zip
    directory and the header of ``move`` alone: no array is read."""
    meta = shard_metadata(path)
    try:
        with zipfile.ZipFile(path) as archive:
            names = {name.removesuffix(".npy") for name in archive.namelist()}
            if "move" not in names:
                raise ShardError(f"{path}: the shard has no move")
            with archive.open("move.npy") as member:
                if np.lib.format.read_magic(member) == (1, 0):
                    shape, _, _ = np.lib.format.read_array_header_1_0(member)
                else:
                    shape, _, _ = np.lib.format.read_array_header_2_0(member)
    except (zipfile.BadZipFile, ValueError, OSError) as error:
        if isinstance(error, ShardError):
            raise
        raise ShardError(f"{path} is not a shard: {error}") from None
    if len(shape) != 1:
        raise ShardError(f"{path}: move must be one-dimensional, not {shape}")
    position = frozenset(n for n in names if n in SCHEMA and SCHEMA[n].rows == "position")
    return meta, int(shape[0]), position


class ShardDataset:
    """The positions of a folder of shards, map-style: ``len(dataset)``, ``dataset[i]``
    (one position, a dict of arrays; negative ``i`` from the end), ``dataset[rows]`` and
    :meth:`batch` (many at once: gathered shard by shard, decoded in one call).

    Opening reads only each shard's zip directory, metadata and ``move`` header; the
    shards are mapped when first read, at most ``max_open_shards`` at a time (the least
    recently read are let go). Raises FileNotFoundError for a missing folder, ValueError
    for a folder without shards or shards that disagree, ShardError for a file that is not
    a shard."""

    def __init__(self, source: Source, *, max_open_shards: int = 128) -> None:
        if max_open_shards < 1:
            raise ValueError(f"max_open_shards must be at least 1, not {max_open_shards}")
        self.paths = _shard_paths(source)
        self.max_open_shards = max_open_shards
        lengths = []
        first: tuple[str, str, bool, frozenset[str]] | None = None
        for path in self.paths:
            meta, length, members = _survey(path)
            kind = (meta["encoding"], meta["move_layout"], meta["targets"] != "none", members)
            if first is None:
                first = kind
            elif kind != first:
                raise ValueError(
                    f"{path} differs from {self.paths[0]} in encoding, move layout, targets or "
                    f"arrays: {kind[:3]} {sorted(kind[3])} against {first[:3]} {sorted(first[3])}"
                )
            lengths.append(length)
        assert first is not None
        self.encoding: str = first[0]
        self.move_layout: str = first[1]
        self.lengths = np.array(lengths, np.int64)
        # starts[k] is the index of shard k's first position; starts[-1] the total.
        self.starts = np.concatenate([[0], np.cumsum(self.lengths)]).astype(np.int64)
        self._readers: OrderedDict[int, ShardReader] = OrderedDict()
        # Each open shard's first target entry of every row, made when first needed.
        self._entry_starts: dict[int, npt.NDArray[np.int64]] = {}

    def __len__(self) -> int:
        return int(self.starts[-1])

    def __getstate__(self) -> dict[str, Any]:
        # Mappings do not travel to another process; each opens its own.
        state = dict(self.__dict__)
        state["_readers"], state["_entry_starts"] = OrderedDict(), {}
        return state

    def close(self) -> None:
        """Let go of every mapped shard (they open again when read)."""
        self._entry_starts.clear()
        while self._readers:
            self._readers.popitem()[1].close()

    def reader(self, shard: int) -> ShardReader:
        """The open reader of shard number ``shard`` (of :attr:`paths`)."""
        reader = self._readers.get(shard)
        if reader is not None:
            self._readers.move_to_end(shard)
            return reader
        reader = ShardReader(self.paths[shard])
        if len(reader) != self.lengths[shard]:
            reader.close()
            raise ShardError(f"{self.paths[shard]} changed since the dataset was opened")
        self._readers[shard] = reader
        while len(self._readers) > self.max_open_shards:
            evicted, oldest = self._readers.popitem(last=False)
            self._entry_starts.pop(evicted, None)
            oldest.close()
        return reader

    def _indices(self, rows: npt.ArrayLike) -> npt.NDArray[np.int64]:
        picked = np.asarray(rows)
        if picked.size == 0:
            return np.empty(0, np.int64)
        if picked.dtype.kind not in "iu" or picked.ndim != 1:
            raise TypeError(
                f"rows must be a 1-D array of integers, not {picked.dtype} {picked.shape}"
            )
        picked = picked.astype(np.int64)
        total = len(self)
        if ((picked < -total) | (picked >= total)).any():
            raise IndexError(f"a row outside the dataset's {total} positions")
        return np.where(picked < 0, picked + total, picked)

    def batch(self, rows: npt.ArrayLike) -> Arrays:
        """The positions ``rows`` (position numbers, negative ones from the end), in that
        order. The compact rows are gathered shard by shard (in increasing order within
        each) and the observations of the whole batch decoded in one call."""
        indices = self._indices(rows)
        order = np.argsort(indices, kind="stable")
        ordered = indices[order]
        shard_of = np.searchsorted(self.starts, ordered, side="right") - 1
        bounds = np.flatnonzero(np.diff(shard_of)) + 1
        count = len(indices)
        # The shape and type of every member, from the first shard (they all agree).
        first = self.reader(int(shard_of[0]) if count else 0)
        names = [
            n
            for n, member in SCHEMA.items()
            if member.rows == "position" and n in first.arrays and n != "target_count"
        ]
        gathered = {
            n: np.empty((count, *first.arrays[n].shape[1:]), first.arrays[n].dtype) for n in names
        }
        target = None
        if first.targets != "none":
            target = np.zeros((count, _native.ACTION_COUNTS[first.move_layout]), np.float32)
        for group in np.split(order, bounds) if count else []:
            # One step at a time: mypy spends a minute on the nested overloads otherwise.
            first_index = int(indices[group[0]])
            spot = int(np.searchsorted(ordered, first_index))
            shard = int(shard_of[spot])
            reader = self.reader(shard)
            picked = indices[group] - self.starts[shard]
            for name in names:
                gathered[name][group] = reader.arrays[name][picked]
            if target is not None:
                entries, counts = self._entries(shard, reader, picked)
                where = np.repeat(group, counts)
                target[where, reader.arrays["target_index"][entries]] = reader.arrays[
                    "target_prob"
                ][entries]
        encoded = (gathered.pop(n) for n in ("packed", "flags", "scalars"))
        out: Arrays = {LAYOUTS[self.encoding].name: decode_observations(self.encoding, *encoded)}
        out.update(gathered)
        if target is not None:
            out["target"] = target
        out["index"] = indices
        return out

    def _entries(
        self, shard: int, reader: ShardReader, rows: npt.NDArray[np.int64]
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
        """The target entries of ``rows`` of a shard, row after row, and their counts."""
        starts = self._entry_starts.get(shard)
        if starts is None:
            counts = reader.arrays["target_count"].astype(np.int64)
            starts = np.concatenate([[0], np.cumsum(counts)[:-1]]).astype(np.int64)
            self._entry_starts[shard] = starts
        counts = reader.arrays["target_count"][rows].astype(np.int64)
        ends = np.cumsum(counts)
        places = np.arange(int(ends[-1]) if ends.size else 0) - np.repeat(ends - counts, counts)
        return np.repeat(starts[rows], counts) + places, counts

    def __getitem__(self, row: int | npt.ArrayLike | slice) -> Arrays:
        """One position for an integer (its arrays without the batch axis), a batch for
        row numbers or a slice."""
        if isinstance(row, slice):
            return self.batch(np.arange(len(self))[row])
        if isinstance(row, int | np.integer):
            item = self.batch(np.array([row], np.int64))
            return {name: array[0, ...] for name, array in item.items()}
        return self.batch(row)


def _worker() -> tuple[int, int]:
    """This DataLoader worker's number and the number of workers; (0, 1) outside one.
    A worker process has torch loaded already, so nothing is imported here."""
    module = sys.modules.get("torch.utils.data")
    info = getattr(module, "get_worker_info", lambda: None)() if module is not None else None
    if info is None:
        return 0, 1
    return int(info.id), int(info.num_workers)


_TORCH_STREAMS: dict[type, type[ShardStream]] = {}


def _torch_stream_class() -> type[ShardStream] | None:
    """ShardStream made a torch IterableDataset, when torch can be imported."""
    try:
        # By name: torch is optional, and neither installed nor typed where this is checked.
        IterableDataset: type = importlib.import_module("torch.utils.data").IterableDataset
    except ImportError:
        return None
    made = _TORCH_STREAMS.get(IterableDataset)
    if made is None:
        made = types.new_class("_TorchShardStream", (ShardStream, IterableDataset))
        made.__module__ = __name__
        made.__qualname__ = "_TorchShardStream"
        _TORCH_STREAMS[IterableDataset] = made
    return made


def __getattr__(name: str) -> Any:
    # So that a torch stream pickles to a worker process by its class's name.
    if name == "_TorchShardStream":
        made = _torch_stream_class()
        if made is not None:
            return made
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


class ShardStream:
    """The positions of a folder of shards, iterated once per epoch in a seeded order,
    split across distributed ranks (``rank`` of ``world_size``) and across the
    DataLoader workers of each (``torch.utils.data.get_worker_info()``; one worker without
    torch): every position comes exactly once per epoch from one worker of one rank.

    Each epoch (:meth:`set_epoch`, 0 at first) orders the shards and the rows of each
    shard by permutations drawn from ``(seed, epoch)``; that sequence is cut into one
    contiguous piece per worker of every rank, their sizes differing by one at most (a
    shard may be read in part by two workers). Each worker then passes its piece through
    a buffer of ``shuffle_buffer`` position numbers (only numbers: no decoded arrays wait
    in it), which mixes positions of neighbouring shards, and decodes
    ``batch_size`` rows at a time: batches of ``batch_size`` (the last of each worker
    smaller) or, with ``batch_size=None``, single positions. The same seed, epoch,
    world size and worker count give the same order. ``shuffle=False`` reads the folder
    in order, unshuffled (an evaluation pass).

    Set the epoch before each pass; with a DataLoader keep ``persistent_workers`` off, so
    that each pass's workers start from the stream's current epoch.

    At most ``max_open_shards`` shards are mapped at a time in each worker; by default
    enough for the shuffle buffer's reach (32, and 8 more for each shard's worth of
    positions the buffer holds, at most every shard), so that no batch reopens a shard
    that an earlier one let go."""

    def __new__(cls, *args: Any, **kwargs: Any) -> Self:
        if cls is ShardStream:
            made = _torch_stream_class()
            if made is not None:
                return object.__new__(made)  # type: ignore[return-value]
        return object.__new__(cls)

    def __init__(
        self,
        source: Source,
        *,
        shuffle: bool = True,
        shuffle_buffer: int = 16384,
        seed: int = 0,
        rank: int = 0,
        world_size: int = 1,
        batch_size: int | None = None,
        max_open_shards: int | None = None,
    ) -> None:
        if world_size < 1 or not 0 <= rank < world_size:
            raise ValueError(f"rank {rank} of world_size {world_size}: need 0 <= rank < world_size")
        if batch_size is not None and batch_size < 1:
            raise ValueError(f"batch_size must be at least 1 or None, not {batch_size}")
        if shuffle_buffer < 0:
            raise ValueError(f"shuffle_buffer must be at least 0, not {shuffle_buffer}")
        if seed < 0:
            raise ValueError(f"seed must be at least 0, not {seed}")
        self.dataset = ShardDataset(
            source, max_open_shards=32 if max_open_shards is None else max_open_shards
        )
        if max_open_shards is None:
            self.dataset.max_open_shards = _buffer_reach(self.dataset, shuffle_buffer)
        self.shuffle = shuffle
        self.shuffle_buffer = shuffle_buffer
        self.seed = seed
        self.rank = rank
        self.world_size = world_size
        self.batch_size = batch_size
        self.epoch = 0

    def set_epoch(self, epoch: int) -> None:
        """The epoch of the next pass: another order of the same positions."""
        if epoch < 0:
            raise ValueError(f"epoch must be at least 0, not {epoch}")
        self.epoch = epoch

    def __iter__(self) -> Iterator[Arrays]:
        worker, workers = _worker()
        chunk = self.batch_size or _ITEM_CHUNK
        for rows in _rechunk(
            self._order(self.rank * workers + worker, self.world_size * workers), chunk
        ):
            batch = self.dataset.batch(rows)
            if self.batch_size is not None:
                yield batch
            else:
                for place in range(len(rows)):
                    yield {name: array[place, ...] for name, array in batch.items()}

    def _order(self, part: int, parts: int) -> Iterator[npt.NDArray[np.int64]]:
        """The position numbers of piece ``part`` of ``parts`` of this epoch, shuffled."""
        dataset = self.dataset
        shards = len(dataset.paths)
        epoch_rng = np.random.default_rng([self.seed, self.epoch])
        order = epoch_rng.permutation(shards) if self.shuffle else np.arange(shards)
        ends = np.cumsum(dataset.lengths[order])
        total = int(ends[-1])
        low, high = part * total // parts, (part + 1) * total // parts
        pieces: Iterator[npt.NDArray[np.int64]] = self._pieces(order, ends, low, high)
        if self.shuffle and self.shuffle_buffer > 1:
            rng = np.random.default_rng([self.seed, self.epoch, parts, part])
            pieces = _shuffled(pieces, self.shuffle_buffer, rng)
        yield from pieces

    def _pieces(
        self, order: npt.NDArray[np.intp], ends: npt.NDArray[np.int64], low: int, high: int
    ) -> Iterator[npt.NDArray[np.int64]]:
        dataset = self.dataset
        for place, shard in enumerate(order):
            end = int(ends[place])
            start = end - int(dataset.lengths[shard])
            if end <= low or start >= high or start == end:
                continue
            length = end - start
            # The same permutation of a shard's rows in every worker that reads part of it.
            if self.shuffle:
                # (0 in third place: apart from the buffer's seeds, whose third is >= 1.)
                rows = np.random.default_rng([self.seed, self.epoch, 0, int(shard)])
                picked = rows.permutation(length)
            else:
                picked = np.arange(length)
            picked = picked[max(low - start, 0) : min(high, end) - start]
            yield picked.astype(np.int64) + dataset.starts[shard]


def _buffer_reach(dataset: ShardDataset, shuffle_buffer: int) -> int:
    """Shards to keep open for a shuffle buffer of ``shuffle_buffer`` positions: its
    numbers of a shard leave it at random, so a batch draws from the last several
    buffers' worth of shards; fewer open than that and the least recently read shard,
    evicted, is soon read again, every batch reopening shards (five times slower)."""
    mean_length = max(len(dataset) / len(dataset.paths), 1.0)
    reach = 32 + 8 * int(np.ceil(shuffle_buffer / mean_length))
    return max(min(reach, len(dataset.paths)), 1)


def _shuffled(
    pieces: Iterator[npt.NDArray[np.int64]], capacity: int, rng: np.random.Generator
) -> Iterator[npt.NDArray[np.int64]]:
    """A shuffle buffer of ``capacity`` numbers, a block at a time: each incoming block
    takes the places of as many numbers drawn at random from the full buffer, which go
    out; at the end the rest go out in a random order."""
    buffer = np.empty(capacity, np.int64)
    filled = 0
    for piece in pieces:
        while len(piece):
            if filled < capacity:
                taken = min(capacity - filled, len(piece))
                buffer[filled : filled + taken] = piece[:taken]
                filled += taken
                piece = piece[taken:]
                continue
            count = min(len(piece), _ITEM_CHUNK, capacity)
            places = rng.choice(capacity, count, replace=False)
            yield buffer[places].copy()
            buffer[places] = piece[:count]
            piece = piece[count:]
    yield buffer[:filled][rng.permutation(filled)]


def _rechunk(pieces: Iterator[npt.NDArray[np.int64]], size: int) -> Iterator[npt.NDArray[np.int64]]:
    """The numbers of ``pieces`` in blocks of ``size`` (the last one smaller)."""
    waiting: list[npt.NDArray[np.int64]] = []
    held = 0
    for piece in pieces:
        waiting.append(piece)
        held += len(piece)
        if held >= size:
            joined = np.concatenate(waiting)
            whole = len(joined) - len(joined) % size
            for first in range(0, whole, size):
                yield joined[first : first + size]
            waiting, held = [joined[whole:]], len(joined) - whole
    if held:
        yield np.concatenate(waiting)
