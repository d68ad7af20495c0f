"""Aggregates over large groups of joined rows read each node's property once per node. The
values must be those of reading every row: nulls, integers beside equal floats, 0.0 beside -0.0
(the first form kept), texts, a variable that is a node on some rows and a map or null on
others, arithmetic inside and around the aggregates, and the same failure where the arithmetic
fails. A read wrapped in coalesce(x, null) is evaluated row by row, which is the reference."""

import pytest

import tovlex
from exact_rows import assert_rows_of_the_plain_roads, exact_rows, graphs_on_every_storage


def build(g):
    # 30 persons in 3 cities; everyone knows the next four: each city's group has well over a
    # hundred rows, each person on many of them.
    g.cypher("UNWIND range(0, 29) AS i CREATE (:P {id: i, "
             "n: CASE i % 5 WHEN 0 THEN null WHEN 1 THEN 1 WHEN 2 THEN 1.0 WHEN 3 THEN 0.0 ELSE -0.0 END, "
             "k: CASE WHEN i % 4 = 0 THEN null ELSE i * 7 % 11 END, "
             "t: CASE WHEN i % 3 = 0 THEN 'x' + toString(i) ELSE null END, "
             "big: CASE WHEN i = 17 THEN 9223372036854775807 ELSE i END})")
    g.cypher("UNWIND range(0, 2) AS c CREATE (:City {id: c})")
    g.cypher("MATCH (p:P), (c:City {id: p.id % 3}) CREATE (p)-[:LIVES_IN]->(c)")
    g.cypher("MATCH (a:P), (b:P) WHERE b.id > a.id AND b.id <= a.id + 4 CREATE (a)-[:KNOWS]->(b)")
    return g


g = graphs_on_every_storage(build)

JOIN = "MATCH (c:City)<-[:LIVES_IN]-(a:P)-[:KNOWS]-(b:P)-[:KNOWS]-(x:P) "

# (aggregates, the same with every read row by row)
CASES = [
    ("max(x.k) - min(x.k) AS spread, min(a.n) AS lo, max(a.n) AS hi",
     "max(coalesce(x.k, null)) - min(coalesce(x.k, null)) AS spread, "
     "min(coalesce(a.n, null)) AS lo, max(coalesce(a.n, null)) AS hi"),
    ("sum(x.k * 2 + a.id) AS s, avg(b.k - x.k) AS m, count(x.t) AS n",
     "sum(coalesce(x.k, null) * 2 + coalesce(a.id, null)) AS s, "
     "avg(coalesce(b.k, null) - coalesce(x.k, null)) AS m, count(coalesce(x.t, null)) AS n"),
    ("collect(DISTINCT a.n) AS ns, min(x.t) AS t, -max(b.n) AS neg",
     "collect(DISTINCT coalesce(a.n, null)) AS ns, min(coalesce(x.t, null)) AS t, "
     "-max(coalesce(b.n, null)) AS neg"),
    ("percentile_disc(x.k, 0.5) AS med, max(x.id) % 7 AS r",
     "percentile_disc(coalesce(x.k, null), 0.5) AS med, max(coalesce(x.id, null)) % 7 AS r"),
]


@pytest.mark.parametrize("key", ["c.id AS city", "c.id AS city, a.n AS an"])
@pytest.mark.parametrize("aggregates,row_by_row", CASES)
def test_values_are_those_of_reading_every_row(g, key, aggregates, row_by_row):
    query = JOIN + f"RETURN {key}, {aggregates}"
    assert_rows_of_the_plain_roads(g, query)
    assert exact_rows(g.cypher(query, streaming=False)) == exact_rows(
        g.cypher(JOIN + f"RETURN {key}, {row_by_row}", streaming=False))


# x is a node on most rows, a map on others and null on the rest.
MIXED = ("MATCH (c:City)<-[:LIVES_IN]-(a:P)-[:KNOWS]-(b:P) "
         "WITH c, CASE WHEN b.id % 7 = 0 THEN {k: 100, n: -1} WHEN b.id % 7 = 1 THEN null ELSE b END AS x ")


def test_a_variable_not_always_a_node(g):
    query = MIXED + "RETURN c.id AS city, max(x.k) - min(x.k) AS spread, collect(DISTINCT x.n) AS ns"
    assert_rows_of_the_plain_roads(g, query)
    assert exact_rows(g.cypher(query, streaming=False)) == exact_rows(g.cypher(
        MIXED + "RETURN c.id AS city, max(coalesce(x.k, null)) - min(coalesce(x.k, null)) AS spread, "
        "collect(DISTINCT coalesce(x.n, null)) AS ns", streaming=False))


# Arithmetic that fails on some rows fails the same way on every road.
@pytest.mark.parametrize("aggregate", [
    "max(x.big + a.id) - min(x.k)",    # 17's big overflows with any id but 0
    "max(x.k) / min(x.k)",             # the least k is 0
    "max(x.id / (x.id - x.id))",       # inside the aggregate's argument
    "sum(x.big * 2)",
])
def test_failures_stay(g, aggregate):
    query = JOIN + f"RETURN c.id AS city, {aggregate} AS v"
    reference = JOIN + f"RETURN c.id AS city, {aggregate.replace('x.', 'coalesce(x, null).')} AS v"
    messages = set()
    for q, options in ((query, {}), (query, {"streaming": False}), (query, {"disable_optimizer": True}),
                       (reference, {"streaming": False})):
        with pytest.raises(tovlex.CypherError) as failure:
            g.cypher(q, **options).to_list()
        messages.add(str(failure.value))
    assert len(messages) == 1, messages


# Grouping keys that read the rows' nodes through more than properties are evaluated once per
# run of rows binding those nodes alike. The reference projects the key first, row by row.
# x is null on the rows whose person knows no one with an id divisible by 5.
OPTIONAL_JOIN = ("MATCH (c:City)<-[:LIVES_IN]-(a:P)-[:KNOWS]-(b:P) "
                 "OPTIONAL MATCH (b)-[:KNOWS]->(x:P) WHERE x.id % 5 = 0 ")
AGGREGATES = "max(b.k) - min(b.k) AS spread, count(*) AS n, collect(DISTINCT x.id) AS xs"


@pytest.mark.parametrize("key", [
    "EXISTS { MATCH (b)-[:KNOWS]->(y:P) WHERE y.k > 5 }",
    "COUNT { MATCH (a)-[:KNOWS]-(y:P) WHERE y.t IS NOT NULL }",
    "EXISTS { MATCH (x)-[:LIVES_IN]->(c) }",
    "COUNT { MATCH (x)-[:KNOWS]->(y:P) WHERE y.id > a.id }",
    "toString(a.n) + coalesce(x.t, 'none')",
    "[y IN [a.k, x.k, b.id] WHERE y IS NOT NULL | y * 2]",
])
def test_keys_of_the_rows_nodes(g, key):
    query = OPTIONAL_JOIN + f"RETURN {key} AS key, c.id AS city, {AGGREGATES}"
    assert_rows_of_the_plain_roads(g, query)
    reference = (OPTIONAL_JOIN + f"WITH c, b, x, {key} AS key "
                 f"RETURN key, c.id AS city, {AGGREGATES}")
    got = exact_rows(g.cypher(query, streaming=False), ordered=True)
    assert got == exact_rows(g.cypher(reference, streaming=False, disable_optimizer=True), ordered=True)
    assert got == exact_rows(g.cypher(query, streaming=False, max_work_units=10 ** 9), ordered=True)


# range() charges its items to the statement's collection ceiling on every evaluation: a key
# of it is evaluated on every row, and the statement fails as written (about 10,000,000 items
# after a hundred rows, though far fewer runs of rows share their person).
def test_a_key_that_charges_is_evaluated_on_every_row(g):
    query = JOIN + "RETURN size(range(1, a.id * 0 + 100000)) AS key, max(x.k) - min(x.k) AS spread"
    messages = set()
    for options in ({}, {"streaming": False}, {"disable_optimizer": True}):
        with pytest.raises(tovlex.CypherError) as failure:
            g.cypher(query, **options).to_list()
        messages.add(str(failure.value))
    assert len(messages) == 1 and "safety ceiling" in messages.pop()
