"""Resident memory per board: growth of the process's resident set while it holds
`count` boards, divided by `count`. tracemalloc would miss the native allocations of
vorlin_chess, so the kernel's count of resident pages is used instead.

    python memory.py {ours,peer} [count]

Prints the bytes per board. Run one library per process so that neither sees the
other's freed memory.
"""

import os
import subprocess
import sys

PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE_SIZE


def bytes_per_board(side, count):
    if side == "ours":
        from vorlin_chess import Board
    else:
        from chess import Board
    Board()  # load everything that the first board touches before the baseline
    boards = [None] * count  # the list itself is not counted
    before = resident_bytes()
    for i in range(count):
        boards[i] = Board()
    grown = resident_bytes() - before
    return grown / count


def measure(side, count=100_000):
    """Bytes per board, measured in a fresh interpreter."""
    out = subprocess.run(
        [sys.executable, __file__, side, str(count)], check=True, capture_output=True, text=True
    ).stdout
    return float(out)


def run(count=100_000):
    from report import Row
    from timing import format_bytes

    ours, peer = measure("ours", count), measure("peer", count)
    return Row(
        work=f"memory per Board, {count:,} boards",
        ours=format_bytes(ours),
        peer=format_bytes(peer),
        peer_does="chess.Board()",
        ratio=peer / ours if ours > 0 else None,
    )


if __name__ == "__main__":
    side = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    print(f"{bytes_per_board(side, count):.1f}")
