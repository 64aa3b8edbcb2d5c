"""Native perft speed of the chess core against Stockfish's `go perft`.

Both count the last ply in bulk (the number of legal moves, without making them) and
run on one thread. Our side is bench/native_perft.cpp, which times itself; Stockfish
is started once, and each `go perft` is timed from sending the command to reading its
"Nodes searched" line, so that process start-up and network loading are not counted.
Given the native bench program built from an earlier commit (the baseline), ours is
also measured against it. All take turns, one run each per round, on the start
position, Kiwipete and positions 3 to 6 of the usual perft set; each row gives the
medians of the rounds.
"""

import re
import subprocess
import time

from published import ALL_PERFT_POSITIONS, KIWIPETE, KIWIPETE_COUNTS, START, START_COUNTS
from report import Row, comparison_row
from timing import Sample

# (name, FEN, depth, published node count)
POSITIONS = [
    ("start", START, 6, START_COUNTS[5]),
    ("Kiwipete", KIWIPETE, 5, KIWIPETE_COUNTS[4]),
] + [
    (
        f"position {n}",
        ALL_PERFT_POSITIONS[f"position{n}"][0],
        depth,
        ALL_PERFT_POSITIONS[f"position{n}"][1][depth - 1],
    )
    for n, depth in [(3, 7), (4, 5), (5, 5), (6, 5)]
]

# Ours must at least match Stockfish's speed, and be 1.6 times as fast as the baseline
# commit's build.
TARGET = 1.0
BASELINE_TARGET = 1.6


def ours(native, fen, depth, repeats):
    """(nodes, best seconds) from the native bench program."""
    out = subprocess.run(
        [native, "--repeat", str(repeats), str(depth), fen],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    match = re.search(r"nodes (\d+) seconds ([0-9.]+)", out)
    if not match:
        raise RuntimeError(f"unexpected output from {native}: {out!r}")
    return int(match.group(1)), float(match.group(2))


class Stockfish:
    def __init__(self, path):
        self.process = subprocess.Popen(
            [path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1
        )
        self.send("uci")
        self.name = "Stockfish"
        for line in self.process.stdout:
            if line.startswith("id name "):
                self.name = line[len("id name ") :].strip()
            if line.startswith("uciok"):
                break
        self.send("setoption name Threads value 1")
        self.ready()

    def send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def wait_for(self, prefix):
        for line in self.process.stdout:
            if line.startswith(prefix):
                return line
        raise RuntimeError(f"stockfish ended before printing {prefix!r}")

    def ready(self):
        self.send("isready")
        self.wait_for("readyok")

    def perft(self, fen, depth):
        """(nodes, seconds) of one `go perft`."""
        self.send(f"position fen {fen} 0 1")
        self.ready()
        start = time.perf_counter()
        self.send(f"go perft {depth}")
        line = self.wait_for("Nodes searched")
        seconds = time.perf_counter() - start
        return int(line.split(":")[1]), seconds

    def close(self):
        try:
            self.send("quit")
            self.process.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()


def _mnps(nodes, seconds):
    return f"{nodes / seconds / 1e6:.1f} Mnps"


def _position_rows(name, depth, expected, times, nodes, peers):
    """The rows of one position: ours against each peer that ran."""
    rows = []
    for key, label, peer_does, target in peers:
        note = ""
        if nodes["ours"] != expected or nodes[key] != expected:
            note = f"node counts {nodes['ours']} and {nodes[key]}, not {expected}"
        # Same node counts on both sides: the ratio of speeds is that of times.
        rows.append(
            comparison_row(
                f"native perft {depth}, {name}, vs {label}",
                Sample(times["ours"]),
                Sample(times[key]),
                lambda seconds: _mnps(nodes["ours"], seconds),
                peer_does,
                target,
                note,
            )
        )
    return rows


def run(native, stockfish_path, rounds=5, baseline=None, baseline_name="baseline"):
    """The perft rows, and the name that Stockfish gives itself (or None). With
    `baseline`, the native bench program of an earlier commit, each position also gets
    a row of ours against it; the three take turns, one run each per round."""
    rows = []
    stockfish = Stockfish(stockfish_path) if stockfish_path else None
    peers = []
    if baseline:
        peers.append(
            ("baseline", baseline_name, f"native_perft built from {baseline_name}", BASELINE_TARGET)
        )
    if stockfish is not None:
        peers.append(("stockfish", "Stockfish", "Stockfish go perft, 1 thread", TARGET))
    try:
        for name, fen, depth, expected in POSITIONS:
            times = {"ours": [], "baseline": [], "stockfish": []}
            nodes = {}
            for _ in range(rounds):
                nodes["ours"], seconds = ours(native, fen, depth, 1)
                times["ours"].append(seconds)
                if baseline:
                    nodes["baseline"], seconds = ours(baseline, fen, depth, 1)
                    times["baseline"].append(seconds)
                if stockfish is not None:
                    nodes["stockfish"], seconds = stockfish.perft(fen, depth)
                    times["stockfish"].append(seconds)
            if not peers:
                rows.append(
                    Row(
                        work=f"native perft {depth}, {name}",
                        ours=_mnps(nodes["ours"], Sample(times["ours"]).median),
                        peer="(no peer)",
                        note="no peer program",
                    )
                )
            rows.extend(_position_rows(name, depth, expected, times, nodes, peers))
    finally:
        if stockfish is not None:
            stockfish.close()
    return rows, stockfish.name if stockfish else None
