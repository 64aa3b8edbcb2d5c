// The layer between the chess core and CPython: an owning object handle, argument
// matching against a static description, the per-object borrow counter, and the one
// wrapper through which every entry point turns C++ failures into Python exceptions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/types.hpp"

namespace vorlin::py {

// An owned reference. Borrowed references stay raw pointers.
class PyRef {
public:
    PyRef() = default;
    static PyRef steal(PyObject* obj) { return PyRef(obj); }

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

// What raising an internal error needs, made at import so that raising it allocates
// nothing that can fail: once made, the worst case is that the interpreter cannot build
// the exception instance and raises MemoryError in its place.
struct InternalErrorObjects {
    PyObject* type = nullptr;
    PyObject* api_call_failed = nullptr;  // the message "Python API call failed"
};

// The internal-error objects of the extension this code is linked into. This library
// keeps no state of its own: each extension module defines this function over objects
// it owns, so that each raises its own class.
InternalErrorObjects& module_internal_error() noexcept;

// Makes the module's internal-error class (named `qualified_name`) and its fixed
// message, once per process, so that the raising functions above need no allocation of
// their own. Called by module init.
bool prepare_internal_error(const char* qualified_name) noexcept;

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

// Compile-time text with room for Capacity - 1 characters: docstrings and the names
// in messages are built from an entry point's description, never typed twice.
template <std::size_t Capacity>
class FixedText {
public:
    constexpr FixedText& operator<<(std::string_view text) {
        for (char c : text) {
            if (size_ + 1 >= Capacity) throw "FixedText too small";  // fails the build
            chars_[size_++] = c;
        }
        return *this;
    }
    constexpr const char* c_str() const { return chars_.data(); }
    constexpr std::string_view view() const { return {chars_.data(), size_}; }

private:
    std::array<char, Capacity> chars_{};
    std::size_t size_ = 0;
};

// One parameter: its name and, for an optional one, the str it defaults to, or with
// `literal` the Python expression of another default.
struct Parameter {
    const char* name;
    std::optional<std::string_view> default_str = std::nullopt;
    bool literal = false;
};

enum class EntryKind { CONSTRUCTOR, METHOD, STATIC_METHOD, CALL };

// What the matcher needs of an entry point: every parameter by position or keyword,
// the first `required` ones required.
struct Parameters {
    const char* entry_name;  // as used in messages, e.g. "Board.push()"
    std::span<const char* const> names;
    std::size_t required;
};

// The one description of an entry point: the matcher's parameters, the names its
// messages use and its text signature all come from here.
template <std::size_t N>
struct EntryPoint {
    FixedText<48> entry_name;
    FixedText<128> doc;  // the text signature and the marker that ends it
    std::array<const char*, N> names;
    std::size_t required;

    Parameters parameters() const { return {entry_name.c_str(), names, required}; }
};

// `method` is "__new__" for constructors and "__call__" for calls: their messages name
// it, while a constructor's signature names the class.
template <std::size_t N>
constexpr EntryPoint<N> describe(std::string_view class_name, std::string_view method,
                                 EntryKind kind, const std::array<Parameter, N>& parameters) {
    EntryPoint<N> entry{};
    entry.entry_name << class_name << "." << method << "()";
    entry.doc << (kind == EntryKind::CONSTRUCTOR ? class_name : method) << "(";
    if (kind == EntryKind::METHOD) entry.doc << (N ? "$self, " : "$self");
    entry.required = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const Parameter& p = parameters[i];
        entry.names[i] = p.name;
        entry.doc << (i ? ", " : "") << p.name;
        if (p.default_str && p.literal)
            entry.doc << "=" << *p.default_str;
        else if (p.default_str)
            entry.doc << "=\"" << *p.default_str << "\"";
        else
            entry.required = i + 1;  // required parameters come first
    }
    entry.doc << ")\n--\n\n";
    return entry;
}

// An entry point's docstring: its text signature, then `text`.
template <std::size_t Capacity, std::size_t N>
constexpr FixedText<Capacity> documented(const EntryPoint<N>& entry, std::string_view text) {
    FixedText<Capacity> doc;
    doc << entry.doc.view() << text;
    return doc;
}

// Matches vectorcall arguments; `out[i]` becomes a borrowed reference to the value of
// parameter i, or null where absent. On mismatch sets TypeError and returns false.
bool match_arguments(const Parameters& params, PyObject* const* args, std::size_t nargs,
                     PyObject* kwnames, std::span<PyObject*> out);

// The same for a tuple and a dict, as tp_new receives them.
bool match_arguments(const Parameters& params, PyObject* args, PyObject* kwargs,
                     std::span<PyObject*> out);

template <std::size_t N>
bool match_arguments(const EntryPoint<N>& entry, PyObject* const* args, std::size_t nargs,
                     PyObject* kwnames, std::array<PyObject*, N>& out) {
    return match_arguments(entry.parameters(), args, nargs, kwnames, std::span<PyObject*>(out));
}

template <std::size_t N>
bool match_arguments(const EntryPoint<N>& entry, PyObject* args, PyObject* kwargs,
                     std::array<PyObject*, N>& out) {
    return match_arguments(entry.parameters(), args, kwargs, std::span<PyObject*>(out));
}

// The UTF-8 text of a str argument. Sets TypeError for other types; a str that cannot
// be encoded raises its own error.
std::optional<std::string_view> text_argument(PyObject* value, const char* param);

// Sets TypeError "[argument 'param': ]'<type>' object cannot be converted to '<expected>'".
void conversion_error(PyObject* value, const char* param, const char* expected);

// The value of an int argument: an int, or any object that says it is one through
// __index__ (a NumPy integer), as Python's own sequences take an index; bool is
// refused, since True as a count, a square or an action is a mistake far more often
// than it is meant. A value beyond long long comes back as LLONG_MIN or LLONG_MAX, out
// of every range a caller checks; `as_int`, when given, receives the value as an int, for
// messages. Otherwise TypeError set, or __index__'s own error.
std::optional<long long> integer_argument(PyObject* value, const char* param,
                                          PyRef* as_int = nullptr);

// ---------------------------------------------------------------------------------------
// Borrowing

// 0: free, n > 0: n shared borrows, -1: one exclusive borrow.
using BorrowCounter = std::atomic<Py_ssize_t>;

// Every caller holds the interpreter lock, so no two changes of one counter ever
// overlap: an atomic load and an atomic store make each change, without the locked
// read-modify-write instructions (compare-and-swap, fetch-and-add) that would cost a
// call more than its own work.
class BorrowGuard {
public:
    enum Mode { SHARED, EXCLUSIVE };

    // An empty guard, with RuntimeError set, when the object is borrowed in a way that
    // excludes `mode`.
    static BorrowGuard take(BorrowCounter& counter, Mode mode) {
        const Py_ssize_t current = counter.load(std::memory_order_acquire);
        if (mode == EXCLUSIVE ? current != 0 : current < 0) return refuse(mode);
        counter.store(mode == EXCLUSIVE ? -1 : current + 1, std::memory_order_relaxed);
        return BorrowGuard(&counter, mode);
    }

    BorrowGuard(BorrowGuard&& other) noexcept
        : counter_(std::exchange(other.counter_, nullptr)), mode_(other.mode_) {}
    BorrowGuard(const BorrowGuard&) = delete;
    BorrowGuard& operator=(const BorrowGuard&) = delete;
    BorrowGuard& operator=(BorrowGuard&&) = delete;
    ~BorrowGuard() {
        if (!counter_) return;
        const Py_ssize_t current = counter_->load(std::memory_order_relaxed);
        assert(mode_ == EXCLUSIVE ? current == -1 : current > 0);
        counter_->store(mode_ == EXCLUSIVE ? 0 : current - 1, std::memory_order_release);
    }

    explicit operator bool() const { return counter_ != nullptr; }

private:
    BorrowGuard(BorrowCounter* counter, Mode mode) : counter_(counter), mode_(mode) {}
    // Sets the RuntimeError of a borrow conflict and returns an empty guard.
    static BorrowGuard refuse(Mode mode);
    BorrowCounter* counter_;
    Mode mode_;
};

// Only the main interpreter may own a single-phase module, as CPython itself rules for
// extensions without subinterpreter support. A subinterpreter is refused (false, with
// ImportError set) before anything is recorded, so whichever interpreter imports first,
// the main one can still import later.
bool in_main_interpreter(const char* module_name);

// A class from its type slots, with __doc__ None: the docstring slot holds only the text
// signature. Null with an exception set on failure.
PyTypeObject* make_heap_type(PyType_Spec& type_spec);

// The definition of a module with single-phase initialisation and no state of its own.
// m_size 0 rather than -1: for a module that may not be initialised again, CPython
// would fill a second interpreter's module from a copy of the first one's dict without
// calling the init function, and its interpreter check would never run.
constexpr PyModuleDef plain_module_def(const char* name, const char* doc) {
    return {
        .m_base = PyModuleDef_HEAD_INIT,
        .m_name = name,
        .m_doc = doc,
        .m_size = 0,
        .m_methods = nullptr,
        .m_slots = nullptr,
        .m_traverse = nullptr,
        .m_clear = nullptr,
        .m_free = nullptr,
    };
}

// A function for a method table; CPython calls it through the signature its flags name.
template <class Function>
PyCFunction as_cfunction(Function f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Builds a str from ASCII text without decoding it.
PyRef ascii_string(std::string_view text);

}  // namespace vorlin::py
