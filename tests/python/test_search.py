"""vorlin_chess.search: the native PUCT gives the visit counts of a plain Python PUCT on
the same evaluator; Gumbel search gives mctx's improved policy, checked by hand and
against mctx itself; forced mates, exact draws in the tree, seeds, batching, threads,
and every kind of broken evaluator."""

import math
import os
import threading

import pytest

np = pytest.importorskip("numpy")

from vorlin_chess.game import Game
from vorlin_chess.observations import observations
from vorlin_chess.outcome import Termination
from vorlin_chess.policy import alphazero_index, alphazero_move, leela_index
from vorlin_chess.search import MCTS, SearchResult

SIZES = {"alphazero": 4672, "leela": 1858}
PLANES = {"alphazero": 119, "chess_v6": 111}

MIDDLEGAME = "r1bq1rk1/pp2bppp/2n1pn2/3p4/2PP4/2N1PN2/PP3PPP/R1BQKB1R w KQ - 3 8"
POSITIONS = [
    Game().fen(),
    MIDDLEGAME,
    # Black to move, a pawn about to promote on either side.
    "8/1P4k1/8/8/8/8/6p1/4K3 b - - 0 1",
    # Mates within a few plies, so that the tree holds game ends.
    "6k1/5ppp/8/8/8/8/5PPP/3R2K1 w - - 0 1",
    "r3k2r/pppq1ppp/2n5/3pp3/3PP3/2N5/PPPQ1PPP/R3K2R b KQkq - 0 1",
]


def hashed_evaluator(encoding="alphazero", layout="alphazero", seed=3):
    """A deterministic evaluator: logits and values are fixed functions of each
    observation row, the same whatever the batch."""
    rng = np.random.default_rng(seed)
    width = 64 * PLANES[encoding]
    weights = rng.standard_normal((width, 2))
    phase = rng.uniform(0.0, 2 * math.pi, SIZES[layout])
    frequency = rng.uniform(0.5, 1.5, SIZES[layout])
    calls = []

    def evaluate(obs, masks):
        calls.append(len(obs))
        logits = np.empty(masks.shape, np.float32)
        values = np.empty(len(obs), np.float32)
        for i, row in enumerate(obs.reshape(len(obs), -1)):
            s, t = row.astype(np.float64) @ weights
            logits[i] = 2.0 * np.sin(frequency * s * 0.05 + phase)
            values[i] = math.tanh(t * 0.02)
        return logits, values

    evaluate.calls = calls
    return evaluate


def uniform(obs, masks):
    return np.zeros(masks.shape, np.float32), np.zeros(len(obs), np.float32)


class Node:
    def __init__(self):
        self.n = 0
        self.w = 0.0
        self.edges = None  # [action, move, prior, child]
        self.terminal = None


def python_puct(game, evaluate, simulations, *, encoding, layout, c_puct, fpu_reduction):
    """AlphaZero's PUCT written plainly on Game: the root evaluated first, sqrt of the
    parent's visits (its evaluation included), ties to the lowest index."""
    index_of = alphazero_index if layout == "alphazero" else leela_index

    def expand(node, g):
        board = g.board()
        actions = sorted((index_of(board, m), m) for m in g.legal_moves())
        mask = np.zeros((1, SIZES[layout]), bool)
        mask[0, [a for a, _ in actions]] = True
        logits, values = evaluate(observations([g], encoding), mask)
        raw = [float(np.float32(logits[0][a])) for a, _ in actions]
        top = max(raw)
        exps = [math.exp(x - top) for x in raw]
        total = 0.0
        for x in exps:
            total += x  # in order, as the native code sums
        node.edges = [[a, m, e / total, None] for (a, m), e in zip(actions, exps)]
        return float(np.float32(values[0]))

    root = Node()
    root.w, root.n = expand(root, game), 1
    for _ in range(simulations):
        g = game.copy()
        node, path = root, [root]
        while True:
            if node.terminal is not None:
                value = node.terminal
                break
            sqrt_n = math.sqrt(node.n)
            fpu = node.w / node.n - fpu_reduction
            best, best_score = None, -math.inf
            for edge in node.edges:
                child = edge[3]
                q, n = (fpu, 0) if child is None else (-child.w / child.n, child.n)
                score = q + c_puct * edge[2] * sqrt_n / (1.0 + n)
                if score > best_score:
                    best, best_score = edge, score
            g.push(best[1])
            if best[3] is None:
                child = best[3] = Node()
                path.append(child)
                end = g.outcome()
                if end is not None:
                    child.terminal = -1.0 if end.termination == Termination.CHECKMATE else 0.0
                    value = child.terminal
                else:
                    value = expand(child, g)
                break
            node = best[3]
            path.append(node)
        for visited in reversed(path):
            visited.n += 1
            visited.w += value
            value = -value
    visits = np.zeros(SIZES[layout], np.int32)
    for a, _, _, child in root.edges:
        visits[a] = 0 if child is None else child.n
    return visits


@pytest.mark.parametrize("fen", POSITIONS)
@pytest.mark.parametrize(
    "encoding, layout, c_puct, fpu_reduction",
    [("alphazero", "alphazero", 1.25, 0.0), ("chess_v6", "leela", 2.5, 0.3)],
)
def test_puct_visits_equal_a_plain_python_puct(fen, encoding, layout, c_puct, fpu_reduction):
    game = Game(fen)
    evaluate = hashed_evaluator(encoding, layout)
    expected = python_puct(
        game,
        evaluate,
        120,
        encoding=encoding,
        layout=layout,
        c_puct=c_puct,
        fpu_reduction=fpu_reduction,
    )
    mcts = MCTS(
        evaluate,
        encoding=encoding,
        layout=layout,
        c_puct=c_puct,
        fpu_reduction=fpu_reduction,
        batch_size=1,
    )
    result = mcts.search(game, 120)
    np.testing.assert_array_equal(result.visits[0], expected)
    index_of = alphazero_index if layout == "alphazero" else leela_index
    assert index_of(game.board(), result.moves[0]) == int(np.argmax(expected))


@pytest.mark.parametrize(
    "fen, simulations, gumbel, winning",
    [
        ("6k1/5ppp/8/8/8/8/5PPP/3R2K1 w - - 0 1", 100, False, {"d1d8"}),
        ("3r2k1/5ppp/8/8/8/8/5PPP/6K1 b - - 0 1", 100, False, {"d8d1"}),
        ("6k1/5ppp/8/8/8/8/5PPP/3R2K1 w - - 0 1", 100, True, {"d1d8"}),
        ("3r2k1/5ppp/8/8/8/8/5PPP/6K1 b - - 0 1", 100, True, {"d8d1"}),
        ("7k/8/5K2/8/8/8/8/6R1 w - - 0 1", 3000, False, {"f6f7"}),
        ("6r1/8/8/8/8/5k2/8/7K b - - 0 1", 3000, False, {"f3f2"}),
    ],
)
def test_forced_mates_are_found_with_an_evaluator_that_knows_nothing(
    fen, simulations, gumbel, winning
):
    result = MCTS(uniform).search(Game(fen), simulations, gumbel=gumbel, considered_actions=64)
    assert result.moves[0] in winning
    if not gumbel:
        assert result.value[0] > 0.5


@pytest.mark.parametrize(
    "layout, gumbel, root_noise, batch_size",
    [
        ("alphazero", False, False, 1),
        ("alphazero", False, True, 16),
        ("leela", True, True, 64),
        ("leela", True, False, 7),
    ],
)
def test_visits_fall_on_legal_moves_and_sum_to_the_simulations(
    layout, gumbel, root_noise, batch_size
):
    games = [Game(fen) for fen in POSITIONS]
    index_of = alphazero_index if layout == "alphazero" else leela_index
    mcts = MCTS(hashed_evaluator(layout=layout), layout=layout, batch_size=batch_size)
    result = mcts.search(games, 50, gumbel=gumbel, root_noise=root_noise, considered_actions=8)
    assert isinstance(result, SearchResult)
    assert result.visits.shape == result.policy.shape == (len(games), SIZES[layout])
    assert result.visits.dtype == np.int32 and result.policy.dtype == np.float32
    assert result.value.shape == (len(games),) and result.value.dtype == np.float32
    for game, move, visits, policy, value in zip(
        games, result.moves, result.visits, result.policy, result.value
    ):
        legal = np.zeros(SIZES[layout], bool)
        legal[[index_of(game.board(), m) for m in game.legal_moves()]] = True
        assert visits.sum() == 50
        assert not visits[~legal].any() and not policy[~legal].any()
        assert policy.sum() == pytest.approx(1.0, abs=1e-5)
        assert move in game.legal_moves()
        assert visits[index_of(game.board(), move)] == visits.max()
        assert -1.0 <= value <= 1.0
        if not gumbel:
            np.testing.assert_allclose(policy, visits / 50, rtol=1e-6)


def test_one_game_gives_arrays_of_one_row_and_leaves_the_game_as_it_was():
    game = Game(MIDDLEGAME)
    game.push("h2h3")
    fen, moves = game.fen(), game.moves
    result = MCTS(hashed_evaluator()).search(game, 30)
    assert len(result.moves) == 1 and result.visits.shape == (1, 4672)
    assert result.value.shape == (1,)
    assert game.fen() == fen and game.moves == moves


def test_no_games_give_empty_results():
    result = MCTS(uniform).search([], 10)
    assert result.moves == [] and result.visits.shape == (0, 4672) and result.value.shape == (0,)


@pytest.mark.parametrize("encoding, layout", [("alphazero", "leela"), ("chess_v6", "alphazero")])
def test_the_evaluator_sees_each_leaf_as_observations_and_the_policy_masks_show_it(
    encoding, layout
):
    game = knight_shuffle(5)
    seen = []

    def record(obs, masks):
        seen.append((obs.copy(), masks.copy()))
        return uniform(obs, masks)

    result = MCTS(record, encoding=encoding, layout=layout, batch_size=1).search(game, 1)
    child = game.copy()
    child.push(result.moves[0])
    index_of = alphazero_index if layout == "alphazero" else leela_index
    for (obs, masks), position in zip(seen, (game, child)):
        np.testing.assert_array_equal(obs, observations([position], encoding))
        expected = np.zeros((1, SIZES[layout]), bool)
        expected[0, [index_of(position.board(), m) for m in position.legal_moves()]] = True
        np.testing.assert_array_equal(masks, expected)
    assert len(seen) == 2


@pytest.mark.parametrize("gumbel", [False, True])
def test_the_same_seed_gives_the_same_search_and_another_seed_other_noise(gumbel):
    games = [Game(), Game(MIDDLEGAME)]

    def run(seed):
        mcts = MCTS(hashed_evaluator(), seed=seed, batch_size=8)
        return [mcts.search(games, 64, root_noise=True, gumbel=gumbel) for _ in range(2)]

    first, again, other = run(5), run(5), run(6)
    for a, b in zip(first, again):
        assert a.moves == b.moves
        np.testing.assert_array_equal(a.visits, b.visits)
        np.testing.assert_array_equal(a.policy, b.policy)
        np.testing.assert_array_equal(a.value, b.value)
    # Each search of one object draws new noise, and another seed other noise.
    assert not np.array_equal(first[0].visits, first[1].visits)
    assert not np.array_equal(first[0].visits, other[0].visits)


def test_gumbel_improved_policy_equals_a_hand_computation():
    # Four considered moves and four simulations: each visited once, in the order of
    # their logits, so every Q-value is minus the child's own evaluation.
    game = Game(MIDDLEGAME)
    evaluate = hashed_evaluator()
    result = MCTS(evaluate).search(game, 4, gumbel=True, considered_actions=4)
    board = game.board()
    moves = game.legal_moves()
    actions = np.array([alphazero_index(board, m) for m in moves])
    mask = np.zeros((1, 4672), bool)
    mask[0, actions] = True
    logits, values = evaluate(observations([game], "alphazero"), mask)
    logits = logits[0][actions].astype(np.float64)
    raw_value = float(values[0])
    prior = np.exp(logits - logits.max())
    prior /= prior.sum()
    visited = np.argsort(-logits, kind="stable")[:4]
    q = np.zeros(len(moves))
    for k in visited:
        child = game.copy()
        child.push(moves[k])
        _, child_value = evaluate(observations([child], "alphazero"), np.ones((1, 4672), bool))
        q[k] = -float(child_value[0])
    seen = np.zeros(len(moves), bool)
    seen[visited] = True
    weighted_q = np.sum(prior[seen] * q[seen]) / np.sum(prior[seen])
    mixed = (raw_value + 4 * weighted_q) / 5
    completed = np.where(seen, q, mixed)
    low, high = min(completed.min(), mixed), max(completed.max(), mixed)
    sigma = (50 + 1) * 0.1 * (completed - low) / max(high - low, 1e-8)
    improved = np.exp(logits + sigma - (logits + sigma).max())
    improved /= improved.sum()

    expected_visits = np.zeros(4672, np.int32)
    expected_visits[actions[visited]] = 1
    np.testing.assert_array_equal(result.visits[0], expected_visits)
    np.testing.assert_allclose(result.policy[0][actions], improved, rtol=1e-5, atol=1e-7)
    assert result.moves[0] == moves[visited[np.argmax((logits + sigma)[visited])]]


@pytest.mark.skipif(
    "LD_PRELOAD" in os.environ, reason="JAX does not run under the sanitizers or memcheck"
)
def test_gumbel_search_equals_mctx_on_the_same_evaluator():
    mctx = pytest.importorskip("mctx")
    jax = pytest.importorskip("jax")
    jnp = jax.numpy
    evaluate = hashed_evaluator(seed=11)
    # White mates in two here, so the tree also holds game ends.
    start = Game("7k/8/5K2/8/8/8/3N4/6R1 w - - 0 1")
    games = [start]

    children = {}

    def inference(g):
        # mctx reads every logit: the illegal ones are masked here, as a network's would be.
        mask = np.zeros((1, 4672), bool)
        if g.outcome() is None:
            mask[0, [alphazero_index(g.board(), m) for m in g.legal_moves()]] = True
        logits, values = evaluate(observations([g], "alphazero"), mask)
        return np.where(mask[0], logits[0], np.float32(-1e30)), values[0], mask[0]

    def step(action, parent):
        # The same child for the same (node, move), however often JAX asks.
        key = (int(parent), int(action))
        if key in children:
            return children[key]
        g = games[int(parent)].copy()
        reward = discount = 0.0
        if g.outcome() is None:
            g.push(alphazero_move(g.board(), int(action)))
            end = g.outcome()
            reward = 1.0 if end is not None and end.termination == Termination.CHECKMATE else 0.0
            discount = 0.0 if end is not None else -1.0
        logits, value, _ = inference(g)
        if g.outcome() is not None:
            value = np.float32(0.0)
        games.append(g)
        children[key] = (
            logits[None],
            np.array([value], np.float32),
            np.array([reward], np.float32),
            np.array([discount], np.float32),
            np.array([len(games) - 1], np.int32),
        )
        return children[key]

    shapes = (
        jax.ShapeDtypeStruct((1, 4672), jnp.float32),
        jax.ShapeDtypeStruct((1,), jnp.float32),
        jax.ShapeDtypeStruct((1,), jnp.float32),
        jax.ShapeDtypeStruct((1,), jnp.float32),
        jax.ShapeDtypeStruct((1,), jnp.int32),
    )

    def recurrent_fn(params, rng, action, embedding):
        logits, value, reward, discount, child = jax.pure_callback(
            step, shapes, action[0], embedding[0]
        )
        out = mctx.RecurrentFnOutput(
            reward=reward, discount=discount, prior_logits=logits, value=value
        )
        return out, child

    logits, value, mask = inference(start)
    root = mctx.RootFnOutput(
        prior_logits=jnp.asarray(logits[None]),
        value=jnp.asarray([value]),
        embedding=jnp.zeros((1,), jnp.int32),
    )
    simulations = 48
    output = mctx.gumbel_muzero_policy(
        params=(),
        rng_key=jax.random.PRNGKey(0),
        root=root,
        recurrent_fn=recurrent_fn,
        num_simulations=simulations,
        invalid_actions=jnp.asarray(~mask[None]),
        max_num_considered_actions=8,
        gumbel_scale=0.0,
    )
    ours = MCTS(evaluate, batch_size=1).search(
        start, simulations, gumbel=True, considered_actions=8
    )
    mctx_visits = np.asarray(output.search_tree.summary().visit_counts)[0]
    np.testing.assert_array_equal(ours.visits[0], mctx_visits)
    np.testing.assert_allclose(ours.policy[0], np.asarray(output.action_weights)[0], atol=2e-5)
    assert ours.moves[0] == alphazero_move(start.board(), int(output.action[0]))


def raises(exception):
    def evaluate(obs, masks):
        raise exception

    return evaluate


def answer(logits=None, values=None, rows=0):
    def evaluate(obs, masks):
        n = len(obs) + rows
        a = np.zeros((n, masks.shape[1]), np.float32) if logits is None else logits(n, masks)
        b = np.zeros(n, np.float32) if values is None else values(n)
        return a, b

    return evaluate


def nan_legal_logit(n, masks):
    a = np.zeros((n, masks.shape[1]), np.float32)
    a[masks[:n]] = np.nan
    return a


@pytest.mark.parametrize(
    "evaluate, error, words",
    [
        (raises(KeyError("network down")), KeyError, "network down"),
        (lambda obs, masks: None, TypeError, "must return a \\(logits, values\\) pair"),
        (answer(logits=lambda n, m: np.zeros((n, 100), np.float32)), ValueError, "logits of shape"),
        (answer(values=lambda n: np.zeros((n, 1), np.float32)), ValueError, "values of shape"),
        (answer(rows=1), ValueError, "for a batch of"),
        (answer(logits=lambda n, m: np.zeros(m.shape, np.int64)), TypeError, "dtype int64"),
        (answer(values=lambda n: np.zeros(n, np.float16)), TypeError, "dtype float16"),
        (answer(values=lambda n: np.full(n, np.nan)), ValueError, "value nan"),
        (answer(values=lambda n: np.full(n, 1.5)), ValueError, "must lie in \\[-1, 1\\]"),
        (answer(logits=nan_legal_logit), ValueError, "legal logits must be finite"),
    ],
)
def test_a_broken_evaluator_raises_a_clear_error_and_changes_no_game(evaluate, error, words):
    games = [Game(), Game(MIDDLEGAME)]
    fens = [g.fen() for g in games]
    mcts = MCTS(evaluate, batch_size=4)
    with pytest.raises(error, match=words):
        mcts.search(games, 20)
    assert [g.fen() for g in games] == fens
    # The searcher is whole afterwards.
    good = MCTS(hashed_evaluator(), batch_size=4)
    mcts._evaluate = good._evaluate
    assert mcts.search(games, 20).visits.sum() == 40


def test_illegal_logits_are_not_read():
    def evaluate(obs, masks):
        logits = np.where(masks, 0.0, np.nan).astype(np.float32)
        return logits, np.zeros(len(obs), np.float32)

    assert MCTS(evaluate).search(Game(), 20).visits.sum() == 20


@pytest.mark.parametrize(
    "kwargs, error, words",
    [
        ({"batch_size": 0}, ValueError, "batch_size"),
        ({"batch_size": 2.0}, TypeError, "batch_size"),
        ({"c_puct": -1.0}, ValueError, "c_puct"),
        ({"fpu_reduction": math.inf}, ValueError, "fpu_reduction"),
        ({"dirichlet_alpha": 0.0}, ValueError, "dirichlet_alpha"),
        ({"dirichlet_fraction": 1.5}, ValueError, "dirichlet_fraction"),
        ({"encoding": "planes"}, ValueError, "encoding"),
        ({"layout": "uci"}, ValueError, "layout"),
    ],
)
def test_bad_settings_are_refused(kwargs, error, words):
    with pytest.raises(error, match=words):
        MCTS(uniform, **kwargs)


@pytest.mark.parametrize("gumbel", [False, True])
@pytest.mark.parametrize("batch_size", [4, 64])
def test_leaves_per_game_and_seeds_make_each_search_its_own(gumbel, batch_size):
    """With a cap on each game's leaves and a seed per game, a game's search is the same
    alone, beside other games in either order, and after earlier searches: what
    self-play needs for the same shards whatever games share a worker."""

    def searcher():
        return MCTS(hashed_evaluator(), batch_size=batch_size, leaves_per_game=4, seed=5)

    def search(mcts, indices):
        indices = list(indices)
        return mcts.search(
            [Game(POSITIONS[i]) for i in indices],
            48,
            root_noise=True,
            gumbel=gumbel,
            seeds=[100 + i for i in indices],
        )

    together = search(searcher(), range(len(POSITIONS)))
    used = searcher()
    search(used, [1, 2])  # a search before changes no draw of a seeded one
    backwards = search(used, reversed(range(len(POSITIONS))))
    for i in range(len(POSITIONS)):
        alone = search(searcher(), [i])
        j = len(POSITIONS) - 1 - i
        for other, row in ((together, i), (backwards, j)):
            np.testing.assert_array_equal(other.visits[row], alone.visits[0])
            np.testing.assert_array_equal(other.policy[row], alone.policy[0])
            assert other.value[row] == alone.value[0] and other.moves[row] == alone.moves[0]
    # Another seed draws other noise.
    reseeded = searcher().search(
        [Game(POSITIONS[0])], 48, root_noise=True, gumbel=gumbel, seeds=[7]
    )
    assert not np.array_equal(reseeded.policy[0], together.policy[0])


@pytest.mark.parametrize(
    "make, call, error, words",
    [
        ({"leaves_per_game": 0}, {}, ValueError, "leaves_per_game"),
        ({"leaves_per_game": 2.0}, {}, TypeError, "leaves_per_game"),
        ({}, {"seeds": [1, 2]}, ValueError, "2 seeds for 1 games"),
        ({}, {"seeds": [1.5]}, TypeError, "seeds"),
        ({}, {"seeds": [True]}, TypeError, "seeds"),
    ],
)
def test_bad_leaves_per_game_and_seeds_are_refused(make, call, error, words):
    with pytest.raises(error, match=words):
        MCTS(uniform, **make).search(Game(), 4, **call)


@pytest.mark.parametrize(
    "games, simulations, kwargs, error, words",
    [
        ([Game()], 0, {}, ValueError, "simulations"),
        ([Game()], 10, {"considered_actions": 0}, ValueError, "considered_actions"),
        ([Game(), "e2e4"], 10, {}, TypeError, "Game"),
        ([Game("7k/6Q1/6K1/8/8/8/8/8 b - - 0 1")], 10, {}, ValueError, "game 0 is already over"),
        ([Game(), Game("k7/8/1K6/8/8/8/8/8 w - - 0 1")], 10, {}, ValueError, "game 1 .*insuff"),
    ],
)
def test_bad_searches_are_refused(games, simulations, kwargs, error, words):
    with pytest.raises(error, match=words):
        MCTS(uniform).search(games, simulations, **kwargs)


def knight_shuffle(plies):
    game = Game()
    for move in (["g1f3", "g8f6", "f3g1", "f6g8"] * 4)[:plies]:
        game.push(move)
    return game


def confident(obs, masks):
    """Every position looks won for its side to move: only a draw beats it."""
    return np.zeros(masks.shape, np.float32), np.full(len(obs), 0.9, np.float32)


@pytest.mark.parametrize(
    "plies, claim_draw, drawing",
    [
        # The start position a fifth time: drawn by rule.
        (15, False, "f6g8"),
        # After f3g1 Black can bring the start position back a third time: a claimed draw.
        (6, True, "f3g1"),
    ],
)
def test_a_drawn_repetition_inside_the_tree_is_exact(plies, claim_draw, drawing):
    game = knight_shuffle(plies)
    result = MCTS(confident, claim_draw=claim_draw).search(game, 200)
    assert result.moves[0] == drawing
    plain = MCTS(confident).search(game, 200)
    index = alphazero_index(game.board(), drawing)
    if claim_draw:
        assert plain.visits[0][index] < result.visits[0][index]


def test_leaves_of_many_games_share_the_evaluator_calls():
    games = [Game(fen) for fen in POSITIONS] * 3
    evaluate = hashed_evaluator()
    result = MCTS(evaluate, batch_size=64).search(games, 40)
    assert max(evaluate.calls) > 1 and max(evaluate.calls) <= 64
    assert (result.visits.sum(axis=1) == 40).all()
    single = hashed_evaluator()
    result = MCTS(single, batch_size=32).search(Game(MIDDLEGAME), 200)
    assert max(single.calls) > 1
    assert result.visits.sum() == 200 and result.moves[0] in Game(MIDDLEGAME).legal_moves()


def test_two_threads_search_at_once_as_they_would_one_after_the_other():
    batches = [[Game(fen) for fen in POSITIONS], [Game(MIDDLEGAME), Game()]]

    def search(games):
        return MCTS(hashed_evaluator(), batch_size=16, seed=1).search(games, 60, root_noise=True)

    sequential = [search(games) for games in batches]
    results = [None, None]

    def work(i):
        results[i] = search(batches[i])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, expected in zip(results, sequential):
        assert got.moves == expected.moves
        np.testing.assert_array_equal(got.visits, expected.visits)


def test_one_searcher_in_two_threads_at_once_is_refused():
    entered, release = threading.Event(), threading.Event()

    def slow(obs, masks):
        entered.set()
        release.wait(10)
        return uniform(obs, masks)

    mcts = MCTS(slow)
    thread = threading.Thread(target=mcts.search, args=(Game(), 5))
    thread.start()
    try:
        assert entered.wait(10)
        with pytest.raises(RuntimeError):
            mcts.search(Game(), 5)
    finally:
        release.set()
        thread.join()


def test_an_evaluator_that_searches_the_same_searcher_is_refused():
    mcts = None

    def nested(obs, masks):
        mcts.search(Game(), 5)
        return uniform(obs, masks)

    mcts = MCTS(nested)
    with pytest.raises(RuntimeError):
        mcts.search(Game(), 5)
