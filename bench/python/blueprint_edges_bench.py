"""Blueprint relationship build: a Person table whose company_id column is a foreign key to a
manual Company type, and a junction table of KNOWS relationships between people with one
property, against Kùzu's COPY FROM of the same node and relationship tables.

The seeded files are written once: person.csv (id, name, company_id; N people over N/20
companies) and knows.csv (src, dst, weight; M rows). Each case runs in a process of its own and
reports its wall time and the peak memory of the process above its baseline:

- tovlex prepared: from_blueprint_native over a blueprint whose inputs are read whole (the
  streaming threshold raised above the files' sizes): manual Company nodes from the fk values,
  Person nodes, WORKS_AT from the fk column, KNOWS from the junction table
- tovlex streamed: the same blueprint with TOVLEX_BLUEPRINT_STREAMING_THRESHOLD_MB=0, so the
  Person table is read in chunks (TOVLEX_BLUEPRINT_NODE_CHUNK_SIZE, default 250000); the
  junction table is read in chunks in both cases (TOVLEX_BLUEPRINT_JUNCTION_CHUNK_SIZE, default
  100000)
- tovlex declared: prepared, with the junction table's column types declared in
  `property_types` (as Kùzu's DDL declares them), which spares the pass that infers them
- Kùzu 0.11.3, in memory: COPY Person, Company (a file of the distinct company ids, written for
  it beforehand and not timed), WORKS_AT (a file of person, company pairs, also written
  beforehand) and KNOWS, each from CSV

Apart from the declared case the blueprint declares no column types; Kùzu's tables are typed
by their DDL. tovlex merges a repeated (source, target) pair of the junction table into one
relationship; Kùzu keeps both, so its KNOWS count is a few higher. It prints each case
with its time, peak and counts, and the ratio Kùzu time / tovlex time (above 1: tovlex is
faster).

    PYTHONPATH=build/<dir>/pkg python bench/python/blueprint_edges_bench.py [--people 1000000]
        [--knows 5000000] [--cases prepared,streamed,declared,kuzu]

Times are wall-clock on a shared machine: compare ratios, not absolute numbers.
"""

import argparse
import json
import os
import random
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_timing import case_in_own_process  # noqa: E402
from proc_memory import reset_peak_rss, rss_kib  # noqa: E402

SEED = 20261219
CASES = ["prepared", "streamed", "declared", "kuzu"]


def write_files(folder, people, knows, seed):
    rnd = random.Random(seed)
    companies = max(1, people // 20)
    used = set()
    with open(os.path.join(folder, "person.csv"), "w") as f, \
            open(os.path.join(folder, "works_at.csv"), "w") as w:
        f.write("id,name,company_id\n")
        for i in range(people):
            c = rnd.randrange(companies)
            used.add(c)
            f.write(f"{i},person {i},{c}\n")
            w.write(f"{i},{c}\n")
    with open(os.path.join(folder, "company.csv"), "w") as f:
        for c in sorted(used):
            f.write(f"{c}\n")
    with open(os.path.join(folder, "knows.csv"), "w") as f:
        f.write("src,dst,weight\n")
        lines = []
        for _ in range(knows):
            lines.append(f"{rnd.randrange(people)},{rnd.randrange(people)},{rnd.random():.4f}\n")
            if len(lines) == 100000:
                f.writelines(lines)
                lines.clear()
        f.writelines(lines)


def blueprint_case(folder, streamed, declared=False):
    import tovlex.tovlex as native
    bp = os.path.join(folder, "bp.json")
    with open(bp, "w") as f:
        json.dump({"nodes": {
            "Company": {},
            "Person": {"csv": "person.csv", "title": "name", "connections": {
                "fk_edges": {"WORKS_AT": {"target": "Company", "fk": "company_id"}},
                "junction_edges": {"KNOWS": {"csv": "knows.csv", "source_fk": "src",
                                             "target": "Person", "target_fk": "dst",
                                             "properties": ["weight"],
                                             "property_types": {"src": "int", "dst": "int",
                                                                "weight": "float"}
                                             if declared else {}}}}}}}, f)
    os.environ["TOVLEX_BLUEPRINT_STREAMING_THRESHOLD_MB"] = "0" if streamed else "1000000"
    before = rss_kib("VmRSS")
    reset_peak_rss()
    start = time.perf_counter()
    g, _ = native.from_blueprint_native(bp)
    elapsed = time.perf_counter() - start
    peak = rss_kib("VmHWM") - before
    counts = g.cypher("MATCH ()-[r]->() RETURN type(r) AS t, count(r) AS n ORDER BY t").to_list()
    nodes = g.cypher("MATCH (n) RETURN count(n) AS n").to_list()[0]["n"]
    return elapsed, peak, nodes, {c["t"]: c["n"] for c in counts}


def kuzu_case(folder):
    import kuzu
    db = kuzu.Database(":memory:")
    conn = kuzu.Connection(db)
    conn.execute("CREATE NODE TABLE Person(id INT64, name STRING, company_id INT64, "
                 "PRIMARY KEY(id))")
    conn.execute("CREATE NODE TABLE Company(id INT64, PRIMARY KEY(id))")
    conn.execute("CREATE REL TABLE WORKS_AT(FROM Person TO Company)")
    conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person, weight DOUBLE)")
    before = rss_kib("VmRSS")
    reset_peak_rss()
    start = time.perf_counter()
    conn.execute(f"COPY Person FROM '{os.path.join(folder, 'person.csv')}' (HEADER=true)")
    conn.execute(f"COPY Company FROM '{os.path.join(folder, 'company.csv')}'")
    conn.execute(f"COPY WORKS_AT FROM '{os.path.join(folder, 'works_at.csv')}'")
    conn.execute(f"COPY KNOWS FROM '{os.path.join(folder, 'knows.csv')}' (HEADER=true)")
    elapsed = time.perf_counter() - start
    peak = rss_kib("VmHWM") - before
    nodes = conn.execute("MATCH (n) RETURN count(n)").get_next()[0]
    counts = {t: conn.execute(f"MATCH ()-[r:{t}]->() RETURN count(r)").get_next()[0]
              for t in ("KNOWS", "WORKS_AT")}
    return elapsed, peak, nodes, counts


def run_case(case, folder):
    if case == "kuzu":
        return kuzu_case(folder)
    return blueprint_case(folder, case == "streamed", case == "declared")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--people", type=int, default=1_000_000)
    ap.add_argument("--knows", type=int, default=5_000_000)
    ap.add_argument("--cases", default=",".join(CASES))
    ap.add_argument("--one", help=argparse.SUPPRESS)
    ap.add_argument("--path", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.one:
        print(json.dumps(run_case(args.one, args.path)))
        return
    with tempfile.TemporaryDirectory() as tmp:
        write_files(tmp, args.people, args.knows, SEED)
        size = sum(os.path.getsize(os.path.join(tmp, n)) for n in ("person.csv", "knows.csv"))
        print(f"{args.people:,} people, {args.knows:,} junction rows, {size / 2**20:.1f} MiB, "
              f"load {os.getloadavg()[0]:.1f}")
        results = {}
        for case in args.cases.split(","):
            elapsed, peak, nodes, counts = case_in_own_process(__file__, case, tmp)
            results[case] = elapsed
            print(f"{case:>9}: {elapsed * 1000:9.1f} ms  peak +{peak / 1024:7.1f} MiB  "
                  f"{nodes:,} nodes  {counts}")
        for mine in ("prepared", "streamed", "declared"):
            if mine in results and "kuzu" in results:
                print(f"kuzu / {mine}: {results['kuzu'] / results[mine]:.2f}")


if __name__ == "__main__":
    main()
