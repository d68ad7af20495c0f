"""A first MATCH, the WHERE after it and a MATCH joined to its rows: the first MATCH's rows are
judged as the matcher makes them and kept by their values alone (the path of an anonymous
variable-length relationship, which nothing after the clause reads, is left out of them), then
joined by the later MATCH. Compared with the reference evaluation of reference_model.py on small
random graphs (self-loops and parallel relationships among them, so relationship uniqueness and
paths that differ in their relationships alone decide counts) on every storage, with the default
and the plain plan. Near it: a WHERE that fails where v is 0 (also where the later MATCH has
nothing to join), a WHERE that keeps nothing, comma patterns whose relationships must differ
from the walk's, a named path, and rows returned one by one rather than folded.
"""

import random

import pytest

import random_statements
import reference_model
from reference_model import EvalError, NodeP, PathPattern, RelP
from test_read_shape_rewrites import compare_on
from test_reference_evaluation import EngineGraphs
from clause_terms import COUNT, agg, lit, match, prop, ret, var, with_

STORAGES = ["memory", "mapped", "disk"]
SEEDS = range(40)


def both(a, b):
    return ("and", a, b)


WALK = [NodeP("n0", ["A"]), RelP("r0", ["R"], "out"), NodeP("n1"), RelP(None, ["R"], "in", hops=(1, 2)),
        NodeP("n2")]
FAR_NODE = both(("cmp", "<=", prop("n2", "v"), lit(2)), ("isnotnull", prop("n2", "s")))
MAY_FAIL = ("cmp", ">=", ("arith", "/", lit(12), prop("n2", "v")), lit(5))
LATER = match([[NodeP("n1"), RelP(None, ["S"], "out"), NodeP("n3")]])
COUNTED = ret([(prop("n0", "id"), "c0"), (prop("n2", "id"), "c1"), (prop("n3", "id"), "c2"), (COUNT, "c3")],
              ["c0", "c1", "c2", "c3"])


def first_then_later(where, first=None, later=LATER, tail=COUNTED):
    return [match([first or WALK], where), later, tail]


SHAPES = {
    # each path to n2 is a row of its own, r0 never one of its relationships
    "walk_counted_per_path": first_then_later(FAR_NODE),
    # 12 / n2.v fails on the first row whose n2.v is 0
    "where_may_fail": first_then_later(MAY_FAIL),
    # ... also where the later MATCH joins nothing to the rows
    "where_may_fail_before_an_empty_join": first_then_later(
        MAY_FAIL, later=match([[NodeP("n1"), RelP(None, ["S"], "out"), NodeP("n3", ["Missing"])]])),
    "where_keeps_nothing": first_then_later(("cmp", ">", prop("n2", "f"), lit(10))),
    # the WHERE reads the row's relationship and both ends of the walk
    "where_over_the_whole_row": first_then_later(
        ("or", ("cmp", "=", prop("r0", "w"), lit(1)), ("cmp", "<", prop("n0", "v"), prop("n2", "v")))),
    # a walk of up to three steps in both directions, grouped by the later MATCH's node as the
    # bench's shape is
    "undirected_walk_grouped": [
        match([[NodeP("n0", ["A"]), RelP("r0", ["R"], "out"), NodeP("n1"), RelP(None, ["R"], "both", hops=(1, 3)),
                NodeP("n2")]], ("cmp", "<=", prop("n2", "v"), lit(1))),
        LATER,
        with_([(prop("n2", "s"), "w0"), (var("n3"), "n3"), (COUNT, "w1")]),
        match([[NodeP("n3"), RelP(None, ["R"], "in"), NodeP("n5")]]),
        ret([(prop("n5", "v"), "c0"), (COUNT, "c1"), (agg("count", var("w0"), True), "c2"),
             (agg("sum", var("w1")), "c3")], ["c0", "c1", "c2", "c3"]),
    ],
    # comma patterns: r1 differs from every relationship of the walk
    "comma_patterns_unique_across": [
        match([WALK, [NodeP("n2"), RelP("r1", ["R"], "both"), NodeP("n4")]], FAR_NODE),
        LATER,
        ret([(prop("n0", "id"), "c0"), (prop("n4", "id"), "c1"), (COUNT, "c2")], ["c0", "c1", "c2"]),
    ],
    # a named path keeps its relationships
    "named_path": [
        match([PathPattern("p", WALK)], FAR_NODE),
        LATER,
        ret([(prop("n3", "id"), "c0"), (("fn", "length", [var("p")]), "c1"),
             (("listcomp", "x", ("fn", "relationships", [var("p")]), None, prop("x", "w")), "c2")],
            ["c0", "c1"]),
    ],
    # the rows returned one by one
    "rows_returned": first_then_later(
        FAR_NODE, tail=ret([(prop("n0", "id"), "c0"), (prop("n2", "id"), "c1"), (prop("n3", "v"), "c2")],
                           ["c0", "c1", "c2"])),
}


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_first_match_where_then_join_agrees_with_the_reference(shape, storage, tmp_path):
    cases = [(f"seed {seed}", *random_statements.random_graph(random.Random(seed))) for seed in SEEDS]
    text, problems, answered = compare_on(SHAPES[shape], EngineGraphs(storage, tmp_path), cases)
    assert not problems, f"{text}\n" + "\n".join(problems[:5])
    # The seeds give rows to compare, or (for a WHERE that may fail) failures, except where the
    # WHERE keeps nothing.
    failing = sum(isinstance(answer_of(model, SHAPES[shape]), EvalError) for _, _, model in cases)
    assert shape == "where_keeps_nothing" or answered >= 3 or failing >= 3, (answered, failing)


def answer_of(model, clauses):
    try:
        return reference_model.run(model, clauses, {})
    except EvalError as error:
        return error
