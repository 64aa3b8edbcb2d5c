"""Self-play's player in native code: the games in flight of a worker, their moves, ends
and records kept by ``vorlin_chess._native.SelfPlay``.

It plays what :class:`vorlin_chess.selfplay._Player` plays, byte for byte, for the
random policy (each move drawn in C++ from a copy of the game's
``random.Random(f"{seed}/{number}")``, as ``rng.choice(legal_moves)`` draws it) and for
batched policies (one batch of observations and masks per step), in every encoding, move
layout and target kind. Tree searches and per-move policies other than the random one
stay with the Python player (:func:`supports`).

Python does per step one call (random policy) or the policy's batch; per game it makes
the generator, reads the game's moves and observations once and builds its arrays.
"""

from __future__ import annotations

import random
from collections.abc import Iterator, Sequence
from typing import Any, overload

import numpy as np
import numpy.typing as npt
from vorlin_chess import _native
from vorlin_chess.game import Game
from vorlin_chess.selfplay._config import _Config, _move_layout, _no_observations
from vorlin_chess.selfplay._player import (
    _legal_distributions,
    _split_answer,
    _Tasks,
)
from vorlin_chess.selfplay._policies import Arrays, Batch, random_policy
from vorlin_chess.shards import LAYOUTS, MOVE_LAYOUTS, Ending

__all__ = ["NativePlayer", "supports"]

# The native player's ply cap must fit its int.
_MOST_PLIES = 1 << 30

_Target = tuple[npt.NDArray[np.int16], npt.NDArray[np.float32]]


def supports(config: _Config) -> bool:
    """Whether :class:`NativePlayer` plays this configuration: no search, and the random
    policy or a batched one."""
    if config.search is not None or config.max_plies > _MOST_PLIES:
        return False
    return config.policy is random_policy or bool(getattr(config.policy, "batched", False))


class _Games(Sequence[Game]):
    """The games of a batch, copied out of the native player when a policy reads them."""

    def __init__(self, player: _native.SelfPlay, count: int) -> None:
        self._player = player
        self._copies: list[Game | None] = [None] * count

    def __len__(self) -> int:
        return len(self._copies)

    @overload
    def __getitem__(self, index: int) -> Game: ...
    @overload
    def __getitem__(self, index: slice) -> list[Game]: ...
    def __getitem__(self, index: int | slice) -> Game | list[Game]:
        if isinstance(index, slice):
            return [self[row] for row in range(len(self))[index]]
        row = range(len(self))[index]
        game = self._copies[row]
        if game is None:
            game = self._copies[row] = self._player.game(row)
        return game

    def __iter__(self) -> Iterator[Game]:
        return (self[row] for row in range(len(self)))

    def __reduce__(self) -> tuple[type[list[Game]], tuple[list[Game]]]:
        # A batch sent to another process takes its games along as a list.
        return list, (list(self),)


class _Row:
    """What the distributions' checks and draws read of a game of the batch."""

    __slots__ = ("_games", "_row", "number", "rng")

    def __init__(self, games: _Games, row: int, number: int, rng: random.Random) -> None:
        self._games, self._row, self.number, self.rng = games, row, number, rng

    @property
    def game(self) -> Game:
        return self._games[self._row]


class NativePlayer(_Tasks):
    """Plays the games of the tasks handed to it, at most ``games_in_flight`` at once,
    one step of every game at a time, as :class:`vorlin_chess.selfplay._Player` does."""

    def __init__(self, config: _Config) -> None:
        if not supports(config):
            raise ValueError("the native player plays the random policy and batched policies")
        super().__init__()
        self._config = config
        self._batched = config.policy is not random_policy
        start = Game(config.fen)
        self._black_first = start.turn == "black"
        self._compact = LAYOUTS[config.encoding]
        self._native = _native.SelfPlay(
            start,
            config.move_layout,
            config.max_plies,
            config.claim_draw,
            config.encoding,
            (self._compact.bits, self._compact.flags, self._compact.scalars),
        )
        self._layout = _move_layout(config.move_layout)
        self._size = MOVE_LAYOUTS[config.move_layout]
        self._in_flight: dict[int, int] = {}  # game number: its task, in the order added
        # A batched policy's games keep their generators here, and their targets.
        self._rngs: dict[int, random.Random] = {}
        self._targets: dict[int, list[_Target]] = {}

    def step(self) -> list[tuple[int, Arrays]]:
        """One move in every game in flight; the tasks finished by it."""
        finished: list[int] = []
        while self._waiting and len(self._in_flight) < self._config.games_in_flight:
            task, number = self._waiting.popleft()
            rng = random.Random(f"{self._config.seed}/{number}")
            playing = self._native.add(number, rng.getstate()[1])
            self._in_flight[number] = task
            if self._batched:
                self._rngs[number] = rng
                self._targets[number] = []
            if not playing:
                finished += self._finish()
        if self._in_flight:
            if self._batched:
                self._ask_batch()
            else:
                self._native.step()
        finished += self._finish()
        return self._completed(finished)

    def _finish(self) -> list[int]:
        """Records the games the native player has finished; their tasks, in order."""
        tasks = []
        for row, (number, ending, result, plies) in enumerate(self._native.finished()):
            task = self._in_flight.pop(number)
            moves, *compact = self._native.record(row)
            self._rngs.pop(number, None)
            targets = self._targets.pop(number, None)
            record = self._record(number, Ending(ending), result, plies, moves, compact, targets)
            self._tasks[task].records[number] = record
            tasks.append(task)
        self._native.clear_finished()
        return tasks

    def _ask_batch(self) -> None:
        """One batch of every game in flight for the policy; its moves played."""
        config = self._config
        numbers = list(self._in_flight)
        count = len(numbers)
        planes, dtype = LAYOUTS[config.encoding].planes, LAYOUTS[config.encoding].dtype
        shape = (count, 12, 64) if config.encoding == "planes" else (count, 8, 8, planes)
        observations: npt.NDArray[Any] = np.empty(
            shape, np.float32 if dtype == np.float32 else np.bool_
        )
        self._native.observe_into(observations)
        masks = np.empty((count, self._size), np.bool_)
        self._native.masks_into(masks)
        # Read only: the masks are read again after the call.
        masks.flags.writeable = observations.flags.writeable = False
        games = _Games(self._native, count)
        rngs = [self._rngs[number] for number in numbers]
        batch = Batch(observations, masks, games, np.array(numbers, dtype=np.int64), rngs)
        moves, distributions = _split_answer(config.policy(batch), count, self._size)
        targets: Sequence[_Target | None] = [None] * count
        picks: list[int] = []
        if distributions is not None:
            # What the distributions read of a game, as the Python player's games have it.
            rows: Any = [_Row(games, row, numbers[row], rngs[row]) for row in range(count)]
            picks, targets = _legal_distributions(
                distributions, *np.nonzero(masks), rows, moves is None
            )
        chosen = np.empty(count, np.int64)
        for row in range(count):
            chosen[row] = self._index(
                games, masks, row, picks[row] if moves is None else moves[row]
            )
        self._native.step_indices(chosen)
        if config.targets != "none":
            for row, number in enumerate(numbers):
                target = targets[row]
                if target is None:
                    target = (np.array([chosen[row]], np.int16), np.ones(1, np.float32))
                self._targets[number].append(target)

    def _index(self, games: _Games, masks: npt.NDArray[np.bool_], row: int, choice: Any) -> int:
        """The layout index of a policy's choice for a game, checked to be legal."""
        if isinstance(choice, str):
            game = games[row]
            if choice in game.legal_moves():
                return self._layout.index(game, choice)
        else:
            index = int(choice)
            if 0 <= index < self._size and masks[row, index]:
                return index
        shown = repr(choice) if isinstance(choice, str) else f"index {choice}"
        raise ValueError(f"the policy chose {shown}, not a legal move in {games[row].fen()}")

    def _record(
        self,
        number: int,
        ending: Ending,
        result: int,
        plies: int,
        moves: bytearray,
        compact: list[bytearray],
        targets: list[_Target] | None,
    ) -> Arrays:
        encoding = self._config.encoding
        arrays: Arrays = {}
        if not plies:
            arrays.update(_no_observations(encoding))
        else:
            # Observations as encode_observations gives them, from the native encoders.
            layout = self._compact
            packed, flags, scalars = compact
            arrays["packed"] = np.frombuffer(packed, np.uint8).reshape(plies, len(layout.bits), 8)
            arrays["flags"] = np.frombuffer(flags, np.uint8).reshape(plies, layout.flag_bytes)
            arrays["scalars"] = np.frombuffer(scalars, np.int32).reshape(plies, -1)
        turn = ((np.arange(plies) + self._black_first) % 2).astype(np.uint8)
        move = np.frombuffer(moves, np.int16)
        arrays["turn"] = turn
        arrays["move"] = move
        arrays["result"] = np.full(plies, result, dtype=np.int8)
        arrays["value"] = (result * (1 - 2 * turn.astype(np.int8))).astype(np.int8)
        if self._config.targets != "none":
            if targets is None:
                counts = np.ones(plies, np.int16)
                index, prob = move.copy(), np.ones(plies, np.float32)
            else:
                counts = np.array([len(target[0]) for target in targets], dtype=np.int16)
                index = np.concatenate([t[0] for t in targets]) if plies else np.zeros(0, np.int16)
                prob = np.concatenate([t[1] for t in targets]) if plies else np.zeros(0, np.float32)
            arrays.update(target_count=counts, target_index=index, target_prob=prob)
        arrays["game_number"] = np.array([number], dtype=np.int32)
        arrays["game_fen"] = np.array([self._config.fen])
        arrays["game_plies"] = np.array([plies], dtype=np.int32)
        arrays["game_ending"] = np.array([int(ending)], dtype=np.int8)
        arrays["game_result"] = np.array([result], dtype=np.int8)
        return arrays
