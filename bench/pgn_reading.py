"""PGN reading and conversion: vorlin_chess.pgn.read_games beside python-chess's
read_game on one 10,000-game file that this script writes first (games per second,
plies per second, MB/s, reading every game to its mainline), then the converter's
positions per second from that text to shards, on one core and on all, and on one
core in each encoding (planes, chess_v6, alphazero: the shards of --encoding), and on
all cores in each encoding, on --copies copies of the file one after another.

    python bench/pgn_reading.py [--games 10000] [--rounds 3] [--core N] [--copies 3]

The reading rows run pinned to one core, ours and python-chess's in turns (see
timing.py), and so do the encodings' rows, one conversion of each per round; the
converter runs unpinned for its all-cores row.
"""

import argparse
import os
import random
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from report import load_average, machine_lines  # noqa: E402
from run import pin  # noqa: E402
from timing import Sample, interleaved_times, ratios  # noqa: E402
from vorlin_chess import Board, MoveGenerator  # noqa: E402
from vorlin_chess.pgn import convert, read_games, write_game  # noqa: E402

NAMES = ["Carlsen, Magnus", "Müller", "Ivanov", "Smith", "Nakamura", "Ødegaard"]


def write_file(path, games, seed):
    """Random games of 20 to 160 plies with the tags of an online database and clock
    comments on some moves; returns the number of plies."""
    rng = random.Random(seed)
    generate = MoveGenerator()
    plies = 0
    with open(path, "w", encoding="utf-8") as out:
        for number in range(games):
            board = Board()
            moves = []
            for _ in range(rng.randint(20, 160)):
                legal = generate(board)
                if not legal:
                    break
                move = rng.choice(legal)
                board.push(move)
                moves.append(move)
            plies += len(moves)
            headers = {
                "Event": "Rated Blitz game",
                "Site": f"https://example.org/{number:08d}",
                "Date": "2024.01.01",
                "Round": "-",
                "White": rng.choice(NAMES),
                "Black": rng.choice(NAMES),
                "WhiteElo": str(rng.randint(1200, 2800)),
                "BlackElo": str(rng.randint(1200, 2800)),
                "TimeControl": "180+2",
                "ECO": "C20",
                "Termination": "Normal",
            }
            clocks = [
                [f"[%clk 0:02:{rng.randint(10, 59)}]"] if rng.random() < 0.3 else []
                for _ in range(len(moves) + 1)
            ]
            out.write(
                write_game(
                    headers, moves, result=rng.choice(["1-0", "0-1", "1/2-1/2"]), comments=clocks
                )
            )
            out.write("\n")
    return plies


def encoding_rows(path, folder, rounds):
    """The converter on one process (this one, pinned) in each encoding, the encodings
    in turns within each round; positions per second, median and 10-90% spread."""
    encodings = ("planes", "chess_v6", "alphazero")
    rates = {encoding: [] for encoding in encodings}
    positions = 0
    for _ in range(rounds):
        for encoding in encodings:
            out = os.path.join(folder, f"shards-{encoding}")
            start = time.perf_counter()
            summary = convert([path], out, progress=False, encoding=encoding)
            rates[encoding].append(summary.positions / (time.perf_counter() - start))
            positions = summary.positions
            shutil.rmtree(out)
    print()
    print(f"converter on 1 process, pinned, {rounds} rounds of {positions} positions:")
    print(f"{'encoding':<12}{'positions/s':>14}{'10-90%':>24}")
    for encoding, values in rates.items():
        sample = Sample(values)
        low, high = sample.spread()
        print(f"{encoding:<12}{sample.median:>14,.0f}{f'{low:,.0f}-{high:,.0f}':>24}", flush=True)


def all_cores_rows(path, folder, rounds, copies, cores):
    """The converter on every core (unpinned, workers = cores) in each encoding, the
    encodings in turns within each round, on a file of `copies` copies of the bench's, so
    that starting the workers (included) is a small part of each conversion."""
    big = os.path.join(folder, "games-copies.pgn")
    with open(big, "wb") as out:
        for _ in range(copies):
            with open(path, "rb") as part:
                shutil.copyfileobj(part, out)
    os.sched_setaffinity(0, cores)
    encodings = ("planes", "chess_v6", "alphazero")
    rates = {encoding: [] for encoding in encodings}
    positions = 0
    for _ in range(rounds):
        for encoding in encodings:
            out = os.path.join(folder, f"shards-all-{encoding}")
            start = time.perf_counter()
            summary = convert([big], out, workers=len(cores), progress=False, encoding=encoding)
            rates[encoding].append(summary.positions / (time.perf_counter() - start))
            positions = summary.positions
            shutil.rmtree(out)
    os.remove(big)
    print()
    print(
        f"converter on {len(cores)} processes, unpinned, {copies} copies of the file, "
        f"{rounds} rounds of {positions} positions:"
    )
    print(f"{'encoding':<12}{'positions/s':>14}{'10-90%':>24}")
    for encoding, values in rates.items():
        sample = Sample(values)
        low, high = sample.spread()
        print(f"{encoding:<12}{sample.median:>14,.0f}{f'{low:,.0f}-{high:,.0f}':>24}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--games", type=int, default=10_000)
    parser.add_argument("--rounds", type=int, default=3, help="timed rounds of each reader")
    parser.add_argument("--core", type=int, help="the core to pin to (default: the highest)")
    parser.add_argument(
        "--copies", type=int, default=3, help="copies of the file in the all-cores encoding rows"
    )
    args = parser.parse_args()

    import chess
    import chess.pgn

    cores = sorted(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "games.pgn")
        plies = write_file(path, args.games, seed=19)
        megabytes = os.path.getsize(path) / 1e6
        pinned = pin(args.core)
        for line in machine_lines(pinned):
            print(line)
        print(f"peer:    python-chess {chess.__version__}")
        print(f"file:    {args.games} games, {plies} plies, {megabytes:.1f} MB", flush=True)

        def ours():
            count = sum(len(game.moves) for game in read_games(path))
            assert count == plies

        def theirs():
            count = 0
            with open(path, encoding="utf-8") as handle:
                while (game := chess.pgn.read_game(handle)) is not None:
                    count += sum(1 for _ in game.mainline_moves())
            assert count == plies

        mine, peer = interleaved_times(ours, theirs, args.rounds, min_seconds=0.0)
        ratio = ratios(mine, peer)
        low, high = ratio.spread()
        print()
        print(f"{'reading to the mainline':<26}{'games/s':>14}{'plies/s':>16}{'MB/s':>10}")
        for name, sample in (("vorlin_chess.pgn", mine), ("python-chess read_game", peer)):
            seconds = sample.median
            print(
                f"{name:<26}{args.games / seconds:>14,.0f}{plies / seconds:>16,.0f}"
                f"{megabytes / seconds:>10.1f}"
            )
        print(
            f"ratio (python-chess time / ours): median {ratio.median:.0f}x "
            f"(10-90%: {low:.0f}-{high:.0f}x), best rounds {peer.best / mine.best:.0f}x; "
            f"target 50x: {'met' if ratio.median >= 50 else 'not met'}"
        )

        encoding_rows(path, folder, args.rounds)

        print()
        print("converter, PGN text to shards:")
        for workers in (1, len(cores)):
            if workers > 1:
                os.sched_setaffinity(0, cores)
            out = os.path.join(folder, f"shards-{workers}")
            start = time.perf_counter()
            summary = convert([path], out, workers=workers, progress=False)
            seconds = time.perf_counter() - start
            print(
                f"{workers:>3} process{'es' if workers > 1 else '  '}: "
                f"{summary.positions / seconds:>12,.0f} positions/s "
                f"({summary.positions} positions, {summary.shards} shards, {seconds:.2f} s)",
                flush=True,
            )
        all_cores_rows(path, folder, args.rounds, args.copies, cores)
        print(f"load {load_average()} at the end")


if __name__ == "__main__":
    main()
