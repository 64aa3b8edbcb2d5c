#include "rules/game.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/text.hpp"
#include "board/make_move.hpp"
#include "rules/claims.hpp"
#include "rules/rules.hpp"

namespace vorlin {

namespace {

std::unexpected<Failure> fen_failure(std::string message, std::string_view fen) {
    message += ": '";
    message.append(fen);
    message += "'";
    return value_failure(std::move(message));
}

// A move counter: decimal digits only, at most a billion.
std::optional<std::uint32_t> read_counter(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > 1'000'000'000)
        return std::nullopt;
    return value;
}

std::string square_text(Square s) { return {char('a' + file_of(s)), char('1' + rank_of(s))}; }

// What is wrong with a FEN placement field, as python-chess's reader sees it, or nullopt.
std::optional<std::string> placement_fault(std::string_view placement) {
    const auto ranks = std::count(placement.begin(), placement.end(), '/') + 1;
    if (ranks != 8) return "the placement has " + std::to_string(ranks) + " ranks, not 8";
    int rank = 8, squares = 0;
    bool after_digit = false;
    for (const char c : placement) {
        if (c == '/') {
            if (squares != 8) break;
            --rank;
            squares = 0;
            after_digit = false;
            continue;
        }
        if (c >= '1' && c <= '8') {
            if (after_digit)
                return "rank " + std::to_string(rank) + " of the placement has two digits in a row";
            squares += c - '0';
            after_digit = true;
        } else if (std::string_view(PIECE_LETTERS).find(c) != std::string_view::npos) {
            ++squares;
            after_digit = false;
        } else {
            const auto code = static_cast<unsigned char>(c);
            std::string fault = "the placement holds ";
            if (code >= 0x21 && code < 0x7F)
                fault.append(1, '\'').append(1, c).append(1, '\'');
            else
                fault.append("byte ").append(std::to_string(code));
            return fault.append(", neither a piece letter nor a digit 1 to 8");
        }
    }
    if (squares != 8)
        return "rank " + std::to_string(rank) + " of the placement covers " +
               std::to_string(squares) + " squares, not 8";
    return std::nullopt;
}

// The castling field: "-", or up to two white letters (KQ, or the files A to H) then up
// to two black ones. K and H name the h-file rook, Q and A the a-file one; `other_files`
// is set for a letter of another file, a right that standard chess cannot use.
struct CastlingField {
    PositionFlags rights = 0;
    bool other_files = false;
};
std::optional<CastlingField> read_castling_field(std::string_view field) {
    CastlingField read;
    if (field == "-") return read;
    std::size_t at = 0;
    for (const Color color : {WHITE, BLACK}) {
        const char king_side = color == WHITE ? 'K' : 'k';
        const char queen_side = color == WHITE ? 'Q' : 'q';
        const char first_file = color == WHITE ? 'A' : 'a';
        for (int letters = 0; letters < 2 && at < field.size(); ++letters, ++at) {
            const char c = field[at];
            if (c == king_side || c == first_file + 7)
                read.rights |= color == WHITE ? CASTLE_WK : CASTLE_BK;
            else if (c == queen_side || c == first_file)
                read.rights |= color == WHITE ? CASTLE_WQ : CASTLE_BQ;
            else if (c > first_file && c < first_file + 7)
                read.other_files = true;
            else
                break;
        }
    }
    if (at != field.size()) return std::nullopt;
    return read;
}

// Room for one more element, so that the push_back that follows cannot throw.
template <class Vector>
void reserve_one(Vector& v) {
    if (v.size() == v.capacity()) v.reserve(2 * v.size() + 16);
}

}  // namespace

Result<GameStart> read_game_fen(const SliderTables& tables, std::string_view fen,
                                UnusableCastling unusable) {
    std::array<std::string_view, 6> fields;
    std::size_t n = 0;
    FieldReader reader(fen);
    for (std::string_view field = reader.next(); !field.empty(); field = reader.next()) {
        if (n == fields.size()) return fen_failure("FEN text has more than six fields", fen);
        fields[n++] = field;
    }
    if (n != 4 && n != 6)
        return fen_failure("FEN text needs six fields, or four for counters 0 and 1", fen);

    if (std::optional<std::string> fault = placement_fault(fields[0]))
        return fen_failure("Invalid fen: " + *fault, fen);
    const std::optional<CastlingField> castling = read_castling_field(fields[2]);
    if (!castling) return fen_failure("Invalid fen: a castling field that is not KQkq-like", fen);

    // The board reads the placement, the side and the en-passant file; the castling
    // rights are the ones read above.
    std::string without_castling(fields[0]);
    without_castling.append(" ").append(fields[1]).append(" - ").append(fields[3]);
    Result<Board> board = board_from_fen(without_castling);
    if (!board) return fen_failure(std::move(board.error().message), fen);
    PositionFlags rights = castling->rights;
    if (unusable == UnusableCastling::DROP)
        rights &= castling_rights_allowed(board->bitboards);
    else if (castling->other_files)
        return value_failure(
            "invalid position: a castling right without its king and rook on their home "
            "squares");
    *board = Board::assemble(board->bitboards, board->flags | rights);
    const std::string_view ep = fields[3];
    const char rank = side_to_move(board->flags) == WHITE ? '6' : '3';
    if (ep != "-" && (ep.size() != 2 || ep[1] < '1' || ep[1] > '8'))
        return fen_failure("Invalid en-passant square", fen);
    if (ep != "-" && ep[1] != rank)
        return value_failure(
            "invalid position: the en-passant square does not follow a "
            "double step");
    std::uint32_t halfmove = 0, fullmove = 1;
    if (n == 6) {
        const auto clock = read_counter(fields[4]);
        if (!clock) return fen_failure("invalid halfmove clock", fen);
        const auto number = read_counter(fields[5]);
        if (!number) return fen_failure("invalid fullmove number", fen);
        halfmove = *clock;
        fullmove = std::max(*number, std::uint32_t{1});  // as python-chess reads move 0
    }
    if (Result<void> valid = check_valid(tables, board->bitboards, board->flags); !valid)
        return std::unexpected(std::move(valid.error()));
    return GameStart{std::move(*board), halfmove, fullmove};
}

Game::Game(const SliderTables& tables, GameStart start)
    : tables_(&tables),
      board_(std::move(start.board)),
      start_bitboards_(board_.bitboards),
      start_flags_(board_.flags),
      start_halfmove_clock_(start.halfmove_clock),
      start_fullmove_number_(start.fullmove_number) {
    record_.start(repetition_key(board_, legal_moves()), start.halfmove_clock,
                  start.fullmove_number);
}

Game::Game(const SliderTables& tables) : Game(tables, *read_game_fen(tables, START_FEN)) {}

Result<Game> Game::from_position(const SliderTables& tables, const Bitboards& bitboards,
                                 PositionFlags flags) {
    if (Result<void> valid = check_valid(tables, bitboards, flags); !valid)
        return std::unexpected(std::move(valid.error()));
    return Game(tables, GameStart{Board::assemble(bitboards, flags), 0, 1});
}

Game::Game(const Game& other)
    : tables_(other.tables_),
      board_(other.board_),
      start_bitboards_(other.start_bitboards_),
      start_flags_(other.start_flags_),
      start_halfmove_clock_(other.start_halfmove_clock_),
      start_fullmove_number_(other.start_fullmove_number_),
      moves_(other.moves_),
      record_(other.record_) {}

Game::Game(Game&& other) noexcept
    : tables_(other.tables_),
      board_(std::move(other.board_)),
      start_bitboards_(other.start_bitboards_),
      start_flags_(other.start_flags_),
      start_halfmove_clock_(other.start_halfmove_clock_),
      start_fullmove_number_(other.start_fullmove_number_),
      moves_(std::move(other.moves_)),
      record_(std::move(other.record_)) {}

namespace {

GameFenText with_counters(std::string_view four_fields, std::uint32_t halfmove,
                          std::uint32_t fullmove) {
    GameFenText text;
    std::copy(four_fields.begin(), four_fields.end(), text.chars.begin());
    char* out = text.chars.data() + four_fields.size();
    char* const end = text.chars.data() + text.chars.size();
    *out++ = ' ';
    out = std::to_chars(out, end, halfmove).ptr;
    *out++ = ' ';
    out = std::to_chars(out, end, fullmove).ptr;
    text.size = std::size_t(out - text.chars.data());
    return text;
}

}  // namespace

GameFenText Game::start_fen() const {
    Board start{{}, board_.keys, board_.hash, start_bitboards_, start_flags_};
    return with_counters(write_fen(start).view(), start_halfmove_clock_, start_fullmove_number_);
}

GameFenText Game::fen() {
    const FenText four = write_fen(board_);
    std::string_view text = four.view();
    if (ep_files(board_.flags) && !has_legal_en_passant(board_, legal_moves())) {
        // The target is the last field: two letters that become "-".
        std::array<char, 96> chars;
        std::copy(text.begin(), text.end() - 2, chars.begin());
        chars[text.size() - 2] = '-';
        return with_counters({chars.data(), text.size() - 1}, halfmove_clock(), fullmove_number());
    }
    return with_counters(text, halfmove_clock(), fullmove_number());
}

const MoveList& Game::legal_moves() {
    if (!legal_known_) {
        vorlin::legal_moves(*tables_, board_, legal_);
        legal_known_ = true;
    }
    return legal_;
}

Result<ChessMove> Game::find_legal(ChessMove m) {
    for (ChessMove legal : legal_moves())
        if (legal.from() == m.from() && legal.to() == m.to() &&
            (legal.is_promotion() ? legal.flag() == m.flag() : !m.is_promotion()))
            return legal;

    std::string message = "illegal move ";
    message.append(move_text(m).view());
    message += ": ";
    const Bitboards& bb = board_.bitboards;
    const Color us = turn();
    const int mover = piece_on(bb, m.from());
    const bool pawn = mover == make_piece(us, PAWN);
    const bool last_rank = contains(RANK_1_BB | RANK_8_BB, m.to());
    if (mover < 0) {
        message += "no piece on " + square_text(m.from());
    } else if (color_of(Piece(mover)) != us) {
        message += "the piece on " + square_text(m.from()) + " is not " +
                   (us == WHITE ? "White's" : "Black's");
    } else if (pawn && last_rank && !m.is_promotion()) {
        message += "a pawn reaching the last rank needs a promotion letter";
    } else if (m.is_promotion() && !(pawn && last_rank)) {
        message += "only a pawn reaching the last rank promotes";
    } else if (mover == make_piece(us, KING) &&
               std::abs(file_of(m.from()) - file_of(m.to())) == 2) {
        message += "castling needs its right, an empty path and no attack on the king's way";
    } else {
        MoveList pseudo;
        pseudo_legal_moves(*tables_, board_, pseudo);
        bool reachable = false;
        for (ChessMove p : pseudo) reachable |= p.from() == m.from() && p.to() == m.to();
        message += reachable ? "it leaves the king in check"
                             : "the piece on " + square_text(m.from()) + " cannot move to " +
                                   square_text(m.to());
    }
    return value_failure(std::move(message));
}

void Game::push(ChessMove legal) {
    reserve_history(board_);
    reserve_one(moves_);
    record_.reserve_one();
    const bool zeroing = is_zeroing(board_, legal);
    const Color mover = turn();

    make_move(board_, legal);
    legal_known_ = false;
    // Only after a double step does the key need the new position's moves.
    std::uint64_t key = board_.hash.hash64;
    if (ep_files(board_.flags)) {
        try {
            key = repetition_key(board_, legal_moves());
        } catch (...) {
            unmake_move(board_);
            legal_known_ = false;
            throw;
        }
    }
    moves_.push_back(legal);
    record_.push(key, zeroing, mover);
}

std::optional<ChessMove> Game::pop() {
    if (moves_.empty()) return std::nullopt;
    const ChessMove m = moves_.back();
    unmake_move(board_);
    legal_known_ = false;
    moves_.pop_back();
    record_.pop(turn());
    return m;
}

bool Game::is_check() const { return vorlin::is_check(*tables_, board_.bitboards, turn()); }

bool Game::is_checkmate() { return legal_moves().empty() && is_check(); }

bool Game::is_stalemate() { return legal_moves().empty() && !is_check(); }

bool Game::is_insufficient_material() const {
    return vorlin::is_insufficient_material(board_.bitboards);
}

bool Game::is_repetition(int count) const { return count <= 1 || repetitions() >= count; }

bool Game::can_claim_fifty_moves() { return record_.can_claim_fifty_moves(board_, legal_moves()); }

bool Game::can_claim_threefold_repetition() {
    const MoveList& legal = legal_moves();
    reserve_history(board_);
    return record_.can_claim_threefold_repetition(board_, legal);
}

std::optional<Outcome> Game::outcome(bool claim_draw) {
    const MoveList& legal = legal_moves();
    if (claim_draw) reserve_history(board_);
    return record_.outcome(*tables_, board_, legal, {.automatic = true, .claimed = claim_draw});
}

bool Game::same_position(Game& other) {
    constexpr PositionFlags SIDE_AND_RIGHTS = WHITE_TO_MOVE | CASTLING_RIGHTS;
    if (board_.bitboards != other.board_.bitboards ||
        (board_.flags & SIDE_AND_RIGHTS) != (other.board_.flags & SIDE_AND_RIGHTS) ||
        halfmove_clock() != other.halfmove_clock() || fullmove_number() != other.fullmove_number())
        return false;
    auto target = [](Game& game) {
        return has_legal_en_passant(game.board_, game.legal_moves())
                   ? en_passant_square(game.board_.flags)
                   : -1;
    };
    return target(*this) == target(other);
}

}  // namespace vorlin
