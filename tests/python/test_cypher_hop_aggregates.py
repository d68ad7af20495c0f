"""Aggregates of the far end's properties over one hop, grouped at the other end, give the plain rows.

MATCH (p)-[:R]->(c) RETURN <c or c's properties>, sum/avg/min/max/collect/count(p.x) is answered by
walking the hop and folding each match's far-end properties into its group. Every query runs
with the optimizer (sequential and parallel) and with disable_optimizer=True over a small graph
made to trip it: nulls, NaN, strings and floats among integers, two cities sharing a name (their
groups merge under a property key), a city without residents, a person living in two cities, a
deleted person, a robot living in a city (not a Person) and, in the labelled variant, a node
carrying Person as a secondary label. Rows are compared by repr (1 and 1.0 stay apart), as a
set unless the query orders them.
"""

import pandas as pd
import pytest

import tovlex

FUSED = "FusedMatchReturnAggregate"
START = "optimize_pattern_start_node"


def build(storage, path=None):
    kwargs = {"storage": storage}
    if path is not None:
        kwargs["path"] = path
    g = tovlex.KnowledgeGraph(**kwargs)
    g.add_nodes(pd.DataFrame({
        "id": list(range(12)),
        "age": [30, 41, 25, 41, 60, 18, 33, 47, 52, 29, 70, 35],
        "score": [0.5, float("nan"), 1.25, -0.0, 0.0, 2.5, 0.75, 3.0, 1.5, 0.125, 4.0, 0.25],
    }), "Person", "id")
    g.add_nodes(pd.DataFrame({"id": [100, 101, 102, 103], "name": ["Oslo", "Rome", "Oslo", "Lima"]}),
                "City", "id")
    # Mixed kinds in one property.
    g.cypher("MATCH (p:Person {id: 2}) SET p.age = 25.0")
    g.cypher("MATCH (p:Person {id: 6}) SET p.age = 'unknown'")
    g.cypher("MATCH (p:Person {id: 9}) SET p.age = null")
    g.add_relationships(pd.DataFrame({
        "src": [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 4],
        "dst": [100, 100, 101, 102, 102, 101, 100, 102, 101, 100, 102, 101, 101],
        "since": [2001, 2005, 2010, 2011, 2003, 2020, 2015, 2007, 2012, 2018, 2000, 2019, 2009],
    }), "LIVES_IN", "Person", "src", "City", "dst")
    g.cypher("CREATE (:Robot {id: 500, age: 99, score: 9.5})")
    g.cypher("MATCH (r:Robot), (c:City {id: 100}) CREATE (r)-[:LIVES_IN]->(c)")
    g.cypher("MATCH (p:Person {id: 11}) DETACH DELETE p")
    return g


@pytest.fixture(params=["memory", "mapped", "disk"])
def g(request, tmp_path):
    return build(request.param, str(tmp_path / "g") if request.param == "disk" else None)


@pytest.fixture
def labelled(g):
    g.cypher("MATCH (r:Robot) SET r:Person")
    return g


def as_set(result):
    return sorted(repr(list(r.items())) for r in result.to_list())


def in_order(result):
    return [repr(list(r.items())) for r in result.to_list()]


def operations(g, query, **options):
    return [r["operation"] for r in g.cypher("EXPLAIN " + query, **options).to_list()]


# (query, fused, rows compared in order)
QUERIES = [
    ("MATCH (p:Person)-[:LIVES_IN]->(c:City) RETURN c.id AS id, avg(p.age) AS a", True, False),
    ("MATCH (p:Person)-[:LIVES_IN]->(c:City) RETURN c.id AS id, avg(p.age) AS a "
     "ORDER BY a DESC, id LIMIT 2", True, True),
    ("MATCH (p:Person)-[:LIVES_IN]->(c:City) RETURN c AS city, sum(p.age) AS s, min(p.age) AS lo, "
     "max(p.age) AS hi, count(p.age) AS n, count(*) AS all", True, False),
    ("MATCH (p:Person)-[:LIVES_IN]->(c:City) RETURN c.id AS id, sum(p.score) AS s, "
     "avg(p.score) AS a, min(p.score) AS lo, max(p.score) AS hi", True, False),
    # Oslo's two cities form one group.
    ("MATCH (p:Person)-[:LIVES_IN]->(c:City) RETURN c.name AS name, collect(p.id) AS ids, "
     "sum(p.age) AS s, count(p) AS n", True, False),
    ("MATCH (p:Person)-[r:LIVES_IN]->(c:City) RETURN c.name AS name, count(r) AS n, "
     "max(p.score) AS m", True, False),
    # The group node first in the pattern.
    ("MATCH (c:City)<-[:LIVES_IN]-(p:Person) RETURN c.id AS id, collect(p.age) AS ages, "
     "avg(p.age) AS a", True, False),
    ("MATCH (c:City {name: 'Oslo'})<-[:LIVES_IN]-(p:Person) RETURN c.id AS id, max(p.id) AS m",
     True, False),
    # No label on the far end: the robot counts too.
    ("MATCH (c:City)<-[:LIVES_IN]-(p) RETURN c.id AS id, avg(p.age) AS a, collect(p.score) AS s",
     True, False),
    ("MATCH (p)-[:LIVES_IN]->(c:City) RETURN c.id AS id, avg(p.age) AS a, max(p.score) AS s",
     True, False),
    ("MATCH (p:Person)-[:LIVES_IN]->(c) RETURN c.id AS id, min(p.age) AS m", True, False),
    ("MATCH (p:Person)-[:LIVES_IN]->(c:City) RETURN c.id AS id, avg(p.age) AS a HAVING a > 40",
     True, False),
    ("MATCH (p:Person)-[:LIVES_IN]->(c:City) RETURN c.id AS id, sum(p.nothing) AS s, "
     "avg(p.nothing) AS a, collect(p.nothing) AS l", True, False),
    ("MATCH (p:Robot)-[:LIVES_IN]->(c:City) RETURN c.id AS id, max(p.age) AS m", True, False),
    ("MATCH (p:Person)-[:LIVES_IN]->(c:Nowhere) RETURN c.id AS id, max(p.age) AS m", True, False),
    # Shapes kept on the general plan, answered the same.
    ("MATCH (p:Person)-[:LIVES_IN]-(c:City) RETURN c.id AS id, avg(p.age) AS a", False, False),
    ("MATCH (p:Person)-[:LIVES_IN]->(c:City) RETURN c.id AS id, avg(DISTINCT p.age) AS a", False,
     False),
    ("MATCH (p:Person)-[r:LIVES_IN]->(c:City) RETURN c.id AS id, max(r.since) AS s", False, False),
    ("MATCH (p:Person)-[:LIVES_IN]->(c:City) RETURN c.id AS id, avg(p.age + 1) AS a", False, False),
    ("MATCH (p:Person)-[:LIVES_IN]->(c:City) RETURN c.id AS id, avg(c.id) AS a", False, False),
    # Conditions on the far end, written inline or moved there from the WHERE.
    ("MATCH (p:Person {age: 41})-[:LIVES_IN]->(c:City) RETURN c.id AS id, avg(p.score) AS a",
     True, False),
    ("MATCH (p:Person)-[:LIVES_IN]->(c:City) WHERE p.age >= 30 AND p.age < 60 "
     "RETURN c.name AS name, count(*) AS n, avg(p.age) AS a, collect(p.id) AS ids", True, False),
    ("MATCH (c:City)<-[:LIVES_IN]-(p:Person) WHERE p.score > 0.5 "
     "RETURN c.id AS id, sum(p.score) AS s, collect(p.id) AS ids", True, False),
]


def check_plain(g, query, ordered):
    shape = in_order if ordered else as_set
    plain = shape(g.cypher(query, disable_optimizer=True))
    assert shape(g.cypher(query)) == plain, query
    assert shape(g.cypher(query, parallel=True)) == plain, query


@pytest.mark.parametrize("query, fused, ordered", QUERIES)
def test_hop_aggregates_give_the_plain_rows(g, query, fused, ordered):
    assert (FUSED in operations(g, query)) == fused
    check_plain(g, query, ordered)


@pytest.mark.parametrize("query, fused, ordered", QUERIES)
def test_secondary_labels_keep_the_plain_rows(labelled, query, fused, ordered):
    check_plain(labelled, query, ordered)


def test_values_of_the_hop_aggregates():
    g = build("memory")
    rows = g.cypher("MATCH (p:Person)-[:LIVES_IN]->(c:City) RETURN c.id AS id, sum(p.age) AS s, "
                    "count(p.age) AS n, collect(p.id) AS ids ORDER BY id").to_list()
    # Person 6's age is a string (not summed, but counted and collected), 9's is null.
    assert rows == [
        {"id": 100, "s": 71, "n": 3, "ids": [0, 1, 6, 9]},
        {"id": 101, "s": 25.0 + 18 + 52 + 60, "n": 4, "ids": [2, 4, 5, 8]},
        {"id": 102, "s": 41 + 60 + 47 + 70, "n": 4, "ids": [3, 4, 7, 10]},
    ]


def test_many_matches_gathered_on_the_pool_keep_the_plain_rows():
    # Enough start nodes and relationships for the matches to be gathered in parallel runs; the
    # floats are exact in binary, so every order of summation gives the same sums.
    n, cities = 25_000, 120
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(n), "age": [(i * 7919) % 90 for i in range(n)],
                              "score": [((i * 31) % 64) / 16 for i in range(n)]}), "Person", "id")
    g.add_nodes(pd.DataFrame({"id": range(cities), "name": [f"c{i % 50}" for i in range(cities)]}),
                "City", "id")
    g.add_relationships(pd.DataFrame({"src": range(n), "dst": [(i * 13) % cities for i in range(n)]}),
                        "LIVES_IN", "Person", "src", "City", "dst")
    for query in [
        "MATCH (p:Person)-[:LIVES_IN]->(c:City) RETURN c.id AS id, avg(p.age) AS a, max(p.score) AS m",
        "MATCH (c:City)<-[:LIVES_IN]-(p:Person) RETURN c.name AS name, sum(p.score) AS s, "
        "collect(p.id) AS ids, min(p.age) AS lo",
    ]:
        check_plain(g, query, False)


@pytest.fixture(params=["memory", "mapped"])
def integers(request):
    # Integer columns only (one of them with nulls): the folds do not depend on the order of the
    # matches, which are then read from the relationship type's table. Person 7 lives in two
    # cities, person 11 is deleted, city 103 has no resident, two cities share a name.
    g = tovlex.KnowledgeGraph(storage=request.param)
    n = 60
    g.add_nodes(pd.DataFrame({
        "id": range(n), "age": [(i * 37) % 80 - 5 for i in range(n)],
        "level": pd.array([None if i % 4 == 0 else i % 9 for i in range(n)], dtype="Int64"),
    }), "Person", "id")
    g.add_nodes(pd.DataFrame({"id": [100, 101, 102, 103], "name": ["Oslo", "Rome", "Oslo", "Lima"],
                              "pop": [700, 2800, 50, 9000]}), "City", "id")
    g.add_relationships(pd.DataFrame({"src": list(range(n)) + [7],
                                      "dst": [100 + (i * 7) % 3 for i in range(n)] + [101]}),
                        "LIVES_IN", "Person", "src", "City", "dst")
    g.cypher("MATCH (p:Person {id: 11}) DETACH DELETE p")
    return g


def test_float_extremes_and_counts_in_any_order():
    # Float columns are counted and taken the extremes of in any order; NaN orders last, and
    # when both zeros meet the first one met stays, as in the plain plan.
    g = tovlex.KnowledgeGraph()
    scores = [0.5, float("nan"), -0.0, 0.0, 2.5, -1.25, 0.0, -0.0, 7.0, None, 0.75, -3.5]
    g.add_nodes(pd.DataFrame({"id": range(12), "score": scores}), "Person", "id")
    g.add_nodes(pd.DataFrame({"id": [100, 101, 102, 103]}), "City", "id")
    # City 100: a NaN among numbers; 101: only zeros of both signs; 102: numbers; 103: 0.0 alone.
    g.add_relationships(pd.DataFrame({"src": [0, 1, 4, 2, 3, 6, 7, 5, 8, 9, 10, 11, 3],
                                      "dst": [100, 100, 100, 101, 101, 101, 101, 102, 102, 102,
                                              102, 102, 103]}),
                        "LIVES_IN", "Person", "src", "City", "dst")
    for query in [
        "MATCH (p:Person)-[:LIVES_IN]->(c:City) RETURN c.id AS id, min(p.score) AS lo, "
        "max(p.score) AS hi, count(p.score) AS n",
        "MATCH (c:City)<-[:LIVES_IN]-(p:Person) RETURN c.id AS id, max(p.score) AS hi",
        "MATCH (p:Person)-[:LIVES_IN]->(c:City) RETURN c.id AS id, sum(p.score) AS s",
    ]:
        plain = in_order(g.cypher(query, disable_optimizer=True))
        assert in_order(g.cypher(query)) == plain, query
        assert in_order(g.cypher(query, parallel=True)) == plain, query


INTEGER_QUERIES = [
    "MATCH (p:Person)-[:LIVES_IN]->(c:City) RETURN c.id AS id, avg(p.age) AS a, sum(p.age) AS s, "
    "min(p.age) AS lo, max(p.age) AS hi, count(p.age) AS n, count(*) AS m",
    "MATCH (p:Person)-[:LIVES_IN]->(c:City) RETURN c.name AS name, avg(p.level) AS a, "
    "count(p.level) AS n, min(p.level) AS lo, sum(p.level) AS s",
    "MATCH (p:Person)-[:LIVES_IN]->(c:City) RETURN c AS city, max(p.level) AS m HAVING m > 7",
    "MATCH (p:Person)-[:LIVES_IN]->(c:City) WHERE p.age > 30 RETURN c.id AS id, avg(p.age) AS a, "
    "count(*) AS n",
    "MATCH (c:City)<-[:LIVES_IN]-(p:Person) RETURN c.id AS id, sum(p.age) AS s, max(p.age) AS m",
    # The group node last: the matches are walked from the cities.
    "MATCH (c:City)<-[:LIVES_IN]-(p:Person) RETURN p.id AS id, sum(c.pop) AS s, min(c.pop) AS m",
    "MATCH (c:City {name: 'Oslo'})<-[:LIVES_IN]-(p:Person) RETURN p.level AS level, avg(c.pop) AS a",
]


@pytest.mark.parametrize("query", INTEGER_QUERIES)
def test_integer_folds_in_any_order_give_the_plain_rows(integers, query):
    check_plain(integers, query, False)
    # Without ORDER BY the groups come out as the plain plan meets them, walked as written (the
    # start may be turned round where the groups' order cannot change what they hold).
    plain = in_order(integers.cypher(query, disable_optimizer=True))
    as_written = {"parallel": False, "disabled_passes": ["optimize_pattern_start_node"]}
    assert in_order(integers.cypher(query, **as_written)) == plain, query


def test_a_sum_past_the_integer_range_fails_as_the_plain_plan_does():
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3], "v": [2**62, 2**62, 2**62]}), "P", "id")
    g.add_nodes(pd.DataFrame({"id": [9]}), "C", "id")
    g.add_relationships(pd.DataFrame({"src": [1, 2, 3], "dst": [9, 9, 9]}), "IN", "P", "src", "C", "dst")
    query = "MATCH (p:P)-[:IN]->(c:C) RETURN c.id AS id, sum(p.v) AS s"
    for options in ({}, {"disable_optimizer": True}):
        with pytest.raises(tovlex.CypherExecutionError, match="Integer overflow in sum"):
            g.cypher(query, **options)
    # Means of such magnitudes round differently by order: answered by the plain walk's order.
    query = "MATCH (p:P)-[:IN]->(c:C) RETURN c.id AS id, avg(p.v) AS a, min(p.v) AS m"
    assert in_order(g.cypher(query)) == in_order(g.cypher(query, disable_optimizer=True))


def test_groups_read_from_the_type_table_come_in_the_plain_order():
    # The group node last in the written direction: the integer folds are read from the type's
    # table in node order and the groups put back in the order the walk from the persons meets
    # them. Cities are first met out of their id order, person 0 is the first to reach three
    # cities (its relationships settle their order), and persons deleted and added again make
    # the persons' scan order differ from their node order. Enough persons for parallel runs.
    n, cities = 6000, 40
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(n), "age": [(i * 7919) % 90 for i in range(n)],
                              "level": pd.array([None if i % 5 == 0 else i % 11 for i in range(n)],
                                                dtype="Int64")}), "Person", "id")
    g.add_nodes(pd.DataFrame({"id": range(1000, 1000 + cities),
                              "name": [f"c{i % 25}" for i in range(cities)],
                              "pop": [(i * 37) % 101 for i in range(cities)]}), "City", "id")
    src = [0, 0, 0] + list(range(1, n)) + list(range(0, n, 7))
    dst = [1031, 1007, 1019] + [1000 + (i * 13) % cities for i in range(1, n)] + \
          [1000 + (i * 3) % cities for i in range(0, n, 7)]
    g.add_relationships(pd.DataFrame({"src": src, "dst": dst}), "LIVES_IN", "Person", "src", "City",
                        "dst")
    g.cypher("MATCH (p:Person) WHERE p.id % 97 = 3 DETACH DELETE p")
    g.cypher("UNWIND range(0, 40) AS k CREATE (p:Person {id: 10000 + k, age: k, level: k % 3}) "
             "WITH p, k MATCH (c:City {id: 1000 + (k * 17) % 40}) CREATE (p)-[:LIVES_IN]->(c)")
    for query in [
        "MATCH (p:Person)-[:LIVES_IN]->(c:City) RETURN c.id AS id, avg(p.age) AS a, sum(p.age) AS s, "
        "min(p.level) AS lo, count(*) AS n",
        "MATCH (p:Person)-[:LIVES_IN]->(c:City) RETURN c.name AS name, max(p.age) AS m, "
        "avg(p.level) AS a",
        # Each city is the first to reach its residents.
        "MATCH (c:City)<-[:LIVES_IN]-(p:Person) RETURN p.id AS id, sum(c.pop) AS s, count(*) AS n",
    ]:
        assert FUSED in operations(g, query), query
        plain = in_order(g.cypher(query, disable_optimizer=True))
        # Walked as written, the fused road gives the groups as the plain walk meets them; the
        # planner may also start at the cities, and then only what each group holds is the same.
        written = {"disabled_passes": [START]}
        assert FUSED in operations(g, query, **written), query
        assert in_order(g.cypher(query, **written)) == plain, query
        assert in_order(g.cypher(query, parallel=True, **written)) == plain, query
        assert sorted(in_order(g.cypher(query))) == sorted(plain), query
