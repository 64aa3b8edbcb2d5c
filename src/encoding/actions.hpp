// Moves as indices of a policy output, in the two layouts that reinforcement-learning
// code shares. Both see the board from the side to move: a Black move is mirrored top to
// bottom (rank r becomes 7 - r, files stay) before it is encoded, and mirrored back when
// an index is decoded.
//
// AlphaZero's 8 x 8 x 73 = 4672 actions, flattened as PettingZoo's chess_v6 flattens them:
//
//   action = (file * 8 + rank) * 73 + plane        file and rank of the from-square
//   planes  0..55  queen-like moves: (distance - 1) * 8 + direction, the directions in
//                  the order of (file step, rank step) = (-1,-1) (-1,0) (-1,1) (0,-1)
//                  (0,1) (1,-1) (1,0) (1,1)
//   planes 56..63  knight jumps: (-2,-1) (-2,1) (-1,-2) (-1,2) (1,-2) (1,2) (2,-1) (2,1)
//   planes 64..72  under-promotions: 3 * (file step + 1) + (knight, bishop, rook)
//
// A pawn's queen-like move from the seventh rank is its promotion to a queen; castling is
// the king's two-square move.
//
// Leela Chess Zero's 1858 policy entries: the 1792 (from, to) pairs that a queen or a
// knight could travel on an empty board, ordered by from-square and then to-square
// (a1 = 0 ... h8 = 63), then the 66 promotions to queen, rook and bishop of a pawn from
// the seventh rank, by from-file, then to-file, then piece in that order. A promotion
// to a knight is the plain (from, to) entry. Castling is the king's move onto its own
// rook, e1h1 and e1a1, as Leela has numbered it since 2018: a network trained on Leela's
// data puts castling's probability there, not at e1g1 and e1c1, which stay the entries of
// a rook's or a queen's move.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <string_view>

#include "base/types.hpp"
#include "board/castling.hpp"
#include "chess_move/chess_move.hpp"

namespace vorlin {

constexpr int ACTION_PLANE_NB = 73;
constexpr int ACTION_NB = SQUARE_NB * ACTION_PLANE_NB;  // 4672
constexpr int LEELA_PLAIN_NB = 1792;
constexpr int LEELA_NB = 1858;

// A square as the side to move sees it.
constexpr Square relative_square(Square s, Color us) { return us == WHITE ? s : Square(s ^ 56); }

namespace detail {

constexpr int sign(int v) { return (v > 0) - (v < 0); }

// The queen-like direction of a step, 0..7, or -1.
constexpr int queen_direction(int file_step, int rank_step) {
    if (file_step == 0 && rank_step == 0) return -1;
    if (file_step != 0 && rank_step != 0 && file_step != rank_step && file_step != -rank_step)
        return -1;
    const int index = (sign(file_step) + 1) * 3 + (sign(rank_step) + 1);
    return index > 4 ? index - 1 : index;  // the centre, (0, 0), has no direction
}

constexpr std::array<std::array<int, 2>, 8> KNIGHT_JUMPS = {{
    {-2, -1},
    {-2, 1},
    {-1, -2},
    {-1, 2},
    {1, -2},
    {1, 2},
    {2, -1},
    {2, 1},
}};

constexpr int knight_jump(int file_step, int rank_step) {
    for (int i = 0; i < 8; ++i)
        if (KNIGHT_JUMPS[std::size_t(i)][0] == file_step &&
            KNIGHT_JUMPS[std::size_t(i)][1] == rank_step)
            return i;
    return -1;
}

// The queen or knight plane of a (from, to) pair, or -1 when neither piece travels it.
constexpr int travel_plane(Square from, Square to) {
    const int df = file_of(to) - file_of(from), dr = rank_of(to) - rank_of(from);
    if (const int jump = knight_jump(df, dr); jump >= 0) return 56 + jump;
    const int direction = queen_direction(df, dr);
    if (direction < 0) return -1;
    const int distance = df != 0 ? (df < 0 ? -df : df) : (dr < 0 ? -dr : dr);
    return (distance - 1) * 8 + direction;
}

using PairTable = std::array<std::array<std::int8_t, SQUARE_NB>, SQUARE_NB>;

constexpr PairTable make_travel_planes() {
    PairTable t{};
    for (int from = 0; from < SQUARE_NB; ++from)
        for (int to = 0; to < SQUARE_NB; ++to)
            t[std::size_t(from)][std::size_t(to)] =
                std::int8_t(travel_plane(Square(from), Square(to)));
    return t;
}

// The destination of each (from-square, plane) for planes 0..63, or -1 off the board.
using TargetTable = std::array<std::array<std::int8_t, 64>, SQUARE_NB>;

constexpr TargetTable make_plane_targets(const PairTable& planes) {
    TargetTable t{};
    for (auto& row : t) row.fill(-1);
    for (int from = 0; from < SQUARE_NB; ++from)
        for (int to = 0; to < SQUARE_NB; ++to)
            if (const int plane = planes[std::size_t(from)][std::size_t(to)]; plane >= 0)
                t[std::size_t(from)][std::size_t(plane)] = std::int8_t(to);
    return t;
}

}  // namespace detail

inline constexpr detail::PairTable TRAVEL_PLANES = detail::make_travel_planes();
inline constexpr detail::TargetTable PLANE_TARGETS = detail::make_plane_targets(TRAVEL_PLANES);

// A policy entry decoded without the position: its squares in real coordinates and the
// promotion it names (NORMAL when it names none; the queen promotion of a pawn is
// added by the position, see promote_if_pawn).
struct DecodedMove {
    Square from;
    Square to;
    MoveFlag promotion;
};

// vorlin_chess.policy's own index, from White's view whoever moves: a move without
// promotion is from * 64 + to; a promotion to piece q, r, b, n (0..3) onto rank 8
// (colour 0) or rank 1 (colour 1) is 4096 + ((piece * 2 + colour) * 8 + from-file) * 3 +
// (file step + 1). 4288 entries, of which the 16 whose step leaves the board name no
// move. -1 for a promotion that is not a pawn's step from rank 7 to 8 or 2 to 1.
constexpr int ABSOLUTE_POLICY_NB = 64 * 64 + 4 * 2 * 8 * 3;

constexpr int absolute_policy_index(ChessMove m) {
    if (!m.is_promotion()) return m.from() * 64 + m.to();
    const int step = file_of(m.to()) - file_of(m.from());
    const int colour = rank_of(m.to()) == 7 ? 0 : 1;
    const bool forward = colour == 0 ? rank_of(m.from()) == 6 && rank_of(m.to()) == 7
                                     : rank_of(m.from()) == 1 && rank_of(m.to()) == 0;
    if (!forward || step < -1 || step > 1) return -1;
    const int piece = PROMOTE_QUEEN - m.flag();  // q r b n
    return 64 * 64 + ((piece * 2 + colour) * 8 + file_of(m.from())) * 3 + step + 1;
}

// Why a move text has no absolute policy index.
enum class MoveTextFault : std::uint8_t { NONE, NOT_A_MOVE, FROM_SQUARE, TO_SQUARE, PROMOTION };

struct TextPolicyIndex {
    int index;  // valid when fault is NONE
    MoveTextFault fault;
};

// The absolute policy index of a move in coordinate text, given as its characters: four
// (from and to square, lower-case files) or five, the last a promotion letter in either
// case. Nothing is trimmed, and any two squares make a move (no piece is asked for).
constexpr TextPolicyIndex absolute_policy_index(std::u32string_view text) {
    if (text.size() != 4 && text.size() != 5) return {-1, MoveTextFault::NOT_A_MOVE};
    auto square = [&](std::size_t at) {
        const char32_t file = text[at], rank = text[at + 1];
        if (file < 'a' || file > 'h' || rank < '1' || rank > '8') return -1;
        return int(rank - '1') * 8 + int(file - 'a');
    };
    const int from = square(0), to = square(2);
    if (from < 0) return {-1, MoveTextFault::FROM_SQUARE};
    if (to < 0) return {-1, MoveTextFault::TO_SQUARE};
    int flag = NORMAL;
    if (text.size() == 5) {
        flag = promotion_flag(text[4]);
        if (flag < 0) return {-1, MoveTextFault::PROMOTION};
    }
    const int index = absolute_policy_index(ChessMove(Square(from), Square(to), MoveFlag(flag)));
    if (index < 0) return {-1, MoveTextFault::PROMOTION};
    return {index, MoveTextFault::NONE};
}

// The move of an absolute policy index 0 <= index < ABSOLUTE_POLICY_NB; false for the
// promotion slots whose file step leaves the board.
constexpr bool decode_absolute_policy_index(int index, ChessMove& out) {
    assert(index >= 0 && index < ABSOLUTE_POLICY_NB);
    if (index < 64 * 64) {
        out = ChessMove(Square(index / 64), Square(index % 64), NORMAL);
        return true;
    }
    const int step = (index - 64 * 64) % 3, rest = (index - 64 * 64) / 3;
    const int from_file = rest % 8, colour = rest / 8 % 2, piece = rest / 16;
    const int to_file = from_file + step - 1;
    if (to_file < 0 || to_file > 7) return false;
    const int from_rank = colour == 0 ? 6 : 1, to_rank = colour == 0 ? 7 : 0;
    out = ChessMove(make_square(from_file, from_rank), make_square(to_file, to_rank),
                    MoveFlag(PROMOTE_QUEEN - piece));
    return true;
}

// The AlphaZero action of a move of the side `us`, or -1 when no plane describes it.
inline int action_of(ChessMove m, Color us) {
    const Square from = relative_square(m.from(), us), to = relative_square(m.to(), us);
    int plane;
    if (m.flag() >= PROMOTE_KNIGHT && m.flag() <= PROMOTE_ROOK) {
        const int df = file_of(to) - file_of(from);
        if (rank_of(to) != rank_of(from) + 1 || df < -1 || df > 1) return -1;
        plane = 64 + 3 * (df + 1) + (m.flag() - PROMOTE_KNIGHT);
    } else {
        plane = TRAVEL_PLANES[from][to];
        if (plane < 0) return -1;
    }
    return (file_of(from) * 8 + rank_of(from)) * ACTION_PLANE_NB + plane;
}

// The squares of an action; false when it leaves the board or under-promotes from
// another rank than the seventh. Needs 0 <= action < ACTION_NB.
inline bool decode_action(int action, Color us, DecodedMove& out) {
    assert(action >= 0 && action < ACTION_NB);
    const int cell = action / ACTION_PLANE_NB, plane = action % ACTION_PLANE_NB;
    const Square from = make_square(cell / 8, cell % 8);
    int to;
    MoveFlag promotion = NORMAL;
    if (plane < 64) {
        to = PLANE_TARGETS[from][std::size_t(plane)];
    } else {
        const int file = file_of(from) + (plane - 64) / 3 - 1;  // only pawns of the 7th rank
        to = file >= 0 && file < 8 && rank_of(from) == 6 ? make_square(file, 7) : -1;
        promotion = MoveFlag(PROMOTE_KNIGHT + (plane - 64) % 3);
    }
    if (to < 0) return false;
    out = {relative_square(from, us), relative_square(Square(to), us), promotion};
    return true;
}

// The Leela entry of a move of the side `us`, or -1 when the layout has none. A move
// flagged CASTLING counts as the king's move onto its rook.
int leela_of(ChessMove m, Color us);

// The squares of a Leela entry. Needs 0 <= index < LEELA_NB.
DecodedMove decode_leela(int index, Color us);

// The move a decoded entry stands for in a position: a pawn reaching the last rank with
// no promotion named promotes to `implied` (a queen for AlphaZero, a knight for Leela).
inline ChessMove promote_if_pawn(const Bitboards& bb, const DecodedMove& d, MoveFlag implied) {
    MoveFlag flag = d.promotion;
    if (flag == NORMAL && contains(bb[W_PAWN] | bb[B_PAWN], d.from) &&
        contains(RANK_1_BB | RANK_8_BB, d.to))
        flag = implied;
    return ChessMove(d.from, d.to, flag);
}

// The castling rule of the side to move whose king goes from `from` to `to` (king_to,
// or with `onto_rook` rook_from), when the position allows it: the king stands at home
// and the right is still there, as the generator requires. Null otherwise.
inline const CastlingRule* castling_in(const Bitboards& bb, PositionFlags flags, Square from,
                                       Square to, bool onto_rook) {
    const Color us = side_to_move(flags);
    for (const CastlingRule& rule : castling_rules(us))
        if (from == rule.king_from && to == (onto_rook ? rule.rook_from : rule.king_to) &&
            (flags & rule.right) && contains(bb[make_piece(us, KING)], from))
            return &rule;
    return nullptr;
}

// The Leela entry of a move of the side to move in a position; castling, flagged so or
// recognised from the position (a move given as text carries no flag), gets the king's
// move onto its rook. -1 when the layout has no entry.
inline int leela_index_in(const Bitboards& bb, PositionFlags flags, ChessMove m) {
    if (!m.is_promotion())
        if (const CastlingRule* rule = castling_in(bb, flags, m.from(), m.to(), false))
            m = ChessMove(rule->king_from, rule->king_to, CASTLING);
    return leela_of(m, side_to_move(flags));
}

// The move of a Leela entry in a position: the king's move onto its rook is castling
// (e1g1, e1c1) where the position allows castling, and a pawn reaching the last rank by
// a plain entry promotes to a knight. Needs 0 <= index < LEELA_NB.
inline ChessMove leela_move_in(const Bitboards& bb, PositionFlags flags, int index) {
    const DecodedMove d = decode_leela(index, side_to_move(flags));
    if (d.promotion == NORMAL)
        if (const CastlingRule* rule = castling_in(bb, flags, d.from, d.to, true))
            return ChessMove(rule->king_from, rule->king_to, NORMAL);
    return promote_if_pawn(bb, d, PROMOTE_KNIGHT);
}

}  // namespace vorlin
