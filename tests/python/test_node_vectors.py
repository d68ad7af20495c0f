"""Node vector writes, searches and the nearest-neighbour index from Python."""

import pytest

import tovlex

np = pytest.importorskip("numpy")


def f32(values):
    return [float(np.float32(v)) for v in values]


def make_graph(n, node_type="Doc", start=0):
    g = tovlex.KnowledgeGraph()
    g.cypher(
        f"UNWIND range({start}, {start + n - 1}) AS i "
        f"CREATE (:{node_type} {{id: i, title: 't' + toString(i), summary: 'text ' + toString(i)}})"
    )
    return g


def random_vectors(n, dim, seed=0):
    rng = np.random.default_rng(seed)
    return rng.standard_normal((n, dim)).astype(np.float32)


def brute_force(vectors, query, k, metric="cosine"):
    if metric == "cosine":
        norms = np.linalg.norm(vectors, axis=1) * np.linalg.norm(query)
        scores = vectors @ query / norms
    elif metric == "dot_product":
        scores = vectors @ query
    else:
        scores = -np.linalg.norm(vectors - query, axis=1)
    order = np.argsort(-scores, kind="stable")[:k]
    return [int(i) for i in order], scores


@pytest.fixture
def docs():
    g = make_graph(3)
    g.set_node_embeddings("Doc", "summary", {0: [1.0, 0.0], 1: [0.0, 1.0], 2: [0.6, 0.8]})
    return g


def test_set_add_and_remove_report_and_change_the_store():
    g = make_graph(4)
    assert g.set_node_embeddings("Doc", "summary", {0: [1, 0, 0], 1: [0, 1, 0], 99: [1, 1, 1, 1]}) \
        == {"embeddings_stored": 2, "dimension": 3, "skipped": 1}
    assert g.node_embedding_dim("Doc", "summary") == 3
    assert g.add_node_embeddings("Doc", "summary", {2: np.array([0, 0, 1.0]), 1: [1, 1, 0]},
                                 metric="euclidean") \
        == {"embeddings_stored": 3, "dimension": 3, "skipped": 0, "store_created": False}
    # The existing store keeps its metric: add never declares one.
    assert g.embedding_info("Doc", "summary")["metric"] == "cosine"
    assert g.node_embedding("Doc", "summary", 1) == [1.0, 1.0, 0.0]
    with pytest.raises(ValueError, match=r"^Inconsistent embedding dimension: store has 3 but got 2$"):
        g.add_node_embeddings("Doc", "summary", {3: [1, 2]})
    # set replaces the store, at a new dimension if need be, and declares its metric.
    assert g.set_node_embeddings("Doc", "summary", {3: [1, 2]}, metric="dot_product")["dimension"] == 2
    assert g.node_embeddings("Doc", "summary") == {3: [1.0, 2.0]}
    assert g.embedding_info("Doc", "summary")["metric"] == "dot_product"
    assert g.remove_node_embeddings("Doc", "summary") is None
    with pytest.raises(ValueError, match=r"^No node embedding store 'Doc\.summary'\."):
        g.remove_node_embeddings("Doc", "summary")
    assert g.node_embedding_dim("Doc", "summary") is None


def test_add_creates_a_store_with_the_metric_and_empty_writes_change_nothing():
    g = make_graph(2)
    assert g.add_node_embeddings("Doc", "summary", {}) == {
        "embeddings_stored": 0, "dimension": 0, "skipped": 0, "store_created": False}
    assert g.node_embedding_dim("Doc", "summary") is None
    assert g.add_node_embeddings("Doc", "summary", {0: [1, 2]}, metric="euclidean")["store_created"]
    assert g.embedding_info("Doc", "summary")["metric"] == "euclidean"
    # Ids that name no node leave the store as it was.
    assert g.set_node_embeddings("Doc", "summary", {50: [1, 2, 3]}) == {
        "embeddings_stored": 0, "dimension": 0, "skipped": 1}
    assert g.node_embeddings("Doc", "summary") == {0: [1.0, 2.0]}


@pytest.mark.parametrize("call, exc, message", [
    (lambda g: g.set_node_embeddings("Nope", "summary", {}), ValueError,
     "Node type 'Nope' does not exist in the graph"),
    (lambda g: g.set_node_embeddings("Doc", "summary_emb", {0: [1.0]}), ValueError,
     "Source column 'summary_emb' not found on any 'Doc' node. set_embeddings() expects the text "
     "column name (e.g. 'summary'), not the embedding store name."),
    (lambda g: g.set_node_embeddings("Doc", "summary", {0: [1.0, 2.0, float("nan")]}), ValueError,
     "Invalid embedding: vector coordinate 2 must be finite (got NaN)"),
    # A non-finite vector is refused even under an id that names no node.
    (lambda g: g.set_node_embeddings("Doc", "summary", {77: [float("inf")]}), ValueError,
     "Invalid embedding: vector coordinate 0 must be finite (got inf)"),
    (lambda g: g.set_node_embeddings("Doc", "summary", {0: [1.0], 1: [1.0, 2.0]}), ValueError,
     "Inconsistent embedding dimensions: expected 1 but got 2"),
    (lambda g: g.set_node_embeddings("Doc", "summary", {0: [1.0, 2.0]}, metric="Cosine"),
     ValueError, "Unknown metric 'Cosine'. Use 'cosine', 'dot_product', 'euclidean', or 'poincare'."),
    (lambda g: g.add_node_embeddings("Doc", "summary", {0: [1.0, 2.0]}, metric="l2"),
     ValueError, "Unknown metric 'l2'. Use 'cosine', 'dot_product', 'euclidean', or 'poincare'."),
])
def test_write_refusals_change_nothing(docs, call, exc, message):
    before = docs.node_embeddings("Doc", "summary")
    with pytest.raises(exc) as raised:
        call(docs)
    assert str(raised.value) == message
    assert docs.node_embeddings("Doc", "summary") == before


def test_write_argument_conversion():
    g = make_graph(1)
    with pytest.raises(TypeError):
        g.set_node_embeddings("Doc", "summary", [[1.0]])
    # A wrong-length vector under an unknown id is only skipped.
    assert g.set_node_embeddings("Doc", "summary", {0: [1.0, 2.0], 5: [1.0]})["skipped"] == 1


def test_search_rows_and_scores(docs):
    rows = docs.node_vector_search("summary", [1.0, 0.0], top_k=2)
    assert [r["id"] for r in rows] == [0, 2]
    assert list(rows[0])[:4] == ["id", "title", "type", "score"]
    assert rows[0]["title"] == "t0" and rows[0]["type"] == "Doc" and rows[0]["summary"] == "text 0"
    assert rows[0]["score"] == pytest.approx(1.0)
    assert rows[1]["score"] == pytest.approx(0.6)
    assert [list(r) for r in docs.node_vector_search("summary", [1, 0], returning=[])] == \
        [["id", "score"]] * 3
    assert list(docs.node_vector_search("summary", [1, 0], returning=["title"])[0]) == \
        ["id", "title", "score"]
    assert list(docs.node_vector_search("summary", [1, 0], returning=["summary", "type"])[0]) == \
        ["id", "type", "score", "summary"]
    assert docs.node_vector_search("summary", (0.0, 1.0), top_k=0) == []
    assert len(docs.node_vector_search("summary", np.array([0.0, 1.0]))) == 3
    euclid = docs.node_vector_search("summary", [1, 0], metric="euclidean", top_k=1)
    assert euclid[0]["score"] == 0.0


def test_a_property_named_like_a_fixed_key_does_not_replace_it():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Doc {id: 1, title: 'a', score: 'five', type: 'custom'})")
    g.set_node_embeddings("Doc", "title", {1: [1.0, 0.0]})
    # The stored values keep their keys; the similarity and the node type move, with warnings.
    with pytest.warns(UserWarning, match="under 'similarity'"):
        row = g.node_vector_search("title", [1.0, 0.0])[0]
    assert row["similarity"] == pytest.approx(1.0) and row["score"] == "five"
    assert row["node_type"] == "Doc" and row["type"] == "custom"


@pytest.mark.parametrize("kwargs, message", [
    ({"query_vector": [1.0, 0.0, 0.0]},
     "Query vector dimension 3 does not match embedding dimension 2 for 'Doc.summary_emb'"),
    ({"query_vector": [1.0, 0.0], "metric": "Cosine"},
     "Unknown metric 'Cosine'. Use 'cosine', 'dot_product', 'euclidean', or 'poincare'."),
    ({"query_vector": [1.0, float("nan")]},
     "Invalid query vector: vector coordinate 1 must be finite (got NaN)"),
])
def test_search_refusals(docs, kwargs, message):
    with pytest.raises(ValueError) as raised:
        docs.node_vector_search("summary", **kwargs)
    assert str(raised.value) == message


def test_search_argument_conversion(docs):
    with pytest.raises(TypeError):
        docs.node_vector_search("summary", "10")
    with pytest.raises(OverflowError):
        docs.node_vector_search("summary", [1.0, 0.0], top_k=-1)
    assert len(docs.node_vector_search("summary", [1.0, 0.0], top_k=None)) == 3


def test_search_follows_the_selection(docs):
    docs.cypher("CREATE (:Person {id: 0, title: 'p'})")
    assert [r["id"] for r in docs.select("Doc").where({"id": 2}).node_vector_search(
        "summary", [1.0, 0.0])] == [2]
    assert docs.select("Doc").where({"id": 42}).node_vector_search("summary", [1.0, 0.0]) == []
    # Person nodes have no store for the column: the search names them.
    with pytest.raises(ValueError, match=r"^vector_search\('summary'\): no embedding store "
                                         r"'summary_emb' on node type 'Person'\."):
        docs.select("Person").node_vector_search("summary", [1.0, 0.0])


def test_the_selection_form_of_node_embeddings(docs):
    assert docs.node_embeddings("summary") == docs.node_embeddings("Doc", "summary")
    assert docs.select("Doc").where({"id": 42}).node_embeddings("summary") == {}
    docs.cypher("CREATE (:Other {id: 1, summary: 'o'})")
    docs.set_node_embeddings("Other", "summary", {1: [0.5, 0.5]})
    with pytest.raises(tovlex.ArgumentError, match="found two nodes sharing id 1"):
        docs.node_embeddings("summary")


def test_to_df(docs):
    pytest.importorskip("pandas")
    frame = docs.node_vector_search("summary", [1.0, 0.0], to_df=True)
    assert list(frame["id"]) == [0, 2, 1]
    empty = docs.select("Doc").where({"id": 42}).node_vector_search("summary", [1, 0], to_df=True)
    assert len(empty) == 0


@pytest.mark.parametrize("metric", ["cosine", "dot_product", "euclidean"])
def test_index_recall_and_exact_search(metric):
    n, dim = 3000, 32
    vectors = random_vectors(n, dim, seed=7)
    g = make_graph(n)
    g.set_node_embeddings("Doc", "summary", {i: vectors[i] for i in range(n)}, metric=metric)
    assert g.build_node_vector_index("Doc", "summary") == {"indexed": n, "metric": metric, "m": 16}
    assert g.has_node_vector_index("Doc", "summary")
    queries = random_vectors(40, dim, seed=8)
    found = 0
    for q in queries:
        truth, scores = brute_force(vectors, q, 10, metric)
        approx = [r["id"] for r in g.node_vector_search("summary", q, returning=[])]
        found += len(set(approx) & set(truth))
        exact = g.node_vector_search("summary", q, exact=True, returning=[])
        assert [r["id"] for r in exact] == truth
        for r in exact:
            assert r["score"] == pytest.approx(float(scores[r["id"]]), rel=1e-4, abs=1e-4)
    assert found / (10 * len(queries)) >= 0.95


def test_index_build_refresh_and_drop():
    n = 600
    vectors = random_vectors(n + 5, 8, seed=1)
    g = make_graph(n + 5)
    g.set_node_embeddings("Doc", "summary", {i: vectors[i] for i in range(n)})
    with pytest.raises(ValueError, match=r"^no vector index on 'Doc\.summary_emb' to refresh"):
        g.refresh_node_vector_index("Doc", "summary")
    assert g.build_node_vector_index("Doc", "summary", m=0, auto_refresh_limit=2)["m"] == 2
    assert g.refresh_node_vector_index("Doc", "summary") == 0
    # Five new vectors exceed the limit of two: searches answer exactly until a refresh.
    g.add_node_embeddings("Doc", "summary", {i: vectors[i] for i in range(n, n + 5)})
    q = vectors[n + 3]
    assert g.node_vector_search("summary", q, top_k=1)[0]["id"] == n + 3
    assert g.refresh_node_vector_index("Doc", "summary") == 5
    assert g.node_vector_search("summary", q, top_k=1)[0]["id"] == n + 3
    assert g.drop_node_vector_index("Doc", "summary") is True
    assert g.drop_node_vector_index("Doc", "summary") is False
    assert g.drop_node_vector_index("Doc", "nothing") is False
    assert g.has_node_vector_index("Doc", "nothing") is False
    with pytest.raises(ValueError, match=r"^refresh_vector_index: no embedding store 'Doc\.x'\."):
        g.refresh_node_vector_index("Doc", "x")


@pytest.mark.parametrize("declared, kwargs, message", [
    (None, {"metric": "poincare"},
     "build_vector_index: the 'poincare' metric is not supported by HNSW; Poincaré search stays "
     "on the exact (brute-force) path."),
    # An unknown name is named as such, whatever the store declares.
    ("cosine", {"metric": "Cosine"},
     "Unknown metric 'Cosine'. Use 'cosine', 'dot_product', or 'euclidean'."),
    (None, {"metric": "l2"}, "Unknown metric 'l2'. Use 'cosine', 'dot_product', or 'euclidean'."),
    (None, {"m": 2 ** 63, "metric": "euclidean", "auto_refresh_limit": 1},
     "HNSW option 'm' must be between 2 and 1024 (got 9223372036854775808)."),
    (None, {"ef_construction": 2 ** 62},
     "HNSW option 'ef_construction' must be between 1 and 1000000 (got 4611686018427387904)."),
])
def test_refused_builds_leave_the_store_as_it_was(declared, kwargs, message):
    g = make_graph(3)
    g.set_node_embeddings("Doc", "summary", {0: [1.0, 0.0], 1: [0.0, 1.0]}, metric=declared)
    with pytest.raises(ValueError) as raised:
        g.build_node_vector_index("Doc", "summary", **kwargs)
    assert str(raised.value) == message
    assert not g.has_node_vector_index("Doc", "summary")
    assert g.embedding_info("Doc", "summary")["metric"] == "cosine"


@pytest.mark.parametrize("declared", ["cosine", "euclidean", None])
def test_a_build_with_another_metric_declares_it(declared):
    g = make_graph(3)
    g.set_node_embeddings("Doc", "summary", {0: [1.0, 0.0], 1: [0.0, 1.0], 2: [3.0, 3.0]},
                          metric=declared)
    built = g.build_node_vector_index("Doc", "summary", metric="dot_product")
    assert built["metric"] == "dot_product"
    assert g.has_node_vector_index("Doc", "summary")
    assert g.embedding_info("Doc", "summary")["metric"] == "dot_product"
    # Searches now score by the declared metric: the long vector wins a dot product.
    assert g.node_vector_search("summary", [1.0, 0.1], top_k=1)[0]["id"] == 2
    # The same build through Cypher.
    g.cypher("CALL db.node_embeddings.build_index({type: 'Doc', text_column: 'summary', "
             "metric: 'euclidean'})")
    assert g.embedding_info("Doc", "summary")["metric"] == "euclidean"


def test_build_on_a_missing_store_names_the_remedy():
    g = make_graph(1)
    with pytest.raises(ValueError) as raised:
        g.build_node_vector_index("Doc", "summary")
    assert str(raised.value) == (
        "No embedding store 'Doc.summary_emb' to index. Write one first with "
        "embed_texts('Doc', 'summary') or set_embeddings().")


def test_search_text_uses_the_registered_model(docs):
    class Model:
        dimension = 2

        def embed(self, texts):
            return [[0.0, 1.0] for _ in texts]

    docs.set_embedder(Model())
    assert docs.node_search_text("summary", "anything", top_k=1)[0]["id"] == 1


def test_index_road_with_a_filter_and_with_another_metric():
    n = 600
    vectors = random_vectors(n, 16, seed=11)
    g = make_graph(n)
    g.set_node_embeddings("Doc", "summary", {i: vectors[i] for i in range(n)}, metric="dot_product")
    g.build_node_vector_index("Doc", "summary")
    q = random_vectors(1, 16, seed=12)[0]
    # 450 of 600 candidates: the index serves, and only selected nodes come back.
    rows = g.select("Doc").where({"id": {"<": 450}}).node_vector_search("summary", q, top_k=20)
    assert len(rows) == 20 and all(r["id"] < 450 for r in rows)
    inside = np.arange(450)
    truth, scores = brute_force(vectors[inside], q, 20, "dot_product")
    assert len({r["id"] for r in rows} & set(truth)) >= 18
    for r in rows:
        assert r["score"] == pytest.approx(float(scores[r["id"]]), rel=1e-4, abs=1e-4)
    # The index was built for dot products: a cosine search scores every node exactly.
    truth, _ = brute_force(vectors, q, 10, "cosine")
    assert [r["id"] for r in g.node_vector_search("summary", q, metric="cosine")] == truth


@pytest.mark.parametrize("deleted", [3, 35])
def test_index_road_after_deleting_the_nearest_nodes(deleted):
    n = 600
    vectors = random_vectors(n, 8, seed=21)
    g = make_graph(n)
    g.set_node_embeddings("Doc", "summary", {i: vectors[i] for i in range(n)})
    g.build_node_vector_index("Doc", "summary")
    q = random_vectors(1, 8, seed=22)[0]
    order, _ = brute_force(vectors, q, n)
    gone = order[:deleted]
    g.cypher("MATCH (d:Doc) WHERE d.id IN $ids DETACH DELETE d", params={"ids": gone})
    live = np.array(order[deleted:])
    truth = [int(live[i]) for i in brute_force(vectors[live], q, 10)[0]]
    ids = [r["id"] for r in g.node_vector_search("summary", q, returning=[])]
    assert len(ids) == 10 and not set(ids) & set(gone)
    assert len(set(ids) & set(truth)) >= 9


@pytest.mark.parametrize("value, shown", [(float("nan"), "NaN"), (float("inf"), "inf"),
                                          (float("-inf"), "-inf")])
@pytest.mark.parametrize("query, message", [
    ("MATCH (d:Doc) RETURN vector_score(d, 'summary_emb', $q) AS s",
     "vector_score(): invalid query vector: vector coordinate 1 must be finite (got {})"),
    ("CALL db.node_embeddings.query({text_column: 'summary', vector: $q}) YIELD node "
     "RETURN node",
     "Invalid node embedding query: vector coordinate 1 must be finite (got {})"),
])
def test_non_finite_query_coordinates_read_as_the_shared_formatter_writes_them(
        docs, query, message, value, shown):
    with pytest.raises(tovlex.CypherExecutionError) as raised:
        docs.cypher(query, params={"q": [1.0, value]})
    assert str(raised.value).endswith(message.format(shown))


def test_a_rebuilt_metric_comes_back_from_the_log_and_the_file(tmp_path):
    path = str(tmp_path / "g.tvx")
    g = tovlex.open(path)
    g.cypher("UNWIND range(0, 2) AS i CREATE (:Doc {id: i, summary: 't' + toString(i)})")
    g.set_node_embeddings("Doc", "summary", {0: [1.0, 0.0], 1: [0.0, 1.0], 2: [3.0, 3.0]})
    g.build_node_vector_index("Doc", "summary", metric="dot_product")
    g.close()
    replayed = tovlex.open(path)
    assert replayed.embedding_info("Doc", "summary")["metric"] == "dot_product"
    assert replayed.has_node_vector_index("Doc", "summary")
    replayed.save()
    replayed.close()
    assert tovlex.load(path).embedding_info("Doc", "summary")["metric"] == "dot_product"
