// The policy layouts and the observation planes. Expected action numbers were read off
// PettingZoo's chess_v6 for the same positions and moves.
#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "encoding/actions.hpp"
#include "encoding/game_conversion.hpp"
#include "encoding/game_observations.hpp"
#include "encoding/observations.hpp"
#include "env/vector_env.hpp"
#include "test_support.hpp"

namespace vorlin {
namespace {

using support::board_of;
using support::move_of;
using support::text_of;

ChessMove legal_move(Board& board, std::string_view text) {
    MoveList moves;
    legal_moves(support::slider_tables(), board, moves);
    for (ChessMove m : moves)
        if (text_of(m) == text) return m;
    ADD_FAILURE() << text << " is not legal";
    return move_of(text);
}

struct ActionCase {
    const char* fen;
    const char* move;
    int action;
};

constexpr ActionCase ACTION_CASES[] = {
    {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -", "e2e4", 2421},
    {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -", "g1f3", 3563},
    {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -", "b1a3", 643},
    {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -", "h2h3", 4165},
    {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq -", "e1g1", 2350},  // castling: the king's two squares
    {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq -", "e1c1", 2345},
    {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq -", "a1a8", 52},
    {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq -", "h1h8", 4140},
    {"r3k2r/8/8/8/8/8/8/R3K2R b KQkq -", "e8g8", 2350},  // Black's moves are mirrored
    {"r3k2r/8/8/8/8/8/8/R3K2R b KQkq -", "e8c8", 2345},
    {"r3k2r/8/8/8/8/8/8/R3K2R b KQkq -", "a8a1", 52},
    {"1n2k3/P7/8/8/8/8/7p/4K1N1 w - -", "a7a8q", 442},  // a queen promotion is a queen move
    {"1n2k3/P7/8/8/8/8/7p/4K1N1 w - -", "a7a8n", 505},
    {"1n2k3/P7/8/8/8/8/7p/4K1N1 w - -", "a7b8b", 509},
    {"1n2k3/P7/8/8/8/8/7p/4K1N1 w - -", "a7b8r", 510},
    {"1n2k3/P7/8/8/8/8/7p/4K1N1 w - -", "a7b8q", 445},
    {"1n2k3/P7/8/8/8/8/7p/4K1N1 b - -", "h2h1q", 4530},
    {"1n2k3/P7/8/8/8/8/7p/4K1N1 b - -", "h2g1n", 4590},
    {"1n2k3/P7/8/8/8/8/7p/4K1N1 b - -", "h2h1r", 4595},
    {"1n2k3/P7/8/8/8/8/7p/4K1N1 b - -", "b8c6", 645},
};

TEST(AlphaZeroActions, MatchChessV6AndDecodeBack) {
    for (const ActionCase& c : ACTION_CASES) {
        SCOPED_TRACE(std::string(c.fen) + " " + c.move);
        Board board = board_of(c.fen);
        const Color us = side_to_move(board.flags);
        const ChessMove m = legal_move(board, c.move);
        EXPECT_EQ(action_of(m, us), c.action);
        DecodedMove d;
        ASSERT_TRUE(decode_action(c.action, us, d));
        EXPECT_EQ(text_of(promote_if_pawn(board.bitboards, d, PROMOTE_QUEEN)), c.move);
    }
}

// Every action names at most one from/to/promotion, and the ones that stay on the board
// encode back to themselves.
TEST(AlphaZeroActions, DecodingIsInjectiveAndReadsBack) {
    std::set<std::tuple<int, int, int>> seen;
    int on_board = 0;
    for (int action = 0; action < ACTION_NB; ++action)
        for (Color us : {WHITE, BLACK}) {
            DecodedMove d;
            if (!decode_action(action, us, d)) continue;
            on_board += us == WHITE;
            EXPECT_TRUE(seen.insert({us, d.from * 64 + d.to, d.promotion}).second) << action;
            EXPECT_EQ(action_of(ChessMove(d.from, d.to, d.promotion), us), action);
        }
    // 1456 queen-like and 336 knight (from, to) pairs, and 22 promotion steps of three
    // kinds: as many as Leela's entries.
    EXPECT_EQ(on_board, 1456 + 336 + 22 * 3);
}

TEST(AlphaZeroActions, RefuseMovesNoPlaneDescribes) {
    EXPECT_EQ(action_of(move_of("a1c4"), WHITE), -1);                        // no piece travels it
    EXPECT_EQ(action_of(move_of("e7e5"), WHITE), (4 * 8 + 6) * 73 + 11);     // any piece's
    EXPECT_EQ(action_of(ChessMove(SQ_E7, SQ_E5, PROMOTE_ROOK), WHITE), -1);  // not one step
    EXPECT_EQ(action_of(ChessMove(SQ_A7, SQ_C8, PROMOTE_KNIGHT), WHITE), -1);
}

TEST(LeelaPolicy, StartsAndEndsAsLeelasTable) {
    const auto name = [](int index) {
        const DecodedMove d = decode_leela(index, WHITE);
        return text_of(ChessMove(d.from, d.to, d.promotion));
    };
    const std::vector<std::string> head = {"a1b1", "a1c1", "a1d1", "a1e1", "a1f1", "a1g1",
                                           "a1h1", "a1a2", "a1b2", "a1c2", "a1a3", "a1b3"};
    for (std::size_t i = 0; i < head.size(); ++i) EXPECT_EQ(name(int(i)), head[i]);
    EXPECT_EQ(name(LEELA_PLAIN_NB - 1), "h8g8");
    EXPECT_EQ(name(LEELA_PLAIN_NB), "a7a8q");
    EXPECT_EQ(name(LEELA_PLAIN_NB + 1), "a7a8r");
    EXPECT_EQ(name(LEELA_PLAIN_NB + 2), "a7a8b");
    EXPECT_EQ(name(LEELA_PLAIN_NB + 3), "a7b8q");
    EXPECT_EQ(name(LEELA_NB - 1), "h7h8b");
}

TEST(LeelaPolicy, EveryEntryReadsBackForBothSides) {
    for (Color us : {WHITE, BLACK})
        for (int index = 0; index < LEELA_NB; ++index) {
            const DecodedMove d = decode_leela(index, us);
            EXPECT_EQ(leela_of(ChessMove(d.from, d.to, d.promotion), us), index);
        }
    // A knight promotion is its plain move; Black's moves mirror White's.
    EXPECT_EQ(leela_of(move_of("e7e8n"), WHITE), leela_of(move_of("e7e8"), WHITE));
    EXPECT_EQ(leela_of(move_of("e2e1q"), BLACK), leela_of(move_of("e7e8q"), WHITE));
    EXPECT_EQ(leela_of(move_of("a1c4"), WHITE), -1);
    EXPECT_EQ(leela_of(move_of("e6e8q"), WHITE), -1);
}

// Castling is Leela's king-takes-rook entry, e1h1 or e1a1 from the mover's view; the
// king's two-square step is that entry only where castling is open to it.
TEST(LeelaPolicy, CastlingIsTheKingsMoveOntoItsRook) {
    constexpr int E1A1 = 97, E1C1 = 99, E1G1 = 102, E1H1 = 103;
    struct Case {
        const char* fen;
        const char* move;
        int entry;
    };
    const Case cases[] = {
        {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq -", "e1g1", E1H1},
        {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq -", "e1c1", E1A1},
        {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq -", "e1h1", E1H1},  // Leela's own text
        {"r3k2r/8/8/8/8/8/8/R3K2R b KQkq -", "e8g8", E1H1},
        {"r3k2r/8/8/8/8/8/8/R3K2R b KQkq -", "e8c8", E1A1},
        {"r3k2r/8/8/8/8/8/8/R3K2R w kq -", "e1g1", E1G1},  // no right: a king's two steps
        {"4k3/8/8/8/8/8/8/4R1K1 w - -", "e1g1", E1G1},     // a rook's move
        {"4k3/8/8/8/8/8/8/4Q1K1 w - -", "e1c1", E1C1},     // a queen's move
    };
    for (const Case& c : cases) {
        const Board board = board_of(c.fen);
        EXPECT_EQ(leela_index_in(board.bitboards, board.flags, move_of(c.move)), c.entry)
            << c.fen << " " << c.move;
    }
    // Generated castling carries its flag, which needs no position.
    EXPECT_EQ(leela_of(ChessMove(SQ_E1, SQ_G1, CASTLING), WHITE), E1H1);
    EXPECT_EQ(leela_of(ChessMove(SQ_E8, SQ_C8, CASTLING), BLACK), E1A1);
    EXPECT_EQ(leela_of(ChessMove(SQ_E1, SQ_C1, NORMAL), WHITE), E1C1);
    // And back: castling where it is open, the plain move elsewhere.
    const Board open = board_of("r3k2r/8/8/8/8/8/8/R3K2R w KQkq -");
    EXPECT_EQ(text_of(leela_move_in(open.bitboards, open.flags, E1H1)), "e1g1");
    EXPECT_EQ(text_of(leela_move_in(open.bitboards, open.flags, E1A1)), "e1c1");
    const Board black = board_of("r3k2r/8/8/8/8/8/8/R3K2R b KQkq -");
    EXPECT_EQ(text_of(leela_move_in(black.bitboards, black.flags, E1H1)), "e8g8");
    const Board rook = board_of("4k3/8/8/8/8/8/8/4R1K1 w - -");
    EXPECT_EQ(text_of(leela_move_in(rook.bitboards, rook.flags, E1H1)), "e1h1");
    EXPECT_EQ(text_of(leela_move_in(rook.bitboards, rook.flags, E1G1)), "e1g1");
}

// Every legal move of the positions of random games gets its own index in both layouts,
// and each index reads back to that move in its position.
void check_layouts_on_random_games(int positions, std::uint64_t seed) {
    support::Random rng(seed);
    Board start = board_of(START_FEN);
    int seen = 0;
    while (seen < positions) {
        Board board = start;
        for (int ply = 0; ply < 300 && seen < positions; ++ply, ++seen) {
            MoveList moves;
            legal_moves(support::slider_tables(), board, moves);
            if (moves.empty()) break;
            const Color us = side_to_move(board.flags);
            std::array<bool, ACTION_NB> az{};
            std::array<bool, LEELA_NB> lc{};
            for (ChessMove m : moves) {
                const ChessMove plain(m.from(), m.to(),
                                      m.is_promotion() ? MoveFlag(m.flag()) : NORMAL);
                const int a = action_of(m, us), l = leela_of(m, us);
                // The same entry when the move comes as text, without its flag.
                ASSERT_EQ(leela_index_in(board.bitboards, board.flags, plain), l) << text_of(m);
                ASSERT_GE(a, 0) << text_of(m);
                ASSERT_GE(l, 0) << text_of(m);
                ASSERT_FALSE(az[std::size_t(a)]) << text_of(m) << " shares action " << a;
                ASSERT_FALSE(lc[std::size_t(l)]) << text_of(m) << " shares entry " << l;
                az[std::size_t(a)] = lc[std::size_t(l)] = true;
                DecodedMove d;
                ASSERT_TRUE(decode_action(a, us, d));
                ASSERT_EQ(promote_if_pawn(board.bitboards, d, PROMOTE_QUEEN), plain);
                ASSERT_EQ(leela_move_in(board.bitboards, board.flags, l), plain);
            }
            reserve_history(board);
            make_move(board, moves[rng.below(moves.size())]);
        }
    }
}

TEST(PolicyLayouts, OneToOneOnAMillionPositionsOfRandomGames) {
    check_layouts_on_random_games(1'000'000, 7);
}

// Observation planes read back at a cell: (row, column) of the observer's view.
template <class Value>
Value at(const Value* planes, int plane_nb, int row, int column, int plane) {
    return planes[(row * 8 + column) * plane_nb + plane];
}

PositionHistory history_of(std::initializer_list<SeenPosition> newest_last) {
    PositionHistory h;
    for (const SeenPosition& p : newest_last) h.push(p);
    return h;
}

SeenPosition seen(std::string_view fen, int occurrences = 1) {
    const Board b = board_of(fen);
    return {b.bitboards, b.flags, std::uint16_t(occurrences)};
}

TEST(ChessV6Planes, ShowTheObserversViewOfPiecesClockAndRights) {
    // After 1. e4: White's pawn stands on e1 in the planes (its double step), Black to move.
    const PositionHistory h = history_of(
        {seen(START_FEN), seen("rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQq e3")});
    std::vector<std::uint8_t> w(CHESS_V6_SIZE), b(CHESS_V6_SIZE);
    write_chess_v6(h, {1, 5, 1}, WHITE, w.data());
    write_chess_v6(h, {1, 5, 1}, BLACK, b.data());
    const int n = CHESS_V6_PLANE_NB;
    // Rights KQq: Black has lost its king side.
    EXPECT_EQ(at(w.data(), n, 3, 3, 0), 1);  // observer White: own king side
    EXPECT_EQ(at(w.data(), n, 3, 3, 2), 0);  // Black's king side is gone
    EXPECT_EQ(at(b.data(), n, 3, 3, 0), 0);  // observer Black: own king side is gone
    EXPECT_EQ(at(b.data(), n, 3, 3, 1), 1);
    EXPECT_EQ(at(b.data(), n, 3, 3, 2), 1);
    EXPECT_EQ(at(w.data(), n, 0, 0, 4), 0);
    EXPECT_EQ(at(b.data(), n, 0, 0, 4), 1);
    // Clock 5 marks square 2 (c1): bottom row for White, top row for Black.
    EXPECT_EQ(at(w.data(), n, 7, 2, 5), 1);
    EXPECT_EQ(at(b.data(), n, 0, 2, 5), 1);
    EXPECT_EQ(std::count(w.begin(), w.end(), 0) + std::count(w.begin(), w.end(), 1), CHESS_V6_SIZE);
    // Newest position in planes 7..19; the start position (no move) never shows.
    EXPECT_EQ(at(w.data(), n, 7, 4, 7), 1);       // the e-pawn on e1
    EXPECT_EQ(at(w.data(), n, 4, 4, 7), 0);       // not on e4
    EXPECT_EQ(at(w.data(), n, 6, 3, 7), 1);       // d2
    EXPECT_EQ(at(w.data(), n, 0, 4, 7 + 11), 1);  // Black's king on e8
    EXPECT_EQ(at(b.data(), n, 0, 4, 7 + 6), 1);   // Black sees White's e-pawn at e1, its far row
    EXPECT_EQ(at(b.data(), n, 7, 4, 7 + 5), 1);   // and its own king on e8 in its near row
    for (int plane = 20; plane < n; ++plane)
        for (int cell = 0; cell < 64; ++cell) ASSERT_EQ(w[std::size_t(cell * n + plane)], 0);
}

TEST(ChessV6Planes, MarkRepeatedPositionsAndClampTheClock) {
    const PositionHistory h =
        history_of({seen("4k3/8/8/8/8/8/8/4K2R b K -", 2), seen("4k3/8/8/8/8/8/8/4K2R w K -", 1)});
    std::vector<std::uint8_t> w(CHESS_V6_SIZE);
    write_chess_v6(h, {40, 200, 30}, WHITE, w.data());
    const int n = CHESS_V6_PLANE_NB;
    EXPECT_EQ(at(w.data(), n, 5, 5, 19), 0);  // the newest position is new
    EXPECT_EQ(at(w.data(), n, 5, 5, 32), 1);  // the one before stood there twice
    EXPECT_EQ(at(w.data(), n, 0, 7, 5), 1);   // clock 200: square 63
}

TEST(AlphaZeroPlanes, OrientedToTheMoverWithCountsAndRepetitions) {
    const PositionHistory h = history_of(
        {seen(START_FEN), seen("rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3", 3)});
    std::vector<float> x(ALPHAZERO_SIZE);
    write_alphazero(h, {1, 0, 1}, x.data());
    const int n = ALPHAZERO_PLANE_NB;
    EXPECT_EQ(at(x.data(), n, 7, 4, 5), 1.0f);       // Black's own king e8, in the near row
    EXPECT_EQ(at(x.data(), n, 3, 4, 6), 1.0f);       // White's pawn on e4, no double-step mark
    EXPECT_EQ(at(x.data(), n, 0, 0, 12), 1.0f);      // stood once before
    EXPECT_EQ(at(x.data(), n, 0, 0, 13), 1.0f);      // and twice
    EXPECT_EQ(at(x.data(), n, 1, 4, 14 + 6), 1.0f);  // the start position: White's e2 pawn
    EXPECT_EQ(at(x.data(), n, 0, 0, 14 + 12), 0.0f);
    EXPECT_EQ(at(x.data(), n, 0, 0, 28), 0.0f);  // no third position yet
    EXPECT_EQ(at(x.data(), n, 5, 5, 112), 1.0f);
    EXPECT_EQ(at(x.data(), n, 5, 5, 113), 1.0f);
    EXPECT_EQ(at(x.data(), n, 5, 5, 114), 1.0f);
    EXPECT_EQ(at(x.data(), n, 5, 5, 118), 0.0f);
}

// A game read back through its undo history gives the positions, flags and repetition
// counts that the environment records as it plays, and the same end. Random games that often take
// back the move before last, so that positions come again.
TEST(GameHistory, MatchesTheEnvironmentsRecordMoveByMove) {
    support::Random rng(21);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("game " + std::to_string(round));
        VectorEnvCore env(support::slider_tables(), 1, 0, false);
        Game game(support::slider_tables());
        PositionHistory history;
        for (int ply = 0; ply < 200 && !env.game(0).over(); ++ply) {
            const EnvGame& g = env.game(0);
            fill_history(game, history);
            ASSERT_EQ(history.size(), g.history.size()) << "ply " << ply;
            for (int age = 0; age < history.size(); ++age) {
                SCOPED_TRACE("ply " + std::to_string(ply) + " age " + std::to_string(age));
                EXPECT_EQ(history[age].bitboards, g.history[age].bitboards);
                EXPECT_EQ(history[age].flags, g.history[age].flags);
                EXPECT_EQ(history[age].occurrences, g.history[age].occurrences);
            }
            const GameCounters c = counters_of(game);
            EXPECT_EQ(c.plies, g.counters().plies);
            EXPECT_EQ(c.halfmove_clock, g.counters().halfmove_clock);
            EXPECT_EQ(c.fullmove_number, g.counters().fullmove_number);
            EXPECT_FALSE(game.outcome(true).has_value()) << "ply " << ply;

            const MoveList& legal = game.legal_moves();
            ChessMove m = legal[rng.below(legal.size())];
            const auto played = game.moves();
            if (played.size() >= 2 && rng.chance(25)) {
                const ChessMove before_last = played[played.size() - 2];
                for (ChessMove back : legal)
                    if (back.from() == before_last.to() && back.to() == before_last.from())
                        m = back;
            }
            env.step_game(0, action_of(m, game.turn()));
            game.push(m);
        }
        // The environment's record forgets the positions before each capture or pawn
        // move and the game's keeps them all; both end the game alike.
        const std::optional<Outcome> end = game.outcome(true);
        EXPECT_EQ(env.game(0).end, end ? std::optional(end->termination) : std::nullopt);
        EXPECT_EQ(env.game(0).truncated, false);
    }
}

TEST(GameHistory, StartsFromTheGamesFirstPositionWithItsCounters) {
    Result<GameStart> start =
        read_game_fen(support::slider_tables(), "4k3/8/8/8/8/8/8/4K2R w K - 30 12");
    ASSERT_TRUE(start.has_value());
    Game game(support::slider_tables(), std::move(*start));
    for (const char* m : {"e1f1", "e8d8", "f1e1", "d8e8"}) game.push(*game.find_legal(move_of(m)));
    PositionHistory history;
    fill_history(game, history);
    ASSERT_EQ(history.size(), 5);
    // The king's walk lost the castling right, so the first position does not come back.
    EXPECT_EQ(history[0].occurrences, 1);
    EXPECT_EQ(history[4].occurrences, 1);
    EXPECT_NE(history[4].flags, history[0].flags);
    EXPECT_EQ(history[0].bitboards, history[4].bitboards);
    const GameCounters c = counters_of(game);
    EXPECT_EQ(c.plies, 4);
    EXPECT_EQ(c.halfmove_clock, 34);
    EXPECT_EQ(c.fullmove_number, 14);
    game.push(*game.find_legal(move_of("e1f1")));
    game.push(*game.find_legal(move_of("e8d8")));
    fill_history(game, history);
    EXPECT_EQ(history[0].occurrences, 2);  // Kf1 and Kd8 for the second time
    EXPECT_EQ(history[1].occurrences, 2);  // Kf1 for the second time
    EXPECT_EQ(history[2].occurrences, 1);  // the kings at home without the right
}

// A recorded game replayed for training records: the records of each position moved
// from, and the end that its last position reaches.
struct ConversionCase {
    const char* fen;  // null: the standard start
    std::vector<const char*> moves;
    std::optional<Outcome> end;
};

const ConversionCase CONVERSION_CASES[] = {
    {nullptr, {"f2f3", "e7e5", "g2g4", "d8h4"}, Outcome{Termination::CHECKMATE, BLACK}},
    {"7k/5Q2/6K1/8/8/8/8/8 w - - 0 1", {"f7f6"}, std::nullopt},
    {"7k/5Q2/5K2/8/8/8/8/8 w - - 0 1", {"f7g6"}, Outcome{Termination::STALEMATE, std::nullopt}},
    {"7k/5n2/5K2/8/8/8/8/8 w - - 0 1",
     {"f6f7", "h8h7", "f7f6"},
     Outcome{Termination::INSUFFICIENT_MATERIAL, std::nullopt}},
    {"r3k2r/1P6/8/8/8/8/8/R3K2R w KQkq - 0 1", {"e1c1", "e8g8", "b7a8q"}, std::nullopt},
};

TEST(GameConversion, WritesEachPositionMovedFromAndTheEnd) {
    for (const ConversionCase& c : CONVERSION_CASES) {
        SCOPED_TRACE(c.fen ? c.fen : "start");
        Game game =
            c.fen ? Game(support::slider_tables(), *read_game_fen(support::slider_tables(), c.fen))
                  : Game(support::slider_tables());
        Game replay = game;
        std::vector<ChessMove> moves;
        for (const char* m : c.moves) moves.push_back(move_of(m));
        const std::size_t n = moves.size();
        std::vector<float> floats(n * ALPHAZERO_SIZE);
        std::vector<std::int16_t> indices(n);
        std::vector<std::uint8_t> turns(n);
        const auto end =
            convert_game(game, moves, PositionEncoding::ALPHAZERO, MoveNumbering::LEELA,
                         {nullptr, floats.data(), indices.data(), turns.data()});
        ASSERT_TRUE(end.has_value()) << end.error().message;
        EXPECT_EQ(*end, c.end);
        EXPECT_EQ(game.moves().size(), n);
        // Each record is the one of the game at that ply.
        std::vector<float> expected(ALPHAZERO_SIZE);
        for (std::size_t ply = 0; ply < n; ++ply) {
            write_game_alphazero(replay, expected.data());
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(),
                                   floats.begin() + std::ptrdiff_t(ply * ALPHAZERO_SIZE)))
                << "ply " << ply;
            EXPECT_EQ(turns[ply], replay.turn() == BLACK ? 1 : 0);
            EXPECT_EQ(indices[ply],
                      leela_index_in(replay.board().bitboards, replay.board().flags, moves[ply]));
            replay.push(*replay.find_legal(moves[ply]));
        }
    }
}

TEST(GameConversion, AnIllegalMoveFailsNamingItsPlyAfterTheRecordsBeforeIt) {
    Game game(support::slider_tables());
    const std::vector<ChessMove> moves{move_of("e2e4"), move_of("e7e5"), move_of("e4e5")};
    std::vector<std::uint8_t> bytes(moves.size() * PIECE_NB * SQUARE_NB, 7);
    std::vector<std::int16_t> indices(moves.size(), -1);
    const auto end = convert_game(game, moves, PositionEncoding::PLANES, MoveNumbering::VORLIN,
                                  {bytes.data(), nullptr, indices.data(), nullptr});
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().message.rfind("ply 3: ", 0), 0u) << end.error().message;
    EXPECT_EQ(indices[0], absolute_policy_index(move_of("e2e4")));
    EXPECT_EQ(indices[2], -1);
    EXPECT_EQ(bytes[std::size_t(W_PAWN) * SQUARE_NB + 12], 1);  // e2 before the first move
}

}  // namespace
}  // namespace vorlin
