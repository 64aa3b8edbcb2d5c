// The second extension module, vorlin_chess._native: the game layer for the helper
// modules. Single-phase initialisation, in the main interpreter only, as vorlin_chess.
#include <array>
#include <memory>

#include "native/native.hpp"

namespace vorlin::py {

InternalErrorObjects& module_internal_error() noexcept {
    static InternalErrorObjects objects;
    return objects;
}

namespace native {

namespace {

// One line per feature.
// clang-format off
constexpr auto REGISTRATIONS = std::to_array<bool (*)(PyObject*)>({
    register_outcome_functions,
    register_game_type,
    register_pgn_reader,
    register_vector_env_type,
    register_encoding_functions,
    register_observation_functions,
    register_search_type,
    register_conversion_functions,
    register_self_play_type,
});
// clang-format on

PyModuleDef MODULE_DEF = plain_module_def(
    "vorlin_chess._native", "The game layer of vorlin_chess, for its helper modules.");

// Set once, by the first import, and kept until the process ends.
struct ModuleObjects {
    PyTypeObject* board = nullptr;
    PyTypeObject* move_generator = nullptr;
    std::unique_ptr<const SliderTables> tables;
    ZobristKeys keys;
};
ModuleObjects objects;

// A class of vorlin_chess; with `size`, refused unless its instances have that size.
PyTypeObject* find_class(PyObject* package, const char* name, Py_ssize_t size) {
    PyRef found = PyRef::steal(PyObject_GetAttrString(package, name));
    if (!found) return nullptr;
    if (!PyType_Check(found.get())) {
        PyErr_Format(PyExc_ImportError, "vorlin_chess.%s is not a class", name);
        return nullptr;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(found.get());
    if (size && type->tp_basicsize != size) {
        PyErr_Format(PyExc_ImportError,
                     "vorlin_chess._native was built for %s objects of %zd bytes, but "
                     "vorlin_chess.%s has %zd: the two extensions come from different builds",
                     name, size, name, type->tp_basicsize);
        return nullptr;
    }
    return reinterpret_cast<PyTypeObject*>(found.release());
}

bool find_classes() {
    if (objects.board) return true;
    PyRef package = PyRef::steal(PyImport_ImportModule("vorlin_chess"));
    if (!package) return false;
    PyTypeObject* board = find_class(package.get(), "Board", Py_ssize_t(sizeof(BoardObject)));
    if (!board) return false;
    PyTypeObject* move_generator = find_class(package.get(), "MoveGenerator", 0);
    if (!move_generator) {
        Py_DECREF(board);
        return false;
    }
    objects.board = board;
    objects.move_generator = move_generator;
    return true;
}

PyObject* init_module() {
    static PyObject* module = nullptr;

    if (!in_main_interpreter("vorlin_chess._native")) return nullptr;
    if (module) return Py_NewRef(module);

    if (!prepare_internal_error("vorlin_chess._native.InternalError")) return nullptr;
    if (!find_classes()) return nullptr;
    if (!objects.tables) objects.tables = std::make_unique<const SliderTables>();
    if (!objects.keys) objects.keys = make_key_tables();
    PyRef created = PyRef::steal(PyModule_Create(&MODULE_DEF));
    if (!created) return nullptr;
    for (auto registration : REGISTRATIONS)
        if (!registration(created.get())) return nullptr;
    module = Py_NewRef(created.get());
    return created.release();
}

}  // namespace

BoardObject* as_board(PyObject* obj, const char* param) {
    if (Py_IS_TYPE(obj, objects.board)) return reinterpret_cast<BoardObject*>(obj);
    conversion_error(obj, param, "Board");
    return nullptr;
}

PyTypeObject* board_class() { return objects.board; }

bool check_generator(PyObject* obj, const char* param) {
    if (Py_IS_TYPE(obj, objects.move_generator)) return true;
    conversion_error(obj, param, "MoveGenerator");
    return false;
}

const SliderTables& slider_tables() { return *objects.tables; }

ZobristKeys key_tables() {
    // An alias without an owner: the module's own handle keeps the tables alive.
    return ZobristKeys(ZobristKeys(), objects.keys.get());
}

}  // namespace native

}  // namespace vorlin::py

PyMODINIT_FUNC PyInit__native() {
    return vorlin::py::guarded([] { return vorlin::py::native::init_module(); });
}
