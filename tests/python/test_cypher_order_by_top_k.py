"""RETURN ... ORDER BY ... LIMIT k: the bounded top-k plan answers exactly as the plain plan."""

import pytest

import tovlex

OFF = ["fuse_order_by_top_k"]


@pytest.fixture
def people():
    g = tovlex.KnowledgeGraph()
    g.cypher(
        "CREATE (:Person {name: 'Cid', age: 41}), (:Person {name: 'Ann', age: 30}), "
        "(:Person {name: 'Bob', age: 30}), (:Person {name: 'Eve'}), (:City {name: 'Oslo'})")
    return g


@pytest.mark.parametrize("query", [
    "MATCH (n:Person) RETURN n.name AS name, n.age AS age ORDER BY age DESC LIMIT 3",
    "MATCH (n:Person) RETURN n.name AS name ORDER BY n.age NULLS FIRST, name DESC LIMIT 2",
    "MATCH (n:Person) RETURN n.name, n.age ORDER BY n.age DESC NULLS LAST LIMIT 10",
    "MATCH (n) RETURN n.name AS name ORDER BY n.age LIMIT 1",
    "UNWIND range(1, 50) AS x RETURN x % 5 AS m, x ORDER BY m DESC LIMIT 7",
    "MATCH (n:Person) RETURN n.age AS age ORDER BY age + 1 LIMIT 2",
])
def test_fused_plan_gives_the_plain_answer(people, query):
    fused = people.cypher(query)
    plain = people.cypher(query, disabled_passes=OFF)
    assert fused.columns == plain.columns
    assert fused.to_list() == plain.to_list()


def test_explain_names_the_fused_step_and_the_pass(people):
    query = "MATCH (n:Person) RETURN n.name AS name ORDER BY name LIMIT 2"
    ops = [row["operation"] for row in people.cypher("EXPLAIN " + query).to_list()]
    assert any("FusedOrderByTopK" in op for op in ops), ops
    plain_ops = [row["operation"] for row in
                 people.cypher("EXPLAIN " + query, disabled_passes=OFF).to_list()]
    assert not any("FusedOrderByTopK" in op for op in plain_ops), plain_ops
