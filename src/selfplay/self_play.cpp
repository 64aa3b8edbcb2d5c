#include "selfplay/self_play.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "encoding/actions.hpp"
#include "encoding/game_observations.hpp"

namespace vorlin {

int move_layout_size(MoveLayout layout) {
    switch (layout) {
        case MoveLayout::VORLIN: return ABSOLUTE_POLICY_NB;
        case MoveLayout::ALPHAZERO: return ACTION_NB;
        case MoveLayout::LEELA: return LEELA_NB;
    }
    internal_error("unknown move layout", __FILE__, __LINE__);
}

int move_index(const Board& board, ChessMove legal, MoveLayout layout) {
    const Color us = side_to_move(board.flags);
    switch (layout) {
        case MoveLayout::VORLIN: return absolute_policy_index(legal);
        case MoveLayout::ALPHAZERO: return action_of(legal, us);
        case MoveLayout::LEELA: return leela_of(legal, us);
    }
    internal_error("unknown move layout", __FILE__, __LINE__);
}

int observation_size(SelfPlayEncoding encoding) {
    switch (encoding) {
        case SelfPlayEncoding::PLANES: return PIECE_PLANES_SIZE;
        case SelfPlayEncoding::PACKED_PLANES: return PACKED_PLANES_SIZE;
        case SelfPlayEncoding::CHESS_V6: return CHESS_V6_SIZE;
        case SelfPlayEncoding::ALPHAZERO: return ALPHAZERO_SIZE;
    }
    internal_error("unknown encoding", __FILE__, __LINE__);
}

void write_piece_planes(const Board& board, std::uint8_t* out) {
    for (int piece = 0; piece < PIECE_NB; ++piece) {
        const Bitboard bits = board.bitboards[std::size_t(piece)];
        for (int square = 0; square < SQUARE_NB; ++square)
            out[piece * SQUARE_NB + square] = std::uint8_t((bits >> square) & 1);
    }
}

void write_packed_planes(const Board& board, std::uint8_t* out) {
    for (int piece = 0; piece < PIECE_NB; ++piece) {
        const Bitboard bits = board.bitboards[std::size_t(piece)];
        for (int byte = 0; byte < 8; ++byte)
            out[piece * 8 + byte] = std::uint8_t(bits >> (8 * byte));
    }
}

namespace {

void write_observation(const Game& game, SelfPlayEncoding encoding, void* out, std::size_t row) {
    const auto offset = row * std::size_t(observation_size(encoding));
    switch (encoding) {
        case SelfPlayEncoding::PLANES:
            write_piece_planes(game.board(), static_cast<std::uint8_t*>(out) + offset);
            return;
        case SelfPlayEncoding::PACKED_PLANES:
            write_packed_planes(game.board(), static_cast<std::uint8_t*>(out) + offset);
            return;
        case SelfPlayEncoding::CHESS_V6:
            write_game_chess_v6(game, static_cast<std::uint8_t*>(out) + offset);
            return;
        case SelfPlayEncoding::ALPHAZERO:
            write_game_alphazero(game, static_cast<float*>(out) + offset);
            return;
    }
}

}  // namespace

SelfPlay::SelfPlay(const Game& start, SelfPlaySettings settings)
    : start_(start), settings_(settings) {}

void SelfPlay::add(std::int64_t number, const PythonRandom& random) {
    auto live = std::make_unique<LiveGame>(LiveGame{number, start_, random, {}});
    if (settings_.max_plies > 0) live->moves.reserve(std::size_t(settings_.max_plies));
    int ending, result;
    if (!over(*live, ending, result)) {
        live_.push_back(std::move(live));
        return;
    }
    finished_.push_back(
        FinishedGame{live->number, ending, result, std::move(live->game), std::move(live->moves)});
}

bool SelfPlay::over(LiveGame& live, int& ending, int& result) {
    if (const std::optional<Outcome> end = live.game.outcome(settings_.claim_draw)) {
        ending = int(end->termination);
        result = !end->winner ? 0 : *end->winner == WHITE ? 1 : -1;
        return true;
    }
    if (live.moves.size() >= std::size_t(std::max(settings_.max_plies, 0))) {
        ending = PLY_CAP;
        result = 0;
        return true;
    }
    return false;
}

void SelfPlay::play(LiveGame& live, ChessMove legal) {
    live.moves.push_back(std::int16_t(move_index(live.game.board(), legal, settings_.layout)));
    live.game.push(legal);
}

void SelfPlay::retire_finished() {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < live_.size(); ++i) {
        int ending, result;
        LiveGame& live = *live_[i];
        if (over(live, ending, result)) {
            finished_.push_back(FinishedGame{live.number, ending, result, std::move(live.game),
                                             std::move(live.moves)});
        } else {
            if (kept != i) live_[kept] = std::move(live_[i]);
            ++kept;
        }
    }
    live_.resize(kept);
}

void SelfPlay::step_random() {
    for (const std::unique_ptr<LiveGame>& game : live_) {
        LiveGame& live = *game;
        const MoveList& legal = live.game.legal_moves();
        VORLIN_CHECK(!legal.empty(), "a game in flight without legal moves");
        const ChessMove chosen = legal[live.random.below(std::uint32_t(legal.size()))];
        play(live, chosen);
    }
    retire_finished();
}

Result<void> SelfPlay::step(std::span<const std::int64_t> indices) {
    VORLIN_CHECK(indices.size() == live_.size(), "one index per game in flight");
    std::vector<ChessMove> chosen(live_.size());
    for (std::size_t row = 0; row < live_.size(); ++row) {
        Game& game = live_[row]->game;
        bool found = false;
        for (ChessMove m : game.legal_moves())
            if (move_index(game.board(), m, settings_.layout) == indices[row]) {
                chosen[row] = m;
                found = true;
                break;
            }
        if (!found)
            return value_failure("index " + std::to_string(indices[row]) +
                                 " names no legal move of game " +
                                 std::to_string(live_[row]->number));
    }
    for (std::size_t row = 0; row < live_.size(); ++row) play(*live_[row], chosen[row]);
    retire_finished();
    return {};
}

void SelfPlay::observe(SelfPlayEncoding encoding, void* out) {
    for (std::size_t row = 0; row < live_.size(); ++row)
        write_observation(live_[row]->game, encoding, out, row);
}

void SelfPlay::masks(std::uint8_t* out) {
    const auto size = std::size_t(move_layout_size(settings_.layout));
    std::memset(out, 0, live_.size() * size);
    for (std::size_t row = 0; row < live_.size(); ++row) {
        Game& game = live_[row]->game;
        for (ChessMove m : game.legal_moves())
            out[row * size + std::size_t(move_index(game.board(), m, settings_.layout))] = 1;
    }
}

void SelfPlay::write_record_observations(const FinishedGame& finished, SelfPlayEncoding encoding,
                                         void* out) const {
    Game game(start_);
    // The start's own moves, if it has any, come before the game's first position.
    const std::span<const ChessMove> moves = finished.game.moves().subspan(start_.moves().size());
    for (std::size_t ply = 0; ply < moves.size(); ++ply) {
        write_observation(game, encoding, out, ply);
        game.push(moves[ply]);
    }
}

}  // namespace vorlin
