"""vorlin_chess.search against the tree searches a user would otherwise run, side by side.

    python bench/search.py [--core N] [--rounds 9] [--simulations 400]

Simulations per second with an evaluator that returns at once (zero logits and values
from preallocated arrays), so that only the search itself is timed, on middlegame
positions of seeded random games. The peer is a plain PUCT written on python-chess, as
a first version would be: push and pop along the path, each leaf's planes and legal
mask encoded with NumPy one at a time and evaluated alone. Ours runs one game with one
leaf per call (batch_size=1), and many games with their leaves in shared batches. With
mctx and pgx installed, mctx's gumbel_muzero_policy over pgx's chess on the CPU (jit-
compiled, the same instant network) is a peer of our Gumbel search at the same batch
(16 games, at most 100 simulations and a third of the rounds: it is slow).

Ratios are peer time per simulation / ours, in turns round after round; the process
pins itself to one core (the highest it may use, or --core).
"""

import argparse
import math
import os
import random
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from report import Row, format_table, load_average, machine_lines  # noqa: E402
from timing import interleaved_times, ratios  # noqa: E402

ACTIONS = 4672


def pin(core):
    if not hasattr(os, "sched_setaffinity"):
        return "no (this system cannot pin a process)"
    allowed = sorted(os.sched_getaffinity(0))
    core = allowed[-1] if core is None else core
    try:
        os.sched_setaffinity(0, {core})
    except OSError as error:
        return f"no (core {core}: {error.strerror})"
    return f"core {core} of {len(allowed)} allowed"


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


def per_simulation_row(work, ours, theirs, simulations, peer_does, note=""):
    """A row of simulations per second: both sides' Samples of seconds per call, each
    call `simulations` simulations."""
    per_round = ratios(ours, theirs)

    def show(seconds):
        return f"{simulations / seconds:,.0f} sim/s"

    return Row(
        work=work,
        ours=show(ours.median),
        peer=show(theirs.median),
        peer_does=peer_does,
        ratio=per_round.median,
        ratio_spread=per_round.spread(),
        best_ratio=theirs.best / ours.best,
        note=note,
    )


def bench_puct(fens, simulations, rounds, games, batch_size):
    import chess
    from vorlin_chess.game import Game
    from vorlin_chess.search import MCTS

    # Both sides take the positions in turn, `games` at a time for ours, one for the peer.
    ours_games = [Game(fen) for fen in fens]
    mcts = MCTS(instant(batch_size), batch_size=batch_size)
    peer_boards = [chess.Board(fen) for fen in fens]
    peer_evaluate = instant(1)
    state = {"next": 0, "ours": 0}

    def ours():
        first = state["ours"] % len(ours_games)
        state["ours"] += games
        result = mcts.search((ours_games * 2)[first : first + games], simulations)
        assert (result.visits.sum(axis=1) == simulations).all()

    def theirs():
        # One game per call, the next each time: the peer's time per simulation does
        # not depend on how many games a caller has.
        board = peer_boards[state["next"] % len(peer_boards)]
        state["next"] += 1
        peer_search(board, simulations, peer_evaluate)

    t_ours, t_theirs = interleaved_times(ours, theirs, rounds, min_seconds=0.2)
    # Ours covers `games` games per call, the peer one.
    t_ours.values = [t / games for t in t_ours.values]
    return per_simulation_row(
        f"PUCT, {games} game{'s' if games > 1 else ''}, batch_size={batch_size}",
        t_ours,
        t_theirs,
        simulations,
        "python-chess PUCT, NumPy leaf encoding, batch 1",
    )


def bench_gumbel_mctx(fens, simulations, rounds, games):
    try:
        import jax
        import jax.numpy as jnp
        import mctx
        import pgx
    except ImportError as error:
        return Row(
            work=f"Gumbel, {games} games",
            ours="-",
            peer="-",
            note=f"no mctx/pgx ({error.name})",
        )
    from vorlin_chess.game import Game
    from vorlin_chess.search import MCTS

    ours_games = [Game(fen) for fen in fens[:games]]
    mcts = MCTS(instant(games), batch_size=games)

    env = pgx.make("chess")
    step = jax.vmap(env.step)
    keys = jax.random.split(jax.random.PRNGKey(0), games)
    states = jax.vmap(env.init)(keys)
    # Middlegames in pgx: the same seeded random play, inside pgx.
    rng = np.random.default_rng(20270103)
    for _ in range(24):
        legal = np.asarray(states.legal_action_mask)
        actions = np.array([rng.choice(np.flatnonzero(row)) for row in legal])
        states = step(states, jnp.asarray(actions))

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

    @jax.jit
    def search(states, key):
        root = mctx.RootFnOutput(
            prior_logits=jnp.zeros((games, ACTIONS)), value=jnp.zeros(games), embedding=states
        )
        return mctx.gumbel_muzero_policy(
            params=(),
            rng_key=key,
            root=root,
            recurrent_fn=recurrent_fn,
            num_simulations=simulations,
            invalid_actions=~states.legal_action_mask,
            max_num_considered_actions=16,
        ).action_weights

    key = jax.random.PRNGKey(1)
    search(states, key).block_until_ready()  # compiled before timing

    def ours():
        mcts.search(ours_games, simulations, gumbel=True, root_noise=True)

    def theirs():
        search(states, key).block_until_ready()

    t_ours, t_theirs = interleaved_times(ours, theirs, rounds, min_seconds=0.2)
    t_ours.values = [t / games for t in t_ours.values]
    t_theirs.values = [t / games for t in t_theirs.values]
    return per_simulation_row(
        f"Gumbel, {games} games, batch_size={games}",
        t_ours,
        t_theirs,
        simulations,
        f"mctx {mctx.__version__} gumbel_muzero_policy on pgx {pgx.__version__} chess, jit, CPU",
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--core", type=int, help="the core to pin to (default: the highest)")
    parser.add_argument("--rounds", type=int, default=9, help="rounds of each comparison")
    parser.add_argument("--simulations", type=int, default=400, help="simulations per search")
    args = parser.parse_args()

    import chess
    import vorlin_chess

    started = time.perf_counter()
    for line in machine_lines(pin(args.core)):
        print(line)
    print(f"peer:    python-chess {chess.__version__}; vorlin_chess at {vorlin_chess.__file__}")
    fens = middlegames(64)
    sims = args.simulations
    rows = [
        bench_puct(fens, sims, args.rounds, games=1, batch_size=1),
        bench_puct(fens, sims, args.rounds, games=64, batch_size=256),
        # mctx on the CPU runs a few hundred simulations a second: a smaller search, fewer
        # rounds.
        bench_gumbel_mctx(fens, min(sims, 100), max(3, args.rounds // 3), games=16),
    ]
    print()
    print(format_table(rows))
    print()
    print(f"bench time: {time.perf_counter() - started:.0f} s; load {load_average()} at the end")


if __name__ == "__main__":
    main()
