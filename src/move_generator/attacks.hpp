// Attack sets: magic-indexed tables for the sliders, square arithmetic for the rest.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <memory>

#include "base/types.hpp"
#include "move_generator/geometry.hpp"
#include "move_generator/magics.hpp"

namespace vorlin {

// Per-square lookup data, fixed at compile time.
struct MagicEntry {
    Bitboard mask;
    Bitboard magic;
    unsigned shift;
};

constexpr std::array<MagicEntry, 2 * SQUARE_NB> make_magic_entries() {
    std::array<MagicEntry, 2 * SQUARE_NB> entries{};
    for (int s = 0; s < SQUARE_NB; ++s) {
        const Square sq = Square(s);
        entries[std::size_t(2 * s)] = {rook_mask(sq), ROOK_MAGICS[std::size_t(s)],
                                       ROOK_SHIFTS[std::size_t(s)] & 63u};
        entries[std::size_t(2 * s + 1)] = {bishop_mask(sq), BISHOP_MAGICS[std::size_t(s)],
                                           BISHOP_SHIFTS[std::size_t(s)] & 63u};
    }
    return entries;
}

constexpr std::array<MagicEntry, 2 * SQUARE_NB> MAGIC_ENTRIES = make_magic_entries();

// Table 2s is the rook-like table of square s, 2s + 1 the bishop-like one.
constexpr std::size_t table_number(PieceKind kind, Square s) {
    return 2 * std::size_t(s) + (kind == BISHOP ? 1 : 0);
}

constexpr std::size_t magic_index(const MagicEntry& e, Bitboard occupied) {
    return std::size_t(((occupied & e.mask) * e.magic) >> e.shift);
}

constexpr std::size_t TABLE_ENTRIES = 4096;

// 128 tables of 4096 entries: 4 MiB, built once and then only read.
class SliderTables {
public:
    // Throws std::bad_alloc.
    SliderTables();

    Bitboard attacks(PieceKind kind, Square s, Bitboard occupied) const {
        assert(kind == ROOK || kind == BISHOP);
        const Lookup& l = lookups_[table_number(kind, s)];
        return l.attacks[((occupied & l.mask) * l.magic) >> l.shift];
    }

private:
    using Table = std::array<Bitboard, TABLE_ENTRIES>;
    // A table's magic entry beside the table's address, so that a lookup reads one
    // entry. A move keeps the addresses right: the tables stay where they are.
    struct alignas(32) Lookup {
        Bitboard mask, magic;
        const Bitboard* attacks;
        unsigned shift;
    };
    std::unique_ptr<std::array<Table, 2 * SQUARE_NB>> tables_;
    std::array<Lookup, 2 * SQUARE_NB> lookups_;
};

constexpr Bitboard shift_north(Bitboard b) { return b << 8; }
constexpr Bitboard shift_south(Bitboard b) { return b >> 8; }

constexpr Bitboard king_attacks(Bitboard m) {
    const Bitboard a = m & ~FILE_A_BB, h = m & ~FILE_H_BB;
    return (a << 7) | (a >> 9) | (a >> 1) | (h << 9) | (h >> 7) | (h << 1) | (m >> 8) | (m << 8);
}

constexpr Bitboard knight_attacks(Bitboard m) {
    const Bitboard a = m & ~FILE_A_BB, ab = m & ~(FILE_A_BB | (FILE_A_BB << 1));
    const Bitboard h = m & ~FILE_H_BB, gh = m & ~(FILE_H_BB | (FILE_H_BB >> 1));
    return (h << 17) | (a << 15) | (gh << 10) | (ab << 6) | (a >> 17) | (h >> 15) | (ab >> 10) |
           (gh >> 6);
}

// Squares attacked by pawns of colour c standing on m.
constexpr Bitboard pawn_attacks(Color c, Bitboard m) {
    const Bitboard a = m & ~FILE_A_BB, h = m & ~FILE_H_BB;
    return c == WHITE ? (a << 7) | (h << 9) : (h >> 7) | (a >> 9);
}

// The same sets by square, looked up instead of shifted together on the hot paths.
template <class Attacks>
constexpr std::array<Bitboard, SQUARE_NB> attacks_by_square(Attacks attacks) {
    std::array<Bitboard, SQUARE_NB> table{};
    for (int s = 0; s < SQUARE_NB; ++s) table[std::size_t(s)] = attacks(square_bb(Square(s)));
    return table;
}

inline constexpr std::array<Bitboard, SQUARE_NB> KING_ATTACKS = attacks_by_square(king_attacks);
inline constexpr std::array<Bitboard, SQUARE_NB> KNIGHT_ATTACKS = attacks_by_square(knight_attacks);
// Indexed by colour, then square.
inline constexpr std::array<std::array<Bitboard, SQUARE_NB>, 2> PAWN_ATTACKS = {
    attacks_by_square([](Bitboard m) { return pawn_attacks(WHITE, m); }),
    attacks_by_square([](Bitboard m) { return pawn_attacks(BLACK, m); }),
};

// The pieces of colour `attacker` that attack s, with the sliders' rays ending on the
// squares of `occupied` (the placement's own occupancy, or one a move would leave).
inline Bitboard attackers_of(const SliderTables& tables, const Bitboards& bb, Square s,
                             Color attacker, Bitboard occupied) {
    assert(is_square(s));
    const std::size_t them = make_piece(attacker, PAWN);
    const Bitboard queens = bb[them + QUEEN];
    // All tests at once: most squares asked about are not attacked, so early exits
    // would rarely be taken.
    return (KNIGHT_ATTACKS[s] & bb[them + KNIGHT]) |
           (PAWN_ATTACKS[std::size_t(~attacker)][s] & bb[them + PAWN]) |
           (tables.attacks(ROOK, s, occupied) & (bb[them + ROOK] | queens)) |
           (tables.attacks(BISHOP, s, occupied) & (bb[them + BISHOP] | queens)) |
           (KING_ATTACKS[s] & bb[them + KING]);
}

inline bool is_square_attacked(const SliderTables& tables, const Bitboards& bb, Square s,
                               Color attacker, Bitboard occupied) {
    return attackers_of(tables, bb, s, attacker, occupied) != 0;
}

// Whether a piece of colour `attacker` attacks s in the current placement.
inline bool is_square_attacked(const SliderTables& tables, const Bitboards& bb, Square s,
                               Color attacker) {
    return is_square_attacked(tables, bb, s, attacker, color_bb(bb, WHITE) | color_bb(bb, BLACK));
}

}  // namespace vorlin
