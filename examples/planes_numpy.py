"""The piece planes of every position of a game as one NumPy array, the usual input of a
neural network: shape (positions, 12, 64), plane p for piece p in the order
P N B R Q K p n b r q k, element s for square s (a1 = 0, h1 = 7, a8 = 56, h8 = 63).

Needs NumPy: pip install "vorlin_chess[numpy]".

    python examples/planes_numpy.py e2e4 e7e5 g1f3          # the moves of a game
    python examples/planes_numpy.py --random 40 --seed 1     # a random game of 40 plies
    python examples/planes_numpy.py --fen "4k3/8/8/8/8/8/4P3/4K3 w - -" e2e4 --save game.npy
"""

from __future__ import annotations

import argparse
import random
import sys
from collections.abc import Iterable

try:
    import numpy as np
    import numpy.typing as npt
except ImportError:  # pragma: no cover - depends on the environment
    sys.exit('planes_numpy.py needs NumPy: pip install numpy (or "vorlin_chess[numpy]")')

from vorlin_chess import Board, MoveGenerator

START_FEN = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -"
PIECE_LETTERS = "PNBRQKpnbrqk"


def game_planes(moves: Iterable[str], fen: str = START_FEN) -> npt.NDArray[np.bool_]:
    """Planes of the position from fen and of the position after each move, in order.

    Raises ValueError for a bad FEN or move text, as Board and Board.push do.
    """
    board = Board(fen)
    positions = [board.bitboard()]
    for move in moves:
        board.push(move)
        positions.append(board.bitboard())
    return np.array(positions, dtype=np.bool_)


def random_game(plies: int, seed: int, fen: str = START_FEN) -> list[str]:
    """Up to plies random legal moves from fen; fewer if the side to move has none."""
    rng = random.Random(seed)
    generate = MoveGenerator()
    board = Board(fen)
    moves: list[str] = []
    while len(moves) < plies:
        legal = generate(board)
        if not legal:
            break
        moves.append(rng.choice(legal))
        board.push(moves[-1])
    return moves


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("moves", nargs="*", help="moves in coordinate notation, e.g. e2e4")
    parser.add_argument("--fen", default=START_FEN, help="starting position (default: the start)")
    parser.add_argument(
        "--random",
        type=int,
        metavar="PLIES",
        help="play this many random legal moves instead of the given ones",
    )
    parser.add_argument("--seed", type=int, default=0, help="seed for --random (default 0)")
    parser.add_argument("--save", metavar="FILE", help="write the array with numpy.save")
    args = parser.parse_args(argv)

    try:
        moves = (
            random_game(args.random, args.seed, args.fen) if args.random is not None else args.moves
        )
        planes = game_planes(moves, args.fen)
    except ValueError as error:
        parser.error(str(error))

    print(f"positions: {planes.shape[0]}, array shape {planes.shape}, dtype {planes.dtype}")
    counts = planes.sum(axis=2)  # pieces of each kind in each position
    print("ply  " + " ".join(f"{letter:>2}" for letter in PIECE_LETTERS))
    for ply, row in enumerate(counts):
        print(f"{ply:>3}  " + " ".join(f"{int(n):>2}" for n in row))
    if args.save:
        np.save(args.save, planes)
        print(f"saved to {args.save}")


if __name__ == "__main__":
    main()
