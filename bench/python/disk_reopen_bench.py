"""Reopening a saved disk graph against reopening an on-disk Kùzu database, from a cold page cache.

One seeded graph (persons and random KNOWS relationships, default 10 million) is built once per
engine into a directory: tovlex loads it in memory and publishes it with `enable_disk_mode(path)`,
Kùzu creates its database in a directory and COPYs the same rows in. Then, for every engine and
repeat, a fresh process evicts the directory's files from the page cache (posix_fadvise
DONTNEED), opens the graph, times the open and the first 2-hop count, then runs 100 more 2-hop
counts. Reported: open time, cold first 2-hop, the 100 counts, peak resident memory (VmHWM) and
the highest anonymous resident memory seen after each count (RssAnon). Kùzu's buffer pool is the
memory budget: a quarter of its database's size on disk (the files are four times the budget).
tovlex runs without a memory limit (no cgroup is set up here).

    PYTHONPATH=build/dev/pkg python bench/python/disk_reopen_bench.py [--rels 10000000]

Times are wall-clock on a possibly shared machine: compare ratios, not absolute numbers.
"""

import argparse
import contextlib
import csv
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import warnings

ENGINES = ["tovlex", "kuzu"]
Q_TWO_HOP = "MATCH (a:Person {id: $id})-[:KNOWS]->(:Person)-[:KNOWS]->(c:Person) RETURN count(c)"


def generate(persons, rels, seed):
    # No self-loops (Kùzu's walks may use one relationship twice, Cypher's trails may not) and no
    # parallel pairs (tovlex's bulk add_relationships keeps one relationship per pair and type).
    rng = random.Random(seed)
    seen = set()
    edges = []
    while len(edges) < rels:
        a, b = rng.randrange(persons), rng.randrange(persons)
        if a != b and (a, b) not in seen:
            seen.add((a, b))
            edges.append((a, b))
    return edges


def files_of(path):
    if os.path.isfile(path):
        return [path]
    return [os.path.join(root, f) for root, _dirs, files in os.walk(path) for f in files]


def dir_bytes(path):
    return sum(os.lstat(p).st_size for p in files_of(path))


def evict(path):
    for p in files_of(path):
        try:
            fd = os.open(p, os.O_RDONLY)
        except OSError:
            continue
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def build_tovlex(where, persons, edges):
    import pandas as pd
    import tovlex

    kg = tovlex.KnowledgeGraph()
    kg.add_nodes(pd.DataFrame({"id": range(persons), "age": [i % 90 for i in range(persons)]}),
                 "Person", "id")
    kg.add_relationships(pd.DataFrame(edges, columns=["src", "dst"]), "KNOWS", "Person", "src",
                         "Person", "dst")
    target = os.path.join(where, "tovlex")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        kg.enable_disk_mode(target)
    del kg
    return target


def build_kuzu(where, persons, edges):
    import kuzu

    target = os.path.join(where, "kuzu")
    db = kuzu.Database(target)
    c = kuzu.Connection(db)
    c.execute("CREATE NODE TABLE Person(id INT64, age INT64, PRIMARY KEY (id))")
    c.execute("CREATE REL TABLE KNOWS(FROM Person TO Person)")
    with tempfile.TemporaryDirectory(prefix="disk_reopen_bench_csv_") as scratch:
        nodes = os.path.join(scratch, "p.csv")
        with open(nodes, "w", newline="") as f:
            csv.writer(f).writerows([i, i % 90] for i in range(persons))
        c.execute(f"COPY Person FROM '{nodes}' (HEADER=false)")
        rels = os.path.join(scratch, "k.csv")
        with open(rels, "w", newline="") as f:
            csv.writer(f).writerows(edges)
        c.execute(f"COPY KNOWS FROM '{rels}' (HEADER=false)")
    c.execute("CHECKPOINT")
    del c
    del db
    return target


def rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def measure(engine, path, starts, budget):
    """Runs in a fresh process: open, cold 2-hop, then the other counts."""
    evict(path)
    t0 = time.perf_counter()
    if engine == "tovlex":
        import tovlex

        kg = tovlex.load(path)

        def two_hop(i):
            return kg.cypher(Q_TWO_HOP, params={"id": i}).scalar()
    else:
        import kuzu

        db = kuzu.Database(path, buffer_pool_size=budget)
        conn = kuzu.Connection(db)

        def two_hop(i):
            r = conn.execute(Q_TWO_HOP, {"id": i})
            return r.get_next()[0]
    opened = time.perf_counter() - t0
    t1 = time.perf_counter()
    first = two_hop(starts[0])
    cold = time.perf_counter() - t1
    anon = rss_kib("RssAnon")
    answers = [first]
    t2 = time.perf_counter()
    for i in starts[1:]:
        answers.append(two_hop(i))
        anon = max(anon, rss_kib("RssAnon"))
    rest = time.perf_counter() - t2
    return {"open_s": opened, "cold_two_hop_s": cold, "counts_s": rest,
            "peak_rss_kib": rss_kib("VmHWM"), "peak_anon_kib": anon, "answers": answers}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--persons", type=int, default=1_000_000)
    ap.add_argument("--rels", type=int, default=10_000_000)
    ap.add_argument("--seed", type=int, default=42)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--engines", default=",".join(ENGINES))
    ap.add_argument("--keep", metavar="DIR",
                    help="build the databases in DIR and keep them; reuse those already there")
    ap.add_argument("--worker", nargs=4, metavar=("ENGINE", "PATH", "STARTS", "BUDGET"),
                    help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        engine, path, starts, budget = args.worker
        print(json.dumps(measure(engine, path, json.loads(starts), int(budget))))
        return
    engines = args.engines.split(",")
    edges = None
    rng = random.Random(args.seed + 1)
    starts = [rng.randrange(args.persons) for _ in range(101)]
    with contextlib.ExitStack() as stack:
        if args.keep:
            where = os.path.join(args.keep, f"p{args.persons}_r{args.rels}_s{args.seed}")
            os.makedirs(where, exist_ok=True)
        else:
            where = stack.enter_context(tempfile.TemporaryDirectory(prefix="disk_reopen_bench_"))
        paths, build_s = {}, {}
        for engine in engines:
            t = time.perf_counter()
            kept = os.path.join(where, engine)
            if args.keep and os.path.exists(kept) and os.path.exists(os.path.join(where, engine + ".done")):
                paths[engine] = kept
            else:
                for stale in (kept, kept + ".wal"):
                    if os.path.isdir(stale):
                        shutil.rmtree(stale)
                    elif os.path.exists(stale):
                        os.remove(stale)
                if edges is None:
                    edges = generate(args.persons, args.rels, args.seed)
                paths[engine] = (build_tovlex if engine == "tovlex" else build_kuzu)(
                    where, args.persons, edges)
                if args.keep:
                    open(os.path.join(where, engine + ".done"), "w").close()
            build_s[engine] = time.perf_counter() - t
        del edges
        results = {}
        for engine in engines:
            size = dir_bytes(paths[engine])
            budget = max(size // 4, 64 << 20)
            runs = []
            for _ in range(args.repeat):
                out = subprocess.run(
                    [sys.executable, __file__, "--worker", engine, paths[engine], json.dumps(starts),
                     str(budget)], capture_output=True, text=True, check=True)
                runs.append(json.loads(out.stdout.strip().splitlines()[-1]))
            results[engine] = {"bytes": size, "budget": budget, "build_s": build_s[engine],
                               "runs": runs}
        answers = {e: r["runs"][0]["answers"] for e, r in results.items()}
        same = len({json.dumps(a) for a in answers.values()}) == 1
        print(f"{args.persons} persons, {args.rels} KNOWS, seed {args.seed}; same answers: {same}")
        if not same:
            print(json.dumps(answers))
        print("| engine | bytes on disk | open | cold 2-hop | 100 2-hops | peak RSS | peak anon |")
        print("|---|---:|---:|---:|---:|---:|---:|")
        for engine, r in results.items():
            best = lambda k: min(run[k] for run in r["runs"])  # noqa: E731
            print(f"| {engine} | {r['bytes'] / 2**20:.0f} MiB | {best('open_s') * 1e3:.1f} ms | "
                  f"{best('cold_two_hop_s') * 1e3:.1f} ms | {best('counts_s') * 1e3:.1f} ms | "
                  f"{best('peak_rss_kib') / 1024:.0f} MiB | {best('peak_anon_kib') / 1024:.0f} MiB |")


if __name__ == "__main__":
    main()
