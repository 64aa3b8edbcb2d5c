"""Timing helpers shared by the benchmark scripts.

Every comparison runs both sides in the same process, alternating them repeat after
repeat, and keeps the best time of each side: the fastest run is the one least
disturbed by the rest of the machine. A timed run repeats its batch until it lasts at
least a few milliseconds, so that the clock's resolution does not matter. Nothing here
judges a time on its own; only the ratio of two times measured side by side is
reported.
"""

import gc
import time


def _calibrate(batch, min_seconds):
    """How many calls of `batch` last at least `min_seconds` (doubling from one), and
    the time per call of that last run, which counts as the first timed run."""
    calls = 1
    while True:
        start = time.perf_counter()
        for _ in range(calls):
            batch()
        elapsed = time.perf_counter() - start
        if elapsed >= min_seconds or calls >= 1 << 20:
            return calls, elapsed / calls
        calls *= 2


def _timed(batch, calls):
    start = time.perf_counter()
    for _ in range(calls):
        batch()
    return (time.perf_counter() - start) / calls


def best_time(batch, repeats, min_seconds=0.01):
    """The shortest time of one call of `batch()`, over `repeats` timed runs of enough
    calls to last `min_seconds`, with the cyclic collector off."""
    return best_times(batch, None, repeats, min_seconds)[0]


def best_times(ours, theirs, repeats, min_seconds=0.01):
    """Best times of one call of each of two batches (theirs may be None), run in
    turns so that both see the same machine; collector off, as timeit has it."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        sides = [b for b in (ours, theirs) if b is not None]
        calls, best = map(list, zip(*(_calibrate(b, min_seconds) for b in sides)))
        for _ in range(repeats - 1):
            for i, batch in enumerate(sides):
                best[i] = min(best[i], _timed(batch, calls[i]))
    finally:
        if enabled:
            gc.enable()
    return tuple(best) if theirs is not None else (best[0], None)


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
