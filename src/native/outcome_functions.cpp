// The native half of vorlin_chess.outcome: check, the end of a game and the repetition
// count, read from Boards in place under a shared borrow.
#include <array>
#include <optional>
#include <string_view>

#include "board/board.hpp"
#include "native/native.hpp"
#include "rules/game.hpp"
#include "rules/record.hpp"
#include "rules/rules.hpp"

namespace vorlin::py::native {

namespace {

using enum EntryKind;

constexpr auto IS_CHECK =
    describe("outcome", "is_check", CALL, std::array{Parameter{"board"}, Parameter{"generate"}});
constexpr auto IS_CHECK_DOC = documented<512>(
    IS_CHECK,
    "Whether the side to move is in check.\n\nWith several kings of the side to move, the "
    "one on the lowest square counts, as\nfor the generator; with none, the side is never in "
    "check. A square that several\npieces share holds the one Board.fen() shows.");
constexpr auto OUTCOME = describe(
    "outcome", "outcome", CALL,
    std::array{Parameter{"board"}, Parameter{"generate"}, Parameter{"positions", "()", true},
               Parameter{"legal_moves", "None", true}});
constexpr auto OUTCOME_DOC = documented<1024>(
    OUTCOME,
    "Checkmate, stalemate or a game still on, with the check state and a repetition\n"
    "count, as a vorlin_chess.outcome.Outcome.\n\n"
    "``positions`` are the game's positions before this one (Boards, or their ``fen()``\n"
    "text), read once. ``legal_moves`` are ``generate(board)`` when the caller already\n"
    "has them: an empty list then reads as the end of the game.");

// A position as its FEN text shows it, with a board to generate its moves on.
struct VisiblePosition {
    Board board;

    explicit VisiblePosition(const Board& source)
        : board{{}, key_tables(), {}, visible_placement(source.bitboards), source.flags} {}

    Color us() const { return side_to_move(board.flags); }

    // Placement, side and castling rights: the FEN text before the en-passant field.
    bool same_fields(const VisiblePosition& other) const {
        constexpr PositionFlags SIDE_AND_RIGHTS = WHITE_TO_MOVE | CASTLING_RIGHTS;
        return board.bitboards == other.board.bitboards &&
               (board.flags & SIDE_AND_RIGHTS) == (other.board.flags & SIDE_AND_RIGHTS);
    }

    // The en-passant target when a capture there is legal, else -1.
    int legal_target() {
        if (!ep_files(board.flags)) return -1;
        MoveList legal;
        legal_moves(slider_tables(), board, legal);
        return has_legal_en_passant(board, legal) ? en_passant_square(board.flags) : -1;
    }
};

PyObject* is_check(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 2> arg;
        if (!match_arguments(IS_CHECK, args, std::size_t(nargs), kwnames, arg)) return nullptr;
        BoardObject* self = as_board(arg[0], IS_CHECK.names[0]);
        if (!self || !check_generator(arg[1], IS_CHECK.names[1])) return nullptr;
        BorrowGuard borrow = BorrowGuard::take(self->borrow, BorrowGuard::SHARED);
        if (!borrow) return nullptr;
        const Board& board = self->board;
        const Bitboards visible = visible_placement(board.bitboards);
        return PyBool_FromLong(
            vorlin::is_check(slider_tables(), visible, side_to_move(board.flags)));
    });
}

// Counts the earlier positions (Boards, or FEN text compared as Board.fen() writes it)
// that repeat `current`; `current_target()` gives its legal en-passant target, asked only
// when an earlier position could match.
template <class Target>
std::optional<int> count_repetitions(VisiblePosition& current, Target&& current_target,
                                     PyObject* positions) {
    const FenText fen = write_fen(current.board);
    const std::string_view fields = fen.view().substr(0, fen.view().rfind(' '));
    PyRef iterator = PyRef::steal(PyObject_GetIter(positions));
    if (!iterator) return std::nullopt;
    int repetitions = 1;
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        if (Py_IS_TYPE(item.get(), board_class())) {
            auto* earlier = reinterpret_cast<BoardObject*>(item.get());
            BorrowGuard borrow = BorrowGuard::take(earlier->borrow, BorrowGuard::SHARED);
            if (!borrow) return std::nullopt;
            VisiblePosition position(earlier->board);
            if (!position.same_fields(current)) continue;
            const std::optional<int> target = current_target();
            if (!target) return std::nullopt;
            repetitions += position.legal_target() == *target;
            continue;
        }
        auto text = text_argument(item.get(), OUTCOME.names[2]);  // positions
        if (!text) return std::nullopt;
        // Only text equal to this position's but for its last field needs reading.
        const std::size_t last_space = text->rfind(' ');
        if (last_space == std::string_view::npos || text->substr(0, last_space) != fields) continue;
        Result<Board> board = board_from_fen(*text);
        if (!board) {
            raise_failure(board.error());
            return std::nullopt;
        }
        VisiblePosition position(*board);
        const std::string_view ep = text->substr(last_space + 1);
        const int written = ep == "-" ? -1 : en_passant_square(board->flags);
        const bool as_written =
            written < 0 || (ep.size() == 2 && ep[1] == (position.us() == WHITE ? '6' : '3'));
        // A target that the text names otherwise than Board.fen() would counts as none.
        const int earlier_target = as_written ? position.legal_target() : -1;
        const std::optional<int> target = current_target();
        if (!target) return std::nullopt;
        repetitions += earlier_target == *target;
    }
    if (PyErr_Occurred()) return std::nullopt;
    return repetitions;
}

// Whether one of the caller's moves is a pawn's move onto `square`.
std::optional<bool> listed_pawn_move_to(const Board& board, PyObject* moves, int square) {
    PyRef iterator = PyRef::steal(PyObject_GetIter(moves));
    if (!iterator) return std::nullopt;
    const Bitboard pawns = board.bitboards[make_piece(side_to_move(board.flags), PAWN)];
    bool found = false;
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        auto text = text_argument(item.get(), OUTCOME.names[3]);  // legal_moves
        if (!text) return std::nullopt;
        Result<ChessMove> m = parse_move(*text);
        found |= m && text->size() == 4 && m->to() == square && contains(pawns, m->from());
    }
    if (PyErr_Occurred()) return std::nullopt;
    return found;
}

// (termination code or None, winner or None, repetitions, check); codes 0 and 1 are
// checkmate and stalemate.
PyObject* outcome(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 4> arg;
        if (!match_arguments(OUTCOME, args, std::size_t(nargs), kwnames, arg)) return nullptr;
        BoardObject* self = as_board(arg[0], OUTCOME.names[0]);
        if (!self || !check_generator(arg[1], OUTCOME.names[1])) return nullptr;
        PyObject* const positions = arg[2];  // none given: no earlier positions
        // Copies of the position, so that no borrow is held while Python code runs: as
        // its FEN text shows it, and as the generator sees it (the pieces hidden on a
        // shared square can move too).
        std::optional<VisiblePosition> copy;
        std::optional<Board> placed;
        {
            BorrowGuard borrow = BorrowGuard::take(self->borrow, BorrowGuard::SHARED);
            if (!borrow) return nullptr;
            const Board& board = self->board;
            copy.emplace(board);
            placed.emplace(Board{{}, key_tables(), board.hash, board.bitboards, board.flags});
        }
        VisiblePosition& current = *copy;
        const Color us = current.us();
        const bool check = vorlin::is_check(slider_tables(), current.board.bitboards, us);

        PyObject* const listed = arg[3] ? arg[3] : Py_None;
        bool no_moves;
        std::optional<int> generated_target;
        if (listed != Py_None) {
            const int truth = PyObject_IsTrue(listed);
            if (truth < 0) return nullptr;
            no_moves = !truth;
        } else {
            MoveList legal;
            legal_moves(slider_tables(), *placed, legal);
            no_moves = legal.empty();
            generated_target = has_legal_en_passant(current.board, legal)
                                   ? en_passant_square(current.board.flags)
                                   : -1;
        }
        auto current_target = [&]() -> std::optional<int> {
            if (generated_target) return generated_target;
            if (!ep_files(current.board.flags)) return -1;
            const int square = en_passant_square(current.board.flags);
            const std::optional<bool> found = listed_pawn_move_to(current.board, listed, square);
            if (!found) return std::nullopt;
            return generated_target = *found ? square : -1;
        };
        std::optional<int> repetitions = 1;
        if (positions) repetitions = count_repetitions(current, current_target, positions);
        if (!repetitions) return nullptr;

        if (!no_moves) return new_outcome(std::nullopt, std::nullopt, *repetitions, check);
        const Outcome end = end_without_moves(check, us);
        return new_outcome(end.termination, end.winner, *repetitions, check);
    });
}

}  // namespace

// vorlin_chess.outcome's Outcome, looked up on first use (that module imports this
// one), and the members of this module's Termination, made at import. Kept until the
// process ends, as the classes are.
struct OutcomeClasses {
    PyTypeObject* outcome = nullptr;
    std::array<PyObject*, TERMINATION_NB> terminations{};
    std::array<PyObject*, 4> fields{};  // the descriptors of Outcome's slots
};

namespace {

OutcomeClasses outcome_classes;

constexpr std::array<const char*, 4> OUTCOME_FIELDS = {"termination", "winner", "repetitions",
                                                       "check"};

constexpr const char* TERMINATION_DOC =
    "How a game ended, named as python-chess names its terminations, then PLY_CAP (a game\n"
    "stopped by a ply cap) and ILLEGAL_ACTION (forfeited by an illegal action). The values\n"
    "are the codes of a shard's game_ending. vorlin_chess.outcome.outcome() gives the\n"
    "first two; vorlin_chess.game.Game.outcome() the first seven, FIFTY_MOVES and\n"
    "THREEFOLD_REPETITION only when a draw is claimed.";

// enum.IntEnum("Termination", [(name, number), ...]) as a class of this module.
PyObject* make_termination_class() {
    PyRef enum_module = PyRef::steal(PyImport_ImportModule("enum"));
    if (!enum_module) return nullptr;
    PyRef int_enum = PyRef::steal(PyObject_GetAttrString(enum_module.get(), "IntEnum"));
    PyRef members = PyRef::steal(PyList_New(TERMINATION_NB));
    if (!int_enum || !members) return nullptr;
    for (std::size_t i = 0; i < TERMINATION_NB; ++i) {
        PyObject* member = Py_BuildValue("(si)", TERMINATION_NAMES[i], int(i));
        if (!member) return nullptr;
        PyList_SET_ITEM(members.get(), Py_ssize_t(i), member);
    }
    PyRef args = PyRef::steal(Py_BuildValue("(sO)", "Termination", members.get()));
    PyRef kwargs = PyRef::steal(
        Py_BuildValue("{ssss}", "module", "vorlin_chess._native", "qualname", "Termination"));
    if (!args || !kwargs) return nullptr;
    PyRef cls = PyRef::steal(PyObject_Call(int_enum.get(), args.get(), kwargs.get()));
    if (!cls) return nullptr;
    PyRef doc = PyRef::steal(PyUnicode_FromString(TERMINATION_DOC));
    if (!doc || PyObject_SetAttrString(cls.get(), "__doc__", doc.get()) < 0) return nullptr;
    return cls.release();
}

bool find_outcome_classes() {
    if (outcome_classes.outcome) return true;
    PyRef module = PyRef::steal(PyImport_ImportModule("vorlin_chess.outcome"));
    if (!module) return false;
    PyRef outcome_class = PyRef::steal(PyObject_GetAttrString(module.get(), "Outcome"));
    if (!outcome_class) return false;
    if (!PyType_Check(outcome_class.get())) {
        PyErr_SetString(PyExc_TypeError, "vorlin_chess.outcome.Outcome is not a class");
        return false;
    }
    std::array<PyRef, 4> fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        PyObject* const descriptor = PyDict_GetItemString(
            reinterpret_cast<PyTypeObject*>(outcome_class.get())->tp_dict, OUTCOME_FIELDS[i]);
        if (!descriptor || !Py_TYPE(descriptor)->tp_descr_set) {
            PyErr_Format(PyExc_TypeError, "vorlin_chess.outcome.Outcome has no slot '%s'",
                         OUTCOME_FIELDS[i]);
            return false;
        }
        fields[i] = PyRef::steal(Py_NewRef(descriptor));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) outcome_classes.fields[i] = fields[i].release();
    outcome_classes.outcome = reinterpret_cast<PyTypeObject*>(outcome_class.release());
    return true;
}

}  // namespace

PyObject* new_outcome(std::optional<Termination> termination, std::optional<Color> winner,
                      int repetitions, bool check) {
    if (!find_outcome_classes()) return nullptr;
    PyTypeObject* type = outcome_classes.outcome;
    PyRef obj = PyRef::steal(type->tp_alloc(type, 0));
    if (!obj) return nullptr;
    PyRef winner_text = winner ? ascii_string(*winner == WHITE ? "white" : "black")
                               : PyRef::steal(Py_NewRef(Py_None));
    PyRef count = checked(PyLong_FromLong(repetitions));
    PyObject* const values[] = {
        termination ? outcome_classes.terminations[std::size_t(*termination)] : Py_None,
        winner_text.get(), count.get(), check ? Py_True : Py_False};
    // The frozen dataclass's fields are slots, set through their descriptors as its own
    // __init__ sets them (object.__setattr__).
    for (std::size_t i = 0; i < std::size(values); ++i) {
        PyObject* const descriptor = outcome_classes.fields[i];
        if (Py_TYPE(descriptor)->tp_descr_set(descriptor, obj.get(), values[i]) < 0) return nullptr;
    }
    return obj.release();
}

namespace {

PyMethodDef FUNCTIONS[] = {
    {"is_check", as_cfunction(is_check), METH_FASTCALL | METH_KEYWORDS, IS_CHECK_DOC.c_str()},
    {"outcome", as_cfunction(outcome), METH_FASTCALL | METH_KEYWORDS, OUTCOME_DOC.c_str()},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool register_outcome_functions(PyObject* module) {
    if (PyModule_AddFunctions(module, FUNCTIONS) < 0) return false;
    PyRef termination = PyRef::steal(make_termination_class());
    if (!termination) return false;
    std::array<PyRef, TERMINATION_NB> members;
    for (std::size_t i = 0; i < TERMINATION_NB; ++i)
        if (!(members[i] =
                  PyRef::steal(PyObject_GetAttrString(termination.get(), TERMINATION_NAMES[i]))))
            return false;
    if (PyModule_AddObjectRef(module, "Termination", termination.get()) < 0) return false;
    for (std::size_t i = 0; i < TERMINATION_NB; ++i)
        outcome_classes.terminations[i] = members[i].release();
    return true;
}

}  // namespace vorlin::py::native
