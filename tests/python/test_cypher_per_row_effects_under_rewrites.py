"""What each row's evaluation does survives every counting, weighing and DISTINCT rewrite.

A condition or aggregate argument that fails on one row fails the statement; rand() and
randomUUID() are drawn for every row, in conditions, grouping keys, DISTINCT columns and
aggregate arguments; a property map reading the row filters as the equivalent condition. Each
query runs optimized, with disable_optimizer=True, with parallel=True and with rows built whole
(streaming=False), on memory, mapped and disk graphs, and is compared with an evaluation of its
meaning written here in Python over the same small data.
"""

import pytest

import tovlex
from exact_rows import graphs_on_every_storage

# A: ids 1-6, v = id, z = id % 3 (0 for 3 and 6); B: ids 1-6; a -K-> b where a.id <= b.id.
A = [{"id": i, "v": i, "z": i % 3} for i in range(1, 7)]
K = [(a["id"], b) for a in A for b in range(1, 7) if a["id"] <= b]
# P: ids 1-4, each buying the O of its id (total 10 * id, qty id - 1: 0 for the first); P 1 also
# buys O 5 (total 50, qty 1), a match of its own that passes.
O = {i: {"total": 10 * i, "qty": i - 1} for i in range(1, 5)}
O[5] = {"total": 50, "qty": 1}
BOUGHT = [(i, i) for i in range(1, 5)] + [(1, 5)]
# R: ids 1-10 (x = id % 3), each related to all forty S: four hundred rows to draw for.
# Q: ids 1-3, each related to all four T: twelve rows.


def build(g):
    g.cypher("UNWIND range(1, 6) AS i CREATE (:A {id: i, v: i, z: i % 3}), (:B {id: i})")
    g.cypher("MATCH (a:A), (b:B) WHERE a.id <= b.id CREATE (a)-[:K]->(b)")
    g.cypher("UNWIND range(1, 4) AS i CREATE (:P {id: i})-[:BOUGHT]->(:O {id: i, total: 10 * i, qty: i - 1})")
    g.cypher("MATCH (p:P {id: 1}) CREATE (p)-[:BOUGHT]->(:O {id: 5, total: 50, qty: 1})")
    g.cypher("UNWIND range(1, 10) AS i CREATE (:R {id: i, x: i % 3})")
    g.cypher("UNWIND range(1, 40) AS j CREATE (:S {id: j})")
    g.cypher("MATCH (r:R), (s:S) CREATE (r)-[:RS]->(s)")
    g.cypher("UNWIND range(1, 3) AS i CREATE (:Q {id: i})")
    g.cypher("UNWIND range(1, 4) AS j CREATE (:T {id: j})")
    g.cypher("MATCH (q:Q), (t:T) CREATE (q)-[:QT]->(t)")
    return g


g = graphs_on_every_storage(build)

ROADS = [{}, {"disable_optimizer": True}, {"parallel": True}, {"streaming": False}]
ROAD_IDS = ["optimized", "plain", "parallel", "built_whole"]

DIVISION = "Integer division by zero"
OVERFLOW = "Integer overflow"


class Fails:
    def __init__(self, text):
        self.text = text


def division(total, qty):
    """Cypher's integer division, which truncates toward zero."""
    if qty == 0:
        raise ZeroDivisionError
    q = abs(total) // abs(qty)
    return q if (total >= 0) == (qty >= 0) else -q


def bought(cond):
    """The (p, o) rows of P -BOUGHT-> O passing `cond`, or the failure the first failing row gives."""
    out = []
    for p, o in BOUGHT:
        try:
            if cond(O[o]):
                out.append((p, o))
        except ZeroDivisionError:
            return Fails(DIVISION)
    return out


def ids(rows, column="id", at=0):
    if isinstance(rows, Fails):
        return rows
    return sorted({(column, r[at]) for r in rows})


def k_rows_with(arg):
    """The (a, b) rows of A -K-> B with arg(a) evaluated on each, or the failure it gives."""
    out = []
    for a, b in K:
        try:
            out.append((a, b, arg(A[a - 1])))
        except ZeroDivisionError:
            return Fails(DIVISION)
        except OverflowError:
            return Fails(OVERFLOW)
    return out


def checked_mul(x, y):
    r = x * y
    if not -(2 ** 63) <= r < 2 ** 63:
        raise OverflowError
    return r


def fails_or(value, rows):
    return rows if isinstance(rows, Fails) else value(rows)


BY_DIVISION = bought(lambda o: division(o["total"], o["qty"]) > 5)
BY_SHIFTED_DIVISION = bought(lambda o: division(o["total"], o["qty"] + 1) > 5)
W_DIVIDED = k_rows_with(lambda a: division(10, a["z"]))
W_OVERFLOW = k_rows_with(lambda a: checked_mul(a["v"], 9223372036854775807))
B_IDS = sorted({("i", b) for _, b in K})

# (query, what its meaning gives: the rows as sorted (column, value) pairs, or Fails(text))
EXACT = [
    # a condition that fails on one row, under DISTINCT projections and groupings
    ("MATCH (p:P)-[:BOUGHT]->(o:O) WHERE o.total / o.qty > 5 RETURN DISTINCT p.id AS id", ids(BY_DIVISION)),
    ("MATCH (p:P)-[:BOUGHT]->(o:O) WHERE o.total / o.qty > 5 RETURN count(DISTINCT p) AS c",
     fails_or(lambda r: [("c", len({p for p, _ in r}))], BY_DIVISION)),
    ("MATCH (p:P)-[:BOUGHT]->(o:O) WHERE o.total / o.qty > 5 WITH DISTINCT p RETURN p.id AS id", ids(BY_DIVISION)),
    ("MATCH (p:P)-[:BOUGHT]->(o:O) WHERE o.total / o.qty > 5 RETURN p.id AS id, max(p.id) AS m",
     fails_or(lambda r: sorted({(("id", p), ("m", p)) for p, _ in r}), BY_DIVISION)),
    ("MATCH (p:P)-[:BOUGHT]->(o:O) WHERE o.total / o.qty > 5 RETURN p.id AS id, count(*) AS c",
     fails_or(lambda r: sorted({(("id", p), ("c", sum(1 for q, _ in r if q == p))) for p, _ in r}), BY_DIVISION)),
    ("MATCH (p:P)-[:BOUGHT]->(o:O) WHERE o.total / o.qty > 5 RETURN count(*) AS c",
     fails_or(lambda r: [("c", len(r))], BY_DIVISION)),
    ("MATCH (p:P)-[:BOUGHT*1..2]->(o:O) WHERE o.total / o.qty > 5 RETURN DISTINCT p.id AS id", ids(BY_DIVISION)),
    ("MATCH (p:P)-[:BOUGHT]->(o:O), (x:A) WHERE o.total / o.qty > 5 RETURN DISTINCT x.id AS id",
     fails_or(lambda r: sorted({("id", a["id"]) for a in A}), BY_DIVISION)),
    ("MATCH (x:A), (p:P)-[:BOUGHT]->(o:O) WHERE o.total / o.qty > 5 RETURN x.id AS id, count(*) AS c",
     fails_or(lambda r: sorted({(("id", a["id"]), ("c", len(r))) for a in A}), BY_DIVISION)),
    ("MATCH (p:P) MATCH (p)-[:BOUGHT]->(o:O) WHERE o.total / o.qty > 5 RETURN DISTINCT p.id AS id",
     ids(BY_DIVISION)),
    ("MATCH (p:P)-[:BOUGHT]->(o:O) WHERE o.total * 9223372036854775807 > 5 RETURN DISTINCT p.id AS id",
     Fails(OVERFLOW)),
    # ... and one that could fail and does not: the rewrites still answer
    ("MATCH (p:P)-[:BOUGHT]->(o:O) WHERE o.total / (o.qty + 1) > 5 RETURN DISTINCT p.id AS id",
     ids(BY_SHIFTED_DIVISION)),
    ("MATCH (p:P)-[:BOUGHT]->(o:O) WHERE o.total / (o.qty + 1) > 5 RETURN p.id AS id, count(*) AS c",
     sorted({(("id", p), ("c", sum(1 for q, _ in BY_SHIFTED_DIVISION if q == p))) for p, _ in BY_SHIFTED_DIVISION})),
    # an aggregate nothing reads whose argument fails on one row
    ("MATCH (a:A)-[:K]->(b:B) WITH b, max(10 / a.z) AS w RETURN DISTINCT b.id AS i", fails_or(lambda r: B_IDS, W_DIVIDED)),
    ("MATCH (a:A)-[:K]->(b:B) WITH b, min(10 / a.z) AS w RETURN DISTINCT b.id AS i", fails_or(lambda r: B_IDS, W_DIVIDED)),
    ("MATCH (a:A)-[:K]->(b:B) WITH b, count(10 / a.z) AS w RETURN DISTINCT b.id AS i", fails_or(lambda r: B_IDS, W_DIVIDED)),
    ("MATCH (a:A)-[:K]->(b:B) WITH b, collect(10 / a.z) AS w RETURN DISTINCT b.id AS i",
     fails_or(lambda r: B_IDS, W_DIVIDED)),
    ("MATCH (a:A)-[:K]->(b:B) WITH b, sum(10 / a.z) AS w RETURN DISTINCT b.id AS i", fails_or(lambda r: B_IDS, W_DIVIDED)),
    ("MATCH (a:A)-[:K]->(b:B) WITH b, sum(a.v * 9223372036854775807) AS w RETURN DISTINCT b.id AS i",
     fails_or(lambda r: B_IDS, W_OVERFLOW)),
    ("MATCH (a:A)-[:K]->(b:B) WITH b, max(10 / a.z) AS w RETURN count(DISTINCT b) AS i",
     fails_or(lambda r: [("i", 6)], W_DIVIDED)),
    ("MATCH (a:A)-[:K]->(b:B) WITH b, max(10 / a.z) AS w RETURN DISTINCT b.id AS i UNION ALL RETURN 0 AS i",
     fails_or(lambda r: B_IDS + [("i", 0)], W_DIVIDED)),
    ("CALL { MATCH (a:A)-[:K]->(b:B) WITH b, max(10 / a.z) AS w RETURN DISTINCT b.id AS i } RETURN i",
     fails_or(lambda r: B_IDS, W_DIVIDED)),
    ("MATCH (b:B) OPTIONAL MATCH (a:A)-[:K]->(b) WITH b, max(10 / a.z) AS w RETURN DISTINCT b.id AS i",
     fails_or(lambda r: B_IDS, W_DIVIDED)),
    # an aggregate nothing reads that cannot fail may still be dropped
    ("MATCH (a:A)-[:K]->(b:B) WITH b, max(a.v) AS w RETURN DISTINCT b.id AS i", B_IDS),
    # a property map reading a variable an earlier clause bound
    ("MATCH (a:A) MATCH (a)-[:K]->(b:B {id: a.id}) RETURN count(*) AS c", [("c", 6)]),
    ("MATCH (a:A) MATCH (a)-[:K]->(b:B {id: a.id + 1}) RETURN DISTINCT a.id AS i",
     sorted({("i", a) for a, b in K if b == a + 1})),
    ("MATCH (a:A) MATCH (a)-[:K]->(b:B {id: a.v * 2}) RETURN a.id AS i, count(*) AS c",
     sorted({(("i", a), ("c", 1)) for a, b in K if b == 2 * a})),
    ("MATCH (a:A) MATCH (a)-[:K]->(b:B {id: 10 / a.z}) RETURN count(*) AS c", Fails(DIVISION)),
]


def normalised(rows):
    out = []
    for r in rows:
        items = tuple(r.items())
        out.append(items[0] if len(items) == 1 else items)
    return sorted(out)


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("query,meaning", EXACT)
def test_a_rewritten_plan_keeps_each_rows_error_and_value(g, query, meaning, road):
    if isinstance(meaning, Fails):
        with pytest.raises(tovlex.CypherError, match=meaning.text):
            g.cypher(query, **road).to_list()
        return
    assert normalised(g.cypher(query, **road).to_list()) == meaning


def counts_strictly_between(rows, groups, low, high):
    assert len(rows) == groups
    assert all(low < r["c"] < high for r in rows), rows


def each_count(groups, c):
    def check(rows):
        assert len(rows) == groups, rows
        assert all(r["c"] == c for r in rows), rows

    return check


def rows_number(n):
    def check(rows):
        assert len(rows) == n, rows

    return check


# (query, a check of its rows). rand() < 0.5 drawn for each of a node's forty rows leaves 0 or 40
# of them about once in 2 ** 39 tries; drawn once per node, always.
DRAWS = [
    ("MATCH (a:R)-[:RS]->(b) WHERE rand() < 0.5 RETURN a.id AS i, count(*) AS c",
     lambda rows: counts_strictly_between(rows, 10, 0, 40)),
    ("MATCH (a:R)-[:RS]->(b) WITH a, b WHERE rand() < 0.5 RETURN a.id AS i, count(*) AS c",
     lambda rows: counts_strictly_between(rows, 10, 0, 40)),
    ("MATCH (a:R) MATCH (a)-[:RS]->(b) WHERE rand() < 0.5 RETURN a.id AS i, count(*) AS c",
     lambda rows: counts_strictly_between(rows, 10, 0, 40)),
    ("MATCH (a:R), (b:S) WHERE rand() < 0.5 RETURN a.id AS i, count(*) AS c",
     lambda rows: counts_strictly_between(rows, 10, 0, 40)),
    ("MATCH (a:R)-[:RS]->(b) WHERE a.x = toInteger(rand() * 2) + a.x - toInteger(rand() * 2) "
     "RETURN a.id AS i, count(*) AS c", lambda rows: counts_strictly_between(rows, 10, 0, 40)),
    ("MATCH (a:R) RETURN a.id AS i, COUNT { MATCH (a)-[:RS]->(b) WHERE rand() < 0.5 } AS c",
     lambda rows: counts_strictly_between(rows, 10, 0, 40)),
    ("MATCH (a:R)-[:RS]->(b) WITH a, b WHERE rand() < 0.5 WITH a, count(*) AS c RETURN a.id AS i, c",
     lambda rows: counts_strictly_between(rows, 10, 0, 40)),
    ("MATCH (a:R) OPTIONAL MATCH (a)-[:RS]->(b) WHERE rand() < 0.5 RETURN a.id AS i, count(b) AS c",
     lambda rows: counts_strictly_between(rows, 10, 0, 40)),
    # a volatile grouping key, DISTINCT column or DISTINCT aggregate: one value per row
    ("MATCH (a:Q)-[:QT]->(b) RETURN a.id AS i, rand() AS r, count(*) AS c", each_count(12, 1)),
    ("MATCH (a:Q)-[:QT]->(b) RETURN a.id AS i, randomUUID() AS r, count(*) AS c", each_count(12, 1)),
    ("MATCH (a:Q)-[:QT]->(b) RETURN a.id + rand() AS r, count(*) AS c", each_count(12, 1)),
    ("MATCH (a:Q), (b:T) RETURN a.id AS i, rand() AS r, count(*) AS c", each_count(12, 1)),
    ("MATCH (a:Q) MATCH (a)-[:QT]->(b) RETURN a.id AS i, rand() AS r, count(*) AS c", each_count(12, 1)),
    ("MATCH (a:Q) OPTIONAL MATCH (a)-[:QT]->(b) RETURN a.id AS i, rand() AS r, count(*) AS c", each_count(12, 1)),
    ("MATCH (a:Q)-[:QT]->(b) RETURN DISTINCT a.id AS i, rand() AS r", rows_number(12)),
    ("MATCH (a:Q)-[:QT]->(b) RETURN DISTINCT rand() AS r", rows_number(12)),
    ("MATCH (a:Q), (b:T) RETURN DISTINCT a.id AS i, randomUUID() AS r", rows_number(12)),
    ("MATCH (a:Q)-[:QT]->(b) RETURN a.id AS i, count(DISTINCT rand()) AS c", each_count(3, 4)),
    ("MATCH (a:Q)-[:QT]->(b) RETURN a.id AS i, size(collect(DISTINCT randomUUID())) AS c", each_count(3, 4)),
    ("MATCH (a:Q)-[:QT]->(b) RETURN count(DISTINCT rand()) AS c", each_count(1, 12)),
    ("MATCH (a:Q), (b:T) RETURN count(DISTINCT rand()) AS c", each_count(1, 12)),
    ("MATCH (a:Q)-[:QT]->(b) WITH DISTINCT a, rand() AS r RETURN count(*) AS c", each_count(1, 12)),
    ("MATCH (a:Q)-[:QT]->(b) WITH a, rand() AS r, count(*) AS n RETURN count(*) AS c", each_count(1, 12)),
    ("MATCH (a:Q)-[:QT]->(b) WITH a, randomUUID() AS r RETURN count(DISTINCT r) AS c", each_count(1, 12)),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("query,check", DRAWS)
def test_a_volatile_call_is_drawn_for_every_row(g, query, check, road):
    check(g.cypher(query, **road).to_list())


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
def test_a_counted_total_under_a_drawn_condition_is_drawn_per_row(g, road):
    # Drawn once per R node, the total is a multiple of forty; drawn per row it is one about 4 %
    # of the time, so four tries all giving one would be a fault (about once in 400,000 runs).
    query = "MATCH (a:R)-[:RS]->(b) WHERE rand() < 0.5 RETURN count(*) AS c"
    totals = [g.cypher(query, **road).to_list()[0]["c"] for _ in range(4)]
    assert any(t % 40 != 0 for t in totals), totals
