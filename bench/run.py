"""All benchmarks of vorlin_chess in one run, printed as one table.

    python bench/run.py --native build/bench/bench/native_perft \
        --stockfish /usr/games/stockfish

Ratios are peer time / our time (for perft: our nodes per second / Stockfish's), each
side's best of several repeats measured in this same run. A ratio is a measurement,
never a pass or fail of the build: the "met" column only compares it with the ratio we
aim for.
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import engine  # noqa: E402
import memory  # noqa: E402
import modules  # noqa: E402
import python_api  # noqa: E402
from report import format_table, load_average, machine_lines  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--native", help="the native_perft program; without it no native rows")
    parser.add_argument("--stockfish", help="the Stockfish program to compare native perft with")
    parser.add_argument("--repeats", type=int, default=15, help="repeats of each Python batch")
    parser.add_argument("--perft-repeats", type=int, default=3,
                        help="repeats of the Python perft")
    parser.add_argument("--native-repeats", type=int, default=5,
                        help="repeats of each native perft, ours and Stockfish's")
    args = parser.parse_args()

    import chess

    started = time.perf_counter()
    for line in machine_lines():
        print(line)
    print(f"peer:    python-chess {chess.__version__}", flush=True)

    rows = python_api.run(args.repeats, args.perft_repeats)
    rows.append(memory.run())
    rows.extend(modules.run(args.repeats))
    engine_name = None
    if args.native:
        native_rows, engine_name = engine.run(args.native, args.stockfish,
                                               args.native_repeats)
        rows.extend(native_rows)
    if engine_name:
        print(f"peer:    {engine_name} ({args.stockfish}) for native perft")
    print()
    print(format_table(rows))
    missed = [row.work for row in rows if row.met.startswith("no")]
    print()
    print(f"targets missed: {', '.join(missed) if missed else 'none'}")
    print(f"bench time: {time.perf_counter() - started:.0f} s; load {load_average()} at "
          "the end")


if __name__ == "__main__":
    main()
