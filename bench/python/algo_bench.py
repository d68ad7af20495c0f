"""Graph algorithms: tovlex's CALL procedures against python-igraph and NetworkX.

One seeded graph of --nodes nodes and --edges directed edges with skewed degrees (no self-loops,
no parallel or opposite edges, so every engine sees the same simple graph) is written once and
loaded by every engine in a process of its own. Each engine answers:

  pagerank      PageRank, damping 0.85, tolerance 1e-6
  wcc           weakly connected components
  louvain       Louvain communities (modularity, resolution 1, edges undirected)
  leiden        Leiden communities (modularity, resolution 1, edges undirected)
  betweenness   betweenness from --sources evenly spaced sources (undirected, unnormalised)
  coreness      k-core number of every node (edges undirected)
  triangles     transitivity, the global clustering coefficient (edges undirected)
  clustering    local clustering coefficient of every node (0 below two neighbours)

tovlex runs `CALL ... YIELD ... RETURN count(*)` for the timing and reads the answers in a second,
untimed call. Answers are compared first: component sizes exactly, PageRank within 1e-5 per node,
betweenness within 1e-9 relative,
coreness exactly, transitivity and local coefficients within 1e-9, and the modularity of the communities (scored by igraph)
within 0.01 of igraph's own. A time ratio is printed only for a matching answer (DIFF otherwise);
for the community questions it is printed always and marked * when the modularity falls short.
tovlex runs twice: with its default query pool and with TOVLEX_QUERY_THREADS=1. NetworkX gets
--nx-cap seconds per question; a question that runs longer shows as a lower bound (>cap).

    PYTHONPATH=build/<dir>/pkg python bench/python/algo_bench.py [--nodes 100000] [--edges 1000000]
        [--questions leiden,louvain] [--skip-networkx]

Times are wall-clock on a possibly shared machine: compare ratios, not absolute numbers.
"""

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

QUESTIONS = ["pagerank", "wcc", "louvain", "leiden", "betweenness", "coreness", "triangles",
             "clustering"]
LABELS = {
    "pagerank": "PageRank (0.85, tol 1e-6)",
    "wcc": "weak components",
    "louvain": "Louvain",
    "leiden": "Leiden",
    "betweenness": "betweenness, sampled sources",
    "coreness": "coreness (k-core)",
    "triangles": "triangles, transitivity",
    "clustering": "local clustering coefficient",
}


def generate(nodes, edges, seed):
    """Directed edges (a, b): a uniform, b drawn towards low ids (a few hubs, many leaves); no
    self-loop and no pair twice in either direction."""
    rng = random.Random(seed)
    seen = set()
    out = []
    while len(out) < edges:
        a = rng.randrange(nodes)
        b = int(nodes * rng.random() ** 3)
        if a == b:
            continue
        key = (a, b) if a < b else (b, a)
        if key in seen:
            continue
        seen.add(key)
        out.append((a, b))
    return out


def sources_of(nodes, k):
    """The evenly spaced sources tovlex takes for sample_size k: i * (n / k), truncated."""
    if k >= nodes:
        return list(range(nodes))
    step = nodes / k
    return [int(i * step) for i in range(k)]


def read_edges(path):
    with open(path) as f:
        return [tuple(map(int, line.split())) for line in f]


# ---- engines (each runs in its own process) ----

def run_tovlex(args, edges, question):
    import pandas as pd
    import tovlex

    kg = tovlex.KnowledgeGraph()
    kg.add_nodes(pd.DataFrame({"id": range(args.nodes)}), "N", "id")
    kg.add_relationships(pd.DataFrame(edges, columns=["src", "dst"]), "LINK", "N", "src", "N", "dst")
    k = args.sources
    calls = {
        "pagerank": ("pagerank({damping_factor: 0.85, tolerance: 0.000001, max_iterations: 100})",
                     "score"),
        "wcc": ("connected_components()", "component"),
        "louvain": ("louvain()", "community"),
        "leiden": ("leiden()", "community"),
        "betweenness": (f"betweenness({{sample_size: {k}, normalized: false}})", "score"),
        "coreness": ("k_core()", "coreness"),
        "clustering": ("clustering_coefficient()", "coefficient"),
    }
    if question == "triangles":
        start = time.perf_counter()
        row = kg.cypher("CALL triangle_count() YIELD triangles, transitivity "
                        "RETURN triangles, transitivity").to_list()[0]
        return time.perf_counter() - start, [row["transitivity"]]
    call, column = calls[question]
    start = time.perf_counter()
    kg.cypher(f"CALL {call} YIELD node, {column} RETURN count(*) AS n").to_list()
    elapsed = time.perf_counter() - start
    rows = kg.cypher(f"CALL {call} YIELD node, {column} RETURN node.id AS id, {column} AS v").to_list()
    values = [None] * args.nodes
    for r in rows:
        values[r["id"]] = r["v"]
    if question == "wcc":
        answer = component_sizes(values)
    elif question == "betweenness":
        # sample_size k < n scales the sums by n / k; undo it to compare plain sums.
        scale = k / args.nodes if k < args.nodes else 1.0
        answer = [v * scale for v in values]
    else:
        answer = values
    return elapsed, answer


def component_sizes(labels):
    sizes = {}
    for label in labels:
        sizes[label] = sizes.get(label, 0) + 1
    return sorted(sizes.values(), reverse=True)


def run_igraph(args, edges, question):
    import igraph as ig

    directed = ig.Graph(n=args.nodes, edges=edges, directed=True)
    undirected = ig.Graph(n=args.nodes, edges=edges, directed=False)
    start = time.perf_counter()
    if question == "pagerank":
        answer = directed.pagerank(damping=0.85)
    elif question == "wcc":
        answer = sorted(directed.connected_components(mode="weak").sizes(), reverse=True)
    elif question == "louvain":
        answer = undirected.community_multilevel().membership
    elif question == "leiden":
        answer = undirected.community_leiden(objective_function="modularity",
                                             resolution=1.0).membership
    elif question == "coreness":
        answer = undirected.coreness()
    elif question == "triangles":
        answer = [undirected.transitivity_undirected()]
    elif question == "clustering":
        answer = undirected.transitivity_local_undirected(mode="zero")
    else:
        answer = undirected.betweenness(directed=False, sources=sources_of(args.nodes, args.sources))
    return time.perf_counter() - start, answer


def run_networkx(args, edges, question):
    import networkx as nx

    if question in ("pagerank", "wcc"):
        g = nx.DiGraph()
    else:
        g = nx.Graph()
    g.add_nodes_from(range(args.nodes))
    g.add_edges_from(edges)
    start = time.perf_counter()
    if question == "pagerank":
        # NetworkX stops when the L1 change is below n * tol; this asks for the L1 change of
        # 1e-6 that tovlex and igraph converge to.
        ranks = nx.pagerank(g, alpha=0.85, tol=1e-6 / args.nodes, max_iter=1000)
        answer = [ranks[i] for i in range(args.nodes)]
    elif question == "wcc":
        answer = sorted((len(c) for c in nx.weakly_connected_components(g)), reverse=True)
    elif question == "louvain":
        communities = nx.community.louvain_communities(g, resolution=1.0, seed=1)
        answer = membership_of(communities, args.nodes)
    elif question == "leiden":
        # Pure NetworkX has no Leiden of its own (it needs a backend package).
        communities = nx.community.leiden_communities(g, resolution=1.0, seed=1)
        answer = membership_of(communities, args.nodes)
    elif question == "coreness":
        cores = nx.core_number(g)
        answer = [cores[i] for i in range(args.nodes)]
    elif question == "triangles":
        answer = [nx.transitivity(g)]
    elif question == "clustering":
        coefficients = nx.clustering(g)
        answer = [coefficients[i] for i in range(args.nodes)]
    else:
        scores = nx.betweenness_centrality_subset(
            g, sources_of(args.nodes, args.sources), list(range(args.nodes)), normalized=False)
        answer = [scores[i] for i in range(args.nodes)]
    return time.perf_counter() - start, answer


def membership_of(communities, nodes):
    labels = [0] * nodes
    for c, members in enumerate(communities):
        for m in members:
            labels[m] = c
    return labels


ENGINES = {"tovlex": run_tovlex, "igraph": run_igraph, "networkx": run_networkx}


def worker(args):
    edges = read_edges(args.edge_file)
    try:
        elapsed, answer = ENGINES[args.engine](args, edges, args.question)
        out = {"time": elapsed, "answer": answer}
    except Exception as e:  # an engine without the question shows as n/a
        out = {"error": f"{type(e).__name__}: {e}"}
    with open(args.out, "w") as f:
        json.dump(out, f)


# ---- parent ----

def run_one(args, engine, question, edge_file, env_extra=None, cap=None):
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as tmp:
        out_path = tmp.name
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", "--engine", engine,
           "--question", question, "--edge-file", edge_file, "--out", out_path,
           "--nodes", str(args.nodes), "--sources", str(args.sources)]
    env = dict(os.environ)
    env.update(env_extra or {})
    try:
        subprocess.run(cmd, env=env, check=True, timeout=cap)
        with open(out_path) as f:
            return json.load(f)
    except subprocess.TimeoutExpired:
        return {"capped": cap}
    except subprocess.CalledProcessError as e:
        return {"error": f"worker failed ({e.returncode})"}
    finally:
        if os.path.exists(out_path):
            os.unlink(out_path)


def modularity_by_igraph(edges, nodes, membership):
    import igraph as ig
    g = ig.Graph(n=nodes, edges=edges, directed=False)
    return g.modularity(membership)


def compare(question, mine, reference, edges, nodes):
    """None when the answers agree, else a short description of the difference."""
    if question in ("wcc", "coreness"):
        return None if mine == reference else f"{question} answers differ"
    if question in ("triangles", "clustering"):
        worst = max((abs(a - b) for a, b in zip(mine, reference)), default=0.0)
        return None if worst <= 1e-9 else f"largest coefficient difference {worst:.3g}"
    if question == "pagerank":
        worst = max(abs(a - b) for a, b in zip(mine, reference))
        return None if worst <= 1e-5 else f"largest PageRank difference {worst:.3g}"
    if question == "betweenness":
        worst = 0.0
        for a, b in zip(mine, reference):
            scale = max(abs(a), abs(b))
            if scale > 0:
                worst = max(worst, abs(a - b) / scale)
        return None if worst <= 1e-9 else f"largest relative betweenness difference {worst:.3g}"
    return None  # communities are compared by modularity, below


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--sources", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=66)
    parser.add_argument("--nx-cap", type=float, default=600.0)
    parser.add_argument("--skip-networkx", action="store_true")
    parser.add_argument("--questions", default=",".join(QUESTIONS),
                        help="comma-separated subset of " + ", ".join(QUESTIONS))
    parser.add_argument("--worker", action="store_true")
    parser.add_argument("--engine")
    parser.add_argument("--question")
    parser.add_argument("--edge-file")
    parser.add_argument("--out")
    args = parser.parse_args()
    if args.worker:
        worker(args)
        return
    asked = [q.strip() for q in args.questions.split(",") if q.strip()]
    unknown = [q for q in asked if q not in QUESTIONS]
    if unknown or not asked:
        parser.error(f"--questions takes a subset of {', '.join(QUESTIONS)}")
    questions = [q for q in QUESTIONS if q in asked]

    edges = generate(args.nodes, args.edges, args.seed)
    print(f"graph: {args.nodes} nodes, {len(edges)} directed edges (seed {args.seed}); "
          f"betweenness from {args.sources} sources; NetworkX cap {args.nx_cap:.0f} s per question")
    with tempfile.NamedTemporaryFile("w", suffix=".edges", delete=False) as f:
        for a, b in edges:
            f.write(f"{a} {b}\n")
        edge_file = f.name

    runs = [("tovlex", "tovlex", {}, None), ("tovlex 1 thread", "tovlex",
            {"TOVLEX_QUERY_THREADS": "1"}, None), ("igraph", "igraph", {}, None)]
    if not args.skip_networkx:
        runs.append(("networkx", "networkx", {}, args.nx_cap))
    results = {}
    try:
        for question in questions:
            for name, engine, env, cap in runs:
                r = run_one(args, engine, question, edge_file, env, cap)
                results[(name, question)] = r
                shown = (f"{r['time']:.2f} s" if "time" in r else
                         f">{r['capped']:.0f} s (capped)" if "capped" in r else r["error"])
                print(f"  {LABELS[question]:<30} {name:<16} {shown}", flush=True)
    finally:
        os.unlink(edge_file)

    # Answers: igraph is the reference; community answers are scored by igraph's modularity.
    notes = []
    agree = {}
    for question in questions:
        ref = results[("igraph", question)]
        for name, _, _, _ in runs:
            r = results[(name, question)]
            if "answer" not in r or "answer" not in ref:
                continue
            if question in ("louvain", "leiden"):
                q = modularity_by_igraph(edges, args.nodes, r["answer"])
                q_ref = modularity_by_igraph(edges, args.nodes, ref["answer"])
                r["modularity"] = q
                diff = None if q >= q_ref - 0.01 else f"modularity {q:.4f} vs igraph {q_ref:.4f}"
            elif name == "igraph":
                diff = None
            else:
                diff = compare(question, r["answer"], ref["answer"], edges, args.nodes)
            agree[(name, question)] = diff is None
            if diff:
                notes.append(f"{name}, {LABELS[question]}: {diff}")

    print()
    print(f"{'question':<30} {'tovlex':>9} {'1 thread':>9} {'igraph':>9} {'networkx':>10}"
          f"   {'t/igraph':>9} {'t1/igraph':>9} {'nx/t':>9}")
    for question in questions:
        cells = []
        for name in ("tovlex", "tovlex 1 thread", "igraph", "networkx"):
            r = results.get((name, question), {})
            if "time" in r:
                cells.append(f"{r['time']:.2f}s")
            elif "capped" in r:
                cells.append(f">{r['capped']:.0f}s")
            else:
                cells.append("n/a")

        def ratio(a, b):
            ra, rb = results.get((a, question), {}), results.get((b, question), {})
            if question in ("louvain", "leiden") and "time" in ra and "time" in rb:
                # Communities differ by design; the ratio is marked when the modularity of
                # either side falls more than 0.01 short of igraph's.
                mark = "" if agree.get((a, question), True) and agree.get((b, question), True) else "*"
                return f"{ra['time'] / rb['time']:.2f}{mark}"
            if not agree.get((a, question), a == "igraph") or not agree.get((b, question), b == "igraph"):
                if "capped" in ra and "time" in rb:
                    return f">{ra['capped'] / rb['time']:.1f}"
                if "answer" in ra and "answer" in rb:
                    return "DIFF"
                return "n/a"
            return f"{ra['time'] / rb['time']:.2f}"

        print(f"{LABELS[question]:<30} {cells[0]:>9} {cells[1]:>9} {cells[2]:>9} {cells[3]:>10}"
              f"   {ratio('tovlex', 'igraph'):>9} {ratio('tovlex 1 thread', 'igraph'):>9}"
              f" {ratio('networkx', 'tovlex'):>9}")
    for question in [q for q in ("louvain", "leiden") if q in questions]:
        qs = [f"{name} {results[(name, question)]['modularity']:.4f}"
              for name, _, _, _ in runs if "modularity" in results.get((name, question), {})]
        print(f"modularity, {LABELS[question]}: " + ", ".join(qs))
    for note in notes:
        print("DIFF: " + note)
    print("t/igraph below 1: tovlex faster than igraph; nx/t: how many times faster tovlex is "
          "than NetworkX ('>' when NetworkX hit its cap); * a modularity more than 0.01 below "
          "igraph's.")


if __name__ == "__main__":
    main()
