"""Self-play with a network in the loop: positions per second of the small NumPy network
of examples/selfplay_network.py called once per step on a batch of games (batched) and
called once per position (per position), on one core and on all cores. The rounds take
turns (batched, per position, batched, ...) so that a busy spell of the machine slows
both alike; the table gives medians with the 10th to 90th percentile.

    python bench/selfplay_network.py [--games 256] [--rounds 3]
"""

import argparse
import os
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "examples"))
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # the example's setting, for all runs

import selfplay_network  # noqa: E402
from report import load_average, machine_lines  # noqa: E402
from timing import Sample  # noqa: E402
from vorlin_chess.selfplay import run  # noqa: E402

POLICIES = {
    "batched": selfplay_network.network_policy,
    "per position": selfplay_network.network_per_position,
}


def rate(folder, games, workers, policy, games_in_flight):
    summary = run(
        folder,
        games,
        seed=1,
        max_plies=200,
        games_per_shard=64,
        workers=workers,
        games_in_flight=games_in_flight,
        policy=policy,
        overwrite=True,
        progress=False,
    )
    return summary.positions_per_second, summary.positions


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--games", type=int, default=256, help="games of a one-core round")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--games-in-flight", type=int, default=256)
    args = parser.parse_args()
    cores = sorted(os.sched_getaffinity(0))
    print("\n".join(machine_lines(pinned=cores[-1])))
    print(f"load at the start: {load_average()}")
    setups = [
        ("one core", [cores[-1]], 1, args.games),
        (f"{len(cores)} cores", cores, len(cores), args.games * len(cores)),
    ]
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        for name, affinity, workers, games in setups:
            os.sched_setaffinity(0, affinity)
            samples = {kind: [] for kind in POLICIES}
            for _ in range(args.rounds):
                for kind, policy in POLICIES.items():
                    per_second, positions = rate(
                        folder, games, workers, policy, args.games_in_flight
                    )
                    samples[kind].append(per_second)
            rows.append((name, games, positions, {k: Sample(v) for k, v in samples.items()}))
        os.sched_setaffinity(0, cores)
    print(f"load at the end: {load_average()}")
    print("| run | games | batched, positions/s | per position, positions/s | ratio |")
    print("|---|---|---|---|---|")
    for name, games, positions, sample in rows:
        cells = []
        for kind in POLICIES:
            low, high = sample[kind].spread()
            cells.append(f"{sample[kind].median:,.0f} ({low:,.0f}–{high:,.0f})")
        ratio = statistics.median(
            b / p for b, p in zip(sample["batched"].values, sample["per position"].values)
        )
        print(
            f"| {name} | {games} ({positions:,} positions) | {cells[0]} | {cells[1]} "
            f"| {ratio:.1f}× |"
        )


if __name__ == "__main__":
    main()
