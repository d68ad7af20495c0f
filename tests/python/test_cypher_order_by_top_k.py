"""RETURN ... ORDER BY ... LIMIT k: the bounded top-k plans answer exactly as the plain plan."""

import pytest

import tovlex

pd = pytest.importorskip("pandas")


@pytest.fixture(params=["memory", "disk"])
def people(request, tmp_path):
    # On a disk graph the scan reads every key through the general evaluator.
    if request.param == "disk":
        g = tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))
    else:
        g = tovlex.KnowledgeGraph()
    g.cypher(
        "CREATE (:Person {name: 'Cid', age: 41, score: 2.5}), (:Person {name: 'Ann', age: 30}), "
        "(:Person {name: 'Bob', age: 30, score: 7}), (:Person {name: 'Eve'}), "
        "(:City {name: 'Oslo'})")
    return g


def operations(g, query, **options):
    return [row["operation"] for row in g.cypher("EXPLAIN " + query, **options).to_list()]


def same_as_plain(g, query, **options):
    fused = g.cypher(query, **options)
    plain = g.cypher(query, disable_optimizer=True, **options)
    assert fused.columns == plain.columns
    assert fused.to_list() == plain.to_list()
    return fused.to_list()


@pytest.mark.parametrize("query, step", [
    # ties keep the candidate order; nulls go where the direction (or NULLS ...) puts them
    ("MATCH (n:Person) RETURN n.name AS name, n.age AS age ORDER BY age DESC LIMIT 3",
     "FusedNodeScanTopK"),
    ("MATCH (n:Person) RETURN n.name AS name ORDER BY n.age NULLS FIRST, name DESC LIMIT 2",
     "FusedNodeScanTopK"),
    ("MATCH (n:Person) RETURN n.name, n.age ORDER BY n.age DESC NULLS LAST LIMIT 10",
     "FusedNodeScanTopK"),
    ("MATCH (n:Person) RETURN n.name ORDER BY n.age LIMIT 1000000", "FusedNodeScanTopK"),
    # an integer and a float key in one column order as numbers
    ("MATCH (n:Person) RETURN n.name AS name ORDER BY n.score DESC, n.age LIMIT 3",
     "FusedNodeScanTopK"),
    ("MATCH (n:Person) RETURN n ORDER BY n.age, n.name LIMIT 2", "FusedNodeScanTopK"),
    ("MATCH (:Person) RETURN 1 AS one ORDER BY one LIMIT 2", "FusedNodeScanTopK"),
    ("MATCH (n) RETURN n.name AS name ORDER BY n.age LIMIT 1", "FusedNodeScanTopK"),
    # a WHERE the pattern covers is dropped; one it does not is kept as the scan's filter
    ("MATCH (n:Person {age: 30}) WHERE n.age = 30 RETURN n.name AS name ORDER BY name DESC LIMIT 1",
     "FusedNodeScanTopK (k=1)"),
    ("MATCH (n:Person) WHERE n.age > 35 OR n.name STARTS WITH 'B' RETURN n.name AS name "
     "ORDER BY n.age DESC LIMIT 2", "FusedNodeScanTopK (k=2) +filter"),
    ("MATCH (n:Person) WHERE n.score IS NULL RETURN n.name AS name, n.age AS age "
     "ORDER BY age LIMIT 5", "FusedNodeScanTopK (k=5) +filter"),
    # a key of its own, infinite on one node and null where the age is
    ("MATCH (n:Person) RETURN n.name AS name ORDER BY 1 / (n.age - 30.0) DESC, name LIMIT 3",
     "FusedNodeScanTopK"),
    # a key over a RETURN alias cannot be computed before the projection: nothing is fused
    ("MATCH (n:Person) RETURN n.age AS age ORDER BY age + 1 LIMIT 2", "OrderBy"),
    ("MATCH (n:Person) RETURN toUpper(n.name) AS up ORDER BY up LIMIT 2", "FusedOrderByTopK"),
    ("MATCH (a:Person), (b:City) RETURN a.name, b.name ORDER BY a.name LIMIT 2", "FusedOrderByTopK"),
    ("UNWIND range(1, 50) AS x RETURN x % 5 AS m, x ORDER BY m DESC LIMIT 7", "FusedOrderByTopK"),
])
def test_fused_plans_give_the_plain_rows(people, query, step):
    ops = operations(people, query)
    assert any(op.startswith(step) for op in ops), ops
    same_as_plain(people, query)


def test_a_key_that_cannot_be_computed_fails_both_plans_alike(people):
    query = "MATCH (n:Person) RETURN n.name AS name ORDER BY 1 / (n.age - 30) DESC, name LIMIT 3"
    assert any(op.startswith("FusedNodeScanTopK") for op in operations(people, query))
    with pytest.raises(tovlex.CypherError) as plain:
        people.cypher(query, disable_optimizer=True)
    with pytest.raises(tovlex.CypherError) as fused:
        people.cypher(query)
    assert "Integer division by zero" in str(plain.value)
    assert str(fused.value) == str(plain.value)


def test_explain_names_the_node_scan_step_with_k(people):
    assert operations(people, "MATCH (n:Person) RETURN n.name ORDER BY n.age DESC LIMIT 3")[0] == \
        "FusedNodeScanTopK (k=3)"
    assert "FusedNodeScanTopK" not in " ".join(operations(
        people, "MATCH (n:Person) RETURN n.name ORDER BY n.age DESC LIMIT 3",
        disabled_passes=["fuse_node_scan_top_k"]))


@pytest.mark.parametrize("query", [
    "MATCH (n:Person) RETURN n.name ORDER BY n.age LIMIT 0",
    "MATCH (n:Person) RETURN n.name ORDER BY n.age LIMIT $k",
    "MATCH (n:Person) RETURN DISTINCT n.name ORDER BY n.name LIMIT 2",
    "MATCH (n:Person) RETURN count(n) AS c ORDER BY c LIMIT 2",
    "MATCH (n:Person)-[:KNOWS]->(m) RETURN n.name ORDER BY n.name LIMIT 2",
    "MATCH (n:Person) WHERE n.id = 1 RETURN n.name ORDER BY n.name LIMIT 2",
])
def test_other_shapes_are_not_node_scans(people, query):
    ops = operations(people, query, params={"k": 2})
    assert not any(op.startswith("FusedNodeScanTopK") for op in ops), ops
    same_as_plain(people, query, params={"k": 2})


@pytest.mark.parametrize("query", [
    # the failing item belongs to a row that is not kept
    "MATCH (n:Person) WHERE n.age IS NOT NULL RETURN n.name AS name, 10 / (n.age - 30) AS r "
    "ORDER BY n.age DESC LIMIT 1",
    "MATCH (n:Person) WITH n WHERE n.age IS NOT NULL "
    "RETURN n.name AS name, 10 / (n.age - 30) AS r ORDER BY n.age DESC LIMIT 1",
    # the failing key stands for an item, also behind a first key that already drops the row
    "MATCH (n:Person) WHERE n.age IS NOT NULL RETURN n.name AS name, 10 / (n.age - 30) AS r "
    "ORDER BY n.age DESC, r LIMIT 1",
    "MATCH (n:Person) WHERE n.age IS NOT NULL RETURN n.name AS name, 10 / (n.age - 30) AS r "
    "ORDER BY r DESC LIMIT 1",
    "MATCH (n:Person) WHERE n.name STARTS WITH 'C' OR 10 / (n.age - 30) > 1 "
    "RETURN n.name ORDER BY n.name LIMIT 1",
])
def test_a_failure_on_a_row_that_is_not_kept_fails_as_in_the_plain_plan(people, query):
    with pytest.raises(tovlex.CypherError, match="division by zero"):
        people.cypher(query, disable_optimizer=True)
    with pytest.raises(tovlex.CypherError, match="division by zero"):
        people.cypher(query)


@pytest.mark.parametrize("query", [
    "MATCH (n:Person) WHERE n.name STARTS WITH 'Z' OR n.age > $missing RETURN n.name "
    "ORDER BY n.age LIMIT 2",
    "MATCH (n:Person) WHERE n.name =~ '(' RETURN n.name ORDER BY n.age LIMIT 2",
    "MATCH (n:Person) RETURN n.name AS name ORDER BY n.age LIMIT $missing",
])
def test_node_scan_reports_the_errors_of_the_plain_plan(people, query):
    with pytest.raises(tovlex.CypherError) as plain:
        people.cypher(query, disable_optimizer=True)
    with pytest.raises(tovlex.CypherError) as fused:
        people.cypher(query)
    assert str(fused.value) == str(plain.value)


def test_the_node_scan_is_refused_over_the_work_budget(people):
    query = "MATCH (n:Person) RETURN n.name ORDER BY n.age LIMIT 2"
    with pytest.raises(tovlex.CypherError) as failure:
        people.cypher(query, max_work_units=3)
    assert str(failure.value).endswith(
        "Query produced 5 work units while executing fused node-scan top-k, exceeding the "
        "max_work_units budget of 3. Add a LIMIT clause or raise max_work_units.")
    assert len(people.cypher(query, max_work_units=5).to_list()) == 2


def test_an_anonymous_scan_variable_is_not_returned(people):
    result = people.cypher("MATCH (:Person) RETURN 7 AS x ORDER BY x LIMIT 2")
    assert result.columns == ["x"]
    assert result.to_list() == [{"x": 7}, {"x": 7}]


# ---- ORDER BY vector_score(...) DESC LIMIT k ------------------------------------------------------

VECTORS = {1: [1.0, 0.0], 2: [0.6, 0.8], 3: [0.0, 1.0], 4: [0.6, 0.8], 5: [0.8, 0.6]}


@pytest.fixture
def docs():
    g = tovlex.KnowledgeGraph()
    frame = pd.DataFrame({"id": list(VECTORS), "vec": list(VECTORS.values())})
    g.add_nodes(frame, "Doc", "id", column_types={"vec": "embedding"})
    g.cypher("CREATE (:Doc {id: 9, title: 'no vector'})")
    return g


Q = {"q": [0.0, 1.0]}


# cosine with [0, 1]: 3 -> 1.0, 2 and 4 -> 0.8 (tie in node order), 5 -> 0.6, 1 -> 0.0; 9 has
# no vector and scores Null, which a descending order puts first
@pytest.mark.parametrize("query, where_left, ids", [
    ("MATCH (n:Doc) RETURN n.id AS id, vector_score(n, 'vec_emb', $q) AS s ORDER BY s DESC LIMIT 3",
     False, [9, 3, 2]),
    ("MATCH (n:Doc) RETURN n.id AS id ORDER BY vector_score(n, 'vec_emb', $q) DESC LIMIT 4",
     False, [9, 3, 2, 4]),
    ("MATCH (n:Doc) WHERE vector_score(n, 'vec_emb', $q) IS NOT NULL "
     "RETURN n.id AS id, vector_score(n, 'vec_emb', $q) AS s ORDER BY s DESC LIMIT 10",
     False, [3, 2, 4, 5, 1]),
    ("MATCH (n:Doc) WHERE n.id > 1 AND vector_score(n, 'vec_emb', $q) IS NOT NULL "
     "RETURN n.id AS id, vector_score(n, 'vec_emb', $q) AS s ORDER BY s DESC LIMIT 10",
     True, [3, 2, 4, 5]),
    ("MATCH (n:Doc) WITH n WHERE vector_score(n, 'vec_emb', $q) IS NOT NULL "
     "RETURN n.id AS id ORDER BY vector_score(n, 'vec_emb', $q) DESC LIMIT 2", False, [3, 2]),
])
def test_vector_top_k_gives_the_plain_rows(docs, query, where_left, ids):
    ops = operations(docs, query, params=Q)
    assert any(op == "FusedVectorScoreTopK [requested=auto]" for op in ops), ops
    assert ("Where" in ops) == where_left, ops
    rows = same_as_plain(docs, query, params=Q)
    assert [row["id"] for row in rows] == ids


def test_vector_top_k_leaves_ascending_orders_and_other_conjuncts_alone(docs):
    asc = "MATCH (n:Doc) RETURN n.id, vector_score(n, 'vec_emb', $q) AS s ORDER BY s ASC LIMIT 2"
    assert not any("FusedVectorScoreTopK" in op for op in operations(docs, asc, params=Q))
    same_as_plain(docs, asc, params=Q)
    first = ("MATCH (n:Doc) WITH n WHERE vector_score(n, 'vec_emb', $q) IS NOT NULL AND n.id > 1 "
             "RETURN n.id AS id, vector_score(n, 'vec_emb', $q) AS s ORDER BY s DESC LIMIT 3")
    ops = operations(docs, first, params=Q)
    assert any("FusedVectorScoreTopK" in op for op in ops) and "Where" in ops, ops
    same_as_plain(docs, first, params=Q)


def test_vector_top_k_asks_for_exact_when_the_call_does(docs):
    query = ("MATCH (n:Doc) RETURN n.id, vector_score(n, 'vec_emb', $q, {exact: true}) AS s "
             "ORDER BY s DESC LIMIT 2")
    assert any(op == "FusedVectorScoreTopK [requested=exact]"
               for op in operations(docs, query, params=Q))
    same_as_plain(docs, query, params=Q)


def test_vector_top_k_store_error_is_reported(docs):
    query = "MATCH (n:Doc) RETURN n.id, vector_score(n, 'nope', $q) AS s ORDER BY s DESC LIMIT 2"
    with pytest.raises(tovlex.CypherError) as plain:
        docs.cypher(query, params=Q, disable_optimizer=True)
    with pytest.raises(tovlex.CypherError) as fused:
        docs.cypher(query, params=Q)
    assert str(fused.value) == str(plain.value)


@pytest.mark.parametrize("query, params", [
    ("MATCH (n:Doc) RETURN n.id AS id, vector_score(n, 'vec_emb', $q, 'euclidean') AS s "
     "ORDER BY s DESC LIMIT 3", Q),
    ("MATCH (n:Doc) RETURN n.id AS id, vector_score(n, 'vec_emb', $q, 'dot_product', "
     "{exact: true}) AS s ORDER BY s DESC LIMIT 3", Q),
    ("MATCH (n:Doc) RETURN n.id AS id, vector_score(n, 'vec_emb', [1, 0]) AS s "
     "ORDER BY s DESC LIMIT 2", {}),
    ("MATCH (n:Doc) RETURN n, n.id * 2 AS twice ORDER BY vector_score(n, 'vec_emb', $q) DESC "
     "LIMIT 2", Q),
    ("MATCH (n:Doc) WHERE vector_score(n, 'vec_emb', $q) IS NOT NULL "
     "RETURN n.id AS id ORDER BY vector_score(n, 'vec_emb', $q) DESC LIMIT 1000000", Q),
    ("MATCH (n:Doc) RETURN n.id AS id, vector_score(n, 'vec_emb', $q) AS s "
     "ORDER BY s DESC LIMIT 1000000", Q),
    # the score depends on the row: scored row by row
    ("MATCH (n:Doc) RETURN n.id AS id, vector_score(n, 'vec_emb', CASE WHEN n.id > 2 THEN [1, 0] ELSE [0, 1] END) AS s "
     "ORDER BY s DESC LIMIT 2", {}),
])
def test_vector_top_k_over_a_label_gives_the_plain_rows(docs, query, params):
    same_as_plain(docs, query, params=params)


@pytest.mark.parametrize("query, params, message", [
    # an item failing on a node the limit does not keep
    ("MATCH (n:Doc) RETURN n.id AS id, 6 / CASE WHEN n.id = 1 THEN 0 ELSE 1 END AS r "
     "ORDER BY vector_score(n, 'vec_emb', $q) DESC LIMIT 1", Q, "division by zero"),
    ("MATCH (n:Doc) RETURN n.id, vector_score(n, 'vec_emb', [1.0, 0.0, 0.0]) AS s "
     "ORDER BY s DESC LIMIT 2", {}, "dimension"),
    ("MATCH (n:Doc) RETURN n.id, vector_score(n, 'vec_emb', $q, 'manhattan') AS s "
     "ORDER BY s DESC LIMIT 2", Q, "unknown metric"),
    ("MATCH (n:Doc) RETURN n.id, vector_score(n, 'vec_emb', 'abc') AS s "
     "ORDER BY s DESC LIMIT 2", {}, "vector_score"),
])
def test_vector_top_k_over_a_label_fails_as_the_plain_plan(docs, query, params, message):
    with pytest.raises(tovlex.CypherError) as plain:
        docs.cypher(query, params=params, disable_optimizer=True)
    with pytest.raises(tovlex.CypherError) as fused:
        docs.cypher(query, params=params)
    assert message in str(plain.value)
    assert str(fused.value) == str(plain.value)


def test_vector_top_k_over_a_label_charges_the_label_as_match_work(docs):
    query = "MATCH (n:Doc) RETURN n.id AS id ORDER BY vector_score(n, 'vec_emb', $q) DESC LIMIT 2"
    with pytest.raises(tovlex.CypherError, match="while executing MATCH"):
        docs.cypher(query, params=Q, max_work_units=3)
    assert len(docs.cypher(query, params=Q, max_work_units=100).to_list()) == 2


def test_vector_top_k_over_a_label_ranks_ties_in_node_order_whatever_the_store_order():
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 8) AS i CREATE (:Doc {id: i, vec: 'v'})")
    # stored last to first, with ties among them; node 5 never gets a vector
    tied = {8: [1.0, 0.0], 7: [0.0, 1.0], 6: [1.0, 0.0], 4: [0.0, 1.0], 3: [1.0, 0.0],
            2: [0.0, 1.0], 1: [1.0, 0.0]}
    g.set_node_embeddings("Doc", "vec", tied)
    g.cypher("MATCH (n:Doc {id: 6}) DETACH DELETE n")
    g.cypher("CREATE (:Doc {id: 9, vec: 'v'})")
    for k in (1, 2, 3, 5, 20):
        query = ("MATCH (n:Doc) RETURN n.id AS id, vector_score(n, 'vec_emb', $q) AS s "
                 f"ORDER BY s DESC LIMIT {k}")
        rows = same_as_plain(g, query, params={"q": [1.0, 0.0]})
        assert [r["id"] for r in rows] == [5, 9, 1, 3, 8, 2, 4, 7][:k]


def note(policy, reason, store=None):
    return {"requested_policy": policy, "actual_mode": "exact", "fallback_reason": reason,
            "store": store}


@pytest.mark.parametrize("query, notes", [
    # an ordinary top-k ordered by vector_score notes one exact ordering per such key
    ("MATCH (n:Doc) RETURN n.id AS id ORDER BY vector_score(n, 'vec_emb', $q) LIMIT 2",
     [note("auto", "ordering_requires_exact")]),
    ("MATCH (n:Doc) RETURN n.id AS id ORDER BY vector_score(n, 'vec_emb', $q, {exact: true}), "
     "vector_score(n, 'vec_emb', $q, 'dot_product') DESC LIMIT 2",
     [note("exact", "ordering_requires_exact"), note("auto", "ordering_requires_exact")]),
    ("MATCH (n:Doc) RETURN n.id AS id ORDER BY vector_score(n, 'vec_emb', $q, n.metric) LIMIT 2",
     [note("per_row", "ordering_requires_exact")]),
    ("MATCH (n:Doc) WHERE n.id > 100 RETURN n.id AS id ORDER BY vector_score(n, 'vec_emb', $q) "
     "LIMIT 2", []),
    # the label's store answers the descending vector top-k exactly
    ("MATCH (n:Doc) RETURN n.id AS id ORDER BY vector_score(n, 'vec_emb', $q) DESC LIMIT 2",
     [note("auto", "no_index", "Doc.vec_emb")]),
    ("MATCH (n:Doc) RETURN n.id AS id ORDER BY vector_score(n, 'vec_emb', $q, {exact: true}) DESC "
     "LIMIT 2", [note("exact", "forced_exact", "Doc.vec_emb")]),
])
def test_vector_orderings_leave_retrieval_notes(docs, query, notes):
    result = docs.cypher(query, params=Q)
    assert result.diagnostics["retrieval"] == notes
    assert result.to_list() == docs.cypher(query, params=Q, disable_optimizer=True).to_list()


def test_vector_top_k_over_a_label_other_types_carry_gives_the_plain_answer(docs):
    # A node of another type carries Doc as a second label; its own type has no such store.
    docs.cypher("CREATE (:Person:Doc {id: 20})")
    returned = ("MATCH (n:Doc) RETURN n.id AS id, vector_score(n, 'vec_emb', $q) AS s "
                "ORDER BY s DESC LIMIT 2")
    with pytest.raises(tovlex.CypherError) as plain:
        docs.cypher(returned, params=Q, disable_optimizer=True)
    with pytest.raises(tovlex.CypherError) as fused:
        docs.cypher(returned, params=Q)
    assert "node type 'Person'" in str(plain.value)
    assert str(fused.value) == str(plain.value)
    # Only sorted by, the failing score fails the statement just the same
    ordered = "MATCH (n:Doc) RETURN n.id AS id ORDER BY vector_score(n, 'vec_emb', $q) DESC LIMIT 4"
    with pytest.raises(tovlex.CypherError) as plain:
        docs.cypher(ordered, params=Q, disable_optimizer=True)
    with pytest.raises(tovlex.CypherError) as fused:
        docs.cypher(ordered, params=Q)
    assert "node type 'Person'" in str(plain.value)
    assert str(fused.value) == str(plain.value)


@pytest.fixture(scope="module")
def crowd():
    # Enough nodes for the scan to run in chunks: repeated keys, nulls, mixed numbers.
    g = tovlex.KnowledgeGraph()
    ages = [None, 3, 1, 2.0, 2, "x", 7]
    rows = [{"id": i, "age": ages[(i * 5) % len(ages)], "name": "n%d" % (i % 11),
             "d": 1 + i % 4} for i in range(20000)]
    rows[3000]["d"] = 0
    rows[17000]["pat"] = "("
    g.cypher("UNWIND $rows AS r "
             "CREATE (:P {id: r.id, age: r.age, name: r.name, d: r.d, pat: r.pat})",
             params={"rows": rows})
    return g


@pytest.mark.parametrize("query", [
    "MATCH (p:P) RETURN p.id, p.age ORDER BY p.age DESC LIMIT 40",
    "MATCH (p:P) RETURN p.name, p.id ORDER BY p.name, p.age LIMIT 25",
    "MATCH (p:P) WHERE p.id % 3 = 0 RETURN p.id ORDER BY p.age LIMIT 1000000",
    "MATCH (p:P) RETURN p.id ORDER BY p.age DESC, p.id DESC LIMIT 1",
])
def test_chunked_scan_gives_the_plain_rows(crowd, query):
    assert "FusedNodeScanTopK" in " ".join(operations(crowd, query))
    same_as_plain(crowd, query, parallel=True)


def test_chunked_scan_fails_on_the_first_failing_candidate(crowd):
    # Two candidates fail differently, far apart: the one met first in candidate order wins,
    # whichever chunk finishes first.
    query = ("MATCH (p:P) RETURN p.id, CASE WHEN p.pat IS NULL THEN 10 / p.d "
             "ELSE p.name =~ p.pat END AS r ORDER BY p.id LIMIT 3")
    for options in [{"parallel": False}] + [{"parallel": True}] * 5:
        with pytest.raises(tovlex.CypherError, match="division by zero"):
            crowd.cypher(query, **options)
