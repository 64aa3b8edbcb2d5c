"""vorlin_chess.env's Gymnasium faces: gym_env against Gymnasium's env checker and against
vorlin_chess.observations of the same Game; gym_vector_env against SyncVectorEnv over
gym_env instances, step by step in every autoreset mode; and the VectorEnv features
under them: FEN starts, the native status arrays, final observations."""

import numpy as np
import pytest
from vorlin_chess.env import ACTION_COUNT, ENDINGS, VectorEnv
from vorlin_chess.game import Game
from vorlin_chess.observations import observations

gymnasium = pytest.importorskip("gymnasium")
from gymnasium.utils.env_checker import check_env  # noqa: E402
from gymnasium.vector import AutoresetMode, SyncVectorEnv  # noqa: E402
from vorlin_chess.env import gym_env, gym_vector_env  # noqa: E402

# White mates in one (Qg7#, Qg8#, Qh1# to Qh6#) or stalemates (Kf8, Qf6) by many moves:
# random play ends games here within a few moves, by either ending.
QUEEN_ENDING = "7k/5K2/6Q1/8/8/8/8/8 w - - 0 1"
# Black to move, mated: the game is over where it starts.
MATED = "7k/6Q1/6K1/8/8/8/8/8 b - - 0 1"
# A middlegame, Black to move, en passant on c3.
MIDDLEGAME = "r1bqk2r/pppp1ppp/2n2n2/4p3/1bP5/5N2/PP1PPPPP/RNBQKB1R b KQkq c3 0 4"
FENS = [QUEEN_ENDING, MIDDLEGAME, "8/8/8/4k3/8/8/4P3/4K3 w - - 12 40", MATED]


def same(ours, theirs, where="infos"):
    """Asserts equal values through dicts and object arrays, dtypes included."""
    if isinstance(theirs, tuple):
        assert isinstance(ours, tuple) and len(ours) == len(theirs), where
        for i, (a, b) in enumerate(zip(ours, theirs, strict=True)):
            same(a, b, f"{where}[{i}]")
    elif isinstance(theirs, dict):
        assert isinstance(ours, dict) and ours.keys() == theirs.keys(), where
        for key in theirs:
            same(ours[key], theirs[key], f"{where}[{key!r}]")
    elif isinstance(theirs, np.ndarray):
        assert isinstance(ours, np.ndarray) and ours.dtype == theirs.dtype, where
        assert ours.shape == theirs.shape, where
        if theirs.dtype == object:
            for i, (a, b) in enumerate(zip(ours, theirs, strict=True)):
                same(a, b, f"{where}[{i}]")
        else:
            np.testing.assert_array_equal(ours, theirs, err_msg=where)
    else:
        assert type(ours) is type(theirs) and ours == theirs, where


class Index:
    """An int by __index__ only."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def choose(rng, masks, illegal_rate):
    """A random legal action per game; now and then an illegal one (a forfeit)."""
    actions = np.empty(len(masks), dtype=np.int64)
    for i, mask in enumerate(masks):
        legal = np.flatnonzero(mask)
        if rng.random() < illegal_rate or legal.size == 0:
            actions[i] = rng.choice([-1, 0, ACTION_COUNT, int(rng.integers(ACTION_COUNT))])
        else:
            actions[i] = rng.choice(legal)
    return actions


@pytest.mark.parametrize("observation", ["chess_v6", "alphazero"])
def test_gym_env_passes_gymnasiums_checker(observation):
    env = gym_env(observation=observation, render_mode="ansi")
    check_env(env, skip_render_check=False)
    assert env.observation_space["observation"].shape == (
        8,
        8,
        111 if observation == "chess_v6" else 119,
    )


@pytest.mark.parametrize(
    ("mode", "observation", "max_game_length", "fen"),
    [
        ("next_step", "chess_v6", 8, QUEEN_ENDING),
        ("same_step", "chess_v6", 8, QUEEN_ENDING),
        ("disabled", "chess_v6", 8, QUEEN_ENDING),
        (AutoresetMode.SAME_STEP, "alphazero", 6, QUEEN_ENDING),
        (AutoresetMode.NEXT_STEP, "alphazero", None, MIDDLEGAME),
    ],
)
def test_gym_vector_env_steps_as_sync_vector_env(mode, observation, max_game_length, fen):
    num_envs = 5
    kwargs = {"observation": observation, "max_game_length": max_game_length}
    ours = gym_vector_env(num_envs, autoreset_mode=mode, **kwargs)
    theirs = SyncVectorEnv(
        [lambda: gym_env(**kwargs) for _ in range(num_envs)], autoreset_mode=ours.autoreset_mode
    )
    assert ours.metadata["autoreset_mode"] == theirs.metadata["autoreset_mode"]
    assert ours.single_observation_space == theirs.single_observation_space
    assert ours.observation_space == theirs.observation_space
    assert ours.single_action_space == theirs.single_action_space
    assert ours.action_space == theirs.action_space
    rng = np.random.default_rng(7)
    ends = set()
    for reset_round in range(3):
        options = {"fen": fen} if reset_round != 1 else None
        same(
            ours.reset(seed=reset_round, options=options),
            theirs.reset(seed=reset_round, options=options),
        )
        for _ in range(40):
            masks = ours.action_masks()
            actions = choose(rng, masks, illegal_rate=0.03)
            step_ours, step_theirs = ours.step(actions), theirs.step(actions)
            same(step_ours, step_theirs, "step")
            _, _, terminations, truncations, infos = step_ours
            ends.update(e for e in infos["ending"] if e)
            ends.update(e for e in infos.get("final_info", {}).get("ending", []) if e)
            ends.update(["TRUNCATED"] if truncations.any() else [])
            done = terminations | truncations
            if ours.autoreset_mode == AutoresetMode.DISABLED and done.any():
                reset = {"reset_mask": done.copy()}
                same(ours.reset(options=dict(reset)), theirs.reset(options=dict(reset)), "reset")
    assert "ILLEGAL_ACTION" in ends
    assert fen != QUEEN_ENDING or "CHECKMATE" in ends
    assert max_game_length is None or "TRUNCATED" in ends
    ours.close()
    theirs.close()


def test_gym_vector_env_takes_a_fen_per_game_and_a_reset_mask():
    env = gym_vector_env(len(FENS), autoreset_mode="disabled")
    first, infos = env.reset(options={"fen": FENS})
    expected = observations([Game(fen) for fen in FENS])
    np.testing.assert_array_equal(first["observation"], expected)
    assert list(infos["current_player"]) == [0, 1, 0, 1]
    assert list(infos["ending"]) == [None, None, None, "CHECKMATE"]
    mask = np.array([False, True, False, False])
    again, infos = env.reset(options={"fen": QUEEN_ENDING, "reset_mask": mask})
    np.testing.assert_array_equal(again["observation"][1], observations([Game(QUEEN_ENDING)])[0])
    np.testing.assert_array_equal(again["observation"][0], expected[0])
    assert list(infos["_current_player"]) == list(mask)


@pytest.mark.parametrize(
    ("options", "error"),
    [
        ({"fen": "8/8/8/8/8/8/8/8 w - - 0 1"}, ValueError),  # no kings
        ({"fen": [QUEEN_ENDING] * 3}, ValueError),  # one text short
        ({"fen": 7}, TypeError),
        ({"reset_mask": [True] * 4}, TypeError),
        ({"reset_mask": np.zeros(4, np.bool_)}, ValueError),
    ],
)
def test_gym_vector_env_refuses_bad_resets_and_keeps_its_games(options, error):
    env = gym_vector_env(4)
    before, _ = env.reset(options={"fen": QUEEN_ENDING})
    with pytest.raises(error):
        env.reset(options=options)
    after = env.step(np.zeros(4, np.int64))[0]  # every action illegal: nothing moves
    np.testing.assert_array_equal(after["observation"], before["observation"])


def test_gym_vector_env_refuses_steps_of_ended_games_when_autoreset_is_disabled():
    env = gym_vector_env(2, autoreset_mode="disabled")
    env.reset()
    env.step(np.array([-1, env.action_masks()[1].argmax()]))
    with pytest.raises(ValueError, match=r"games \[0\] are over"):
        env.step(env.action_masks().argmax(axis=1))


@pytest.mark.parametrize("mode", ["nextstep", "", None, 3])
def test_gym_vector_env_refuses_unknown_autoreset_modes(mode):
    with pytest.raises(ValueError, match="autoreset_mode"):
        gym_vector_env(2, autoreset_mode=mode)


@pytest.mark.parametrize("fen", FENS[:3])
@pytest.mark.parametrize("encoding", ["chess_v6", "alphazero"])
def test_gym_env_from_fen_observes_as_the_same_game(fen, encoding):
    env = gym_env(observation=encoding)
    observation, info = env.reset(options={"fen": fen})
    game = Game(fen)
    rng = np.random.default_rng(3)
    for _ in range(6):
        np.testing.assert_array_equal(observation["observation"], observations([game], encoding)[0])
        assert info["current_player"] == (game.turn == "black")
        legal = np.flatnonzero(env.action_masks())
        if legal.size == 0 or info["ending"]:
            break
        from vorlin_chess.policy import alphazero_move

        action = int(rng.choice(legal))
        game.push(alphazero_move(game.board(), action))
        observation, _, terminated, _, info = env.step(action)
        assert env.fen().split()[:3] == game.fen().split()[:3]


def test_gym_env_scores_for_the_mover_and_ends_on_an_illegal_action():
    env = gym_env()
    env.reset(options={"fen": QUEEN_ENDING})
    from vorlin_chess.policy import alphazero_index

    board = Game(QUEEN_ENDING).board()
    _, reward, terminated, truncated, info = env.step(alphazero_index(board, "g6g7"))
    assert (reward, terminated, truncated, info) == (
        1.0,
        True,
        False,
        {"current_player": 1, "ending": "CHECKMATE"},
    )
    with pytest.raises(RuntimeError, match="over"):
        env.step(0)
    before, _ = env.reset()
    after, reward, terminated, truncated, info = env.step(ACTION_COUNT + 5)
    assert (reward, terminated, truncated, info["ending"]) == (-1.0, True, False, "ILLEGAL_ACTION")
    np.testing.assert_array_equal(after["observation"], before["observation"])
    np.testing.assert_array_equal(after["action_mask"], before["action_mask"])


def test_gym_env_truncates_at_max_game_length_and_renders_the_board():
    env = gym_env(max_game_length=2, render_mode="ansi")
    env.reset(seed=0)
    knight_out, knight_back = 0, 0
    board = Game().board()
    from vorlin_chess.policy import alphazero_index

    knight_out = alphazero_index(board, "g1f3")
    _, _, terminated, truncated, _ = env.step(knight_out)
    assert (terminated, truncated) == (False, False)
    knight_back = alphazero_index(
        Game("rnbqkbnr/pppppppp/8/8/8/5N2/PPPPPPPP/RNBQKB1R b KQkq - 1 1").board(), "g8f6"
    )
    _, reward, terminated, truncated, info = env.step(knight_back)
    assert (reward, terminated, truncated, info["ending"]) == (0.0, False, True, None)
    assert env.render().splitlines()[2] == ". . . . . n . ."


def test_vector_env_starts_from_fens_and_fills_its_status_natively():
    env = VectorEnv(len(FENS), auto_reset=False)
    first, _ = env.reset(options={"fen": FENS})
    games = [Game(fen) for fen in FENS]
    np.testing.assert_array_equal(first, observations(games))
    rng = np.random.default_rng(11)
    for _ in range(12):
        env.step(env.random_actions(rng))
        for i in range(env.num_envs):
            fen, legal, ending, plies, truncated = env._games.game_info(np.int16(i))
            assert env.fen(np.int64(i)) == fen and env.legal_actions(np.uint8(i)) == legal
            assert env.fen(Index(i)) == fen and env.legal_actions(Index(i)) == legal
            assert env.plies[i] == plies
            assert ENDINGS[env.endings[i]] == ending
            assert env.truncated[i] == truncated
            assert env.current_player[i] == int(fen.split()[1] == "b")
    assert ENDINGS[env.endings[3]] == "CHECKMATE" and env.plies[3] == 0


@pytest.mark.parametrize("observation", ["chess_v6", "alphazero"])
def test_vector_env_keeps_the_final_observation_of_games_that_end(observation):
    """A twin without auto_reset shows the final positions that auto_reset replaces."""
    fens = [QUEEN_ENDING, MIDDLEGAME, QUEEN_ENDING]
    env = VectorEnv(3, observation=observation, max_game_length=3)
    twin = VectorEnv(3, observation=observation, max_game_length=3, auto_reset=False)
    env.reset(options={"fen": fens})
    twin.reset(options={"fen": fens})
    rng = np.random.default_rng(5)
    seen = set()
    for _ in range(3):
        # A game of the twin that is over takes any action; auto_reset's needs a legal one.
        twin_over = (twin.endings != 0) | twin.truncated
        actions = np.where(twin_over, env.random_actions(rng), twin.random_actions(rng))
        _, _, _, _, infos = env.step(actions)
        expected, _, terminations, truncations, _ = twin.step(actions)
        ended = (terminations | truncations) & ~twin_over  # the twin repeats old ends
        # Games the twin had over already have started again in env: skip them.
        if ended.any():
            np.testing.assert_array_equal(
                infos["_final_observation"][~twin_over], ended[~twin_over]
            )
            np.testing.assert_array_equal(infos["final_observation"][ended], expected[ended])
            seen.update(np.flatnonzero(truncations & ended))
        elif not twin_over.any():
            assert infos == {}
    assert 1 in seen  # the middlegame, truncated after three moves


def test_vector_env_refuses_a_bad_fen_and_keeps_every_game():
    env = VectorEnv(2, auto_reset=False)
    env.reset(options={"fen": [QUEEN_ENDING, MIDDLEGAME]})
    with pytest.raises(ValueError):
        env.reset(
            options={
                "fen": [QUEEN_ENDING, "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - x 1"]
            }
        )
    assert env.fen(1) == " ".join(MIDDLEGAME.split()[:4])


@pytest.mark.parametrize("mode", ["next_step", "same_step"])
def test_gym_vector_env_draws_legal_actions_and_keeps_the_observations_it_gave(mode):
    # Games that end within a few plies start again often, rewriting their rows.
    env = gym_vector_env(6, autoreset_mode=mode, max_game_length=5)
    env.reset(seed=0, options={"fen": QUEEN_ENDING})
    rng = np.random.default_rng(3)
    given, pending = [], np.zeros(6, np.bool_)  # games that start again at this step
    for _ in range(12):
        masks = env.action_masks()
        actions = env.random_actions(rng)
        assert masks[np.arange(6), actions][~pending].all()
        observation, _, terminated, truncated, _ = env.step(actions)
        given.append((observation, {k: v.copy() for k, v in observation.items()}))
        pending = (terminated | truncated) & (mode == "next_step")
    for observation, copy in given:
        for key in copy:
            np.testing.assert_array_equal(observation[key], copy[key])
