"""The shard's schema: its members, the encodings' layouts, the format version."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Literal, TypeAlias

import numpy as np
import numpy.typing as npt
from vorlin_chess import _native

# 1 and 2 were self-play's shards of whole float16 / byte-packed observations.
FORMAT_VERSION = 3

Arrays: TypeAlias = dict[str, npt.NDArray[Any]]
Rows: TypeAlias = slice | npt.ArrayLike | None

TEMPORARY_SUFFIX = ".part"
_ZIP_TIME = (1980, 1, 1, 0, 0, 0)  # fixed, so that the same arrays give the same bytes

# The number of entries of each move layout's index table (vorlin_chess.policy's).
MOVE_LAYOUTS: dict[str, int] = dict(_native.ACTION_COUNTS)


class ShardError(ValueError):
    """A file that is not a shard of this format, or one of a newer version."""


# How a game ended; the value is the code stored in a shard's ``game_ending``: the
# extension's one list of endings, python-chess's Termination names then PLY_CAP (a
# game stopped by the ply cap, counted as a draw) and ILLEGAL_ACTION (never stored).
Ending = _native.Termination


# ---------------------------------------------------------------------------------------
# The schema


@dataclass(frozen=True)
class Member:
    """One array of a shard: its element type (``None`` for text), what its first axis
    counts (``position``: one row per position, ``entry``: one per sparse target entry,
    ``game``: one per game, ``shard``: a single value) and whether every shard has it
    (``flags`` and ``scalars`` are not stored when the encoding gives them no width)."""

    dtype: str | None
    rows: Literal["position", "entry", "game", "shard"]
    required: bool
    doc: str


SCHEMA: dict[str, Member] = {
    "meta": Member(None, "shard", True, "JSON: format_version, encoding, move_layout, targets"),
    "packed": Member("uint8", "position", True, "(N, planes, 8): the 0/1 planes, bit-packed"),
    "flags": Member("uint8", "position", True, "(N, bytes): the 0/1 constant planes as bits"),
    "scalars": Member("int32", "position", True, "(N, count): the numeric constant planes"),
    "turn": Member("uint8", "position", True, "0 White to move, 1 Black"),
    "move": Member("int16", "position", True, "the move played, in the shard's move layout"),
    "result": Member("int8", "position", True, "the game's result from White's side"),
    "value": Member("int8", "position", False, "the result from the side to move's view"),
    "root_value": Member("float32", "position", False, "a search's value, side to move's view"),
    "game": Member("int32", "position", True, "the position's game, a row of game_*"),
    "target_count": Member("int16", "position", False, "the entries of each position's target"),
    "target_index": Member("int16", "entry", False, "the targets' move indices, row by row"),
    "target_prob": Member("float32", "entry", False, "the targets' probabilities"),
    "game_number": Member("int64", "game", True, "the game's number in its run or file"),
    "game_result": Member("int8", "game", True, "1 White won, -1 Black won, 0 drawn"),
    "game_plies": Member("int32", "game", False, "the plies the game lasted"),
    "game_ending": Member("int8", "game", False, "how the game ended, an Ending"),
    "game_fen": Member(None, "game", False, "the FEN text the game started from"),
    "game_offset": Member("int64", "game", False, "the byte its PGN text begins at"),
    "game_white_elo": Member("int16", "game", False, "WhiteElo, -1 when missing"),
    "game_black_elo": Member("int16", "game", False, "BlackElo, -1 when missing"),
    "game_time_control": Member(None, "game", False, "the TimeControl tag"),
    "source": Member(None, "shard", False, "the name of the PGN file converted"),
    "eval_cp": Member("int32", "position", False, "[%eval] centipawns, EVAL_MISSING if none"),
    "eval_mate": Member("int32", "position", False, "[%eval] moves to mate, EVAL_MISSING if none"),
    "clock": Member("float32", "position", False, "[%clk] seconds, NaN when missing"),
}

# eval_cp and eval_mate where the move's comments give no such evaluation.
EVAL_MISSING = -(2**31)

_TARGET_MEMBERS = ("target_count", "target_index", "target_prob")
_ENCODED_MEMBERS = ("packed", "flags", "scalars")
_DECODED_APART = (*_ENCODED_MEMBERS, "target_count")


@dataclass(frozen=True)
class Layout:
    """Where each plane of an encoding goes: ``bits``, the planes bit-packed square by
    square; ``flags``, the planes of one 0/1 value per position; ``scalars``, those of
    one whole number per position. Together they cover every plane once. ``name`` is
    the array the decoded planes come back as; ``dtype`` their element type."""

    planes: int
    dtype: type[np.generic]
    name: str
    bits: tuple[int, ...]
    flags: tuple[int, ...] = ()
    scalars: tuple[int, ...] = ()

    def __post_init__(self) -> None:
        every = sorted(self.bits + self.flags + self.scalars)
        assert every == list(range(self.planes)), "a layout must place every plane once"

    @property
    def flag_bytes(self) -> int:
        return -(-len(self.flags) // 8)


def _history(first: int, step: int, offsets: range) -> tuple[int, ...]:
    return tuple(first + step * age + k for age in range(8) for k in offsets)


LAYOUTS: dict[str, Layout] = {
    # Twelve piece planes of 64 squares, P N B R Q K p n b r q k.
    "planes": Layout(
        _native.PLANE_COUNTS["planes"],
        np.bool_,
        "planes",
        tuple(range(_native.PLANE_COUNTS["planes"])),
    ),
    # 0-3 castling, 4 colour, 5 the halfmove clock's square, 6 ones, then eight
    # positions of twelve piece planes and a repetition plane.
    "chess_v6": Layout(
        _native.PLANE_COUNTS["chess_v6"],
        np.bool_,
        "observations",
        bits=(5, *_history(7, 13, range(12))),
        flags=(0, 1, 2, 3, 4, 6, *_history(19, 13, range(1))),
    ),
    # Eight positions of twelve piece planes and two repetition planes, then 112 colour,
    # 113 the fullmove number, 114-117 castling, 118 the halfmove clock.
    "alphazero": Layout(
        _native.PLANE_COUNTS["alphazero"],
        np.float32,
        "observations",
        bits=_history(0, 14, range(12)),
        flags=(*_history(12, 14, range(2)), 112, 114, 115, 116, 117),
        scalars=(113, 118),
    ),
}
ENCODINGS = tuple(LAYOUTS)


def _layout(encoding: str) -> Layout:
    layout = LAYOUTS.get(encoding)
    if layout is None:
        raise ValueError(f"unknown encoding {encoding!r}; one of {', '.join(LAYOUTS)}")
    return layout
