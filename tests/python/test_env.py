"""vorlin_chess.env: VectorEnv and pettingzoo_env against PettingZoo's own chess_v6, step by
step, and against each other game by game; the errors of bad batches."""

import numpy as np
import pytest
from vorlin_chess.env import ACTION_COUNT, VectorEnv

pettingzoo = pytest.importorskip("pettingzoo")
pytest.importorskip("chess")  # chess_v6 needs python-chess and pygame
pytest.importorskip("pygame")
from pettingzoo.classic import chess_v6  # noqa: E402
from pettingzoo.test import api_test  # noqa: E402
from vorlin_chess.env import pettingzoo_env  # noqa: E402

FOOLS_MATE = ["f2f3", "e7e5", "g2g4", "d8h4"]


def action(move, white):
    """The chess_v6 action of a move in coordinate text, by its formula."""
    files, ranks = "abcdefgh", "12345678"
    f0, r0, f1, r1 = (
        files.index(move[0]),
        ranks.index(move[1]),
        files.index(move[2]),
        ranks.index(move[3]),
    )
    if not white:
        r0, r1 = 7 - r0, 7 - r1
    df, dr = f1 - f0, r1 - r0
    knight = [(-2, -1), (-2, 1), (-1, -2), (-1, 2), (1, -2), (1, 2), (2, -1), (2, 1)]
    if (df, dr) in knight:
        plane = 56 + knight.index((df, dr))
    else:
        steps = [(x, y) for x in (-1, 0, 1) for y in (-1, 0, 1) if (x, y) != (0, 0)]
        sign = ((df > 0) - (df < 0), (dr > 0) - (dr < 0))
        plane = (max(abs(df), abs(dr)) - 1) * 8 + steps.index(sign)
    return (f0 * 8 + r0) * 73 + plane


def choose(rng, mask, captures_first, observation):
    """A random legal action; with captures_first, a move onto an opponent's piece half
    the time when there is one (games end sooner, by every kind of end)."""
    legal = np.flatnonzero(mask)
    if captures_first and rng.random() < 0.5:
        # The observer's view: opponent pieces of the newest position are planes 13..18.
        occupied = observation[:, :, 13:19].any(axis=2)
        targets = [a for a in legal if _target_occupied(a, occupied)]
        if targets:
            return int(rng.choice(targets))
    return int(rng.choice(legal))


def _target_occupied(a, occupied):
    cell, plane = divmod(int(a), 73)
    file, rank = divmod(cell, 8)
    if plane >= 64:
        df, dr = (plane - 64) // 3 - 1, 1
    elif plane >= 56:
        df, dr = [(-2, -1), (-2, 1), (-1, -2), (-1, 2), (1, -2), (1, 2), (2, -1), (2, 1)][
            plane - 56
        ]
    else:
        steps = [(x, y) for x in (-1, 0, 1) for y in (-1, 0, 1) if (x, y) != (0, 0)]
        distance, direction = divmod(plane, 8)
        df, dr = (c * (distance + 1) for c in steps[direction])
    return bool(occupied[7 - (rank + dr), file + df])


def compare_with_chess_v6(games, seed, captures_first):
    """Steps chess_v6.env() and pettingzoo_env() with the same random legal actions and
    compares everything the API shows at every step."""
    rng = np.random.default_rng(seed)
    for game in range(games):
        theirs, ours = chess_v6.env(), pettingzoo_env()
        theirs.reset()
        ours.reset()
        for step, agent in enumerate(theirs.agent_iter()):
            where = f"game {game} step {step}"
            assert ours.agent_selection == agent, where
            o1, r1, term1, trunc1, info1 = theirs.last()
            o2, r2, term2, trunc2, info2 = ours.last()
            assert np.array_equal(o1["observation"], o2["observation"]), where
            assert np.array_equal(o1["action_mask"], o2["action_mask"]), where
            assert o2["observation"].dtype == np.bool_ and o2["action_mask"].dtype == np.int8
            assert (r1, term1, trunc1, info1) == (r2, term2, trunc2, info2), where
            assert (theirs.rewards, theirs.terminations, theirs.truncations, theirs.infos) == (
                ours.rewards,
                ours.terminations,
                ours.truncations,
                ours.infos,
            ), where
            if term1 or trunc1:
                # The other player's view of the final position too.
                for other in theirs.agents:
                    assert np.array_equal(
                        theirs.observe(other)["observation"], ours.observe(other)["observation"]
                    ), where
                move = None
            else:
                move = choose(rng, o1["action_mask"], captures_first, o1["observation"])
            theirs.step(move)
            ours.step(move)
        assert ours.agents == theirs.agents == []


def test_pettingzoo_env_steps_as_chess_v6_does():
    compare_with_chess_v6(1, seed=11, captures_first=True)


@pytest.mark.slow
@pytest.mark.parametrize("chunk", range(20))
def test_pettingzoo_env_steps_as_chess_v6_does_on_2000_games(chunk):
    # 100 games per chunk: two play uniformly at random, the rest take captures first
    # and end sooner (chess_v6 copies its whole move stack twice a step, so a game costs
    # it the square of its length), which keeps the run within its budget.
    compare_with_chess_v6(98, seed=1000 + chunk, captures_first=True)
    compare_with_chess_v6(2, seed=5000 + chunk, captures_first=False)


@pytest.mark.parametrize("render_mode", [None, "ansi"])
def test_pettingzoo_api_test_passes(render_mode):
    api_test(pettingzoo_env(render_mode=render_mode), num_cycles=300)


def test_ansi_render_and_illegal_actions_as_chess_v6():
    theirs, ours = chess_v6.env(render_mode="ansi"), pettingzoo_env(render_mode="ansi")
    for env in (theirs, ours):
        env.reset()
        for i, move in enumerate(["e2e4", "c7c5", "g1f3"]):
            env.step(action(move, white=i % 2 == 0))
    assert ours.render() == theirs.render()
    # An illegal action ends the game against its player, inside the same wrapper.
    theirs.step(0)
    ours.step(0)
    assert ours.rewards == theirs.rewards and ours.terminations == theirs.terminations
    assert ours.last()[1:] == theirs.last()[1:]
    with pytest.raises(ValueError, match="render_mode"):
        pettingzoo_env(render_mode="human")


def compare_vector_with_pettingzoo(games, seed):
    """VectorEnv (no auto reset) and one pettingzoo_env per game, stepped with the same
    random actions until every game has ended."""
    rng = np.random.default_rng(seed)
    vector = VectorEnv(games, auto_reset=False)
    observations, _ = vector.reset()
    singles = [pettingzoo_env() for _ in range(games)]
    for env in singles:
        env.reset()
    done = np.zeros(games, dtype=bool)
    while not done.all():
        masks = vector.action_mask()
        actions = np.zeros(games, dtype=np.int64)
        players = vector.current_player
        for i, env in enumerate(singles):
            if done[i]:
                continue
            o, *_ = env.last()
            assert players[i] == env.possible_agents.index(env.agent_selection)
            assert np.array_equal(observations[i], o["observation"]), i
            assert np.array_equal(masks[i], o["action_mask"].astype(bool)), i
            actions[i] = rng.choice(np.flatnonzero(masks[i]))
        observations, rewards, terminations, truncations, _ = vector.step(actions)
        for i, env in enumerate(singles):
            if done[i]:
                assert terminations[i] and not rewards[i].any()
                continue
            env.step(int(actions[i]))
            assert [env.rewards[a] for a in env.possible_agents] == list(rewards[i]), i
            assert terminations[i] == env.terminations[env.agent_selection]
            assert not truncations[i]
            done[i] = terminations[i]


def test_vector_env_plays_each_game_as_pettingzoo_env():
    compare_vector_with_pettingzoo(16, seed=3)


@pytest.mark.slow
@pytest.mark.parametrize("chunk", range(2))
def test_vector_env_plays_each_game_as_pettingzoo_env_on_500_games(chunk):
    compare_vector_with_pettingzoo(250, seed=100 + chunk)


def play(env, moves):
    for move in moves:
        white = env.current_player == 0
        result = env.step([action(move, bool(w)) for w in white])
    return result


def test_checkmate_rewards_and_auto_reset():
    env = VectorEnv(2)
    env.reset()
    _, rewards, terminations, truncations, _ = play(env, FOOLS_MATE)
    assert rewards.tolist() == [[-1.0, 1.0], [-1.0, 1.0]]
    assert terminations.tolist() == [True, True] and not truncations.any()
    # Both games started again: the start position's observation and mask.
    assert env.plies.tolist() == [0, 0]
    assert env.fen(1) == "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -"
    assert env.action_mask().sum(axis=1).tolist() == [20, 20]
    assert not env.observe()[:, :, :, 7:].any()  # no move played yet: no history


def test_without_auto_reset_an_ended_game_waits():
    env = VectorEnv(1, auto_reset=False)
    env.reset()
    play(env, FOOLS_MATE)
    _, rewards, terminations, _, _ = env.step([12345])
    assert terminations.tolist() == [True] and not rewards.any()
    assert env.plies.tolist() == [4]
    env.reset()
    assert env.plies.tolist() == [0]


def test_truncation_at_the_length_limit():
    env = VectorEnv(1, max_game_length=3)
    env.reset()
    _, _, terminations, truncations, _ = play(env, ["e2e4", "e7e5"])
    assert not truncations.any()
    _, _, terminations, truncations, _ = play(env, ["g1f3"])
    assert truncations.tolist() == [True] and not terminations.any()
    assert env.plies.tolist() == [0]


@pytest.mark.parametrize("observation", ["chess_v6", "alphazero"])
def test_masks_and_observations_stay_fresh_through_ends_and_resets(observation):
    """action_mask() rewrites only the entries that change, and step() writes the
    observations as it plays: after every step, with games that end (truncation at a
    short length, checkmate) and start again, and FEN resets, both equal what is built
    from scratch."""
    env = VectorEnv(6, observation=observation, max_game_length=25)
    env.reset(options={"fen": "7k/5K2/6Q1/8/8/8/8/8 w - - 7 30"})
    rng = np.random.default_rng(11)
    ended = False
    for step in range(300):
        mask = env.action_mask()
        fresh = np.zeros_like(mask)
        for i in range(env.num_envs):
            fresh[i, env.legal_actions(i)] = True
        assert np.array_equal(mask, fresh), step
        if step % 70 == 69:
            env.reset(options={"fen": "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1"})
            continue
        observations, _, terminations, truncations, _ = env.step(env.random_actions(rng))
        ended |= bool((terminations | truncations).any())
        stepped = observations.copy()
        assert np.array_equal(stepped, env.observe()), step
    assert ended


def test_action_mask_is_read_only():
    env = VectorEnv(2)
    env.reset()
    mask = env.action_mask()
    with pytest.raises(ValueError, match="read-only"):
        mask[0, 0] = True
    assert env.action_mask() is mask


def test_alphazero_observations():
    env = VectorEnv(3, observation="alphazero")
    observations, _ = env.reset()
    assert observations.shape == (3, 8, 8, 119) and observations.dtype == np.float32
    play(env, ["e2e4"])
    x = env.observe()[0]
    assert x[7, 4, 5] == 1  # Black to move: its own king on e8, in its near row
    assert x[3, 4, 6] == 1  # White's pawn on e4 from Black's side
    assert (x[:, :, 112] == 1).all() and (x[:, :, 113] == 1).all()
    assert (x[:, :, 14 + 6][1, 4]) == 1  # the start position one step back: e2


def state(env):
    return [env.fen(i) for i in range(env.num_envs)], env.observe().copy()


@pytest.mark.parametrize(
    "actions, error, message",
    [
        ([2421], ValueError, r"actions must have shape \(2,\), not \(1,\)"),
        ([2421, 2421, 2421], ValueError, r"shape \(2,\), not \(3,\)"),
        ([[2421, 2421]], ValueError, r"not \(1, 2\)"),
        ([2421.0, 2421.0], TypeError, "actions must hold integers"),
        ([True, False], TypeError, "actions must hold integers"),
        ([2421, 4672], ValueError, "action 4672 of game 1 is outside 0..4671"),
        ([-1, 2421], ValueError, "action -1 of game 0 is outside"),
        ([2421, 2422], ValueError, "action 2422 of game 1 is not a legal move there"),
        (np.array([2421, 2**40], dtype=np.uint64), ValueError, "of game 1 is outside"),
        # Read by value whatever the byte order: 34050 is not b1c3's 645 turned round.
        (np.array([2421, 34050], dtype=">u2"), ValueError, "action 34050 of game 1 is outside"),
        (np.array([2421, 4672], dtype=">i8"), ValueError, "action 4672 of game 1 is outside"),
        (np.array([-1, 2421], dtype=">i4"), ValueError, "action -1 of game 0 is outside"),
        ("ab", ValueError, "shape"),
    ],
)
def test_bad_actions_change_no_game(actions, error, message):
    env = VectorEnv(2)
    env.reset()
    play(env, ["d2d4"])
    before = state(env)
    with pytest.raises(error, match=message):
        env.step(actions)
    after = state(env)
    assert before[0] == after[0] and np.array_equal(before[1], after[1])
    assert ACTION_COUNT == 4672


@pytest.mark.parametrize("dtype", ["<i8", ">i8", ">u8", ">i4", "<u4", ">u2", ">i2", "=i2", "int16"])
@pytest.mark.parametrize("layout", ["contiguous", "strided", "reversed"])
def test_actions_are_read_by_value_in_any_byte_order_and_layout(dtype, layout):
    moves = ["e2e4", "b1c3", "g1f3"]
    expected = VectorEnv(3)
    expected.step([action(move, True) for move in moves])
    plain = np.array([action(move, True) for move in moves], dtype=dtype)
    if layout == "strided":
        spaced = np.zeros(6, dtype=dtype)
        spaced[::2] = plain
        batch = spaced[::2]
    elif layout == "reversed":
        batch = plain[::-1].copy()[::-1]
    else:
        batch = plain
    assert batch.flags.c_contiguous == (layout == "contiguous")
    env = VectorEnv(3)
    env.step(batch)
    assert [env.fen(i) for i in range(3)] == [expected.fen(i) for i in range(3)]


def test_native_buffers_in_other_byte_orders():
    from vorlin_chess import _native

    games = _native.VectorEnv(4, 0, True)
    uniforms = np.linspace(0, 0.99, 4, dtype=np.float32)
    native, swapped = np.empty(4, np.int64), np.empty(4, np.int64)
    games.random_actions_into(uniforms, native)
    games.random_actions_into(uniforms.astype(">f4"), swapped)  # read by value
    assert np.array_equal(native, swapped) and len(set(native)) == 4
    # Written buffers must be native and C-contiguous: each is refused before any game
    # changes.
    refusals = [
        (lambda: games.random_actions_into(uniforms, np.empty(4, ">i8")), TypeError, "byte order"),
        (
            lambda: games.observe_into(np.empty((4, 8, 8, 119), ">f4"), True),
            TypeError,
            "byte order",
        ),
        (
            lambda: games.step_into(
                native, np.empty(8, ">f4"), np.empty(4, np.bool_), np.empty(4, np.bool_)
            ),
            TypeError,
            "rewards must be in native byte order",
        ),
        (
            lambda: games.mask_into(np.empty((4, 2 * 4672), np.bool_)[:, ::2]),
            ValueError,
            "out must be C-contiguous",
        ),
    ]
    for call, error, message in refusals:
        with pytest.raises(error, match=message):
            call()
    assert all(games.game_info(i)[3] == 0 for i in range(4))


@pytest.mark.parametrize("make", ["int16", "uint16", "int64", "intp"])
def test_numpy_integers_where_an_int_is_taken(make):
    from vorlin_chess import _native

    n = getattr(np, make)
    env = VectorEnv(n(3), max_game_length=n(5))
    assert env.num_envs == 3 and type(env.num_envs) is int and env.max_game_length == 5
    assert env.fen(n(2)) == env.fen(2)
    assert env.legal_actions(n(1)) == env.legal_actions(1)
    games = _native.VectorEnv(n(2), n(0), True)
    games.step_game(n(1), n(2421))
    assert games.game_info(n(1))[3] == 1
    with pytest.raises(IndexError, match="index out of range 0..1: 2"):
        games.game_info(n(2))


def test_constructor_errors():
    with pytest.raises(ValueError, match="observation"):
        VectorEnv(1, observation="planes")
    with pytest.raises(ValueError, match="max_game_length"):
        VectorEnv(1, max_game_length=0)
    with pytest.raises(ValueError, match="num_envs"):
        VectorEnv(0)
    with pytest.raises(ValueError, match="num_envs"):
        VectorEnv(True)


def alphazero_reference(board):
    """AlphaZero's 119 planes of a python-chess game, built from its move stack."""
    chess = pytest.importorskip("chess")
    x = np.zeros((8, 8, 119), dtype=np.float32)
    us = board.turn
    # The earlier positions by taking moves back and playing them again afterwards: a
    # copy of the board would copy its whole move stack at every ply.
    taken = []
    try:
        for age in range(8):
            if age:
                if not board.move_stack:
                    break
                taken.append(board.pop())
            for k, kind in enumerate(chess.PIECE_TYPES):
                for first, colour in ((0, us), (6, not us)):
                    for square in board.pieces(kind, colour):
                        rank = chess.square_rank(square)
                        x[
                            7 - rank if us else rank,
                            chess.square_file(square),
                            14 * age + first + k,
                        ] = 1
            x[:, :, 14 * age + 12] = board.is_repetition(2)
            x[:, :, 14 * age + 13] = board.is_repetition(3)
    finally:
        while taken:
            board.push(taken.pop())
    x[:, :, 112] = us == chess.BLACK
    x[:, :, 113] = board.fullmove_number
    x[:, :, 114] = board.has_kingside_castling_rights(us)
    x[:, :, 115] = board.has_queenside_castling_rights(us)
    x[:, :, 116] = board.has_kingside_castling_rights(not us)
    x[:, :, 117] = board.has_queenside_castling_rights(not us)
    x[:, :, 118] = board.halfmove_clock
    return x


def compare_alphazero_planes(games, plies, seed):
    chess = pytest.importorskip("chess")
    from vorlin_chess import Board
    from vorlin_chess.policy import alphazero_move

    rng = np.random.default_rng(seed)
    env = VectorEnv(games, observation="alphazero", auto_reset=False)
    env.reset()
    references = [chess.Board() for _ in range(games)]
    for ply in range(plies):
        observations = env.observe()
        live = [not reference.is_game_over(claim_draw=True) for reference in references]
        for i, reference in enumerate(references):
            if live[i]:
                assert np.array_equal(observations[i], alphazero_reference(reference)), (i, ply)
        actions = env.random_actions(rng)
        for i, reference in enumerate(references):
            if live[i]:
                reference.push_uci(alphazero_move(Board(env.fen(i)), int(actions[i])))
        env.step(actions)


def test_alphazero_planes_match_a_python_chess_reference():
    compare_alphazero_planes(2, 120, seed=9)


@pytest.mark.slow
def test_alphazero_planes_match_a_python_chess_reference_on_long_games():
    compare_alphazero_planes(10, 300, seed=10)
