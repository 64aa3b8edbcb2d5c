"""The arrays of the PGN converter's shards, from each game's start and moves.

The games are replayed natively (``_native.conversion_into``): each position moved from
is written straight from the game's own board in the chosen encoding, each move numbered
in the chosen layout, with no FEN text in between. The arrays are those of
:mod:`vorlin_chess.shards` with the schema of self-play's shards (``turn``, ``move``,
``result``, ``value``, the ``game_*`` rows), the observations of ``chess_v6`` and
``alphazero`` (history planes included, as :func:`vorlin_chess.observations.observations`
gives them for the same game) in the shards' compact form, those of ``planes`` as the
``(N, 12, 64)`` piece planes. Needs NumPy.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt
from vorlin_chess import _native
from vorlin_chess.shards import ENCODINGS, EVAL_MISSING, LAYOUTS, MOVE_LAYOUTS, encode_observations

if TYPE_CHECKING:
    from vorlin_chess.pgn import PgnGame

__all__ = ["UNDECIDED", "board_results", "conversion_arrays"]

# The results of the Result tag, from White's side.
_RESULTS = {"1-0": 1, "0-1": -1, "1/2-1/2": 0}
# conversion_into's code for a final position that ends nothing.
UNDECIDED = 2
# Positions replayed per native call for the history encodings: their planes (30 KB a
# position for alphazero) are made compact block by block, not held for a whole shard.
_BLOCK_POSITIONS = 1024


def _starts(games: Sequence[PgnGame]) -> list[str | None]:
    return [game.fen for game in games]


def board_results(games: Sequence[PgnGame]) -> npt.NDArray[np.int8]:
    """How each game's final position ends it, as python-chess's ``board.outcome()``
    reads it (checkmate, stalemate, insufficient material, the seventy-five-move rule,
    fivefold repetition): 1 White won, -1 Black won, 0 drawn, :data:`UNDECIDED` while
    the game goes on. Raises ValueError naming the game and ply of a move that is not
    legal."""
    moves = [game.moves for game in games]
    answer = _native.conversion_into(_starts(games), moves, None, "vorlin", None, None, None)
    return np.frombuffer(answer, dtype=np.int8).copy()


def _blocks(games: Sequence[PgnGame], size: int) -> list[slice]:
    """Runs of whole games of about ``size`` positions each (a longer game alone)."""
    blocks, first, positions = [], 0, 0
    for index, game in enumerate(games):
        positions += len(game.moves)
        if positions >= size:
            blocks.append(slice(first, index + 1))
            first, positions = index + 1, 0
    if first < len(games) or not blocks:
        blocks.append(slice(first, len(games)))
    return blocks


def _replay(
    games: Sequence[PgnGame], encoding: str, move_layout: str
) -> tuple[dict[str, npt.NDArray[Any]], npt.NDArray[np.int8]]:
    """The observations, ``turn`` and ``move`` of every position moved from, and the
    board's result of each game (:func:`board_results`)."""
    layout = LAYOUTS[encoding]
    shape = (12, 64) if encoding == "planes" else (8, 8, layout.planes)
    counts = [len(game.moves) for game in games]
    move = np.empty(sum(counts), np.int16)
    turn = np.empty(sum(counts), np.uint8)
    # The piece planes come back whole, as the converter has always given them; the
    # history encodings compact, a block of games at a time through one buffer.
    blocks = [slice(0, len(games))] if encoding == "planes" else _blocks(games, _BLOCK_POSITIONS)
    widest = max(sum(counts[block]) for block in blocks)
    buffer = np.empty((widest, *shape), layout.dtype)
    parts: list[dict[str, npt.NDArray[Any]]] = []
    results = []
    first = 0
    for block in blocks:
        chosen = games[block]
        rows = slice(first, first + sum(counts[block]))
        observations = buffer[: rows.stop - rows.start]
        answer = _native.conversion_into(
            _starts(chosen),
            [game.moves for game in chosen],
            encoding,
            move_layout,
            observations,
            move[rows],
            turn[rows],
        )
        results.append(np.frombuffer(answer, dtype=np.int8))
        if encoding != "planes":
            parts.append(encode_observations(encoding, observations))
        first = rows.stop
    if encoding == "planes":
        positions = {"planes": buffer}
    else:
        positions = {name: np.concatenate([part[name] for part in parts]) for name in parts[0]}
    return {**positions, "turn": turn, "move": move}, np.concatenate(results)


def _game_results(
    games: Sequence[PgnGame], board: npt.NDArray[np.int8], result_from_board: bool
) -> npt.NDArray[np.int8]:
    """Each game's result from White's side: its Result tag, or with
    ``result_from_board`` for a game without one (``*``) what its final position
    decides. Raises ValueError for a game that has neither."""
    results = np.empty(len(games), np.int8)
    for index, game in enumerate(games):
        result = _RESULTS.get(game.result)
        if result is None and result_from_board and board[index] != UNDECIDED:
            result = int(board[index])
        if result is None:
            decided = " nor a final position that decides it" if result_from_board else ""
            raise ValueError(
                f"game {game.number} has no result ({game.result!r}){decided}: "
                "the converter skips such games"
            )
        results[index] = result
    return results


def _elo(headers: dict[str, str], name: str) -> int:
    value = headers.get(name, "")
    return int(value) if value.isdigit() and int(value) < 32768 else -1


def _annotation_arrays(games: Sequence[PgnGame]) -> dict[str, npt.NDArray[Any]]:
    """Per position moved from, the ``[%eval]`` and ``[%clk]`` of the move played from it
    (the evaluation after that move, as the online databases attach it), the whole
    numbers clipped to int32 beside the sentinel."""
    top = 2**31 - 1
    cp, mate, clock = [], [], []
    for game in games:
        if game.evals is None or game.clocks is None:
            raise ValueError(f"game {game.number} was read without annotations")
        for evaluation, seconds in zip(game.evals, game.clocks, strict=True):
            pawns, mates = evaluation or (None, None)
            cp.append(EVAL_MISSING if pawns is None else max(-top, min(top, pawns)))
            mate.append(EVAL_MISSING if mates is None else max(-top, min(top, mates)))
            clock.append(np.nan if seconds is None else seconds)
    return {
        "eval_cp": np.array(cp, dtype=np.int32),
        "eval_mate": np.array(mate, dtype=np.int32),
        "clock": np.array(clock, dtype=np.float32),
    }


def _game_rows(
    games: Sequence[PgnGame], results: npt.NDArray[np.int8], source: str
) -> dict[str, npt.NDArray[Any]]:
    return {
        "game_number": np.array([game.number for game in games], dtype=np.int64),
        "game_offset": np.array([game.offset for game in games], dtype=np.int64),
        "game_white_elo": np.array([_elo(g.headers, "WhiteElo") for g in games], dtype=np.int16),
        "game_black_elo": np.array([_elo(g.headers, "BlackElo") for g in games], dtype=np.int16),
        "game_result": results,
        "game_time_control": np.array(
            [g.headers.get("TimeControl", "") for g in games], dtype=np.str_
        ),
        "source": np.array(source, dtype=np.str_),
    }


def conversion_arrays(
    games: Sequence[PgnGame],
    source: str,
    *,
    encoding: str = "planes",
    move_layout: str = "vorlin",
    annotations: bool = False,
    result_from_board: bool = False,
) -> dict[str, npt.NDArray[Any]]:
    """The arrays of a shard of ``games`` (of the file ``source``): one record per
    position moved from, with the observations in ``encoding`` (``planes`` as the
    ``(N, 12, 64)`` piece planes, the others as ``packed``, ``flags`` and ``scalars``),
    ``turn``, ``move`` (in ``move_layout``), ``result`` (from White's side), ``value``
    (the result from the side to move's view) and ``game``; one row per game of
    ``game_number``, ``game_offset``, ``game_white_elo``, ``game_black_elo``,
    ``game_result`` and ``game_time_control``; and ``source``. With ``annotations`` the
    ``eval_cp``, ``eval_mate`` and ``clock`` of each move too (the games read with
    annotations). A game marked ``*`` takes, with ``result_from_board``, the result its
    final position decides (:func:`board_results`).

    Raises ValueError for an unknown encoding or move layout, a game without a result
    (without one its board decides, with ``result_from_board``), and, naming the game
    and the ply, a move that is not legal or that the layout cannot number."""
    if encoding not in ENCODINGS:
        raise ValueError(f"unknown encoding {encoding!r}; one of {', '.join(ENCODINGS)}")
    if move_layout not in MOVE_LAYOUTS:
        raise ValueError(f"unknown move layout {move_layout!r}; one of {', '.join(MOVE_LAYOUTS)}")
    positions, board = _replay(games, encoding, move_layout)
    results = _game_results(games, board, result_from_board)
    counts = [len(game.moves) for game in games]
    result = np.repeat(results, counts)
    # The side to move's view: White's result for White to move, its negation for Black.
    value = (result * (1 - 2 * positions["turn"].astype(np.int8))).astype(np.int8)
    extra = _annotation_arrays(games) if annotations else {}
    return {
        **extra,
        **positions,
        "result": result,
        "value": value,
        "game": np.repeat(np.arange(len(games), dtype=np.int32), counts),
        **_game_rows(games, results, source),
    }
