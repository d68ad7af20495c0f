"""A MATCH of several comma-separated patterns hands its rows to the step after it as they are
made: each row of the first pattern is joined by the later ones at once.

Every query is compared, rows and their order, with the rows built whole (streaming=False), and
as a multiset with the plain plan (disable_optimizer=True). The fixture has what the joins must
get right: a doubled KNOWS relationship and a self loop (no relationship twice in one match,
across the patterns too), a person who knows no one, a city nobody lives in, properties missing
on some nodes and ties for the top-k to keep in row order. Each query runs on memory, mapped and
disk graphs.
"""

from concurrent.futures import ThreadPoolExecutor

import pytest

from exact_rows import (assert_rows_of_the_plain_roads, build_people, cypher_failure, exact_rows,
                        graphs_on_every_storage)


def build(g):
    build_people(g, knows="{w: e[0] + e[1]}")
    return g


g = graphs_on_every_storage(build)


CASES = [
    # two parts sharing a variable, of one relationship type: the second never takes the
    # relationship the first did (the doubled 2 -> 3 gives two rows, the self loop none twice)
    "MATCH (a:Person)-[:KNOWS]->(b:Person), (b)-[:KNOWS]->(c:Person) "
    "RETURN a.nick AS k, min(c.age) AS lo, max(c.id) AS hi, count(DISTINCT b.id) AS d",
    "MATCH (a:Person)-[:KNOWS]->(b:Person), (a)-[:KNOWS]->(b) RETURN a.id AS a, max(b.id) AS b",
    # parts sharing nothing, and anonymous relationships, which are unique all the same
    "MATCH (a:Person)-[:KNOWS]->(b), (c:Person)-[:KNOWS]->(d) "
    "RETURN a.id AS a, max(d.id) AS m, count(DISTINCT c.id) AS n",
    "MATCH (a:Person)-[:KNOWS]-(), ()-[:KNOWS]-(b:Person) RETURN a.id AS a, min(b.id) AS lo",
    # three parts
    "MATCH (a:Person)-[:KNOWS]->(b), (b)-[:KNOWS]->(c), (c)-[:KNOWS]->(d) "
    "RETURN a.id AS id, max(d.id) AS m, min(c.id) AS c",
    "MATCH (a:Person)-[:LIVES_IN]->(x:City), (b:Person)-[:LIVES_IN]->(x), (b)-[:BOUGHT]->(p) "
    "RETURN x.id AS x, p.id AS p, max(a.age) AS m",
    # variable-length parts, of length 0 too, and one walking over the first part's relationship
    "MATCH (p:Person)-[:BOUGHT]->(x:Product), (p)-[:KNOWS*0..2]->(q) "
    "RETURN x.id AS id, max(q.id) AS m, min(q.age) AS lo",
    "MATCH (a:Person)-[:KNOWS]->(b), (b)-[:KNOWS*1..3]-(c) RETURN a.id AS a, max(c.id) AS m",
    "MATCH (a:Person)-[:KNOWS*0..1]->(b), (b)-[r:KNOWS]->(c) RETURN b.id AS b, max(r.w) AS w",
    # a WHERE across the parts, and one the first part answers alone
    "MATCH (a:Person)-[:KNOWS]->(b), (b)-[:LIVES_IN]->(c:City) WHERE a.age < b.age AND c.id <> 3 "
    "RETURN c.id AS c, max(a.age) AS m",
    "MATCH (a:Person)-[:KNOWS]->(b), (b)-[:KNOWS]->(c) WHERE c.nick IS NULL "
    "RETURN a.id AS a, min(c.id) AS m",
    "MATCH (a:Person)-[:KNOWS]->(b), (b)-[:KNOWS]->(c) WHERE a.age > 22 "
    "RETURN a.id AS a, min(c.id) AS m",
    # a WHERE over what the last part binds alone (its node shared with the first part too),
    # over a relationship of it, and over a variable-length last part
    "MATCH (a:Person)-[:KNOWS]->(b), (b)-[r:KNOWS]->(c) WHERE r.w > b.id + 2 "
    "RETURN a.id AS a, max(c.id) AS m, min(r.w) AS w",
    "MATCH (a:Person)-[:BOUGHT]->(p), (a)-[:KNOWS*0..2]->(q) WHERE q.age IS NOT NULL "
    "RETURN p.id AS p, max(q.id) AS m",
    # text tests in the WHERE, over nodes missing the property too
    "MATCH (a:Person)-[:KNOWS]->(b), (b)-[:BOUGHT]->(p) WHERE p.category ENDS WITH '1' "
    "OR b.nick STARTS WITH 'al' RETURN a.nick AS k, max(p.id) AS m",
    "MATCH (a:Person)-[:KNOWS]->(b), (b)-[:BOUGHT]->(p) WHERE NOT b.nick CONTAINS 'et' "
    "RETURN DISTINCT p.category AS c, a.nick AS k",
    # a last part whose ends the first binds
    "MATCH (a:Person)-[:KNOWS]->(b:Person), (a)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(b) "
    "RETURN c.id AS c, max(a.id) AS m, min(b.id) AS lo",
    # keys computed per row: a COUNT subquery, an expression
    "MATCH (a:Person)-[:LIVES_IN]->(c), (c)<-[:LIVES_IN]-(b) "
    "RETURN COUNT { MATCH (b)-[:KNOWS]->() } AS k, max(a.age) AS m",
    "MATCH (a:Person)-[:KNOWS]->(b), (b)-[:BOUGHT]->(p) RETURN p.id + 10 AS k, min(a.id) AS m",
    # a top-k (ties in row order) and a DISTINCT after the MATCH, with and without a WHERE
    "MATCH (a:Person)-[:KNOWS]->(b), (b)-[:BOUGHT]->(p) RETURN a.id AS a, p.id AS p ORDER BY p LIMIT 4",
    "MATCH (a:Person)-[:KNOWS]->(b), (b)-[:BOUGHT]->(p) WHERE a.id <> p.id "
    "RETURN a.id AS a, p.id AS p ORDER BY p DESC LIMIT 3",
    "MATCH (a:Person)-[:KNOWS]->(b), (b)-[:BOUGHT]->(p) WHERE p.category STARTS WITH 'c' "
    "RETURN b.id AS b, p.id AS p ORDER BY p LIMIT 3",
    # over incoming rows, with a text test between the MATCH and the aggregation
    "MATCH (c:City) MATCH (c)<-[:LIVES_IN]-(a), (a)-[:KNOWS]->(b) WHERE b.nick ENDS WITH 'a' "
    "RETURN c.id AS c, max(b.id) AS m",
    "MATCH (a:Person)-[:KNOWS]->(b), (b)-[:KNOWS]->(c) RETURN DISTINCT c.nick AS k, a.score AS s",
    "MATCH (a:Person)-[:KNOWS]->(b), (b)-[:KNOWS]->(c) WHERE c.age > 21 RETURN DISTINCT a.nick AS k",
    # an aggregating WITH
    "MATCH (a:Person)-[:KNOWS]->(b), (b)-[:LIVES_IN]->(c) WITH c, max(a.id) AS m "
    "RETURN c.id AS c, m",
    # no rows: one group of nulls
    "MATCH (c:City {id: 3})<-[:LIVES_IN]-(p), (p)-[:KNOWS]->(q) RETURN max(q.id) AS m",
    # a named path keeps the rows built whole
    "MATCH t = (a:Person)-[:KNOWS]->(b), (b)-[:KNOWS]->(c) RETURN length(t) AS l, max(c.id) AS m",
    # several parts over incoming rows, and a MATCH joined to the parts' rows
    "MATCH (c:City) MATCH (c)<-[:LIVES_IN]-(a), (a)-[:KNOWS]->(b) RETURN c.id AS c, max(b.id) AS m",
    "MATCH (a:Person)-[:KNOWS]->(b), (b)-[:LIVES_IN]->(c) MATCH (c)<-[:LIVES_IN]-(d) "
    "RETURN d.id AS d, max(a.id) AS m",
    "MATCH (a:Person)-[:KNOWS]->(b), (b)-[:LIVES_IN]->(c) MATCH (c)<-[:LIVES_IN]-(d) "
    "RETURN a.id AS a, d.id AS d ORDER BY d LIMIT 5",
]


@pytest.mark.parametrize("query", CASES)
def test_streamed_parts_give_the_rows_built_whole(g, query):
    assert_rows_of_the_plain_roads(g, query)


FAILING = [
    # a key that fails on some row, beside an argument that cannot fail
    "MATCH (a:Person)-[:KNOWS]->(b), (b)-[:KNOWS]->(c) RETURN 10 / (a.id - 3) AS k, max(c.age) AS m",
    # and beside one that fails on another row: every key is evaluated before any argument
    "MATCH (a:Person)-[:KNOWS]->(b), (b)-[:KNOWS]->(c) "
    "RETURN 10 / (a.id - 5) AS k, max(10 / (c.id - 3)) AS m",
]


@pytest.mark.parametrize("query", FAILING)
def test_a_failing_key_fails_as_with_the_rows_built_whole(g, query):
    assert cypher_failure(g, query) == cypher_failure(g, query, streaming=False)


def test_a_work_budget_stops_the_parts_as_before(g):
    query = ("MATCH (a:Person)-[:KNOWS]->(b), (c:Person)-[:BOUGHT]->(p), (d:Person) "
             "RETURN a.id AS a, max(p.id) AS m")
    assert cypher_failure(g, query, max_work_units=50) == cypher_failure(g, query, max_work_units=50,
                                                           streaming=False)
    assert "max_work_units" in cypher_failure(g, query, max_work_units=50)


def test_parallel_runs_of_streamed_parts_agree(g):
    query = CASES[0]
    whole = exact_rows(g.cypher(query, streaming=False), ordered=True)
    with ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(lambda _: exact_rows(g.cypher(query), ordered=True), range(8)))
    assert all(r == whole for r in runs)
