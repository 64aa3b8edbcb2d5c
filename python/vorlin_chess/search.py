"""Batched Monte Carlo tree search over games of :mod:`vorlin_chess.game`, for a
policy-value network that you run: PUCT as AlphaZero describes it, or Gumbel root
search with sequential halving (Danihelka et al. 2022) as mctx implements it.

    from vorlin_chess.search import MCTS

    def evaluate(observations, legal_masks):
        return logits, values           # (B, layout size) and (B,), side to move's view

    mcts = MCTS(evaluate)
    result = mcts.search(games, 800)   # result.moves, .visits, .policy, .value

The tree work runs natively, without the interpreter lock between two calls of
``evaluate``; leaves of all the games (and several leaves of one game, under virtual
loss) share each call, up to ``batch_size`` positions. Game ends inside the tree are
exact, by the rules of :class:`~vorlin_chess.game.Game`.

Needs NumPy: ``pip install "vorlin_chess[numpy]"``.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt
from vorlin_chess import _native
from vorlin_chess.game import Game

__all__ = ["MCTS", "Evaluate", "SearchResult"]

# (observations, legal_masks) -> (logits, values): anything np.asarray turns into
# float32 or float64 arrays.
Evaluate = Callable[[npt.NDArray[Any], npt.NDArray[np.bool_]], tuple[Any, Any]]

# The planes of each encoding and their element type.
_ENCODINGS: dict[str, tuple[int, type[np.generic]]] = {
    "alphazero": (_native.PLANE_COUNTS["alphazero"], np.float32),
    "chess_v6": (_native.PLANE_COUNTS["chess_v6"], np.bool_),
}
_LAYOUTS: dict[str, int] = {name: _native.ACTION_COUNTS[name] for name in ("alphazero", "leela")}


@dataclass(frozen=True)
class SearchResult:
    """The searches of ``N`` games (``N`` = 1 for a single game: the arrays keep their
    first axis).

    ``moves``: the chosen move of each game, in coordinate text. ``visits``: ``(N,
    layout size)`` int32 root visit counts, each row summing to the simulations.
    ``policy``: ``(N, layout size)`` float32, the visit distribution, or with Gumbel the
    improved policy from completed Q-values. ``value``: ``(N,)`` float32 root values
    from the side to move's view: the root's evaluation and every simulation's,
    averaged."""

    moves: list[str]
    visits: npt.NDArray[np.int32]
    policy: npt.NDArray[np.float32]
    value: npt.NDArray[np.float32]


def _check_number(name: str, value: object, kind: type) -> None:
    allowed = (int,) if kind is int else (int, float)
    if isinstance(value, bool) or not isinstance(value, allowed):
        raise TypeError(f"{name} must be {'an int' if kind is int else 'a number'}, not {value!r}")


class MCTS:
    """A tree search with an evaluator and fixed settings; see the module docstring.

    ``evaluate(observations, legal_masks)`` gets ``(B, 8, 8, 119)`` float32 planes
    (``encoding="alphazero"``) or ``(B, 8, 8, 111)`` bool (``"chess_v6"``), as
    :func:`vorlin_chess.observations.observations` writes them, and ``(B, layout size)``
    bool masks of the legal moves in ``layout`` (``"alphazero"``, 4672, or ``"leela"``,
    1858), both from the side to move's view. The arrays are reused between calls: copy
    them to keep them. It returns ``(B, layout size)`` logits, of which only the legal
    entries are read, and ``(B,)`` values in [-1, 1] from the side to move's view.

    ``c_puct`` weighs the priors against the values; unvisited moves are valued at
    their parent's value less ``fpu_reduction``; root noise mixes
    Dirichlet(``dirichlet_alpha``) into the root priors with weight
    ``dirichlet_fraction``. ``claim_draw`` ends games in the tree on threefold
    repetition and the fifty-move rule too. ``seed`` fixes every random draw.

    ``leaves_per_game`` None shares each batch of ``batch_size`` leaves evenly among the
    games still searching, so that how a game's tree grows depends on the games searched
    with it; a number caps the leaves of one game in a batch instead, and a game then
    waits for the next batch unless all of its leaves fit: each game's search is the
    same whatever games it is searched with (with ``seeds`` for its random draws).

    An object searches in one thread at a time: a second concurrent call raises
    RuntimeError."""

    def __init__(
        self,
        evaluate: Evaluate,
        *,
        encoding: str = "alphazero",
        layout: str = "alphazero",
        c_puct: float = 1.25,
        fpu_reduction: float = 0.0,
        dirichlet_alpha: float = 0.3,
        dirichlet_fraction: float = 0.25,
        batch_size: int = 256,
        claim_draw: bool = False,
        seed: int = 0,
        leaves_per_game: int | None = None,
    ) -> None:
        if not callable(evaluate):
            raise TypeError(f"evaluate must be callable, not {type(evaluate).__name__}")
        if encoding not in _ENCODINGS:
            raise ValueError(f"encoding must be 'alphazero' or 'chess_v6', not {encoding!r}")
        if layout not in _LAYOUTS:
            raise ValueError(f"layout must be 'alphazero' or 'leela', not {layout!r}")
        for name, value in (
            ("c_puct", c_puct),
            ("fpu_reduction", fpu_reduction),
            ("dirichlet_alpha", dirichlet_alpha),
            ("dirichlet_fraction", dirichlet_fraction),
        ):
            _check_number(name, value, float)
        _check_number("batch_size", batch_size, int)
        _check_number("seed", seed, int)
        if leaves_per_game is not None:
            _check_number("leaves_per_game", leaves_per_game, int)
            if leaves_per_game < 1:
                raise ValueError(f"leaves_per_game must be at least 1, not {leaves_per_game}")
        self._evaluate = evaluate
        self._layout_size = _LAYOUTS[layout]
        self._native = _native.Search(
            encoding == "alphazero",
            layout == "leela",
            float(c_puct),
            float(fpu_reduction),
            float(dirichlet_alpha),
            float(dirichlet_fraction),
            batch_size,
            bool(claim_draw),
            seed,
            leaves_per_game or 0,
        )
        planes, dtype = _ENCODINGS[encoding]
        self._observations: npt.NDArray[Any] = np.zeros((batch_size, 8, 8, planes), dtype=dtype)
        self._masks: npt.NDArray[np.bool_] = np.zeros((batch_size, self._layout_size), np.bool_)

    def search(
        self,
        games: Game | Iterable[Game],
        simulations: int,
        *,
        root_noise: bool = False,
        gumbel: bool = False,
        considered_actions: int = 16,
        seeds: Sequence[int] | None = None,
    ) -> SearchResult:
        """Searches one game or each of several; the games are not changed.

        The root of each game is evaluated first, then ``simulations`` simulations run
        from it. ``root_noise`` adds Dirichlet noise to the root priors, or with
        ``gumbel`` draws the Gumbel noise of the root's sampling (without it the
        Gumbel search is deterministic). ``gumbel`` searches the root by Gumbel-top-k
        sampling of ``considered_actions`` moves and sequential halving, and the tree
        below by mctx's deterministic rule.

        ``seeds``, one integer per game, draws each game's noise from the MCTS seed and
        its own seed alone; without them the draws depend on the game's place in the call
        and on the searches before.

        ValueError for a game that is already over; an ``evaluate`` that raises, or
        returns arrays of the wrong shape or type, NaN or out-of-range values, stops
        the search with an exception that names the fault."""
        listed = (games,) if isinstance(games, Game) else tuple(games)
        _check_number("simulations", simulations, int)
        _check_number("considered_actions", considered_actions, int)
        keys = None
        if seeds is not None:
            keys = tuple(seeds)
            for key in keys:
                _check_number("seeds", key, int)
            if len(keys) != len(listed):
                raise ValueError(f"{len(keys)} seeds for {len(listed)} games")
        moves, visits, policy, value = self._native.run(
            listed,
            simulations,
            bool(root_noise),
            bool(gumbel),
            considered_actions,
            self._observations,
            self._masks,
            self._evaluate_batch,
            keys,
        )
        shape = (len(listed), self._layout_size)
        return SearchResult(
            moves,
            np.frombuffer(visits, dtype=np.int32).reshape(shape),
            np.frombuffer(policy, dtype=np.float32).reshape(shape),
            np.frombuffer(value, dtype=np.float32),
        )

    def _evaluate_batch(
        self, count: int
    ) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]:
        answer = self._evaluate(self._observations[:count], self._masks[:count])
        if not isinstance(answer, tuple | list) or len(answer) != 2:
            raise TypeError(
                f"evaluate must return a (logits, values) pair, not {type(answer).__name__}"
            )
        checked = []
        for name, raw, shape in (
            ("logits", answer[0], (count, self._layout_size)),
            ("values", answer[1], (count,)),
        ):
            array = np.asarray(raw)
            if array.dtype.kind != "f" or array.dtype.itemsize not in (4, 8):
                raise TypeError(
                    f"evaluate returned {name} of dtype {array.dtype}; expected float32 or float64"
                )
            if array.shape != shape:
                raise ValueError(
                    f"evaluate returned {name} of shape {array.shape} for a batch of {count} "
                    f"positions; expected {shape}"
                )
            checked.append(np.ascontiguousarray(array, dtype=np.float32))
        return checked[0], checked[1]
