"""Graphs from graphs: to_subgraph, to_networkx and extend against their baselines.

  to_subgraph   10% of the nodes of an --nodes graph (--edges random edges) selected by a
                property filter, copied with select(...).where(...).to_subgraph(); against
                NetworkX `G.subgraph(nodes).copy()` of the same graph and node set.
  to_networkx   the whole of a --small-nodes graph as a MultiDiGraph; against building the
                MultiDiGraph directly from the node and edge lists (add_nodes_from, add_edges_from).
  extend        a --small-nodes graph merged into an empty one; against loading the same node and
                edge frames with add_nodes / add_relationships (the loaders extend runs through).

Each pair is timed in the same run on the same data; the ratio is baseline time / tovlex time
(above 1: tovlex is ahead). Goals: ahead of NetworkX for the first two, extend within 1.5x of
the loaders (a ratio of at least 0.67).

    PYTHONPATH=build/<dir>/pkg .venv/bin/python bench/python/subgraph_bench.py
        [--nodes 1000000] [--edges 1000000] [--small-nodes 100000] [--rounds 1]

--rounds N times the extend pair N times (a new empty target and a new load each round) and
reports the best of each side.

Times are wall-clock on a possibly shared machine: compare ratios, not absolute numbers.
"""

import argparse
import random
import sys
import time

import tovlex

try:
    import networkx as nx
except ImportError:
    nx = None
try:
    import pandas as pd
except ImportError:
    pd = None


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def frames(nodes, edges, seed):
    rnd = random.Random(seed)
    node_frame = pd.DataFrame({"id": range(nodes), "bucket": [i % 10 for i in range(nodes)],
                               "score": [rnd.random() for _ in range(nodes)]})
    src = [rnd.randrange(nodes) for _ in range(edges)]
    dst = [rnd.randrange(nodes) for _ in range(edges)]
    edge_frame = pd.DataFrame({"src": src, "dst": dst, "w": [rnd.random() for _ in range(edges)]})
    # The loaders keep one relationship per (type, source, target); so does the baseline.
    edge_frame = edge_frame.drop_duplicates(["src", "dst"]).reset_index(drop=True)
    return node_frame, edge_frame


def load(node_frame, edge_frame):
    g = tovlex.KnowledgeGraph()
    g.add_nodes(node_frame, "N", "id")
    g.add_relationships(edge_frame, "E", "N", "src", "N", "dst")
    return g


def networkx_graph(node_frame, edge_frame):
    G = nx.MultiDiGraph()
    G.add_nodes_from((i, {"bucket": b, "score": s}) for i, b, s in
                     zip(node_frame["id"], node_frame["bucket"], node_frame["score"]))
    G.add_edges_from((s, d, {"w": w}) for s, d, w in
                     zip(edge_frame["src"], edge_frame["dst"], edge_frame["w"]))
    return G


def report(name, ours, theirs, goal):
    ratio = theirs / ours if ours > 0 else float("inf")
    print(f"{name:<12} tovlex {ours * 1000:9.1f} ms   baseline {theirs * 1000:9.1f} ms   "
          f"ratio {ratio:6.2f}   goal >= {goal}")
    return ratio


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--small-nodes", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=1)
    args = parser.parse_args()
    if nx is None or pd is None:
        print("subgraph_bench: networkx and pandas are needed; n/a")
        return 0

    node_frame, edge_frame = frames(args.nodes, args.edges, 1)
    g = load(node_frame, edge_frame)
    G = networkx_graph(node_frame, edge_frame)
    picked = [i for i in range(args.nodes) if i % 10 == 3]
    ours, sub = timed(lambda: g.select("N").where({"bucket": 3}).to_subgraph())
    theirs, H = timed(lambda: G.subgraph(picked).copy())
    count = sub.cypher("MATCH ()-[r]->() RETURN count(r) AS c").scalar()
    if count != H.number_of_edges():
        print(f"to_subgraph: {count} edges, NetworkX {H.number_of_edges()}")
        return 1
    report("to_subgraph", ours, theirs, 1)
    del G, H, g, sub

    node_frame, edge_frame = frames(args.small_nodes, args.small_nodes * 2, 2)
    small = load(node_frame, edge_frame)
    ours, M = timed(small.to_networkx)
    theirs, B = timed(lambda: networkx_graph(node_frame, edge_frame))
    if M.number_of_edges() != B.number_of_edges() or M.number_of_nodes() != B.number_of_nodes():
        print("to_networkx: the two graphs differ in size")
        return 1
    report("to_networkx", ours, theirs, 1)

    ours = theirs = float("inf")
    for _ in range(max(1, args.rounds)):
        target = tovlex.KnowledgeGraph()
        took, r = timed(lambda: target.extend(small))
        if r["nodes_created"] != args.small_nodes:
            print(f"extend: {r}")
            return 1
        ours = min(ours, took)
        del target
        took, loaded = timed(lambda: load(node_frame, edge_frame))
        theirs = min(theirs, took)
        del loaded
    report("extend", ours, theirs, 0.67)
    return 0


if __name__ == "__main__":
    sys.exit(main())
