"""Native perft speed of the chess core against Stockfish's `go perft`.

Both count the last ply in bulk (the number of legal moves, without making them) and
run on one thread. Our side is bench/native_perft.cpp, which times itself; Stockfish
is started once, and each `go perft` is timed from sending the command to reading its
"Nodes searched" line, so that process start-up and network loading are not counted.
The two take turns, one run each per round, on the start position, Kiwipete and
positions 3 to 6 of the usual perft set; each row gives the medians of the rounds.
"""

import re
import subprocess
import time

from published import ALL_PERFT_POSITIONS, KIWIPETE, KIWIPETE_COUNTS, START, START_COUNTS
from report import Row
from timing import Sample, ratios

# (name, FEN, depth, published node count)
POSITIONS = [
    ("start", START, 6, START_COUNTS[5]),
    ("Kiwipete", KIWIPETE, 5, KIWIPETE_COUNTS[4]),
] + [
    (f"position {n}", ALL_PERFT_POSITIONS[f"position{n}"][0], depth,
     ALL_PERFT_POSITIONS[f"position{n}"][1][depth - 1])
    for n, depth in [(3, 7), (4, 5), (5, 5), (6, 5)]
]

# Ours must at least match the peer's speed.
TARGET = 1.0


def ours(native, fen, depth, repeats):
    """(nodes, best seconds) from the native bench program."""
    out = subprocess.run([native, "--repeat", str(repeats), str(depth), fen], check=True,
                         capture_output=True, text=True).stdout
    match = re.search(r"nodes (\d+) seconds ([0-9.]+)", out)
    if not match:
        raise RuntimeError(f"unexpected output from {native}: {out!r}")
    return int(match.group(1)), float(match.group(2))


class Stockfish:
    def __init__(self, path):
        self.process = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, bufsize=1)
        self.send("uci")
        self.name = "Stockfish"
        for line in self.process.stdout:
            if line.startswith("id name "):
                self.name = line[len("id name "):].strip()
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


def run(native, stockfish_path, rounds=5):
    """The perft rows, and the name that Stockfish gives itself (or None)."""
    rows = []
    stockfish = Stockfish(stockfish_path) if stockfish_path else None
    try:
        for name, fen, depth, expected in POSITIONS:
            work = f"native perft {depth}, {name}"
            peer_does = "Stockfish go perft, 1 thread"
            # Turns of one run each, so that both sides see the same machine.
            our_times, their_times = [], []
            our_nodes = their_nodes = None
            for _ in range(rounds):
                our_nodes, seconds = ours(native, fen, depth, 1)
                our_times.append(seconds)
                if stockfish is not None:
                    their_nodes, seconds = stockfish.perft(fen, depth)
                    their_times.append(seconds)
            our_sample = Sample(our_times)
            if stockfish is None:
                rows.append(Row(work=work, ours=_mnps(our_nodes, our_sample.median),
                                peer="(no stockfish)", peer_does=peer_does, target=TARGET,
                                note="Stockfish missing"))
                continue
            their_sample = Sample(their_times)
            note = ""
            if our_nodes != expected or their_nodes != expected:
                note = f"node counts {our_nodes} and {their_nodes}, not {expected}"
            # Same node counts on both sides: the ratio of speeds is that of times.
            per_round = ratios(our_sample, their_sample)
            rows.append(Row(
                work=work,
                ours=_mnps(our_nodes, our_sample.median),
                peer=_mnps(their_nodes, their_sample.median),
                peer_does=peer_does,
                ratio=per_round.median,
                ratio_spread=per_round.spread(),
                best_ratio=their_sample.best / our_sample.best,
                target=TARGET,
                note=note,
            ))
    finally:
        if stockfish is not None:
            stockfish.close()
    return rows, stockfish.name if stockfish else None
