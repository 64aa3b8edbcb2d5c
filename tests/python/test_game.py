"""vorlin_chess.game.Game against python-chess: random games compared position by
position, a table of built positions for each way a game ends and each SAN rule, and
every kind of bad input refused with the game left as it was."""

import copy
import os
import pickle
import random

import chess
import pytest
from game_differential import play_and_compare
from vorlin_chess import Board
from vorlin_chess.game import Game
from vorlin_chess.outcome import Termination

START = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"


def reach(fen, moves):
    game, reference = Game(fen), chess.Board(fen)
    for move in moves:
        game.push(move)
        reference.push_uci(move)
    return game, reference


# ------------------------------------------------------------- random games


def test_random_games_agree_with_python_chess():
    compared, mismatches, _ = play_and_compare(seed=18, positions=1000, san_every=1)
    assert mismatches == []
    assert compared == 1000


POSITIONS = int(os.environ.get("VORLIN_GAME_POSITIONS", 1_000_000))
# SAN and its reading back of every legal move, on every n-th of those positions.
SAN_EVERY = int(os.environ.get("VORLIN_GAME_SAN_EVERY", 25))
CHUNKS = 20


@pytest.mark.slow
@pytest.mark.parametrize("chunk", range(CHUNKS))
def test_a_million_positions_agree_with_python_chess(chunk):
    compared, mismatches, endings = play_and_compare(
        seed=1800 + chunk, positions=POSITIONS // CHUNKS, san_every=SAN_EVERY
    )
    print(f"\n{compared} positions, {len(mismatches)} mismatches, endings {endings}")
    assert mismatches == []
    # Every way a game ends in random play comes up in each chunk.
    assert {"CHECKMATE", "THREEFOLD_REPETITION", "FIFTY_MOVES"} <= set(endings)


# ------------------------------------------------------------- built positions

SHUFFLE = ["g1f3", "g8f6", "f3g1", "f6g8"]

# (name, FEN, moves, outcome(), outcome(claim_draw=True))
ENDINGS = [
    ("checkmate", "7k/6Q1/6K1/8/8/8/8/8 b - - 0 1", [], "CHECKMATE", "CHECKMATE"),
    (
        "castling gives mate",
        "4rkr1/4p1p1/8/8/8/8/8/4K2R w K - 0 1",
        ["e1g1"],
        "CHECKMATE",
        "CHECKMATE",
    ),
    ("en passant gives mate", "8/8/8/8/1pp5/kP6/P1K5/8 w - - 0 1", [], None, None),
    ("stalemate", "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", [], "STALEMATE", "STALEMATE"),
    (
        "bare kings",
        "8/8/8/3k4/8/3K4/8/8 w - - 0 1",
        [],
        "INSUFFICIENT_MATERIAL",
        "INSUFFICIENT_MATERIAL",
    ),
    (
        "insufficient material before stalemate",
        "7k/8/6KN/8/8/8/8/8 b - - 0 1",
        [],
        "INSUFFICIENT_MATERIAL",
        "INSUFFICIENT_MATERIAL",
    ),
    (
        "seventy-five moves",
        "4k3/8/8/8/8/8/8/R3K3 w - - 150 90",
        [],
        "SEVENTYFIVE_MOVES",
        "SEVENTYFIVE_MOVES",
    ),
    (
        "mate on the 150th halfmove",
        "7k/8/6K1/8/8/8/8/R7 w - - 149 90",
        ["a1a8"],
        "CHECKMATE",
        "CHECKMATE",
    ),
    ("fifty moves", "4k3/8/8/8/8/8/8/R3K3 w - - 100 60", [], None, "FIFTY_MOVES"),
    ("fifty moves by the next move", "4k3/8/8/8/8/8/8/R3K3 w - - 99 60", [], None, "FIFTY_MOVES"),
    ("only pawn moves at 99", "1r5k/8/8/8/8/8/P7/K7 w - - 99 60", [], None, None),
    ("threefold", START, SHUFFLE * 2, None, "THREEFOLD_REPETITION"),
    ("threefold by the next move", START, (SHUFFLE * 2)[:-1], None, "THREEFOLD_REPETITION"),
    ("twofold", START, SHUFFLE, None, None),
    ("fivefold", START, SHUFFLE * 4, "FIVEFOLD_REPETITION", "FIVEFOLD_REPETITION"),
    # After d2d4 no black pawn can take en passant: the position counts with the ones
    # the knights' shuffle returns to.
    (
        "threefold after a double step",
        "4k3/8/8/8/8/8/3P4/4K1N1 w - - 0 1",
        ["d2d4", "e8d8", "g1f3", "d8e8", "f3g1", "e8d8", "g1f3", "d8e8", "f3g1"],
        None,
        "THREEFOLD_REPETITION",
    ),
    # With a black pawn on e4 the capture is legal right after d2d4, so that position
    # is one of its own and the same moves reach only a twofold repetition (which the
    # next move can make threefold).
    (
        "twofold with a legal en passant",
        "4k3/8/8/8/4p3/8/3P4/4K1N1 w - - 0 1",
        ["d2d4", "e8d8", "g1f3", "d8e8", "f3g1", "e8d8", "g1f3", "d8e8", "f3g1"],
        None,
        "THREEFOLD_REPETITION",
    ),
    (
        "fivefold after a double step",
        "4k3/8/8/8/8/8/3P4/4K1N1 w - - 0 1",
        ["d2d4"] + ["e8d8", "g1f3", "d8e8", "f3g1"] * 4,
        "FIVEFOLD_REPETITION",
        "FIVEFOLD_REPETITION",
    ),
    (
        "no fivefold with a legal en passant",
        "4k3/8/8/8/4p3/8/3P4/4K1N1 w - - 0 1",
        ["d2d4"] + ["e8d8", "g1f3", "d8e8", "f3g1"] * 4,
        None,
        "THREEFOLD_REPETITION",
    ),
]


@pytest.mark.parametrize("name, fen, moves, plain, claimed", ENDINGS, ids=[e[0] for e in ENDINGS])
def test_each_ending_as_python_chess_reads_it(name, fen, moves, plain, claimed):
    game, reference = reach(fen, moves)
    for claim, wanted in [(False, plain), (True, claimed)]:
        result, theirs = game.outcome(claim_draw=claim), reference.outcome(claim_draw=claim)
        assert (theirs and theirs.termination.name) == wanted
        if wanted is None:
            assert result is None
            continue
        assert result.termination is Termination[wanted]
        winner = {None: None, chess.WHITE: "white", chess.BLACK: "black"}[theirs.winner]
        assert result.winner == winner
        assert result.check is game.is_check() is reference.is_check()
        assert result.is_over
    assert game.can_claim_draw() is reference.can_claim_draw()
    for count in (2, 3, 4, 5):
        assert game.is_repetition(count) is reference.is_repetition(count)
    assert game.fen() == reference.fen()


# (name, FEN, move, SAN)
SAN_RULES = [
    ("pawn push", "4k3/8/8/8/8/8/4P3/4K3 w - - 0 1", "e2e4", "e4"),
    ("pawn capture", "4k3/8/8/3p4/4P3/8/8/4K3 w - - 0 1", "e4d5", "exd5"),
    ("en passant", "4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1", "e5d6", "exd6"),
    ("en passant gives check", "8/8/8/8/3pP3/8/3K4/7k b - e3 0 1", "d4e3", "dxe3+"),
    ("promotion with capture and check", "1r2k3/P7/8/8/8/8/8/4K3 w - - 0 1", "a7b8q", "axb8=Q+"),
    ("underpromotion with mate", "5rkr/6pp/8/8/8/8/5P2/K7 w - - 0 1", "f2f3", "f3"),
    ("disambiguation by file", "7k/8/8/8/8/8/8/R4RK1 w - - 0 1", "a1d1", "Rad1"),
    ("disambiguation by rank", "R7/8/8/8/8/8/8/R3K2k w - - 0 1", "a1a4", "R1a4"),
    ("disambiguation by both", "4k3/8/8/8/8/Q7/8/Q1Q1K3 w - - 0 1", "a1b2", "Qa1b2"),
    ("no disambiguation for a pinned twin", "2r1k3/8/8/8/8/8/2N1N3/2K5 w - - 0 1", "e2d4", "Nd4"),
    ("castling", "4k3/8/8/8/8/8/8/R3K2R w KQ - 0 1", "e1c1", "O-O-O"),
    ("castling gives check", "3k4/8/8/8/8/8/8/R3K3 w Q - 0 1", "e1c1", "O-O-O+"),
    ("castling gives mate", "4rkr1/4p1p1/8/8/8/8/8/4K2R w K - 0 1", "e1g1", "O-O#"),
    ("mate", "7k/8/6K1/8/8/8/8/R7 w - - 0 1", "a1a8", "Ra8#"),
]


@pytest.mark.parametrize("name, fen, move, san", SAN_RULES, ids=[s[0] for s in SAN_RULES])
def test_each_san_rule_as_python_chess_writes_it(name, fen, move, san):
    game, reference = reach(fen, [])
    assert reference.san(chess.Move.from_uci(move)) == san
    assert game.san(move) == san
    assert game.parse_san(san) == move
    assert game.push_san(san) == move
    assert game.moves == [move]


# Lenient forms python-chess reads too, and the ones read here only (annotations).
LENIENT = [
    ("Nf3", "g1f3"),
    ("Ng1f3", "g1f3"),
    ("Ngf3", "g1f3"),
    ("N1f3", "g1f3"),
    ("Nxf3", "g1f3"),
    ("Nf3+", "g1f3"),
    ("Nf3#", "g1f3"),
    ("Ng1-f3", "g1f3"),
    ("g1f3", "g1f3"),
    ("e4", "e2e4"),
    ("e2e4", "e2e4"),
    ("Nf3!?", "g1f3"),
    ("e4!", "e2e4"),
    ("e4??", "e2e4"),
]


@pytest.mark.parametrize("text, move", LENIENT)
def test_lenient_san(text, move):
    assert Game().parse_san(text) == move


def test_castling_read_in_each_spelling():
    game = Game("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1")
    for text in ["O-O", "0-0", "O-O+", "0-0#", "e1g1", "e1h1"]:
        assert game.parse_san(text) == "e1g1"
    for text in ["O-O-O", "0-0-0", "e1c1", "e1a1"]:
        assert game.parse_san(text) == "e1c1"


# ------------------------------------------------------------- the rest of the surface


def test_start_and_counters():
    game = Game()
    assert game.fen() == START == game.start_fen
    assert (game.turn, game.halfmove_clock, game.fullmove_number) == ("white", 0, 1)
    assert Game("4k3/8/8/8/8/8/8/4K3 b - -").fen() == "4k3/8/8/8/8/8/8/4K3 b - - 0 1"
    game.push_san("Nf3")
    game.push_san("d5")
    assert (game.turn, game.halfmove_clock, game.fullmove_number) == ("white", 0, 2)
    game.push_san("Ng1")
    assert (game.turn, game.halfmove_clock, game.fullmove_number) == ("black", 1, 2)
    assert game.pop() == "f3g1"
    assert game.moves == ["g1f3", "d7d5"]
    assert game.start_fen == START


def test_board_and_from_board():
    game, _ = reach(START, ["e2e4", "c7c5"])
    board = game.board()
    assert type(board) is Board
    assert board.fen() == "rnbqkbnr/pp1ppppp/8/2p5/4P3/8/PPPP1PPP/RNBQKBNR w KQkq c6"
    again = Game.from_board(board)
    assert again.fen() == "rnbqkbnr/pp1ppppp/8/2p5/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 1"
    assert again.moves == []


@pytest.mark.parametrize(
    "square, piece", [(0, "R"), ("a1", "R"), (4, "K"), ("e8", "k"), (63, "r"), ("e4", None)]
)
def test_piece_at(square, piece):
    assert Game().piece_at(square) == piece


class Index:
    """An int as any object can claim to be one."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("make", [int, Index, "int8", "uint16", "int64"])
def test_integer_arguments_take_anything_with_index(make):
    np = pytest.importorskip("numpy")
    convert = getattr(np, make) if isinstance(make, str) else make
    game = Game()
    assert game.piece_at(convert(4)) == game.piece_at(4) == "K"
    assert game.is_repetition(convert(1)) and not game.is_repetition(convert(2))


def test_copy_equality_repr_and_pickling():
    game, _ = reach(START, ["e2e4", "e7e5", "g1f3"])
    for twin in [
        game.copy(),
        copy.copy(game),
        copy.deepcopy(game),
        pickle.loads(pickle.dumps(game)),
    ]:
        assert twin == game and twin is not game
        assert twin.moves == game.moves and twin.start_fen == game.start_fen
        twin.push("b8c6")
        assert twin != game
    assert repr(game) == f"Game({game.fen()!r})"
    # Equal positions with equal counters are equal, however they were reached.
    assert Game(game.fen()) == game
    assert Game(game.fen().replace(" 1 2", " 3 2")) != game
    assert game != game.board() and game != game.fen()
    with pytest.raises(TypeError):
        hash(game)


def test_pickling_keeps_the_start_and_the_counters():
    game, _ = reach("4k3/8/8/8/8/8/8/R3K3 w Q - 40 30", ["a1a2", "e8d8"])
    again = pickle.loads(pickle.dumps(game))
    assert again.start_fen == "4k3/8/8/8/8/8/8/R3K3 w Q - 40 30"
    assert again.fen() == game.fen() == "3k4/8/8/8/8/8/R7/4K3 w - - 42 31"


def test_help_shows_the_documentation():
    import pydoc

    text = pydoc.plain(pydoc.render_doc(Game))
    assert "legal move" in text and "push_san" in text and "claim_draw" in text
    assert Game.__doc__.startswith("A game of chess")
    assert Game.outcome.__text_signature__ == "($self, claim_draw=False)"


# ------------------------------------------------------------- bad input

BAD_FEN = [
    ("not text", 1, TypeError, "argument 'fen': 'int' object cannot be converted to 'str'"),
    ("malformed", "x w - - 0 1", ValueError, "Invalid fen"),
    ("five fields", "4k3/8/8/8/8/8/8/4K3 w - - 0", ValueError, "six fields, or four"),
    ("bad clock", "4k3/8/8/8/8/8/8/4K3 w - - x 1", ValueError, "invalid halfmove clock"),
    ("no black king", "8/8/8/8/8/8/8/4K3 w - - 0 1", ValueError, "Black has no king"),
    ("pawn on the last rank", "P3k3/8/8/8/8/8/8/4K3 w - - 0 1", ValueError, "first or last rank"),
    ("opposite check", "4k3/4R3/8/8/8/8/8/4K3 w - - 0 1", ValueError, "side not to move"),
    ("castling without rook", "4k3/8/8/8/8/8/8/4K3 w K - 0 1", ValueError, "castling right"),
    ("en passant without double step", "4k3/8/8/8/8/8/8/4K3 w - e6 0 1", ValueError, "en-passant"),
]


@pytest.mark.parametrize("name, fen, error, message", BAD_FEN, ids=[b[0] for b in BAD_FEN])
def test_bad_fen_is_refused(name, fen, error, message):
    with pytest.raises(error, match=message):
        Game(fen)
    if isinstance(fen, str) and name != "five fields":
        # python-chess refuses the text or calls the position invalid.
        try:
            valid = chess.Board(fen).is_valid()
        except ValueError:
            valid = False
        assert not valid


# Placements and castling fields that python-chess refuses, each with what our message
# says; Board's own FEN reading would play most of them on a shifted board.
MALFORMED_FEN = [
    ("a rank of 7 squares", "4k3/8/8/8/8/8/8/4K2 w - - 0 1", "rank 1 .* covers 7 squares"),
    ("a rank of 9 squares", "4k3/8/8/8/8/8/8/4K3p w - - 0 1", "rank 1 .* covers 9 squares"),
    ("7 ranks", "4k3/8/8/8/8/8/4K3 w - - 0 1", "placement has 7 ranks"),
    ("9 ranks", "4k3/8/8/8/8/8/8/8/4K3 w - - 0 1", "placement has 9 ranks"),
    ("two digits in a row", "4k3/8/8/8/8/8/8/44K3 w - - 0 1", "two digits in a row"),
    ("digit 9", "4k3/8/8/8/8/8/9/4K3 w - - 0 1", "holds '9'"),
    ("digit 0", "4k3/8/8/8/8/8/8/04K3 w - - 0 1", "holds '0'"),
    ("a letter that is no piece", "4k3/8/8/8/8/8/8/4K2X w - - 0 1", "holds 'X'"),
    ("castling repeated", "r3k2r/8/8/8/8/8/8/R3K2R w KQkqK - 0 1", "castling field"),
    ("castling black first", "r3k2r/8/8/8/8/8/8/R3K2R w qkQK - 0 1", "castling field"),
    ("three white rights", "r3k2r/8/8/8/8/8/8/R3K2R w KQA - 0 1", "castling field"),
    ("castling with a stray letter", "r3k2r/8/8/8/8/8/8/R3K2R w KQx - 0 1", "castling field"),
]


@pytest.mark.parametrize(
    "fen, message", [c[1:] for c in MALFORMED_FEN], ids=[c[0] for c in MALFORMED_FEN]
)
def test_malformed_fen_is_refused_as_python_chess_refuses_it(fen, message):
    with pytest.raises(ValueError):
        chess.Board(fen)
    with pytest.raises(ValueError, match=f"Invalid fen: .*{message}"):
        Game(fen)


def test_mutated_fens_are_read_only_where_python_chess_reads_a_valid_position():
    """Random edits of FEN text: what Game reads, python-chess reads as the same valid
    position with the same legal moves."""
    rng = random.Random(11)
    starts = [
        "r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R w KQkq - 0 1",
        "rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq e6 0 2",
    ]
    alphabet = "12345678/pnbrqkPNBRQK~-ABCDEFGHabcdefgh0 9x"
    for _ in range(3000):
        text = list(rng.choice(starts))
        for _ in range(rng.randrange(1, 4)):
            at = rng.randrange(len(text))
            if rng.random() < 0.3:
                del text[at]
            else:
                text.insert(at, rng.choice(alphabet))
        fen = "".join(text)
        try:
            game = Game(fen)
        except ValueError:
            continue
        board = chess.Board(fen)
        assert board.is_valid(), fen
        assert game.fen() == board.fen(), fen
        assert sorted(game.legal_moves()) == sorted(m.uci() for m in board.legal_moves), fen


@pytest.mark.parametrize(
    "fen",
    [
        "r3k2r/8/8/8/8/8/8/R3K2R w HAha - 0 1",
        "r3k2r/8/8/8/8/8/8/R3K2R w AHh - 0 1",
        "r3k2r/8/8/8/8/8/8/R3K2R b Qk - 3 9",
        "r3k2r/8/8/8/8/8/8/R3K2R w KK - 0 1",
    ],
)
def test_castling_letters_of_the_corner_rooks_read_as_python_chess_reads_them(fen):
    game = Game(fen)
    board = chess.Board(fen)
    assert game.fen() == board.fen()
    assert sorted(game.legal_moves()) == sorted(m.uci() for m in board.legal_moves)


@pytest.mark.parametrize(
    "fen",
    [
        "4k3/8/8/8/8/8/8/R3K3 w K - 0 1",  # no h1 rook
        "4k3/8/8/8/8/8/8/R4K1R w Q - 0 1",  # the king off e1
        "r3k2r/8/8/8/8/8/8/R3K2R w Bb - 0 1",  # letters of no corner's file
    ],
)
def test_unusable_castling_rights_are_refused_as_python_chess_calls_them_invalid(fen):
    # Game(fen) keeps python-chess's is_valid(); the PGN reader drops such rights.
    assert not chess.Board(fen).is_valid()
    with pytest.raises(ValueError, match="castling right without its king and rook"):
        Game(fen)


def test_from_board_refuses_invalid_positions():
    board = Board("8/8/8/8/8/8/8/4K3 w - -")
    with pytest.raises(ValueError, match="invalid position: Black has no king"):
        Game.from_board(board)
    # A queen moved onto its own pawn shares d2 with it.
    shared = Board("4k3/8/8/8/8/8/3P4/3QK3 w - -")
    shared.push("d1d2")
    with pytest.raises(ValueError, match="two pieces share d2"):
        Game.from_board(shared)
    with pytest.raises(TypeError, match="cannot be converted to 'Board'"):
        Game.from_board(START)


# (call, error, message): each on the game below, which must stay as it was.
BAD_CALLS = [
    (lambda g: g.push("e2e5"), ValueError, "illegal move e2e5: the piece on e2 cannot move"),
    (lambda g: g.push("e8d8"), ValueError, "illegal move e8d8: the piece on e8 is not White"),
    (lambda g: g.push("e3e4"), ValueError, "illegal move e3e4: no piece on e3"),
    (lambda g: g.push("e1g1"), ValueError, "illegal move e1g1: castling needs"),
    (lambda g: g.push("d2d4"), ValueError, "illegal move d2d4: it leaves the king in check"),
    (lambda g: g.push("e2"), ValueError, "e2"),
    (lambda g: g.push(None), TypeError, "argument 'move'"),
    (lambda g: g.push(), TypeError, "missing 1 required positional argument: 'move'"),
    (lambda g: g.push("e2e4", "e7e5"), TypeError, "takes 1 positional argument"),
    (lambda g: g.san("a2a5"), ValueError, "illegal move a2a5"),
    (lambda g: g.push_san("Nc3"), ValueError, "ambiguous SAN 'Nc3'"),
    (lambda g: g.push_san("Qh5"), ValueError, "illegal SAN 'Qh5'"),
    (lambda g: g.push_san("e9"), ValueError, "malformed SAN 'e9'"),
    (lambda g: g.push_san(b"e4"), TypeError, "argument 'san'"),
    (lambda g: g.parse_san("O-O-O"), ValueError, "illegal SAN 'O-O-O'"),
    (lambda g: g.parse_san("--"), ValueError, "illegal SAN '--'"),
    (lambda g: g.piece_at(64), ValueError, "a square is an index 0 to 63"),
    (lambda g: g.piece_at("i1"), ValueError, "a square is an index 0 to 63"),
    (lambda g: g.piece_at(True), TypeError, "argument 'square'"),
    (lambda g: g.piece_at(1.0), TypeError, "argument 'square'"),
    (lambda g: g.is_repetition("3"), TypeError, "argument 'count'"),
    (lambda g: g.outcome(claim_draw=True, x=1), TypeError, "unexpected keyword argument 'x'"),
]


@pytest.mark.parametrize("call, error, message", BAD_CALLS)
def test_bad_calls_raise_and_change_nothing(call, error, message):
    # Knights on b1 and b5 both reach c3; d2 is pinned by the bishop on b4.
    game = Game("4k3/8/8/1N6/1b6/8/3PP3/1N2K3 w - - 3 20")
    before = (game.fen(), game.moves)
    with pytest.raises(error, match=message):
        call(game)
    assert (game.fen(), game.moves) == before


def test_pop_from_the_start():
    game = Game()
    with pytest.raises(IndexError, match="pop from a game without moves"):
        game.pop()
    assert game.fen() == START


def test_game_cannot_be_subclassed_or_changed():
    with pytest.raises(TypeError):
        type("Sub", (Game,), {})
    with pytest.raises(TypeError):
        Game.push = None
    with pytest.raises(TypeError):
        object.__new__(Game)
