// The class Search of vorlin_chess._native, behind vorlin_chess.search.MCTS: the core's
// TreeSearch driven from Python. The games are copied in under the interpreter lock;
// the tree work between two calls of the evaluator runs without it, so that searches
// in other threads can run their networks meanwhile.
#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "native/buffers.hpp"
#include "native/calls.hpp"
#include "native/native.hpp"
#include "search/tree_search.hpp"

namespace vorlin::py::native {

namespace {

// As with any object from tp_alloc, the C++ members are constructed by search_new() and destroyed
// by search_dealloc() explicitly.
struct SearchObject {
    PyObject_HEAD
    std::unique_ptr<TreeSearch> core;
    BorrowCounter borrow;
};

// Runs f with the interpreter lock released; its C++ exceptions are rethrown once the
// lock is held again.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
    // An optional, so that the result type needs no default constructor. It also means that f must
    // return something: void would not compile.
    std::optional<decltype(f())> result;
    std::exception_ptr error;
    // No exception may leave this stretch: it would skip the macro that takes the lock back, and
    // the thread would go on running Python code without it. For the same reason f must not touch
    // Python objects.
    Py_BEGIN_ALLOW_THREADS try { result.emplace(f()); } catch (...) {
        error = std::current_exception();
    }
    Py_END_ALLOW_THREADS if (error) std::rethrow_exception(error);
    // Reached only when f returned normally, so the optional holds a value.
    return std::move(*result);
}

// An integer argument (anything with __index__) within [low, high]; false with
// TypeError or ValueError set.
bool int_argument(PyObject* value, const char* param, long long low, long long high,
                  long long& out) {
    const std::optional<long long> v = integer_argument(value, param);
    if (!v) return false;
    // Both limits are included. `out` is written only on success, so a caller must not read it
    // after false.
    if (*v < low || *v > high) {
        PyErr_Format(PyExc_ValueError, "%s must be between %lld and %lld, not %R", param, low, high,
                     value);
        return false;
    }
    out = *v;
    return true;
}

bool float_argument(PyObject* value, const char* param, double& out) {
    // Python's bool is a kind of int and would convert to 0.0 or 1.0, so it is refused by hand.
    if (PyBool_Check(value)) {
        conversion_error(value, param, "float");
        return false;
    }
    const double v = PyFloat_AsDouble(value);
    // -1.0 is both a valid number and the error mark, so the error state decides. No range is
    // checked here: search_new() passes the finished settings to check_settings().
    if (v == -1.0 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool bool_argument(PyObject* value, bool& out) {
    // Accepts any object by its truth value, so an empty list is false. The result is -1 when the
    // object's own truth test raises.
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return false;
    out = truth == 1;
    return true;
}

constexpr auto NEW =
    describe("Search", "__new__", EntryKind::CONSTRUCTOR,
             std::array{Parameter{"alphazero"}, Parameter{"leela"}, Parameter{"c_puct"},
                        Parameter{"fpu_reduction"}, Parameter{"dirichlet_alpha"},
                        Parameter{"dirichlet_fraction"}, Parameter{"batch_size"},
                        Parameter{"claim_draw"}, Parameter{"seed"}, Parameter{"leaves"}});

PyObject* search_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 10> arg;
        if (!match_arguments(NEW, args, kwargs, arg)) return nullptr;
        SearchSettings s;
        bool alphazero, leela;
        long long batch_size, leaves_per_game;
        // The chain stops at the first argument that fails, and that argument's error is the one
        // raised.
        if (!bool_argument(arg[0], alphazero) || !bool_argument(arg[1], leela) ||
            !float_argument(arg[2], "c_puct", s.c_puct) ||
            !float_argument(arg[3], "fpu_reduction", s.fpu_reduction) ||
            !float_argument(arg[4], "dirichlet_alpha", s.dirichlet_alpha) ||
            !float_argument(arg[5], "dirichlet_fraction", s.dirichlet_fraction) ||
            !int_argument(arg[6], "batch_size", 1, MOST_SEARCH_BATCH, batch_size) ||
            !bool_argument(arg[7], s.claim_draw) ||
            !int_argument(arg[9], "leaves_per_game", 0, MOST_SEARCH_BATCH, leaves_per_game))
            return nullptr;
        s.leaves_per_game = int(leaves_per_game);
        // Any integer seeds the search: its low 64 bits.
        PyRef seed = PyRef::steal(PyNumber_Index(arg[8]));
        if (!seed) return nullptr;
        // The mask wraps instead of raising: 2^64 + 5 seeds like 5, and -1 gives 2^64 - 1. As that
        // is also the error value, the next line asks for the error state.
        s.seed = PyLong_AsUnsignedLongLongMask(seed.get());
        if (s.seed == std::uint64_t(-1) && PyErr_Occurred()) return nullptr;
        // The two flags are independent: one picks the form of the observations, the other the
        // layout of the policy.
        s.encoding = alphazero ? ObservationEncoding::ALPHAZERO : ObservationEncoding::CHESS_V6;
        s.layout = leela ? PolicyLayout::LEELA : PolicyLayout::ALPHAZERO;
        s.batch_size = int(batch_size);
        if (Result<void> checked_settings = check_settings(s); !checked_settings)
            return raise_failure(checked_settings.error());
        // Built before tp_alloc, so a throwing constructor leaves no half-made Python object
        // behind.
        auto core = std::make_unique<TreeSearch>(s);
        PyObject* obj = type->tp_alloc(type, 0);
        if (!obj) return nullptr;
        auto* self = reinterpret_cast<SearchObject*>(obj);
        new (&self->core) std::unique_ptr<TreeSearch>(std::move(core));
        new (&self->borrow) BorrowCounter(0);
        return obj;
    });
}

void search_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<SearchObject*>(obj);
    self->core.~unique_ptr();
    self->borrow.~BorrowCounter();
    // The type is fetched while the object still exists, and its reference is given up after the
    // memory is freed.
    PyTypeObject* type = Py_TYPE(obj);
    type->tp_free(obj);
    Py_DECREF(type);
}

constexpr auto RUN = describe(
    "Search", "run", EntryKind::METHOD,
    std::array{Parameter{"games"}, Parameter{"simulations"}, Parameter{"root_noise"},
               Parameter{"gumbel"}, Parameter{"considered_actions"}, Parameter{"observations"},
               Parameter{"masks"}, Parameter{"evaluate"}, Parameter{"seeds"}});

// A bytearray of `size` bytes, for results that Python views as NumPy arrays.
PyRef new_bytes(std::size_t size) {
    // A null source leaves the bytes unset, so the caller must write all of them before Python
    // sees the object.
    return checked(PyByteArray_FromStringAndSize(nullptr, Py_ssize_t(size)));
}

// Searches a tuple of games: evaluate(count) is called with the first `count` rows of
// `observations` and `masks` filled in and returns (logits, values), C-contiguous
// float32 buffers of count * layout size and count elements. Returns (moves, visits,
// policy, values): a list of move texts and bytearrays of int32, float32 and float32.
// `seeds` is None or a tuple of one integer per game (its low 64 bits are used).
PyObject* search_run(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 9> arg;
        if (!match(RUN, args, nargs, kwnames, arg)) return nullptr;
        TreeSearch& core = *reinterpret_cast<SearchObject*>(obj)->core;
        SearchRequest request;
        long long simulations, considered;
        if (!int_argument(arg[1], "simulations", 1, MOST_SIMULATIONS, simulations) ||
            !bool_argument(arg[2], request.root_noise) || !bool_argument(arg[3], request.gumbel) ||
            !int_argument(arg[4], "considered_actions", 1, 1 << 30, considered))
            return nullptr;
        request.simulations = int(simulations);
        request.considered_actions = int(considered);
        PyObject* evaluate = arg[7];
        if (!PyCallable_Check(evaluate)) {
            conversion_error(evaluate, "evaluate", "callable");
            return nullptr;
        }
        const SearchSettings& settings = core.settings();
        const bool alphazero = settings.encoding == ObservationEncoding::ALPHAZERO;
        // The buffers need room for a full batch, though a round may fill fewer rows. With
        // batch_size 4 and a layout of 10, masks must hold 40 bytes.
        const auto rows = std::size_t(settings.batch_size);
        const auto layout = std::size_t(core.layout_size());
        // The buffers first: taking one may run Python code, and the games are a tuple,
        // whose length nothing can change.
        CallerBuffer observations, masks;
        if (!observations.take(arg[5], "observations",
                               alphazero ? Elements::FLOAT32 : Elements::BYTES,
                               rows * std::size_t(core.observation_size()), true) ||
            !masks.take(arg[6], "masks", Elements::BYTES, rows * layout, true))
            return nullptr;
        if (!PyTuple_Check(arg[0])) {
            conversion_error(arg[0], "games", "tuple");
            return nullptr;
        }
        const auto n = std::size_t(PyTuple_GET_SIZE(arg[0]));
        std::vector<std::uint64_t> seeds;
        // With None the vector stays empty, which is also what an empty tuple gives. The number of
        // seeds is not compared with the number of games here; both go to core.start().
        if (arg[8] != Py_None) {
            if (!PyTuple_Check(arg[8])) {
                conversion_error(arg[8], "seeds", "tuple");
                return nullptr;
            }
            const auto count = std::size_t(PyTuple_GET_SIZE(arg[8]));
            seeds.reserve(count);
            for (std::size_t i = 0; i < count; ++i) {
                PyObject* item = PyTuple_GET_ITEM(arg[8], Py_ssize_t(i));
                // PyNumber_Index would accept a bool as 0 or 1, so it is turned away first.
                if (PyBool_Check(item)) {
                    conversion_error(item, "seeds", "int");
                    return nullptr;
                }
                // May run an __index__ written in Python, which is why the seeds are read before
                // the borrow is taken.
                PyRef index = PyRef::steal(PyNumber_Index(item));
                if (!index) return nullptr;
                const std::uint64_t word = PyLong_AsUnsignedLongLongMask(index.get());
                if (word == std::uint64_t(-1) && PyErr_Occurred()) return nullptr;
                seeds.push_back(word);
            }
        }
        // Held until the function returns, also while evaluate runs and while the lock is
        // released. So neither the evaluator nor another thread can start a second run on this
        // object in the meantime.
        BorrowGuard guard =
            BorrowGuard::take(reinterpret_cast<SearchObject*>(obj)->borrow, BorrowGuard::EXCLUSIVE);
        if (!guard) return nullptr;
        {
            // The games are read only here, each under a shared borrow while it is copied.
            std::vector<const Game*> games(n);
            // The guards end with this block, before the first call of evaluate, so the evaluator
            // is free to use the games. The pointers in `games` are not used after it either.
            std::vector<BorrowGuard> borrows;
            borrows.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                const GameParts parts = as_game(PyTuple_GET_ITEM(arg[0], Py_ssize_t(i)), "games");
                if (!parts.game) return nullptr;
                borrows.push_back(BorrowGuard::take(*parts.borrow, BorrowGuard::SHARED));
                if (!borrows.back()) return nullptr;
                games[i] = parts.game;
            }
            if (Result<void> started = core.start(games, request, seeds); !started)
                return raise_failure(started.error());
        }
        // Points straight into the caller's arrays, and the same rows are written again in each
        // round. An evaluator that wants to keep them after returning must copy them.
        const SearchBatch batch{observations.data<void>(), masks.data<std::uint8_t>()};
        std::size_t count = without_gil([&] { return core.collect(batch); });
        // One round per batch: evaluate sees `count` rows, its answer is applied to the trees, and
        // the next batch is collected. A count of 0 ends the search.
        while (count > 0) {
            PyRef answer = PyRef::steal(PyObject_CallFunction(evaluate, "n", Py_ssize_t(count)));
            if (!answer) return nullptr;
            if (!PyTuple_Check(answer.get()) || PyTuple_GET_SIZE(answer.get()) != 2) {
                PyErr_SetString(PyExc_TypeError, "evaluate must return a (logits, values) tuple");
                return nullptr;
            }
            // Declared inside the loop, so the evaluator's arrays are let go at the end of each
            // round.
            CallerBuffer logits, values;
            // Sized by this round's count, not by batch_size: 3 rows with a layout of 10 take 30
            // logits and 3 values.
            if (!logits.take(PyTuple_GET_ITEM(answer.get(), 0), "logits", Elements::FLOAT32,
                             count * layout, false) ||
                !values.take(PyTuple_GET_ITEM(answer.get(), 1), "values", Elements::FLOAT32, count,
                             false))
                return nullptr;
            // Applying and collecting share one stretch without the lock, so each round gives it
            // up and takes it back once. A failure is only returned from here, because raising it
            // needs the lock.
            const Result<void> applied = without_gil([&]() -> Result<void> {
                Result<void> r = core.apply({logits.data<const float>(), count * layout},
                                            {values.data<const float>(), count});
                // The old count sizes the spans above, so it may change only after apply() is
                // done, and it stays as it was if apply() fails.
                if (r) count = core.collect(batch);
                return r;
            });
            if (!applied) return raise_failure(applied.error());
        }
        // A count of 0 must mean that the search is complete; the results below are read on that
        // condition.
        VORLIN_CHECK(core.done(), "a search that stopped before its simulations ran");

        PyRef moves = checked(PyList_New(Py_ssize_t(n)));
        PyRef visits = new_bytes(n * layout * sizeof(std::int32_t));
        PyRef policy = new_bytes(n * layout * sizeof(float));
        PyRef values = new_bytes(n * sizeof(float));
        // The pointers stay valid because no Python code has seen the bytearrays yet, so nothing
        // can resize them.
        auto* visit_rows = reinterpret_cast<std::int32_t*>(PyByteArray_AS_STRING(visits.get()));
        auto* policy_rows = reinterpret_cast<float*>(PyByteArray_AS_STRING(policy.get()));
        auto* value_items = reinterpret_cast<float*>(PyByteArray_AS_STRING(values.get()));
        // Results follow the order of the games tuple. Row i starts at element i * layout: with a
        // layout of 10, game 2 starts at element 20, byte 80.
        for (std::size_t i = 0; i < n; ++i) {
            core.visits(i, visit_rows + i * layout);
            core.policy(i, policy_rows + i * layout);
            value_items[i] = core.value(i);
            PyList_SET_ITEM(moves.get(), Py_ssize_t(i),
                            ascii_string(move_text(core.move(i)).view()).release());
        }
        // The tuple adds its own references; the local ones are dropped on return, which leaves
        // the tuple as sole owner.
        return checked(PyTuple_Pack(4, moves.get(), visits.get(), policy.get(), values.get()))
            .release();
    });
}

PyMethodDef SEARCH_METHODS[] = {
    {"run", fast_call<search_run>(), FAST_CALL, RUN.doc.c_str()},
    {nullptr, nullptr, 0, nullptr},
};

// The doc string of the class is the one that describe() made from the parameter list, so
// signature and help text have one source.
PyType_Slot SEARCH_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(search_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(search_dealloc)},
    {Py_tp_methods, SEARCH_METHODS},
    {Py_tp_doc, const_cast<char*>(NEW.doc.c_str())},
    {0, nullptr},
};

// Immutable from Python, and not open to subclassing, so basicsize is the exact size of an
// instance.
PyType_Spec SEARCH_SPEC = {
    .name = "vorlin_chess._native.Search",
    .basicsize = int(sizeof(SearchObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = SEARCH_SLOTS,
};

}  // namespace

// The type is created on the first call and kept in the static pointer, which holds a reference of
// its own besides the module's. After a failed creation the pointer is still null, and a later
// call starts over.
bool register_search_type(PyObject* module) {
    static PyTypeObject* type = nullptr;
    if (!type && !(type = make_heap_type(SEARCH_SPEC))) return false;
    return PyModule_AddObjectRef(module, "Search", reinterpret_cast<PyObject*>(type)) == 0;
}

}  // namespace vorlin::py::native
