// Many games of chess stepped together, each from its own start position, with the rules
// of game end that PettingZoo's chess_v6 applies: checkmate, stalemate, insufficient
// material, and the draws a player may claim (fifty moves, threefold repetition), each
// tested after every move. Actions are AlphaZero's 4672 indices from the side to move's
// view (encoding/actions.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "board/board.hpp"
#include "chess_move/chess_move.hpp"
#include "encoding/actions.hpp"
#include "encoding/observations.hpp"
#include "move_generator/attacks.hpp"
#include "move_generator/move_generator.hpp"
#include "rules/record.hpp"

namespace vorlin {

// The draws that end a game here: those a player may claim, as chess_v6 ends its games
// on can_claim_draw(); the automatic ones come later and so never apply.
constexpr DrawRules ENV_DRAW_RULES{.automatic = false, .claimed = true};

// Where a game starts, and starts again after a reset.
struct EnvStart {
    Bitboards bitboards;
    PositionFlags flags;
    PositionHash hash;
    int halfmove_clock;
    int fullmove_number;
};

// The most legal moves of any position of a game.
constexpr std::size_t MAX_LEGAL_MOVES = 256;

struct EnvGame {
    Board board;
    // The positions since the last capture or pawn move, and the counters.
    GameRecord record{RecordKeeping::FORGETFUL};
    PositionHistory history;  // the newest positions, as the observations show them
    int plies;                // moves played since the start
    MoveList legal;
    std::array<std::uint16_t, MAX_LEGAL_MOVES> actions;  // of `legal`, in the same order
    std::optional<Termination> end;  // CHECKMATE to THREEFOLD_REPETITION, or ILLEGAL_ACTION
    bool truncated;
    EnvStart start;

    bool over() const { return end || truncated; }
    GameCounters counters() const {
        return {plies, int(record.halfmove_clock()), int(record.fullmove_number())};
    }
};

// What one step did to one game.
struct StepResult {
    float white_reward;
    float black_reward;
    bool terminated;
    bool truncated;
};

class VectorEnvCore {
public:
    // max_plies 0: no limit. The tables must outlive the games. Throws std::bad_alloc.
    VectorEnvCore(const SliderTables& tables, std::size_t num_envs, int max_plies, bool auto_reset);

    std::size_t size() const { return size_; }
    int max_plies() const { return max_plies_; }
    bool auto_reset() const { return auto_reset_; }
    const EnvGame& game(std::size_t i) const { return games_[i]; }

    // Every game back to the standard start position, which becomes its start.
    void reset();
    // Back to the game's own start.
    void reset_game(std::size_t i) { reset_game(games_[i]); }
    // A new start for the game, which must be a valid position, and the game reset to it.
    // A start where the game is already over ends it at once (no legal move, or a draw
    // to claim).
    void restart_game(std::size_t i, const EnvStart& start);
    // The standard start position.
    const EnvStart& standard_start() const { return standard_; }
    // Ends a game that is not over with a loss for its side to move.
    void forfeit(std::size_t i);

    // Nothing when every game may take its action (a game that is over takes any);
    // otherwise the first game's fault. step_all would then play them all.
    Result<void> check_actions(std::span<const std::int64_t> actions) const;
    // Called with a game that has just ended, before auto_reset starts it again.
    using EndedGame = void (*)(const EnvGame& g, std::size_t i, void* context);
    // Plays checked actions, one per game, and writes one result per game. A game that
    // was over before stays as it is; one that ends here starts again with auto_reset,
    // after `ended` (when given) has seen its final position.
    void step_all(std::span<const std::int64_t> actions, std::span<StepResult> results,
                  EndedGame ended = nullptr, void* context = nullptr);
    // One game's move, which must be one of its legal actions; no reset follows.
    StepResult step_game(std::size_t i, std::int64_t action);

    // One byte per action: 1 for the legal moves of the game's current position (after
    // a claimed draw too, as chess_v6 shows them).
    void write_mask(std::size_t i, std::uint8_t* out) const;
    void write_masks(std::uint8_t* out) const;

    // The index of `action` among the game's legal moves, or -1.
    static int find_action(const EnvGame& g, std::int64_t action);

private:
    std::span<EnvGame> games() { return {games_.get(), size_}; }
    void reset_game(EnvGame& g);
    StepResult play(EnvGame& g, std::int64_t action);
    void find_legal_moves(EnvGame& g);
    void record_position(EnvGame& g);
    std::optional<Termination> ending(EnvGame& g) const;

    const SliderTables* tables_;
    EnvStart standard_;
    ZobristKeys keys_;
    std::unique_ptr<EnvGame[]> games_;  // a MoveList does not move
    std::size_t size_;
    int max_plies_;
    bool auto_reset_;
};

// Writes every game's mask into one buffer, step after step, clearing each row at the
// entries it set the time before instead of all ACTION_NB bytes. Only this writer may
// write the buffer; a buffer it has not written last is written in full first.
class MaskWriter {
public:
    // Throws std::bad_alloc.
    explicit MaskWriter(std::size_t num_envs);

    void write(const VectorEnvCore& core, std::uint8_t* out);

private:
    const std::uint8_t* out_ = nullptr;  // the buffer of the last write
    std::size_t size_;
    // Per game, the actions set in out_ (room for MAX_LEGAL_MOVES each) and their count.
    std::unique_ptr<std::uint16_t[]> set_;
    std::unique_ptr<std::uint16_t[]> counts_;
};

}  // namespace vorlin
