"""Perft through the Python API: the number of move sequences of a given length from a
position, a standard check of a move generator against published counts.

    python examples/perft_fen.py 4                       # the start position, depth 4
    python examples/perft_fen.py 3 r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq -
    python examples/perft_fen.py --divide 2 8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - -

The FEN may be given as one quoted argument or as its separate fields. --divide prints
the count below each legal move of the root position, the usual way to find where two
move generators part.
"""

from __future__ import annotations

import argparse
import sys
import time

from vorlin_chess import Board, MoveGenerator

START_FEN = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -"


def perft(generate: MoveGenerator, board: Board, depth: int) -> int:
    """Leaf nodes of the move tree of the given depth; the last ply is counted in bulk."""
    if depth == 0:
        return 1
    moves = generate(board)
    if depth == 1:
        return len(moves)
    nodes = 0
    for move in moves:
        board.push(move)
        nodes += perft(generate, board, depth - 1)
        board.pop()
    return nodes


def divide(generate: MoveGenerator, board: Board, depth: int) -> list[tuple[str, int]]:
    """The perft count of depth - 1 below each legal move, in the generator's order."""
    counts = []
    for move in generate(board):
        board.push(move)
        counts.append((move, perft(generate, board, depth - 1)))
        board.pop()
    return counts


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("depth", type=int, help="number of plies")
    parser.add_argument("fen", nargs="*", help="the position (default: the start position)")
    parser.add_argument("--divide", action="store_true", help="print the count below each move")
    args = parser.parse_args(argv)
    if args.depth < 0:
        parser.error("depth must not be negative")
    fen = " ".join(args.fen) if args.fen else START_FEN
    try:
        board = Board(fen)
    except ValueError as error:
        print(f"perft_fen.py: {error}", file=sys.stderr)
        raise SystemExit(2) from None

    generate = MoveGenerator()
    start = time.perf_counter()
    if args.divide and args.depth > 0:
        counts = divide(generate, board, args.depth)
        for move, count in counts:
            print(f"{move}: {count}")
        nodes = sum(count for _, count in counts)
        print()
    else:
        nodes = perft(generate, board, args.depth)
    seconds = time.perf_counter() - start
    print(f"fen: {board.fen()}")
    print(f"depth: {args.depth}")
    print(f"nodes: {nodes}")
    print(f"time: {seconds:.3f} s")


if __name__ == "__main__":
    main()
