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

import argparse
import bz2
import contextlib
import dataclasses
import gzip
import hashlib
import importlib
import io
import json
import os
import re
import signal
import stat
import sys
import threading
import time
import typing
import warnings
import zlib
from collections import Counter
from collections.abc import Callable, Generator, Iterable, Iterator, Mapping, Sequence
from concurrent.futures import FIRST_COMPLETED, Future, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from pathlib import Path
from typing import IO, TYPE_CHECKING, Any, Protocol

from vorlin_chess import _native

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

START_FEN = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"
# 64 KiB: the games of one chunk are alive at once, and fewer young objects make the
# cyclic collector's passes cheaper than larger reads would save.
CHUNK_SIZE = 1 << 16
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

HeadersFilter = Callable[[Mapping[str, str]], bool]


@dataclasses.dataclass(frozen=True, slots=True)
class PgnProblem:
    """A fault of a game, as a record (not an exception: the reader goes on with the
    next game): the ply (number of mainline moves read before it) and what went wrong,
    naming the game, the ply and the text. ``str()`` gives the message.

    Formerly named ``PgnError``, which stays as a deprecated alias."""

    ply: int
    message: str

    def __str__(self) -> str:
        return self.message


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


# An engine evaluation from White's side: (centipawns, None) or (None, moves to mate).
Evaluation = tuple[int, None] | tuple[None, int]


@dataclasses.dataclass(slots=True)
class PgnGame:
    """One game as the file gives it.

    ``headers`` holds the tags in the file's order (a repeated tag keeps its first place
    and its last value); ``fen`` is the start position as six-field FEN (a ``FEN`` tag's
    castling rights that no move can use dropped, as python-chess writes it); ``moves`` the
    mainline in coordinate text and ``san`` as written (without check marks and
    annotations), both ending before the first faulty move; ``result`` the ``Result``
    tag, or the first game-termination marker when the tag is missing or ``*``.
    ``comments`` (when asked for) has one list per position of the mainline: the
    comments before the first move, then those after each move. ``fens`` (when asked
    for) is the position before each move, as four-field FEN.

    ``evals`` and ``clocks`` (when asked for, ``annotations=True``; None otherwise) have
    one item per move, read from the comments after it (whether or not ``comments`` are
    kept) as python-chess's ``GameNode.eval()`` and
    ``clock()`` read them: the last ``[%eval ...]`` as ``(centipawns, None)`` or
    ``(None, mate)`` from White's side (``[%eval 0.17]`` is ``(17, None)``, ``[%eval
    #-3]`` ``(None, -3)``, and ``#0`` in any sign ``(None, 0)``: the side to move is
    mated), the last ``[%clk h:mm:ss]`` as seconds; None where the comments give none.
    """

    number: int
    offset: int
    line: int
    headers: dict[str, str]
    fen: str
    moves: list[str]
    san: list[str]
    result: str
    errors: list[PgnProblem]
    comments: list[list[str]] | None = None
    fens: list[str] | None = None
    evals: list[Evaluation | None] | None = None
    clocks: list[float | None] | None = None


# A game as the native reader gives it: PgnGame's fields in order, the errors as
# (ply, message) pairs.
_Record = tuple[
    int,
    int,
    int,
    dict[str, str],
    str,
    list[str],
    list[str],
    str,
    list[tuple[int, str]],
    list[list[str]] | None,
    list[str] | None,
    list[Evaluation | None] | None,
    list[float | None] | None,
]


def _game(record: _Record) -> PgnGame:
    (
        number,
        offset,
        line,
        headers,
        fen,
        moves,
        san,
        result,
        errors,
        comments,
        fens,
        evals,
        clocks,
    ) = record
    problems = [PgnProblem(ply, message) for ply, message in errors]
    return PgnGame(
        number,
        offset,
        line,
        headers,
        fen,
        moves,
        san,
        result,
        problems,
        comments,
        fens,
        evals,
        clocks,
    )


def _truncated(name: str) -> OSError:
    return OSError(f"{name} is truncated: its compressed data ends before the end of its stream")


class _Decompressed(io.RawIOBase):
    """The decompressed bytes of a gzip, bz2 or zstd file. A read returns what one step
    of decompression gives, and an input that ends inside a member or frame raises
    OSError on the read after the last bytes it held: the text before the cut is read
    first, whatever the format."""

    def __init__(
        self, name: str, stream: gzip.GzipFile | bz2.BZ2File | None = None, zstd: Any = None
    ) -> None:
        self._name = name
        self._stream = stream  # gzip and bz2: the library's reader
        self._raw: IO[bytes] | None = None  # zstd: the compressed file, read in pieces
        self._zstd = zstd
        self._frame: Any = None
        self._in_frame = False  # bytes of a zstd frame were fed and its end not reached
        self._out = memoryview(b"")
        if zstd is not None:
            self._raw = open(name, "rb")  # noqa: SIM115 (closed by close())
            self._frame = zstd.decompressobj()

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        target = memoryview(buffer).cast("B")
        if self._stream is not None:
            try:
                data = self._stream.read1(len(target))
            except EOFError:
                raise _truncated(self._name) from None
            target[: len(data)] = data
            return len(data)
        while not self._out:
            if not self._feed_zstd():
                return 0
        count = min(len(target), len(self._out))
        target[:count] = self._out[:count]
        self._out = self._out[count:]
        return count

    def _feed_zstd(self) -> bool:
        """Decompress the next piece of the file; false at its end. The pieces are small
        so that no piece, however well compressed, needs much memory."""
        assert self._raw is not None
        data = self._raw.read(_ZSTD_PIECE)
        if not data:
            if self._in_frame:
                raise _truncated(self._name)
            return False
        parts = []
        while data:
            parts.append(self._frame.decompress(data))
            self._in_frame = True
            if not self._frame.eof:
                break
            # A file may hold several frames one after another.
            data = self._frame.unused_data
            self._frame = self._zstd.decompressobj()
            self._in_frame = False
        self._out = memoryview(b"".join(parts))
        return True

    def close(self) -> None:
        try:
            for handle in (self._stream, self._raw):
                if handle is not None:
                    handle.close()
        finally:
            super().close()


_ZSTD_PIECE = 1 << 14


def open_pgn(path: str | os.PathLike[str]) -> IO[bytes]:
    """The bytes of a PGN file, decompressed by its suffix: ``.gz``, ``.bz2``, ``.zst``
    (with the ``zstandard`` package) or none.

    A compressed file that is cut short (its last member or frame not complete) raises
    OSError naming the file, after the bytes it holds have been read; a gzip file with
    bytes that are not gzip data raises OSError too (``gzip.BadGzipFile``)."""
    name = os.fspath(path)
    if name.endswith(".gz"):
        return typing.cast(IO[bytes], _Decompressed(name, stream=gzip.open(name, "rb")))
    if name.endswith(".bz2"):
        return typing.cast(IO[bytes], _Decompressed(name, stream=bz2.open(name, "rb")))
    if name.endswith(".zst"):
        try:
            zstandard: Any = importlib.import_module("zstandard")
        except ImportError:
            raise ImportError(
                f'reading {name} needs the zstandard package: pip install "vorlin_chess[pgn]"'
            ) from None
        return typing.cast(IO[bytes], _Decompressed(name, zstd=zstandard.ZstdDecompressor()))
    return open(name, "rb")


def _chunks(handle: IO[Any], chunk_size: int) -> Iterator[bytes]:
    """Chunks of a binary or text stream as UTF-8 bytes."""
    # read1 hands over what one step of the stream gives: a decompressing stream that
    # fails then has lost nothing that it read before.
    read = getattr(handle, "read1", handle.read)
    while data := read(chunk_size):
        if isinstance(data, str):
            # Lone surrogates (text read with errors="surrogateescape") come out as bytes
            # that are not UTF-8, and the reader reports them where they are move text.
            data = data.encode("utf-8", "surrogatepass")
        yield data


def _records(
    chunks: Iterable[bytes],
    *,
    comments: bool,
    headers_filter: HeadersFilter | None,
    fens: bool,
    annotations: bool,
) -> Iterator[_Record]:
    reader = _native.PgnReader(comments, headers_filter, fens, 1, 0, annotations)
    for chunk in chunks:
        yield from reader.feed(chunk)
    yield from reader.finish()


def read_games(
    source: str | os.PathLike[str] | IO[Any],
    *,
    comments: bool = False,
    headers_filter: HeadersFilter | None = None,
    fens: bool = False,
    annotations: bool = False,
    chunk_size: int = CHUNK_SIZE,
) -> Iterator[PgnGame]:
    """The games of a PGN file, one at a time.

    ``source`` is a path (plain, ``.gz``, ``.bz2`` or ``.zst``) or a file object open
    for reading, in binary or text mode. ``comments=True`` keeps the mainline's comments;
    ``headers_filter(headers)`` is called with each game's tags before its moves are
    read, and a false value skips the game at once (it is counted but not yielded);
    ``fens=True`` gives the position before each move; ``annotations=True`` each move's
    engine evaluation and clock (``evals``, ``clocks``), read from its comments, which
    costs a scan of every comment.

    Bytes that are not UTF-8 read as U+FFFD in tags, comments and escape lines (old
    databases are often Latin-1); in move text they are an error of the game. A
    compressed file that is cut short yields the games before the cut, then raises
    OSError naming the file (see :func:`open_pgn`).
    """
    if chunk_size < 1:
        raise ValueError("chunk_size must be positive")
    if isinstance(source, (str, os.PathLike)):
        with open_pgn(source) as handle:
            chunks = _chunks(handle, chunk_size)
            records = _records(
                chunks,
                comments=comments,
                headers_filter=headers_filter,
                fens=fens,
                annotations=annotations,
            )
            for record in records:
                yield _game(record)
    else:
        chunks = _chunks(source, chunk_size)
        records = _records(
            chunks,
            comments=comments,
            headers_filter=headers_filter,
            fens=fens,
            annotations=annotations,
        )
        for record in records:
            yield _game(record)


# Writing.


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
    tags = {name: given.get(name, default) for name, default in ROSTER.items()}
    tags["Result"] = result
    tags.update((name, value) for name, value in given.items() if name not in ROSTER)
    if start != START_FEN:
        tags["FEN"] = start
        tags["SetUp"] = "1"
    else:
        tags.pop("FEN", None)
        tags.pop("SetUp", None)
    lines = [f'[{name} "{_escape(value)}"]' for name, value in tags.items()]

    notes = list(comments or [])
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

    # As python-chess: each token is written with a space after it, and a line takes a
    # token while the two fit in `columns`; the last space is then dropped.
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
    return "\n".join(lines) + "\n\n" + "\n".join(text) + "\n"


# Conversion to training shards.

RESULTS = {"1-0": 1, "0-1": -1, "1/2-1/2": 0}
# The folder's record of the settings and of the files converted, as self-play keeps
# selfplay.json. It records the shards' format_version, that of vorlin_chess.shards;
# older converters recorded pgn_format_version 1 instead, so their folders are refused.
_MANIFEST = "pgn.json"
_COMPRESSIONS = (".gz", ".bz2", ".zst")
# A shard's name: its file's shard name, the block, the shard of the block.
_SHARD_NAME = re.compile(r"(.+)-\d{5,}-\d{4,}\.npz")


class ConvertError(Exception):
    """A conversion that cannot go on: a folder that cannot be written or holds shards
    of other settings, a file that cannot be read, a worker that died."""


class ConvertInterrupted(KeyboardInterrupt):
    """SIGINT or SIGTERM stopped the conversion; ``summary`` tells what was written."""

    def __init__(self, signal_number: int, summary: Summary) -> None:
        super().__init__(signal.Signals(signal_number).name)
        self.signal_number = signal_number
        self.summary = summary


class _Stopped(Exception):
    """A task given up because the conversion is stopping."""


# Whether the conversion is stopping: set in the worker processes and for a conversion
# in the calling process, and asked between games.
_stop_requested: Callable[[], bool] = lambda: False  # noqa: E731


@dataclasses.dataclass(frozen=True)
class ConvertTask:
    """The work of one process: ``text``, whole games of the file ``source`` (block
    ``part`` of it), the first numbered ``first_number`` and beginning at byte
    ``first_offset`` of the file's text; shards named ``<name>-<part>-<k>.npz`` in the
    folder ``out``, with ``name`` the file's shard name (by default ``source`` without
    its suffixes), ``path`` and ``block_bytes`` recorded in each shard's metadata."""

    text: bytes
    source: str
    part: int
    out: str
    first_number: int = 1
    first_offset: int = 0
    min_rating: int = 0
    min_plies: int = 1
    positions_per_shard: int = 100_000
    name: str = ""
    path: str = ""
    block_bytes: int = 0
    annotations: bool = False
    encoding: str = "planes"
    move_layout: str = "vorlin"
    result_from_board: bool = False


def _elo(headers: Mapping[str, str], name: str) -> int:
    value = headers.get(name, "")
    return int(value) if value.isdigit() and int(value) < 32768 else -1


@contextlib.contextmanager
def _write_errors(path: str | os.PathLike[str]) -> Iterator[None]:
    """A file that cannot be written as the converter's error, naming it."""
    try:
        yield
    except OSError as error:
        raise ConvertError(f"cannot write {path}: {error.strerror or error}") from None


@contextlib.contextmanager
def _folder_errors() -> Iterator[None]:
    """Self-play's errors of the folder and its files as the converter's."""
    from vorlin_chess.selfplay import SelfPlayError

    try:
        yield
    except SelfPlayError as error:
        raise ConvertError(str(error)) from None


def _shard_arrays(
    games: Sequence[PgnGame],
    source: str,
    annotations: bool = False,
    *,
    encoding: str = "planes",
    move_layout: str = "vorlin",
    result_from_board: bool = False,
) -> dict[str, Any]:
    """The arrays of a shard of ``games``: the positions moved from, and one row per
    game; with ``annotations`` the evaluations and clocks of the moves too."""
    from vorlin_chess._conversion_arrays import conversion_arrays

    return conversion_arrays(
        games,
        source,
        encoding=encoding,
        move_layout=move_layout,
        annotations=annotations,
        result_from_board=result_from_board,
    )


def _write_arrays(
    path: str | os.PathLike[str],
    arrays: Mapping[str, Any],
    meta: Mapping[str, Any] | None,
    encoding: str = "planes",
    move_layout: str = "vorlin",
) -> int:
    from vorlin_chess import shards

    with _write_errors(path):
        return shards.write_shard(
            path, arrays, encoding=encoding, move_layout=move_layout, meta=meta
        )


def write_shard(
    path: str | os.PathLike[str],
    games: Sequence[PgnGame],
    source: str,
    meta: Mapping[str, Any] | None = None,
    *,
    annotations: bool = False,
    encoding: str = "planes",
    move_layout: str = "vorlin",
    result_from_board: bool = False,
) -> int:
    """Write the positions of ``games`` (each with a result in ``RESULTS``, or with
    ``result_from_board`` a final position that decides it) as one shard of
    :mod:`vorlin_chess.shards` in ``encoding`` and ``move_layout``, with ``meta`` (JSON)
    added to its metadata when given, and with ``annotations`` the ``eval_cp``,
    ``eval_mate`` and ``clock`` of each position. It is written atomically, and the same
    games give the same bytes. Raises :class:`ConvertError` naming the file when it
    cannot be written, and leaves no temporary file. Returns the number of positions."""
    arrays = _shard_arrays(
        games,
        source,
        annotations,
        encoding=encoding,
        move_layout=move_layout,
        result_from_board=result_from_board,
    )
    return _write_arrays(path, arrays, meta, encoding, move_layout)


def _identity(
    min_rating: int,
    min_plies: int,
    positions_per_shard: int,
    block_bytes: int,
    annotations: bool = False,
    encoding: str = "planes",
    move_layout: str = "vorlin",
    result_from_board: bool = False,
) -> dict[str, Any]:
    """What a resumed conversion must share with the one that wrote the folder: the
    settings that decide the shards' bytes (``annotations``, ``encoding``,
    ``move_layout`` and ``result_from_board`` only when not the defaults, so that the
    folders of earlier conversions resume)."""
    from vorlin_chess.selfplay import _library_version
    from vorlin_chess.shards import FORMAT_VERSION

    identity: dict[str, Any] = {
        "format_version": FORMAT_VERSION,
        "library_version": _library_version(),
        "min_rating": min_rating,
        "min_plies": min_plies,
        "positions_per_shard": positions_per_shard,
        "block_bytes": block_bytes,
    }
    if annotations:
        identity["annotations"] = True
    if encoding != "planes":
        identity["encoding"] = encoding
    if move_layout != "vorlin":
        identity["move_layout"] = move_layout
    if result_from_board:
        identity["result_from_board"] = True
    return identity


def _stem(file_name: str) -> str:
    """A file's name without its compression suffix and ``.pgn``."""
    if file_name.endswith(_COMPRESSIONS):
        file_name = file_name.rsplit(".", 1)[0]
    if file_name.lower().endswith(".pgn"):
        file_name = file_name[:-4]
    return file_name or "pgn"


def convert_task(task: ConvertTask) -> Summary:
    """Convert the games of one task into shards in ``task.out``."""
    from vorlin_chess.shards import Summary

    start = time.perf_counter()
    summary = Summary(bytes=len(task.text), conversion=True)

    def wanted(headers: Mapping[str, str]) -> bool:
        summary.read += 1
        if (
            task.min_rating > 0
            and min(_elo(headers, "WhiteElo"), _elo(headers, "BlackElo")) < task.min_rating
        ):
            summary.filtered += 1
            return False
        return True

    name = task.name or _stem(task.source)
    identity = _identity(
        task.min_rating,
        task.min_plies,
        task.positions_per_shard,
        task.block_bytes,
        encoding=task.encoding,
        move_layout=task.move_layout,
        result_from_board=task.result_from_board,
    )
    pending: list[PgnGame] = []
    pending_positions = 0

    def flush() -> None:
        nonlocal pending, pending_positions
        if pending:
            shard = f"{name}-{task.part:05d}-{summary.shards:04d}.npz"
            meta = {
                **identity,
                "encoding": task.encoding,
                "move_layout": task.move_layout,
                "name": name,
                "source": task.source,
                "path": task.path,
                "part": task.part,
                "shard": summary.shards,
                "first_game": pending[0].number,
                "game_count": len(pending),
            }
            arrays = _shard_arrays(
                pending,
                task.source,
                task.annotations,
                encoding=task.encoding,
                move_layout=task.move_layout,
                result_from_board=task.result_from_board,
            )
            _write_arrays(Path(task.out) / shard, arrays, meta, task.encoding, task.move_layout)
            summary.add_shard(arrays)
        pending, pending_positions = [], 0

    # No FEN text: the positions are replayed from each game's start and moves.
    reader = _native.PgnReader(
        False, wanted, False, task.first_number, task.first_offset, task.annotations
    )
    for record in [*reader.feed(task.text), *reader.finish()]:
        if _stop_requested():
            raise _Stopped
        game = _game(record)
        if game.errors:
            summary.faulty += 1
        elif game.result not in RESULTS and not (
            task.result_from_board and _decided_by_board(game)
        ):
            summary.unfinished += 1
        elif len(game.moves) < task.min_plies:
            summary.short += 1
        else:
            pending.append(game)
            pending_positions += len(game.moves)
            if pending_positions >= task.positions_per_shard:
                flush()
    flush()
    summary.seconds = time.perf_counter() - start
    return summary


def _decided_by_board(game: PgnGame) -> bool:
    """Whether the game's final position ends it (checkmate, stalemate, ...)."""
    from vorlin_chess._conversion_arrays import UNDECIDED, board_results

    return bool(board_results([game])[0] != UNDECIDED)


def _blocks(path: str, block_bytes: int) -> Iterator[tuple[bytes, int, int]]:
    """The file's text (decompressed) in blocks of about ``block_bytes`` that hold
    whole games, each with the number of its first game and the byte where it begins:
    a reader that skips every game finds where each one begins."""
    reader = _native.PgnReader(False, None, False, 1, 0, False)
    reader.skip_all()
    pending = bytearray()
    begins = 0  # where pending begins in the text
    first = number = 1

    def cuts(offsets: list[int]) -> Iterator[tuple[bytes, int, int]]:
        nonlocal pending, begins, first, number
        for offset in offsets:
            if offset - begins >= block_bytes:
                yield bytes(pending[: offset - begins]), first, begins
                del pending[: offset - begins]
                begins, first = offset, number
            number += 1

    with open_pgn(path) as handle:
        for chunk in _chunks(handle, CHUNK_SIZE):
            pending += chunk
            yield from cuts(reader.feed(chunk))
    yield from cuts(reader.finish())
    if pending:
        yield bytes(pending), first, begins


@dataclasses.dataclass(frozen=True)
class _Input:
    """A file to convert: the path as given, the file it names, and the name of its
    shards, the same for every spelling of the path (a digest of the file's real path
    keeps files of one name apart)."""

    path: str
    real: str
    name: str
    size: int
    mtime_ns: int

    @property
    def compressed(self) -> bool:
        return self.path.endswith(_COMPRESSIONS)

    def record(self, shards: int) -> dict[str, Any]:
        """The manifest's record of the file converted into ``shards`` shards."""
        return {"path": self.real, "size": self.size, "mtime_ns": self.mtime_ns, "shards": shards}


def _inputs(paths: Sequence[str | os.PathLike[str]]) -> list[_Input]:
    """The files to convert; raises ValueError for a missing file and for a file given
    twice (under any spelling), or two whose shards would share a name."""
    inputs: list[_Input] = []
    files: dict[tuple[int, int], str] = {}
    names: dict[str, str] = {}
    for given in paths:
        path = os.fspath(given)
        try:
            status = os.stat(path)
        except OSError:
            raise ValueError(f"no such file: {path}") from None
        if not stat.S_ISREG(status.st_mode):
            raise ValueError(f"no such file: {path}")
        same = files.setdefault((status.st_dev, status.st_ino), path)
        if same != path or any(item.path == path for item in inputs):
            raise ValueError(f"{path} and {same} are one file: give it once")
        real = os.path.realpath(path)
        digest = hashlib.sha256(os.fsencode(real)).hexdigest()[:8]
        name = f"{_stem(os.path.basename(real))}-{digest}"
        other = names.setdefault(name, path)
        if other != path:
            raise ValueError(f"{path} and {other} would both write shards named {name}-*.npz")
        inputs.append(_Input(path, real, name, status.st_size, status.st_mtime_ns))
    return inputs


def _check_encoding(encoding: str, move_layout: str) -> None:
    from vorlin_chess.shards import ENCODINGS, MOVE_LAYOUTS

    if encoding not in ENCODINGS:
        raise ValueError(f"unknown encoding {encoding!r}; one of {', '.join(ENCODINGS)}")
    if move_layout not in MOVE_LAYOUTS:
        raise ValueError(f"unknown move layout {move_layout!r}; one of {', '.join(MOVE_LAYOUTS)}")


def _checked(
    paths: Sequence[str | os.PathLike[str]],
    block_bytes: int,
    positions_per_shard: int,
) -> list[_Input]:
    """The files to convert; raises ValueError for a bad setting or file, before any
    work starts."""
    if block_bytes < 1 or positions_per_shard < 1:
        raise ValueError("block_bytes and positions_per_shard must be positive")
    return _inputs(paths)


def _write_manifest(folder: Path, manifest: dict[str, Any]) -> None:
    from vorlin_chess.shards import write_atomically

    data = (json.dumps(manifest, indent=2, sort_keys=True) + "\n").encode()

    def write(file: IO[bytes]) -> None:
        file.write(data)

    with _write_errors(folder / _MANIFEST):
        write_atomically(folder / _MANIFEST, write)


def _claim(
    folder: Path, identity: dict[str, Any], inputs: list[_Input], overwrite: bool
) -> tuple[list[_Input], dict[str, Any], int]:
    """Claim the folder as self-play does (the same settings resume, others are refused,
    ``overwrite`` starts over) before any work starts; the files still to convert, whose
    shards left by an earlier run are removed, the manifest, and the number of shards
    of the files converted before."""
    from vorlin_chess.selfplay import _claim_folder

    with _folder_errors():
        manifest = _claim_folder(folder, identity, _MANIFEST, "*.npz", overwrite)
    records = manifest.get("inputs")
    records = manifest["inputs"] = records if isinstance(records, dict) else {}
    shards: dict[str, list[str]] = {}
    for file_name in os.listdir(folder):
        match = _SHARD_NAME.fullmatch(file_name)
        if match:
            shards.setdefault(match[1], []).append(file_name)
    todo = []
    present = 0
    for item in inputs:
        found = shards.get(item.name, [])
        if records.get(item.name) == item.record(len(found)):
            present += len(found)
            continue
        records.pop(item.name, None)
        for file_name in found:
            try:
                (folder / file_name).unlink()
            except FileNotFoundError:
                pass
            except OSError as error:
                raise ConvertError(
                    f"cannot remove {folder / file_name}: {error.strerror or error}"
                ) from None
        todo.append(item)
    _write_manifest(folder, manifest)
    return todo, manifest, present


def _describe(task: ConvertTask) -> str:
    return f"block {task.part} of {task.source}"


def _work(
    todo: list[_Input], out: Path, block_bytes: int, settings: dict[str, Any]
) -> Generator[ConvertTask | _Input, None, None]:
    """The tasks of each file in turn, each file followed by itself once it is read to
    the end."""
    for item in todo:
        try:
            for part, (text, first, offset) in enumerate(_blocks(item.path, block_bytes)):
                yield ConvertTask(
                    text,
                    Path(item.path).name,
                    part,
                    os.fspath(out),
                    first,
                    offset,
                    **settings,
                    name=item.name,
                    path=item.real,
                    block_bytes=block_bytes,
                )
        except (OSError, EOFError, zlib.error) as error:
            reason = getattr(error, "strerror", None) or error
            raise ConvertError(f"cannot read {item.path}: {reason}") from None
        yield item


class _Backend(Protocol):
    def has_room(self) -> bool: ...
    def submit(self, task: ConvertTask) -> None: ...
    def wait(self, timeout: float) -> list[tuple[ConvertTask, Summary]]: ...
    def close(self) -> None: ...


class _InProcess:
    """Converts in the calling process, one task at a time; a signal stops the task
    between games."""

    def __init__(self, stopping: Callable[[], bool]) -> None:
        global _stop_requested
        self._task: ConvertTask | None = None
        self._saved = _stop_requested
        _stop_requested = stopping

    def has_room(self) -> bool:
        return self._task is None

    def submit(self, task: ConvertTask) -> None:
        self._task = task

    def wait(self, timeout: float) -> list[tuple[ConvertTask, Summary]]:
        task, self._task = self._task, None
        return [] if task is None else [(task, convert_task(task))]

    def close(self) -> None:
        global _stop_requested
        _stop_requested = self._saved


def _start_worker(parent: int, stop: Any) -> None:
    """The start of a worker process: it ends with its parent however the parent ends,
    leaves Ctrl-C to the parent, and stops between games once ``stop`` is set."""
    from vorlin_chess.selfplay import _die_with_parent

    global _stop_requested
    _die_with_parent(parent)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _stop_requested = stop.is_set


class _Processes:
    """Worker processes of this machine (spawned), at most two tasks per worker waiting
    at a time."""

    def __init__(self, workers: int) -> None:
        import multiprocessing

        context = multiprocessing.get_context("spawn")
        self._stop = context.Event()
        self._pool = ProcessPoolExecutor(
            max_workers=workers,
            mp_context=context,
            initializer=_start_worker,
            initargs=(os.getpid(), self._stop),
        )
        self._window = 2 * workers
        self._pending: dict[Future[Summary], ConvertTask] = {}

    def has_room(self) -> bool:
        return len(self._pending) < self._window

    def submit(self, task: ConvertTask) -> None:
        from vorlin_chess.selfplay import _starting_workers

        # A submission may start a worker; signals are set only in the main thread.
        main = threading.current_thread() is threading.main_thread()
        with _starting_workers() if main else contextlib.nullcontext():
            self._pending[self._pool.submit(convert_task, task)] = task

    def wait(self, timeout: float) -> list[tuple[ConvertTask, Summary]]:
        if not self._pending:
            return []
        done, _ = wait(self._pending, timeout=timeout, return_when=FIRST_COMPLETED)
        results = []
        for future in done:
            task = self._pending.pop(future)
            try:
                results.append((task, future.result()))
            except BrokenProcessPool:
                raise ConvertError(f"a worker process died converting {_describe(task)}") from None
        return results

    def close(self) -> None:
        self._stop.set()  # the workers stop between games, and write nothing more
        self._pool.shutdown(wait=True, cancel_futures=True)


class _RayTasks:
    """One Ray task per block, cancelled when the conversion stops."""

    def __init__(self, ray: Any, cpus: int) -> None:
        self._ray = ray
        self._remote = ray.remote(convert_task)
        self._window = 2 * cpus
        self._pending: dict[Any, ConvertTask] = {}

    def has_room(self) -> bool:
        return len(self._pending) < self._window

    def submit(self, task: ConvertTask) -> None:
        self._pending[self._remote.remote(task)] = task

    def wait(self, timeout: float) -> list[tuple[ConvertTask, Summary]]:
        if not self._pending:
            return []
        ready, _ = self._ray.wait(list(self._pending), num_returns=1, timeout=timeout)
        results = []
        for reference in ready:
            task = self._pending.pop(reference)
            try:
                results.append((task, self._ray.get(reference)))
            except self._ray.exceptions.RayTaskError as error:
                raise (error.cause or error) from None
            except self._ray.exceptions.RayError as error:
                raise ConvertError(
                    f"Ray could not convert {_describe(task)}: {type(error).__name__}"
                ) from None
        return results

    def close(self) -> None:
        for reference in self._pending:
            with contextlib.suppress(Exception):
                self._ray.cancel(reference, force=True)
        self._pending.clear()


def _remove_temporaries(folder: Path) -> None:
    from vorlin_chess.shards import TEMPORARY_SUFFIX

    for stale in folder.glob(f".*{TEMPORARY_SUFFIX}"):
        with contextlib.suppress(OSError):
            stale.unlink()


def _execute(
    todo: list[_Input],
    present: int,
    folder: Path,
    manifest: dict[str, Any],
    block_bytes: int,
    settings: dict[str, Any],
    backend: _Backend,
    stopping: Callable[[], int | None],
    progress: bool,
    start: float,
) -> Summary:
    """Read the files in turn and hand their blocks to the backend; record each file in
    the manifest once all its blocks are converted. On an error or a stop the backend's
    tasks end, and no temporary file stays."""
    from vorlin_chess.selfplay import _Progress
    from vorlin_chess.shards import Summary

    summary = Summary(present=present, conversion=True)
    known = not any(item.compressed for item in todo)
    bar = _Progress(sum(item.size for item in todo) if known else 0, progress, unit="B")
    work = _work(todo, folder, block_bytes, settings)
    records: dict[str, Any] = manifest["inputs"]
    left: Counter[str] = Counter()  # tasks of each file not yet back
    shards: Counter[str] = Counter()
    read: dict[str, _Input] = {}  # the files read to the end
    exhausted = False

    def finish(item: _Input) -> None:
        records[item.name] = item.record(shards[item.name])
        _write_manifest(folder, manifest)

    try:
        while stopping() is None:
            while not exhausted and backend.has_room() and stopping() is None:
                step = next(work, None)
                if step is None:
                    exhausted = True
                elif isinstance(step, _Input):
                    read[step.name] = step
                    if not left[step.name]:
                        finish(step)
                else:
                    backend.submit(step)
                    left[step.name] += 1
            if exhausted and not +left:
                break
            for task, part in backend.wait(0.2):
                summary.add(part)
                bar.update(part.bytes, summary.positions)
                left[task.name] -= 1
                shards[task.name] += part.shards
                if task.name in read and not left[task.name]:
                    finish(read[task.name])
    except _Stopped:
        pass  # the signal's number is already there
    finally:
        work.close()
        backend.close()
        bar.close()
        _remove_temporaries(folder)
        summary.seconds = time.perf_counter() - start
    signal_number = stopping()
    if signal_number is not None:
        raise ConvertInterrupted(signal_number, summary)
    return summary


def convert(
    paths: Sequence[str | os.PathLike[str]],
    out: str | os.PathLike[str],
    *,
    workers: int = 1,
    min_rating: int = 0,
    min_plies: int = 1,
    positions_per_shard: int = 100_000,
    block_bytes: int = 1 << 20,
    overwrite: bool = False,
    progress: bool = True,
    annotations: bool = False,
    encoding: str = "planes",
    move_layout: str = "vorlin",
    result_from_board: bool = False,
) -> Summary:
    """Convert PGN files into shards in the folder ``out`` with ``workers`` processes
    (1: in this process). This process reads each file (decompressing it) and hands
    out blocks of about ``block_bytes`` of whole games, so one compressed file keeps
    every worker busy; at most two blocks per worker wait at a time. Games with an
    error, without a result (``*``), with fewer than ``min_plies`` moves, or with a
    player rated below ``min_rating`` (or unrated, when ``min_rating`` is set) are
    skipped and counted; with ``result_from_board`` a game marked ``*`` whose final
    position decides it (checkmate, stalemate, insufficient material, the seventy-five-move
    rule, fivefold repetition: python-chess's ``board.outcome()``) is kept with that
    result. ``encoding`` (``planes``, ``chess_v6``, ``alphazero``) and ``move_layout``
    (``vorlin``, ``alphazero``, ``leela``) choose the shards' observations and move
    numbers, as for self-play's shards. With ``annotations`` each position also gets ``eval_cp``,
    ``eval_mate`` (int32, :data:`vorlin_chess.shards.EVAL_MISSING` where missing) and
    ``clock`` (float32, NaN where missing): the ``[%eval]`` and ``[%clk]`` of the move
    played from it, so the evaluation of the position after that move, from White's
    side, as the online databases attach it to the move.

    The folder's manifest ``pgn.json`` records the settings and the files converted: a
    rerun with the same settings skips the files converted (unchanged since), a folder
    of other settings is refused, and ``overwrite`` starts over. Returns a
    :class:`vorlin_chess.shards.Summary`: ``read`` games, ``games`` converted, the
    games skipped by kind, and ``present``, the shards of the files skipped. Raises
    ValueError for a bad setting, a missing file or one given twice,
    :class:`ConvertError` when the folder cannot be used or written or a file cannot be
    read, and :class:`ConvertInterrupted` after SIGINT or SIGTERM, once the workers have
    ended."""
    start = time.perf_counter()
    if workers < 1:
        raise ValueError("workers must be at least 1")
    inputs = _checked(paths, block_bytes, positions_per_shard)
    _check_encoding(encoding, move_layout)
    identity = _identity(
        min_rating,
        min_plies,
        positions_per_shard,
        block_bytes,
        annotations,
        encoding,
        move_layout,
        result_from_board,
    )
    settings = dict(
        min_rating=min_rating,
        min_plies=min_plies,
        positions_per_shard=positions_per_shard,
        annotations=annotations,
        encoding=encoding,
        move_layout=move_layout,
        result_from_board=result_from_board,
    )
    from vorlin_chess.selfplay import _Stopper

    folder = Path(out)
    with _Stopper() as stopper:
        todo, manifest, present = _claim(folder, identity, inputs, overwrite)

        def stopping() -> int | None:
            return stopper.signal_number

        backend: _Backend
        if workers == 1 or not todo:
            backend = _InProcess(lambda: stopper.signal_number is not None)
        else:
            backend = _Processes(workers)
        return _execute(
            todo,
            present,
            folder,
            manifest,
            block_bytes,
            settings,
            backend,
            stopping,
            progress,
            start,
        )


def convert_on_ray(
    paths: Sequence[str | os.PathLike[str]],
    out: str | os.PathLike[str],
    *,
    address: str | None = None,
    num_cpus: int | None = None,
    min_rating: int = 0,
    min_plies: int = 1,
    positions_per_shard: int = 100_000,
    block_bytes: int = 1 << 20,
    overwrite: bool = False,
    progress: bool = True,
    annotations: bool = False,
    encoding: str = "planes",
    move_layout: str = "vorlin",
    result_from_board: bool = False,
) -> Summary:
    """:func:`convert` on a Ray cluster, one task per block, with the same manifest. The
    workers write the shards, so ``out`` must be a folder every node can write (a shared
    file system); the cluster is found or started as
    :func:`vorlin_chess.selfplay.run_on_ray` does."""
    ray: Any = importlib.import_module("ray")
    inputs = _checked(paths, block_bytes, positions_per_shard)
    _check_encoding(encoding, move_layout)
    identity = _identity(
        min_rating,
        min_plies,
        positions_per_shard,
        block_bytes,
        annotations,
        encoding,
        move_layout,
        result_from_board,
    )
    settings = dict(
        min_rating=min_rating,
        min_plies=min_plies,
        positions_per_shard=positions_per_shard,
        annotations=annotations,
        encoding=encoding,
        move_layout=move_layout,
        result_from_board=result_from_board,
    )
    from vorlin_chess.selfplay import _ray_cluster, _Stopper

    # Absolute: a Ray worker resolves a relative folder against a folder of its own.
    folder = Path(out).absolute()
    with _Stopper() as stopper:
        todo, manifest, present = _claim(folder, identity, inputs, overwrite)
        with _ray_cluster(ray, address, num_cpus):
            stopper.install()  # again, after ray.init's handlers
            start = time.perf_counter()
            cpus = max(1, int(ray.cluster_resources().get("CPU", 1)))

            def stopping() -> int | None:
                return stopper.signal_number

            return _execute(
                todo,
                present,
                folder,
                manifest,
                block_bytes,
                settings,
                _RayTasks(ray, cpus),
                stopping,
                progress,
                start,
            )


def load_shard(path: str | os.PathLike[str]) -> dict[str, npt.NDArray[Any]]:
    """The arrays of a converter shard, as :func:`vorlin_chess.shards.load_shard` gives
    them: ``planes`` ``(N, 12, 64)`` booleans, the position and per-game arrays and
    ``source``. Raises :class:`vorlin_chess.shards.ShardError` (a ValueError) for a file
    that is not a shard of the format, an older converter's shard included."""
    from vorlin_chess.shards import load_shard as load

    return load(path)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(
        prog="vorlin-pgn",
        description="Convert PGN files (plain, .gz, .bz2, .zst) into NumPy training shards. "
        "A rerun into the same folder with the same settings converts only the files "
        "not yet converted.",
    )
    parser.add_argument("files", nargs="+", help="PGN files")
    parser.add_argument("--out", default="shards", help="folder for the shards (default shards)")
    parser.add_argument(
        "--overwrite",
        action="store_true",
        help="remove the shards of an earlier conversion in the folder and start over",
    )
    parser.add_argument(
        "--min-rating",
        type=int,
        default=0,
        help="skip games with a player rated below this (default: none)",
    )
    parser.add_argument("--min-plies", type=int, default=1, help="skip shorter games (default 1)")
    parser.add_argument("--positions-per-shard", type=int, default=100_000, help="default 100000")
    parser.add_argument(
        "--workers",
        type=int,
        default=1,
        help="processes on this machine (default 1; 0: one per core)",
    )
    parser.add_argument(
        "--ray",
        nargs="?",
        const="local",
        metavar="ADDRESS",
        help="run on Ray: a local cluster, or the cluster at ADDRESS",
    )
    parser.add_argument(
        "--annotations",
        action="store_true",
        help="store each position's [%%eval] and [%%clk] (of the move played from it)",
    )
    parser.add_argument(
        "--encoding",
        choices=("planes", "chess_v6", "alphazero"),
        default="planes",
        help="the observations stored (default planes, the twelve piece planes)",
    )
    parser.add_argument(
        "--move-layout",
        choices=("vorlin", "alphazero", "leela"),
        default="vorlin",
        help="how the moves are numbered (default vorlin)",
    )
    parser.add_argument(
        "--result-from-board",
        action="store_true",
        help="keep a game marked * whose final position decides it (checkmate, stalemate, "
        "insufficient material, ...), with that result",
    )
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")
    args = parser.parse_args(argv)
    common: dict[str, Any] = dict(
        min_rating=args.min_rating,
        min_plies=args.min_plies,
        positions_per_shard=args.positions_per_shard,
        overwrite=args.overwrite,
        progress=not args.no_progress,
        annotations=args.annotations,
        encoding=args.encoding,
        move_layout=args.move_layout,
        result_from_board=args.result_from_board,
    )
    try:
        if args.ray is not None:
            address = None if args.ray == "local" else args.ray
            num_cpus = args.workers if args.workers > 1 else None
            summary = convert_on_ray(
                args.files, args.out, address=address, num_cpus=num_cpus, **common
            )
        else:
            workers = args.workers or os.cpu_count() or 1
            summary = convert(args.files, args.out, workers=workers, **common)
        print(summary.text())
    except (ValueError, ImportError) as error:  # a bad setting or file, before any work
        parser.error(str(error))
    except (ConvertError, OSError) as error:
        sys.exit(f"{parser.prog}: {error}")
    except ConvertInterrupted as stop:
        print(stop.summary.text())
        print(
            f"{parser.prog}: stopped by {stop}; the files converted are kept, and the same "
            "command converts the rest",
            file=sys.stderr,
        )
        sys.exit(128 + stop.signal_number)
    except KeyboardInterrupt:  # before the conversion took the signal, or after it ended
        sys.exit(128 + signal.SIGINT)


if __name__ == "__main__":
    main()
