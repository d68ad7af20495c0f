"""A grouping RETURN whose item is arithmetic over two or more aggregates (max(x) - min(x)) is
grouped by a WITH of its keys and of each aggregate on its own, the arithmetic done per group
after it.

Compared with the reference evaluation of reference_model.py on small random graphs on every
storage, with the default plan, the plain plan and the plan without the split; and which
statements are split, told by EXPLAIN.
"""

import random

import pytest

import reference_model
from clause_terms import COUNT, agg, asc, desc, lit, match, prop
from reference_model import NodeP, RelP
from test_reference_evaluation import assert_agrees_on_random_graphs

STORAGES = ["memory", "mapped", "disk"]
SEEDS = range(40)
PASS = "split_aggregates_from_arithmetic"
PLANS = {"default": {}, "plain": {"disable_optimizer": True}, "unsplit": {"disabled_passes": [PASS]}}

CHAIN = match([[NodeP("n0"), RelP(None, ["R"], "in"), NodeP("n1"), RelP("r0", ["R"], "both"), NodeP("n2"),
                RelP(None, ["S"], "both"), NodeP("n3")]])


def sub(a, b):
    return ("arith", "-", a, b)


def returning(items, order=(), limit=None, distinct=False):
    return [CHAIN, ("return", list(items), distinct, None,
                    [(("var", k), False) if isinstance(k, str) else k for k in order], None, limit)]


SPREAD = sub(agg("max", prop("n1", "v")), agg("min", prop("n1", "v")))
SHAPES = {
    # The shape seen slow: keys, count(*), a spread of two aggregates, a count of distinct nodes.
    "spread_beside_counts": returning([
        (("coalesce", [prop("n2", "f"), lit(5.5)]), "c0"), (prop("n1", "v"), "c1"), (COUNT, "c2"),
        (SPREAD, "c3"), (agg("count", ("var", "n0"), True), "c4")]),
    "float_spread_and_ratio": returning([
        (prop("n2", "s"), "c0"),
        (("arith", "*", sub(agg("max", prop("n3", "f")), agg("min", prop("n0", "f"))), lit(2)), "c1"),
        (("arith", "/", agg("sum", prop("r0", "w")), COUNT), "c2")]),
    # The same aggregate twice, and one beside the arithmetic that reads it.
    "one_aggregate_twice": returning([
        (prop("n0", "s"), "c0"), (sub(agg("max", prop("n1", "v")), agg("max", prop("n1", "v"))), "c1"),
        (agg("max", prop("n1", "v")), "c2")]),
    # A division by an aggregate that is 0 in some groups fails there, split or not.
    "division_by_an_aggregate": returning([
        (prop("n2", "id"), "c0"), (("arith", "/", agg("sum", prop("n3", "v")), agg("min", prop("n1", "v"))), "c1")]),
    "ordered_and_cut": returning([(prop("n1", "s"), "c0"), (SPREAD, "c1"), (COUNT, "c2")],
                                 [desc("c1"), asc("c0"), asc("c2")], limit=3),
    "distinct_rows": returning([(prop("n1", "s"), "c0"), (SPREAD, "c1")], distinct=True),
    "one_group": returning([(SPREAD, "c0"), (agg("count", prop("n3", "s"), True), "c1")]),
}


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_split_grouping_agrees_with_the_reference_on_every_plan(shape, storage, tmp_path):
    assert_agrees_on_random_graphs(SHAPES[shape], storage, tmp_path, SEEDS, PLANS)


SPLIT = "MATCH (a:P)-[:R]->(b:P) RETURN a.g AS g, {} AS x"
# (statement, split): only arithmetic over two aggregates or more, literals and parameters, in
# a RETURN followed by nothing but ORDER BY over its columns, SKIP and LIMIT.
TAKEN = [
    (SPLIT.format("max(b.v) - min(b.v)"), True),
    (SPLIT.format("(max(b.v) - min(b.v)) * $k + 1"), True),
    (SPLIT.format("-sum(b.v) % count(*)"), True),
    (SPLIT.format("max(b.v) - min(b.v)") + " ORDER BY x DESC, g SKIP 1 LIMIT 2", True),
    (SPLIT.format("max(b.v) - min(b.v)") + " ORDER BY a.g", False),
    (SPLIT.format("count(*) * 2"), False),
    (SPLIT.format("abs(max(b.v) - min(b.v))"), False),
    (SPLIT.format("max(b.v) - a.g"), False),
    ("MATCH (a:P)-[:R]->(b:P) WITH a.g AS g, max(b.v) - min(b.v) AS x RETURN g, x", False),
]


def spread_graph():
    import tovlex
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 12) AS i CREATE (:P {id: i, g: i % 3, v: i * 7 % 5})")
    g.cypher("MATCH (a:P), (b:P) WHERE a.id < b.id AND (a.id + b.id) % 4 = 1 CREATE (a)-[:R]->(b)")
    return g


@pytest.mark.parametrize("query,split", TAKEN)
def test_which_groupings_are_split(query, split):
    g = spread_graph()
    steps = [r["operation"] for r in g.cypher("EXPLAIN " + query, params={"k": 3}).to_list()]
    assert (f"OptimizerPass {PASS}" in steps) == split, steps
    ordered = " ORDER BY " in query
    rows = g.cypher(query, params={"k": 3}).to_list()
    plain = g.cypher(query, params={"k": 3}, disabled_passes=[PASS]).to_list()
    key = repr
    assert (rows if ordered else sorted(rows, key=key)) == (plain if ordered else sorted(plain, key=key))


def test_an_unnamed_item_keeps_its_column():
    g = spread_graph()
    query = "MATCH (a:P)-[:R]->(b:P) RETURN a.g, max(b.v) - min(b.v), count(*) ORDER BY a.g"
    assert g.cypher(query).to_list() == g.cypher(query, disabled_passes=[PASS]).to_list()
    assert list(g.cypher(query).to_list()[0]) == ["a.g", "max(b.v) - min(b.v)", "count(*)"]
