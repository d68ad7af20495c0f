"""A first MATCH of several hops joined by a MATCH that closes on nodes it bound, over enough rows
that each node's relationships are read in one pass over the graph and a node's expansion is kept
for every partial match that reaches it. The counts must be those of an enumeration in Python
over the same relationships: parallel relationships, self-loops, two-way pairs, a deleted node
(its relationship slots left vacant), a secondary label, on memory, mapped and disk storage."""

import random
from collections import Counter

import pytest

import tovlex

N = 120
rng = random.Random(11)
KNOWS = [(rng.randrange(N), rng.randrange(N)) for _ in range(700)]
KNOWS += [(3, 3), (3, 3), (7, 8), (8, 7), (10, 11), (10, 11), (11, 10)]
LIVES = [(i, rng.randrange(6)) for i in range(N)]
DELETED = [5, 40]
SECONDARY = set(range(0, N, 3))  # also labelled :Vip


def build(g):
    g.cypher("UNWIND range(0, $n - 1) AS i CREATE (:P {id: i})", params={"n": N})
    g.cypher("UNWIND range(0, 5) AS i CREATE (:City {id: i})")
    g.cypher("UNWIND $pairs AS p MATCH (a:P {id: p[0]}), (b:P {id: p[1]}) CREATE (a)-[:KNOWS]->(b)",
             params={"pairs": [list(p) for p in KNOWS]})
    g.cypher("UNWIND $pairs AS p MATCH (a:P {id: p[0]}), (c:City {id: p[1]}) "
             "CREATE (a)-[:LIVES_IN]->(c)", params={"pairs": [list(p) for p in LIVES]})
    g.cypher("MATCH (p:P) WHERE p.id IN $ids SET p:Vip", params={"ids": sorted(SECONDARY)})
    g.cypher("MATCH (p:P) WHERE p.id IN $ids DETACH DELETE p", params={"ids": DELETED})
    return g


@pytest.fixture(scope="module", params=["memory", "mapped", "disk"])
def g(request, tmp_path_factory):
    if request.param == "disk":
        path = tmp_path_factory.mktemp("join_closing") / "graph"
        return build(tovlex.KnowledgeGraph(storage="disk", path=str(path)))
    return build(tovlex.KnowledgeGraph(storage=request.param))


K = [(a, b) for a, b in KNOWS if a not in DELETED and b not in DELETED]
HOME = {a: c for a, c in LIVES if a not in DELETED}


def out(x):
    return [b for a, b in K if a == x]


def paths2():
    """(a, b, c) of every a->b->c over two different KNOWS relationships."""
    found = []
    for i, (a, b) in enumerate(K):
        for j, (b2, c) in enumerate(K):
            if b2 == b and i != j:
                found.append((a, b, c))
    return found


def between(x, y, undirected=False):
    n = sum(1 for a, b in K if (a, b) == (x, y))
    if undirected and x != y:
        n += sum(1 for a, b in K if (a, b) == (y, x))
    return n


def walks2(x):
    """c of every x->b-c over two different KNOWS relationships (a self-loop crossed once)."""
    found = []
    for i, (a, b) in enumerate(K):
        if a != x:
            continue
        for j, (s, t) in enumerate(K):
            if j == i:
                continue
            if s == b:
                found.append(t)
            elif t == b:
                found.append(s)
    return found


def by_a(rows):
    c = Counter()
    for a, n in rows:
        c[a] += n
    return c


CASES = [
    ("MATCH (a:P)-[:KNOWS]->(b:P)-[:KNOWS]->(c:P) MATCH (c)-[:KNOWS]->(a) RETURN count(*) AS n",
     lambda: sum(between(c, a) for a, b, c in paths2())),
    ("MATCH (a:P)-[:KNOWS]->(b:P)-[:KNOWS]->(c:P) MATCH (c)-[:KNOWS]-(a) RETURN count(*) AS n",
     lambda: sum(between(c, a, undirected=True) for a, b, c in paths2())),
    ("MATCH (a:P)-[:KNOWS]->(b:P)-[:KNOWS]->(c:P) MATCH (c:Vip)-[:KNOWS]->(a) RETURN count(*) AS n",
     lambda: sum(between(c, a) for a, b, c in paths2() if c in SECONDARY)),
    ("MATCH (a:P)-[:KNOWS]->(b:Vip)-[:KNOWS]->(c:P) MATCH (a)<-[:KNOWS]-(c) RETURN count(*) AS n",
     lambda: sum(between(c, a) for a, b, c in paths2() if b in SECONDARY)),
    ("MATCH (a:P)-[:KNOWS]->(b:P) MATCH (a)-[:LIVES_IN]->(t:City)<-[:LIVES_IN]-(b) "
     "RETURN count(*) AS n",
     # A self-loop's two LIVES_IN hops would be one relationship: no match.
     lambda: sum(1 for a, b in K if a != b and HOME.get(a) == HOME.get(b))),
    # Rows whose end (or start) the OPTIONAL MATCH left null close on nothing: a null is no node.
    ("MATCH (a:P) OPTIONAL MATCH (a)-[:KNOWS]->(c:Vip) MATCH (c)-[:KNOWS]->(a) "
     "RETURN count(*) AS n",
     lambda: sum(between(c, a) for a, c in K if c in SECONDARY)),
    ("MATCH (a:P) OPTIONAL MATCH (a)-[:KNOWS]->(c:Vip) MATCH (a)-[:KNOWS]->(c) "
     "RETURN count(*) AS n",
     lambda: sum(between(a, c) for a, c in K if c in SECONDARY)),
]


@pytest.mark.parametrize("query,expected", CASES, ids=[str(i) for i in range(len(CASES))])
def test_closing_counts_match_an_enumeration(g, query, expected):
    assert g.cypher(query).to_list() == [{"n": expected()}]


def test_closing_counts_per_start_node(g):
    got = {r["a"]: r["n"] for r in g.cypher(
        "MATCH (a:P)-[:KNOWS]->(b:P)-[:KNOWS]->(c:P) MATCH (c)-[:KNOWS]->(a) "
        "RETURN a.id AS a, count(*) AS n").to_list()}
    want = by_a((a, between(c, a)) for a, b, c in paths2())
    assert got == {a: n for a, n in want.items() if n > 0}


def test_walks_to_a_free_end_from_shared_start_nodes(g):
    # Every person of a city starts the same walks; the end is read, so each match counts.
    got = {r["c"]: r["n"] for r in g.cypher(
        "MATCH (a:P)-[:LIVES_IN]->(t:City) MATCH (a)-[:KNOWS]->(b:P)-[:KNOWS]-(c:Vip) "
        "RETURN c.id AS c, count(*) AS n").to_list()}
    want = Counter(c for a in HOME for c in walks2(a) if c in SECONDARY)
    assert got == dict(want)
