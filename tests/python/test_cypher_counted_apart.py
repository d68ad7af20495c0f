"""A part of a match that only multiplies the rows a count reads, and whose relationships may be
ones the rest of the match binds, is counted per row as its matches less those through the row's
relationships (a match never repeats a relationship).

Every count is compared with the plain plan (disable_optimizer=True) and with the rows built
whole (streaming=False), on memory, mapped and disk graphs. The fixture has what telling the
relationships apart must get right: KNOWS cycles a part comes back by, a self loop (3 -> 3)
that an undirected hop meets from either end, parallel relationships (1 -> 2 twice), persons
who live nowhere, a property on the relationships some conditions read.
"""

import pytest

from exact_rows import assert_rows_of_the_plain_roads, exact_rows, explain_names, graphs_on_every_storage

PASS = "weigh_count_only_parts"


def build(g):
    g.cypher("UNWIND range(1, 6) AS i CREATE (:Person {id: i})")
    g.cypher("UNWIND range(1, 3) AS i CREATE (:Product {id: i})")
    g.cypher("UNWIND range(1, 2) AS i CREATE (:City {id: i})")
    g.cypher("UNWIND range(1, 6) AS i UNWIND [i % 6 + 1, (i + 1) % 6 + 1] AS j "
             "MATCH (a:Person {id: i}), (b:Person {id: j}) CREATE (a)-[:KNOWS {w: (i + j) % 3}]->(b)")
    g.cypher("UNWIND [[1, 2], [3, 3]] AS e MATCH (a:Person {id: e[0]}), (b:Person {id: e[1]}) "
             "CREATE (a)-[:KNOWS {w: 1}]->(b)")
    g.cypher("UNWIND [[1, 2], [2, 3], [3, 1], [4, 2], [5, 3], [1, 3], [2, 1]] AS e "
             "MATCH (a:Person {id: e[0]}), (p:Product {id: e[1]}) CREATE (a)-[:BOUGHT]->(p)")
    g.cypher("UNWIND range(1, 4) AS i MATCH (a:Person {id: i}), (c:City {id: i % 2 + 1}) "
             "CREATE (a)-[:LIVES_IN]->(c)")
    return g


g = graphs_on_every_storage(build)

REST = "(a)-[:KNOWS]-(d:Person)-[:LIVES_IN]->(t:City)"

QUERIES = [
    # the head's first hop may be the rest's KNOWS relationship; conditions over both sides
    "MATCH (a:Person)<-[:KNOWS]-(b:Person)-[:BOUGHT]->(p:Product)<-[:BOUGHT]-(c:Person), " + REST +
    " WHERE a.id < 3 OR t.id = 1 RETURN count(*) AS n",
    # two hops of the part, each of which may be the rest's relationship
    "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person), " + REST +
    " RETURN toString(t.id) AS t, count(*) AS n ORDER BY t",
    # undirected hops: a self loop is met from either end
    "MATCH (a:Person)-[:KNOWS]-(b:Person)-[:KNOWS]-(c:Person), (a)-[:KNOWS]->(d:Person)-[:LIVES_IN]->(t:City) "
    "RETURN count(*) AS n, count(DISTINCT t.id) AS k",
    "MATCH (a:Person {id: 3})-[:KNOWS]-(b:Person)-[:KNOWS]-(c:Person), " + REST + " RETURN count(*) AS n",
    # the rest binds two KNOWS relationships
    "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person), "
    "(a)-[:KNOWS]-(d:Person)-[:KNOWS]-(e:Person)-[:LIVES_IN]->(t:City) RETURN count(*) AS n",
    # conditions of the part, on its nodes and on the relationship told apart
    "MATCH (a:Person)<-[:KNOWS]-(b:Person)-[:KNOWS]->(c:Person), " + REST +
    " WHERE c.id <> a.id RETURN count(*) AS n",
    "MATCH (a:Person)<-[r:KNOWS]-(b:Person)-[:KNOWS]->(c:Person), " + REST +
    " WHERE r.w > 0 RETURN count(*) AS n",
    # groups by what the rest binds
    "MATCH (a:Person)<-[:KNOWS]-(b:Person)-[:KNOWS]->(c:Person), " + REST +
    " RETURN toString(d.id) AS d, count(*) AS n ORDER BY d",
]


@pytest.mark.parametrize("query", QUERIES)
def test_parts_told_apart_count_as_the_plain_plan(g, query):
    assert_rows_of_the_plain_roads(g, query)
    assert exact_rows(g.cypher(query), ordered=True) == exact_rows(g.cypher(query, disable_optimizer=True), ordered=True)
    assert explain_names(g, query, PASS)
