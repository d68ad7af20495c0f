"""affected_tests and dead_code on a generated code graph, against NetworkX.

A graph of --files File nodes (every tenth a test file) and --functions Function nodes, with
--imports random IMPORTS edges between files and --calls random CALLS edges between functions
(parallel pairs dropped on both sides). In the same run on the same data:

  affected_tests  CALL affected_tests({files: [...]}) for --seeds changed files (max_depth 10);
                  against a breadth-first search over the reversed IMPORTS edges of a NetworkX
                  DiGraph from the same seeds, keeping test files at depth 1 or more, sorted.
  dead_code       CALL dead_code() YIELD node RETURN count(*); against counting the Function
                  nodes of a NetworkX DiGraph of the CALLS edges whose in-degree is 0.

Both sides answer the same rows (checked). Best of --repeat runs; the ratio is NetworkX time /
tovlex time (above 1: tovlex ahead). Goal: 5x.

    .venv/bin/python bench/python/code_analysis_bench.py [--files 100000] [--functions 100000]
        [--imports 500000] [--calls 500000] [--seeds 5] [--repeat 3]

Times are wall-clock on a possibly shared machine: compare ratios, not absolute numbers.
"""

import argparse
import random
import sys
import time
from collections import deque

import networkx as nx
import pandas as pd

import tovlex


def best_of(repeat, fn):
    best, out = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def random_pairs(rnd, count, size):
    pairs = {(rnd.randrange(size), rnd.randrange(size)) for _ in range(count)}
    return pd.DataFrame(sorted(pairs), columns=["src", "dst"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=100_000)
    parser.add_argument("--functions", type=int, default=100_000)
    parser.add_argument("--imports", type=int, default=500_000)
    parser.add_argument("--calls", type=int, default=500_000)
    parser.add_argument("--seeds", type=int, default=5)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    rnd = random.Random(7)

    files = pd.DataFrame({"id": [f"src/f{i}.py" for i in range(args.files)],
                          "is_test": [i % 10 == 0 for i in range(args.files)]})
    functions = pd.DataFrame({"id": [f"m{i}.fn{i}" for i in range(args.functions)]})
    imports = random_pairs(rnd, args.imports, args.files)
    calls = random_pairs(rnd, args.calls, args.functions)
    imports["src"] = [files["id"][i] for i in imports["src"]]
    imports["dst"] = [files["id"][i] for i in imports["dst"]]
    calls["src"] = [functions["id"][i] for i in calls["src"]]
    calls["dst"] = [functions["id"][i] for i in calls["dst"]]

    g = tovlex.KnowledgeGraph()
    g.add_nodes(files, "File", "id")
    g.add_nodes(functions, "Function", "id")
    g.add_relationships(imports, "IMPORTS", "File", "src", "File", "dst")
    g.add_relationships(calls, "CALLS", "Function", "src", "Function", "dst")

    G_imports = nx.DiGraph()
    G_imports.add_nodes_from((p, {"is_test": t}) for p, t in zip(files["id"], files["is_test"]))
    G_imports.add_edges_from(zip(imports["src"], imports["dst"]))
    G_calls = nx.DiGraph()
    G_calls.add_nodes_from(functions["id"])
    G_calls.add_edges_from(zip(calls["src"], calls["dst"]))
    print(f"graph: {args.files + args.functions} nodes, {len(imports)} IMPORTS, {len(calls)} CALLS",
          file=sys.stderr)

    seeds = [files["id"][rnd.randrange(args.files)] for _ in range(args.seeds)]

    def ours_affected():
        return [(r["test_file"], r["depth"]) for r in
                g.cypher("CALL affected_tests({files: $f}) YIELD test_file, depth",
                         params={"f": seeds}).to_list()]

    def peer_affected(max_depth=10):
        depth = {}
        queue = deque()
        for s in seeds:
            if s in G_imports and s not in depth:
                depth[s] = 0
                queue.append(s)
        while queue:
            node = queue.popleft()
            d = depth[node]
            if d >= max_depth:
                continue
            for importer in G_imports.predecessors(node):
                if importer not in depth:
                    depth[importer] = d + 1
                    queue.append(importer)
        tests = G_imports.nodes
        return sorted((n, d) for n, d in depth.items() if d >= 1 and tests[n]["is_test"])

    def ours_dead():
        return g.cypher("CALL dead_code() YIELD node RETURN count(*) AS c").to_list()[0]["c"]

    def peer_dead():
        return sum(1 for n, deg in G_calls.in_degree() if deg == 0)

    print("| case | tovlex | NetworkX | NetworkX/tovlex |")
    print("|---|---:|---:|---:|")
    for name, ours, peer in (("affected_tests", ours_affected, peer_affected),
                             ("dead_code", ours_dead, peer_dead)):
        t_ours, a = best_of(args.repeat, ours)
        t_peer, b = best_of(args.repeat, peer)
        assert a == b, (name, a if not isinstance(a, list) else len(a), b if not isinstance(b, list) else len(b))
        rows = len(a) if isinstance(a, list) else a
        print(f"| `{name}` ({rows} rows) | {t_ours * 1000:.1f} ms | {t_peer * 1000:.1f} ms | "
              f"{t_peer / t_ours:.1f} |")


if __name__ == "__main__":
    main()
