"""Per-call cost of a selection's data frame against the same frame built from NetworkX.

A graph of N `P` nodes (default 100,000) with five properties each (`age` int, `score` float,
`name` str, `active` bool, `city` str from a short list) is built with UNWIND batches, and a
networkx.DiGraph holds the same nodes and attributes. Two ways to get one row per node:

    tovlex    g.select('P').to_df()
    networkx  pandas.DataFrame.from_dict(dict(G.nodes(data=True)), orient='index')

Both frames must hold N rows and the same five property columns with equal values. Each timing
is the best of R rounds (default 5) of K calls (default 3), reported per call, with the ratio
tovlex/networkx (goal: below 1).

    PYTHONPATH=build/<dir>/pkg .venv/bin/python bench/python/to_df_bench.py
    .venv/bin/python bench/python/to_df_bench.py --nodes 20000 --calls 1
"""

import argparse
import random
import sys
import time

import networkx
import pandas

import tovlex

BATCH = 10_000
CITIES = ["Oslo", "Bergen", "Trondheim", "Stavanger", "Tromsø"]
PROPERTIES = ["active", "age", "city", "name", "score"]


def rows(nodes, seed):
    rng = random.Random(seed)
    return [{"id": i, "age": rng.randrange(100), "score": rng.random(), "name": f"p{i}",
             "active": rng.random() < 0.5, "city": rng.choice(CITIES)} for i in range(nodes)]


def build_tovlex(data):
    g = tovlex.KnowledgeGraph()
    for lo in range(0, len(data), BATCH):
        g.cypher("UNWIND $rows AS r CREATE (:P {id: r.id, title: r.name, age: r.age, "
                 "score: r.score, name: r.name, active: r.active, city: r.city})",
                 params={"rows": data[lo:lo + BATCH]})
    return g


def build_networkx(data):
    G = networkx.DiGraph()
    G.add_nodes_from((r["id"], {k: r[k] for k in PROPERTIES}) for r in data)
    return G


def per_call(fn, calls, rounds):
    best = float("inf")
    result = None
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(calls):
            result = fn()
        best = min(best, (time.perf_counter() - start) / calls)
    return best, result


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--calls", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()

    data = rows(args.nodes, args.seed)
    g = build_tovlex(data)
    G = build_networkx(data)
    sel = g.select("P")

    t_tovlex, ours = per_call(sel.to_df, args.calls, args.rounds)
    t_nx, theirs = per_call(
        lambda: pandas.DataFrame.from_dict(dict(G.nodes(data=True)), orient="index"),
        args.calls, args.rounds)

    ours = ours.sort_values("id").reset_index(drop=True)
    theirs = theirs.sort_index().reset_index(drop=True)
    if len(ours) != args.nodes or len(theirs) != args.nodes:
        sys.exit(f"row counts differ: tovlex {len(ours)}, networkx {len(theirs)}")
    for column in PROPERTIES:
        if ours[column].tolist() != theirs[column].tolist():
            sys.exit(f"column {column} differs")

    print(f"nodes {args.nodes}, 5 properties, best of {args.rounds} rounds of {args.calls} calls")
    print(f"tovlex   select('P').to_df()          {t_tovlex * 1e3:9.1f} ms")
    print(f"networkx DataFrame.from_dict(G.nodes) {t_nx * 1e3:9.1f} ms")
    print(f"tovlex/networkx {t_tovlex / t_nx:.3f}")


if __name__ == "__main__":
    main()
