"""The fused vector top-k (ORDER BY vector_score(...) DESC LIMIT k) answered through a store's
nearest-neighbour index: the rows must be those of the unfused plan, and each query reports which
road answered it."""

import re

import pytest

import tovlex

np = pytest.importorskip("numpy")

N = 200
DIM = 8
UNFUSED = {"disabled_passes": ["fuse_vector_score_order_limit"]}
STORE = "Doc.summary_emb"


def vectors(n, seed):
    return np.random.default_rng(seed).standard_normal((n, DIM)).astype(np.float32)


def make_docs(with_vectors, without=0):
    g = tovlex.KnowledgeGraph()
    g.cypher(f"UNWIND range(0, {with_vectors + without - 1}) AS i CREATE (:Doc {{id: i, summary: 'text'}})")
    vs = vectors(with_vectors, seed=3)
    g.set_node_embeddings("Doc", "summary", {i: vs[i] for i in range(with_vectors)})
    return g


@pytest.fixture(scope="module")
def indexed():
    g = make_docs(N, without=3)
    g.build_node_vector_index("Doc", "summary")
    return g


@pytest.fixture(scope="module")
def query():
    return [float(x) for x in vectors(1, seed=11)[0]]


def note(policy, mode, reason, store=STORE):
    return {"requested_policy": policy, "actual_mode": mode, "fallback_reason": reason,
            "store": store}


def fused_matches_unfused(g, text, q):
    fused = g.cypher(text, params={"q": q})
    plain = g.cypher(text, params={"q": q}, **UNFUSED)
    assert fused.columns == plain.columns
    assert fused.to_list() == plain.to_list()
    # unfused, the ORDER BY ... LIMIT only notes that it scored exactly
    assert {n["fallback_reason"] for n in plain.diagnostics["retrieval"]} <= {
        "ordering_requires_exact"}
    return fused


def ranked(where="", args="$q", limit=10, extra=""):
    return (f"MATCH (n:Doc) {where} RETURN n.id AS id, vector_score(n, 'summary_emb', {args}) "
            f"AS s {extra} ORDER BY s DESC LIMIT {limit}")


@pytest.mark.parametrize("text, notes", [
    # the whole label: nodes without a vector first (their score is null), then the index
    (ranked(), [note("auto", "hnsw", None)]),
    (ranked(limit=2), [note("auto", "exact", "row_coverage")]),
    (ranked(where="WHERE vector_score(n, 'summary_emb', $q) IS NOT NULL"),
     [note("auto", "hnsw", None)]),
    (ranked(args="$q, {exact: true}"), [note("exact", "exact", "forced_exact")]),
    # matched rows that are part of the store
    (ranked(where="WHERE n.id < 150"), [note("auto", "hnsw", None)]),
    (ranked(where="WHERE n.id < 5"), [note("auto", "exact", "filtered_underfill")]),
    (ranked(where="WHERE n.id > 150"), [note("auto", "exact", "row_coverage", None)]),
    # the index serves its own metric only
    (ranked(where="WHERE n.id < 150", args="$q, 'euclidean'"),
     [note("auto", "exact", "metric_mismatch")]),
    (ranked(where="WHERE n.id < 150", args="$q, 'poincare'"),
     [note("auto", "exact", "metric_mismatch")]),
    # over the whole label the nodes without a vector then keep the index out
    (ranked(args="$q, 'euclidean'"), [note("auto", "exact", "row_coverage", None)]),
    (ranked(args="$q, 'cosine', {exact: false}"), [note("auto", "hnsw", None)]),
    # a query that differs per row
    (ranked(args="[n.id, 0, 0, 0, 0, 0, 0, 1]"),
     [note("auto", "exact", "row_dependent_selectors", None)]),
])
def test_fused_top_k_rows_and_route(indexed, query, text, notes):
    result = fused_matches_unfused(indexed, text, query)
    assert result.diagnostics["retrieval"] == notes


def test_the_index_answers_the_nearest_nodes(indexed, query):
    rows = indexed.cypher(ranked(where="WHERE n.id < " + str(N)), params={"q": query}).to_list()
    vs = vectors(N, seed=3)
    q = np.array(query, dtype=np.float32)
    scores = vs @ q / (np.linalg.norm(vs, axis=1) * np.linalg.norm(q))
    assert [r["id"] for r in rows] == [int(i) for i in np.argsort(-scores, kind="stable")[:10]]


def test_a_store_behind_its_index_is_scored_exactly_with_a_warning(query):
    g = make_docs(N, without=5)
    g.build_node_vector_index("Doc", "summary", auto_refresh_limit=2)
    extra = vectors(5, seed=4)
    g.add_node_embeddings("Doc", "summary", {N + i: extra[i] for i in range(5)})
    result = fused_matches_unfused(g, ranked(), query)
    assert result.diagnostics["retrieval"] == [note("auto", "exact", "stale_index")]
    assert result.diagnostics["warnings"] == [
        "vector index 'Doc.summary_emb' is behind its store by 5 vectors, over its "
        "auto_refresh_limit of 2 — this query was served by exact scan. Refresh with CALL "
        "db.node_embeddings.refresh_index({type: 'Doc', text_column: 'summary'}) to restore the "
        "index path."]
    g.refresh_node_vector_index("Doc", "summary")
    assert fused_matches_unfused(g, ranked(), query).diagnostics["retrieval"] == [
        note("auto", "hnsw", None)]


def test_a_store_within_its_refresh_limit_is_folded_in_and_served(query):
    g = make_docs(N, without=1)
    g.build_node_vector_index("Doc", "summary")
    g.add_node_embeddings("Doc", "summary", {N: [float(x) for x in query]})
    result = fused_matches_unfused(g, ranked(where="WHERE n.id <= " + str(N)), query)
    assert result.diagnostics["retrieval"] == [note("auto", "hnsw", None)]
    assert result.to_list()[0]["id"] == N


def test_without_an_index_the_route_says_so(query):
    g = make_docs(N)
    result = fused_matches_unfused(g, ranked(where="WHERE n.id < 150"), query)
    assert result.diagnostics["retrieval"] == [note("auto", "exact", "no_index")]


@pytest.mark.parametrize("name", ["__ts_0", "__ts_stores"])
def test_parameters_named_like_embedded_query_texts_are_refused(indexed, query, name):
    with pytest.raises(Exception) as failure:
        indexed.cypher(ranked(args="$" + name), params={name: query})
    assert str(failure.value) == (
        f"Cypher execution error: Parameter '${name}' uses the reserved prefix '__ts_', under which the engine binds "
        "embedded query texts. Rename the parameter.")


REL_SET = ("MATCH ()-[r:{t}]->() WITH collect(r) AS rs "
           "CALL db.relationship_embeddings.set({{type: '{t}', text_column: 'context', "
           "entries: [x IN rs | {{relationship: x, vector: [toFloat(x.w % 7), toFloat(x.w % 11), "
           "toFloat(x.w % 5) + 0.5]}}]}}) YIELD stored RETURN stored")


@pytest.fixture(scope="module")
def linked():
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, 59) AS i CREATE (:Doc {id: i})")
    g.cypher("MATCH (a:Doc), (b:Doc) WHERE b.id = (a.id * 7 + 3) % 60 "
             "CREATE (a)-[:CITES {w: a.id, context: 'c'}]->(b)")
    g.cypher("MATCH (a:Doc), (b:Doc) WHERE b.id = (a.id * 13 + 1) % 60 AND a.id % 2 = 0 "
             "CREATE (a)-[:LINKS {w: a.id + 100, context: 'l'}]->(b)")
    g.cypher("MATCH (a:Doc {id: 1}), (b:Doc {id: 2}) CREATE (a)-[:TAGGED {w: 1}]->(b)")
    for t in ("CITES", "LINKS"):
        g.cypher(REL_SET.format(t=t))
    g.cypher("CALL db.relationship_embeddings.build_index({type: 'CITES', "
             "text_column: 'context'}) YIELD indexed RETURN indexed")
    return g


def rel_ranked(pattern, where="", args="[1.0, 2.0, 0.5]", limit=5):
    return (f"MATCH {pattern} {where} RETURN a.id AS a, b.id AS b, "
            f"vector_score(r, 'context_emb', {args}) AS s ORDER BY s DESC LIMIT {limit}")


CITES_STORE = "relationship:CITES.context_emb"


@pytest.mark.parametrize("text, notes", [
    (rel_ranked("(a)-[r:CITES]->(b)"), [note("auto", "hnsw", None, CITES_STORE)]),
    # the same relationship on two rows of an undirected pattern: both rows, earlier row first
    (rel_ranked("(a)-[r:CITES]-(b)", limit=6), [note("auto", "hnsw", None, CITES_STORE)]),
    (rel_ranked("(a)-[r:CITES]->(b)", args="[1.0, 2.0, 0.5], {exact: true}"),
     [note("exact", "exact", "forced_exact", None)]),
    (rel_ranked("(a)-[r:CITES]->(b)", where="WHERE a.id < 2"),
     [note("auto", "exact", "filtered_underfill", CITES_STORE)]),
    (rel_ranked("(a)-[r:CITES]->(b)", args="[1.0, 2.0, 0.5], 'euclidean'"),
     [note("auto", "exact", "metric_mismatch", CITES_STORE)]),
    (rel_ranked("(a)-[r:CITES|LINKS]->(b)"),
     [note("auto", "exact", "no_index", CITES_STORE + ",relationship:LINKS.context_emb")]),
])
def test_relationship_top_k_rows_and_route(linked, text, notes):
    result = fused_matches_unfused(linked, text, None)
    assert result.diagnostics["retrieval"] == notes


def test_relationship_top_k_across_two_indexed_types(linked):
    linked.cypher("CALL db.relationship_embeddings.build_index({type: 'LINKS', "
                  "text_column: 'context'}) YIELD indexed RETURN indexed")
    text = rel_ranked("(a)-[r:CITES|LINKS]->(b)", limit=8)
    result = fused_matches_unfused(linked, text, None)
    assert result.diagnostics["retrieval"] == [
        note("auto", "hnsw", None, CITES_STORE + ",relationship:LINKS.context_emb")]
    linked.cypher("CALL db.relationship_embeddings.drop_index({type: 'LINKS', "
                  "text_column: 'context'}) YIELD dropped RETURN dropped")


@pytest.mark.parametrize("text, message", [
    (rel_ranked("(a)-[r:CITES]->(b)", args="[1.0, 2.0]"),
     "vector_score(): query vector dimension 2 does not match embedding dimension 3"),
    (rel_ranked("(a)-[r]->(b)"),
     "vector_score(): no embedding 'context_emb' found for relationship type 'TAGGED'"),
])
def test_a_declined_relationship_top_k_fails_as_the_plain_plan_does(linked, text, message):
    for options in ({}, UNFUSED):
        with pytest.raises(tovlex.CypherExecutionError, match=re.escape(message)):
            linked.cypher(text, **options)
