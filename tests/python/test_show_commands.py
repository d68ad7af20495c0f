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
    # A range index comes with the equality index of its property.
    assert g.cypher("SHOW INDEXES").to_list() == [
        {"name": "Person.age", "type": "PROPERTY", "entityType": "NODE",
         "labelsOrTypes": ["Person"], "properties": ["age"], "state": "ONLINE",
         "stale": None, "delta": None, "unembedded": None},
        {"name": "Person.age", "type": "RANGE", "entityType": "NODE",
         "labelsOrTypes": ["Person"], "properties": ["age"], "state": "ONLINE",
         "stale": None, "delta": None, "unembedded": None},
        {"name": "Person.name", "type": "PROPERTY", "entityType": "NODE",
         "labelsOrTypes": ["Person"], "properties": ["name"], "state": "ONLINE",
         "stale": None, "delta": None, "unembedded": None},
    ]
    assert g.cypher("SHOW ONTOLOGY").to_list() == []


def test_show_procedures_lists_the_catalogue_with_modes_and_signatures():
    g = tovlex.KnowledgeGraph()
    view = g.cypher("SHOW PROCEDURES")
    assert view.columns == ["name", "description", "mode", "worksOnSystem"]
    rows = view.to_list()
    assert len(rows) == 100
    assert [r["name"] for r in rows] == [
        r["name"] for r in g.cypher("CALL list_procedures() YIELD name").to_list()]
    assert all(r["worksOnSystem"] is False for r in rows)
    mode = {r["name"]: r["mode"] for r in rows}
    assert {n: mode[n] for n in ["table.upsert", "db.node_embeddings.set", "db.cdc.enable",
                                 "db.text_index.build", "pagerank", "db.labels",
                                 "db.node_embeddings.list"]} == {
        "table.upsert": "WRITE", "db.node_embeddings.set": "WRITE", "db.cdc.enable": "SCHEMA",
        "db.text_index.build": "SCHEMA", "pagerank": "READ", "db.labels": "READ",
        "db.node_embeddings.list": "READ"}

    signed = g.cypher("SHOW PROCEDURES YIELD name AS n, signature").to_list()
    assert {r["n"]: r["signature"] for r in signed}["pagerank"] == (
        "pagerank(config = {} :: MAP?) :: (node :: ANY?, score :: ANY?)")
    with pytest.raises(tovlex.CypherExecutionError) as info:
        g.cypher("SHOW PROCEDURES YIELD arity")
    assert str(info.value) == (
        "Cypher execution error: SHOW PROCEDURES does not yield 'arity'. Available: name, "
        "description, mode, worksOnSystem, signature")
