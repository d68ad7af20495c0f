"""A condition of a later MATCH's WHERE that reads only what an earlier MATCH binds is judged
where that MATCH makes its rows, so the later MATCH runs only for the rows it keeps.

The WHERE evaluates its conjuncts in their order and stops at the first false one, so only a
conjunct before every one that may fail or draws at random moves. Where a conjunct after it may
fail, the earlier check drops only the rows it is false on (a null lets the WHERE go on to the
failing one) and the WHERE keeps it. Compared with the reference evaluation of
reference_model.py on small random graphs on every storage, with the default plan, the plain
plan and the plan without the move; and counted by PROFILE on a graph made for it.
"""

import random

import pytest

import reference_model
from clause_terms import COUNT, agg, asc, desc, lit, match, prop, ret, var
from reference_model import NodeP, RelP
from test_reference_evaluation import compare_with_reference

STORAGES = ["memory", "mapped", "disk"]
SEEDS = range(40)
PLANS = {
    "default": {},
    "plain": {"disable_optimizer": True},
    "unmoved": {"disabled_passes": ["push_where_into_match.1", "push_where_into_match.2"]},
}

FIRST = match([[NodeP("n0"), RelP(None, ["R"], "in"), NodeP("n1")]])
# The later MATCH binds n1 again and closes a cycle through n2.
CYCLE = [[NodeP("n1"), RelP(None, ["S"], "both"), NodeP("n2"), RelP(None, ["R"], "both"), NodeP("n1")]]
HOP = [[NodeP("n1"), RelP(None, ["S"], "both"), NodeP("n2")]]

ON_N1 = ("cmp", "<=", prop("n1", "v"), lit(1))
# Fails where n2.v is 0 (an integer division by zero).
FAILS = ("cmp", ">", ("arith", "/", lit(12), prop("n2", "v")), lit(3))
SAFE = ("or", ("isnotnull", prop("n2", "s")), ("cmp", "<", ("arith", "+", prop("n2", "id"), lit(3)), lit(6)))
GROUPED = ret([(prop("n0", "s"), "c0"), (prop("n2", "id"), "c1"), (COUNT, "c2"),
               (agg("max", prop("n0", "f")), "c3")], [asc("c0"), desc("c1"), desc("c2")])


def two_matches(where, pattern=CYCLE, last=GROUPED):
    return [FIRST, match(pattern, where), last]


SHAPES = {
    # The shape seen slow: the condition on n1 first, the rest safe.
    "cycle_safe_rest": two_matches(("and", ON_N1, SAFE)),
    "cycle_failing_rest": two_matches(("and", ON_N1, ("or", ("isnotnull", prop("n2", "s")), FAILS))),
    "hop_failing_rest": two_matches(("and", ON_N1, FAILS), HOP),
    "hop_failing_first": two_matches(("and", FAILS, ON_N1), HOP),
    "hop_two_on_n1_then_failing": two_matches(
        ("and", ("and", ON_N1, ("isnotnull", prop("n0", "s"))), FAILS), HOP),
    "hop_only_on_n1": two_matches(ON_N1, HOP),
    "hop_null_on_n1_failing_rest": two_matches(
        ("and", ("cmp", "<>", prop("n1", "s"), lit("a")), FAILS), HOP),
    "three_matches": [FIRST, match([[NodeP("n0"), RelP(None, ["S"], "both"), NodeP("n3")]]),
                      match(HOP, ("and", ON_N1, FAILS)),
                      ret([(prop("n3", "id"), "c0"), (COUNT, "c1")], [asc("c0")])],
}


def compare(clauses, storage, tmp_path):
    return compare_with_reference(clauses, storage, tmp_path, SEEDS, PLANS)


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_shape_agrees_with_the_reference_on_every_plan(shape, storage, tmp_path):
    text, problems, answered, failed = compare(SHAPES[shape], storage, tmp_path)
    assert not problems, f"{text}\n" + "\n".join(problems[:5])
    assert answered >= len(SEEDS) // 8, f"{text}\nonly {answered} graphs gave rows"


def test_the_failing_shapes_fail_on_some_graphs_and_answer_on_others(tmp_path):
    # The agreement above is a test of the errors kept only where some graphs raise them.
    for shape in ("hop_failing_rest", "hop_null_on_n1_failing_rest", "hop_failing_first"):
        _, _, answered, failed = compare(SHAPES[shape], "memory", tmp_path)
        assert failed > 0 and answered > 0, (shape, answered, failed)


def buyers():
    """Forty buyers of one product; three of them (v = 2, v null, v = 1) live in a city each. The
    product's v of 0 lets a division by a v fail as far as the planner can tell."""
    import tovlex
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Product {id: 0, s: 'x', v: 0})")
    g.cypher("UNWIND range(1, 40) AS i MATCH (p:Product) "
             "CREATE (:Person {id: i, v: CASE WHEN i = 5 THEN 2 WHEN i = 6 THEN null ELSE 1 END})"
             "-[:BOUGHT]->(p)")
    g.cypher("MATCH (a:Person) WHERE a.id IN [5, 6, 7] CREATE (a)-[:LIVES_IN]->(:City {id: 100 + a.id, v: 4})")
    return g


LATER = "MATCH (n0:Product)<-[:BOUGHT]-(n1:Person) MATCH (n1)-[:LIVES_IN]->(n2:City) WHERE {} RETURN n1.id AS a, n2.id AS b"

# (the later MATCH's WHERE, the rows the first MATCH hands on): the condition on n1 is judged
# where n1 is bound; where the rest may fail, the row of the person whose v is null goes on too.
# Not where a conjunct that may fail or draws at random comes before it, nor past a WITH, nor
# into an OPTIONAL MATCH.
HANDED_ON = [
    ("n1.v = 2 AND n2.v > 1", 1),
    ("n1.v = 2 AND 12 / n2.v > 1", 2),
    ("n2.v IS NOT NULL AND n1.v = 2 AND 12 / n2.v > 1", 2),
    ("12 / n2.v > 1 AND n1.v = 2", 40),
    ("rand() < 2 AND n1.v = 2", 40),
    ("n1.v = 2 AND rand() < 2", 2),
]


@pytest.mark.parametrize("where,handed_on", HANDED_ON)
def test_the_first_match_hands_on_only_the_rows_the_condition_keeps(where, handed_on):
    g = buyers()
    query = LATER.format(where)
    result = g.cypher("PROFILE " + query)
    assert sorted(map(tuple, (r.values() for r in result.to_list()))) == [(5, 105)]
    first = [p for p in result.profile if p["clause"].startswith("Match :Product")]
    assert first and first[0]["rows_out"] == handed_on, result.profile


@pytest.mark.parametrize("query", [
    "MATCH (n0:Product)<-[:BOUGHT]-(n1:Person) WITH n0, n1 MATCH (n1)-[:LIVES_IN]->(n2:City) "
    "WHERE n1.v = 2 RETURN n1.id AS a, n2.id AS b",
    "MATCH (n0:Product)<-[:BOUGHT]-(n1:Person) OPTIONAL MATCH (n1)-[:LIVES_IN]->(n2:City) "
    "WHERE n1.v = 2 RETURN n1.id AS a, n2.id AS b",
])
def test_no_condition_moves_past_a_with_or_into_an_optional_match(query):
    g = buyers()
    result = g.cypher("PROFILE " + query)
    assert sorted(map(tuple, (r.values() for r in result.to_list()))) == sorted(
        map(tuple, (r.values() for r in g.cypher(query, disable_optimizer=True).to_list())))
    first = [p for p in result.profile if p["clause"].startswith("Match :Product")]
    assert first and first[0]["rows_out"] == 40, result.profile


@pytest.mark.parametrize("where", ["n1.v = 2 AND 12 / n2.v > 1", "n1.v = 2 AND (n2.v IS NULL OR 12 / n2.v > 1)"])
def test_an_error_on_a_row_the_condition_leaves_null_is_raised(where):
    # Person 6 has no v: the WHERE goes on to 12 / n2.v, which fails on its city.
    g = buyers()
    g.cypher("MATCH (c:City {id: 106}) SET c.v = 0")
    query = LATER.format(where)
    with pytest.raises(Exception, match="(?i)division by zero"):
        g.cypher(query, disable_optimizer=True).to_list()
    with pytest.raises(Exception, match="(?i)division by zero"):
        g.cypher(query).to_list()


def test_an_error_on_a_row_the_condition_drops_is_not_raised():
    # Person 7 has v = 1: the WHERE stops at n1.v = 2 before dividing by its city's 0.
    g = buyers()
    g.cypher("MATCH (c:City {id: 107}) SET c.v = 0")
    query = LATER.format("n1.v = 2 AND 12 / n2.v > 1")
    expected = [{"a": 5, "b": 105}]
    assert g.cypher(query, disable_optimizer=True).to_list() == expected
    assert g.cypher(query).to_list() == expected
