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


def cypher_write(text):
    return lambda g, q: g.cypher(text)


def failing_write(text):
    def run(g, q):
        with pytest.raises(tovlex.CypherExecutionError):
            g.cypher(text)
    return run


# Doc 60 has no vector, Docs 0-59 have one; (write, the leading rows' ids and whether they score
# null after it).
@pytest.mark.parametrize("write, leading", [
    # a node without a vector replaced by another: the label's and the store's sizes stay
    (cypher_write("MATCH (n:Doc {id: 60}) DELETE n CREATE (:Doc {id: 500, summary: 'text'})"),
     [(500, True), (47, False)]),
    (cypher_write("CREATE (:Doc {id: 501, summary: 'text'})"), [(60, True), (501, True)]),
    (cypher_write("MATCH (n:Doc {id: 60}) DELETE n"), [(47, False), (53, False)]),
    (lambda g, q: g.add_node_embeddings("Doc", "summary", {60: q}), [(60, False), (47, False)]),
    # undone: the next query answers as before it
    (failing_write("MATCH (n:Doc {id: 60}) DELETE n CREATE (:Doc {id: 502, summary: 'text'}) "
                   "WITH 1 AS one RETURN 1 / 0 AS x"), [(60, True), (47, False)]),
])
def test_a_write_between_two_index_queries_shows_in_the_second(query, write, leading):
    g = make_docs(60, without=1)
    g.build_node_vector_index("Doc", "summary")
    before = fused_matches_unfused(g, ranked(limit=4), query)
    assert [(r["id"], r["s"] is None) for r in before.to_list()[:2]] == [(60, True), (47, False)]
    write(g, query)
    after = fused_matches_unfused(g, ranked(limit=4), query)
    assert after.diagnostics["retrieval"] == [note("auto", "hnsw", None)]
    assert [(r["id"], r["s"] is None) for r in after.to_list()[:2]] == leading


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


def set_relationship_vectors(g, rel_type, vectors_by_w):
    g.cypher(f"MATCH ()-[r:{rel_type}]->() WITH collect(r) AS rs "
             f"CALL db.relationship_embeddings.set({{type: '{rel_type}', text_column: 'context', "
             "entries: [x IN rs WHERE $v[toString(x.w)] IS NOT NULL | "
             "{relationship: x, vector: $v[toString(x.w)]}]}) YIELD stored RETURN stored",
             params={"v": {str(w): v for w, v in vectors_by_w.items()}})


def spread_graph(cites_vectors=None):
    # 40 CITES between docs and 40 TAGGED from docs to tags, every vector distinct.
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, 39) AS i CREATE (:Doc {id: i})")
    g.cypher("UNWIND range(0, 4) AS i CREATE (:Tag {id: i})")
    g.cypher("MATCH (a:Doc), (b:Doc) WHERE b.id = (a.id * 7 + 3) % 40 "
             "CREATE (a)-[:CITES {w: a.id, context: 'c'}]->(b)")
    g.cypher("MATCH (a:Doc), (b:Tag) WHERE b.id = a.id % 5 "
             "CREATE (a)-[:TAGGED {w: a.id, context: 't'}]->(b)")
    rng = np.random.default_rng(5)
    for t in ("CITES", "TAGGED"):
        vs = {w: [float(x) for x in rng.standard_normal(4)] for w in range(40)}
        set_relationship_vectors(g, t, cites_vectors if t == "CITES" and cites_vectors else vs)
    return g


HEAD_Q = [0.3, -1.0, 0.5, 2.0]


def head_ranked(pattern, items="a.id AS a, b.id AS b", args="$q", limit=5):
    return (f"MATCH {pattern} RETURN {items}, vector_score(r, 'context_emb', {args}) AS s "
            f"ORDER BY s DESC LIMIT {limit}")


def answered_at_head(g, text, units):
    # The head route charges the searched vectors to the MATCH as a whole; the ordinary road
    # charges its expansion.
    with pytest.raises(tovlex.CypherExecutionError) as failure:
        g.cypher(text, params={"q": HEAD_Q}, max_work_units=units - 1)
    return f"Query produced {units} work units while executing MATCH," in str(failure.value)


@pytest.fixture(scope="module")
def spread():
    return spread_graph()


TAGGED_STORE = "relationship:TAGGED.context_emb"


@pytest.mark.parametrize("text, units, notes", [
    (head_ranked("(a)-[r:CITES]->(b)"), 40, [note("auto", "exact", "no_index", CITES_STORE)]),
    # the relationship value keeps its own start and end under a right-to-left pattern
    (head_ranked("(b)<-[r:CITES]-(a)", items="a.id AS a, b.id AS b, r AS rel"), 40,
     [note("auto", "exact", "no_index", CITES_STORE)]),
    (head_ranked("(a:Doc)-[r:TAGGED]->(b:Tag)", limit=3), 40,
     [note("auto", "exact", "no_index", TAGGED_STORE)]),
    (head_ranked("(a)-[r:TAGGED|CITES]->(b)", limit=12), 80,
     [note("auto", "exact", "no_index", CITES_STORE + "," + TAGGED_STORE)]),
    (head_ranked("(a)-[r]->(b)", args="$q, {exact: true}", limit=50), 80,
     [note("exact", "exact", "forced_exact", None)]),
])
def test_relationship_top_k_at_the_head_gives_the_plain_rows(spread, text, units, notes):
    result = fused_matches_unfused(spread, text, HEAD_Q)
    assert result.diagnostics["retrieval"] == notes
    assert answered_at_head(spread, text, units)


@pytest.mark.parametrize("text", [
    # an endpoint label some stored relationship does not satisfy
    head_ranked("(a:Doc)-[r]->(b:Tag)"),
    # an item that may fail on a relationship the head never reads
    head_ranked("(a)-[r:CITES]->(b)", items="a.id AS a, b.id AS b, startNode(r).id AS s0"),
    # the ordering is ascending
    "MATCH (a)-[r:CITES]->(b) RETURN a.id AS a, vector_score(r, 'context_emb', $q) AS s "
    "ORDER BY s LIMIT 3",
])
def test_relationship_head_declines_what_it_cannot_answer_alone(spread, text):
    fused_matches_unfused(spread, text, HEAD_Q)
    assert not answered_at_head(spread, text, 40)


def test_relationship_head_with_a_fresh_index_searches_it(spread):
    spread.cypher("CALL db.relationship_embeddings.build_index({type: 'CITES', "
                  "text_column: 'context'}) YIELD indexed RETURN indexed")
    try:
        text = head_ranked("(a)-[r:CITES]->(b)", limit=3)
        result = fused_matches_unfused(spread, text, HEAD_Q)
        assert result.diagnostics["retrieval"] == [note("auto", "hnsw", None, CITES_STORE)]
        assert answered_at_head(spread, text, 40)
    finally:
        spread.cypher("CALL db.relationship_embeddings.drop_index({type: 'CITES', "
                      "text_column: 'context'}) YIELD dropped RETURN dropped")


@pytest.mark.parametrize("limit", [2, 3, 5])
def test_relationship_head_leaves_tied_hits_to_the_ordinary_road(limit):
    # The third and fourth best CITES vectors are equal, and the earlier relationship's vector was
    # stored last: only the ordinary road knows their order.
    vs = {w: [0.0, 0.0, 0.0, -float(w)] for w in range(40)}
    vs[5] = [0.0, 0.0, 0.0, 10.0]
    vs[6] = [0.0, 0.0, 0.0, 9.0]
    vs[7] = vs[8] = [0.0, 0.0, 0.0, 8.0]
    g = spread_graph(cites_vectors={w: v for w, v in vs.items() if w != 7})
    set_relationship_vectors(g, "CITES", {7: vs[7]})
    text = head_ranked("(a)-[r:CITES]->(b)", args="$q, 'dot_product'", limit=limit)
    rows = fused_matches_unfused(g, text, HEAD_Q).to_list()
    assert [row["a"] for row in rows][:4] == [5, 6, 7, 8][:limit]


def test_relationship_head_leaves_relationships_without_a_vector_to_the_ordinary_road():
    g = spread_graph(cites_vectors={w: [float(w), 1.0, 0.0, 0.5] for w in range(39)})
    text = head_ranked("(a)-[r:CITES]->(b)", limit=2)
    rows = fused_matches_unfused(g, text, HEAD_Q).to_list()
    assert rows[0]["s"] is None
    assert not answered_at_head(g, text, 40)
    not_null = ("MATCH (a)-[r:CITES]->(b) WHERE vector_score(r, 'context_emb', $q) IS NOT NULL "
                "RETURN a.id AS a, vector_score(r, 'context_emb', $q) AS s ORDER BY s DESC LIMIT 2")
    fused_matches_unfused(g, not_null, HEAD_Q)


def test_relationship_head_counts_only_live_relationships_with_a_vector():
    # One relationship with a vector goes, one without arrives: as many relationships as
    # stored vectors, yet the newcomer scores Null and comes first.
    g = spread_graph()
    g.cypher("MATCH ()-[r:CITES {w: 0}]->() DELETE r")
    g.cypher("MATCH (a:Doc {id: 1}), (b:Doc {id: 2}) CREATE (a)-[:CITES {w: 99}]->(b)")
    rows = fused_matches_unfused(g, head_ranked("(a)-[r:CITES]->(b)", limit=2), HEAD_Q).to_list()
    assert rows[0]["s"] is None


def new_relationship(rel_type, target_label, vector=None):
    def write(g):
        g.cypher(f"MATCH (a:Doc {{id: 1}}), (b:{target_label} {{id: 2}}) "
                 f"CREATE (a)-[:{rel_type} {{w: 99, context: 'x'}}]->(b)")
        if vector is not None:
            set_relationship_vectors(g, rel_type, {99: vector})
    return write


# (pattern, write, whether the head answers after it)
@pytest.mark.parametrize("pattern, write, answered", [
    # a relationship of the type without a vector
    ("(a)-[r:CITES]->(b)", new_relationship("CITES", "Doc"), False),
    ("(a)-[r:CITES]->(b)", new_relationship("CITES", "Doc", [0.0, 0.0, 0.0, 1.0]), True),
    # a stored relationship whose end the pattern's label does not admit
    ("(a:Doc)-[r:TAGGED]->(b:Tag)", new_relationship("TAGGED", "Doc", [0.0, 0.0, 0.0, 1.0]), False),
    ("(a:Doc)-[r:TAGGED]->(b:Tag)", new_relationship("TAGGED", "Tag", [0.0, 0.0, 0.0, 1.0]), True),
])
def test_a_write_between_two_relationship_head_queries_shows_in_the_second(pattern, write, answered):
    g = spread_graph()
    text = head_ranked(pattern, limit=3)
    fused_matches_unfused(g, text, HEAD_Q)
    assert answered_at_head(g, text, 40)
    write(g)
    fused_matches_unfused(g, text, HEAD_Q)
    try:
        g.cypher(text, params={"q": HEAD_Q}, max_work_units=40)
        at_head = False
    except tovlex.CypherExecutionError as failure:
        at_head = "Query produced 41 work units while executing MATCH," in str(failure)
    assert at_head == answered
