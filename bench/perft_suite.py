"""Every published count of the 126-position perft suite (tests/data/perftsuite.epd)
through the native bench program, one run per position and depth.

    python bench/perft_suite.py build/bench/bench/native_perft [--max-depth N]

Prints each count that differs and a summary line; the exit status is 1 when any
differs. About six thousand million nodes at depth 6, half a minute or so on one core.
"""

import argparse
import re
import subprocess
import sys
import time
from pathlib import Path

SUITE = Path(__file__).resolve().parents[1] / "tests" / "data" / "perftsuite.epd"


def published_counts(path=SUITE):
    """(FEN, depth, count) for every count of the suite, in file order."""
    for line in path.read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        fen, *fields = line.split(";")
        for field in fields:
            match = re.fullmatch(r"D(\d+) (\d+)", field.strip())
            if match:
                yield fen.strip(), int(match.group(1)), int(match.group(2))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("native", help="the native_perft program")
    parser.add_argument("--max-depth", type=int, default=6, help="the deepest depth counted")
    args = parser.parse_args()
    checked = wrong = nodes = 0
    start = time.perf_counter()
    for fen, depth, expected in published_counts():
        if depth > args.max_depth:
            continue
        out = subprocess.run(
            [args.native, "--repeat", "1", str(depth), fen],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
        counted = int(re.search(r"nodes (\d+)", out).group(1))
        checked += 1
        nodes += counted
        if counted != expected:
            wrong += 1
            print(f"{fen} depth {depth}: {counted}, published {expected}")
    print(
        f"{checked} counts of {SUITE.name} checked, {wrong} wrong; {nodes} nodes in "
        f"{time.perf_counter() - start:.1f} s"
    )
    sys.exit(1 if wrong else 0)


if __name__ == "__main__":
    main()
