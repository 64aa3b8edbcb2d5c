// The record of a game that decides its end: the repetition key, halfmove clock and
// occurrence count of every position since the start (or since the last capture or pawn
// move, for a keeper that forgets), the fullmove number, and the one set of rules for
// the end of a game and for the draws a player may claim.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "board/board.hpp"
#include "move_generator/attacks.hpp"
#include "move_generator/move_generator.hpp"

namespace vorlin {

// How a game ended, named as python-chess names its terminations, then the two ends that
// come from outside the rules: a ply cap, and a forfeit for an illegal action. The
// numbers are stored in shards (game_ending): new names go at the end.
enum class Termination : std::uint8_t {
    CHECKMATE,
    STALEMATE,
    INSUFFICIENT_MATERIAL,
    SEVENTYFIVE_MOVES,
    FIVEFOLD_REPETITION,
    FIFTY_MOVES,
    THREEFOLD_REPETITION,
    PLY_CAP,
    ILLEGAL_ACTION,
};
constexpr int TERMINATION_NB = 9;
constexpr std::array<const char*, TERMINATION_NB> TERMINATION_NAMES = {
    "CHECKMATE",           "STALEMATE",   "INSUFFICIENT_MATERIAL", "SEVENTYFIVE_MOVES",
    "FIVEFOLD_REPETITION", "FIFTY_MOVES", "THREEFOLD_REPETITION",  "PLY_CAP",
    "ILLEGAL_ACTION",
};

struct Outcome {
    Termination termination;
    std::optional<Color> winner;  // the side that gave checkmate
    bool operator==(const Outcome&) const = default;
};

// The end of a game whose side to move has no legal move.
inline Outcome end_without_moves(bool check, Color us) {
    if (check) return {Termination::CHECKMATE, ~us};
    return {Termination::STALEMATE, {}};
}

// Which draws end the game. python-chess ends it at seventy-five moves and fivefold
// repetition by itself; the fifty-move and threefold draws only when claimed.
struct DrawRules {
    bool automatic = true;
    bool claimed = false;
};

// Which positions a record keeps: all of them, so that moves can be taken back, or
// those since the last capture or pawn move, with the counters of the current one only.
enum class RecordKeeping : std::uint8_t { POPPABLE, FORGETFUL };

class GameRecord {
public:
    explicit GameRecord(RecordKeeping keeping = RecordKeeping::POPPABLE) : keeping_(keeping) {}

    // Starts again at a position of repetition key `key`.
    void start(std::uint64_t key, std::uint32_t halfmove_clock, std::uint32_t fullmove_number);
    // Room for one more position, so that push cannot throw. Throws std::bad_alloc.
    void reserve_one();
    void reserve(std::size_t positions);
    // The position that a move of `mover` reached; `zeroing`: a capture or a pawn move.
    // Needs room (reserve_one). A forgetful record forgets the positions before a
    // capture or pawn move here: none of them can come again.
    void push(std::uint64_t key, bool zeroing, Color mover);
    // Takes the newest position back; the record must be poppable, with a position
    // before it.
    void pop(Color mover);

    std::uint32_t halfmove_clock() const { return now_.clock; }
    std::uint32_t fullmove_number() const { return fullmove_number_; }
    // The positions kept, the current one included.
    std::size_t size() const { return keys_.size(); }
    // How often the current position has occurred, itself included.
    int repetitions() const { return now_.occurrences; }
    // How often the kept position `index` had occurred by then, itself included; any
    // index for a poppable record, the newest for a forgetful one.
    int occurrences_at(std::size_t index) const;

    // The halfmove clock is at least 100, or a legal move that is no capture or pawn
    // move brings it there. `legal` are the current position's legal moves.
    bool can_claim_fifty_moves(const Board& board, const MoveList& legal) const;
    // The position occurred three times, or a legal move reaches one that occurred
    // twice. Each candidate move is made and taken back in history room that the caller
    // has reserved.
    bool can_claim_threefold_repetition(Board& board, const MoveList& legal) const;
    // The end of the game at the current position in python-chess's order of
    // precedence, or nullopt while it goes on.
    std::optional<Outcome> outcome(const SliderTables& tables, Board& board, const MoveList& legal,
                                   DrawRules rules) const;

private:
    struct PositionCounters {
        std::uint32_t clock;        // the halfmove clock
        std::uint16_t occurrences;  // this time included
        // Bit c: a position with colour c to move, since the last capture or pawn move,
        // had stood before.
        std::uint8_t repeated_sides;
    };
    // How many of the kept positions at newest, newest - 2, ... back to the last capture
    // or pawn move before `newest` (its halfmove clock) have `key`.
    int count_key(std::uint64_t key, std::size_t newest, std::uint32_t clock) const;

    std::vector<std::uint64_t> keys_;        // keys_[i]: the kept position i
    std::vector<PositionCounters> earlier_;  // poppable: those of the positions before now
    PositionCounters now_{0, 1, 0};          // the current position's
    std::uint32_t fullmove_number_ = 1;
    RecordKeeping keeping_;
};

// Inline: the environment pushes a position in each game at each step.
inline void GameRecord::reserve_one() {
    if (keys_.size() == keys_.capacity()) keys_.reserve(2 * keys_.size() + 16);
    if (keeping_ == RecordKeeping::POPPABLE && earlier_.size() == earlier_.capacity())
        earlier_.reserve(2 * earlier_.size() + 16);
}

inline void GameRecord::push(std::uint64_t key, bool zeroing, Color mover) {
    const bool poppable = keeping_ == RecordKeeping::POPPABLE;
    VORLIN_CHECK(
        keys_.size() < keys_.capacity() && (!poppable || earlier_.size() < earlier_.capacity()),
        "a game record without room");
    if (poppable) earlier_.push_back(now_);
    if (zeroing && !poppable) keys_.clear();
    keys_.push_back(key);
    const std::uint32_t clock = zeroing ? 0 : now_.clock + 1;
    const auto occurrences = std::uint16_t(count_key(key, keys_.size() - 1, clock));
    const auto side_bit = std::uint8_t(1u << unsigned(~mover));
    const auto repeated = (zeroing ? 0 : now_.repeated_sides) | (occurrences >= 2 ? side_bit : 0);
    now_ = {clock, occurrences, std::uint8_t(repeated)};
    fullmove_number_ += mover == BLACK;
}

inline int GameRecord::count_key(std::uint64_t key, std::size_t newest, std::uint32_t clock) const {
    // Positions before the last capture or pawn move cannot come again.
    const std::size_t oldest = newest > clock ? newest - clock : 0;
    int found = 0;
    for (std::size_t i = newest; i >= oldest && i <= newest; i -= 2) found += keys_[i] == key;
    return found;
}

}  // namespace vorlin
