"""Chess for reinforcement learning: many games stepped together in native memory, and a
drop-in for PettingZoo's chess environment.

    from vorlin_chess.env import VectorEnv
    env = VectorEnv(1024)
    observations, infos = env.reset()
    mask = env.action_mask()                       # (1024, 4672) bool
    observations, rewards, terminations, truncations, infos = env.step(actions)

Actions are AlphaZero's 8 x 8 x 73 = 4672 move indices from the side to move's view,
numbered as PettingZoo's ``chess_v6`` numbers them. Observations are ``chess_v6``'s
8 x 8 x 111 planes (bool) for the side to move, or with ``observation="alphazero"``
AlphaZero's 8 x 8 x 119 input planes (float32); the layouts are described in
``vorlin_chess.policy`` and ``vorlin_chess.planes``. Games end as in ``chess_v6``:
checkmate, stalemate, insufficient material, and the draws a player can claim (the
fifty-move rule and threefold repetition, a repetition one legal move away included),
each judged after every move. ``rewards[i]`` holds (player_0, player_1) = (White,
Black): +1 and -1 for the winner and loser of a checkmate, 0 otherwise.

:func:`pettingzoo_env` gives an ``AECEnv`` that behaves as
``pettingzoo.classic.chess_v6.env()`` on these games, :func:`gym_env` a
``gymnasium.Env`` in which one agent plays both sides, and :func:`gym_vector_env` a
``gymnasium.vector.VectorEnv`` of those on native games (all three need
``vorlin_chess[rl]``; Gymnasium and PettingZoo load only when they are called).

Needs NumPy: ``pip install "vorlin_chess[numpy]"``.
"""

from __future__ import annotations

import operator
from typing import Any, ClassVar, Literal, SupportsIndex

import numpy as np
import numpy.typing as npt
from vorlin_chess import _native

__all__ = ["ACTION_COUNT", "ENDINGS", "VectorEnv", "gym_env", "gym_vector_env", "pettingzoo_env"]

ACTION_COUNT = 4672
_PLANES = {"chess_v6": 111, "alphazero": 119}
# The names of the ending numbers of VectorEnv.endings: 0 while the game goes on, else
# one more than the ending's vorlin_chess.outcome.Termination number. A game here ends
# by CHECKMATE, STALEMATE, INSUFFICIENT_MATERIAL, FIFTY_MOVES, THREEFOLD_REPETITION or,
# in the Gymnasium faces, ILLEGAL_ACTION (the forfeit).
ENDINGS: tuple[str | None, ...] = (None, *(ending.name for ending in _native.Termination))


class VectorEnv:
    """``num_envs`` games of chess from the start position (or from FEN texts given to
    :meth:`reset`), held and stepped in native code.

    ``observation`` picks the planes (``"chess_v6"`` or ``"alphazero"``);
    ``max_game_length`` (moves of both sides) truncates a game that reaches it;
    with ``auto_reset`` a game that ends in :meth:`step` starts again at once, so the
    observation and mask that follow are its new game's (its reward, termination and
    truncation still report the end). Without it an ended game keeps its last position,
    takes any action without moving and reports its end again, until :meth:`reset`.
    A game that auto_reset starts again goes back to its own start, and its final
    observation is kept: in a step where games end, ``infos["final_observation"]``
    holds (num_envs, 8, 8, planes), valid at the rows of ``infos["_final_observation"]``
    (the games that ended), as Gymnasium reports final observations.

    :meth:`observe`, :meth:`step` and :meth:`action_mask` write into arrays made once
    and return the same array every time; copy them to keep them. :meth:`step` writes
    the observations as it plays, so there is no need to call :meth:`observe` around
    it. The mask array is read-only: it is rewritten in place at the entries that
    change. Rewards, terminations and truncations are new arrays each step.
    """

    action_count: ClassVar[int] = ACTION_COUNT

    def __init__(
        self,
        num_envs: int,
        *,
        observation: Literal["chess_v6", "alphazero"] = "chess_v6",
        max_game_length: int | None = None,
        auto_reset: bool = True,
    ) -> None:
        count = _positive_int(num_envs)
        if count is None:
            raise ValueError(f"num_envs must be a positive int: {num_envs!r}")
        if observation not in _PLANES:
            raise ValueError(f"observation must be 'chess_v6' or 'alphazero', not {observation!r}")
        length = None if max_game_length is None else _positive_int(max_game_length)
        if max_game_length is not None and length is None:
            raise ValueError(f"max_game_length must be a positive int or None: {max_game_length!r}")
        num_envs = count
        self._games = _native.VectorEnv(num_envs, length or 0, bool(auto_reset))
        self.num_envs = num_envs
        self.observation_kind = observation
        self.observation_shape = (8, 8, _PLANES[observation])
        self.max_game_length = length
        self.auto_reset = bool(auto_reset)
        self._alphazero = observation == "alphazero"
        dtype = np.float32 if self._alphazero else np.bool_
        self._observations: npt.NDArray[Any] = np.zeros(
            (num_envs, *self.observation_shape), dtype=dtype
        )
        self._masks = np.zeros((num_envs, ACTION_COUNT), dtype=np.bool_)
        # Only mask_into(incremental=True) writes _masks; callers see it read-only.
        self._masks_view = self._masks.view()
        self._masks_view.flags.writeable = False
        self._rewards = np.zeros((num_envs, 2), dtype=np.float32)
        self._terminations = np.zeros(num_envs, dtype=np.bool_)
        self._truncations = np.zeros(num_envs, dtype=np.bool_)
        self._players = np.zeros(num_envs, dtype=np.int8)
        self._plies = np.zeros(num_envs, dtype=np.int64)
        self._endings = np.zeros(num_envs, dtype=np.int8)
        self._truncated = np.zeros(num_envs, dtype=np.bool_)
        self._finals: npt.NDArray[Any] | None = (
            np.zeros_like(self._observations) if self.auto_reset else None
        )

    def reset(
        self, seed: int | None = None, options: dict[str, Any] | None = None
    ) -> tuple[npt.NDArray[Any], dict[str, Any]]:
        """Every game back to the start position, or with ``options["fen"]`` to the
        position of a FEN text (four or six fields; one for all games, or a sequence of
        ``num_envs``), which becomes the games' start: (observations, infos). Every text
        is read before any game changes (ValueError for one that is not a valid
        position). A start where the game is already over (no legal move, or a draw to
        claim) shows its ending at once. ``seed`` changes nothing: chess has no chance."""
        fens = None if options is None else options.get("fen")
        self._games.reset_games(None, fens)
        return self.observe(), {}

    def observe(self) -> npt.NDArray[Any]:
        """(num_envs, 8, 8, planes) for each game's side to move: bool for chess_v6,
        float32 for alphazero. The same array every call, overwritten."""
        self._games.observe_into(self._observations, self._alphazero)
        return self._observations

    def action_mask(self) -> npt.NDArray[np.bool_]:
        """(num_envs, 4672), True at the legal actions of each game's side to move
        (those of the final position for a game that is over). The same array every
        call (read-only), overwritten."""
        self._games.mask_into(self._masks, True)
        return self._masks_view

    def step(
        self, actions: npt.ArrayLike
    ) -> tuple[
        npt.NDArray[Any],
        npt.NDArray[np.float32],
        npt.NDArray[np.bool_],
        npt.NDArray[np.bool_],
        dict[str, Any],
    ]:
        """Plays one action in every game: (observations, rewards (num_envs, 2),
        terminations, truncations, infos).

        ``actions`` is a sequence or array of ``num_envs`` integers, of any integer
        type, byte order and layout (a strided view is read as it is). A wrong length or
        shape raises ValueError, elements that are not integers TypeError, and an action
        that is not legal in its game ValueError naming the game; then no game moves.
        """
        batch = actions if isinstance(actions, np.ndarray) else np.asarray(actions)
        if batch.shape != (self.num_envs,):
            raise ValueError(f"actions must have shape ({self.num_envs},), not {batch.shape}")
        self._games.step_into(
            batch,
            self._rewards,
            self._terminations,
            self._truncations,
            self._finals,
            self._alphazero,
            self._observations,
        )
        infos: dict[str, Any] = {}
        if self._finals is not None:
            ended = self._terminations | self._truncations
            if ended.any():
                # Only the rows of the games that ended are copied (the others are
                # zeros, whose pages stay untouched): a few rows of a big batch.
                finals = np.zeros_like(self._finals)
                finals[ended] = self._finals[ended]
                infos = {"final_observation": finals, "_final_observation": ended}
        return (
            self._observations,
            self._rewards.copy(),
            self._terminations.copy(),
            self._truncations.copy(),
            infos,
        )

    def random_actions(self, rng: np.random.Generator | None = None) -> npt.NDArray[np.int64]:
        """A uniformly random legal action of every game (the masked random policy),
        drawn from ``rng`` (a NumPy Generator; a new one by default)."""
        uniforms = (rng or np.random.default_rng()).random(self.num_envs, dtype=np.float32)
        actions = np.empty(self.num_envs, dtype=np.int64)
        self._games.random_actions_into(uniforms, actions)
        return actions

    @property
    def current_player(self) -> npt.NDArray[np.int8]:
        """(num_envs,): 0 where White is to move, 1 where Black is."""
        self._games.players_into(self._players)
        return self._players.copy()

    @property
    def plies(self) -> npt.NDArray[np.int32]:
        """(num_envs,): moves played in each game since its start."""
        self._games.status_into(self._plies, self._endings, self._truncated)
        return self._plies.astype(np.int32)

    @property
    def endings(self) -> npt.NDArray[np.int8]:
        """(num_envs,): how each game ended, as an index into :data:`ENDINGS` (0 while
        it goes on; a truncated game shows 0 and is in :attr:`truncated`)."""
        self._games.status_into(self._plies, self._endings, self._truncated)
        return self._endings.copy()

    @property
    def truncated(self) -> npt.NDArray[np.bool_]:
        """(num_envs,): True where a game stopped at ``max_game_length``."""
        self._games.status_into(self._plies, self._endings, self._truncated)
        return self._truncated.copy()

    def fen(self, index: SupportsIndex) -> str:
        """The FEN text (four fields) of a game's current position; ``index`` an int or
        a NumPy integer."""
        fen: str = self._games.game_info(index)[0]
        return fen

    def legal_actions(self, index: SupportsIndex) -> list[int]:
        """A game's legal actions, in the move generator's order."""
        actions: list[int] = self._games.game_info(index)[1]
        return actions


def _positive_int(value: object) -> int | None:
    """``value`` as an int when it is one of at least 1 (a NumPy integer too, anything
    with ``__index__`` but a bool), else None."""
    if isinstance(value, bool):
        return None
    try:
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        return None
    return number if number >= 1 else None


def pettingzoo_env(**kwargs: Any) -> Any:
    """An ``AECEnv`` that behaves as ``pettingzoo.classic.chess_v6.env(**kwargs)``, on
    native games: the same agents, spaces, observations, action masks, rewards,
    terminations, truncations and infos, inside the same three wrappers (an illegal
    action ends the game with reward -1 for its player). ``render_mode`` may be None or
    ``"ansi"``; ``screen_height`` is accepted and unused. Needs ``vorlin_chess[rl]``."""
    from vorlin_chess._pettingzoo import wrapped_env

    return wrapped_env(**kwargs)


def gym_env(**kwargs: Any) -> Any:
    """A ``gymnasium.Env`` with one game of chess, in which one agent plays both sides.

    Keyword arguments: ``observation`` (``"chess_v6"``, the default, or
    ``"alphazero"``), ``max_game_length`` (moves of both sides; reaching it truncates)
    and ``render_mode`` (None or ``"ansi"``). Observations are chess_v6's
    ``{"observation": (8, 8, 111) bool, "action_mask": (4672,) int8}`` for the side to
    move (119 float32 planes for alphazero); actions ``Discrete(4672)``. The reward is
    the mover's: +1 for giving checkmate, 0 otherwise. ``info`` holds
    ``current_player`` (0 White, 1 Black, to move next) and ``ending`` (a name of
    :data:`ENDINGS`, None while the game goes on). ``reset(options={"fen": text})``
    starts from any valid position; ``action_masks()`` gives the mask as bools, as
    sb3-contrib's MaskablePPO asks. An illegal action (any int outside the mask) ends
    the game unplayed with reward -1 for the mover and ending ``"ILLEGAL_ACTION"``, as
    chess_v6's wrapper scores it: a random action from the action space is a legal
    input. Needs ``vorlin_chess[rl]``."""
    from vorlin_chess._gymnasium import ChessGymEnv

    return ChessGymEnv(**kwargs)


def gym_vector_env(num_envs: int, *, autoreset_mode: Any = "next_step", **kwargs: Any) -> Any:
    """A ``gymnasium.vector.VectorEnv`` of ``num_envs`` :func:`gym_env` games stepped
    together on native games, with the results of ``gymnasium.vector.SyncVectorEnv``
    over :func:`gym_env` instances, step by step.

    ``autoreset_mode`` is an ``AutoresetMode`` or its value: ``"next_step"`` (the
    step after a game ends starts it again), ``"same_step"`` (it starts again at once;
    ``infos["final_obs"]`` and ``infos["final_info"]`` hold its end) or ``"disabled"``
    (reset it with ``options={"reset_mask": mask}``). ``reset(options=...)`` also takes
    ``"fen"``: one FEN text for every game or a sequence of one per game. Games started
    again by autoreset start from the start position. Other keyword arguments as for
    :func:`gym_env`. Needs ``vorlin_chess[rl]``."""
    from vorlin_chess._gymnasium import ChessVectorEnv

    return ChessVectorEnv(num_envs, autoreset_mode=autoreset_mode, **kwargs)
