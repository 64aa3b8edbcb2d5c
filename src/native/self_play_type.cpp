// The class SelfPlay of vorlin_chess._native, behind vorlin_chess._native_play: the
// core's games in flight of a self-play worker. A random-policy step is one call for
// every game; a batched policy gets the observations and masks of every game in one
// call each and hands back one index per game.
#include <array>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "native/buffers.hpp"
#include "native/calls.hpp"
#include "native/native.hpp"
#include "selfplay/self_play.hpp"

namespace vorlin::py::native {

namespace {

struct SelfPlayObject {
    PyObject_HEAD
    std::unique_ptr<SelfPlay> core;
    BorrowCounter borrow;
    std::vector<std::int64_t> indices;  // a step's indices, read from the caller's buffer
};

SelfPlay& core_of(PyObject* obj) { return *reinterpret_cast<SelfPlayObject*>(obj)->core; }

BorrowGuard exclusive(PyObject* obj) {
    return BorrowGuard::take(reinterpret_cast<SelfPlayObject*>(obj)->borrow,
                             BorrowGuard::EXCLUSIVE);
}

// An encoding named as self-play names it; false with ValueError or TypeError set.
bool encoding_argument(PyObject* value, SelfPlayEncoding& out) {
    const std::optional<std::string_view> name = text_argument(value, "encoding");
    if (!name) return false;
    if (*name == "planes")
        out = SelfPlayEncoding::PLANES;
    else if (*name == "chess_v6")
        out = SelfPlayEncoding::CHESS_V6;
    else if (*name == "alphazero")
        out = SelfPlayEncoding::ALPHAZERO;
    else {
        PyErr_Format(PyExc_ValueError, "unknown encoding %R", value);
        return false;
    }
    return true;
}

// A tuple of plane numbers; false with TypeError or ValueError set.
bool planes_argument(PyObject* value, std::vector<int>& out) {
    if (!PyTuple_Check(value)) {
        conversion_error(value, "compact", "tuple");
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) {
        const std::optional<long long> plane =
            integer_argument(PyTuple_GET_ITEM(value, i), "compact");
        if (!plane) return false;
        if (*plane < 0 || *plane > 1 << 16) {
            PyErr_Format(PyExc_ValueError, "no plane %lld", *plane);
            return false;
        }
        out.push_back(int(*plane));
    }
    return true;
}

// The compact form (bits, flags, scalars): three tuples of plane numbers.
bool compact_argument(PyObject* value, SelfPlayEncoding encoding, CompactPlanes& out) {
    if (!PyTuple_Check(value) || PyTuple_GET_SIZE(value) != 3) {
        PyErr_SetString(PyExc_TypeError, "compact must be a tuple (bits, flags, scalars)");
        return false;
    }
    if (!planes_argument(PyTuple_GET_ITEM(value, 0), out.bits) ||
        !planes_argument(PyTuple_GET_ITEM(value, 1), out.flags) ||
        !planes_argument(PyTuple_GET_ITEM(value, 2), out.scalars))
        return false;
    if (Result<void> checked_planes = check_compact(encoding, out); !checked_planes) {
        raise_failure(checked_planes.error());
        return false;
    }
    return true;
}

bool row_argument(PyObject* value, const char* param, std::size_t count, std::size_t& out) {
    PyRef number;
    const std::optional<long long> v = integer_argument(value, param, &number);
    if (!v) return false;
    if (*v < 0 || std::size_t(*v) >= count) {
        PyErr_Format(PyExc_IndexError, "%s %R out of range for %zu games", param, number.get(),
                     count);
        return false;
    }
    out = std::size_t(*v);
    return true;
}

constexpr auto NEW =
    describe("SelfPlay", "__new__", EntryKind::CONSTRUCTOR,
             std::array{Parameter{"start"}, Parameter{"move_layout"}, Parameter{"max_plies"},
                        Parameter{"claim_draw"}, Parameter{"encoding"}, Parameter{"compact"}});

PyObject* self_play_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 6> arg;
        if (!match_arguments(NEW, args, kwargs, arg)) return nullptr;
        SelfPlaySettings settings;
        const std::optional<std::string_view> layout = text_argument(arg[1], "move_layout");
        if (!layout) return nullptr;
        if (*layout == "vorlin")
            settings.layout = MoveLayout::VORLIN;
        else if (*layout == "alphazero")
            settings.layout = MoveLayout::ALPHAZERO;
        else if (*layout == "leela")
            settings.layout = MoveLayout::LEELA;
        else
            return PyErr_Format(PyExc_ValueError, "unknown move layout %R", arg[1]);
        const std::optional<long long> max_plies = integer_argument(arg[2], "max_plies");
        if (!max_plies) return nullptr;
        if (*max_plies < 0 || *max_plies > (1 << 30))
            return PyErr_Format(PyExc_ValueError, "max_plies must be between 0 and %d, not %R",
                                1 << 30, arg[2]);
        settings.max_plies = int(*max_plies);
        const int claim = PyObject_IsTrue(arg[3]);
        if (claim < 0) return nullptr;
        settings.claim_draw = claim == 1;
        if (!encoding_argument(arg[4], settings.encoding) ||
            !compact_argument(arg[5], settings.encoding, settings.compact))
            return nullptr;
        const GameParts start = as_game(arg[0], "start");
        if (!start.game) return nullptr;
        std::unique_ptr<SelfPlay> core;
        {
            const BorrowGuard guard = BorrowGuard::take(*start.borrow, BorrowGuard::SHARED);
            if (!guard) return nullptr;
            core = std::make_unique<SelfPlay>(*start.game, std::move(settings));
        }
        PyObject* obj = type->tp_alloc(type, 0);
        if (!obj) return nullptr;
        auto* self = reinterpret_cast<SelfPlayObject*>(obj);
        new (&self->core) std::unique_ptr<SelfPlay>(std::move(core));
        new (&self->borrow) BorrowCounter(0);
        new (&self->indices) std::vector<std::int64_t>();
        return obj;
    });
}

void self_play_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<SelfPlayObject*>(obj);
    self->core.~unique_ptr();
    self->borrow.~BorrowCounter();
    self->indices.~vector();
    PyTypeObject* type = Py_TYPE(obj);
    type->tp_free(obj);
    Py_DECREF(type);
}

constexpr auto ADD = describe("SelfPlay", "add", EntryKind::METHOD,
                              std::array{Parameter{"number"}, Parameter{"state"}});

// Puts game `number` in flight with the generator of random.Random.getstate()[1];
// False when its first position is already over and it went among the finished games.
PyObject* self_play_add(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 2> arg;
        if (!match(ADD, args, nargs, kwnames, arg)) return nullptr;
        const std::optional<long long> number = integer_argument(arg[0], "number");
        if (!number) return nullptr;
        if (!PyTuple_Check(arg[1])) {
            conversion_error(arg[1], "state", "tuple");
            return nullptr;
        }
        const Py_ssize_t size = PyTuple_GET_SIZE(arg[1]);
        std::array<std::uint32_t, PythonRandom::WORD_NB + 1> words{};
        if (std::size_t(size) != words.size())
            return PyErr_Format(PyExc_ValueError, "a random state has %zu words, not %zd",
                                words.size(), size);
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject* item = PyTuple_GET_ITEM(arg[1], i);
            const unsigned long word = PyLong_Check(item) ? PyLong_AsUnsignedLong(item) : 0;
            if (!PyLong_Check(item) ||
                (word == static_cast<unsigned long>(-1) && PyErr_Occurred()) ||
                word > 0xffffffffUL) {
                PyErr_Clear();
                return PyErr_Format(PyExc_ValueError, "a random state holds 32-bit words, not %R",
                                    item);
            }
            words[std::size_t(i)] = std::uint32_t(word);
        }
        const Result<PythonRandom> random = PythonRandom::from_state(words);
        if (!random) return raise_failure(random.error());
        const BorrowGuard guard = exclusive(obj);
        if (!guard) return nullptr;
        SelfPlay& core = core_of(obj);
        const std::size_t before = core.live_count();
        core.add(*number, *random);
        return PyBool_FromLong(core.live_count() > before);
    });
}

constexpr auto STEP = describe("SelfPlay", "step", EntryKind::METHOD, std::array<Parameter, 0>{});

PyObject* self_play_step(PyObject* obj, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 0> arg;
        if (!match(STEP, args, nargs, kwnames, arg)) return nullptr;
        const BorrowGuard guard = exclusive(obj);
        if (!guard) return nullptr;
        core_of(obj).step_random();
        Py_RETURN_NONE;
    });
}

constexpr auto STEP_INDICES =
    describe("SelfPlay", "step_indices", EntryKind::METHOD, std::array{Parameter{"indices"}});

// One move in every game in flight, by its index in the run's layout.
PyObject* self_play_step_indices(PyObject* obj, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 1> arg;
        if (!match(STEP_INDICES, args, nargs, kwnames, arg)) return nullptr;
        CallerBuffer indices;
        if (!indices.take(arg[0], "indices", Elements::INTEGER, false)) return nullptr;
        const BorrowGuard guard = exclusive(obj);
        if (!guard) return nullptr;
        SelfPlay& core = core_of(obj);
        if (!indices.check_count("indices", core.live_count())) return nullptr;
        std::vector<std::int64_t>& values = reinterpret_cast<SelfPlayObject*>(obj)->indices;
        values.resize(core.live_count());
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = indices.integer(i);
        if (Result<void> played = core.step(values); !played) return raise_failure(played.error());
        Py_RETURN_NONE;
    });
}

constexpr auto FINISHED =
    describe("SelfPlay", "finished", EntryKind::METHOD, std::array<Parameter, 0>{});

// (number, ending, result, plies) of each game finished since clear_finished().
PyObject* self_play_finished(PyObject* obj, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 0> arg;
        if (!match(FINISHED, args, nargs, kwnames, arg)) return nullptr;
        const BorrowGuard guard = exclusive(obj);
        if (!guard) return nullptr;
        const std::span<const FinishedGame> finished = core_of(obj).finished();
        PyRef list = checked(PyList_New(Py_ssize_t(finished.size())));
        for (std::size_t i = 0; i < finished.size(); ++i) {
            const FinishedGame& game = finished[i];
            PyList_SET_ITEM(list.get(), Py_ssize_t(i),
                            checked(Py_BuildValue("(Liin)", game.number, int(game.ending),
                                                  game.result, Py_ssize_t(game.moves.size())))
                                .release());
        }
        return list.release();
    });
}

constexpr auto RECORD =
    describe("SelfPlay", "record", EntryKind::METHOD, std::array{Parameter{"index"}});

// A bytearray of `size` bytes.
PyRef new_bytes(std::size_t size) {
    return checked(PyByteArray_FromStringAndSize(nullptr, Py_ssize_t(size)));
}

// The record of finished()[index]: (moves, packed, flags, scalars), bytearrays of the
// int16 move indices and of the compact observations of its positions (uint8, uint8
// and int32).
PyObject* self_play_record(PyObject* obj, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 1> arg;
        if (!match(RECORD, args, nargs, kwnames, arg)) return nullptr;
        const BorrowGuard guard = exclusive(obj);
        if (!guard) return nullptr;
        SelfPlay& core = core_of(obj);
        std::size_t index;
        if (!row_argument(arg[0], "index", core.finished().size(), index)) return nullptr;
        const FinishedGame& game = core.finished()[index];
        const std::size_t plies = game.moves.size();
        const CompactPlanes& compact = core.settings().compact;
        PyRef moves = new_bytes(plies * sizeof(std::int16_t));
        PyRef packed = new_bytes(plies * compact.packed_bytes());
        PyRef flags = new_bytes(plies * compact.flag_bytes());
        PyRef scalars = new_bytes(plies * compact.scalars.size() * sizeof(std::int32_t));
        if (plies) std::memcpy(PyByteArray_AS_STRING(moves.get()), game.moves.data(), plies * 2);
        core.write_record(game,
                          reinterpret_cast<std::uint8_t*>(PyByteArray_AS_STRING(packed.get())),
                          reinterpret_cast<std::uint8_t*>(PyByteArray_AS_STRING(flags.get())),
                          reinterpret_cast<std::int32_t*>(PyByteArray_AS_STRING(scalars.get())));
        return checked(PyTuple_Pack(4, moves.get(), packed.get(), flags.get(), scalars.get()))
            .release();
    });
}

constexpr auto CLEAR_FINISHED =
    describe("SelfPlay", "clear_finished", EntryKind::METHOD, std::array<Parameter, 0>{});

PyObject* self_play_clear_finished(PyObject* obj, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 0> arg;
        if (!match(CLEAR_FINISHED, args, nargs, kwnames, arg)) return nullptr;
        const BorrowGuard guard = exclusive(obj);
        if (!guard) return nullptr;
        core_of(obj).clear_finished();
        Py_RETURN_NONE;
    });
}

constexpr auto OBSERVE_INTO =
    describe("SelfPlay", "observe_into", EntryKind::METHOD, std::array{Parameter{"out"}});

// The observations of the games in flight: (N, 12, 64) piece planes, (N, 8, 8, 111)
// chess_v6 bytes or (N, 8, 8, 119) AlphaZero float32.
PyObject* self_play_observe_into(PyObject* obj, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 1> arg;
        if (!match(OBSERVE_INTO, args, nargs, kwnames, arg)) return nullptr;
        SelfPlay& core = core_of(obj);
        const SelfPlayEncoding encoding = core.settings().encoding;
        CallerBuffer out;
        const bool floats = encoding == SelfPlayEncoding::ALPHAZERO;
        if (!out.take(arg[0], "out", floats ? Elements::FLOAT32 : Elements::BYTES, true))
            return nullptr;
        const BorrowGuard guard = exclusive(obj);
        if (!guard) return nullptr;
        if (!out.check_count("out", core.live_count() * std::size_t(observation_size(encoding))))
            return nullptr;
        core.observe(out.data<void>());
        Py_RETURN_NONE;
    });
}

constexpr auto MASKS_INTO =
    describe("SelfPlay", "masks_into", EntryKind::METHOD, std::array{Parameter{"out"}});

// The (N, layout size) masks of the legal moves of the games in flight.
PyObject* self_play_masks_into(PyObject* obj, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 1> arg;
        if (!match(MASKS_INTO, args, nargs, kwnames, arg)) return nullptr;
        CallerBuffer out;
        if (!out.take(arg[0], "out", Elements::BYTES, true)) return nullptr;
        const BorrowGuard guard = exclusive(obj);
        if (!guard) return nullptr;
        SelfPlay& core = core_of(obj);
        const auto size = std::size_t(move_layout_size(core.settings().layout));
        if (!out.check_count("out", core.live_count() * size)) return nullptr;
        core.masks(out.data<std::uint8_t>());
        Py_RETURN_NONE;
    });
}

constexpr auto GAME = describe("SelfPlay", "game", EntryKind::METHOD, std::array{Parameter{"row"}});

// A copy of the game in flight at `row`, as a vorlin_chess.game.Game.
PyObject* self_play_game(PyObject* obj, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 1> arg;
        if (!match(GAME, args, nargs, kwnames, arg)) return nullptr;
        const BorrowGuard guard = exclusive(obj);
        if (!guard) return nullptr;
        SelfPlay& core = core_of(obj);
        std::size_t row;
        if (!row_argument(arg[0], "row", core.live_count(), row)) return nullptr;
        return new_game_object(core.live_game(row));
    });
}

PyMethodDef SELF_PLAY_METHODS[] = {
    {"add", fast_call<self_play_add>(), FAST_CALL, ADD.doc.c_str()},
    {"step", fast_call<self_play_step>(), FAST_CALL, STEP.doc.c_str()},
    {"step_indices", fast_call<self_play_step_indices>(), FAST_CALL, STEP_INDICES.doc.c_str()},
    {"finished", fast_call<self_play_finished>(), FAST_CALL, FINISHED.doc.c_str()},
    {"record", fast_call<self_play_record>(), FAST_CALL, RECORD.doc.c_str()},
    {"clear_finished", fast_call<self_play_clear_finished>(), FAST_CALL,
     CLEAR_FINISHED.doc.c_str()},
    {"observe_into", fast_call<self_play_observe_into>(), FAST_CALL, OBSERVE_INTO.doc.c_str()},
    {"masks_into", fast_call<self_play_masks_into>(), FAST_CALL, MASKS_INTO.doc.c_str()},
    {"game", fast_call<self_play_game>(), FAST_CALL, GAME.doc.c_str()},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot SELF_PLAY_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(self_play_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(self_play_dealloc)},
    {Py_tp_methods, SELF_PLAY_METHODS},
    {Py_tp_doc, const_cast<char*>(NEW.doc.c_str())},
    {0, nullptr},
};

PyType_Spec SELF_PLAY_SPEC = {
    .name = "vorlin_chess._native.SelfPlay",
    .basicsize = int(sizeof(SelfPlayObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = SELF_PLAY_SLOTS,
};

}  // namespace

bool register_self_play_type(PyObject* module) {
    static PyTypeObject* type = nullptr;
    if (!type && !(type = make_heap_type(SELF_PLAY_SPEC))) return false;
    return PyModule_AddObjectRef(module, "SelfPlay", reinterpret_cast<PyObject*>(type)) == 0;
}

}  // namespace vorlin::py::native
