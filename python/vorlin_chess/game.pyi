from typing import Literal, SupportsIndex, final

from vorlin_chess import Board
from vorlin_chess.outcome import Outcome

__all__ = ["Game"]

@final
class Game:
    """A game of chess from a valid position: the start position, or six-field FEN text
    (four fields mean counters 0 and 1). Only legal moves are played; ValueError names
    the rule a refused position breaks.
    """

    def __new__(
        cls, fen: str = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"
    ) -> Game: ...
    @staticmethod
    def from_board(board: Board) -> Game:
        """A game from the position of a Board (not its history), counters 0 and 1."""
    def board(self) -> Board:
        """A new Board in the current position, without history."""
    def push(self, move: str) -> None:
        """Plays a legal move given as coordinate text such as 'e2e4' or 'e7e8q'; ValueError
        names the move and why it cannot be played, and the game stays as it was.
        """
    def push_san(self, san: str) -> str:
        """Plays the legal move that SAN text names and returns its coordinate text."""
    def san(self, move: str) -> str:
        """The SAN of a legal move given as coordinate text, as python-chess writes it."""
    def parse_san(self, san: str) -> str:
        """The coordinate text of the legal move that SAN text names. ValueError says
        whether the text is malformed, illegal or ambiguous.
        """
    def pop(self) -> str:
        """Takes back the newest move and returns it; IndexError when none was played."""
    def legal_moves(self) -> list[str]:
        """The legal moves as coordinate text, in the generator's order."""
    def is_check(self) -> bool:
        """Whether the side to move is in check."""
    def piece_at(self, square: SupportsIndex | str) -> str | None:
        """The FEN letter of the piece on a square (an index 0-63 or a name such as
        'e4'), or None.
        """
    def outcome(self, claim_draw: bool = False) -> Outcome | None:
        """The end of the game as python-chess defines it, or None while it goes on:
        checkmate, insufficient material, stalemate, the seventy-five-move rule and
        fivefold repetition; with claim_draw also the fifty-move rule and threefold
        repetition. A vorlin_chess.outcome.Outcome.
        """
    def is_repetition(self, count: SupportsIndex = 3) -> bool:
        """Whether the current position has occurred at least `count` times."""
    def is_insufficient_material(self) -> bool:
        """Whether neither side has material to mate."""
    def can_claim_draw(self) -> bool:
        """Whether a draw can be claimed by the fifty-move rule or threefold repetition."""
    def can_claim_fifty_moves(self) -> bool:
        """Whether the halfmove clock is at least 100, or a legal move that is no capture
        or pawn move brings it there.
        """
    def can_claim_threefold_repetition(self) -> bool:
        """Whether the position occurred three times, or a legal move reaches one that
        occurred twice.
        """
    def fen(self) -> str:
        """Six-field FEN text; the en-passant target only when a capture there is legal."""
    def copy(self) -> Game:
        """An independent copy with the same moves."""
    def _repr_svg_(self) -> str:
        """The position as SVG text, for notebooks."""
    def __copy__(self) -> Game: ...
    def __deepcopy__(self, memo: object, /) -> Game: ...
    def __eq__(self, value: object, /) -> bool: ...
    @property
    def moves(self) -> list[str]:
        """The moves played since the start, as coordinate text."""
    @property
    def start_fen(self) -> str:
        """Six-field FEN text of the position the game started from."""
    @property
    def turn(self) -> Literal["white", "black"]:
        """The side to move: 'white' or 'black'."""
    @property
    def halfmove_clock(self) -> int:
        """Halfmoves since the last capture or pawn move."""
    @property
    def fullmove_number(self) -> int:
        """The number of the move, counted from 1 and raised after each move of Black."""
