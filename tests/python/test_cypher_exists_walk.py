"""EXISTS { } over one hop from a bound node: the relationship's own variable read by the WHERE,
labels and literal properties on the bound node, and relationships compared with the row's.

The answers are written out: the plain plan answers EXISTS with the same walk, so it cannot
stand in for the expected rows. Each EXISTS is also held to COUNT { ... } > 0, which counts the
matches another way. The fixture has a self loop, a relationship with a zero weight (an error
for one person's only match), a person without an age and one living in two cities. Each query
runs on memory, mapped and disk graphs.
"""

import pytest

from exact_rows import assert_rows_of_the_plain_roads, graph_on, graphs_on_every_storage


def build(g):
    g.cypher("CREATE (p1:Person:Admin {id: 1, age: 30}), (p2:Person {id: 2, age: 40}), "
             "(p3:Person {id: 3}), (p4:Person:Admin {id: 4, age: 50}), "
             "(c8:City {id: 8}), (c9:City {id: 9}), "
             "(p1)-[:KNOWS {w: 1}]->(p2), (p1)-[:KNOWS {w: 5}]->(p3), (p2)-[:KNOWS {w: 0}]->(p3), "
             "(p4)-[:KNOWS {w: 2}]->(p4), "
             "(p2)-[:LIVES_IN]->(c8), (p2)-[:LIVES_IN]->(c9), (p3)-[:LIVES_IN]->(c9)")
    return g


g = graphs_on_every_storage(build)


def ids(g, where, **kw):
    return [r["id"] for r in g.cypher(f"MATCH (a:Person) WHERE {where} RETURN a.id AS id ORDER BY id",
                                      **kw).to_list()]


EXISTS_CASES = [
    # The relationship's variable read by the WHERE, each direction; a self loop is its own
    # neighbour either way.
    ("{ MATCH (a)-[r:KNOWS]->(b) WHERE r.w > 1 }", [1, 4]),
    ("{ MATCH (a)<-[r:KNOWS]-(b) WHERE r.w > 1 }", [3, 4]),
    ("{ MATCH (b)-[r:KNOWS]->(a) WHERE r.w > 1 }", [3, 4]),
    ("{ MATCH (a)-[r:KNOWS]-(b) WHERE r.w = 0 }", [2, 3]),
    ("{ MATCH (a)-[r:KNOWS]-(b:Person) WHERE r.w + b.id = 3 }", [1, 2]),
    ("{ MATCH (a)-[r:KNOWS|LIVES_IN]->(b) WHERE r.w IS NULL }", [2, 3]),
    # An undirected walk binds the relationship with its stored ends.
    ("{ MATCH (a)-[r:KNOWS]-(b) WHERE startNode(r) = a AND b.id > 2 }", [1, 2, 4]),
    ("{ MATCH (a)-[r:KNOWS]-(b) WHERE endNode(r) = a AND b.id > 2 }", [4]),
    # Labels and literal properties on the bound node are its own test.
    ("{ MATCH (a:Admin)-[:KNOWS]->(b) }", [1, 4]),
    ("{ MATCH (a:Admin)-[r:KNOWS]->(b) WHERE b.age IS NULL }", [1]),
    ("{ MATCH (a:Person:Admin)<-[:KNOWS]-(b) }", [4]),
    ("{ MATCH (a {age: 40})-[:KNOWS]->(b) }", [2]),
    ("{ MATCH (a:Person {age: 30})-[r:KNOWS]->(b:Person) WHERE r.w = 1 }", [1]),
    ("{ MATCH (a {age: 31})-[:KNOWS]->(b) }", []),
    ("{ MATCH (b:Person)-[:KNOWS]->(a:Admin) }", [4]),
]


@pytest.mark.parametrize("subquery,expected", EXISTS_CASES)
def test_exists_over_one_hop(g, subquery, expected):
    where = "EXISTS " + subquery
    assert ids(g, where) == expected
    assert ids(g, "COUNT " + subquery + " > 0") == expected
    assert ids(g, "NOT " + where) == [i for i in [1, 2, 3, 4] if i not in expected]
    assert ids(g, where, disable_optimizer=True) == expected


COUNT_CASES = [
    # (subquery, the same matches from an OPTIONAL MATCH binding b, the count per person 1-4)
    # An undirected walk meets a self loop once, as the match does.
    ("{ MATCH (a)-[r:KNOWS]-(b) }", "(a)-[r:KNOWS]-(b)", [2, 2, 2, 1]),
    ("{ MATCH (a)-[r:KNOWS]-(b) WHERE r.w > 0 }", "(a)-[r:KNOWS]-(b) WHERE r.w > 0", [2, 1, 1, 1]),
    ("{ MATCH (b)-[r:KNOWS]->(a) WHERE r.w >= 1 }", "(b)-[r:KNOWS]->(a) WHERE r.w >= 1", [0, 1, 1, 1]),
    ("{ MATCH (a)<-[r:KNOWS]-(b:Admin) }", "(a)<-[r:KNOWS]-(b:Admin)", [0, 1, 1, 1]),
    ("{ MATCH (a:Admin)-[:KNOWS]->(b) WHERE b.age IS NULL }", "(a)-[:KNOWS]->(b) WHERE a:Admin AND b.age IS NULL",
     [1, 0, 0, 0]),
    ("{ MATCH (a)-[:LIVES_IN]->(c) WHERE c.id = 9 }", "(a)-[:LIVES_IN]->(b) WHERE b.id = 9", [0, 1, 1, 0]),
    ("{ MATCH (a {age: 40})-[:KNOWS|LIVES_IN]->(c) }", "(a)-[:KNOWS|LIVES_IN]->(b) WHERE a.age = 40", [0, 3, 0, 0]),
]


@pytest.mark.parametrize("subquery,matched,expected", COUNT_CASES)
def test_count_over_one_hop(g, subquery, matched, expected):
    query = f"MATCH (a:Person) RETURN a.id AS id, COUNT {subquery} AS n ORDER BY id"
    for kw in ({}, {"disable_optimizer": True}):
        assert [r["n"] for r in g.cypher(query, **kw).to_list()] == expected
    counted = g.cypher(f"MATCH (a:Person) OPTIONAL MATCH {matched} "
                       "WITH a, b RETURN a.id AS id, count(b) AS n ORDER BY id").to_list()
    assert [r["n"] for r in counted] == expected


def test_a_count_whose_where_fails_keeps_the_failure(g):
    query = "MATCH (a:Person) RETURN a.id AS id, COUNT { MATCH (a)-[r:KNOWS]->(b) WHERE 10 / r.w > 3 } AS n"
    for kw in ({}, {"disable_optimizer": True}):
        with pytest.raises(Exception, match="division by zero"):
            g.cypher(query, **kw).to_list()


def test_an_error_on_a_match_is_the_statements_error(g):
    # 10 / 0 fails on the zero-weight relationship, person 2's only one: nothing else can make
    # that person's subquery true, so the failure ends the statement.
    where = "EXISTS { MATCH (a)-[r:KNOWS]->(b) WHERE 10 / r.w > 3 }"
    for kw in ({}, {"disable_optimizer": True}):
        with pytest.raises(Exception, match="division by zero"):
            ids(g, where, **kw)
        assert ids(g, "a.id <> 2 AND " + where, **kw) == [1, 4]


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_a_statement_that_writes_walks_alike(storage, tmp_path_factory):
    w = graph_on(storage, tmp_path_factory, build)
    got = w.cypher("MATCH (a:Person) WHERE EXISTS { MATCH (a)-[r:KNOWS]->(b) WHERE r.w > 1 } "
                   "SET a.hub = true RETURN a.id AS id ORDER BY id").to_list()
    assert [r["id"] for r in got] == [1, 4]
    assert ids(w, "a.hub") == [1, 4]
    # A relationship deleted earlier in the statement is no longer walked.
    got = w.cypher("MATCH (:Person {id: 1})-[d:KNOWS {w: 5}]->() DELETE d WITH count(*) AS gone "
                   "MATCH (a:Person) WHERE EXISTS { MATCH (a)-[r:KNOWS]->(b) WHERE r.w > 1 } "
                   "RETURN a.id AS id ORDER BY id").to_list()
    assert [r["id"] for r in got] == [4]


RELATIONSHIP_COMPARISONS = [
    # Another relationship of the same person than the row's.
    ("MATCH (a:Person)-[s:KNOWS]->(b) WHERE EXISTS { MATCH (a)-[r:KNOWS]->(x) WHERE r <> s } "
     "RETURN a.id AS a, b.id AS b", [(1, 2), (1, 3)]),
    ("MATCH (a:Person)-[s:KNOWS]->(b) WHERE EXISTS { MATCH (a)-[r:KNOWS]->(x) WHERE r = s AND x.id > 2 } "
     "RETURN a.id AS a, b.id AS b", [(1, 3), (2, 3), (4, 4)]),
    # Relationships of two clauses, equal and unequal.
    ("MATCH (a)-[r:KNOWS]->(b) MATCH (c)-[s:KNOWS]->(d) WHERE r = s RETURN a.id AS a, d.id AS b",
     [(1, 2), (1, 3), (2, 3), (4, 4)]),
    ("MATCH (a)-[r:KNOWS]->(b) MATCH (c)-[s:KNOWS]->(d) WHERE r <> s AND a.id = 1 "
     "RETURN b.id AS a, d.id AS b", [(2, 3), (2, 3), (2, 4), (3, 2), (3, 3), (3, 4)]),
    # A relationship an OPTIONAL MATCH missed is null: the comparison is unknown.
    ("MATCH (a:Person) OPTIONAL MATCH (a)-[r:LIVES_IN]->(:City {id: 8}) MATCH (b)-[s:KNOWS]->() "
     "WHERE r <> s RETURN a.id AS a, b.id AS b", [(2, 1), (2, 1), (2, 2), (2, 4)]),
    ("MATCH (a:Person) OPTIONAL MATCH (a)-[r:LIVES_IN]->(:City {id: 8}) MATCH (b)-[s:KNOWS]->() "
     "WHERE NOT (r = s) RETURN a.id AS a, b.id AS b", [(2, 1), (2, 1), (2, 2), (2, 4)]),
]


@pytest.mark.parametrize("query,expected", RELATIONSHIP_COMPARISONS)
def test_relationships_compared_by_identity(g, query, expected):
    got = sorted((r["a"], r["b"]) for r in g.cypher(query).to_list())
    assert got == expected
    assert_rows_of_the_plain_roads(g, query)


@pytest.mark.parametrize("query,expected", [
    # The second city's other residents, the walk never taking the row's own relationship.
    ("MATCH (c0:City)<-[:LIVES_IN]-(p:Person)-[:LIVES_IN]->(c:City)<-[r:LIVES_IN]-(q:Person) "
     "WHERE q.id < 5 RETURN count(DISTINCT c.id) AS n, collect(DISTINCT c.id) AS c", [(1, [9])]),
    ("MATCH (c0:City)<-[:LIVES_IN]-(p:Person)-[:LIVES_IN]->(c:City)<-[r:LIVES_IN]-(q:Person) "
     "WHERE q.age > 20 RETURN count(DISTINCT c.id) AS n, collect(DISTINCT c.id) AS c", [(0, [])]),
    ("MATCH (c0:City)<-[:LIVES_IN]-(p:Person)-[:LIVES_IN]->(c:City)<-[r:LIVES_IN]-(q:Person) "
     "WHERE EXISTS { MATCH (p)<-[:KNOWS]-(x:Admin) WHERE x.age < 40 } "
     "RETURN count(DISTINCT c.id) AS n, collect(DISTINCT c.id) AS c", [(1, [9])]),
])
def test_other_residents_of_the_rows_city(g, query, expected):
    assert [(r["n"], r["c"]) for r in g.cypher(query).to_list()] == expected
    assert_rows_of_the_plain_roads(g, query)
