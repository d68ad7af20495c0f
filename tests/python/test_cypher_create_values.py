"""Property values of CREATE read from the row: each binding kind gives the value a RETURN of
the same expression gives (CREATE reads `v.p` without an evaluation context of its own)."""
import pandas as pd
import pytest

import tovlex


@pytest.fixture
def graph():
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"pid": [1], "label": ["Ann"], "x": [2.5]}), "A", "pid", "label")
    g.cypher("CREATE (:B {id: 7, title: 'Bo', s: 'text'})")
    g.cypher("MATCH (a:A), (b:B) CREATE (a)-[:R {w: 3}]->(b)")
    return g


MATCH = ("MATCH (a:A)-[r:R]->(b:B) WITH a, r, b, a AS a2, {m: 1, n: null} AS mp, "
         "[1, 2] AS lst, 'abc' AS str")


@pytest.mark.parametrize("expression", [
    "a.x", "a.pid", "a.label", "a.id", "a.title", "a.nope",  # node binding, type aliases
    "b.s", "b.name", "b.type",                                # built-ins of a node
    "r.w", "r.nope",                                          # relationship binding
    "a2.x",                                                   # a node passed on by WITH
    "mp.m", "mp.n", "mp.nope",                                # a map value
    "str.length",                                             # a value that is no container
])
def test_create_reads_the_value_return_reads(graph, expression):
    want = graph.cypher(f"{MATCH} RETURN {expression} AS v").to_list()
    graph.cypher(f"{MATCH} CREATE (:C {{id: 1, v: {expression}}})")
    got = graph.cypher("MATCH (c:C) RETURN c.v AS v").to_list()
    assert got == want


def test_unwind_rows_create_one_node_each_with_their_cells():
    g = tovlex.KnowledgeGraph()
    # Rows of differing shapes move a name to other positions of their maps.
    rows = [{"id": 1, "a": "x", "b": None}, {"id": 2, "a": None, "b": 2.5}, {"id": 3},
            {"0": 0, "aa": 1, "b": "shifted", "id": 4}, {"id": 5, "a": [1]}, {"b": True, "id": 6}]
    g.cypher("UNWIND $rows AS r CREATE (:T {id: r.id, a: r.a, b: r.b})", params={"rows": rows})
    got = g.cypher("MATCH (n:T) RETURN n.id AS id, n.a AS a, n.b AS b ORDER BY id").to_list()
    assert got == [{"id": 1, "a": "x", "b": None}, {"id": 2, "a": None, "b": 2.5},
                   {"id": 3, "a": None, "b": None}, {"id": 4, "a": None, "b": "shifted"},
                   {"id": 5, "a": [1], "b": None}, {"id": 6, "a": None, "b": True}]
