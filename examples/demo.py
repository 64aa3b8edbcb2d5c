"""vorlin_chess at work: FEN in and out, its error messages, and perft on the standard
positions through the Python API, with the published node counts beside ours.

    python examples/demo.py            # the standard positions at modest depth
    python examples/demo.py --deep     # one ply deeper each
"""

import argparse
import time

from vorlin_chess import Board, MoveGenerator

from perft_fen import perft

# (name, FEN, depth, published node counts by depth from 1)
POSITIONS = [
    ("start", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -", 4,
     [20, 400, 8902, 197281, 4865609]),
    ("kiwipete", "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq -", 3,
     [48, 2039, 97862, 4085603]),
    ("position 3", "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - -", 4,
     [14, 191, 2812, 43238, 674624]),
    ("position 4", "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq -", 3,
     [6, 264, 9467, 422333]),
    ("position 5", "rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ -", 3,
     [44, 1486, 62379, 2103487]),
    ("position 6", "r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - -", 3,
     [46, 2079, 89890, 3894594]),
]


def show_fen():
    print("FEN in and out")
    for text in ["rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w qkQK - 0 1",
                 "4k3/8/8/8/21P112/8/8/4K3 b - e3"]:
        print(f"  {text!r:62} -> {Board(text).fen()!r}")
    for text in ["rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPX/RNBQKBNR w KQkq -",
                 "8/8/8/8/8/8/8/8 white - -", "8/8/8/8/8/8/8/8 w KQx -", "8/8/8/8/8/8/8/8 w"]:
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
    for name, fen, depth, published in POSITIONS:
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
