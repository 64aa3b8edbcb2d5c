// The game layer's rules: valid positions, counters, repetition by key, the ends of a
// game in python-chess's order, and insufficient material.
#include <optional>
#include <string>
#include <vector>

#include "game_support.hpp"
#include "rules/game.hpp"
#include "rules/rules.hpp"
#include "test_support.hpp"

namespace vorlin {
namespace {

const SliderTables& tables() {
    static const SliderTables t;
    return t;
}

using support::game_of;

void play(Game& game, std::initializer_list<std::string_view> moves) {
    for (std::string_view text : moves) {
        Result<ChessMove> legal = game.find_legal(support::move_of(text));
        if (!legal) throw std::runtime_error(legal.error().message);
        game.push(*legal);
    }
}

std::string fen_of(Game& game) { return std::string(game.fen().view()); }

struct InvalidCase {
    const char* fen;
    const char* message;  // a part of the failure's message
};

TEST(ReadGameFen, RefusesInvalidPositionsNamingTheRule) {
    const InvalidCase cases[] = {
        {"8/8/8/8/8/8/8/8 w - - 0 1", "the board is empty"},
        {"8/8/8/8/8/8/8/4K3 w - - 0 1", "Black has no king"},
        {"4k3/8/8/8/8/8/8/3KK3 w - - 0 1", "White has several kings"},
        {"4k3/8/8/8/8/8/8/P3K3 w - - 0 1", "a pawn stands on the first or last rank"},
        {"4k3/8/8/8/8/8/8/4K3 w K - 0 1", "a castling right without its king and rook"},
        {"4k3/8/8/8/8/8/8/R3K3 w K - 0 1", "a castling right without its king and rook"},
        {"4k3/8/8/8/8/8/8/4K3 w - e6 0 1", "the en-passant square does not follow"},
        {"4k3/8/8/4p3/8/8/8/4K3 w - e3 0 1", "the en-passant square does not follow"},
        {"4k3/4p3/8/4p3/8/8/8/4K3 w - e6 0 1", "the en-passant square does not follow"},
        {"4k3/4R3/8/8/8/8/8/4K3 w - - 0 1", "the side not to move is in check"},
        {"4k3/8/8/8/8/8/2n5/r3K2r w - - 0 1", "a check that no legal move could have given"},
        {"4k3/8/8/8/8/8/3p1p2/4K3 w - - 0 1", "a check that no legal move could have given"},
        {"4k3/8/8/8/8/8/8/r3K2r w - - 0 1", "a check that no legal move could have given"},
        {"4k3/8/8/3pP3/8/8/8/r3K3 w - d6 0 1", "a check that no legal move could have given"},
        {"4k3/pppppppp/p7/8/8/8/8/4K3 w - - 0 1", "more material for Black"},
        {"4k3/8/8/8/8/8/8/4K3 w - - x 1", "invalid halfmove clock"},
        {"4k3/8/8/8/8/8/8/4K3 w - - 0 -1", "invalid fullmove number"},
        {"4k3/8/8/8/8/8/8/4K3 w - - 0", "needs six fields, or four"},
        {"4k3/8/8/8/8/8/8/4K3 w - - 0 1 2", "more than six fields"},
    };
    for (const InvalidCase& c : cases) {
        Result<GameStart> start = read_game_fen(tables(), c.fen);
        ASSERT_FALSE(start) << c.fen;
        EXPECT_NE(start.error().message.find(c.message), std::string::npos)
            << c.fen << ": " << start.error().message;
    }
}

// Placements and castling fields that python-chess refuses; Board's own reader, more
// lenient, would play most of them on a shifted board.
TEST(ReadGameFen, RefusesMalformedPlacementsAndCastlingFields) {
    const InvalidCase cases[] = {
        {"4k3/8/8/8/8/8/8/4K2 w - - 0 1", "rank 1 of the placement covers 7 squares, not 8"},
        {"4k4/8/8/8/8/8/8/4K3 w - - 0 1", "rank 8 of the placement covers 9 squares, not 8"},
        {"4k3/8/8/8/8/8/4K3 w - - 0 1", "the placement has 7 ranks, not 8"},
        {"4k3/8/8/8/8/8/8/8/4K3 w - - 0 1", "the placement has 9 ranks, not 8"},
        {"4k3/8/8/8/8/8/8/44K3 w - - 0 1", "rank 1 of the placement has two digits in a row"},
        {"4k3/8/8/8/8/8/8/08 w - - 0 1", "the placement holds '0'"},
        {"4k3/8/8/8/8/8/8/4K2x w - - 0 1", "the placement holds 'x'"},
        {"4k3/8/8/8/8/8/8/4K2Q~ w - - 0 1", "the placement holds '~'"},
        {"4k3/8/8/8/8/8/8//4K3 w - - 0 1", "the placement has 9 ranks"},
        {"r3k2r/8/8/8/8/8/8/R3K2R w KQkqK - 0 1", "a castling field that is not KQkq-like"},
        {"r3k2r/8/8/8/8/8/8/R3K2R w qkQK - 0 1", "a castling field that is not KQkq-like"},
        {"r3k2r/8/8/8/8/8/8/R3K2R w KQx - 0 1", "a castling field that is not KQkq-like"},
        {"r3k2r/8/8/8/8/8/8/R3K2R w K-Q - 0 1", "a castling field that is not KQkq-like"},
        {"r3k2r/8/8/8/8/8/8/R3K2R w Bb - 0 1", "a castling right without its king and rook"},
    };
    for (const InvalidCase& c : cases) {
        Result<GameStart> start = read_game_fen(tables(), c.fen);
        ASSERT_FALSE(start) << c.fen;
        EXPECT_NE(start.error().message.find(c.message), std::string::npos)
            << c.fen << ": " << start.error().message;
    }
}

TEST(ReadGameFen, ReadsShredderLettersOfTheCornerRooks) {
    Game shredder = game_of("r3k2r/8/8/8/8/8/8/R3K2R w HAha - 0 1");
    EXPECT_EQ(fen_of(shredder), "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1");
    Game mixed = game_of("r3k2r/8/8/8/8/8/8/R3K2R b Kh - 0 1");
    EXPECT_EQ(fen_of(mixed), "r3k2r/8/8/8/8/8/8/R3K2R b Kk - 0 1");
}

TEST(ReadGameFen, DropsUnusableCastlingRightsWhenAsked) {
    // The white king is off its square, the black a-rook is missing, and B names no
    // corner: only k survives.
    Result<GameStart> start =
        read_game_fen(tables(), "4k2r/8/8/8/8/8/8/R4K1R w KBkq - 0 1", UnusableCastling::DROP);
    ASSERT_TRUE(start) << start.error().message;
    Game game(tables(), std::move(*start));
    EXPECT_EQ(fen_of(game), "4k2r/8/8/8/8/8/8/R4K1R w k - 0 1");
    EXPECT_FALSE(read_game_fen(tables(), "4k2r/8/8/8/8/8/8/R4K1R w KQkq - 0 1"));
}

TEST(ReadGameFen, AcceptsFourFieldsAsCountersZeroAndOneAndMoveZeroAsOne) {
    Game four = game_of("4k3/8/8/8/8/8/8/4K3 b - -");
    EXPECT_EQ(fen_of(four), "4k3/8/8/8/8/8/8/4K3 b - - 0 1");
    Game zero = game_of("4k3/8/8/8/8/8/8/4K3 b - - 7 0");
    EXPECT_EQ(fen_of(zero), "4k3/8/8/8/8/8/8/4K3 b - - 7 1");
    // Check by the pawn that just made its double step, and a discovered one.
    EXPECT_TRUE(read_game_fen(tables(), "8/8/8/3k4/4P3/8/8/4K3 b - e3 0 1"));
    EXPECT_TRUE(read_game_fen(tables(), "8/8/8/8/k3P2R/8/8/4K3 b - e3 0 1"));
}

TEST(FromPosition, RefusesSharedSquares) {
    Bitboards bb{};
    bb[W_KING] = square_bb(SQ_E1);
    bb[B_KING] = square_bb(SQ_E8);
    bb[W_QUEEN] = bb[B_ROOK] = square_bb(SQ_D4);
    Result<Game> game = Game::from_position(tables(), bb, WHITE_TO_MOVE);
    ASSERT_FALSE(game);
    EXPECT_EQ(game.error().message, "invalid position: two pieces share d4");
}

TEST(Game, CountersFollowMovesAndPopRestoresThem) {
    Game game(tables());
    play(game, {"g1f3", "d7d5", "f3g1"});
    EXPECT_EQ(fen_of(game), "rnbqkbnr/ppp1pppp/8/3p4/8/8/PPPPPPPP/RNBQKBNR b KQkq - 1 2");
    play(game, {"d5d4", "c2c4"});
    // After c2c4 Black's d4 pawn can take en passant: the target is written.
    EXPECT_EQ(fen_of(game), "rnbqkbnr/ppp1pppp/8/8/2Pp4/8/PP1PPPPP/RNBQKBNR b KQkq c3 0 3");
    play(game, {"e7e6", "e2e4"});
    // No black pawn can take e3: python-chess leaves the target out.
    EXPECT_EQ(fen_of(game), "rnbqkbnr/ppp2ppp/4p3/8/2PpP3/8/PP1P1PPP/RNBQKBNR b KQkq e3 0 4");
    std::vector<std::string> popped;
    while (std::optional<ChessMove> m = game.pop()) popped.push_back(support::text_of(*m));
    EXPECT_EQ(popped,
              (std::vector<std::string>{"e2e4", "e7e6", "c2c4", "d5d4", "f3g1", "d7d5", "g1f3"}));
    EXPECT_EQ(fen_of(game), "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
}

// The record keeps each position's counters: popping past a repetition, and past a
// pawn move, gives back the claims and counts the game had there.
TEST(Game, PopRestoresRepetitionCountsAndClaims) {
    Game game = game_of("4k3/8/8/8/8/7p/8/R3K3 w - - 0 1");
    play(game, {"a1a2", "e8d8", "a2a1", "d8e8", "a1a2", "e8d8", "a2a1"});
    EXPECT_EQ(game.repetitions(), 2);                    // Black to move, after e8 ... a1 twice
    EXPECT_TRUE(game.can_claim_threefold_repetition());  // d8e8 brings the start back
    play(game, {"d8e8"});
    EXPECT_EQ(game.repetitions(), 3);
    EXPECT_EQ(game.outcome(true), (Outcome{Termination::THREEFOLD_REPETITION, {}}));
    game.pop();
    game.pop();
    EXPECT_EQ(game.repetitions(), 2);  // the second e8d8; a2a1 reaches a position seen once
    EXPECT_FALSE(game.can_claim_threefold_repetition());
    play(game, {"a2a1", "h3h2"});
    // The pawn move resets the clock: nothing before it counts.
    EXPECT_EQ(game.halfmove_clock(), 0u);
    EXPECT_FALSE(game.can_claim_threefold_repetition());
    game.pop();
    EXPECT_EQ(game.halfmove_clock(), 7u);
    EXPECT_EQ(game.repetitions(), 2);
    EXPECT_TRUE(game.can_claim_threefold_repetition());
    EXPECT_EQ(game.occurrences_at(0), 1);
    EXPECT_EQ(game.occurrences_at(4), 2);
}

TEST(Game, FindLegalNamesTheMoveAndTheReason) {
    Game game = game_of("r3k2r/1P6/8/8/8/5q2/8/R3K2R w KQkq - 0 1");
    const InvalidCase cases[] = {
        {"e3e4", "illegal move e3e4: no piece on e3"},
        {"a8a7", "illegal move a8a7: the piece on a8 is not White's"},
        {"b7a8", "illegal move b7a8: a pawn reaching the last rank needs a promotion letter"},
        {"a1a2q", "illegal move a1a2q: only a pawn reaching the last rank promotes"},
        {"e1c1", "illegal move e1c1: castling needs its right, an empty path and no attack"},
        {"e1e2", "illegal move e1e2: it leaves the king in check"},
        {"a1b3", "illegal move a1b3: the piece on a1 cannot move to b3"},
    };
    for (const InvalidCase& c : cases) {
        Result<ChessMove> m = game.find_legal(support::move_of(c.fen));
        ASSERT_FALSE(m) << c.fen;
        EXPECT_NE(m.error().message.find(c.message), std::string::npos) << m.error().message;
    }
    EXPECT_TRUE(game.find_legal(support::move_of("b7a8n")));
}

struct EndCase {
    const char* name;
    const char* fen;
    std::vector<std::string_view> moves;
    std::optional<Termination> plain, claimed;  // outcome() and outcome(true)
    std::optional<Color> winner;
};

TEST(Game, OutcomeInPythonChessOrder) {
    using enum Termination;
    const std::vector<EndCase> cases = {
        {"checkmate", "7k/6Q1/6K1/8/8/8/8/8 b - - 0 1", {}, CHECKMATE, CHECKMATE, WHITE},
        {"stalemate", "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", {}, STALEMATE, STALEMATE, {}},
        {"mate beats insufficient material is impossible; bare kings",
         "8/8/8/3k4/8/3K4/8/8 w - - 0 1",
         {},
         INSUFFICIENT_MATERIAL,
         INSUFFICIENT_MATERIAL,
         {}},
        {"insufficient material before stalemate",
         "7k/8/6KN/8/8/8/8/8 b - - 0 1",
         {},
         INSUFFICIENT_MATERIAL,
         INSUFFICIENT_MATERIAL,
         {}},
        {"seventy-five moves",
         "4k3/8/8/8/8/8/8/R3K3 w - - 150 90",
         {},
         SEVENTYFIVE_MOVES,
         SEVENTYFIVE_MOVES,
         {}},
        {"mate on the 150th halfmove",
         "7k/8/6K1/8/8/8/8/R7 w - - 149 90",
         {"a1a8"},
         CHECKMATE,
         CHECKMATE,
         WHITE},
        {"fifty moves", "4k3/8/8/8/8/8/8/R3K3 w - - 100 60", {}, {}, FIFTY_MOVES, {}},
        {"fifty moves by the next move",
         "4k3/8/8/8/8/8/8/R3K3 w - - 99 60",
         {},
         {},
         FIFTY_MOVES,
         {}},
        {"fifty-move claim needs a move that is no pawn move",
         "1r5k/8/8/8/8/8/P7/K7 w - - 99 60",
         {},
         {},
         {},
         {}},
        {"threefold",
         "4k3/8/8/8/8/8/8/R3K3 w - - 0 1",
         {"a1a2", "e8d8", "a2a1", "d8e8", "a1a2", "e8d8", "a2a1", "d8e8"},
         {},
         THREEFOLD_REPETITION,
         {}},
        {"threefold by the next move",
         "4k3/8/8/8/8/8/8/R3K3 w - - 0 1",
         {"a1a2", "e8d8", "a2a1", "d8e8", "a1a2", "e8d8", "a2a1"},
         {},
         THREEFOLD_REPETITION,
         {}},
        {"fivefold",
         "4k3/8/8/8/8/8/8/R3K3 w - - 0 1",
         {"a1a2", "e8d8", "a2a1", "d8e8", "a1a2", "e8d8", "a2a1", "d8e8", "a1a2", "e8d8", "a2a1",
          "d8e8", "a1a2", "e8d8", "a2a1", "d8e8"},
         FIVEFOLD_REPETITION,
         FIVEFOLD_REPETITION,
         {}},
        {"game goes on", "4k3/8/8/8/8/8/8/R3K3 w - - 98 60", {}, {}, {}, {}},
    };
    for (const EndCase& c : cases) {
        Game game = game_of(c.fen);
        for (std::string_view m : c.moves) play(game, {m});
        const std::optional<Outcome> plain = game.outcome(false), claimed = game.outcome(true);
        EXPECT_EQ(plain ? std::optional(plain->termination) : std::nullopt, c.plain) << c.name;
        EXPECT_EQ(claimed ? std::optional(claimed->termination) : std::nullopt, c.claimed)
            << c.name;
        if (claimed) {
            EXPECT_EQ(claimed->winner, c.winner) << c.name;
        }
    }
}

TEST(Game, RepetitionCountsEnPassantOnlyWhenTheCaptureIsLegal) {
    const auto shuffle = {"d2d4", "e8d8", "e1e2", "d8e8", "e2e1", "e8d8", "e1e2",
                          "d8e8", "e2e1", "e8d8", "e1e2", "d8e8", "e2e1"};
    // After d2d4 no black pawn can take, so the position equals the one the kings'
    // shuffle returns to: four occurrences.
    Game plain = game_of("4k3/8/8/8/8/8/3P4/4K3 w - - 0 1");
    for (std::string_view m : shuffle) play(plain, {m});
    EXPECT_EQ(plain.repetitions(), 4);
    EXPECT_TRUE(plain.is_repetition(4));
    EXPECT_FALSE(plain.is_repetition(5));
    // With a black pawn on e4 the capture d4xd3 is legal right after d2d4: that position
    // is one of its own, so one occurrence fewer.
    Game capture = game_of("4k3/8/8/8/4p3/8/3P4/4K3 w - - 0 1");
    for (std::string_view m : shuffle) play(capture, {m});
    EXPECT_EQ(capture.repetitions(), 3);
    // A pawn pinned to its king cannot take en passant either.
    Game pinned = game_of("8/8/8/8/R3p2k/8/3P4/4K3 w - - 0 1");
    play(pinned, {"d2d4"});
    EXPECT_EQ(fen_of(pinned), "8/8/8/8/R2Pp2k/8/8/4K3 b - - 0 1");
}

TEST(Rules, InsufficientMaterialAsPythonChessReadsIt) {
    const std::pair<const char*, bool> cases[] = {
        {"8/8/8/3k4/8/3K4/8/8 w - -", true},
        {"8/8/8/3k4/8/3K4/8/6N1 w - -", true},
        {"8/8/8/3k4/8/3K4/8/6B1 w - -", true},
        {"8/8/8/3k4/8/3K4/8/5BB1 w - -", false},  // bishops on both colours
        {"8/6b1/8/3k4/8/3K4/8/6B1 w - -", true},  // all bishops on dark squares
        {"8/5b2/8/3k4/8/3K4/8/6B1 w - -", false},
        {"8/8/8/3k4/8/3K4/8/5NN1 w - -", false},  // two knights
        {"8/8/8/3kq3/8/3K4/8/6N1 w - -", false},  // the knight cannot mate; the queen can
        {"8/8/8/3kr3/8/3K4/8/6N1 w - -", false},  // the rook side may still mate
        {"8/8/8/3kn3/8/3K4/8/6N1 w - -", false},  // knight against knight
        {"8/8/8/3kn3/8/3K4/8/6B1 w - -", false},  // a bishop with a knight about
        {"8/8/8/3k4/8/3K4/7P/8 w - -", false},
    };
    for (const auto& [fen, insufficient] : cases)
        EXPECT_EQ(is_insufficient_material(support::board_of(fen).bitboards), insufficient) << fen;
}

TEST(Rules, CheckReadsTheLowestKingAndNoneWithoutOne) {
    // Two white kings: the one on a1 counts, and only it is attacked.
    EXPECT_TRUE(
        is_check(tables(), support::board_of("7k/8/8/8/8/8/r7/K6K w - -").bitboards, WHITE));
    EXPECT_FALSE(
        is_check(tables(), support::board_of("7k/8/8/8/8/8/7r/K6K w - -").bitboards, WHITE));
    EXPECT_FALSE(is_check(tables(), support::board_of("7k/8/8/8/8/8/8/r7 w - -").bitboards, WHITE));
}

}  // namespace
}  // namespace vorlin
