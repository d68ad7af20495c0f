"""Blueprint compute: an aggregate step over a 1,000,000-row CSV file grouped by a column of
1,000 values, against pandas doing the same work.

The file (id, store with 1,000 distinct values, amount with two decimals) is written once
(seeded). tovlex: `tovlex_bench --benchmark_filter=^BM_BlueprintAggregate`
(bench/cpp/blueprint_aggregate_bench.cpp) runs the blueprint's compute step: the source read
strictly (record lengths, UTF-8), cells typed, count(*), sum, avg, min and max of amount per
store, and the grouped table written under computed/. Peer: pandas read_csv,
groupby("store").agg(count, sum, mean, min, max), to_csv. Each time is the best (pandas) or the
mean (tovlex) of three runs.

    PYTHONPATH=build/dev/pkg python bench/python/blueprint_aggregate_bench.py [--rows 1000000]
        [--bench build/dev/tovlex_bench]

Times are wall-clock on a shared machine: compare ratios, not absolute numbers.
"""

import argparse
import os
import random
import sys
import tempfile

from bench_timing import best_of, google_benchmark_seconds, line_count


def write_csv(path, rows, groups):
    rnd = random.Random(20261219)
    with open(path, "w") as f:
        f.write("id,store,amount\n")
        for i in range(rows):
            f.write(f"{i},s{rnd.randrange(groups)},{rnd.randrange(100, 100000) / 100:.2f}\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--groups", type=int, default=1_000)
    parser.add_argument("--bench", default="build/dev/tovlex_bench")
    args = parser.parse_args()

    import pandas as pd

    with tempfile.TemporaryDirectory(prefix="bp_aggregate_bench_") as d:
        src = os.path.join(d, "data.csv")
        write_csv(src, args.rows, args.groups)

        t_tovlex = google_benchmark_seconds(args.bench, "BM_BlueprintAggregate",
                                            "TOVLEX_BENCH_AGGREGATE_DIR", d)
        out = os.path.join(d, "computed", "aggregate_StoreStats.csv")
        assert line_count(out) == args.groups + 1

        peer_out = os.path.join(d, "pandas.csv")

        def pandas_aggregate():
            df = pd.read_csv(src)
            g = df.groupby("store")["amount"].agg(["count", "sum", "mean", "min", "max"])
            g.to_csv(peer_out)

        t_pandas, _ = best_of(pandas_aggregate, 3)
        assert line_count(peer_out) == args.groups + 1

    print("| case | tovlex s | peer | peer s | tovlex / peer |")
    print("|---|---:|---|---:|---:|")
    print(f"| aggregate (count, sum, avg, min, max), {args.rows:,} rows by {args.groups:,} "
          f"groups | {t_tovlex:.3f} | pandas {pd.__version__} read_csv + groupby().agg() + "
          f"to_csv | {t_pandas:.3f} | {t_tovlex / t_pandas:.2f} |")


if __name__ == "__main__":
    sys.exit(main())
