"""Records documents: the endpoint modes on one missing target, target lookup over several
types, and labels reaching nodes of earlier loads."""

import json

import pytest

from tovlex import tovlex as native

DOC = {"nodes": [{"type": "P", "id_field": "id", "records": [{"id": 1}]}],
       "connections": [{"type": "R", "source_type": "P", "source_id_field": "s",
                        "target_type": "P", "target_id_field": "t",
                        "records": [{"s": 1, "t": 2}]}]}


def build(doc, **kw):
    return native.from_records_native(json.dumps(doc), **kw)


def rows(g, query):
    return g.cypher(query).to_list()


@pytest.mark.parametrize("mode, nodes, edges", [("drop", 1, 0), (None, 2, 1), ("vivify", 2, 1)])
def test_missing_target_under_each_mode(mode, nodes, edges):
    g = build(DOC, **({"on_missing_endpoint": mode} if mode else {}))
    assert rows(g, "MATCH (n) RETURN count(n) AS n") == [{"n": nodes}]
    assert rows(g, "MATCH ()-[r]->() RETURN count(r) AS n") == [{"n": edges}]
    if edges:
        # The stand-in for P(2) is marked provisional.
        assert rows(g, "MATCH (p:P {id: 2}) RETURN p._provisional AS v") == [{"v": True}]


def test_error_mode_names_the_missing_target():
    with pytest.raises(ValueError) as err:
        build(DOC, on_missing_endpoint="error")
    assert str(err.value) == (
        "from_records: connections[0].records[0]: target endpoint P(2) does not exist")


def test_id_held_only_by_the_second_target_type_goes_there():
    doc = {"nodes": [{"type": "A", "id_field": "id", "records": [{"id": 1}]},
                     {"type": "B", "id_field": "id", "records": [{"id": 5}]}],
           "connections": [{"type": "R", "source_type": "A", "source_id_field": "s",
                            "target_type": ["A", "B"], "target_id_field": "t",
                            "records": [{"s": 1, "t": 5}]}]}
    g = build(doc, on_missing_endpoint="error")
    assert rows(g, "MATCH (:A)-[:R]->(b) RETURN labels(b) AS l, b.id AS id") == [
        {"l": ["B"], "id": 5}]


def test_labels_of_an_empty_group_reach_every_node_of_the_type():
    doc = {"nodes": [{"type": "P", "id_field": "id", "records": [{"id": 1}, {"id": 2}]},
                     {"type": "P", "id_field": "id", "records": [], "labels": ["X"]}]}
    g = build(doc)
    assert rows(g, "MATCH (p:X) RETURN count(p) AS n") == [{"n": 2}]
