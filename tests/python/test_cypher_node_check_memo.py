"""A WHERE part that reads one node (its properties and labels, literals, parameters, or a COUNT
{ }, EXISTS { } or function of it) answers once per node in a read-only statement. The rows are
those of the rows built whole, of the plain plan and of the same condition with each property
read made a CASE over rand(), which is never remembered; a part that fails on one node fails the statement as there; AND and OR stop where
they stop as written; rand() and a statement that writes what it filters on are judged row by
row."""
import re

import pytest

import tovlex
from exact_rows import (assert_rows_of_the_plain_roads, build_people, cypher_failure, exact_rows,
                        graph_on, graphs_on_every_storage)


people = graphs_on_every_storage(build_people, name="people")


def unremembered(query):
    """`query` with every property read x.k written CASE WHEN rand() >= 0 THEN x.k END: the same
    values, read anew on each row."""
    return re.sub(r"\b([a-z]\w*)\.([a-z]\w*)\b(?!\()", r"CASE WHEN rand() >= 0 THEN \1.\2 END", query)


ROWS = [
    # the two-hop shape: the far end's sum, null ages included, grouped by the middle
    "MATCH (a:Person)-[:BOUGHT]-(p:Product)<-[:BOUGHT]-(b:Person) WHERE (b.level + b.age) = 26 "
    "RETURN p.category AS c0, count(*) AS c1",
    "MATCH (a:Person)-[:BOUGHT]-(p:Product)<-[:BOUGHT]-(b:Person) WHERE (b.age + b.id) % 3 = 0 "
    "RETURN p.category AS c0, count(*) AS c1, count(*) AS c2",
    "MATCH (a:Person)-[:BOUGHT]->(p)<-[:BOUGHT]-(b:Person) WHERE (b.age + b.id) % 3 = 0 "
    "RETURN a.id AS a, b.id AS b, p.id AS p",
    # parts of two nodes under AND, OR, NOT and XOR, with nulls
    "MATCH (a:Person)-[:BOUGHT]->(p)<-[:BOUGHT]-(b:Person) "
    "WHERE a.age > 22 AND (b.nick = 'beta' OR b.score IS NULL) RETURN a.id AS a, b.id AS b",
    "MATCH (a:Person)-[:BOUGHT]->(p)<-[:BOUGHT]-(b:Person) "
    "WHERE NOT (b.age > 23) XOR a.nick IS NULL RETURN a.id AS a, b.id AS b, p.id AS p",
    "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE b.age > 22 OR a.score = 0.0 OR b.nick < a.nick "
    "RETURN a.id AS a, b.id AS b",
    # labels, lists and a parameter
    "MATCH (a:Person)-[:BOUGHT]->(p)<-[:BOUGHT]-(b) WHERE b:Person AND b.id IN [2, 5, $k] "
    "AND p.category STARTS WITH 'c' RETURN a.id AS a, b.id AS b",
    # the same node under both names; a variable-length part of length 0
    "MATCH (a:Person)-[:KNOWS*0..2]->(b:Person) WHERE b.age % 2 = 1 RETURN a.id AS a, b.id AS b",
    "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE b.age * 2 > 46 AND a.age * 2 > 46 "
    "RETURN a.id AS a, b.id AS b",
    # an OPTIONAL MATCH that misses, then a WHERE over its null binding
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b:Person) WHERE b.age > 22 "
    "WITH a, b WHERE b.age IS NULL OR b.age > 23 RETURN a.id AS a, b.id AS b",
    # a WHERE after WITH; names swapped between the rows' nodes
    "MATCH (a:Person)-[:KNOWS]->(b) WITH a, b WHERE b.age * 2 > 46 RETURN a.id AS a, b.id AS b",
    "MATCH (a:Person)-[:KNOWS]->(b) WITH b AS a, a AS b WHERE a.age > 22 RETURN a.id AS a, b.id AS b",
    # several patterns, streamed into an aggregation or DISTINCT
    "MATCH (a:Person)-[:BOUGHT]->(p), (p)<-[:BOUGHT]-(b:Person) WHERE (b.age + b.id) % 3 = 0 "
    "RETURN p.category AS c, count(*) AS n",
    "MATCH (a:Person)-[:KNOWS]->(b:Person), (b)-[:BOUGHT]->(p) WHERE b.age % 2 = 1 "
    "AND p.id < 3 RETURN DISTINCT b.id AS b, p.id AS p",
    "MATCH (a:Person)-[:KNOWS]->(b:Person) OPTIONAL MATCH (b)-[:BOUGHT]->(p:Product) "
    "WHERE p.id > 1 RETURN b.id AS b, count(p) AS n",
    # checks met between the patterns, before the later ones extend the rows
    "MATCH (a:Person)-[:KNOWS]->(b:Person), (b)-[:BOUGHT]->(p:Product) "
    "WHERE b.age > 22 AND p.id < 3 RETURN a.id AS a, b.id AS b, p.id AS p",
    "MATCH (a:Person)-[:KNOWS]->(b:Person), (b)-[:LIVES_IN]->(c:City) "
    "WHERE (b.nick = 'beta' OR b.age % 2 = 0) AND a.id < c.id * 4 RETURN a.id AS a, c.id AS c",
    # a subquery or a function of one node, beside a part of two nodes and under OR
    "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE COUNT { (b)-[:BOUGHT]->(:Product) } >= 1 "
    "AND size(b.nick) > 3 RETURN a.id AS a, b.id AS b",
    "MATCH (a:Person)-[:BOUGHT]->(p)<-[:BOUGHT]-(b:Person) WHERE EXISTS { (b)-[:KNOWS]->(:Person) } "
    "OR COUNT { (p)<-[:BOUGHT]-(:Person) } > 2 RETURN a.id AS a, b.id AS b, p.id AS p",
    "MATCH (a:Person)-[:BOUGHT]->(p)<-[:BOUGHT]-(b:Person) WHERE COUNT { (a)-[:KNOWS]->(b) } = 1 "
    "AND toUpper(b.nick) STARTS WITH 'B' RETURN a.id AS a, b.id AS b, p.id AS p",
    # nodes held as values, not bindings
    "MATCH (a:Person) WITH collect(a) AS people UNWIND people + people AS x WITH x "
    "WHERE x.age > 22 RETURN x.id AS x",
]


@pytest.mark.parametrize("query", ROWS)
def test_rows_are_those_of_the_plain_roads(people, query):
    params = {"k": 7}
    got = exact_rows(people.cypher(query, params=params), ordered=True)
    assert got == exact_rows(people.cypher(query, params=params, streaming=False), ordered=True)
    assert sorted(got, key=repr) == exact_rows(
        people.cypher(query, params=params, disable_optimizer=True))
    assert got == exact_rows(people.cypher(unremembered(query), params=params), ordered=True)


FAILURES = [
    # the failing part first: b = 3 divides by zero
    ("MATCH (a:Person)-[:BOUGHT]->(p)<-[:BOUGHT]-(b:Person) WHERE 10 / (b.id - 3) > 0 "
     "AND a.id > 100 RETURN a.id AS a", True),
    # AND stops at the false part before it, for every row
    ("MATCH (a:Person)-[:BOUGHT]->(p)<-[:BOUGHT]-(b:Person) WHERE a.id > 100 "
     "AND 10 / (b.id - 3) > 0 RETURN a.id AS a", False),
    # OR goes on where the part before it is false
    ("MATCH (a:Person)-[:BOUGHT]->(p)<-[:BOUGHT]-(b:Person) WHERE a.id = 1 "
     "OR 10 / (b.id - 3) > 0 RETURN a.id AS a", True),
    ("MATCH (a:Person)-[:BOUGHT]->(p)<-[:BOUGHT]-(b:Person) WHERE a.id > 0 "
     "OR 10 / (b.id - 3) > 0 RETURN a.id AS a", False),
    # the node that fails is never met
    ("MATCH (a:Person)-[:BOUGHT]->(p)<-[:BOUGHT]-(b:Person) WHERE 10 / (b.id - 9) > 0 "
     "RETURN a.id AS a, b.id AS b", False),
    # inside a subquery from one node: x = 3 divides by zero
    ("MATCH (a:Person)-[:BOUGHT]->(p)<-[:BOUGHT]-(b:Person) "
     "WHERE COUNT { (b)-[:KNOWS]->(x:Person) WHERE 10 / (x.id - 3) > 0 } > 0 RETURN a.id AS a", True),
    ("MATCH (a:Person)-[:BOUGHT]->(p)<-[:BOUGHT]-(b:Person) WHERE a.id > 100 "
     "AND COUNT { (b)-[:KNOWS]->(x:Person) WHERE 10 / (x.id - 3) > 0 } > 0 RETURN a.id AS a", False),
    # after the same node has passed on earlier rows, another fails
    ("MATCH (a:Person)-[:BOUGHT]->(p)<-[:BOUGHT]-(b:Person) WITH a, b "
     "WHERE 10 / (b.id - 3) > 0 RETURN a.id AS a, b.id AS b", True),
]


@pytest.mark.parametrize("query,fails", FAILURES)
def test_a_failing_part_fails_as_written(people, query, fails):
    if fails:
        message = cypher_failure(people, query)
        assert message == cypher_failure(people, unremembered(query))
        assert message == cypher_failure(people, query, streaming=False)
        assert message == cypher_failure(people, query, disable_optimizer=True)
    else:
        assert_rows_of_the_plain_roads(people, query)
        assert exact_rows(people.cypher(query)) == exact_rows(people.cypher(unremembered(query)))


def test_a_failing_node_fails_again_on_a_later_row(people):
    # b = 3 fails each time it is met: the second statement over the same graph fails alike,
    # and one whose rows never reach b = 3 passes.
    query = ("MATCH (a:Person)-[:BOUGHT]->(p)<-[:BOUGHT]-(b:Person) WHERE a.id >= $from "
             "AND 10 / (b.id - 3) > 0 RETURN a.id AS a, b.id AS b")
    first = cypher_failure(people, query, params={"from": 1})
    assert first == cypher_failure(people, query, params={"from": 1})
    assert people.cypher(query, params={"from": 9}).to_list() == []


def test_rows_past_the_trial_of_a_scan_are_judged_alike():
    # A scan binds each node once: the memo gives up after its trial of judgements, in the middle
    # of the rows, and the rows after it are judged by the plain evaluation; the later half meets
    # nodes again (a second relationship each), once the memo has stopped remembering.
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 6000) AS i CREATE (:P {id: i, k: i % 7})-[:R]->(:Q {id: i})")
    g.cypher("MATCH (p:P)-[:R]->(q:Q) WHERE p.id > 3000 CREATE (p)-[:R]->(q)")
    query = ("MATCH (p:P)-[:R]->(q:Q) WHERE p.k + 1 > 3 AND (q.id % 5 <> 0 OR p.k = 6) "
             "RETURN p.k AS k, count(*) AS n, sum(q.id) AS s")
    assert_rows_of_the_plain_roads(g, query)
    assert exact_rows(g.cypher(query), ordered=True) == exact_rows(g.cypher(unremembered(query)),
                                                                   ordered=True)


def test_rand_is_drawn_for_each_row():
    # Forty rows per far node: a draw remembered per node would keep all or none of each.
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 40) AS i CREATE (:A {id: i})-[:R]->(:Hub {id: i})")
    g.cypher("UNWIND range(1, 8) AS j CREATE (:B {id: j})")
    g.cypher("MATCH (h:Hub), (b:B) CREATE (h)<-[:S]-(b)")
    rows = g.cypher("MATCH (a:A)-[:R]->(h:Hub)<-[:S]-(b:B) WHERE b.id * 0 + rand() < 0.5 "
                    "RETURN b.id AS b, count(*) AS n").to_list()
    counts = [r["n"] for r in rows]
    assert any(0 < n < 40 for n in counts), counts


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
@pytest.mark.parametrize("options", [{}, {"streaming": False}, {"disable_optimizer": True}])
def test_a_statement_that_sets_what_it_filters_on(tmp_path_factory, storage, options):
    # Each node's age goes up once per KNOWS into it (2 -> 3 twice, 4 twice, 4's null from 0)
    # before the WHERE reads it.
    g = graph_on(storage, tmp_path_factory, build_people)
    rows = g.cypher("MATCH (a:Person)-[:KNOWS]->(b:Person) SET b.age = coalesce(b.age, 0) + 1 "
                    "WITH a, b WHERE b.age % 2 = 0 RETURN a.id AS a, b.id AS b, b.age AS age",
                    **options).to_list()
    assert sorted((r["a"], r["b"], r["age"]) for r in rows) == [
        (1, 2, 24), (3, 4, 2), (4, 4, 2), (4, 5, 26), (6, 1, 22), (7, 2, 24), (8, 7, 28)]
