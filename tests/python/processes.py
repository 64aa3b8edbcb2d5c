"""The processes a test started, as Linux's /proc shows them: for the tests that signal
a command and check that none of its workers outlives it; and scripts run as a user
would run them."""

import subprocess
import sys
import time
from pathlib import Path


def descendants(pid):
    """The processes started by ``pid``, and theirs."""
    found, queue = [], [pid]
    while queue:
        parent = queue.pop()
        try:
            children = Path(f"/proc/{parent}/task/{parent}/children").read_text().split()
        except OSError:
            continue
        found += map(int, children)
        queue += map(int, children)
    return found


def alive(pid):
    """Whether ``pid`` runs still (a zombie has ended)."""
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state != "Z"


def wait_until_gone(pids, seconds=10.0):
    """The processes of ``pids`` still alive after at most ``seconds``."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and any(map(alive, pids)):
        time.sleep(0.05)
    return [pid for pid in pids if alive(pid)]


def run_script(path, source):
    """Writes `source` to `path` and runs it with this interpreter, as `python path`; the
    finished process, its output as text."""
    Path(path).write_text(source)
    return subprocess.run([sys.executable, str(path)], capture_output=True, text=True, timeout=120)
