"""Bulk loading from pandas: tovlex's add_nodes / add_relationships against Kùzu, ladybug and
NetworkX.

One seeded data set: a node frame of N rows with five columns (int id, float, string, bool,
date) and a relationship frame of M rows (source id, target id, an int property). With
--keys text the ids are texts ("k0", "k1", ...) in both frames, and the peers declare a STRING
primary key: the case of a type keyed by text, whose load time must grow with its rows. Each engine
runs in a process of its own, builds the frames from the same seed, and loads them the way its
users bulk-load a frame:

- tovlex: add_nodes(frame, ...) then add_relationships(frame, ...)
- Kùzu 0.11.3 and ladybug 0.22.0: COPY ... FROM the frame (through a CSV file when its frame
  scan refuses the frame)
- NetworkX: add_nodes_from / add_edges_from over the frame's rows

It prints rows/s of both loads, the peak memory of the process above its baseline (the frames
already built; the count queries that check the loads come after the peak is read) and the node
and relationship counts, then each peer's time divided by tovlex's (above 1: tovlex is faster).
tovlex keeps one relationship of a type per (source, target) pair and merges repeated pairs into
it, so its relationship count is a little lower than the peers', which keep every row.

    PYTHONPATH=build/<dir>/pkg python bench/python/bulk_load_bench.py [--nodes 1000000]
        [--edges 5000000] [--keys int|text] [--engines tovlex,kuzu,ladybug,networkx]

Times are wall-clock on a possibly shared machine: compare ratios, not absolute numbers.
"""

import argparse
import gc
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from proc_memory import reset_peak_rss, rss_kib  # noqa: E402

SEED = 20240501
ENGINES = ["tovlex", "kuzu", "ladybug", "networkx"]


def frames(n_nodes, n_edges, seed, keys="int"):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)

    def ids(numbers):
        if keys == "int":
            return numbers
        return pd.Series([f"k{i}" for i in numbers.tolist()], dtype=object)

    nodes = pd.DataFrame({
        "id": ids(np.arange(n_nodes, dtype=np.int64)),
        "score": rng.random(n_nodes),
        "name": pd.Series([f"person-{i}" for i in range(n_nodes)], dtype=object),
        "active": rng.random(n_nodes) < 0.5,
        "joined": pd.Timestamp("2000-01-01") + pd.to_timedelta(
            rng.integers(0, 9000, n_nodes), unit="D"),
    })
    edges = pd.DataFrame({
        "src": ids(rng.integers(0, n_nodes, n_edges, dtype=np.int64)),
        "dst": ids(rng.integers(0, n_nodes, n_edges, dtype=np.int64)),
        "weight": rng.integers(0, 100, n_edges, dtype=np.int64),
    })
    return nodes, edges




# ---- engines -----------------------------------------------------------------------------------

def load_tovlex(nodes, edges, keys):
    import tovlex

    g = tovlex.KnowledgeGraph()
    t0 = time.perf_counter()
    g.add_nodes(nodes, "Person", "id", node_title_field="name")
    t1 = time.perf_counter()
    g.add_relationships(edges, "KNOWS", "Person", "src", "Person", "dst")
    t2 = time.perf_counter()

    def count():
        return [g.cypher("MATCH (n:Person) RETURN count(n) AS c").scalar(),
                g.cypher("MATCH ()-[r:KNOWS]->() RETURN count(r) AS c").scalar()]

    return t1 - t0, t2 - t1, count, getattr(tovlex, "__version__", "?"), g


def load_kuzu_like(module_name, nodes, edges, keys):
    module = __import__(module_name)

    db = module.Database(":memory:")
    conn = module.Connection(db)
    id_type = "INT64" if keys == "int" else "STRING"
    conn.execute(f"CREATE NODE TABLE Person(id {id_type}, score DOUBLE, name STRING, "
                 "active BOOLEAN, joined DATE, PRIMARY KEY (id))")
    conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person, weight INT64)")

    def copy(table, frame):
        try:
            conn.execute(f"COPY {table} FROM $frame", {"frame": frame})
            return "frame"
        except Exception:  # noqa: BLE001 - the frame scan refuses some pandas builds
            pass
        try:
            df = frame  # noqa: F841 - read by name by Kùzu's replacement scan
            conn.execute(f"COPY {table} FROM df")
            return "frame"
        except Exception:  # noqa: BLE001
            pass
        with tempfile.TemporaryDirectory(prefix="bulk_load_bench_") as scratch:
            path = os.path.join(scratch, table + ".csv")
            out = frame.copy()
            for col in out.columns:
                if str(out[col].dtype).startswith("datetime64"):
                    out[col] = out[col].dt.strftime("%Y-%m-%d")
            out.to_csv(path, index=False, header=False)
            conn.execute(f"COPY {table} FROM '{path}' (HEADER=false)")
        return "csv"

    t0 = time.perf_counter()
    via = copy("Person", nodes)
    t1 = time.perf_counter()
    copy("KNOWS", edges)
    t2 = time.perf_counter()

    def scalar(q):
        r = conn.execute(q)
        return r.get_next()[0]

    def count():
        return [scalar("MATCH (n:Person) RETURN count(n)"),
                scalar("MATCH ()-[r:KNOWS]->() RETURN count(r)")]

    return t1 - t0, t2 - t1, count, f"{module.__version__} (via {via})", (db, conn)


def load_kuzu(nodes, edges, keys):
    return load_kuzu_like("kuzu", nodes, edges, keys)


def load_ladybug(nodes, edges, keys):
    return load_kuzu_like("ladybug", nodes, edges, keys)


def load_networkx(nodes, edges, keys):
    import networkx as nx

    g = nx.MultiDiGraph()
    t0 = time.perf_counter()
    cols = list(nodes.columns[1:])
    g.add_nodes_from(
        (row[0], dict(zip(cols, row[1:]))) for row in nodes.itertuples(index=False, name=None))
    t1 = time.perf_counter()
    g.add_edges_from(
        (s, d, {"weight": w}) for s, d, w in edges.itertuples(index=False, name=None))
    t2 = time.perf_counter()
    return (t1 - t0, t2 - t1, lambda: [g.number_of_nodes(), g.number_of_edges()],
            nx.__version__, g)


LOADERS = {"tovlex": load_tovlex, "kuzu": load_kuzu, "ladybug": load_ladybug,
           "networkx": load_networkx}


def run_worker(engine, n_nodes, n_edges, keys):
    report = {"engine": engine}
    nodes, edges = frames(n_nodes, n_edges, SEED, keys)
    gc.collect()
    baseline = rss_kib("VmRSS")
    report["peak_is_delta"] = reset_peak_rss()
    try:
        node_s, edge_s, count, version, keep = LOADERS[engine](nodes, edges, keys)
    except ImportError as e:
        return {"engine": engine, "missing": str(e)}
    # The peak covers the two loads only; the count queries that check them come after.
    report["peak_mib"] = max(0, rss_kib("VmHWM") - baseline) / 1024
    report.update(node_s=node_s, edge_s=edge_s, answer=count(), version=version)
    del keep
    return report


# ---- parent ------------------------------------------------------------------------------------

def spawn(engine, args):
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", engine,
           "--nodes", str(args.nodes), "--edges", str(args.edges), "--keys", args.keys]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        tail = "\n".join(proc.stderr.strip().splitlines()[-5:])
        return {"engine": engine, "failed": f"exit {proc.returncode}: {tail}"}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=5_000_000)
    parser.add_argument("--keys", choices=["int", "text"], default="int")
    parser.add_argument("--engines", default=",".join(ENGINES))
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        print(json.dumps(run_worker(args.worker, args.nodes, args.edges, args.keys)))
        return

    engines = [e for e in args.engines.split(",") if e]
    reports = {e: spawn(e, args) for e in engines}
    print(f"bulk load: {args.nodes:,} node rows (5 columns, {args.keys} ids), {args.edges:,} "
          "relationship rows")
    print(f"{'engine':<10} {'nodes rows/s':>14} {'edges rows/s':>14} {'peak MiB':>10}  answer / version")
    for e in engines:
        r = reports[e]
        if "missing" in r or "failed" in r:
            print(f"{e:<10} {'n/a':>14} {'n/a':>14} {'n/a':>10}  {r.get('missing') or r.get('failed')}")
            continue
        print(f"{e:<10} {args.nodes / r['node_s']:>14,.0f} {args.edges / r['edge_s']:>14,.0f} "
              f"{r['peak_mib']:>10.0f}  {r['answer']} / {r['version']}")
    base = reports.get("tovlex", {})
    if "node_s" in base:
        for e in engines:
            r = reports[e]
            if e == "tovlex" or "node_s" not in r:
                continue
            print(f"{e} time / tovlex time: nodes {r['node_s'] / base['node_s']:.2f}x, "
                  f"relationships {r['edge_s'] / base['edge_s']:.2f}x, "
                  f"peak memory {r['peak_mib'] / max(base['peak_mib'], 1e-9):.2f}x")


if __name__ == "__main__":
    main()
