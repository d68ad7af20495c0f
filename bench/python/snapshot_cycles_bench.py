"""Reads and memory of a graph after many snapshot-and-write cycles, against the same graph built
fresh.

Both runs load the same seeded graph (default 50,000 :P nodes with an equality index on `v` and a
range index on `w`, 5 outgoing :R relationships each). The cycled run then takes --cycles rounds of

    snap = session.snapshot(); session.execute("MATCH (n:P {id: $id}) SET n.v = $v, n.w = $v")

keeping every snapshot alive until the last cycle, so each write lands on a graph that others
share; then it drops the snapshots and makes one more write. The fresh run loads the graph with
the final values directly and makes the same last write. Each run then times, best of --rounds:

    lookup    1,000 equality-index lookups  MATCH (n:P {v: $v}) RETURN count(n)
    range     200 range-index scans         MATCH (n:P) WHERE n.w >= $lo AND n.w < $hi ...
    two-hop   1,000 2-hop counts            MATCH (a:P {id: $id})-[:R]->()-[:R]->(c) ...

and reports the resident memory the graph holds (RSS after the run, freed heap pages handed back
to the system, minus RSS before loading).
Each run is its own process, so one run's freed memory does not flatter the other. The fresh
graph is the same-run baseline: the aim is equal within noise.

A third process times the cost of handing memory back on an ordinary write load: --mix writes
(default 4,000) of the same statement on a freshly loaded graph, every other one with a snapshot
taken before it and dropped after it (so it copies), best of --rounds, reported per write.
Compare it between builds.

    PYTHONPATH=build/dev/pkg python bench/python/snapshot_cycles_bench.py [--nodes 50000]
        [--cycles 1000] [--rounds 3] [--mix 4000]

Times are wall-clock on a possibly shared machine: compare ratios, not absolute numbers.
"""

import argparse
import ctypes
import gc
import json
import os
import random
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))

from bench_timing import best_of  # noqa: E402
from proc_memory import rss_kib  # noqa: E402

DEGREE = 5
WRITE = "MATCH (n:P {id: $id}) SET n.v = $v, n.w = $v"
LOAD_BATCH = 10_000


def writes(nodes, cycles, seed):
    rng = random.Random(seed + 1)
    return [(rng.randrange(nodes), rng.randrange(nodes)) for _ in range(cycles)]


def load(tovlex, nodes, values, seed):
    rng = random.Random(seed)
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE INDEX FOR (n:P) ON (n.v)")
    g.cypher("CREATE RANGE INDEX FOR (n:P) ON (n.w)")
    rows = [{"id": i, "v": values[i]} for i in range(nodes)]
    for start in range(0, nodes, LOAD_BATCH):
        g.cypher("UNWIND $rows AS r CREATE (:P {id: r.id, v: r.v, w: r.v})",
                 params={"rows": rows[start:start + LOAD_BATCH]})
    pairs = [{"a": i, "b": rng.randrange(nodes)} for i in range(nodes) for _ in range(DEGREE)]
    for start in range(0, len(pairs), LOAD_BATCH):
        g.cypher("UNWIND $rows AS r MATCH (a:P {id: r.a}), (b:P {id: r.b}) CREATE (a)-[:R]->(b)",
                 params={"rows": pairs[start:start + LOAD_BATCH]})
    return g


def release_free_memory():
    """Hands freed heap pages back to the system, so RSS shows what is held, not what malloc
    keeps around after a peak."""
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def run_mix(nodes, count, rounds, seed):
    import tovlex

    g = load(tovlex, nodes, list(range(nodes)), seed)
    s = g.session()
    rng = random.Random(seed + 3)
    mix = [{"id": rng.randrange(nodes), "v": rng.randrange(nodes)} for _ in range(count)]

    def writes_over_snapshots():
        for i, params in enumerate(mix):
            if i % 2:
                snap = s.snapshot()
                s.execute(WRITE, params=params)
                del snap
            else:
                s.execute(WRITE, params=params)
        return s.cypher("MATCH (n:P) RETURN sum(n.v) AS t")[0]["t"]

    elapsed, answer = best_of(writes_over_snapshots, rounds)
    return {"per_write": elapsed / count, "answer": answer}


def run(mode, nodes, cycles, rounds, seed):
    import tovlex

    gc.collect()
    rss_before = rss_kib("VmRSS")
    values = list(range(nodes))
    cycle_writes = writes(nodes, cycles, seed)
    final = list(values)
    for node, v in cycle_writes:
        final[node] = v
    last = {"id": 0, "v": nodes + 1}
    if mode == "cycled":
        g = load(tovlex, nodes, values, seed)
        s = g.session()
        snaps = []
        start = time.perf_counter()
        for node, v in cycle_writes:
            snaps.append(s.snapshot())
            s.execute(WRITE, params={"id": node, "v": v})
        cycle_time = time.perf_counter() - start
        del snaps
        gc.collect()
    else:
        g = load(tovlex, nodes, final, seed)
        s = g.session()
        cycle_time = 0.0
    s.execute(WRITE, params=last)
    del g
    gc.collect()

    rng = random.Random(seed + 2)
    probe_values = [rng.randrange(nodes) for _ in range(1000)]
    probe_ids = [rng.randrange(nodes) for _ in range(1000)]
    ranges = [rng.randrange(nodes - 100) for _ in range(200)]

    def lookups():
        return sum(s.cypher("MATCH (n:P {v: $v}) RETURN count(n) AS c", params={"v": v})[0]["c"]
                   for v in probe_values)

    def range_scans():
        return sum(s.cypher("MATCH (n:P) WHERE n.w >= $lo AND n.w < $hi RETURN count(n) AS c",
                            params={"lo": lo, "hi": lo + 100})[0]["c"] for lo in ranges)

    def two_hops():
        return sum(s.cypher("MATCH (a:P {id: $id})-[:R]->()-[:R]->(c) RETURN count(c) AS c",
                            params={"id": i})[0]["c"] for i in probe_ids)

    times, answers = {}, {}
    for name, fn in (("lookup", lookups), ("range", range_scans), ("two-hop", two_hops)):
        times[name], answers[name] = best_of(fn, rounds)
    release_free_memory()
    return {"times": times, "answers": answers, "cycle_time": cycle_time,
            "memory_kib": rss_kib("VmRSS") - rss_before}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=50_000)
    ap.add_argument("--cycles", type=int, default=1_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--mix", type=int, default=4_000)
    ap.add_argument("--child", choices=("fresh", "cycled", "mix"))
    args = ap.parse_args()
    if args.child == "mix":
        print(json.dumps(run_mix(args.nodes, args.mix, args.rounds, args.seed)))
        return
    if args.child:
        print(json.dumps(run(args.child, args.nodes, args.cycles, args.rounds, args.seed)))
        return

    reports = {}
    for mode in ("fresh", "cycled", "mix"):
        out = subprocess.run(
            [sys.executable, __file__, "--child", mode, "--nodes", str(args.nodes),
             "--cycles", str(args.cycles), "--rounds", str(args.rounds), "--seed", str(args.seed),
             "--mix", str(args.mix)],
            check=True, capture_output=True, text=True)
        reports[mode] = json.loads(out.stdout.strip().splitlines()[-1])
    fresh, cycled = reports["fresh"], reports["cycled"]
    print(f"{args.nodes:,} nodes, {args.cycles:,} snapshot-and-write cycles "
          f"({cycled['cycle_time']:.2f} s), best of {args.rounds}:")
    for name in ("lookup", "range", "two-hop"):
        same = "same answers" if fresh["answers"][name] == cycled["answers"][name] else "DIFF"
        tf, tc = fresh["times"][name], cycled["times"][name]
        print(f"  {name:<8} fresh {tf * 1000:8.1f} ms   cycled {tc * 1000:8.1f} ms   "
              f"{tc / tf:.2f}x   {same}")
    mf, mc = fresh["memory_kib"], cycled["memory_kib"]
    print(f"  memory   fresh {mf / 1024:8.1f} MiB  cycled {mc / 1024:8.1f} MiB  "
          f"{mc / max(mf, 1):.2f}x")
    mix = reports["mix"]
    print(f"  mix      {args.mix:,} writes, every other one over a snapshot: "
          f"{mix['per_write'] * 1000:.3f} ms per write")


if __name__ == "__main__":
    main()
