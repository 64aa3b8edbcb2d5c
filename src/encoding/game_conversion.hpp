// A recorded game replayed from its start for training data: each position moved from
// written in one encoding, each move numbered in one layout, and how the last position
// ends the game.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "chess_move/chess_move.hpp"
#include "rules/game.hpp"

namespace vorlin {

enum class PositionEncoding : std::uint8_t {
    NONE,       // no observations
    PLANES,     // PIECE_NB * SQUARE_NB bytes of 0 or 1: the twelve piece planes
    CHESS_V6,   // CHESS_V6_SIZE bytes, as write_game_chess_v6 gives them
    ALPHAZERO,  // ALPHAZERO_SIZE floats, as write_game_alphazero gives them
};

enum class MoveNumbering : std::uint8_t {
    VORLIN,     // absolute_policy_index
    ALPHAZERO,  // action_of, from the side to move
    LEELA,      // leela_index_in, from the side to move
};

// Where one game's records go, each pointer at the game's first position (null: not
// written). Exactly one of the observation pointers is used, by the encoding.
struct ConversionOutput {
    std::uint8_t* bytes = nullptr;  // PLANES, CHESS_V6
    float* floats = nullptr;        // ALPHAZERO
    std::int16_t* moves = nullptr;  // the index of each move
    std::uint8_t* turns = nullptr;  // 0 White to move, 1 Black
};

// The values of one position in an encoding.
std::size_t position_size(PositionEncoding encoding);

// Plays `moves` (coordinate moves, as parse_move gives them) on `game`, writing each
// position before a move and the move's index. Returns how the final position ends the
// game (Game::outcome() without claims: checkmate, stalemate, insufficient material, the
// seventy-five-move rule, fivefold repetition), or nullopt while it goes on. Fails,
// naming the ply, on a move that is not legal; the records before it are written then.
Result<std::optional<Outcome>> convert_game(Game& game, std::span<const ChessMove> moves,
                                            PositionEncoding encoding, MoveNumbering numbering,
                                            const ConversionOutput& out);

}  // namespace vorlin
