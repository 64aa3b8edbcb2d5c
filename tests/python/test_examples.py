"""The scripts in examples/, run as a user runs them: as separate processes against the
installed package, with small arguments. python-chess checks what they print."""

import re
import subprocess
import sys
from pathlib import Path

import chess
import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
START_FEN = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -"
KIWIPETE = "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq -"


def run(script, *args, expect=0, cwd=None):
    result = subprocess.run(
        [sys.executable, str(EXAMPLES / script), *map(str, args)],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=cwd,
    )
    assert result.returncode == expect, result.stdout + result.stderr
    return result


def four_fields(board):
    """python-chess's FEN cut to the four fields that vorlin_chess writes, with the
    en-passant target after every double step."""
    return " ".join(board.fen(en_passant="fen").split()[:4])


# ---------------------------------------------------------------- selfplay.py

GAME_LINE = re.compile(r"game (\d+): (\d+) plies, (.*)")


def parse_games(stdout):
    """[(number, plies, reason, moves, final FEN)] from the output of selfplay.py --moves."""
    lines = stdout.splitlines()
    games = []
    for i in range(0, len(lines), 3):
        header = GAME_LINE.fullmatch(lines[i])
        assert header, lines[i]
        assert lines[i + 1].startswith("  moves:") and lines[i + 2].startswith("  final: ")
        moves = lines[i + 1].split()[1:]
        final = lines[i + 2][len("  final: ") :]
        games.append((int(header[1]), int(header[2]), header[3], moves, final))
    return games


@pytest.mark.parametrize("seed", [1, 2024])
def test_selfplay_games_are_legal_and_end_where_they_say(seed):
    cap = 250
    result = run("selfplay.py", "--games", 4, "--seed", seed, "--max-plies", cap, "--moves")
    games = parse_games(result.stdout)
    assert [game[0] for game in games] == [1, 2, 3, 4]
    for _, plies, reason, moves, final in games:
        reference = chess.Board(START_FEN)
        for move in moves:
            assert chess.Move.from_uci(move) in reference.legal_moves, (moves, move)
            reference.push_uci(move)
        assert len(moves) == plies
        assert final == four_fields(reference)
        if reason == "move cap reached":
            assert plies == cap and any(reference.legal_moves)
        else:
            side = "White" if reference.turn == chess.WHITE else "Black"
            assert reason == f"{side} to move has no legal moves"
            assert plies <= cap and not any(reference.legal_moves)


def test_selfplay_is_reproducible_from_its_seed():
    args = ["--games", 3, "--max-plies", 60, "--moves"]
    first = run("selfplay.py", "--seed", 5, *args).stdout
    assert run("selfplay.py", "--seed", 5, *args).stdout == first
    assert run("selfplay.py", "--seed", 6, *args).stdout != first


@pytest.mark.parametrize(
    "fen, cap, expected",
    [
        # stalemate and checkmate: nothing to play
        ("k7/8/1Q6/8/8/8/8/7K b - -", 10, "0 plies, Black to move has no legal moves"),
        (
            "rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq -",
            10,
            "0 plies, White to move has no legal moves",
        ),
        # a cap of zero stops before the first move
        (START_FEN, 0, "0 plies, move cap reached"),
    ],
)
def test_selfplay_stops_at_once(fen, cap, expected):
    result = run("selfplay.py", "--fen", fen, "--max-plies", cap)
    assert result.stdout.splitlines() == [f"game 1: {expected}", f"  final: {fen}"]


def test_selfplay_rejects_a_bad_fen():
    result = run("selfplay.py", "--fen", "8/8/8/8/8/8/8/8 white - -", expect=2)
    assert "Invalid fen: Invalid side-to-move" in result.stderr


# ---------------------------------------------------------------- selfplay_network.py


def test_network_selfplay_writes_its_distributions(tmp_path):
    pytest.importorskip("numpy")
    out = tmp_path / "network"
    result = run(
        "selfplay_network.py",
        "--games",
        6,
        "--max-plies",
        16,
        "--workers",
        2,
        "--games-in-flight",
        4,
        "--out",
        out,
    )
    lines = result.stdout.splitlines()
    assert lines[0].startswith("6 games, 96 positions in 1 shards")
    assert lines[1] == (
        "first shard: planes (96, 12, 64), targets (96, 4288), each row summing to 1.000"
    )
    # The shard's moves are legal and carry probability under the recorded targets.
    from vorlin_chess.policy import index_to_move
    from vorlin_chess.selfplay import load_shard

    shard = load_shard(out / "shard-00000.npz", dense_targets=True)
    reference = None
    for row, move in enumerate(shard["move"]):  # six games of 16 plies each
        if row % 16 == 0:
            reference = chess.Board(START_FEN)
        assert shard["target"][row, move] > 0
        legal = {m.uci() for m in reference.legal_moves}
        assert {index_to_move(int(i)) for i in shard["target"][row].nonzero()[0]} <= legal
        reference.push_uci(index_to_move(int(move)))


# ---------------------------------------------------------------- perft_fen.py


def reported_nodes(stdout):
    (match,) = re.findall(r"^nodes: (\d+)$", stdout, re.MULTILINE)
    return int(match)


@pytest.mark.parametrize(
    "fen, depth, nodes",
    [
        (START_FEN, 0, 1),
        (START_FEN, 3, 8902),
        (KIWIPETE, 2, 2039),
        ("8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - -", 3, 2812),
        ("r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq -", 2, 264),
        ("rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ -", 2, 1486),
        ("r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - -", 2, 2079),
    ],
)
def test_perft_matches_published_counts(fen, depth, nodes):
    result = run("perft_fen.py", depth, fen)
    assert reported_nodes(result.stdout) == nodes
    assert f"fen: {fen}\n" in result.stdout


def test_perft_takes_the_fen_as_separate_words_and_defaults_to_the_start():
    assert reported_nodes(run("perft_fen.py", 2, *KIWIPETE.split()).stdout) == 2039
    assert reported_nodes(run("perft_fen.py", 2).stdout) == 400


def test_perft_divide_gives_each_moves_subtree():
    result = run("perft_fen.py", "--divide", 2, KIWIPETE)
    counts = dict(
        re.findall(r"^([a-h][1-8][a-h][1-8][nbrq]?): (\d+)$", result.stdout, re.MULTILINE)
    )
    reference = chess.Board(KIWIPETE)
    expected = {}
    for move in reference.legal_moves:
        reference.push(move)
        expected[move.uci()] = str(reference.legal_moves.count())
        reference.pop()
    assert counts == expected
    assert reported_nodes(result.stdout) == 2039


@pytest.mark.parametrize(
    "args, message",
    [
        (["1", "8/8/8/8/8/8/8/8 w KQx -"], "Invalid fen: Invalid castling specifier"),
        (["-1"], "depth must not be negative"),
    ],
)
def test_perft_refuses_bad_input(args, message):
    assert message in run("perft_fen.py", *args, expect=2).stderr


# ---------------------------------------------------------------- planes_numpy.py

# En passant, castling by both sides and a promotion with capture.
GAME = [
    "e2e4",
    "g8f6",
    "e4e5",
    "d7d5",
    "e5d6",
    "e7d6",
    "g1f3",
    "f8e7",
    "f1c4",
    "e8g8",
    "e1g1",
    "b7b5",
    "c4b5",
    "c7c5",
    "b5a4",
    "c5c4",
    "b2b4",
    "c4b3",
    "c2c3",
    "b3a2",
    "d2d3",
    "a2b1q",
]


def reference_planes(fen, moves):
    """The planes of each position of the game, built with python-chess."""
    board = chess.Board(fen)
    positions = []
    for move in [None, *moves]:
        if move:
            board.push_uci(move)
        planes = [[False] * 64 for _ in range(12)]
        for square, piece in board.piece_map().items():
            planes[(0 if piece.color == chess.WHITE else 6) + piece.piece_type - 1][square] = True
        positions.append(planes)
    return positions


@pytest.mark.parametrize(
    "fen, moves",
    [
        (START_FEN, GAME),
        ("4k3/8/8/8/8/8/4P3/4K3 w - -", ["e2e4"]),
        (START_FEN, []),
    ],
)
def test_planes_of_every_position(tmp_path, fen, moves):
    np = pytest.importorskip("numpy")
    out = tmp_path / "planes.npy"
    result = run("planes_numpy.py", "--fen", fen, *moves, "--save", out)
    planes = np.load(out)
    assert planes.shape == (len(moves) + 1, 12, 64)
    assert planes.dtype == np.bool_
    assert planes.tolist() == reference_planes(fen, moves)
    assert result.stdout.startswith(f"positions: {len(moves) + 1}, array shape ")


def test_planes_of_a_random_game(tmp_path):
    np = pytest.importorskip("numpy")
    out = tmp_path / "planes.npy"
    run("planes_numpy.py", "--random", 12, "--seed", 3, "--save", out)
    planes = np.load(out)
    assert planes.shape == (13, 12, 64)
    assert planes[0].tolist() == reference_planes(START_FEN, [])[0]
    # every move changes the placement, and no square ever holds two pieces
    assert all((planes[i] != planes[i + 1]).any() for i in range(12))
    assert planes.sum(axis=1).max() == 1


def test_planes_refuses_a_bad_move():
    pytest.importorskip("numpy")
    result = run("planes_numpy.py", "e2e4", "e7e9", expect=2)
    assert "Invalid chess move: assertion failed: to_rank <= 7" in result.stderr


# ---------------------------------------------------------------- demo.py


def test_demo_agrees_with_the_published_counts():
    result = run("demo.py")
    assert "MISMATCH" not in result.stdout
    assert "ValueError: Invalid fen: Invalid piece type" in result.stdout


# ---------------------------------------------------------------- alphazero.py

AZ_LINES = [
    r"self-play (\d): (\d+) games, (\d+) positions \(White won \d+, Black won \d+, drawn \d+\)"
    r" -> shard-0000\d\.npz",
    r"train (\d)\.(\d): \d+ positions from \d shards, loss \d+\.\d{4} "
    r"\(policy \d+\.\d{4}, value \d+\.\d{4}\)",
    r"arena (\d): learner won (\d+), drew (\d+), lost (\d+), score (\d\.\d{3}): "
    r"(new best network|best network kept)",
]
AZ_TINY = [
    "--iterations", 2, "--games", 3, "--simulations", 6, "--max-plies", 14,
    "--temperature-plies", 8, "--epochs", 2, "--batch-size", 16, "--hidden", 16,
    "--arena-games", 2, "--arena-simulations", 4,
]  # fmt: skip


def alphazero_module():
    import importlib.machinery
    import types

    loader = importlib.machinery.SourceFileLoader(
        "alphazero_example", str(EXAMPLES / "alphazero.py")
    )
    module = types.ModuleType(loader.name)
    module.__file__ = loader.path
    loader.exec_module(module)
    return module


def replay_shard(shard, cap, temperature_plies):
    """Each position of the shard against python-chess, from its game's first position:
    its planes are those of the game replayed so far, its side to move and the search
    targets' moves are right, the move played is a legal one the search visited (after the
    sampled plies, the most visited), the value is the game's result from the side to
    move, and each game ends as its ending says."""
    np = pytest.importorskip("numpy")
    from vorlin_chess import Board
    from vorlin_chess.game import Game
    from vorlin_chess.observations import observations
    from vorlin_chess.policy import alphazero_move
    from vorlin_chess.shards import Ending

    target = shard["target"]
    for number in range(len(shard["game_result"])):
        rows = np.flatnonzero(shard["game"] == number)
        assert len(rows) == shard["game_plies"][number] and (np.diff(rows) == 1).all()
        fen = str(shard["game_fen"][number])
        game, reference = Game(fen), chess.Board(fen)
        for row in rows:
            assert np.array_equal(shard["observations"][row], observations([game], "alphazero")[0])
            assert shard["turn"][row] == (0 if reference.turn == chess.WHITE else 1)
            board = Board(game.fen())
            searched = {alphazero_move(board, int(i)) for i in np.flatnonzero(target[row])}
            assert searched <= {m.uci() for m in reference.legal_moves}
            assert target[row].sum() == pytest.approx(1, abs=1e-5)
            move = alphazero_move(board, int(shard["move"][row]))
            assert target[row, shard["move"][row]] > 0
            if row - rows[0] >= temperature_plies:
                assert target[row, shard["move"][row]] == target[row].max()
            white_result = shard["game_result"][number]
            assert shard["result"][row] == white_result
            assert shard["value"][row] == (white_result if reference.turn else -white_result)
            game.push(move)
            reference.push_uci(move)
        ending = Ending(shard["game_ending"][number])
        assert game.fen() == reference.fen()
        if ending == Ending.PLY_CAP:
            assert len(rows) == cap and not reference.is_game_over()
            assert shard["game_result"][number] == 0
        else:
            outcome = reference.outcome()
            assert outcome.termination.name == ending.name
            winner = {chess.WHITE: 1, chess.BLACK: -1, None: 0}[outcome.winner]
            assert shard["game_result"][number] == winner


@pytest.mark.parametrize(
    "gate, verdict",
    [
        (["--accept", 0.5], "new best network"),  # all draws: 0.5 is "at least"
        (["--accept", 1.0], "best network kept"),
        # No arena: the learner plays the next games, as in AlphaZero.
        (["--arena-games", 0], "no games; the learner is the best network"),
    ],
)
def test_alphazero_loop_plays_trains_and_gates(tmp_path, gate, verdict):
    np = pytest.importorskip("numpy")
    from vorlin_chess.shards import load_shard

    out = tmp_path / "az"
    result = run("alphazero.py", *AZ_TINY, *gate, "--out", out, "--seed", 7)
    lines = result.stdout.splitlines()
    kinds = ["self-play", "train", "train", "arena"] * 2 + ["weights:"]
    assert [line.split()[0] for line in lines] == kinds, result.stdout
    for line in lines[:-1]:
        if line.startswith("arena") and gate[0] == "--arena-games":
            assert line.endswith(f": {verdict}")
            continue
        (match,) = [m for pattern in AZ_LINES if (m := re.fullmatch(pattern, line))]
        if line.startswith("arena"):
            wins, draws, losses = map(int, match.groups()[1:4])
            assert wins + draws + losses == 2
            assert float(match[5]) == pytest.approx((wins + draws / 2) / 2, abs=1e-3)
            assert match[6] == verdict
    for iteration in (1, 2):
        shard = load_shard(out / f"shard-{iteration:05d}.npz", dense_targets=True)
        assert len(shard["game_result"]) == 3
        replay_shard(shard, cap=14, temperature_plies=8)
    # The learner has trained away from the first network; the best network is the
    # learner when every arena accepted it (or there was none), the first when none did.
    module = alphazero_module()
    best, learner = (module.Network.load(out / name) for name in ("best.npz", "learner.npz"))
    initial = module.Network(16, seed=7)
    for name, weights in initial.params.items():
        assert not np.array_equal(learner.params[name], weights), name
        kept = initial if verdict == "best network kept" else learner
        assert np.array_equal(best.params[name], kept.params[name]), name


def test_alphazero_loop_is_reproducible_from_its_seed(tmp_path):
    pytest.importorskip("numpy")
    outputs = []
    for folder, seed in (("a", 3), ("b", 3), ("c", 4)):
        out = tmp_path / folder
        stdout = run("alphazero.py", *AZ_TINY, "--out", out, "--seed", seed).stdout
        files = {p.name: p.read_bytes() for p in sorted(out.iterdir())}
        outputs.append((stdout.replace(str(out), "OUT"), files))
    assert outputs[0] == outputs[1]
    assert outputs[0][0] != outputs[2][0] and outputs[0][1] != outputs[2][1]


@pytest.mark.parametrize(
    "args, message",
    [
        (["--games", 0], "--games must be at least 1"),
        (["--arena-games", -1], "--arena-games must be at least 0"),
    ],
)
def test_alphazero_refuses_bad_settings(tmp_path, args, message):
    pytest.importorskip("numpy")
    result = run("alphazero.py", *args, "--out", tmp_path / "az", expect=2)
    assert message in result.stderr
    assert not (tmp_path / "az").exists()


def test_alphazero_self_play_records_decisive_games(tmp_path):
    """Mates in one for either side and a game to the ply cap: the values of a won game
    are +1 for the winner's positions."""
    np = pytest.importorskip("numpy")
    import argparse

    from vorlin_chess.game import Game
    from vorlin_chess.shards import load_shard, write_shard

    module = alphazero_module()
    fens = [
        "6k1/5ppp/8/8/8/8/5PPP/3R2K1 w - - 0 1",
        "3r2k1/5ppp/8/8/8/8/5PPP/6K1 b - - 0 1",
        "6k1/5ppp/8/8/8/8/5PPP/3R2K1 b - - 0 1",
    ]
    args = argparse.Namespace(simulations=32, temperature_plies=2, max_plies=6)
    network = module.Network(16, seed=0)
    records = module.self_play(network, [Game(f) for f in fens], args, np.random.default_rng(0), 0)
    path = tmp_path / "shard.npz"
    write_shard(path, module.shard_arrays(records), encoding="alphazero", move_layout="alphazero")
    shard = load_shard(path, dense_targets=True)
    assert shard["game_result"].tolist() == [1, -1, 0]
    assert shard["value"][:2].tolist() == [1, 1]
    replay_shard(shard, cap=6, temperature_plies=2)


def test_alphazero_arena_gives_each_network_its_colour():
    """Two stand-ins that each put all their prior on one knight move: the learner opens
    the even games, the best network the odd ones, and each answers the other."""
    np = pytest.importorskip("numpy")
    import argparse

    from vorlin_chess import Board
    from vorlin_chess.policy import alphazero_index

    class Favourite:
        def __init__(self, move):
            self.action = alphazero_index(Board(), move)

        def evaluate(self, observations, legal_masks):
            logits = np.zeros(legal_masks.shape, np.float32)
            logits[:, self.action] = 20  # the same action is the mirrored move for Black
            return logits, np.zeros(len(legal_masks), np.float32)

    module = alphazero_module()
    args = argparse.Namespace(
        arena_games=4, arena_opening_plies=0, arena_simulations=2, max_plies=2
    )
    new, old = Favourite("g1f3"), Favourite("b1c3")
    wins, draws, losses, games = module.arena(new, old, args, np.random.default_rng(0), 0)
    assert (wins, draws, losses) == (0, 4, 0)
    assert [game.moves for game in games] == [["g1f3", "b8c6"], ["b1c3", "g8f6"]] * 2


def test_alphazero_network_gradients_match_finite_differences():
    np = pytest.importorskip("numpy")
    from vorlin_chess.game import Game
    from vorlin_chess.observations import observations

    module = alphazero_module()
    network = module.Network(hidden=8, seed=1)
    # In float64, so that a difference quotient is exact enough to tell a wrong gradient.
    network.params = {k: v.astype(np.float64) for k, v in network.params.items()}
    # Values well away from 0, where tanh bends.
    network.params["wv"] *= 100
    network.params["bv"][:] = 0.5
    rng = np.random.default_rng(0)
    games = []
    for moves in ([], ["e2e4"], ["d2d4", "g8f6", "c2c4"], ["g1f3", "d7d5"]):
        game = Game()
        for move in moves:
            game.push(move)
        games.append(game)
    x = observations(games, "alphazero")
    policy = rng.dirichlet(np.ones(4672), size=len(games))
    value = np.array([1.0, -1.0, 0.0, 1.0])
    _, _, grads = network.gradients(x, policy, value)
    step = 1e-5

    def loss_at(params):
        moved = module.Network(hidden=8)
        moved.params = params
        policy_loss, value_loss, _ = moved.gradients(x, policy, value)
        return policy_loss + value_loss

    # Along a random direction in each parameter alone, a central difference.
    for name, weights in network.params.items():
        direction = rng.standard_normal(weights.shape)
        losses = []
        for sign in (1, -1):
            moved = dict(network.params)
            moved[name] = weights + sign * step * direction
            losses.append(loss_at(moved))
        slope = float((grads[name] * direction).sum())
        assert (losses[0] - losses[1]) / (2 * step) == pytest.approx(slope, rel=1e-5), name
    # Adam steps on one batch bring both losses down.
    network = module.Network(hidden=8, seed=1)
    first = network.train_step(x, policy.astype(np.float32), value.astype(np.float32))
    for _ in range(30):
        last = network.train_step(x, policy.astype(np.float32), value.astype(np.float32), 1e-2)
    assert last[0] < first[0] and last[1] < first[1]


def maskable_ppo_peers():
    pytest.importorskip("torch")
    pytest.importorskip("sb3_contrib")


@pytest.mark.slow
def test_maskable_ppo_trains_then_plays_only_masked_moves():
    maskable_ppo_peers()
    stdout = run(
        "maskable_ppo.py",
        *("--steps", 512, "--n-steps", 256, "--batch-size", 64),
        *("--max-game-length", 30, "--games", 3, "--seed", 3),
    ).stdout
    assert "trained: 512 steps" in stdout
    games = re.findall(r"game \d: (\w+) after (\d+) plies, (\d+) illegal moves", stdout)
    assert len(games) == 3, stdout
    endings = {"CHECKMATE", "STALEMATE", "INSUFFICIENT_MATERIAL", "FIFTY_MOVES"}
    for ending, plies, illegal in games:
        assert illegal == "0" and ending in endings | {"THREEFOLD_REPETITION", "PLY_CAP"}
        assert 0 < int(plies) <= 30 and (ending != "PLY_CAP" or int(plies) == 30)


@pytest.mark.slow
@pytest.mark.parametrize(
    "args, message",
    [(["--steps", "0"], "--steps must be at least 1"), (["--games", "-1"], "--games")],
)
def test_maskable_ppo_refuses_bad_settings(args, message):
    maskable_ppo_peers()
    assert message in run("maskable_ppo.py", *args, expect=2).stderr
