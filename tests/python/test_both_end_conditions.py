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


@pytest.fixture(scope="module", params=["memory", "mapped", "disk"])
def numbers(request, tmp_path_factory):
    if request.param == "disk":
        k = tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path_factory.mktemp("numbers") / "graph"))
    else:
        k = tovlex.KnowledgeGraph(storage=request.param)
    k.add_nodes(NUMBERS, "T", "id")
    yield k
    if request.param == "disk":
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
