"""A write statement that fails at any clause leaves the graph as it was: its nodes, relationships,
properties, labels and what queries find through them; earlier result views keep their snapshot;
EXPLAIN of a write writes nothing."""

import pytest

import tovlex

# Every observable part of the graph, in a fixed order.
STATE_QUERIES = [
    "MATCH (n) RETURN labels(n) AS l, properties(n) AS p ORDER BY n.name, n.v",
    "MATCH (a)-[r]->(b) RETURN a.name AS a, type(r) AS t, properties(r) AS p, b.name AS b "
    "ORDER BY a, t, b",
    "MATCH (n:Person {name: 'Ann'}) RETURN n.age AS age",
    "MATCH (n:Admin) RETURN n.name AS name ORDER BY name",
    "MATCH (n:Person) WHERE n.age > 26 RETURN n.name AS name ORDER BY name",
]


def state(g):
    return [g.cypher(q).to_list() for q in STATE_QUERIES]


@pytest.fixture
def g():
    g = tovlex.KnowledgeGraph()
    g.cypher(
        "CREATE (a:Person:Admin {name: 'Ann', age: 30})-[:KNOWS {since: 2010}]->"
        "(b:Person {name: 'Bob', age: 25}), (b)-[:WORKS_AT]->(:Company {name: 'Acme'})")
    return g


@pytest.mark.parametrize("query", [
    # fails in its first clause, after the first pattern was written
    "CREATE (:Person {name: 'Eve', age: 20}), (:Person {name: 'Fay', age: 1 / 0})",
    "CREATE (:Tag {v: 1})-[:TAGS]->(:Tag {v: 1 / 0})",
    # fails in a middle clause
    "MATCH (a:Person)-[r:KNOWS]->(b) DELETE r WITH count(*) AS c "
    "WITH c / (c - c) AS bad CREATE (:Tag {v: bad})",
    "CREATE (:Person:Admin {name: 'Eve', age: 40}) WITH 1 AS x "
    "MATCH (p:Person) WITH p, x RETURN p.age / (x - 1)",
    # fails in its last clause
    "CREATE (:Tag {v: 1}) WITH 1 AS x MATCH (c:Company) DELETE c",
    "MATCH (a:Person {name: 'Ann'}) DETACH DELETE a WITH 1 AS one RETURN one / (one - 1)",
    "FOREACH (i IN [1, 2] | CREATE (:Tag {v: i})) WITH 1 AS x RETURN x / (x - 1)",
])
def test_failed_write_changes_nothing(g, query):
    before = state(g)
    stats = g.last_mutation_stats
    with pytest.raises(tovlex.KgError):
        g.cypher(query)
    assert state(g) == before
    assert g.last_mutation_stats == stats


def test_graph_takes_writes_after_a_rollback(g):
    with pytest.raises(tovlex.KgError):
        g.cypher("MATCH (a:Person {name: 'Ann'}) DETACH DELETE a WITH 1 AS x RETURN x / (x - 1)")
    g.cypher("MATCH (a:Person {name: 'Ann'}) CREATE (a)-[:OWNS]->(:Tag {v: 7})")
    assert g.cypher("MATCH (:Person {name: 'Ann'})-[:OWNS]->(t:Tag) RETURN t.v AS v")[0]["v"] == 7
    assert g.last_mutation_stats["nodes_created"] == 1


def test_result_view_keeps_its_snapshot_through_a_write_and_a_rollback(g):
    view = g.cypher("MATCH (n:Person) RETURN n.name AS name ORDER BY name")
    g.cypher("MATCH (b:Person {name: 'Bob'}) DETACH DELETE b")
    with pytest.raises(tovlex.KgError):
        g.cypher("MATCH (n) DETACH DELETE n WITH 1 AS x RETURN x / (x - 1)")
    assert [r["name"] for r in view] == ["Ann", "Bob"]
    assert [r["name"] for r in g.cypher("MATCH (n:Person) RETURN n.name AS name")] == ["Ann"]


def test_explain_of_a_create_creates_nothing(g):
    before = state(g)
    g.cypher("EXPLAIN CREATE (:Tag {v: 1})-[:R]->(:Tag {v: 2})")
    assert state(g) == before
