"""The Python surface of vorlin_chess: classes, signatures and argument handling."""

import gc
import inspect
import pickle
import sys
import types
import weakref

import pytest
import vorlin_chess
from positions import START_FEN, raises_exactly, runtime
from vorlin_chess import Board, MoveGenerator

BOARD_SIGNATURE = '(fen="rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -")'
BOARD_METHODS = ["bitboard_from_fen", "fen", "push", "pop", "bitboard", "turn", "reflect", "copy"]
NOARG_METHODS = ["fen", "pop", "bitboard", "turn", "reflect", "copy"]


def raises_message(exc_type, message, call, *args, **kwargs):
    error = raises_exactly(exc_type, call, *args, **kwargs)
    assert error.args == (message,)
    return error


class _Holder:
    class Thing:
        pass


# ---------------------------------------------------------------- module


def test_module_all_and_attributes():
    assert vorlin_chess.__all__ == ["Board", "MoveGenerator"]
    assert type(vorlin_chess.__all__) is list
    assert vorlin_chess.Board is Board
    assert vorlin_chess.MoveGenerator is MoveGenerator


def test_module_docstring_is_empty():
    assert vorlin_chess.__doc__ == ""


def test_module_has_no_functions():
    # Submodules that other tests of this run imported become attributes of the package;
    # test_package.py checks the surface of a fresh import.
    public = {
        name
        for name in dir(vorlin_chess)
        if not name.startswith("_")
        and not isinstance(getattr(vorlin_chess, name), types.ModuleType)
    }
    assert public == {"Board", "MoveGenerator"}


def test_star_import_brings_both_classes():
    namespace = {}
    exec("from vorlin_chess import *", namespace)
    assert namespace["Board"] is Board
    assert namespace["MoveGenerator"] is MoveGenerator


# ---------------------------------------------------------------- classes


@pytest.mark.parametrize("cls, name", [(Board, "Board"), (MoveGenerator, "MoveGenerator")])
def test_class_names(cls, name):
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name
    assert cls.__qualname__ == name


@pytest.mark.parametrize("cls", [Board, MoveGenerator])
def test_classes_cannot_be_subclassed(cls):
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("cls", [Board, MoveGenerator])
def test_class_doc_is_none(cls):
    assert cls.__doc__ is None


@pytest.mark.parametrize("cls, signature", [(Board, BOARD_SIGNATURE), (MoveGenerator, "()")])
def test_class_text_signature(cls, signature):
    assert cls.__text_signature__ == signature


def test_inspect_signature_of_board():
    sig = inspect.signature(Board)
    (param,) = sig.parameters.values()
    assert param.name == "fen"
    assert param.default == START_FEN
    assert param.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert list(inspect.signature(MoveGenerator).parameters) == []


def test_board_method_set():
    own = {name for name, value in vars(Board).items() if not name.startswith("__")}
    assert own == set(BOARD_METHODS)
    assert not hasattr(MoveGenerator, "fen")


@pytest.mark.parametrize(
    "name, signature",
    [
        ("bitboard_from_fen", "(fen)"),
        ("fen", "($self)"),
        ("push", "($self, chess_move)"),
        ("pop", "($self)"),
        ("bitboard", "($self)"),
        ("turn", "($self)"),
        ("reflect", "($self)"),
        ("copy", "($self)"),
    ],
)
def test_method_signature_and_doc(name, signature):
    method = getattr(Board, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ is None
    bound = getattr(Board(), name)
    assert bound.__doc__ is None


def test_bitboard_from_fen_is_static():
    assert isinstance(vars(Board)["bitboard_from_fen"], staticmethod)
    empty = [[False] * 64 for _ in range(12)]
    assert Board.bitboard_from_fen("8/8/8/8/8/8/8/8") == empty
    assert Board().bitboard_from_fen("8/8/8/8/8/8/8/8") == empty
    assert list(inspect.signature(Board.push).parameters) == ["self", "chess_move"]


@pytest.mark.parametrize("make", [Board, MoveGenerator])
def test_no_instance_dict_or_weakref(make):
    obj = make()
    with pytest.raises(AttributeError):
        obj.__dict__  # noqa: B018
    with pytest.raises(AttributeError):
        obj.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)
    assert type(obj).__dictoffset__ == 0
    assert type(obj).__weakrefoffset__ == 0


@pytest.mark.parametrize("make", [Board, MoveGenerator])
def test_default_object_behaviour(make):
    a, b = make(), make()
    assert a != b and a == a
    assert hash(a) == hash(a)
    assert repr(a).startswith(f"<builtins.{type(a).__name__} object at 0x")
    assert not gc.is_tracked(a)
    with pytest.raises(TypeError):
        pickle.dumps(a)


# ---------------------------------------------------------------- argument matching


def _mg_call(*args, **kwargs):
    return MoveGenerator()(*args, **kwargs)


def _push(*args, **kwargs):
    return Board().push(*args, **kwargs)


@pytest.mark.parametrize(
    "call, args, kwargs, message",
    [
        # too many positional arguments
        (
            Board,
            ("a", "b"),
            {},
            "Board.__new__() takes from 0 to 1 positional arguments but 2 were given",
        ),
        (
            Board,
            ("a", "b", "c"),
            {},
            "Board.__new__() takes from 0 to 1 positional arguments but 3 were given",
        ),
        (
            Board,
            ("a", "b"),
            {"x": 1},
            "Board.__new__() takes from 0 to 1 positional arguments but 2 were given",
        ),
        (
            MoveGenerator,
            (1,),
            {},
            "MoveGenerator.__new__() takes 0 positional arguments but 1 was given",
        ),
        (
            MoveGenerator,
            (1, 2),
            {},
            "MoveGenerator.__new__() takes 0 positional arguments but 2 were given",
        ),
        (_push, ("e2e4", "e7e5"), {}, "Board.push() takes 1 positional arguments but 2 were given"),
        (
            Board.bitboard_from_fen,
            ("a", "b"),
            {},
            "Board.bitboard_from_fen() takes 1 positional arguments but 2 were given",
        ),
        (
            _mg_call,
            (Board(), Board()),
            {},
            "MoveGenerator.__call__() takes 1 positional arguments but 2 were given",
        ),
        # unexpected keyword
        (Board, (), {"x": 1}, "Board.__new__() got an unexpected keyword argument 'x'"),
        (Board, (), {"FEN": START_FEN}, "Board.__new__() got an unexpected keyword argument 'FEN'"),
        (
            MoveGenerator,
            (),
            {"board": 1},
            "MoveGenerator.__new__() got an unexpected keyword argument 'board'",
        ),
        (_push, (), {"move": "e2e4"}, "Board.push() got an unexpected keyword argument 'move'"),
        (_push, ("e2e4",), {"fen": "x"}, "Board.push() got an unexpected keyword argument 'fen'"),
        (
            Board.bitboard_from_fen,
            (),
            {"text": "8"},
            "Board.bitboard_from_fen() got an unexpected keyword argument 'text'",
        ),
        (
            _mg_call,
            (),
            {"b": Board()},
            "MoveGenerator.__call__() got an unexpected keyword argument 'b'",
        ),
        # unexpected keyword is reported before a missing required argument
        (_push, (), {"x": "e2e4"}, "Board.push() got an unexpected keyword argument 'x'"),
        # multiple values
        (Board, ("a",), {"fen": "b"}, "Board.__new__() got multiple values for argument 'fen'"),
        (Board, (1,), {"fen": 2}, "Board.__new__() got multiple values for argument 'fen'"),
        (
            _push,
            ("e2e4",),
            {"chess_move": "e2e4"},
            "Board.push() got multiple values for argument 'chess_move'",
        ),
        (
            Board.bitboard_from_fen,
            ("8",),
            {"fen": "8"},
            "Board.bitboard_from_fen() got multiple values for argument 'fen'",
        ),
        (
            _mg_call,
            (Board(),),
            {"board": Board()},
            "MoveGenerator.__call__() got multiple values for argument 'board'",
        ),
        # missing required argument
        (_push, (), {}, "Board.push() missing 1 required positional argument: 'chess_move'"),
        (
            Board.bitboard_from_fen,
            (),
            {},
            "Board.bitboard_from_fen() missing 1 required positional argument: 'fen'",
        ),
        (
            _mg_call,
            (),
            {},
            "MoveGenerator.__call__() missing 1 required positional argument: 'board'",
        ),
        # conversion failures
        (Board, (None,), {}, "argument 'fen': 'NoneType' object cannot be converted to 'str'"),
        (
            Board,
            (),
            {"fen": None},
            "argument 'fen': 'NoneType' object cannot be converted to 'str'",
        ),
        (Board, (1,), {}, "argument 'fen': 'int' object cannot be converted to 'str'"),
        (
            Board,
            (START_FEN.encode(),),
            {},
            "argument 'fen': 'bytes' object cannot be converted to 'str'",
        ),
        (
            Board,
            (_Holder.Thing(),),
            {},
            "argument 'fen': '_Holder.Thing' object cannot be converted to 'str'",
        ),
        (
            _push,
            (None,),
            {},
            "argument 'chess_move': 'NoneType' object cannot be converted to 'str'",
        ),
        (
            _push,
            (),
            {"chess_move": 1804},
            "argument 'chess_move': 'int' object cannot be converted to 'str'",
        ),
        (
            _push,
            (["e2e4"],),
            {},
            "argument 'chess_move': 'list' object cannot be converted to 'str'",
        ),
        (
            Board.bitboard_from_fen,
            (None,),
            {},
            "argument 'fen': 'NoneType' object cannot be converted to 'str'",
        ),
        (
            Board.bitboard_from_fen,
            (),
            {"fen": 3.5},
            "argument 'fen': 'float' object cannot be converted to 'str'",
        ),
        (_mg_call, ("x",), {}, "argument 'board': 'str' object cannot be converted to 'Board'"),
        (
            _mg_call,
            (None,),
            {},
            "argument 'board': 'NoneType' object cannot be converted to 'Board'",
        ),
        (
            _mg_call,
            (),
            {"board": MoveGenerator()},
            "argument 'board': 'MoveGenerator' object cannot be converted to 'Board'",
        ),
        (_mg_call, (Board,), {}, "argument 'board': 'type' object cannot be converted to 'Board'"),
        (
            _mg_call,
            (_Holder.Thing(),),
            {},
            "argument 'board': '_Holder.Thing' object cannot be converted to 'Board'",
        ),
    ],
)
def test_argument_errors(call, args, kwargs, message):
    raises_message(TypeError, message, call, *args, **kwargs)


def test_keyword_arguments_accepted(mg):
    assert Board(fen=START_FEN).fen() == START_FEN
    b = Board()
    assert b.push(chess_move="e2e4") is None
    assert b.fen() == "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3"
    assert Board.bitboard_from_fen(fen=START_FEN) == Board().bitboard()
    assert mg(board=Board())[:2] == ["b1c3", "b1a3"]


def test_keyword_names_built_at_run_time(mg):
    fen_kw = "".join(["f", "en"])
    move_kw = "".join(["chess", "_", "move"])
    board_kw = "".join(["bo", "ard"])
    text = runtime(START_FEN)
    assert Board(**{fen_kw: text}).fen() == START_FEN
    b = Board()
    b.push(**{move_kw: runtime("d2d4")})
    assert b.fen() == "rnbqkbnr/pppppppp/8/8/3P4/8/PPP1PPPP/RNBQKBNR b KQkq d3"
    assert Board.bitboard_from_fen(**{fen_kw: text}) == Board().bitboard()
    assert mg(**{board_kw: Board()})[:2] == ["b1c3", "b1a3"]
    raises_message(
        TypeError,
        "Board.__new__() got multiple values for argument 'fen'",
        Board,
        text,
        **{fen_kw: text},
    )
    raises_message(
        TypeError,
        "Board.push() got multiple values for argument 'chess_move'",
        Board().push,
        "e2e4",
        **{move_kw: "e2e4"},
    )
    odd = "".join(["fe", "nn"])
    raises_message(
        TypeError, "Board.__new__() got an unexpected keyword argument 'fenn'", Board, **{odd: text}
    )


def test_str_subclasses_are_accepted():
    class Text(str):
        pass

    b = Board(Text(START_FEN))
    b.push(Text("g1f3"))
    assert b.fen() == "rnbqkbnr/pppppppp/8/8/8/5N2/PPPPPPPP/RNBQKB1R b KQkq -"
    assert Board.bitboard_from_fen(Text("8/8/8/8/8/8/8/8")) == [[False] * 64 for _ in range(12)]


@pytest.mark.parametrize(
    "call",
    [
        lambda s: Board(s),
        lambda s: Board(fen=START_FEN[:20] + s),
        lambda s: Board().push(s),
        lambda s: Board().push("e2e4" + s),
        lambda s: Board.bitboard_from_fen(s),
    ],
)
def test_lone_surrogate_raises_unicode_error_unchanged(call):
    assert "surrogates not allowed" in str(raises_exactly(UnicodeEncodeError, call, "\ud800"))


def test_lone_surrogate_changes_nothing():
    b = Board()
    b.push("e2e4")
    with pytest.raises(UnicodeEncodeError):
        b.push("\udc80")
    assert b.fen() == "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3"
    b.pop()
    assert b.fen() == START_FEN


@pytest.mark.parametrize("name", NOARG_METHODS)
def test_no_argument_methods_refuse_arguments(name):
    b = Board()
    with pytest.raises(TypeError, match="takes no arguments"):
        getattr(b, name)(1)
    with pytest.raises(TypeError):
        getattr(b, name)(x=1)
    assert b.fen() == START_FEN


@pytest.mark.parametrize("name", NOARG_METHODS + ["push"])
def test_methods_refuse_foreign_self(name):
    with pytest.raises(TypeError):
        getattr(Board, name)(MoveGenerator())
    with pytest.raises(TypeError):
        getattr(Board, name)("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -")


def test_board_new_called_directly():
    assert Board.__new__(Board).fen() == START_FEN
    assert Board.__new__(Board, "8/8/8/8/8/8/8/8 b - -").fen() == "8/8/8/8/8/8/8/8 b - -"
    with pytest.raises(TypeError):
        Board.__new__(MoveGenerator)


# ---------------------------------------------------------------- reference handling


def test_calls_keep_argument_reference_counts(mg):
    text = runtime(START_FEN)
    bad = runtime("x w - -")
    move = runtime("e2e4")
    bad_move = runtime("e2e9")
    b = Board()
    before = [sys.getrefcount(o) for o in (text, bad, move, bad_move, b)]
    for _ in range(200):
        Board(text)
        Board.bitboard_from_fen(text)
        with pytest.raises(ValueError):
            Board(bad)
        with pytest.raises(ValueError):
            Board.bitboard_from_fen(bad)
        b.push(move)
        mg(b)
        b.pop()
        with pytest.raises(ValueError):
            b.push(bad_move)
        b.copy()
        b.fen()
        b.bitboard()
    after = [sys.getrefcount(o) for o in (text, bad, move, bad_move, b)]
    assert after == before


def test_results_hold_no_extra_references(mg):
    board = Board()
    moves = mg(board)
    assert sys.getrefcount(moves) == 2
    planes = board.bitboard()
    assert sys.getrefcount(planes) == 2
    assert [sys.getrefcount(planes[i]) for i in range(12)] == [2] * 12
    planes = Board.bitboard_from_fen(START_FEN)
    assert sys.getrefcount(planes) == 2
    assert [sys.getrefcount(planes[i]) for i in range(12)] == [2] * 12
    dup = board.copy()
    assert sys.getrefcount(dup) == 2
    assert sys.getrefcount(Board()) == sys.getrefcount(MoveGenerator())


def test_results_outlive_the_objects_that_made_them():
    src = Board()
    src.push("e2e4")
    dup = src.copy()
    del src
    gc.collect()
    assert dup.fen() == "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3"
    dup.pop()
    assert dup.fen() == START_FEN
    gen = MoveGenerator()
    moves = gen(dup)
    del gen
    gc.collect()
    assert moves[:4] == ["b1c3", "b1a3", "g1h3", "g1f3"]
