// A move packed in 16 bits:
//
//   bits  0..5   from-square
//   bits  6..11  to-square
//   bits 12..15  flag: 0 ordinary, 1 en passant, 2 double step, 3 castling,
//                4..7 promotion to knight, bishop, rook, queen; 8..15 unused
//
// Only the promotion flags change what a move does; the others are recognised again
// from the position when the move is made.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/types.hpp"

namespace vorlin {

enum MoveFlag : std::uint8_t {
    NORMAL,
    EN_PASSANT,
    DOUBLE_STEP,
    CASTLING,
    PROMOTE_KNIGHT,
    PROMOTE_BISHOP,
    PROMOTE_ROOK,
    PROMOTE_QUEEN,
};

class ChessMove {
public:
    ChessMove() = default;  // left uninitialised, so move buffers cost nothing to make
    constexpr explicit ChessMove(std::uint16_t value) : value_(value) {}
    constexpr ChessMove(Square from, Square to, MoveFlag flag)
        : value_(std::uint16_t(from | to << 6 | flag << 12)) {}

    constexpr Square from() const { return Square(value_ & 63); }
    constexpr Square to() const { return Square((value_ >> 6) & 63); }
    constexpr int flag() const { return value_ >> 12; }
    constexpr bool is_promotion() const {
        return flag() >= PROMOTE_KNIGHT && flag() <= PROMOTE_QUEEN;
    }
    constexpr std::uint16_t value() const { return value_; }

    constexpr bool operator==(const ChessMove&) const = default;

private:
    std::uint16_t value_;
};

// Move text is at most five ASCII characters.
struct MoveText {
    std::array<char, 5> chars;
    std::uint8_t size;
    constexpr std::string_view view() const { return {chars.data(), size}; }
};

// The flag of a promotion letter in either case, or -1.
constexpr int promotion_flag(char32_t letter) {
    switch (letter) {
        case 'n':
        case 'N': return PROMOTE_KNIGHT;
        case 'b':
        case 'B': return PROMOTE_BISHOP;
        case 'r':
        case 'R': return PROMOTE_ROOK;
        case 'q':
        case 'Q': return PROMOTE_QUEEN;
        default: return -1;
    }
}

// parse_move for every text, with the messages of every fault.
Result<ChessMove> parse_move_in_full(std::string_view text);

// Reads coordinate text such as "e2e4" or "e7e8q"; white space around it is ignored.
// Inline for the usual case, four ASCII square characters and perhaps a promotion
// letter with nothing around them: anything else, well formed or not, takes the
// general road, which also finds the message of a fault.
inline Result<ChessMove> parse_move(std::string_view text) {
    if (text.size() == 4 || text.size() == 5) {
        auto byte = [&](std::size_t i) { return unsigned(static_cast<unsigned char>(text[i])); };
        const int flag = text.size() == 5 ? promotion_flag(char32_t(byte(4))) : NORMAL;
        if (byte(0) - 'a' < 8 && byte(1) - '1' < 8 && byte(2) - 'a' < 8 && byte(3) - '1' < 8 &&
            flag >= 0)
            return ChessMove(Square(8 * (byte(1) - '1') + (byte(0) - 'a')),
                             Square(8 * (byte(3) - '1') + (byte(2) - 'a')), MoveFlag(flag));
    }
    return parse_move_in_full(text);
}

// The text of a move; flags 8..15 are an internal error.
inline MoveText move_text(ChessMove m) {
    VORLIN_CHECK(m.flag() < 8, "move flag out of range");
    MoveText t{{char('a' + file_of(m.from())), char('1' + rank_of(m.from())),
                char('a' + file_of(m.to())), char('1' + rank_of(m.to())), 0},
               4};
    if (m.is_promotion()) t.chars[t.size++] = "nbrq"[m.flag() - PROMOTE_KNIGHT];
    return t;
}

// Builds a move from square numbers; squares off the board are an internal error.
constexpr ChessMove new_move(int from, int to, MoveFlag flag) {
    VORLIN_CHECK(from >= 0 && from < SQUARE_NB, "Invalid FROM int");
    VORLIN_CHECK(to >= 0 && to < SQUARE_NB, "Invalid TO int");
    return ChessMove(Square(from), Square(to), flag);
}

}  // namespace vorlin
