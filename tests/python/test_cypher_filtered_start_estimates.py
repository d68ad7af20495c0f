"""A chain whose first node is narrowed by a range on a property that is not its id, an IN list or
a prefix test starts where the condition leaves the fewest rows: a few of the type's nodes,
spread over it, tell how many the condition keeps, instead of a fixed share of the label. EXPLAIN
names the start first in the Match row; the walk from a few persons reads a few rows (as
tovlex.tovlex._match_reads counts them). Answers are those of a plain evaluation in Python of the
same graph on memory, mapped and disk graphs, and of the reference evaluation on small random
graphs; a plan made before a write that changes which side is small is made again after it."""

import random

import pytest

import tovlex
from clause_terms import COUNT, asc, lit, match, prop, ret
from exact_rows import graphs_on_every_storage
from reference_model import NodeP, RelP
from test_reference_evaluation import compare_with_reference
from tovlex import tovlex as native

PERSONS = 3000
CITIES = 20
random_source = random.Random(8117)
FOLLOWS = [(random_source.randrange(PERSONS), random_source.randrange(PERSONS)) for _ in range(9000)]
LIVES_IN = [(p, p % CITIES) for p in range(PERSONS) if p % 11 != 0]


def score(i):
    return i % 1000


def age(i):
    return i % 600


def build(g):
    g.cypher("UNWIND range(0, $n - 1) AS i CREATE (:Person {id: i, name: 'p' + toString(i), "
             "score: i % 1000, age: i % 600, rank: toFloat(i % 1000) / 10.0})", params={"n": PERSONS})
    g.cypher("UNWIND range(0, $n - 1) AS i CREATE (:City {id: i})", params={"n": CITIES})
    g.cypher("UNWIND $ps AS p MATCH (a:Person {id: p[0]}), (b:Person {id: p[1]}) CREATE (a)-[:FOLLOWS]->(b)",
             params={"ps": [list(x) for x in FOLLOWS]})
    g.cypher("UNWIND $ps AS p MATCH (a:Person {id: p[0]}), (c:City {id: p[1]}) CREATE (a)-[:LIVES_IN]->(c)",
             params={"ps": [list(x) for x in LIVES_IN]})
    return g


g = graphs_on_every_storage(build)


def chain_count(keep):
    cities = {}
    for p, c in LIVES_IN:
        cities.setdefault(p, []).append(c)
    return sum(len(cities.get(b, ())) for a, b in FOLLOWS if keep(a))


CHAIN = "MATCH (a:Person)-[:FOLLOWS]->(b:Person)-[:LIVES_IN]->(c:City) WHERE {} RETURN count(*) AS n"
# The same chain written from the cities.
FROM_CITIES = "MATCH (c:City)<-[:LIVES_IN]-(b:Person)<-[:FOLLOWS]-(a:Person) WHERE {} RETURN count(*) AS n"

# condition, the persons it keeps, the label the walk starts at
CASES = [
    ("a.score < 3", lambda i: score(i) < 3, "Person"),
    ("a.score >= 2 AND a.score <= 3", lambda i: 2 <= score(i) <= 3, "Person"),
    ("a.score > 998", lambda i: score(i) > 998, "Person"),
    ("a.rank < 0.25", lambda i: score(i) / 10.0 < 0.25, "Person"),
    ("a.age IN [3, 7]", lambda i: age(i) in (3, 7), "Person"),
    ("a.age IN [5, 5.0, 9999]", lambda i: age(i) == 5, "Person"),
    ("a.name STARTS WITH 'p299'", lambda i: str(i).startswith("299"), "Person"),
    ("a.name STARTS WITH 'p17' AND a.score < 200", lambda i: str(i).startswith("17") and score(i) < 200,
     "Person"),
    # kept by most persons: the cities stay the smaller start
    ("a.score >= 0", lambda i: True, "City"),
    ("a.score < 900", lambda i: score(i) < 900, "City"),
    ("a.name STARTS WITH 'p'", lambda i: True, "City"),
    # kept by a sixth: fewer persons than the cities' twenty, times what a walk from each reads,
    # so the persons start
    ("a.age IN {}".format(list(range(100))), lambda i: age(i) < 100, "Person"),
]


def start_label(graph, query):
    # A count from a few starts is the fused walk, which keeps the pattern as the start choice
    # turned it and shows no Match row of its own: the row is read from the plan without it.
    rows = graph.cypher("EXPLAIN " + query, disabled_passes=["fuse_match_return_aggregate"]).to_list()
    match_row = next(r for r in rows if str(r["operation"]).startswith("Match"))
    return match_row["operation"].split(",")[0].removeprefix("Match :")


# Written from the cities, the walk turns round only for a start clearly smaller than theirs.
CITY_CASES = [
    ("a.score < 0", lambda i: False, "Person"),
    ("a.name STARTS WITH 'q'", lambda i: False, "Person"),
    ("a.age IN [-1, 700]", lambda i: False, "Person"),
    ("a.score >= 0", lambda i: True, "City"),
    ("a.name STARTS WITH 'p1'", lambda i: str(i).startswith("1"), "City"),
]
CHAIN_CASES = [(CHAIN, *c) for c in CASES] + [(FROM_CITIES, *c) for c in CITY_CASES]


@pytest.mark.parametrize("chain, condition, keep, start", CHAIN_CASES,
                         ids=[("from_persons " if c[0] == CHAIN else "from_cities ") + c[1] for c in CHAIN_CASES])
def test_the_walk_starts_where_the_condition_leaves_fewest(g, chain, condition, keep, start):
    query = chain.format(condition)
    assert start_label(g, query) == start, query
    before = native._match_reads()
    assert g.cypher(query).to_list() == [{"n": chain_count(keep)}]
    read = native._match_reads() - before
    if start == "Person":
        # From the cities the walk reads every LIVES_IN and the FOLLOWS into those persons; from a
        # sixth of the persons it reads less than the LIVES_IN alone.
        kept = sum(1 for i in range(PERSONS) if keep(i))
        assert read < (len(LIVES_IN) // 4 if kept * 10 < PERSONS else len(LIVES_IN)), (query, read)


def test_the_start_follows_a_write_that_changes_which_side_is_small():
    graph = build(tovlex.KnowledgeGraph())
    query = CHAIN.format("a.score < 3")
    assert start_label(graph, query) == "Person"
    assert graph.cypher(query).to_list() == [{"n": chain_count(lambda i: score(i) < 3)}]
    graph.cypher("MATCH (p:Person) WHERE p.id >= 100 SET p.score = 1")
    assert start_label(graph, query) == "City"
    kept = lambda i: i >= 100 or score(i) < 3  # noqa: E731
    assert graph.cypher(query).to_list() == [{"n": chain_count(kept)}]
    graph.cypher("MATCH (p:Person) WHERE p.id >= 100 SET p.score = 500")
    assert start_label(graph, query) == "Person"
    assert graph.cypher(query).to_list() == [{"n": chain_count(lambda i: i < 100 and score(i) < 3)}]


STORAGES = ["memory", "mapped", "disk"]
SEEDS = range(40)
PLANS = {"default": {}, "parallel": {"parallel": True}, "plain": {"disable_optimizer": True}}
CHAIN_AB = [[NodeP("x", ["A"]), RelP(None, ["R"]), NodeP("y"), RelP(None, ["S"], "both"), NodeP("z", ["B"])]]
ROWS = ret([(prop("x", "id"), "c0"), (prop("z", "id"), "c1"), (COUNT, "c2")], [asc("c0"), asc("c1")])
REFERENCE_SHAPES = {
    "in_list_at_start": [match(CHAIN_AB, ("in", prop("x", "v"), [lit(1), lit(3)])), ROWS],
    "in_list_at_end": [match(CHAIN_AB, ("in", prop("z", "v"), [lit(0), lit(2.0)])), ROWS],
    "range_at_end": [match(CHAIN_AB, ("and", ("cmp", ">=", prop("z", "v"), lit(1)),
                                      ("cmp", "<", prop("z", "v"), lit(3)))), ROWS],
    "float_range_at_start": [match(CHAIN_AB, ("cmp", "<", prop("x", "f"), lit(1.0))), ROWS],
    "ranges_at_both_ends": [match(CHAIN_AB, ("and", ("cmp", "<=", prop("x", "v"), lit(1)),
                                             ("cmp", ">", prop("z", "f"), lit(2.0)))), ROWS],
}


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("shape", sorted(REFERENCE_SHAPES))
def test_filtered_starts_agree_with_the_reference(shape, storage, tmp_path):
    text, problems, answered, _ = compare_with_reference(REFERENCE_SHAPES[shape], storage, tmp_path,
                                                         SEEDS, PLANS)
    assert not problems, f"{text}\n" + "\n".join(problems[:5])
    assert answered >= len(SEEDS) // 8, f"{text}\nonly {answered} graphs gave rows"
