#include "encoding/game_conversion.hpp"

#include <cstring>
#include <string>

#include "encoding/actions.hpp"
#include "encoding/game_observations.hpp"

namespace vorlin {

namespace {

int move_index(const Board& board, ChessMove m, MoveNumbering numbering) {
    switch (numbering) {
        case MoveNumbering::VORLIN: return absolute_policy_index(m);
        case MoveNumbering::ALPHAZERO: return action_of(m, side_to_move(board.flags));
        case MoveNumbering::LEELA: return leela_index_in(board.bitboards, board.flags, m);
    }
    return -1;
}

void write_position(const Game& game, PositionEncoding encoding, const ConversionOutput& out,
                    std::size_t ply) {
    const std::size_t size = position_size(encoding);
    switch (encoding) {
        case PositionEncoding::NONE: return;
        case PositionEncoding::PLANES: {
            const Planes planes = unpack_planes(game.board().bitboards);
            std::memcpy(out.bytes + ply * size, planes.data(), planes.size());
            return;
        }
        case PositionEncoding::CHESS_V6: write_game_chess_v6(game, out.bytes + ply * size); return;
        case PositionEncoding::ALPHAZERO:
            write_game_alphazero(game, out.floats + ply * size);
            return;
    }
}

Failure at_ply(std::size_t ply, const Failure& failure) {
    return {failure.kind, "ply " + std::to_string(ply + 1) + ": " + failure.message};
}

}  // namespace

std::size_t position_size(PositionEncoding encoding) {
    switch (encoding) {
        case PositionEncoding::NONE: return 0;
        case PositionEncoding::PLANES: return std::size_t(PIECE_NB * SQUARE_NB);
        case PositionEncoding::CHESS_V6: return std::size_t(CHESS_V6_SIZE);
        case PositionEncoding::ALPHAZERO: return std::size_t(ALPHAZERO_SIZE);
    }
    return 0;
}

Result<std::optional<Outcome>> convert_game(Game& game, std::span<const ChessMove> moves,
                                            PositionEncoding encoding, MoveNumbering numbering,
                                            const ConversionOutput& out) {
    for (std::size_t ply = 0; ply < moves.size(); ++ply) {
        const ChessMove m = moves[ply];
        Result<ChessMove> legal = game.find_legal(m);
        if (!legal) return std::unexpected(at_ply(ply, legal.error()));
        if (out.moves) {
            const int index = move_index(game.board(), m, numbering);
            VORLIN_CHECK(index >= 0, "a legal move without an index in the move layout");
            out.moves[ply] = std::int16_t(index);
        }
        if (out.turns) out.turns[ply] = game.turn() == BLACK ? 1 : 0;
        write_position(game, encoding, out, ply);
        game.push(*legal);
    }
    return game.outcome(false);
}

}  // namespace vorlin
