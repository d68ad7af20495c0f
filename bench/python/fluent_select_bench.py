"""Per-call cost of a fluent filter against the same question in Cypher and in NetworkX.

A graph of N `P` nodes (default 100,000; `id` 0..N-1, `age` a seeded random integer 0..99) is
built with UNWIND batches. Three ways to count the P nodes older than V (default 50):

    fluent    g.select('P').where({'age': {'>': V}}).len()
    cypher    g.cypher("MATCH (n:P) WHERE n.age > $v RETURN count(n) AS c").scalar()
    networkx  sum(1 for _, d in G.nodes(data=True) if d['type'] == 'P' and d['age'] > V)
              over a networkx.DiGraph holding the same nodes and attributes.

Every way must give the same count. Each timing is the best of R rounds (default 5) of K calls
(default 20), reported per call, with the ratios fluent/cypher (goal: at most 1) and
fluent/networkx (goal: far below 1). The range-indexed run repeats the fluent and Cypher
timings after `CREATE RANGE INDEX FOR (p:P) ON (p.age)`.

    PYTHONPATH=build/<dir>/pkg .venv/bin/python bench/python/fluent_select_bench.py
    .venv/bin/python bench/python/fluent_select_bench.py --nodes 20000 --calls 5
"""

import argparse
import random
import sys
import time

import tovlex

BATCH = 10_000
COUNT = "MATCH (n:P) WHERE n.age > $v RETURN count(n) AS c"


def build(nodes, seed):
    rng = random.Random(seed)
    ages = [rng.randrange(100) for _ in range(nodes)]
    g = tovlex.KnowledgeGraph()
    for lo in range(0, nodes, BATCH):
        rows = [{"id": i, "age": ages[i]} for i in range(lo, min(lo + BATCH, nodes))]
        g.cypher("UNWIND $rows AS r CREATE (:P {id: r.id, title: 'p', age: r.age})",
                 params={"rows": rows})
    return g, ages


def per_call(fn, calls, rounds):
    best = float("inf")
    result = None
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(calls):
            result = fn()
        best = min(best, (time.perf_counter() - start) / calls)
    return best, result


def fmt(seconds):
    return f"{seconds * 1e3:9.3f} ms"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--value", type=int, default=50)
    ap.add_argument("--calls", type=int, default=20)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seed", type=int, default=42)
    args = ap.parse_args()
    v = args.value

    g, ages = build(args.nodes, args.seed)
    expected = sum(1 for a in ages if a > v)

    def fluent():
        return g.select("P").where({"age": {">": v}}).len()

    def cypher():
        return g.cypher(COUNT, params={"v": v}).scalar()

    rows = []
    t_fluent, n_fluent = per_call(fluent, args.calls, args.rounds)
    t_cypher, n_cypher = per_call(cypher, args.calls, args.rounds)
    rows.append(("scan", t_fluent, n_fluent, t_cypher, n_cypher))

    try:
        import networkx as nx
    except ImportError:
        nx = None
    t_nx = None
    if nx is not None:
        G = nx.DiGraph()
        G.add_nodes_from((i, {"type": "P", "id": i, "age": a}) for i, a in enumerate(ages))
        t_nx, n_nx = per_call(
            lambda: sum(1 for _, d in G.nodes(data=True) if d["type"] == "P" and d["age"] > v),
            max(1, args.calls // 4), args.rounds)
        if n_nx != expected:
            sys.exit(f"FAIL: networkx counted {n_nx}, expected {expected}")

    g.cypher("CREATE RANGE INDEX FOR (p:P) ON (p.age)")
    t_fluent_ix, n_fluent_ix = per_call(fluent, args.calls, args.rounds)
    t_cypher_ix, n_cypher_ix = per_call(cypher, args.calls, args.rounds)
    rows.append(("range index", t_fluent_ix, n_fluent_ix, t_cypher_ix, n_cypher_ix))

    for name, tf, nf, tc, nc in rows:
        if nf != expected or nc != expected:
            sys.exit(f"FAIL ({name}): fluent {nf}, cypher {nc}, expected {expected}")

    print(f"nodes {args.nodes}, age > {v}: {expected} matches; per call, best of "
          f"{args.rounds} rounds of {args.calls}")
    print(f"{'path':<12} {'fluent':>12} {'cypher':>12} {'fluent/cypher':>14} {'networkx':>12} "
          f"{'fluent/networkx':>16}")
    for name, tf, _, tc, _ in rows:
        nx_cols = (f"{fmt(t_nx):>12} {tf / t_nx:>16.4f}" if t_nx is not None and name == "scan"
                   else f"{'-':>12} {'-':>16}")
        print(f"{name:<12} {fmt(tf):>12} {fmt(tc):>12} {tf / tc:>14.3f} {nx_cols}")


if __name__ == "__main__":
    main()
