#include "rules/record.hpp"

#include "rules/claims.hpp"
#include "rules/rules.hpp"

namespace vorlin {

void GameRecord::start(std::uint64_t key, std::uint32_t halfmove_clock,
                       std::uint32_t fullmove_number) {
    keys_.clear();
    earlier_.clear();
    keys_.push_back(key);
    now_ = {halfmove_clock, 1, 0};
    fullmove_number_ = fullmove_number;
}

void GameRecord::reserve(std::size_t positions) {
    keys_.reserve(positions);
    if (keeping_ == RecordKeeping::POPPABLE) earlier_.reserve(positions);
}

void GameRecord::pop(Color mover) {
    VORLIN_CHECK(keeping_ == RecordKeeping::POPPABLE && !earlier_.empty(),
                 "a game record popped past its start, or one that forgets");
    keys_.pop_back();
    now_ = earlier_.back();
    earlier_.pop_back();
    fullmove_number_ -= mover == BLACK;
}

int GameRecord::occurrences_at(std::size_t index) const {
    VORLIN_CHECK(index < keys_.size(), "a position beyond the game's record");
    if (index + 1 == keys_.size()) return now_.occurrences;
    VORLIN_CHECK(keeping_ == RecordKeeping::POPPABLE, "an earlier position of a forgetful record");
    return earlier_[index].occurrences;
}

bool GameRecord::can_claim_fifty_moves(const Board& board, const MoveList& legal) const {
    return vorlin::can_claim_fifty_moves(board, legal, halfmove_clock());
}

bool GameRecord::can_claim_threefold_repetition(Board& board, const MoveList& legal) const {
    if (now_.occurrences >= 3) return true;
    // A move that brings a position back is no capture or pawn move, and reaches one of
    // the other side to move that stood twice since the last such move.
    const Color them = ~side_to_move(board.flags);
    if (!(now_.repeated_sides & (1u << unsigned(them)))) return false;
    // A repeated position since the last capture or pawn move: the last move was
    // neither, and the position before this one had the clock one lower.
    const std::size_t before = keys_.size() - 2;
    const std::uint32_t clock = now_.clock - 1;
    return brings_back_a_third_time(
        board, legal, [&](std::uint64_t key) { return count_key(key, before, clock) >= 2; });
}

std::optional<Outcome> GameRecord::outcome(const SliderTables& tables, Board& board,
                                           const MoveList& legal, DrawRules rules) const {
    const Color us = side_to_move(board.flags);
    // Checkmate comes before insufficient material, stalemate after it.
    const bool no_moves = legal.empty();
    const bool check = no_moves && is_check(tables, board.bitboards, us);
    if (check) return end_without_moves(true, us);
    if (is_insufficient_material(board.bitboards))
        return Outcome{Termination::INSUFFICIENT_MATERIAL, {}};
    if (no_moves) return end_without_moves(false, us);
    if (rules.automatic) {
        if (halfmove_clock() >= 150) return Outcome{Termination::SEVENTYFIVE_MOVES, {}};
        if (repetitions() >= 5) return Outcome{Termination::FIVEFOLD_REPETITION, {}};
    }
    if (rules.claimed) {
        if (can_claim_fifty_moves(board, legal)) return Outcome{Termination::FIFTY_MOVES, {}};
        if (can_claim_threefold_repetition(board, legal))
            return Outcome{Termination::THREEFOLD_REPETITION, {}};
    }
    return std::nullopt;
}

}  // namespace vorlin
