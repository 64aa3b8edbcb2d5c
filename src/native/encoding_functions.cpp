// The encoding functions of vorlin_chess._native, behind vorlin_chess.planes and
// vorlin_chess.policy: piece planes, the policy indices of moves and back, and legal-move
// masks of boards, one native pass per batch into caller buffers; and the vocabulary the
// Python modules share with the core (start FEN, layout sizes, plane counts, letters).
#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "board/board.hpp"
#include "encoding/actions.hpp"
#include "encoding/observations.hpp"
#include "move_generator/move_generator.hpp"
#include "native/buffers.hpp"
#include "native/calls.hpp"
#include "native/native.hpp"

namespace vorlin::py::native {

namespace {

// A list or tuple argument (other iterables are made lists by the Python side).
PyObject* sequence_argument(PyObject* value, const char* param) {
    if (PyList_Check(value) || PyTuple_Check(value)) return value;
    conversion_error(value, param, "list");
    return nullptr;
}

// The items of a list or tuple argument as a tuple that holds them: made once the
// call's buffers are taken, since exporting one can run Python code that changes a list
// (a __buffer__ method), so that the loops over the items see one fixed sequence of
// live objects. Null with an exception set.
PyRef held_items(PyObject* sequence) {
    if (PyTuple_Check(sequence)) return PyRef::steal(Py_NewRef(sequence));
    return PyRef::steal(PyList_AsTuple(sequence));
}

// Calls `each(i, board)` for every Board of a tuple, each under the borrow `mode`;
// false with an exception set at the first item that is not a Board or is borrowed.
template <class Each>
bool for_each_board(PyObject* boards, BorrowGuard::Mode mode, Each&& each) {
    const Py_ssize_t n = PyTuple_GET_SIZE(boards);
    for (Py_ssize_t i = 0; i < n; ++i) {
        BoardObject* board = as_board(PyTuple_GET_ITEM(boards, i), "boards");
        if (!board) return false;
        BorrowGuard guard = BorrowGuard::take(board->borrow, mode);
        if (!guard) return false;
        each(std::size_t(i), board->board);
    }
    return true;
}

// A move in coordinate text, or null with ValueError set.
std::optional<ChessMove> move_argument(PyObject* value, const char* param) {
    const std::optional<std::string_view> text = text_argument(value, param);
    if (!text) return std::nullopt;
    const bool plain = text->size() == 4 || text->size() == 5;
    const Result<ChessMove> m = plain ? parse_move(*text) : Result<ChessMove>(value_failure(""));
    if (!m) {
        PyErr_Format(PyExc_ValueError, "not a move: %R", value);
        return std::nullopt;
    }
    return *m;
}

// The items of a batch argument (a list or tuple) as a held tuple, once `out` has taken
// the writable byte buffer of their 12 x 64 planes. Null with an exception set.
PyRef planes_batch(PyObject* items, const char* param, PyObject* buffer, CallerBuffer& out) {
    if (!sequence_argument(items, param)) return {};
    if (!out.take(buffer, "out", Elements::BYTES, true)) return {};
    PyRef held = held_items(items);
    if (!held) return {};
    const auto n = std::size_t(PyTuple_GET_SIZE(held.get()));
    if (!out.check_count("out", n * PIECE_NB * SQUARE_NB)) return {};
    return held;
}

constexpr auto PLANES_INTO = describe("_native", "planes_into", EntryKind::STATIC_METHOD,
                                      std::array{Parameter{"boards"}, Parameter{"out"}});

// (N, 12, 64) piece planes, exactly bitboard()'s truth values.
PyObject* planes_into(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 2> arg;
        if (!match(PLANES_INTO, args, nargs, kwnames, arg)) return nullptr;
        CallerBuffer out;
        const PyRef boards = planes_batch(arg[0], "boards", arg[1], out);
        if (!boards) return nullptr;
        auto* bytes = out.data<std::uint8_t>();
        const bool done =
            for_each_board(boards.get(), BorrowGuard::SHARED, [&](std::size_t i, const Board& b) {
                const Planes planes = unpack_planes(b.bitboards);
                std::memcpy(bytes + i * planes.size(), planes.data(), planes.size());
            });
        if (!done) return nullptr;
        Py_RETURN_NONE;
    });
}

// The absolute policy index of a move text, or -1 with the exception of move_to_index
// set: ValueError naming the fault, TypeError for what is not a str.
int text_policy_index(PyObject* move) {
    if (!PyUnicode_Check(move)) {
        conversion_error(move, "move", "str");
        return -1;
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(move);
    std::array<char32_t, 5> chars{};
    if (length == 4 || length == 5)
        for (Py_ssize_t i = 0; i < length; ++i)
            chars[std::size_t(i)] = PyUnicode_READ_CHAR(move, i);
    const TextPolicyIndex found =
        absolute_policy_index(std::u32string_view(chars.data(), std::size_t(length == 5 ? 5 : 4)));
    switch (length == 4 || length == 5 ? found.fault : MoveTextFault::NOT_A_MOVE) {
        case MoveTextFault::NONE: return found.index;
        case MoveTextFault::NOT_A_MOVE:
            PyErr_Format(PyExc_ValueError, "not a move: %R", move);
            break;
        case MoveTextFault::FROM_SQUARE:
        case MoveTextFault::TO_SQUARE: {
            const Py_ssize_t at = found.fault == MoveTextFault::FROM_SQUARE ? 0 : 2;
            const PyRef square = PyRef::steal(PyUnicode_Substring(move, at, at + 2));
            if (square) PyErr_Format(PyExc_ValueError, "not a square: %U", square.get());
            break;
        }
        case MoveTextFault::PROMOTION:
            PyErr_Format(PyExc_ValueError, "not a promotion: %R", move);
            break;
    }
    return -1;
}

constexpr auto POLICY_INDEX =
    describe("_native", "policy_index", EntryKind::STATIC_METHOD, std::array{Parameter{"move"}});

// vorlin_chess.policy.move_to_index.
PyObject* policy_index(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 1> arg;
        if (!match(POLICY_INDEX, args, nargs, kwnames, arg)) return nullptr;
        const int index = text_policy_index(arg[0]);
        return index < 0 ? nullptr : PyLong_FromLong(index);
    });
}

constexpr auto POLICY_MOVE =
    describe("_native", "policy_move", EntryKind::STATIC_METHOD, std::array{Parameter{"index"}});

// vorlin_chess.policy.index_to_move: promotion letters in lower case.
PyObject* policy_move(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 1> arg;
        if (!match(POLICY_MOVE, args, nargs, kwnames, arg)) return nullptr;
        if (PyBool_Check(arg[0]))
            return PyErr_Format(PyExc_TypeError, "policy index must be an int, not bool");
        PyRef number;
        const std::optional<long long> index = integer_argument(arg[0], "index", &number);
        if (!index) return nullptr;
        if (*index < 0 || *index >= ABSOLUTE_POLICY_NB)
            return PyErr_Format(PyExc_ValueError, "policy index out of range: %S", number.get());
        ChessMove m;
        if (!decode_absolute_policy_index(int(*index), m))
            return PyErr_Format(PyExc_ValueError, "policy index %S names no move", number.get());
        return ascii_string(move_text(m).view()).release();
    });
}

constexpr auto POLICY_MASK_INTO = describe("_native", "policy_mask_into", EntryKind::STATIC_METHOD,
                                           std::array{Parameter{"moves"}, Parameter{"out"}});

// The 4288-entry mask of vorlin_chess.policy for moves in coordinate text, each read as
// policy_index reads it.
PyObject* policy_mask_into(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 2> arg;
        if (!match(POLICY_MASK_INTO, args, nargs, kwnames, arg)) return nullptr;
        if (!sequence_argument(arg[0], "moves")) return nullptr;
        CallerBuffer out;
        if (!out.take(arg[1], "out", Elements::BYTES, ABSOLUTE_POLICY_NB, true)) return nullptr;
        const PyRef moves = held_items(arg[0]);
        if (!moves) return nullptr;
        // Every move is read before the mask changes, so a bad one leaves it as it was.
        const Py_ssize_t n = PyTuple_GET_SIZE(moves.get());
        auto* bytes = out.data<std::uint8_t>();
        for (bool write : {false, true}) {
            if (write) std::memset(bytes, 0, ABSOLUTE_POLICY_NB);
            for (Py_ssize_t i = 0; i < n; ++i) {
                const int index = text_policy_index(PyTuple_GET_ITEM(moves.get(), i));
                if (index < 0) return nullptr;
                if (write) bytes[index] = 1;
            }
        }
        Py_RETURN_NONE;
    });
}

// The placement field of a FEN text (what comes before its first space), read into
// `read`; false with an exception set. An ASCII text is read in place; any other is cut
// at the space first, so that lone surrogates after it (which have no UTF-8) do no harm
// and one inside it is a character no placement holds.
bool read_placement(PyObject* fen, Result<Bitboards>& read) {
    if (!PyUnicode_Check(fen)) {
        conversion_error(fen, "fens", "str");
        return false;
    }
    if (PyUnicode_IS_ASCII(fen)) {
        const std::string_view text(static_cast<const char*>(PyUnicode_DATA(fen)),
                                    std::size_t(PyUnicode_GET_LENGTH(fen)));
        const std::size_t space = std::min(text.find(' '), text.size());
        read = parse_square_placement(text.substr(0, space));
        if (read) return true;
        const PyRef placement = PyRef::steal(PyUnicode_Substring(fen, 0, Py_ssize_t(space)));
        if (placement)
            PyErr_Format(PyExc_ValueError, "%s: %R", read.error().message.c_str(), placement.get());
        return false;
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(fen);
    const Py_ssize_t space = PyUnicode_FindChar(fen, ' ', 0, length, 1);
    if (space == -2) return false;
    const PyRef placement = PyRef::steal(PyUnicode_Substring(fen, 0, space < 0 ? length : space));
    if (!placement) return false;
    Py_ssize_t size;
    const char* data = PyUnicode_AsUTF8AndSize(placement.get(), &size);
    if (!data && !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
    PyErr_Clear();
    read = data ? parse_square_placement(std::string_view(data, std::size_t(size)))
                : Result<Bitboards>(value_failure("not a piece placement"));
    if (read) return true;
    PyErr_Format(PyExc_ValueError, "%s: %R", read.error().message.c_str(), placement.get());
    return false;
}

constexpr auto PLACEMENT_PLANES_INTO =
    describe("_native", "placement_planes_into", EntryKind::STATIC_METHOD,
             std::array{Parameter{"fens"}, Parameter{"out"}});

// (N, 12, 64) piece planes of the placement fields of FEN texts, each covering exactly 64
// squares (see parse_square_placement).
PyObject* placement_planes_into(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 2> arg;
        if (!match(PLACEMENT_PLANES_INTO, args, nargs, kwnames, arg)) return nullptr;
        CallerBuffer out;
        const PyRef fens = planes_batch(arg[0], "fens", arg[1], out);
        if (!fens) return nullptr;
        const auto n = std::size_t(PyTuple_GET_SIZE(fens.get()));
        // Every placement is read before out changes, so a bad one leaves it as it was.
        auto* bytes = out.data<std::uint8_t>();
        Result<Bitboards> read;
        for (bool write : {false, true})
            for (std::size_t i = 0; i < n; ++i) {
                if (!read_placement(PyTuple_GET_ITEM(fens.get(), Py_ssize_t(i)), read))
                    return nullptr;
                if (write) {
                    const Planes planes = unpack_planes(*read);
                    std::memcpy(bytes + i * planes.size(), planes.data(), planes.size());
                }
            }
        Py_RETURN_NONE;
    });
}

// The two layouts of vorlin_chess.policy that see the board from the side to move.
struct Layout {
    int size;
    const char* name;
    // The index of a legal move as the generator gives it (castling flagged), or -1.
    int (*index_of_legal)(ChessMove, Color);
    // The index of a move in a position, or -1.
    int (*index_in)(const Board&, ChessMove);
    // The move of an index 0 <= index < size in a position; false when it names none.
    bool (*move_in)(const Board&, int, ChessMove&);
};

int alphazero_board_index(const Board& b, ChessMove m) {
    return action_of(m, side_to_move(b.flags));
}

bool alphazero_board_move(const Board& b, int index, ChessMove& out) {
    DecodedMove d;
    if (!decode_action(index, side_to_move(b.flags), d)) return false;
    out = promote_if_pawn(b.bitboards, d, PROMOTE_QUEEN);
    return true;
}

int leela_board_index(const Board& b, ChessMove m) {
    return leela_index_in(b.bitboards, b.flags, m);
}

bool leela_board_move(const Board& b, int index, ChessMove& out) {
    out = leela_move_in(b.bitboards, b.flags, index);
    return true;
}

constexpr Layout ALPHAZERO{ACTION_NB, "AlphaZero", action_of, alphazero_board_index,
                           alphazero_board_move};
constexpr Layout LEELA{LEELA_NB, "Leela", leela_of, leela_board_index, leela_board_move};

constexpr auto MASKS_INTO =
    describe("_native", "masks_into", EntryKind::STATIC_METHOD,
             std::array{Parameter{"boards"}, Parameter{"leela"}, Parameter{"out"}});

// (N, size) masks of the legal moves of each board's side to move.
PyObject* masks_into(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 3> arg;
        if (!match(MASKS_INTO, args, nargs, kwnames, arg)) return nullptr;
        if (!sequence_argument(arg[0], "boards")) return nullptr;
        const int leela = PyObject_IsTrue(arg[1]);
        if (leela < 0) return nullptr;
        const Layout& layout = leela ? LEELA : ALPHAZERO;
        CallerBuffer out;
        if (!out.take(arg[2], "out", Elements::BYTES, true)) return nullptr;
        const PyRef boards = held_items(arg[0]);
        if (!boards) return nullptr;
        const auto n = std::size_t(PyTuple_GET_SIZE(boards.get()));
        if (!out.check_count("out", n * std::size_t(layout.size))) return nullptr;
        auto* bytes = out.data<std::uint8_t>();
        std::memset(bytes, 0, n * std::size_t(layout.size));
        MoveList moves;
        // Generation makes and unmakes moves on the board: an exclusive borrow.
        const bool done =
            for_each_board(boards.get(), BorrowGuard::EXCLUSIVE, [&](std::size_t i, Board& b) {
                moves.clear();
                legal_moves(slider_tables(), b, moves);
                const Color us = side_to_move(b.flags);
                std::uint8_t* row = bytes + i * std::size_t(layout.size);
                for (ChessMove m : moves)
                    if (const int index = layout.index_of_legal(m, us); index >= 0) row[index] = 1;
            });
        if (!done) return nullptr;
        Py_RETURN_NONE;
    });
}

constexpr auto INDEX_OF =
    describe("_native", "index_of", EntryKind::STATIC_METHOD,
             std::array{Parameter{"board"}, Parameter{"move"}, Parameter{"leela"}});

// The index of a move for the board's side to move (legal or not).
PyObject* index_of(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 3> arg;
        if (!match(INDEX_OF, args, nargs, kwnames, arg)) return nullptr;
        BoardObject* board = as_board(arg[0], "board");
        if (!board) return nullptr;
        const std::optional<ChessMove> m = move_argument(arg[1], "move");
        const int leela = m ? PyObject_IsTrue(arg[2]) : -1;
        if (leela < 0) return nullptr;
        BorrowGuard guard = BorrowGuard::take(board->borrow, BorrowGuard::SHARED);
        if (!guard) return nullptr;
        const Layout& layout = leela ? LEELA : ALPHAZERO;
        const int index = layout.index_in(board->board, *m);
        if (index < 0)
            return PyErr_Format(PyExc_ValueError, "%R has no index in the %s layout", arg[1],
                                layout.name);
        return PyLong_FromLong(index);
    });
}

constexpr auto MOVE_OF =
    describe("_native", "move_of", EntryKind::STATIC_METHOD,
             std::array{Parameter{"board"}, Parameter{"index"}, Parameter{"leela"}});

// The move text of an index for the board's side to move: a pawn reaching the last rank
// with no promotion named promotes to a queen (AlphaZero) or a knight (Leela), and in
// Leela's layout the king's move onto its rook is castling where the right stands.
PyObject* move_of(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 3> arg;
        if (!match(MOVE_OF, args, nargs, kwnames, arg)) return nullptr;
        BoardObject* board = as_board(arg[0], "board");
        if (!board) return nullptr;
        const int leela = PyObject_IsTrue(arg[2]);
        if (leela < 0) return nullptr;
        const Layout& layout = leela ? LEELA : ALPHAZERO;
        PyRef number;
        const std::optional<long long> index = integer_argument(arg[1], "index", &number);
        if (!index) return nullptr;
        if (*index < 0 || *index >= layout.size)
            return PyErr_Format(PyExc_ValueError, "index out of range 0..%d: %R", layout.size - 1,
                                number.get());
        BorrowGuard guard = BorrowGuard::take(board->borrow, BorrowGuard::SHARED);
        if (!guard) return nullptr;
        ChessMove m;
        if (!layout.move_in(board->board, int(*index), m))
            return PyErr_Format(PyExc_ValueError, "index %lld names no move", *index);
        return ascii_string(move_text(m).view()).release();
    });
}

PyMethodDef ENCODING_FUNCTIONS[] = {
    {"planes_into", fast_call<planes_into>(), FAST_CALL, PLANES_INTO.doc.c_str()},
    {"policy_index", fast_call<policy_index>(), FAST_CALL, POLICY_INDEX.doc.c_str()},
    {"policy_move", fast_call<policy_move>(), FAST_CALL, POLICY_MOVE.doc.c_str()},
    {"policy_mask_into", fast_call<policy_mask_into>(), FAST_CALL, POLICY_MASK_INTO.doc.c_str()},
    {"placement_planes_into", fast_call<placement_planes_into>(), FAST_CALL,
     PLACEMENT_PLANES_INTO.doc.c_str()},
    {"masks_into", fast_call<masks_into>(), FAST_CALL, MASKS_INTO.doc.c_str()},
    {"index_of", fast_call<index_of>(), FAST_CALL, INDEX_OF.doc.c_str()},
    {"move_of", fast_call<move_of>(), FAST_CALL, MOVE_OF.doc.c_str()},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

namespace {

// A read-only mapping of names to sizes, made from a temporary dict.
bool add_sizes(PyObject* module, const char* name,
               std::initializer_list<std::pair<const char*, int>> sizes) {
    const PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return false;
    for (const auto& [key, size] : sizes) {
        // Plain keys: PyDict_SetItemString interns them, and CPython never frees an
        // interned string, which memcheck reports as lost at exit.
        const PyRef text = PyRef::steal(PyUnicode_FromString(key));
        const PyRef value = PyRef::steal(PyLong_FromLong(size));
        if (!text || !value || PyDict_SetItem(dict.get(), text.get(), value.get()) < 0)
            return false;
    }
    const PyRef proxy = PyRef::steal(PyDictProxy_New(dict.get()));
    return proxy && PyModule_AddObjectRef(module, name, proxy.get()) == 0;
}

bool add_text(PyObject* module, const char* name, std::string_view text) {
    const PyRef value = ascii_string(text);
    return value && PyModule_AddObjectRef(module, name, value.get()) == 0;
}

}  // namespace

bool register_encoding_functions(PyObject* module) {
    return PyModule_AddFunctions(module, ENCODING_FUNCTIONS) == 0 &&
           add_text(module, "START_FEN", START_FEN) &&
           add_text(module, "PIECE_LETTERS", std::string_view(PIECE_LETTERS, PIECE_NB)) &&
           add_sizes(
               module, "ACTION_COUNTS",
               {{"vorlin", ABSOLUTE_POLICY_NB}, {"alphazero", ACTION_NB}, {"leela", LEELA_NB}}) &&
           add_sizes(module, "PLANE_COUNTS",
                     {{"planes", PIECE_NB},
                      {"chess_v6", CHESS_V6_PLANE_NB},
                      {"alphazero", ALPHAZERO_PLANE_NB}});
}

}  // namespace vorlin::py::native
