"""Policies for the self-play tests, in a module of their own so that worker processes
can import them."""

import os
import time

import numpy as np
from vorlin_chess.selfplay import batched


def first_move(board, legal_moves, rng):
    """Always the first legal move: games that are the same whatever the seed."""
    return legal_moves[0]


def illegal_move(board, legal_moves, rng):
    return "e2e5"


PACE = float(os.environ.get("SELFPLAY_TEST_PACE", "0"))


def paced_random(board, legal_moves, rng):
    """Random moves, at a pace (seconds per move, from SELFPLAY_TEST_PACE) that leaves
    time to interrupt a tiny run in a child process."""
    if PACE:
        time.sleep(PACE)
    return rng.choice(legal_moves)


def index_scores(masks):
    """Scores that depend on the move index alone, zero for every seventh index (and
    uniform where that leaves no legal move a score): a distribution over the legal
    moves that the tests can recompute."""
    scores = np.tile((np.arange(masks.shape[1]) % 7).astype(np.float64), (len(masks), 1))
    empty = (scores * masks).sum(axis=1) == 0
    scores[empty] = 1.0
    return scores


@batched
def by_index(batch):
    return index_scores(batch.legal_masks)


@batched
def lowest_index_with_scores(batch):
    """Plays the lowest legal index and reports the index scores as its targets."""
    return batch.legal_masks.argmax(axis=1), index_scores(batch.legal_masks)
