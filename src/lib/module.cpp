// The extension module: single-phase initialisation, one interpreter per process.
#include <atomic>
#include <cstdint>

#include "lib/binding.hpp"
#include "lib/types.hpp"

namespace vorlin::py {

namespace {

// Docstring "", no functions, no per-module state.
PyModuleDef MODULE_DEF = {PyModuleDef_HEAD_INIT, "vorlin_chess", "", -1, nullptr,
                          nullptr,              nullptr,        nullptr, nullptr};

bool add_class(PyObject* module, const char* name, PyTypeObject* type) {
    if (!type) return false;
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = PyList_New(0);
        if (!all || PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_XDECREF(all);
            return false;
        }
    }
    PyRef all_ref = PyRef::steal(all);
    PyRef name_str = PyRef::steal(PyUnicode_FromString(name));
    if (!name_str || PyList_Append(all, name_str.get()) < 0) return false;
    return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) == 0;
}

PyObject* init_module() {
    static std::atomic<std::int64_t> first_interpreter{-1};
    static PyObject* module = nullptr;

    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) return nullptr;
    std::int64_t expected = -1;
    if (!first_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "vorlin_chess does not support subinterpreters: it is already loaded "
                        "in another interpreter of this process");
        return nullptr;
    }
    if (module) return Py_NewRef(module);

    PyRef created = PyRef::steal(PyModule_Create(&MODULE_DEF));
    if (!created || !add_class(created.get(), "Board", board_type()) ||
        !add_class(created.get(), "MoveGenerator", move_generator_type()))
        return nullptr;
    module = Py_NewRef(created.get());
    return created.release();
}

}  // namespace

}  // namespace vorlin::py

PyMODINIT_FUNC PyInit_vorlin_chess() {
    return vorlin::py::guarded([] { return vorlin::py::init_module(); });
}
