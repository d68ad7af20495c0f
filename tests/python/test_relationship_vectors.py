"""Relationship vectors addressed by their endpoints: writes, reads, removal, and what survives a
save, a vacuum and a crash."""
import shutil

import pytest

import tovlex

KEYS = {"CITES": "n"}


def cites():
    """1 -> 2 twice (a parallel group keyed by n), 2 -> 3 once, 3 -> 1 once from a Note."""
    g = tovlex.KnowledgeGraph()
    g.cypher(
        "CREATE (a:Doc {id: 1}), (b:Doc {id: 2}), (c:Doc {id: 3}), (x:Note {id: 9}),"
        " (a)-[:CITES {note: 'p', n: 1}]->(b), (a)-[:CITES {note: 'q', n: 2}]->(b),"
        " (b)-[:CITES {note: 'r'}]->(c), (b)-[:ABOUT {note: 's'}]->(x)"
    )
    return g


def written():
    g = cites()
    g.set_relationship_embeddings(
        "CITES",
        "note",
        {(1, 2, 1): [1.0, 0.0], (1, 2, 2): [0.0, 1.0], ("Doc", 2, "Doc", 3): [0.5, 0.5]},
        relationship_keys=KEYS,
    )
    return g


def vectors(g):
    return {
        a: g.relationship_embedding("CITES", "note", a, relationship_keys=KEYS)
        for a in [(1, 2, 1), (1, 2, 2), (2, 3)]
    }


EXPECTED = {(1, 2, 1): [1.0, 0.0], (1, 2, 2): [0.0, 1.0], (2, 3): [0.5, 0.5]}


@pytest.mark.parametrize(
    "address",
    [(2, 3), (2, 3, None), ("Doc", 2, "Doc", 3), ("Doc", 2, "Doc", 3, None)],
)
def test_every_address_form_reads_the_same_relationship(address):
    g = written()
    assert g.relationship_embedding("CITES", "note", address) == [0.5, 0.5]


def test_a_keyed_parallel_group_is_written_and_read_member_by_member():
    g = written()
    assert vectors(g) == EXPECTED
    assert g.relationship_embedding_dim("CITES", "note") == 2
    assert g.embedding_info("CITES", "note", entity="relationship")["count"] == 3


def test_rows_and_dict_keys_write_the_same_store():
    rows = [
        {"source": 1, "target": 2, "key": 1, "vector": [1.0, 0.0]},
        {"source_type": "Doc", "source": 1, "target": 2, "key": 2, "vector": [0.0, 1.0]},
        {"source": 2, "target": 3, "target_type": "Doc", "key": None, "vector": [0.5, 0.5]},
    ]
    g = cites()
    report = g.set_relationship_embeddings("CITES", "note", rows, relationship_keys=KEYS)
    assert report == {"embeddings_stored": 3, "dimension": 2, "changed": 3, "store_created": True}
    assert vectors(g) == EXPECTED


def test_add_counts_only_changed_vectors_and_keeps_the_rest():
    g = written()
    report = g.add_relationship_embeddings(
        "CITES",
        "note",
        {(1, 2, 1): [1.0, 0.0], (2, 3): [2.0, 2.0]},
        relationship_keys=KEYS,
    )
    assert report == {"embeddings_stored": 3, "dimension": 2, "changed": 1, "store_created": False}
    assert vectors(g) == {**EXPECTED, (2, 3): [2.0, 2.0]}
    fresh = cites().add_relationship_embeddings("CITES", "note", {(2, 3): [1.0]})
    assert fresh == {"embeddings_stored": 1, "dimension": 1, "changed": 1, "store_created": True}


@pytest.mark.parametrize("method", ["set_relationship_embeddings", "add_relationship_embeddings"])
@pytest.mark.parametrize("empty", [{}, []])
def test_no_rows_create_nothing_and_skip_the_text_column_check(method, empty):
    g = cites()
    report = getattr(g, method)("CITES", "no_such_column", empty)
    assert report == {"embeddings_stored": 0, "dimension": 0, "changed": 0, "store_created": False}
    assert g.relationship_embedding_dim("CITES", "no_such_column") is None


BAD_INPUT = [
    (
        [{"source": 1, "target": 2, "vector": [1.0], "weight": 3}],
        "set_relationship_embeddings(): embeddings[0] has unknown key 'weight'. Accepted: "
        "source, target, source_type, target_type, key, vector",
    ),
    (
        [{"source": None, "target": 2, "vector": [1.0]}],
        "set_relationship_embeddings(): embeddings[0] is missing 'source'",
    ),
    (
        [{"source": 2, "target": 3, "vector": [1.0]}, {"source": 1, "target": 2}],
        "set_relationship_embeddings(): embeddings[1] is missing 'vector'",
    ),
    (
        [[2, 3, [1.0]]],
        "set_relationship_embeddings(): embeddings[0] must be a dict like the rows "
        "relationship_embeddings() returns, got list",
    ),
    (
        ({"source": 2, "target": 3, "vector": [1.0]},),
        "set_relationship_embeddings(): embeddings must be a dict keyed by endpoint tuples or a "
        "list of row dicts, got tuple",
    ),
]
ADDRESS_TEXT = (
    "set_relationship_embeddings(): a dict key must be (source_id, target_id), (source_id, "
    "target_id, key), (source_type, source_id, target_type, target_id) or (source_type, "
    "source_id, target_type, target_id, key); got {}"
)
for key in [(2,), (1, 2, 3, 4, 5, 6)]:
    BAD_INPUT.append(({key: [1.0]}, ADDRESS_TEXT.format(repr(key))))


@pytest.mark.parametrize("embeddings, message", BAD_INPUT)
def test_malformed_input_is_a_type_error_and_creates_no_store(embeddings, message):
    g = cites()
    with pytest.raises(TypeError) as raised:
        g.set_relationship_embeddings("CITES", "note", embeddings)
    assert str(raised.value) == message
    assert g.relationship_embedding_dim("CITES", "note") is None


def test_a_list_as_dict_key_is_refused_as_an_address():
    class Hashable(list):
        __hash__ = object.__hash__

    key = Hashable([2, 3])
    with pytest.raises(TypeError, match=r"a dict key must be .*; got \[2, 3\]$"):
        cites().set_relationship_embeddings("CITES", "note", {key: [1.0]})


REFUSALS = [
    (
        {(1, 2): [1.0]},
        {},
        "rows[0] (Doc id=1)-[:CITES]->(Doc id=2) is ambiguous: 2 'CITES' relationships connect "
        "(Doc id=1) to (Doc id=2), and relationship_keys names no key property for 'CITES'. A "
        "parallel group is written only through a key property whose value is unique within the "
        "group: pass relationship_keys={'CITES': '<property>'} and give each row its key",
    ),
    (
        {(1, 2): [1.0]},
        KEYS,
        "rows[0] (Doc id=1)-[:CITES]->(Doc id=2) is ambiguous: 2 'CITES' relationships connect "
        "(Doc id=1) to (Doc id=2), and the row gives no key value. A parallel group is written "
        "only through a key property whose value is unique within the group: pass "
        "relationship_keys={'CITES': '<property>'} and give each row its key",
    ),
    (
        {(1, 2, 7): [1.0]},
        KEYS,
        "rows[0] (Doc id=1)-[:CITES]->(Doc id=2): 2 'CITES' relationships connect (Doc id=1) to "
        "(Doc id=2), and none has n=7",
    ),
    (
        {(2, 3, 1): [1.0]},
        {},
        "rows[0] (Doc id=2)-[:CITES]->(Doc id=3) gives key 1, but relationship_keys names no key "
        "property for 'CITES'",
    ),
    (
        {(2, 3, 1): [1.0]},
        KEYS,
        "rows[0] (Doc id=2)-[:CITES]->(Doc id=3): the 'CITES' relationship between those nodes "
        "has n=no value, not 1",
    ),
    (
        {(3, 2): [1.0]},
        {},
        "rows[0] (Doc id=3)-[:CITES]->(Doc id=2): no 'CITES' relationship connects those nodes",
    ),
    (
        {(2, 8): [1.0]},
        {},
        "rows[0] (Doc id=2)-[:CITES]->(Doc id=8): no 'Doc' node has id 8",
    ),
    (
        {(2, 3): [1.0], (1, 2, 1): [1.0], ("Doc", 2, "Doc", 3): [2.0]},
        KEYS,
        "rows[0] and rows[2] both name relationship (Doc id=2)-[:CITES]->(Doc id=3); give each "
        "relationship one row",
    ),
    (
        {(2, 3): [1.0], (1, 2, 1): [1.0, 2.0]},
        KEYS,
        "Embedding for relationship (Doc id=1)-[:CITES]->(Doc id=2) (rows[1]) has dimension 2, "
        "expected 1",
    ),
    (
        {(2, 3): [float("nan")]},
        {},
        "Invalid embedding for relationship (Doc id=2)-[:CITES]->(Doc id=3) (rows[0]): vector "
        "coordinate 0 must be finite (got NaN)",
    ),
]


@pytest.mark.parametrize("embeddings, keys, message", REFUSALS)
def test_engine_refusals_are_value_errors_and_write_nothing(embeddings, keys, message):
    g = cites()
    with pytest.raises(ValueError) as raised:
        g.set_relationship_embeddings("CITES", "note", embeddings, relationship_keys=keys)
    assert str(raised.value) == message
    assert g.relationship_embedding_dim("CITES", "note") is None


@pytest.mark.parametrize("method", ["set_relationship_embeddings", "add_relationship_embeddings"])
@pytest.mark.parametrize("embeddings", [{(2, 3): [1.0]}, {}], ids=["rows", "no_rows"])
@pytest.mark.parametrize("metric", ["Cosine", "l2", ""])
def test_an_unknown_metric_is_refused_as_the_procedures_refuse_it(method, embeddings, metric):
    g = cites()
    with pytest.raises(ValueError) as raised:
        getattr(g, method)("CITES", "note", embeddings, metric=metric)
    assert str(raised.value) == (
        f"Unknown distance metric '{metric}'. Use cosine, dot_product, euclidean, or poincare.")
    assert g.relationship_embedding_dim("CITES", "note") is None
    # The Cypher procedure gives the same text.
    with pytest.raises(tovlex.CypherExecutionError, match=f"Unknown distance metric '{metric}'"):
        g.cypher("MATCH (:Doc {id: 2})-[r:CITES]->(:Doc {id: 3}) "
                 "CALL db.relationship_embeddings.set({type: 'CITES', text_column: 'note', "
                 "entries: [{relationship: r, vector: [1.0]}], metric: $m}) YIELD stored "
                 "RETURN stored", params={"m": metric})


def test_missing_endpoint_types_are_inferred_only_when_unambiguous():
    g = cites()
    g.cypher("MATCH (x:Note {id: 9}), (c:Doc {id: 3}) CREATE (x)-[:CITES {note: 't'}]->(c)")
    with pytest.raises(ValueError) as raised:
        g.set_relationship_embeddings("CITES", "note", {(2, 3): [1.0]})
    assert str(raised.value) == (
        "rows[0] names no source node type, and 'CITES' relationships have source nodes of "
        "types Doc, Note; address it by (source_type, source_id, target_type, target_id)"
    )
    g.set_relationship_embeddings("CITES", "note", {("Note", 9, "Doc", 3): [1.0]})
    assert g.relationship_embedding("CITES", "note", ("Note", 9, "Doc", 3)) == [1.0]


def test_an_added_batch_must_ask_for_the_store_metric_or_none():
    g = cites()
    g.set_relationship_embeddings("CITES", "note", {(2, 3): [1.0, 0.0]}, metric="euclidean")
    g.add_relationship_embeddings("CITES", "note", {(2, 3): [3.0, 0.0]}, metric="euclidean")
    g.add_relationship_embeddings("CITES", "note", {(2, 3): [4.0, 0.0]})
    with pytest.raises(ValueError) as raised:
        g.add_relationship_embeddings("CITES", "note", {(2, 3): [1.0, 0.0]}, metric="cosine")
    assert str(raised.value) == "Store metric is 'euclidean', but this batch requested 'cosine'"
    assert g.relationship_embedding("CITES", "note", (2, 3)) == [4.0, 0.0]
    assert g.embedding_info("CITES", "note", entity="relationship")["metric"] == "euclidean"
    # A store without a declared metric counts as cosine.
    fresh = cites()
    fresh.add_relationship_embeddings("CITES", "note", {(2, 3): [1.0]})
    fresh.add_relationship_embeddings("CITES", "note", {(2, 3): [2.0]}, metric="cosine")
    with pytest.raises(ValueError) as raised:
        fresh.add_relationship_embeddings("CITES", "note", {(2, 3): [1.0]}, metric="dot_product")
    assert str(raised.value) == "Store metric is 'cosine', but this batch requested 'dot_product'"


def test_reads_of_absent_vectors_and_stores():
    g = written()
    g.cypher("MATCH (b:Doc {id: 2}), (c:Doc {id: 3}) CREATE (c)-[:CITES {note: 'u'}]->(b)")
    assert g.relationship_embedding("CITES", "note", (3, 2)) is None
    assert g.relationship_embedding_dim("ABOUT", "note") is None
    with pytest.raises(ValueError, match=r"^No relationship embedding store 'ABOUT\.note'\."):
        g.relationship_embedding("ABOUT", "note", (2, 9))
    with pytest.raises(TypeError, match=r"^relationship_embedding\(\): address must be "):
        g.relationship_embedding("CITES", "note", [2, 3])


def test_text_column_must_be_carried_by_some_relationship_of_the_type():
    g = cites()
    with pytest.raises(ValueError) as raised:
        g.set_relationship_embeddings("CITES", "note_emb", {(2, 3): [1.0]})
    assert str(raised.value) == (
        "Text column 'note_emb' not found on any 'CITES' relationship. text_column names the "
        "relationship property holding the text (e.g. 'context'), not the embedding store name. "
        "'CITES' relationships carry: n, note."
    )


def test_remove_drops_only_the_named_store():
    g = written()
    g.set_relationship_embeddings("ABOUT", "note", {(2, 9): [1.0]})
    with pytest.raises(ValueError, match=r"^No relationship embedding store 'CITES\.other'"):
        g.remove_relationship_embeddings("CITES", "other")
    assert g.remove_relationship_embeddings("CITES", "note") is None
    assert g.relationship_embedding_dim("CITES", "note") is None
    assert g.relationship_embedding("ABOUT", "note", (2, 9)) == [1.0]


def test_vectors_survive_save_and_load(tmp_path):
    g = written()
    path = str(tmp_path / "r.tvx")
    g.save(path)
    assert vectors(tovlex.load(path)) == EXPECTED


def test_vectors_survive_the_vacuum_that_renumbers_relationships():
    # Relationships made before the embedded ones and then deleted make the automatic vacuum
    # move every embedded relationship to a new slot.
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Doc {id: 1}), (:Doc {id: 2}), (:Doc {id: 3})")
    g.cypher(
        "MATCH (a:Doc {id: 1}), (b:Doc {id: 2}) UNWIND range(1, 400) AS i "
        "CREATE (a)-[:FILL]->(b)"
    )
    g.cypher(
        "MATCH (a:Doc {id: 1}), (b:Doc {id: 2}), (c:Doc {id: 3}) "
        "CREATE (a)-[:CITES {note: 'p', n: 1}]->(b), (a)-[:CITES {note: 'q', n: 2}]->(b),"
        " (b)-[:CITES {note: 'r'}]->(c)"
    )
    g.set_relationship_embeddings(
        "CITES", "note", {(1, 2, 1): [1.0, 0.0], (1, 2, 2): [0.0, 1.0], (2, 3): [0.5, 0.5]},
        relationship_keys=KEYS,
    )
    g.cypher("MATCH ()-[r:FILL]->() DELETE r")
    assert vectors(g) == EXPECTED
    assert g.embedding_info("CITES", "note", entity="relationship")["count"] == 3


def test_writes_and_a_removal_come_back_after_a_crash(tmp_path):
    path = str(tmp_path / "g.tvx")
    g = tovlex.open(path)
    g.cypher(
        "CREATE (a:Doc {id: 1}), (b:Doc {id: 2}), (c:Doc {id: 3}),"
        " (a)-[:CITES {note: 'p', n: 1}]->(b), (a)-[:CITES {note: 'q', n: 2}]->(b),"
        " (b)-[:CITES {note: 'r'}]->(c), (b)-[:ABOUT {note: 's'}]->(c)"
    )
    g.save()
    g.set_relationship_embeddings("CITES", "note", {(1, 2, 1): [1.0, 0.0]}, relationship_keys=KEYS)
    g.add_relationship_embeddings(
        "CITES", "note", {(1, 2, 2): [0.0, 1.0], (2, 3): [0.5, 0.5]}, relationship_keys=KEYS
    )
    g.set_relationship_embeddings("ABOUT", "note", {(2, 3): [1.0]})
    g.remove_relationship_embeddings("ABOUT", "note")
    copy = str(tmp_path / "crashed.tvx")
    shutil.copyfile(path, copy)
    shutil.copyfile(path + "-wal", copy + "-wal")
    del g
    recovered = tovlex.open(copy)
    assert vectors(recovered) == EXPECTED
    assert recovered.relationship_embedding_dim("ABOUT", "note") is None


def two_types():
    """A and B both hold 1 -> 2 with the same vector, so their scores tie."""
    g = tovlex.KnowledgeGraph()
    g.cypher(
        "CREATE (a:D {id: 1}), (b:D {id: 2}),"
        " (a)-[:B {t: 'y', k: 5}]->(b), (a)-[:A {t: 'x'}]->(b), (b)-[:A {t: 'z'}]->(a)"
    )
    # B written first: the tie is broken by type name, not by write order.
    g.set_relationship_embeddings("B", "t", {(1, 2): [1.0, 0.0]})
    g.set_relationship_embeddings("A", "t", {(1, 2): [1.0, 0.0], (2, 1): [0.0, 1.0]})
    return g


def hit(source, target, rtype, score, key=None):
    return {
        "source": source,
        "target": target,
        "source_type": "D",
        "target_type": "D",
        "key": key,
        "relationship_type": rtype,
        "score": score,
    }


def test_a_merged_search_lists_equal_scores_by_type_name():
    g = two_types()
    assert g.relationship_vector_search("t", [1.0, 0.0], relationship_keys={"B": "k"}) == [
        hit(1, 2, "A", 1.0),
        hit(1, 2, "B", 1.0, key=5),
        hit(2, 1, "A", 0.0),
    ]
    assert g.relationship_vector_search("t", [1.0, 0.0], top_k=2, exact=True) == [
        hit(1, 2, "A", 1.0),
        hit(1, 2, "B", 1.0),
    ]
    assert g.relationship_vector_search("t", [1.0, 0.0], top_k=0) == []


@pytest.mark.parametrize("types", ["B", ["B"], ("B", "B")])
def test_types_as_a_name_or_a_list_search_the_same_store(types):
    g = two_types()
    assert g.relationship_vector_search("t", [0.0, 1.0], types=types) == [hit(1, 2, "B", 0.0)]


SEARCH_REFUSALS = [
    (
        {"types": []},
        ValueError,
        "types is empty; name at least one relationship type, or omit types to rank every 't' "
        "store",
    ),
    ({"types": {"A"}}, TypeError, "types must be a relationship type name or a list of them"),
    ({"types": ["A", 1]}, TypeError, "types must be a relationship type name or a list of them"),
    ({"text_column": "tt"}, ValueError, "No relationship embedding store for text column 'tt'."),
    ({"types": ["C"]}, ValueError, "No relationship embedding store 'C.t'."),
    ({"query_vector": [1.0]}, ValueError, "Query dimension 1 does not match store dimension 2 of 'A.t'"),
    ({"metric": "bogus"}, ValueError, "Unknown metric 'bogus'"),
    (
        {"query_vector": [0.0, float("inf")]},
        ValueError,
        "Invalid relationship embedding query: vector coordinate 1 must be finite (got inf)",
    ),
]


@pytest.mark.parametrize("change, error, message", SEARCH_REFUSALS)
def test_search_refusals(change, error, message):
    g = two_types()
    args = {"text_column": "t", "query_vector": [1.0, 0.0], **change}
    with pytest.raises(error) as raised:
        g.relationship_vector_search(**args)
    assert str(raised.value).startswith(message)


def test_stores_under_different_metrics_need_one_requested_metric():
    g = two_types()
    g.set_relationship_embeddings("B", "t", {(1, 2): [1.0, 0.0]}, metric="euclidean")
    with pytest.raises(ValueError) as raised:
        g.relationship_vector_search("t", [1.0, 0.0])
    assert str(raised.value) == (
        "Relationship embedding stores 'A.t' (metric 'cosine') and 'B.t' (metric 'euclidean') "
        "score under different metrics, so one merged ranking would compare scores on different "
        "scales. Query the types separately, or pass metric to score every store under one."
    )
    found = g.relationship_vector_search("t", [1.0, 0.0], metric="dot_product")
    assert [(r["relationship_type"], r["score"]) for r in found] == [("A", 1.0), ("B", 1.0), ("A", 0.0)]


def test_a_search_after_a_relationship_is_deleted_leaves_it_out():
    g = two_types()
    g.cypher("MATCH (:D {id: 2})-[r:A]->(:D {id: 1}) DELETE r")
    found = g.relationship_vector_search("t", [0.0, 1.0], types="A")
    assert found == [hit(1, 2, "A", 0.0)]


def chain(n=60, dim=4):
    """A path 1 -> 2 -> ... -> n of NEXT relationships with vectors."""
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, $n) AS i CREATE (:D {id: i})", params={"n": n})
    g.cypher("MATCH (a:D), (b:D) WHERE b.id = a.id + 1 CREATE (a)-[:NEXT {t: 'x'}]->(b)")
    g.set_relationship_embeddings(
        "NEXT", "t", {(i, i + 1): [float((i * (c + 3)) % 7) + 0.5 for c in range(dim)] for i in range(1, n)}
    )
    return g


def test_an_index_lifecycle_keeps_search_results_exact():
    g = chain()
    assert not g.has_relationship_vector_index("NEXT", "t")
    assert g.drop_relationship_vector_index("NEXT", "t") is False
    assert g.build_relationship_vector_index("NEXT", "t", m=4) == {
        "indexed": 59,
        "metric": "cosine",
        "m": 4,
    }
    assert g.has_relationship_vector_index("NEXT", "t")
    g.add_relationship_embeddings("NEXT", "t", {(1, 2): [9.0, 0.0, 0.0, 0.0]})
    assert g.refresh_relationship_vector_index("NEXT", "t") == 1
    assert g.refresh_relationship_vector_index("NEXT", "t") == 0
    query = [9.0, 0.0, 0.0, 0.0]
    # The fixture repeats vectors every seven steps, so hits below the first tie on their score:
    # the index may find any of the tied relationships, the exact search the lowest ones. The
    # scores by rank, the top hit and each hit's own exact score must agree.
    approx = g.relationship_vector_search("t", query, top_k=3)
    exact = g.relationship_vector_search("t", query, top_k=3, exact=True)
    assert [h["score"] for h in approx] == [h["score"] for h in exact]
    assert approx[0] == exact[0]
    every = {(h["source"], h["target"]): h for h in g.relationship_vector_search("t", query, top_k=59, exact=True)}
    assert all(every[(h["source"], h["target"])] == h for h in approx)
    assert g.relationship_vector_search("t", query, top_k=1)[0]["source"] == 1
    assert g.drop_relationship_vector_index("NEXT", "t") is True
    assert g.drop_relationship_vector_index("NEXT", "t") is False
    assert g.relationship_embedding("NEXT", "t", (1, 2)) == query
    with pytest.raises(ValueError) as raised:
        g.refresh_relationship_vector_index("NEXT", "t")
    assert str(raised.value) == (
        "no vector index on relationship 'NEXT.t_emb' to refresh — none was built, or a delete "
        "of an embedded relationship or an endpoint (or a vacuum()) dropped it. Build one with "
        "build_relationship_vector_index('NEXT', 't')."
    )


INDEX_REFUSALS = [
    ({"m": 1}, "HNSW option 'm' must be at least 2"),
    ({"ef_construction": 0}, "HNSW option 'ef_construction' must be greater than 0"),
    ({"ef_search": 0}, "HNSW option 'ef_search' must be greater than 0"),
    (
        {"metric": "poincare"},
        "the 'poincare' metric is not supported by HNSW; use exact relationship search",
    ),
    ({"metric": "manhattan"}, "Unknown metric 'manhattan'"),
    (
        {"metric": "cosine"},
        "Relationship embedding store 'NEXT.t' declares metric 'euclidean', but this build "
        "requested 'cosine'. Build with 'euclidean', or drop the store and set it again with "
        "metric 'cosine'.",
    ),
]


@pytest.mark.parametrize("options, message", INDEX_REFUSALS)
def test_refused_builds_leave_the_store_without_an_index(options, message):
    g = chain()
    g.build_relationship_vector_index("NEXT", "t", metric="euclidean")
    g.drop_relationship_vector_index("NEXT", "t")
    with pytest.raises(ValueError) as raised:
        g.build_relationship_vector_index("NEXT", "t", **options)
    assert str(raised.value) == message
    assert not g.has_relationship_vector_index("NEXT", "t")
    assert g.embedding_info("NEXT", "t", entity="relationship")["metric"] == "euclidean"


def test_index_calls_on_a_missing_store():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:D {id: 1})-[:NEXT {t: 'x'}]->(:D {id: 2})")
    with pytest.raises(ValueError) as raised:
        g.build_relationship_vector_index("NEXT", "t")
    assert str(raised.value) == (
        "No relationship embedding store 'NEXT.t' to index. Write one first with "
        "embed_relationship_texts('NEXT', 't') or set_relationship_embeddings()."
    )
    with pytest.raises(ValueError, match=r"^No relationship embedding store 'NEXT\.t'\."):
        g.refresh_relationship_vector_index("NEXT", "t")
    assert g.drop_relationship_vector_index("NEXT", "t") is False
    assert g.has_relationship_vector_index("NEXT", "t") is False


def test_whole_store_rows_are_ordered_and_write_back_into_another_graph():
    g = written()
    rows = g.relationship_embeddings("CITES", "note", relationship_keys=KEYS)
    assert rows == [
        {"source": 1, "target": 2, "source_type": "Doc", "target_type": "Doc", "key": 1, "vector": [1.0, 0.0]},
        {"source": 1, "target": 2, "source_type": "Doc", "target_type": "Doc", "key": 2, "vector": [0.0, 1.0]},
        {"source": 2, "target": 3, "source_type": "Doc", "target_type": "Doc", "key": None, "vector": [0.5, 0.5]},
    ]
    other = cites()
    other.set_relationship_embeddings("CITES", "note", rows, relationship_keys=KEYS)
    assert vectors(other) == EXPECTED
    # Without keys every row reads, with no key.
    assert [r["key"] for r in g.relationship_embeddings("CITES", "note")] == [None, None, None]


def test_a_whole_store_read_refuses_keys_that_repeat_within_a_group():
    g = written()
    g.cypher("MATCH ()-[r:CITES {n: 1}]->() SET r.n = 2")
    with pytest.raises(ValueError) as raised:
        g.relationship_embeddings("CITES", "note", relationship_keys=KEYS)
    assert str(raised.value) == (
        "Relationship embedding store 'CITES.note': 2 'CITES' relationships connect (Doc id=1) "
        "to (Doc id=2), and 'n' repeats the value 2 within the group; the key named in "
        "relationship_keys must be unique within each group"
    )
    with pytest.raises(ValueError, match=r"^No relationship embedding store 'CITES\.other'"):
        g.relationship_embeddings("CITES", "other")


def test_writes_to_a_copy_leave_the_original_store_and_its_index_alone():
    g = chain()
    g.build_relationship_vector_index("NEXT", "t", m=4)
    before = g.relationship_embeddings("NEXT", "t")
    h = g.copy()
    h.add_relationship_embeddings("NEXT", "t", {(1, 2): [9.0, 0.0, 0.0, 0.0]})
    # The original's index has nothing outstanding: the copy's write marked only its own.
    assert g.refresh_relationship_vector_index("NEXT", "t") == 0
    assert g.relationship_embeddings("NEXT", "t") == before
    assert h.refresh_relationship_vector_index("NEXT", "t") == 1
    assert h.relationship_embedding("NEXT", "t", (1, 2)) == [9.0, 0.0, 0.0, 0.0]


class KeywordModel:
    """Embeds a text as [1, 0] when it mentions 'cat', else [0, 1]."""

    dimension = 2

    def embed(self, texts):
        return [[1.0, 0.0] if "cat" in t else [0.0, 1.0] for t in texts]


def test_search_text_embeds_the_query_with_the_registered_model():
    g = two_types()
    with pytest.raises(Exception, match="No embedding model registered"):
        g.relationship_search_text("t", "cat")
    g.set_embedder(KeywordModel())
    assert g.relationship_search_text("t", "a cat", top_k=1) == [hit(1, 2, "A", 1.0)]
    assert g.search_text("t", "a dog", top_k=1, entity="relationship") == [hit(2, 1, "A", 1.0)]


def test_to_df_gives_a_frame_of_the_same_rows():
    g = two_types()
    frame = g.relationship_vector_search("t", [1.0, 0.0], to_df=True)
    assert frame.to_dict("records") == [
        hit(1, 2, "A", 1.0),
        hit(1, 2, "B", 1.0),
        hit(2, 1, "A", 0.0),
    ]
    assert len(g.relationship_vector_search("t", [1.0, 0.0], top_k=0, to_df=True)) == 0


def test_an_added_batch_declares_its_metric_on_a_store_that_had_none():
    g = cites()
    g.add_relationship_embeddings("CITES", "note", {(2, 3): [1.0]})
    assert g.add_relationship_embeddings("CITES", "note", {(2, 3): [1.0]}, metric="cosine")[
        "changed"
    ] == 0
    with pytest.raises(ValueError, match="^Store metric is 'cosine', but this batch requested 'euclidean'$"):
        g.add_relationship_embeddings("CITES", "note", {(2, 3): [1.0]}, metric="euclidean")
    # Declared now: an index build under another metric is refused.
    with pytest.raises(ValueError, match="^Relationship embedding store 'CITES.note' declares metric 'cosine'"):
        g.build_relationship_vector_index("CITES", "note", metric="euclidean")


@pytest.mark.parametrize("hub", ["source", "target"])
def test_a_group_at_a_hub_endpoint_is_told_apart_by_key(hub):
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 50) AS i CREATE (:D {id: i})")
    if hub == "source":
        g.cypher("MATCH (a:D {id: 1}), (b:D) WHERE b.id > 2 CREATE (a)-[:R {t: 'x', n: b.id}]->(b)")
    else:
        g.cypher("MATCH (a:D {id: 2}), (b:D) WHERE b.id > 2 CREATE (b)-[:R {t: 'x', n: b.id}]->(a)")
    g.cypher(
        "MATCH (a:D {id: 1}), (b:D {id: 2}) CREATE (a)-[:R {t: 'p', n: 1}]->(b), "
        "(a)-[:R {t: 'q', n: 2}]->(b), (b)-[:R {t: 'back', n: 3}]->(a)"
    )
    keys = {"R": "n"}
    g.set_relationship_embeddings("R", "t", {(1, 2, 1): [1.0], (1, 2, 2): [2.0], (2, 1): [3.0]}, relationship_keys=keys)
    assert [g.relationship_embedding("R", "t", a, relationship_keys=keys) for a in [(1, 2, 1), (1, 2, 2), (2, 1)]] == [
        [1.0],
        [2.0],
        [3.0],
    ]
    with pytest.raises(ValueError, match=r"^rows\[0\] \(D id=1\)-\[:R\]->\(D id=2\) is ambiguous: 2 'R' "):
        g.set_relationship_embeddings("R", "t", {(1, 2): [1.0]})


@pytest.mark.parametrize("storage", ["mapped", "disk"])
def test_writes_reads_and_search_on_other_storage(tmp_path, storage):
    query = (
        "CREATE (a:Doc {id: 1}), (b:Doc {id: 2}), (c:Doc {id: 3}),"
        " (a)-[:CITES {note: 'p', n: 1}]->(b), (a)-[:CITES {note: 'q', n: 2}]->(b),"
        " (b)-[:CITES {note: 'r'}]->(c)"
    )
    if storage == "disk":
        g = tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))
        g.cypher(query)
    else:
        memory = tovlex.KnowledgeGraph()
        memory.cypher(query)
        memory.save(str(tmp_path / "g.tvx"))
        g = tovlex.load(str(tmp_path / "g.tvx"), storage=storage)
    g.set_relationship_embeddings("CITES", "note", dict(EXPECTED), relationship_keys=KEYS)
    assert vectors(g) == EXPECTED
    assert [r["key"] for r in g.relationship_embeddings("CITES", "note", relationship_keys=KEYS)] == [1, 2, None]
    found = g.relationship_vector_search("note", [0.0, 1.0], top_k=1, relationship_keys=KEYS)
    assert [(r["source"], r["target"], r["key"]) for r in found] == [(1, 2, 2)]


def test_vectors_written_around_a_renumbering_vacuum_come_back_after_a_crash(tmp_path):
    path = str(tmp_path / "g.tvx")
    g = tovlex.open(path)
    g.cypher("CREATE (:Doc {id: 1}), (:Doc {id: 2}), (:Doc {id: 3})")
    g.cypher("MATCH (a:Doc {id: 1}), (b:Doc {id: 2}) UNWIND range(1, 400) AS i CREATE (a)-[:FILL]->(b)")
    g.cypher(
        "MATCH (a:Doc {id: 1}), (b:Doc {id: 2}), (c:Doc {id: 3}) "
        "CREATE (a)-[:CITES {note: 'p', n: 1}]->(b), (a)-[:CITES {note: 'q', n: 2}]->(b),"
        " (b)-[:CITES {note: 'r'}]->(c)"
    )
    g.save()
    g.set_relationship_embeddings("CITES", "note", {(1, 2, 1): [1.0, 0.0]}, relationship_keys=KEYS)
    g.cypher("MATCH ()-[r:FILL]->() DELETE r")
    g.add_relationship_embeddings(
        "CITES", "note", {(1, 2, 2): [0.0, 1.0], (2, 3): [0.5, 0.5]}, relationship_keys=KEYS
    )
    assert vectors(g) == EXPECTED
    copy = str(tmp_path / "crashed.tvx")
    shutil.copyfile(path, copy)
    shutil.copyfile(path + "-wal", copy + "-wal")
    del g
    assert vectors(tovlex.open(copy)) == EXPECTED
