"""Timing and result tables shared by the benchmark scripts."""

import json
import subprocess
import sys
import time


def best_of(fn, rounds):
    """The shortest of `rounds` timed calls of fn, and the last call's result."""
    best = float("inf")
    result = None
    for _ in range(rounds):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def print_peer_rows(scale, own, reports, runs, peers=("kuzu", "ladybug")):
    """One line per tovlex run (key, label) with its time and its ratio to each peer's serial
    time ("DIFF" when the answers differ, "n/a" when the peer did not run), then each peer's
    own time."""
    for key, label in runs:
        t = own["times"][key]
        cells = []
        for peer in peers:
            pr = reports[peer]
            if "serial" not in pr.get("times", {}):
                cells.append("n/a")
            elif pr["answers"]["serial"] != own["answers"][key]:
                cells.append("DIFF")
            else:
                cells.append(f"{t / pr['times']['serial']:.2f}")
        print(f"{scale:>9}  {label:<26}{t * 1000:>8.1f}ms  {cells[0]:>8}  {cells[1]:>10}")
    for peer in peers:
        pr = reports[peer]
        if "serial" in pr.get("times", {}):
            name = f"{peer} {pr.get('version', '')}"
            print(f"{scale:>9}  {name:<26}{pr['times']['serial'] * 1000:>8.1f}ms")


def case_in_own_process(script, case, path):
    """Runs `script --one case --path path` in a fresh interpreter (so each case's peak memory is
    its own) and returns what the JSON of its last output line holds."""
    out = subprocess.run([sys.executable, script, "--one", case, "--path", path],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def line_count(path):
    with open(path, "rb") as f:
        return sum(1 for _ in f)


def google_benchmark_seconds(bench, name, env_var, folder):
    """The mean real time in seconds of the one tovlex_bench case `name`, run with `env_var`
    naming the folder that holds its data."""
    import os

    env = dict(os.environ, **{env_var: folder})
    out = subprocess.run([bench, f"--benchmark_filter=^{name}/", "--benchmark_format=json"],
                         env=env, check=True, capture_output=True, text=True).stdout
    (b,) = json.loads(out)["benchmarks"]
    if b.get("error_occurred"):
        raise SystemExit(f"{b['name']}: {b.get('error_message')}")
    return b["real_time"] / 1000.0
