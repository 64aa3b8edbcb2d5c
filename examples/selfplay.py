"""Random self-play: both sides pick uniformly among the legal moves until the side to
move has none (checkmate or stalemate) or a move cap is reached, then print the final
position as FEN. vorlin_chess knows no fifty-move or repetition rule, so without the cap
a game could go on for a very long time.

    python examples/selfplay.py                        # one game, seed 0
    python examples/selfplay.py --games 5 --seed 42    # five games, reproducible
    python examples/selfplay.py --max-plies 80 --moves # short games, with their moves
    python examples/selfplay.py --fen "k7/8/1Q6/8/8/8/8/7K b - -"
"""

from __future__ import annotations

import argparse
import random
from dataclasses import dataclass

from vorlin_chess import Board, MoveGenerator

START_FEN = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -"


@dataclass
class Game:
    moves: list[str]
    final_fen: str
    no_legal_moves: bool  # False: the game stopped at the move cap


def play(generate: MoveGenerator, rng: random.Random, fen: str, max_plies: int) -> Game:
    """One random game from fen, at most max_plies half-moves long."""
    board = Board(fen)
    moves: list[str] = []
    while True:
        legal = generate(board)
        if not legal:
            return Game(moves, board.fen(), no_legal_moves=True)
        if len(moves) >= max_plies:
            return Game(moves, board.fen(), no_legal_moves=False)
        move = rng.choice(legal)
        board.push(move)
        moves.append(move)


def describe(game: Game) -> str:
    if game.no_legal_moves:
        side = "White" if game.final_fen.split()[1] == "w" else "Black"
        return f"{side} to move has no legal moves"
    return "move cap reached"


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--games", type=int, default=1, help="number of games (default 1)")
    parser.add_argument("--seed", type=int, default=0, help="random seed (default 0)")
    parser.add_argument(
        "--max-plies",
        type=int,
        default=400,
        help="stop a game after this many half-moves (default 400)",
    )
    parser.add_argument("--fen", default=START_FEN, help="starting position (default: the start)")
    parser.add_argument("--moves", action="store_true", help="print the moves of each game")
    args = parser.parse_args(argv)
    if args.games < 0 or args.max_plies < 0:
        parser.error("--games and --max-plies must not be negative")
    try:
        Board(args.fen)
    except ValueError as error:
        parser.error(str(error))

    rng = random.Random(args.seed)
    generate = MoveGenerator()
    for number in range(1, args.games + 1):
        game = play(generate, rng, args.fen, args.max_plies)
        print(f"game {number}: {len(game.moves)} plies, {describe(game)}")
        if args.moves:
            print(f"  moves: {' '.join(game.moves)}")
        print(f"  final: {game.final_fen}")


if __name__ == "__main__":
    main()
