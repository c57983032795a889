"""What the comparison scripts share: waiting for an idle machine, running peerdrill and its floor,
and medians with their spread."""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PROGRAMS = {
    "peerdrill": ROOT / "build/release/programs/peerdrill/peerdrill",
    "floor": ROOT / "build/release/bench/peerdrill_floor",
}
REPORT_LINES = 13
END_LINE = re.compile(r"(.*) elapsed (\d+)ms")

QUIET_BUSY = 0.10  # share of all cores busy that still counts as an idle machine
QUIET_SAMPLE_SECONDS = 3  # a build between two compiler runs can look idle for a second
QUIET_WAIT_SECONDS = 120


def busy_and_total_ticks(cpus=None):
    """CPU time, in clock ticks, spent busy and in all since boot: over all cores, or over the cores
    numbered in `cpus`."""
    def counted(name):
        if cpus is None:
            return name == "cpu"
        return name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in cpus

    busy, total = 0, 0
    for line in Path("/proc/stat").read_text().splitlines():
        name, *values = line.split()
        if not counted(name):
            continue
        fields = [int(value) for value in values]
        idle = fields[3] + fields[4]  # idle, iowait
        line_total = sum(fields[:8])  # guest time is already counted in user time
        busy, total = busy + line_total - idle, total + line_total
    return busy, total


def busy_share(seconds):
    busy_before, total_before = busy_and_total_ticks()
    time.sleep(seconds)
    busy_after, total_after = busy_and_total_ticks()
    return (busy_after - busy_before) / max(total_after - total_before, 1)


def wait_for_quiet_machine():
    deadline = time.monotonic() + QUIET_WAIT_SECONDS
    while (share := busy_share(QUIET_SAMPLE_SECONDS)) > QUIET_BUSY:
        if time.monotonic() > deadline:
            print(f"note: machine still {share:.0%} busy after {QUIET_WAIT_SECONDS} s; "
                  "measuring anyway")
            return
    print(f"machine idle ({share:.0%} busy)")


def spread(values):
    return f"{statistics.median(values):8.0f} ({min(values):.0f}-{max(values):.0f})"


def ratio(a, b):
    return a / b if b else float("nan")


def ratios(runtime_values, floor_values):
    """The ratio of the medians, and the ratios of the runs of each round (the two ran back to back,
    so host drift between rounds cancels out of them)."""
    middle = ratio(statistics.median(runtime_values), statistics.median(floor_values))
    return middle, [ratio(a, b) for a, b in zip(runtime_values, floor_values)]


def cpu_seconds(usage):
    return usage.ru_utime + usage.ru_stime


def run_measured(command, cpus=None):
    """Runs `command` to its end (pinned to `cpus` when given) and returns its output lines, its
    resource usage and the share of the CPU time of those cores (all of them when not given) that
    other processes used meanwhile. Exits when the command fails."""
    program = Path(command[0]).name
    if cpus is not None:
        command = ["taskset", "-c", ",".join(map(str, cpus)), *command]
    busy_before, total_before = busy_and_total_ticks(cpus)
    with tempfile.TemporaryFile() as output:
        process = subprocess.Popen(command, stdout=output)
        _, status, usage = os.wait4(process.pid, 0)
        busy_after, total_after = busy_and_total_ticks(cpus)
        code = os.waitstatus_to_exitcode(status)
        if code != 0:
            sys.exit(f"{program} exited with status {code}")
        output.seek(0)
        lines = output.read().decode().splitlines()
    own_ticks = cpu_seconds(usage) * os.sysconf("SC_CLK_TCK")
    others = (busy_after - busy_before - own_ticks) / max(total_after - total_before, 1)
    return lines, usage, others


def run_report(name, cpus=None):
    """One run of peerdrill or the floor (a key of PROGRAMS): its phase labels, phase milliseconds,
    resource usage and others' share of the CPUs, as run_measured."""
    lines, usage, others = run_measured([str(PROGRAMS[name])], cpus)
    if len(lines) != REPORT_LINES:
        sys.exit(f"{name} wrote {len(lines)} lines, not {REPORT_LINES}")
    ends = [END_LINE.fullmatch(line) for line in lines[2::2]]
    if not all(ends) or [end[1] for end in ends] != lines[1::2]:
        sys.exit(f"{name} wrote an unexpected report:\n" + "\n".join(lines))
    labels = [re.sub(r"\d+ ", "", start) for start in lines[1::2]]
    return labels, [int(end[2]) for end in ends], usage, others


def ratio_columns(middle, per_round):
    """The ratio of the medians, then the median and min-max of the per-round ratios."""
    return (f"{middle:6.2f} {statistics.median(per_round):8.2f} "
            f"({min(per_round):.2f}-{max(per_round):.2f})")
