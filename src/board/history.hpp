// The undo history of a board: one undo record per move made, and a stack per piece of
// the bitboards the moves replaced.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/types.hpp"

namespace vorlin {

struct UndoRecord {
    PositionFlags prev_flags;
    std::uint16_t changed;  // bit i: the move pushed one value on the bitboard stack of piece i
    bool operator==(const UndoRecord&) const = default;
};

// A move pushes at most one value on each piece's stack, so no piece stack outgrows the
// undo stack: all thirteen share one capacity, and room for one more undo record is
// room for one more value everywhere. Pushes check nothing; grow() makes the room.
class MoveHistory {
public:
    MoveHistory() = default;
    MoveHistory(const MoveHistory& other);
    MoveHistory(MoveHistory&& other) noexcept { take(other); }
    MoveHistory& operator=(const MoveHistory& other);
    MoveHistory& operator=(MoveHistory&& other) noexcept {
        if (this != &other) take(other);
        return *this;
    }
    ~MoveHistory() = default;

    // Moves recorded, and moves that fit before the next grow().
    std::size_t size() const { return std::size_t(undo_top_ - undo_.get()); }
    bool empty() const { return undo_top_ == undo_.get(); }
    std::size_t capacity() const { return capacity_; }
    bool full() const { return undo_top_ == undo_end_; }

    // Oldest first.
    std::span<const UndoRecord> undo_records() const { return {undo_.get(), size()}; }
    std::span<const Bitboard> bitboards(Piece p) const {
        return {bottom(p), std::size_t(tops_[p] - bottom(p))};
    }

    // Room for at least one more move. Throws std::bad_alloc with nothing changed.
    void grow();
    // Forgets every move; clear() keeps the memory, release() gives it back.
    void clear();
    void release() { *this = MoveHistory(); }

    void push(UndoRecord record) {
        assert(!full());
        *undo_top_++ = record;
    }
    void push(Piece p, Bitboard old) {
        assert(tops_[p] < bottom(p) + capacity_);
        *tops_[p]++ = old;
    }
    UndoRecord pop() {
        assert(!empty());
        return *--undo_top_;
    }
    bool has_bitboard(Piece p) const { return tops_[p] != bottom(p); }
    Bitboard pop(Piece p) {
        assert(has_bitboard(p));
        return *--tops_[p];
    }

private:
    explicit MoveHistory(std::size_t capacity);
    Bitboard* bottom(Piece p) const { return bitboards_.get() + p * capacity_; }
    // Copies other's moves into this history, which has room for them.
    void assign(const MoveHistory& other);
    void take(MoveHistory& other) noexcept;

    std::array<Bitboard*, PIECE_NB> tops_{};  // one past the newest value of each piece
    UndoRecord* undo_top_ = nullptr;
    UndoRecord* undo_end_ = nullptr;
    std::size_t capacity_ = 0;
    std::unique_ptr<UndoRecord[]> undo_;
    std::unique_ptr<Bitboard[]> bitboards_;  // piece p's stack from p * capacity_ on
};

}  // namespace vorlin
