// Legal move generation: pseudo-legal moves in a fixed order, then a filter that keeps
// the moves after which the mover's king is not attacked.
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "board/board.hpp"
#include "chess_move/chess_move.hpp"
#include "move_generator/attacks.hpp"

namespace vorlin {

// The most legal moves of a plain placement (one piece at most on each square) with n
// pieces of the side to move. Each piece has at most 27 (a queen): 27n. Each of the
// 64 - n squares they do not hold is reached only from the nearest piece in each of the
// eight directions and from the eight knight squares, so by 16 moves at most, and on
// the last rank by 9 more (three pawns promoting, four moves each): 16(64 - n) + 8 * 9.
constexpr std::size_t most_plain_moves() {
    std::size_t most = 0;
    for (std::size_t n = 1; n <= 64; ++n)
        most = std::max(most, std::min(27 * n, 16 * (64 - n) + 8 * 9));
    return most;
}

inline constexpr std::size_t MOST_PLAIN_MOVES = most_plain_moves();
static_assert(MOST_PLAIN_MOVES == 680);

// A list of moves in an inline buffer that moves to the heap only when a position
// needs more room. Legal generation in a plain placement never does: the buffer holds
// MOST_PLAIN_MOVES and the eight slots a 16-byte row of moves may write past the last
// move kept. Elsewhere generation reserves room for the most moves its pieces could
// have, which stays inline up to 18 pieces of the side to move.
class MoveList {
public:
    MoveList() = default;
    MoveList(const MoveList&) = delete;
    MoveList& operator=(const MoveList&) = delete;

    void push_back(ChessMove m) {
        if (size_ == capacity_) grow(1);
        data_[size_++] = m;
    }
    // Room for n more moves, so that push_if needs no check.
    void reserve_more(std::size_t n) {
        if (capacity_ - size_ < n) grow(n);
    }
    // Appends m when `keep` holds, without a branch; needs room from reserve_more.
    void push_if(ChessMove m, bool keep) {
        assert(size_ < capacity_);
        data_[size_] = m;
        size_ += keep;
    }
    // Takes in the moves written past the end, up to `end`, after reserve_more.
    void resize_up_to(const ChessMove* end) {
        assert(end >= data_ + size_ && end <= data_ + capacity_);
        size_ = std::size_t(end - data_);
    }
    void clear() { size_ = 0; }
    void resize_down(std::size_t n) { size_ = n; }

    static constexpr std::size_t INLINE_CAPACITY = MOST_PLAIN_MOVES + 8;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    ChessMove operator[](std::size_t i) const { return data_[i]; }
    ChessMove* begin() { return data_; }
    ChessMove* end() { return data_ + size_; }
    const ChessMove* begin() const { return data_; }
    const ChessMove* end() const { return data_ + size_; }

private:
    void grow(std::size_t more);

    std::array<ChessMove, INLINE_CAPACITY> inline_;
    std::unique_ptr<ChessMove[]> heap_;
    ChessMove* data_ = inline_.data();
    std::size_t size_ = 0;
    std::size_t capacity_ = INLINE_CAPACITY;
};

// Pseudo-legal moves in generation order: king (castling last), knights, pawns,
// rook-like, bishop-like.
void pseudo_legal_moves(const SliderTables& tables, const Board& board, MoveList& moves);

// The legal moves of the position, in generation order. Moves whose verdict pins and
// checks cannot settle are made, tested and unmade; the board ends exactly as it
// started. When the side to move has no king, every pseudo-legal move is kept. Throws
// std::bad_alloc before touching the board.
void legal_moves(const SliderTables& tables, Board& board, MoveList& moves);

// The make, test and unmake filter on one move.
bool keeps_king_safe(const SliderTables& tables, Board& board, ChessMove m);

// Leaf count of the move tree to `depth`; with bulk counting the last ply counts moves
// instead of making them.
std::uint64_t perft(const SliderTables& tables, Board& board, int depth, bool bulk = true);

}  // namespace vorlin
