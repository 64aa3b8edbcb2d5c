"""What a run hands out and hears back: the job, its handlers, the backends' events."""

from __future__ import annotations

from collections.abc import Callable, Iterable
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Generic, NamedTuple, Protocol, TypeVar

from vorlin_chess._runtime._errors import Interrupted

if TYPE_CHECKING:
    from vorlin_chess.shards import Summary

# Type variables, not type parameters: mypy's stubtest does not yet follow the latter.
T = TypeVar("T")  # a task
R = TypeVar("R")  # what a task gives back: the counts of what it wrote, or small arrays
C = TypeVar("C")  # what every worker is given once
# As the protocols use them: a task or a result only taken.
T_in = TypeVar("T_in", contravariant=True)
R_in = TypeVar("R_in", contravariant=True)


class Handler(Protocol[T_in, R]):
    """Does tasks in a worker (or in the calling process), a step at a time; each task
    comes with a key that its result goes back with."""

    @property
    def busy(self) -> bool: ...
    def add(self, key: int, task: T_in) -> None: ...
    def step(self) -> list[tuple[int, R]]: ...


class Wording(NamedTuple):
    """The words of a run's messages: what a worker that died was doing (``verb``,
    ``playing``), what a retry does (``again``) and the call a script must guard."""

    verb: str
    again: str
    entry: str


@dataclass(frozen=True)
class Job(Generic[C, T, R]):
    """A run's work as its front end describes it: ``start(context)`` (a function of an
    importable module) builds the handler of a worker; ``describe(task)`` names a task
    (``games 0-9 of shard-00000.npz``), ``failed(task)`` says it could not be done;
    ``failure`` is the error of a run that cannot go on, ``interrupted`` that of a stop;
    ``unpicklable`` says what to say of a context that worker processes cannot be sent."""

    context: C
    start: Callable[[C], Handler[T, R]]
    describe: Callable[[T], str]
    failed: Callable[[T], str]
    failure: type[Exception]
    interrupted: type[Interrupted]
    words: Wording
    unpicklable: str = "the work must be picklable when workers > 1"


class Plan(Protocol[T, R_in]):
    """The work of a run once its folder is claimed: ``tasks(slots)`` for ``slots``
    workers, ``receive(task, result)`` in this process for each task done, giving how
    far the progress bar (``total``, ``unit``) moves; ``summary`` counts what was
    written."""

    summary: Summary
    total: int
    unit: str

    def tasks(self, slots: int) -> Iterable[T]: ...
    def receive(self, task: T, result: R_in) -> int: ...


@dataclass(frozen=True)
class Done(Generic[T, R]):
    """A task done, with its result."""

    task: T
    result: R


@dataclass(frozen=True)
class Lost(Generic[T]):
    """A task whose worker died: ``played`` unless the worker died before it got the
    task; ``final`` when the task must not be tried again."""

    task: T
    reason: str
    final: bool = False
    played: bool = True


class Backend(Protocol[T, R]):
    def has_room(self) -> bool: ...
    def submit(self, task: T) -> None: ...
    def wait(self, timeout: float) -> list[Done[T, R] | Lost[T]]: ...
    def close(self) -> None: ...


def run_task(start: Callable[[Any], Handler[T, R]], context: Any, task: T) -> R:
    """One task, done here from start to end (a Ray task's work)."""
    handler = start(context)
    handler.add(0, task)
    while True:
        for _, result in handler.step():
            return result
