"""A MATCH with a WHERE is judged match by match as the matcher makes them, the matches it drops
leaving their row to the next one: the rows are those of the rows built whole and of the plain
plan (nulls, repeated bindings, one-node, one-hop, two-hop and variable-length patterns, named
paths), and a WHERE that may fail (arithmetic, division) and fails on some match fails the
statement with the same error as there, whichever match it is."""
import pytest

import tovlex
from exact_rows import assert_rows_of_the_plain_roads, build_people, graphs_on_every_storage


people = graphs_on_every_storage(build_people, name="people")


ROWS = [
    # one node; null ages make the sum null
    "MATCH (a:Person) WHERE a.age - 20 > 2 RETURN a.id AS id",
    # one hop, both ends read; the KNOWS 2 -> 3 pair comes twice, 4 knows itself
    "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.age + b.age > 45 RETURN a.id AS a, b.id AS b",
    "MATCH (a:Person)-[r:KNOWS]-(b:Person) WHERE (a.id * 2) % 3 = 1 RETURN a.id AS a, b.id AS b",
    # two hops, the ends read; the middle unnamed
    "MATCH (a:Person)-[:KNOWS]->(:Person)-[:KNOWS]->(c:Person) WHERE a.age + c.age > 45 "
    "RETURN a.id AS a, c.id AS c",
    "MATCH (a:Person)-[:BOUGHT]->(p:Product)<-[:BOUGHT]-(c:Person) WHERE (c.age + a.id) = 26 "
    "RETURN p.category AS c0, count(*) AS c1",
    # a division that never divides by zero where the earlier conjunct holds
    "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE b.id <> 5 AND a.id / (b.id - 5) < 0 "
    "RETURN a.id AS a, b.id AS b",
    # functions and string arithmetic, with nulls
    "MATCH (a:Person)-[:LIVES_IN]->(c:City) WHERE toInteger(a.age) + size(a.nick) > 24 "
    "RETURN a.id AS a, c.id AS c ORDER BY a, c",
    "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.nick + b.nick = 'betaalpha' RETURN a.id AS a",
    # nothing passes
    "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.age + b.age < 0 RETURN a.id AS a",
    # every other match dropped: the kept rows carry their own bindings only, whole values,
    # named paths and variable-length relationships included
    "MATCH (a:Person)-[r:KNOWS]->(b:Person) WHERE a.id % 2 = 0 RETURN a, r, b",
    "MATCH p = (a:Person)-[:KNOWS]->(b:Person)-[:LIVES_IN]->(c:City) WHERE a.id % 2 = 1 "
    "RETURN a.id AS a, nodes(p) AS n, length(p) AS l",
    "MATCH (a:Person)-[r:KNOWS*1..2]->(b:Person) WHERE (a.id + b.id) % 3 = 0 "
    "RETURN a.id AS a, b.id AS b, r AS r",
    "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.id % 2 = 0 RETURN a.id AS a ORDER BY a LIMIT 2",
    "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.age > 22 RETURN DISTINCT a.id AS a",
]


@pytest.mark.parametrize("query", ROWS)
def test_rows_of_a_fallible_where(people, query):
    assert_rows_of_the_plain_roads(people, query)


FAILING = [
    # only the match 4 -> 5 divides by zero: neither the first nor the last
    "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.id / (b.id - 5) < 0 RETURN a.id AS a",
    # the first match fails
    "MATCH (a:Person) WHERE a.id / (a.id - 1) > 0 RETURN a.id AS a",
    # the last match of a two-hop pattern fails (person 8 -> 7 -> 2)
    "MATCH (a:Person)-[:KNOWS]->(:Person)-[:KNOWS]->(c:Person) WHERE c.id / (a.id - 8) > 0 "
    "RETURN a.id AS a",
]


@pytest.mark.parametrize("query", FAILING)
def test_failure_of_a_fallible_where(people, query):
    messages = []
    for options in ({}, {"streaming": False}, {"disable_optimizer": True}):
        with pytest.raises(tovlex.CypherExecutionError) as raised:
            people.cypher(query, **options).to_list()
        messages.append(str(raised.value))
    assert messages[0] == messages[1] == messages[2]
    assert "division by zero" in messages[0]
