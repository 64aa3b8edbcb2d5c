"""The backends of one machine: the calling process, and worker processes of its own."""

from __future__ import annotations

import contextlib
import itertools
import multiprocessing
import multiprocessing.connection
import os
import pickle
import signal
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Generic

from vorlin_chess._runtime._errors import Unpicklable, error_report, raise_remote
from vorlin_chess._runtime._folder import remove_temporaries
from vorlin_chess._runtime._job import C, Done, Handler, Job, Lost, R, T
from vorlin_chess._runtime._signals import (
    UNGUARDED_EXIT,
    die_with_parent,
    starting_workers,
    unguarded_message,
)

TASKS_PER_WORKER = 2  # one at work, one ready, so that no worker waits for the parent


class InProcess(Generic[T, R]):
    """Does the tasks in the calling process, a step at a time between checks for a stop."""

    def __init__(self, job: Job[Any, T, R]) -> None:
        self._handler = job.start(job.context)
        self._tasks: dict[int, T] = {}
        self._keys = itertools.count()

    def has_room(self) -> bool:
        return len(self._tasks) < TASKS_PER_WORKER

    def submit(self, task: T) -> None:
        key = next(self._keys)
        self._tasks[key] = task
        self._handler.add(key, task)

    def wait(self, timeout: float) -> list[Done[T, R] | Lost[T]]:
        deadline = time.monotonic() + timeout
        while self._tasks and time.monotonic() < deadline:
            done = self._handler.step()
            if done:
                return [Done(self._tasks.pop(key), result) for key, result in done]
        return []

    def close(self) -> None:
        pass


def worker_main(
    connection: Any, parent: int, start: Callable[[C], Handler[T, R]], context: C
) -> None:
    """A worker process: tasks from the pipe, results (or the error that ends it) back."""
    die_with_parent(parent)
    # Ctrl-C reaches the whole process group; the parent decides what happens.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    handler = start(context)
    while True:
        try:
            while connection.poll() or not handler.busy:
                handler.add(*connection.recv())
        except (EOFError, OSError):
            return  # the parent is gone
        try:
            done = handler.step()  # shards are written here: the parent hears their counts
        except Exception as error:  # noqa: BLE001 - sent to the parent, which raises it
            with contextlib.suppress(OSError):
                connection.send(("error", *error_report(error)))
            return
        try:
            for key, result in done:
                connection.send(("done", key, result))
        except OSError:
            return


@dataclass
class _Worker(Generic[T]):
    process: Any
    connection: Any
    tasks: dict[int, T] = field(default_factory=dict)
    unsent: set[int] = field(default_factory=set)  # tasks it died before receiving
    heard_from: bool = False


class LocalPool(Generic[T, R]):
    """Worker processes started afresh (spawn), each handed tasks over its own pipe, so
    that the death of one is seen at once, with the tasks it held."""

    def __init__(self, job: Job[Any, T, R], workers: int, folder: Path) -> None:
        try:
            pickle.dumps((job.start, job.context))
        except Exception as error:  # noqa: BLE001 - any failure to pickle
            raise Unpicklable(f"{job.unpicklable}: {error}") from None
        self._job = job
        self._folder = folder
        self._context = multiprocessing.get_context("spawn")
        self._workers: list[_Worker[T]] = []
        self._keys = itertools.count()
        for _ in range(workers):
            self._start()

    def _start(self) -> None:
        ours, theirs = self._context.Pipe()
        process = self._context.Process(
            target=worker_main,
            daemon=True,
            args=(theirs, os.getpid(), self._job.start, self._job.context),
        )
        with starting_workers():
            process.start()
        theirs.close()
        self._workers.append(_Worker(process, ours))

    def has_room(self) -> bool:
        return any(
            len(worker.tasks) < TASKS_PER_WORKER for worker in self._workers if not worker.unsent
        )

    def submit(self, task: T) -> None:
        worker = min((w for w in self._workers if not w.unsent), key=lambda w: len(w.tasks))
        key = next(self._keys)
        worker.tasks[key] = task
        try:
            worker.connection.send((key, task))
        except OSError:
            # Dead, and not yet seen by wait(), which gives the task back unplayed.
            worker.unsent.add(key)

    def wait(self, timeout: float) -> list[Done[T, R] | Lost[T]]:
        handles = [
            handle
            for worker in self._workers
            for handle in (worker.connection, worker.process.sentinel)
        ]
        ready = set(multiprocessing.connection.wait(handles, timeout))
        events: list[Done[T, R] | Lost[T]] = []
        for worker in list(self._workers):
            if worker.connection in ready:
                events += self._receive(worker)
            if worker.process.sentinel in ready or not worker.process.is_alive():
                events += self._bury(worker)
        return events

    def _receive(self, worker: _Worker[T]) -> list[Done[T, R] | Lost[T]]:
        events: list[Done[T, R] | Lost[T]] = []
        while True:
            try:
                if not worker.connection.poll():
                    break
                message = worker.connection.recv()
            except (EOFError, OSError):
                break  # the worker is gone: _bury says how
            worker.heard_from = True
            if message[0] == "error":
                _, pickled, described, text = message
                where = f"in worker process {worker.process.pid}"
                raise_remote(pickled, described, text, where)
            _, key, result = message
            events.append(Done(worker.tasks.pop(key), result))
        return events

    def _bury(self, worker: _Worker[T]) -> list[Done[T, R] | Lost[T]]:
        events = self._receive(worker)  # what it sent before it died
        worker.process.join(1)
        code = worker.process.exitcode
        if code in (-signal.SIGINT, -signal.SIGTERM):
            time.sleep(0.05)  # time for the same signal to reach this process, if sent
        self._workers.remove(worker)
        worker.connection.close()
        remove_temporaries(self._folder, worker.process.pid)
        if code == UNGUARDED_EXIT and not worker.heard_from:
            raise self._job.failure(unguarded_message(self._job.words.entry))
        how = f"signal {signal.Signals(-code).name}" if code and code < 0 else f"status {code}"
        for key, task in worker.tasks.items():
            doing = f"{self._job.words.verb} {self._job.describe(task)}"
            reason = f"worker {worker.process.pid} died ({how}) {doing}"
            events.append(Lost(task, reason, played=key not in worker.unsent))
        self._start()
        return events

    def close(self) -> None:
        for worker in self._workers:
            with contextlib.suppress(OSError):
                worker.process.kill()
        for worker in self._workers:
            worker.process.join()
            worker.connection.close()
            remove_temporaries(self._folder, worker.process.pid)
        self._workers.clear()
