"""Random-policy self-play on 1, 2, 4 and 8 processes, shards written: positions per
second of vorlin_chess.selfplay.run with that many workers, each run pinned to as many
cores (the workers inherit the set), beside a python-chess loop on one core doing the
same work per position (a random legal move, the piece planes and the mask of the legal
moves; bench/selfplay_native.py). Every process plays the same number of games, so a
run on n processes plays n times the games of a run on one. The runs take turns, round
after round; the table gives the median and the 10th-90th percentiles, the rate per
process against the python-chess loop, and the scaling from one process.

    python bench/selfplay_processes.py [--rounds 5] [--games 1500] [--max-plies 400]
        [--processes 1,2,4,8] [--cores 7-14] [--folder /dev/shm]
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from report import load_average, machine_lines  # noqa: E402
from selfplay_native import python_chess_games  # noqa: E402
from timing import Sample  # noqa: E402
from vorlin_chess.selfplay import run  # noqa: E402


def core_list(text):
    first, _, last = text.partition("-")
    return list(range(int(first), int(last or first) + 1))


def self_play(folder, processes, games, max_plies, cores):
    """One run into a new folder on `processes` workers pinned to that many cores."""
    os.sched_setaffinity(0, cores[:processes])
    summary = run(
        folder,
        processes * games,
        workers=processes,
        seed=1,
        max_plies=max_plies,
        games_per_shard=max(1, games // 40),
        progress=False,
    )
    return summary.positions / summary.seconds


def peer(games, max_plies, core):
    os.sched_setaffinity(0, [core])
    start = time.perf_counter()
    positions = python_chess_games(1, games, max_plies)
    return positions / (time.perf_counter() - start)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--games", type=int, default=1500, help="games per process")
    parser.add_argument("--peer-games", type=int, default=60)
    parser.add_argument("--max-plies", type=int, default=400)
    parser.add_argument("--processes", default="1,2,4,8")
    parser.add_argument("--cores", type=core_list, help="cores to run on (default: the last 8)")
    parser.add_argument("--folder", help="where the shards go (default: a temporary folder)")
    args = parser.parse_args()
    counts = [int(text) for text in args.processes.split(",")]
    cores = args.cores or sorted(os.sched_getaffinity(0))[-max(counts) :]
    if len(cores) < max(counts):
        sys.exit(f"{max(counts)} processes need as many cores; {len(cores)} given")
    for line in machine_lines():
        print(line)
    print(
        f"cores: {cores[0]}-{cores[-1]}; {args.games} games a process, at most "
        f"{args.max_plies} plies; python-chess: {args.peer_games} games on core {cores[0]}"
    )
    rates = {count: [] for count in counts}
    peer_rates = []
    with tempfile.TemporaryDirectory(dir=args.folder) as folder:
        for round_number in range(args.rounds):
            peer_rates.append(peer(args.peer_games, args.max_plies, cores[0]))
            for count in counts:
                out = os.path.join(folder, f"run-{round_number}-{count}")
                rates[count].append(self_play(out, count, args.games, args.max_plies, cores))
                shutil.rmtree(out)
    report(rates, Sample(peer_rates), args.rounds)


def report(rates, peer_rate, rounds):
    low, high = peer_rate.spread()
    print(f"\nmedian of {rounds} rounds (10th-90th percentile), load {load_average()} at the end")
    print(
        f"python-chess loop, 1 process: {peer_rate.median:,.0f} positions/s "
        f"({low:,.0f}-{high:,.0f})"
    )
    print(
        f"{'processes':>9}{'positions/s':>14}{'10-90%':>26}{'per process':>14}"
        f"{'x python-chess':>16}{'x 1 process':>13}"
    )
    one = Sample(rates[min(rates)])
    for count, values in rates.items():
        sample = Sample(values)
        low, high = sample.spread()
        per_process = sample.median / count
        scaling = Sample([v / o for v, o in zip(values, one.values)])
        print(
            f"{count:>9}{sample.median:>14,.0f}{f'{low:,.0f}-{high:,.0f}':>26}"
            f"{per_process:>14,.0f}{per_process / peer_rate.median:>15.1f}x"
            f"{scaling.median:>12.2f}x",
            flush=True,
        )


if __name__ == "__main__":
    main()
