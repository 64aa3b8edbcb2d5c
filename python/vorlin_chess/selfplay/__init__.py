"""Self-play training data: play games and write their positions as NumPy shards.

    python -m vorlin_chess.selfplay --games 1000 --out data/ --workers 4
    python -m vorlin_chess.selfplay --games 100000 --out data/ --ray auto

Each game starts from one FEN text (the start position by default) and goes on until
the rules of the game end it (checkmate, stalemate, insufficient material, seventy-five
moves, fivefold repetition; with ``claim_draw`` also the fifty-move rule and threefold
repetition) or the ply cap. Moves come from a policy, of one of two kinds:

- per move, ``policy(board, legal_moves, rng) -> move``, called once per position
  (uniformly random by default);
- batched (marked with :func:`batched`), ``policy(batch) -> moves or distributions``,
  called once per step with a :class:`Batch` of every game in flight in a worker;

or from a tree search (``search="mcts"`` or ``"gumbel"``) of every game in flight in a
worker at once, over a network given as ``evaluator`` (see :mod:`vorlin_chess.search`).

Games are numbered from 0; game ``g`` draws from ``random.Random(f"{seed}/{g}")`` and
shard ``k`` holds games ``k * games_per_shard`` onward, so the same seed gives the same
shards whatever the number of workers, on one machine or on a cluster. A worker plays
whole shards and writes them itself, sending the parent only their counts; only a run
with fewer shards to play than workers spreads each shard's games over the workers,
whose positions then come back to the parent, which writes the shard.

A run survives interruption: every shard is written under a temporary name, flushed and
renamed, a rerun of the same command plays only the shards that are missing, and
Ctrl-C or SIGTERM stops the run within moments, keeping the complete shards. The shards
are those of :mod:`vorlin_chess.shards` (compact observations, one writer and reader);
:func:`load_shard` reads them with self-play's names.

Needs NumPy; shows a progress bar when tqdm is installed (``pip install
"vorlin_chess[selfplay]"``); Ray for clusters (``pip install "vorlin_chess[ray]"``).
"""

from __future__ import annotations

from vorlin_chess import _runtime
from vorlin_chess.selfplay._cli import main
from vorlin_chess.selfplay._config import _Config as _Config
from vorlin_chess.selfplay._config import _config as _config
from vorlin_chess.selfplay._config import _MoveLayout as _MoveLayout
from vorlin_chess.selfplay._player import _Player as _Player
from vorlin_chess.selfplay._policies import (
    SEARCH_DEFAULTS as SEARCH_DEFAULTS,
)
from vorlin_chess.selfplay._policies import (
    START_FEN as START_FEN,
)
from vorlin_chess.selfplay._policies import (
    Batch,
    BatchPolicy,
    Policy,
    RunInterrupted,
    SelfPlayError,
    batched,
    random_policy,
    uniform_evaluator,
)
from vorlin_chess.selfplay._run import run, run_on_ray
from vorlin_chess.selfplay._shards import _player as _player
from vorlin_chess.selfplay._shards import load_shard, shard_metadata
from vorlin_chess.shards import FORMAT_VERSION, Ending, Summary

__all__ = [
    "Batch",
    "BatchPolicy",
    "Ending",
    "FORMAT_VERSION",
    "Policy",
    "RunInterrupted",
    "SelfPlayError",
    "Summary",
    "batched",
    "load_shard",
    "main",
    "random_policy",
    "run",
    "run_on_ray",
    "shard_metadata",
    "uniform_evaluator",
]


_runtime.publish(globals())
