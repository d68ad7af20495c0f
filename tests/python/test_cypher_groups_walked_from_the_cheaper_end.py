"""A chain of three hops that starts where it has many nodes is walked from its other end when
what its RETURN gives cannot tell: groups keyed by nodes, their ids or whole-number properties,
counts, min, max, sums and averages (of floats too: their sums are exact, rounded once, the same
in any order). The rows are those of a plain evaluation of the chain written here in Python (the
groups may come in another order: no sort fixes it).

Where the walk's order could show (a key of floats, ids of two kinds, an aggregate that may fail
or that lists its rows) the chain keeps the way it was written, and its rows are those of the
plain plan.
"""

import itertools
import math

import pytest

from exact_rows import (assert_like_the_plain_plan, assert_rows_of_the_plain_roads, exact_rows, explain_names,
                        graph_on)

CHAIN = "MATCH (n0:Person)-[r0:LIVES_IN]->(n1:City)<-[r1:LIVES_IN]-(n2:Person)-[r2:LIVES_IN]-(n3:City) "
START_PASS = "optimize_pattern_start_node"


def build(g, city_ids=("1", "2", "3")):
    """24 persons (age missing on every fifth, scores 0.0 and -0.0 among them) in 3 cities (city 3
    without population); every fourth person lives in a second city too, and person 2 twice in
    its own."""
    g.cypher("UNWIND range(1, 24) AS i CREATE (:Person {id: i, "
             "age: CASE WHEN i % 5 = 0 THEN null ELSE 20 + i % 7 END, "
             "score: CASE i % 4 WHEN 0 THEN -0.0 WHEN 1 THEN 0.0 WHEN 2 THEN 0.5 ELSE 0.75 END, "
             "weight: 0.1 * i})")
    for k, text in enumerate(city_ids, start=1):
        g.cypher(f"CREATE (:City {{id: {text}, population: CASE WHEN {k} = 3 THEN null ELSE 1000 * {k} END, "
                 f"area: 1.5 * {k}, rank: {k}}})")
    cities = [c["c"] for c in g.cypher("MATCH (c:City) RETURN c.id AS c ORDER BY c.rank").to_list()]
    homes = [(i, cities[i % 3]) for i in range(1, 25)]
    homes += [(i, cities[(i + 1) % 3]) for i in range(4, 25, 4)]
    homes += [(2, cities[2 % 3])]
    g.cypher("UNWIND $homes AS h MATCH (a:Person {id: h[0]}), (c:City {id: h[1]}) CREATE (a)-[:LIVES_IN]->(c)",
             params={"homes": [list(h) for h in homes]})
    return g


@pytest.fixture(scope="module", params=["memory", "mapped", "disk"])
def g(request, tmp_path_factory):
    return graph_on(request.param, tmp_path_factory, build)


# ---- the plain evaluation -------------------------------------------------------------------------

def chain_rows(g):
    """Every match of the chain: dicts of the node properties of n0..n3, no relationship twice."""
    people = {r["id"]: r for r in g.cypher("MATCH (p:Person) RETURN p.id AS id, p.age AS age, "
                                           "p.score AS score, p.weight AS weight").to_list()}
    cities = {r["id"]: r for r in g.cypher("MATCH (c:City) RETURN c.id AS id, c.population AS population, "
                                           "c.area AS area").to_list()}
    rels = [(r["r"], r["p"], r["c"]) for r in
            g.cypher("MATCH (p:Person)-[r:LIVES_IN]->(c:City) RETURN id(r) AS r, p.id AS p, c.id AS c").to_list()]
    out = []
    for r0, r1, r2 in itertools.permutations(rels, 3):
        # n0 -r0-> n1 <-r1- n2 -r2- n3: r2 runs from the person n2 to the city n3.
        if r0[2] != r1[2] or r1[1] != r2[1]:
            continue
        out.append({"n0": people[r0[1]], "n1": cities[r0[2]], "n2": people[r1[1]], "n3": cities[r2[2]]})
    return out


def fold(rows, key, aggregates):
    """{key: [aggregate values]} as the plain plan folds the rows."""
    groups = {}
    for row in rows:
        groups.setdefault(ONE_GROUP if key is ONE_GROUP else key(row), []).append(row)
    out = {}
    for k, members in groups.items():
        values = []
        for kind, read in aggregates:
            seen = [read(m) for m in members] if read else []
            seen = [v for v in seen if v is not None]
            if kind == "count":
                values.append(len(members) if read is None else len(seen))
            elif kind == "sum":
                # One rounding of the exact sum once a float takes part.
                values.append(math.fsum(seen) if any(isinstance(v, float) for v in seen) else sum(seen))
            elif kind == "avg":
                values.append(math.fsum(seen) / len(seen) if seen else None)
            elif kind == "min":
                values.append(min(seen) if seen else None)
            elif kind == "max":
                values.append(max(seen) if seen else None)
        out[k] = values
    return out


# The key of the rows of a projection without grouping keys: one group of them all.
ONE_GROUP = object()


def prop(var, name):
    return lambda row: row[var][name]


# (RETURN, the key of a group from a row, the aggregates as (kind, read), the columns).
FORMS = [
    ("n1.id AS k, count(*) AS c", prop("n1", "id"), [("count", None)], ["k", "c"]),
    ("n3.id AS k, count(*) AS c, sum(n0.age) AS s", prop("n3", "id"), [("count", None), ("sum", prop("n0", "age"))],
     ["k", "c", "s"]),
    ("n0.id AS k, count(*) * 2 AS c, max(n3.population) AS m", prop("n0", "id"),
     [("count", None), ("max", prop("n3", "population"))], ["k", "c", "m"]),
    ("n2.age AS k, count(*) AS c, min(n0.age) AS m", prop("n2", "age"), [("count", None), ("min", prop("n0", "age"))],
     ["k", "c", "m"]),
    ("n1.id AS k, n3.id AS j, sum(n3.population) AS s, count(n0.age) AS c",
     lambda row: (row["n1"]["id"], row["n3"]["id"]), [("sum", prop("n3", "population")), ("count", prop("n0", "age"))],
     ["k", "j", "s", "c"]),
    ("count(*) AS c, sum(n0.age) AS s", ONE_GROUP, [("count", None), ("sum", prop("n0", "age"))], ["c", "s"]),
    ("n0.id AS k, count(*) AS c", prop("n0", "id"), [("count", None)], ["k", "c"]),
    ("count(n0.age) AS c, min(n0.age) AS m, sum(n0.age) AS s", ONE_GROUP,
     [("count", prop("n0", "age")), ("min", prop("n0", "age")), ("sum", prop("n0", "age"))], ["c", "m", "s"]),
    ("count(*) + 3 AS c, sum(n2.age) AS s, sum(n1.population) AS p", ONE_GROUP,
     [("count", None), ("sum", prop("n2", "age")), ("sum", prop("n1", "population"))], ["c", "s", "p"]),
    # Sums of floats and averages.
    ("count(*) AS c, sum(n0.weight) AS s", ONE_GROUP, [("count", None), ("sum", prop("n0", "weight"))], ["c", "s"]),
    ("n1.id AS k, avg(n0.age) AS a", prop("n1", "id"), [("avg", prop("n0", "age"))], ["k", "a"]),
    ("avg(n0.weight) AS a, sum(n2.score) AS s, count(*) AS c", ONE_GROUP,
     [("avg", prop("n0", "weight")), ("sum", prop("n2", "score")), ("count", None)], ["a", "s", "c"]),
    ("n3.id AS k, avg(n2.score) AS a, sum(n0.weight) AS w", prop("n3", "id"),
     [("avg", prop("n2", "score")), ("sum", prop("n0", "weight"))], ["k", "a", "w"]),
    # A group keyed at one end with sums read at the other.
    ("n0.id AS k, sum(n3.area) AS s, avg(n3.population) AS p", prop("n0", "id"),
     [("sum", prop("n3", "area")), ("avg", prop("n3", "population"))], ["k", "s", "p"]),
    ("n3.id AS k, count(*) AS c, min(n0.weight) AS m, avg(n0.weight) AS a", prop("n3", "id"),
     [("count", None), ("min", prop("n0", "weight")), ("avg", prop("n0", "weight"))], ["k", "c", "m", "a"]),
]

CONDITIONS = [
    ("", lambda row: True),
    ("WHERE NOT (n2.score < 0.25) ", lambda row: not (row["n2"]["score"] < 0.25)),
    ("WHERE n0.id <> n2.id ", lambda row: row["n0"]["id"] != row["n2"]["id"]),
    ("WHERE n3.population > 1000 OR n1.id = 1 ",
     lambda row: (row["n3"]["population"] is not None and row["n3"]["population"] > 1000) or row["n1"]["id"] == 1),
    ("WHERE COUNT { MATCH (n1)<-[:LIVES_IN]-(x:Person) WHERE x.id > 20 } < 2 XOR NOT (n2.score < 0.25) ",
     None),
    # null on every fifth person: such rows are dropped wherever the condition is judged
    ("WHERE n2.age > 22 ", lambda row: row["n2"]["age"] is not None and row["n2"]["age"] > 22),
    ("WHERE NOT (n2.age < 23) AND n3.population > 1000 ",
     lambda row: row["n2"]["age"] is not None and not (row["n2"]["age"] < 23) and
     row["n3"]["population"] is not None and row["n3"]["population"] > 1000),
]


def expected(g, cond, key, aggregates, columns):
    rows = chain_rows(g)
    if cond is None:
        # COUNT { (n1)<-[:LIVES_IN]-(x:Person) WHERE x.id > 20 }: the persons over 20 of n1.
        rels = [(r["p"], r["c"]) for r in
                g.cypher("MATCH (p:Person)-[:LIVES_IN]->(c:City) RETURN p.id AS p, c.id AS c").to_list()]
        def cond(row):
            few = sum(1 for p, c in rels if c == row["n1"]["id"] and p > 20) < 2
            return few != (not (row["n2"]["score"] < 0.25))
    rows = [r for r in rows if cond(r)]
    out = []
    for k, values in fold(rows, key, aggregates).items():
        keys = list(k) if isinstance(k, tuple) else ([] if k is ONE_GROUP else [k])
        items = keys + values
        out.append(dict(zip(columns, items)))
    return out


class Rows:
    """Rows of the Python evaluation, read as a result is."""

    def __init__(self, rows):
        self.rows = rows

    def to_list(self):
        return self.rows


def adjust(ret, rows):
    """The arithmetic some forms write around their counts."""
    for row in rows:
        if "count(*) * 2" in ret:
            row["c"] *= 2
        if "count(*) + 3" in ret:
            row["c"] += 3
    return rows


@pytest.mark.parametrize("where,cond", CONDITIONS, ids=[c[0] or "none" for c in CONDITIONS])
@pytest.mark.parametrize("ret,key,aggregates,columns", FORMS, ids=[f[0] for f in FORMS])
def test_grouped_and_summed_forms_give_the_plain_rows(g, where, cond, ret, key, aggregates, columns):
    query = CHAIN + where + "RETURN " + ret
    want = adjust(ret, expected(g, cond, key, aggregates, columns))
    assert want, "the fixture must give the chain rows"
    got = exact_rows(g.cypher(query))
    assert got == exact_rows(Rows(want))
    assert exact_rows(g.cypher(query, disable_optimizer=True)) == got
    assert_rows_of_the_plain_roads(g, query)


@pytest.mark.parametrize("ret", ["n1.id AS k, count(*) AS c", "n3 AS k, count(*) AS c",
                                 "id(n3) AS k, count(*) AS c, sum(n0.age) AS s", "count(*) AS c, sum(n0.age) AS s",
                                 "count(*) AS c, sum(n0.weight) AS s", "n1.id AS k, avg(n0.age) AS a",
                                 "n3.id AS k, avg(n2.score) AS a, sum(n0.weight) AS w"])
def test_forms_that_cannot_tell_the_order_start_at_the_fewer_cities(g, ret):
    assert explain_names(g, CHAIN + "RETURN " + ret, START_PASS)


def match_labels(g, query):
    steps = [str(r["operation"]) for r in g.cypher("EXPLAIN " + query).to_list()]
    return [s for s in steps if s.startswith("Match")]


# What reads only the chain's far end from the cities (n0 and r0) is matched as two patterns from
# the middle city: the walk to the other city first, the read hop last.
@pytest.mark.parametrize("ret", ["count(*) AS c, sum(n0.age) AS s", "n0.id AS k, count(*) AS c",
                                 "n0 AS k, max(n0.age) AS m", "count(r0) AS c, min(n0.age) AS m"])
def test_forms_reading_the_far_end_start_from_the_middle_city(g, ret):
    assert match_labels(g, CHAIN + "RETURN " + ret) == ["Match :City, :Person, :City, :City, :Person"]


# Forms whose values could show which row of a group came first, or which sum in which order.
KEPT = [
    "n2.score AS k, count(*) AS c",  # 0.0 and -0.0 fold into one group, shown as the first met
    "n1.id AS k, collect(n0.id) AS l",
    "n1.id AS k, sum(10 / (n0.id - 8)) AS s",  # fails on person 8's rows
    "n1.id AS k, count(*) AS c LIMIT 2",
]


@pytest.mark.parametrize("ret", KEPT)
def test_forms_whose_order_could_show_keep_the_written_start(g, ret):
    query = CHAIN + "RETURN " + ret
    assert not explain_names(g, query, START_PASS)
    assert_like_the_plain_plan(g, query, ordered=True)


@pytest.mark.parametrize("ids", [("1", "2.0", "3"), ("'a'", "'b'", "3")])
def test_city_ids_of_two_kinds_keep_the_written_start(tmp_path_factory, ids):
    g = graph_on("memory", tmp_path_factory, lambda graph: build(graph, ids))
    query = CHAIN + "RETURN n1.id AS k, count(*) AS c"
    assert not explain_names(g, query, START_PASS)
    assert exact_rows(g.cypher(query), ordered=True) == exact_rows(g.cypher(query, disable_optimizer=True),
                                                                   ordered=True)


# Conditions that divide by zero on some rows (person 8 and city 3 are on some; person 30 is none).
FAILING = [
    "WHERE 10 / (n0.id - 8) > 0 RETURN n1.id AS k, count(*) AS c",
    "WHERE 10 / (n3.rank - 3) > 0 RETURN n0 AS k, sum(n2.age) AS s",
    "WHERE 10 / (n2.id - 30) > 0 RETURN n3.id AS k, count(*) AS c, sum(n0.age) AS s",
    "WHERE 10 / (n2.id - 8) > 0 RETURN count(*) AS c, sum(n0.age) AS s",
]


@pytest.mark.parametrize("tail", FAILING)
def test_a_failing_condition_fails_as_the_plain_plan(g, tail):
    assert_like_the_plain_plan(g, CHAIN + tail)


# Under a sort over every column, rows that tie show the form of the value met first: 0.0 or
# -0.0 of a score, which the walk from the other end would meet in another order.
@pytest.mark.parametrize("ret", ["n0.score AS k, sum(n0.age) AS s ORDER BY k, s",
                                 "n0.score AS k, n1.id AS j, sum(n2.age) AS s ORDER BY k, j, s",
                                 "n0.weight AS k, count(*) AS c, sum(n0.age) AS s ORDER BY k, c, s"])
def test_a_sort_keeps_the_form_of_the_value_met_first(g, ret):
    query = CHAIN + "RETURN " + ret
    assert exact_rows(g.cypher(query), ordered=True) == exact_rows(g.cypher(query, disable_optimizer=True),
                                                                   ordered=True)


# Texts and whole numbers sorted over every column may be walked from either end.
@pytest.mark.parametrize("ret", ["toString(n0.score) AS k, count(*) AS c ORDER BY k, c",
                                 "n0.age AS k, count(*) AS c ORDER BY k, c"])
def test_a_sort_of_values_of_one_form_starts_at_the_fewer_cities(g, ret):
    query = CHAIN + "RETURN " + ret
    assert explain_names(g, query, START_PASS)
    assert exact_rows(g.cypher(query), ordered=True) == exact_rows(g.cypher(query, disable_optimizer=True),
                                                                   ordered=True)
