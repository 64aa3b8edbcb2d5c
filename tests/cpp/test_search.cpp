// The tree search driven by a C++ evaluator, as a native self-play loop drives it: forced
// mates with an evaluator that knows nothing, visit counts and batches, seeds, refused
// starts and refused network answers.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "encoding/actions.hpp"
#include "encoding/game_observations.hpp"
#include "encoding/observations.hpp"
#include "game_support.hpp"
#include "rules/game.hpp"
#include "search/tree_search.hpp"
#include "test_support.hpp"

namespace vorlin {
namespace {

using support::game_of;

// Buffers for a batch and a network answer: logits from a hash of each observation row
// (or all zero), values zero or from the same hash.
struct Driver {
    // Every buffer gets room for a full batch here and is not resized afterwards, so the pointers
    // that batch() hands out stay valid for the Driver's life. Resizing also zeroes them, which
    // leaves all logits and values at 0 until something writes to them.
    explicit Driver(const SearchSettings& settings) : search(settings) {
        const auto rows = std::size_t(settings.batch_size);
        observations.resize(rows * std::size_t(ALPHAZERO_SIZE));
        bytes.resize(rows * std::size_t(CHESS_V6_SIZE));
        masks.resize(rows * std::size_t(search.layout_size()));
        logits.resize(rows * std::size_t(search.layout_size()));
        values.resize(rows);
    }

    // The search writes its rows through an untyped pointer, so the buffer must match the encoding
    // in the settings: floats for ALPHAZERO, bytes otherwise.
    SearchBatch batch() {
        return {search.settings().encoding == ObservationEncoding::ALPHAZERO
                    ? static_cast<void*>(observations.data())
                    : static_cast<void*>(bytes.data()),
                masks.data()};
    }

    // Runs the search to its end; false if an answer was refused.
    bool run(std::span<const Game* const> games, const SearchRequest& request, bool hashed,
             std::span<const std::uint64_t> seeds = {}) {
        EXPECT_TRUE(search.start(games, request, seeds).has_value());
        const auto size = std::size_t(search.layout_size());
        // A count of 0 ends the loop both when the search is complete and when it has stopped,
        // which is why the result comes from done() and not from leaving the loop.
        while (const std::size_t n = search.collect(batch())) {
            EXPECT_LE(n, std::size_t(search.settings().batch_size));
            largest_batch = std::max(largest_batch, n);
            for (std::size_t row = 0; row < n; ++row) {
                // The answer depends on the row's contents alone, not on its place in the batch,
                // so a position gets the same answer however the leaves are grouped. The hash
                // reads the float buffer, so hashed runs need the ALPHAZERO encoding.
                double h = 0;
                if (hashed) {
                    for (int i = 0; i < ALPHAZERO_SIZE; i += 7)
                        h += double(observations[row * ALPHAZERO_SIZE + std::size_t(i)]) *
                             double(i % 13);
                }
                for (std::size_t a = 0; a < size; ++a)
                    logits[row * size + a] = hashed ? float(std::sin(h * 0.01 + double(a))) : 0.0f;
                // Since the cosine lies in [-1, 1], the hashed value stays within about ±0.76,
                // inside the range of a game result.
                values[row] = hashed ? float(std::tanh(std::cos(h))) : 0.0f;
            }
            // Just the n rows collected are passed on. In a partly filled batch the rows after
            // them still hold answers to an earlier batch.
            if (!search.apply({logits.data(), n * size}, {values.data(), n})) return false;
        }
        return search.done();
    }

    TreeSearch search;
    std::vector<float> observations;
    std::vector<std::uint8_t> bytes, masks;
    std::vector<float> logits, values;
    // This grows over all runs of one Driver and is not reset by run().
    std::size_t largest_batch = 0;
};

// The row is as long as the policy layout, with one count per move index. Games are numbered in
// the order in which they were given to start().
std::vector<std::int32_t> visits_of(TreeSearch& search, std::size_t i) {
    std::vector<std::int32_t> row(std::size_t(search.layout_size()));
    search.visits(i, row.data());
    return row;
}

struct MateCase {
    const char* fen;
    int simulations;
    bool gumbel;
    const char* mate;
};

class SearchFindsMates : public testing::TestWithParam<MateCase> {};

// All logits and values are zero here, so no move is preferred by the evaluator. What separates
// the moves is the result of finished positions that the search itself reaches.
TEST_P(SearchFindsMates, WithAnEvaluatorThatKnowsNothing) {
    const MateCase& c = GetParam();
    Game game = game_of(c.fen);
    const Game* games[] = {&game};
    Driver driver{SearchSettings{}};
    ASSERT_TRUE(driver.run(games, {c.simulations, false, c.gumbel, 64}, false));
    EXPECT_EQ(support::text_of(driver.search.move(0)), c.mate);
}

// The cases come in pairs with the board flipped and the colours swapped, so a sign error for one
// side would show. The first pair is mate in one. The second is mate in two and gets a larger
// budget: after f6f7 the king must go to h7, and the rook mates on h1.
INSTANTIATE_TEST_SUITE_P(
    Positions, SearchFindsMates,
    testing::Values(MateCase{"6k1/5ppp/8/8/8/8/5PPP/3R2K1 w - - 0 1", 100, false, "d1d8"},
                    MateCase{"3r2k1/5ppp/8/8/8/8/5PPP/6K1 b - - 0 1", 100, true, "d8d1"},
                    MateCase{"7k/8/5K2/8/8/8/8/6R1 w - - 0 1", 3000, false, "f6f7"},
                    MateCase{"6r1/8/8/8/8/5k2/8/7K b - - 0 1", 3000, false, "f3f2"}));

TEST(Search, VisitsOfManyGamesInSharedBatchesSumToTheSimulations) {
    std::vector<Game> games;
    for (const char* fen : {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
                            "r3k2r/pppq1ppp/2n5/3pp3/3PP3/2N5/PPPQ1PPP/R3K2R b KQkq - 0 1",
                            "8/1P4k1/8/8/8/8/6p1/4K3 b - - 0 1"})
        for (int copy = 0; copy < 4; ++copy) games.push_back(game_of(fen));
    // Pointers are taken once all twelve games are in the vector, because a push_back that
    // reallocates would leave earlier ones dangling.
    std::vector<const Game*> pointers;
    for (const Game& g : games) pointers.push_back(&g);
    for (const bool gumbel : {false, true}) {
        SearchSettings settings;
        // With 12 games, 48 rows leave room for four leaves of each game on average.
        settings.batch_size = 48;
        settings.layout = gumbel ? PolicyLayout::LEELA : PolicyLayout::ALPHAZERO;
        Driver driver(settings);
        ASSERT_TRUE(driver.run(pointers, {64, true, gumbel, 16}, true));
        EXPECT_GT(driver.largest_batch, 1u);
        for (std::size_t i = 0; i < games.size(); ++i) {
            const std::vector<std::int32_t> visits = visits_of(driver.search, i);
            // Each simulation adds one visit below the root, so the counts reach exactly 64 and
            // the evaluation of the root itself is not counted among them.
            EXPECT_EQ(std::accumulate(visits.begin(), visits.end(), 0), 64);
            // Only the legal moves, each under its own index.
            std::vector<std::int32_t> legal(visits.size());
            // Both index functions take the side to move, so the colour has to come from the same
            // position as the moves.
            const Color us = games[i].turn();
            for (ChessMove m : games[i].legal_moves())
                legal[std::size_t(gumbel ? leela_of(m, us) : action_of(m, us))] = 1;
            // The check goes one way: an illegal index must have no visits, but a legal move may
            // also have none when the budget went elsewhere.
            for (std::size_t a = 0; a < visits.size(); ++a)
                if (!legal[a]) {
                    EXPECT_EQ(visits[a], 0) << a;
                }
            std::vector<float> policy(visits.size());
            driver.search.policy(i, policy.data());
            // Starting from 0.0 makes the sum run in double, and the tolerance covers the rounding
            // of the float entries.
            EXPECT_NEAR(std::accumulate(policy.begin(), policy.end(), 0.0), 1.0, 1e-5);
            EXPECT_LE(std::abs(driver.search.value(i)), 1.0f);
        }
    }
}

TEST(Search, TheSameSeedGivesTheSameNoisySearch) {
    Game game = game_of("r3k2r/pppq1ppp/2n5/3pp3/3PP3/2N5/PPPQ1PPP/R3K2R b KQkq - 0 1");
    const Game* games[] = {&game};
    for (const bool gumbel : {false, true}) {
        SearchSettings settings;
        settings.seed = 42;
        settings.batch_size = 8;
        // Two separate searches with equal settings are compared, and no seeds per game are
        // passed, so the noise has to follow from settings.seed alone. The values are compared
        // exactly, without a tolerance.
        Driver a(settings), b(settings);
        ASSERT_TRUE(a.run(games, {80, true, gumbel, 8}, true));
        ASSERT_TRUE(b.run(games, {80, true, gumbel, 8}, true));
        EXPECT_EQ(visits_of(a.search, 0), visits_of(b.search, 0));
        EXPECT_EQ(a.search.move(0), b.search.move(0));
        EXPECT_EQ(a.search.value(0), b.search.value(0));
    }
}

TEST(Search, WithLeavesPerGameAndSeedsAGamesSearchIsItsOwn) {
    // Each game searched alone, then all of them together in a batch too small for all
    // their leaves at once: the same visits, policy and value, game by game.
    std::vector<Game> games;
    for (const char* fen :
         {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
          "r3k2r/pppq1ppp/2n5/3pp3/3PP3/2N5/PPPQ1PPP/R3K2R b KQkq - 0 1",
          "6k1/5ppp/8/8/8/8/5PPP/3R2K1 w - - 0 1", "8/1P4k1/8/8/8/8/6p1/4K3 b - - 0 1"})
        games.push_back(game_of(fen));
    std::vector<const Game*> pointers;
    for (const Game& g : games) pointers.push_back(&g);
    const std::vector<std::uint64_t> seeds = {11, 12, 13, 14};
    for (const bool gumbel : {false, true}) {
        SearchSettings settings;
        // Four games with up to four leaves each can ask for 16 rows, while a batch holds 6, so
        // the shared run must split their leaves over batches. A game alone fits its four leaves
        // into one batch. The results must not depend on that difference.
        settings.batch_size = 6;
        settings.leaves_per_game = 4;
        Driver together(settings);
        ASSERT_TRUE(together.run(pointers, {96, true, gumbel, 8}, true, seeds));
        for (std::size_t i = 0; i < games.size(); ++i) {
            Driver alone(settings);
            // Game i keeps seeds[i] in both runs. Alone it is game 0 of its search, so a result
            // that depended on the game's number would differ here.
            ASSERT_TRUE(alone.run({&pointers[i], 1}, {96, true, gumbel, 8}, true, {&seeds[i], 1}));
            EXPECT_EQ(visits_of(together.search, i), visits_of(alone.search, 0)) << i;
            EXPECT_EQ(together.search.value(i), alone.search.value(0)) << i;
            EXPECT_EQ(together.search.move(i), alone.search.move(0)) << i;
        }
        EXPECT_LE(together.largest_batch, 6u);
    }
}

TEST(Search, RefusesAGameThatIsOverAndRequestsOutOfRange) {
    Game mated = game_of("7k/6Q1/6K1/8/8/8/8/8 b - - 0 1");
    Game start = game_of("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
    // The playable game comes first, so the message has to name index 1, the position of the
    // finished game in the list.
    const Game* games[] = {&start, &mated};
    TreeSearch search{SearchSettings{}};
    const Result<void> over = search.start(games, {10, false, false, 16});
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().message, "game 1 is already over (checkmate)");
    // The one-element span leaves out the mated game, so the request's own numbers are the sole
    // reason for refusal.
    EXPECT_FALSE(search.start({games, 1}, {0, false, false, 16}).has_value());
    EXPECT_FALSE(search.start({games, 1}, {10, false, false, 0}).has_value());
    SearchSettings bad;
    bad.dirichlet_fraction = 2;
    EXPECT_FALSE(check_settings(bad).has_value());
    // Resetting to the defaults before each change keeps one bad field per check, so a refusal
    // can't come from the previous one.
    bad = {};
    bad.batch_size = 0;
    EXPECT_FALSE(check_settings(bad).has_value());
    bad = {};
    bad.leaves_per_game = -1;
    EXPECT_FALSE(check_settings(bad).has_value());
    const std::uint64_t seeds[] = {1, 2};
    // Seeds are optional, as the calls without them show, but when given there must be one for
    // each game.
    const Result<void> seeded = search.start({games, 1}, {10, false, false, 16}, seeds);
    ASSERT_FALSE(seeded.has_value());
    EXPECT_EQ(seeded.error().message, "2 seeds for 1 games");
}

TEST(Search, ARefusedAnswerStopsTheSearchUntilTheNextStart) {
    Game game = game_of("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
    const Game* games[] = {&game};
    Driver driver{SearchSettings{}};
    ASSERT_TRUE(driver.search.start(games, {10, false, false, 16}).has_value());
    const std::size_t n = driver.search.collect(driver.batch());
    // One game yields one row at first, since nothing below the root can be chosen before the root
    // has been evaluated.
    ASSERT_EQ(n, 1u);
    const auto size = std::size_t(driver.search.layout_size());
    driver.values[0] = std::nanf("");
    const Result<void> nan =
        driver.search.apply({driver.logits.data(), size}, {driver.values.data(), 1});
    ASSERT_FALSE(nan.has_value());
    EXPECT_NE(nan.error().message.find("value nan in row 0"), std::string::npos);
    // No more leaves are handed out although the search is not done. This is the state in which a
    // caller looping on collect() must ask done() to tell a stop from a finish.
    EXPECT_EQ(driver.search.collect(driver.batch()), 0u);
    EXPECT_FALSE(driver.search.done());
    // A short answer is refused too, and a new start searches again.
    ASSERT_TRUE(driver.search.start(games, {10, false, false, 16}).has_value());
    ASSERT_EQ(driver.search.collect(driver.batch()), 1u);
    driver.values[0] = 0;
    // One logit is missing from the single row, while the value is valid again, so the length
    // alone causes the refusal.
    EXPECT_FALSE(driver.search.apply({driver.logits.data(), size - 1}, {driver.values.data(), 1}));
    EXPECT_TRUE(driver.run(games, {10, false, false, 16}, true));
    const std::vector<std::int32_t> visits = visits_of(driver.search, 0);
    // The full count of 10 shows that the two broken-off searches left no visits behind and used
    // up none of the new budget.
    EXPECT_EQ(std::accumulate(visits.begin(), visits.end(), 0), 10);
}

TEST(Search, ObservationsAndMasksOfTheRootAreThoseOfTheGame) {
    Game game = game_of("r3k2r/pppq1ppp/2n5/3pp3/3PP3/2N5/PPPQ1PPP/R3K2R b KQkq - 0 1");
    const Game* games[] = {&game};
    SearchSettings settings;
    settings.encoding = ObservationEncoding::CHESS_V6;
    Driver driver(settings);
    ASSERT_TRUE(driver.search.start(games, {4, false, false, 16}).has_value());
    // The first batch holds just the root, so row 0 of each buffer can be compared with the game
    // itself.
    ASSERT_EQ(driver.search.collect(driver.batch()), 1u);
    std::vector<std::uint8_t> expected(CHESS_V6_SIZE);
    write_game_chess_v6(game, expected.data());
    // The driver's buffers have room for a whole batch. The comparison covers the length of the
    // expected row, and the rows after it are ignored.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), driver.bytes.begin()));
    std::vector<std::uint8_t> mask(ACTION_NB);
    // BLACK is the side to move in this position, and the index has to be taken from that side.
    for (ChessMove m : game.legal_moves()) mask[std::size_t(action_of(m, BLACK))] = 1;
    EXPECT_TRUE(std::equal(mask.begin(), mask.end(), driver.masks.begin()));
}

}  // namespace
}  // namespace vorlin
