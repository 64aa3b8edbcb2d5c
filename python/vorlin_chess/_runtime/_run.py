"""A run: its folder claimed, its tasks handed to a backend, stopped or failed cleanly."""

from __future__ import annotations

import importlib
import itertools
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import TYPE_CHECKING, Any, Literal, NamedTuple

from vorlin_chess._runtime._folder import remove_temporaries
from vorlin_chess._runtime._job import Backend, Job, Lost, Plan, R, T
from vorlin_chess._runtime._local import InProcess, LocalPool
from vorlin_chess._runtime._progress import Progress
from vorlin_chess._runtime._ray import RayBackend, ray_cluster
from vorlin_chess._runtime._signals import Stopped, Stopper, refuse_unguarded_start

if TYPE_CHECKING:
    from vorlin_chess.shards import Summary


class Place(NamedTuple):
    """Where a run's tasks go: ``backend`` ``"inline"`` (this process), ``"processes"``
    (``workers`` processes of this machine; this process when there is one worker or
    the plan has fewer than two tasks) or ``"ray"`` (the cluster at ``address``, else
    the one this process is connected to, else one started here with ``num_cpus``)."""

    backend: Literal["inline", "processes", "ray"] = "processes"
    workers: int = 1
    address: str | None = None
    num_cpus: int | None = None


def run(
    job: Job[Any, T, R],
    folder: Path,
    prepare: Callable[[], Plan[T, R]],
    place: Place,
    progress: bool = True,
) -> Summary:
    """Do a job whose workers write into ``folder``, where ``place`` says:
    ``prepare()`` claims the folder (once SIGINT and SIGTERM are taken) and gives the
    plan, whose tasks go to the backend. Gives the plan's summary; raises the job's
    ``interrupted`` after a signal, once the complete shards are safe, and its
    ``failure`` for a task whose worker died twice; no temporary file stays."""
    backend, workers, address, num_cpus = place
    refuse_unguarded_start()
    start = time.perf_counter()
    # Optional, and heavy to import: loaded only for a Ray run, before the folder is used.
    ray: Any = importlib.import_module("ray") if backend == "ray" else None
    with Stopper() as stopper:
        plan = prepare()
        if ray is not None:
            with ray_cluster(ray, address, num_cpus, stopper):
                start = time.perf_counter()  # the start of a cluster is not counted
                cpus = max(1, int(ray.cluster_resources().get("CPU", 1)))
                tasks = iter(plan.tasks(cpus))
                remote = RayBackend(ray, job, cpus)
                return _execute(job, folder, plan, tasks, remote, stopper, progress, start)
        tasks = iter(plan.tasks(workers))
        first = list(itertools.islice(tasks, 2))
        chosen: Backend[T, R]
        if backend == "inline" or workers == 1 or len(first) < 2:
            chosen = InProcess(job)
        else:
            chosen = LocalPool(job, workers, folder)
        every = itertools.chain(first, tasks)
        return _execute(job, folder, plan, every, chosen, stopper, progress, start, tasks)


def _execute(
    job: Job[Any, T, R],
    folder: Path,
    plan: Plan[T, R],
    tasks: Iterator[T],
    backend: Backend[T, R],
    stopper: Stopper,
    progress: bool,
    start: float,
    source: Iterator[T] | None = None,
) -> Summary:
    """Hand the tasks to the backend in order and give each result to the plan as it
    comes back; a task whose worker died is done again, once."""
    summary = plan.summary
    bar = Progress(plan.total, progress, plan.unit)
    outstanding = 0
    lost_before: list[T] = []
    try:
        while stopper.signal_number is None:
            while backend.has_room() and stopper.signal_number is None:
                task = next(tasks, None)
                if task is None:
                    break
                backend.submit(task)
                outstanding += 1
            if not outstanding:
                break
            for event in backend.wait(0.2):
                if isinstance(event, Lost):
                    if stopper.signal_number is not None:
                        break  # a signal to the whole group ends the workers too
                    _retry(job, backend, event, lost_before, bar)
                    continue
                outstanding -= 1
                bar.update(plan.receive(event.task, event.result), summary.positions)
    except Stopped:
        pass  # the signal's number is already there
    finally:
        for iterator in (tasks, source):
            close = getattr(iterator, "close", None)
            if close is not None:
                close()
        backend.close()
        bar.close()
        remove_temporaries(folder)
        summary.seconds = time.perf_counter() - start
    if stopper.signal_number is not None:
        raise job.interrupted(stopper.signal_number, summary)
    return summary


def _retry(
    job: Job[Any, T, R], backend: Backend[T, R], lost: Lost[T], before: list[T], bar: Progress
) -> None:
    """Hand a lost task out again: at once when its worker died before it got it, once
    more (saying why) when it died doing it; raise the job's failure the second time."""
    if not lost.played:
        backend.submit(lost.task)
        return
    if lost.final or any(task is lost.task for task in before):
        raise job.failure(f"{job.failed(lost.task)}: {lost.reason}")
    before.append(lost.task)
    bar.say(f"{lost.reason}; {job.words.again}")
    backend.submit(lost.task)
