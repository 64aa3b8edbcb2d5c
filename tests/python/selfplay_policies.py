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


# ---------------------------------------------------------------- errors of a policy


def raises_os_error(board, legal_moves, rng):
    raise OSError(5, "the policy's device failed")


@batched
def raises_value_error(batch):
    # A network's input of the wrong size, as a user's policy would get it wrong.
    return batch.observations.reshape(-1, 4671)


class Unpicklable(Exception):
    """An exception that holds what pickle cannot take."""

    def __init__(self, text):
        super().__init__(text)
        self.callback = lambda: None


def raises_unpicklable(board, legal_moves, rng):
    raise Unpicklable("a policy's own error that does not pickle")


class NeedsTwoArguments(Exception):
    """Pickles, but its unpickling calls it with one argument and fails."""

    def __init__(self, text, code):
        super().__init__(text)
        self.code = code


def raises_unrebuildable(board, legal_moves, rng):
    raise NeedsTwoArguments("a policy's own error that does not unpickle", 7)


def raises_eof_error(board, legal_moves, rng):
    raise EOFError("the policy read past the end of its weights")


def exits_the_worker(board, legal_moves, rng):
    os._exit(3)


# ---------------------------------------------------------------- policies with arguments


def nth_move(board, legal_moves, rng, n):
    """The n-th legal move (wrapping): a policy made from a function and an argument."""
    return legal_moves[n % len(legal_moves)]


def scored_by_index(batch, modulus):
    """Scores by move index modulo ``modulus``, uniform where no legal move scores."""
    masks = batch.legal_masks
    scores = np.tile((np.arange(masks.shape[1]) % modulus).astype(np.float64), (len(masks), 1))
    scores[(scores * masks).sum(axis=1) == 0] = 1.0
    return scores


class Network:
    """A per-move policy object, as a network with weights would be: ``name`` and
    ``version`` are what the run's manifest records of it."""

    def __init__(self, n, name=None, version=None):
        self.n = n
        if name is not None:
            self.name = name
        if version is not None:
            self.version = version

    def __call__(self, board, legal_moves, rng):
        return legal_moves[self.n % len(legal_moves)]

    def batch_scores(self, batch):
        """A batched method of the same object."""
        return scored_by_index(batch, self.n + 2)


# ---------------------------------------------------------------- evaluators of a search


def hashed_evaluator(observations, legal_masks):
    """A network stand-in for search runs: logits and values that are fixed functions of
    each observation row, whatever the batch."""
    rows = observations.reshape(len(observations), -1).astype(np.float64)
    weights = np.cos(np.arange(rows.shape[1]) * 0.37)
    s = rows @ weights
    logits = 2.0 * np.sin(np.arange(legal_masks.shape[1])[None, :] * 0.01 * (1 + s[:, None] % 5))
    return logits.astype(np.float32), np.tanh(np.sin(s)).astype(np.float32)


def raising_evaluator(observations, legal_masks):
    raise OSError(5, "the evaluator's device failed")


def wrong_shape_evaluator(observations, legal_masks):
    return np.zeros((len(observations), 3), np.float32), np.zeros(len(observations), np.float32)


def paced_evaluator(observations, legal_masks):
    """The hashed evaluator at a pace (seconds per call, from SELFPLAY_TEST_PACE)."""
    if PACE:
        time.sleep(PACE)
    return hashed_evaluator(observations, legal_masks)


class Evaluator:
    """An evaluator object, as a network with weights would be: its ``name`` and
    ``version`` are what a search run's manifest records of it."""

    def __init__(self, name, version):
        self.name = name
        self.version = version

    def __call__(self, observations, legal_masks):
        return hashed_evaluator(observations, legal_masks)
