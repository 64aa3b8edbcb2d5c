// Board geometry of the sliders and leapers, all computable at compile time: step
// lists, relevant-occupancy masks, the shifts they imply and the reference ray walk.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "base/types.hpp"

namespace vorlin {

constexpr std::array<int, 8> KING_DELTAS = {-8, 8, 1, -1, 9, 7, -9, -7};
constexpr std::array<int, 8> KNIGHT_DELTAS = {-17, -15, -6, 10, 17, 15, 6, -10};
constexpr std::array<int, 4> ROOK_DIRECTIONS = {8, -8, 1, -1};
constexpr std::array<int, 4> BISHOP_DIRECTIONS = {9, -9, 7, -7};

constexpr int file_distance(int a, int b) {
    int d = (a & 7) - (b & 7);
    return d < 0 ? -d : d;
}

// The squares relevant to a rook's attacks: its file and rank without the board's
// edges and without the square itself.
constexpr Bitboard rook_mask(Square s) {
    return ((0x0001010101010100ULL << file_of(s)) | (0x7EULL << (8 * rank_of(s)))) & ~square_bb(s);
}

// The diagonals of a square without the outer ring of the board.
constexpr Bitboard bishop_mask(Square s) {
    constexpr Bitboard ring = RANK_1_BB | RANK_8_BB | FILE_A_BB | FILE_H_BB;
    Bitboard mask = 0;
    for (int d : BISHOP_DIRECTIONS)
        for (int c = s, n = c + d;
             is_square(n) && file_distance(n, c) <= 1 && !contains(ring, Square(n));
             c = n, n = c + d)
            mask |= square_bb(Square(n));
    return mask;
}

// The reference ray walk: the squares a slider on s reaches, each ray ending on the
// first occupied square, whatever its colour.
constexpr Bitboard sliding_attacks_slow(const std::array<int, 4>& directions, Square s,
                                        Bitboard occupied) {
    Bitboard attacks = 0;
    for (int d : directions)
        for (int c = s, n = c + d; is_square(n) && file_distance(n, c) <= 1; c = n, n = c + d) {
            attacks |= square_bb(Square(n));
            if (contains(occupied, Square(n))) break;
        }
    return attacks;
}

// The squares a leaper on each square reaches, in the order of its step list: the
// generator appends a leaper's moves in that order.
struct LeaperSteps {
    std::array<Square, 8> to;
    std::uint8_t count;
    Bitboard reach;  // the same squares as a set
};

constexpr std::array<LeaperSteps, SQUARE_NB> make_leaper_steps(const std::array<int, 8>& deltas,
                                                               int max_file_distance) {
    std::array<LeaperSteps, SQUARE_NB> steps{};
    for (int s = 0; s < SQUARE_NB; ++s) {
        LeaperSteps& out = steps[std::size_t(s)];
        for (int d : deltas) {
            const int t = s + d;
            if (is_square(t) && file_distance(t, s) <= max_file_distance) {
                out.to[out.count++] = Square(t);
                out.reach |= square_bb(Square(t));
            }
        }
    }
    return steps;
}

constexpr std::array<LeaperSteps, SQUARE_NB> KING_STEPS = make_leaper_steps(KING_DELTAS, 1);
constexpr std::array<LeaperSteps, SQUARE_NB> KNIGHT_STEPS = make_leaper_steps(KNIGHT_DELTAS, 2);

// For every pair of squares on one rank, file or diagonal: the squares strictly between
// them, and the whole line through them (both included). Zero for other pairs.
struct SquarePairs {
    std::array<std::array<Bitboard, SQUARE_NB>, SQUARE_NB> between;
    std::array<std::array<Bitboard, SQUARE_NB>, SQUARE_NB> line;
};

constexpr SquarePairs make_square_pairs() {
    SquarePairs pairs{};
    constexpr std::array<int, 8> directions = {8, -8, 1, -1, 9, -9, 7, -7};
    for (int a = 0; a < SQUARE_NB; ++a)
        for (int d : directions) {
            auto ray = [&](int step) {
                Bitboard r = 0;
                for (int c = a, n = c + step; is_square(n) && file_distance(n, c) <= 1;
                     c = n, n = c + step)
                    r |= square_bb(Square(n));
                return r;
            };
            const Bitboard line = ray(d) | ray(-d) | square_bb(Square(a));
            // The squares beyond a in this direction, each with the gap up to it.
            Bitboard gap = 0;
            for (int c = a, n = c + d; is_square(n) && file_distance(n, c) <= 1; c = n, n = c + d) {
                pairs.between[std::size_t(a)][std::size_t(n)] = gap;
                pairs.line[std::size_t(a)][std::size_t(n)] = line;
                gap |= square_bb(Square(n));
            }
        }
    return pairs;
}

inline constexpr SquarePairs SQUARE_PAIRS = make_square_pairs();

// A slider's reach from each square on an empty board.
constexpr std::array<Bitboard, SQUARE_NB> make_empty_board_attacks(
    const std::array<int, 4>& directions) {
    std::array<Bitboard, SQUARE_NB> attacks{};
    for (int s = 0; s < SQUARE_NB; ++s)
        attacks[std::size_t(s)] = sliding_attacks_slow(directions, Square(s), 0);
    return attacks;
}

inline constexpr std::array<Bitboard, SQUARE_NB> ROOK_RAYS =
    make_empty_board_attacks(ROOK_DIRECTIONS);
inline constexpr std::array<Bitboard, SQUARE_NB> BISHOP_RAYS =
    make_empty_board_attacks(BISHOP_DIRECTIONS);

constexpr int popcount_shift(Bitboard mask) { return 64 - std::popcount(mask); }

constexpr std::array<std::uint16_t, SQUARE_NB> make_shifts(Bitboard (*mask)(Square)) {
    std::array<std::uint16_t, SQUARE_NB> shifts{};
    for (int s = 0; s < SQUARE_NB; ++s)
        shifts[std::size_t(s)] = std::uint16_t(popcount_shift(mask(Square(s))));
    return shifts;
}

constexpr std::array<std::uint16_t, SQUARE_NB> ROOK_SHIFTS = make_shifts(rook_mask);
constexpr std::array<std::uint16_t, SQUARE_NB> BISHOP_SHIFTS = make_shifts(bishop_mask);

}  // namespace vorlin
