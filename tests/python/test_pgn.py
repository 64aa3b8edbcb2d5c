"""The PGN reader against python-chess's read_game on a built corpus, the writer's round
trip through python-chess, the sources it reads from, a 100 MB comment, and the
converter. The reader's own faults and hostile input are in test_pgn_reader.py."""

import bz2
import errno
import gzip
import importlib
import io
import json
import os
import random
import re
import resource
import signal
import subprocess
import sys
import time
import zipfile
from pathlib import Path

import chess
import chess.pgn
import pgn_corpus
import pytest
from processes import alive, descendants, run_script
from vorlin_chess import pgn

np = pytest.importorskip("numpy")


def read_text(text, **options):
    """The games of ``text``, with their evaluations and clocks unless told otherwise."""
    options.setdefault("annotations", True)
    return list(pgn.read_games(io.BytesIO(text.encode("utf-8")), **options))


def their_annotations(game):
    """python-chess's eval() (from White's side) and clock() of each mainline move."""
    evals, clocks = [], []
    for node in game.mainline():
        score = node.eval()
        evals.append(None if score is None else (score.white().score(), score.white().mate()))
        clocks.append(node.clock())
    return evals, clocks


def assert_same_game(ours, theirs, label="", sans_from_python_chess=False):
    """Headers, start position, mainline, result and the ply of the first fault as
    python-chess reads them. Null moves, which python-chess plays, are a fault here.
    Where python-chess wrote the moves, the SAN as written is its SAN too."""
    headers = {**pgn.ROSTER, **ours.headers, "Result": ours.result}
    assert headers == dict(theirs.headers), label
    their_moves = [move.uci() for move in theirs.mainline_moves()]
    if "0000" in their_moves:
        ply = their_moves.index("0000")
        assert ours.moves == their_moves[:ply], label
        assert ours.errors and ours.errors[0].ply == ply, label
        assert "null move" in ours.errors[0].message, label
        return
    assert ours.moves == their_moves, label
    if ours.evals is not None:
        assert (ours.evals, ours.clocks) == their_annotations(theirs), label
    assert bool(ours.errors) == bool(theirs.errors), (label, ours.errors, theirs.errors)
    if ours.errors:
        assert ours.errors[0].ply == len(their_moves), label
        assert f"game {ours.number}, ply {len(their_moves) + 1}" in ours.errors[0].message
    else:
        assert ours.fen == theirs.board().fen(), label
    if sans_from_python_chess and not any("FEN tag" in error.message for error in ours.errors):
        board = theirs.board()
        for move, san in zip(theirs.mainline_moves(), ours.san):
            assert board.san(move).rstrip("+#") == san, label
            board.push(move)


def assert_same_corpus(text, sans_from_python_chess=False):
    ours = read_text(text)
    theirs = pgn_corpus.python_chess_games(text)
    assert len(ours) == len(theirs)
    for index, (mine, other) in enumerate(zip(ours, theirs)):
        assert mine.number == index + 1
        assert_same_game(mine, other, f"game {index + 1}", sans_from_python_chess)
    return ours


@pytest.fixture(scope="module")
def corpus_text():
    return pgn_corpus.corpus(60, seed=19)


def test_reads_the_corpus_as_python_chess_does(corpus_text):
    games = assert_same_corpus(corpus_text, sans_from_python_chess=True)
    # The corpus holds what it should: faults, set-ups, comments, games without tags.
    assert any(game.errors for game in games)
    assert any(game.fen != pgn.START_FEN for game in games if not game.errors)
    assert any(not game.headers for game in games)


@pytest.mark.slow
@pytest.mark.parametrize("seed", range(4))
def test_reads_a_larger_corpus_as_python_chess_does(seed):
    assert_same_corpus(pgn_corpus.corpus(600, seed=1000 + seed), sans_from_python_chess=True)


# Built cases for each construct, each against python-chess.
CASES = {
    "three dots and suffixes": "1. e4 e5 2. Nf3!? Nc6?? 3. Bb5 $1 a6 *",
    "move numbers glued on": "1.e4 e5 2.Nf3 Nc6 3...a6 1-0",
    "long algebraic and 0-0": "1. e2e4 e7e5 2. Ng1f3 Nb8c6 3. Bf1c4 Bf8c5 4. 0-0 d6 *",
    "nested variations": (
        "1. e4 (1. d4 d5 (1... Nf6 2. c4) 2. c4) 1... e5 (1... c5 2. Nf3 (2. c3)) 2. Nf3 *"
    ),
    "a variation before any move": "(1. d4) 1. e4 e5 *",
    "comments across lines": "1. e4 { one\n\ntwo } e5 {x} 2. Nf3 *",
    "escape and ; lines": '% escape\n[Event "e"]\n; x\n[Site "s"]\n\n1. e4 ; rest ( e5\n%esc\ne5 *',
    "CRLF": '[Event "e"]\r\n\r\n1. e4 e5\r\n2. Nf3 *\r\n',
    "tag escapes": '[White "a \\"b\\" \\\\ c"]\n[Black "x"y"]\n\n1. e4 *',
    "no tags": "1. d4 d5 1/2-1/2",
    "no moves": '[Event "e"]\n[Result "0-1"]\n\n\n',
    "marker without tag": '[Event "e"]\n\n1. e4 0-1',
    "tag and marker differ": '[Result "1-0"]\n\n1. e4 0-1',
    "promotion forms": '[FEN "8/P6k/8/8/8/8/6Kp/8 w - - 0 1"]\n\n1. a8=Q h1Q 2. Qb8 *',
    "short FEN tag": '[FEN "4k3/8/8/8/8/8/8/4K2R"]\n\n1. Kf2 *',
    "fullmove number zero": '[FEN "4k3/8/8/8/8/8/8/4K2R b - - 3 0"]\n\n1... Kd7 *',
    "refused FEN tag": '[FEN "8/8/8/8 w - - 0 1"]\n\n1. e4 *',
    "illegal move, then a variation and the result": "1. e4 e5 2. Ke3 (2. Nf3) Nc6 1-0",
    "ambiguous move": '[FEN "4k3/8/8/8/8/8/8/N3K2N w - - 0 1"]\n\n1. Ng3 *',
    "malformed move": "1. e4 P@e5 *",
    "null move": "1. e4 -- 2. d4 *",
    "illegal castling": "1. O-O *",
    "result inside a variation after a fault": "1. Kf3 (1-0) 0-1",
    "castling in coordinates, onto the king's square and onto the rook": (
        "1. e4 e5 2. Nf3 Nc6 3. Bc4 Bc5 4. e1g1 d6 5. d3 Bg4 6. Nc3 Qd7 7. Be3 e8a8 *"
    ),
    "castling in coordinates onto the rook": (
        '[FEN "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1"]\n\n1. e1h1 e8c8 2. Rd1 *'
    ),
    "castling rights without their king or rook in the FEN tag": (
        '[FEN "4k3/8/8/8/8/8/8/R3K2R w KQkq - 0 1"]\n\n1. O-O Kd7 2. Rf2 *'
    ),
    "castling letters of other files in the FEN tag": (
        '[FEN "r3k2r/8/8/8/8/8/8/R3K2R w BHa - 0 1"]\n\n1. O-O O-O-O *'
    ),
    "a castling right that is dropped, then played for": (
        '[FEN "4k3/8/8/8/8/8/8/4K2R b KQkq - 0 1"]\n\n1... Kd7 2. O-O-O *'
    ),
    "a malformed placement in the FEN tag": '[FEN "4k3/8/8/8/8/8/8/4K2 w - - 0 1"]\n\n1. Kd2 *',
    # Legality of the move read, for each way a move can leave its king in check.
    "a pinned knight that leaves its line": '[FEN "4k3/4r3/8/8/8/8/4N3/4K3 w - - 0 1"]\n\n1. Nc3 *',
    "a pinned rook along its line": '[FEN "4k3/4r3/8/8/8/8/4R3/4K3 w - - 0 1"]\n\n1. Re5 Rxe5 *',
    "a pinned pawn that steps off its diagonal": (
        '[FEN "4k3/8/8/8/7b/8/5P2/4K3 w - - 0 1"]\n\n1. f3 *'
    ),
    "a pinned pawn that takes its pinner": '[FEN "4k3/8/8/8/8/6b1/5P2/4K3 w - - 0 1"]\n\n1. fxg3 *',
    "the king takes a guarded piece": '[FEN "4k3/8/8/8/8/3r4/3r4/4K3 w - - 0 1"]\n\n1. Kxd2 *',
    "the king takes an unguarded piece, then steps along a rook's line": (
        '[FEN "4k3/8/8/8/8/8/3r4/4K3 w - - 0 1"]\n\n1. Kxd2 Kd7 2. Kd3 Ke6 3. Ke4 *'
    ),
    "the king steps onto a rook's rank": '[FEN "4k3/8/8/8/8/8/3r4/4K3 w - - 0 1"]\n\n1. Ke2 *',
    "a check met by a block": '[FEN "4k3/8/8/8/8/8/1B6/r3K3 w - - 0 1"]\n\n1. Bc1 *',
    "a check left standing": '[FEN "4k3/8/8/8/8/8/1B6/r3K3 w - - 0 1"]\n\n1. Bc3 *',
    "a check met by taking the checker": '[FEN "4k3/8/8/8/8/8/1B6/r3K3 w - - 0 1"]\n\n1. Bxa1 *',
    "en passant that uncovers a rook on the rank": (
        '[FEN "4k3/8/8/KPp4r/8/8/8/8 w - c6 0 1"]\n\n1. bxc6 *'
    ),
    # Move text as online databases write it: a clock after every move, on one line or
    # wrapped, with comments that start a line or hold a line break.
    "clocks on one line": (
        '[Event "Rated Blitz game"]\n[Site "https://lichess.org/abc"]\n\n1. e4 { [%clk 0:03:00] }'
        " 1... e5 { [%clk 0:02:59] } 2. Nf3 { [%clk 0:02:58] } 2... Nc6 { [%clk 0:02:57] }"
        " 3. Bb5 { [%clk 0:02:55] } 1-0\n"
    ),
    "clocks wrapped, comments starting lines": (
        '[Event "Rated Blitz game"]\n\n1. e4\n{ [%clk 0:03:00] } 1... e5 { [%clk\n0:02:59] }'
        " 2.\nNf3 { [%clk 0:02:58] }\n2... Nc6\n{ [%clk 0:02:57] }\n3. Bb5 *\n"
    ),
}


@pytest.mark.parametrize("text", CASES.values(), ids=CASES.keys())
def test_reads_each_construct_as_python_chess_does(text):
    assert_same_corpus(text)


@pytest.mark.parametrize("text", CASES.values(), ids=CASES.keys())
def test_each_construct_reads_the_same_cut_into_chunks_anywhere(text):
    # Tokens, comments, tag lines, line ends and UTF-8 sequences split across feeds.
    whole = read_text(text, comments=True)
    data = text.encode("utf-8")
    for size in (1, 2, 3, 5, 8, 13):
        chunks = io.BytesIO(data)
        got = list(pgn.read_games(chunks, comments=True, annotations=True, chunk_size=size))
        assert got == whole, size


# Comments with [%eval] and [%clk] commands, read after White's move and after Black's.
ANNOTATED = {
    "centipawns and a clock": "[%eval 0.17] [%clk 0:03:00]",
    "lichess's form with text": "a slip [%eval -1.48] [%clk 0:00:59.5] ?!",
    "signs, depth, no digits on one side": "[%eval +.5,18] [%clk 1:2:3.] [%eval -12.]",
    "mate for either side": "[%eval #-3] [%clk 10:00:00.125]",
    "mate in zero, written with a sign": "[%eval #+0]",
    "mate in zero, negative": "[%eval #-0]",
    "zero": "[%eval 0.00] [%clk 0:00:00]",
    "the last of each wins": "[%eval 1] [%clk 0:00:01] [%eval #4] [%clk 0:00:02]",
    "among other commands": "[%emt 0:00:03] [%csl Ga4,Rb5] [%eval 0.3] [%cal Ge2e4]",
    "emt is no clock": "[%emt 0:00:03]",
    "missing": "no annotation at all",
    "malformed": (
        "[%eval 0.123] [%eval .] [%eval 1,] [%eval  1] [%eval 1 ] [%eval #] [%clk 0:03]"
        " [%clk 1:00:00 ] [%clk -0:00:01] [%eval 12345678901] [%Eval 1] [% eval 1]"
    ),
    "a malformed one after a valid one": "[%eval 2.5] [%eval 3.333] [%clk 0:00:09] [%clk 9]",
    "whitespace variants": "[%eval\t1.25]\n[%clk\u30000:01:00]",
    "Unicode digits": "[%eval \u0663.\u0665] [%clk \u0661:\u0660\u0660:\u0660\u0665]",
    "long hours and seconds": "[%clk 123456789012:99:99.999999] [%eval 9999999999.99]",
}


@pytest.mark.parametrize("comment", ANNOTATED.values(), ids=ANNOTATED.keys())
@pytest.mark.parametrize("comments", [False, True])
def test_reads_evals_and_clocks_as_python_chess_does(comment, comments):
    text = f"1. e4 {{ {comment} }} e5 {{ x }} {{ {comment} }} 2. Nf3 *\n"
    [game] = read_text(text, comments=comments)
    [theirs] = pgn_corpus.python_chess_games(text)
    assert (game.evals, game.clocks) == their_annotations(theirs)
    assert game.evals[2] is None and game.clocks[2] is None


def test_annotations_are_read_only_when_asked_for(corpus_text):
    plain, annotated = read_text(corpus_text, annotations=False), read_text(corpus_text)
    assert all(game.evals is None and game.clocks is None for game in plain)
    assert any(any(game.evals) for game in annotated)
    for game in annotated:
        game.evals = game.clocks = None
    assert plain == annotated


def test_annotations_split_across_comments_join_as_python_chess_joins_them():
    text = "1. e4 { [%eval } { 1.5] [%clk } { 0:00:07] } *\n"
    [game] = read_text(text)
    assert (game.evals, game.clocks) == ([(150, None)], [7.0])
    assert (game.evals, game.clocks) == their_annotations(pgn_corpus.python_chess_games(text)[0])


# Bytes that are not UTF-8 (Latin-1 text) in tags and comments read as python-chess reads
# the file decoded with errors="replace"; in move text they end the mainline.
LATIN_1 = {
    "a tag": b'[White "Caf\xe9"]\n[Black "M\xfcller"]\n\n1. e4 e5 1-0\n',
    "a comment": b"1. e4 { caf\xe9 } e5 { \xff\xfe } 2. Nf3 0-1\n",
    "a ; comment and an escape line": b"% \xe9\n1. e4 ; \xe9\ne5 *\n\n% \xff\n",
}


@pytest.mark.parametrize("data", LATIN_1.values(), ids=LATIN_1.keys())
def test_latin_1_tags_and_comments_keep_the_game(data):
    ours = list(pgn.read_games(io.BytesIO(data), comments=True))
    theirs = pgn_corpus.python_chess_games(data.decode("utf-8", "replace"))
    assert len(ours) == len(theirs) == 1
    assert_same_game(ours[0], theirs[0])
    assert ours[0].moves and not ours[0].errors
    game = theirs[0]
    assert ours[0].comments == [game.comments] + [node.comments for node in game.mainline()]


def test_coordinate_castling_of_a_real_file_plays_as_python_chess_plays_it():
    # Long algebraic throughout, as engines write it: castling at ply 29 (onto the king's
    # square) and ply 34 (onto the rook).
    text = (
        "e2e4 e7e5 g1f3 b8c6 f1b5 a7a6 b5a4 g8f6 b1c3 f8e7 d2d3 d7d6 c1e3 c8d7 "
        "d1e2 d8c8 a4c6 d7c6 e3g5 h7h6 g5f6 e7f6 f3d2 g7g5 c3d5 f6d8 e2h5 c6d5 "
        "e1c1 c8e6 e4d5 e6d5 h5f3 e8h8 f3d5 g8g7"
    )
    moves = text.split()
    numbered = " ".join(f"{i // 2 + 1}. {m}" if i % 2 == 0 else m for i, m in enumerate(moves))
    ours = assert_same_corpus(f'[Event "uci"]\n\n{numbered} *\n')
    assert ours[0].moves[28] == "e1c1" and ours[0].moves[33] == "e8g8"


# Sources: paths of every compression, file objects in both modes, chunks of any size.


@pytest.mark.parametrize("suffix", ["", ".gz", ".bz2", ".zst"])
def test_reads_paths_by_their_compression(tmp_path, corpus_text, suffix):
    data = corpus_text.encode("utf-8")
    path = tmp_path / f"games.pgn{suffix}"
    if suffix == ".gz":
        path.write_bytes(gzip.compress(data))
    elif suffix == ".bz2":
        path.write_bytes(bz2.compress(data))
    elif suffix == ".zst":
        zstandard = pytest.importorskip("zstandard")
        path.write_bytes(zstandard.ZstdCompressor().compress(data))
    else:
        path.write_bytes(data)
    want = read_text(corpus_text, annotations=False)
    assert list(pgn.read_games(path)) == want
    assert list(pgn.read_games(str(path), chunk_size=7)) == want


def _compress(suffix, data):
    if suffix == ".gz":
        return gzip.compress(data)
    if suffix == ".bz2":
        return bz2.compress(data, compresslevel=1)  # blocks of 100 kB
    return pytest.importorskip("zstandard").ZstdCompressor().compress(data)


@pytest.mark.parametrize("suffix", [".gz", ".bz2", ".zst"])
def test_a_truncated_compressed_file_yields_the_games_before_the_cut_then_fails(tmp_path, suffix):
    # Comments of random digits keep the text from compressing into a few blocks.
    rng = random.Random(3)
    text = "".join(
        f'[Round "{i}"]\n\n1. e4 {{ {rng.randbytes(500).hex()} }} e5 2. Nf3 1-0\n\n'
        for i in range(500)
    )
    whole = _compress(suffix, text.encode("utf-8"))
    path = tmp_path / f"games.pgn{suffix}"
    path.write_bytes(whole[: len(whole) // 2])
    want = read_text(text, annotations=False)
    got = []
    with pytest.raises(OSError, match=f"{path.name} is truncated"):
        for game in pgn.read_games(path):
            got.append(game)
    assert 0 < len(got) < len(want) and got == want[: len(got)]
    # The cut anywhere in the last bytes: never read as a complete file.
    for cut in (len(whole) - 1, len(whole) - 5):
        path.write_bytes(whole[:cut])
        with pytest.raises(OSError, match="is truncated"):
            list(pgn.read_games(path))


@pytest.mark.parametrize("suffix", [".gz", ".bz2", ".zst"])
def test_reads_every_member_of_a_compressed_file(tmp_path, suffix):
    first, second = "1. e4 e5 1-0\n\n", "1. d4 d5 0-1\n"
    path = tmp_path / f"games.pgn{suffix}"
    path.write_bytes(_compress(suffix, first.encode()) + _compress(suffix, second.encode()))
    assert [game.moves for game in pgn.read_games(path)] == [["e2e4", "e7e5"], ["d2d4", "d7d5"]]


def test_reads_text_files_and_any_chunk_size(tmp_path, corpus_text):
    want = read_text(corpus_text, annotations=False)
    path = tmp_path / "games.pgn"
    path.write_bytes(corpus_text.encode("utf-8"))
    with open(path, encoding="utf-8", newline="") as handle:
        assert list(pgn.read_games(handle, chunk_size=1000)) == want
    for size in (1, 3, 4096):
        got = list(pgn.read_games(io.BytesIO(corpus_text.encode("utf-8")), chunk_size=size))
        assert got == want, size


# Writing.


def test_write_round_trip_through_python_chess(corpus_text):
    """write_game → python-chess reads and writes it again → this reader: the same game."""
    for game in read_text(corpus_text, comments=True):
        headers = {**game.headers, "Result": game.result}
        headers.pop("FEN", None)
        headers.pop("SetUp", None)
        text = pgn.write_game(headers, game.moves, fen=game.fen, comments=game.comments)
        theirs = chess.pgn.read_game(io.StringIO(text))
        assert not theirs.errors
        assert [m.uci() for m in theirs.mainline_moves()] == game.moves
        written = theirs.accept(
            chess.pgn.StringExporter(headers=True, variations=True, comments=True)
        )
        [back] = read_text(written, comments=True)
        assert (back.fen, back.moves, back.san, back.result) == (
            game.fen,
            game.moves,
            game.san,
            game.result,
        )
        assert back.comments == game.comments
        assert back.headers == dict(theirs.headers)
        expected = {**pgn.ROSTER, **headers}
        if game.fen != pgn.START_FEN:
            expected.update(FEN=game.fen, SetUp="1")
        assert back.headers == expected


def test_write_game_writes_the_text_python_chess_writes(corpus_text):
    """Line breaks included: python-chess keeps movetext lines to 79 characters."""
    lengths = []
    for game in read_text(corpus_text, comments=True):
        headers = {**game.headers, "Result": game.result}
        headers.pop("FEN", None)
        headers.pop("SetUp", None)
        text = pgn.write_game(headers, game.moves, fen=game.fen, comments=game.comments)
        theirs = chess.pgn.read_game(io.StringIO(text))
        exporter = chess.pgn.StringExporter(headers=True, variations=True, comments=True)
        assert text == theirs.accept(exporter) + "\n"
        lengths += [len(line) for line in text.splitlines()]
    assert max(lengths) == 79


def test_write_game_escapes_tag_values_as_python_chess_does():
    headers = {"White": 'Quote " and \\ backslash', "Black": '"]', "Event": "\\"}
    text = pgn.write_game(headers, ["e2e4"], result="1-0")
    theirs = chess.pgn.read_game(io.StringIO(text))
    assert {name: theirs.headers[name] for name in headers} == headers
    [ours] = read_text(text + "\n" + text)[:1]
    assert {name: ours.headers[name] for name in headers} == headers
    assert ours.moves == ["e2e4"] and ours.result == "1-0"


def test_write_game_numbers_moves_as_python_chess_does():
    text = pgn.write_game(
        {"White": "A"},
        ["e7e5", "g1f3", "b8c6"],
        fen="rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1",
        comments=[[], ["c"], [], []],
        result="1-0",
    )
    assert text.endswith("\n\n1... e5 { c } 2. Nf3 Nc6 1-0\n")
    assert '[FEN "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1"]' in text
    game = chess.pgn.read_game(io.StringIO(text))
    assert str(game.mainline_moves()) == "1... e5 { c } 2. Nf3 Nc6"


# The converter.


def shards_of(folder):
    return sorted(p for p in os.listdir(folder) if p.endswith(".npz"))


def test_converts_games_into_shards(tmp_path, corpus_text):
    path = tmp_path / "games.pgn"
    path.write_bytes(corpus_text.encode("utf-8"))
    summary = pgn.convert([path], tmp_path / "out", positions_per_shard=500, progress=False)
    games = read_text(corpus_text)
    kept = [g for g in games if not g.errors and g.result in pgn.RESULTS and g.moves]
    assert summary.read == len(games) and summary.games == len(kept)
    assert summary.faulty == sum(1 for g in games if g.errors)
    assert summary.positions == sum(len(g.moves) for g in kept)
    names = shards_of(tmp_path / "out")
    assert len(names) == summary.shards > 1
    first = pgn.load_shard(tmp_path / "out" / names[0])
    game = kept[0]
    rows = first["game"] == 0
    assert first["game_number"][0] == game.number
    assert first["game_offset"][0] == game.offset
    from vorlin_chess.planes import planes_from_fens
    from vorlin_chess.policy import move_to_index

    fens = [f.fen() for f in _boards(game)]
    assert np.array_equal(first["planes"][rows], planes_from_fens(fens))
    assert list(first["move"][rows]) == [move_to_index(m) for m in game.moves]
    assert list(first["turn"][rows]) == [0 if " w " in f else 1 for f in fens]
    assert set(first["result"][rows]) == {pgn.RESULTS[game.result]}
    assert str(first["source"]) == "games.pgn"


def test_converts_the_evaluations_and_clocks_of_the_moves(tmp_path, corpus_text):
    """Each position's eval_cp, eval_mate and clock: python-chess's eval() and clock() of
    the move played from it, sentinels where missing; plain shards have none."""
    from vorlin_chess.shards import EVAL_MISSING

    path = tmp_path / "games.pgn"
    path.write_bytes(corpus_text.encode("utf-8"))
    pgn.convert([path], tmp_path / "out", annotations=True, progress=False)
    # The games in python-chess's order, numbered from 1 as the converter numbers them.
    theirs = [their_annotations(game) for game in pgn_corpus.python_chess_games(corpus_text)]
    seen = 0
    for name in shards_of(tmp_path / "out"):
        shard = pgn.load_shard(tmp_path / "out" / name)
        for row, number in enumerate(shard["game_number"]):
            rows = shard["game"] == row
            evals, clocks = theirs[int(number) - 1]
            cp = [EVAL_MISSING if e is None or e[0] is None else e[0] for e in evals]
            mate = [EVAL_MISSING if e is None or e[1] is None else e[1] for e in evals]
            assert shard["eval_cp"][rows].tolist() == cp
            assert shard["eval_mate"][rows].tolist() == mate
            clock = np.array([np.nan if c is None else c for c in clocks], dtype=np.float32)
            assert np.array_equal(shard["clock"][rows], clock, equal_nan=True)
            seen += sum(c is not None for c in clocks)
    assert seen  # the corpus has clocks in converted games
    plain = tmp_path / "plain"
    pgn.convert([path], plain, progress=False)
    assert "clock" not in pgn.load_shard(plain / shards_of(plain)[0])
    with pytest.raises(pgn.ConvertError, match="annotations None there, True here"):
        pgn.convert([path], plain, annotations=True, progress=False)


def _boards(game):
    board = chess.Board(game.fen)
    for move in game.moves:
        yield board.copy()
        board.push_uci(move)


@pytest.mark.parametrize("suffix", ["", ".gz"])
def test_blocks_of_one_file_on_several_processes_give_the_same_positions(
    tmp_path, corpus_text, suffix
):
    path = tmp_path / f"games.pgn{suffix}"
    data = corpus_text.encode("utf-8") * 3
    path.write_bytes(gzip.compress(data) if suffix else data)
    one = pgn.convert([path], tmp_path / "one", positions_per_shard=10**6, progress=False)
    many = pgn.convert(
        [path], tmp_path / "many", workers=2, min_rating=1200, block_bytes=20_000, progress=False
    )
    assert many.shards > 4 and many.bytes == len(data)
    assert many.read == one.read
    filtered = pgn.convert([path], tmp_path / "filtered", min_rating=1200, progress=False)
    assert (many.positions, many.games) == (filtered.positions, filtered.games)
    assert numbers(tmp_path / "one") == [
        g.number
        for g in read_text(corpus_text * 3)
        if not g.errors and g.result in pgn.RESULTS and g.moves
    ]

    assert numbers(tmp_path / "many") == numbers(tmp_path / "filtered")
    assert not [p for p in os.listdir(tmp_path / "many") if p.endswith(".tmp")]


def numbers(folder):
    found = []
    for name in shards_of(folder):
        found += list(pgn.load_shard(folder / name)["game_number"])
    return sorted(found)


def test_the_command_stores_annotations_when_asked(tmp_path, corpus_text):
    path = tmp_path / "games.pgn"
    path.write_bytes(corpus_text.encode("utf-8"))
    pgn.main([str(path), "--out", str(tmp_path / "s"), "--annotations", "--no-progress"])
    shard = pgn.load_shard(tmp_path / "s" / shards_of(tmp_path / "s")[0])
    assert shard["clock"].dtype == np.float32 and len(shard["clock"]) == len(shard["move"])


def test_the_command_prints_a_summary(tmp_path, corpus_text):
    path = tmp_path / "games.pgn.gz"
    path.write_bytes(gzip.compress(corpus_text.encode("utf-8")))
    out = subprocess.run(
        [
            sys.executable,
            "-m",
            "vorlin_chess.pgn",
            str(path),
            "--out",
            str(tmp_path / "s"),
            "--min-plies",
            "10",
            "--no-progress",
        ],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    assert "games read" in out and "positions/s" in out
    missing = subprocess.run(
        [sys.executable, "-m", "vorlin_chess.pgn", str(tmp_path / "none.pgn")],
        capture_output=True,
        text=True,
    )
    assert missing.returncode == 2 and "no such file" in missing.stderr


@pytest.mark.slow
def test_ray_local_cluster_gives_the_same_shards(tmp_path, corpus_text, monkeypatch):
    pytest.importorskip("ray")
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("Ray's own binaries would inherit the sanitizer runtime")
    monkeypatch.setenv("RAY_USAGE_STATS_ENABLED", "0")
    path = tmp_path / "games.pgn"
    path.write_bytes(corpus_text.encode("utf-8"))
    local = pgn.convert([path], tmp_path / "local", positions_per_shard=10**6, progress=False)
    summary = pgn.convert_on_ray(
        [path],
        tmp_path / "ray",
        num_cpus=2,
        block_bytes=20_000,
        positions_per_shard=10**6,
        progress=False,
    )
    assert (summary.games, summary.positions) == (local.games, local.positions)
    moves = [
        pgn.load_shard(tmp_path / "ray" / name)["move"] for name in shards_of(tmp_path / "ray")
    ]
    assert np.array_equal(
        np.concatenate(moves),
        pgn.load_shard(tmp_path / "local" / shards_of(tmp_path / "local")[0])["move"],
    )


# The converter's folder: shard names, the manifest, errors and signals.


def converted(folder):
    """Each shard's source and game numbers, by file name."""
    found = {}
    for name in shards_of(folder):
        shard = pgn.load_shard(folder / name)
        found[name] = (str(shard["source"]), list(shard["game_number"]))
    return found


@pytest.mark.parametrize(
    "first, second",
    [
        ("a/games.pgn", "b/games.pgn"),
        ("games.2023.pgn", "games.2024.pgn"),
        ("games.pgn", "games.pgn.gz"),
        ("games.pgn", "games.PGN"),
    ],
)
def test_inputs_of_one_name_write_shards_of_their_own(tmp_path, first, second):
    texts = {first: pgn_corpus.corpus(12, seed=3), second: pgn_corpus.corpus(20, seed=4)}
    paths = []
    for name, text in texts.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        data = text.encode("utf-8")
        path.write_bytes(gzip.compress(data) if name.endswith(".gz") else data)
        paths.append(path)
    summary = pgn.convert(paths, tmp_path / "out", progress=False)
    found = converted(tmp_path / "out")
    assert len(found) == summary.shards == 2
    # Each file's games are in a shard of its own, as when it is converted alone.
    for index, (path, text) in enumerate(zip(paths, texts.values())):
        pgn.convert([path], tmp_path / f"alone{index}", progress=False)
        [(name, held)] = converted(tmp_path / f"alone{index}").items()
        assert found[name] == held
        kept = [g for g in read_text(text) if not g.errors and g.result in pgn.RESULTS]
        assert held == (path.name, [g.number for g in kept if g.moves])
    assert summary.positions == sum(
        pgn.load_shard(tmp_path / "out" / name)["move"].size for name in found
    )


@pytest.mark.parametrize("spelling", ["the same path", "relative", "symbolic link", "hard link"])
def test_a_file_given_twice_is_refused_before_any_work(tmp_path, monkeypatch, spelling):
    path = tmp_path / "games.pgn"
    path.write_text(pgn_corpus.corpus(4, seed=1))
    other = {
        "the same path": path,
        "relative": "./games.pgn",
        "symbolic link": tmp_path / "link.pgn",
        "hard link": tmp_path / "hard.pgn",
    }[spelling]
    if spelling == "symbolic link":
        other.symlink_to(path)
    elif spelling == "hard link":
        other.hardlink_to(path)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="are one file: give it once"):
        pgn.convert([path, other], tmp_path / "out", progress=False)
    assert not (tmp_path / "out").exists()


SETTINGS = dict(positions_per_shard=400, progress=False)


@pytest.fixture
def two_files(tmp_path):
    paths = []
    for name, seed in (("a.pgn", 5), ("b.pgn.gz", 6)):
        data = pgn_corpus.corpus(30, seed=seed).encode("utf-8")
        path = tmp_path / name
        path.write_bytes(gzip.compress(data) if name.endswith(".gz") else data)
        paths.append(path)
    return paths


def folder_bytes(folder):
    return {name: (folder / name).read_bytes() for name in os.listdir(folder)}


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(min_rating=1200), "min_rating 0 there, 1200 here"),
        (dict(min_plies=20), "min_plies 1 there, 20 here"),
        (dict(positions_per_shard=300), "positions_per_shard 400 there, 300 here"),
        (dict(block_bytes=5000), f"block_bytes {1 << 20} there, 5000 here"),
    ],
)
def test_a_rerun_with_other_settings_is_refused_until_overwrite(
    tmp_path, two_files, change, message
):
    out = tmp_path / "out"
    pgn.convert(two_files, out, **SETTINGS)
    before = folder_bytes(out)
    other = {**SETTINGS, **change}
    with pytest.raises(
        pgn.ConvertError, match=f"holds shards of another run .*{message}.*--overwrite"
    ):
        pgn.convert(two_files, out, **other)
    assert folder_bytes(out) == before
    summary = pgn.convert(two_files, out, overwrite=True, **other)
    fresh = pgn.convert(two_files, tmp_path / "fresh", **other)
    # Only the shards of the new settings are left, as a conversion into a new folder gives.
    assert summary.shards == fresh.shards and summary.present == 0
    assert folder_bytes(out) == folder_bytes(tmp_path / "fresh")


def test_the_command_refuses_other_settings_in_one_line_until_overwrite(
    tmp_path, two_files, capsys
):
    out = tmp_path / "out"
    flags = [*map(str, two_files), "--out", str(out), "--no-progress"]
    pgn.main(flags)
    with pytest.raises(SystemExit) as refused:
        pgn.main([*flags, "--min-plies", "9"])
    assert refused.value.code == (
        f"vorlin-pgn: {out} holds shards of another run (min_plies 1 there, 9 here): "
        "choose another folder, or pass --overwrite"
    )
    pgn.main([*flags, "--min-plies", "9", "--overwrite"])
    assert "games read" in capsys.readouterr().out
    pgn.convert(two_files, tmp_path / "fresh", min_plies=9, progress=False)
    assert folder_bytes(out) == folder_bytes(tmp_path / "fresh")


def test_a_rerun_with_the_same_settings_converts_only_what_is_missing(tmp_path, two_files):
    a, b = two_files
    out = tmp_path / "out"
    first = pgn.convert([a], out, **SETTINGS)
    assert first.shards > 1
    kept = folder_bytes(out)
    both = pgn.convert([a, b], out, workers=2, **SETTINGS)
    alone_b = pgn.convert([b], tmp_path / "b", **SETTINGS)
    # present: the shards of the files converted before.
    assert (both.present, both.games, both.positions) == (
        first.shards,
        alone_b.games,
        alone_b.positions,
    )
    assert f"({first.shards} already there)" in both.text()
    now = folder_bytes(out)
    assert all(now[name] == data for name, data in kept.items() if name != "pgn.json")
    pgn.convert([a, b], tmp_path / "all", **SETTINGS)
    assert now == folder_bytes(tmp_path / "all")
    again = pgn.convert([a, b], out, **SETTINGS)
    assert (again.present, again.games, again.shards) == (first.shards + alone_b.shards, 0, 0)
    assert again.text().startswith("0 games read, 0 converted")
    # A shard lost is converted again with the rest of its file.
    (out / shards_of(out)[-1]).unlink()
    redone = pgn.convert([a, b], out, **SETTINGS)
    assert (redone.present, redone.games) == (first.shards, alone_b.games)
    assert folder_bytes(out) == folder_bytes(tmp_path / "all")
    # So is a file changed since, and none of its old shards stays.
    a.write_text(pgn_corpus.corpus(3, seed=9))
    changed = pgn.convert([a, b], out, **SETTINGS)
    assert (changed.present, changed.read) == (alone_b.shards, 3)
    pgn.convert([a, b], tmp_path / "changed", **SETTINGS)
    assert folder_bytes(out) == folder_bytes(tmp_path / "changed")


def test_a_folder_of_shards_without_a_manifest_is_refused(tmp_path, two_files):
    out = tmp_path / "out"
    out.mkdir()
    (out / "games-00000-0000.npz").write_bytes(b"left by an older converter")
    with pytest.raises(pgn.ConvertError, match="holds shards but no pgn.json"):
        pgn.convert(two_files, out, **SETTINGS)


@pytest.mark.parametrize(
    "reader, foreign",
    [
        ("vorlin_chess.selfplay", "is not a shard: it has no meta"),
        ("vorlin_chess.shards", "is not a shard: it has no meta"),
    ],
)
def test_shard_metadata_tells_what_a_converter_shard_holds(tmp_path, two_files, reader, foreign):
    from vorlin_chess import shards

    shard_metadata = importlib.import_module(reader).shard_metadata
    a = two_files[0]
    pgn.convert([a], tmp_path / "out", min_plies=2, **SETTINGS)
    names = shards_of(tmp_path / "out")
    assert len(names) > 1
    for name in names:
        meta = shard_metadata(tmp_path / "out" / name)
        shard = pgn.load_shard(tmp_path / "out" / name)
        assert name == f"{meta['name']}-{meta['part']:05d}-{meta['shard']:04d}.npz"
        assert (meta["source"], meta["path"]) == ("a.pgn", os.path.realpath(a))
        assert (meta["min_plies"], meta["min_rating"], meta["positions_per_shard"]) == (2, 0, 400)
        assert meta["first_game"] == shard["game_number"][0]
        assert meta["game_count"] == shard["game_number"].size
        assert meta["encoding"] == "planes" and meta["move_layout"] == "vorlin"
        assert (meta["format_version"], meta["targets"]) == (shards.FORMAT_VERSION, "none")
    other = tmp_path / "other.npz"
    np.savez(other, planes=np.zeros(3))
    with pytest.raises(ValueError, match=foreign):
        shard_metadata(other)


def test_a_converter_shard_read_a_batch_at_a_time_equals_load_shard(tmp_path, two_files):
    from vorlin_chess.shards import ShardReader

    pgn.convert(two_files, tmp_path / "out", **SETTINGS)
    rng = np.random.default_rng(5)
    for name in shards_of(tmp_path / "out"):
        whole = pgn.load_shard(tmp_path / "out" / name)
        assert whole["planes"].shape == (whole["move"].size, 12, 64)
        assert whole["planes"].dtype == np.bool_
        rows = rng.permutation(whole["move"].size)[:37]
        with ShardReader(tmp_path / "out" / name) as reader:
            assert (reader.encoding, reader.move_layout, reader.targets) == (
                "planes",
                "vorlin",
                "none",
            )
            batch = reader.decode(rows)
            every = reader.decode()
        assert sorted(batch) == ["game", "move", "planes", "result", "turn", "value"]
        for key, array in batch.items():
            assert np.array_equal(array, whole[key][rows]), key
            assert np.array_equal(every[key], whole[key]), key


def write_todays_converter_shard(path, shard, meta):
    """A shard as the converter wrote it before vorlin_chess.shards: the piece planes
    packed into ``planes``, the same arrays, the metadata without a format version."""
    arrays = {
        "planes": np.packbits(shard["planes"], axis=-1, bitorder="little"),
        **{name: array for name, array in shard.items() if name != "planes"},
        "meta": np.array(json.dumps(meta, sort_keys=True)),
    }
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED, allowZip64=True) as archive:
        for name, array in arrays.items():
            info = zipfile.ZipInfo(f"{name}.npy", (1980, 1, 1, 0, 0, 0))
            with archive.open(info, "w", force_zip64=True) as member:
                np.lib.format.write_array(member, array, allow_pickle=False)


def test_a_converter_shard_takes_no_more_bytes_than_before(tmp_path, two_files):
    from vorlin_chess.shards import ShardError, shard_metadata

    pgn.convert(two_files, tmp_path / "out", positions_per_shard=10**6, progress=False)
    for name in shards_of(tmp_path / "out"):
        path = tmp_path / "out" / name
        shard = pgn.load_shard(path)
        meta = shard_metadata(path)
        del meta["format_version"], meta["targets"]
        before = tmp_path / f"before-{name}"
        write_todays_converter_shard(before, shard, {**meta, "pgn_format_version": 1})
        assert os.path.getsize(path) <= os.path.getsize(before)
        # And a shard of the older converter is refused, saying why.
        with pytest.raises(ShardError, match="meta has no format_version"):
            pgn.load_shard(before)


def test_a_folder_of_the_older_converter_is_refused_until_overwrite(tmp_path, two_files):
    from vorlin_chess.shards import FORMAT_VERSION

    out = tmp_path / "out"
    pgn.convert(two_files, out, **SETTINGS)
    manifest = json.loads((out / "pgn.json").read_text())
    del manifest["format_version"]
    (out / "pgn.json").write_text(json.dumps({**manifest, "pgn_format_version": 1}))
    with pytest.raises(
        pgn.ConvertError,
        match=rf"holds shards of another run \(format_version None there, {FORMAT_VERSION} here",
    ):
        pgn.convert(two_files, out, **SETTINGS)
    pgn.convert(two_files, out, overwrite=True, **SETTINGS)
    pgn.convert(two_files, tmp_path / "fresh", **SETTINGS)
    assert folder_bytes(out) == folder_bytes(tmp_path / "fresh")


def test_the_converters_summary_is_the_shard_formats(tmp_path, two_files):
    from vorlin_chess import shards

    assert pgn.Summary is shards.Summary
    summary = pgn.convert(two_files[:1], tmp_path / "out", **SETTINGS)
    assert summary.white_wins + summary.black_wins + summary.draws == summary.games > 0
    with pytest.warns(DeprecationWarning, match="Summary.games"):
        assert summary.converted == summary.games
    # Stopped before any block came back, a conversion still says what it read.
    assert pgn.Summary(conversion=True).text().startswith("0 games read, 0 converted")


def temporaries(folder):
    return [name for name in os.listdir(folder) if name.endswith((".tmp", ".part"))]


def full_disk():
    resource.setrlimit(resource.RLIMIT_FSIZE, (20_000, 20_000))


@pytest.mark.parametrize("case", ["a write fails in this process", "a full disk, two workers"])
def test_a_write_error_leaves_no_temporary_file_and_names_the_file(
    tmp_path, monkeypatch, capsys, case
):
    path = tmp_path / "games.pgn"
    path.write_text(pgn_corpus.corpus(60, seed=19) * 4)
    out = tmp_path / "out"
    flags = [str(path), "--out", str(out), "--positions-per-shard", "2000", "--no-progress"]
    if case == "a write fails in this process":
        real_write = np.lib.format.write_array

        def failing_write(file, array, *args, **kwargs):
            real_write(file, array, *args, **kwargs)  # a partial file, then the error
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

        monkeypatch.setattr(np.lib.format, "write_array", failing_write)
        with pytest.raises(SystemExit) as failed:
            pgn.main(flags)
        status, stderr = 1, failed.value.code
        assert capsys.readouterr().err == ""  # no usage text
        reason = "No space left on device"
    else:
        child = subprocess.run(
            [sys.executable, "-m", "vorlin_chess.pgn", *flags, "--workers", "2"],
            capture_output=True,
            text=True,
            preexec_fn=full_disk,
            timeout=120,
        )
        status, stderr = child.returncode, child.stderr.rstrip("\n")
        assert child.stdout == ""
        reason = "File too large"
    assert status == 1
    # One line, naming the shard that could not be written.
    shard = r"games-[0-9a-f]{8}-\d{5}-\d{4}\.npz"
    pattern = f"vorlin-pgn: cannot write {re.escape(str(out))}/{shard}: {reason}"
    assert re.fullmatch(pattern, stderr), stderr
    assert temporaries(out) == []


# Signals: run in a child of its own session, so that they reach nothing else.

BIG_COPIES = 800  # about 29 MB of text: seconds of work for two workers


@pytest.fixture(scope="module")
def big_file(tmp_path_factory):
    """A file of many blocks and the shards of its uninterrupted conversion."""
    folder = tmp_path_factory.mktemp("big")
    path = folder / "big.pgn"
    path.write_text(pgn_corpus.corpus(60, seed=19) * BIG_COPIES)
    pgn.convert([path], folder / "reference", workers=4, progress=False)
    return path, folder_bytes(folder / "reference")


def is_worker(pid):
    try:
        return b"multiprocessing.spawn" in Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return False


@pytest.mark.parametrize(
    "how, workers",
    [("SIGTERM", 2), ("SIGKILL", 2), ("SIGINT to the group", 2), ("SIGINT", 1)],
)
def test_a_signal_to_the_command_ends_its_workers(tmp_path, big_file, how, workers):
    path, reference = big_file
    out = tmp_path / "out"
    child = subprocess.Popen(
        [sys.executable, "-m", "vorlin_chess.pgn", str(path), "--out", str(out)]
        + ["--workers", str(workers), "--no-progress"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    family = []
    expected = workers if workers > 1 else 0
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and (
            len(family) < expected or not (out / "pgn.json").exists()
        ):
            family = [pid for pid in descendants(child.pid) if is_worker(pid)]
            time.sleep(0.01)
        assert len(family) == expected
        time.sleep(0.3 if workers == 1 else 0.6)  # at work
        family = descendants(child.pid)
        if how == "SIGINT to the group":
            os.killpg(child.pid, signal.SIGINT)
        else:
            os.kill(child.pid, getattr(signal, how))
        stdout, stderr = child.communicate(timeout=60)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and any(map(alive, family)):
            time.sleep(0.05)
        assert [pid for pid in family if alive(pid)] == []
    finally:
        for pid in family:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        if child.poll() is None:
            child.kill()
            child.communicate()
    if how == "SIGKILL":
        assert child.returncode == -signal.SIGKILL
    else:
        name = how.split()[0]
        assert child.returncode == 128 + getattr(signal, name), stderr
        assert "Traceback" not in stderr, stderr
        assert "games read" in stdout
        assert stderr.endswith(
            f"vorlin-pgn: stopped by {name}; the files converted are "
            "kept, and the same command converts the rest\n"
        ), stderr
        assert temporaries(out) == []
    # The same command converts what is missing, to the same shards.
    pgn.convert([path], out, progress=False)
    assert folder_bytes(out) == reference


def test_a_worker_that_dies_has_its_block_converted_again(tmp_path, big_file):
    path, reference = big_file
    out = tmp_path / "out"
    child = subprocess.Popen(
        [sys.executable, "-m", "vorlin_chess.pgn", str(path), "--out", str(out)]
        + ["--workers", "2", "--no-progress"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        deadline = time.monotonic() + 60
        workers = []
        while time.monotonic() < deadline and len(workers) < 2:
            workers = [pid for pid in descendants(child.pid) if is_worker(pid)]
            time.sleep(0.01)
        assert len(workers) == 2
        # Killed while it writes a shard of its block (named with its pid), so surely at
        # work on that block whatever the machine's speed.
        writing = f".{workers[0]}.part"
        while time.monotonic() < deadline and not (
            out.exists() and any(name.endswith(writing) for name in os.listdir(out))
        ):
            pass
        os.kill(workers[0], signal.SIGKILL)
        stdout, stderr = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, stderr
    assert f"worker {workers[0]} died (signal SIGKILL) converting block " in stderr
    assert stderr.rstrip("\n").endswith("; converting it again"), stderr
    assert "games read" in stdout
    assert temporaries(out) == []
    assert folder_bytes(out) == reference


def test_a_script_without_a_main_guard_gets_a_message(tmp_path):
    path = tmp_path / "games.pgn"
    path.write_text(pgn_corpus.corpus(60, seed=19) * 2)
    result = run_script(
        tmp_path / "unguarded.py",
        "from vorlin_chess.pgn import convert\n"
        f"convert([{str(path)!r}], {str(tmp_path / 'out')!r}, workers=2, block_bytes=5000, "
        "progress=False)\n",
    )
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1] == (
        "vorlin_chess.pgn.ConvertError: the worker processes import the main script, and it "
        'calls convert() again: put the call under `if __name__ == "__main__":`'
    )
    assert temporaries(tmp_path / "out") == []
