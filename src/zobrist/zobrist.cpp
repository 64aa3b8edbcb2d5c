#include "zobrist/zobrist.hpp"

namespace vorlin {

namespace {

// The stream is deterministic, so the tables are computed once by the compiler and
// each new pair is a copy of them.
constexpr ZobristTables generate_tables() {
    ZobristTables t{};
    KeyStream stream64(9, 9);
    KeyStream stream16(0x6155577cdbecb307ULL, 3);
    for (int i = 0; i < KEY_NB; ++i) {
        t.keys64[std::size_t(i)] = stream64.next();
        t.keys16[std::size_t(i)] = std::uint16_t(stream16.next());
    }
    return t;
}

constexpr ZobristTables GENERATED_TABLES = generate_tables();

static_assert(GENERATED_TABLES.keys64[0] == 0);
static_assert(GENERATED_TABLES.keys64[1] == 0x6b864cbf6b864cbfULL);
static_assert(GENERATED_TABLES.keys64[768] == 0x71ede8cd71ede8cdULL);
static_assert(GENERATED_TABLES.keys16[0] == 0xaa9e);
static_assert(GENERATED_TABLES.keys16[1] == 0xbff4);
static_assert(GENERATED_TABLES.keys16[768] == 0x66aa);

}  // namespace

ZobristKeys make_key_tables() { return std::make_shared<const ZobristTables>(GENERATED_TABLES); }

PositionHash full_hash(const Bitboards& bitboards, PositionFlags flags,
                       const ZobristTables& tables) {
    PositionHash hash{0, 0};
    for (int p = 0; p < PIECE_NB; ++p)
        for (Bitboard b = bitboards[std::size_t(p)]; b;)
            toggle_piece_key(hash, tables, Piece(p), pop_lsb(b));
    for (Bitboard b = flags & ((Bitboard{1} << FLAG_BIT_NB) - 1); b;)
        toggle_flag_key(hash, tables, pop_lsb(b));
    return hash;
}

}  // namespace vorlin
