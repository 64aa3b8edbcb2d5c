"""Random-policy self-play on one core: positions per second of the native player
(vorlin_chess._native_play), of the Python player (vorlin_chess.selfplay._Player) and
of a python-chess loop doing the same work per position (a random legal move, the
piece planes and the mask of the legal moves), each playing whole games and building
their arrays (not writing shards). The three run in turns, round after round, pinned to
one core; the table gives the median and the 10th-90th percentiles of each, and the
ratios of the rounds.

    python bench/selfplay_native.py [--rounds 7] [--core N] [--max-plies 400]
        [--encoding planes|chess_v6|alphazero] [--move-layout vorlin|alphazero|leela]
"""

import argparse
import gc
import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import chess  # noqa: E402
import numpy as np  # noqa: E402
from report import machine_lines  # noqa: E402
from run import pin  # noqa: E402
from timing import Sample, ratios  # noqa: E402
from vorlin_chess import _native_play, selfplay  # noqa: E402

PIECES = [(piece, colour) for colour in (chess.WHITE, chess.BLACK) for piece in range(1, 7)]
PROMOTIONS = {chess.QUEEN: 0, chess.ROOK: 1, chess.BISHOP: 2, chess.KNIGHT: 3}


def python_chess_games(seed, games, max_plies):
    """The python-chess loop: per position the legal moves, the (12, 64) piece planes,
    the vorlin layout's mask, and a random move; the planes and moves of each game kept
    as a player keeps them. The number of positions."""
    positions = 0
    for number in range(games):
        rng = random.Random(f"{seed}/{number}")
        board = chess.Board()
        kept, moves = [], []
        while len(moves) < max_plies and board.outcome() is None:
            legal = list(board.legal_moves)
            words = np.array([board.pieces_mask(p, c) for p, c in PIECES], dtype="<u8")
            kept.append(np.unpackbits(words.view(np.uint8), bitorder="little").reshape(12, 64))
            mask = np.zeros(4288, np.bool_)
            mask[[policy_index(move) for move in legal]] = True
            move = rng.choice(legal)
            moves.append(policy_index(move))
            board.push(move)
        positions += len(moves)
    return positions


def policy_index(move):
    """vorlin_chess.policy's index of a python-chess move."""
    if move.promotion is None:
        return move.from_square * 64 + move.to_square
    colour = 0 if chess.square_rank(move.to_square) == 7 else 1
    step = chess.square_file(move.to_square) - chess.square_file(move.from_square)
    piece = PROMOTIONS[move.promotion]
    return 4096 + ((piece * 2 + colour) * 8 + chess.square_file(move.from_square)) * 3 + step + 1


def player_games(player_class, config):
    def play():
        arrays = player_class(config).play(0, config.games)
        return len(arrays["move"])

    return play


def timed(play):
    gc.collect()
    start = time.perf_counter()
    positions = play()
    return positions / (time.perf_counter() - start)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--core", type=int, default=None)
    parser.add_argument("--max-plies", type=int, default=400)
    parser.add_argument("--native-games", type=int, default=2000)
    parser.add_argument("--python-games", type=int, default=200)
    parser.add_argument("--chess-games", type=int, default=30)
    parser.add_argument("--games-in-flight", type=int, default=256)
    parser.add_argument("--encoding", default="planes", help="the players' (the loop keeps planes)")
    parser.add_argument("--move-layout", default="vorlin", help="the players' layout")
    args = parser.parse_args()

    pinned = pin(args.core)
    for line in machine_lines(pinned):
        print(line)
    print(f"peer:    python-chess {chess.__version__}")
    print(
        f"games:   random policy, {args.encoding}, {args.move_layout} layout, "
        f"at most {args.max_plies} plies"
    )

    def config(games):
        return selfplay._config(
            games,
            seed=0,
            max_plies=args.max_plies,
            games_per_shard=games,
            games_in_flight=args.games_in_flight,
            encoding=args.encoding,
            move_layout=args.move_layout,
        )

    sides = {
        "native player": player_games(_native_play.NativePlayer, config(args.native_games)),
        "Python player": player_games(selfplay._Player, config(args.python_games)),
        "python-chess loop": lambda: python_chess_games(0, args.chess_games, args.max_plies),
    }
    rates = {name: [] for name in sides}
    for round_number in range(args.rounds):
        # Each round starts with another side: no side always runs on a warm cache.
        names = list(sides)
        names = names[round_number % len(names) :] + names[: round_number % len(names)]
        for name in names:
            rates[name].append(timed(sides[name]))
    print()
    print(f"{'positions/s, one process':<26}{'median':>14}{'p10-p90':>26}")
    for name, values in rates.items():
        sample = Sample(values)
        low, high = sample.spread()
        print(f"{name:<26}{sample.median:>14,.0f}{f'{low:,.0f}-{high:,.0f}':>26}")
    # Times per position, so that the ratio of each round is peer time / native time.
    native = Sample([1 / rate for rate in rates["native player"]])
    for name in ("Python player", "python-chess loop"):
        ratio = ratios(native, Sample([1 / rate for rate in rates[name]]))
        low, high = ratio.spread()
        print(f"native / {name}: median {ratio.median:.1f}x (p10-p90 {low:.1f}-{high:.1f}x)")
    print(f"load:    {', '.join(f'{load:.2f}' for load in os.getloadavg())} at the end")


if __name__ == "__main__":
    main()
