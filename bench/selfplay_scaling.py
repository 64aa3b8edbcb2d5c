"""Self-play throughput of vorlin_chess.selfplay: positions per second with 1 process,
2 processes, one per core, and on a local Ray cluster, for the same games (same seed,
so every run writes the same shards).

    python bench/selfplay_scaling.py [--games 2560] [--ray-cpus N]
"""

import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from report import machine_lines  # noqa: E402
from vorlin_chess.selfplay import run, run_on_ray  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--games", type=int, default=2560)
    parser.add_argument("--games-per-shard", type=int, default=40)
    parser.add_argument(
        "--ray-cpus", type=int, default=None, help="CPUs of the local Ray cluster (default: all)"
    )
    args = parser.parse_args()
    cores = len(os.sched_getaffinity(0))
    for line in machine_lines():
        print(line)
    settings = dict(seed=1, games_per_shard=args.games_per_shard, progress=False)
    runs = [(f"{n} process{'es' if n > 1 else ''}", n) for n in sorted({1, 2, cores})]
    with tempfile.TemporaryDirectory() as folder:
        for name, workers in runs:
            summary = run(os.path.join(folder, name), args.games, workers=workers, **settings)
            print(
                f"{name:>14}: {summary.positions_per_second:>10,.0f} positions/s "
                f"({summary.positions} positions, {summary.seconds:.2f} s)",
                flush=True,
            )
        try:
            import ray  # noqa: F401
        except ImportError:
            print("ray: not installed")
            return
        cpus = args.ray_cpus or cores
        os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")  # a benchmark reports nothing
        summary = run_on_ray(os.path.join(folder, "ray"), args.games, num_cpus=cpus, **settings)
        print(
            f"{'Ray, ' + str(cpus) + ' CPUs':>14}: {summary.positions_per_second:>10,.0f} "
            f"positions/s ({summary.positions} positions, {summary.seconds:.2f} s, "
            "cluster start not counted)"
        )


if __name__ == "__main__":
    main()
