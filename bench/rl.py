"""The environments of vorlin_chess.env against the peers, side by side in one run.

    python bench/rl.py [--core N] [--rounds 7]

Random legal play, the observation and the action mask read at every step:
pettingzoo_env() against PettingZoo's chess_v6 (the same loop: last(), a random action
from the mask, step()); VectorEnv with one game against OpenSpiel's chess through
pyspiel (one game; observation_tensor() and legal_actions_mask() each step), at a
batch of 1,024 against pgx's chess on the CPU at the same batch (jit-compiled init and
step under vmap, observation and mask of every state; left out without pgx), and at 64
and 16,384 against VectorEnv(1); gym_vector_env(1024) against the VectorEnv(1024) it
wraps; then the resident memory per game of VectorEnv(16384). Then per position: the batch
mask (alphazero_mask) against python-chess with NumPy (chess_v6's legal_moves into a
mask), and the 111-plane observation (VectorEnv.observe over the batch) against
chess_v6's own observe().

Needs the bench extra (pip install ".[bench]"). Rows are steps or positions per second
turned into time per step; ratios are peer time / ours, in turns round after round.
"""

import argparse
import json
import os
import random
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from report import Row, format_table, machine_lines  # noqa: E402
from timing import format_seconds, ratios  # noqa: E402

BATCH = 1024


class Player:
    """A benchmark side that plays `steps` steps per timed call, resuming its games."""

    def steps(self):
        raise NotImplementedError


class AECPlayer(Player):
    """chess_v6 or pettingzoo_env: the AEC loop with a random action from the mask."""

    def __init__(self, make, seed, steps_per_call):
        self.env = make()
        self.env.reset()
        self.rng = random.Random(seed)
        self.per_call = steps_per_call

    def play(self):
        env, rng = self.env, self.rng
        for _ in range(self.per_call):
            observation, _, terminated, truncated, _ = env.last()
            if terminated or truncated:
                env.reset()
                continue
            legal = np.flatnonzero(observation["action_mask"])
            env.step(int(legal[int(rng.random() * len(legal))]))
        return self.per_call


class VectorPlayer(Player):
    """VectorEnv(batch): the mask, then step(), which returns the observations it
    has written (observing before the step as well would write them twice)."""

    def __init__(self, seed, steps_per_call, batch=BATCH):
        self.env = self.started(batch, seed)
        self.batch = batch
        self.rng = np.random.default_rng(seed)
        self.per_call = steps_per_call

    @staticmethod
    def started(batch, seed):
        from vorlin_chess.env import VectorEnv

        env = VectorEnv(batch)
        env.reset()
        return env

    def play(self):
        env = self.env
        for _ in range(self.per_call):
            env.action_mask()
            env.step(env.random_actions(self.rng))
        return self.per_call * self.batch


class SpielPlayer(Player):
    def __init__(self, seed, steps_per_call):
        import pyspiel

        self.game = pyspiel.load_game("chess")
        self.state = self.game.new_initial_state()
        self.rng = random.Random(seed)
        self.per_call = steps_per_call

    def play(self):
        state, rng = self.state, self.rng
        for _ in range(self.per_call):
            if state.is_terminal():
                state = self.game.new_initial_state()
            state.observation_tensor()
            state.legal_actions_mask()
            state.apply_action(rng.choice(state.legal_actions()))
        self.state = state
        return self.per_call


class PgxPlayer(Player):
    def __init__(self, seed, steps_per_call):
        import jax
        import jax.numpy as jnp
        import pgx

        env = pgx.make("chess")
        self.jax, self.jnp = jax, jnp
        self.init = jax.jit(jax.vmap(env.init))
        self.step = jax.jit(jax.vmap(env.step))
        self.key = jax.random.PRNGKey(seed)
        self.key, sub = jax.random.split(self.key)
        self.state = self.init(jax.random.split(sub, BATCH))
        self.per_call = steps_per_call
        self.play()  # compiles

    def play(self):
        jax, jnp = self.jax, self.jnp
        state = self.state
        for _ in range(self.per_call):
            self.key, sub = jax.random.split(self.key)
            action = jax.random.categorical(sub, jnp.log(state.legal_action_mask), axis=1)
            state = self.step(state, action)
            state.observation.block_until_ready()
            state.legal_action_mask.block_until_ready()
            # Ended games start again, as in the other loops.
            if bool(state.terminated.any() | state.truncated.any()):
                self.key, sub = jax.random.split(self.key)
                fresh = self.init(jax.random.split(sub, BATCH))
                done = state.terminated | state.truncated
                state = jax.tree_util.tree_map(
                    lambda new, old: jnp.where(
                        done.reshape((-1,) + (1,) * (old.ndim - 1)),  # noqa: B023 (used in this pass)
                        new,
                        old,
                    ),
                    fresh,
                    state,
                )
        self.state = state
        return self.per_call * BATCH


def per_step_times(players, rounds):
    """Seconds per step of each player over interleaved rounds."""
    times = [[] for _ in players]
    for _ in range(rounds):
        for i, player in enumerate(players):
            start = time.perf_counter()
            steps = player.play()
            times[i].append((time.perf_counter() - start) / steps)
    return times


class _Sample:
    def __init__(self, values):
        self.values = values

    @property
    def median(self):
        return float(np.median(self.values))

    @property
    def best(self):
        return min(self.values)

    def spread(self):
        return tuple(np.percentile(self.values, [10, 90]))


def row(work, ours, theirs, peer, peer_does, target, unit="step"):
    ours, theirs = _Sample(ours), _Sample(theirs)
    per_round = ratios(ours, theirs)
    rate = f"{1 / ours.median:,.0f}/s" if unit == "step" else ""
    peer_rate = f"{1 / theirs.median:,.0f}/s" if unit == "step" else ""
    return Row(
        work=work,
        ours=f"{format_seconds(ours.median)}/{unit} {rate}".strip(),
        peer=f"{peer}: {format_seconds(theirs.median)}/{unit} {peer_rate}".strip(),
        peer_does=peer_does,
        ratio=per_round.median,
        ratio_spread=per_round.spread(),
        best_ratio=theirs.best / ours.best,
        target=target,
    )


def bench_aec(rounds):
    from pettingzoo.classic import chess_v6
    from vorlin_chess.env import pettingzoo_env

    ours, theirs = per_step_times(
        [AECPlayer(pettingzoo_env, 1, 2000), AECPlayer(chess_v6.env, 1, 100)], rounds
    )
    return row(
        "pettingzoo_env() step, random play",
        ours,
        theirs,
        "chess_v6",
        "AEC loop: last(), mask, step()",
        50,
    )


class GymVectorPlayer(VectorPlayer):
    """gym_vector_env(batch) under its default autoreset: step() with a random legal
    action of every game, drawn natively as VectorPlayer draws them; the observation
    and the mask come back in step()'s dict."""

    @staticmethod
    def started(batch, seed):
        from vorlin_chess.env import gym_vector_env

        env = gym_vector_env(batch)
        env.reset(seed=seed)
        return env

    def play(self):
        env = self.env
        for _ in range(self.per_call):
            env.step(env.random_actions(self.rng))
        return self.per_call * self.batch


def _resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def bytes_per_game(batch=16384, steps=200):
    """The resident memory per game after `steps` steps of random play (the per-game
    records have grown to their working size by then): of the native games alone, and
    of a whole VectorEnv (the native games and its observation, mask and
    final-observation arrays, of which only the pages written count)."""
    import gc

    from vorlin_chess import _native
    from vorlin_chess.env import VectorEnv

    rng = np.random.default_rng(5)
    gc.collect()
    before = _resident_bytes()
    games = _native.VectorEnv(batch, 0, True)
    games.reset_games(None, None)
    actions = np.empty(batch, dtype=np.int64)
    rewards, ends = np.empty((batch, 2), np.float32), np.empty((2, batch), np.bool_)
    for _ in range(steps):
        games.random_actions_into(rng.random(batch, dtype=np.float32), actions)
        games.step_into(actions, rewards, ends[0], ends[1])
    native = (_resident_bytes() - before) / batch
    del games
    gc.collect()
    before = _resident_bytes()
    env = VectorEnv(batch)
    env.reset()
    for _ in range(steps):
        env.action_mask()
        env.step(env.random_actions(rng))
    whole = (_resident_bytes() - before) / batch
    del env
    return native, whole


def bench_vector(rounds):
    """VectorEnv at several batches, one run: OpenSpiel steps one game at a time and
    meets VectorEnv(1); pgx's batch meets VectorEnv(BATCH); gym_vector_env(BATCH) meets
    the VectorEnv it wraps."""
    sizes = {1: 5000, 64: 300, BATCH: 20, 16384: 6}
    vectors = {batch: VectorPlayer(2, steps, batch=batch) for batch, steps in sizes.items()}
    players = [*vectors.values(), GymVectorPlayer(2, 20), SpielPlayer(2, 5000)]
    pgx_player = _optional_pgx()
    if pgx_player is not None:
        players.append(pgx_player)
    times = dict(zip([*sizes, "gym", "spiel", "pgx"], per_step_times(players, rounds)))
    rows = [
        row(
            "VectorEnv(1) step, random play",
            times[1],
            times["spiel"],
            "OpenSpiel",
            "pyspiel chess, one game",
            10,
        ),
        row(
            f"gym_vector_env({BATCH}) step, random play",
            times["gym"],
            times[BATCH],
            f"VectorEnv({BATCH})",
            "the native batch it wraps",
            0.8,
        ),
    ]
    for batch in (64, BATCH, 16384):
        peer = ("pgx", f"pgx CPU x{BATCH}", "jit(vmap(step)), categorical on mask", 1)
        if batch != BATCH or pgx_player is None:
            peer = (1, "VectorEnv(1)", "one game a step", None)
        rows.append(
            row(
                f"VectorEnv({batch}) step, random play",
                times[batch],
                times[peer[0]],
                peer[1],
                peer[2],
                peer[3],
            )
        )
    return rows


def _optional_pgx():
    """pgx's player, or None when pgx and jax are not installed (the bench extra)."""
    try:
        return PgxPlayer(2, 3)
    except ImportError:
        print("pgx:     not installed (pip install '.[bench]'), its row left out")
        return None


def positions(count, seed=20261219):
    """Boards (ours, python-chess's) of random games, every fourth ply."""
    import chess
    from vorlin_chess import Board, MoveGenerator

    generate = MoveGenerator()
    rng = random.Random(seed)
    pairs = []
    while len(pairs) < count:
        board, reference = Board(), chess.Board()
        for ply in range(200):
            moves = generate(board)
            if not moves or len(pairs) >= count:
                break
            if ply % 4 == 0:
                pairs.append((board.copy(), reference.copy()))
            move = rng.choice(moves)
            board.push(move)
            reference.push_uci(move)
    return pairs


def bench_mask(rounds):
    from pettingzoo.classic.chess import chess_utils
    from vorlin_chess.policy import alphazero_mask

    pairs = positions(BATCH)
    ours_boards = [b for b, _ in pairs]
    theirs_boards = [r for _, r in pairs]
    expected = np.zeros((len(pairs), 4672), dtype=bool)
    for i, reference in enumerate(theirs_boards):
        expected[i, chess_utils.legal_moves(reference)] = True
    note = "" if np.array_equal(alphazero_mask(ours_boards), expected) else "masks differ"

    def theirs():
        out = np.zeros((len(theirs_boards), 4672), dtype=bool)
        for i, reference in enumerate(theirs_boards):
            out[i, chess_utils.legal_moves(reference)] = True

    times = [[], []]
    for _ in range(rounds):
        for i, call in enumerate((lambda: alphazero_mask(ours_boards), theirs)):
            start = time.perf_counter()
            call()
            times[i].append((time.perf_counter() - start) / len(pairs))
    r = row(
        "AlphaZero mask of a batch (N, 4672)",
        times[0],
        times[1],
        "python-chess",
        "chess_v6 legal_moves into NumPy",
        None,
        unit="position",
    )
    r.note = note
    return r


def bench_observation(rounds):
    from pettingzoo.classic import chess_v6
    from vorlin_chess.env import VectorEnv

    env = VectorEnv(BATCH)
    env.reset()
    rng = np.random.default_rng(3)
    for _ in range(30):
        env.step(env.random_actions(rng))
    peer = chess_v6.raw_env()
    peer.reset()
    mask_rng = np.random.default_rng(3)
    for _ in range(30):
        peer.step(
            int(mask_rng.choice(np.flatnonzero(peer.observe(peer.agent_selection)["action_mask"])))
        )
    agent = peer.agent_selection
    times = [[], []]
    peer_calls = 200
    for _ in range(rounds):
        start = time.perf_counter()
        env.observe()
        times[0].append((time.perf_counter() - start) / BATCH)
        start = time.perf_counter()
        for _ in range(peer_calls):
            peer.observe(agent)
        times[1].append((time.perf_counter() - start) / peer_calls)
    return row(
        "chess_v6 observation (8, 8, 111), batch",
        times[0],
        times[1],
        "chess_v6",
        "raw_env.observe(): python-chess, NumPy",
        None,
        unit="position",
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--core", type=int, help="the core to pin to (default: the highest)")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--memory", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory:
        print(json.dumps(bytes_per_game()))
        return
    from run import pin

    started = time.perf_counter()
    for line in machine_lines(pin(args.core)):
        print(line)
    import pettingzoo
    import pyspiel  # noqa: F401

    try:
        import jax
        import pgx

        jax_text = f"pgx {pgx.__version__}, jax {jax.__version__}"
    except ImportError:
        jax_text = "no pgx"
    print(
        f"peers:   pettingzoo {pettingzoo.__version__}, open_spiel (pyspiel), {jax_text}",
        flush=True,
    )
    rows = [
        bench_aec(args.rounds),
        *bench_vector(args.rounds),
        bench_mask(args.rounds),
        bench_observation(args.rounds),
    ]
    print(format_table(rows))
    # In a process of its own, whose allocator holds no memory freed by the rows above.
    measured = subprocess.run(
        [sys.executable, __file__, "--memory"], capture_output=True, text=True, check=True
    )
    native, whole = json.loads(measured.stdout)
    print(
        f"memory:  16,384 games after 200 steps, resident bytes per game: {native:,.0f} "
        f"native, {whole:,.0f} in a VectorEnv (with its NumPy arrays)"
    )
    print(f"total:   {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    main()
