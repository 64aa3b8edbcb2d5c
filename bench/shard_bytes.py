"""Bytes per position on disk of the shards that self-play and the PGN converter write, in
each encoding (planes, chess_v6, alphazero): self-play's without targets, with sparse
targets of the move played (a policy of moves), sparse and dense targets of every legal
move (a uniform distribution over them); the converter's (which stores no targets)
without and with annotations. The shards are written into a temporary folder first, by
self-play of random games and by converting a file of random games (pgn_reading.py's).

    python bench/shard_bytes.py [--games 40] [--max-plies 200] [--pgn-games 2000]

The figures are sizes, not times: the same settings give the same bytes on any machine.
"""

import argparse
import os
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402
from pgn_reading import write_file  # noqa: E402
from report import machine_lines  # noqa: E402
from vorlin_chess import selfplay  # noqa: E402
from vorlin_chess.pgn import convert  # noqa: E402

ENCODINGS = ("planes", "chess_v6", "alphazero")


@selfplay.batched
def uniform_over_legal(batch):
    """Equal scores for every legal move: the recorded distribution holds them all."""
    return batch.legal_masks.astype(np.float32)


SELFPLAY_TARGETS = [
    ("none", "none", selfplay.random_policy),
    ("sparse", "sparse, the move played", selfplay.random_policy),
    ("sparse", "sparse, every legal move", uniform_over_legal),
    ("dense", "dense, every legal move", uniform_over_legal),
]


def folder_bytes(folder):
    """The bytes of the folder's shards, and how many shards."""
    shards = list(Path(folder).glob("*.npz"))
    return sum(path.stat().st_size for path in shards), len(shards)


def selfplay_rows(root, games, max_plies):
    rows = []
    for encoding in ENCODINGS:
        for targets, described, policy in SELFPLAY_TARGETS:
            out = os.path.join(root, f"selfplay-{encoding}-{len(rows)}")
            summary = selfplay.run(
                out,
                games,
                seed=1,
                max_plies=max_plies,
                games_per_shard=max(games // 4, 1),
                encoding=encoding,
                move_layout="alphazero",
                targets=targets,
                policy=policy,
                progress=False,
            )
            size, shards = folder_bytes(out)
            rows.append((encoding, described, summary.positions, shards, size))
    return rows


def converter_rows(root, pgn_games):
    path = os.path.join(root, "games.pgn")
    write_file(path, pgn_games, seed=19)
    rows = []
    for encoding in ENCODINGS:
        for annotations in (False, True):
            out = os.path.join(root, f"converted-{encoding}-{annotations}")
            summary = convert(
                [path],
                out,
                progress=False,
                encoding=encoding,
                move_layout="alphazero",
                annotations=annotations,
                positions_per_shard=50_000,
            )
            size, shards = folder_bytes(out)
            described = "none, with annotations" if annotations else "none"
            rows.append((encoding, described, summary.positions, shards, size))
    return rows


def print_rows(title, rows):
    print()
    print(title)
    print(f"{'encoding':<12}{'targets':<28}{'positions':>11}{'shards':>8}{'bytes/position':>16}")
    for encoding, described, positions, shards, size in rows:
        print(f"{encoding:<12}{described:<28}{positions:>11,}{shards:>8}{size / positions:>16,.0f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--games", type=int, default=40, help="self-play games of each row")
    parser.add_argument("--max-plies", type=int, default=200)
    parser.add_argument("--pgn-games", type=int, default=2000, help="games of the PGN file")
    args = parser.parse_args()
    for line in machine_lines():
        print(line)
    with tempfile.TemporaryDirectory() as root:
        print_rows(
            f"self-play, {args.games} random games of up to {args.max_plies} plies (seed 1), "
            f"{max(args.games // 4, 1)} games a shard, move layout alphazero:",
            selfplay_rows(root, args.games, args.max_plies),
        )
        print_rows(
            f"converter, {args.pgn_games} random games of 20 to 160 plies (pgn_reading.py's "
            "file), move layout alphazero:",
            converter_rows(root, args.pgn_games),
        )


if __name__ == "__main__":
    main()
