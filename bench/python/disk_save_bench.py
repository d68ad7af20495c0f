"""Saving a disk graph as a published generation against Kùzu building and checkpointing the
same on-disk database.

Each engine runs in a process of its own under `strace -f --seccomp-bpf -e fsync,fdatasync`
(only those calls stop the process) and builds the
seeded graph of social_graph.py. tovlex loads it in memory, converts it into a directory with
`enable_disk_mode(path)` (build, first generation, publish), adds one relationship and runs
`save()`, which publishes the next generation. Kùzu creates its database in a directory, loads the
same rows with COPY and runs CHECKPOINT. Reported per phase: wall time, the fsync and fdatasync
calls made in it, and the bytes the directory holds afterwards.

    PYTHONPATH=build/dev/pkg python bench/python/disk_save_bench.py [--scale 100000]

Times are wall-clock on a possibly shared machine: compare ratios, not absolute numbers.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_bench  # noqa: E402
import social_graph  # noqa: E402

ENGINES = ["tovlex", "kuzu"]


def dir_bytes(path):
    total = 0
    for root, _dirs, files in os.walk(path):
        for f in files:
            try:
                total += os.lstat(os.path.join(root, f)).st_size
            except FileNotFoundError:
                pass
    return total


class Phases:
    """Wall-clock windows of the measured phases, matched later against the strace log."""

    def __init__(self):
        self.windows = {}

    def run(self, name, fn):
        start = time.time()
        t0 = time.perf_counter()
        fn()
        self.windows[name] = (start, time.time(), time.perf_counter() - t0)


def tovlex_worker(g, where):
    engine = peer_bench.TovlexEngine()
    phases = Phases()
    phases.run("load (in memory)", lambda: engine.load(g))
    kg = engine.kg
    target = os.path.join(where, "graph")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        phases.run("convert+publish", lambda: kg.enable_disk_mode(target))
    bytes_after = {"load (in memory)": 0, "convert+publish": dir_bytes(target)}
    kg.cypher("MATCH (a:Person {id: 0}), (b:Person {id: 1}) CREATE (a)-[:KNOWS {since: 1}]->(b)")
    phases.run("save", kg.save)
    bytes_after["save"] = dir_bytes(target)
    current = open(os.path.join(target, "CURRENT")).read().strip()
    generation = dir_bytes(os.path.join(target, "generations", current))
    return engine.version, phases, bytes_after, {"generation bytes": generation}


def kuzu_worker(g, where):
    engine = peer_bench.KuzuEngine()
    path = os.path.join(where, "db")
    real = engine.kuzu.Database
    engine.kuzu.Database = lambda _where: real(path)
    phases = Phases()
    try:
        phases.run("build", lambda: engine.load(g))
    finally:
        engine.kuzu.Database = real
    bytes_after = {"build": dir_bytes(where)}
    phases.run("checkpoint", lambda: engine.conn.execute("CHECKPOINT"))
    bytes_after["checkpoint"] = dir_bytes(where)
    return engine.version, phases, bytes_after, {}


def worker(name, scale, seed):
    g = social_graph.generate(scale, seed)
    with tempfile.TemporaryDirectory(prefix="disk_save_bench_") as where:
        run = tovlex_worker if name == "tovlex" else kuzu_worker
        version, phases, bytes_after, extra = run(g, where)
    return {"engine": name, "version": version, "relationships": g.relationship_count(),
            "phases": {k: list(v) for k, v in phases.windows.items()}, "bytes": bytes_after,
            "extra": extra}


def count_syncs(log_path, start, end):
    n = 0
    with open(log_path) as f:
        for line in f:
            parts = line.split()
            # "<pid> <epoch seconds> fsync(...) = 0", or without the pid for a single process.
            stamp = next((p for p in parts[:2] if p.replace(".", "", 1).isdigit() and "." in p),
                         None)
            if stamp is None or "sync" not in line or "resumed" in line:
                continue
            if start <= float(stamp) <= end:
                n += 1
    return n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scale", type=int, default=100_000)
    ap.add_argument("--seed", type=int, default=42)
    ap.add_argument("--worker")
    args = ap.parse_args()
    if args.worker:
        print(json.dumps(worker(args.worker, args.scale, args.seed)))
        return
    rows = []
    for name in ENGINES:
        with tempfile.NamedTemporaryFile(prefix="disk_save_bench_strace_", suffix=".log") as log:
            cmd = ["strace", "-f", "--seccomp-bpf", "-ttt", "-qq", "-e", "trace=fsync,fdatasync", "-o", log.name,
                   sys.executable, os.path.abspath(__file__), "--worker", name, "--scale",
                   str(args.scale), "--seed", str(args.seed)]
            proc = subprocess.run(cmd, capture_output=True, text=True)
            if proc.returncode != 0:
                print(f"{name}: failed\n{proc.stderr[-2000:]}")
                continue
            report = json.loads(proc.stdout.strip().splitlines()[-1])
            for phase, (start, end, seconds) in report["phases"].items():
                rows.append((report, phase, seconds, count_syncs(log.name, start, end),
                             report["bytes"][phase]))
    if not rows:
        return
    print(f"scale {args.scale} persons, {rows[0][0]['relationships']} relationships")
    print("| engine | version | phase | time | fsync calls | bytes on disk after |")
    print("|---|---|---|---:|---:|---:|")
    for report, phase, seconds, syncs, size in rows:
        print(f"| {report['engine']} | {report['version']} | {phase} | {seconds:.2f} s | {syncs} | "
              f"{size / 2**20:.0f} MiB |")
    for report in {id(r[0]): r[0] for r in rows}.values():
        for k, v in report["extra"].items():
            print(f"{report['engine']}: {k} {v / 2**20:.0f} MiB")


if __name__ == "__main__":
    main()
