"""Graphs built from a records document: node groups, connection groups, the three endpoint
policies, the JSON-to-value conversion and the refusals of a badly shaped document."""

import json

import pytest

import tovlex
from tovlex import tovlex as native

PEOPLE = {"type": "Person", "id_field": "pid", "title_field": "name",
          "records": [{"pid": 1, "name": "Ann", "age": 30}, {"pid": 2, "name": "Bob"}]}
KNOWS = {"type": "KNOWS", "source_type": "Person", "source_id_field": "from",
         "target_type": "Person", "target_id_field": "to",
         "records": [{"from": 1, "to": 2, "since": 2020, "note": None},
                     {"from": 1, "to": 9, "since": 2021}]}


def build(doc, **kw):
    return native.from_records_native(json.dumps(doc), **kw)


def rows(g, query):
    return g.cypher(query).to_list()


def edges(g):
    return rows(g, "MATCH (a)-[r:KNOWS]->(b) RETURN a.id AS a, b.id AS b, r.since AS since "
                   "ORDER BY a, b")


@pytest.mark.parametrize("policy, people, known", [
    # vivify: the missing endpoint becomes a provisional Person
    ("vivify", [1, 2, 9], [{"a": 1, "b": 2, "since": 2020}, {"a": 1, "b": 9, "since": 2021}]),
    # drop: the connection to the missing node is skipped
    ("drop", [1, 2], [{"a": 1, "b": 2, "since": 2020}]),
])
def test_policies_build_the_graph(policy, people, known):
    g = build({"nodes": [PEOPLE], "connections": [KNOWS], "on_missing_endpoint": policy})
    assert [r["id"] for r in rows(g, "MATCH (p:Person) RETURN p.id AS id ORDER BY id")] == people
    assert edges(g) == known
    assert rows(g, "MATCH (p:Person {id: 1}) RETURN p.title AS t, p.age AS age") == [
        {"t": "Ann", "age": 30}]
    # A null cell and the id fields never become relationship properties.
    [r] = rows(g, "MATCH ()-[r:KNOWS]->({id: 2}) RETURN keys(r) AS k")
    assert "since" in r["k"] and not {"note", "from", "to"} & set(r["k"])


def test_the_keyword_policy_replaces_the_documents_own():
    doc = {"nodes": [PEOPLE], "connections": [KNOWS], "on_missing_endpoint": "vivify"}
    assert len(edges(build(doc, on_missing_endpoint="drop"))) == 1


@pytest.mark.parametrize("records, message", [
    ([{"from": 1, "to": 2}, {"from": 1, "to": 9}],
     "from_records: connections[0].records[1]: target endpoint Person(9) does not exist"),
    ([{"from": None, "to": 99}],
     "from_records: connections[0].records[0]: source endpoint id field 'from' is null"),
    ([{"to": 2}],
     "from_records: connections[0].records[0]: source endpoint id field 'from' is null"),
])
def test_error_policy_refuses_a_missing_endpoint(records, message):
    doc = {"nodes": [PEOPLE], "connections": [dict(KNOWS, records=records)],
           "on_missing_endpoint": "error"}
    with pytest.raises(ValueError) as err:
        build(doc)
    assert str(err.value) == message
    # all endpoints present: the same document goes through
    ok = dict(doc, connections=[dict(KNOWS, records=[{"from": 1, "to": 2}])])
    assert edges(build(ok)) == [{"a": 1, "b": 2, "since": None}]


def test_error_policy_counts_records_per_target_type():
    doc = {"nodes": [PEOPLE, {"type": "City", "id_field": "cid", "records": [{"cid": 7}]}],
           "connections": [{"type": "SEES", "source_type": "Person", "source_id_field": "from",
                            "target_type": ["City", "Person"], "target_id_field": "to",
                            "records": [{"from": 1, "to": 2}, {"from": 1, "to": 7},
                                        {"from": 2, "to": 8}]}],
           "on_missing_endpoint": "error"}
    with pytest.raises(ValueError) as err:
        build(doc)
    # 8 is held by no target type, so its record goes to City, the first, as its second record
    assert str(err.value) == (
        "from_records: connections[0].records[1]: target endpoint City(8) does not exist")
    doc["connections"][0]["records"].pop()
    g = build(doc)
    assert rows(g, "MATCH (a)-[:SEES]->(b) RETURN labels(b)[0] AS t, b.id AS id ORDER BY id") == [
        {"t": "Person", "id": 2}, {"t": "City", "id": 7}]


def test_target_type_column_and_labels():
    doc = {"nodes": [dict(PEOPLE, labels=["Agent", "Human"]),
                     {"type": "City", "id_field": "cid", "records": [{"cid": 2}], "labels": None}],
           "connections": [{"type": "AT", "source_type": "Person", "source_id_field": "from",
                            "target_type": ["Person", "City"], "target_type_column": "kind",
                            "target_id_field": "to",
                            "records": [{"from": 1, "to": 2, "kind": "City"}]}]}
    g = build(doc)
    assert rows(g, "MATCH (:Person)-[r:AT]->(c) RETURN labels(c) AS l, r.kind AS kind") == [
        {"l": ["City"], "kind": "City"}]
    assert rows(g, "MATCH (p:Agent:Human) RETURN count(p) AS n") == [{"n": 2}]


def test_values_convert_from_json():
    text = ('{"nodes": [{"type": "T", "id_field": "id", "records": ['
            '{"id": 1, "big": 9223372036854775807, "bigger": 9223372036854775808, '
            '"f": 1.0, "m": {"z": 1, "a": [true, null, "x"]}}]}]}')
    g = native.from_records_native(text)
    [r] = rows(g, "MATCH (t:T) RETURN t.big AS big, t.bigger AS bigger, t.f AS f, t.m AS m")
    assert r["big"] == 9223372036854775807 and isinstance(r["big"], int)
    assert r["bigger"] == 9223372036854775808.0 and isinstance(r["bigger"], float)
    assert r["f"] == 1.0 and isinstance(r["f"], float)
    assert r["m"] == {"a": [True, None, "x"], "z": 1}
    assert list(r["m"]) == ["a", "z"]


def test_empty_documents_are_valid():
    for doc in ({}, {"nodes": [], "connections": []}):
        g = build(doc)
        assert rows(g, "MATCH (n) RETURN count(n) AS n") == [{"n": 0}]


@pytest.mark.parametrize("doc, message", [
    ({"node": []}, "from_records: unknown key 'node'. Did you mean 'nodes'?"),
    ({"zzz": 1, "nodes": []}, "from_records: unknown key 'zzz'. Accepted keys: 'nodes', "
                              "'connections', 'on_missing_endpoint'."),
    # the first unknown key in byte order, whatever the order in the text
    ({"yyyyyy": 1, "bbbbbb": 2},
     "from_records: unknown key 'bbbbbb'. Accepted keys: 'nodes', 'connections', "
     "'on_missing_endpoint'."),
    ({"on_missing_endpoint": "Error"}, "from_records: unknown on_missing_endpoint mode 'Error'; "
                                       "expected 'vivify', 'drop', or 'error'"),
    ({"on_missing_endpoint": None},
     "from_records: 'on_missing_endpoint' must be 'vivify', 'drop', or 'error'"),
    ({"nodes": [{"type": "T", "records": []}]},
     "from_records: nodes[0]: missing required string field 'id_field'"),
    ({"nodes": [{"type": "T", "id_field": "id", "record": []}]},
     "from_records: nodes[0]: unknown key 'record'. Did you mean 'records'?"),
    ({"nodes": [{"type": "T", "id_field": "id", "labels": ["A", 1], "records": []}]},
     "from_records: nodes[0]: 'labels' must be an array of strings"),
    ({"nodes": [{"type": "T", "id_field": "id", "records": {}}]},
     "from_records: nodes[0]: 'records' must be an array"),
    ({"nodes": [{"type": "T", "id_field": "id", "records": [1]}]},
     "from_records: nodes[0]: every record must be a JSON object"),
    ({"connections": [dict(KNOWS, target_type=[])]},
     "from_records: connections[0]: 'target_type' names no node type"),
    ({"connections": [dict(KNOWS, target_type=["Person", 3])]},
     "from_records: connections[0]: 'target_type' must be a string or an array of strings"),
    ({"connections": [dict(KNOWS, target_type=None)]},
     "from_records: connections[0]: missing required string field 'target_type'"),
    ({"connections": [dict(KNOWS, target_type_column="kind")]},
     "from_records: connections[0]: record has no string 'kind' \u2014 'target_type_column' "
     "names the field holding each record's target type"),
    ({"connections": [dict(KNOWS, target_type_column="since")]},
     "from_records: connections[0]: record has no string 'since' \u2014 'target_type_column' "
     "names the field holding each record's target type"),
    ({"connections": [dict(KNOWS, target_type_column="k",
                           records=[{"from": 1, "to": 2, "k": "City"}])]},
     "from_records: connections[0]: record names target type 'City', which is not in "
     "'target_type' (Person)"),
])
def test_bad_documents_are_refused_with_their_message(doc, message):
    with pytest.raises(ValueError) as err:
        build(doc)
    assert str(err.value) == message


def test_text_that_is_not_a_json_object():
    with pytest.raises(ValueError, match="^invalid JSON: "):
        native.from_records_native("{nodes")
    with pytest.raises(ValueError, match="^from_records: top-level JSON must be an object$"):
        native.from_records_native("[]")


def test_storage_modes():
    doc = {"nodes": [PEOPLE]}
    # An empty storage text is a memory graph.
    assert rows(build(doc, storage=""), "MATCH (p:Person) RETURN count(p) AS c") == [{"c": 2}]
    with pytest.raises(ValueError) as err:
        build(doc, storage="Memory")
    assert str(err.value) == ("Unknown storage mode 'Memory'. Expected 'memory', 'mapped', "
                              "or 'disk'.")
    with pytest.raises(ValueError) as err:
        build(doc, storage="disk")
    assert str(err.value) == "storage mode 'disk' requires a directory path"
    # The document is judged before the storage text.
    with pytest.raises(ValueError, match="^from_records: top-level JSON must be an object$"):
        native.from_records_native("[]", storage="nowhere")


def test_a_disk_graph_from_records(tmp_path):
    g = build({"nodes": [PEOPLE]}, storage="disk", path=str(tmp_path / "g"))
    assert (tmp_path / "g").is_dir()
    assert rows(g, "MATCH (p:Person) RETURN p.id AS id ORDER BY id") == [{"id": 1}, {"id": 2}]
