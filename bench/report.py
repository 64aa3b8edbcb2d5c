"""The rows of the benchmark table and how they are printed."""

import dataclasses
import datetime
import os
import platform
import sys

from timing import ratios


@dataclasses.dataclass
class Row:
    work: str
    ours: str  # our median
    peer: str  # the peer's median, or what stands in for it
    peer_does: str = "-"  # the peer's code or program for this work
    ratio: float | None = (
        None  # median over the rounds of peer / ours: how many times better we are
    )
    ratio_spread: tuple | None = None  # 10th and 90th percentile of that ratio over the rounds
    best_ratio: float | None = None  # the peer's best round over our best round
    target: float | None = None  # the ratio we aim for, or None when there is none
    note: str = ""  # why a row could not be judged, e.g. results that disagree

    @property
    def met(self):
        if self.note:
            return f"no ({self.note})"
        if self.target is None or self.ratio is None:
            return "-"
        return "yes" if self.ratio >= self.target else "no"


def comparison_row(work, ours, theirs, show, peer_does, target=None, note=""):
    """A row of ours against a peer from the Samples of both sides' times: their medians
    as `show` writes them, the median and spread of the per-round ratios theirs / ours,
    and the ratio of the best rounds."""
    per_round = ratios(ours, theirs)
    return Row(
        work=work,
        ours=show(ours.median),
        peer=show(theirs.median),
        peer_does=peer_does,
        ratio=per_round.median,
        ratio_spread=per_round.spread(),
        best_ratio=theirs.best / ours.best,
        target=target,
        note=note,
    )


def _cpu_model():
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def load_average():
    """The 1, 5 and 15 minute load averages: other work on the machine makes every
    ratio noisier, so the table says how busy the machine was."""
    return ", ".join(f"{load:.2f}" for load in os.getloadavg())


def machine_lines(pinned=None):
    """The heading of a table: date, machine, the core it was pinned to (when given),
    interpreter and load."""
    version = sys.version.split()[0]
    now = datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M UTC")
    lines = [
        f"date:    {now}",
        f"machine: {os.cpu_count()} CPUs, {_cpu_model()}, {platform.system()} {platform.release()}",
    ]
    if pinned is not None:
        lines.append(f"pinned:  {pinned}")
    lines += [
        f"python:  {version} ({platform.python_implementation()})",
        f"load:    {load_average()} at the start",
    ]
    return lines


def _ratio(value):
    return "-" if value is None else f"{value:.2f}x"


def format_table(rows):
    header = ("work", "ours", "peer", "peer does", "ratio", "p10-p90", "best-of", "target", "met")
    cells = [header]
    for row in rows:
        spread = (
            "-"
            if row.ratio_spread is None
            else f"{row.ratio_spread[0]:.2f}-{row.ratio_spread[1]:.2f}x"
        )
        target = "-" if row.target is None else f">= {row.target:g}x"
        cells.append(
            (
                row.work,
                row.ours,
                row.peer,
                row.peer_does,
                _ratio(row.ratio),
                spread,
                _ratio(row.best_ratio),
                target,
                row.met,
            )
        )
    widths = [max(len(line[i]) for line in cells) for i in range(len(header))]
    align = ["<", ">", ">", "<", ">", ">", ">", ">", "<"]

    def line(values):
        return "  ".join(f"{v:{a}{w}}" for v, a, w in zip(values, align, widths)).rstrip()

    out = [line(header), "  ".join("-" * w for w in widths)]
    out.extend(line(values) for values in cells[1:])
    return "\n".join(out)
