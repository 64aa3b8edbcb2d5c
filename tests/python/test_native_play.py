"""Self-play's native player against the Python one and against python-chess: the same
shards byte for byte for the same run, games ended where python-chess ends them, the
same refusals of a policy's illegal choices, and the runs it leaves to the Python
player."""

import gc
import os
import pickle
import random
import sys

import pytest

np = pytest.importorskip("numpy")
chess = pytest.importorskip("chess")

import selfplay_policies
from vorlin_chess import _native, _native_play, selfplay
from vorlin_chess.game import Game
from vorlin_chess.planes import planes
from vorlin_chess.policy import index_to_move
from vorlin_chess.shards import LAYOUTS

START = selfplay.START_FEN
# Castling both ways and promotions for both sides within a few moves.
PROMOTING = "r3k2r/1P4P1/8/8/8/8/1p4p1/R3K2R w KQkq - 0 1"
BLACK_TO_MOVE = "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1"
# King and pawn against king: stalemates, insufficient material, checkmates after promotion.
PAWN_ENDING = "8/8/8/4k3/8/8/3P4/4K3 w - - 0 1"
NEAR_FIFTY = "7k/8/8/8/8/8/R7/K7 w - - 95 80"
OVER_AT_START = "8/8/8/4k3/8/8/8/4K2N w - - 0 1"


@selfplay.batched
def random_texts(batch):
    """A random legal move text per game, from the batch's games and generators."""
    return [rng.choice(game.legal_moves()) for game, rng in zip(batch.games, batch.rngs)]


@selfplay.batched
def illegal_index(batch):
    return np.zeros(len(batch), np.int64)


@selfplay.batched
def illegal_text(batch):
    return ["e2e5"] * len(batch)


def shard_bytes(folder):
    return {name: (folder / name).read_bytes() for name in os.listdir(folder) if "shard" in name}


RUNS = [
    # policy, encoding, move layout, targets, claim_draw, fen, max plies
    (selfplay.random_policy, "planes", "vorlin", "none", False, START, 120),
    (selfplay.random_policy, "planes", "leela", "sparse", True, PROMOTING, 60),
    (selfplay.random_policy, "chess_v6", "alphazero", "dense", False, BLACK_TO_MOVE, 50),
    (selfplay.random_policy, "alphazero", "vorlin", "sparse", True, NEAR_FIFTY, 40),
    (selfplay.random_policy, "planes", "alphazero", "sparse", False, OVER_AT_START, 40),
    (selfplay.random_policy, "chess_v6", "leela", "sparse", False, PAWN_ENDING, 0),
    (selfplay_policies.by_index, "planes", "vorlin", "sparse", False, PROMOTING, 50),
    (selfplay_policies.lowest_index_with_scores, "alphazero", "leela", "dense", True, START, 30),
    (random_texts, "chess_v6", "alphazero", "none", False, PAWN_ENDING, 80),
]


@pytest.mark.parametrize(("policy", "encoding", "layout", "targets", "claim", "fen", "plies"), RUNS)
def test_same_shards_as_the_python_player(
    tmp_path, monkeypatch, policy, encoding, layout, targets, claim, fen, plies
):
    settings = dict(
        games=14,
        seed=11,
        fen=fen,
        max_plies=plies,
        games_per_shard=5,
        games_in_flight=4,
        policy=policy,
        encoding=encoding,
        move_layout=layout,
        targets=targets,
        claim_draw=claim,
        progress=False,
    )
    with monkeypatch.context() as patched:
        # The Python player must not play this run.
        patched.setattr(selfplay, "_Player", None)
        selfplay.run(tmp_path / "native", **settings)
    monkeypatch.setattr(_native_play, "supports", lambda config: False)
    selfplay.run(tmp_path / "python", **settings)
    native, python = shard_bytes(tmp_path / "native"), shard_bytes(tmp_path / "python")
    assert len(native) == 3
    assert native == python


def config(**changes):
    settings = dict(
        games=40,
        seed=5,
        fen=START,
        max_plies=300,
        games_per_shard=40,
        policy=selfplay.random_policy,
        games_in_flight=16,
        encoding="planes",
        move_layout="vorlin",
        targets="none",
        claim_draw=False,
    )
    return selfplay._config(**{**settings, **changes})


@pytest.mark.parametrize("claim_draw", [False, True])
@pytest.mark.parametrize("fen", [START, PAWN_ENDING, NEAR_FIFTY])
def test_games_end_where_python_chess_ends_them(fen, claim_draw):
    run = config(fen=fen, claim_draw=claim_draw)
    arrays = _native_play.NativePlayer(run).play(0, run.games)
    starts = np.concatenate([[0], np.cumsum(arrays["game_plies"])])
    for game in range(run.games):
        board = chess.Board(fen)
        for index in arrays["move"][starts[game] : starts[game + 1]]:
            move = chess.Move.from_uci(index_to_move(int(index)))
            assert move in board.legal_moves, board.fen()
            board.push(move)
        outcome = board.outcome(claim_draw=claim_draw)
        ending = selfplay.Ending(int(arrays["game_ending"][game]))
        if outcome is None:
            assert ending is selfplay.Ending.PLY_CAP
            assert arrays["game_plies"][game] == run.max_plies
            assert arrays["game_result"][game] == 0
        else:
            assert ending.name == outcome.termination.name, board.fen()
            winner = {chess.WHITE: 1, chess.BLACK: -1, None: 0}[outcome.winner]
            assert arrays["game_result"][game] == winner


@pytest.mark.parametrize("policy", [illegal_index, illegal_text])
def test_refuses_an_illegal_choice_as_the_python_player_does(policy):
    run = config(policy=policy, move_layout="alphazero", encoding="chess_v6")
    errors = []
    for player in (selfplay._Player(run), _native_play.NativePlayer(run)):
        with pytest.raises(ValueError, match="not a legal move") as error:
            player.play(0, 3)
        errors.append(str(error.value))
    assert errors[0] == errors[1]


def test_the_batch_games_are_the_games_in_flight():
    seen = []

    @selfplay.batched
    def checked_first(batch):
        games = list(batch.games)
        assert np.array_equal(planes([game.board() for game in games]), batch.observations)
        legal = [game.legal_moves() for game in games]
        assert np.array_equal(selfplay._MoveLayout().masks(games, legal)[0], batch.legal_masks)
        assert batch.games[-1] is games[-1]
        assert [game.fen() for game in pickle.loads(pickle.dumps(batch)).games] == [
            game.fen() for game in games
        ]
        seen.append([len(game.moves) for game in games])
        return batch.legal_masks.argmax(axis=1)

    run = config(policy=checked_first, max_plies=3, games=3, games_in_flight=2)
    _native_play.NativePlayer(run).play(0, run.games)
    assert seen == [[0, 0], [1, 1], [2, 2], [0], [1], [2]]


@pytest.mark.parametrize(
    ("changes", "native"),
    [
        ({}, True),
        ({"policy": selfplay_policies.by_index}, True),
        ({"policy": selfplay_policies.first_move}, False),
        ({"search": "mcts", "policy": selfplay.random_policy, "simulations": 2}, False),
    ],
)
def test_the_runs_it_plays(changes, native):
    run = config(**changes)
    assert _native_play.supports(run) is native
    if not native:
        with pytest.raises(ValueError, match="native player"):
            _native_play.NativePlayer(run)


def native_player(encoding="planes", compact=None, move_layout="vorlin"):
    layout = LAYOUTS["planes"]
    compact = compact or (layout.bits, layout.flags, layout.scalars)
    return _native.SelfPlay(Game(START), move_layout, 10, False, encoding, compact)


STATE = random.Random(1).getstate()[1]


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda: native_player("fen"), ValueError, "unknown encoding"),
        (lambda: native_player(move_layout="uci"), ValueError, "unknown move layout"),
        (lambda: native_player(compact=((12,), (), ())), ValueError, "plane 12"),
        (lambda: native_player(compact=((0,), ())), TypeError, "bits, flags, scalars"),
        (lambda: native_player().add(0, STATE[:-1]), ValueError, "625 words"),
        (lambda: native_player().add(0, (*STATE[:-1], 625)), ValueError, "at most 624"),
        (lambda: native_player().add(0, (1 << 32, *STATE[1:])), ValueError, "32-bit"),
        (lambda: native_player().add(0, ("1", *STATE[1:])), ValueError, "32-bit"),
        (lambda: native_player().record(0), IndexError, "out of range"),
        (lambda: native_player().game(-1), IndexError, "out of range"),
        (lambda: native_player().step_indices(np.zeros(1, np.int64)), ValueError, "0 elements"),
        (lambda: native_player().observe_into(np.zeros(1, np.float32)), TypeError, "bool"),
    ],
)
def test_refuses_bad_arguments(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_an_index_of_no_legal_move_plays_nothing():
    player = native_player()
    assert player.add(0, STATE)
    with pytest.raises(ValueError, match="no legal move"):
        player.step_indices(np.array([0], np.int64))
    assert player.game(0).moves == []
    player.step_indices(np.array([12 * 64 + 28], np.int64))  # e2e4
    assert player.game(0).moves == ["e2e4"]


def play_through_the_binding(start, state, compact):
    """Every entry point of the native player once, on its success and error paths."""
    player = _native.SelfPlay(start, "leela", 6, True, "chess_v6", compact)
    for number in range(3):
        player.add(number, state)
    observations = np.empty((3, 8, 8, 111), np.bool_)
    masks = np.empty((3, 1858), np.bool_)
    while player.finished() == []:
        player.observe_into(observations)
        player.masks_into(masks)
        player.game(0)
        player.step_indices(masks.argmax(axis=1))
    player.step()
    for row in range(len(player.finished())):
        player.record(row)
    player.clear_finished()
    for bad in (lambda: player.add(0, state[:3]), lambda: player.record(9)):
        with pytest.raises((ValueError, IndexError)):
            bad()


def test_the_binding_keeps_no_references_and_no_memory():
    start, state = Game(START), random.Random(2).getstate()[1]
    compact = (LAYOUTS["chess_v6"].bits, LAYOUTS["chess_v6"].flags, LAYOUTS["chess_v6"].scalars)
    for _ in range(20):
        play_through_the_binding(start, state, compact)
    gc.collect()
    counts = [sys.getrefcount(item) for item in (start, state, compact)]
    blocks = sys.getallocatedblocks()
    for _ in range(300):
        play_through_the_binding(start, state, compact)
    gc.collect()
    assert [sys.getrefcount(item) for item in (start, state, compact)] == counts
    assert sys.getallocatedblocks() - blocks < 40


def test_a_huge_ply_cap_plays_to_the_rules():
    run = config(max_plies=10**9, games=3)
    arrays = _native_play.NativePlayer(run).play(0, run.games)
    assert (arrays["game_ending"] != selfplay.Ending.PLY_CAP).all()
