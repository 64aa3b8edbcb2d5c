#include "rules/record.hpp"

#include "rules/claims.hpp"
#include "rules/rules.hpp"

namespace vorlin {

void GameRecord::start(std::uint64_t key, std::uint32_t halfmove_clock,
                       std::uint32_t fullmove_number) {
    entries_.clear();
    entries_.push_back({key, halfmove_clock, 1, 0});
    fullmove_number_ = fullmove_number;
}

void GameRecord::reserve_one() {
    if (entries_.size() == entries_.capacity()) entries_.reserve(2 * entries_.size() + 16);
}

void GameRecord::push(std::uint64_t key, bool zeroing, Color mover) {
    VORLIN_CHECK(entries_.size() < entries_.capacity(), "a game record without room");
    const Entry& before = entries_.back();
    const std::uint32_t clock = zeroing ? 0 : before.clock + 1;
    entries_.push_back({key, clock, 1, 0});
    Entry& now = entries_.back();
    now.occurrences = std::uint16_t(count_key(key, entries_.size() - 1));
    const auto side_bit = std::uint8_t(1u << unsigned(~mover));
    now.repeated_sides =
        std::uint8_t((zeroing ? 0 : before.repeated_sides) | (now.occurrences >= 2 ? side_bit : 0));
    fullmove_number_ += mover == BLACK;
}

void GameRecord::pop(Color mover) {
    VORLIN_CHECK(entries_.size() > 1, "a game record popped past its start");
    entries_.pop_back();
    fullmove_number_ -= mover == BLACK;
}

void GameRecord::forget_unrepeatable() {
    if (entries_.size() < 2 || entries_.back().clock != 0) return;
    entries_.erase(entries_.begin(), entries_.end() - 1);
}

int GameRecord::count_key(std::uint64_t key, std::size_t newest) const {
    // Positions before the last capture or pawn move cannot come again.
    const std::uint32_t clock = entries_[newest].clock;
    const std::size_t oldest = newest > clock ? newest - clock : 0;
    int found = 0;
    for (std::size_t i = newest; i >= oldest && i <= newest; i -= 2)
        found += entries_[i].key == key;
    return found;
}

int GameRecord::occurrences_at(std::size_t index) const {
    VORLIN_CHECK(index < entries_.size(), "a position beyond the game's record");
    return entries_[index].occurrences;
}

bool GameRecord::can_claim_fifty_moves(const Board& board, const MoveList& legal) const {
    return vorlin::can_claim_fifty_moves(board, legal, halfmove_clock());
}

bool GameRecord::can_claim_threefold_repetition(Board& board, const MoveList& legal) const {
    const Entry& now = entries_.back();
    if (now.occurrences >= 3) return true;
    // A move that brings a position back is no capture or pawn move, and reaches one of
    // the other side to move that stood twice since the last such move.
    const Color them = ~side_to_move(board.flags);
    if (!(now.repeated_sides & (1u << unsigned(them)))) return false;
    const std::size_t before = entries_.size() - 2;
    return brings_back_a_third_time(board, legal,
                                    [&](std::uint64_t key) { return count_key(key, before) >= 2; });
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
