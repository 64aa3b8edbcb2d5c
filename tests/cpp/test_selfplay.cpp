// The games in flight of a self-play worker: Python's generator reproduced draw for draw,
// games ended by the rules or the ply cap, records that replay to the same moves, moves
// from the caller refused without a trace, and the observations of a finished game.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "encoding/actions.hpp"
#include "encoding/game_observations.hpp"
#include "game_support.hpp"
#include "selfplay/python_random.hpp"
#include "selfplay/self_play.hpp"
#include "test_support.hpp"

namespace vorlin {
namespace {

using support::game_of;

// The state random.Random(seed) starts from, for a seed below 2 ** 32: the reference
// init_by_array over the one-word key, as CPython seeds an int.
std::vector<std::uint32_t> python_seeded_state(std::uint32_t seed) {
    // The state has one word more than the generator's table: the last entry is the position of
    // the next word to draw.
    constexpr std::size_t N = PythonRandom::WORD_NB;
    std::vector<std::uint32_t> mt(N + 1);
    mt[0] = 19650218u;
    // The arithmetic relies on unsigned 32-bit wraparound, here and in both mixing loops.
    for (std::size_t i = 1; i < N; ++i)
        mt[i] = 1812433253u * (mt[i - 1] ^ (mt[i - 1] >> 30)) + std::uint32_t(i);
    std::size_t i = 1;
    // The reference runs as many rounds as the longer of table and key, which is N here. It also
    // adds the key word's index, but with a single word that is always 0, so just the seed
    // remains.
    for (std::size_t k = N; k; --k) {
        mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525u)) + seed;
        // Index 0 is not mixed directly: on wrapping it takes over the last word, and mixing goes
        // on at 1. The N rounds start at 1, wrap once and end with i at 2, which is where the
        // second loop must carry on.
        if (++i >= N) mt[0] = mt[N - 1], i = 1;
    }
    for (std::size_t k = N - 1; k; --k) {
        mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941u)) - std::uint32_t(i);
        if (++i >= N) mt[0] = mt[N - 1], i = 1;
    }
    // A set top bit guarantees a state that is not all zero, from which the generator could not
    // move on.
    mt[0] = 0x80000000u;
    // A position of N means that the table is used up, so the first draw generates a fresh one, as
    // after seeding in Python.
    mt[N] = std::uint32_t(N);
    return mt;
}

PythonRandom python_random(std::uint32_t seed) {
    Result<PythonRandom> random = PythonRandom::from_state(python_seeded_state(seed));
    // The function returns a value, so the fatal ASSERT macros can't be used here.
    EXPECT_TRUE(random.has_value());
    return *random;
}

// The numbers below are CPython's for random.Random(12345): getrandbits(32) three
// times; then, afresh, _randbelow(37) five times, choice(range(20)) five times, random().
TEST(PythonRandom, DrawsAsCPythonDraws) {
    PythonRandom words = python_random(12345);
    EXPECT_EQ(words.bits(32), 1789368711u);
    EXPECT_EQ(words.bits(32), 3146859322u);
    EXPECT_EQ(words.bits(32), 43676229u);

    // A new generator is needed because the three draws above have already moved the first one on.
    PythonRandom draws = python_random(12345);
    // Draws below a bound take just enough top bits and try again when the number is too large.
    // For 37 that is 6 bits: 1789368711 gives 26, 3146859322 gives 46 and is thrown away, and
    // 43676229 gives 0. Each retry uses up a word, so the order of these lines is part of the
    // test.
    for (std::uint32_t expected : {26u, 0u, 19u, 23u, 12u}) EXPECT_EQ(draws.below(37), expected);
    for (std::uint32_t expected : {8u, 18u, 13u, 5u, 11u}) EXPECT_EQ(draws.below(20), expected);
    EXPECT_DOUBLE_EQ(draws.uniform(), 0.12426688428353017);
}

TEST(PythonRandom, RefusesMalformedStates) {
    std::vector<std::uint32_t> state = python_seeded_state(1);
    // The last word is the position, and 625 lies beyond the table's 624 words.
    state.back() = 625;
    EXPECT_FALSE(PythonRandom::from_state(state).has_value());
    // Without the position the state is one word short, so now its length is what must be refused.
    state.pop_back();
    EXPECT_FALSE(PythonRandom::from_state(state).has_value());
}

// The encoding and the compact planes keep their defaults, so tests that write records build their
// settings themselves.
SelfPlaySettings settings_of(MoveLayout layout, int max_plies, bool claim_draw) {
    SelfPlaySettings settings;
    settings.layout = layout;
    settings.max_plies = max_plies;
    settings.claim_draw = claim_draw;
    return settings;
}

// Replays a finished game from the start: its recorded indices are those of its moves.
void expect_record_replays(const SelfPlay& play, const FinishedGame& done) {
    Game game(play.start());
    // A failed ASSERT leaves this helper but not the test that called it. The equal lengths are
    // needed before the loop indexes both lists with the same ply.
    ASSERT_EQ(done.game.moves().size(), done.moves.size());
    for (std::size_t ply = 0; ply < done.moves.size(); ++ply) {
        const ChessMove m = done.game.moves()[ply];
        const MoveList& legal = game.legal_moves();
        ASSERT_NE(std::find(legal.begin(), legal.end(), m), legal.end());
        // The index is taken before the push, because it describes the move on the board where it
        // is played.
        EXPECT_EQ(done.moves[ply], move_index(game.board(), m, play.settings().layout));
        game.push(m);
    }
}

// Plays every game to its end with random moves.
void play_out(SelfPlay& play, std::vector<FinishedGame>& out) {
    while (play.live_count() > 0) play.step_random();
    // Finished games are copied out before clear_finished() drops them from the pool.
    for (const FinishedGame& done : play.finished()) out.push_back(done);
    play.clear_finished();
}

class RandomGames : public ::testing::TestWithParam<MoveLayout> {};

TEST_P(RandomGames, EndByTheRulesOrTheCap) {
    const int cap = 60;
    SelfPlay play(Game(support::slider_tables()), settings_of(GetParam(), cap, false));
    // Each game gets its own generator, seeded with its number, so the 24 games differ but repeat
    // from run to run.
    for (std::uint32_t number = 0; number < 24; ++number) play.add(number, python_random(number));
    std::vector<FinishedGame> finished;
    play_out(play, finished);
    ASSERT_EQ(finished.size(), 24u);
    for (FinishedGame& done : finished) {
        expect_record_replays(play, done);
        // Draw claims are left out here just as in the settings of the pool. Otherwise the
        // replayed outcome could name an ending that the pool was told to ignore.
        const std::optional<Outcome> outcome = done.game.outcome(false);
        if (done.ending == Termination::PLY_CAP) {
            // The rules come before the cap: a game mated on ply 60 counts as checkmate and not as
            // capped. That is why the other branch allows exactly 60 moves too.
            EXPECT_FALSE(outcome.has_value());
            EXPECT_EQ(done.moves.size(), std::size_t(cap));
            EXPECT_EQ(done.result, 0);
        } else {
            ASSERT_TRUE(outcome.has_value());
            EXPECT_EQ(done.ending, outcome->termination);
            EXPECT_LE(done.moves.size(), std::size_t(cap));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, RandomGames,
                         ::testing::Values(MoveLayout::VORLIN, MoveLayout::ALPHAZERO,
                                           MoveLayout::LEELA));

TEST(SelfPlay, SameGeneratorSameGameWhateverItsNeighbours) {
    SelfPlay alone(Game(support::slider_tables()), settings_of(MoveLayout::VORLIN, 300, true));
    alone.add(7, python_random(7));
    SelfPlay crowded(Game(support::slider_tables()), settings_of(MoveLayout::VORLIN, 300, true));
    // Number 7 is among these ten and has the same seed as the lone game, so the nine others are
    // the one difference between the pools.
    for (std::uint32_t number = 0; number < 10; ++number)
        crowded.add(number, python_random(number));
    std::vector<FinishedGame> one, many;
    play_out(alone, one);
    play_out(crowded, many);
    // The game is looked up by its number, because games finish at different times and their place
    // in the list says nothing about which they are.
    const auto seven =
        std::find_if(many.begin(), many.end(), [](const FinishedGame& g) { return g.number == 7; });
    ASSERT_NE(seven, many.end());
    EXPECT_EQ(seven->moves, one.front().moves);
    EXPECT_EQ(seven->ending, one.front().ending);
}

struct OverAtStart {
    const char* fen;
    int max_plies;
    Termination ending;
    int result;
};

class GameOverAtStart : public ::testing::TestWithParam<OverAtStart> {};

// No step is taken: add() itself has to notice that the game can't go on and move it straight to
// the finished ones.
TEST_P(GameOverAtStart, FinishesWhenAdded) {
    const OverAtStart& c = GetParam();
    SelfPlay play(game_of(c.fen), settings_of(MoveLayout::VORLIN, c.max_plies, false));
    play.add(3, python_random(3));
    EXPECT_EQ(play.live_count(), 0u);
    ASSERT_EQ(play.finished().size(), 1u);
    const FinishedGame& done = play.finished().front();
    EXPECT_EQ(done.number, 3);
    EXPECT_EQ(done.ending, c.ending);
    EXPECT_EQ(done.result, c.result);
    EXPECT_TRUE(done.moves.empty());
}

// A result of 1 is a win for White, who has mated Black in the first case, and 0 stands for a
// draw. In the last case the position is playable, but a cap of 0 plies ends it before its first
// move.
INSTANTIATE_TEST_SUITE_P(
    Ends, GameOverAtStart,
    ::testing::Values(OverAtStart{"7k/6Q1/6K1/8/8/8/8/8 b - -", 10, Termination::CHECKMATE, 1},
                      OverAtStart{"7k/5Q2/6K1/8/8/8/8/8 b - -", 10, Termination::STALEMATE, 0},
                      OverAtStart{"7k/8/6K1/8/8/8/8/8 w - -", 10,
                                  Termination::INSUFFICIENT_MATERIAL, 0},
                      OverAtStart{"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -", 0,
                                  Termination::PLY_CAP, 0}));

TEST(SelfPlay, ClaimedDrawEndsTheGame) {
    // Halfmove clock 99: any quiet move reaches 100, a claim ends the game at once.
    SelfPlay play(game_of("7k/8/8/8/8/8/R7/K7 w - - 99 80"),
                  settings_of(MoveLayout::VORLIN, 10, true));
    // The claim is seen on adding the game, so it finishes without a step and well before the cap
    // of 10.
    play.add(0, python_random(0));
    ASSERT_EQ(play.finished().size(), 1u);
    EXPECT_EQ(play.finished().front().ending, Termination::FIFTY_MOVES);
}

TEST(SelfPlay, RefusedIndexChangesNothing) {
    SelfPlay play(Game(support::slider_tables()), settings_of(MoveLayout::ALPHAZERO, 10, false));
    play.add(0, python_random(0));
    play.add(1, python_random(1));
    // This is a copy, so it stays at the starting position when the live game moves on below.
    Game first = play.live_game(0);
    // Both games start from the same position, so one index is valid for either of them.
    const int good = move_index(first.board(), first.legal_moves()[0], MoveLayout::ALPHAZERO);
    const std::array<std::int64_t, 2> bad{good, 0};  // action 0 is a1's move to nowhere
    // The good index comes first, so a step that pushed moves while still checking would already
    // have advanced game 0 when it met the bad one.
    EXPECT_FALSE(play.step(bad).has_value());
    EXPECT_TRUE(play.live_game(0).moves().empty());
    EXPECT_TRUE(play.live_game(1).moves().empty());
    const std::array<std::int64_t, 2> both{good, good};
    ASSERT_TRUE(play.step(both).has_value());
    EXPECT_EQ(play.live_game(0).moves().size(), 1u);
    EXPECT_EQ(play.live_game(1).moves()[0], first.legal_moves()[0]);
}

TEST(SelfPlay, MasksHoldTheLegalMoves) {
    SelfPlay play(game_of("r3k2r/8/8/8/8/8/8/R3K2R w KQkq -"),
                  settings_of(MoveLayout::LEELA, 10, false));
    play.add(0, python_random(0));
    std::vector<std::uint8_t> mask(LEELA_NB, 0);
    play.masks(mask.data());
    Game& game = play.live_game(0);
    // Equal counts also show that no two legal moves share an index. Here there are 26: ten by the
    // a1 rook, nine by the h1 rook, five king steps and two castlings.
    EXPECT_EQ(std::count(mask.begin(), mask.end(), 1), std::ptrdiff_t(game.legal_moves().size()));
    // Castling is the king's move onto its rook in Leela's layout.
    EXPECT_EQ(mask[std::size_t(leela_of(ChessMove(SQ_E1, SQ_G1, CASTLING), WHITE))], 1);
}

// Bit `bit` of a packed plane.
int packed_bit(const std::uint8_t* plane, int bit) { return (plane[bit / 8] >> (bit % 8)) & 1; }

struct CompactCase {
    SelfPlayEncoding encoding;
    CompactPlanes compact;
};

class CompactRecord : public ::testing::TestWithParam<CompactCase> {};

// Each finished game's compact record holds, ply by ply, the observations of the game
// replayed: its bit planes square by square, its flag planes and numbers from any square.
TEST_P(CompactRecord, HoldsTheObservationsOfTheReplayedGame) {
    const CompactCase& c = GetParam();
    SelfPlaySettings settings{MoveLayout::VORLIN, 14, false, c.encoding, c.compact};
    // Pawns one step from promotion on both sides bring promotions within reach of a short game,
    // and the counters 3 and 20 start above zero, so a number that was left out would not pass for
    // a real 0.
    SelfPlay play(game_of("r3k2r/1P4P1/8/8/8/8/1p4p1/R3K2R w KQkq - 3 20"), settings);
    play.add(5, python_random(5));
    std::vector<FinishedGame> finished;
    play_out(play, finished);
    const FinishedGame& done = finished.front();
    const std::size_t plies = done.moves.size();
    // With no plies the loop below would compare nothing and the test would pass without checking
    // anything.
    ASSERT_GT(plies, 0u);
    std::vector<std::uint8_t> packed(plies * c.compact.packed_bytes()),
        flags(plies * c.compact.flag_bytes());
    std::vector<std::int32_t> scalars(plies * c.compact.scalars.size());
    play.write_record(done, packed.data(), flags.data(), scalars.data());
    const int planes = plane_count(c.encoding);
    std::vector<float> floats(std::size_t(observation_size(c.encoding)));
    std::vector<std::uint8_t> bytes(std::size_t(observation_size(c.encoding)));
    Game game(play.start());
    for (std::size_t ply = 0; ply < plies; ++ply) {
        // The observation as square-major cells, plane p of square s at s * planes + p.
        std::vector<float> cells(std::size_t(SQUARE_NB * planes));
        // The encodings are brought into one order so that the checks below can be shared. The
        // first two are square-major already. The piece planes come plane by plane and are
        // transposed: plane 2 of square 5 moves from 2 * 64 + 5 to 5 * planes + 2.
        if (c.encoding == SelfPlayEncoding::ALPHAZERO) {
            write_game_alphazero(game, floats.data());
            cells = floats;
        } else if (c.encoding == SelfPlayEncoding::CHESS_V6) {
            write_game_chess_v6(game, bytes.data());
            std::copy(bytes.begin(), bytes.end(), cells.begin());
        } else {
            write_piece_planes(game.board(), bytes.data());
            for (int p = 0; p < planes; ++p)
                for (int sq = 0; sq < SQUARE_NB; ++sq)
                    cells[std::size_t(sq * planes + p)] = bytes[std::size_t(p * SQUARE_NB + sq)];
        }
        const auto cell = [&](int sq, int p) { return cells[std::size_t(sq * planes + p)]; };
        // A packed plane takes 8 bytes, one bit per square, and is found by its place in the list,
        // not by its plane number. In the CHESS_V6 case plane 20 has place 3 of five, so at ply 2
        // it starts at byte (2 * 5 + 3) * 8 = 104.
        for (std::size_t i = 0; i < c.compact.bits.size(); ++i)
            for (int sq = 0; sq < SQUARE_NB; ++sq)
                ASSERT_EQ(packed_bit(&packed[(ply * c.compact.bits.size() + i) * 8], sq),
                          cell(sq, c.compact.bits[i]) == 1)
                    << "ply " << ply << " plane " << c.compact.bits[i] << " square " << sq;
        // Flags are packed by their place in the list too, and each ply starts on a new byte. The
        // nine flags of the CHESS_V6 case spill into a second one: plane 32 is bit 7 of the first
        // byte and plane 45 bit 0 of the next.
        for (std::size_t i = 0; i < c.compact.flags.size(); ++i)
            EXPECT_EQ(packed_bit(&flags[ply * c.compact.flag_bytes()], int(i)),
                      cell(0, c.compact.flags[i]) == 1);
        for (std::size_t i = 0; i < c.compact.scalars.size(); ++i)
            EXPECT_EQ(scalars[ply * c.compact.scalars.size() + i],
                      std::int32_t(cell(0, c.compact.scalars[i])));
        // The push comes last because a row describes the position before its move. The final
        // position of the game therefore has no row.
        game.push(done.game.moves()[ply]);
    }
}

// The cases cover empty lists, more than eight flags, and numbers stored apart from flags. The
// lists may pick some of an encoding's planes and leave out the rest.
INSTANTIATE_TEST_SUITE_P(
    Encodings, CompactRecord,
    ::testing::Values(CompactCase{SelfPlayEncoding::PLANES,
                                  {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {}, {}}},
                      CompactCase{SelfPlayEncoding::CHESS_V6,
                                  {{5, 7, 8, 20, 110}, {0, 1, 2, 3, 4, 6, 19, 32, 45}, {}}},
                      CompactCase{SelfPlayEncoding::ALPHAZERO,
                                  {{0, 11, 100}, {12, 13, 112, 114, 117}, {113, 118}}}));

// Plane 110 is accepted and 111 refused, which pins the upper limit exactly. The bad planes sit in
// different lists, so the range has to be checked for bits and for numbers alike.
TEST(SelfPlay, CompactPlanesMustBeTheEncodings) {
    EXPECT_TRUE(check_compact(SelfPlayEncoding::CHESS_V6, {{110}, {0}, {}}).has_value());
    EXPECT_FALSE(check_compact(SelfPlayEncoding::CHESS_V6, {{111}, {}, {}}).has_value());
    EXPECT_FALSE(check_compact(SelfPlayEncoding::PLANES, {{}, {}, {-1}}).has_value());
}

}  // namespace
}  // namespace vorlin
