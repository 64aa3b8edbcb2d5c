// A game of chess: a valid position over a Board, the moves played from its start, and
// the record of every position reached (rules/record.hpp), which decides the game's end
// as python-chess reads it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/types.hpp"
#include "board/board.hpp"
#include "chess_move/chess_move.hpp"
#include "move_generator/attacks.hpp"
#include "move_generator/move_generator.hpp"
#include "rules/record.hpp"

namespace vorlin {

// FEN text with both move counters.
struct GameFenText {
    std::array<char, 128> chars;
    std::size_t size;
    std::string_view view() const { return {chars.data(), size}; }
};

// What to do with castling rights that no move can use: a right whose king or rook is
// not on its home square, or a Shredder-FEN letter naming a file other than a or h.
// python-chess's is_valid() refuses them; its move generation passes them over.
enum class UnusableCastling : std::uint8_t { REFUSE, DROP };

// Six-field FEN text, or four fields for counters 0 and 1. The placement and castling
// fields are checked as python-chess checks them: eight ranks of eight squares (piece
// letters, and single digits 1 to 8), and castling "-" or up to two of KQ (or the file
// letters A to H) then up to two of kq (a to h); H and A name the corner rooks as K
// and Q do. Fails, saying what is wrong, on malformed text and, naming the rule, on
// invalid positions.
struct GameStart {
    Board board;
    std::uint32_t halfmove_clock;
    std::uint32_t fullmove_number;
};
Result<GameStart> read_game_fen(const SliderTables& tables, std::string_view fen,
                                UnusableCastling unusable = UnusableCastling::REFUSE);

class Game {
public:
    // A game from a start; the position must be valid (read_game_fen, or check_valid).
    // The tables must outlive the game. Throws std::bad_alloc.
    Game(const SliderTables& tables, GameStart start);
    // The standard start position.
    explicit Game(const SliderTables& tables);
    // A game from a position's placement and flags (its history is not taken), with
    // counters 0 and 1; fails, naming the rule, when the position is not valid.
    static Result<Game> from_position(const SliderTables& tables, const Bitboards& bitboards,
                                      PositionFlags flags);

    // Copies and moves take everything but the cache of legal moves.
    Game(const Game& other);
    Game(Game&& other) noexcept;
    Game& operator=(const Game&) = delete;

    const Board& board() const { return board_; }
    const SliderTables& tables() const { return *tables_; }
    // Runs f on the board, which f must leave as it found it (moves made are taken back).
    template <class Probe>
    decltype(auto) probe(Probe&& f) {
        return f(board_);
    }
    Color turn() const { return side_to_move(board_.flags); }
    std::uint32_t halfmove_clock() const { return record_.halfmove_clock(); }
    std::uint32_t fullmove_number() const { return record_.fullmove_number(); }
    // The moves played since the start, oldest first, as the generator gave them.
    std::span<const ChessMove> moves() const { return moves_; }
    // The start position as six-field FEN text.
    GameFenText start_fen() const;
    // The current position as six-field FEN text; the en-passant target is written only
    // when a capture there is legal, as python-chess writes it.
    GameFenText fen();

    // The legal moves in the generator's order, worked out once per position.
    const MoveList& legal_moves();
    // The legal move with m's squares and promotion, or a failure that names the move and
    // why it cannot be played.
    Result<ChessMove> find_legal(ChessMove m);
    // Plays a move from legal_moves(). Throws std::bad_alloc, leaving the game unchanged.
    void push(ChessMove legal);
    // Takes back the newest move and returns it; nullopt when none was played.
    std::optional<ChessMove> pop();

    bool is_check() const;
    bool is_checkmate();
    bool is_stalemate();
    bool is_insufficient_material() const;
    // Whether the current position has occurred at least `count` times, itself included.
    bool is_repetition(int count = 3) const;
    // How often the current position has occurred, itself included.
    int repetitions() const { return record_.repetitions(); }
    // How often the position after `plies` moves had occurred by then, itself included;
    // plies is at most moves().size().
    int occurrences_at(std::size_t plies) const { return record_.occurrences_at(plies); }
    // The halfmove clock is at least 100, or a legal move that is no capture or pawn
    // move brings it there.
    bool can_claim_fifty_moves();
    // The position occurred three times, or a legal move reaches one that occurred twice.
    bool can_claim_threefold_repetition();
    bool can_claim_draw() { return can_claim_fifty_moves() || can_claim_threefold_repetition(); }
    // The end of the game in python-chess's order of precedence, or nullopt while it goes
    // on; the fifty-move and threefold-repetition draws only with `claim_draw`.
    std::optional<Outcome> outcome(bool claim_draw = false);

    // Equal positions (placement, side, castling, legal en passant) and equal counters.
    bool same_position(Game& other);

private:
    const SliderTables* tables_;
    Board board_;
    Bitboards start_bitboards_;
    PositionFlags start_flags_;
    std::uint32_t start_halfmove_clock_, start_fullmove_number_;
    std::vector<ChessMove> moves_;
    GameRecord record_;  // of the position after each move, from the start on
    MoveList legal_;
    bool legal_known_ = false;
};

}  // namespace vorlin
