"""Pattern-matching throughput of tovlex against NetworkX on the same graph, in the same run.

A seeded random directed graph (default 100,000 nodes and 1,000,000 relationships, no self-loops,
no repeated pairs) and 1,000 random start nodes are generated here and handed to the C++
benchmark binary (bench/cpp/match_bench.cpp), which loads them through the engine's C++ API and
runs, over every start node, serially and split over the query thread pool:

    1-hop      MATCH (a)-[:R]->(b)            one row per relationship leaving a
    2-hop      MATCH (a)-[:R]->()-[:R]->(c)   one row per two-step walk (distinct relationships)
    reach *3   MATCH (a)-[:R*1..3]->(b)       one row per distinct node 1 to 3 steps from a

NetworkX answers the same three counts for the same start nodes; the script checks that both
sides count the same and prints matches per second.

    python bench/python/match_bench.py                   # full size
    python bench/python/match_bench.py --scale 0.1       # a tenth of the nodes and relationships
"""

import argparse
import glob
import json
import os
import random
import subprocess
import sys
import tempfile
import time

BASE_NODES = 100_000
BASE_EDGES = 1_000_000
STARTS = 1_000


def generate(nodes, edges, starts, seed):
    rng = random.Random(seed)
    pairs = set()
    while len(pairs) < edges:
        u = rng.randrange(nodes)
        v = rng.randrange(nodes - 1)
        if v >= u:
            v += 1
        pairs.add((u, v))
    edge_list = sorted(pairs)
    start_list = [rng.randrange(nodes) for _ in range(starts)]
    return edge_list, start_list


def find_binary(explicit):
    if explicit:
        return explicit
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    found = sorted(glob.glob(os.path.join(root, "build", "*", "tovlex_bench")), key=os.path.getmtime)
    if not found:
        sys.exit("no tovlex_bench binary found under build/; pass --bench-binary")
    return found[-1]


def run_engine(binary, graph_path, min_time):
    env = dict(os.environ, TOVLEX_MATCH_BENCH_GRAPH=graph_path)
    out = subprocess.run(
        [binary, "--benchmark_filter=^BM_Match(OneHop|TwoHop|Reach3)/", "--benchmark_format=json",
         f"--benchmark_min_time={min_time}"],
        env=env, check=True, capture_output=True, text=True)
    report = json.loads(out.stdout)
    results = {}
    for b in report["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        name, arg = b["name"].split("/")[:2]
        parallel = arg.endswith(":1")
        results[(name, parallel)] = {
            "matches": int(b["matches"]),
            "seconds": b["real_time"] / 1000.0,  # reported in milliseconds
            "rate": b["matches_per_s"],
            "threads": int(b["threads"]),
        }
    return results


def run_networkx(edge_list, nodes, start_list):
    import networkx as nx  # only the benchmark depends on it

    g = nx.DiGraph()
    g.add_nodes_from(range(nodes))
    g.add_edges_from(edge_list)
    out = {}

    # The walks are enumerated, as the matcher produces them, rather than read off degrees.
    t = time.perf_counter()
    one = sum(1 for a in start_list for _ in g.successors(a))
    out["BM_MatchOneHop"] = (one, time.perf_counter() - t)

    t = time.perf_counter()
    two = sum(1 for a in start_list for b in g.successors(a) for _ in g.successors(b))
    out["BM_MatchTwoHop"] = (two, time.perf_counter() - t)

    t = time.perf_counter()
    reach = 0
    for a in start_list:
        seen = nx.single_source_shortest_path_length(g, a, cutoff=3)
        reach += len(seen) - 1  # the start itself is not a match
    out["BM_MatchReach3"] = (reach, time.perf_counter() - t)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scale", type=float, default=1.0, help="fraction of 100,000 nodes / 1,000,000 relationships")
    parser.add_argument("--starts", type=int, default=STARTS)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--min-time", type=float, default=0.5, help="seconds each engine benchmark runs at least")
    parser.add_argument("--bench-binary", help="path of tovlex_bench (default: newest build/*/tovlex_bench)")
    args = parser.parse_args()

    nodes = max(10, int(BASE_NODES * args.scale))
    edges = min(int(BASE_EDGES * args.scale), nodes * (nodes - 1))
    t = time.perf_counter()
    edge_list, start_list = generate(nodes, edges, args.starts, args.seed)
    print(f"graph: {nodes:,} nodes, {edges:,} relationships, {len(start_list):,} start nodes "
          f"(generated in {time.perf_counter() - t:.1f} s)")

    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write(f"{nodes} {len(edge_list)} {len(start_list)}\n")
        f.write("\n".join(f"{u} {v}" for u, v in edge_list))
        f.write("\n")
        f.write("\n".join(str(s) for s in start_list))
        f.write("\n")
        graph_path = f.name
    try:
        engine = run_engine(find_binary(args.bench_binary), graph_path, args.min_time)
    finally:
        os.unlink(graph_path)
    nx_results = run_networkx(edge_list, nodes, start_list)

    labels = {"BM_MatchOneHop": "1-hop", "BM_MatchTwoHop": "2-hop", "BM_MatchReach3": "reach *1..3"}
    print(f"{'query':<12} {'matches':>11} {'tovlex serial':>16} {'tovlex parallel':>18} {'networkx':>14} "
          f"{'serial/nx':>10} {'parallel/nx':>12}")
    ok = True
    for name, label in labels.items():
        serial = engine[(name, False)]
        par = engine[(name, True)]
        nx_count, nx_seconds = nx_results[name]
        nx_rate = nx_count / nx_seconds if nx_seconds > 0 else float("inf")
        agree = serial["matches"] == par["matches"] == nx_count
        ok = ok and agree
        print(f"{label:<12} {serial['matches']:>11,} {serial['rate']:>12,.0f}/s {par['rate']:>14,.0f}/s "
              f"{nx_rate:>10,.0f}/s {serial['rate'] / nx_rate:>9.2f}x {par['rate'] / nx_rate:>11.2f}x"
              + ("" if agree else f"   COUNTS DIFFER: networkx {nx_count:,}, parallel {par['matches']:,}"))
    print(f"parallel passes used {engine[('BM_MatchOneHop', True)]['threads']} pool threads")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
