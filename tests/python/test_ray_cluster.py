"""Self-play and the PGN converter on a Ray cluster of three nodes on this machine: a
head and two worker nodes, each in a network namespace of its own, joined by veth
pairs to a bridge in the head's namespace. The namespaces share the file system, as
the nodes of a real cluster share a network folder. The head has no CPUs, so every
task runs on a worker node and writes its shards from there, and the runs' driver
works in the head's namespace. One worker node is killed (SIGKILL of all its
processes) while it runs a task, or while it writes a shard, and the run must still
write, byte for byte, the files of an undisturbed run and of a pool of local
processes."""

import contextlib
import importlib.util
import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pgn_corpus
import pytest
import selfplay_policies
from vorlin_chess import pgn, selfplay
from vorlin_chess.shards import TEMPORARY_SUFFIX

pytestmark = pytest.mark.slow

HERE = Path(__file__).resolve().parent
SUBNET = "10.77.0."  # on a bridge inside the head's namespace: no cluster sees another's
PORT = 6379
OBJECT_STORE_BYTES = 100 << 20  # the least Ray takes is 75 MiB
ROLES = {"head": 1, "w1": 2, "w2": 3}  # the last byte of each node's address
PACE = "0.002"  # seconds per move of paced_random on the cluster: a task lasts long enough to catch

# The runs' own process: connects to the cluster at the given address, runs one front
# end there and prints its summary.
DRIVER = """
import importlib, json, sys
from vorlin_chess import pgn, selfplay
front, address, options = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
if front == "selfplay":
    module, _, name = options.pop("policy").partition(":")
    options["policy"] = getattr(importlib.import_module(module), name)
    summary = selfplay.run_on_ray(address=address, progress=False, **options)
else:
    summary = pgn.convert_on_ray(address=address, progress=False, **options)
print(json.dumps({"games": summary.games, "shards": summary.shards, "present": summary.present}))
"""

# Waits until both worker nodes have joined (their CPUs are the cluster's).
PROBE = """
import sys, time, ray
ray.init(address=sys.argv[1], log_to_driver=False)
deadline = time.monotonic() + 90
while ray.cluster_resources().get("CPU", 0) < 2:
    if time.monotonic() > deadline:
        sys.exit(f"the worker nodes did not join: {ray.cluster_resources()}")
    time.sleep(0.1)
"""


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


def cannot_run_here():
    """Why this machine cannot hold the cluster, or None."""
    if importlib.util.find_spec("ray") is None:
        return "Ray is not installed"
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        return "Ray's own binaries would inherit the sanitizer runtime"
    if not sys.platform.startswith("linux") or os.geteuid() != 0:
        return "network namespaces need root on Linux"
    if shutil.which("ip") is None:
        return "iproute2's ip is not installed"
    listed = ip("netns", "list", check=False)
    if listed.returncode != 0:
        return f"`ip netns` is unavailable: {listed.stderr.strip()}"
    return None


def title(pid):
    """What a process calls itself: a Ray worker names the task it runs."""
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return b""


def stopped(pid):
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] in "TtXZ"
    except OSError:
        return True


class Cluster:
    """The namespaces, links and Ray processes of one cluster, named apart from any
    other cluster's (a parallel test's, a crashed run's) by this process and a token."""

    def __init__(self):
        token = f"{os.getpid()}-{secrets.token_hex(3)}"
        self.prefix = f"vorlin-ray-{token}"
        # Short: Ray's sockets live under it, and a socket's path has at most 107 bytes.
        self.root = Path(f"/tmp/vrc-{token}")
        self.root.mkdir()
        self.starts = 0
        self.address = f"{SUBNET}{ROLES['head']}:{PORT}"
        self.env = {
            **os.environ,
            "PYTHONPATH": os.pathsep.join([str(HERE), os.environ.get("PYTHONPATH", "")]),
            "RAY_USAGE_STATS_ENABLED": "0",
            # A dead node is noticed in a second or two rather than in half a minute.
            "RAY_health_check_initial_delay_ms": "1000",
            "RAY_health_check_period_ms": "500",
            "RAY_health_check_timeout_ms": "500",
            "RAY_health_check_failure_threshold": "3",
        }
        self.made = []

    def netns(self, role):
        return f"{self.prefix}-{role}"

    def run_in(self, role, *command, **options):
        return subprocess.run(
            ["ip", "netns", "exec", self.netns(role), *command], env=self.env, **options
        )

    def build(self):
        """The namespaces, a bridge in the head's, and a veth pair from it to each worker."""
        for role in ROLES:
            ip("netns", "add", self.netns(role))
            self.made.append(role)
            ip("-n", self.netns(role), "link", "set", "lo", "up")
        head = self.netns("head")
        ip("-n", head, "link", "add", "br0", "type", "bridge")
        ip("-n", head, "link", "set", "br0", "up")
        self.address_link("head", "br0")
        for role in ("w1", "w2"):
            peer = ["peer", "eth0", "netns", self.netns(role)]
            ip("-n", head, "link", "add", role, "type", "veth", *peer)
            ip("-n", head, "link", "set", role, "master", "br0", "up")
            ip("-n", self.netns(role), "link", "set", "eth0", "up")
            self.address_link(role, "eth0")

    def address_link(self, role, link):
        ip("-n", self.netns(role), "addr", "add", f"{SUBNET}{ROLES[role]}/24", "dev", link)
        # A default route, so that Ray finds the node's address as the one it goes out by.
        ip("-n", self.netns(role), "route", "add", "default", "dev", link)

    def start(self, role):
        """Ray's processes of one node, with a temporary folder of the node's own."""
        self.starts += 1
        temp = self.root / f"{role}-{self.starts}"
        command = [
            str(Path(sys.executable).with_name("ray")),
            "start",
            f"--node-ip-address={SUBNET}{ROLES[role]}",
            f"--temp-dir={temp}",
            f"--object-store-memory={OBJECT_STORE_BYTES}",
            "--disable-usage-stats",
        ]
        if role == "head":
            command += ["--head", f"--port={PORT}", "--num-cpus=0", "--include-dashboard=false"]
        else:
            command += [f"--address={self.address}", "--num-cpus=1"]
        env = dict(self.env, SELFPLAY_TEST_PACE=PACE) if role != "head" else self.env
        started = subprocess.run(
            ["ip", "netns", "exec", self.netns(role), *command],
            cwd=self.root,
            env=env,
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert started.returncode == 0, f"ray start on {role}:\n{started.stdout}{started.stderr}"

    def wait_for_workers(self):
        probe = self.run_in(
            "head",
            sys.executable,
            "-c",
            PROBE,
            self.address,
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert probe.returncode == 0, probe.stderr

    def pids(self, role):
        listed = ip("netns", "pids", self.netns(role), check=False)
        return [int(pid) for pid in listed.stdout.split()]

    def raylet(self, role):
        found = [
            pid
            for pid in self.pids(role)
            if b"/raylet\0" in title(pid) or title(pid).startswith(b"raylet")
        ]
        return found[0] if found else None

    def kill(self, role):
        """SIGKILL every process of the node, as a machine that loses its power."""
        deadline = time.monotonic() + 30
        while (pids := self.pids(role)) and time.monotonic() < deadline:
            for pid in pids:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
            time.sleep(0.05)

    def revive(self):
        """Both worker nodes up, after a test killed one."""
        for role in ("w1", "w2"):
            if self.raylet(role) is None:
                self.kill(role)
                self.start(role)
        self.wait_for_workers()

    def remove(self):
        for role in reversed(self.made):
            self.kill(role)
            ip("netns", "delete", self.netns(role), check=False)
        shutil.rmtree(self.root, ignore_errors=True)

    def drive(self, front, folder, **options):
        """The run of one front end on the cluster, from a process in the head's namespace
        working in ``folder``."""
        arguments = [sys.executable, "-c", DRIVER, front, self.address, json.dumps(options)]
        return subprocess.Popen(
            ["ip", "netns", "exec", self.netns("head"), *arguments],
            cwd=folder,
            env=self.env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )


def remove_leftovers():
    """The namespaces and folders of clusters whose test process has died (a crashed or
    killed run), with the Ray processes still in them."""
    for line in ip("netns", "list").stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        parts = name.split("-")
        if (
            name.startswith("vorlin-ray-")
            and len(parts) == 5
            and not os.path.exists(f"/proc/{parts[2]}")
        ):
            for pid in ip("netns", "pids", name, check=False).stdout.split():
                with contextlib.suppress(ProcessLookupError):
                    os.kill(int(pid), signal.SIGKILL)
            ip("netns", "delete", name, check=False)
    for folder in Path("/tmp").glob("vrc-*-*"):
        if not os.path.exists(f"/proc/{folder.name.split('-')[1]}"):
            shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="module")
def cluster():
    reason = cannot_run_here()
    if reason:
        pytest.skip(reason)
    remove_leftovers()
    made = Cluster()
    try:
        try:
            made.build()
        except subprocess.CalledProcessError as error:
            pytest.skip(f"cannot make network namespaces here: {error.stderr.strip()}")
        for role in ROLES:
            made.start(role)
        made.wait_for_workers()
        yield made
    finally:
        made.remove()


def workers_of(raylet):
    """The processes a raylet started, from any of its threads."""
    found = []
    for thread in Path(f"/proc/{raylet}/task").glob("*"):
        with contextlib.suppress(OSError):
            found += map(int, (thread / "children").read_text().split())
    return found


def writing(pid):
    """Whether a process holds a shard open under its temporary name."""
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        with contextlib.suppress(OSError):
            if os.readlink(f"/proc/{pid}/fd/{fd}").endswith(TEMPORARY_SUFFIX):
                return True
    return False


def temporaries_in(folder):
    """Whether a shard is being written into the folder (under its temporary name)."""
    try:
        return any(name.endswith(TEMPORARY_SUFFIX) for name in os.listdir(folder))
    except FileNotFoundError:
        return False


# When a worker node is killed: while one of its workers runs a task, or while it holds
# a shard open under its temporary name (which a dead worker leaves behind). The folder
# is watched without a pause for the second: a shard is written in a few milliseconds.
MOMENTS = ["in a task", "writing a shard"]


def kill_at(cluster, moment, task, folder, driver, seconds=90):
    """Kill the node w1 at ``moment`` of a worker's Ray task named ``task``, writing into
    ``folder``: the workers seen in the task are stopped first, and the node killed only
    if one is there still. False when the run ends first."""
    raylet = cluster.raylet("w1")
    deadline = time.monotonic() + seconds
    while driver.poll() is None and time.monotonic() < deadline:
        if moment == "writing a shard" and not temporaries_in(folder):
            continue
        workers = [pid for pid in workers_of(raylet) if title(pid).startswith(task)]
        for pid in workers:
            os.kill(pid, signal.SIGSTOP)
        for pid in workers:
            while not stopped(pid):
                time.sleep(0.0001)
        held = [pid for pid in workers if title(pid).startswith(task)]
        if moment == "writing a shard":
            held = [pid for pid in held if writing(pid)]
        if held:
            cluster.kill("w1")
            return True
        for pid in workers:
            os.kill(pid, signal.SIGCONT)
        if moment == "in a task":
            time.sleep(0.0005)
    return False


def finish(driver, seconds=120):
    try:
        stdout, stderr = driver.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        driver.kill()
        stdout, stderr = driver.communicate()
    assert driver.returncode == 0, stderr
    return json.loads(stdout.splitlines()[-1])


def contents(folder):
    """The names of a folder's files, hidden ones too, and their bytes."""
    files = {path.name: path.read_bytes() for path in sorted(folder.iterdir())}
    return list(files), files


@pytest.mark.parametrize("moment", MOMENTS)
def test_self_play_survives_a_worker_node_killed_mid_run(cluster, tmp_path, moment):
    cluster.revive()
    common = dict(games=12, seed=5, games_per_shard=1, max_plies=60)
    local = tmp_path / "local"
    selfplay.run(local, workers=2, policy=selfplay_policies.paced_random, progress=False, **common)
    # Folders relative to the driver's working folder, which no Ray worker shares.
    options = dict(common, policy="selfplay_policies:paced_random")
    whole = finish(cluster.drive("selfplay", tmp_path, out="whole", **options))
    driver = cluster.drive("selfplay", tmp_path, out="killed", **options)
    # Both front ends run their Ray tasks as the runtime's run_task.
    assert kill_at(cluster, moment, b"ray::run_task", tmp_path / "killed", driver)
    assert finish(driver) == whole == {"games": 12, "shards": 12, "present": 0}
    assert contents(tmp_path / "killed") == contents(tmp_path / "whole") == contents(local)


@pytest.mark.parametrize("moment", MOMENTS)
def test_converter_survives_a_worker_node_killed_mid_run(cluster, tmp_path, moment):
    cluster.revive()
    # Blocks of several shards each, so that a task lasts long enough to be caught in.
    (tmp_path / "games.pgn").write_text(pgn_corpus.corpus(40, seed=23)[1:] * 8, encoding="utf-8")
    common = dict(block_bytes=40_000, positions_per_shard=300)
    local = tmp_path / "local"
    pgn.convert([tmp_path / "games.pgn"], local, workers=2, progress=False, **common)
    options = dict(common, paths=["games.pgn"])
    whole = finish(cluster.drive("pgn", tmp_path, out="whole", **options))
    driver = cluster.drive("pgn", tmp_path, out="killed", **options)
    assert kill_at(cluster, moment, b"ray::run_task", tmp_path / "killed", driver)
    assert finish(driver) == whole
    assert whole["games"] > 100 and whole["shards"] > 8
    assert contents(tmp_path / "killed") == contents(tmp_path / "whole") == contents(local)
