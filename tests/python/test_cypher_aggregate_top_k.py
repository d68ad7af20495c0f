"""ORDER BY ... [SKIP] LIMIT that keeps only the first rows instead of sorting them all, and the
aggregation that keeps only the first groups instead of building, projecting and sorting a row
for every group. The rows, their order (ties included: among equal keys the earlier group or row
comes first) and the failures must be those of the full sort: the same statement without its
SKIP and LIMIT, cut afterwards, on the same plan; the plan without the streaming aggregation; and
the statement without the optimizer."""

import re

import pytest

import tovlex

# Persons: (id, group, amount, big); amount mixes integers, floats, a null and a NaN.
NAN = "toFloat('NaN')"
PERSONS = [
    (0, "a", 3, 1), (1, "b", 2.5, 1), (2, "a", None, 1), (3, "c", 3, 1), (4, "b", 1, 1),
    (5, None, 4, 1), (6, "d", NAN, 1), (7, "c", 2.5, 1), (8, "e", None, 4611686018427387904),
    (9, "e", None, 4611686018427387904), (10, "f", 5, 1), (11, "a", 1, 1),
]
# Products by price: several equal, so sums tie at the LIMIT boundary.
PRICES = [2.0, 1, 2.0, 0.5, 3]
BOUGHT = [(0, 0), (0, 3), (1, 1), (1, 2), (2, 4), (3, 0), (4, 3), (5, 1), (6, 4), (7, 2),
          (7, 3), (10, 0), (11, 1), (11, 4), (3, 3)]
KNOWS = [(0, 1), (0, 2), (1, 0), (2, 3), (3, 4), (4, 0), (5, 6), (6, 7), (7, 0), (10, 11),
         (11, 10), (1, 3)]


def build():
    g = tovlex.KnowledgeGraph()
    parts = []
    for i, grp, amount, big in PERSONS:
        props = [f"id: {i}", f"big: {big}"]
        if grp is not None:
            props.append(f"g: '{grp}'")
        if amount is not None:
            props.append(f"amt: {amount}")
        parts.append(f"(p{i}:P {{{', '.join(props)}}})")
    parts += [f"(q{i}:Q {{id: {i}, price: {price}}})" for i, price in enumerate(PRICES)]
    parts += [f"(p{a})-[:B]->(q{b})" for a, b in BOUGHT]
    parts += [f"(p{a})-[:K]->(p{b})" for a, b in KNOWS]
    g.cypher("CREATE " + ", ".join(parts))
    return g


@pytest.fixture(scope="module")
def g():
    return build()


QUERIES = [
    # One MATCH into RETURN: aggregate keys, a property key, both directions, ties at the limit.
    "MATCH (p:P)-[:B]->(q:Q) RETURN p.g AS g, sum(q.price) AS s, count(*) AS n "
    "ORDER BY s DESC, g LIMIT 2",
    "MATCH (p:P)-[:B]->(q:Q) RETURN p.g AS g, sum(q.price) AS s, count(*) AS n ORDER BY n DESC LIMIT 3",
    "MATCH (p:P)-[:B]->(q:Q) RETURN p.g AS g, sum(q.price) AS s, count(*) AS n "
    "ORDER BY s, n DESC LIMIT 4",
    "MATCH (p:P)-[:B]->(q:Q) RETURN p.g AS g, count(*) AS n ORDER BY g DESC LIMIT 3",
    "MATCH (p:P)-[:B]->(q:Q) RETURN p.g AS g, count(*) AS n ORDER BY g LIMIT 100",
    # Nulls (a null group, averages of nothing) and NaN in the keys, with NULLS FIRST / LAST.
    "MATCH (p:P) RETURN p.g AS g, avg(p.amt) AS a ORDER BY a DESC LIMIT 3",
    "MATCH (p:P) RETURN p.g AS g, avg(p.amt) AS a ORDER BY a DESC NULLS LAST LIMIT 3",
    "MATCH (p:P) RETURN p.g AS g, max(p.amt) AS m, min(p.amt) AS lo ORDER BY m, lo NULLS FIRST LIMIT 5",
    "MATCH (p:P) RETURN p.g AS g, sum(p.amt) AS s ORDER BY s LIMIT 4",
    # An item of arithmetic over one aggregate, LIMIT 0, SKIP before the LIMIT, DISTINCT rows.
    "MATCH (p:P)-[:B]->(q:Q) RETURN p.g AS g, count(*) * 3 AS c ORDER BY c DESC LIMIT 2",
    "MATCH (p:P)-[:B]->(q:Q) RETURN p.g AS g, count(*) AS n ORDER BY n LIMIT 0",
    "MATCH (p:P)-[:B]->(q:Q) RETURN p.g AS g, count(*) AS n ORDER BY n DESC SKIP 1 LIMIT 2",
    "MATCH (p:P)-[:B]->(q:Q) RETURN DISTINCT p.g AS g, count(*) AS n ORDER BY n LIMIT 2",
    # Keys that are not an item's column by name: an expression, an aggregate's text, a name
    # that is also the grouped node's variable.
    "MATCH (p:P)-[:B]->(q:Q) RETURN p.g AS g, count(*) AS n ORDER BY n * -1, g LIMIT 2",
    "MATCH (p:P)-[:B]->(q:Q) RETURN p.g AS g, count(*) ORDER BY count(*) DESC LIMIT 2",
    "MATCH (n:P)-[:B]->(q:Q) RETURN n.g AS g, count(*) AS n ORDER BY n DESC LIMIT 2",
    "MATCH (p:P)-[:B]->(q:Q) RETURN p AS who, count(*) AS n ORDER BY n DESC, who.id LIMIT 2",
    # A WITH: ORDER BY and LIMIT right after it, after its WHERE, or after a RETURN of its columns.
    "MATCH (p:P) WITH p.g AS g, count(*) AS n ORDER BY n DESC, g LIMIT 2 RETURN g, n",
    "MATCH (p:P) WITH p.g AS g, count(*) AS n WHERE n > 1 RETURN g, n ORDER BY n DESC LIMIT 2",
    "MATCH (p:P) WITH p.g AS g, count(*) AS n RETURN g AS grp, n ORDER BY n DESC, grp LIMIT 3",
    "MATCH (p:P) WITH p.g AS g, count(*) AS n RETURN n AS g, g AS n ORDER BY g DESC, n LIMIT 3",
    # Two MATCH clauses into RETURN (planned as a WITH and a RETURN of its columns).
    "MATCH (p:P)-[:B]->(q:Q) MATCH (p)-[:K]->(o:P) "
    "RETURN p.id AS id, count(*) AS n, sum(q.price) AS spent ORDER BY spent DESC, id LIMIT 3",
    "MATCH (p:P)-[:B]->(q:Q) MATCH (p)-[:K]->(o:P) "
    "RETURN p.g AS g, count(*) AS n, sum(q.price) AS spent ORDER BY spent DESC LIMIT 2",
    "MATCH (p:P)-[:B]->(q:Q) MATCH (p)-[:K]->(o:P) "
    "RETURN p.g AS g, count(DISTINCT o) AS n, avg(o.amt) AS a ORDER BY a NULLS FIRST, n LIMIT 3",
    "MATCH (p:P)-[:B]->(q:Q) MATCH (p)-[:K]->(o:P) "
    "RETURN p.id AS id, count(*) AS n ORDER BY n DESC, id SKIP 1 LIMIT 2",
    # No rows at all: the global aggregate's one row, kept or not.
    "MATCH (x:Nothing) RETURN count(*) AS n, sum(x.v) AS s ORDER BY n LIMIT 1",
    "MATCH (x:Nothing) RETURN count(*) AS n, sum(x.v) AS s ORDER BY n LIMIT 0",
    "MATCH (x:Nothing) RETURN x.g AS g, count(*) AS n ORDER BY n LIMIT 1",
    # Failures in groups the limit does not keep: an integer sum overflow (group e), a division
    # by zero (the groups of exactly two rows).
    "MATCH (p:P) RETURN p.g AS g, count(*) AS n, sum(p.big) AS s ORDER BY n DESC LIMIT 1",
    "MATCH (p:P) RETURN p.g AS g, 10 / (count(*) - 2) AS c ORDER BY g LIMIT 1",
    "MATCH (p:P) WITH p.g AS g, sum(p.big) AS s RETURN g, s ORDER BY g LIMIT 1",
]


def answer(g, q, **kw):
    try:
        result = g.cypher(q, **kw)
        return ("rows", result.columns, [list(r.values()) for r in result.to_list()])
    except Exception as e:  # the failure must be the same on every road
        return ("error", type(e).__name__, str(e))


CUT = re.compile(r" (?:SKIP (\d+) )?LIMIT (\d+)")


def fully_sorted_then_cut(g, q, **kw):
    # The statement without its SKIP and LIMIT sorts every row; the cut is then made here.
    m = CUT.search(q)
    assert m and len(CUT.findall(q)) == 1, q
    skip, limit = int(m.group(1) or 0), int(m.group(2))
    full = answer(g, q[:m.start()] + q[m.end():], **kw)
    if full[0] == "error":
        return full
    return ("rows", full[1], full[2][skip:skip + limit])


def same(a, b):
    # NaN is not equal to itself; compare it by its text.
    return repr(a) == repr(b)


def check(g, q, parallel):
    got = answer(g, q, parallel=parallel)
    assert same(got, fully_sorted_then_cut(g, q, parallel=parallel)), q
    assert same(got, answer(g, q, parallel=parallel, streaming=False)), q
    assert same(got, answer(g, q, disable_optimizer=True)), q
    return got


@pytest.mark.parametrize("parallel", [False, True], ids=["serial", "parallel"])
@pytest.mark.parametrize("query", QUERIES)
def test_top_groups_are_those_of_the_full_sort(g, query, parallel):
    check(g, query, parallel)


def test_many_groups_tied_across_the_limit():
    # Many groups with few distinct sums: which of the tied groups the limit keeps is decided by
    # the order the groups first appeared in, as the stable sort of every row decides it.
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, 1999) AS i CREATE (:H {id: i, k: (i * 37) % 500, v: i % 7})")
    g.cypher("UNWIND range(0, 99) AS i CREATE (:T {id: i})")
    g.cypher("MATCH (h:H), (t:T) WHERE t.id = (h.id * 13) % 100 OR t.id = (h.id * 7 + 3) % 100 "
             "CREATE (h)-[:R]->(t)")
    for q in [
        "MATCH (h:H)-[:R]->(t:T) RETURN h.k AS k, sum(h.v) AS s ORDER BY s DESC LIMIT 25",
        "MATCH (h:H)-[:R]->(t:T) RETURN h.k AS k, count(*) AS n, max(h.v) AS m "
        "ORDER BY m, n DESC SKIP 3 LIMIT 40",
        "MATCH (h:H)-[:R]->(t:T) RETURN h.k * 2 AS k, count(*) * 2 AS n ORDER BY n LIMIT 30",
        "MATCH (h:H)-[:R]->(t:T) MATCH (t)<-[:R]-(o:H) "
        "RETURN h.k AS k, sum(o.v) AS s ORDER BY s DESC LIMIT 30",
        "MATCH (h:H)-[:R]->(t:T) MATCH (t)<-[:R]-(o:H) "
        "RETURN t.id AS t, count(*) AS n, min(o.v) AS lo ORDER BY lo, n LIMIT 30",
        "MATCH (h:H) WITH h.k AS k, max(h.v) AS m RETURN k AS key, m ORDER BY m DESC LIMIT 30",
        "MATCH (h:H)-[:R]->(t:T) RETURN h.id AS id, h.v AS v ORDER BY v LIMIT 50",
    ]:
        for parallel in (False, True):
            got = check(g, q, parallel)
            assert got[0] == "rows" and got[2], q
