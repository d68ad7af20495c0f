"""Three read shapes whose rows repeat many times over, answered by the planner's rewrites
(grouping before an OPTIONAL MATCH, counted parts, weights through WITH): each is compared with
the reference evaluation of reference_model.py (plain Python over a model of the graph) and with
the plain plan, on small random graphs with self-loops and parallel relationships, on every
storage.

1. An OPTIONAL MATCH of one hop after a walk of three hops (a fixed-length variable part),
   under a grouping key of the OPTIONAL MATCH's relationship and a sum.
2. A count of undirected chains of variable-length parts.
3. Two MATCHes meeting at one node, WITH the far node, its rows only counted per key.
"""

import random

import pytest

import random_statements
import reference_model
from reference_model import EvalError, NodeP, RelP
from test_reference_evaluation import EngineGraphs, disagreement, engine_rows, show

STORAGES = ["memory", "mapped", "disk"]
PLANS = {"default": {}, "plain": {"disable_optimizer": True}}
SEEDS = range(40)


def prop(var, key):
    return ("prop", var, key)


def ret(items, order=(), skip=None, limit=None):
    return ("return", list(items), False, None, list(order), skip, limit)


COUNT = ("agg", "count", False, None)

SHAPES = {
    "optional_after_three_hops": [
        ("match", [[NodeP("n0", ["A"]), RelP("r0", ["R"], "out"), NodeP("n1", ["A"]),
                    RelP(None, ["R"], "in", hops=(2, 2)), NodeP("n2", ["A"])]], False,
         ("isnotnull", prop("n0", "s"))),
        ("match", [[NodeP("n2"), RelP("r1", ["R"], "out"), NodeP("n3", ["A"])]], True,
         ("and", ("isnotnull", prop("n3", "v")), ("cmp", ">=", prop("n3", "id"), ("lit", 2)))),
        ret([(prop("n2", "id"), "c0"), (prop("r1", "w"), "c1"),
             (("agg", "sum", False, prop("n2", "f")), "c2"), (COUNT, "c3")],
            order=[(("var", "c1"), False), (("var", "c0"), False)]),
    ],
    "optional_after_three_hops_by_far_node": [
        ("match", [[NodeP("n0", ["A"]), RelP(None, ["R", "S"], "both"), NodeP("n1"),
                    RelP(None, ["R"], "out", hops=(1, 2)), NodeP("n2")]], False, None),
        ("match", [[NodeP("n2"), RelP("r1", ["S"], "in"), NodeP("n3")]], True, None),
        ret([(prop("n3", "id"), "c0"), (("agg", "min", False, prop("n2", "v")), "c1"),
             (("agg", "sum", False, prop("r1", "w")), "c2"), (COUNT, "c3")]),
    ],
    "undirected_chain_count": [
        ("match", [[NodeP("n0", ["A"]), RelP(None, ["R"], "both", hops=(1, 1)), NodeP("n1", ["A"]),
                    RelP(None, ["R"], "both", hops=(1, 2)), NodeP("n2", ["A"]),
                    RelP(None, ["R"], "out"), NodeP("n3", ["A"])]], False,
         ("isnotnull", prop("n3", "v"))),
        ret([(COUNT, "c")]),
    ],
    "two_matches_counted_per_far_node": [
        ("match", [[NodeP("n0"), RelP(None, ["R"], "in"), NodeP("n1", ["A"]), RelP(None, ["S"], "out"),
                    NodeP("n2")]], False, None),
        ("match", [[NodeP("n1"), RelP(None, ["S"], "out"), NodeP("n3"), RelP(None, ["S"], "in"),
                    NodeP("n4")]], False, None),
        ("with", [(("var", "n4"), "n4")], False, None, [], None, None),
        ret([(prop("n4", "s"), "c0"), (("arith", "+", prop("n4", "v"), prop("n4", "id")), "c1"),
             (("agg", "count", False, prop("n4", "s")), "c2"),
             (("agg", "count", False, prop("n4", "f")), "c3"), (COUNT, "c4")],
            order=[(("var", "c4"), False), (("var", "c2"), True), (("var", "c0"), False),
                   (("var", "c3"), True), (("var", "c1"), False)]),
    ],
}


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_shape_agrees_with_the_reference_and_the_plain_plan(shape, storage, tmp_path):
    clauses = SHAPES[shape]
    text = random_statements.render(clauses)
    graphs = EngineGraphs(storage, tmp_path)
    problems = []
    answered = 0
    for seed in SEEDS:
        graph_text, model = random_statements.random_graph(random.Random(seed))
        try:
            expected = reference_model.run(model, clauses, {})
        except EvalError as error:
            expected = error
        if not isinstance(expected, EvalError) and expected["rows"]:
            answered += 1
        g = graphs.build(graph_text)
        for plan, options in PLANS.items():
            got = engine_rows(g, text, {}, options)
            why = disagreement(expected, got)
            if why:
                problems.append(f"seed {seed}, plan {plan}: {why}\n  expected: {show(expected)!r}\n"
                                f"  engine: {got!r}")
    assert not problems, f"{text}\n" + "\n".join(problems[:5])
    # The seeds give rows to compare, not only empty answers.
    assert answered >= len(SEEDS) // 4
