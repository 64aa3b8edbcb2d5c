"""A block of PGN text converted into shards, in a worker or here."""

from __future__ import annotations

import contextlib
import dataclasses
import os
import time
from collections.abc import Iterator, Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

from vorlin_chess import _native, _runtime
from vorlin_chess.pgn._reader import PgnGame, _game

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


def _annotation_arrays(games: Sequence[PgnGame]) -> dict[str, Any]:
    """Per position moved from, the ``[%eval]`` and ``[%clk]`` of the move played from it
    (the evaluation after that move, as the online databases attach it), the whole
    numbers clipped to int32 beside the sentinel."""
    import numpy as np
    from vorlin_chess.shards import EVAL_MISSING

    top = 2**31 - 1
    cp, mate, clock = [], [], []
    for game in games:
        assert game.evals is not None and game.clocks is not None  # read with annotations
        for evaluation, seconds in zip(game.evals, game.clocks, strict=True):
            pawns, mates = evaluation or (None, None)
            cp.append(EVAL_MISSING if pawns is None else max(-top, min(top, pawns)))
            mate.append(EVAL_MISSING if mates is None else max(-top, min(top, mates)))
            clock.append(np.nan if seconds is None else seconds)
    return {
        "eval_cp": np.array(cp, dtype=np.int32),
        "eval_mate": np.array(mate, dtype=np.int32),
        "clock": np.array(clock, dtype=np.float32),
    }


def _shard_arrays(
    games: Sequence[PgnGame], source: str, annotations: bool = False
) -> dict[str, Any]:
    """The arrays of a shard of ``games``: the positions moved from, and one row per
    game; with ``annotations`` the evaluations and clocks of the moves too."""
    import numpy as np
    from vorlin_chess.planes import planes_from_fens
    from vorlin_chess.policy import move_to_index

    fens = [fen for game in games for fen in game.fens or ()]
    results = [RESULTS[game.result] for game in games]
    counts = [len(game.moves) for game in games]
    extra = _annotation_arrays(games) if annotations else {}
    return {
        **extra,
        "planes": planes_from_fens(fens),
        "turn": np.array([fen.split(" ", 2)[1] == "b" for fen in fens], dtype=np.uint8),
        "move": np.array([move_to_index(m) for game in games for m in game.moves], dtype=np.int16),
        "result": np.repeat(np.array(results, dtype=np.int8), counts),
        "game": np.repeat(np.arange(len(games), dtype=np.int32), counts),
        "game_number": np.array([game.number for game in games], dtype=np.int64),
        "game_offset": np.array([game.offset for game in games], dtype=np.int64),
        "game_white_elo": np.array([_elo(g.headers, "WhiteElo") for g in games], dtype=np.int16),
        "game_black_elo": np.array([_elo(g.headers, "BlackElo") for g in games], dtype=np.int16),
        "game_result": np.array(results, dtype=np.int8),
        "game_time_control": np.array(
            [g.headers.get("TimeControl", "") for g in games], dtype=np.str_
        ),
        "source": np.array(source, dtype=np.str_),
    }


def _write_arrays(
    path: str | os.PathLike[str], arrays: Mapping[str, Any], meta: Mapping[str, Any] | None
) -> int:
    from vorlin_chess import shards

    with _write_errors(path):
        return shards.write_shard(path, arrays, encoding="planes", move_layout="vorlin", meta=meta)


def write_shard(
    path: str | os.PathLike[str],
    games: Sequence[PgnGame],
    source: str,
    meta: Mapping[str, Any] | None = None,
    *,
    annotations: bool = False,
) -> int:
    """Write the positions of ``games`` (each with ``fens``, a result in ``RESULTS``)
    as one shard of :mod:`vorlin_chess.shards` (encoding ``planes``, move layout
    ``vorlin``), with ``meta`` (JSON) added to its metadata when given, and with
    ``annotations`` the ``eval_cp``, ``eval_mate`` and ``clock`` of each position. It is written
    atomically, and the same games give the same bytes. Raises :class:`ConvertError`
    naming the file when it cannot be written, and leaves no temporary file. Returns
    the number of positions."""
    return _write_arrays(path, _shard_arrays(games, source, annotations), meta)


def _identity(
    min_rating: int,
    min_plies: int,
    positions_per_shard: int,
    block_bytes: int,
    annotations: bool = False,
) -> dict[str, Any]:
    """What a resumed conversion must share with the one that wrote the folder: the
    settings that decide the shards' bytes (``annotations`` only when set, so that the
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
        task.min_rating, task.min_plies, task.positions_per_shard, task.block_bytes
    )
    pending: list[PgnGame] = []
    pending_positions = 0
    reader = _native.PgnReader(
        False, wanted, True, task.first_number, task.first_offset, task.annotations
    )
    for record in [*reader.feed(task.text), *reader.finish()]:
        if _runtime.stop_requested():
            raise _runtime.Stopped
        game = _game(record)
        if game.errors:
            summary.faulty += 1
        elif game.result not in RESULTS:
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
        "encoding": "planes",
        "move_layout": "vorlin",
        "name": name,
        "source": task.source,
        "path": task.path,
        "part": task.part,
        "shard": summary.shards,
        "first_game": games[0].number,
        "game_count": len(games),
    }
    arrays = _shard_arrays(games, task.source, task.annotations)
    _write_arrays(Path(task.out) / shard, arrays, meta)
    summary.add_shard(arrays)
