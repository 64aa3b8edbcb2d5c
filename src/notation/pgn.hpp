// PGN tokenizing, fed bytes in chunks of any size: it never needs more than the line
// or token it is in the middle of, so a file of any length streams through it.
//
// Game boundaries, tags and move text follow python-chess's reader, line for line:
// a game starts at the first line that is neither blank nor an escape (`%`) or `;`
// line, its tag section takes header lines with at most one blank line between them,
// and its move text ends at a blank line outside a comment or at the end of the input.
// Move numbers, check marks, NAGs, suffix marks and anything else that is no token are
// passed over; variations are counted and their contents skipped; the first move that
// the visitor refuses ends the mainline (the result marker is still read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "board/board.hpp"
#include "chess_move/chess_move.hpp"
#include "move_generator/attacks.hpp"
#include "move_generator/move_generator.hpp"
#include "notation/san.hpp"
#include "rules/game.hpp"

namespace vorlin {

// What the tokenizer finds, in the order of the text. Every game gets begin_game,
// then its tags, end_tags, then (unless end_tags refused it) mainline moves, comments,
// result markers and errors, and finally end_game.
class PgnVisitor {
public:
    virtual ~PgnVisitor() = default;
    // `offset`: the byte where the game's first line begins, counted from the first fed.
    virtual void begin_game(std::uint64_t line, std::uint64_t offset) = 0;
    // A tag with its escapes decoded; tags repeat when the text repeats them.
    virtual void tag(std::string_view name, std::string_view value) = 0;
    // The tag section is over. False skips the game's move text: no calls but end_game.
    virtual bool end_tags() = 0;
    // A mainline move token (SAN as written, without check marks). False means the move
    // is faulty: the rest of the mainline is skipped.
    virtual bool move(std::string_view san) = 0;
    // A mainline comment, without its braces and the space inside each brace; only
    // when the tokenizer keeps comments.
    virtual void comment(std::string_view text) = 0;
    // A game-termination marker in the mainline: "1-0", "0-1", "1/2-1/2" or "*".
    virtual void result(std::string_view marker) = 0;
    // A fault of the text itself (bytes in the move text that are not UTF-8, an
    // unterminated comment or variation); such bytes in tags and comments are U+FFFD.
    // The rest of the mainline is skipped after it.
    virtual void error(std::string_view message) = 0;
    virtual void end_game() = 0;
};

class PgnTokenizer {
public:
    // A tag line or a token longer than these is a fault of the text.
    static constexpr std::size_t MAX_TAG_LINE = 1 << 16;
    static constexpr std::size_t MAX_TOKEN = 255;

    // Comments longer than `comment_limit` bytes are cut to that (at a character's end).
    PgnTokenizer(PgnVisitor& visitor, bool keep_comments,
                 std::size_t comment_limit = std::size_t(-1));

    // The next bytes of the input.
    void feed(std::string_view bytes);
    // The end of the input: closes the game in progress. The tokenizer is then ready
    // for a new input.
    void finish();

    // The line being read, counted from 1.
    std::uint64_t line() const { return line_; }

private:
    enum class Phase : std::uint8_t { SEARCH, TAGS, MOVES };
    enum class Line : std::uint8_t { START, SKIP, TAG, TEXT };

    // Reads from `at` whatever needs no decoding in the current state (runs of ASCII
    // tokens and plain bytes, comments that are not kept, lines of move text); returns
    // where the character-by-character path takes over.
    const char* skim(const char* at, const char* end);
    const char* skim_text(const char* at, const char* end, const char* from);
    void open_comment();
    void decode(unsigned char byte);
    void step_invalid();
    void step(char32_t c, std::string_view bytes);
    void step_line_start(char32_t c, std::string_view bytes);
    void step_text(char32_t c, std::string_view bytes);
    void step_comment(char32_t c, std::string_view bytes);
    void begin_game();
    void begin_moves();
    void end_game();
    void parse_tag_line();
    void flush_token();
    void scan_token(std::string_view token);
    void on_move(std::string_view san);
    void on_result(std::string_view marker);
    void on_error(std::string message);
    void on_invalid_text();
    void open_variation();
    bool in_mainline() const { return depth_ == 0 && !mainline_error_ && !skip_game_; }

    PgnVisitor& visitor_;
    bool keep_comments_;
    std::size_t comment_limit_;

    // Decoding: the bytes of an unfinished UTF-8 sequence, and a CR just seen (a LF after
    // it belongs to the same line end).
    char pending_[4] = {};
    std::size_t pending_size_ = 0;
    std::size_t pending_need_ = 0;
    bool after_cr_ = false;
    std::uint64_t line_ = 1;
    std::uint64_t consumed_ = 0;     // bytes fed so far
    std::uint64_t line_offset_ = 0;  // where the current line begins

    Phase phase_ = Phase::SEARCH;
    Line line_state_ = Line::START;
    bool line_has_text_ = false;     // a character other than a BOM was seen on the line
    bool first_search_line_ = true;  // the BOM may lead it
    int blank_lines_ = 0;            // consecutive blank lines in the tag section

    // The game in progress.
    bool skip_game_ = false;
    bool mainline_error_ = false;
    bool text_error_ = false;    // invalid UTF-8 already reported for this game
    bool invalid_byte_ = false;  // the character being stepped stands for invalid bytes
    std::uint64_t depth_ = 0;    // open variations
    std::uint64_t mainline_moves_ = 0;
    std::uint64_t variation_line_ = 0;  // where the outermost open variation began
    bool in_comment_ = false;
    std::uint64_t comment_line_ = 0;
    bool keep_this_comment_ = false;

    std::string tag_line_;
    bool tag_line_overflow_ = false;
    std::string token_;
    bool token_overflow_ = false;
    std::string comment_;
};

// An engine evaluation from White's side, as a `[%eval ...]` comment command gives it:
// centipawns, or moves to mate (negative: Black mates; 0: the side to move is mated,
// whatever sign the text gives it, as python-chess reads `#0`).
struct PgnEval {
    bool mate = false;
    std::int64_t value = 0;
    bool operator==(const PgnEval&) const = default;
};

// The last `[%eval ...]` and the last `[%clk h:mm:ss]` in the text of a move's comments
// (joined by single spaces; the reader reads the first 64 KiB of them), read as python-chess's
// GameNode.eval() and clock() read them: the same syntax (Unicode digits and white space included)
// and values. A mate count beyond 64 bits, and a clock beyond the range of a double, are missing
// (where python-chess gives a huge number or raises OverflowError).
struct PgnAnnotations {
    std::optional<PgnEval> eval;
    std::optional<double> clock;
};
PgnAnnotations read_annotations(std::string_view text);

// One game as the reader delivers it. Tags keep the file's order; a repeated tag keeps
// its first place and takes the last value.
struct PgnRecord {
    std::uint64_t number = 0;  // counted from the reader's first number
    std::uint64_t offset = 0;
    std::uint64_t line = 0;
    std::vector<std::pair<std::string, std::string>> tags;
    std::string fen;  // six fields; the FEN tag as given when it is refused
    std::vector<ChessMove> moves;
    std::vector<SanText> san;  // as written (a token of the move-text pattern: short)
    std::string result;
    // The number of mainline moves read before the fault, and the message.
    std::vector<std::pair<std::size_t, std::string>> errors;
    // comments[i]: the comments after i moves (when kept); as long as moves plus one.
    std::vector<std::vector<std::string>> comments;
    // The position before each move, as four-field FEN (when asked for).
    std::vector<FenText> fens;
    // The evaluation and the clock that the comments after each move give.
    std::vector<std::optional<PgnEval>> evals;
    std::vector<std::optional<double>> clocks;

    const std::string* tag(std::string_view name) const;
};

// The pseudo-legal moves that end on `to`, castling left out (only those of `kind` when
// given): the candidates of a SAN move with that target (keeps_king_safe tells the legal
// ones).
void moves_to(const SliderTables& tables, const Board& board, Square to, MoveList& moves,
              std::optional<PieceKind> kind = std::nullopt);

// keeps_king_safe without making the move, for a move other than en passant and castling:
// the attacks on the mover's king in the placement the move leaves (the target's piece
// taken, the origin emptied), which is all that the make and unmake decide.
bool king_safe_after(const SliderTables& tables, const Board& board, ChessMove m);

// Reads games: the tokenizer's mainline tokens are resolved as SAN in the position
// reached from the start (the standard one, or the FEN tag's, which must be a valid
// position once its unusable castling rights are dropped). A start that is refused (a
// Variant or FEN tag) is an error at ply 0; the result marker is still read. A move that
// is malformed, illegal or ambiguous ends the mainline with an error naming the game,
// the ply and the text. Coordinates ("e2e4", "e1g1", "e1h1") are read as python-chess
// reads them, castling included. Null moves are refused as the game layer refuses them.
class PgnReader : private PgnVisitor {
public:
    // Annotations are read in the first bytes of a move's comments (joined), so that a
    // huge comment that is not kept is not held either.
    static constexpr std::size_t MAX_ANNOTATED_TEXT = 1 << 16;

    struct Options {
        bool comments = false;
        bool fens = false;
        bool annotations = false;  // each move's [%eval] and [%clk], from its comments
        std::uint64_t first_number = 1;
        std::uint64_t first_offset = 0;
    };

    // The tables must outlive the reader.
    PgnReader(const SliderTables& tables, Options options);

    void feed(std::string_view bytes) { tokenizer_.feed(bytes); }
    void finish() { tokenizer_.finish(); }

protected:
    ~PgnReader() override = default;
    // The tags of a game are read (and nothing else yet): false skips the game, which
    // is then neither resolved nor delivered.
    virtual bool accept(const PgnRecord& game) = 0;
    // A game is complete. The record is reused for the next game.
    virtual void deliver(PgnRecord& game) = 0;

private:
    void begin_game(std::uint64_t line, std::uint64_t offset) override;
    void tag(std::string_view name, std::string_view value) override;
    bool end_tags() override;
    bool move(std::string_view san) override;
    void comment(std::string_view text) override;
    void result(std::string_view marker) override;
    void error(std::string_view message) override;
    void end_game() override;
    bool set_up();
    // The legal move that SAN text names in the current position.
    Result<ChessMove> resolve(std::string_view san);
    PgnReader(const SliderTables& tables, Options options, std::pair<Board, std::string> start);
    // An error at the current ply; `move` names the move text that caused it.
    void add_error(std::string_view message, std::string_view move = {});
    // Reads the annotations of the comments after the last move, once they are all in.
    void settle_annotations();

    const SliderTables& tables_;
    Options options_;
    PgnTokenizer tokenizer_;
    PgnRecord record_;
    Board board_;  // the position of the game being read
    MoveList candidates_;
    const Board standard_start_;
    const std::string standard_fen_;
    std::uint32_t fullmove_number_ = 1;
    std::uint64_t next_number_;
    bool accepted_ = false;
    bool start_refused_ = false;  // a Variant or FEN tag refused the game's start
    std::string move_comments_;   // the comments after the last move, joined by spaces
};

// The start of a game as a FEN tag gives it, read as python-chess reads the tag: fields
// it lacks take their defaults (White to move, no castling, no en-passant target,
// counters 0 and 1), and fullmove number 0 reads as 1. Castling rights that no move can
// use are dropped, as python-chess's move generation passes them over (its fen() does
// not write them either).
Result<GameStart> read_fen_tag(const SliderTables& tables, std::string_view tag);

// The SAN of each move played from `start`, for writing PGN; fails naming the first
// move that is not legal.
Result<std::vector<SanText>> san_of_moves(const SliderTables& tables, GameStart start,
                                          std::span<const ChessMove> moves);

}  // namespace vorlin
