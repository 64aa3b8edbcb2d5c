// Shared helpers of the core tests: building boards from text, playing moves, taking a
// snapshot of everything a move may touch, a seeded random source and the well-known
// perft positions.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <ostream>
#include <span>
#include <sstream>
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
    if (m.flag() < 8)
        *os << move_text(m).view();
    else
        *os << "?";
    *os << "/" << m.flag();
}

}  // namespace vorlin

namespace vorlin::support {

// A board from FEN text that the test knows to be valid.
// The flags word and an undo record's changed-bitboards mask spelt out, for failure
// messages of tests that give them as numbers. Decoded from the documented bit layout
// (bit 0 White to move, 1..4 K Q k q, 5 + file en passant on rank 6, 13 + file on
// rank 3; changed bit p is piece p of P N B R Q K p n b r q k), not from the code's
// constants, so that the numbers in a test stay independent of them.
inline std::string describe_flags(std::uint64_t flags) {
    std::string text = flags & 1 ? "white to move" : "black to move";
    text += ", castling ";
    bool any = false;
    for (int bit = 1; bit <= 4; ++bit) {
        if (!(flags >> bit & 1)) continue;
        text += "KQkq"[bit - 1];
        any = true;
    }
    if (!any) text += '-';
    for (int file = 0; file < 8; ++file) {
        if (flags >> (5 + file) & 1) text += std::string(", ep ") + char('a' + file) + '6';
        if (flags >> (13 + file) & 1) text += std::string(", ep ") + char('a' + file) + '3';
    }
    if (flags >> 21) text += ", stray bits above 20";
    return text;
}

inline std::string describe_changed(unsigned changed) {
    std::string text = "changed:";
    for (int p = 0; p < 12; ++p)
        if (changed >> p & 1) text += std::string(" ") + "PNBRQKpnbrqk"[p];
    return text;
}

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
    Snapshot s{board.bitboards, board.flags, {}, {}, board.hash};
    for (std::size_t p = 0; p < PIECE_NB; ++p) {
        const std::span<const Bitboard> stack = board.history.bitboards(Piece(p));
        s.bitboard_history[p].assign(stack.begin(), stack.end());
    }
    const std::span<const UndoRecord> records = board.history.undo_records();
    s.undo_stack.assign(records.begin(), records.end());
    return s;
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
    std::string name;
    std::string fen;
    std::vector<std::uint64_t> counts;  // leaf counts for depth 1, 2, ...
};

// Every position of a file of published counts (tests/data/perft.epd unless told
// otherwise) with all its counts.
inline std::vector<PerftPosition> read_perft_file(const std::string& path = VORLIN_PERFT_EPD) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot read " + path);
    std::vector<PerftPosition> positions;
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        PerftPosition p;
        std::getline(fields, p.fen, ';');
        p.fen.erase(p.fen.find_last_not_of(' ') + 1);
        for (std::string op; std::getline(fields, op, ';');) {
            std::istringstream words(op);
            std::string key, value;
            words >> key >> value;
            if (key == "id") {
                p.name = value;
            } else if (key.size() >= 2 && key[0] == 'D') {
                if (std::stoul(key.substr(1)) != p.counts.size() + 1)
                    throw std::runtime_error("perft depths out of order: " + line);
                p.counts.push_back(std::stoull(value));
            }
        }
        positions.push_back(std::move(p));
    }
    if (positions.empty()) throw std::runtime_error("no positions in " + path);
    return positions;
}

// The counts above this many leaves are left to the slow tests.
constexpr std::uint64_t UNIT_PERFT_NODES = 12'000'000;

// The published positions with the counts the unit tests check.
inline const std::vector<PerftPosition>& perft_positions() {
    static const std::vector<PerftPosition> positions = [] {
        std::vector<PerftPosition> all = read_perft_file();
        for (PerftPosition& p : all)
            while (!p.counts.empty() && p.counts.back() > UNIT_PERFT_NODES) p.counts.pop_back();
        return all;
    }();
    return positions;
}

// Random games of up to `plies` plies, `games` from each published position: visit(board)
// at every position reached, until a fatal failure.
template <class Visit>
void along_random_games(Random& rng, int games, int plies, Visit&& visit) {
    for (const PerftPosition& p : perft_positions())
        for (int game = 0; game < games; ++game) {
            Board board = board_of(p.fen);
            for (int ply = 0; ply < plies; ++ply) {
                visit(board);
                if (::testing::Test::HasFatalFailure()) return;
                MoveList moves;
                legal_moves(slider_tables(), board, moves);
                if (moves.empty()) break;
                reserve_history(board);
                make_move(board, moves[rng.below(moves.size())]);
            }
        }
}

// One position of the file by name, with all its counts.
inline PerftPosition perft_position(std::string_view name) {
    for (PerftPosition& p : read_perft_file())
        if (p.name == name) return p;
    throw std::runtime_error("no perft position " + std::string(name));
}

}  // namespace vorlin::support
