// Shared helpers of the core tests: building boards from text, playing moves, taking a
// snapshot of everything a move may touch, a seeded random source and the well-known
// perft positions.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.hpp"
#include "board/make_move.hpp"
#include "chess_move/chess_move.hpp"
#include "move_generator/attacks.hpp"
#include "move_generator/move_generator.hpp"
#include "zobrist/zobrist.hpp"

namespace vorlin {

// Moves print as their text and flag in test messages.
inline void PrintTo(ChessMove m, std::ostream* os) {
    if (m.flag() < 8) *os << move_text(m).view();
    else *os << "?";
    *os << "/" << m.flag();
}

}  // namespace vorlin

namespace vorlin::support {

// A board from FEN text that the test knows to be valid.
// The set of the given squares.
constexpr Bitboard bb_of(std::initializer_list<Square> squares) {
    Bitboard b = 0;
    for (Square s : squares) b |= square_bb(s);
    return b;
}

inline Board board_of(std::string_view fen) {
    Result<Board> board = board_from_fen(fen);
    if (!board)
        throw std::runtime_error("test FEN refused: " + std::string(fen) + ": " +
                                 board.error().message);
    return std::move(*board);
}

inline ChessMove move_of(std::string_view text) {
    Result<ChessMove> m = parse_move(text);
    if (!m) throw std::runtime_error("test move refused: " + m.error().message);
    return *m;
}

inline std::string text_of(ChessMove m) { return std::string(move_text(m).view()); }

inline std::string fen_of(const Board& board) { return std::string(write_fen(board).view()); }

// Plays a move given as text the way a caller would: read, check, make room, make.
inline void play(Board& board, std::string_view text) {
    const ChessMove m = move_of(text);
    if (Result<void> checked = check_move(board, m); !checked)
        throw std::runtime_error("test move refused: " + checked.error().message);
    reserve_history(board);
    make_move(board, m);
}

template <class Moves>
std::vector<std::string> texts_of(const Moves& moves) {
    std::vector<std::string> texts;
    for (ChessMove m : moves) texts.push_back(text_of(m));
    return texts;
}

inline std::vector<ChessMove> to_vector(const MoveList& moves) {
    return std::vector<ChessMove>(moves.begin(), moves.end());
}

// Everything that making and unmaking a move may change.
struct Snapshot {
    Bitboards bitboards;
    PositionFlags flags;
    std::array<std::vector<Bitboard>, PIECE_NB> bitboard_history;
    std::vector<UndoRecord> undo_stack;
    PositionHash hash;
    bool operator==(const Snapshot&) const = default;
};

inline Snapshot snapshot(const Board& board) {
    return {board.bitboards, board.flags, board.bitboard_history, board.undo_stack, board.hash};
}

// The same without the hash, for moves after which the hash is not expected back.
inline Snapshot without_hash(Snapshot s) {
    s.hash = {};
    return s;
}

inline Snapshot snapshot_without_hash(const Board& board) { return without_hash(snapshot(board)); }

inline std::ostream& operator<<(std::ostream& os, const Snapshot& s) {
    os << "{bitboards";
    for (Bitboard b : s.bitboards) os << " " << std::hex << b << std::dec;
    os << ", flags " << s.flags << ", history sizes";
    for (const auto& stack : s.bitboard_history) os << " " << stack.size();
    os << ", undo " << s.undo_stack.size() << ", hash " << std::hex << s.hash.hash64 << "/"
       << s.hash.hash16 << std::dec << "}";
    return os;
}

inline PositionHash recomputed_hash(const Board& board) {
    return full_hash(board.bitboards, board.flags, *board.keys);
}

// One set of slider tables for the whole test program; building them takes a moment.
inline const SliderTables& slider_tables() {
    static const SliderTables tables;
    return tables;
}

// splitmix64: small, seeded and the same on every platform.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // 0 <= result < n
    std::size_t below(std::size_t n) { return std::size_t(next() % n); }
    bool chance(unsigned percent) { return below(100) < percent; }

private:
    std::uint64_t state_;
};

// Positions no game reaches, for the checks that must hold on any placement.
enum class Shape {
    PLAIN,          // one king a side, every square in at most one bitboard
    SEVERAL_KINGS,  // extra kings of either colour
    NO_KING,        // the side to move, and maybe the other, without a king
    OVERLAPPING,    // some squares in two bitboards
    CROWDED,        // many queens and rooks: long move lists
};

inline Board random_position(Random& rng, Shape shape) {
    Bitboards bb{};
    Bitboard used = 0;
    auto put = [&](Piece p, Square s) {
        bb[p] |= square_bb(s);
        used |= square_bb(s);
    };
    auto put_anywhere = [&](Piece p) {
        if (~used == 0) return;
        Square s;
        do s = Square(rng.below(64));
        while (contains(used, s));
        put(p, s);
    };

    const Color us = rng.chance(50) ? WHITE : BLACK;
    PositionFlags flags = us == WHITE ? WHITE_TO_MOVE : 0;

    // Kings and rooks at home now and then, so that castling comes into play.
    if (shape != Shape::NO_KING && rng.chance(50)) {
        put(W_KING, SQ_E1);
        put(B_KING, SQ_E8);
        for (Square s : {SQ_A1, SQ_H1})
            if (rng.chance(70)) put(W_ROOK, s);
        for (Square s : {SQ_A8, SQ_H8})
            if (rng.chance(70)) put(B_ROOK, s);
    } else if (shape != Shape::NO_KING) {
        put_anywhere(W_KING);
        put_anywhere(B_KING);
    } else if (rng.chance(50)) {
        put_anywhere(make_piece(~us, KING));
    }
    flags |= PositionFlags(rng.below(16)) << 1;

    // An en-passant target with the pawn that just arrived and a pawn that may take it.
    if (rng.chance(40)) {
        const int file = int(rng.below(8));
        const int victim_rank = us == WHITE ? 4 : 3;
        const Square victim = make_square(file, victim_rank);
        if (!contains(used, victim)) {
            put(make_piece(~us, PAWN), victim);
            for (int side : {-1, 1}) {
                const int f = file + side;
                if (f >= 0 && f < 8 && !contains(used, make_square(f, victim_rank)) &&
                    rng.chance(60))
                    put(make_piece(us, PAWN), make_square(f, victim_rank));
            }
        }
        flags |= PositionFlags{1} << (ep_shift(us) + file);
    }

    const PieceKind kinds[] = {PAWN, PAWN, PAWN, KNIGHT, BISHOP, ROOK, QUEEN};
    const std::size_t count = shape == Shape::CROWDED ? 30 + rng.below(20) : 2 + rng.below(22);
    for (std::size_t i = 0; i < count; ++i) {
        const Color c = rng.chance(50) ? WHITE : BLACK;
        const PieceKind k = shape == Shape::CROWDED ? (rng.chance(70) ? QUEEN : ROOK)
                                                    : kinds[rng.below(std::size(kinds))];
        put_anywhere(make_piece(c, k));
    }
    if (shape == Shape::SEVERAL_KINGS)
        for (std::size_t i = 0, n = 1 + rng.below(3); i < n; ++i)
            put_anywhere(make_piece(rng.chance(50) ? us : ~us, KING));
    if (shape == Shape::NO_KING) bb[make_piece(us, KING)] = 0;
    if (shape == Shape::OVERLAPPING)
        for (std::size_t i = 0, n = 1 + rng.below(4); i < n; ++i) {
            Bitboard occupied = used;
            for (std::size_t skip = rng.below(std::size_t(std::popcount(occupied))); skip; --skip)
                occupied &= occupied - 1;
            bb[rng.below(PIECE_NB)] |= square_bb(lsb(occupied));
        }
    return Board::assemble(bb, flags);
}

inline const char* shape_name(Shape shape) {
    switch (shape) {
        case Shape::PLAIN: return "plain";
        case Shape::SEVERAL_KINGS: return "several kings";
        case Shape::NO_KING: return "no king";
        case Shape::OVERLAPPING: return "overlapping";
        case Shape::CROWDED: return "crowded";
    }
    return "?";
}

constexpr Shape ALL_SHAPES[] = {Shape::PLAIN, Shape::SEVERAL_KINGS, Shape::NO_KING,
                                Shape::OVERLAPPING, Shape::CROWDED};

struct PerftPosition {
    const char* name;
    const char* fen;
    std::vector<std::uint64_t> counts;  // leaf counts for depth 1, 2, ...
};

// Published perft positions with their node counts.
inline const std::vector<PerftPosition>& perft_positions() {
    static const std::vector<PerftPosition> positions = {
        {"start", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -",
         {20, 400, 8902, 197281, 4865609}},
        {"kiwipete", "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq -",
         {48, 2039, 97862, 4085603}},
        {"position3", "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - -",
         {14, 191, 2812, 43238, 674624, 11030083}},
        {"position4", "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq -",
         {6, 264, 9467, 422333}},
        {"position4_mirrored", "r2q1rk1/pP1p2pp/Q4n2/bbp1p3/Np6/1B3NBn/pPPP1PPP/R3K2R b KQ -",
         {6, 264, 9467, 422333}},
        {"position5", "rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ -",
         {44, 1486, 62379, 2103487}},
        {"position6", "r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - -",
         {46, 2079, 89890, 3894594}},
        // Small endings around en passant into a pin, castling through check and
        // promotions that give or escape check.
        {"ep_rank_pin", "3k4/3p4/8/K1P4r/8/8/8/8 b - -", {18, 92, 1670, 10138, 185429, 1134888}},
        {"ep_diagonal", "8/8/4k3/8/2p5/8/B2P2K1/8 w - -", {13, 102, 1266, 10276, 135655, 1015133}},
        {"ep_check", "8/8/1k6/2b5/2pP4/8/5K2/8 b - d3", {15, 126, 1928, 13931, 206379, 1440467}},
        {"short_castle", "5k2/8/8/8/8/8/8/4K2R w K -", {15, 66, 1198, 6399, 120330, 661072}},
        {"long_castle", "3k4/8/8/8/8/8/8/R3K3 w Q -", {16, 71, 1286, 7418, 141077, 803711}},
        {"castle_bishops", "r3k2r/1b4bq/8/8/8/8/7B/R3K2R w KQkq -", {26, 1141, 27826, 1274206}},
        {"castle_queens", "r3k2r/8/3Q4/8/8/5q2/8/R3K2R b KQkq -", {44, 1494, 50509, 1720476}},
        {"promote_out_of_check", "2K2r2/4P3/8/8/8/8/8/3k4 w - -",
         {11, 133, 1442, 19174, 266199, 3821001}},
        {"discovered_check", "8/8/1P2K3/8/2n5/1q6/8/5k2 b - -", {29, 165, 5160, 31961, 1004658}},
        {"promote_check", "4k3/1P6/8/8/8/8/K7/8 w - -", {9, 40, 472, 2661, 38983, 217342}},
        {"under_promote", "8/P1k5/K7/8/8/8/8/8 w - -", {6, 27, 273, 1329, 18135, 92683}},
        {"self_stalemate", "K1k5/8/P7/8/8/8/8/8 w - -", {2, 6, 13, 63, 382, 2217}},
        {"stalemate_checkmate", "8/8/2k5/5q2/5n2/8/5K2/8 b - -", {37, 183, 6559, 23527}},
    };
    return positions;
}

}  // namespace vorlin::support
