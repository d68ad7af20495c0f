"""Ordinary read shapes on a generated social graph: tovlex against LadybugDB and Kùzu.

The graph: persons (id, name, age, score), about 8.7 FOLLOWS each to random persons, one LIVES_IN
each to one of persons / 100 cities, three HAS_INTEREST each to 500 interests. Every engine runs
in a process of its own, pinned to one core (`taskset -c CORE`), builds the same graph from the
same seed, loads it the way its users do (tovlex: pandas frames through add_nodes and
add_relationships; the peers: COPY from CSV files) and answers the same statements, best of
`--repeat`. The parent checks that the answers agree and prints one table of milliseconds.

The shapes: a chain from a filtered start; the DISTINCT nodes within one and within two hops of
one person, then a further MATCH from them (the residents' cities counted); grouping by a
property, by an expression of it and by a neighbour's text; collect per group; DISTINCT rows and
count(DISTINCT); extremes and a sum over one column; top-k and deep paging (SKIP ... LIMIT);
equality, range and prefix filters; an equality filter then ORDER BY ... LIMIT; count(DISTINCT)
from a filtered start; filters on both ends of one expansion; OPTIONAL MATCH; averages over
neighbours; three-hop chains; every person's row handed to a data frame (`to_df()`).

`--storage disk` runs tovlex on a disk graph instead: built with KnowledgeGraph(storage="disk"),
saved, closed and opened again, each statement run once before it is timed. `--storage both`
runs the memory graph and the disk graph side by side and adds the disk / memory column.
`--peer-storage disk` gives LadybugDB and Kùzu a database folder instead of an in-memory
database; like tovlex's disk graph, each statement then runs once before it is timed.
`--cores 8-11` pins every engine to those cores instead of one and gives each as many threads:
tovlex runs every statement with `parallel=True` (its query pool that wide), the peers with
`max_num_threads` set to the number of cores.

    python bench/python/ordinary_shapes_bench.py --scale 1000000 --core 3
    python bench/python/ordinary_shapes_bench.py --scale 300000 --core 3 --storage both --engines tovlex

Times are wall-clock on a possibly shared machine: compare ratios, not absolute numbers.
"""

import argparse
import csv
import decimal
import gc
import json
import os
import random
import subprocess
import sys
import tempfile
import time

FOLLOWS_PER_PERSON = 8.7
INTERESTS = 500
INTERESTS_PER_PERSON = 3
START_PERSONS = [5, 4242, 77777]

SHAPES = {
    # a chain from a filtered start: starts from the thousand persons, not from the cities
    "chain_from_filtered_start":
        "MATCH (a:Person)-[:FOLLOWS]->(b:Person)-[:LIVES_IN]->(c:City) WHERE a.id < 1000 "
        "RETURN count(*) AS n",
    # the distinct persons one hop from one person, then where they live
    "distinct_one_hop_then_match":
        "MATCH (p:Person {id: $id})-[:FOLLOWS]-(f:Person) WITH DISTINCT f "
        "MATCH (f)-[:LIVES_IN]->(c:City) RETURN count(*) AS n, count(DISTINCT c) AS cities",
    # ... within two hops, the person itself left out (the peers' walks may cross one
    # relationship twice and so come back to it, which a Cypher match never does)
    "distinct_two_hops_then_match":
        "MATCH (p:Person {id: $id})-[:FOLLOWS*1..2]-(f:Person) WHERE f.id <> $id WITH DISTINCT f "
        "MATCH (f)-[:LIVES_IN]->(c:City) RETURN count(*) AS n, count(DISTINCT c) AS cities",
    # grouping by an integer property, and by an expression of it
    "group_by_int":
        "MATCH (p:Person) RETURN p.age AS a, count(*) AS n ORDER BY a",
    "group_by_int_expression":
        "MATCH (p:Person) RETURN p.age / 10 AS decade, count(*) AS n ORDER BY decade",
    # grouping with several aggregates per group
    "group_avg_min_max":
        "MATCH (p:Person) RETURN p.age AS a, avg(p.score) AS s, min(p.score) AS lo, max(p.score) AS hi "
        "ORDER BY a",
    # collect per group, then the lists' sizes
    "collect_per_group":
        "MATCH (p:Person) WITH p.age AS a, collect(p.id) AS ids RETURN a, size(ids) AS n ORDER BY a",
    # DISTINCT values
    "count_distinct_int":
        "MATCH (p:Person) RETURN count(DISTINCT p.age) AS n",
    "distinct_rows":
        "MATCH (p:Person) WHERE p.score < 50 RETURN DISTINCT p.age AS a ORDER BY a",
    # top-k by one float property over all nodes
    "top_k_float":
        "MATCH (p:Person) RETURN p.id AS id, p.score AS s ORDER BY s DESC, id LIMIT 10",
    # an equality filter, then the first ten by a key
    "filter_then_top_k":
        "MATCH (p:Person) WHERE p.age = 30 RETURN p.id AS id ORDER BY p.score DESC, id LIMIT 10",
    # a range filter counted
    "range_filter_count":
        "MATCH (p:Person) WHERE p.score >= 25.0 AND p.score < 26.0 RETURN count(*) AS n",
    # a filter on a text property
    "text_prefix_filter":
        "MATCH (p:Person) WHERE p.name STARTS WITH 'p12345' RETURN count(*) AS n",
    # paging deep into an ordered scan: to the middle ({half} is half the persons)
    "skip_limit_paging":
        "MATCH (p:Person) RETURN p.id AS id ORDER BY p.id SKIP {half} LIMIT 5",
    "skip_limit_by_float":
        "MATCH (p:Person) RETURN p.id AS id ORDER BY p.score, p.id SKIP 1000 LIMIT 5",
    # grouping by a neighbour's text property: persons per city name, the top five
    "group_by_neighbour_text":
        "MATCH (p:Person)-[:LIVES_IN]->(c:City) RETURN c.name AS city, count(*) AS n "
        "ORDER BY n DESC, city LIMIT 5",
    # the same over the interests, and without the label at either end
    "group_by_interest_name":
        "MATCH (p:Person)-[:HAS_INTEREST]->(t:Interest) RETURN t.name AS t, count(*) AS n "
        "ORDER BY n DESC, t LIMIT 5",
    "group_by_interest_name_any_end":
        "MATCH (p:Person)-[:HAS_INTEREST]->(t) RETURN t.name AS t, count(*) AS n "
        "ORDER BY n DESC, t LIMIT 5",
    "group_by_interest_name_any_start":
        "MATCH (p)-[:HAS_INTEREST]->(t:Interest) RETURN t.name AS t, count(*) AS n "
        "ORDER BY n DESC, t LIMIT 5",
    # the most followed persons
    "most_followed":
        "MATCH (a:Person)-[:FOLLOWS]->(b:Person) RETURN b.id AS id, count(*) AS n "
        "ORDER BY n DESC, id LIMIT 5",
    # the average age of the persons one follows, over a filtered start
    "avg_over_neighbours":
        "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WHERE a.id < 10000 "
        "RETURN a.id AS id, avg(b.age) AS age ORDER BY id LIMIT 10",
    # conditions on both ends of one expansion
    "filter_both_ends":
        "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WHERE a.age < 20 AND b.score > 99.0 "
        "RETURN count(*) AS n",
    # OPTIONAL MATCH from a filtered start
    "optional_match":
        "MATCH (a:Person) WHERE a.id < 20000 OPTIONAL MATCH (a)-[:FOLLOWS]->(b:Person) WHERE b.age = 18 "
        "RETURN count(a) AS persons, count(b) AS followed",
    # a chain of three hops from one person, the interests reached
    "chain_to_interests":
        "MATCH (p:Person {id: $id})-[:FOLLOWS]->(f:Person)-[:HAS_INTEREST]->(t:Interest) "
        "RETURN t.name AS t, count(*) AS n ORDER BY n DESC, t LIMIT 5",
    # interests shared by the persons living in one city
    "city_interests":
        "MATCH (c:City {id: 7})<-[:LIVES_IN]-(p:Person)-[:HAS_INTEREST]->(t:Interest) "
        "RETURN count(DISTINCT t) AS n",
    # a million rows handed to a data frame
    "million_rows_to_df":
        "MATCH (p:Person) RETURN p.id AS id, p.age AS age, p.score AS score",
    # ... with a text column
    "million_rows_with_text_to_df":
        "MATCH (p:Person) RETURN p.id AS id, p.name AS name, p.age AS age, p.score AS score",
    # the id pairs of an expansion from a filtered start handed to a data frame
    "id_pairs_to_df":
        "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WHERE a.id < {tenth} RETURN a.id AS a, b.id AS b",
    # extremes and a sum over one column
    "scan_min_max_sum": "MATCH (p:Person) RETURN min(p.age) AS lo, max(p.age) AS hi, sum(p.age) AS s",
    # an equality filter, then ORDER BY a key LIMIT 10
    "equality_then_order_limit":
        "MATCH (p:Person) WHERE p.age = 30 RETURN p.id AS id, p.name AS name ORDER BY p.id LIMIT 10",
    # expansions from a filtered start
    "count_distinct_from_filtered_start":
        "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WHERE a.age < 25 RETURN count(DISTINCT b) AS n",
    "both_ends_counted":
        "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WHERE a.age < 30 AND b.score > 50.0 RETURN count(*) AS n",
    # a property of each end compared across one expansion
    "both_ends_compared":
        "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WHERE a.age > b.age RETURN count(*) AS n",
}
PER_START = {"distinct_one_hop_then_match", "distinct_two_hops_then_match", "chain_to_interests"}
# Shapes whose rows go to a data frame; the answer compared is the frame's length and column sums.
TO_DF = {"million_rows_to_df", "million_rows_with_text_to_df", "id_pairs_to_df"}


def generate(scale, seed):
    rng = random.Random(seed)
    cities = max(10, scale // 100)
    persons = [(i, f"p{i}", 18 + rng.randrange(60), round(rng.random() * 100, 3)) for i in range(scale)]
    follows_count = int(scale * FOLLOWS_PER_PERSON)
    # One FOLLOWS per ordered pair (tovlex's bulk load merges a repeated pair into one
    # relationship, the peers keep both: the answers must be of one graph).
    follows = list(dict.fromkeys((rng.randrange(scale), rng.randrange(scale)) for _ in range(follows_count)))
    lives_in = [(i, rng.randrange(cities)) for i in range(scale)]
    has_interest = [(i, t) for i in range(scale) for t in rng.sample(range(INTERESTS), INTERESTS_PER_PERSON)]
    return {
        "persons": persons,
        "cities": [(i, f"c{i}") for i in range(cities)],
        "interests": [(i, f"t{i}") for i in range(INTERESTS)],
        "follows": follows,
        "lives_in": lives_in,
        "has_interest": has_interest,
    }


# Threads each engine may use: 1 unless --cores names more than one core.
THREADS = 1


class Tovlex:
    def __init__(self):
        import pandas
        import tovlex
        self.pd, self.tovlex, self.version = pandas, tovlex, tovlex.__version__
        self.parallel = THREADS > 1

    def load(self, g):
        self.kg = self.tovlex.KnowledgeGraph()
        self.fill(self.kg, g)

    def fill(self, kg, g):
        """The graph from pandas frames, as its users load it."""
        pd = self.pd
        kg.add_nodes(pd.DataFrame(g["persons"], columns=["id", "name", "age", "score"]), "Person", "id")
        kg.add_nodes(pd.DataFrame(g["cities"], columns=["id", "name"]), "City", "id")
        kg.add_nodes(pd.DataFrame(g["interests"], columns=["id", "name"]), "Interest", "id")
        for rel, target in [("follows", "Person"), ("lives_in", "City"), ("has_interest", "Interest")]:
            kg.add_relationships(pd.DataFrame(g[rel], columns=["src", "dst"]), rel.upper(), "Person", "src",
                                 target, "dst")

    def rows(self, query, params):
        return [list(r.values()) for r in self.kg.cypher(query, params=params, parallel=self.parallel).to_list()]

    def frame(self, query, params):
        return self.kg.cypher(query, params=params, parallel=self.parallel).to_df()


class TovlexDisk(Tovlex):
    """The same graph on disk: built, saved, closed and opened again; every statement runs once
    before it is timed."""

    warm_up = True

    def load(self, g):
        self.scratch = tempfile.TemporaryDirectory(prefix="ordinary_shapes_disk_")
        path = os.path.join(self.scratch.name, "graph")
        kg = self.tovlex.KnowledgeGraph(storage="disk", path=path)
        self.fill(kg, g)
        kg.save(path)
        kg.close()
        self.kg = self.tovlex.open(path, storage="disk")


class Kuzu:
    module = "kuzu"
    options = {}

    def __init__(self, on_disk=False):
        self.db_module = __import__(self.module)
        self.version = self.db_module.__version__
        # On disk: a database folder, and every statement run once before it is timed.
        self.on_disk = self.warm_up = on_disk

    def load(self, g):
        options = dict(self.options, **({"max_num_threads": THREADS} if THREADS > 1 else {}))
        if self.on_disk:
            self.scratch = tempfile.TemporaryDirectory(prefix="ordinary_shapes_peer_")
            self.db = self.db_module.Database(os.path.join(self.scratch.name, "db"), **options)
        else:
            self.db = self.db_module.Database(":memory:", **options)
        c = self.conn = self.db_module.Connection(self.db)
        c.execute("CREATE NODE TABLE Person(id INT64, name STRING, age INT64, score DOUBLE, PRIMARY KEY (id))")
        c.execute("CREATE NODE TABLE City(id INT64, name STRING, PRIMARY KEY (id))")
        c.execute("CREATE NODE TABLE Interest(id INT64, name STRING, PRIMARY KEY (id))")
        c.execute("CREATE REL TABLE FOLLOWS(FROM Person TO Person)")
        c.execute("CREATE REL TABLE LIVES_IN(FROM Person TO City)")
        c.execute("CREATE REL TABLE HAS_INTEREST(FROM Person TO Interest)")
        with tempfile.TemporaryDirectory(prefix="ordinary_shapes_") as scratch:
            for table, key in [("Person", "persons"), ("City", "cities"), ("Interest", "interests"),
                               ("FOLLOWS", "follows"), ("LIVES_IN", "lives_in"), ("HAS_INTEREST", "has_interest")]:
                path = os.path.join(scratch, table + ".csv")
                with open(path, "w", newline="") as f:
                    csv.writer(f).writerows(g[key])
                c.execute(f"COPY {table} FROM '{path}' (HEADER=false)")

    def rows(self, query, params):
        result = self.conn.execute(query, params)
        out = []
        while result.has_next():
            out.append(list(result.get_next()))
        return out

    def frame(self, query, params):
        return self.conn.execute(query, params).get_as_df()


class Ladybug(Kuzu):
    module = "ladybug"
    # With compression on, ladybug 0.22.0 was seen to read back 0.0 for a few DOUBLE scores.
    options = {"compression": False}


ENGINES = {"tovlex": Tovlex, "tovlex_disk": TovlexDisk, "ladybug": Ladybug, "kuzu": Kuzu}


def worker(name, scale, seed, repeat, shapes, peer_storage="memory"):
    report = {"engine": name, "times": {}, "answers": {}}
    if peer_storage == "disk" and not name.startswith("tovlex"):
        report["storage"] = "disk"
    try:
        engine = ENGINES[name](on_disk=True) if "storage" in report else ENGINES[name]()
    except ImportError as e:
        report["missing"] = str(e)
        return report
    report["version"] = engine.version
    g = generate(scale, seed)
    start = time.perf_counter()
    engine.load(g)
    report["times"]["load"] = time.perf_counter() - start
    del g
    gc.collect()
    report["memory_mb"] = {"peak_through_load": status_mb("VmHWM"), "after_load": status_mb("VmRSS")}
    reset_peak_resident()
    for shape, query in SHAPES.items():
        if shapes and shape not in shapes:
            continue
        query = query.replace("{half}", str(scale // 2)).replace("{tenth}", str(scale // 10))
        params_list = [{"id": s % scale} for s in START_PERSONS] if shape in PER_START else [{}]
        try:
            best, answer = run_shape(engine, shape, query, params_list, repeat)
        except Exception as e:  # a statement that fails or passes the engine's time limit
            report.setdefault("failed_shapes", {})[shape] = f"{type(e).__name__}: {e}"[:300]
            continue
        report["times"][shape] = best
        report["answers"][shape] = rounded(answer)
    report["memory_mb"]["peak_answering"] = status_mb("VmHWM")
    return report


def run_shape(engine, shape, query, params_list, repeat):
    """The best time of `repeat` runs of one shape and its answer."""
    best, answer = None, None
    if getattr(engine, "warm_up", False):
        for params in params_list:
            engine.rows(query, params)
    for _ in range(repeat):
        t = time.perf_counter()
        if shape in TO_DF:
            frames = [engine.frame(query, params) for params in params_list]
        else:
            answer = [engine.rows(query, params) for params in params_list]
        t = time.perf_counter() - t
        if shape in TO_DF:
            # The frames are summed up outside the time: a text column's summary costs more
            # than some frames.
            answer = [frame_summary(f) for f in frames]
            del frames
        best = t if best is None else min(best, t)
    return best, answer


def status_mb(field):
    """A field of this process's /proc status (VmRSS, VmHWM) in MB; None where there is none."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return round(int(line.split()[1]) / 1024, 1)
    except OSError:
        pass
    return None


def reset_peak_resident():
    """Start the peak resident size (VmHWM) again from the present size, so the peak measured
    after the load is the one the statements reach."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def frame_summary(frame):
    """A frame's length and its columns' sums (a text column: the sum of its texts' lengths and
    its distinct texts counted): enough to tell two frames of one answer apart."""
    out = [len(frame)]
    for c in frame.columns:
        column = frame[c]
        if column.dtype.kind in "iufb":
            out.append(float(column.sum()))
        else:
            out += [float(column.str.len().sum()), int(column.nunique())]
    return out


def rounded(answer):
    """Floats to nine significant digits: averages summed in another order differ in the last bits."""
    if isinstance(answer, decimal.Decimal):
        # a peer's sum of integers is a 128-bit integer, which its Python client hands over as a
        # Decimal
        answer = int(answer) if answer == answer.to_integral_value() else float(answer)
    if isinstance(answer, float):
        return float(f"{answer:.9g}")
    if isinstance(answer, list):
        return [rounded(a) for a in answer]
    return answer


def core_count(cores):
    """How many cores a taskset list such as "8-11" or "3,5" names."""
    count = 0
    for part in cores.split(","):
        lo, _, hi = part.partition("-")
        count += int(hi or lo) - int(lo) + 1
    return count


def spawn(name, args):
    cores = args.cores or str(args.core)
    cmd = ["taskset", "-c", cores, sys.executable, os.path.abspath(__file__), "--worker", name,
           "--scale", str(args.scale), "--seed", str(args.seed), "--repeat", str(args.repeat),
           "--shapes", args.shapes or "", "--peer-storage", args.peer_storage, "--cores", cores]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        return {"engine": name, "failed": proc.stderr.strip().splitlines()[-3:], "times": {}, "answers": {}}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--scale", type=int, default=100_000, help="persons (default 100000)")
    ap.add_argument("--seed", type=int, default=245)
    ap.add_argument("--repeat", type=int, default=5, help="best of this many runs (default 5)")
    ap.add_argument("--core", type=int, default=0, help="the one core every engine is pinned to")
    ap.add_argument("--cores", default="", help="several cores instead (a taskset list such as 8-11): "
                                                "each engine gets as many threads")
    ap.add_argument("--engines", default="tovlex,ladybug,kuzu")
    ap.add_argument("--storage", choices=["memory", "disk", "both"], default="memory",
                    help="tovlex's graph: in memory (default), a reopened disk graph, or both side by side")
    ap.add_argument("--peer-storage", choices=["memory", "disk"], default="memory",
                    help="the peers' databases: in memory (default) or in a database folder, "
                         "warmed by one untimed run of each statement")
    ap.add_argument("--out", help="also write the engines' reports to this JSON file")
    ap.add_argument("--reports", help="print the table of JSON report files written by --out "
                                      "(comma-separated, tovlex's first) instead of running")
    ap.add_argument("--shapes", help="only these shapes (comma-separated names; default all)")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        global THREADS
        THREADS = core_count(args.cores) if args.cores else 1
        shapes = set(args.shapes.split(",")) if args.shapes else set()
        print(json.dumps(worker(args.worker, args.scale, args.seed, args.repeat, shapes, args.peer_storage)))
        return
    if args.reports:
        reports = [r for path in args.reports.split(",") for r in json.load(open(path))]
    else:
        names = []
        for name in args.engines.split(","):
            if name == "tovlex":
                names += {"memory": ["tovlex"], "disk": ["tovlex_disk"], "both": ["tovlex", "tovlex_disk"]}[args.storage]
            else:
                names.append(name)
        reports = [spawn(name, args) for name in names]
    if args.out:
        with open(args.out, "w") as f:
            json.dump(reports, f)
    names = [r["engine"] + (" (disk)" if r.get("storage") == "disk" else "") for r in reports]
    where = (f"{core_count(args.cores)} cores, as many threads (taskset -c {args.cores})" if args.cores
             else f"one core (taskset -c {args.core})")
    print(f"scale {args.scale} persons, seed {args.seed}, best of {args.repeat}, {where}")
    for r in reports:
        if "missing" in r or "failed" in r:
            print(f"  {r['engine']}: {r.get('missing') or r.get('failed')}")
        for shape, why in r.get("failed_shapes", {}).items():
            print(f"  {r['engine']} {shape}: {why}")
    own = reports[0]
    if "times" not in own or not own["times"]:
        return
    print("| shape | " + " | ".join(f"{n} ms" for n in names) + " | tovlex / faster peer |")
    print("|---|" + "---:|" * (len(names) + 1))
    for shape in ["load", *SHAPES]:
        if not any(shape in r["times"] for r in reports):
            continue
        cells = []
        for r in reports:
            t = r["times"].get(shape)
            cells.append("-" if t is None else f"{t * 1000:,.1f}")
        peers = [r["times"][shape] for r in reports[1:]
                 if shape in r["times"] and not r["engine"].startswith("tovlex")]
        ratio = f"{own['times'][shape] / min(peers):.2f}" if peers and shape in own["times"] else "-"
        print(f"| {shape} | " + " | ".join(cells) + f" | {ratio} |")
    by_name = {r["engine"]: r for r in reports}
    if "tovlex" in by_name and "tovlex_disk" in by_name:
        memory, disk = by_name["tovlex"]["times"], by_name["tovlex_disk"]["times"]
        print("| shape | memory ms | disk ms | disk / memory |")
        print("|---|---:|---:|---:|")
        for shape in SHAPES:
            if shape in memory and shape in disk:
                print(f"| {shape} | {memory[shape] * 1000:,.1f} | {disk[shape] * 1000:,.1f} | "
                      f"{disk[shape] / memory[shape]:.2f} |")
    if any("memory_mb" in r for r in reports):
        print("| engine | peak resident through the load MB | resident after the load MB | peak resident answering MB |")
        print("|---|---:|---:|---:|")
        for n, r in zip(names, reports):
            m = r.get("memory_mb", {})
            print(f"| {n} | " + " | ".join("-" if m.get(k) is None else f"{m[k]:,.1f}"
                                          for k in ("peak_through_load", "after_load", "peak_answering")) + " |")
    for shape in SHAPES:
        answers = {r["engine"]: r["answers"].get(shape) for r in reports if shape in r["answers"]}
        if len({json.dumps(a) for a in answers.values()}) > 1:
            print(f"DIFF {shape}: {answers}")
    print("answers equal" if all(
        len({json.dumps(r["answers"].get(s)) for r in reports if s in r["answers"]}) <= 1 for s in SHAPES)
        else "ANSWERS DIFFER")


if __name__ == "__main__":
    main()
