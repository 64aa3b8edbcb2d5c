"""Type information of the installed package: mypy finds the stubs shipped with the
extension, accepts correct use (the examples included), refuses wrong calls, and stubtest
finds the stubs in line with the module at run time."""

import importlib.machinery
import re
import subprocess
import sys
from pathlib import Path

import pytest
import vorlin_chess

pytest.importorskip("mypy")

# The tests share one mypy run (the module fixture below): under pytest-xdist with
# --dist loadgroup they all go to one worker, which runs it once.
pytestmark = pytest.mark.xdist_group("mypy")

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
# The project's own mypy settings: strict, and Gymnasium and PettingZoo not followed.
PROJECT_CONFIG = ROOT / "pyproject.toml"

# Every line must type-check under --strict, and assert_type pins each result type.
GOOD = """\
from typing import Literal, assert_type

from vorlin_chess import Board, MoveGenerator

board = Board()
assert_type(Board(fen="8/8/8/8/8/8/8/8 w - -"), Board)
assert_type(Board("8/8/8/8/8/8/8/8 w - -"), Board)
assert_type(board.fen(), str)
assert_type(board.push("e2e4"), None)
assert_type(board.push(chess_move="e7e5"), None)
assert_type(board.pop(), None)
assert_type(board.bitboard(), list[list[bool]])
assert_type(Board.bitboard_from_fen("8/8/8/8/8/8/8/8"), list[list[bool]])
assert_type(board.bitboard_from_fen(fen="8/8/8/8/8/8/8/8"), list[list[bool]])
assert_type(board.turn(), Literal["white", "black"])
assert_type(board.reflect(), None)
assert_type(board.copy(), Board)
generate = MoveGenerator()
assert_type(generate(board), list[str])
assert_type(generate(board=board), list[str])
"""

# Each line marked "# wrong" must draw an error, and no other line.
BAD = """\
from vorlin_chess import Board, MoveGenerator

board = Board()
generate = MoveGenerator()
Board(1)  # wrong
Board(None)  # wrong
Board(position="8/8/8/8/8/8/8/8 w - -")  # wrong
Board("8/8/8/8/8/8/8/8 w - -", "extra")  # wrong
board.push(1)  # wrong
board.push(move="e2e4")  # wrong
board.push()  # wrong
board.pop(1)  # wrong
board.fen(True)  # wrong
Board.fen()  # wrong
Board.bitboard_from_fen()  # wrong
Board.bitboard_from_fen(b"8/8/8/8/8/8/8/8")  # wrong
if board.turn() == "red":  # wrong
    pass
generate(board.fen())  # wrong
generate()  # wrong
MoveGenerator(board)  # wrong
text: int = board.fen()  # wrong
moves: list[int] = generate(board)  # wrong
square: str = board.bitboard()[0][0]  # wrong
board.push("e2e4").fen()  # wrong
board.undo()  # wrong
board.castling_rights  # wrong
class MyBoard(Board): ...  # wrong
class MyGenerator(MoveGenerator): ...  # wrong
"""

CONFIG = """\
[mypy]
strict = True
warn_unreachable = True
# assert_type(f(), None) is the point here, not a mistake
[mypy-good]
disable_error_code = func-returns-value
[mypy-demo]
# the demo is left unannotated; its bodies are checked all the same
disallow_untyped_defs = False
disallow_untyped_calls = False
check_untyped_defs = True
# as in pyproject.toml: following these sources costs minutes and checks none of ours
[mypy-gymnasium,gymnasium.*,pettingzoo,pettingzoo.*]
follow_imports = skip
ignore_missing_imports = True
"""

ERROR = re.compile(r"^(?P<path>[^:\n]+):(?P<line>\d+): error: (?P<message>.*)$", re.MULTILINE)


@pytest.fixture(scope="module")
def mypy_run(tmp_path_factory):
    """One mypy run over the snippets and the examples, from a folder outside the clone
    so that only the installed package can answer `import vorlin_chess`."""
    work = tmp_path_factory.mktemp("mypy")
    (work / "good.py").write_text(GOOD)
    (work / "bad.py").write_text(BAD)
    (work / "mypy.ini").write_text(CONFIG)
    examples = ["demo.py", "selfplay.py", "perft_fen.py"]
    try:
        import numpy  # noqa: F401
    except ImportError:
        pass
    else:
        examples += ["planes_numpy.py", "selfplay_network.py", "alphazero.py"]
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--config-file",
            "mypy.ini",
            "--cache-dir",
            ".cache",
            "--no-error-summary",
            "--show-error-codes",
            "good.py",
            "bad.py",
            *(str(EXAMPLES / name) for name in examples),
        ],
        cwd=work,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert "Traceback" not in result.stderr, result.stderr
    return result, examples


def errors_in(result, name):
    return [m for m in ERROR.finditer(result.stdout) if Path(m["path"]).name == name]


def test_installed_package_carries_its_stubs():
    origin = Path(vorlin_chess.__spec__.origin)
    assert origin.name.startswith("__init__.")
    assert origin.name.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    package = origin.parent
    assert package.name == "vorlin_chess"
    assert (package / "py.typed").is_file()
    assert (package / "__init__.pyi").is_file()


def test_correct_use_type_checks(mypy_run):
    result, _ = mypy_run
    assert errors_in(result, "good.py") == [], result.stdout
    # the package was found, with types: no import errors anywhere
    assert "vorlin_chess" not in "".join(m["message"] for m in ERROR.finditer(result.stdout))


@pytest.mark.parametrize(
    "example",
    [
        "demo.py",
        "selfplay.py",
        "perft_fen.py",
        "planes_numpy.py",
        "selfplay_network.py",
        "alphazero.py",
    ],
)
def test_examples_type_check(mypy_run, example):
    result, checked = mypy_run
    if example not in checked:
        pytest.skip("numpy is not installed")
    assert [m[0] for m in errors_in(result, example)] == []


def test_wrong_calls_are_flagged(mypy_run):
    result, _ = mypy_run
    wanted = {n for n, line in enumerate(BAD.splitlines(), 1) if line.endswith("# wrong")}
    flagged = {int(m["line"]) for m in errors_in(result, "bad.py")}
    assert flagged == wanted, result.stdout


def test_stubs_agree_with_the_module(tmp_path):
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy.stubtest",
            "--mypy-config-file",
            str(PROJECT_CONFIG),
            "vorlin_chess",
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr
