// Making and unmaking moves. make_move finds the mover, then takes the move's steps in
// turn: the mover, the capture, and what the mover's kind adds (a pawn's promotion and
// en-passant target, a king's castling rook, a king's or rook's castling rights). Each
// step saves the bitboards it changes on their stacks first.
#pragma once

#include <bit>
#include <cassert>
#include <cstdint>
#include <span>

#include "base/types.hpp"
#include "board/board.hpp"
#include "board/castling.hpp"
#include "chess_move/chess_move.hpp"
#include "zobrist/zobrist.hpp"

namespace vorlin {

// check_move for every move, with the message of every fault.
Result<void> check_move_in_full(const Board& board, ChessMove m);

// Checks what make_move needs from a move given by a caller: a piece on the
// from-square, a promotion letter for a pawn reaching its last rank, a square
// behind an en-passant capture. Nothing changes. Inline for the moves that need no
// closer look: a piece other than a pawn, or a pawn that steps or takes an enemy piece
// short of the last rank or promotes there.
inline Result<void> check_move(const Board& board, ChessMove m) {
    const Bitboards& bb = board.bitboards;
    const Square from = m.from(), to = m.to();
    const Bitboard white = color_bb(bb, WHITE), black = color_bb(bb, BLACK);
    if (contains(white | black, from)) {
        // The occupant is the lowest bitboard holding the square: any white one first.
        const bool white_mover = contains(white, from);
        if (!contains(bb[white_mover ? W_PAWN : B_PAWN], from)) return {};
        const bool last_rank = square_bb(to) & (RANK_1_BB | RANK_8_BB);
        if ((!last_rank || m.is_promotion()) &&
            (file_of(from) == file_of(to) || contains(white_mover ? black : white, to)))
            return {};
    }
    return check_move_in_full(board, m);
}

// Makes room for one more move in every history stack, so that the next make_move
// cannot fail half-way. Throws std::bad_alloc, leaving the position as it was.
inline void reserve_history(Board& board) {
    if (board.history.full()) board.history.grow();
}

namespace detail {

// The hash and flags a move builds up, kept in locals: the history's stores could alias
// the board's own words.
struct MoveInProgress {
    Bitboards& bb;
    MoveHistory& history;
    const ZobristTables& keys;
    PositionHash hash;
    PositionFlags flags;
    std::uint16_t changed;  // the bitboards saved on their stacks

    void toggle(Piece p, Square s) { toggle_piece_key(hash, keys, p, s); }
    // Puts the value of bitboard p before the move on its stack, and returns it.
    Bitboard save(Piece p) {
        const Bitboard old = bb[p];
        history.push(p, old);
        changed = std::uint16_t(changed | 1u << p);
        return old;
    }
    void set_flag(int bit) {
        flags |= PositionFlags{1} << bit;
        toggle_flag_key(hash, keys, bit);
    }
    void lose(const CastlingRule& rule) {
        if (!(flags & rule.right)) return;
        flags &= ~rule.right;
        toggle_flag_key(hash, keys, std::countr_zero(rule.right));
    }
};

// The lowest of colour c's six bitboards that holds s, one of which must: conditional
// moves from the king down, without a branch per piece.
inline Piece lowest_piece_on(const Bitboards& bb, Color c, Square s) {
    const std::size_t first = make_piece(c, PAWN);
    const Bitboard b = square_bb(s);
    std::size_t kind = KING;
    for (std::size_t k = QUEEN + 1; k-- > 0;) kind = bb[first + k] & b ? k : kind;
    return Piece(first + kind);
}

inline constexpr Bitboard ROOK_HOMES = [] {
    Bitboard homes = 0;
    for (const CastlingRule& rule : CASTLING_RULES) homes |= square_bb(rule.rook_from);
    return homes;
}();

// The lowest bitboard of colour c on the target loses its piece; a rook taken at home
// takes its side's right along.
inline void take_on_target(MoveInProgress& mv, Color c, Square to) {
    const Piece victim = lowest_piece_on(mv.bb, c, to);
    mv.bb[victim] = mv.save(victim) & ~square_bb(to);
    mv.toggle(victim, to);
    if (kind_of(victim) == ROOK && (mv.flags & CASTLING_RIGHTS) && contains(ROOK_HOMES, to))
        for (const CastlingRule& rule : castling_rules(c))
            if (to == rule.rook_from) mv.lose(rule);
}

// A pawn's step to another file onto no enemy is taken en passant: the victim's square,
// like its colour, follows the side to move. A mover of the other colour then takes from
// its own bitboard, and the pawns of its opponent are recorded.
inline void take_en_passant(MoveInProgress& mv, Color us, Color color, Square to) {
    const int behind = us == WHITE ? to - 8 : to + 8;
    if (!is_square(behind)) return;
    mv.save(make_piece(~color, PAWN));
    const Piece taken = make_piece(~us, PAWN);
    mv.bb[taken] &= ~square_bb(Square(behind));
    mv.toggle(taken, Square(behind));
}

// A promotion turns the pawn on its last rank into the piece its flag names; a double
// step makes an en-passant target for the other side.
inline void finish_pawn_move(MoveInProgress& mv, Piece pawn, Color color, ChessMove m) {
    const Square from = m.from(), to = m.to();
    if (contains(RANK_1_BB | RANK_8_BB, to) && m.is_promotion()) {
        const Piece promoted = make_piece(color, PieceKind(KNIGHT + (m.flag() - PROMOTE_KNIGHT)));
        mv.bb[promoted] = mv.save(promoted) | square_bb(to);
        mv.bb[pawn] &= ~square_bb(to);
        mv.toggle(pawn, to);
        mv.toggle(promoted, to);
    }
    if (rank_of(to) - rank_of(from) == (color == WHITE ? 2 : -2))
        mv.set_flag(ep_shift(~color) + file_of(to));
}

// A king move from file e to file c or g castles; only files count: the side to move
// fixes the rook's rank, whatever rank the king is on. The rook of the king's colour
// comes along if it stands at home; keys are toggled for both its squares, so castling
// without it leaves a stray key. The side to move's king takes both rights along.
inline void finish_king_move(MoveInProgress& mv, Color us, Color color, Square from, Square to) {
    const std::span<const CastlingRule, 2> rules = castling_rules(us);
    if (file_of(from) == file_of(rules[0].king_from)) {  // one home for both
        const CastlingRule* rule = file_of(to) == file_of(rules[0].king_to)   ? &rules[0]
                                   : file_of(to) == file_of(rules[1].king_to) ? &rules[1]
                                                                              : nullptr;
        if (rule) {
            const Piece rook = make_piece(color, ROOK);
            const Bitboard old = mv.save(rook);
            if (contains(old, rule->rook_from))
                mv.bb[rook] = (old & ~square_bb(rule->rook_from)) | square_bb(rule->rook_to);
            mv.toggle(rook, rule->rook_from);
            mv.toggle(rook, rule->rook_to);
        }
    }
    if (color == us)
        for (const CastlingRule& rule : rules) mv.lose(rule);
}

// The side to move's rook leaving its home takes that side's right along.
inline void finish_rook_move(MoveInProgress& mv, Color us, Color color, Square from) {
    if (color != us || !(mv.flags & CASTLING_RIGHTS) || !contains(ROOK_HOMES, from)) return;
    for (const CastlingRule& rule : castling_rules(us))
        if (from == rule.rook_from) mv.lose(rule);
}

// make_move once the mover's colour and the other side's pieces are known.
[[gnu::always_inline]] inline void make_move_of(Board& board, ChessMove m, Color us, Color color,
                                                Bitboard theirs) {
    const PositionFlags old_flags = board.flags;
    const Square from = m.from(), to = m.to();
    const Piece mover = detail::lowest_piece_on(board.bitboards, color, from);
    const PieceKind kind = PieceKind(mover - PIECE_KIND_NB * color);
    detail::MoveInProgress mv{board.bitboards, board.history,        *board.keys,
                              board.hash,      old_flags & ~EP_BITS, 0};

    // The old en-passant target goes; only the side to move's group has its keys.
    if (old_flags & EP_BITS) [[unlikely]]
        toggle_flag_keys(mv.hash, mv.keys, ep_files(old_flags) << ep_shift(us));
    const Bitboard old = mv.save(mover);
    mv.bb[mover] = (old & ~square_bb(from)) | square_bb(to);  // from == to keeps it
    mv.toggle(mover, from);
    mv.toggle(mover, to);
    if (contains(theirs, to))
        detail::take_on_target(mv, ~color, to);
    else if (kind == PAWN && file_of(from) != file_of(to))
        detail::take_en_passant(mv, us, color, to);
    if (kind == PAWN)
        detail::finish_pawn_move(mv, mover, color, m);
    else if (kind == KING)
        detail::finish_king_move(mv, us, color, from, to);
    else if (kind == ROOK)
        detail::finish_rook_move(mv, us, color, from);

    board.history.push(UndoRecord{old_flags, mv.changed});
    board.flags = mv.flags ^ WHITE_TO_MOVE;
    toggle_flag_key(mv.hash, mv.keys, WHITE_TO_MOVE_BIT);
    board.hash = mv.hash;
}

}  // namespace detail

// Plays m mechanically, recording what it changes. The from-square must hold a piece
// and reserve_history must have made room. Legality is not checked; a move that
// check_move would refuse is still made without harm (a pawn reaching the last rank
// without a promotion flag stays a pawn; an en-passant capture with no square behind
// takes nothing). The mover is the lowest bitboard on the from-square; what it takes is
// the lowest of the other colour on the target. Castling rights go when their king or
// rook leaves home on its own side's move, or when their rook is taken at home.
inline void make_move(Board& board, ChessMove m) {
    const Bitboard white = color_bb(board.bitboards, WHITE);
    const Bitboard black = color_bb(board.bitboards, BLACK);
    const Square from = m.from();
    assert(contains(white | black, from));
    const Color color = contains(white, from) ? WHITE : BLACK;
    detail::make_move_of(board, m, side_to_move(board.flags), color,
                         color == WHITE ? black : white);
}

// make_move for a placement with one piece at most on every square and a move of the
// side to move, Us: the mover is Us's and the other side's pieces are one union. The
// same steps as make_move, with the colours known.
template <Color Us>
void make_own_move(Board& board, ChessMove m) {
    assert(side_to_move(board.flags) == Us && contains(color_bb(board.bitboards, Us), m.from()));
    detail::make_move_of(board, m, Us, Us, color_bb(board.bitboards, ~Us));
}

// Takes back the newest recorded move, restoring bitboards and flags from the history
// and toggling the key of every bit that changes back. The undo stack must not be empty.
inline void unmake_move(Board& board) {
    MoveHistory& history = board.history;
    const UndoRecord record = history.pop();
    const ZobristTables& keys = *board.keys;
    PositionHash hash = board.hash;

    // The side to move changes with every move, and most moves change no other flag: the
    // side's key apart, the loop below mostly has nothing to do.
    const Bitboard flags_changed = board.flags ^ record.prev_flags;
    if (flags_changed & WHITE_TO_MOVE) toggle_flag_key(hash, keys, WHITE_TO_MOVE_BIT);
    toggle_flag_keys(hash, keys, flags_changed & ~WHITE_TO_MOVE);
    board.flags = record.prev_flags;

    for (unsigned changed = record.changed; changed; changed &= changed - 1) {
        const Piece p = Piece(std::countr_zero(changed));
        VORLIN_CHECK(history.has_bitboard(p), "bitboard history out of step with the undo stack");
        const Bitboard old = history.pop(p);
        toggle_piece_keys(hash, keys, p, board.bitboards[p] ^ old);
        board.bitboards[p] = old;
    }
    board.hash = hash;
}

}  // namespace vorlin
