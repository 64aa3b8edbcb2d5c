"""The command: vorlin-pgn, python -m vorlin_chess.pgn."""

from __future__ import annotations

import argparse
import os

from vorlin_chess import _runtime
from vorlin_chess.pgn._convert import ConvertError
from vorlin_chess.pgn._run import _Options, convert, convert_on_ray


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="vorlin-pgn",
        description="Convert PGN files (plain, .gz, .bz2, .zst) into NumPy training shards. "
        "A rerun into the same folder with the same settings converts only the files "
        "not yet converted.",
    )
    parser.add_argument("files", nargs="+", help="PGN files")
    parser.add_argument("--out", default="shards", help="folder for the shards (default shards)")
    parser.add_argument(
        "--overwrite",
        action="store_true",
        help="remove the shards of an earlier conversion in the folder and start over",
    )
    parser.add_argument(
        "--min-rating",
        type=int,
        default=0,
        help="skip games with a player rated below this (default: none)",
    )
    parser.add_argument("--min-plies", type=int, default=1, help="skip shorter games (default 1)")
    parser.add_argument("--positions-per-shard", type=int, default=100_000, help="default 100000")
    parser.add_argument(
        "--workers",
        type=int,
        default=1,
        help="processes on this machine (default 1; 0: one per core)",
    )
    parser.add_argument(
        "--annotations",
        action="store_true",
        help="store each position's [%%eval] and [%%clk] (of the move played from it)",
    )
    parser.add_argument(
        "--encoding",
        choices=("planes", "chess_v6", "alphazero"),
        default="planes",
        help="the observations stored (default planes, the twelve piece planes)",
    )
    parser.add_argument(
        "--move-layout",
        choices=("vorlin", "alphazero", "leela"),
        default="vorlin",
        help="how the moves are numbered (default vorlin)",
    )
    parser.add_argument(
        "--result-from-board",
        action="store_true",
        help="keep a game marked * whose final position decides it (checkmate, stalemate, "
        "insufficient material, ...), with that result",
    )
    _runtime.add_run_options(parser)
    return parser


def main(argv: list[str] | None = None) -> None:
    parser = _parser()
    args = parser.parse_args(argv)
    common: _Options = dict(
        min_rating=args.min_rating,
        min_plies=args.min_plies,
        positions_per_shard=args.positions_per_shard,
        overwrite=args.overwrite,
        progress=not args.no_progress,
        annotations=args.annotations,
        encoding=args.encoding,
        move_layout=args.move_layout,
        result_from_board=args.result_from_board,
    )
    kept = "the files converted are kept, and the same command converts the rest"
    with _runtime.command(parser.prog, kept, (ConvertError, OSError)):
        try:
            if args.ray is not None:
                address = None if args.ray == "local" else args.ray
                num_cpus = args.workers if args.workers > 1 else None
                summary = convert_on_ray(
                    args.files, args.out, address=address, num_cpus=num_cpus, **common
                )
            else:
                workers = args.workers or os.cpu_count() or 1
                summary = convert(args.files, args.out, workers=workers, **common)
        except (ValueError, ImportError) as error:  # a bad setting or file, before any work
            parser.error(str(error))
        print(summary.text())
