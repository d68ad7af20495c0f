"""Cost of one point lookup from Python, and how much of it is spent outside the engine.

A graph of N `P` nodes (default 1,000,000; `id` 0..N-1, `name` "p<id>") is built with

    UNWIND $rows AS r CREATE (:P {id: r.id, name: r.name})

in batches of 10,000 rows. Then, for L random ids (default 100,000, seeded), one call each:

    g.cypher("MATCH (n:P {id: $id}) RETURN n.name", params={"id": i})

and the returned name is checked against the id.

Where the time goes, three timings over the same ids:
  call      wall time of the plain call above, per call (what a user pays);
  engine    the clause pipeline's own time: the same statement run with PROFILE, its per-clause
            `elapsed_us` summed per call (the diagnostics' `elapsed_ms` is whole milliseconds and
            reads 0 for calls this short, so it cannot be used). This leaves out statement
            parsing (served from the parse cache), plan-cache lookup and the result's trip back
            to Python, which all count as "outside" here;
  floor     wall time of `RETURN 1`, the fixed price of any call through cypher().
outside share = 1 - engine / call.

    PYTHONPATH=build/<dir>/pkg .venv/bin/python bench/python/lookup_roundtrip_bench.py
    PYTHONPATH=build/<dir>/pkg .venv/bin/python bench/python/lookup_roundtrip_bench.py --nodes 100000 --lookups 10000
"""

import argparse
import random
import sys
import time

import tovlex

LOOKUP = "MATCH (n:P {id: $id}) RETURN n.name"
BATCH = 10_000


def build(nodes):
    g = tovlex.KnowledgeGraph()
    start = time.perf_counter()
    for lo in range(0, nodes, BATCH):
        rows = [{"id": i, "name": f"p{i}"} for i in range(lo, min(lo + BATCH, nodes))]
        g.cypher("UNWIND $rows AS r CREATE (:P {id: r.id, name: r.name})", params={"rows": rows})
    return g, time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--nodes", type=int, default=1_000_000)
    ap.add_argument("--lookups", type=int, default=100_000)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()

    g, load_s = build(args.nodes)
    count = g.cypher("MATCH (n:P) RETURN count(n) AS c").scalar()
    if count != args.nodes:
        sys.exit(f"FAIL: {count} P nodes after loading, expected {args.nodes}")

    rng = random.Random(args.seed)
    ids = [rng.randrange(args.nodes) for _ in range(args.lookups)]

    # Warm-up: parse and plan caches, the per-type id map.
    for i in ids[:100]:
        g.cypher(LOOKUP, params={"id": i})
        g.cypher("PROFILE " + LOOKUP, params={"id": i})

    # Plain calls; the answers are checked after the clock stops.
    answers = []
    start = time.perf_counter()
    for i in ids:
        answers.append(g.cypher(LOOKUP, params={"id": i}).scalar())
    call_s = time.perf_counter() - start
    wrong = sum(1 for i, a in zip(ids, answers) if a != f"p{i}")
    if wrong:
        sys.exit(f"FAIL: {wrong} lookups returned the wrong name")

    # Engine side: summed per-clause times of the profiled statement.
    engine_us = 0
    clause_us = {}
    start = time.perf_counter()
    for i in ids:
        profile = g.cypher("PROFILE " + LOOKUP, params={"id": i}).profile or []
        for row in profile:
            engine_us += row["elapsed_us"]
            clause_us[row["clause"]] = clause_us.get(row["clause"], 0) + row["elapsed_us"]
    profiled_s = time.perf_counter() - start

    start = time.perf_counter()
    for _ in ids:
        g.cypher("RETURN 1").scalar()
    floor_s = time.perf_counter() - start

    n = args.lookups
    call_us = call_s / n * 1e6
    engine_per = engine_us / n
    print(f"graph: {args.nodes:,} P nodes loaded in {load_s:.2f} s ({args.nodes / load_s:,.0f} rows/s)")
    print(f"lookups: {n:,} random ids (seed {args.seed})")
    print(f"  call (plain, wall)          {call_us:8.2f} us/call")
    print(f"  call with PROFILE (wall)    {profiled_s / n * 1e6:8.2f} us/call")
    print(f"  engine clauses (PROFILE)    {engine_per:8.2f} us/call")
    for clause, us in sorted(clause_us.items()):
        print(f"    {clause:<24}  {us / n:8.2f} us/call")
    print(f"  floor: RETURN 1 (wall)      {floor_s / n * 1e6:8.2f} us/call")
    print(f"  outside the engine          {max(call_us - engine_per, 0.0):8.2f} us/call "
          f"({max(1.0 - engine_per / call_us, 0.0):.1%} of the plain call)")


if __name__ == "__main__":
    main()
