"""The one-pass aggregate over a node scan against Kùzu and ladybug.

    MATCH (p:Person) WHERE p.age >= 30 RETURN p.name, count(*), avg(p.age), min(p.age)

over the persons of the seeded social graph of peer_bench.py (100,000 and 1,000,000 by
default). tovlex runs it serially, with parallel=True, and serially with the optimizer off (the
plain MATCH and aggregation the fused scan replaces); the peers run the same text. Each engine
runs in a process of its own and loads the graph its users' way (peer_bench.py's loaders). The
table gives the best of --repeat runs per engine and tovlex's time divided by each peer's (below
1 means tovlex is faster). A ratio is shown only when the peer gave the same rows. A time runs
until every result row is a Python object: tovlex's dicts from to_list(), the peers' lists from
get_next().

    PYTHONPATH=build/<dir>/pkg python bench/python/scan_aggregate_bench.py [--scales 100000,1000000]

Times are wall-clock on a possibly shared machine: compare ratios, not absolute numbers.
"""

import argparse
import datetime
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_timing  # noqa: E402
import peer_bench  # noqa: E402

QUERY = ("MATCH (p:Person) WHERE p.age >= 30 "
         "RETURN p.name AS name, count(*) AS n, avg(p.age) AS mean_age, min(p.age) AS youngest")
ENGINES = ["tovlex", "kuzu", "ladybug"]


def canonical_rows(rows):
    return sorted(peer_bench.canonical([list(r) for r in rows]))


def run_worker(engine_name, scale, seed, repeat):
    report, engine = peer_bench.loaded_engine(engine_name, scale, seed)
    if engine is None:
        return report
    if engine_name == "tovlex":
        # Timed up to every row read into Python (dicts, tovlex's rows); reshaping them as the
        # peers' lists for the comparison is not the engine's work and stays out of the time.
        def run(**options):
            return engine.kg.cypher(QUERY, **options).to_list()

        def as_lists(result):
            return [[r["name"], r["n"], r["mean_age"], r["youngest"]] for r in result]
        plan = [("serial", lambda: run()), ("parallel", lambda: run(parallel=True)),
                ("plain", lambda: run(disable_optimizer=True))]
    else:
        plan = [("serial", lambda: engine._rows(QUERY))]
        as_lists = None
    for key, fn in plan:
        seconds, answer = peer_bench.best_time(repeat, fn)
        report["times"][key] = seconds
        report["answers"][key] = canonical_rows(as_lists(answer) if as_lists else answer)
        del answer
    return report


def spawn(engine_name, scale, args):
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", engine_name, "--scales",
           str(scale), "--seed", str(args.seed), "--repeat", str(args.repeat)]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        tail = "\n".join(proc.stderr.strip().splitlines()[-5:])
        return {"engine": engine_name, "failed": f"exit {proc.returncode}: {tail}", "times": {},
                "answers": {}}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scales", default="100000,1000000")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--worker")
    args = parser.parse_args()
    scales = [int(s) for s in args.scales.split(",")]
    if args.worker:
        print(json.dumps(run_worker(args.worker, scales[0], args.seed, args.repeat)))
        return

    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    print(f"scan aggregate, {stamp}: {QUERY}")
    header = f"{'persons':>9}  {'engine':<26}{'time':>10}  {'vs kuzu':>8}  {'vs ladybug':>10}"
    print(header)
    print("-" * len(header))
    for scale in scales:
        reports = {name: spawn(name, scale, args) for name in ENGINES}
        own = reports["tovlex"]
        for name in ENGINES:
            r = reports[name]
            if "missing" in r or "failed" in r:
                print(f"{scale:>9}  {name:<26}{'n/a':>10}  {r.get('missing') or r.get('failed')}")
        if "times" not in own or "serial" not in own["times"]:
            continue
        bench_timing.print_peer_rows(scale, own, reports,
                                     [("serial", "tovlex"), ("parallel", "tovlex parallel=True"),
                           ("plain", "tovlex, optimizer off")])


if __name__ == "__main__":
    main()
