#include "move_generator/move_generator.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

#include "board/castling.hpp"
#include "board/make_move.hpp"
#include "move_generator/placement.hpp"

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

// The generators are written once for each side to move, so that every shift and rank
// that depends on the colour is a constant.

// Two words, the union worked out where it is used: passed by value, the sides travel
// in two registers, not through the caller's stack.
struct Sides {
    Bitboard own, enemy;
    Bitboard occupied() const { return own | enemy; }
};

template <Color Us>
Sides sides_of(const Bitboards& bb) {
    const Bitboard own = color_bb(bb, Us), enemy = color_bb(bb, ~Us);
    return {own, enemy};
}

// The number of squares in a set, without the popcount instruction of newer processors.
constexpr std::size_t count_squares(Bitboard b) {
    b -= (b >> 1) & 0x5555555555555555ULL;
    b = (b & 0x3333333333333333ULL) + ((b >> 2) & 0x3333333333333333ULL);
    b = (b + (b >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return std::size_t((b * 0x0101010101010101ULL) >> 56);
}

// Room for every move the side to move could have, so that the generators append
// without checks: a square's pieces (several, where bitboards overlap) make at most 8
// king steps, 8 knight moves, 12 pawn moves (promotions) and 27 moves along lines and
// diagonals; castling adds two. One slot more takes the last move written but not kept
// (see append_if). Returns where the appending starts.
ChessMove* reserve_for(MoveList& moves, Bitboard own) {
    moves.reserve_more((8 + 8 + 12 + 27) * count_squares(own) + 2 + 1);
    return moves.end();
}

// The room for legal moves in a plain placement, without counting the pieces: the
// list is empty (legal_moves cleared it), and its inline buffer is large enough.
ChessMove* reserve_for_plain(MoveList& moves) {
    static_assert(MOST_PLAIN_MOVES + 8 <= MoveList::INLINE_CAPACITY);
    moves.reserve_more(MOST_PLAIN_MOVES + 8);
    return moves.end();
}

// The generators append through a cursor and return its new place: kept in a register,
// it need not be stored after every move. The move is written either way, and kept
// only when `keep` holds, without a branch.
ChessMove* append_if(ChessMove* out, ChessMove m, bool keep) {
    *out = m;
    return out + keep;
}

// The move from s by `offset`: the pair of squares s | s << 6 plus a constant, without
// a wrap to keep the target on the board. Right for every move that is kept (its target
// lies on the board); a move written but not kept may come out as anything.
constexpr ChessMove step_move(Square s, int offset, MoveFlag flag) {
    const unsigned pair = unsigned(s) | unsigned(s) << 6;
    return ChessMove(std::uint16_t(pair + unsigned(offset) * 64 + unsigned(flag) * 4096));
}

// What legal generation lets the pieces other than the king do: reach only `targets`
// (the checker and the squares between it and the king, when in check), and a pinned
// piece only its line through the king. Pseudo-legal generation has no limits. Two
// words, like Sides; the king is found again where a pin needs it.
struct Limits {
    Bitboard targets = ~Bitboard{0};
    Bitboard pinned = 0;
};

// The king that the pieces in `Limits::pinned` are pinned to: looked up only where a
// pinned piece is met.
template <Color Us>
Square pinning_king(const Bitboards& bb) {
    return lsb(bb[make_piece(Us, KING)]);
}

// A leaper's moves to the squares in `targets`, a set within its reach, in the order
// of its steps, without a test per step. Turned by the leaper's square (the square a
// step d lands on at bit d modulo 64), the eight steps land on eight fixed bits, which
// a step off the board or round its side never reaches: no two steps differ by 64,
// and a square reached in one step is reached by no other. A multiplier gathers those
// bits into the top byte, a different byte for every subset, and the byte picks a row:
// the offsets from s | s << 6 of the steps kept, in step order, and how many there
// are. All eight slots of a row are written, the moves kept first: within the room
// reserve_for keeps for one piece, and within the slots reserve_for_plain keeps past
// the last move.
struct alignas(64) StepRows {
    std::array<std::array<std::uint16_t, 8>, 256> offsets;  // a row to a 16-byte slot
    std::array<std::uint8_t, 256> count;
    Bitboard magic;
};

constexpr StepRows make_step_rows(const std::array<int, 8>& deltas, Bitboard magic) {
    StepRows rows{{}, {}, magic};
    std::array<bool, 256> used{};
    for (unsigned kept = 0; kept < 256; ++kept) {
        Bitboard turned = 0;
        std::uint8_t n = 0;
        std::array<std::uint16_t, 8> offsets{};
        for (std::size_t i = 0; i < 8; ++i) {
            if (!((kept >> i) & 1)) continue;
            turned |= Bitboard{1} << (unsigned(deltas[i]) & 63);
            offsets[n++] = std::uint16_t(unsigned(deltas[i]) * 64);
        }
        const std::size_t row = std::size_t((turned * magic) >> 56);
        if (used[row]) throw "two subsets of the steps share a row";
        used[row] = true;
        rows.offsets[row] = offsets;
        rows.count[row] = n;
    }
    return rows;
}

// Multipliers found by a seeded random search for one that keeps the 256 subsets apart.
inline constexpr StepRows KING_ROWS = make_step_rows(KING_DELTAS, 0x0220041806060331ULL);
inline constexpr StepRows KNIGHT_ROWS = make_step_rows(KNIGHT_DELTAS, 0x0010040001024024ULL);

// Eight moves in one vector: the row plus s | s << 6 in every lane.
using MoveLanes = std::uint16_t __attribute__((vector_size(16)));

ChessMove* write_steps(Square s, const StepRows& rows, Bitboard targets, ChessMove* out) {
    const std::size_t row = std::size_t((std::rotr(targets, s) * rows.magic) >> 56);
    MoveLanes lanes;
    std::memcpy(&lanes, rows.offsets[row].data(), sizeof lanes);
    lanes += std::uint16_t(unsigned(s) | unsigned(s) << 6);
    std::memcpy(static_cast<void*>(out), &lanes, sizeof lanes);
    return out + rows.count[row];
}

ChessMove* king_steps(Square king, Bitboard targets, ChessMove* out) {
    return write_steps(king, KING_ROWS, KING_ATTACKS[king] & targets, out);
}

ChessMove* knight_moves(Bitboard knights, Bitboard targets, ChessMove* out) {
    while (knights) {
        const Square s = pop_lsb(knights);
        out = write_steps(s, KNIGHT_ROWS, KNIGHT_ATTACKS[s] & targets, out);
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

// More than `n` squares in the set, without the popcount instruction.
constexpr bool more_than(int n, Bitboard b) {
    for (int i = 0; i < n; ++i) b &= b - 1;
    return b != 0;
}

// What the generator looks up on the king's square, in one cache line: the squares a
// knight, king, rook or bishop would attack from it (the king's steps, and the lines
// its checks and pins come from), and where the enemy knights, kings and sliders must
// stand to attack a square it may step to or, from its home square, cross when castling.
struct alignas(64) KingSquare {
    Bitboard steps, knight_checks, rook_rays, bishop_rays;
    Bitboard knights, kings, rook_like, bishop_like;  // the zone
};

constexpr std::array<KingSquare, SQUARE_NB> make_king_squares() {
    std::array<KingSquare, SQUARE_NB> squares{};
    for (int k = 0; k < SQUARE_NB; ++k) {
        KingSquare& ks = squares[std::size_t(k)];
        ks.steps = KING_ATTACKS[std::size_t(k)];
        ks.knight_checks = KNIGHT_ATTACKS[std::size_t(k)];
        ks.rook_rays = ROOK_RAYS[std::size_t(k)];
        ks.bishop_rays = BISHOP_RAYS[std::size_t(k)];
        Bitboard area = ks.steps;
        for (const CastlingRule& rule : CASTLING_RULES)
            if (rule.king_from == k) area |= rule.must_not_be_attacked;
        ks.knights = knight_attacks(area);
        ks.kings = king_attacks(area);
        for (Bitboard b = area; b;) {
            const Square s = pop_lsb(b);
            ks.rook_like |= ROOK_RAYS[s];
            ks.bishop_like |= BISHOP_RAYS[s];
        }
    }
    return squares;
}

inline constexpr std::array<KingSquare, SQUARE_NB> KING_SQUARES = make_king_squares();

// Which of the squares in `wanted` (the king's, see KingSquare) the side not to move
// attacks, the sliders' rays ending on `occupied`. A single square is tested on its own,
// most often without a slider lookup; for more, the pawns' attacks at once and a lookup
// for each knight, king and slider in the zone. Every slider in the zone is looked up:
// a test first of whether its lines meet a square still in doubt would skip few lookups
// and is often mispredicted.
template <Color Us>
Bitboard attacked_among(const SliderTables& tables, const Bitboards& bb, Square king,
                        Bitboard wanted, Bitboard occupied) {
    Bitboard attacked = 0;
    if (!more_than(1, wanted)) {
        const Attackers enemy(bb, ~Us);
        for (Bitboard b = wanted; b;) {
            const Square s = pop_lsb(b);
            if (enemy.attack(tables, s, occupied)) attacked |= square_bb(s);
        }
        return attacked;
    }
    const std::size_t t = make_piece(~Us, PAWN);
    const KingSquare& zone = KING_SQUARES[king];
    attacked = pawn_attacks(~Us, bb[t]);
    for (Bitboard b = bb[t + KNIGHT] & zone.knights; b;) attacked |= KNIGHT_ATTACKS[pop_lsb(b)];
    for (Bitboard b = bb[t + KING] & zone.kings; b;) attacked |= KING_ATTACKS[pop_lsb(b)];
    for (Bitboard b = (bb[t + ROOK] | bb[t + QUEEN]) & zone.rook_like; b;)
        attacked |= tables.attacks(ROOK, pop_lsb(b), occupied);
    for (Bitboard b = (bb[t + BISHOP] | bb[t + QUEEN]) & zone.bishop_like; b;)
        attacked |= tables.attacks(BISHOP, pop_lsb(b), occupied);
    return wanted & attacked;
}

// Castling moves whose right is held and whose squares between king and rook are empty;
// the rest of the tests are left to the callers. Cheap, and it rules out castling in
// almost every position. The tests are joined bitwise, not by short circuit: whether a
// right is held, its squares are empty and its path is safe changes from one position of
// a search to the next, so a branch on each is often mispredicted.
struct OpenCastling {
    bool kingside, queenside;
    explicit operator bool() const { return kingside | queenside; }
};

template <Color Us>
OpenCastling open_castling(const Board& board, const Sides& sides) {
    const std::span<const CastlingRule, 2> rules = castling_rules(Us);
    auto open = [&](const CastlingRule& rule) {
        return bool(bool(board.flags & rule.right) & !(sides.occupied() & rule.must_be_empty));
    };
    return {open(rules[0]), open(rules[1])};
}

// Castling for pseudo-legal generation: every test made here, on the position as it
// stands, for whatever kings the side has.
template <Color Us>
ChessMove* castling_moves(const SliderTables& tables, const Board& board, const Sides& sides,
                          OpenCastling open, ChessMove* out) {
    const std::span<const CastlingRule, 2> rules = castling_rules(Us);
    const Bitboards& bb = board.bitboards;
    const Square home = rules[0].king_from;  // both rules start from the same square
    if (!contains(bb[make_piece(Us, KING)], home)) return out;
    const Attackers enemy(bb, ~Us);
    auto attacked = [&](Square s) { return enemy.attack(tables, s, sides.occupied()); };
    if (attacked(home)) return out;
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

// The king's steps of legal generation: the squares it steps to must be free of attack
// once it has left its square (or a slider's ray through it would stop short of the
// square behind); a piece the king takes does not attack its own square. Also says which
// castling moves have a right, empty squares and a path free of attack (bit 0 kingside,
// bit 1 queenside), for the caller to write once it knows the king is not in check. A ray
// through the home square on to a castling square would give check, which rules castling
// out anyway.
struct KingSteps {
    ChessMove* end;
    unsigned castling;
};

template <Color Us>
KingSteps safe_king_steps(const SliderTables& tables, const Board& board, const Sides& sides,
                          Square king, ChessMove* out) {
    const std::span<const CastlingRule, 2> rules = castling_rules(Us);
    const Bitboard free = KING_SQUARES[king].steps & ~sides.own;
    // The squares that matter: the king's steps, and the paths of the castling moves
    // still open (rarely any, past the opening).
    Bitboard wanted = free;
    OpenCastling open{false, false};
    if ((board.flags & (rules[0].right | rules[1].right)) && king == rules[0].king_from) {
        open = open_castling<Us>(board, sides);
        if (open.kingside) wanted |= rules[0].must_not_be_attacked;
        if (open.queenside) wanted |= rules[1].must_not_be_attacked;
    }
    if (!wanted) return {out, 0};
    const Bitboard attacked = attacked_among<Us>(tables, board.bitboards, king, wanted,
                                                 sides.occupied() ^ square_bb(king));
    out = king_steps(king, free & ~attacked, out);
    if (!open) return {out, 0};
    return {out, unsigned(open.kingside & !(attacked & rules[0].must_not_be_attacked)) |
                     unsigned(open.queenside & !(attacked & rules[1].must_not_be_attacked)) << 1};
}

// The castling moves safe_king_steps found open (see there), when not in check.
template <Color Us>
ChessMove* safe_castling(unsigned castling, bool in_check, ChessMove* out) {
    const std::span<const CastlingRule, 2> rules = castling_rules(Us);
    for (std::size_t i = 0; i < 2; ++i)
        out = append_if(out, ChessMove(rules[i].king_from, rules[i].king_to, CASTLING),
                        ((castling >> i) & 1) & !in_check);
    return out;
}

constexpr Bitboard shift_by(Bitboard b, int offset) {
    return offset >= 0 ? b << offset : b >> -offset;
}

// The pawn geometry of one side.
template <Color Us>
struct PawnRules {
    static constexpr int STEP = Us == WHITE ? 8 : -8;
    // Capture offsets in generation order, and the pawns each may leave from (a step to
    // the file on the left needs a pawn off file a, to the right off file h).
    static constexpr std::array<int, 2> CAPTURE =
        Us == WHITE ? std::array{7, 9} : std::array{-7, -9};
    static constexpr std::array<Bitboard, 2> CAN_TAKE =
        Us == WHITE ? std::array{~FILE_A_BB, ~FILE_H_BB} : std::array{~FILE_H_BB, ~FILE_A_BB};
    static constexpr Bitboard DOUBLE_RANK = Us == WHITE ? RANK_2_BB : RANK_7_BB;
    static constexpr Bitboard PROMOTION_RANK = Us == WHITE ? RANK_7_BB : RANK_2_BB;
    static constexpr Bitboard EP_RANK = Us == WHITE ? RANK_5_BB : RANK_4_BB;
    static constexpr Square EP_TARGET_RANK = Us == WHITE ? SQ_A6 : SQ_A3;
    static_assert(!(EP_RANK & PROMOTION_RANK), "no en-passant capture promotes");
};

// For each kind of pawn move, the pawns that can make it.
struct PawnSets {
    std::array<Bitboard, 2> captures, en_passant;  // by capture offset
    Bitboard single, twice;
};

// A pinned pawn keeps the moves along its pin.
template <Color Us>
void keep_along_pins(PawnSets& p, Bitboard pinned, Square king) {
    using R = PawnRules<Us>;
    while (pinned) {
        const Square s = pop_lsb(pinned);
        const Bitboard line = SQUARE_PAIRS.line[king][s], off = ~square_bb(s);
        if (!(line & shift_by(square_bb(s), R::STEP))) {
            p.single &= off;
            p.twice &= off;
        }
        for (std::size_t i = 0; i < 2; ++i)
            if (!(line & shift_by(square_bb(s), R::CAPTURE[i]))) p.captures[i] &= off;
    }
}

// En-passant captures are left out of the limits: the legal filter makes and tests each.
template <Color Us>
PawnSets pawn_sets(const Board& board, const Sides& sides, const Limits& limits) {
    using R = PawnRules<Us>;
    const Bitboard pawns = board.bitboards[make_piece(Us, PAWN)];
    const Bitboard ep_targets = ((board.flags >> ep_shift(Us)) & 0xFF) << R::EP_TARGET_RANK;
    PawnSets p;
    for (std::size_t i = 0; i < 2; ++i) {
        const Bitboard from = pawns & R::CAN_TAKE[i];
        p.captures[i] = from & shift_by(sides.enemy & limits.targets, -R::CAPTURE[i]);
        p.en_passant[i] = from & R::EP_RANK & shift_by(ep_targets, -R::CAPTURE[i]);
    }
    const Bitboard empty = ~sides.occupied();
    p.single = pawns & shift_by(empty, -R::STEP);
    p.twice = p.single & R::DOUBLE_RANK & shift_by(empty & limits.targets, -2 * R::STEP);
    p.single &= shift_by(limits.targets, -R::STEP);
    if (pawns & limits.pinned)
        keep_along_pins<Us>(p, pawns & limits.pinned, pinning_king<Us>(board.bitboards));
    return p;
}

ChessMove* promotions(Square from, Square to, ChessMove* out) {
    for (MoveFlag f : {PROMOTE_KNIGHT, PROMOTE_BISHOP, PROMOTE_ROOK, PROMOTE_QUEEN})
        out = append_if(out, ChessMove(from, to, f), true);
    return out;
}

// The pawns on the rank before promotion: each capture and the push as four promotions.
template <Color Us>
ChessMove* promoting_pawn_moves(Bitboard pawns, const PawnSets& p, ChessMove* out) {
    using R = PawnRules<Us>;
    while (pawns) {
        const Square s = pop_lsb(pawns);
        for (std::size_t i = 0; i < 2; ++i)
            if (contains(p.captures[i], s)) out = promotions(s, Square(s + R::CAPTURE[i]), out);
        if (contains(p.single, s)) out = promotions(s, Square(s + R::STEP), out);
    }
    return out;
}

// The pawns between the double-step rank and the rank before promotion, where every
// en-passant capture starts: a pawn that cannot take moves by its single push alone.
template <Color Us>
ChessMove* middle_pawn_moves(Bitboard pawns, const PawnSets& p, Bitboard taking, ChessMove* out) {
    using R = PawnRules<Us>;
    while (pawns) {
        const Square s = pop_lsb(pawns);
        if (contains(taking, s)) {
            for (std::size_t i = 0; i < 2; ++i) {
                out =
                    append_if(out, step_move(s, R::CAPTURE[i], NORMAL), contains(p.captures[i], s));
                out = append_if(out, step_move(s, R::CAPTURE[i], EN_PASSANT),
                                contains(p.en_passant[i], s));
            }
            out = append_if(out, step_move(s, R::STEP, NORMAL), contains(p.single, s));
            continue;
        }
        out = append_if(out, step_move(s, R::STEP, NORMAL), true);
    }
    return out;
}

// The pawns on the double-step rank (and on the rank behind it, where a position has
// them): their pushes, after the captures of those that can take. In check the double
// push may block where the single one does not.
template <Color Us>
ChessMove* home_pawn_moves(Bitboard pawns, const PawnSets& p, Bitboard taking, ChessMove* out) {
    using R = PawnRules<Us>;
    while (pawns) {
        const Square s = pop_lsb(pawns);
        if (contains(taking, s))
            for (std::size_t i = 0; i < 2; ++i)
                out =
                    append_if(out, step_move(s, R::CAPTURE[i], NORMAL), contains(p.captures[i], s));
        out = append_if(out, step_move(s, R::STEP, NORMAL), contains(p.single, s));
        out = append_if(out, step_move(s, 2 * R::STEP, DOUBLE_STEP), contains(p.twice, s));
    }
    return out;
}

// The pushes of four pawns side by side on the double-step rank, none of which can take:
// the row of a nibble of single pushes and a nibble of double pushes holds, pawn by pawn,
// the offsets of their moves from s | s << 6 of the group's first square.
template <Color Us>
constexpr StepRows make_push_rows() {
    constexpr unsigned step = unsigned(PawnRules<Us>::STEP);
    StepRows rows{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint8_t n = 0;
        for (unsigned f = 0; f < 4; ++f) {
            if ((i >> f) & 1) rows.offsets[i][n++] = std::uint16_t(f * 65 + step * 64);
            if ((i >> (f + 4)) & 1)
                rows.offsets[i][n++] = std::uint16_t(f * 65 + 2 * step * 64 + DOUBLE_STEP * 4096u);
        }
        rows.count[i] = n;
    }
    return rows;
}

template <Color Us>
inline constexpr StepRows PUSH_ROWS = make_push_rows<Us>();

template <Color Us>
ChessMove* home_pushes(const PawnSets& p, ChessMove* out) {
    constexpr unsigned rank = Us == WHITE ? 8 : 48;
    for (unsigned g = rank; g < rank + 8; g += 4) {
        const std::size_t row = std::size_t(((p.single >> g) & 0xF) | ((p.twice >> g) & 0xF) << 4);
        MoveLanes lanes;
        std::memcpy(&lanes, PUSH_ROWS<Us>.offsets[row].data(), sizeof lanes);
        lanes += std::uint16_t(g * 65);
        std::memcpy(static_cast<void*>(out), &lanes, sizeof lanes);
        out += PUSH_ROWS<Us>.count[row];
    }
    return out;
}

// Pawn by pawn, in three bands of ranks that follow one another in square order: the
// double-step ranks, the middle and the promoting rank for White, the other way round
// for Black. Sets `en_passant` when an en-passant capture is among the moves.
template <Color Us>
ChessMove* pawn_moves(const Board& board, const Sides& sides, const Limits& limits,
                      bool& en_passant, ChessMove* out) {
    using R = PawnRules<Us>;
    const PawnSets p = pawn_sets<Us>(board, sides, limits);
    const Bitboard taking = p.captures[0] | p.captures[1] | p.en_passant[0] | p.en_passant[1];
    const Bitboard movers = p.single | p.twice | taking;
    constexpr Bitboard home = Us == WHITE ? RANK_1_BB | RANK_2_BB : RANK_7_BB | RANK_8_BB;
    constexpr Bitboard middle = RANK_3_BB | RANK_4_BB | RANK_5_BB | RANK_6_BB;
    static_assert(!(R::EP_RANK & ~middle) && !(R::PROMOTION_RANK & (home | middle)));
    // Home pawns that cannot take, all on the double-step rank: written four at a time.
    const bool pushes_only = !(movers & home & (taking | ~R::DOUBLE_RANK));
    if (Us == WHITE) {
        out = pushes_only ? home_pushes<Us>(p, out)
                          : home_pawn_moves<Us>(movers & home, p, taking, out);
        out = middle_pawn_moves<Us>(movers & middle, p, taking, out);
        out = promoting_pawn_moves<Us>(movers & R::PROMOTION_RANK, p, out);
    } else {
        out = promoting_pawn_moves<Us>(movers & R::PROMOTION_RANK, p, out);
        out = middle_pawn_moves<Us>(movers & middle, p, taking, out);
        out = pushes_only ? home_pushes<Us>(p, out)
                          : home_pawn_moves<Us>(movers & home, p, taking, out);
    }
    en_passant = (p.en_passant[0] | p.en_passant[1]) != 0;
    return out;
}

// The squares next to a slider on its lines.
template <class Rays>
constexpr std::array<Bitboard, SQUARE_NB> next_on_lines(const Rays& rays) {
    std::array<Bitboard, SQUARE_NB> next{};
    for (std::size_t s = 0; s < SQUARE_NB; ++s) next[s] = rays[s] & KING_ATTACKS[s];
    return next;
}

inline constexpr std::array<Bitboard, SQUARE_NB> ROOK_NEXT = next_on_lines(ROOK_RAYS);
inline constexpr std::array<Bitboard, SQUARE_NB> BISHOP_NEXT = next_on_lines(BISHOP_RAYS);

template <Color Us, PieceKind Kind>
ChessMove* slider_moves(const SliderTables& tables, const Bitboards& bb, const Sides& sides,
                        const Limits& limits, ChessMove* out) {
    const Bitboard allowed = ~sides.own & limits.targets;
    // A slider needs no lookup when its own pieces wall it in on every line (as most
    // are early in a game) or, in check, when no line of it meets the squares it may
    // go to. One test of the two, chosen once.
    const bool in_check = limits.targets != ~Bitboard{0};
    const std::array<Bitboard, SQUARE_NB>& reach = in_check
                                                       ? (Kind == ROOK ? ROOK_RAYS : BISHOP_RAYS)
                                                       : (Kind == ROOK ? ROOK_NEXT : BISHOP_NEXT);
    for (Bitboard sliders = bb[make_piece(Us, Kind)] | bb[make_piece(Us, QUEEN)]; sliders;) {
        const Square s = pop_lsb(sliders);
        if (!(reach[s] & allowed)) continue;
        Bitboard targets = tables.attacks(Kind, s, sides.occupied()) & allowed;
        if (contains(limits.pinned, s)) targets &= SQUARE_PAIRS.line[pinning_king<Us>(bb)][s];
        while (targets) out = append_if(out, ChessMove(s, pop_lsb(targets), NORMAL), true);
    }
    return out;
}

// Where the appended moves end, and whether an en-passant capture is among them.
struct Appended {
    ChessMove* end;
    bool en_passant;
};

// The moves of everything but the king, in generation order. Sides and limits by value
// and the results returned in registers: the caller need not keep them in memory, nor
// read a flag back after the call.
template <Color Us>
Appended piece_moves(const SliderTables& tables, const Board& board, Sides sides, Limits limits,
                     ChessMove* out) {
    const Bitboards& bb = board.bitboards;
    // A pinned knight has no move along its pin.
    out =
        knight_moves(bb[make_piece(Us, KNIGHT)] & ~limits.pinned, ~sides.own & limits.targets, out);
    bool en_passant;
    out = pawn_moves<Us>(board, sides, limits, en_passant, out);
    out = slider_moves<Us, ROOK>(tables, bb, sides, limits, out);
    return {slider_moves<Us, BISHOP>(tables, bb, sides, limits, out), en_passant};
}

// Without the popcount instruction of newer processors.
constexpr bool is_single(Bitboard b) { return b && !(b & (b - 1)); }

// Both sides' pieces, and whether the placement is plain (see placement_sets).
struct Placement {
    Sides sides;
    bool plain;
};

template <Color Us>
[[gnu::always_inline]] inline Placement placement_of(const Bitboards& bb) {
    const PlacementSets p = placement_sets<Us>(bb);
    return {{p.own, p.enemy}, p.plain};
}

// The pieces giving check, and the limits they and the pins set on the other pieces.
// Snipers are the enemy sliders that see the king through own pieces only: with nothing
// between, a sniper checks; with one own piece between, it pins that piece. Slider
// lookups only for sliders on the king's lines.
template <Color Us>
Limits checks_and_pins(const SliderTables& tables, const Bitboards& bb, const Sides& sides,
                       Square king, Bitboard& checkers) {
    const std::size_t t = make_piece(~Us, PAWN);
    const Bitboard rook_like = bb[t + ROOK] | bb[t + QUEEN];
    const Bitboard bishop_like = bb[t + BISHOP] | bb[t + QUEEN];
    const KingSquare& ks = KING_SQUARES[king];
    checkers = (ks.knight_checks & bb[t + KNIGHT]) | (PAWN_ATTACKS[Us][king] & bb[t + PAWN]) |
               (ks.steps & bb[t + KING]);
    Bitboard snipers = 0;
    if (const Bitboard aligned = ks.rook_rays & rook_like)
        snipers |= tables.attacks(ROOK, king, sides.enemy) & aligned;
    if (const Bitboard aligned = ks.bishop_rays & bishop_like)
        snipers |= tables.attacks(BISHOP, king, sides.enemy) & aligned;
    Limits limits;
    while (snipers) {
        const Square s = pop_lsb(snipers);
        const Bitboard blockers = SQUARE_PAIRS.between[king][s] & sides.occupied();
        if (!blockers)
            checkers |= square_bb(s);
        else if (is_single(blockers) && (blockers & sides.own))
            limits.pinned |= blockers;
    }
    // One checker can be taken or blocked (two leave the king's own moves only, which
    // the caller sees to).
    if (checkers) limits.targets = checkers | SQUARE_PAIRS.between[king][lsb(checkers)];
    return limits;
}

// Keeps the moves that pass the make, test and unmake filter.
void filter_by_making(const SliderTables& tables, Board& board, MoveList& moves) {
    reserve_history(board);
    std::size_t kept = 0;
    for (ChessMove m : moves) {
        moves.begin()[kept] = m;
        kept += keeps_king_safe(tables, board, m);
    }
    moves.resize_down(kept);
}

// The verdict of the make, test and unmake filter on an en-passant capture in a plain
// placement, without making it: the pawn leaves `from` for `to` and takes the enemy piece
// on `to` if there is one, else the enemy pawn behind `to` if there is one; then the
// king must not be attacked.
template <Color Us>
bool en_passant_keeps_king_safe(const SliderTables& tables, const Bitboards& bb, const Sides& sides,
                                Square king, ChessMove m) {
    const std::size_t t = make_piece(~Us, PAWN);
    const Square to = m.to();
    const Bitboard behind = square_bb(Square(Us == WHITE ? to - 8 : to + 8));
    const Bitboard taken = contains(sides.enemy, to) ? square_bb(to) : behind & bb[t];
    const Bitboard occupied = (sides.occupied() & ~square_bb(m.from()) & ~taken) | square_bb(to);
    const Bitboard left = ~taken;  // the enemy pieces still on the board
    const Bitboard queens = bb[t + QUEEN];
    return !(((KNIGHT_ATTACKS[king] & bb[t + KNIGHT]) | (PAWN_ATTACKS[Us][king] & bb[t]) |
              (KING_ATTACKS[king] & bb[t + KING]) |
              (tables.attacks(ROOK, king, occupied) & (bb[t + ROOK] | queens)) |
              (tables.attacks(BISHOP, king, occupied) & (bb[t + BISHOP] | queens))) &
             left);
}

// Keeps the en-passant captures that leave the king safe, and every other move.
template <Color Us>
[[gnu::noinline]] void keep_safe_en_passant(const SliderTables& tables, const Bitboards& bb,
                                            const Sides& sides, Square king, MoveList& moves) {
    std::size_t kept = 0;
    for (ChessMove m : moves) {
        moves.begin()[kept] = m;
        kept +=
            m.flag() != EN_PASSANT || en_passant_keeps_king_safe<Us>(tables, bb, sides, king, m);
    }
    moves.resize_down(kept);
}

template <Color Us>
void pseudo_legal_moves_of(const SliderTables& tables, const Board& board, MoveList& moves) {
    const Sides sides = sides_of<Us>(board.bitboards);
    ChessMove* out = reserve_for(moves, sides.own);
    for (Bitboard kings = board.bitboards[make_piece(Us, KING)]; kings;) {
        const Square king = pop_lsb(kings);
        out = king_steps(king, KING_ATTACKS[king] & ~sides.own, out);
    }
    if (const OpenCastling open = open_castling<Us>(board, sides))
        out = castling_moves<Us>(tables, board, sides, open, out);
    moves.resize_up_to(piece_moves<Us>(tables, board, sides, Limits{}, out).end);
}

// One king, and every square held by at most one piece: here the verdicts of making,
// testing and unmaking each move follow from checks and pins, so that only legal moves
// are generated, in the order of the pseudo-legal list. Only en-passant captures, which
// take a piece off another square, are still tested one by one, on the placement the
// capture would leave. Elsewhere the whole pseudo-legal list goes through the filter.
// Not inlined, so that legal_moves is a test and a jump, and each side's generator has
// only its own registers to save.
template <Color Us>
[[gnu::noinline]] void legal_moves_of(const SliderTables& tables, Board& board, MoveList& moves) {
    moves.clear();
    const Bitboards& bb = board.bitboards;
    const Bitboard king_bb = bb[make_piece(Us, KING)];
    // Where the filter's verdict follows from pins and checks: one king of the side to
    // move and a plain placement. Elsewhere every move is made and tested.
    const Placement placement = placement_of<Us>(bb);
    if (!placement.plain || !is_single(king_bb)) {
        pseudo_legal_moves_of<Us>(tables, board, moves);
        if (king_bb) filter_by_making(tables, board, moves);  // else no king to expose
        return;
    }
    const Sides sides = placement.sides;
    ChessMove* out = reserve_for_plain(moves);
    const Square king = lsb(king_bb);
    // The king's steps before the checks are known, and its castling moves, the only
    // ones that depend on them, written after: the limits pass straight to piece_moves.
    const KingSteps steps = safe_king_steps<Us>(tables, board, sides, king, out);
    Bitboard checkers;
    const Limits limits = checks_and_pins<Us>(tables, bb, sides, king, checkers);
    out = steps.end;
    if (steps.castling) out = safe_castling<Us>(steps.castling, checkers != 0, out);
    Appended appended{out, false};
    if (!checkers || is_single(checkers))
        appended = piece_moves<Us>(tables, board, sides, limits, out);
    moves.resize_up_to(appended.end);
    assert(moves.size() <= MOST_PLAIN_MOVES);
    if (appended.en_passant) keep_safe_en_passant<Us>(tables, bb, sides, king, moves);
}

}  // namespace

void pseudo_legal_moves(const SliderTables& tables, const Board& board, MoveList& moves) {
    if (side_to_move(board.flags) == WHITE)
        pseudo_legal_moves_of<WHITE>(tables, board, moves);
    else
        pseudo_legal_moves_of<BLACK>(tables, board, moves);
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
    if (side_to_move(board.flags) == WHITE)
        legal_moves_of<WHITE>(tables, board, moves);
    else
        legal_moves_of<BLACK>(tables, board, moves);
}

namespace {

// Perft's last ply, one list for all replies: each still the list of a call of
// legal_moves, counted as it comes. Plain: the placement has one piece at most on every
// square and Us is to move (without it, Us means nothing).
template <Color Us, bool Plain>
std::uint64_t count_replies(const SliderTables& tables, Board& board, const MoveList& moves) {
    MoveList replies;
    std::uint64_t nodes = 0;
    for (ChessMove m : moves) {
        if constexpr (Plain)
            make_own_move<Us>(board, m);
        else
            make_move(board, m);
        legal_moves(tables, board, replies);
        nodes += replies.size();
        unmake_move(board);
    }
    return nodes;
}

}  // namespace

std::uint64_t perft(const SliderTables& tables, Board& board, int depth, bool bulk) {
    if (depth == 0) return 1;
    MoveList moves;
    legal_moves(tables, board, moves);
    if (bulk && depth == 1) return moves.size();
    std::uint64_t nodes = 0;
    reserve_history(board);
    if (bulk && depth == 2) {
        // In a plain placement every move the generator gives is one of the side to
        // move's own pieces, so make_own_move makes it as make_move would.
        if (!placement_of<WHITE>(board.bitboards).plain)
            return count_replies<WHITE, false>(tables, board, moves);
        return side_to_move(board.flags) == WHITE
                   ? count_replies<WHITE, true>(tables, board, moves)
                   : count_replies<BLACK, true>(tables, board, moves);
    }
    for (ChessMove m : moves) {
        make_move(board, m);
        nodes += perft(tables, board, depth - 1, bulk);
        unmake_move(board);
    }
    return nodes;
}

}  // namespace vorlin
