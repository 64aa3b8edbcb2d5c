#include "native/buffers.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

namespace vorlin::py {

namespace {

// A buffer's format: its one-letter struct code (0 for anything longer) and whether
// its byte order is the other one than this machine's.
struct Format {
    char code;
    bool foreign_order;
};

Format parse_format(const char* format) {
    if (!format) return {'B', false};
    std::string_view f(format);
    bool foreign = false;
    if (!f.empty() && std::string_view("@=<>!").find(f.front()) != std::string_view::npos) {
        const char order = f.front();
        constexpr bool little = std::endian::native == std::endian::little;
        foreign = little ? (order == '>' || order == '!') : order == '<';
        f.remove_prefix(1);
    }
    return {f.size() == 1 ? f.front() : char(0), foreign};
}

bool accepts(Elements elements, char code, Py_ssize_t itemsize) {
    switch (elements) {
        case Elements::BYTES:
            return itemsize == 1 && std::string_view("?Bb").find(code) != std::string_view::npos;
        case Elements::FLOAT32: return itemsize == 4 && code == 'f';
        case Elements::INTEGER:
            return code && std::string_view("bBhHiIlLqQnN").find(code) != std::string_view::npos &&
                   (itemsize == 1 || itemsize == 2 || itemsize == 4 || itemsize == 8);
        case Elements::INT64: return itemsize == 8 && (code == 'q' || code == 'l');
        case Elements::INT16: return itemsize == 2 && code == 'h';
    }
    return false;
}

const char* expected_name(Elements elements) {
    switch (elements) {
        case Elements::BYTES: return "bool, uint8 or int8";
        case Elements::FLOAT32: return "float32";
        case Elements::INTEGER: return "integers";
        case Elements::INT64: return "int64";
        case Elements::INT16: return "int16";
    }
    return "";
}

}  // namespace

bool CallerBuffer::take(PyObject* obj, const char* param, Elements elements, bool writable) {
    // Strides are asked for, rather than contiguous memory, so that the messages below
    // can say what is wrong; a buffer only read may even be indirect (suboffsets).
    const int flags = writable ? PyBUF_RECORDS : PyBUF_FULL_RO;
    if (PyObject_GetBuffer(obj, &view_, flags) < 0) return false;
    held_ = true;
    const char* format = view_.format ? view_.format : "B";
    const Format parsed = parse_format(view_.format);
    code_ = parsed.code;
    swapped_ = parsed.foreign_order && view_.itemsize > 1;
    if (!accepts(elements, code_, view_.itemsize)) {
        PyErr_Format(PyExc_TypeError, "%s must hold %s, not elements of format '%s'", param,
                     expected_name(elements), format);
        return false;
    }
    const bool contiguous = PyBuffer_IsContiguous(&view_, 'C');
    if (writable) {
        if (swapped_) {
            PyErr_Format(PyExc_TypeError,
                         "%s must be in native byte order, not elements of format '%s'", param,
                         format);
            return false;
        }
        if (!contiguous) {
            PyErr_Format(PyExc_ValueError, "%s must be C-contiguous", param);
            return false;
        }
    }
    if (contiguous) {
        bytes_ = static_cast<const unsigned char*>(view_.buf);
    } else {
        copy_ = std::make_unique<unsigned char[]>(std::size_t(view_.len));
        if (PyBuffer_ToContiguous(copy_.get(), &view_, view_.len, 'C') < 0) return false;
        bytes_ = copy_.get();
    }
    return true;
}

bool CallerBuffer::check_count(const char* param, std::size_t count) const {
    const auto items = std::size_t(view_.len / view_.itemsize);
    if (items == count) return true;
    PyErr_Format(PyExc_ValueError, "%s must hold %zu elements, not %zu", param, count, items);
    return false;
}

void CallerBuffer::element_bytes(std::size_t i, unsigned char* out) const {
    const auto size = std::size_t(view_.itemsize);
    const unsigned char* element = bytes_ + i * size;
    if (swapped_)
        std::reverse_copy(element, element + size, out);
    else
        std::memcpy(out, element, size);
}

std::int64_t CallerBuffer::integer(std::size_t i) const {
    unsigned char bytes[8];
    element_bytes(i, bytes);
    auto read = [&bytes]<class T>(T) {
        T value;
        std::memcpy(&value, bytes, sizeof value);
        return value;
    };
    const bool is_signed = std::string_view("bhilqn").find(code_) != std::string_view::npos;
    switch (view_.itemsize) {
        case 1:
            return is_signed ? std::int64_t(read(std::int8_t{}))
                             : std::int64_t(read(std::uint8_t{}));
        case 2:
            return is_signed ? std::int64_t(read(std::int16_t{}))
                             : std::int64_t(read(std::uint16_t{}));
        case 4:
            return is_signed ? std::int64_t(read(std::int32_t{}))
                             : std::int64_t(read(std::uint32_t{}));
        default: break;
    }
    if (is_signed) return read(std::int64_t{});
    const std::uint64_t u = read(std::uint64_t{});
    // Out of range of any action either way; kept negative-free.
    return u > std::uint64_t(INT64_MAX) ? INT64_MAX : std::int64_t(u);
}

float CallerBuffer::float32(std::size_t i) const {
    unsigned char bytes[4];
    element_bytes(i, bytes);
    float value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

}  // namespace vorlin::py
