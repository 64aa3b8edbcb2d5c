// Shared pieces of the fuzz targets: a check macro that aborts with a readable
// message, and a byte-level model of the text rules (Unicode White_Space trimming and
// field splitting, UTF-8 validity) written independently of src/board/text.hpp.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fuzz {

// Describes what the target is doing; printed with a failed check.
inline std::function<std::string()>& context() {
    static std::function<std::string()> describe;
    return describe;
}

// Sets the description for a scope and restores the outer one when it ends.
class Context {
public:
    explicit Context(std::function<std::string()> describe)
        : outer_(std::exchange(context(), std::move(describe))) {}
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() { context() = std::move(outer_); }

private:
    std::function<std::string()> outer_;
};

[[noreturn]] inline void check_failed(const char* file, int line, const char* cond) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, cond);
    if (context()) std::fprintf(stderr, "while %s\n", context()().c_str());
    std::abort();
}

inline bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The UTF-8 forms of the 25 characters with the White_Space property.
inline constexpr std::array<std::string_view, 25> WHITE_SPACE = {
    "\x09",         "\x0A",         "\x0B",         "\x0C",         "\x0D",
    "\x20",         "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
    "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Length of the white-space character that starts at `at`, or 0. Every white-space
// form begins with a byte that cannot continue a multi-byte sequence, so matching at
// any offset agrees with a decoder walking the text from the front.
inline std::size_t white_space_at(std::string_view text, std::size_t at) {
    for (std::string_view ws : WHITE_SPACE)
        if (text.substr(at, ws.size()) == ws) return ws.size();
    return 0;
}

inline std::size_t white_space_before(std::string_view text, std::size_t end) {
    for (std::string_view ws : WHITE_SPACE)
        if (ws.size() <= end && text.substr(end - ws.size(), ws.size()) == ws) return ws.size();
    return 0;
}

inline std::string_view trimmed(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end) {
        const std::size_t n = white_space_at(text, begin);
        if (!n) break;
        begin += n;
    }
    while (end > begin) {
        const std::size_t n = white_space_before(text, end);
        if (!n || end - n < begin) break;
        end -= n;
    }
    return text.substr(begin, end - begin);
}

// The maximal runs of text between white space.
inline std::vector<std::string_view> fields(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t at = 0, start = 0;
    bool in_field = false;
    while (at < text.size()) {
        const std::size_t n = white_space_at(text, at);
        if (n) {
            if (in_field) out.push_back(text.substr(start, at - start));
            in_field = false;
            at += n;
        } else {
            if (!in_field) start = at;
            in_field = true;
            ++at;
        }
    }
    if (in_field) out.push_back(text.substr(start));
    return out;
}

// The code points of well-formed UTF-8, or false for anything else (overlong forms,
// surrogates, values past U+10FFFF, truncated sequences).
inline bool decode_all(std::string_view text, std::vector<char32_t>& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        std::size_t n;
        char32_t cp, min;
        if (b < 0x80) {
            n = 1, cp = b, min = 0;
        } else if ((b & 0xE0) == 0xC0) {
            n = 2, cp = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            n = 3, cp = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            n = 4, cp = b & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (i + n > text.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            const unsigned char c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        out.push_back(cp);
        i += n;
    }
    return true;
}

}  // namespace fuzz

// Aborts (a crash for libFuzzer) when `cond` is false, printing what failed.
#define FUZZ_CHECK(cond) ((cond) ? void(0) : ::fuzz::check_failed(__FILE__, __LINE__, #cond))
