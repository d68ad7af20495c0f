"""The schema procedures of CALL: type and key listings, index and constraint listings, the typed
schemas, the schema graph and the statistics procedures."""

import pytest

import tovlex


@pytest.fixture
def g():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (p:Person {name: 'Ann', age: 30, score: 1.5})-[:WORKS_AT {since: 2020}]->"
             "(:Company {name: 'Acme'})")
    g.cypher("CREATE (:City {name: 'Oslo'})-[:HOME_OF]->(:Person {name: 'Bo', age: 41})")
    return g


def rows(g, query):
    return g.cypher(query).to_list()


def test_an_empty_graph_lists_nothing_but_its_one_row_summaries():
    g = tovlex.KnowledgeGraph()
    for name in ["db.labels", "db.relationshipTypes", "db.propertyKeys", "db.indexes",
                 "db.constraints", "db.schema", "db.schema.nodeTypeProperties",
                 "db.schema.relTypeProperties", "apoc.meta.nodeTypeProperties",
                 "apoc.meta.relTypeProperties"]:
        assert rows(g, f"CALL {name}()") == [], name
    assert rows(g, "CALL db.schema.visualization()") == [{"nodes": [], "relationships": []}]
    assert rows(g, "CALL db.graph_stats()") == [
        {"node_count": 0, "edge_count": 0, "label_count": 0, "relationship_type_count": 0}]


def test_internal_types_stay_out_of_labels_and_counts():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:TovlexSkill {name: 's'}), (:TovlexRecipe {name: 'r'})")
    assert rows(g, "CALL db.labels()") == []
    assert rows(g, "CALL db.graph_stats() YIELD label_count") == [{"label_count": 0}]
    assert g.node_types == []
    g.cypher("CREATE (:TovlexSkills {name: 'mine'})")
    assert rows(g, "CALL db.labels() YIELD label AS l, label AS m") == [
        {"l": "TovlexSkills", "m": "TovlexSkills"}]
    assert g.node_types == ["TovlexSkills"]
    assert g.session().node_types == ["TovlexSkills"]


def test_listings_of_types_keys_and_stats(g):
    assert [r["label"] for r in rows(g, "CALL db.labels()")] == ["City", "Company", "Person"]
    assert [r["relationshipType"] for r in rows(g, "CALL db.relationshipTypes()")] == [
        "HOME_OF", "WORKS_AT"]
    assert [r["propertyKey"] for r in rows(g, "CALL db.propertyKeys()")] == [
        "age", "name", "score", "since"]
    assert rows(g, "CALL db.graph_stats()") == [
        {"node_count": 4, "edge_count": 2, "label_count": 3, "relationship_type_count": 2}]
    assert rows(g, "CALL db.schema() YIELD nodeType, properties WHERE nodeType = 'Person'") == [
        {"nodeType": "Person", "properties": ["age", "name", "score"]}]
    g.cypher("CREATE INDEX FOR (n:Person) ON (n.name)")
    g.cypher("CREATE CONSTRAINT FOR (n:City) REQUIRE n.name IS UNIQUE")
    assert [(r["name"], r["type"]) for r in rows(g, "CALL db.indexes()")] == [
        ("Person.name", "PROPERTY")]
    assert rows(g, "CALL db.constraints() YIELD name, type, propertyType") == [
        {"name": "City.name", "type": "UNIQUENESS", "propertyType": None}]


def test_typed_schemas_report_clients_type_names(g):
    person = [r for r in rows(g, "CALL db.schema.nodeTypeProperties()")
              if r["nodeType"] == ":`Person`"]
    assert person == [
        {"nodeType": ":`Person`", "nodeLabels": ["Person"], "propertyName": name,
         "propertyTypes": [kind], "mandatory": False}
        for name, kind in [("age", "Long"), ("name", "String"), ("score", "Double")]]
    apoc = rows(g, "CALL apoc.meta.nodeTypeProperties() YIELD nodeType, propertyObservations, "
                   "totalObservations WHERE nodeType = ':`City`'")
    assert apoc == [{"nodeType": ":`City`", "propertyObservations": 1, "totalObservations": 1}]

    assert rows(g, "CALL db.schema.relTypeProperties() YIELD relType, propertyName") == [
        {"relType": ":`HOME_OF`", "propertyName": None},
        {"relType": ":`WORKS_AT`", "propertyName": "since"}]
    g.cypher("MATCH (c:City), (p:Person {name: 'Ann'}) CREATE (p)-[:HOME_OF]->(c)")
    pairs = [(r["sourceNodeLabels"], r["targetNodeLabels"])
             for r in rows(g, "CALL apoc.meta.relTypeProperties() YIELD relType, "
                              "sourceNodeLabels, targetNodeLabels WHERE relType = ':`HOME_OF`'")]
    assert pairs == [(["City"], ["City"]), (["City"], ["Person"]), (["Person"], ["City"]),
                     (["Person"], ["Person"])]


def test_schema_visualization_draws_types_and_their_connections(g):
    g.cypher("CREATE INDEX FOR (n:Person) ON (n.name)")
    g.cypher("CREATE CONSTRAINT FOR (n:City) REQUIRE n.name IS UNIQUE")
    [row] = rows(g, "CALL db.schema.visualization()")
    assert row["nodes"] == [
        {"id": 0, "labels": ["City"],
         "properties": {"constraints": ["City.name"], "indexes": [], "name": "City"}},
        {"id": 1, "labels": ["Company"],
         "properties": {"constraints": [], "indexes": [], "name": "Company"}},
        {"id": 2, "labels": ["Person"],
         "properties": {"constraints": [], "indexes": ["Person.name"], "name": "Person"}},
    ]
    assert row["relationships"] == [
        {"id": 0, "start": 0, "end": 2, "type": "HOME_OF", "properties": {}},
        {"id": 1, "start": 2, "end": 1, "type": "WORKS_AT", "properties": {}},
    ]


@pytest.mark.parametrize("values, stats, uniqueness", [
    ("[1, 1.0, '1']", (3, 0, 3), (True, 0, 3)),
    ("[1, 1, null]", (2, 1, 1), (False, 1, 1)),
    ("[]", (0, 0, 0), (False, 0, 0)),
])
def test_property_statistics(values, stats, uniqueness):
    g = tovlex.KnowledgeGraph()
    g.cypher(f"UNWIND {values} AS v CREATE (:T {{v: v}})")
    params = "{node_type: 'T', property: 'v'}"
    [s] = rows(g, f"CALL db.property_stats({params})")
    assert (s["value_count"], s["null_count"], s["distinct_count"]) == stats
    [u] = rows(g, f"CALL db.property_uniqueness({params})")
    assert (u["is_unique"], u["violation_count"], u["distinct_count"]) == uniqueness


@pytest.mark.parametrize("query, message", [
    ("CALL db.property_uniqueness({node_type: 'T'})",
     "db.property_uniqueness() requires a `property` string param"),
    ("CALL db.property_stats({node_type: 3, property: 'v'})",
     "db.property_stats() requires a `node_type` string param"),
])
def test_statistics_refuse_missing_parameters(query, message):
    g = tovlex.KnowledgeGraph()
    with pytest.raises(tovlex.CypherExecutionError) as info:
        g.cypher(query)
    assert str(info.value) == "Cypher execution error: " + message
