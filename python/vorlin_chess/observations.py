"""The observation planes of games of :mod:`vorlin_chess.game`, as a network sees them.

    from vorlin_chess.observations import observations
    x = observations(games)                          # (N, 8, 8, 111) bool, chess_v6
    x = observations(games, encoding="alphazero")    # (N, 8, 8, 119) float32

Each game's current position is shown from its side to move, with the game's newest
positions before it (up to eight, read back from the game's own record), in the layouts
of :mod:`vorlin_chess.env`: PettingZoo's chess_v6 planes (the same as ``VectorEnv``
after the same moves) or AlphaZero's 119 input planes. Their moves are numbered by the
AlphaZero 4672 action layout (:mod:`vorlin_chess.policy`'s ``"alphazero"``), which sees
the board from the same side.

Needs NumPy: ``pip install "vorlin_chess[numpy]"``.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

import numpy as np
import numpy.typing as npt
from vorlin_chess import _native
from vorlin_chess.game import Game

__all__ = ["ENCODINGS", "observations"]

# The planes of each encoding and the element type they come in.
ENCODINGS: dict[str, tuple[int, type[np.generic]]] = {
    "chess_v6": (_native.PLANE_COUNTS["chess_v6"], np.bool_),
    "alphazero": (_native.PLANE_COUNTS["alphazero"], np.float32),
}


def observations(
    games: Iterable[Game],
    encoding: str = "chess_v6",
    out: npt.NDArray[Any] | None = None,
) -> npt.NDArray[Any]:
    """The ``(N, 8, 8, planes)`` observations of the games' current positions, written
    into ``out`` when it is given (C-contiguous, of that shape and the encoding's element
    type: bool for chess_v6, float32 for alphazero). Items that are not
    :class:`~vorlin_chess.game.Game` objects raise TypeError, an unknown encoding or an
    ``out`` of the wrong shape or type ValueError."""
    if encoding not in ENCODINGS:
        raise ValueError(f"encoding must be 'chess_v6' or 'alphazero', not {encoding!r}")
    planes, dtype = ENCODINGS[encoding]
    listed = games if isinstance(games, list | tuple) else list(games)
    shape = (len(listed), 8, 8, planes)
    if out is None:
        out = np.empty(shape, dtype=dtype)
    elif not isinstance(out, np.ndarray) or out.shape != shape or out.dtype != dtype:
        described = f"{out.shape} {out.dtype}" if isinstance(out, np.ndarray) else type(out)
        raise ValueError(f"out must be a {shape} {np.dtype(dtype)} array, not {described}")
    _native.game_observations_into(listed, encoding == "alphazero", out)
    return out
