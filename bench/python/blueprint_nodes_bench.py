"""Blueprint node build: one node type over a CSV of N rows and six columns (int id, text title,
int, float, bool, date), against Kùzu's COPY FROM and pandas.read_csv plus add_nodes.

The seeded file is written once. Each case runs in a process of its own and reports its wall
time and the peak memory of the process above its baseline:

- tovlex prepared: from_blueprint_native over a blueprint whose input is read whole (the default
  streaming threshold of 100 MiB is raised above the file's size)
- tovlex streamed: the same blueprint with TOVLEX_BLUEPRINT_STREAMING_THRESHOLD_MB=0, so the
  input is read and inserted in chunks (TOVLEX_BLUEPRINT_NODE_CHUNK_SIZE, default 250000)
- Kùzu 0.11.3: COPY T FROM 'file' into a node table of the same six typed columns, in memory
- pandas: pandas.read_csv(file, parse_dates=['born']) then KnowledgeGraph.add_nodes

The blueprint cases also print the memory the finished graph keeps (freed heap handed back) and
the peak above it, the part of the peak the build itself takes.

Every blueprint case declares no column types, so the file's kinds come from the cells, as in
Kùzu's and pandas' own readers. It prints each case with its time, peak and node count, and the
ratios peer time / tovlex time (above 1: tovlex is faster).

    PYTHONPATH=build/<dir>/pkg python bench/python/blueprint_nodes_bench.py [--rows 1000000]
        [--cases prepared,streamed,kuzu,pandas]

Times are wall-clock on a shared machine: compare ratios, not absolute numbers.
"""

import argparse
import datetime
import json
import os
import random
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_timing import case_in_own_process  # noqa: E402
from proc_memory import reset_peak_rss, rss_kib  # noqa: E402

SEED = 20261219
CASES = ["prepared", "streamed", "kuzu", "pandas"]


def write_csv(path, rows, seed):
    rnd = random.Random(seed)
    base = datetime.date(1950, 1, 1)
    with open(path, "w", newline="") as f:
        f.write("id,title,visits,score,active,born\n")
        for i in range(rows):
            born = base + datetime.timedelta(days=rnd.randrange(25000))
            f.write(f"{i},person {i},{rnd.randrange(100000)},{rnd.random() * 1000:.4f},"
                    f"{'true' if rnd.random() < 0.5 else 'false'},{born.isoformat()}\n")


def blueprint_case(path, streamed):
    import tovlex.tovlex as native
    folder = os.path.dirname(path)
    bp = os.path.join(folder, "bp.json")
    with open(bp, "w") as f:
        json.dump({"nodes": {"T": {"csv": os.path.basename(path), "title": "title",
                                   "properties": {"born": "date"}}}}, f)
    os.environ["TOVLEX_BLUEPRINT_STREAMING_THRESHOLD_MB"] = "0" if streamed else "1000000"
    before = rss_kib("VmRSS")
    reset_peak_rss()
    start = time.perf_counter()
    g, _ = native.from_blueprint_native(bp)
    elapsed = time.perf_counter() - start
    peak = rss_kib("VmHWM") - before
    count = g.cypher("MATCH (t:T) RETURN count(t) AS c").to_list()[0]["c"]
    return elapsed, peak, count, kept_kib(before)


def kept_kib(before):
    """The memory the finished graph keeps: the process's RSS over its baseline once freed heap
    pages are handed back (glibc keeps them otherwise)."""
    import ctypes
    import gc
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except OSError:
        return None
    return rss_kib("VmRSS") - before


def kuzu_case(path):
    import kuzu
    db = kuzu.Database(":memory:")
    conn = kuzu.Connection(db)
    conn.execute("CREATE NODE TABLE T(id INT64, title STRING, visits INT64, score DOUBLE, "
                 "active BOOLEAN, born DATE, PRIMARY KEY(id))")
    before = rss_kib("VmRSS")
    reset_peak_rss()
    start = time.perf_counter()
    conn.execute(f"COPY T FROM '{path}' (HEADER=true)")
    elapsed = time.perf_counter() - start
    peak = rss_kib("VmHWM") - before
    count = conn.execute("MATCH (t:T) RETURN count(t)").get_next()[0]
    return elapsed, peak, count


def pandas_case(path):
    import pandas as pd
    import tovlex
    g = tovlex.KnowledgeGraph()
    before = rss_kib("VmRSS")
    reset_peak_rss()
    start = time.perf_counter()
    frame = pd.read_csv(path, parse_dates=["born"])
    g.add_nodes(frame, "T", "id", "title")
    elapsed = time.perf_counter() - start
    peak = rss_kib("VmHWM") - before
    count = g.cypher("MATCH (t:T) RETURN count(t) AS c").to_list()[0]["c"]
    return elapsed, peak, count


def run_case(case, path):
    if case == "prepared":
        return blueprint_case(path, False)
    if case == "streamed":
        return blueprint_case(path, True)
    if case == "kuzu":
        return kuzu_case(path)
    return pandas_case(path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--cases", default=",".join(CASES))
    ap.add_argument("--one", help=argparse.SUPPRESS)
    ap.add_argument("--path", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.one:
        print(json.dumps(run_case(args.one, args.path)))
        return
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "people.csv")
        write_csv(path, args.rows, SEED)
        print(f"{args.rows:,} rows, {os.path.getsize(path) / 2**20:.1f} MiB, "
              f"load {os.getloadavg()[0]:.1f}")
        results = {}
        for case in args.cases.split(","):
            elapsed, peak, count, *kept = case_in_own_process(__file__, case, path)
            results[case] = elapsed
            extra = ""
            if kept and kept[0] is not None:
                extra = (f"  (graph kept {kept[0] / 1024:.1f} MiB, peak above it "
                         f"{(peak - kept[0]) / 1024:.1f} MiB)")
            print(f"{case:>9}: {elapsed * 1000:9.1f} ms  peak +{peak / 1024:7.1f} MiB  "
                  f"{count:,} nodes{extra}")
        for mine in ("prepared", "streamed"):
            for peer in ("kuzu", "pandas"):
                if mine in results and peer in results:
                    print(f"{peer} / {mine}: {results[peer] / results[mine]:.2f}")


if __name__ == "__main__":
    main()
