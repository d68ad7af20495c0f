"""CREATE of nodes with at most one property on a disk graph (storage="disk").

A node created without an id takes an automatic id, and one without a title a stand-in title
that counts the nodes made so far; both read the graph's node bound. Two questions:

1. On a fresh disk graph, `UNWIND range(1, N) AS i CREATE (:M {id: i})`, `{v: i}` and `(:M)`
   against the two-property `{id: i, v: i}` (which needs neither), N = 80,000: each a ratio to
   the two-property time of the same run (goal: within 2x).
2. The cost per node of `UNWIND range(1, K) AS i CREATE (:M {v: i})` (automatic id and stand-in
   title) on a disk graph that already holds 10,000 and 1,000,000 nodes (goal: the big graph's
   cost per node within 2x of the small one's).

Each shape runs in a process of its own on a disk graph of its own; best of --rounds.

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/python/disk_create_bench.py
    PYTHONPATH=build/dev/pkg .venv/bin/python bench/python/disk_create_bench.py --rows 20000
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

SHAPES = {
    "two properties {id: i, v: i}": "CREATE (:M {id: i, v: i})",
    "one property {id: i}": "CREATE (:M {id: i})",
    "one property {v: i}": "CREATE (:M {v: i})",
    "no property": "CREATE (:M)",
}


def fresh_disk_graph(tovlex, folder):
    return tovlex.open(os.path.join(folder, "dg"), storage="disk")


def one_shape(query, rows, rounds):
    import tovlex

    best = float("inf")
    count = None
    for _ in range(rounds):
        with tempfile.TemporaryDirectory() as folder:
            g = fresh_disk_graph(tovlex, folder)
            start = time.perf_counter()
            g.cypher(f"UNWIND range(1, {rows}) AS i {query}", timeout_ms=0)
            best = min(best, time.perf_counter() - start)
            count = g.cypher("MATCH (n:M) RETURN count(n) AS c").scalar()
            g.close()
    return {"seconds": best, "nodes": count}


def per_node_cost(held, rows, rounds):
    import pandas as pd
    import tovlex

    with tempfile.TemporaryDirectory() as folder:
        g = fresh_disk_graph(tovlex, folder)
        g.add_nodes(pd.DataFrame({"id": range(held), "v": range(held)}), "Held", "id")
        best = float("inf")
        for r in range(rounds):
            start = time.perf_counter()
            g.cypher(f"UNWIND range(1, {rows}) AS i CREATE (:M {{v: i}})", timeout_ms=0)
            best = min(best, time.perf_counter() - start)
        ids = g.cypher("MATCH (n:M) RETURN count(DISTINCT n.id) AS d, count(n) AS c").to_list()
        g.close()
    return {"seconds": best, "per_node_us": best / rows * 1e6, "ids": ids}


def in_own_process(args):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), *args], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=int, default=80_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--held", type=int, nargs=2, default=[10_000, 1_000_000])
    ap.add_argument("--cost-rows", type=int, default=20_000)
    ap.add_argument("--shape")
    ap.add_argument("--cost-on")
    args = ap.parse_args()
    if args.shape:
        print(json.dumps(one_shape(SHAPES[args.shape], args.rows, args.rounds)))
        return
    if args.cost_on:
        print(json.dumps(per_node_cost(int(args.cost_on), args.cost_rows, args.rounds)))
        return

    print(f"1. fresh disk graph, {args.rows:,} nodes per statement, best of {args.rounds}")
    times = {}
    for label in SHAPES:
        r = in_own_process(["--shape", label, "--rows", str(args.rows), "--rounds", str(args.rounds)])
        times[label] = r["seconds"]
        assert r["nodes"] == args.rows, r
    base = times["two properties {id: i, v: i}"]
    for label, t in times.items():
        print(f"   {label:<32}{t:>9.3f} s   {t / base:>6.2f}x the two-property time")

    print(f"2. {args.cost_rows:,} CREATE (:M {{v: i}}) on a disk graph already holding n nodes, "
          f"best of {args.rounds}")
    costs = {}
    for held in args.held:
        r = in_own_process(["--cost-on", str(held), "--cost-rows", str(args.cost_rows),
                            "--rounds", str(args.rounds)])
        costs[held] = r["per_node_us"]
        d, c = r["ids"][0]["d"], r["ids"][0]["c"]
        assert d == c == args.cost_rows * args.rounds, r
        print(f"   holding {held:>9,}: {r['seconds']:.3f} s, {r['per_node_us']:.2f} us per node")
    small, big = (costs[h] for h in args.held)
    print(f"   per-node cost ratio {args.held[1]:,} / {args.held[0]:,}: {big / small:.2f}x")


if __name__ == "__main__":
    main()
