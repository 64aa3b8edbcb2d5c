// A slow, literal model of the chess rules of this module, used as the oracle of the
// play target: making a move (with the keys it toggles), the attacked-square test by
// ray walks, and pseudo-legal generation in the module's fixed order. It shares only
// the vocabulary types with the core, never its tables or helpers.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "base/types.hpp"
#include "chess_move/chess_move.hpp"
#include "zobrist/zobrist.hpp"

namespace model {

using vorlin::Bitboard;
using vorlin::PositionFlags;
using Planes = std::array<Bitboard, 12>;

constexpr int file(int s) { return s & 7; }
constexpr int rank(int s) { return s >> 3; }
constexpr int distance(int a, int b) { return file(a) > file(b) ? file(a) - file(b) : file(b) - file(a); }
constexpr bool on_board(int s) { return s >= 0 && s < 64; }
constexpr bool has(Bitboard b, int s) { return (b >> s) & 1; }
constexpr Bitboard bit(int s) { return Bitboard{1} << s; }

constexpr PositionFlags WHITE_TO_MOVE = 1, CASTLE_WK = 2, CASTLE_WQ = 4, CASTLE_BK = 8,
                        CASTLE_BQ = 16;

inline Bitboard side(const Planes& bb, int color) {
    Bitboard b = 0;
    for (int k = 0; k < 6; ++k) b |= bb[std::size_t(6 * color + k)];
    return b;
}

// What making a move does: the new position, the mask of changed bitboards and the
// XOR of every key toggled on the way (a key toggled twice cancels).
struct Made {
    Planes bitboards;
    PositionFlags flags;
    std::uint16_t changed;
    std::uint64_t keys64;
    std::uint16_t keys16;
};

// `from` must hold a piece. A diagonal pawn step onto a square without an enemy piece
// takes the other colour's pawn on the square behind, as seen by the side to move.
inline Made make(const Planes& bb_in, PositionFlags flags, vorlin::ChessMove m,
                 const vorlin::ZobristTables& keys) {
    Made r{bb_in, flags, 0, 0, 0};
    Planes& bb = r.bitboards;
    auto toggle = [&](int index) {
        r.keys64 ^= keys.keys64[std::size_t(index)];
        r.keys16 ^= keys.keys16[std::size_t(index)];
    };
    auto toggle_piece = [&](int p, int s) { toggle(64 * p + s); };
    auto toggle_flag = [&](int b) { toggle(768 + b); };

    const int from = m.from(), to = m.to(), flag = m.flag();
    const bool white = flags & WHITE_TO_MOVE;
    int mover = -1;
    for (int p = 0; p < 12 && mover < 0; ++p)
        if (has(bb[std::size_t(p)], from)) mover = p;
    const int mover_color = mover < 6 ? 0 : 1;
    const bool pawn = mover % 6 == 0;

    int captured = -1, taken = -1, captured_at = to;
    for (int p = 6 * (1 - mover_color); p < 6 * (1 - mover_color) + 6 && captured < 0; ++p)
        if (has(bb[std::size_t(p)], to)) captured = p;
    // With no square behind (a pawn that shares its square with another piece and
    // moves as that piece), nothing is taken.
    if (captured < 0 && pawn && file(from) != file(to) && on_board(white ? to - 8 : to + 8)) {
        captured = mover_color == 0 ? 6 : 0;
        taken = white ? 6 : 0;  // by the side to move, like the square
        captured_at = white ? to - 8 : to + 8;
    } else {
        taken = captured;
    }
    int promoted = -1;
    if (pawn && (rank(to) == 0 || rank(to) == 7) && flag >= 4 && flag <= 7)
        promoted = flag + mover - 3;
    int castle_rook = -1;
    if (mover % 6 == 5 && file(from) == 4 && (file(to) == 2 || file(to) == 6))
        castle_rook = mover - 2;

    r.changed = std::uint16_t(1u << mover);
    for (int p : {captured, castle_rook, promoted})
        if (p >= 0) r.changed = std::uint16_t(r.changed | 1u << p);

    Bitboard& own = bb[std::size_t(mover)];
    own &= ~bit(from);
    own |= bit(to);
    toggle_piece(mover, from);
    toggle_piece(mover, to);

    if (taken >= 0) {
        bb[std::size_t(taken)] &= ~bit(captured_at);
        toggle_piece(taken, captured_at);
    }
    if (castle_rook >= 0) {
        const int base = white ? 0 : 56;
        const bool kingside = file(to) == 6;
        const int rook_from = base + (kingside ? 7 : 0), rook_to = base + (kingside ? 5 : 3);
        Bitboard& rooks = bb[std::size_t(castle_rook)];
        if (has(rooks, rook_from)) {
            rooks &= ~bit(rook_from);
            rooks |= bit(rook_to);
        }
        toggle_piece(castle_rook, rook_from);
        toggle_piece(castle_rook, rook_to);
    }
    if (promoted >= 0) {
        own &= ~bit(to);
        bb[std::size_t(promoted)] |= bit(to);
        toggle_piece(mover, to);
        toggle_piece(promoted, to);
    }

    PositionFlags f = flags;
    const int ep_base = white ? 5 : 13;
    for (int b = ep_base; b < ep_base + 8; ++b)
        if (f & (PositionFlags{1} << b)) toggle_flag(b);
    f &= ~(PositionFlags{0xFFFF} << 5);
    if (mover == 0 && rank(to) == rank(from) + 2) {
        f |= PositionFlags{1} << (13 + file(to));
        toggle_flag(13 + file(to));
    } else if (mover == 6 && rank(from) == rank(to) + 2) {
        f |= PositionFlags{1} << (5 + file(to));
        toggle_flag(5 + file(to));
    }
    auto clear = [&](PositionFlags right, int b) {
        if (f & right) {
            f &= ~right;
            toggle_flag(b);
        }
    };
    if (white) {
        if (mover == 5) clear(CASTLE_WK, 1), clear(CASTLE_WQ, 2);
        if (mover == 3 && from == 7) clear(CASTLE_WK, 1);
        if (mover == 3 && from == 0) clear(CASTLE_WQ, 2);
    } else {
        if (mover == 11) clear(CASTLE_BK, 3), clear(CASTLE_BQ, 4);
        if (mover == 9 && from == 63) clear(CASTLE_BK, 3);
        if (mover == 9 && from == 56) clear(CASTLE_BQ, 4);
    }
    if (captured == 3 && captured_at == 7) clear(CASTLE_WK, 1);
    if (captured == 3 && captured_at == 0) clear(CASTLE_WQ, 2);
    if (captured == 9 && captured_at == 63) clear(CASTLE_BK, 3);
    if (captured == 9 && captured_at == 56) clear(CASTLE_BQ, 4);
    r.flags = f ^ WHITE_TO_MOVE;
    toggle_flag(0);
    return r;
}

// The squares a slider on s reaches, each ray stopping on the first occupied square.
inline Bitboard ray_attacks(int s, Bitboard occupied, bool diagonal) {
    static constexpr int straight[] = {8, -8, 1, -1}, diagonals[] = {9, -9, 7, -7};
    Bitboard out = 0;
    for (int d : diagonal ? diagonals : straight)
        for (int c = s, n = s + d; on_board(n) && distance(n, c) <= 1; c = n, n += d) {
            out |= bit(n);
            if (has(occupied, n)) break;
        }
    return out;
}

inline bool attacked(const Planes& bb, int s, int attacker) {
    const int a = 6 * attacker;
    for (int k : {-17, -15, -6, 10, 17, 15, 6, -10})
        if (on_board(s + k) && distance(s + k, s) <= 2 && has(bb[std::size_t(a + 1)], s + k))
            return true;
    for (int k : attacker == 1 ? std::array{7, 9} : std::array{-7, -9})
        if (on_board(s + k) && distance(s + k, s) <= 1 && has(bb[std::size_t(a)], s + k))
            return true;
    const Bitboard occupied = side(bb, 0) | side(bb, 1);
    if (ray_attacks(s, occupied, false) & (bb[std::size_t(a + 3)] | bb[std::size_t(a + 4)]))
        return true;
    if (ray_attacks(s, occupied, true) & (bb[std::size_t(a + 2)] | bb[std::size_t(a + 4)]))
        return true;
    for (int k : {-9, -8, -7, -1, 1, 7, 8, 9})
        if (on_board(s + k) && distance(s + k, s) <= 1 && has(bb[std::size_t(a + 5)], s + k))
            return true;
    return false;
}

// Pseudo-legal moves: king (then castling), knights, pawns, rook-like, bishop-like.
inline std::vector<vorlin::ChessMove> pseudo_legal(const Planes& bb, PositionFlags flags) {
    using vorlin::ChessMove, vorlin::MoveFlag, vorlin::Square;
    std::vector<ChessMove> out;
    auto add = [&](int from, int to, int flag) {
        out.push_back(ChessMove(Square(from), Square(to), MoveFlag(flag)));
    };
    const int us = flags & WHITE_TO_MOVE ? 0 : 1, them = 1 - us;
    const Bitboard own = side(bb, us), enemy = side(bb, them), occupied = own | enemy;
    auto piece = [&](int kind) { return bb[std::size_t(6 * us + kind)]; };
    auto leaper = [&](Bitboard pieces, std::initializer_list<int> deltas, int max_distance) {
        for (int s = 0; s < 64; ++s) {
            if (!has(pieces, s)) continue;
            for (int d : deltas)
                if (on_board(s + d) && distance(s + d, s) <= max_distance && !has(own, s + d))
                    add(s, s + d, 0);
        }
    };

    leaper(piece(5), {-8, 8, 1, -1, 9, 7, -9, -7}, 1);
    const int home = us == 0 ? 4 : 60;
    if (has(piece(5), home) && !attacked(bb, home, them)) {
        auto free = [&](int s) { return !has(occupied, s) && !attacked(bb, s, them); };
        if ((flags & (us == 0 ? CASTLE_WK : CASTLE_BK)) && free(home + 1) && free(home + 2))
            add(home, home + 2, 3);
        if ((flags & (us == 0 ? CASTLE_WQ : CASTLE_BQ)) && free(home - 1) && free(home - 2) &&
            !has(occupied, home - 3))
            add(home, home - 2, 3);
    }

    leaper(piece(1), {-17, -15, -6, 10, 17, 15, 6, -10}, 2);

    const int step = us == 0 ? 8 : -8;
    const int promotion_rank = us == 0 ? 6 : 1, double_rank = us == 0 ? 1 : 6;
    const int ep_rank = us == 0 ? 4 : 3, ep_base = us == 0 ? 5 : 13;
    for (int s = 0; s < 64; ++s) {
        if (!has(piece(0), s)) continue;
        const bool promotes = rank(s) == promotion_rank;
        for (int c : us == 0 ? std::array{7, 9} : std::array{-7, -9}) {
            const int t = s + c;
            if (!on_board(t) || distance(t, s) > 1) continue;
            if (has(enemy, t)) {
                if (promotes)
                    for (int f = 4; f <= 7; ++f) add(s, t, f);
                else
                    add(s, t, 0);
            }
            if (rank(s) == ep_rank && (flags >> (ep_base + file(t)) & 1)) add(s, t, 1);
        }
        const int t = s + step;
        if (!on_board(t) || has(occupied, t)) continue;
        if (promotes) {
            for (int f = 4; f <= 7; ++f) add(s, t, f);
            continue;
        }
        add(s, t, 0);
        if (rank(s) == double_rank && on_board(t + step) && !has(occupied, t + step))
            add(s, t + step, 2);
    }

    for (bool diagonal : {false, true}) {
        const Bitboard sliders = piece(diagonal ? 2 : 3) | piece(4);
        for (int s = 0; s < 64; ++s) {
            if (!has(sliders, s)) continue;
            const Bitboard targets = ray_attacks(s, occupied, diagonal) & ~own;
            for (int t = 0; t < 64; ++t)
                if (has(targets, t)) add(s, t, 0);
        }
    }
    return out;
}

}  // namespace model
