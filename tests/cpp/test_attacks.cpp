// Geometry, magic-indexed slider tables and the attacked-square test.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <span>

#include "move_generator/attacks.hpp"
#include "move_generator/geometry.hpp"
#include "test_support.hpp"

namespace vorlin {
namespace {

using support::bb_of;
using support::board_of;
using support::Random;
using support::slider_tables;

// Distance of a square from the edge: 0 on the border, 3 on the four centre squares.
constexpr int ring_of(int s) {
    const int f = s % 8, r = s / 8;
    return std::min(std::min(f, 7 - f), std::min(r, 7 - r));
}

constexpr bool is_corner(int s) { return s == 0 || s == 7 || s == 56 || s == 63; }

TEST(Masks, Sizes) {
    struct Case {
        Square s;
        int rook, bishop;
    };
    for (const Case& c : {Case{SQ_A1, 12, 6}, Case{SQ_B1, 11, 5}, Case{SQ_B2, 10, 5},
                          Case{SQ_D4, 10, 9}, Case{SQ_H8, 12, 6}, Case{SQ_C3, 10, 7}}) {
        EXPECT_EQ(std::popcount(rook_mask(c.s)), c.rook) << int(c.s);
        EXPECT_EQ(std::popcount(bishop_mask(c.s)), c.bishop) << int(c.s);
    }
}

TEST(Masks, Squares) {
    EXPECT_EQ(rook_mask(SQ_A1), bb_of({SQ_A2, SQ_A3, SQ_A4, SQ_A5, SQ_A6, SQ_A7, SQ_B1, SQ_C1,
                                       SQ_D1, SQ_E1, SQ_F1, SQ_G1}));
    EXPECT_EQ(rook_mask(SQ_D4),
              bb_of({SQ_D2, SQ_D3, SQ_D5, SQ_D6, SQ_D7, SQ_B4, SQ_C4, SQ_E4, SQ_F4, SQ_G4}));
    EXPECT_EQ(bishop_mask(SQ_D4),
              bb_of({SQ_B2, SQ_C3, SQ_E5, SQ_F6, SQ_G7, SQ_C5, SQ_B6, SQ_E3, SQ_F2}));
    EXPECT_EQ(bishop_mask(SQ_A1), bb_of({SQ_B2, SQ_C3, SQ_D4, SQ_E5, SQ_F6, SQ_G7}));
    EXPECT_EQ(bishop_mask(SQ_H1), bb_of({SQ_G2, SQ_F3, SQ_E4, SQ_D5, SQ_C6, SQ_B7}));
}

TEST(Shifts, SixtyFourMinusTheMaskSize) {
    for (int s = 0; s < SQUARE_NB; ++s) {
        const int ring = ring_of(s);
        const int rook = is_corner(s) ? 52 : ring == 0 ? 53 : 54;
        const int bishop = is_corner(s) ? 58 : ring <= 1 ? 59 : ring == 2 ? 57 : 55;
        EXPECT_EQ(ROOK_SHIFTS[std::size_t(s)], rook) << s;
        EXPECT_EQ(BISHOP_SHIFTS[std::size_t(s)], bishop) << s;
    }
}

TEST(Magics, FixedMultipliers) {
    EXPECT_EQ(ROOK_MAGICS[SQ_A1], 0x0A8002C000108020ULL);
    EXPECT_EQ(ROOK_MAGICS[SQ_D4], 0x0D14880480100080ULL);
    EXPECT_EQ(ROOK_MAGICS[SQ_H8], 0x0026002114058042ULL);
    EXPECT_EQ(BISHOP_MAGICS[SQ_A1], 0x89A1121896040240ULL);
    EXPECT_EQ(BISHOP_MAGICS[SQ_D4], 0x000400C00C010142ULL);
    EXPECT_EQ(BISHOP_MAGICS[SQ_H8], 0x40102000A0A60140ULL);
}

// Every occupancy of every mask, looked up and walked.
TEST(SliderTables, EverySubsetOfEveryMaskMatchesTheRayWalk) {
    const SliderTables& tables = slider_tables();
    for (int s = 0; s < SQUARE_NB; ++s) {
        const Square sq = Square(s);
        for (PieceKind kind : {ROOK, BISHOP}) {
            const Bitboard mask = kind == ROOK ? rook_mask(sq) : bishop_mask(sq);
            const auto& directions = kind == ROOK ? ROOK_DIRECTIONS : BISHOP_DIRECTIONS;
            Bitboard occupied = 0;
            do {
                ASSERT_EQ(tables.attacks(kind, sq, occupied),
                          sliding_attacks_slow(directions, sq, occupied))
                    << (kind == ROOK ? "rook " : "bishop ") << s << " " << std::hex << occupied;
                occupied = (occupied - mask) & mask;
            } while (occupied);
        }
    }
}

// Squares outside the mask, the edges and the slider's own square, change nothing.
TEST(SliderTables, RandomOccupanciesMatchTheRayWalk) {
    const SliderTables& tables = slider_tables();
    Random rng(11);
    for (int s = 0; s < SQUARE_NB; ++s)
        for (int i = 0; i < 300; ++i) {
            const Bitboard occupied = rng.next() & rng.next();
            const Square sq = Square(s);
            ASSERT_EQ(tables.attacks(ROOK, sq, occupied),
                      sliding_attacks_slow(ROOK_DIRECTIONS, sq, occupied));
            ASSERT_EQ(tables.attacks(BISHOP, sq, occupied),
                      sliding_attacks_slow(BISHOP_DIRECTIONS, sq, occupied));
        }
}

TEST(SliderTables, Examples) {
    const SliderTables& t = slider_tables();
    EXPECT_EQ(t.attacks(ROOK, SQ_A1, 0), (FILE_A_BB | RANK_1_BB) & ~square_bb(SQ_A1));
    EXPECT_EQ(std::popcount(t.attacks(ROOK, SQ_A1, 0)), 14);
    EXPECT_EQ(t.attacks(ROOK, SQ_A1, bb_of({SQ_A4, SQ_D1})),
              bb_of({SQ_A2, SQ_A3, SQ_A4, SQ_B1, SQ_C1, SQ_D1}));
    EXPECT_FALSE(contains(t.attacks(ROOK, SQ_H1, 0), SQ_A2));
    EXPECT_EQ(t.attacks(ROOK, SQ_H1, 0), (FILE_H_BB | RANK_1_BB) & ~square_bb(SQ_H1));
    EXPECT_EQ(t.attacks(BISHOP, SQ_D4, 0), bb_of({SQ_A1, SQ_B2, SQ_C3, SQ_E5, SQ_F6, SQ_G7, SQ_H8,
                                                  SQ_A7, SQ_B6, SQ_C5, SQ_E3, SQ_F2, SQ_G1}));
    // The slider's own square in the occupancy makes no difference.
    EXPECT_EQ(t.attacks(ROOK, SQ_A1, bb_of({SQ_A1, SQ_A4})),
              t.attacks(ROOK, SQ_A1, bb_of({SQ_A4})));
    EXPECT_EQ(t.attacks(BISHOP, SQ_H8, bb_of({SQ_H8, SQ_B2})),
              bb_of({SQ_G7, SQ_F6, SQ_E5, SQ_D4, SQ_C3, SQ_B2}));
}

// The leaper and pawn sets against a walk over the step lists, file distance
// guarding the board's sides. The generator's own step lists (whose order is the order
// of its moves) must reach exactly the same squares, each step once.
TEST(LeaperAttacks, MatchTheStepLists) {
    auto by_steps = [](Square s, std::span<const int> steps, int max_file_distance) {
        Bitboard b = 0;
        for (int d : steps) {
            const int t = s + d;
            if (is_square(t) && file_distance(t, s) <= max_file_distance) b |= square_bb(Square(t));
        }
        return b;
    };
    constexpr int king_steps[] = {-9, -8, -7, -1, 1, 7, 8, 9};
    constexpr int knight_steps[] = {-17, -15, -10, -6, 6, 10, 15, 17};
    for (int i = 0; i < SQUARE_NB; ++i) {
        const Square s = Square(i);
        const Bitboard m = square_bb(s);
        EXPECT_EQ(king_attacks(m), by_steps(s, king_steps, 1)) << i;
        EXPECT_EQ(knight_attacks(m), by_steps(s, knight_steps, 2)) << i;
        EXPECT_EQ(pawn_attacks(WHITE, m), by_steps(s, std::array{7, 9}, 1)) << i;
        EXPECT_EQ(pawn_attacks(BLACK, m), by_steps(s, std::array{-7, -9}, 1)) << i;
        EXPECT_EQ(by_steps(s, KING_DELTAS, 1), king_attacks(m)) << i;
        EXPECT_EQ(by_steps(s, KNIGHT_DELTAS, 2), knight_attacks(m)) << i;
    }
    for (const std::array<int, 8>& deltas : {KING_DELTAS, KNIGHT_DELTAS}) {
        std::array<int, 8> sorted = deltas;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    }
}

TEST(ColorBb, UnionOfTheSixBitboardsOfAColour) {
    const Board board = board_of("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -");
    EXPECT_EQ(color_bb(board.bitboards, WHITE), 0xFFFFULL);
    EXPECT_EQ(color_bb(board.bitboards, BLACK), 0xFFFF000000000000ULL);
}

// Every square a colour attacks, asked one square at a time.
Bitboard attacked_squares(const Board& board, Color attacker) {
    Bitboard attacked = 0;
    for (int s = 0; s < SQUARE_NB; ++s)
        if (is_square_attacked(slider_tables(), board.bitboards, Square(s), attacker))
            attacked |= square_bb(Square(s));
    return attacked;
}

struct AttackCase {
    const char* fen;
    Color attacker;
    Bitboard expected;
};

class SquareAttacked : public ::testing::TestWithParam<AttackCase> {};

TEST_P(SquareAttacked, ExactlyTheseSquares) {
    const AttackCase& c = GetParam();
    EXPECT_EQ(attacked_squares(board_of(c.fen), c.attacker), c.expected) << c.fen;
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, SquareAttacked,
    ::testing::Values(
        AttackCase{"8/8/8/8/8/8/8/7N w - -", WHITE, bb_of({SQ_F2, SQ_G3})},
        AttackCase{"8/8/8/8/8/8/8/7N w - -", BLACK, 0},
        AttackCase{"n7/8/8/8/8/8/8/8 w - -", BLACK, bb_of({SQ_B6, SQ_C7})},
        AttackCase{"8/8/8/8/8/8/7P/8 w - -", WHITE, bb_of({SQ_G3})},
        AttackCase{"8/8/8/8/8/8/P7/8 w - -", WHITE, bb_of({SQ_B3})},
        AttackCase{"8/p7/8/8/8/8/8/8 w - -", BLACK, bb_of({SQ_B6})},
        AttackCase{"8/7p/8/8/8/8/8/8 b - -", BLACK, bb_of({SQ_G6})},
        AttackCase{"8/8/8/8/8/8/8/4K3 w - -", WHITE, bb_of({SQ_D1, SQ_F1, SQ_D2, SQ_E2, SQ_F2})},
        AttackCase{"7k/8/8/8/8/8/8/8 w - -", BLACK, bb_of({SQ_G8, SQ_G7, SQ_H7})},
        AttackCase{"8/8/8/8/3q4/8/8/8 w - -", BLACK,
                   (FILE_A_BB << 3 | RANK_1_BB << 24 | 0x8040201008040201ULL |
                    bb_of({SQ_A7, SQ_B6, SQ_C5, SQ_E3, SQ_F2, SQ_G1})) &
                       ~square_bb(SQ_D4)},
        // Blockers of either colour end a ray; the blocker's own attacks count too.
        AttackCase{"8/8/8/8/P7/8/8/R2n4 w - -", WHITE,
                   bb_of({SQ_A2, SQ_A3, SQ_A4, SQ_B1, SQ_C1, SQ_D1, SQ_B5})},
        AttackCase{"8/8/8/8/8/8/8/R2n4 b - -", BLACK, bb_of({SQ_B2, SQ_C3, SQ_E3, SQ_F2})},
        AttackCase{"8/8/8/8/8/2P5/8/B7 w - -", WHITE, bb_of({SQ_B2, SQ_C3, SQ_B4, SQ_D4})},
        AttackCase{"8/8/8/8/8/2p5/8/B7 w - -", WHITE, bb_of({SQ_B2, SQ_C3})}));

TEST(SquareAttacked, IgnoresTheFlagsAndThePieceOnTheSquare) {
    for (const char* fen : {"8/8/8/r7/8/8/8/R7 w - -", "8/8/8/r7/8/8/8/R7 b KQkq -"}) {
        const Board board = board_of(fen);
        // a5 holds a black rook; the white rook on a1 still attacks it.
        EXPECT_TRUE(is_square_attacked(slider_tables(), board.bitboards, SQ_A5, WHITE));
        EXPECT_TRUE(is_square_attacked(slider_tables(), board.bitboards, SQ_A1, BLACK));
        EXPECT_FALSE(is_square_attacked(slider_tables(), board.bitboards, SQ_A6, WHITE));
        EXPECT_TRUE(is_square_attacked(slider_tables(), board.bitboards, SQ_A6, BLACK));
    }
}

// Against an attack test built from the step lists and the ray walk alone.
TEST(SquareAttacked, RandomPositionsMatchAPlainWalk) {
    Random rng(12);
    for (int n = 0; n < 300; ++n) {
        const Board board = support::random_position(rng, support::Shape::OVERLAPPING);
        const Bitboards& bb = board.bitboards;
        Bitboard occupied = 0;
        for (Bitboard b : bb) occupied |= b;
        for (Color c : {WHITE, BLACK}) {
            const std::size_t f = make_piece(c, PAWN);
            for (int i = 0; i < SQUARE_NB; ++i) {
                const Square s = Square(i);
                const Bitboard m = square_bb(s);
                const bool expected = (knight_attacks(m) & bb[f + KNIGHT]) ||
                                      (pawn_attacks(~c, m) & bb[f + PAWN]) ||
                                      (king_attacks(m) & bb[f + KING]) ||
                                      (sliding_attacks_slow(ROOK_DIRECTIONS, s, occupied) &
                                       (bb[f + ROOK] | bb[f + QUEEN])) ||
                                      (sliding_attacks_slow(BISHOP_DIRECTIONS, s, occupied) &
                                       (bb[f + BISHOP] | bb[f + QUEEN]));
                ASSERT_EQ(is_square_attacked(slider_tables(), bb, s, c), expected)
                    << support::fen_of(board) << " square " << i << " colour " << int(c);
            }
        }
    }
}

}  // namespace
}  // namespace vorlin
