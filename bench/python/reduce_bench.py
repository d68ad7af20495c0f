"""reduce() folds that keep adding to their accumulator: a list grown by `s + [x]` and a string
grown by `t + 'ab'`, at growing lengths. When the accumulator is extended in place the time grows
with the length; when it is copied at every step it grows with the square of the length.

    PYTHONPATH=build/<dir>/pkg python bench/python/reduce_bench.py [--sizes 10000,40000,160000]

Times are wall-clock on a possibly shared machine: compare ratios, not absolute numbers.
"""

import argparse

import tovlex

from bench_timing import best_of

QUERIES = {
    "list s + [x]": "RETURN size(reduce(s = [], x IN range(1, $n) | s + [x])) AS n",
    "string t + 'ab'": "RETURN size(reduce(t = '', x IN range(1, $n) | t + 'ab')) AS n",
    "sum s + x": "RETURN reduce(s = 0, x IN range(1, $n) | s + x) AS n",
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sizes", default="10000,40000,160000")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    g = tovlex.KnowledgeGraph()
    print(f"{'fold':<18}{'items':>9}{'time':>11}{'per item':>12}")
    for label, query in QUERIES.items():
        for n in (int(s) for s in args.sizes.split(",")):
            t, _ = best_of(lambda: g.cypher(query, params={"n": n}).to_list(), args.rounds)
            print(f"{label:<18}{n:>9}{t * 1000:>9.1f}ms{t / n * 1e9:>10.0f}ns")


if __name__ == "__main__":
    main()
