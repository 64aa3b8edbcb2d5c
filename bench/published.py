"""The published perft positions and counts of tests/data/perft.epd, for the benchmarks."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))

from positions import ALL_PERFT_POSITIONS  # noqa: E402

START, START_COUNTS = ALL_PERFT_POSITIONS["start"]
KIWIPETE, KIWIPETE_COUNTS = ALL_PERFT_POSITIONS["kiwipete"]
