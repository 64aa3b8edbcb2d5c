"""The pure-Python modules beside the extension: `import vorlin_chess` alone loads none
of them and keeps its surface; each loads by name and type-checks under mypy --strict."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

# The project's mypy settings: strict; the optional peers neither followed nor required.
PROJECT_CONFIG = Path(__file__).resolve().parents[2] / "pyproject.toml"

MODULES = [
    "conversion",
    "data",
    "env",
    "game",
    "observations",
    "outcome",
    "pgn",
    "planes",
    "policy",
    "search",
    "selfplay",
    "shards",
    "svg",
]

SURFACE = """\
import json, sys
import vorlin_chess
print(json.dumps({
    "modules": sorted(m for m in sys.modules if m.split(".")[0] in
                      ("vorlin_chess", "numpy", "chess", "ray", "tqdm")),
    "attributes": sorted(vars(vorlin_chess)),
    "all": vorlin_chess.__all__,
}))
"""


def run_python(code):
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_import_alone_keeps_the_module_surface():
    seen = run_python(SURFACE)
    assert seen["modules"] == ["vorlin_chess"]
    assert seen["all"] == ["Board", "MoveGenerator"]
    assert seen["attributes"] == [
        "Board",
        "MoveGenerator",
        "__all__",
        "__doc__",
        "__file__",
        "__loader__",
        "__name__",
        "__package__",
        "__path__",
        "__spec__",
    ]


@pytest.mark.parametrize("name", MODULES)
def test_each_module_loads_by_name(name):
    seen = run_python(
        f"import json, sys, vorlin_chess.{name} as m\n"
        "print(json.dumps({'all': m.__all__,"
        " 'missing': [n for n in m.__all__ if not hasattr(m, n)],"
        " 'ray': 'ray' in sys.modules, 'pettingzoo': 'pettingzoo' in sys.modules,"
        " 'gymnasium': 'gymnasium' in sys.modules}))"
    )
    assert seen["all"] and seen["missing"] == []
    assert seen["ray"] is False  # Ray loads only when a run asks for it
    assert seen["pettingzoo"] is False  # PettingZoo only for pettingzoo_env()
    assert seen["gymnasium"] is False  # Gymnasium only for gym_env(), gym_vector_env()


GOOD = """\
import random
from typing import Any, Literal, assert_type

import chess
import numpy as np
import numpy.typing as npt

from vorlin_chess import Board, MoveGenerator
from vorlin_chess.data import ShardDataset, ShardStream
from vorlin_chess.conversion import from_python_chess, game_from_python_chess, to_python_chess
from vorlin_chess.game import Game
from vorlin_chess.observations import observations
from vorlin_chess.outcome import Outcome, Termination, is_check, outcome, position_key
from vorlin_chess.pgn import PgnError, PgnGame, convert, read_games, write_game
from vorlin_chess.planes import planes, planes_8x8, planes_from_fens
from vorlin_chess.env import ENDINGS, VectorEnv, gym_env, gym_vector_env, pettingzoo_env
from vorlin_chess.policy import POLICY_SIZE, alphazero_index, alphazero_mask, alphazero_move
from vorlin_chess.policy import index_to_move, leela_index, leela_mask, leela_move
from vorlin_chess.policy import legal_mask, move_to_index
from vorlin_chess.shards import ShardReader, decode_observations, write_shard
from vorlin_chess.search import MCTS, SearchResult
from vorlin_chess.selfplay import Batch, Summary, batched, load_shard, run, shard_metadata
from vorlin_chess.svg import SvgText, board as picture

generate = MoveGenerator()
board = Board()
assert_type(is_check(board, generate), bool)
result = outcome(board, generate, [board.fen()], generate(board))
assert_type(result, Outcome)
assert_type(result.termination, Termination | None)
assert_type(result.winner, Literal["white", "black"] | None)
assert_type(position_key(board, generate), str)
assert_type(planes([board]), npt.NDArray[np.bool_])
assert_type(planes_8x8([board]), npt.NDArray[np.bool_])
assert_type(planes_from_fens([board.fen()]), npt.NDArray[np.bool_])
assert_type(move_to_index("e2e4"), int)
assert_type(index_to_move(POLICY_SIZE - 1), str)
assert_type(legal_mask(generate(board)), npt.NDArray[np.bool_])
assert_type(alphazero_index(board, "e2e4"), int)
assert_type(alphazero_move(board, 2421), str)
assert_type(leela_index(board, "e2e4"), int)
assert_type(leela_move(board, 0), str)
assert_type(alphazero_mask([board]), npt.NDArray[np.bool_])
assert_type(leela_mask([board]), npt.NDArray[np.bool_])
env = VectorEnv(4, observation="alphazero", max_game_length=100)
first, reset_infos = env.reset(seed=1)
assert_type(env.action_mask(), npt.NDArray[np.bool_])
stepped, rewards, terminations, truncations, step_infos = env.step(env.action_mask().argmax(axis=1))
assert_type(rewards, npt.NDArray[np.float32])
assert_type(terminations, npt.NDArray[np.bool_])
assert_type(env.current_player, npt.NDArray[np.int8])
assert_type(env.fen(0), str)
assert_type(env.plies, npt.NDArray[np.int32])
assert_type(env.endings, npt.NDArray[np.int8])
assert_type(ENDINGS[int(env.endings[0])], str | None)
single = gym_env(observation="alphazero", max_game_length=10)
batch = gym_vector_env(4, autoreset_mode="same_step")
aec = pettingzoo_env(render_mode="ansi")
assert_type(from_python_chess(chess.Board()), Board)
assert_type(to_python_chess(board, ["e2e4"]), chess.Board)
game = Game()
assert_type(game.push_san("e4"), str)
assert_type(game.san("e7e5"), str)
assert_type(game.outcome(claim_draw=True), Outcome | None)
assert_type(game.piece_at("e4"), str | None)
assert_type(game.turn, Literal["white", "black"])
assert_type(game_from_python_chess(chess.Board()), Game)
assert_type(to_python_chess(game), chess.Board)
assert_type(Game.from_board(board).board(), Board)
assert_type(picture(game, lastmove="e2e4", arrows=[("e2", "e4"), (12, 28)], check=True), SvgText)
assert_type(picture(board, squares={"e4": "#cc000080"}, orientation="black", size=300), SvgText)
assert_type(picture(board, squares=["e4", 36], coordinates=False), SvgText)
assert_type(game._repr_svg_(), str)
assert_type(observations([Game()], "alphazero"), npt.NDArray[Any])
assert_type(write_shard("s.npz", {}, encoding="planes"), int)
with ShardReader("s.npz") as reader:
    assert_type(reader.decode(np.arange(4), dense_targets=True), dict[str, npt.NDArray[Any]])
    assert_type(reader.meta, dict[str, Any])
    stored = reader.arrays
    assert_type(
        decode_observations("alphazero", stored["packed"], stored["flags"], stored["scalars"]),
        npt.NDArray[Any],
    )
searched = MCTS(lambda x, m: (m.astype(np.float32), np.zeros(len(m)))).search(Game(), 8)
assert_type(searched, SearchResult)
assert_type(searched.moves, list[str])
assert_type(searched.visits, npt.NDArray[np.int32])
record = next(read_games("games.pgn.zst", headers_filter=lambda tags: "WhiteElo" in tags))
assert_type(record, PgnGame)
assert_type(record.errors, list[PgnError])
assert_type(write_game(record.headers, record.moves, fen=record.fen, comments=record.comments), str)
assert_type(convert(["games.pgn"], "shards", workers=2).positions, int)


def policy(board: Board, moves: list[str], rng: random.Random) -> str:
    return moves[0]


assert_type(run("out", 1, policy=policy, progress=False), Summary)


@batched
def uniform(batch: Batch) -> npt.NDArray[np.float64]:
    return batch.legal_masks.astype(np.float64)


assert_type(run("out", 1, policy=uniform, targets="sparse", workers=0, progress=False), Summary)
shard = load_shard("out/shard-00000.npz", dense_targets=True)
dataset = ShardDataset("out")
assert_type(dataset[0], dict[str, npt.NDArray[Any]])
assert_type(dataset.batch(np.arange(4)), dict[str, npt.NDArray[Any]])
stream = ShardStream("out", shuffle_buffer=1024, seed=1, rank=0, world_size=2, batch_size=64)
stream.set_epoch(1)
assert_type(stream, ShardStream)
assert_type(next(iter(stream)), dict[str, npt.NDArray[Any]])
assert_type(shard_metadata("out/shard-00000.npz")["seed"], Any)
"""


def test_modules_type_check_strictly(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "good.py").write_text(GOOD)
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--config-file",
            str(PROJECT_CONFIG),
            "--no-error-summary",
            "--cache-dir",
            ".cache",
            "-m",
            "good",
            "-p",
            "vorlin_chess",
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.stdout == "" and result.returncode == 0, result.stdout + result.stderr
