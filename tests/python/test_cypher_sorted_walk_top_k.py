"""ORDER BY ... LIMIT over MATCH clauses whose first sort keys read one node: the nodes are walked
in the order of those keys and the walk stops once no later node can give a kept row.

Every query is compared with the rows built whole (streaming=False, in order) and with the plain
plan (disable_optimizer=True, as multisets), on memory, mapped and disk graphs. The fixture has
missing nicks, ages and scores (nulls first or last as the direction puts them), scores 0.0 and
-0.0 that tie in the sort, a doubled relationship, a self loop and persons without matches. The
limits run over every place, so that a node's rows land across the limit's boundary.
"""

import pytest

from exact_rows import assert_rows_of_the_plain_roads, build_people, explain_names, graphs_on_every_storage

STEP = "in key order"

g = graphs_on_every_storage(build_people)


def build_dense(graph):
    """30 persons who all know each other, each buying 3 of 5 products: joins of tens of thousands
    of rows, enough for the walk to go on past its first nodes. Two scores 0.0 and two -0.0 sort
    first, then two nulls last, the others tying in groups of four; nicks and ages with nulls;
    product 5 without a category."""
    graph.cypher("UNWIND range(1, 30) AS i CREATE (:Person {id: i, "
                 "score: CASE i % 15 WHEN 0 THEN 0.0 WHEN 1 THEN -0.0 WHEN 2 THEN null "
                 "ELSE 1.0 + (i % 7) * 0.5 END, "
                 "nick: CASE i % 5 WHEN 0 THEN null ELSE 'n' + toString(i % 5) END, "
                 "age: CASE WHEN i % 7 = 0 THEN null ELSE 20 + i % 6 END})")
    graph.cypher("UNWIND range(1, 5) AS i CREATE (:Product {id: i, "
                 "category: CASE WHEN i = 5 THEN null ELSE 'c' + toString(i % 2) END})")
    graph.cypher("MATCH (a:Person), (b:Person) WHERE a.id < b.id CREATE (a)-[:KNOWS]->(b)")
    graph.cypher("MATCH (a:Person), (p:Product) WHERE (a.id + p.id) % 5 < 3 CREATE (a)-[:BOUGHT]->(p)")
    return graph


dense = graphs_on_every_storage(build_dense, name="dense")

TAILS = [f"LIMIT {n}" for n in (1, 2, 3, 4, 5, 7, 8, 9, 11, 20)] + ["SKIP 2 LIMIT 3", "SKIP 7 LIMIT 4"]

# (statement with {tail}, whether the walk is planned)
CASES = [
    # the node the keys read starts the pattern; its nulls last, then first
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:BOUGHT]->(p:Product) "
     "RETURN a.nick AS k, a.age AS g, p.id AS q ORDER BY k, g DESC, q {tail}", True),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:BOUGHT]->(p:Product) "
     "RETURN a.nick AS k, a.age AS g, p.id AS q ORDER BY k DESC, g, q DESC {tail}", True),
    # it sits inside the pattern, which is walked from it both ways
    ("MATCH (p:Product)<-[:BOUGHT]-(a:Person)-[:KNOWS]->(b:Person) "
     "RETURN a.age AS g, b.id AS j, p.id AS q ORDER BY g DESC, j, q {tail}", True),
    # it is bound by a later MATCH, which runs first
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) MATCH (b)-[:LIVES_IN]->(c:City) "
     "RETURN c.id AS t, a.id AS i ORDER BY t DESC, i {tail}", True),
    # it sits inside a later comma pattern, met by the first at its other end: that pattern is
    # walked from it both ways, the first from the node they meet at
    ("MATCH (c:City)<-[:LIVES_IN]-(a:Person)-[:KNOWS]-(b:Person), (b)-[:KNOWS]->(x:Person)-[:BOUGHT]->(p:Product) "
     "RETURN x.age AS g, p.id AS q, c.id AS t ORDER BY g DESC, q, t {tail}", True),
    ("MATCH (c:City)<-[:LIVES_IN]-(a:Person)-[:KNOWS]-(b:Person), (b)-[:KNOWS]->(x:Person)-[:BOUGHT]->(p:Product) "
     "RETURN x.age AS g ORDER BY g {tail}", True),
    # comma patterns, a WHERE, then a MATCH nothing but the count of its rows reads
    ("MATCH (a:Person)-[:BOUGHT]->(p:Product), (a)-[:LIVES_IN]->(c:City) WHERE p.category IS NOT NULL "
     "MATCH (a)-[:KNOWS]-(b:Person) RETURN p.category AS cat, c.id AS t, a.id AS i ORDER BY cat DESC, t, i {tail}", True),
    # rows that tie with 0.0 and -0.0 at one place: the plain road's order decides which shows
    ("MATCH (a:Person)-[:KNOWS]-(b:Person) RETURN a.score AS s, b.id AS j ORDER BY s, j {tail}", True),
    ("MATCH (a:Person)-[:KNOWS]-(b:Person)-[:BOUGHT]->(p:Product) "
     "RETURN a.nick AS k, b.score AS s ORDER BY k, s DESC {tail}", True),
    ("MATCH (b:Person)-[:KNOWS]-(a:Person) RETURN a.score AS s, b.id AS j ORDER BY s, j {tail}", True),
    ("MATCH (b:Person)-[:KNOWS]-(a:Person) RETURN a.score AS s ORDER BY s {tail}", True),
    ("MATCH (p:Product)<-[:BOUGHT]-(a:Person) RETURN a.score AS s ORDER BY s DESC {tail}", True),
    ("MATCH (c:City)<-[:LIVES_IN]-(a:Person) RETURN a.score AS s, c.id AS t ORDER BY s, t {tail}", True),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) MATCH (b)-[:LIVES_IN]->(c:City) "
     "RETURN b.score AS s, c.id AS t ORDER BY s, t {tail}", True),
    # a sort that leaves a returned value out, a first key of two nodes, a key that may fail
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.nick AS k, b.id AS j ORDER BY k {tail}", False),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.id + b.id AS n, b.id AS j ORDER BY n, j {tail}", False),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.id AS i, 60 / b.id AS j ORDER BY i, j {tail}", False),
]
PARAMS = [(q.format(tail=t), walked) for q, walked in CASES for t in TAILS]


@pytest.mark.parametrize("query,walked", PARAMS)
def test_walk_in_key_order_gives_the_plain_rows(g, query, walked):
    assert_rows_of_the_plain_roads(g, query)
    assert explain_names(g, query, STEP) == walked


THREE_HOPS = "MATCH (p:Product)<-[:BOUGHT]-(c:Person)-[:KNOWS]-(a:Person)-[:KNOWS]-(b:Person) "
DENSE = [
    # zeros of both signs tie at the boundary: the plain road's order decides which shows
    THREE_HOPS + "RETURN a.score AS s, b.id AS j ORDER BY s, j {tail}",
    THREE_HOPS + "RETURN a.score AS s, c.score AS t ORDER BY s DESC, t {tail}",
    # texts and integers, nulls first
    THREE_HOPS + "RETURN a.nick AS k, c.age AS g, p.id AS q ORDER BY k DESC, g, q {tail}",
    # ... by a later comma pattern that passes through it
    "MATCH (a:Person)-[:KNOWS]-(c:Person), (c)-[:BOUGHT]->(p:Product)<-[:BOUGHT]-(d:Person) "
    "RETURN p.category AS cat, p.id AS q, a.id AS i, d.id AS j ORDER BY cat DESC, q, i, j {tail}",
    "MATCH (a:Person)-[:KNOWS]-(c:Person), (c)-[:KNOWS]->(b:Person)-[:BOUGHT]->(p:Product) "
    "RETURN b.nick AS k, b.age AS g, p.id AS q ORDER BY k, g DESC, q {tail}",
    # the node the keys read is bound by the later MATCH
    "MATCH (a:Person)-[:KNOWS]-(c:Person) MATCH (c)-[:BOUGHT]->(p:Product)<-[:BOUGHT]-(d:Person) "
    "RETURN p.category AS cat, p.id AS q, a.id AS i ORDER BY cat DESC, q, i {tail}",
    # ... the first MATCH, which runs last, filtered by the WHERE after it as its rows come
    "MATCH (a:Person)-[:KNOWS]-(c:Person) WHERE a.age IS NOT NULL AND c.nick <> 'n2' "
    "MATCH (c)-[:BOUGHT]->(p:Product)<-[:BOUGHT]-(d:Person) "
    "RETURN p.category AS cat, d.score AS s, a.id AS i ORDER BY cat, s DESC, i {tail}",
]
DENSE_PARAMS = [q.format(tail=t) for q in DENSE for t in ("LIMIT 1", "LIMIT 6", "LIMIT 30", "SKIP 40 LIMIT 9")]


@pytest.mark.parametrize("query", DENSE_PARAMS)
def test_walk_over_many_rows_gives_the_plain_rows(dense, query):
    assert explain_names(dense, query, STEP)
    assert_rows_of_the_plain_roads(dense, query)


# A row that is never kept still fails the statement on every road: a returned value that may
# fail keeps the plain walk over every row.
def test_a_failing_row_past_the_limit_still_fails(g):
    query = ("MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.nick AS k, 10 / (b.id - 5) AS q "
             "ORDER BY k, q LIMIT 1")
    for options in ({}, {"disable_optimizer": True}, {"streaming": False}):
        with pytest.raises(Exception) as raised:
            g.cypher(query, **options).to_list()
        assert "zero" in str(raised.value).lower()
