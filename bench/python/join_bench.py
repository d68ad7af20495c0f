"""Join-heavy read queries: tovlex beside Kùzu and LadybugDB on one seeded business graph.

The graph has persons, cities, companies and products joined by seven relationship types:

    (Person)-[:KNOWS]->(Person)        (Person)-[:LIVES_IN]->(City)
    (Person)-[:WORKS_AT]->(Company)    (Company)-[:LOCATED_IN]->(City)
    (Company)-[:SUPPLIES]->(Company)   (Company)-[:MAKES]->(Product)
    (Person)-[:BOUGHT]->(Product)

with a few properties on each type (level, coastal, revenue, sector, name, listed, ...). Each
engine runs in a process of its own, generates the same graph from the same seed, loads it
through its bulk path and answers a fixed list of read queries that join several patterns: two
MATCH clauses sharing variables, WITH DISTINCT, count(DISTINCT ...), variable-length hops,
ORDER BY and LIMIT. Every answer is compared across the engines: as a sorted multiset of rows
unless an ORDER BY fixes the order of every row, numbers as numbers.

The parent prints per query the time of every engine and tovlex's time divided by the faster
peer's (above 1 means tovlex is slower), then the totals.

    PYTHONPATH=build/<dir>/pkg python bench/python/join_bench.py [--scale 10] [--repeat 3] [--rounds 3]

`--scale 1` is a graph of about 2,700 nodes and 9,900 relationships; the default 10 is ten times
that. Times are wall-clock on a possibly shared machine: compare ratios, not absolute numbers.
On a shared virtual machine a processor can run at half speed for seconds at a time, so one
process of an engine may be twice as slow as the next. `--rounds N` starts every engine's worker
N times, the engines taking turns in a rotating order, and keeps each query's best time over all
rounds (answers must agree in every round), so that no engine's figures hang on one process.
"""

import argparse
import csv
import decimal
import gc
import json
import math
import os
import platform
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_timing  # noqa: E402

ENGINES = ["tovlex", "kuzu", "ladybug"]
SECTORS = ["energy", "retail", "finance", "health", "media", "transport", "food", "software"]

# Per unit of scale: nodes per type and relationships per type (scale 1 is ~2,700 nodes and
# ~9,900 relationships).
NODES = {"Person": 1500, "City": 100, "Company": 400, "Product": 700}
RELS = {"KNOWS": 4500, "LIVES_IN": 1500, "WORKS_AT": 1200, "LOCATED_IN": 500,
        "SUPPLIES": 600, "MAKES": 700, "BOUGHT": 900}
ENDS = {"KNOWS": ("Person", "Person"), "LIVES_IN": ("Person", "City"),
        "WORKS_AT": ("Person", "Company"), "LOCATED_IN": ("Company", "City"),
        "SUPPLIES": ("Company", "Company"), "MAKES": ("Company", "Product"),
        "BOUGHT": ("Person", "Product")}
PROPS = {
    "Person": [("id", "INT64"), ("name", "STRING"), ("level", "INT64"), ("age", "INT64")],
    "City": [("id", "INT64"), ("name", "STRING"), ("coastal", "BOOLEAN"), ("population", "INT64")],
    "Company": [("id", "INT64"), ("name", "STRING"), ("revenue", "DOUBLE"), ("sector", "STRING"),
                ("listed", "BOOLEAN")],
    "Product": [("id", "INT64"), ("name", "STRING"), ("price", "DOUBLE")],
}
REL_PROPS = {"KNOWS": [("since", "INT64")], "BOUGHT": [("qty", "INT64")]}

# (key, query[, the peers' text of it]). In Cypher no relationship appears twice in one match of
# a MATCH clause; Kùzu and LadybugDB do not apply that rule, so where it decides the answer the
# peers get the same question with the rule written out (`id(r0) <> id(r1)`), and their
# variable-length hops are written in their TRAIL form: `{trail}` in a query is empty for
# tovlex and " TRAIL " for the peers. (Their count(DISTINCT ...) beside sum(...) in one RETURN
# gave null sums in Kùzu 0.11.3, so no query mixes the two.)
QUERIES = [
    # The three queries the slow runs were seen on.
    ("city_company_friends",
     "MATCH (n0:City)<-[:LOCATED_IN]-(n1:Company)-[r0:LOCATED_IN]->(n2:City) "
     "MATCH (n0)<-[:LIVES_IN]-(n3:Person), (n3)-[:KNOWS]->(n4:Person) "
     "WITH DISTINCT n4.level AS w0 WHERE (w0 < 1 OR (w0 * 2) <> 2) "
     "RETURN w0 AS c0, max(w0) AS c1",
     "MATCH (n0:City)<-[r1:LOCATED_IN]-(n1:Company)-[r0:LOCATED_IN]->(n2:City) WHERE id(r1) <> id(r0) "
     "MATCH (n0)<-[:LIVES_IN]-(n3:Person), (n3)-[:KNOWS]->(n4:Person) "
     "WITH DISTINCT n4.level AS w0 WHERE (w0 < 1 OR (w0 * 2) <> 2) "
     "RETURN w0 AS c0, max(w0) AS c1"),
    ("neighbours_friends_coastal",
     "MATCH (n0:Person)-[r0:LIVES_IN]->(n1:City)<-[:LIVES_IN]-(n2:Person) "
     "MATCH (n0)-[:KNOWS]->(n3:Person)-[:KNOWS]-(n4:Person) "
     "RETURN n1.coastal AS c0, (count(*) * 3) AS c1, count(DISTINCT (n3.level + n2.level)) AS c2 "
     "ORDER BY c0, c1 DESC, c2 DESC LIMIT 22",
     "MATCH (n0:Person)-[r0:LIVES_IN]->(n1:City)<-[r1:LIVES_IN]-(n2:Person) WHERE id(r0) <> id(r1) "
     "MATCH (n0)-[k0:KNOWS]->(n3:Person)-[k1:KNOWS]-(n4:Person) WHERE id(k0) <> id(k1) "
     "RETURN n1.coastal AS c0, (count(*) * 3) AS c1, count(DISTINCT (n3.level + n2.level)) AS c2 "
     "ORDER BY c0, c1 DESC, c2 DESC LIMIT 22"),
    ("suppliers_of_employers",
     "MATCH (n0:Person)-[:KNOWS]->(n1:Person)-[:WORKS_AT]-(n2:Company), "
     "(n2)-[:SUPPLIES*{trail}1..2]-(n3:Company) WHERE n2.revenue <> 456.09 "
     "RETURN n3.listed, size(n2.sector), n2.sector, n3.sector < n2.name"),
    # Two MATCH clauses sharing one variable.
    ("coworkers_same_city",
     "MATCH (a:Person)-[:WORKS_AT]->(c:Company) MATCH (a)-[:LIVES_IN]->(t:City)<-[:LOCATED_IN]-(c) "
     "RETURN t.coastal AS coastal, count(*) AS n ORDER BY coastal"),
    ("friends_employers",
     "MATCH (a:Person)-[:KNOWS]->(b:Person) MATCH (b)-[:WORKS_AT]->(c:Company) "
     "RETURN c.sector AS sector, count(*) AS n, count(DISTINCT a) AS people ORDER BY sector"),
    ("buyers_of_makers",
     "MATCH (c:Company)-[:MAKES]->(p:Product) MATCH (p)<-[:BOUGHT]-(b:Person) "
     "RETURN c.sector AS sector, sum(p.price) AS total, count(DISTINCT b) AS buyers ORDER BY sector"),
    ("residents_friends_levels",
     "MATCH (t:City {coastal: true})<-[:LIVES_IN]-(a:Person) MATCH (a)-[:KNOWS]-(b:Person) "
     "WITH DISTINCT b.level AS lvl RETURN lvl ORDER BY lvl"),
    ("employees_neighbours",
     "MATCH (a:Person)-[:WORKS_AT]->(c:Company {listed: true}) "
     "MATCH (a)-[:LIVES_IN]->(t:City)<-[:LIVES_IN]-(b:Person) WHERE a <> b "
     "RETURN count(*) AS n, count(DISTINCT b) AS people"),
    # Two MATCH clauses sharing two variables.
    ("friends_same_city",
     "MATCH (a:Person)-[:KNOWS]->(b:Person) MATCH (a)-[:LIVES_IN]->(t:City)<-[:LIVES_IN]-(b) "
     "RETURN t.name AS city, count(*) AS n ORDER BY n DESC, city LIMIT 10"),
    ("friends_same_employer",
     "MATCH (a:Person)-[:WORKS_AT]->(c:Company)<-[:WORKS_AT]-(b:Person) MATCH (a)-[:KNOWS]-(b) "
     "RETURN c.sector AS sector, count(*) AS n ORDER BY sector"),
    # WITH DISTINCT between the patterns.
    ("distinct_employers_suppliers",
     "MATCH (a:Person)-[:KNOWS]->(:Person)-[:WORKS_AT]->(c:Company) WITH DISTINCT c "
     "MATCH (c)-[:SUPPLIES]->(d:Company) RETURN d.sector AS sector, count(*) AS n ORDER BY sector"),
    ("distinct_cities_companies",
     "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:LIVES_IN]->(t:City) WHERE a.level > 3 "
     "WITH DISTINCT t MATCH (t)<-[:LOCATED_IN]-(c:Company) "
     "RETURN c.listed AS listed, count(*) AS n, avg(c.revenue) AS mean ORDER BY listed"),
    ("distinct_buyers_friends",
     "MATCH (p:Product)<-[:BOUGHT]-(a:Person) WHERE p.price > 50.0 WITH DISTINCT a "
     "MATCH (a)-[:KNOWS]->(b:Person) RETURN count(DISTINCT b) AS n"),
    # count(DISTINCT ...) over a long pattern.
    ("city_reach",
     "MATCH (t:City)<-[:LIVES_IN]-(a:Person)-[:KNOWS]->(b:Person)-[:WORKS_AT]->(c:Company) "
     "RETURN t.id AS city, count(DISTINCT c) AS companies ORDER BY companies DESC, city LIMIT 15"),
    ("sector_products",
     "MATCH (a:Person)-[:WORKS_AT]->(c:Company)-[:MAKES]->(p:Product)<-[:BOUGHT]-(b:Person) "
     "RETURN c.sector AS sector, count(DISTINCT p) AS products, count(DISTINCT b) AS buyers "
     "ORDER BY sector"),
    # Variable-length hops.
    ("supply_chain_products",
     "MATCH (c:Company)-[:SUPPLIES*{trail}1..3]->(d:Company) MATCH (d)-[:MAKES]->(p:Product) "
     "RETURN c.sector AS sector, count(*) AS n, count(DISTINCT p) AS products ORDER BY sector"),
    ("friends_of_friends_levels",
     "MATCH (a:Person)-[:KNOWS*{trail}2..2]->(b:Person) WHERE a.level = 5 "
     "RETURN b.level AS lvl, count(*) AS n ORDER BY lvl"),
    ("supplier_cities",
     "MATCH (c:Company)-[:SUPPLIES*{trail}1..2]-(d:Company) MATCH (d)-[:LOCATED_IN]->(t:City) "
     "WITH DISTINCT c, t RETURN t.coastal AS coastal, count(*) AS n ORDER BY coastal"),
    # ORDER BY / LIMIT over joins.
    ("top_buyers_friends",
     "MATCH (a:Person)-[:BOUGHT]->(p:Product) MATCH (a)-[:KNOWS]->(b:Person) "
     "RETURN a.id AS id, count(*) AS n, sum(p.price) AS spent "
     "ORDER BY spent DESC, id LIMIT 20"),
    ("richest_employers_of_friends",
     "MATCH (a:Person {level: 0})-[:KNOWS]->(b:Person) MATCH (b)-[:WORKS_AT]->(c:Company) "
     "RETURN c.name AS name, c.revenue AS revenue ORDER BY revenue DESC, name LIMIT 25"),
    ("city_pairs",
     "MATCH (t:City)<-[:LOCATED_IN]-(c:Company)-[:SUPPLIES]->(d:Company)-[:LOCATED_IN]->(u:City) "
     "WHERE t <> u RETURN t.id AS a, u.id AS b, count(*) AS n ORDER BY n DESC, a, b LIMIT 20"),
    ("employees_products_levels",
     "MATCH (a:Person)-[:WORKS_AT]->(c:Company) MATCH (c)-[:MAKES]->(p:Product) "
     "MATCH (a)-[:BOUGHT]->(p) RETURN a.level AS lvl, count(*) AS n ORDER BY lvl"),
    ("friend_triangles",
     "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) MATCH (c)-[:KNOWS]->(a) "
     "RETURN count(*) AS n"),
]


def generate(scale, seed):
    """The graph as rows: {type: [[id, props...], ...]} and {rel: [[src, dst, props...], ...]}."""
    rng = random.Random(seed)
    counts = {t: n * scale for t, n in NODES.items()}
    nodes = {
        "Person": [[i, f"person{i}", rng.randrange(6), 18 + rng.randrange(60)]
                   for i in range(counts["Person"])],
        "City": [[i, f"city{i}", rng.random() < 0.3, 1000 + rng.randrange(1_000_000)]
                 for i in range(counts["City"])],
        "Company": [[i, f"company{i}", round(rng.uniform(1, 1000), 2), rng.choice(SECTORS),
                     rng.random() < 0.4] for i in range(counts["Company"])],
        "Product": [[i, f"product{i}", round(rng.uniform(1, 100), 2)]
                    for i in range(counts["Product"])],
    }
    rels = {}
    for rel, n in RELS.items():
        src_type, dst_type = ENDS[rel]
        ns, nd = counts[src_type], counts[dst_type]
        total = n * scale
        if rel == "LIVES_IN":
            # Everyone lives in exactly one city.
            pairs = [(i, rng.randrange(nd)) for i in range(ns)]
        elif rel == "LOCATED_IN":
            # Every company has a seat; some have a second one.
            pairs = [(i, rng.randrange(nd)) for i in range(ns)]
            seen = set(pairs)
            while len(pairs) < total:
                pair = (rng.randrange(ns), rng.randrange(nd))
                if pair not in seen:
                    seen.add(pair)
                    pairs.append(pair)
        else:
            seen = set()
            pairs = []
            while len(pairs) < total:
                a, b = rng.randrange(ns), rng.randrange(nd)
                if (src_type == dst_type and a == b) or (a, b) in seen:
                    continue
                seen.add((a, b))
                pairs.append((a, b))
        rows = []
        for a, b in pairs:
            row = [a, b]
            if rel == "KNOWS":
                row.append(1990 + rng.randrange(35))
            elif rel == "BOUGHT":
                row.append(1 + rng.randrange(5))
            rows.append(row)
        rels[rel] = rows
    return nodes, rels


def query_text(engine, entry):
    text = entry[1] if engine == "tovlex" or len(entry) < 3 else entry[2]
    return text.replace("{trail}", "" if engine == "tovlex" else " TRAIL ")


def ordered(text):
    """True when the query's ORDER BY fixes the order of every row (then order is compared)."""
    return " ORDER BY " in text


def canonical_value(v):
    if isinstance(v, decimal.Decimal):
        v = float(v)
    if isinstance(v, bool) or v is None or isinstance(v, str):
        return v
    if isinstance(v, (int, float)):
        f = float(v)
        if math.isnan(f):
            return "NaN"
        return round(f, 6) if f != int(f) or abs(f) > 2**53 else int(f)
    if isinstance(v, (list, tuple)):
        return [canonical_value(x) for x in v]
    return str(v)


def sort_key(row):
    return json.dumps(row, sort_keys=True)


def canonical_rows(rows, keep_order):
    out = [[canonical_value(v) for v in r] for r in rows]
    return out if keep_order else sorted(out, key=sort_key)


# ---------------------------------------------------------------------------------------------
# Engines: load(nodes, rels), fetch(query) -> the result in the engine's own form, and
# as_rows(result) -> list of row lists.


class TovlexEngine:
    name = "tovlex"

    def __init__(self):
        import pandas
        import tovlex

        self.pd = pandas
        self.version = tovlex.__version__
        self.kg = tovlex.KnowledgeGraph()

    def load(self, nodes, rels):
        pd = self.pd
        for t, rows in nodes.items():
            self.kg.add_nodes(pd.DataFrame(rows, columns=[c for c, _ in PROPS[t]]), t, "id")
        for rel, rows in rels.items():
            src_type, dst_type = ENDS[rel]
            cols = ["src", "dst"] + [c for c, _ in REL_PROPS.get(rel, [])]
            self.kg.add_relationships(pd.DataFrame(rows, columns=cols), rel, src_type, "src",
                                      dst_type, "dst")

    def counts(self):
        nodes = self.kg.cypher("MATCH (n) RETURN count(n) AS n").scalar()
        rels = self.kg.cypher("MATCH ()-[r]->() RETURN count(r) AS n").scalar()
        return [nodes, rels]

    def fetch(self, query):
        return self.kg.cypher(query).to_list()

    @staticmethod
    def as_rows(result):
        return [list(r.values()) for r in result]


class KuzuEngine:
    name = "kuzu"
    module = "kuzu"

    def __init__(self):
        mod = __import__(self.module)
        self.mod = mod
        self.version = mod.__version__
        self.db = mod.Database(":memory:")
        self.conn = mod.Connection(self.db)

    def execute(self, query, params=None):
        result = self.conn.execute(query, params) if params else self.conn.execute(query)
        rows = []
        while result.has_next():
            rows.append(result.get_next())
        return rows

    def load(self, nodes, rels):
        for t, props in PROPS.items():
            cols = ", ".join(f"{c} {ty}" for c, ty in props)
            self.execute(f"CREATE NODE TABLE {t}({cols}, PRIMARY KEY (id))")
        for rel, (s, d) in ENDS.items():
            extra = "".join(f", {c} {ty}" for c, ty in REL_PROPS.get(rel, []))
            self.execute(f"CREATE REL TABLE {rel}(FROM {s} TO {d}{extra})")
        # The bulk path is COPY FROM a file; writing the files is part of the load.
        with tempfile.TemporaryDirectory(prefix="join_bench_") as scratch:
            for table, rows in list(nodes.items()) + list(rels.items()):
                path = os.path.join(scratch, table + ".csv")
                with open(path, "w", newline="") as f:
                    w = csv.writer(f)
                    for r in rows:
                        w.writerow([("true" if v else "false") if isinstance(v, bool) else v
                                    for v in r])
                self.execute(f"COPY {table} FROM '{path}' (HEADER=false)")

    def counts(self):
        return [self.execute("MATCH (n) RETURN count(n)")[0][0],
                self.execute("MATCH ()-[r]->() RETURN count(r)")[0][0]]

    def fetch(self, query):
        return self.execute(query)

    @staticmethod
    def as_rows(result):
        return [list(r) for r in result]


class LadybugEngine(KuzuEngine):
    """LadybugDB keeps Kùzu's Python API and Cypher dialect; only the module differs."""

    name = "ladybug"
    module = "ladybug"


ENGINE_CLASSES = {"tovlex": TovlexEngine, "kuzu": KuzuEngine, "ladybug": LadybugEngine}


def loaded_engine(report, make, generate_graph):
    """The engine `make()` gives with the generated graph loaded through its bulk path; its
    version, load time and counts go into `report`. None (and `report["missing"]`) when the
    engine's module cannot be imported."""
    try:
        engine = make()
    except ImportError as e:
        report["missing"] = str(e)
        return None
    report["version"] = engine.version
    nodes, rels = generate_graph()
    start = time.perf_counter()
    engine.load(nodes, rels)
    report["load_s"] = time.perf_counter() - start
    report["counts"] = engine.counts()
    del nodes, rels
    gc.collect()
    return engine


def run_worker(engine_name, scale, seed, repeat, only):
    report = {"engine": engine_name, "times": {}, "answers": {}, "errors": {}}
    engine = loaded_engine(report, ENGINE_CLASSES[engine_name], lambda: generate(scale, seed))
    if engine is None:
        return report
    for entry in QUERIES:
        key, text = entry[0], entry[1]
        if only and key not in only:
            continue
        q = query_text(engine_name, entry)
        try:
            # Timed: the query and the whole result in the engine's own Python form (dicts for
            # tovlex, lists for the peers); turning it into comparable rows is not timed.
            seconds, result = bench_timing.best_of(lambda: engine.fetch(q), repeat)
            rows = engine.as_rows(result)
        except Exception as e:  # an engine that refuses a query is reported, not fatal
            report["errors"][key] = f"{type(e).__name__}: {e}"[:300]
            continue
        report["times"][key] = seconds
        report["answers"][key] = canonical_rows(rows, ordered(text))
    return report


def spawn(engine_name, args):
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", engine_name,
           "--scale", str(args.scale), "--seed", str(args.seed), "--repeat", str(args.repeat)]
    if args.only:
        cmd += ["--only", args.only]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        tail = "\n".join(proc.stderr.strip().splitlines()[-5:])
        return {"engine": engine_name, "failed": f"exit {proc.returncode}: {tail}",
                "times": {}, "answers": {}, "errors": {}}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def merge_round(reports, engine, rep):
    """Folds one worker's report into the engine's: the best time per query over the rounds.

    Returns the problems found: a round that failed after an earlier one ran, or an answer that
    differs from the engine's answer in an earlier round."""
    if engine not in reports or "version" not in reports[engine]:
        reports[engine] = rep
        return []
    kept = reports[engine]
    if "version" not in rep:
        return [f"{engine}: a later round did not run: {rep.get('failed', rep.get('missing'))}"]
    problems = []
    for key, seconds in rep["times"].items():
        if key in kept["answers"] and rep["answers"][key] != kept["answers"][key]:
            problems.append(f"{key}: {engine}'s answer changed between rounds")
        if key not in kept["times"] or seconds < kept["times"][key]:
            kept["times"][key] = seconds
        kept["answers"].setdefault(key, rep["answers"][key])
    for key, err in rep["errors"].items():
        kept["errors"].setdefault(key, err)
    kept["load_s"] = min(kept["load_s"], rep["load_s"])
    return problems


def fmt(seconds):
    if seconds is None:
        return "-"
    if seconds >= 1:
        return f"{seconds:.2f} s"
    return f"{seconds * 1000:.1f} ms"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=int, default=10,
                        help="multiple of a 2,700-node, 9,900-relationship graph (default 10)")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--repeat", type=int, default=3, help="best of N for each query")
    parser.add_argument("--rounds", type=int, default=1,
                        help="start every engine's worker N times, taking turns, and keep each "
                             "query's best time over the rounds")
    parser.add_argument("--engines", default=",".join(ENGINES))
    parser.add_argument("--only", help="comma-separated query keys to run")
    parser.add_argument("--json", help="also write every engine's raw report to this file")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    only = set(args.only.split(",")) if args.only else None

    if args.worker:
        print(json.dumps(run_worker(args.worker, args.scale, args.seed, args.repeat, only)))
        return 0

    engines = [e.strip() for e in args.engines.split(",") if e.strip()]
    if "tovlex" not in engines or any(e not in ENGINE_CLASSES for e in engines):
        parser.error(f"engines must include tovlex and come from {ENGINES}")
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    n_nodes = sum(NODES.values()) * args.scale
    n_rels = sum(RELS.values()) * args.scale
    print(f"join graph: scale {args.scale} (~{n_nodes:,} nodes, ~{n_rels:,} relationships), "
          f"seed {args.seed}, best of {args.repeat} in each of {args.rounds} round(s); "
          f"{os.cpu_count()} CPUs, load average "
          f"{os.getloadavg()[0]:.1f}, Python {platform.python_version()}", flush=True)
    reports = {}
    round_problems = []
    for r in range(args.rounds):
        order = engines[r % len(engines):] + engines[:r % len(engines)]
        for e in order:
            start = time.perf_counter()
            rep = spawn(e, args)
            status = (f"missing ({rep['missing']})" if "missing" in rep else
                      f"FAILED {rep['failed']}" if "failed" in rep else
                      f"version {rep['version']}, {rep['counts'][0]:,} nodes, "
                      f"{rep['counts'][1]:,} relationships, load {fmt(rep['load_s'])}")
            label = f"round {r + 1}, {e}" if args.rounds > 1 else e
            print(f"  {label}: {status}, {time.perf_counter() - start:.0f} s", flush=True)
            round_problems += merge_round(reports, e, rep)
    base = reports["tovlex"]
    if "version" not in base:
        print("tovlex did not run; nothing to compare")
        return 1
    peers = [e for e in engines if e != "tovlex" and "version" in reports[e]]
    header = ["query", "tovlex"] + peers + ["tovlex/best peer"]
    table, problems = [], []
    totals = {e: 0.0 for e in ["tovlex"] + peers}
    best_total = 0.0
    worst = (0.0, None)
    all_compared = True
    for key, *_ in QUERIES:
        if args.only and key not in only:
            continue
        row = [key, fmt(base["times"].get(key))]
        peer_times = []
        for p in peers:
            rep = reports[p]
            t = rep["times"].get(key)
            if key in rep["errors"]:
                row.append("error")
                problems.append(f"{key}: {p} failed: {rep['errors'][key]}")
                continue
            if key not in base["times"]:
                row.append(fmt(t))
                continue
            if rep["answers"].get(key) != base["answers"].get(key):
                row.append(fmt(t) + " DIFF")
                a, b = base["answers"].get(key), rep["answers"].get(key)
                problems.append(f"{key}: answers differ ({len(a)} rows against {len(b)} in {p})\n"
                                f"    tovlex {json.dumps(a)[:300]}\n    {p} {json.dumps(b)[:300]}")
                continue
            row.append(fmt(t))
            peer_times.append(t)
        if key in base["errors"]:
            problems.append(f"{key}: tovlex failed: {base['errors'][key]}")
        if key in base["times"] and len(peer_times) == len(peers) and peers:
            best = min(peer_times)
            ratio = base["times"][key] / best if best > 0 else float("inf")
            row.append(f"{ratio:.2f}x")
            totals["tovlex"] += base["times"][key]
            for p in peers:
                totals[p] += reports[p]["times"][key]
            best_total += best
            if ratio > worst[0]:
                worst = (ratio, key)
        else:
            row.append("")
            all_compared = False
        table.append(row)
    foot = ["total (compared queries)", fmt(totals["tovlex"])] + [fmt(totals[p]) for p in peers]
    fastest_total = min((totals[p] for p in peers), default=0.0)
    foot.append(f"{totals['tovlex'] / fastest_total:.2f}x" if fastest_total > 0 else "")
    table.append(foot)
    widths = [max(len(r[i]) for r in [header] + table) for i in range(len(header))]
    print()
    print(" | ".join(h.ljust(w) for h, w in zip(header, widths)))
    print("-+-".join("-" * w for w in widths))
    for r in table:
        print(" | ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in
                         enumerate(zip(r, widths))))
    print(f"\nsum of the faster peer per query: {fmt(best_total)}; slowest query against the "
          f"faster peer: {worst[1]} at {worst[0]:.2f}x")
    print("tovlex/best peer: tovlex's time over the faster peer's; above 1 means tovlex is slower.")
    problems += round_problems
    for p in problems:
        print(p)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(reports, f, indent=1)
    return 0 if all_compared and not problems else 1


if __name__ == "__main__":
    sys.exit(main())
