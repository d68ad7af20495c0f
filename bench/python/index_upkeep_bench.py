"""Index upkeep of node upserts: tovlex's add_nodes into an indexed type against Kùzu's MERGE.

One seeded type Person of N nodes (id, age, city) carries an equality index on city, a range
index on age and a composite index on (city, age). Batches of B existing ids get new ages:

- tovlex: add_nodes(batch, "Person", "id") (an upsert); the indexes follow the batch. The row
  "rebuild" times building the three indexes again from scratch, which is what a load that
  rebuilds the type's indexes pays for them.
- Kùzu: UNWIND $rows AS r MERGE (p:Person {id: r.id}) SET p.age = r.age, with the batch passed
  as a parameter, into a node table loaded by COPY from the same frame.

Each batch's answer (the sum of the ages after it) is checked against the other engine's.

    PYTHONPATH=build/<dir>/pkg python bench/python/index_upkeep_bench.py [--nodes 1000000]
        [--batches 1000,100000] [--engines tovlex,kuzu]

Times are wall-clock on a possibly shared machine: compare ratios, not absolute numbers.
"""

import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

SEED = 20261218
CITIES = 500


def base_frame(n):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(SEED)
    return pd.DataFrame({
        "id": np.arange(n, dtype=np.int64),
        "age": rng.integers(0, 100, n, dtype=np.int64),
        "city": pd.Series([f"city-{c}" for c in rng.integers(0, CITIES, n)], dtype=object),
    })


def batch_frame(n, size, round_no):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(SEED + 1 + round_no)
    ids = rng.choice(n, size=size, replace=False).astype(np.int64)
    return pd.DataFrame({"id": ids, "age": rng.integers(100, 200, size, dtype=np.int64)})


def run_tovlex(n, batches):
    import tovlex

    g = tovlex.KnowledgeGraph()
    g.add_nodes(base_frame(n), "Person", "id")

    def build_indexes():
        g.create_index("Person", "city")
        g.create_range_index("Person", "age")
        g.create_composite_index("Person", ["city", "age"])

    t0 = time.perf_counter()
    build_indexes()
    times = {"rebuild": time.perf_counter() - t0}
    answers = {}
    for i, size in enumerate(batches):
        frame = batch_frame(n, size, i)
        t0 = time.perf_counter()
        g.add_nodes(frame, "Person", "id")
        times[size] = time.perf_counter() - t0
        answers[size] = g.cypher("MATCH (p:Person) RETURN sum(p.age) AS s").scalar()
    return {"version": getattr(tovlex, "__version__", "?"), "times": times, "answers": answers}


def run_kuzu(n, batches):
    try:
        import kuzu
    except ImportError:
        return {"times": {}, "answers": {}}
    frame = base_frame(n)
    with tempfile.TemporaryDirectory() as tmp:
        db = kuzu.Database(os.path.join(tmp, "db"))
        conn = kuzu.Connection(db)
        conn.execute("CREATE NODE TABLE Person(id INT64, age INT64, city STRING, PRIMARY KEY(id))")
        conn.execute("COPY Person FROM frame")
        times, answers = {}, {}
        for i, size in enumerate(batches):
            b = batch_frame(n, size, i)
            rows = [{"id": int(r), "age": int(a)} for r, a in zip(b["id"], b["age"])]
            t0 = time.perf_counter()
            conn.execute("UNWIND $rows AS r MERGE (p:Person {id: r.id}) SET p.age = r.age",
                         {"rows": rows})
            times[size] = time.perf_counter() - t0
            res = conn.execute("MATCH (p:Person) RETURN sum(p.age)")
            answers[size] = res.get_next()[0]
        return {"version": kuzu.__version__, "times": times, "answers": answers}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=1_000_000)
    ap.add_argument("--batches", default="1000,100000")
    ap.add_argument("--engines", default="tovlex,kuzu")
    a = ap.parse_args()
    batches = [int(x) for x in a.batches.split(",")]
    engines = a.engines.split(",")
    reports = {}
    if "tovlex" in engines:
        reports["tovlex"] = run_tovlex(a.nodes, batches)
    if "kuzu" in engines:
        reports["kuzu"] = run_kuzu(a.nodes, batches)

    print(f"{a.nodes} Person nodes, equality + range + composite index")
    own = reports.get("tovlex")
    peer = reports.get("kuzu", {"times": {}, "answers": {}})
    if own:
        print(f"  tovlex rebuild of the three indexes   {own['times']['rebuild'] * 1000:>9.1f}ms")
    for size in batches:
        cells = [f"{size:>7} rows"]
        if own:
            t = own["times"][size]
            cells.append(f"tovlex {t * 1000:>9.1f}ms")
            cells.append(f"rebuild/upsert {own['times']['rebuild'] / t:>6.1f}x")
        if size in peer["times"]:
            cells.append(f"kuzu {peer['version']} {peer['times'][size] * 1000:>9.1f}ms")
            if own:
                same = own["answers"][size] == peer["answers"][size]
                cells.append(f"tovlex/kuzu {own['times'][size] / peer['times'][size]:.2f}"
                             if same else "DIFF")
        print("  " + "  ".join(cells))


if __name__ == "__main__":
    main()
