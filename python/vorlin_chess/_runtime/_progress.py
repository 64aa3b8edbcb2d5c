"""A progress bar over a run's work."""

from __future__ import annotations

import importlib
import sys
from typing import Any


class Progress:
    """A tqdm bar over games (or bytes, ``unit="B"``) when tqdm is installed and wanted;
    silent otherwise."""

    def __init__(self, total: int, enabled: bool, unit: str = "game") -> None:
        self._bar: Any = None
        if enabled:
            try:
                tqdm = importlib.import_module("tqdm")
            except ImportError:
                return
            self._bar = tqdm.tqdm(
                total=total or None, unit=unit, unit_scale=unit == "B", file=sys.stderr
            )

    def update(self, done: int, positions: int) -> None:
        if self._bar is not None:
            self._bar.update(done)
            self._bar.set_postfix(positions=positions, refresh=False)

    def say(self, text: str) -> None:
        if self._bar is not None:
            self._bar.write(text, file=sys.stderr)
        else:
            print(text, file=sys.stderr, flush=True)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
