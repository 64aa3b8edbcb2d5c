// The games in flight of one self-play worker: each game played from one start position
// with its own generator, one move per game per step, ended by the rules of the game (and
// a draw claim when asked) or the ply cap, and recorded as a shard needs it: the move
// index of every position in the run's move layout, and its observations once the game is
// over. Moves come either from the games' own generators (a uniformly random legal move,
// drawn as Python's random.choice draws it) or from the caller, one index per game.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "encoding/observations.hpp"
#include "rules/game.hpp"
#include "selfplay/python_random.hpp"

namespace vorlin {

enum class MoveLayout : std::uint8_t { VORLIN, ALPHAZERO, LEELA };
// The number of indices of a layout.
int move_layout_size(MoveLayout layout);
// The index of a legal move of the board's side to move (castling flagged as the
// generator flags it); every legal move has one in each layout.
int move_index(const Board& board, ChessMove legal, MoveLayout layout);

// How positions are shown: piece planes (12 x 64 bytes, plane P N B R Q K p n b r q k,
// square a1 = 0), chess_v6's bytes or AlphaZero's floats.
enum class SelfPlayEncoding : std::uint8_t { PLANES, CHESS_V6, ALPHAZERO };
constexpr int PIECE_PLANES_SIZE = PIECE_NB * SQUARE_NB;
// The elements (bytes, or floats for AlphaZero) of one position's observation.
int observation_size(SelfPlayEncoding encoding);
// The planes of one position's observation.
int plane_count(SelfPlayEncoding encoding);

// The compact form of observations that shards keep, by plane: the `bits` planes square
// by square (64 bits in 8 bytes, least significant first, as NumPy's packbits with
// bitorder "little" packs), the `flags` planes, constant over the board, one bit each,
// and the `scalars` planes, numbers constant over the board, as int32.
struct CompactPlanes {
    std::vector<int> bits, flags, scalars;
    std::size_t packed_bytes() const { return bits.size() * 8; }
    std::size_t flag_bytes() const { return (flags.size() + 7) / 8; }
};
// Fails unless every plane named is one of the encoding's.
Result<void> check_compact(SelfPlayEncoding encoding, const CompactPlanes& compact);

struct SelfPlaySettings {
    MoveLayout layout = MoveLayout::VORLIN;
    int max_plies = 512;
    bool claim_draw = false;
    SelfPlayEncoding encoding = SelfPlayEncoding::PLANES;
    CompactPlanes compact;  // checked with check_compact
};

struct FinishedGame {
    std::int64_t number;
    Termination ending;               // PLY_CAP when the ply cap stopped it
    int result;                       // from White's side: 1, -1 or 0
    Game game;                        // as it ended, its moves from the start
    std::vector<std::int16_t> moves;  // the layout index of each move
};

class SelfPlay {
public:
    // Every game starts as `start` does (a copy). Throws std::bad_alloc.
    SelfPlay(const Game& start, SelfPlaySettings settings);

    const SelfPlaySettings& settings() const { return settings_; }
    const Game& start() const { return start_; }

    // Puts a game in flight after the others, or among the finished games at once when
    // its first position is already over.
    void add(std::int64_t number, const PythonRandom& random);

    // The games in flight, in the order they were added.
    std::size_t live_count() const { return live_.size(); }
    Game& live_game(std::size_t row) { return live_[row]->game; }
    std::int64_t live_number(std::size_t row) const { return live_[row]->number; }

    // One uniformly random legal move in every game in flight, from each game's generator.
    void step_random();
    // One move in every game in flight: indices[row] in the layout for live_game(row).
    // Fails, naming the row and changing nothing, when an index names no legal move.
    Result<void> step(std::span<const std::int64_t> indices);

    // Row after row, the observations of the games in flight (observation_size
    // elements each) and their legal moves as masks (move_layout_size bytes each).
    void observe(void* out);
    void masks(std::uint8_t* out);

    // The games finished since the last clear_finished(), in the order they ended.
    std::span<const FinishedGame> finished() const { return finished_; }
    void clear_finished() { finished_.clear(); }

    // The compact observations of every position a finished game moved from, oldest
    // first: plies times the compact form's packed bytes, flag bytes and scalars.
    void write_record(const FinishedGame& game, std::uint8_t* packed, std::uint8_t* flags,
                      std::int32_t* scalars);

private:
    struct LiveGame {
        std::int64_t number;
        Game game;
        PythonRandom random;
        std::vector<std::int16_t> moves;
    };

    // Plays a legal move in a live game and records its index.
    void play(LiveGame& live, ChessMove legal);
    // Moves the games that are over, in order, to the finished ones.
    void retire_finished();
    // Whether the game is over, and then how.
    bool over(LiveGame& live, Termination& ending, int& result);

    Game start_;
    SelfPlaySettings settings_;
    std::vector<std::unique_ptr<LiveGame>> live_;  // a Game cannot be assigned
    std::vector<FinishedGame> finished_;
    std::vector<ChessMove> chosen_;     // the moves of a step, before any is played
    std::vector<float> scratch_;        // one observation, as floats
    std::vector<std::uint64_t> words_;  // its bit planes
    std::vector<std::int16_t> bit_of_;  // the bit plane of each of its cells, or -1
};

// Piece planes of a board: PIECE_PLANES_SIZE bytes of 0 or 1.
void write_piece_planes(const Board& board, std::uint8_t* out);

}  // namespace vorlin
