"""vorlin_chess.observations: a game's observation equals the vectorised environment's
after the same moves (which equals PettingZoo's chess_v6), in both layouts, through
repetitions and for either side to move; self-play stores them in its shards; bad
inputs are refused."""

import random

import pytest

np = pytest.importorskip("numpy")

from vorlin_chess import Board, _native
from vorlin_chess.env import VectorEnv
from vorlin_chess.game import Game
from vorlin_chess.observations import observations
from vorlin_chess.policy import alphazero_index, alphazero_move, index_to_move
from vorlin_chess.selfplay import SelfPlayError, batched, load_shard, run, shard_metadata

LAYOUTS = ("chess_v6", "alphazero")
REPEATED = {"chess_v6": 7 + 12, "alphazero": 12}  # the newest position stood there before


def reversal(game):
    """The move that undoes the one before last (the mover's own), when it is legal."""
    moves = game.moves
    if len(moves) < 2:
        return None
    back = moves[-2][2:4] + moves[-2][0:2]
    return back if back in game.legal_moves() else None


def test_games_observe_as_the_environment_after_the_same_moves():
    rng = random.Random(7)
    count = 6
    envs = {kind: VectorEnv(count, observation=kind, auto_reset=False) for kind in LAYOUTS}
    for env in envs.values():
        env.reset()
    games = [Game() for _ in range(count)]
    live = np.ones(count, dtype=bool)
    seen = {kind: {"white": 0, "black": 0, "repeated black": 0} for kind in LAYOUTS}
    for _ in range(160):
        for kind, env in envs.items():
            ours = observations(games, kind)
            theirs = env.observe()
            assert ours.dtype == theirs.dtype
            for i in np.flatnonzero(live):
                assert np.array_equal(ours[i], theirs[i]), (kind, games[i].moves)
                seen[kind][games[i].turn] += 1
                if games[i].turn == "black" and ours[i][..., REPEATED[kind]].all():
                    seen[kind]["repeated black"] += 1
        if not live.any():
            break
        actions = np.zeros(count, dtype=np.int64)
        for i in np.flatnonzero(live):
            game = games[i]
            move = reversal(game) if rng.random() < 0.4 else None
            move = move or rng.choice(game.legal_moves())
            actions[i] = alphazero_index(game.board(), move)
            assert alphazero_move(game.board(), int(actions[i]))[:4] == move[:4]
            game.push(move)
        ends = None
        for env in envs.values():
            _, _, terminations, truncations, _ = env.step(actions)
            ends = terminations | truncations if ends is None else ends
        live &= ~ends
    for kind in LAYOUTS:
        assert min(seen[kind].values()) > 0, seen[kind]


def test_a_game_from_a_fen_counts_from_its_first_position():
    game = Game("4k3/8/8/8/8/8/8/4K2R w K - 30 12")
    for move in ("e1f1", "e8d8", "f1e1", "d8e8", "e1f1", "e8d8"):
        game.push(move)
    x = observations([game], "alphazero")[0]
    assert x[0, 0, 113] == 15 and x[0, 0, 118] == 36  # fullmove number, halfmove clock
    assert x[..., 12].all() and not x[..., 13].any()  # Kf1 Kd8 stands for the second time
    assert x[..., 14 * 6 + 5].any() and not x[..., 14 * 7 : 14 * 8].any()  # six plies, the start
    v6 = observations([game])[0]
    assert v6[..., 7 + 13 * 5 + 5].any() and not v6[..., 7 + 13 * 6 :].any()  # reached ones


@pytest.mark.parametrize(
    "games, arguments, error, message",
    [
        ([Board()], {}, TypeError, "cannot be converted to 'Game'"),
        ([Game(), "e2e4"], {}, TypeError, "'str' object cannot be converted to 'Game'"),
        ([Game()], dict(encoding="planes"), ValueError, "encoding must be 'chess_v6' or"),
        ([Game()], dict(out=np.zeros((2, 8, 8, 111), bool)), ValueError, r"\(1, 8, 8, 111\)"),
        ([Game()], dict(out=np.zeros((1, 8, 8, 111), np.uint8)), ValueError, "bool array"),
        (
            [Game()],
            dict(encoding="alphazero", out=np.zeros((1, 8, 8, 119))),
            ValueError,
            "float32 array, not",
        ),
        ([Game()], dict(out=[0] * 7104), ValueError, "not <class 'list'>"),
    ],
)
def test_refuses_what_it_cannot_observe(games, arguments, error, message):
    with pytest.raises(error, match=message):
        observations(games, **arguments)


def test_the_native_function_checks_its_arguments():
    with pytest.raises(ValueError):
        _native.game_observations_into([Game()], False, bytearray(100))
    with pytest.raises(TypeError):
        _native.game_observations_into(iter([Game()]), False, bytearray(7104))
    out = bytearray(7104)
    _native.game_observations_into((Game(),), False, out)
    assert sum(out) == 64 * 5 + 1  # four castling rights, the plane of ones, the clock


SEEN = {}


@batched
def remember_and_play_first(batch):
    for number, row in zip(batch.numbers, batch.observations):
        SEEN.setdefault(int(number), []).append(row.copy())
    return np.argmax(batch.legal_masks, axis=1)


def first_move(board, legal_moves, rng):
    return legal_moves[0]


# The compact members stored per position (bit-packed planes, flag bytes, counters) and
# the type the observations are loaded as.
STORED = {
    "chess_v6": ({"packed": (97, 8), "flags": (2,)}, np.bool_),
    "alphazero": ({"packed": (96, 8), "flags": (3,), "scalars": (2,)}, np.float32),
}


@pytest.mark.parametrize("encoding", LAYOUTS)
@pytest.mark.parametrize("policy", [remember_and_play_first, first_move])
def test_shards_store_the_observations_the_policy_saw(tmp_path, encoding, policy):
    SEEN.clear()
    run(
        tmp_path,
        3,
        seed=1,
        max_plies=24,
        games_per_shard=3,
        encoding=encoding,
        policy=policy,
        progress=False,
    )
    path = tmp_path / "shard-00000.npz"
    stored, loaded = STORED[encoding]
    with np.load(path) as raw:
        widths = {
            name: raw[name].shape[1:]
            for name in raw.files
            if name in ("packed", "flags", "scalars")
        }
        assert widths == stored and "observations" not in raw.files
    assert shard_metadata(path)["encoding"] == encoding
    shard = load_shard(path)
    assert shard["observations"].dtype == loaded and "planes" not in shard
    row = 0
    for number, plies in zip(shard["game_number"], shard["game_plies"]):
        game = Game()
        for ply in range(plies):
            expected = observations([game], encoding)[0]
            assert np.array_equal(shard["observations"][row], expected)
            if policy is remember_and_play_first:
                assert np.array_equal(SEEN[int(number)][ply], expected)
            game.push(index_to_move(int(shard["move"][row])))
            row += 1
    assert row == len(shard["observations"]) == len(shard["move"]) > 0


def test_a_game_over_at_its_start_stores_no_observation(tmp_path):
    run(tmp_path, 1, fen="7k/5QQ1/8/8/8/8/8/K7 b - -", encoding="chess_v6", progress=False)
    shard = load_shard(tmp_path / "shard-00000.npz")
    assert shard["observations"].shape == (0, 8, 8, 111)


def test_a_resumed_run_of_observations_gives_the_same_bytes(tmp_path):
    arguments = dict(seed=3, max_plies=20, games_per_shard=2, encoding="alphazero", progress=False)
    run(tmp_path, 4, **arguments)
    whole = {path.name: path.read_bytes() for path in tmp_path.glob("shard-*")}
    (tmp_path / "shard-00001.npz").unlink()
    run(tmp_path, 4, **arguments)
    assert {path.name: path.read_bytes() for path in tmp_path.glob("shard-*")} == whole
    with pytest.raises(SelfPlayError, match="another run"):
        run(tmp_path, 4, **{**arguments, "encoding": "chess_v6"})


@pytest.mark.parametrize("encoding", LAYOUTS)
def test_shards_keep_move_counters_float16_would_round(tmp_path, encoding):
    # Fullmove 5001, which float16 rounds to 5000, and a halfmove clock near 100: the
    # shard gives every counter back exactly.
    fen = "4k3/8/8/8/8/8/8/R3K3 w Q - 97 5001"
    run(tmp_path, 1, seed=2, fen=fen, max_plies=6, encoding=encoding, progress=False)
    shard = load_shard(tmp_path / "shard-00000.npz")
    game = Game(fen)
    for row, move in enumerate(shard["move"]):
        assert np.array_equal(shard["observations"][row], observations([game], encoding)[0])
        game.push(index_to_move(int(move)))
    assert row == 5
