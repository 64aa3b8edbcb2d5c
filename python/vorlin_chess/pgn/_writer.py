"""Writing PGN: a game's text as python-chess writes it."""

from __future__ import annotations

from collections.abc import Mapping, Sequence

from vorlin_chess import _native
from vorlin_chess.pgn._reader import START_FEN

# The tags python-chess writes first, in this order, with these values when missing.
ROSTER = {
    "Event": "?",
    "Site": "?",
    "Date": "????.??.??",
    "Round": "?",
    "White": "?",
    "Black": "?",
    "Result": "*",
}

_RESULT_MARKERS = ("1-0", "0-1", "1/2-1/2", "*")


def _escape(value: str) -> str:
    return value.replace("\\", "\\\\").replace('"', '\\"')


def _comment_token(texts: str | Sequence[str]) -> str:
    parts = [texts] if isinstance(texts, str) else list(texts)
    cleaned = (part.replace("{", "").replace("}", "").strip() for part in parts)
    return " ".join(f"{{ {text} }}" for text in cleaned if text)


def write_game(
    headers: Mapping[str, str] | None = None,
    moves: Sequence[str] = (),
    *,
    fen: str | None = None,
    result: str | None = None,
    comments: Sequence[str | Sequence[str]] | None = None,
    columns: int = 80,
) -> str:
    """PGN text of a game, as python-chess writes it: the seven roster tags (``?`` where
    ``headers`` lacks one), the other tags in their order, ``FEN`` and ``SetUp`` when the
    game starts elsewhere than the standard position, the moves (coordinate text) in SAN
    with move numbers, lines shorter than ``columns`` characters (79 by default, as the
    export format and python-chess's ``columns`` keep them), and the result (``result``,
    else the ``Result`` tag, else ``*``).

    ``comments`` has one entry per position, as :class:`PgnGame` gives them: before the
    first move, then after each move; braces in comment text are dropped. Tag values
    have backslashes and quotes escaped. Raises ValueError for an illegal move, a result
    other than ``1-0``, ``0-1``, ``1/2-1/2`` and ``*``, or a tag that PGN cannot hold (a
    name that is no tag name, a value with a line break).
    """
    given = dict(headers or {})
    for name, value in given.items():
        if not name or not all(c.isascii() and (c.isalnum() or c in "_+#=:-") for c in name):
            raise ValueError(f"not a tag name: {name!r}")
        if "\n" in value or "\r" in value:
            raise ValueError(f"tag {name} holds a line break: {value!r}")
    result = result or given.get("Result") or "*"
    if result not in _RESULT_MARKERS:
        raise ValueError(f"not a game result (1-0, 0-1, 1/2-1/2 or *): {result!r}")
    start, sans = _native.pgn_san(fen if fen is not None else given.get("FEN"), moves)
    lines = [f'[{name} "{_escape(value)}"]' for name, value in _tags(given, result, start).items()]
    tokens = _movetext(start, sans, list(comments or []), result)
    return "\n".join(lines) + "\n\n" + "\n".join(_wrapped(tokens, columns)) + "\n"


def _tags(given: dict[str, str], result: str, start: str) -> dict[str, str]:
    """The tags written: the roster first, then the others, and the start position's."""
    tags = {name: given.get(name, default) for name, default in ROSTER.items()}
    tags["Result"] = result
    tags.update((name, value) for name, value in given.items() if name not in ROSTER)
    if start != START_FEN:
        tags["FEN"] = start
        tags["SetUp"] = "1"
    else:
        tags.pop("FEN", None)
        tags.pop("SetUp", None)
    return tags


def _movetext(
    start: str, sans: Sequence[str], notes: list[str | Sequence[str]], result: str
) -> list[str]:
    """The tokens of the movetext: move numbers, moves, comments and the result."""
    fields = start.split(" ")
    white, number = fields[1] == "w", int(fields[5])
    tokens: list[str] = []
    number_due = True
    if notes and notes[0]:
        tokens.append(_comment_token(notes[0]))
    for ply, san in enumerate(sans):
        if white:
            tokens.append(f"{number}.")
        elif number_due:
            tokens.append(f"{number}...")
        tokens.append(san)
        number_due = False
        if not white:
            number += 1
        white = not white
        if ply + 1 < len(notes) and notes[ply + 1]:
            token = _comment_token(notes[ply + 1])
            if token:
                tokens.append(token)
                number_due = True
    tokens.append(result)
    return tokens


def _wrapped(tokens: list[str], columns: int) -> list[str]:
    """As python-chess: each token is written with a space after it, and a line takes a
    token while the two fit in ``columns``; the last space is then dropped."""
    text: list[str] = []
    line = ""
    for token in tokens:
        if not token:
            continue
        if line and len(line) + 1 + len(token) + 1 > columns:
            text.append(line)
            line = token
        else:
            line = f"{line} {token}" if line else token
    text.append(line)
    return text
