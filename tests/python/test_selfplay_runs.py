"""Self-play runs that survive what happens to long runs: a rerun resumes with the same
bytes, a folder of another run is refused, write errors stop the run at once with one
line and no partial shard, signals and dead workers are handled, no worker outlives
its parent, and the parent's memory stays flat. Runs that are interrupted play in child
processes of their own session, so that signals reach nothing else."""

import ctypes
import functools
import importlib.util
import json
import os
import random
import re
import resource
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")

import selfplay_policies
from processes import descendants, run_script, wait_until_gone
from vorlin_chess.selfplay import SelfPlayError, batched, load_shard, main, run, shard_metadata

HERE = Path(__file__).resolve().parent
# The tiny run of the interruption tests: 24 games in 12 shards, at a pace of
# SELFPLAY_TEST_PACE seconds per move in the children.
TINY = dict(seed=6, max_plies=40, games_per_shard=2, policy=selfplay_policies.paced_random)
TINY_GAMES = 24
TINY_FLAGS = [
    "--games",
    str(TINY_GAMES),
    "--seed",
    "6",
    "--max-plies",
    "40",
    "--games-per-shard",
    "2",
    "--policy",
    "selfplay_policies:paced_random",
    "--no-progress",
]


def shard_files(folder):
    return {
        name: (folder / name).read_bytes()
        for name in os.listdir(folder)
        if name.startswith("shard-")
    }


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """The shards of the tiny run, uninterrupted, in this process."""
    folder = tmp_path_factory.mktemp("reference")
    run(folder, TINY_GAMES, progress=False, **TINY)
    return shard_files(folder)


def start(out, *flags, pace=0.002, **popen):
    """The command in a child process of its own session, run from this folder so that
    the test policies import."""
    env = {
        **os.environ,
        "SELFPLAY_TEST_PACE": str(pace),
        "RAY_USAGE_STATS_ENABLED": "0",
        "OPENBLAS_NUM_THREADS": "1",
    }  # NumPy's import in one thread: no spinning
    return subprocess.Popen(
        [sys.executable, "-m", "vorlin_chess.selfplay", "--out", str(out), *TINY_FLAGS, *flags],
        cwd=HERE,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
        **popen,
    )


def assert_only_whole_shards(folder):
    for name in os.listdir(folder):
        if name.startswith("shard-"):
            load_shard(folder / name)  # a torn file fails here
        else:
            assert name == "selfplay.json" or name.endswith(".part"), name


def resume_and_compare(folder, reference):
    summary = run(folder, TINY_GAMES, progress=False, **TINY)
    assert summary.present + summary.shards == TINY_GAMES // 2
    assert shard_files(folder) == reference
    assert sorted(os.listdir(folder)) == ["selfplay.json", *sorted(reference)]


# ---------------------------------------------------------------- folders and resume


def test_a_rerun_plays_only_the_missing_shards(tmp_path, reference):
    run(tmp_path, TINY_GAMES, progress=False, **TINY)
    (tmp_path / "shard-00003.npz").unlink()
    (tmp_path / "shard-00007.npz").write_bytes(b"torn")  # not ours: played again
    (tmp_path / ".shard-00009.npz.part").write_bytes(b"left by a killed run")
    summary = run(tmp_path, TINY_GAMES, workers=2, progress=False, **TINY)
    assert (summary.shards, summary.present, summary.games) == (2, 10, 4)
    assert "(10 already there)" in summary.text()
    assert shard_files(tmp_path) == reference
    assert not list(tmp_path.glob(".*"))


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(seed=7), "seed 6 there, 7 here"),
        (dict(max_plies=41), "max_plies 40 there, 41 here"),
        (dict(targets="sparse"), "targets 'none' there, 'sparse' here"),
        (
            dict(policy=selfplay_policies.first_move),
            "policy 'selfplay_policies:paced_random' there, 'selfplay_policies:first_move' here",
        ),
    ],
)
def test_a_folder_of_another_run_is_refused_until_overwrite(tmp_path, change, message):
    run(tmp_path, 4, progress=False, **TINY)
    before = shard_files(tmp_path)
    other = {**TINY, **change}
    refused = f"holds shards of another run .*{message}.*--overwrite"
    with pytest.raises(SelfPlayError, match=refused):
        run(tmp_path, 4, progress=False, **other)
    assert shard_files(tmp_path) == before
    summary = run(tmp_path, 4, overwrite=True, progress=False, **other)
    assert summary.shards == 2 and summary.present == 0
    assert shard_files(tmp_path) != before


def old_format_folder(folder):
    """A folder as a run of format 2 left it: its manifest, and a shard of whole
    byte-packed planes."""
    run(folder, 4, progress=False, **TINY)
    manifest = json.loads((folder / "selfplay.json").read_text())
    (folder / "selfplay.json").write_text(json.dumps({**manifest, "format_version": 2}))
    meta = json.dumps({**manifest, "format_version": 2, "shard": 0})
    (folder / "shard-00000.npz").unlink()
    np.savez(folder / "shard-00000.npz", planes=np.zeros((3, 12, 8), np.uint8), meta=meta)


def test_a_folder_of_old_format_shards_is_refused_until_overwrite(tmp_path):
    new = tmp_path / "new"
    run(new, 4, progress=False, **TINY)
    old = tmp_path / "old"
    old_format_folder(old)
    with pytest.raises(SelfPlayError, match="another run .*format_version 2 there, 3 here"):
        run(old, 4, progress=False, **TINY)
    run(old, 4, overwrite=True, progress=False, **TINY)
    assert shard_files(old) == shard_files(new)
    assert shard_metadata(old / "shard-00000.npz")["format_version"] == 3


# Policies built afresh for each run, as a script that is run again builds them: (how to
# build it, the name the manifest records).
REBUILT_POLICIES = [
    (
        lambda: functools.partial(selfplay_policies.nth_move, n=1),
        "selfplay_policies:nth_move(n=1)",
    ),
    (
        lambda: batched(functools.partial(selfplay_policies.scored_by_index, modulus=3)),
        "selfplay_policies:scored_by_index(modulus=3)",
    ),
    (lambda: selfplay_policies.Network(2, name="network-2"), "network-2"),
    (lambda: batched(selfplay_policies.Network(1, name="network-1").batch_scores), "network-1"),
]


@pytest.mark.parametrize("build, name", REBUILT_POLICIES)
def test_a_rerun_resumes_with_a_policy_built_again(tmp_path, build, name):
    common = dict(seed=3, max_plies=20, games_per_shard=2, progress=False)
    run(tmp_path, 6, policy=build(), **common)
    written = shard_files(tmp_path)
    (tmp_path / "shard-00001.npz").unlink()
    summary = run(tmp_path, 6, workers=2, policy=build(), **common)
    assert (summary.shards, summary.present) == (1, 2)
    assert shard_files(tmp_path) == written
    meta = shard_metadata(tmp_path / "shard-00000.npz")
    assert (meta["policy"], meta["policy_version"]) == (name, None)


@pytest.mark.parametrize(
    "first, second, message",
    [
        (
            selfplay_policies.Network(1, name="net", version="weights-a"),
            selfplay_policies.Network(1, name="net", version="weights-b"),
            "policy_version 'weights-a' there, 'weights-b' here",
        ),
        (
            selfplay_policies.Network(1, name="net", version=1),
            selfplay_policies.Network(1, name="net"),
            "policy_version 1 there, None here",
        ),
        (
            functools.partial(selfplay_policies.nth_move, n=1),
            functools.partial(selfplay_policies.nth_move, n=2),
            "policy 'selfplay_policies:nth_move[(]n=1[)]' there, "
            "'selfplay_policies:nth_move[(]n=2[)]' here",
        ),
        (
            selfplay_policies.Network(1),
            selfplay_policies.Network(1),
            "policy '<selfplay_policies.Network object at 0x[0-9a-f]+>' there, .*; the policy "
            "has no name that stays the same from run to run: give it a `name` attribute",
        ),
    ],
)
def test_a_rerun_with_another_policy_or_version_is_refused(tmp_path, first, second, message):
    common = dict(seed=3, max_plies=20, games_per_shard=2, progress=False)
    run(tmp_path, 4, policy=first, **common)
    before = shard_files(tmp_path)
    with pytest.raises(SelfPlayError, match=f"holds shards of another run .*{message}"):
        run(tmp_path, 4, policy=second, **common)
    assert shard_files(tmp_path) == before


def test_the_policy_version_is_recorded(tmp_path):
    network = selfplay_policies.Network(1, name="net", version="sha256:0123")
    run(tmp_path, 2, policy=network, progress=False)
    manifest = json.loads((tmp_path / "selfplay.json").read_text())
    assert (manifest["policy"], manifest["policy_version"]) == ("net", "sha256:0123")
    assert shard_metadata(tmp_path / "shard-00000.npz")["policy_version"] == "sha256:0123"


SEARCHED = dict(
    seed=3,
    max_plies=6,
    games_per_shard=2,
    search="mcts",
    simulations=8,
    evaluator=selfplay_policies.hashed_evaluator,
    progress=False,
)


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(simulations=9), "'simulations': 8.*'simulations': 9"),
        (dict(search="gumbel"), "'kind': 'mcts'.*'kind': 'gumbel'"),
        (dict(temperature_plies=2), "'temperature_plies': 30.*'temperature_plies': 2"),
        (dict(evaluator=None), "'selfplay_policies:hashed_evaluator'.*:uniform_evaluator'"),
        (dict(search_options={"c_puct": 2.0}), "'c_puct': 1.25.*'c_puct': 2.0"),
        (dict(search=None, evaluator=None), "policy None there, 'vorlin_chess.selfplay:random"),
    ],
)
def test_a_rerun_with_other_search_settings_is_refused(tmp_path, change, message):
    run(tmp_path, 4, **SEARCHED)
    before = shard_files(tmp_path)
    manifest = json.loads((tmp_path / "selfplay.json").read_text())
    assert manifest["search"]["evaluator"] == "selfplay_policies:hashed_evaluator"
    with pytest.raises(SelfPlayError, match=f"holds shards of another run .*{message}"):
        run(tmp_path, 4, **{**SEARCHED, **change})
    assert shard_files(tmp_path) == before
    # The same settings again resume.
    assert run(tmp_path, 4, **SEARCHED).present == 2


def test_a_search_rerun_with_other_evaluator_weights_is_refused(tmp_path):
    first = {**SEARCHED, "evaluator": selfplay_policies.Evaluator("net", "weights-a")}
    run(tmp_path, 2, **first)
    search = shard_metadata(tmp_path / "shard-00000.npz")["search"]
    assert (search["evaluator"], search["evaluator_version"]) == ("net", "weights-a")
    second = {**SEARCHED, "evaluator": selfplay_policies.Evaluator("net", "weights-b")}
    with pytest.raises(SelfPlayError, match="'evaluator_version': 'weights-a'.*'weights-b'"):
        run(tmp_path, 2, **second)
    # Built again with the same name and weights, it resumes (in two workers too).
    again = {**first, "evaluator": selfplay_policies.Evaluator("net", "weights-a")}
    assert run(tmp_path, 2, workers=2, **again).present == 1


def test_shards_without_a_manifest_are_refused(tmp_path):
    (tmp_path / "shard-00000.npz").write_bytes(b"someone else's")
    with pytest.raises(SelfPlayError, match="holds shards but no selfplay.json"):
        run(tmp_path, 2, progress=False, **TINY)


def run_command(out, *flags, expect, **popen):
    child = start(out, *flags, **popen)
    stdout, stderr = child.communicate(timeout=120)
    if child.returncode == 99 and stderr == "":
        return stdout, stderr
    assert child.returncode == expect, stdout + stderr
    return stdout, stderr


def without_file_rights():
    """Drop, in the child, the capabilities by which root ignores a folder's mode."""
    if os.getuid() == 0:
        libc = ctypes.CDLL(None, use_errno=True)
        pr_capbset_drop = 24
        for capability in (1, 2, 3):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER
            if libc.prctl(pr_capbset_drop, capability, 0, 0, 0) != 0:
                os._exit(99)


def full_disk():
    resource.setrlimit(resource.RLIMIT_FSIZE, (4_000, 4_000))


def test_a_path_that_is_a_file_is_refused_with_one_line(tmp_path, capsys):
    out = tmp_path / "out"
    out.write_text("not a folder")
    with pytest.raises(SystemExit) as exit:
        main(["--out", str(out), "--games", "2"])
    assert exit.value.code == f"vorlin-selfplay: {out} is a file, not a folder"
    assert out.read_text() == "not a folder"


@pytest.mark.parametrize("case", ["read-only folder", "full disk"])
def test_write_errors_stop_the_run_with_one_line(tmp_path, case):
    out = tmp_path / "out"
    popen = {}
    if case == "read-only folder":
        out.mkdir()
        tmp_path.chmod(0o755)
        out.chmod(0o555)
        popen = dict(preexec_fn=without_file_rights)
        expected = re.escape(f"cannot write {out}/selfplay.json: Permission denied")
    else:
        popen = dict(preexec_fn=full_disk)
        # Whichever shard is done first.
        expected = re.escape(f"cannot write {out}/") + r"shard-0000[0-3]\.npz: File too large"
    started = time.monotonic()
    stdout, stderr = run_command(out, "--workers", "2", expect=1, pace=0, **popen)
    if stderr == "" and case == "read-only folder":
        pytest.skip("cannot drop the capabilities that ignore a folder's mode")
    (line,) = stderr.splitlines()
    assert re.fullmatch(f"vorlin-selfplay: {expected}", line), line
    assert stdout == ""
    assert time.monotonic() - started < 30
    if out.is_dir():
        assert not [name for name in os.listdir(out) if name != "selfplay.json"]


# ---------------------------------------------------------------- the command


def test_console_script_finds_a_policy_module_of_the_current_folder(tmp_path):
    (tmp_path / "mypol.py").write_text(
        "def first(board, legal_moves, rng):\n    return legal_moves[0]\n"
    )
    script = Path(sys.executable).with_name("vorlin-selfplay")
    if not script.exists():
        pytest.skip("the console script is not installed beside this interpreter")
    result = subprocess.run(
        [
            str(script),
            "--games",
            "2",
            "--max-plies",
            "4",
            "--policy",
            "mypol:first",
            "--workers",
            "2",
            "--games-per-shard",
            "1",
            "--out",
            "out",
            "--no-progress",
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("2 games, 8 positions in 2 shards")


@pytest.mark.parametrize(
    "flags, message",
    [
        (["--workers", "-1"], "argument --workers: must be 0 (one per core) or more, not -1"),
        (["--games", "-3"], "argument --games: must not be negative, not -3"),
        (["--games-per-shard", "0"], "argument --games-per-shard: must be at least 1, not 0"),
        (["--games-in-flight", "x"], "argument --games-in-flight: not a whole number: 'x'"),
        (["--policy", "no_colon"], "--policy needs module:function, got 'no_colon'"),
        (["--policy", "no_such_module:f"], "No module named 'no_such_module'"),
        (
            ["--policy", "selfplay_policies:no_such_policy"],
            "module 'selfplay_policies' has no attribute 'no_such_policy'",
        ),
        (["--search", "mcts", "--simulations", "0"], "--simulations: must be at least 1, not 0"),
        (
            ["--search", "mcts", "--evaluator", "nocolon"],
            "--evaluator needs module:function, got 'nocolon'",
        ),
        (
            ["--search", "mcts", "--evaluator", "selfplay_policies:nope"],
            "module 'selfplay_policies' has no attribute 'nope'",
        ),
        (["--search", "mcts", "--c-puct", "-1"], "c_puct must be finite and not negative, not -1"),
        (
            ["--search", "mcts", "--dirichlet-alpha", "0"],
            "dirichlet_alpha must be finite and positive, not 0",
        ),
        (["--search", "mcts", "--temperature", "x"], "argument --temperature: not a number: 'x'"),
        (["--search", "mcts", "--temperature", "nan"], "not a finite number: 'nan'"),
        (["--search", "mcts", "--temperature-plies", "-1"], "must not be negative, not -1"),
        (["--search", "gumbel", "--leaves-per-game", "0"], "must be at least 1, not 0"),
        (["--evaluator", "selfplay_policies:hashed_evaluator"], "need a search (mcts or gumbel)"),
        (["--c-puct", "2"], "need a search (mcts or gumbel)"),
        (
            ["--search", "mcts", "--policy", "selfplay_policies:first_move"],
            "give a network as evaluator",
        ),
    ],
)
def test_command_refuses_bad_flags_as_help_documents_them(tmp_path, capsys, flags, message):
    with pytest.raises(SystemExit) as exit:
        main(["--out", str(tmp_path / "out"), *flags])
    assert exit.value.code == 2
    assert capsys.readouterr().err.splitlines()[-1].endswith(message)
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("workers", ["1", "2"])
@pytest.mark.parametrize(
    "policy, error",
    [
        ("raises_os_error", "OSError: [Errno 5] the policy's device failed"),
        ("raises_value_error", "ValueError: cannot reshape array of size "),
        ("raises_unpicklable", "Unpicklable: a policy's own error that does not pickle"),
        ("illegal_move", "ValueError: the policy chose 'e2e5', not a legal move"),
    ],
)
def test_a_policy_error_is_shown_with_its_traceback_not_the_usage(tmp_path, policy, error, workers):
    flags = ["--policy", f"selfplay_policies:{policy}", "--workers", workers]
    stdout, stderr = run_command(tmp_path / "out", *flags, expect=1, pace=0)
    assert "usage:" not in stderr and "error: " not in stderr, stderr
    assert stderr.startswith("Traceback (most recent call last):"), stderr
    assert error in stderr
    if policy != "illegal_move":  # raised in the policy: its own line is shown
        assert 'selfplay_policies.py", line ' in stderr and f", in {policy}\n" in stderr
    if workers == "2":
        assert "in worker process" in stderr and "died" not in stderr
    assert stdout == ""


@pytest.mark.parametrize("workers", ["1", "2"])
def test_an_evaluator_error_is_shown_with_its_traceback(tmp_path, workers):
    flags = ["--search", "mcts", "--simulations", "4", "--workers", workers, "--games", "2"]
    flags += [
        "--evaluator",
        "selfplay_policies:raising_evaluator",
        "--games-per-shard",
        "1",
        "--no-progress",
    ]
    child = subprocess.run(
        [sys.executable, "-m", "vorlin_chess.selfplay", "--out", str(tmp_path / "out"), *flags],
        cwd=HERE,
        capture_output=True,
        text=True,
        timeout=120,
    )
    stdout, stderr = child.stdout, child.stderr
    assert child.returncode == 1, stderr
    assert "usage:" not in stderr and stderr.startswith("Traceback (most recent call last):")
    assert "OSError: [Errno 5] the evaluator's device failed" in stderr
    assert ", in raising_evaluator\n" in stderr
    assert stdout == ""


@pytest.mark.parametrize(
    "flags, recorded",
    [
        (["--search", "mcts"], dict(kind="mcts", simulations=800, temperature_plies=30)),
        (
            ["--search", "gumbel", "--simulations", "6", "--considered-actions", "4"],
            dict(kind="gumbel", simulations=6, considered_actions=4),
        ),
        (
            ["--search", "mcts", "--simulations", "5", "--temperature-plies", "2"]
            + ["--temperature", "0.5", "--c-puct", "2", "--leaves-per-game", "3"]
            + ["--evaluator", "selfplay_policies:hashed_evaluator"],
            dict(
                simulations=5,
                temperature_plies=2,
                temperature=0.5,
                c_puct=2.0,
                leaves_per_game=3,
                evaluator="selfplay_policies:hashed_evaluator",
            ),
        ),
    ],
)
def test_command_runs_a_search_and_records_its_settings(tmp_path, monkeypatch, flags, recorded):
    monkeypatch.syspath_prepend(str(HERE))
    out = tmp_path / "out"
    main(["--out", str(out), "--games", "2", "--max-plies", "2", "--no-progress", *flags])
    meta = shard_metadata(out / "shard-00000.npz")
    assert {key: meta["search"][key] for key in recorded} == recorded
    assert load_shard(out / "shard-00000.npz")["root_value"].shape == (4,)
    # The command recorded writes the same shard again.
    again = tmp_path / "again"
    main([*meta["command"][1:], "--out", str(again), "--no-progress"])
    assert (again / "shard-00000.npz").read_bytes() == (out / "shard-00000.npz").read_bytes()


def test_help_documents_the_worker_count(capsys):
    with pytest.raises(SystemExit):
        main(["--help"])
    assert "(default 1; 0: one per core)" in " ".join(capsys.readouterr().out.split())


def test_a_script_without_a_main_guard_gets_a_message(tmp_path):
    result = run_script(
        tmp_path / "unguarded.py",
        "from vorlin_chess.selfplay import run\n"
        f"run({str(tmp_path / 'out')!r}, 4, games_per_shard=1, workers=2, progress=False)\n",
    )
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1] == (
        "vorlin_chess.selfplay.SelfPlayError: the worker processes import the main script, "
        'and it calls run() again: put the call under `if __name__ == "__main__":`'
    )
    assert "BrokenProcessPool" not in result.stderr and "bootstrapping" not in result.stderr


# ---------------------------------------------------------------- signals and deaths


def interrupt(folder, how, delay, ray=False):
    """Start the tiny run, do ``how`` to it after ``delay`` seconds; its exit status,
    output and the processes it had started."""
    child = start(folder, *(["--ray", "--workers", "2"] if ray else ["--workers", "2"]))
    # The moment is counted from the start of the run proper: its manifest written, and
    # for the death of a worker, games played. (A worker that is still starting when it
    # dies, slow on a loaded machine, has no games to lose, and its death goes unreported.)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not (
        (folder / "selfplay.json").exists()
        and (how != "kill one worker" or len(list(folder.glob("shard-*.npz"))) >= 2)
    ):
        time.sleep(0.01)
    time.sleep(delay)
    family = descendants(child.pid)
    if how == "SIGINT to the group":
        os.killpg(child.pid, signal.SIGINT)
    elif how == "kill one worker":
        workers = [pid for pid in family if is_worker(pid)]
        if workers:
            os.kill(random.Random(delay).choice(workers), signal.SIGKILL)
    else:
        os.kill(child.pid, getattr(signal, how.split()[0]))
    stdout, stderr = child.communicate(timeout=120)
    return child.returncode, stdout, stderr, family


def is_worker(pid):
    try:
        command = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ")
    except OSError:
        return False
    return b"multiprocessing.spawn" in command or b"ray::_play_task" in command


def is_ray_agent(pid):
    try:
        command = Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return False
    return b"Agent" in command or b"/agent" in command  # before and after its renaming


EXPECTED_STATUS = {
    "SIGINT": 130,
    "SIGINT to the group": 130,
    "SIGTERM": 143,
    "SIGKILL": -signal.SIGKILL,
}


ORPHANED_BOOTSTRAP = re.compile(
    r"Traceback \(most recent call last\):\n(?:  .*\n)*?.*multiprocessing/spawn\.py.*\n"
    r"(?:  .*\n)*EOFError: Ran out of input\n"
)


def without_orphaned_bootstraps(stderr):
    """stderr without the report of a worker that SIGKILL left an orphan while it was
    starting: multiprocessing's bootstrap finds the pipe its start-up data should come
    through closed, and says so before any code of ours runs in it."""
    return ORPHANED_BOOTSTRAP.sub("", stderr)


def check_interrupted(tmp_path, reference, how, delay, ray=False):
    """Interrupt the tiny run; its shards load, and a rerun makes them whole; the
    stderr of the interrupted run."""
    folder = tmp_path / "out"
    status, stdout, stderr, family = interrupt(folder, how, delay, ray)
    if how == "SIGKILL":
        stderr = without_orphaned_bootstraps(stderr)
    assert "Traceback" not in stderr, stderr
    if how == "kill one worker":
        assert status == 0, stderr
        assert shard_files(folder) == reference
    elif status in (0, 128 - EXPECTED_STATUS[how]):
        assert shard_files(folder) == reference  # the signal came after the end
    else:
        assert status == EXPECTED_STATUS[how], stderr
        if status > 0:
            assert "games, " in stdout and "positions in" in stdout
            assert f"stopped by {how.split()[0]}" in stderr
    # No worker outlives its parent. (After SIGKILL of a Ray driver, a Ray worker that
    # was starting up may take a while to notice; two agents of Ray's own stay for a
    # minute or two, until their calls to the dead cluster time out.)
    left = wait_until_gone(
        [pid for pid in family if not is_ray_agent(pid)], seconds=60 if ray else 10
    )
    assert left == [], [Path(f"/proc/{pid}/cmdline").read_bytes()[:160] for pid in left]
    assert_only_whole_shards(folder)
    resume_and_compare(folder, reference)
    return stderr


@pytest.mark.parametrize("how", ["SIGINT to the group", "SIGTERM", "SIGKILL", "kill one worker"])
def test_an_interrupted_run_resumes_to_the_same_shards(tmp_path, reference, how):
    stderr = check_interrupted(tmp_path, reference, how, delay=0.4)
    if how == "kill one worker":  # reported with its games, which are played again
        assert " died (signal SIGKILL) playing games " in stderr
        assert ".npz; playing them again" in stderr


@pytest.mark.parametrize("how", ["SIGTERM", "kill one worker"])
def test_an_interrupted_search_run_resumes_to_the_same_shards(tmp_path, monkeypatch, how):
    flags = ["--games", "8", "--seed", "4", "--max-plies", "12", "--games-per-shard", "2"]
    flags += ["--search", "mcts", "--simulations", "8", "--targets", "sparse", "--no-progress"]
    flags += ["--evaluator", "selfplay_policies:paced_evaluator", "--workers", "2"]
    monkeypatch.syspath_prepend(str(HERE))
    main(["--out", str(tmp_path / "reference"), *flags])  # unpaced here
    reference = shard_files(tmp_path / "reference")
    folder = tmp_path / "out"
    child = subprocess.Popen(
        [sys.executable, "-m", "vorlin_chess.selfplay", "--out", str(folder), *flags],
        cwd=HERE,
        env={**os.environ, "SELFPLAY_TEST_PACE": "0.01", "OPENBLAS_NUM_THREADS": "1"},
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not any(map(is_worker, descendants(child.pid))):
        time.sleep(0.01)
    time.sleep(0.5)
    if how == "SIGTERM":
        os.kill(child.pid, signal.SIGTERM)
    else:
        os.kill(random.choice([pid for pid in descendants(child.pid) if is_worker(pid)]), 9)
    _, stderr = child.communicate(timeout=120)
    assert "Traceback" not in stderr, stderr
    if how == "SIGTERM":
        assert child.returncode in (0, 143), stderr
    else:  # the worker's games are played again: the run ends whole
        assert child.returncode == 0 and shard_files(folder) == reference, stderr
    assert_only_whole_shards(folder)
    main(["--out", str(folder), *flags])
    assert shard_files(folder) == reference


@pytest.mark.slow
@pytest.mark.parametrize("trial", range(30))
@pytest.mark.parametrize("how", ["SIGINT", "SIGTERM", "SIGKILL", "kill one worker"])
def test_interruptions_at_random_moments(tmp_path, reference, how, trial):
    moment = random.Random(f"{how}/{trial}")
    if how == "SIGINT" and trial % 2:
        how = "SIGINT to the group"  # Ctrl-C at a terminal
    ray = trial % 10 == 9 and importlib.util.find_spec("ray") is not None
    if ray and "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("Ray's own binaries would inherit the sanitizer runtime")
    check_interrupted(tmp_path, reference, how, moment.uniform(0, 3.0 if ray else 1.2), ray)


@pytest.mark.slow
def test_parent_memory_stays_flat(tmp_path):
    """Peak memory of the parent of two workers over 2,000 and 20,000 short games."""
    script = (
        "import resource, sys\n"
        "from vorlin_chess.selfplay import run\n"
        "if __name__ == '__main__':\n"
        "    run(sys.argv[1], int(sys.argv[2]), max_plies=12, games_per_shard=50,\n"
        "        workers=2, progress=False)\n"
        "    print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n"
    )
    (tmp_path / "peak.py").write_text(script)
    peaks = []
    for games in (2_000, 20_000):
        result = subprocess.run(
            [sys.executable, str(tmp_path / "peak.py"), str(tmp_path / str(games)), str(games)],
            capture_output=True,
            text=True,
            timeout=600,
        )
        assert result.returncode == 0, result.stderr
        peaks.append(int(result.stdout))
    assert peaks[1] <= 1.5 * peaks[0], peaks
