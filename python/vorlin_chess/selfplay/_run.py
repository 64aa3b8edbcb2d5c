"""A self-play run: its work described to the runtime, on this machine or on Ray."""

from __future__ import annotations

import os
from collections import Counter
from pathlib import Path
from typing import Unpack

from vorlin_chess import _runtime
from vorlin_chess.selfplay._config import _Config, _config, _Options
from vorlin_chess.selfplay._player import _concatenate
from vorlin_chess.selfplay._policies import Arrays, RunInterrupted, SelfPlayError
from vorlin_chess.selfplay._shards import (
    _Context,
    _prepare_folder,
    _shard_name,
    _start,
    _Task,
    _tasks,
    _write_shard,
)
from vorlin_chess.shards import Summary


class _Shards:
    """The plan of a run: its missing shards as tasks; the counts of the shards workers
    write, and the parts of those spread over several, which are written here."""

    unit = "game"

    def __init__(self, folder: Path, config: _Config, missing: list[int]) -> None:
        self.summary = Summary(present=config.shards - len(missing))
        self.total = sum(len(config.shard_games(shard)) for shard in missing)
        self._folder = folder
        self._config = config
        self._missing = missing
        self._parts: dict[int, dict[int, Arrays]] = {}
        self._left: Counter[int] = Counter()

    def tasks(self, slots: int) -> list[_Task]:
        tasks = _tasks(self._config, self._missing, slots)
        self._left = Counter(task.shard for task in tasks)
        return tasks

    def receive(self, task: _Task, result: Arrays | Summary) -> int:
        if isinstance(result, Summary):
            self.summary.add(result)
            return task.count
        self._parts.setdefault(task.shard, {})[task.first] = result
        self._left[task.shard] -= 1
        if self._left[task.shard] == 0:
            pieces = self._parts.pop(task.shard)
            arrays = _concatenate([pieces[first] for first in sorted(pieces)])
            _write_shard(self._folder, self._config, task.shard, arrays)
            self.summary.add_shard(arrays)
        return task.count


def _failed(task: _Task) -> str:
    return f"{_shard_name(task.shard)} could not be played"


def _play(
    folder: Path, config: _Config, place: _runtime.Place, overwrite: bool, progress: bool
) -> Summary:
    """A run of checked settings, where ``place`` says."""
    job = _runtime.Job(
        # Absolute for Ray: a Ray worker runs in a folder of its own.
        _Context(config, folder.absolute() if place.backend == "ray" else folder),
        _start,
        _Task.describe,
        _failed,
        SelfPlayError,
        RunInterrupted,
        _runtime.Wording("playing", "playing them again", "run()"),
        "the policy or evaluator must be picklable (a function of an importable module) "
        "when workers > 1",
    )

    def prepare() -> _Shards:
        return _Shards(folder, config, _prepare_folder(folder, config, overwrite))

    return _runtime.run(job, folder, prepare, place, progress)


def run(
    out: str | os.PathLike[str], games: int, *, workers: int = 1, **options: Unpack[_Options]
) -> Summary:
    """Play ``games`` games and write their shards into the folder ``out``, with
    ``workers`` processes (1: in this process; 0: one per core), at most
    ``games_in_flight`` games at once in each. ``move_layout`` numbers the moves:
    ``"vorlin"`` (:mod:`vorlin_chess.policy`), ``"alphazero"`` or ``"leela"``;
    ``encoding`` is what a batched policy sees and the shards keep of each position:
    ``"planes"`` (piece planes), ``"chess_v6"`` or ``"alphazero"`` (the observations of
    :mod:`vorlin_chess.observations`, which number moves as ``"alphazero"`` does);
    ``targets`` stores the policy's distributions (``"sparse"`` or ``"dense"``).
    The defaults: ``seed=0``, ``fen`` the start position, ``max_plies=400``,
    ``games_per_shard=100``, ``policy=random_policy``, ``games_in_flight=256``,
    ``encoding="planes"``, ``move_layout="vorlin"``, ``targets="none"``,
    ``claim_draw=False``, no search, ``overwrite=False``, ``progress=True``.

    ``search`` (``"mcts"``, AlphaZero's PUCT, or ``"gumbel"``) plays instead of a policy:
    each step searches every game in flight in a worker together, ``simulations`` per
    move, with root noise, over ``evaluator(observations, legal_masks) -> (logits,
    values)`` (see :class:`vorlin_chess.search.MCTS`; :func:`uniform_evaluator` by
    default). The evaluator sees the alphazero observations (chess_v6's with that
    encoding) and scores moves in the run's layout (AlphaZero's for ``"vorlin"``). With
    mcts the first ``temperature_plies`` plies of a game draw their move with probability
    proportional to visits ** (1 / ``temperature``), and the later ones play the most
    visited; Gumbel plays the search's own choice, which its root noise already samples.
    The search's ``policy`` is the position's target and its root value, from the side
    to move's view, is stored as ``root_value``. ``search_options`` sets ``c_puct``,
    ``fpu_reduction``, ``dirichlet_alpha``, ``dirichlet_fraction``,
    ``considered_actions`` (Gumbel) and ``leaves_per_game`` (the most leaves of one game
    per network batch, 8 by default); the manifest records them all with the evaluator's
    name and version, by the same rules as a policy's.

    Shards already in ``out`` from the same command are kept and only the missing ones
    played; ``overwrite`` starts over. The folder's manifest records the policy by a name
    that a rerun must match: the policy's ``name`` attribute if it has one (give one to an
    instance or a bound method), else ``module:qualified name``, for a
    ``functools.partial`` with the reprs of its arguments; and its ``version`` attribute
    (a text or number: a hash of its weights, say), so that a rerun with other weights
    is refused instead of mixing two networks in one folder. A policy or evaluator must be
    picklable (a function of an importable module, a partial of one, an instance of an
    importable class) when ``workers`` > 1.

    Raises :class:`SelfPlayError` when the folder cannot be written or belongs to another
    run, and :class:`RunInterrupted` after SIGINT or SIGTERM, once the complete shards are
    safe. An exception raised by the policy ends the run and is raised here, from a
    worker process with the worker's traceback as its ``__cause__`` (a RuntimeError
    naming its type when it cannot be pickled), so that it shows the policy's frames.
    """
    config = _config(games, **options)
    count = _runtime.worker_count(workers)
    overwrite, progress = options.get("overwrite", False), options.get("progress", True)
    return _play(Path(out), config, _runtime.Place("processes", count), overwrite, progress)


def run_on_ray(
    out: str | os.PathLike[str],
    games: int,
    *,
    address: str | None = None,
    num_cpus: int | None = None,
    **options: Unpack[_Options],
) -> Summary:
    """:func:`run` on a Ray cluster, with the same shards and guarantees: games handed
    out in tasks, each shard written by the task that plays it (so ``out`` must be a
    folder every node of the cluster sees), or here from its parts when there are
    fewer shards than CPUs. A cluster this process
    is already connected to is used as it is; otherwise ``address`` names one to connect
    to (``"auto"``, ``"ray://host:10001"``) and None starts a local one with
    ``num_cpus`` CPUs (all by default) for this run."""
    config = _config(games, **options)
    overwrite, progress = options.get("overwrite", False), options.get("progress", True)
    place = _runtime.Place("ray", 1, address, num_cpus)
    return _play(Path(out), config, place, overwrite, progress)
