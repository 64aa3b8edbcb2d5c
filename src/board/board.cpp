#include "board/board.hpp"

#include <algorithm>
#include <cassert>
#include <string>
#include <utility>

#include "base/text.hpp"
#include "board/make_move.hpp"

namespace vorlin {

namespace {

std::unexpected<Failure> fen_failure(std::string_view reason) {
    std::string message = "Invalid fen: ";
    message.append(reason);
    return value_failure(std::move(message));
}

int piece_of_letter(char32_t c) {
    for (int p = 0; p < PIECE_NB; ++p)
        if (c == char32_t(PIECE_LETTERS[p])) return p;
    return -1;
}

}  // namespace

Board Board::assemble(const Bitboards& bitboards, PositionFlags flags) {
    Board board{};
    board.keys = make_key_tables();
    board.hash = full_hash(bitboards, flags, *board.keys);
    board.bitboards = bitboards;
    board.flags = flags;
    return board;
}

Result<Bitboards> parse_placement(std::string_view fen) {
    const std::string_view field = FieldReader(fen).next();
    if (field.empty()) return fen_failure("Missing piece placement");

    // Ranks are written from rank 8 down; squares are counted from a1, so the rank
    // texts between slashes are walked last one first.
    Bitboards bitboards{};
    std::size_t square = 0;
    std::size_t rank_end = field.size();
    while (true) {
        const std::size_t slash = rank_end == 0 ? field.npos : field.rfind('/', rank_end - 1);
        const std::size_t rank_begin = slash == field.npos ? 0 : slash + 1;
        const std::string_view rank = field.substr(rank_begin, rank_end - rank_begin);
        for (std::size_t at = 0; at < rank.size();) {
            const Utf8Char c = decode_utf8(rank, at);
            at += c.length;
            if (c.code_point >= '0' && c.code_point <= '9') {
                square += c.code_point - '0';
                continue;
            }
            const int piece = piece_of_letter(c.code_point);
            if (piece < 0) return fen_failure("Invalid piece type");
            if (square >= SQUARE_NB) return fen_failure("Too many squares");
            bitboards[std::size_t(piece)] |= square_bb(Square(square));
            ++square;
        }
        if (slash == field.npos) break;
        rank_end = slash;
    }
    return bitboards;
}

Result<Bitboards> parse_square_placement(std::string_view placement) {
    Bitboards bitboards{};
    std::size_t covered = 0;
    for (const char c : placement) {
        if (c == '/') continue;
        if (c >= '0' && c <= '9') {
            covered += std::size_t(c - '0');
            continue;
        }
        const int piece = piece_of_letter(char32_t(static_cast<unsigned char>(c)));
        if (piece < 0) return value_failure("not a piece placement");
        // FEN order to a1 = 0: the rank turns over, the file stays.
        if (covered < SQUARE_NB) bitboards[std::size_t(piece)] |= square_bb(Square(covered ^ 56));
        ++covered;
    }
    if (covered != SQUARE_NB) return value_failure("placement does not cover 64 squares");
    return bitboards;
}

Result<Board> board_from_fen(std::string_view fen) {
    Result<Bitboards> placement = parse_placement(fen);
    if (!placement) return std::unexpected(std::move(placement.error()));

    FieldReader fields(fen);
    fields.next();
    PositionFlags flags = 0;

    const std::string_view side = fields.next();
    if (side.empty()) return fen_failure("Missing side-to-move");
    if (side == "w")
        flags |= WHITE_TO_MOVE;
    else if (side != "b")
        return fen_failure("Invalid side-to-move");

    const std::string_view castling = fields.next();
    if (castling.empty()) return fen_failure("Missing castling specifier");
    for (char c : castling) {
        if (c == '-') break;
        switch (c) {
            case 'K': flags |= CASTLE_WK; break;
            case 'Q': flags |= CASTLE_WQ; break;
            case 'k': flags |= CASTLE_BK; break;
            case 'q': flags |= CASTLE_BQ; break;
            default: return fen_failure("Invalid castling specifier");
        }
    }

    const std::string_view en_passant = fields.next();
    if (en_passant.empty()) return fen_failure("Missing en-passant square");
    if (en_passant != "-") {
        // Only the file is read: the side to move fixes the rank.
        const char file = en_passant[0];
        if (file < 'a' || file > 'h') return fen_failure("Invalid en-passant square");
        flags |= PositionFlags{1} << (ep_shift(side_to_move(flags)) + (file - 'a'));
    }

    return Board::assemble(*placement, flags);
}

FenText write_fen(const Board& board) {
    // Occupants from the highest piece down, so the lowest piece on a square wins.
    std::array<char, SQUARE_NB> letters;
    letters.fill(0);
    for (int p = PIECE_NB - 1; p >= 0; --p)
        for (Bitboard b = board.bitboards[std::size_t(p)]; b;)
            letters[pop_lsb(b)] = PIECE_LETTERS[p];

    FenText fen;
    std::size_t n = 0;
    auto put = [&](char c) { fen.chars[n++] = c; };
    for (int rank = 7; rank >= 0; --rank) {
        int empty = 0;
        for (int file = 0; file < 8; ++file) {
            const char letter = letters[std::size_t(8 * rank + file)];
            if (!letter) {
                ++empty;
                continue;
            }
            if (empty) put(char('0' + empty));
            empty = 0;
            put(letter);
        }
        if (empty) put(char('0' + empty));
        if (rank) put('/');
    }

    const PositionFlags flags = board.flags;
    const Color us = side_to_move(flags);
    put(' ');
    put(us == WHITE ? 'w' : 'b');
    put(' ');
    if (!(flags & CASTLING_RIGHTS)) put('-');
    if (flags & CASTLE_WK) put('K');
    if (flags & CASTLE_WQ) put('Q');
    if (flags & CASTLE_BK) put('k');
    if (flags & CASTLE_BQ) put('q');
    put(' ');
    const Bitboard ep = ep_files(flags);
    if (ep) {
        put(char('a' + std::countr_zero(ep)));
        put(us == WHITE ? '6' : '3');
    } else {
        put('-');
    }
    fen.size = n;
    return fen;
}

void reflect(Board& board) {
    Bitboards& bb = board.bitboards;
    for (PieceKind k : {PAWN, KNIGHT, BISHOP, ROOK, QUEEN, KING}) {
        const Bitboard white = bb[make_piece(WHITE, k)];
        bb[make_piece(WHITE, k)] = std::byteswap(bb[make_piece(BLACK, k)]);
        bb[make_piece(BLACK, k)] = std::byteswap(white);
    }

    const PositionFlags f = board.flags;
    auto bit = [](PositionFlags word, PositionFlags from, PositionFlags to) {
        return word & from ? to : 0;
    };
    board.flags = (f & ~(WHITE_TO_MOVE | CASTLING_RIGHTS | EP_BITS)) | (~f & WHITE_TO_MOVE) |
                  bit(f, CASTLE_WK, CASTLE_BK) | bit(f, CASTLE_BK, CASTLE_WK) |
                  bit(f, CASTLE_WQ, CASTLE_BQ) | bit(f, CASTLE_BQ, CASTLE_WQ) |
                  ((f & EP_RANK6) << 8) | ((f & EP_RANK3) >> 8);

    board.history.release();
    // The hashes describe the position on the board, not the one before.
    board.hash = full_hash(board.bitboards, board.flags, *board.keys);
}

Result<void> check_move_in_full(const Board& board, ChessMove m) {
    // The move's text is written only for a message: most moves pass.
    const int mover = piece_on(board.bitboards, m.from());
    if (mover < 0) {
        std::string message = "Invalid chess move: no piece on ";
        message.append(move_text(m).view().substr(0, 2));
        return value_failure(std::move(message));
    }
    if (kind_of(Piece(mover)) != PAWN) return {};

    const Square to = m.to();
    if ((square_bb(to) & (RANK_1_BB | RANK_8_BB)) && !m.is_promotion()) {
        std::string message =
            "Invalid chess move: a pawn reaching the last rank needs a promotion letter: ";
        message.append(move_text(m).view());
        return value_failure(std::move(message));
    }
    const Bitboard theirs = color_bb(board.bitboards, ~color_of(Piece(mover)));
    // make_move takes such a move as an en-passant capture of the pawn behind `to`.
    const bool en_passant = file_of(m.from()) != file_of(to) && !contains(theirs, to);
    const int behind = side_to_move(board.flags) == WHITE ? to - 8 : to + 8;
    if (en_passant && !is_square(behind)) {
        std::string message = "Invalid chess move: ";
        message.append(move_text(m).view()).append(" captures en passant off the board");
        return value_failure(std::move(message));
    }
    return {};
}

MoveHistory::MoveHistory(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) return;
    undo_ = std::make_unique_for_overwrite<UndoRecord[]>(capacity);
    bitboards_ = std::make_unique_for_overwrite<Bitboard[]>(PIECE_NB * capacity);
    undo_top_ = undo_.get();
    undo_end_ = undo_top_ + capacity;
    for (std::size_t p = 0; p < PIECE_NB; ++p) tops_[p] = bottom(Piece(p));
}

MoveHistory::MoveHistory(const MoveHistory& other) : MoveHistory(other.size()) { assign(other); }

// Like a vector's, the assignment keeps its memory when the other's moves fit in it.
MoveHistory& MoveHistory::operator=(const MoveHistory& other) {
    if (this == &other) return *this;
    if (capacity_ < other.size()) {
        MoveHistory copy(other);
        take(copy);
    } else {
        assign(other);
    }
    return *this;
}

void MoveHistory::assign(const MoveHistory& other) {
    assert(capacity_ >= other.size());
    undo_top_ = std::ranges::copy(other.undo_records(), undo_.get()).out;
    for (std::size_t p = 0; p < PIECE_NB; ++p)
        tops_[p] = std::ranges::copy(other.bitboards(Piece(p)), bottom(Piece(p))).out;
}

void MoveHistory::take(MoveHistory& other) noexcept {
    tops_ = std::exchange(other.tops_, {});
    undo_top_ = std::exchange(other.undo_top_, nullptr);
    undo_end_ = std::exchange(other.undo_end_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    undo_ = std::move(other.undo_);
    bitboards_ = std::move(other.bitboards_);
}

void MoveHistory::grow() {
    MoveHistory bigger(std::max<std::size_t>(16, 2 * capacity_));
    bigger.assign(*this);
    take(bigger);
}

void MoveHistory::clear() {
    undo_top_ = undo_.get();
    for (std::size_t p = 0; p < PIECE_NB; ++p) tops_[p] = bottom(Piece(p));
}

}  // namespace vorlin
