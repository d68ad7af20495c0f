"""Reading clauses in a row (MATCH, OPTIONAL MATCH, WHERE) whose rows stream into the step that
consumes them: an aggregation, ORDER BY ... LIMIT or RETURN DISTINCT.

Every query gives exactly the rows, in the same order, of the road that builds every row first
(streaming=False), and the rows of the plain plan (disable_optimizer=True). The fixture has what
the streamed rows must get right: OPTIONAL MATCH misses (a person who knows no one, one living
nowhere, a city no company is in), repeated bindings (a product most persons bought), nulls and
ties in the sorted and grouped values, a doubled KNOWS relationship and a self loop. Each query
runs on memory, mapped and disk graphs.
"""

import os
import signal
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

import tovlex
from exact_rows import exact_rows, graphs_on_every_storage


def build(g):
    g.cypher("UNWIND range(1, 10) AS i CREATE (:Person {id: i, "
             "age: CASE WHEN i % 4 = 0 THEN null ELSE 20 + i % 3 END, "
             "nick: CASE i % 3 WHEN 0 THEN 'alpha' WHEN 1 THEN 'beta' ELSE null END})")
    g.cypher("UNWIND range(1, 4) AS i CREATE (:Product {id: i, "
             "price: CASE WHEN i = 4 THEN null ELSE 5.0 * i END})")
    g.cypher("UNWIND range(1, 3) AS i CREATE (:City {id: i, name: 'city' + toString(i % 2)})")
    g.cypher("UNWIND range(1, 3) AS i CREATE (:Company {id: i, listed: i <> 2})")
    # KNOWS: a chain 1 -> ... -> 6, 6 -> 1, 2 -> 3 twice, 4 knows itself; 9 and 10 know no one.
    g.cypher("UNWIND [[1, 2], [2, 3], [2, 3], [3, 4], [4, 4], [4, 5], [5, 6], [6, 1], [7, 2], "
             "[8, 7]] AS e MATCH (a:Person {id: e[0]}), (b:Person {id: e[1]}) "
             "CREATE (a)-[:KNOWS]->(b)")
    # BOUGHT: product 1 by most persons; 9 and 10 buy nothing.
    g.cypher("UNWIND range(1, 8) AS i MATCH (a:Person {id: i}), (p:Product {id: 1}) "
             "CREATE (a)-[:BOUGHT]->(p)")
    g.cypher("UNWIND [[1, 2], [2, 2], [3, 3], [5, 4], [6, 3]] AS e "
             "MATCH (a:Person {id: e[0]}), (p:Product {id: e[1]}) CREATE (a)-[:BOUGHT]->(p)")
    # LIVES_IN: city 3 has no one; 9 and 10 live nowhere.
    g.cypher("UNWIND range(1, 8) AS i MATCH (a:Person {id: i}), (c:City {id: i % 2 + 1}) "
             "CREATE (a)-[:LIVES_IN]->(c)")
    # LOCATED_IN: company 1 in city 1, 2 and 3 in city 2; city 3 has none.
    g.cypher("UNWIND [[1, 1], [2, 2], [3, 2]] AS e MATCH (c:Company {id: e[0]}), "
             "(t:City {id: e[1]}) CREATE (c)-[:LOCATED_IN]->(t)")
    # MAKES: company 1 makes 1 and 2, company 3 makes 2 and 3; company 2 makes nothing.
    g.cypher("UNWIND [[1, 1], [1, 2], [3, 2], [3, 3]] AS e MATCH (c:Company {id: e[0]}), "
             "(p:Product {id: e[1]}) CREATE (c)-[:MAKES]->(p)")
    return g


g = graphs_on_every_storage(build)


CASES = [
    # a miss binds nulls: counted by count(*), not by count(x)
    "MATCH (a:Person)-[:LIVES_IN]->(c:City) OPTIONAL MATCH (c)<-[:LOCATED_IN]-(co:Company) "
    "RETURN a.id AS id, count(*) AS n, count(co) AS k",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:LIVES_IN]->(c:City)<-[:LOCATED_IN]-(co:Company) "
    "RETURN co.id AS co, count(*) AS n, min(a.age) AS m",
    # only the row's own variables read after the OPTIONAL MATCH: its rows are counted
    "MATCH (a:Person)-[:BOUGHT]->(p:Product) OPTIONAL MATCH (a)-[:KNOWS]->(b:Person) "
    "RETURN p.id AS p, count(*) AS n, sum(a.age) AS s",
    # several OPTIONAL MATCHes in a row, the second from what the first may leave null
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b:Person) "
    "OPTIONAL MATCH (b)-[:LIVES_IN]->(c:City) RETURN a.nick AS nick, count(b) AS kb, "
    "count(c) AS kc, count(*) AS n",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b:Person) "
    "OPTIONAL MATCH (b)-[:BOUGHT]->(p:Product) OPTIONAL MATCH (p)<-[:MAKES]-(co:Company) "
    "RETURN count(*) AS n, count(DISTINCT co.id) AS d, max(p.price) AS top",
    # a WHERE on the OPTIONAL MATCH, on its new variables and on the row's
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:BOUGHT]->(p:Product) WHERE p.price > 5.0 "
    "RETURN a.nick AS nick, count(p) AS k, min(p.price) AS m, count(*) AS n",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b:Person) WHERE b.age >= a.age "
    "RETURN a.id AS id, count(b) AS k, count(*) AS n",
    # repeated bindings: the rows of one product come again and again
    "MATCH (a:Person)-[:BOUGHT]->(p:Product)<-[:BOUGHT]-(b:Person) "
    "OPTIONAL MATCH (b)-[:KNOWS]->(x:Person) RETURN p.id AS p, count(*) AS n, count(x) AS k",
    # a MATCH joined to the first, then a WHERE, then the OPTIONAL MATCH
    "MATCH (a:Person)-[:LIVES_IN]->(c:City) MATCH (c)<-[:LIVES_IN]-(b:Person) WHERE b.id <> a.id "
    "OPTIONAL MATCH (b)-[:BOUGHT]->(p:Product)<-[:MAKES]-(co:Company) "
    "RETURN c.id AS c, count(*) AS n, count(co) AS k, max(p.price) AS m",
    # the OPTIONAL MATCH over rows a WITH made
    "MATCH (a:Person) WITH a WHERE a.id > 2 OPTIONAL MATCH (a)-[:KNOWS]->(b:Person) "
    "RETURN a.id AS id, count(b) AS k",
    "MATCH (a:Person) WITH a.nick AS nick, a OPTIONAL MATCH (a)-[:BOUGHT]->(p:Product) "
    "RETURN nick, count(*) AS n",
    # comma parts, a variable-length part (of length 0 too), a named path, a property from the row
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b:Person), (b)-[:LIVES_IN]->(c:City) "
    "RETURN a.id AS id, count(c) AS k, count(*) AS n",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS*0..2]->(b:Person) "
    "RETURN a.id AS id, count(*) AS n, count(DISTINCT b.id) AS d",
    "MATCH (a:Person) OPTIONAL MATCH q = (a)-[:KNOWS]->(:Person)-[:KNOWS]->(:Person) "
    "RETURN a.id AS id, count(q) AS k, count(*) AS n",
    "MATCH (a:Person)-[:LIVES_IN]->(c:City) OPTIONAL MATCH (a)-[:KNOWS]-(b:Person {nick: a.nick}) "
    "RETURN c.id AS c, count(b) AS k, count(*) AS n",
    # a WITH that aggregates, then more clauses
    "MATCH (a:Person)-[:LIVES_IN]->(c:City) OPTIONAL MATCH (a)-[:BOUGHT]->(p:Product) "
    "WITH c, count(*) AS n WHERE n > 2 RETURN c.id AS c, n",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b:Person) WITH b, count(*) AS n "
    "RETURN DISTINCT b.nick AS nick ORDER BY nick LIMIT 2",
    # ORDER BY ... LIMIT with ties (which tied rows are kept), with SKIP, with nulls
    "MATCH (a:Person)-[:LIVES_IN]->(c:City) OPTIONAL MATCH (a)-[:BOUGHT]->(p:Product) "
    "RETURN c.name AS c0, p.id AS c1 ORDER BY c0 LIMIT 3",
    "MATCH (a:Person)-[:LIVES_IN]->(c:City) OPTIONAL MATCH (a)-[:BOUGHT]->(p:Product) "
    "RETURN c.name AS c0 ORDER BY c0 LIMIT 5",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b:Person) "
    "RETURN a.nick AS c0, b.id AS c1 ORDER BY c0 DESC SKIP 2 LIMIT 4",
    "MATCH (a:Person)-[:BOUGHT]->(p:Product) MATCH (p)<-[:BOUGHT]-(b:Person) "
    "OPTIONAL MATCH (b)-[:KNOWS]->(x:Person) RETURN p.price AS c0, x.nick AS c1 "
    "ORDER BY c0, c1 DESC LIMIT 6",
    # RETURN DISTINCT
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b:Person) RETURN DISTINCT b.nick AS nick",
    "MATCH (a:Person)-[:BOUGHT]->(p:Product) OPTIONAL MATCH (p)<-[:MAKES]-(co:Company) "
    "RETURN DISTINCT co.listed AS l, p.price AS price",
    # nothing to extend, and an OPTIONAL MATCH that never matches
    "MATCH (a:Person {id: 99}) OPTIONAL MATCH (a)-[:KNOWS]->(b:Person) RETURN count(*) AS n",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:MAKES]->(b) RETURN count(*) AS n, count(b) AS k",
    "MATCH (a:Person)-[:KNOWS]->(b:Person) MATCH (b)-[:LIVES_IN]->(c:City {id: 99}) "
    "OPTIONAL MATCH (c)<-[:LOCATED_IN]-(co:Company) RETURN count(*) AS n",
]

# The per-group count of an OPTIONAL MATCH over the rows of a MATCH that makes them, as they
# come: rows alike in what the count reads (x is read by nothing after) come as one.
COUNTED = [
    "MATCH (a:Person)-[:BOUGHT]->(p:Product) MATCH (p)<-[:BOUGHT]-(b:Person)-[:KNOWS]->(x:Person) "
    "OPTIONAL MATCH (b)-[:LIVES_IN]->(c:City) WITH b, p, count(*) AS n RETURN b.id AS b, p.id AS p, n",
    "MATCH (a:Person)-[:BOUGHT]->(p:Product) MATCH (p)<-[:BOUGHT]-(b:Person)-[:KNOWS]->(x:Person) "
    "OPTIONAL MATCH (b)-[:KNOWS]->(y:Person) WITH p, count(y) AS n, count(*) AS m "
    "RETURN p.id AS p, n, m",
    "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.id <> b.id "
    "OPTIONAL MATCH (b)-[:BOUGHT]->(p:Product) WITH a, count(p) * 2 AS n WHERE n > 1 "
    "RETURN a.id AS a, n",
    "MATCH (a:Person)-[:KNOWS]->(b:Person) OPTIONAL MATCH (b)-[:BOUGHT]->(p:Product) "
    "RETURN b.nick AS k, count(p) AS n, count(*) AS m",
    "MATCH (c:City)<-[:LIVES_IN]-(a:Person)-[:KNOWS*1..2]->(b:Person) "
    "OPTIONAL MATCH (c)<-[:LOCATED_IN]-(co:Company) WITH DISTINCT c, count(co) AS n RETURN c.id AS c, n",
    "MATCH (a:Person {id: 99})-[:KNOWS]->(b:Person) OPTIONAL MATCH (b)-[:BOUGHT]->(p:Product) "
    "WITH a, count(*) AS n RETURN n",
]
CASES += COUNTED

# A WHERE between the MATCH and the OPTIONAL MATCH that the chain judges row by row: a subquery,
# a condition that can fail (and does not here); one with an equality the WHERE step answers from
# an index stays with the WHERE step.
JUDGED = [
    "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE EXISTS { MATCH (b)-[:BOUGHT]->(:Product) } "
    "OPTIONAL MATCH (b)-[:LIVES_IN]->(c:City) RETURN c.id AS c, count(*) AS n",
    "MATCH (a:Person)-[:BOUGHT]->(p:Product) WHERE a.id + 1 > 3 "
    "OPTIONAL MATCH (p)<-[:MAKES]-(co:Company) RETURN co.id AS co, a.id AS a ORDER BY co, a LIMIT 4",
    "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE COUNT { MATCH (b)-[:KNOWS]->(:Person) } > 0 "
    "AND a.id + 0 > 1 OPTIONAL MATCH (b)-[:BOUGHT]->(p:Product) RETURN DISTINCT p.price AS price",
    "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.nick = 'beta' AND EXISTS { MATCH (b)-[:BOUGHT]->() } "
    "OPTIONAL MATCH (b)-[:LIVES_IN]->(c:City) RETURN c.id AS c, count(*) AS n",
]
CASES += JUDGED


@pytest.mark.parametrize("q", COUNTED)
def test_counted_optional_parts_stay_fused(g, q):
    ops = [r["operation"] for r in g.cypher("EXPLAIN " + q).to_list()]
    assert "FusedOptionalMatchAggregate" in ops, ops


def answers(g, q, **options):
    return exact_rows(g.cypher(q, **options), ordered=True)


@pytest.mark.parametrize("q", CASES)
def test_streamed_rows_are_those_of_the_built_rows(g, q):
    got = answers(g, q)
    assert got == answers(g, q, streaming=False), q
    plain = answers(g, q, disable_optimizer=True)
    assert plain == answers(g, q, disable_optimizer=True, streaming=False), q
    assert sorted(got, key=repr) == sorted(plain, key=repr), q


def test_streamed_rows_in_parallel_runs(g):
    want = {q: answers(g, q, streaming=False) for q in CASES}
    with ThreadPoolExecutor(max_workers=4) as pool:
        got = list(pool.map(lambda q: (q, answers(g, q)), CASES * 2))
    for q, rows in got:
        assert rows == want[q], q


@pytest.mark.parametrize("budget", [10, 15, 100000])
@pytest.mark.parametrize("q", [CASES[0], CASES[3], CASES[17]])
def test_work_budget_counts_as_for_the_built_rows(g, q, budget):
    def outcome(**options):
        try:
            return answers(g, q, max_work_units=budget, **options)
        except tovlex.CypherExecutionError as e:
            return str(e)
    assert outcome() == outcome(streaming=False), q


# A failure is the one the built rows meet first: the earliest clause's, at its first failing row.
FAILING = [
    # the OPTIONAL MATCH's WHERE fails on a row it makes
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b:Person) WHERE size(range(1, b.nick)) > 1 "
    "RETURN count(*) AS n",
    # the aggregation fails on a row the OPTIONAL MATCH made
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:BOUGHT]->(p:Product) "
    "RETURN count(range(1, a.nick)) AS s",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:BOUGHT]->(p:Product) "
    "RETURN size(range(1, a.nick)) AS c0 ORDER BY c0 LIMIT 2",
    # the second OPTIONAL MATCH fails, the first makes rows the top-k fails on before that
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b:Person) WHERE b.id > 0 "
    "OPTIONAL MATCH (b)-[:BOUGHT]->(p:Product) WHERE 1 / (b.id - 5) > 0 "
    "RETURN size(range(1, a.nick)) AS c0 ORDER BY c0 LIMIT 2",
    # the WHERE between fails on a row; the OPTIONAL MATCH after it fails on an earlier row
    # than the WHERE, which the built rows meet first all the same
    "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE 10 / (b.id - 3) > 0 "
    "OPTIONAL MATCH (b)-[:BOUGHT]->(p:Product) RETURN count(*) AS n",
    "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE 10 / (a.id - 6) > 0 "
    "OPTIONAL MATCH (b)-[:BOUGHT]->(p:Product) WHERE 1 / (b.id - 2) > 0 RETURN count(*) AS n",
    # the count of the fused OPTIONAL MATCH fails on a row the MATCH before it made
    "MATCH (a:Person)-[:KNOWS]->(b:Person) OPTIONAL MATCH (b)-[:BOUGHT]->(p:Product {id: 10 / (b.id - 3)}) "
    "WITH a, count(p) AS n RETURN a.id AS id, n",
]


@pytest.mark.parametrize("q", FAILING)
def test_streamed_failure_is_that_of_the_built_rows(g, q):
    with pytest.raises(Exception) as built:
        g.cypher(q, streaming=False).to_list()
    with pytest.raises(type(built.value)) as streamed:
        g.cypher(q).to_list()
    assert str(streamed.value) == str(built.value)


def test_profile_and_explain_name_the_clauses(g):
    q = ("MATCH (a:Person)-[:LIVES_IN]->(c:City) OPTIONAL MATCH (a)-[:BOUGHT]->(p:Product) "
         "RETURN c.name AS c0, p.id AS c1 ORDER BY c0 LIMIT 3")
    ops = [r["operation"] for r in g.cypher("EXPLAIN " + q).to_list()]
    assert [op.split(" ")[0] for op in ops[:3]] == ["Match", "OptionalMatch", "FusedOrderByTopK"]
    profiled = g.cypher("PROFILE " + q)
    lines = {line["clause"].split(" ")[0]: line for line in profiled.profile}
    made = g.cypher("MATCH (a:Person)-[:LIVES_IN]->(c:City) "
                    "OPTIONAL MATCH (a)-[:BOUGHT]->(p:Product) RETURN a").to_list()
    assert lines["Match"]["rows_out"] == lines["OptionalMatch"]["rows_in"] == 8
    assert lines["OptionalMatch"]["rows_out"] == lines["FusedOrderByTopK"]["rows_in"] == len(made)
    assert exact_rows(profiled, ordered=True) == answers(g, q)


# 2,300 persons all in one town and each with two cars: the town joins 5.29 million pairs, and
# an OPTIONAL MATCH of the cars doubles them past the ceiling of rows a statement may make
# without a work budget. The rows the OPTIONAL MATCH makes are never held, but they are counted
# as built ones.
@pytest.fixture(scope="module")
def crowd():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:T {id: 1}), (:U {id: 1}), (:U {id: 2})")
    g.cypher("UNWIND range(1, 2300) AS i CREATE (:P {id: i})")
    g.cypher("MATCH (a:P), (t:T) CREATE (a)-[:TO]->(t)")
    g.cypher("MATCH (a:P), (u:U) CREATE (a)-[:CAR]->(u)")
    return g


CEILING = "Query materialized 10000001 rows while executing OPTIONAL MATCH, exceeding the safety"


@pytest.mark.parametrize("q", [
    # each pair counted twice
    "MATCH (a:P)-[:TO]->(t:T)<-[:TO]-(b:P) OPTIONAL MATCH (b)-[:CAR]->(u:U) "
    "RETURN b.id AS c0 ORDER BY c0 LIMIT 1",
    # each pair made twice
    "MATCH (a:P)-[:TO]->(t:T)<-[:TO]-(b:P) OPTIONAL MATCH (b)-[:CAR]->(u:U) "
    "RETURN u.id AS c0, count(*) AS n",
    # the pairs come as one row of the town, weighing 5.29 million
    "MATCH (t:T) MATCH (t)<-[:TO]-(a:P), (t)<-[:TO]-(b:P) "
    "OPTIONAL MATCH (t)<-[:TO]-(c:P) RETURN t.id AS c0 ORDER BY c0 LIMIT 1",
])
def test_streamed_rows_keep_the_row_ceiling(crowd, q):
    with pytest.raises(tovlex.CypherExecutionError) as info:
        crowd.cypher(q).to_list()
    assert str(info.value).startswith("Cypher execution error: " + CEILING), str(info.value)


CROWD_TOP = ("MATCH (a:P)-[:TO]->(t:T)<-[:TO]-(b:P) WHERE a.id < 2000 "
             "OPTIONAL MATCH (b)-[:CAR]->(u:U) RETURN u.id AS c0, a.id AS c1 ORDER BY c0, c1 LIMIT 1")


def test_streamed_rows_keep_the_deadline(crowd):
    with pytest.raises(tovlex.CypherTimeoutError) as info:
        crowd.cypher(CROWD_TOP, timeout_ms=50).to_list()
    assert "timed out" in str(info.value)


def test_ctrl_c_interrupts_streamed_rows(crowd):
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt) as info:
            crowd.cypher(CROWD_TOP, timeout_ms=0).to_list()
    finally:
        timer.cancel()
    assert str(info.value) == "Query interrupted"
