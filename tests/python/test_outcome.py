"""vorlin_chess.outcome against python-chess: check, checkmate, stalemate and repetition
on built positions aimed at the ways a check hides, and on every position of random
games."""

import random

import chess
import outcome_reference
import pytest
from positions import START_FEN, TRICKY_FENS
from vorlin_chess import Board
from vorlin_chess.outcome import (
    Outcome,
    Termination,
    expand_placement,
    is_check,
    outcome,
    position_key,
)

# (name, FEN, moves played to reach the position, check, termination)
BUILT = [
    ("double check", "4k3/8/8/1B6/8/8/8/4R1K1 b - -", [], True, None),
    ("check by a piece pinned to its king", "k1K5/1b6/8/8/8/8/8/7Q w - -", [], True, None),
    ("pinned piece, other side to move", "k1K5/1b6/8/8/8/8/8/7Q b - -", [], False, None),
    ("check by en passant", "8/2kp4/8/4P3/8/8/8/4K3 b - -", ["d7d5", "e5d6"], True, None),
    ("discovered by en passant", "8/2p5/8/RP5k/8/8/8/4K3 b - -", ["c7c5", "b5c6"], True, None),
    ("discovered check", "8/6k1/8/8/3N4/8/1B6/4K3 w - -", ["d4b5"], True, None),
    ("knight and bishop double", "8/6k1/8/8/3N4/8/1B6/4K3 w - -", ["d4f5"], True, None),
    ("line blocked by the checker's king", "8/8/8/8/8/8/8/R2K3k b - -", [], False, None),
    ("pawn check", "4k3/3P4/8/8/8/8/8/4K3 b - -", [], True, None),
    ("promotion gives check", "7k/3P4/8/8/8/8/8/K7 w - -", ["d7d8q"], True, None),
    ("underpromotion gives check", "8/3P4/4k3/8/8/8/8/K7 w - -", ["d7d8n"], True, None),
    ("kings side by side", "8/8/8/3kK3/8/8/8/8 w - -", [], True, None),
    ("no king to attack", "8/8/8/8/8/8/8/R6k w - -", [], False, None),
    ("checkmate", "7k/6Q1/6K1/8/8/8/8/8 b - -", [], True, Termination.CHECKMATE),
    ("back-rank mate", "6k1/5ppp/8/8/8/8/8/R5K1 w - -", ["a1a8"], True, Termination.CHECKMATE),
    ("stalemate", "7k/5Q2/6K1/8/8/8/8/8 b - -", [], False, Termination.STALEMATE),
    ("castled into a check-free square", "4k3/8/8/8/8/8/8/4K2R w K -", ["e1g1"], False, None),
]


def reach(fen, moves):
    board, reference = Board(fen), chess.Board(fen)
    for move in moves:
        board.push(move)
        reference.push_uci(move)
    return board, reference


def expected_termination(reference):
    if reference.is_checkmate():
        return Termination.CHECKMATE
    if reference.is_stalemate():
        return Termination.STALEMATE
    return None


def repetitions_of(reference):
    count = 1
    while reference.is_repetition(count + 1):
        count += 1
    return count


@pytest.mark.parametrize("name, fen, moves, check, termination", BUILT, ids=[b[0] for b in BUILT])
def test_built_positions(mg, name, fen, moves, check, termination):
    board, reference = reach(fen, moves)
    assert is_check(board, mg) is check is reference.is_check()
    result = outcome(board, mg)
    assert result.check is check
    assert result.termination is termination is expected_termination(reference)
    assert result.is_over is (termination is not None)
    winner = None
    if termination is Termination.CHECKMATE:
        winner = "black" if board.turn() == "white" else "white"
    assert result.winner == winner
    assert result.repetitions == 1


def test_outcome_reuses_the_callers_moves(mg):
    board = Board("7k/5Q2/6K1/8/8/8/8/8 b - -")
    # Handed an empty move list, the position reads as stalemate without a generator call.
    assert outcome(board, mg, legal_moves=[]).termination is Termination.STALEMATE
    assert outcome(board, mg, legal_moves=mg(board)) == outcome(board, mg)
    assert board.fen() == "7k/5Q2/6K1/8/8/8/8/8 b - -"


def test_repetitions_by_knight_shuffle(mg):
    board, reference = Board(), chess.Board()
    earlier = []
    counts = []
    for move in ["g1f3", "g8f6", "f3g1", "f6g8"] * 3:
        earlier.append(board.fen())
        board.push(move)
        reference.push_uci(move)
        counts.append(outcome(board, mg, earlier).repetitions)
        assert counts[-1] == repetitions_of(reference)
    assert counts[3::4] == [2, 3, 4]
    # Boards count as well as FEN text, and a generator is read once.
    boards = [Board(fen) for fen in earlier]
    assert outcome(board, mg, boards).repetitions == 4
    assert outcome(board, mg, iter(earlier)).repetitions == 4


def test_en_passant_target_counts_only_when_the_capture_is_legal(mg):
    # After d2d4 no black pawn can take: the position equals the one reached by
    # shuffling the kings, and the repetition rule reads it as the same.
    board, reference = reach("4k3/8/8/8/8/8/3P4/4K3 w - -", [])
    earlier = []
    for move in ["d2d4", "e8d8", "e1e2", "d8e8", "e2e1", "e8d8", "e1e2", "d8e8", "e2e1"]:
        earlier.append(board.fen())
        board.push(move)
        reference.push_uci(move)
    assert outcome(board, mg, earlier).repetitions == repetitions_of(reference) == 3
    # A black pawn on e4 can take d3 en passant: the position right after d2d4 is then
    # a position of its own.
    fen = "4k3/8/8/8/4p3/8/3P4/4K3 w - -"
    board = Board(fen)
    board.push("d2d4")
    assert position_key(board, mg).endswith(" d3")
    assert position_key(board.fen(), mg) == position_key(board, mg)
    board = Board(fen.replace("4p3", "p7"))
    board.push("d2d4")
    assert position_key(board, mg).endswith(" -")


# Black may take en passant on e3, so the listed legal moves are read for a repetition.
EN_PASSANT_FEN = "4k3/8/8/8/3pP3/8/8/4K3 b - e3 0 1"


@pytest.mark.parametrize(
    "given, param",
    [
        ({"positions": [1]}, "positions"),
        ({"positions": [Board(), b"fen"]}, "positions"),
        ({"positions": [Board(EN_PASSANT_FEN)], "legal_moves": [1]}, "legal_moves"),
    ],
)
def test_outcome_type_errors_name_their_parameter(mg, given, param):
    with pytest.raises(TypeError, match=f"^argument '{param}': '"):
        outcome(Board(EN_PASSANT_FEN), mg, **given)


def test_outcome_type(mg):
    result = Outcome(Termination.CHECKMATE, "white", 1, True)
    assert result.is_over
    # The native helper's result is the same dataclass, equal field by field.
    made = outcome(Board("7k/6Q1/6K1/8/8/8/8/8 b - -"), mg)
    assert type(made) is Outcome and made == result and hash(made) == hash(result)
    assert repr(made) == repr(result)
    with pytest.raises(TypeError, match="cannot be converted to 'MoveGenerator'"):
        outcome(Board(), None)
    with pytest.raises(TypeError, match="cannot be converted to 'MoveGenerator'"):
        is_check(Board(), lambda board: [])
    with pytest.raises(AttributeError):
        result.check = False  # frozen


def play_and_compare(mg, rng, fen, positions_wanted, max_plies=300):
    """Random games from fen compared position by position with python-chess; returns
    the positions compared, the mismatches and how many games ended in each way."""
    compared = 0
    mismatches = []
    endings = {Termination.CHECKMATE: 0, Termination.STALEMATE: 0}
    while compared < positions_wanted:
        board, reference = Board(fen), chess.Board(fen)
        earlier = []
        for _ in range(max_plies):
            moves = mg(board)
            got = outcome(board, mg, earlier, moves)
            want = (
                reference.is_check(),
                expected_termination(reference),
                repetitions_of(reference),
            )
            compared += 1
            if (got.check, got.termination, got.repetitions) != want or is_check(board, mg) != want[
                0
            ]:
                mismatches.append((board.fen(), got, want))
            if not moves:
                endings[got.termination] += 1
                break
            earlier.append(board.fen())
            move = rng.choice(moves)
            board.push(move)
            reference.push_uci(move)
    return compared, mismatches, endings


GAME_STARTS = [START_FEN, *TRICKY_FENS[:8], "4k3/8/8/8/8/8/8/R3K2R w KQ -"]


def test_random_games_agree_with_python_chess(mg):
    rng = random.Random(14)
    total = 0
    for fen in GAME_STARTS:
        compared, mismatches, _ = play_and_compare(mg, rng, fen, 300)
        assert mismatches == []
        total += compared
    assert total >= 3000


@pytest.mark.slow
def test_fifty_thousand_positions_agree_with_python_chess(mg):
    rng = random.Random(2026)
    compared, mismatches, endings = play_and_compare(mg, rng, START_FEN, 50_000)
    print(f"\n{compared} positions compared, {len(mismatches)} mismatches, endings {endings}")
    assert mismatches == []
    assert compared >= 50_000
    # The games reach both kinds of end, and every one of them was compared.
    assert endings[Termination.CHECKMATE] > 0 and endings[Termination.STALEMATE] > 0


# ------------------------------------------------------------- positions python-chess lacks

ODD_STARTS = [
    "k6K/8/8/8/8/8/8/K6k w - -",  # two kings a side
    "8/8/8/3q4/8/8/8/8 w - -",  # no kings
    "4k3/pppppppp/8/8/8/8/PPPPPPPP/4K3 w - -",
    START_FEN,
]


def random_odd_positions(mg, rng, count):
    """Boards reached by any moves at all: pieces onto their own, kings taken, pawns on
    the last rank, double steps that leave an en-passant target. Yields each board with
    the FEN text of the ones before it."""
    made = 0
    while made < count:
        board = Board(rng.choice(ODD_STARTS))
        earlier = []
        for _ in range(40):
            yield board, earlier
            made += 1
            pieces = [s for s, c in enumerate(expand_placement(board.fen().split()[0])) if c != "."]
            if not pieces:
                break
            legal = mg(board)
            if legal and rng.random() < 0.5:
                move = rng.choice(legal)
            else:
                origin = pieces[rng.randrange(len(pieces))] ^ 56
                target = rng.randrange(64)
                move = "abcdefgh"[origin & 7] + str(origin // 8 + 1)
                move += "abcdefgh"[target & 7] + str(target // 8 + 1)
                if target // 8 in (0, 7):
                    move += "q"
            earlier.append(board.fen() if rng.random() < 0.5 else board.copy())
            try:
                board.push(move)
            except ValueError:
                earlier.pop()


def check_odd_positions(mg, seed, count):
    rng = random.Random(seed)
    mismatches = []
    for board, earlier in random_odd_positions(mg, rng, count):
        ours = outcome(board, mg, earlier)
        theirs = outcome_reference.outcome(board, mg, earlier)
        if ours != theirs or is_check(board, mg) != outcome_reference.is_check(board, mg):
            mismatches.append((board.fen(), ours, theirs))
    return mismatches


def test_odd_positions_read_as_before(mg):
    assert check_odd_positions(mg, seed=5, count=600) == []


@pytest.mark.slow
def test_many_odd_positions_read_as_before(mg):
    assert check_odd_positions(mg, seed=6, count=30_000) == []
