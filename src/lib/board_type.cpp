// The Python class Board.
#include <array>

#include "binding/binding.hpp"
#include "board/board.hpp"
#include "board/make_move.hpp"
#include "lib/classes.hpp"

namespace vorlin::py {

namespace {

using enum EntryKind;

constexpr auto NEW =
    describe("Board", "__new__", CONSTRUCTOR, std::array{Parameter{"fen", START_BOARD_FEN}});
constexpr auto BITBOARD_FROM_FEN =
    describe("Board", "bitboard_from_fen", STATIC_METHOD, std::array{Parameter{"fen"}});
constexpr auto PUSH = describe("Board", "push", METHOD, std::array{Parameter{"chess_move"}});

constexpr auto method_without_arguments(std::string_view name) {
    return describe("Board", name, METHOD, std::array<Parameter, 0>{});
}
constexpr auto FEN = method_without_arguments("fen");
constexpr auto POP = method_without_arguments("pop");
constexpr auto BITBOARD = method_without_arguments("bitboard");
constexpr auto TURN = method_without_arguments("turn");
constexpr auto REFLECT = method_without_arguments("reflect");
constexpr auto COPY = method_without_arguments("copy");

// Wraps a finished state in a new object of `type`.
PyObject* wrap_board(PyTypeObject* type, Board&& board) {
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) return nullptr;
    auto* self = reinterpret_cast<BoardObject*>(obj);
    new (&self->board) Board(std::move(board));
    new (&self->borrow) BorrowCounter(0);
    return obj;
}

PyObject* board_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 1> arg;
        if (!match_arguments(NEW, args, kwargs, arg)) return nullptr;
        std::string_view fen = START_BOARD_FEN;
        if (arg[0]) {
            auto text = text_argument(arg[0], NEW.names[0]);
            if (!text) return nullptr;
            fen = *text;
        }
        Result<Board> board = board_from_fen(fen);
        if (!board) return raise_failure(board.error());
        return wrap_board(type, std::move(*board));
    });
}

void board_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<BoardObject*>(obj);
    self->board.~Board();
    self->borrow.~BorrowCounter();
    PyTypeObject* type = Py_TYPE(obj);
    type->tp_free(obj);
    Py_DECREF(type);
}

// Runs `body(board)` on self under a borrow of the given mode.
template <class Body>
PyObject* with_board(PyObject* obj, BorrowGuard::Mode mode, Body&& body) {
    return guarded([&]() -> PyObject* {
        BoardObject* self = as_board(obj, nullptr);
        if (!self) return nullptr;
        BorrowGuard borrow = BorrowGuard::take(self->borrow, mode);
        if (!borrow) return nullptr;
        return body(self->board);
    });
}

PyObject* planes_list(const Bitboards& bitboards) {
    const Planes planes = unpack_planes(bitboards);
    static_assert(PY_VERSION_HEX >= 0x030C0000, "immortal True and False");
    PyObject* const truth[2] = {Py_False, Py_True};
    PyRef outer = checked(PyList_New(PIECE_NB));
    for (std::size_t p = 0; p < PIECE_NB; ++p) {
        PyObject* plane = PyList_New(SQUARE_NB);
        if (!plane) throw ApiCallFailed{};
        PyList_SET_ITEM(outer.get(), Py_ssize_t(p), plane);
        PyObject** items = reinterpret_cast<PyListObject*>(plane)->ob_item;
        const std::uint8_t* cells = planes.data() + SQUARE_NB * p;
        // True and False are immortal, so their reference counts need no upkeep.
        for (std::size_t i = 0; i < SQUARE_NB; ++i) items[i] = truth[cells[i]];
    }
    return outer.release();
}

PyObject* board_bitboard_from_fen(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 1> arg;
        if (!match_arguments(BITBOARD_FROM_FEN, args, std::size_t(nargs), kwnames, arg))
            return nullptr;
        auto text = text_argument(arg[0], BITBOARD_FROM_FEN.names[0]);
        if (!text) return nullptr;
        Result<Bitboards> placement = parse_placement(*text);
        if (!placement) return raise_failure(placement.error());
        return planes_list(*placement);
    });
}

PyObject* board_fen(PyObject* self, PyObject*) {
    return with_board(self, BorrowGuard::SHARED,
                      [](Board& board) { return ascii_string(write_fen(board).view()).release(); });
}

PyObject* board_push(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 1> arg;
        if (!match_arguments(PUSH, args, std::size_t(nargs), kwnames, arg)) return nullptr;
        BoardObject* self = as_board(obj, nullptr);
        if (!self) return nullptr;
        BorrowGuard borrow = BorrowGuard::take(self->borrow, BorrowGuard::EXCLUSIVE);
        if (!borrow) return nullptr;
        auto text = text_argument(arg[0], PUSH.names[0]);
        if (!text) return nullptr;
        Result<ChessMove> move = parse_move(*text);
        if (!move) return raise_failure(move.error());
        Board& board = self->board;
        if (Result<void> ok = check_move(board, *move); !ok) return raise_failure(ok.error());
        reserve_history(board);
        make_move(board, *move);
        Py_RETURN_NONE;
    });
}

PyObject* board_pop(PyObject* self, PyObject*) {
    return with_board(self, BorrowGuard::EXCLUSIVE, [](Board& board) -> PyObject* {
        if (board.history.empty())
            return raise_failure({Failure::INDEX, "pop from empty move history"});
        unmake_move(board);
        Py_RETURN_NONE;
    });
}

PyObject* board_bitboard(PyObject* self, PyObject*) {
    return with_board(self, BorrowGuard::SHARED,
                      [](Board& board) { return planes_list(board.bitboards); });
}

PyObject* board_turn(PyObject* self, PyObject*) {
    return with_board(self, BorrowGuard::SHARED, [](Board& board) {
        return ascii_string(side_to_move(board.flags) == WHITE ? "white" : "black").release();
    });
}

PyObject* board_reflect(PyObject* self, PyObject*) {
    return with_board(self, BorrowGuard::EXCLUSIVE, [](Board& board) {
        reflect(board);
        Py_RETURN_NONE;
    });
}

PyObject* board_copy(PyObject* self, PyObject*) {
    return with_board(self, BorrowGuard::SHARED,
                      [&](Board& board) { return wrap_board(Py_TYPE(self), Board(board)); });
}

PyMethodDef BOARD_METHODS[] = {
    {"bitboard_from_fen", as_cfunction(board_bitboard_from_fen),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, BITBOARD_FROM_FEN.doc.c_str()},
    {"fen", board_fen, METH_NOARGS, FEN.doc.c_str()},
    {"push", as_cfunction(board_push), METH_FASTCALL | METH_KEYWORDS, PUSH.doc.c_str()},
    {"pop", board_pop, METH_NOARGS, POP.doc.c_str()},
    {"bitboard", board_bitboard, METH_NOARGS, BITBOARD.doc.c_str()},
    {"turn", board_turn, METH_NOARGS, TURN.doc.c_str()},
    {"reflect", board_reflect, METH_NOARGS, REFLECT.doc.c_str()},
    {"copy", board_copy, METH_NOARGS, COPY.doc.c_str()},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot BOARD_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(board_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(board_dealloc)},
    {Py_tp_methods, BOARD_METHODS},
    {Py_tp_doc, const_cast<char*>(NEW.doc.c_str())},
    {0, nullptr},
};

PyType_Spec BOARD_SPEC = {
    .name = "builtins.Board",
    .basicsize = int(sizeof(BoardObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = BOARD_SLOTS,
};

}  // namespace

PyTypeObject* board_type() {
    static PyTypeObject* type = nullptr;
    if (!type) type = make_heap_type(BOARD_SPEC);
    return type;
}

BoardObject* as_board(PyObject* obj, const char* param) {
    PyTypeObject* type = board_type();
    if (!type) return nullptr;
    if (Py_IS_TYPE(obj, type) || PyType_IsSubtype(Py_TYPE(obj), type))
        return reinterpret_cast<BoardObject*>(obj);
    conversion_error(obj, param, "Board");
    return nullptr;
}

}  // namespace vorlin::py
