"""A conversion: files cut into blocks of whole games, handed to the runtime."""

from __future__ import annotations

import dataclasses
import hashlib
import os
import re
import stat
import zlib
from collections import Counter
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any, TypedDict, Unpack

from vorlin_chess import _runtime
from vorlin_chess.pgn._convert import (
    _COMPRESSIONS,
    ConvertError,
    ConvertInterrupted,
    ConvertTask,
    _identity,
    _stem,
    convert_task,
)
from vorlin_chess.pgn._reader import CHUNK_SIZE, _chunks, _native_reader, open_pgn

if TYPE_CHECKING:
    from vorlin_chess.shards import Summary

# The folder's record of the settings and of the files converted, as self-play keeps
# selfplay.json. It records the shards' format_version, that of vorlin_chess.shards;
# older converters recorded pgn_format_version 1 instead, so their folders are refused.
_MANIFEST = "pgn.json"
# A shard's name: its file's shard name, the block, the shard of the block.
_SHARD_NAME = re.compile(r"(.+)-\d{5,}-\d{4,}\.npz")


def _blocks(path: str, block_bytes: int) -> Iterator[tuple[bytes, int, int]]:
    """The file's text (decompressed) in blocks of about ``block_bytes`` that hold
    whole games, each with the number of its first game and the byte where it begins:
    a reader that skips every game finds where each one begins."""
    reader = _native_reader(comments=False, headers_filter=None, fens=False, annotations=False)
    reader.skip_all()
    pending = bytearray()
    begins = 0  # where pending begins in the text
    first = number = 1

    def cuts(offsets: list[int]) -> Iterator[tuple[bytes, int, int]]:
        nonlocal pending, begins, first, number
        for offset in offsets:
            if offset - begins >= block_bytes:
                yield bytes(pending[: offset - begins]), first, begins
                del pending[: offset - begins]
                begins, first = offset, number
            number += 1

    with open_pgn(path) as handle:
        for chunk in _chunks(handle, CHUNK_SIZE):
            pending += chunk
            yield from cuts(reader.feed(chunk))
    yield from cuts(reader.finish())
    if pending:
        yield bytes(pending), first, begins


@dataclasses.dataclass(frozen=True)
class _Input:
    """A file to convert: the path as given, the file it names, and the name of its
    shards, the same for every spelling of the path (a digest of the file's real path
    keeps files of one name apart)."""

    path: str
    real: str
    name: str
    size: int
    mtime_ns: int

    @property
    def compressed(self) -> bool:
        return self.path.endswith(_COMPRESSIONS)

    def record(self, shards: int) -> dict[str, Any]:
        """The manifest's record of the file converted into ``shards`` shards."""
        return {"path": self.real, "size": self.size, "mtime_ns": self.mtime_ns, "shards": shards}


def _inputs(paths: Sequence[str | os.PathLike[str]]) -> list[_Input]:
    """The files to convert; raises ValueError for a missing file and for a file given
    twice (under any spelling), or two whose shards would share a name."""
    inputs: list[_Input] = []
    files: dict[tuple[int, int], str] = {}
    names: dict[str, str] = {}
    for given in paths:
        path = os.fspath(given)
        try:
            status = os.stat(path)
        except OSError:
            raise ValueError(f"no such file: {path}") from None
        if not stat.S_ISREG(status.st_mode):
            raise ValueError(f"no such file: {path}")
        same = files.setdefault((status.st_dev, status.st_ino), path)
        if same != path or any(item.path == path for item in inputs):
            raise ValueError(f"{path} and {same} are one file: give it once")
        real = os.path.realpath(path)
        digest = hashlib.sha256(os.fsencode(real)).hexdigest()[:8]
        name = f"{_stem(os.path.basename(real))}-{digest}"
        other = names.setdefault(name, path)
        if other != path:
            raise ValueError(f"{path} and {other} would both write shards named {name}-*.npz")
        inputs.append(_Input(path, real, name, status.st_size, status.st_mtime_ns))
    return inputs


def _checked(
    paths: Sequence[str | os.PathLike[str]],
    block_bytes: int,
    positions_per_shard: int,
) -> list[_Input]:
    """The files to convert; raises ValueError for a bad setting or file, before any
    work starts."""
    if block_bytes < 1 or positions_per_shard < 1:
        raise ValueError("block_bytes and positions_per_shard must be positive")
    return _inputs(paths)


def _check_encoding(encoding: str, move_layout: str) -> None:
    from vorlin_chess.shards import ENCODINGS, MOVE_LAYOUTS

    if encoding not in ENCODINGS:
        raise ValueError(f"unknown encoding {encoding!r}; one of {', '.join(ENCODINGS)}")
    if move_layout not in MOVE_LAYOUTS:
        raise ValueError(f"unknown move layout {move_layout!r}; one of {', '.join(MOVE_LAYOUTS)}")


def _claim(
    folder: Path, identity: dict[str, Any], inputs: list[_Input], overwrite: bool
) -> tuple[list[_Input], dict[str, Any], int]:
    """Claim the folder as self-play does (the same settings resume, others are refused,
    ``overwrite`` starts over) before any work starts; the files still to convert, whose
    shards left by an earlier run are removed, the manifest, and the number of shards
    of the files converted before."""
    manifest = _runtime.claim_folder(folder, identity, _MANIFEST, "*.npz", overwrite, ConvertError)
    records = manifest.get("inputs")
    records = manifest["inputs"] = records if isinstance(records, dict) else {}
    shards: dict[str, list[str]] = {}
    for file_name in os.listdir(folder):
        match = _SHARD_NAME.fullmatch(file_name)
        if match:
            shards.setdefault(match[1], []).append(file_name)
    todo = []
    present = 0
    for item in inputs:
        found = shards.get(item.name, [])
        if records.get(item.name) == item.record(len(found)):
            present += len(found)
            continue
        records.pop(item.name, None)
        for file_name in found:
            try:
                (folder / file_name).unlink()
            except FileNotFoundError:
                pass
            except OSError as error:
                raise ConvertError(
                    f"cannot remove {folder / file_name}: {error.strerror or error}"
                ) from None
        todo.append(item)
    _runtime.write_manifest(folder / _MANIFEST, manifest, ConvertError)
    return todo, manifest, present


def _describe(task: ConvertTask) -> str:
    return f"block {task.part} of {task.source}"


def _failed(task: ConvertTask) -> str:
    return f"{_describe(task)} could not be converted"


class _Converting:
    """A worker's handler: converts its tasks one at a time, a whole task a step."""

    def __init__(self) -> None:
        self._tasks: list[tuple[int, ConvertTask]] = []

    @property
    def busy(self) -> bool:
        return bool(self._tasks)

    def add(self, key: int, task: ConvertTask) -> None:
        self._tasks.append((key, task))

    def step(self) -> list[tuple[int, Summary]]:
        key, task = self._tasks.pop(0)
        return [(key, convert_task(task))]


def _start(context: None) -> _Converting:
    return _Converting()


class _Conversion:
    """The plan of a conversion: the blocks of each file in turn; each file recorded in
    the manifest once it is read to the end and all its blocks are converted."""

    unit = "B"

    def __init__(
        self,
        folder: Path,
        claimed: tuple[list[_Input], dict[str, Any], int],
        block_bytes: int,
        settings: dict[str, Any],
    ) -> None:
        from vorlin_chess.shards import Summary

        self._todo, self._manifest, present = claimed
        self.summary = Summary(present=present, conversion=True)
        known = not any(item.compressed for item in self._todo)
        self.total = sum(item.size for item in self._todo) if known else 0
        self._folder, self._block_bytes, self._settings = folder, block_bytes, settings
        self._left: Counter[str] = Counter()  # tasks of each file not yet back
        self._shards: Counter[str] = Counter()
        self._read: dict[str, _Input] = {}  # the files read to the end

    def tasks(self, slots: int) -> Iterator[ConvertTask]:
        for item in self._todo:
            try:
                for part, (text, first, offset) in enumerate(_blocks(item.path, self._block_bytes)):
                    self._left[item.name] += 1
                    yield ConvertTask(
                        text,
                        Path(item.path).name,
                        part,
                        os.fspath(self._folder),
                        first,
                        offset,
                        **self._settings,
                        name=item.name,
                        path=item.real,
                        block_bytes=self._block_bytes,
                    )
            except (OSError, EOFError, zlib.error) as error:
                reason = getattr(error, "strerror", None) or error
                raise ConvertError(f"cannot read {item.path}: {reason}") from None
            self._read[item.name] = item
            if not self._left[item.name]:
                self._finish(item)

    def receive(self, task: ConvertTask, part: Summary) -> int:
        self.summary.add(part)
        self._left[task.name] -= 1
        self._shards[task.name] += part.shards
        if task.name in self._read and not self._left[task.name]:
            self._finish(self._read[task.name])
        return part.bytes

    def _finish(self, item: _Input) -> None:
        self._manifest["inputs"][item.name] = item.record(self._shards[item.name])
        _runtime.write_manifest(self._folder / _MANIFEST, self._manifest, ConvertError)


class _Options(TypedDict, total=False):
    """The keywords of :func:`convert` and :func:`convert_on_ray` beside the workers'."""

    min_rating: int
    min_plies: int
    positions_per_shard: int
    block_bytes: int
    overwrite: bool
    progress: bool
    annotations: bool
    encoding: str
    move_layout: str
    result_from_board: bool


_WORDS = _runtime.Wording("converting", "converting it again", "convert()")
_JOB = _runtime.Job(None, _start, _describe, _failed, ConvertError, ConvertInterrupted, _WORDS)


def _convert(
    paths: Sequence[str | os.PathLike[str]],
    out: str | os.PathLike[str],
    place: _runtime.Place,
    options: _Options,
) -> Summary:
    """A conversion, where ``place`` says."""
    unknown = sorted(set(options) - _Options.__optional_keys__)
    if unknown:
        raise TypeError(f"convert() got an unexpected keyword argument {unknown[0]!r}")
    block_bytes = options.get("block_bytes", 1 << 20)
    settings: dict[str, Any] = dict(
        min_rating=options.get("min_rating", 0),
        min_plies=options.get("min_plies", 1),
        positions_per_shard=options.get("positions_per_shard", 100_000),
        annotations=options.get("annotations", False),
        encoding=options.get("encoding", "planes"),
        move_layout=options.get("move_layout", "vorlin"),
        result_from_board=options.get("result_from_board", False),
    )
    inputs = _checked(paths, block_bytes, settings["positions_per_shard"])
    _check_encoding(settings["encoding"], settings["move_layout"])
    identity = _identity(**settings, block_bytes=block_bytes)
    # Absolute for Ray: a Ray worker resolves a relative folder against a folder of its own.
    folder = Path(out).absolute() if place.backend == "ray" else Path(out)

    def prepare() -> _Conversion:
        claimed = _claim(folder, identity, inputs, options.get("overwrite", False))
        return _Conversion(folder, claimed, block_bytes, settings)

    return _runtime.run(_JOB, folder, prepare, place, options.get("progress", True))


def convert(
    paths: Sequence[str | os.PathLike[str]],
    out: str | os.PathLike[str],
    *,
    workers: int = 1,
    **options: Unpack[_Options],
) -> Summary:
    """Convert PGN files into shards in the folder ``out`` with ``workers`` processes
    (1: in this process). This process reads each file (decompressing it) and hands
    out blocks of about ``block_bytes`` of whole games, so one compressed file keeps
    every worker busy; at most two blocks per worker wait at a time. Games with an
    error, without a result (``*``), with fewer than ``min_plies`` moves, or with a
    player rated below ``min_rating`` (or unrated, when ``min_rating`` is set) are
    skipped and counted; with ``result_from_board`` a game marked ``*`` whose final
    position decides it (checkmate, stalemate, insufficient material, the seventy-five-move
    rule, fivefold repetition: python-chess's ``board.outcome()``) is kept with that
    result. ``encoding`` (``planes``, ``chess_v6``, ``alphazero``) and ``move_layout``
    (``vorlin``, ``alphazero``, ``leela``) choose the shards' observations and move
    numbers, as for self-play's shards. With ``annotations`` each position also gets ``eval_cp``,
    ``eval_mate`` (int32, :data:`vorlin_chess.shards.EVAL_MISSING` where missing) and
    ``clock`` (float32, NaN where missing): the ``[%eval]`` and ``[%clk]`` of the move
    played from it, so the evaluation of the position after that move, from White's
    side, as the online databases attach it to the move.

    The folder's manifest ``pgn.json`` records the settings and the files converted: a
    rerun with the same settings skips the files converted (unchanged since), a folder
    of other settings is refused, and ``overwrite`` starts over. Returns a
    :class:`vorlin_chess.shards.Summary`: ``read`` games, ``games`` converted, the
    games skipped by kind, and ``present``, the shards of the files skipped. Raises
    ValueError for a bad setting, a missing file or one given twice,
    :class:`ConvertError` when the folder cannot be used or written or a file cannot be
    read, and :class:`ConvertInterrupted` after SIGINT or SIGTERM, once the workers have
    ended."""
    if workers < 1:
        raise ValueError("workers must be at least 1")
    return _convert(paths, out, _runtime.Place("processes", workers), options)


def convert_on_ray(
    paths: Sequence[str | os.PathLike[str]],
    out: str | os.PathLike[str],
    *,
    address: str | None = None,
    num_cpus: int | None = None,
    **options: Unpack[_Options],
) -> Summary:
    """:func:`convert` on a Ray cluster, one task per block, with the same manifest. The
    workers write the shards, so ``out`` must be a folder every node can write (a shared
    file system); the cluster is found or started as
    :func:`vorlin_chess.selfplay.run_on_ray` does."""
    return _convert(paths, out, _runtime.Place("ray", 1, address, num_cpus), options)
