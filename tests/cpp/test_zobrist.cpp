// Zobrist key tables, the full hash and its incremental upkeep through moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "test_support.hpp"

namespace vorlin {
namespace {

using support::board_of;
using support::play;
using support::recomputed_hash;

// Every one of the 790 keys pinned at once (the build pins three of them): a digest in
// the FNV-1a manner over the keys in index order.
TEST(KeyTables, DigestOfEveryKey) {
    const ZobristKeys keys = make_key_tables();
    ASSERT_NE(keys, nullptr);
    std::uint64_t wide = 0xcbf29ce484222325ULL, narrow = wide;
    for (std::size_t i = 0; i < KEY_NB; ++i) {
        wide = (wide ^ keys->keys64[i]) * 0x100000001b3ULL;
        narrow = (narrow ^ keys->keys16[i]) * 0x100000001b3ULL;
    }
    EXPECT_EQ(wide, 0xd0e908e053005f6dULL);
    EXPECT_EQ(narrow, 0x9386e4f1658e1a3eULL);
}

// Two equal wide keys would make two different changes of a position cancel out. The
// first key (a white pawn on a1, which no game reaches) is zero; every other is not.
TEST(KeyTables, WideKeysAreDistinct) {
    const ZobristKeys keys = make_key_tables();
    const std::set<std::uint64_t> distinct(keys->keys64.begin(), keys->keys64.end());
    EXPECT_EQ(distinct.size(), std::size_t(KEY_NB));
    EXPECT_EQ(keys->keys64[0], 0u);
    EXPECT_EQ(std::count(keys->keys64.begin(), keys->keys64.end(), 0u), 1);
}

// Every key is the next output of its stream: state 9 and increment 9 for the wide
// keys, the low 16 bits of the stream from 0x6155577cdbecb307 with increment 3 for
// the narrow ones.
TEST(KeyTables, AllKeysComeFromTheirStreams) {
    const ZobristKeys keys = make_key_tables();
    KeyStream wide(9, 9), narrow(0x6155577cdbecb307ULL, 3);
    for (std::size_t i = 0; i < KEY_NB; ++i) {
        ASSERT_EQ(keys->keys64[i], wide.next()) << "key " << i;
        ASSERT_EQ(keys->keys16[i], std::uint16_t(narrow.next())) << "key " << i;
    }
}

TEST(KeyTables, EveryPairHasTheSameKeys) {
    const ZobristKeys a = make_key_tables(), b = make_key_tables();
    EXPECT_EQ(a->keys64, b->keys64);
    EXPECT_EQ(a->keys16, b->keys16);
}

TEST(KeyStream, OutputKeepsAllSixtyFourBits) {
    // Rotation 0 leaves the xorshifted value whole, wider than 32 bits.
    const std::uint64_t s = 0x07FFFFFFFFFFFFFFULL;  // top five bits clear: r = 0
    EXPECT_EQ(KeyStream::output(s), (s >> 27) ^ (s >> 45));
    // r = 31: the left shift is by 1, not by 33.
    const std::uint64_t t = 0xF800000123456789ULL;
    const std::uint64_t x = (t >> 27) ^ (t >> 45);
    EXPECT_EQ(KeyStream::output(t), (x >> 31) | (x << 1));
}

// Indexes p * 64 + s for pieces, 768 + b for flags bits.
TEST(Toggles, UseTheDocumentedIndexes) {
    const ZobristKeys keys = make_key_tables();
    PositionHash h{0, 0};
    toggle_piece_key(h, *keys, B_QUEEN, SQ_D8);
    EXPECT_EQ(h, (PositionHash{keys->keys64[10 * 64 + 59], keys->keys16[10 * 64 + 59]}));
    toggle_piece_key(h, *keys, B_QUEEN, SQ_D8);
    EXPECT_EQ(h, (PositionHash{0, 0}));
    toggle_flag_key(h, *keys, 21);
    EXPECT_EQ(h, (PositionHash{keys->keys64[789], keys->keys16[789]}));
}

TEST(FullHash, PiecePartOfTheStartPosition) {
    const Board board = board_of(START_FEN);
    const PositionHash h = full_hash(board.bitboards, 0, *board.keys);
    EXPECT_EQ(h.hash64, 0x55540d60b1a97405ULL);
    EXPECT_EQ(h.hash16, 0xf6f3);
}

TEST(FullHash, AddsTheKeyOfEverySetFlagsBit) {
    const Board board = board_of(START_FEN);
    const ZobristTables& keys = *board.keys;
    const PositionHash pieces = full_hash(board.bitboards, 0, keys);
    PositionHash all = pieces;
    for (int b = 0; b < FLAG_BIT_NB; ++b) {
        PositionHash expected = pieces;
        toggle_flag_key(expected, keys, b);
        EXPECT_EQ(full_hash(board.bitboards, PositionFlags{1} << b, keys), expected) << "bit " << b;
        toggle_flag_key(all, keys, b);
    }
    EXPECT_EQ(full_hash(board.bitboards, (PositionFlags{1} << FLAG_BIT_NB) - 1, keys), all);
}

TEST(FullHash, EmptyBoardWithoutFlagsIsZero) {
    const ZobristKeys keys = make_key_tables();
    EXPECT_EQ(full_hash(Bitboards{}, 0, *keys), (PositionHash{0, 0}));
}

TEST(BoardHash, ConstructionComputesTheFullHash) {
    for (const char* fen :
         {START_FEN.data(), "4k3/8/8/8/8/8/8/4K3 b - e3", "r3k2r/8/8/8/8/8/8/R3K2R w KQkq -"}) {
        const Board board = board_of(fen);
        EXPECT_EQ(board.hash, recomputed_hash(board)) << fen;
    }
}

TEST(BoardHash, SameTextSameHash) {
    const char* fen = "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq -";
    const Board a = board_of(fen), b = board_of(fen);
    EXPECT_EQ(a.hash, b.hash);
    // Different positions, different hashes.
    EXPECT_NE(a.hash.hash64, board_of(START_FEN).hash.hash64);
}

TEST(BoardHash, TransposedMoveOrdersMeet) {
    Board a = board_of(START_FEN), b = board_of(START_FEN);
    for (const char* m : {"g1f3", "g8f6", "b1c3", "b8c6"}) play(a, m);
    for (const char* m : {"b1c3", "b8c6", "g1f3", "g8f6"}) play(b, m);
    EXPECT_EQ(a.bitboards, b.bitboards);
    EXPECT_EQ(a.flags, b.flags);
    EXPECT_EQ(a.hash, b.hash);
    EXPECT_EQ(a.hash, recomputed_hash(a));
}

// Double steps, castling, captures and an en-passant bit that the next move clears.
TEST(BoardHash, EachUnmakeRestoresTheHashBeforeItsMake) {
    Board board = board_of(START_FEN);
    std::vector<PositionHash> before;
    for (const char* m : {"e2e4", "e7e5", "g1f3", "b8c6", "f1c4", "g8f6", "e1g1", "f6e4", "d2d4",
                          "e5d4", "c4f7", "e8f7"}) {
        before.push_back(board.hash);
        play(board, m);
        EXPECT_EQ(board.hash, recomputed_hash(board)) << "after " << m;
    }
    while (!before.empty()) {
        unmake_move(board);
        EXPECT_EQ(board.hash, before.back());
        before.pop_back();
    }
    EXPECT_EQ(board.hash, board_of(START_FEN).hash);
}

TEST(BoardHash, CopySharesTheKeyTables) {
    auto source = std::make_unique<Board>(board_of(START_FEN));
    const ZobristTables* tables = source->keys.get();
    const long count = source->keys.use_count();
    Board copy = *source;
    EXPECT_EQ(copy.keys.get(), tables);
    EXPECT_EQ(source->keys.use_count(), count + 1);
    EXPECT_EQ(copy.hash, source->hash);

    // The copy keeps the tables alive on its own.
    source.reset();
    EXPECT_EQ(copy.keys.use_count(), count);
    play(copy, "e2e4");
    EXPECT_EQ(copy.hash, recomputed_hash(copy));
}

}  // namespace
}  // namespace vorlin
