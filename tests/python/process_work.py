"""How far a child process has got, told by the work it has done rather than by the time passed:
on a loaded machine a wait of fixed length can end before the child has begun what the test
means to meet, while the processor time a step takes stays the same."""
import os
import time


def cpu_seconds(pid):
    """The processor time process `pid` has used (all its threads), in seconds; None once it
    has ended."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    if fields[0] in ("Z", "X"):
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_for_work(pid, seconds, since=None, patience_s=60):
    """Waits until process `pid` has used `seconds` of processor time more than `since` (its
    time when called, by default), or has ended; whether it got there while still running."""
    start = cpu_seconds(pid) if since is None else since
    give_up = time.monotonic() + patience_s
    while (used := cpu_seconds(pid)) is not None and time.monotonic() < give_up:
        if used >= (start or 0.0) + seconds:
            return True
        time.sleep(0.001)
    return False
