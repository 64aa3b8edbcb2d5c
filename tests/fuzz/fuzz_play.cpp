// Games of any shape on any position. The input is a start position (a FEN line, or a
// control byte choosing a built-in position) and then a byte stream of operations:
// play a generated move, play a move given as text (checked the way Board.push checks
// it), take a move back, generate, mirror, or carry on with a copy. Every make and
// unmake is compared with the model in chess_model.hpp, every generation with the
// model's pseudo-legal moves and a plain make-test-unmake filter, and taking every move
// back returns the starting bitboards, flags and hashes.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "board/board.hpp"
#include "board/make_move.hpp"
#include "chess_model.hpp"
#include "chess_move/chess_move.hpp"
#include "fuzz_support.hpp"
#include "move_generator/attacks.hpp"
#include "move_generator/move_generator.hpp"
#include "zobrist/zobrist.hpp"

using namespace vorlin;

namespace {

constexpr std::string_view POSITIONS[] = {
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq -",
    "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - -",
    "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq -",
    "rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ -",
    "8/8/8/K2pP2r/8/8/8/4k3 w - d6",
    "4k3/8/8/8/Pp6/8/8/4K3 b - a3",
    "4k3/8/8/8/8/8/8/4K3 w KQkq -",  // rights without rooks
    "4k3/8/8/8/8/8/8/8 w - e6",      // no white king, an empty en-passant file
    "k7/8/8/8/8/8/8/K6K b - -",      // two white kings
    "P6p/8/8/8/8/8/8/p6P w - -",     // pawns on the outer ranks
    "n1n5/PPPk4/8/8/8/8/4Kppp/5N1N b - -",
    "r3k2r/8/8/8/8/8/8/R3K2R w KQkq -",
    "3k4/3p4/8/K1P4r/8/8/8/8 b - -",
    "QQQQQQQQ/QQQQQQQQ/8/8/8/8/qqqqqqqq/K6k w - -",
    "8/8/8/8/8/8/8/8 b - -",
};

const SliderTables& tables() {
    static const SliderTables t;
    return t;
}

std::array<std::vector<Bitboard>, PIECE_NB> piece_stacks(const Board& b) {
    std::array<std::vector<Bitboard>, PIECE_NB> stacks;
    for (std::size_t p = 0; p < PIECE_NB; ++p) {
        const std::span<const Bitboard> stack = b.history.bitboards(Piece(p));
        stacks[p].assign(stack.begin(), stack.end());
    }
    return stacks;
}

std::vector<UndoRecord> undo_records(const Board& b) {
    const std::span<const UndoRecord> records = b.history.undo_records();
    return {records.begin(), records.end()};
}

// Everything a Board holds except the key tables, which never change.
struct Snapshot {
    Bitboards bitboards;
    PositionFlags flags;
    PositionHash hash;
    std::array<std::vector<Bitboard>, PIECE_NB> history;
    std::vector<UndoRecord> undo;

    explicit Snapshot(const Board& b)
        : bitboards(b.bitboards),
          flags(b.flags),
          hash(b.hash),
          history(piece_stacks(b)),
          undo(undo_records(b)) {}
    bool same_position(const Board& b) const {
        return bitboards == b.bitboards && flags == b.flags && history == piece_stacks(b) &&
               undo == undo_records(b);
    }
};

// The position and the sizes of the histories: enough to follow one make or unmake,
// which only push or pop at the top.
struct Top {
    Bitboards bitboards;
    PositionFlags flags;
    PositionHash hash;
    std::array<std::size_t, PIECE_NB> history_size;
    std::size_t undo_size;

    explicit Top(const Board& b)
        : bitboards(b.bitboards), flags(b.flags), hash(b.hash), undo_size(b.history.size()) {
        for (std::size_t p = 0; p < PIECE_NB; ++p)
            history_size[p] = b.history.bitboards(Piece(p)).size();
    }
};

std::string fen_of(const Bitboards& bitboards, PositionFlags flags) {
    Board b;
    b.bitboards = bitboards;
    b.flags = flags;
    return std::string(write_fen(b).view());
}

bool has_overlap(const Bitboards& bb) {
    Bitboard seen = 0;
    for (Bitboard b : bb) {
        if (seen & b) return true;
        seen |= b;
    }
    return false;
}

// The hash change of a move whose toggled keys are exactly those of the bits it
// changes: the keys of every differing piece-square and flags bit.
PositionHash diff_keys(const Bitboards& a, PositionFlags fa, const Bitboards& b, PositionFlags fb,
                       const ZobristTables& keys) {
    PositionHash h{0, 0};
    for (int p = 0; p < PIECE_NB; ++p)
        for (Bitboard d = a[std::size_t(p)] ^ b[std::size_t(p)]; d;)
            toggle_piece_key(h, keys, Piece(p), pop_lsb(d));
    for (Bitboard d = fa ^ fb; d;) toggle_flag_key(h, keys, pop_lsb(d));
    return h;
}

class Game {
public:
    explicit Game(Board start) : board_(std::make_unique<Board>(std::move(start))) {
        reset_baseline();
    }

    void play_generated(std::uint8_t choice) {
        const std::vector<ChessMove> moves = generate();
        if (moves.empty()) return;
        const ChessMove m = moves[choice % moves.size()];
        const fuzz::Context scope([&] {
            Result<void> ok = check_move(*board_, m);
            return "playing generated " + std::string(move_text(m).view()) + " on " +
                   std::string(write_fen(*board_).view()) +
                   (ok ? std::string() : " refused with: " + ok.error().message);
        });
        // What the generator gives, push accepts, unless a square holds two pieces and
        // the move reads as the other one's (a king on a pawn's square reaching the
        // last rank reads as a pawn without a promotion letter).
        if (!has_overlap(board_->bitboards)) FUZZ_CHECK(check_move(*board_, m).has_value());
        Result<ChessMove> parsed = parse_move(move_text(m).view());
        FUZZ_CHECK(parsed.has_value());
        FUZZ_CHECK(parsed->from() == m.from() && parsed->to() == m.to());
        make(m);
    }

    // The road of Board.push: read the text, check the move, make it. A refused move
    // changes nothing.
    void play_text(std::string_view text) {
        const Snapshot before(*board_);
        Result<ChessMove> m = parse_move(text);
        if (!m) {
            FUZZ_CHECK(fuzz::starts_with(m.error().message, "Invalid chess move: "));
            return;
        }
        Result<void> ok = check_move(*board_, *m);
        FUZZ_CHECK(before.same_position(*board_) && before.hash == board_->hash);
        if (!ok) {
            FUZZ_CHECK(ok.error().kind == Failure::VALUE);
            FUZZ_CHECK(fuzz::starts_with(ok.error().message, "Invalid chess move: "));
            return;
        }
        make(*m);
    }

    void take_back() {
        if (board_->history.empty()) return;
        unmake(*board_);
    }

    std::vector<ChessMove> generate() {
        Board& board = *board_;
        const fuzz::Context scope(
            [&] { return "generating on " + std::string(write_fen(board).view()); });
        const Snapshot before(board);
        Board shadow = board;
        MoveList list;
        legal_moves(tables(), board, list);
        const std::vector<ChessMove> moves(list.begin(), list.end());

        // The model: pseudo-legal moves, then make, test the mover's lowest king, unmake.
        const auto pseudo = model::pseudo_legal(before.bitboards, before.flags);
        MoveList core_pseudo;
        pseudo_legal_moves(tables(), shadow, core_pseudo);
        FUZZ_CHECK(std::vector<ChessMove>(core_pseudo.begin(), core_pseudo.end()) == pseudo);
        const Color us = side_to_move(before.flags);
        std::vector<ChessMove> kept;
        std::string unclean;  // tried moves that toggle a key of a bit they leave alone
        if (!before.bitboards[make_piece(us, KING)]) {
            kept = pseudo;
        } else {
            for (ChessMove m : pseudo) {
                if (!checked_make(shadow, m)) unclean += " " + std::string(move_text(m).view());
                const Bitboard kings = shadow.bitboards[make_piece(us, KING)];
                const bool exposed =
                    kings && model::attacked(shadow.bitboards, std::countr_zero(kings), ~us);
                unmake(shadow);
                if (!exposed) kept.push_back(m);
            }
        }
        FUZZ_CHECK(moves == kept);

        // The position is as it was, and so are the hashes unless a tried move toggles
        // a key of a bit it leaves alone (castling with the rook missing, en passant
        // with no pawn behind, an en-passant bit of the side not to move after a pawn
        // of that side stepped twice out of turn). Such a move leaves the hashes off by
        // its stray keys once taken back, so they then depend on which moves the filter
        // had to try.
        fuzz::context() = [&] {
            return "generating on " + fen_of(before.bitboards, before.flags) + " (flags " +
                   std::to_string(before.flags) + "; moves toggling stray keys:" + unclean + ")";
        };
        FUZZ_CHECK(before.same_position(board));
        if (unclean.empty()) FUZZ_CHECK(board.hash == before.hash && shadow.hash == before.hash);
        all_clean_ = all_clean_ && unclean.empty();
        const Bitboard own = color_bb(board.bitboards, us);
        for (ChessMove m : moves) FUZZ_CHECK(contains(own, m.from()));
        return moves;
    }

    void reflect_board() {
        const Snapshot before(*board_);
        reflect(*board_);
        Board& b = *board_;
        for (std::size_t k = 0; k < PIECE_KIND_NB; ++k) {
            FUZZ_CHECK(b.bitboards[k] == std::byteswap(before.bitboards[k + PIECE_KIND_NB]));
            FUZZ_CHECK(b.bitboards[k + PIECE_KIND_NB] == std::byteswap(before.bitboards[k]));
        }
        // The side flips, the rights and the en-passant groups change colour.
        const PositionFlags f = before.flags;
        auto moved = [&](int from, int to) { return ((f >> from) & 1) << to; };
        PositionFlags flags = (f & ~PositionFlags{0x1FFFFF}) | (~f & WHITE_TO_MOVE) | moved(1, 3) |
                              moved(3, 1) | moved(2, 4) | moved(4, 2);
        for (int file = 0; file < 8; ++file)
            flags |= moved(5 + file, 13 + file) | moved(13 + file, 5 + file);
        FUZZ_CHECK(b.flags == flags);
        FUZZ_CHECK(b.history.empty());
        for (std::size_t p = 0; p < PIECE_NB; ++p)
            FUZZ_CHECK(b.history.bitboards(Piece(p)).empty());
        FUZZ_CHECK(b.hash == full_hash(b.bitboards, b.flags, *b.keys));
        // Twice is the identity on the position.
        Board twice = b;
        reflect(twice);
        FUZZ_CHECK(twice.bitboards == before.bitboards && twice.flags == before.flags);
        reset_baseline();
    }

    // Carries on with a copy and drops the original, as Python does with
    // `board = board.copy()`.
    void continue_with_copy() {
        auto copy = std::make_unique<Board>(*board_);
        FUZZ_CHECK(Snapshot(*board_).same_position(*copy) && copy->hash == board_->hash);
        FUZZ_CHECK(copy->keys == board_->keys);
        board_ = std::move(copy);
    }

    // Takes every move back: the starting point comes back exactly, hashes included
    // when every move made or tried toggled just the keys of the bits it changed.
    void unwind() {
        while (!board_->history.empty()) take_back();
        FUZZ_CHECK(baseline_->same_position(*board_));
        if (all_clean_) FUZZ_CHECK(board_->hash == baseline_->hash);
    }

private:
    void reset_baseline() {
        baseline_ = std::make_unique<Snapshot>(*board_);
        all_clean_ = true;
    }

    void make(ChessMove m) { all_clean_ = checked_make(*board_, m) && all_clean_; }

    // make_move against the model; true when its hash change is the keys of the bits
    // it changed.
    static bool checked_make(Board& b, ChessMove m) {
        const Top before(b);
        const fuzz::Context scope([&] {
            return "making " + std::string(move_text(m).view()) + " (flag " +
                   std::to_string(m.flag()) + ") on " + fen_of(before.bitboards, before.flags);
        });
        FUZZ_CHECK(piece_on(b.bitboards, m.from()) >= 0);
        const model::Made want = model::make(b.bitboards, b.flags, m, *b.keys);
        reserve_history(b);
        make_move(b, m);
        FUZZ_CHECK(b.bitboards == want.bitboards);
        FUZZ_CHECK(b.flags == want.flags);
        FUZZ_CHECK(b.hash.hash64 == (before.hash.hash64 ^ want.keys64));
        FUZZ_CHECK(b.hash.hash16 == (before.hash.hash16 ^ want.keys16));
        FUZZ_CHECK(b.history.size() == before.undo_size + 1);
        FUZZ_CHECK(b.history.undo_records().back() == (UndoRecord{before.flags, want.changed}));
        for (std::size_t p = 0; p < PIECE_NB; ++p) {
            const std::span<const Bitboard> stack = b.history.bitboards(Piece(p));
            if (want.changed >> p & 1) {
                FUZZ_CHECK(stack.size() == before.history_size[p] + 1);
                FUZZ_CHECK(stack.back() == before.bitboards[p]);
            } else {
                FUZZ_CHECK(stack.size() == before.history_size[p]);
            }
        }
        const PositionHash exact =
            diff_keys(before.bitboards, before.flags, b.bitboards, b.flags, *b.keys);
        return exact.hash64 == want.keys64 && exact.hash16 == want.keys16;
    }

    // unmake_move restores the position from the history and toggles the key of every
    // bit that changes back.
    static void unmake(Board& b) {
        FUZZ_CHECK(!b.history.empty());
        const Top before(b);
        const fuzz::Context scope(
            [&] { return "taking back on " + fen_of(before.bitboards, before.flags); });
        const UndoRecord record = b.history.undo_records().back();
        Bitboards restored = before.bitboards;
        for (std::size_t p = 0; p < PIECE_NB; ++p)
            if (record.changed >> p & 1) {
                const std::span<const Bitboard> stack = b.history.bitboards(Piece(p));
                FUZZ_CHECK(!stack.empty());
                restored[p] = stack.back();
            }
        unmake_move(b);
        FUZZ_CHECK(b.flags == record.prev_flags);
        FUZZ_CHECK(b.bitboards == restored);
        FUZZ_CHECK(b.history.size() + 1 == before.undo_size);
        for (std::size_t p = 0; p < PIECE_NB; ++p)
            FUZZ_CHECK(b.history.bitboards(Piece(p)).size() + (record.changed >> p & 1) ==
                       before.history_size[p]);
        const PositionHash d =
            diff_keys(before.bitboards, before.flags, b.bitboards, b.flags, *b.keys);
        FUZZ_CHECK(b.hash.hash64 == (before.hash.hash64 ^ d.hash64));
        FUZZ_CHECK(b.hash.hash16 == (before.hash.hash16 ^ d.hash16));
    }

    std::unique_ptr<Board> board_;
    std::unique_ptr<Snapshot> baseline_;
    bool all_clean_ = true;
};

// Bytes handed out one at a time; zero once the input runs out.
class Stream {
public:
    Stream(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
    std::string_view take(std::size_t n) {
        n = std::min(n, size_ - std::min(at_, size_));
        std::string_view s(reinterpret_cast<const char*>(data_ + at_), n);
        at_ += n;
        return s;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Stream in(data, size);
    std::optional<Board> start;
    if (data[0] < 0x20) {
        in.next();
        start = *board_from_fen(POSITIONS[data[0] % std::size(POSITIONS)]);
    } else {
        const std::string_view all(reinterpret_cast<const char*>(data), size);
        const std::size_t eol = all.find('\n');
        const std::string_view fen = all.substr(0, eol);
        in.take(fen.size() + 1);
        Result<Board> b = board_from_fen(fen);
        if (!b) return 0;
        start = std::move(*b);
    }

    Game game(std::move(*start));
    static const char* const SQUARE_NAMES = "abcdefgh";
    for (int ops = 0; !in.done() && ops < 512; ++ops) {
        const std::uint8_t op = in.next();
        switch (op % 10) {
            case 0:
            case 1:
            case 2: game.play_generated(in.next()); break;
            case 3: {
                // Any two squares, sometimes with a promotion letter.
                const int from = in.next() % 64, to = in.next() % 64, letter = in.next() % 6;
                std::string text{SQUARE_NAMES[from % 8], char('1' + from / 8), SQUARE_NAMES[to % 8],
                                 char('1' + to / 8)};
                if (letter < 4)
                    text += "nbrq"[letter];
                else if (letter == 4)
                    text += "NBRQ"[from % 4];
                game.play_text(text);
                break;
            }
            case 4: game.play_text(in.take(in.next() % 12)); break;
            case 5:
            case 6: game.take_back(); break;
            case 7: game.generate(); break;
            case 8: (op & 0x80) ? game.reflect_board() : game.continue_with_copy(); break;
            case 9: game.unwind(); break;
        }
    }
    game.generate();
    game.unwind();
    return 0;
}
