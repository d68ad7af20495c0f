"""One expansion with conditions on both of its ends: the start's conditions are judged on the
start, the far end's on each node reached, and every answer is the one a plain evaluation in
Python of the same graph gives, on memory, mapped and disk graphs. The graph holds bulk-loaded
persons (typed columns) and persons written one by one after it (on the disk graph after a save):
a NaN score, a text score, a missing age or score, a float age, self loops and parallel
relationships."""

import math
import random

import pandas as pd
import pytest

import tovlex

source = random.Random(8821)
BULK = [(i, f"p{i}", 18 + source.randrange(40), round(source.random() * 100, 2)) for i in range(60)]
# Written one by one: (id, properties); a property left out is missing on the node.
LATER = [
    (100, {"name": "p100", "age": 25, "score": float("nan")}),
    (101, {"name": "p101", "age": 30.0, "score": "high"}),
    (102, {"name": "q102", "score": 75.5}),
    (103, {"name": "p103", "age": 22}),
    (104, {"age": 40, "score": -0.0}),
]
NODES = {i: {"name": n, "age": a, "score": s} for i, n, a, s in BULK}
NODES.update({i: dict(p) for i, p in LATER})
BULK_FOLLOWS = sorted({(source.randrange(60), source.randrange(60)) for _ in range(300)} | {(3, 3), (7, 7)})
# Parallel to bulk ones, self loops, and relationships of the later persons.
LATER_FOLLOWS = [BULK_FOLLOWS[0], BULK_FOLLOWS[5], (7, 7), (100, 101), (101, 100), (102, 102), (103, 0),
                 (0, 103), (104, 102), (5, 104), (101, 3), (100, 100)]
FOLLOWS = BULK_FOLLOWS + LATER_FOLLOWS


@pytest.fixture(scope="module", params=["memory", "mapped", "disk"])
def g(request, tmp_path_factory):
    """The bulk load; on disk saved, closed and opened again; then the later writes."""
    path = str(tmp_path_factory.mktemp("both_ends") / "graph") if request.param == "disk" else None
    g = tovlex.KnowledgeGraph(storage=request.param, path=path) if path else tovlex.KnowledgeGraph(storage=request.param)
    g.add_nodes(pd.DataFrame(BULK, columns=["id", "name", "age", "score"]), "Person", "id")
    g.add_relationships(pd.DataFrame(BULK_FOLLOWS, columns=["src", "dst"]), "FOLLOWS", "Person", "src",
                        "Person", "dst")
    if path:
        g.save(path)
        g.close()
        g = tovlex.open(path, storage="disk")
    for i, props in LATER:
        g.cypher("CREATE (p:Person {id: $id}) SET p += $props",
                 params={"id": i, "props": {k: v for k, v in props.items() if not (isinstance(v, float) and math.isnan(v))}})
        if any(isinstance(v, float) and math.isnan(v) for v in props.values()):
            g.cypher("MATCH (p:Person {id: $id}) SET p.score = 0.0 / 0.0", params={"id": i})
    g.cypher("UNWIND $es AS e MATCH (a:Person {id: e[0]}), (b:Person {id: e[1]}) CREATE (a)-[:FOLLOWS]->(b)",
             params={"es": [list(e) for e in LATER_FOLLOWS]})
    yield g
    if path:
        g.close()


def number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def cmp(op, c):
    """A comparison of a property with the number `c` as a WHERE judges it: a missing value, a
    text and NaN never pass."""
    ops = {"<": lambda v: v < c, "<=": lambda v: v <= c, ">": lambda v: v > c, ">=": lambda v: v >= c,
           "=": lambda v: v == c}
    return lambda v: number(v) and not (isinstance(v, float) and math.isnan(v)) and ops[op](v)


def prefix(p):
    return lambda v: isinstance(v, str) and v.startswith(p)


def among(values):
    return lambda v: number(v) and any(v == x for x in values)


def holds(tests, node):
    return all(test(NODES[node].get(key)) for key, test in tests)


# (WHERE text, tests of a, tests of b): each test a (property, predicate of its value).
CONDITIONS = [
    ("a.age < 30 AND b.score > 50.0", [("age", cmp("<", 30))], [("score", cmp(">", 50.0))]),
    ("a.age >= 25 AND b.score <= 10", [("age", cmp(">=", 25))], [("score", cmp("<=", 10))]),
    ("a.age = 30 AND b.name STARTS WITH 'p1'", [("age", cmp("=", 30))], [("name", prefix("p1"))]),
    ("a.age IN [22, 25, 30] AND b.score < 50", [("age", among([22, 25, 30]))], [("score", cmp("<", 50))]),
    ("a.score > 90.0 AND b.age > 20 AND b.age < 40", [("score", cmp(">", 90.0))],
     [("age", cmp(">", 20)), ("age", cmp("<", 40))]),
    ("a.name STARTS WITH 'p2' AND b.score >= 0.0", [("name", prefix("p2"))], [("score", cmp(">=", 0.0))]),
    ("b.score > 99.0 AND a.age < 20", [("age", cmp("<", 20))], [("score", cmp(">", 99.0))]),
    ("a.age > 100 AND b.score > 0", [("age", cmp(">", 100))], [("score", cmp(">", 0))]),
]
DIRECTIONS = ["->", "<-", "-"]


def matches(direction, a_tests, b_tests):
    """The (a, b) pairs of MATCH (a)-[:FOLLOWS]-(b) in `direction`, one per relationship walked
    (a self loop once in an undirected pattern)."""
    out = []
    for s, t in FOLLOWS:
        walks = {"->": [(s, t)], "<-": [(t, s)], "-": [(s, t)] if s == t else [(s, t), (t, s)]}[direction]
        out += [(a, b) for a, b in walks if holds(a_tests, a) and holds(b_tests, b)]
    return out


def pattern(direction):
    left, right = {"->": ("-", "->"), "<-": ("<-", "-"), "-": ("-", "-")}[direction]
    return f"MATCH (a:Person){left}[:FOLLOWS]{right}(b:Person)"


@pytest.mark.parametrize("direction", DIRECTIONS)
@pytest.mark.parametrize("where,a_tests,b_tests", CONDITIONS, ids=[c[0] for c in CONDITIONS])
def test_counted_expansions_with_conditions_on_both_ends(g, direction, where, a_tests, b_tests):
    query = f"{pattern(direction)} WHERE {where} RETURN count(*) AS n"
    assert g.cypher(query).to_list() == [{"n": len(matches(direction, a_tests, b_tests))}]


@pytest.mark.parametrize("direction", DIRECTIONS)
@pytest.mark.parametrize("where,a_tests,b_tests", CONDITIONS[:4], ids=[c[0] for c in CONDITIONS[:4]])
def test_rows_and_groups_of_expansions_with_conditions_on_both_ends(g, direction, where, a_tests, b_tests):
    found = matches(direction, a_tests, b_tests)
    rows = g.cypher(f"{pattern(direction)} WHERE {where} RETURN a.id AS a, b.id AS b").to_list()
    assert sorted((r["a"], r["b"]) for r in rows) == sorted(found)
    per_start = {}
    for a, _ in found:
        per_start[a] = per_start.get(a, 0) + 1
    grouped = g.cypher(f"{pattern(direction)} WHERE {where} RETURN a.id AS a, count(*) AS n").to_list()
    assert {r["a"]: r["n"] for r in grouped} == per_start
    # Each start's count of far ends, as a COUNT subquery written out.
    counted = g.cypher(f"MATCH (a:Person) WHERE {where.split(' AND b.')[0]} "
                       f"RETURN a.id AS a, COUNT {{ {pattern(direction)[6:]} WHERE b.{where.split(' AND b.')[1]} }} AS n")
    assert {r["a"]: r["n"] for r in counted.to_list() if r["n"]} == per_start


@pytest.mark.parametrize("direction", ["->", "<-"])
@pytest.mark.parametrize("start,keep", [("a.id < 10", lambda i: i < 10), ("a.id >= 55", lambda i: i >= 55),
                                        ("a.age = 30", lambda i: NODES[i].get("age") == 30),
                                        ("a.id > 99", lambda i: i > 99)])
def test_folds_over_the_neighbours_of_a_filtered_start(g, direction, start, keep):
    """Few starts among many far ends: the far ends' values folded per start."""
    ages = {}
    for s, t in FOLLOWS:
        a, b = (s, t) if direction == "->" else (t, s)
        if keep(a):
            ages.setdefault(a, []).append(NODES[b].get("age"))
    query = (f"{pattern(direction)} WHERE {start} RETURN a.id AS id, count(*) AS n, avg(b.age) AS mean, "
             "sum(b.age) AS total, min(b.age) AS low, max(b.age) AS high ORDER BY id")
    got = g.cypher(query).to_list()
    assert [r["id"] for r in got] == sorted(ages)
    for r in got:
        values = [v for v in ages[r["id"]] if v is not None]
        assert r["n"] == len(ages[r["id"]])
        assert r["total"] == sum(values)
        assert r["low"] == (min(values) if values else None)
        assert r["high"] == (max(values) if values else None)
        assert r["mean"] == (pytest.approx(sum(values) / len(values)) if values else None)


NUMBERS = pd.DataFrame({
    "id": list(range(12)),
    "n": [-3, -1, 0, 0, 1, 2, 5, 9, 2**53 + 1, -(2**62), 7, 7],
    "x": [-0.0, 0.0, 0.5, -1.5, float("nan"), None, 2.0, 1e300, -1e-300, 3.25, None, 2.0],
})


@pytest.fixture(scope="module", params=["memory", "mapped", "disk", "disk reopened"])
def numbers(request, tmp_path_factory):
    """On "disk reopened" the cells are read from the saved columns, and a node added since the
    save is read from its own row."""
    path = str(tmp_path_factory.mktemp("numbers") / "graph")
    if request.param.startswith("disk"):
        k = tovlex.KnowledgeGraph(storage="disk", path=path)
    else:
        k = tovlex.KnowledgeGraph(storage=request.param)
    k.add_nodes(NUMBERS, "T", "id")
    if request.param == "disk reopened":
        k.save(path)
        k.close()
        k = tovlex.open(path, storage="disk")
        k.cypher("CREATE (:T {id: 12, n: 3, x: 0.25}), (:T {id: 13, x: 7.5})")
    yield k
    if request.param.startswith("disk"):
        k.close()


@pytest.mark.parametrize("where,test", [
    ("t.n > 0", lambda n, x: number(n) and n > 0),
    ("t.n >= 0 AND t.n < 7", lambda n, x: number(n) and 0 <= n < 7),
    ("t.n <= -1", lambda n, x: number(n) and n <= -1),
    ("t.n > 9007199254740992", lambda n, x: number(n) and n > 2**53),
    ("t.n < 1.5", lambda n, x: number(n) and n < 1.5),
    ("t.x > 0.0", lambda n, x: cmp(">", 0.0)(x)),
    ("t.x >= 0.0", lambda n, x: cmp(">=", 0.0)(x)),
    ("t.x <= -0.0", lambda n, x: cmp("<=", 0.0)(x)),
    ("t.x > -1.0 AND t.x <= 2.0", lambda n, x: cmp(">", -1.0)(x) and cmp("<=", 2.0)(x)),
    ("t.x < 2", lambda n, x: cmp("<", 2)(x)),
    ("t.x > 1.0e299", lambda n, x: cmp(">", 1e299)(x)),
])
def test_number_column_comparisons(numbers, where, test):
    """Comparisons decided on the cells of integer and float columns: nulls, NaN, both zeros,
    integers past a float's precision and bounds of the other number kind."""
    stored = {r["id"]: (r["n"], r["x"]) for r in numbers.cypher("MATCH (t:T) RETURN t.id AS id, t.n AS n, t.x AS x").to_list()}
    want = sorted(i for i, (n, x) in stored.items() if test(n, x))
    got = sorted(r["id"] for r in numbers.cypher(f"MATCH (t:T) WHERE {where} RETURN t.id AS id").to_list())
    assert got == want
    assert numbers.cypher(f"MATCH (t:T) WHERE {where} RETURN count(*) AS n").to_list() == [{"n": len(want)}]


# A graph large enough that the walks from many starts reach more nodes than the graph holds,
# changed after the bulk load (on disk after a save): persons and relationships deleted, the
# tested properties set anew (a number, a null, a text), persons and relationships added.
WIDE = 1500
wide_source = random.Random(4417)
WIDE_NODES = {i: {"age": 18 + wide_source.randrange(50), "score": round(wide_source.random() * 100, 2)}
              for i in range(WIDE)}
WIDE_BULK = sorted({(wide_source.randrange(WIDE), wide_source.randrange(WIDE)) for _ in range(12 * WIDE)}
                   | {(9, 9), (40, 40)})
WIDE_GONE_NODES = [11, 500, 1499]
WIDE_GONE_EDGES = WIDE_BULK[::97]
WIDE_SETS = [(3, "score", 99.5), (4, "age", 18), (5, "score", None), (6, "age", "young"), (7, "score", 12.0)]
WIDE_NEW_NODES = {2000: {"age": 18, "score": 99.9}, 2001: {"age": 70, "score": float("nan")}, 2002: {"age": 19}}
WIDE_NEW_EDGES = [(2000, 2000), (2000, 3), (3, 2000), (2002, 2001), (2001, 2000), (4, 2000), (2000, 4), (4, 4)]


def wide_model():
    nodes = {i: dict(p) for i, p in WIDE_NODES.items() if i not in WIDE_GONE_NODES}
    for i, key, value in WIDE_SETS:
        if value is None:
            nodes[i].pop(key, None)
        else:
            nodes[i][key] = value
    nodes.update({i: dict(p) for i, p in WIDE_NEW_NODES.items()})
    gone = set(WIDE_GONE_EDGES)
    edges = [e for e in WIDE_BULK if e not in gone and e[0] in nodes and e[1] in nodes] + WIDE_NEW_EDGES
    return nodes, edges


@pytest.fixture(scope="module", params=["memory", "mapped", "disk"])
def wide(request, tmp_path_factory):
    path = str(tmp_path_factory.mktemp("wide") / "graph") if request.param == "disk" else None
    k = tovlex.KnowledgeGraph(storage=request.param, path=path) if path else tovlex.KnowledgeGraph(storage=request.param)
    k.add_nodes(pd.DataFrame([(i, p["age"], p["score"]) for i, p in WIDE_NODES.items()], columns=["id", "age", "score"]),
                "Person", "id")
    k.add_relationships(pd.DataFrame(WIDE_BULK, columns=["src", "dst"]), "FOLLOWS", "Person", "src", "Person", "dst")
    if path:
        k.save(path)
        k.close()
        k = tovlex.open(path, storage="disk")
    k.cypher("UNWIND $es AS e MATCH (a:Person {id: e[0]})-[r:FOLLOWS]->(b:Person {id: e[1]}) DELETE r",
             params={"es": [list(e) for e in WIDE_GONE_EDGES]})
    k.cypher("MATCH (p:Person) WHERE p.id IN $ids DETACH DELETE p", params={"ids": WIDE_GONE_NODES})
    for i, key, value in WIDE_SETS:
        k.cypher(f"MATCH (p:Person {{id: $id}}) SET p.{key} = $v", params={"id": i, "v": value})
    for i, props in WIDE_NEW_NODES.items():
        k.cypher("CREATE (p:Person {id: $id}) SET p += $props",
                 params={"id": i, "props": {key: v for key, v in props.items() if not (isinstance(v, float) and math.isnan(v))}})
    k.cypher("MATCH (p:Person {id: 2001}) SET p.score = 0.0 / 0.0")
    k.cypher("UNWIND $es AS e MATCH (a:Person {id: e[0]}), (b:Person {id: e[1]}) CREATE (a)-[:FOLLOWS]->(b)",
             params={"es": [list(e) for e in WIDE_NEW_EDGES]})
    yield k
    if path:
        k.close()


def wide_pairs(direction, edges):
    for s, t in edges:
        yield from {"->": [(s, t)], "<-": [(t, s)], "-": [(s, t)] if s == t else [(s, t), (t, s)]}[direction]


WIDE_CONDITIONS = [
    ("a.age < 20 AND b.score > 99.0", lambda a: cmp("<", 20)(a.get("age")), lambda b: cmp(">", 99.0)(b.get("score"))),
    ("a.age < 30 AND b.score > 50.0", lambda a: cmp("<", 30)(a.get("age")), lambda b: cmp(">", 50.0)(b.get("score"))),
    ("a.age >= 60 AND b.age = 18", lambda a: cmp(">=", 60)(a.get("age")), lambda b: cmp("=", 18)(b.get("age"))),
    ("a.score <= 5 AND b.score >= 95", lambda a: cmp("<=", 5)(a.get("score")), lambda b: cmp(">=", 95)(b.get("score"))),
]


@pytest.mark.parametrize("direction", DIRECTIONS)
@pytest.mark.parametrize("where,a_test,b_test", WIDE_CONDITIONS, ids=[c[0] for c in WIDE_CONDITIONS])
def test_counted_expansions_over_a_changed_graph(wide, direction, where, a_test, b_test):
    """Counts of expansions from many starts, over relationships and persons deleted, added and
    set anew since the load, against a plain count over the changed graph."""
    nodes, edges = wide_model()
    want = sum(1 for a, b in wide_pairs(direction, edges) if a_test(nodes[a]) and b_test(nodes[b]))
    assert wide.cypher(f"{pattern(direction)} WHERE {where} RETURN count(*) AS n").to_list() == [{"n": want}]
    # The same again: a statement after one that has walked the graph answers alike.
    assert wide.cypher(f"{pattern(direction)} WHERE {where} RETURN count(*) AS n").to_list() == [{"n": want}]


@pytest.mark.parametrize("direction", DIRECTIONS)
def test_counted_expansion_back_to_its_start(wide, direction):
    """One variable at both ends: only the self loops of the starts that pass count."""
    nodes, edges = wide_model()
    left, right = {"->": ("-", "->"), "<-": ("<-", "-"), "-": ("-", "-")}[direction]
    want = sum(1 for s, t in edges if s == t and cmp("<", 30)(nodes[s].get("age")))
    got = wide.cypher(f"MATCH (a:Person){left}[:FOLLOWS]{right}(a) WHERE a.age < 30 RETURN count(*) AS n").to_list()
    assert got == [{"n": want}]


@pytest.mark.parametrize("start,keep", [("a.id < 700", lambda i, p: i < 700),
                                        ("a.age < 25", lambda i, p: cmp("<", 25)(p.get("age")))])
@pytest.mark.parametrize("far,far_test", [("b.age = 18", lambda p: cmp("=", 18)(p.get("age"))),
                                          ("b.score > 90.0", lambda p: cmp(">", 90.0)(p.get("score")))])
def test_optional_expansion_counts_per_start(wide, start, keep, far, far_test):
    """OPTIONAL MATCH from a filtered start: every start counted once at least, and each far end
    that passes once per relationship."""
    nodes, edges = wide_model()
    starts = [i for i, p in nodes.items() if keep(i, p)]
    followed = sum(1 for s, t in edges if s in set(starts) and far_test(nodes[t]))
    without = sum(1 for i in starts if not any(s == i and far_test(nodes[t]) for s, t in edges))
    got = wide.cypher(f"MATCH (a:Person) WHERE {start} OPTIONAL MATCH (a)-[:FOLLOWS]->(b:Person) WHERE {far} "
                      "RETURN count(a) AS persons, count(b) AS followed").to_list()
    assert got == [{"persons": followed + without, "followed": followed}]


# A graph large enough that the starts of one statement are cut into several chunks, written to
# after the bulk load (on disk after a save and a reopening): relationships deleted and added
# (self loops, a second relationship between one pair, one between a bulk and a new person), the
# tested properties set anew (a number of the other kind, a null, a text, NaN) and persons added.
BIG = 20000
big_source = random.Random(6203)
BIG_NODES = {i: {"age": 18 + big_source.randrange(50), "score": round(big_source.random() * 100, 2),
                 "name": f"n{big_source.randrange(1000)}"} for i in range(BIG)}
BIG_BULK = sorted({(big_source.randrange(BIG), big_source.randrange(BIG)) for _ in range(5 * BIG)}
                  | {(i, i) for i in range(0, BIG, 997)})
BIG_GONE_EDGES = BIG_BULK[::211]
BIG_SETS = [(i, "score", v) for i, v in zip(range(1, BIG, 1901), [99.9, None, "x", float("nan"), 51, -1.5, 50.0, 99.0,
                                                                   None, 75.25, 12])] + \
           [(i, "age", v) for i, v in zip(range(2, BIG, 2203), [18, None, "young", 29.5, 30, 19, 70, 18.0, 25])]
BIG_NEW_NODES = {30000: {"age": 18, "score": 99.5, "name": "n1"}, 30001: {"age": 19}, 30002: {"score": 60.0}}
BIG_NEW_EDGES = [(30000, 30000), (30000, 30000), (30001, 30000), (30000, 5), (5, 30000), (30002, 30001),
                 BIG_BULK[1], BIG_BULK[2], (7, 7)]


def big_model():
    nodes = {i: dict(p) for i, p in BIG_NODES.items()}
    for i, key, value in BIG_SETS:
        if value is None:
            nodes[i].pop(key, None)
        else:
            nodes[i][key] = value
    nodes.update({i: dict(p) for i, p in BIG_NEW_NODES.items()})
    gone = set(BIG_GONE_EDGES)
    return nodes, [e for e in BIG_BULK if e not in gone] + BIG_NEW_EDGES


def set_property(k, node, key, value):
    if isinstance(value, float) and math.isnan(value):
        k.cypher(f"MATCH (p:Person {{id: $id}}) SET p.{key} = 0.0 / 0.0", params={"id": node})
    else:
        k.cypher(f"MATCH (p:Person {{id: $id}}) SET p.{key} = $v", params={"id": node, "v": value})


@pytest.fixture(scope="module", params=["memory", "mapped", "disk"])
def big(request, tmp_path_factory):
    path = str(tmp_path_factory.mktemp("big") / "graph") if request.param == "disk" else None
    k = tovlex.KnowledgeGraph(storage=request.param, path=path) if path else tovlex.KnowledgeGraph(storage=request.param)
    k.add_nodes(pd.DataFrame([(i, p["age"], p["score"], p["name"]) for i, p in BIG_NODES.items()],
                             columns=["id", "age", "score", "name"]), "Person", "id")
    k.add_relationships(pd.DataFrame(BIG_BULK, columns=["src", "dst"]), "FOLLOWS", "Person", "src", "Person", "dst")
    if path:
        k.save(path)
        k.close()
        k = tovlex.open(path, storage="disk")
    k.cypher("UNWIND $es AS e MATCH (a:Person {id: e[0]})-[r:FOLLOWS]->(b:Person {id: e[1]}) DELETE r",
             params={"es": [list(e) for e in BIG_GONE_EDGES]})
    for i, key, value in BIG_SETS:
        set_property(k, i, key, value)
    for i, props in BIG_NEW_NODES.items():
        k.cypher("CREATE (p:Person {id: $id}) SET p += $props", params={"id": i, "props": props})
    k.cypher("UNWIND $es AS e MATCH (a:Person {id: e[0]}), (b:Person {id: e[1]}) CREATE (a)-[:FOLLOWS]->(b)",
             params={"es": [list(e) for e in BIG_NEW_EDGES]})
    yield k
    if path:
        k.close()


def big_text(v):
    return isinstance(v, str)


# (WHERE, test of a's properties, test of b's, how the count is written)
BIG_CONDITIONS = [
    ("a.age < 20 AND b.score > 99.0", lambda a: cmp("<", 20)(a.get("age")), lambda b: cmp(">", 99.0)(b.get("score"))),
    ("a.age < 30 AND b.score > 50.0", lambda a: cmp("<", 30)(a.get("age")), lambda b: cmp(">", 50.0)(b.get("score"))),
    ("a.age >= 60 AND b.age = 18", lambda a: cmp(">=", 60)(a.get("age")), lambda b: cmp("=", 18)(b.get("age"))),
    ("a.score <= 5 AND b.score >= 95", lambda a: cmp("<=", 5)(a.get("score")), lambda b: cmp(">=", 95)(b.get("score"))),
    ("a.age IN [18, 19, 30] AND b.name STARTS WITH 'n1'", lambda a: among([18, 19, 30])(a.get("age")),
     lambda b: prefix("n1")(b.get("name"))),
    ("a.score > 10.5 AND a.score < 20 AND b.age > 60", lambda a: cmp(">", 10.5)(a.get("score")) and cmp("<", 20)(a.get("score")),
     lambda b: cmp(">", 60)(b.get("age"))),
    ("a.name = 'n7' AND b.age <= 40", lambda a: a.get("name") == "n7", lambda b: cmp("<=", 40)(b.get("age"))),
    ("b.score < 1", lambda a: True, lambda b: cmp("<", 1)(b.get("score"))),
    ("a.age > 66", lambda a: cmp(">", 66)(a.get("age")), lambda b: True),
]


@pytest.mark.parametrize("parallel", [False, True], ids=["serial", "parallel"])
@pytest.mark.parametrize("direction", DIRECTIONS)
@pytest.mark.parametrize("where,a_test,b_test", BIG_CONDITIONS, ids=[c[0] for c in BIG_CONDITIONS])
def test_counted_expansions_over_many_starts(big, parallel, direction, where, a_test, b_test):
    """Thousands of starts (several chunks with parallel=True), changed since the load, against a
    plain count; count(*), count(b) and count(r) alike."""
    nodes, edges = big_model()
    want = sum(1 for a, b in wide_pairs(direction, edges) if a_test(nodes[a]) and b_test(nodes[b]))
    left, right = {"->": ("-", "->"), "<-": ("<-", "-"), "-": ("-", "-")}[direction]
    for counted in ["count(*)", "count(b)", "count(r)"]:
        query = f"MATCH (a:Person){left}[r:FOLLOWS]{right}(b:Person) WHERE {where} RETURN {counted} AS n"
        assert big.cypher(query, parallel=parallel).to_list() == [{"n": want}], counted


@pytest.mark.parametrize("parallel", [False, True], ids=["serial", "parallel"])
def test_a_failing_condition_fails_alike_on_every_road(big, parallel):
    """A condition that fails on some rows fails the statement, with the text the plain match gives."""
    query = "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WHERE a.age < 30 AND b.age / (b.age - b.age) > 1 RETURN count(*) AS n"
    with pytest.raises(Exception) as plain:
        big.cypher(query, disable_optimizer=True)
    with pytest.raises(Exception) as got:
        big.cypher(query, parallel=parallel)
    assert str(got.value) == str(plain.value)


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_counts_follow_each_write(tmp_path, storage):
    """A count after a relationship is added, a property set and a relationship deleted answers
    for the graph as it is then, not as an earlier count read it."""
    path = str(tmp_path / "graph")
    k = tovlex.KnowledgeGraph(storage=storage, path=path) if storage == "disk" else tovlex.KnowledgeGraph(storage=storage)
    k.add_nodes(pd.DataFrame([(i, 20 + i % 20, float(i % 100)) for i in range(3000)], columns=["id", "age", "score"]),
                "Person", "id")
    k.add_relationships(pd.DataFrame([(i, (i * 7 + 1) % 3000) for i in range(3000)] +
                                     [(i, (i * 13 + 5) % 3000) for i in range(3000)], columns=["src", "dst"]),
                        "FOLLOWS", "Person", "src", "Person", "dst")
    query = "MATCH (a:Person)-[:FOLLOWS]->(b:Person) WHERE a.age < 30 AND b.score >= 50.0 RETURN count(*) AS n"

    def plain():
        return k.cypher(query, disable_optimizer=True).to_list()[0]["n"]

    first = plain()
    assert k.cypher(query).to_list() == [{"n": first}]
    k.cypher("MATCH (a:Person {id: 0}), (b:Person {id: 99}) CREATE (a)-[:FOLLOWS]->(b)")
    assert k.cypher(query).to_list() == [{"n": first + 1}] == [{"n": plain()}]
    k.cypher("MATCH (b:Person {id: 99}) SET b.score = 1.0")
    assert k.cypher(query, parallel=True).to_list() == [{"n": plain()}]
    k.cypher("MATCH (a:Person {id: 0})-[r:FOLLOWS]->() DELETE r")
    assert k.cypher(query).to_list() == [{"n": plain()}]
    # Within a transaction a count reads the transaction's own writes; after a rollback they are gone.
    before = plain()
    tx = k.begin()
    tx.cypher("MATCH (a:Person {id: 0}), (b:Person) WHERE b.id IN [98, 97] CREATE (a)-[:FOLLOWS]->(b)")
    assert tx.cypher(query).to_list() == [{"n": before + 2}]
    tx.rollback()
    assert k.cypher(query).to_list() == [{"n": before}]
    if storage == "disk":
        k.close()
