"""A later MATCH of one chain that the earlier MATCH's rows must find a match of is tested while
the earlier one is matched, hop by hop: each condition of its WHERE where what it reads is bound,
each relationship told apart from the earlier ones of types it may share.

Compared with the reference evaluation of reference_model.py on small random graphs on every
storage, with the default plan, the plain plan and the plan without the test; and the test's
effect on a graph made for it, counted by PROFILE.
"""

import random

import pytest

import random_statements
import reference_model
from clause_terms import COUNT, asc, lit, match, prop, ret
from reference_model import NodeP, RelP
from test_reference_evaluation import EngineGraphs, compare_with_reference, disagreement, engine_rows

STORAGES = ["memory", "mapped", "disk"]
SEEDS = range(40)
PLANS = {"default": {}, "plain": {"disable_optimizer": True},
         "untested": {"disabled_passes": ["reorder_match_clauses"]}}

FIRST = match([[NodeP("n0"), RelP(None, ["R"], "in"), NodeP("n1")]], ("isnotnull", prop("n1", "v")))


def chain(*hops, where=None):
    """The later MATCH from n1: (type, direction, far node's labels, relationship name) per hop."""
    elements = [NodeP("n1")]
    for k, (rtype, direction, labels, name) in enumerate(hops):
        elements += [RelP(name, [rtype] if rtype else [], direction), NodeP(f"m{k}", labels)]
    return match([elements], where)


COUNTED = ret([(COUNT, "c0")])
GROUPED = ret([(prop("n1", "id"), "c0"), (COUNT, "c1")], [asc("c0")])
SHAPES = {
    # The shape seen slow: a node's neighbour, the neighbour's other relationships of that type,
    # and one more hop, with a condition on the middle node and one on the last relationship.
    "three_hops_conditions_inside": [FIRST, chain(("R", "both", [], "r0"), ("R", "in", [], "r1"), ("S", "out", [], "r2"),
                                                  where=("and", ("isnull", prop("m0", "s")), ("isnotnull", prop("r2", "w")))),
                                     COUNTED],
    "two_hops_of_one_type": [FIRST, chain(("S", "both", [], "r0"), ("S", "both", [], "r1"),
                                          where=("cmp", ">=", prop("m1", "v"), lit(1))), GROUPED],
    "untyped_hops": [FIRST, chain((None, "out", [], "r0"), (None, "in", [], "r1"),
                                  where=("cmp", "<>", prop("r0", "w"), prop("r1", "w"))), GROUPED],
    "back_to_the_start": [FIRST, chain(("S", "out", [], "r0"), ("R", "both", [], None), ("S", "in", [], None),
                                       where=("isnotnull", prop("m0", "f"))), COUNTED],
    "labelled_far_nodes": [FIRST, chain(("R", "both", ["A"], None), ("S", "both", ["B"], "r1"),
                                        where=("cmp", "=", prop("m1", "s"), lit("a"))), GROUPED],
}
# The last node of back_to_the_start is n1 again.
SHAPES["back_to_the_start"][1][1][0][-1] = NodeP("n1")


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_shape_agrees_with_the_reference_on_every_plan(shape, storage, tmp_path):
    text, problems, answered, _ = compare_with_reference(
        SHAPES[shape], storage, tmp_path, SEEDS, PLANS, gave_rows=lambda rows: bool(rows) and rows != [{"c0": 0}])
    assert not problems, f"{text}\n" + "\n".join(problems[:5])
    assert answered >= len(SEEDS) // 8, f"{text}\nonly {answered} graphs gave rows"


def towns():
    """Forty people who each bought one thing and live in one of two towns; only town 2 lacks a
    size, and in each town everyone knows the next person."""
    import tovlex
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Town {id: 1, size: 5}), (:Town {id: 2})")
    g.cypher("UNWIND range(1, 40) AS i MATCH (t:Town {id: i % 2 + 1}) "
             "CREATE (:Thing {id: i})<-[:BOUGHT]-(p:Person {id: i})-[:LIVES_IN]->(t)")
    g.cypher("MATCH (a:Person), (b:Person) WHERE b.id = a.id + 2 CREATE (a)-[:KNOWS {w: 1}]->(b)")
    return g


QUERY = ("MATCH (t:Thing)<-[:BOUGHT]-(p:Person) MATCH (p)-[r0:LIVES_IN]-(c:Town)<-[r1:LIVES_IN]-(q:Person)"
         "-[r2:KNOWS]->(x:Person) WHERE {} RETURN count(*) AS n")


@pytest.mark.parametrize("where,kept", [
    # The people of town 1 are dropped by the test on the town, before their neighbours are walked.
    ("c.size IS NULL AND r2.w IS NOT NULL", 20),
    ("r2.w IS NOT NULL AND c.size IS NULL", 20),
])
def test_the_first_match_keeps_the_rows_the_chain_has_a_match_for(where, kept):
    g = towns()
    query = QUERY.format(where)
    result = g.cypher("PROFILE " + query)
    assert result.to_list() == g.cypher(query, disable_optimizer=True).to_list()
    first = [p for p in result.profile if p["clause"].startswith("Match :Thing")]
    assert first and first[0]["rows_out"] == kept, result.profile


def towns_and_people(rng):
    """(CREATE text, model): twenty to thirty people (P) and two or three towns (T); each person
    lives in a town or two (L), knows a few others (K) and bought a thing or none (B), with
    properties missing at times."""
    from reference_model import Graph
    g = Graph()
    parts = []
    people, towns = rng.randint(20, 30), rng.randint(2, 3)
    for i in range(towns + people + 4):
        if i < towns:
            labels, props = ["T"], {"id": i + 1, "v": rng.choice([1, None])}
        elif i < towns + people:
            labels, props = ["P"], {"id": i + 1, "v": rng.choice([0, 1, 2, None])}
        else:
            labels, props = ["Q"], {"id": i + 1}
        g.add_node(labels, props)
        parts.append(f"(n{i}:{labels[0]} {random_statements.render_map(props)})")

    def rel(rtype, a, b, props):
        g.add_rel(rtype, a, b, props)
        parts.append(f"(n{a})-[:{rtype} {random_statements.render_map(props)}]->(n{b})")

    for p in range(towns, towns + people):
        for t in rng.sample(range(towns), rng.choice([1, 1, 2])):
            rel("L", p, t, {"w": rng.choice([1, 2])})
        for _ in range(rng.randint(0, 3)):
            rel("K", p, rng.randrange(towns, towns + people), {"w": rng.choice([1, 2, None])})
        if rng.random() < 0.7:
            rel("B", p, rng.randrange(towns + people, towns + people + 4), {})
    return "CREATE " + ", ".join(parts), g


BUYERS = match([[NodeP("n0", ["Q"]), RelP(None, ["B"], "in"), NodeP("n1", ["P"])]], ("isnotnull", prop("n1", "v")))
NEIGHBOURS = [
    # The shape seen slow: each buyer's town, its people and whom they know, counted.
    [BUYERS, chain(("L", "both", ["T"], "r0"), ("L", "in", ["P"], "r1"), ("K", "out", ["P"], "r2"),
                   where=("and", ("isnull", prop("m0", "v")), ("isnotnull", prop("r2", "w")))), COUNTED],
    [BUYERS, chain(("L", "out", ["T"], "r0"), ("L", "in", ["P"], "r1"), ("K", "both", [], "r2")), GROUPED],
    [BUYERS, chain(("L", "out", ["T"], None), ("L", "in", [], None), ("L", "out", ["T"], None)), GROUPED],
]


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("shape", range(len(NEIGHBOURS)))
def test_a_chain_through_a_shared_node_is_counted_as_written(shape, storage, tmp_path):
    # Many people share few towns: the chain from a buyer is counted from its town on.
    clauses = NEIGHBOURS[shape]
    text = random_statements.render(clauses)
    graphs = EngineGraphs(storage, tmp_path)
    problems = []
    plans = dict(PLANS, uncounted={"disabled_passes": ["weigh_count_only_parts"]})
    for seed in range(12):
        graph_text, model = towns_and_people(random.Random(seed))
        expected = reference_model.run(model, clauses, {})
        g = graphs.build(graph_text)
        for plan, options in plans.items():
            why = disagreement(expected, engine_rows(g, text, {}, options))
            if why:
                problems.append(f"seed {seed}, plan {plan}: {why}")
    assert not problems, f"{text}\n" + "\n".join(problems[:5])


def test_the_chain_is_counted_from_the_town():
    import tovlex
    graph_text, _ = towns_and_people(random.Random(3))
    g = tovlex.KnowledgeGraph()
    g.cypher(graph_text)
    text = random_statements.render(NEIGHBOURS[0])
    result = g.cypher("PROFILE " + text)
    assert result.to_list() == g.cypher(text, disable_optimizer=True).to_list()
    # The first hop stays a match of its own, the rest is counted per town.
    assert any(p["clause"].startswith("Match :T") for p in result.profile), result.profile
