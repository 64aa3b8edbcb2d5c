// The two deepest perft counts: long enough to run apart from the rest.
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace vorlin {
namespace {

TEST(SlowPerft, StartPositionDepth6) {
    Board board = support::board_of(START_FEN);
    EXPECT_EQ(perft(support::slider_tables(), board, 6), 119060324u);
}

TEST(SlowPerft, KiwipeteDepth5) {
    Board board = support::board_of(
        "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq -");
    EXPECT_EQ(perft(support::slider_tables(), board, 5), 193690690u);
}

}  // namespace
}  // namespace vorlin
