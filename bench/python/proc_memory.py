"""Resident memory of this process, read from /proc, for the benchmarks that report peak memory."""


def rss_kib(field):
    """The value of a /proc/self/status field ("VmRSS", "VmHWM") in KiB; 0 when absent."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak_rss():
    """Restarts the kernel's peak-RSS counter, so the peak covers the engine, not the generator."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False
