"""The module boundary under attack: memory exhaustion, replaced constructors,
subinterpreters, native details on show, and overlapping calls on one board.

Anything that could crash runs in a child process, so that a signal shows up as a
failed test instead of ending the run.
"""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from vorlin_chess import Board, MoveGenerator
from vorlin_chess.game import Game

testcapi = pytest.importorskip("_testcapi")

# Builds the objects each attempt works on; the state a failed call must not change is
# the FEN of every position that pop walks back through.
CHILD_PRELUDE = f"""
import _testcapi, sys
sys.path.insert(0, {str(Path(__file__).resolve().parent)!r})
from positions import history
from vorlin_chess import Board, MoveGenerator

KIWIPETE = "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq -"
mg = MoveGenerator()

def fresh_board():
    b = Board(KIWIPETE)
    b.push("e1g1")
    return b

def walk_back(b):
    return [b.fen()] + history(b)

def fresh_game():
    from vorlin_chess.game import Game
    global mate
    mate = Game("7k/6Q1/6K1/8/8/8/8/8 b - - 0 1")
    g = Game(KIWIPETE + " 3 20")
    g.push("e1g1")
    return g

def game_state(g):
    return (g.fen(), g.moves)

def outcome(error):
    if error is None:
        return "ok"
    return type(error).__name__ + ": " + (str(error.args[0]) if error.args else "")
"""


def run_child(body, *args, prelude=CHILD_PRELUDE):
    """Runs prelude + body in a fresh interpreter; returns stdout, failing on a signal
    or a non-zero exit."""
    return run_children([[*args]], body, prelude)[0].stdout


def run_children(arg_lists, body, prelude=CHILD_PRELUDE):
    """Runs prelude + body in one fresh interpreter per argument list, all at once;
    returns their finished processes, failing on a signal or a non-zero exit."""
    code = prelude + textwrap.dedent(body)
    procs = [
        subprocess.Popen(
            [sys.executable, "-c", code, *args],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for args in arg_lists
    ]
    done = []
    for proc in procs:
        stdout, stderr = proc.communicate(timeout=300)
        assert proc.returncode == 0, (
            f"child ended with {proc.returncode}\n"
            f"stdout:\n{stdout[-3000:]}\nstderr:\n{stderr[-3000:]}"
        )
        done.append(subprocess.CompletedProcess(proc.args, proc.returncode, stdout, stderr))
    return done


# ------------------------------------------------------------- injected allocation failures

# Every entry point and every error path, as a call on the board `b`.
CALLS = {
    "Board()": "Board()",
    "Board(fen)": "Board(KIWIPETE)",
    "Board(bad fen)": "Board('8/8/8/8/8/8/8/8 x - -')",
    "Board(fen=1)": "Board(fen=1)",
    "Board(two args)": "Board('a', 'b')",
    "Board(unknown keyword)": "Board(x=1)",
    "Board(lone surrogate)": "Board('\\ud800')",
    "bitboard_from_fen": "Board.bitboard_from_fen(KIWIPETE)",
    "bitboard_from_fen(bad)": "Board.bitboard_from_fen('x')",
    "bitboard_from_fen()": "Board.bitboard_from_fen()",
    "fen": "b.fen()",
    "push": "b.push('e7e5')",
    "push(non-ASCII)": "b.push('e2e\u00e9')",
    "push(bad square)": "b.push('z2e4')",
    "push(empty square)": "b.push('e3e4')",
    "push(bad length)": "b.push('e2e4e5')",
    "push(int)": "b.push(1)",
    "push()": "b.push()",
    "pop": "b.pop()",
    "pop(empty)": "Board().pop()",
    "bitboard": "b.bitboard()",
    "turn": "b.turn()",
    "reflect": "b.reflect()",
    "copy": "b.copy()",
    "foreign self": "Board.fen(mg)",
    "MoveGenerator()": "MoveGenerator()",
    "MoveGenerator(1)": "MoveGenerator(1)",
    "generator": "mg(b)",
    "generator(str)": "mg('x')",
    "generator()": "mg()",
}

INJECT = """
call = eval("lambda b: " + sys.argv[1])
single = sys.argv[2] == "single"
try:
    call(fresh_board())
    normal = outcome(None)
except BaseException as e:
    normal = outcome(e)
print("normal", normal)
for k in range(400):
    b = fresh_board()
    before = walk_back(b)
    _testcapi.set_nomemory(k, k + 1 if single else 0)
    try:
        call(b)
        error = None
    except BaseException as e:
        error = e
    finally:
        _testcapi.remove_mem_hooks()
    got = outcome(error)
    if error is not None:
        assert walk_back(b) == before, (k, got, walk_back(b), before)
    print("at", k, got, flush=True)
    if got == normal and k > 8:
        break
"""


# The same for the game layer, as calls on the game `g` (and the board `b`).
GAME_CALLS = {
    "Game()": "Game()",
    "Game(bad fen)": "Game('8/8/8/8/8/8/8/8 x - -')",
    "Game(invalid)": "Game('8/8/8/8/8/8/8/8 w - - 0 1')",
    "Game(fen=1)": "Game(fen=1)",
    "from_board": "Game.from_board(b)",
    "from_board(str)": "Game.from_board('x')",
    "board": "g.board()",
    "push": "g.push('e8g8')",
    "push(illegal)": "g.push('e8e6')",
    "push(malformed)": "g.push('e8')",
    "push_san": "g.push_san('O-O')",
    "push_san(ambiguous)": "g.push_san('Rd8')",
    "san": "g.san('e8g8')",
    "parse_san": "g.parse_san('Bxe2')",
    "parse_san(malformed)": "g.parse_san('Bxx')",
    "pop": "g.pop()",
    "legal_moves": "g.legal_moves()",
    "is_check": "g.is_check()",
    "piece_at": "g.piece_at('e2')",
    "piece_at(bad)": "g.piece_at(99)",
    "outcome": "g.outcome(claim_draw=True)",
    "outcome(mate)": "mate.outcome()",
    "fen": "g.fen()",
    "copy": "g.copy()",
    "__reduce__": "g.__reduce__()",
    "__setstate__": "Game().__setstate__(['e2e4', 'e7e5'])",
    "==": "g == g",
    "helper outcome": "helper_outcome(b, mg, [b, KIWIPETE])",
}

GAME_INJECT = """
from vorlin_chess.game import Game
from vorlin_chess.outcome import is_check as helper_is_check, outcome as helper_outcome
single = sys.argv[2] == "single"

# The call runs in a function of its own: there the handler's place in the code stays
# a small int, which the interpreter need not allocate while memory is failing.
exec(
    "def attempt(g, b, k):\\n"
    "    _testcapi.set_nomemory(k, k + 1 if single else 0)\\n"
    "    try:\\n"
    "        " + sys.argv[1] + "\\n"
    "        error = None\\n"
    "    except BaseException as e:\\n"
    "        error = e\\n"
    "    _testcapi.remove_mem_hooks()\\n"
    "    return error\\n"
)

normal = outcome(attempt(fresh_game(), fresh_board(), 10**9))
print("normal", normal)
for k in range(400):
    g, b = fresh_game(), fresh_board()
    before = (game_state(g), walk_back(b))
    error = attempt(g, b, k)
    got = outcome(error)
    if error is not None:
        assert (game_state(g), walk_back(b)) == before, (k, got)
    print("at", k, got, flush=True)
    if got == normal and k > 8:
        break
"""

# Calls that make no Python object of their own.
GAME_CALLS_WITHOUT_OBJECTS = {"push", "is_check", "==", "outcome"}


@pytest.mark.parametrize("mode", ["single", "from-then-on"])
@pytest.mark.parametrize("name", GAME_CALLS)
def test_failed_allocations_in_the_game_layer_raise_and_change_nothing(name, mode):
    lines = run_child(GAME_INJECT, GAME_CALLS[name], mode).splitlines()
    normal = lines[0].removeprefix("normal ")
    got = {line.split(" ", 2)[2] for line in lines[1:]}
    allowed = {normal, "MemoryError: ", "InternalError: Python API call failed"}
    assert got <= allowed, got - allowed
    assert (got == {normal}) == (name in GAME_CALLS_WITHOUT_OBJECTS), got


@pytest.mark.parametrize("mode", ["single", "from-then-on"])
@pytest.mark.parametrize("name", CALLS)
def test_failed_allocations_raise_and_change_nothing(name, mode):
    """The k-th allocation of the call fails (alone, or with every one after it): the
    call raises MemoryError or the internal error, or its own error, and a board it
    fails on is left as it was."""
    lines = run_child(INJECT, CALLS[name], mode).splitlines()
    normal = lines[0].removeprefix("normal ")
    got = {line.split(" ", 2)[2] for line in lines[1:]}
    allowed = {normal, "MemoryError: ", "InternalError: Python API call failed"}
    assert got <= allowed, got - allowed
    # Moves and take-backs make no Python object; everything else has one to fail.
    assert (got == {normal}) == (name in ("push", "pop", "reflect")), got


def test_failed_result_reports_a_memory_error_without_python_code():
    """A MemoryError pending when a result or a message cannot be made is reported by a
    fixed line, not by sys.excepthook (Python code, which needs the memory that ran
    out), and the call raises the internal error on a board left as it was."""
    [proc] = run_children(
        [[]],
        """
        b = fresh_board()
        hooked = []
        sys.excepthook = lambda *exc_info: hooked.append(exc_info)
        before = walk_back(b)
        # A result; a message from the move text; a message from the board.
        for call in [b.fen, lambda: b.push("z2e4"), lambda: b.push("e3e4")]:
            _testcapi.set_nomemory(0, 1)
            try:
                call()
            except BaseException as e:
                error = e
            finally:
                _testcapi.remove_mem_hooks()
            print(type(error).__mro__[1].__name__, outcome(error))
        print(hooked, walk_back(b) == before)
        """,
    )
    raised = ["BaseException InternalError: Python API call failed"] * 3
    assert proc.stdout.splitlines() == raised + ["[] True"]
    assert proc.stderr.splitlines() == ["vorlin_chess: Python API call failed: MemoryError"] * 3


unlimited_address_space_needed = pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer reserves terabytes of address space for its shadow memory",
)

LIMIT_AS = """
import resource, gc
limit_mib = int(sys.argv[1])
b = fresh_board()
calls = {"generator": lambda: mg(b), "fen": b.fen, "bitboard": b.bitboard,
         "turn": b.turn, "copy": b.copy, "Board": lambda: Board(KIWIPETE)}
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, ((vm >> 10) + limit_mib << 20, resource.RLIM_INFINITY))
for name, call in calls.items():
    kept = []
    before = walk_back(b)
    try:
        while True:
            kept.append(call())
    except BaseException as e:
        error = e
    kept.clear()
    gc.collect()
    assert walk_back(b) == before
    print(name, outcome(error))
# A history that grows until native memory runs out: the failing push changes nothing.
b = Board()
cycle = ["g1f3", "g8f6", "f3g1", "f6g8"]
pushed = 0
try:
    while True:
        b.push(cycle[pushed % 4])
        pushed += 1
except BaseException as e:
    error = e
expected = Board()
for move in cycle[: pushed % 4]:
    expected.push(move)
assert b.fen() == expected.fen()
b.pop()
print("push", outcome(error))
"""


GAME_LIMIT_AS = """
import resource, gc
from vorlin_chess.game import Game
limit_mib = int(sys.argv[1])
g = fresh_game()
calls = {"legal_moves": g.legal_moves, "fen": g.fen, "copy": g.copy, "san": lambda: g.san("e8g8"),
         "moves": lambda: g.moves, "Game": lambda: Game(KIWIPETE + " 0 1")}
# What the last check compares with, and room it gives back once the push has failed,
# are made before the limit: little or nothing may be left by then.
cycle = ["g1f3", "g8f6", "f3g1", "f6g8"]
expected_games = [Game() for _ in cycle]
for count, game in enumerate(expected_games):
    for move in cycle[:count]:
        game.push(move)
grown = Game()  # for the last check: what the fills leave may not hold a new game
ballast = bytearray(1 << 20)


# The limit limit_mib above what the process holds now: each fill starts from the same
# headroom, whatever the one before left fragmented.
def limit_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    gc.collect()
    with open("/proc/self/status") as f:
        vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, ((vm >> 10) + limit_mib << 20, resource.RLIM_INFINITY))


def fill(call):
    kept = []  # a local: binding the exception below needs no new dict entry
    try:
        while True:
            kept.append(call())
    except BaseException as e:
        kept.clear()
        return e


for name, call in calls.items():
    before = game_state(g)
    limit_address_space()
    error = fill(call)
    gc.collect()
    assert game_state(g) == before
    print(name, outcome(error))
limit_address_space()
# A game that grows until native memory runs out: the failing push changes nothing.
g = grown
pushed = 0
try:
    while True:
        g.push(cycle[pushed % 4])
        pushed += 1
except BaseException as e:
    error = e
del ballast
expected = expected_games[pushed % 4]
assert g.fen().split()[:4] == expected.fen().split()[:4] and g.halfmove_clock == pushed
g.pop()
print("push", outcome(error))
"""


@unlimited_address_space_needed
@pytest.mark.parametrize(
    "script, limit_mib",
    # A game's history grows more slowly to the larger limit: the two smaller ones do.
    [("board", 2), ("board", 24), ("board", 128), ("game", 2), ("game", 24)],
)
def test_address_space_limit_while_results_are_kept(script, limit_mib):
    out = run_child(LIMIT_AS if script == "board" else GAME_LIMIT_AS, str(limit_mib))
    for line in out.splitlines():
        name, result = line.split(" ", 1)
        assert result in ("MemoryError: ", "InternalError: Python API call failed"), line


# From a fresh process each time, with nothing imported yet that printing an error would
# need: keeping results until the address space runs out ends in a Python exception.
FILL_ONCE = """
import resource
b = fresh_board()

def fill(call):
    kept = []  # a local: binding the exception below needs no new dict entry
    try:
        while True:
            kept.append(call())
    except BaseException as e:
        kept.clear()
        return e

for name, call in [("generator", lambda: mg(b)), ("bitboard", b.bitboard), ("fen", b.fen)]:
    with open("/proc/self/status") as f:
        vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, ((vm >> 10) + 2 << 20, resource.RLIM_INFINITY))
    error = fill(call)
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    print(name, outcome(error))
"""


@unlimited_address_space_needed
def test_address_space_exhaustion_ends_in_an_exception_run_after_run():
    for proc in run_children([[]] * 20, FILL_ONCE):
        results = dict(line.split(" ", 1) for line in proc.stdout.splitlines())
        assert list(results) == ["generator", "bitboard", "fen"]
        for result in results.values():
            assert result in ("MemoryError: ", "InternalError: Python API call failed"), results


# ------------------------------------------------------------- unconstructed objects


@pytest.mark.parametrize("cls", [Board, MoveGenerator, Game])
@pytest.mark.parametrize(
    "attack",
    [
        lambda cls: setattr(cls, "__new__", lambda c, *a, **k: object.__new__(c)),
        lambda cls: setattr(cls, "__call__", None),
        lambda cls: setattr(cls, "extra", 1),
        lambda cls: delattr(cls, "__new__"),
        lambda cls: type.__setattr__(cls, "__new__", staticmethod(object.__new__)),
    ],
)
def test_classes_are_immutable(cls, attack):
    with pytest.raises(TypeError, match="immutable type"):
        attack(cls)


class _Plain:
    pass


@pytest.mark.parametrize(
    "attack",
    [
        lambda: object.__new__(Board),
        lambda: object.__new__(MoveGenerator),
        lambda: Board.__new__(MoveGenerator),
        lambda: Board.__new__(int),
        lambda: MoveGenerator.__new__(Board),
        lambda: Board.__new__(),
        lambda: type.__call__(Board, 1, 2),
        lambda: setattr(_Plain(), "__class__", Board),
        lambda: setattr(Board(), "__class__", MoveGenerator),
        lambda: setattr(MoveGenerator(), "__class__", _Plain),
        lambda: object.__new__(Game),
        lambda: Game.__new__(Board),
        lambda: Board.__new__(Game),
        lambda: setattr(Game(), "__class__", Board),
        lambda: setattr(Board(), "__class__", Game),
        lambda: Game.from_board(MoveGenerator()),
    ],
)
def test_no_route_to_an_unconstructed_object(attack):
    with pytest.raises(TypeError):
        attack()


def test_constructor_routes_give_constructed_objects():
    fen = "8/8/8/4k3/8/8/8/4K3 b - -"
    for board in [Board.__new__(Board, fen), type.__call__(Board, fen), Board.__call__(fen)]:
        assert board.fen() == fen
        assert MoveGenerator.__new__(MoveGenerator)(board)


# ------------------------------------------------------------- nothing native shows


def test_generator_shows_no_vectorcall_offset():
    mg = MoveGenerator()
    for obj in (MoveGenerator, mg):
        assert not hasattr(obj, "__vectorcalloffset__")
    assert "__vectorcalloffset__" not in dir(mg)
    assert mg(Board())[:2] == ["b1c3", "b1a3"]


def test_init_function_is_the_only_export():
    import vorlin_chess
    import vorlin_chess._native

    for module, init in [
        (vorlin_chess, "PyInit_vorlin_chess"),
        (vorlin_chess._native, "PyInit__native"),
    ]:
        nm = subprocess.run(
            ["nm", "-D", "--defined-only", module.__file__],
            capture_output=True,
            text=True,
            check=True,
        )
        symbols = [line.split()[-1] for line in nm.stdout.splitlines() if line.strip()]
        assert symbols == [init]


# ------------------------------------------------------------- subinterpreters

# Neither the order of the imports nor the thread a subinterpreter runs on may change
# what the main interpreter gets.
SUBINTERPRETER = """
import _testcapi, glob, importlib.util, os, sys, tempfile, threading
kind, first, thread, name = sys.argv[1:]
out = tempfile.mktemp()
# The second extension is loaded from its file, so that its own init function runs in
# the subinterpreter; finding the file imports nothing.
folder = importlib.util.find_spec("vorlin_chess").submodule_search_locations[0]
native = glob.glob(os.path.join(folder, "_native.*.so"))[0]
load = "import vorlin_chess" if name == "vorlin_chess" else (
    "import importlib.util; importlib.util.module_from_spec(importlib.util."
    f"spec_from_file_location('vorlin_chess._native', {native!r}))")
code = f'''
try:
    {load}
    result = "imported"
except ImportError as e:
    result = "ImportError: " + str(e)
with open({out!r}, "w") as f:
    f.write(result)
'''

def import_in_a_subinterpreter():
    if kind == "run_in_subinterp":
        _testcapi.run_in_subinterp(code)
    elif sys.version_info < (3, 13):
        import _xxsubinterpreters as interpreters
        i = interpreters.create(isolated=(kind == "isolated"))
        interpreters.run_string(i, code)
        interpreters.destroy(i)
    else:
        import _interpreters as interpreters
        i = interpreters.create(kind)
        interpreters.exec(i, code)
        interpreters.destroy(i)

if first == "main":
    __import__(name)
if thread == "thread":
    worker = threading.Thread(target=import_in_a_subinterpreter)
    worker.start()
    worker.join()
else:
    import_in_a_subinterpreter()
with open(out) as f:
    print(f.read())
os.remove(out)
# The main interpreter imports (or goes on), and importing again gives the same module.
__import__(name)
first_module = sys.modules[name]
del sys.modules[name]
__import__(name)
from vorlin_chess import Board, MoveGenerator
from vorlin_chess.game import Game
works = MoveGenerator()(Board())[:2] == ["b1c3", "b1a3"] and Game().san("g1f3") == "Nf3"
print(sys.modules[name] is first_module, works)
"""


@pytest.mark.parametrize("name", ["vorlin_chess", "vorlin_chess._native"])
@pytest.mark.parametrize("thread", ["main-thread", "thread"])
@pytest.mark.parametrize("first", ["main", "subinterpreter"])
@pytest.mark.parametrize("kind", ["run_in_subinterp", "legacy", "isolated"])
def test_import_in_a_subinterpreter_fails_and_the_main_one_imports(kind, first, thread, name):
    result, main = run_child(SUBINTERPRETER, kind, first, thread, name, prelude="").splitlines()
    # CPython refuses a single-phase module in an isolated interpreter itself: always on
    # 3.13, on 3.12 once the main interpreter has loaded it (before, the init runs there).
    if kind == "isolated" and (sys.version_info >= (3, 13) or first == "main"):
        # CPython names a submodule loaded from its file by its full or its last name.
        assert result in {
            f"ImportError: module {shown} does not support loading in subinterpreters"
            for shown in (name, name.rsplit(".", 1)[-1])
        }
    else:
        assert result == (
            f"ImportError: {name} does not support subinterpreters: "
            "it loads only in the main interpreter of the process"
        )
    assert main == "True True"
