from collections.abc import Iterable
from typing import Any

import numpy as np
import numpy.typing as npt
from vorlin_chess.game import Game

__all__ = ["ENCODINGS", "observations"]

ENCODINGS: dict[str, tuple[int, type[np.generic]]]

def observations(
    games: Iterable[Game],
    encoding: str = "chess_v6",
    out: npt.NDArray[Any] | None = None,
) -> npt.NDArray[Any]: ...
