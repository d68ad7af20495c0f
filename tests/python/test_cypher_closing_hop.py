"""Patterns joined to rows that bind both of their ends (a hop that closes a cycle, two shared
variables with a free node between them) give the rows of matching the pattern for each row.

Every answer is checked against an enumeration in Python over the same relationships: parallel
relationships and self-loops (two on one node), a relationship deleted after loading, a node that
carries the joined label as a secondary label, a person living twice in one city; undirected and
incoming closing hops; relationship uniqueness inside one MATCH against reuse across MATCH
clauses; rows that bind the middle node already. On the in-memory, mapped and disk storage, with
the optimizer on and off and in a parallel run.
"""

from collections import Counter

import pytest

import tovlex

LEVELS = {0: 1, 1: 2, 2: 1, 3: 3, 4: 2, 5: 1, 6: 4}
# Node 6 is a Dog that also carries the label P.
KNOWS = [(0, 0), (0, 0), (0, 1), (0, 1), (1, 2), (2, 0), (2, 1), (1, 0), (3, 4), (4, 5), (5, 3),
         (5, 3), (6, 0), (0, 6), (3, 3)]
# The second 5->3 relationship is deleted after loading.
GONE = 11
LIVES = [(0, 0), (0, 0), (1, 0), (2, 1), (3, 1), (4, 1), (5, 0), (6, 0)]
COASTAL = {0: True, 1: False}

K = [(i, a, b) for i, (a, b) in enumerate(KNOWS) if i != GONE]
L = [(i, a, b) for i, (a, b) in enumerate(LIVES)]


def out(x):
    return [(e, b) for e, a, b in K if a == x]


def inc(x):
    return [(e, a) for e, a, b in K if b == x]


def und(x):
    # A self-loop is crossed once.
    return out(x) + [(e, a) for e, a, b in K if b == x and a != b]


def homes(p):
    return [(e, c) for e, a, c in L if a == p]


def residents(c):
    return [(e, a) for e, a, t in L if t == c]


def build(storage, path=None):
    g = tovlex.KnowledgeGraph(storage=storage, path=path) if path else tovlex.KnowledgeGraph(
        storage=storage)
    nodes = [f"(p{i}:P {{id: {i}, level: {lvl}}})" for i, lvl in LEVELS.items() if i != 6]
    nodes.append(f"(p6:Dog {{id: 6, level: {LEVELS[6]}}})")
    nodes += [f"(c{c}:City {{id: {c}, coastal: {str(v).lower()}}})" for c, v in COASTAL.items()]
    rels = [f"(p{a})-[:KNOWS {{k: {i}}}]->(p{b})" for i, (a, b) in enumerate(KNOWS)]
    rels += [f"(p{a})-[:LIVES_IN]->(c{c})" for a, c in LIVES]
    g.cypher("CREATE " + ", ".join(nodes + rels))
    g.cypher(f"MATCH ()-[r:KNOWS {{k: {GONE}}}]->() DELETE r")
    g.cypher("MATCH (d:Dog) SET d:P")
    return g


@pytest.fixture(scope="module", params=["memory", "mapped", "disk"])
def g(request, tmp_path_factory):
    if request.param == "disk":
        return build("disk", str(tmp_path_factory.mktemp("closing") / "graph"))
    return build(request.param)


def lives_twice(a, b):
    """(t, l1, l2) for a's home t shared with b, over two different relationships."""
    return [(t, l1, l2) for l1, t in homes(a) for l2, x in residents(t) if x == b and l2 != l1]


P = set(LEVELS)

CASES = [
    # Triangles: the closing hop of a later MATCH may reuse a relationship of the first one.
    ("MATCH (a:P)-[:KNOWS]->(b:P)-[:KNOWS]->(c:P) MATCH (c)-[:KNOWS]->(a) RETURN count(*)",
     [(sum(1 for e1, a, b in K for e2, c in out(b) if e2 != e1 for _, x in out(c) if x == a),)]),
    ("MATCH (a:P)-[:KNOWS]->(b:P)-[:KNOWS]->(c:P) MATCH (c)-[:KNOWS]->(a) RETURN a.id, b.id, c.id",
     [(a, b, c) for e1, a, b in K for e2, c in out(b) if e2 != e1 for _, x in out(c) if x == a]),
    # ... but not inside one MATCH.
    ("MATCH (a:P)-[:KNOWS]->(b:P)-[:KNOWS]->(c:P), (c)-[:KNOWS]->(a) RETURN count(*)",
     [(sum(1 for e1, a, b in K for e2, c in out(b) if e2 != e1
           for e3, x in out(c) if x == a and e3 not in (e1, e2)),)]),
    ("MATCH (a:P) MATCH (a)-[:KNOWS]->(b:P), (b)-[:KNOWS]->(a) RETURN a.id, b.id",
     [(a, b) for a in P for e1, b in out(a) for e2, x in out(b) if x == a and e2 != e1]),
    # Undirected and incoming closing hops; self-loops crossed once.
    ("MATCH (a:P)-[:KNOWS]->(b:P) MATCH (a)-[:KNOWS]-(b) RETURN a.id, b.id",
     [(a, b) for _, a, b in K for _, x in und(a) if x == b]),
    ("MATCH (a:P) MATCH (a)-[:KNOWS]->(b:P), (a)-[:KNOWS]-(b) RETURN a.id, b.id, count(*) AS n",
     [(a, b, n) for (a, b), n in Counter((a, b) for a in P for e1, b in out(a)
                                          for e2, x in und(a) if x == b and e2 != e1).items()]),
    ("MATCH (a:P)-[:KNOWS]->(b:P) MATCH (a)<-[:KNOWS]-(b) "
     "RETURN a.level AS l, count(*) AS n, count(DISTINCT b) AS d, sum(b.id) AS s",
     [(lvl, len(rows), len({b for b in rows}), sum(rows))
      for lvl in sorted(set(LEVELS.values()))
      for rows in [[b for _, a, b in K if LEVELS[a] == lvl for _, x in inc(a) if x == b]]
      if rows]),
    # Labels of the bound ends, a secondary one among them.
    ("MATCH (a)-[:KNOWS]->(b) MATCH (b:P)-[:KNOWS]->(a:P) RETURN a.id, b.id",
     [(a, b) for _, a, b in K for _, x in out(b) if x == a]),
    ("MATCH (a)-[:KNOWS]->(b) MATCH (b:Dog)-[:KNOWS]->(a) RETURN a.id, b.id",
     [(a, b) for _, a, b in K if b == 6 for _, x in out(b) if x == a]),
    ("MATCH (a)-[:KNOWS]->(b) MATCH (b:City)-[:KNOWS]->(a) RETURN count(*)", [(0,)]),
    # Two shared variables with a free node between them; no relationship twice in the pattern.
    ("MATCH (a:P)-[:KNOWS]->(b:P) MATCH (a)-[:LIVES_IN]->(t:City)<-[:LIVES_IN]-(b) "
     "RETURN t.id, count(*)",
     list(Counter(t for _, a, b in K for t, _, _ in lives_twice(a, b)).items())),
    ("MATCH (a:P)-[:KNOWS]->(b:P) MATCH (a)-[:LIVES_IN]->(t:City)<-[:LIVES_IN]-(b) "
     "RETURN a.id, b.id, t.id",
     [(a, b, t) for _, a, b in K for t, _, _ in lives_twice(a, b)]),
    ("MATCH (a:P)-[:KNOWS]->(b:P) MATCH (a)-[:LIVES_IN]->()<-[:LIVES_IN]-(b) RETURN a.id, b.id",
     [(a, b) for _, a, b in K for _ in lives_twice(a, b)]),
    ("MATCH (a:P)-[:KNOWS]->(b:P) MATCH (a)-[:LIVES_IN]->(t:City {coastal: true})<-[:LIVES_IN]-(b) "
     "RETURN a.id, b.id, t.id",
     [(a, b, t) for _, a, b in K for t, _, _ in lives_twice(a, b) if COASTAL[t]]),
    ("MATCH (a:P)-[:KNOWS]-(b:P) MATCH (b)-[:KNOWS]->(m:P)-[:KNOWS]-(a) RETURN a.id, b.id, m.id",
     [(a, b, m) for e0, a in [(e, x) for e, x, _ in K] + [(e, y) for e, x, y in K if x != y]
      for _, b in [(ee, bb) for ee, bb in und(a) if ee == e0]
      for e1, m in out(b) for e2, x in und(m) if x == a and e2 != e1]),
    # A free end walked to from the bound start, one hop or two, undirected with self-loops.
    ("MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]-(c:P) RETURN a.id, b.id, c.id",
     [(a, b, c) for _, a, b in K for _, c in und(b)]),
    ("MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:LIVES_IN]->(t)<-[:LIVES_IN]-(c:P) WHERE b <> c "
     "RETURN count(*) AS n, count(DISTINCT c) AS d",
     [(len(rows), len(set(rows))) for rows in [[c for _, a, b in K for l1, t in homes(b)
                                                for l2, c in residents(t) if l2 != l1 and c != b]]]),
    ("MATCH (a:P) MATCH (a)-[:KNOWS]->(b:P), (b)-[:KNOWS]-(m)-[:LIVES_IN]->() RETURN a.id, b.id, m.id",
     [(a, b, m) for a in P for e1, b in out(a) for e2, m in und(b) if e2 != e1
      for _ in homes(m)]),
    ("MATCH (a:P)-[:KNOWS]->(b:P) MATCH (b)-[:KNOWS]->(:Dog) RETURN a.id, b.id",
     [(a, b) for _, a, b in K for _, c in out(b) if c == 6]),
    # A row that binds the middle node, and ends carried over a WITH DISTINCT.
    ("MATCH (a:P)-[:KNOWS]->(b:P), (t:City) MATCH (a)-[:LIVES_IN]->(t)<-[:LIVES_IN]-(b) "
     "RETURN a.id, b.id, t.id",
     [(a, b, t) for _, a, b in K for t, _, _ in lives_twice(a, b)]),
    ("MATCH (a:P)-[:KNOWS]->(b:P) WITH DISTINCT a, b MATCH (b)-[:KNOWS]->(a) RETURN count(*)",
     [(sum(1 for a, b in {(a, b) for _, a, b in K} for _, x in out(b) if x == a),)]),
]


def normal(rows):
    return Counter(tuple(r.values()) for r in rows)


@pytest.mark.parametrize("query,expected", CASES, ids=[q[:80] for q, _ in CASES])
@pytest.mark.parametrize("options", [{}, {"disable_optimizer": True}, {"parallel": True},
                                     {"streaming": False}], ids=["optimized", "plain", "parallel",
                                                                 "materialised"])
def test_closing_patterns_equal_an_enumeration(g, query, expected, options):
    assert normal(g.cypher(query, **options).to_list()) == Counter(expected)


TRIANGLES = ("MATCH (a:P)-[:KNOWS]->(b:P)-[:KNOWS]->(c:P) MATCH (c)-[:KNOWS]->(a) "
             "RETURN a.id, b.id, c.id")


def test_closing_pattern_under_a_limit_and_a_work_budget(g):
    full = normal(g.cypher(TRIANGLES).to_list())
    for n in (1, 3, 100):
        part = normal(g.cypher(TRIANGLES + f" LIMIT {n}").to_list())
        assert sum(part.values()) == min(n, sum(full.values())) and not part - full
    # A budget that holds gives the same rows; one too small fails as it does for any join.
    assert normal(g.cypher(TRIANGLES, max_work_units=10_000).to_list()) == full
    with pytest.raises(Exception, match="max_work_units"):
        g.cypher(TRIANGLES, max_work_units=3)


# ---- walks over every node's lists at once ------------------------------------------------------
# With rows of the order of the relationships, a free end's walk reads each hop's lists for all
# nodes in passes over the relationship slots. The rows must be those of the matcher, in its
# order, whatever the slots hold: relationships deleted (vacant slots), deleted and then reused
# by later ones (lists no longer running from the highest index down), self-loops and parallel
# relationships, other types mixed into the same adjacency lists.

N_WIDE = 1200


def wide_knows():
    # Two from each node around a ring, a parallel pair and a self-loop here and there: the
    # first MATCH's 1,200 rows outnumber a quarter of all relationships.
    pairs = [(i, (i + d) % N_WIDE) for i in range(N_WIDE) for d in (1, 31)]
    pairs += [(i, (i + 1) % N_WIDE) for i in range(0, N_WIDE, 9)]
    pairs += [(i, i) for i in range(0, N_WIDE, 13)]
    return pairs


def build_wide(storage, path, churn):
    g = tovlex.KnowledgeGraph(storage=storage, path=path) if path else tovlex.KnowledgeGraph(
        storage=storage)
    g.cypher("UNWIND range(0, $n - 1) AS i CREATE (:P {id: i, level: i % 5})", params={"n": N_WIDE})
    g.cypher("UNWIND range(0, 9) AS i CREATE (:City {id: i})")
    pairs = wide_knows()
    g.cypher("UNWIND $pairs AS p MATCH (a:P {id: p[0]}), (b:P {id: p[1]}) "
             "CREATE (a)-[:KNOWS {k: p[2]}]->(b)",
             params={"pairs": [[a, b, k] for k, (a, b) in enumerate(pairs)]})
    g.cypher("MATCH (a:P), (t:City {id: a.id % 10}) CREATE (a)-[:LIVES_IN]->(t)")
    kept = list(enumerate(pairs))
    if churn in ("deleted", "reused"):
        g.cypher("MATCH ()-[r:KNOWS]->() WHERE r.k % 11 = 3 DELETE r")
        kept = [(k, p) for k, p in kept if k % 11 != 3]
    if churn == "reused":
        # New relationships take the vacant slots: low indexes at the heads of the lists.
        extra = [(i, (i + 3) % N_WIDE) for i in range(0, N_WIDE, 5)]
        base = len(pairs)
        g.cypher("UNWIND $pairs AS p MATCH (a:P {id: p[0]}), (b:P {id: p[1]}) "
                 "CREATE (a)-[:KNOWS {k: p[2]}]->(b)",
                 params={"pairs": [[a, b, base + j] for j, (a, b) in enumerate(extra)]})
        kept += [(base + j, p) for j, p in enumerate(extra)]
    return g, [(k, a, b) for k, (a, b) in kept]


@pytest.fixture(scope="module", params=[(s, c) for s in ("memory", "mapped", "disk")
                                        for c in ("loaded", "deleted", "reused")],
                ids=lambda p: f"{p[0]}-{p[1]}")
def wide(request, tmp_path_factory):
    storage, churn = request.param
    path = str(tmp_path_factory.mktemp("wide") / "graph") if storage == "disk" else None
    return build_wide(storage, path, churn)


def wide_out(rels, x):
    return [(k, b) for k, a, b in rels if a == x]


def wide_und(rels, x):
    return wide_out(rels, x) + [(k, a) for k, a, b in rels if b == x and a != b]


# (query, the same query with its relationships named, which the matcher answers row by row,
# the rows by an enumeration).
WIDE_CASES = [
    ("MATCH (a:P)-[:LIVES_IN]->(t:City) MATCH (a)-[:KNOWS]->(b:P)-[:KNOWS]-(c:P) "
     "RETURN a.id, b.id, c.id",
     "MATCH (a:P)-[:LIVES_IN]->(t:City) MATCH (a)-[r1:KNOWS]->(b:P)-[r2:KNOWS]-(c:P) "
     "RETURN a.id, b.id, c.id",
     lambda rels: [(a, b, c) for k1, a, b in rels for k2, c in wide_und(rels, b) if k2 != k1]),
    ("MATCH (a:P)-[:LIVES_IN]->(t:City) MATCH (a)<-[:KNOWS]-(b:P) RETURN a.id, b.id",
     "MATCH (a:P)-[:LIVES_IN]->(t:City) MATCH (a)<-[r:KNOWS]-(b:P) RETURN a.id, b.id",
     lambda rels: [(b, a) for _, a, b in rels]),
    ("MATCH (a:P)-[:LIVES_IN]->(t:City) MATCH (a)-[:KNOWS]-(b:P) "
     "RETURN t.id AS t, count(*) AS n, count(DISTINCT b.level + a.level) AS d, "
     "collect(b.id)[0..5] AS first",
     "MATCH (a:P)-[:LIVES_IN]->(t:City) MATCH (a)-[r:KNOWS]-(b:P) "
     "RETURN t.id AS t, count(*) AS n, count(DISTINCT b.level + a.level) AS d, "
     "collect(b.id)[0..5] AS first",
     None),
]


@pytest.mark.parametrize("query,named,expected", WIDE_CASES, ids=[q[:70] for q, _, _ in WIDE_CASES])
def test_walks_over_all_lists_equal_the_matcher(wide, query, named, expected):
    g, rels = wide
    reference = g.cypher(named).to_list()
    if expected is not None:
        assert normal(reference) == Counter(expected(rels))
    for options in ({}, {"disable_optimizer": True}, {"parallel": True}, {"streaming": False}):
        # The same rows in the same order as the matcher's.
        assert g.cypher(query, **options).to_list() == reference


@pytest.mark.parametrize("storage", ["memory", "mapped"])
def test_walks_over_all_lists_before_a_write_of_the_same_statement(storage):
    # The relationships the statement creates are not met by its own match: every row is
    # matched before the first one is written.
    q = ("MATCH (a:P)-[:LIVES_IN]->(t:City) MATCH (a)-[:KNOWS]->(b:P)-[:KNOWS]-(c:P) "
         "CREATE (c)-[:KNOWS]->(:P {id: -1}) RETURN count(*) AS n")
    counts = []
    for options in ({}, {"disable_optimizer": True}, {"streaming": False}):
        g, rels = build_wide(storage, None, "loaded")
        counts.append(g.cypher(q, **options).scalar())
        assert g.cypher("MATCH ()-[r:KNOWS]->() RETURN count(r)").scalar() == len(rels) + counts[-1]
    expected = sum(1 for k1, a, b in rels for k2, _ in wide_und(rels, b) if k2 != k1)
    assert counts == [expected] * 3
