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
