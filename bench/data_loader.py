"""The training data loader's samples per second on AlphaZero shards with sparse targets
(decoded dense): vorlin_chess.data.ShardStream's batches and ShardDataset.batch of random
rows over the folder, beside their floor, ShardReader.decode of as many random rows of
one shard. This script writes the shards first, by self-play of random games.

    python bench/data_loader.py [--games 64] [--batch 256] [--rounds 7] [--core N]
        [--dataloader-workers N]

Pinned to one core (see run.py); the sides take turns round after round (timing.py).
With --dataloader-workers N (and torch installed) it then times whole epochs through a
torch.utils.data.DataLoader of N worker processes, unpinned: the stream batching itself,
the dataset item by item with DataLoader's shuffle and collation, and the dataset a
batch at a time through a BatchSampler; each epoch includes starting the workers, whose
time to the first batch is printed beside it. Give it a few hundred games, so that an
epoch outlasts the start.
"""

import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402
from report import load_average, machine_lines  # noqa: E402
from run import pin  # noqa: E402
from timing import Sample, interleaved_times  # noqa: E402
from vorlin_chess import selfplay  # noqa: E402
from vorlin_chess.data import ShardDataset, ShardStream  # noqa: E402
from vorlin_chess.shards import ShardReader  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--games", type=int, default=64)
    parser.add_argument("--batch", type=int, default=256)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--core", type=int)
    parser.add_argument(
        "--dataloader-workers",
        type=int,
        metavar="N",
        help="also time epochs through a torch DataLoader of N workers (needs torch)",
    )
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
        if args.dataloader_workers:
            dataloader_rows(folder, positions, args)
    print(f"load {load_average()} at the end")


def dataloader_rows(folder, positions, args):
    """Whole epochs through a torch DataLoader of --dataloader-workers workers, unpinned,
    the three ways of feeding it in turns within each round; samples per second over
    each epoch (starting the workers included) and the time to its first batch."""
    try:
        import torch
        from torch.utils.data import BatchSampler, DataLoader, RandomSampler
    except ImportError:
        print()
        print("torch is not installed here: no DataLoader rows (install torch in another venv)")
        return
    workers = args.dataloader_workers
    os.sched_setaffinity(0, range(os.cpu_count()))
    torch.manual_seed(1)
    stream = ShardStream(folder, batch_size=args.batch, seed=1)
    dataset = ShardDataset(folder)
    loaders = {
        "ShardStream, batch_size=None": lambda: DataLoader(
            stream, batch_size=None, num_workers=workers
        ),
        f"ShardDataset, batch_size={args.batch}, shuffle=True": lambda: DataLoader(
            dataset, batch_size=args.batch, shuffle=True, num_workers=workers
        ),
        f"ShardDataset, BatchSampler({args.batch}), batch_size=None": lambda: DataLoader(
            dataset,
            sampler=BatchSampler(RandomSampler(dataset), args.batch, False),
            batch_size=None,
            num_workers=workers,
        ),
    }
    rates = {name: [] for name in loaders}
    firsts = {name: [] for name in loaders}
    for _ in range(args.rounds):
        for name, make in loaders.items():
            stream.set_epoch(stream.epoch + 1)
            start = time.perf_counter()
            seen = 0
            for batch in make():
                if not seen:
                    firsts[name].append(time.perf_counter() - start)
                seen += len(batch["index"])
            assert seen == positions
            rates[name].append(positions / (time.perf_counter() - start))
    print()
    print(
        f"torch {torch.__version__} DataLoader, {workers} workers, unpinned, "
        f"{args.rounds} epochs of {positions} positions each (load {load_average()}):"
    )
    print(f"{'DataLoader of':<52}{'samples/s':>12}{'10-90%':>22}{'1st batch':>11}")
    for name, values in rates.items():
        sample = Sample(values)
        low, high = sample.spread()
        first = Sample(firsts[name]).median
        print(
            f"{name:<52}{sample.median:>12,.0f}{f'{low:,.0f}-{high:,.0f}':>22}{first:>10.2f}s",
            flush=True,
        )
    dataset.close()
    stream.dataset.close()


if __name__ == "__main__":
    main()
