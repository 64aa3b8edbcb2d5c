// The packed move, reading coordinate text and writing it back.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "test_support.hpp"

namespace vorlin {
namespace {

using support::text_of;

TEST(ChessMove, PackedLayout) {
    const ChessMove m(SQ_E7, SQ_E8, PROMOTE_QUEEN);
    EXPECT_EQ(m.value(), 52 + 64 * 60 + 4096 * 7);
    EXPECT_EQ(m.from(), SQ_E7);
    EXPECT_EQ(m.to(), SQ_E8);
    EXPECT_EQ(m.flag(), PROMOTE_QUEEN);
    const ChessMove raw(std::uint16_t(0xFFFF));
    EXPECT_EQ(raw.from(), SQ_H8);
    EXPECT_EQ(raw.to(), SQ_H8);
    EXPECT_EQ(raw.flag(), 15);
}

TEST(ChessMove, OnlyFlagsFourToSevenPromote) {
    for (int flag = 0; flag < 16; ++flag)
        EXPECT_EQ(ChessMove(std::uint16_t(flag << 12)).is_promotion(), flag >= 4 && flag <= 7)
            << "flag " << flag;
}

struct Accepted {
    const char* text;
    std::uint16_t value;
    const char* written;
};

class ParseAccepted : public ::testing::TestWithParam<Accepted> {};

TEST_P(ParseAccepted, ValueAndTextBack) {
    const Accepted& c = GetParam();
    const Result<ChessMove> m = parse_move(c.text);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->value(), c.value);
    EXPECT_EQ(text_of(*m), c.written);
}

// Values are from + 64 * to + 4096 * flag with a1 = 0, h8 = 63: 1804 = e2 (12) + 64 * e4
// (28); 32564 = e7 (52) + 64 * e8 (60) + 4096 * 7 (queen); 511 = h8 (63) + 64 * h1 (7).
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseAccepted,
    ::testing::Values(
        Accepted{"e2e4", 1804, "e2e4"}, Accepted{" e2e4\n", 1804, "e2e4"},
        Accepted{"e7e8q", 32564, "e7e8q"}, Accepted{"e7e8Q", 32564, "e7e8q"},
        Accepted{"a7b8N", 48 + 64 * 57 + 4096 * 4, "a7b8n"},
        Accepted{"a7b8b", 48 + 64 * 57 + 4096 * 5, "a7b8b"},
        Accepted{"a7b8R", 48 + 64 * 57 + 4096 * 6, "a7b8r"}, Accepted{"a1a1", 0, "a1a1"},
        Accepted{"h8h1", 511, "h8h1"}, Accepted{"e2e4q", 1804 + 4096 * 7, "e2e4q"},
        // Unicode white space around the text, never inside it.
        Accepted{"\t\v\f\r e2e4 \n", 1804, "e2e4"}, Accepted{"\u0085e2e4\u0085", 1804, "e2e4"},
        Accepted{"\u00a0e2e4\u00a0", 1804, "e2e4"}, Accepted{"\u3000e2e4\u3000", 1804, "e2e4"},
        Accepted{"\u1680\u2000\u200ae2e4\u2028\u2029", 1804, "e2e4"},
        Accepted{"\u202f\u205fe7e8q\u3000", 32564, "e7e8q"}));

// Every square pair with every promotion letter or none: the value is
// from + 64 * to + 4096 * flag and the text comes back with a lower-case letter.
TEST(ParseMove, RoundTripOfEveryAcceptedText) {
    const std::string letters = "nbrqNBRQ";
    for (int from = 0; from < 64; ++from)
        for (int to = 0; to < 64; ++to)
            for (int promo = -1; promo < int(letters.size()); ++promo) {
                std::string text = {char('a' + from % 8), char('1' + from / 8), char('a' + to % 8),
                                    char('1' + to / 8)};
                int flag = 0;
                if (promo >= 0) {
                    text += letters[std::size_t(promo)];
                    flag = 4 + promo % 4;
                }
                const Result<ChessMove> m = parse_move(text);
                ASSERT_TRUE(m) << text;
                ASSERT_EQ(m->value(), from + 64 * to + 4096 * flag) << text;
                std::string lower = text;
                for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
                ASSERT_EQ(text_of(*m), lower);
            }
}

// The inline reading of plain ASCII moves against the general one, on every text of
// four and five characters over an alphabet of square characters, their neighbours,
// promotion letters in both cases, white space and a non-ASCII byte: the same move, or
// the same message.
TEST(ParseMove, UsualCaseAgreesWithTheGeneralRoad) {
    const std::string alphabet = "`ahi0189nqQB \xc3";
    for (std::size_t length : {4u, 5u}) {
        std::size_t texts = 1;
        for (std::size_t i = 0; i < length; ++i) texts *= alphabet.size();
        std::string text(length, ' ');
        for (std::size_t n = 0; n < texts; ++n) {
            for (std::size_t i = 0, rest = n; i < length; ++i, rest /= alphabet.size())
                text[i] = alphabet[rest % alphabet.size()];
            const Result<ChessMove> fast = parse_move(text), full = parse_move_in_full(text);
            ASSERT_EQ(bool(fast), bool(full)) << text;
            if (fast) {
                ASSERT_EQ(fast->value(), full->value()) << text;
            } else {
                ASSERT_EQ(fast.error().message, full.error().message) << text;
            }
        }
    }
}

struct Refused {
    const char* text;
    const char* message;
};

class ParseRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(ParseRefused, Message) {
    const Refused& c = GetParam();
    const Result<ChessMove> m = parse_move(c.text);
    ASSERT_FALSE(m) << "accepted as " << m->value();
    EXPECT_EQ(m.error().kind, Failure::VALUE);
    EXPECT_EQ(m.error().message, c.message);
}

#define NOTATION                                                                             \
    "Invalid chess move: Unsupported move notation. Must be 4 or 5 (promotion) characters. " \
    "Found: "
#define PROMOTION "Invalid chess move: Unsupported promotion type for "
#define TOO_SHORT "Invalid chess move: Expected 4 square characters. Found: "

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseRefused,
    ::testing::Values(
        Refused{"", NOTATION}, Refused{" \t\n", NOTATION}, Refused{"e2e", NOTATION "e2e"},
        Refused{"e2e4e5", NOTATION "e2e4e5"}, Refused{"  e2e  ", NOTATION "e2e"},
        Refused{"e2e4 q", NOTATION "e2e4 q"}, Refused{"e2e4x", PROMOTION "e2e4x"},
        Refused{"e2 e4", PROMOTION "e2 e4"}, Refused{"e2e4k", PROMOTION "e2e4k"},
        // The length and the promotion letter come before the squares.
        Refused{"E2E4x", PROMOTION "E2E4x"},
        Refused{"E2E4", "Invalid chess move: assertion failed: from_file <= 7"},
        Refused{"e9e4", "Invalid chess move: assertion failed: from_rank <= 7"},
        Refused{"e2i4", "Invalid chess move: assertion failed: to_file <= 7"},
        Refused{"e2e0", "Invalid chess move: assertion failed: to_rank <= 7"},
        Refused{"e2e9q", "Invalid chess move: assertion failed: to_rank <= 7"},
        // The first bad character decides.
        Refused{"i9j9", "Invalid chess move: assertion failed: from_file <= 7"},
        Refused{"a9j9", "Invalid chess move: assertion failed: from_rank <= 7"},
        Refused{"a1j9", "Invalid chess move: assertion failed: to_file <= 7"},
        // U+001C (octal 034) is no white space, so it stays part of the text.
        Refused{"e2e4\034", PROMOTION "e2e4\034"}, Refused{"\034e2e4", PROMOTION "\034e2e4"},
        Refused{"e2e4\u200b", NOTATION "e2e4\u200b"}, Refused{"\ufeffe2e4", NOTATION "\ufeffe2e4"},
        // Four or five bytes holding fewer than four characters.
        Refused{"\U0001F600", TOO_SHORT "\U0001F600"}, Refused{"e2\u00e9", TOO_SHORT "e2\u00e9"},
        Refused{"\u00e9"
                "1e",
                "Invalid chess move: assertion failed: from_file <= 7"},
        Refused{"e\u20acq", "Invalid chess move: assertion failed: from_rank <= 7"},
        Refused{"e2\u20ac", PROMOTION "e2\u20ac"},
        // Bytes that are no UTF-8 count as one character each.
        Refused{"\xff\xff\xff\xff", "Invalid chess move: assertion failed: from_file <= 7"},
        Refused{"e2e\xff", "Invalid chess move: assertion failed: to_rank <= 7"},
        Refused{"e2e4\xe2", PROMOTION "e2e4\xe2"}));

#undef NOTATION
#undef PROMOTION
#undef TOO_SHORT

TEST(ParseMove, TrimsExactlyTheUnicodeWhiteSpace) {
    const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                              0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                              0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                              0x2029, 0x202F, 0x205F, 0x3000};
    const char32_t other[] = {0x00, 0x08,   0x0E,   0x1C,   0x1D,   0x1E,   0x1F,
                              0x7F, 0x180E, 0x200B, 0x200C, 0x2060, 0xFEFF, 0x3001};
    auto utf8 = [](char32_t c) {
        std::string s;
        if (c < 0x80) {
            s += char(c);
        } else if (c < 0x800) {
            s += char(0xC0 | (c >> 6));
            s += char(0x80 | (c & 0x3F));
        } else {
            s += char(0xE0 | (c >> 12));
            s += char(0x80 | ((c >> 6) & 0x3F));
            s += char(0x80 | (c & 0x3F));
        }
        return s;
    };
    for (char32_t c : white) {
        const Result<ChessMove> m = parse_move(utf8(c) + "e2e4" + utf8(c));
        ASSERT_TRUE(m) << std::hex << unsigned(c);
        EXPECT_EQ(m->value(), 1804);
    }
    for (char32_t c : other) {
        EXPECT_FALSE(parse_move("e2e4" + utf8(c))) << std::hex << unsigned(c);
        EXPECT_FALSE(parse_move(utf8(c) + "e2e4")) << std::hex << unsigned(c);
    }
}

TEST(MoveText, FlagsOneToThreeLeaveNoTrace) {
    EXPECT_EQ(text_of(ChessMove(12676)), "e1g1");
    EXPECT_EQ(text_of(ChessMove(SQ_E5, SQ_D6, EN_PASSANT)), "e5d6");
    EXPECT_EQ(text_of(ChessMove(SQ_E2, SQ_E4, DOUBLE_STEP)), "e2e4");
    EXPECT_EQ(text_of(ChessMove(SQ_B7, SQ_A8, PROMOTE_BISHOP)), "b7a8b");
    EXPECT_EQ(text_of(ChessMove(SQ_B2, SQ_B1, PROMOTE_ROOK)), "b2b1r");
}

TEST(MoveText, UnusedFlagsAreAnInternalError) {
    for (int flag = 8; flag < 16; ++flag)
        EXPECT_THROW(move_text(ChessMove(std::uint16_t(flag << 12 | 1804))), InternalError)
            << "flag " << flag;
}

TEST(NewMove, BuildsThePackedValue) {
    EXPECT_EQ(new_move(12, 28, DOUBLE_STEP).value(), 1804 + 4096 * 2);
    EXPECT_EQ(new_move(63, 0, PROMOTE_QUEEN).value(), 63 + 4096 * 7);
}

TEST(NewMove, SquaresOffTheBoardAreAnInternalError) {
    struct Case {
        int from, to;
        const char* message;
    };
    for (const Case& c : {Case{64, 0, "Invalid FROM int"}, Case{-1, 0, "Invalid FROM int"},
                          Case{200, 64, "Invalid FROM int"}, Case{0, 64, "Invalid TO int"},
                          Case{63, -1, "Invalid TO int"}}) {
        try {
            new_move(c.from, c.to, NORMAL);
            ADD_FAILURE() << c.from << " " << c.to << " accepted";
        } catch (const InternalError& e) {
            EXPECT_STREQ(e.message, c.message) << c.from << " " << c.to;
        }
    }
}

}  // namespace
}  // namespace vorlin
