#include "encoding/game_observations.hpp"

#include <algorithm>
#include <bit>

namespace vorlin {

void fill_history(const Game& game, PositionHistory& history) {
    const Board& board = game.board();
    const std::size_t plies = game.moves().size();
    const std::size_t shown = std::min(plies + 1, std::size_t(HISTORY_NB));
    VORLIN_CHECK(board.history.size() == plies, "a game's board out of step with its moves");

    // Walks back from the current position: each undo record gives the flags before its
    // move and says which bitboards to take from the top of their histories.
    std::array<SeenPosition, HISTORY_NB> newest_first;
    std::array<std::size_t, PIECE_NB> tops;
    for (std::size_t p = 0; p < tops.size(); ++p)
        tops[p] = board.history.bitboards(Piece(p)).size();
    Bitboards bitboards = board.bitboards;
    PositionFlags flags = board.flags;
    for (std::size_t age = 0; age < shown; ++age) {
        const std::size_t ply = plies - age;
        newest_first[age] = {bitboards, flags, std::uint16_t(game.occurrences_at(ply))};
        if (age + 1 == shown) break;
        const UndoRecord& record = board.history.undo_records()[ply - 1];
        flags = record.prev_flags;
        for (unsigned changed = record.changed; changed; changed &= changed - 1) {
            const auto p = std::size_t(std::countr_zero(changed));
            VORLIN_CHECK(tops[p] > 0, "bitboard history out of step with the undo stack");
            bitboards[p] = board.history.bitboards(Piece(p))[--tops[p]];
        }
    }
    history.clear();
    for (std::size_t age = shown; age-- > 0;) history.push(newest_first[age]);
}

GameCounters counters_of(const Game& game) {
    return {int(game.moves().size()), int(game.halfmove_clock()), int(game.fullmove_number())};
}

void write_game_chess_v6(const Game& game, std::uint8_t* out) {
    PositionHistory history;
    fill_history(game, history);
    write_chess_v6(history, counters_of(game), game.turn(), out);
}

void write_game_alphazero(const Game& game, float* out) {
    PositionHistory history;
    fill_history(game, history);
    write_alphazero(history, counters_of(game), out);
}

}  // namespace vorlin
