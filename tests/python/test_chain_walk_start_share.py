"""Two fixed hops from a start whose property map filters it, counted: the walk from the starts
is taken while the map keeps a small share of the start's type, the plain plan when it keeps
nearly all of it; either way (and with the walk's starts cut into chunks on the query pool) the
count and the counts per end node are the reference evaluation's, on memory, mapped and disk
graphs."""
import random

import pytest

import tovlex

import random_statements
import reference_model
from reference_model import Graph, NodeP, RelP
from test_reference_evaluation import disagreement, engine_rows

PERSONS = 3000
CITIES = 3000
STORAGES = ["memory", "mapped", "disk"]
PLANS = {"default": {}, "parallel": {"parallel": True}, "plain": {"disable_optimizer": True}}


def edges():
    rng = random.Random(7)
    follows = sorted({(rng.randrange(PERSONS), rng.randrange(PERSONS)) for _ in range(PERSONS * 4)})
    lives = [(i, (i * 13) % CITIES) for i in range(PERSONS) if i % 11]
    return follows, lives


@pytest.fixture(scope="module")
def model():
    m = Graph()
    for i in range(PERSONS):
        m.add_node(["P"], {"id": i, "age": i % 100})
    for c in range(CITIES):
        m.add_node(["C"], {"id": c})
    follows, lives = edges()
    for a, b in follows:
        m.add_rel("F", a, b, {})
    for a, c in lives:
        m.add_rel("L", a, PERSONS + c, {})
    m.adjacency = {}
    for rid, rel in m.rels.items():
        m.adjacency.setdefault(rel["src"], []).append(rid)
        if rel["dst"] != rel["src"]:
            m.adjacency.setdefault(rel["dst"], []).append(rid)
    return m


@pytest.fixture(scope="module", params=STORAGES)
def graph(request, tmp_path_factory):
    follows, lives = edges()
    path = str(tmp_path_factory.mktemp("chain") / "g")
    g = (tovlex.KnowledgeGraph(storage="disk", path=path) if request.param == "disk"
         else tovlex.KnowledgeGraph(storage=request.param))
    g.cypher(f"UNWIND range(0, {PERSONS - 1}) AS i CREATE (:P {{id: i, age: i % 100}})")
    g.cypher(f"UNWIND range(0, {CITIES - 1}) AS i CREATE (:C {{id: i}})")
    g.cypher("UNWIND $pairs AS p MATCH (a:P {id: p[0]}), (b:P {id: p[1]}) CREATE (a)-[:F]->(b)",
             params={"pairs": [list(p) for p in follows]})
    g.cypher("UNWIND $pairs AS p MATCH (a:P {id: p[0]}), (c:C {id: p[1]}) CREATE (a)-[:L]->(c)",
             params={"pairs": [list(p) for p in lives]})
    if request.param == "disk":
        g.save(path)
        g.close()
        g = tovlex.open(path, storage="disk")
    yield g
    g.close()


CHAIN = [NodeP("a", ["P"]), RelP(None, ["F"]), NodeP("b", ["P"]), RelP(None, ["L"]),
         NodeP("c", ["C"])]
COUNT = ("agg", "count", False, None)


def filtered(limit):
    return ("match", [CHAIN], False, ("cmp", "<", ("prop", "a", "age"), ("lit", limit)))


# (start's age below, whether the walk is taken): a few starts, a third of them, nearly all.
SHARES = [(3, True), (33, True), (98, False)]


@pytest.mark.parametrize("limit,walked", SHARES, ids=[f"age_below_{s}" for s, _ in SHARES])
def test_the_walk_is_taken_by_the_share_of_starts_and_answers_alike(limit, walked, graph, model):
    counted = [filtered(limit), ("return", [(COUNT, "n")], False, None, [], None, None)]
    text = random_statements.render(counted)
    plan = [step["operation"] for step in graph.cypher("EXPLAIN " + text).to_list()]
    assert (plan[0] == "FusedMatchReturnAggregate") == walked, plan
    per_end = [filtered(limit),
               ("return", [(("prop", "c", "id"), "c"), (COUNT, "n")], False, None, [], None, None)]
    problems = []
    for clauses in (counted, per_end):
        statement = random_statements.render(clauses)
        expected = reference_model.run(model, clauses, {})
        for name, options in PLANS.items():
            why = disagreement(expected, engine_rows(graph, statement, {}, options))
            if why:
                problems.append(f"plan {name}: {why}\n  statement: {statement}")
    assert not problems, "\n\n".join(problems)


# As many nodes of another type carry the start's label as a secondary one as its own type has;
# some of the walk's hops reach them.
def labelled_edges():
    follows = [(i, (i * 7 + 3) % PERSONS) for i in range(PERSONS)]
    follows += [(i, PERSONS + (i * 5) % PERSONS) for i in range(0, PERSONS, 3)]
    follows += [(PERSONS + i, i) for i in range(0, PERSONS, 2)]
    lives = [(i, (i * 13) % CITIES) for i in range(2 * PERSONS) if i % 11]
    return follows, lives


@pytest.fixture(scope="module")
def labelled_model():
    m = Graph()
    for i in range(PERSONS):
        m.add_node(["P"], {"id": i})
    for i in range(PERSONS):
        m.add_node(["Q", "P"], {"id": 100000 + i})
    for c in range(CITIES):
        m.add_node(["C"], {"id": c})
    follows, lives = labelled_edges()
    for a, b in follows:
        m.add_rel("F", a, b, {})
    for a, c in lives:
        m.add_rel("L", a, 2 * PERSONS + c, {})
    m.adjacency = {}
    for rid, rel in m.rels.items():
        m.adjacency.setdefault(rel["src"], []).append(rid)
        if rel["dst"] != rel["src"]:
            m.adjacency.setdefault(rel["dst"], []).append(rid)
    return m


@pytest.fixture(scope="module", params=STORAGES)
def labelled_graph(request, tmp_path_factory):
    follows, lives = labelled_edges()
    key = lambda n: n if n < PERSONS else 100000 + n - PERSONS
    path = str(tmp_path_factory.mktemp("labelled") / "g")
    g = (tovlex.KnowledgeGraph(storage="disk", path=path) if request.param == "disk"
         else tovlex.KnowledgeGraph(storage=request.param))
    g.cypher(f"UNWIND range(0, {PERSONS - 1}) AS i CREATE (:P {{id: i}})")
    g.cypher(f"UNWIND range(0, {PERSONS - 1}) AS i CREATE (:Q {{id: 100000 + i}})")
    g.cypher("MATCH (q:Q) SET q:P")
    g.cypher(f"UNWIND range(0, {CITIES - 1}) AS i CREATE (:C {{id: i}})")
    g.cypher("UNWIND $pairs AS p MATCH (a:P {id: p[0]}), (b:P {id: p[1]}) CREATE (a)-[:F]->(b)",
             params={"pairs": [[key(a), key(b)] for a, b in follows]})
    g.cypher("UNWIND $pairs AS p MATCH (a:P {id: p[0]}), (c:C {id: p[1]}) CREATE (a)-[:L]->(c)",
             params={"pairs": [[key(a), c] for a, c in lives]})
    if request.param == "disk":
        g.save(path)
        g.close()
        g = tovlex.open(path, storage="disk")
    yield g
    g.close()


# A start of the type, one carrying the label as a secondary one, by its map or by the WHERE.
PINNED_STARTS = {
    "map_of_the_type": ("match", [[NodeP("a", ["P"], [("id", ("lit", 6))])] + CHAIN[1:]], False, None),
    "where_of_the_type": ("match", [CHAIN], False, ("cmp", "=", ("prop", "a", "id"), ("lit", 9))),
    "where_of_the_secondary": ("match", [CHAIN], False,
                               ("cmp", "=", ("prop", "a", "id"), ("lit", 100004))),
}


@pytest.mark.parametrize("name", PINNED_STARTS)
def test_a_pinned_start_of_a_label_many_nodes_carry_is_walked(name, labelled_graph, labelled_model):
    match = PINNED_STARTS[name]
    counted = [match, ("return", [(COUNT, "n")], False, None, [], None, None)]
    text = random_statements.render(counted)
    plan = [step["operation"] for step in labelled_graph.cypher("EXPLAIN " + text).to_list()]
    assert plan[0] == "FusedMatchReturnAggregate", plan
    per_end = [match, ("return", [(("prop", "c", "id"), "c"), (COUNT, "n")], False, None, [], None,
                       None)]
    problems = []
    for clauses in (counted, per_end):
        statement = random_statements.render(clauses)
        expected = reference_model.run(labelled_model, clauses, {})
        assert expected["rows"] and any(r != {"n": 0} for r in expected["rows"]), statement
        for plan_name, options in PLANS.items():
            why = disagreement(expected, engine_rows(labelled_graph, statement, {}, options))
            if why:
                problems.append(f"plan {plan_name}: {why}\n  statement: {statement}")
    assert not problems, "\n\n".join(problems)
