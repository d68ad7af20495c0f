"""A grouping WITH (a node and the count of what reached it) followed by a MATCH walked from that
node and a count of the second match's rows: `WITH n1, count(n0) AS k MATCH (n1)<-[:R]-(n2)-[:S]->(n3)
RETURN ..., count(n2)`. The second MATCH is counted once per node instead of made into rows, a
count of a variable the MATCH binds counts its rows, and the test that a node has a match reads
the count its weight reads. Compared with the reference evaluation of reference_model.py on small
random graphs (self-loops, parallel relationships, nodes of one label, of both, of none) on every
storage, with the default plan, the plain plan and the plan without the counted parts.
"""

import pytest

import tovlex

from clause_terms import COUNT, agg, desc, match, prop, ret, var, with_
from reference_model import NodeP, RelP
from test_reference_evaluation import assert_agrees_on_random_graphs

STORAGES = ["memory", "mapped", "disk"]
SEEDS = range(30)
PLANS = {
    "default": {},
    "plain": {"disable_optimizer": True},
    "uncounted": {"disabled_passes": ["weigh_count_only_parts"]},
    "no_count_of_rows": {"disabled_passes": ["rewrite_count_bound_var_to_star"]},
}

FIRST = match([[NodeP("n0"), RelP(None, ["R"], "out"), NodeP("n1")]])
GROUPED = with_([(var("n1"), "n1"), (agg("count", var("n0")), "k")])
SECOND = [[NodeP("n1"), RelP(None, ["R"], "in"), NodeP("n2"), RelP(None, ["S"], "out"), NodeP("n3")]]


def rows_by(key, *aggregates):
    """RETURN key AS c0, k AS c1, the aggregates as c2..., sorted on every column."""
    items = [(key, "c0"), (var("k"), "c1")] + [(a, f"c{i + 2}") for i, a in enumerate(aggregates)]
    return ret(items, [desc(f"c{i}") for i in range(len(items))])


SHAPES = {
    # grouped by the node's property, counting the second match's rows by a variable it binds
    "by_property": [FIRST, GROUPED, match(SECOND), rows_by(prop("n1", "id"), agg("count", var("n2")))],
    # grouped by the node itself, and by a property that may be missing
    "by_node": [FIRST, GROUPED, match(SECOND),
                with_([(var("n1"), "n1"), (var("k"), "k"), (agg("count", var("n2")), "c2")]),
                ret([(prop("n1", "id"), "c0"), (var("k"), "c1"), (var("c2"), "c2")], [desc("c0"), desc("c1"), desc("c2")])],
    "by_missing_property": [FIRST, GROUPED, match(SECOND), rows_by(prop("n1", "s"), agg("count", var("n3")))],
    "count_star": [FIRST, GROUPED, match(SECOND), rows_by(prop("n1", "id"), COUNT)],
    "count_distinct": [FIRST, GROUPED, match(SECOND),
                       rows_by(prop("n1", "id"), agg("count", var("n2"), True), agg("count", var("n3"), True))],
    # labels on the second match's nodes: a node of both labels, or of one
    "labelled": [FIRST, GROUPED,
                 match([[NodeP("n1"), RelP(None, ["R"], "in"), NodeP("n2", ["A"]), RelP(None, ["S"], "out"),
                         NodeP("n3", ["B"])]]),
                 rows_by(prop("n1", "id"), agg("count", var("n2")))],
    "both_labels": [FIRST, GROUPED,
                    match([[NodeP("n1"), RelP(None, ["R"], "in"), NodeP("n2", ["A", "B"]), RelP(None, ["S"], "out"),
                            NodeP("n3")]]),
                    rows_by(prop("n1", "id"), agg("count", var("n2")))],
    # undirected hops of one type (self-loops crossed once, the two hops never the same relationship)
    "undirected_one_type": [FIRST, GROUPED,
                            match([[NodeP("n1"), RelP(None, ["R"], "both"), NodeP("n2"), RelP(None, ["R"], "both"),
                                    NodeP("n3")]]),
                            rows_by(prop("n1", "id"), agg("count", var("n2")))],
    # the second match closes back on the grouped node
    "back_to_the_node": [FIRST, GROUPED,
                         match([[NodeP("n1"), RelP(None, ["R"], "in"), NodeP("n2"), RelP(None, ["S"], "out"),
                                 NodeP("n1")]]),
                         rows_by(prop("n1", "id"), agg("count", var("n2")))],
    # the WITH keeps a value beside the node
    "keeps_a_value": [FIRST, with_([(var("n1"), "n1"), (prop("n1", "v"), "v"), (agg("count", var("n0")), "k")]),
                      match(SECOND),
                      ret([(prop("n1", "id"), "c0"), (var("v"), "c1"), (var("k"), "c2"), (agg("count", var("n2")), "c3")],
                          [desc("c0"), desc("c1"), desc("c2"), desc("c3")])],
    # OPTIONAL MATCH in place of the second MATCH: a node without a match keeps its row, counting none
    "optional": [FIRST, GROUPED, match(SECOND, optional=True),
                 rows_by(prop("n1", "id"), agg("count", var("n2")), COUNT)],
    # a MATCH, then an OPTIONAL MATCH of a name the MATCH does not bind: its count may be less
    "optional_after": [FIRST, GROUPED, match([[NodeP("n1"), RelP(None, ["R"], "in"), NodeP("n2")]]),
                       match([[NodeP("n2"), RelP(None, ["S"], "out"), NodeP("n3", ["A"])]], optional=True),
                       rows_by(prop("n1", "id"), agg("count", var("n2")), agg("count", var("n3")))],
    # the count in a WITH after the second MATCH, then filtered
    "count_in_a_with": [FIRST, GROUPED, match(SECOND),
                        with_([(prop("n1", "id"), "c0"), (var("k"), "k"), (agg("count", var("n2")), "c2")],
                              ("cmp", ">", var("c2"), ("lit", 1))),
                        ret([(var("c0"), "c0"), (var("k"), "c1"), (var("c2"), "c2")],
                            [desc("c0"), desc("c1"), desc("c2")])],
    # a condition on the second match's far node
    "filtered": [FIRST, GROUPED,
                 match(SECOND, ("cmp", "<", prop("n3", "v"), ("lit", 2))),
                 rows_by(prop("n1", "id"), agg("count", var("n2")))],
}


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_shape_agrees_with_the_reference_on_every_plan(shape, storage, tmp_path):
    assert_agrees_on_random_graphs(SHAPES[shape], storage, tmp_path, SEEDS, PLANS)


def plan_steps(g, query):
    return [str(r["operation"]) for r in g.cypher("EXPLAIN " + query).to_list()]


@pytest.fixture
def posters():
    # Two persons with posts of a tag; p1's comments reply to a post twice and to a comment once,
    # p2 has none that reply to a post.
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (t:Tag {name: 'x'}), (p1:Person {id: 1}), (p2:Person {id: 2}), "
             "(m1:Post {id: 10})-[:HAS_TAG]->(t), (m2:Post {id: 11})-[:HAS_TAG]->(t), "
             "(m3:Post {id: 12})-[:HAS_TAG]->(t), "
             "(m1)-[:HAS_CREATOR]->(p1), (m2)-[:HAS_CREATOR]->(p1), (m3)-[:HAS_CREATOR]->(p2), "
             "(c1:Comment {id: 20})-[:HAS_CREATOR]->(p1), (c1)-[:REPLY_OF]->(m3), "
             "(c2:Comment {id: 21})-[:HAS_CREATOR]->(p1), (c2)-[:REPLY_OF]->(m1), "
             "(c3:Comment {id: 22})-[:HAS_CREATOR]->(p1), (c3)-[:REPLY_OF]->(c1), "
             "(c4:Comment {id: 23})-[:HAS_CREATOR]->(p2), (c4)-[:REPLY_OF]->(c2)")
    return g


POSTERS = ("MATCH (:Tag {name: 'x'})<-[:HAS_TAG]-(m:Post)-[:HAS_CREATOR]->(p:Person) WITH p, count(m) AS posts "
           "MATCH (p)<-[:HAS_CREATOR]-(c:Comment)-[:REPLY_OF]->(:Post) "
           "RETURN p.id AS id, posts, count(c) AS replies ORDER BY posts DESC, replies DESC, id LIMIT 20")


def test_the_second_match_is_counted_per_node_not_made_into_rows(posters):
    assert posters.cypher(POSTERS).to_list() == [{"id": 1, "posts": 2, "replies": 2}]
    # count(c) counts the rows; the second MATCH then is a count per person, read by the test
    # and the weight alike: no match of Comments is left in the plan.
    steps = plan_steps(posters, POSTERS)
    assert "OptimizerPass rewrite_count_bound_var_to_star" in steps
    assert not any(s.startswith("Match") and ":Comment" in s for s in steps), steps


@pytest.mark.parametrize("query, counted", [
    ("MATCH (a)-[:R]->(b) WITH b, count(*) AS k MATCH (b)-[:R]->(c) RETURN b.k AS b, k, count(c) AS n", True),
    ("MATCH (a)-[r:R]->(b) WITH a, count(r) AS k RETURN a.k AS a, k", True),
    # not a count of a name an OPTIONAL MATCH binds, nor a DISTINCT count, nor one a sort names
    ("MATCH (a)-[:R]->(b) WITH b, count(*) AS k OPTIONAL MATCH (b)-[:R]->(c) RETURN b.k AS b, k, count(c) AS n",
     False),
    ("MATCH (a)-[:R]->(b) WITH b, count(DISTINCT a) AS k RETURN b.k AS b, k", False),
    ("MATCH (a)-[:R]->(b) RETURN b.k AS b, count(a) ORDER BY count(a)", False),
    # nor of a name the part after the WITH did not match again
    ("MATCH (a)-[:R]->(b) WITH a, b MATCH (b)-[:R]->(c) RETURN count(a) AS n", False),
])
def test_a_count_of_a_matched_name_counts_rows_in_every_part(query, counted):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (x {k: 1})-[:R]->(y {k: 2})-[:R]->(z {k: 3}), (x)-[:R]->(z), (z)-[:R]->(z)")
    assert ("OptimizerPass rewrite_count_bound_var_to_star" in plan_steps(g, query)) == counted
    def rows(**options):
        return sorted(map(repr, g.cypher(query, **options).to_list()))

    assert rows() == rows(disable_optimizer=True)
