"""One piece of the Python API work in a loop, with no peer, for a profiler to watch.

    valgrind --tool=callgrind python bench/profile_driver.py legal_moves 50
    perf record -g python bench/profile_driver.py bitboard 500

The positions come from seeded random games played with vorlin_chess itself, so the
profile shows nothing of python-chess.
"""

import random
import sys

from published import KIWIPETE
from vorlin_chess import Board, MoveGenerator


def positions(gen, count=300, seed=20240601, max_plies=120):
    rng = random.Random(seed)
    fens = []
    while len(fens) < count:
        board = Board()
        for _ in range(max_plies):
            fens.append(board.fen())
            if len(fens) == count:
                break
            moves = gen(board)
            if not moves:
                break
            board.push(rng.choice(moves))
    return [Board(fen) for fen in fens]


def perft(gen, board, depth):
    if depth == 0:
        return 1
    nodes = 0
    for move in gen(board):
        board.push(move)
        nodes += perft(gen, board, depth - 1)
        board.pop()
    return nodes


def main():
    work = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    gen = MoveGenerator()
    boards = positions(gen)
    if work == "legal_moves":
        for _ in range(rounds):
            for board in boards:
                gen(board)
    elif work == "bitboard":
        for _ in range(rounds):
            for board in boards:
                board.bitboard()
    elif work == "perft":
        board = Board(KIWIPETE)
        for _ in range(rounds):
            perft(gen, board, 3)
    else:
        sys.exit(f"unknown work {work!r}: legal_moves, bitboard or perft")


if __name__ == "__main__":
    main()
