"""The synthetic graph writer against Python's csv module, and the bulk node loader against
single add_nodes calls.

1. graphgen_to_dir at --persons rows: wall time and peak RSS of its process, beside a process
   that writes the same files (same row shapes and counts, values from Python's random module)
   with csv.writer.
2. add_nodes_bulk of --specs specifications of --rows rows each, beside the same frames loaded
   by one add_nodes call each, in one process (frames built before the clock starts).

    PYTHONPATH=build/<dir>/pkg python bench/python/graphgen_bench.py [--persons 1000000]

Each part runs in a fresh process so that peaks do not mix. Times are wall-clock on a shared
machine: compare ratios.
"""

import argparse
import json
import subprocess
import sys
import tempfile
import time

CHILD = r'''
import csv, json, os, random, sys, time
sys.path.insert(0, os.path.dirname(sys.argv[1]))
from proc_memory import rss_kib
mode, persons, out = sys.argv[2], int(sys.argv[3]), sys.argv[4]
base = rss_kib("VmRSS")
t0 = time.perf_counter()
if mode == "tovlex":
    import tovlex
    tovlex.graphgen_to_dir(out, persons)
elif mode == "csv":
    rnd = random.Random(1234)
    P = persons; Co = max(8, P // 25); Pr = max(20, P // 5); Sk = max(20, P // 60)
    Ci = max(10, P // 100)
    os.makedirs(out, exist_ok=True)
    def w(stem, header, rows):
        with open(os.path.join(out, stem + ".csv"), "w", newline="") as f:
            cw = csv.writer(f, lineterminator="\n")
            cw.writerow(header)
            cw.writerows(rows)
    c0 = P + Co + Pr + Sk
    w("City", ["gid", "name", "population", "region", "latitude", "longitude"],
      ((c0 + i, f"City_{i}", rnd.randrange(5000, 9000001), "north",
        f"{rnd.random()*130-60:.5f}", f"{rnd.random()*340-170:.5f}") for i in range(Ci)))
    w("Skill", ["gid", "name", "category"],
      ((c0 - Sk + i, f"Skill_{i}", "lang") for i in range(Sk)))
    w("Company", ["gid", "name", "industry", "size"],
      ((P + j, f"Company_{j}", "tech", rnd.randrange(5, 50001)) for j in range(Co)))
    w("Project", ["gid", "name", "budget", "status"],
      ((P + Co + j, f"Project_{j}", f"{rnd.random()*1e6:.2f}", "active") for j in range(Pr)))
    w("Person", ["gid", "name", "age", "city", "joined_year", "active", "score", "embedding"],
      ((i, f"Person_{i}", rnd.randrange(18, 81), f"City_{rnd.randrange(Ci)}",
        rnd.randrange(2000, 2026), rnd.randrange(2), f"{rnd.random()*100:.4f}",
        "[" + ",".join(f"{rnd.random()*2-1:.4f}" for _ in range(16)) + "]")
       for i in range(P)))
    w("KNOWS", ["src", "dst"], ((s, rnd.randrange(P)) for s in range(P) for _ in range(8)))
    w("WORKS_AT", ["src", "dst"], ((s, P + rnd.randrange(Co)) for s in range(P)))
    w("CONTRIBUTES_TO", ["src", "dst"],
      ((s, P + Co + rnd.randrange(Pr)) for s in range(P) for _ in range(2)))
    w("HAS_SKILL", ["src", "dst"], ((s, c0 - Sk + rnd.randrange(Sk)) for s in range(P) for _ in range(3)))
elif mode in ("bulk", "single"):
    import numpy as np, pandas as pd, tovlex
    specs, rows = persons, int(sys.argv[5])
    frames = [pd.DataFrame({"pid": np.arange(rows) + k * rows, "name": [f"n{i}" for i in range(rows)],
                            "score": np.random.default_rng(k).random(rows)}) for k in range(specs)]
    g = tovlex.KnowledgeGraph()
    base = rss_kib("VmRSS")
    t0 = time.perf_counter()
    if mode == "bulk":
        g.add_nodes_bulk([{"node_type": f"T{k}", "unique_id_field": "pid",
                           "node_title_field": "name", "data": f} for k, f in enumerate(frames)])
    else:
        for k, f in enumerate(frames):
            g.add_nodes(f, f"T{k}", "pid", "name")
elapsed = time.perf_counter() - t0
print(json.dumps({"seconds": elapsed, "peak_mib": (rss_kib("VmHWM") - base) / 1024}))
'''


def run(mode, persons, out, *extra):
    import os
    here = os.path.dirname(os.path.abspath(__file__))
    proc = subprocess.run([sys.executable, "-c", CHILD, os.path.join(here, "x"), mode,
                           str(persons), out, *map(str, extra)],
                          check=True, capture_output=True, text=True)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--persons", type=int, default=1_000_000)
    ap.add_argument("--specs", type=int, default=10)
    ap.add_argument("--rows", type=int, default=100_000)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        t = run("tovlex", a.persons, d + "/t")
        c = run("csv", a.persons, d + "/c")
    print(f"graphgen_to_dir {a.persons:,} persons: {t['seconds']:.3f} s, peak +{t['peak_mib']:.0f} MiB")
    print(f"python csv      {a.persons:,} persons: {c['seconds']:.3f} s, peak +{c['peak_mib']:.0f} MiB")
    print(f"  tovlex / csv time {t['seconds'] / c['seconds']:.3f}")
    b = run("bulk", a.specs, "-", a.rows)
    s = run("single", a.specs, "-", a.rows)
    print(f"add_nodes_bulk {a.specs} x {a.rows:,}: {b['seconds']:.3f} s; "
          f"{a.specs} add_nodes calls: {s['seconds']:.3f} s; bulk / single {b['seconds'] / s['seconds']:.3f}")


if __name__ == "__main__":
    main()
