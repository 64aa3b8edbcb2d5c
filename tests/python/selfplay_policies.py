"""Policies for the self-play tests, in a module of their own so that worker processes
can import them."""


def first_move(board, legal_moves, rng):
    """Always the first legal move: games that are the same whatever the seed."""
    return legal_moves[0]


def illegal_move(board, legal_moves, rng):
    return "e2e5"
