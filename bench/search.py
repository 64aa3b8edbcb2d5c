"""vorlin_chess.search against the tree searches a user would otherwise run, side by side.

    python bench/search.py [--core N] [--rounds 7] [--native build/bench/bench/native_search]
        [--no-selfplay]

Simulations per second with an evaluator that returns at once (zero logits and values
from preallocated arrays), so that only the search itself is timed, on middlegame
positions of seeded random games (20 to 30 plies, game still going, at least 10 legal
moves), the same positions on both sides:

- against a plain PUCT written on python-chess, as a first version would be: push and
  pop along the path, each leaf's planes and legal mask encoded with NumPy one at a time
  and evaluated alone. Ours runs one game with one leaf per call (batch_size=1), 64
  games in batches of 256, and 256 games at 800 simulations;
- against mctx's muzero_policy (PUCT, Dirichlet root noise) and gumbel_muzero_policy
  over pgx's chess on the CPU (jit-compiled, the same instant network, pgx states made
  from the same FENs), at the same batch (games) and simulations: ours with
  batch_size = games and root noise, as mctx has it;
- the tree work alone: the search's step API driven from C++ by an evaluator that
  answers at once (bench/native_search.cpp, with --native), against the same search
  through MCTS.search and a Python evaluator. The difference is what the evaluator's
  calls and the Python layer cost; each round takes the median of four warm searches
  on each side.

Then self-play with search (bench/selfplay_scaling.py's search rows: positions per
second at 32 and 800 simulations, one process pinned to the core and one process per
core), unless --no-selfplay.

Ratios are peer time per simulation / ours, in turns round after round; the process
pins itself to one core (the highest it may use, or --core), and the native bench
inherits that.
"""

import argparse
import math
import os
import random
import statistics
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from report import Row, comparison_row, format_table, load_average, machine_lines  # noqa: E402
from selfplay_scaling import search_selfplay  # noqa: E402
from timing import Sample, interleaved_times  # noqa: E402

ACTIONS = 4672


def pin(core):
    """Pins the process to one core; returns what to print, the cores it was allowed
    before (to run the all-cores self-play on) and the core (None when not pinned)."""
    if not hasattr(os, "sched_setaffinity"):
        return "no (this system cannot pin a process)", None, None
    allowed = sorted(os.sched_getaffinity(0))
    core = allowed[-1] if core is None else core
    try:
        os.sched_setaffinity(0, {core})
    except OSError as error:
        return f"no (core {core}: {error.strerror})", allowed, None
    return f"core {core} of {len(allowed)} allowed", allowed, core


def middlegames(count, seed=20270103):
    """FENs of seeded random games after 20 to 30 plies, with the game still going."""
    import chess

    rng = random.Random(seed)
    fens = []
    while len(fens) < count:
        board = chess.Board()
        plies = rng.randint(20, 30)
        for _ in range(plies):
            if board.is_game_over():
                break
            board.push(rng.choice(list(board.legal_moves)))
        if not board.is_game_over() and len(list(board.legal_moves)) >= 10:
            fens.append(board.fen())
    return fens


def instant(batch_size, planes=119):
    """An evaluator that returns at once: zero logits and values, made once."""
    logits = np.zeros((batch_size, ACTIONS), np.float32)
    values = np.zeros(batch_size, np.float32)

    def evaluate(observations, masks):
        return logits[: len(observations)], values[: len(observations)]

    return evaluate


# --- the peer: a plain PUCT on python-chess -------------------------------------------

QUEEN_DIRECTIONS = [(-1, -1), (-1, 0), (-1, 1), (0, -1), (0, 1), (1, -1), (1, 0), (1, 1)]
KNIGHT_JUMPS = [(-2, -1), (-2, 1), (-1, -2), (-1, 2), (1, -2), (1, 2), (2, -1), (2, 1)]


def action_index(move, white):
    """The AlphaZero 8 x 8 x 73 action of a move, as a first version would write it."""
    import chess

    frm, to = move.from_square, move.to_square
    if not white:
        frm, to = chess.square_mirror(frm), chess.square_mirror(to)
    df = chess.square_file(to) - chess.square_file(frm)
    dr = chess.square_rank(to) - chess.square_rank(frm)
    if move.promotion and move.promotion != chess.QUEEN:
        plane = 64 + 3 * (df + 1) + [chess.KNIGHT, chess.BISHOP, chess.ROOK].index(move.promotion)
    elif (df, dr) in KNIGHT_JUMPS:
        plane = 56 + KNIGHT_JUMPS.index((df, dr))
    else:
        distance = max(abs(df), abs(dr))
        step = (df // distance, dr // distance)
        plane = (distance - 1) * 8 + QUEEN_DIRECTIONS.index(step)
    return (chess.square_file(frm) * 8 + chess.square_rank(frm)) * 73 + plane


def encode(board):
    """The planes of the position (pieces, side to move, counters) and its legal mask."""
    planes = np.zeros((8, 8, 119), np.float32)
    white = board.turn
    for square, piece in board.piece_map().items():
        rank, file = divmod(square, 8)
        row = 7 - rank if white else rank
        offset = 0 if piece.color == white else 6
        planes[row, file, offset + piece.piece_type - 1] = 1.0
    planes[:, :, 112] = 0.0 if white else 1.0
    planes[:, :, 113] = board.fullmove_number
    planes[:, :, 118] = board.halfmove_clock
    mask = np.zeros(ACTIONS, bool)
    moves = list(board.legal_moves)
    indices = [action_index(m, white) for m in moves]
    mask[indices] = True
    return planes, mask, moves, indices


class PeerNode:
    __slots__ = ("n", "w", "moves", "priors", "children", "terminal")

    def __init__(self):
        self.n, self.w = 0, 0.0
        self.moves = self.priors = None
        self.children = {}
        self.terminal = None


def peer_expand(node, board, evaluate):
    planes, mask, moves, indices = encode(board)
    logits, values = evaluate(planes[None], mask[None])
    legal = np.asarray(logits)[0][indices].astype(np.float64)
    priors = np.exp(legal - legal.max())
    node.moves, node.priors = moves, (priors / priors.sum()).tolist()
    return float(values[0])


def peer_search(board, simulations, evaluate, c_puct=1.25):
    root = PeerNode()
    root.w, root.n = peer_expand(root, board, evaluate), 1
    for _ in range(simulations):
        node, path, depth = root, [root], 0
        while True:
            if node.terminal is not None:
                value = node.terminal
                break
            sqrt_n = math.sqrt(node.n)
            best, best_score = 0, -math.inf
            for k, prior in enumerate(node.priors):
                child = node.children.get(k)
                q, n = (node.w / node.n, 0) if child is None else (-child.w / child.n, child.n)
                score = q + c_puct * prior * sqrt_n / (1 + n)
                if score > best_score:
                    best, best_score = k, score
            board.push(node.moves[best])
            depth += 1
            child = node.children.get(best)
            if child is None:
                child = node.children[best] = PeerNode()
                path.append(child)
                outcome = board.outcome()
                if outcome is not None:
                    child.terminal = -1.0 if outcome.winner is not None else 0.0
                    value = child.terminal
                else:
                    value = peer_expand(child, board, evaluate)
                break
            node = child
            path.append(node)
        for visited in reversed(path):
            visited.n += 1
            visited.w += value
            value = -value
        for _ in range(depth):
            board.pop()
    return root


# --- rows -----------------------------------------------------------------------------

PYTHON_CHESS_TARGET = 30
MCTX_TARGET = 10


def per_second(seconds, simulations):
    return f"{simulations / seconds:,.0f} sim/s"


def per_simulation_row(work, ours, theirs, simulations, peer_does, target=None, show=None):
    """A row from both sides' Samples of seconds per call, each call `simulations`
    simulations, shown as simulations per second (or by `show`)."""
    show = show or (lambda seconds: per_second(seconds, simulations))
    return comparison_row(work, ours, theirs, show, peer_does, target)


def cycling(items):
    """A function that returns the next `count` items, round the list and on."""
    state = {"next": 0}

    def take(count):
        first = state["next"]
        state["next"] = (first + count) % len(items)
        return [items[(first + i) % len(items)] for i in range(count)]

    return take


def bench_puct(fens, simulations, rounds, games, batch_size):
    import chess
    from vorlin_chess.game import Game
    from vorlin_chess.search import MCTS

    # Both sides take the positions in turn, `games` at a time for ours, one for the peer.
    ours_games = cycling([Game(fen) for fen in fens])
    mcts = MCTS(instant(batch_size), batch_size=batch_size)
    peer_boards = cycling([chess.Board(fen) for fen in fens])
    peer_evaluate = instant(1)

    def ours():
        result = mcts.search(ours_games(games), simulations)
        assert (result.visits.sum(axis=1) == simulations).all()

    def theirs():
        # One game per call: the peer's time per simulation does not depend on how many
        # games a caller has.
        peer_search(peer_boards(1)[0], simulations, peer_evaluate)

    t_ours, t_theirs = interleaved_times(ours, theirs, rounds, min_seconds=0.2)
    # Ours covers `games` games per call, the peer one.
    t_ours.values = [t / games for t in t_ours.values]
    return per_simulation_row(
        f"PUCT, {games} game{'s' if games > 1 else ''}, {simulations} sims, "
        f"batch_size={batch_size}",
        t_ours,
        t_theirs,
        simulations,
        "python-chess PUCT, NumPy leaf encoding, batch 1",
        target=PYTHON_CHESS_TARGET,
    )


class Mctx:
    """mctx over pgx's chess on the CPU, the states made from our FENs."""

    def __init__(self, fens):
        import chess
        import jax
        import jax.numpy as jnp
        import mctx
        import pgx
        from pgx.experimental.chess import from_fen

        self.jax, self.jnp, self.mctx, self.pgx = jax, jnp, mctx, pgx
        self.env = pgx.make("chess")
        self.states = [from_fen(fen) for fen in fens]
        for state, fen in zip(self.states, fens):
            legal = int(np.asarray(state.legal_action_mask).sum())
            assert legal == chess.Board(fen).legal_moves.count(), fen

    def stacked(self, games):
        states = self.states[:games] * (games // len(self.states) + 1)
        return self.jax.tree_util.tree_map(lambda *x: self.jnp.stack(x), *states[:games])

    def compiled(self, policy, games, simulations):
        jax, jnp, mctx, env = self.jax, self.jnp, self.mctx, self.env

        def recurrent_fn(params, rng_key, action, state):
            del params, rng_key
            current = state.current_player
            state = jax.vmap(env.step)(state, action)
            reward = state.rewards[jnp.arange(games), current]
            discount = jnp.where(state.terminated, 0.0, -1.0)
            out = mctx.RecurrentFnOutput(
                reward=reward,
                discount=discount,
                prior_logits=jnp.zeros((games, ACTIONS)),
                value=jnp.zeros(games),
            )
            return out, state

        extra = {"max_num_considered_actions": 16} if policy == "gumbel_muzero_policy" else {}

        @jax.jit
        def search(states, key):
            root = mctx.RootFnOutput(
                prior_logits=jnp.zeros((games, ACTIONS)),
                value=jnp.zeros(games),
                embedding=states,
            )
            return getattr(mctx, policy)(
                params=(),
                rng_key=key,
                root=root,
                recurrent_fn=recurrent_fn,
                num_simulations=simulations,
                invalid_actions=~states.legal_action_mask,
                **extra,
            ).action_weights

        states = self.stacked(games)
        key = jax.random.PRNGKey(1)
        search(states, key).block_until_ready()  # compiled before timing
        return lambda: search(states, key).block_until_ready()


def bench_mctx(peer, fens, policy, games, simulations, rounds):
    from vorlin_chess.game import Game
    from vorlin_chess.search import MCTS

    gumbel = policy == "gumbel_muzero_policy"
    kind = "Gumbel" if gumbel else "PUCT"
    work = f"{kind}, {games} games, {simulations} sims, batch_size={games}"
    if isinstance(peer, ImportError):
        return Row(work=work, ours="-", peer="-", note=f"no mctx/pgx ({peer.name})")
    ours_games = [Game(fen) for fen in (fens * (games // len(fens) + 1))[:games]]
    # mctx's policies both put noise at the root: Dirichlet noise with muzero_policy,
    # Gumbel draws with gumbel_muzero_policy.
    mcts = MCTS(instant(games), batch_size=games)
    theirs = peer.compiled(policy, games, simulations)

    def ours():
        mcts.search(ours_games, simulations, gumbel=gumbel, root_noise=True)

    t_ours, t_theirs = interleaved_times(ours, theirs, rounds, min_seconds=0.2)
    t_ours.values = [t / games for t in t_ours.values]
    t_theirs.values = [t / games for t in t_theirs.values]
    return per_simulation_row(
        work,
        t_ours,
        t_theirs,
        simulations,
        f"mctx {peer.mctx.__version__} {policy}, pgx {peer.pgx.__version__} chess, jit, CPU",
        target=MCTX_TARGET,
    )


def bench_tree_work(native, fens, games, simulations, rounds):
    """Our search driven from C++ (native_search) against the same search through
    MCTS.search with a Python evaluator: both return at once."""
    from vorlin_chess.game import Game
    from vorlin_chess.search import MCTS

    work = f"tree work alone, {games} games, {simulations} sims, batch_size={games}"
    if native is None:
        return Row(work=work, ours="-", peer="-", note="no --native")
    chosen = (fens * (games // len(fens) + 1))[:games]
    # Each round: one process of native_search, five searches in it, and five calls of
    # MCTS.search; each side's figure is the median of its last four, the first (the
    # process's cold start, or a round's first call) left out.
    calls = 5
    command = [native, "--repeat", str(calls), "--games", str(games), "--batch", str(games)]
    command += [str(simulations), *chosen]
    ours_games = [Game(fen) for fen in chosen]
    mcts = MCTS(instant(games), batch_size=games)
    mcts.search(ours_games, simulations)  # its buffers made before timing

    def native_seconds():
        lines = subprocess.run(command, check=True, capture_output=True, text=True).stdout
        return statistics.median(float(line.split()[-1]) for line in lines.splitlines()[1:])

    def python_seconds():
        times = []
        for _ in range(calls):
            start = time.perf_counter()
            mcts.search(ours_games, simulations)
            times.append(time.perf_counter() - start)
        return statistics.median(times[1:])

    t_native, t_python = Sample([]), Sample([])
    for _ in range(rounds):
        t_native.values.append(native_seconds() / (games * simulations))
        t_python.values.append(python_seconds() / (games * simulations))
    return per_simulation_row(
        work,
        t_native,
        t_python,
        simulations,
        "the same search through MCTS.search, evaluator in Python",
        show=lambda seconds: f"{seconds * 1e9:,.0f} ns/sim",
    )


def selfplay_rows(allowed, core, rounds):
    """Self-play with search: positions per second at 32 and 800 simulations, one
    process on the pinned core and one per allowed core, runs in turns; the median and
    the 10th to 90th percentile of the rounds."""
    import tempfile

    cores = len(allowed) if allowed else os.cpu_count()
    # Enough games that starting the worker processes is a small part of a run: 16 a
    # core at 32 simulations, 4 at 800.
    games = {32: 16 * cores, 800: 4 * cores}
    lines = [
        "self-play with search (MCTS, uniform evaluator, root noise, games of at most 60 "
        f"plies; medians of {rounds} rounds, p10-p90):"
    ]
    settings = [(sims, workers) for sims in (32, 800) for workers in sorted({1, cores})]
    rates = {setting: [] for setting in settings}
    positions = {}
    with tempfile.TemporaryDirectory() as folder:
        for round_ in range(rounds):
            for sims, workers in settings:
                if allowed is not None and core is not None:
                    os.sched_setaffinity(0, {core} if workers == 1 else set(allowed))
                out = os.path.join(folder, f"{sims}-{workers}-{round_}")
                summary = search_selfplay(out, games[sims], sims, workers)
                rates[sims, workers].append(summary.positions_per_second)
                positions[sims, workers] = summary.positions
    if allowed is not None and core is not None:
        os.sched_setaffinity(0, {core})
    for sims, workers in settings:
        sample = Sample(rates[sims, workers])
        low, high = sample.spread()
        where = "1 process, pinned" if workers == 1 else f"{workers} processes, all cores"
        lines.append(
            f"  {sims:>3} sims, {where:<26} {sample.median:>9,.0f} positions/s "
            f"({low:,.0f}-{high:,.0f}; {games[sims]} games, {positions[sims, workers]:,} "
            "positions a run)"
        )
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--core", type=int, help="the core to pin to (default: the highest)")
    parser.add_argument("--rounds", type=int, default=7, help="rounds of each comparison")
    parser.add_argument("--native", help="the native_search program, for the tree-work rows")
    parser.add_argument("--no-selfplay", action="store_true", help="no self-play rows")
    args = parser.parse_args()

    import chess
    import vorlin_chess

    started = time.perf_counter()
    pinned, allowed, core = pin(args.core)
    for line in machine_lines(pinned):
        print(line)
    print(f"peer:    python-chess {chess.__version__}; vorlin_chess at {vorlin_chess.__file__}")
    fens = middlegames(256)
    rounds = args.rounds
    rows = [
        bench_puct(fens, 400, rounds, games=1, batch_size=1),
        bench_puct(fens, 400, rounds, games=64, batch_size=256),
        bench_puct(fens, 800, rounds, games=256, batch_size=256),
    ]
    try:
        peer = Mctx(fens)
        print(
            f"peer:    mctx {peer.mctx.__version__}, pgx {peer.pgx.__version__}, "
            f"JAX {peer.jax.__version__} on {peer.jax.default_backend()}"
        )
    except ImportError as error:
        peer = error
    # mctx on one core runs a couple of thousand simulations a second: fewer rounds.
    mctx_rounds = max(3, rounds // 2)
    for policy in ("muzero_policy", "gumbel_muzero_policy"):
        for games, simulations in ((64, 32), (256, 32), (64, 128)):
            rows.append(bench_mctx(peer, fens, policy, games, simulations, mctx_rounds))
    for games, simulations in ((64, 32), (256, 800)):
        rows.append(bench_tree_work(args.native, fens, games, simulations, rounds))
    print()
    print(format_table(rows))
    if not args.no_selfplay:
        print()
        for line in selfplay_rows(allowed, core, rounds=3):
            print(line)
    print()
    print(f"bench time: {time.perf_counter() - started:.0f} s; load {load_average()} at the end")


if __name__ == "__main__":
    main()
