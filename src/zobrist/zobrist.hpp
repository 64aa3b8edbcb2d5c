// Zobrist keys: two fixed tables of 790 keys, one per piece-square pair (p * 64 + s)
// and one per flags bit (768 + b), shared between boards by counted reference.
#pragma once

#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/types.hpp"

namespace vorlin {

constexpr int KEY_NB = PIECE_NB * SQUARE_NB + FLAG_BIT_NB;  // 790
constexpr int FLAG_KEY_BASE = PIECE_NB * SQUARE_NB;         // 768

// A PCG-style stream whose output keeps all 64 bits of the xorshifted state and
// takes the left rotation amount modulo 32, so its keys differ from the usual
// 32-bit PCG output.
class KeyStream {
public:
    constexpr KeyStream(std::uint64_t state, std::uint64_t increment)
        : state_(state), increment_(increment) {}

    constexpr std::uint64_t next() {
        std::uint64_t key = output(state_);
        state_ = state_ * 0x5851f42d4c957f2dULL + increment_;
        return key;
    }

    static constexpr std::uint64_t output(std::uint64_t s) {
        std::uint64_t x = (s >> 27) ^ (s >> 45);
        unsigned r = unsigned(s >> 59);
        return (x >> r) | (x << ((32 - r) % 32));
    }

private:
    std::uint64_t state_;
    std::uint64_t increment_;
};

struct ZobristTables {
    std::array<std::uint64_t, KEY_NB> keys64;
    std::array<std::uint16_t, KEY_NB> keys16;
};

// Immutable once made; the count is atomic, so boards may share it across threads.
using ZobristKeys = std::shared_ptr<const ZobristTables>;

// Throws std::bad_alloc when memory runs out.
ZobristKeys make_key_tables();

struct PositionHash {
    std::uint64_t hash64;
    std::uint16_t hash16;
    bool operator==(const PositionHash&) const = default;
};

// Hash of the pieces and of every set flags bit 0..21, so equal positions hash equal
// however they were reached.
PositionHash full_hash(const Bitboards& bitboards, PositionFlags flags,
                       const ZobristTables& tables);

// Unsigned, so that no sign extension comes before the two loads.
inline void toggle_key_at(PositionHash& hash, const ZobristTables& tables, std::size_t index) {
    assert(index < std::size_t(KEY_NB));
    hash.hash64 ^= tables.keys64[index];
    hash.hash16 ^= tables.keys16[index];
}

inline void toggle_key(PositionHash& hash, const ZobristTables& tables, int index) {
    assert(index >= 0);
    toggle_key_at(hash, tables, std::size_t(index));
}

inline void toggle_piece_key(PositionHash& hash, const ZobristTables& tables, Piece p, Square s) {
    toggle_key_at(hash, tables, std::size_t(p) * SQUARE_NB + s);
}

inline void toggle_flag_key(PositionHash& hash, const ZobristTables& tables, int bit) {
    assert(bit >= 0);
    toggle_key_at(hash, tables, std::size_t(FLAG_KEY_BASE) + unsigned(bit));
}

// The key of p on every square of a set.
inline void toggle_piece_keys(PositionHash& hash, const ZobristTables& tables, Piece p,
                              Bitboard squares) {
    const std::size_t first = std::size_t(p) * SQUARE_NB;
    for (; squares; squares &= squares - 1)
        toggle_key_at(hash, tables, first + unsigned(std::countr_zero(squares)));
}

// The key of every bit of a set of flags bits.
inline void toggle_flag_keys(PositionHash& hash, const ZobristTables& tables, PositionFlags bits) {
    for (; bits; bits &= bits - 1)
        toggle_key_at(hash, tables, std::size_t(FLAG_KEY_BASE) + unsigned(std::countr_zero(bits)));
}

}  // namespace vorlin
