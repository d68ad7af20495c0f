"""Filtered counts and aggregates over one node type read from typed columns give the plain rows.

A node type loaded from a frame keeps its Int64 and Float64 properties in typed columns, which
the fused scan compares with constants and folds without building a value per node. Every query
here runs with the optimizer (sequential and parallel) and with disable_optimizer=True; rows are
compared by repr, so that 1 and 1.0 stay apart. The graphs carry what must not be read as a
plain cell: nulls, NaN, -0.0 and infinities, a column holding ints and floats, a deleted node,
a node of another type carrying the label as a secondary label, mapped and disk storage.
"""

import math

import pandas as pd
import pytest

import tovlex

N = 400


def frame():
    rows = []
    for i in range(N):
        rows.append({
            "id": i,
            "age": 16 + (i * 37) % 70,
            # Float64 with NaN (null in the column), -0.0, an infinity and exact halves.
            "score": (float("nan") if i % 17 == 0 else -0.0 if i % 23 == 0
                      else math.inf if i == 7 else ((i * 13) % 20) / 8),
            "big": (i - N // 2) * 46116860184273879,  # near the ends of the 64-bit range
        })
    return pd.DataFrame(rows)


def build(storage, tmp_path, secondary=False):
    kwargs = {"storage": storage}
    if storage == "disk":
        kwargs["path"] = str(tmp_path / "g")
    g = tovlex.KnowledgeGraph(**kwargs)
    g.add_nodes(frame(), "Person", "id")
    # Nullable integers: a typed column with null rows.
    opt = pd.DataFrame({"id": range(N), "level": pd.array(
        [None if i % 9 == 0 else i % 6 for i in range(N)], dtype="Int64")})
    g.add_nodes(opt, "Person", "id")
    g.cypher("CREATE (:Robot {id: 9000, age: 50, score: 0.25}), (:Robot {id: 9001, age: 60})")
    if secondary:
        g.cypher("MATCH (r:Robot {id: 9000}) SET r:Person")
    g.cypher("MATCH (p:Person {id: 5}) DETACH DELETE p")
    return g


@pytest.fixture(params=["memory", "mapped", "disk", "secondary"])
def g(request, tmp_path):
    # "secondary": a Robot carries Person as a secondary label, so a Person scan also meets a
    # node of another type.
    if request.param == "secondary":
        return build("memory", tmp_path, secondary=True)
    return build(request.param, tmp_path)


def ordered(result):
    return [repr(list(r.items())) for r in result.to_list()]


def outcome(g, query, **options):
    # The rows, or the failure's text: an overflowing sum must fail alike on every path.
    try:
        return ordered(g.cypher(query, **options))
    except tovlex.CypherExecutionError as err:
        return ["failed: " + str(err)]


def same_as_plain(g, query, params=None):
    plain = outcome(g, query, params=params, disable_optimizer=True)
    assert outcome(g, query, params=params) == plain, query
    assert outcome(g, query, params=params, parallel=True) == plain, query
    return plain


QUERIES = [
    # Int64 cells against integers, floats with and without a fraction, and out-of-range floats.
    "MATCH (p:Person) WHERE p.age > 40 RETURN count(*) AS c",
    "MATCH (p:Person) WHERE p.age >= 40.0 AND p.age <= 60 RETURN count(*) AS c",
    "MATCH (p:Person) WHERE p.age < 40.5 RETURN count(*) AS c",
    "MATCH (p:Person) WHERE p.age > 40.5 RETURN count(*) AS c",
    "MATCH (p:Person) WHERE p.age = 40.5 RETURN count(*) AS c",
    "MATCH (p:Person) WHERE p.age <> 40.5 RETURN count(*) AS c",
    "MATCH (p:Person) WHERE p.age = 41.0 RETURN count(*) AS c",
    "MATCH (p:Person) WHERE p.age < 1.0e19 AND p.age > -1.0e19 RETURN count(*) AS c",
    "MATCH (p:Person) WHERE p.age > 1.0e19 RETURN count(*) AS c",
    "MATCH (p:Person) WHERE 40 < p.age AND 60 >= p.age RETURN count(*) AS c",
    "MATCH (p:Person) WHERE p.big > 9007199254740993 RETURN count(*) AS c",
    "MATCH (p:Person) WHERE p.big < -9223372036854775808.0 RETURN count(*) AS c",
    # Float64 cells: NaN, -0.0 against 0, an infinity, integer constants.
    "MATCH (p:Person) WHERE p.score < 0.5 RETURN count(*) AS c",
    "MATCH (p:Person) WHERE p.score = 0 RETURN count(*) AS c",
    "MATCH (p:Person) WHERE p.score <> 0 RETURN count(*) AS c",
    "MATCH (p:Person) WHERE p.score >= 2 RETURN count(*) AS c",
    "MATCH (p:Person) WHERE p.score > 9007199254740993 RETURN count(*) AS c",
    "MATCH (p:Person) WHERE p.age > 40 AND p.score < 0.5 RETURN count(*) AS c",
    "MATCH (p:Person) WHERE p.age > 40 AND p.score < 0.5 AND p.level = 3 RETURN count(p) AS c",
    # Nullable integers.
    "MATCH (p:Person) WHERE p.level <> 2 RETURN count(*) AS c, count(p.level) AS n",
    # Folds: exact integer sums (past 64 bits on the way), means, extremes of NaN and -0.0.
    "MATCH (p:Person) RETURN sum(p.age) AS s, avg(p.age) AS a, min(p.age) AS lo, max(p.age) AS hi",
    "MATCH (p:Person) WHERE p.age > 30 RETURN sum(p.big) AS s, min(p.big) AS lo, max(p.big) AS hi",
    "MATCH (p:Person) WHERE p.big > 0 RETURN sum(p.big) AS s",
    "MATCH (p:Person) WHERE p.age <> 0 RETURN sum(p.big) AS s, count(*) AS c",
    "MATCH (p:Person) WHERE p.score < 100 RETURN sum(p.score) AS s, avg(p.score) AS a, "
    "min(p.score) AS lo, max(p.score) AS hi, count(p.score) AS c",
    "MATCH (p:Person) RETURN min(p.score) AS lo, max(p.score) AS hi, sum(p.level) AS s, "
    "avg(p.level) AS a, min(p.level) AS l",
    "MATCH (p:Person) WHERE p.score = 0.0 RETURN min(p.score) AS lo, max(p.score) AS hi",
    # Nothing survives: one row over no rows.
    "MATCH (p:Person) WHERE p.age > 1000 RETURN count(*) AS c, sum(p.age) AS s, avg(p.score) AS a, "
    "min(p.age) AS m",
    # Parameters as constants.
    "MATCH (p:Person) WHERE p.age > $low AND p.score <= $high RETURN count(*) AS c, max(p.score) AS m",
    # Shapes the typed scan leaves to the per-node path, answered the same.
    "MATCH (p:Person) WHERE p.age > 40 OR p.score < 0.5 RETURN count(*) AS c",
    "MATCH (p:Person) WHERE p.age > p.level RETURN count(*) AS c",
    "MATCH (p:Person) WHERE p.age > '40' RETURN count(*) AS c",
    "MATCH (p:Person) WHERE p.age > 40 RETURN count(DISTINCT p.level) AS c",
    "MATCH (p:Person) WHERE p.id > 300 RETURN count(*) AS c, sum(p.age) AS s",
]


@pytest.mark.parametrize("query", QUERIES)
def test_typed_scan_gives_the_plain_rows(g, query):
    same_as_plain(g, query, params={"low": 40, "high": 1.25})


def test_answers_of_the_typed_scan(tmp_path):
    # The plain plan is checked against the frame itself once, so that a shared mistake shows.
    g = build("memory", tmp_path, secondary=True)
    df = frame()
    df = df[df["id"] != 5]
    ages = list(df["age"]) + [50]  # the robot carrying the label
    scores = [s for s in df["score"] if not math.isnan(s)] + [0.25]
    assert g.cypher("MATCH (p:Person) WHERE p.age > 40 RETURN count(*) AS c").scalar() == sum(
        a > 40 for a in ages)
    assert g.cypher("MATCH (p:Person) WHERE p.score < 0.5 RETURN count(*) AS c").scalar() == sum(
        s < 0.5 for s in scores)
    assert g.cypher("MATCH (p:Person) RETURN sum(p.big) AS s").scalar() == int(df["big"].sum())
    assert math.isinf(g.cypher("MATCH (p:Person) RETURN max(p.score) AS m").scalar())


def test_changes_after_the_load_are_seen(tmp_path):
    g = build("memory", tmp_path)
    query = ("MATCH (p:Person) WHERE p.age >= 80 RETURN count(*) AS c, sum(p.age) AS s, "
             "max(p.score) AS m")
    before = same_as_plain(g, query)
    # A float written into the integer column and a string into the float column: both columns
    # now hold values of several kinds.
    g.cypher("MATCH (p:Person {id: 3}) SET p.age = 85.5, p.score = 'high'")
    g.cypher("MATCH (p:Person {id: 4}) SET p.age = null")
    after = same_as_plain(g, query)
    assert after != before


def test_mixed_int_and_float_column():
    # Floats written into an integer column make it hold both kinds.
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(6), "v": [1, 2, 3, 4, 2, -1]}), "T", "id")
    g.cypher("MATCH (t:T) WHERE t.id IN [1, 4] SET t.v = t.v + 0.5")
    g.cypher("MATCH (t:T {id: 3}) SET t.v = null")
    for query in ["MATCH (t:T) WHERE t.v >= 2 RETURN count(*) AS c, sum(t.v) AS s, min(t.v) AS m",
                  "MATCH (t:T) WHERE t.v < 2.5 RETURN max(t.v) AS m, avg(t.v) AS a",
                  "MATCH (t:T) WHERE t.v = 2 RETURN count(*) AS c"]:
        same_as_plain(g, query)


@pytest.mark.parametrize("n, every", [(140_000, 997), (60_000, 3)])
def test_large_parallel_scan(n, every):
    # More candidates than one chunk holds: chunks fold apart and merge in order. Deleting every
    # 997th node leaves long runs of rows, read in order; every third leaves runs of two, whose
    # rows come from the node records.
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({
        "id": range(n),
        "a": [(i * 7919) % 1000 for i in range(n)],
        "b": [((i * 104729) % 4096) / 64 for i in range(n)],
    }), "P", "id")
    g.cypher("MATCH (p:P) WHERE p.id % $every = 0 DETACH DELETE p", params={"every": every})
    for query in [
        "MATCH (p:P) WHERE p.a > 500 AND p.b < 20.5 RETURN count(*) AS c",
        "MATCH (p:P) WHERE p.a <> 3 RETURN sum(p.a) AS s, avg(p.a) AS m, min(p.b) AS lo, "
        "max(p.b) AS hi, sum(p.b) AS t",
        "MATCH (p:P) WHERE p.a = 999 RETURN count(p.b) AS c",
    ]:
        same_as_plain(g, query)


def interleaved(g, n):
    # Persons and cities created in turns: no two persons have neighbouring node slots.
    for i in range(n):
        g.cypher("CREATE (:P {id: $i, a: $a, b: $b}), (:City {id: $i})",
                 params={"i": i, "a": (i * 7) % 50, "b": (i % 9) / 4})


def two_loads(g, n):
    # Two loads of one type with another type's nodes between them.
    first = pd.DataFrame({"id": range(n), "a": [(i * 7) % 50 for i in range(n)],
                          "b": [(i % 9) / 4 for i in range(n)]})
    g.add_nodes(first, "P", "id")
    g.add_nodes(pd.DataFrame({"id": range(50)}), "City", "id")
    g.add_nodes(pd.DataFrame({"id": range(n, 2 * n), "a": [(i * 3) % 50 for i in range(n)],
                              "b": [(i % 5) / 2 for i in range(n)]}), "P", "id")


def sparse(g, n):
    # Every third node deleted: runs of two rows.
    g.add_nodes(pd.DataFrame({"id": range(n), "a": [(i * 7) % 50 for i in range(n)],
                              "b": [(i % 9) / 4 for i in range(n)]}), "P", "id")
    g.cypher("MATCH (p:P) WHERE p.id % 3 = 0 DETACH DELETE p")


def nan_written(g, n):
    # NaNs (the first node's among them) and a -0.0 written into the loaded float column, which
    # stays typed.
    g.add_nodes(pd.DataFrame({"id": range(n), "a": [(i * 7) % 50 for i in range(n)],
                              "b": [(i % 9) / 4 for i in range(n)]}), "P", "id")
    g.cypher("MATCH (p:P) WHERE p.id IN [0, 3] SET p.b = toFloat('NaN')")
    g.cypher("MATCH (p:P {id: 8}) SET p.b = -0.0")
    g.cypher("MATCH (p:P {id: 9}) SET p.b = null")


LAYOUT_QUERIES = [
    "MATCH (p:P) WHERE p.a > 20 AND p.b < 1.5 RETURN count(*) AS c",
    "MATCH (p:P) WHERE p.b >= 0 RETURN sum(p.a) AS s, min(p.b) AS lo, max(p.b) AS hi, "
    "avg(p.b) AS m, min(p.a) AS l, count(p.b) AS c, sum(p.b) AS t",
    "MATCH (p:P) WHERE p.a <= 3 RETURN max(p.b) AS hi, min(p.b) AS lo, avg(p.a) AS m",
    "MATCH (p:P {a: 7}) RETURN count(*) AS c",
    "MATCH (p:P) WHERE p.b <> 0 RETURN min(p.b) AS lo, max(p.b) AS hi",
]


@pytest.mark.parametrize("layout", [interleaved, two_loads, sparse, nan_written])
def test_node_layouts_give_the_plain_rows(layout):
    # The scan reads the rows of a type's nodes in runs when they lie together; every layout
    # answers as the plain plan, on a first statement and on the next ones over the same graph.
    g = tovlex.KnowledgeGraph()
    layout(g, 300)
    for query in LAYOUT_QUERIES:
        plain = outcome(g, query, disable_optimizer=True)
        for _ in range(2):
            assert outcome(g, query) == plain, query
            assert outcome(g, query, parallel=True) == plain, query


def test_runs_follow_later_changes():
    # Answers kept from one statement must not outlive a change of the graph: new nodes of the
    # type, a deleted node, a changed cell, and a copy that changed apart from its source.
    g = tovlex.KnowledgeGraph()
    n = 5_000
    g.add_nodes(pd.DataFrame({"id": range(n), "a": [i % 50 for i in range(n)],
                              "b": [(i % 8) / 4 for i in range(n)]}), "P", "id")
    query = "MATCH (p:P) WHERE p.a >= 10 RETURN count(*) AS c, sum(p.a) AS s, max(p.b) AS m"
    seen = [same_as_plain(g, query)]
    g.add_nodes(pd.DataFrame({"id": range(n, n + 10), "a": [49] * 10, "b": [9.0] * 10}), "P", "id")
    seen.append(same_as_plain(g, query))
    g.cypher("MATCH (p:P {id: 20}) DETACH DELETE p")
    seen.append(same_as_plain(g, query))
    g.cypher("MATCH (p:P {id: 21}) SET p.a = 1000")
    seen.append(same_as_plain(g, query))
    copy = g.copy()
    copy.cypher("MATCH (p:P {id: 22}) DETACH DELETE p")
    g.cypher("MATCH (p:P {id: 23}) DETACH DELETE p")
    seen.append(same_as_plain(g, query))
    # Each deleted one node of its own (a = 22 in the copy, a = 23 in the source).
    assert same_as_plain(copy, query) != seen[-1]
    # Inside a transaction: a statement after a write sees the write, and the graph outside
    # keeps its own answer until the commit.
    tx = g.begin()
    in_tx = [ordered(tx.cypher(query))]
    tx.cypher("MATCH (p:P {id: 24}) SET p.a = 2000")
    in_tx.append(ordered(tx.cypher(query)))
    assert in_tx[0] == seen[-1] and in_tx[1] != in_tx[0]
    assert same_as_plain(g, query) == seen[-1]
    tx.commit()
    assert same_as_plain(g, query) == in_tx[1]
    assert len(set(map(tuple, seen[:-1]))) == 4
