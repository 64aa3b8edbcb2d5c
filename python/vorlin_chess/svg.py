# The piece drawings in this file are vorlin_chess's own: Copyright (c) 2026 The vorlin_chess
# authors, MIT licence (see LICENSE).
"""Pictures of positions as SVG text.

    from vorlin_chess.game import Game
    from vorlin_chess.svg import board

    game = Game()
    game.push_san("e4")
    picture = board(game, size=360, lastmove="e2e4", arrows=[("g1", "f3")])

Squares are indices (a1 = 0, b1 = 1, ..., h8 = 63) or names such as ``"e4"``. The
picture is a ``str`` that notebooks show as the board; a ``Game`` shows itself the same
way, with its last move and a check marked.
"""

from collections.abc import Iterable, Mapping, Sequence
from html import escape
from math import hypot
from typing import Literal

from vorlin_chess import Board
from vorlin_chess.game import Game

__all__ = ["SvgText", "board"]

Square = int | str

SQUARE = 45
MARGIN = 15
LIGHT = "#ffce9e"
DARK = "#d18b47"
LIGHT_LASTMOVE = "#cdd16a"
DARK_LASTMOVE = "#aaa23b"
HIGHLIGHT = "#2a7fff80"
ARROW = "#15781b80"
MARGIN_COLOUR = "#212121"
COORDINATE_COLOUR = "#e5e5e5"
FILES = "abcdefgh"

# Each piece in a 45 by 45 box: outlines filled with the piece's colour, then lines
# drawn over them. Lines inside a black piece are drawn white so that they show.
_BASE = "M11 40h23v-3.5H11z"
PIECES: dict[str, tuple[list[str], list[str]]] = {
    "p": (
        [
            _BASE,
            "M14 36.5h17c0-6.5-3-10.5-6-12 1.5-1 2.5-2 2.5-3.5h-10c0 1.5 1 2.5 2.5 3.5-3 1.5-6"
            " 5.5-6 12z",
            "M28 15a5.5 5.5 0 1 1-11 0 5.5 5.5 0 1 1 11 0z",
        ],
        [],
    ),
    "n": (
        [
            _BASE,
            "M14 36.5h19c0-9-1.5-16-6-20.5-2.5-2.5-4.5-3-6-3.5l-1.5-4.5-2.5 5C13 15.5 10 21"
            " 8 26c-.8 2.5 1.5 4.5 3.5 3l3-2.5c3 0 6-1.5 7.5-4.5 0 6-8 8-8 14.5z",
        ],
        ["M14 17.5h1.5", "M27 36.5c0-7-1-13-4-17"],
    ),
    "b": (
        [
            _BASE,
            "M15 36.5c1-2.5 2-4.5 3.5-6-3.5-2-5.5-5-5.5-9 0-5 4.5-9 9.5-12 5 3 9.5 7 9.5 12"
            " 0 4-2 7-5.5 9 1.5 1.5 2.5 3.5 3.5 6z",
            "M25 7a2.5 2.5 0 1 1-5 0 2.5 2.5 0 1 1 5 0z",
        ],
        ["M22.5 14v8M18.5 18h8", "M18.5 30.5h8"],
    ),
    "r": (
        [
            _BASE,
            "M13 36.5h19l-2.5-4h-14z",
            "M16 32.5h13V18H16z",
            "M12 18h21l-1-3.5H13z",
            "M12 14.5V8.5h4.5v3h3v-3h6v3h3v-3H33v6z",
        ],
        ["M16 18h13M16 32.5h13"],
    ),
    "q": (
        [
            _BASE,
            "M12 36.5 9 15l7 9 2.5-12.5 4 11.5 4-11.5L29 24l7-9-3 21.5z",
            "M11 14a2 2 0 1 1-4 0 2 2 0 1 1 4 0zM18 10.5a2 2 0 1 1-4 0 2 2 0 1 1 4 0z"
            "M24.5 9.5a2 2 0 1 1-4 0 2 2 0 1 1 4 0zM31 10.5a2 2 0 1 1-4 0 2 2 0 1 1 4 0z"
            "M38 14a2 2 0 1 1-4 0 2 2 0 1 1 4 0z",
        ],
        ["M12.5 31h20"],
    ),
    "k": (
        [
            _BASE,
            "M12 36.5c-4.5-5.5-5-12 0-15 4.5-2.5 8 0 10.5 4 2.5-4 6-6.5 10.5-4 5 3 4.5 9.5 0 15z",
            "M20 17.5h5l-1 8h-3z",
        ],
        ["M12.5 31h20"],
    ),
}
# Lines outside the outlines: the king's cross, in black on both colours.
CROSS = "M22.5 5.5v12M18.5 9.5h8"


NAMES = {"p": "pawn", "n": "knight", "b": "bishop", "r": "rook", "q": "queen", "k": "king"}


def _piece_definitions() -> str:
    groups = []
    for letter, (outlines, lines) in PIECES.items():
        name = NAMES[letter]
        for colour, fill, inner in (("white", "#fff", "#000"), ("black", "#000", "#fff")):
            shapes = "".join(f'<path d="{d}"/>' for d in outlines)
            details = "".join(f'<path d="{d}" fill="none" stroke="{inner}"/>' for d in lines)
            cross = f'<path d="{CROSS}" fill="none"/>' if letter == "k" else ""
            groups.append(
                f'<g id="{colour}-{name}" class="{colour} {name}" fill="{fill}" stroke="#000"'
                f' stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round">'
                f"{cross}{shapes}{details}</g>"
            )
    return "".join(groups)


PIECE_DEFINITIONS = _piece_definitions()
PIECE_IDS = {
    letter if colour == "black" else letter.upper(): f"{colour}-{name}"
    for letter, name in NAMES.items()
    for colour in ("white", "black")
}
CHECK_GRADIENT = (
    '<radialGradient id="check" r="0.5"><stop offset="0%" stop-color="#ff0000"/>'
    '<stop offset="50%" stop-color="#e70000"/>'
    '<stop offset="100%" stop-color="#9e0000" stop-opacity="0"/></radialGradient>'
)


class SvgText(str):
    """SVG text that notebooks show as a picture."""

    def _repr_svg_(self) -> str:
        return str(self)


def _square(value: object, argument: str) -> int:
    """The index 0..63 of a square given as an index or a name such as 'e4'."""
    if isinstance(value, str):
        if len(value) == 2 and value[0] in FILES and value[1] in "12345678":
            return FILES.index(value[0]) + 8 * (int(value[1]) - 1)
        raise ValueError(f"{argument}: {value!r} is not a square name (a1 to h8)")
    if isinstance(value, int) and not isinstance(value, bool):
        if 0 <= value < 64:
            return value
        raise ValueError(f"{argument}: square {value} is out of range (0 to 63)")
    raise TypeError(f"{argument}: a square is an int or a str, not {type(value).__name__}")


def _move_squares(lastmove: object) -> tuple[int, int]:
    if not isinstance(lastmove, str):
        raise TypeError(f"lastmove: a move is coordinate text, not {type(lastmove).__name__}")
    if len(lastmove) not in (4, 5) or (len(lastmove) == 5 and lastmove[4] not in "qrbn"):
        raise ValueError(f"lastmove: {lastmove!r} is not a move in coordinate text, like 'e2e4'")
    return _square(lastmove[:2], "lastmove"), _square(lastmove[2:4], "lastmove")


def _size(size: object) -> int | None:
    if size is None:
        return None
    if not isinstance(size, int) or isinstance(size, bool):
        raise TypeError(f"size: expected an int or None, not {type(size).__name__}")
    if size <= 0:
        raise ValueError(f"size: {size} is not a positive number of pixels")
    return size


def _placement(position: Board | Game) -> list[str | None]:
    """The piece letter on each square, a1 first."""
    squares: list[str | None] = [None] * 64
    for rank, row in enumerate(reversed(position.fen().split()[0].split("/"))):
        file = 0
        for letter in row:
            if letter.isdigit():
                file += int(letter)
            else:
                squares[8 * rank + file] = letter
                file += 1
    return squares


def _checked_square(
    position: Board | Game, placement: list[str | None], check: object
) -> int | None:
    """The square that check= marks: a square given, or the king in check for True."""
    if check is None or check is False:
        return None
    if check is not True:
        return _square(check, "check")
    if isinstance(position, Board):
        try:
            position = Game.from_board(position)
        except ValueError as error:
            raise ValueError(f"check=True needs a valid position: {error}") from None
    if not position.is_check():
        return None
    king = "K" if position.turn == "white" else "k"
    return placement.index(king)


def _highlights(squares: object) -> dict[int, str]:
    if squares is None:
        return {}
    if isinstance(squares, Mapping):
        found = {}
        for square, colour in squares.items():
            if not isinstance(colour, str):
                raise TypeError(f"squares: a colour is a str, not {type(colour).__name__}")
            found[_square(square, "squares")] = colour
        return found
    if isinstance(squares, str | int) or not isinstance(squares, Iterable):
        raise TypeError("squares: expected a mapping of squares to colours or a list of squares")
    return {_square(square, "squares"): HIGHLIGHT for square in squares}


def _arrow_squares(arrows: object) -> list[tuple[int, int]]:
    if isinstance(arrows, str) or not isinstance(arrows, Iterable):
        raise TypeError("arrows: expected a list of (from, to) squares")
    pairs = []
    for arrow in arrows:
        if isinstance(arrow, str) or not isinstance(arrow, Sequence) or len(arrow) != 2:
            raise TypeError(f"arrows: {arrow!r} is not a (from, to) pair of squares")
        pairs.append((_square(arrow[0], "arrows"), _square(arrow[1], "arrows")))
    return pairs


def _arrow(start: tuple[float, float], end: tuple[float, float]) -> str:
    """An arrow between two square centres; a ring when both are one square."""
    (x0, y0), (x1, y1) = start, end
    length = hypot(x1 - x0, y1 - y0)
    if length == 0:
        return (
            f'<circle cx="{x0:g}" cy="{y0:g}" r="{SQUARE * 0.42:g}" fill="none"'
            f' stroke="{ARROW}" stroke-width="{SQUARE * 0.1:g}" class="arrow"/>'
        )
    ux, uy = (x1 - x0) / length, (y1 - y0) / length
    head, half = SQUARE * 0.45, SQUARE * 0.3
    bx, by = x1 - ux * head, y1 - uy * head
    points = (
        f"{x1:g},{y1:g} {bx - uy * half:g},{by + ux * half:g} {bx + uy * half:g},{by - ux * half:g}"
    )
    return (
        f'<line x1="{x0:g}" y1="{y0:g}" x2="{bx:g}" y2="{by:g}" stroke="{ARROW}"'
        f' stroke-width="{SQUARE * 0.2:g}" stroke-linecap="butt" class="arrow"/>'
        f'<polygon points="{points}" fill="{ARROW}" class="arrow"/>'
    )


def _coordinates(margin: int, flipped: bool) -> list[str]:
    """The margin and its file letters and rank digits, on all four sides."""
    total = 8 * SQUARE + 2 * margin
    parts = [f'<rect x="0" y="0" width="{total}" height="{total}" fill="{MARGIN_COLOUR}"/>']
    style = (
        'font-family="Helvetica, Arial, DejaVu Sans, sans-serif" font-size="11"'
        f' fill="{COORDINATE_COLOUR}" text-anchor="middle" dominant-baseline="central"'
    )
    for index in range(8):
        file, rank = (7 - index, index) if flipped else (index, 7 - index)
        along = margin + index * SQUARE + SQUARE / 2
        for across in (margin / 2, total - margin / 2):
            parts.append(f'<text x="{along:g}" y="{across:g}" {style}>{FILES[file]}</text>')
            parts.append(f'<text x="{across:g}" y="{along:g}" {style}>{rank + 1}</text>')
    return parts


class _Frame:
    """Where each square lies in the picture."""

    def __init__(self, margin: int, flipped: bool) -> None:
        self.margin = margin
        self.flipped = flipped
        self.total = 8 * SQUARE + 2 * margin

    def corner(self, square: int) -> tuple[int, int]:
        file, rank = square % 8, square // 8
        column, row = (7 - file, rank) if self.flipped else (file, 7 - rank)
        return self.margin + column * SQUARE, self.margin + row * SQUARE

    def centre(self, square: int) -> tuple[float, float]:
        x, y = self.corner(square)
        return x + SQUARE / 2, y + SQUARE / 2


def _squares(
    frame: _Frame, moved: tuple[int, ...], highlighted: dict[int, str], checked: int | None
) -> list[str]:
    """The 64 squares, each with its tints: last move, highlight, check."""
    parts = []
    for square in range(64):
        x, y = frame.corner(square)
        box = f'x="{x}" y="{y}" width="{SQUARE}" height="{SQUARE}"'
        name = FILES[square % 8] + str(square // 8 + 1)
        light = (square % 8 + square // 8) % 2 == 1
        if square in moved:
            colour, kind = (LIGHT_LASTMOVE, "light") if light else (DARK_LASTMOVE, "dark")
            kind += " lastmove"
        else:
            colour, kind = (LIGHT, "light") if light else (DARK, "dark")
        parts.append(f'<rect {box} class="square {kind} {name}" fill="{colour}"/>')
        if square in highlighted:
            colour = escape(highlighted[square])
            parts.append(f'<rect {box} class="highlight {name}" fill="{colour}"/>')
        if square == checked:
            parts.append(f'<rect {box} class="check {name}" fill="url(#check)"/>')
    return parts


def _pieces(frame: _Frame, placement: list[str | None]) -> list[str]:
    parts = []
    for square, letter in enumerate(placement):
        if letter is not None:
            x, y = frame.corner(square)
            piece = PIECE_IDS[letter]
            parts.append(
                f'<use href="#{piece}" xlink:href="#{piece}" transform="translate({x}, {y})"/>'
            )
    return parts


def board(
    position: Board | Game,
    *,
    size: int | None = None,
    orientation: Literal["white", "black"] = "white",
    lastmove: str | None = None,
    check: Square | bool | None = None,
    arrows: Iterable[tuple[Square, Square]] = (),
    squares: Mapping[Square, str] | Iterable[Square] | None = None,
    coordinates: bool = True,
) -> SvgText:
    """The position drawn as SVG text.

    Args:
        position: a ``vorlin_chess.Board`` or a ``vorlin_chess.game.Game``.
        size: the width and height in pixels; None leaves the picture unsized (its
            view box is 360 units, 390 with coordinates).
        orientation: the side at the bottom, "white" (a1 bottom left) or "black".
        lastmove: a move in coordinate text, such as "e2e4"; its two squares are tinted.
        check: a square to mark as a king in check, or True for the side to move's king
            when it is in check.
        arrows: (from, to) pairs of squares; an arrow from a square to itself is a ring.
        squares: squares to highlight: a mapping of squares to colours (any SVG colour,
            such as "#cc000080"), or squares in the default highlight colour.
        coordinates: a margin with the file letters and rank digits (python-chess's
            "outside"); without it the board fills the picture exactly.

    Raises:
        TypeError: position is neither a Board nor a Game, or another argument's type.
        ValueError: a bad size, orientation, square or move text; or check=True on a
            Board that is not a valid position.
    """
    if not isinstance(position, Board | Game):
        raise TypeError(f"position: expected a Board or a Game, not {type(position).__name__}")
    pixels = _size(size)
    if orientation not in ("white", "black"):
        raise ValueError(f"orientation: expected 'white' or 'black', not {orientation!r}")
    if not isinstance(coordinates, bool):
        raise TypeError(f"coordinates: expected True or False, not {coordinates!r}")
    flipped = orientation == "black"
    moved: tuple[int, ...] = _move_squares(lastmove) if lastmove is not None else ()
    placement = _placement(position)
    checked = _checked_square(position, placement, check)
    highlighted = _highlights(squares)
    arrow_pairs = _arrow_squares(arrows)
    frame = _Frame(MARGIN if coordinates else 0, flipped)
    dimensions = f' width="{pixels}" height="{pixels}"' if pixels is not None else ""
    parts = [
        f'<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink"'
        f' version="1.1" viewBox="0 0 {frame.total} {frame.total}"{dimensions}>',
        f"<defs>{PIECE_DEFINITIONS}{CHECK_GRADIENT}</defs>",
    ]
    if coordinates:
        parts += _coordinates(frame.margin, flipped)
    parts += _squares(frame, moved, highlighted, checked)
    parts += _pieces(frame, placement)
    parts += (_arrow(frame.centre(start), frame.centre(end)) for start, end in arrow_pairs)
    parts.append("</svg>")
    return SvgText("".join(parts))


def _game_picture(game: Game) -> str:
    """What a Game shows in a notebook: its position, last move and any check."""
    moves = game.moves
    return str(board(game, size=390, lastmove=moves[-1] if moves else None, check=True))
