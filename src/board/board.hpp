// A chess position with its undo history.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/types.hpp"
#include "board/history.hpp"
#include "zobrist/zobrist.hpp"

namespace vorlin {

// The standard start in all six fields; a Board keeps the first four, START_BOARD_FEN.
inline constexpr std::string_view START_FEN =
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
inline constexpr std::string_view START_BOARD_FEN = START_FEN.substr(0, START_FEN.size() - 4);

struct Board {
    MoveHistory history;
    ZobristKeys keys;
    PositionHash hash;
    Bitboards bitboards;
    PositionFlags flags;

    // A new position with empty histories, fresh key tables and hashes computed in
    // full. Throws std::bad_alloc, as does everything that allocates.
    static Board assemble(const Bitboards& bitboards, PositionFlags flags);
};

// Twelve bitboards from the placement field, the first field of `fen`.
Result<Bitboards> parse_placement(std::string_view fen);

// Twelve bitboards from a placement that covers exactly 64 squares, read in FEN order
// (a8 ... h8, a7 ... h1) with every "/" a mere separator and each digit that many empty
// squares: the rule of vorlin_chess.planes.planes_from_fens. The failure names the
// fault: "not a piece placement" (a character other than a piece letter, a digit or
// "/") or "placement does not cover 64 squares".
Result<Bitboards> parse_square_placement(std::string_view placement);

// The four leading FEN fields; anything after them is ignored.
Result<Board> board_from_fen(std::string_view fen);

// The longest placement is 64 letters and 7 slashes.
struct FenText {
    std::array<char, 96> chars;
    std::size_t size;
    std::string_view view() const { return {chars.data(), size}; }
};

FenText write_fen(const Board& board);

// The piece on a square: the lowest-numbered bitboard that holds it, or -1.
inline int piece_on(const Bitboards& bitboards, Square s) {
    for (int p = 0; p < PIECE_NB; ++p)
        if (contains(bitboards[std::size_t(p)], s)) return p;
    return -1;
}

// 12 x 64 truth values, plane after plane.
using Planes = std::array<std::uint8_t, PIECE_NB * SQUARE_NB>;

inline Planes unpack_planes(const Bitboards& bitboards) {
    Planes planes;
    // Eight squares at a time: each byte of the spread word is one square's bit.
    for (std::size_t p = 0; p < PIECE_NB; ++p)
        for (std::size_t rank = 0; rank < 8; ++rank) {
            std::uint64_t x = (bitboards[p] >> (8 * rank)) & 0xFF;
            x = (x | x << 28) & 0x0000000F0000000FULL;
            x = (x | x << 14) & 0x0003000300030003ULL;
            x = (x | x << 7) & 0x0101010101010101ULL;
            if constexpr (std::endian::native == std::endian::big) x = std::byteswap(x);
            std::memcpy(&planes[64 * p + 8 * rank], &x, 8);  // byte i: square 8 * rank + i
        }
    return planes;
}

// Turns the position into its colour mirror and forgets the history.
void reflect(Board& board);

}  // namespace vorlin
