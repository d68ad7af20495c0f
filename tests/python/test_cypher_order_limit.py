"""ORDER BY ... [SKIP s] LIMIT k keeps the rows, order and ties of the full sort.

The bounded top-k (fed row by row from a join, or over rows already made) must give exactly the
rows of the plain sort: ties in the sort keys keep the join's order, nulls sort where the
direction puts them, a key holding integers, floats, strings and booleans at once sorts by the
query order of values, SKIP past the last row gives nothing. The fixture is small but has all of
those: persons with missing properties, a `tag` of mixed types, many equal keys (a product bought
by most persons) and a KNOWS chain with a cycle.
"""


import pytest

import tovlex
from exact_rows import exact_rows, graph_on


def build(g):
    g.cypher("UNWIND range(1, 14) AS i CREATE (:Person {id: i, name: 'p' + toString(i), "
             "age: CASE WHEN i % 4 = 0 THEN null ELSE 20 + i % 5 END, "
             "nick: CASE i % 3 WHEN 0 THEN 'alpha' WHEN 1 THEN 'beta' ELSE null END, "
             "score: CASE i % 4 WHEN 0 THEN -0.5 WHEN 1 THEN 0.0 WHEN 2 THEN 1.5 ELSE null END, "
             "tag: CASE i % 5 WHEN 0 THEN 2 WHEN 1 THEN 'x' WHEN 2 THEN 2.5 WHEN 3 THEN true "
             "ELSE null END, active: i % 2 = 0})")
    g.cypher("UNWIND range(1, 5) AS i CREATE (:Product {id: i, "
             "stock: CASE WHEN i = 2 THEN null ELSE 10 * (i % 3) END})")
    g.cypher("UNWIND range(1, 12) AS i MATCH (a:Person {id: i}), (b:Person {id: i + 1}) "
             "CREATE (a)-[:KNOWS {w: i % 3}]->(b)")
    g.cypher("UNWIND [[13, 1], [4, 9], [9, 4]] AS e "
             "MATCH (a:Person {id: e[0]}), (b:Person {id: e[1]}) CREATE (a)-[:KNOWS {w: 0}]->(b)")
    g.cypher("UNWIND range(1, 13) AS i MATCH (a:Person {id: i}), (p:Product {id: i % 5 + 1}) "
             "CREATE (a)-[:BOUGHT {w: i}]->(p)")
    g.cypher("UNWIND range(2, 11) AS i MATCH (a:Person {id: i}), (p:Product {id: 1}) "
             "MERGE (a)-[:BOUGHT]->(p)")
    return g


@pytest.fixture(scope="module", params=["memory", "disk"])
def g(request, tmp_path_factory):
    return graph_on(request.param, tmp_path_factory, build)


def rows(result):
    return exact_rows(result, ordered=True)


JOIN = ("MATCH (a:Person)-[:BOUGHT]->(p:Product) "
        "MATCH (p)<-[:BOUGHT]-(b:Person)-[:KNOWS]->(c:Person) ")
CHAIN = "MATCH (a:Person)-[:KNOWS]->(b:Person) MATCH (b)-[:KNOWS*0..2]->(c:Person) "
# The first MATCH's rows made whole before the join (a WHERE folded into it, two patterns).
FILTERED = ("MATCH (a:Person)-[:BOUGHT]->(p:Product) WHERE a.id <> 3 "
            "MATCH (p)<-[:BOUGHT]-(b:Person)-[:KNOWS]->(c:Person) ")
TWO_PARTS = ("MATCH (a:Person)-[:BOUGHT]->(p:Product), (a)-[:KNOWS]->(c:Person) "
             "MATCH (c)-[:BOUGHT]->(q:Product) ")

# (query, whether the sort keys order every row, so that any plan must agree on the order)
CASES = [
    # ties: the keys leave most rows equal, so the join's order decides
    (JOIN + "RETURN a.nick AS c0, b.id AS c1, c.id AS c2 ORDER BY c0 LIMIT 7", False),
    (JOIN + "RETURN p.stock AS s, a.id AS x ORDER BY s DESC LIMIT 5", False),
    # nulls in the keys, both directions and explicit placement
    (JOIN + "RETURN a.age AS c0, b.score AS c1, a.id AS c2, b.id AS c3, c.id AS c4 "
     "ORDER BY c0 DESC, c1, c2, c3, c4 LIMIT 9", True),
    (JOIN + "RETURN a.score AS c0, a.id AS c1, b.id AS c2, c.id AS c3 "
     "ORDER BY c0 NULLS FIRST, c1 DESC, c2, c3 LIMIT 6", True),
    (JOIN + "RETURN a.score AS c0, a.id AS c1, b.id AS c2, c.id AS c3 "
     "ORDER BY c0 DESC NULLS LAST, c1, c2 DESC, c3 LIMIT 6", True),
    # a key of mixed types, and a key that is not returned
    (JOIN + "RETURN a.tag AS t, a.id AS c1, b.id AS c2, c.id AS c3 ORDER BY t, c1, c2, c3 LIMIT 11",
     True),
    (JOIN + "RETURN a.id AS c0, c.id AS c1 ORDER BY b.tag DESC, c.score LIMIT 8", False),
    # projections as keys
    (JOIN + "RETURN coalesce(p.stock, 99) + a.id AS c0, b.nick AS c1 ORDER BY c0 DESC, c1 LIMIT 10",
     False),
    (JOIN + "RETURN a.id * 100 + b.id AS c0, c.name AS c1 ORDER BY c0, c1 LIMIT 12", True),
    # SKIP: inside the rows, at their end, beyond them
    (JOIN + "RETURN a.id AS c0, b.id AS c1, c.id AS c2 ORDER BY c0, c1, c2 SKIP 5 LIMIT 4", True),
    (JOIN + "RETURN a.nick AS c0, a.id AS c1 ORDER BY c0 DESC SKIP 20 LIMIT 30", False),
    (JOIN + "RETURN a.id AS c0 ORDER BY c0 SKIP 100000 LIMIT 3", True),
    (JOIN + "RETURN a.id AS c0, c.id AS c1 ORDER BY c0 SKIP 0 LIMIT 2", False),
    # LIMIT 0, and a LIMIT above the number of rows
    (JOIN + "RETURN a.id AS c0 ORDER BY c0 LIMIT 0", True),
    (JOIN + "RETURN a.id AS c0, b.id AS c1, c.id AS c2 ORDER BY c0 DESC, c2, c1 LIMIT 100000", True),
    # a WHERE between the join and the top-k
    (JOIN + "WHERE b.age > 21 OR c.score IS NULL "
     "RETURN b.age AS c0, a.id AS c1, c.id AS c2 ORDER BY c0, c1 LIMIT 6", False),
    # a variable-length join, whose length-0 walks repeat the start
    (CHAIN + "RETURN c.id AS c0, a.id AS c1, b.id AS c2 ORDER BY c0 DESC, c1, c2 LIMIT 10", True),
    (CHAIN + "RETURN c.nick AS c0, a.id AS c1 ORDER BY c0 LIMIT 5", False),
    # DISTINCT before ORDER BY ... LIMIT: each value once, whatever the heap pushed out
    (JOIN + "RETURN DISTINCT a.nick AS c0, p.stock AS c1 ORDER BY c0, c1 DESC LIMIT 4", True),
    (JOIN + "RETURN DISTINCT c.tag AS c0 ORDER BY c0 DESC LIMIT 3", True),
    (JOIN + "RETURN DISTINCT a.active AS c0, b.nick AS c1 ORDER BY c1 SKIP 1 LIMIT 3", False),
    # after a WITH and an aggregation
    (JOIN + "WITH a, count(*) AS n RETURN a.id AS c0, n AS c1 ORDER BY c1 DESC, c0 LIMIT 4", True),
    # the join over rows made whole first
    (FILTERED + "RETURN a.nick AS c0, b.id AS c1, c.id AS c2 ORDER BY c0 DESC LIMIT 6", False),
    (FILTERED + "RETURN a.tag AS c0, a.id AS c1, b.id AS c2, c.id AS c3 "
     "ORDER BY c0 DESC, c1, c2, c3 SKIP 3 LIMIT 5", True),
    (FILTERED + "WHERE c.age IS NOT NULL RETURN c.age AS c0, p.id AS c1 ORDER BY c0 LIMIT 4", False),
    (TWO_PARTS + "RETURN q.stock AS c0, a.id AS c1, c.id AS c2, q.id AS c3 "
     "ORDER BY c0, c1 DESC, c2, c3 LIMIT 7", True),
    (TWO_PARTS + "RETURN DISTINCT q.stock AS c0 ORDER BY c0 DESC LIMIT 2", True),
    # nodes, relationships and paths as items
    (JOIN + "RETURN a AS c0, b.id AS c1, c.id AS c2 ORDER BY c1 DESC, c2, a.id LIMIT 3", True),
    ("MATCH (a:Person)-[:BOUGHT]->(p:Product) MATCH q = (p)<-[r:BOUGHT]-(b:Person) "
     "RETURN q AS c0, r AS c1, b.id AS c2 ORDER BY c2, a.id, r.w LIMIT 4", True),
    # a first MATCH that finds nothing
    ("MATCH (a:Person {id: 999})-[:BOUGHT]->(p:Product) MATCH (p)<-[:BOUGHT]-(b:Person) "
     "RETURN b.id AS c0 ORDER BY c0 LIMIT 3", True),
    # a single MATCH
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.tag AS c0, b.id AS c1 "
     "ORDER BY c0 DESC, c1 SKIP 2 LIMIT 5", True),
]


@pytest.mark.parametrize("parallel", [False, True])
@pytest.mark.parametrize("query,total", CASES)
def test_top_k_gives_the_rows_of_the_full_sort(g, query, total, parallel):
    got = rows(g.cypher(query, parallel=parallel))
    # The same plan with the plain ORDER BY: ties are broken by the same join order.
    assert got == rows(g.cypher(query, parallel=parallel, disabled_passes=["fuse_order_by_top_k"]))
    # Without streaming the top-k takes the rows only once the join has made them all.
    assert got == rows(g.cypher(query, parallel=parallel, streaming=False))
    plain = rows(g.cypher(query, disable_optimizer=True))
    if total:
        assert got == plain
    else:
        assert len(got) == len(plain)


def test_explain_names_the_top_k_with_skip(g):
    plan = [r["operation"] for r in g.cypher(
        "EXPLAIN " + JOIN + "RETURN a.id AS c0 ORDER BY c0 SKIP 3 LIMIT 2").to_list()]
    assert any(step.startswith("FusedOrderByTopK") for step in plan)
    assert "Skip" in " ".join(plan) and "Limit" in " ".join(plan)


# An item or key that fails on some row fails the statement as the plain projection does, also
# when that row is never among the kept ones.
FAILING = [
    JOIN + "RETURN a.id AS c0, 10 / (b.id - 5) AS c1 ORDER BY c0 LIMIT 2",
    JOIN + "RETURN a.id AS c0, [b.id][c.name] AS c1 ORDER BY c0 SKIP 1 LIMIT 2",
    JOIN + "RETURN 10 / (c.id - 7) AS c0 ORDER BY c0 LIMIT 1",
]


@pytest.mark.parametrize("query", FAILING)
def test_failing_item_fails_the_top_k_as_the_plain_plan(g, query):
    with pytest.raises(Exception) as plain:
        g.cypher(query, disable_optimizer=True).to_list()
    with pytest.raises(Exception) as fused:
        g.cypher(query).to_list()
    assert str(fused.value) == str(plain.value)


# RETURN DISTINCT projects only the first row of each distinct list of values: the rows and
# their order are those of the plain projection with repeats dropped. Over 4096 rows the values
# are computed in a parallel region.
DISTINCT = [
    (JOIN, "a.nick AS c0, p.stock AS c1"),
    (JOIN, "c.tag AS c0"),
    (JOIN, "a.score AS c0, b.score AS c1, a.active AS c2"),
    (JOIN, "[a.nick, c.tag] AS c0, {s: p.stock} AS c1"),
    (CHAIN, "c.age AS c0, a.age % 2 AS c1"),
    (FILTERED, "b.nick AS c0, c.tag AS c1"),
    (FILTERED + "WHERE c.age > 21 OR a.score IS NULL ", "c.age AS c0, a.score AS c1"),
    (TWO_PARTS, "q.stock AS c0, a.nick AS c1"),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) ", "b.tag AS c0, a.active AS c1"),
    ("MATCH (a:Person {id: 999})-[:BOUGHT]->(p:Product) MATCH (p)<-[:BOUGHT]-(b:Person) ",
     "b.nick AS c0"),
    (JOIN, "a AS c0, c.nick AS c1"),
    ("UNWIND range(1, 10000) AS i ", "i % 7 AS c0, toString(i % 3) AS c1, i % 2 = 0 AS c2"),
    ("UNWIND range(1, 10000) AS i ", "CASE WHEN i % 5 = 0 THEN null ELSE i % 4 END AS c0"),
    ("UNWIND range(1, 6000) AS i ", "CASE i % 4 WHEN 0 THEN 1 WHEN 1 THEN 1.0 WHEN 2 THEN '1' "
     "ELSE null END AS c0"),
]


def first_of_each(listed):
    seen, out = set(), []
    for r in listed:
        key = repr(r)
        if key not in seen:
            seen.add(key)
            out.append(r)
    return out


@pytest.mark.parametrize("parallel", [False, True])
@pytest.mark.parametrize("head,items", DISTINCT)
def test_distinct_keeps_the_first_row_of_each_value_list(g, head, items, parallel):
    every = rows(g.cypher(head + "RETURN " + items, parallel=parallel))
    got = rows(g.cypher(head + "RETURN DISTINCT " + items, parallel=parallel))
    assert got == first_of_each(every)
    assert got == rows(g.cypher(head + "RETURN DISTINCT " + items, streaming=False))
    if every:
        assert [k for k, _ in got[0]] == [k for k, _ in every[0]]


@pytest.mark.parametrize("query", [
    JOIN + "RETURN DISTINCT a.nick AS c0, 10 / (c.id - 7) AS c1",
    "UNWIND range(1, 9000) AS i RETURN DISTINCT i % 3 AS c0, 10 / (i - 8500) AS c1",
])
def test_a_failing_item_fails_the_distinct_projection_on_a_repeated_row(g, query):
    with pytest.raises(Exception, match="division by zero"):
        g.cypher(query).to_list()


# The first key of two nodes keeps the plain top-k over every row; one node's key that every
# node ties on keeps the walk in key order from stopping early.
@pytest.mark.parametrize("keys", ["a.i + b.i AS x, c.i AS z ORDER BY x DESC, z",
                                  "a.k AS x, b.i AS y, c.i AS z ORDER BY x DESC, y, z"])
def test_a_deadline_ends_a_top_k_fed_by_a_long_join(keys):
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 400) AS i CREATE (:N {i: i, k: 1})")
    query = "MATCH (a:N) MATCH (b:N) MATCH (c:N) RETURN " + keys + " LIMIT 2"
    with pytest.raises(Exception, match="timed out"):
        g.cypher(query, timeout_ms=200).to_list()


# ORDER BY ... SKIP ... LIMIT anywhere (after WITH, after RETURN DISTINCT, over keys that fail
# on some rows) gives the slice of the full sort.
SLICED = [
    (JOIN + "WITH a, b, c ORDER BY a.nick DESC, c.id", " RETURN a.id AS c0, b.id AS c1, c.id AS c2",
     3, 5),
    (JOIN + "WITH a, c ORDER BY c.tag, a.score DESC", " RETURN a.id AS c0, c.id AS c1", 0, 7),
    (JOIN + "WITH a, b ORDER BY [1][b.id % 2]", " RETURN a.id AS c0, b.id AS c1", 1, 4),
    (JOIN + "RETURN DISTINCT a.nick AS c0, c.tag AS c1 ORDER BY c1 DESC", "", 2, 3),
    (JOIN + "RETURN DISTINCT b.score AS c0 ORDER BY c0", "", 0, 1),
    (JOIN + "WITH a ORDER BY a.age", " RETURN a.id AS c0", 50, 10),
    (JOIN + "WITH a ORDER BY a.age", " RETURN a.id AS c0", 0, 0),
]


@pytest.mark.parametrize("head,tail,skip,limit", SLICED)
def test_skip_and_limit_cut_the_full_sort(g, head, tail, skip, limit):
    full = rows(g.cypher(head + tail))
    got = rows(g.cypher(f"{head} SKIP {skip} LIMIT {limit}{tail}"))
    assert got == full[skip:skip + limit]
