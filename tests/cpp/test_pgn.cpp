#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "board/make_move.hpp"
#include "notation/pgn.hpp"
#include "test_support.hpp"

using namespace vorlin;
using namespace vorlin::support;

namespace {

// Writes what the tokenizer reports as one line of text per game:
//   @<line> [Name=value] ... | e4 e5 {comment} =1-0 !<error> ...
// It refuses the move tokens listed in `refused` (written with an X before them).
class Transcript : public PgnVisitor {
public:
    std::vector<std::string> games;
    std::vector<std::uint64_t> offsets;
    std::vector<std::string> refused = {"Qh8"};
    bool accept_game = true;

    void begin_game(std::uint64_t line, std::uint64_t offset) override {
        current_ = "@" + std::to_string(line);
        offsets.push_back(offset);
    }
    void tag(std::string_view name, std::string_view value) override {
        current_ += " [" + std::string(name) + "=" + std::string(value) + "]";
    }
    bool end_tags() override {
        current_ += " |";
        return accept_game;
    }
    bool move(std::string_view san) override {
        for (const std::string& bad : refused)
            if (san == bad) {
                current_ += " X" + std::string(san);
                return false;
            }
        current_ += " " + std::string(san);
        return true;
    }
    void comment(std::string_view text) override { current_ += " {" + std::string(text) + "}"; }
    void result(std::string_view marker) override { current_ += " =" + std::string(marker); }
    void error(std::string_view message) override { current_ += " !" + std::string(message); }
    void end_game() override { games.push_back(current_); }

private:
    std::string current_;
};

std::vector<std::string> read_all(std::string_view text, bool keep_comments = true,
                                  std::size_t chunk = 0) {
    Transcript transcript;
    PgnTokenizer tokenizer(transcript, keep_comments);
    if (chunk == 0) {
        tokenizer.feed(text);
    } else {
        for (std::size_t at = 0; at < text.size(); at += chunk)
            tokenizer.feed(text.substr(at, chunk));
    }
    tokenizer.finish();
    return transcript.games;
}

struct Case {
    const char* name;
    std::string_view text;
    std::vector<std::string> games;
};

const std::vector<Case> CASES = {
    {"tags and moves",
     "[Event \"Open\"]\n[White \"A\"]\n\n1. e4 e5 2. Nf3 1-0\n",
     {"@1 [Event=Open] [White=A] | e4 e5 Nf3 =1-0"}},
    {"two games, CRLF, three dots, check marks and suffixes",
     "[A \"1\"]\r\n\r\n1. e4 e5+ 2. Nf3!? Nc6?? 3... a6# *\r\n\r\n[B \"2\"]\r\n\r\n1. d4 0-1\r\n",
     {"@1 [A=1] | e4 e5 Nf3 Nc6 a6 =*", "@5 [B=2] | d4 =0-1"}},
    {"tag escapes and a quote inside the value",
     "[Event \"say \\\"hi\\\" \\\\ \\n\"]\n[Site \"a \"b\" c\"]\n[Round \"x\"   ]\n",
     {"@1 [Event=say \"hi\" \\ \\n] [Site=a \"b\" c] [Round=x] |"}},
    {"several tags on one line, a malformed one ends it",
     "[A \"1\"][B \"2\"] [C 3] [D \"4\"]\n\ne4\n",
     {"@1 [A=1] [B=2] | e4"}},
    {"non-ASCII text in tags and comments",
     "[White \"Müller, Jürgen\"]\n\n1. e4 { Gut gespielt — ♞ } e5\n",
     {"@1 [White=Müller, Jürgen] | e4 {Gut gespielt — ♞} e5"}},
    {"byte-order mark, escape lines and ; lines before and between tags",
     "\xEF\xBB\xBF% escape\n; comment\n[A \"1\"]\n% inside\n[B \"2\"]\n\ne4 ; rest e5\n%e6\nd5\n",
     {"@3 [A=1] [B=2] | e4 d5"}},
    {"comments across lines, trimmed by one space inside each brace",
     "1. e4 {  two\nlines } e5 {} { } {x}\n\n",
     {"@1 | e4 { two\nlines} e5 {x}"}},
    {"a blank line inside a comment does not end the game",
     "1. e4 { a\n\nb } e5\n\n1. d4\n",
     {"@1 | e4 {a\n\nb} e5", "@5 | d4"}},
    {"variations nested and skipped, comments in them dropped",
     "1. e4 ( 1. d4 { no } ( 1. c4 ) d5 ) e5 ( e6 ) 2. Nf3 *\n",
     {"@1 | e4 e5 Nf3 =*"}},
    {"a variation before the first move is passed over, as python-chess does",
     "( e4 ) e5\n",
     {"@1 | e4 e5"}},
    {"NAGs, null moves, castling and promotions",
     "1. e4 $1 $22 e5 2. -- O-O-O 3. 0-0 Z0 4. exd8=Q bxa1N 5. e8Q\n",
     {"@1 | e4 e5 -- O-O-O 0-0 Z0 exd8=Q bxa1N e8Q"}},
    {"move numbers glued to moves, long algebraic",
     "1.e4 e5 2.Ng1-f3 Nb8xc6 12...a6\n",
     {"@1 | e4 e5 Ng1-f3 Nb8xc6 a6"}},
    {"a refused move ends the mainline, the result marker still counts",
     "1. e4 e5 2. Qh8 Nf6 ( 3. d4 ) { skipped } 1/2-1/2\n",
     {"@1 | e4 e5 XQh8 =1/2-1/2"}},
    {"after a refused move a result inside a variation does not count",
     "1. Qh8 ( 1-0 ) 0-1\n",
     {"@1 | XQh8 =0-1"}},
    {"games without tags, without moves, and results of both",
     "[A \"1\"]\n\n\n1. e4\n\n[B \"2\"]\n",
     {"@1 [A=1] |", "@4 | e4", "@6 [B=2] |"}},
    {"one blank line between tags keeps the tag section open",
     "[A \"1\"]\n\n[B \"2\"]\n\ne4\n",
     {"@1 [A=1] [B=2] | e4"}},
    {"a tag line inside move text is no new game", "e4\n[A \"1\"]\ne5\n", {"@1 | e4 e5"}},
    {"an unterminated comment at the end of the input",
     "1. e4 { never closed\ne5",
     {"@1 | e4 {never closed\ne5} !a comment is not closed: it opens on line 1"}},
    {"an unterminated variation at the end of the game",
     "1. e4 ( d4 e5\n\n1. c4\n",
     {"@1 | e4 !a variation is not closed: it opens on line 1", "@3 | c4"}},
    {"bytes that are not UTF-8 in move text stop the mainline where they stand",
     "[A \"x\"]\n\n1. e4 e5\n\n1. d4 \xC3 d5\n\n\xFF e4\n",
     {"@1 [A=x] | e4 e5", "@5 | d4 !bytes that are not UTF-8 text on line 5",
      "@7 | !bytes that are not UTF-8 text on line 7"}},
    {"bytes that are not UTF-8 in tags, comments and escape lines read as U+FFFD",
     "% \xFF\n[White \"Caf\xE9\"]\n; \xFE\n\n1. e4 { caf\xE9 } e5 ; \xE9\nNf3\n\n% \xFF\n",
     {"@2 [White=Caf\xEF\xBF\xBD] | e4 {caf\xEF\xBF\xBD} e5 Nf3"}},
    {"a lone CR ends a line", "[A \"1\"]\r\re4 e5\r\r1. d4\r", {"@1 [A=1] | e4 e5", "@5 | d4"}},
    {"nothing but blank lines and escapes", "\n\n% x\n;y\n   \n", {}},
};

class Tokenize : public testing::TestWithParam<Case> {};

TEST_P(Tokenize, ReportsWhatTheTextHolds) {
    const Case& c = GetParam();
    EXPECT_EQ(read_all(c.text), c.games);
}

// Chunk boundaries may fall anywhere: inside a UTF-8 sequence, between CR and LF,
// inside a token or a tag.
TEST_P(Tokenize, GivesTheSameGamesWhateverTheChunks) {
    const Case& c = GetParam();
    for (std::size_t chunk : {1u, 2u, 3u, 7u})
        EXPECT_EQ(read_all(c.text, true, chunk), c.games) << chunk;
}

std::string case_name(const testing::TestParamInfo<Case>& param) {
    std::string name;
    for (char c : std::string_view(param.param.name))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Pgn, Tokenize, testing::ValuesIn(CASES), case_name);

TEST(Tokenize, ATokenLongerThanTheLimitIsAFault) {
    const std::string text = "1. e4 " + std::string(PgnTokenizer::MAX_TOKEN, 'a') + "3 e5\n";
    EXPECT_EQ(read_all(text),
              std::vector<std::string>{"@1 | e4 !a token longer than 255 characters on line 1"});
}

TEST(Tokenize, KeepsNoCommentsUnlessAsked) {
    EXPECT_EQ(read_all("1. e4 { a } e5 { b }\n", false), std::vector<std::string>{"@1 | e4 e5"});
}

TEST(Tokenize, RefusedGamesGetNoMovesNorResult) {
    Transcript transcript;
    transcript.accept_game = false;
    PgnTokenizer tokenizer(transcript, true);
    tokenizer.feed("[A \"1\"]\n\n1. e4 { a\n\n} e5 1-0\n\n1. d4\n");
    tokenizer.finish();
    EXPECT_EQ(transcript.games, (std::vector<std::string>{"@1 [A=1] |", "@7 |"}));
}

// A long comment streams through without being held when comments are not kept, and
// deep nesting costs a counter.
TEST(Tokenize, LongCommentsAndDeepNestingStreamThrough) {
    Transcript transcript;
    PgnTokenizer tokenizer(transcript, false);
    tokenizer.feed("1. e4 {");
    const std::string block(1 << 16, 'x');
    for (int i = 0; i < 64; ++i) tokenizer.feed(block);
    tokenizer.feed("} e5 ");
    const std::string open(100000, '('), close(100000, ')');
    tokenizer.feed(open);
    tokenizer.feed(close);
    tokenizer.feed(" Nf3\n");
    tokenizer.finish();
    EXPECT_EQ(transcript.games, std::vector<std::string>{"@1 | e4 e5 Nf3"});
}

// [%eval] and [%clk] as python-chess reads them: the last valid one of each wins.
struct AnnotationCase {
    const char* text;
    std::optional<PgnEval> eval;
    std::optional<double> clock;
};

constexpr PgnEval cp(std::int64_t value) { return {.mate = false, .value = value}; }
constexpr PgnEval mate(std::int64_t value) { return {.mate = true, .value = value}; }

TEST(Annotations, ReadAsPythonChessReadsThem) {
    const std::vector<AnnotationCase> cases = {
        {"[%eval 0.17] [%clk 0:03:00]", cp(17), 180.0},
        {"[%eval -1.5,23]", cp(-150), std::nullopt},
        {"[%eval +.5]", cp(50), std::nullopt},
        {"[%eval 12.]", cp(1200), std::nullopt},
        {"[%eval 9999999999.99]", cp(999999999999), std::nullopt},
        {"[%eval #-3]", mate(-3), std::nullopt},
        {"[%eval #+007]", mate(7), std::nullopt},
        {"[%eval #-0]", mate(0), std::nullopt},
        {"text [%eval 1] more [%eval 2] [%clk 1:02:03.25][%clk 0:0:1.]", cp(200), 1.0},
        {"[%eval 0.5] [%eval 12345678901]", cp(50), std::nullopt},  // 11 digits: not one
        {"[%eval 0.123] [%eval .] [%eval 1,] [%eval  1] [%eval 1 ]", std::nullopt, std::nullopt},
        {"[%eval\t1] [%eval\u30002]", cp(200), std::nullopt},  // \s is Unicode white space
        {"[%eval \u0663.\u0665]", cp(350), std::nullopt},      // \d, Unicode decimal digits
        {"[%clk 0:03] [%clk -0:00:01] [%clk 1:00:00 ] [%emt 0:00:05]", std::nullopt, std::nullopt},
        {"[%clk 100:90:70.5]", std::nullopt, 100 * 3600 + 90 * 60 + 70.5},
        {"[%eval #99999999999999999999]", std::nullopt, std::nullopt},  // beyond 64 bits
        {"[%clk 0:00:"
         "1"
         "00000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "00000]",
         std::nullopt, std::numeric_limits<double>::infinity()},
        {"[%eval 1\xff]", std::nullopt, std::nullopt},
    };
    for (const AnnotationCase& c : cases) {
        const PgnAnnotations found = read_annotations(c.text);
        EXPECT_EQ(found.eval, c.eval) << c.text;
        EXPECT_EQ(found.clock, c.clock) << c.text;
    }
}

// Hours of any length are summed exactly before the one conversion to a double; too many
// for a double make no clock.
TEST(Annotations, LongHoursAreExact) {
    EXPECT_EQ(read_annotations("[%clk 0000000000000000000002501999792983609:0:0]").clock,
              2501999792983609.0 * 3600);
    EXPECT_EQ(read_annotations("[%clk " + std::string(400, '9') + ":0:0]").clock, std::nullopt);
}

// The reader gives each move the annotations of the comments after it, joined.
class AnnotationReader : public PgnReader {
public:
    explicit AnnotationReader(bool comments)
        : PgnReader(slider_tables(), {.comments = comments, .annotations = true}) {}
    std::vector<PgnRecord> games;

private:
    bool accept(const PgnRecord&) override { return true; }
    void deliver(PgnRecord& game) override { games.push_back(game); }
};

TEST(Annotations, ReaderGivesOnePerMoveWhetherOrNotCommentsAreKept) {
    for (bool comments : {false, true}) {
        AnnotationReader reader(comments);
        reader.feed(
            "{ [%eval 9] } 1. e4 { [%eval 0.17] [%clk 0:03:00] } e5 { [%eval } "
            "{ 1.5] } ( 1... d5 { [%eval 7] } ) 2. Nf3 Kxe4 { [%eval 3] } *\n");
        reader.finish();
        ASSERT_EQ(reader.games.size(), 1u);
        const PgnRecord& game = reader.games[0];
        EXPECT_EQ(game.evals, (std::vector<std::optional<PgnEval>>{cp(17), cp(150), {}}));
        EXPECT_EQ(game.clocks, (std::vector<std::optional<double>>{180.0, {}, {}}));
    }
}

// Annotations are read in the first 64 KiB of a move's comments.
TEST(Annotations, AHugeCommentIsReadInItsHead) {
    for (bool comments : {false, true}) {
        AnnotationReader reader(comments);
        reader.feed("1. e4 { [%clk 0:00:01] " + std::string(1 << 20, 'x') + " [%eval 1] } *\n");
        reader.finish();
        ASSERT_EQ(reader.games.size(), 1u);
        EXPECT_EQ(reader.games[0].clocks, (std::vector<std::optional<double>>{1.0}));
        EXPECT_EQ(reader.games[0].evals, (std::vector<std::optional<PgnEval>>{std::nullopt}));
    }
}

// The SAN candidates that keep the king safe are exactly the legal moves to the square,
// castling aside, on the published perft positions and along random games from each;
// king_safe_after agrees with keeps_king_safe on each, and the candidates of one piece
// kind are those of its pieces.
TEST(MovesTo, GiveTheLegalMovesEndingThere) {
    const SliderTables& tables = slider_tables();
    std::mt19937 rng(19);
    for (const PerftPosition& position : perft_positions()) {
        Board board = board_of(position.fen);
        for (int ply = 0; ply < 40; ++ply) {
            MoveList all, to;
            legal_moves(tables, board, all);
            if (all.empty()) break;
            for (int s = 0; s < SQUARE_NB; ++s) {
                std::vector<ChessMove> want;
                for (ChessMove m : all)
                    if (m.to() == s && m.flag() != CASTLING) want.push_back(m);
                moves_to(tables, board, Square(s), to);
                std::vector<ChessMove> got;
                reserve_history(board);
                for (ChessMove m : to)
                    if (keeps_king_safe(tables, board, m)) got.push_back(m);
                auto order = [](ChessMove a, ChessMove b) { return a.value() < b.value(); };
                std::sort(want.begin(), want.end(), order);
                std::sort(got.begin(), got.end(), order);
                ASSERT_EQ(got, want) << fen_of(board) << " to square " << s;
                for (ChessMove m : to) {
                    if (m.flag() == EN_PASSANT) continue;
                    ASSERT_EQ(king_safe_after(tables, board, m), keeps_king_safe(tables, board, m))
                        << fen_of(board) << " " << move_text(m).view();
                }
                // One piece kind: the moves of that kind among all of them.
                for (int kind = PAWN; kind <= KING; ++kind) {
                    MoveList of_kind;
                    moves_to(tables, board, Square(s), of_kind, PieceKind(kind));
                    std::vector<ChessMove> kept(of_kind.begin(), of_kind.end()), mine;
                    for (ChessMove m : to)
                        if (contains(board.bitboards[make_piece(side_to_move(board.flags),
                                                                PieceKind(kind))],
                                     m.from()))
                            mine.push_back(m);
                    std::sort(kept.begin(), kept.end(), order);
                    std::sort(mine.begin(), mine.end(), order);
                    ASSERT_EQ(kept, mine) << fen_of(board) << " kind " << kind;
                }
            }
            reserve_history(board);
            make_move(board, all[std::size_t(rng()) % all.size()]);
        }
    }
}

}  // namespace
