"""tovlex against the engines a user would pick instead, on one seeded social graph.

Each engine runs in a process of its own (so its peak memory is its own), generates the same
graph from the same seed, loads it the way that engine's users load data, and answers the same
questions. The parent prints one table: per question the time of every engine, tovlex's time
divided by each peer's (above 1 means tovlex is slower), and each engine's peak memory. A ratio
is printed only when that peer gave the same answer as tovlex; otherwise the cell says DIFF and
the differing answers are listed under the table.

Peers: Kùzu (PyPI `kuzu`) and ladybug (PyPI `ladybug`, which speaks Kùzu's Python API) for every
question; NetworkX and igraph for loading and the traversal counts (1-hop, 2-hop, a city's
residents' friends, most-followed), which is what they are for. A peer that is not installed is shown as n/a.

    PYTHONPATH=build/<dir>/pkg python bench/python/peer_bench.py [--scale 100000] [--repeat 3]

Times are wall-clock on a possibly shared machine: compare ratios, not absolute numbers.
"""

import argparse
import csv
import decimal
import gc
import json
import os
import platform
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_timing  # noqa: E402
import social_graph  # noqa: E402
from proc_memory import reset_peak_rss, rss_kib  # noqa: E402

ENGINES = ["tovlex", "kuzu", "ladybug", "networkx", "igraph"]
LOOKUPS = 200     # point lookups per timed batch
ROUND_TRIPS = 1000  # one-value point lookups per timed batch: the cost of one call from Python
ANCHORED = 200    # persons whose KNOWS in-relationships are counted from an unlabelled anchor
ONE_HOP = 200     # persons whose friends are counted
TWO_HOP = 50      # persons whose friends-of-friends are counted
TWO_MATCH = 20    # cities whose residents' friends are counted, through three MATCH clauses
TOP_K = 10
AGE_LOW, AGE_HIGH = 30, 40

# (key, label). Each engine implements the subset it applies to.
QUESTIONS = [
    ("load", "load graph"),
    ("lookup", f"point lookup x{LOOKUPS}"),
    ("round_trip", f"one-value lookup x{ROUND_TRIPS}"),
    ("one_hop", f"1-hop count x{ONE_HOP}"),
    ("two_hop", f"2-hop distinct count x{TWO_HOP}"),
    ("two_match", f"residents' friends, 3 MATCH x{TWO_MATCH}"),
    ("aggregate", "filtered aggregation"),
    ("aggregate_plain", "filtered aggregation, optimizer off"),
    ("filtered_count", "filtered count, two columns"),
    ("scan_aggregate", "sum/min/max/avg of one type"),
    # The same two with tovlex's `parallel` option (the peers run on all their threads by
    # default, so theirs are the rows above run again).
    ("filtered_count_parallel", "filtered count, tovlex parallel"),
    ("scan_aggregate_parallel", "sum/min/max/avg, tovlex parallel"),
    ("hop_average", "average over one hop, top 5"),
    ("hop_aggregates", "sum/min/max/count over one hop"),
    ("top_k", f"top-{TOP_K} most followed"),
    ("top_k_subquery", f"top-{TOP_K} most followed, COUNT subquery"),
    ("count_persons", "count of one node type"),
    ("count_knows", "count of one relationship type"),
    ("count_node_types", "counts per node type"),
    ("count_rel_types", "counts per relationship type"),
    ("count_anchored", f"anchored count x{ANCHORED}"),
]

# The Cypher both graph databases run; the texts differ only where the dialects do.
Q_LOOKUP = "MATCH (p:Person {id: $id}) RETURN p.name AS name, p.age AS age"
# The smallest useful call: one value of one node found by its id.
Q_ROUND_TRIP = "MATCH (p:Person {id: $id}) RETURN p.age"
Q_ONE_HOP = "MATCH (p:Person {id: $id})-[:KNOWS]->(f:Person) RETURN count(f) AS n"
Q_TWO_HOP = ("MATCH (p:Person {id: $id})-[:KNOWS]->(:Person)-[:KNOWS]->(f:Person) "
             "RETURN count(DISTINCT f) AS n")
# Written in the slow order: the first MATCH fixes the city, the second starts at the persons.
Q_TWO_MATCH = ("MATCH (c:City {id: $c}) MATCH (p:Person)-[:LIVES_IN]->(c) "
               "MATCH (p)-[:KNOWS]->(f) RETURN count(DISTINCT f) AS n")
Q_AGGREGATE = (f"MATCH (p:Person)-[:LIVES_IN]->(c:City) "
               f"WHERE p.age >= {AGE_LOW} AND p.age < {AGE_HIGH} "
               "RETURN c.country AS country, count(*) AS n, avg(p.age) AS mean_age "
               "ORDER BY country")
# One node type's columns compared with constants, then counted or folded.
Q_FILTERED_COUNT = "MATCH (p:Person) WHERE p.age > 40 AND p.score < 0.5 RETURN count(*) AS n"
Q_SCAN_AGGREGATE = ("MATCH (p:Person) WHERE p.score >= 0.25 RETURN sum(p.age) AS s, min(p.score) AS lo, "
                    "max(p.age) AS hi, avg(p.score) AS m")
# Aggregates of the persons' columns grouped by the city one hop away.
Q_HOP_AVERAGE = ("MATCH (p:Person)-[:LIVES_IN]->(c:City) RETURN c.id AS id, avg(p.age) AS a "
                 "ORDER BY a DESC, id LIMIT 5")
Q_HOP_AGGREGATES = ("MATCH (p:Person)-[:LIVES_IN]->(c:City) RETURN c.id AS id, sum(p.age) AS s, "
                    "min(p.age) AS lo, max(p.score) AS hi, count(p.score) AS n ORDER BY id")
# Questions answered from stored counts.
Q_COUNT_PERSONS = "MATCH (p:Person) RETURN count(*)"
Q_COUNT_KNOWS = "MATCH ()-[r:KNOWS]->() RETURN count(*)"
Q_COUNT_ANCHORED = "MATCH (a)-[:KNOWS]->({id: $id}) RETURN count(a)"
Q_TOP_K = ("MATCH (:Person)-[:KNOWS]->(p:Person) RETURN p.id AS id, count(*) AS followers "
           f"ORDER BY followers DESC, id LIMIT {TOP_K}")
# The same question as one count per person (KNOWS joins persons only, so the far end needs no label).
Q_TOP_K_SUBQUERY = ("MATCH (p:Person) RETURN p.id AS id, COUNT { MATCH (p)<-[:KNOWS]-() } AS followers "
                    f"ORDER BY followers DESC, id LIMIT {TOP_K}")


def sample_ids(scale, seed):
    rng = random.Random(seed * 7919 + scale)
    return {
        "lookup": [rng.randrange(scale) for _ in range(LOOKUPS)],
        "one_hop": [rng.randrange(scale) for _ in range(ONE_HOP)],
        "two_hop": [rng.randrange(scale) for _ in range(TWO_HOP)],
        "two_match": [rng.randrange(max(4, scale // 100)) for _ in range(TWO_MATCH)],
        "count_anchored": [rng.randrange(scale) for _ in range(ANCHORED)],
        # Drawn last, so that the ids of the other questions stay as they were.
        "round_trip": [rng.randrange(scale) for _ in range(ROUND_TRIPS)],
    }


def canonical(value):
    """Answers as JSON-able lists; floats rounded so that summation order does not matter."""
    if isinstance(value, decimal.Decimal):
        # Kùzu and ladybug answer some sums and means as decimals.
        value = int(value) if value == value.to_integral_value() else float(value)
    if isinstance(value, float):
        return round(value, 6)
    if isinstance(value, (list, tuple)):
        return [canonical(v) for v in value]
    return value


# ---------------------------------------------------------------------------------------------
# Engines. Each has load(graph) and one method per question it answers, returning the answer.


class TovlexEngine:
    name = "tovlex"

    def __init__(self):
        import pandas
        import tovlex

        self.pd = pandas
        self.tovlex = tovlex
        self.version = tovlex.__version__
        self.kg = None

    def load(self, g):
        # tovlex's bulk path: one pandas frame per node type and per relationship type, through
        # add_nodes / add_relationships. Building the frames from the generated rows is part of
        # the load, as writing the CSV files is part of Kùzu's.
        pd = self.pd
        kg = self.kg = self.tovlex.KnowledgeGraph()
        kg.add_nodes(pd.DataFrame(g.persons, columns=["id", "name", "age", "score"]), "Person", "id")
        kg.add_nodes(pd.DataFrame(g.cities, columns=["id", "name", "country", "population"]),
                     "City", "id")
        kg.add_nodes(pd.DataFrame(g.interests, columns=["id", "name"]), "Interest", "id")
        for rel, rows, target, columns in [
            ("KNOWS", g.knows, "Person", ["src", "dst", "since"]),
            ("LIVES_IN", g.lives_in, "City", ["src", "dst"]),
            ("INTERESTED_IN", g.interested_in, "Interest", ["src", "dst"]),
        ]:
            kg.add_relationships(pd.DataFrame(rows, columns=columns), rel, "Person", "src",
                                 target, "dst")

    def load_answer(self):
        nodes = self.kg.cypher("MATCH (n) RETURN count(n) AS n").scalar()
        rels = self.kg.cypher("MATCH ()-[r]->() RETURN count(r) AS n").scalar()
        return [nodes, rels]

    def lookup(self, ids):
        out = []
        for i in ids:
            rows = self.kg.cypher(Q_LOOKUP, params={"id": i}).to_list()
            out.append([[r["name"], r["age"]] for r in rows])
        return out

    def round_trip(self, ids):
        return [self.kg.cypher(Q_ROUND_TRIP, params={"id": i}).scalar() for i in ids]

    def one_hop(self, ids):
        return [self.kg.cypher(Q_ONE_HOP, params={"id": i}).scalar() for i in ids]

    def two_hop(self, ids):
        return [self.kg.cypher(Q_TWO_HOP, params={"id": i}).scalar() for i in ids]

    def two_match(self, ids):
        return [self.kg.cypher(Q_TWO_MATCH, params={"c": i}).scalar() for i in ids]

    def aggregate(self):
        return [[r["country"], r["n"], r["mean_age"]] for r in self.kg.cypher(Q_AGGREGATE).to_list()]

    def aggregate_plain(self):
        # The same question without the planner's rewrites: what moving the WHERE into the
        # pattern buys, measured in the same process.
        result = self.kg.cypher(Q_AGGREGATE, disable_optimizer=True)
        return [[r["country"], r["n"], r["mean_age"]] for r in result.to_list()]

    def top_k(self):
        return [[r["id"], r["followers"]] for r in self.kg.cypher(Q_TOP_K).to_list()]

    def top_k_subquery(self):
        return [[r["id"], r["followers"]] for r in self.kg.cypher(Q_TOP_K_SUBQUERY).to_list()]

    def _rows(self, query, parallel=False):
        return [list(r.values()) for r in self.kg.cypher(query, parallel=parallel).to_list()]

    def filtered_count(self):
        return self._rows(Q_FILTERED_COUNT)

    def scan_aggregate(self):
        return self._rows(Q_SCAN_AGGREGATE)

    def filtered_count_parallel(self):
        return self._rows(Q_FILTERED_COUNT, parallel=True)

    def scan_aggregate_parallel(self):
        return self._rows(Q_SCAN_AGGREGATE, parallel=True)

    def hop_average(self):
        return self._rows(Q_HOP_AVERAGE)

    def hop_aggregates(self):
        return self._rows(Q_HOP_AGGREGATES)

    def count_persons(self):
        return self.kg.cypher(Q_COUNT_PERSONS).scalar()

    def count_knows(self):
        return self.kg.cypher(Q_COUNT_KNOWS).scalar()

    def count_node_types(self):
        result = self.kg.cypher("MATCH (n) RETURN n.type AS t, count(*) AS c")
        return sorted([r["t"], r["c"]] for r in result.to_list())

    def count_rel_types(self):
        result = self.kg.cypher("MATCH ()-[r]->() RETURN type(r) AS t, count(*) AS c")
        return sorted([r["t"], r["c"]] for r in result.to_list())

    def count_anchored(self, ids):
        return [self.kg.cypher(Q_COUNT_ANCHORED, params={"id": i}).scalar() for i in ids]


class KuzuEngine:
    name = "kuzu"

    def __init__(self):
        import kuzu

        self.kuzu = kuzu
        self.version = kuzu.__version__
        self.conn = None

    def _rows(self, query, params=None):
        # One execute() with parameters per statement, the API Kùzu recommends (its separate
        # prepare step is deprecated and was only about a third faster here).
        result = self.conn.execute(query, params or {})
        rows = []
        while result.has_next():
            rows.append(result.get_next())
        return rows

    # Keyword arguments of the engine's Database.
    database_options = {}

    def load(self, g):
        db = self.kuzu.Database(":memory:", **self.database_options)
        self.db = db
        self.conn = self.kuzu.Connection(db)
        c = self.conn
        c.execute("CREATE NODE TABLE Person(id INT64, name STRING, age INT64, score DOUBLE, "
                  "PRIMARY KEY (id))")
        c.execute("CREATE NODE TABLE City(id INT64, name STRING, country STRING, "
                  "population INT64, PRIMARY KEY (id))")
        c.execute("CREATE NODE TABLE Interest(id INT64, name STRING, PRIMARY KEY (id))")
        c.execute("CREATE REL TABLE KNOWS(FROM Person TO Person, since INT64)")
        c.execute("CREATE REL TABLE LIVES_IN(FROM Person TO City)")
        c.execute("CREATE REL TABLE INTERESTED_IN(FROM Person TO Interest)")
        # Kùzu's bulk path is COPY FROM a file. Its DataFrame scan rejects (or misreads) the
        # string columns of the pandas installed here, so the rows go through CSV files in a
        # scratch directory; writing them is part of the load, as the rows start in Python for
        # every engine.
        tables = [
            ("Person", [[p["id"], p["name"], p["age"], p["score"]] for p in g.persons]),
            ("City", [[c_["id"], c_["name"], c_["country"], c_["population"]] for c_ in g.cities]),
            ("Interest", [[i["id"], i["name"]] for i in g.interests]),
            ("KNOWS", g.knows),
            ("LIVES_IN", g.lives_in),
            ("INTERESTED_IN", g.interested_in),
        ]
        with tempfile.TemporaryDirectory(prefix="peer_bench_") as scratch:
            for table, rows in tables:
                path = os.path.join(scratch, table + ".csv")
                with open(path, "w", newline="") as f:
                    csv.writer(f).writerows(rows)
                c.execute(f"COPY {table} FROM '{path}' (HEADER=false)")

    def load_answer(self):
        nodes = self._rows("MATCH (n) RETURN count(n)")[0][0]
        rels = self._rows("MATCH ()-[r]->() RETURN count(r)")[0][0]
        return [nodes, rels]

    def lookup(self, ids):
        return [[list(r) for r in self._rows(Q_LOOKUP, {"id": i})] for i in ids]

    def round_trip(self, ids):
        out = []
        for i in ids:
            result = self.conn.execute(Q_ROUND_TRIP, {"id": i})
            out.append(result.get_next()[0] if result.has_next() else None)
        return out

    def one_hop(self, ids):
        return [self._rows(Q_ONE_HOP, {"id": i})[0][0] for i in ids]

    def two_hop(self, ids):
        return [self._rows(Q_TWO_HOP, {"id": i})[0][0] for i in ids]

    def two_match(self, ids):
        return [self._rows(Q_TWO_MATCH, {"c": i})[0][0] for i in ids]

    def aggregate(self):
        return [list(r) for r in self._rows(Q_AGGREGATE)]

    def top_k(self):
        return [list(r) for r in self._rows(Q_TOP_K)]

    def top_k_subquery(self):
        return [list(r) for r in self._rows(Q_TOP_K_SUBQUERY)]

    def filtered_count(self):
        return [list(r) for r in self._rows(Q_FILTERED_COUNT)]

    def scan_aggregate(self):
        return [list(r) for r in self._rows(Q_SCAN_AGGREGATE)]

    filtered_count_parallel = filtered_count
    scan_aggregate_parallel = scan_aggregate

    def hop_average(self):
        return [list(r) for r in self._rows(Q_HOP_AVERAGE)]

    def hop_aggregates(self):
        return [list(r) for r in self._rows(Q_HOP_AGGREGATES)]

    def count_persons(self):
        return self._rows(Q_COUNT_PERSONS)[0][0]

    def count_knows(self):
        return self._rows(Q_COUNT_KNOWS)[0][0]

    def count_node_types(self):
        return sorted(list(r) for r in self._rows("MATCH (n) RETURN label(n), count(*)"))

    def count_rel_types(self):
        return sorted(list(r) for r in self._rows("MATCH ()-[r]->() RETURN label(r), count(*)"))

    def count_anchored(self, ids):
        return [self._rows(Q_COUNT_ANCHORED, {"id": i})[0][0] for i in ids]


class LadybugEngine(KuzuEngine):
    """ladybug keeps Kùzu's Python API and Cypher dialect; only the module differs.

    Its columns are stored uncompressed: with compression on (its default), ladybug 0.22.0 reads
    back 0.0 for a few dozen of the 1,000,000 persons' DOUBLE scores (a different few in every
    load, from a CSV file as from a DataFrame, with and without PARALLEL=false), so its filtered
    counts and sums disagreed with the loaded rows. Uncompressed, every loaded value reads back
    as written (checked at 1,000,000 persons, 19 December 2026), as in Kùzu 0.11.3 with its
    default compression."""

    name = "ladybug"
    database_options = {"compression": False}

    def __init__(self):
        import ladybug

        self.kuzu = ladybug
        self.version = ladybug.__version__
        self.conn = None


class NetworkxEngine:
    """One DiGraph; persons are 0..n-1, so a person's KNOWS friends are its successors below n
    (LIVES_IN and INTERESTED_IN lead to cities and interests, numbered after the persons)."""

    name = "networkx"

    def __init__(self):
        import networkx

        self.nx = networkx
        self.version = networkx.__version__

    def load(self, g):
        n, nc = len(g.persons), len(g.cities)
        self.n = n
        G = self.nx.DiGraph()
        G.add_nodes_from((p["id"], {"label": "Person", "name": p["name"], "age": p["age"]})
                         for p in g.persons)
        G.add_nodes_from((n + c["id"], {"label": "City", "name": c["name"],
                                        "country": c["country"], "population": c["population"]})
                         for c in g.cities)
        G.add_nodes_from((n + nc + i["id"], {"label": "Interest", "name": i["name"]})
                         for i in g.interests)
        G.add_edges_from((a, b, {"type": "KNOWS", "since": s}) for a, b, s in g.knows)
        G.add_edges_from((a, n + c, {"type": "LIVES_IN"}) for a, c in g.lives_in)
        G.add_edges_from((a, n + nc + i, {"type": "INTERESTED_IN"}) for a, i in g.interested_in)
        self.G = G

    def load_answer(self):
        return [self.G.number_of_nodes(), self.G.number_of_edges()]

    def _friends(self, p):
        n = self.n
        return [q for q in self.G.successors(p) if q < n]

    def one_hop(self, ids):
        return [len(self._friends(p)) for p in ids]

    def two_hop(self, ids):
        out = []
        for p in ids:
            reached = set()
            for q in self._friends(p):
                reached.update(self._friends(q))
            out.append(len(reached))
        return out

    def top_k(self):
        degrees = self.G.in_degree(range(self.n))  # persons are entered only by KNOWS
        best = sorted(degrees, key=lambda kv: (-kv[1], kv[0]))[:TOP_K]
        return [[p, d] for p, d in best]


class IgraphEngine:
    """Same numbering as the NetworkX engine; attributes as vertex and edge attribute lists."""

    name = "igraph"

    def __init__(self):
        import igraph

        self.ig = igraph
        self.version = igraph.__version__

    def load(self, g):
        n, nc, ni = len(g.persons), len(g.cities), len(g.interests)
        self.n = n
        total = n + nc + ni
        edges = [(a, b) for a, b, _ in g.knows]
        edges += [(a, n + c) for a, c in g.lives_in]
        edges += [(a, n + nc + i) for a, i in g.interested_in]
        G = self.ig.Graph(n=total, edges=edges, directed=True)
        G.vs["label"] = ["Person"] * n + ["City"] * nc + ["Interest"] * ni
        G.vs["title"] = ([p["name"] for p in g.persons] + [c["name"] for c in g.cities]
                         + [i["name"] for i in g.interests])
        G.vs["age"] = [p["age"] for p in g.persons] + [None] * (nc + ni)
        G.es["type"] = (["KNOWS"] * len(g.knows) + ["LIVES_IN"] * len(g.lives_in)
                        + ["INTERESTED_IN"] * len(g.interested_in))
        G.es["since"] = [s for _, _, s in g.knows] + [None] * (len(g.lives_in) + len(g.interested_in))
        self.G = G

    def load_answer(self):
        return [self.G.vcount(), self.G.ecount()]

    def _friends(self, p):
        n = self.n
        return [q for q in self.G.neighbors(p, mode="out") if q < n]

    def one_hop(self, ids):
        return [len(self._friends(p)) for p in ids]

    def two_hop(self, ids):
        out = []
        for p in ids:
            reached = set()
            for q in self._friends(p):
                reached.update(self._friends(q))
            out.append(len(reached))
        return out

    def two_match(self, cities):
        # Only LIVES_IN relationships enter a city, so its in-neighbours are its residents.
        out = []
        for c in cities:
            reached = set()
            for p in self.G.neighbors(self.n + c, mode="in"):
                reached.update(self._friends(p))
            out.append(len(reached))
        return out

    def top_k(self):
        degrees = self.G.degree(range(self.n), mode="in")
        best = sorted(range(self.n), key=lambda p: (-degrees[p], p))[:TOP_K]
        return [[p, degrees[p]] for p in best]


ENGINE_CLASSES = {"tovlex": TovlexEngine, "kuzu": KuzuEngine, "ladybug": LadybugEngine,
                  "networkx": NetworkxEngine, "igraph": IgraphEngine}


# ---------------------------------------------------------------------------------------------
# Worker: one engine, one process.


def best_time(repeat, fn):
    return bench_timing.best_of(fn, repeat)


def loaded_engine(engine_name, scale, seed):
    """A worker's report and its engine loaded with the seeded social graph; the engine is None
    (and the report says why) when its package is missing."""
    report = {"engine": engine_name, "scale": scale, "times": {}, "answers": {}}
    try:
        engine = ENGINE_CLASSES[engine_name]()
    except ImportError as e:
        report["missing"] = str(e)
        return report, None
    report["version"] = engine.version
    engine.load(social_graph.generate(scale, seed))
    gc.collect()
    return report, engine


def run_worker(engine_name, scale, seed, repeat):
    report = {"engine": engine_name, "times": {}, "answers": {}}
    try:
        engine = ENGINE_CLASSES[engine_name]()
    except ImportError as e:
        report["missing"] = str(e)
        return report
    report["version"] = engine.version
    g = social_graph.generate(scale, seed)
    ids = sample_ids(scale, seed)
    gc.collect()
    baseline = rss_kib("VmRSS")
    peak_reset = reset_peak_rss()

    start = time.perf_counter()
    engine.load(g)
    report["times"]["load"] = time.perf_counter() - start
    report["answers"]["load"] = engine.load_answer()
    # `g` stays alive to the end, so that the memory figures measure the engine alone.

    plan = [
        ("lookup", lambda: engine.lookup(ids["lookup"])),
        ("round_trip", lambda: engine.round_trip(ids["round_trip"])),
        ("one_hop", lambda: engine.one_hop(ids["one_hop"])),
        ("two_hop", lambda: engine.two_hop(ids["two_hop"])),
        ("two_match", lambda: engine.two_match(ids["two_match"])),
        ("aggregate", lambda: engine.aggregate()),
        ("aggregate_plain", lambda: engine.aggregate_plain()),
        ("filtered_count", lambda: engine.filtered_count()),
        ("scan_aggregate", lambda: engine.scan_aggregate()),
        ("filtered_count_parallel", lambda: engine.filtered_count_parallel()),
        ("scan_aggregate_parallel", lambda: engine.scan_aggregate_parallel()),
        ("hop_average", lambda: engine.hop_average()),
        ("hop_aggregates", lambda: engine.hop_aggregates()),
        ("top_k", lambda: engine.top_k()),
        ("top_k_subquery", lambda: engine.top_k_subquery()),
        ("count_persons", lambda: engine.count_persons()),
        ("count_knows", lambda: engine.count_knows()),
        ("count_node_types", lambda: engine.count_node_types()),
        ("count_rel_types", lambda: engine.count_rel_types()),
        ("count_anchored", lambda: engine.count_anchored(ids["count_anchored"])),
    ]
    for key, fn in plan:
        if not hasattr(engine, key):
            continue
        seconds, answer = best_time(repeat, fn)
        report["times"][key] = seconds
        report["answers"][key] = canonical(answer)
    gc.collect()
    report["peak_mib"] = max(0, rss_kib("VmHWM") - baseline) / 1024
    report["peak_is_delta"] = peak_reset
    report["resident_mib"] = max(0, rss_kib("VmRSS") - baseline) / 1024
    return report


# ---------------------------------------------------------------------------------------------
# Parent: run every engine, compare answers, print the table.


def spawn(engine_name, args):
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", engine_name,
           "--scale", str(args.scale), "--seed", str(args.seed), "--repeat", str(args.repeat)]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        tail = "\n".join(proc.stderr.strip().splitlines()[-5:])
        return {"engine": engine_name, "failed": f"exit {proc.returncode}: {tail}",
                "times": {}, "answers": {}}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def fmt_time(seconds):
    if seconds is None:
        return "-"
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds < 0.001:
        return f"{seconds * 1e6:.0f} µs"
    return f"{seconds * 1000:.1f} ms"


def render_table(reports, engines):
    base = reports["tovlex"]
    peers = [e for e in engines if e != "tovlex"]
    header = ["question", "tovlex"]
    for p in peers:
        header += [p, f"tovlex/{p}"]
    rows, diffs = [], []
    for key, label in QUESTIONS:
        row = [label, fmt_time(base["times"].get(key))]
        for p in peers:
            rep = reports[p]
            t = rep["times"].get(key)
            if "missing" in rep:
                row += ["n/a", ""]
                continue
            if "failed" in rep:
                row += ["failed", ""]
                continue
            row.append(fmt_time(t))
            if t is None or key not in base["times"]:
                row.append("")
            elif rep["answers"].get(key) != base["answers"].get(key):
                row.append("DIFF")
                diffs.append((label, p, base["answers"].get(key), rep["answers"].get(key)))
            else:
                row.append(f"{base['times'][key] / t:.3g}x" if t > 0 else "")
        rows.append(row)
    for label, field in (("peak memory", "peak_mib"), ("memory at the end", "resident_mib")):
        mem = [label, f"{base.get(field, 0):.0f} MiB"]
        for p in peers:
            rep = reports[p]
            mem += [f"{rep[field]:.0f} MiB" if field in rep else "n/a", ""]
        rows.append(mem)
    widths = [max(len(r[i]) for r in [header] + rows) for i in range(len(header))]
    lines = [" | ".join(h.ljust(w) for h, w in zip(header, widths))]
    lines.append("-+-".join("-" * w for w in widths))
    for r in rows:
        lines.append(" | ".join((c.ljust(w) if i == 0 else c.rjust(w))
                                for i, (c, w) in enumerate(zip(r, widths))))
    return "\n".join(lines), diffs


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=int, default=100_000, help="persons (default 100,000)")
    parser.add_argument("--seed", type=int, default=42)
    parser.add_argument("--repeat", type=int, default=3, help="best of N for each question")
    parser.add_argument("--engines", default=",".join(ENGINES),
                        help="comma-separated subset of " + ",".join(ENGINES))
    parser.add_argument("--json", help="also write every engine's raw report to this file")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.worker:
        print(json.dumps(run_worker(args.worker, args.scale, args.seed, args.repeat)))
        return 0

    engines = [e.strip() for e in args.engines.split(",") if e.strip()]
    unknown = [e for e in engines if e not in ENGINE_CLASSES]
    if unknown or "tovlex" not in engines:
        parser.error(f"engines must include tovlex and come from {ENGINES}; got {engines}")
    # The load average says how much else ran: on a busy machine every engine slows down.
    print(f"social graph: {args.scale:,} persons, seed {args.seed}, best of {args.repeat}; "
          f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}, "
          f"Python {platform.python_version()}", flush=True)
    reports = {}
    for e in engines:
        start = time.perf_counter()
        reports[e] = spawn(e, args)
        rep = reports[e]
        status = (f"missing ({rep['missing']})" if "missing" in rep else
                  f"FAILED {rep['failed']}" if "failed" in rep else f"version {rep['version']}")
        print(f"  {e}: {status}, {time.perf_counter() - start:.0f} s", flush=True)
    if "version" not in reports["tovlex"]:
        print("tovlex did not run; nothing to compare")
        return 1
    table, diffs = render_table(reports, engines)
    print()
    print(table)
    print("\ntimes are best of the repeats for the whole batch; tovlex/peer above 1 means tovlex "
          "is slower.\nmemory: the process's peak and final RSS above its size before loading "
          "(the generated rows are already in it).")
    for label, peer, mine, theirs in diffs:
        print(f"DIFF {label}: tovlex {json.dumps(mine)[:300]}\n     {peer} {json.dumps(theirs)[:300]}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(reports, f, indent=1)
    return 1 if diffs else 0


if __name__ == "__main__":
    sys.exit(main())
