// The Python class vorlin_chess.game.Game over the core's Game: legal moves only, SAN,
// move counters and the end of the game.
#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "native/native.hpp"
#include "notation/san.hpp"
#include "rules/game.hpp"

namespace vorlin::py::native {

namespace {

using enum EntryKind;

constexpr std::string_view START_GAME_FEN =
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

struct GameObject {
    PyObject_HEAD
    Game game;
    BorrowCounter borrow;
};

constexpr auto NEW =
    describe("Game", "__new__", CONSTRUCTOR, std::array{Parameter{"fen", START_GAME_FEN}});
constexpr auto NEW_DOC = documented<1024>(
    NEW,
    "A game of chess from a valid position: the start position, or six-field FEN text\n"
    "(four fields mean counters 0 and 1). Only legal moves are played; ValueError names\n"
    "the rule a refused position breaks.");
constexpr auto FROM_BOARD =
    describe("Game", "from_board", STATIC_METHOD, std::array{Parameter{"board"}});
constexpr auto PUSH = describe("Game", "push", METHOD, std::array{Parameter{"move"}});
constexpr auto PUSH_SAN = describe("Game", "push_san", METHOD, std::array{Parameter{"san"}});
constexpr auto SAN = describe("Game", "san", METHOD, std::array{Parameter{"move"}});
constexpr auto PARSE_SAN = describe("Game", "parse_san", METHOD, std::array{Parameter{"san"}});
constexpr auto PIECE_AT = describe("Game", "piece_at", METHOD, std::array{Parameter{"square"}});
constexpr auto OUTCOME =
    describe("Game", "outcome", METHOD, std::array{Parameter{"claim_draw", "False", true}});
constexpr auto IS_REPETITION =
    describe("Game", "is_repetition", METHOD, std::array{Parameter{"count", "3", true}});
constexpr auto SETSTATE = describe("Game", "__setstate__", METHOD, std::array{Parameter{"state"}});

constexpr auto no_arguments(std::string_view name) {
    return describe("Game", name, METHOD, std::array<Parameter, 0>{});
}

// Wraps a finished game in a new object of `type`.
PyObject* wrap_game(PyTypeObject* type, Game&& game) {
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) return nullptr;
    auto* self = reinterpret_cast<GameObject*>(obj);
    new (&self->game) Game(std::move(game));
    new (&self->borrow) BorrowCounter(0);
    return obj;
}

PyObject* game_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 1> arg;
        if (!match_arguments(NEW, args, kwargs, arg)) return nullptr;
        std::string_view fen = START_GAME_FEN;
        if (arg[0]) {
            auto text = text_argument(arg[0], NEW.names[0]);
            if (!text) return nullptr;
            fen = *text;
        }
        Result<GameStart> start = read_game_fen(slider_tables(), fen);
        if (!start) return raise_failure(start.error());
        return wrap_game(type, Game(slider_tables(), std::move(*start)));
    });
}

void game_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<GameObject*>(obj);
    self->game.~Game();
    self->borrow.~BorrowCounter();
    PyTypeObject* type = Py_TYPE(obj);
    type->tp_free(obj);
    Py_DECREF(type);
}

PyTypeObject* game_class = nullptr;  // made once per process, at the first import

// Runs `body(game)` on self under a borrow of the given mode.
template <class Body>
PyObject* with_game(PyObject* obj, BorrowGuard::Mode mode, Body&& body) {
    return guarded([&]() -> PyObject* {
        auto* self = reinterpret_cast<GameObject*>(obj);
        BorrowGuard borrow = BorrowGuard::take(self->borrow, mode);
        if (!borrow) return nullptr;
        return body(self->game);
    });
}

// The same for methods with parameters: matches them first.
template <std::size_t N, class Body>
PyObject* with_game(PyObject* obj, const EntryPoint<N>& entry, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, BorrowGuard::Mode mode, Body&& body) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, N> arg;
        if (!match_arguments(entry, args, std::size_t(nargs), kwnames, arg)) return nullptr;
        auto* self = reinterpret_cast<GameObject*>(obj);
        BorrowGuard borrow = BorrowGuard::take(self->borrow, mode);
        if (!borrow) return nullptr;
        return body(self->game, arg);
    });
}

PyObject* move_string(ChessMove m) { return ascii_string(move_text(m).view()).release(); }

// The legal move named by coordinate text, or null with ValueError set.
std::optional<ChessMove> legal_move_argument(Game& game, PyObject* value, const char* param) {
    auto text = text_argument(value, param);
    if (!text) return std::nullopt;
    Result<ChessMove> m = parse_move(*text);
    if (m) m = game.find_legal(*m);
    if (!m) {
        raise_failure(m.error());
        return std::nullopt;
    }
    return *m;
}

std::optional<ChessMove> san_argument(Game& game, PyObject* value, const char* param) {
    auto text = text_argument(value, param);
    if (!text) return std::nullopt;
    Result<ChessMove> m = read_san(game, *text);
    if (!m) {
        raise_failure(m.error());
        return std::nullopt;
    }
    return *m;
}

PyObject* game_from_board(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 1> arg;
        if (!match_arguments(FROM_BOARD, args, std::size_t(nargs), kwnames, arg)) return nullptr;
        BoardObject* board = as_board(arg[0], FROM_BOARD.names[0]);
        if (!board) return nullptr;
        BorrowGuard borrow = BorrowGuard::take(board->borrow, BorrowGuard::SHARED);
        if (!borrow) return nullptr;
        Result<Game> game =
            Game::from_position(slider_tables(), board->board.bitboards, board->board.flags);
        if (!game) return raise_failure(game.error());
        return wrap_game(game_class, std::move(*game));
    });
}

PyObject* game_push(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_game(self, PUSH, args, nargs, kwnames, BorrowGuard::EXCLUSIVE,
                     [](Game& game, auto& arg) -> PyObject* {
                         const auto m = legal_move_argument(game, arg[0], PUSH.names[0]);
                         if (!m) return nullptr;
                         game.push(*m);
                         Py_RETURN_NONE;
                     });
}

PyObject* game_push_san(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return with_game(self, PUSH_SAN, args, nargs, kwnames, BorrowGuard::EXCLUSIVE,
                     [](Game& game, auto& arg) -> PyObject* {
                         const auto m = san_argument(game, arg[0], PUSH_SAN.names[0]);
                         if (!m) return nullptr;
                         PyRef text = ascii_string(move_text(*m).view());
                         game.push(*m);
                         return text.release();
                     });
}

PyObject* game_san(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_game(self, SAN, args, nargs, kwnames, BorrowGuard::EXCLUSIVE,
                     [](Game& game, auto& arg) -> PyObject* {
                         const auto m = legal_move_argument(game, arg[0], SAN.names[0]);
                         if (!m) return nullptr;
                         return ascii_string(write_san(game, *m).view()).release();
                     });
}

PyObject* game_parse_san(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    return with_game(self, PARSE_SAN, args, nargs, kwnames, BorrowGuard::EXCLUSIVE,
                     [](Game& game, auto& arg) -> PyObject* {
                         const auto m = san_argument(game, arg[0], PARSE_SAN.names[0]);
                         if (!m) return nullptr;
                         return move_string(*m);
                     });
}

PyObject* game_pop(PyObject* self, PyObject*) {
    return with_game(self, BorrowGuard::EXCLUSIVE, [](Game& game) -> PyObject* {
        if (game.moves().empty())
            return raise_failure({Failure::INDEX, "pop from a game without moves"});
        // The text first: once the move is taken back, nothing may fail.
        PyRef text = ascii_string(move_text(game.moves().back()).view());
        game.pop();
        return text.release();
    });
}

PyObject* move_list(std::span<const ChessMove> moves) {
    PyRef list = checked(PyList_New(Py_ssize_t(moves.size())));
    for (std::size_t i = 0; i < moves.size(); ++i)
        PyList_SET_ITEM(list.get(), Py_ssize_t(i), move_string(moves[i]));
    return list.release();
}

PyObject* game_legal_moves(PyObject* self, PyObject*) {
    // Exclusive: the list of legal moves is worked out into the game's own cache.
    return with_game(self, BorrowGuard::EXCLUSIVE, [](Game& game) {
        const MoveList& legal = game.legal_moves();
        return move_list({legal.begin(), legal.end()});
    });
}

PyObject* game_is_check(PyObject* self, PyObject*) {
    return with_game(self, BorrowGuard::SHARED,
                     [](Game& game) { return PyBool_FromLong(game.is_check()); });
}

PyObject* game_is_insufficient_material(PyObject* self, PyObject*) {
    return with_game(self, BorrowGuard::SHARED,
                     [](Game& game) { return PyBool_FromLong(game.is_insufficient_material()); });
}

PyObject* game_can_claim_draw(PyObject* self, PyObject*) {
    return with_game(self, BorrowGuard::EXCLUSIVE,
                     [](Game& game) { return PyBool_FromLong(game.can_claim_draw()); });
}

PyObject* game_can_claim_fifty_moves(PyObject* self, PyObject*) {
    return with_game(self, BorrowGuard::EXCLUSIVE,
                     [](Game& game) { return PyBool_FromLong(game.can_claim_fifty_moves()); });
}

PyObject* game_can_claim_threefold_repetition(PyObject* self, PyObject*) {
    return with_game(self, BorrowGuard::EXCLUSIVE, [](Game& game) {
        return PyBool_FromLong(game.can_claim_threefold_repetition());
    });
}

// An int (or a NumPy integer); anything below 1 holds trivially. None with TypeError
// set for other types.
std::optional<long> count_argument(PyObject* value) {
    const std::optional<long long> count = integer_argument(value, IS_REPETITION.names[0]);
    if (!count) return std::nullopt;
    return long(std::clamp<long long>(*count, 0, std::numeric_limits<long>::max()));
}

PyObject* game_is_repetition(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return with_game(self, IS_REPETITION, args, nargs, kwnames, BorrowGuard::SHARED,
                     [](Game& game, auto& arg) -> PyObject* {
                         long count = 3;
                         if (arg[0]) {
                             const std::optional<long> given = count_argument(arg[0]);
                             if (!given) return nullptr;
                             count = *given;
                         }
                         return PyBool_FromLong(count <= 1 || game.repetitions() >= count);
                     });
}

PyObject* game_outcome(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_game(self, OUTCOME, args, nargs, kwnames, BorrowGuard::EXCLUSIVE,
                     [](Game& game, auto& arg) -> PyObject* {
                         bool claim_draw = false;
                         if (arg[0]) {
                             const int truth = PyObject_IsTrue(arg[0]);
                             if (truth < 0) return nullptr;
                             claim_draw = truth;
                         }
                         const std::optional<Outcome> outcome = game.outcome(claim_draw);
                         if (!outcome) Py_RETURN_NONE;
                         return new_outcome(outcome->termination, outcome->winner,
                                            game.repetitions(), game.is_check());
                     });
}

// A square index 0..63 or a square name such as "e4", or -1 with an exception set.
int square_argument(PyObject* value) {
    if (PyUnicode_Check(value)) {
        auto name = text_argument(value, PIECE_AT.names[0]);
        if (!name) return -1;
        if (name->size() == 2 && (*name)[0] >= 'a' && (*name)[0] <= 'h' && (*name)[1] >= '1' &&
            (*name)[1] <= '8')
            return make_square((*name)[0] - 'a', (*name)[1] - '1');
    } else if (PyIndex_Check(value) && !PyBool_Check(value)) {  // an int or a NumPy integer
        const std::optional<long long> s = integer_argument(value, PIECE_AT.names[0]);
        if (!s) return -1;
        if (*s >= 0 && *s < SQUARE_NB) return int(*s);
    } else {
        conversion_error(value, PIECE_AT.names[0], "int or str");
        return -1;
    }
    raise_failure({Failure::VALUE, "a square is an index 0 to 63 or a name such as 'e4'"});
    return -1;
}

PyObject* game_piece_at(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return with_game(self, PIECE_AT, args, nargs, kwnames, BorrowGuard::SHARED,
                     [](Game& game, auto& arg) -> PyObject* {
                         const int s = square_argument(arg[0]);
                         if (s < 0) return nullptr;
                         const int p = piece_on(game.board().bitboards, Square(s));
                         if (p < 0) Py_RETURN_NONE;
                         return ascii_string({&PIECE_LETTERS[p], 1}).release();
                     });
}

PyObject* game_fen(PyObject* self, PyObject*) {
    return with_game(self, BorrowGuard::EXCLUSIVE,
                     [](Game& game) { return ascii_string(game.fen().view()).release(); });
}

PyObject* game_board(PyObject* self, PyObject*) {
    return with_game(self, BorrowGuard::SHARED, [](Game& game) {
        // Made through the class itself, from the position's text.
        PyRef fen = ascii_string(write_fen(game.board()).view());
        return PyObject_CallOneArg(reinterpret_cast<PyObject*>(board_class()), fen.get());
    });
}

// Notebooks show a game as a picture of its position, drawn by vorlin_chess.svg: the
// module loads on the first picture, and no borrow is held while its Python runs.
PyObject* game_repr_svg(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        PyRef svg = PyRef::steal(PyImport_ImportModule("vorlin_chess.svg"));
        if (!svg) return nullptr;
        PyRef draw = PyRef::steal(PyObject_GetAttrString(svg.get(), "_game_picture"));
        if (!draw) return nullptr;
        return PyObject_CallOneArg(draw.get(), self);
    });
}

PyObject* game_copy(PyObject* self, PyObject*) {
    return with_game(self, BorrowGuard::SHARED,
                     [&](Game& game) { return wrap_game(Py_TYPE(self), Game(game)); });
}

PyObject* game_deepcopy(PyObject* self, PyObject*) { return game_copy(self, nullptr); }

// Pickled as the start position and the moves, which unpickling plays again.
PyObject* game_reduce(PyObject* self, PyObject*) {
    return with_game(self, BorrowGuard::SHARED, [&](Game& game) -> PyObject* {
        PyRef start = ascii_string(game.start_fen().view());
        PyRef moves = checked(move_list(game.moves()));
        return Py_BuildValue("(O(O)O)", Py_TYPE(self), start.get(), moves.get());
    });
}

PyObject* game_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return with_game(self, SETSTATE, args, nargs, kwnames, BorrowGuard::EXCLUSIVE,
                     [](Game& game, auto& arg) -> PyObject* {
                         PyRef iterator = PyRef::steal(PyObject_GetIter(arg[0]));
                         if (!iterator) return nullptr;
                         while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
                             const auto m = legal_move_argument(game, item.get(), nullptr);
                             if (!m) return nullptr;
                             game.push(*m);
                         }
                         if (PyErr_Occurred()) return nullptr;
                         Py_RETURN_NONE;
                     });
}

PyObject* game_repr(PyObject* self) {
    return with_game(self, BorrowGuard::EXCLUSIVE, [](Game& game) {
        PyRef fen = ascii_string(game.fen().view());
        return PyUnicode_FromFormat("Game(%R)", fen.get());
    });
}

PyObject* game_richcompare(PyObject* a, PyObject* b, int op) {
    if (!Py_IS_TYPE(b, game_class) || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
    return with_game(a, BorrowGuard::EXCLUSIVE, [&](Game& game) -> PyObject* {
        if (a == b) return PyBool_FromLong(op == Py_EQ);
        auto* other = reinterpret_cast<GameObject*>(b);
        BorrowGuard borrow = BorrowGuard::take(other->borrow, BorrowGuard::EXCLUSIVE);
        if (!borrow) return nullptr;
        return PyBool_FromLong(game.same_position(other->game) == (op == Py_EQ));
    });
}

PyObject* game_moves(PyObject* self, void*) {
    return with_game(self, BorrowGuard::SHARED, [](Game& game) { return move_list(game.moves()); });
}

PyObject* game_start_fen(PyObject* self, void*) {
    return with_game(self, BorrowGuard::SHARED,
                     [](Game& game) { return ascii_string(game.start_fen().view()).release(); });
}

PyObject* game_turn(PyObject* self, void*) {
    return with_game(self, BorrowGuard::SHARED, [](Game& game) {
        return ascii_string(game.turn() == WHITE ? "white" : "black").release();
    });
}

PyObject* game_halfmove_clock(PyObject* self, void*) {
    return with_game(self, BorrowGuard::SHARED,
                     [](Game& game) { return PyLong_FromUnsignedLong(game.halfmove_clock()); });
}

PyObject* game_fullmove_number(PyObject* self, void*) {
    return with_game(self, BorrowGuard::SHARED,
                     [](Game& game) { return PyLong_FromUnsignedLong(game.fullmove_number()); });
}

constexpr auto BOARD = no_arguments("board");
constexpr auto POP = no_arguments("pop");
constexpr auto LEGAL_MOVES = no_arguments("legal_moves");
constexpr auto IS_CHECK = no_arguments("is_check");
constexpr auto IS_INSUFFICIENT_MATERIAL = no_arguments("is_insufficient_material");
constexpr auto CAN_CLAIM_DRAW = no_arguments("can_claim_draw");
constexpr auto CAN_CLAIM_FIFTY_MOVES = no_arguments("can_claim_fifty_moves");
constexpr auto CAN_CLAIM_THREEFOLD_REPETITION = no_arguments("can_claim_threefold_repetition");
constexpr auto FEN = no_arguments("fen");
constexpr auto COPY = no_arguments("copy");

constexpr auto FROM_BOARD_DOC = documented<512>(
    FROM_BOARD, "A game from the position of a Board (not its history), counters 0 and 1.");
constexpr auto BOARD_DOC =
    documented<512>(BOARD, "A new Board in the current position, without history.");
constexpr auto PUSH_DOC = documented<512>(
    PUSH,
    "Plays a legal move given as coordinate text such as 'e2e4' or 'e7e8q'; ValueError\n"
    "names the move and why it cannot be played, and the game stays as it was.");
constexpr auto PUSH_SAN_DOC = documented<512>(
    PUSH_SAN, "Plays the legal move that SAN text names and returns its coordinate text.");
constexpr auto SAN_DOC =
    documented<512>(SAN,
                    "The SAN of a legal move given as coordinate text, as python-chess "
                    "writes it.");
constexpr auto PARSE_SAN_DOC =
    documented<512>(PARSE_SAN,
                    "The coordinate text of the legal move that SAN text names. ValueError says\n"
                    "whether the text is malformed, illegal or ambiguous.");
constexpr auto POP_DOC = documented<512>(POP,
                                         "Takes back the newest move and returns it; "
                                         "IndexError when none was played.");
constexpr auto LEGAL_MOVES_DOC =
    documented<512>(LEGAL_MOVES, "The legal moves as coordinate text, in the generator's order.");
constexpr auto IS_CHECK_DOC = documented<512>(IS_CHECK, "Whether the side to move is in check.");
constexpr auto PIECE_AT_DOC =
    documented<512>(PIECE_AT,
                    "The FEN letter of the piece on a square (an index 0-63 or a name such as\n"
                    "'e4'), or None.");
constexpr auto OUTCOME_DOC =
    documented<1024>(OUTCOME,
                     "The end of the game as python-chess defines it, or None while it goes on:\n"
                     "checkmate, insufficient material, stalemate, the seventy-five-move rule and\n"
                     "fivefold repetition; with claim_draw also the fifty-move rule and threefold\n"
                     "repetition. A vorlin_chess.outcome.Outcome.");
constexpr auto IS_REPETITION_DOC = documented<512>(
    IS_REPETITION, "Whether the current position has occurred at least `count` times.");
constexpr auto IS_INSUFFICIENT_MATERIAL_DOC =
    documented<512>(IS_INSUFFICIENT_MATERIAL, "Whether neither side has material to mate.");
constexpr auto CAN_CLAIM_DRAW_DOC =
    documented<512>(CAN_CLAIM_DRAW,
                    "Whether a draw can be claimed by the fifty-move rule or threefold "
                    "repetition.");
constexpr auto CAN_CLAIM_FIFTY_MOVES_DOC =
    documented<512>(CAN_CLAIM_FIFTY_MOVES,
                    "Whether the halfmove clock is at least 100, or a legal move that "
                    "is no capture\nor pawn move brings it there.");
constexpr auto CAN_CLAIM_THREEFOLD_REPETITION_DOC =
    documented<512>(CAN_CLAIM_THREEFOLD_REPETITION,
                    "Whether the position occurred three times, or a legal "
                    "move reaches one that\noccurred twice.");
constexpr auto FEN_DOC = documented<512>(
    FEN, "Six-field FEN text; the en-passant target only when a capture there is legal.");
constexpr auto COPY_DOC = documented<512>(COPY, "An independent copy with the same moves.");

PyMethodDef GAME_METHODS[] = {
    {"from_board", as_cfunction(game_from_board), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     FROM_BOARD_DOC.c_str()},
    {"board", game_board, METH_NOARGS, BOARD_DOC.c_str()},
    {"push", as_cfunction(game_push), METH_FASTCALL | METH_KEYWORDS, PUSH_DOC.c_str()},
    {"push_san", as_cfunction(game_push_san), METH_FASTCALL | METH_KEYWORDS, PUSH_SAN_DOC.c_str()},
    {"san", as_cfunction(game_san), METH_FASTCALL | METH_KEYWORDS, SAN_DOC.c_str()},
    {"parse_san", as_cfunction(game_parse_san), METH_FASTCALL | METH_KEYWORDS,
     PARSE_SAN_DOC.c_str()},
    {"pop", game_pop, METH_NOARGS, POP_DOC.c_str()},
    {"legal_moves", game_legal_moves, METH_NOARGS, LEGAL_MOVES_DOC.c_str()},
    {"is_check", game_is_check, METH_NOARGS, IS_CHECK_DOC.c_str()},
    {"piece_at", as_cfunction(game_piece_at), METH_FASTCALL | METH_KEYWORDS, PIECE_AT_DOC.c_str()},
    {"outcome", as_cfunction(game_outcome), METH_FASTCALL | METH_KEYWORDS, OUTCOME_DOC.c_str()},
    {"is_repetition", as_cfunction(game_is_repetition), METH_FASTCALL | METH_KEYWORDS,
     IS_REPETITION_DOC.c_str()},
    {"is_insufficient_material", game_is_insufficient_material, METH_NOARGS,
     IS_INSUFFICIENT_MATERIAL_DOC.c_str()},
    {"can_claim_draw", game_can_claim_draw, METH_NOARGS, CAN_CLAIM_DRAW_DOC.c_str()},
    {"can_claim_fifty_moves", game_can_claim_fifty_moves, METH_NOARGS,
     CAN_CLAIM_FIFTY_MOVES_DOC.c_str()},
    {"can_claim_threefold_repetition", game_can_claim_threefold_repetition, METH_NOARGS,
     CAN_CLAIM_THREEFOLD_REPETITION_DOC.c_str()},
    {"fen", game_fen, METH_NOARGS, FEN_DOC.c_str()},
    {"copy", game_copy, METH_NOARGS, COPY_DOC.c_str()},
    {"_repr_svg_", game_repr_svg, METH_NOARGS, "The position as SVG text, for notebooks."},
    {"__copy__", game_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", game_deepcopy, METH_O, nullptr},
    {"__reduce__", game_reduce, METH_NOARGS, nullptr},
    {"__setstate__", as_cfunction(game_setstate), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef GAME_GETSET[] = {
    {"moves", game_moves, nullptr, "The moves played since the start, as coordinate text.",
     nullptr},
    {"start_fen", game_start_fen, nullptr,
     "Six-field FEN text of the position the game "
     "started from.",
     nullptr},
    {"turn", game_turn, nullptr, "The side to move: 'white' or 'black'.", nullptr},
    {"halfmove_clock", game_halfmove_clock, nullptr,
     "Halfmoves since the last capture or pawn move.", nullptr},
    {"fullmove_number", game_fullmove_number, nullptr,
     "The number of the move, counted from 1 and raised after each move of Black.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot GAME_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(game_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(game_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(game_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(game_richcompare)},
    {Py_tp_methods, GAME_METHODS},
    {Py_tp_getset, GAME_GETSET},
    {Py_tp_doc, const_cast<char*>(NEW_DOC.c_str())},
    {0, nullptr},
};

PyType_Spec GAME_SPEC = {
    .name = "vorlin_chess.game.Game",
    .basicsize = int(sizeof(GameObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = GAME_SLOTS,
};

}  // namespace

GameParts as_game(PyObject* obj, const char* param) {
    if (game_class && Py_IS_TYPE(obj, game_class)) {
        auto* self = reinterpret_cast<GameObject*>(obj);
        return {&self->game, &self->borrow};
    }
    conversion_error(obj, param, "Game");
    return {nullptr, nullptr};
}

PyObject* new_game_object(const Game& game) { return wrap_game(game_class, Game(game)); }

bool register_game_type(PyObject* module) {
    if (!game_class) {
        PyRef type = PyRef::steal(PyType_FromSpec(&GAME_SPEC));
        if (!type) return false;
        game_class = reinterpret_cast<PyTypeObject*>(type.release());
    }
    return PyModule_AddObjectRef(module, "Game", reinterpret_cast<PyObject*>(game_class)) == 0;
}

}  // namespace vorlin::py::native
