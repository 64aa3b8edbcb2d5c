// The vectorised environment's core: moves by action, game end and rewards, resets and
// refused batches. The long differential runs against PettingZoo are Python tests.
#include <string>
#include <vector>

#include "env/vector_env.hpp"
#include "rules/game.hpp"
#include "test_support.hpp"

namespace vorlin {
namespace {

using support::move_of;

// The action of a move in coordinate text, for the game's side to move.
std::int64_t action(const EnvGame& g, std::string_view text) {
    return action_of(move_of(text), side_to_move(g.board.flags));
}

// A start from FEN text, which must read.
EnvStart start_of(std::string_view fen) {
    Result<GameStart> start = read_game_fen(support::slider_tables(), fen);
    EXPECT_TRUE(start.has_value());
    return {start->board.bitboards, start->board.flags, start->board.hash,
            int(start->halfmove_clock), int(start->fullmove_number)};
}

StepResult play_line(VectorEnvCore& env, std::size_t i, std::initializer_list<const char*> moves) {
    StepResult r{};
    for (const char* m : moves) {
        SCOPED_TRACE(m);
        const std::int64_t a = action(env.game(i), m);
        EXPECT_GE(VectorEnvCore::find_action(env.game(i), a), 0);
        r = env.step_game(i, a);
    }
    return r;
}

TEST(VectorEnv, CheckmateEndsTheGameWithTheWinnersReward) {
    VectorEnvCore env(support::slider_tables(), 1, 0, false);
    const StepResult r = play_line(env, 0, {"f2f3", "e7e5", "g2g4", "d8h4"});
    EXPECT_TRUE(r.terminated);
    EXPECT_FALSE(r.truncated);
    EXPECT_EQ(r.white_reward, -1.0f);
    EXPECT_EQ(r.black_reward, 1.0f);
    EXPECT_EQ(env.game(0).end, Termination::CHECKMATE);
}

// The knights go out and back: after the seventh move Black can bring the start position
// back a third time, which chess_v6 takes as a claimed draw.
TEST(VectorEnv, AThreefoldRepetitionWithinReachIsClaimed) {
    VectorEnvCore env(support::slider_tables(), 1, 0, false);
    StepResult r = play_line(env, 0, {"g1f3", "g8f6", "f3g1", "f6g8", "g1f3", "g8f6"});
    EXPECT_FALSE(r.terminated);
    EXPECT_EQ(env.game(0).history[0].occurrences, 2);
    r = play_line(env, 0, {"f3g1"});
    EXPECT_TRUE(r.terminated);
    EXPECT_EQ(r.white_reward, 0.0f);
    EXPECT_EQ(env.game(0).end, Termination::THREEFOLD_REPETITION);
}

TEST(VectorEnv, TruncatesAtTheLengthLimit) {
    VectorEnvCore env(support::slider_tables(), 1, 3, false);
    EXPECT_FALSE(play_line(env, 0, {"e2e4", "e7e5"}).truncated);
    const StepResult r = play_line(env, 0, {"g1f3"});
    EXPECT_TRUE(r.truncated);
    EXPECT_FALSE(r.terminated);
}

TEST(VectorEnv, StepAllResetsEndedGamesOnlyWithAutoReset) {
    for (bool auto_reset : {false, true}) {
        SCOPED_TRACE(auto_reset);
        VectorEnvCore env(support::slider_tables(), 2, 0, auto_reset);
        std::vector<StepResult> results(2);
        for (const char* m : {"f2f3", "e7e5", "g2g4", "d8h4"}) {
            const std::vector<std::int64_t> actions = {action(env.game(0), m),
                                                       action(env.game(1), m)};
            ASSERT_TRUE(env.check_actions(actions).has_value());
            env.step_all(actions, results);
        }
        EXPECT_TRUE(results[1].terminated);
        EXPECT_EQ(results[1].black_reward, 1.0f);
        EXPECT_EQ(env.game(1).counters().plies, auto_reset ? 0 : 4);
        EXPECT_EQ(env.game(1).over(), !auto_reset);
        if (!auto_reset) {
            // An ended game takes any action and stays as it is.
            const std::vector<std::int64_t> any = {-5, 99999};
            ASSERT_TRUE(env.check_actions(any).has_value());
            env.step_all(any, results);
            EXPECT_TRUE(results[0].terminated);
            EXPECT_EQ(results[0].black_reward, 0.0f);
            EXPECT_EQ(env.game(0).counters().plies, 4);
        }
    }
}

TEST(VectorEnv, RefusesBadBatchesNamingTheGame) {
    VectorEnvCore env(support::slider_tables(), 2, 0, true);
    const std::int64_t e4 = action(env.game(0), "e2e4");
    struct Case {
        std::vector<std::int64_t> actions;
        const char* message;
    };
    const Case cases[] = {
        {{e4}, "expected 2 actions, got 1"},
        {{e4, e4, e4}, "expected 2 actions, got 3"},
        {{e4, 4672}, "action 4672 of game 1 is outside 0..4671"},
        {{-1, e4}, "action -1 of game 0 is outside 0..4671"},
        {{e4, action(env.game(1), "e2e5")}, "is not a legal move there"},
    };
    for (const Case& c : cases) {
        const Result<void> r = env.check_actions(c.actions);
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
    }
    EXPECT_EQ(env.game(0).counters().plies, 0);
}

TEST(VectorEnv, MasksHoldTheLegalActionsOfTheSideToMove) {
    VectorEnvCore env(support::slider_tables(), 1, 0, false);
    std::vector<std::uint8_t> mask(ACTION_NB);
    env.write_mask(0, mask.data());
    EXPECT_EQ(std::count(mask.begin(), mask.end(), 1), 20);
    EXPECT_EQ(mask[2421], 1);  // e2e4
    play_line(env, 0, {"e2e4"});
    env.write_mask(0, mask.data());
    EXPECT_EQ(std::count(mask.begin(), mask.end(), 1), 20);
    EXPECT_EQ(mask[2421], 1);  // e7e5, seen from Black
}

// A game restarted from a position keeps it as its start: auto_reset goes back there.
TEST(VectorEnv, ARestartedGameStartsAgainFromItsOwnStart) {
    VectorEnvCore env(support::slider_tables(), 2, 0, true);
    env.restart_game(0, start_of("7k/5K2/6Q1/8/8/8/8/8 w - - 7 30"));
    EXPECT_EQ(env.game(0).counters().halfmove_clock, 7);
    EXPECT_EQ(env.game(0).counters().fullmove_number, 30);
    EXPECT_EQ(env.game(0).end, std::optional<Termination>{});
    std::vector<StepResult> results(2);
    std::vector<std::size_t> ended;
    const std::vector<std::int64_t> actions = {action(env.game(0), "g6g7"),
                                               action(env.game(1), "e2e4")};
    ASSERT_TRUE(env.check_actions(actions).has_value());
    env.step_all(
        actions, results,
        [](const EnvGame& g, std::size_t i, void* seen) {
            EXPECT_EQ(g.end, Termination::CHECKMATE);  // seen before the reset
            static_cast<std::vector<std::size_t>*>(seen)->push_back(i);
        },
        &ended);
    EXPECT_EQ(ended, std::vector<std::size_t>{0});
    EXPECT_EQ(results[0].white_reward, 1.0f);
    EXPECT_EQ(write_fen(env.game(0).board).view(), "7k/5K2/6Q1/8/8/8/8/8 w - -");
    EXPECT_EQ(env.game(0).counters().plies, 0);
    EXPECT_EQ(env.game(0).counters().halfmove_clock, 7);
    env.reset();
    EXPECT_EQ(write_fen(env.game(0).board).view(), START_FEN);
}

TEST(VectorEnv, AStartWhereTheGameIsOverEndsItAtOnce) {
    VectorEnvCore env(support::slider_tables(), 1, 0, false);
    struct Case {
        const char* fen;
        std::optional<Termination> end;
    };
    const Case cases[] = {
        {"7k/6Q1/6K1/8/8/8/8/8 b - - 0 1", Termination::CHECKMATE},
        {"7k/8/6QK/8/8/8/8/8 b - - 0 1", Termination::STALEMATE},
        {"8/8/8/4k3/8/8/8/4K3 w - - 0 1", Termination::INSUFFICIENT_MATERIAL},
        {"8/8/8/4k3/8/8/4P3/4K3 w - - 100 80", Termination::FIFTY_MOVES},
        {"8/8/8/4k3/8/8/4P3/4K3 w - - 99 80", Termination::FIFTY_MOVES},  // a quiet move claims
        {"8/8/8/4k3/8/8/4P3/4K3 w - - 12 40", std::optional<Termination>{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fen);
        env.restart_game(0, start_of(c.fen));
        EXPECT_EQ(env.game(0).end, c.end);
    }
}

TEST(VectorEnv, AForfeitEndsOnlyAGameThatGoesOn) {
    VectorEnvCore env(support::slider_tables(), 2, 1, false);
    play_line(env, 1, {"e2e4"});
    ASSERT_TRUE(env.game(1).truncated);
    env.forfeit(0);
    env.forfeit(1);
    EXPECT_EQ(env.game(0).end, Termination::ILLEGAL_ACTION);
    EXPECT_EQ(env.game(1).end, std::optional<Termination>{});
    EXPECT_EQ(env.game(0).counters().plies, 0);
    std::vector<StepResult> results(2);
    const std::vector<std::int64_t> any = {-1, -1};
    ASSERT_TRUE(env.check_actions(any).has_value());
    env.step_all(any, results);
    EXPECT_TRUE(results[0].terminated);
    EXPECT_EQ(results[0].white_reward, 0.0f);  // the forfeit's -1 is the caller's to give
}

// The incremental writer clears only what it set before: after every step of random
// play, with games that end (checkmate, truncation, or a restart elsewhere) and start
// again, its rows equal masks written afresh. A buffer it did not write last, full of
// ones, is written in full.
TEST(VectorEnv, TheMaskWriterLeavesNoStaleEntries) {
    constexpr std::size_t N = 6;
    VectorEnvCore env(support::slider_tables(), N, 24, true);
    // Few legal moves, and a mate in one that random play finds now and then.
    env.restart_game(1, start_of("7k/5K2/6Q1/8/8/8/8/8 w - - 7 30"));
    env.restart_game(
        2, start_of("r3k2r/pppqbppp/2np1n2/4p3/2B1P1b1/2NP1N2/PPPQ1PPP/R3K2R w KQkq - 0 1"));
    MaskWriter writer(N);
    std::vector<std::uint8_t> buffers[2] = {std::vector<std::uint8_t>(N * ACTION_NB, 1),
                                            std::vector<std::uint8_t>(N * ACTION_NB, 1)};
    std::vector<std::uint8_t> fresh(N * ACTION_NB);
    std::vector<std::int64_t> actions(N);
    std::vector<StepResult> results(N);
    std::uint64_t seed = 20270103;
    bool terminated = false, truncated = false;
    for (int step = 0; step < 2000; ++step) {
        // A buffer switch now and then: the other one still holds an older step's rows.
        std::vector<std::uint8_t>& out = buffers[std::size_t(step / 300 % 2)];
        writer.write(env, out.data());
        env.write_masks(fresh.data());
        ASSERT_EQ(out, fresh) << "step " << step;
        for (std::size_t i = 0; i < N; ++i) {
            seed = seed * 6364136223846793005u + 1442695040888963407u;
            const EnvGame& g = env.game(i);
            actions[i] = g.actions[std::size_t(seed >> 33) % g.legal.size()];
        }
        if (step % 97 == 0)
            env.restart_game(std::size_t(step) % N, start_of("7k/8/8/8/8/8/8/R3K3 w Q - 0 1"));
        if (step % 97 == 0) continue;  // its action may no longer be legal
        ASSERT_TRUE(env.check_actions(actions).has_value());
        env.step_all(actions, results);
        for (const StepResult& r : results) {
            terminated |= r.terminated;
            truncated |= r.truncated;
        }
    }
    EXPECT_TRUE(terminated && truncated);  // both kinds of end were stepped through
}

}  // namespace
}  // namespace vorlin
