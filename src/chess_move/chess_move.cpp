#include "chess_move/chess_move.hpp"

#include <string>

#include "base/text.hpp"

namespace vorlin {

namespace {

std::unexpected<Failure> move_failure(std::string_view reason, std::string_view text = {}) {
    std::string message = "Invalid chess move: ";
    message.append(reason).append(text);
    return value_failure(std::move(message));
}

}  // namespace

Result<ChessMove> parse_move_in_full(std::string_view text) {
    const std::string_view t = trim_white_space(text);

    int flag = NORMAL;
    if (t.size() == 5) {
        // The last character of well-formed UTF-8 starts after its final lead byte.
        std::size_t last = t.size() - 1;
        while (last > 0 && (static_cast<unsigned char>(t[last]) & 0xC0) == 0x80) --last;
        flag = promotion_flag(decode_utf8(t, last).code_point);
        if (flag < 0) return move_failure("Unsupported promotion type for ", t);
    } else if (t.size() != 4) {
        return move_failure(
            "Unsupported move notation. Must be 4 or 5 (promotion) characters. Found: ", t);
    }

    // The first four characters, in order; the checks stop at the first bad one.
    char32_t chars[4] = {};
    std::size_t count = 0;
    for (std::size_t at = 0; at < t.size() && count < 4; ++count) {
        Utf8Char c = decode_utf8(t, at);
        chars[count] = c.code_point;
        at += c.length;
    }
    auto too_short = [&] { return move_failure("Expected 4 square characters. Found: ", t); };
    auto is_file = [](char32_t c) { return c >= 'a' && c <= 'h'; };
    auto is_rank = [](char32_t c) { return c >= '1' && c <= '8'; };

    if (count < 2) return too_short();
    if (!is_file(chars[0])) return move_failure("assertion failed: from_file <= 7");
    if (!is_rank(chars[1])) return move_failure("assertion failed: from_rank <= 7");
    if (count < 4) return too_short();
    if (!is_file(chars[2])) return move_failure("assertion failed: to_file <= 7");
    if (!is_rank(chars[3])) return move_failure("assertion failed: to_rank <= 7");

    Square from = make_square(int(chars[0] - 'a'), int(chars[1] - '1'));
    Square to = make_square(int(chars[2] - 'a'), int(chars[3] - '1'));
    return ChessMove(from, to, MoveFlag(flag));
}

}  // namespace vorlin
