#include "env/vector_env.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "board/make_move.hpp"
#include "move_generator/move_generator.hpp"
#include "rules/claims.hpp"
#include "rules/rules.hpp"

namespace vorlin {

namespace {

// The env never takes a move back, so the undo records are dropped after every move.
void forget_undo_records(Board& board) { board.history.clear(); }

}  // namespace

VectorEnvCore::VectorEnvCore(const SliderTables& tables, std::size_t num_envs, int max_plies,
                             bool auto_reset)
    : tables_(&tables),
      games_(std::make_unique<EnvGame[]>(num_envs)),
      size_(num_envs),
      max_plies_(max_plies),
      auto_reset_(auto_reset) {
    Result<Board> start = board_from_fen(START_FEN);
    VORLIN_CHECK(start.has_value(), "the start position does not read");
    standard_ = {start->bitboards, start->flags, start->hash, 0, 1};
    keys_ = start->keys;
    for (EnvGame& g : games()) {
        g.board.keys = keys_;
        g.start = standard_;
        // The record forgets what came before the last capture or pawn move, and a
        // claim ends the game by the time the clock reaches 100: 101 positions at most.
        g.record.reserve(101);
        reserve_history(g.board);
        reset_game(g);
    }
}

void VectorEnvCore::reset() {
    for (EnvGame& g : games()) {
        g.start = standard_;
        reset_game(g);
    }
}

void VectorEnvCore::restart_game(std::size_t i, const EnvStart& start) {
    EnvGame& g = games_[i];
    g.start = start;
    g.start.hash = full_hash(start.bitboards, start.flags, *keys_);
    reset_game(g);
}

void VectorEnvCore::reset_game(EnvGame& g) {
    forget_undo_records(g.board);
    g.board.bitboards = g.start.bitboards;
    g.board.flags = g.start.flags;
    g.board.hash = g.start.hash;
    g.plies = 0;
    g.end.reset();
    g.truncated = false;
    g.history.clear();
    find_legal_moves(g);
    g.record.start(repetition_key(g.board, g.legal), std::uint32_t(g.start.halfmove_clock),
                   std::uint32_t(g.start.fullmove_number));
    record_position(g);
    // Nothing to judge at the standard start; any other may be over already.
    if (g.board.bitboards != standard_.bitboards || g.board.flags != standard_.flags ||
        g.start.halfmove_clock != 0)
        g.end = ending(g);
}

void VectorEnvCore::forfeit(std::size_t i) {
    EnvGame& g = games_[i];
    if (!g.over()) g.end = Termination::ILLEGAL_ACTION;
}

void VectorEnvCore::find_legal_moves(EnvGame& g) {
    g.legal.clear();
    legal_moves(*tables_, g.board, g.legal);
    VORLIN_CHECK(g.legal.size() <= MAX_LEGAL_MOVES, "more legal moves than any game position has");
    const Color us = side_to_move(g.board.flags);
    for (std::size_t k = 0; k < g.legal.size(); ++k) {
        const int action = action_of(g.legal[k], us);
        VORLIN_CHECK(action >= 0, "a legal move without an action");
        g.actions[k] = std::uint16_t(action);
    }
}

void VectorEnvCore::record_position(EnvGame& g) {
    const auto occurrences = std::uint16_t(g.record.repetitions());
    g.history.push({g.board.bitboards, g.board.flags, occurrences});
}

std::optional<Termination> VectorEnvCore::ending(EnvGame& g) const {
    // Room is reserved for the claim's moves: the records are dropped after each move.
    const std::optional<Outcome> end = g.record.outcome(*tables_, g.board, g.legal, ENV_DRAW_RULES);
    if (!end) return std::nullopt;
    return end->termination;
}

Result<void> VectorEnvCore::check_actions(std::span<const std::int64_t> actions) const {
    if (actions.size() != size_)
        return value_failure("expected " + std::to_string(size_) + " actions, got " +
                             std::to_string(actions.size()));
    for (std::size_t i = 0; i < size_; ++i) {
        const EnvGame& g = games_[i];
        if (g.over() || find_action(g, actions[i]) >= 0) continue;
        std::string message =
            "action " + std::to_string(actions[i]) + " of game " + std::to_string(i);
        if (actions[i] < 0 || actions[i] >= ACTION_NB)
            message += " is outside 0.." + std::to_string(ACTION_NB - 1);
        else
            message += " is not a legal move there";
        return value_failure(std::move(message));
    }
    return {};
}

int VectorEnvCore::find_action(const EnvGame& g, std::int64_t action) {
    for (std::size_t k = 0; k < g.legal.size(); ++k)
        if (g.actions[k] == action) return int(k);
    return -1;
}

StepResult VectorEnvCore::play(EnvGame& g, std::int64_t action) {
    const int k = find_action(g, action);
    VORLIN_CHECK(k >= 0, "an unchecked action");
    const ChessMove m = g.legal[std::size_t(k)];
    const Color mover = side_to_move(g.board.flags);
    const bool zeroing = is_zeroing(g.board, m);
    make_move(g.board, m);
    forget_undo_records(g.board);
    g.plies += 1;
    find_legal_moves(g);
    g.record.reserve_one();  // nothing to do: room for every position is reserved
    g.record.push(repetition_key(g.board, g.legal), zeroing, mover);
    record_position(g);

    StepResult r{0, 0, false, false};
    g.end = ending(g);
    if (g.end == Termination::CHECKMATE) {
        r.white_reward = mover == WHITE ? 1.0f : -1.0f;
        r.black_reward = -r.white_reward;
    }
    r.terminated = g.end.has_value();
    g.truncated = !r.terminated && max_plies_ > 0 && g.plies >= max_plies_;
    r.truncated = g.truncated;
    return r;
}

StepResult VectorEnvCore::step_game(std::size_t i, std::int64_t action) {
    return play(games_[i], action);
}

void VectorEnvCore::step_all(std::span<const std::int64_t> actions, std::span<StepResult> results,
                             EndedGame ended, void* context) {
    VORLIN_CHECK(actions.size() == size_ && results.size() == size_, "a batch of the wrong length");
    for (std::size_t i = 0; i < size_; ++i) {
        EnvGame& g = games_[i];
        if (g.over()) {
            results[i] = {0, 0, g.end.has_value(), g.truncated};
            continue;
        }
        results[i] = play(g, actions[i]);
        if (!g.over()) continue;
        if (ended) ended(g, i, context);
        if (auto_reset_) reset_game(g);
    }
}

void VectorEnvCore::write_mask(std::size_t i, std::uint8_t* out) const {
    std::memset(out, 0, ACTION_NB);
    const EnvGame& g = games_[i];
    for (std::size_t k = 0; k < g.legal.size(); ++k) out[g.actions[k]] = 1;
}

void VectorEnvCore::write_masks(std::uint8_t* out) const {
    for (std::size_t i = 0; i < size_; ++i) write_mask(i, out + i * ACTION_NB);
}

MaskWriter::MaskWriter(std::size_t num_envs)
    : size_(num_envs),
      set_(std::make_unique<std::uint16_t[]>(num_envs * MAX_LEGAL_MOVES)),
      counts_(std::make_unique<std::uint16_t[]>(num_envs)) {}

void MaskWriter::write(const VectorEnvCore& core, std::uint8_t* out) {
    VORLIN_CHECK(core.size() == size_, "a mask writer for another number of games");
    if (out != out_) {
        std::memset(out, 0, size_ * ACTION_NB);
        std::fill(counts_.get(), counts_.get() + size_, std::uint16_t(0));
        out_ = out;
    }
    for (std::size_t i = 0; i < size_; ++i) {
        std::uint8_t* row = out + i * ACTION_NB;
        std::uint16_t* set = set_.get() + i * MAX_LEGAL_MOVES;
        for (std::size_t k = 0; k < counts_[i]; ++k) row[set[k]] = 0;
        const EnvGame& g = core.game(i);
        const std::size_t count = g.legal.size();
        for (std::size_t k = 0; k < count; ++k) row[g.actions[k]] = 1;
        std::copy_n(g.actions.begin(), count, set);
        counts_[i] = std::uint16_t(count);
    }
}

}  // namespace vorlin
