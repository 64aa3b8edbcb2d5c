"""A complete AlphaZero loop, small enough for a laptop: a policy-value network in NumPy,
self-play with tree search, training on the shards the games were written to, and an
arena in which the trained network plays the best one so far.

    python examples/alphazero.py                      # a smoke run, some seconds
    python examples/alphazero.py --iterations 10 --games 64 --simulations 64 \\
        --max-plies 160 --arena-games 16 --epochs 4 --out build/alphazero   # minutes

Each iteration:

1. self-play: ``--games`` games played together by the best network, each move from
   ``MCTS.search(games, simulations, root_noise=True)``: for the first
   ``--temperature-plies`` plies a move drawn in proportion to the root visits, then the
   most visited. Each position keeps its AlphaZero planes, the visit distribution and
   the side to move; a game ends by ``Game.outcome()`` or, drawn, at ``--max-plies``.
2. the positions go to one shard (``vorlin_chess.shards.write_shard``,
   ``shard-NNNNN.npz`` in ``--out``), with each position's result from its side to
   move's view; the learner trains ``--epochs`` passes over the newest ``--window``
   shards, in minibatches decoded from the shards by ``ShardReader`` (no shard is ever
   held whole as float32). Softmax cross-entropy on the visit distributions plus the
   squared error of the value, by Adam; the loss of each pass is printed.
3. arena: the learner against the best network, ``--arena-games`` games, each opening
   (``--arena-opening-plies`` random plies, so that the games differ) played once with
   each colour, moves by ``--arena-simulations`` simulations without noise, the most
   visited. The learner becomes the best network when it scores at least ``--accept``
   (wins and half the draws); either way it trains on.
4. both networks' weights are saved with ``np.savez`` (``best.npz`` and
   ``learner.npz`` in ``--out``).

``--seed`` fixes every random draw: the same flags give the same output.

The network is one class, :class:`Network`, whose ``evaluate(observations,
legal_masks) -> (logits, values)`` is what :class:`vorlin_chess.search.MCTS` calls and
``train_step(...)`` one step of Adam. Nothing else in the loop knows it is NumPy, so a
PyTorch module takes its place behind the same methods::

    class TorchNetwork:
        def __init__(self, module: torch.nn.Module) -> None:
            self.module = module
            self.optimizer = torch.optim.Adam(module.parameters(), lr=1e-3)

        @torch.no_grad()
        def evaluate(self, observations, legal_masks):
            self.module.eval()
            x = torch.from_numpy(observations).permute(0, 3, 1, 2)  # (B, 119, 8, 8)
            logits, values = self.module(x)
            return logits.numpy(), values.squeeze(1).numpy()  # MCTS reads legal entries

        def train_step(self, observations, policy, value, learning_rate):
            self.module.train()
            x = torch.from_numpy(observations).permute(0, 3, 1, 2)
            logits, values = self.module(x)
            policy_loss = -(torch.from_numpy(policy) * logits.log_softmax(1)).sum(1).mean()
            value_loss = ((values.squeeze(1) - torch.from_numpy(value)) ** 2).mean()
            self.optimizer.zero_grad()
            (policy_loss + value_loss).backward()
            self.optimizer.step()
            return float(policy_loss), float(value_loss)

        def copy(self):
            return copy.deepcopy(self)

        def save(self, path):
            torch.save(self.module.state_dict(), path.with_suffix(".pt"))

Needs NumPy: pip install "vorlin_chess[numpy]".
"""

from __future__ import annotations

import argparse
import copy
import os
import sys
import time
from collections.abc import Sequence
from pathlib import Path
from typing import Any

# One BLAS thread: the batches are small, and results do not then depend on how many
# threads a machine gives BLAS. (Before NumPy loads, so that it applies.)
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import numpy.typing as npt  # noqa: E402
from vorlin_chess.game import Game  # noqa: E402
from vorlin_chess.observations import observations  # noqa: E402
from vorlin_chess.policy import ALPHAZERO_SIZE, alphazero_index, alphazero_move  # noqa: E402
from vorlin_chess.search import MCTS  # noqa: E402
from vorlin_chess.shards import Ending, ShardReader, encode_observations, write_shard  # noqa: E402

F32 = npt.NDArray[np.float32]

PLANES = 119
INPUTS = 8 * 8 * PLANES
# Planes 113 (the fullmove number) and 118 (the halfmove clock) hold counts, not 0 and 1.
_scale = np.ones((8, 8, PLANES), np.float32)
_scale[:, :, [113, 118]] = 0.01
INPUT_SCALE: F32 = _scale.reshape(INPUTS)
RESULTS = {"white": 1, "black": -1, None: 0}


# ---------------------------------------------------------------------------------------
# The network


class Network:
    """AlphaZero planes → a hidden layer of ReLUs → 4672 policy logits and a tanh value,
    trained by Adam with L2 weight decay."""

    NAMES = ("w1", "b1", "wp", "bp", "wv", "bv")

    def __init__(self, hidden: int = 128, seed: int = 0) -> None:
        rng = np.random.default_rng(seed)

        def normal(shape: tuple[int, ...], scale: float) -> F32:
            return (rng.standard_normal(shape) * scale).astype(np.float32)

        self.params: dict[str, F32] = {
            "w1": normal((INPUTS, hidden), np.sqrt(2.0 / INPUTS)),
            "b1": np.zeros(hidden, np.float32),
            "wp": normal((hidden, ALPHAZERO_SIZE), 0.01),
            "bp": np.zeros(ALPHAZERO_SIZE, np.float32),
            "wv": normal((hidden, 1), 0.01),
            "bv": np.zeros(1, np.float32),
        }
        # Adam's moment estimates and step count.
        self.first = {name: np.zeros_like(p) for name, p in self.params.items()}
        self.second = {name: np.zeros_like(p) for name, p in self.params.items()}
        self.steps = 0

    def _forward(self, observations: npt.NDArray[Any]) -> tuple[F32, F32, F32, F32]:
        """The inputs, the hidden layer, the logits and the values of a batch."""
        p = self.params
        x: F32 = observations.reshape(len(observations), INPUTS).astype(np.float32)
        x *= INPUT_SCALE
        hidden: F32 = np.maximum(x @ p["w1"] + p["b1"], np.float32(0))
        logits: F32 = hidden @ p["wp"] + p["bp"]
        values: F32 = np.tanh(hidden @ p["wv"] + p["bv"])[:, 0]
        return x, hidden, logits, values

    def evaluate(
        self, observations: npt.NDArray[Any], legal_masks: npt.NDArray[np.bool_]
    ) -> tuple[F32, F32]:
        """``(B, 4672)`` logits and ``(B,)`` values for the side to move. The search
        reads only the legal entries of the logits, so the masks go unused here."""
        _, _, logits, values = self._forward(observations)
        return logits, values

    def gradients(
        self, observations: npt.NDArray[Any], policy: F32, value: F32
    ) -> tuple[float, float, dict[str, F32]]:
        """The policy loss (cross-entropy against the ``(B, 4672)`` target
        distributions), the value loss (mean squared error against the ``(B,)`` results
        for the side to move) and the gradient of their sum for each parameter."""
        count = len(observations)
        x, hidden, logits, values = self._forward(observations)
        shifted = logits - logits.max(axis=1, keepdims=True)
        log_probs = shifted - np.log(np.exp(shifted).sum(axis=1, keepdims=True))
        policy_loss = float(-(policy * log_probs).sum(axis=1).mean())
        error = values - value
        value_loss = float((error**2).mean())
        # Backward: d(cross-entropy)/d(logits) = softmax - target; tanh' = 1 - tanh².
        d_logits: F32 = (np.exp(log_probs) - policy) / np.float32(count)
        d_value: F32 = (2 * error * (1 - values**2) / np.float32(count))[:, None]
        p = self.params
        d_hidden: F32 = d_logits @ p["wp"].T + d_value @ p["wv"].T
        d_hidden *= hidden > 0
        grads = {
            "w1": x.T @ d_hidden,
            "b1": d_hidden.sum(axis=0),
            "wp": hidden.T @ d_logits,
            "bp": d_logits.sum(axis=0),
            "wv": hidden.T @ d_value,
            "bv": d_value.sum(axis=0),
        }
        return policy_loss, value_loss, grads

    def train_step(
        self,
        observations: npt.NDArray[Any],
        policy: F32,
        value: F32,
        learning_rate: float = 1e-3,
        weight_decay: float = 1e-4,
    ) -> tuple[float, float]:
        """One Adam step on a minibatch (see :meth:`gradients`), with L2 weight decay on
        the weights; returns the policy and value losses before the step."""
        policy_loss, value_loss, grads = self.gradients(observations, policy, value)
        p = self.params
        self.steps += 1
        beta1, beta2, epsilon = 0.9, 0.999, 1e-8
        step = learning_rate * np.sqrt(1 - beta2**self.steps) / (1 - beta1**self.steps)
        for name, grad in grads.items():
            if name.startswith("w"):
                grad = grad + np.float32(weight_decay) * p[name]
            self.first[name] = beta1 * self.first[name] + (1 - beta1) * grad
            self.second[name] = beta2 * self.second[name] + (1 - beta2) * grad * grad
            update = self.first[name] / (np.sqrt(self.second[name]) + epsilon)
            p[name] = (p[name] - np.float32(step) * update).astype(np.float32)
        return policy_loss, value_loss

    def copy(self) -> Network:
        return copy.deepcopy(self)

    def save(self, path: Path) -> None:
        arrays: dict[str, Any] = dict(self.params)
        np.savez(path, **arrays)

    @classmethod
    def load(cls, path: Path) -> Network:
        with np.load(path) as stored:
            network = cls(hidden=stored["b1"].shape[0])
            network.params = {name: stored[name].astype(np.float32) for name in cls.NAMES}
        return network


# ---------------------------------------------------------------------------------------
# Self-play


class Record:
    """The positions of one game as it is played, kept as the shard stores them: the
    planes in compact form (about a kilobyte a position, not 30 KB of float32) and the
    search policy as its nonzero entries."""

    def __init__(self, game: Game) -> None:
        self.start_fen = game.fen()
        self.game = game
        self.packed: list[npt.NDArray[np.uint8]] = []
        self.flags: list[npt.NDArray[np.uint8]] = []
        self.scalars: list[npt.NDArray[np.int32]] = []
        self.target_index: list[npt.NDArray[np.intp]] = []
        self.target_prob: list[F32] = []
        self.turns: list[int] = []
        self.moves: list[int] = []
        self.result = 0
        self.ending = Ending.PLY_CAP


def ending_of(game: Game, max_plies: int) -> tuple[Ending, int] | None:
    """How the game ended and its result for White, or None while it goes on."""
    outcome = game.outcome()
    if outcome is not None and outcome.termination is not None:
        return outcome.termination, RESULTS[outcome.winner]
    if len(game.moves) >= max_plies:
        return Ending.PLY_CAP, 0
    return None


def self_play(
    network: Network,
    games: Sequence[Game],
    args: argparse.Namespace,
    rng: np.random.Generator,
    seed: int,
) -> list[Record]:
    """The network against itself from each of the games (which it plays on), all
    together. A game over already is recorded without positions."""
    mcts = MCTS(network.evaluate, seed=seed)
    records = [Record(game) for game in games]
    live = []
    for record in records:
        end = ending_of(record.game, args.max_plies)
        if end is None:
            live.append(record)
        else:
            record.ending, record.result = end
    while live:
        playing = [record.game for record in live]
        compact = encode_observations("alphazero", observations(playing, "alphazero"))
        result = mcts.search(playing, args.simulations, root_noise=True)
        still = []
        for row, record in enumerate(live):
            game, visits = record.game, result.visits[row]
            board = game.board()
            if len(game.moves) < args.temperature_plies:
                index = int(rng.choice(ALPHAZERO_SIZE, p=visits / visits.sum()))
                move = alphazero_move(board, index)
            else:
                move = result.moves[row]
                index = alphazero_index(board, move)
            record.packed.append(compact["packed"][row])
            record.flags.append(compact["flags"][row])
            record.scalars.append(compact["scalars"][row])
            visited = np.flatnonzero(visits)
            record.target_index.append(visited)
            record.target_prob.append(result.policy[row, visited])
            record.turns.append(0 if game.turn == "white" else 1)
            record.moves.append(index)
            game.push(move)
            end = ending_of(game, args.max_plies)
            if end is None:
                still.append(record)
            else:
                record.ending, record.result = end
        live = still
    return records


def shard_arrays(records: Sequence[Record]) -> dict[str, npt.NDArray[Any]]:
    """The arrays of a shard: the positions' rows, their targets' entries and a row per
    game."""
    turns = np.concatenate([np.array(r.turns, np.uint8) for r in records])
    game = np.concatenate([np.full(len(r.turns), i, np.int32) for i, r in enumerate(records)])
    game_result = np.array([r.result for r in records], np.int8)
    result = game_result[game]
    return {
        "packed": np.stack([row for r in records for row in r.packed]),
        "flags": np.stack([row for r in records for row in r.flags]),
        "scalars": np.stack([row for r in records for row in r.scalars]),
        "turn": turns,
        "move": np.concatenate([np.array(r.moves, np.int16) for r in records]),
        "result": result,
        # The result from the side to move's view: Black's positions see it negated.
        "value": np.where(turns == 0, result, -result).astype(np.int8),
        "game": game,
        "target_count": np.array([len(i) for r in records for i in r.target_index], np.int16),
        "target_index": np.concatenate([i for r in records for i in r.target_index]),
        "target_prob": np.concatenate([p for r in records for p in r.target_prob]),
        "game_number": np.arange(len(records), dtype=np.int64),
        "game_result": game_result,
        "game_plies": np.array([len(r.turns) for r in records], np.int32),
        "game_ending": np.array([int(r.ending) for r in records], np.int8),
        "game_fen": np.array([r.start_fen for r in records]),
    }


# ---------------------------------------------------------------------------------------
# Training


def train(
    network: Network,
    shards: Sequence[Path],
    args: argparse.Namespace,
    rng: np.random.Generator,
    iteration: int,
) -> None:
    """``args.epochs`` passes over the positions of the shards, in shuffled minibatches
    of ``args.batch_size`` decoded from the mapped shards a batch at a time."""
    readers = [ShardReader(path) for path in shards]
    try:
        sizes = np.array([len(reader) for reader in readers])
        starts = np.concatenate([[0], np.cumsum(sizes)])
        for epoch in range(1, args.epochs + 1):
            order = rng.permutation(int(starts[-1]))
            losses = []
            for first in range(0, len(order), args.batch_size):
                picked = order[first : first + args.batch_size]
                parts = []
                for number, reader in enumerate(readers):
                    mine = picked[(picked >= starts[number]) & (picked < starts[number + 1])]
                    if mine.size:
                        parts.append(reader.decode(mine - starts[number], dense_targets=True))
                batch = {key: np.concatenate([part[key] for part in parts]) for key in parts[0]}
                losses.append(
                    network.train_step(
                        batch["observations"],
                        batch["target"],
                        batch["value"].astype(np.float32),
                        args.learning_rate,
                    )
                )
            policy_loss, value_loss = np.mean(losses, axis=0)
            print(
                f"train {iteration}.{epoch}: {int(starts[-1])} positions from "
                f"{len(readers)} shards, loss {policy_loss + value_loss:.4f} "
                f"(policy {policy_loss:.4f}, value {value_loss:.4f})"
            )
    finally:
        for reader in readers:
            reader.close()


# ---------------------------------------------------------------------------------------
# Arena


def arena(
    new: Network, old: Network, args: argparse.Namespace, rng: np.random.Generator, seed: int
) -> tuple[int, int, int, list[Game]]:
    """Wins, draws and losses of ``new`` against ``old``, and the games: each opening
    played twice, ``new`` White in the even games and Black in the odd ones."""
    searches = (MCTS(new.evaluate, seed=seed), MCTS(old.evaluate, seed=seed))
    games: list[Game] = []
    for number in range(args.arena_games):
        if number % 2 == 0:
            opening = Game()
            for _ in range(args.arena_opening_plies):
                legal = opening.legal_moves()
                if not legal or opening.outcome() is not None:
                    break
                opening.push(legal[int(rng.integers(len(legal)))])
        games.append(opening.copy())
    # A game whose opening already ended it counts as it ended.
    results = [ending_of(game, args.max_plies) for game in games]
    while any(end is None for end in results):
        for side, mcts in enumerate(searches):
            # The learner (side 0) is White in the even games, Black in the odd ones.
            mine = [
                n
                for n, end in enumerate(results)
                if end is None and ((n % 2 == 0) == (games[n].turn == "white")) == (side == 0)
            ]
            if mine:
                found = mcts.search([games[n] for n in mine], args.arena_simulations)
                for n, move in zip(mine, found.moves):
                    games[n].push(move)
                    results[n] = ending_of(games[n], args.max_plies)
    wins = draws = losses = 0
    for number, end in enumerate(results):
        assert end is not None
        for_new = end[1] if number % 2 == 0 else -end[1]
        wins += for_new > 0
        draws += for_new == 0
        losses += for_new < 0
    return wins, draws, losses, games


# ---------------------------------------------------------------------------------------
# The loop


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    add = parser.add_argument
    add("--iterations", type=int, default=2, help="self-play, train, arena rounds (2)")
    add("--games", type=int, default=8, help="self-play games per iteration (8)")
    add("--simulations", type=int, default=16, help="simulations per self-play move (16)")
    add("--max-plies", type=int, default=40, help="ply cap, a draw (40)")
    add("--temperature-plies", type=int, default=30, help="plies with sampled moves (30)")
    add("--window", type=int, default=4, help="train on the newest N shards (4)")
    add("--epochs", type=int, default=2, help="passes over the window per iteration (2)")
    add("--batch-size", type=int, default=64, help="positions per training step (64)")
    add("--learning-rate", type=float, default=1e-3, help="Adam's step size (0.001)")
    add("--hidden", type=int, default=128, help="units of the hidden layer (128)")
    add("--arena-games", type=int, default=4, help="arena games per iteration (4)")
    add("--arena-simulations", type=int, default=8, help="simulations per arena move (8)")
    add("--arena-opening-plies", type=int, default=2, help="random plies per opening (2)")
    add("--accept", type=float, default=0.55, help="score the learner needs (0.55)")
    add("--out", type=Path, default=Path("alphazero"), help="folder for shards and weights")
    add("--seed", type=int, default=0)
    args = parser.parse_args(argv)
    for name, least in (
        ("iterations", 1),
        ("games", 1),
        ("simulations", 1),
        ("max_plies", 1),
        ("temperature_plies", 0),
        ("window", 1),
        ("epochs", 1),
        ("batch_size", 1),
        ("hidden", 1),
        ("arena_games", 0),
        ("arena_simulations", 1),
        ("arena_opening_plies", 0),
    ):
        if getattr(args, name) < least:
            parser.error(f"--{name.replace('_', '-')} must be at least {least}")
    args.out.mkdir(parents=True, exist_ok=True)

    started = time.perf_counter()
    rng = np.random.default_rng(args.seed)
    best = Network(args.hidden, seed=args.seed)
    learner = best.copy()
    shards: list[Path] = []
    for iteration in range(1, args.iterations + 1):
        games = [Game() for _ in range(args.games)]
        records = self_play(best, games, args, rng, seed=args.seed * 1000 + iteration)
        path = args.out / f"shard-{iteration:05d}.npz"
        positions = write_shard(
            path,
            shard_arrays(records),
            encoding="alphazero",
            move_layout="alphazero",
            meta={"iteration": iteration},
        )
        shards.append(path)
        results = [r.result for r in records]
        print(
            f"self-play {iteration}: {len(records)} games, {positions} positions "
            f"(White won {results.count(1)}, Black won {results.count(-1)}, "
            f"drawn {results.count(0)}) -> {path.name}"
        )
        train(learner, shards[-args.window :], args, rng, iteration)
        if args.arena_games == 0:  # AlphaZero's way: the learner plays the next games
            best = learner.copy()
            print(f"arena {iteration}: no games; the learner is the best network")
        else:
            seed = args.seed * 1000 + iteration
            wins, draws, losses, _ = arena(learner, best, args, rng, seed)
            score = (wins + draws / 2) / args.arena_games
            accepted = score >= args.accept
            if accepted:
                best = learner.copy()
            print(
                f"arena {iteration}: learner won {wins}, drew {draws}, lost {losses}, "
                f"score {score:.3f}: {'new best network' if accepted else 'best network kept'}"
            )
        best.save(args.out / "best.npz")
        learner.save(args.out / "learner.npz")
    print(f"weights: {args.out / 'best.npz'}, {args.out / 'learner.npz'}")
    print(f"{time.perf_counter() - started:.1f} s", file=sys.stderr)


if __name__ == "__main__":
    main()
