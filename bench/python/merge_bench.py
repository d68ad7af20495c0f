"""MERGE throughput through KnowledgeGraph.cypher(), on an empty graph and on the same graph filled.

    UNWIND range(1, N) AS i MERGE (n:P {id: i}) SET n.v = i

The first run creates every node; the second run, on the filled graph, finds each one again and
only sets `v`. The second run has to find its node through the per-type id lookup: a scan of the
type per row would cost N*N node visits and shows up at once in its rows/s. The script checks
after each run that the graph holds exactly N `P` nodes (no duplicate from the second MERGE) and
that the second run created nothing.

`range(1, N)` is inclusive, so N = 100,000 gives 100,000 rows and nodes.

    PYTHONPATH=build/<dir>/pkg .venv/bin/python bench/python/merge_bench.py            # N = 100,000
    PYTHONPATH=build/<dir>/pkg .venv/bin/python bench/python/merge_bench.py --rows 10000
"""

import argparse
import sys
import time

import tovlex

QUERY = "UNWIND range(1, {n}) AS i MERGE (n:P {{id: i}}) SET n.v = i"


def node_count(g):
    return g.cypher("MATCH (n:P) RETURN count(n) AS c").scalar()


def timed_merge(g, query):
    start = time.perf_counter()
    # No deadline: on the empty graph the statement may run for minutes, past the default one.
    result = g.cypher(query, timeout_ms=0)
    return time.perf_counter() - start, result.stats or {}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=int, default=100_000)
    args = ap.parse_args()
    n = args.rows
    query = QUERY.format(n=n)

    g = tovlex.KnowledgeGraph()
    failures = []

    empty_s, empty_stats = timed_merge(g, query)
    count = node_count(g)
    if count != n:
        failures.append(f"after the first run: {count} P nodes, expected {n}")

    filled_s, filled_stats = timed_merge(g, query)
    count = node_count(g)
    if count != n:
        failures.append(f"after the second run: {count} P nodes, expected {n}")
    if filled_stats.get("nodes_created", 0) != 0:
        failures.append(f"the second run created {filled_stats['nodes_created']} nodes")
    # Every SET must have landed on the node it matched.
    wrong = g.cypher("MATCH (n:P) WHERE n.v <> n.id RETURN count(n) AS c").scalar()
    if wrong != 0:
        failures.append(f"{wrong} nodes with v <> id")

    print(f"tovlex {tovlex.__version__ if hasattr(tovlex, '__version__') else '?'}, {n:,} rows")
    print(f"{'run':<14}{'seconds':>10}{'rows/s':>14}  stats")
    for label, secs, stats in (("empty graph", empty_s, empty_stats), ("filled graph", filled_s, filled_stats)):
        shown = {k: v for k, v in sorted(stats.items()) if v}
        print(f"{label:<14}{secs:>10.3f}{n / secs:>14,.0f}  {shown}")
    print(f"P nodes at the end: {count:,}")
    if failures:
        for f in failures:
            print("FAIL:", f)
        sys.exit(1)


if __name__ == "__main__":
    main()
