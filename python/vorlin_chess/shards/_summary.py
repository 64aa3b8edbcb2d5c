"""The counts of what a run or a conversion wrote."""

from __future__ import annotations

import dataclasses
import warnings
from collections import Counter
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt
from vorlin_chess.shards._schema import Ending


@dataclass
class Summary:
    """What a run wrote: ``games`` and ``positions`` in ``shards`` shards (``present``:
    shards already there from an earlier run of the same command), the results and,
    apart from them, how the games ended. A conversion (``conversion``) also counts
    what it read: ``read`` games, of which ``filtered`` (by rating), ``faulty``,
    ``short`` and ``unfinished`` (no result) were skipped, from ``bytes`` of text; its
    ``games`` are the games converted."""

    games: int = 0
    positions: int = 0
    shards: int = 0
    present: int = 0
    seconds: float = 0.0
    white_wins: int = 0
    black_wins: int = 0
    draws: int = 0
    endings: Counter[Ending] = field(default_factory=Counter[Ending])
    read: int = 0
    filtered: int = 0
    faulty: int = 0
    short: int = 0
    unfinished: int = 0
    bytes: int = 0
    conversion: bool = False

    @property
    def positions_per_second(self) -> float:
        return self.positions / self.seconds if self.seconds > 0 else 0.0

    @property
    def converted(self) -> int:
        """Deprecated: the PGN converter's old name of ``games``."""
        warnings.warn(
            "Summary.converted is deprecated: the games converted are Summary.games",
            DeprecationWarning,
            stacklevel=2,
        )
        return self.games

    def add_shard(self, arrays: Mapping[str, npt.NDArray[Any]]) -> None:
        """Count one shard written, from its arrays (as given to :func:`write_shard` or
        read by :func:`load_shard`)."""
        self.shards += 1
        self.positions += int(np.asarray(arrays["move"]).size)
        results = np.asarray(arrays["game_result"])
        self.games += int(results.size)
        self.white_wins += int(np.count_nonzero(results > 0))
        self.black_wins += int(np.count_nonzero(results < 0))
        self.draws += int(np.count_nonzero(results == 0))
        if "game_ending" in arrays:
            self.endings.update(Ending(int(code)) for code in np.asarray(arrays["game_ending"]))

    def add(self, other: Summary) -> None:
        """Add the counts of another part of the same run (its time excepted: a run's
        time is the wall time of the whole)."""
        for item in dataclasses.fields(self):
            if item.name not in ("seconds", "endings", "conversion"):
                setattr(self, item.name, getattr(self, item.name) + getattr(other, item.name))
        self.endings.update(other.endings)
        self.conversion = self.conversion or other.conversion

    def text(self) -> str:
        read = ""
        if self.conversion or self.read or self.bytes:
            read = (
                f"{self.read} games read, {self.games} converted (skipped: {self.filtered} by "
                f"rating, {self.faulty} faulty, {self.short} short, {self.unfinished} without "
                "result); "
            )
        else:
            read = f"{self.games} games, "
        present = f" ({self.present} already there)" if self.present else ""
        rate = f"{self.positions_per_second:,.0f} positions/s"
        if self.bytes:
            rate += f", {self.bytes / 1e6 / self.seconds if self.seconds > 0 else 0.0:.1f} MB/s"
        endings = ", ".join(
            f"{_ending_text(ending)} {self.endings[ending]}"
            for ending in Ending
            if self.endings[ending]
        )
        return (
            f"{read}{self.positions} positions in {self.shards} shards{present}, "
            f"{self.seconds:.1f} s ({rate}); "
            f"White won {self.white_wins}, Black won {self.black_wins}, drawn {self.draws}"
            + (f"; endings: {endings}" if endings else "")
        )


def _ending_text(ending: Ending) -> str:
    return ending.name.lower().replace("_", " ")
