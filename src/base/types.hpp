// The vocabulary of the chess core: squares, pieces, colours, bitboards, the packed
// position flags, and the two ways the core reports trouble (a failure value for bad
// input, an InternalError for broken invariants).
#pragma once

#include <array>
#include <bit>
#include <cassert>
#include <cstdint>
#include <expected>
#include <string>

namespace vorlin {

// a1 = 0, h1 = 7, a8 = 56, h8 = 63: 8 * rank + file.
enum Square : std::uint8_t {
    // clang-format off
    SQ_A1, SQ_B1, SQ_C1, SQ_D1, SQ_E1, SQ_F1, SQ_G1, SQ_H1,
    SQ_A2, SQ_B2, SQ_C2, SQ_D2, SQ_E2, SQ_F2, SQ_G2, SQ_H2,
    SQ_A3, SQ_B3, SQ_C3, SQ_D3, SQ_E3, SQ_F3, SQ_G3, SQ_H3,
    SQ_A4, SQ_B4, SQ_C4, SQ_D4, SQ_E4, SQ_F4, SQ_G4, SQ_H4,
    SQ_A5, SQ_B5, SQ_C5, SQ_D5, SQ_E5, SQ_F5, SQ_G5, SQ_H5,
    SQ_A6, SQ_B6, SQ_C6, SQ_D6, SQ_E6, SQ_F6, SQ_G6, SQ_H6,
    SQ_A7, SQ_B7, SQ_C7, SQ_D7, SQ_E7, SQ_F7, SQ_G7, SQ_H7,
    SQ_A8, SQ_B8, SQ_C8, SQ_D8, SQ_E8, SQ_F8, SQ_G8, SQ_H8,
    // clang-format on
};
constexpr int SQUARE_NB = 64;

enum Color : std::uint8_t { WHITE, BLACK };
constexpr int COLOR_NB = 2;

enum PieceKind : std::uint8_t { PAWN, KNIGHT, BISHOP, ROOK, QUEEN, KING };
constexpr int PIECE_KIND_NB = 6;

// colour * PIECE_KIND_NB + kind; selects one of a position's twelve bitboards.
enum Piece : std::uint8_t {
    W_PAWN, W_KNIGHT, W_BISHOP, W_ROOK, W_QUEEN, W_KING,
    B_PAWN, B_KNIGHT, B_BISHOP, B_ROOK, B_QUEEN, B_KING,
};
constexpr int PIECE_NB = COLOR_NB * PIECE_KIND_NB;

using Bitboard = std::uint64_t;
using PositionFlags = std::uint64_t;
// A placement: one bitboard per piece, indexed by Piece.
using Bitboards = std::array<Bitboard, PIECE_NB>;

constexpr int file_of(Square s) { return s & 7; }
constexpr int rank_of(Square s) { return s >> 3; }
constexpr bool is_square(int s) { return s >= 0 && s < SQUARE_NB; }
constexpr Square make_square(int file, int rank) {
    assert(file >= 0 && file < 8 && rank >= 0 && rank < 8);
    return Square(8 * rank + file);
}

constexpr Piece make_piece(Color c, PieceKind k) { return Piece(PIECE_KIND_NB * c + k); }
constexpr Color color_of(Piece p) { return p < B_PAWN ? WHITE : BLACK; }
constexpr PieceKind kind_of(Piece p) { return PieceKind(p % PIECE_KIND_NB); }
constexpr Color operator~(Color c) { return Color(c ^ 1); }

constexpr char PIECE_LETTERS[PIECE_NB + 1] = "PNBRQKpnbrqk";

constexpr Bitboard square_bb(Square s) {
    assert(is_square(s));
    return Bitboard{1} << s;
}
constexpr bool contains(Bitboard b, Square s) { return (b >> s) & 1; }
// The lowest square of a non-empty set.
constexpr Square lsb(Bitboard b) {
    assert(b);
    return Square(std::countr_zero(b));
}
constexpr Square pop_lsb(Bitboard& b) {
    const Square s = lsb(b);
    b &= b - 1;
    return s;
}

constexpr Bitboard FILE_A_BB = 0x0101010101010101;
constexpr Bitboard FILE_H_BB = FILE_A_BB << 7;
constexpr Bitboard RANK_1_BB = 0xFF;
constexpr Bitboard RANK_2_BB = RANK_1_BB << 8;
constexpr Bitboard RANK_3_BB = RANK_1_BB << 16;
constexpr Bitboard RANK_4_BB = RANK_1_BB << 24;
constexpr Bitboard RANK_5_BB = RANK_1_BB << 32;
constexpr Bitboard RANK_6_BB = RANK_1_BB << 40;
constexpr Bitboard RANK_7_BB = RANK_1_BB << 48;
constexpr Bitboard RANK_8_BB = RANK_1_BB << 56;

// Every piece of one colour.
constexpr Bitboard color_bb(const Bitboards& bb, Color c) {
    const std::size_t first = std::size_t(PIECE_KIND_NB) * c;
    Bitboard all = 0;
    for (std::size_t k = 0; k < PIECE_KIND_NB; ++k) all |= bb[first + k];
    return all;
}

// Bits of the PositionFlags word.
constexpr int WHITE_TO_MOVE_BIT = 0;
constexpr PositionFlags WHITE_TO_MOVE = PositionFlags{1} << WHITE_TO_MOVE_BIT;
constexpr PositionFlags CASTLE_WK = 1 << 1;
constexpr PositionFlags CASTLE_WQ = 1 << 2;
constexpr PositionFlags CASTLE_BK = 1 << 3;
constexpr PositionFlags CASTLE_BQ = 1 << 4;
constexpr int EP_RANK6_SHIFT = 5;   // bit 5 + file: target on rank 6, White to move
constexpr int EP_RANK3_SHIFT = 13;  // bit 13 + file: target on rank 3, Black to move
constexpr PositionFlags EP_RANK6 = PositionFlags{0xFF} << EP_RANK6_SHIFT;
constexpr PositionFlags EP_RANK3 = PositionFlags{0xFF} << EP_RANK3_SHIFT;
constexpr PositionFlags EP_BITS = EP_RANK6 | EP_RANK3;
constexpr int FLAG_BIT_NB = 22;  // bits 0..21 carry hash keys; bits above are always zero

constexpr Color side_to_move(PositionFlags flags) { return flags & WHITE_TO_MOVE ? WHITE : BLACK; }
// The en-passant group that belongs to the side to move.
constexpr int ep_shift(Color us) { return us == WHITE ? EP_RANK6_SHIFT : EP_RANK3_SHIFT; }
// The files (bit f for file f) on which the side to move may capture en passant.
constexpr Bitboard ep_files(PositionFlags flags) {
    return (flags >> ep_shift(side_to_move(flags))) & 0xFF;
}

// What a caller did wrong, reported back as a value. `kind` picks the Python exception.
// Running out of memory is no input error: it travels as std::bad_alloc.
struct Failure {
    enum Kind : std::uint8_t { VALUE, INDEX };
    Kind kind;
    std::string message;
};

template <class T>
using Result = std::expected<T, Failure>;

inline std::unexpected<Failure> value_failure(std::string message) {
    return std::unexpected(Failure{Failure::VALUE, std::move(message)});
}

// A broken invariant of the core itself; no input can cause one.
struct InternalError {
    const char* message;
    const char* file;
    int line;
};

[[noreturn]] inline void internal_error(const char* message, const char* file, int line) {
    throw InternalError{message, file, line};
}

}  // namespace vorlin

// Checks an invariant in every build; the hot paths use assert() instead.
#define VORLIN_CHECK(cond, message) \
    ((cond) ? void(0) : ::vorlin::internal_error(message, __FILE__, __LINE__))
