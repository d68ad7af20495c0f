"""SHOW statements through KnowledgeGraph.cypher(): listings a user reads as ordinary results."""

import pytest

import tovlex


def test_show_lists_functions_and_the_indexes_a_graph_holds():
    g = tovlex.KnowledgeGraph()

    functions = g.cypher("SHOW FUNCTIONS YIELD name AS fn, aliases")
    assert functions.columns == ["fn", "aliases"]
    rows = functions.to_list()
    names = [r["fn"] for r in rows]
    assert len(rows) == 127
    assert names == sorted(names, key=lambda n: n.encode())
    by_name = {r["fn"]: r["aliases"] for r in rows}
    assert by_name["toUpper"] == ["toUpperCase"]
    assert by_name["abs"] == []

    with pytest.raises(tovlex.CypherExecutionError, match="does not yield 'arity'"):
        g.cypher("SHOW FUNCTIONS YIELD arity")

    assert g.cypher("SHOW INDEXES").to_list() == []
    g.cypher("CREATE (:Person {name: 'Ann', age: 30})")
    g.cypher("CREATE INDEX FOR (p:Person) ON (p.name)")
    g.cypher("CREATE RANGE INDEX FOR (p:Person) ON (p.age)")
    assert g.cypher("SHOW INDEXES").to_list() == [
        {"name": "Person.age", "type": "RANGE", "entityType": "NODE",
         "labelsOrTypes": ["Person"], "properties": ["age"], "state": "ONLINE",
         "stale": None, "delta": None, "unembedded": None},
        {"name": "Person.name", "type": "PROPERTY", "entityType": "NODE",
         "labelsOrTypes": ["Person"], "properties": ["name"], "state": "ONLINE",
         "stale": None, "delta": None, "unembedded": None},
    ]
    assert g.cypher("SHOW ONTOLOGY").to_list() == []
