// A chess position with its undo history.
#pragma once

#include <array>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/types.hpp"
#include "chess_move/chess_move.hpp"
#include "zobrist/zobrist.hpp"

namespace vorlin {

inline constexpr std::string_view START_FEN =
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -";

struct UndoRecord {
    PositionFlags prev_flags;
    std::uint16_t changed;  // bit i: the move pushed one value on bitboard_history[i]
    bool operator==(const UndoRecord&) const = default;
};

struct Board {
    std::array<std::vector<Bitboard>, PIECE_NB> bitboard_history;
    std::vector<UndoRecord> undo_stack;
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

// ---------------------------------------------------------------------------------------
// Making and unmaking moves

// Checks what make_move needs from a move given by a caller: a piece on the
// from-square, a promotion letter for a pawn reaching its last rank, a square
// behind an en-passant capture. Nothing changes.
Result<void> check_move(const Board& board, ChessMove m);

void grow_history(Board& board);

// Makes room for one more move in every history stack, so that the next make_move
// cannot fail half-way. Throws std::bad_alloc, leaving the position as it was.
inline void reserve_history(Board& board) {
    bool full = board.undo_stack.size() == board.undo_stack.capacity();
    for (const auto& stack : board.bitboard_history) full |= stack.size() == stack.capacity();
    if (full) grow_history(board);
}

namespace detail {
template <class Stack>
inline void push_reserved(Stack& stack, typename Stack::value_type value) {
    assert(stack.size() < stack.capacity());
    stack.push_back(value);
}
}  // namespace detail

// Plays m mechanically, recording what it changes. The from-square must hold a piece
// and reserve_history must have made room. Legality is not checked; a move that
// check_move would refuse is still made without harm (a pawn reaching the last rank
// without a promotion flag stays a pawn; an en-passant capture with no square behind
// takes nothing).
inline void make_move(Board& board, ChessMove m) {
    const Square from = m.from(), to = m.to();
    const int flag = m.flag();
    Bitboards& bb = board.bitboards;
    const ZobristTables& keys = *board.keys;
    // Kept in a local: the history stores could alias the board's own words.
    PositionHash hash = board.hash;
    const PositionFlags old_flags = board.flags;
    const Color us = side_to_move(old_flags);

    // The lowest bitboard of a colour holding a square, found without a branch per piece.
    auto lowest_of = [&bb](std::size_t first, Square s) {
        unsigned holders = 0;
        for (std::size_t k = 0; k < PIECE_KIND_NB; ++k) holders |= unsigned((bb[first + k] >> s) & 1) << k;
        return int(first) + std::countr_zero(holders);
    };
    const Bitboard white = color_bb(bb, WHITE), black = color_bb(bb, BLACK);
    assert(contains(white | black, from));
    const Piece mover = Piece(lowest_of(make_piece(contains(white, from) ? WHITE : BLACK, PAWN), from));
    const Color mover_color = color_of(mover);
    const Bitboard to_bb = square_bb(to);

    // captured: on the to-square, or the pawn behind it for an en-passant capture.
    const bool takes_on_to = (mover_color == WHITE ? black : white) & to_bb;
    int captured = takes_on_to ? lowest_of(make_piece(~mover_color, PAWN), to) : -1;
    int captured_square = to;
    // The pawn taken en passant, like its square, follows the side to move. A mover of
    // the other colour then takes from its own bitboard, which its record covers.
    int taken = captured;
    const bool is_pawn = kind_of(mover) == PAWN;
    if (captured < 0 && is_pawn && file_of(from) != file_of(to)) {
        captured_square = us == WHITE ? to - 8 : to + 8;
        if (is_square(captured_square)) {
            captured = mover_color == WHITE ? B_PAWN : W_PAWN;
            taken = us == WHITE ? B_PAWN : W_PAWN;
        }
    }

    int promoted = -1;
    if (is_pawn && (to_bb & (RANK_1_BB | RANK_8_BB)) && m.is_promotion())
        promoted = flag + mover - 3;

    int castle_rook = -1;
    if (kind_of(mover) == KING && file_of(from) == 4 && (file_of(to) == 2 || file_of(to) == 6))
        castle_rook = mover - 2;

    // Record before anything changes.
    std::uint16_t changed = std::uint16_t(1u << mover);
    detail::push_reserved(board.bitboard_history[mover], bb[mover]);
    auto record = [&](int p) {
        if (p < 0) return;
        detail::push_reserved(board.bitboard_history[std::size_t(p)], bb[std::size_t(p)]);
        changed = std::uint16_t(changed | 1u << p);
    };
    record(captured);
    record(castle_rook);
    record(promoted);
    detail::push_reserved(board.undo_stack, UndoRecord{old_flags, changed});

    bb[mover] = (bb[mover] & ~square_bb(from)) | to_bb;  // from == to keeps the piece
    toggle_piece_key(hash, keys, mover, from);
    toggle_piece_key(hash, keys, mover, to);

    if (taken >= 0) {
        const Square s = Square(captured_square);
        bb[std::size_t(taken)] &= ~square_bb(s);
        toggle_piece_key(hash, keys, Piece(taken), s);
    }

    if (castle_rook >= 0) {
        const int rank = us == WHITE ? 0 : 7;
        const bool kingside = file_of(to) == 6;
        const Square rook_from = make_square(kingside ? 7 : 0, rank);
        const Square rook_to = make_square(kingside ? 5 : 3, rank);
        Bitboard& rooks = bb[std::size_t(castle_rook)];
        if (contains(rooks, rook_from)) rooks = (rooks & ~square_bb(rook_from)) | square_bb(rook_to);
        toggle_piece_key(hash, keys, Piece(castle_rook), rook_from);
        toggle_piece_key(hash, keys, Piece(castle_rook), rook_to);
    }

    if (promoted >= 0) {
        bb[mover] &= ~to_bb;
        bb[std::size_t(promoted)] |= to_bb;
        toggle_piece_key(hash, keys, mover, to);
        toggle_piece_key(hash, keys, Piece(promoted), to);
    }

    PositionFlags flags = old_flags;
    for (Bitboard files = ep_files(flags); files;)
        toggle_flag_key(hash, keys, ep_shift(us) + pop_lsb(files));
    flags &= ~EP_BITS;

    if (mover == W_PAWN && rank_of(to) == rank_of(from) + 2) {
        const int bit = EP_RANK3_SHIFT + file_of(to);
        flags |= PositionFlags{1} << bit;
        toggle_flag_key(hash, keys, bit);
    } else if (mover == B_PAWN && rank_of(from) == rank_of(to) + 2) {
        const int bit = EP_RANK6_SHIFT + file_of(to);
        flags |= PositionFlags{1} << bit;
        toggle_flag_key(hash, keys, bit);
    }

    auto clear_right = [&](PositionFlags right) {
        if (flags & right) {
            flags &= ~right;
            toggle_flag_key(hash, keys, std::countr_zero(right));
        }
    };
    if (us == WHITE) {
        if (mover == W_KING) {
            clear_right(CASTLE_WK);
            clear_right(CASTLE_WQ);
        } else if (mover == W_ROOK) {
            if (from == SQ_H1) clear_right(CASTLE_WK);
            if (from == SQ_A1) clear_right(CASTLE_WQ);
        }
    } else {
        if (mover == B_KING) {
            clear_right(CASTLE_BK);
            clear_right(CASTLE_BQ);
        } else if (mover == B_ROOK) {
            if (from == SQ_H8) clear_right(CASTLE_BK);
            if (from == SQ_A8) clear_right(CASTLE_BQ);
        }
    }
    if (captured == W_ROOK) {
        if (captured_square == SQ_H1) clear_right(CASTLE_WK);
        if (captured_square == SQ_A1) clear_right(CASTLE_WQ);
    } else if (captured == B_ROOK) {
        if (captured_square == SQ_H8) clear_right(CASTLE_BK);
        if (captured_square == SQ_A8) clear_right(CASTLE_BQ);
    }

    board.flags = flags ^ WHITE_TO_MOVE;
    toggle_flag_key(hash, keys, WHITE_TO_MOVE_BIT);
    board.hash = hash;
}

// Takes back the newest recorded move, restoring bitboards and flags from the history
// and toggling the key of every bit that changes back. The undo stack must not be empty.
inline void unmake_move(Board& board) {
    assert(!board.undo_stack.empty());
    const UndoRecord record = board.undo_stack.back();
    board.undo_stack.pop_back();
    const ZobristTables& keys = *board.keys;
    PositionHash hash = board.hash;

    for (Bitboard diff = board.flags ^ record.prev_flags; diff;)
        toggle_flag_key(hash, keys, pop_lsb(diff));
    board.flags = record.prev_flags;

    for (unsigned changed = record.changed; changed; changed &= changed - 1) {
        const Piece p = Piece(std::countr_zero(changed));
        std::vector<Bitboard>& stack = board.bitboard_history[p];
        VORLIN_CHECK(!stack.empty(), "bitboard history out of step with the undo stack");
        const Bitboard old = stack.back();
        stack.pop_back();
        for (Bitboard diff = board.bitboards[p] ^ old; diff;)
            toggle_piece_key(hash, keys, p, pop_lsb(diff));
        board.bitboards[p] = old;
    }
    board.hash = hash;
}

}  // namespace vorlin
