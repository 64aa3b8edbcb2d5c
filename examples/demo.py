"""vorlin_chess at work: FEN in and out, its error messages, and perft on the standard
positions through the Python API, with the published node counts beside ours.

    python examples/demo.py            # the standard positions at modest depth
    python examples/demo.py --deep     # one ply deeper each
"""

import argparse
import time
from pathlib import Path

from perft_fen import perft
from vorlin_chess import Board, MoveGenerator

# The published counts, from the perft file that the tests read too.
PERFT_FILE = Path(__file__).resolve().parents[1] / "tests" / "data" / "perft.epd"

# (name in the perft file, name shown, depth)
POSITIONS = [
    ("start", "start", 4),
    ("kiwipete", "kiwipete", 3),
    ("position3", "position 3", 4),
    ("position4", "position 4", 3),
    ("position5", "position 5", 3),
    ("position6", "position 6", 3),
]


def read_perft_file(path=PERFT_FILE):
    """{id: (FEN, [published count at depth 1, 2, ...])} from lines of
    "FEN ;id NAME ;D1 N1 ;D2 N2 ..."; lines starting with # are comments."""
    positions = {}
    for line in path.read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            fen, *operations = (part.split() for part in line.split(";"))
            fields = dict(operations)
            counts = [int(fields[f"D{d}"]) for d in range(1, len(fields))]
            positions[fields["id"]] = (" ".join(fen), counts)
    return positions


def show_fen():
    print("FEN in and out")
    for text in [
        "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w qkQK - 0 1",
        "4k3/8/8/8/21P112/8/8/4K3 b - e3",
    ]:
        print(f"  {text!r:62} -> {Board(text).fen()!r}")
    for text in [
        "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPX/RNBQKBNR w KQkq -",
        "8/8/8/8/8/8/8/8 white - -",
        "8/8/8/8/8/8/8/8 w KQx -",
        "8/8/8/8/8/8/8/8 w",
    ]:
        try:
            Board(text)
        except ValueError as error:
            print(f"  {text!r:62} -> ValueError: {error}")
    board = Board()
    for move in ["e2e4", "e7e5", "g1f3"]:
        board.push(move)
    print(f"  after e2e4 e7e5 g1f3: {board.fen()!r}, {board.turn()} to move")
    try:
        board.push("e9e4")
    except ValueError as error:
        print(f"  push('e9e4') -> ValueError: {error}")


def run_perft(deep):
    generate = MoveGenerator()
    print("\nperft through the Python API")
    print(f"  {'position':12} {'depth':>5} {'nodes':>10} {'published':>10} {'nodes/s':>12}")
    all_match = True
    published_counts = read_perft_file()
    for key, name, depth in POSITIONS:
        fen, published = published_counts[key]
        depth += deep
        board = Board(fen)
        start = time.perf_counter()
        nodes = perft(generate, board, depth)
        seconds = time.perf_counter() - start
        expected = published[depth - 1]
        all_match &= nodes == expected
        mark = "" if nodes == expected else "  MISMATCH"
        print(f"  {name:12} {depth:>5} {nodes:>10} {expected:>10} {nodes / seconds:>12,.0f}{mark}")
    return all_match


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--deep", action="store_true", help="one ply deeper on every position")
    args = parser.parse_args()
    show_fen()
    if not run_perft(1 if args.deep else 0):
        raise SystemExit("perft counts differ from the published ones")


if __name__ == "__main__":
    main()
