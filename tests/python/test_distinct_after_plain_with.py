"""A plain WITH right before a DISTINCT projection that shows its values as they are keeps one row
per distinct projection itself, so the match before it is walked for the first match of each
(the match before a WITH DISTINCT keeps its first match per key).

Compared with the reference evaluation of reference_model.py on small random graphs on every
storage, with the default plan, the plain plan and the plan without the pass; the fold of values
of two forms (1 and 1.0) against the plain plan on a graph made for it.
"""

import random

import pytest

import reference_model
from clause_terms import prop, var, with_
from reference_model import NodeP, RelP
from test_reference_evaluation import assert_agrees_on_random_graphs

STORAGES = ["memory", "mapped", "disk"]
SEEDS = range(40)
PASS = "push_distinct_into_match"
PLANS = {"default": {}, "plain": {"disable_optimizer": True}, "unfolded": {"disabled_passes": [PASS]}}

WALK = ("match", [[NodeP("n0", ["A"]), RelP(None, ["R"], "both", hops=(1, 2)), NodeP("n1"),
                   RelP(None, ["S"], "both"), NodeP("n2"), RelP("r0", ["S"], "in"), NodeP("n3")]], False, None)


def distinct_return(items):
    return ("return", list(items), True, None, [], None, None)


SHAPES = {
    # The shape seen slow: a node and the size of a text of another node, shown as they are.
    "node_and_size": [WALK, with_([(var("n2"), "n2"), (("size", prop("n1", "s")), "w0")]),
                      distinct_return([(prop("n2", "id"), "c0"), (var("w0"), "c1")])],
    "two_values": [WALK, with_([(prop("n1", "v"), "w0"), (prop("r0", "w"), "w1")]),
                   distinct_return([(var("w1"), "c0"), (var("w0"), "c1")])],
    # A value read inside an expression by the DISTINCT: the WITH stays as it is.
    "value_in_an_expression": [WALK, with_([(var("n2"), "n2"), (prop("n1", "v"), "w0")]),
                               distinct_return([(prop("n2", "id"), "c0"),
                                                (("arith", "+", var("w0"), ("lit", 1)), "c1")])],
    "filtered_with": [WALK, with_([(var("n3"), "n3"), (prop("n1", "f"), "w0")],
                                  ("isnotnull", var("w0"))),
                      distinct_return([(prop("n3", "s"), "c0"), (var("w0"), "c1")])],
}


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_shape_agrees_with_the_reference_on_every_plan(shape, storage, tmp_path):
    assert_agrees_on_random_graphs(SHAPES[shape], storage, tmp_path, SEEDS, PLANS)


def two_forms():
    """People knowing one another whose v is 1 for some and 1.0 for others, 1.0 first."""
    import tovlex
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 8) AS i CREATE (:P {id: i, v: CASE WHEN i % 2 = 1 THEN 1.0 ELSE 1 END})")
    g.cypher("MATCH (a:P), (b:P) WHERE a.id <> b.id AND (a.id * b.id) % 3 = 1 CREATE (a)-[:K]->(b)")
    return g


# (query, folded before the DISTINCT): the WITH keeps one row per distinct projection where the
# DISTINCT after it shows the value as it is; where it reads it in an expression that tells 1
# from 1.0, or aggregates, the WITH keeps every row.
FORMS = [
    ("MATCH (a:P)-[:K*1..2]-(b:P) WITH coalesce(b.v, 0) AS w RETURN DISTINCT w", True),
    ("MATCH (a:P)-[:K*1..2]-(b:P) WITH a, coalesce(b.v, 0) AS w RETURN DISTINCT a.id AS i, w ORDER BY i", True),
    ("MATCH (a:P)-[:K*1..2]-(b:P) WITH coalesce(b.v, 0) AS w RETURN DISTINCT toString(w) AS t ORDER BY t", False),
    ("MATCH (a:P)-[:K*1..2]-(b:P) WITH coalesce(b.v, 0) AS w RETURN max(w) AS m", False),
    ("MATCH (a:P)-[:K*1..2]-(b:P) WITH coalesce(b.v, 0) AS w WITH DISTINCT w WHERE w > 0 RETURN toString(w) AS t", False),
    ("MATCH (a:P)-[:K*1..2]-(b:P) WITH coalesce(b.v, 0) AS w WHERE w > 0 RETURN DISTINCT w", True),
]


def test_a_with_whose_condition_draws_keeps_every_row():
    # Each row draws once: folded first, a value would be drawn for once per distinct row.
    g = two_forms()
    query = "MATCH (a:P)-[:K*1..2]-(b:P) WITH coalesce(b.v, 0) AS w WHERE rand() < w + 2 RETURN DISTINCT w"
    steps = [r["operation"] for r in g.cypher("EXPLAIN " + query).to_list()]
    assert f"OptimizerPass {PASS}" not in steps, steps
    assert g.cypher(query).to_list() == g.cypher(query, disable_optimizer=True).to_list()


@pytest.mark.parametrize("query,folded", FORMS)
def test_values_of_two_forms_fold_as_the_distinct_folds_them(query, folded):
    g = two_forms()
    steps = [r["operation"] for r in g.cypher("EXPLAIN " + query).to_list()]
    assert (f"OptimizerPass {PASS}" in steps) == folded, steps
    assert g.cypher(query).to_list() == g.cypher(query, disable_optimizer=True).to_list()
