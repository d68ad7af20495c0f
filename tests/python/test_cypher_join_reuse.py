"""Joins of a later pattern to many rows that share the nodes it starts from: the matches found
for one row are reused for every row with the same start nodes, and the rows built from them
must be exactly those of matching the pattern for each row afresh. Every answer here is checked
against an enumeration in Python over the same relationships (parallel relationships, a deleted
node, null properties, undirected and variable-length hops, relationship uniqueness inside one
MATCH), with the optimizer on and off."""

from collections import Counter

import pytest

import tovlex

# Persons 0..6 (6 is deleted after loading, with its relationships); levels with nulls.
LEVELS = {0: 1, 1: None, 2: 3, 3: 1, 4: None, 5: 2, 6: 9}
# KNOWS with a parallel pair (0->1 twice) and a two-way pair (1->2, 2->1); 6's go with it.
KNOWS = [(0, 1), (0, 1), (0, 2), (1, 2), (2, 1), (2, 3), (3, 4), (4, 0), (5, 0), (1, 6), (6, 3)]
LIVES = [(0, 0), (1, 0), (2, 1), (3, 0), (4, 1), (5, 1), (6, 0)]
DELETED = 6


@pytest.fixture(scope="module")
def g():
    g = tovlex.KnowledgeGraph()
    people = ", ".join(
        f"(p{i}:P {{id: {i}}})" if lvl is None else f"(p{i}:P {{id: {i}, level: {lvl}}})"
        for i, lvl in LEVELS.items())
    cities = "(c0:City {id: 0}), (c1:City {id: 1})"
    rels = [f"(p{a})-[:KNOWS]->(p{b})" for a, b in KNOWS]
    rels += [f"(p{a})-[:LIVES_IN]->(c{b})" for a, b in LIVES]
    g.cypher("CREATE " + ", ".join([people, cities] + rels))
    g.cypher(f"MATCH (p:P {{id: {DELETED}}}) DETACH DELETE p")
    return g


def live(pairs):
    """(index, src, dst) of the relationships left after the deletion."""
    return [(i, a, b) for i, (a, b) in enumerate(pairs) if DELETED not in (a, b)]


K = live(KNOWS)
L = live(LIVES)


def out(node):
    return [(e, b) for e, a, b in K if a == node]


def undirected(node):
    # Both directions of every relationship at the node (no self-loops here).
    return [(e, b) for e, a, b in K if a == node] + [(e, a) for e, a, b in K if b == node]


def trails(node, lo, hi, used=()):
    """Ends of the outgoing KNOWS trails from `node` of lo..hi relationships, none used twice."""
    found = []
    if lo <= 0:
        found.append(node)
    if hi == 0:
        return found
    for e, b in out(node):
        if e in used:
            continue
        found += trails(b, lo - 1, hi - 1, used + (e,))
    return found


def city(p):
    return next(c for _, a, c in L if a == p)


def level(p):
    return LEVELS[p]


def add(x, y):
    return None if x is None or y is None else x + y


CASES = [
    # A second MATCH over the first one's end node: relationships may repeat across clauses.
    ("MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]->(c:P) RETURN a.id, b.id, c.id",
     [(a, b, c) for _, a, b in K for _, c in out(b)]),
    # An undirected second hop.
    ("MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]-(c:P) RETURN a.id, b.id, c.id",
     [(a, b, c) for _, a, b in K for _, c in undirected(b)]),
    # Inside one MATCH no relationship is used twice, across comma-separated patterns too.
    ("MATCH (a:P)-[:KNOWS]->(b:P), (a)-[:KNOWS]->(c:P) RETURN a.id, b.id, c.id",
     [(a, b, c) for e1, a, b in K for e2, c in out(a) if e2 != e1]),
    ("MATCH (a:P) MATCH (a)-[:KNOWS]->(b:P)-[:KNOWS]-(c:P) RETURN a.id, b.id, c.id",
     [(a, b, c) for e1, a, b in K for e2, c in undirected(b) if e2 != e1]),
    ("MATCH (a:P)-[:KNOWS]->(b:P), (b)-[:KNOWS]-(c:P), (c)-[:LIVES_IN]->(t:City) "
     "RETURN a.id, b.id, c.id, t.id",
     [(a, b, c, city(c)) for e1, a, b in K for e2, c in undirected(b) if e2 != e1]),
    # Variable-length hops from a shared node.
    ("MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS*1..2]->(c:P) RETURN a.id, b.id, c.id",
     [(a, b, c) for _, a, b in K for c in trails(b, 1, 2)]),
    ("MATCH (a:P)-[:KNOWS]->(b:P), (b)-[:KNOWS*1..2]->(c:P) RETURN a.id, b.id, c.id",
     [(a, b, c) for e, a, b in K for c in trails(b, 1, 2, (e,))]),
    # Nodes carried over a WITH DISTINCT.
    ("MATCH (a:P)-[:KNOWS]->(b:P) WITH DISTINCT b MATCH (b)-[:LIVES_IN]->(t:City) RETURN b.id, t.id",
     [(b, city(b)) for b in {b for _, _, b in K}]),
    # Two shared variables.
    ("MATCH (a:P)-[:KNOWS]->(b:P) MATCH (a)-[:LIVES_IN]->(t:City)<-[:LIVES_IN]-(b) "
     "RETURN a.id, b.id, t.id",
     [(a, b, city(a)) for _, a, b in K if city(a) == city(b)]),
    # Null properties through the joined rows.
    ("MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]->(c:P) RETURN b.level + c.level",
     [(add(level(b), level(c)),) for _, a, b in K for _, c in out(b)]),
    ("MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]->(c:P) "
     "RETURN count(*), count(DISTINCT c), count(DISTINCT c.level), max(c.level)",
     [(sum(len(out(b)) for _, _, b in K), len({c for _, _, b in K for _, c in out(b)}),
       len({level(c) for _, _, b in K for _, c in out(b)} - {None}),
       max(level(c) for _, _, b in K for _, c in out(b) if level(c) is not None))]),
    # A relationship variable bound by the first clause fixes both ends of the second pattern.
    ("MATCH (a:P)-[r:KNOWS]->(b:P) MATCH (x)-[r]->(y) RETURN a.id, x.id, y.id",
     [(a, a, b) for _, a, b in K]),
    ("MATCH (a:P)-[r:KNOWS]->(b:P) MATCH (x)-[r]-(y) RETURN a.id, x.id, y.id",
     [(a, a, b) for _, a, b in K] + [(a, b, a) for _, a, b in K]),
    # A one-hop pattern whose both ends the row binds: parallel relationships, either
    # direction, conditions on the bound end, ends carried over a WITH.
    ("MATCH (a:P)-[:KNOWS]->(b:P)-[:KNOWS]->(c:P) MATCH (c)-[:KNOWS]->(a) RETURN a.id, b.id, c.id",
     [(a, b, c) for e1, a, b in K for e2, c in out(b) if e2 != e1 for _, x in out(c) if x == a]),
    ("MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]-(a) RETURN a.id, b.id",
     [(a, b) for _, a, b in K for _, x in undirected(b) if x == a]),
    ("MATCH (a:P)-[:KNOWS]->(b:P) WITH a, b MATCH (b)-[:KNOWS]->(a) RETURN a.id, b.id",
     [(a, b) for _, a, b in K for _, x in out(b) if x == a]),
    ("MATCH (a:P), (b:P) MATCH (a)-[:KNOWS]->(b {level: 1}) RETURN a.id, b.id",
     [(a, b) for _, a, b in K if level(b) == 1]),
    ("MATCH (a:P), (b:P) MATCH (a)<-[:KNOWS]-(b:P) WHERE a.id < 3 RETURN a.id, b.id",
     [(b, a) for _, a, b in K if b < 3]),
    # A named path in the joined pattern.
    ("MATCH (a:P)-[:KNOWS]->(b:P) MATCH p = (b)-[:KNOWS]->(c:P)-[:KNOWS]->(d:P) "
     "RETURN a.id, [n IN nodes(p) | n.id], length(p)",
     [(a, [b, c, d], 2) for _, a, b in K for e1, c in out(b) for e2, d in out(c) if e2 != e1]),
]


def normal(rows):
    return Counter(tuple(tuple(v) if isinstance(v, list) else v for v in r.values()) for r in rows)


def expected_rows(rows):
    return Counter(tuple(tuple(v) if isinstance(v, list) else v for v in r) for r in rows)


@pytest.mark.parametrize("query,expected", CASES, ids=[q[:70] for q, _ in CASES])
@pytest.mark.parametrize("plain", [False, True], ids=["optimized", "plain"])
def test_join_rows_equal_a_fresh_match_per_row(g, query, expected, plain):
    assert normal(g.cypher(query, disable_optimizer=plain).to_list()) == expected_rows(expected)


def test_join_with_a_limit_takes_rows_of_the_full_answer(g):
    full = normal(g.cypher(
        "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]->(c:P) RETURN a.id, b.id, c.id").to_list())
    for n in (1, 3, 7, 100):
        part = normal(g.cypher(
            f"MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]->(c:P) RETURN a.id, b.id, c.id LIMIT {n}"
        ).to_list())
        assert sum(part.values()) == min(n, sum(full.values()))
        assert not part - full


def test_join_over_many_rows_of_few_start_nodes(g):
    # Enough rows per start node that the reuse is exercised well past its first look-ups.
    big = tovlex.KnowledgeGraph()
    big.cypher("UNWIND range(0, 39) AS i CREATE (:H {id: i, level: i % 3})")
    big.cypher("MATCH (a:H), (b:H) WHERE b.id = (a.id * 7 + 1) % 40 OR b.id = (a.id + 3) % 40 "
               "CREATE (a)-[:T]->(b)")
    edges = [(a, b) for a in range(40) for b in {(a * 7 + 1) % 40, (a + 3) % 40}]
    q = ("UNWIND range(1, 50) AS k MATCH (a:H {id: k % 5}) MATCH (a)-[:T]->(b:H)-[:T]-(c:H) "
         "RETURN k, b.id, c.id")
    expected = Counter()
    for k in range(1, 51):
        a = k % 5
        for e1, b in [(i, y) for i, (x, y) in enumerate(edges) if x == a]:
            for e2, c in ([(i, y) for i, (x, y) in enumerate(edges) if x == b] +
                          [(i, x) for i, (x, y) in enumerate(edges) if y == b]):
                if e2 != e1:
                    expected[(k, b, c)] += 1
    for plain in (False, True):
        assert normal(big.cypher(q, disable_optimizer=plain).to_list()) == expected


NODE_COMPARISONS = [
    # Different nodes, the same node (one of them with a NaN property), and a projected value
    # shadowing a node name.
    ("MATCH (a:Q), (b:Q) WHERE a <> b RETURN a.k, b.k", {(1, 2), (2, 1), (1, 3), (3, 1), (2, 3), (3, 2)}),
    ("MATCH (a:Q), (b:Q) WHERE a = b RETURN a.k, b.k", {(1, 1), (2, 2), (3, 3)}),
    ("MATCH (a:Q), (b:Q) WHERE NOT (a = b) RETURN a.k, b.k",
     {(1, 2), (2, 1), (1, 3), (3, 1), (2, 3), (3, 2)}),
    ("MATCH (a:Q), (b:Q) WHERE a <> b OR a.k = 3 RETURN a.k, b.k",
     {(1, 2), (2, 1), (1, 3), (3, 1), (2, 3), (3, 2), (3, 3)}),
    ("MATCH (a:Q {k: 1}), (b:Q) WITH a, b.k AS b MATCH (c:Q {k: 2}) WHERE a <> c RETURN a.k, b",
     {(1, 1), (1, 2), (1, 3)}),
    ("MATCH (a:Q), (b:Q) WITH a, b, a.k AS x WHERE a <> b AND x = 1 RETURN a.k, b.k", {(1, 2), (1, 3)}),
]


@pytest.mark.parametrize("query,expected", NODE_COMPARISONS, ids=[q for q, _ in NODE_COMPARISONS])
@pytest.mark.parametrize("plain", [False, True], ids=["optimized", "plain"])
def test_node_equality_in_where(query, expected, plain):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Q {k: 1}), (:Q {k: 2}), (:Q {k: 3, v: 0.0/0.0})")
    got = [tuple(r.values()) for r in g.cypher(query, disable_optimizer=plain).to_list()]
    assert len(got) == len(set(got)) and set(got) == expected


def test_node_equality_after_delete_in_the_statement():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Q {k: 1}), (:Q {k: 2})")
    rows = g.cypher("MATCH (a:Q {k: 1}), (b:Q) DETACH DELETE a "
                    "WITH a, b WHERE a <> b RETURN b.k AS k").to_list()
    assert [r["k"] for r in rows] == [2]


# A MATCH joined to rows folds straight into an aggregating RETURN or WITH; its answers must be
# those of the materialised road (streaming=False) and of the plain plan.
STREAMED = [
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]->(c:P) RETURN count(*) AS n",
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]-(c:P) "
    "RETURN b.level AS lvl, count(*) * 3 AS n, -sum(c.level) AS s, 2 + max(c.level) AS m, "
    "count(DISTINCT c.level + b.level) AS d ORDER BY lvl",
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:LIVES_IN]->(t:City) "
    "RETURN t.id AS t, count(DISTINCT a) AS people, avg(a.level) AS mean, min(b.level) AS lo "
    "ORDER BY t",
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]->(c:P) "
    "RETURN a.id AS a, count(*) AS n ORDER BY n DESC, a LIMIT 3",
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]->(c:P) WITH c, count(*) AS n "
    "WHERE n > 1 RETURN c.id AS c, n ORDER BY c",
    # No joined rows: a global aggregate still gives its one row.
    "MATCH (a:P {id: 3}) MATCH (a)-[:LIVES_IN]->(t:City {id: 1}) RETURN count(*) AS n, sum(a.level) AS s",
    # A named path in the joined pattern, counted.
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH p = (b)-[:KNOWS*1..2]->(c:P) "
    "RETURN length(p) AS len, count(*) AS n ORDER BY len",
    # Values the aggregates or the arithmetic around them do not take.
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:LIVES_IN]->(t:City) RETURN sum(t) AS s",
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]->(c:P) RETURN count(*) * 'x' AS s",
    "MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]->(c:P) RETURN count(*) / 0 AS s",
]


def outcome(g, query, **options):
    try:
        return ("rows", g.cypher(query, **options).to_list())
    except Exception as e:  # the error itself is the answer compared
        return ("error", type(e).__name__, str(e))


@pytest.mark.parametrize("query", STREAMED)
def test_streamed_join_aggregates_equal_the_materialised_ones(g, query):
    expected = outcome(g, query, streaming=False)
    assert outcome(g, query) == expected
    assert outcome(g, query, disable_optimizer=True) == expected
