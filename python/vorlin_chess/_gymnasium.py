"""The Gymnasium faces of vorlin_chess.env: gym_env's single game played by one agent
for both sides, and gym_vector_env's batch of them on the native games. Imported only
by those two functions, since it needs Gymnasium."""

from __future__ import annotations

import operator
from typing import Any

import gymnasium
import numpy as np
import numpy.typing as npt
from gymnasium import spaces
from gymnasium.vector import AutoresetMode
from gymnasium.vector.utils import batch_space
from vorlin_chess import _native
from vorlin_chess.env import ACTION_COUNT, ENDINGS, _positive_int

_PLANES = {"chess_v6": 111, "alphazero": 119}


def diagram(fen: str) -> str:
    """The position as python-chess's str(board) shows it: rank 8 first, '.' empty."""
    rows = []
    for rank in fen.split(" ", 1)[0].split("/"):
        squares = "".join("." * int(c) if c.isdigit() else c for c in rank)
        rows.append(" ".join(squares))
    return "\n".join(rows)


def _settings(observation: str, max_game_length: object) -> tuple[bool, int]:
    """(alphazero planes?, native ply limit, 0 for none), or ValueError."""
    if observation not in _PLANES:
        raise ValueError(f"observation must be 'chess_v6' or 'alphazero', not {observation!r}")
    if max_game_length is None:
        return observation == "alphazero", 0
    length = _positive_int(max_game_length)
    if length is None:
        raise ValueError(f"max_game_length must be a positive int or None: {max_game_length!r}")
    return observation == "alphazero", length


def observation_space(observation: str) -> spaces.Dict:
    """chess_v6's observation space, or the same with AlphaZero's float32 planes."""
    shape = (8, 8, _PLANES[observation])
    planes = (
        spaces.Box(low=0.0, high=np.inf, shape=shape, dtype=np.float32)
        if observation == "alphazero"
        else spaces.Box(low=0, high=1, shape=shape, dtype=bool)
    )
    return spaces.Dict(
        {
            "observation": planes,
            "action_mask": spaces.Box(low=0, high=1, shape=(ACTION_COUNT,), dtype=np.int8),
        }
    )


def _autoreset_mode(mode: object) -> AutoresetMode:
    """An AutoresetMode, from itself, its value ("NextStep") or its name in either case
    ("next_step")."""
    if isinstance(mode, AutoresetMode):
        return mode
    for member in AutoresetMode:
        if mode in (member.value, member.name, member.name.lower()):
            return member
    names = ", ".join(repr(m.name.lower()) for m in AutoresetMode)
    raise ValueError(f"autoreset_mode must be an AutoresetMode or one of {names}: {mode!r}")


def _info(player: int, ending: int) -> dict[str, Any]:
    return {"current_player": player, "ending": ENDINGS[ending]}


def _fen_option(options: dict[str, Any] | None) -> Any:
    return None if options is None else options.get("fen")


class ChessGymEnv(gymnasium.Env[dict[str, npt.NDArray[Any]], np.int64]):  # type: ignore[misc]
    """One game of chess; the agent plays the side to move, White and Black in turn."""

    metadata: dict[str, Any] = {"render_modes": ["ansi"], "render_fps": 2}

    def __init__(
        self,
        *,
        observation: str = "chess_v6",
        max_game_length: int | None = None,
        render_mode: str | None = None,
    ) -> None:
        self._alphazero, plies = _settings(observation, max_game_length)
        if render_mode not in (None, "ansi"):
            raise ValueError(f"render_mode must be None or 'ansi', not {render_mode!r}")
        self.render_mode = render_mode
        self.observation_kind = observation
        self.max_game_length = max_game_length
        self.observation_space = observation_space(observation)
        self.action_space = spaces.Discrete(ACTION_COUNT)
        self._game = _native.VectorEnv(1, plies, False)
        self._planes = _PLANES[observation]
        self._ply_limit = plies
        self._status = (np.zeros(1, np.int64), np.zeros(1, np.int8), np.zeros(1, np.bool_))
        self._players = np.zeros(1, np.int8)
        self._legal = np.zeros(ACTION_COUNT, np.bool_)

    def _observe(self) -> dict[str, npt.NDArray[Any]]:
        dtype = np.float32 if self._alphazero else np.bool_
        planes: npt.NDArray[Any] = np.empty((1, 8, 8, self._planes), dtype=dtype)
        self._game.observe_into(planes, self._alphazero)
        mask = np.empty(ACTION_COUNT, dtype=np.int8)
        self._game.mask_game_into(0, mask)
        return {"observation": planes[0], "action_mask": mask}

    def _state(self) -> tuple[int, int, bool]:
        """(side to move, ending number, truncated)."""
        self._game.players_into(self._players)
        self._game.status_into(*self._status)
        return int(self._players[0]), int(self._status[1][0]), bool(self._status[2][0])

    def reset(
        self, *, seed: int | None = None, options: dict[str, Any] | None = None
    ) -> tuple[dict[str, npt.NDArray[Any]], dict[str, Any]]:
        """A new game from the start position, or from ``options["fen"]`` (FEN text with
        four or six fields; ValueError for text that is not a valid position)."""
        super().reset(seed=seed)
        self._game.reset_games(None, _fen_option(options))
        player, ending, _ = self._state()
        return self._observe(), _info(player, ending)

    def step(
        self, action: Any
    ) -> tuple[dict[str, npt.NDArray[Any]], float, bool, bool, dict[str, Any]]:
        """Plays ``action`` for the side to move. An action outside the legal moves (an
        int outside 0..4671 too) ends the game unplayed: reward -1, terminated, ending
        "ILLEGAL_ACTION". Stepping a game that is over raises RuntimeError."""
        mover, ending, truncated = self._state()
        if ending or truncated:
            raise RuntimeError("the game is over: call reset()")
        number = operator.index(action)
        self._game.mask_game_into(0, self._legal)
        if 0 <= number < ACTION_COUNT and self._legal[number]:
            white, black, terminated, truncated = self._game.step_game(0, number)
            reward = float(white if mover == 0 else black)
        else:
            self._game.forfeit(None)
            reward, terminated, truncated = -1.0, True, False
        player, ending, _ = self._state()
        return self._observe(), reward, terminated, truncated, _info(player, ending)

    def action_masks(self) -> npt.NDArray[np.bool_]:
        """The legal actions of the side to move as 4672 bools (sb3-contrib's
        MaskablePPO reads this)."""
        mask = np.empty(ACTION_COUNT, dtype=np.bool_)
        self._game.mask_game_into(0, mask)
        return mask

    def fen(self) -> str:
        """The current position's FEN text (four fields)."""
        text: str = self._game.game_info(0)[0]
        return text

    def render(self) -> str | None:
        if self.render_mode is None:
            gymnasium.logger.warn(
                "You are calling render method without specifying any render mode."
            )
            return None
        return diagram(self.fen()) + "\n"


class ChessVectorEnv(gymnasium.vector.VectorEnv[Any, Any, Any]):  # type: ignore[misc]
    """``num_envs`` ChessGymEnv games on one native batch, with the results of
    SyncVectorEnv over them in each autoreset mode."""

    def __init__(
        self,
        num_envs: int,
        *,
        autoreset_mode: str | AutoresetMode = AutoresetMode.NEXT_STEP,
        observation: str = "chess_v6",
        max_game_length: int | None = None,
        render_mode: str | None = None,
    ) -> None:
        count = _positive_int(num_envs)
        if count is None:
            raise ValueError(f"num_envs must be a positive int: {num_envs!r}")
        self._alphazero, plies = _settings(observation, max_game_length)
        self.autoreset_mode = _autoreset_mode(autoreset_mode)
        if render_mode not in (None, "ansi"):
            raise ValueError(f"render_mode must be None or 'ansi', not {render_mode!r}")
        self.render_mode = render_mode
        self.num_envs = count
        self.metadata = {"autoreset_mode": self.autoreset_mode, "render_modes": ["ansi"]}
        self.single_observation_space = observation_space(observation)
        self.single_action_space = spaces.Discrete(ACTION_COUNT)
        self.observation_space = batch_space(self.single_observation_space, count)
        self.action_space = batch_space(self.single_action_space, count)
        self._games = _native.VectorEnv(count, plies, False)
        dtype = np.float32 if self._alphazero else np.bool_
        self._planes: npt.NDArray[Any] = np.zeros((count, 8, 8, _PLANES[observation]), dtype)
        self._masks = np.zeros((count, ACTION_COUNT), dtype=np.int8)
        self._rewards = np.zeros((count, 2), dtype=np.float32)
        self._terminations = np.zeros(count, dtype=np.bool_)
        self._truncations = np.zeros(count, dtype=np.bool_)
        self._players = np.zeros(count, dtype=np.int8)
        self._status = (
            np.zeros(count, np.int64),
            np.zeros(count, np.int8),
            np.zeros(count, np.bool_),
        )
        self._autoreset = np.zeros(count, dtype=np.bool_)
        self._rows = np.arange(count)

    def _observe(self) -> dict[str, npt.NDArray[Any]]:
        self._games.observe_into(self._planes, self._alphazero)
        self._games.mask_into(self._masks, True)
        return {"observation": self._planes.copy(), "action_mask": self._masks.copy()}

    def _infos(self, rows: npt.NDArray[np.bool_] | None) -> dict[str, Any]:
        """The infos of the games of ``rows`` (all for None), as SyncVectorEnv gathers
        ChessGymEnv's: a value array and a ``_key`` mask per key."""
        self._games.players_into(self._players)
        self._games.status_into(*self._status)
        present = np.ones(self.num_envs, np.bool_) if rows is None else rows.copy()
        players = np.where(present, self._players, 0).astype(int)
        endings = np.full(self.num_envs, None, dtype=object)
        for i in np.flatnonzero(present & (self._status[1] != 0)):
            endings[i] = ENDINGS[self._status[1][i]]
        return {
            "current_player": players,
            "_current_player": present,
            "ending": endings,
            "_ending": present.copy(),
        }

    def reset(
        self, *, seed: int | list[int | None] | None = None, options: dict[str, Any] | None = None
    ) -> tuple[dict[str, npt.NDArray[Any]], dict[str, Any]]:
        """Every game, or those of ``options["reset_mask"]`` (a bool array), to a new
        start: the start position, or ``options["fen"]``, one FEN text for all games or
        a sequence of one per game."""
        if isinstance(seed, int):
            self._np_random, self._np_random_seed = gymnasium.utils.seeding.np_random(seed)
        mask = None if options is None else options.get("reset_mask")
        if mask is not None:
            if not isinstance(mask, np.ndarray) or mask.dtype != np.bool_:
                raise TypeError("options['reset_mask'] must be a NumPy array of bool")
            if mask.shape != (self.num_envs,):
                raise ValueError(
                    f"options['reset_mask'] must have shape ({self.num_envs},), not {mask.shape}"
                )
            if not mask.any():
                raise ValueError("options['reset_mask'] must hold at least one True")
        self._games.reset_games(mask, _fen_option(options))
        if mask is None:
            self._terminations[:] = self._truncations[:] = self._autoreset[:] = False
        else:
            self._terminations[mask] = self._truncations[mask] = self._autoreset[mask] = False
        return self._observe(), self._infos(mask)

    def step(
        self, actions: Any
    ) -> tuple[
        dict[str, npt.NDArray[Any]],
        npt.NDArray[np.float64],
        npt.NDArray[np.bool_],
        npt.NDArray[np.bool_],
        dict[str, Any],
    ]:
        """One action per game. With NEXT_STEP a game that ended in the last step starts
        again instead (its action unused); with SAME_STEP a game that ends starts again
        at once, its final observation and info in ``infos["final_obs"]`` and
        ``infos["final_info"]``; with DISABLED stepping a game that ended raises
        ValueError until a reset with ``reset_mask``. An illegal action ends its game
        unplayed with reward -1, as in ChessGymEnv."""
        batch = np.asarray(actions)
        if batch.shape != (self.num_envs,) or not np.issubdtype(batch.dtype, np.integer):
            raise ValueError(f"actions must be {self.num_envs} integers, not {batch!r}")
        resetting = self._autoreset.copy()
        if self.autoreset_mode == AutoresetMode.DISABLED and resetting.any():
            raise ValueError(
                f"games {np.flatnonzero(resetting).tolist()} are over: reset them first"
            )
        self._games.players_into(self._players)
        movers = self._players.copy()
        in_range = (batch >= 0) & (batch < ACTION_COUNT)
        legal = in_range & (self._masks[self._rows, np.where(in_range, batch, 0)] != 0)
        illegal = ~resetting & ~legal
        if illegal.any():
            self._games.forfeit(illegal)
        played = np.where(resetting | illegal, 0, batch).astype(np.int64)
        # A new array each step, which the step writes as it plays: the observations
        # handed out are never overwritten, and need no copy.
        planes = np.empty_like(self._planes)
        outcome = (self._rewards, self._terminations, self._truncations)
        self._games.step_into(played, *outcome, None, self._alphazero, planes)
        rewards = np.where(movers == 0, self._rewards[:, 0], self._rewards[:, 1]).astype(np.float64)
        rewards[illegal] = -1.0
        infos: dict[str, Any] = {}
        if self.autoreset_mode == AutoresetMode.NEXT_STEP and resetting.any():
            self._games.reset_games(resetting, None)
            self._games.observe_into(planes, self._alphazero, resetting)
            rewards[resetting] = 0.0
            self._terminations[resetting] = self._truncations[resetting] = False
        ended = self._terminations | self._truncations
        self._games.mask_into(self._masks, True)
        if self.autoreset_mode == AutoresetMode.SAME_STEP and ended.any():
            infos = self._final_infos(planes, ended)
            self._games.reset_games(ended, None)
            self._games.observe_into(planes, self._alphazero, ended)
            self._games.mask_into(self._masks, True)
        observations = {"observation": planes, "action_mask": self._masks.copy()}
        infos.update(self._infos(None))
        # Under SAME_STEP the ended games have started again already.
        self._autoreset = ended & (self.autoreset_mode != AutoresetMode.SAME_STEP)
        return observations, rewards, self._terminations.copy(), self._truncations.copy(), infos

    def _final_infos(
        self, planes: npt.NDArray[Any], ended: npt.NDArray[np.bool_]
    ) -> dict[str, Any]:
        """SAME_STEP's final observations and infos of the games that have just ended,
        before they start again."""
        final_obs = np.full(self.num_envs, None, dtype=object)
        for i in np.flatnonzero(ended):
            final_obs[i] = {
                "observation": planes[i].copy(),
                "action_mask": self._masks[i].copy(),
            }
        return {
            "final_obs": final_obs,
            "_final_obs": ended.copy(),
            "final_info": self._infos(ended),
            "_final_info": ended.copy(),
        }

    def random_actions(self, rng: np.random.Generator | None = None) -> npt.NDArray[np.int64]:
        """A uniformly random legal action of every game (0 for a game without one),
        drawn from ``rng`` (a NumPy Generator; a new one by default), as
        VectorEnv.random_actions draws them."""
        uniforms = (rng or np.random.default_rng()).random(self.num_envs, dtype=np.float32)
        actions = np.empty(self.num_envs, dtype=np.int64)
        self._games.random_actions_into(uniforms, actions)
        return actions

    def action_masks(self) -> npt.NDArray[np.bool_]:
        """(num_envs, 4672), True at each game's legal actions."""
        masks = np.empty((self.num_envs, ACTION_COUNT), dtype=np.bool_)
        self._games.mask_into(masks)
        return masks

    def render(self) -> tuple[str, ...] | None:
        if self.render_mode is None:
            gymnasium.logger.warn(
                "You are calling render method without specifying any render mode."
            )
            return None
        return tuple(diagram(self._games.game_info(i)[0]) + "\n" for i in range(self.num_envs))

    def close_extras(self, **kwargs: Any) -> None:
        pass
