// SAN: each rule of writing on a position built for it, and reading in every lenient
// form python-chess accepts, with the three kinds of failure.
#include <algorithm>
#include <string>

#include "notation/san.hpp"
#include "test_support.hpp"

namespace vorlin {
namespace {

const SliderTables& tables() {
    static const SliderTables t;
    return t;
}

struct SanCase {
    const char* name;
    const char* fen;
    const char* move;
    const char* san;
};

const SanCase WRITTEN[] = {
    {"pawn push", "4k3/8/8/8/8/8/4P3/4K3 w - -", "e2e4", "e4"},
    {"pawn capture", "4k3/8/8/3p4/4P3/8/8/4K3 w - -", "e4d5", "exd5"},
    {"en passant", "8/8/8/2k5/3pP3/8/8/4K3 b - e3", "d4e3", "dxe3"},
    {"en passant giving check", "8/8/8/8/3pP3/8/3K4/7k b - e3", "d4e3", "dxe3+"},
    {"en passant opening a rank onto the king", "8/8/8/k2pP2R/8/8/8/4K3 w - d6", "e5d6", "exd6+"},
    {"underpromotion giving check", "8/1P1k4/8/8/8/8/8/4K3 w - -", "b7b8n", "b8=N+"},
    {"promotion with capture and check", "1r2k3/P7/8/8/8/8/8/4K3 w - -", "a7b8q", "axb8=Q+"},
    {"underpromotion", "4k3/P7/8/8/8/8/8/4K3 w - -", "a7a8n", "a8=N"},
    {"disambiguation by file", "7k/8/8/8/8/8/8/R4RK1 w - -", "a1d1", "Rad1"},
    {"disambiguation by rank", "R7/8/8/8/8/8/8/R3K2k w - -", "a1a4", "R1a4"},
    {"disambiguation by file over rank", "4k3/8/8/8/8/2Q1Q3/8/2Q1K3 w - -", "e3d2", "Qed2"},
    {"disambiguation by both", "4k3/8/8/8/8/Q7/8/Q1Q1K3 w - -", "a1b2", "Qa1b2"},
    {"no disambiguation for a pinned twin", "2r1k3/8/8/8/8/8/2N1N3/2K5 w - -", "e2d4", "Nd4"},
    {"piece capture", "4k3/8/8/3p4/8/4N3/8/4K3 w - -", "e3d5", "Nxd5"},
    {"castling kingside", "4k3/8/8/8/8/8/8/4K2R w K -", "e1g1", "O-O"},
    {"castling queenside", "r3k3/8/8/8/8/8/8/4K3 b q -", "e8c8", "O-O-O"},
    {"castling with the rook giving check", "5k2/8/8/8/8/8/8/4K2R w K -", "e1g1", "O-O+"},
    {"castling giving mate", "4rkr1/4p1p1/8/8/8/8/8/4K2R w K -", "e1g1", "O-O#"},
    {"mate", "7k/8/6K1/8/8/8/8/R7 w - -", "a1a8", "Ra8#"},
    {"king move", "4k3/8/8/8/8/8/8/4K3 w - -", "e1d2", "Kd2"},
};

TEST(WriteSan, AsPythonChessWritesIt) {
    for (const SanCase& c : WRITTEN) {
        Board board = support::board_of(c.fen);
        MoveList legal;
        legal_moves(tables(), board, legal);
        const ChessMove wanted = support::move_of(c.move);
        const ChessMove* m = std::find_if(legal.begin(), legal.end(), [&](ChessMove l) {
            return l.from() == wanted.from() && l.to() == wanted.to() &&
                   (l.is_promotion() ? l.flag() == wanted.flag() : !wanted.is_promotion());
        });
        ASSERT_NE(m, legal.end()) << c.name;
        const std::string before = support::fen_of(board);
        EXPECT_EQ(write_san(tables(), board, legal, *m).view(), c.san) << c.name;
        EXPECT_EQ(support::fen_of(board), before) << c.name;
    }
}

struct ReadCase {
    const char* fen;
    const char* text;
    const char* move;  // the move read, or the start of the failure's message
};

TEST(ReadSan, LenientFormsAndFailures) {
    const char* castle = "r3k2r/8/8/8/8/8/8/R3K2R w KQkq -";
    const char* knights = "4k3/8/8/8/8/8/8/1N2KN2 w - -";
    const char* promote = "1r2k3/P7/8/8/8/8/8/4K3 w - -";
    const ReadCase cases[] = {
        {castle, "O-O", "e1g1"},
        {castle, "0-0-0+", "e1c1"},
        {castle, "O-O!?", "e1g1"},
        {castle, "Kg1", "illegal SAN 'Kg1'"},
        {castle, "e1g1", "e1g1"},
        {castle, "e1h1", "e1g1"},
        {castle, "Kf1", "e1f1"},
        {castle, "Rb1", "a1b1"},
        {castle, "Ra1b1", "a1b1"},
        {castle, "Ra1-b1", "a1b1"},
        {castle, "a1b1", "a1b1"},
        {castle, "Rxa8", "a1a8"},
        {castle, "Ra8+", "a1a8"},
        {castle, "Rxa8#??", "a1a8"},
        {knights, "Nd2", "ambiguous SAN 'Nd2'"},
        {knights, "Nbd2", "b1d2"},
        {knights, "N1d2", "ambiguous SAN 'N1d2'"},
        {knights, "Nfd2", "f1d2"},
        {knights, "Nf1e3", "f1e3"},
        {knights, "Nd3", "illegal SAN 'Nd3'"},
        {knights, "Ke1", "illegal SAN 'Ke1'"},
        {knights, "O-O", "illegal SAN 'O-O'"},
        {knights, "--", "illegal SAN '--'"},
        {promote, "axb8=Q", "a7b8q"},
        {promote, "axb8q", "a7b8q"},
        {promote, "axb8=n+", "a7b8n"},
        {promote, "a7b8=R", "a7b8r"},
        {promote, "a8=Q", "a7a8q"},
        {promote, "axb8", "illegal SAN 'axb8'"},
        {promote, "a7b8", "illegal SAN 'a7b8': the promotion letter is missing"},
        {promote, "a8=K", "illegal SAN 'a8=K'"},
        {promote, "a8=", "malformed SAN 'a8='"},
        {promote, "", "malformed SAN ''"},
        {promote, "Pa8", "malformed SAN 'Pa8'"},
        {promote, "e4e", "malformed SAN 'e4e'"},
        {promote, "a8=Q++", "malformed SAN 'a8=Q++'"},
        {promote, "O-O-O-O", "malformed SAN 'O-O-O-O'"},
    };
    for (const ReadCase& c : cases) {
        const Board board = support::board_of(c.fen);
        Board scratch = board;
        MoveList legal;
        legal_moves(tables(), scratch, legal);
        Result<ChessMove> m = read_san(board, legal, c.text);
        const std::string got = m ? support::text_of(*m) : m.error().message;
        EXPECT_TRUE(got.starts_with(c.move)) << c.fen << " '" << c.text << "': " << got;
    }
}

}  // namespace
}  // namespace vorlin
