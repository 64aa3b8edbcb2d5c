/*
 * Advances a set of chess games one ply at a time and turns their positions into observations,
 * legal masks and move indices. Each step plays one move in every live game, then
 * retire_finished() moves the ended ones to finished_ and closes the gaps, so a row number holds
 * only until the next step. observe(), masks() and step() share that row order. write_record()
 * later replays a finished game from start_ to produce its compact planes, using scratch buffers
 * and a cell table that the constructor prepares once.
 */
#include "selfplay/self_play.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "encoding/actions.hpp"
#include "encoding/game_observations.hpp"

namespace vorlin {

int move_layout_size(MoveLayout layout) {
    switch (layout) {
        case MoveLayout::VORLIN: return ABSOLUTE_POLICY_NB;
        case MoveLayout::ALPHAZERO: return ACTION_NB;
        case MoveLayout::LEELA: return LEELA_NB;
    }
    internal_error("unknown move layout", __FILE__, __LINE__);
}

int move_index(const Board& board, ChessMove legal, MoveLayout layout) {
    // Two of the layouts take the side to move, so the board must be the one before the move is
    // played.
    const Color us = side_to_move(board.flags);
    switch (layout) {
        case MoveLayout::VORLIN: return absolute_policy_index(legal);
        case MoveLayout::ALPHAZERO: return action_of(legal, us);
        case MoveLayout::LEELA: return leela_of(legal, us);
    }
    internal_error("unknown move layout", __FILE__, __LINE__);
}

int observation_size(SelfPlayEncoding encoding) {
    switch (encoding) {
        case SelfPlayEncoding::PLANES: return PIECE_PLANES_SIZE;
        case SelfPlayEncoding::CHESS_V6: return CHESS_V6_SIZE;
        case SelfPlayEncoding::ALPHAZERO: return ALPHAZERO_SIZE;
    }
    internal_error("unknown encoding", __FILE__, __LINE__);
}

// A plane has one cell per square: the piece planes' 768 elements make 12 planes.
int plane_count(SelfPlayEncoding encoding) { return observation_size(encoding) / SQUARE_NB; }

Result<void> check_compact(SelfPlayEncoding encoding, const CompactPlanes& compact) {
    const int planes = plane_count(encoding);
    for (const std::vector<int>* group : {&compact.bits, &compact.flags, &compact.scalars})
        for (int plane : *group)
            if (plane < 0 || plane >= planes)
                return value_failure("plane " + std::to_string(plane) + " is not one of the " +
                                     std::to_string(planes) + " planes of the encoding");
    return {};
}

void write_piece_planes(const Board& board, std::uint8_t* out) {
    for (int piece = 0; piece < PIECE_NB; ++piece) {
        const Bitboard bits = board.bitboards[std::size_t(piece)];
        // The order here is plane after plane, so square 0 of piece 1 lands at 64. compact_row()
        // expects square after square instead, which is why write_record() sends this encoding to
        // compact_planes().
        for (int square = 0; square < SQUARE_NB; ++square)
            out[piece * SQUARE_NB + square] = std::uint8_t((bits >> square) & 1);
    }
}

namespace {

void write_observation(const Game& game, SelfPlayEncoding encoding, void* out, std::size_t row) {
    // Counted in elements: the casts below make it a step of bytes or of floats, so `out` must
    // have the encoding's element type.
    const auto offset = row * std::size_t(observation_size(encoding));
    switch (encoding) {
        case SelfPlayEncoding::PLANES:
            write_piece_planes(game.board(), static_cast<std::uint8_t*>(out) + offset);
            return;
        case SelfPlayEncoding::CHESS_V6:
            write_game_chess_v6(game, static_cast<std::uint8_t*>(out) + offset);
            return;
        case SelfPlayEncoding::ALPHAZERO:
            write_game_alphazero(game, static_cast<float*>(out) + offset);
            return;
    }
}

// One observation in compact form, from its cells square after square (plane p of
// square s at s * planes + p). Most cells are zero: the cells are read eight bytes at a
// time, and only the ones found are placed, through `bit_of`, the bit plane (or -1) and
// square of each cell. `words` has room for a bitboard per bit plane.
template <class Element>
void compact_row(const Element* cells, const CompactPlanes& compact,
                 std::span<const std::int16_t> bit_of, std::uint64_t* words, std::uint8_t* packed,
                 std::uint8_t* flags, std::int32_t* scalars) {
    const std::size_t count = compact.bits.size();
    const auto planes = bit_of.size() / SQUARE_NB;
    // The words are reused from row to row and bits are only ORed in below, so old ones must go
    // first.
    std::fill(words, words + count, 0);
    // Eight byte cells or two float cells. A float 0.0 has all bits zero, so the same integer test
    // skips empty chunks of both types.
    constexpr std::size_t PER_CHUNK = 8 / sizeof(Element);
    for (std::size_t first = 0; first < bit_of.size(); first += PER_CHUNK) {
        std::uint64_t chunk;
        std::memcpy(&chunk, cells + first, sizeof chunk);
        if (!chunk) continue;
        // Only a cell equal to exactly 1 sets a bit. Dividing by the plane count gives the square:
        // with 100 planes, cell 230 is plane 30 of square 2.
        for (std::size_t cell = first; cell < first + PER_CHUNK; ++cell)
            if (cells[cell] == 1 && bit_of[cell] >= 0)
                words[bit_of[cell]] |= std::uint64_t(1) << (cell / planes);
    }
    // Shifting the bytes out puts square 0 in the lowest bit of the first byte whatever the
    // machine's byte order.
    for (std::size_t i = 0; i < count; ++i)
        for (int byte = 0; byte < 8; ++byte)
            packed[i * 8 + std::size_t(byte)] = std::uint8_t(words[i] >> (8 * byte));
    std::fill(flags, flags + compact.flag_bytes(), std::uint8_t(0));
    // Cell p is plane p of square 0, which is enough for a plane that is constant over the board.
    // Flag 10 goes to bit 2 of byte 1.
    for (std::size_t i = 0; i < compact.flags.size(); ++i)
        if (cells[compact.flags[i]] == 1)
            flags[i / 8] = std::uint8_t(flags[i / 8] | (1 << (i % 8)));
    // Also read at square 0; a float cell loses any fraction in the cast.
    for (std::size_t i = 0; i < compact.scalars.size(); ++i)
        scalars[i] = std::int32_t(cells[compact.scalars[i]]);
}

// The piece planes of a board in compact form: a plane's bits are its bitboard's.
void compact_planes(const Board& board, const CompactPlanes& compact, std::uint8_t* packed,
                    std::uint8_t* flags, std::int32_t* scalars) {
    const auto plane = [&](int piece) { return board.bitboards[std::size_t(piece)]; };
    for (std::size_t i = 0; i < compact.bits.size(); ++i)
        for (int byte = 0; byte < 8; ++byte)
            packed[i * 8 + std::size_t(byte)] = std::uint8_t(plane(compact.bits[i]) >> (8 * byte));
    std::fill(flags, flags + compact.flag_bytes(), std::uint8_t(0));
    // Bit 0 of the bitboard is square 0, the same cell that compact_row() reads for flags and
    // scalars.
    for (std::size_t i = 0; i < compact.flags.size(); ++i)
        if (plane(compact.flags[i]) & 1) flags[i / 8] = std::uint8_t(flags[i / 8] | (1 << (i % 8)));
    for (std::size_t i = 0; i < compact.scalars.size(); ++i)
        scalars[i] = std::int32_t(plane(compact.scalars[i]) & 1);
}

}  // namespace

SelfPlay::SelfPlay(const Game& start, SelfPlaySettings settings)
    : start_(start), settings_(std::move(settings)) {
    // Must come before the tables are built: a plane out of range would write past the end of
    // bit_of_plane below.
    VORLIN_CHECK(check_compact(settings_.encoding, settings_.compact).has_value(),
                 "compact planes outside the encoding");
    // Room for a whole number of eight-byte chunks, the tail zero.
    const auto size = std::size_t(observation_size(settings_.encoding));
    // Floats serve both element types: the byte encoding is written into the same storage and
    // fills only part of it.
    scratch_.resize(size + 2);
    const CompactPlanes& compact = settings_.compact;
    words_.resize(compact.bits.size());
    const auto planes = std::size_t(plane_count(settings_.encoding));
    std::vector<std::int16_t> bit_of_plane(planes, -1);
    for (std::size_t i = 0; i < compact.bits.size(); ++i)
        bit_of_plane[std::size_t(compact.bits[i])] = std::int16_t(i);
    bit_of_.resize(size);
    // Cells run square after square, so the remainder is the plane. Working it out once here
    // spares compact_row() a lookup by plane for every cell it finds.
    for (std::size_t cell = 0; cell < size; ++cell) bit_of_[cell] = bit_of_plane[cell % planes];
}

void SelfPlay::add(std::int64_t number, const PythonRandom& random) {
    auto live = std::make_unique<LiveGame>(LiveGame{number, start_, random, {}});
    // Room for a typical game at once; a cap meant as "no cap" must not reserve gigabytes.
    live->moves.reserve(std::size_t(std::clamp(settings_.max_plies, 0, 1024)));
    Termination ending;
    int result;
    // No move has been played yet, so a max_plies of 0 or less ends the game here with the ply cap
    // and it never gets a row.
    if (!over(*live, ending, result)) {
        live_.push_back(std::move(live));
        return;
    }
    finished_.push_back(
        FinishedGame{live->number, ending, result, std::move(live->game), std::move(live->moves)});
}

bool SelfPlay::over(LiveGame& live, Termination& ending, int& result) {
    // The rules are asked before the cap, so a game mated on its last allowed ply keeps its real
    // result instead of PLY_CAP. `ending` and `result` are set only when this returns true.
    if (const std::optional<Outcome> end = live.game.outcome(settings_.claim_draw)) {
        ending = end->termination;
        result = !end->winner ? 0 : *end->winner == WHITE ? 1 : -1;
        return true;
    }
    // Counts the moves played here, not those the start position brought along. A negative cap is
    // raised to 0 first, since the cast to an unsigned type would make it huge.
    if (live.moves.size() >= std::size_t(std::max(settings_.max_plies, 0))) {
        ending = Termination::PLY_CAP;
        result = 0;
        return true;
    }
    return false;
}

void SelfPlay::play(LiveGame& live, ChessMove legal) {
    // The index is taken before the push, while the board still has the mover to move.
    live.moves.push_back(std::int16_t(move_index(live.game.board(), legal, settings_.layout)));
    live.game.push(legal);
}

// Compacts live_ in place and keeps its order: when row 1 of 0, 1, 2 ends, row 2 becomes row 1.
// Every ply must be followed by this call, because the next step counts on each live game having a
// legal move.
void SelfPlay::retire_finished() {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < live_.size(); ++i) {
        Termination ending;
        int result;
        LiveGame& live = *live_[i];
        if (over(live, ending, result)) {
            finished_.push_back(FinishedGame{live.number, ending, result, std::move(live.game),
                                             std::move(live.moves)});
        } else {
            if (kept != i) live_[kept] = std::move(live_[i]);
            ++kept;
        }
    }
    // Drops the tail, which holds only emptied pointers and games whose contents have moved to
    // finished_.
    live_.resize(kept);
}

void SelfPlay::step_random() {
    for (const std::unique_ptr<LiveGame>& game : live_) {
        LiveGame& live = *game;
        const MoveList& legal = live.game.legal_moves();
        // Holds because add() and retire_finished() keep only games that are not over. It also
        // keeps 0 away from below(), which needs at least 1.
        VORLIN_CHECK(!legal.empty(), "a game in flight without legal moves");
        // The draw is a position in the legal move list, so the same generator state repeats a
        // game only while the list keeps its order.
        const ChessMove chosen = legal[live.random.below(std::uint32_t(legal.size()))];
        play(live, chosen);
    }
    retire_finished();
}

Result<void> SelfPlay::step(std::span<const std::int64_t> indices) {
    VORLIN_CHECK(indices.size() == live_.size(), "one index per game in flight");
    // This first loop only looks moves up; nothing is played until every row has its move. A bad
    // index in the last row therefore leaves the earlier games where they were.
    std::vector<ChessMove>& chosen = chosen_;
    chosen.resize(live_.size());
    for (std::size_t row = 0; row < live_.size(); ++row) {
        Game& game = live_[row]->game;
        bool found = false;
        // The search uses the same move_index() as masks(), so an index whose mask byte is 1 for
        // the current position is found here.
        for (ChessMove m : game.legal_moves())
            if (move_index(game.board(), m, settings_.layout) == indices[row]) {
                chosen[row] = m;
                found = true;
                break;
            }
        if (!found)
            return value_failure("index " + std::to_string(indices[row]) +
                                 " names no legal move of game " +
                                 std::to_string(live_[row]->number));
    }
    for (std::size_t row = 0; row < live_.size(); ++row) play(*live_[row], chosen[row]);
    // Rows may shift now, so observations and masks taken before the step no longer match
    // live_game(row).
    retire_finished();
    return {};
}

void SelfPlay::observe(void* out) {
    // `out` needs room for live_count() rows; games that have finished take up none.
    for (std::size_t row = 0; row < live_.size(); ++row)
        write_observation(live_[row]->game, settings_.encoding, out, row);
}

void SelfPlay::masks(std::uint8_t* out) {
    const auto size = std::size_t(move_layout_size(settings_.layout));
    // Clears every row at once, since the loop below writes only the ones.
    std::memset(out, 0, live_.size() * size);
    for (std::size_t row = 0; row < live_.size(); ++row) {
        Game& game = live_[row]->game;
        for (ChessMove m : game.legal_moves())
            out[row * size + std::size_t(move_index(game.board(), m, settings_.layout))] = 1;
    }
}

void SelfPlay::write_record(const FinishedGame& finished, std::uint8_t* packed, std::uint8_t* flags,
                            std::int32_t* scalars) {
    const CompactPlanes& compact = settings_.compact;
    const SelfPlayEncoding encoding = settings_.encoding;
    const bool by_plane = encoding == SelfPlayEncoding::PLANES;
    // The replay begins from this object's own start, so `finished` must be a game that began
    // there. With 2 moves in the start and 10 in the whole game, 8 rows are written.
    Game game(start_);
    // The start's own moves, if it has any, come before the game's first position.
    const std::span<const ChessMove> moves = finished.game.moves().subspan(start_.moves().size());
    for (std::size_t ply = 0; ply < moves.size(); ++ply) {
        std::uint8_t* row_packed = packed + ply * compact.packed_bytes();
        std::uint8_t* row_flags = flags + ply * compact.flag_bytes();
        std::int32_t* row_scalars = scalars + ply * compact.scalars.size();
        if (by_plane) {
            // The piece planes straight from the bitboards.
            compact_planes(game.board(), compact, row_packed, row_flags, row_scalars);
        } else {
            // Row 0 of the scratch is overwritten at each ply, and so are the words that
            // compact_row() collects; calls on one object must not overlap.
            write_observation(game, encoding, scratch_.data(), 0);
            if (encoding == SelfPlayEncoding::ALPHAZERO)
                compact_row(scratch_.data(), compact, bit_of_, words_.data(), row_packed, row_flags,
                            row_scalars);
            else
                compact_row(reinterpret_cast<const std::uint8_t*>(scratch_.data()), compact,
                            bit_of_, words_.data(), row_packed, row_flags, row_scalars);
        }
        // Pushed after the row is written, so each row shows the position its move was chosen in,
        // and the final position gets no row.
        game.push(moves[ply]);
    }
}

}  // namespace vorlin
