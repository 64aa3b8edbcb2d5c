#include "encoding/actions.hpp"

namespace vorlin {

namespace {

// The promotions by from-file, then to-file (left, ahead, right), then piece.
constexpr std::array<MoveFlag, 3> LEELA_PROMOTIONS = {PROMOTE_QUEEN, PROMOTE_ROOK, PROMOTE_BISHOP};

struct LeelaTables {
    std::array<DecodedMove, LEELA_NB> moves;                           // side-relative squares
    std::array<std::array<std::int16_t, SQUARE_NB>, SQUARE_NB> plain;  // -1: no entry
    std::array<std::array<std::int16_t, 3>, 8 * 3> promotion;          // [file * 3 + step + 1]
};

constexpr LeelaTables make_leela_tables() {
    LeelaTables t{};
    for (auto& row : t.plain) row.fill(-1);
    for (auto& row : t.promotion) row.fill(-1);
    int n = 0;
    for (int from = 0; from < SQUARE_NB; ++from)
        for (int to = 0; to < SQUARE_NB; ++to)
            if (TRAVEL_PLANES[std::size_t(from)][std::size_t(to)] >= 0) {
                t.plain[std::size_t(from)][std::size_t(to)] = std::int16_t(n);
                t.moves[std::size_t(n++)] = {Square(from), Square(to), NORMAL};
            }
    VORLIN_CHECK(n == LEELA_PLAIN_NB, "Leela plain moves miscounted");
    for (int file = 0; file < 8; ++file)
        for (int step = -1; step <= 1; ++step) {
            if (file + step < 0 || file + step > 7) continue;
            for (std::size_t piece = 0; piece < LEELA_PROMOTIONS.size(); ++piece) {
                t.promotion[std::size_t(file * 3 + step + 1)][piece] = std::int16_t(n);
                t.moves[std::size_t(n++)] = {make_square(file, 6), make_square(file + step, 7),
                                             LEELA_PROMOTIONS[piece]};
            }
        }
    VORLIN_CHECK(n == LEELA_NB, "Leela entries miscounted");
    return t;
}

constexpr LeelaTables LEELA = make_leela_tables();

}  // namespace

int leela_of(ChessMove m, Color us) {
    const Square from = relative_square(m.from(), us);
    Square to = relative_square(m.to(), us);
    // Castling is the king's move onto its rook, in the corner on the side it goes to.
    if (m.flag() == CASTLING) to = make_square(to > from ? 7 : 0, rank_of(from));
    if (m.flag() >= PROMOTE_BISHOP && m.flag() <= PROMOTE_QUEEN) {
        const int step = file_of(to) - file_of(from);
        if (rank_of(from) != 6 || rank_of(to) != 7 || step < -1 || step > 1) return -1;
        const std::size_t piece = m.flag() == PROMOTE_QUEEN ? 0 : m.flag() == PROMOTE_ROOK ? 1 : 2;
        return LEELA.promotion[std::size_t(file_of(from) * 3 + step + 1)][piece];
    }
    return LEELA.plain[from][to];
}

DecodedMove decode_leela(int index, Color us) {
    assert(index >= 0 && index < LEELA_NB);
    const DecodedMove d = LEELA.moves[std::size_t(index)];
    return {relative_square(d.from, us), relative_square(d.to, us), d.promotion};
}

}  // namespace vorlin
