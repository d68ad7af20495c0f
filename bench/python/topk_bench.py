"""ORDER BY ... LIMIT k without a full sort: the node-scan top-k against Kùzu and ladybug, and the
exact vector_score top-k against faiss IndexFlatIP.

Node scan:

    MATCH (p:Person) RETURN p.name, p.age ORDER BY p.age DESC, p.id LIMIT 10

over the persons of the seeded social graph of peer_bench.py (100,000 and 1,000,000 by
default). tovlex runs it as planned (FusedNodeScanTopK) and with the optimizer off (the plain
MATCH, RETURN, full sort and LIMIT), both on the calling thread, and as planned with the
parallel option (the scan in chunks on the query pool); the peers run the same text. Each
engine runs in a process of its own and loads the graph its users' way (peer_bench.py's
loaders).

Vector:

    MATCH (n:Doc) RETURN n.id AS id, vector_score(n, 'vec_emb', $q) AS s ORDER BY s DESC LIMIT 10

over N normalised seeded 128-dimensional float32 vectors (default 100,000), every row scored
exactly (no index is built), against faiss.IndexFlatIP over the same vectors (inner product of
normalised vectors, i.e. cosine), one query per call, faiss on one thread. The answers' ids are
compared.

Each line gives the best of --repeat runs and tovlex's time divided by the peer's (below 1 means
tovlex is faster). A ratio is shown only when the peer gave the same rows.

    PYTHONPATH=build/<dir>/pkg python bench/python/topk_bench.py [--scales 100000,1000000]

Times are wall-clock on a possibly shared machine: compare ratios, not absolute numbers.
"""

import argparse
import datetime
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_timing  # noqa: E402
import peer_bench  # noqa: E402

QUERY = "MATCH (p:Person) RETURN p.name, p.age ORDER BY p.age DESC, p.id LIMIT 10"
ENGINES = ["tovlex", "kuzu", "ladybug"]
DIM = 128
K = 10
VECTOR_QUERY = ("MATCH (n:Doc) RETURN n.id AS id, vector_score(n, 'vec_emb', $q) AS s "
                "ORDER BY s DESC LIMIT 10")


def scan_worker(engine_name, scale, seed, repeat):
    report, engine = peer_bench.loaded_engine(engine_name, scale, seed)
    if engine is None:
        return report
    if engine_name == "tovlex":
        def run(**options):
            result = engine.kg.cypher(QUERY, **options).to_list()
            return [[r["p.name"], r["p.age"]] for r in result]
        plan = [("serial", lambda: run()), ("parallel", lambda: run(parallel=True)),
                ("plain", lambda: run(disable_optimizer=True))]
    else:
        plan = [("serial", lambda: [list(r) for r in engine._rows(QUERY)])]
    for key, fn in plan:
        seconds, answer = peer_bench.best_time(repeat, fn)
        report["times"][key] = seconds
        report["answers"][key] = peer_bench.canonical(answer)
    return report


def spawn(engine_name, scale, args):
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", engine_name, "--scales",
           str(scale), "--seed", str(args.seed), "--repeat", str(args.repeat)]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        tail = "\n".join(proc.stderr.strip().splitlines()[-5:])
        return {"engine": engine_name, "failed": f"exit {proc.returncode}: {tail}", "times": {},
                "answers": {}}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def scan_table(scales, args):
    print(f"node-scan top-k: {QUERY}")
    header = f"{'persons':>9}  {'engine':<26}{'time':>10}  {'vs kuzu':>8}  {'vs ladybug':>10}"
    print(header)
    print("-" * len(header))
    for scale in scales:
        reports = {name: spawn(name, scale, args) for name in ENGINES}
        own = reports["tovlex"]
        for name in ENGINES:
            r = reports[name]
            if "missing" in r or "failed" in r:
                print(f"{scale:>9}  {name:<26}{'n/a':>10}  {r.get('missing') or r.get('failed')}")
        if "serial" not in own.get("times", {}):
            continue
        bench_timing.print_peer_rows(scale, own, reports,
                                     [("serial", "tovlex"), ("parallel", "tovlex, parallel"),
                                      ("plain", "tovlex, optimizer off")])


def vector_table(n, seed, repeat):
    import numpy as np

    import tovlex

    rng = np.random.default_rng(seed)
    data = rng.standard_normal((n, DIM)).astype(np.float32)
    data /= np.linalg.norm(data, axis=1, keepdims=True)
    query = rng.standard_normal(DIM).astype(np.float32)
    query /= np.linalg.norm(query)

    g = tovlex.KnowledgeGraph()
    step = 20_000
    for lo in range(0, n, step):
        g.cypher("UNWIND range($lo, $hi) AS i CREATE (:Doc {id: i, vec: 'v'})",
                 params={"lo": lo, "hi": min(n, lo + step) - 1})
    g.set_node_embeddings("Doc", "vec", {i: data[i] for i in range(n)})
    params = {"q": query.tolist()}
    ops = [r["operation"] for r in g.cypher("EXPLAIN " + VECTOR_QUERY, params=params).to_list()]

    def run(**options):
        return [r["id"] for r in g.cypher(VECTOR_QUERY, params=params, **options).to_list()]

    own, own_ids = peer_bench.best_time(repeat, run)
    plain, plain_ids = peer_bench.best_time(repeat, lambda: run(disable_optimizer=True))

    print(f"\nexact vector top-k over {n:,} x {DIM} ({ops[1] if len(ops) > 1 else ops[0]}): "
          f"{VECTOR_QUERY}")
    header = f"{'engine':<34}{'time':>10}  {'vs faiss':>8}"
    print(header)
    print("-" * len(header))
    try:
        import faiss
    except ImportError as e:
        print(f"{'faiss':<34}{'n/a':>10}  {e}")
        print(f"{'tovlex':<34}{own * 1000:>8.1f}ms")
        return
    faiss.omp_set_num_threads(1)
    index = faiss.IndexFlatIP(DIM)
    index.add(data)
    peer, found = peer_bench.best_time(repeat, lambda: index.search(query[None, :], K))
    peer_ids = [int(i) for i in found[1][0]]
    for label, t, ids in [("tovlex", own, own_ids), ("tovlex, optimizer off", plain, plain_ids)]:
        ratio = f"{t / peer:.2f}" if ids == peer_ids else "DIFF"
        print(f"{label:<34}{t * 1000:>8.1f}ms  {ratio:>8}")
    print(f"{'faiss ' + faiss.__version__ + ' IndexFlatIP':<34}{peer * 1000:>8.1f}ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scales", default="100000,1000000")
    parser.add_argument("--vectors", type=int, default=100_000)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--worker")
    args = parser.parse_args()
    scales = [int(s) for s in args.scales.split(",")]
    if args.worker:
        print(json.dumps(scan_worker(args.worker, scales[0], args.seed, args.repeat)))
        return
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    print(f"ORDER BY ... LIMIT top-k, {stamp}")
    if scales and scales[0] > 0:
        scan_table(scales, args)
    if args.vectors > 0:
        vector_table(args.vectors, args.seed, args.repeat)


if __name__ == "__main__":
    main()
