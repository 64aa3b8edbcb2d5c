"""Timing helpers shared by the benchmark scripts.

Every comparison runs both sides in the same process, in turns: one timed run of ours,
one of the peer's, and so on for a number of rounds, so that a busy spell of the
machine slows both alike. A timed run repeats its batch until it lasts at least a few
milliseconds, so that the clock's resolution does not matter. The rounds give a median
and a spread (10th to 90th percentile) for each side and for the ratio of the two, and
the best run of each side, the one least disturbed by the rest of the machine.
"""

import dataclasses
import gc
import itertools
import random
import statistics
import time


@dataclasses.dataclass
class Sample:
    """Times (or any other figures) of the rounds of one side, in round order."""

    values: list

    @property
    def median(self):
        return statistics.median(self.values)

    @property
    def best(self):
        return min(self.values)

    def spread(self):
        """The 10th and the 90th percentile."""
        if len(self.values) < 2:
            return self.values[0], self.values[0]
        deciles = statistics.quantiles(self.values, n=10, method="inclusive")
        return deciles[0], deciles[-1]


def ratios(ours, theirs):
    """The ratio theirs / ours of each round, as a Sample."""
    return Sample([t / o for o, t in zip(ours.values, theirs.values)])


def _calibrate(batch, min_seconds):
    """How many calls of `batch` last at least `min_seconds` (doubling from one)."""
    calls = 1
    while True:
        start = time.perf_counter()
        for _ in range(calls):
            batch()
        elapsed = time.perf_counter() - start
        if elapsed >= min_seconds or calls >= 1 << 20:
            return calls
        calls *= 2


def _timed(batch, calls):
    start = time.perf_counter()
    for _ in range(calls):
        batch()
    return (time.perf_counter() - start) / calls


class Passes:
    """Fresh visiting orders of a row's positions: every pass of a batch walks them in the
    next of `orders` shuffles, made before any timing, and both sides go through the same
    orders in the same sequence.

    A batch that walks the same positions in the same order pass after pass lets the
    machine learn the walk: the branch predictor comes to know each position's branches
    from the ones before it, and the caches and prefetchers the order of the objects. A
    call of ours lasts a few hundred nanoseconds, so on some machines and loads its time
    per position falls well below what a caller meets, while python-chess's, mostly the
    interpreter's own work, barely moves; no caller walks one sequence over and over. A
    cycle of `orders` shuffles of the whole row is far longer than any predictor's memory.
    """

    def __init__(self, count, orders=64, seed=20261219):
        rng = random.Random(seed)
        self.orders = []
        for _ in range(orders):
            order = list(range(count))
            rng.shuffle(order)
            self.orders.append(order)

    def over(self, items):
        """A function that returns the items in the next order at each call."""
        shuffles = [[items[i] for i in order] for order in self.orders]
        return itertools.cycle(shuffles).__next__


def interleaved_times(ours, theirs, rounds, min_seconds=0.01):
    """Time per call of each of two batches (theirs may be None) over `rounds` timed
    runs each, run in turns; the cyclic collector is off, as timeit has it. Returns a
    Sample per side (None for a missing peer)."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        sides = [b for b in (ours, theirs) if b is not None]
        calls = [_calibrate(b, min_seconds) for b in sides]
        times = [[] for _ in sides]
        for _ in range(rounds):
            for i, batch in enumerate(sides):
                times[i].append(_timed(batch, calls[i]))
    finally:
        if enabled:
            gc.enable()
    samples = [Sample(t) for t in times]
    return samples[0], samples[1] if theirs is not None else None


def format_seconds(seconds):
    """A duration with a unit that keeps three or four significant digits."""
    if seconds >= 1:
        return f"{seconds:.3f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.3f} ms"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:.3f} us"
    return f"{seconds * 1e9:.1f} ns"


def format_bytes(size):
    if size >= 1024:
        return f"{size / 1024:.2f} KiB"
    return f"{size:.0f} B"
