// The rules of chess that read one position: check, legal en passant, insufficient
// material, the key by which positions repeat, and the rules of a valid position.
#pragma once

#include <cstdint>

#include "base/types.hpp"
#include "board/board.hpp"
#include "move_generator/attacks.hpp"
#include "move_generator/move_generator.hpp"

namespace vorlin {

// The placement as FEN text shows it: a square claimed by several bitboards keeps only
// the lowest-numbered piece.
Bitboards visible_placement(const Bitboards& bb);

// The castling rights the pieces allow: king and rook on their home squares. Any other
// right is one that no move can use.
PositionFlags castling_rights_allowed(const Bitboards& bb);

// Whether the king of `us` is attacked: the king on the lowest square when there are
// several, as the generator keeps that one safe; false without a king.
inline bool is_check(const SliderTables& tables, const Bitboards& bb, Color us) {
    const Bitboard kings = bb[make_piece(us, KING)];
    return kings && is_square_attacked(tables, bb, lsb(kings), ~us);
}

// The en-passant target of the side to move, or -1 without one.
inline int en_passant_square(PositionFlags flags) {
    const Bitboard files = ep_files(flags);
    if (!files) return -1;
    return make_square(std::countr_zero(files), side_to_move(flags) == WHITE ? 5 : 2);
}

// Whether one of `legal` (the position's legal moves) is a pawn move of the side to move
// onto its en-passant target.
bool has_legal_en_passant(const Board& board, const MoveList& legal);

// The key by which the position counts as repeated: its 64-bit hash, without the
// en-passant target unless a capture there is legal. `legal` are its legal moves.
std::uint64_t repetition_key(const Board& board, const MoveList& legal);

// python-chess's rule: `side` has no pawn, rook or queen, and either nothing else, or
// one knight when the other side has nothing but a king and queens, or bishops when all
// bishops on the board stand on squares of one colour and no knight or pawn is left.
bool has_insufficient_material(const Bitboards& bb, Color side);
// Neither side can mate.
inline bool is_insufficient_material(const Bitboards& bb) {
    return has_insufficient_material(bb, WHITE) && has_insufficient_material(bb, BLACK);
}

// The rules of a valid position, as python-chess's Board.is_valid() reads them, and one
// more that its representation cannot break: no square held by two pieces. The failure
// names the first rule broken ("invalid position: ...").
Result<void> check_valid(const SliderTables& tables, const Bitboards& bb, PositionFlags flags);

}  // namespace vorlin
