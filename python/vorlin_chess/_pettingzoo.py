"""The AECEnv behind vorlin_chess.env.pettingzoo_env: chess_v6's agents, spaces and
turn order over one native game, and in one wrapper what chess_v6.env()'s three
wrappers do (order enforcing, the action-space assertion, an illegal action ending the
game). One wrapper rather than three: each attribute read through PettingZoo's wrapper
chain costs a Python call per level, which would cost more than the native step.
Imported only by pettingzoo_env, since it needs PettingZoo."""

from __future__ import annotations

from typing import Any

import gymnasium
import numpy as np
import numpy.typing as npt
from gymnasium import spaces
from gymnasium.utils import EzPickle
from pettingzoo import AECEnv
from pettingzoo.utils.agent_selector import AgentSelector
from pettingzoo.utils.env_logger import EnvLogger
from pettingzoo.utils.wrappers import OrderEnforcingWrapper
from vorlin_chess import _native
from vorlin_chess._gymnasium import diagram as _diagram

_ACTIONS = 8 * 8 * 73
_SHAPE = (8, 8, _native.PLANE_COUNTS["chess_v6"])


def wrapped_env(**kwargs: Any) -> Any:
    """The raw environment in the wrapper that stands for chess_v6.env()'s three."""
    return ChessEnv(RawChessEnv(**kwargs))


class RawChessEnv(AECEnv, EzPickle):  # type: ignore[misc]
    """chess_v6's raw environment on a native game: player_0 plays White."""

    metadata = {
        "render_modes": ["ansi"],
        "name": "chess_v6",
        "is_parallelizable": False,
        "render_fps": 2,
    }

    def __init__(self, render_mode: str | None = None, screen_height: int | None = 800):
        EzPickle.__init__(self, render_mode, screen_height)
        super().__init__()
        if render_mode not in (None, "ansi"):
            raise ValueError(f"render_mode must be None or 'ansi', not {render_mode!r}")
        self._game = _native.VectorEnv(1, 0, False)
        self.agents = ["player_0", "player_1"]
        self.possible_agents = self.agents[:]
        self._agent_selector = AgentSelector(self.agents)
        self.action_spaces = {name: spaces.Discrete(_ACTIONS) for name in self.agents}
        self.observation_spaces = {
            name: spaces.Dict(
                {
                    "observation": spaces.Box(low=0, high=1, shape=_SHAPE, dtype=bool),
                    "action_mask": spaces.Box(low=0, high=1, shape=(_ACTIONS,), dtype=np.int8),
                }
            )
            for name in self.agents
        }
        self.rewards: dict[str, float] = {}
        self.infos: dict[str, dict[str, Any]] = {name: {} for name in self.agents}
        self.truncations = dict.fromkeys(self.agents, False)
        self.terminations = dict.fromkeys(self.agents, False)
        self.agent_selection: str = ""
        self.render_mode = render_mode
        self.screen_height = self.screen_width = screen_height

    def observation_space(self, agent: str) -> spaces.Space[Any]:
        return self.observation_spaces[agent]

    def action_space(self, agent: str) -> spaces.Space[Any]:
        return self.action_spaces[agent]

    def observe(self, agent: str) -> dict[str, npt.NDArray[Any]]:
        observation = np.empty(_SHAPE, dtype=bool)
        self._game.observe_game_into(0, self.possible_agents.index(agent), observation)
        action_mask = np.zeros(_ACTIONS, dtype=np.int8)
        if agent == self.agent_selection:
            self._game.mask_game_into(0, action_mask)
        return {"observation": observation, "action_mask": action_mask}

    def reset(self, seed: int | None = None, options: dict[str, Any] | None = None) -> None:
        self.agents = self.possible_agents[:]
        self._game.reset()
        self._agent_selector = AgentSelector(self.agents)
        self.agent_selection = self._agent_selector.reset()
        self.rewards = dict.fromkeys(self.agents, 0)
        self._cumulative_rewards = dict.fromkeys(self.agents, 0)
        self.terminations = dict.fromkeys(self.agents, False)
        self.truncations = dict.fromkeys(self.agents, False)
        self.infos = {name: {} for name in self.agents}

    def step(self, action: Any) -> None:
        if self.terminations[self.agent_selection] or self.truncations[self.agent_selection]:
            self._was_dead_step(action)
            return
        white, black, terminated, _ = self._game.step_game(0, int(action))
        if terminated:
            for name, reward in zip(self.agents, (white, black)):
                self.terminations[name] = True
                self.rewards[name] = int(reward)
                self.infos[name] = {"legal_moves": []}
        self._accumulate_rewards()
        self.agent_selection = self._agent_selector.next()

    def render(self) -> str | None:
        if self.render_mode is None:
            gymnasium.logger.warn(
                "You are calling render method without specifying any render mode."
            )
            return None
        return _diagram(self._game.game_info(0)[0])

    def close(self) -> None:
        pass


class ChessEnv(OrderEnforcingWrapper):  # type: ignore[misc]
    """chess_v6.env()'s wrappers in one: the order of calls enforced as
    OrderEnforcingWrapper enforces it (it is that class, so agent_iter() checks the
    loop), actions outside the space refused with AssertionError, and an action that is
    not in the last observed mask ending the game with reward -1 for its player."""

    def __init__(self, env: RawChessEnv):
        super().__init__(env)
        self._raw = env
        self._prev_obs: dict[str, npt.NDArray[Any]] | None = None
        self._prev_info: dict[str, Any] | None = None
        self._terminated = False  # by an illegal action

    def reset(self, seed: int | None = None, options: dict[str, Any] | None = None) -> None:
        self._terminated = False
        self._prev_obs = None
        self._prev_info = None
        super().reset(seed=seed, options=options)

    def observe(self, agent: str) -> dict[str, npt.NDArray[Any]]:
        if not self._has_reset:
            EnvLogger.error_observe_before_reset()
        raw = self._raw
        observation = raw.observe(agent)
        if agent == raw.agent_selection:
            self._prev_obs = observation
            self._prev_info = raw.infos.get(agent, {})
        return observation

    def last(self, observe: bool = True) -> tuple[Any, float, bool, bool, dict[str, Any]]:
        if not self._has_reset:
            raise AttributeError("agent_selection cannot be accessed before reset")
        raw = self._raw
        agent = raw.agent_selection
        observation = self.observe(agent) if observe else None
        return (
            observation,
            raw._cumulative_rewards[agent],
            raw.terminations[agent],
            raw.truncations[agent],
            raw.infos[agent],
        )

    def step(self, action: Any) -> None:
        raw = self._raw
        if not self._has_reset:
            EnvLogger.error_step_before_reset()
        elif not raw.agents:
            self._has_updated = True
            EnvLogger.warn_step_after_terminated_truncated()
            return
        self._has_updated = True
        agent = raw.agent_selection
        dead = raw.terminations[agent] or raw.truncations[agent]
        # Discrete.contains, with its answer for a plain int without the call.
        in_space = (
            0 <= action < _ACTIONS
            if type(action) is int
            else raw.action_spaces[agent].contains(action)
        )
        assert (action is None and dead) or in_space, "action is not in action space"
        if self._prev_obs is None:
            self.observe(agent)
        assert self._prev_obs is not None
        mask = self._prev_obs["action_mask"]
        self._prev_obs = None
        self._prev_info = None
        if self._terminated and dead:
            raw._was_dead_step(action)
        elif not dead and not mask[action]:
            EnvLogger.warn_on_illegal_move()
            raw._cumulative_rewards[agent] = 0
            raw.terminations = dict.fromkeys(raw.agents, True)
            raw.truncations = dict.fromkeys(raw.agents, True)
            raw.rewards = dict.fromkeys(raw.truncations, 0)
            raw.rewards[agent] = float(-1)
            raw._accumulate_rewards()
            raw._deads_step_first()
            self._terminated = True
        else:
            raw.step(action)

    def __str__(self) -> str:
        return str(self._raw)
