"""statistics() and calculate() over per-parent groups, and the fluent count chain, against
NetworkX plus Python's `statistics` module and against Cypher.

A seeded graph of N `Product` nodes (default 100,000; `price` a random float) and P `Store`
nodes (default 1,000), each store SELLS N / P products, is loaded with add_nodes /
add_relationships; NetworkX holds the same nodes (with their prices) and edges in a DiGraph.
After `g.select('Store').traverse('SELLS')` (made once, outside the timings):

    statistics  t.statistics('price'): per store sum, mean, min and max of its products' prices
    calculate   t.calculate('sum(price)'): per store the sum
    networkx    for each store: prices of G.successors(store) from the node attributes, then
                sum, statistics.fmean, min and max (for calculate: sum only)

and the chain `g.select('Product').where({'price': {'>': 50}}).count()` against
`MATCH (n:Product) WHERE n.price > 50 RETURN count(n)`.

Results are checked against each other (sums within 1e-6 relative). Each timing is the best of
R rounds (default 5); ratios tovlex/networkx (goal: far below 1) and fluent/cypher (goal: at
most 1).

    .venv/bin/python bench/python/compute_bench.py
    .venv/bin/python bench/python/compute_bench.py --products 20000 --stores 200
"""

import argparse
import math
import random
import statistics
import sys

import tovlex

from bench_timing import best_of


def fmt(seconds):
    return f"{seconds * 1e3:.2f} ms" if seconds >= 1e-3 else f"{seconds * 1e6:.1f} µs"


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--products", type=int, default=100_000)
    ap.add_argument("--stores", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seed", type=int, default=42)
    args = ap.parse_args()
    try:
        import networkx as nx
        import pandas as pd
    except ImportError as e:
        print(f"compute_bench: needs networkx and pandas ({e})")
        return 0

    rng = random.Random(args.seed)
    n, p = args.products, args.stores
    prices = [rng.uniform(0, 100) for _ in range(n)]
    store_of = [i % p for i in range(n)]

    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(p), "title": [f"s{i}" for i in range(p)]}),
                "Store", "id", "title")
    g.add_nodes(pd.DataFrame({"id": range(n), "price": prices}), "Product", "id")
    g.add_relationships(pd.DataFrame({"s": store_of, "d": range(n)}), "SELLS", "Store", "s",
                        "Product", "d")
    G = nx.DiGraph()
    G.add_nodes_from((("s", i) for i in range(p)))
    G.add_nodes_from(((("p", i), {"price": prices[i]}) for i in range(n)))
    G.add_edges_from(((("s", store_of[i]), ("p", i)) for i in range(n)))

    t = g.select("Store").traverse("SELLS")

    def nx_stats():
        out = {}
        for s in range(p):
            xs = [G.nodes[c]["price"] for c in G.successors(("s", s))]
            out[f"s{s}"] = (sum(xs), statistics.fmean(xs), min(xs), max(xs))
        return out

    def nx_sums():
        return {f"s{s}": sum(G.nodes[c]["price"] for c in G.successors(("s", s)))
                for s in range(p)}

    t_stats, stats = best_of(lambda: t.statistics("price"), args.rounds)
    t_calc, sums = best_of(lambda: t.calculate("sum(price)"), args.rounds)
    t_nx_stats, nx_s = best_of(nx_stats, args.rounds)
    t_nx_sums, nx_sum = best_of(nx_sums, args.rounds)

    by_title = dict(zip(stats["parent_title"], stats["sum"]))
    for key, (total, _, _, _) in nx_s.items():
        if not math.isclose(by_title[key], total, rel_tol=1e-6) or \
                not math.isclose(sums[key], nx_sum[key], rel_tol=1e-6):
            sys.exit(f"FAIL: sums differ for {key}")

    threshold = 50
    expected = sum(1 for x in prices if x > threshold)

    def fluent_count():
        return g.select("Product").where({"price": {">": threshold}}).count()

    def cypher_count():
        return g.cypher("MATCH (n:Product) WHERE n.price > $v RETURN count(n) AS c",
                        params={"v": threshold}).scalar()

    t_fluent, c_fluent = best_of(fluent_count, args.rounds)
    t_cypher, c_cypher = best_of(cypher_count, args.rounds)
    if c_fluent != expected or c_cypher != expected:
        sys.exit(f"FAIL: counts fluent {c_fluent}, cypher {c_cypher}, expected {expected}")

    print(f"{n} products under {p} stores; best of {args.rounds} rounds")
    print(f"{'case':<12} {'tovlex':>12} {'peer':>12} {'ratio':>8}  peer")
    print(f"{'statistics':<12} {fmt(t_stats):>12} {fmt(t_nx_stats):>12} "
          f"{t_stats / t_nx_stats:>8.3f}  networkx + statistics")
    print(f"{'calculate':<12} {fmt(t_calc):>12} {fmt(t_nx_sums):>12} "
          f"{t_calc / t_nx_sums:>8.3f}  networkx")
    print(f"{'count chain':<12} {fmt(t_fluent):>12} {fmt(t_cypher):>12} "
          f"{t_fluent / t_cypher:>8.3f}  cypher count ({expected} matches)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
