"""A MATCH that feeds a LIMIT stops once the LIMIT has its rows: after a WHERE, under property
conditions in the pattern, through a plain WITH, and below RETURN/WITH DISTINCT (where the match
runs over growing prefixes until enough distinct rows come out). The rows must be exactly those
of the statement without the optimizer, in the same order, whether the qualifying nodes come
first, late (after several prefixes) or never fill the LIMIT; shapes that need every row (ORDER
BY, aggregates, a WHERE that fails on a later row) must not change either."""

import pytest

import tovlex

N = 5000
DELETED = [3, 10, 4600]


@pytest.fixture(scope="module")
def g():
    g = tovlex.KnowledgeGraph()
    # v = i; g takes 3 values early and 9 late; rare is null until 4800; z is 0 on one late node.
    g.cypher(
        f"UNWIND range(0, {N - 1}) AS i CREATE (:P {{id: i, v: i, "
        "g: CASE WHEN i > 4000 THEN i % 9 ELSE i % 3 END, "
        "rare: CASE WHEN i > 4800 THEN i % 5 ELSE null END, "
        "z: CASE WHEN i = 4700 THEN 0 ELSE 1 END})")
    g.cypher(f"MATCH (a:P) WITH a, (a.id * 7 + 1) % {N} AS t MATCH (b:P {{id: t}}) CREATE (a)-[:R]->(b)")
    g.cypher("MATCH (p:P) WHERE p.id % 500 = 7 OR p.id > 4900 SET p:Extra")
    g.cypher("MATCH (p:P) WHERE p.id IN $ids DETACH DELETE p", params={"ids": DELETED})
    return g


QUERIES = [
    # WHERE then LIMIT: qualifying rows early, late, and too few to fill the LIMIT.
    "MATCH (p:P) WHERE p.v >= 2 RETURN p.id LIMIT 5",
    "MATCH (p:P) WHERE p.v >= 4500 RETURN p.id LIMIT 5",
    "MATCH (p:P) WHERE p.v >= 4500 RETURN p.id SKIP 3 LIMIT 5",
    "MATCH (p:P) WHERE p.v >= 4990 RETURN p.id, p.v LIMIT 50",
    "MATCH (p:P) WHERE p.rare IS NOT NULL RETURN p.id, p.rare LIMIT 4",
    "MATCH (p:P) WHERE p.v % 1000 = 999 RETURN p.id LIMIT 2000",
    # Conditions in the pattern.
    "MATCH (p:P {g: 7}) RETURN p.id LIMIT 3",
    "MATCH (p:P {g: 7}) RETURN p.id SKIP 2 LIMIT 3",
    "MATCH (p:P {g: 7}) WHERE p.v > 4500 RETURN p.id LIMIT 3",
    "MATCH (p:P {rare: 4}) RETURN p.id LIMIT 100",
    "MATCH (p:Extra {g: 1}) RETURN p.id LIMIT 3",
    "MATCH (p:P:Extra) WHERE p.v > 10 RETURN p.id LIMIT 3",
    # Through a plain WITH, with what follows it.
    "MATCH (p:P) WITH p LIMIT 7 RETURN p.id",
    "MATCH (p:P) WITH p SKIP 2 LIMIT 7 RETURN p.id, p.v",
    "MATCH (p:P) WITH p WHERE p.v >= 4500 RETURN p.id LIMIT 5",
    "MATCH (p:P) WHERE p.v >= 4500 WITH p LIMIT 5 RETURN p.id",
    "MATCH (p:P) WITH p, p.v AS v LIMIT 6 WHERE v % 2 = 0 RETURN p.id",
    "MATCH (p:P) WITH p LIMIT 10 MATCH (p)-[:R]->(q) RETURN p.id, q.id",
    "MATCH (p:P) WITH p LIMIT 10 OPTIONAL MATCH (p)-[:R]->(q:Extra) RETURN p.id, q.id",
    "MATCH (p:P) WITH p LIMIT 10 RETURN count(*) AS n, sum(p.v) AS s",
    "MATCH (p:P) WHERE p.v > 4000 WITH p LIMIT 10 RETURN collect(p.id) AS ids",
    # DISTINCT then LIMIT.
    "MATCH (p:P) RETURN DISTINCT p.g LIMIT 2",
    "MATCH (p:P) RETURN DISTINCT p.g LIMIT 4",
    "MATCH (p:P) RETURN DISTINCT p.g SKIP 2 LIMIT 3",
    "MATCH (p:P) RETURN DISTINCT p.g LIMIT 100",
    "MATCH (p:P) RETURN DISTINCT p.rare LIMIT 3",
    "MATCH (p:P) RETURN DISTINCT p.g, p.rare LIMIT 12",
    "MATCH (p:P) WHERE p.v > 100 WITH DISTINCT p.g AS g LIMIT 5 RETURN g",
    "MATCH (p:P) WITH DISTINCT p.g AS g LIMIT 5 MATCH (q:P {g: g}) RETURN g, count(q) AS n",
    "MATCH (p:P {g: 8}) RETURN DISTINCT p.rare LIMIT 2",
    # One hop.
    "MATCH (p:P)-[:R]->(q:P) WHERE q.v >= 4500 RETURN p.id, q.id LIMIT 5",
    "MATCH (p:P)-[:R]->(q:P) WHERE q.v >= 4500 AND p.v >= 4000 RETURN p.id, q.id LIMIT 8",
    "MATCH (p:P)-[:R]->(q:P {g: 5}) RETURN p.id, q.id LIMIT 4",
    "MATCH (p:P)-[:R]->(q:P) RETURN DISTINCT q.g LIMIT 3",
    "MATCH (p:P)-[:R]->(q:P) WITH q LIMIT 4 RETURN q.id",
    "MATCH (p:P)<-[:R]-(q:P) WHERE q.rare = 2 RETURN DISTINCT p.g LIMIT 3",
    # Shapes that need every row.
    "MATCH (p:P) WHERE p.v >= 100 RETURN p.id ORDER BY p.v DESC LIMIT 5",
    "MATCH (p:P) WITH p ORDER BY p.v DESC LIMIT 3 RETURN p.id",
    "MATCH (p:P) RETURN DISTINCT p.g ORDER BY p.g DESC LIMIT 3",
    "MATCH (p:P) WHERE p.v > 4000 RETURN p.g, count(*) AS n LIMIT 3",
    "MATCH (p:P) RETURN count(DISTINCT p.g) AS n LIMIT 1",
    "OPTIONAL MATCH (p:P) WHERE p.v > 4990 RETURN p.id LIMIT 3",
    "MATCH (p:P) WHERE p.v > 4990 RETURN p.id LIMIT 3 UNION MATCH (p:P) WHERE p.v < 5 RETURN p.id LIMIT 2",
    "MATCH (p:P) WITH p LIMIT 3 RETURN p.id UNION ALL MATCH (p:P) WITH p LIMIT 2 RETURN p.id",
    # Fails on node 4700 only: every form must still reach it (or stop before it in both).
    "MATCH (p:P) WHERE 10 / p.z > 5 RETURN p.id LIMIT 5",
    "MATCH (p:P) WHERE p.v >= 4650 AND 10 / p.z > 5 RETURN p.id LIMIT 5",
    "MATCH (p:P) WITH p LIMIT 4800 RETURN 10 / p.z AS x LIMIT 2",
    "MATCH (p:P) RETURN DISTINCT 10 / p.z AS x LIMIT 1",
]


def answer(g, q, **kw):
    try:
        return ("rows", [list(r.values()) for r in g.cypher(q, **kw).to_list()])
    except Exception as e:  # the error must be the same with and without the optimizer
        return ("error", type(e).__name__, str(e))


@pytest.mark.parametrize("parallel", [False, True])
@pytest.mark.parametrize("query", QUERIES)
def test_limit_shapes_match_the_unoptimised_rows(g, query, parallel):
    want = answer(g, query, disable_optimizer=True)
    assert answer(g, query, parallel=parallel) == want


@pytest.mark.parametrize("query", [
    "MATCH (p:P) WHERE p.v >= 4500 RETURN p.id LIMIT 5",
    "MATCH (p:P {g: 7}) RETURN p.id LIMIT 3",
    "MATCH (p:P) WITH p LIMIT 7 RETURN p.id",
    "MATCH (p:P) RETURN DISTINCT p.g LIMIT 4",
])
def test_limit_shapes_after_writes(query):
    # A graph changed after its load (nodes created one by one between deletions, a property
    # removed) gives the same rows as without the optimizer.
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, 2999) AS i CREATE (:P {id: i, v: i + 2000, g: i % 11})")
    g.cypher("MATCH (p:P) WHERE p.id % 4 = 1 DELETE p")
    g.cypher("UNWIND range(3000, 3999) AS i CREATE (:P {id: i, v: i + 2000, g: 7})")
    g.cypher("MATCH (p:P) WHERE p.id % 10 = 3 REMOVE p.g")
    assert answer(g, query) == answer(g, query, disable_optimizer=True)


def test_rows_before_the_limit_are_the_first_matches(g):
    # Without ORDER BY the statement keeps the first matches in the match order; spelled out on
    # the plain scan order, which the unoptimised statement also follows.
    everything = [r["p.id"] for r in g.cypher("MATCH (p:P) WHERE p.v >= 4500 RETURN p.id").to_list()]
    first = [r["p.id"] for r in g.cypher("MATCH (p:P) WHERE p.v >= 4500 RETURN p.id LIMIT 5").to_list()]
    assert first == everything[:5]
    distinct = []
    for r in g.cypher("MATCH (p:P) RETURN p.g").to_list():
        if r["p.g"] not in distinct:
            distinct.append(r["p.g"])
    got = [r["p.g"] for r in g.cypher("MATCH (p:P) RETURN DISTINCT p.g LIMIT 5").to_list()]
    assert got == distinct[:5]
