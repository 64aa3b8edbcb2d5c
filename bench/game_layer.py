"""The game layer against python-chess on the same positions: the check and outcome
helpers of vorlin_chess.outcome (is_check also against its CPython floor, the cheapest
call of a C function with one argument that returns a bool, timed the same way), and
vorlin_chess.game.Game's push, san, parse_san, outcome and is_repetition.

Each row first checks that both sides agree on every position it times.

    python bench/game_layer.py    # these rows alone, pinned to one core
"""

import random

import chess
from modules import _row, game_boards
from timing import Passes, interleaved_times
from vorlin_chess import MoveGenerator
from vorlin_chess.game import Game
from vorlin_chess.outcome import is_check, outcome

TARGET = 20  # times faster than python-chess
FLOOR_TARGET = 1 / 3  # within three times the CPython floor


def random_game(seed, plies):
    """The moves of the first seeded random game from the start that lasts `plies`."""
    rng = random.Random(seed)
    while True:
        game, moves = Game(), []
        while len(moves) < plies and game.outcome() is None:
            move = rng.choice(game.legal_moves())
            game.push(move)
            moves.append(move)
        if len(moves) == plies:
            return moves


def game_positions(count, seed=20261219):
    """`count` positions of seeded random games as (Game, chess.Board with its stack,
    the move played next) triples."""
    rng = random.Random(seed)
    triples = []
    while len(triples) < count:
        game, reference = Game(), chess.Board()
        while len(triples) < count and game.outcome() is None:
            move = rng.choice(game.legal_moves())
            triples.append((game.copy(), reference.copy(), move))
            game.push(move)
            reference.push_uci(move)
    return triples


def _loop_row(pairs, repeats, label, ours_call, theirs_call, target, peer_does, note=""):
    """Calls ours_call(board, generate) on each of our boards against theirs_call on each
    python-chess board, both loops written out so that neither pays for a wrapper, each
    pass in a fresh order (timing.Passes)."""
    generate = MoveGenerator()
    passes = Passes(len(pairs))
    next_boards = passes.over([board for board, _ in pairs])
    next_references = passes.over([reference for _, reference in pairs])

    def ours():
        for board in next_boards():
            ours_call(board, generate)

    def theirs():
        for reference in next_references():
            theirs_call(reference)

    t_ours, t_theirs = interleaved_times(ours, theirs, repeats)
    return _row(label, "position", len(pairs), t_ours, t_theirs, target, peer_does, note)


def bench_helper_is_check(pairs, generate, repeats):
    note = next(
        (f"check differs at {r.fen()}" for b, r in pairs if is_check(b, generate) != r.is_check()),
        "",
    )
    return _loop_row(
        pairs,
        repeats,
        "outcome.is_check",
        is_check,
        chess.Board.is_check,
        TARGET,
        "board.is_check()",
        note,
    )


def bench_is_check_floor(pairs, generate, repeats):
    return _loop_row(
        pairs,
        repeats,
        "outcome.is_check vs CPython floor",
        is_check,
        callable,
        FLOOR_TARGET,
        "callable(board): METH_O, returns a bool",
    )


def bench_helper_outcome(pairs, generate, repeats):
    note = ""
    for board, reference in pairs:
        got, want = outcome(board, generate).termination, reference.outcome()
        want_name = want and want.termination.name
        if want_name in ("CHECKMATE", "STALEMATE") and (got is None or got.name != want_name):
            note = f"outcome differs at {reference.fen()}"
            break
    return _loop_row(
        pairs,
        repeats,
        "outcome.outcome",
        outcome,
        chess.Board.outcome,
        TARGET,
        "board.outcome()",
        note,
    )


def _per_triple_row(triples, repeats, label, ours_call, theirs_call, peer_does):
    """Calls ours_call(game, move) against theirs_call(reference, move) on every triple,
    each pass in a fresh order (timing.Passes)."""
    passes = Passes(len(triples))
    next_ours = passes.over([(game, move) for game, _, move in triples])
    next_theirs = passes.over([(reference, move) for _, reference, move in triples])

    def ours():
        for game, move in next_ours():
            ours_call(game, move)

    def theirs():
        for reference, move in next_theirs():
            theirs_call(reference, move)

    t_ours, t_theirs = interleaved_times(ours, theirs, repeats)
    return _row(label, "position", len(triples), t_ours, t_theirs, TARGET, peer_does)


def bench_push(repeats, plies=300):
    moves = random_game(18, plies)
    game, reference = Game(), chess.Board()
    for move in moves:
        game.push(move)
        reference.push_uci(move)
    note = "" if game.fen() == reference.fen() else "positions differ"

    def ours():
        g = Game()
        for move in moves:
            g.push(move)

    def theirs():
        b = chess.Board()
        for move in moves:
            b.push_uci(move)

    t_ours, t_theirs = interleaved_times(ours, theirs, repeats)
    return _row(
        "Game.push (legal, from text)",
        "move",
        plies,
        t_ours,
        t_theirs,
        TARGET,
        "board.push_uci(move)",
        note,
    )


def bench_san(triples, repeats):
    row = _per_triple_row(
        triples,
        repeats,
        "Game.san",
        Game.san,
        lambda b, m: b.san(chess.Move.from_uci(m)),
        "board.san(move)",
    )
    if any(g.san(m) != r.san(chess.Move.from_uci(m)) for g, r, m in triples):
        row.note = "SAN differs"
    return row


def bench_parse_san(triples, repeats):
    sans = [(g, r, r.san(chess.Move.from_uci(m))) for g, r, m in triples]
    row = _per_triple_row(
        sans,
        repeats,
        "Game.parse_san",
        Game.parse_san,
        chess.Board.parse_san,
        "board.parse_san(san)",
    )
    if any(g.parse_san(s) != r.parse_san(s).uci() for g, r, s in sans):
        row.note = "moves differ"
    return row


def bench_game_outcome(triples, repeats):
    row = _per_triple_row(
        triples,
        repeats,
        "Game.outcome()",
        lambda g, _: g.outcome(),
        lambda b, _: b.outcome(),
        "board.outcome()",
    )
    for game, reference, _ in triples:
        ours, theirs = game.outcome(), reference.outcome()
        if (ours and ours.termination.name) != (theirs and theirs.termination.name):
            row.note = f"outcome differs at {reference.fen()}"
            break
    return row


def bench_is_repetition(repeats, plies=300):
    moves = random_game(19, plies)
    game, reference = Game(), chess.Board()
    for move in moves:
        game.push(move)
        reference.push_uci(move)
    note = "" if game.is_repetition() == reference.is_repetition() else "results differ"
    t_ours, t_theirs = interleaved_times(game.is_repetition, reference.is_repetition, repeats)
    return _row(
        f"Game.is_repetition() at ply {plies}",
        "call",
        1,
        t_ours,
        t_theirs,
        TARGET,
        "board.is_repetition()",
        note,
    )


def run(repeats=15, positions=2000):
    pairs = game_boards(positions)
    generate = MoveGenerator()
    triples = game_positions(positions // 2)
    return [
        bench_helper_is_check(pairs, generate, repeats),
        bench_is_check_floor(pairs, generate, repeats),
        bench_helper_outcome(pairs, generate, repeats),
        bench_push(repeats),
        bench_san(triples, repeats),
        bench_parse_san(triples, repeats),
        bench_game_outcome(triples, repeats),
        bench_is_repetition(repeats),
    ]


if __name__ == "__main__":
    from report import format_table, machine_lines
    from run import pin

    for line in machine_lines(pin(None)):
        print(line)
    print(f"peer:    python-chess {chess.__version__}")
    print(format_table(run()))
