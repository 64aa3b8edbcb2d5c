"""vorlin_chess.selfplay: the records replay to the games they came from and end where
python-chess ends them, batched policies see every game in flight, soft targets round
trip, and the shards do not depend on how the work was spread."""

import functools
import json
import os
import pickle
import subprocess
import sys
import traceback

import pytest

np = pytest.importorskip("numpy")
chess = pytest.importorskip("chess")

import selfplay_policies
from vorlin_chess import Board, MoveGenerator, policy
from vorlin_chess.game import Game
from vorlin_chess.planes import planes
from vorlin_chess.policy import POLICY_SIZE, index_to_move, legal_mask
from vorlin_chess.search import MCTS
from vorlin_chess.selfplay import (
    FORMAT_VERSION,
    Ending,
    SelfPlayError,
    batched,
    load_shard,
    run,
    run_on_ray,
    shard_metadata,
)

POSITION_ARRAYS = {"planes", "turn", "move", "result", "value", "game"}
GAME_ARRAYS = {"game_number", "game_fen", "game_plies", "game_ending", "game_result"}
START_FEN = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -"


def read_shards(folder):
    names = sorted(name for name in os.listdir(folder) if name.startswith("shard-"))
    return names, [load_shard(os.path.join(folder, name)) for name in names]


def shard_bytes(folder):
    return {
        name: (folder / name).read_bytes()
        for name in os.listdir(folder)
        if name.startswith("shard-")
    }


def games_of(shard):
    """[(number, start FEN, moves, ending, result, rows)] of a shard's games, in order."""
    games, row = [], 0
    for number, fen, plies, ending, result in zip(
        shard["game_number"],
        shard["game_fen"],
        shard["game_plies"],
        shard["game_ending"],
        shard["game_result"],
    ):
        rows = slice(row, row + int(plies))
        moves = [index_to_move(int(move)) for move in shard["move"][rows]]
        games.append((int(number), str(fen), moves, Ending(int(ending)), int(result), rows))
        row += int(plies)
    assert row == shard["move"].size
    return games


def test_self_play_shares_the_shard_modules_format_summary_and_endings():
    from vorlin_chess import selfplay, shards

    assert selfplay.Summary is shards.Summary and selfplay.Ending is shards.Ending
    assert selfplay.FORMAT_VERSION == shards.FORMAT_VERSION == 3


def test_a_shard_reads_alike_through_self_play_and_the_shard_module(tmp_path):
    from vorlin_chess import shards

    run(tmp_path, 10, seed=4, max_plies=30, games_per_shard=5, targets="dense", progress=False)
    path = tmp_path / "shard-00001.npz"  # games 5 to 9
    ours, theirs = load_shard(path), shards.load_shard(path)
    assert sorted(ours) == sorted(theirs) and "target" in ours
    # Self-play's game is the game's number, the shard module's its row.
    assert np.array_equal(ours["game"], theirs["game_number"][theirs["game"]])
    assert set(ours["game"]) == set(range(5, 10)) and set(theirs["game"]) == set(range(5))
    assert all(np.array_equal(ours[k], theirs[k]) for k in ours if k != "game")
    assert shard_metadata(path) == shards.shard_metadata(path)
    sparse = load_shard(path, dense_targets=False)
    assert "target" in sparse  # a dense shard stays dense unless asked otherwise


def test_records_replay_to_their_games(tmp_path, mg):
    run(tmp_path, 12, seed=5, games_per_shard=12, progress=False)
    (name,), (shard,) = read_shards(tmp_path)
    assert set(shard) == POSITION_ARRAYS | GAME_ARRAYS
    games = games_of(shard)
    assert [game[0] for game in games] == list(range(12))
    for number, fen, moves, ending, result, rows in games:
        assert fen == START_FEN + " 0 1"  # the game layer's six fields
        board = Board(fen)
        boards = []
        for move in moves:
            assert move in mg(board)
            boards.append(board.copy())
            board.push(move)
        assert np.array_equal(shard["planes"][rows], planes(boards))
        turn = np.array([0 if b.turn() == "white" else 1 for b in boards])
        assert np.array_equal(shard["turn"][rows], turn)
        assert set(shard["game"][rows]) <= {number}
        assert set(shard["result"][rows]) <= {result}
        assert np.array_equal(shard["value"][rows], result * (1 - 2 * turn))
        assert (ending is Ending.CHECKMATE) == (result != 0)
    meta = shard_metadata(tmp_path / name)
    assert meta["format_version"] == FORMAT_VERSION
    assert (meta["seed"], meta["encoding"], meta["first_game"], meta["game_count"]) == (
        5,
        "planes",
        0,
        12,
    )
    assert meta["policy"] == "vorlin_chess.selfplay:random_policy"
    assert meta["endings"] == [ending.name for ending in Ending]
    assert meta["command"][:5] == ["vorlin-selfplay", "--games", "12", "--seed", "5"]
    assert json.loads((tmp_path / "selfplay.json").read_text())["seed"] == 5


@pytest.mark.parametrize("claim_draw", [False, True])
@pytest.mark.parametrize(
    "fen, max_plies",
    [
        (START_FEN, 120),
        ("4k3/8/8/8/8/8/3PP3/1N2K2R w K -", 300),  # material runs out, or the clocks do
        ("7k/8/8/8/8/8/8/KR6 w - -", 220),  # rook against king: mates and draws
    ],
)
def test_endings_are_python_chess_outcomes(tmp_path, fen, max_plies, claim_draw):
    games = 8 if fen == START_FEN else 24
    run(
        tmp_path,
        games,
        seed=2,
        fen=fen,
        max_plies=max_plies,
        claim_draw=claim_draw,
        games_per_shard=games,
        progress=False,
    )
    _, (shard,) = read_shards(tmp_path)
    for number, start, moves, ending, result, _ in games_of(shard):
        reference = chess.Board(start)
        for move in moves:
            assert reference.outcome(claim_draw=claim_draw) is None, (number, reference.fen())
            reference.push_uci(move)
        end = reference.outcome(claim_draw=claim_draw)
        if ending is Ending.PLY_CAP:
            assert end is None and len(moves) == max_plies
            assert result == 0
        else:
            assert end is not None and end.termination.name == ending.name, number
            assert result == {True: 1, False: -1, None: 0}[end.winner]


def test_batched_policy_sees_every_game_in_flight_once_per_step(tmp_path, mg):
    calls = []

    @batched
    def recording(batch):
        calls.append(
            (
                batch.numbers.copy(),
                batch.observations.copy(),
                batch.legal_masks.copy(),
                [game.fen() for game in batch.games],
            )
        )
        assert len(batch.rngs) == len(batch)
        return [
            rng.choice(np.flatnonzero(mask)) for rng, mask in zip(batch.rngs, batch.legal_masks)
        ]

    run(
        tmp_path,
        7,
        seed=3,
        max_plies=40,
        games_per_shard=4,
        games_in_flight=5,
        policy=recording,
        progress=False,
    )
    shards = read_shards(tmp_path)[1]
    plies = {number: rows for shard in shards for number, _, _, _, _, rows in games_of(shard)}
    by_game = {number: [] for number in plies}
    for numbers, observations, masks, fens in calls:
        assert len(numbers) == len(set(numbers.tolist())) <= 5
        for row, number in enumerate(numbers.tolist()):
            by_game[number].append((observations[row], masks[row], fens[row]))
    # The first step has the first five games; every game then appears once in each
    # step from its first move to its last, so each position is seen exactly once.
    assert calls[0][0].tolist() == [0, 1, 2, 3, 4]
    for shard in shards:
        for number, _, _, _, _, rows in games_of(shard):
            seen = by_game[number]
            assert len(seen) == rows.stop - rows.start
            assert np.array_equal(
                np.array([s[0] for s in seen]).reshape(-1, 12, 64), shard["planes"][rows]
            )
            for _, mask, fen in seen:
                assert np.array_equal(mask, legal_mask(mg(Board(fen))))
    steps = {number: [i for i, call in enumerate(calls) if number in call[0]] for number in plies}
    for indices in steps.values():
        assert indices == list(range(indices[0], indices[0] + len(indices)))


def expected_distribution(fen, mg):
    """The index scores restricted to the legal moves and normalised, zeros left out."""
    mask = legal_mask(mg(Board(fen)))
    scores = selfplay_policies.index_scores(mask[None])[0] * mask
    keep = np.flatnonzero(scores)
    return keep, scores[keep] / scores.sum()


@pytest.mark.parametrize(
    "policy", [selfplay_policies.by_index, selfplay_policies.lowest_index_with_scores]
)
def test_soft_targets_round_trip(tmp_path, mg, policy):
    common = dict(seed=4, max_plies=30, games_per_shard=3, policy=policy, progress=False)
    run(tmp_path / "sparse", 5, targets="sparse", **common)
    run(tmp_path / "dense", 5, targets="dense", workers=2, **common)
    run(tmp_path / "none", 5, **common)
    for name in ("shard-00000.npz", "shard-00001.npz"):
        sparse = load_shard(tmp_path / "sparse" / name)
        spread = load_shard(tmp_path / "sparse" / name, dense_targets=True)
        dense = load_shard(tmp_path / "dense" / name)
        none = load_shard(tmp_path / "none" / name)
        assert np.array_equal(spread["target"], dense["target"])
        assert dense["target"].shape == (dense["move"].size, POLICY_SIZE)
        assert np.array_equal(dense["move"], none["move"]) and "target" not in none
        offsets = np.concatenate([[0], np.cumsum(sparse["target_count"])])
        fens = [board.fen() for board in replay(sparse)]
        for row, fen in enumerate(fens):
            keep, probabilities = expected_distribution(fen, mg)
            span = slice(offsets[row], offsets[row + 1])
            assert np.array_equal(sparse["target_index"][span], keep)
            assert np.allclose(sparse["target_prob"][span], probabilities)
            move = int(sparse["move"][row])
            if policy is selfplay_policies.by_index:
                assert move in keep  # sampled from the distribution
            else:
                assert move == legal_mask(mg(Board(fen))).argmax()


def replay(shard):
    """The boards moved from, in the shard's order."""
    boards = []
    for _, fen, moves, _, _, _ in games_of(shard):
        board = Board(fen)
        for move in moves:
            boards.append(board.copy())
            board.push(move)
    return boards


LAYOUTS = {
    "vorlin": (lambda board, mg: legal_mask(mg(board)), lambda board, index: index_to_move(index)),
    "alphazero": (lambda board, mg: policy.alphazero_mask([board])[0], policy.alphazero_move),
    "leela": (lambda board, mg: policy.leela_mask([board])[0], policy.leela_move),
}


@pytest.mark.parametrize("layout", sorted(LAYOUTS))
@pytest.mark.parametrize("chooser", [selfplay_policies.by_index, selfplay_policies.first_move])
def test_move_layouts_number_masks_moves_and_targets(tmp_path, mg, layout, chooser):
    mask_of, move_of = LAYOUTS[layout]
    run(
        tmp_path,
        3,
        seed=2,
        max_plies=40,
        games_per_shard=3,
        move_layout=layout,
        policy=chooser,
        targets="sparse",
        progress=False,
    )
    shard = load_shard(tmp_path / "shard-00000.npz")
    assert shard_metadata(tmp_path / "shard-00000.npz")["move_layout"] == layout
    offsets = np.concatenate([[0], np.cumsum(shard["target_count"])])
    row = 0
    for plies in shard["game_plies"]:
        board = Board()
        for _ in range(plies):
            mask = mask_of(board, mg)
            move = move_of(board, int(shard["move"][row]))
            assert move in mg(board)
            targets = shard["target_index"][offsets[row] : offsets[row + 1]]
            if chooser is selfplay_policies.first_move:
                assert move == mg(board)[0] and targets.tolist() == [shard["move"][row]]
            else:
                scores = selfplay_policies.index_scores(mask[None])[0] * mask
                assert targets.tolist() == np.flatnonzero(scores).tolist()
            board.push(move)
            row += 1


def test_one_hot_targets_for_a_policy_of_moves(tmp_path):
    run(tmp_path, 2, seed=1, max_plies=20, targets="sparse", progress=False)
    shard = load_shard(tmp_path / "shard-00000.npz")
    assert np.all(shard["target_count"] == 1)
    assert np.array_equal(shard["target_index"], shard["move"])
    assert np.all(shard["target_prob"] == 1)


@batched
def too_few(batch):
    return np.zeros(len(batch) - 1, dtype=np.int64)


@batched
def illegal_index(batch):
    return np.full(len(batch), 7, dtype=np.int64)  # a1h1: never legal from the start


@batched
def wrong_shape(batch):
    return np.ones((len(batch), 10))


@batched
def no_mass_on_legal_moves(batch):
    return (~batch.legal_masks).astype(np.float64)


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        (dict(policy=selfplay_policies.illegal_move), ValueError, "chose 'e2e5', not a legal move"),
        # raised in a worker process, and again here
        (
            dict(policy=selfplay_policies.illegal_move, workers=2, games_per_shard=1),
            ValueError,
            "chose 'e2e5', not a legal move",
        ),
        (dict(policy=too_few), ValueError, "gave 1 moves for a batch of 2 games"),
        (dict(policy=illegal_index), ValueError, "chose index 7, not a legal move"),
        (dict(policy=wrong_shape), ValueError, r"shape \(2, 10\), expected \(2, 4288\)"),
        (dict(policy=no_mass_on_legal_moves), ValueError, "not a distribution over the legal"),
        (dict(games=-1), ValueError, "must not be negative"),
        (dict(games_per_shard=0), ValueError, "positive"),
        (dict(games_in_flight=0), ValueError, "positive"),
        (dict(workers=-1), ValueError, r"workers must be 0 \(one per core\) or more, not -1"),
        (dict(encoding="pixels"), ValueError, "unknown encoding 'pixels'"),
        (dict(targets="soft"), ValueError, "targets must be none, sparse or dense"),
        (dict(fen="8/8/8/8/8/8/8/8 x - -"), ValueError, "Invalid side-to-move"),
        (dict(policy=lambda board, moves, rng: moves[0], workers=2), ValueError, "picklable"),
        (dict(search="alphabeta"), ValueError, "search must be mcts or gumbel"),
        (dict(search="mcts", simulations=0), ValueError, "simulations must be a positive"),
        (dict(search="mcts", policy=selfplay_policies.first_move), ValueError, "evaluator"),
        (dict(evaluator=selfplay_policies.hashed_evaluator), ValueError, "need a search"),
        (dict(search="mcts", temperature=-1.0), ValueError, "temperature must be finite"),
        (dict(search="mcts", temperature_plies=-1), ValueError, "must not be negative"),
        (dict(search="mcts", search_options={"c_pucct": 1.0}), ValueError, "unknown search"),
        (dict(search="mcts", search_options={"c_puct": -1.0}), ValueError, "c_puct"),
        (dict(search="mcts", search_options={"c_puct": "1"}), TypeError, "c_puct"),
        (dict(search="gumbel", search_options={"considered_actions": 0}), ValueError, "consid"),
        (dict(search="mcts", search_options={"leaves_per_game": 0}), ValueError, "leaves_per"),
        (
            dict(search="mcts", evaluator=lambda obs, masks: None, workers=2, games_per_shard=1),
            ValueError,
            "picklable",
        ),
        (
            dict(search="mcts", evaluator=selfplay_policies.wrong_shape_evaluator),
            ValueError,
            "evaluate returned logits of shape",
        ),
    ],
)
def test_run_refuses_bad_arguments(tmp_path, arguments, error, message):
    arguments = {"games": 2, **arguments}
    with pytest.raises(error, match=message):
        run(tmp_path, arguments.pop("games"), progress=False, **arguments)


# A policy's own errors: (policy, the exception raised in the policy, what run raises
# with two workers, a RuntimeError naming the type when it cannot be rebuilt there, its
# text).
POLICY_ERRORS = [
    (selfplay_policies.raises_os_error, OSError, OSError, "the policy's device failed"),
    (
        selfplay_policies.raises_value_error,
        ValueError,
        ValueError,
        r"cannot reshape array of size \d+ into shape \(4671\)",
    ),
    (
        selfplay_policies.raises_eof_error,
        EOFError,
        EOFError,
        "the policy read past the end of its weights",
    ),
    (
        selfplay_policies.raises_unpicklable,
        selfplay_policies.Unpicklable,
        RuntimeError,
        "a policy's own error that does not pickle",
    ),
    (
        selfplay_policies.raises_unrebuildable,
        selfplay_policies.NeedsTwoArguments,
        RuntimeError,
        "a policy's own error that does not unpickle",
    ),
]


@pytest.mark.parametrize("workers", [1, 2])
@pytest.mark.parametrize("policy, raised, rebuilt, message", POLICY_ERRORS)
def test_a_policy_error_is_raised_with_the_policy_frames(
    tmp_path, policy, raised, rebuilt, message, workers
):
    with pytest.raises(raised if workers == 1 else rebuilt, match=message) as caught:
        run(tmp_path, 2, games_per_shard=1, workers=workers, policy=policy, progress=False)
    shown = "".join(traceback.format_exception(caught.value))
    # The policy's own line, from the worker process where there is one.
    assert 'selfplay_policies.py", line ' in shown and f", in {policy.__name__}\n" in shown
    if workers == 2:
        if rebuilt is not raised:
            assert str(caught.value).startswith(f"selfplay_policies.{raised.__name__}: ")
        assert "in worker process" in shown
        assert "could not be played" not in shown and "died" not in shown


def test_a_policy_that_ends_its_worker_is_a_death_retried_once(tmp_path, capsys):
    # Two shards, so that the two workers play them (one would be played here).
    with pytest.raises(SelfPlayError, match=r"could not be played: worker \d+ died \(status 3\)"):
        run(
            tmp_path,
            2,
            games_per_shard=1,
            workers=2,
            policy=selfplay_policies.exits_the_worker,
            progress=False,
        )
    assert "died (status 3) playing games " in capsys.readouterr().err


def test_batched_marks_a_partial_for_the_workers_too(tmp_path):
    def policy():
        return batched(functools.partial(selfplay_policies.scored_by_index, modulus=5))

    common = dict(seed=2, games_per_shard=2, max_plies=30, targets="sparse", progress=False)
    run(tmp_path / "one", 4, workers=1, policy=policy(), **common)
    run(tmp_path / "two", 4, workers=2, policy=policy(), **common)
    assert shard_bytes(tmp_path / "two") == shard_bytes(tmp_path / "one")
    meta = shard_metadata(tmp_path / "two/shard-00000.npz")
    assert meta["policy"] == "selfplay_policies:scored_by_index(modulus=5)"
    # As a decorator the mark replaces the function, and pickles by its name.
    assert pickle.loads(pickle.dumps(selfplay_policies.by_index)) is selfplay_policies.by_index


@pytest.mark.parametrize(
    "games, games_per_shard, received",
    [
        (12, 3, "counts"),  # shards enough for both workers: each writes its own
        (4, 4, "positions"),  # one shard, spread over both: the parent writes it
    ],
)
def test_workers_send_the_parent_counts_of_the_shards_they_write(
    tmp_path, monkeypatch, games, games_per_shard, received
):
    from vorlin_chess import selfplay
    from vorlin_chess.selfplay import _run

    seen = []
    receive = _run._Shards.receive

    def recording(plan, task, result):
        seen.append(result)
        return receive(plan, task, result)

    # What the parent makes of each message from a worker.
    monkeypatch.setattr(_run._Shards, "receive", recording)
    common = dict(seed=5, max_plies=30, games_per_shard=games_per_shard, progress=False)
    two = run(tmp_path / "two", games, workers=2, **common)
    if received == "counts":  # no position array crosses the pipe
        assert len(seen) == two.shards
        assert all(isinstance(result, selfplay.Summary) for result in seen)
    else:
        assert len(seen) == 2 and all("move" in result for result in seen)
    one = run(tmp_path / "one", games, workers=1, **common)
    assert shard_bytes(tmp_path / "one") == shard_bytes(tmp_path / "two")
    for summary in (one, two):
        summary.seconds = 0.0
    assert one == two


def test_shards_do_not_depend_on_how_the_work_is_spread(tmp_path):
    # One shard of eight games spread over three workers, two games in flight each.
    common = dict(seed=3, max_plies=80, progress=False)
    one = run(tmp_path / "one", 11, games_per_shard=8, workers=1, **common)
    three = run(tmp_path / "three", 11, games_per_shard=8, workers=3, games_in_flight=2, **common)
    assert (one.games, one.shards, one.positions) == (three.games, three.shards, three.positions)
    assert one.games == 11 and one.shards == 2
    assert one.white_wins + one.black_wins + one.draws == 11 == sum(one.endings.values())
    assert shard_bytes(tmp_path / "one") == shard_bytes(tmp_path / "three")
    # Another seed gives other games.
    run(tmp_path / "other", 2, seed=4, games_per_shard=2, progress=False)
    assert not np.array_equal(
        load_shard(tmp_path / "other/shard-00000.npz")["move"],
        read_shards(tmp_path / "one")[1][0]["move"][:10],
    )


def test_a_policy_of_the_callers_runs_in_the_workers(tmp_path):
    summary = run(
        tmp_path,
        4,
        seed=1,
        games_per_shard=1,
        workers=2,
        max_plies=30,
        policy=selfplay_policies.first_move,
        progress=False,
    )
    _, shards = read_shards(tmp_path)
    first_moves = [index_to_move(int(shard["move"][0])) for shard in shards]
    assert first_moves == [MoveGenerator()(Board())[0]] * 4
    assert summary.positions == sum(shard["move"].size for shard in shards)
    assert shard_metadata(tmp_path / "shard-00000.npz")["policy"] == "selfplay_policies:first_move"


def test_summary_counts_results_apart_from_endings(tmp_path):
    summary = run(
        tmp_path,
        30,
        seed=8,
        fen="7k/5Q2/6K1/8/8/8/8/8 w - -",
        max_plies=40,
        games_per_shard=30,
        progress=False,
    )
    assert summary.white_wins + summary.black_wins + summary.draws == 30
    assert sum(summary.endings.values()) == 30
    assert summary.white_wins == summary.endings[Ending.CHECKMATE] > 0
    assert f"White won {summary.white_wins}, Black won 0" in summary.text()
    assert "; endings: checkmate " in summary.text()


def test_ray_local_cluster_gives_the_same_shards(tmp_path, monkeypatch):
    ray = pytest.importorskip("ray")
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("Ray's own binaries would inherit the sanitizer runtime")
    # A test cluster reports nothing anywhere.
    monkeypatch.setenv("RAY_USAGE_STATS_ENABLED", "0")
    common = dict(seed=11, games_per_shard=3, max_plies=60, progress=False)
    run(
        tmp_path / "local",
        6,
        workers=1,
        policy=selfplay_policies.by_index,
        targets="sparse",
        **common,
    )
    searched = {**SEARCH_RUN, "simulations": 8, "targets": "sparse"}
    run(tmp_path / "local-search", 4, **searched)
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    try:
        assert ray.cluster_resources()["CPU"] == 2
        summary = run_on_ray(
            tmp_path / "ray", 6, policy=selfplay_policies.by_index, targets="sparse", **common
        )
        run_on_ray(tmp_path / "ray-search", 4, **searched)
        # A policy's error is raised here with the frames of the Ray worker.
        with pytest.raises(OSError, match="the policy's device failed") as caught:
            run_on_ray(tmp_path / "error", 2, policy=selfplay_policies.raises_os_error, **common)
        shown = "".join(traceback.format_exception(caught.value))
        assert ", in raises_os_error\n" in shown and "raised in a Ray task" in shown
    finally:
        ray.shutdown()
    assert summary.games == 6 and summary.shards == 2
    assert shard_bytes(tmp_path / "ray") == shard_bytes(tmp_path / "local")
    assert shard_bytes(tmp_path / "ray-search") == shard_bytes(tmp_path / "local-search")


def test_command_prints_progress_and_summary(tmp_path):
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "vorlin_chess.selfplay",
            "--games",
            "3",
            "--games-per-shard",
            "2",
            "--out",
            str(tmp_path),
            "--seed",
            "9",
            "--workers",
            "2",
            "--max-plies",
            "60",
        ],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("3 games, ")
    assert " positions in 2 shards, " in result.stdout and "positions/s" in result.stdout
    if "tqdm" in sys.modules or __import__("importlib").util.find_spec("tqdm"):
        assert "3/3" in result.stderr  # the tqdm bar reached its end
    assert sorted(os.listdir(tmp_path)) == ["selfplay.json", "shard-00000.npz", "shard-00001.npz"]


# ---------------------------------------------------------------- search in the loop

SEARCH_RUN = dict(
    seed=5,
    max_plies=8,
    games_per_shard=2,
    search="mcts",
    simulations=12,
    evaluator=selfplay_policies.hashed_evaluator,
    progress=False,
)


def searched_again(game, simulations, layout, gumbel=False):
    """The search of one position as the run makes it, without root noise."""
    return MCTS(
        selfplay_policies.hashed_evaluator, layout=layout, leaves_per_game=8, batch_size=8
    ).search(game, simulations, gumbel=gumbel)


@pytest.mark.parametrize("targets", ["sparse", "dense"])
@pytest.mark.parametrize("layout", ["vorlin", "alphazero", "leela"])
def test_search_targets_are_the_search_policy_in_the_runs_layout(tmp_path, mg, layout, targets):
    """Without the Dirichlet share, each position's search can be made again: its policy
    is the stored target (moved into the vorlin layout where that is the run's), its
    root value the stored one, and past the temperature plies the move the most visited."""
    run(
        tmp_path,
        2,
        move_layout=layout,
        targets=targets,
        temperature_plies=3,
        search_options={"dirichlet_fraction": 0.0},
        **SEARCH_RUN,
    )
    shard = load_shard(tmp_path / "shard-00000.npz", dense_targets=True)
    mask_of, move_of = LAYOUTS[layout]
    search_layout = "leela" if layout == "leela" else "alphazero"
    search_move = policy.leela_move if layout == "leela" else policy.alphazero_move
    row = 0
    for _, fen, _, _, _, rows in games_of(shard):
        game = Game(fen)
        for ply in range(rows.stop - rows.start):
            board = game.board()
            target = shard["target"][row]
            assert target.sum() == pytest.approx(1.0, abs=1e-6)
            assert not (target[~mask_of(board, mg)]).any()  # only legal moves
            again = searched_again(game, 12, search_layout)
            expected = np.zeros_like(target)
            for index in np.flatnonzero(again.policy[0]):
                move = search_move(board, int(index))
                expected[shard_index(layout, board, move)] = again.policy[0][index]
            np.testing.assert_allclose(target, expected, rtol=1e-6)
            assert shard["root_value"][row] == again.value[0]
            move = move_of(board, int(shard["move"][row]))
            if ply >= 3:
                assert move == again.moves[0]
                index = (policy.leela_index if layout == "leela" else policy.alphazero_index)(
                    board, move
                )
                assert again.visits[0][index] == again.visits[0].max()
            else:
                assert target[shard["move"][row]] > 0  # drawn among the visited
            game.push(move)
            row += 1
    assert np.all(np.abs(shard["root_value"]) <= 1) and shard["root_value"].dtype == np.float32
    assert np.any(shard["root_value"] != 0)


def shard_index(layout, board, move):
    if layout == "vorlin":
        return policy.move_to_index(move)
    return (policy.leela_index if layout == "leela" else policy.alphazero_index)(board, move)


@pytest.mark.parametrize("temperature", [0.0, 1.0])
def test_gumbel_plays_the_searchs_choice_and_mcts_the_most_visited_at_temperature_0(
    tmp_path, temperature
):
    for kind in ("gumbel", "mcts"):
        out = tmp_path / kind
        arguments = {**SEARCH_RUN, "search": kind, "temperature": temperature}
        run(out, 2, targets="sparse", move_layout="alphazero", **arguments)
        shard = load_shard(out / "shard-00000.npz", dense_targets=True)
        chosen = shard["target"][np.arange(shard["move"].size), shard["move"]]
        if kind == "mcts" and temperature == 0:
            # Every ply the most visited: with root noise, its target is the largest.
            assert np.all(chosen == shard["target"].max(axis=1))
        assert np.all(chosen > 0)
        meta = shard_metadata(out / "shard-00000.npz")["search"]
        assert ("temperature" in meta) == (kind == "mcts")
        assert ("considered_actions" in meta) == (kind == "gumbel")


def test_a_search_run_without_an_evaluator_searches_uniformly(tmp_path):
    run(
        tmp_path,
        2,
        seed=1,
        max_plies=6,
        search="mcts",
        simulations=30,
        targets="dense",
        progress=False,
    )
    meta = shard_metadata(tmp_path / "shard-00000.npz")
    assert meta["search"]["evaluator"] == "vorlin_chess.selfplay:uniform_evaluator"
    assert meta["policy"] is None and "--search" in meta["command"]
    shard = load_shard(tmp_path / "shard-00000.npz")
    assert np.all(shard["root_value"] == 0)  # every value 0, no game end within reach
    # 30 simulations over the 20 first moves: the visits, noise aside, spread out.
    assert np.count_nonzero(shard["target"][0]) > 10


@pytest.mark.parametrize("kind", ["mcts", "gumbel"])
def test_search_shards_do_not_depend_on_workers_games_in_flight_or_resume(tmp_path, kind):
    common = {**SEARCH_RUN, "search": kind, "simulations": 8, "targets": "sparse"}
    run(tmp_path / "one", 4, workers=1, **common)
    run(tmp_path / "two", 4, workers=2, games_in_flight=1, **common)
    written = shard_bytes(tmp_path / "one")
    assert len(written) == 2 and shard_bytes(tmp_path / "two") == written
    (tmp_path / "one/shard-00001.npz").unlink()
    summary = run(tmp_path / "one", 4, workers=1, games_in_flight=3, **common)
    assert (summary.shards, summary.present) == (1, 1)
    assert shard_bytes(tmp_path / "one") == written
    # Another seed searches with other noise.
    run(tmp_path / "other", 4, **{**common, "seed": 6})
    assert shard_bytes(tmp_path / "other") != written
