"""Writes a PGN file of online-style games for the reading benchmarks: random legal games
of 20 to 160 plies with the tags an online database writes, a `[%clk h:mm:ss]` comment
after every move, and the move text either on one line per game (as the database
exports it) or wrapped at 80 columns (as python-chess writes it).

    python bench/pgn_games.py OUT.pgn [--games 10000] [--seed 19] [--wrap]
"""

import argparse
import random

from vorlin_chess import Board, MoveGenerator
from vorlin_chess.pgn import write_game

NAMES = ["Carlsen, Magnus", "Müller", "Ivanov", "Smith", "Nakamura", "Ødegaard"]
OPENINGS = [("C20", "King's Pawn Game"), ("B01", "Scandinavian Defense"), ("A00", "Van't Kruijs")]
TERMINATIONS = ["Normal", "Time forfeit"]


def _moves(rng, generate):
    board = Board()
    moves = []
    for _ in range(rng.randint(20, 160)):
        legal = generate(board)
        if not legal:
            break
        move = rng.choice(legal)
        board.push(move)
        moves.append(move)
    return moves


def _headers(rng, number):
    eco, opening = rng.choice(OPENINGS)
    return {
        "Event": "Rated Blitz game",
        "Site": f"https://lichess.org/{number:08x}",
        "Date": "2024.01.01",
        "Round": "-",
        "White": rng.choice(NAMES),
        "Black": rng.choice(NAMES),
        "UTCDate": "2024.01.01",
        "UTCTime": f"{rng.randint(0, 23):02d}:{rng.randint(0, 59):02d}:{rng.randint(0, 59):02d}",
        "WhiteElo": str(rng.randint(1200, 2800)),
        "BlackElo": str(rng.randint(1200, 2800)),
        "WhiteRatingDiff": f"{rng.randint(-9, 9):+d}",
        "BlackRatingDiff": f"{rng.randint(-9, 9):+d}",
        "ECO": eco,
        "Opening": opening,
        "TimeControl": "180+0",
        "Termination": rng.choice(TERMINATIONS),
    }


def _clock(seconds):
    return f"[%clk {seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}]"


def write_file(path, games, seed=19, wrap=False):
    """Writes `games` games to `path`; returns the number of plies."""
    rng = random.Random(seed)
    generate = MoveGenerator()
    columns = 80 if wrap else 1 << 30
    plies = 0
    with open(path, "w", encoding="utf-8") as out:
        for number in range(games):
            moves = _moves(rng, generate)
            plies += len(moves)
            left = [180, 180]
            clocks = [[]]
            for ply in range(len(moves)):
                left[ply % 2] = max(0, left[ply % 2] - rng.randint(0, 6))
                clocks.append([_clock(left[ply % 2])])
            result = rng.choice(["1-0", "0-1", "1/2-1/2"])
            text = write_game(
                _headers(rng, number), moves, result=result, comments=clocks, columns=columns
            )
            out.write(text)
            out.write("\n")
    return plies


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out")
    parser.add_argument("--games", type=int, default=10_000)
    parser.add_argument("--seed", type=int, default=19)
    parser.add_argument("--wrap", action="store_true", help="wrap move text at 80 columns")
    args = parser.parse_args()
    plies = write_file(args.out, args.games, args.seed, args.wrap)
    print(f"{args.games} games, {plies} plies")


if __name__ == "__main__":
    main()
