"""Self-play's shards on disk, and the tasks that play them in a worker."""

from __future__ import annotations

import importlib
import os
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
from vorlin_chess._runtime import claim_folder
from vorlin_chess.selfplay._config import _Config
from vorlin_chess.selfplay._player import _Player
from vorlin_chess.selfplay._policies import Arrays, SelfPlayError
from vorlin_chess.shards import Ending, Summary, write_shard
from vorlin_chess.shards import load_shard as _load_shard
from vorlin_chess.shards import shard_metadata as _shard_metadata


def _shard_name(shard: int) -> str:
    return f"shard-{shard:05d}.npz"


_MANIFEST = "selfplay.json"


def _write_shard(folder: Path, config: _Config, shard: int, arrays: Arrays) -> None:
    games = config.shard_games(shard)
    meta = {
        **config.identity(),
        "shard": shard,
        "first_game": games.start,
        "game_count": len(games),
        "command": config.command(),
        "endings": [ending.name for ending in Ending],
    }
    # Each position points at its game's row of the per-game arrays.
    rows = np.repeat(np.arange(len(games), dtype=np.int32), arrays["game_plies"])
    path = folder / _shard_name(shard)
    try:
        write_shard(
            path,
            {**arrays, "game": rows},
            encoding=config.encoding,
            move_layout=config.move_layout,
            meta=meta,
            targets=None if config.targets == "none" else config.targets,
        )
    except OSError as error:
        raise SelfPlayError(f"cannot write {path}: {error.strerror or error}") from None


def shard_metadata(path: str | os.PathLike[str]) -> dict[str, Any]:
    """The metadata of a shard (:func:`vorlin_chess.shards.shard_metadata`): format and
    library version, encoding, move layout and targets, seed, policy or search, the
    command that writes it, its games and the names of the endings. Raises
    :class:`vorlin_chess.shards.ShardError` (a ValueError) for a file that is not a shard
    of this format."""
    return _shard_metadata(path)


def load_shard(path: str | os.PathLike[str], *, dense_targets: bool = False) -> Arrays:
    """The arrays of a shard (:func:`vorlin_chess.shards.load_shard`): ``planes``
    unpacked to ``(N, 12, 64)`` booleans, the ``observations`` of chess_v6 to
    ``(N, 8, 8, 111)`` booleans and those of alphazero to float32, as the policy saw
    them; ``game`` the number of each position's game, as ``game_number`` counts them;
    the targets as the run wrote them, or with ``dense_targets`` spread to an
    ``(N, action_size)`` ``target``."""
    arrays = _load_shard(path, dense_targets=True if dense_targets else None)
    arrays["game"] = arrays["game_number"][arrays["game"]].astype(np.int32)
    return arrays


def _shard_is_whole(path: Path, shard: int, identity: dict[str, Any]) -> bool:
    try:
        meta = shard_metadata(path)
    except (OSError, ValueError):
        return False
    return meta.get("shard") == shard and all(meta.get(k) == v for k, v in identity.items())


def _prepare_folder(folder: Path, config: _Config, overwrite: bool) -> list[int]:
    """Check the folder before any game is played and write its manifest; the shards
    still to play."""
    identity = config.identity()
    claim_folder(folder, identity, _MANIFEST, "shard-*.npz", overwrite, SelfPlayError)
    missing = []
    for shard in range(config.shards):
        path = folder / _shard_name(shard)
        if not (path.exists() and _shard_is_whole(path, shard, identity)):
            missing.append(shard)
    return missing


# ---------------------------------------------------------------------------------------
# Tasks


@dataclass(frozen=True)
class _Task:
    """Games ``first`` to ``first + count - 1``, all of shard ``shard``."""

    shard: int
    first: int
    count: int

    def describe(self) -> str:
        return f"games {self.first}-{self.first + self.count - 1} of {_shard_name(self.shard)}"


def _tasks(config: _Config, shards: list[int], workers: int) -> list[_Task]:
    """A task per shard, when there are shards enough for every worker: each is written
    where it is played. Otherwise the shards' games cut into tasks small enough to keep
    every worker busy and no larger than a worker's games in flight."""
    if len(shards) >= workers:
        return [
            _Task(shard, config.shard_games(shard).start, len(config.shard_games(shard)))
            for shard in shards
        ]
    games = sum(len(config.shard_games(shard)) for shard in shards)
    size = max(1, min(config.games_in_flight, -(-games // max(1, workers))))
    tasks = []
    for shard in shards:
        span = config.shard_games(shard)
        tasks += [
            _Task(shard, first, min(size, span.stop - first))
            for first in range(span.start, span.stop, size)
        ]
    return tasks


def _deliver(folder: Path, config: _Config, first: int, arrays: Arrays) -> Arrays | Summary:
    """What the player of a task sends back: a whole shard written, as its counts; the
    positions of a part of a shard, for the parent to write with the other parts."""
    shard = first // config.games_per_shard
    if arrays["game_plies"].size < len(config.shard_games(shard)):
        return arrays
    _write_shard(folder, config, shard, arrays)
    written = Summary()
    written.add_shard(arrays)
    return written


def _player(config: _Config) -> Any:
    """The player of a worker (or of the calling process): the native one where it
    plays the configuration (the random policy, batched policies), else the Python one."""
    native_play = importlib.import_module("vorlin_chess._native_play")
    return native_play.NativePlayer(config) if native_play.supports(config) else _Player(config)


@dataclass(frozen=True)
class _Context:
    """What every worker of a run is given: the settings, and the folder it writes to."""

    config: _Config
    folder: Path


class _Playing:
    """A worker's handler: plays the games of its tasks together, writes each whole shard
    and gives back its counts, or the positions of a part of a shard."""

    def __init__(self, context: _Context) -> None:
        self._context = context
        self._player = _player(context.config)
        self._keys: dict[int, int] = {}  # a task's first game: its key

    @property
    def busy(self) -> bool:
        return bool(self._player.tasks)

    def add(self, key: int, task: _Task) -> None:
        self._keys[task.first] = key
        self._player.add(task.first, task.count)

    def step(self) -> list[tuple[int, Arrays | Summary]]:
        config, folder = self._context.config, self._context.folder
        return [
            (self._keys.pop(first), _deliver(folder, config, first, arrays))
            for first, arrays in self._player.step()
        ]


def _start(context: _Context) -> _Playing:
    return _Playing(context)
