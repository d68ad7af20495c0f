"""MERGE keyed on an indexed `name` beside MERGE keyed on an indexed `email`.

    CREATE (:Person2 {<key>: 'seed'}); CREATE INDEX FOR (p:Person2) ON (p.<key>)
    UNWIND $rows AS r MERGE (p:Person2 {<key>: r.<key>})      rows = [{<key>: f"p{i}"}]

`name` is the title's alias: `n.name` reads the stored name, or the title of a node that holds
none, so the find step must see both; `email` is an ordinary property. Goals: the `name` MERGE
within 3x the `email` MERGE at 20,000 and at 200,000 rows, and the 200,000-row `name` MERGE
within 12x the 20,000-row one (linear in the rows). Each (key, rows) runs in a process of its
own on a fresh memory graph; best of --rounds; the script checks every row made one node.

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/python/merge_name_bench.py
    PYTHONPATH=build/dev/pkg .venv/bin/python bench/python/merge_name_bench.py --rows 20000 200000
"""

import argparse
import json
import os
import subprocess
import sys
import time


def one(key, n, rounds, storage):
    import tempfile

    import tovlex

    best = float("inf")
    count = None
    for _ in range(rounds):
        with tempfile.TemporaryDirectory() as folder:
            g = (tovlex.KnowledgeGraph() if storage == "memory"
                 else tovlex.KnowledgeGraph(storage=storage, path=os.path.join(folder, "g")))
            rows = [{key: f"p{i}"} for i in range(n)]
            g.cypher(f"CREATE (:Person2 {{{key}: 'seed'}})")
            g.cypher(f"CREATE INDEX FOR (p:Person2) ON (p.{key})")
            start = time.perf_counter()
            g.cypher(f"UNWIND $rows AS r MERGE (p:Person2 {{{key}: r.{key}}})", params={"rows": rows},
                     timeout_ms=0)
            best = min(best, time.perf_counter() - start)
            count = g.cypher("MATCH (p:Person2) RETURN count(p) AS c").scalar()
    return {"seconds": best, "nodes": count}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=int, nargs="+", default=[20_000, 200_000])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--storage", default="memory", choices=["memory", "mapped", "disk"])
    ap.add_argument("--one", nargs=2, metavar=("KEY", "ROWS"))
    args = ap.parse_args()
    if args.one:
        print(json.dumps(one(args.one[0], int(args.one[1]), args.rounds, args.storage)))
        return

    print(f"MERGE by an indexed key, {args.storage} graph, best of {args.rounds}")
    times = {}
    for n in args.rows:
        for key in ("email", "name"):
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--one", key, str(n),
                                  "--rounds", str(args.rounds), "--storage", args.storage],
                                 check=True, capture_output=True, text=True).stdout
            r = json.loads(out.strip().splitlines()[-1])
            assert r["nodes"] == n + 1, r
            times[key, n] = r["seconds"]
        ratio = times["name", n] / times["email", n]
        print(f"  {n:>9,} rows: email {times['email', n]:.3f} s, name {times['name', n]:.3f} s, "
              f"name / email {ratio:.2f}x (goal 3x: {'met' if ratio <= 3 else 'not met'})")
    if len(args.rows) >= 2:
        lo, hi = args.rows[0], args.rows[-1]
        growth = times["name", hi] / times["name", lo]
        print(f"  name {hi:,} / {lo:,} rows: {growth:.2f}x for {hi / lo:.0f}x the rows "
              f"(goal {hi / lo * 1.2:.0f}x: {'met' if growth <= hi / lo * 1.2 else 'not met'})")


if __name__ == "__main__":
    main()
