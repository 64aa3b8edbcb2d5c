"""Self-play throughput of vorlin_chess.selfplay: positions per second with 1 process,
2 processes, one per core, and on a local Ray cluster, for the same games (same seed,
so every run writes the same shards). Then self-play with search in the loop: MCTS at
32 and 800 simulations per move over the uniform evaluator (which returns at once, so
that the search and the game loop are timed), on 1 process and one per core.

    python bench/selfplay_scaling.py [--games 2560] [--ray-cpus N]
        [--simulations 32,800] [--search-games 64] [--search-max-plies 60] [--no-policy]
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
    parser.add_argument(
        "--simulations", default="32,800", help="search rows: simulations per move, comma-separated"
    )
    parser.add_argument(
        "--search-games", type=int, default=0, help="games of each search row (default: 4 a core)"
    )
    parser.add_argument("--search-max-plies", type=int, default=60)
    parser.add_argument("--no-policy", action="store_true", help="only the search rows")
    args = parser.parse_args()
    cores = len(os.sched_getaffinity(0))
    for line in machine_lines():
        print(line)
    if not args.no_policy:
        policy_rows(args, cores)
    search_rows(args, cores)


def search_selfplay(folder, games, simulations, workers, max_plies=60):
    """One self-play run into the new folder `folder` with MCTS over the uniform
    evaluator; its Summary. Every run of the same settings plays the same games (seed 1)
    and writes the same shards."""
    return run(
        folder,
        games,
        workers=workers,
        simulations=simulations,
        seed=1,
        max_plies=max_plies,
        games_per_shard=max(1, games // max(1, workers)),
        search="mcts",
        progress=False,
    )


def search_rows(args, cores):
    simulations = [int(text) for text in args.simulations.split(",") if text]
    games = args.search_games or 4 * cores
    plies = args.search_max_plies
    print(f"search: MCTS, uniform evaluator, {games} games of at most {plies} plies")
    with tempfile.TemporaryDirectory() as folder:
        for count in simulations:
            for workers in sorted({1, cores}):
                name = f"{count} sims, {workers} process{'es' if workers > 1 else ''}"
                summary = search_selfplay(
                    os.path.join(folder, name), games, count, workers, args.search_max_plies
                )
                print(
                    f"{name:>24}: {summary.positions_per_second:>10,.1f} positions/s "
                    f"({summary.positions} positions, {summary.seconds:.2f} s)",
                    flush=True,
                )


def policy_rows(args, cores):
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
