"""A chess position (Board) and a legal move generator (MoveGenerator).

Squares are numbered a1 = 0, b1 = 1, ..., h1 = 7, a2 = 8, ..., h8 = 63. Pieces are
numbered 0 to 11 in the order of their FEN letters P N B R Q K p n b r q k. Moves are
coordinate text: e2e4, e1g1 for castling, e7e8q for a promotion.

Every method that takes arguments accepts them by position or by keyword. A wrong
number or name of arguments, or an argument of the wrong type, raises TypeError, for
example "Board.push() missing 1 required positional argument: 'chess_move'" or
"argument 'fen': 'int' object cannot be converted to 'str'". A call that finds its
Board in use by another call raises RuntimeError "Already borrowed" (for a call that
changes the Board) or "Already mutably borrowed" (for one that reads it).
"""

from typing import Literal, final

__all__ = ["Board", "MoveGenerator"]

@final
class Board:
    """A chess position with the history of the moves pushed on it.

    Boards cannot be subclassed.
    """

    def __new__(cls, fen: str = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -") -> Board:
        """Build a position from FEN text; the start position by default.

        The first four fields are read (placement, side to move, castling rights,
        en-passant target); move counters after them are ignored. The history is empty.

        Raises:
            ValueError: "Invalid fen: " followed by one of "Missing piece placement",
                "Invalid piece type", "Too many squares", "Missing side-to-move",
                "Invalid side-to-move", "Missing castling specifier",
                "Invalid castling specifier", "Missing en-passant square",
                "Invalid en-passant square".
            TypeError: fen is not a str, or the arguments do not match.
        """

    @staticmethod
    def bitboard_from_fen(fen: str) -> list[list[bool]]:
        """The twelve piece planes of the placement field of a FEN text.

        Only the first field is read; no Board is built. The result has the form of
        Board.bitboard().

        Raises:
            ValueError: "Invalid fen: Missing piece placement", "Invalid fen: Invalid
                piece type" or "Invalid fen: Too many squares".
            TypeError: fen is missing or not a str.
        """

    def fen(self) -> str:
        """The position as FEN text of four fields, without move counters."""

    def push(self, chess_move: str) -> None:
        """Play a move given in coordinate notation, such as "e2e4" or "e7e8q".

        Legality is not checked: take moves from a MoveGenerator for legal play.

        Raises:
            ValueError: "Invalid chess move: " followed by the reason, for example
                "assertion failed: from_rank <= 7" or "no piece on e3"; the Board is
                left unchanged.
            TypeError: chess_move is missing or not a str.
            RuntimeError: "Already borrowed".
        """

    def pop(self) -> None:
        """Take back the newest move still on record.

        Raises:
            IndexError: "pop from empty move history".
            RuntimeError: "Already borrowed".
        """

    def bitboard(self) -> list[list[bool]]:
        """The twelve piece planes: twelve lists of 64 bools.

        List p holds piece p (0 white pawns ... 11 black king); element s is square s.
        """

    def turn(self) -> Literal["white", "black"]:
        """The side to move."""

    def reflect(self) -> None:
        """Mirror the position in place: colours swap and ranks turn upside down.

        The side to move, castling rights and en-passant target follow the mirror;
        the move history is cleared.

        Raises:
            RuntimeError: "Already borrowed".
        """

    def copy(self) -> Board:
        """An independent Board with the same position and move history."""

@final
class MoveGenerator:
    """A legal move generator. It builds its attack tables once, when made.

    MoveGenerators cannot be subclassed.
    """

    def __new__(cls) -> MoveGenerator: ...
    def __call__(self, board: Board) -> list[str]:
        """The legal moves of board's position in coordinate notation, in a fixed order.

        Raises:
            TypeError: board is missing or not a Board, e.g. "argument 'board': 'str'
                object cannot be converted to 'Board'".
            RuntimeError: "Already borrowed" if board is in use by another call.
        """
