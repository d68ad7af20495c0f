"""A MATCH of two patterns whose second is one hop from a node of the first.

Where the aggregation reads nothing the hop binds, each row of the first pattern is counted by the
hop's matches from its node (found once for rows that share it) less those that take one of its
own relationships. Where it reads nothing of the first pattern but that node and its result cannot
depend on the order of the rows (one group of counts, sums and means), the rows of the first
pattern that share the node are joined once, each match of the hop weighted by the rows that may
take it. Both must give what the rows one by one give: checked against a plain evaluation written
here (directed hops) and against the plain plan, on memory, mapped and disk graphs.

The fixture has what the weights must get right: self loops (a row's own relationship is a match
of the hop), doubled relationships, nodes without the hop, missing values, and floats whose sum
in row order differs from the exact one.
"""

import math
from collections import defaultdict

import pytest

from exact_rows import assert_like_the_plain_plan, exact_rows, exact_value, graphs_on_every_storage

# Person i: v (missing on every fifth), f (floats that cancel), g (a group key).
FLOATS = [1e16, 1.0, -1e16, 0.1, 3.5, -0.7, 1e-8, 2.0**53, -2.0**52, 0.3]
PEOPLE = [{"id": i, "v": None if i % 5 == 3 else i * 3 % 7, "f": FLOATS[i % len(FLOATS)], "g": i % 3}
          for i in range(14)]
# KNOWS (directed): a ring, chords, self loops on 4 and 9, 2 -> 5 twice, 13 knows no one.
KNOWS = ([(i, (i + 1) % 13) for i in range(13)] + [(0, 6), (6, 0), (3, 8), (8, 3), (2, 5), (2, 5)]
         + [(4, 4), (9, 9), (7, 4), (4, 11)])
# LIVES_IN: person -> city; 12 lives in two cities, 13 nowhere.
LIVES = [(i, 100 + i % 4) for i in range(13)] + [(12, 101)]


def build(g):
    g.cypher("UNWIND $people AS p CREATE (:P {id: p.id, v: p.v, f: p.f, g: p.g})", params={"people": PEOPLE})
    g.cypher("UNWIND range(100, 104) AS i CREATE (:C {id: i, pop: (i - 99) * 10})")
    for n, (a, b) in enumerate(KNOWS):
        g.cypher("MATCH (a:P {id: $a}), (b:P {id: $b}) CREATE (a)-[:K {w: $w}]->(b)", params={"a": a, "b": b, "w": n % 4})
    for a, c in LIVES:
        g.cypher("MATCH (a:P {id: $a}), (c:C {id: $c}) CREATE (a)-[:L]->(c)", params={"a": a, "c": c})
    return g


g = graphs_on_every_storage(build)

PERSON = {p["id"]: p for p in PEOPLE}
EDGES = [("K", n, a, b, {"w": n % 4}) for n, (a, b) in enumerate(KNOWS)] + \
        [("L", 1000 + n, a, c, {}) for n, (a, c) in enumerate(LIVES)]


def out_of(node, kind):
    return [(e, dst) for (k, e, src, dst, _) in EDGES if k == kind and src == node]


def into(node, kind):
    return [(e, src) for (k, e, src, dst, _) in EDGES if k == kind and dst == node]


def knows_knows():
    """Rows (a, r, b, s, c) of (a)-[r:K]->(b), (b)-[s:K]->(c), r and s distinct."""
    return [(a, r, b, s, c) for a in PERSON for r, b in out_of(a, "K") for s, c in out_of(b, "K") if r != s]


def knows_back():
    """Rows (a, r, b, s, c) of (a)-[r:K]->(b), (b)<-[s:K]-(c), r and s distinct."""
    return [(a, r, b, s, c) for a in PERSON for r, b in out_of(a, "K") for s, c in into(b, "K") if r != s]


def lives_chain():
    """Rows (n0, r0, n1, r1, n2, r2, n3) of (n0)-[r0:L]->(n1)<-[r1:L]-(n2)-[r2:L]-(n3), the three
    relationships distinct (L only leads from a person to a city)."""
    return [(a, r, c, s, b, t, d) for a in PERSON for r, c in out_of(a, "L") for s, b in into(c, "L")
            for t, d in out_of(b, "L") if len({r, s, t}) == 3]


def v(i):
    return PERSON[i]["v"]


def f(i):
    return PERSON[i]["f"]


def fsum(xs):
    return math.fsum(xs) if xs else 0


def mean(xs):
    return math.fsum(xs) / len(xs) if xs else None


def ints(xs):
    xs = [x for x in xs if x is not None]
    return sum(xs)


def grouped(rows, key, value):
    groups = defaultdict(list)
    for row in rows:
        groups[key(row)].append(value(row))
    return groups


# (query, the rows it gives as a list of dicts). The first patterns' rows sharing `b` or `n1`
# come together, as the matcher walks each from its first node.
CASES = {
    "counts, sums and means of the hop's far end": (
        "MATCH (a:P)-[r:K]->(b:P), (b)-[s:K]->(c:P) "
        "RETURN count(*) AS n, sum(c.v) AS s, avg(c.v) AS m, count(c.v) AS k, sum(c.f) AS fs, avg(c.f) AS fm",
        lambda: [{"n": len(rows := knows_knows()), "s": ints(v(x[4]) for x in rows),
                  "m": mean([v(x[4]) for x in rows if v(x[4]) is not None]),
                  "k": sum(1 for x in rows if v(x[4]) is not None),
                  "fs": fsum([f(x[4]) for x in rows]), "fm": mean([f(x[4]) for x in rows])}]),
    "the hop's relationship read": (
        "MATCH (a:P)-[r:K]->(b:P), (b)-[s:K]->(c) RETURN count(s) AS n, sum(s.w) AS w, count(*) * 2 AS d",
        lambda: [{"n": len(rows := knows_knows()), "w": sum(x[3] % 4 for x in rows), "d": 2 * len(rows)}]),
    "the hop walked against its relationships": (
        "MATCH (a:P)-[r:K]->(b:P), (b)<-[s:K]-(c:P) RETURN count(*) AS n, sum(c.v) AS s",
        lambda: [{"n": len(rows := knows_back()), "s": ints(v(x[4]) for x in rows)}]),
    "a condition on the first pattern": (
        "MATCH (a:P)-[r:K]->(b:P), (b)-[s:K]->(c:P) WHERE a.g <> 1 AND b.id > 2 "
        "RETURN count(*) AS n, avg(c.f) AS m",
        lambda: [{"n": len(rows := [x for x in knows_knows() if PERSON[x[0]]["g"] != 1 and x[2] > 2]),
                  "m": mean([f(x[4]) for x in rows])}]),
    "nothing of the hop read: counted for each row": (
        "MATCH (a:P)-[r:K]->(b:P), (b)-[s:K]->(c:P) RETURN a.id AS a, count(*) AS n, min(b.f) AS lo",
        lambda: [{"a": a, "n": len(xs), "lo": min(f(x) for x in xs)}
                 for a, xs in grouped(knows_knows(), lambda x: x[0], lambda x: x[2]).items()]),
    "nothing of the hop read, one group": (
        "MATCH (a:P)-[r:K]->(b:P), (b)-[s:K]->() RETURN count(*) AS n, max(a.v) AS hi, sum(r.w) AS w",
        lambda: [{"n": len(rows := knows_knows()), "hi": max(v(x[0]) for x in rows if v(x[0]) is not None),
                  "w": sum(x[1] % 4 for x in rows)}]),
    "the LIVES_IN chain, walked as the planner splits it": (
        "MATCH (n0:P)-[r0:L]->(n1:C)<-[r1:L]-(n2:P)-[r2:L]-(n3:C) WHERE n2.g <> 2 "
        "RETURN count(*) AS n, sum(n0.v) AS s, avg(n0.f) AS m",
        lambda: [{"n": len(rows := [x for x in lives_chain() if PERSON[x[4]]["g"] != 2]),
                  "s": ints(v(x[0]) for x in rows), "m": mean([f(x[0]) for x in rows])}]),
    "the LIVES_IN chain, what lies beyond the middle city read": (
        "MATCH (n0:P)-[r0:L]->(n1:C)<-[r1:L]-(n2:P)-[r2:L]-(n3:C) WHERE n2.g <> 2 "
        "RETURN count(*) AS n, min(n3.pop) AS lo, count(*) * 1 AS c",
        lambda: [{"n": len(rows := [x for x in lives_chain() if PERSON[x[4]]["g"] != 2]),
                  "lo": min((x[6] - 99) * 10 for x in rows), "c": len(rows)}]),
    "the LIVES_IN chain grouped by the city": (
        "MATCH (n0:P)-[r0:L]->(n1:C)<-[r1:L]-(n2:P)-[r2:L]-(n3:C) RETURN n1.id AS k, count(*) AS n ORDER BY k",
        lambda: [{"k": k, "n": len(xs)} for k, xs in sorted(grouped(lives_chain(), lambda x: x[2], lambda x: x).items())]),
}


@pytest.mark.parametrize("case", list(CASES))
def test_rows_as_the_rows_one_by_one(g, case):
    query, expected = CASES[case]
    want = [tuple((k, exact_value(x)) for k, x in row.items()) for row in expected()]
    ordered = "ORDER BY" in query
    got = exact_rows(g.cypher(query), ordered=ordered)
    assert got == (want if ordered else sorted(want, key=repr))
    # The plain plan's rows in its order: groups come in the order of their first rows.
    assert_like_the_plain_plan(g, query, ordered=True)


# Shapes the two roads do not take, or take in part: each as the plain plan gives it.
PLAIN = [
    # a condition that reads the hop
    "MATCH (a:P)-[r:K]->(b:P), (b)-[s:K]->(c:P) WHERE c.v > 1 RETURN count(*) AS n, sum(c.v) AS s",
    "MATCH (a:P)-[r:K]->(b:P), (b)-[s:K]->(c:P) WHERE c.v > a.v RETURN count(*) AS n",
    # grouped by what the hop binds, or by the first pattern while reading the hop
    "MATCH (a:P)-[r:K]->(b:P), (b)-[s:K]->(c:P) RETURN c.g AS k, count(*) AS n, sum(c.f) AS s",
    "MATCH (a:P)-[r:K]->(b:P), (b)-[s:K]->(c:P) RETURN a.g AS k, sum(c.v) AS s",
    # min and max of the hop, DISTINCT and collect() keep the rows' order
    "MATCH (a:P)-[r:K]->(b:P), (b)-[s:K]->(c:P) RETURN min(c.f) AS lo, max(c.v) AS hi",
    "MATCH (a:P)-[r:K]->(b:P), (b)-[s:K]->(c:P) RETURN count(DISTINCT c) AS n, sum(DISTINCT c.v) AS s",
    "MATCH (a:P)-[r:K]->(b:P), (b)-[s:K]->(c:P) RETURN collect(c.id) AS ids",
    # both ways: a self loop met from either end
    "MATCH (a:P)-[r:K]-(b:P), (b)-[s:K]-(c:P) RETURN count(*) AS n, sum(c.v) AS s",
    "MATCH (a:P)-[r:K]-(b:P), (b)-[s:K]-(c:P) RETURN a.id AS a, count(*) AS n",
    # the node where the hop meets the first pattern is not where its walk starts
    "MATCH (a:P)-[r:K]->(b:P)-[t:K]->(x:P), (x)-[s:K]->(c:P) RETURN count(*) AS n, sum(c.v) AS s",
    "MATCH (a:P)-[r:K]->(b:P)-[t:K]->(x:P), (x)-[s:K]->(c:P) RETURN b.id AS b, count(*) AS n",
    # a hop to a node the first pattern binds, and one of two hops
    "MATCH (a:P)-[r:K]->(b:P), (b)-[s:K]->(a) RETURN count(*) AS n",
    "MATCH (a:P)-[r:K]->(b:P), (b)-[s:K]->(c)-[:L]->(d) RETURN count(*) AS n, sum(c.v) AS s",
    # relationships of another type: nothing to tell apart
    "MATCH (a:P)-[r:K]->(b:P), (b)-[s:L]->(c:C) RETURN count(*) AS n, sum(c.pop) AS s, avg(a.f) AS m",
    "MATCH (a:P)-[r:K]->(b:P), (b)-[s:L]->(c:C) RETURN b.id AS b, count(*) AS n, max(c.pop) AS p",
    # no row of the first pattern has the hop
    "MATCH (a:P {id: 13})-[r:L]->(b), (b)-[s:K]->(c) RETURN count(*) AS n, sum(c.v) AS s",
    # steps between the match and the aggregation keep the rows' order
    "MATCH (a:P)-[r:K]->(b:P), (b)-[s:K]->(c:P) OPTIONAL MATCH (c)-[:L]->(d:C) "
    "RETURN count(*) AS n, sum(c.v) AS s, count(d) AS k",
    "MATCH (a:P)-[r:K]->(b:P), (b)-[s:K]->(c:P) WHERE c.v / (c.v - 3) >= 0 RETURN count(*) AS n, sum(c.f) AS s",
    "MATCH (a:P)-[r:K]->(b:P), (b)-[s:K]->(c:P) WITH c, count(*) AS w RETURN sum(c.v * w) AS s, count(*) AS n",
    # an aggregate whose argument may fail, and one that draws a value per row
    "MATCH (a:P)-[r:K]->(b:P), (b)-[s:K]->(c:P) RETURN sum(c.v / (c.v - 3)) AS s",
    "MATCH (a:P)-[r:K]->(b:P), (b)-[s:K]->(c:P) RETURN count(*) AS n, sum(c.v * 0 * rand()) AS s",
]


@pytest.mark.parametrize("query", PLAIN)
def test_other_shapes_as_the_plain_plan(g, query):
    assert_like_the_plain_plan(g, query, ordered=True)
