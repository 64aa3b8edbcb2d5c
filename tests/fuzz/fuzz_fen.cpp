// FEN reading on arbitrary bytes. Every input either fails with a message that starts
// "Invalid fen: " or builds a position that agrees with a small model of the reader,
// and whose written FEN reads back to the same bitboards, flags and hashes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "board/board.hpp"
#include "fuzz_support.hpp"
#include "zobrist/zobrist.hpp"

using namespace vorlin;

namespace {

struct Expected {
    bool ok = false;
    std::string message;  // empty: any text after the prefix will do
    Bitboards bitboards{};
    PositionFlags flags = 0;
};

// The placement field: ranks are written from rank 8 down and squares are counted from
// a1, so the slash-separated rank texts are walked last first. A digit adds its value;
// a piece letter past square 63 is an error.
Expected model_placement(std::string_view text) {
    Expected e;
    const auto fs = fuzz::fields(text);
    if (fs.empty()) return e;
    const std::string_view field = fs[0];
    std::vector<std::string_view> ranks;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= field.size(); ++i)
        if (i == field.size() || field[i] == '/') {
            ranks.push_back(field.substr(start, i - start));
            start = i + 1;
        }
    std::uint64_t square = 0;
    for (auto r = ranks.rbegin(); r != ranks.rend(); ++r)
        for (char c : *r) {
            if (c >= '0' && c <= '9') {
                square += std::uint64_t(c - '0');
                continue;
            }
            const std::size_t piece = std::string_view("PNBRQKpnbrqk").find(c);
            if (piece == std::string_view::npos) {
                e.message = "Invalid fen: Invalid piece type";
                return e;
            }
            if (square >= 64) return e;
            e.bitboards[piece] |= std::uint64_t{1} << square;
            ++square;
        }
    e.ok = true;
    return e;
}

Expected model_fen(std::string_view text) {
    Expected e = model_placement(text);
    if (!e.ok) return e;
    e.ok = false;
    const auto fs = fuzz::fields(text);
    if (fs.size() < 2) return e;
    if (fs[1] == "w")
        e.flags |= WHITE_TO_MOVE;
    else if (fs[1] != "b") {
        e.message = "Invalid fen: Invalid side-to-move";
        return e;
    }
    if (fs.size() < 3) return e;
    for (char c : fs[2]) {
        if (c == '-') break;
        const std::size_t right = std::string_view("KQkq").find(c);
        if (right == std::string_view::npos) {
            e.message = "Invalid fen: Invalid castling specifier";
            return e;
        }
        e.flags |= PositionFlags{2} << right;
    }
    if (fs.size() < 4) return e;
    if (fs[3] != "-") {
        const char file = fs[3][0];
        if (file < 'a' || file > 'h') return e;
        const int black = e.flags & WHITE_TO_MOVE ? 0 : 1;
        e.flags |= PositionFlags{1} << ((file + 36 + 8 * black) % 64);
    }
    e.ok = true;
    return e;
}

void check_failure(const Failure& failure, const Expected& expected) {
    FUZZ_CHECK(failure.kind == Failure::VALUE);
    FUZZ_CHECK(fuzz::starts_with(failure.message, "Invalid fen: "));
    if (!expected.message.empty()) FUZZ_CHECK(failure.message == expected.message);
}

void check_board(const Board& board) {
    FUZZ_CHECK(board.history.empty());
    for (std::size_t p = 0; p < PIECE_NB; ++p)
        FUZZ_CHECK(board.history.bitboards(Piece(p)).empty());
    FUZZ_CHECK(board.keys != nullptr);
    FUZZ_CHECK(board.hash == full_hash(board.bitboards, board.flags, *board.keys));
    // Only bits 0..20 are ever set, and an en-passant bit only in the group of the side
    // to move.
    FUZZ_CHECK((board.flags >> 21) == 0);
    const PositionFlags wrong_group = board.flags & WHITE_TO_MOVE ? EP_RANK3 : EP_RANK6;
    FUZZ_CHECK((board.flags & wrong_group) == 0);
    Bitboard seen = 0;
    for (Bitboard b : board.bitboards) {
        FUZZ_CHECK((seen & b) == 0);
        seen |= b;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Expected placement_model = model_placement(text);
    const Expected fen_model = model_fen(text);

    Result<Bitboards> placement = parse_placement(text);
    FUZZ_CHECK(placement.has_value() == placement_model.ok);
    if (!placement)
        check_failure(placement.error(), placement_model);
    else
        FUZZ_CHECK(*placement == placement_model.bitboards);

    Result<Board> board = board_from_fen(text);
    FUZZ_CHECK(board.has_value() == fen_model.ok);
    if (!board) {
        check_failure(board.error(), fen_model);
        // A placement error is the one the constructor reports first.
        if (!placement) FUZZ_CHECK(board.error().message == placement.error().message);
        return 0;
    }
    FUZZ_CHECK(board->bitboards == fen_model.bitboards);
    FUZZ_CHECK(board->flags == fen_model.flags);
    check_board(*board);

    // Written text is four ASCII fields that read back to the same position, and
    // writing that position again gives the same text.
    const FenText fen = write_fen(*board);
    const std::string_view written = fen.view();
    FUZZ_CHECK(fuzz::fields(written).size() == 4);
    for (char c : written) FUZZ_CHECK(c > 0x20 ? c < 0x7F : c == ' ');
    Result<Board> again = board_from_fen(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->bitboards == board->bitboards);
    FUZZ_CHECK(again->flags == board->flags);
    FUZZ_CHECK(again->hash == board->hash);
    FUZZ_CHECK(write_fen(*again).view() == written);
    Result<Bitboards> written_placement = parse_placement(written);
    FUZZ_CHECK(written_placement.has_value() && *written_placement == board->bitboards);
    return 0;
}
