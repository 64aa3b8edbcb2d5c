#include "move_generator/move_generator.hpp"

#include <algorithm>

namespace vorlin {

void MoveList::grow(std::size_t more) {
    const std::size_t capacity = std::max(2 * capacity_, size_ + more);
    auto heap = std::make_unique<ChessMove[]>(capacity);
    std::copy(data_, data_ + size_, heap.get());
    heap_ = std::move(heap);
    data_ = heap_.get();
    capacity_ = capacity;
}

namespace {

struct Sides {
    Color us;
    Bitboard own, enemy, occupied;
};

Sides sides_of(const Board& board) {
    const Color us = side_to_move(board.flags);
    const Bitboard own = color_bb(board.bitboards, us), enemy = color_bb(board.bitboards, ~us);
    return {us, own, enemy, own | enemy};
}

// Moves to the squares in `targets` (the on-board squares not held by own pieces),
// taken in the order of the step list.
template <std::size_t N>
void leaper_moves(Bitboard pieces, Bitboard own, const std::array<int, N>& deltas,
                  Bitboard (*attacks)(Bitboard), MoveList& moves) {
    while (pieces) {
        const Square s = pop_lsb(pieces);
        const Bitboard targets = attacks(square_bb(s)) & ~own;
        moves.reserve_more(N);
        for (int d : deltas) {
            const unsigned t = unsigned(s + d);
            moves.push_if(ChessMove(s, Square(t & 63), NORMAL),
                          t < SQUARE_NB && ((targets >> (t & 63)) & 1));
        }
    }
}

void castling_moves(const SliderTables& tables, const Board& board, const Sides& sides,
                    MoveList& moves) {
    const Bitboards& bb = board.bitboards;
    const Color us = sides.us, them = ~us;
    const Square home = us == WHITE ? SQ_E1 : SQ_E8;
    if (!contains(bb[make_piece(us, KING)], home) ||
        is_square_attacked(tables, bb, home, them))
        return;
    const int base = us == WHITE ? 0 : 56;
    auto passable = [&](int file) {
        const Square s = Square(base + file);
        return !contains(sides.occupied, s) && !is_square_attacked(tables, bb, s, them);
    };
    const PositionFlags kingside = us == WHITE ? CASTLE_WK : CASTLE_BK;
    const PositionFlags queenside = us == WHITE ? CASTLE_WQ : CASTLE_BQ;
    if ((board.flags & kingside) && passable(5) && passable(6))
        moves.push_back(new_move(home, base + 6, CASTLING));
    if ((board.flags & queenside) && passable(2) && passable(3) &&
        !contains(sides.occupied, Square(base + 1)))
        moves.push_back(new_move(home, base + 2, CASTLING));
}

void push_promotions(Square from, int to, MoveList& moves) {
    for (MoveFlag f : {PROMOTE_KNIGHT, PROMOTE_BISHOP, PROMOTE_ROOK, PROMOTE_QUEEN})
        moves.push_back(new_move(from, to, f));
}

constexpr Bitboard shift_by(Bitboard b, int offset) {
    return offset >= 0 ? b << offset : b >> -offset;
}

void pawn_moves(const Board& board, const Sides& sides, MoveList& moves) {
    const bool white = sides.us == WHITE;
    const int step = white ? 8 : -8;
    // Capture offsets in generation order, and the pawns each may leave from (a step
    // to the file on the left needs a pawn off file a, to the right off file h).
    const std::array<int, 2> offsets = white ? std::array{7, 9} : std::array{-7, -9};
    const std::array<Bitboard, 2> on_board = white ? std::array{~FILE_A_BB, ~FILE_H_BB}
                                                   : std::array{~FILE_H_BB, ~FILE_A_BB};
    const Bitboard double_rank = white ? RANK_2_BB : RANK_7_BB;
    const Bitboard promotion_rank = white ? RANK_7_BB : RANK_2_BB;
    const Bitboard ep_rank = white ? RANK_5_BB : RANK_4_BB;
    const Bitboard ep_targets = ep_files(board.flags) << (white ? SQ_A6 : SQ_A3);
    const Bitboard pawns = board.bitboards[make_piece(sides.us, PAWN)];

    // For each kind of pawn move, the pawns that can make it.
    std::array<Bitboard, 2> captures, en_passant;
    for (std::size_t i = 0; i < 2; ++i) {
        const Bitboard from = pawns & on_board[i];
        captures[i] = from & shift_by(sides.enemy, -offsets[i]);
        en_passant[i] = from & ep_rank & shift_by(ep_targets, -offsets[i]);
    }
    const Bitboard empty = ~sides.occupied;
    const Bitboard single = pawns & shift_by(empty, -step);
    const Bitboard twice = single & double_rank & shift_by(empty, -2 * step);

    // Most pawns can only step forward; the others take the slower road.
    const Bitboard unusual = captures[0] | captures[1] | en_passant[0] | en_passant[1] |
                             (pawns & promotion_rank);
    for (Bitboard b = pawns; b;) {
        const Square s = pop_lsb(b);
        moves.reserve_more(12);
        if (!contains(unusual, s)) {
            moves.push_if(ChessMove(s, Square((s + step) & 63), NORMAL), contains(single, s));
            moves.push_if(ChessMove(s, Square((s + 2 * step) & 63), DOUBLE_STEP),
                          contains(twice, s));
            continue;
        }
        if (contains(promotion_rank, s)) {
            for (std::size_t i = 0; i < 2; ++i) {
                if (contains(captures[i], s)) push_promotions(s, s + offsets[i], moves);
                if (contains(en_passant[i], s))
                    moves.push_back(new_move(s, s + offsets[i], EN_PASSANT));
            }
            if (contains(single, s)) push_promotions(s, s + step, moves);
            continue;
        }
        for (std::size_t i = 0; i < 2; ++i) {
            const Square t = Square((s + offsets[i]) & 63);
            moves.push_if(ChessMove(s, t, NORMAL), contains(captures[i], s));
            moves.push_if(ChessMove(s, t, EN_PASSANT), contains(en_passant[i], s));
        }
        moves.push_if(ChessMove(s, Square((s + step) & 63), NORMAL), contains(single, s));
        moves.push_if(ChessMove(s, Square((s + 2 * step) & 63), DOUBLE_STEP), contains(twice, s));
    }
}

void slider_moves(const SliderTables& tables, PieceKind kind, const Board& board,
                  const Sides& sides, MoveList& moves) {
    const Bitboards& bb = board.bitboards;
    Bitboard sliders = bb[make_piece(sides.us, kind)] | bb[make_piece(sides.us, QUEEN)];
    while (sliders) {
        const Square s = pop_lsb(sliders);
        moves.reserve_more(27);  // a queen's most along lines or diagonals
        for (Bitboard targets = tables.attacks(kind, s, sides.occupied) & ~sides.own; targets;)
            moves.push_if(ChessMove(s, pop_lsb(targets), NORMAL), true);
    }
}

// Without the popcount instruction of newer processors.
constexpr bool is_single(Bitboard b) { return b && !(b & (b - 1)); }

// The squares strictly between two squares on one line, else nothing.
Bitboard between(const SliderTables& tables, Square a, Square b) {
    const int df = file_of(a) - file_of(b), dr = rank_of(a) - rank_of(b);
    PieceKind kind;
    if (df == 0 || dr == 0)
        kind = ROOK;
    else if (df == dr || df == -dr)
        kind = BISHOP;
    else
        return 0;
    return tables.attacks(kind, a, square_bb(b)) & tables.attacks(kind, b, square_bb(a));
}

// The whole line through two aligned squares, the squares themselves included.
Bitboard line_through(const SliderTables& tables, Square a, Square b) {
    const PieceKind kind = file_of(a) == file_of(b) || rank_of(a) == rank_of(b) ? ROOK : BISHOP;
    return (tables.attacks(kind, a, 0) & tables.attacks(kind, b, 0)) | square_bb(a) | square_bb(b);
}

// Where the filter's verdict follows from pins and checks: one king of the side to
// move and no square claimed by two bitboards. Elsewhere every move is made and tested.
bool has_plain_placement(const Bitboards& bb, Color us) {
    const Bitboard kings = bb[make_piece(us, KING)];
    if (!kings || (kings & (kings - 1))) return false;
    Bitboard seen = 0;
    for (Bitboard b : bb) {
        if (seen & b) return false;
        seen |= b;
    }
    return true;
}

}  // namespace

void pseudo_legal_moves(const SliderTables& tables, const Board& board, MoveList& moves) {
    const Sides sides = sides_of(board);
    const Bitboards& bb = board.bitboards;
    leaper_moves(bb[make_piece(sides.us, KING)], sides.own, KING_DELTAS, king_attacks, moves);
    castling_moves(tables, board, sides, moves);
    leaper_moves(bb[make_piece(sides.us, KNIGHT)], sides.own, KNIGHT_DELTAS, knight_attacks, moves);
    pawn_moves(board, sides, moves);
    slider_moves(tables, ROOK, board, sides, moves);
    slider_moves(tables, BISHOP, board, sides, moves);
}

bool keeps_king_safe(const SliderTables& tables, Board& board, ChessMove m) {
    const Color us = side_to_move(board.flags);
    make_move(board, m);
    const Bitboard kings = board.bitboards[make_piece(us, KING)];
    const bool attacked = kings && is_square_attacked(tables, board.bitboards, lsb(kings), ~us);
    unmake_move(board);
    return !attacked;
}

void legal_moves(const SliderTables& tables, Board& board, MoveList& moves) {
    moves.clear();
    pseudo_legal_moves(tables, board, moves);
    const Bitboards& bb = board.bitboards;
    const Color us = side_to_move(board.flags), them = ~us;
    if (!bb[make_piece(us, KING)]) return;  // no king to expose
    reserve_history(board);

    std::size_t kept = 0;
    auto keep_if = [&](ChessMove m, bool legal) {
        if (legal) moves.begin()[kept++] = m;
    };

    if (!has_plain_placement(bb, us)) {
        for (ChessMove m : moves) keep_if(m, keeps_king_safe(tables, board, m));
        moves.resize_down(kept);
        return;
    }

    const Square king = lsb(bb[make_piece(us, KING)]);
    const std::size_t t = make_piece(them, PAWN);
    const Bitboard occupied = color_bb(bb, WHITE) | color_bb(bb, BLACK);
    const Bitboard enemy = color_bb(bb, them), own = occupied & ~enemy;
    const Bitboard rook_like = bb[t + ROOK] | bb[t + QUEEN];
    const Bitboard bishop_like = bb[t + BISHOP] | bb[t + QUEEN];
    const Bitboard king_bb = square_bb(king);

    const Bitboard checkers =
        (knight_attacks(king_bb) & bb[t + KNIGHT]) | (pawn_attacks(us, king_bb) & bb[t + PAWN]) |
        (tables.attacks(ROOK, king, occupied) & rook_like) |
        (tables.attacks(BISHOP, king, occupied) & bishop_like) | (king_attacks(king_bb) & bb[t + KING]);

    // Own pieces that alone stand between the king and an enemy slider.
    Bitboard pinned = 0;
    Bitboard snipers = (tables.attacks(ROOK, king, enemy) & rook_like) |
                       (tables.attacks(BISHOP, king, enemy) & bishop_like);
    while (snipers) {
        const Bitboard blockers = between(tables, king, pop_lsb(snipers)) & occupied;
        if (is_single(blockers) && (blockers & own)) pinned |= blockers;
    }

    // Squares a non-king move must reach to answer a check.
    Bitboard evasions = ~Bitboard{0};
    if (checkers) {
        evasions = is_single(checkers)
                       ? checkers | between(tables, king, lsb(checkers))
                       : 0;
    }

    // Only the king's moves (which come first), en-passant captures and the moves of
    // pinned pieces need a closer look when the king is not in check.
    ChessMove* const end = moves.end();
    ChessMove* m = moves.begin();
    for (; m != end && m->from() == king; ++m) keep_if(*m, keeps_king_safe(tables, board, *m));
    const bool en_passant_possible = ep_files(board.flags);
    if (!checkers && !pinned && !en_passant_possible) {
        kept = std::size_t(std::copy(m, end, moves.begin() + kept) - moves.begin());
    } else {
        for (; m != end; ++m) {
            if (m->flag() == EN_PASSANT)
                keep_if(*m, keeps_king_safe(tables, board, *m));
            else if (contains(pinned, m->from()))
                keep_if(*m, !checkers && contains(line_through(tables, king, m->from()), m->to()));
            else
                keep_if(*m, contains(evasions, m->to()));
        }
    }
    moves.resize_down(kept);
}

std::uint64_t perft(const SliderTables& tables, Board& board, int depth, bool bulk) {
    if (depth == 0) return 1;
    MoveList moves;
    legal_moves(tables, board, moves);
    if (bulk && depth == 1) return moves.size();
    std::uint64_t nodes = 0;
    reserve_history(board);
    for (ChessMove m : moves) {
        make_move(board, m);
        nodes += perft(tables, board, depth - 1, bulk);
        unmake_move(board);
    }
    return nodes;
}

}  // namespace vorlin
