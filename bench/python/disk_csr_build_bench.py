"""Disk CSR build from pending relationships against Kùzu's COPY of the same count.

tovlex: `tovlex_bench --benchmark_filter=^BM_DiskCsrBuild/` (bench/cpp/disk_csr_build_bench.cpp)
appends N random pending relationships of three types over N/10 nodes to a fresh bulk-load
directory and times the build alone: the default (the direct fill up to 2^26 relationships), the
partitioned algorithm (out-edges scattered through node-range partitions of TOVLEX_CSR_CHUNK
nodes, in-edges by an external sort in chunks of TOVLEX_CSR_CHUNK_MB), the merge sort, and the
merge sort with 256 MiB chunks (TOVLEX_CSR_CHUNK_MB=256). Kùzu: a node table of N/10 nodes and a
relationship table with a type column in an on-disk database; the timed step is
`COPY R FROM 'rels.csv'` of N random relationships. Each engine runs in a process of its own; the
peak resident memory is taken from the kernel's high-water mark, reset just before the timed step
(mapped file pages count in it); tovlex also reports the largest growth of its anonymous (heap)
memory during the build, sampled every 5 ms. With --no-peer Kùzu is left out.

    python bench/python/disk_csr_build_bench.py [--edges 10000000] [--bench build/dev/tovlex_bench]

Times are wall-clock on a possibly shared machine: compare ratios, not absolute numbers.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

TOVLEX_RUNS = [
    ("tovlex default (direct fill below 2^26 relationships)", {}),
    ("tovlex partitioned, 1,000,000-node partitions", {"TOVLEX_CSR_CHUNK": "1000000"}),
    ("tovlex partitioned, 100,000-node partitions, in-edge sort in 64 MiB chunks",
     {"TOVLEX_CSR_CHUNK": "100000", "TOVLEX_CSR_CHUNK_MB": "64"}),
    ("tovlex merge_sort", {"TOVLEX_CSR_ALGO": "merge_sort"}),
    ("tovlex merge_sort, 256 MiB chunks", {"TOVLEX_CSR_ALGO": "merge_sort",
                                           "TOVLEX_CSR_CHUNK_MB": "256"}),
]

KUZU_CHILD = r"""
import sys, time
import kuzu
db_dir, nodes_csv, rels_csv = sys.argv[1:4]
def peak():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0
db = kuzu.Database(db_dir)
conn = kuzu.Connection(db)
conn.execute("CREATE NODE TABLE N(id INT64, PRIMARY KEY(id))")
conn.execute("CREATE REL TABLE R(FROM N TO N, t INT64)")
conn.execute(f"COPY N FROM '{nodes_csv}' (header=false)")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
start = time.perf_counter()
conn.execute(f"COPY R FROM '{rels_csv}' (header=false)")
print(time.perf_counter() - start, peak() / 1024.0)
"""


def run_tovlex(bench, edges, extra_env):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TOVLEX_CSR_")}
    env.update(extra_env)
    env["TOVLEX_BENCH_CSR_EDGES"] = str(edges)
    done = subprocess.run([bench, "--benchmark_filter=^BM_DiskCsrBuild/",
                           "--benchmark_format=json"], env=env, capture_output=True, text=True,
                          check=True)
    run = json.loads(done.stdout)["benchmarks"][0]
    return run["real_time"] / 1000.0, run["peak_rss_mib"], run.get("peak_anon_added_mib", 0.0)


def write_inputs(workdir, edges):
    nodes = max(1, edges // 10)
    rng = np.random.default_rng(12345)
    nodes_csv = os.path.join(workdir, "nodes.csv")
    rels_csv = os.path.join(workdir, "rels.csv")
    np.savetxt(nodes_csv, np.arange(nodes, dtype=np.int64), fmt="%d")
    with open(rels_csv, "w") as f:
        step = 1_000_000
        for start in range(0, edges, step):
            n = min(step, edges - start)
            block = np.column_stack([rng.integers(0, nodes, n), rng.integers(0, nodes, n),
                                     rng.integers(0, 3, n)])
            np.savetxt(f, block, fmt="%d", delimiter=",")
    return nodes_csv, rels_csv


def run_kuzu(workdir, edges):
    nodes_csv, rels_csv = write_inputs(workdir, edges)
    done = subprocess.run([sys.executable, "-c", KUZU_CHILD, os.path.join(workdir, "kuzu_db"),
                           nodes_csv, rels_csv], capture_output=True, text=True, check=True)
    seconds, peak = done.stdout.split()
    return float(seconds), float(peak), float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--edges", type=int, default=10_000_000)
    parser.add_argument("--bench", default="build/dev/tovlex_bench")
    parser.add_argument("--no-peer", action="store_true",
                        help="tovlex rows only, ratios against the first of them")
    args = parser.parse_args()

    rows = []
    for name, env in TOVLEX_RUNS:
        rows.append((name,) + run_tovlex(args.bench, args.edges, env))
    if args.no_peer:
        base = "first row"
        ref_s, ref_mib = rows[0][1], rows[0][2]
    else:
        import kuzu

        with tempfile.TemporaryDirectory(prefix="csr_bench_kuzu_") as workdir:
            rows.append((f"Kùzu {kuzu.__version__} COPY",) + run_kuzu(workdir, args.edges))
        base = "Kùzu"
        ref_s, ref_mib = rows[-1][1], rows[-1][2]
    kuzu_s, kuzu_mib = ref_s, ref_mib
    print(f"{args.edges:,} relationships over {max(1, args.edges // 10):,} nodes")
    print(f"| build | seconds | peak MiB | heap added MiB | time / {base} | peak / {base} |")
    print("|---|---|---|---|---|---|")
    for name, seconds, peak, anon in rows:
        print(f"| {name} | {seconds:.2f} | {peak:.0f} | {anon:.0f} | {seconds / kuzu_s:.2f} | "
              f"{peak / kuzu_mib:.2f} |")


if __name__ == "__main__":
    main()
