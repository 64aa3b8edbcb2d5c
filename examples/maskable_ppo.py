"""sb3-contrib's MaskablePPO on vorlin_chess.env.gym_env(): one agent plays both sides,
and only legal moves are ever sampled, from the env's action_masks().

    pip install torch sb3-contrib        # not among vorlin_chess's extras: see README
    python examples/maskable_ppo.py                    # 4,096 steps, seconds on a CPU
    python examples/maskable_ppo.py --steps 20000 --max-game-length 200

Trains for ``--steps`` environment steps (rollouts of ``--n-steps``), then plays
``--games`` games with the trained policy, masked and deterministic, and prints what
became of each (its ending and length) and that every move played was legal. A move
outside the mask would end its game with reward -1 and ending ILLEGAL_ACTION, so an
ending other than that shows the masks were used. ``--seed`` fixes the run on one
machine.
"""

import argparse

import numpy as np
from sb3_contrib import MaskablePPO
from sb3_contrib.common.maskable.utils import get_action_masks
from vorlin_chess.env import gym_env


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--steps", type=int, default=4096, help="environment steps to train")
    parser.add_argument("--n-steps", type=int, default=512, help="steps per rollout")
    parser.add_argument("--batch-size", type=int, default=128)
    parser.add_argument("--max-game-length", type=int, default=120, help="plies per game")
    parser.add_argument("--games", type=int, default=2, help="games played after training")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)
    for name in ("steps", "n_steps", "batch_size", "max_game_length"):
        if getattr(args, name) < 1:
            parser.error(f"--{name.replace('_', '-')} must be at least 1")
    if args.games < 0:
        parser.error("--games must be at least 0")
    return args


def train(args):
    env = gym_env(max_game_length=args.max_game_length)
    model = MaskablePPO(
        "MultiInputPolicy",
        env,
        n_steps=args.n_steps,
        batch_size=args.batch_size,
        n_epochs=2,
        seed=args.seed,
        device="cpu",
        verbose=0,
    )
    model.learn(total_timesteps=args.steps)
    return model


def play(model, args):
    """Each game to its end with the trained policy: (ending, plies, illegal moves)."""
    env = gym_env(max_game_length=args.max_game_length)
    results = []
    for game in range(args.games):
        observation, info = env.reset(seed=args.seed + game)
        plies, illegal, done = 0, 0, False
        while not done:
            masks = get_action_masks(env)
            action, _ = model.predict(observation, action_masks=masks, deterministic=True)
            illegal += not masks[int(action)]
            observation, _, terminated, truncated, info = env.step(int(action))
            plies += 1
            done = terminated or truncated
        results.append((info["ending"] or "PLY_CAP", plies, illegal))
    return results


def main(argv=None):
    args = parse_args(argv)
    model = train(args)
    print(f"trained: {model.num_timesteps} steps")
    results = play(model, args)
    for number, (ending, plies, illegal) in enumerate(results, 1):
        print(f"game {number}: {ending} after {plies} plies, {illegal} illegal moves")
    if results:
        print(f"illegal moves: {int(np.sum([r[2] for r in results]))}")


if __name__ == "__main__":
    main()
