"""The native PGN reader on its own (no python-chess, no NumPy): the faults it reports,
comments and positions, the headers filter, hostile input, and the writer's refusals.
The differential and round-trip runs against python-chess are in test_pgn.py."""

import io
import random
import subprocess
import sys

import pytest
from vorlin_chess import pgn


def read_text(text, **options):
    return list(pgn.read_games(io.BytesIO(text.encode("utf-8")), **options))


SMALL = (
    '\ufeff[Event "a \\"b\\""]\r\n[White "Müller"]\r\n\r\n1. e4 { c\r\n d } e5 (1... c5 $1) '
    '2. Nf3!? Nc6 1-0\r\n\r\n% x\n1. d4 ; y\nd5 2. Kxe8 *\n\n[FEN "8/8/8/8 w - - 0 1"]\n\n1. e4\n'
)


def test_errors_name_the_game_the_ply_and_the_move():
    games = read_text("1. e4 *\n\n1. e4 e5 2. Nf3 Nc6 3. Bb5 Kxe4 *\n")
    [error] = games[1].errors
    assert error.ply == 5
    assert str(error) == "game 2, ply 6 (3... Kxe4): illegal SAN 'Kxe4': no legal move matches it"
    assert games[1].moves == ["e2e4", "e7e5", "g1f3", "b8c6", "f1b5"]


def test_faults_of_the_text_get_errors():
    [unclosed] = read_text("1. e4 { never closed\n\ne5")
    assert unclosed.moves == ["e2e4"]
    assert "a comment is not closed: it opens on line 1" in unclosed.errors[0].message
    [open_variation] = read_text("1. e4 ( 1. d4 d5\n\n")
    assert "a variation is not closed" in open_variation.errors[0].message
    games = list(pgn.read_games(io.BytesIO(b"1. e4 e5 \xff\xfe 2. Nf3 *\n\n1. d4 *\n")))
    assert (
        games[0].moves == ["e2e4", "e7e5"]
        and "not UTF-8 text on line 1" in games[0].errors[0].message
    )
    assert games[1].moves == ["d2d4"] and not games[1].errors
    # In an escape line after the last game such bytes are no fault of anything.
    [last] = pgn.read_games(io.BytesIO(b"1. e4 *\n\n% \xff\n"))
    assert last.moves == ["e2e4"] and not last.errors


@pytest.mark.parametrize(
    "tags, error",
    [
        ('[Variant "Atomic"]', "the variant 'Atomic' is not standard chess"),
        ('[FEN "4k3/8/8/8/8/8/8/4K2 w - - 0 1"]', "covers 7 squares"),
        ('[FEN "8/8/8/8/8/8/8/8 w - - 0 1"]', "the board is empty"),
    ],
)
def test_a_refused_start_keeps_its_result_marker(tags, error):
    [game] = read_text(f"{tags}\n\n1. e4 {{ x }} e5 ( 1... d5 0-1 ) 1-0\n", comments=True)
    assert game.result == "1-0"
    assert game.moves == [] and game.comments == [[]]
    [problem] = game.errors
    assert problem.ply == 0 and error in problem.message


def test_problems_are_records_under_their_own_name():
    [game] = read_text("1. e4 Ke3 *")
    [problem] = game.errors
    assert type(problem) is pgn.PgnProblem and not isinstance(problem, BaseException)
    with pytest.warns(DeprecationWarning, match="PgnProblem"):
        assert pgn.PgnError is pgn.PgnProblem
    assert "PgnProblem" in pgn.__all__ and "PgnError" not in pgn.__all__


def test_keeps_comments_per_position_and_the_position_before_each_move():
    [game] = read_text(
        "{ start } 1. e4 { a } { b } e5 ( 1... c5 { skipped } ) 2. Nf3 *", comments=True, fens=True
    )
    assert game.comments == [["start"], ["a", "b"], [], []]
    assert game.fens[0] == "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -"
    assert game.fens[2].startswith("rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w")
    assert read_text("1. e4 { a } *")[0].comments is None


def test_a_headers_filter_skips_games_before_their_moves():
    seen = []

    def strong(headers):
        seen.append(dict(headers))
        return int(headers.get("WhiteElo", 0)) >= 2000

    text = '[WhiteElo "2100"]\n\n1. e4 *\n\n[WhiteElo "1500"]\n\n1. Kxx9 *\n\n1. d4 *\n'
    games = read_text(text, headers_filter=strong)
    assert [game.number for game in games] == [1]
    assert len(seen) == 3
    with pytest.raises(ZeroDivisionError):
        read_text(text, headers_filter=lambda headers: 1 / 0)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: pgn.write_game({}, ["e2e5"]), "illegal move e2e5"),
        (lambda: pgn.write_game({}, ["e9e4"]), "Invalid chess move"),
        (lambda: pgn.write_game({"Bad Name": "x"}), "not a tag name"),
        (lambda: pgn.write_game({"Event": "a\nb"}), "line break"),
        (lambda: pgn.write_game({}, [], fen="8/8/8/8/8/8/8/8 w - - 0 1"), "invalid position"),
        (lambda: pgn.write_game({}, [], result="1-0\r"), "not a game result"),
        (
            lambda: pgn.write_game({}, [], result='1-0"]\n\n1. d4 d5 1-0\n\n[White "M'),
            "not a game result",
        ),
        (lambda: pgn.write_game({"Result": "1-0 {x}"}, []), "not a game result"),
        (lambda: pgn.write_game({"Result": "won"}, []), "not a game result"),
        (lambda: pgn.write_game({"White": 'M"]\n[Black "x'}), "line break"),
    ],
)
def test_write_game_refuses_what_pgn_cannot_hold(call, message):
    with pytest.raises(ValueError, match=message):
        call()


# Hostile input: every case ends in games or errors, never a crash or a hang.


@pytest.mark.parametrize(
    "data, moves",
    [
        # A token ended by bytes that are not UTF-8: the fault comes first, so the token
        # is not read, wherever the chunks are cut.
        (b"1. e4 e5 2. Nf3\xea Nc6 *", ["e2e4", "e7e5"]),
        (b"1. e4 e5 2. Nf3\xea\x80 Nc6 *", ["e2e4", "e7e5"]),
        # A whole multi-byte character ends it like a space.
        (b"1. e4 e5 2. Nf3\xc3\xa9 Nc6 *", ["e2e4", "e7e5", "g1f3", "b8c6"]),
        (b"1. e4 {\xea} e5 {\xe2\x80\xa6\n} 2. Nf3 *", ["e2e4", "e7e5", "g1f3"]),
    ],
)
def test_bytes_after_a_token_read_the_same_in_chunks_of_any_size(data, moves):
    for size in range(1, len(data) + 1):
        [game] = pgn.read_games(io.BytesIO(data), chunk_size=size)
        assert game.moves == moves, size


def test_random_bytes_and_every_truncation_end_cleanly():
    rng = random.Random(5)
    for _ in range(200):
        blob = bytes(rng.randrange(256) for _ in range(rng.randrange(200)))
        try:
            list(pgn.read_games(io.BytesIO(blob)))
        except ValueError as error:
            assert "not UTF-8 text" in str(error)
    small = SMALL.encode("utf-8")
    whole = list(pgn.read_games(io.BytesIO(small)))
    assert [(len(g.moves), len(g.errors)) for g in whole] == [(4, 0), (2, 1), (0, 1)]
    assert whole[0].headers == {"Event": 'a "b"', "White": "Müller"} and whole[0].result == "1-0"
    for end in range(len(small) + 1):
        try:
            games = list(pgn.read_games(io.BytesIO(small[:end])))
        except ValueError as error:
            assert "not UTF-8 text" in str(error)  # a character cut in two at the end
            continue
        assert all(game.number == i + 1 for i, game in enumerate(games))


def test_deep_nesting_is_counted_not_recursed():
    text = "1. e4 " + "( d4 " * 100_000 + ")" * 100_000 + " e5 *"
    [game] = read_text(text)
    assert game.moves == ["e2e4", "e7e5"] and not game.errors


HUNDRED_MB_COMMENT = """
import io, resource
from vorlin_chess import pgn

class Stream(io.RawIOBase):
    def __init__(self):
        chunk = b"x" * (1 << 20)
        self.parts = iter([b'[Event "long"]\\n\\n1. e4 {'] + [chunk] * 100 + [b"} e5 2. Nf3 *\\n"])

    def readable(self):
        return True

    def read(self, size=-1):
        return next(self.parts, b"")

before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
[game] = pgn.read_games(Stream())
assert game.moves == ["e2e4", "e7e5", "g1f3"], game
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
"""


@pytest.mark.slow
def test_a_100_mb_comment_streams_through_in_little_memory():
    grown = subprocess.run(
        [sys.executable, "-c", HUNDRED_MB_COMMENT],
        capture_output=True,
        text=True,
        check=True,
        timeout=120,
    ).stdout
    assert int(grown) < 32 * 1024  # kB: the chunks, never the comment


def test_a_reader_is_not_fed_from_its_own_filter():
    reader = None

    def reenter(headers):
        reader.feed(b"1. e4 *\n")
        return True

    reader = pgn._native.PgnReader(False, reenter, False, 1, 0, False, pgn.PgnGame, pgn.PgnProblem)
    with pytest.raises(RuntimeError, match="borrowed"):
        reader.feed(b'[A "1"]\n\n1. e4 *\n\n')
    with pytest.raises(RuntimeError, match="failed earlier"):
        reader.feed(b"1. e4 *\n")


def test_games_made_by_the_reader_are_plain_records():
    """The reader fills PgnGame's and PgnProblem's slots itself: the records compare,
    hash, pickle and take new values as ones made by their constructors do."""
    import pickle

    [game] = read_text('[White "a"]\n\n{ x } 1. e4 Ke3 *', comments=True, fens=True)
    made = pgn.PgnGame(
        1,
        0,
        1,
        {"White": "a"},
        pgn.START_FEN,
        ["e2e4"],
        ["e4"],
        "*",
        [pgn.PgnProblem(1, game.errors[0].message)],
        [["x"], []],
        [game.fens[0]],
    )
    assert game == made and pickle.loads(pickle.dumps(game)) == made
    assert hash(game.errors[0]) == hash(made.errors[0])
    game.moves.append("e7e5")
    game.headers["Black"] = "b"
    assert game.moves == ["e2e4", "e7e5"] and made.moves == ["e2e4"]


class _Borrowed:
    """A class whose attributes are another class's slot descriptors."""

    __slots__ = ()
    ply = pgn.PgnProblem.ply  # type: ignore[attr-defined]
    message = pgn.PgnProblem.message  # type: ignore[attr-defined]


class _Plain:
    ply = 0
    message = ""


@pytest.mark.parametrize(
    "game_class, problem_class, message",
    [
        ("PgnGame", pgn.PgnProblem, "'game_class'.*cannot be converted to 'type'"),
        (pgn.PgnProblem, pgn.PgnProblem, "PgnProblem has no slot 'number'"),
        (pgn.PgnGame, _Plain, "_Plain has no slot 'ply'"),
        (pgn.PgnGame, _Borrowed, "_Borrowed has no slot 'ply'"),
    ],
)
def test_the_reader_refuses_classes_whose_slots_it_cannot_fill(game_class, problem_class, message):
    with pytest.raises(TypeError, match=message):
        pgn._native.PgnReader(False, None, False, 1, 0, False, game_class, problem_class)


def test_reading_many_games_leaves_no_references_behind():
    """Every field's reference is handed over once: after many games of every kind
    (errors, comments, positions, annotations, a filter) are read and dropped, the
    classes' counts and the interpreter's blocks are where they were."""
    import gc

    text = (
        b'[Event "e"]\n[White "w"]\n[White "v"]\n\n{ a } 1. e4 { [%eval 0.3] [%clk 0:01:00] } '
        b"e5 2. Nf3 Kxe4 *\n\n"
        b'[FEN "8/8/8/8/8/8/8/8 w - - 0 1"]\n\n1. e4 1-0\n\n1. d4 { b } d5 1/2-1/2\n\n'
        b'[Skip "1"]\n\n1. c4 *\n\n'
    ) * 50

    def read_all():
        for chunk_size in (7, 1 << 16):
            games = pgn.read_games(
                io.BytesIO(text),
                comments=True,
                fens=True,
                annotations=True,
                headers_filter=lambda headers: "Skip" not in headers,
                chunk_size=chunk_size,
            )
            assert sum(len(game.errors) for game in games) == 100

    read_all()
    gc.collect()
    counts = sys.getrefcount(pgn.PgnGame), sys.getrefcount(pgn.PgnProblem)
    blocks = sys.getallocatedblocks()
    for _ in range(20):
        read_all()
    gc.collect()
    assert (sys.getrefcount(pgn.PgnGame), sys.getrefcount(pgn.PgnProblem)) == counts
    # 16,000 games were read: a block kept by each game or each error would show here,
    # above what the interpreter's free lists move by.
    assert sys.getallocatedblocks() - blocks < 1000
