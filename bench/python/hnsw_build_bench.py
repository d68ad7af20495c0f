"""HNSW build of the node vector index: build seconds, recall@10 and whether repeated builds save
as the same bytes.

N normalised 64-dimensional float32 vectors (default 20,000) from seeded Gaussian clusters (with
`--clusters 0` one Gaussian, which is harder to search) and Q held-out queries drawn alike
(default 300); the exact top 10 by cosine (numpy) is the
ground truth. The index is built `--repeats` times (m 16, ef_construction 200) and queried with
`node_vector_search(..., top_k=10)`; the table gives each build's seconds, the recall and the
SHA-256 of `to_bytes()` after it (each build on a fresh graph of the same history).

    TOVLEX_QUERY_THREADS=4 PYTHONPATH=build/dev/pkg .venv/bin/python bench/python/hnsw_build_bench.py
"""

import argparse
import hashlib
import time

import numpy as np

import tovlex

DIM = 64
K = 10


def clustered(n, q, clusters, seed):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, DIM)).astype(np.float32)

    def draw(count):
        points = rng.standard_normal((count, DIM)).astype(np.float32)
        if clusters > 0:
            points = centres[rng.integers(0, clusters, size=count)] + 0.6 * points
        return (points / np.linalg.norm(points, axis=1, keepdims=True)).astype(np.float32)

    return draw(n), draw(q)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=20_000)
    ap.add_argument("--queries", type=int, default=300)
    ap.add_argument("--clusters", type=int, default=50)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--seed", type=int, default=2027)
    args = ap.parse_args()

    data, queries = clustered(args.n, args.queries, args.clusters, args.seed)
    scores = queries @ data.T
    truth = [set(np.argsort(-row)[:K].tolist()) for row in scores]

    print(f"hnsw_build_bench: {args.n} x {DIM}, {args.queries} queries, m 16, ef_construction 200")
    print("| build | seconds | recall@10 | to_bytes sha256 |")
    print("|---:|---:|---:|---|")
    for r in range(args.repeats):
        # A fresh graph with the same history each time, so equal bytes mean an equal index.
        g = tovlex.KnowledgeGraph()
        g.cypher("UNWIND range(0, $n - 1) AS i CREATE (:Doc {id: i, vec: 'v'})",
                 params={"n": args.n})
        g.set_node_embeddings("Doc", "vec", {i: data[i] for i in range(args.n)})
        start = time.perf_counter()
        g.build_node_vector_index("Doc", "vec", m=16, ef_construction=200)
        seconds = time.perf_counter() - start
        hits = 0
        for q, want in zip(queries, truth):
            found = {row["id"] for row in g.node_vector_search("vec", q, top_k=K, returning=[])}
            hits += len(found & want)
        digest = hashlib.sha256(g.to_bytes()).hexdigest()[:16]
        print(f"| {r + 1} | {seconds:.2f} | {hits / (len(queries) * K):.4f} | {digest} |")


if __name__ == "__main__":
    main()
