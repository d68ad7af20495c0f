"""Identity lookups (node, exists), the graph's totals and statistics caches (shape,
node_type_counts, label_pair_counts, relationship_types, rebuild_caches) and the metadata head
of the portable byte form."""
import json
import struct

import pytest

import tovlex


def small(storage="memory"):
    g = tovlex.KnowledgeGraph(storage=storage) if storage != "memory" else tovlex.KnowledgeGraph()
    g.cypher("CREATE (a:P {id: 1, title: 'Ann', age: 30}), (b:P {id: 2, title: 'Bob'}), "
             "(c:Q {id: '1', title: 'Cy'}), (d:Q {id: 'q2', title: 'Di', title2: 'x'}), "
             "(a)-[:K]->(b), (a)-[:L]->(c), (b)-[:K]->(c)")
    return g


LOOKUPS = [
    # node type, id, title found (None: no node)
    ("P", 1, "Ann"),
    ("P", 1.0, "Ann"),
    ("P", "1", None),
    ("Q", "1", "Cy"),
    ("Q", 1, None),
    ("P", 3, None),
    ("Nope", 1, None),
]


@pytest.mark.parametrize("storage", ["memory", "mapped"])
@pytest.mark.parametrize("node_type,node_id,title", LOOKUPS)
def test_node_and_exists_go_through_the_id_index(storage, node_type, node_id, title):
    g = small(storage)
    found = g.node(node_type, node_id)
    assert (None if found is None else found["title"]) == title
    assert g.exists(node_type, node_id) is (title is not None)


@pytest.mark.parametrize("storage", ["memory", "mapped"])
def test_node_dict_shape(storage):
    g = small(storage)
    assert g.node("P", 1) == {"type": "P", "title": "Ann", "id": 1, "age": 30}
    assert list(g.node("P", 1))[:3] == ["type", "title", "id"]
    assert g.node("Q", "q2") == {"type": "Q", "title": "Di", "id": "q2", "title2": "x"}


def test_a_property_named_like_a_node_field_replaces_it():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:T {id: 1, name: 'n'})")
    g.cypher("MATCH (n:T) SET n.type = 'custom'")
    assert g.node("T", 1)["type"] == "custom"


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_a_removed_node_does_not_exist(storage, tmp_path):
    path = str(tmp_path / "g") if storage == "disk" else None
    g = tovlex.KnowledgeGraph(storage=storage, path=path)
    g.cypher("UNWIND range(1, 40) AS i CREATE (:P {id: i})")
    assert g.exists("P", 7)
    g.cypher("MATCH (n:P {id: 7}) DELETE n")
    assert g.node("P", 7) is None
    assert g.exists("P", 7) is False
    assert g.exists("P", 8) is True


def test_node_id_argument_errors():
    g = small()
    with pytest.raises(TypeError):
        g.node(1, 1)
    with pytest.raises(TypeError):
        g.exists(None, 1)


def test_empty_graph_facts():
    g = tovlex.KnowledgeGraph()
    assert g.shape == (0, 0)
    assert g.node_type_counts() == {}
    assert g.label_pair_counts() == []
    assert g.relationship_types() == []
    assert g.rebuild_caches() is None


def test_totals_and_type_counts_leave_internal_types_out():
    g = small()
    g.cypher("CREATE (:TovlexSkill {id: 's', title: 's'}), (:TovlexRecipe {id: 'r', title: 'r'})")
    assert g.shape == (4, 3)
    assert g.node_type_counts() == {"P": 2, "Q": 2}


def test_label_pair_counts_and_relationship_types():
    g = small()
    assert sorted(g.label_pair_counts()) == [("P", "K", "P", 1), ("P", "K", "Q", 1),
                                             ("P", "L", "Q", 1)]
    assert g.label_pair_counts() == g.label_pair_counts()
    assert g.relationship_types() == [
        {"type": "K", "count": 2, "source_types": ["P"], "target_types": ["P", "Q"]},
        {"type": "L", "count": 1, "source_types": ["P"], "target_types": ["Q"]},
    ]
    assert [list(r) for r in g.relationship_types()] == [
        ["type", "count", "source_types", "target_types"]] * 2
    g.cypher("MATCH (c:Q {id: '1'}), (d:Q {id: 'q2'}) CREATE (c)-[:M]->(d)")
    assert ("Q", "M", "Q", 1) in g.label_pair_counts()


def test_rebuild_caches_recounts_after_removals():
    g = small()
    before = g.label_pair_counts()
    g.cypher("MATCH ()-[r:L]->() DELETE r")
    assert g.rebuild_caches() is None
    assert sorted(g.label_pair_counts()) == sorted(t for t in before if t[1] != "L")
    # The type stays recorded, now without relationships.
    assert [(r["type"], r["count"]) for r in g.relationship_types()] == [("K", 2), ("L", 0)]


def metadata_head(g):
    data = g.to_bytes()
    (length,) = struct.unpack_from("<I", data, 9)
    return data[13:13 + length].decode()


def test_the_metadata_head_keeps_null_schema_and_omits_zero_keys():
    g = small()
    head = metadata_head(g)
    assert '"schema_definition":null' in head
    value = json.loads(head)
    assert list(value) == sorted(value)
    for absent in ("user_schema_version", "checkpoint_lsn", "edge_embeddings_compressed_size",
                   "text_index_compressed_size", "ontology", "source_root",
                   "unique_constraint_keys"):
        assert absent not in value
    for present in ("node_type_metadata", "connection_type_metadata", "id_field_aliases",
                    "spatial_configs", "temporal_edge_configs", "column_sections"):
        assert present in value
