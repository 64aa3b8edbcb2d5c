/*
 * Turns failures of the core and of CPython calls into pending Python exceptions, matches call
 * arguments to parameter slots and converts them, and builds the heap types and ASCII strings that
 * the binding hands to Python. Argument matching fills a span of borrowed references, one slot per
 * parameter with null for an argument not given, which the converters can then read one value at a
 * time. The internal-error objects are module-wide state: prepare_internal_error must succeed
 * before a raise that needs them, or the process aborts.
 */
#include "binding/binding.hpp"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorlin::py {

namespace {

[[noreturn]] void panic() noexcept {
    std::fputs("vorlin_chess: uncaught panic at ffi boundary\n", stderr);
    std::abort();
}

// Decoding with "replace" turns malformed UTF-8 into replacement characters, so the bytes of a
// message cannot themselves cause a decoding error. If the str still cannot be made, for instance
// for want of memory, the internal error is raised instead of the requested type.
void raise_with_message(PyObject* type, std::string_view message) noexcept {
    PyRef text =
        PyRef::steal(PyUnicode_DecodeUTF8(message.data(), Py_ssize_t(message.size()), "replace"));
    if (!text) {
        raise_api_call_failed();
        return;
    }
    PyErr_SetObject(type, text.get());
}

}  // namespace

// Safe to call again: once the type is stored, later calls return at once. The type and the
// prebuilt text are stored together or not at all, so a test of the type alone vouches for both.
// On false the Python error of the failed call is left pending.
bool prepare_internal_error(const char* qualified_name) noexcept {
    InternalErrorObjects& internal_error = module_internal_error();
    if (internal_error.type) return true;
    // Derived straight from BaseException, so `except Exception` lets it through; kept
    // out of the module's namespace.
    PyRef type = PyRef::steal(PyErr_NewExceptionWithDoc(
        qualified_name, "A broken invariant inside vorlin_chess.", PyExc_BaseException, nullptr));
    PyRef text = PyRef::steal(PyUnicode_FromString("Python API call failed"));
    if (!type || !text) return false;
    internal_error = {type.release(), text.release()};
    return true;
}

// Always returns null, so an entry point can return the call's result directly as its own failure.
// The details go to stderr first, which keeps file and line out of the Python message and still
// shows them if the process then aborts.
PyObject* raise_internal_error(const char* message, const char* file, int line) noexcept {
    std::fprintf(stderr, "vorlin_chess: internal error: %s (at %s:%d)\n", message, file, line);
    const InternalErrorObjects& internal_error = module_internal_error();
    if (!internal_error.type) panic();  // entry points exist only after a successful import
    raise_with_message(internal_error.type, message);
    return nullptr;
}

// Replaces whatever exception is pending with the internal error. The old one is reported on
// stderr first, since it would otherwise be lost, and the text raised was made beforehand so that
// no new message has to be built here.
PyObject* raise_api_call_failed() noexcept {
    const InternalErrorObjects& internal_error = module_internal_error();
    if (!internal_error.type) panic();
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
        // Printing would run sys.excepthook, Python code that needs the memory that ran
        // out (a failure inside it crashes CPython 3.13.0); a fixed line written without
        // allocating stands in for it.
        constexpr std::string_view line = "vorlin_chess: Python API call failed: MemoryError\n";
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
        PyErr_Clear();
    } else if (PyErr_Occurred()) {
        // Printing may fail in turn; it clears what it cannot print.
        PyErr_Print();
    }
    PyErr_SetObject(internal_error.type, internal_error.api_call_failed);
    return nullptr;
}

PyObject* raise_failure(const Failure& failure) noexcept {
    raise_with_message(failure.kind == Failure::INDEX ? PyExc_IndexError : PyExc_ValueError,
                       failure.message);
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Argument matching

namespace {

// Always returns false, so bind_positional can return it as its own result. The wording depends on
// optional parameters: with one required out of three, four arguments give "takes from 1 to 3
// positional arguments but 4 were given".
bool too_many_positional(const Parameters& params, std::size_t nargs) {
    const std::size_t count = params.names.size();
    const char* verb = nargs == 1 ? "was" : "were";
    if (params.required == count)
        PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zu %s given",
                     params.entry_name, count, nargs, verb);
    else
        PyErr_Format(PyExc_TypeError,
                     "%s takes from %zu to %zu positional arguments but %zu %s given",
                     params.entry_name, params.required, count, nargs, verb);
    return false;
}

// Binds one keyword argument; names compare by value, so names built at run time match.
bool bind_keyword(const Parameters& params, PyObject* name, PyObject* value,
                  std::span<PyObject*> out) {
    for (std::size_t i = 0; i < params.names.size(); ++i) {
        if (PyUnicode_CompareWithASCIIString(name, params.names[i]) != 0) continue;
        // A filled slot means the argument already came by position or by an earlier keyword. This
        // test relies on bind_positional having set the unused slots to null before any keyword is
        // bound.
        if (out[i]) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                         params.entry_name, params.names[i]);
            return false;
        }
        out[i] = value;
        return true;
    }
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", params.entry_name,
                 name);
    return false;
}

// Required parameters come first in the name list, so only the first params.required slots are
// looked at. It has to run after the keywords are bound, because a required argument may arrive by
// name.
bool check_required(const Parameters& params, std::span<PyObject* const> out) {
    std::size_t missing = 0;
    const char* first = nullptr;
    for (std::size_t i = 0; i < params.required; ++i)
        if (!out[i]) {
            if (!missing) first = params.names[i];
            ++missing;
        }
    if (!missing) return true;
    // Every entry point has at most one required parameter, so one name is named.
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional argument%s: '%s'",
                 params.entry_name, missing, missing == 1 ? "" : "s", first);
    return false;
}

bool bind_positional(const Parameters& params, PyObject* const* args, std::size_t nargs,
                     std::span<PyObject*> out) {
    const std::size_t count = params.names.size();
    assert(out.size() == count);
    if (nargs > count) return too_many_positional(params, nargs);
    for (std::size_t i = 0; i < count; ++i) out[i] = i < nargs ? args[i] : nullptr;
    return true;
}

}  // namespace

// The vectorcall form: nargs is the plain positional count, and the keyword values follow the
// positional ones in args, in the order of kwnames. With nargs 2, the value of the first keyword
// is args[2].
bool match_arguments(const Parameters& params, PyObject* const* args, std::size_t nargs,
                     PyObject* kwnames, std::span<PyObject*> out) {
    // The usual call, parameters given by position and the required ones all there,
    // needs no other check.
    if (!kwnames && nargs >= params.required && nargs <= out.size()) {
        // copy_n returns the position after the last copied slot, and fill clears the rest from
        // there. With three slots and one argument, out becomes {args[0], null, null}.
        std::fill(std::copy_n(args, nargs, out.begin()), out.end(), nullptr);
        return true;
    }
    if (!bind_positional(params, args, nargs, out)) return false;
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k)
            if (!bind_keyword(params, PyTuple_GET_ITEM(kwnames, k), args[nargs + std::size_t(k)],
                              out))
                return false;
    }
    return check_required(params, out);
}

// The tuple-and-dict form of the same matching; kwargs may be null. The references put in out are
// borrowed from args and kwargs, so they are good only while those two keep their items.
bool match_arguments(const Parameters& params, PyObject* args, PyObject* kwargs,
                     std::span<PyObject*> out) {
    PyObject* const* items = reinterpret_cast<PyTupleObject*>(args)->ob_item;
    if (!bind_positional(params, items, std::size_t(PyTuple_GET_SIZE(args)), out)) return false;
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject *name, *value;
        while (PyDict_Next(kwargs, &pos, &name, &value))
            if (!bind_keyword(params, name, value, out)) return false;
    }
    return check_required(params, out);
}

void conversion_error(PyObject* value, const char* param, const char* expected) {
    PyRef type_name = checked(PyType_GetQualName(Py_TYPE(value)));
    if (param)
        PyErr_Format(PyExc_TypeError, "argument '%s': '%U' object cannot be converted to '%s'",
                     param, type_name.get(), expected);
    else
        PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", type_name.get(),
                     expected);
}

// An empty result means a Python exception is pending. Values beyond long long are clamped, not
// refused: 2**70 gives LLONG_MAX and -2**70 gives LLONG_MIN. A caller that needs the exact value
// passes as_int, which receives the converted int.
std::optional<long long> integer_argument(PyObject* value, const char* param, PyRef* as_int) {
    // bool is a subclass of int and would pass the index check, so it is turned away first.
    if (PyBool_Check(value) || !PyIndex_Check(value)) {
        conversion_error(value, param, "int");
        return std::nullopt;
    }
    PyRef number = PyRef::steal(PyNumber_Index(value));
    if (!number) return std::nullopt;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
    // -1 is both a legal value and the error mark, so only a pending exception tells the two
    // apart.
    if (v == -1 && !overflow && PyErr_Occurred()) return std::nullopt;
    if (as_int) *as_int = std::move(number);
    if (overflow) return overflow < 0 ? LLONG_MIN : LLONG_MAX;
    return v;
}

// The view points into UTF-8 data cached inside the str object, so it must not outlive value. A
// str with lone surrogates has no UTF-8 form and gives an empty result with the encoding error
// pending.
std::optional<std::string_view> text_argument(PyObject* value, const char* param) {
    if (!PyUnicode_Check(value)) {
        conversion_error(value, param, "str");
        return std::nullopt;
    }
    Py_ssize_t size;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (!data) return std::nullopt;
    return std::string_view(data, std::size_t(size));
}

// ---------------------------------------------------------------------------------------
// Borrowing

BorrowGuard BorrowGuard::refuse(Mode mode) {
    // The message names the borrow that stands in the way, not the one asked for: a shared request
    // is refused because of a mutable borrow. The guard returned holds a null pointer, with the
    // exception already set.
    PyErr_SetString(PyExc_RuntimeError,
                    mode == EXCLUSIVE ? "Already borrowed" : "Already mutably borrowed");
    return BorrowGuard(nullptr, mode);
}

bool in_main_interpreter(const char* module_name) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return true;
    PyErr_Format(PyExc_ImportError,
                 "%s does not support subinterpreters: it loads only in the main "
                 "interpreter of the process",
                 module_name);
    return false;
}

// Returns a new reference that the caller owns, or null with an exception pending.
PyTypeObject* make_heap_type(PyType_Spec& type_spec) {
    PyRef type = PyRef::steal(PyType_FromSpec(&type_spec));
    if (!type) return nullptr;
    auto* heap_type = reinterpret_cast<PyTypeObject*>(type.get());
    // The class is immutable, so its dict is set straight, before anyone has seen it:
    // __doc__ None, because the docstring slot holds only the text signature; and no
    // __vectorcalloffset__, a member that only tells PyType_FromSpec where the vectorcall
    // pointer lives and that would show its native address on every instance.
    PyObject* dict = heap_type->tp_dict;
    if (PyDict_SetItemString(dict, "__doc__", Py_None) < 0) return nullptr;
    // A type without that member raises KeyError here, which is expected and cleared; any other
    // error fails the call.
    if (PyDict_DelItemString(dict, "__vectorcalloffset__") < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
        PyErr_Clear();
    }
    // Writing to the dict directly bypasses the type's attribute caches, so they have to be
    // invalidated by hand.
    PyType_Modified(heap_type);
    return reinterpret_cast<PyTypeObject*>(type.release());
}

// The text must be pure ASCII, which is not checked here: a maximum character of 127 makes CPython
// allocate one byte per character and mark the str as ASCII, so a larger byte would break that
// promise.
PyRef ascii_string(std::string_view text) {
    PyRef str = checked(PyUnicode_New(Py_ssize_t(text.size()), 127));
    std::memcpy(PyUnicode_1BYTE_DATA(str.get()), text.data(), text.size());
    return str;
}

}  // namespace vorlin::py
