"""Schema facts: the type connectivity scan, properties() and neighbors_schema() beside Kùzu.

A graph of 1,000,000 nodes in 20 types (one of 300,000, one of 150,000, one of 100,000, the rest
spread over 17 small types) and 5,000,000 relationships in 10 types. tovlex:
- the connectivity scan (`label_pair_counts()` with the cache emptied) on the memory graph and on
  the same graph as a disk graph directory, the disk one with 1 query thread and with all;
- `properties()` on the 300,000-node type (sampled) and on the 150,000-node type (every node);
- `neighbors_schema()` on the 100,000-node type.
Kùzu 0.11.3 (on-disk database) answers the same questions with Cypher:
`MATCH (a)-[r]->(b) RETURN label(a), label(r), label(b), count(*)`, per property
`count(n.p), count(DISTINCT n.p)`, and `MATCH (n:T)-[r]->(m) RETURN label(r), label(m), count(*)`
(with the incoming form, since neighbors_schema() reports both directions).
Every figure is the best of --repeat runs, each engine in its own process.

    .venv/bin/python bench/python/schema_facts_bench.py [--scale 1.0] [--repeat 3]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

SIZES = [300_000, 150_000, 100_000] + [450_000 // 17] * 16 + [450_000 - 16 * (450_000 // 17)]
# Relationship type k runs from node type SRC[k] to node type DST[k].
SRC = [0, 1, 2, 0, 3, 4, 2, 5, 6, 1]
DST = [1, 2, 0, 0, 2, 2, 7, 8, 2, 9]
PROPS = ["score", "level", "label", "rare"]


def sizes(scale):
    return [max(1, int(n * scale)) for n in SIZES]


def write_inputs(where, scale, edges):
    rng = np.random.default_rng(7)
    counts = sizes(scale)
    files = {"nodes": [], "rels": []}
    for t, n in enumerate(counts):
        path = os.path.join(where, f"T{t}.csv")
        ids = np.arange(n, dtype=np.int64)
        score = rng.random(n)
        level = rng.integers(0, 12, n)
        label = rng.integers(0, 40, n)
        with open(path, "w") as f:
            f.write("id,title,score,level,label,rare\n")
            for i in range(n):
                rare = str(i) if i % 120 == 0 else ""
                f.write(f"{ids[i]},t{i},{score[i]:.6f},{level[i]},L{label[i]},{rare}\n")
        files["nodes"].append(path)
    per_type = edges // len(SRC)
    for k, (s, d) in enumerate(zip(SRC, DST)):
        path = os.path.join(where, f"R{k}.csv")
        pairs = np.column_stack([rng.integers(0, counts[s], per_type),
                                 rng.integers(0, counts[d], per_type)])
        # add_relationships keeps one relationship per (source, target, type): both engines
        # get distinct pairs.
        pairs = np.unique(pairs, axis=0)
        np.savetxt(path, pairs, fmt="%d", delimiter=",", header="src,dst", comments="")
        files["rels"].append(path)
    return files


TOVLEX_CHILD = r"""
import json, os, sys, time
import pandas as pd
import tovlex
mode, where, files, repeat = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), int(sys.argv[4])
def best(fn):
    t = float("inf")
    for _ in range(repeat):
        start = time.perf_counter(); out = fn(); t = min(t, time.perf_counter() - start)
    return t, out
def empty_cache(g):
    g.cypher("MATCH (a:T0) WITH a LIMIT 1 CREATE (a)-[:BENCH_TMP]->(a)")
    g.cypher("MATCH ()-[r:BENCH_TMP]->() DELETE r")
def scan(g):
    def once():
        empty_cache(g)
        start = time.perf_counter(); rows = g.label_pair_counts()
        return time.perf_counter() - start, rows
    t = float("inf")
    for _ in range(repeat):
        s, rows = once(); t = min(t, s)
    return t, rows
out = {}
if mode == "build":
    g = tovlex.KnowledgeGraph()
    for t, path in enumerate(files["nodes"]):
        g.add_nodes(pd.read_csv(path, dtype={"rare": "string"}), f"T{t}", "id", "title")
    for k, path in enumerate(files["rels"]):
        frame = pd.read_csv(path)
        src, dst = [int(x) for x in files["pairs"][k]]
        g.add_relationships(frame, f"R{k}", f"T{src}", "src", f"T{dst}", "dst")
    out["scan_memory"], rows = scan(g)
    out["triples"] = sorted(map(list, rows))
    out["properties_sampled"], p300 = best(lambda: g.properties("T0"))
    out["properties_full"], _ = best(lambda: g.properties("T1"))
    # max_values=0 keeps every distinct value: the exact count Kùzu computes.
    out["properties_exact"], p150 = best(lambda: g.properties("T1", max_values=0))
    out["neighbors"], nb = best(lambda: g.neighbors_schema("T2"))
    out["props_150"] = {k: [v["non_null"], v["unique"]] for k, v in p150.items()
                        if k in ("score", "level", "label", "rare")}
    out["neighbors_rows"] = sorted([e["connection_type"], e["target_type"], e["count"]]
                                   for e in nb["outgoing"])
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        g.enable_disk_mode(os.path.join(where, "tovlex_disk"))
else:
    g = tovlex.load(os.path.join(where, "tovlex_disk"))
    out["scan_disk"], rows = scan(g)
    out["triples"] = sorted(map(list, rows))
print(json.dumps(out))
"""

KUZU_CHILD = r"""
import json, sys, time
import kuzu
where, files, repeat = sys.argv[1], json.loads(sys.argv[2]), int(sys.argv[3])
db = kuzu.Database(where + "/kuzu_db")
c = kuzu.Connection(db)
for t, path in enumerate(files["nodes"]):
    c.execute(f"CREATE NODE TABLE T{t}(id INT64, title STRING, score DOUBLE, level INT64, "
              f"label STRING, rare STRING, PRIMARY KEY(id))")
    c.execute(f"COPY T{t} FROM '{path}' (HEADER=true)")
for k, path in enumerate(files["rels"]):
    s, d = files["pairs"][k]
    c.execute(f"CREATE REL TABLE R{k}(FROM T{s} TO T{d})")
    c.execute(f"COPY R{k} FROM '{path}' (HEADER=true)")
def best(q):
    t = float("inf")
    for _ in range(repeat):
        start = time.perf_counter(); rows = c.execute(q).get_all(); t = min(t, time.perf_counter() - start)
    return t, rows
out = {}
out["scan"], rows = best("MATCH (a)-[r]->(b) RETURN label(a), label(r), label(b), count(*)")
out["triples"] = sorted([list(r) for r in rows])
agg = ", ".join(f"count(n.{p}), count(DISTINCT n.{p})" for p in ("score", "level", "label", "rare"))
out["properties_sampled"], _ = best(f"MATCH (n:T0) RETURN {agg}")
out["properties_full"], rows = best(f"MATCH (n:T1) RETURN {agg}")
r = rows[0]
out["props_150"] = {p: [r[2 * i], r[2 * i + 1]] for i, p in enumerate(("score", "level", "label", "rare"))}
t_out, rows = best("MATCH (n:T2)-[r]->(m) RETURN label(r), label(m), count(*)")
t_in, _ = best("MATCH (n:T2)<-[r]-(m) RETURN label(r), label(m), count(*)")
out["neighbors"] = t_out + t_in
out["neighbors_rows"] = sorted([list(x) for x in rows])
print(json.dumps(out))
"""


def child(code, *args, env=None):
    done = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                          env=env)
    if done.returncode != 0:
        sys.exit(done.stderr)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--no-peer", action="store_true")
    args = parser.parse_args()
    edges = int(5_000_000 * args.scale)  # before the duplicate pairs are dropped
    with tempfile.TemporaryDirectory(prefix="schema_facts_bench_") as where:
        files = write_inputs(where, args.scale, edges)
        files["pairs"] = list(zip(SRC, DST))
        payload = json.dumps(files)
        own = child(TOVLEX_CHILD, "build", where, payload, str(args.repeat))
        env1 = dict(os.environ, TOVLEX_QUERY_THREADS="1")
        disk1 = child(TOVLEX_CHILD, "disk", where, payload, str(args.repeat), env=env1)
        disk_all = child(TOVLEX_CHILD, "disk", where, payload, str(args.repeat))
        assert disk1["triples"] == own["triples"] == disk_all["triples"], "disk triples differ"
        peer = None if args.no_peer else child(KUZU_CHILD, where, payload, str(args.repeat))
    if peer is not None:
        same = sorted(map(list, peer["triples"])) == own["triples"]
        assert same, ("Kùzu's triples differ", sorted(map(list, peer["triples"]))[:4], own["triples"][:4])
        for p, (non_null, unique) in peer["props_150"].items():
            assert own["props_150"][p] == [non_null, unique], (p, own["props_150"][p], non_null, unique)
        assert own["neighbors_rows"] == peer["neighbors_rows"], "neighbour counts differ"
    n_nodes = sum(sizes(args.scale))
    print(f"{n_nodes:,} nodes in 20 types, {edges:,} relationships in 10 types; "
          f"load {os.getloadavg()[0]:.1f}; best of {args.repeat}")
    rows = [
        ("connectivity scan, memory graph", own["scan_memory"], "scan"),
        ("connectivity scan, disk graph, 1 thread", disk1["scan_disk"], "scan"),
        ("connectivity scan, disk graph, all threads", disk_all["scan_disk"], "scan"),
        ("properties(), 300,000-node type (sampled)", own["properties_sampled"], "properties_sampled"),
        ("properties(), 150,000-node type", own["properties_full"], "properties_full"),
        ("properties(max_values=0), 150,000-node type (exact distinct counts)",
         own["properties_exact"], "properties_full"),
        ("neighbors_schema(), 100,000-node type", own["neighbors"], "neighbors"),
    ]
    print("| question | tovlex ms | Kùzu ms | tovlex / Kùzu |")
    print("|---|---:|---:|---:|")
    for label, t, key in rows:
        if peer is None:
            print(f"| {label} | {t * 1000:.1f} | n/a | n/a |")
        else:
            print(f"| {label} | {t * 1000:.1f} | {peer[key] * 1000:.1f} | {t / peer[key]:.2f} |")


if __name__ == "__main__":
    main()
