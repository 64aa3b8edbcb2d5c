"""The training data loader's samples per second on AlphaZero shards with sparse targets
(decoded dense): vorlin_chess.data.ShardStream's batches and ShardDataset.batch of random
rows over the folder, beside their floor, ShardReader.decode of as many random rows of
one shard. This script writes the shards first, by self-play of random games.

    python bench/data_loader.py [--games 64] [--batch 256] [--rounds 7] [--core N]

Pinned to one core (see run.py); the sides take turns round after round (timing.py).
"""

import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402
from report import load_average, machine_lines  # noqa: E402
from run import pin  # noqa: E402
from timing import interleaved_times  # noqa: E402
from vorlin_chess import selfplay  # noqa: E402
from vorlin_chess.data import ShardDataset, ShardStream  # noqa: E402
from vorlin_chess.shards import ShardReader  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--games", type=int, default=64)
    parser.add_argument("--batch", type=int, default=256)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--core", type=int)
    args = parser.parse_args()
    for line in machine_lines(pin(args.core)):
        print(line)
    with tempfile.TemporaryDirectory() as folder:
        summary = selfplay.run(
            folder,
            args.games,
            seed=1,
            max_plies=200,
            games_per_shard=8,
            encoding="alphazero",
            move_layout="alphazero",
            targets="sparse",
            progress=False,
        )
        dataset = ShardDataset(folder)
        stream = ShardStream(folder, batch_size=args.batch, seed=1)
        reader = ShardReader(dataset.paths[0])
        rng = np.random.default_rng(1)
        positions = len(dataset)

        def floor():
            reader.decode(rng.integers(0, len(reader), args.batch), dense_targets=True)

        def random_batch():
            dataset.batch(rng.integers(0, positions, args.batch))

        def epoch():
            stream.set_epoch(stream.epoch + 1)
            for _ in stream:
                pass

        floor_time, batch_time = interleaved_times(floor, random_batch, args.rounds)
        epoch_time, _ = interleaved_times(epoch, None, args.rounds, min_seconds=0.0)
        print(f"{summary.positions} positions in {summary.shards} shards, batches of {args.batch}")
        print()
        print(f"{'work':<52}{'samples/s':>12}{'vs floor':>10}")
        floor_rate = args.batch / floor_time.median
        for work, rate in [
            ("ShardReader.decode, random rows of one shard (floor)", floor_rate),
            ("ShardDataset.batch, random rows of the folder", args.batch / batch_time.median),
            ("ShardStream, an epoch of batches, shuffled", positions / epoch_time.median),
        ]:
            print(f"{work:<52}{rate:>12,.0f}{rate / floor_rate:>9.2f}x")
        reader.close()
        dataset.close()
        stream.dataset.close()
    print(f"load {load_average()} at the end")


if __name__ == "__main__":
    main()
