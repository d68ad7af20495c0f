"""LOAD CSV: importing a CSV file into nodes against Kùzu and ladybug, counting its rows against
Python's csv module.

One seeded file of N rows and five columns (id, name, score, city, flag) is written once. Each
case runs in a process of its own (Kùzu and ladybug cannot share one) and reports its time and
the peak memory of the process above its baseline:

- tovlex import: LOAD CSV WITH HEADERS FROM $path AS r CREATE (:T {...}) with typed conversions
- Kùzu 0.11.3 and ladybug 0.22.0 import: LOAD WITH HEADERS (...) FROM 'path' CREATE (:T {...})
  into a node table of the same five typed columns, in memory
- tovlex count: LOAD CSV WITH HEADERS FROM $path AS r RETURN count(*)
- csv count: sum(1 for _ in csv.reader(file)) after the header

It prints each case with its ratio to the peer (peer time / tovlex time: above 1, tovlex is
faster) and the node count each import made.

    PYTHONPATH=build/<dir>/pkg python bench/python/load_csv_bench.py [--rows 1000000]
        [--cases tovlex_import,kuzu_import,ladybug_import,tovlex_count,csv_count]

Times are wall-clock on a possibly shared machine: compare ratios, not absolute numbers.
"""

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from proc_memory import reset_peak_rss, rss_kib  # noqa: E402

SEED = 20261218
CASES = ["tovlex_import", "kuzu_import", "ladybug_import", "tovlex_count", "csv_count"]
CITIES = ["Oslo", "Bergen", "Lima", "Quito", "Perth", "Cork", "Turku", "Graz"]


def write_csv(path, rows, seed):
    rnd = random.Random(seed)
    with open(path, "w", newline="") as f:
        f.write("id,name,score,city,flag\n")
        for i in range(rows):
            f.write(f"{i},name {i},{rnd.random() * 1000:.4f},{rnd.choice(CITIES)},"
                    f"{'true' if rnd.random() < 0.5 else 'false'}\n")


def tovlex_import(path):
    import tovlex
    g = tovlex.KnowledgeGraph()
    before = rss_kib("VmRSS")
    reset_peak_rss()
    start = time.perf_counter()
    g.cypher("LOAD CSV WITH HEADERS FROM $path AS r CREATE (:T {id: toInteger(r.id), "
             "name: r.name, score: toFloat(r.score), city: r.city, flag: r.flag = 'true'})",
             params={"path": path}, timeout_ms=0)
    elapsed = time.perf_counter() - start
    peak = rss_kib("VmHWM") - before
    count = g.cypher("MATCH (t:T) RETURN count(t) AS c").to_list()[0]["c"]
    return elapsed, peak, count


def tovlex_count(path):
    import tovlex
    g = tovlex.KnowledgeGraph()
    before = rss_kib("VmRSS")
    reset_peak_rss()
    start = time.perf_counter()
    count = g.cypher("LOAD CSV WITH HEADERS FROM $path AS r RETURN count(*) AS c",
                     params={"path": path}, timeout_ms=0).to_list()[0]["c"]
    return time.perf_counter() - start, rss_kib("VmHWM") - before, count


def kuzu_like_import(module_name, path):
    module = __import__(module_name)
    db = module.Database(":memory:")
    conn = module.Connection(db)
    conn.execute("CREATE NODE TABLE T(id INT64, name STRING, score DOUBLE, city STRING, "
                 "flag BOOLEAN, PRIMARY KEY(id))")
    before = rss_kib("VmRSS")
    reset_peak_rss()
    start = time.perf_counter()
    conn.execute(f"LOAD WITH HEADERS (id INT64, name STRING, score DOUBLE, city STRING, "
                 f"flag STRING) FROM '{path}' CREATE (:T {{id: id, name: name, score: score, "
                 f"city: city, flag: flag = 'true'}})")
    elapsed = time.perf_counter() - start
    peak = rss_kib("VmHWM") - before
    count = conn.execute("MATCH (t:T) RETURN count(t)").get_all()[0][0]
    return elapsed, peak, count


def csv_count(path):
    import csv
    before = rss_kib("VmRSS")
    reset_peak_rss()
    start = time.perf_counter()
    with open(path, newline="") as f:
        reader = csv.reader(f)
        next(reader)
        count = sum(1 for _ in reader)
    return time.perf_counter() - start, rss_kib("VmHWM") - before, count


def run_case(case, path):
    if case == "tovlex_import":
        return tovlex_import(path)
    if case == "tovlex_count":
        return tovlex_count(path)
    if case == "kuzu_import":
        return kuzu_like_import("kuzu", path)
    if case == "ladybug_import":
        return kuzu_like_import("ladybug", path)
    if case == "csv_count":
        return csv_count(path)
    raise SystemExit(f"unknown case {case}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--child", nargs=2, metavar=("CASE", "PATH"))
    args = parser.parse_args()
    if args.child:
        elapsed, peak, count = run_case(*args.child)
        print(json.dumps({"seconds": elapsed, "peak_kib": peak, "count": count}))
        return

    with tempfile.TemporaryDirectory(prefix="load_csv_bench_") as tmp:
        path = os.path.join(tmp, "rows.csv")
        write_csv(path, args.rows, SEED)
        results = {}
        for case in args.cases.split(","):
            out = subprocess.run([sys.executable, __file__, "--child", case, path],
                                 capture_output=True, text=True, env=os.environ)
            if out.returncode != 0:
                print(f"{case}: failed\n{out.stderr[-2000:]}")
                continue
            results[case] = json.loads(out.stdout.strip().splitlines()[-1])
            r = results[case]
            print(f"{case:15s} {r['seconds'] * 1000:10.1f} ms  peak +{r['peak_kib'] / 1024:8.1f} MiB"
                  f"  count {r['count']}")
        pairs = [("kuzu_import", "tovlex_import"), ("ladybug_import", "tovlex_import"),
                 ("csv_count", "tovlex_count")]
        for peer, ours in pairs:
            if peer in results and ours in results:
                ratio = results[peer]["seconds"] / results[ours]["seconds"]
                print(f"{peer} / {ours}: {ratio:.2f}")


if __name__ == "__main__":
    main()
