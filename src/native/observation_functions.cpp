// The observation function of vorlin_chess._native: the chess_v6 or AlphaZero planes of
// the current positions of many games, one native pass into a caller buffer.
#include <array>
#include <cstdint>

#include "encoding/game_observations.hpp"
#include "native/buffers.hpp"
#include "native/calls.hpp"
#include "native/native.hpp"

namespace vorlin::py::native {

namespace {

constexpr auto GAME_OBSERVATIONS_INTO =
    describe("_native", "game_observations_into", EntryKind::STATIC_METHOD,
             std::array{Parameter{"games"}, Parameter{"alphazero"}, Parameter{"out"}});

// (N, 8, 8, 111) bytes of chess_v6 for each game's side to move, or (N, 8, 8, 119)
// float32 AlphaZero planes.
PyObject* game_observations_into(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 3> arg;
        if (!match(GAME_OBSERVATIONS_INTO, args, nargs, kwnames, arg)) return nullptr;
        if (!PyList_Check(arg[0]) && !PyTuple_Check(arg[0])) {
            conversion_error(arg[0], "games", "list");
            return nullptr;
        }
        const int alphazero = PyObject_IsTrue(arg[1]);
        if (alphazero < 0) return nullptr;
        const std::size_t size = std::size_t(alphazero ? ALPHAZERO_SIZE : CHESS_V6_SIZE);
        // The buffer first: exporting it can run Python code (a __buffer__ method) that
        // changes the list, so the games are read afterwards, from a tuple that holds them.
        CallerBuffer out;
        if (!out.take(arg[2], "out", alphazero ? Elements::FLOAT32 : Elements::BYTES, true))
            return nullptr;
        const PyRef games = PyTuple_Check(arg[0]) ? PyRef::steal(Py_NewRef(arg[0]))
                                                  : PyRef::steal(PyList_AsTuple(arg[0]));
        if (!games) return nullptr;
        const Py_ssize_t n = PyTuple_GET_SIZE(games.get());
        if (!out.check_count("out", std::size_t(n) * size)) return nullptr;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const GameParts parts = as_game(PyTuple_GET_ITEM(games.get(), i), "games");
            if (!parts.game) return nullptr;
            const BorrowGuard guard = BorrowGuard::take(*parts.borrow, BorrowGuard::SHARED);
            if (!guard) return nullptr;
            const std::size_t offset = std::size_t(i) * size;
            if (alphazero)
                write_game_alphazero(*parts.game, out.data<float>() + offset);
            else
                write_game_chess_v6(*parts.game, out.data<std::uint8_t>() + offset);
        }
        Py_RETURN_NONE;
    });
}

PyMethodDef OBSERVATION_FUNCTIONS[] = {
    {"game_observations_into", fast_call<game_observations_into>(), FAST_CALL,
     GAME_OBSERVATIONS_INTO.doc.c_str()},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool register_observation_functions(PyObject* module) {
    return PyModule_AddFunctions(module, OBSERVATION_FUNCTIONS) == 0;
}

}  // namespace vorlin::py::native
