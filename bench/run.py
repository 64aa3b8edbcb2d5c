"""All benchmarks of vorlin_chess in one run, printed as one table.

    python bench/run.py --native build/bench/bench/native_perft \
        --stockfish /usr/games/stockfish [--baseline PROGRAM --baseline-name COMMIT] \
        [--floor build/bench/bench] [--core N]

The process pins itself (and so the native bench and Stockfish, which it starts) to one
core where the system allows it: the highest-numbered one it may use, or --core.
Ratios are peer time / our time (for perft: our nodes per second / the peer's; for the
floor rows: the floor's time / ours, so that 0.67 means a call costs 1.5 times its
floor). Both
sides take turns, round after round, in this same run; the table gives the median of
the per-round ratios, their 10th to 90th percentile, and the ratio of the two sides'
best rounds. A ratio is a measurement, never a pass or fail of the build: the "met"
column only compares the median with the ratio we aim for.
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import engine  # noqa: E402
import game_layer  # noqa: E402
import memory  # noqa: E402
import modules  # noqa: E402
import python_api  # noqa: E402
from report import format_table, load_average, machine_lines  # noqa: E402


def pin(core):
    """Pins this process to one core; says which, or why not."""
    if not hasattr(os, "sched_setaffinity"):
        return "no (this system cannot pin a process)"
    allowed = sorted(os.sched_getaffinity(0))
    if core is None:
        core = allowed[-1]
    try:
        os.sched_setaffinity(0, {core})
    except OSError as error:
        return f"no (core {core}: {error.strerror})"
    return f"core {core} of {len(allowed)} allowed"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--native", help="the native_perft program; without it no native rows")
    parser.add_argument("--stockfish", help="the Stockfish program to compare native perft with")
    parser.add_argument(
        "--baseline", help="native_perft built from an earlier commit, to compare native perft with"
    )
    parser.add_argument(
        "--baseline-name",
        default="baseline",
        help="what to call the baseline in the table (its commit)",
    )
    parser.add_argument(
        "--floor",
        help="the folder of the vorlin_floor extension (bench/floor.cpp); without it no floor rows",
    )
    parser.add_argument("--core", type=int, help="the core to pin to (default: the highest)")
    parser.add_argument("--rounds", type=int, default=15, help="rounds of each Python batch")
    parser.add_argument("--perft-rounds", type=int, default=7, help="rounds of the Python perft")
    parser.add_argument(
        "--native-rounds",
        type=int,
        default=9,
        help="rounds of each native perft, ours and Stockfish's",
    )
    args = parser.parse_args()

    import chess

    started = time.perf_counter()
    for line in machine_lines(pin(args.core)):
        print(line)
    print(f"peer:    python-chess {chess.__version__}", flush=True)

    floor = None
    if args.floor:
        sys.path.insert(0, args.floor)
        import vorlin_floor as floor
    rows = python_api.run(args.rounds, args.perft_rounds, floor=floor)
    rows.append(memory.run())
    rows.extend(modules.run(args.rounds))
    rows.extend(game_layer.run(args.rounds))
    engine_name = None
    if args.native:
        native_rows, engine_name = engine.run(
            args.native, args.stockfish, args.native_rounds, args.baseline, args.baseline_name
        )
        rows.extend(native_rows)
    if engine_name:
        print(f"peer:    {engine_name} ({args.stockfish}) for native perft")
    print()
    print(format_table(rows))
    missed = [row.work for row in rows if row.met.startswith("no")]
    print()
    print(f"targets missed: {', '.join(missed) if missed else 'none'}")
    print(f"bench time: {time.perf_counter() - started:.0f} s; load {load_average()} at the end")


if __name__ == "__main__":
    main()
