// The geometry of the four castling moves, in one table that the move maker, the
// generator and the castling-rights update all read.
#pragma once

#include <array>
#include <span>

#include "base/types.hpp"

namespace vorlin {

struct CastlingRule {
    Color color;
    PositionFlags right;  // the flags bit that allows it
    Square king_from, king_to;
    Square rook_from, rook_to;
    Bitboard must_be_empty;  // every square between king and rook
    // The squares the king crosses and lands on. Its home must not be attacked either;
    // that square is common to both rules of a colour, so the generator tests it once.
    Bitboard must_not_be_attacked;
};

// In the order of the rights bits: White kingside, White queenside, then Black's. Each
// colour's kingside rule comes first, which is also the order castling moves are listed.
inline constexpr std::array<CastlingRule, 4> CASTLING_RULES = {{
    // clang-format off
    {WHITE, CASTLE_WK, SQ_E1, SQ_G1, SQ_H1, SQ_F1,
     square_bb(SQ_F1) | square_bb(SQ_G1),                    square_bb(SQ_F1) | square_bb(SQ_G1)},
    {WHITE, CASTLE_WQ, SQ_E1, SQ_C1, SQ_A1, SQ_D1,
     square_bb(SQ_B1) | square_bb(SQ_C1) | square_bb(SQ_D1), square_bb(SQ_D1) | square_bb(SQ_C1)},
    {BLACK, CASTLE_BK, SQ_E8, SQ_G8, SQ_H8, SQ_F8,
     square_bb(SQ_F8) | square_bb(SQ_G8),                    square_bb(SQ_F8) | square_bb(SQ_G8)},
    {BLACK, CASTLE_BQ, SQ_E8, SQ_C8, SQ_A8, SQ_D8,
     square_bb(SQ_B8) | square_bb(SQ_C8) | square_bb(SQ_D8), square_bb(SQ_D8) | square_bb(SQ_C8)},
    // clang-format on
}};

// Each rule agrees with itself: its right is bit 1 + its index, king and rook stand on
// their colour's back rank, the empty squares are those between them, and the king's
// path runs from beside its home to its goal.
constexpr bool castling_rules_are_consistent() {
    auto squares_between = [](Square a, Square b) {  // exclusive of a, inclusive of b
        Bitboard set = 0;
        for (int s = a; s != b;) {
            s += b > a ? 1 : -1;
            set |= square_bb(Square(s));
        }
        return set;
    };
    for (std::size_t i = 0; i < CASTLING_RULES.size(); ++i) {
        const CastlingRule& r = CASTLING_RULES[i];
        const int back_rank = r.color == WHITE ? 0 : 7;
        if (r.right != PositionFlags{1} << (i + 1) || rank_of(r.king_from) != back_rank ||
            rank_of(r.rook_from) != back_rank || rank_of(r.king_to) != back_rank ||
            rank_of(r.rook_to) != back_rank)
            return false;
        const Bitboard between =
            squares_between(r.king_from, r.rook_from) & ~square_bb(r.rook_from);
        if (r.must_be_empty != between ||
            r.must_not_be_attacked != squares_between(r.king_from, r.king_to))
            return false;
        if (r.rook_to != Square((r.king_from + r.king_to) / 2)) return false;  // the square crossed
    }
    return true;
}
static_assert(castling_rules_are_consistent());

// The two rules of one colour, kingside first.
constexpr std::span<const CastlingRule, 2> castling_rules(Color c) {
    return std::span<const CastlingRule, 2>(CASTLING_RULES.data() + 2 * c, 2);
}

}  // namespace vorlin
