"""Fused Cypher vector top-k over relationships beside the relationship search method.

N relationships of one type (default 100,000) between N/2 nodes, each node linked to the next
and to the one after it, carry seeded Gaussian float32 vectors of 64 dimensions; the store gets
an index with the default settings. Q further Gaussian vectors (default 200) are the queries.

    tovlex     g.relationship_vector_search('t', q, top_k=10)              one query per call
    tovlex-cy  MATCH (a)-[r:CITES]->(b) RETURN a.id AS a, b.id AS b,
               vector_score(r, 't_emb', $q) AS s ORDER BY s DESC LIMIT 10 with $q as a list

After the first 30 queries were run once untimed through both, the two are timed query by query
in turn, so a change in the machine's load falls on both. The script checks that both name the
same ten relationships for every query and prints the mean time per query of each and their ratio.

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/python/relationship_vector_topk_bench.py
"""

import argparse
import os
import time

import numpy as np

import tovlex

DIM = 64
K = 10
WARMUP = 30
TOP_K = ("MATCH (a)-[r:CITES]->(b) RETURN a.id AS a, b.id AS b, "
         f"vector_score(r, 't_emb', $q) AS s ORDER BY s DESC LIMIT {K}")


def build(n, seed):
    nodes = n // 2
    rng = np.random.default_rng(seed)
    data = rng.standard_normal((2 * nodes, DIM)).astype(np.float32)
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, $last) AS i CREATE (:Doc {id: i})", params={"last": nodes - 1})
    for step in (1, 2):
        g.cypher("MATCH (a:Doc) MATCH (b:Doc {id: (a.id + $step) % $nodes}) "
                 "CREATE (a)-[:CITES {t: 'x'}]->(b)", params={"step": step, "nodes": nodes})
    pairs = {}
    for i in range(nodes):
        pairs[(i, (i + 1) % nodes)] = data[i]
        pairs[(i, (i + 2) % nodes)] = data[nodes + i]
    g.set_relationship_embeddings("CITES", "t", pairs)
    start = time.perf_counter()
    g.build_relationship_vector_index("CITES", "t")
    return g, time.perf_counter() - start, rng


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--seed", type=int, default=5)
    args = ap.parse_args()
    g, build_seconds, rng = build(args.n, args.seed)
    queries = rng.standard_normal((args.queries, DIM)).astype(np.float32)

    method = lambda q: [(h["source"], h["target"]) for h in
                        g.relationship_vector_search("t", q, top_k=K)]
    fused = lambda q: [(r["a"], r["b"]) for r in
                       g.cypher(TOP_K, params={"q": q.tolist()}).to_list()]
    route = g.cypher(TOP_K, params={"q": queries[0].tolist()}).diagnostics["retrieval"]
    for q in queries[:WARMUP]:
        method(q)
        fused(q)
    spent_method = spent_fused = 0.0
    differing = 0
    for q in queries:
        start = time.perf_counter()
        a = method(q)
        middle = time.perf_counter()
        b = fused(q)
        spent_method += middle - start
        spent_fused += time.perf_counter() - middle
        differing += sorted(a) != sorted(b)
    per = 1e6 / len(queries)
    print(f"relationship_vector_topk_bench: {args.n} relationships x {DIM}, {args.queries} "
          f"queries, top {K}, index build {build_seconds:.1f} s, load {os.getloadavg()[0]:.1f}")
    print(f"route of the Cypher query: {route}")
    print(f"queries whose ten relationships differ: {differing}")
    print(f"tovlex    {spent_method * per:8.0f} us per query")
    print(f"tovlex-cy {spent_fused * per:8.0f} us per query")
    print(f"tovlex-cy / tovlex time per query: {spent_fused / spent_method:.2f}")


if __name__ == "__main__":
    main()
