"""A MATCH joined to the rows of the clauses before it reads each incoming row where it is held
and extends it by its patterns' matches, handing the rows on as they are made (to a count, a
grouping, a top-k, a plain RETURN) or building them whole.

Every query is compared, rows and their order, with the rows built whole (streaming=False), and
as a multiset with the plain plan (disable_optimizer=True). The incoming rows come from a first
MATCH (a relationship bound there must not be taken again by a later part of the same clause,
but may be by the joining MATCH), from WITH and UNWIND; the joining MATCH has one part or
several (the later parts extend rows the first part made), variable-length parts of length 0,
repeated variables, named paths and parts whose both ends the incoming row binds. Each query
runs on memory, mapped and disk graphs.
"""

import pytest

from exact_rows import assert_rows_of_the_plain_roads, build_people, graphs_on_every_storage


def build(g):
    build_people(g, knows="{w: e[0] * 10 + e[1]}")
    return g


g = graphs_on_every_storage(build)


CASES = [
    # one joining part, its start bound by the incoming row: counted, grouped, kept top-k, listed
    "MATCH (a:Person)-[:KNOWS]->(b:Person) MATCH (b)-[r:KNOWS]->(c:Person) RETURN count(*) AS n",
    "MATCH (a:Person)-[:KNOWS]->(b:Person) MATCH (b)-[r:KNOWS]->(c:Person) "
    "RETURN a.nick AS k, count(*) AS n, max(r.w) AS w",
    "MATCH (a:Person)-[:KNOWS]->(b:Person) MATCH (b)-[:BOUGHT]->(p:Product) "
    "RETURN a.age AS x, p.category AS y ORDER BY x DESC, y LIMIT 5",
    "MATCH (a:Person)-[r1:KNOWS]->(b:Person) MATCH (b)-[r2:KNOWS]-(c) "
    "RETURN a.id AS a, r1.w AS w1, r2.w AS w2, c.id AS c",
    # the joining MATCH may take the relationship the first one bound; one clause may not
    "MATCH (a:Person)-[r:KNOWS]->(b:Person) MATCH (b)<-[s:KNOWS]-(c) "
    "RETURN a.id AS a, c.id AS c, r = s AS same",
    "MATCH (a:Person)-[r:KNOWS]->(b:Person) MATCH (b)<-[s:KNOWS]-(c), (c)-[t:KNOWS]->(d) "
    "RETURN a.id AS a, s.w AS s, t.w AS t, d.id AS d",
    # several joining parts: the later ones extend the rows of the first
    "MATCH (a:Person)-[:LIVES_IN]->(x:City) MATCH (b:Person)-[:LIVES_IN]->(x), (b)-[:BOUGHT]->(p) "
    "RETURN x.id AS x, count(*) AS n, max(p.id) AS m",
    "MATCH (a:Person)-[:KNOWS]->(b) MATCH (b)-[:KNOWS]->(c), (c)-[:KNOWS]->(d), (d)-[:BOUGHT]->(p) "
    "RETURN a.id AS a, d.id AS d, p.id AS p",
    "MATCH (a:Person)-[:KNOWS]->(b) MATCH (b)-[:KNOWS]->(c), (a)-[:BOUGHT]->(p) "
    "RETURN a.age AS age, p.id AS p ORDER BY age, p LIMIT 6",
    # a later part that passes through a node the incoming row binds, its far end the cheaper
    # start: split at that node; its relationships differ from the first part's (2 knows 3
    # twice, 4 knows itself), and the counts and top-k read every part
    "MATCH (b:Person) WHERE b.id IN [2, 3, 4, 7] MATCH (c:City)<-[:LIVES_IN]-(a:Person), "
    "(a)-[:KNOWS]->(b)-[:LIVES_IN]->(x:City) RETURN b.id AS b, count(*) AS n, max(a.id) AS m",
    "MATCH (b:Person) WHERE b.id IN [2, 3, 4, 5] MATCH (c:Person)-[r:KNOWS]->(a:Person), "
    "(a)-[s:KNOWS]->(b)-[t:KNOWS]->(x:Person) "
    "RETURN a.id AS a, b.id AS b, c.id AS c, x.id AS x, r.w AS r, s.w AS s, t.w AS t",
    "MATCH (b:Person) WHERE b.nick IS NOT NULL MATCH (c:Person)-[:KNOWS]-(a:Person), "
    "(a)-[:KNOWS*0..1]-(b)-[:BOUGHT]->(p:Product) "
    "RETURN p.id AS p, b.id AS b, a.id AS a ORDER BY p DESC, b, a LIMIT 7",
    # variable-length parts, of length 0 too
    "MATCH (a:Person)-[:BOUGHT]->(x:Product) MATCH (a)-[:KNOWS*0..2]->(q) "
    "RETURN x.id AS x, count(*) AS n, min(q.age) AS lo",
    "MATCH (a:Person)-[:BOUGHT]->(x:Product) MATCH (a)-[:KNOWS*0..1]->(q), (q)-[r:KNOWS*1..2]-(z) "
    "RETURN q.id AS q, count(*) AS n, max(z.id) AS m",
    # repeated variables: a part whose both ends the incoming row binds, a self loop, a cycle
    "MATCH (a:Person)-[:KNOWS]->(b:Person) MATCH (a)-[r:KNOWS]->(b) RETURN a.id AS a, r.w AS w",
    "MATCH (a:Person)-[:KNOWS]->(b:Person) MATCH (b)-[:KNOWS]->(b) RETURN a.id AS a, count(*) AS n",
    "MATCH (a:Person)-[:KNOWS]->(b:Person) MATCH (b)-[:KNOWS]->(c)-[:KNOWS]->(a) "
    "RETURN a.id AS a, c.id AS c",
    # incoming rows from WITH (grouped, repeated) and UNWIND
    "MATCH (a:Person)-[:KNOWS]->(b:Person) WITH b, count(*) AS k MATCH (b)-[:KNOWS]->(c) "
    "RETURN b.id AS b, k, c.id AS c",
    "MATCH (a:Person)-[:KNOWS]->(b:Person) WITH b MATCH (b)-[:BOUGHT]->(p) "
    "RETURN p.id AS p, count(*) AS n",
    "UNWIND [1, 2, 2, 4, 9] AS i MATCH (a:Person {id: i}) MATCH (a)-[:KNOWS]->(b), (b)-[:KNOWS]->(c) "
    "RETURN i, b.id AS b, c.id AS c",
    # a WHERE right after the joining MATCH, over what its last part binds and across both
    "MATCH (a:Person)-[:KNOWS]->(b) MATCH (b)-[r:KNOWS]->(c) WHERE r.w > 30 "
    "RETURN a.id AS a, c.id AS c, r.w AS w",
    "MATCH (a:Person)-[:KNOWS]->(b) MATCH (b)-[r:KNOWS]->(c) WHERE c.age > a.age OR c.nick IS NULL "
    "RETURN a.id AS a, c.id AS c",
    # named paths of the joining MATCH
    "MATCH (a:Person)-[:KNOWS]->(b) MATCH p = (b)-[:KNOWS]->(c) "
    "RETURN a.id AS a, length(p) AS l, [n IN nodes(p) | n.id] AS ids",
    "MATCH (a:Person)-[:KNOWS]->(b) MATCH p = (b)-[:KNOWS*0..2]->(c), (c)-[:LIVES_IN]->(x) "
    "RETURN a.id AS a, [n IN nodes(p) | n.id] AS ids, x.id AS x",
    # an OPTIONAL MATCH after the join
    "MATCH (a:Person)-[:KNOWS]->(b) MATCH (b)-[:KNOWS]->(c) OPTIONAL MATCH (c)-[:LIVES_IN]->(x) "
    "RETURN x.id AS x, count(*) AS n",
]


@pytest.mark.parametrize("query", CASES)
def test_joined_rows_are_the_whole_rows(g, query):
    assert_rows_of_the_plain_roads(g, query)
