"""Approximate nearest-neighbour search: tovlex's node vector index against hnswlib and faiss.

N normalised 128-dimensional float32 vectors (default 100,000) are drawn from seeded Gaussian
clusters; Q further vectors of the same clusters (default 1,000) are the held-out queries. The
exact top 10 of every query (inner product of normalised vectors, i.e. cosine) is computed with
numpy and is the ground truth.

    tovlex    g.build_node_vector_index('Doc', 'vec', m=16, ef_construction=200, ef_search=ef)
              g.node_vector_search('vec', q, top_k=10, returning=[])   one query per call
    tovlex-cy the same index through Cypher, one query per call:
              MATCH (n:Doc) RETURN n.id AS id, vector_score(n, 'vec_emb', $q) AS s
              ORDER BY s DESC LIMIT 10
    hnswlib   hnswlib.Index('cosine'), M 16, ef_construction 200, set_ef(ef), knn_query(q, k=10)
    faiss     faiss.IndexHNSWFlat(d, 16, METRIC_INNER_PRODUCT), efConstruction 200,
              hnsw.efSearch = ef, search(q[None], 10)                  one query per call

tovlex and tovlex-cy are timed query by query in turn (the method, then the same query through
Cypher), so a change in the machine's load falls on both; the last table gives the ratio of
their times per query at each ef.
Each library builds with the same number of threads (the tovlex query pool's width, set with
TOVLEX_QUERY_THREADS; hnswlib's num_threads; faiss's omp threads); queries run one per call on
one thread, after the first 50 queries were run once untimed. For each ef the table gives
recall@10 and queries per second; the summary line gives the build seconds and the queries per
second at the first ef whose recall@10 is at least 0.95.
tovlex builds its index once per ef_search (ef_search is a build option), hnswlib and faiss once.
A top-10 node search asks the index for its 40 nearest, so tovlex's ef 16 and 32 both search with a
candidate list of 40.

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/python/vector_bench.py
    .venv/bin/python bench/python/vector_bench.py --n 20000 --queries 200
"""

import argparse
import os
import time

import numpy as np

import tovlex

DIM = 128
K = 10
M = 16
EF_CONSTRUCTION = 200
TOVLEX_EFS = (16, 32, 64, 128, 256)
PEER_EFS = (16, 32, 64, 128, 256)
BATCH = 20_000


def clustered(n, q, dim, clusters, seed):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dim)).astype(np.float32)
    def draw(count):
        which = rng.integers(0, clusters, size=count)
        points = centres[which] + 0.6 * rng.standard_normal((count, dim)).astype(np.float32)
        return points / np.linalg.norm(points, axis=1, keepdims=True)
    return draw(n).astype(np.float32), draw(q).astype(np.float32)


def ground_truth(data, queries):
    out = np.empty((len(queries), K), dtype=np.int64)
    for lo in range(0, len(queries), 100):
        scores = queries[lo:lo + 100] @ data.T
        top = np.argpartition(-scores, K, axis=1)[:, :K]
        for i, row in enumerate(top):
            out[lo + i] = row[np.argsort(-scores[i, row])]
    return out


def recall(found, truth):
    hits = sum(len(set(f) & set(t.tolist())) for f, t in zip(found, truth))
    return hits / (len(truth) * K)


WARMUP = 50


def timed_queries(run, queries):
    for q in queries[:WARMUP]:
        run(q)
    found = []
    start = time.perf_counter()
    for q in queries:
        found.append(run(q))
    elapsed = time.perf_counter() - start
    return found, len(queries) / elapsed


def timed_query_pairs(run_a, run_b, queries):
    """The two runners query by query in turn; their found lists and queries per second."""
    for q in queries[:WARMUP]:
        run_a(q)
        run_b(q)
    found_a, found_b = [], []
    spent_a = spent_b = 0.0
    for q in queries:
        start = time.perf_counter()
        found_a.append(run_a(q))
        middle = time.perf_counter()
        found_b.append(run_b(q))
        spent_a += middle - start
        spent_b += time.perf_counter() - middle
    return (found_a, len(queries) / spent_a), (found_b, len(queries) / spent_b)


CYPHER_TOP_K = ("MATCH (n:Doc) RETURN n.id AS id, vector_score(n, 'vec_emb', $q) AS s "
                f"ORDER BY s DESC LIMIT {K}")


def bench_tovlex(data, queries, truth, threads):
    n = len(data)
    g = tovlex.KnowledgeGraph()
    for lo in range(0, n, BATCH):
        g.cypher("UNWIND range($lo, $hi) AS i CREATE (:Doc {id: i, vec: 'v'})",
                 params={"lo": lo, "hi": min(lo + BATCH, n) - 1})
    g.set_node_embeddings("Doc", "vec", {i: data[i] for i in range(n)})
    rows = []
    cypher_rows = []
    build_seconds = None
    for ef in TOVLEX_EFS:
        start = time.perf_counter()
        g.build_node_vector_index("Doc", "vec", m=M, ef_construction=EF_CONSTRUCTION, ef_search=ef)
        seconds = time.perf_counter() - start
        build_seconds = seconds if build_seconds is None else min(build_seconds, seconds)
        run = lambda q: [r["id"] for r in g.node_vector_search("vec", q, top_k=K, returning=[])]
        fused = lambda q: [r["id"] for r in
                           g.cypher(CYPHER_TOP_K, params={"q": q.tolist()}).to_list()]
        (found, qps), (found_cy, qps_cy) = timed_query_pairs(run, fused, queries)
        rows.append((ef, recall(found, truth), qps))
        cypher_rows.append((ef, recall(found_cy, truth), qps_cy))
    return (build_seconds, rows), (build_seconds, cypher_rows)


def bench_hnswlib(data, queries, truth, threads):
    try:
        import hnswlib
    except ImportError:
        return None
    index = hnswlib.Index(space="cosine", dim=data.shape[1])
    start = time.perf_counter()
    index.init_index(max_elements=len(data), ef_construction=EF_CONSTRUCTION, M=M, random_seed=1)
    index.add_items(data, np.arange(len(data)), num_threads=threads)
    build_seconds = time.perf_counter() - start
    index.set_num_threads(1)
    rows = []
    for ef in PEER_EFS:
        index.set_ef(ef)
        found, qps = timed_queries(lambda q: index.knn_query(q, k=K)[0][0].tolist(), queries)
        rows.append((ef, recall(found, truth), qps))
    return build_seconds, rows


def bench_faiss(data, queries, truth, threads):
    try:
        import faiss
    except ImportError:
        return None
    faiss.omp_set_num_threads(threads)
    index = faiss.IndexHNSWFlat(data.shape[1], M, faiss.METRIC_INNER_PRODUCT)
    index.hnsw.efConstruction = EF_CONSTRUCTION
    start = time.perf_counter()
    index.add(data)
    build_seconds = time.perf_counter() - start
    faiss.omp_set_num_threads(1)
    rows = []
    for ef in PEER_EFS:
        index.hnsw.efSearch = ef
        found, qps = timed_queries(lambda q: index.search(q[None, :], K)[1][0].tolist(), queries)
        rows.append((ef, recall(found, truth), qps))
    return build_seconds, rows


def first_good(rows):
    for ef, r, qps in rows:
        if r >= 0.95:
            return ef, r, qps
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=1_000)
    ap.add_argument("--clusters", type=int, default=100)
    ap.add_argument("--seed", type=int, default=2026)
    args = ap.parse_args()
    threads = int(os.environ.get("TOVLEX_QUERY_THREADS") or os.cpu_count() or 1)

    data, queries = clustered(args.n, args.queries, DIM, args.clusters, args.seed)
    truth = ground_truth(data, queries)
    print(f"vector_bench: {args.n} x {DIM} vectors, {args.queries} queries, top {K}, "
          f"m {M}, ef_construction {EF_CONSTRUCTION}, build threads {threads}")
    by_method, by_cypher = bench_tovlex(data, queries, truth, threads)
    results = {
        "tovlex": by_method,
        "tovlex-cy": by_cypher,
        "hnswlib": bench_hnswlib(data, queries, truth, threads),
        "faiss": bench_faiss(data, queries, truth, threads),
    }
    print(f"{'library':9} {'ef':>5} {'recall@10':>10} {'queries/s':>10}")
    for name, result in results.items():
        if result is None:
            print(f"{name:9} {'n/a':>5}")
            continue
        for ef, r, qps in result[1]:
            print(f"{name:9} {ef:5d} {r:10.4f} {qps:10.0f}")
    print(f"{'ef':>5} {'tovlex-cy / tovlex time per query':>34}")
    for (ef, _, qps), (_, _, qps_cy) in zip(by_method[1], by_cypher[1]):
        print(f"{ef:5d} {qps / qps_cy:34.2f}")
    print(f"{'library':9} {'build s':>8} {'ef':>5} {'recall@10':>10} {'queries/s':>10}")
    for name, result in results.items():
        if result is None:
            print(f"{name:9} {'n/a':>8}")
            continue
        good = first_good(result[1])
        if good is None:
            print(f"{name:9} {result[0]:8.2f}   no ef reached recall 0.95")
        else:
            print(f"{name:9} {result[0]:8.2f} {good[0]:5d} {good[1]:10.4f} {good[2]:10.0f}")


if __name__ == "__main__":
    main()
