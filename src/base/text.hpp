// Reading UTF-8 text one character at a time, with the Unicode White_Space set that
// separates FEN fields and surrounds move text.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorlin {

// A character and the number of bytes it takes. A byte that does not start a valid
// UTF-8 sequence counts as one character of its own (code point 0xFFFD), so any
// bytes can be walked without reading past the end.
struct Utf8Char {
    char32_t code_point;
    std::size_t length;
};

constexpr Utf8Char decode_utf8(std::string_view text, std::size_t at) {
    constexpr Utf8Char invalid{0xFFFD, 1};
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || at + length > text.size()) return invalid;
    char32_t cp = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char c = byte(at + i);
        if ((c & 0xC0) != 0x80) return invalid;
        cp = (cp << 6) | (c & 0x3F);
    }
    constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid;
    return {cp, length};
}

constexpr bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Splits text into the maximal runs between white space.
class FieldReader {
public:
    explicit constexpr FieldReader(std::string_view text) : text_(text) {}

    // The next field, or an empty view when none is left.
    constexpr std::string_view next() {
        skip(true);
        std::size_t start = at_;
        skip(false);
        return text_.substr(start, at_ - start);
    }

private:
    constexpr void skip(bool white) {
        while (at_ < text_.size()) {
            Utf8Char c = decode_utf8(text_, at_);
            if (is_white_space(c.code_point) != white) return;
            at_ += c.length;
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// Text without leading and trailing white space.
constexpr std::string_view trim_white_space(std::string_view text) {
    // Usual case first: plain ASCII ends that are not white space.
    auto plain = [](char c) { return c > ' ' && static_cast<unsigned char>(c) < 0x80; };
    if (text.empty() || (plain(text.front()) && plain(text.back()))) return text;
    std::size_t begin = 0;
    while (begin < text.size()) {
        Utf8Char c = decode_utf8(text, begin);
        if (!is_white_space(c.code_point)) break;
        begin += c.length;
    }
    std::size_t end = begin;
    for (std::size_t at = begin; at < text.size();) {
        Utf8Char c = decode_utf8(text, at);
        at += c.length;
        if (!is_white_space(c.code_point)) end = at;
    }
    return text.substr(begin, end - begin);
}

}  // namespace vorlin
