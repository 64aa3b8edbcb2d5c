/*
 * Restores a Mersenne Twister from 625 saved words and supplies the rejection draw and the block
 * refill behind the inline draws. Each draw takes the next word of the block; once the position
 * reaches 624, twist() rewrites all the words and sets it to 0.
 */
#include "selfplay/python_random.hpp"

#include <bit>
#include <string>

namespace vorlin {

Result<PythonRandom> PythonRandom::from_state(std::span<const std::uint32_t> state) {
    if (state.size() != WORD_NB + 1)
        return value_failure("a random state has " + std::to_string(WORD_NB + 1) + " words, not " +
                             std::to_string(state.size()));
    if (state[WORD_NB] > WORD_NB)
        return value_failure("a random state's position is at most 624, not " +
                             std::to_string(state[WORD_NB]));
    PythonRandom random;
    for (std::size_t i = 0; i < WORD_NB; ++i) random.words_[i] = state[i];
    random.index_ = state[WORD_NB];
    return random;
}

std::uint32_t PythonRandom::below(std::uint32_t n) {
    // For n = 8 the width is 4, so draws of 8 to 15 are thrown away. n must be at least 1: no r is
    // below 0.
    const int width = int(std::bit_width(n));
    std::uint32_t r = bits(width);
    while (r >= n) r = bits(width);
    return r;
}

void PythonRandom::twist() {
    constexpr std::size_t M = 397;
    constexpr std::uint32_t UPPER = 0x80000000u, LOWER = 0x7fffffffu, MATRIX = 0x9908b0dfu;
    const auto mixed = [&](std::size_t i, std::size_t next, std::size_t far) {
        const std::uint32_t y = (words_[i] & UPPER) | (words_[next] & LOWER);
        words_[i] = words_[far] ^ (y >> 1) ^ ((y & 1u) ? MATRIX : 0u);
    };
    std::size_t k = 0;
    // Order matters: from k = 227 on, the far word k - 227 must already be new.
    for (; k < WORD_NB - M; ++k) mixed(k, k + 1, k + M);
    for (; k < WORD_NB - 1; ++k) mixed(k, k + 1, k + M - WORD_NB);
    mixed(WORD_NB - 1, 0, M - 1);
    index_ = 0;
}

}  // namespace vorlin
