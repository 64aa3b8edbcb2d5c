// Board state: reading and writing FEN text, making and unmaking moves, the move
// checks made for callers, reflection, copies and the plane view.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "test_support.hpp"

namespace vorlin {
namespace {

using support::bb_of;
using support::board_of;
using support::fen_of;
using support::move_of;
using support::play;
using support::Random;
using support::recomputed_hash;
using support::snapshot;
using support::Snapshot;
using support::snapshot_without_hash;

// ---------------------------------------------------------------------------------------
// Text

// The 25 code points with the White_Space property (Unicode PropList.txt), one by one.
constexpr char32_t WHITE_SPACE[] = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

// The sweep runs over every value from 0 to 0x10FFFF, surrogates included, so is_white_space has
// to answer for values that are not valid characters too. A failure shows the value in
// hexadecimal, and ASSERT stops at the first mismatch instead of printing up to a million of them.
TEST(Text, WhiteSpaceIsExactlyTheUnicodeSet) {
    const std::set<char32_t> listed(std::begin(WHITE_SPACE), std::end(WHITE_SPACE));
    for (char32_t c = 0; c <= 0x10FFFF; ++c)
        ASSERT_EQ(is_white_space(c), listed.contains(c)) << std::hex << unsigned(c);
}

// The length is the number of bytes a caller steps over. A refused sequence reports 1 whatever its
// size, so after the two bytes "\xc0\xaf" fail at 0, decoding goes on at "\xaf" rather than past
// it. In "\xe2(a" the bracket is no continuation byte, and it also ends the hex escape, which
// would swallow a following letter a to f.
TEST(Text, DecodeUtf8) {
    struct Case {
        std::string_view bytes;
        char32_t code_point;
        std::size_t length;
    };
    for (const Case& c : {
             Case{"a", 'a', 1},
             Case{"\u00e9", 0xE9, 2},
             Case{"\u20ac", 0x20AC, 3},
             Case{"\U0001F600", 0x1F600, 4},
             Case{"\U0010FFFF", 0x10FFFF, 4},
             // Not UTF-8: one replacement character per byte.
             Case{"\x80", 0xFFFD, 1},
             Case{"\xc0\xaf", 0xFFFD, 1},          // overlong
             Case{"\xed\xa0\x80", 0xFFFD, 1},      // surrogate
             Case{"\xf4\x90\x80\x80", 0xFFFD, 1},  // above U+10FFFF
             Case{"\xf5\x80\x80\x80", 0xFFFD, 1},
             Case{"\xe2\x82", 0xFFFD, 1},  // cut short
             Case{"\xe2(a", 0xFFFD, 1},
         }) {
        // The view ends with the listed bytes, so for the cut-short "\xe2\x82" the decoder has to
        // heed the size of the view and not look for a third byte.
        const Utf8Char d = decode_utf8(c.bytes, 0);
        // PrintToString escapes the bytes, so that a sequence that is not UTF-8 still shows up
        // readably in a failure message.
        EXPECT_EQ(d.code_point, c.code_point) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(d.length, c.length) << ::testing::PrintToString(c.bytes);
    }
}

// A run of white space counts as one separator, even when its characters take several bytes, as
// U+3000 does. 0x1C is a control character outside the table above, so it stays inside its field.
TEST(Text, FieldsSplitAtUnicodeWhiteSpace) {
    FieldReader fields("  a\u3000\u3000bc\u0085d\x1cz \n");
    EXPECT_EQ(fields.next(), "a");
    EXPECT_EQ(fields.next(), "bc");
    EXPECT_EQ(fields.next(), "d\x1cz");
    // An empty field means that the text is used up, and asking again gives the same answer. No
    // real field can be empty, so callers can tell a missing field from a present one.
    EXPECT_EQ(fields.next(), "");
    EXPECT_EQ(fields.next(), "");
}

// Trimming works in whole characters at both ends. In the first text four bytes go from the front
// (three of U+3000 and a space) and three from the back (two of U+0085 and a newline), while
// U+00A0 between b and c stays. Text made of white space alone becomes empty.
TEST(Text, TrimKeepsInnerWhiteSpace) {
    EXPECT_EQ(trim_white_space("\u3000 a b\u00a0c\u0085\n"), "a b\u00a0c");
    EXPECT_EQ(trim_white_space(" \u2028 "), "");
    EXPECT_EQ(trim_white_space("\x1cz\x1c"), "\x1cz\x1c");
}

// ---------------------------------------------------------------------------------------
// Reading FEN text

TEST(Placement, StartPosition) {
    const Result<Bitboards> bb = parse_placement(START_FEN);
    ASSERT_TRUE(bb);
    // Bitboards are ordered pawn, knight, bishop, rook, queen, king, White's six first and then
    // Black's. Bit 0 is a1 and bit 63 is h8, so 0xFF00 is squares 8 to 15, the second rank, and
    // 0x00FF000000000000 is squares 48 to 55, the seventh.
    const Bitboards expected = {0xFF00,
                                bb_of({SQ_B1, SQ_G1}),
                                bb_of({SQ_C1, SQ_F1}),
                                bb_of({SQ_A1, SQ_H1}),
                                bb_of({SQ_D1}),
                                bb_of({SQ_E1}),
                                0x00FF000000000000,
                                bb_of({SQ_B8, SQ_G8}),
                                bb_of({SQ_C8, SQ_F8}),
                                bb_of({SQ_A8, SQ_H8}),
                                bb_of({SQ_D8}),
                                bb_of({SQ_E8})};
    EXPECT_EQ(*bb, expected);
}

// Bitboards left out at the end of the braces are zero, so {0, 0, 0, 0, 0, 0, 3} means black pawns
// (index 6) on a1 and b1 and nothing else.
struct PlacementCase {
    const char* text;
    Bitboards expected;
};

class PlacementAccepted : public ::testing::TestWithParam<PlacementCase> {};

// Worked through for "1p/p": the last rank text puts a pawn on square 0, the 1 of the first text
// skips square 1, and its pawn lands on square 2, which gives 1 + 4 = 5. In "9p" nine squares are
// skipped, so the pawn is bit 9, or 512. Empty rank texts, as in "p//", use up no squares.
TEST_P(PlacementAccepted, Bitboards) {
    const Result<Bitboards> bb = parse_placement(GetParam().text);
    // What follows << is evaluated just when the check fails, so error() is not called on a result
    // that holds a value. The other checks in these tests that print an error or a board depend on
    // this too.
    ASSERT_TRUE(bb) << bb.error().message;
    EXPECT_EQ(*bb, GetParam().expected);
}

// Squares are counted from a1 across the rank texts taken last one first; rank
// lengths are not checked.
INSTANTIATE_TEST_SUITE_P(
    Texts, PlacementAccepted,
    ::testing::Values(
        PlacementCase{"PNBRQKpnbrqk4", {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048}},
        PlacementCase{"8/8", {}}, PlacementCase{"9/0/8/44/8/8/8/8", {}},
        PlacementCase{"p/p", {0, 0, 0, 0, 0, 0, 3}}, PlacementCase{"1p/p", {0, 0, 0, 0, 0, 0, 5}},
        PlacementCase{"/", {}}, PlacementCase{"//p", {0, 0, 0, 0, 0, 0, 1}},
        PlacementCase{"p//", {0, 0, 0, 0, 0, 0, 1}}, PlacementCase{"9p", {0, 0, 0, 0, 0, 0, 512}},
        PlacementCase{"8/8/8/8/8/8/8/ppppppppp", {0, 0, 0, 0, 0, 0, 0x1FF}},
        PlacementCase{"4k3/8/8/8/8/8/8/4K3 this is not read",
                      {0, 0, 0, 0, 0, bb_of({SQ_E1}), 0, 0, 0, 0, 0, bb_of({SQ_E8})}},
        // Surplus digits after the last piece do no harm.
        PlacementCase{"8/8/8/8/8/8/8/8/K", {0, 0, 0, 0, 0, 1}},
        PlacementCase{"99999999/R", {0, 0, 0, 1}}));

// Bit 0 of the flags is White to move and bits 1 to 4 are the rights K, Q, k and q. Bits 5 to 12
// are en-passant targets on files a to h with White to move, bits 13 to 20 the same with Black to
// move. So "w - d6" is 1 + 2^(5 + 3) = 257 and "b - e3" is 2^(13 + 4) = 131072.
struct FenCase {
    const char* fen;
    PositionFlags flags;
};

class FenAccepted : public ::testing::TestWithParam<FenCase> {};

TEST_P(FenAccepted, Flags) {
    const Result<Board> board = board_from_fen(GetParam().fen);
    ASSERT_TRUE(board) << board.error().message;
    EXPECT_EQ(board->flags, GetParam().flags);
    EXPECT_TRUE(board->history.empty());
    for (int p = 0; p < PIECE_NB; ++p) EXPECT_TRUE(board->history.bitboards(Piece(p)).empty());
    // Reading has to bring in the key of every set flags bit, whether or not the position makes
    // sense of it: the empty board with "w - d6" has no pawn to take, yet its en-passant bit is
    // set and counts in the hash.
    EXPECT_EQ(board->hash, recomputed_hash(*board));
}

// An empty placement with its separating space, kept as a macro so that the compiler joins it with
// the literal that follows. The refused texts further down use it too, so the #undef comes after
// them.
#define EMPTY "8/8/8/8/8/8/8/8 "
// START_FEN is a string_view whose data() is passed on as a C string, which requires a terminating
// null after its characters. Repeated castling letters set the same bit again: "KKk" gives 1 + 2 +
// 8 = 11. Of the en-passant field the file letter alone decides the bit, so "e", "e3" and "e9x"
// all give bit 9 with White to move.
INSTANTIATE_TEST_SUITE_P(
    Texts, FenAccepted,
    ::testing::Values(FenCase{START_FEN.data(), 31},
                      FenCase{"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 31},
                      FenCase{"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR\tw  KQkq\t\t-\n", 31},
                      FenCase{"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR\u3000w\u0085KQkq\u00a0-",
                              31},
                      FenCase{"4k3/8/8/8/8/8/8/4K3 w - -", 1}, FenCase{EMPTY "b - e3", 131072},
                      FenCase{EMPTY "w - d6", 257},
                      // The side to move fixes the rank of the en-passant target.
                      FenCase{EMPTY "w - e3", 1 | 1 << 9}, FenCase{EMPTY "b - e6", 1 << 17},
                      FenCase{EMPTY "w - a6", 1 | 1 << 5}, FenCase{EMPTY "b - h3", 1 << 20},
                      FenCase{EMPTY "w - e", 1 | 1 << 9}, FenCase{EMPTY "w - e9x", 1 | 1 << 9},
                      // Castling letters in any order, repeated, up to the first "-".
                      FenCase{EMPTY "w K-Q -", 1 | CASTLE_WK}, FenCase{EMPTY "w -Q -", 1},
                      FenCase{EMPTY "w -x -", 1}, FenCase{EMPTY "w qkQK -", 31},
                      FenCase{EMPTY "w KKk -", 1 | CASTLE_WK | CASTLE_BK},
                      FenCase{EMPTY "b kq -", CASTLE_BK | CASTLE_BQ},
                      FenCase{EMPTY "w - - 0 1 and more", 1}));

class FenRefused : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

// The second value of the pair is the message without its common prefix "Invalid fen: ". The whole
// text is compared, so a change of wording in the reader has to be made here as well.
TEST_P(FenRefused, Message) {
    const Result<Board> board = board_from_fen(GetParam().first);
    ASSERT_FALSE(board) << "accepted: " << fen_of(*board);
    EXPECT_EQ(board.error().kind, Failure::VALUE);
    EXPECT_EQ(board.error().message, std::string("Invalid fen: ") + GetParam().second);
}

// An invalid field is reported before a later missing one: "8/8 W" lacks two fields but fails on
// its side to move, and "8 w x" fails on castling before the absent en-passant square is noticed.
// Too many squares means a piece placed beyond h8: in the text with nine ranks the eight 8s use up
// squares 0 to 63, and K would land on square 64.
INSTANTIATE_TEST_SUITE_P(
    Texts, FenRefused,
    ::testing::Values(std::pair{"", "Missing piece placement"},
                      std::pair{" \t\n\u3000", "Missing piece placement"},
                      std::pair{"8/8/8/8/8/8/8/8", "Missing side-to-move"},
                      std::pair{"8/8/8/8/8/8/8/8 \n", "Missing side-to-move"},
                      std::pair{EMPTY "w", "Missing castling specifier"},
                      std::pair{EMPTY "w KQkq", "Missing en-passant square"},
                      std::pair{EMPTY "W - -", "Invalid side-to-move"},
                      std::pair{EMPTY "white - -", "Invalid side-to-move"},
                      std::pair{EMPTY "black - -", "Invalid side-to-move"},
                      std::pair{EMPTY "- - -", "Invalid side-to-move"},
                      std::pair{EMPTY "w KQx -", "Invalid castling specifier"},
                      std::pair{EMPTY "w x- -", "Invalid castling specifier"},
                      std::pair{EMPTY "w - i3", "Invalid en-passant square"},
                      std::pair{EMPTY "b - 3", "Invalid en-passant square"},
                      std::pair{EMPTY "w - E3", "Invalid en-passant square"},
                      std::pair{EMPTY "w - --", "Invalid en-passant square"},
                      std::pair{"x7/8/8/8/8/8/8/8 w - -", "Invalid piece type"},
                      std::pair{"1p2/X w - -", "Invalid piece type"},
                      std::pair{"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBN\u00e9 w KQkq -",
                                "Invalid piece type"},
                      std::pair{"8/8/8/8/8/8/8/8\x1cw - -", "Invalid piece type"},
                      std::pair{"K/8/8/8/8/8/8/8/8 w - -", "Too many squares"},
                      std::pair{"9p/8/8/8/8/8/8/8 w - -", "Too many squares"},
                      // The fields are checked in order and the first fault is reported.
                      std::pair{"x7/8/8/8/8/8/8/8 W KQx i9", "Invalid piece type"},
                      std::pair{"x7", "Invalid piece type"},
                      std::pair{EMPTY "W KQx i9", "Invalid side-to-move"},
                      std::pair{"8/8 W", "Invalid side-to-move"},
                      std::pair{EMPTY "w KQx i9", "Invalid castling specifier"},
                      std::pair{"8 w x", "Invalid castling specifier"},
                      std::pair{EMPTY "w KQ i9", "Invalid en-passant square"}));
#undef EMPTY

// Both readers must fail on these texts with the same wording, prefix included. For "x7" the board
// reader could also complain about the missing side to move, but the placement comes first, so the
// messages still agree.
TEST(Placement, ErrorsMatchTheBoard) {
    for (const char* text : {"", "   ", "x7", "K/8/8/8/8/8/8/8/8"}) {
        const Result<Bitboards> bb = parse_placement(text);
        ASSERT_FALSE(bb) << text;
        EXPECT_EQ(bb.error().message, board_from_fen(text).error().message) << text;
    }
    // The placement alone is enough; what follows is not read.
    EXPECT_TRUE(parse_placement("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR W x y"));
}

// A 64-square placement in FEN order gives the placement the board reads from the same
// text, however its digits and slashes are spread; a bad character or a count other than
// 64 is refused.
TEST(SquarePlacement, MatchesTheBoardsPlacementAndRefusesOtherCounts) {
    // The start placement without the fields behind it: parse_square_placement refuses a space, so
    // passing the whole FEN text would fail here.
    const std::string_view start = START_FEN.substr(0, START_FEN.find(' '));
    // The second text has no slashes and spreads its 32 empty squares over odd digits: 4 + 4 + 4 +
    // 4 + 8 + 8, with zeros that add nothing. With 16 pieces on either side of them that makes 64
    // squares.
    for (std::string_view text :
         {start, std::string_view("rnbqkbnrpppppppp44440000800008PPPPPPPPRNBQKBNR")}) {
        const Result<Bitboards> bb = parse_square_placement(text);
        ASSERT_TRUE(bb) << text;
        EXPECT_EQ(*bb, *parse_placement(start)) << text;
    }
    // A bad character outweighs a wrong count: "8/8/8/8/8/8/8/7x" covers 63 squares but is
    // reported as no placement. A trailing space is a bad character here, whereas parse_placement
    // ends its field there. The text with nine ranks counts 65 squares and gets the count message,
    // not "Too many squares".
    for (const auto& [text, message] :
         {std::pair{"", "placement does not cover 64 squares"},
          std::pair{"8/8/8/8/8/8/8/7", "placement does not cover 64 squares"},
          std::pair{"K/8/8/8/8/8/8/8/8", "placement does not cover 64 squares"},
          std::pair{"8/8/8/8/8/8/8/7x", "not a piece placement"},
          std::pair{"8/8/8/8/8/8/8/8 ", "not a piece placement"}}) {
        const Result<Bitboards> bb = parse_square_placement(text);
        ASSERT_FALSE(bb) << text;
        EXPECT_EQ(bb.error().message, message) << text;
    }
}

// ---------------------------------------------------------------------------------------
// Writing FEN text

class FenWritten : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

// The text is written twice from one board, so a writer that used up or altered what it reads, for
// instance by clearing bits as it goes, would fail the second comparison.
TEST_P(FenWritten, Text) {
    const Board board = board_of(GetParam().first);
    EXPECT_EQ(fen_of(board), GetParam().second);
    EXPECT_EQ(fen_of(board), GetParam().second) << "writing changed the board";
}

// Written text is in normal form: "080" comes out as 8, "44" as 8 and "qkQK" as KQkq. The
// en-passant rank is worked out from the side to move, so e3 read with White to move is written as
// e6. Nine pawns in the last rank text fill a1 to h1 and run on to a2, which gives "p7/pppppppp".
INSTANTIATE_TEST_SUITE_P(
    Texts, FenWritten,
    ::testing::Values(
        std::pair{START_FEN.data(), "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -"},
        std::pair{"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -",
                  "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -"},
        std::pair{"rnbqkbnr/pppppppp/080/44/8/8/PPPPPPPP/RNBQKBNR w qkQK -",
                  "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -"},
        std::pair{"8/8/8/8/8/8/8/8 w - -", "8/8/8/8/8/8/8/8 w - -"},
        std::pair{"r1bqkbnr/pppppppp/2n5/8/8/8/PPPPPPPP/R3K2R b Kq -",
                  "r1bqkbnr/pppppppp/2n5/8/8/8/PPPPPPPP/R3K2R b Kq -"},
        std::pair{"4k3/8/8/8/8/8/8/4K3 w - e3", "4k3/8/8/8/8/8/8/4K3 w - e6"},
        std::pair{"4k3/8/8/8/8/8/8/4K3 b - e6", "4k3/8/8/8/8/8/8/4K3 b - e3"},
        std::pair{"8/8/8/8/8/8/8/ppppppppp b - -", "8/8/8/8/8/8/p7/pppppppp b - -"},
        std::pair{"PPPPPPPP/pppppppp/NNNNNNNN/nnnnnnnn/BBBBBBBB/bbbbbbbb/RRRRRRRR/rrrrrrrr w "
                  "KQkq h6",
                  "PPPPPPPP/pppppppp/NNNNNNNN/nnnnnnnn/BBBBBBBB/bbbbbbbb/RRRRRRRR/rrrrrrrr w "
                  "KQkq h6"}));

// Only the en-passant group of the side to move is written, by its lowest bit.
TEST(WriteFen, EnPassantFromTheGroupOfTheSideToMove) {
    struct Case {
        PositionFlags flags;
        const char* tail;
    };
    // Bit 16 is d3, in Black's group, so it is not written with White to move. Bits 7 and 11 are
    // c6 and g6, of which the lower is written. Bit 21 lies outside both groups and leaves no
    // trace in the text, and bit 12 (h6) is skipped for bit 13 (a3) because Black is to move.
    const Bitboards none{};
    for (const Case& c : {Case{1 | 1 << 16, "w - -"}, Case{1 | 1 << 7 | 1 << 11, "w - c6"},
                          Case{1 << 14 | 1 << 21, "b - b3"}, Case{1 << 12 | 1 << 13, "b - a3"},
                          Case{CASTLE_BQ | CASTLE_WK, "b Kq -"}}) {
        // The flags go in directly because FEN text names at most one en-passant target and could
        // not set two bits at once.
        const Board board = Board::assemble(none, c.flags);
        EXPECT_EQ(fen_of(board), std::string("8/8/8/8/8/8/8/8 ") + c.tail) << c.flags;
    }
}

// A square held by several bitboards shows the lowest piece.
TEST(WriteFen, LowestPieceWinsASharedSquare) {
    struct Case {
        std::vector<Piece> pieces;
        Square square;
        const char* fen;
    };
    // The winner depends on the piece number and not on the order of the list: a white pawn (0)
    // hides a black king (11), and on h8, where all twelve pieces overlap, the white pawn is
    // shown.
    const std::vector<Case> cases = {
        {{W_PAWN, B_KING}, SQ_E4, "8/8/8/8/4P3/8/8/8 w - -"},
        {{B_PAWN, W_KING}, SQ_A1, "8/8/8/8/8/8/8/K7 w - -"},
        {{B_QUEEN, B_ROOK}, SQ_D5, "8/8/8/3r4/8/8/8/8 w - -"},
        {{B_KING, B_QUEEN, B_ROOK, B_BISHOP, B_KNIGHT, B_PAWN, W_KING, W_QUEEN, W_ROOK, W_BISHOP,
          W_KNIGHT, W_PAWN},
         SQ_H8,
         "7P/8/8/8/8/8/8/8 w - -"},
    };
    for (const Case& c : cases) {
        Bitboards bb{};
        for (Piece p : c.pieces) bb[p] |= square_bb(c.square);
        EXPECT_EQ(piece_on(bb, c.square), *std::min_element(c.pieces.begin(), c.pieces.end()));
        EXPECT_EQ(fen_of(Board::assemble(bb, WHITE_TO_MOVE)), c.fen);
    }
    // An empty square gives -1, so a result that serves as an index or a shift count needs that
    // case ruled out first.
    EXPECT_EQ(piece_on(Bitboards{}, SQ_E4), -1);
}

// ---------------------------------------------------------------------------------------
// Making and unmaking moves

// Flags and records are written as numbers (see support::describe_flags for the bits,
// which failure messages spell out): 131102 = 2 + 4 + 8 + 16 (KQkq) + 2^17 (en passant on
// e3, Black to move); a record {31, 40} = flags before (White to move, KQkq) and the
// changed bitboards 8 + 32 (white rook and king).
struct MakeCase {
    const char* fen;
    std::vector<const char*> moves;
    PositionFlags flags;  // after the last move
    UndoRecord record;    // of the last move
    const char* fen_after;
    // Keys the moves toggle for bits they leave alone (a castling step without its rook,
    // an en-passant bit of the other side cleared without its key). They stay in the
    // hash through the unmaking.
    std::vector<int> stray_keys = {};
};

class MakeMove : public ::testing::TestWithParam<MakeCase> {};

// Plays all the moves, checks flags, record, placement and hash after the last one, then unmakes
// them in reverse order. Each move is unmade against the snapshot taken just before it was played,
// so the snapshots have to be used from the back.
TEST_P(MakeMove, FlagsRecordAndPlacement) {
    const MakeCase& c = GetParam();
    Board board = board_of(c.fen);
    const Snapshot start = snapshot(board);
    std::vector<Snapshot> before;
    for (const char* m : c.moves) {
        before.push_back(snapshot(board));
        play(board, m);
    }
    EXPECT_EQ(board.flags, c.flags) << support::describe_flags(board.flags) << ", expected "
                                    << support::describe_flags(c.flags);
    ASSERT_EQ(board.history.size(), c.moves.size());
    const UndoRecord& record = board.history.undo_records().back();
    EXPECT_EQ(record, c.record) << "before: " << support::describe_flags(record.prev_flags) << "; "
                                << support::describe_changed(record.changed)
                                << "\nexpected: " << support::describe_flags(c.record.prev_flags)
                                << "; " << support::describe_changed(c.record.changed);
    EXPECT_EQ(fen_of(board), c.fen_after);
    // XOR is its own inverse, so toggling the stray keys into a zero hash gives exactly the
    // difference between the hash carried along by the moves and one computed afresh. Without
    // stray keys it stays zero, and the comparisons below demand plain equality.
    PositionHash stray{0, 0};
    for (int key : c.stray_keys) toggle_key(stray, *board.keys, key);
    PositionHash expected = recomputed_hash(board);
    expected.hash64 ^= stray.hash64;
    // The operands of ^ are promoted to int, so the result is cast back to 16 bits. No bit is
    // lost, since both operands fit in 16.
    expected.hash16 = std::uint16_t(expected.hash16 ^ stray.hash16);
    EXPECT_EQ(board.hash, expected);

    // One value pushed for each changed bitboard: its value before the move.
    const Snapshot& last = before.back();
    // The mask says which stacks got a value, not which bitboards differ. In the castling step
    // without a rook it is 40 = 8 + 32, so the white rook stack gets a value although that
    // bitboard was empty before and after the move. The bool adds 0 or 1 to the expected size.
    for (std::size_t p = 0; p < PIECE_NB; ++p) {
        const bool changed = (c.record.changed >> p) & 1;
        const std::span<const Bitboard> stack = board.history.bitboards(Piece(p));
        ASSERT_EQ(stack.size(), last.bitboard_history[p].size() + changed);
        if (changed) {
            EXPECT_EQ(stack.back(), last.bitboards[p]);
        } else {
            // A bitboard outside the mask must be untouched, because nothing was pushed from which
            // unmaking could bring it back.
            EXPECT_EQ(board.bitboards[p], last.bitboards[p]);
        }
    }

    while (!before.empty()) {
        unmake_move(board);
        // With stray keys the hash at a step in between depends on which move toggled them, so it
        // is left out here and checked once all the moves are unmade.
        if (c.stray_keys.empty()) {
            EXPECT_EQ(snapshot(board), before.back());
        } else {
            EXPECT_EQ(snapshot_without_hash(board), support::without_hash(before.back()));
        }
        before.pop_back();
    }
    EXPECT_EQ(snapshot_without_hash(board), support::without_hash(start));
    // Unmaking does not take the stray keys out again, so the final hash is the starting one with
    // them still toggled. For the king step without a rook these are the keys of a white rook on
    // h1 and on f1, indices 3 * 64 + 7 = 199 and 3 * 64 + 5 = 197.
    EXPECT_EQ(board.hash.hash64, start.hash.hash64 ^ stray.hash64);
    EXPECT_EQ(board.hash.hash16, start.hash.hash16 ^ stray.hash16);
}

// Kings and rooks on their home squares with all four rights, once for either side to move, and a
// white pawn one step from promotion.
#define CASTLES "r3k2r/8/8/8/8/8/8/R3K2R w KQkq -"
#define CASTLES_B "r3k2r/8/8/8/8/8/8/R3K2R b KQkq -"
#define PROMOTES "4k3/P7/8/8/8/8/8/4K3 w - -"
// A mask adds 2^p for each changed piece p: 2560 = 512 + 2048 is black rook and king, 520 = 8 +
// 512 is a rook taking a rook, 65 = 1 + 64 is a pawn taking a pawn, and 17 = 1 + 16 is a pawn
// becoming a queen. When White's king castles with Black to move, the rook comes from h8 to f8 and
// White's right stays: the flags go from 2 to 3.
INSTANTIATE_TEST_SUITE_P(
    Moves, MakeMove,
    ::testing::Values(
        MakeCase{START_FEN.data(),
                 {"e2e4"},
                 131102,
                 {31, 1},
                 "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3"},
        MakeCase{START_FEN.data(),
                 {"e2e4", "e7e5"},
                 543,
                 {131102, 64},
                 "rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq e6"},
        MakeCase{"rnbqkbnr/ppp1pppp/8/3p4/4P3/8/PPPP1PPP/RNBQKBNR w KQkq d6",
                 {"e4d5"},
                 30,
                 {287, 65},
                 "rnbqkbnr/ppp1pppp/8/3P4/8/8/PPPP1PPP/RNBQKBNR b KQkq -"},
        // Castling is recognised from the king's two-square step.
        MakeCase{CASTLES, {"e1g1"}, 24, {31, 40}, "r3k2r/8/8/8/8/8/8/R4RK1 b kq -"},
        MakeCase{CASTLES, {"e1g1", "e8c8"}, 1, {24, 2560}, "2kr3r/8/8/8/8/8/8/R4RK1 w - -"},
        MakeCase{CASTLES, {"e1c1"}, 24, {31, 40}, "r3k2r/8/8/8/8/8/8/2KR3R b kq -"},
        MakeCase{CASTLES_B, {"e8g8"}, 7, {30, 2560}, "r4rk1/8/8/8/8/8/8/R3K2R w KQ -"},
        MakeCase{CASTLES, {"e1e2"}, 24, {31, 32}, "r3k2r/8/8/8/8/8/4K3/R6R b kq -"},
        // Rights go with a rook leaving its corner or taken on it.
        MakeCase{CASTLES, {"h1h2"}, 28, {31, 8}, "r3k2r/8/8/8/8/8/7R/R3K3 b Qkq -"},
        MakeCase{CASTLES, {"h1h8"}, 20, {31, 520}, "r3k2R/8/8/8/8/8/8/R3K3 b Qq -"},
        MakeCase{CASTLES, {"a1a8"}, 10, {31, 520}, "R3k2r/8/8/8/8/8/8/4K2R b Kk -"},
        MakeCase{CASTLES_B, {"h8h7"}, 23, {30, 512}, "r3k3/7r/8/8/8/8/8/R3K2R w KQq -"},
        MakeCase{CASTLES_B, {"a8a1"}, 11, {30, 520}, "4k2r/8/8/8/8/8/8/r3K2R w Kk -"},
        // A piece of the side not to move keeps every right.
        MakeCase{CASTLES_B, {"h1h2"}, 31, {30, 8}, "r3k2r/8/8/8/8/8/7R/R3K3 w KQkq -"},
        // En passant takes the pawn behind the target square.
        MakeCase{
            "4k3/8/8/3pP3/8/8/8/4K3 w - d6", {"e5d6"}, 0, {257, 65}, "4k3/8/3P4/8/8/8/8/4K3 b - -"},
        MakeCase{"4k3/8/8/8/3Pp3/8/8/4K3 b - d3",
                 {"e4d3"},
                 1,
                 {65536, 65},
                 "4k3/8/8/8/8/3p4/8/4K3 w - -"},
        // Promotions.
        MakeCase{PROMOTES, {"a7a8q"}, 0, {1, 17}, "Q3k3/8/8/8/8/8/8/4K3 b - -"},
        MakeCase{PROMOTES, {"a7a8r"}, 0, {1, 9}, "R3k3/8/8/8/8/8/8/4K3 b - -"},
        MakeCase{PROMOTES, {"a7a8b"}, 0, {1, 5}, "B3k3/8/8/8/8/8/8/4K3 b - -"},
        MakeCase{PROMOTES, {"a7a8n"}, 0, {1, 3}, "N3k3/8/8/8/8/8/8/4K3 b - -"},
        MakeCase{
            "1r2k3/P7/8/8/8/8/8/4K3 w - -", {"a7b8q"}, 0, {1, 529}, "1Q2k3/8/8/8/8/8/8/4K3 b - -"},
        MakeCase{
            "4k3/8/8/8/8/8/p7/4K3 b - -", {"a2a1q"}, 1, {0, 1088}, "4k3/8/8/8/8/8/8/q3K3 w - -"},
        // No legality check: the letter of a pawn short of the last rank is ignored, a
        // pawn may go three squares, and either side's pieces move.
        MakeCase{START_FEN.data(),
                 {"e2e4q"},
                 131102,
                 {31, 1},
                 "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3"},
        MakeCase{START_FEN.data(),
                 {"e2e5"},
                 30,
                 {31, 1},
                 "rnbqkbnr/pppppppp/8/4P3/8/8/PPPP1PPP/RNBQKBNR b KQkq -"},
        MakeCase{START_FEN.data(),
                 {"e7e5"},
                 542,
                 {31, 64},
                 "rnbqkbnr/pppp1ppp/8/4p3/8/8/PPPPPPPP/RNBQKBNR b KQkq -"},
        // A castling step without the rook moves the king alone, though the rook's
        // keys are toggled.
        MakeCase{"4k3/8/8/8/8/8/8/4K3 w - -",
                 {"e1g1"},
                 0,
                 {1, 40},
                 "4k3/8/8/8/8/8/8/6K1 b - -",
                 {W_ROOK * 64 + SQ_H1, W_ROOK * 64 + SQ_F1}},
        // The rook's rank follows the side to move, not the king's colour.
        MakeCase{"4k2R/8/8/8/8/8/8/4K2R b K -", {"e1g1"}, 3, {2, 40}, "4kR2/8/8/8/8/8/8/6KR w K -"},
        // Old en-passant bits are all cleared, but only those of the side to move
        // have their keys toggled.
        MakeCase{START_FEN.data(),
                 {"e7e5", "g8f6"},
                 31,
                 {542, 128},
                 "rnbqkb1r/pppp1ppp/5n2/4p3/8/8/PPPPPPPP/RNBQKBNR w KQkq -",
                 {FLAG_KEY_BASE + 9}}));
#undef CASTLES
#undef CASTLES_B
#undef PROMOTES

// Moves that check_move refuses are still made without harm.
TEST(MakeMove, RefusedMovesAreMadeMechanically) {
    struct Case {
        const char* fen;
        const char* move;
        const char* fen_after;
    };
    for (const Case& c : {
             // A pawn reaching the last rank without a letter stays a pawn.
             Case{"4k3/P7/8/8/8/8/8/4K3 w - -", "a7a8", "P3k3/8/8/8/8/8/8/4K3 b - -"},
             // An en-passant capture without a square behind takes nothing.
             Case{"4k3/8/8/8/8/8/1p6/4K3 w - -", "b2a1q", "4k3/8/8/8/8/8/8/q3K3 b - -"},
         }) {
        Board board = board_of(c.fen);
        const Snapshot before = snapshot(board);
        const ChessMove m = move_of(c.move);
        // The test is about moves that check_move turns down, so a case it began to accept would
        // no longer belong here.
        ASSERT_FALSE(check_move(board, m)) << c.move;
        // make_move pushes onto the history, so the room has to be there first. The random walk
        // below keeps the same order of reserving and then making.
        reserve_history(board);
        make_move(board, m);
        EXPECT_EQ(fen_of(board), c.fen_after) << c.move;
        // Neither move leaves a stray key. For b2a1q with White to move the square behind the
        // target would lie below the first rank, so no pawn is removed and no key is toggled for
        // one. The hash therefore has to come back as well.
        EXPECT_EQ(board.hash, recomputed_hash(board)) << c.move;
        unmake_move(board);
        EXPECT_EQ(snapshot(board), before) << c.move;
    }
}

TEST(CheckMove, Messages) {
    struct Case {
        const char* fen;
        const char* move;
        const char* message;  // empty when the move passes
    };
    // A missing piece is reported before anything else, with the from square alone. The en-passant
    // refusal needs a pawn stepping diagonally onto an empty square: with a rook on a1, b2a1q is a
    // plain capture and passes. The square behind is one rank below the target for White to move
    // and one above for Black, so b7a8 passes with White to move, where it is a7, and fails with
    // Black to move.
    for (const Case& c : {
             Case{START_FEN.data(), "e3e4", "Invalid chess move: no piece on e3"},
             Case{"4k3/8/8/8/8/8/8/4K3 w - -", "h8h1q", "Invalid chess move: no piece on h8"},
             Case{START_FEN.data(), "e2e4", ""},
             Case{START_FEN.data(), "e2e4q", ""},
             Case{START_FEN.data(), "e7e5", ""},
             Case{START_FEN.data(), "e1e8", ""},
             Case{"4k3/P7/8/8/8/8/8/4K3 w - -", "a7a8",
                  "Invalid chess move: a pawn reaching the last rank needs a promotion letter: "
                  "a7a8"},
             Case{"4k3/P7/8/8/8/8/8/4K3 w - -", "a7b8",
                  "Invalid chess move: a pawn reaching the last rank needs a promotion letter: "
                  "a7b8"},
             Case{"4k3/P7/8/8/8/8/8/4K3 w - -", "a7a8Q", ""},
             Case{"4k3/8/8/8/8/8/p7/4K3 b - -", "a2a1",
                  "Invalid chess move: a pawn reaching the last rank needs a promotion letter: "
                  "a2a1"},
             Case{"R3k3/8/8/8/8/8/8/4K3 w - -", "a8a1", ""},
             // The square behind an en-passant capture follows the side to move.
             Case{"4k3/8/8/8/8/8/1p6/4K3 w - -", "b2a1q",
                  "Invalid chess move: b2a1q captures en passant off the board"},
             Case{"4k3/1P6/8/8/8/8/8/4K3 b - -", "b7a8n",
                  "Invalid chess move: b7a8n captures en passant off the board"},
             Case{"4k3/1P6/8/8/8/8/8/4K3 w - -", "b7a8q", ""},
             Case{"4k3/8/8/8/8/8/1p6/R3K3 w - -", "b2a1q", ""},
             Case{"4k3/8/8/8/8/8/1P6/4K3 w - -", "b2c3", ""},
         }) {
        const Board board = board_of(c.fen);
        const Snapshot before = snapshot(board);
        const Result<void> checked = check_move(board, move_of(c.move));
        if (*c.message) {
            ASSERT_FALSE(checked) << c.fen << " " << c.move;
            EXPECT_EQ(checked.error().kind, Failure::VALUE);
            EXPECT_EQ(checked.error().message, c.message);
        } else {
            EXPECT_TRUE(checked) << c.fen << " " << c.move << ": " << checked.error().message;
        }
        // A check leaves the board as it was, history and hash included, whether the move passes
        // or is refused.
        EXPECT_EQ(snapshot(board), before);
    }
}

TEST(ReserveHistory, LeavesRoomForOneMoreMoveInEveryStack) {
    Board board = board_of(START_FEN);
    // A move adds one undo record and at most one value to any one bitboard stack, so one free
    // place in each stack is enough for the next move, whichever pieces it touches.
    auto has_room = [](const Board& b) {
        // Every stack holds up to capacity() values.
        if (b.history.size() >= b.history.capacity()) return false;
        for (int p = 0; p < PIECE_NB; ++p)
            if (b.history.bitboards(Piece(p)).size() >= b.history.capacity()) return false;
        return true;
    };
    const Snapshot before = snapshot(board);
    reserve_history(board);
    EXPECT_TRUE(has_room(board));
    // Making room must not show in the position or in the contents of the history.
    EXPECT_EQ(snapshot(board), before);
    // Room is made again as the stacks fill: a knight shuffle pushes onto one stack.
    for (int i = 0; i < 200; ++i) {
        // The four moves bring both knights home again, so the cycle can go on for 200 plies. The
        // undo records then grow by one every ply and each of the two knight stacks by one every
        // second ply, which means that the stacks fill at different rates.
        play(board, i % 4 == 0 ? "g1f3" : i % 4 == 1 ? "g8f6" : i % 4 == 2 ? "f3g1" : "f6g8");
        reserve_history(board);
        ASSERT_TRUE(has_room(board)) << "after " << i + 1 << " moves";
    }
}

// The inline check of the usual move against the full one: every from-to pair with
// every flag, on random positions of every shape with either side to move, gives the
// same verdict and the same message.
TEST(CheckMove, UsualCaseAgreesWithTheFullCheck) {
    Random rng(31);
    for (support::Shape shape : support::ALL_SHAPES)
        for (int n = 0; n < 40; ++n) {
            Board board = support::random_position(rng, shape);
            // Flipping the side moves the square behind an en-passant capture, which the usual
            // case has to get right too. The key of the bit is not toggled, which does no harm
            // here because the verdicts are compared and the hash is not.
            if (rng.chance(50)) board.flags ^= WHITE_TO_MOVE;
            for (int from = 0; from < SQUARE_NB; ++from)
                for (int to = 0; to < SQUARE_NB; ++to)
                    for (int flag = 0; flag < 8; ++flag) {
                        // Each position is tried with 64 * 64 * 8 = 32768 moves, among them moves
                        // from empty squares and moves that stay on their square, so the short
                        // path is held to the full one on senseless input as well.
                        const ChessMove m{Square(from), Square(to), MoveFlag(flag)};
                        const Result<void> fast = check_move(board, m);
                        const Result<void> full = check_move_in_full(board, m);
                        ASSERT_EQ(bool(fast), bool(full))
                            << fen_of(board) << " " << support::text_of(m);
                        // The messages exist just on refusal. Both verdicts are equal by now, so
                        // looking at one of them is enough.
                        if (!fast) {
                            ASSERT_EQ(fast.error().message, full.error().message)
                                << fen_of(board) << " " << support::text_of(m);
                        }
                    }
        }
}

// Random sequences of generated and of arbitrary moves, all unmade at the end, from
// published and from random positions. Every step is checked against the record it
// leaves; the hash is required back wherever the moves kept it equal to a full
// recomputation.
class MakeUnmakeWalk : public ::testing::Test {
protected:
    // A move to try next: a legal one, or any move from an occupied square that
    // check_move lets through.
    static bool pick_move(Board& board, Random& rng, ChessMove& m) {
        // About half of the picks are legal moves, which keep a game going, and the rest are
        // arbitrary ones, which reach states that legal play does not. A false result means no
        // move for this step, because of mate, stalemate, an empty board or a refused move.
        if (rng.chance(50)) {
            Board probe = board;  // the generator may disturb the hash of odd positions
            MoveList moves;
            legal_moves(support::slider_tables(), probe, moves);
            if (moves.empty()) return false;
            m = moves[rng.below(moves.size())];
            return true;
        }
        Bitboard occupied = 0;
        for (Bitboard b : board.bitboards) occupied |= b;
        if (!occupied) return false;
        // Dropping the lowest set bit skip times leaves the chosen square as the lowest one. With
        // pieces on a1, c1 and e1 and a skip of 2, a1 and c1 go and e1 is picked. The skip is
        // below the number of occupied squares, so at least one bit remains for lsb.
        for (std::size_t skip = rng.below(std::size_t(std::popcount(occupied))); skip; --skip)
            occupied &= occupied - 1;
        m = ChessMove(lsb(occupied), Square(rng.below(64)), MoveFlag(rng.below(8)));
        // Moves from an occupied square can still be refused, for example a pawn reaching the last
        // rank without a letter. Filtering them here means that walk makes only moves that callers
        // are allowed to make.
        return bool(check_move(board, m));
    }

    // The board is taken by value, so the caller's position stays as it was. The length counts
    // attempts, not moves made: a step without a usable move is spent. A failed ASSERT leaves this
    // function but not the calling test, which goes on with its next walk.
    static void walk(Board board, Random& rng, int length) {
        const Snapshot start = snapshot(board);
        std::vector<Snapshot> before;
        for (int step = 0; step < length; ++step) {
            ChessMove m;
            if (!pick_move(board, rng, m)) continue;

            // Try it on a copy: a move that toggles keys of bits it leaves alone (a
            // castling step without its rook, an en-passant capture with nothing behind)
            // gives back everything but the hash.
            Board trial = board;
            reserve_history(trial);
            make_move(trial, m);
            // Judging the hash on the copy keeps the walked board free of stray keys. If such a
            // move were let through, the hash would no longer come back on unmaking and the full
            // snapshot comparisons at the end would fail.
            if (trial.hash != recomputed_hash(trial)) {
                unmake_move(trial);
                ASSERT_EQ(snapshot_without_hash(trial), snapshot_without_hash(board))
                    << support::text_of(m) << " in " << support::fen_of(board);
                continue;
            }

            before.push_back(snapshot(board));
            reserve_history(board);
            make_move(board, m);
            const Snapshot& last = before.back();
            ASSERT_EQ(board.history.size(), last.undo_stack.size() + 1);
            const UndoRecord record = board.history.undo_records().back();
            ASSERT_EQ(record.prev_flags, last.flags);
            // No bit above 21 may be set: a flags bit beyond the range would have no key in the
            // tables, since bit 21 uses the last index, 768 + 21 = 789.
            ASSERT_EQ(board.flags >> FLAG_BIT_NB, 0u);
            ASSERT_EQ((board.flags ^ last.flags) & WHITE_TO_MOVE, WHITE_TO_MOVE);
            // The mask must name the piece that moved. It is looked up in the bitboards from
            // before the move, where the from square is known to be occupied, so piece_on does not
            // give the -1 that would make the shift invalid.
            ASSERT_TRUE(record.changed & (1u << piece_on(last.bitboards, m.from())));
            for (std::size_t p = 0; p < PIECE_NB; ++p) {
                const bool changed = (record.changed >> p) & 1;
                const std::span<const Bitboard> stack = board.history.bitboards(Piece(p));
                ASSERT_EQ(stack.size(), last.bitboard_history[p].size() + changed);
                if (changed) {
                    ASSERT_EQ(stack.back(), last.bitboards[p]);
                } else {
                    ASSERT_EQ(board.bitboards[p], last.bitboards[p]);
                }
            }
        }
        // Unmade from the last move back to the first, each step with its hash. A wrong value left
        // on any stack shows up at the move that pushed it, and not only at the end.
        while (!before.empty()) {
            unmake_move(board);
            ASSERT_EQ(snapshot(board), before.back());
            before.pop_back();
        }
        EXPECT_EQ(snapshot(board), start);
    }
};

TEST_F(MakeUnmakeWalk, FromPublishedPositions) {
    Random rng(1);
    for (const auto& p : support::perft_positions())
        for (int i = 0; i < 8; ++i) {
            // The trace adds the starting position to failures reported from inside walk, which
            // cannot tell by itself where it began.
            SCOPED_TRACE(p.fen);
            walk(board_of(p.fen), rng, 40);
        }
}

TEST_F(MakeUnmakeWalk, FromRandomPositions) {
    Random rng(2);
    for (support::Shape shape : support::ALL_SHAPES)
        for (int i = 0; i < 60; ++i) {
            // Each position is made once and walked once, so 60 different ones are tried for every
            // shape. The trace gives the shape as well as the FEN text.
            const Board board = support::random_position(rng, shape);
            SCOPED_TRACE(std::string(support::shape_name(shape)) + " " + fen_of(board));
            walk(board, rng, 30);
        }
}

// Reading back what was written gives the same position, at every node of random games.
TEST(WriteFen, ReadsBackAlongRandomGames) {
    Random rng(3);
    // The callback's ASSERT returns from the callback alone, so one failing node does not by
    // itself end the game being played.
    support::along_random_games(rng, 4, 60, [](const Board& board) {
        const Board read = board_of(fen_of(board));
        ASSERT_EQ(read.bitboards, board.bitboards) << fen_of(board);
        ASSERT_EQ(read.flags, board.flags) << fen_of(board);
        // The hash on the left is computed on reading and the one on the right was carried along
        // move by move, so this also shows that generated moves leave no stray keys behind.
        ASSERT_EQ(read.hash, board.hash) << fen_of(board);
    });
}

// ---------------------------------------------------------------------------------------
// Reflection, copies and planes

struct ReflectCase {
    const char* fen;
    PositionFlags flags;
    const char* fen_after;
};

class Reflect : public ::testing::TestWithParam<ReflectCase> {};

// Reflecting swaps the colours and turns the ranks over, so doing it twice must give back the
// position, flags and hash. The whole snapshot can be compared because a board read from FEN text
// has no history to lose.
TEST_P(Reflect, MirrorsPositionAndFlags) {
    Board board = board_of(GetParam().fen);
    const Snapshot original = snapshot(board);
    reflect(board);
    EXPECT_EQ(board.flags, GetParam().flags);
    EXPECT_EQ(fen_of(board), GetParam().fen_after);
    EXPECT_EQ(board.hash, recomputed_hash(board));
    reflect(board);
    EXPECT_EQ(snapshot(board), original);
}

// The files stay where they are, so the start position keeps its placement and changes only the
// side to move, from 31 to 30. Castling rights change colour but not wing: K becomes k and q
// becomes Q. The target e6, bit 9, becomes e3, bit 17, which is 131072.
INSTANTIATE_TEST_SUITE_P(
    Positions, Reflect,
    ::testing::Values(
        ReflectCase{START_FEN.data(), 30, "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b KQkq -"},
        ReflectCase{"r3k2r/8/8/8/8/8/8/R3K2R w Kq -", CASTLE_WQ | CASTLE_BK,
                    "r3k2r/8/8/8/8/8/8/R3K2R b Qk -"},
        ReflectCase{"4k3/8/8/4p3/8/8/8/4K3 w - e6", 131072, "4k3/8/8/8/4P3/8/8/4K3 b - e3"},
        ReflectCase{"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq -", 30,
                    "r3k2r/pppbbppp/2n2q1P/1P2p3/3pn3/BN2PNP1/P1PPQPB1/R3K2R b KQkq -"}));

TEST(Reflect, MapsEveryFlagsBitAndPiece) {
    Random rng(4);
    for (int i = 0; i < 200; ++i) {
        Bitboards bb;
        // Combining three random words with & sets each bit about one time in eight, or some 8
        // squares a piece. The pieces may share squares, which reflection has to carry over just
        // the same.
        for (Bitboard& b : bb) b = rng.next() & rng.next() & rng.next();
        // The mask keeps the lowest 22 bits, all that have a key. Any mix of them is allowed,
        // including several en-passant targets and targets for both sides.
        const PositionFlags flags = rng.next() & ((PositionFlags{1} << FLAG_BIT_NB) - 1);
        Board board = Board::assemble(bb, flags);
        reflect(board);
        // Adding 6 modulo 12 swaps the colours, taking a white pawn (0) to a black pawn (6) and a
        // black king (11) to a white king (5). XOR with 56 flips the rank bits and keeps the file,
        // so e2 (12) becomes e7 (52).
        for (std::size_t p = 0; p < PIECE_NB; ++p)
            for (int s = 0; s < 64; ++s)
                ASSERT_EQ(contains(board.bitboards[(p + 6) % 12], Square(s ^ 56)),
                          contains(bb[p], Square(s)));
        auto bit = [](PositionFlags f, int b) { return (f >> b) & 1; };
        // The side to move is the one bit that is inverted. The others trade places or stay, so
        // clear flags turn into just White to move.
        EXPECT_EQ(bit(board.flags, 0), bit(flags, 0) ^ 1);
        EXPECT_EQ(bit(board.flags, 1), bit(flags, 3));
        EXPECT_EQ(bit(board.flags, 3), bit(flags, 1));
        EXPECT_EQ(bit(board.flags, 2), bit(flags, 4));
        EXPECT_EQ(bit(board.flags, 4), bit(flags, 2));
        // The two en-passant groups change places file by file: c6 (bit 7) becomes c3 (bit 15) and
        // the other way round.
        for (int f = 0; f < 8; ++f) {
            EXPECT_EQ(bit(board.flags, 5 + f), bit(flags, 13 + f));
            EXPECT_EQ(bit(board.flags, 13 + f), bit(flags, 5 + f));
        }
        // Bit 21 belongs to neither side, so it keeps its place, and like the other flags bits it
        // counts in the hash.
        EXPECT_EQ(bit(board.flags, 21), bit(flags, 21));
        EXPECT_EQ(board.hash, recomputed_hash(board));
        reflect(board);
        EXPECT_EQ(board.bitboards, bb);
        EXPECT_EQ(board.flags, flags);
    }
}

TEST(Reflect, ForgetsTheHistory) {
    Board board = board_of(START_FEN);
    for (const char* m : {"e2e4", "e7e5", "g1f3"}) play(board, m);
    reflect(board);
    EXPECT_TRUE(board.history.empty());
    // The capacity goes back to zero along with the contents. The saved bitboards describe the
    // board before it was turned over, so taking a move back from them would mix two orientations.
    EXPECT_EQ(board.history.capacity(), 0u);
    for (int p = 0; p < PIECE_NB; ++p) EXPECT_TRUE(board.history.bitboards(Piece(p)).empty());
    EXPECT_EQ(fen_of(board), "rnbqkb1r/pppp1ppp/5n2/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq -");
    // The reflected position is a new starting point.
    const Snapshot reflected = snapshot(board);
    // The next move starts with no room at all, so this also tests that the history can grow again
    // from nothing.
    play(board, "b1c3");
    unmake_move(board);
    EXPECT_EQ(snapshot(board), reflected);
}

TEST(Copy, IsIndependentAndKeepsTheHistory) {
    Board source = board_of(START_FEN);
    play(source, "e2e4");
    play(source, "c7c5");
    const Snapshot source_state = snapshot(source);

    Board copy = source;
    // The snapshot covers the history too, so the copy has to bring both earlier moves along and
    // not just the current position.
    EXPECT_EQ(snapshot(copy), source_state);
    play(copy, "g1f3");
    EXPECT_EQ(snapshot(source), source_state);
    unmake_move(copy);
    unmake_move(copy);  // the source's c7c5
    // The position after e2e4 alone, with its en-passant target e3: the flags come back from the
    // copied undo record, although the copy itself never played that move.
    EXPECT_EQ(fen_of(copy), "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3");
    EXPECT_EQ(snapshot(source), source_state);
    reflect(copy);
    // Reflecting drops the copy's history, which must not reach into memory that the source still
    // uses.
    EXPECT_EQ(snapshot(source), source_state);
}

// Assignment copies the history into the target's own memory when it has room, and into
// new memory when not; either way the copy takes back the source's moves on its own.
TEST(Copy, AssignmentKeepsTheHistoryWhateverRoomTheTargetHas) {
    Board source = board_of(START_FEN);
    const std::vector<const char*> moves = {"e2e4", "c7c5", "g1f3", "d7d6", "d2d4", "c5d4",
                                            "f3d4", "g8f6", "b1c3", "a7a6", "f1e2", "e7e5",
                                            "d4b3", "f8e7", "e1g1", "e8g8", "c1e3", "c8e6"};
    // One snapshot from before each of the 18 moves, so that the assigned board can be followed
    // all the way back to the start.
    std::vector<Snapshot> before;
    for (const char* m : moves) {
        before.push_back(snapshot(source));
        play(source, m);
    }
    const Snapshot source_state = snapshot(source);
    // No room, room for 16 moves, room for more than the source's 18.
    for (const int target_plies : {0, 2, 80}) {
        Board target = board_of("4k3/8/8/8/8/8/8/4K3 w - -");
        const char* shuffle[] = {"e1d1", "e8d8", "d1e1", "d8e8"};
        // The target first gets a history of its own with other pieces and squares, so leftovers
        // from it would be noticed after the assignment. The four king moves form a cycle and can
        // be repeated for any number of plies.
        for (int i = 0; i < target_plies; ++i) play(target, shuffle[i % 4]);
        target = source;
        ASSERT_EQ(snapshot(target), source_state) << target_plies;
        // Playing on right after the assignment needs room for a 19th move, even when the target's
        // memory was made to hold the source's 18.
        play(target, "d1d2");
        unmake_move(target);
        ASSERT_EQ(snapshot(target), source_state) << target_plies;
        for (auto it = before.rbegin(); it != before.rend(); ++it) {
            unmake_move(target);
            ASSERT_EQ(snapshot(target), *it) << target_plies;
        }
        // The assignment must set the length as well as the values. After 80 plies of its own, a
        // target that kept its old length would still have moves left once the 18 copied ones are
        // taken back.
        EXPECT_TRUE(target.history.empty());
        EXPECT_EQ(snapshot(source), source_state);
    }
}

TEST(Planes, StartPosition) {
    // The planes are one flat array of 64 values a piece, in the order of the bitboards, and the
    // lists below give the squares that hold a 1. The black king on e8, for example, is piece 11
    // on square 60, so its value is at 64 * 11 + 60 = 764.
    const Planes planes = unpack_planes(board_of(START_FEN).bitboards);
    const std::vector<std::vector<int>> expected = {
        {8, 9, 10, 11, 12, 13, 14, 15},   {1, 6},   {2, 5},   {0, 7},   {3},  {4},
        {48, 49, 50, 51, 52, 53, 54, 55}, {57, 62}, {58, 61}, {56, 63}, {59}, {60}};
    for (std::size_t p = 0; p < PIECE_NB; ++p)
        for (int i = 0; i < 64; ++i) {
            const bool set =
                std::find(expected[p].begin(), expected[p].end(), i) != expected[p].end();
            EXPECT_EQ(planes[64 * p + std::size_t(i)], set ? 1 : 0) << p << " " << i;
        }
}

TEST(Planes, PlaneAfterPlane) {
    Random rng(5);
    // With no pieces all values are zero, the same as a freshly initialised Planes.
    EXPECT_EQ(unpack_planes(Bitboards{}), Planes{});
    for (int n = 0; n < 50; ++n) {
        Bitboards bb;
        // Full random words set about half the squares of every piece, so pieces overlap freely.
        // Each plane must follow its own bitboard without regard to the others.
        for (Bitboard& b : bb) b = rng.next();
        const Planes planes = unpack_planes(bb);
        for (std::size_t p = 0; p < PIECE_NB; ++p)
            for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(planes[64 * p + i], (bb[p] >> i) & 1);
    }
}

}  // namespace
}  // namespace vorlin
