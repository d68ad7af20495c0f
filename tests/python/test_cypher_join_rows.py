"""Rows of MATCH clauses of several patterns and of MATCH clauses joined to earlier rows, returned
row by row (not aggregated): every answer, in its order, must be that of the statement without
the optimizer. The fixture holds parallel and two-way relationships, a self-loop, a node deleted
with its relationships, nulls and a relationship property; the patterns of one clause share
relationship types, so a relationship already used by an earlier pattern of the clause must
not be taken again by a later one (and may be by the next clause)."""

import pytest

import tovlex

# (source, target, type, w); ids of P nodes 0..7, of C nodes 10..13.
RELS = [
    (0, 1, "K", 1), (0, 1, "K", 2), (1, 2, "K", None), (2, 1, "K", 3), (2, 3, "K", 1),
    (3, 0, "K", 2), (4, 4, "K", 5), (4, 5, "K", 1), (5, 0, "K", None), (6, 2, "K", 4),
    (7, 6, "K", 1), (1, 7, "K", 2),
    (0, 10, "W", None), (1, 10, "W", 1), (2, 11, "W", 2), (3, 12, "W", None), (4, 11, "W", 3),
    (5, 13, "W", 1), (6, 12, "W", 2), (7, 10, "W", 1),
    (10, 11, "S", 1), (11, 12, "S", 2), (12, 10, "S", None), (12, 13, "S", 1), (13, 13, "S", 3),
    (11, 10, "S", 4),
]
DELETED = 6


def build(g):
    parts = [f"(p{i}:P {{id: {i}{'' if i == 3 else f', level: {i % 3}'}}})" for i in range(8)]
    parts += [f"(c{i}:C {{id: {i}, name: 'c{i}'{'' if i == 12 else f', sector: {i % 2}'}}})"
              for i in range(10, 14)]
    for a, b, t, w in RELS:
        na = f"p{a}" if a < 10 else f"c{a}"
        nb = f"p{b}" if b < 10 else f"c{b}"
        props = "" if w is None else f" {{w: {w}}}"
        parts.append(f"({na})-[:{t}{props}]->({nb})")
    g.cypher("CREATE " + ", ".join(parts))
    g.cypher("MATCH (p:P {id: $id}) DETACH DELETE p", params={"id": DELETED})
    return g


@pytest.fixture(scope="module", params=["memory", "mapped", "disk"])
def g(request, tmp_path_factory):
    if request.param == "disk":
        path = tmp_path_factory.mktemp("join_rows") / "graph"
        return build(tovlex.KnowledgeGraph(storage="disk", path=str(path)))
    return build(tovlex.KnowledgeGraph(storage=request.param))


QUERIES = [
    # Two patterns of one clause sharing a node, the second one variable-length, a WHERE over
    # the joined rows, items that are not plain property reads (no deferred columns).
    "MATCH (a:P)-[:K]->(b:P)-[:W]-(c:C), (c)-[:S*1..2]-(d:C) WHERE c.id <> 12 "
    "RETURN a.id, b.id, d.sector, size(c.name), d.name < c.name",
    # The patterns share a type: a K of the first pattern is not taken by the second or third.
    "MATCH (a:P)-[:K]->(b:P), (b)-[:K]->(c:P), (c)-[:K]-(d:P) RETURN a.id, b.id, c.id, d.id",
    "MATCH (a:P)-[r:K]->(b:P), (b)-[s:K]-(c:P) RETURN a.id, r.w, b.id, s.w, c.id",
    "MATCH (a:P)-[:K*1..2]->(b:P), (b)-[:K]->(c:P) RETURN a.id, b.id, c.id",
    # A second clause may take the relationships the first one used.
    "MATCH (a:P)-[:K]->(b:P) MATCH (b)-[:K]-(c:P), (c)-[:W]->(k:C) RETURN a.id, b.id, c.id, k.id",
    "MATCH (a:P)-[:K]->(b:P) MATCH (a)-[:K]->(b) RETURN a.id, b.id",
    # Self-loops, two patterns over the same relationship shape, a named path in the clause.
    "MATCH (a:P)-[:K]-(b:P), (b)-[:K]-(a) RETURN a.id, b.id",
    "MATCH p = (a:P)-[:K]->(b:P), (b)-[:W]->(c:C) RETURN a.id, length(p), c.id",
    "MATCH (a:P), (a)-[:W]->(c:C), (c)<-[:W]-(b:P) WHERE a <> b RETURN a.id, b.id, c.id",
    # ORDER BY with ties, SKIP and LIMIT over joined rows, a DISTINCT.
    "MATCH (a:P)-[:K]->(b:P), (b)-[:W]->(c:C) RETURN c.sector AS s, a.id AS a ORDER BY s SKIP 1 LIMIT 5",
    "MATCH (a:P)-[:K]-(b:P), (b)-[:W]->(c:C) RETURN DISTINCT c.id AS c, a.level AS l ORDER BY l",
]


# A WHERE after a MATCH of several patterns. One that reads only what the first pattern binds
# may judge the first pattern's rows before the later patterns are joined: the rows, their
# order and any failure must stay those of judging the joined rows.
FIRST_PATTERN_WHERE = [
    "MATCH (a:P)-[:K]->(b:P)-[:W]-(c:C), (c)-[:S*1..2]-(d:C) WHERE c.sector <> 1 "
    "RETURN a.id, b.id, c.id, d.id",
    # Null levels (p3 has none) are dropped either way; a relationship of the first pattern.
    "MATCH (a:P)-[:K]->(b:P), (b)-[:W]->(c:C) WHERE a.level <> 1 RETURN a.id, b.id, c.id",
    "MATCH (a:P)-[r:K]->(b:P), (b)-[s:K]-(c:P) WHERE r.w > 1 RETURN a.id, r.w, b.id, s.w, c.id",
    "MATCH (a:P)-[r:K]->(b:P), (b)-[s:K]-(c:P) WHERE r.w IS NULL OR b.level = 0 "
    "RETURN a.id, b.id, s.w, c.id",
    # Reads a later pattern too: judged on the joined rows only.
    "MATCH (a:P)-[:K]->(b:P), (b)-[:W]->(c:C) WHERE a.level < c.sector RETURN a.id, c.id",
    "MATCH (a:P)-[:K]->(b:P), (b)-[:W]->(c:C) WHERE a.level = 1 AND c.sector = 0 "
    "RETURN a.id, b.id, c.id",
    # A division by zero on a first-pattern row no later pattern extends (p0 has level 0 and
    # works at c10 only): judged early it would fail a statement that succeeds.
    "MATCH (a:P), (a)-[:W]->(c:C {id: 13}) WHERE 10 / a.level > 1 RETURN a.id, c.id",
    # The relationship list of a variable-length first pattern, a named path, a pattern test.
    "MATCH (a:P)-[r:K*1..2]->(b:P), (b)-[:W]->(c:C) WHERE size(r) = 2 RETURN a.id, b.id, c.id",
    "MATCH p = (a:P)-[:K]->(b:P), (b)-[:W]->(c:C) WHERE a.level = 2 RETURN a.id, length(p), c.id",
    "MATCH (a:P)-[:K]->(b:P), (b)-[:W]->(c:C) WHERE (a)-[:W]->(:C {id: 10}) RETURN a.id, c.id",
    # Three patterns; then ORDER BY with LIMIT, DISTINCT, a later MATCH and an aggregate.
    "MATCH (a:P)-[:K]->(b:P), (b)-[:K]->(c:P), (c)-[:W]->(k:C) WHERE a.level <> b.level "
    "RETURN a.id, b.id, c.id, k.id",
    "MATCH (a:P)-[:K]-(b:P), (b)-[:W]->(c:C) WHERE a.level > 0 RETURN a.id AS a, c.id AS c "
    "ORDER BY a, c LIMIT 4",
    "MATCH (a:P)-[:K]->(b:P), (b)-[:W]->(c:C) WHERE b.level = 1 WITH DISTINCT c RETURN c.id",
    "MATCH (a:P)-[:K]->(b:P), (b)-[:W]->(c:C) WHERE a.level = 2 MATCH (c)<-[:W]-(d:P) "
    "RETURN a.id, c.id, d.id",
    "MATCH (a:P)-[:K]->(b:P), (b)-[:W]->(c:C) WHERE a.level >= 1 RETURN c.id AS c, count(*) AS n "
    "ORDER BY c",
]


@pytest.mark.parametrize("parallel", [False, True], ids=["serial", "parallel"])
@pytest.mark.parametrize("query", FIRST_PATTERN_WHERE)
def test_where_on_the_first_pattern_keeps_the_unoptimised_answer(g, query, parallel):
    want = answer(g, query, disable_optimizer=True)
    assert answer(g, query, parallel=parallel) == want


def answer(g, q, **kw):
    try:
        return ("rows", [list(r.values()) for r in g.cypher(q, **kw).to_list()])
    except Exception as e:  # the error must be the same with and without the optimizer
        return ("error", type(e).__name__, str(e))


@pytest.mark.parametrize("parallel", [False, True], ids=["serial", "parallel"])
@pytest.mark.parametrize("query", QUERIES)
def test_joined_rows_match_the_unoptimised_rows(g, query, parallel):
    want = answer(g, query, disable_optimizer=True)
    assert want[0] == "rows"
    assert answer(g, query, parallel=parallel) == want


def test_joined_rows_after_writes_in_between():
    # The same statement over a graph changed between two runs: the second run reads the
    # changed graph, not rows kept from the first.
    g = build(tovlex.KnowledgeGraph())
    q = "MATCH (a:P)-[:K]->(b:P), (b)-[:K]->(c:P) RETURN a.id, b.id, c.id"
    first = answer(g, q)
    assert first == answer(g, q, disable_optimizer=True)
    g.cypher("MATCH (a:P {id: 2})-[r:K]->(b:P {id: 3}) DELETE r")
    g.cypher("MATCH (a:P {id: 5}), (b:P {id: 7}) CREATE (a)-[:K]->(b), (b)-[:K]->(b)")
    second = answer(g, q)
    assert second == answer(g, q, disable_optimizer=True)
    assert second != first
