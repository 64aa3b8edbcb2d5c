"""Random games played side by side by vorlin_chess.game.Game and python-chess, compared
position by position on everything both know."""

import random

import chess
from vorlin_chess.game import Game


def python_chess_termination(outcome):
    return None if outcome is None else (outcome.termination.name, _winner(outcome.winner))


def _winner(color):
    return None if color is None else ("white" if color == chess.WHITE else "black")


def our_termination(outcome):
    return None if outcome is None else (outcome.termination.name, outcome.winner)


def compare_position(game, reference, with_san):
    """The differences between the two at the current position, as (what, ours, theirs),
    and python-chess's outcome without and with a claimed draw."""
    ours = {
        "fen": game.fen(),
        "check": game.is_check(),
        "outcome": our_termination(game.outcome()),
        "claimed": our_termination(game.outcome(claim_draw=True)),
        "repetition 2": game.is_repetition(2),
        "repetition 3": game.is_repetition(3),
        "insufficient": game.is_insufficient_material(),
        "halfmove clock": game.halfmove_clock,
        "fullmove number": game.fullmove_number,
        "moves": sorted(game.legal_moves()),
    }
    plain, claimed = reference.outcome(), reference.outcome(claim_draw=True)
    theirs = {
        "fen": reference.fen(),
        "check": reference.is_check(),
        "outcome": python_chess_termination(plain),
        "claimed": python_chess_termination(claimed),
        "repetition 2": reference.is_repetition(2),
        "repetition 3": reference.is_repetition(3),
        "insufficient": reference.is_insufficient_material(),
        "halfmove clock": reference.halfmove_clock,
        "fullmove number": reference.fullmove_number,
        "moves": sorted(move.uci() for move in reference.legal_moves),
    }
    if with_san:
        sans = {move: reference.san(chess.Move.from_uci(move)) for move in theirs["moves"]}
        ours["san"] = {move: game.san(move) for move in ours["moves"]}
        theirs["san"] = sans
        ours["parse_san"] = {san: game.parse_san(san) for san in sans.values()}
        theirs["parse_san"] = {san: move for move, san in sans.items()}
    found = [(key, ours[key], theirs[key]) for key in theirs if ours[key] != theirs[key]]
    return found, plain, claimed


def play_and_compare(seed, positions, san_every=1, max_plies=400, start=chess.STARTING_FEN):
    """Random games until `positions` positions are compared; SAN of every legal move and
    its reading back on every `san_every`-th position (0: never). Moves that take back
    the move before the last one are favoured, so that positions repeat. Returns the
    positions compared, the mismatches and the terminations seen."""
    rng = random.Random(seed)
    compared = 0
    mismatches = []
    endings = {}
    while compared < positions:
        game, reference = Game(start), chess.Board(start)
        for _ in range(max_plies):
            with_san = san_every > 0 and compared % san_every == 0
            found, plain, claimed = compare_position(game, reference, with_san)
            compared += 1
            if found:
                mismatches.append((reference.fen(), [m.uci() for m in reference.move_stack], found))
                break
            if claimed is not None:
                endings[claimed.termination.name] = endings.get(claimed.termination.name, 0) + 1
            if plain is not None or compared >= positions:
                break
            moves = game.legal_moves()
            move = rng.choice(moves)
            if len(reference.move_stack) >= 2 and rng.random() < 0.15:
                back = reference.move_stack[-2]
                undo = chess.Move(back.to_square, back.from_square).uci()
                if undo in moves:
                    move = undo
            if rng.random() < 0.02 and reference.move_stack:
                # Take one back now and then: pop must restore everything.
                assert game.pop() == reference.pop().uci()
                continue
            game.push(move)
            reference.push_uci(move)
    return compared, mismatches, endings
