"""Embedding columns of add_nodes, and reading node stores back from Python."""

import warnings

import pytest

import tovlex

np = pytest.importorskip("numpy")
pd = pytest.importorskip("pandas")


def f32(values):
    return [float(np.float32(v)) for v in values]


def load(g, frame, node_type="Doc", **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        g.add_nodes(frame, node_type, "id", column_types={"vec": "Embedding"}, **kwargs)
    return [str(w.message) for w in caught]


def count(g, query):
    return g.cypher(query).to_list()[0]["n"]


@pytest.fixture
def g():
    return tovlex.KnowledgeGraph()


def test_an_embedding_column_becomes_a_store_not_a_property(g):
    frame = pd.DataFrame({"id": [1, 2], "name": ["a", "b"],
                          "vec": [[0.1, 0.2, 0.3], np.array([1.0, 2.0, 3.0])]})
    assert load(g, frame) == []
    assert g.node_embedding("Doc", "vec", 1) == f32([0.1, 0.2, 0.3])
    assert g.node_embedding("Doc", "vec", 2) == [1.0, 2.0, 3.0]
    assert g.node_embedding_dim("Doc", "vec") == 3
    assert g.embedding_info("Doc", "vec") == {
        "node_type": "Doc", "text_column": "vec", "dimension": 3, "count": 2, "model": None,
        "metric": "cosine", "hashed": 0}
    assert g.list_embeddings() == [{
        "entity": "node", "node_type": "Doc", "text_column": "vec", "store_name": "vec_emb",
        "dimension": 3, "count": 2, "metric": "cosine"}]
    assert g.node_embeddings("Doc", "vec") == {1: f32([0.1, 0.2, 0.3]), 2: [1.0, 2.0, 3.0]}
    assert count(g, "MATCH (n:Doc) WHERE n.vec IS NOT NULL RETURN count(n) AS n") == 0
    assert g.cypher("MATCH (n:Doc {id: 2}) RETURN n.name AS name").to_list() == [{"name": "b"}]


@pytest.mark.parametrize("array", [
    np.array([1, 2, 3], dtype=np.int8),
    np.array([1, 2, 3], dtype=np.uint32),
    np.array([1.0, 2.0, 3.0], dtype=np.float16),
    np.array([1.0, 2.0, 3.0], dtype=np.float32),
    (1, 2.0, np.float64(3.0)),
])
def test_vectors_are_read_from_arrays_of_every_numeric_dtype_and_from_sequences(g, array):
    load(g, pd.DataFrame({"id": [7], "vec": [array]}))
    assert g.node_embedding("Doc", "vec", 7) == [1.0, 2.0, 3.0]


def test_a_column_already_named_like_a_store_keeps_its_name(g):
    frame = pd.DataFrame({"id": [1], "summary_emb": [[0.5, 0.5]]})
    g.add_nodes(frame, "Doc", "id", column_types={"summary_emb": "EMBEDDING"})
    assert [(e["store_name"], e["text_column"]) for e in g.list_embeddings()] == [
        ("summary_emb", "summary")]
    assert g.node_embedding("Doc", "summary", 1) == [0.5, 0.5]


def test_loading_a_type_in_several_calls_keeps_every_calls_vectors(g):
    load(g, pd.DataFrame({"id": [1, 2], "vec": [[1.0, 0.0], [0.0, 1.0]]}))
    # A later call with fewer rows adds to the store; a node loaded again gets its new vector,
    # and a node that occurs twice in one frame keeps its later row's vector.
    load(g, pd.DataFrame({"id": [3, 1, 1], "vec": [[1.0, 1.0], [2.0, 2.0], [5.0, 5.0]]}))
    assert g.node_embeddings("Doc", "vec") == {1: [5.0, 5.0], 2: [0.0, 1.0], 3: [1.0, 1.0]}


def test_rows_that_cannot_be_stored_are_left_out_with_one_warning(g):
    frame = pd.DataFrame({"id": [1.0, 2.0, np.nan, 4.0],
                          "vec": [[1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0], [0.0, 1.0]]})
    messages = load(g, frame, on_invalid="skip")
    assert g.node_embeddings("Doc", "vec") == {1: [1.0, 0.0], 4: [0.0, 1.0]}
    assert messages == [
        "add_nodes: 2 of 4 rows of embedding column 'vec' were not stored (1 with a vector "
        "length other than 2, 1 whose id matches no 'Doc' node)"]


def test_a_first_vector_that_is_empty_installs_nothing_and_keeps_the_old_store(g):
    load(g, pd.DataFrame({"id": [1], "vec": [[1.0, 2.0]]}))
    load(g, pd.DataFrame({"id": [2, 3], "vec": [[], [3.0, 4.0]]}))
    assert g.node_embeddings("Doc", "vec") == {1: [1.0, 2.0]}
    assert count(g, "MATCH (n:Doc) RETURN count(n) AS n") == 3


def test_refusals_come_before_anything_is_written(g):
    load(g, pd.DataFrame({"id": [1], "vec": [[1.0, 2.0]]}))
    with pytest.raises(ValueError) as info:
        load(g, pd.DataFrame({"id": [2], "vec": [[1.0, 2.0, 3.0]]}))
    assert str(info.value) == (
        "add_nodes: embedding column 'vec' holds vectors of dimension 3, but the embedding store "
        "'Doc.vec_emb' holds vectors of dimension 2; nothing was written. Remove the store first "
        "or load vectors of dimension 2.")
    with pytest.raises(TypeError):
        load(g, pd.DataFrame({"id": [3], "vec": ["not a vector"]}))
    with pytest.raises(KeyError):
        g.add_nodes(pd.DataFrame({"id": [4]}), "Doc", "id", column_types={"vec": "embedding"})
    assert count(g, "MATCH (n:Doc) RETURN count(n) AS n") == 1
    assert g.node_embeddings("Doc", "vec") == {1: [1.0, 2.0]}


def test_lookups_of_missing_stores_and_nodes(g):
    load(g, pd.DataFrame({"id": [1, 2], "vec": [[1.0], [2.0]]}))
    g.cypher("CREATE (:Doc {id: 9})")
    assert g.node_embedding("Doc", "vec", 9) is None
    assert g.node_embedding("Doc", "vec", 12345) is None
    assert g.node_embedding_dim("Doc", "text") is None
    assert g.embedding_info("Doc", "text") is None
    assert g.has_node_vector_index("Doc", "vec") is False
    cases = [
        (("Doc", "vec_emb"), "No node embedding store 'Doc.vec_emb'. Did you mean 'vec'? The text "
                             "column is 'vec'; 'vec_emb' is the embedding store's own name."),
        (("Doc", "vek"), "No node embedding store 'Doc.vek'. Did you mean 'vec'?"),
        (("Doc", "summary"), "No node embedding store 'Doc.summary'. Node embedding stores of "
                             "'Doc': vec."),
        (("Dok", "vec"), "No node embedding store 'Dok.vec'. Did you mean 'Doc'?"),
        (("Person", "bio"), "No node embedding store 'Person.bio'. Node embedding stores: "
                            "Doc.vec."),
    ]
    for (node_type, column), message in cases:
        with pytest.raises(ValueError) as info:
            g.node_embedding(node_type, column, 1)
        assert str(info.value) == message
    with pytest.raises(tovlex.ArgumentError, match="entity must be 'node' or 'relationship', "
                                                   "got 'Node'"):
        g.embedding_info("Doc", "vec", entity="Node")
    assert g.embedding_info("Doc", "vec", entity="relationship") is None


def test_deleted_nodes_lose_their_vectors_and_reused_slots_get_none(g):
    load(g, pd.DataFrame({"id": [1, 2, 3], "vec": [[1.0], [2.0], [3.0]]}))
    g.cypher("MATCH (n:Doc {id: 1}) DELETE n")
    g.cypher("CREATE (:Doc {id: 4})")
    assert g.node_embeddings("Doc", "vec") == {2: [2.0], 3: [3.0]}
    assert g.node_embedding("Doc", "vec", 4) is None


@pytest.mark.parametrize("storage", [None, "mapped"])
def test_vectors_survive_save_and_load(tmp_path, storage):
    g = tovlex.KnowledgeGraph() if storage is None else tovlex.KnowledgeGraph(storage=storage)
    load(g, pd.DataFrame({"id": ["a", "b"], "vec": [[0.25, -1.5], [3.0, 4.0]]}))
    path = str(tmp_path / "g.tvx")
    g.save(path)
    loaded = tovlex.load(path)
    assert loaded.node_embeddings("Doc", "vec") == {"a": [0.25, -1.5], "b": [3.0, 4.0]}
    assert loaded.list_embeddings() == g.list_embeddings()


@pytest.mark.parametrize("bad, at, shown", [
    ([float("nan"), 1.0], 0, "NaN"),
    ([1.0, float("inf")], 1, "inf"),
    ([1.0, float("-inf")], 1, "-inf"),
])
@pytest.mark.parametrize("place", ["memory", "mapped", "durable", "disk"])
def test_a_vector_that_is_not_finite_refuses_the_load_whole(tmp_path, place, bad, at, shown):
    path = str(tmp_path / "g")
    if place == "memory":
        g = tovlex.KnowledgeGraph()
    elif place == "mapped":
        g = tovlex.KnowledgeGraph(storage="mapped")
    elif place == "durable":
        g = tovlex.open(path + ".tvx")
    else:
        g = tovlex.open(path, storage="disk")
    load(g, pd.DataFrame({"id": [0], "vec": [[0.5, 0.5]]}))
    with pytest.raises(ValueError) as info:
        load(g, pd.DataFrame({"id": [1, 2], "vec": [[1.0, 0.0], bad]}))
    assert str(info.value) == (
        "Invalid embedding: vector coordinate %d must be finite (got %s)" % (at, shown))
    # Nothing of the refused load was written, and what is there reads back after a save.
    assert count(g, "MATCH (n:Doc) RETURN count(n) AS n") == 1
    assert g.node_embeddings("Doc", "vec") == {0: [0.5, 0.5]}
    if place in ("memory", "mapped"):
        g.save(path + ".tvx")
        again = tovlex.load(path + ".tvx")
    else:
        g.close()
        again = tovlex.open(path + ".tvx") if place == "durable" else tovlex.open(path, storage="disk")
    assert again.node_embeddings("Doc", "vec") == {0: [0.5, 0.5]}
