#include "rules/rules.hpp"

#include <bit>
#include <string>

#include "board/castling.hpp"
#include "move_generator/geometry.hpp"
#include "zobrist/zobrist.hpp"

namespace vorlin {

Bitboards visible_placement(const Bitboards& bb) {
    Bitboards visible;
    Bitboard taken = 0;
    for (std::size_t p = 0; p < PIECE_NB; ++p) {
        visible[p] = bb[p] & ~taken;
        taken |= bb[p];
    }
    return visible;
}

PositionFlags castling_rights_allowed(const Bitboards& bb) {
    PositionFlags allowed = 0;
    for (const CastlingRule& rule : CASTLING_RULES)
        if (contains(bb[make_piece(rule.color, KING)], rule.king_from) &&
            contains(bb[make_piece(rule.color, ROOK)], rule.rook_from))
            allowed |= rule.right;
    return allowed;
}

bool has_legal_en_passant(const Board& board, const MoveList& legal) {
    const int target = en_passant_square(board.flags);
    if (target < 0) return false;
    const Bitboard pawns = board.bitboards[make_piece(side_to_move(board.flags), PAWN)];
    for (ChessMove m : legal)
        if (m.to() == target && contains(pawns, m.from())) return true;
    return false;
}

std::uint64_t repetition_key(const Board& board, const MoveList& legal) {
    std::uint64_t key = board.hash.hash64;
    if (ep_files(board.flags) && !has_legal_en_passant(board, legal)) {
        const ZobristTables& keys = *board.keys;
        const int shift = ep_shift(side_to_move(board.flags));
        for (Bitboard files = ep_files(board.flags); files;)
            key ^= keys.keys64[std::size_t(FLAG_KEY_BASE + shift + pop_lsb(files))];
    }
    return key;
}

namespace {

constexpr Bitboard DARK_SQUARES = 0xAA55AA55AA55AA55;
constexpr Bitboard LIGHT_SQUARES = ~DARK_SQUARES;

Bitboard kind_bb(const Bitboards& bb, PieceKind k) {
    return bb[make_piece(WHITE, k)] | bb[make_piece(BLACK, k)];
}

int count(Bitboard b) { return std::popcount(b); }

const char* color_name(Color c) { return c == WHITE ? "White" : "Black"; }

std::unexpected<Failure> invalid(std::string rule) {
    return value_failure("invalid position: " + rule);
}

std::string square_name(Square s) { return {char('a' + file_of(s)), char('1' + rank_of(s))}; }

// More pawns, plus pieces beyond the starting set, than the eight pawns a side starts
// with could have become.
bool has_standard_material(const Bitboards& bb, Color c) {
    auto extra = [&](PieceKind k, Bitboard mask, int start) {
        return std::max(count(bb[make_piece(c, k)] & mask) - start, 0);
    };
    const Bitboard all = ~Bitboard{0};
    const int promoted = extra(KING, all, 1) + extra(QUEEN, all, 1) + extra(ROOK, all, 2) +
                         extra(KNIGHT, all, 2) + extra(BISHOP, LIGHT_SQUARES, 1) +
                         extra(BISHOP, DARK_SQUARES, 1);
    return count(bb[make_piece(c, PAWN)]) + promoted <= 8;
}

// The en-passant target is one a double step just made: the pawn stands in front of it,
// and it and the square the pawn came from are empty.
bool en_passant_is_consistent(const Bitboards& bb, PositionFlags flags, Bitboard occupied) {
    const Color us = side_to_move(flags);
    const PositionFlags own_group = PositionFlags{0xFF} << ep_shift(us);
    if (flags & EP_BITS & ~own_group) return false;
    const Bitboard files = ep_files(flags);
    if (!files) return true;
    if (files & (files - 1)) return false;
    const Square target = Square(en_passant_square(flags));
    const Square pawn = Square(us == WHITE ? target - 8 : target + 8);
    const Square origin = Square(us == WHITE ? target + 8 : target - 8);
    return contains(bb[make_piece(~us, PAWN)], pawn) && !contains(occupied, target) &&
           !contains(occupied, origin);
}

// Checks that no sequence of legal moves could give: three or more checkers, two along
// one line through the king, two by pieces that step, or (right after a double step)
// a check that the double step neither gave nor uncovered.
bool check_is_possible(const SliderTables& tables, const Bitboards& bb, PositionFlags flags,
                       Bitboard occupied) {
    const Color us = side_to_move(flags);
    const Square king = lsb(bb[make_piece(us, KING)]);
    const Bitboard checkers = attackers_of(tables, bb, king, ~us, occupied);
    if (!checkers) return true;
    if (ep_files(flags)) {
        const int target = en_passant_square(flags);
        const Square pushed_to = Square(target ^ 8), pushed_from = Square(target ^ 24);
        const Bitboard before = (occupied & ~square_bb(pushed_to)) | square_bb(pushed_from);
        const Square last_checker = Square(63 - std::countl_zero(checkers));
        if (count(checkers) > 1 ||
            (last_checker != pushed_to && attackers_of(tables, bb, king, ~us, before)))
            return false;
    } else if (count(checkers) > 2 ||
               (count(checkers) == 2 &&
                contains(
                    SQUARE_PAIRS.line[lsb(checkers)][std::size_t(63 - std::countl_zero(checkers))],
                    king))) {
        return false;
    }
    const Bitboard steppers = kind_bb(bb, PAWN) | kind_bb(bb, KNIGHT) | kind_bb(bb, KING);
    return count(checkers & steppers) <= 1;
}

}  // namespace

bool has_insufficient_material(const Bitboards& bb, Color side) {
    const Bitboard ours = color_bb(bb, side), theirs = color_bb(bb, ~side);
    if (ours & (kind_bb(bb, PAWN) | kind_bb(bb, ROOK) | kind_bb(bb, QUEEN))) return false;
    if (ours & kind_bb(bb, KNIGHT))
        return count(ours) <= 2 && !(theirs & ~kind_bb(bb, KING) & ~kind_bb(bb, QUEEN));
    if (const Bitboard bishops = kind_bb(bb, BISHOP); ours & bishops) {
        const bool one_colour = !(bishops & DARK_SQUARES) || !(bishops & LIGHT_SQUARES);
        return one_colour && !kind_bb(bb, PAWN) && !kind_bb(bb, KNIGHT);
    }
    return true;
}

Result<void> check_valid(const SliderTables& tables, const Bitboards& bb, PositionFlags flags) {
    Bitboard occupied = 0;
    for (Bitboard b : bb) {
        if (const Bitboard shared = occupied & b)
            return invalid("two pieces share " + square_name(lsb(shared)));
        occupied |= b;
    }
    if (!occupied) return invalid("the board is empty");
    for (Color c : {WHITE, BLACK}) {
        const Bitboard kings = bb[make_piece(c, KING)];
        if (!kings) return invalid(std::string(color_name(c)) + " has no king");
        if (kings & (kings - 1)) return invalid(std::string(color_name(c)) + " has several kings");
    }
    if (kind_bb(bb, PAWN) & (RANK_1_BB | RANK_8_BB))
        return invalid("a pawn stands on the first or last rank");
    for (Color c : {WHITE, BLACK})
        if (!has_standard_material(bb, c))
            return invalid("more material for " + std::string(color_name(c)) +
                           " than eight pawns and their promotions give");
    if (flags & CASTLING_RIGHTS & ~castling_rights_allowed(bb))
        return invalid("a castling right without its king and rook on their home squares");
    if (!en_passant_is_consistent(bb, flags, occupied))
        return invalid("the en-passant square does not follow a double step");
    const Color us = side_to_move(flags);
    if (is_check(tables, bb, ~us)) return invalid("the side not to move is in check");
    if (!check_is_possible(tables, bb, flags, occupied))
        return invalid("a check that no legal move could have given");
    return {};
}

}  // namespace vorlin
