"""Cost of one point lookup from Python, and how much of it is spent outside the engine.

A graph of N `P` nodes (default 1,000,000; `id` 0..N-1, `name` "p<id>", `p` = 3 * id) is built
with

    UNWIND $rows AS r CREATE (:P {id: r.id, name: r.name, p: r.p})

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

The identity lookup and the equality index, in the same run:
  node()    wall time of `g.node("P", i)` (the id index, no statement) over the same ids, each
            answer checked; goal: no slower than the Cypher call above;
  Kùzu      the same N nodes COPYed into a Kùzu node table with `id` as its primary key, then
            `MATCH (n:P {id: <i>}) RETURN n.name` with the id written into the statement for the
            same ids (Kùzu's fastest form: its primary-key index answers it); the same statement
            with the id as a parameter, as tovlex is asked, scans in Kùzu 0.11.3 and is timed
            over the first --kuzu-param-lookups ids only (default 100); goal: node() ahead;
  create_index("P", "p") wall time, then `select("P").where({"p": v}).len()` per call with
  the index (the first --where-lookups ids, default 1,000) and without it (a scan of every P
  node per call, so only the first --scan-lookups ids, default 100).

    PYTHONPATH=build/<dir>/pkg .venv/bin/python bench/python/lookup_roundtrip_bench.py
    PYTHONPATH=build/<dir>/pkg .venv/bin/python bench/python/lookup_roundtrip_bench.py --nodes 100000 --lookups 10000
"""

import argparse
import os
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
        rows = [{"id": i, "name": f"p{i}", "p": 3 * i} for i in range(lo, min(lo + BATCH, nodes))]
        g.cypher("UNWIND $rows AS r CREATE (:P {id: r.id, name: r.name, p: r.p})",
                 params={"rows": rows})
    return g, time.perf_counter() - start


def kuzu_lookups(nodes, ids, param_lookups):
    """(load seconds, per-call seconds with the id written into the statement, per-call seconds
    with the id as a parameter, version) of Kùzu's point lookup over the same ids."""
    import tempfile

    import kuzu

    db = kuzu.Database(":memory:")
    conn = kuzu.Connection(db)
    conn.execute("CREATE NODE TABLE P(id INT64, name STRING, PRIMARY KEY (id))")
    start = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="lookup_bench_") as scratch:
        path = os.path.join(scratch, "p.csv")
        with open(path, "w") as out:
            for i in range(nodes):
                out.write(f"{i},p{i}\n")
        conn.execute(f"COPY P FROM '{path}' (HEADER=false)")
    load_s = time.perf_counter() - start
    def literal(i):
        return f"MATCH (n:P {{id: {i}}}) RETURN n.name"

    for i in ids[:100]:
        conn.execute(literal(i)).get_next()
    answers = []
    start = time.perf_counter()
    for i in ids:
        answers.append(conn.execute(literal(i)).get_next()[0])
    call_s = time.perf_counter() - start
    wrong = sum(1 for i, a in zip(ids, answers) if a != f"p{i}")
    if wrong:
        sys.exit(f"FAIL: {wrong} Kùzu lookups returned the wrong name")
    few = ids[:param_lookups]
    start = time.perf_counter()
    for i in few:
        conn.execute(LOOKUP, {"id": i}).get_next()
    param_s = (time.perf_counter() - start) / max(len(few), 1)
    return load_s, call_s / len(ids), param_s, kuzu.__version__


def node_lookups(g, ids):
    for i in ids[:100]:
        g.node("P", i)
    answers = []
    start = time.perf_counter()
    for i in ids:
        answers.append(g.node("P", i))
    call_s = time.perf_counter() - start
    wrong = sum(1 for i, a in zip(ids, answers) if a is None or a["name"] != f"p{i}")
    if wrong:
        sys.exit(f"FAIL: {wrong} node() lookups returned the wrong node")
    return call_s / len(ids)


def where_calls(g, values):
    start = time.perf_counter()
    counts = [g.select("P").where({"p": v}).len() for v in values]
    elapsed = time.perf_counter() - start
    if any(c != 1 for c in counts):
        sys.exit("FAIL: a where() call did not find exactly one node")
    return elapsed / len(values)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--nodes", type=int, default=1_000_000)
    ap.add_argument("--lookups", type=int, default=100_000)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--scan-lookups", type=int, default=100)
    ap.add_argument("--where-lookups", type=int, default=1_000)
    ap.add_argument("--kuzu-param-lookups", type=int, default=100)
    ap.add_argument("--skip-kuzu", action="store_true")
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

    node_us = node_lookups(g, ids) * 1e6
    print(f"  node('P', id) (wall)        {node_us:8.2f} us/call  "
          f"({node_us / call_us:.2f} of the Cypher call)")
    if not args.skip_kuzu:
        kuzu_load_s, kuzu_call_s, kuzu_param_s, version = kuzu_lookups(
            args.nodes, ids, args.kuzu_param_lookups)
        kuzu_us = kuzu_call_s * 1e6
        print(f"  Kùzu {version}, id in the text {kuzu_us:8.2f} us/call  "
              f"(node() is {node_us / kuzu_us:.3f} of it; COPY of the nodes {kuzu_load_s:.2f} s)")
        print(f"  Kùzu {version}, id as $id      {kuzu_param_s * 1e6:8.2f} us/call  "
              f"({args.kuzu_param_lookups:,} calls)")

    values = [3 * i for i in ids]
    scan_us = where_calls(g, values[:args.scan_lookups]) * 1e6
    start = time.perf_counter()
    created = g.create_index("P", "p")
    index_s = time.perf_counter() - start
    if not created["serves_lookups"]:
        sys.exit("FAIL: the index on p does not serve lookups")
    indexed_us = where_calls(g, values[:args.where_lookups]) * 1e6
    print(f"create_index('P', 'p'): {index_s:.3f} s ({created['unique_values']:,} values)")
    print(f"  where({{'p': v}}).len() without the index  {scan_us:10.2f} us/call "
          f"({args.scan_lookups:,} calls)")
    print(f"  where({{'p': v}}).len() with the index     {indexed_us:10.2f} us/call "
          f"({args.where_lookups:,} calls)")


if __name__ == "__main__":
    main()
