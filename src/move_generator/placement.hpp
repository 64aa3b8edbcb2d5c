// The pieces of the side to move and of the other side, and whether the placement is
// plain: no square claimed by two of the twelve bitboards. The generator reads this
// first on every call.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>

#include "base/types.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorlin {

struct PlacementSets {
    Bitboard own, enemy;  // the pieces of Us and of the other colour
    bool plain;
};

// Disjoint sets are those whose sum equals their union; the carries out of the top
// square are counted, so that none is lost.
template <Color Us>
PlacementSets placement_sets_portable(const Bitboards& bb) {
    std::array<Bitboard, COLOR_NB> color{};
    Bitboard sum = 0, carries = 0;
    for (std::size_t c = 0; c < COLOR_NB; ++c)
        for (std::size_t k = 0; k < PIECE_KIND_NB; ++k) {
            const Bitboard b = bb[PIECE_KIND_NB * c + k];
            carries += __builtin_add_overflow(sum, b, &sum);
            color[c] |= b;
        }
    const Bitboard occupied = color[WHITE] | color[BLACK];
    return {color[Us], color[~Us], !(carries | (sum ^ occupied))};
}

#if defined(__SSE2__)
// The same test, two bitboards to a register, the even kinds in the low lane and the
// odd ones in the high: about half the operations of the sum. Written with intrinsics,
// and with the colours put in the order Us needs before they leave the registers: at
// -O3 GCC 12's vectorizer drops a swap of the two lanes on the way into a struct, and
// it miscompiles the vector extension's version of the test.
template <Color Us>
[[gnu::always_inline]] inline PlacementSets placement_sets_sse2(const Bitboards& bb) {
    static_assert(PIECE_KIND_NB == 6 && sizeof(Bitboards) == 6 * sizeof(__m128i));
    // Each bitboard read on its own: make_move has just written some of them one by
    // one, and a 16-byte read of a pair would wait for those writes to reach the cache
    // instead of taking their values from the store buffer.
    const auto pair = [&](std::size_t i) {
        const __m128i low = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&bb[2 * i]));
        const __m128 high =
            _mm_loadh_pi(_mm_castsi128_ps(low), reinterpret_cast<const __m64*>(&bb[2 * i + 1]));
        return _mm_castps_si128(high);
    };
    const __m128i v[6] = {pair(0), pair(1), pair(2), pair(3), pair(4), pair(5)};
    // Per colour: its union, and the squares that two of its kinds in one lane claim.
    const __m128i white01 = _mm_or_si128(v[0], v[1]), black01 = _mm_or_si128(v[3], v[4]);
    const __m128i white = _mm_or_si128(white01, v[2]), black = _mm_or_si128(black01, v[5]);
    __m128i twice = _mm_or_si128(_mm_and_si128(v[0], v[1]), _mm_and_si128(white01, v[2]));
    twice = _mm_or_si128(twice, _mm_and_si128(v[3], v[4]));
    twice = _mm_or_si128(twice, _mm_and_si128(black01, v[5]));
    // Across the colours within a lane, then across the lanes: an even kind against an
    // odd one, of either colour (the lanes swapped, so that both lanes hold it).
    twice = _mm_or_si128(twice, _mm_and_si128(white, black));
    const __m128i both = _mm_or_si128(white, black);
    twice = _mm_or_si128(twice, _mm_and_si128(both, _mm_shuffle_epi32(both, 0x4E)));
    // Each colour's two lanes joined: Us's pieces in the low lane, the other's high.
    const __m128i us = Us == WHITE ? white : black, them = Us == WHITE ? black : white;
    const __m128i sides = _mm_or_si128(_mm_unpacklo_epi64(us, them), _mm_unpackhi_epi64(us, them));
    std::array<Bitboard, 2> lanes;
    std::memcpy(lanes.data(), &sides, sizeof sides);
    const bool plain = _mm_movemask_epi8(_mm_cmpeq_epi8(twice, _mm_setzero_si128())) == 0xFFFF;
    return {lanes[0], lanes[1], plain};
}
#endif

template <Color Us>
[[gnu::always_inline]] inline PlacementSets placement_sets(const Bitboards& bb) {
#if defined(__SSE2__)
    return placement_sets_sse2<Us>(bb);
#else
    return placement_sets_portable<Us>(bb);
#endif
}

}  // namespace vorlin
