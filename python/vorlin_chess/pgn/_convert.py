"""A block of PGN text converted into shards, in a worker or here."""

from __future__ import annotations

import contextlib
import dataclasses
import os
import time
from collections.abc import Iterator, Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

from vorlin_chess import _runtime
from vorlin_chess.pgn._reader import PgnGame, _native_reader

if TYPE_CHECKING:
    from vorlin_chess.shards import Summary

RESULTS = {"1-0": 1, "0-1": -1, "1/2-1/2": 0}
_COMPRESSIONS = (".gz", ".bz2", ".zst")


class ConvertError(Exception):
    """A conversion that cannot go on: a folder that cannot be written or holds shards
    of other settings, a file that cannot be read, a worker that died."""


class ConvertInterrupted(_runtime.Interrupted):
    """SIGINT or SIGTERM stopped the conversion; ``summary`` tells what was written."""


@dataclasses.dataclass(frozen=True)
class ConvertTask:
    """The work of one process: ``text``, whole games of the file ``source`` (block
    ``part`` of it), the first numbered ``first_number`` and beginning at byte
    ``first_offset`` of the file's text; shards named ``<name>-<part>-<k>.npz`` in the
    folder ``out``, with ``name`` the file's shard name (by default ``source`` without
    its suffixes), ``path`` and ``block_bytes`` recorded in each shard's metadata."""

    text: bytes
    source: str
    part: int
    out: str
    first_number: int = 1
    first_offset: int = 0
    min_rating: int = 0
    min_plies: int = 1
    positions_per_shard: int = 100_000
    name: str = ""
    path: str = ""
    block_bytes: int = 0
    annotations: bool = False
    encoding: str = "planes"
    move_layout: str = "vorlin"
    result_from_board: bool = False


def _elo(headers: Mapping[str, str], name: str) -> int:
    value = headers.get(name, "")
    return int(value) if value.isdigit() and int(value) < 32768 else -1


@contextlib.contextmanager
def _write_errors(path: str | os.PathLike[str]) -> Iterator[None]:
    """A file that cannot be written as the converter's error, naming it."""
    try:
        yield
    except OSError as error:
        raise ConvertError(f"cannot write {path}: {error.strerror or error}") from None


def _shard_arrays(
    games: Sequence[PgnGame],
    source: str,
    annotations: bool = False,
    *,
    encoding: str = "planes",
    move_layout: str = "vorlin",
    result_from_board: bool = False,
) -> dict[str, Any]:
    """The arrays of a shard of ``games``: the positions moved from, and one row per
    game; with ``annotations`` the evaluations and clocks of the moves too."""
    from vorlin_chess._conversion_arrays import conversion_arrays

    return conversion_arrays(
        games,
        source,
        encoding=encoding,
        move_layout=move_layout,
        annotations=annotations,
        result_from_board=result_from_board,
    )


def _write_arrays(
    path: str | os.PathLike[str],
    arrays: Mapping[str, Any],
    meta: Mapping[str, Any] | None,
    encoding: str = "planes",
    move_layout: str = "vorlin",
) -> int:
    from vorlin_chess import shards

    with _write_errors(path):
        return shards.write_shard(
            path, arrays, encoding=encoding, move_layout=move_layout, meta=meta
        )


def write_shard(
    path: str | os.PathLike[str],
    games: Sequence[PgnGame],
    source: str,
    meta: Mapping[str, Any] | None = None,
    *,
    annotations: bool = False,
    encoding: str = "planes",
    move_layout: str = "vorlin",
    result_from_board: bool = False,
) -> int:
    """Write the positions of ``games`` (each with a result in ``RESULTS``, or with
    ``result_from_board`` a final position that decides it) as one shard of
    :mod:`vorlin_chess.shards` in ``encoding`` and ``move_layout``, with ``meta`` (JSON)
    added to its metadata when given, and with ``annotations`` the ``eval_cp``,
    ``eval_mate`` and ``clock`` of each position. It is written atomically, and the same
    games give the same bytes. Raises :class:`ConvertError` naming the file when it
    cannot be written, and leaves no temporary file. Returns the number of positions."""
    arrays = _shard_arrays(
        games,
        source,
        annotations,
        encoding=encoding,
        move_layout=move_layout,
        result_from_board=result_from_board,
    )
    return _write_arrays(path, arrays, meta, encoding, move_layout)


def _identity(
    min_rating: int,
    min_plies: int,
    positions_per_shard: int,
    block_bytes: int,
    annotations: bool = False,
    encoding: str = "planes",
    move_layout: str = "vorlin",
    result_from_board: bool = False,
) -> dict[str, Any]:
    """What a resumed conversion must share with the one that wrote the folder: the
    settings that decide the shards' bytes (``annotations``, ``encoding``,
    ``move_layout`` and ``result_from_board`` only when not the defaults, so that the
    folders of earlier conversions resume)."""
    from vorlin_chess.shards import FORMAT_VERSION

    identity: dict[str, Any] = {
        "format_version": FORMAT_VERSION,
        "library_version": _runtime.library_version(),
        "min_rating": min_rating,
        "min_plies": min_plies,
        "positions_per_shard": positions_per_shard,
        "block_bytes": block_bytes,
    }
    if annotations:
        identity["annotations"] = True
    if encoding != "planes":
        identity["encoding"] = encoding
    if move_layout != "vorlin":
        identity["move_layout"] = move_layout
    if result_from_board:
        identity["result_from_board"] = True
    return identity


def _stem(file_name: str) -> str:
    """A file's name without its compression suffix and ``.pgn``."""
    if file_name.endswith(_COMPRESSIONS):
        file_name = file_name.rsplit(".", 1)[0]
    if file_name.lower().endswith(".pgn"):
        file_name = file_name[:-4]
    return file_name or "pgn"


def convert_task(task: ConvertTask) -> Summary:
    """Convert the games of one task into shards in ``task.out``."""
    from vorlin_chess.shards import Summary

    start = time.perf_counter()
    summary = Summary(bytes=len(task.text), conversion=True)

    def wanted(headers: Mapping[str, str]) -> bool:
        summary.read += 1
        if (
            task.min_rating > 0
            and min(_elo(headers, "WhiteElo"), _elo(headers, "BlackElo")) < task.min_rating
        ):
            summary.filtered += 1
            return False
        return True

    name = task.name or _stem(task.source)
    identity = _identity(
        task.min_rating,
        task.min_plies,
        task.positions_per_shard,
        task.block_bytes,
        encoding=task.encoding,
        move_layout=task.move_layout,
        result_from_board=task.result_from_board,
    )
    pending: list[PgnGame] = []
    pending_positions = 0
    # No FEN text: the positions are replayed from each game's start and moves.
    reader = _native_reader(
        comments=False,
        headers_filter=wanted,
        fens=False,
        annotations=task.annotations,
        first_number=task.first_number,
        first_offset=task.first_offset,
    )
    game: PgnGame
    for game in [*reader.feed(task.text), *reader.finish()]:
        if _runtime.stop_requested():
            raise _runtime.Stopped
        if game.errors:
            summary.faulty += 1
        elif game.result not in RESULTS and not (
            task.result_from_board and _decided_by_board(game)
        ):
            summary.unfinished += 1
        elif len(game.moves) < task.min_plies:
            summary.short += 1
        else:
            pending.append(game)
            pending_positions += len(game.moves)
            if pending_positions >= task.positions_per_shard:
                _write_games(task, name, identity, pending, summary)
                pending, pending_positions = [], 0
    _write_games(task, name, identity, pending, summary)
    summary.seconds = time.perf_counter() - start
    return summary


def _decided_by_board(game: PgnGame) -> bool:
    """Whether the game's final position ends it (checkmate, stalemate, ...)."""
    from vorlin_chess._conversion_arrays import UNDECIDED, board_results

    return bool(board_results([game])[0] != UNDECIDED)


def _write_games(
    task: ConvertTask,
    name: str,
    identity: dict[str, Any],
    games: list[PgnGame],
    summary: Summary,
) -> None:
    """Write the next shard of a task, of ``games`` (when there are any), and count it."""
    if not games:
        return
    shard = f"{name}-{task.part:05d}-{summary.shards:04d}.npz"
    meta = {
        **identity,
        "encoding": task.encoding,
        "move_layout": task.move_layout,
        "name": name,
        "source": task.source,
        "path": task.path,
        "part": task.part,
        "shard": summary.shards,
        "first_game": games[0].number,
        "game_count": len(games),
    }
    arrays = _shard_arrays(
        games,
        task.source,
        task.annotations,
        encoding=task.encoding,
        move_layout=task.move_layout,
        result_from_board=task.result_from_board,
    )
    _write_arrays(Path(task.out) / shard, arrays, meta, task.encoding, task.move_layout)
    summary.add_shard(arrays)
