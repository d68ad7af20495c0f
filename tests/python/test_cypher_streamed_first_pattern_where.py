"""A MATCH of several patterns whose WHERE reads only the first pattern, and a WITH DISTINCT after
a MATCH of several patterns, hand their rows to the step after them as they are made instead of
building every joined row first.

Every query is compared, rows and their order, with the rows built whole (streaming=False), and
as a multiset with the plain plan (disable_optimizer=True), on memory, mapped and disk graphs.
A child process shows that the rows are never all held: under an address-space cap the joined
rows built whole would not fit in, the statements still answer.
"""

import json
import subprocess
import sys
import textwrap

import pytest

from address_space import child_env
from exact_rows import assert_rows_of_the_plain_roads, build_people, cypher_failure, graphs_on_every_storage


def build(g):
    build_people(g, knows="{w: e[0] + e[1]}")
    return g


g = graphs_on_every_storage(build)


CASES = [
    # a WHERE over the first pattern alone, into an aggregation, a top-k and a DISTINCT
    "MATCH (a:Person)-[:KNOWS]->(b:Person), (b)-[:BOUGHT]->(p:Product) WHERE a.age > 22 "
    "RETURN p.id AS p, max(a.id) AS m, count(*) AS n",
    "MATCH (a:Person)-[:KNOWS]->(b:Person), (b)-[:BOUGHT]->(p:Product) "
    "WHERE a.nick IS NULL OR b.age < 24 RETURN a.id AS a, p.id AS p ORDER BY p DESC, a LIMIT 3",
    "MATCH (a:Person)-[:KNOWS]->(b:Person), (b)-[:BOUGHT]->(p:Product) WHERE a.age > 21 "
    "RETURN DISTINCT p.category AS c, a.nick AS k",
    # then a MATCH joined to those rows, an OPTIONAL MATCH and an aggregation over them
    "MATCH (a:Person)-[:KNOWS]->(b:Person), (b)-[:LIVES_IN]->(c:City) WHERE a.age >= 22 "
    "MATCH (c)<-[:LIVES_IN]-(d:Person) OPTIONAL MATCH (d)-[:BOUGHT]->(p:Product) "
    "RETURN count(DISTINCT c.id) AS c, count(*) AS n, max(p.id) AS m",
    "MATCH (a:Person)-[:KNOWS]->(b:Person), (b)-[:LIVES_IN]->(c:City) WHERE a.age >= 22 "
    "MATCH (c)<-[:LIVES_IN]-(d:Person) OPTIONAL MATCH (d)-[:BOUGHT]->(p:Product) "
    "RETURN count(DISTINCT c.id) AS c, count(*) AS n, max(p.id) AS m ORDER BY c DESC LIMIT 2",
    "MATCH (a:Person)-[:KNOWS]->(b:Person), (b)-[:LIVES_IN]->(c:City) WHERE a.score = 0.0 "
    "MATCH (c)<-[:LIVES_IN]-(d:Person) RETURN count(DISTINCT d.score) AS s LIMIT 5",
    # a WITH DISTINCT of nodes, of values (0.0 and -0.0, nulls), of both, with its own WHERE
    "MATCH (a:Person)-[:KNOWS]->(b:Person), (b)-[:BOUGHT]->(p:Product) WITH DISTINCT a, p "
    "RETURN a.id AS a, p.id AS p",
    "MATCH (a:Person)-[:KNOWS]->(b:Person), (b)-[:BOUGHT]->(p:Product) WHERE a.age > 21 "
    "WITH DISTINCT b.score AS s, p.category AS c RETURN s, c",
    "MATCH (a:Person)-[:KNOWS]->(b:Person), (b)-[:BOUGHT]->(p:Product) "
    "WITH DISTINCT a, p.id % 2 AS odd WHERE odd = 1 RETURN a.id AS a, odd",
    "MATCH (a:Person)-[:KNOWS]->(b:Person), (b)-[:LIVES_IN]->(c:City) WHERE a.age > 21 "
    "WITH DISTINCT c, b MATCH (c)<-[:LIVES_IN]-(d:Person) RETURN c.id AS c, count(*) AS n",
    # a WITH DISTINCT over an OPTIONAL MATCH whose misses bind nulls
    "MATCH (a:Person)-[:KNOWS]->(b:Person), (b)-[:KNOWS]->(c:Person) "
    "OPTIONAL MATCH (c)-[:LIVES_IN]->(x:City) WITH DISTINCT x, a.nick AS k "
    "RETURN x.id AS x, k",
    # no rows at all
    "MATCH (a:Person)-[:KNOWS]->(b:Person), (b)-[:BOUGHT]->(p:Product) WHERE a.age > 99 "
    "WITH DISTINCT p RETURN count(*) AS n",
]


@pytest.mark.parametrize("query", CASES)
def test_streamed_rows_are_those_built_whole(g, query):
    assert_rows_of_the_plain_roads(g, query)


FAILING = [
    # an item of the WITH DISTINCT that fails on some row
    "MATCH (a:Person)-[:KNOWS]->(b:Person), (b)-[:BOUGHT]->(p:Product) "
    "WITH DISTINCT a, 10 / (p.id - 2) AS q RETURN count(*) AS n",
    # and a WHERE before it that fails on another row: the WHERE's failure comes first
    "MATCH (a:Person)-[:KNOWS]->(b:Person), (b)-[:BOUGHT]->(p:Product) WHERE 10 / (b.id - 7) > 0 "
    "WITH DISTINCT a, 10 / (p.id - 1) AS q RETURN count(*) AS n",
]


@pytest.mark.parametrize("query", FAILING)
def test_a_failure_is_that_of_the_rows_built_whole(g, query):
    assert cypher_failure(g, query) == cypher_failure(g, query, streaming=False)


# One hub with 1,500 R and 1,500 S neighbours: the two patterns joined make 2,250,000 rows,
# several hundred MB built whole. The child caps its address space 150 MB above what it uses once
# the graph is built and prints each statement's answer (or MemoryError).
CHILD = textwrap.dedent(
    r"""
    import json, sys
    import tovlex
    from address_space import address_space_left

    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Hub {id: 1})")
    g.cypher("MATCH (h:Hub) UNWIND range(1, 1500) AS i CREATE (h)-[:R]->(:X {v: i})")
    g.cypher("MATCH (h:Hub) UNWIND range(1, 1500) AS i CREATE (h)-[:S]->(:Y {v: i})")

    answers = []
    with address_space_left(150 * 1024 * 1024):
        for q in sys.argv[1:]:
            try:
                answers.append(g.cypher(q, timeout_ms=120000).to_list())
            except MemoryError:
                answers.append("MemoryError")
    print(json.dumps(answers), flush=True)
    """
)

HUB = "MATCH (h:Hub)-[:R]->(x:X), (h)-[:S]->(y:Y) "
BIG = [
    (HUB + "WHERE x.v > 1000 RETURN x.v % 2 AS k, max(y.v) AS m, count(*) AS n ORDER BY k",
     [{"k": 0, "m": 1500, "n": 375000}, {"k": 1, "m": 1500, "n": 375000}]),
    (HUB + "WHERE x.v > 1000 RETURN count(*) AS n, max(x.v + y.v) AS m LIMIT 1",
     [{"n": 750000, "m": 3000}]),
    (HUB + "WITH DISTINCT y, x.v % 3 AS k RETURN count(*) AS n", [{"n": 4500}]),
    (HUB + "WHERE x.v <= 10 WITH DISTINCT h, y RETURN count(*) AS n", [{"n": 1500}]),
]


def test_joined_rows_are_never_all_held(tmp_path):
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    env = child_env(TOVLEX_QUERY_THREADS="1", OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, str(script), *(q for q, _ in BIG)],
                          capture_output=True, text=True, timeout=600, env=env)
    assert done.returncode == 0, (done.returncode, done.stdout[-2000:], done.stderr[-2000:])
    assert json.loads(done.stdout) == [rows for _, rows in BIG]
