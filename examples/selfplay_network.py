"""Self-play with a neural network in the loop: a small two-layer network scores the
moves of every game in flight in one batch, and the shards keep its distribution over
the legal moves as soft targets.

    python examples/selfplay_network.py --games 64 --out build/selfplay-network
    python examples/selfplay_network.py --games 512 --workers 0 --out build/selfplay-network
    python examples/selfplay_network.py --torch --out build/selfplay-torch   # PyTorch, if installed

The network's weights are random (seeded), so the games are no better than random ones;
put trained weights in their place. ``network_per_position`` is the same network called
once per position, for comparison (``bench/selfplay_network.py``).

Needs NumPy: pip install "vorlin_chess[selfplay]".
"""

from __future__ import annotations

import argparse
import functools
import os
import random
from typing import Any

# One BLAS thread: batches of a few hundred positions gain nothing from more, and the
# worker processes already fill the cores. (Before NumPy loads, so that it applies.)
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import numpy.typing as npt  # noqa: E402
from vorlin_chess import Board  # noqa: E402
from vorlin_chess.planes import planes  # noqa: E402
from vorlin_chess.policy import POLICY_SIZE, move_to_index  # noqa: E402
from vorlin_chess.selfplay import Batch, batched, load_shard, run  # noqa: E402

INPUTS = 12 * 64
HIDDEN = 128


class Network:
    """Piece planes → a hidden layer of 128 → one score per move index."""

    def __init__(self, seed: int = 0) -> None:
        rng = np.random.default_rng(seed)
        self.w1 = (rng.standard_normal((INPUTS, HIDDEN)) / np.sqrt(INPUTS)).astype(np.float32)
        self.w2 = (rng.standard_normal((HIDDEN, POLICY_SIZE)) / np.sqrt(HIDDEN)).astype(np.float32)

    def logits(self, x: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]:
        hidden: npt.NDArray[np.float32] = np.maximum(x @ self.w1, 0)
        logits: npt.NDArray[np.float32] = hidden @ self.w2
        return logits


# Built when the module loads, so every worker process holds the same weights.
NETWORK = Network()


def masked_softmax(logits: npt.NDArray[np.float32], masks: npt.NDArray[np.bool_]) -> Any:
    """Softmax over the legal moves of each row; zero elsewhere (and no exponential
    worked out there)."""
    top = np.max(logits, axis=1, where=masks, initial=-np.inf, keepdims=True)
    weights = np.exp(logits - top, where=masks, out=np.zeros_like(logits))
    return weights / weights.sum(axis=1, keepdims=True)


@batched
def network_policy(batch: Batch) -> Any:
    """One forward pass for the whole batch; selfplay samples each game's move from the
    distribution with that game's generator and records the distribution."""
    x = batch.observations.reshape(len(batch), INPUTS).astype(np.float32)
    return masked_softmax(NETWORK.logits(x), batch.legal_masks)


def network_per_position(board: Board, legal_moves: list[str], rng: random.Random) -> str:
    """The same network, one position per call."""
    x = planes([board]).reshape(1, INPUTS).astype(np.float32)
    logits = NETWORK.logits(x)[0, [move_to_index(move) for move in legal_moves]]
    weights = np.exp(logits - logits.max())
    return rng.choices(legal_moves, weights=weights.tolist())[0]


@functools.cache
def torch_network() -> Any:
    """The same network in PyTorch, on the CPU with one thread per worker; built once
    per process, on first use."""
    import torch  # type: ignore[import-not-found, unused-ignore]

    torch.set_num_threads(1)
    model = torch.nn.Sequential(
        torch.nn.Linear(INPUTS, HIDDEN, bias=False),
        torch.nn.ReLU(),
        torch.nn.Linear(HIDDEN, POLICY_SIZE, bias=False),
    )
    with torch.no_grad():
        model[0].weight.copy_(torch.from_numpy(NETWORK.w1.T))
        model[2].weight.copy_(torch.from_numpy(NETWORK.w2.T))
    return model


@batched
def network_policy_torch(batch: Batch) -> Any:
    """:func:`network_policy` with the PyTorch network."""
    import torch  # type: ignore[import-not-found, unused-ignore]

    # The batch's arrays are read only, and torch.from_numpy warns on a read-only array:
    # astype gives a writable copy of the observations, torch.tensor one of the masks.
    x = torch.from_numpy(batch.observations.reshape(len(batch), INPUTS).astype(np.float32))
    with torch.no_grad():
        logits = torch_network()(x)
    logits[~torch.tensor(batch.legal_masks)] = -torch.inf
    return torch.softmax(logits, dim=1).numpy()


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--games", type=int, default=64, help="games to play (default 64)")
    parser.add_argument("--out", default="selfplay-network", help="folder for the shards")
    parser.add_argument("--workers", type=int, default=1, help="processes (0: one per core)")
    parser.add_argument(
        "--games-in-flight",
        type=int,
        default=256,
        help="games per worker in one batch (default 256)",
    )
    parser.add_argument("--max-plies", type=int, default=200, help="ply cap (default 200)")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--torch", action="store_true", help="run the network in PyTorch")
    args = parser.parse_args(argv)
    policy = network_policy
    if args.torch:
        try:
            import torch  # type: ignore[import-not-found, unused-ignore]  # noqa: F401
        except ImportError:
            parser.error("--torch needs PyTorch: pip install torch")
        policy = network_policy_torch
    summary = run(
        args.out,
        args.games,
        seed=args.seed,
        max_plies=args.max_plies,
        workers=args.workers,
        games_in_flight=args.games_in_flight,
        policy=policy,
        targets="sparse",
        overwrite=True,
        progress=False,
    )
    print(summary.text())
    shard = load_shard(f"{args.out}/shard-00000.npz", dense_targets=True)
    print(
        f"first shard: planes {shard['planes'].shape}, targets {shard['target'].shape}, "
        f"each row summing to {shard['target'][0].sum():.3f}"
    )


if __name__ == "__main__":
    main()
