"""Read shapes whose conditions are judged earlier than written, compared with the reference
evaluation of reference_model.py (plain Python over a model of the graph) on small random graphs
with self-loops and parallel relationships, on every storage, with the default and the plain plan.

1. A WITH after an OPTIONAL MATCH whose WHERE reads a name the WITH gives a property (w0 for
   n2.s): restated over n2.s, its conditions on the rows before the OPTIONAL MATCH are judged
   before it, those reading the OPTIONAL MATCH's own nodes stay after it, and the rows the
   OPTIONAL MATCH leaves null are kept or dropped as the WHERE says. Near it: a WHERE of one
   side only, an OR across both sides, an alias of arithmetic, of a node, and of a node's
   property shadowing a name bound before, a condition that may fail, the same after a MATCH.
2. A later MATCH whose WHERE is an AND of a condition on the first MATCH's far node and an OR
   holding a COUNT { } of the later MATCH's node: the condition on the far node is judged before
   the later MATCH, and the COUNT { } is still counted on each row where the OR needs it. Near it,
   a COUNT { } whose WHERE may fail (nothing moves), and the grouping WITH and the MATCH after.
3. An OPTIONAL MATCH of two hops counted per incoming row, its RETURN grouped by values of the
   rows before it (abs(n0.v), a key that may fail) with min and max of their properties beside
   the counts; near it, a group of several nodes, and an extreme of the OPTIONAL MATCH's node.
4. A later MATCH from the first MATCH's far node whose WHERE is arithmetic over both MATCHes'
   nodes, an OPTIONAL MATCH of two hops after it: the later MATCH's rows are only counted, each
   judged as it is made. Near it, arithmetic that fails where v is 0, a condition reading a value
   the rows before give, one the WHERE clause may narrow by an index, nulls of missing
   properties on both sides, a later MATCH whose map reads the row (its matches from one n1
   differ with it), and a statement that first links a new node to each n1. Beside it, a COUNT { }
   per row whose WHERE reads the row and the counted pattern (judged per match without the joined
   row): failures in either side, behind an AND or before it, OR/XOR/NOT, IN a list of both sides
   and a list value, texts, a relationship's property, a value the rows before give.
5. A variable-length hop whose far node's conditions are tested once per node a walk reaches:
   conditions of literals and parameters, one with missing values, and one reading a node the
   row binds, which is tested on every path. Near it: walks of 2..3 and 0..2 steps, a labelled
   far node, a condition that may fail, one that rules out every node, and a bound path returned.
"""

import random

import pytest

import random_statements
import reference_model
from reference_model import EvalError, NodeP, PathPattern, RelP
from test_read_shape_rewrites import PLANS, assert_agrees_on_random_graphs
from test_reference_evaluation import EngineGraphs, disagreement, engine_rows
from clause_terms import COUNT, agg, lit, match, prop, ret, var, with_

STORAGES = ["memory", "mapped", "disk"]
SEEDS = range(40)


def both(a, b):
    return ("and", a, b)


# 1. A WITH after an OPTIONAL MATCH, its WHERE reading an alias of a property of the first MATCH.
MAKERS = match([[NodeP("n0", ["B"]), RelP(None, ["R"], "in"), NodeP("n1"), RelP(None, ["R"], "out"),
                 NodeP("n2")], [NodeP("n1"), RelP(None, ["R"], "out"), NodeP("n3")]])
BUYERS = match([[NodeP("n3"), RelP(None, ["S"], "in"), NodeP("n4", ["A"])]], optional=True)
W0 = var("w0")
N4_NULL = ("isnull", prop("n4", "s"))
N4_UP_TO_A = ("cmp", "<=", prop("n4", "s"), lit("a"))
W0_BEFORE_B = ("cmp", "<", W0, lit("b"))
COUNTS = ret([(agg("count", var("n4"), True), "c0"), (COUNT, "c1")], ["c0", "c1"])


def after_optional(where, items=((var("n4"), "n4"), (prop("n2", "s"), "w0")), last=COUNTS, first=MAKERS,
                   optional=True):
    second = BUYERS if optional else match(BUYERS[1])
    return [first, second, with_(items, where), last]


SHAPES = {
    # never true (a null name is not <= 'a'): nothing is counted
    "optional_null_filtered": after_optional(both(both(N4_NULL, W0_BEFORE_B), N4_UP_TO_A)),
    # the rows the OPTIONAL MATCH leaves null are the ones kept
    "optional_nulls_kept": after_optional(both(W0_BEFORE_B, N4_NULL)),
    "optional_filter_of_the_earlier_side_only": after_optional(("cmp", "=", W0, lit("a"))),
    "optional_filter_of_the_later_side_only": after_optional(N4_UP_TO_A),
    "optional_filter_or_across_sides": after_optional(("or", ("cmp", "=", W0, lit("a")),
                                                       ("cmp", ">", prop("n4", "v"), lit(1)))),
    "optional_filter_of_arithmetic": after_optional(
        both(("cmp", ">", W0, lit(2)), ("isnull", var("n4"))),
        items=[(var("n4"), "n4"), (("arith", "+", prop("n2", "v"), lit(1)), "w0")]),
    "optional_filter_of_an_aliased_node": after_optional(
        both(("isnull", var("m")), ("cmp", ">=", prop("k", "v"), lit(1))),
        items=[(var("n4"), "m"), (var("n2"), "k")],
        last=ret([(prop("k", "id"), "c0"), (COUNT, "c1")], ["c0", "c1"])),
    # the alias n1 names n2's text, not the node n1 the first MATCH bound
    "optional_filter_of_a_shadowing_alias": after_optional(
        both(("cmp", "=", var("n1"), lit("a")), ("isnotnull", var("n4"))),
        items=[(var("n4"), "n4"), (prop("n2", "s"), "n1")],
        last=ret([(var("n1"), "c0"), (COUNT, "c1")], ["c0", "c1"])),
    # 12 / n2.v fails where v is 0, on a row the OPTIONAL MATCH leaves null or not
    "optional_filter_may_fail": after_optional(
        both(("cmp", ">", ("arith", "/", lit(12), W0), lit(3)), ("isnotnull", var("n4"))),
        items=[(var("n4"), "n4"), (prop("n2", "v"), "w0")]),
    "match_filter_of_an_alias": after_optional(both(W0_BEFORE_B, N4_UP_TO_A), optional=False),
}


# 2. A later MATCH's WHERE: a condition on the first MATCH's far node beside an OR with a COUNT { }.
def count_beside_far_node(count_where=("cmp", "=", prop("x4", "v"), lit(1)), grouped=True):
    count = ("countsub", [[NodeP("n3"), RelP(None, ["S"], "in"), NodeP("x4")]], count_where)
    where = both(("or", ("cmp", "<", prop("n0", "v"), lit(2)), ("cmp", "<>", count, lit(1))),
                 both(("cmp", "<=", prop("n2", "f"), lit(1.5)), ("cmp", "<=", prop("n2", "v"), lit(2))))
    clauses = [
        match([[NodeP("n0", ["A"]), RelP("r0", ["R"], "out"), NodeP("n1"), RelP(None, ["R"], "in", hops=(1, 2)),
                NodeP("n2")]]),
        match([[NodeP("n1"), RelP(None, ["S"], "out"), NodeP("n3")]], where),
    ]
    if not grouped:
        return clauses + [ret([(prop("n2", "id"), "c0"), (prop("n3", "id"), "c1"), (COUNT, "c2")],
                              ["c0", "c1", "c2"])]
    return clauses + [
        with_([(prop("n2", "v"), "w0"), (var("n3"), "n3"), (COUNT, "w1")],
              ("or", ("cmp", ">=", prop("n3", "v"), lit(1)), ("isnull", prop("n3", "s")))),
        match([[NodeP("n3"), RelP(None, ["R"], "in"), NodeP("n5")]]),
        ret([(prop("n5", "v"), "c0"), (COUNT, "c1"), (agg("count", W0, True), "c2")], ["c0", "c1", "c2"]),
    ]


SHAPES.update({
    "count_beside_far_node": count_beside_far_node(),
    "count_beside_far_node_ungrouped": count_beside_far_node(grouped=False),
    "count_that_may_fail_beside_far_node": count_beside_far_node(
        ("cmp", ">", ("arith", "/", lit(12), prop("x4", "v")), lit(3)), grouped=False),
})


# 3. An OPTIONAL MATCH of two hops counted per node of the MATCH before it, grouped by values of
# that node and with min and max of its properties: counted per incoming row, the keys and the
# extremes read from it.
def optional_counted(items, order, first_rel_props=(("w", lit(1)),)):
    return [
        match([[NodeP("n0", ["B"]), RelP(None, ["R"], "in", props=list(first_rel_props)), NodeP("n1", ["A"])]]),
        match([[NodeP("n0"), RelP("r0", ["R"], "in"), NodeP("n2", ["A"]), RelP(None, ["R"], "out"), NodeP("n3")]],
              optional=True),
        ret(items, order),
    ]


SPREAD = (("arith", "-", agg("max", prop("n0", "f")), agg("min", prop("n0", "f"))), "c3")
SHAPES.update({
    "optional_counted_with_extremes": optional_counted(
        [(prop("n0", "id"), "c0"), (("fn", "abs", [prop("n0", "v")]), "c1"), (agg("count", var("n3")), "c2"), SPREAD],
        ["c0", "c1", "c2", "c3"]),
    # a group holds several nodes: the extremes over all of them, and a count of rows
    "optional_counted_over_several_nodes": optional_counted(
        [(prop("n0", "s"), "c0"), (agg("min", prop("n0", "v")), "c1"), (agg("max", prop("n0", "f")), "c2"),
         (COUNT, "c3"), (("arith", "+", agg("count", var("n3")), agg("max", prop("n0", "id"))), "c4")],
        ["c0", "c1", "c2", "c3", "c4"], first_rel_props=()),
    # a key that fails where v is 0
    "optional_counted_key_may_fail": optional_counted(
        [(("arith", "/", lit(12), prop("n0", "v")), "c0"), (agg("count", var("n3")), "c1")], ["c0", "c1"],
        first_rel_props=()),
    # the extreme of a node the OPTIONAL MATCH binds is taken over its rows
    "optional_counted_extreme_of_its_own_node": optional_counted(
        [(prop("n0", "id"), "c0"), (agg("min", prop("n3", "v")), "c1"), (agg("max", prop("n0", "v")), "c2")],
        ["c0", "c1", "c2"], first_rel_props=()),
})


# 4. A later MATCH whose WHERE is arithmetic across both MATCHes, then an OPTIONAL MATCH of two hops.
def optional_after_arithmetic_join(where, before=(), far=()):
    return [
        match([[NodeP("n0", ["A"]), RelP(None, ["R"], "out"), NodeP("n1")]]),
        *before,
        match([[NodeP("n1"), RelP(None, ["R"], "in"), NodeP("n2", ["A"], far)]], where),
        match([[NodeP("n0"), RelP(None, ["R"], "out"), NodeP("n3"), RelP("r0", ["R"], "in"), NodeP("n4", ["A"])]],
              both(("cmp", "<=", prop("n3", "s"), lit("b")), ("cmp", "<", prop("n3", "v"), lit(3))), optional=True),
        ret([(prop("n3", "s"), "c0"), (prop("n3", "v"), "c1"), (agg("sum", prop("n3", "id")), "c2")],
            ["c1", "c2", "c0"]),
    ]


SHAPES.update({
    # f is missing on some nodes and v on others: their rows are null, not equal
    "optional_after_arithmetic_join": optional_after_arithmetic_join(
        ("cmp", "=", ("arith", "-", prop("n0", "v"), prop("n2", "f")), lit(0.5))),
    # 12 / n2.v fails where v is 0 unless the row was already dropped
    "optional_after_arithmetic_join_may_fail": optional_after_arithmetic_join(
        ("cmp", ">=", ("arith", "-", ("arith", "/", lit(12), prop("n2", "v")), prop("n0", "v")), lit(3))),
    "optional_after_arithmetic_join_of_a_row_value": optional_after_arithmetic_join(
        ("cmp", ">=", ("arith", "-", prop("n2", "f"), var("k")), lit(0)),
        before=[with_([(var("n0"), "n0"), (var("n1"), "n1"), (("arith", "+", prop("n0", "v"), lit(1)), "k")])]),
    "optional_after_arithmetic_join_of_a_row_value_may_fail": optional_after_arithmetic_join(
        ("cmp", ">=", ("arith", "-", ("arith", "/", lit(12), prop("n2", "v")), var("k")), lit(2)),
        before=[with_([(var("n0"), "n0"), (var("n1"), "n1"), (("arith", "+", prop("n0", "v"), lit(1)), "k")])]),
    # an equality with a literal the WHERE clause may answer from an index first
    "optional_after_arithmetic_join_beside_an_equality": optional_after_arithmetic_join(
        both(("cmp", "=", prop("n2", "v"), lit(1)), ("cmp", ">", ("arith", "-", prop("n0", "v"), prop("n2", "f")), lit(0)))),
    # the later MATCH's matches from one n1 differ with the n0 its map reads
    "optional_after_arithmetic_join_of_a_map_reading_the_row": optional_after_arithmetic_join(
        ("cmp", ">=", ("arith", "-", prop("n2", "f"), prop("n0", "f")), lit(-1)), far=[("v", prop("n0", "v"))]),
    "optional_after_arithmetic_join_of_a_map_reading_a_row_value": optional_after_arithmetic_join(
        ("cmp", ">=", ("arith", "-", prop("n2", "f"), var("k")), lit(-2)), far=[("v", var("k"))],
        before=[with_([(var("n0"), "n0"), (var("n1"), "n1"), (("arith", "+", prop("n0", "v"), lit(0)), "k")])]),
})

# A COUNT { } per row of the first MATCH whose WHERE reads both the row and the pattern it
# counts: judged from the row and each match without the joined row, its row parts read once per
# row and its match reads once per match.
def counted_across_sides(where, before=(), rel=None):
    counted = [NodeP("n1"), RelP(rel, ["R"], "in"), NodeP("n2", ["A"])]
    return [
        match([[NodeP("n0", ["A"]), RelP(None, ["R"], "out"), NodeP("n1")]]),
        *before,
        ret([(prop("n0", "id"), "c0"), (prop("n1", "id"), "c1"), (("countsub", [counted], where), "c2")],
            ["c0", "c1", "c2"]),
    ]


TWELVE_BY_N2 = ("arith", "/", lit(12), prop("n2", "v"))
TWELVE_BY_N0 = ("arith", "/", lit(12), prop("n0", "v"))
K_BEFORE = [with_([(var("n0"), "n0"), (var("n1"), "n1"), (("arith", "+", prop("n0", "v"), lit(1)), "k")])]
SHAPES.update({
    # nulls of missing properties on either side
    "counted_across_sides": counted_across_sides(
        ("cmp", "=", ("arith", "-", prop("n0", "v"), prop("n2", "f")), lit(0.5))),
    # fails where n2.v is 0, on the first such match of a row
    "counted_across_sides_may_fail_in_the_match": counted_across_sides(
        ("cmp", ">=", ("arith", "-", TWELVE_BY_N2, prop("n0", "v")), lit(3))),
    # the row's part fails where n0.v is 0, only where the match's side lets AND read it
    "counted_across_sides_may_fail_in_the_row_behind_and": counted_across_sides(
        both(("cmp", ">", prop("n2", "f"), lit(2)), ("cmp", ">", TWELVE_BY_N0, lit(1)))),
    "counted_across_sides_may_fail_in_the_row_first": counted_across_sides(
        both(("cmp", ">", TWELVE_BY_N0, lit(1)), ("cmp", ">", prop("n2", "f"), lit(1)))),
    "counted_across_sides_or_xor_not": counted_across_sides(
        ("or", ("xor", ("isnull", prop("n2", "s")), ("not", ("cmp", "<", prop("n0", "v"), TWELVE_BY_N2))),
         ("cmp", "=", prop("n0", "f"), prop("n2", "f")))),
    "counted_across_sides_in_a_list_of_both": counted_across_sides(
        both(("in", prop("n2", "v"), [prop("n0", "v"), ("arith", "+", prop("n0", "v"), lit(1)), lit(None)]),
             ("cmp", "<", TWELVE_BY_N2, lit(13)))),
    "counted_across_sides_in_a_list_value": counted_across_sides(
        both(("inx", prop("n0", "v"), ("list", [prop("n2", "v"), ("arith", "*", prop("n2", "v"), lit(2))])),
             ("cmp", "<", TWELVE_BY_N0, lit(13)))),
    "counted_across_sides_of_texts": counted_across_sides(
        both(("cmp", "=", ("arith", "+", prop("n2", "s"), prop("n0", "s")), lit("ab")),
             ("cmp", ">", TWELVE_BY_N2, lit(0)))),
    "counted_across_sides_of_a_relationship": counted_across_sides(
        ("cmp", ">", prop("r", "w"), ("arith", "-", TWELVE_BY_N2, prop("n0", "v"))), rel="r"),
    # nothing can fail: the hop is walked without the matcher, each one judged with the row
    "counted_across_sides_of_a_walked_relationship": counted_across_sides(
        both(("cmp", ">=", prop("r", "w"), prop("n0", "v")), ("isnotnull", prop("n2", "s"))), rel="r"),
    "counted_across_sides_of_a_row_value": counted_across_sides(
        ("cmp", ">=", TWELVE_BY_N2, var("k")), before=K_BEFORE),
    "counted_across_sides_of_a_row_value_null_tests": counted_across_sides(
        both(("isnotnull", ("arith", "-", prop("n2", "f"), var("k"))), ("cmp", "<>", TWELVE_BY_N2, var("k"))),
        before=K_BEFORE),
})

# Each row first links a new A to its n1, so the later MATCH from one n1 meets the graph as the
# statement has changed it.
AFTER_A_CREATE = optional_after_arithmetic_join(
    ("cmp", ">=", ("arith", "-", prop("n2", "f"), prop("n0", "v")), lit(-2)),
    before=[("create", [[NodeP("n1"), RelP(None, ["R"], "in"), NodeP(None, ["A"], [("v", lit(1)), ("f", lit(1.5))])]])])


# 5. The far node of a variable-length hop under conditions of its own.
def var_length_far_node(where, hops=(1, 2), path=False, far=NodeP("n2"), direction="in"):
    elements = [NodeP("n0", ["A"]), RelP("r0", ["R"], "out"), NodeP("n1"), RelP(None, ["R"], direction, hops=hops),
                far]
    items = [(prop("n0", "id"), "c0"), (prop("n2", "id"), "c1"), (COUNT, "c2"), (agg("sum", prop("n2", "f")), "c3")]
    keys = ["c0", "c1", "c2", "c3"]
    if path:
        # a path is compared by its length and the values of its nodes and relationships, one row each
        items = items[:2] + [(("fn", "length", [var("p")]), "c2"),
                             (("listcomp", "x", ("fn", "nodes", [var("p")]), None, prop("x", "id")), "c3"),
                             (("listcomp", "x", ("fn", "relationships", [var("p")]), None, prop("x", "w")), "c4")]
        keys = keys[:2]
    return [match([PathPattern("p", elements) if path else elements], where), ret(items, keys)]


# The far node's test ruling out every node a walk reaches: nothing is counted.
NO_FAR_NODE = [*var_length_far_node(("cmp", ">", prop("n2", "f"), lit(10)))[:1],
               ret([(COUNT, "c0"), (agg("sum", prop("n2", "f")), "c1")])]
LABELLED_FAR = NodeP("n2", ["A"])


SHAPES.update({
    "var_length_far_node_conditions": var_length_far_node(
        both(("cmp", "<=", prop("n2", "f"), lit(1.5)), ("cmp", "<=", prop("n2", "v"), lit(2)))),
    "var_length_far_node_text_condition": var_length_far_node(("cmp", ">=", prop("n2", "s"), lit("b"))),
    "var_length_far_node_of_a_row_node": var_length_far_node(
        both(("cmp", "=", prop("n2", "v"), prop("n0", "v")), ("cmp", "<", prop("n2", "f"), lit(2.5)))),
    # walks of two and three steps, and of none (the far node is n1 itself, r0 still not reused)
    "var_length_far_node_two_to_three_hops": var_length_far_node(
        both(("cmp", "<=", prop("n2", "f"), lit(1.5)), ("cmp", ">=", prop("n2", "v"), lit(1))), hops=(2, 3)),
    "var_length_far_node_zero_to_two_hops": var_length_far_node(
        ("cmp", "<=", prop("n2", "v"), lit(1)), hops=(0, 2), far=LABELLED_FAR),
    # 12 / n2.v fails where v is 0, on the first path that reaches such a node
    "var_length_far_node_may_fail": var_length_far_node(
        ("cmp", ">=", ("arith", "/", lit(12), prop("n2", "v")), lit(5)), far=LABELLED_FAR),
    "var_length_far_node_of_a_row_value": var_length_far_node(
        ("cmp", ">", prop("n2", "f"), prop("n1", "f")), hops=(1, 3)),
    "var_length_far_node_ruling_out_every_node": NO_FAR_NODE,
    # an undirected walk lists a self-loop from both of its ends, and goes along it once
    "var_length_far_node_of_an_undirected_walk": var_length_far_node(
        ("cmp", "<=", prop("n2", "v"), lit(2)), hops=(1, 3), direction="both"),
    # the paths themselves come out: each one, relationship by relationship
    "var_length_far_node_of_a_bound_path": var_length_far_node(
        both(("cmp", "<=", prop("n2", "f"), lit(1.5)), ("cmp", "<=", prop("n2", "v"), lit(2))), path=True),
    "var_length_far_node_of_a_bound_path_of_three_hops": var_length_far_node(
        ("cmp", "<", prop("n2", "v"), lit(3)), hops=(0, 3), path=True, far=LABELLED_FAR),
})


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_shape_agrees_with_the_reference(shape, storage, tmp_path):
    # Every shape but the one that is never true gives rows to compare on some graphs.
    assert_agrees_on_random_graphs(SHAPES[shape], storage, tmp_path, 3, SEEDS)


@pytest.mark.parametrize("storage", STORAGES)
def test_the_arithmetic_join_after_a_create_agrees_with_the_reference(storage, tmp_path):
    text = random_statements.render(AFTER_A_CREATE)
    graphs = EngineGraphs(storage, tmp_path)
    answered = 0
    for seed in SEEDS[:20]:
        graph_text, model = random_statements.random_graph(random.Random(seed))
        try:
            expected = reference_model.run(model, AFTER_A_CREATE, {})
            answered += bool(expected["rows"])
        except EvalError as error:
            expected = error
        for plan, options in PLANS.items():
            # A write changes the graph: each plan runs on a graph of its own.
            got = engine_rows(graphs.build(graph_text), text, {}, options)
            why = disagreement(expected, got)
            assert why is None, f"{text}\nseed {seed}, plan {plan}: {why}"
    assert answered >= 3, text


@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_shape_agrees_with_the_reference_in_parallel(shape):
    text = random_statements.render(SHAPES[shape])
    graphs = EngineGraphs("memory", None)
    for seed in SEEDS[:12]:
        graph_text, model = random_statements.random_graph(random.Random(seed))
        try:
            expected = reference_model.run(model, SHAPES[shape], {})
        except EvalError as error:
            expected = error
        got = engine_rows(graphs.build(graph_text), text, {}, {"parallel": True})
        why = disagreement(expected, got)
        assert why is None, f"{text}\nseed {seed}: {why}"


def small_makers():
    import tovlex
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 4) AS i "
             "CREATE (c:C {id: i, n: i})-[:R]->(:P {id: i, s: CASE WHEN i < 3 THEN 'a' ELSE 'z' END})")
    g.cypher("MATCH (p:P) UNWIND range(1, 3) AS k CREATE (p)<-[:S]-(:Q {id: p.id * 10 + k})")
    return g


def test_a_with_where_over_an_optional_match_drops_the_earlier_rows_before_it():
    """Restated over n1.s, the WITH's condition on the first MATCH's rows drops them before the
    OPTIONAL MATCH is walked from them; the condition on the OPTIONAL MATCH's node stays after it."""
    g = small_makers()
    query = ("MATCH (c:C)-[:R]->(p:P) OPTIONAL MATCH (p)<-[:S]-(q:Q) WITH q, p.s AS w WHERE w = 'a' AND q.id > 12 "
             "RETURN q.id AS q ORDER BY q")
    result = g.cypher("PROFILE " + query)
    assert result.to_list() == g.cypher(query, disable_optimizer=True).to_list() == [{"q": 13}, {"q": 21},
                                                                                      {"q": 22}, {"q": 23}]
    optional = [p for p in result.profile if p["clause"].startswith("OptionalMatch")]
    assert optional and optional[0]["rows_in"] == 2, result.profile


def test_a_later_match_with_a_count_in_its_where_takes_only_the_rows_the_earlier_condition_keeps():
    g = small_makers()
    query = ("MATCH (c:C)-[:R]->(p:P) MATCH (p)<-[:S]-(q:Q) "
             "WHERE (c.id < 2 OR COUNT { MATCH (p)<-[:S]-(x:Q) WHERE x.id > 20 } <> 3) AND p.s = 'a' "
             "RETURN q.id AS q ORDER BY q")
    result = g.cypher("PROFILE " + query)
    assert result.to_list() == g.cypher(query, disable_optimizer=True).to_list() == [{"q": 11}, {"q": 12},
                                                                                      {"q": 13}]
    second = [p for p in result.profile if p["clause"].startswith("Match :Q")]
    assert second and second[0]["rows_in"] == 2, result.profile


def test_an_optional_match_counted_with_extremes_of_the_rows_before_it_is_not_expanded_into_rows():
    import tovlex
    g = tovlex.KnowledgeGraph()
    text = random_statements.render(SHAPES["optional_counted_with_extremes"])
    steps = [r["operation"] for r in g.cypher("EXPLAIN " + text).to_list()]
    assert "FusedOptionalMatchAggregate" in steps, steps


# (the WITH's WHERE after MATCH (c:C)-[:R]->(p:P) OPTIONAL MATCH (p)<-[:S]-(q:Q) WITH q, p.s AS w,
# c.n AS k, rows the OPTIONAL MATCH takes in): a condition on the earlier rows alone is judged
# before it, unless the WHERE may fail or calls rand() (each row keeps its own draw), or the
# condition reads the OPTIONAL MATCH's node too.
OPTIONAL_FILTERS = [
    ("w = 'a'", 2),
    ("w = 'a' AND q.id > 12", 2),
    ("k + 1 > 2 AND q IS NULL", 3),
    ("rand() < 2 AND w = 'a'", 4),
    ("6 / (k - 1) > 2 AND w = 'a'", 4),
    ("w = 'a' OR q.id > 30", 4),
    ("q IS NULL", 4),
]


@pytest.mark.parametrize("where,taken_in", OPTIONAL_FILTERS)
def test_the_with_where_judged_before_an_optional_match_keeps_its_per_row_effects(where, taken_in):
    g = small_makers()
    query = ("MATCH (c:C)-[:R]->(p:P) OPTIONAL MATCH (p)<-[:S]-(q:Q) WITH q, p.s AS w, c.n AS k WHERE "
             + where + " RETURN k, q.id AS q ORDER BY k, q")
    try:
        plain = g.cypher(query, disable_optimizer=True).to_list()
    except Exception as error:  # a statement that fails as written fails alike when planned
        with pytest.raises(type(error)):
            g.cypher(query).to_list()
        return
    result = g.cypher("PROFILE " + query)
    assert result.to_list() == plain
    optional = [p for p in result.profile if p["clause"].startswith("OptionalMatch")]
    assert optional and optional[0]["rows_in"] == taken_in, result.profile
