// Searches magic multipliers for the slider tables and prints them as the constants of
// src/move_generator/magics.hpp. The seed is fixed, so every run prints the same numbers:
//
//   g++ -std=c++23 -O2 -Isrc tools/find_magics.cpp -o find_magics && ./find_magics
//
// A multiplier serves when, at the square's shift, no two occupancies of its mask with
// different attack sets reach the same index. Candidates are sparse (the AND of three
// random words), which the usual search finds quickest. Three squares per kind keep
// multipliers chosen beforehand; they are checked like the rest.
#include <cstdio>
#include <vector>

#include "move_generator/geometry.hpp"

namespace {

using namespace vorlin;

struct SplitMix64 {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
};

struct Occupancies {
    std::vector<Bitboard> occupied, attacks;
};

Occupancies enumerate(const std::array<int, 4>& directions, Square s, Bitboard mask) {
    Occupancies o;
    // Every subset of the mask, by the carry-rippler walk.
    Bitboard subset = 0;
    do {
        o.occupied.push_back(subset);
        o.attacks.push_back(sliding_attacks_slow(directions, s, subset));
        subset = (subset - mask) & mask;
    } while (subset);
    return o;
}

bool works(std::uint64_t magic, unsigned shift, const Occupancies& o, std::vector<Bitboard>& seen,
           std::vector<std::uint32_t>& epoch, std::uint32_t round) {
    for (std::size_t i = 0; i < o.occupied.size(); ++i) {
        const std::size_t index = std::size_t((o.occupied[i] * magic) >> shift);
        if (epoch[index] != round) {
            epoch[index] = round;
            seen[index] = o.attacks[i];
        } else if (seen[index] != o.attacks[i]) {
            return false;
        }
    }
    return true;
}

struct Fixed {
    Square square;
    std::uint64_t rook, bishop;
};
constexpr Fixed FIXED[] = {
    {SQ_A1, 0x0A8002C000108020ULL, 0x89A1121896040240ULL},
    {SQ_D4, 0x0D14880480100080ULL, 0x000400C00C010142ULL},
    {SQ_H8, 0x0026002114058042ULL, 0x40102000A0A60140ULL},
};

}  // namespace

int main() {
    SplitMix64 rng{0x766F726C696E};  // fixed seed
    std::vector<Bitboard> seen(4096);
    std::vector<std::uint32_t> epoch(4096, 0);
    std::uint32_t round = 0;

    for (PieceKind kind : {ROOK, BISHOP}) {
        const bool rook = kind == ROOK;
        std::printf("inline constexpr std::array<std::uint64_t, 64> %s = {\n",
                    rook ? "ROOK_MAGICS" : "BISHOP_MAGICS");
        for (int s = 0; s < SQUARE_NB; ++s) {
            const Square sq = Square(s);
            const Bitboard mask = rook ? rook_mask(sq) : bishop_mask(sq);
            const unsigned shift = unsigned(popcount_shift(mask));
            const Occupancies o = enumerate(rook ? ROOK_DIRECTIONS : BISHOP_DIRECTIONS, sq, mask);
            std::uint64_t magic = 0;
            for (const Fixed& f : FIXED)
                if (f.square == sq) magic = rook ? f.rook : f.bishop;
            if (magic) {
                if (!works(magic, shift, o, seen, epoch, ++round)) {
                    std::fprintf(stderr, "fixed multiplier of square %d fails\n", s);
                    return 1;
                }
            } else {
                // Too few high bits in mask * magic cannot spread the occupancies.
                do magic = rng.next() & rng.next() & rng.next();
                while (std::popcount((mask * magic) >> 56) < 6 ||
                       !works(magic, shift, o, seen, epoch, ++round));
            }
            std::printf("%s0x%016llXULL,%s", s % 4 == 0 ? "    " : " ",
                        static_cast<unsigned long long>(magic), s % 4 == 3 ? "\n" : "");
        }
        std::printf("};\n\n");
    }
}
