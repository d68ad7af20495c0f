"""Blueprint inputs: a 1,000,000-row, 6-column CSV file loaded and typed, against
pandas.read_csv; a 200,000-row, 6-column XLSX sheet loaded and typed, against openpyxl in
read-only mode.

The files are written once (seeded). tovlex: `tovlex_bench --benchmark_filter=^BM_BlueprintInput`
(bench/cpp/blueprint_input_bench.cpp): the CSV source reads the file into a text table and every
column is typed by its cells' votes into a DataFrame; the XLSX source reads the sheet (shared
strings, styles, dates) and its columns are typed the same way. Peers: pandas.read_csv(path)
with its default inference; openpyxl.load_workbook(read_only=True) walking
iter_rows(values_only=True) into lists. Each time is the best of three runs (openpyxl: one).

    PYTHONPATH=build/dev/pkg python bench/python/blueprint_input_bench.py [--rows 1000000]
        [--sheet-rows 200000] [--bench build/dev/tovlex_bench]

Times are wall-clock on a shared machine: compare ratios, not absolute numbers.
"""

import argparse
import datetime
import json
import os
import random
import subprocess
import sys
import tempfile
import time


def write_csv(path, rows):
    rnd = random.Random(20261219)
    words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"]
    with open(path, "w") as f:
        f.write("id,name,score,flag,day,count\n")
        for i in range(rows):
            f.write(f"{i},{rnd.choice(words)} {i % 977},{rnd.random() * 1000:.3f},"
                    f"{'true' if rnd.random() < 0.5 else 'false'},"
                    f"2024-{1 + i % 12:02d}-{1 + i % 28:02d},{rnd.randrange(1000000)}\n")


def write_xlsx(path, rows):
    import openpyxl

    rnd = random.Random(20261219)
    wb = openpyxl.Workbook(write_only=True)
    ws = wb.create_sheet("Data")
    ws.append(["id", "name", "score", "flag", "day", "count"])
    base = datetime.date(2024, 1, 1)
    for i in range(rows):
        ws.append([i, f"name {i % 977}", rnd.random() * 1000, rnd.random() < 0.5,
                   base + datetime.timedelta(days=i % 365), rnd.randrange(1000000)])
    wb.save(path)


def best(fn, runs=3):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def tovlex_times(bench, csv_path, xlsx_path):
    env = dict(os.environ, TOVLEX_BENCH_BLUEPRINT_CSV=csv_path,
               TOVLEX_BENCH_BLUEPRINT_XLSX=xlsx_path)
    out = subprocess.run([bench, "--benchmark_filter=^BM_BlueprintInput(Csv|Xlsx)/",
                          "--benchmark_repetitions=3", "--benchmark_format=json"], env=env,
                         check=True, capture_output=True, text=True).stdout
    result = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("error_occurred"):
            raise SystemExit(f"{b['name']}: {b.get('error_message')}")
        if b.get("run_type") == "aggregate":
            continue
        # One iteration per repetition: the best of three, as for the peers.
        name = b["name"].split("/")[0]
        result[name] = min(result.get(name, float("inf")), b["real_time"] / 1000.0)
    return result["BM_BlueprintInputCsv"], result["BM_BlueprintInputXlsx"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--sheet-rows", type=int, default=200_000)
    parser.add_argument("--bench", default="build/dev/tovlex_bench")
    args = parser.parse_args()

    import openpyxl
    import pandas as pd

    with tempfile.TemporaryDirectory(prefix="bp_input_bench_") as d:
        csv_path = os.path.join(d, "t.csv")
        xlsx_path = os.path.join(d, "t.xlsx")
        write_csv(csv_path, args.rows)
        write_xlsx(xlsx_path, args.sheet_rows)

        t_csv, t_xlsx = tovlex_times(args.bench, csv_path, xlsx_path)
        p_csv = best(lambda: pd.read_csv(csv_path))

        def openpyxl_read():
            wb = openpyxl.load_workbook(xlsx_path, read_only=True)
            rows = [list(r) for r in wb["Data"].iter_rows(values_only=True)]
            wb.close()
            return rows

        p_xlsx = best(openpyxl_read, runs=1)

    print(f"| case | tovlex s | peer | peer s | tovlex / peer |")
    print("|---|---:|---|---:|---:|")
    print(f"| CSV {args.rows:,} x 6, load + type | {t_csv:.3f} | pandas {pd.__version__} read_csv "
          f"| {p_csv:.3f} | {t_csv / p_csv:.2f} |")
    print(f"| XLSX {args.sheet_rows:,} x 6, load + type | {t_xlsx:.3f} | openpyxl "
          f"{openpyxl.__version__} read-only | {p_xlsx:.3f} | {t_xlsx / p_xlsx:.2f} |")


if __name__ == "__main__":
    sys.exit(main())
