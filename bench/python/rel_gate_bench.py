"""Relationship loads under declared relationship constraints: what the NOT NULL / PROPERTY TYPE
check adds to add_relationships, against the same load without constraints and against Kùzu's
COPY of the same frame.

One seeded data set: N Person nodes (id only) and a relationship frame of M rows (source id,
target id, an int64 `w`, a string `kind`). Each run is a process of its own:

- tovlex plain:  add_relationships(frame, "R", ...) on a graph without constraints
- tovlex gated:  the same after "REQUIRE r.w IS NOT NULL" and "REQUIRE r.w IS :: INTEGER",
                 "REQUIRE r.kind IS :: STRING"
- both once into a type new to the graph and once into a known type (one relationship of the
  type loaded first), where every row is judged on the value its relationship holds afterwards
- Kùzu: COPY R FROM the frame (through a CSV file when its frame scan refuses the frame)

It prints the relationship load's seconds and rows/s per run, the gated/plain ratio per
scenario (the goal: under 1.15) and Kùzu's time over tovlex plain's.

    PYTHONPATH=build/<dir>/pkg python bench/python/rel_gate_bench.py [--nodes 1000000]
        [--edges 5000000]

Times are wall-clock on a possibly shared machine: compare ratios, not absolute numbers.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import warnings

SEED = 20261217
RUNS = ["tovlex:new:plain", "tovlex:new:gated", "tovlex:known:plain", "tovlex:known:gated",
        "kuzu"]


def frames(n_nodes, n_edges):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(SEED)
    nodes = pd.DataFrame({"id": np.arange(n_nodes, dtype=np.int64)})
    edges = pd.DataFrame({
        "src": rng.integers(0, n_nodes, n_edges, dtype=np.int64),
        "dst": rng.integers(0, n_nodes, n_edges, dtype=np.int64),
        "w": rng.integers(0, 100, n_edges, dtype=np.int64),
        "kind": pd.Series(np.where(rng.random(n_edges) < 0.5, "a", "b"), dtype=object),
    })
    return nodes, edges


def run_tovlex(scenario, variant, nodes, edges):
    import pandas as pd
    import tovlex

    warnings.simplefilter("ignore")
    g = tovlex.KnowledgeGraph()
    g.add_nodes(nodes, "Person", "id")
    if scenario == "known":
        g.add_relationships(pd.DataFrame({"src": [0], "dst": [1], "w": [1], "kind": ["a"]}), "R",
                            "Person", "src", "Person", "dst")
    if variant == "gated":
        g.cypher("CREATE CONSTRAINT FOR ()-[r:R]-() REQUIRE r.w IS NOT NULL")
        g.cypher("CREATE CONSTRAINT FOR ()-[r:R]-() REQUIRE r.w IS :: INTEGER")
        g.cypher("CREATE CONSTRAINT FOR ()-[r:R]-() REQUIRE r.kind IS :: STRING")
    t0 = time.perf_counter()
    g.add_relationships(edges, "R", "Person", "src", "Person", "dst")
    seconds = time.perf_counter() - t0
    count = g.cypher("MATCH ()-[r:R]->() RETURN count(r) AS c").to_list()[0]["c"]
    return seconds, count


def run_kuzu(nodes, edges):
    import kuzu

    db = kuzu.Database(":memory:")
    conn = kuzu.Connection(db)
    conn.execute("CREATE NODE TABLE Person(id INT64, PRIMARY KEY (id))")
    conn.execute("CREATE REL TABLE R(FROM Person TO Person, w INT64, kind STRING)")

    def copy(table, frame):
        try:
            conn.execute(f"COPY {table} FROM $frame", {"frame": frame})
            return
        except Exception:  # noqa: BLE001 - the frame scan refuses some pandas builds
            pass
        with tempfile.TemporaryDirectory(prefix="rel_gate_bench_") as scratch:
            path = os.path.join(scratch, table + ".csv")
            frame.to_csv(path, index=False, header=False)
            conn.execute(f"COPY {table} FROM '{path}' (HEADER=false)")

    copy("Person", nodes)
    t0 = time.perf_counter()
    copy("R", edges)
    seconds = time.perf_counter() - t0
    count = conn.execute("MATCH ()-[r:R]->() RETURN count(r)").get_next()[0]
    return seconds, count


def child(run, n_nodes, n_edges):
    nodes, edges = frames(n_nodes, n_edges)
    if run == "kuzu":
        seconds, count = run_kuzu(nodes, edges)
    else:
        _, scenario, variant = run.split(":")
        seconds, count = run_tovlex(scenario, variant, nodes, edges)
    print(json.dumps({"run": run, "seconds": seconds, "relationships": int(count)}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=1_000_000)
    ap.add_argument("--edges", type=int, default=5_000_000)
    ap.add_argument("--child")
    a = ap.parse_args()
    if a.child:
        child(a.child, a.nodes, a.edges)
        return
    results = {}
    for run in RUNS:
        out = subprocess.run([sys.executable, __file__, "--child", run, "--nodes", str(a.nodes),
                              "--edges", str(a.edges)], capture_output=True, text=True)
        if out.returncode != 0:
            print(f"{run}: failed\n{out.stderr.strip()[-2000:]}")
            continue
        r = json.loads(out.stdout.strip().splitlines()[-1])
        results[run] = r
        print(f"{run:20s} {r['seconds']:8.3f} s  {a.edges / r['seconds']:12,.0f} rows/s  "
              f"{r['relationships']:,} relationships")
    for scenario in ("new", "known"):
        plain = results.get(f"tovlex:{scenario}:plain")
        gated = results.get(f"tovlex:{scenario}:gated")
        if plain and gated:
            print(f"gated / plain ({scenario} type): {gated['seconds'] / plain['seconds']:.3f}")
    if "kuzu" in results and "tovlex:new:plain" in results:
        print(f"kuzu / tovlex plain: "
              f"{results['kuzu']['seconds'] / results['tovlex:new:plain']['seconds']:.3f}")


if __name__ == "__main__":
    main()
