// Legal move generation: perft against published counts, the generation order, and
// the shortcuts of the legality filter against making, testing and unmaking every move.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "move_generator/geometry.hpp"
#include "move_generator/placement.hpp"
#include "test_support.hpp"

namespace vorlin {
namespace {

using support::board_of;
using support::fen_of;
using support::play;
using support::Random;
using support::recomputed_hash;
using support::slider_tables;
using support::snapshot;
using support::Snapshot;
using support::snapshot_without_hash;
using support::texts_of;
using support::to_vector;

using Moves = std::vector<ChessMove>;
using Texts = std::vector<std::string>;

// ---------------------------------------------------------------------------------------
// Reference generators, written from the rules with the plain ray walk

Moves reference_pseudo_legal(const Board& board) {
    const Bitboards& bb = board.bitboards;
    const Color us = side_to_move(board.flags), them = ~us;
    const Bitboard own = color_bb(bb, us), enemy = color_bb(bb, them), occupied = own | enemy;
    const std::size_t first = make_piece(us, PAWN);
    Moves moves;

    auto leapers = [&](Bitboard pieces, const std::array<int, 8>& deltas, int max_file_distance) {
        for (; pieces;) {
            const Square s = pop_lsb(pieces);
            for (int d : deltas) {
                const int t = s + d;
                if (!is_square(t) || file_distance(t, s) > max_file_distance ||
                    contains(own, Square(t)))
                    continue;
                moves.push_back(ChessMove(s, Square(t), NORMAL));
            }
        }
    };
    auto attacked = [&](int s) { return is_square_attacked(slider_tables(), bb, Square(s), them); };

    leapers(bb[first + KING], KING_DELTAS, 1);
    const int home = us == WHITE ? SQ_E1 : SQ_E8;
    if (contains(bb[first + KING], Square(home)) && !attacked(home)) {
        auto passable = [&](int s) { return !contains(occupied, Square(s)) && !attacked(s); };
        if ((board.flags & (us == WHITE ? CASTLE_WK : CASTLE_BK)) && passable(home + 1) &&
            passable(home + 2))
            moves.push_back(ChessMove(Square(home), Square(home + 2), CASTLING));
        if ((board.flags & (us == WHITE ? CASTLE_WQ : CASTLE_BQ)) && passable(home - 1) &&
            passable(home - 2) && !contains(occupied, Square(home - 3)))
            moves.push_back(ChessMove(Square(home), Square(home - 2), CASTLING));
    }
    leapers(bb[first + KNIGHT], KNIGHT_DELTAS, 2);

    const int step = us == WHITE ? 8 : -8;
    const int captures[2] = {us == WHITE ? 7 : -7, us == WHITE ? 9 : -9};
    const int double_rank = us == WHITE ? 1 : 6, promotion_rank = us == WHITE ? 6 : 1;
    const int ep_rank = us == WHITE ? 4 : 3;
    auto promotions = [&](Square s, int t) {
        for (MoveFlag f : {PROMOTE_KNIGHT, PROMOTE_BISHOP, PROMOTE_ROOK, PROMOTE_QUEEN})
            moves.push_back(ChessMove(s, Square(t), f));
    };
    for (Bitboard pawns = bb[first + PAWN]; pawns;) {
        const Square s = pop_lsb(pawns);
        for (int c : captures) {
            const int t = s + c;
            if (!is_square(t) || file_distance(t, s) > 1) continue;
            if (contains(enemy, Square(t))) {
                if (rank_of(s) == promotion_rank)
                    promotions(s, t);
                else
                    moves.push_back(ChessMove(s, Square(t), NORMAL));
            }
            if (rank_of(s) == ep_rank && ((board.flags >> (ep_shift(us) + file_of(Square(t)))) & 1))
                moves.push_back(ChessMove(s, Square(t), EN_PASSANT));
        }
        const int t = s + step;
        if (!is_square(t) || contains(occupied, Square(t))) continue;
        if (rank_of(s) == promotion_rank) {
            promotions(s, t);
            continue;
        }
        moves.push_back(ChessMove(s, Square(t), NORMAL));
        const int u = t + step;
        if (rank_of(s) == double_rank && is_square(u) && !contains(occupied, Square(u)))
            moves.push_back(ChessMove(s, Square(u), DOUBLE_STEP));
    }

    for (PieceKind kind : {ROOK, BISHOP}) {
        const auto& directions = kind == ROOK ? ROOK_DIRECTIONS : BISHOP_DIRECTIONS;
        for (Bitboard sliders = bb[first + kind] | bb[first + QUEEN]; sliders;) {
            const Square s = pop_lsb(sliders);
            for (Bitboard t = sliding_attacks_slow(directions, s, occupied) & ~own; t;)
                moves.push_back(ChessMove(s, pop_lsb(t), NORMAL));
        }
    }
    return moves;
}

// Whether `attacker` attacks s, square by square with the plain ray walk and step lists
// instead of the attack tables and bitboard shifts.
bool reference_attacked(const Bitboards& bb, Square s, Color attacker) {
    const Bitboard occupied = color_bb(bb, WHITE) | color_bb(bb, BLACK);
    auto piece = [&](PieceKind k) { return bb[make_piece(attacker, k)]; };
    auto steps_reach = [&](const std::array<int, 8>& deltas, int max_file_distance, Bitboard from) {
        for (int d : deltas) {
            const int t = s + d;
            if (is_square(t) && file_distance(t, s) <= max_file_distance &&
                contains(from, Square(t)))
                return true;
        }
        return false;
    };
    // A pawn attacks s from one rank behind s, seen from the pawn's side, on a next file.
    const int behind = attacker == WHITE ? -8 : 8;
    for (int side : {-1, 1}) {
        const int t = s + behind + side;
        if (is_square(t) && file_distance(t, s) == 1 && contains(piece(PAWN), Square(t)))
            return true;
    }
    return steps_reach(KNIGHT_DELTAS, 2, piece(KNIGHT)) ||
           steps_reach(KING_DELTAS, 1, piece(KING)) ||
           (sliding_attacks_slow(ROOK_DIRECTIONS, s, occupied) & (piece(ROOK) | piece(QUEEN))) ||
           (sliding_attacks_slow(BISHOP_DIRECTIONS, s, occupied) & (piece(BISHOP) | piece(QUEEN)));
}

// Make, test the lowest king of the mover, unmake. Without a king every move stays.
bool reference_king_safe(Board& board, ChessMove m) {
    const Color us = side_to_move(board.flags);
    reserve_history(board);
    make_move(board, m);
    const Bitboard kings = board.bitboards[make_piece(us, KING)];
    const bool attacked = kings && reference_attacked(board.bitboards, lsb(kings), ~us);
    unmake_move(board);
    return !attacked;
}

Moves legal_of(Board& board) {
    MoveList moves;
    legal_moves(slider_tables(), board, moves);
    return to_vector(moves);
}

Texts legal_texts(const char* fen) {
    Board board = board_of(fen);
    return texts_of(legal_of(board));
}

// Everything the generator promises about one position: the pseudo-legal list follows
// the rules, the legal list is exactly that list filtered by the make and test check
// (whatever shortcuts it takes), and the board is left as it was. The hash is compared
// too where `exact_hash` says that every move of the position keeps it faithful.
void check_position(Board& board, bool exact_hash) {
    const std::string fen = fen_of(board);
    const Snapshot before = snapshot(board);

    MoveList pseudo_list;
    pseudo_legal_moves(slider_tables(), board, pseudo_list);
    const Moves pseudo = to_vector(pseudo_list);
    ASSERT_EQ(pseudo, reference_pseudo_legal(board)) << fen;
    ASSERT_EQ(snapshot(board), before) << fen;

    const Moves legal = legal_of(board);
    if (exact_hash) {
        ASSERT_EQ(snapshot(board), before) << fen;
    } else {
        ASSERT_EQ(snapshot_without_hash(board), support::without_hash(before)) << fen;
    }

    Moves filtered;
    reserve_history(board);
    for (ChessMove m : pseudo) {
        const bool safe = keeps_king_safe(slider_tables(), board, m);
        ASSERT_EQ(safe, reference_king_safe(board, m)) << fen << " " << support::text_of(m);
        if (safe) filtered.push_back(m);
    }
    ASSERT_EQ(legal, filtered) << fen;
}

// ---------------------------------------------------------------------------------------
// Perft

struct PerftCase {
    std::string name;
    std::string fen;
    int depth;
    std::uint64_t nodes;
    bool bulk;
};

void PrintTo(const PerftCase& c, std::ostream* os) { *os << c.name; }

std::vector<PerftCase> perft_cases() {
    std::vector<PerftCase> cases;
    for (const auto& p : support::perft_positions())
        for (std::size_t d = 0; d < p.counts.size(); ++d) {
            const int depth = int(d) + 1;
            const std::string name = p.name + "_depth" + std::to_string(depth);
            cases.push_back({name, p.fen, depth, p.counts[d], true});
            // Making every leaf move as well is worth it while the tree is small.
            if (p.counts[d] <= 5'000'000)
                cases.push_back({name + "_unbulked", p.fen, depth, p.counts[d], false});
        }
    return cases;
}

class Perft : public ::testing::TestWithParam<PerftCase> {};

TEST_P(Perft, PublishedCount) {
    const PerftCase& c = GetParam();
    Board board = board_of(c.fen);
    const Snapshot before = snapshot(board);
    EXPECT_EQ(perft(slider_tables(), board, c.depth, c.bulk), c.nodes);
    EXPECT_EQ(snapshot(board), before);
}

INSTANTIATE_TEST_SUITE_P(Positions, Perft, ::testing::ValuesIn(perft_cases()),
                         [](const auto& p) { return p.param.name; });

// The 126 positions of the suite that circulates among chess programmers, to depth 4
// (12.7 million leaves); the slow tests take depth 5.
TEST(PerftSuite, PublishedCountsToDepth4) {
    const auto suite = support::read_perft_file(VORLIN_PERFT_SUITE);
    ASSERT_EQ(suite.size(), 126u);
    for (const auto& p : suite) {
        Board board = board_of(p.fen);
        for (std::size_t d = 0; d < p.counts.size() && d < 4; ++d)
            EXPECT_EQ(perft(slider_tables(), board, int(d) + 1), p.counts[d]) << p.fen;
    }
}

// The colour mirror of a position has the same tree.
TEST(PerftReflected, SameCounts) {
    for (const auto& p : support::perft_positions()) {
        Board board = board_of(p.fen);
        reflect(board);
        const int depth = p.counts.size() >= 3 && p.counts[2] < 200'000 ? 3 : 2;
        EXPECT_EQ(perft(slider_tables(), board, depth), p.counts[std::size_t(depth - 1)]) << p.name;
    }
}

TEST(PerftEdges, DepthZeroAndOne) {
    Board board = board_of(START_FEN);
    EXPECT_EQ(perft(slider_tables(), board, 0), 1u);
    EXPECT_EQ(perft(slider_tables(), board, 0, false), 1u);
    EXPECT_EQ(perft(slider_tables(), board, 1, false), 20u);
    Board many = board_of("QQQQQQbk/Q4Qpp/Q5QQ/Q6Q/Q6Q/Q6Q/Q6Q/KQQQQQQQ w - -");
    EXPECT_EQ(perft(slider_tables(), many, 1), 263u);
    EXPECT_EQ(perft(slider_tables(), many, 2, false), 254u);
}

// ---------------------------------------------------------------------------------------
// Every node of the published trees to a modest depth

void walk(Board& board, int depth) {
    check_position(board, true);
    if (::testing::Test::HasFatalFailure() || depth == 0) return;
    ASSERT_EQ(board.hash, recomputed_hash(board)) << fen_of(board);
    const Moves moves = legal_of(board);
    for (ChessMove m : moves) {
        const Snapshot before = snapshot(board);
        reserve_history(board);
        make_move(board, m);
        ASSERT_EQ(board.hash, recomputed_hash(board))
            << fen_of(board) << " after " << support::text_of(m);
        walk(board, depth - 1);
        if (::testing::Test::HasFatalFailure()) return;
        unmake_move(board);
        ASSERT_EQ(snapshot(board), before)
            << fen_of(board) << " after undoing " << support::text_of(m);
    }
}

class TreeWalk : public ::testing::TestWithParam<support::PerftPosition> {};

TEST_P(TreeWalk, EveryNodeAndMove) {
    const auto& p = GetParam();
    // As deep as keeps the walk to some thousands of positions.
    int depth = 0;
    for (std::uint64_t nodes = 1;
         depth < int(p.counts.size()) && nodes + p.counts[std::size_t(depth)] <= 20000; ++depth)
        nodes += p.counts[std::size_t(depth)];
    Board board = board_of(p.fen);
    walk(board, depth);
}

INSTANTIATE_TEST_SUITE_P(Positions, TreeWalk, ::testing::ValuesIn(support::perft_positions()),
                         [](const auto& p) { return p.param.name; });

// Random games from the published positions: deeper into the middle and the end game
// than the walks above reach.
TEST(FilterShortcuts, RandomGames) {
    Random rng(21);
    support::along_random_games(rng, 25, 80, [](Board& board) { check_position(board, true); });
}

// Positions no game reaches: several kings, none, shared squares, pawns on the first
// and last ranks, crowds of queens. Each is checked, and so is every position one legal
// move away.
TEST(FilterShortcuts, RandomPositions) {
    Random rng(22);
    for (support::Shape shape : support::ALL_SHAPES)
        for (int n = 0; n < 1500; ++n) {
            Board board = support::random_position(rng, shape);
            SCOPED_TRACE(support::shape_name(shape));
            check_position(board, false);
            if (HasFatalFailure()) return;
            for (ChessMove m : legal_of(board)) {
                Board next = board;
                reserve_history(next);
                make_move(next, m);
                check_position(next, false);
                if (HasFatalFailure()) return;
            }
        }
}

// make_own_move, perft's make for plain placements, must do exactly what make_move does
// there: the same bitboards, flags, hashes and histories after every legal move, in the
// random games of the published positions and in random plain placements.
void expect_own_move_as_make_move(Board& board) {
    for (ChessMove m : legal_of(board)) {
        Board general = board, own = board;
        reserve_history(general);
        reserve_history(own);
        make_move(general, m);
        if (side_to_move(board.flags) == WHITE)
            make_own_move<WHITE>(own, m);
        else
            make_own_move<BLACK>(own, m);
        ASSERT_EQ(snapshot(own), snapshot(general)) << fen_of(board) << " " << support::text_of(m);
    }
}

TEST(MakeOwnMove, AsMakeMoveInPlainPlacements) {
    Random rng(23);
    support::along_random_games(rng, 10, 60, expect_own_move_as_make_move);
    if (HasFatalFailure()) return;
    for (int n = 0; n < 1500; ++n) {
        Board board = support::random_position(rng, support::Shape::PLAIN);
        expect_own_move_as_make_move(board);
        if (HasFatalFailure()) return;
    }
}

TEST(FilterShortcuts, HandPickedPositions) {
    for (const char* fen : {
             // En passant along a pinned rank, on a diagonal pin, out of check.
             "8/8/8/K2pP2r/8/8/8/4k3 w - d6",
             "8/8/8/KPp4r/8/8/8/4k3 w - c6",
             "8/k7/8/8/2Pp4/8/8/4K1B1 b - c3",
             "8/8/8/2k5/3Pp3/8/8/4K3 b - d3",
             "8/8/3k4/2pP4/8/8/8/4K3 w - c6",
             "4k3/8/8/2PpP3/8/8/8/4K3 w - d6",
             // En passant where the flags and the placement disagree: an enemy piece on
             // the target square, an own one, a knight instead of the pawn behind it, no
             // piece behind it (each opening or closing the rank to the king).
             "8/8/3r4/K2pP2r/8/8/8/4k3 w - d6",
             "8/8/3N4/K2pP2r/8/8/8/4k3 w - d6",
             "8/8/8/K2nP2r/8/8/8/4k3 w - d6",
             "8/8/8/K3P2r/8/8/8/4k3 w - d6",
             "8/8/8/8/k2Pp2Q/8/8/4K3 b - d3",
             // Pins on every line, double check, a checking pawn and knight.
             "4k3/4r3/8/8/8/8/4R3/4K3 w - -",
             "4k3/8/8/b7/8/8/3B4/4K3 w - -",
             "4k3/8/8/8/1b6/8/4r3/4K3 w - -",
             "4k3/8/8/8/8/3p4/4K3/8 w - -",
             "4k3/8/8/8/8/5n2/8/4K3 w - -",
             "4k3/8/8/8/8/3n4/8/r3K3 w - -",
             "q3k3/8/8/8/8/8/1R6/4K3 w - -",
             "4k3/8/8/8/8/8/1q6/K1R5 w - -",
             // Pinned pawns: taking the pinner, stepping along a file pin, promoting
             // onto the pinner; a king stepping along the line of its checker; castling
             // out of a knight's check.
             "4k3/8/8/8/8/2b5/3P4/4K3 w - -",
             "4k3/4r3/8/8/8/8/4P3/4K3 w - -",
             "b3k3/1P6/2K5/8/8/8/8/8 w - -",
             "4k3/8/8/8/4r3/8/8/4K3 w - -",
             "r3k2r/8/8/8/8/3n4/8/R3K2R w KQkq -",
             "r3k2r/8/8/8/8/5q2/8/R3K2R w KQkq -",
             // Pawns where no game puts them, promotions, and the enemy king in check.
             "P3k2P/8/8/8/8/8/8/p3K2p w - -",
             "P3k2P/8/8/8/8/8/8/p3K2p b - -",
             "r3k2r/1P4P1/8/8/8/8/1p4p1/R3K2R w KQkq -",
             "4k2R/8/8/8/8/8/8/4K3 w - -",
             "QQQQQQbk/Q4Qpp/Q5QQ/Q6Q/Q6Q/Q6Q/Q6Q/KQQQQQQQ w - -",
         }) {
        Board board = board_of(fen);
        check_position(board, true);
    }
}

// ---------------------------------------------------------------------------------------
// Generation order

class Order : public ::testing::TestWithParam<std::pair<const char*, Texts>> {};

TEST_P(Order, ExactList) { EXPECT_EQ(legal_texts(GetParam().first), GetParam().second); }

INSTANTIATE_TEST_SUITE_P(
    Positions, Order,
    ::testing::Values(
        // Knights by offset (+17 before +15), then pawns by square.
        std::pair{START_FEN.data(), Texts{"b1c3", "b1a3", "g1h3", "g1f3", "a2a3", "a2a4", "b2b3",
                                          "b2b4", "c2c3", "c2c4", "d2d3", "d2d4", "e2e3", "e2e4",
                                          "f2f3", "f2f4", "g2g3", "g2g4", "h2h3", "h2h4"}},
        std::pair{
            "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3",
            Texts{"b8a6", "b8c6", "g8f6", "g8h6", "a7a6", "a7a5", "b7b6", "b7b5", "c7c6", "c7c5",
                  "d7d6", "d7d5", "e7e6", "e7e5", "f7f6", "f7f5", "g7g6", "g7g5", "h7h6", "h7h5"}},
        // Promotions to knight, bishop, rook, queen: the capture first, then the step.
        std::pair{"r3k3/1P6/8/8/8/8/8/4K3 w - -",
                  Texts{"e1e2", "e1f1", "e1d1", "e1f2", "e1d2", "b7a8n", "b7a8b", "b7a8r", "b7a8q",
                        "b7b8n", "b7b8b", "b7b8r", "b7b8q"}},
        std::pair{"4k3/8/8/8/8/8/1p6/R1N1K3 b - -",
                  Texts{"e8e7", "e8f8", "e8d8", "e8d7", "e8f7", "b2c1n", "b2c1b", "b2c1r", "b2c1q",
                        "b2a1n", "b2a1b", "b2a1r", "b2a1q", "b2b1n", "b2b1b", "b2b1r", "b2b1q"}},
        // En passant goes with the capture offset that reaches it.
        std::pair{"4k3/8/5n2/3pP3/8/8/8/4K3 w - d6",
                  Texts{"e1e2", "e1f1", "e1d1", "e1f2", "e1d2", "e5d6", "e5f6", "e5e6"}},
        std::pair{"4k3/8/3n4/4Pp2/8/8/8/4K3 w - f6",
                  Texts{"e1e2", "e1f1", "e1d1", "e1f2", "e1d2", "e5d6", "e5f6", "e5e6"}},
        std::pair{"4k3/8/8/8/3Pp3/8/8/4K3 b - d3",
                  Texts{"e8e7", "e8f8", "e8d8", "e8d7", "e8f7", "e4d3", "e4e3"}},
        std::pair{"4k3/8/8/2PpP3/8/8/8/4K3 w - d6",
                  Texts{"e1e2", "e1f1", "e1d1", "e1f2", "e1d2", "c5d6", "c5c6", "e5d6", "e5e6"}},
        // No en passant without its bit, whatever the pawns say.
        std::pair{"4k3/8/8/3pP3/8/8/8/4K3 w - -",
                  Texts{"e1e2", "e1f1", "e1d1", "e1f2", "e1d2", "e5e6"}},
        // Castling right after the king's steps, kingside first; then rook-like moves
        // and bishop-like ones, a queen in both, by square.
        std::pair{"4k3/8/8/8/8/8/8/R3K2R w KQ -",
                  Texts{"e1e2", "e1f1", "e1d1", "e1f2", "e1d2", "e1g1", "e1c1", "a1b1", "a1c1",
                        "a1d1", "a1a2", "a1a3", "a1a4", "a1a5", "a1a6", "a1a7", "a1a8", "h1f1",
                        "h1g1", "h1h2", "h1h3", "h1h4", "h1h5", "h1h6", "h1h7", "h1h8"}},
        std::pair{"k7/8/8/8/8/8/1Q6/K7 w - -",
                  Texts{"a1a2", "a1b1", "b2b1", "b2a2", "b2c2", "b2d2", "b2e2", "b2f2",
                        "b2g2", "b2h2", "b2b3", "b2b4", "b2b5", "b2b6", "b2b7", "b2b8",
                        "b2c1", "b2a3", "b2c3", "b2d4", "b2e5", "b2f6", "b2g7", "b2h8"}},
        // An en-passant capture that opens the rank to the king is left out.
        std::pair{"8/8/8/K2pP2r/8/8/8/4k3 w - d6",
                  Texts{"a5a4", "a5a6", "a5b5", "a5b6", "a5b4", "e5e6"}},
        // A pawn pinned on a diagonal neither takes en passant nor steps.
        std::pair{"8/k7/8/8/2Pp4/8/8/4K1B1 b - c3", Texts{"a7a6", "a7a8", "a7b7", "a7b8", "a7b6"}},
        // Without a king every move of the side stays.
        std::pair{"4k3/8/8/8/8/8/8/R3r3 w - -",
                  Texts{"a1b1", "a1c1", "a1d1", "a1e1", "a1a2", "a1a3", "a1a4", "a1a5", "a1a6",
                        "a1a7", "a1a8"}},
        // Mate, stalemate and an empty board give nothing.
        std::pair{"rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq -", Texts{}},
        std::pair{"7k/5Q2/6K1/8/8/8/8/8 b - -", Texts{}},
        std::pair{"8/8/8/8/8/8/8/8 w - -", Texts{}}));

struct CastlingCase {
    const char* fen;
    Texts castling;
};

class Castling : public ::testing::TestWithParam<CastlingCase> {};

TEST_P(Castling, Moves) {
    Board board = board_of(GetParam().fen);
    Texts castling;
    for (ChessMove m : legal_of(board))
        if (m.flag() == CASTLING) castling.push_back(support::text_of(m));
    EXPECT_EQ(castling, GetParam().castling) << GetParam().fen;
}

INSTANTIATE_TEST_SUITE_P(
    Positions, Castling,
    ::testing::Values(CastlingCase{"r3k2r/8/8/8/8/8/8/R3K2R w KQkq -", {"e1g1", "e1c1"}},
                      CastlingCase{"r3k2r/8/8/8/8/8/8/R3K2R b KQkq -", {"e8g8", "e8c8"}},
                      CastlingCase{"r3k2r/8/8/8/8/8/8/R3K2R w Kq -", {"e1g1"}},
                      CastlingCase{"r3k2r/8/8/8/8/8/8/R3K2R w kq -", {}},
                      // In check, or crossing or landing on an attacked square.
                      CastlingCase{"r3k2r/8/8/8/4r3/8/8/R3K2R w KQkq -", {}},
                      CastlingCase{"r3k2r/8/8/8/8/8/8/4RK2 b kq -", {}},
                      CastlingCase{"r3k2r/8/8/8/5r2/8/8/R3K2R w KQkq -", {"e1c1"}},
                      CastlingCase{"r3k2r/8/8/8/6r1/8/8/R3K2R w KQkq -", {"e1c1"}},
                      CastlingCase{"r3k2r/8/8/8/3r4/8/8/R3K2R w KQkq -", {"e1g1"}},
                      CastlingCase{"r3k2r/8/8/8/2r5/8/8/R3K2R w KQkq -", {"e1g1"}},
                      CastlingCase{"r3k2r/8/8/8/8/8/6p1/R3K2R w KQ -", {"e1c1"}},
                      CastlingCase{"r3k2r/8/8/8/8/4n3/8/R3K2R w KQ -", {}},
                      // An attacked b-square does not matter.
                      CastlingCase{"r3k2r/8/8/8/1r6/8/8/R3K2R w KQkq -", {"e1g1", "e1c1"}},
                      CastlingCase{"r3k2r/8/8/8/8/8/8/1R2K2R b kq -", {"e8g8", "e8c8"}},
                      // Pieces of either colour in between.
                      CastlingCase{"r3k2r/8/8/8/8/8/8/RN2K1NR w KQkq -", {}},
                      CastlingCase{"r3k2r/8/8/8/8/8/8/R2QKB1R w KQkq -", {}},
                      CastlingCase{"r3k2r/8/8/8/8/8/8/R1B1K2R w KQkq -", {"e1g1"}},
                      CastlingCase{"r3k2r/8/8/8/8/8/8/Rn2K2R w KQkq -", {"e1g1"}},
                      CastlingCase{"rn2k1nr/8/8/8/8/8/8/R3K2R b KQkq -", {}},
                      // The right stands for the rook; the king must be on its home square.
                      CastlingCase{"4k3/8/8/8/8/8/8/4K3 w KQ -", {"e1g1", "e1c1"}},
                      CastlingCase{"4k3/8/8/8/8/8/8/3K4 w KQ -", {}},
                      CastlingCase{"4k3/8/8/8/8/8/4K3/8 w KQkq -", {}},
                      CastlingCase{"8/8/8/8/8/8/8/4k3 b kq -", {}}));

// ---------------------------------------------------------------------------------------
// Odd positions

TEST(OddPositions, OnlyTheLowestKingIsGuarded) {
    const Texts moves = legal_texts("4k3/8/8/8/8/8/8/K1K4r w - -");
    auto has = [&](const char* m) {
        return std::find(moves.begin(), moves.end(), m) != moves.end();
    };
    EXPECT_TRUE(has("c1d1"));   // still shields a1, though attacked itself
    EXPECT_FALSE(has("c1c2"));  // opens the rank to a1
    EXPECT_TRUE(has("a1b1"));
    EXPECT_FALSE(has("a1a2"));  // leaves c1 the lowest king, in the rook's line
}

TEST(OddPositions, TheKingOfTheSideNotToMoveMayBeTaken) {
    const Texts moves = legal_texts("4k2R/8/8/8/8/8/8/4K3 w - -");
    EXPECT_NE(std::find(moves.begin(), moves.end(), "h8e8"), moves.end());
}

// The placement test against the plain definition, square by square: both colours'
// pieces, and whether any square is claimed by two bitboards.
template <Color Us>
void expect_placement_sets(const Bitboards& bb) {
    Bitboard own = 0, enemy = 0;
    bool plain = true;
    for (int s = 0; s < SQUARE_NB; ++s) {
        int claims = 0;
        for (std::size_t p = 0; p < PIECE_NB; ++p) {
            if (!contains(bb[p], Square(s))) continue;
            ++claims;
            (color_of(Piece(p)) == Us ? own : enemy) |= square_bb(Square(s));
        }
        plain = plain && claims <= 1;
    }
    auto text = [&] {
        std::string t;
        for (Bitboard b : bb) t += std::to_string(b) + " ";
        return t;
    };
    for (const PlacementSets& got : {placement_sets<Us>(bb), placement_sets_portable<Us>(bb)}) {
        ASSERT_EQ(got.own, own) << text();
        ASSERT_EQ(got.enemy, enemy) << text();
        ASSERT_EQ(got.plain, plain) << text();
    }
}

void expect_placement_sets_both_sides(const Bitboards& bb) {
    expect_placement_sets<WHITE>(bb);
    expect_placement_sets<BLACK>(bb);
}

TEST(PlacementSets, AsTheSquareBySquareDefinition) {
    const Bitboards start = board_of(START_FEN).bitboards;
    expect_placement_sets_both_sides(start);
    expect_placement_sets_both_sides(Bitboards{});
    // Every pair and every triple of bitboards sharing one square, on the first, a middle
    // and the last square (where the sum of the bitboards carries out of the top), into
    // the start position and into an empty board.
    for (const Bitboards& base : {start, Bitboards{}})
        for (Square s : {SQ_A1, Square(35), Square(63)})
            for (std::size_t a = 0; a < PIECE_NB; ++a)
                for (std::size_t b = a + 1; b < PIECE_NB; ++b)
                    for (std::size_t c = b; c <= PIECE_NB; ++c) {
                        Bitboards bb = base;
                        bb[a] |= square_bb(s);
                        bb[b] |= square_bb(s);
                        if (c > b && c < PIECE_NB) bb[c] |= square_bb(s);
                        expect_placement_sets_both_sides(bb);
                        if (HasFatalFailure()) return;
                    }
    // One bitboard on every square: two claims each wherever another is added.
    for (std::size_t a = 0; a < PIECE_NB; ++a) {
        Bitboards bb{};
        bb[a] = ~Bitboard{0};
        expect_placement_sets_both_sides(bb);
        for (std::size_t b = 0; b < PIECE_NB; ++b) {
            Bitboards more = bb;
            more[b] |= square_bb(Square(63));
            expect_placement_sets_both_sides(more);
        }
    }
    // Random plain placements, each also with one square claimed a second time, and
    // random sets, sparse and dense.
    Random rng(24);
    for (int n = 0; n < 20000; ++n) {
        Bitboards bb{};
        if (n % 2 == 0) {
            for (int s = 0; s < SQUARE_NB; ++s)
                if (rng.chance(60)) bb[rng.below(PIECE_NB)] |= square_bb(Square(s));
            expect_placement_sets_both_sides(bb);
            bb[rng.below(PIECE_NB)] |= square_bb(Square(rng.below(SQUARE_NB)));
        } else {
            for (Bitboard& b : bb)
                b = n % 4 == 1 ? rng.next() : rng.next() & rng.next() & rng.next();
        }
        expect_placement_sets_both_sides(bb);
        if (HasFatalFailure()) return;
    }
}

// The position with the most legal moves known from a game's pieces; a plain placement
// never needs more room than the list holds inline.
TEST(MoveList, MostMovesOfAPositionFromAGame) {
    Board board = board_of("R6R/3Q4/1Q4Q1/4Q3/2Q4Q/Q4Q2/pp1Q4/kBNN1KB1 w - -");
    EXPECT_EQ(legal_of(board).size(), 218u);
    check_position(board, true);
}

TEST(MoveList, GrowsBeyondItsInlineBuffer) {
    MoveList list;
    for (int i = 0; i < 1000; ++i) list.push_back(ChessMove(std::uint16_t(i)));
    ASSERT_EQ(list.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(list[std::size_t(i)].value(), i);
    EXPECT_EQ(list.end() - list.begin(), 1000);
    list.clear();
    EXPECT_TRUE(list.empty());
    list.push_back(ChessMove(std::uint16_t(7)));
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].value(), 7);
}

TEST(MoveList, ManyQueensNeedMoreThanTheInlineBuffer) {
    Board board = board_of("QQQQQQbk/Q4Qpp/Q5QQ/Q6Q/Q6Q/Q6Q/Q6Q/KQQQQQQQ w - -");
    const Snapshot before = snapshot(board);
    MoveList moves;
    legal_moves(slider_tables(), board, moves);
    EXPECT_EQ(moves.size(), 263u);
    EXPECT_EQ(snapshot(board), before);
    MoveList pseudo;
    pseudo_legal_moves(slider_tables(), board, pseudo);
    EXPECT_EQ(to_vector(pseudo), reference_pseudo_legal(board));
}

TEST(MoveList, LegalMovesReplacesWhatTheListHeld) {
    MoveList moves;
    Board many = board_of("QQQQQQbk/Q4Qpp/Q5QQ/Q6Q/Q6Q/Q6Q/Q6Q/KQQQQQQQ w - -");
    legal_moves(slider_tables(), many, moves);
    Board start = board_of(START_FEN);
    legal_moves(slider_tables(), start, moves);
    EXPECT_EQ(moves.size(), 20u);
    EXPECT_EQ(support::text_of(moves[0]), "b1c3");
}

TEST(MoveFlags, GeneratedMovesCarryTheirKind) {
    Board board = board_of("r3k2r/1P6/8/3pP3/8/8/6P1/R3K2R w KQkq d6");
    MoveList moves;
    legal_moves(slider_tables(), board, moves);
    auto flag_of = [&](const char* text) {
        for (ChessMove m : moves)
            if (support::text_of(m) == text) return m.flag();
        return -1;
    };
    EXPECT_EQ(flag_of("e1g1"), CASTLING);
    EXPECT_EQ(flag_of("e1c1"), CASTLING);
    EXPECT_EQ(flag_of("e5d6"), EN_PASSANT);
    EXPECT_EQ(flag_of("g2g4"), DOUBLE_STEP);
    EXPECT_EQ(flag_of("g2g3"), NORMAL);
    EXPECT_EQ(flag_of("b7a8q"), PROMOTE_QUEEN);
    EXPECT_EQ(flag_of("b7b8n"), PROMOTE_KNIGHT);
    EXPECT_EQ(flag_of("e1f1"), NORMAL);
}

// ---------------------------------------------------------------------------------------
// Asserts in the core

// keeps_king_safe is compiled in the core library, so its assert fires only when the core
// itself is built with asserts on, as every test build is (VORLIN_ASSERTS).
TEST(CoreAssertsDeathTest, MakeMoveFromAnEmptySquareAborts) {
#ifdef NDEBUG
    GTEST_SKIP() << "built without asserts";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Board board = board_of(START_FEN);
    reserve_history(board);
    EXPECT_DEATH(keeps_king_safe(slider_tables(), board, support::move_of("e3e4")),
                 "contains\\(white \\| black, from\\)");
#endif
}

}  // namespace
}  // namespace vorlin
