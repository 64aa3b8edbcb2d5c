"""The rows of the benchmark table and how they are printed."""

import dataclasses
import os
import platform
import sys


@dataclasses.dataclass
class Row:
    work: str
    ours: str
    peer: str
    ratio: float | None = None  # how many times better we are than the peer
    target: float | None = None  # the ratio we aim for, or None when there is none
    note: str = ""  # why a row could not be judged, e.g. results that disagree

    @property
    def met(self):
        if self.note:
            return f"no ({self.note})"
        if self.target is None or self.ratio is None:
            return "-"
        return "yes" if self.ratio >= self.target else "no"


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


def machine_lines():
    version = sys.version.split()[0]
    return [
        f"machine: nproc {len(os.sched_getaffinity(0))}, {_cpu_model()}, "
        f"{platform.system()} {platform.release()}",
        f"python:  {version} ({platform.python_implementation()})",
        f"load:    {load_average()} at the start",
    ]


def format_table(rows):
    header = ("work", "ours", "peer", "ratio", "target", "met")
    cells = [header]
    for row in rows:
        ratio = "-" if row.ratio is None else f"{row.ratio:.2f}x"
        target = "-" if row.target is None else f">= {row.target:g}x"
        cells.append((row.work, row.ours, row.peer, ratio, target, row.met))
    widths = [max(len(line[i]) for line in cells) for i in range(len(header))]
    align = ["<", ">", ">", ">", ">", "<"]

    def line(values):
        return "  ".join(f"{v:{a}{w}}" for v, a, w in zip(values, align, widths)).rstrip()

    out = [line(header), "  ".join("-" * w for w in widths)]
    out.extend(line(values) for values in cells[1:])
    return "\n".join(out)
