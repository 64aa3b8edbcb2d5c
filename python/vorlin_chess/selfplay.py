"""Self-play training data: play games and write their positions as NumPy shards.

    python -m vorlin_chess.selfplay --games 1000 --out data/ --workers 4
    python -m vorlin_chess.selfplay --games 100000 --out data/ --ray auto

Each game starts from one FEN text (the start position by default) and goes on until
the rules of the game end it (checkmate, stalemate, insufficient material, seventy-five
moves, fivefold repetition; with ``claim_draw`` also the fifty-move rule and threefold
repetition) or the ply cap. Moves come from a policy, of one of two kinds:

- per move, ``policy(board, legal_moves, rng) -> move``, called once per position
  (uniformly random by default);
- batched (marked with :func:`batched`), ``policy(batch) -> moves or distributions``,
  called once per step with a :class:`Batch` of every game in flight in a worker;

or from a tree search (``search="mcts"`` or ``"gumbel"``) of every game in flight in a
worker at once, over a network given as ``evaluator`` (see :mod:`vorlin_chess.search`).

Games are numbered from 0; game ``g`` draws from ``random.Random(f"{seed}/{g}")`` and
shard ``k`` holds games ``k * games_per_shard`` onward, so the same seed gives the same
shards whatever the number of workers, on one machine or on a cluster. A worker plays
whole shards and writes them itself, sending the parent only their counts; only a run
with fewer shards to play than workers spreads each shard's games over the workers,
whose positions then come back to the parent, which writes the shard.

A run survives interruption: every shard is written under a temporary name, flushed and
renamed, a rerun of the same command plays only the shards that are missing, and
Ctrl-C or SIGTERM stops the run within moments, keeping the complete shards. The shards
are those of :mod:`vorlin_chess.shards` (compact observations, one writer and reader);
:func:`load_shard` reads them with self-play's names.

Needs NumPy; shows a progress bar when tqdm is installed (``pip install
"vorlin_chess[selfplay]"``); Ray for clusters (``pip install "vorlin_chess[ray]"``).
"""

from __future__ import annotations

import argparse
import contextlib
import ctypes
import functools
import hashlib
import importlib
import importlib.metadata
import importlib.util
import json
import math
import multiprocessing
import multiprocessing.connection
import os
import pickle
import random
import re
import signal
import sys
import threading
import time
import traceback
import types
from collections import Counter, deque
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, Literal, NoReturn, Protocol, TypeAlias, cast

import numpy as np
import numpy.typing as npt
from vorlin_chess import Board
from vorlin_chess.game import Game
from vorlin_chess.observations import observations as game_observations
from vorlin_chess.planes import planes
from vorlin_chess.policy import POLICY_SIZE, index_to_move, move_to_index
from vorlin_chess.shards import (
    FORMAT_VERSION,
    LAYOUTS,
    MOVE_LAYOUTS,
    TEMPORARY_SUFFIX,
    Ending,
    Summary,
    encode_observations,
    write_atomically,
    write_shard,
)
from vorlin_chess.shards import load_shard as _load_shard
from vorlin_chess.shards import shard_metadata as _shard_metadata

if TYPE_CHECKING:
    from vorlin_chess.search import Evaluate

__all__ = [
    "Batch",
    "BatchPolicy",
    "Ending",
    "FORMAT_VERSION",
    "Policy",
    "RunInterrupted",
    "SelfPlayError",
    "Summary",
    "batched",
    "load_shard",
    "main",
    "random_policy",
    "run",
    "run_on_ray",
    "shard_metadata",
    "uniform_evaluator",
]

START_FEN = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -"

Arrays: TypeAlias = dict[str, npt.NDArray[Any]]
Policy: TypeAlias = Callable[[Board, list[str], random.Random], str]


class SelfPlayError(Exception):
    """A run that cannot go on: a folder that cannot be written, a folder of another
    run, a shard whose worker died twice."""


class _UnpicklablePolicy(ValueError):
    """A policy that worker processes cannot be sent: an error in the arguments."""


class _UsageError(ValueError):
    """A command's argument that names nothing usable."""


class RunInterrupted(KeyboardInterrupt):
    """SIGINT or SIGTERM stopped the run; ``summary`` tells what was written."""

    def __init__(self, signal_number: int, summary: Summary) -> None:
        super().__init__(signal.Signals(signal_number).name)
        self.signal_number = signal_number
        self.summary = summary


@dataclass(frozen=True)
class Batch:
    """Every game in flight in one worker at one step, in a fixed order.

    ``observations`` are the run's encoding of each position (read only): ``(n, 12,
    64)`` bool piece planes, or from the side to move's view ``(n, 8, 8, 111)`` bool
    (chess_v6) or ``(n, 8, 8, 119)`` float32 (alphazero), see
    :mod:`vorlin_chess.observations`,
    ``legal_masks`` the ``(n, layout size)`` booleans of the legal moves in the run's
    move layout (read only),
    ``games`` the games themselves (for search), ``numbers`` the game numbers and
    ``rngs`` each game's random generator.

    The two arrays are read only because they are read again after the call (and not
    copied for it): ``torch.from_numpy`` on them warns, once per process, that the
    tensor would be writable. Take a copy (``torch.tensor(batch.legal_masks)``), or a
    converted array (``batch.observations.astype(np.float32)`` is one), for PyTorch.
    """

    observations: npt.NDArray[Any]
    legal_masks: npt.NDArray[np.bool_]
    games: Sequence[Game]
    numbers: npt.NDArray[np.int64]
    rngs: Sequence[random.Random]

    def __len__(self) -> int:
        return len(self.numbers)


class BatchPolicy(Protocol):
    """``policy(batch)`` gives, for every game of the batch in order, either the moves
    (an ``(n,)`` integer array of move indices, or move texts), or an ``(n, layout
    size)`` array of scores over the moves, which are restricted to the legal
    ones, normalised and sampled with each game's generator; or a pair ``(moves,
    distributions)`` to play the moves and record the distributions."""

    batched: bool

    def __call__(self, batch: Batch, /) -> Any: ...


def batched(policy: Callable[[Batch], Any]) -> BatchPolicy:
    """Mark ``policy`` as batched: called once per step with a :class:`Batch`.

    Gives a wrapper that calls ``policy`` and keeps the mark however it is pickled
    (worker processes get their policy pickled), so any callable will do: a function, a
    ``functools.partial``, a bound method, an instance with ``__call__``. Its ``name``
    and ``version`` (see :func:`run`) are those of ``policy``."""
    if isinstance(policy, _Batched):
        return policy
    return _Batched(policy)


class _Batched:
    """A batched policy: ``policy`` with the mark :class:`_Player` looks for."""

    batched = True

    def __init__(self, policy: Callable[[Batch], Any]) -> None:
        self.__wrapped__ = policy
        # The name, docs and attributes of the policy (name and version among them).
        functools.update_wrapper(self, policy)

    def __call__(self, batch: Batch, /) -> Any:
        return self.__wrapped__(batch)

    def __repr__(self) -> str:
        return f"batched({self.__wrapped__!r})"

    def __reduce__(self) -> str | tuple[Any, ...]:
        # As a decorator it replaces the function under the function's name: pickled by
        # that name then, as the function would be; otherwise with the policy inside.
        module = sys.modules.get(getattr(self, "__module__", ""))
        qualname = getattr(self, "__qualname__", "")
        found: Any = module
        for part in qualname.split(".") if module is not None else ():
            found = getattr(found, part, None)
        if found is self:
            return qualname
        state = {key: value for key, value in self.__dict__.items() if key != "__wrapped__"}
        return _Batched, (self.__wrapped__,), state


def random_policy(board: Board, legal_moves: list[str], rng: random.Random) -> str:
    """A uniformly random legal move."""
    return rng.choice(legal_moves)


def uniform_evaluator(
    observations: npt.NDArray[Any], legal_masks: npt.NDArray[np.bool_]
) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]:
    """The evaluator of a search run without a network: equal logits for every move and
    a value of 0 for every position."""
    count, size = legal_masks.shape
    return np.zeros((count, size), np.float32), np.zeros(count, np.float32)


# The search settings a run may change, with their defaults (the tree search's own,
# apart from leaves_per_game, which a search that should give the same bytes whatever
# games share a worker must set).
SEARCH_DEFAULTS: dict[str, Any] = {
    "c_puct": 1.25,
    "fpu_reduction": 0.0,
    "dirichlet_alpha": 0.3,
    "dirichlet_fraction": 0.25,
    "considered_actions": 16,
    "leaves_per_game": 8,
}


# A repr that shows where an object lives in memory: not the same in another run.
_ADDRESS = re.compile(r" at 0x[0-9a-fA-F]+")


def _declared(policy: Any, attribute: str) -> Any:
    """The ``name`` or ``version`` a policy declares: its own, else that of what it
    wraps (:func:`batched`, ``functools.wraps``), of the instance of a bound method and,
    for a version, of a ``functools.partial``'s function; None when there is none."""
    seen: set[int] = set()
    while policy is not None and id(policy) not in seen:
        seen.add(id(policy))
        value = getattr(policy, attribute, None)
        if value is not None and not callable(value):
            return value
        if isinstance(policy, types.MethodType):
            policy = policy.__self__
        elif isinstance(policy, functools.partial) and attribute == "version":
            policy = policy.func
        else:
            policy = getattr(policy, "__wrapped__", None)
    return None


def _policy_name(policy: Callable[..., Any]) -> str:
    """The name a run's manifest and shards record for its policy, the same in every run
    for the same policy: the ``name`` it declares, else ``module:qualified name``, for a
    ``functools.partial`` its function's name with the arguments' reprs. A policy with no
    such name (an instance without ``name``, an argument whose repr is an address) gets its
    repr, which names an address, so that a rerun refuses to resume with it."""
    name = _declared(policy, "name")
    if isinstance(name, str) and name:
        return name
    if isinstance(policy, _Batched):
        return _policy_name(policy.__wrapped__)
    if isinstance(policy, functools.partial):
        arguments = [repr(value) for value in policy.args]
        arguments += [f"{key}={value!r}" for key, value in policy.keywords.items()]
        if not any(_ADDRESS.search(text) for text in arguments):
            return f"{_policy_name(policy.func)}({', '.join(arguments)})"
    qualname = getattr(policy, "__qualname__", None)
    if isinstance(qualname, str) and not isinstance(policy, types.MethodType):
        return f"{getattr(policy, '__module__', '?')}:{qualname}"
    return repr(policy)


def _policy_version(policy: Callable[..., Any]) -> Any:
    """The ``version`` a policy declares (of its code, of its weights), as JSON keeps it."""
    version = _declared(policy, "version")
    if version is None or isinstance(version, (str, int, float, bool)):
        return version
    return str(version)


def _library_version() -> str:
    try:
        return importlib.metadata.version("vorlin_chess")
    except importlib.metadata.PackageNotFoundError:
        return "unknown"


# ---------------------------------------------------------------------------------------
# What a run plays and writes


@dataclass(frozen=True)
class _Search:
    """How a search run chooses its moves: ``kind`` ``"mcts"`` or ``"gumbel"``, the
    simulations per move, the evaluator (and the name and version it is recorded by),
    the temperature schedule and the settings of :data:`SEARCH_DEFAULTS`."""

    kind: Literal["mcts", "gumbel"]
    simulations: int
    evaluator: Callable[..., Any]
    evaluator_name: str
    evaluator_version: Any
    temperature_plies: int
    temperature: float
    options: tuple[tuple[str, Any], ...]

    def _used_options(self) -> list[tuple[str, Any]]:
        # considered_actions is Gumbel's alone: an MCTS run does not depend on it.
        return [
            (key, value)
            for key, value in self.options
            if key != "considered_actions" or self.kind == "gumbel"
        ]

    def identity(self) -> dict[str, Any]:
        recorded: dict[str, Any] = {
            "kind": self.kind,
            "simulations": self.simulations,
            "evaluator": self.evaluator_name,
            "evaluator_version": self.evaluator_version,
            **dict(self._used_options()),
        }
        if self.kind == "mcts":  # Gumbel plays the search's own choice at every ply
            recorded.update(temperature_plies=self.temperature_plies, temperature=self.temperature)
        return recorded

    def command(self) -> list[str]:
        words = ["--search", self.kind, "--simulations", str(self.simulations)]
        words += ["--evaluator", self.evaluator_name]
        if self.kind == "mcts":
            words += ["--temperature-plies", str(self.temperature_plies)]
            words += ["--temperature", repr(self.temperature)]
        for key, value in self._used_options():
            words += [f"--{key.replace('_', '-')}", repr(value)]
        return words


@dataclass(frozen=True)
class _Config:
    """Everything that decides the bytes of the shards, and the policy that plays."""

    games: int
    seed: int
    fen: str
    max_plies: int
    games_per_shard: int
    encoding: str
    move_layout: str
    targets: Literal["none", "sparse", "dense"]
    claim_draw: bool
    policy: Callable[..., Any]
    policy_name: str
    games_in_flight: int
    policy_version: Any = None
    search: _Search | None = None

    @property
    def shards(self) -> int:
        return -(-self.games // self.games_per_shard)

    def shard_games(self, shard: int) -> range:
        first = shard * self.games_per_shard
        return range(first, min(first + self.games_per_shard, self.games))

    def identity(self) -> dict[str, Any]:
        """What a resumed run must share with the run that wrote the folder."""
        return {
            "format_version": FORMAT_VERSION,
            "library_version": _library_version(),
            "encoding": self.encoding,
            "move_layout": self.move_layout,
            "targets": self.targets,
            "seed": self.seed,
            "fen": self.fen,
            "games": self.games,
            "games_per_shard": self.games_per_shard,
            "max_plies": self.max_plies,
            "claim_draw": self.claim_draw,
            "policy": None if self.search else self.policy_name,
            "policy_version": None if self.search else self.policy_version,
            "search": self.search.identity() if self.search else None,
        }

    def command(self) -> list[str]:
        """The command that writes these shards (worker counts and the folder do not
        change them, so they are left out)."""
        words = [
            "vorlin-selfplay",
            "--games",
            str(self.games),
            "--seed",
            str(self.seed),
            "--fen",
            self.fen,
            "--max-plies",
            str(self.max_plies),
            "--games-per-shard",
            str(self.games_per_shard),
            "--encoding",
            self.encoding,
            "--move-layout",
            self.move_layout,
            "--targets",
            self.targets,
        ]
        words += self.search.command() if self.search else ["--policy", self.policy_name]
        return words + (["--claim-draw"] if self.claim_draw else [])


def _config(
    games: int,
    seed: int,
    fen: str,
    max_plies: int,
    games_per_shard: int,
    policy: Callable[..., Any],
    games_in_flight: int,
    encoding: str,
    move_layout: str,
    targets: str,
    claim_draw: bool,
    search: str | None = None,
    simulations: int = 800,
    evaluator: Callable[..., Any] | None = None,
    temperature_plies: int = 30,
    temperature: float = 1.0,
    search_options: dict[str, Any] | None = None,
) -> _Config:
    if games < 0 or max_plies < 0:
        raise ValueError("games and max_plies must not be negative")
    if games_per_shard < 1 or games_in_flight < 1:
        raise ValueError("games_per_shard and games_in_flight must be positive")
    if encoding not in _ENCODINGS:
        raise ValueError(f"unknown encoding {encoding!r}; one of {', '.join(_ENCODINGS)}")
    if move_layout not in MOVE_LAYOUTS:
        raise ValueError(f"unknown move layout {move_layout!r}; one of " + ", ".join(MOVE_LAYOUTS))
    _move_layout(move_layout)  # the side-relative layouts need the encodings module
    if targets not in ("none", "sparse", "dense"):
        raise ValueError(f"targets must be none, sparse or dense, not {targets!r}")
    Game(fen)  # a bad FEN or an invalid position fails here, before any worker starts
    stored = cast(Literal["none", "sparse", "dense"], targets)
    searched = _search_settings(
        search,
        simulations,
        evaluator,
        temperature_plies,
        temperature,
        search_options,
        policy,
        games_in_flight,
        encoding,
        move_layout,
    )
    return _Config(
        games,
        seed,
        fen,
        max_plies,
        games_per_shard,
        encoding,
        move_layout,
        stored,
        claim_draw,
        policy,
        _policy_name(policy),
        games_in_flight,
        _policy_version(policy),
        searched,
    )


def _search_settings(
    search: str | None,
    simulations: int,
    evaluator: Callable[..., Any] | None,
    temperature_plies: int,
    temperature: float,
    options: dict[str, Any] | None,
    policy: Callable[..., Any],
    games_in_flight: int,
    encoding: str,
    move_layout: str,
) -> _Search | None:
    """The search of a run, checked (ValueError or TypeError), or None without one."""
    if search is None:
        if evaluator is not None or options:
            raise ValueError("an evaluator and search options need a search (mcts or gumbel)")
        return None
    if search not in ("mcts", "gumbel"):
        raise ValueError(f"search must be mcts or gumbel, not {search!r}")
    if policy is not random_policy:
        raise ValueError("a search run plays the search's moves: give a network as evaluator")
    if isinstance(simulations, bool) or not isinstance(simulations, int) or simulations < 1:
        raise ValueError(f"simulations must be a positive whole number, not {simulations!r}")
    if isinstance(temperature_plies, bool) or not isinstance(temperature_plies, int):
        raise TypeError(f"temperature_plies must be an int, not {temperature_plies!r}")
    if temperature_plies < 0:
        raise ValueError(f"temperature_plies must not be negative, not {temperature_plies}")
    if isinstance(temperature, bool) or not isinstance(temperature, (int, float)):
        raise TypeError(f"temperature must be a number, not {temperature!r}")
    if not (math.isfinite(temperature) and temperature >= 0):
        raise ValueError(f"temperature must be finite and not negative, not {temperature!r}")
    unknown = sorted(set(options or {}) - set(SEARCH_DEFAULTS))
    if unknown:
        raise ValueError(
            f"unknown search options {', '.join(unknown)}; known: {', '.join(SEARCH_DEFAULTS)}"
        )
    chosen = {**SEARCH_DEFAULTS, **(options or {})}
    evaluate = uniform_evaluator if evaluator is None else evaluator
    if not callable(evaluate):
        raise TypeError(f"evaluator must be callable, not {type(evaluate).__name__}")
    settings = _Search(
        cast(Literal["mcts", "gumbel"], search),
        simulations,
        evaluate,
        _policy_name(evaluate),
        _policy_version(evaluate),
        temperature_plies,
        float(temperature),
        tuple(sorted(chosen.items())),
    )
    _searcher(settings, games_in_flight, encoding, move_layout, False)  # checks the values
    considered = chosen["considered_actions"]
    if isinstance(considered, bool) or not isinstance(considered, int) or considered < 1:
        raise ValueError(f"considered_actions must be a positive whole number, not {considered!r}")
    return settings


# The most positions of one evaluator call in self-play: a network's batch, and 31 MB
# of AlphaZero observations.
_SEARCH_BATCH = 1024


def _search_layout(move_layout: str) -> str:
    """The layout the search runs in: the run's, or AlphaZero's for vorlin_chess.policy's
    absolute indices (the search's layouts are side-relative)."""
    return move_layout if move_layout in ("alphazero", "leela") else "alphazero"


def _searcher(
    settings: _Search, games_in_flight: int, encoding: str, move_layout: str, claim_draw: bool
) -> Any:
    """The tree search of a worker. Each game's tree grows the same whatever games share
    the worker (leaves_per_game), so the batch size decides how the network is batched,
    not what is played: room for every game in flight, up to _SEARCH_BATCH positions."""
    search = importlib.import_module("vorlin_chess.search")
    options = dict(settings.options)
    leaves = options.pop("leaves_per_game")
    options.pop("considered_actions")
    if isinstance(leaves, bool) or not isinstance(leaves, int) or leaves < 1:
        raise ValueError(f"leaves_per_game must be a positive whole number, not {leaves!r}")
    return search.MCTS(
        settings.evaluator,
        encoding="chess_v6" if encoding == "chess_v6" else "alphazero",
        layout=_search_layout(move_layout),
        batch_size=min(1 << 16, max(leaves, min(games_in_flight * leaves, _SEARCH_BATCH))),
        claim_draw=claim_draw,
        leaves_per_game=min(leaves, 1 << 16),
        **options,
    )


# ---------------------------------------------------------------------------------------
# Games and encodings


def _ending(game: Game, claim_draw: bool) -> tuple[Ending, int] | None:
    """How the game ended and the result from White's side, or None while it goes on."""
    end = game.outcome(claim_draw)
    if end is None or end.termination is None:
        return None
    return end.termination, {"white": 1, "black": -1, None: 0}[end.winner]


@dataclass(frozen=True)
class _Encoding:
    """How positions are shown to a batched policy and stored. Observations that need
    the game's history (``history``) are taken at every step and kept in the shard's
    compact form, row by row; the piece planes are made from the positions moved from,
    at the end of the game."""

    observe: Callable[[list[Game], list[Board]], npt.NDArray[Any]]
    history: bool


def _observer(encoding: str) -> Callable[[list[Game], list[Board]], npt.NDArray[Any]]:
    return lambda games, boards: game_observations(games, encoding)


_ENCODINGS: dict[str, _Encoding] = {
    "planes": _Encoding(lambda games, boards: planes(boards), history=False),
    "chess_v6": _Encoding(_observer("chess_v6"), history=True),
    "alphazero": _Encoding(_observer("alphazero"), history=True),
}


def _no_observations(encoding: str) -> Arrays:
    """The compact arrays of no positions, of the encoding's widths."""
    shape = (12, 64) if encoding == "planes" else (8, 8, LAYOUTS[encoding].planes)
    return encode_observations(encoding, np.zeros((0, *shape), LAYOUTS[encoding].dtype))


_Masks: TypeAlias = tuple[npt.NDArray[np.bool_], npt.NDArray[np.intp], npt.NDArray[np.intp]]


class _MoveLayout:
    """How moves are numbered: the indices of the masks, of a batched policy's answers
    and of the shards. This one is ``vorlin_chess.policy``'s, which needs no position."""

    name = "vorlin"
    size = POLICY_SIZE

    def __init__(self) -> None:
        # Move text to index, remembered: the same few moves come up again and again.
        self._indices: dict[str, int] = {}

    def index(self, game: Game, move: str) -> int:
        index = self._indices.get(move)
        if index is None:
            index = self._indices[move] = move_to_index(move)
        return index

    def move(self, game: Game, index: int) -> str:
        return index_to_move(index)

    def board_move(self, board: Board, index: int) -> str:
        return index_to_move(index)

    def masks(self, games: list[Game], legal: list[list[str]]) -> _Masks:
        """The legal moves of each game as a mask, and as (row, index) pairs in row
        order with the indices of a row increasing."""
        columns = np.array(
            [self.index(game, move) for game, moves in zip(games, legal) for move in moves],
            dtype=np.int64,
        )
        rows = np.repeat(np.arange(len(games)), [len(moves) for moves in legal])
        order = np.lexsort((columns, rows))
        rows, columns = rows[order], columns[order]
        masks = np.zeros((len(games), self.size), dtype=np.bool_)
        masks[rows, columns] = True
        return masks, rows, columns


class _SideRelativeLayout(_MoveLayout):
    """AlphaZero's 4672 actions (as PettingZoo's chess_v6 numbers them) or Leela Chess
    Zero's 1858 entries, from the side to move's view."""

    def __init__(self, name: str) -> None:
        super().__init__()
        policy = importlib.import_module("vorlin_chess.policy")
        self.name = name
        self.size = MOVE_LAYOUTS[name]
        self._index = getattr(policy, f"{name}_index")
        self._move = getattr(policy, f"{name}_move")
        self._masks = getattr(policy, f"{name}_mask")

    def index(self, game: Game, move: str) -> int:
        index: int = self._index(game.board(), move)
        return index

    def move(self, game: Game, index: int) -> str:
        return self.board_move(game.board(), index)

    def board_move(self, board: Board, index: int) -> str:
        move: str = self._move(board, index)
        return move

    def masks(self, games: list[Game], legal: list[list[str]]) -> _Masks:
        masks: npt.NDArray[np.bool_] = self._masks([game.board() for game in games])
        rows, columns = np.nonzero(masks)
        return masks, rows, columns


# The size of each layout's index table.
def _move_layout(name: str) -> _MoveLayout:
    return _MoveLayout() if name == "vorlin" else _SideRelativeLayout(name)


# ---------------------------------------------------------------------------------------
# Playing: the same loop in a worker process, a Ray task or the calling process


@dataclass
class _Live:
    number: int
    task: int
    game: Game
    rng: random.Random
    boards: list[Board] = field(default_factory=list)  # the positions moved from
    observed: list[Arrays] = field(default_factory=list)  # their compact observations
    moves: list[int] = field(default_factory=list)
    target_index: list[npt.NDArray[np.int16]] = field(default_factory=list)
    target_prob: list[npt.NDArray[np.float32]] = field(default_factory=list)
    root_values: list[float] = field(default_factory=list)  # a search's, per position


@dataclass
class _TaskState:
    games: int
    records: dict[int, Arrays] = field(default_factory=dict)


class _Player:
    """Plays the games of the tasks handed to it, at most ``games_in_flight`` at once,
    one step of every game at a time. A task is a range of games of one shard and is
    done when all of them are."""

    def __init__(self, config: _Config) -> None:
        self._config = config
        self._encoding = _ENCODINGS[config.encoding]
        self._batched = bool(getattr(config.policy, "batched", False))
        self._waiting: deque[tuple[int, int]] = deque()
        self._live: list[_Live] = []
        self._tasks: dict[int, _TaskState] = {}
        self._layout = _move_layout(config.move_layout)
        self._search: Any = None
        if config.search is not None:
            self._search = _searcher(
                config.search,
                config.games_in_flight,
                config.encoding,
                config.move_layout,
                config.claim_draw,
            )
            name = _search_layout(config.move_layout)
            self._search_layout = self._layout if name == self._layout.name else _move_layout(name)

    @property
    def tasks(self) -> int:
        return len(self._tasks)

    def add(self, first: int, count: int) -> None:
        self._tasks[first] = _TaskState(count)
        self._waiting.extend((first, game) for game in range(first, first + count))

    def step(self) -> list[tuple[int, Arrays]]:
        """One move in every game in flight; the tasks finished by it."""
        finished: list[int] = []
        while self._waiting and len(self._live) < self._config.games_in_flight:
            task, number = self._waiting.popleft()
            live = _Live(
                number, task, Game(self._config.fen), random.Random(f"{self._config.seed}/{number}")
            )
            if self._finish_if_over(live):
                finished.append(task)
            else:
                self._live.append(live)
        if self._live:
            self._move(self._live)
            still: list[_Live] = []
            for live in self._live:
                if self._finish_if_over(live):
                    finished.append(live.task)
                else:
                    still.append(live)
            self._live = still
        done = []
        for task in dict.fromkeys(finished):
            state = self._tasks[task]
            if len(state.records) == state.games:
                del self._tasks[task]
                done.append((task, _concatenate([state.records[g] for g in sorted(state.records)])))
        return done

    def play(self, first: int, count: int) -> Arrays:
        """All games of one task, here and now."""
        self.add(first, count)
        while True:
            for task, arrays in self.step():
                if task == first:
                    return arrays

    def _finish_if_over(self, live: _Live) -> bool:
        end = _ending(live.game, self._config.claim_draw)
        if end is None and len(live.moves) >= self._config.max_plies:
            end = Ending.PLY_CAP, 0
        if end is None:
            return False
        ending, result = end
        self._tasks[live.task].records[live.number] = self._record(live, ending, result)
        return True

    def _move(self, games: list[_Live]) -> None:
        legal = [live.game.legal_moves() for live in games]
        boards = [live.game.board() for live in games]
        history = self._encoding.history
        seen = None
        if self._batched or history:
            seen = self._encoding.observe([live.game for live in games], boards)
        if self._search is not None:
            choices = self._ask_search(games, boards)
        elif self._batched:
            assert seen is not None
            choices = self._ask_batch(games, legal, seen)
        else:
            choices = [self._ask_one(live, moves) for live, moves in zip(games, legal)]
        kept = None
        if history and seen is not None:
            kept = encode_observations(self._config.encoding, seen)
        for row, (live, board, (move, index, target)) in enumerate(zip(games, boards, choices)):
            live.boards.append(board)
            if kept is not None:
                # Copies, not views that hold the whole batch.
                live.observed.append({name: array[row].copy() for name, array in kept.items()})
            live.moves.append(index)
            if self._config.targets != "none":
                if target is None:
                    target = (np.array([index], np.int16), np.ones(1, np.float32))
                live.target_index.append(target[0])
                live.target_prob.append(target[1])
            live.game.push(move)

    def _ask_search(
        self, games: list[_Live], boards: list[Board]
    ) -> list[tuple[str, int, tuple[npt.NDArray[np.int16], npt.NDArray[np.float32]] | None]]:
        """One search of every game in flight, together: for each, the move chosen from
        it, its index, and the search's policy as the target (in the run's layout); the
        root values go to the games' records."""
        settings = self._config.search
        assert settings is not None
        # Each game's draws come from the run's seed, its number and its ply alone, so
        # that neither the worker count nor the games beside it change them.
        seeds = [
            int.from_bytes(
                hashlib.blake2b(
                    f"{self._config.seed}/{live.number}/{len(live.moves)}".encode(),
                    digest_size=8,
                ).digest(),
                "little",
            )
            for live in games
        ]
        found = self._search.search(
            [live.game for live in games],
            settings.simulations,
            root_noise=True,
            gumbel=settings.kind == "gumbel",
            considered_actions=dict(settings.options)["considered_actions"],
            seeds=seeds,
        )
        choices: list[
            tuple[str, int, tuple[npt.NDArray[np.int16], npt.NDArray[np.float32]] | None]
        ] = []
        for row, live in enumerate(games):
            visits = found.visits[row]
            policy = found.policy[row]
            searched = np.flatnonzero(policy > 0)
            move = found.moves[row]
            ply = len(live.moves)
            if settings.kind == "mcts" and ply < settings.temperature_plies:
                move = self._sample_visits(live, boards[row], visits, settings.temperature) or move
            # The target in the run's layout: indices increasing, as sparse targets keep them.
            if self._search_layout is self._layout:
                index = searched
            else:
                to_move = self._search_layout.board_move
                index = np.array(
                    [self._layout.index(live.game, to_move(boards[row], int(i))) for i in searched],
                    dtype=np.int64,
                )
            order = np.argsort(index, kind="stable")
            weights = policy[searched][order].astype(np.float64)
            target = (
                index[order].astype(np.int16),
                (weights / weights.sum()).astype(np.float32),
            )
            live.root_values.append(float(found.value[row]))
            choices.append((move, self._layout.index(live.game, move), target))
        return choices

    def _sample_visits(
        self, live: _Live, board: Board, visits: npt.NDArray[np.int32], temperature: float
    ) -> str | None:
        """A move drawn with probability proportional to visits ** (1 / temperature), with
        the game's generator; None (the most visited) at temperature 0."""
        if temperature == 0:
            return None
        visited = np.flatnonzero(visits)
        counts = visits[visited].astype(np.float64)
        # Scaled by the largest count first: no overflow for a small temperature.
        weights = np.cumsum((counts / counts.max()) ** (1.0 / temperature))
        draw = live.rng.random() * weights[-1]
        pick = min(int(np.searchsorted(weights, draw, side="right")), visited.size - 1)
        return self._search_layout.board_move(board, int(visited[pick]))

    def _ask_one(self, live: _Live, legal: list[str]) -> tuple[str, int, None]:
        move = self._config.policy(live.game.board(), legal, live.rng)
        if move not in legal:
            raise ValueError(f"the policy chose {move!r}, not a legal move in {live.game.fen()}")
        return str(move), self._layout.index(live.game, move), None

    def _ask_batch(
        self, games: list[_Live], legal: list[list[str]], observations: npt.NDArray[Any]
    ) -> list[tuple[str, int, tuple[npt.NDArray[np.int16], npt.NDArray[np.float32]] | None]]:
        masks, rows, columns = self._layout.masks([live.game for live in games], legal)
        # Read only: the masks are read again after the call.
        masks.flags.writeable = observations.flags.writeable = False
        batch = Batch(
            observations,
            masks,
            [live.game for live in games],
            np.array([live.number for live in games], dtype=np.int64),
            [live.rng for live in games],
        )
        answer = self._config.policy(batch)
        moves, distributions = _split_answer(answer, len(games), self._layout.size)
        targets: list[tuple[npt.NDArray[np.int16], npt.NDArray[np.float32]] | None]
        targets = [None] * len(games)
        if distributions is not None:
            picks, targets = _legal_distributions(
                distributions, rows, columns, games, moves is None
            )
        choices = []
        for row, live in enumerate(games):
            choice = picks[row] if moves is None else moves[row]
            if isinstance(choice, str):
                index = self._layout.index(live.game, choice) if choice in legal[row] else -1
                move = choice
            else:
                index = int(choice)
                legal_index = 0 <= index < self._layout.size and masks[row, index]
                move = self._layout.move(live.game, index) if legal_index else ""
            if move not in legal[row] or index < 0:
                shown = repr(choice) if isinstance(choice, str) else f"index {choice}"
                raise ValueError(f"the policy chose {shown}, not a legal move in {live.game.fen()}")
            choices.append((move, index, targets[row]))
        return choices

    def _record(self, live: _Live, ending: Ending, result: int) -> Arrays:
        plies = len(live.moves)
        turn = np.array([board.turn() == "black" for board in live.boards], np.uint8)
        arrays: Arrays = {}
        encoding = self._encoding
        if not plies:
            arrays.update(_no_observations(self._config.encoding))
        elif encoding.history:
            rows = live.observed[:plies]
            arrays.update({name: np.stack([row[name] for row in rows]) for name in rows[0]})
        else:
            arrays.update(encode_observations("planes", planes(live.boards)))
        arrays["turn"] = turn
        arrays["move"] = np.array(live.moves, dtype=np.int16)
        arrays["result"] = np.full(plies, result, dtype=np.int8)
        arrays["value"] = (result * (1 - 2 * turn.astype(np.int8))).astype(np.int8)
        if self._search is not None:
            arrays["root_value"] = np.array(live.root_values, dtype=np.float32)
        if self._config.targets != "none":
            counts = np.array([len(index) for index in live.target_index], dtype=np.int16)
            index = np.concatenate(live.target_index) if plies else np.zeros(0, np.int16)
            prob = np.concatenate(live.target_prob) if plies else np.zeros(0, np.float32)
            # Held sparse for dense shards too: the shard records how to give them back.
            arrays.update(target_count=counts, target_index=index, target_prob=prob)
        arrays["game_number"] = np.array([live.number], dtype=np.int32)
        arrays["game_fen"] = np.array([self._config.fen])
        arrays["game_plies"] = np.array([plies], dtype=np.int32)
        arrays["game_ending"] = np.array([int(ending)], dtype=np.int8)
        arrays["game_result"] = np.array([result], dtype=np.int8)
        return arrays


def _concatenate(parts: list[Arrays]) -> Arrays:
    return {name: np.concatenate([part[name] for part in parts]) for name in parts[0]}


def _split_answer(
    answer: Any, count: int, action_size: int
) -> tuple[Sequence[Any] | None, npt.NDArray[Any] | None]:
    """A batched policy's answer as (moves, distributions), either of them None."""
    if isinstance(answer, tuple) and len(answer) == 2:
        moves, distributions = answer
    elif isinstance(answer, np.ndarray) and answer.ndim == 2:
        moves, distributions = None, answer
    else:
        moves, distributions = answer, None
    if moves is not None and len(moves) != count:
        raise ValueError(f"the policy gave {len(moves)} moves for a batch of {count} games")
    if distributions is None:
        return moves, None
    scores = np.asarray(distributions)
    if scores.shape != (count, action_size):
        raise ValueError(
            f"the policy's distributions have shape {scores.shape}, expected {(count, action_size)}"
        )
    return moves, scores


def _legal_distributions(
    scores: npt.NDArray[Any],
    rows: npt.NDArray[np.intp],
    columns: npt.NDArray[np.intp],
    games: list[_Live],
    sample: bool,
) -> tuple[list[int], list[tuple[npt.NDArray[np.int16], npt.NDArray[np.float32]] | None]]:
    """Each game's scores at its legal moves (``rows`` and ``columns``, in row order and
    increasing within a row), normalised, with the zeros left out; and, with ``sample``,
    the index drawn from each with the game's generator. Each row is summed on its own,
    left to right, so that the result does not depend on the other games of the batch."""
    counts = np.bincount(rows, minlength=len(games))
    slots = np.arange(rows.size) - (np.cumsum(counts) - counts)[rows]
    legal = np.zeros((len(games), int(counts.max())), dtype=np.float64)
    legal[rows, slots] = scores[rows, columns]
    cumulative = np.cumsum(legal, axis=1)
    totals = cumulative[:, -1]
    bad = np.flatnonzero(~(legal >= 0).all(axis=1) | ~np.isfinite(totals) | ~(totals > 0))
    if bad.size:
        live = games[int(bad[0])]
        raise ValueError(
            f"the policy's distribution for game {live.number} is not a "
            f"distribution over the legal moves of {live.game.fen()}"
        )
    indices = np.zeros(legal.shape, dtype=np.int16)
    indices[rows, slots] = columns
    probabilities = (legal / totals[:, None]).astype(np.float32)
    picks: list[int] = []
    if sample:
        draws = np.array([live.rng.random() for live in games]) * totals
        chosen = (cumulative <= draws[:, None]).sum(axis=1)
        # Rounding at the top end must not pick a move of probability zero.
        last = legal.shape[1] - 1 - (legal[:, ::-1] > 0).argmax(axis=1)
        picks = indices[np.arange(len(games)), np.minimum(chosen, last)].tolist()
    kept = legal > 0  # padding included, which is zero
    ends = np.cumsum(kept.sum(axis=1))[:-1]
    targets: list[tuple[npt.NDArray[np.int16], npt.NDArray[np.float32]] | None]
    targets = list(zip(np.split(indices[kept], ends), np.split(probabilities[kept], ends)))
    return picks, targets


# ---------------------------------------------------------------------------------------
# Shards on disk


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
    _claim_folder(folder, identity, _MANIFEST, "shard-*.npz", overwrite)
    missing = []
    for shard in range(config.shards):
        path = folder / _shard_name(shard)
        if not (path.exists() and _shard_is_whole(path, shard, identity)):
            missing.append(shard)
    return missing


def _claim_folder(
    folder: Path, identity: dict[str, Any], manifest_name: str, shards_glob: str, overwrite: bool
) -> dict[str, Any]:
    """Create the folder, refuse it when its manifest names another identity (or it holds
    shards without one), remove what ``overwrite`` or a killed run left, and write the
    manifest; the manifest written. Keys of an earlier manifest outside the identity are
    kept (the PGN converter records its finished inputs there)."""
    if folder.exists() and not folder.is_dir():
        raise SelfPlayError(f"{folder} is a file, not a folder")
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise SelfPlayError(f"cannot create {folder}: {error.strerror or error}") from None
    manifest = folder / manifest_name
    shards = sorted(folder.glob(shards_glob))
    theirs: dict[str, Any] = {}
    if overwrite:
        for path in [*shards, manifest]:
            with contextlib.suppress(FileNotFoundError):
                path.unlink()
        shards = []
    elif manifest.exists():
        try:
            theirs = json.loads(manifest.read_text())
        except (OSError, ValueError) as error:
            raise SelfPlayError(f"cannot read {manifest}: {error}") from None
        differences = [
            f"{key} {theirs.get(key)!r} there, {value!r} here"
            for key, value in identity.items()
            if theirs.get(key) != value
        ]
        policy = identity.get("policy")
        if theirs.get("policy") != policy and _ADDRESS.search(str(policy or "")):
            differences.append(
                "the policy has no name that stays the same from run to run: give it a "
                "`name` attribute"
            )
        if differences:
            raise SelfPlayError(
                f"{folder} holds shards of another run ("
                + "; ".join(differences)
                + "): choose another folder, or pass --overwrite"
            )
    elif shards:
        raise SelfPlayError(
            f"{folder} holds shards but no {manifest_name}: choose another folder, or pass "
            "--overwrite"
        )
    for stale in folder.glob(f".*{TEMPORARY_SUFFIX}"):
        with contextlib.suppress(OSError):
            stale.unlink()
    # Writing the manifest is the check that the folder takes files.
    written = {**theirs, **identity}
    text = json.dumps(written, indent=2, sort_keys=True) + "\n"
    try:
        write_atomically(folder / manifest_name, lambda file: file.write(text.encode()))
    except OSError as error:
        raise SelfPlayError(f"cannot write {manifest}: {error.strerror or error}") from None
    return written


# ---------------------------------------------------------------------------------------
# Progress


class _Progress:
    """A tqdm bar over games (or bytes, ``unit="B"``) when tqdm is installed and wanted;
    silent otherwise."""

    def __init__(self, total: int, enabled: bool, unit: str = "game") -> None:
        self._bar: Any = None
        if enabled:
            try:
                tqdm = importlib.import_module("tqdm")
            except ImportError:
                return
            self._bar = tqdm.tqdm(
                total=total or None, unit=unit, unit_scale=unit == "B", file=sys.stderr
            )

    def update(self, done: int, positions: int) -> None:
        if self._bar is not None:
            self._bar.update(done)
            self._bar.set_postfix(positions=positions, refresh=False)

    def say(self, text: str) -> None:
        if self._bar is not None:
            self._bar.write(text, file=sys.stderr)
        else:
            print(text, file=sys.stderr, flush=True)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()


# ---------------------------------------------------------------------------------------
# Handing out the work


@dataclass(frozen=True)
class _Task:
    """Games ``first`` to ``first + count - 1``, all of shard ``shard``."""

    shard: int
    first: int
    count: int

    def describe(self) -> str:
        return f"games {self.first}-{self.first + self.count - 1} of {_shard_name(self.shard)}"


@dataclass(frozen=True)
class _Done:
    """A task played: its positions (``result`` arrays) when it is a part of a shard, or
    the counts of its shard (a :class:`Summary`) when it is a whole one, which the worker
    has written."""

    task: _Task
    result: Arrays | Summary


@dataclass(frozen=True)
class _Lost:
    """A task whose worker died: ``played`` unless the worker died before it got the
    task; ``final`` when the task must not be tried again."""

    task: _Task
    reason: str
    final: bool = False
    played: bool = True


_Event = _Done | _Lost


class _Backend(Protocol):
    def has_room(self) -> bool: ...
    def submit(self, task: _Task) -> None: ...
    def wait(self, timeout: float) -> list[_Event]: ...
    def close(self) -> None: ...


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


class _Stopper:
    """Turns SIGINT and SIGTERM into a request to stop, while a run lasts (in the main
    thread only: elsewhere the signals keep their handlers)."""

    def __init__(self) -> None:
        self.signal_number: int | None = None
        self._saved: dict[int, Any] = {}

    def __enter__(self) -> _Stopper:
        self.install()
        return self

    def install(self) -> None:
        """Take the signals (again, after a library that set handlers of its own)."""
        if threading.current_thread() is threading.main_thread():
            for number in (signal.SIGINT, signal.SIGTERM):
                saved = signal.signal(number, self._request)
                self._saved.setdefault(number, saved)

    def _request(self, number: int, frame: Any) -> None:
        self.signal_number = number

    def __exit__(self, *exc: object) -> None:
        for number, handler in self._saved.items():
            signal.signal(number, handler)


def _execute(
    folder: Path,
    config: _Config,
    missing: list[int],
    backend: _Backend,
    workers: int,
    stopper: _Stopper,
    progress: bool,
    start: float,
) -> Summary:
    """Hand the tasks to the backend in order and count each shard the moment it is
    written: by its worker for a whole shard, here once its last part comes back (only
    the parts of shards not yet written are held here)."""
    summary = Summary(present=config.shards - len(missing))
    bar = _Progress(sum(len(config.shard_games(shard)) for shard in missing), progress)
    waiting = deque(_tasks(config, missing, workers))
    tasks_left = Counter(task.shard for task in waiting)
    parts: dict[int, dict[int, Arrays]] = {}
    outstanding = 0
    lost_before: set[_Task] = set()
    try:
        while waiting or outstanding:
            if stopper.signal_number is not None:
                break
            while waiting and backend.has_room():
                backend.submit(waiting.popleft())
                outstanding += 1
            for event in backend.wait(0.2):
                if isinstance(event, _Lost):
                    if stopper.signal_number is not None:
                        break  # a signal to the whole group ends the workers too
                    if not event.played:
                        backend.submit(event.task)
                        continue
                    if event.final or event.task in lost_before:
                        raise SelfPlayError(
                            f"{_shard_name(event.task.shard)} could not be played: {event.reason}"
                        )
                    lost_before.add(event.task)
                    bar.say(f"{event.reason}; playing them again")
                    backend.submit(event.task)
                    continue
                outstanding -= 1
                task = event.task
                if isinstance(event.result, Summary):
                    summary.add(event.result)
                    bar.update(task.count, summary.positions)
                    continue
                parts.setdefault(task.shard, {})[task.first] = event.result
                bar.update(task.count, summary.positions)
                tasks_left[task.shard] -= 1
                if tasks_left[task.shard] == 0:
                    pieces = parts.pop(task.shard)
                    arrays = _concatenate([pieces[first] for first in sorted(pieces)])
                    _write_shard(folder, config, task.shard, arrays)
                    summary.add_shard(arrays)
    finally:
        backend.close()
        bar.close()
        summary.seconds = time.perf_counter() - start
    if stopper.signal_number is not None:
        raise RunInterrupted(stopper.signal_number, summary)
    return summary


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


def _new_player(config: _Config) -> Any:
    """The native player where it plays the configuration (the random policy, batched
    policies), else the Python one."""
    native_play = importlib.import_module("vorlin_chess._native_play")
    return native_play.NativePlayer(config) if native_play.supports(config) else _Player(config)


class _InProcess:
    """Plays in the calling process, a step at a time between checks for a stop."""

    def __init__(self, config: _Config, folder: Path) -> None:
        self._player = _new_player(config)
        self._config = config
        self._folder = folder
        self._tasks: dict[int, _Task] = {}

    def has_room(self) -> bool:
        return len(self._tasks) < 2

    def submit(self, task: _Task) -> None:
        self._tasks[task.first] = task
        self._player.add(task.first, task.count)

    def wait(self, timeout: float) -> list[_Event]:
        deadline = time.monotonic() + timeout
        while self._tasks and time.monotonic() < deadline:
            done = self._player.step()
            if done:
                return [
                    _Done(
                        self._tasks.pop(first), _deliver(self._folder, self._config, first, arrays)
                    )
                    for first, arrays in done
                ]
        return []

    def close(self) -> None:
        pass


# ---------------------------------------------------------------------------------------
# Worker processes on this machine

# A worker that finds itself starting inside the import of a script that calls run()
# exits with this status, so that the parent can say why.
_UNGUARDED_EXIT = 87
_UNGUARDED_MESSAGE = (
    "the worker processes import the main script, and it calls run() again: put the call "
    'under `if __name__ == "__main__":`'
)
_THREAD_VARIABLES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")
_TASKS_PER_WORKER = 2  # one playing, one ready, so that no worker waits for the parent


def _die_with_parent(parent: int) -> None:
    """End this process when its parent ends, however it ends."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        pr_set_pdeathsig = 1
        watched = libc.prctl(pr_set_pdeathsig, signal.SIGKILL, 0, 0, 0) == 0
    except (OSError, AttributeError):
        watched = False
    if not watched:

        def watch() -> None:
            while os.getppid() == parent:
                time.sleep(0.5)
            os._exit(1)

        threading.Thread(target=watch, daemon=True).start()
    if os.getppid() != parent:  # the parent died before the watch began
        os._exit(1)


def _worker_main(connection: Any, parent: int, config: _Config, folder: Path) -> None:
    _die_with_parent(parent)
    # Ctrl-C reaches the whole process group; the parent decides what happens.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    player = _new_player(config)
    while True:
        try:
            while connection.poll() or not player.tasks:
                player.add(*connection.recv())
        except (EOFError, OSError):
            return  # the parent is gone
        try:
            # Whole shards are written here: the parent hears only their counts.
            done = [
                (first, _deliver(folder, config, first, arrays)) for first, arrays in player.step()
            ]
        except Exception as error:  # noqa: BLE001 - sent to the parent, which raises it
            with contextlib.suppress(OSError):
                connection.send(("error", *_error_report(error)))
            return
        try:
            for first, result in done:
                connection.send(("done", first, result))
        except OSError:
            return


def _error_report(error: BaseException) -> tuple[bytes | None, str, str]:
    """A worker's exception for the parent: pickled (None when it does not pickle), its
    type and text, and its traceback as text, frames of the policy included."""
    try:
        pickled: bytes | None = pickle.dumps(error)
    except Exception:  # noqa: BLE001 - any failure to pickle
        pickled = None
    kind = type(error)
    return pickled, f"{kind.__module__}.{kind.__qualname__}: {error}", _format_traceback(error)


def _format_traceback(error: BaseException) -> str:
    return "".join(traceback.format_exception(error)).rstrip("\n")


class _RemoteTraceback(Exception):
    """The traceback of an exception raised in another process, as its cause here, so that
    a traceback printed here shows the frames it was raised in (the policy's among them)."""

    def __init__(self, text: str) -> None:
        super().__init__(text)
        self.text = text

    def __str__(self) -> str:
        return f'\n"""\n{self.text}\n"""'


def _raise_remote(pickled: bytes | None, described: str, text: str, where: str) -> NoReturn:
    """Raise here the exception a worker reported: itself when it unpickles, else a
    RuntimeError with its type and text; with the worker's traceback as its cause."""
    error: BaseException | None = None
    if pickled is not None:
        try:
            error = pickle.loads(pickled)
        except Exception:  # noqa: BLE001 - an exception that does not unpickle
            error = None
    if not isinstance(error, BaseException):
        error = RuntimeError(described)
    error.add_note(f"(raised {where}; its traceback is above)")
    raise error from _RemoteTraceback(text)


@dataclass
class _Worker:
    process: Any
    connection: Any
    tasks: dict[int, _Task] = field(default_factory=dict)
    unsent: set[int] = field(default_factory=set)  # tasks it died before receiving
    heard_from: bool = False


@contextlib.contextmanager
def _starting_workers() -> Iterator[None]:
    """The conditions for starting worker processes (in the main thread), for the
    ``with`` block."""
    # Started with SIGINT ignored, which survives exec, so that a Ctrl-C reaching the
    # whole process group while the worker starts up ends nothing. Blocked meanwhile
    # here, a SIGINT waits for this process's own handler instead of being lost.
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    handler = signal.signal(signal.SIGINT, signal.SIG_IGN)
    # One thread of BLAS per worker unless the caller says otherwise: the workers
    # already fill the cores, and OpenBLAS spins a thread per core at import.
    unset = [name for name in _THREAD_VARIABLES if name not in os.environ]
    os.environ.update(dict.fromkeys(unset, "1"))
    try:
        yield
    finally:
        for name in unset:
            del os.environ[name]
        signal.signal(signal.SIGINT, handler)
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)


class _LocalPool:
    """Worker processes started afresh (spawn), each handed tasks over its own pipe, so
    that the death of one is seen at once, with the tasks it held."""

    def __init__(self, config: _Config, workers: int, folder: Path) -> None:
        try:
            pickle.dumps(config)
        except Exception as error:  # noqa: BLE001 - any failure to pickle
            raise _UnpicklablePolicy(
                "the policy or evaluator must be picklable (a function of an importable "
                f"module) when workers > 1: {error}"
            ) from None
        self._config = config
        self._folder = folder
        self._context = multiprocessing.get_context("spawn")
        self._workers: list[_Worker] = []
        for _ in range(workers):
            self._start()

    def _start(self) -> None:
        ours, theirs = self._context.Pipe()
        process = self._context.Process(
            target=_worker_main,
            daemon=True,
            args=(theirs, os.getpid(), self._config, self._folder),
        )
        with _starting_workers():
            process.start()
        theirs.close()
        self._workers.append(_Worker(process, ours))

    def has_room(self) -> bool:
        return any(
            len(worker.tasks) < _TASKS_PER_WORKER for worker in self._workers if not worker.unsent
        )

    def submit(self, task: _Task) -> None:
        worker = min((w for w in self._workers if not w.unsent), key=lambda w: len(w.tasks))
        worker.tasks[task.first] = task
        try:
            worker.connection.send((task.first, task.count))
        except OSError:
            # Dead, and not yet seen by wait(), which gives the task back unplayed.
            worker.unsent.add(task.first)

    def wait(self, timeout: float) -> list[_Event]:
        handles = [
            handle
            for worker in self._workers
            for handle in (worker.connection, worker.process.sentinel)
        ]
        ready = set(multiprocessing.connection.wait(handles, timeout))
        events: list[_Event] = []
        for worker in list(self._workers):
            if worker.connection in ready:
                events += self._receive(worker)
            if worker.process.sentinel in ready or not worker.process.is_alive():
                events += self._bury(worker)
        return events

    def _receive(self, worker: _Worker) -> list[_Event]:
        events: list[_Event] = []
        while True:
            try:
                if not worker.connection.poll():
                    break
                message = worker.connection.recv()
            except (EOFError, OSError):
                break  # the worker is gone: _bury says how
            worker.heard_from = True
            if message[0] == "error":
                _, pickled, described, text = message
                _raise_remote(pickled, described, text, f"in worker process {worker.process.pid}")
            _, first, result = message
            events.append(_Done(worker.tasks.pop(first), result))
        return events

    def _bury(self, worker: _Worker) -> list[_Event]:
        events = self._receive(worker)  # what it sent before it died
        worker.process.join(1)
        code = worker.process.exitcode
        if code in (-signal.SIGINT, -signal.SIGTERM):
            time.sleep(0.05)  # time for the same signal to reach this process, if sent
        self._workers.remove(worker)
        worker.connection.close()
        self._remove_temporaries(worker)
        if code == _UNGUARDED_EXIT and not worker.heard_from:
            raise SelfPlayError(_UNGUARDED_MESSAGE)
        how = f"signal {signal.Signals(-code).name}" if code and code < 0 else f"status {code}"
        for task in worker.tasks.values():
            reason = f"worker {worker.process.pid} died ({how}) playing {task.describe()}"
            events.append(_Lost(task, reason, played=task.first not in worker.unsent))
        self._start()
        return events

    def close(self) -> None:
        for worker in self._workers:
            with contextlib.suppress(OSError):
                worker.process.kill()
        for worker in self._workers:
            worker.process.join()
            worker.connection.close()
            self._remove_temporaries(worker)
        self._workers.clear()

    def _remove_temporaries(self, worker: _Worker) -> None:
        """Remove the shard a dead worker was writing (under its temporary name)."""
        pattern = f".shard-*.npz.{worker.process.pid}{TEMPORARY_SUFFIX}"
        for temporary in self._folder.glob(pattern):
            with contextlib.suppress(OSError):
                temporary.unlink()


def _refuse_unguarded_start() -> None:
    """Exit at once when this process is a spawned worker still importing the script
    that started it: that script calls run() outside a ``__main__`` guard."""
    # multiprocessing sets the flag while a spawned process imports its parent's script.
    if getattr(multiprocessing.current_process(), "_inheriting", False):
        os._exit(_UNGUARDED_EXIT)


def _worker_count(workers: int) -> int:
    if workers < 0:
        raise ValueError(f"workers must be 0 (one per core) or more, not {workers}")
    if workers == 0:
        return (
            len(os.sched_getaffinity(0))
            if hasattr(os, "sched_getaffinity")
            else (os.cpu_count() or 1)
        )
    return workers


def run(
    out: str | os.PathLike[str],
    games: int,
    *,
    seed: int = 0,
    fen: str = START_FEN,
    max_plies: int = 400,
    games_per_shard: int = 100,
    workers: int = 1,
    policy: Policy | BatchPolicy = random_policy,
    games_in_flight: int = 256,
    encoding: str = "planes",
    move_layout: str = "vorlin",
    targets: Literal["none", "sparse", "dense"] = "none",
    claim_draw: bool = False,
    search: Literal["mcts", "gumbel"] | None = None,
    simulations: int = 800,
    evaluator: Evaluate | None = None,
    temperature_plies: int = 30,
    temperature: float = 1.0,
    search_options: dict[str, Any] | None = None,
    overwrite: bool = False,
    progress: bool = True,
) -> Summary:
    """Play ``games`` games and write their shards into the folder ``out``, with
    ``workers`` processes (1: in this process; 0: one per core), at most
    ``games_in_flight`` games at once in each. ``move_layout`` numbers the moves:
    ``"vorlin"`` (:mod:`vorlin_chess.policy`), ``"alphazero"`` or ``"leela"``;
    ``encoding`` is what a batched policy sees and the shards keep of each position:
    ``"planes"`` (piece planes), ``"chess_v6"`` or ``"alphazero"`` (the observations of
    :mod:`vorlin_chess.observations`, which number moves as ``"alphazero"`` does);
    ``targets`` stores the policy's distributions (``"sparse"`` or ``"dense"``).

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
    _refuse_unguarded_start()
    start = time.perf_counter()
    config = _config(
        games,
        seed,
        fen,
        max_plies,
        games_per_shard,
        policy,
        games_in_flight,
        encoding,
        move_layout,
        targets,
        claim_draw,
        search,
        simulations,
        evaluator,
        temperature_plies,
        temperature,
        search_options,
    )
    return _run_here(Path(out), config, _worker_count(workers), overwrite, progress, start)


def _run_here(
    folder: Path, config: _Config, count: int, overwrite: bool, progress: bool, start: float
) -> Summary:
    """:func:`run` once its arguments are checked."""
    with _Stopper() as stopper:
        missing = _prepare_folder(folder, config, overwrite)
        local = count == 1 or len(_tasks(config, missing, count)) <= 1
        backend: _Backend = (
            _InProcess(config, folder) if local else _LocalPool(config, count, folder)
        )
        return _execute(
            folder, config, missing, backend, 1 if local else count, stopper, progress, start
        )


# ---------------------------------------------------------------------------------------
# Ray


def _play_task(config: _Config, folder: str, first: int, count: int) -> Arrays | Summary:
    return _deliver(Path(folder), config, first, _new_player(config).play(first, count))


class _RayBackend:
    """Tasks as Ray tasks, retried once by Ray when their worker dies; whole shards
    written by the task into ``folder``, which every node must see."""

    def __init__(self, ray: Any, config: _Config, cpus: int, folder: Path) -> None:
        self._ray = ray
        self._remote = ray.remote(max_retries=1, retry_exceptions=False)(_play_task)
        self._config = ray.put(config)
        # Absolute: a Ray worker runs in a folder of its own.
        self._folder = str(folder.absolute())
        self._window = _TASKS_PER_WORKER * cpus
        self._pending: dict[Any, _Task] = {}

    def has_room(self) -> bool:
        return len(self._pending) < self._window

    def submit(self, task: _Task) -> None:
        reference = self._remote.remote(self._config, self._folder, task.first, task.count)
        self._pending[reference] = task

    def wait(self, timeout: float) -> list[_Event]:
        if not self._pending:
            return []
        ready, _ = self._ray.wait(list(self._pending), num_returns=1, timeout=timeout)
        events: list[_Event] = []
        for reference in ready:
            task = self._pending.pop(reference)
            try:
                events.append(_Done(task, self._ray.get(reference)))
            except self._ray.exceptions.RayTaskError as error:
                # The policy's own exception, as the other modes raise it, with the
                # traceback of the Ray worker (Ray's text of it) as its cause.
                cause = error.cause if isinstance(error.cause, BaseException) else error
                cause.add_note(f"(raised in a Ray task playing {task.describe()})")
                remote = str(getattr(error, "traceback_str", "") or error)
                raise cause from _RemoteTraceback(remote.rstrip("\n"))
            except self._ray.exceptions.RayError as error:
                events.append(
                    _Lost(
                        task,
                        f"Ray could not run {task.describe()}: {type(error).__name__}",
                        final=True,
                    )
                )
        return events

    def close(self) -> None:
        for reference in self._pending:
            with contextlib.suppress(Exception):
                self._ray.cancel(reference, force=True)
        self._pending.clear()
        # A node that died writing a shard left it under its temporary name, and Ray
        # played the task again elsewhere.
        for temporary in Path(self._folder).glob(f".shard-*.npz.*{TEMPORARY_SUFFIX}"):
            with contextlib.suppress(OSError):
                temporary.unlink()


def run_on_ray(
    out: str | os.PathLike[str],
    games: int,
    *,
    address: str | None = None,
    num_cpus: int | None = None,
    seed: int = 0,
    fen: str = START_FEN,
    max_plies: int = 400,
    games_per_shard: int = 100,
    policy: Policy | BatchPolicy = random_policy,
    games_in_flight: int = 256,
    encoding: str = "planes",
    move_layout: str = "vorlin",
    targets: Literal["none", "sparse", "dense"] = "none",
    claim_draw: bool = False,
    search: Literal["mcts", "gumbel"] | None = None,
    simulations: int = 800,
    evaluator: Evaluate | None = None,
    temperature_plies: int = 30,
    temperature: float = 1.0,
    search_options: dict[str, Any] | None = None,
    overwrite: bool = False,
    progress: bool = True,
) -> Summary:
    """:func:`run` on a Ray cluster, with the same shards and guarantees: games handed
    out in tasks, each shard written by the task that plays it (so ``out`` must be a
    folder every node of the cluster sees), or here from its parts when there are
    fewer shards than CPUs. A cluster this process
    is already connected to is used as it is; otherwise ``address`` names one to connect
    to (``"auto"``, ``"ray://host:10001"``) and None starts a local one with
    ``num_cpus`` CPUs (all by default) for this run."""
    # Optional, and heavy to import: loaded only here.
    ray: Any = importlib.import_module("ray")
    config = _config(
        games,
        seed,
        fen,
        max_plies,
        games_per_shard,
        policy,
        games_in_flight,
        encoding,
        move_layout,
        targets,
        claim_draw,
        search,
        simulations,
        evaluator,
        temperature_plies,
        temperature,
        search_options,
    )
    return _run_on_ray(ray, Path(out), config, address, num_cpus, overwrite, progress)


def _run_on_ray(
    ray: Any,
    folder: Path,
    config: _Config,
    address: str | None,
    num_cpus: int | None,
    overwrite: bool,
    progress: bool,
) -> Summary:
    """:func:`run_on_ray` once its arguments are checked and Ray is imported."""
    with _Stopper() as stopper:
        missing = _prepare_folder(folder, config, overwrite)
        started_here = not ray.is_initialized()
        if started_here:
            # ray.init sets handlers of its own: the signals wait until ours are back.
            held = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
            try:
                if address is None:
                    ray.init(num_cpus=num_cpus, include_dashboard=False, log_to_driver=False)
                else:
                    ray.init(address=address, log_to_driver=False)
                stopper.install()
            finally:
                signal.pthread_sigmask(signal.SIG_SETMASK, held)
        try:
            start = time.perf_counter()  # the start of a cluster is not counted
            cpus = max(1, int(ray.cluster_resources().get("CPU", 1)))
            return _execute(
                folder,
                config,
                missing,
                _RayBackend(ray, config, cpus, folder),
                cpus,
                stopper,
                progress,
                start,
            )
        finally:
            if started_here:
                ray.shutdown()


@contextlib.contextmanager
def _ray_cluster(ray: Any, address: str | None, num_cpus: int | None) -> Iterator[None]:
    """The Ray cluster this process is connected to, else one connected to at
    ``address`` or started here with ``num_cpus`` CPUs, for the ``with`` block."""
    started_here = not ray.is_initialized()
    if started_here:
        if address is None:
            ray.init(num_cpus=num_cpus, include_dashboard=False, log_to_driver=False)
        else:
            ray.init(address=address, log_to_driver=False)
    try:
        yield
    finally:
        if started_here:
            ray.shutdown()


# ---------------------------------------------------------------------------------------
# The command


def _load_policy(target: str, flag: str = "--policy") -> Callable[..., Any]:
    """The policy (or evaluator) ``module:name`` names. A name that finds nothing is an
    error in the arguments; an error raised while the module runs is its own, and is
    left to rise."""
    module_name, _, name = target.partition(":")
    if not module_name or not name:
        raise _UsageError(f"{flag} needs module:function, got {target!r}")
    try:
        found = importlib.util.find_spec(module_name) is not None
    except ModuleNotFoundError:  # a package of the name is missing
        found = False
    if not found:
        raise _UsageError(f"No module named {module_name!r}")
    module = importlib.import_module(module_name)
    if not hasattr(module, name):
        raise _UsageError(f"module {module_name!r} has no attribute {name!r}")
    policy: Callable[..., Any] = getattr(module, name)
    return policy


def _count(text: str, least: int, what: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < least:
        raise argparse.ArgumentTypeError(f"{what}, not {value}")
    return value


def _number(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not a finite number: {text!r}")
    return value


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(
        prog="vorlin-selfplay",
        description="Play games and write their positions as NumPy training shards. "
        "A rerun of the same command plays only the shards that are missing.",
    )

    def at_least(least: int, what: str) -> Callable[[str], int]:
        return lambda text: _count(text, least, what)

    parser.add_argument(
        "--games",
        type=at_least(0, "must not be negative"),
        default=100,
        help="games to play (default 100)",
    )
    parser.add_argument(
        "--out", default="selfplay", help="folder for the shards (default selfplay)"
    )
    parser.add_argument(
        "--overwrite",
        action="store_true",
        help="remove the shards of an earlier run in the folder and start over",
    )
    parser.add_argument("--seed", type=int, default=0, help="random seed (default 0)")
    parser.add_argument("--fen", default=START_FEN, help="starting position (default: the start)")
    parser.add_argument(
        "--max-plies",
        type=at_least(0, "must not be negative"),
        default=400,
        help="ply cap of a game (default 400)",
    )
    parser.add_argument(
        "--games-per-shard", type=at_least(1, "must be at least 1"), default=100, help="default 100"
    )
    parser.add_argument(
        "--workers",
        type=at_least(0, "must be 0 (one per core) or more"),
        default=1,
        help="processes on this machine (default 1; 0: one per core)",
    )
    parser.add_argument(
        "--games-in-flight",
        type=at_least(1, "must be at least 1"),
        default=256,
        help="games played at once per worker (default 256)",
    )
    parser.add_argument(
        "--encoding",
        choices=sorted(_ENCODINGS),
        default="planes",
        help="what a batched policy sees and the shards store of each "
        "position: piece planes, or the chess_v6 or alphazero observations "
        "(default planes)",
    )
    parser.add_argument(
        "--move-layout",
        choices=list(MOVE_LAYOUTS),
        default="vorlin",
        help="how moves are numbered: vorlin_chess.policy's 4288 indices "
        "(default), AlphaZero's 4672 actions or Leela's 1858 entries, the "
        "last two from the side to move's view",
    )
    parser.add_argument(
        "--targets",
        choices=["none", "sparse", "dense"],
        default="none",
        help="store the policy's distribution over the legal moves",
    )
    parser.add_argument(
        "--claim-draw",
        action="store_true",
        help="end games at threefold repetition and the fifty-move rule",
    )
    parser.add_argument(
        "--ray",
        nargs="?",
        const="local",
        metavar="ADDRESS",
        help="run on Ray: a local cluster, or the cluster at ADDRESS",
    )
    parser.add_argument(
        "--policy",
        metavar="MODULE:FUNCTION",
        help="a policy of yours, per move or batched; default random",
    )
    search = parser.add_argument_group("search", "moves chosen by a tree search")
    search.add_argument(
        "--search",
        choices=["mcts", "gumbel"],
        help="search every move: AlphaZero's PUCT or Gumbel root search",
    )
    search.add_argument(
        "--simulations",
        type=at_least(1, "must be at least 1"),
        default=800,
        help="simulations per move (default 800)",
    )
    search.add_argument(
        "--evaluator",
        metavar="MODULE:FUNCTION",
        help="the network, evaluate(observations, legal_masks) -> (logits, values); "
        "default uniform",
    )
    search.add_argument(
        "--temperature-plies",
        type=at_least(0, "must not be negative"),
        default=30,
        help="mcts: plies of a game that draw their move in proportion to visits, the "
        "rest play the most visited (default 30)",
    )
    search.add_argument(
        "--temperature",
        type=_number,
        default=1.0,
        help="mcts: the temperature of those draws (default 1; 0: the most visited)",
    )
    for key, value in SEARCH_DEFAULTS.items():
        search.add_argument(
            f"--{key.replace('_', '-')}",
            dest=key,
            type=(lambda text: _count(text, 1, "must be at least 1"))
            if isinstance(value, int)
            else _number,
            help=f"default {value}",
        )
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")
    args = parser.parse_args(argv)
    options = {key: getattr(args, key) for key in SEARCH_DEFAULTS if getattr(args, key) is not None}

    # As for `python -m`: a policy module in the current folder is found, and the
    # workers (which inherit sys.path) find it too; Ray's workers on this machine take
    # their path from the environment.
    if "" not in sys.path and os.getcwd() not in sys.path:
        sys.path.insert(0, os.getcwd())
    if args.ray is not None:
        paths = [os.getcwd(), *filter(None, [os.environ.get("PYTHONPATH")])]
        os.environ["PYTHONPATH"] = os.pathsep.join(paths)
    try:
        try:
            policy = _load_policy(args.policy) if args.policy else random_policy
            evaluator = _load_policy(args.evaluator, "--evaluator") if args.evaluator else None
        except _UsageError as error:
            parser.error(str(error))
        try:
            config = _config(
                args.games,
                args.seed,
                args.fen,
                args.max_plies,
                args.games_per_shard,
                policy,
                args.games_in_flight,
                args.encoding,
                args.move_layout,
                args.targets,
                args.claim_draw,
                args.search,
                args.simulations,
                evaluator,
                args.temperature_plies,
                args.temperature,
                options,
            )
            ray = importlib.import_module("ray") if args.ray is not None else None
        except (ValueError, TypeError, ImportError) as error:
            # Only the arguments are checked here: the policy's own errors come later.
            parser.error(str(error))
        folder = Path(args.out)
        progress = not args.no_progress
        if ray is not None:
            address = None if args.ray == "local" else args.ray
            workers = args.workers if args.workers > 0 else None
            summary = _run_on_ray(ray, folder, config, address, workers, args.overwrite, progress)
        else:
            _refuse_unguarded_start()
            count = _worker_count(args.workers)
            start = time.perf_counter()
            summary = _run_here(folder, config, count, args.overwrite, progress, start)
        print(summary.text())
    except _UnpicklablePolicy as error:
        parser.error(str(error))
    except SelfPlayError as error:
        sys.exit(f"{parser.prog}: {error}")
    except RunInterrupted as stop:
        print(stop.summary.text())
        print(
            f"{parser.prog}: stopped by {stop}; the complete shards are kept, and the "
            "same command plays the rest",
            file=sys.stderr,
        )
        sys.exit(128 + stop.signal_number)
    except KeyboardInterrupt:  # before the run took the signal, or after it ended
        sys.exit(128 + signal.SIGINT)
    except Exception as error:  # noqa: BLE001 - the policy's own error, with its traceback
        remote = error.__cause__
        if isinstance(remote, _RemoteTraceback):
            # Where the policy ran: the frames of this process add nothing.
            print(remote.text, *getattr(error, "__notes__", []), sep="\n", file=sys.stderr)
        else:
            traceback.print_exc()
        sys.exit(1)


if __name__ == "__main__":
    # Through the imported module, so that its functions (the default policy among them)
    # have the names that workers and shards know them by.
    from vorlin_chess.selfplay import main as _main

    _main()
