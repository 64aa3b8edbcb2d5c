"""vorlin_chess.selfplay: the records replay to the games they came from, the shards do
not depend on the number of workers, and the same code runs on a local Ray cluster."""

import importlib.util
import os
import subprocess
import sys

import pytest

np = pytest.importorskip("numpy")

from vorlin_chess import Board, MoveGenerator
from vorlin_chess.outcome import Termination, outcome
from vorlin_chess.planes import planes
from vorlin_chess.policy import index_to_move
from vorlin_chess.selfplay import ShardTask, load_shard, play_shard, run, run_on_ray

import selfplay_policies

SHARD_ARRAYS = {"planes", "turn", "move", "result", "game"}


def read_shards(folder):
    names = sorted(os.listdir(folder))
    return names, [load_shard(os.path.join(folder, name)) for name in names]


def games_of(shard):
    """{game number: (moves, result)} from a shard's records."""
    games = {}
    for game, move, result in zip(shard["game"], shard["move"], shard["result"]):
        moves, _ = games.setdefault(int(game), ([], int(result)))
        moves.append(index_to_move(int(move)))
    return games


def test_records_replay_to_their_games(mg):
    _, shard, endings = play_shard(ShardTask(shard=0, first_game=0, games=12, seed=5))
    assert set(shard) == SHARD_ARRAYS
    assert sum(endings[name] for name in ("checkmate", "stalemate", "repetition", "ply cap")) == 12
    unpacked = np.unpackbits(shard["planes"], axis=-1, bitorder="little").astype(bool)
    row = 0
    for game, (moves, result) in games_of(shard).items():
        board = Board()
        boards = []
        for move in moves:
            assert move in mg(board)
            boards.append(board.copy())
            board.push(move)
        span = slice(row, row + len(moves))
        assert np.array_equal(unpacked[span], planes(boards))
        assert list(shard["turn"][span]) == [0 if b.turn() == "white" else 1 for b in boards]
        assert set(shard["result"][span]) == {result}
        # The result follows how the game ended.
        end = outcome(board, mg)
        if end.termination is Termination.CHECKMATE:
            assert result == (1 if end.winner == "white" else -1)
        else:
            assert result == 0
            assert end.termination is Termination.STALEMATE or len(moves) == 400 or (
                outcome(board, mg, [b.fen() for b in boards]).repetitions == 3
            )
        row += len(moves)
    assert row == shard["move"].size


def test_shards_do_not_depend_on_the_number_of_workers(tmp_path):
    one = run(tmp_path / "one", 7, seed=3, games_per_shard=2, workers=1, progress=False)
    two = run(tmp_path / "two", 7, seed=3, games_per_shard=2, workers=2, progress=False)
    assert (one.games, one.shards, one.positions) == (two.games, two.shards, two.positions)
    assert one.games == 7 and one.shards == 4
    assert one.white_wins + one.black_wins + one.draws == 7
    names, first = read_shards(tmp_path / "one")
    assert names == [f"shard-0000{k}.npz" for k in range(4)]
    assert read_shards(tmp_path / "two")[0] == names
    for a, b in zip(first, read_shards(tmp_path / "two")[1]):
        for key in SHARD_ARRAYS:
            assert np.array_equal(a[key], b[key]), key
    assert sum(shard["move"].size for shard in first) == one.positions
    # Another seed gives other games.
    run(tmp_path / "other", 2, seed=4, games_per_shard=2, progress=False)
    assert not np.array_equal(load_shard(tmp_path / "other/shard-00000.npz")["move"], first[0]["move"])


def test_a_policy_of_the_callers_runs_in_the_workers(tmp_path):
    summary = run(tmp_path, 4, seed=1, games_per_shard=1, workers=2, max_plies=30,
                  policy=selfplay_policies.first_move, progress=False)
    _, shards = read_shards(tmp_path)
    first_moves = [index_to_move(int(shard["move"][0])) for shard in shards]
    assert first_moves == [MoveGenerator()(Board())[0]] * 4
    assert summary.positions == sum(shard["move"].size for shard in shards)


@pytest.mark.parametrize(
    "arguments, message",
    [
        (dict(policy=selfplay_policies.illegal_move), "chose 'e2e5', not a legal move"),
        (dict(games=-1), "must not be negative"),
        (dict(games_per_shard=0), "positive"),
        (dict(workers=0), "at least 1"),
        (dict(fen="8/8/8/8/8/8/8/8 x - -"), "Invalid side-to-move"),
    ],
)
def test_run_refuses_bad_arguments(tmp_path, arguments, message):
    arguments = {"games": 2, **arguments}
    with pytest.raises(ValueError, match=message):
        run(tmp_path, arguments.pop("games"), progress=False, **arguments)


def test_command_prints_progress_and_summary(tmp_path):
    result = subprocess.run(
        [sys.executable, "-m", "vorlin_chess.selfplay", "--games", "3", "--games-per-shard", "2",
         "--out", str(tmp_path), "--seed", "9", "--workers", "2", "--max-plies", "60"],
        capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("3 games, ")
    assert " positions in 2 shards, " in result.stdout and "positions/s" in result.stdout
    if importlib.util.find_spec("tqdm") is not None:
        assert "3/3" in result.stderr  # the tqdm bar reached its end
    assert sorted(os.listdir(tmp_path)) == ["shard-00000.npz", "shard-00001.npz"]
    bad = subprocess.run(
        [sys.executable, "-m", "vorlin_chess.selfplay", "--policy", "no_colon"],
        capture_output=True, text=True, timeout=60,
    )
    assert bad.returncode == 2 and "module:function" in bad.stderr


def test_ray_local_cluster_gives_the_same_shards(tmp_path, monkeypatch):
    ray = pytest.importorskip("ray")
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("Ray's own binaries would inherit the sanitizer runtime")
    # A test cluster reports nothing anywhere.
    monkeypatch.setenv("RAY_USAGE_STATS_ENABLED", "0")
    run(tmp_path / "local", 6, seed=11, games_per_shard=2, workers=1, progress=False)
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    try:
        assert ray.cluster_resources()["CPU"] == 2
        summary = run_on_ray(tmp_path / "ray", 6, seed=11, games_per_shard=2, progress=False)
    finally:
        ray.shutdown()
    assert summary.games == 6 and summary.shards == 3
    names, on_ray = read_shards(tmp_path / "ray")
    assert read_shards(tmp_path / "local")[0] == names
    for a, b in zip(read_shards(tmp_path / "local")[1], on_ray):
        for key in SHARD_ARRAYS:
            assert np.array_equal(a[key], b[key]), key
