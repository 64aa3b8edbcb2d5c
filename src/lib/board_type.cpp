// The Python class Board.
#include <array>

#include "board/board.hpp"
#include "lib/binding.hpp"
#include "lib/types.hpp"

namespace vorlin::py {

namespace {

constexpr const char* FEN_PARAMETER[] = {"fen"};
constexpr const char* CHESS_MOVE_PARAMETER[] = {"chess_move"};
constexpr Parameters NEW_PARAMETERS{"Board.__new__()", FEN_PARAMETER, 0};
constexpr Parameters BITBOARD_FROM_FEN_PARAMETERS{"Board.bitboard_from_fen()", FEN_PARAMETER, 1};
constexpr Parameters PUSH_PARAMETERS{"Board.push()", CHESS_MOVE_PARAMETER, 1};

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
        PyObject* fen_arg;
        if (!match_arguments(NEW_PARAMETERS, args, kwargs, &fen_arg)) return nullptr;
        std::string_view fen = START_FEN;
        if (fen_arg) {
            auto text = text_argument(fen_arg, "fen");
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
        PyObject* fen_arg;
        if (!match_arguments(BITBOARD_FROM_FEN_PARAMETERS, args, std::size_t(nargs), kwnames,
                             &fen_arg))
            return nullptr;
        auto text = text_argument(fen_arg, "fen");
        if (!text) return nullptr;
        Result<Bitboards> placement = parse_placement(*text);
        if (!placement) return raise_failure(placement.error());
        return planes_list(*placement);
    });
}

PyObject* board_fen(PyObject* self, PyObject*) {
    return with_board(self, BorrowGuard::SHARED, [](Board& board) {
        return ascii_string(write_fen(board).view()).release();
    });
}

PyObject* board_push(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* move_arg;
        if (!match_arguments(PUSH_PARAMETERS, args, std::size_t(nargs), kwnames, &move_arg))
            return nullptr;
        BoardObject* self = as_board(obj, nullptr);
        if (!self) return nullptr;
        BorrowGuard borrow = BorrowGuard::take(self->borrow, BorrowGuard::EXCLUSIVE);
        if (!borrow) return nullptr;
        auto text = text_argument(move_arg, "chess_move");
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
        if (board.undo_stack.empty())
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
    return with_board(self, BorrowGuard::SHARED, [&](Board& board) {
        return wrap_board(Py_TYPE(self), Board(board));
    });
}

template <class Function>
PyCFunction as_cfunction(Function f) {
    // CPython calls each method through the signature its flags name.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef BOARD_METHODS[] = {
    {"bitboard_from_fen", as_cfunction(board_bitboard_from_fen),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "bitboard_from_fen(fen)\n--\n\n"},
    {"fen", board_fen, METH_NOARGS, "fen($self)\n--\n\n"},
    {"push", as_cfunction(board_push), METH_FASTCALL | METH_KEYWORDS,
     "push($self, chess_move)\n--\n\n"},
    {"pop", board_pop, METH_NOARGS, "pop($self)\n--\n\n"},
    {"bitboard", board_bitboard, METH_NOARGS, "bitboard($self)\n--\n\n"},
    {"turn", board_turn, METH_NOARGS, "turn($self)\n--\n\n"},
    {"reflect", board_reflect, METH_NOARGS, "reflect($self)\n--\n\n"},
    {"copy", board_copy, METH_NOARGS, "copy($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot BOARD_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(board_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(board_dealloc)},
    {Py_tp_methods, BOARD_METHODS},
    {Py_tp_doc, const_cast<char*>(
                    "Board(fen=\"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -\")\n--\n\n")},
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
