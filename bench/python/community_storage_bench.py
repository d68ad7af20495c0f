"""Community detection on a memory, a mapped and a disk graph of the same content.

One seeded graph of --nodes nodes and 4 x --nodes relationships (a ring through every node and
3 x --nodes random ones; a few random pairs repeat and merge) is built in each storage, each
storage in a process of its own, and answers:

  louvain            g.louvain_communities()
  leiden             CALL leiden() YIELD node, community RETURN count(DISTINCT community)
  label_propagation  g.label_propagation()

Each question is timed --rounds times on the same graph, and the best time is kept. The memory
graph is the peer: the table gives each storage's time and its ratio to the memory time, and
DIFF where a storage's answer (the community of every node; Leiden's community count) differs
from the memory graph's.

    PYTHONPATH=build/<dir>/pkg python bench/python/community_storage_bench.py [--nodes 200000]
        [--rounds 2] [--storages memory,mapped,disk] [--questions louvain,leiden,label_propagation]

Times are wall-clock on a possibly shared machine: compare ratios, not absolute numbers.
"""

import argparse
import hashlib
import json
import subprocess
import sys
import tempfile
import time
import warnings

STORAGES = ["memory", "mapped", "disk"]
QUESTIONS = ["louvain", "leiden", "label_propagation"]


def build(storage, n):
    import numpy as np
    import pandas as pd
    import tovlex

    rng = np.random.default_rng(3)
    a = np.arange(n)
    ends = pd.DataFrame({"a": np.concatenate([a, rng.integers(0, n, 3 * n)]),
                         "b": np.concatenate([(a + 1) % n, rng.integers(0, n, 3 * n)])})
    g = (tovlex.KnowledgeGraph() if storage == "memory" else
         tovlex.KnowledgeGraph(storage=storage, path=tempfile.mkdtemp() + "/g"))
    g.add_nodes(pd.DataFrame({"id": a}), "N", "id")
    with warnings.catch_warnings():
        # The few random pairs that repeat merge into one relationship, as in every storage.
        warnings.simplefilter("ignore")
        g.add_relationships(ends, "E", "N", "a", "N", "b")
    return g


def digest(result):
    """The community of every node, hashed, with the community count and the modularity."""
    pairs = sorted((node["id"], c) for c, members in result["communities"].items()
                   for node in members)
    return {"communities": hashlib.sha256(repr(pairs).encode()).hexdigest()[:16],
            "num_communities": result["num_communities"], "modularity": result["modularity"]}


def child(storage, n, questions, rounds):
    started = time.perf_counter()
    g = build(storage, n)
    report = {"build": time.perf_counter() - started, "times": {}, "answers": {}}
    calls = {
        "louvain": lambda: digest(g.louvain_communities()),
        "leiden": lambda: g.cypher("CALL leiden() YIELD node, community "
                                   "RETURN count(DISTINCT community) AS c").to_list(),
        "label_propagation": lambda: digest(g.label_propagation()),
    }
    for q in questions:
        best = float("inf")
        for _ in range(rounds):
            t = time.perf_counter()
            answer = calls[q]()
            best = min(best, time.perf_counter() - t)
        report["times"][q] = best
        report["answers"][q] = answer
    print(json.dumps(report))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--nodes", type=int, default=200_000)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--storages", default=",".join(STORAGES))
    ap.add_argument("--questions", default=",".join(QUESTIONS))
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    questions = args.questions.split(",")
    if args.child:
        child(args.child, args.nodes, questions, args.rounds)
        return
    reports = {}
    for storage in args.storages.split(","):
        out = subprocess.run(
            [sys.executable, __file__, "--child", storage, "--nodes", str(args.nodes),
             "--rounds", str(args.rounds), "--questions", args.questions],
            check=True, capture_output=True, text=True).stdout
        reports[storage] = json.loads(out.strip().splitlines()[-1])
        print(f"{storage}: built in {reports[storage]['build']:.2f} s", flush=True)
    base = reports.get("memory")
    print(f"{args.nodes:,} nodes, {4 * args.nodes:,} relationship rows, best of {args.rounds}")
    print(f"{'question':<20}{'storage':<9}{'time':>10}  {'x memory':>9}  answer")
    for q in questions:
        for storage, r in reports.items():
            t = r["times"][q]
            ratio = ""
            if base is not None and storage != "memory":
                same = base["answers"][q] == r["answers"][q]
                ratio = f"{t / base['times'][q]:.2f}" if same else "DIFF"
            print(f"{q:<20}{storage:<9}{t:>9.2f}s  {ratio:>9}  {r['answers'][q]}")


if __name__ == "__main__":
    main()
