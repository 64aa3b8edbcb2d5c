"""The command: python -m vorlin_chess.selfplay."""

from __future__ import annotations

import argparse
import importlib
import importlib.util
import math
import os
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

from vorlin_chess import _runtime
from vorlin_chess.selfplay._config import _ENCODINGS, _config
from vorlin_chess.selfplay._policies import (
    SEARCH_DEFAULTS,
    START_FEN,
    SelfPlayError,
    random_policy,
)
from vorlin_chess.selfplay._run import _play
from vorlin_chess.shards import MOVE_LAYOUTS, Summary


class _UsageError(ValueError):
    """A command's argument that names nothing usable."""


def _load_policy(target: str, flag: str = "--policy") -> Callable[..., Any]:
    """The policy (or evaluator) ``module:name`` names. A name that finds nothing is an
    error in the arguments; an error raised while the module runs is its own, and is
    left to rise."""
    module_name, _, name = target.partition(":")
    if not module_name or not name:
        raise _UsageError(f"{flag} needs module:function, got {target!r}")
    try:
        found = importlib.util.find_spec(module_name) is not None
    except ModuleNotFoundError:  # a package of the name is missing
        found = False
    if not found:
        raise _UsageError(f"No module named {module_name!r}")
    module = importlib.import_module(module_name)
    if not hasattr(module, name):
        raise _UsageError(f"module {module_name!r} has no attribute {name!r}")
    policy: Callable[..., Any] = getattr(module, name)
    return policy


def _count(text: str, least: int, what: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < least:
        raise argparse.ArgumentTypeError(f"{what}, not {value}")
    return value


def _at_least(least: int, what: str) -> Callable[[str], int]:
    return lambda text: _count(text, least, what)


def _number(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not a finite number: {text!r}")
    return value


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="vorlin-selfplay",
        description="Play games and write their positions as NumPy training shards. "
        "A rerun of the same command plays only the shards that are missing.",
    )

    parser.add_argument(
        "--games",
        type=_at_least(0, "must not be negative"),
        default=100,
        help="games to play (default 100)",
    )
    parser.add_argument(
        "--out", default="selfplay", help="folder for the shards (default selfplay)"
    )
    parser.add_argument(
        "--overwrite",
        action="store_true",
        help="remove the shards of an earlier run in the folder and start over",
    )
    parser.add_argument("--seed", type=int, default=0, help="random seed (default 0)")
    parser.add_argument("--fen", default=START_FEN, help="starting position (default: the start)")
    parser.add_argument(
        "--max-plies",
        type=_at_least(0, "must not be negative"),
        default=400,
        help="ply cap of a game (default 400)",
    )
    parser.add_argument(
        "--games-per-shard",
        type=_at_least(1, "must be at least 1"),
        default=100,
        help="default 100",
    )
    parser.add_argument(
        "--workers",
        type=_at_least(0, "must be 0 (one per core) or more"),
        default=1,
        help="processes on this machine (default 1; 0: one per core)",
    )
    parser.add_argument(
        "--games-in-flight",
        type=_at_least(1, "must be at least 1"),
        default=256,
        help="games played at once per worker (default 256)",
    )
    _add_moves(parser)
    _add_search(parser)
    _runtime.add_run_options(parser)
    return parser


def _add_moves(parser: argparse.ArgumentParser) -> None:
    """What plays the moves, what is stored of them, and where the games are played."""
    parser.add_argument(
        "--encoding",
        choices=sorted(_ENCODINGS),
        default="planes",
        help="what a batched policy sees and the shards store of each "
        "position: piece planes, or the chess_v6 or alphazero observations "
        "(default planes)",
    )
    parser.add_argument(
        "--move-layout",
        choices=list(MOVE_LAYOUTS),
        default="vorlin",
        help="how moves are numbered: vorlin_chess.policy's 4288 indices "
        "(default), AlphaZero's 4672 actions or Leela's 1858 entries, the "
        "last two from the side to move's view",
    )
    parser.add_argument(
        "--targets",
        choices=["none", "sparse", "dense"],
        default="none",
        help="store the policy's distribution over the legal moves",
    )
    parser.add_argument(
        "--claim-draw",
        action="store_true",
        help="end games at threefold repetition and the fifty-move rule",
    )
    parser.add_argument(
        "--policy",
        metavar="MODULE:FUNCTION",
        help="a policy of yours, per move or batched; default random",
    )


def _add_search(parser: argparse.ArgumentParser) -> None:
    search = parser.add_argument_group("search", "moves chosen by a tree search")
    search.add_argument(
        "--search",
        choices=["mcts", "gumbel"],
        help="search every move: AlphaZero's PUCT or Gumbel root search",
    )
    search.add_argument(
        "--simulations",
        type=_at_least(1, "must be at least 1"),
        default=800,
        help="simulations per move (default 800)",
    )
    search.add_argument(
        "--evaluator",
        metavar="MODULE:FUNCTION",
        help="the network, evaluate(observations, legal_masks) -> (logits, values); "
        "default uniform",
    )
    search.add_argument(
        "--temperature-plies",
        type=_at_least(0, "must not be negative"),
        default=30,
        help="mcts: plies of a game that draw their move in proportion to visits, the "
        "rest play the most visited (default 30)",
    )
    search.add_argument(
        "--temperature",
        type=_number,
        default=1.0,
        help="mcts: the temperature of those draws (default 1; 0: the most visited)",
    )
    for key, value in SEARCH_DEFAULTS.items():
        search.add_argument(
            f"--{key.replace('_', '-')}",
            dest=key,
            type=(lambda text: _count(text, 1, "must be at least 1"))
            if isinstance(value, int)
            else _number,
            help=f"default {value}",
        )


def main(argv: list[str] | None = None) -> None:
    parser = _parser()
    args = parser.parse_args(argv)
    # As for `python -m`: a policy module in the current folder is found, and the
    # workers (which inherit sys.path) find it too; Ray's workers on this machine take
    # their path from the environment.
    if "" not in sys.path and os.getcwd() not in sys.path:
        sys.path.insert(0, os.getcwd())
    if args.ray is not None:
        paths = [os.getcwd(), *filter(None, [os.environ.get("PYTHONPATH")])]
        os.environ["PYTHONPATH"] = os.pathsep.join(paths)
    kept = "the complete shards are kept, and the same command plays the rest"
    with _runtime.command(parser.prog, kept, (SelfPlayError,)):
        try:
            summary = _run(parser, args)
        except _runtime.Unpicklable as error:
            parser.error(str(error))
        print(summary.text())


def _run(parser: argparse.ArgumentParser, args: argparse.Namespace) -> Summary:
    """The run the arguments ask for; a usage error for arguments that name nothing."""
    options = {key: getattr(args, key) for key in SEARCH_DEFAULTS if getattr(args, key) is not None}
    try:
        policy = _load_policy(args.policy) if args.policy else random_policy
        evaluator = _load_policy(args.evaluator, "--evaluator") if args.evaluator else None
    except _UsageError as error:
        parser.error(str(error))
    try:
        config = _config(
            args.games,
            seed=args.seed,
            fen=args.fen,
            max_plies=args.max_plies,
            games_per_shard=args.games_per_shard,
            policy=policy,
            games_in_flight=args.games_in_flight,
            encoding=args.encoding,
            move_layout=args.move_layout,
            targets=args.targets,
            claim_draw=args.claim_draw,
            search=args.search,
            simulations=args.simulations,
            evaluator=evaluator,
            temperature_plies=args.temperature_plies,
            temperature=args.temperature,
            search_options=options,
        )
        if args.ray is not None:
            importlib.import_module("ray")
    except (ValueError, TypeError, ImportError) as error:
        # Only the arguments are checked here: the policy's own errors come later.
        parser.error(str(error))
    folder, progress = Path(args.out), not args.no_progress
    if args.ray is not None:
        address = None if args.ray == "local" else args.ray
        workers = args.workers if args.workers > 0 else None
        place = _runtime.Place("ray", 1, address, workers)
        return _play(folder, config, place, args.overwrite, progress)
    count = _runtime.worker_count(args.workers)
    return _play(folder, config, _runtime.Place("processes", count), args.overwrite, progress)
