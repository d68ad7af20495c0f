"""The entity-switched vector methods: routes to the node and relationship methods, and the
refusals of a bad entity and of options the other entity owns."""
import pytest

import tovlex


@pytest.fixture
def g():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (a:D {id: 1, s: 'a'})-[:K {t: 'x'}]->(b:D {id: 2, s: 'b'})")
    g.set_embeddings("D", "s", {1: [1.0, 0.0], 2: [0.0, 1.0]})
    g.set_embeddings("K", "t", {(1, 2): [1.0, 0.0]}, entity="relationship")
    return g


REL = {"entity": "relationship"}

# (unified call, the twin call it must equal)
ROUTES = [
    (lambda g: g.embedding("D", "s", 2), lambda g: g.node_embedding("D", "s", 2)),
    (
        lambda g: g.embedding("K", "t", (1, 2), **REL),
        lambda g: g.relationship_embedding("K", "t", (1, 2)),
    ),
    (lambda g: g.embeddings("D", "s"), lambda g: g.node_embeddings("D", "s")),
    (lambda g: g.embeddings("s"), lambda g: g.node_embeddings("s")),
    (lambda g: g.embeddings("K", "t", **REL), lambda g: g.relationship_embeddings("K", "t")),
    (lambda g: g.embedding_dim("K", "t", **REL), lambda g: 2),
    (lambda g: g.embedding_dim("Nope", "s"), lambda g: None),
    (
        lambda g: g.vector_search("s", [1.0, 0.0], top_k=None),
        lambda g: g.node_vector_search("s", [1.0, 0.0]),
    ),
    (
        lambda g: g.vector_search("t", [1.0, 0.0], types="K", **REL),
        lambda g: g.relationship_vector_search("t", [1.0, 0.0]),
    ),
    (lambda g: g.has_vector_index("K", "t", **REL), lambda g: False),
    (lambda g: g.drop_vector_index("D", "s"), lambda g: False),
]


@pytest.mark.parametrize("unified, twin", ROUTES)
def test_a_unified_call_returns_what_its_twin_returns(g, unified, twin):
    assert unified(g) == twin(g)


def test_relationship_writes_and_index_calls_route_to_the_relationship_store(g):
    rows = [{"source": 1, "target": 2, "vector": [0.0, 1.0]}]
    report = g.add_embeddings("K", "t", rows, **REL)
    assert report == {"embeddings_stored": 1, "dimension": 2, "changed": 1, "store_created": False}
    assert g.build_vector_index("K", "t", m=4, **REL) == {"indexed": 1, "metric": "cosine", "m": 4}
    assert g.has_vector_index("K", "t", **REL) and not g.has_vector_index("D", "s")
    assert g.refresh_vector_index("K", "t", **REL) == 0
    assert g.drop_vector_index("K", "t", **REL) is True
    assert g.remove_embeddings("K", "t", **REL) is None
    assert g.embedding_dim("K", "t", **REL) is None
    assert g.embedding_dim("D", "s") == 2


REFUSALS = [
    (
        lambda g: g.vector_search("s", [1.0, 0.0], entity="Node"),
        ValueError,
        "vector_search(entity='Node'): entity must be 'node' (the default) or 'relationship'",
    ),
    (
        lambda g: g.search_text("s", "q", entity="edge"),
        ValueError,
        "search_text(entity='edge'): entity must be 'node' (the default) or 'relationship'",
    ),
    (
        lambda g: g.embedding_dim("D", "s", entity=""),
        ValueError,
        "embedding_dim(entity=''): entity must be 'node' (the default) or 'relationship'",
    ),
    (
        lambda g: g.embedding("D", "s", 1, relationship_keys={}),
        TypeError,
        "embedding(): `relationship_keys` belongs to entity='relationship'; this call routes to "
        "node_embedding()",
    ),
    (
        lambda g: g.set_embeddings("D", "s", {1: [1.0, 1.0]}, relationship_keys={}),
        TypeError,
        "set_embeddings(): `relationship_keys` belongs to entity='relationship'; this call routes "
        "to set_node_embeddings()",
    ),
    (
        lambda g: g.vector_search("s", [1.0, 0.0], types=[], relationship_keys={}),
        TypeError,
        "vector_search(): `types` belongs to entity='relationship'; this call routes to "
        "node_vector_search()",
    ),
    (
        lambda g: g.search_text("s", "q", relationship_keys={}),
        TypeError,
        "search_text(): `relationship_keys` belongs to entity='relationship'; this call routes to "
        "node_search_text()",
    ),
    (
        lambda g: g.vector_search("t", [1.0, 0.0], returning=[], **REL),
        TypeError,
        "vector_search(): `returning` belongs to entity='node'; this call routes to "
        "relationship_vector_search()",
    ),
    (
        lambda g: g.embeddings("K", **REL),
        TypeError,
        "embeddings(entity='relationship') takes (relationship_type, text_column); text_column "
        "is missing",
    ),
    (
        lambda g: g.add_embeddings("D", "s", [[1.0, 1.0]]),
        TypeError,
        "'list' object is not an instance of 'dict'",
    ),
    (
        lambda g: g.set_embeddings("K", "t", [{"source": 1, "target": 2, "vector": [1.0], "weight": 1}], **REL),
        TypeError,
        "set_relationship_embeddings(): embeddings[0] has unknown key 'weight'. Accepted: source, "
        "target, source_type, target_type, key, vector",
    ),
    (
        lambda g: g.vector_search("t", [1.0, 0.0], types=[], **REL),
        ValueError,
        "types is empty; name at least one relationship type, or omit types to rank every 't' "
        "store",
    ),
]


@pytest.mark.parametrize("call, error, message", REFUSALS)
def test_refusals_name_the_entity_or_the_twin_and_change_nothing(g, call, error, message):
    before = (g.node_embeddings("D", "s"), g.relationship_embeddings("K", "t"))
    with pytest.raises(error) as raised:
        call(g)
    assert str(raised.value) == message
    assert (g.node_embeddings("D", "s"), g.relationship_embeddings("K", "t")) == before


def test_a_bad_argument_is_reported_before_a_bad_entity(g):
    with pytest.raises(TypeError):
        g.vector_search("s", "not a vector", entity="Node")
    with pytest.raises(TypeError):
        g.embedding_dim("D", "s", entity=None)


SIGNATURES = {
    "set_embeddings": '($self, node_type, text_column, embeddings, metric=None, *, entity="node", relationship_keys=None)',
    "embedding": '($self, node_type, text_column, node_id, *, entity="node", relationship_keys=None)',
    "vector_search": '($self, text_column, query_vector, top_k=10, metric=None, to_df=False, returning=None, exact=False, *, entity="node", types=None, relationship_keys=None)',
    "refresh_vector_index": '($self, node_type, text_column, *, entity="node")',
    "set_relationship_embeddings": "($self, relationship_type, text_column, embeddings, *, relationship_keys=None, metric=None)",
    "relationship_vector_search": "($self, text_column, query_vector, top_k=10, metric=None, to_df=False, *, types=None, exact=False, relationship_keys=None)",
    "relationship_embedding": "($self, relationship_type, text_column, address, *, relationship_keys=None)",
    "build_relationship_vector_index": "($self, relationship_type, text_column, m=None, ef_construction=None, ef_search=None, metric=None, auto_refresh_limit=None)",
}


@pytest.mark.parametrize("name, signature", SIGNATURES.items())
def test_signatures_match_the_arguments_accepted(name, signature):
    assert getattr(tovlex.KnowledgeGraph, name).__text_signature__ == signature
