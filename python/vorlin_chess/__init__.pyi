"""A chess position (Board) and a legal move generator (MoveGenerator).

Squares are numbered a1 = 0, b1 = 1, ..., h1 = 7, a2 = 8, ..., h8 = 63. Pieces are
numbered 0 to 11 in the order of their FEN letters `P N B R Q K p n b r q k`. Moves are
coordinate text: `e2e4`, `e1g1` (castling is the king's move), `e7e8q` (promotion).

Every parameter can be given by position or by keyword. The module exports `Board` and
`MoveGenerator` (`__all__`); neither can be subclassed. A wrong number or name of
arguments, or an argument of the wrong type, raises TypeError, for example
"Board.push() missing 1 required positional argument: 'chess_move'" or
"argument 'fen': 'int' object cannot be converted to 'str'". A call that finds its
Board in use by another call raises RuntimeError "Already borrowed" (for a call that
changes the Board) or "Already mutably borrowed" (for one that reads it).
"""

from typing import Literal, final

__all__ = ["Board", "MoveGenerator"]

@final
class Board:
    """A chess position with the history of the moves pushed on it.

    Boards cannot be subclassed. Methods without parameters refuse arguments with the
    interpreter's own `TypeError`, e.g. `Board.fen() takes no arguments (1 given)`.
    """

    def __new__(cls, fen: str = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -") -> Board:
        """Build a position from FEN text; the start position by default.

        A position built from FEN text, with an empty move history. The first four
        whitespace-separated fields are read: placement, side to move, castling rights,
        en-passant target. Anything after them (move counters) is ignored. The placement
        may use any digits 0–9 and any rank lengths. Castling letters may come in any
        order, and `-` ends the field. Only the file letter of the en-passant target is
        read, because the side to move fixes the rank. The position itself is not
        checked.

        `ValueError` reports the first fault found, with one of:

        | Message | Cause |
        |---|---|
        | `Invalid fen: Missing piece placement` | empty or all-whitespace text |
        | `Invalid fen: Invalid piece type` | a placement character other than `/`, a digit or a piece letter |
        | `Invalid fen: Too many squares` | a piece letter met after 64 squares have been counted; the ranks are read from the last one written (rank 1) to the first, so an over-long first rank such as `8k/8/8/8/8/8/8/8` or a ninth rank written first (`k/8/8/8/8/8/8/8/8`) raises it, while a ninth rank written last (`8/8/8/8/8/8/8/8/P`) is read first, as rank 1, and accepted |
        | `Invalid fen: Missing side-to-move` | no second field |
        | `Invalid fen: Invalid side-to-move` | second field not exactly `w` or `b` |
        | `Invalid fen: Missing castling specifier` | no third field |
        | `Invalid fen: Invalid castling specifier` | a character other than `KQkq` before any `-` |
        | `Invalid fen: Missing en-passant square` | no fourth field |
        | `Invalid fen: Invalid en-passant square` | fourth field not `-` and not starting with a–h |

        `TypeError`: `argument 'fen': 'int' object cannot be converted to 'str'` (also for
        `fen=None`), `Board.__new__() takes from 0 to 1 positional arguments but 2 were
        given`, `Board.__new__() got an unexpected keyword argument 'x'`,
        `Board.__new__() got multiple values for argument 'fen'`. A `str` holding a lone
        surrogate raises the interpreter's `UnicodeEncodeError`.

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
        Board.bitboard(). It can be called on the class or on an instance.

        Raises:
            ValueError: "Invalid fen: Missing piece placement", "Invalid fen: Invalid
                piece type" or "Invalid fen: Too many squares".
            TypeError: fen is missing or not a str:
                "Board.bitboard_from_fen() missing 1 required positional argument:
                'fen'" or "argument 'fen': '…' object cannot be converted to 'str'".
        """

    def fen(self) -> str:
        """The position as FEN text of four fields, without move counters.

        Normalised: castling in `KQkq` order, `-` when empty. The en-passant target is
        written after every double step, for example
        `rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3`.
        """

    def push(self, chess_move: str) -> None:
        """Play a move given in coordinate notation, such as "e2e4" or "e7e8q".

        Plays a move in place. Surrounding whitespace is ignored and the promotion letter
        may be upper case. Legality is **not** checked: take moves from a MoveGenerator
        for legal play. A failing push leaves the board unchanged. The length is counted
        in bytes of UTF-8, and the characters are then checked in order: from-file,
        from-rank, to-file, to-rank; the first failing check gives the message.
        `ValueError` has one of:

        | Message | Cause |
        |---|---|
        | `Invalid chess move: Unsupported move notation. Must be 4 or 5 (promotion) characters. Found: <text>` | length other than 4 or 5 bytes |
        | `Invalid chess move: Unsupported promotion type for <text>` | 5 bytes whose last character is not one of `nbrqNBRQ` |
        | `Invalid chess move: assertion failed: from_file <= 7` (`from_rank`, `to_file`, `to_rank`) | that character is not a–h / 1–8, non-ASCII characters included: `push("éé")` (4 bytes) gives `from_file` |
        | `Invalid chess move: Expected 4 square characters. Found: <text>` | the text ends before the check of a square character reaches it, which only non-ASCII text of 4 or 5 bytes can do: one character (`push("𝄞")`), or a valid from-square followed by one character (`push("a1é")`) |
        | `Invalid chess move: no piece on <square>` | empty from-square, e.g. `no piece on e3` |
        | `Invalid chess move: a pawn reaching the last rank needs a promotion letter: <move>` | e.g. `a7a8` |
        | `Invalid chess move: <move> captures en passant off the board` | a diagonal pawn move onto an empty square whose en-passant victim would be off the board |

        (`<text>` is the trimmed argument, `<move>` the move as written back, for example
        `a7a8`.) `TypeError`: `Board.push() missing 1 required positional argument:
        'chess_move'`, `Board.push() takes 1 positional arguments but 2 were given`,
        `argument 'chess_move': 'int' object cannot be converted to 'str'`.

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
            IndexError: "pop from empty move history" (also right after `reflect()`).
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

        Ranks turn over (e1 ↔ e8). The side to move, castling rights and en-passant
        target follow the mirror; the move history is cleared.

        Raises:
            RuntimeError: "Already borrowed".
        """

    def copy(self) -> Board:
        """An independent Board with the same position and move history.

        `pop()` on the copy takes back moves made before the copy.
        """

@final
class MoveGenerator:
    """A legal move generator. It builds its attack tables once, when made.

    Reuse one generator for many boards. `MoveGenerator(1)` raises `TypeError`
    `MoveGenerator.__new__() takes 0 positional arguments but 1 was given`.
    MoveGenerators cannot be subclassed.
    """

    def __new__(cls) -> MoveGenerator: ...
    def __call__(self, board: Board) -> list[str]:
        """The legal moves of board's position in coordinate notation, in a fixed order.

        The order: the king's moves (castling last), then knights, pawns, rooks and
        queens along lines, bishops and queens along diagonals; pieces in ascending
        square order. For the start position:
        `['b1c3', 'b1a3', 'g1h3', 'g1f3', 'a2a3', 'a2a4', …, 'h2h4']`. An empty list
        means checkmate or stalemate (the module has no fifty-move or repetition rule).
        The board is left exactly as it was.

        Raises:
            TypeError: board is missing or not a Board, e.g. "argument 'board': 'str'
                object cannot be converted to 'Board'" or "MoveGenerator.__call__()
                missing 1 required positional argument: 'board'".
            RuntimeError: "Already borrowed" if board is in use by another call.
        """
