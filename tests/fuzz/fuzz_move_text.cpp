// Move text on arbitrary bytes. Every input either fails with a message that starts
// "Invalid chess move: " (for well-formed UTF-8, exactly the message the checks give
// in their fixed order) or gives a move whose text is the trimmed input with its
// promotion letter in lower case.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "chess_move/chess_move.hpp"
#include "fuzz_support.hpp"

using namespace vorlin;

namespace {

constexpr std::string_view PREFIX = "Invalid chess move: ";

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool is_promotion_letter(char32_t c) {
    return c < 0x80 && std::string_view("nbrqNBRQ").find(char(c)) != std::string_view::npos;
}

// The message for trimmed text t, or "" when t is accepted; "?" when any message with
// the prefix will do (fewer than four characters in four or five bytes).
std::string expected_message(std::string_view t, const std::vector<char32_t>& chars) {
    if (t.size() != 4 && t.size() != 5)
        return std::string(PREFIX) +
               "Unsupported move notation. Must be 4 or 5 (promotion) characters. Found: " +
               std::string(t);
    if (t.size() == 5 && !is_promotion_letter(chars.back()))
        return std::string(PREFIX) + "Unsupported promotion type for " + std::string(t);
    auto file = [](char32_t c) { return c >= 'a' && c <= 'h'; };
    auto rank = [](char32_t c) { return c >= '1' && c <= '8'; };
    if (chars.size() < 2) return "?";
    if (!file(chars[0])) return std::string(PREFIX) + "assertion failed: from_file <= 7";
    if (!rank(chars[1])) return std::string(PREFIX) + "assertion failed: from_rank <= 7";
    if (chars.size() < 4) return "?";
    if (!file(chars[2])) return std::string(PREFIX) + "assertion failed: to_file <= 7";
    if (!rank(chars[3])) return std::string(PREFIX) + "assertion failed: to_rank <= 7";
    return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string_view t = fuzz::trimmed(text);
    Result<ChessMove> move = parse_move(text);

    std::vector<char32_t> chars;
    if (fuzz::decode_all(t, chars)) {
        const std::string expected = expected_message(t, chars);
        FUZZ_CHECK(move.has_value() == expected.empty());
        if (!move && expected != "?") FUZZ_CHECK(move.error().message == expected);
    }
    if (!move) {
        FUZZ_CHECK(move.error().kind == Failure::VALUE);
        FUZZ_CHECK(fuzz::starts_with(move.error().message, PREFIX));
        return 0;
    }

    // Accepted text is plain ASCII: four square characters and perhaps a letter.
    const MoveText written = move_text(*move);
    std::string want(t);
    if (want.size() == 5) want[4] = lower(want[4]);
    FUZZ_CHECK(written.view() == want);
    FUZZ_CHECK(move->flag() == NORMAL || move->is_promotion());
    FUZZ_CHECK(move->is_promotion() == (t.size() == 5));

    // Written text reads back to the same move, with or without white space around it.
    Result<ChessMove> again = parse_move(written.view());
    FUZZ_CHECK(again.has_value() && *again == *move);
    const std::string padded = "\xE3\x80\x80\t" + std::string(written.view()) + "\xC2\x85\n";
    Result<ChessMove> padded_again = parse_move(padded);
    FUZZ_CHECK(padded_again.has_value() && *padded_again == *move);

    // The packed layout: from in bits 0..5, to in 6..11, flag in 12..15.
    auto square = [&](std::size_t i) { return (t[i] - 'a') + 8 * (t[i + 1] - '1'); };
    FUZZ_CHECK(move->from() == square(0) && move->to() == square(2));
    FUZZ_CHECK(move->value() == move->from() + 64 * move->to() + 4096 * move->flag());
    return 0;
}
