"""A chain whose first node is narrowed by a range on its integer id starts there, not at the
smallest label: the id index tells how many nodes the range keeps. From a few persons the walk
reads a few rows (start candidates and the results of each hop, as tovlex.tovlex._match_reads
counts them), where a start from the cities would walk every LIVES_IN and FOLLOWS relationship.
Every answer is the one a plain evaluation in Python of the same graph gives, on memory, mapped
and disk graphs; a type whose ids are texts is answered the same, by whatever start it takes.
"""

import random

import pytest

from exact_rows import graphs_on_every_storage
from tovlex import tovlex as native

PERSONS = 3000
CITIES = 20
random_source = random.Random(2451)
FOLLOWS = [(random_source.randrange(PERSONS), random_source.randrange(PERSONS)) for _ in range(9000)]
LIVES_IN = [(p, p % CITIES) for p in range(PERSONS) if p % 11 != 0]


def build(g):
    g.cypher("UNWIND range(0, $n - 1) AS i CREATE (:Person {id: i, name: 'p' + toString(i)})",
             params={"n": PERSONS})
    g.cypher("UNWIND range(0, $n - 1) AS i CREATE (:City {id: i})", params={"n": CITIES})
    g.cypher("UNWIND $ps AS p MATCH (a:Person {id: p[0]}), (b:Person {id: p[1]}) CREATE (a)-[:FOLLOWS]->(b)",
             params={"ps": [list(x) for x in FOLLOWS]})
    g.cypher("UNWIND $ps AS p MATCH (a:Person {id: p[0]}), (c:City {id: p[1]}) CREATE (a)-[:LIVES_IN]->(c)",
             params={"ps": [list(x) for x in LIVES_IN]})
    # The same persons under text ids: the id index tells nothing of a numeric range there.
    g.cypher("UNWIND range(0, 199) AS i CREATE (:Member {id: 'm' + toString(i), n: i})")
    return g


g = graphs_on_every_storage(build)


def chain_count(keep):
    """The FOLLOWS -> LIVES_IN chains from the persons `keep(id)` holds for."""
    cities = {}
    for p, c in LIVES_IN:
        cities.setdefault(p, []).append(c)
    return sum(len(cities.get(b, ())) for a, b in FOLLOWS if keep(a))


CHAIN = "MATCH (a:Person)-[:FOLLOWS]->(b:Person)-[:LIVES_IN]->(c:City) WHERE {} RETURN count(*) AS n"

RANGES = [
    ("a.id < 20", lambda i: i < 20),
    ("a.id <= 20", lambda i: i <= 20),
    ("a.id > 2980", lambda i: i > 2980),
    ("a.id >= 2980", lambda i: i >= 2980),
    ("a.id >= 100 AND a.id < 125", lambda i: 100 <= i < 125),
    ("a.id < 19.5", lambda i: i < 19.5),
    ("20 > a.id", lambda i: i < 20),
    ("a.id < -5", lambda i: False),
    ("a.id > 2999", lambda i: False),
]


@pytest.mark.parametrize("condition, keep", RANGES, ids=[r[0] for r in RANGES])
def test_a_range_on_the_start_id_starts_the_walk_there(g, condition, keep):
    before = native._match_reads()
    rows = g.cypher(CHAIN.format(condition)).to_list()
    read = native._match_reads() - before
    assert rows == [{"n": chain_count(keep)}]
    # Starting at the cities would read every LIVES_IN relationship and then every FOLLOWS
    # into those persons; from the kept persons the walk reads a few hundred rows.
    assert read < len(LIVES_IN) // 4, (condition, read)


def test_explain_names_the_start_first(g):
    # A few persons kept: the chain is counted by the walk from its first node, the persons (the
    # fused count keeps the pattern as written).
    rows = g.cypher("EXPLAIN " + CHAIN.format("a.id < 20")).to_list()
    assert rows[0]["operation"] == "FusedMatchReturnAggregate", rows
    # The match row lists the labels in the order the walk meets them: the start first.
    rows = g.cypher("EXPLAIN " + CHAIN.format("a.id < 20").replace("count(*) AS n", "a.id AS a")).to_list()
    match = next(r for r in rows if str(r["operation"]).startswith("Match"))
    assert match["operation"].startswith("Match :Person"), match
    rows = g.cypher("EXPLAIN " + CHAIN.format("a.id >= 0")).to_list()
    match = next(r for r in rows if str(r["operation"]).startswith("Match"))
    assert match["operation"].startswith("Match :City"), match


def test_a_range_the_id_index_cannot_count_keeps_its_answer(g):
    # Text ids: the range compares texts with a number and keeps nothing; the plain property
    # beside it narrows the same nodes.
    assert g.cypher("MATCH (m:Member) WHERE m.id < 20 RETURN count(*) AS n").to_list() == [{"n": 0}]
    assert g.cypher("MATCH (m:Member) WHERE m.n < 20 RETURN count(*) AS n").to_list() == [{"n": 20}]


def test_a_wide_range_still_answers_every_chain(g):
    # Most persons kept: whichever start the plan takes, the count is the plain one.
    rows = g.cypher(CHAIN.format("a.id >= 10")).to_list()
    assert rows == [{"n": chain_count(lambda i: i >= 10)}]


# ---- ids the dense part of the id map does not hold alone --------------------------------------

# Each step changes the persons, then the range is asked again; `model` is the ids of the nodes
# labelled Person after the step.
STEPS = [
    ("as built", None, lambda ids: ids),
    ("a node deleted", "MATCH (p:Person {id: 3}) DETACH DELETE p", lambda ids: [i for i in ids if i != 3]),
    ("a node added since", "CREATE (:Person {id: 3000}), (:Person {id: 15})", lambda ids: ids + [3000, 15]),
    ("a second node of one id", "CREATE (:Person {id: 7, twin: true})", lambda ids: ids + [7]),
    ("another type labelled Person", "CREATE (r:Robot {id: 5}) SET r:Person", lambda ids: ids + [5]),
    ("a float id", "CREATE (:Person {id: 12.0})", lambda ids: ids + [12.0]),
    ("a text id", "CREATE (:Person {id: 'x10'})", lambda ids: ids + ["x10"]),
]


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_every_node_of_the_range_is_found_as_the_ids_change(storage, tmp_path_factory):
    from exact_rows import graph_on

    def build(graph):
        graph.cypher("UNWIND range(0, $n - 1) AS i CREATE (:Person {id: i})", params={"n": PERSONS})
        return graph

    graph = graph_on(storage, tmp_path_factory, build)
    ids = list(range(PERSONS))
    for name, statement, step in STEPS:
        if statement is not None:
            graph.cypher(statement)
        ids = step(ids)
        numbers = [i for i in ids if not isinstance(i, str)]
        for condition, keep in [("a.id < 20", lambda i: i < 20), ("a.id >= 2990", lambda i: i >= 2990),
                                ("a.id > 4.5 AND a.id <= 12", lambda i: 4.5 < i <= 12)]:
            rows = graph.cypher(f"MATCH (a:Person) WHERE {condition} RETURN a.id AS id").to_list()
            assert sorted(r["id"] for r in rows) == sorted(i for i in numbers if keep(i)), (name, condition)
