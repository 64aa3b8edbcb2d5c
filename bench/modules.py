"""The pure-Python modules beside the extension against python-chess on the same
positions: the batch planes of vorlin_chess.planes against python-chess's fastest route
to a NumPy array (the twelve pieces_mask integers of a board, then numpy.unpackbits).
The game layer's rows are in game_layer.py.

Each row first checks that both sides agree on every position it times.
"""

import random

import chess
import numpy as np
from report import Row
from timing import Passes, format_seconds, interleaved_times, ratios
from vorlin_chess import Board, MoveGenerator
from vorlin_chess.planes import planes

PIECE_ORDER = [
    (kind, color)
    for color in (chess.WHITE, chess.BLACK)
    for kind in range(chess.PAWN, chess.KING + 1)
]


def game_boards(count, seed=20261218, max_plies=300):
    """`count` positions of seeded random games from the start played to their end,
    as pairs of our Board and python-chess's, checkmates and stalemates included."""
    rng = random.Random(seed)
    generate = MoveGenerator()
    pairs = []
    while len(pairs) < count:
        board, reference = Board(), chess.Board()
        for _ in range(max_plies):
            pairs.append((board.copy(), reference.copy(stack=False)))
            moves = generate(board)
            if not moves or len(pairs) == count:
                break
            move = rng.choice(moves)
            board.push(move)
            reference.push_uci(move)
    return pairs


def peer_planes(boards):
    """python-chess's route: per board the twelve piece masks as one uint64 array,
    unpacked to (12, 64) bits, a1 first."""
    out = np.empty((len(boards), 12, 64), dtype=np.bool_)
    for index, board in enumerate(boards):
        masks = np.array(
            [board.pieces_mask(kind, color) for kind, color in PIECE_ORDER], dtype=np.uint64
        )
        out[index] = np.unpackbits(masks.view(np.uint8), bitorder="little").reshape(12, 64)
    return out


def _row(work, unit, items, ours, theirs, target, peer_does, note=""):
    """A table row from the Samples of both sides, each time covering `items` items."""
    per_round = ratios(ours, theirs)
    return Row(
        work=work,
        ours=f"{format_seconds(ours.median / items)}/{unit}",
        peer=f"{format_seconds(theirs.median / items)}/{unit}",
        peer_does=peer_does,
        ratio=per_round.median,
        ratio_spread=per_round.spread(),
        best_ratio=theirs.best / ours.best,
        target=target,
        note=note,
    )


def bench_planes_batch(pairs, repeats):
    ours_boards = [board for board, _ in pairs]
    their_boards = [reference for _, reference in pairs]
    note = ""
    if not np.array_equal(planes(ours_boards), peer_planes(their_boards)):
        note = "planes differ"
    elif not np.array_equal(
        planes(ours_boards), np.array([b.bitboard() for b in ours_boards], dtype=bool)
    ):
        note = "planes differ from bitboard()"

    # Each batch in a fresh order, the same orders on both sides (timing.Passes).
    passes = Passes(len(pairs))
    next_ours, next_theirs = passes.over(ours_boards), passes.over(their_boards)
    t_ours, t_theirs = interleaved_times(
        lambda: planes(next_ours()), lambda: peer_planes(next_theirs()), repeats
    )
    return _row(
        "NumPy planes, batch (N, 12, 64)",
        "position",
        len(pairs),
        t_ours,
        t_theirs,
        5,
        "pieces_mask per piece, numpy.unpackbits",
        note,
    )


def run(repeats=15, positions=2000):
    pairs = game_boards(positions)
    return [bench_planes_batch(pairs, repeats)]


if __name__ == "__main__":
    from report import format_table

    print(format_table(run()))
