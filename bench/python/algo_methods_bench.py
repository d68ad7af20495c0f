"""The Python algorithm methods of KnowledgeGraph against NetworkX and python-igraph.

One seeded graph of --nodes nodes and --edges directed edges (the generator of algo_bench.py: a
few hubs, no self-loops, no pair twice in either direction) is loaded by each engine in this one
process. Each engine answers, undirected where a direction matters:

  pairs        shortest_path_length for --pairs seeded node pairs (hop counts)
  from         hop counts from one source within 3 hops (shortest_path_lengths_from max_hops=3)
  wcc          weakly connected components (connected_components())
  pagerank     PageRank, damping 0.85, tolerance 1e-6, edges directed
  degrees      degree of every node keyed by title (degrees() on the whole type)

igraph keeps the titles as its "name" vertex attribute and NetworkX answers from a copy whose
nodes are named by title, so both answer degrees keyed by title, as tovlex does; their answers
keyed by vertex index or int node (cheaper, different answers: no str keys) are timed too and
printed after the table.

Answers are compared before a ratio is printed (DIFF otherwise): hop counts and component sizes
exactly, PageRank within 1e-5 per node, degrees exactly. NetworkX gets --nx-cap seconds per
question, checked only between questions.

    PYTHONPATH=build/<dir>/pkg python bench/python/algo_methods_bench.py

Times are wall-clock on a possibly shared machine: compare ratios, not absolute numbers.
"""

import argparse
import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from algo_bench import generate  # noqa: E402

QUESTIONS = ["pairs", "from", "wcc", "pagerank", "degrees"]


def timed(fn):
    start = time.perf_counter()
    answer = fn()
    return time.perf_counter() - start, answer


def run_tovlex(n, edges, pairs, source):
    import pandas as pd
    import tovlex

    kg = tovlex.KnowledgeGraph()
    kg.add_nodes(pd.DataFrame({"id": range(n), "title": [str(i) for i in range(n)]}),
                 "N", "id", "title")
    kg.add_relationships(pd.DataFrame(edges, columns=["src", "dst"]), "LINK", "N", "src", "N", "dst")
    selected = kg.select("N")
    out = {}
    out["pairs"] = timed(lambda: [kg.shortest_path_length("N", a, "N", b) for a, b in pairs])
    out["from"] = timed(lambda: kg.shortest_path_lengths_from("N", source, max_hops=3))
    out["wcc"] = timed(lambda: sorted((len(c) for c in kg.connected_components()), reverse=True))

    def pagerank():
        view = kg.pagerank(damping_factor=0.85, tolerance=1e-6, max_iterations=100)
        ranks = [0.0] * n
        for row in view.to_list():
            ranks[row["id"]] = row["score"]
        return ranks

    out["pagerank"] = timed(pagerank)
    # Only the method is timed; its title keys become ints for the comparison afterwards.
    seconds, by_title = timed(selected.degrees)
    out["degrees"] = (seconds, {int(k): v for k, v in by_title.items()})
    return out


def run_igraph(n, edges, pairs, source):
    import igraph as ig

    directed = ig.Graph(n=n, edges=edges, directed=True)
    directed.vs["name"] = [str(i) for i in range(n)]
    undirected = ig.Graph(n=n, edges=edges, directed=False)
    out = {}

    def pair_lengths():
        answer = []
        for a, b in pairs:
            d = undirected.distances(source=a, target=b)[0][0]
            answer.append(None if d == float("inf") else int(d))
        return answer

    out["pairs"] = timed(pair_lengths)

    def within():
        near = undirected.neighborhood(source, order=3)
        dist = undirected.distances(source=source, target=near)[0]
        return {v: int(d) for v, d in zip(near, dist)}

    out["from"] = timed(within)
    out["wcc"] = timed(lambda: sorted(directed.connected_components(mode="weak").sizes(),
                                      reverse=True))
    out["pagerank"] = timed(lambda: directed.pagerank(damping=0.85))
    out["degrees by index"] = timed(lambda: dict(enumerate(directed.degree(mode="all"))))
    # Keyed by title like tovlex's answer; the title keys become ints for the comparison
    # afterwards.
    seconds, by_title = timed(lambda: dict(zip(directed.vs["name"], directed.degree(mode="all"))))
    out["degrees"] = (seconds, {int(k): v for k, v in by_title.items()})
    return out


def run_networkx(n, edges, pairs, source, cap):
    import networkx as nx

    directed = nx.DiGraph()
    directed.add_nodes_from(range(n))
    directed.add_edges_from(edges)
    undirected = directed.to_undirected(as_view=True)
    out = {}
    spent = 0.0

    def pair_lengths():
        answer = []
        for a, b in pairs:
            try:
                answer.append(nx.shortest_path_length(undirected, a, b))
            except nx.NetworkXNoPath:
                answer.append(None)
        return answer

    work = {
        "pairs": pair_lengths,
        "from": lambda: dict(nx.single_source_shortest_path_length(undirected, source, cutoff=3)),
        "wcc": lambda: sorted((len(c) for c in nx.weakly_connected_components(directed)),
                              reverse=True),
        "pagerank": lambda: (lambda r: [r[i] for i in range(n)])(
            nx.pagerank(directed, alpha=0.85, tol=1e-6 / n, max_iter=1000)),
        "degrees": lambda: dict(named.degree()),
    }
    for question in QUESTIONS:
        if spent > cap:
            out[question] = None
            continue
        if question == "degrees":
            # Nodes named by title, like tovlex's answer (relabelled outside the timing, as the
            # titles are loaded outside it); the title keys become ints for the comparison.
            named = nx.relabel_nodes(directed, {i: str(i) for i in range(n)})
            out["degrees by index"] = timed(lambda: dict(directed.degree()))
            seconds, by_title = timed(work[question])
            out[question] = (seconds, {int(k): v for k, v in by_title.items()})
            del named
        else:
            out[question] = timed(work[question])
        spent += out[question][0]
    return out


def same(question, a, b):
    if a is None or b is None:
        return False
    if question == "pagerank":
        return len(a) == len(b) and all(abs(x - y) <= 1e-5 for x, y in zip(a, b))
    return a == b


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--pairs", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=66)
    parser.add_argument("--nx-cap", type=float, default=300.0)
    args = parser.parse_args()

    edges = generate(args.nodes, args.edges, args.seed)
    rng = random.Random(args.seed + 1)
    pairs = [(rng.randrange(args.nodes), rng.randrange(args.nodes)) for _ in range(args.pairs)]
    source = args.nodes // 2

    results = {
        "tovlex": run_tovlex(args.nodes, edges, pairs, source),
        "igraph": run_igraph(args.nodes, edges, pairs, source),
        "networkx": run_networkx(args.nodes, edges, pairs, source, args.nx_cap),
    }
    print(f"{args.nodes:,} nodes, {args.edges:,} edges, {args.pairs} pairs, seed {args.seed}")
    print(f"{'question':10} {'tovlex':>9} {'igraph':>9} {'NetworkX':>9} "
          f"{'tovlex/igraph':>14} {'NetworkX/tovlex':>16}")
    for q in QUESTIONS:
        t = results["tovlex"][q]
        i = results["igraph"][q]
        x = results["networkx"][q]
        ti = f"{t[1] and i[1] and t[0] / i[0]:.2f}" if same(q, t[1], i[1]) else "DIFF"
        xt = ("n/a" if x is None else
              f"{x[0] / t[0]:.1f}" if same(q, t[1], x[1]) else "DIFF")
        xs = ">cap" if x is None else f"{x[0]:.3f}"
        print(f"{q:10} {t[0]:9.3f} {i[0]:9.3f} {xs:>9} {ti:>14} {xt:>16}")
    ix = results["igraph"]["degrees by index"]
    agreed = "same degrees" if ix[1] == results["igraph"]["degrees"][1] else "DIFF"
    print(f"igraph degrees keyed by vertex index instead of title: {ix[0]:.3f} s ({agreed})")
    if "degrees by index" in results["networkx"]:
        nx_ix = results["networkx"]["degrees by index"]
        agreed = "same degrees" if nx_ix[1] == results["networkx"]["degrees"][1] else "DIFF"
        print(f"NetworkX degrees keyed by int node instead of title: {nx_ix[0]:.3f} s ({agreed})")


if __name__ == "__main__":
    main()
