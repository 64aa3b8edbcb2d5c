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

A shard ``<file>-<part>-<shard>.npz`` written by the converter holds the self-play
arrays, one record per position moved from:

- ``planes``: ``(N, 12, 8)`` uint8, the twelve piece planes packed eight squares to a
  byte (as :mod:`vorlin_chess.selfplay` writes them; :func:`load_shard` unpacks them);
- ``turn``: ``(N,)`` uint8, 0 White to move, 1 Black;
- ``move``: ``(N,)`` int16, the move played, as a :mod:`vorlin_chess.policy` index;
- ``result``: ``(N,)`` int8, the game's result from White's side (1, 0, -1);
- ``game``: ``(N,)`` int32, the position's game as a row of the per-game arrays below;

and one row per game: ``game_number`` (int64, the game's number in its file, from 1),
``game_offset`` (int64, the byte where its text begins in the uncompressed file),
``game_white_elo`` and ``game_black_elo`` (int16, -1 when the tag is missing or not a
number), ``game_result`` (int8), ``game_time_control`` (text), and ``source`` (the
file's name, one value).

Needs NumPy for the converter; tqdm for its progress bar; ``zstandard`` for ``.zst``
files (``pip install "vorlin_chess[pgn]"``); Ray for ``--ray``.
"""

from __future__ import annotations

import argparse
import bz2
import dataclasses
import gzip
import importlib
import io
import os
import time
import typing
import warnings
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from concurrent.futures import FIRST_COMPLETED, Future, ProcessPoolExecutor, as_completed, wait
from pathlib import Path
from typing import IO, TYPE_CHECKING, Any

from vorlin_chess import _native

if TYPE_CHECKING:
    import numpy.typing as npt

__all__ = [
    "ConvertTask",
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
CHUNK_SIZE = 1 << 20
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
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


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
]


def _game(record: _Record) -> PgnGame:
    number, offset, line, headers, fen, moves, san, result, errors, comments, fens = record
    problems = [PgnProblem(ply, message) for ply, message in errors]
    return PgnGame(number, offset, line, headers, fen, moves, san, result, problems, comments, fens)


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
) -> Iterator[_Record]:
    reader = _native.PgnReader(comments, headers_filter, fens, 1, 0)
    for chunk in chunks:
        yield from reader.feed(chunk)
    yield from reader.finish()


def read_games(
    source: str | os.PathLike[str] | IO[Any],
    *,
    comments: bool = False,
    headers_filter: HeadersFilter | None = None,
    fens: bool = False,
    chunk_size: int = CHUNK_SIZE,
) -> Iterator[PgnGame]:
    """The games of a PGN file, one at a time.

    ``source`` is a path (plain, ``.gz``, ``.bz2`` or ``.zst``) or a file object open
    for reading, in binary or text mode. ``comments=True`` keeps the mainline's comments;
    ``headers_filter(headers)`` is called with each game's tags before its moves are
    read, and a false value skips the game at once (it is counted but not yielded);
    ``fens=True`` gives the position before each move.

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
            records = _records(chunks, comments=comments, headers_filter=headers_filter, fens=fens)
            for record in records:
                yield _game(record)
    else:
        chunks = _chunks(source, chunk_size)
        records = _records(chunks, comments=comments, headers_filter=headers_filter, fens=fens)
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


@dataclasses.dataclass(frozen=True)
class ConvertTask:
    """The work of one process: ``text``, whole games of the file ``source`` (block
    ``part`` of it), the first numbered ``first_number`` and beginning at byte
    ``first_offset`` of the file's text; shards named ``<stem>-<part>-<k>.npz``."""

    text: bytes
    source: str
    part: int
    out: str
    first_number: int = 1
    first_offset: int = 0
    min_rating: int = 0
    min_plies: int = 1
    positions_per_shard: int = 100_000


@dataclasses.dataclass
class Summary:
    """What a conversion read and wrote."""

    games: int = 0
    converted: int = 0
    faulty: int = 0
    filtered: int = 0
    short: int = 0
    unfinished: int = 0
    positions: int = 0
    shards: int = 0
    bytes: int = 0
    seconds: float = 0.0

    def add(self, other: Summary) -> None:
        for name in (
            "games",
            "converted",
            "faulty",
            "filtered",
            "short",
            "unfinished",
            "positions",
            "shards",
            "bytes",
        ):
            setattr(self, name, getattr(self, name) + getattr(other, name))

    @property
    def positions_per_second(self) -> float:
        return self.positions / self.seconds if self.seconds > 0 else 0.0

    def text(self) -> str:
        megabytes = self.bytes / 1e6
        return (
            f"{self.games} games read, {self.converted} converted "
            f"(skipped: {self.filtered} by rating, {self.faulty} faulty, {self.short} short, "
            f"{self.unfinished} without result); {self.positions} positions in "
            f"{self.shards} shards, {self.seconds:.1f} s "
            f"({self.positions_per_second:,.0f} positions/s, "
            f"{megabytes / self.seconds if self.seconds > 0 else 0.0:.1f} MB/s)"
        )


def _elo(headers: Mapping[str, str], name: str) -> int:
    value = headers.get(name, "")
    return int(value) if value.isdigit() and int(value) < 32768 else -1


def write_shard(path: Path, games: Sequence[PgnGame], source: str) -> int:
    """Write the positions of ``games`` (each with ``fens``, a result in ``RESULTS``)
    as one shard, under a temporary name first and then renamed, so an interrupted run
    leaves no partial file under a shard's name. Returns the number of positions."""
    import numpy as np
    from vorlin_chess.planes import planes_from_fens
    from vorlin_chess.policy import move_to_index

    fens = [fen for game in games for fen in game.fens or ()]
    results = [RESULTS[game.result] for game in games]
    counts = [len(game.moves) for game in games]
    packed = np.packbits(planes_from_fens(fens), axis=-1, bitorder="little")
    # Any values: savez reads its keyword names as array names, and one is allow_pickle.
    arrays: dict[str, Any] = {
        "planes": packed.reshape(len(fens), 12, 8),
        "turn": np.array([fen.split(" ", 2)[1] == "b" for fen in fens], dtype=np.uint8),
        "move": np.array([move_to_index(m) for game in games for m in game.moves], dtype=np.int16),
        "result": np.repeat(np.array(results, dtype=np.int8), counts),
        "game": np.repeat(np.arange(len(games), dtype=np.int32), counts),
        "game_number": np.array([game.number for game in games], dtype=np.int64),
        "game_offset": np.array([game.offset for game in games], dtype=np.int64),
        "game_white_elo": np.array([_elo(g.headers, "WhiteElo") for g in games], dtype=np.int16),
        "game_black_elo": np.array([_elo(g.headers, "BlackElo") for g in games], dtype=np.int16),
        "game_result": np.array(results, dtype=np.int8),
        "game_time_control": np.array(
            [g.headers.get("TimeControl", "") for g in games], dtype=np.str_
        ),
        "source": np.array(source, dtype=np.str_),
    }
    temporary = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    with open(temporary, "wb") as handle:
        np.savez(handle, **arrays)
    os.replace(temporary, path)
    return len(fens)


def convert_task(task: ConvertTask) -> Summary:
    """Convert the games of one task into shards in ``task.out``."""
    start = time.perf_counter()
    summary = Summary(bytes=len(task.text))

    def wanted(headers: Mapping[str, str]) -> bool:
        summary.games += 1
        if (
            task.min_rating > 0
            and min(_elo(headers, "WhiteElo"), _elo(headers, "BlackElo")) < task.min_rating
        ):
            summary.filtered += 1
            return False
        return True

    stem = task.source.split(".")[0]
    pending: list[PgnGame] = []
    pending_positions = 0

    def flush() -> None:
        nonlocal pending, pending_positions
        if pending:
            path = Path(task.out) / f"{stem}-{task.part:05d}-{summary.shards:04d}.npz"
            summary.positions += write_shard(path, pending, task.source)
            summary.shards += 1
        pending, pending_positions = [], 0

    reader = _native.PgnReader(False, wanted, True, task.first_number, task.first_offset)
    for record in [*reader.feed(task.text), *reader.finish()]:
        game = _game(record)
        if game.errors:
            summary.faulty += 1
        elif game.result not in RESULTS:
            summary.unfinished += 1
        elif len(game.moves) < task.min_plies:
            summary.short += 1
        else:
            summary.converted += 1
            pending.append(game)
            pending_positions += len(game.moves)
            if pending_positions >= task.positions_per_shard:
                flush()
    flush()
    summary.seconds = time.perf_counter() - start
    return summary


def _blocks(path: str, block_bytes: int) -> Iterator[tuple[bytes, int, int]]:
    """The file's text (decompressed) in blocks of about ``block_bytes`` that hold
    whole games, each with the number of its first game and the byte where it begins:
    a reader that skips every game finds where each one begins."""
    reader = _native.PgnReader(False, None, False, 1, 0)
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


def _tasks(
    paths: Sequence[str | os.PathLike[str]],
    out: str | os.PathLike[str],
    block_bytes: int,
    settings: dict[str, int],
) -> Iterator[ConvertTask]:
    for path in (os.fspath(p) for p in paths):
        for part, (text, first, offset) in enumerate(_blocks(path, block_bytes)):
            yield ConvertTask(
                text, Path(path).name, part, os.fspath(out), first, offset, **settings
            )


def _checked(
    paths: Sequence[str | os.PathLike[str]],
    out: str | os.PathLike[str],
    block_bytes: int,
    positions_per_shard: int,
) -> int:
    """The size of the text to read when no file is compressed (0: not known); raises
    ValueError for a missing file or a bad setting, before any work starts."""
    if block_bytes < 1 or positions_per_shard < 1:
        raise ValueError("block_bytes and positions_per_shard must be positive")
    total = 0
    for path in (os.fspath(p) for p in paths):
        if not os.path.isfile(path):
            raise ValueError(f"no such file: {path}")
        compressed = path.endswith((".gz", ".bz2", ".zst"))
        total = -1 if compressed or total < 0 else total + os.path.getsize(path)
    Path(out).mkdir(parents=True, exist_ok=True)
    return max(total, 0)


def _collect(results: Iterator[Summary], total: int, progress: bool, start: float) -> Summary:
    from vorlin_chess.selfplay import _Progress

    summary = Summary()
    bar = _Progress(total, progress, unit="B")
    try:
        for part in results:
            summary.add(part)
            bar.update(part.bytes, summary.positions)
    finally:
        bar.close()
    summary.seconds = time.perf_counter() - start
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
    progress: bool = True,
) -> Summary:
    """Convert PGN files into shards in the folder ``out`` with ``workers`` processes
    (1: in this process). This process reads each file (decompressing it) and hands
    out blocks of about ``block_bytes`` of whole games, so one compressed file keeps
    every worker busy; at most two blocks per worker wait at a time. Games with an
    error, without a result (``*``), with fewer than ``min_plies`` moves, or with a
    player rated below ``min_rating`` (or unrated, when ``min_rating`` is set) are
    skipped and counted."""
    start = time.perf_counter()
    if workers < 1:
        raise ValueError("workers must be at least 1")
    total = _checked(paths, out, block_bytes, positions_per_shard)
    settings = dict(
        min_rating=min_rating, min_plies=min_plies, positions_per_shard=positions_per_shard
    )
    tasks = _tasks(paths, out, block_bytes, settings)
    if workers == 1:
        return _collect(map(convert_task, tasks), total, progress, start)
    import multiprocessing

    context = multiprocessing.get_context("spawn")
    with ProcessPoolExecutor(max_workers=workers, mp_context=context) as pool:

        def results() -> Iterator[Summary]:
            pending: set[Future[Summary]] = set()
            for task in tasks:
                pending.add(pool.submit(convert_task, task))
                if len(pending) >= 2 * workers:
                    done, pending = wait(pending, return_when=FIRST_COMPLETED)
                    yield from (future.result() for future in done)
            yield from (future.result() for future in as_completed(pending))

        return _collect(results(), total, progress, start)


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
    progress: bool = True,
) -> Summary:
    """:func:`convert` on a Ray cluster, one task per block. The workers write the
    shards, so ``out`` must be a folder every node can write (a shared file system);
    the cluster is found or started as :func:`vorlin_chess.selfplay.run_on_ray` does."""
    ray: Any = importlib.import_module("ray")
    total = _checked(paths, out, block_bytes, positions_per_shard)
    settings = dict(
        min_rating=min_rating, min_plies=min_plies, positions_per_shard=positions_per_shard
    )
    from vorlin_chess.selfplay import _ray_cluster

    with _ray_cluster(ray, address, num_cpus):
        start = time.perf_counter()
        remote = ray.remote(convert_task)
        limit = 2 * int(ray.cluster_resources().get("CPU", 1))

        def results() -> Iterator[Summary]:
            pending: list[Any] = []
            for task in _tasks(paths, out, block_bytes, settings):
                pending.append(remote.remote(task))
                if len(pending) >= limit:
                    done, pending = ray.wait(pending, num_returns=1)
                    yield ray.get(done[0])
            while pending:
                done, pending = ray.wait(pending, num_returns=1)
                yield ray.get(done[0])

        return _collect(results(), total, progress, start)


def load_shard(path: str | os.PathLike[str]) -> dict[str, npt.NDArray[Any]]:
    """The arrays of a shard, with ``planes`` unpacked to ``(N, 12, 64)`` booleans."""
    from vorlin_chess.selfplay import load_shard as load

    return load(path)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(
        prog="vorlin-pgn",
        description="Convert PGN files (plain, .gz, .bz2, .zst) into NumPy training shards.",
    )
    parser.add_argument("files", nargs="+", help="PGN files")
    parser.add_argument("--out", default="shards", help="folder for the shards (default shards)")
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
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")
    args = parser.parse_args(argv)
    common: dict[str, Any] = dict(
        min_rating=args.min_rating,
        min_plies=args.min_plies,
        positions_per_shard=args.positions_per_shard,
        progress=not args.no_progress,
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
    except (ValueError, ImportError, OSError) as error:
        parser.error(str(error))
    print(summary.text())


if __name__ == "__main__":
    main()
