"""Reading PGN: the native reader fed a file's (decompressed) chunks, one game at a time."""

from __future__ import annotations

import bz2
import contextlib
import dataclasses
import gzip
import importlib
import io
import os
import typing
from collections.abc import Callable, Iterator, Mapping
from typing import IO, Any

from vorlin_chess import _native

START_FEN: str = _native.START_FEN
# 64 KiB: the games of one chunk are alive at once, and fewer young objects make the
# cyclic collector's passes cheaper than larger reads would save.
CHUNK_SIZE = 1 << 16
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


def _native_reader(
    *,
    comments: bool,
    headers_filter: HeadersFilter | None,
    fens: bool,
    annotations: bool,
    first_number: int = 1,
    first_offset: int = 0,
) -> _native.PgnReader:
    """The native reader, which makes each game's PgnGame and PgnProblems itself."""
    return _native.PgnReader(
        comments, headers_filter, fens, first_number, first_offset, annotations, PgnGame, PgnProblem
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
    opened = open_pgn(source) if isinstance(source, (str, os.PathLike)) else _borrowed(source)
    with opened as handle:
        reader = _native_reader(
            comments=comments, headers_filter=headers_filter, fens=fens, annotations=annotations
        )
        # The games of a chunk come as one list: the generator resumes once per game.
        for chunk in _chunks(handle, chunk_size):
            yield from reader.feed(chunk)
        yield from reader.finish()


@contextlib.contextmanager
def _borrowed(handle: IO[Any]) -> Iterator[IO[Any]]:
    """A file object of the caller's, which stays open."""
    yield handle
