#include "move_generator/attacks.hpp"

namespace vorlin {

SliderTables::SliderTables() : tables_(std::make_unique<std::array<Table, 2 * SQUARE_NB>>()) {
    for (int s = 0; s < SQUARE_NB; ++s)
        for (PieceKind kind : {ROOK, BISHOP}) {
            const std::size_t t = table_number(kind, Square(s));
            const MagicEntry& e = MAGIC_ENTRIES[t];
            lookups_[t] = {e.mask, e.magic, (*tables_)[t].data(), e.shift};
            const auto& directions = kind == ROOK ? ROOK_DIRECTIONS : BISHOP_DIRECTIONS;
            // Every subset of the mask, by the carry-rippler walk.
            Bitboard occupied = 0;
            do {
                (*tables_)[t][magic_index(e, occupied)] =
                    sliding_attacks_slow(directions, Square(s), occupied);
                occupied = (occupied - e.mask) & e.mask;
            } while (occupied);
        }
}

}  // namespace vorlin
