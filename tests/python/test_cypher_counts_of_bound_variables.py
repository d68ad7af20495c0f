"""count(v) of a variable that every row of a MATCH binds counts the rows, wherever it stands in
the RETURN: alone, beside keys and other aggregates, inside arithmetic. A variable an OPTIONAL
MATCH binds may be null, and its count stays a count of values. Each form gives what a plain
evaluation of the matches written here in Python gives, and what the plain plan gives."""

import itertools

import pytest

from exact_rows import assert_rows_of_the_plain_roads, exact_rows, graph_on


def build(g):
    """12 persons in 3 cities (each fourth also in a second one); persons 1-4 own a car."""
    g.cypher("UNWIND range(1, 12) AS i CREATE (:Person {id: i, age: CASE WHEN i % 5 = 0 THEN null ELSE i END})")
    g.cypher("UNWIND range(1, 3) AS i CREATE (:City {id: i})")
    g.cypher("UNWIND range(1, 4) AS i CREATE (:Car {id: i})")
    homes = [(i, i % 3 + 1) for i in range(1, 13)] + [(i, (i + 1) % 3 + 1) for i in range(4, 13, 4)]
    g.cypher("UNWIND $h AS h MATCH (p:Person {id: h[0]}), (c:City {id: h[1]}) CREATE (p)-[:LIVES_IN]->(c)",
             params={"h": [list(x) for x in homes]})
    g.cypher("UNWIND range(1, 4) AS i MATCH (p:Person {id: i}), (c:Car {id: i}) CREATE (p)-[:OWNS]->(c)")
    return g


@pytest.fixture(scope="module", params=["memory", "mapped", "disk"])
def g(request, tmp_path_factory):
    return graph_on(request.param, tmp_path_factory, build)


def chain(g):
    """(n0, n1, n2) person ids and city id of (n0)-[r0]->(n1)<-[r1]-(n2), r0 and r1 two."""
    rels = [(r["r"], r["p"], r["c"]) for r in
            g.cypher("MATCH (p:Person)-[r:LIVES_IN]->(c:City) RETURN id(r) AS r, p.id AS p, c.id AS c").to_list()]
    return [(a[1], a[2], b[1]) for a, b in itertools.permutations(rels, 2) if a[2] == b[2]]


CHAIN = "MATCH (n0:Person)-[r0:LIVES_IN]->(n1:City)<-[r1:LIVES_IN]-(n2:Person) "


def grouped(rows, key):
    out = {}
    for row in rows:
        out[key(row)] = out.get(key(row), 0) + 1
    return out


@pytest.mark.parametrize("ret, want", [
    ("count(r0) * 1 AS c", lambda rows: [{"c": len(rows)}]),
    ("count(n0) + count(*) AS c", lambda rows: [{"c": 2 * len(rows)}]),
    ("count(n2) AS c, count(r1) * 2 AS d", lambda rows: [{"c": len(rows), "d": 2 * len(rows)}]),
    ("n1.id AS k, count(n0) AS c", lambda rows: [{"k": k, "c": c} for k, c in grouped(rows, lambda r: r[1]).items()]),
    ("n1.id AS k, 10 - count(r0) AS c",
     lambda rows: [{"k": k, "c": 10 - c} for k, c in grouped(rows, lambda r: r[1]).items()]),
])
def test_counts_of_bound_variables_count_the_rows(g, ret, want):
    query = CHAIN + "RETURN " + ret
    expected = [dict(r) for r in want(chain(g))]
    assert exact_rows(g.cypher(query)) == sorted(
        (tuple((k, ("int", v)) for k, v in r.items()) for r in expected), key=repr)
    assert_rows_of_the_plain_roads(g, query)


def test_an_unaliased_count_keeps_its_written_column_name(g):
    got = g.cypher(CHAIN + "RETURN count(r0) * 1, count(n0)").to_list()
    assert list(got[0].keys()) == ["count(r0) * 1", "count(n0)"]
    assert got[0]["count(r0) * 1"] == got[0]["count(n0)"] == len(chain(g))


@pytest.mark.parametrize("ret", ["count(c) * 1 AS n", "count(c) AS n, count(*) AS m",
                                 "p.id AS k, count(c) + 0 AS n", "count(o) AS n, count(p) AS m"])
def test_a_variable_an_optional_match_binds_is_counted_where_not_null(g, ret):
    query = "MATCH (p:Person) OPTIONAL MATCH (p)-[o:OWNS]->(c:Car) RETURN " + ret
    assert_rows_of_the_plain_roads(g, query)
    if ret.startswith("count(c) * 1"):
        assert g.cypher(query).to_list() == [{"n": 4}]
    if ret.startswith("count(o)"):
        assert g.cypher(query).to_list() == [{"n": 4, "m": 12}]
