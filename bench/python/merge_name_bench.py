"""MERGE and MATCH keyed on `name` beside the same keyed on an indexed `email`.

    CREATE (:Person2 {<key>: 'seed'}); CREATE INDEX FOR (p:Person2) ON (p.<key>)
    UNWIND $rows AS r MERGE (p:Person2 {<key>: r.<key>})      rows = [{<key>: f"p{i}"}]

`name` is the title's alias: `n.name` reads the stored name, or the title of a node that holds
none, so the find step must see both; `email` is an ordinary property. Goals: the `name` MERGE
within 3x the `email` MERGE at 20,000 and at 200,000 rows, and the 200,000-row `name` MERGE
within 12x the 20,000-row one (linear in the rows). Each (key, rows) runs in a process of its
own on a fresh memory graph; best of --rounds; the script checks every row made one node.

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/python/merge_name_bench.py
    PYTHONPATH=build/dev/pkg .venv/bin/python bench/python/merge_name_bench.py --rows 20000 200000

--shape match times a read of as many nodes, one row each, on a graph of those nodes:

    UNWIND range(0, n - 1) AS i CREATE (:Person2 {<key>: 'p' + i})   (+ the index, if any)
    UNWIND $rows AS r MATCH (p:Person2 {<key>: r.<key>}) RETURN count(p)

for `email` and `name` with an index on them, `name` without one and `title` (no index). Goals:
each within 3x of the indexed `email` and linear in the rows (16,000 within 5x of 4,000).

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/python/merge_name_bench.py --shape match --rows 4000 16000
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


MATCH_KEYS = {"email": ("email", True), "name": ("name", True), "name_unindexed": ("name", False),
              "title": ("title", False)}


def one_match(case, n, rounds, storage):
    import tempfile

    import tovlex

    key, indexed = MATCH_KEYS[case]
    best = float("inf")
    found = None
    for _ in range(rounds):
        with tempfile.TemporaryDirectory() as folder:
            g = (tovlex.KnowledgeGraph() if storage == "memory"
                 else tovlex.KnowledgeGraph(storage=storage, path=os.path.join(folder, "g")))
            g.cypher(f"UNWIND range(0, $n - 1) AS i CREATE (:Person2 {{{key}: 'p' + toString(i)}})",
                     params={"n": n}, timeout_ms=0)
            if indexed:
                g.cypher(f"CREATE INDEX FOR (p:Person2) ON (p.{key})")
            rows = [{key: f"p{i}"} for i in range(n)]
            start = time.perf_counter()
            found = g.cypher(f"UNWIND $rows AS r MATCH (p:Person2 {{{key}: r.{key}}}) RETURN count(p) AS c",
                             params={"rows": rows}, timeout_ms=0).scalar()
            best = min(best, time.perf_counter() - start)
    return {"seconds": best, "found": found}


def main_match(args):
    print(f"MATCH by a key of each row, {args.storage} graph, best of {args.rounds}")
    times = {}
    for n in args.rows:
        for case in MATCH_KEYS:
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--shape", "match", "--one", case,
                                  str(n), "--rounds", str(args.rounds), "--storage", args.storage],
                                 check=True, capture_output=True, text=True).stdout
            r = json.loads(out.strip().splitlines()[-1])
            assert r["found"] == n, r
            times[case, n] = r["seconds"]
        line = ", ".join(f"{case} {times[case, n]:.3f} s" for case in MATCH_KEYS)
        print(f"  {n:>9,} rows: {line}")
        for case in list(MATCH_KEYS)[1:]:
            ratio = times[case, n] / times["email", n]
            print(f"      {case} / email {ratio:.2f}x (goal 3x: {'met' if ratio <= 3 else 'not met'})")
    if len(args.rows) >= 2:
        lo, hi = args.rows[0], args.rows[-1]
        limit = hi / lo * 1.25
        for case in MATCH_KEYS:
            growth = times[case, hi] / times[case, lo]
            print(f"  {case} {hi:,} / {lo:,} rows: {growth:.2f}x for {hi / lo:.0f}x the rows "
                  f"(goal {limit:.0f}x: {'met' if growth <= limit else 'not met'})")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=int, nargs="+", default=[20_000, 200_000])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--storage", default="memory", choices=["memory", "mapped", "disk"])
    ap.add_argument("--shape", default="merge", choices=["merge", "match"])
    ap.add_argument("--one", nargs=2, metavar=("KEY", "ROWS"))
    args = ap.parse_args()
    if args.shape == "match":
        if args.one:
            print(json.dumps(one_match(args.one[0], int(args.one[1]), args.rounds, args.storage)))
        else:
            main_match(args)
        return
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
