#include "notation/pgn.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.hpp"
#include "board/make_move.hpp"
#include "notation/san.hpp"

namespace vorlin {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD
constexpr char32_t BOM = 0xFEFF;

// Python's str.isspace, which python-chess's reader applies to lines and tags: the
// Unicode White_Space set and the four ASCII separators U+001C to U+001F.
constexpr bool is_python_space(char32_t c) { return is_white_space(c) || (c >= 0x1C && c <= 0x1F); }

constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes that can be part of a move-text token; anything else separates tokens.
constexpr std::array<bool, 256> TOKEN_BYTES = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 128; ++c)
        table[std::size_t(c)] = is_ascii_letter(char(c)) || is_digit(char(c));
    for (char c : std::string_view("-=@*/$?!")) table[std::size_t(c)] = true;
    return table;
}();

constexpr bool is_token_char(char32_t c) { return c < 0x80 && TOKEN_BYTES[c]; }

// The code points of the Unicode decimal digits 0 (category Nd, Unicode 15): each starts
// a run of ten, 0 to 9. Python's regular expressions read \d as any of them, and int()
// and float() give them their values.
constexpr std::array<char32_t, 68> DIGIT_ZEROS = {
    0x30,    0x660,   0x6f0,   0x7c0,   0x966,   0x9e6,   0xa66,   0xae6,   0xb66,   0xbe6,
    0xc66,   0xce6,   0xd66,   0xde6,   0xe50,   0xed0,   0xf20,   0x1040,  0x1090,  0x17e0,
    0x1810,  0x1946,  0x19d0,  0x1a80,  0x1a90,  0x1b50,  0x1bb0,  0x1c40,  0x1c50,  0xa620,
    0xa8d0,  0xa900,  0xa9d0,  0xa9f0,  0xaa50,  0xabf0,  0xff10,  0x104a0, 0x10d30, 0x11066,
    0x110f0, 0x11136, 0x111d0, 0x112f0, 0x11450, 0x114d0, 0x11650, 0x116c0, 0x11730, 0x118e0,
    0x11950, 0x11c50, 0x11d50, 0x11da0, 0x11f50, 0x16a60, 0x16ac0, 0x16b50, 0x1d7ce, 0x1d7d8,
    0x1d7e2, 0x1d7ec, 0x1d7f6, 0x1e140, 0x1e2f0, 0x1e4f0, 0x1e950, 0x1fbf0,
};

// The value of a decimal digit, or -1.
int digit_value(char32_t c) {
    if (c >= '0' && c <= '9') return int(c - '0');
    if (c < 0x80) return -1;
    auto zero = std::upper_bound(DIGIT_ZEROS.begin(), DIGIT_ZEROS.end(), c);
    if (zero == DIGIT_ZEROS.begin()) return -1;
    const char32_t offset = c - *(zero - 1);
    return offset < 10 ? int(offset) : -1;
}

// A cursor over comment text that reads the pieces of an annotation.
class AnnotationScanner {
public:
    AnnotationScanner(std::string_view text, std::size_t at) : text_(text), at_(at) {}

    bool literal(std::string_view word) {
        if (!text_.substr(at_).starts_with(word)) return false;
        at_ += word.size();
        return true;
    }
    bool space() {
        if (at_ >= text_.size()) return false;
        const Utf8Char c = decode_utf8(text_, at_);
        if (!is_python_space(c.code_point)) return false;
        at_ += c.length;
        return true;
    }
    // A run of digits (it may be empty), appended to `out` in ASCII; returns its length.
    std::size_t digits(std::string& out) {
        std::size_t count = 0;
        while (at_ < text_.size()) {
            const Utf8Char c = decode_utf8(text_, at_);
            const int value = digit_value(c.code_point);
            if (value < 0) break;
            out += char('0' + value);
            at_ += c.length;
            ++count;
        }
        return count;
    }
    // An optional `,depth` and the closing bracket.
    bool eval_end() {
        if (literal(",")) {
            std::string depth;
            if (!digits(depth)) return false;
        }
        return literal("]");
    }

private:
    std::string_view text_;
    std::size_t at_;
};

std::string_view without_leading_zeros(std::string_view digits) {
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : digits.substr(first);
}

// The value of at most 18 ASCII digits.
std::int64_t small_number(std::string_view digits) {
    std::int64_t value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return value;
}

// `[%eval` and what follows, from after the `%`: its evaluation when it is one.
std::optional<PgnEval> read_eval(AnnotationScanner scan) {
    if (!scan.literal("eval") || !scan.space()) return std::nullopt;
    if (scan.literal("#")) {
        const bool negative = scan.literal("-");
        if (!negative) scan.literal("+");
        std::string digits;
        if (!scan.digits(digits) || !scan.eval_end()) return std::nullopt;
        const std::string_view count = without_leading_zeros(digits);
        if (count.size() > 18) return std::nullopt;  // beyond 64 bits, or close to it
        const std::int64_t value = small_number(count);
        return PgnEval{.mate = true, .value = negative ? -value : value};
    }
    const bool negative = scan.literal("-");
    if (!negative) scan.literal("+");
    // Pawns as [+-]?(\d{0,10}\.\d{1,2}|\d{1,10}\.?): exact centipawns, which python-chess's
    // round(float(pawns) * 100) gives for every such text.
    std::string whole, fraction;
    const std::size_t whole_digits = scan.digits(whole);
    const bool point = scan.literal(".");
    const std::size_t fraction_digits = point ? scan.digits(fraction) : 0;
    if (whole_digits > 10 || fraction_digits > 2) return std::nullopt;
    if (fraction_digits == 0 && whole_digits == 0) return std::nullopt;
    if (!scan.eval_end()) return std::nullopt;
    fraction.resize(2, '0');
    const std::int64_t value = small_number(whole) * 100 + small_number(fraction);
    return PgnEval{.mate = false, .value = negative ? -value : value};
}

// Decimal digits times a small factor, in place.
void multiply(std::string& digits, unsigned factor) {
    unsigned carry = 0;
    for (auto d = digits.rbegin(); d != digits.rend(); ++d) {
        const unsigned product = unsigned(*d - '0') * factor + carry;
        *d = char('0' + product % 10);
        carry = product / 10;
    }
    for (; carry; carry /= 10) digits.insert(digits.begin(), char('0' + carry % 10));
}

// Decimal digits plus other decimal digits, in place.
void add(std::string& digits, std::string_view other) {
    if (other.size() > digits.size()) digits.insert(0, other.size() - digits.size(), '0');
    unsigned carry = 0;
    std::size_t k = other.size();
    for (std::size_t i = digits.size(); i-- > 0;) {
        unsigned sum = unsigned(digits[i] - '0') + carry;
        if (k > 0) sum += unsigned(other[--k] - '0');
        digits[i] = char('0' + sum % 10);
        carry = sum / 10;
        if (!carry && k == 0) break;
    }
    if (carry) digits.insert(digits.begin(), '1');
}

// Decimal text as the nearest double (infinity beyond the range, as Python's float()).
double nearest_double(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range) {
        // Too large, or too small for a subnormal: which, the digits before the point say.
        const std::string_view whole = text.substr(0, text.find('.'));
        return without_leading_zeros(whole).empty() ? 0.0 : std::numeric_limits<double>::infinity();
    }
    VORLIN_CHECK(error == std::errc() && end == text.data() + text.size(),
                 "a clock's digits are not read as a number");
    return value;
}

// `[%clk` and what follows, from after the `%`: its seconds when it is a clock. As
// python-chess: int(hours) * 3600 + int(minutes) * 60 + float(seconds), the integer
// part converted to a double before the sum.
std::optional<double> read_clock(AnnotationScanner scan) {
    if (!scan.literal("clk") || !scan.space()) return std::nullopt;
    std::string hours, minutes, seconds;
    if (!scan.digits(hours) || !scan.literal(":") || !scan.digits(minutes) || !scan.literal(":") ||
        !scan.digits(seconds))
        return std::nullopt;
    if (scan.literal(".")) {
        seconds += '.';
        scan.digits(seconds);
    }
    if (!scan.literal("]")) return std::nullopt;
    std::string whole{without_leading_zeros(hours)};
    multiply(whole, 60);
    add(whole, without_leading_zeros(minutes));
    multiply(whole, 60);
    const double whole_seconds = whole.empty() ? 0.0 : nearest_double(whole);
    if (std::isinf(whole_seconds)) return std::nullopt;  // python-chess: OverflowError
    return whole_seconds + nearest_double(seconds);
}

}  // namespace

PgnAnnotations read_annotations(std::string_view text) {
    PgnAnnotations found;
    for (std::size_t at = text.find("[%"); at != std::string_view::npos;
         at = text.find("[%", at + 1)) {
        // Annotations hold no '[', so they never overlap: each "[%" is tried on its own.
        if (auto eval = read_eval(AnnotationScanner(text, at + 2))) found.eval = eval;
        if (auto clock = read_clock(AnnotationScanner(text, at + 2))) found.clock = clock;
    }
    return found;
}

namespace {

// Bytes that end a run of plain text inside a comment, a skipped line or a tag line: line
// ends, the comment's close, and the lead of a multi-byte character (checked one by one).
constexpr std::array<bool, 256> RUN_ENDS = [] {
    std::array<bool, 256> table{};
    table['\n'] = table['\r'] = table['}'] = true;
    for (std::size_t c = 0x80; c < 256; ++c) table[c] = true;
    return table;
}();

// What a byte does in move text outside a comment, as step_text reads it: part of a
// token, nothing at all (it only ends a token), a comment's start, a line end, or
// something the character-by-character path takes (variations, `;`, CR, non-ASCII).
enum class TextByte : std::uint8_t { OTHER, TOKEN, INERT, OPEN_COMMENT, LINE_END };
constexpr std::array<TextByte, 256> TEXT_BYTES = [] {
    std::array<TextByte, 256> table{};
    for (std::size_t c = 0; c < 128; ++c)
        table[c] = TOKEN_BYTES[c] ? TextByte::TOKEN : TextByte::INERT;
    for (char c : std::string_view(";()\r")) table[static_cast<unsigned char>(c)] = TextByte::OTHER;
    table['{'] = TextByte::OPEN_COMMENT;
    table['\n'] = TextByte::LINE_END;
    return table;
}();

// ASCII bytes that make a line of move text start without anything special: not an
// escape or `;` line, not blank, not white space.
constexpr std::array<bool, 256> LINE_TEXT_STARTS = [] {
    std::array<bool, 256> table{};
    for (std::size_t c = 0; c < 128; ++c)
        table[c] = !is_python_space(char32_t(c)) && c != '%' && c != ';';
    return table;
}();

// The first `}`, LF or CR in [at, end), or end.
const char* find_comment_stop(const char* at, const char* const end) {
#if defined(__SSE2__)
    const __m128i close = _mm_set1_epi8('}'), lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
    for (; end - at >= 16; at += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i hits =
            _mm_or_si128(_mm_cmpeq_epi8(chunk, close),
                         _mm_or_si128(_mm_cmpeq_epi8(chunk, lf), _mm_cmpeq_epi8(chunk, cr)));
        if (const int mask = _mm_movemask_epi8(hits)) return at + std::countr_zero(unsigned(mask));
    }
#endif
    while (at < end && *at != '}' && *at != '\n' && *at != '\r') ++at;
    return at;
}

bool char_in(std::string_view s, std::size_t i, std::string_view set) {
    if (i >= s.size()) return false;
    for (char c : set)
        if (s[i] == c) return true;
    return false;
}
bool file_at(std::string_view s, std::size_t i) {
    return i < s.size() && s[i] >= 'a' && s[i] <= 'h';
}
bool rank_at(std::string_view s, std::size_t i) {
    return i < s.size() && s[i] >= '1' && s[i] <= '8';
}

// The classes of the bytes that python-chess's move-text pattern names, as bits.
enum SanClass : std::uint8_t {
    SAN_PIECE = 1,       // [NBKRQ]
    SAN_FILE = 2,        // [a-h]
    SAN_RANK = 4,        // [1-8]
    SAN_SEPARATOR = 8,   // [-x]
    SAN_PROMOTION = 16,  // [nbrqkNBRQK]
    SAN_EQUALS = 32,     // =
    SAN_DROPPED = 64,    // [PNBRQK]
    SAN_AT = 128,        // @
};
constexpr std::array<std::uint8_t, 256> SAN_CLASSES = [] {
    std::array<std::uint8_t, 256> table{};
    const auto mark = [&](std::string_view bytes, std::uint8_t bit) {
        for (char c : bytes) table[static_cast<unsigned char>(c)] |= bit;
    };
    mark("NBKRQ", SAN_PIECE);
    mark("abcdefgh", SAN_FILE);
    mark("12345678", SAN_RANK);
    mark("-x", SAN_SEPARATOR);
    mark("nbrqkNBRQK", SAN_PROMOTION);
    mark("=", SAN_EQUALS);
    mark("PNBRQK", SAN_DROPPED);
    mark("@", SAN_AT);
    return table;
}();

// The length of a SAN-like token at `at`, tried as python-chess's move-text pattern
// tries its alternatives (each optional part present before absent), or 0.
std::size_t match_san(std::string_view s, std::size_t at) {
    const auto is = [s](std::size_t i, std::uint8_t classes) {
        return i < s.size() && (SAN_CLASSES[static_cast<unsigned char>(s[i])] & classes);
    };
    // [NBKRQ]?[a-h]?[1-8]?[-x]?[a-h][1-8](=?[nbrqkNBRQK])?
    for (int piece = 1; piece >= 0; --piece) {
        if (piece && !is(at, SAN_PIECE)) continue;
        const std::size_t a = at + std::size_t(piece);
        for (int file = 1; file >= 0; --file) {
            if (file && !is(a, SAN_FILE)) continue;
            const std::size_t b = a + std::size_t(file);
            for (int rank = 1; rank >= 0; --rank) {
                if (rank && !is(b, SAN_RANK)) continue;
                const std::size_t c = b + std::size_t(rank);
                for (int separator = 1; separator >= 0; --separator) {
                    if (separator && !is(c, SAN_SEPARATOR)) continue;
                    const std::size_t d = c + std::size_t(separator);
                    if (!is(d, SAN_FILE) || !is(d + 1, SAN_RANK)) continue;
                    std::size_t end = d + 2;
                    if (is(end, SAN_EQUALS) && is(end + 1, SAN_PROMOTION))
                        end += 2;
                    else if (is(end, SAN_PROMOTION))
                        end += 1;
                    return end - at;
                }
            }
        }
    }
    // [PNBRQK]?@[a-h][1-8]: a drop, which no standard game has; the visitor refuses it.
    const std::size_t drop = is(at, SAN_DROPPED) ? at + 1 : at;
    if (is(drop, SAN_AT) && is(drop + 1, SAN_FILE) && is(drop + 2, SAN_RANK)) return drop + 3 - at;
    if (is(at, SAN_AT) && is(at + 1, SAN_FILE) && is(at + 2, SAN_RANK)) return 3;
    const std::string_view rest = s.substr(at);
    for (std::string_view word : {"--", "Z0", "0000", "@@@@", "O-O-O", "O-O", "0-0-0", "0-0"})
        if (rest.starts_with(word)) return word.size();
    return 0;
}

// True for the most common moves, which match python-chess's move-text pattern as a
// whole and nothing else before: "e4", "Nf3", "Nxf3", "exd5", "O-O", "O-O-O".
bool plain_move(std::string_view s) {
    const auto is = [s](std::size_t i, std::uint8_t classes) {
        return SAN_CLASSES[static_cast<unsigned char>(s[i])] & classes;
    };
    switch (s.size()) {
        case 2: return is(0, SAN_FILE) && is(1, SAN_RANK);
        case 3: return (is(0, SAN_PIECE) && is(1, SAN_FILE) && is(2, SAN_RANK)) || s == "O-O";
        case 4:
            return (is(0, SAN_PIECE | SAN_FILE) && s[1] == 'x' && is(2, SAN_FILE) &&
                    is(3, SAN_RANK));
        case 5: return s == "O-O-O";
        default: return false;
    }
}

// A move number: no pattern matches in three digits or fewer ("0000" is a null move).
bool move_number(std::string_view s) {
    return s.size() <= 3 && is_digit(s[0]) && (s.size() < 2 || is_digit(s[1])) &&
           (s.size() < 3 || is_digit(s[2]));
}

std::size_t match_result(std::string_view s, std::size_t at) {
    const std::string_view rest = s.substr(at);
    for (std::string_view marker : {"*", "1-0", "0-1", "1/2-1/2"})
        if (rest.starts_with(marker)) return marker.size();
    return 0;
}

// The length of the Python white-space character at `at`, or 0.
std::size_t space_at(std::string_view s, std::size_t at) {
    if (at >= s.size()) return 0;
    if (static_cast<unsigned char>(s[at]) < 0x80) return is_python_space(char32_t(s[at])) ? 1 : 0;
    const Utf8Char c = decode_utf8(s, at);
    return is_python_space(c.code_point) ? c.length : 0;
}

std::size_t skip_spaces(std::string_view s, std::size_t at) {
    while (std::size_t n = space_at(s, at)) at += n;
    return at;
}

constexpr std::array<bool, 256> TAG_NAME_BYTES = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 128; ++c)
        table[std::size_t(c)] = is_ascii_letter(char(c)) || is_digit(char(c)) ||
                                std::string_view("_+#=:-").find(char(c)) != std::string_view::npos;
    return table;
}();

constexpr bool is_tag_name_char(char c) { return TAG_NAME_BYTES[static_cast<unsigned char>(c)]; }

// \" and \\ stand for the character after the backslash; other backslashes stay.
std::string unescape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size() &&
            (value[i + 1] == '"' || value[i + 1] == '\\'))
            ++i;
        out += value[i];
    }
    return out;
}

std::string on_line(std::string_view what, std::uint64_t line) {
    return std::string(what) + " on line " + std::to_string(line);
}

}  // namespace

PgnTokenizer::PgnTokenizer(PgnVisitor& visitor, bool keep_comments, std::size_t comment_limit)
    : visitor_(visitor), keep_comments_(keep_comments), comment_limit_(comment_limit) {}

void PgnTokenizer::feed(std::string_view bytes) {
    const char* at = bytes.data();
    const char* const end = at + bytes.size();
    while (at < end) {
        // Whatever needs no decoding goes by in bulk; the rest, one character at a time.
        if (!pending_need_ && !after_cr_) {
            const char* const stop = skim(at, end);
            consumed_ += std::uint64_t(stop - at);
            at = stop;
            if (at == end) break;
        }
        decode(static_cast<unsigned char>(*at++));
    }
}

const char* PgnTokenizer::skim(const char* at, const char* const end) {
    const char* const from = at;
    while (at < end) {
        if (in_comment_) {
            if (!keep_this_comment_) {
                // Nothing in a comment that is not kept matters but its end and the line
                // ends: the bytes between are not even decoded (a sequence cut short by
                // the `}` would only have been a U+FFFD in the dropped text).
                at = find_comment_stop(at, end);
                if (at == end || *at != '}') return at;
                ++at;
                in_comment_ = false;
                line_state_ = Line::TEXT;
                continue;
            }
            const char* run = at;
            while (run < end && !RUN_ENDS[static_cast<unsigned char>(*run)]) ++run;
            // The run is ASCII: any cut leaves whole characters.
            const std::size_t room = comment_limit_ - std::min(comment_limit_, comment_.size());
            comment_.append(at, std::min(std::size_t(run - at), room));
            return run;
        }
        switch (line_state_) {
            case Line::TEXT: {
                at = skim_text(at, end, from);
                if (in_comment_ || line_state_ == Line::START) continue;
                return at;
            }
            case Line::START: {
                // A line of move text that starts with a plain character: as step_line_start.
                if (phase_ != Phase::MOVES || !LINE_TEXT_STARTS[static_cast<unsigned char>(*at)])
                    return at;
                line_has_text_ = true;
                line_state_ = Line::TEXT;
                continue;
            }
            case Line::SKIP:
            case Line::TAG: {
                const char* run = at;
                while (run < end && (!RUN_ENDS[static_cast<unsigned char>(*run)] || *run == '}'))
                    ++run;
                if (line_state_ == Line::TAG) {
                    if (tag_line_.size() + std::size_t(run - at) <= MAX_TAG_LINE)
                        tag_line_.append(at, run);
                    else
                        tag_line_overflow_ = true;
                }
                return run;
            }
        }
    }
    return at;
}

const char* PgnTokenizer::skim_text(const char* at, const char* const end, const char* from) {
    while (at < end) {
        const auto byte = static_cast<unsigned char>(*at);
        switch (TEXT_BYTES[byte]) {
            case TextByte::TOKEN: {
                const char* run = at + 1;
                while (run < end && TOKEN_BYTES[static_cast<unsigned char>(*run)]) ++run;
                const std::size_t length = std::size_t(run - at);
                // A token that ends in this chunk, at an ASCII byte, is read where it stands.
                // Before a multi-byte character it waits in token_: bytes that turn out
                // not to be UTF-8 are reported before the token is read.
                if (token_.empty() && run < end && static_cast<unsigned char>(*run) < 0x80 &&
                    length <= MAX_TOKEN) {
                    const std::string_view token(at, length);
                    if (plain_move(token))
                        on_move(token);
                    else if (!move_number(token))
                        scan_token(token);
                } else {
                    const std::size_t room = MAX_TOKEN - std::min(MAX_TOKEN, token_.size());
                    if (length > room) token_overflow_ = true;
                    token_.append(at, std::min(length, room));
                }
                at = run;
                break;
            }
            case TextByte::INERT:
                if (!token_.empty()) flush_token();
                do ++at;
                while (at < end && TEXT_BYTES[static_cast<unsigned char>(*at)] == TextByte::INERT);
                break;
            case TextByte::OPEN_COMMENT: {
                if (!token_.empty()) flush_token();
                open_comment();
                if (keep_this_comment_) return at + 1;
                // A comment that is not kept, closed on its line: passed over here (as skim).
                const char* const stop = find_comment_stop(at + 1, end);
                if (stop == end || *stop != '}') return stop;
                in_comment_ = false;
                at = stop + 1;
                break;
            }
            case TextByte::LINE_END:
                if (!token_.empty()) flush_token();
                line_state_ = Line::START;
                ++at;
                ++line_;
                line_has_text_ = false;
                line_offset_ = consumed_ + std::uint64_t(at - from);
                return at;
            case TextByte::OTHER: return at;
        }
    }
    return at;
}

void PgnTokenizer::decode(unsigned char byte) {
    ++consumed_;
    if (pending_need_) {
        // The second byte of some leads has a narrower range: no overlong forms, no
        // surrogates, nothing past U+10FFFF.
        const auto lead = static_cast<unsigned char>(pending_[0]);
        unsigned char low = 0x80, high = 0xBF;
        if (pending_size_ == 1) {
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        if (byte >= low && byte <= high) {
            pending_[pending_size_++] = char(byte);
            if (pending_size_ < pending_need_) return;
            const std::string_view sequence(pending_, pending_size_);
            pending_need_ = 0;
            step(decode_utf8(sequence, 0).code_point, sequence);
            return;
        }
        pending_need_ = 0;
        step_invalid();
        // This byte starts afresh.
    }
    if (byte < 0x80) {
        if (byte == '\r') {
            after_cr_ = true;
            step('\n', "\n");
            return;
        }
        if (byte == '\n' && after_cr_) {
            after_cr_ = false;
            if (line_offset_ + 1 == consumed_) line_offset_ = consumed_;
            return;
        }
        after_cr_ = false;
        const char c = char(byte);
        step(byte, std::string_view(&c, 1));
        return;
    }
    after_cr_ = false;
    const std::size_t need = byte >= 0xC2 && byte <= 0xDF   ? 2
                             : byte >= 0xE0 && byte <= 0xEF ? 3
                             : byte >= 0xF0 && byte <= 0xF4 ? 4
                                                            : 0;
    if (!need) {
        step_invalid();
        return;
    }
    pending_[0] = char(byte);
    pending_size_ = 1;
    pending_need_ = need;
}

void PgnTokenizer::step_invalid() {
    // Read as U+FFFD wherever it stands; only in move text is it a fault (step_text).
    invalid_byte_ = true;
    step(0xFFFD, REPLACEMENT);
    invalid_byte_ = false;
}

void PgnTokenizer::step(char32_t c, std::string_view bytes) {
    if (in_comment_) {
        step_comment(c, bytes);
    } else {
        switch (line_state_) {
            case Line::START: step_line_start(c, bytes); break;
            case Line::SKIP:
                if (c == '\n') line_state_ = Line::START;
                break;
            case Line::TAG:
                if (c == '\n') {
                    parse_tag_line();
                    line_state_ = Line::START;
                } else if (tag_line_.size() + bytes.size() <= MAX_TAG_LINE) {
                    tag_line_ += bytes;
                } else {
                    tag_line_overflow_ = true;
                }
                break;
            case Line::TEXT: step_text(c, bytes); break;
        }
    }
    if (c == '\n') {
        ++line_;
        line_has_text_ = false;
        line_offset_ = consumed_;
    }
}

void PgnTokenizer::step_line_start(char32_t c, std::string_view bytes) {
    // python-chess strips byte-order marks from the first line it reads for a game.
    if (c == BOM && phase_ == Phase::SEARCH && first_search_line_ && !line_has_text_) return;
    const bool first = !line_has_text_;
    line_has_text_ = true;
    if (first && (c == '%' || c == ';')) {
        // An escape line, or a comment line, skipped in every phase.
        if (phase_ == Phase::SEARCH) first_search_line_ = false;
        line_state_ = Line::SKIP;
        return;
    }
    if (c == '\n') {
        // A blank line: nothing between games, at most one inside the tag section, and
        // the end of the game after its move text (or after a second one among the tags).
        if (phase_ == Phase::SEARCH) {
            first_search_line_ = false;
        } else if (phase_ == Phase::TAGS && blank_lines_ < 1) {
            ++blank_lines_;
        } else {
            if (phase_ == Phase::TAGS) begin_moves();
            end_game();
        }
        return;
    }
    if (is_python_space(c)) return;  // the line may still turn out blank
    if (phase_ == Phase::SEARCH) begin_game();
    if (phase_ == Phase::TAGS) {
        if (c == '[') {
            line_state_ = Line::TAG;
            tag_line_.assign(bytes);
            tag_line_overflow_ = false;
            blank_lines_ = 0;
            return;
        }
        begin_moves();
    }
    line_state_ = Line::TEXT;
    step_text(c, bytes);
}

void PgnTokenizer::step_text(char32_t c, std::string_view bytes) {
    if (invalid_byte_) on_invalid_text();
    if (is_token_char(c)) {
        if (token_.size() < MAX_TOKEN)
            token_ += bytes;
        else
            token_overflow_ = true;
        return;
    }
    flush_token();
    switch (c) {
        case '{': open_comment(); break;
        case ';':
            // The rest of the line is a comment, except while python-chess's reader
            // skips a mainline after a faulty move: it reads on through the `;`.
            if (!(mainline_error_ && !skip_game_)) line_state_ = Line::SKIP;
            break;
        case '(': open_variation(); break;
        case ')':
            if (depth_ > 0) --depth_;
            break;
        case '\n': line_state_ = Line::START; break;
        default: break;  // anything else is no token
    }
}

void PgnTokenizer::open_comment() {
    in_comment_ = true;
    comment_line_ = line_;
    keep_this_comment_ = keep_comments_ && in_mainline();
    comment_.clear();
}

void PgnTokenizer::step_comment(char32_t c, std::string_view bytes) {
    if (c != '}') {
        if (keep_this_comment_ && comment_.size() + bytes.size() <= comment_limit_)
            comment_ += bytes;
        return;
    }
    in_comment_ = false;
    line_state_ = Line::TEXT;
    if (!keep_this_comment_) return;
    std::string_view text = comment_;
    if (text.starts_with(' ')) text.remove_prefix(1);
    if (text.ends_with(' ')) text.remove_suffix(1);
    if (!text.empty()) visitor_.comment(text);
}

void PgnTokenizer::begin_game() {
    phase_ = Phase::TAGS;
    blank_lines_ = 0;
    skip_game_ = false;
    mainline_error_ = false;
    text_error_ = false;
    depth_ = 0;
    mainline_moves_ = 0;
    visitor_.begin_game(line_, line_offset_);
}

void PgnTokenizer::begin_moves() {
    phase_ = Phase::MOVES;
    skip_game_ = !visitor_.end_tags();
}

void PgnTokenizer::end_game() {
    if (depth_ > 0 && !mainline_error_ && !skip_game_)
        on_error(on_line("a variation is not closed: it opens", variation_line_));
    visitor_.end_game();
    phase_ = Phase::SEARCH;
    line_state_ = Line::START;
    first_search_line_ = true;
    depth_ = 0;
}

void PgnTokenizer::parse_tag_line() {
    // As python-chess's tag pattern: tags one after another on the line, each a name,
    // white space and a quoted value whose closing quote is the first one followed by
    // nothing but spaces and a `]` or the end of the line. The first thing that is no
    // tag ends the line.
    if (tag_line_overflow_) {
        on_error(
            on_line("a tag line longer than " + std::to_string(MAX_TAG_LINE) + " bytes", line_));
        return;
    }
    const std::string_view s = tag_line_;
    const std::size_t n = s.size();
    std::size_t pos = 0;
    while (true) {
        std::size_t p = skip_spaces(s, pos);
        if (p >= n || s[p] != '[') return;
        const std::size_t name_begin = ++p;
        if (p >= n || !(is_ascii_letter(s[p]) || is_digit(s[p]))) return;
        while (p < n && is_tag_name_char(s[p])) ++p;
        const std::string_view name = s.substr(name_begin, p - name_begin);
        const std::size_t after_space = skip_spaces(s, p);
        if (after_space == p || after_space >= n || s[after_space] != '"') return;
        const std::size_t value_begin = after_space + 1;
        bool escaped = false;
        std::size_t end = std::string_view::npos;
        for (p = value_begin; p < n;) {
            if (s[p] == '\\') {
                if (p + 1 >= n) return;
                escaped = true;
                p += 2;
            } else if (s[p] == '"') {
                std::size_t q = p + 1;
                while (q < n && (s[q] == ' ' || s[q] == '\t' || s[q] == '\r')) ++q;
                if (q == n || s[q] == ']') {
                    end = p;
                    pos = q < n ? q + 1 : q;
                    break;
                }
                ++p;
            } else {
                ++p;
            }
        }
        if (end == std::string_view::npos) return;
        const std::string_view value = s.substr(value_begin, end - value_begin);
        if (escaped)
            visitor_.tag(name, unescape(value));
        else
            visitor_.tag(name, value);
    }
}

void PgnTokenizer::flush_token() {
    if (token_.empty()) return;
    if (token_overflow_ && in_mainline())
        on_error(
            on_line("a token longer than " + std::to_string(MAX_TOKEN) + " characters", line_));
    token_overflow_ = false;
    scan_token(token_);
    token_.clear();
}

void PgnTokenizer::scan_token(std::string_view s) {
    if (plain_move(s)) {
        on_move(s);
        return;
    }
    if (move_number(s)) return;
    // Tokens are found as python-chess finds them: at each place the first pattern
    // that matches, in its order; a character where none matches is passed over.
    for (std::size_t i = 0; i < s.size();) {
        if (const std::size_t n = match_san(s, i)) {
            on_move(s.substr(i, n));
            i += n;
        } else if (s[i] == '$' && i + 1 < s.size() && is_digit(s[i + 1])) {
            for (++i; i < s.size() && is_digit(s[i]);) ++i;  // a NAG
        } else if (const std::size_t m = match_result(s, i)) {
            on_result(s.substr(i, m));
            i += m;
        } else if (s[i] == '?' || s[i] == '!') {
            i += char_in(s, i + 1, "?!") ? 2u : 1u;  // a suffix mark
        } else {
            ++i;
        }
    }
}

void PgnTokenizer::on_move(std::string_view san) {
    if (!in_mainline()) return;
    if (visitor_.move(san))
        ++mainline_moves_;
    else
        mainline_error_ = true;
}

void PgnTokenizer::on_result(std::string_view marker) {
    if (depth_ == 0 && !skip_game_) visitor_.result(marker);
}

void PgnTokenizer::on_error(std::string message) {
    visitor_.error(message);
    mainline_error_ = true;
}

void PgnTokenizer::on_invalid_text() {
    if (text_error_) return;
    text_error_ = true;
    on_error(on_line("bytes that are not UTF-8 text", line_));
}

void PgnTokenizer::open_variation() {
    if (skip_game_) return;
    if (depth_ > 0 || mainline_error_) {
        if (depth_++ == 0) variation_line_ = line_;
        return;
    }
    // Before the first move there is nothing for a variation to be an alternative to:
    // python-chess's reader passes over the bracket and reads on in the mainline.
    if (mainline_moves_ == 0) return;
    depth_ = 1;
    variation_line_ = line_;
}

void PgnTokenizer::finish() {
    if (pending_need_) {
        pending_need_ = 0;
        step_invalid();
    }
    after_cr_ = false;
    if (in_comment_) {
        in_comment_ = false;
        if (keep_this_comment_) {
            std::string_view text = comment_;
            if (text.starts_with(' ')) text.remove_prefix(1);
            if (!text.empty()) visitor_.comment(text);
        }
        on_error(on_line("a comment is not closed: it opens", comment_line_));
    } else if (line_state_ == Line::TAG) {
        parse_tag_line();
    } else if (line_state_ == Line::TEXT) {
        flush_token();
    }
    if (phase_ == Phase::TAGS) begin_moves();
    if (phase_ == Phase::MOVES) end_game();
    phase_ = Phase::SEARCH;
    line_state_ = Line::START;
    line_has_text_ = false;
    first_search_line_ = true;
    line_ = 1;
    consumed_ = 0;
    line_offset_ = 0;
}

// ---------------------------------------------------------------------------------------
// Reading games

namespace {

// The variants whose games are standard chess, as python-chess names them.
bool is_standard_variant(std::string_view name) {
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    for (std::string_view standard :
         {"standard", "chess", "classical", "normal", "illegal", "from position"})
        if (lower == standard) return true;
    return false;
}

// The FEN tag with python-chess's defaults for the fields it lacks (side to move White,
// no castling, no en-passant target, counters 0 and 1) and fullmove number 0 read as 1.
std::string complete_fen(std::string_view tag) {
    constexpr std::string_view DEFAULTS[] = {"", "w", "-", "-", "0", "1"};
    std::vector<std::string_view> fields;
    for (FieldReader reader(tag);;) {
        const std::string_view field = reader.next();
        if (field.empty()) break;
        fields.push_back(field);
    }
    if (fields.size() == 6 && fields[5] == "0") fields[5] = "1";
    for (std::size_t i = fields.size(); i < 6 && !fields.empty(); ++i)
        fields.push_back(DEFAULTS[i]);
    std::string fen;
    for (std::string_view field : fields) {
        if (!fen.empty()) fen += ' ';
        fen += field;
    }
    return fen;
}

}  // namespace

const std::string* PgnRecord::tag(std::string_view name) const {
    for (const auto& [tag_name, value] : tags)
        if (tag_name == name) return &value;
    return nullptr;
}

namespace {

// The start position of a game and its six-field FEN text.
std::pair<Board, std::string> start_of(const SliderTables& tables, GameStart start) {
    Board board = start.board;
    const Game game(tables, std::move(start));
    return {std::move(board), std::string(game.start_fen().view())};
}

}  // namespace

PgnReader::PgnReader(const SliderTables& tables, Options options)
    : PgnReader(tables, options, start_of(tables, *read_game_fen(tables, START_FEN))) {}

PgnReader::PgnReader(const SliderTables& tables, Options options,
                     std::pair<Board, std::string> start)
    : tables_(tables),
      options_(options),
      // The annotations need the comments, whether or not they are kept.
      tokenizer_(*this, options.comments || options.annotations,
                 options.comments ? SIZE_MAX : MAX_ANNOTATED_TEXT),
      board_(start.first),
      standard_start_(std::move(start.first)),
      standard_fen_(std::move(start.second)),
      next_number_(options.first_number) {}

void PgnReader::begin_game(std::uint64_t line, std::uint64_t offset) {
    record_.number = next_number_++;
    record_.offset = options_.first_offset + offset;
    record_.line = line;
    record_.tags.clear();
    record_.fen.clear();
    record_.moves.clear();
    record_.san.clear();
    record_.result.clear();
    record_.errors.clear();
    record_.comments.clear();
    record_.fens.clear();
    record_.evals.clear();
    record_.clocks.clear();
    move_comments_.clear();
    accepted_ = false;
    start_refused_ = false;
}

void PgnReader::tag(std::string_view name, std::string_view value) {
    for (auto& [tag_name, tag_value] : record_.tags)
        if (tag_name.size() == name.size() && std::string_view(tag_name) == name) {
            tag_value = value;
            return;
        }
    record_.tags.emplace_back(name, value);
}

bool PgnReader::end_tags() {
    const std::string* result = record_.tag("Result");
    record_.result = result ? *result : "*";
    accepted_ = accept(record_);
    // A refused start still has its move text read, for the result marker; its first
    // move then ends the mainline without a second error.
    start_refused_ = accepted_ && !set_up();
    return accepted_;
}

bool PgnReader::set_up() {
    if (const std::string* variant = record_.tag("Variant");
        variant && !is_standard_variant(*variant)) {
        add_error("the variant '" + *variant + "' is not standard chess");
        return false;
    }
    const std::string* fen_tag = record_.tag("FEN");
    if (!fen_tag) {
        board_ = standard_start_;  // a copy that keeps the history's capacity
        record_.fen = standard_fen_;
        fullmove_number_ = 1;
        return true;
    }
    Result<GameStart> start = read_fen_tag(tables_, *fen_tag);
    if (!start) {
        record_.fen = *fen_tag;
        add_error("the FEN tag is refused: " + start.error().message);
        return false;
    }
    fullmove_number_ = start->fullmove_number;
    auto [board, fen] = start_of(tables_, std::move(*start));
    board_ = std::move(board);
    record_.fen = std::move(fen);
    return true;
}

bool PgnReader::move(std::string_view san) {
    if (start_refused_) return false;
    settle_annotations();
    const Color turn = side_to_move(board_.flags);
    Result<ChessMove> m = resolve(san);
    if (!m) {
        add_error(m.error().message, std::to_string(fullmove_number_) +
                                         (turn == WHITE ? ". " : "... ") + std::string(san));
        return false;
    }
    if (options_.fens) record_.fens.push_back(write_fen(board_));
    reserve_history(board_);
    make_move(board_, *m);
    if (turn == BLACK) ++fullmove_number_;
    record_.moves.push_back(*m);
    SanText& text = record_.san.emplace_back();
    VORLIN_CHECK(san.size() <= text.chars.size(), "a move token is longer than SAN can be");
    text.size = std::uint8_t(san.size());
    for (std::size_t i = 0; i < san.size(); ++i) text.chars[i] = san[i];
    if (options_.annotations) {
        record_.evals.emplace_back();
        record_.clocks.emplace_back();
    }
    return true;
}

void PgnReader::settle_annotations() {
    if (move_comments_.empty()) return;
    if (!record_.evals.empty()) {
        PgnAnnotations found = read_annotations(move_comments_);
        record_.evals.back() = found.eval;
        record_.clocks.back() = found.clock;
    }
    move_comments_.clear();
}

bool king_safe_after(const SliderTables& tables, const Board& board, ChessMove m) {
    const Bitboards& bb = board.bitboards;
    const Color us = side_to_move(board.flags);
    const Bitboard from = square_bb(m.from()), to = square_bb(m.to());
    Bitboard kings = bb[make_piece(us, KING)];
    if (kings & from) kings = (kings & ~from) | to;
    if (!kings) return true;
    const Square king = lsb(kings);
    const Bitboard occupied = ((color_bb(bb, WHITE) | color_bb(bb, BLACK)) & ~from) | to;
    const std::size_t them = make_piece(~us, PAWN);
    const Bitboard queens = bb[them + QUEEN];
    const Bitboard attackers =
        (KNIGHT_ATTACKS[king] & bb[them + KNIGHT]) |
        (PAWN_ATTACKS[std::size_t(us)][king] & bb[them + PAWN]) |
        (tables.attacks(ROOK, king, occupied) & (bb[them + ROOK] | queens)) |
        (tables.attacks(BISHOP, king, occupied) & (bb[them + BISHOP] | queens)) |
        (KING_ATTACKS[king] & bb[them + KING]);
    return (attackers & ~to) == 0;
}

Result<ChessMove> PgnReader::resolve(std::string_view san) {
    // The candidates are the moves to the target square, the last square the text
    // names; castling, and text without a square, take the full legal list. The move
    // read among the candidates is tested for legality alone: when it is the only one
    // that the text matches, it is the only legal one. Any other outcome is read again
    // among the legal candidates, which decide between ambiguous and illegal.
    std::size_t rank = san.size();
    while (rank > 0 && !rank_at(san, rank - 1)) --rank;
    rank = rank > 0 ? rank - 1 : std::string_view::npos;
    const bool full_origin = rank > 1 && rank != std::string_view::npos && file_at(san, 0) &&
                             rank_at(san, 1);  // "e1g1", "e1h1": castling may be meant
    if (rank == std::string_view::npos || rank == 0 || san[rank - 1] < 'a' || san[rank - 1] > 'h' ||
        san[0] == 'O' || san[0] == '0' || full_origin) {
        legal_moves(tables_, board_, candidates_);
        return read_san(board_, candidates_, san);
    }
    // Only the moves of the piece that the text names can match it (a pawn's when it
    // names none), as read_san reads the letter.
    std::optional<PieceKind> kind;
    switch (san[0]) {
        case 'N': kind = KNIGHT; break;
        case 'B': kind = BISHOP; break;
        case 'R': kind = ROOK; break;
        case 'Q': kind = QUEEN; break;
        case 'K': kind = KING; break;
        default:
            if (file_at(san, 0)) kind = PAWN;
            break;
    }
    moves_to(tables_, board_, make_square(san[rank - 1] - 'a', san[rank] - '1'), candidates_, kind);
    reserve_history(board_);
    Result<ChessMove> m = read_san(board_, candidates_, san);
    if (m &&
        (m->flag() == EN_PASSANT || m->flag() == CASTLING ? keeps_king_safe(tables_, board_, *m)
                                                          : king_safe_after(tables_, board_, *m)))
        return m;
    std::size_t kept = 0;
    for (ChessMove candidate : candidates_)
        if (keeps_king_safe(tables_, board_, candidate)) candidates_.begin()[kept++] = candidate;
    candidates_.resize_down(kept);
    return read_san(board_, candidates_, san);
}

void PgnReader::comment(std::string_view text) {
    if (start_refused_) return;
    // python-chess reads annotations in the comments of a move joined by spaces.
    if (options_.annotations && move_comments_.size() < MAX_ANNOTATED_TEXT) {
        if (!move_comments_.empty()) move_comments_ += ' ';
        move_comments_ += text.substr(0, MAX_ANNOTATED_TEXT - move_comments_.size());
    }
    if (!options_.comments) return;
    if (record_.comments.size() <= record_.moves.size())
        record_.comments.resize(record_.moves.size() + 1);
    record_.comments[record_.moves.size()].emplace_back(text);
}

void PgnReader::result(std::string_view marker) {
    // As python-chess: the marker stands in for a missing or unknown Result tag.
    if (record_.result == "*") record_.result = marker;
}

void PgnReader::error(std::string_view message) {
    if (!start_refused_) add_error(message);
}

void PgnReader::add_error(std::string_view message, std::string_view move) {
    const std::size_t ply = record_.moves.size();
    std::string text =
        "game " + std::to_string(record_.number) + ", ply " + std::to_string(ply + 1);
    if (!move.empty()) text.append(" (").append(move).append(")");
    text.append(": ").append(message);
    record_.errors.emplace_back(ply, std::move(text));
}

void PgnReader::end_game() {
    if (!accepted_) return;
    settle_annotations();
    if (options_.comments) record_.comments.resize(record_.moves.size() + 1);
    deliver(record_);
}

void moves_to(const SliderTables& tables, const Board& board, Square to, MoveList& moves,
              std::optional<PieceKind> kind) {
    moves.clear();
    const Bitboards& bb = board.bitboards;
    const Color us = side_to_move(board.flags);
    const std::size_t own = make_piece(us, PAWN);
    const Bitboard ours = color_bb(bb, us), theirs = color_bb(bb, ~us);
    if (contains(ours, to)) return;
    const Bitboard occupied = ours | theirs;
    auto add = [&](Bitboard from, MoveFlag flag) {
        while (from) moves.push_back(ChessMove(pop_lsb(from), to, flag));
    };
    const auto wanted = [kind](PieceKind k) { return !kind || *kind == k; };
    if (kind != PAWN) {
        const Bitboard queens = wanted(QUEEN) ? bb[own + QUEEN] : 0;
        const Bitboard bishops = (wanted(BISHOP) ? bb[own + BISHOP] : 0) | queens;
        const Bitboard rooks = (wanted(ROOK) ? bb[own + ROOK] : 0) | queens;
        if (wanted(KNIGHT)) add(KNIGHT_ATTACKS[to] & bb[own + KNIGHT], NORMAL);
        if (bishops) add(tables.attacks(BISHOP, to, occupied) & bishops, NORMAL);
        if (rooks) add(tables.attacks(ROOK, to, occupied) & rooks, NORMAL);
        if (wanted(KING)) add(KING_ATTACKS[to] & bb[own + KING], NORMAL);
    }
    if (!wanted(PAWN)) return;

    // Pawns: a step or a double step onto an empty square, a capture, or en passant.
    const Bitboard pawns = bb[own + PAWN];
    const int forward = us == WHITE ? 8 : -8;
    Bitboard steps = 0, double_steps = 0, captures = 0, en_passant = 0;
    const Bitboard ep_targets = ep_files(board.flags) << (us == WHITE ? SQ_A6 : SQ_A3);
    if (!contains(occupied, to)) {
        const int back = to - forward;
        if (is_square(back) && contains(pawns, Square(back))) steps = square_bb(Square(back));
        const int back2 = back - forward;
        const int double_rank = us == WHITE ? 3 : 4;
        if (rank_of(to) == double_rank && !contains(occupied, Square(back)) &&
            contains(pawns, Square(back2)))
            double_steps = square_bb(Square(back2));
        if (contains(ep_targets, to)) en_passant = PAWN_ATTACKS[~us][to] & pawns;
    } else {
        captures = PAWN_ATTACKS[~us][to] & pawns;
    }
    if (rank_of(to) == (us == WHITE ? 7 : 0)) {
        for (int flag = PROMOTE_KNIGHT; flag <= PROMOTE_QUEEN; ++flag)
            add(steps | captures, MoveFlag(flag));
    } else {
        add(steps | captures, NORMAL);
        add(double_steps, DOUBLE_STEP);
        add(en_passant, EN_PASSANT);
    }
}

Result<GameStart> read_fen_tag(const SliderTables& tables, std::string_view tag) {
    return read_game_fen(tables, complete_fen(tag), UnusableCastling::DROP);
}

Result<std::vector<SanText>> san_of_moves(const SliderTables& tables, GameStart start,
                                          std::span<const ChessMove> moves) {
    // write_san makes and takes back each move on a board of its own, beside the game.
    Board board = start.board;
    Game game(tables, std::move(start));
    std::vector<SanText> san;
    san.reserve(moves.size());
    for (ChessMove m : moves) {
        Result<ChessMove> legal = game.find_legal(m);
        if (!legal) return std::unexpected(legal.error());
        san.push_back(write_san(tables, board, game.legal_moves(), *legal));
        reserve_history(board);
        make_move(board, *legal);
        game.push(*legal);
    }
    return san;
}

}  // namespace vorlin
