"""Chains and DISTINCT counts from a filtered start, against the reference evaluator, on a graph
big enough that a walk from its starts splits into several chunks: ranges, IN lists and null
properties on the start, self loops, parallel relationships, nodes of two labels, relationships
deleted and created again (so that a node's adjacency is no longer in creation order) and
undirected hops. On memory, mapped and disk graphs (the disk graph saved, opened again and
written to since), under the default plan, `parallel=True` and `disable_optimizer=True`; the rows
of the default plan and of `parallel=True` come in one order, and stay in it once the graph has
built its tables of one relationship type by node."""
import pytest

import tovlex

import random_statements
import reference_model
from reference_model import Graph, NodeP, RelP
from test_reference_evaluation import PLANS, disagreement, engine_rows

PERSONS = 3000
CITIES = 40


def age(i):
    return None if i % 17 == 0 else i % 40


def follows(i):
    """The F targets of person i once the graph is built: two walks of the ring, a self loop
    for every 23rd, a second (parallel) relationship for every 19th. For every 5th the first
    target was deleted and created again after every L relationship, and its parallel one, if
    any, went with it."""
    first = (i * 7 + 3) % PERSONS
    out = [first, (i * 13 + 5) % PERSONS]
    if i % 23 == 0:
        out.append(i)
    if i % 19 == 0 and i % 5 != 0:
        out.append(first)
    return out


def lives(i):
    return [] if i % 29 == 0 else [i % CITIES]


def model_graph():
    g = Graph()
    person = [g.add_node(["P", "Q"] if i % 11 == 0 else ["P"], {"id": i, "age": age(i)})
              for i in range(PERSONS)]
    city = [g.add_node(["C"], {"id": 100000 + c}) for c in range(CITIES)]
    for i in range(PERSONS):
        for t in follows(i):
            g.add_rel("F", person[i], person[t], {})
        for c in lives(i):
            g.add_rel("L", person[i], city[c], {})
    return g


def fill(g):
    g.cypher(f"UNWIND range(0, {PERSONS - 1}) AS i CREATE (:P {{id: i, age: CASE WHEN i % 17 = 0 "
             f"THEN null ELSE i % 40 END}})")
    g.cypher("MATCH (p:P) WHERE p.id % 11 = 0 SET p:Q")
    g.cypher(f"UNWIND range(0, {CITIES - 1}) AS c CREATE (:C {{id: 100000 + c}})")
    g.cypher(f"MATCH (a:P), (b:P) WHERE b.id = (a.id * 7 + 3) % {PERSONS} CREATE (a)-[:F]->(b)")
    g.cypher(f"MATCH (a:P), (b:P) WHERE b.id = (a.id * 13 + 5) % {PERSONS} CREATE (a)-[:F]->(b)")
    g.cypher("MATCH (a:P) WHERE a.id % 23 = 0 CREATE (a)-[:F]->(a)")
    g.cypher(f"MATCH (a:P), (b:P) WHERE a.id % 19 = 0 AND b.id = (a.id * 7 + 3) % {PERSONS} "
             f"CREATE (a)-[:F]->(b)")
    g.cypher(f"MATCH (a:P), (c:C) WHERE a.id % 29 <> 0 AND c.id = 100000 + a.id % {CITIES} "
             f"CREATE (a)-[:L]->(c)")
    # Deleted and created again: the new relationships take the freed slots.
    g.cypher(f"MATCH (a:P)-[r:F]->(b:P) WHERE a.id % 5 = 0 AND b.id = (a.id * 7 + 3) % {PERSONS} "
             f"AND (a.id * 7 + 3) % {PERSONS} <> (a.id * 13 + 5) % {PERSONS} DELETE r")
    g.cypher(f"MATCH (a:P), (b:P) WHERE a.id % 5 = 0 AND b.id = (a.id * 7 + 3) % {PERSONS} "
             f"AND (a.id * 7 + 3) % {PERSONS} <> (a.id * 13 + 5) % {PERSONS} CREATE (a)-[:F]->(b)")


def prop(var, key):
    return ("prop", var, key)


def count_of(arg=None, distinct=False):
    return ("agg", "count", distinct, arg)


def ret(*items):
    return ("return", list(items), False, None, [], None, None)


def chain(where, first="out", second="out"):
    return ("match", [[NodeP("a", ["P"]), RelP(None, ["F"], first), NodeP("b", ["P"]),
                       RelP(None, ["L"], second), NodeP("c", ["C"])]], False, where)


def hop(where, direction="out", start=("P",), far=("P",)):
    return ("match", [[NodeP("a", list(start)), RelP(None, ["F"], direction),
                       NodeP("b", list(far))]], False, where)


LOW_IDS = ("cmp", "<", prop("a", "id"), ("lit", 300))
YOUNG = ("cmp", "<", prop("a", "age"), ("lit", 6))
SOME_IDS = ("in", prop("a", "id"), [("lit", v) for v in (0, 5, 19, 23, 95, 115, 437, 2999, 4000)])
NO_AGE = ("isnull", prop("a", "age"))
OLD_AND_LOW = ("and", ("cmp", ">=", prop("a", "age"), ("lit", 35)),
               ("cmp", "<", prop("a", "id"), ("lit", 1500)))

CASES = {
    "chain_range": [chain(LOW_IDS), ret((count_of(), "n"))],
    "chain_nulls": [chain(NO_AGE), ret((count_of(), "n"))],
    "chain_in_list": [chain(SOME_IDS), ret((count_of(), "n"))],
    "chain_undirected_first": [chain(YOUNG, first="both"), ret((count_of(), "n"))],
    "chain_two_labels": [("match", [[NodeP("a", ["P", "Q"]), RelP(None, ["F"]), NodeP("b", ["P"]),
                                     RelP(None, ["L"]), NodeP("c", ["C"])]], False, OLD_AND_LOW),
                         ret((count_of(), "n"))],
    "chain_read_from_the_city": [("match", [[NodeP("c", ["C"]), RelP(None, ["L"], "in"), NodeP("b", ["P"]),
                                             RelP(None, ["F"], "in"), NodeP("a", ["P"])]], False,
                                  LOW_IDS), ret((count_of(), "n"))],
    "chain_equality": [chain(("cmp", "=", prop("a", "id"), ("lit", 95))), ret((count_of(), "n"))],
    "chain_wide_range": [chain(("cmp", "<", prop("a", "id"), ("lit", 2600))), ret((count_of(), "n"))],
    "chain_undirected_second": [chain(LOW_IDS, second="both"), ret((count_of(), "n"))],
    # One type on both hops: a match never crosses one relationship twice, so a self loop (and
    # an undirected step back over the first hop's relationship) is not taken again.
    "chain_one_type_twice": [("match", [[NodeP("a", ["P"]), RelP(None, ["F"]), NodeP("b", ["P"]),
                                         RelP(None, ["F"], "both"), NodeP("c", ["P"])]], False, LOW_IDS),
                             ret((count_of(), "n"))],
    # A condition the start's property map cannot hold stays a condition of the walk.
    "chain_condition_beside_range": [chain(("and", LOW_IDS, ("or", NO_AGE, ("cmp", ">", prop("a", "age"),
                                                                           ("lit", 30))))),
                                     ret((count_of(), "n"))],
    "chain_groups_per_start": [chain(LOW_IDS), ("with", [(("var", "a"), "a"), (count_of(), "n")], False,
                                                 None, [], None, None),
                               ret((prop("a", "id"), "a"), (("var", "n"), "n"))],
    "chain_rows": [chain(("cmp", "<", prop("a", "id"), ("lit", 60))),
                   ret((prop("a", "id"), "a"), (prop("b", "id"), "b"), (prop("c", "id"), "c"))],
    "chain_groups": [chain(YOUNG), ret((prop("c", "id"), "c"), (count_of(), "n"))],
    "chain_distinct_cities": [chain(OLD_AND_LOW), ret((count_of(("var", "c"), True), "n"))],
    "distinct_range": [hop(YOUNG), ret((count_of(("var", "b"), True), "n"))],
    "distinct_nulls": [hop(NO_AGE), ret((count_of(("var", "b"), True), "n"))],
    "distinct_in_list": [hop(SOME_IDS), ret((count_of(("var", "b"), True), "n"))],
    "distinct_undirected": [hop(OLD_AND_LOW, "both"), ret((count_of(("var", "b"), True), "n"))],
    "distinct_incoming_of_two_labels": [hop(LOW_IDS, "in", far=("P", "Q")),
                                        ret((count_of(("var", "b"), True), "n"))],
    "distinct_two_conditions": [hop(OLD_AND_LOW), ret((count_of(("var", "b"), True), "n"))],
    "distinct_cities_two_hops": [chain(YOUNG), ret((count_of(("var", "c"), True), "n"))],
    "distinct_start_of_incoming": [("match", [[NodeP("b", ["P"]), RelP(None, ["F"], "in"),
                                               NodeP("a", ["P"])]], False, LOW_IDS),
                                   ret((count_of(("var", "b"), True), "n"))],
    "distinct_beside_count": [hop(YOUNG), ret((count_of(("var", "b"), True), "d"), (count_of(), "n"))],
    "one_hop_rows": [hop(("cmp", "<", prop("a", "id"), ("lit", 100)), "both"),
                     ret((prop("a", "id"), "a"), (prop("b", "id"), "b"))],
}

# Statements whose rows read every node's F or L relationships one type at a time: the graph
# builds its tables of those types by node on the way.
TABLE_BUILDERS = [
    "MATCH (a:P)-[:F]->(b:P) RETURN a.id AS a, b.id AS b",
    "MATCH (a:P)<-[:F]-(b:P) RETURN a.id AS a, b.id AS b",
    "MATCH (a:P)-[:L]->(c:C) RETURN a.id AS a, c.id AS c",
]


class Reference:
    """The reference answers of CASES on the model graph, each worked out once."""

    def __init__(self):
        self.graph = model_graph()
        self.answers = {}

    def answer(self, name):
        if name not in self.answers:
            self.answers[name] = reference_model.run(self.graph, CASES[name], {})
        return self.answers[name]


@pytest.fixture(scope="module")
def model():
    return Reference()


def engine_graph(storage, tmp_path):
    if storage == "memory" or storage == "mapped":
        g = tovlex.KnowledgeGraph(storage=storage)
        fill(g)
        return g
    path = str(tmp_path / "graph")
    g = tovlex.KnowledgeGraph(storage="disk", path=path)
    fill(g)
    g.save(path)
    g.close()
    g = tovlex.open(path, storage="disk")
    # Written to since the save: one F relationship gone and the same one made again.
    g.cypher("MATCH (a:P {id: 7})-[r:F]->(b:P {id: 96}) DELETE r")
    g.cypher("MATCH (a:P {id: 7}), (b:P {id: 96}) CREATE (a)-[:F]->(b)")
    return g


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_chains_and_distinct_counts_from_filtered_starts_agree_with_the_reference(
        storage, tmp_path, model):
    g = engine_graph(storage, tmp_path)
    problems = []
    first_rows = {}
    for built_tables in (False, True):
        if built_tables:
            for text in TABLE_BUILDERS:
                g.cypher(text).to_list()
        for name, clauses in CASES.items():
            text = random_statements.render(clauses)
            expected = model.answer(name)
            answers = {}
            for plan, options in PLANS.items():
                got = engine_rows(g, text, {}, options)
                answers[plan] = got
                why = disagreement(expected, got)
                if why:
                    problems.append(f"{name} ({'after' if built_tables else 'before'} the type "
                                    f"tables), plan {plan}: {why}\n  statement: {text}\n"
                                    f"  engine: {str(got)[:300]}")
            # One order of rows with and without the query pool, and once the tables exist.
            if answers["parallel"] != answers["default"]:
                problems.append(f"{name}: parallel rows in another order\n  statement: {text}")
            if built_tables and answers["default"] != first_rows[name]:
                problems.append(f"{name}: rows in another order once the tables exist\n"
                                f"  statement: {text}")
            first_rows[name] = answers["default"]
    assert not problems, "\n\n".join(problems)
