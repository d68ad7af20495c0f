"""The node embedding procedures run from Cypher: writing vectors, building the index the fused
vector top-k then uses, and the refusals that leave the store as it was."""

import pytest

import tovlex

SET_ONE = ("MATCH (n:Doc {id: 1}) CALL db.node_embeddings.set({type: 'Doc', text_column: 'body', "
           "entries: [{node: n, vector: [1, 2.5]}]}) YIELD stored, dimension "
           "RETURN stored, dimension")
SET_ALL = ("MATCH (n:Doc) WITH collect(n) AS ns CALL db.node_embeddings.set({type: 'Doc', "
           "text_column: 'body', entries: [x IN ns | {node: x, vector: [toFloat(x.id), 1.0]}]}) "
           "YIELD stored RETURN stored")
TOP = ("MATCH (n:Doc) RETURN n.id AS id, vector_score(n, 'body_emb', [1.0, 0.0]{}) AS s "
       "ORDER BY s DESC LIMIT 3")


@pytest.fixture
def g():
    graph = tovlex.KnowledgeGraph()
    graph.cypher("UNWIND range(1, 6) AS i CREATE (:Doc {id: i, body: 'doc ' + toString(i)})")
    graph.cypher("CREATE (:Person {id: 1, name: 'p'})")
    return graph


def stored_vectors(graph):
    if not graph.cypher("CALL db.node_embeddings.list() YIELD store RETURN store").to_list():
        return {}
    rows = graph.cypher("MATCH (n:Doc) RETURN n.id AS id, embedding(n, 'body_emb') AS v "
                        "ORDER BY id").to_list()
    return {r["id"]: r["v"] for r in rows if r["v"] is not None}


def test_set_stores_and_the_index_serves_the_fused_top_k(g):
    assert g.cypher(SET_ONE).to_list() == [{"stored": 1, "dimension": 2}]
    assert stored_vectors(g) == {1: [1.0, 2.5]}
    assert g.cypher(SET_ALL).to_list() == [{"stored": 6}]
    built = g.cypher("CALL db.node_embeddings.build_index({type: 'Doc', text_column: 'body', "
                     "m: 1}) YIELD indexed, metric, m RETURN indexed, metric, m").to_list()
    assert built == [{"indexed": 6, "metric": "cosine", "m": 2}]
    routes = {
        "": ("auto", "hnsw", None, "Doc.body_emb"),
        ", {exact: true}": ("exact", "exact", "forced_exact", "Doc.body_emb"),
    }
    for extra, route in routes.items():
        fused = g.cypher(TOP.format(extra))
        plain = g.cypher(TOP.format(extra), disabled_passes=["fuse_vector_score_order_limit"])
        assert fused.to_list() == plain.to_list()
        assert [r["id"] for r in fused.to_list()] == [6, 5, 4]
        assert [tuple(d.values()) for d in fused.diagnostics["retrieval"]] == [route]
    # vectors written after the build are folded in by the refresh; dropping the index keeps them
    g.cypher(SET_ONE)
    assert g.cypher("CALL db.node_embeddings.refresh_index({type: 'Doc', text_column: 'body'}) "
                    "YIELD refreshed RETURN refreshed").to_list() == [{"refreshed": 1}]
    drop = "CALL db.node_embeddings.drop_index({type: 'Doc', text_column: 'body'}) YIELD dropped " \
           "RETURN dropped"
    assert g.cypher(drop).to_list() == [{"dropped": True}]
    assert g.cypher(drop).to_list() == [{"dropped": False}]
    assert len(stored_vectors(g)) == 6


@pytest.mark.parametrize("query, message", [
    ("MATCH (n:Doc {id: 1}) CALL db.node_embeddings.set({type: 'Doc', text_column: 'body', "
     "entries: [{node: n, vector: [1, 2]}, {node: n, vector: [3, 4]}]}) YIELD stored RETURN stored",
     "CALL db.node_embeddings.set: node Doc:1 appears more than once (entries[0] and entries[1])"),
    ("MATCH (n:Doc {id: 2}) CALL db.node_embeddings.set({type: 'Doc', text_column: 'body', "
     "entries: [{node: n, vector: [1, 2], score: 1}]}) YIELD stored RETURN stored",
     "CALL db.node_embeddings.set: entry: unknown parameter 'score'. Accepted: node, vector."),
    ("MATCH (n:Doc {id: 2}) CALL db.node_embeddings.set({type: 'Doc', text_column: 'body', "
     "entries: [{node: n}]}) YIELD stored RETURN stored",
     "CALL db.node_embeddings.set: 'vector' must be a numeric list"),
    ("MATCH (n:Person) CALL db.node_embeddings.set({type: 'Doc', text_column: 'body', "
     "entries: [{node: n, vector: [1, 2]}]}) YIELD stored RETURN stored",
     "CALL db.node_embeddings.set: entries[0] has type 'Person', expected 'Doc'"),
    ("MATCH (n:Doc {id: 2}) CALL db.node_embeddings.set({type: 'Doc', text_column: 'body', "
     "entries: [{node: n, vector: [1, 2]}], metric: 'Cosine'}) YIELD stored RETURN stored",
     "Unknown distance metric 'Cosine'. Use cosine, dot_product, euclidean, or poincare."),
    ("MATCH (n:Doc {id: 2}) CALL db.node_embeddings.set({type: 'Doc', text_column: 'body', "
     "entries: [{node: n, vector: [1, 2]}], metric: 'dot_product'}) YIELD stored RETURN stored",
     "Store metric is 'cosine', but this batch requested 'dot_product'"),
    ("MATCH (n:Doc {id: 2}) CALL db.node_embeddings.set({type: 'Doc', text_column: 'body', "
     "entries: [{node: n, vector: [1, 2, 3]}]}) YIELD stored RETURN stored",
     "Inconsistent embedding dimension: store has 2 but got 3"),
    ("CALL db.node_embeddings.build_index({type: 'Doc', text_column: 'body', m: 0}) "
     "YIELD indexed RETURN indexed",
     "CALL db.node_embeddings.build_index: 'm' must be a positive integer"),
    ("CALL db.node_embeddings.build_index({type: 'Doc', text_column: 'body', metric: 'cos'}) "
     "YIELD indexed RETURN indexed",
     "Unknown distance metric 'cos'. Use cosine, dot_product, euclidean, or poincare."),
    ("CALL db.node_embeddings.refresh_index({type: 'Doc', text_column: 'body', k: 1}) "
     "YIELD refreshed RETURN refreshed",
     "CALL db.node_embeddings.refresh_index: unknown parameter 'k'. Accepted: type, text_column."),
])
def test_refusals_write_nothing(g, query, message):
    g.cypher(SET_ONE)
    before = stored_vectors(g)
    with pytest.raises(tovlex.CypherExecutionError) as failure:
        g.cypher(query)
    assert str(failure.value).endswith(message)
    assert stored_vectors(g) == before


def test_build_index_without_a_store_names_the_remedy(g):
    with pytest.raises(tovlex.CypherExecutionError) as failure:
        g.cypher("CALL db.node_embeddings.build_index({type: 'Doc', text_column: 'body'}) "
                 "YIELD indexed RETURN indexed")
    assert str(failure.value).endswith(
        "Write one first with CALL db.node_embeddings.embed or db.node_embeddings.set with "
        "{type: 'Doc', text_column: 'body'}.")


def test_the_write_scope_must_hold_the_named_type(g):
    with pytest.raises(tovlex.CypherExecutionError, match="write scope violation: node type 'Doc'"):
        g.cypher(SET_ONE, write_scope=["Person"])
    assert stored_vectors(g) == {}
    assert g.cypher(SET_ONE, write_scope=["Doc"]).to_list() == [{"stored": 1, "dimension": 2}]
