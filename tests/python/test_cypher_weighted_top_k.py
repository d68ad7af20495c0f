"""ORDER BY ... LIMIT over rows that each stand for several alike rows (a WITH that groups its
copies, each group carrying its count): the top-k keeps the first rows whose weights reach the
limit and gives each as many times as it stands for.

The rows are compared, in order, with the plain plan (disable_optimizer=True), with the rows
built whole (streaming=False) and with the copies made again one by one (the top-k step
disabled). The fixture has repeated bindings (a doubled KNOWS relationship, a self loop, a
person who bought two products), missing properties, scores 0.0 and -0.0, and OPTIONAL MATCH
misses (persons who live nowhere). The limits run over every place, so that a row standing for
several lands across the limit's boundary. Each query runs on memory, mapped and disk graphs.
"""

from concurrent.futures import ThreadPoolExecutor

import pytest

from exact_rows import build_people, exact_rows, explain_names, graphs_on_every_storage

STEP = "FusedOrderByTopK of weighted rows"


g = graphs_on_every_storage(build_people)


KNOWS_BOUGHT = "MATCH (a:Person)-[:KNOWS]->(b:Person), (b)-[:BOUGHT]->(p:Product) "

# (statement with {tail}, the tails to run it with)
LIMITS = [f"LIMIT {n}" for n in range(1, 14)]
SKIPS = [f"SKIP {s} LIMIT {n}" for s in (1, 3, 4, 7) for n in (1, 2, 5)]
CASES = [
    # ties on the key within one group's copies, straddling the limit
    (KNOWS_BOUGHT + "WITH b RETURN b.id AS id ORDER BY id {tail}", LIMITS + SKIPS),
    (KNOWS_BOUGHT + "WITH b RETURN b.id AS id ORDER BY id DESC {tail}", LIMITS + SKIPS),
    # nulls first and last, 0.0 and -0.0 as distinct sort values of equal rank
    (KNOWS_BOUGHT + "WITH b RETURN b.nick AS k, b.score AS s ORDER BY k, s DESC {tail}", LIMITS + SKIPS),
    (KNOWS_BOUGHT + "WITH b RETURN b.nick AS k, b.age AS n ORDER BY k DESC, n {tail}", LIMITS),
    # copies after a WITH that an OPTIONAL MATCH misses for some groups
    ("MATCH (a:Person)-[:KNOWS]->(b:Person) WITH a OPTIONAL MATCH (a)-[:LIVES_IN]->(c) "
     "RETURN a.nick AS k, c.id AS city ORDER BY k, city {tail}", LIMITS + SKIPS),
    # the OPTIONAL MATCH before the WITH: its misses are one group of their own (a null)
    ("MATCH (x:Person)-[:BOUGHT]->(:Product), (x)-[:KNOWS]-(b:Person) "
     "OPTIONAL MATCH (b)-[:LIVES_IN]->(:City)<-[:LIVES_IN]-(z:Person) WITH z "
     "RETURN z.age AS age, z.nick AS k ORDER BY age, k DESC {tail}", LIMITS + SKIPS),
]
PARAMS = [(q.format(tail=t)) for q, tails in CASES for t in tails]


def plain_rows(g, query):
    return exact_rows(g.cypher(query, disable_optimizer=True), ordered=True)


@pytest.mark.parametrize("query", PARAMS)
def test_weighted_rows_give_the_plain_rows_in_order(g, query):
    got = exact_rows(g.cypher(query), ordered=True)
    assert got == plain_rows(g, query)
    assert got == exact_rows(g.cypher(query, streaming=False), ordered=True)
    assert got == exact_rows(g.cypher(query, disabled_passes=["fuse_order_by_top_k"]), ordered=True)


@pytest.mark.parametrize("query", [q.format(tail="LIMIT 3") for q, _ in CASES])
def test_explain_names_the_weighted_top_k(g, query):
    assert explain_names(g, query, STEP)


# The copies are still made one by one where the top-k could not take their weight: no limit,
# a limit that is not a literal, a sort that does not cover every column.
@pytest.mark.parametrize("query", [
    KNOWS_BOUGHT + "WITH b RETURN b.id AS id ORDER BY id",
    KNOWS_BOUGHT + "WITH b RETURN b.id AS id ORDER BY id LIMIT $n",
    KNOWS_BOUGHT + "WITH b RETURN b.id AS id, b.age AS age ORDER BY id LIMIT 3",
])
def test_other_tails_keep_their_rows(g, query):
    params = {"n": 4}
    assert not any(STEP in str(r["operation"]) for r in g.cypher("EXPLAIN " + query, params=params).to_list())
    got = exact_rows(g.cypher(query, params=params), ordered=True)
    plain = g.cypher(query, params=params, disable_optimizer=True)
    if "age" in query:
        assert sorted(got, key=repr) == exact_rows(plain)
    else:
        assert got == exact_rows(plain, ordered=True)


def test_a_row_that_fails_fails_the_weighted_top_k(g):
    # person 3 is known twice and bought two products: a row of weight 4 that fails
    query = KNOWS_BOUGHT + "WITH b RETURN b.id AS id, 10 / (b.id - 3) AS q ORDER BY id, q LIMIT 2"
    assert explain_names(g, query, STEP)
    for options in ({}, {"disable_optimizer": True}, {"streaming": False}):
        with pytest.raises(Exception) as raised:
            g.cypher(query, **options).to_list()
        assert "zero" in str(raised.value).lower()


def test_parallel_runs_agree(g):
    queries = PARAMS[::5]
    plain = [plain_rows(g, q) for q in queries]
    with ThreadPoolExecutor(max_workers=4) as pool:
        got = list(pool.map(lambda q: exact_rows(g.cypher(q), ordered=True), queries * 3))
    assert got == plain * 3
