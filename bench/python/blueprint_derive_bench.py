"""Blueprint compute: a derive step of two expressions over a 1,000,000-row CSV file, against
pandas doing the same work.

The file (id, price with two decimals, qty, a category text) is written once (seeded). tovlex:
`tovlex_bench --benchmark_filter=^BM_BlueprintDerive` (bench/cpp/blueprint_derive_bench.cpp)
runs the blueprint's compute step: the source read strictly (record lengths, UTF-8), cells typed,
"total" = price * qty and "net" = price * 0.8 - 1 evaluated per row, and the derived table
written under computed/. Peer: pandas read_csv, the same two column expressions, to_csv without
the index. Each time is the best (pandas) or the mean (tovlex) of three runs; both write every
source column and the two new ones.

    PYTHONPATH=build/dev/pkg python bench/python/blueprint_derive_bench.py [--rows 1000000]
        [--bench build/dev/tovlex_bench]

Times are wall-clock on a shared machine: compare ratios, not absolute numbers.
"""

import argparse
import os
import random
import sys
import tempfile

from bench_timing import best_of, google_benchmark_seconds, line_count


def write_csv(path, rows):
    rnd = random.Random(20261219)
    words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"]
    with open(path, "w") as f:
        f.write("id,price,qty,category\n")
        for i in range(rows):
            f.write(f"{i},{rnd.randrange(100, 100000) / 100:.2f},{rnd.randrange(1, 50)},"
                    f"{rnd.choice(words)}\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--bench", default="build/dev/tovlex_bench")
    args = parser.parse_args()

    import pandas as pd

    with tempfile.TemporaryDirectory(prefix="bp_derive_bench_") as d:
        src = os.path.join(d, "data.csv")
        write_csv(src, args.rows)

        t_tovlex = google_benchmark_seconds(args.bench, "BM_BlueprintDerive",
                                            "TOVLEX_BENCH_DERIVE_DIR", d)
        derived = os.path.join(d, "computed", "Sale_derived.csv")
        assert line_count(derived) == args.rows + 1

        peer_out = os.path.join(d, "pandas.csv")

        def pandas_derive():
            df = pd.read_csv(src)
            df["total"] = df["price"] * df["qty"]
            df["net"] = df["price"] * 0.8 - 1
            df.to_csv(peer_out, index=False)

        t_pandas, _ = best_of(pandas_derive, 3)
        assert line_count(peer_out) == args.rows + 1

    print("| case | tovlex s | peer | peer s | tovlex / peer |")
    print("|---|---:|---|---:|---:|")
    print(f"| derive of 2 expressions, {args.rows:,} rows x 4 columns | {t_tovlex:.3f} | "
          f"pandas {pd.__version__} read_csv + 2 columns + to_csv | {t_pandas:.3f} | "
          f"{t_tovlex / t_pandas:.2f} |")


if __name__ == "__main__":
    sys.exit(main())
