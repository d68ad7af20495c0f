"""Rows returned one by one under ORDER BY over every column, from a match whose later part
nothing reads: that part is counted per row (the row then stands for as many copies, a row of
weight 0 for none), not enumerated, and the top-k takes each row's weight.

Every query is compared, in order, with the plain plan (disable_optimizer=True) and with the
rows built whole (streaming=False), on memory, mapped and disk graphs. The fixture has repeated
bindings (a doubled KNOWS relationship, a self loop, products bought by many), missing
properties, scores 0.0 and -0.0 that tie in the sort, and OPTIONAL MATCH misses (persons who buy
nothing or know no one). The limits run over every place, so that a row standing for several
lands across the limit's boundary.
"""

from concurrent.futures import ThreadPoolExecutor

import pytest

from exact_rows import build_people, exact_rows, explain_names, graphs_on_every_storage

PASS = "weigh_count_only_parts"
STEP = "FusedOrderByTopK of weighted rows"


g = graphs_on_every_storage(build_people)


TWO_BUYERS = "MATCH (b)-[:BOUGHT]->(p:Product)<-[:BOUGHT]-(o:Person) "
TAILS = [f"LIMIT {n}" for n in (1, 2, 3, 5, 8, 13, 40)] + [f"SKIP {s} LIMIT {n}" for s in (1, 4, 9) for n in (1, 3, 7)]

# (statement with {tail}, whether the later part is counted)
CASES = [
    # a later MATCH of two hops, its two relationships told apart as one match requires
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) " + TWO_BUYERS + "RETURN a.id AS i, b.nick AS k ORDER BY k, i {tail}", True),
    # 0.0 and -0.0 tie in the sort: the copies keep the place of their row
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) " + TWO_BUYERS + "RETURN b.score AS s ORDER BY s DESC {tail}", True),
    ("MATCH (a:Person)-[:KNOWS]-(b:Person) " + TWO_BUYERS + "RETURN b.score AS s, a.score AS t ORDER BY s, t DESC {tail}", True),
    # the part's conditions read the row
    ("MATCH (a:Person)-[:KNOWS]-(b:Person) " + TWO_BUYERS + "WHERE o.id <> a.id "
     "RETURN a.nick AS k, toString(b.id) AS j ORDER BY k DESC, j {tail}", True),
    # an OPTIONAL MATCH of two hops: a miss keeps its row once
    ("MATCH (a:Person)-[:LIVES_IN]->(c:City) OPTIONAL MATCH (a)-[:KNOWS]->(b:Person)-[:BOUGHT]->(p:Product) "
     "RETURN c.id AS town, a.age AS age ORDER BY town DESC, age {tail}", True),
    ("MATCH (a:Person) OPTIONAL MATCH (a)-[:BOUGHT]->(p:Product)<-[:BOUGHT]-(o:Person) WHERE o.age > 23 "
     "RETURN a.age AS age, a.score AS s ORDER BY age, s {tail}", True),
    # two later parts whose weights multiply
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) " + TWO_BUYERS +
     "OPTIONAL MATCH (a)-[:LIVES_IN]->(c:City)<-[:LIVES_IN]-(z:Person) RETURN a.id AS i ORDER BY i DESC {tail}", True),
    # a part of one hop spares too little, and one whose node is read stays
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) MATCH (b)-[:BOUGHT]->(p:Product) "
     "RETURN a.id AS i ORDER BY i {tail}", False),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) " + TWO_BUYERS + "RETURN a.id AS i, o.id AS j ORDER BY i, j {tail}", False),
]
PARAMS = [(q.format(tail=t), counted) for q, counted in CASES for t in TAILS]


@pytest.mark.parametrize("query,counted", PARAMS)
def test_counted_parts_give_the_plain_rows_in_order(g, query, counted):
    got = exact_rows(g.cypher(query), ordered=True)
    assert got == exact_rows(g.cypher(query, disable_optimizer=True), ordered=True)
    assert got == exact_rows(g.cypher(query, streaming=False), ordered=True)
    assert explain_names(g, query, PASS) == counted
    assert explain_names(g, query, STEP) == counted


# A row of weight 0 is no row: the plain plan never projects the person who bought nothing
# (id 9), whose 10 / (a.id - 9) would fail; a row that does have matches fails on every road.
def test_only_rows_with_matches_are_projected(g):
    query = "MATCH (a:Person) " + TWO_BUYERS.replace("(b)", "(a)") + "RETURN 10 / (a.id - {d}) AS q ORDER BY q LIMIT 3"
    quiet = query.format(d=9)
    assert explain_names(g, quiet, STEP)
    assert exact_rows(g.cypher(quiet), ordered=True) == exact_rows(g.cypher(quiet, disable_optimizer=True), ordered=True)
    for options in ({}, {"disable_optimizer": True}, {"streaming": False}):
        with pytest.raises(Exception) as raised:
            g.cypher(query.format(d=3), **options).to_list()
        assert "zero" in str(raised.value).lower()


def test_parallel_runs_agree(g):
    queries = [q for q, counted in PARAMS[::4] if counted]
    plain = [exact_rows(g.cypher(q, disable_optimizer=True), ordered=True) for q in queries]
    with ThreadPoolExecutor(max_workers=4) as pool:
        got = list(pool.map(lambda q: exact_rows(g.cypher(q), ordered=True), queries * 3))
    assert got == plain * 3
