"""The node embedding procedures run from Cypher: writing vectors, building the index the fused
vector top-k then uses, and the refusals that leave the store as it was."""

import hashlib
import os
import re
import signal
import threading
import time

import pytest

import tovlex
from tovlex import tovlex as native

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
        # unfused, the generic top-k only notes that it scores exactly; a plain sort notes nothing
        assert [(d["actual_mode"], d["fallback_reason"]) for d in plain.diagnostics["retrieval"]
                ] == [("exact", "ordering_requires_exact")]
        sorted_plain = g.cypher(TOP.format(extra), disabled_passes=[
            "fuse_vector_score_order_limit", "fuse_order_by_top_k"])
        assert sorted_plain.to_list() == fused.to_list()
        assert sorted_plain.diagnostics["retrieval"] == []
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


class TextModel:
    """Embeds a text by whether it mentions 'graph' or 'tree'."""
    dimension = 2

    def embed(self, texts):
        return [[1.0 if "graph" in t else 0.0, 1.0 if "tree" in t else 0.0] for t in texts]


QUERY = ("CALL db.node_embeddings.query({{{}}}) YIELD node, score, search_method, type "
         "RETURN node.id AS id, score, search_method, type")


@pytest.fixture
def two_types(g):
    g.cypher("UNWIND range(1, 3) AS i CREATE (:Note {id: i, body: 'note'})")
    g.cypher("MATCH (n:Doc) WITH collect(n) AS ns CALL db.node_embeddings.set({type: 'Doc', "
             "text_column: 'body', entries: [x IN ns | {node: x, vector: [toFloat(x.id), 1.0]}]}) "
             "YIELD stored RETURN stored")
    g.cypher("MATCH (n:Note) WITH collect(n) AS ns CALL db.node_embeddings.set({type: 'Note', "
             "text_column: 'body', entries: [x IN ns | {node: x, vector: [1.0, toFloat(x.id)]}]}) "
             "YIELD stored RETURN stored")
    return g


def test_query_merges_the_stores_of_a_text_column(two_types):
    rows = two_types.cypher(QUERY.format("text_column: 'body', vector: [0.0, 1.0], top_k: 4"))
    got = [(r["type"], r["id"], r["search_method"]) for r in rows.to_list()]
    # Note 3 (1, 3) leads; Doc 1 (1, 1) and Note 1 (1, 1) tie and the smaller type name is first
    assert got == [("Note", 3, "exact"), ("Note", 2, "exact"), ("Doc", 1, "exact"),
                   ("Note", 1, "exact")]
    only_doc = two_types.cypher(QUERY.format("type: 'Doc', text_column: 'body', "
                                             "vector: [1.0, 0.0], top_k: 2")).to_list()
    assert [r["id"] for r in only_doc] == [6, 5]
    two_types.cypher("CALL db.node_embeddings.build_index({type: 'Doc', text_column: 'body'}) "
                     "YIELD indexed RETURN indexed")
    methods = two_types.cypher(QUERY.format("types: ['Doc', 'Doc'], text_column: 'body', "
                                            "vector: [1.0, 0.0], top_k: 2")).to_list()
    assert [(r["id"], r["search_method"]) for r in methods] == [(6, "hnsw"), (5, "hnsw")]
    exact = two_types.cypher(QUERY.format("type: 'Doc', text_column: 'body', "
                                          "vector: [1.0, 0.0], top_k: 2, exact: true")).to_list()
    assert [(r["id"], r["search_method"]) for r in exact] == [(6, "exact"), (5, "exact")]
    assert two_types.cypher(QUERY.format("text_column: 'body', vector: [0.0, 1.0], top_k: 0")
                            ).to_list() == []


def test_query_by_text_uses_the_registered_model(g):
    g.cypher("UNWIND [[7, 'graph'], [8, 'tree'], [9, 'graph tree']] AS p "
             "CREATE (:Doc {id: p[0], body: p[1]})")
    g.cypher("MATCH (n:Doc) WHERE n.id >= 7 WITH collect(n) AS ns "
             "CALL db.node_embeddings.set({type: 'Doc', text_column: 'body', entries: "
             "[x IN ns | {node: x, vector: CASE x.body WHEN 'graph' THEN [1.0, 0.0] "
             "WHEN 'tree' THEN [0.0, 1.0] ELSE [0.7, 0.7] END}]}) YIELD stored RETURN stored")
    g.set_embedder(TextModel())
    rows = g.cypher(QUERY.format("text_column: 'body', text: 'graph', top_k: 2")).to_list()
    assert [r["id"] for r in rows] == [7, 9]
    by_param = g.cypher(QUERY.format("text_column: 'body', text: $t, top_k: 1"),
                        params={"t": "tree"}).to_list()
    assert [r["id"] for r in by_param] == [8]


@pytest.mark.parametrize("args, message", [
    ("text_column: 'body', text: 'graph', vector: [1.0, 0.0]",
     "CALL db.node_embeddings.query: 'text' and 'vector' are mutually exclusive; pass the query "
     "as text to embed, or as a vector"),
    ("text_column: 'body', vector: [1.0, 0.0, 2.0]",
     "Query dimension 3 does not match store dimension 2 of 'Doc.body'"),
    ("text_column: 'body', vector: [1.0, 0.0], k: 1",
     "CALL db.node_embeddings.query: unknown parameter 'k'. Accepted: type, types, text_column, "
     "vector, text, top_k, exact, metric."),
    ("text_column: 'title', vector: [1.0, 0.0]",
     "CALL db.node_embeddings.query: no node embedding store for text_column 'title'"),
    ("type: 'Person', text_column: 'body', vector: [1.0, 0.0]",
     "No node embedding store 'Person.body'"),
    ("types: [], text_column: 'body', vector: [1.0, 0.0]",
     "CALL db.node_embeddings.query: 'types' is empty; name at least one node type, or omit it "
     "to rank every 'body' store"),
    ("text_column: 'body', vector: [1.0, 0.0], metric: 'cos'", "Unknown metric 'cos'"),
])
def test_query_refusals(two_types, args, message):
    two_types.set_embedder(TextModel())
    with pytest.raises(tovlex.CypherExecutionError) as failure:
        two_types.cypher(QUERY.format(args))
    assert str(failure.value).endswith(message)


def test_stores_of_different_metrics_are_not_merged_unless_a_metric_is_named(two_types):
    two_types.cypher("CREATE (:Tag {id: 1, body: 't'})")
    two_types.cypher("MATCH (n:Tag) CALL db.node_embeddings.set({type: 'Tag', text_column: 'body', "
                     "metric: 'dot_product', entries: [{node: n, vector: [9.0, 9.0]}]}) "
                     "YIELD stored RETURN stored")
    with pytest.raises(tovlex.CypherExecutionError, match="score under different metrics"):
        two_types.cypher(QUERY.format("text_column: 'body', vector: [1.0, 0.0]"))
    rows = two_types.cypher(QUERY.format("text_column: 'body', vector: [1.0, 0.0], top_k: 1, "
                                         "metric: 'dot_product'")).to_list()
    assert [(r["type"], r["score"]) for r in rows] == [("Tag", 9.0)]


def test_relationship_query_checks_its_keys(g):
    with pytest.raises(tovlex.CypherExecutionError) as failure:
        g.cypher("CALL db.relationship_embeddings.query({text_column: 'body', vector: [1.0], "
                 "k: 1}) YIELD relationship RETURN relationship")
    assert str(failure.value).endswith(
        "CALL db.relationship_embeddings.query: unknown parameter 'k'. Accepted: type, types, "
        "text_column, vector, text, top_k, exact, metric.")


def test_list_reports_each_store_and_its_index(two_types):
    listing = "CALL db.node_embeddings.list({}) YIELD type, store, count, metric, model, " \
              "index_state, delta, unembedded RETURN *"

    def rows(args=""):
        return [(r["type"], r["index_state"], r["delta"], r["count"], r["unembedded"])
                for r in two_types.cypher(listing.format(args)).to_list()]

    assert rows() == [("Doc", "none", 6, 6, 0), ("Note", "none", 3, 3, 0)]
    two_types.cypher("CREATE (:Note {id: 4, body: 'x'})")
    two_types.cypher("CALL db.node_embeddings.build_index({type: 'Note', text_column: 'body'}) "
                     "YIELD indexed RETURN indexed")
    assert rows("{type: 'Note'}") == [("Note", "online", 0, 3, 1)]
    two_types.cypher("MATCH (n:Note {id: 4}) CALL db.node_embeddings.set({type: 'Note', "
                     "text_column: 'body', entries: [{node: n, vector: [0.5, 0.5]}]}) "
                     "YIELD stored RETURN stored")
    assert rows("{type: 'Note', text_column: 'body'}") == [("Note", "stale", 1, 4, 0)]
    assert rows("{text_column: 'nothing'}") == []
    first = two_types.cypher(listing.format("{type: 'Doc'}")).to_list()[0]
    assert (first["store"], first["metric"], first["model"]) == ("body_emb", "cosine", None)


REL_SET = ("MATCH (:Doc)-[r:CITES]->(:Doc) WITH collect(r) AS rs "
           "CALL db.relationship_embeddings.set({type: 'CITES', text_column: 'context', "
           "entries: [x IN rs | {relationship: x, vector: [1.0, toFloat(x.w)]}]}) "
           "YIELD stored, dimension RETURN stored, dimension")


@pytest.fixture
def cites(g):
    g.cypher("MATCH (a:Doc), (b:Doc) WHERE b.id = a.id + 1 "
             "CREATE (a)-[:CITES {w: a.id, context: 'c'}]->(b)")
    return g


def relationship_vectors(graph):
    if not graph.cypher("CALL db.relationship_embeddings.list() YIELD store RETURN store").to_list():
        return {}
    rows = graph.cypher("MATCH (a)-[r:CITES]->() RETURN a.id AS id, "
                        "embedding(r, 'context_emb') AS v ORDER BY id").to_list()
    return {r["id"]: r["v"] for r in rows if r["v"] is not None}


def test_relationship_set_index_and_drop(cites):
    assert cites.cypher(REL_SET).to_list() == [{"stored": 5, "dimension": 2}]
    assert relationship_vectors(cites)[3] == [1.0, 3.0]
    built = cites.cypher("CALL db.relationship_embeddings.build_index({type: 'CITES', "
                         "text_column: 'context'}) YIELD indexed, metric, m "
                         "RETURN indexed, metric, m").to_list()
    assert built == [{"indexed": 5, "metric": "cosine", "m": 16}]
    refresh = ("CALL db.relationship_embeddings.refresh_index({type: 'CITES', "
               "text_column: 'context'}) YIELD refreshed RETURN refreshed")
    assert cites.cypher(refresh).to_list() == [{"refreshed": 0}]
    for form, first, second in [("drop_index", True, False), ("drop", True, False)]:
        call = (f"CALL db.relationship_embeddings.{form}({{type: 'CITES', text_column: "
                "'context'}) YIELD dropped RETURN dropped")
        assert [r["dropped"] for r in cites.cypher(call).to_list()] == [first]
        assert [r["dropped"] for r in cites.cypher(call).to_list()] == [second]
    assert cites.cypher("CALL db.node_embeddings.list() YIELD store RETURN store").to_list() == []


@pytest.mark.parametrize("query, message", [
    ("MATCH (:Doc {id: 1})-[r:CITES]->() CALL db.relationship_embeddings.set({type: 'CITES', "
     "text_column: 'context', entries: [{relationship: r, vector: [1, 2]}, "
     "{relationship: r, vector: [1, 3]}]}) YIELD stored RETURN stored",
     "CALL db.relationship_embeddings.set: relationship (1)-[:CITES]->(2) appears more than once "
     "(entries[0] and entries[1])"),
    ("MATCH (:Doc {id: 1})-[r:CITES]->() DELETE r WITH r "
     "CALL db.relationship_embeddings.set({type: 'CITES', text_column: 'context', "
     "entries: [{relationship: r, vector: [1, 2]}]}) YIELD stored RETURN stored",
     "CALL db.relationship_embeddings.set: entries[0] is a 'CITES' relationship deleted or "
     "replaced earlier in this statement"),
    ("MATCH (:Doc {id: 1})-[r:CITES]->() CALL db.relationship_embeddings.set({type: 'CITES', "
     "text_column: 'nope', entries: [{relationship: r, vector: [1, 2]}]}) "
     "YIELD stored RETURN stored",
     "CALL db.relationship_embeddings.set: Text column 'nope' not found on any 'CITES' "
     "relationship. text_column names the relationship property holding the text (e.g. "
     "'context'), not the embedding store name. 'CITES' relationships carry: context, w."),
    ("MATCH (:Doc {id: 1})-[r:CITES]->() CALL db.relationship_embeddings.set({type: 'CITES', "
     "text_column: 'context', entries: [{relationship: r, vector: [1, 2, 3]}]}) "
     "YIELD stored RETURN stored",
     "Embedding for relationship (Doc id=1)-[:CITES]->(Doc id=2) (entries[0]) has dimension 3, "
     "expected 2"),
    ("CALL db.relationship_embeddings.build_index({type: 'CITES', text_column: 'context', m: 1}) "
     "YIELD indexed RETURN indexed", "HNSW option 'm' must be at least 2"),
    ("CALL db.relationship_embeddings.build_index({type: 'CITES', text_column: 'context', m: 0}) "
     "YIELD indexed RETURN indexed",
     "CALL db.relationship_embeddings.build_index: 'm' must be a positive integer"),
    ("CALL db.relationship_embeddings.build_index({type: 'CITES', text_column: 'ctx'}) "
     "YIELD indexed RETURN indexed",
     "No relationship embedding store 'CITES.ctx' to index."),
])
def test_relationship_refusals_write_nothing(cites, query, message):
    cites.cypher(REL_SET)
    before = relationship_vectors(cites)
    with pytest.raises(tovlex.CypherExecutionError) as failure:
        cites.cypher(query)
    assert message in str(failure.value)
    assert relationship_vectors(cites) == before


def test_relationship_writes_honour_the_write_scope(cites):
    with pytest.raises(tovlex.CypherExecutionError, match="write scope violation: relationship "
                                                          "type 'CITES'"):
        cites.cypher(REL_SET, write_scope=["Person"])
    assert cites.cypher(REL_SET, write_scope=["Doc"]).to_list() == [{"stored": 5, "dimension": 2}]


def test_relationship_query_and_list(cites):
    cites.cypher(REL_SET)
    query = ("CALL db.relationship_embeddings.query({{text_column: 'context', vector: [0.0, 1.0]"
             "{}}}) YIELD relationship, score, search_method, type "
             "RETURN startNode(relationship).id AS a, endNode(relationship).id AS b, "
             "relationship.w AS w, search_method, type")
    rows = cites.cypher(query.format(", top_k: 2")).to_list()
    assert [(r["a"], r["b"], r["w"], r["search_method"], r["type"]) for r in rows] == [
        (5, 6, 5, "exact", "CITES"), (4, 5, 4, "exact", "CITES")]
    cites.cypher("CALL db.relationship_embeddings.build_index({type: 'CITES', "
                 "text_column: 'context'}) YIELD indexed RETURN indexed")
    assert {r["search_method"] for r in cites.cypher(query.format("")).to_list()} == {"hnsw"}
    cites.cypher("MATCH (a:Doc {id: 6}), (b:Doc {id: 1}) CREATE (a)-[:CITES {w: 0}]->(b)")
    listing = cites.cypher("CALL db.relationship_embeddings.list({type: 'CITES'})").to_list()
    assert listing == [{
        "entity": "relationship", "type": "CITES", "text_column": "context",
        "store": "context_emb", "dimension": 2, "count": 5, "metric": "cosine", "model": None,
        "index_state": "online", "delta": 0, "unembedded": 1}]
    assert cites.cypher("CALL db.relationship_embeddings.list({text_column: 'x'})").to_list() == []


@pytest.mark.parametrize("args, message", [
    ("text_column: 'other', vector: [1.0, 0.0]",
     "CALL db.relationship_embeddings.query: no relationship embedding store for text_column "
     "'other'."),
    ("type: 'LIKES', text_column: 'context', vector: [1.0, 0.0]",
     "No relationship embedding store 'LIKES.context'."),
    ("text_column: 'context', vector: [1.0, 0.0, 0.0]",
     "Query dimension 3 does not match store dimension 2 of 'CITES.context'"),
])
def test_relationship_query_refusals(cites, args, message):
    cites.cypher(REL_SET)
    with pytest.raises(tovlex.CypherExecutionError) as failure:
        cites.cypher("CALL db.relationship_embeddings.query({" + args + "}) "
                     "YIELD relationship RETURN relationship")
    assert message in str(failure.value)


FAILS_LATER = (" WITH count(*) AS done CALL db.node_embeddings.build_index({type: 'Doc', "
               "text_column: 'body', m: 0}) YIELD indexed RETURN indexed")


@pytest.mark.parametrize("write", [
    "MATCH (n:Doc {id: 2}) CALL db.node_embeddings.set({type: 'Doc', text_column: 'body', "
    "entries: [{node: n, vector: [5, 5]}]}) YIELD stored",
    "CALL db.node_embeddings.drop_index({type: 'Doc', text_column: 'body'}) YIELD dropped",
    "CALL db.node_embeddings.build_index({type: 'Doc', text_column: 'body', m: 4}) "
    "YIELD indexed",
    "MATCH (:Doc {id: 2})-[r:CITES]->() CALL db.relationship_embeddings.set({type: 'CITES', "
    "text_column: 'context', entries: [{relationship: r, vector: [7, 7]}]}) YIELD stored",
    "CALL db.relationship_embeddings.drop_index({type: 'CITES', text_column: 'context'}) "
    "YIELD dropped",
    "CALL db.relationship_embeddings.drop({type: 'CITES', text_column: 'context'}) YIELD dropped",
    "MATCH (n:Doc) WITH collect(n) AS ns CALL db.node_embeddings.embed({type: 'Doc', "
    "text_column: 'body', nodes: ns, mode: 'all'}) YIELD embedded",
    "MATCH (n:Doc {id: 1}) CALL db.node_embeddings.remove({type: 'Doc', text_column: 'body', "
    "nodes: [n]}) YIELD removed",
    "CALL db.node_embeddings.drop({type: 'Doc', text_column: 'body'}) YIELD dropped",
    "MATCH ()-[r:CITES]->() WITH collect(r) AS rs CALL db.relationship_embeddings.embed("
    "{type: 'CITES', text_column: 'context', relationships: rs, mode: 'all'}) YIELD embedded",
    "MATCH ()-[r:CITES]->() WITH collect(r) AS rs CALL db.relationship_embeddings.remove("
    "{type: 'CITES', text_column: 'context', relationships: rs}) YIELD removed",
])
def test_a_statement_failing_after_the_write_leaves_the_stores_as_they_were(cites, write):
    cites.set_embedder(HashModel())
    cites.cypher(SET_ONE)
    cites.cypher(REL_SET)
    cites.cypher("CALL db.node_embeddings.build_index({type: 'Doc', text_column: 'body'}) "
                 "YIELD indexed RETURN indexed")
    cites.cypher("CALL db.relationship_embeddings.build_index({type: 'CITES', "
                 "text_column: 'context'}) YIELD indexed RETURN indexed")

    def state():
        listed = cites.cypher("CALL db.node_embeddings.list() YIELD type, index_state, count "
                              "RETURN *").to_list()
        listed += cites.cypher("CALL db.relationship_embeddings.list() YIELD type, index_state, "
                               "count RETURN *").to_list()
        return stored_vectors(cites), relationship_vectors(cites), listed

    before = state()
    with pytest.raises(tovlex.CypherExecutionError, match="'m' must be a positive integer"):
        cites.cypher(write + FAILS_LATER)
    assert state() == before


class HashModel:
    """Deterministic: a hash of each text gives a small vector. `fail_after` makes the embed call
    of that number (counting from 0) raise."""

    def __init__(self, dimension=2, name="hash-v1", fail_after=None):
        self.dimension = dimension
        self.model_id = name
        self.fail_after = fail_after
        self.calls = 0

    def embed(self, texts):
        self.calls += 1
        if self.fail_after is not None and self.calls > self.fail_after:
            raise RuntimeError("model crashed")
        return [[b / 255.0 + 0.01 for b in hashlib.sha256(t.encode()).digest()[:self.dimension]]
                for t in texts]


NODE_EMBED_WITH = ("MATCH (n:Doc) WHERE n.id <= $upto WITH collect(n) AS ns "
              "CALL db.node_embeddings.embed({type: 'Doc', text_column: 'body', nodes: ns@X}) "
              "YIELD embedded, skipped, dimension, model RETURN embedded, skipped, dimension, model")
NODE_EMBED = NODE_EMBED_WITH.replace("@X", "")
NODE_REMOVE = ("MATCH (n:Doc) WHERE n.id IN $ids WITH collect(n) AS ns "
               "CALL db.node_embeddings.remove({type: 'Doc', text_column: 'body', nodes: ns}) "
               "YIELD removed RETURN removed")
NODE_DROP = ("CALL db.node_embeddings.drop({type: 'Doc', text_column: 'body'}) YIELD dropped "
             "RETURN dropped")


def test_embed_remove_and_drop_through_the_registered_model(g):
    g.cypher("CREATE (:Doc {id: 7})")
    g.set_embedder(HashModel())
    first = g.cypher(NODE_EMBED, params={"upto": 3}).to_list()
    assert first == [{"embedded": 3, "skipped": 0, "dimension": 2, "model": "hash-v1"}]
    expected = HashModel().embed(["doc 1", "doc 2", "doc 3"])
    got = stored_vectors(g)
    assert sorted(got) == [1, 2, 3]
    for i, vector in zip((1, 2, 3), expected):
        assert got[i] == pytest.approx(vector)
    # mode missing leaves stored vectors alone; a node without text counts as skipped
    again = g.cypher(NODE_EMBED, params={"upto": 7}).to_list()
    assert again == [{"embedded": 3, "skipped": 1, "dimension": 2, "model": "hash-v1"}]
    g.cypher("MATCH (n:Doc {id: 1}) SET n.body = 'changed'")
    changed = g.cypher(NODE_EMBED_WITH.replace("@X", ", mode: 'changed', batch_size: 1"),
                       params={"upto": 6}).to_list()
    assert changed[0]["embedded"] == 1
    assert stored_vectors(g)[1] == pytest.approx(HashModel().embed(["changed"])[0])
    assert g.cypher(NODE_REMOVE, params={"ids": [2, 3]}).to_list() == [{"removed": 2}]
    assert g.cypher(NODE_REMOVE, params={"ids": [2]}).to_list() == [{"removed": 0}]
    assert sorted(stored_vectors(g)) == [1, 4, 5, 6]
    assert g.cypher(NODE_DROP).to_list() == [{"dropped": True}]
    assert g.cypher(NODE_DROP).to_list() == [{"dropped": False}]
    assert stored_vectors(g) == {}


def test_embed_over_several_types_reports_what_the_passes_share(g):
    g.set_embedder(HashModel())
    g.cypher("MATCH (n:Person) SET n.body = 'someone'")
    g.cypher("MATCH (n:Person) CALL db.node_embeddings.set({type: 'Person', text_column: 'body', "
             "entries: [{node: n, vector: [1, 0, 0]}]}) YIELD stored RETURN stored")
    call = ("MATCH (n) WHERE n:Doc OR n:Person WITH collect(n) AS ns "
            "CALL db.node_embeddings.embed({types: ['Person', 'Doc', 'Person'], text_column: "
            "'body', nodes: [x IN ns WHERE x.id = 1 OR x:Person]}) "
            "YIELD embedded, skipped, dimension, model RETURN embedded, skipped, dimension, model")
    # the Person pass keeps its 3-d vector (mode missing) and its model-less store
    assert g.cypher(call).to_list() == [
        {"embedded": 1, "skipped": 0, "dimension": None, "model": None}]
    only_doc = ("MATCH (n:Doc {id: 2}) CALL db.node_embeddings.embed({types: ['Doc', 'Person'], "
                "text_column: 'body', nodes: [n]}) YIELD dimension, model RETURN dimension, model")
    assert g.cypher(only_doc).to_list() == [{"dimension": 2, "model": "hash-v1"}]


@pytest.mark.parametrize("query, message", [
    (NODE_EMBED.replace("type: 'Doc', ", ""),
     "CALL db.node_embeddings.embed: missing parameter 'type'"),
    (NODE_EMBED.replace("type: 'Doc'", "types: []"),
     "CALL db.node_embeddings.embed: 'types' is empty; name at least one node type, or pass type"),
    (NODE_EMBED.replace("type: 'Doc'", "type: 'Person'"),
     "CALL db.node_embeddings.embed: nodes[0] has type 'Doc', expected 'Person'"),
    (NODE_EMBED.replace("type: 'Doc'", "types: ['Person', 'Topic']"),
     "CALL db.node_embeddings.embed: nodes[0] has type 'Doc', expected one of Person, Topic"),
    (NODE_EMBED.replace("nodes: ns", "nodes: ns + ns"),
     "CALL db.node_embeddings.embed: node Doc:1 appears more than once (nodes[0] and nodes[6])"),
    (NODE_EMBED.replace("nodes: ns", "nodes: ns, batch_size: -1"),
     "CALL db.node_embeddings.embed: 'batch_size' must be a non-negative integer"),
    (NODE_EMBED.replace("nodes: ns", "nodes: ns, metric: 'Cosine'"),
     "Unknown distance metric 'Cosine'. Use cosine, dot_product, euclidean, or poincare."),
    (NODE_EMBED.replace("nodes: ns", "nodes: [1]"),
     "CALL db.node_embeddings.embed: nodes[0] must be a node"),
    (NODE_EMBED.replace("nodes: ns", "nodes: ns, mode: 'all', k: 1"),
     "CALL db.node_embeddings.embed: unknown parameter 'k'. Accepted: type, types, text_column, "
     "nodes, mode, batch_size, metric."),
    (NODE_REMOVE.replace("text_column: 'body'", "text_column: 'title'"),
     "No embedding store 'Doc.title_emb'"),
    ("MATCH (n:Doc {id: 1}) DETACH DELETE n WITH n "
     "CALL db.node_embeddings.remove({type: 'Doc', text_column: 'body', nodes: [n]}) "
     "YIELD removed RETURN removed",
     "CALL db.node_embeddings.remove: nodes[0] is a node deleted earlier in this statement"),
])
def test_embed_and_remove_refusals_write_nothing(g, query, message):
    g.cypher(SET_ONE)
    g.set_embedder(HashModel())
    before = stored_vectors(g)
    with pytest.raises(tovlex.CypherExecutionError) as failure:
        g.cypher(query, params={"upto": 6, "ids": [1]})
    assert str(failure.value).endswith(message)
    assert stored_vectors(g) == before


@pytest.mark.parametrize("model, message", [
    (None, "CALL db.node_embeddings.embed: node embedding generation requires a registered "
           "embedder"),
    (HashModel(dimension=3), "CALL db.node_embeddings.embed: the model produces 3-d vectors but "
                             "the existing node store is 2-d and retained vectors would remain"),
    (HashModel(fail_after=1), "model crashed"),
])
def test_a_failing_generation_leaves_the_store_as_it_was(g, model, message):
    g.cypher(SET_ONE)
    if model is not None:
        g.set_embedder(model)
    before = stored_vectors(g)
    with pytest.raises(tovlex.CypherExecutionError) as failure:
        # the failure comes part-way: after the first batch of two
        g.cypher(NODE_EMBED_WITH.replace("@X", ", batch_size: 2"), params={"upto": 6})
    assert message in str(failure.value)
    assert stored_vectors(g) == before


def test_an_earlier_type_pass_is_undone_when_a_later_one_fails(g):
    g.cypher("MATCH (n:Person) SET n.body = 'someone'")
    g.cypher("MATCH (n:Person) CALL db.node_embeddings.set({type: 'Person', text_column: 'body', "
             "entries: [{node: n, vector: [1, 0, 0]}]}) YIELD stored RETURN stored")
    g.set_embedder(HashModel())
    with pytest.raises(tovlex.CypherExecutionError, match="the existing node store is 3-d"):
        g.cypher("MATCH (n) WHERE n:Doc OR n:Person WITH collect(n) AS ns "
                 "CALL db.node_embeddings.embed({types: ['Doc', 'Person'], text_column: 'body', "
                 "nodes: ns, mode: 'changed'}) YIELD embedded RETURN embedded")
    assert [r["type"] for r in g.cypher("CALL db.node_embeddings.list() YIELD type "
                                        "RETURN type").to_list()] == ["Person"]


def test_embed_honours_the_write_scope(g):
    g.set_embedder(HashModel())
    with pytest.raises(tovlex.CypherExecutionError, match="write scope violation: node type 'Doc'"):
        g.cypher(NODE_EMBED, params={"upto": 6}, write_scope=["Person"])
    assert stored_vectors(g) == {}


def test_sessions_and_transactions_reach_the_registered_model(g):
    g.set_embedder(HashModel())
    rows = g.session().execute(NODE_EMBED, params={"upto": 2}).to_list()
    assert rows == [{"embedded": 2, "skipped": 0, "dimension": 2, "model": "hash-v1"}]
    t = g.begin()
    assert t.cypher(NODE_EMBED, params={"upto": 4}).to_list()[0]["model"] == "hash-v1"
    t.commit()
    assert sorted(stored_vectors(g)) == [1, 2, 3, 4]


REL_EMBED_WITH = ("MATCH (:Doc)-[r:CITES]->(:Doc) WHERE r.w <= $upto WITH collect(r) AS rs "
             "CALL db.relationship_embeddings.embed({type: 'CITES', text_column: 'context', "
             "relationships: rs@X}) YIELD embedded, skipped, dimension, model "
             "RETURN embedded, skipped, dimension, model")
REL_EMBED = REL_EMBED_WITH.replace("@X", "")
REL_REMOVE = ("MATCH (:Doc)-[r:CITES]->(:Doc) WHERE r.w IN $ids WITH collect(r) AS rs "
              "CALL db.relationship_embeddings.remove({type: 'CITES', text_column: 'context', "
              "relationships: rs}) YIELD removed RETURN removed")


def test_relationship_embed_and_remove(cites):
    cites.cypher("MATCH ()-[r:CITES {w: 2}]->() SET r.context = ''")
    cites.set_embedder(HashModel())
    assert cites.cypher(REL_EMBED, params={"upto": 9}).to_list() == [
        {"embedded": 4, "skipped": 1, "dimension": 2, "model": "hash-v1"}]
    assert relationship_vectors(cites)[1] == pytest.approx(HashModel().embed(["c"])[0])
    assert sorted(relationship_vectors(cites)) == [1, 3, 4, 5]
    assert cites.cypher(REL_REMOVE, params={"ids": [1, 2, 3]}).to_list() == [{"removed": 2}]
    assert sorted(relationship_vectors(cites)) == [4, 5]


@pytest.mark.parametrize("query, message", [
    (REL_EMBED.replace("relationships: rs", "relationships: rs + rs"),
     "CALL db.relationship_embeddings.embed: relationship (1)-[:CITES]->(2) appears more than "
     "once (relationships[0] and relationships[5])"),
    (REL_EMBED.replace("relationships: rs", "relationships: [1]"),
     "CALL db.relationship_embeddings.embed: 'relationships' must contain relationships"),
    (REL_EMBED.replace("type: 'CITES'", "types: ['LIKES', 'OWNS']"),
     "CALL db.relationship_embeddings.embed: relationships[0] has type 'CITES', expected one of "
     "LIKES, OWNS"),
    (REL_EMBED.replace("text_column: 'context'", "text_column: 'nope'"),
     "CALL db.relationship_embeddings.embed: Text column 'nope' not found on any 'CITES' "
     "relationship."),
    (REL_EMBED.replace("relationships: rs", "relationships: rs, batch_size: 0"),
     "CALL db.relationship_embeddings.embed: 'batch_size' must be a positive integer"),
    (REL_REMOVE.replace("relationships: rs", "relationships: [1]"),
     "CALL db.relationship_embeddings.remove: expected a relationship value"),
])
def test_relationship_embed_and_remove_refusals_write_nothing(cites, query, message):
    cites.cypher(REL_SET)
    cites.set_embedder(HashModel())
    before = relationship_vectors(cites)
    with pytest.raises(tovlex.CypherExecutionError) as failure:
        cites.cypher(query, params={"upto": 9, "ids": [1]})
    assert message in str(failure.value)
    assert relationship_vectors(cites) == before


@pytest.mark.parametrize("model, message", [
    (HashModel(dimension=3), "the model produces 3-d vectors but the existing relationship store "
                             "is 2-d and retained vectors would remain"),
    (HashModel(fail_after=1), "model crashed"),
])
def test_a_failing_relationship_generation_leaves_the_store_as_it_was(cites, model, message):
    cites.cypher("MATCH (:Doc {id: 1})-[r:CITES]->() CALL db.relationship_embeddings.set("
                 "{type: 'CITES', text_column: 'context', entries: [{relationship: r, "
                 "vector: [1, 2]}]}) YIELD stored RETURN stored")
    cites.set_embedder(model)
    before = relationship_vectors(cites)
    with pytest.raises(tovlex.CypherExecutionError) as failure:
        cites.cypher(REL_EMBED_WITH.replace("@X", ", mode: 'changed', batch_size: 2"),
                     params={"upto": 9})
    assert message in str(failure.value)
    assert relationship_vectors(cites) == before


def test_relationship_embed_honours_the_write_scope(cites):
    cites.set_embedder(HashModel())
    with pytest.raises(tovlex.CypherExecutionError,
                       match="write scope violation: relationship type 'CITES'"):
        cites.cypher(REL_EMBED, params={"upto": 9}, write_scope=["Person"])
    assert relationship_vectors(cites) == {}


class SlowModel(HashModel):
    """Takes `seconds` over every embed call."""

    def __init__(self, seconds):
        super().__init__()
        self.seconds = seconds

    def embed(self, texts):
        time.sleep(self.seconds)
        return super().embed(texts)


def test_relationship_generation_stops_at_the_next_batch_once_the_deadline_passes(cites):
    # Five batches of one; the deadline passes during the second. (A write statement from
    # Python takes no Ctrl-C; the cancel flag is tested in C++.)
    model = SlowModel(0.15)
    cites.set_embedder(model)
    with pytest.raises(tovlex.CypherTimeoutError) as failure:
        cites.cypher(REL_EMBED_WITH.replace("@X", ", batch_size: 1"), params={"upto": 9},
                     timeout_ms=200)
    assert re.fullmatch(r"relationship embedding generation exceeded its deadline "
                        r"\(elapsed \d+ms, limit 200ms\)", str(failure.value)), str(failure.value)
    assert model.calls < 5
    assert relationship_vectors(cites) == {}


@pytest.mark.skipif(os.name != "posix", reason="POSIX signals only")
def test_ctrl_c_during_embed_relationship_texts_stops_it_at_the_next_batch(cites):
    # Five batches of 0.15 s; the interrupt comes during the second. The model's own code runs
    # its batch to the end, the pass stops before the next one and nothing is written.
    model = SlowModel(0.15)
    cites.set_embedder(model)
    stop = threading.Event()

    def interrupt_in_the_second_batch():
        # Once the call has entered its guarded run and the model has answered the first batch.
        while not stop.is_set() and (native._interrupt_guard_state()["nesting"] < 1
                                     or model.calls < 1):
            time.sleep(0.001)
        if not stop.is_set():
            os.kill(os.getpid(), signal.SIGINT)

    sender = threading.Thread(target=interrupt_in_the_second_batch, daemon=True)
    sender.start()
    try:
        with pytest.raises(KeyboardInterrupt) as info:
            cites.embed_relationship_texts("CITES", "context", batch_size=1, show_progress=False)
    finally:
        stop.set()
        sender.join()
    assert str(info.value) == "Query interrupted"
    assert model.calls < 5
    assert relationship_vectors(cites) == {}
    # A later call runs every batch.
    model.calls = 0
    assert cites.embed_relationship_texts("CITES", "context", batch_size=1,
                                          show_progress=False)["embedded"] == 5
    assert model.calls == 5
