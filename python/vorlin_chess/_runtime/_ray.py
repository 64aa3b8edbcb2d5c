"""The Ray backend: tasks as Ray tasks on a cluster found, joined or started here."""

from __future__ import annotations

import contextlib
import signal
from collections.abc import Iterator
from typing import Any, Generic, NoReturn

from vorlin_chess._runtime._errors import RemoteTraceback
from vorlin_chess._runtime._job import Done, Job, Lost, R, T, run_task
from vorlin_chess._runtime._local import TASKS_PER_WORKER
from vorlin_chess._runtime._signals import Stopper


@contextlib.contextmanager
def ray_cluster(
    ray: Any, address: str | None, num_cpus: int | None, stopper: Stopper
) -> Iterator[None]:
    """The Ray cluster this process is connected to, else one connected to at
    ``address`` or started here with ``num_cpus`` CPUs, for the ``with`` block."""
    started_here = not ray.is_initialized()
    if started_here:
        # ray.init sets handlers of its own: the signals wait until ours are back.
        held = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
        try:
            if address is None:
                ray.init(num_cpus=num_cpus, include_dashboard=False, log_to_driver=False)
            else:
                ray.init(address=address, log_to_driver=False)
            stopper.install()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, held)
    try:
        yield
    finally:
        if started_here:
            ray.shutdown()


class RayBackend(Generic[T, R]):
    """Tasks as Ray tasks, retried once by Ray when their worker dies; each writes its
    shards into the job's folder, which every node must see."""

    def __init__(self, ray: Any, job: Job[Any, T, R], cpus: int) -> None:
        self._ray = ray
        self._job = job
        self._remote = ray.remote(max_retries=1, retry_exceptions=False)(run_task)
        self._context = ray.put(job.context)
        self._window = TASKS_PER_WORKER * cpus
        self._pending: dict[Any, T] = {}

    def has_room(self) -> bool:
        return len(self._pending) < self._window

    def submit(self, task: T) -> None:
        reference = self._remote.remote(self._job.start, self._context, task)
        self._pending[reference] = task

    def wait(self, timeout: float) -> list[Done[T, R] | Lost[T]]:
        if not self._pending:
            return []
        ready, _ = self._ray.wait(list(self._pending), num_returns=1, timeout=timeout)
        events: list[Done[T, R] | Lost[T]] = []
        for reference in ready:
            task = self._pending.pop(reference)
            try:
                events.append(Done(task, self._ray.get(reference)))
            except self._ray.exceptions.RayTaskError as error:
                # The work's own exception, as the other backends raise it, with the
                # traceback of the Ray worker (Ray's text of it) as its cause.
                _raise_task_error(error, f"{self._job.words.verb} {self._job.describe(task)}")
            except self._ray.exceptions.RayError as error:
                reason = f"Ray could not run {self._job.describe(task)}: {type(error).__name__}"
                events.append(Lost(task, reason, final=True))
        return events

    def close(self) -> None:
        for reference in self._pending:
            with contextlib.suppress(Exception):
                self._ray.cancel(reference, force=True)
        self._pending.clear()


def _raise_task_error(error: Any, doing: str) -> NoReturn:
    cause = error.cause if isinstance(error.cause, BaseException) else error
    cause.add_note(f"(raised in a Ray task {doing})")
    remote = str(getattr(error, "traceback_str", "") or error)
    raise cause from RemoteTraceback(remote.rstrip("\n"))
