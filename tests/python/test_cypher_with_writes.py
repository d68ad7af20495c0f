"""A node passed on by WITH and then changed in the same statement reads as it is after the change.

The node value (`c`) and its properties (`c.x`) of one row must agree, and a WITH between the match
and the write must not change what RETURN gives.
"""
import pytest

import tovlex


def fresh():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:T {id: 1, x: 1}), (:T {id: 2, x: 1})")
    return g


@pytest.mark.parametrize(
    "with_form, plain_form",
    [
        ("MATCH (c:T {id: 1}) WITH c, 0 AS z SET c.x = 2 RETURN c.x AS x, c",
         "MATCH (c:T {id: 1}) SET c.x = 2 RETURN c.x AS x, c"),
        ("MATCH (c:T {id: 1}) WITH DISTINCT c, 7 AS z SET c.x = 3 RETURN c.x AS x, c",
         "MATCH (c:T {id: 1}) SET c.x = 3 RETURN c.x AS x, c"),
        ("MATCH (c:T {id: 1}) WITH c, 0 AS z SET c.y = 'new' REMOVE c.x RETURN c.x AS x, c",
         "MATCH (c:T {id: 1}) SET c.y = 'new' REMOVE c.x RETURN c.x AS x, c"),
        ("MATCH (c:T {id: 1}) WITH c, 0 AS z DELETE c RETURN c.x AS x, c",
         "MATCH (c:T {id: 1}) DELETE c RETURN c.x AS x, c"),
        ("MATCH (c:T) WITH c, c.id AS k ORDER BY k SET c.x = k * 10 RETURN k, c.x AS x, c",
         "MATCH (c:T) WITH c ORDER BY c.id SET c.x = c.id * 10 RETURN c.id AS k, c.x AS x, c"),
    ],
)
def test_node_changed_after_with_reads_as_changed(with_form, plain_form):
    got = fresh().cypher(with_form).to_list()
    want = fresh().cypher(plain_form).to_list()
    assert got == want
    for row in got:
        node = row["c"]
        assert node["properties"].get("x") == row["x"]


def test_read_only_with_keeps_its_node_values():
    g = fresh()
    rows = g.cypher("MATCH (c:T) WITH c, c.id AS k RETURN k, c.x AS x, c ORDER BY k").to_list()
    assert [(r["k"], r["x"], r["c"]["properties"]["x"]) for r in rows] == [(1, 1, 1), (2, 1, 1)]
