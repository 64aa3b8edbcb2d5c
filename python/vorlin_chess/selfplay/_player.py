"""Playing: the same loop in a worker process, a Ray task or the calling process."""

from __future__ import annotations

import hashlib
import random
from collections import deque
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt
from vorlin_chess import Board
from vorlin_chess.game import Game
from vorlin_chess.planes import planes
from vorlin_chess.selfplay._config import (
    _ENCODINGS,
    _Config,
    _ending,
    _move_layout,
    _no_observations,
    _search_layout,
    _searcher,
)
from vorlin_chess.selfplay._policies import Arrays, Batch
from vorlin_chess.shards import Ending, encode_observations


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


class _Tasks:
    """The tasks handed to a player (this module's or the native one): each a range of
    games of one shard, waiting to be played, and done when all of them are."""

    def __init__(self) -> None:
        self._waiting: deque[tuple[int, int]] = deque()
        self._tasks: dict[int, _TaskState] = {}

    @property
    def tasks(self) -> int:
        return len(self._tasks)

    def add(self, first: int, count: int) -> None:
        self._tasks[first] = _TaskState(count)
        self._waiting.extend((first, game) for game in range(first, first + count))

    def step(self) -> list[tuple[int, Arrays]]:
        raise NotImplementedError

    def play(self, first: int, count: int) -> Arrays:
        """All games of one task, here and now."""
        self.add(first, count)
        while True:
            for task, arrays in self.step():
                if task == first:
                    return arrays

    def _completed(self, finished: list[int]) -> list[tuple[int, Arrays]]:
        """The tasks among ``finished`` (in order, once each) whose games all have their
        records, with their arrays; they are done."""
        done = []
        for task in dict.fromkeys(finished):
            state = self._tasks[task]
            if len(state.records) == state.games:
                del self._tasks[task]
                done.append((task, _concatenate([state.records[g] for g in sorted(state.records)])))
        return done


class _Player(_Tasks):
    """Plays the games of the tasks handed to it, at most ``games_in_flight`` at once,
    one step of every game at a time."""

    def __init__(self, config: _Config) -> None:
        super().__init__()
        self._config = config
        self._encoding = _ENCODINGS[config.encoding]
        self._batched = bool(getattr(config.policy, "batched", False))
        self._live: list[_Live] = []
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
        return self._completed(finished)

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
