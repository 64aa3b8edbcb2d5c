"""What a self-play run plays and writes: its settings, checked, its search, its
encodings and move layouts."""

from __future__ import annotations

import importlib
import math
from collections.abc import Callable
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal, TypeAlias, TypedDict, Unpack, cast

import numpy as np
import numpy.typing as npt
from vorlin_chess import Board
from vorlin_chess._runtime import library_version
from vorlin_chess.game import Game
from vorlin_chess.observations import observations as game_observations
from vorlin_chess.planes import planes
from vorlin_chess.policy import POLICY_SIZE, index_to_move, move_to_index
from vorlin_chess.selfplay._policies import (
    SEARCH_DEFAULTS,
    START_FEN,
    Arrays,
    BatchPolicy,
    Policy,
    _policy_name,
    _policy_version,
    random_policy,
    uniform_evaluator,
)
from vorlin_chess.shards import FORMAT_VERSION, LAYOUTS, MOVE_LAYOUTS, Ending, encode_observations

if TYPE_CHECKING:
    from vorlin_chess.search import Evaluate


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
            "library_version": library_version(),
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


class _Options(TypedDict, total=False):
    """The keywords of :func:`run` and :func:`run_on_ray` beside the workers'."""

    seed: int
    fen: str
    max_plies: int
    games_per_shard: int
    policy: Policy | BatchPolicy
    games_in_flight: int
    encoding: str
    move_layout: str
    targets: Literal["none", "sparse", "dense"]
    claim_draw: bool
    search: Literal["mcts", "gumbel"] | None
    simulations: int
    evaluator: Evaluate | None
    temperature_plies: int
    temperature: float
    search_options: dict[str, Any] | None
    overwrite: bool
    progress: bool


def _config(games: int, **given: Unpack[_Options]) -> _Config:
    """The settings of a run, checked (ValueError or TypeError)."""
    unknown = sorted(set(given) - _Options.__optional_keys__)
    if unknown:
        raise TypeError(f"run() got an unexpected keyword argument {unknown[0]!r}")
    max_plies, games_per_shard = given.get("max_plies", 400), given.get("games_per_shard", 100)
    games_in_flight, encoding = given.get("games_in_flight", 256), given.get("encoding", "planes")
    move_layout, targets = given.get("move_layout", "vorlin"), given.get("targets", "none")
    fen, policy = given.get("fen", START_FEN), given.get("policy", random_policy)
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
    searched = _search_settings(
        given.get("search"),
        given.get("simulations", 800),
        given.get("evaluator"),
        given.get("temperature_plies", 30),
        given.get("temperature", 1.0),
        given.get("search_options"),
        policy,
        games_in_flight,
        encoding,
        move_layout,
    )
    return _Config(
        games,
        given.get("seed", 0),
        fen,
        max_plies,
        games_per_shard,
        encoding,
        move_layout,
        targets,
        given.get("claim_draw", False),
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
    shape = (
        (LAYOUTS["planes"].planes, 64) if encoding == "planes" else (8, 8, LAYOUTS[encoding].planes)
    )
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
