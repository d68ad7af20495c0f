"""Aggregate arguments made of node property reads and arithmetic, evaluated with each node's
reads remembered and their operands read in place. Every answer and every failure must be exactly
that of the statement without the optimizer, over values of every kind the arithmetic meets:
integers near the 64-bit edges, floats and NaN, nulls and missing properties, strings and lists,
nodes met again and again through parallel, two-way and self-loop relationships, and a deleted
node."""

import math

import pytest

import tovlex

BIG = 9223372036854775807
# Persons: id -> properties. `v` takes every kind the arithmetic meets.
PERSONS = {
    0: {"v": 1, "w": 2},
    1: {"v": 2, "w": 2.5},
    2: {"v": BIG, "w": 1},          # v + w overflows; v - w does not
    3: {"w": 4},                    # v missing
    4: {"v": float("nan"), "w": 3},
    5: {"v": "ab", "w": "cd"},
    6: {"v": [1, 2], "w": 3},
    7: {"v": -BIG - 1, "w": -1},    # v + w overflows downwards
    8: {"v": 3, "w": 3},
    9: {"v": 1.5, "w": 1},
}
CITIES = {0: True, 1: False, 2: None}
HOME = {0: 0, 1: 0, 2: 1, 3: 0, 4: 1, 5: 2, 6: 2, 7: 1, 8: 0, 9: 0}
# A parallel pair (0->1 twice), two-way pairs (1<->8, 9<->0) and a self-loop (8).
KNOWS = [(0, 1), (0, 1), (0, 8), (1, 8), (8, 1), (8, 8), (9, 0), (0, 9), (3, 0), (3, 8),
         (1, 9), (9, 3), (4, 0), (5, 6), (6, 5), (2, 0), (7, 0), (8, 9)]
DELETED = 99  # a person made and removed with its relationships


def literal(x):
    if isinstance(x, float) and math.isnan(x):
        return "0.0 / 0.0"
    if isinstance(x, str):
        return f"'{x}'"
    if isinstance(x, bool):
        return str(x).lower()
    return repr(x)


def build(g):
    parts = []
    for i, props in PERSONS.items():
        body = ", ".join([f"id: {i}"] + [f"{k}: {literal(v)}" for k, v in props.items()])
        parts.append(f"(p{i}:P {{{body}}})")
    for i, coastal in CITIES.items():
        extra = "" if coastal is None else f", coastal: {literal(coastal)}"
        parts.append(f"(c{i}:City {{id: {i}{extra}}})")
    parts.append(f"(p{DELETED}:P {{id: {DELETED}, v: 5, w: 5}})")
    parts += [f"(p{a})-[:KNOWS]->(p{b})" for a, b in KNOWS]
    parts += [f"(p{DELETED})-[:KNOWS]->(p0)", f"(p1)-[:KNOWS]->(p{DELETED})",
              f"(p{DELETED})-[:LIVES_IN]->(c0)"]
    parts += [f"(p{i})-[:LIVES_IN]->(c{c})" for i, c in HOME.items()]
    g.cypher("CREATE " + ", ".join(parts))
    g.cypher("MATCH (p:P {id: $id}) DETACH DELETE p", params={"id": DELETED})
    return g


@pytest.fixture(scope="module", params=["memory", "mapped"])
def g(request):
    return build(tovlex.KnowledgeGraph(storage=request.param))


def answer(g, q, **kw):
    try:
        rows = [list(r.values()) for r in g.cypher(q, **kw).to_list()]
        # NaN is not equal to itself: compare it by its text.
        return ("rows", repr(rows))
    except Exception as e:  # the failure must be the same with and without the optimizer
        return ("error", type(e).__name__, str(e))


# Arguments over the joined rows of the shape the memo takes: reads of two nodes, reads of the
# same node twice, literals on either side, nested operations and a bare read as the whole
# argument. The persons pair `(a, b)` meets each node many times, so most reads are answered from
# the kept values.
JOIN = ("MATCH (a:P)-[:LIVES_IN]->(t:City)<-[:LIVES_IN]-(b:P) "
        "MATCH (a)-[:KNOWS]->(c:P)-[:KNOWS]-(d:P) ")
ARGUMENTS = [
    "c.id + b.id", "c.v + b.v", "c.w + b.w", "c.id + b.w", "b.v + c.w", "c.v - b.w",
    "c.w * b.w", "c.w / b.w", "c.w % b.w",
    "-c.v", "c.v + c.w", "1 + c.w", "c.w + 1", "(c.w + b.w) * 2 - d.w", "c.v", "c.v + 0.5",
]


@pytest.mark.parametrize("argument", ARGUMENTS)
@pytest.mark.parametrize("aggregate", ["count(DISTINCT {})", "sum({})", "min({})", "collect({})"])
def test_joined_arguments_match_the_unoptimised_rows(g, argument, aggregate):
    q = (JOIN + f"RETURN t.coastal AS k, count(*) * 3 AS n, {aggregate.format(argument)} AS m "
         "ORDER BY k, n DESC, m DESC LIMIT 5")
    want = answer(g, q, disable_optimizer=True)
    assert answer(g, q) == want
    assert answer(g, q, parallel=True) == want
    assert answer(g, q, disable_optimizer=True, streaming=False) == want


@pytest.mark.parametrize("query", [
    # The sum of two integers that overflows, in either direction, after rows that do not.
    "MATCH (a:P)-[:KNOWS]->(b:P) RETURN count(DISTINCT a.v + b.w) AS m",
    "MATCH (a:P)-[:KNOWS]->(b:P) RETURN a.id AS k, sum(a.v + b.w) AS m",
    # Strings and lists are added as the evaluator adds them; a string and a number fail.
    "MATCH (a:P)-[:KNOWS]->(b:P) WHERE a.id IN [5, 6] RETURN collect(a.v + b.w) AS m",
    "MATCH (a:P)-[:KNOWS]->(b:P) WHERE a.id IN [5, 6] RETURN collect(b.v + a.w) AS m",
    # A read of a projected value (not a node: the evaluator answers it) beside a node read.
    "MATCH (a:P)-[:KNOWS]->(b:P) WITH a, b, 2 AS x RETURN count(DISTINCT a.w + x) AS m",
])
def test_failures_and_mixed_kinds_are_those_of_the_plain_plan(g, query):
    assert answer(g, query) == answer(g, query, disable_optimizer=True)


def test_overflow_is_reported():
    g = tovlex.KnowledgeGraph()
    g.cypher(f"CREATE (:P {{v: {BIG}}})-[:KNOWS]->(:P {{v: 1}})")
    for options in ({}, {"disable_optimizer": True}):
        with pytest.raises(Exception) as err:
            g.cypher("MATCH (a:P)-[:KNOWS]->(b:P) RETURN count(DISTINCT a.v + b.v) AS m", **options)
        assert "Integer overflow in addition" in str(err.value), options
