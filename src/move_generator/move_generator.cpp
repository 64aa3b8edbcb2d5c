#include "move_generator/move_generator.hpp"

#include <algorithm>
#include <bit>
#include <optional>
#include <span>

#include "board/castling.hpp"
#include "board/make_move.hpp"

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

// Room for every move the side to move could have, so that the generators append
// without checks: a square's pieces (several, where bitboards overlap) make at most 8
// king steps, 8 knight moves, 12 pawn moves (promotions) and 27 moves along lines and
// diagonals; castling adds two. One piece per square allows at most 27 (a queen). One
// slot more takes the last move written but not kept (see append_if). Returns where
// the appending starts.
ChessMove* reserve_for(MoveList& moves, Bitboard own, bool one_piece_per_square) {
    const std::size_t most = one_piece_per_square ? 27 : 8 + 8 + 12 + 27;
    moves.reserve_more(most * std::size_t(std::popcount(own)) + 2 + 1);
    return moves.end();
}

// The generators append through a cursor and return its new place: kept in a register,
// it need not be stored after every move. The move is written either way, and kept
// only when `keep` holds, without a branch.
ChessMove* append_if(ChessMove* out, ChessMove m, bool keep) {
    *out = m;
    return out + keep;
}

// What legal generation lets the pieces other than the king do: reach only `targets`
// (the checker and the squares between it and the king, when in check), and a pinned
// piece only its line through the king. Pseudo-legal generation has no limits.
struct Limits {
    Bitboard targets = ~Bitboard{0};
    Bitboard pinned = 0;
    Square king = SQ_A1;

    // Where the piece on s may go.
    Bitboard reach(Square s) const {
        return contains(pinned, s) ? targets & SQUARE_PAIRS.line[king][s] : targets;
    }
};

// A leaper's moves to the squares in `targets`, in the order of its steps.
ChessMove* leaper_moves(Bitboard pieces, Bitboard targets,
                        const std::array<LeaperSteps, SQUARE_NB>& steps, ChessMove* out) {
    while (pieces) {
        const Square s = pop_lsb(pieces);
        const LeaperSteps& step = steps[s];
        // The steps in order, until every square to be reached has been.
        Bitboard left = step.reach & targets;
        for (std::size_t i = 0; left; ++i) {
            const Square to = step.to[i];
            out = append_if(out, ChessMove(s, to, NORMAL), contains(left, to));
            left &= ~square_bb(to);
        }
    }
    return out;
}

// The enemy pieces by the way they attack, for many attack tests in one position.
struct Attackers {
    Color them;
    Bitboard knights, pawns, king, rook_like, bishop_like;

    Attackers(const Bitboards& bb, Color c)
        : them(c),
          knights(bb[make_piece(c, KNIGHT)]),
          pawns(bb[make_piece(c, PAWN)]),
          king(bb[make_piece(c, KING)]),
          rook_like(bb[make_piece(c, ROOK)] | bb[make_piece(c, QUEEN)]),
          bishop_like(bb[make_piece(c, BISHOP)] | bb[make_piece(c, QUEEN)]) {}

    // Whether they attack s, the sliders' rays ending on `occupied`: the test of
    // is_square_attacked, with slider lookups only where a slider of theirs stands on
    // one of the square's lines.
    bool attack(const SliderTables& tables, Square s, Bitboard occupied) const {
        bool attacked = (KNIGHT_ATTACKS[s] & knights) | (PAWN_ATTACKS[~them][s] & pawns) |
                        (KING_ATTACKS[s] & king);
        if (!attacked && (ROOK_RAYS[s] & rook_like))
            attacked = tables.attacks(ROOK, s, occupied) & rook_like;
        if (!attacked && (BISHOP_RAYS[s] & bishop_like))
            attacked = tables.attacks(BISHOP, s, occupied) & bishop_like;
        return attacked;
    }
};

// The king's steps that do not land on an attacked square. The king is lifted off its
// square for the test, or a slider's ray through it would stop short of the square
// behind; a piece the king takes does not attack its own square, so it stays.
ChessMove* safe_king_steps(const SliderTables& tables, const Board& board, const Sides& sides,
                           Square king, ChessMove* out) {
    const Bitboard without_king = sides.occupied ^ square_bb(king);
    const Attackers enemy(board.bitboards, ~sides.us);
    const LeaperSteps& step = KING_STEPS[king];
    // The steps in order, until every square not held by an own piece has been tried.
    Bitboard left = step.reach & ~sides.own;
    for (std::size_t i = 0; left; ++i) {
        const Square to = step.to[i];
        if (!contains(left, to)) continue;
        left &= ~square_bb(to);
        out = append_if(out, ChessMove(king, to, NORMAL), !enemy.attack(tables, to, without_king));
    }
    return out;
}

// Castling moves whose right is held and whose squares between king and rook are empty;
// the rest of the tests are left to castling_moves. Cheap, and it rules out castling in
// almost every position.
struct OpenCastling {
    bool kingside, queenside;
    explicit operator bool() const { return kingside || queenside; }
};

OpenCastling open_castling(const Board& board, const Sides& sides) {
    const std::span<const CastlingRule, 2> rules = castling_rules(sides.us);
    auto open = [&](const CastlingRule& rule) {
        return (board.flags & rule.right) && !(sides.occupied & rule.must_be_empty);
    };
    return {open(rules[0]), open(rules[1])};
}

// `in_check` may be left unknown to have it tested here.
ChessMove* castling_moves(const SliderTables& tables, const Board& board, const Sides& sides,
                          OpenCastling open, std::optional<bool> in_check, ChessMove* out) {
    const std::span<const CastlingRule, 2> rules = castling_rules(sides.us);
    const Bitboards& bb = board.bitboards;
    const Square home = rules[0].king_from;  // both rules start from the same square
    if (!contains(bb[make_piece(sides.us, KING)], home)) return out;
    const Attackers enemy(bb, ~sides.us);
    auto attacked = [&](Square s) { return enemy.attack(tables, s, sides.occupied); };
    if (in_check.has_value() ? *in_check : attacked(home)) return out;
    auto safe = [&](const CastlingRule& rule) {
        for (Bitboard path = rule.must_not_be_attacked; path;)
            if (attacked(pop_lsb(path))) return false;
        return true;
    };
    if (open.kingside && safe(rules[0]))
        out = append_if(out, ChessMove(home, rules[0].king_to, CASTLING), true);
    if (open.queenside && safe(rules[1]))
        out = append_if(out, ChessMove(home, rules[1].king_to, CASTLING), true);
    return out;
}

ChessMove* push_promotions(Square from, int to, ChessMove* out) {
    for (MoveFlag f : {PROMOTE_KNIGHT, PROMOTE_BISHOP, PROMOTE_ROOK, PROMOTE_QUEEN})
        out = append_if(out, new_move(from, to, f), true);
    return out;
}

constexpr Bitboard shift_by(Bitboard b, int offset) {
    return offset >= 0 ? b << offset : b >> -offset;
}

// Sets `en_passant` when an en-passant capture is among the moves. En-passant captures
// are left out of the limits: the legal filter makes and tests each of them.
ChessMove* pawn_moves(const Board& board, const Sides& sides, const Limits& limits,
                      bool& en_passant, ChessMove* out) {
    const bool white = sides.us == WHITE;
    const int step = white ? 8 : -8;
    // Capture offsets in generation order, and the pawns each may leave from (a step
    // to the file on the left needs a pawn off file a, to the right off file h).
    const std::array<int, 2> offsets = white ? std::array{7, 9} : std::array{-7, -9};
    const std::array<Bitboard, 2> on_board =
        white ? std::array{~FILE_A_BB, ~FILE_H_BB} : std::array{~FILE_H_BB, ~FILE_A_BB};
    const Bitboard double_rank = white ? RANK_2_BB : RANK_7_BB;
    const Bitboard promotion_rank = white ? RANK_7_BB : RANK_2_BB;
    const Bitboard ep_rank = white ? RANK_5_BB : RANK_4_BB;
    const Bitboard ep_targets = ep_files(board.flags) << (white ? SQ_A6 : SQ_A3);
    const Bitboard pawns = board.bitboards[make_piece(sides.us, PAWN)];

    // For each kind of pawn move, the pawns that can make it.
    std::array<Bitboard, 2> captures, ep_from;
    for (std::size_t i = 0; i < 2; ++i) {
        const Bitboard from = pawns & on_board[i];
        captures[i] = from & shift_by(sides.enemy & limits.targets, -offsets[i]);
        ep_from[i] = from & ep_rank & shift_by(ep_targets, -offsets[i]);
    }
    const Bitboard empty = ~sides.occupied;
    Bitboard single = pawns & shift_by(empty, -step);
    Bitboard twice = single & double_rank & shift_by(empty & limits.targets, -2 * step);
    single &= shift_by(limits.targets, -step);
    // A pinned pawn keeps the moves along its pin.
    for (Bitboard b = pawns & limits.pinned; b;) {
        const Square s = pop_lsb(b);
        const Bitboard line = SQUARE_PAIRS.line[limits.king][s];
        const Bitboard ahead = shift_by(square_bb(s), step);
        if (!(line & ahead)) {
            single &= ~square_bb(s);
            twice &= ~square_bb(s);
        }
        for (std::size_t i = 0; i < 2; ++i)
            if (!(line & shift_by(square_bb(s), offsets[i]))) captures[i] &= ~square_bb(s);
    }

    // Most pawns can only step forward; the others take the slower road.
    const Bitboard unusual =
        captures[0] | captures[1] | ep_from[0] | ep_from[1] | (pawns & promotion_rank);
    for (Bitboard b = pawns; b;) {
        const Square s = pop_lsb(b);
        if (!contains(unusual, s)) {
            out =
                append_if(out, ChessMove(s, Square((s + step) & 63), NORMAL), contains(single, s));
            out = append_if(out, ChessMove(s, Square((s + 2 * step) & 63), DOUBLE_STEP),
                            contains(twice, s));
            continue;
        }
        if (contains(promotion_rank, s)) {
            for (std::size_t i = 0; i < 2; ++i) {
                if (contains(captures[i], s)) out = push_promotions(s, s + offsets[i], out);
                if (contains(ep_from[i], s))
                    out = append_if(out, new_move(s, s + offsets[i], EN_PASSANT), true);
            }
            if (contains(single, s)) out = push_promotions(s, s + step, out);
            continue;
        }
        for (std::size_t i = 0; i < 2; ++i) {
            const Square t = Square((s + offsets[i]) & 63);
            out = append_if(out, ChessMove(s, t, NORMAL), contains(captures[i], s));
            out = append_if(out, ChessMove(s, t, EN_PASSANT), contains(ep_from[i], s));
        }
        out = append_if(out, ChessMove(s, Square((s + step) & 63), NORMAL), contains(single, s));
        out = append_if(out, ChessMove(s, Square((s + 2 * step) & 63), DOUBLE_STEP),
                        contains(twice, s));
    }
    en_passant = (ep_from[0] | ep_from[1]) != 0;
    return out;
}

ChessMove* slider_moves(const SliderTables& tables, PieceKind kind, const Board& board,
                        const Sides& sides, const Limits& limits, ChessMove* out) {
    const Bitboards& bb = board.bitboards;
    Bitboard sliders = bb[make_piece(sides.us, kind)] | bb[make_piece(sides.us, QUEEN)];
    const std::array<Bitboard, SQUARE_NB>& rays = kind == ROOK ? ROOK_RAYS : BISHOP_RAYS;
    while (sliders) {
        const Square s = pop_lsb(sliders);
        // Walled in by its own pieces on every line (as most are early in a game): no
        // lookup needed.
        if (!(rays[s] & KING_ATTACKS[s] & ~sides.own)) continue;
        for (Bitboard targets =
                 tables.attacks(kind, s, sides.occupied) & ~sides.own & limits.reach(s);
             targets;)
            out = append_if(out, ChessMove(s, pop_lsb(targets), NORMAL), true);
    }
    return out;
}

// The moves of everything but the king, in generation order; sets `en_passant` when an
// en-passant capture is among them.
ChessMove* piece_moves(const SliderTables& tables, const Board& board, const Sides& sides,
                       const Limits& limits, bool& en_passant, ChessMove* out) {
    const Bitboards& bb = board.bitboards;
    // A pinned knight has no move along its pin.
    out = leaper_moves(bb[make_piece(sides.us, KNIGHT)] & ~limits.pinned,
                       ~sides.own & limits.targets, KNIGHT_STEPS, out);
    out = pawn_moves(board, sides, limits, en_passant, out);
    out = slider_moves(tables, ROOK, board, sides, limits, out);
    return slider_moves(tables, BISHOP, board, sides, limits, out);
}

// Without the popcount instruction of newer processors.
constexpr bool is_single(Bitboard b) { return b && !(b & (b - 1)); }

// Where the filter's verdict follows from pins and checks: one king of the side to
// move and no square claimed by two bitboards. Elsewhere every move is made and tested.
bool has_plain_placement(const Bitboards& bb, Color us) {
    const Bitboard kings = bb[make_piece(us, KING)];
    Bitboard seen = 0, shared = 0;
    for (Bitboard b : bb) {
        shared |= seen & b;
        seen |= b;
    }
    return is_single(kings) && !shared;
}

// Keeps the moves that pass the make, test and unmake filter; `all` says whether every
// move needs it, or only the en-passant captures.
void filter_by_making(const SliderTables& tables, Board& board, MoveList& moves, bool all) {
    reserve_history(board);
    std::size_t kept = 0;
    for (ChessMove m : moves) {
        moves.begin()[kept] = m;
        kept += (!all && m.flag() != EN_PASSANT) || keeps_king_safe(tables, board, m);
    }
    moves.resize_down(kept);
}

}  // namespace

void pseudo_legal_moves(const SliderTables& tables, const Board& board, MoveList& moves) {
    const Sides sides = sides_of(board);
    ChessMove* out = reserve_for(moves, sides.own, false);
    out = leaper_moves(board.bitboards[make_piece(sides.us, KING)], ~sides.own, KING_STEPS, out);
    if (const OpenCastling open = open_castling(board, sides))
        out = castling_moves(tables, board, sides, open, std::nullopt, out);
    bool en_passant;
    out = piece_moves(tables, board, sides, Limits{}, en_passant, out);
    moves.resize_up_to(out);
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
    const Bitboards& bb = board.bitboards;
    const Sides sides = sides_of(board);
    const Color us = sides.us, them = ~us;
    const Bitboard king_bb = bb[make_piece(us, KING)];
    if (!has_plain_placement(bb, us)) {
        pseudo_legal_moves(tables, board, moves);
        if (king_bb) filter_by_making(tables, board, moves, true);  // else no king to expose
        return;
    }

    // One king, and every square held by at most one piece: here the verdicts of
    // making, testing and unmaking each move follow from checks and pins, so that only
    // legal moves are generated, in the order of the pseudo-legal list. Only
    // en-passant captures, which take a piece off another square, are still made and
    // tested.
    ChessMove* out = reserve_for(moves, sides.own, true);
    const Square king = lsb(king_bb);
    const std::size_t t = make_piece(them, PAWN);
    const Bitboard occupied = sides.occupied;
    const Bitboard rook_like = bb[t + ROOK] | bb[t + QUEEN];
    const Bitboard bishop_like = bb[t + BISHOP] | bb[t + QUEEN];

    // Checkers, and the enemy sliders that would check but for one piece between (the
    // snipers). Slider lookups only for sliders on the king's lines.
    Bitboard checkers = (KNIGHT_ATTACKS[king] & bb[t + KNIGHT]) |
                        (PAWN_ATTACKS[us][king] & bb[t + PAWN]) |
                        (KING_ATTACKS[king] & bb[t + KING]);
    Bitboard snipers = 0;
    if (const Bitboard aligned = ROOK_RAYS[king] & rook_like) {
        checkers |= tables.attacks(ROOK, king, occupied) & aligned;
        snipers |= tables.attacks(ROOK, king, sides.enemy) & aligned;
    }
    if (const Bitboard aligned = BISHOP_RAYS[king] & bishop_like) {
        checkers |= tables.attacks(BISHOP, king, occupied) & aligned;
        snipers |= tables.attacks(BISHOP, king, sides.enemy) & aligned;
    }

    out = safe_king_steps(tables, board, sides, king, out);
    // Castling tests every square the king crosses and lands on.
    if (const OpenCastling open = open_castling(board, sides))
        out = castling_moves(tables, board, sides, open, checkers != 0, out);

    Limits limits;
    limits.king = king;
    if (checkers) {
        // Two checkers leave the king's own moves only; one can be taken or blocked.
        if (!is_single(checkers)) {
            moves.resize_up_to(out);
            return;
        }
        limits.targets = checkers | SQUARE_PAIRS.between[king][lsb(checkers)];
    }
    // Own pieces that alone stand between the king and a sniper are pinned.
    while (snipers) {
        const Bitboard blockers = SQUARE_PAIRS.between[king][pop_lsb(snipers)] & occupied;
        if (is_single(blockers) && (blockers & sides.own)) limits.pinned |= blockers;
    }
    bool en_passant = false;
    out = piece_moves(tables, board, sides, limits, en_passant, out);
    moves.resize_up_to(out);
    if (en_passant) filter_by_making(tables, board, moves, false);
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
