// CPython's random.Random reproduced: the Mersenne Twister (MT19937) with the draws that
// random.py builds on it (getrandbits for up to 32 bits, _randbelow, choice's index and
// random()), so that a generator started from a Python generator's getstate() gives the
// same numbers as that generator.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/types.hpp"

namespace vorlin {

class PythonRandom {
public:
    static constexpr std::size_t WORD_NB = 624;

    PythonRandom() = default;
    // The state of random.Random.getstate()[1]: 624 words, then the position 0..624 of
    // the next word. Fails for another count or a position past the end.
    static Result<PythonRandom> from_state(std::span<const std::uint32_t> state);

    // genrand_uint32: the next tempered word.
    std::uint32_t next_word() {
        if (index_ >= WORD_NB) twist();
        std::uint32_t y = words_[index_++];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        y ^= y >> 18;
        return y;
    }
    // getrandbits(bits) for 1 <= bits <= 32.
    std::uint32_t bits(int bits) { return next_word() >> (32 - bits); }
    // _randbelow(n) for n >= 1: rejection sampling on n's bit length, as CPython draws,
    // so choice(seq) picks seq[below(len(seq))].
    std::uint32_t below(std::uint32_t n);
    // random(): 53 bits from two words.
    double uniform() {
        const std::uint32_t a = next_word() >> 5, b = next_word() >> 6;
        return (double(a) * 67108864.0 + double(b)) * (1.0 / 9007199254740992.0);
    }

private:
    void twist();

    std::array<std::uint32_t, WORD_NB> words_{};
    std::size_t index_ = WORD_NB;
};

}  // namespace vorlin
