"""The disk backend against the memory backend and an on-disk Kùzu database, on one social graph.

Each engine runs in a process of its own and builds the seeded graph of social_graph.py. The
tovlex disk engine loads it like the memory engine and then converts it with
`enable_disk_mode()`; the conversion's time and the process's peak memory during it are
reported. Then every engine counts, for the same 1,000 start persons, their friends (1-hop) and
their distinct friends-of-friends (2-hop). Kùzu keeps its database in a directory on disk.

    PYTHONPATH=build/dev/pkg python bench/python/disk_mode_bench.py [--scale 100000]

Times are wall-clock on a possibly shared machine: compare ratios, not absolute numbers.
"""

import argparse
import gc
import json
import os
import random
import subprocess
import sys
import tempfile
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_bench  # noqa: E402
import social_graph  # noqa: E402
from proc_memory import reset_peak_rss, rss_kib  # noqa: E402

STARTS = 1000
ENGINES = ["tovlex-memory", "tovlex-disk", "kuzu-disk"]


class TovlexDisk(peer_bench.TovlexEngine):
    def convert(self):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            self.kg.enable_disk_mode()


class KuzuDisk(peer_bench.KuzuEngine):
    def load(self, g):
        self.scratch = tempfile.TemporaryDirectory(prefix="disk_bench_kuzu_")
        real_database = self.kuzu.Database
        path = os.path.join(self.scratch.name, "db")
        self.kuzu.Database = lambda _where: real_database(path)
        try:
            super().load(g)
        finally:
            self.kuzu.Database = real_database


CLASSES = {"tovlex-memory": peer_bench.TovlexEngine, "tovlex-disk": TovlexDisk,
           "kuzu-disk": KuzuDisk}


def worker(name, scale, seed, repeat):
    engine = CLASSES[name]()
    g = social_graph.generate(scale, seed)
    rng = random.Random(seed * 31 + scale)
    starts = [rng.randrange(scale) for _ in range(STARTS)]
    gc.collect()
    baseline = rss_kib("VmRSS")
    reset_peak_rss()
    report = {"engine": name, "version": engine.version, "times": {}, "answers": {},
              "relationships": g.relationship_count()}
    t0 = time.perf_counter()
    engine.load(g)
    report["times"]["load"] = time.perf_counter() - t0
    if hasattr(engine, "convert"):
        gc.collect()
        before = rss_kib("VmRSS")
        reset_peak_rss()
        t0 = time.perf_counter()
        engine.convert()
        report["times"]["convert"] = time.perf_counter() - t0
        report["convert_peak_extra_mib"] = max(0, rss_kib("VmHWM") - before) / 1024
    for key in ("one_hop", "two_hop"):
        best, answer = float("inf"), None
        for _ in range(repeat):
            t0 = time.perf_counter()
            answer = getattr(engine, key)(starts)
            best = min(best, time.perf_counter() - t0)
        report["times"][key] = best
        report["answers"][key] = answer
    report["resident_mib"] = max(0, rss_kib("VmRSS") - baseline) / 1024
    return report


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scale", type=int, default=100_000)
    ap.add_argument("--seed", type=int, default=42)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--worker")
    args = ap.parse_args()
    if args.worker:
        print(json.dumps(worker(args.worker, args.scale, args.seed, args.repeat)))
        return
    reports = []
    for name in ENGINES:
        cmd = [sys.executable, os.path.abspath(__file__), "--worker", name, "--scale",
               str(args.scale), "--seed", str(args.seed), "--repeat", str(args.repeat)]
        proc = subprocess.run(cmd, capture_output=True, text=True)
        if proc.returncode != 0:
            print(f"{name}: failed\n{proc.stderr[-2000:]}")
            continue
        reports.append(json.loads(proc.stdout.strip().splitlines()[-1]))
    ref = reports[0]["answers"] if reports else {}
    print(f"scale {args.scale} persons, {reports[0]['relationships'] if reports else '?'} "
          f"relationships, {STARTS} start persons, best of {args.repeat}")
    print(f"| engine | version | load | convert | convert peak extra | 1-hop x{STARTS} | "
          f"2-hop x{STARTS} | resident | same answers |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---|")
    for r in reports:
        t = r["times"]
        conv = f"{t['convert']:.2f} s" if "convert" in t else "-"
        peak = f"{r['convert_peak_extra_mib']:.0f} MiB" if "convert_peak_extra_mib" in r else "-"
        same = "yes" if r["answers"] == ref else "DIFF"
        print(f"| {r['engine']} | {r['version']} | {t['load']:.2f} s | {conv} | {peak} | "
              f"{t['one_hop'] * 1000:.0f} ms | {t['two_hop'] * 1000:.0f} ms | "
              f"{r['resident_mib']:.0f} MiB | {same} |")


if __name__ == "__main__":
    main()
