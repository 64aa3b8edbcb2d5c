"""Games in PGN text: a streaming reader, a writer, and a converter to training shards.

    from vorlin_chess.pgn import read_games, write_game
    for game in read_games("lichess_db_standard_rated_2024-01.pgn.zst"):
        game.headers["White"], game.moves[:3], game.result

    vorlin-pgn games.pgn.zst --out shards/ --min-rating 2000 --workers 8

The reader is native: it is fed the file in chunks and never holds more than the game
being read. Files and games are read as python-chess's ``chess.pgn.read_game`` reads
them (game boundaries, tags and their escapes, the start position of a ``FEN`` tag, the
mainline, the result); a faulty move ends the game's mainline with an error, and
reading goes on with the next game.

A shard ``<file>-<digest>-<part>-<shard>.npz`` written by the converter (``<digest>``
from the file's real path, so that files of one name keep shards of their own) is a
shard of :mod:`vorlin_chess.shards` (by default encoding ``planes``, move layout
``vorlin``; ``--encoding`` and ``--move-layout`` choose others), one record per position
moved from; :func:`load_shard` gives:

- ``planes``: ``(N, 12, 64)`` bool, the twelve piece planes (stored bit-packed);
- ``turn``: ``(N,)`` uint8, 0 White to move, 1 Black;
- ``move``: ``(N,)`` int16, the move played, as a :mod:`vorlin_chess.policy` index;
- ``result``: ``(N,)`` int8, the game's result from White's side (1, 0, -1);
- ``value``: ``(N,)`` int8, the result from the side to move's view;
- ``game``: ``(N,)`` int32, the position's game as a row of the per-game arrays below;

and one row per game: ``game_number`` (int64, the game's number in its file, from 1),
``game_offset`` (int64, the byte where its text begins in the uncompressed file),
``game_white_elo`` and ``game_black_elo`` (int16, -1 when the tag is missing or not a
number), ``game_result`` (int8), ``game_time_control`` (text), and ``source`` (the
file's name, one value). With ``annotations=True`` (``--annotations``) each position
also has ``eval_cp`` and ``eval_mate`` (int32, :data:`vorlin_chess.shards.EVAL_MISSING`
where missing) and ``clock`` (float32, NaN where missing), from the ``[%eval]`` and
``[%clk]`` of the move played from it (see :func:`convert`). Its metadata
(:func:`vorlin_chess.shards.shard_metadata`) holds the settings, the file, the block,
the shard, the first game and the game count. The folder's ``pgn.json`` records the
settings and the files converted: a rerun with the same settings skips those files, one
with other settings is refused.

Needs NumPy for the converter; tqdm for its progress bar; ``zstandard`` for ``.zst``
files (``pip install "vorlin_chess[pgn]"``); Ray for ``--ray``.
"""

from __future__ import annotations

import os
import warnings
from typing import TYPE_CHECKING, Any

from vorlin_chess import _native as _native
from vorlin_chess import _runtime
from vorlin_chess.pgn._cli import main
from vorlin_chess.pgn._convert import (
    RESULTS as RESULTS,
)
from vorlin_chess.pgn._convert import (
    ConvertError,
    ConvertInterrupted,
    ConvertTask,
    convert_task,
    write_shard,
)
from vorlin_chess.pgn._convert import _elo as _elo
from vorlin_chess.pgn._reader import (
    CHUNK_SIZE as CHUNK_SIZE,
)
from vorlin_chess.pgn._reader import (
    START_FEN as START_FEN,
)
from vorlin_chess.pgn._reader import (
    Evaluation,
    PgnGame,
    PgnProblem,
    open_pgn,
    read_games,
)
from vorlin_chess.pgn._reader import HeadersFilter as HeadersFilter
from vorlin_chess.pgn._run import convert, convert_on_ray
from vorlin_chess.pgn._writer import ROSTER as ROSTER
from vorlin_chess.pgn._writer import write_game

if TYPE_CHECKING:
    import numpy.typing as npt
    from vorlin_chess.shards import Summary

__all__ = [
    "ConvertError",
    "ConvertInterrupted",
    "ConvertTask",
    "Evaluation",
    "PgnGame",
    "PgnProblem",
    "Summary",
    "convert",
    "convert_on_ray",
    "convert_task",
    "load_shard",
    "main",
    "open_pgn",
    "read_games",
    "write_game",
    "write_shard",
]

if TYPE_CHECKING:
    PgnError = PgnProblem
else:

    def __getattr__(name: str) -> object:
        # The old name said exception, but a problem is a record; using it warns.
        if name == "PgnError":
            warnings.warn(
                "vorlin_chess.pgn.PgnError is deprecated: it is PgnProblem",
                DeprecationWarning,
                stacklevel=2,
            )
            return PgnProblem
        # The converter's summary is the shard format's, loaded (with NumPy) when asked
        # for: reading and writing games need no NumPy.
        if name == "Summary":
            from vorlin_chess.shards import Summary

            return Summary
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def load_shard(path: str | os.PathLike[str]) -> dict[str, npt.NDArray[Any]]:
    """The arrays of a converter shard, as :func:`vorlin_chess.shards.load_shard` gives
    them: ``planes`` ``(N, 12, 64)`` booleans, the position and per-game arrays and
    ``source``. Raises :class:`vorlin_chess.shards.ShardError` (a ValueError) for a file
    that is not a shard of the format, an older converter's shard included."""
    from vorlin_chess.shards import load_shard as load

    return load(path)


_runtime.publish(globals())
