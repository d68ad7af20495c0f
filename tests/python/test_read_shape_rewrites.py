"""Three read shapes whose rows repeat many times over, answered by the planner's rewrites
(grouping before an OPTIONAL MATCH, counted parts, weights through WITH): each is compared with
the reference evaluation of reference_model.py (plain Python over a model of the graph) and with
the plain plan, on small random graphs with self-loops and parallel relationships, on every
storage.

1. An OPTIONAL MATCH of one hop after a walk of three hops (a fixed-length variable part),
   under a grouping key of the OPTIONAL MATCH's relationship and a sum.
2. A count of undirected chains of variable-length parts.
3. Two MATCHes meeting at one node, WITH the far node, its rows only counted per key.
4. count(*) of one chain with a variable-length hop, walked without rows where its conditions
   each read one node (and counted by the plain plan where they do not).
5. The rows of such a chain before an OPTIONAL MATCH, grouped per end node: counted per node by
   the same walk.
6. One MATCH of comma-separated patterns, some apart, some joined by a shared node, some apart
   but of a type another walks: counted in parts, each part once.

Near variants of the last two keep what a count per middle or meeting node must get right: one
MATCH never uses a relationship twice (a hop at either end of a chain may be one the walk between
them takes, or the other end's; the two hops meeting at the far node may be one), while two MATCH
clauses may share one. Besides the random graphs, small fixed graphs put each of these in front:
a self-loop on the middle node, parallel relationships, a node reached by several paths.
"""

import random

import pytest

import tovlex

import random_statements
import reference_model
from reference_model import EvalError, Graph, NodeP, RelP
from test_reference_evaluation import EngineGraphs, disagreement, engine_rows, show
from clause_terms import COUNT, prop, ret

STORAGES = ["memory", "mapped", "disk"]
PLANS = {"default": {}, "plain": {"disable_optimizer": True}}
SEEDS = range(40)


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
    # both end hops undirected: the first may be the last one walked the other way
    "undirected_chain_count_both_ends": [
        ("match", [[NodeP("n0"), RelP(None, ["R"], "both", hops=(1, 1)), NodeP("n1", ["A"]),
                    RelP(None, ["R"], "both", hops=(1, 2)), NodeP("n2"),
                    RelP(None, ["R"], "both"), NodeP("n3")]], False, None),
        ret([(COUNT, "c")]),
    ],
    # counted per middle node, the walk of either type, its ends of any label
    "undirected_chain_counted_per_middle": [
        ("match", [[NodeP("n0", ["A"]), RelP(None, ["R"], "both", hops=(1, 1)), NodeP("n1"),
                    RelP(None, ["R", "S"], "both", hops=(1, 2)), NodeP("n2"),
                    RelP(None, ["R"], "out"), NodeP("n3")]], False, None),
        ret([(prop("n1", "id"), "k"), (prop("n2", "id"), "m"), (COUNT, "c"),
             (("agg", "count", False, prop("n3", "v")), "d")],
            order=[(("var", "k"), False), (("var", "m"), False)]),
    ],
    # the walk named and measured: its relationships are read after the match
    "undirected_chain_walk_read": [
        ("match", [[NodeP("n0"), RelP(None, ["R"], "both"), NodeP("n1"),
                    RelP("q", ["R"], "both", hops=(1, 2)), NodeP("n2"),
                    RelP(None, ["R"], "out"), NodeP("n3", ["A"])]], False,
         ("isnotnull", prop("n3", "v"))),
        ret([(("size", ("var", "q")), "k"), (COUNT, "c")],
            order=[(("var", "k"), False)]),
    ],
    # count(*) of a chain walked without rows: a condition on each of two nodes, the walk
    # against its direction, the hops named but not read
    "chain_count_conditions_on_two_nodes": [
        ("match", [[NodeP("n0", ["A"]), RelP("r", ["R"], "out"), NodeP("n1"),
                    RelP("q", ["R"], "in", hops=(1, 3)), NodeP("n2"),
                    RelP(None, ["R"], "both"), NodeP("n3")]], False,
         ("and", ("isnotnull", prop("n1", "s")),
          ("and", ("cmp", ">=", prop("n3", "v"), ("lit", 1)), ("isnull", prop("n1", "f"))))),
        ret([(COUNT, "c")]),
    ],
    # only the last node has a label: the chain is walked from its far end, backwards
    "chain_count_walked_backwards": [
        ("match", [[NodeP("n0"), RelP(None, ["R", "S"], "both", hops=(1, 2)), NodeP("n1"),
                    RelP(None, ["S"], "out"), NodeP("n2", ["B"])]], False,
         ("isnotnull", prop("n0", "v"))),
        ret([(COUNT, "c")], order=[(("var", "c"), True)], limit=1),
    ],
    # two walks side by side, of any type, and a middle node of two labels
    "chain_count_two_walks": [
        ("match", [[NodeP("n0", ["A"]), RelP(None, [], "both", hops=(1, 2)), NodeP("n1", ["A", "B"]),
                    RelP(None, ["R"], "both", hops=(2, 2)), NodeP("n2")]], False, None),
        ret([(COUNT, "c")]),
    ],
    # conditions the walk may not take (one that reads two nodes, one that may fail): the plain
    # plan counts them
    "chain_count_conditions_kept": [
        ("match", [[NodeP("n0", ["A"]), RelP(None, ["R"], "both", hops=(1, 2)), NodeP("n1"),
                    RelP(None, ["R"], "out"), NodeP("n2")]], False,
         ("and", ("cmp", "<", prop("n0", "id"), prop("n2", "id")),
          ("cmp", "=", ("arith", "/", prop("n1", "v"), prop("n1", "v")), ("lit", 1)))),
        ret([(COUNT, "c")]),
    ],
    # a walk that may stay where it starts, the node then holding both places' labels
    "chain_count_walk_from_zero": [
        ("match", [[NodeP("n0", ["A"]), RelP(None, ["S"], "both", hops=(0, 2)), NodeP("n1", ["B"]),
                    RelP(None, ["R"], "out"), NodeP("n2")]], False, None),
        ret([(COUNT, "c")]),
    ],
    # the second MATCH walks the first one's type: two clauses may share a relationship
    "two_matches_sharing_a_type": [
        ("match", [[NodeP("n0"), RelP(None, ["S"], "in"), NodeP("n1", ["A"]), RelP(None, ["S"], "out"),
                    NodeP("n2")]], False, None),
        ("match", [[NodeP("n1"), RelP(None, ["S"], "out"), NodeP("n3"), RelP(None, ["S"], "in"),
                    NodeP("n4")]], False, None),
        ("with", [(("var", "n4"), "n4")], False, None, [], None, None),
        ret([(prop("n4", "id"), "c0"), (COUNT, "c1")],
            order=[(("var", "c0"), False)]),
    ],
    # the meeting hops of either direction and of a walk: the far node may be the first again
    "two_matches_meeting_by_a_walk": [
        ("match", [[NodeP("n0"), RelP(None, ["R"], "in"), NodeP("n1"), RelP(None, ["S"], "out"),
                    NodeP("n2")]], False, None),
        ("match", [[NodeP("n1"), RelP(None, ["S"], "both", hops=(1, 2)), NodeP("n3"),
                    RelP(None, ["S"], "both"), NodeP("n4")]], False, None),
        ("with", [(("var", "n4"), "n4")], False, None, [], None, None),
        ret([(prop("n4", "s"), "c0"), (("agg", "count", False, prop("n4", "v")), "c1"),
             (COUNT, "c2")],
            order=[(("var", "c2"), False), (("var", "c0"), False), (("var", "c1"), False)]),
    ],
    # the meeting hops counted through the middle node: one type shared with the first MATCH,
    # sorted over every column; the two hops may be one relationship (a self-loop, n4 = n1)
    "two_matches_sharing_a_type_counted": [
        ("match", [[NodeP("n0"), RelP(None, ["S"], "in"), NodeP("n1", ["A"]), RelP(None, ["S"], "out"),
                    NodeP("n2")]], False, None),
        ("match", [[NodeP("n1"), RelP(None, ["S"], "out"), NodeP("n3"), RelP(None, ["S"], "in"),
                    NodeP("n4")]], False, None),
        ("with", [(("var", "n4"), "n4")], False, None, [], None, None),
        ret([(prop("n4", "id"), "c0"), (COUNT, "c1"), (("agg", "sum", False, prop("n4", "v")), "c2")],
            order=[(("var", "c0"), False), (("var", "c1"), False), (("var", "c2"), False)]),
    ],
    # both hops away from the middle node, of either type, the first MATCH of two patterns
    # meeting at n1; one group of counts, min and max
    "two_matches_away_from_the_middle": [
        ("match", [[NodeP("n0"), RelP(None, ["R"], "out"), NodeP("n1")],
                   [NodeP("n1"), RelP(None, ["R", "S"], "both"), NodeP("n2", ["A"])]], False, None),
        ("match", [[NodeP("n1"), RelP(None, ["R", "S"], "in"), NodeP("n3", ["A"]),
                    RelP(None, ["R", "S"], "out"), NodeP("n4")]], False, None),
        ret([(COUNT, "c0"), (("agg", "count", False, prop("n4", "s")), "c1"),
             (("agg", "min", False, prop("n4", "v")), "c2"), (("agg", "max", False, prop("n4", "s")), "c3")]),
    ],
    # hops of any type, n1 in the middle of the first MATCH's chain, grouped by the far node
    "two_matches_of_any_type_from_the_chain_middle": [
        ("match", [[NodeP("n0", ["A"]), RelP(None, ["R"], "in"), NodeP("n1"), RelP(None, [], "out"),
                    NodeP("n2")]], False, None),
        ("match", [[NodeP("n1"), RelP(None, [], "out"), NodeP("n3"), RelP(None, [], "in"),
                    NodeP("n4", ["A"])]], False, None),
        ret([(prop("n4", "id"), "c0"), (COUNT, "c1")],
            order=[(("var", "c0"), False), (("var", "c1"), False)]),
    ],
    # types apart: the hops are never one relationship, whichever way they go
    "two_matches_of_types_apart": [
        ("match", [[NodeP("n0"), RelP(None, ["S"], "out"), NodeP("n1")]], False, None),
        ("match", [[NodeP("n1"), RelP(None, ["R"], "out"), NodeP("n3"), RelP(None, ["S"], "out"),
                    NodeP("n4")]], False, None),
        ("with", [(("var", "n4"), "n4")], False, None, [], None, None),
        ret([(prop("n4", "v"), "c0"), (COUNT, "c1")],
            order=[(("var", "c1"), True), (("var", "c0"), False)]),
    ],
    # one way towards the middle node and on the other way: the hops meet on a self-loop of n3
    # alone (n1 = n3 = n4), left to the match
    "two_matches_through_the_middle": [
        ("match", [[NodeP("n0"), RelP(None, ["R"], "in"), NodeP("n1")]], False, None),
        ("match", [[NodeP("n1"), RelP(None, ["R"], "out"), NodeP("n3"), RelP(None, ["R"], "out"),
                    NodeP("n4")]], False, None),
        ret([(prop("n4", "id"), "c0"), (COUNT, "c1")],
            order=[(("var", "c0"), False), (("var", "c1"), False)]),
    ],
    # the rows before an OPTIONAL MATCH counted per node by the chain walk: per the chain's
    # first node, its last hops one way or the other, a condition on another node
    "optional_after_walk_per_first_node": [
        ("match", [[NodeP("n0", ["A"]), RelP(None, ["R"], "out", hops=(2, 2)), NodeP("n1"),
                    RelP("r0", ["R"], "in"), NodeP("n2", ["A"])]], False,
         ("isnotnull", prop("n2", "s"))),
        ("match", [[NodeP("n0"), RelP("r1", ["S", "R"], "both"), NodeP("n3")]], True,
         ("cmp", ">=", prop("n3", "v"), ("lit", 1))),
        ret([(prop("n0", "id"), "c0"), (prop("r1", "w"), "c1"),
             (("agg", "sum", False, prop("n0", "v")), "c2"), (COUNT, "c3")],
            order=[(("var", "c0"), False), (("var", "c1"), False)]),
    ],
    # per the node the walk starts from when it goes backwards (only the last node has a
    # label), undirected, from zero steps, conditions on two nodes
    "optional_after_walk_read_backwards": [
        ("match", [[NodeP("n0"), RelP(None, ["R", "S"], "both", hops=(0, 2)), NodeP("n1"),
                    RelP(None, ["R"], "both"), NodeP("n2", ["A"])]], False,
         ("and", ("isnotnull", prop("n0", "v")), ("isnull", prop("n1", "f")))),
        ("match", [[NodeP("n0"), RelP("r1", ["S"], "out"), NodeP("n3"), RelP(None, ["R"], "out"),
                    NodeP("n4")]], True, None),
        ret([(prop("n0", "id"), "c0"), (prop("r1", "w"), "c1"), (COUNT, "c2"),
             (("agg", "count", False, prop("n4", "s")), "c3")],
            order=[(("var", "c1"), False), (("var", "c0"), False)]),
    ],
    # the count per end node written out, read after the WITH beside the node's properties
    "chain_counted_per_last_node_by_with": [
        ("match", [[NodeP("n0", ["A"]), RelP(None, ["R"], "both", hops=(1, 2)), NodeP("n1"),
                    RelP("r", ["S"], "out"), NodeP("n2")]], False, ("isnotnull", prop("n1", "v"))),
        ("with", [(("var", "n2"), "n2"), (COUNT, "c")], False, None, [], None, None),
        ret([(prop("n2", "id"), "k"), (("var", "c"), "c"), (("arith", "+", ("var", "c"), prop("n2", "v")), "d")],
            order=[(("var", "k"), False)]),
    ],
    # One MATCH of comma-separated patterns: a lone node apart (counted with its condition), a
    # pattern joined to the first by a shared node, and one apart of a type the first walks (a
    # match never uses a relationship twice, so the two are told apart).
    "comma_patterns_apart_joined_and_told_apart": [
        ("match", [[NodeP("n0", ["A"]), RelP("r0", ["R"], "out"), NodeP("n1")],
                   [NodeP("n2", ["B"])],
                   [NodeP("n1"), RelP(None, ["S"], "out"), NodeP("n3")],
                   [NodeP("n4"), RelP(None, ["R"], "out"), NodeP("n5", ["B"])]], False,
         ("cmp", ">=", prop("n2", "v"), ("lit", 1))),
        ret([(COUNT, "c")]),
    ],
    # lone nodes that repeat another pattern's variables stay joined to it; the patterns apart
    # multiply the count of each key
    "comma_patterns_repeating_a_variable": [
        ("match", [[NodeP("n0")], [NodeP("n0"), RelP(None, ["R"], "out"), NodeP("n1")], [NodeP("n1", ["A"])],
                   [NodeP("n2", ["B"])], [NodeP("n3"), RelP(None, ["S"], "both"), NodeP("n4")]], False, None),
        ret([(prop("n0", "id"), "k"), (COUNT, "c"), (("agg", "sum", False, prop("n2", "v")), "s")],
            order=[(("var", "k"), False)]),
    ],
    # three patterns apart whose types meet pairwise (R, S, and R or S both ways), and a lone node
    "comma_patterns_of_meeting_types": [
        ("match", [[NodeP("n0", ["A"]), RelP(None, ["R"], "out"), NodeP("n1")],
                   [NodeP("n2"), RelP(None, ["S"], "in"), NodeP("n3")],
                   [NodeP("n4"), RelP(None, ["R", "S"], "both"), NodeP("n5", ["A"])],
                   [NodeP("n6", ["A"])]], False, None),
        ret([(COUNT, "c")]),
    ],
    # two patterns apart of one hop each after a chain, the chain's end read by the key
    "comma_patterns_beside_a_chain": [
        ("match", [[NodeP("n0", ["A"]), RelP(None, ["R"], "out"), NodeP("n1"), RelP(None, ["R"], "out"),
                    NodeP("n2")],
                   [NodeP("n3"), RelP(None, ["S"], "out"), NodeP("n4")],
                   [NodeP("n5"), RelP(None, ["R"], "in"), NodeP("n6")]], False,
         ("isnotnull", prop("n4", "s"))),
        ret([(prop("n2", "id"), "k"), (COUNT, "c")], order=[(("var", "k"), False)]),
    ],
    # the first hop's relationship read after the grouping: the rows stay grouped by it too,
    # left to the plain count
    "optional_after_walk_reading_its_hop": [
        ("match", [[NodeP("n0", ["A"]), RelP("r0", ["R"], "out"), NodeP("n1"),
                    RelP(None, ["R"], "in", hops=(2, 2)), NodeP("n2", ["A"])]], False, None),
        ("match", [[NodeP("n2"), RelP("r1", ["R"], "out"), NodeP("n3")]], True, None),
        ret([(prop("n2", "id"), "c0"), (prop("r0", "w"), "c1"), (prop("r1", "w"), "c2"),
             (COUNT, "c3")],
            order=[(("var", "c0"), False), (("var", "c1"), False), (("var", "c2"), False)]),
    ],
    # a later MATCH from a grouped node through a middle node: the rest of it from there is the
    # same for every row reaching that node; its hop back may take the first hop's relationship
    # the other way, which one match never does
    "later_match_through_a_middle_node": [
        ("match", [[NodeP("n0", ["A"]), RelP(None, ["R"], "out"), NodeP("n1", ["A"])]], False, None),
        ("match", [[NodeP("n1"), RelP("r0", ["R"], "out"), NodeP("n2", ["A"]), RelP(None, ["R"], "both"),
                    NodeP("n3")]], False, ("isnotnull", prop("n3", "v"))),
        ret([(prop("n1", "s"), "c0"), (("agg", "min", False, prop("n3", "id")), "c1"), (COUNT, "c2")],
            order=[(("var", "c1"), False), (("var", "c2"), True), (("var", "c0"), True)]),
    ],
    # the same with the first hop's relationship read after the match, and by the WHERE
    "later_match_through_a_middle_node_reading_its_hop": [
        ("match", [[NodeP("n0", ["A"]), RelP(None, ["R"], "out"), NodeP("n1", ["A"])]], False, None),
        ("match", [[NodeP("n1"), RelP("r0", ["R"], "out"), NodeP("n2", ["A"]), RelP("r1", ["R"], "both"),
                    NodeP("n3")]], False, ("isnotnull", prop("n3", "v"))),
        ret([(prop("n1", "s"), "c0"), (("agg", "sum", False, prop("r0", "w")), "c1"), (COUNT, "c2")],
            order=[(("var", "c0"), False)]),
    ],
    "later_match_filtering_on_its_first_hop": [
        ("match", [[NodeP("n0"), RelP(None, ["S"], "both"), NodeP("n1", ["A"])]], False, None),
        ("match", [[NodeP("n1"), RelP("r0", ["R"], "both"), NodeP("n2", ["A"]), RelP("r1", ["R", "S"], "in"),
                    NodeP("n3")]], False, ("cmp", ">=", prop("r0", "w"), ("lit", 1))),
        ret([(prop("n1", "id"), "c0"), (("agg", "max", False, prop("n3", "id")), "c1"), (COUNT, "c2")],
            order=[(("var", "c0"), False)]),
    ],
    # three hops of one type past the middle node, under a WHERE that fails where the middle
    # and the far node both hold v = 3 (integer division by zero)
    "later_match_of_three_hops_through_a_middle_node": [
        ("match", [[NodeP("n0"), RelP(None, ["S"], "both"), NodeP("n1", ["A"])]], False, None),
        ("match", [[NodeP("n1"), RelP("r0", ["R"], "both"), NodeP("n2", ["A"]), RelP(None, ["R"], "out"),
                    NodeP("n3"), RelP("r1", ["R"], "in"), NodeP("n4")]], False,
         ("cmp", ">=", ("arith", "/", prop("n4", "v"),
                        ("arith", "-", ("arith", "*", prop("n2", "v"), prop("n4", "v")), ("lit", 9))),
          ("lit", 0))),
        ret([(prop("n1", "id"), "c0"), (("agg", "count", True, prop("n4", "id")), "c1"),
             (("agg", "sum", False, prop("r1", "w")), "c2"), (COUNT, "c3")],
            order=[(("var", "c0"), False)]),
    ],
    # the rest of the later MATCH comes back to its start: it reads what the row binds
    "later_match_back_to_its_start": [
        ("match", [[NodeP("n0"), RelP(None, ["R"], "in"), NodeP("n1", ["A"])]], False, None),
        ("match", [[NodeP("n1"), RelP(None, ["R"], "out"), NodeP("n2", ["A"]), RelP("r1", ["R", "S"], "both"),
                    NodeP("n1")]], False, None),
        ret([(prop("n1", "v"), "c0"), (("agg", "min", False, prop("r1", "w")), "c1"), (COUNT, "c2")],
            order=[(("var", "c0"), False)]),
    ],
}

# The shapes whose second MATCH is counted through its middle node, and those left to the match.
MIDDLE_COUNTED = {"two_matches_counted_per_far_node": True, "two_matches_sharing_a_type_counted": True,
                  "two_matches_away_from_the_middle": True,
                  "two_matches_of_any_type_from_the_chain_middle": True, "two_matches_of_types_apart": True,
                  "two_matches_through_the_middle": False, "two_matches_sharing_a_type": False,
                  "two_matches_meeting_by_a_walk": False}


def fixed_graph(nodes, rels):
    """(the CREATE text, the model) of nodes [(labels, props)] and relationships
    [(type, from, to, w)] given by node index."""
    g = Graph()
    parts = []
    for i, (labels, props) in enumerate(nodes):
        props = {"id": i + 1, **props}
        g.add_node(labels, props)
        parts.append(f"(n{i}{''.join(':' + x for x in labels)} {random_statements.render_map(props)})")
    for rtype, a, b, w in rels:
        g.add_rel(rtype, a, b, {"w": w})
        parts.append(f"(n{a})-[:{rtype} {{w: {w}}}]->(n{b})")
    return "CREATE " + ", ".join(parts), g


FULL = {"v": 1, "s": "a", "f": 0.5}
# Graphs made to hold what a count per node must tell apart.
FIXED_GRAPHS = {
    # a self-loop of each type on the middle node, one parallel pair, a triangle
    "self_loops_and_a_parallel_pair": fixed_graph(
        [(["A"], FULL), (["A"], FULL), (["A", "B"], {"v": 2, "s": "b"}), (["A"], {})],
        [("R", 0, 1, 1), ("R", 0, 1, 2), ("R", 1, 1, 0), ("S", 1, 1, 0), ("R", 1, 2, 3),
         ("R", 2, 0, 1), ("R", 2, 3, 0), ("S", 1, 2, 1), ("S", 3, 2, 2)]),
    # one node reached from another by several paths of one and two hops
    "several_paths": fixed_graph(
        [(["A"], FULL), (["A"], {"v": 3}), (["A"], {"s": "b"}), (["A", "B"], FULL), (["B"], {})],
        [("R", 0, 1, 0), ("R", 1, 3, 0), ("R", 0, 2, 1), ("R", 2, 3, 1), ("R", 0, 3, 2),
         ("R", 3, 4, 3), ("S", 1, 4, 0), ("S", 2, 4, 0), ("S", 3, 4, 1), ("S", 1, 3, 2)]),
    # the two hops of a meeting node that may be one relationship, and a parallel one beside it
    "one_meeting_relationship": fixed_graph(
        [(["A"], FULL), (["A"], FULL), (["B"], FULL), (["A"], {"v": 0})],
        [("R", 1, 0, 0), ("R", 3, 1, 0), ("S", 1, 2, 1), ("S", 1, 2, 2), ("S", 0, 2, 3),
         ("S", 3, 3, 0), ("R", 0, 3, 1), ("S", 3, 2, 0)]),
    # a lone self-loop: every chain of it repeats the one relationship
    "a_lone_self_loop": fixed_graph([(["A"], FULL)], [("R", 0, 0, 1), ("S", 0, 0, 2)]),
}


def compare_on(clauses, graphs, cases):
    """The disagreements of the engine's plans with the reference over [(name, graph text,
    model)], and how many cases gave rows."""
    text = random_statements.render(clauses)
    problems = []
    answered = 0
    for name, graph_text, model in cases:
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
                problems.append(f"{name}, plan {plan}: {why}\n  expected: {show(expected)!r}\n"
                                f"  engine: {got!r}")
    return text, problems, answered


def assert_agrees_on_random_graphs(clauses, storage, tmp_path, answered_at_least, seeds=SEEDS):
    """Every plan of the engine answers `clauses` as the reference does on the random graph of
    each seed, on `storage`; at least `answered_at_least` of the graphs give rows to compare."""
    cases = [(f"seed {seed}", *random_statements.random_graph(random.Random(seed))) for seed in seeds]
    text, problems, answered = compare_on(clauses, EngineGraphs(storage, tmp_path), cases)
    assert not problems, f"{text}\n" + "\n".join(problems[:5])
    assert answered >= answered_at_least, f"{text}\nonly {answered} graphs gave rows"


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_shape_agrees_with_the_reference_and_the_plain_plan(shape, storage, tmp_path):
    # The seeds give rows to compare, not only empty answers.
    assert_agrees_on_random_graphs(SHAPES[shape], storage, tmp_path, len(SEEDS) // 4)


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_shape_agrees_on_graphs_made_for_it(shape, storage, tmp_path):
    cases = [(name, *FIXED_GRAPHS[name]) for name in sorted(FIXED_GRAPHS)]
    text, problems, answered = compare_on(SHAPES[shape], EngineGraphs(storage, tmp_path), cases)
    assert not problems, f"{text}\n" + "\n".join(problems[:5])
    assert answered >= 2


@pytest.mark.parametrize("shape", sorted(MIDDLE_COUNTED))
def test_which_second_matches_are_counted_through_the_middle(shape):
    import tovlex
    g = tovlex.KnowledgeGraph()
    text = random_statements.render(SHAPES[shape])
    steps = [r["operation"] for r in g.cypher("EXPLAIN " + text).to_list()]
    assert ("OptimizerPass count_through_middle_nodes" in steps) == MIDDLE_COUNTED[shape], (text, steps)


@pytest.mark.parametrize("shape", sorted(name for name in SHAPES if name.startswith("comma_patterns")))
def test_one_match_of_comma_separated_patterns_is_counted_in_parts(shape):
    # The agreement with the reference above is a test of the split only where the split is made.
    import tovlex
    g = tovlex.KnowledgeGraph()
    g.cypher(FIXED_GRAPHS["several_paths"][0])
    text = random_statements.render(SHAPES[shape])
    steps = [r["operation"] for r in g.cypher("EXPLAIN " + text).to_list()]
    assert "OptimizerPass weigh_count_only_parts" in steps, (text, steps)


# The chain counts walked without rows (True), and those the walk leaves to the plain plan.
WALKED = {
    "undirected_chain_count": True,
    "undirected_chain_count_both_ends": True,
    "chain_count_conditions_on_two_nodes": True,
    "chain_count_walked_backwards": True,
    "chain_count_two_walks": True,
    "chain_count_walk_from_zero": True,
    "chain_count_conditions_kept": False,
    "undirected_chain_counted_per_middle": False,
    "undirected_chain_walk_read": False,
}


@pytest.mark.parametrize("shape", sorted(WALKED))
def test_chain_counts_walked_without_rows(shape, tmp_path):
    text = random_statements.render(SHAPES[shape])
    g = EngineGraphs("memory", tmp_path).build(FIXED_GRAPHS["several_paths"][0])
    first = g.cypher("EXPLAIN " + text).to_list()[0]["operation"]
    assert (first == "FusedMatchReturnAggregate") == WALKED[shape], (text, first)


# The rows before an OPTIONAL MATCH (or a WITH written so) counted per end node by the chain
# walk (True), and those grouped from the plain match's rows.
WALKED_PER_NODE = {
    "optional_after_three_hops": True,
    "optional_after_walk_per_first_node": True,
    "optional_after_walk_read_backwards": True,
    "optional_after_walk_reading_its_hop": False,
    "chain_counted_per_last_node_by_with": True,
}


@pytest.mark.parametrize("shape", sorted(WALKED_PER_NODE))
def test_rows_before_an_optional_match_walked_per_node(shape, tmp_path):
    text = random_statements.render(SHAPES[shape])
    g = EngineGraphs("memory", tmp_path).build(FIXED_GRAPHS["several_paths"][0])
    steps = [r["operation"] for r in g.cypher("EXPLAIN " + text).to_list()]
    if "optional" in shape:
        assert "OptimizerPass group_rows_before_optional_match" in steps, (text, steps)
    assert (steps[0] == "FusedMatchWithAggregate") == WALKED_PER_NODE[shape], (text, steps)


# Later MATCHes walked from a grouped node through a middle node: split there into the first hop
# and the rest (True; the step names the middle node's label once for each part), or left whole:
# one whose relationships nothing reads goes to the walk of one or two anonymous hops as it is.
SPLIT_AT_MIDDLE = {
    "later_match_through_a_middle_node": False,
    "later_match_through_a_middle_node_reading_its_hop": True,
    "later_match_filtering_on_its_first_hop": True,
    "later_match_of_three_hops_through_a_middle_node": True,
    "later_match_back_to_its_start": False,
}


@pytest.mark.parametrize("shape", sorted(SPLIT_AT_MIDDLE))
def test_later_match_split_at_its_middle_node(shape, tmp_path):
    text = random_statements.render(SHAPES[shape])
    g = EngineGraphs("memory", tmp_path).build(FIXED_GRAPHS["several_paths"][0])
    steps = [r["operation"] for r in g.cypher("EXPLAIN " + text).to_list()]
    # Grouped, the fused aggregate's match step is the later MATCH's.
    assert "OptimizerPass group_rows_before_optional_match" in steps, (text, steps)
    assert steps[0] == "FusedMatchWithAggregate" and steps[1].startswith("Match "), (text, steps)
    assert (steps[1].count(":A") == 2) == SPLIT_AT_MIDDLE[shape], (text, steps)


# The write form of a later MATCH through a middle node, grouped before it: the graph it leaves is
# the one a plain model of the statement gives, on every storage (a write is never split).
@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
@pytest.mark.parametrize("named", [False, True], ids=["unnamed_hop", "read_hop"])
def test_a_write_through_a_middle_node_leaves_the_graph_of_the_plain_model(storage, named, tmp_path):
    people = {i: [(i * 3 + k) % 5 for k in range(i % 3 + 1)] for i in range(8)}  # person -> products
    makers = {p: [c for c in range(3) if (p + c) % 2 == 0] for p in range(5)}   # product -> companies
    kw = {"storage": "disk", "path": str(tmp_path / "g")} if storage == "disk" else (
        {"storage": "mapped"} if storage == "mapped" else {})
    g = tovlex.KnowledgeGraph(**kw)
    g.cypher("UNWIND range(0, 7) AS i CREATE (:Person {id: i})")
    g.cypher("UNWIND range(0, 4) AS i CREATE (:Product {id: i})")
    g.cypher("UNWIND range(0, 2) AS i CREATE (:Company {id: i})")
    g.cypher("UNWIND $pairs AS p MATCH (a:Person {id: p[0]}), (b:Product {id: p[1]}) "
             "CREATE (a)-[:BOUGHT {w: p[0] + p[1]}]->(b)",
             params={"pairs": [[i, p] for i, ps in people.items() for p in ps]})
    g.cypher("UNWIND $pairs AS p MATCH (c:Company {id: p[1]}), (b:Product {id: p[0]}) "
             "CREATE (c)-[:MAKES]->(b)",
             params={"pairs": [[p, c] for p, cs in makers.items() for c in cs]})
    rel = "r0" if named else ""
    add = "r0.w" if named else "1"
    g.cypher("MATCH (n0:Product)<-[:BOUGHT]-(n1:Person) "
             f"MATCH (n1)-[{rel}:BOUGHT]->(n2:Product)-[:MAKES]-(n3:Company) "
             f"SET n3.hits = coalesce(n3.hits, 0) + {add}")
    expected = {c: 0 for c in range(3)}
    for i, ps in people.items():
        for _n0 in ps:  # one row per product the person bought, then the later MATCH per row
            for p in ps:
                for c in makers[p]:
                    expected[c] += (i + p) if named else 1
    got = {r["id"]: r["hits"] or 0 for r in
           g.cypher("MATCH (c:Company) RETURN c.id AS id, c.hits AS hits").to_list()}
    assert got == expected
