"""Planning time of statements of many clauses: does it grow in proportion to the clauses?

Two shapes of statement, each of N clauses (N = 1,000, 2,000, 4,000, 10,000 by default):
`MATCH (a) MATCH (a) ... RETURN count(*) AS x` and `UNWIND [1] AS x0 UNWIND [1] AS x1 ...
RETURN count(*) AS x`, over a graph of one node. Each text is new to the plan cache (a distinct
alias per run), so every call is planned; the graph is tiny, so the call is nearly all planning.
Beside it the same text with `disable_optimizer=True` (parsed, checked, not rewritten). Per
shape and size: the best of `--repeat` calls, the time per clause, and the ratio of each size's
time to the smallest size's, which stays near the ratio of their clauses when planning is
linear. Peak RSS of the whole run at the end.

    PYTHONPATH=build/<dir>/pkg python bench/python/planning_scale_bench.py [--sizes 1000,2000,4000,10000] [--repeat 3]
"""

import argparse
import resource
import time

import tovlex


def statement(shape, n, tag):
    if shape == "match":
        return "MATCH (a)" + " MATCH (a)" * (n - 1) + f" RETURN count(*) AS x{tag}"
    return " ".join(f"UNWIND [1] AS x{i}" for i in range(n - 1)) + f" RETURN count(*) AS c{tag}"


def best_of(g, shape, n, repeat, options, counter):
    best = None
    for _ in range(repeat):
        counter[0] += 1
        q = statement(shape, n, counter[0])
        t = time.perf_counter()
        rows = g.cypher(q, **options).to_list()
        elapsed = time.perf_counter() - t
        assert list(rows[0].values()) == [1], rows
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1000,2000,4000,10000")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:A {id: 1})")
    counter = [0]
    print(f"{'shape':<8}{'clauses':>9}{'planned s':>12}{'us/clause':>11}{'x smallest':>12}{'plain s':>10}")
    for shape in ("match", "unwind"):
        first = None
        for n in sizes:
            planned = best_of(g, shape, n, args.repeat, {}, counter)
            plain = best_of(g, shape, n, args.repeat, {"disable_optimizer": True}, counter)
            first = first or (n, planned)
            ratio = planned / first[1]
            print(f"{shape:<8}{n:>9,}{planned:>12.4f}{planned / n * 1e6:>11.1f}"
                  f"{ratio:>8.2f} ({n / first[0]:.0f}x){plain:>10.4f}", flush=True)
    print(f"peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
