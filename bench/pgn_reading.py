"""PGN reading and conversion: the native reader alone (bench/native_pgn.cpp, no
Python), vorlin_chess.pgn.read_games and python-chess's read_game on online-style games
that this script writes first (bench/pgn_games.py: database tags, a clock comment on
every move; the move text once on one line per game and once wrapped at 80 columns),
with the native reader's instructions a ply counted by callgrind; then the converter's
positions per second from that text to shards, on one core and on all, and on one
core in each encoding (planes, chess_v6, alphazero: the shards of --encoding), and on
all cores in each encoding, on --copies copies of the file one after another.

    python bench/pgn_reading.py [--games 10000] [--rounds 5] [--core N] [--copies 3]
        [--native build/bench/bench/native_pgn] [--peer-games 1000] [--no-converter]

scripts/bench.sh builds native_pgn. The reading rows run pinned to one core (native_pgn
inherits the pin), the three readers in turns each round, with the cyclic collector on
as a program has it; native_pgn times its own reading of the file from memory, the
others read the file from the (cached) disk. python-chess reads the first --peer-games
games of each file (its rate is steady; all of them would take minutes a round).
callgrind counts everything native_pgn runs, from its start to its exit (the tables,
reading the file, the reader), once per file. The converter runs unpinned for its
all-cores row.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from pgn_games import write_file  # noqa: E402
from report import load_average, machine_lines  # noqa: E402
from run import pin  # noqa: E402
from timing import Sample, ratios  # noqa: E402
from vorlin_chess.pgn import convert, read_games  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NATIVE = os.path.join(ROOT, "build", "bench", "bench", "native_pgn")
LAYOUTS = {"one line per game": False, "wrapped at 80 columns": True}


def native_seconds(native, path, plies):
    """One run of native_pgn: the seconds it took to read the file."""
    out = subprocess.run([native, path], check=True, capture_output=True, text=True).stdout
    fields = out.split()
    assert int(fields[fields.index("plies") + 1]) == plies, out
    return float(fields[fields.index("seconds") + 1])


def instructions(native, path):
    """The instructions native_pgn runs on the file, by callgrind (None without valgrind)."""
    if not shutil.which("valgrind"):
        return None
    done = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", native, path],
        check=True,
        capture_output=True,
        text=True,
    )
    found = re.search(r"Collected\s*:\s*(\d+)", done.stderr)
    return int(found.group(1)) if found else None


def readers(path, plies, peer_games, native):
    """The timed sides: name -> (call returning its seconds, plies it reads)."""
    import chess.pgn

    def ours():
        start = time.perf_counter()
        count = sum(len(game.moves) for game in read_games(path))
        seconds = time.perf_counter() - start
        assert count == plies
        return seconds

    peer_plies = 0
    with open(path, encoding="utf-8") as handle:
        for _ in range(peer_games):
            if (game := chess.pgn.read_game(handle)) is None:
                break
            peer_plies += sum(1 for _ in game.mainline_moves())

    def theirs():
        start = time.perf_counter()
        count = 0
        with open(path, encoding="utf-8") as handle:
            for _ in range(peer_games):
                if (game := chess.pgn.read_game(handle)) is None:
                    break
                count += sum(1 for _ in game.mainline_moves())
        seconds = time.perf_counter() - start
        assert count == peer_plies
        return seconds

    sides = {}
    if native:
        sides["native reader (C++)"] = (lambda: native_seconds(native, path, plies), plies)
    sides["read_games(path)"] = (ours, plies)
    sides["python-chess read_game"] = (theirs, peer_plies)
    return sides


def time_layout(path, plies, args, native):
    """Interleaved rounds of every reader on one file: name -> (Sample of seconds, plies)."""
    sides = readers(path, plies, args.peer_games, native)
    times = {name: [] for name in sides}
    for _ in range(args.rounds):
        for name, (call, _) in sides.items():
            times[name].append(call())
    return {name: (Sample(times[name]), sides[name][1]) for name in sides}


def print_layout(title, path, plies, results, native):
    megabytes = os.path.getsize(path) / 1e6
    print()
    print(f"{title}: {plies} plies, {megabytes:.1f} MB")
    print(f"{'reader':<26}{'plies/s':>14}{'10-90%':>24}{'MB/s':>9}")
    for name, (sample, count) in results.items():
        low, high = sample.spread()
        share = count / plies  # python-chess reads the first games only
        print(
            f"{name:<26}{count / sample.median:>14,.0f}"
            f"{f'{count / high:,.0f}-{count / low:,.0f}':>24}"
            f"{megabytes * share / sample.median:>9.1f}"
        )
    if "native reader (C++)" in results:
        native_times, _ = results["native reader (C++)"]
        ratio = ratios(native_times, results["read_games(path)"][0])
        low, high = ratio.spread()
        print(
            f"read_games time / native time: median {ratio.median:.2f}x "
            f"(10-90%: {low:.2f}-{high:.2f}x)"
        )
        count = instructions(native, path)
        if count is not None:
            print(f"native_pgn instructions a ply (callgrind, whole run): {count / plies:,.0f}")


ENCODINGS = ("planes", "chess_v6", "alphazero")


def encoding_rates(path, folder, rounds, workers=1):
    """Positions per second of the converter in each encoding, the encodings in turns
    within each round, on `workers` processes; and the positions of one conversion."""
    rates = {encoding: [] for encoding in ENCODINGS}
    positions = 0
    for _ in range(rounds):
        for encoding in ENCODINGS:
            out = os.path.join(folder, f"shards-{workers}-{encoding}")
            start = time.perf_counter()
            summary = convert([path], out, workers=workers, progress=False, encoding=encoding)
            rates[encoding].append(summary.positions / (time.perf_counter() - start))
            positions = summary.positions
            shutil.rmtree(out)
    return rates, positions


def print_encoding_rates(title, rates):
    print()
    print(title)
    print(f"{'encoding':<12}{'positions/s':>14}{'10-90%':>24}")
    for encoding, values in rates.items():
        sample = Sample(values)
        low, high = sample.spread()
        print(f"{encoding:<12}{sample.median:>14,.0f}{f'{low:,.0f}-{high:,.0f}':>24}", flush=True)


def encoding_rows(path, folder, rounds):
    """The converter on one process (this one, pinned) in each encoding; positions per
    second, median and 10-90% spread."""
    rates, positions = encoding_rates(path, folder, rounds)
    print_encoding_rates(
        f"converter on 1 process, pinned, {rounds} rounds of {positions} positions:", rates
    )


def converter_rows(path, folder, cores):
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


def all_cores_rows(path, folder, rounds, copies, cores):
    """The converter on every core (unpinned, workers = cores) in each encoding, on a file
    of `copies` copies of the bench's, so that starting the workers (included) is a small
    part of each conversion."""
    big = os.path.join(folder, "games-copies.pgn")
    with open(big, "wb") as out:
        for _ in range(copies):
            with open(path, "rb") as part:
                shutil.copyfileobj(part, out)
    os.sched_setaffinity(0, cores)
    rates, positions = encoding_rates(big, folder, rounds, workers=len(cores))
    os.remove(big)
    print_encoding_rates(
        f"converter on {len(cores)} processes, unpinned, {copies} copies of the file, "
        f"{rounds} rounds of {positions} positions:",
        rates,
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--games", type=int, default=10_000)
    parser.add_argument("--rounds", type=int, default=5, help="timed rounds of each reader")
    parser.add_argument("--core", type=int, help="the core to pin to (default: the highest)")
    parser.add_argument("--native", default=NATIVE, help="the native_pgn binary")
    parser.add_argument("--peer-games", type=int, default=1000, help="games python-chess reads")
    parser.add_argument("--no-converter", action="store_true", help="reading rows only")
    parser.add_argument(
        "--copies", type=int, default=3, help="copies of the file in the all-cores encoding rows"
    )
    args = parser.parse_args()

    import chess

    native = args.native if os.path.exists(args.native) else None
    cores = sorted(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory() as folder:
        files = {}
        for title, wrap in LAYOUTS.items():
            path = os.path.join(folder, f"games-{'wrapped' if wrap else 'lines'}.pgn")
            files[title] = (path, write_file(path, args.games, seed=19, wrap=wrap))
        pinned = pin(args.core)
        for line in machine_lines(pinned):
            print(line)
        print(f"peer:    python-chess {chess.__version__} (first {args.peer_games} games)")
        print(f"native:  {native or 'none (build it with scripts/bench.sh, or give --native)'}")
        print(f"files:   {args.games} online-style games each, written by bench/pgn_games.py")
        for title, (path, plies) in files.items():
            results = time_layout(path, plies, args, native)
            print_layout(title, path, plies, results, native)
        if not args.no_converter:
            encoding_rows(files["one line per game"][0], folder, args.rounds)
            converter_rows(files["one line per game"][0], folder, cores)
            all_cores_rows(files["one line per game"][0], folder, args.rounds, args.copies, cores)
        print(f"load {load_average()} at the end")


if __name__ == "__main__":
    main()
