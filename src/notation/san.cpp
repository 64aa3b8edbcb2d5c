#include "notation/san.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "board/castling.hpp"
#include "board/make_move.hpp"
#include "rules/rules.hpp"

namespace vorlin {

namespace {

constexpr char PIECE_SAN_LETTERS[PIECE_KIND_NB + 1] = "PNBRQK";

constexpr Bitboard file_bb(int file) { return FILE_A_BB << file; }
constexpr Bitboard rank_bb(int rank) { return RANK_1_BB << (8 * rank); }

bool is_castling(const Board& board, ChessMove m) {
    const Color us = side_to_move(board.flags);
    return contains(board.bitboards[make_piece(us, KING)], m.from()) &&
           std::abs(file_of(m.from()) - file_of(m.to())) > 1;
}

// The placement after m, one of the position's legal moves by a piece of `kind`: the
// board's own bitboards with the mover, its victim and a castling rook moved, and no
// history, hash or flags touched. Enough to see whether m gives check.
Bitboards placement_after(const Bitboards& bb, Color us, ChessMove m, PieceKind kind) {
    Bitboards after = bb;
    const Square from = m.from(), to = m.to();
    const std::size_t ours = make_piece(us, PAWN), theirs = make_piece(~us, PAWN);
    for (std::size_t k = 0; k < PIECE_KIND_NB; ++k) after[theirs + k] &= ~square_bb(to);
    Bitboard& mover = after[ours + kind];
    mover = (mover & ~square_bb(from)) | square_bb(to);
    if (kind == PAWN && m.is_promotion()) {
        mover &= ~square_bb(to);
        after[ours + KNIGHT + std::size_t(m.flag() - PROMOTE_KNIGHT)] |= square_bb(to);
    } else if (kind == PAWN && file_of(from) != file_of(to) && !contains(color_bb(bb, ~us), to)) {
        after[theirs + PAWN] &= ~square_bb(Square(us == WHITE ? to - 8 : to + 8));
    } else if (kind == KING && std::abs(file_of(from) - file_of(to)) > 1) {
        for (const CastlingRule& rule : castling_rules(us))
            if (rule.king_to == to)
                after[ours + ROOK] ^= square_bb(rule.rook_from) | square_bb(rule.rook_to);
    }
    return after;
}

// Whether the side that m, a checking move, leaves to move has no legal reply. The move
// is made and taken back.
bool mates(const SliderTables& tables, Board& board, ChessMove m) {
    MoveList replies;
    replies.reserve_more(256);
    reserve_history(board);
    make_move(board, m);
    try {
        legal_moves(tables, board, replies);
    } catch (...) {
        unmake_move(board);
        throw;
    }
    unmake_move(board);
    return replies.empty();
}

// '+' when m, a legal move by a piece of `kind`, gives check, '#' when it mates, else 0.
// Only a check needs the move made: the replies tell mate from check.
char check_suffix(const SliderTables& tables, Board& board, ChessMove m, PieceKind kind) {
    const Color us = side_to_move(board.flags);
    if (!is_check(tables, placement_after(board.bitboards, us, m, kind), ~us)) return '\0';
    return mates(tables, board, m) ? '#' : '+';
}

}  // namespace

SanText write_san(const SliderTables& tables, Board& board, const MoveList& legal, ChessMove m) {
    SanText san{};
    auto put = [&](char c) { san.chars[san.size++] = c; };
    auto put_square = [&](Square s) {
        put(char('a' + file_of(s)));
        put(char('1' + rank_of(s)));
    };
    const Bitboards& bb = board.bitboards;
    const Color us = side_to_move(board.flags);
    const Square from = m.from(), to = m.to();

    const PieceKind kind = kind_of(Piece(piece_on(bb, from)));
    if (is_castling(board, m)) {
        for (char c : file_of(to) < file_of(from) ? std::string_view("O-O-O") : "O-O") put(c);
    } else {
        const bool capture =
            contains(color_bb(bb, ~us), to) || (kind == PAWN && file_of(from) != file_of(to));
        if (kind != PAWN) {
            put(PIECE_SAN_LETTERS[kind]);
            // The other pieces of the kind that can reach the square; none when the
            // mover is the only one of its kind, as a king always is.
            const Bitboard kin = bb[make_piece(us, kind)];
            Bitboard others = 0;
            if (kin & (kin - 1))
                for (ChessMove l : legal)
                    if (l.to() == to && l.from() != from && contains(kin, l.from()))
                        others |= square_bb(l.from());
            if (others) {
                const bool same_file = others & file_bb(file_of(from));
                const bool same_rank = others & rank_bb(rank_of(from));
                if (same_rank || !same_file) put(char('a' + file_of(from)));
                if (same_file) put(char('1' + rank_of(from)));
            }
        } else if (capture) {
            put(char('a' + file_of(from)));
        }
        if (capture) put('x');
        put_square(to);
        if (m.is_promotion()) {
            put('=');
            put(PIECE_SAN_LETTERS[KNIGHT + (m.flag() - PROMOTE_KNIGHT)]);
        }
    }

    if (const char suffix = check_suffix(tables, board, m, kind)) put(suffix);
    return san;
}

namespace {

std::unexpected<Failure> san_failure(const char* kind, std::string_view text, const char* reason) {
    std::string message = kind;
    message += " SAN '";
    message.append(text);
    message += "': ";
    message += reason;
    return value_failure(std::move(message));
}

// The parts of a SAN move, as python-chess's pattern reads them:
// [NBKRQ]? [a-h]? [1-8]? [-x]? [a-h][1-8] (=?[nbrqkNBRQK])? [+#]?
struct SanParts {
    int piece = -1;  // a PieceKind
    int file = -1, rank = -1;
    Square to = SQ_A1;
    int promotion = -1;  // a PieceKind
};

// The piece kind of an upper-case SAN letter other than P, or -1.
int piece_of_letter(char c) {
    switch (c) {
        case 'N': return KNIGHT;
        case 'B': return BISHOP;
        case 'R': return ROOK;
        case 'Q': return QUEEN;
        case 'K': return KING;
        default: return -1;
    }
}

std::optional<SanParts> split_san(std::string_view s) {
    SanParts parts;
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return k < s.size() ? s[k] : '\0'; };
    auto is_file = [](char c) { return c >= 'a' && c <= 'h'; };
    auto is_rank = [](char c) { return c >= '1' && c <= '8'; };
    if (const int piece = piece_of_letter(at(i)); piece >= 0) {
        parts.piece = piece;
        ++i;
    }
    // The target is the last square in the text; whatever stands before it is the origin.
    std::size_t target = std::string_view::npos;
    for (std::size_t k = i; k + 1 < s.size() + 1; ++k)
        if (is_file(at(k)) && is_rank(at(k + 1))) target = k;
    if (target == std::string_view::npos) return std::nullopt;
    if (i < target && is_file(at(i))) parts.file = at(i++) - 'a';
    if (i < target && is_rank(at(i))) parts.rank = at(i++) - '1';
    if (i < target && (at(i) == '-' || at(i) == 'x')) ++i;
    if (i != target) return std::nullopt;
    parts.to = make_square(at(i) - 'a', at(i + 1) - '1');
    i += 2;
    if (at(i) == '=') ++i;
    if (const int flag = promotion_flag(char32_t(at(i)));
        flag >= 0 || at(i) == 'k' || at(i) == 'K') {
        parts.promotion = flag >= 0 ? KNIGHT + (flag - PROMOTE_KNIGHT) : KING;
        ++i;
    } else if (at(i - 1) == '=') {
        return std::nullopt;
    }
    if (at(i) == '+' || at(i) == '#') ++i;
    if (i != s.size()) return std::nullopt;
    return parts;
}

// The text without a trailing annotation: "!", "?", "!!", "??", "!?" or "?!".
std::string_view without_annotation(std::string_view s) {
    std::size_t n = s.size();
    for (int k = 0; k < 2 && n && (s[n - 1] == '!' || s[n - 1] == '?'); ++k) --n;
    return s.substr(0, n);
}

int promotion_kind(ChessMove m) {
    return m.is_promotion() ? KNIGHT + (m.flag() - PROMOTE_KNIGHT) : -1;
}

// Castling in its own notation, with a check or mate sign or none; nullopt for any
// other text.
std::optional<Result<ChessMove>> read_castling(const Board& board, const MoveList& legal,
                                               std::string_view s, std::string_view text) {
    for (std::string_view suffix : {"", "+", "#"}) {
        for (std::string_view castle : {"O-O", "0-0", "O-O-O", "0-0-0"}) {
            if (s.size() != castle.size() + suffix.size() || !s.starts_with(castle) ||
                !s.ends_with(suffix))
                continue;
            const bool queenside = castle.size() == 5;
            for (ChessMove m : legal)
                if (is_castling(board, m) && (file_of(m.to()) < file_of(m.from())) == queenside)
                    return m;
            return san_failure("illegal", text, "castling is not legal here");
        }
    }
    return std::nullopt;
}

// A move whose origin is given in full, of any piece: a pawn reaching the last rank then
// needs its promotion letter.
Result<ChessMove> read_full_origin(const Board& board, const MoveList& legal, const SanParts& parts,
                                   std::string_view text) {
    const Bitboards& bb = board.bitboards;
    const Square from = make_square(parts.file, parts.rank);
    Square to = parts.to;
    // A king from its home onto its own corner rook is read as castling that way.
    const bool king_home = (from == SQ_E1 || from == SQ_E8) &&
                           contains(bb[W_KING] | bb[B_KING], from) && rank_of(to) == rank_of(from);
    if (king_home && (file_of(to) == 0 || file_of(to) == 7))
        to = make_square(file_of(to) == 0 ? 2 : 6, rank_of(to));
    int promotion = parts.promotion;
    if (promotion < 0 && contains(bb[make_piece(side_to_move(board.flags), PAWN)], from) &&
        contains(RANK_1_BB | RANK_8_BB, to))
        promotion = QUEEN;
    for (ChessMove m : legal)
        if (m.from() == from && m.to() == to && promotion_kind(m) == promotion) {
            if (promotion != parts.promotion)
                return san_failure("illegal", text, "the promotion letter is missing");
            return m;
        }
    return san_failure("illegal", text, "no legal move matches it");
}

}  // namespace

Result<ChessMove> read_san(const Board& board, const MoveList& legal, std::string_view text) {
    const std::string_view s = without_annotation(text);
    const Bitboards& bb = board.bitboards;
    const Color us = side_to_move(board.flags);

    // Castling and null moves start with one of these; other text need not be compared.
    const char first = s.empty() ? '\0' : s[0];
    if (first == 'O' || first == '0')
        if (std::optional<Result<ChessMove>> castling = read_castling(board, legal, s, text))
            return *castling;
    if ((first == '-' || first == 'Z' || first == '0' || first == '@') &&
        (s == "--" || s == "Z0" || s == "0000" || s == "@@@@"))
        return san_failure("illegal", text, "a null move is not a move of the game");

    const std::optional<SanParts> parts = split_san(s);
    if (!parts) return san_failure("malformed", text, "not a move in SAN");
    Bitboard from_mask = ~Bitboard{0};
    if (parts->file >= 0) from_mask &= file_bb(parts->file);
    if (parts->rank >= 0) from_mask &= rank_bb(parts->rank);
    if (parts->piece >= 0) {
        from_mask &= bb[make_piece(us, PieceKind(parts->piece))];
    } else if (parts->file >= 0 && parts->rank >= 0) {
        return read_full_origin(board, legal, *parts, text);
    } else {
        from_mask &= bb[make_piece(us, PAWN)];
        if (parts->file < 0) from_mask &= file_bb(file_of(parts->to));
    }

    // Castling is read only from its own notation or from the king's squares in full.
    std::optional<ChessMove> found;
    for (ChessMove m : legal) {
        if (m.to() != parts->to || !contains(from_mask, m.from()) ||
            promotion_kind(m) != parts->promotion || is_castling(board, m))
            continue;
        if (found) return san_failure("ambiguous", text, "several legal moves match it");
        found = m;
    }
    if (!found) return san_failure("illegal", text, "no legal move matches it");
    return *found;
}

}  // namespace vorlin
