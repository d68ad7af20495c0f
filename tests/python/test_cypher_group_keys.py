"""Grouping keys made of whole nodes, of node properties and of values of every kind: the rows a
grouping gives, and their order, are those of the same statement without the optimizer and
without streaming, whichever road keys the rows (by node index first, by value otherwise).

The persons carry `v` values that are equal under one rule and not another (1 and 1.0, 0.0 and
-0.0, NaN, null, strings, lists, maps), a flag that is true, false or missing, and float scores
whose sum depends on the order they are added in; some persons know no one, so an OPTIONAL MATCH
gives null next to nodes."""
import math

import pytest

from exact_rows import assert_rows_of_the_plain_roads, exact_rows, graphs_on_every_storage

# id -> v
VALUES = {
    0: 1, 1: 1.0, 2: 0.0, 3: -0.0, 4: float("nan"), 5: None, 6: "1", 7: [1, None],
    8: {"a": 1}, 9: 1, 10: True, 11: [1.0, None],
}
FLAGS = {0: True, 1: False, 2: None, 3: True, 4: False, 5: None}
# Scores whose float sum is not the same in every order.
SCORES = [0.1, 1e16, 0.3, -1e16, 0.7, 1e-3]
KNOWS = [(0, 1), (0, 1), (0, 2), (1, 2), (2, 0), (2, 2), (3, 0), (4, 0), (5, 1), (6, 1),
         (7, 2), (8, 3), (9, 3), (10, 4), (2, 5), (1, 0)]  # 11 knows no one


def literal(x):
    if isinstance(x, float) and math.isnan(x):
        return "0.0 / 0.0"
    if isinstance(x, float) and x == 0 and math.copysign(1, x) < 0:
        return "-0.0"
    if isinstance(x, bool):
        return str(x).lower()
    if isinstance(x, str):
        return f"'{x}'"
    if isinstance(x, list):
        return "[" + ", ".join(literal(e) for e in x) + "]"
    if isinstance(x, dict):
        return "{" + ", ".join(f"{k}: {literal(e)}" for k, e in x.items()) + "}"
    return "null" if x is None else repr(x)


def build(g):
    for i, v in VALUES.items():
        props = [f"id: {i}", f"score: {SCORES[i % len(SCORES)]!r}"]
        if v is not None:
            props.append(f"v: {literal(v)}")
        flag = FLAGS.get(i % 6)
        if flag is not None:
            props.append(f"flag: {literal(flag)}")
        g.cypher(f"CREATE (:P {{{', '.join(props)}}})")
    for k, (a, b) in enumerate(KNOWS):
        g.cypher(f"MATCH (a:P {{id: {a}}}), (b:P {{id: {b}}}) CREATE (a)-[:K {{w: {k % 3}}}]->(b)")
    return g


g = graphs_on_every_storage(build)


QUERIES = [
    # Whole nodes as keys, alone, in pairs, beside values, as the output itself.
    "MATCH (a:P)-[:K]->(b:P) WITH b, count(*) AS c RETURN b.id AS b, c",
    "MATCH (a:P)-[:K]->(b:P) WITH a, b, count(*) AS c RETURN a.id AS a, b.id AS b, c",
    "MATCH (a:P)-[:K]->(b:P) RETURN b, count(*) AS c",
    "MATCH (a:P)-[:K]->(b:P) RETURN a, b.flag AS f, count(*) AS c, sum(a.score) AS s",
    "MATCH (a:P)-[:K]-(b:P) WITH b, collect(a.id) AS ids, sum(a.score) AS s RETURN b.id, ids, s",
    "MATCH (a:P)-[:K]->(b:P) WITH b, a.flag AS f, count(*) AS c RETURN b.id AS b, f, c",
    # Nulls from OPTIONAL MATCH next to nodes.
    "MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(b:P) WITH b, count(*) AS c RETURN b.id AS b, c",
    "MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(b:P) RETURN b, a.flag AS f, count(*) AS c",
    "MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(b:P) WITH b, b.flag AS f, collect(a.id) AS ids "
    "RETURN b.id AS b, f, ids",
    # Node properties of every kind as keys, read by node, and the same values as computed keys.
    "MATCH (a:P)-[:K]-(b:P) RETURN b.v AS k, count(*) AS c, sum(a.score) AS s",
    "MATCH (a:P)-[:K]-(b:P) RETURN [b.v] AS k, count(*) AS c",
    "MATCH (a:P)-[:K]-(b:P) RETURN {x: b.v} AS k, count(*) AS c",
    "MATCH (a:P)-[:K]-(b:P) RETURN coalesce(b.v, 'none') AS k, b.flag AS f, count(*) AS c",
    "MATCH (a:P)-[:K]-(b:P) RETURN b.v > 0 AS big, b.flag AS f, a, count(*) AS c",
    "MATCH (a:P) RETURN a.v AS k, collect(a.id) AS ids",
    "UNWIND [1, 1.0, 0.0, -0.0, 0.0 / 0.0, null, '1', [1], [1.0], true, 1] AS x "
    "RETURN x AS k, count(*) AS c",
    # Relationships and node values carried as values.
    "MATCH (a:P)-[r:K]->(b:P) WITH r, count(*) AS c RETURN r.w AS w, c",
    "MATCH (a:P)-[r:K]->(b:P) WITH a, r.w AS w, count(*) AS c RETURN a.id AS a, w, c",
    "MATCH (a:P) WITH collect(a) AS xs UNWIND xs + xs AS x WITH x, count(*) AS c "
    "RETURN x.id AS x, c",
    "MATCH (a:P)-[:K]->(b:P) WITH b AS n, a WITH n, count(a) AS c RETURN n.id AS n, c",
    # DISTINCT, ORDER BY and LIMIT after a grouping on nodes.
    "MATCH (a:P)-[:K]-(b:P) RETURN DISTINCT b",
    "MATCH (a:P)-[:K]-(b:P) WITH b, count(*) AS c RETURN DISTINCT b.flag AS f",
    "MATCH (a:P)-[:K]-(b:P) WITH b, count(*) AS c RETURN b.id AS b, c ORDER BY c DESC, b LIMIT 3",
    "MATCH (a:P)-[:K]-(b:P) WITH b, count(*) AS c LIMIT 3 RETURN count(*) AS groups",
    "MATCH (a:P)-[:K]-(b:P) WITH a, b, count(*) AS c WHERE c > 1 RETURN a.id AS a, b.id AS b, c",
    # Pairs of whole nodes as keys, each pair weighing a later match; the same node as a bound
    # node in some rows and as a value in others.
    "MATCH (a:P)-[:K]->(b:P), (b)-[:K]->(c:P) WITH b, a, count(*) AS w "
    "MATCH (b)-[:K]->(d:P) RETURN count(*) AS c0, count(*) AS c1 ORDER BY c0 DESC, c1 LIMIT 5",
    "MATCH (a:P)-[:K]->(b:P), (b)-[:K]->(c:P) WITH b, a, count(*) AS w "
    "MATCH (b)-[:K]->(d:P) RETURN a.id AS a, b.id AS b, w, count(*) AS c",
    "CALL { MATCH (n:P) RETURN n UNION ALL MATCH (a:P) WITH collect(a) AS xs UNWIND xs AS n "
    "RETURN n } RETURN n, count(*) AS c",
    "MATCH (a:P) WITH collect(a) AS xs MATCH (n:P) WITH n, xs UNWIND [n] + xs[0..2] AS m "
    "WITH m, count(*) AS c RETURN m.id AS id, c",
]


@pytest.mark.parametrize("query", QUERIES)
def test_grouping_rows_and_order_match_the_plain_roads(g, query):
    assert_rows_of_the_plain_roads(g, query)


WRITES = [
    "MATCH (n:T) DELETE n WITH n, count(*) AS c RETURN n, c",
    "MATCH (n:T) DELETE n RETURN n, count(*) AS c",
    "MATCH (n:T) SET n.x = n.x + 1 WITH n, count(*) AS c RETURN n.x AS x, c",
    "MATCH (n:T) SET n.x = n.x + 1 RETURN n, count(*) AS c",
    "MATCH (n:T) CREATE (n)-[:R]->(m:T {x: 0}) WITH n, m, count(*) AS c RETURN n.x, m.x, c",
]


@pytest.mark.parametrize("query", WRITES)
def test_grouping_on_nodes_a_statement_writes_matches_the_plain_roads(query):
    # Nodes deleted, changed or made by the statement itself: each road runs on a fresh graph.
    import tovlex

    def run(**kwargs):
        g = tovlex.KnowledgeGraph()
        g.cypher("UNWIND [1, 2, 2] AS i CREATE (:T {x: i})")
        return exact_rows(g.cypher(query, **kwargs), ordered=True)

    got = run()
    assert got == run(streaming=False)
    assert sorted(got, key=repr) == sorted(run(disable_optimizer=True), key=repr)
