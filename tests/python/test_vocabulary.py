"""The constants vorlin_chess._native shares with the Python modules: the start position,
the piece letters, the layout sizes and plane counts, as the peers they follow have them."""

import pytest
from vorlin_chess import Board, _native
from vorlin_chess.game import Game


def test_start_fen_is_the_standard_start_in_six_fields():
    chess = pytest.importorskip("chess")
    assert _native.START_FEN == chess.STARTING_FEN
    assert Game().fen() == _native.START_FEN
    # A Board keeps four fields and starts there too.
    assert (
        Board(_native.START_FEN).fen()
        == Board().fen()
        == chess.Board().fen(en_passant="fen").rsplit(" ", 2)[0]
    )


def test_piece_letters_are_the_plane_order_of_python_chess_symbols():
    chess = pytest.importorskip("chess")
    symbols = [
        chess.Piece(kind, colour).symbol() for colour in (True, False) for kind in chess.PIECE_TYPES
    ]
    assert "".join(symbols) == _native.PIECE_LETTERS


def test_sizes_match_pettingzoo_chess_v6():
    chess_v6 = pytest.importorskip("pettingzoo.classic.chess_v6")
    env = chess_v6.env()
    env.reset(seed=0)
    agent = env.agents[0]
    assert env.action_space(agent).n == _native.ACTION_COUNTS["alphazero"]
    assert env.observation_space(agent)["observation"].shape == (
        8,
        8,
        _native.PLANE_COUNTS["chess_v6"],
    )


@pytest.mark.parametrize("name", ["ACTION_COUNTS", "PLANE_COUNTS"])
def test_size_tables_are_read_only(name):
    table = getattr(_native, name)
    with pytest.raises(TypeError):
        table["alphazero"] = 1
    assert set(table) >= {"alphazero"}


def test_the_modules_read_the_shared_sizes():
    pytest.importorskip("numpy")
    from vorlin_chess import planes, policy

    assert tuple(_native.ACTION_COUNTS[name] for name in ("vorlin", "alphazero", "leela")) == (
        policy.POLICY_SIZE,
        policy.ALPHAZERO_SIZE,
        policy.LEELA_SIZE,
    )
    assert policy.legal_mask([]).shape == (_native.ACTION_COUNTS["vorlin"],)
    assert policy.leela_mask([Board()]).shape == (1, _native.ACTION_COUNTS["leela"])
    assert planes.planes([Board()]).shape == (1, _native.PLANE_COUNTS["planes"], 64)
    assert planes.PIECE_LETTERS == _native.PIECE_LETTERS
