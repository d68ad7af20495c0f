"""One-property writes beside live result views.

A result view whose rows are still computed on demand holds the graph snapshot they come from,
and the next write on the handle then has to fork the graph (or copy the written column) so as
not to change that snapshot. A view lets go of the snapshot once all its rows are read, and a
result of at most 10,000 rows is read when the view is built. This bench shows what that means
for a write of one property on a graph of --nodes nodes (default 1,000,000):

- plain:                        MATCH (n:P {id: $id}) SET n.v = $k, no view alive
- first write, live big view:   the same write right after a deferred view over all P nodes was
                                taken and is kept (each sample takes a new view, then lets the
                                graph fold the fork back with an untimed write)
- later writes, live big view:  the writes after that first one, the view still alive
- loop over N rows:             for row in kg.cypher("MATCH (q:Q) RETURN q.id AS id"): one write
                                per row; Q has N nodes, so the result is read at once (1,000) or
                                deferred (20,000); first write and mean per write of the loop

Each figure is also given as a ratio to the plain write. Times are wall-clock on a possibly
shared machine: compare ratios, not absolute numbers.

    PYTHONPATH=build/<dir>/pkg python bench/python/view_write_bench.py [--nodes 1000000]
"""

import argparse
import gc
import os
import statistics
import time

WRITE = "MATCH (n:P {id: $id}) SET n.v = $k"
LOOP_SIZES = (1_000, 20_000)


def build(tovlex, pd, np, nodes):
    kg = tovlex.KnowledgeGraph()
    kg.add_nodes(pd.DataFrame({"id": np.arange(nodes, dtype=np.int64),
                               "v": np.zeros(nodes, dtype=np.int64)}), "P", "id")
    for size in LOOP_SIZES:
        kg.add_nodes(pd.DataFrame({"id": np.arange(size, dtype=np.int64)}), f"Q{size}", "id")
    # The id index is built by the first lookup; no timed write should pay for it.
    kg.cypher(WRITE, params={"id": 0, "k": 0})
    return kg


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--writes", type=int, default=300, help="plain writes timed")
    parser.add_argument("--samples", type=int, default=8, help="live-view samples")
    args = parser.parse_args()

    import numpy as np
    import pandas as pd
    import tovlex

    kg = build(tovlex, pd, np, args.nodes)
    rng = np.random.default_rng(7)
    ids = iter(rng.integers(0, args.nodes, 10_000_000).tolist())

    def write(k=1):
        kg.cypher(WRITE, params={"id": next(ids), "k": k})

    gc.collect()
    plain = statistics.median(timed(write) for _ in range(args.writes))

    first, later = [], []
    for _ in range(args.samples):
        view = kg.cypher("MATCH (n:P) RETURN n.id AS id")
        first.append(timed(write))
        later.extend(timed(write) for _ in range(20))
        del view
        write()  # folds the fork back into the graph, untimed
        gc.collect()

    rows = [("plain", plain, None)]
    rows.append(("first write, live big view", statistics.median(first), None))
    rows.append(("later writes, live big view", statistics.median(later), None))
    for size in LOOP_SIZES:
        times = []
        start = time.perf_counter()
        for row in kg.cypher(f"MATCH (q:Q{size}) RETURN q.id AS id"):
            t0 = time.perf_counter()
            kg.cypher(WRITE, params={"id": row["id"], "k": 2})
            times.append(time.perf_counter() - t0)
        whole = time.perf_counter() - start
        rows.append((f"loop over {size:,} rows: first write", times[0], None))
        rows.append((f"loop over {size:,} rows: mean write", statistics.fmean(times),
                     f"whole loop {whole * 1e3:.1f} ms"))
        write()
        gc.collect()

    print(f"tovlex {tovlex.__version__}, {args.nodes:,} nodes, {os.cpu_count()} CPUs, "
          f"load average {os.getloadavg()[0]:.1f}")
    width = max(len(r[0]) for r in rows)
    print(f"{'case':<{width}} | {'time':>10} | {'/ plain':>8}")
    print(f"{'-' * width}-+-{'-' * 10}-+-{'-' * 8}")
    for label, seconds, note in rows:
        shown = f"{seconds * 1e6:.1f} us" if seconds < 1e-3 else f"{seconds * 1e3:.2f} ms"
        line = f"{label:<{width}} | {shown:>10} | {seconds / plain:>7.1f}x"
        print(line + (f"  ({note})" if note else ""))


if __name__ == "__main__":
    main()
