"""What plays self-play's moves: policies per move or batched, the batch they see,
and the names and versions a run records them by."""

from __future__ import annotations

import functools
import random
import sys
import types
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any, Protocol, TypeAlias

import numpy as np
import numpy.typing as npt
from vorlin_chess import Board, _native
from vorlin_chess._runtime import ADDRESS, Interrupted
from vorlin_chess.game import Game

START_FEN: str = _native.START_FEN

Arrays: TypeAlias = dict[str, npt.NDArray[Any]]
Policy: TypeAlias = Callable[[Board, list[str], random.Random], str]


class SelfPlayError(Exception):
    """A run that cannot go on: a folder that cannot be written, a folder of another
    run, a shard whose worker died twice."""


class RunInterrupted(Interrupted):
    """SIGINT or SIGTERM stopped the run; ``summary`` tells what was written."""


@dataclass(frozen=True)
class Batch:
    """Every game in flight in one worker at one step, in a fixed order.

    ``observations`` are the run's encoding of each position (read only): ``(n, 12,
    64)`` bool piece planes, or from the side to move's view ``(n, 8, 8, 111)`` bool
    (chess_v6) or ``(n, 8, 8, 119)`` float32 (alphazero), see
    :mod:`vorlin_chess.observations`,
    ``legal_masks`` the ``(n, layout size)`` booleans of the legal moves in the run's
    move layout (read only),
    ``games`` the games themselves (for search), ``numbers`` the game numbers and
    ``rngs`` each game's random generator.

    The two arrays are read only because they are read again after the call (and not
    copied for it): ``torch.from_numpy`` on them warns, once per process, that the
    tensor would be writable. Take a copy (``torch.tensor(batch.legal_masks)``), or a
    converted array (``batch.observations.astype(np.float32)`` is one), for PyTorch.
    """

    observations: npt.NDArray[Any]
    legal_masks: npt.NDArray[np.bool_]
    games: Sequence[Game]
    numbers: npt.NDArray[np.int64]
    rngs: Sequence[random.Random]

    def __len__(self) -> int:
        return len(self.numbers)


class BatchPolicy(Protocol):
    """``policy(batch)`` gives, for every game of the batch in order, either the moves
    (an ``(n,)`` integer array of move indices, or move texts), or an ``(n, layout
    size)`` array of scores over the moves, which are restricted to the legal
    ones, normalised and sampled with each game's generator; or a pair ``(moves,
    distributions)`` to play the moves and record the distributions."""

    batched: bool

    def __call__(self, batch: Batch, /) -> Any: ...


def batched(policy: Callable[[Batch], Any]) -> BatchPolicy:
    """Mark ``policy`` as batched: called once per step with a :class:`Batch`.

    Gives a wrapper that calls ``policy`` and keeps the mark however it is pickled
    (worker processes get their policy pickled), so any callable will do: a function, a
    ``functools.partial``, a bound method, an instance with ``__call__``. Its ``name``
    and ``version`` (see :func:`run`) are those of ``policy``."""
    if isinstance(policy, _Batched):
        return policy
    return _Batched(policy)


class _Batched:
    """A batched policy: ``policy`` with the mark :class:`_Player` looks for."""

    batched = True

    def __init__(self, policy: Callable[[Batch], Any]) -> None:
        self.__wrapped__ = policy
        # The name, docs and attributes of the policy (name and version among them).
        functools.update_wrapper(self, policy)

    def __call__(self, batch: Batch, /) -> Any:
        return self.__wrapped__(batch)

    def __repr__(self) -> str:
        return f"batched({self.__wrapped__!r})"

    def __reduce__(self) -> str | tuple[Any, ...]:
        # As a decorator it replaces the function under the function's name: pickled by
        # that name then, as the function would be; otherwise with the policy inside.
        module = sys.modules.get(getattr(self, "__module__", ""))
        qualname = getattr(self, "__qualname__", "")
        found: Any = module
        for part in qualname.split(".") if module is not None else ():
            found = getattr(found, part, None)
        if found is self:
            return qualname
        state = {key: value for key, value in self.__dict__.items() if key != "__wrapped__"}
        return _Batched, (self.__wrapped__,), state


def random_policy(board: Board, legal_moves: list[str], rng: random.Random) -> str:
    """A uniformly random legal move."""
    return rng.choice(legal_moves)


def uniform_evaluator(
    observations: npt.NDArray[Any], legal_masks: npt.NDArray[np.bool_]
) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]:
    """The evaluator of a search run without a network: equal logits for every move and
    a value of 0 for every position."""
    count, size = legal_masks.shape
    return np.zeros((count, size), np.float32), np.zeros(count, np.float32)


# The search settings a run may change, with their defaults (the tree search's own,
# apart from leaves_per_game, which a search that should give the same bytes whatever
# games share a worker must set).
SEARCH_DEFAULTS: dict[str, Any] = {
    "c_puct": 1.25,
    "fpu_reduction": 0.0,
    "dirichlet_alpha": 0.3,
    "dirichlet_fraction": 0.25,
    "considered_actions": 16,
    "leaves_per_game": 8,
}


def _declared(policy: Any, attribute: str) -> Any:
    """The ``name`` or ``version`` a policy declares: its own, else that of what it
    wraps (:func:`batched`, ``functools.wraps``), of the instance of a bound method and,
    for a version, of a ``functools.partial``'s function; None when there is none."""
    seen: set[int] = set()
    while policy is not None and id(policy) not in seen:
        seen.add(id(policy))
        value = getattr(policy, attribute, None)
        if value is not None and not callable(value):
            return value
        if isinstance(policy, types.MethodType):
            policy = policy.__self__
        elif isinstance(policy, functools.partial) and attribute == "version":
            policy = policy.func
        else:
            policy = getattr(policy, "__wrapped__", None)
    return None


def _policy_name(policy: Callable[..., Any]) -> str:
    """The name a run's manifest and shards record for its policy, the same in every run
    for the same policy: the ``name`` it declares, else ``module:qualified name``, for a
    ``functools.partial`` its function's name with the arguments' reprs. A policy with no
    such name (an instance without ``name``, an argument whose repr is an address) gets its
    repr, which names an address, so that a rerun refuses to resume with it."""
    name = _declared(policy, "name")
    if isinstance(name, str) and name:
        return name
    if isinstance(policy, _Batched):
        return _policy_name(policy.__wrapped__)
    if isinstance(policy, functools.partial):
        arguments = [repr(value) for value in policy.args]
        arguments += [f"{key}={value!r}" for key, value in policy.keywords.items()]
        if not any(ADDRESS.search(text) for text in arguments):
            return f"{_policy_name(policy.func)}({', '.join(arguments)})"
    qualname = getattr(policy, "__qualname__", None)
    if isinstance(qualname, str) and not isinstance(policy, types.MethodType):
        return f"{getattr(policy, '__module__', '?')}:{qualname}"
    return repr(policy)


def _policy_version(policy: Callable[..., Any]) -> Any:
    """The ``version`` a policy declares (of its code, of its weights), as JSON keeps it."""
    version = _declared(policy, "version")
    if version is None or isinstance(version, (str, int, float, bool)):
        return version
    return str(version)


# Recorded by these names (in manifests and shards) and pickled by them for the workers:
# the package's, where the functions are found, not this module's.
random_policy.__module__ = uniform_evaluator.__module__ = "vorlin_chess.selfplay"
