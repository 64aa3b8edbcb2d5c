"""A worker's error shown where it was raised, and the commands' ends: a stop, a failure."""

from __future__ import annotations

import argparse
import contextlib
import pickle
import signal
import sys
import traceback
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any, NoReturn

if TYPE_CHECKING:
    from vorlin_chess.shards import Summary


class Interrupted(KeyboardInterrupt):
    """SIGINT or SIGTERM stopped the run; ``summary`` tells what was written."""

    def __init__(self, signal_number: int, summary: Summary) -> None:
        super().__init__(signal.Signals(signal_number).name)
        self.signal_number = signal_number
        self.summary = summary


class Unpicklable(ValueError):
    """Work that worker processes cannot be sent: an error in the arguments."""


class RemoteTraceback(Exception):
    """The traceback of an exception raised in another process, as its cause here, so that
    a traceback printed here shows the frames it was raised in (the policy's among them)."""

    def __init__(self, text: str) -> None:
        super().__init__(text)
        self.text = text

    def __str__(self) -> str:
        return f'\n"""\n{self.text}\n"""'


def error_report(error: BaseException) -> tuple[bytes | None, str, str]:
    """A worker's exception for the parent: pickled (None when it does not pickle), its
    type and text, and its traceback as text, frames of the policy included."""
    try:
        pickled: bytes | None = pickle.dumps(error)
    except Exception:  # noqa: BLE001 - any failure to pickle
        pickled = None
    kind = type(error)
    text = "".join(traceback.format_exception(error)).rstrip("\n")
    return pickled, f"{kind.__module__}.{kind.__qualname__}: {error}", text


def raise_remote(pickled: bytes | None, described: str, text: str, where: str) -> NoReturn:
    """Raise here the exception a worker reported: itself when it unpickles, else a
    RuntimeError with its type and text; with the worker's traceback as its cause."""
    error: BaseException | None = None
    if pickled is not None:
        try:
            error = pickle.loads(pickled)
        except Exception:  # noqa: BLE001 - an exception that does not unpickle
            error = None
    if not isinstance(error, BaseException):
        error = RuntimeError(described)
    error.add_note(f"(raised {where}; its traceback is above)")
    raise error from RemoteTraceback(text)


@contextlib.contextmanager
def command(prog: str, kept: str, failures: tuple[type[BaseException], ...]) -> Iterator[None]:
    """A command's run, for the ``with`` block: ``failures`` end it with their message,
    a stop with the summary of what was written and ``kept``, what it says is kept, and
    any other exception with its traceback (a worker's, where it was raised)."""
    try:
        yield
    except failures as error:
        sys.exit(f"{prog}: {error}")
    except Interrupted as stop:
        print(stop.summary.text())
        print(f"{prog}: stopped by {stop}; {kept}", file=sys.stderr)
        sys.exit(128 + stop.signal_number)
    except KeyboardInterrupt:  # before the run took the signal, or after it ended
        sys.exit(128 + signal.SIGINT)
    except Exception as error:  # noqa: BLE001 - the work's own error, with its traceback
        remote = error.__cause__
        if isinstance(remote, RemoteTraceback):
            # Where the work ran: the frames of this process add nothing.
            print(remote.text, *getattr(error, "__notes__", []), sep="\n", file=sys.stderr)
        else:
            traceback.print_exc()
        sys.exit(1)


def add_run_options(parser: argparse.ArgumentParser) -> None:
    """A command's ``--ray [ADDRESS]`` (``local`` without an address) and
    ``--no-progress``."""
    parser.add_argument(
        "--ray",
        nargs="?",
        const="local",
        metavar="ADDRESS",
        help="run on Ray: a local cluster, or the cluster at ADDRESS",
    )
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")


def publish(namespace: dict[str, Any]) -> None:
    """Name the public classes and functions of a package (its ``__all__``) by the
    package, where they are found (in reprs, tracebacks and pickles), not by the private
    module that defines them."""
    package = namespace["__name__"]
    for name in namespace["__all__"]:
        item: Any = namespace.get(name)
        if getattr(item, "__module__", "").startswith(f"{package}."):
            item.__module__ = package
