"""Four read shapes the planner and the OPTIONAL MATCH join once answered slowly, and their near
variants, compared with the reference evaluation of reference_model.py (plain Python over a
model of the graph) on small random graphs with self-loops and parallel relationships, on every
storage, with the default and the plain plan.

1. An OPTIONAL MATCH of two hops from a node the first MATCH binds, after the rows before it
   were grouped per that node: the pattern starts at the bound node.
2. Two MATCHes of two hops each under a disjunction across both patterns; near it, the side of
   the OR that reads only the first MATCH's nodes in other places and forms (counted without
   judging each match where it holds and nothing may fail), the other side's own part of the
   pattern told apart from what it reads of the row (tested first, once per start node), the
   same as a hand-written COUNT { } or EXISTS { }, and under a RETURN that does not see repeats
   (the rows of each side of the OR made apart).
3. Two patterns of one node, an OPTIONAL MATCH from it whose WHERE reads only the pattern's own
   nodes (its outcome remembered per start node), and a COUNT { } per row. Near it, WHEREs that
   read a node of the row, an OPTIONAL MATCH from a node an earlier OPTIONAL MATCH may leave
   null, and one that binds a relationship the row already holds.
4. A chain of three hops joined to one more hop, under a grouping (a WITH DISTINCT of its nodes
   and a relationship put before the second MATCH), and such a WITH DISTINCT written out.
5. A later MATCH of two patterns joined at a node under an EXISTS { }, and the subquery of two
   patterns joined at a node that tests it per node of the first MATCH.
6. One MATCH of a chain and a hop from its start to a node named by a map.

Each shape comes with the variants its plan leans on: each side of an OR alone, AND in place of
OR, the OPTIONAL MATCH as a MATCH, count(DISTINCT ...).
"""

import random

import pytest

import random_statements
import reference_model
from reference_model import EvalError, NodeP, RelP
from test_read_shape_rewrites import assert_agrees_on_random_graphs
from test_reference_evaluation import EngineGraphs, disagreement, engine_rows
from clause_terms import COUNT, agg, asc, desc, match, prop, ret, var

STORAGES = ["memory", "mapped", "disk"]
SEEDS = range(40)


# 1. OPTIONAL MATCH of two hops from the node the first MATCH binds.
def optional_two_hops(optional=True, distinct=False):
    tail = agg("count", prop("n3", "id"), True) if distinct else COUNT
    return [
        match([[NodeP("n0", ["B"]), RelP(None, ["R"], "in"), NodeP("n1", ["A"])]]),
        match([[NodeP("n1"), RelP("r0", ["R"], "out"), NodeP("n2", ["B"]), RelP(None, ["S"], "both"),
                NodeP("n3", ["A"])]], ("isnotnull", prop("n3", "s")), optional),
        ret([(prop("n1", "v"), "c0"), (agg("min", prop("n3", "id")), "c1"), (tail, "c2")],
            [asc("c1"), desc("c2"), desc("c0")]),
    ]


# 2. A disjunction across the patterns of two MATCHes.
LEFT = ("and", ("cmp", "<>", prop("n1", "s"), ("lit", "a")), ("cmp", ">=", prop("n0", "v"), ("lit", 1)))
RIGHT = ("and", ("cmp", "=", prop("n3", "s"), ("lit", "b")), ("cmp", "<>", var("n2"), var("n4")))


def disjunction(where, distinct=False, optional=False, one_by_one=False, far=(), one_clause=False, last=None):
    """`far`: the property map of n3; `one_clause`: both patterns in one MATCH, of one type, so
    that a match of the second may not take a relationship of the first; `last`: the RETURN."""
    tail = agg("count", prop("n4", "id"), True) if distinct else COUNT
    if last is not None:
        pass
    elif one_by_one:
        last = ret([(prop("n0", "id"), "c0"), (prop("n2", "id"), "c1")], [asc("c0"), asc("c1")])
    else:
        last = ret([(prop("n0", "id"), "c0"), (tail, "c1")], [asc("c1"), asc("c0")])
    first = [NodeP("n0", ["A"]), RelP(None, ["R"], "out"), NodeP("n1"), RelP(None, ["R"], "in"), NodeP("n2", ["A"])]
    hops = ["R"] if one_clause else ["S"]
    second = [NodeP("n0"), RelP(None, hops, "both"), NodeP("n3", (), far), RelP(None, hops, "in"), NodeP("n4")]
    if one_clause:
        return [match([first, second], where, optional), last]
    return [match([first]), match([second], where, optional), last]


# The side of an OR that reads only the first MATCH's nodes, judged once per row where nothing in
# the condition may fail: written second, one of three, beside another condition, one that may
# fail (12 / n0.v), and reading a property many nodes lack.
ROW_SIDE_MAY_FAIL = ("cmp", ">", ("arith", "/", ("lit", 12), prop("n0", "v")), ("lit", 3))
ROW_SIDE_OFTEN_NULL = ("cmp", "=", prop("n1", "f"), prop("n2", "f"))


# The counted MATCH's own side of the OR beside a condition that reads the row (n2 <> n4): which
# matches meet the own side is told once per n0, and a row whose n0 has none counts none. The
# own side compares two of the pattern's nodes, is an IN list the matcher judges, may fail
# (12 / n3.v, and n3.v may be 0), or is the pattern's own map reading the row.
OWN_SIDE_OF_TWO = ("and", ("cmp", ">=", prop("n3", "v"), prop("n4", "v")), ("cmp", "<>", var("n2"), var("n4")))
OWN_SIDE_IN_LIST = ("and", ("in", prop("n3", "s"), [("lit", "b")]), ("cmp", "<>", var("n2"), var("n4")))
OWN_SIDE_MAY_FAIL = ("and", ("cmp", ">", ("arith", "/", ("lit", 12), prop("n3", "v")), ("lit", 3)),
                     ("cmp", "<>", var("n2"), var("n4")))


# Under a RETURN that does not see repeats the rows of each side of the OR are made apart: with
# three sides, beside another condition, sides often null or that may fail, RETURN DISTINCT, and
# min and max.
OF_THREE = ("or", ("cmp", "<>", prop("n1", "s"), ("lit", "a")),
            ("or", ("cmp", "=", prop("n3", "s"), ("lit", "b")), ("cmp", ">=", prop("n0", "v"), ("lit", 1))))
RETURN_DISTINCT = ("return", [(prop("n0", "id"), "c0"), (prop("n4", "s"), "c1")], True, None,
                   [asc("c0"), asc("c1")], None, None)
MIN_MAX = ret([(prop("n0", "s"), "c0"), (agg("min", prop("n4", "id")), "c1"), (agg("max", prop("n3", "v")), "c2")],
              [asc("c0")])


# The same subquery written by hand, COUNT { } or EXISTS { } per row of the first MATCH, its
# WHERE reading n2 of the row beside the pattern's own nodes: the own part alone is answered once
# per n0. Its own part as above, and one reading the row in the pattern's map.
def row_subquery(kind, where, far=()):
    sub = (kind, [[NodeP("n0"), RelP(None, ["S"], "both"), NodeP("n3", (), far), RelP(None, ["S"], "in"),
                   NodeP("n4")]], where)
    first = match([[NodeP("n0", ["A"]), RelP(None, ["R"], "out"), NodeP("n1"), RelP(None, ["R"], "in"),
                    NodeP("n2", ["A"])]], sub if kind == "exists" else None)
    if kind == "exists":
        return [first, ret([(prop("n0", "id"), "c0"), (COUNT, "c1")], [asc("c1"), asc("c0")])]
    return [first, ret([(prop("n0", "id"), "c0"), (prop("n2", "id"), "c1"), (sub, "c2")],
                       [asc("c0"), asc("c1"), asc("c2")])]


# 3. Two patterns of one node, an OPTIONAL MATCH from it, a COUNT { } per row.
OWN_NODE_ONLY = ("cmp", ">=", prop("n3", "v"), prop("n3", "id"))


def node_pairs(optional_where=OWN_NODE_ONLY, optional=True, distinct=False, rel=None,
               first_where=("cmp", ">=", prop("n2", "s"), prop("n1", "s"))):
    count_sub = ("countsub", [[NodeP("n0"), RelP(None, ["R"], "in"), NodeP(None, ["A"])]], None)
    items = [(count_sub, "c0")]
    if distinct:
        items.append((agg("count", prop("n1", "s"), True), "c1"))
        order = [asc("c0"), asc("c1")]
    else:
        items += [(prop("n3", "v"), "c1"), (prop("n1", "s"), "c2")]
        order = [asc("c0"), asc("c1"), desc("c2")]
    return [
        match([[NodeP("n0", ["B"]), RelP(None, ["R"], "in"), NodeP("n1", ["A"])],
               [NodeP("n0"), RelP(rel, ["R"], "in"), NodeP("n2", ["A"])]],
              first_where),
        match([[NodeP("n0"), RelP(rel, ["R"], "both"), NodeP("n3", ["A"])]], optional_where, optional),
        ret(items, order),
    ]


def after_a_null_start():
    """The OPTIONAL MATCH starts at a node an earlier OPTIONAL MATCH may leave null."""
    return [
        match([[NodeP("a", ["A"])]]),
        match([[NodeP("a"), RelP(None, ["S"], "out"), NodeP("n0", ["B"])]], None, True),
        match([[NodeP("n0"), RelP(None, ["R"], "both"), NodeP("n3")]],
              ("cmp", ">=", prop("n3", "v"), ("lit", 1)), True),
        ret([(prop("a", "id"), "k"), (prop("n3", "id"), "m"), (COUNT, "c")], [asc("k"), asc("m")]),
    ]


# 4. A chain of three hops joined to one more hop, grouped.
def chain_joined(distinct=False):
    tail = agg("count", prop("n3", "s"), True) if distinct else agg("min", prop("n3", "s"))
    return [
        match([[NodeP("n0", ["A"]), RelP("r0", ["R"], "out"), NodeP("n1"), RelP("r1", ["R"], "in"),
                NodeP("n2", ["A"]), RelP(None, ["S"], "both"), NodeP("n3")]],
              ("cmp", "<", ("arith", "*", prop("n0", "f"), ("lit", 7)), ("lit", 11))),
        match([[NodeP("n0"), RelP(None, ["R"], "out"), NodeP("n4")]],
              ("cmp", "<=", prop("r1", "w"), ("lit", 2))),
        ret([(prop("n2", "id"), "c0"), (prop("n4", "s"), "c1"), (tail, "c2")],
            [asc("c0"), asc("c1"), asc("c2")]),
    ]


# The WITH DISTINCT the planner puts before a second MATCH, written out: nodes and relationships,
# parallel relationships and self-loops among them, folded by what they are.
WITH_DISTINCT_RELATIONSHIPS = [
    match([[NodeP("a"), RelP("r", ["R"], "both"), NodeP("b")]]),
    ("with", [(var("a"), "a"), (var("r"), "r")], True, None, [], None, None),
    match([[NodeP("a"), RelP(None, ["S"], "out"), NodeP("c")]]),
    ret([(prop("a", "id"), "k"), (prop("r", "w"), "w"), (COUNT, "c")], [asc("k"), asc("w"), asc("c")]),
]

# 5. A later MATCH of two patterns joined at a node, under an EXISTS { } of that node, and a
# RETURN DISTINCT of arithmetic over both: the later MATCH is tested per node of the first before
# the rows are made, by a subquery of two patterns whose second starts at the node the first
# binds. Near it, that subquery written out, as a COUNT { }, with the shared node at the second
# pattern's far end, and with relationships of one type that must stay apart.
def two_patterns_joined(kind="exists", second=None, rel_type="S"):
    second = second or [NodeP("n2"), RelP(None, [rel_type], "both"), NodeP("n3", ["A"])]
    sub = (kind, [[NodeP("n0"), RelP(None, ["R"], "in"), NodeP("n2", ["A"])], second], None)
    head = [NodeP("n0", ["B"]), RelP("r0", ["S"], "in"), NodeP("n1")]
    if kind == "exists":
        return [match([head], ("and", ("isnotnull", prop("n1", "v")), sub)),
                ret([(prop("n0", "id"), "c0"), (COUNT, "c1")], [asc("c0"), asc("c1")])]
    return [match([head], ("isnotnull", prop("n1", "v"))),
            ret([(prop("n0", "id"), "c0"), (sub, "c1")], [asc("c0"), asc("c1")])]


LATER_MATCH_UNDER_EXISTS = [
    match([[NodeP("n0", ["B"]), RelP("r0", ["S"], "in"), NodeP("n1")]], ("isnotnull", prop("n1", "v"))),
    match([[NodeP("n0"), RelP("r1", ["R"], "in"), NodeP("n2", ["A"])],
           [NodeP("n2"), RelP(None, ["S"], "both"), NodeP("n3", ["A"])]],
          ("exists", [[NodeP("n2"), RelP(None, ["R"], "out"), NodeP(None, ["B"])]], None)),
    ("return", [(("arith", "-", prop("n3", "f"), prop("n2", "v")), "c0"),
                (("coalesce", [prop("n3", "s"), ("lit", "z")]), "c1"), (prop("n2", "v"), "c2")], True, None,
     [asc("c0"), desc("c1"), desc("c2")], None, 18),
]

# 6. One MATCH of a chain of three hops and a pattern of one hop from its start to a node named by
# a map: each start node is checked for that hop before the chain is walked from it. Near it, the
# named node at the other end of the hop, a map many nodes meet, and the hop of the chain's own
# type (its relationship may not be one the chain took).
def chain_and_named_hop(hop=None, returned=None):
    hop = hop or [NodeP("n0"), RelP(None, ["S"], "out"), NodeP("n4", (), [("id", ("lit", 2))])]
    chain = [NodeP("n0", ["A"]), RelP(None, ["R"], "out"), NodeP("n1"), RelP("r0", ["R"], "in"), NodeP("n2"),
             RelP("r1", ["R"], "out"), NodeP("n3")]
    items = returned or [(("cmp", "=", prop("n0", "v"), ("lit", 1)), "c0"), (prop("n3", "s"), "c1")]
    return [match([chain, hop]), ret(items)]


# 7. An OPTIONAL MATCH of two hops from a node the first MATCH binds, nothing it binds read after
# it, under a grouping that counts its rows (each row weighed by its matches, at least one): its
# WHERE reads the middle node and the far one. A part that reads only the middle node rules a
# middle node out before the far nodes beyond it are walked. Near it: the middle node's part
# alone, the far node's alone, a middle part no node meets, one that reads the row, one that may
# fail (12 / n2.v, and v may be 0) after the far node's part and before it, one often null, and
# relationships of another type (where the two hops cannot take one relationship).
FAR_NODE = ("and", ("not", ("cmp", "=", prop("n3", "v"), ("lit", 1))), ("cmp", "=", prop("n3", "s"), ("lit", "a")))
MIDDLE_NODE = ("cmp", ">=", ("arith", "-", prop("n2", "v"), ("lit", 1)), ("lit", 1))
MIDDLE_NODE_NONE = ("cmp", ">=", ("arith", "-", prop("n2", "v"), ("lit", 5)), ("lit", 577))
MIDDLE_NODE_MAY_FAIL = ("cmp", ">", ("arith", "/", ("lit", 12), prop("n2", "v")), ("lit", 3))


def optional_two_hops_far(where, optional=True, far_type="S", whole=False):
    head = [
        match([[NodeP("n0", ["A"]), RelP("r0", ["R"], "both"), NodeP("n1", ["A"])]]),
        match([[NodeP("n1"), RelP("r1", ["S"], "out"), NodeP("n2", ["B"]), RelP("r2", [far_type], "in"),
                NodeP("n3", ["A"])]], where, optional),
    ]
    if whole:
        # one group of every row: the weights summed over all of them
        return head + [ret([(agg("sum", ("arith", "+", prop("r0", "w"), ("lit", 1))), "c0"), (COUNT, "c1")])]
    return head + [
        ("return", [(("size", prop("n1", "s")), "c0"), (prop("r0", "w"), "c1"),
                    (agg("sum", ("arith", "+", prop("r0", "w"), ("lit", 1))), "c2"), (COUNT, "c3")], False, None,
         [asc("c3"), desc("c2"), desc("c0"), asc("c1")], None, 16),
    ]



# The count of such a pattern written as a COUNT { } per row, its middle node's part first or
# after the far node's, one that may fail; and counts alike and not alike side by side (counts
# equal as written share their answers, ones that differ in a literal do not).
def count_of_two_hops_far(where):
    sub = ("countsub", [[NodeP("n1"), RelP(None, ["S"], "out"), NodeP("n2", ["B"]), RelP(None, ["S"], "in"),
                         NodeP("n3", ["A"])]], where)
    return [match([[NodeP("n0", ["A"]), RelP("r0", ["R"], "both"), NodeP("n1", ["A"])]]),
            ret([(prop("n0", "id"), "c0"), (prop("n1", "id"), "c1"), (sub, "c2")],
                [asc("c0"), asc("c1"), asc("c2")])]


def counts_alike_and_not():
    def sub(v):
        return ("countsub", [[NodeP("n1"), RelP(None, ["S"], "out"), NodeP("n2", ["B"]), RelP(None, ["S"], "in"),
                              NodeP("n3", ["A"])]], ("cmp", ">=", prop("n2", "v"), ("lit", v)))
    return [match([[NodeP("n0", ["A"]), RelP("r0", ["R"], "both"), NodeP("n1", ["A"])]]),
            ret([(prop("n1", "id"), "c0"), (sub(1), "c1"), (sub(2), "c2"), (sub(1), "c3")],
                [asc("c0"), asc("c1"), asc("c2"), asc("c3")])]


# Copies of one COUNT read by several aggregates of one row, as the weights of counted parts are
# read: twice in one expression, beside a different count, one reading a value of the row
# besides its start node (n0, which changes between the rows of one n1), copies under a CASE
# that skips them for some rows (where they may fail), and copies inside a list comprehension,
# evaluated for each item with the item bound; in groups and over all rows as one.
def counts_read_by_aggregates(grouped=True):
    def sub(where):
        return ("countsub", [[NodeP("n1"), RelP(None, ["S"], "out"), NodeP("n2", ["B"]), RelP(None, ["S"], "in"),
                              NodeP("n3", ["A"])]], where)
    alike = sub(("cmp", ">=", prop("n2", "v"), ("lit", 1)))
    reads_the_row = sub(("cmp", ">=", prop("n3", "v"), prop("n0", "v")))
    may_fail = sub(MIDDLE_NODE_MAY_FAIL)
    guarded = ("cmp", ">", prop("n0", "v"), ("lit", 1))
    per_item = ("size", ("listcomp", "x", ("list", [("lit", 0), ("lit", 1), ("lit", 2)]),
                         ("cmp", ">", sub(("cmp", ">=", prop("n2", "v"), var("x"))), ("lit", 0)), None))
    key = [(("size", prop("n1", "s")), "c0")] if grouped else []
    return [match([[NodeP("n0", ["A"]), RelP("r0", ["R"], "both"), NodeP("n1", ["A"])]]),
            ret(key + [
                 (agg("sum", ("arith", "+", alike, alike)), "c1"),
                 (agg("sum", ("arith", "*", alike, reads_the_row)), "c2"),
                 (agg("max", reads_the_row), "c3"),
                 (agg("sum", ("case", None, [(guarded, may_fail)], ("lit", 0))), "c4"),
                 (agg("min", ("case", None, [(guarded, may_fail)], ("lit", -1))), "c5"),
                 (agg("sum", per_item), "c6"), (agg("max", per_item), "c7"), (COUNT, "c8")],
                [asc("c0")] if grouped else [])]


SHAPES = {
    "chain_and_named_hop": chain_and_named_hop(),
    "chain_and_named_hop_reversed": chain_and_named_hop(
        [NodeP("n4", (), [("id", ("lit", 2))]), RelP(None, ["S"], "in"), NodeP("n0")]),
    "chain_and_common_hop": chain_and_named_hop(
        [NodeP("n0"), RelP(None, ["S"], "both"), NodeP("n4", (), [("v", ("lit", 1))])],
        [(prop("n0", "id"), "c0"), (prop("n4", "id"), "c1"), (prop("r1", "w"), "c2")]),
    # the named node's map reads the chain's last node, which the start's check cannot see
    "chain_and_hop_reading_the_chain": chain_and_named_hop(
        [NodeP("n0"), RelP(None, ["S"], "both"), NodeP("n4", (), [("s", prop("n3", "s"))])]),
    "chain_and_named_hop_of_its_type": chain_and_named_hop(
        [NodeP("n0"), RelP(None, ["R"], "both"), NodeP("n4", (), [("v", ("lit", 1))])],
        [(prop("n0", "id"), "c0"), (prop("n2", "id"), "c1"), (prop("n4", "id"), "c2")]),
    "later_match_under_exists": LATER_MATCH_UNDER_EXISTS,
    "exists_of_two_patterns_joined": two_patterns_joined(),
    "count_of_two_patterns_joined": two_patterns_joined("countsub"),
    "count_of_two_patterns_joined_at_the_far_end": two_patterns_joined(
        "countsub", [NodeP("n3", ["A"]), RelP(None, ["S"], "out"), NodeP("n2")]),
    "count_of_two_patterns_of_one_type": two_patterns_joined("countsub", rel_type="R"),
    "optional_two_hops": optional_two_hops(),
    "optional_two_hops_as_match": optional_two_hops(optional=False),
    "optional_two_hops_distinct": optional_two_hops(distinct=True),
    "disjunction": disjunction(("or", LEFT, RIGHT)),
    "disjunction_left": disjunction(LEFT),
    "disjunction_right": disjunction(RIGHT),
    "disjunction_and": disjunction(("and", LEFT, RIGHT)),
    "disjunction_distinct": disjunction(("or", LEFT, RIGHT), distinct=True),
    "disjunction_row_side_second": disjunction(("or", RIGHT, LEFT)),
    "disjunction_distinct_of_three": disjunction(OF_THREE, distinct=True),
    "disjunction_distinct_beside_a_condition": disjunction(
        ("and", ("cmp", "<>", var("n0"), var("n4")), ("or", LEFT, RIGHT)), distinct=True),
    "disjunction_distinct_often_null": disjunction(("or", ROW_SIDE_OFTEN_NULL, RIGHT), distinct=True),
    "disjunction_distinct_may_fail": disjunction(("or", ROW_SIDE_MAY_FAIL, RIGHT), distinct=True),
    "disjunction_distinct_in_one_clause": disjunction(("or", LEFT, RIGHT), distinct=True, one_clause=True),
    "disjunction_return_distinct": disjunction(("or", LEFT, OWN_SIDE_OF_TWO), last=RETURN_DISTINCT),
    "disjunction_min_max": disjunction(("or", LEFT, RIGHT), last=MIN_MAX),
    "disjunction_of_three": disjunction(
        ("or", ("cmp", "<>", prop("n1", "s"), ("lit", "a")),
         ("or", ("cmp", "=", prop("n3", "s"), ("lit", "b")), ("cmp", ">=", prop("n0", "v"), ("lit", 1))))),
    "disjunction_beside_a_condition": disjunction(("and", ("cmp", "<>", var("n0"), var("n4")),
                                                   ("or", LEFT, RIGHT))),
    "disjunction_row_side_may_fail": disjunction(("or", ROW_SIDE_MAY_FAIL, RIGHT)),
    "disjunction_row_side_often_null": disjunction(("or", ROW_SIDE_OFTEN_NULL, RIGHT)),
    "disjunction_optional": disjunction(("or", LEFT, RIGHT), optional=True),
    "disjunction_own_side_of_two_nodes": disjunction(("or", LEFT, OWN_SIDE_OF_TWO)),
    "disjunction_own_side_in_a_list": disjunction(("or", LEFT, OWN_SIDE_IN_LIST)),
    "disjunction_own_side_may_fail": disjunction(("or", LEFT, OWN_SIDE_MAY_FAIL)),
    "disjunction_own_side_alone_may_fail": disjunction(OWN_SIDE_MAY_FAIL),
    "disjunction_own_map_reads_the_row": disjunction(("or", LEFT, ("cmp", "<>", var("n2"), var("n4"))),
                                                     far=[("s", prop("n2", "s"))]),
    "disjunction_in_one_clause": disjunction(("or", LEFT, RIGHT), one_clause=True),
    "disjunction_right_in_one_clause": disjunction(RIGHT, one_clause=True),
    "disjunction_right_optional": disjunction(RIGHT, optional=True),
    "disjunction_rows_one_by_one": disjunction(("or", LEFT, RIGHT), one_by_one=True),
    "count_subquery_reads_the_row": row_subquery("countsub", RIGHT),
    "count_subquery_own_part_of_two_nodes": row_subquery("countsub", OWN_SIDE_OF_TWO),
    "count_subquery_own_part_may_fail": row_subquery("countsub", OWN_SIDE_MAY_FAIL),
    "count_subquery_own_map_reads_the_row": row_subquery("countsub", ("cmp", "<>", var("n2"), var("n4")),
                                                         far=[("s", prop("n2", "s"))]),
    "exists_subquery_reads_the_row": row_subquery("exists", RIGHT),
    "exists_subquery_own_part_in_a_list": row_subquery("exists", OWN_SIDE_IN_LIST),
    "node_pairs": node_pairs(),
    "node_pairs_as_match": node_pairs(optional=False),
    "node_pairs_distinct": node_pairs(distinct=True),
    # the WHERE reads a node of the row: judged per row, not per start node
    "node_pairs_where_reads_the_row": node_pairs(("cmp", ">=", prop("n3", "v"), prop("n1", "v"))),
    # the WHERE reads the pattern's bound start and its relationship
    "node_pairs_where_reads_the_start": node_pairs(
        ("or", ("cmp", "=", prop("n0", "s"), prop("n3", "s")), ("isnull", prop("n3", "f")))),
    # the relationship the row holds is the OPTIONAL MATCH's: its ends are seeded by it
    "node_pairs_bound_relationship": node_pairs(("isnotnull", prop("n3", "s")), rel="r"),
    # the second MATCH, tested per n0 before the pairs are made: empty for most n0, never
    # empty, reading the row, failing on some n3, after a first WHERE that may fail
    "node_pairs_as_match_mostly_empty": node_pairs(("cmp", "=", prop("n3", "v"), ("lit", 1)),
                                                   optional=False),
    "node_pairs_as_match_never_empty": node_pairs(("isnotnull", prop("n3", "id")), optional=False),
    "node_pairs_as_match_reads_the_row": node_pairs(("cmp", ">=", prop("n3", "v"), prop("n1", "v")),
                                                    optional=False),
    "node_pairs_as_match_may_fail": node_pairs(OWN_SIDE_MAY_FAIL[1], optional=False),
    "node_pairs_as_match_first_where_may_fail": node_pairs(
        OWN_NODE_ONLY, optional=False, first_where=ROW_SIDE_MAY_FAIL),
    "after_a_null_start": after_a_null_start(),
    "chain_joined": chain_joined(),
    "chain_joined_distinct": chain_joined(distinct=True),
    "with_distinct_relationships": WITH_DISTINCT_RELATIONSHIPS,
    "optional_two_hops_far": optional_two_hops_far(("and", FAR_NODE, MIDDLE_NODE)),
    "optional_two_hops_far_middle_first": optional_two_hops_far(("and", MIDDLE_NODE, FAR_NODE)),
    "optional_two_hops_far_middle_only": optional_two_hops_far(MIDDLE_NODE),
    "optional_two_hops_far_far_only": optional_two_hops_far(FAR_NODE),
    "optional_two_hops_far_middle_meets_none": optional_two_hops_far(("and", FAR_NODE, MIDDLE_NODE_NONE)),
    "optional_two_hops_far_middle_reads_the_row": optional_two_hops_far(
        ("and", FAR_NODE, ("cmp", ">=", prop("n2", "v"), prop("n1", "v")))),
    "optional_two_hops_far_middle_may_fail": optional_two_hops_far(("and", FAR_NODE, MIDDLE_NODE_MAY_FAIL)),
    "optional_two_hops_far_middle_may_fail_first": optional_two_hops_far(("and", MIDDLE_NODE_MAY_FAIL, FAR_NODE)),
    "optional_two_hops_far_middle_often_null": optional_two_hops_far(
        ("and", FAR_NODE, ("cmp", "<", prop("n2", "f"), ("lit", 2.0)))),
    "optional_two_hops_far_of_two_types": optional_two_hops_far(("and", FAR_NODE, MIDDLE_NODE), far_type="R"),
    "optional_two_hops_far_as_match": optional_two_hops_far(MIDDLE_NODE, optional=False),
    "count_of_two_hops_far": count_of_two_hops_far(("and", FAR_NODE, MIDDLE_NODE)),
    "count_of_two_hops_far_middle_first": count_of_two_hops_far(("and", MIDDLE_NODE, FAR_NODE)),
    "count_of_two_hops_far_middle_may_fail": count_of_two_hops_far(("and", FAR_NODE, MIDDLE_NODE_MAY_FAIL)),
    "counts_alike_and_not": counts_alike_and_not(),
    "counts_read_by_aggregates": counts_read_by_aggregates(),
    "counts_read_by_aggregates_of_one_group": counts_read_by_aggregates(grouped=False),
    "optional_two_hops_far_counted_whole": optional_two_hops_far(("and", FAR_NODE, MIDDLE_NODE), whole=True),
}


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_shape_agrees_with_the_reference(shape, storage, tmp_path):
    # The seeds give rows to compare, not only empty answers (the narrowest variants, an AND of
    # both sides of the OR, on a few graphs only).
    assert_agrees_on_random_graphs(SHAPES[shape], storage, tmp_path, 3, SEEDS)


@pytest.mark.parametrize("shape", ["optional_two_hops_far", "optional_two_hops_far_middle_may_fail",
                                   "count_of_two_hops_far_middle_first"])
def test_far_node_counts_under_a_work_budget_agree_with_the_reference(shape, tmp_path):
    """Under a work budget every partial row of the count is made and charged as written (no
    middle node is ruled out early): the answers and failures are the same."""
    clauses = SHAPES[shape]
    text = random_statements.render(clauses)
    graphs = EngineGraphs("memory", tmp_path)
    problems = []
    for seed in SEEDS:
        graph_text, model = random_statements.random_graph(random.Random(seed))
        try:
            expected = reference_model.run(model, clauses, {})
        except EvalError as error:
            expected = error
        got = engine_rows(graphs.build(graph_text), text, {}, {"max_work_units": 10**9})
        why = disagreement(expected, got)
        if why:
            problems.append(f"seed {seed}: {why}")
    assert not problems, f"{text}\n" + "\n".join(problems[:5])


def test_optional_match_starts_at_its_bound_node_after_grouping():
    """Grouped per n1 before it, the OPTIONAL MATCH is still walked from n1, not turned to start
    at its checked far end (a scan of every node of that label for each row)."""
    import tovlex
    g = tovlex.KnowledgeGraph()
    text = random_statements.render(SHAPES["optional_two_hops"])
    steps = [r["operation"] for r in g.cypher("EXPLAIN " + text).to_list()]
    assert "OptimizerPass group_rows_before_optional_match" in steps, steps
    optional = [s for s in steps if s.startswith("OptionalMatch")]
    assert optional and optional[0].startswith("OptionalMatch :B"), steps


@pytest.mark.parametrize("storage", STORAGES)
def test_nodes_made_one_side_of_the_or_at_a_time_are_the_nodes_themselves(storage, tmp_path):
    """RETURN DISTINCT of the nodes themselves, the rows of each side of the OR made apart: the
    same nodes, once each, as the plain plan gives."""
    last = ("return", [(var("n0"), "a"), (var("n4"), "b")], True, None, [], None, None)
    text = random_statements.render(disjunction(("or", LEFT, RIGHT), last=last))
    graphs = EngineGraphs(storage, tmp_path)
    answered = 0
    for seed in SEEDS:
        g = graphs.build(random_statements.random_graph(random.Random(seed))[0])
        steps = [r["operation"] for r in g.cypher("EXPLAIN " + text).to_list()]
        assert steps[0] == "CallSubquery", steps

        def pairs(**options):
            rows = g.cypher(text, **options).to_list()
            return sorted((r["a"]["id"], tuple(r["a"]["labels"]), r["b"]["id"], tuple(r["b"]["labels"])) for r in rows)

        got = pairs()
        assert got == pairs(disable_optimizer=True), f"seed {seed}"
        assert len(set(got)) == len(got), f"seed {seed}"
        answered += bool(got)
    assert answered >= 3


# One City and the Persons who live there: the pairs of its Persons, joined by a second MATCH
# from the City again, make d * d * (d - 1) / 2 rows before that MATCH's WHERE (over ten million
# for 280 Persons), of which the WHERE keeps those of the one Person whose score equals its age.
CROWD = 280


def crowded_city(storage, tmp_path):
    g = EngineGraphs(storage, tmp_path).build(
        "CREATE (:City {name: 'c'}) WITH 1 AS one UNWIND range(0, $n - 1) AS i "
        "CREATE (:Person {name: 'p' + toString(1000 + i), age: i, score: CASE WHEN i = 7 THEN 7.0 ELSE -1.0 END})"
        .replace("$n", str(CROWD)))
    g.cypher("MATCH (c:City), (p:Person) CREATE (p)-[:LIVES_IN]->(c)")
    return g


PAIRS = "MATCH (c:City)<-[:LIVES_IN]-(a:Person), (c)<-[:LIVES_IN]-(b:Person) WHERE b.name >= a.name "
PAIR_COUNT = CROWD * (CROWD - 1) // 2  # two relationships: a and b differ

# (tail after the pairs, expected answer from the rows of the pairs that reach the RETURN)
CROWDED_JOINS = [
    ("MATCH (c)<-[:LIVES_IN]-(p:Person) WHERE p.score = p.age RETURN a.name AS a, p.name AS p",
     lambda rows: len(rows) == PAIR_COUNT and {r["p"] for r in rows} == {"p1007"}),
    ("MATCH (c)-[:LIVES_IN]-(p:Person) WHERE p.score = p.age "
     "RETURN COUNT { MATCH (c)<-[:LIVES_IN]-(:Person) } AS k, p.age AS age, a.name AS a ORDER BY k, age, a DESC",
     lambda rows: len(rows) == PAIR_COUNT and rows[0] == {"k": CROWD, "age": 7, "a": "p1278"}),
    ("MATCH (c)<-[:LIVES_IN]-(p:Person) WHERE p.score = p.age RETURN a.name AS a ORDER BY a LIMIT 2",
     lambda rows: rows == [{"a": "p1000"}, {"a": "p1000"}]),
    ("MATCH (c)<-[:LIVES_IN]-(p:Person) WHERE p.score = p.age RETURN DISTINCT p.name AS p",
     lambda rows: rows == [{"p": "p1007"}]),
    ("MATCH (c)<-[:LIVES_IN]-(p:Person) WHERE p.score = p.age WITH a, p RETURN count(*) AS n",
     lambda rows: rows == [{"n": PAIR_COUNT}]),
    ("OPTIONAL MATCH (c)<-[:LIVES_IN]-(p:Person) WHERE p.score = p.age RETURN a.name AS a, p.name AS p",
     lambda rows: len(rows) == PAIR_COUNT and {r["p"] for r in rows} == {"p1007"}),
]


@pytest.mark.parametrize("storage", STORAGES)
def test_a_join_whose_where_keeps_few_rows_is_not_refused_for_the_rows_it_drops(storage, tmp_path):
    """The second MATCH's WHERE reads only the pattern's own node: the rows it drops are never
    made, so they do not count toward the ceiling on the rows a query may hold."""
    g = crowded_city(storage, tmp_path)
    for tail, expected in CROWDED_JOINS:
        rows = g.cypher(PAIRS + tail).to_list()
        assert expected(rows), (tail, len(rows), rows[:3])


def test_the_join_judging_its_where_keeps_the_budget_and_the_failures_of_the_where_step(tmp_path):
    """Under a work budget the rows of the join are still counted before its WHERE, and a WHERE
    that may fail (a division by zero) still fails as the WHERE step fails."""
    import tovlex
    g = crowded_city("memory", tmp_path)
    first = PAIRS + CROWDED_JOINS[0][0]
    with pytest.raises(tovlex.CypherExecutionError, match="max_work_units budget of 1000000"):
        g.cypher(first, max_work_units=1_000_000)
    small = ("MATCH (c:City)<-[:LIVES_IN]-(a:Person) WHERE a.age < 3 "
             "MATCH (c)<-[:LIVES_IN]-(p:Person) WHERE {} RETURN count(*) AS n")
    for where, expected in [("p.score = p.age", 3),
                            ("p.age >= a.age", sum(CROWD - i for i in range(3)))]:
        assert g.cypher(small.format(where)).to_list() == [{"n": expected}], where
    for where in ["10 / (p.age - p.age) > 1", "p.score = p.age AND p.age / (a.age - a.age) = 0"]:
        with pytest.raises(tovlex.CypherError):
            g.cypher(small.format(where)).to_list()


def small_chain():
    import tovlex
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 6) AS i CREATE (:A {id: i, v: i - 3})-[:R {w: i}]->(:B {id: i})")
    g.cypher("MATCH (b:B) CREATE (b)-[:S]->(:C {id: b.id})")
    return g


# (query, rows the second MATCH takes in): a condition of the second MATCH's WHERE that reads
# only what the first MATCH binds is judged before the second MATCH, unless a conjunct the WHERE
# evaluates before it could fail or draws at random (the WHERE stops at its first false
# conjunct, so one after it is never met on the rows it drops), or it would turn a dropped row
# into an OPTIONAL null row.
HOISTED = [
    ("MATCH (a:A)-[r:R]->(b:B) MATCH (b)-[:S]->(c:C) WHERE r.w <= 2 AND c.id > 0 "
     "RETURN a.id AS a, c.id AS c", 2),
    ("MATCH (a:A)-[r:R]->(b:B) WHERE a.id > 1 MATCH (b)-[:S]->(c:C) WHERE a.v < 0 "
     "RETURN a.id AS a, c.id AS c", 1),
    ("MATCH (a:A)-[r:R]->(b:B) MATCH (b)-[:S]->(c:C) WHERE r.w + c.id > 4 RETURN a.id AS a, c.id AS c", 6),
    ("MATCH (a:A)-[r:R]->(b:B) MATCH (b)-[:S]->(c:C) WHERE r.w <= 2 AND 6 / a.v > 0 "
     "RETURN a.id AS a, c.id AS c", 2),
    ("MATCH (a:A)-[r:R]->(b:B) MATCH (b)-[:S]->(c:C) WHERE 6 / a.v > 0 AND r.w <= 2 "
     "RETURN a.id AS a, c.id AS c", 6),
    ("MATCH (a:A)-[r:R]->(b:B) MATCH (b)-[:S]->(c:C) WHERE rand() < 2 AND r.w <= 2 "
     "RETURN a.id AS a, c.id AS c", 6),
    ("MATCH (a:A)-[r:R]->(b:B) OPTIONAL MATCH (b)-[:S]->(c:C) WHERE r.w <= 2 "
     "RETURN a.id AS a, c.id AS c", 6),
]


@pytest.mark.parametrize("query,taken_in", HOISTED)
def test_a_later_match_takes_only_the_rows_its_where_keeps_of_the_earlier_ones(query, taken_in):
    g = small_chain()
    ordered = query + " ORDER BY a, c"
    try:
        plain = g.cypher(ordered, disable_optimizer=True).to_list()
    except Exception as error:  # a statement that fails as written fails alike when planned
        with pytest.raises(type(error)):
            g.cypher(ordered).to_list()
        return
    result = g.cypher("PROFILE " + ordered)
    assert result.to_list() == plain
    second = [p for p in result.profile if p["clause"].startswith(("Match :C", "OptionalMatch :C"))]
    assert second and second[0]["rows_in"] == taken_in, result.profile


def test_the_rows_before_a_second_match_of_two_hops_are_grouped_as_before_an_optional_one():
    """Written as a MATCH, the two hops are still walked once per n1, not once per row of n1."""
    import tovlex
    g = tovlex.KnowledgeGraph()
    text = random_statements.render(SHAPES["optional_two_hops_as_match"])
    steps = [r["operation"] for r in g.cypher("EXPLAIN " + text).to_list()]
    assert "OptimizerPass group_rows_before_optional_match" in steps, steps


def crowded_cities():
    """Four cities of ten people each; only one person, in city 2, has score = age."""
    import tovlex
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 4) AS i CREATE (:City {id: i})")
    g.cypher("UNWIND range(1, 40) AS i MATCH (c:City {id: i % 4 + 1}) "
             "CREATE (:Person {name: 'p' + i, score: i % 7, age: CASE WHEN i = 5 THEN 5 ELSE 30 END})"
             "-[:LIVES_IN]->(c)")
    return g


CITY_PAIRS = ("MATCH (n0:City)<-[:LIVES_IN]-(n1:Person), (n0)<-[:LIVES_IN]-(n2:Person) WHERE {first} "
              "MATCH (n0)-[:LIVES_IN]-(n3:Person) WHERE {second} {tail}")
CITY_PAIRS_RETURN = "RETURN n0.id AS c, n1.name AS a, n2.name AS b, n3.name AS d ORDER BY c, a, b, d"

# (first WHERE, second WHERE, what follows, pairs the first MATCH makes): the second MATCH,
# reading only its own nodes, is tested once per city before the pairs of that city are made;
# not where its WHERE reads the row, may fail or calls rand(), where the first WHERE may fail,
# for an OPTIONAL MATCH, or in a statement that writes. Ten people make 90 pairs.
EARLY_TESTED = [
    ("n2.name >= n1.name", "n3.score = n3.age", CITY_PAIRS_RETURN, 90),
    ("n2.name >= n1.name", "n3.age IS NOT NULL", CITY_PAIRS_RETURN, 360),
    ("n2.name >= n1.name", "n3.score = n1.score", CITY_PAIRS_RETURN, 360),
    ("n2.name >= n1.name", "12 / n3.score > 1", CITY_PAIRS_RETURN, 360),
    ("n2.name >= n1.name", "n3.score = n3.age AND rand() < 2", CITY_PAIRS_RETURN, 360),
    ("12 / n1.score > 1", "n3.score = n3.age", CITY_PAIRS_RETURN, 360),
    ("n2.name >= n1.name", "n3.score = n3.age", "SET n3.seen = true " + CITY_PAIRS_RETURN, 360),
]


@pytest.mark.parametrize("first,second,tail,pairs", EARLY_TESTED)
def test_a_later_match_is_tested_per_shared_node_before_the_earlier_one_is_expanded(first, second, tail, pairs):
    query = CITY_PAIRS.format(first=first, second=second, tail=tail)
    try:
        plain = crowded_cities().cypher(query, disable_optimizer=True).to_list()
    except Exception as error:  # a statement that fails as written fails alike when planned
        with pytest.raises(type(error)):
            crowded_cities().cypher(query).to_list()
        return
    result = crowded_cities().cypher("PROFILE " + query)
    assert result.to_list() == plain
    made = [p for p in result.profile if p["clause"].startswith("Match :City")]
    assert made and made[0]["rows_out"] == pairs, result.profile


def test_an_optional_match_after_pairs_is_not_tested_before_them():
    query = CITY_PAIRS.format(first="n2.name >= n1.name", second="n3.score = n3.age",
                              tail=CITY_PAIRS_RETURN).replace("MATCH (n0)-", "OPTIONAL MATCH (n0)-")
    g = crowded_cities()
    result = g.cypher("PROFILE " + query)
    assert result.to_list() == g.cypher(query, disable_optimizer=True).to_list()
    made = [p for p in result.profile if p["clause"].startswith("Match :City")]
    assert made and made[0]["rows_out"] == 360, result.profile


# Forms of a later MATCH beside the tested one: a shortest path, a variable-length hop, a
# relationship or both nodes bound by the first MATCH, a WITH between them, three MATCHes in a
# row, inside CALL { } (with and without an imported node) and in UNION arms.
LATER_MATCH_FORMS = [
    "MATCH (a:City) MATCH p = shortestPath((a)-[:LIVES_IN*]-(b:Person)) WHERE b.score = b.age "
    "RETURN a.id AS x, b.name AS y",
    "MATCH (a:City) MATCH (a)-[:LIVES_IN*1..2]-(b:Person) WHERE b.score = b.age RETURN a.id AS x, b.name AS y",
    "MATCH (a:City)<-[r:LIVES_IN]-(p) MATCH (a)<-[r]-(b:Person) WHERE b.score = b.age "
    "RETURN a.id AS x, b.name AS y",
    "MATCH (a:City)<-[:LIVES_IN]-(p) MATCH (a)<-[:LIVES_IN]-(p) WHERE p.score = p.age "
    "RETURN a.id AS x, p.name AS y",
    "MATCH (a:City)<-[:LIVES_IN]-(p) WITH a, p MATCH (a)<-[:LIVES_IN]-(b) WHERE b.score = b.age "
    "RETURN a.id AS x, p.name AS y",
    "MATCH (a:City)<-[:LIVES_IN]-(p) MATCH (a)<-[:LIVES_IN]-(b) WHERE b.score = b.age "
    "MATCH (b)-[:LIVES_IN]->(c) WHERE c.id > 1 RETURN p.name AS x, c.id AS y",
    "CALL { MATCH (a:City)<-[:LIVES_IN]-(p) MATCH (a)<-[:LIVES_IN]-(b) WHERE b.score = b.age RETURN a, p } "
    "RETURN a.id AS x, p.name AS y",
    "MATCH (x:City {id: 2}) CALL { WITH x MATCH (x)<-[:LIVES_IN]-(p) MATCH (x)<-[:LIVES_IN]-(b) "
    "WHERE b.score = b.age RETURN p } RETURN x.id AS x, p.name AS y",
    "MATCH (a:City)<-[:LIVES_IN]-(p) MATCH (a)<-[:LIVES_IN]-(b) WHERE b.score = b.age "
    "RETURN a.id AS x, p.name AS y UNION ALL MATCH (a:City) MATCH (a)<-[:LIVES_IN]-(b) WHERE b.age = 5 "
    "RETURN a.id AS x, b.name AS y",
    "MATCH (a:City) WHERE a.id > 1 MATCH (a)<-[:LIVES_IN]-(b) WHERE b.score = b.age "
    "RETURN count(*) AS x, 0 AS y",
]


@pytest.mark.parametrize("query", LATER_MATCH_FORMS)
def test_later_match_forms_give_the_rows_of_the_plain_plan(query):
    def rows(**options):
        return sorted((r["x"], r["y"]) for r in crowded_cities().cypher(query, **options).to_list())
    plain = rows(disable_optimizer=True)
    assert rows() == plain
