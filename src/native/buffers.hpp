// Caller arrays through the buffer protocol: NumPy arrays, bytearrays, memoryviews and
// anything else that exports memory, checked for element type, byte order, layout and
// size before anything is read or written.
//
// Exporting a buffer can run Python code (a class's __buffer__ method), which may change
// any Python object the call was given. So an entry point takes every buffer first and
// only then reads the lengths and items of its other arguments.
#pragma once

#include <cstdint>
#include <memory>

#include "binding/binding.hpp"

namespace vorlin::py {

// What a buffer must hold.
enum class Elements {
    BYTES,    // bool, uint8 or int8: one byte each, written as 0 or 1
    FLOAT32,  // float32
    INTEGER,  // any integer type, read as int64
    INT64,    // int64, written
    INT16,    // int16, written
};

// A buffer exported for the length of one call.
//
// A buffer that is only read is read by value: elements in the other byte order are
// turned round as they are read, and a strided or indirect layout is copied into one
// contiguous block first. A buffer written must be C-contiguous and in native byte
// order; anything else is refused.
class CallerBuffer {
public:
    CallerBuffer() = default;
    CallerBuffer(const CallerBuffer&) = delete;
    CallerBuffer& operator=(const CallerBuffer&) = delete;
    ~CallerBuffer() {
        if (held_) PyBuffer_Release(&view_);
    }

    // Exports obj's memory; false with TypeError or ValueError set when it does not hold
    // elements of the kind asked for (or, when written, is not laid out to be written).
    bool take(PyObject* obj, const char* param, Elements elements, bool writable);

    // take(), then check_count(): for buffers whose size depends on nothing Python code
    // can change.
    bool take(PyObject* obj, const char* param, Elements elements, std::size_t count,
              bool writable) {
        return take(obj, param, elements, writable) && check_count(param, count);
    }

    // Whether the buffer holds `count` elements; false with ValueError set.
    bool check_count(const char* param, std::size_t count) const;

    // The elements of a buffer taken to be written.
    template <class T>
    T* data() const {
        return static_cast<T*>(view_.buf);
    }
    // Element i of an INTEGER buffer, by value.
    std::int64_t integer(std::size_t i) const;
    // Element i of a FLOAT32 buffer, by value.
    float float32(std::size_t i) const;

private:
    // The bytes of element i in native order.
    void element_bytes(std::size_t i, unsigned char* out) const;

    Py_buffer view_{};
    bool held_ = false;
    char code_ = 0;                         // the struct letter of the elements
    bool swapped_ = false;                  // elements in the other byte order
    const unsigned char* bytes_ = nullptr;  // the elements, contiguous: view_.buf or copy_
    std::unique_ptr<unsigned char[]> copy_;
};

}  // namespace vorlin::py
