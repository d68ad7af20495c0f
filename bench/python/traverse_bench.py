"""Fluent traversal against NetworkX building the same per-source neighbour lists.

A seeded graph of N `P` nodes (default 100,000) and M `KNOWS` relationships (default
1,000,000, random ends, parallel relationships and self-loops allowed) is loaded with
add_nodes / add_relationships; NetworkX holds the same relationships in a DiGraph. Three
questions, each answered as "for every source node, its distinct neighbours over KNOWS in
either direction":

    from_1000   src.traverse('KNOWS'), src = g.select('P').where({'id': {'<': 1000}})
    from_all    every.traverse('KNOWS'), every = g.select('P')
    two_hop     src.traverse('KNOWS').traverse('KNOWS')

The source selections are made once, outside the timings (the traversal is what is compared);
the column "chain" times the whole chain, select and where included, for reference.

NetworkX builds {source: set(successors) | set(predecessors)} for the same sources (for the
two-hop chain: for every distinct node the first hop reached). Both must give the same total
number of (source, neighbour) pairs. Each timing is the best of R rounds (default 3) and is
reported with the ratio tovlex/networkx (goal: far below 1).

    .venv/bin/python bench/python/traverse_bench.py
    .venv/bin/python bench/python/traverse_bench.py --nodes 20000 --edges 200000
"""

import argparse
import random
import sys

import tovlex

from bench_timing import best_of


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--edges", type=int, default=1_000_000)
    ap.add_argument("--sources", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seed", type=int, default=42)
    args = ap.parse_args()

    try:
        import networkx as nx
        import pandas as pd
    except ImportError as e:
        print(f"traverse_bench: needs networkx and pandas ({e})")
        return 0

    rng = random.Random(args.seed)
    src = [rng.randrange(args.nodes) for _ in range(args.edges)]
    dst = [rng.randrange(args.nodes) for _ in range(args.edges)]

    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(args.nodes)}), "P", "id")
    g.add_relationships(pd.DataFrame({"s": src, "d": dst}), "KNOWS", "P", "s", "P", "d")
    G = nx.DiGraph()
    G.add_nodes_from(range(args.nodes))
    G.add_edges_from(zip(src, dst))

    def nx_lists(sources):
        return {s: set(G.successors(s)) | set(G.predecessors(s)) for s in sources}

    def pairs(lists):
        return sum(len(v) for v in lists.values())

    first = list(range(min(args.sources, args.nodes)))
    src = g.select("P").where({"id": {"<": len(first)}})
    every = g.select("P")
    cases = [
        ("from_%d" % len(first),
         lambda: src.traverse("KNOWS").len(),
         lambda: g.select("P").where({"id": {"<": len(first)}}).traverse("KNOWS").len(),
         lambda: pairs(nx_lists(first))),
        ("from_all",
         lambda: every.traverse("KNOWS").len(),
         lambda: g.select("P").traverse("KNOWS").len(),
         lambda: pairs(nx_lists(range(args.nodes)))),
        ("two_hop",
         lambda: src.traverse("KNOWS").traverse("KNOWS").len(),
         lambda: g.select("P").where({"id": {"<": len(first)}}).traverse("KNOWS")
                  .traverse("KNOWS").len(),
         lambda: pairs(nx_lists({n for v in nx_lists(first).values() for n in v}))),
    ]
    print(f"traverse_bench: {args.nodes} nodes, {args.edges} relationships, "
          f"best of {args.rounds}")
    print(f"{'case':<12}{'tovlex':>14}{'networkx':>14}{'ratio':>9}{'chain':>14}{'pairs':>12}")
    failed = False
    for name, ours, chain, peer in cases:
        t_ours, n_ours = best_of(ours, args.rounds)
        t_chain, n_chain = best_of(chain, args.rounds)
        t_peer, n_peer = best_of(peer, args.rounds)
        if not n_ours == n_chain == n_peer:
            print(f"{name}: tovlex found {n_ours} pairs ({n_chain} by the chain), "
                  f"networkx {n_peer}")
            failed = True
        print(f"{name:<12}{t_ours * 1e3:11.2f} ms{t_peer * 1e3:11.2f} ms"
              f"{t_ours / t_peer:9.3f}{t_chain * 1e3:11.2f} ms{n_ours:12d}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
