"""Signals and processes: a stop on SIGINT or SIGTERM, workers that end with their parent."""

from __future__ import annotations

import contextlib
import ctypes
import multiprocessing
import os
import signal
import threading
import time
from collections.abc import Iterator
from typing import Any

# A worker that finds itself starting inside the import of a script that starts a run
# exits with this status, so that the parent can say why.
UNGUARDED_EXIT = 87
_THREAD_VARIABLES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")


def unguarded_message(entry: str) -> str:
    return (
        f"the worker processes import the main script, and it calls {entry} again: put the "
        'call under `if __name__ == "__main__":`'
    )


class Stopped(Exception):
    """Work given up because the run is stopping (see :func:`stop_requested`)."""


class Stopper:
    """Turns SIGINT and SIGTERM into a request to stop, while a run lasts (in the main
    thread only: elsewhere the signals keep their handlers)."""

    def __init__(self) -> None:
        self.signal_number: int | None = None
        self._saved: dict[int, Any] = {}

    def __enter__(self) -> Stopper:
        _active.append(self)
        self.install()
        return self

    def install(self) -> None:
        """Take the signals (again, after a library that set handlers of its own)."""
        if threading.current_thread() is threading.main_thread():
            for number in (signal.SIGINT, signal.SIGTERM):
                saved = signal.signal(number, self._request)
                self._saved.setdefault(number, saved)

    def _request(self, number: int, frame: Any) -> None:
        self.signal_number = number

    def __exit__(self, *exc: object) -> None:
        for number, handler in self._saved.items():
            signal.signal(number, handler)
        _active.remove(self)


_active: list[Stopper] = []


def stop_requested() -> bool:
    """Whether a run of this process has been asked to stop: work done here (not in a
    worker process, which is ended instead) asks between its pieces, and raises
    :class:`Stopped`."""
    return any(stopper.signal_number is not None for stopper in _active)


def die_with_parent(parent: int) -> None:
    """End this process when its parent ends, however it ends."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        pr_set_pdeathsig = 1
        watched = libc.prctl(pr_set_pdeathsig, signal.SIGKILL, 0, 0, 0) == 0
    except (OSError, AttributeError):
        watched = False
    if not watched:

        def watch() -> None:
            while os.getppid() == parent:
                time.sleep(0.5)
            os._exit(1)

        threading.Thread(target=watch, daemon=True).start()
    if os.getppid() != parent:  # the parent died before the watch began
        os._exit(1)


@contextlib.contextmanager
def starting_workers() -> Iterator[None]:
    """The conditions for starting worker processes (in the main thread), for the
    ``with`` block."""
    # Started with SIGINT ignored, which survives exec, so that a Ctrl-C reaching the
    # whole process group while the worker starts up ends nothing. Blocked meanwhile
    # here, a SIGINT waits for this process's own handler instead of being lost.
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    handler = signal.signal(signal.SIGINT, signal.SIG_IGN)
    # One thread of BLAS per worker unless the caller says otherwise: the workers
    # already fill the cores, and OpenBLAS spins a thread per core at import.
    unset = [name for name in _THREAD_VARIABLES if name not in os.environ]
    os.environ.update(dict.fromkeys(unset, "1"))
    try:
        yield
    finally:
        for name in unset:
            del os.environ[name]
        signal.signal(signal.SIGINT, handler)
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)


def refuse_unguarded_start() -> None:
    """Exit at once when this process is a spawned worker still importing the script
    that started it: that script starts a run outside a ``__main__`` guard."""
    # multiprocessing sets the flag while a spawned process imports its parent's script.
    if getattr(multiprocessing.current_process(), "_inheriting", False):
        os._exit(UNGUARDED_EXIT)


def worker_count(workers: int) -> int:
    """``workers``, or for 0 the cores this process may run on."""
    if workers < 0:
        raise ValueError(f"workers must be 0 (one per core) or more, not {workers}")
    if workers == 0:
        return (
            len(os.sched_getaffinity(0))
            if hasattr(os, "sched_getaffinity")
            else (os.cpu_count() or 1)
        )
    return workers
