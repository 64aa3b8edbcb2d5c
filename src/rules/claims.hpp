// The draws a player may claim, shared by the game layer and the vectorised environment,
// which keep the positions already reached in their own ways.
#pragma once

#include <cstdint>

#include "board/board.hpp"
#include "board/make_move.hpp"
#include "move_generator/move_generator.hpp"

namespace vorlin {

// A capture or a pawn move, m being a legal move of the position: it resets the halfmove
// clock, and no position reached before it can come back after it.
inline bool is_zeroing(const Board& board, ChessMove m) {
    const Color us = side_to_move(board.flags);
    return contains(board.bitboards[make_piece(us, PAWN)], m.from()) ||
           contains(color_bb(board.bitboards, ~us), m.to());
}

// The fifty-move claim as python-chess allows it: a move is left with the clock at 100
// plies or more, or one that is neither a capture nor a pawn move takes it there.
inline bool can_claim_fifty_moves(const Board& board, const MoveList& legal,
                                  std::int64_t halfmove_clock) {
    if (halfmove_clock >= 100) return !legal.empty();
    if (halfmove_clock < 99) return false;
    for (ChessMove m : legal)
        if (!is_zeroing(board, m)) return true;
    return false;
}

// Whether one of `legal` brings back a position for the third time: `stood_twice(key)`
// says whether the position of that repetition key stood twice already. Only a move that
// is neither a capture nor a pawn move can; it makes no en-passant target, so the hash
// after it is its key. Each move is made and taken back, in history room reserved by the
// caller.
template <class StoodTwice>
bool brings_back_a_third_time(Board& board, const MoveList& legal, StoodTwice&& stood_twice) {
    for (ChessMove m : legal) {
        if (is_zeroing(board, m)) continue;
        make_move(board, m);
        const std::uint64_t key = board.hash.hash64;
        unmake_move(board);
        if (stood_twice(key)) return true;
    }
    return false;
}

}  // namespace vorlin
