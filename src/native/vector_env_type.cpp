// The class VectorEnv of vorlin_chess._native: the games of vorlin_chess.env.VectorEnv
// and of its PettingZoo face. Every batch goes in and out through caller buffers, which
// are all checked before any game changes.
#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "env/vector_env.hpp"
#include "native/buffers.hpp"
#include "native/calls.hpp"
#include "native/native.hpp"
#include "rules/game.hpp"

namespace vorlin::py::native {

namespace {

struct VectorEnvObject {
    PyObject_HEAD
    std::unique_ptr<VectorEnvCore> core;
    // Room for one batch: the actions as int64 and what playing them did.
    std::unique_ptr<std::int64_t[]> actions;
    std::unique_ptr<StepResult[]> results;
    // For mask_into(incremental=True): the rows of the buffer it wrote last.
    std::unique_ptr<MaskWriter> masks;
    BorrowCounter borrow;
};

VectorEnvCore& core_of(PyObject* obj) { return *reinterpret_cast<VectorEnvObject*>(obj)->core; }

BorrowGuard borrow(PyObject* obj, BorrowGuard::Mode mode) {
    return BorrowGuard::take(reinterpret_cast<VectorEnvObject*>(obj)->borrow, mode);
}

// An int argument (or a NumPy integer) within [low, high]; false with TypeError or
// IndexError set.
bool int_argument(PyObject* value, const char* param, Py_ssize_t low, Py_ssize_t high,
                  Py_ssize_t& out) {
    PyRef number;
    const std::optional<long long> v = integer_argument(value, param, &number);
    if (!v) return false;
    if (*v >= low && *v <= high) {
        out = Py_ssize_t(*v);
        return true;
    }
    PyErr_Format(PyExc_IndexError, "%s out of range %zd..%zd: %R", param, low, high, number.get());
    return false;
}

bool game_index(PyObject* obj, PyObject* value, std::size_t& out) {
    Py_ssize_t i;
    if (!int_argument(value, "index", 0, Py_ssize_t(core_of(obj).size()) - 1, i)) return false;
    out = std::size_t(i);
    return true;
}

constexpr auto NEW =
    describe("VectorEnv", "__new__", EntryKind::CONSTRUCTOR,
             std::array{Parameter{"num_envs"}, Parameter{"max_plies"}, Parameter{"auto_reset"}});

PyObject* env_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 3> arg;
        if (!match_arguments(NEW, args, kwargs, arg)) return nullptr;
        Py_ssize_t num_envs, max_plies;
        if (!int_argument(arg[0], "num_envs", 1, PY_SSIZE_T_MAX / ACTION_NB, num_envs) ||
            !int_argument(arg[1], "max_plies", 0, 1 << 30, max_plies))
            return nullptr;
        const int auto_reset = PyObject_IsTrue(arg[2]);
        if (auto_reset < 0) return nullptr;
        auto core = std::make_unique<VectorEnvCore>(slider_tables(), std::size_t(num_envs),
                                                    int(max_plies), auto_reset == 1);
        auto actions = std::make_unique<std::int64_t[]>(std::size_t(num_envs));
        auto results = std::make_unique<StepResult[]>(std::size_t(num_envs));
        auto masks = std::make_unique<MaskWriter>(std::size_t(num_envs));
        PyObject* obj = type->tp_alloc(type, 0);
        if (!obj) return nullptr;
        auto* self = reinterpret_cast<VectorEnvObject*>(obj);
        new (&self->core) std::unique_ptr<VectorEnvCore>(std::move(core));
        new (&self->actions) std::unique_ptr<std::int64_t[]>(std::move(actions));
        new (&self->results) std::unique_ptr<StepResult[]>(std::move(results));
        new (&self->masks) std::unique_ptr<MaskWriter>(std::move(masks));
        new (&self->borrow) BorrowCounter(0);
        return obj;
    });
}

void env_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<VectorEnvObject*>(obj);
    self->core.~unique_ptr();
    self->actions.~unique_ptr();
    self->results.~unique_ptr();
    self->masks.~unique_ptr();
    self->borrow.~BorrowCounter();
    PyTypeObject* type = Py_TYPE(obj);
    type->tp_free(obj);
    Py_DECREF(type);
}

constexpr auto RESET =
    describe("VectorEnv", "reset", EntryKind::METHOD, std::array<Parameter, 0>{});

PyObject* env_reset(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 0> none;
        if (!match(RESET, args, nargs, kwnames, none)) return nullptr;
        BorrowGuard guard = borrow(obj, BorrowGuard::EXCLUSIVE);
        if (!guard) return nullptr;
        core_of(obj).reset();
        Py_RETURN_NONE;
    });
}

constexpr auto RESET_GAME =
    describe("VectorEnv", "reset_game", EntryKind::METHOD, std::array{Parameter{"index"}});

PyObject* env_reset_game(PyObject* obj, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 1> arg;
        std::size_t i;
        if (!match(RESET_GAME, args, nargs, kwnames, arg) || !game_index(obj, arg[0], i))
            return nullptr;
        BorrowGuard guard = borrow(obj, BorrowGuard::EXCLUSIVE);
        if (!guard) return nullptr;
        core_of(obj).reset_game(i);
        Py_RETURN_NONE;
    });
}

// Every game's observation for its side to move, into a buffer of the layout's size;
// with `games`, only the rows of the games whose byte is set.
void write_observations(const VectorEnvCore& core, bool alphazero, void* out,
                        const std::uint8_t* games = nullptr) {
    for (std::size_t i = 0; i < core.size(); ++i) {
        if (games && !games[i]) continue;
        const EnvGame& g = core.game(i);
        if (alphazero)
            write_alphazero(g.history, g.counters(), static_cast<float*>(out) + i * ALPHAZERO_SIZE);
        else
            write_chess_v6(g.history, g.counters(), side_to_move(g.board.flags),
                           static_cast<std::uint8_t*>(out) + i * CHESS_V6_SIZE);
    }
}

constexpr auto OBSERVE_INTO = describe(
    "VectorEnv", "observe_into", EntryKind::METHOD,
    std::array{Parameter{"out"}, Parameter{"alphazero"}, Parameter{"games", "None", true}});

bool game_mask(PyObject* value, const char* param, std::size_t n, CallerBuffer& buffer,
               const std::uint8_t*& out);

// Every game's observation for its side to move; with `games` (a byte per game), only
// those of the games whose byte is set, the other rows left as they are.
PyObject* env_observe_into(PyObject* obj, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 3> arg;
        if (!match(OBSERVE_INTO, args, nargs, kwnames, arg)) return nullptr;
        const int alphazero = PyObject_IsTrue(arg[1]);
        if (alphazero < 0) return nullptr;
        const VectorEnvCore& core = core_of(obj);
        CallerBuffer out, games;
        const std::uint8_t* rows = nullptr;
        if (!out.take(arg[0], "out", alphazero ? Elements::FLOAT32 : Elements::BYTES,
                      core.size() * std::size_t(alphazero ? ALPHAZERO_SIZE : CHESS_V6_SIZE),
                      true) ||
            !game_mask(arg[2], "games", core.size(), games, rows))
            return nullptr;
        BorrowGuard guard = borrow(obj, BorrowGuard::SHARED);
        if (!guard) return nullptr;
        write_observations(core, alphazero == 1, out.data<void>(), rows);
        Py_RETURN_NONE;
    });
}

constexpr auto OBSERVE_GAME_INTO =
    describe("VectorEnv", "observe_game_into", EntryKind::METHOD,
             std::array{Parameter{"index"}, Parameter{"observer"}, Parameter{"out"}});

// One game's chess_v6 observation for an observer of either colour (0 White, 1 Black).
PyObject* env_observe_game_into(PyObject* obj, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 3> arg;
        std::size_t i;
        Py_ssize_t observer;
        if (!match(OBSERVE_GAME_INTO, args, nargs, kwnames, arg) || !game_index(obj, arg[0], i) ||
            !int_argument(arg[1], "observer", 0, 1, observer))
            return nullptr;
        CallerBuffer out;
        if (!out.take(arg[2], "out", Elements::BYTES, CHESS_V6_SIZE, true)) return nullptr;
        BorrowGuard guard = borrow(obj, BorrowGuard::SHARED);
        if (!guard) return nullptr;
        const EnvGame& g = core_of(obj).game(i);
        write_chess_v6(g.history, g.counters(), Color(observer), out.data<std::uint8_t>());
        Py_RETURN_NONE;
    });
}

constexpr auto MASK_INTO =
    describe("VectorEnv", "mask_into", EntryKind::METHOD,
             std::array{Parameter{"out"}, Parameter{"incremental", "False", true}});

// Every game's mask. With incremental, `out` is a buffer that only these calls write:
// the one of the last incremental call, whose rows are cleared at the entries set
// then, or another, written in full.
PyObject* env_mask_into(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 2> arg;
        if (!match(MASK_INTO, args, nargs, kwnames, arg)) return nullptr;
        auto* self = reinterpret_cast<VectorEnvObject*>(obj);
        const VectorEnvCore& core = *self->core;
        CallerBuffer out;
        if (!out.take(arg[0], "out", Elements::BYTES, core.size() * ACTION_NB, true))
            return nullptr;
        const int incremental = arg[1] ? PyObject_IsTrue(arg[1]) : 0;
        if (incremental < 0) return nullptr;
        // The incremental writer's record changes too.
        BorrowGuard guard = borrow(obj, incremental ? BorrowGuard::EXCLUSIVE : BorrowGuard::SHARED);
        if (!guard) return nullptr;
        if (incremental)
            self->masks->write(core, out.data<std::uint8_t>());
        else
            core.write_masks(out.data<std::uint8_t>());
        Py_RETURN_NONE;
    });
}

constexpr auto MASK_GAME_INTO = describe("VectorEnv", "mask_game_into", EntryKind::METHOD,
                                         std::array{Parameter{"index"}, Parameter{"out"}});

PyObject* env_mask_game_into(PyObject* obj, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 2> arg;
        std::size_t i;
        if (!match(MASK_GAME_INTO, args, nargs, kwnames, arg) || !game_index(obj, arg[0], i))
            return nullptr;
        CallerBuffer out;
        if (!out.take(arg[1], "out", Elements::BYTES, ACTION_NB, true)) return nullptr;
        BorrowGuard guard = borrow(obj, BorrowGuard::SHARED);
        if (!guard) return nullptr;
        core_of(obj).write_mask(i, out.data<std::uint8_t>());
        Py_RETURN_NONE;
    });
}

constexpr auto STEP_INTO = describe(
    "VectorEnv", "step_into", EntryKind::METHOD,
    std::array{Parameter{"actions"}, Parameter{"rewards"}, Parameter{"terminations"},
               Parameter{"truncations"}, Parameter{"final_observations", "None", true},
               Parameter{"alphazero", "False", true}, Parameter{"observations", "None", true}});

// Where the final observations of the games that end in a step go.
struct FinalObservations {
    void* out;
    bool alphazero;
};

void write_final_observation(const EnvGame& g, std::size_t i, void* context) {
    const auto& finals = *static_cast<const FinalObservations*>(context);
    if (finals.alphazero)
        write_alphazero(g.history, g.counters(),
                        static_cast<float*>(finals.out) + i * ALPHAZERO_SIZE);
    else
        write_chess_v6(g.history, g.counters(), side_to_move(g.board.flags),
                       static_cast<std::uint8_t*>(finals.out) + i * CHESS_V6_SIZE);
}

// Checks every action, then plays them all and writes rewards (White's, Black's per
// game), terminations and truncations; with final_observations, the observation of
// each game that ends, at its row, before auto_reset starts it again; with observations,
// every game's observation after the step (as observe_into writes it).
PyObject* env_step_into(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 7> arg;
        if (!match(STEP_INTO, args, nargs, kwnames, arg)) return nullptr;
        auto* self = reinterpret_cast<VectorEnvObject*>(obj);
        VectorEnvCore& core = *self->core;
        const std::size_t n = core.size();
        CallerBuffer actions, rewards, terminations, truncations, finals, observations;
        if (!actions.take(arg[0], "actions", Elements::INTEGER, n, false) ||
            !rewards.take(arg[1], "rewards", Elements::FLOAT32, 2 * n, true) ||
            !terminations.take(arg[2], "terminations", Elements::BYTES, n, true) ||
            !truncations.take(arg[3], "truncations", Elements::BYTES, n, true))
            return nullptr;
        const int alphazero = arg[5] ? PyObject_IsTrue(arg[5]) : 0;
        if (alphazero < 0) return nullptr;
        const bool want_finals = arg[4] && arg[4] != Py_None;
        if (want_finals &&
            !finals.take(arg[4], "final_observations",
                         alphazero ? Elements::FLOAT32 : Elements::BYTES,
                         n * std::size_t(alphazero ? ALPHAZERO_SIZE : CHESS_V6_SIZE), true))
            return nullptr;
        const bool want_observations = arg[6] && arg[6] != Py_None;
        if (want_observations &&
            !observations.take(arg[6], "observations",
                               alphazero ? Elements::FLOAT32 : Elements::BYTES,
                               n * std::size_t(alphazero ? ALPHAZERO_SIZE : CHESS_V6_SIZE), true))
            return nullptr;
        BorrowGuard guard = borrow(obj, BorrowGuard::EXCLUSIVE);
        if (!guard) return nullptr;
        const std::span<std::int64_t> played(self->actions.get(), n);
        for (std::size_t i = 0; i < n; ++i) played[i] = actions.integer(i);
        if (Result<void> checked_actions = core.check_actions(played); !checked_actions)
            return raise_failure(checked_actions.error());
        const std::span<StepResult> results(self->results.get(), n);
        FinalObservations context{want_finals ? finals.data<void>() : nullptr, alphazero == 1};
        if (want_finals)
            core.step_all(played, results, write_final_observation, &context);
        else
            core.step_all(played, results);
        for (std::size_t i = 0; i < n; ++i) {
            rewards.data<float>()[2 * i] = results[i].white_reward;
            rewards.data<float>()[2 * i + 1] = results[i].black_reward;
            terminations.data<std::uint8_t>()[i] = results[i].terminated;
            truncations.data<std::uint8_t>()[i] = results[i].truncated;
        }
        if (want_observations) write_observations(core, alphazero == 1, observations.data<void>());
        Py_RETURN_NONE;
    });
}

constexpr auto STEP_GAME = describe("VectorEnv", "step_game", EntryKind::METHOD,
                                    std::array{Parameter{"index"}, Parameter{"action"}});

// One game's move, without a reset after it: (White's reward, Black's, terminated,
// truncated). ValueError for an action that is not legal there, or a game that is over.
PyObject* env_step_game(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 2> arg;
        std::size_t i;
        if (!match(STEP_GAME, args, nargs, kwnames, arg) || !game_index(obj, arg[0], i))
            return nullptr;
        PyRef number;
        const std::optional<long long> given = integer_argument(arg[1], "action", &number);
        if (!given) return nullptr;
        const long long action = *given;
        BorrowGuard guard = borrow(obj, BorrowGuard::EXCLUSIVE);
        if (!guard) return nullptr;
        VectorEnvCore& core = core_of(obj);
        const EnvGame& g = core.game(i);
        if (g.over()) {
            PyErr_Format(PyExc_ValueError, "game %zu is over", i);
            return nullptr;
        }
        if (VectorEnvCore::find_action(g, action) < 0) {
            PyErr_Format(PyExc_ValueError, "action %R is not a legal move in game %zu",
                         number.get(), i);
            return nullptr;
        }
        const StepResult r = core.step_game(i, action);
        return Py_BuildValue("(ffOO)", double(r.white_reward), double(r.black_reward),
                             r.terminated ? Py_True : Py_False, r.truncated ? Py_True : Py_False);
    });
}

constexpr auto PLAYERS_INTO =
    describe("VectorEnv", "players_into", EntryKind::METHOD, std::array{Parameter{"out"}});

// The side to move of every game: 0 White, 1 Black.
PyObject* env_players_into(PyObject* obj, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 1> arg;
        if (!match(PLAYERS_INTO, args, nargs, kwnames, arg)) return nullptr;
        const VectorEnvCore& core = core_of(obj);
        CallerBuffer out;
        if (!out.take(arg[0], "out", Elements::BYTES, core.size(), true)) return nullptr;
        BorrowGuard guard = borrow(obj, BorrowGuard::SHARED);
        if (!guard) return nullptr;
        for (std::size_t i = 0; i < core.size(); ++i)
            out.data<std::uint8_t>()[i] = side_to_move(core.game(i).board.flags);
        Py_RETURN_NONE;
    });
}

constexpr auto RANDOM_ACTIONS_INTO = describe("VectorEnv", "random_actions_into", EntryKind::METHOD,
                                              std::array{Parameter{"uniforms"}, Parameter{"out"}});

// The masked random policy: game i plays its legal action number floor(uniforms[i] *
// count), in generation order; a game without legal moves gets 0.
PyObject* env_random_actions_into(PyObject* obj, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 2> arg;
        if (!match(RANDOM_ACTIONS_INTO, args, nargs, kwnames, arg)) return nullptr;
        const VectorEnvCore& core = core_of(obj);
        CallerBuffer uniforms, out;
        if (!uniforms.take(arg[0], "uniforms", Elements::FLOAT32, core.size(), false) ||
            !out.take(arg[1], "out", Elements::INT64, core.size(), true))
            return nullptr;
        BorrowGuard guard = borrow(obj, BorrowGuard::SHARED);
        if (!guard) return nullptr;
        for (std::size_t i = 0; i < core.size(); ++i) {
            const EnvGame& g = core.game(i);
            const float u = std::clamp(uniforms.float32(i), 0.0f, 1.0f);
            const auto k = std::min(std::size_t(u * float(g.legal.size())), g.legal.size() - 1);
            out.data<std::int64_t>()[i] = g.legal.empty() ? 0 : g.actions[k];
        }
        Py_RETURN_NONE;
    });
}

constexpr auto STATUS_INTO =
    describe("VectorEnv", "status_into", EntryKind::METHOD,
             std::array{Parameter{"plies"}, Parameter{"ends"}, Parameter{"truncated"}});

// Every game's plies played since its start (int64), its ending (0 while it goes on,
// else its Termination's number plus one; an int8 or uint8 buffer) and whether it was
// truncated.
PyObject* env_status_into(PyObject* obj, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 3> arg;
        if (!match(STATUS_INTO, args, nargs, kwnames, arg)) return nullptr;
        const VectorEnvCore& core = core_of(obj);
        CallerBuffer plies, ends, truncated;
        if (!plies.take(arg[0], "plies", Elements::INT64, core.size(), true) ||
            !ends.take(arg[1], "ends", Elements::BYTES, core.size(), true) ||
            !truncated.take(arg[2], "truncated", Elements::BYTES, core.size(), true))
            return nullptr;
        BorrowGuard guard = borrow(obj, BorrowGuard::SHARED);
        if (!guard) return nullptr;
        for (std::size_t i = 0; i < core.size(); ++i) {
            const EnvGame& g = core.game(i);
            plies.data<std::int64_t>()[i] = g.plies;
            ends.data<std::uint8_t>()[i] = g.end ? std::uint8_t(int(*g.end) + 1) : 0;
            truncated.data<std::uint8_t>()[i] = g.truncated;
        }
        Py_RETURN_NONE;
    });
}

// A byte per game, or None for every game; false with an error set.
bool game_mask(PyObject* value, const char* param, std::size_t n, CallerBuffer& buffer,
               const std::uint8_t*& out) {
    out = nullptr;
    if (!value || value == Py_None) return true;
    if (!buffer.take(value, param, Elements::BYTES, n, false)) return false;
    out = buffer.data<const std::uint8_t>();
    return true;
}

constexpr auto RESET_GAMES =
    describe("VectorEnv", "reset_games", EntryKind::METHOD,
             std::array{Parameter{"mask", "None", true}, Parameter{"fens", "None", true}});

// Resets the games of `mask` (every game for None) to new starts: the standard start
// position for fens None, else one FEN text for all, or a sequence of one per game
// (read for every game, masked or not). Every text is read before any game changes.
PyObject* env_reset_games(PyObject* obj, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 2> arg;
        if (!match(RESET_GAMES, args, nargs, kwnames, arg)) return nullptr;
        VectorEnvCore& core = core_of(obj);
        const std::size_t n = core.size();
        CallerBuffer mask_buffer;
        const std::uint8_t* mask;
        if (!game_mask(arg[0], "mask", n, mask_buffer, mask)) return nullptr;
        std::vector<EnvStart> starts;
        auto read = [&](PyObject* text) -> bool {
            auto fen = text_argument(text, "fens");
            if (!fen) return false;
            Result<GameStart> start = read_game_fen(slider_tables(), *fen);
            if (!start) {
                raise_failure(start.error());
                return false;
            }
            if (start->halfmove_clock > (1u << 30) || start->fullmove_number > (1u << 30)) {
                PyErr_Format(PyExc_ValueError, "move counters out of range: %R", text);
                return false;
            }
            starts.push_back({start->board.bitboards, start->board.flags, start->board.hash,
                              int(start->halfmove_clock), int(start->fullmove_number)});
            return true;
        };
        PyObject* const fens = arg[1] ? arg[1] : Py_None;
        if (fens == Py_None) {
            starts.push_back(core.standard_start());
        } else if (PyUnicode_Check(fens)) {
            if (!read(fens)) return nullptr;
        } else {
            PyRef sequence =
                PyRef::steal(PySequence_Fast(fens, "fens must be a str or a sequence of str"));
            if (!sequence) return nullptr;
            const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.get());
            if (std::size_t(count) != n) {
                PyErr_Format(PyExc_ValueError, "expected %zu FEN texts, got %zd", n, count);
                return nullptr;
            }
            starts.reserve(n);
            for (Py_ssize_t i = 0; i < count; ++i)
                if (!read(PySequence_Fast_GET_ITEM(sequence.get(), i))) return nullptr;
        }
        BorrowGuard guard = borrow(obj, BorrowGuard::EXCLUSIVE);
        if (!guard) return nullptr;
        for (std::size_t i = 0; i < n; ++i)
            if (!mask || mask[i]) core.restart_game(i, starts[starts.size() == 1 ? 0 : i]);
        Py_RETURN_NONE;
    });
}

constexpr auto FORFEIT =
    describe("VectorEnv", "forfeit", EntryKind::METHOD, std::array{Parameter{"mask"}});

// Ends the games of the mask that are not over with a loss for their side to move.
PyObject* env_forfeit(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 1> arg;
        if (!match(FORFEIT, args, nargs, kwnames, arg)) return nullptr;
        VectorEnvCore& core = core_of(obj);
        CallerBuffer mask_buffer;
        const std::uint8_t* mask;
        if (!game_mask(arg[0], "mask", core.size(), mask_buffer, mask)) return nullptr;
        BorrowGuard guard = borrow(obj, BorrowGuard::EXCLUSIVE);
        if (!guard) return nullptr;
        for (std::size_t i = 0; i < core.size(); ++i)
            if (!mask || mask[i]) core.forfeit(i);
        Py_RETURN_NONE;
    });
}

// What Python asks about one game: (FEN, legal actions, termination name or None,
// plies played).
constexpr auto GAME_INFO =
    describe("VectorEnv", "game_info", EntryKind::METHOD, std::array{Parameter{"index"}});

PyObject* env_game_info(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 1> arg;
        std::size_t i;
        if (!match(GAME_INFO, args, nargs, kwnames, arg) || !game_index(obj, arg[0], i))
            return nullptr;
        BorrowGuard guard = borrow(obj, BorrowGuard::SHARED);
        if (!guard) return nullptr;
        const EnvGame& g = core_of(obj).game(i);
        PyRef fen = ascii_string(write_fen(g.board).view());
        PyRef actions = checked(PyList_New(Py_ssize_t(g.legal.size())));
        for (std::size_t k = 0; k < g.legal.size(); ++k)
            PyList_SET_ITEM(actions.get(), Py_ssize_t(k),
                            checked(PyLong_FromLong(g.actions[k])).release());
        PyRef end_name = g.end
                             ? checked(PyUnicode_FromString(TERMINATION_NAMES[std::size_t(*g.end)]))
                             : PyRef::steal(Py_NewRef(Py_None));
        return checked(Py_BuildValue("(OOOiO)", fen.get(), actions.get(), end_name.get(), g.plies,
                                     g.truncated ? Py_True : Py_False))
            .release();
    });
}

PyMethodDef ENV_METHODS[] = {
    {"reset", fast_call<env_reset>(), FAST_CALL, RESET.doc.c_str()},
    {"reset_game", fast_call<env_reset_game>(), FAST_CALL, RESET_GAME.doc.c_str()},
    {"observe_into", fast_call<env_observe_into>(), FAST_CALL, OBSERVE_INTO.doc.c_str()},
    {"observe_game_into", fast_call<env_observe_game_into>(), FAST_CALL,
     OBSERVE_GAME_INTO.doc.c_str()},
    {"mask_into", fast_call<env_mask_into>(), FAST_CALL, MASK_INTO.doc.c_str()},
    {"mask_game_into", fast_call<env_mask_game_into>(), FAST_CALL, MASK_GAME_INTO.doc.c_str()},
    {"step_into", fast_call<env_step_into>(), FAST_CALL, STEP_INTO.doc.c_str()},
    {"step_game", fast_call<env_step_game>(), FAST_CALL, STEP_GAME.doc.c_str()},
    {"players_into", fast_call<env_players_into>(), FAST_CALL, PLAYERS_INTO.doc.c_str()},
    {"random_actions_into", fast_call<env_random_actions_into>(), FAST_CALL,
     RANDOM_ACTIONS_INTO.doc.c_str()},
    {"game_info", fast_call<env_game_info>(), FAST_CALL, GAME_INFO.doc.c_str()},
    {"status_into", fast_call<env_status_into>(), FAST_CALL, STATUS_INTO.doc.c_str()},
    {"reset_games", fast_call<env_reset_games>(), FAST_CALL, RESET_GAMES.doc.c_str()},
    {"forfeit", fast_call<env_forfeit>(), FAST_CALL, FORFEIT.doc.c_str()},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot ENV_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(env_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(env_dealloc)},
    {Py_tp_methods, ENV_METHODS},
    {Py_tp_doc, const_cast<char*>(NEW.doc.c_str())},
    {0, nullptr},
};

PyType_Spec ENV_SPEC = {
    .name = "vorlin_chess._native.VectorEnv",
    .basicsize = int(sizeof(VectorEnvObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = ENV_SLOTS,
};

}  // namespace

bool register_vector_env_type(PyObject* module) {
    static PyTypeObject* type = nullptr;
    if (!type && !(type = make_heap_type(ENV_SPEC))) return false;
    return PyModule_AddObjectRef(module, "VectorEnv", reinterpret_cast<PyObject*>(type)) == 0;
}

}  // namespace vorlin::py::native
