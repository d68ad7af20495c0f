"""LIMIT over a large node type: does the statement stop once it has its rows?

One type of N persons (id, age 18..79, score in [0, 1)), no relationships. Each statement keeps
a few rows of a scan that could read every node: after a WHERE, under a property condition in
the pattern, through a plain WITH, below RETURN DISTINCT. tovlex runs each statement as planned
and with `disable_optimizer=True` (the plain pipeline, which reads every node first); LadybugDB
0.22.0 runs the same text in a process of its own. The rows of every engine are compared where
the statement fixes them (tovlex with and without the optimizer must agree row for row; against
LadybugDB, whose scan order may differ, the row count).

    PYTHONPATH=build/<dir>/pkg python bench/python/limit_bench.py [--scale 1000000] [--repeat 5]
"""

import argparse
import csv
import json
import os
import platform
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_timing  # noqa: E402

QUERIES = [
    ("plain", "MATCH (p:Person) RETURN p.id LIMIT 1000"),
    ("where", "MATCH (p:Person) WHERE p.age > 40 RETURN p.id LIMIT 1000"),
    ("where_rare", "MATCH (p:Person) WHERE p.score > 0.999 RETURN p.id LIMIT 100"),
    ("pattern_property", "MATCH (p:Person {age: 30}) RETURN p.id LIMIT 1000"),
    ("with_limit", "MATCH (p:Person) WITH p LIMIT 1000 RETURN p.id"),
    ("with_where", "MATCH (p:Person) WITH p WHERE p.age > 40 RETURN p.id LIMIT 1000"),
    ("distinct", "MATCH (p:Person) RETURN DISTINCT p.age LIMIT 10"),
    ("with_distinct", "MATCH (p:Person) WHERE p.score < 0.5 WITH DISTINCT p.age AS a LIMIT 10 RETURN a"),
]


def persons(n, seed):
    import numpy as np

    rng = np.random.default_rng(seed)
    return np.arange(n), rng.integers(18, 80, n), rng.random(n)


def run_tovlex(n, seed, repeat):
    import pandas as pd
    import tovlex

    ids, ages, scores = persons(n, seed)
    kg = tovlex.KnowledgeGraph()
    kg.add_nodes(pd.DataFrame({"id": ids, "age": ages, "score": scores}), "Person", "id")
    out = {"version": tovlex.__version__, "times": {}, "plain_times": {}, "answers": {},
           "same_as_plain": {}}
    for key, q in QUERIES:
        t, rows = bench_timing.best_of(lambda: kg.cypher(q).to_list(), repeat)
        tp, plain = bench_timing.best_of(lambda: kg.cypher(q, disable_optimizer=True).to_list(),
                                         max(1, repeat // 2))
        out["times"][key] = t
        out["plain_times"][key] = tp
        out["same_as_plain"][key] = rows == plain
        out["answers"][key] = [list(r.values()) for r in rows]
    return out


def run_ladybug(n, seed, repeat):
    import ladybug

    ids, ages, scores = persons(n, seed)
    db = ladybug.Database(":memory:", compression=False)
    conn = ladybug.Connection(db)
    conn.execute("CREATE NODE TABLE Person(id INT64, age INT64, score DOUBLE, PRIMARY KEY (id))")
    with tempfile.TemporaryDirectory(prefix="limit_bench_") as scratch:
        path = os.path.join(scratch, "p.csv")
        with open(path, "w", newline="") as f:
            w = csv.writer(f)
            for row in zip(ids.tolist(), ages.tolist(), scores.tolist()):
                w.writerow(row)
        conn.execute(f"COPY Person FROM '{path}' (HEADER=false)")

    def rows(q):
        r = conn.execute(q)
        got = []
        while r.has_next():
            got.append(r.get_next())
        return got

    out = {"version": ladybug.__version__, "times": {}, "answers": {}}
    for key, q in QUERIES:
        t, got = bench_timing.best_of(lambda: rows(q), repeat)
        out["times"][key] = t
        out["answers"][key] = [list(r) for r in got]
    return out


def agree(key, mine, theirs):
    """Without ORDER BY the peer may keep other rows; the row count (and for DISTINCT, that the
    values are distinct) is what both answers fix."""
    if len(mine) != len(theirs):
        return False
    if "distinct" in key:
        return len({json.dumps(r) for r in theirs}) == len(theirs)
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=int, default=1_000_000)
    parser.add_argument("--seed", type=int, default=3)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--no-peer", action="store_true")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        fn = run_tovlex if args.worker == "tovlex" else run_ladybug
        print(json.dumps(fn(args.scale, args.seed, args.repeat)))
        return 0
    print(f"limit bench: {args.scale:,} persons, best of {args.repeat}; {os.cpu_count()} CPUs, "
          f"load average {os.getloadavg()[0]:.1f}, Python {platform.python_version()}", flush=True)
    reports = {}
    for engine in ["tovlex"] + ([] if args.no_peer else ["ladybug"]):
        cmd = [sys.executable, os.path.abspath(__file__), "--worker", engine, "--scale",
               str(args.scale), "--seed", str(args.seed), "--repeat", str(args.repeat)]
        proc = subprocess.run(cmd, capture_output=True, text=True)
        if proc.returncode != 0:
            print(f"{engine} failed: {proc.stderr.strip()[-500:]}")
            if engine == "tovlex":
                return 1
            continue
        reports[engine] = json.loads(proc.stdout.strip().splitlines()[-1])
    own = reports["tovlex"]
    peer = reports.get("ladybug")
    print(f"\n{'query':<17} {'tovlex':>10} {'no optimizer':>13} {'ratio':>7} {'LadybugDB':>10} "
          f"{'tovlex/LadybugDB':>17}")
    ok = True
    for key, q in QUERIES:
        t, tp = own["times"][key], own["plain_times"][key]
        cells = [f"{key:<17}", f"{t * 1000:>8.2f}ms", f"{tp * 1000:>11.2f}ms", f"{t / tp:>7.3f}"]
        if not own["same_as_plain"][key]:
            cells.append(" ROWS DIFFER FROM THE UNOPTIMISED STATEMENT")
            ok = False
        if peer is not None:
            pt = peer["times"][key]
            same = agree(key, own["answers"][key], peer["answers"][key])
            cells.append(f"{pt * 1000:>8.2f}ms")
            cells.append(f"{t / pt:>17.3f}" + ("" if same else " DIFF"))
        print(" ".join(cells))
    if peer is not None:
        print(f"(LadybugDB {peer['version']}, tovlex {own['version']})")
    for key, q in QUERIES:
        print(f"  {key}: {q}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
