// The layer between the chess core and CPython: an owning object handle, argument
// matching against a static description, the per-object borrow counter, and the one
// wrapper through which every entry point turns C++ failures into Python exceptions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "board/types.hpp"

namespace vorlin::py {

// An owned reference. Borrowed references stay raw pointers.
class PyRef {
public:
    PyRef() = default;
    static PyRef steal(PyObject* obj) { return PyRef(obj); }
    static PyRef borrow(PyObject* obj) { return PyRef(Py_XNewRef(obj)); }

    PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        Py_XSETREF(obj_, std::exchange(other.obj_, nullptr));
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() { Py_XDECREF(obj_); }

    PyObject* get() const { return obj_; }
    PyObject* release() { return std::exchange(obj_, nullptr); }
    explicit operator bool() const { return obj_ != nullptr; }

private:
    explicit PyRef(PyObject* obj) : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

// Thrown when the interpreter could not make a result object; the wrapper prints the
// pending error and raises the internal error "Python API call failed".
struct ApiCallFailed {};

// Steals a new reference, throwing ApiCallFailed when it is null.
inline PyRef checked(PyObject* obj) {
    if (!obj) throw ApiCallFailed{};
    return PyRef::steal(obj);
}

// Raises a failure value as ValueError or IndexError with the message as only argument.
PyObject* raise_failure(const Failure& failure) noexcept;

// Writes a diagnostic to stderr and raises the internal-error exception.
PyObject* raise_internal_error(const char* message, const char* file, int line) noexcept;

// Prints the pending error and raises the internal error "Python API call failed"; when
// the interpreter cannot build that exception, its MemoryError is raised instead.
PyObject* raise_api_call_failed() noexcept;

// Makes the internal-error class and its fixed message, once per process, so that the
// raising functions above need no allocation of their own. Called by module init.
bool prepare_internal_error() noexcept;

// Every entry point runs its body through here: no C++ exception crosses into CPython.
// The body returns a new reference, or null with a Python exception set.
template <class Body>
auto guarded(Body&& body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (const ApiCallFailed&) {
        raise_api_call_failed();
    } catch (const InternalError& e) {
        raise_internal_error(e.message, e.file, e.line);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        raise_internal_error("unexpected C++ exception", __FILE__, __LINE__);
    }
    return {};
}

// ---------------------------------------------------------------------------------------
// Argument matching

// How an entry point takes its arguments: every parameter by position or keyword, the
// first `required` ones required.
struct Parameters {
    const char* entry_name;  // as used in messages, e.g. "Board.push()"
    std::span<const char* const> names;
    std::size_t required;
};

// Matches vectorcall arguments; `out[i]` becomes a borrowed reference to the value of
// parameter i, or null where absent. On mismatch sets TypeError and returns false.
bool match_arguments(const Parameters& params, PyObject* const* args, std::size_t nargs,
                     PyObject* kwnames, PyObject** out);

// The same for a tuple and a dict, as tp_new receives them.
bool match_arguments(const Parameters& params, PyObject* args, PyObject* kwargs, PyObject** out);

// The UTF-8 text of a str argument. Sets TypeError for other types; a str that cannot
// be encoded raises its own error.
std::optional<std::string_view> text_argument(PyObject* value, const char* param);

// Sets TypeError "[argument 'param': ]'<type>' object cannot be converted to '<expected>'".
void conversion_error(PyObject* value, const char* param, const char* expected);

// ---------------------------------------------------------------------------------------
// Borrowing

// 0: free, n > 0: n shared borrows, -1: one exclusive borrow.
using BorrowCounter = std::atomic<Py_ssize_t>;

class BorrowGuard {
public:
    enum Mode { SHARED, EXCLUSIVE };

    // An empty guard, with RuntimeError set, when the object is borrowed in a way that
    // excludes `mode`.
    static BorrowGuard take(BorrowCounter& counter, Mode mode);

    BorrowGuard(BorrowGuard&& other) noexcept
        : counter_(std::exchange(other.counter_, nullptr)), mode_(other.mode_) {}
    BorrowGuard(const BorrowGuard&) = delete;
    BorrowGuard& operator=(const BorrowGuard&) = delete;
    BorrowGuard& operator=(BorrowGuard&&) = delete;
    ~BorrowGuard();

    explicit operator bool() const { return counter_ != nullptr; }

private:
    BorrowGuard(BorrowCounter* counter, Mode mode) : counter_(counter), mode_(mode) {}
    BorrowCounter* counter_;
    Mode mode_;
};

// A class from its type slots, with __doc__ None: the docstring slot holds only the text
// signature. Null with an exception set on failure.
PyTypeObject* make_heap_type(PyType_Spec& type_spec);

// Builds a str from ASCII text without decoding it.
PyRef ascii_string(std::string_view text);

}  // namespace vorlin::py
