// The conversion function of vorlin_chess._native, behind the PGN converter: a batch of
// recorded games replayed from their starts, each position moved from written in one
// encoding and each move numbered in one layout, into caller buffers, in one native pass.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/game_conversion.hpp"
#include "encoding/observations.hpp"
#include "native/buffers.hpp"
#include "native/calls.hpp"
#include "native/native.hpp"

namespace vorlin::py::native {

namespace {

constexpr auto CONVERSION_INTO =
    describe("_native", "conversion_into", EntryKind::STATIC_METHOD,
             std::array{Parameter{"starts"}, Parameter{"moves"}, Parameter{"encoding"},
                        Parameter{"move_layout"}, Parameter{"observations"},
                        Parameter{"move_indices"}, Parameter{"turns"}});

// A list or tuple argument as a tuple that holds its items, or null with TypeError set.
PyRef held_sequence(PyObject* value, const char* param) {
    if (PyTuple_Check(value)) return PyRef::steal(Py_NewRef(value));
    if (PyList_Check(value)) return PyRef::steal(PyList_AsTuple(value));
    conversion_error(value, param, "list");
    return PyRef();
}

std::optional<PositionEncoding> encoding_argument(PyObject* value) {
    if (value == Py_None) return PositionEncoding::NONE;
    const std::optional<std::string_view> name = text_argument(value, "encoding");
    if (!name) return std::nullopt;
    if (*name == "planes") return PositionEncoding::PLANES;
    if (*name == "chess_v6") return PositionEncoding::CHESS_V6;
    if (*name == "alphazero") return PositionEncoding::ALPHAZERO;
    PyErr_Format(PyExc_ValueError, "unknown encoding %R; one of planes, chess_v6, alphazero",
                 value);
    return std::nullopt;
}

std::optional<MoveNumbering> layout_argument(PyObject* value) {
    const std::optional<std::string_view> name = text_argument(value, "move_layout");
    if (!name) return std::nullopt;
    if (*name == "vorlin") return MoveNumbering::VORLIN;
    if (*name == "alphazero") return MoveNumbering::ALPHAZERO;
    if (*name == "leela") return MoveNumbering::LEELA;
    PyErr_Format(PyExc_ValueError, "unknown move layout %R; one of vorlin, alphazero, leela",
                 value);
    return std::nullopt;
}

// The buffer of an optional argument: nothing taken for None.
bool take_optional(CallerBuffer& buffer, PyObject* value, const char* param, Elements elements,
                   bool& given) {
    given = value != Py_None;
    return !given || buffer.take(value, param, elements, true);
}

PyObject* game_failure(Py_ssize_t game, const Failure& failure) {
    return raise_failure({failure.kind, "game " + std::to_string(game) + ": " + failure.message});
}

// The start of a game: None for the standard start, or six-field FEN text.
std::optional<Game> game_from(PyObject* start, Py_ssize_t index) {
    if (start == Py_None) return Game(slider_tables());
    const std::optional<std::string_view> fen = text_argument(start, "starts");
    if (!fen) return std::nullopt;
    Result<GameStart> read = read_game_fen(slider_tables(), *fen);
    if (!read) {
        game_failure(index, read.error());
        return std::nullopt;
    }
    return Game(slider_tables(), std::move(*read));
}

// The moves of one game, parsed into `out`; false with an exception set.
bool parse_moves(PyObject* list, Py_ssize_t index, std::vector<ChessMove>& out) {
    out.clear();
    PyObject* const* items = PySequence_Fast_ITEMS(list);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const std::optional<std::string_view> text = text_argument(items[i], "moves");
        if (!text) return false;
        const Result<ChessMove> m = parse_move(*text);
        if (!m) {
            game_failure(
                index, {Failure::VALUE, "ply " + std::to_string(i + 1) + ": " + m.error().message});
            return false;
        }
        out.push_back(*m);
    }
    return true;
}

// The final result of each game as bytes: 1 White won, -1 Black won, 0 drawn, 2 when
// its last position ends nothing.
PyObject* conversion_into(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 7> arg;
        if (!match(CONVERSION_INTO, args, nargs, kwnames, arg)) return nullptr;
        const std::optional<PositionEncoding> encoding = encoding_argument(arg[2]);
        if (!encoding) return nullptr;
        const std::optional<MoveNumbering> numbering = layout_argument(arg[3]);
        if (!numbering) return nullptr;
        if ((*encoding == PositionEncoding::NONE) != (arg[4] == Py_None))
            return PyErr_Format(PyExc_ValueError,
                                "observations must be given exactly when an encoding is");
        // Every buffer first: exporting one can run Python code that changes the lists.
        const bool floats = *encoding == PositionEncoding::ALPHAZERO;
        CallerBuffer observations, move_indices, turns;
        bool has_observations = false, has_moves = false, has_turns = false;
        if (!take_optional(observations, arg[4], "observations",
                           floats ? Elements::FLOAT32 : Elements::BYTES, has_observations) ||
            !take_optional(move_indices, arg[5], "move_indices", Elements::INT16, has_moves) ||
            !take_optional(turns, arg[6], "turns", Elements::BYTES, has_turns))
            return nullptr;
        const PyRef starts = held_sequence(arg[0], "starts");
        if (!starts) return nullptr;
        const PyRef games = held_sequence(arg[1], "moves");
        if (!games) return nullptr;
        const Py_ssize_t n = PyTuple_GET_SIZE(games.get());
        if (PyTuple_GET_SIZE(starts.get()) != n)
            return PyErr_Format(PyExc_ValueError, "%zd starts for %zd games",
                                PyTuple_GET_SIZE(starts.get()), n);
        std::size_t plies = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* list = PyTuple_GET_ITEM(games.get(), i);
            if (!PyList_Check(list) && !PyTuple_Check(list)) {
                conversion_error(list, "moves", "list");
                return nullptr;
            }
            plies += std::size_t(PySequence_Fast_GET_SIZE(list));
        }
        if ((has_observations &&
             !observations.check_count("observations", plies * position_size(*encoding))) ||
            (has_moves && !move_indices.check_count("move_indices", plies)) ||
            (has_turns && !turns.check_count("turns", plies)))
            return nullptr;
        PyRef results = PyRef::steal(PyBytes_FromStringAndSize(nullptr, n));
        if (!results) return nullptr;
        auto* result_bytes = reinterpret_cast<std::int8_t*>(PyBytes_AS_STRING(results.get()));
        const std::size_t size = position_size(*encoding);
        std::vector<ChessMove> moves;
        std::size_t first = 0;  // the game's first position in the buffers
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!parse_moves(PyTuple_GET_ITEM(games.get(), i), i, moves)) return nullptr;
            std::optional<Game> game = game_from(PyTuple_GET_ITEM(starts.get(), i), i);
            if (!game) return nullptr;
            ConversionOutput out;
            if (has_observations && floats) out.floats = observations.data<float>() + first * size;
            if (has_observations && !floats)
                out.bytes = observations.data<std::uint8_t>() + first * size;
            if (has_moves) out.moves = move_indices.data<std::int16_t>() + first;
            if (has_turns) out.turns = turns.data<std::uint8_t>() + first;
            const Result<std::optional<Outcome>> end =
                convert_game(*game, moves, *encoding, *numbering, out);
            if (!end) return game_failure(i, end.error());
            const std::optional<Outcome>& outcome = *end;
            result_bytes[i] = !outcome                    ? 2
                              : !outcome->winner          ? 0
                              : *outcome->winner == WHITE ? 1
                                                          : -1;
            first += moves.size();
        }
        return results.release();
    });
}

PyMethodDef CONVERSION_FUNCTIONS[] = {
    {"conversion_into", fast_call<conversion_into>(), FAST_CALL, CONVERSION_INTO.doc.c_str()},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool register_conversion_functions(PyObject* module) {
    return PyModule_AddFunctions(module, CONVERSION_FUNCTIONS) == 0;
}

}  // namespace vorlin::py::native
