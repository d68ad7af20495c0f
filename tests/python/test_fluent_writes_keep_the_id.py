"""The node id is no property the fluent writes may set: update(), calculate(store_as=...) and
add_properties() refuse "id" (and a type's id field) as SET n.id is refused, before anything is
written, so no second id shadows the node's own in node(), Cypher, exports or a reload."""
import pandas as pd
import pytest

import tovlex

STORAGES = ["memory", "mapped", "disk"]
IMMUTABLE = "Cannot SET node id \u2014 it is immutable"


def new_graph(storage, tmp_path):
    if storage == "memory":
        g = tovlex.KnowledgeGraph()
    else:
        g = tovlex.KnowledgeGraph(storage=storage, path=str(tmp_path / "g"))
    g.cypher("UNWIND range(1, 3) AS i CREATE (:P {id: i, x: i})")
    g.cypher("CREATE (:G {id: 10, a: 7})")
    g.cypher("MATCH (g:G), (p:P) CREATE (g)-[:HAS]->(p)")
    g.add_nodes(pd.DataFrame({"code": [1, 2], "x": [1, 2]}), "T", "code")
    return g


def state(g):
    return g.cypher("MATCH (n) RETURN labels(n)[0] AS t, n.id AS id, properties(n) AS p "
                    "ORDER BY t, id").to_list()


WRITES = {
    "update_id": lambda g: g.select("P").where({"id": 1}).update({"id": 2}),
    "update_id_among_others": lambda g: g.select("P").update({"x": 0, "id": 2}),
    "update_id_field": lambda g: g.select("T").update({"code": 5}),
    "store_as_id": lambda g: g.select("P").calculate("x", store_as="id"),
    "store_as_id_field": lambda g: g.select("T").calculate("x", store_as="code"),
    "copied_into_id": lambda g: g.select("G").traverse("HAS").add_properties(
        {"G": {"b": "a", "id": "a"}}),
}


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("write", list(WRITES))
def test_a_fluent_write_of_the_id_is_refused_and_changes_nothing(tmp_path, storage, write):
    g = new_graph(storage, tmp_path)
    before = state(g)
    with pytest.raises(tovlex.ArgumentError) as caught:
        WRITES[write](g)
    assert IMMUTABLE in str(caught.value)
    if write.endswith("id_field"):
        assert "'code' is the id field of node type 'T'" in str(caught.value)
    assert state(g) == before
    assert g.node("P", 1) == {"type": "P", "title": None, "id": 1, "x": 1}
    path = str(tmp_path / "saved.tvx")
    g.save(path)
    assert state(tovlex.load(path)) == before


def test_other_properties_are_still_updated():
    g = new_graph("memory", tmp_path=None)
    h = g.select("P").where({"id": 1}).update({"x": 9, "identity": "kept"})["graph"]
    assert h.node("P", 1) == {"type": "P", "title": None, "id": 1, "x": 9, "identity": "kept"}
