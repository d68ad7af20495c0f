"""HNSW build of the node vector index: build seconds, recall@10 and whether repeated builds save
as the same bytes.

N normalised float32 vectors (default 20,000 of 64 components; `--dim 128 --n 100000` is the
size of `vector_bench.py`) from seeded Gaussian clusters (with
`--clusters 0` one Gaussian, which is harder to search) and Q held-out queries drawn alike
(default 300); the exact top 10 by cosine (numpy) is the
ground truth. The index is built `--repeats` times (m 16, ef_construction 200) and queried with
`node_vector_search(..., top_k=10)`; the table gives each build's seconds, the recall and the
SHA-256 of `to_bytes()` after it (each build on a fresh graph of the same history).

    TOVLEX_QUERY_THREADS=4 PYTHONPATH=build/dev/pkg .venv/bin/python bench/python/hnsw_build_bench.py

To compare builds of the package (say this tree against an older one), name their package
folders with `--pkg`: every repeat then builds once with each, alternating, each in a child
process of its own, and a last table gives each package's median seconds and recall. Pin the
run to fixed cores (`taskset -c 0-3 ...`) on a shared machine; only numbers of one run compare.

    taskset -c 0-3 env TOVLEX_QUERY_THREADS=4 .venv/bin/python bench/python/hnsw_build_bench.py \\
        --pkg build/dev/pkg --pkg ../old/build/dev/pkg --repeats 5
"""

import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

K = 10


def clustered(n, q, clusters, seed, dim):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dim)).astype(np.float32)

    def draw(count):
        points = rng.standard_normal((count, dim)).astype(np.float32)
        if clusters > 0:
            points = centres[rng.integers(0, clusters, size=count)] + 0.6 * points
        return (points / np.linalg.norm(points, axis=1, keepdims=True)).astype(np.float32)

    return draw(n), draw(q)


def one_build(args):
    """Builds the index once with the tovlex on sys.path: (seconds, recall@10, digest)."""
    import tovlex

    data, queries = clustered(args.n, args.queries, args.clusters, args.seed, args.dim)
    scores = queries @ data.T
    truth = [set(np.argsort(-row)[:K].tolist()) for row in scores]
    # A fresh graph with the same history each time, so equal bytes mean an equal index.
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, $n - 1) AS i CREATE (:Doc {id: i, vec: 'v'})", params={"n": args.n})
    g.set_node_embeddings("Doc", "vec", {i: data[i] for i in range(args.n)})
    start = time.perf_counter()
    g.build_node_vector_index("Doc", "vec", m=16, ef_construction=200)
    seconds = time.perf_counter() - start
    hits = 0
    for q, want in zip(queries, truth):
        found = {row["id"] for row in g.node_vector_search("vec", q, top_k=K, returning=[])}
        hits += len(found & want)
    digest = hashlib.sha256(g.to_bytes()).hexdigest()[:16]
    return seconds, hits / (len(queries) * K), digest


def child_build(args, pkg):
    """One build in a child process whose tovlex is the package in folder `pkg`."""
    env = dict(os.environ, PYTHONPATH=os.path.abspath(pkg))
    argv = [sys.executable, os.path.abspath(__file__), "--child", "--n", str(args.n),
            "--queries", str(args.queries), "--clusters", str(args.clusters),
            "--seed", str(args.seed), "--dim", str(args.dim)]
    done = subprocess.run(argv, env=env, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        sys.exit(f"build with {pkg} failed:\n{done.stderr}")
    return tuple(json.loads(done.stdout.strip().splitlines()[-1]))


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=20_000)
    ap.add_argument("--dim", type=int, default=64)
    ap.add_argument("--queries", type=int, default=300)
    ap.add_argument("--clusters", type=int, default=50)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--seed", type=int, default=2027)
    ap.add_argument("--pkg", action="append", default=[],
                    help="a package folder to build with (give two or more to compare)")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.child:
        print(json.dumps(one_build(args)))
        return

    threads = os.environ.get("TOVLEX_QUERY_THREADS", "all")
    print(f"hnsw_build_bench: {args.n} x {args.dim}, {args.queries} queries, clusters {args.clusters}, "
          f"m 16, ef_construction 200, TOVLEX_QUERY_THREADS {threads}")
    pkgs = args.pkg or [None]
    label = "| build |" if len(pkgs) == 1 else "| build | package |"
    print(label + " seconds | recall@10 | to_bytes sha256 |")
    print("|---:|" + ("" if len(pkgs) == 1 else "---|") + "---:|---:|---|")
    runs = {pkg: [] for pkg in pkgs}
    for r in range(args.repeats):
        for pkg in pkgs:
            seconds, recall, digest = one_build(args) if pkg is None else child_build(args, pkg)
            runs[pkg].append((seconds, recall, digest))
            where = "" if len(pkgs) == 1 else f" {pkg} |"
            print(f"| {r + 1} |{where} {seconds:.2f} | {recall:.4f} | {digest} |", flush=True)
    if len(pkgs) > 1:
        print()
        print("| package | median seconds | min | max | median recall@10 | distinct digests |")
        print("|---|---:|---:|---:|---:|---:|")
        for pkg, got in runs.items():
            secs = [s for s, _, _ in got]
            print(f"| {pkg} | {statistics.median(secs):.3f} | {min(secs):.3f} | {max(secs):.3f} | "
                  f"{statistics.median(rec for _, rec, _ in got):.4f} | "
                  f"{len({d for _, _, d in got})} |")


if __name__ == "__main__":
    main()
