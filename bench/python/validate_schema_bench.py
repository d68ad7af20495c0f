"""validate_schema over a large node type against Kùzu counting the same drift with one query.

One seeded node frame of N persons (id, name, email, age); every 100th person has no email. tovlex
declares {'Person': {'required': ['email']}} and runs validate_schema(), which checks every
person for the required field and returns one dict per finding (node title included). Kùzu answers the nearest question it has, one query that counts
the persons without an email. Both load the frame first (not timed here: bulk_load_bench.py
measures loading); each question is the best of --repeat runs, and the answers must agree (the
number of tovlex findings equals Kùzu's count).

    PYTHONPATH=build/<dir>/pkg python bench/python/validate_schema_bench.py [--nodes 1000000]
        [--repeat 3]

Times are wall-clock on a possibly shared machine: compare the ratio, not absolute numbers.
"""

import argparse
import csv
import os
import tempfile
import time

SEED = 20261217
MISSING_EVERY = 100


def person_frame(n):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(SEED)
    ids = np.arange(n, dtype=np.int64)
    email = pd.Series([None if i % MISSING_EVERY == 0 else f"p{i}@example.org" for i in range(n)],
                      dtype=object)
    return pd.DataFrame({
        "id": ids,
        "name": pd.Series([f"person-{i}" for i in range(n)], dtype=object),
        "email": email,
        "age": rng.integers(18, 90, n, dtype=np.int64),
    })


def best_of(repeat, fn):
    best, answer = None, None
    for _ in range(repeat):
        t0 = time.perf_counter()
        answer = fn()
        elapsed = time.perf_counter() - t0
        best = elapsed if best is None else min(best, elapsed)
    return best, answer


def run_tovlex(frame, repeat):
    import tovlex

    g = tovlex.KnowledgeGraph()
    g.add_nodes(frame, "Person", "id", node_title_field="name")
    g.define_schema({"nodes": {"Person": {"required": ["email"]}}})
    seconds, findings = best_of(repeat, g.validate_schema)
    assert all(f["error_type"] == "missing_required_field" for f in findings), findings[:3]
    return seconds, len(findings), getattr(tovlex, "__version__", "?")


def run_kuzu(frame, repeat):
    try:
        import kuzu
    except ImportError:
        return None
    db = kuzu.Database(":memory:")
    conn = kuzu.Connection(db)
    conn.execute("CREATE NODE TABLE Person(id INT64, name STRING, email STRING, age INT64, "
                 "PRIMARY KEY (id))")
    with tempfile.TemporaryDirectory(prefix="validate_schema_bench_") as scratch:
        path = os.path.join(scratch, "person.csv")
        with open(path, "w", newline="") as f:
            w = csv.writer(f)
            for row in frame.itertuples(index=False):
                w.writerow([row.id, row.name, "" if row.email is None else row.email, row.age])
        conn.execute(f"COPY Person FROM '{path}' (HEADER=false)")

    def count_missing():
        result = conn.execute("MATCH (p:Person) WHERE p.email IS NULL RETURN count(*)")
        return result.get_next()[0]

    seconds, count = best_of(repeat, count_missing)
    return seconds, count, kuzu.__version__


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    frame = person_frame(args.nodes)
    t_seconds, t_answer, t_version = run_tovlex(frame, args.repeat)
    print(f"nodes: {args.nodes:,}, without email: {t_answer:,} (every {MISSING_EVERY}th)")
    print(f"tovlex {t_version}: validate_schema() {t_seconds * 1000:.1f} ms, "
          f"{t_answer:,} findings")
    k = run_kuzu(frame, args.repeat)
    if k is None:
        print("kuzu: n/a (not installed)")
        return
    k_seconds, k_answer, k_version = k
    print(f"kuzu {k_version}: count of persons without email {k_seconds * 1000:.1f} ms, "
          f"{k_answer:,}")
    if k_answer != t_answer:
        print(f"DIFF: tovlex found {t_answer}, kuzu counted {k_answer}")
        raise SystemExit(1)
    print(f"tovlex/kuzu: {t_seconds / k_seconds:.3f} (below 1: tovlex is faster)")


if __name__ == "__main__":
    main()
