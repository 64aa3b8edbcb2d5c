"""The training shard: one file format for self-play and the PGN converter.

    from vorlin_chess.shards import ShardReader, load_shard, write_shard
    write_shard("shard-00000.npz", arrays, encoding="alphazero", move_layout="alphazero")
    shard = load_shard("shard-00000.npz")            # everything, decoded
    with ShardReader("shard-00000.npz") as reader:   # a batch at a time, memory-mapped
        batch = reader.decode(np.arange(256, 512))
        batch["observations"]                        # (256, 8, 8, 119) float32

A shard is an ``.npz`` (a ZIP of ``.npy`` members, readable with ``numpy.load`` and
without pickle) whose members are named, typed and counted in :data:`SCHEMA`, with a
JSON ``meta`` member that carries :data:`FORMAT_VERSION`. The observations are stored
compactly and decoded on reading:

- the planes that vary over the board and hold only 0 and 1 (pieces, and chess_v6's
  halfmove-clock square) are bit-packed, eight squares to a byte: ``packed``,
  ``(N, planes, 8)`` uint8;
- the planes that are one value over the whole board are stored once per position:
  those holding 0 or 1 (side to move, castling rights, repetition counts, chess_v6's
  plane of ones) as bits in ``flags``, ``(N, bytes)`` uint8, and AlphaZero's two move
  counters as whole numbers in ``scalars``, ``(N, 2)`` int32.

Which plane goes where is :data:`LAYOUTS`. Decoding gives back, bit for bit, what the
encoders produce: ``(N, 8, 8, 119)`` float32 for ``alphazero``, ``(N, 8, 8, 111)`` bool
for ``chess_v6``, ``(N, 12, 64)`` bool piece planes for ``planes``. The members are
stored, not deflated, by default, so that :class:`ShardReader` maps them and decodes
only the rows a batch asks for: an AlphaZero position takes under a kilobyte on disk
with sparse targets (against 15 KB as float16 planes), and a training loader never
holds a whole shard as float32. ``write_shard(..., compress=True)`` deflates them for
archives, some twenty times smaller again; those members are read whole, still packed.

Every shard is written under a temporary name, flushed to disk, renamed and its folder
flushed (:func:`write_atomically`); a failure at any point leaves no temporary behind.

Needs NumPy.
"""

from __future__ import annotations

from vorlin_chess import _runtime
from vorlin_chess.shards._encoding import decode_observations, encode_observations
from vorlin_chess.shards._reading import ShardReader, load_shard, shard_metadata
from vorlin_chess.shards._schema import (
    ENCODINGS,
    EVAL_MISSING,
    FORMAT_VERSION,
    LAYOUTS,
    MOVE_LAYOUTS,
    SCHEMA,
    TEMPORARY_SUFFIX,
    Ending,
    Layout,
    Member,
    ShardError,
)
from vorlin_chess.shards._summary import Summary
from vorlin_chess.shards._writing import write_atomically, write_shard

__all__ = [
    "ENCODINGS",
    "FORMAT_VERSION",
    "LAYOUTS",
    "MOVE_LAYOUTS",
    "EVAL_MISSING",
    "SCHEMA",
    "TEMPORARY_SUFFIX",
    "Ending",
    "Layout",
    "Member",
    "ShardError",
    "ShardReader",
    "Summary",
    "decode_observations",
    "encode_observations",
    "load_shard",
    "shard_metadata",
    "write_atomically",
    "write_shard",
]


_runtime.publish(globals())
