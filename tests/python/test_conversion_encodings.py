"""The PGN converter's arrays in every encoding and move layout, against the same games
replayed through vorlin_chess.observations, the policy layouts and python-chess; the
default arrays against the converter's earlier way (piece planes from FEN text); and
--result-from-board against python-chess's board.outcome()."""

import io
import random

import chess
import numpy as np
import pytest
from vorlin_chess import _native, pgn, shards
from vorlin_chess._conversion_arrays import UNDECIDED, board_results, conversion_arrays
from vorlin_chess.game import Game
from vorlin_chess.observations import observations
from vorlin_chess.planes import planes_from_fens
from vorlin_chess.policy import alphazero_index, leela_index, move_to_index

STARTS = [
    chess.STARTING_FEN,
    "r3k2r/1P4P1/8/3pP3/8/8/1p4p1/R3K2R w KQkq d6 0 1",  # castling, en passant, promotions
    "4k3/8/8/8/8/8/8/4K2R w K - 97 80",  # the clocks high, the seventy-five-move rule near
]


def random_moves(rng, fen, plies):
    """Moves of a random game, often shuffling a piece back and forth so that positions
    repeat (the history planes' repetition marks)."""
    board = chess.Board(fen)
    moves = []
    while len(moves) < plies and not board.is_game_over():
        legal = list(board.legal_moves)
        if len(moves) >= 4 and rng.random() < 0.3:
            back = board.move_stack[-2]
            undo = chess.Move(back.to_square, back.from_square)
            if undo in legal:
                legal = [undo]
        move = rng.choice(legal)
        board.push(move)
        moves.append(move.uci())
    return moves


def read(text, **options):
    return list(pgn.read_games(io.BytesIO(text.encode()), **options))


@pytest.fixture(scope="module")
def games():
    """Random games from each start, with results from both sides and draws."""
    rng = random.Random(5)
    texts = []
    for number in range(24):
        fen = STARTS[number % len(STARTS)]
        moves = random_moves(rng, fen, rng.randint(0, 90))
        result = ["1-0", "0-1", "1/2-1/2"][number % 3]
        headers = {"WhiteElo": str(1500 + number), "TimeControl": "60+0"}
        start = None if fen == chess.STARTING_FEN else fen
        texts.append(pgn.write_game(headers, moves, fen=start, result=result))
    return read("\n".join(texts), fens=True, annotations=True)


def earlier_arrays(games, source, annotations=False):
    """The converter's arrays as it made them before: piece planes and turns from the
    FEN text of each position, moves through policy.move_to_index."""
    fens = [fen for game in games for fen in game.fens]
    results = [pgn.RESULTS[game.result] for game in games]
    counts = [len(game.moves) for game in games]
    extra = {}
    if annotations:
        top = 2**31 - 1
        evals = [e or (None, None) for game in games for e in game.evals]
        clocks = [c for game in games for c in game.clocks]
        extra = {
            "eval_cp": np.array(
                [shards.EVAL_MISSING if cp is None else max(-top, min(top, cp)) for cp, _ in evals],
                dtype=np.int32,
            ),
            "eval_mate": np.array(
                [shards.EVAL_MISSING if m is None else max(-top, min(top, m)) for _, m in evals],
                dtype=np.int32,
            ),
            "clock": np.array([np.nan if c is None else c for c in clocks], dtype=np.float32),
        }
    return {
        **extra,
        "planes": planes_from_fens(fens),
        "turn": np.array([fen.split(" ", 2)[1] == "b" for fen in fens], dtype=np.uint8),
        "move": np.array([move_to_index(m) for game in games for m in game.moves], dtype=np.int16),
        "result": np.repeat(np.array(results, dtype=np.int8), counts),
        "game": np.repeat(np.arange(len(games), dtype=np.int32), counts),
        "game_number": np.array([game.number for game in games], dtype=np.int64),
        "game_offset": np.array([game.offset for game in games], dtype=np.int64),
        "game_white_elo": np.array(
            [pgn._elo(g.headers, "WhiteElo") for g in games], dtype=np.int16
        ),
        "game_black_elo": np.array(
            [pgn._elo(g.headers, "BlackElo") for g in games], dtype=np.int16
        ),
        "game_result": np.array(results, dtype=np.int8),
        "game_time_control": np.array(
            [g.headers.get("TimeControl", "") for g in games], dtype=np.str_
        ),
        "source": np.array(source, dtype=np.str_),
    }


@pytest.mark.parametrize("annotations", [False, True])
def test_the_default_arrays_are_the_earlier_ones_plus_value(games, annotations):
    got = conversion_arrays(games, "games.pgn", annotations=annotations)
    expected = earlier_arrays(games, "games.pgn", annotations)
    assert sorted(got) == sorted([*expected, "value"])
    for name, array in expected.items():
        assert got[name].dtype == array.dtype, name
        assert got[name].shape == array.shape, name
        assert got[name].tobytes() == array.tobytes(), name


def test_a_default_shard_has_the_bytes_of_the_earlier_arrays_with_value(games, tmp_path):
    pgn.write_shard(tmp_path / "new.npz", games, "games.pgn", {"part": 0})
    arrays = earlier_arrays(games, "games.pgn")
    turn = arrays["turn"].astype(np.int8)
    arrays["value"] = (arrays["result"] * (1 - 2 * turn)).astype(np.int8)
    shards.write_shard(tmp_path / "old.npz", arrays, encoding="planes", meta={"part": 0})
    assert (tmp_path / "new.npz").read_bytes() == (tmp_path / "old.npz").read_bytes()


def replayed(games, encoding, move_layout):
    """Per position moved from: the observation, the move's index and the side to move,
    from Game objects played move by move."""
    index = {
        "vorlin": lambda game, move: move_to_index(move),
        "alphazero": lambda game, move: alphazero_index(game.board(), move),
        "leela": lambda game, move: leela_index(game.board(), move),
    }[move_layout]
    seen, moves, turns = [], [], []
    for record in games:
        game = Game(record.fen)
        for move in record.moves:
            if encoding == "planes":
                seen.append(planes_from_fens([game.fen()])[0])
            else:
                seen.append(observations([game], encoding)[0])
            moves.append(index(game, move))
            turns.append(game.turn == "black")
            game.push(move)
    return np.array(seen), np.array(moves), np.array(turns, dtype=np.uint8)


@pytest.mark.parametrize("move_layout", ["vorlin", "alphazero", "leela"])
@pytest.mark.parametrize("encoding", ["planes", "chess_v6", "alphazero"])
def test_shards_hold_the_observations_and_moves_of_the_games(
    games, tmp_path, encoding, move_layout
):
    path = tmp_path / "shard.npz"
    pgn.write_shard(path, games, "games.pgn", encoding=encoding, move_layout=move_layout)
    loaded = shards.load_shard(path)
    assert shards.shard_metadata(path)["encoding"] == encoding
    expected, moves, turns = replayed(games, encoding, move_layout)
    name = shards.LAYOUTS[encoding].name
    np.testing.assert_array_equal(loaded[name], expected)
    assert loaded[name].dtype == shards.LAYOUTS[encoding].dtype
    np.testing.assert_array_equal(loaded["move"], moves)
    np.testing.assert_array_equal(loaded["turn"], turns)
    results = np.repeat([pgn.RESULTS[g.result] for g in games], [len(g.moves) for g in games])
    np.testing.assert_array_equal(loaded["result"], results)
    np.testing.assert_array_equal(loaded["value"], np.where(turns == 1, -results, results))


def test_values_are_the_result_from_the_side_to_move():
    (game,) = read(pgn.write_game({}, ["f2f3", "e7e5", "g2g4", "d8h4"], result="0-1"))
    arrays = conversion_arrays([game], "x")
    assert arrays["result"].tolist() == [-1, -1, -1, -1]
    assert arrays["value"].tolist() == [-1, 1, -1, 1]  # White lost, Black won


def board_result(board):
    outcome = board.outcome()
    if outcome is None:
        return None
    return {True: 1, False: -1, None: 0}[outcome.winner]


UNFINISHED = [
    (chess.STARTING_FEN, ["f2f3", "e7e5", "g2g4", "d8h4"], "checkmate"),
    (chess.STARTING_FEN, ["e2e4", "e7e5", "f1c4", "b8c6", "d1h5", "g8f6", "h5f7"], "checkmate"),
    ("7k/5Q2/5K2/8/8/8/8/8 w - - 0 1", ["f7g6"], "stalemate"),
    ("7k/5n2/5K2/8/8/8/8/8 w - - 0 1", ["f6f7"], "insufficient material"),
    ("7k/8/5K2/8/8/8/8/2B5 w - - 0 1", ["c1d2"], "insufficient material"),
    ("4k3/8/8/8/8/8/8/4K2R w K - 149 90", ["h1h2"], "seventy-five moves"),
    (chess.STARTING_FEN, ["e2e4", "e7e5"], "undecided"),
    ("7k/5p2/5K2/8/8/8/8/8 w - - 0 1", ["f6e5"], "undecided: a pawn left"),
    ("7k/5Q2/6K1/8/8/8/8/8 w - - 0 1", ["f7f6"], "undecided: check, not mate"),
]


@pytest.mark.parametrize("fen, moves, kind", UNFINISHED, ids=[k for _, _, k in UNFINISHED])
def test_a_game_marked_unfinished_takes_the_result_its_board_decides(tmp_path, fen, moves, kind):
    board = chess.Board(fen)
    for move in moves:
        board.push_uci(move)
    expected = board_result(board)
    assert (expected is None) == kind.startswith("undecided")
    start = None if fen == chess.STARTING_FEN else fen
    text = pgn.write_game({"Event": kind}, moves, fen=start, result="*")
    path = tmp_path / "games.pgn"
    path.write_text(text)
    (game,) = read(text)
    assert board_results([game]).tolist() == [UNDECIDED if expected is None else expected]
    plain = pgn.convert([path], tmp_path / "plain", progress=False)
    assert (plain.unfinished, plain.games) == (1, 0)
    summary = pgn.convert([path], tmp_path / "decided", progress=False, result_from_board=True)
    if expected is None:
        assert (summary.unfinished, summary.games) == (1, 0)
        with pytest.raises(ValueError, match="no result"):
            conversion_arrays([game], "x", result_from_board=True)
        return
    assert (summary.unfinished, summary.games) == (0, 1)
    (shard,) = (tmp_path / "decided").glob("*.npz")
    loaded = shards.load_shard(shard)
    assert loaded["game_result"].tolist() == [expected]
    assert loaded["result"].tolist() == [expected] * len(moves)


def test_board_results_equal_python_chess_outcomes_on_random_games():
    rng = random.Random(11)
    games, expected = [], []
    for number in range(60):
        fen = STARTS[number % len(STARTS)]
        moves = random_moves(rng, fen, rng.choice([rng.randint(0, 40), 400]))
        board = chess.Board(fen)
        for move in moves:
            board.push_uci(move)
        games.append(pgn.PgnGame(number, 0, 1, {}, board.root().fen(), moves, [], "*", []))
        decided = board_result(board)
        expected.append(UNDECIDED if decided is None else decided)
    for fen, moves, _ in UNFINISHED:  # the mates of both sides among them
        board = chess.Board(fen)
        for move in moves:
            board.push_uci(move)
        games.append(pgn.PgnGame(0, 0, 1, {}, fen, moves, [], "*", []))
        decided = board_result(board)
        expected.append(UNDECIDED if decided is None else decided)
    assert board_results(games).tolist() == expected


def test_a_game_with_a_result_keeps_its_tag_over_its_board():
    (game,) = read(pgn.write_game({}, ["f2f3", "e7e5", "g2g4", "d8h4"], result="1/2-1/2"))
    assert conversion_arrays([game], "x", result_from_board=True)["game_result"].tolist() == [0]


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda g: conversion_arrays(g, "x", encoding="fen"), ValueError, "unknown encoding"),
        (lambda g: conversion_arrays(g, "x", move_layout="uci"), ValueError, "unknown move"),
        (
            lambda g: _native.conversion_into([None], [["e2e5"]], None, "vorlin", None, None, None),
            ValueError,
            "game 0: ply 1: illegal move e2e5",
        ),
        (
            lambda g: _native.conversion_into(
                [None], [["e2e4", "e4"]], None, "vorlin", None, None, None
            ),
            ValueError,
            "game 0: ply 2",
        ),
        (
            lambda g: _native.conversion_into(["8/8 w"], [[]], None, "vorlin", None, None, None),
            ValueError,
            "game 0: ",
        ),
        (
            lambda g: _native.conversion_into([None, None], [[]], None, "vorlin", None, None, None),
            ValueError,
            "2 starts for 1 games",
        ),
        (
            lambda g: _native.conversion_into(
                [None], [["e2e4"]], "planes", "vorlin", np.zeros((2, 12, 64), bool), None, None
            ),
            ValueError,
            "observations must hold 768 elements",
        ),
        (
            lambda g: _native.conversion_into(
                [None], [["e2e4"]], None, "vorlin", None, np.zeros(1, np.int32), None
            ),
            TypeError,
            "move_indices must hold int16",
        ),
        (
            lambda g: _native.conversion_into(
                [None],
                [["e2e4"]],
                "alphazero",
                "vorlin",
                np.zeros((1, 8, 8, 119), bool),
                None,
                None,
            ),
            TypeError,
            "observations must hold float32",
        ),
        (
            lambda g: _native.conversion_into(
                [None], [["e2e4"]], "planes", "vorlin", None, None, None
            ),
            ValueError,
            "observations must be given exactly when an encoding is",
        ),
        (
            lambda g: _native.conversion_into([None], ["e2e4"], None, "vorlin", None, None, None),
            TypeError,
            "cannot be converted to 'list'",
        ),
        (
            lambda g: _native.conversion_into(
                [None], [[b"e2e4"]], None, "vorlin", None, None, None
            ),
            TypeError,
            "'bytes' object cannot be converted to 'str'",
        ),
    ],
)
def test_bad_input_is_refused_with_a_clear_error(games, call, error, message):
    with pytest.raises(error, match=message):
        call(games)


@pytest.fixture
def pgn_file(tmp_path, games):
    path = tmp_path / "games.pgn"
    path.write_text(
        "\n".join(
            pgn.write_game(game.headers, game.moves, fen=game.fen, result=game.result)
            for game in games
        )
    )
    return path


@pytest.mark.parametrize("workers", [1, 2])
def test_the_command_converts_in_the_encoding_and_layout_asked_for(pgn_file, tmp_path, workers):
    out = tmp_path / "shards"
    argv = [str(pgn_file), "--out", str(out), "--no-progress", "--workers", str(workers)]
    pgn.main([*argv, "--encoding", "alphazero", "--move-layout", "leela", "--result-from-board"])
    paths = sorted(out.glob("*.npz"))
    meta = shards.shard_metadata(paths[0])
    assert (meta["encoding"], meta["move_layout"], meta["result_from_board"]) == (
        "alphazero",
        "leela",
        True,
    )
    loaded = [shards.load_shard(path) for path in paths]
    games = read(pgn_file.read_text())
    expected, moves, _ = replayed(games, "alphazero", "leela")
    np.testing.assert_array_equal(np.concatenate([s["observations"] for s in loaded]), expected)
    np.testing.assert_array_equal(np.concatenate([s["move"] for s in loaded]), moves)


def test_a_folder_resumes_only_with_the_settings_that_wrote_it(pgn_file, tmp_path):
    out = tmp_path / "shards"
    pgn.convert([pgn_file], out, progress=False)
    manifest = (out / "pgn.json").read_text()
    # The defaults are not recorded, so that the folders of earlier converters resume.
    for key in ("encoding", "move_layout", "result_from_board"):
        assert f'"{key}"' not in manifest
    again = pgn.convert([pgn_file], out, progress=False)
    assert (again.games, again.present) == (0, 1)
    for change, text in [
        ({"encoding": "chess_v6"}, "encoding None there, 'chess_v6' here"),
        ({"move_layout": "alphazero"}, "move_layout None there, 'alphazero' here"),
        ({"result_from_board": True}, "result_from_board None there, True here"),
    ]:
        with pytest.raises(pgn.ConvertError, match=text):
            pgn.convert([pgn_file], out, progress=False, **change)


@pytest.mark.parametrize(
    "setting, message",
    [({"encoding": "fen"}, "unknown encoding 'fen'"), ({"move_layout": "uci"}, "unknown move")],
)
def test_an_unknown_encoding_or_layout_is_refused_before_any_work(
    pgn_file, tmp_path, setting, message
):
    with pytest.raises(ValueError, match=message):
        pgn.convert([pgn_file], tmp_path / "shards", progress=False, **setting)
    assert not (tmp_path / "shards").exists()
