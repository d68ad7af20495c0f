"""Starting a pattern at its cheaper end never changes what the rows feed: collect() lists,
float sums and averages, and rows returned without a sort come out exactly as the plain plan
gives them, while results that cannot depend on the order still get the cheaper start.

In the fixture, walking LIVES_IN from the cities meets the persons in another order than
scanning them (newest relationship first), and a few persons were deleted and replaced, so
slots are reused. Scores mix huge and small floats, so a sum depends on the order it adds
them in.
"""

import math

import pytest

import tovlex

PASS = "optimize_pattern_start_node"


@pytest.fixture(params=["memory", "mapped"])
def g(request):
    g = tovlex.KnowledgeGraph(storage=request.param)
    g.cypher("UNWIND range(1, 40) AS i CREATE (:Person {id: i, "
             "score: CASE i % 4 WHEN 0 THEN 1.0e16 WHEN 1 THEN 1.0 WHEN 2 THEN -1.0e16 "
             "ELSE 0.5 + i END})")
    g.cypher("UNWIND range(1, 4) AS i CREATE (:City {id: i})")
    g.cypher("UNWIND range(1, 40) AS i MATCH (p:Person {id: i}), (c:City {id: i % 3 + 1}) "
             "CREATE (p)-[:LIVES_IN]->(c)")
    g.cypher("MATCH (p:Person) WHERE p.id IN [5, 6] DETACH DELETE p")
    g.cypher("UNWIND [41, 42] AS i MATCH (c:City {id: i % 3 + 1}) "
             "CREATE (:Person {id: i, score: 0.1 * i})-[:LIVES_IN]->(c)")
    return g


def tags(g, query, **options):
    return [r["operation"][len("OptimizerPass "):]
            for r in g.cypher("EXPLAIN " + query, **options).to_list()
            if r["operation"].startswith("OptimizerPass ")]


def exact(result):
    """Rows in the order given; floats by their bits so that -0.0, 0.0 and NaN stay apart."""
    def cell(v):
        if isinstance(v, float):
            return ("float", v.hex() if not math.isnan(v) else "nan")
        if isinstance(v, list):
            return [cell(x) for x in v]
        return v
    return [[(k, cell(v)) for k, v in r.items()] for r in result.to_list()]


HOP = "MATCH (p)-[:LIVES_IN]->(c:City) "

# (query, whether the pass still turns the pattern round)
CASES = [
    # the order of the matches shows in the result: the written direction stays
    (HOP + "RETURN c.id, collect(p.score)", False),
    (HOP + "RETURN c.id AS id, collect(p.id) AS ids ORDER BY id", False),
    (HOP + "RETURN p.id, c.id", False),
    (HOP + "RETURN p.id LIMIT 5", False),
    (HOP + "RETURN c.id AS id, p.id AS pid ORDER BY id", False),
    (HOP + "WITH c, collect(p.id) AS ids RETURN c.id AS id, ids ORDER BY id", False),
    (HOP + "WITH c, p RETURN c.id, p.id", False),
    (HOP + "WITH c, p ORDER BY c.id RETURN c.id, p.id", False),
    (HOP + "UNWIND [1, 2] AS k RETURN k, p.id", False),
    # the result cannot depend on the order: the cheaper start stays
    (HOP + "RETURN count(*) AS n, min(p.score) AS lo, max(p.score) AS hi", True),
    # float sums and means are exact until read: the same in any order
    (HOP + "RETURN c.id AS id, sum(p.score) AS s ORDER BY id", True),
    (HOP + "RETURN c.id AS id, avg(p.score) AS a ORDER BY id", True),
    (HOP + "RETURN c.id AS id, count(*) AS n, sum(p.score) AS s ORDER BY id", True),
    (HOP + "RETURN c.id AS id, max(p.score) - sum(p.score) AS d ORDER BY id", True),
    (HOP + "RETURN c.id AS id, count(*) AS n, min(p.id) AS lo ORDER BY id", True),
    (HOP + "RETURN p.id AS pid, c.id AS cid ORDER BY pid, cid", True),
    (HOP + "RETURN p.id AS pid, c.id AS cid ORDER BY pid, cid LIMIT 4", True),
    (HOP + "WITH c, count(*) AS n ORDER BY c RETURN c.id, n", True),
    (HOP + "WITH c, count(*) AS n ORDER BY c.id RETURN c.id, n", False),
    (HOP + "WITH c, count(DISTINCT p) AS n RETURN max(n) AS m", True),
]


@pytest.mark.parametrize("query, reversed_", CASES)
def test_the_start_node_pass_keeps_the_plain_answer(g, query, reversed_):
    plain = exact(g.cypher(query, disable_optimizer=True))
    assert exact(g.cypher(query)) == plain
    assert exact(g.cypher(query, disabled_passes=[PASS])) == plain
    assert (PASS in tags(g, query)) == reversed_


def test_the_probe_differs_when_walked_from_the_city(g):
    # The fixture does show the fault: turned round by hand, the walk lists other orders.
    written = exact(g.cypher(HOP + "RETURN c.id AS id, collect(p.id) AS ids ORDER BY id",
                             disable_optimizer=True))
    turned = exact(g.cypher("MATCH (c:City)<-[:LIVES_IN]-(p) "
                            "RETURN c.id AS id, collect(p.id) AS ids ORDER BY id",
                            disable_optimizer=True))
    assert written != turned
