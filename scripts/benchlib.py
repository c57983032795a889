"""What the comparison scripts share: waiting for an idle machine, and medians with their spread."""
import statistics
import time
from pathlib import Path

QUIET_BUSY = 0.10  # share of all cores busy that still counts as an idle machine
QUIET_SAMPLE_SECONDS = 3  # a build between two compiler runs can look idle for a second
QUIET_WAIT_SECONDS = 120


def busy_and_total_ticks():
    """CPU time, in clock ticks over all cores, spent busy and in all, since boot."""
    fields = [int(value) for value in Path("/proc/stat").read_text().split("\n")[0].split()[1:]]
    idle = fields[3] + fields[4]  # idle, iowait
    total = sum(fields[:8])  # guest time is already counted in user time
    return total - idle, total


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
