"""BM25 text indexes through Cypher: the index procedures, text_bm25 and the fused top-k."""

import math
import warnings

import pytest

import tovlex

OFF = ["fuse_text_bm25_order_limit"]
PREFIX = "Cypher execution error: "


def failure(g, query):
    with pytest.raises(tovlex.CypherExecutionError) as info:
        g.cypher(query)
    text = str(info.value)
    assert text.startswith(PREFIX)
    return text[len(PREFIX):]


@pytest.fixture
def docs():
    g = tovlex.KnowledgeGraph()
    g.cypher(
        "CREATE (:Doc {id: 1, body: 'graph database engine'}), "
        "(:Doc {id: 2, body: 'graph graph theory'}), "
        "(:Doc {id: 3, body: 'cooking with herbs'}), "
        "(:Doc {id: 4, body: 'a database of recipes'}), "
        "(:Doc {id: 5, body: ['knowledge', null, 'graph']}), "
        "(:Doc {id: 6, body: 42}), "
        "(:Note {id: 1, body: 'graph notes'})")
    return g


def build(g, extra=""):
    return g.cypher(
        "CALL db.node_text_index.build({type: 'Doc', text_column: 'body'%s})" % extra).to_list()


def listed(g):
    return g.cypher("CALL db.node_text_index.list()").to_list()


def test_build_list_stale_refresh_cycle(docs):
    assert build(docs) == [{"indexed": 5, "skipped": 1, "terms": 11}]
    [row] = listed(docs)
    assert row == {"entity": "node", "type": "Doc", "text_column": "body", "documents": 5,
                   "terms": 11, "skipped": 1, "index_state": "online", "delta": 0,
                   "auto_refresh_limit": 1000}
    docs.cypher("MATCH (d:Doc {id: 3}) SET d.body = 'graph cooking'")
    [row] = listed(docs)
    assert (row["index_state"], row["delta"]) == ("stale", 1)
    # A property no index reads marks nothing.
    docs.cypher("MATCH (d:Doc {id: 4}) SET d.color = 'red'")
    assert listed(docs)[0]["delta"] == 1
    # Nodes of another type created right at the index's bound move the bound past them; a new
    # Doc is outstanding by its slot alone.
    docs.cypher("CREATE (:Other {id: 1}), (:Other {id: 2})")
    assert listed(docs)[0]["delta"] == 1
    docs.cypher("CREATE (:Doc {id: 8, body: 'late graph'})")
    assert listed(docs)[0]["delta"] == 2
    assert docs.cypher(
        "CALL db.node_text_index.refresh({type: 'Doc', text_column: 'body'})").to_list() == [
            {"refreshed": 2}]
    [row] = listed(docs)
    assert (row["index_state"], row["delta"]) == ("online", 0)
    score = docs.cypher(
        "MATCH (d:Doc {id: 3}) RETURN text_bm25(d, 'body', 'graph') AS s").to_list()[0]["s"]
    assert score > 0


def test_scores_nulls_and_stale_warning(docs):
    build(docs, ", auto_refresh_limit: 0")
    rows = docs.cypher(
        "MATCH (d:Doc) RETURN d.id AS id, text_bm25(d, 'body', 'graph GRAPH') AS s "
        "ORDER BY id").to_list()
    scores = {r["id"]: r["s"] for r in rows}
    assert scores[3] == 0.0 and scores[6] is None
    assert scores[2] > scores[1] > 0
    assert docs.cypher("MATCH (d:Doc {id: 1}) RETURN text_bm25(d, 'body', null) AS s"
                       ).to_list() == [{"s": None}]
    # Changed after the build, over a limit of 0: the old text still scores, with one warning.
    docs.cypher("MATCH (d:Doc {id: 3}) SET d.body = 'graph'")
    docs.cypher("MATCH (d:Doc {id: 1}) SET d.body = 'graph'")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        view = docs.cypher("MATCH (d:Doc) RETURN text_bm25(d, 'body', 'graph') AS s")
    assert [w for w in view.warnings if "is stale" in w] == [
        "text index 'Doc.body' is stale: up to 2 documents are unindexed, over its "
        "auto_refresh_limit of 0 — a new node scores null and a changed one scores its "
        "previously indexed text. Refresh with CALL db.node_text_index.refresh({type: 'Doc', "
        "text_column: 'body'})."]
    old = docs.cypher("MATCH (d:Doc {id: 3}) RETURN text_bm25(d, 'body', 'graph') AS s")
    assert old.to_list() == [{"s": 0.0}]


STALE_DOC = (
    "text index 'Doc.body' is stale: up to 1 documents are unindexed, over its "
    "auto_refresh_limit of 0 — a new node scores null and a changed one scores its previously "
    "indexed text. Refresh with CALL db.node_text_index.refresh({type: 'Doc', "
    "text_column: 'body'}).")


@pytest.fixture
def warning_policy():
    yield tovlex.set_query_warning_policy
    tovlex.set_query_warning_policy("stderr")


@pytest.mark.parametrize("name, printed", [
    ("stderr", "warning: " + STALE_DOC + "\n"), ("silent", ""), ("pywarn", ""),
])
def test_stale_warning_follows_the_warning_policy(docs, warning_policy, capfd, name, printed):
    build(docs, ", auto_refresh_limit: 0")
    docs.cypher("MATCH (d:Doc {id: 3}) SET d.body = 'graph'")
    warning_policy(name)
    capfd.readouterr()
    # The query text comes from each row, so every row prepares the score again: still one line.
    with warnings.catch_warnings(record=True) as raised:
        warnings.simplefilter("always")
        view = docs.cypher(
            "MATCH (d:Doc) RETURN text_bm25(d, 'body', 'graph ' + toString(d.id)) AS s")
    assert capfd.readouterr().err == printed
    assert view.warnings == [STALE_DOC]
    assert [str(w.message) for w in raised] == ([STALE_DOC] if name == "pywarn" else [])


def test_auto_refresh_within_limit_scores_new_nodes(docs):
    build(docs)
    docs.cypher("CREATE (:Doc {id: 7, body: 'graph'})")
    view = docs.cypher("MATCH (d:Doc {id: 7}) RETURN text_bm25(d, 'body', 'graph') AS s")
    assert view.to_list()[0]["s"] > 0
    assert not [w for w in view.warnings if "is stale" in w]
    assert listed(docs)[0]["delta"] == 0


def test_a_snapshot_and_its_graph_each_score_their_own_text(docs):
    build(docs)
    snapshot = docs.freeze()
    docs.cypher("MATCH (d:Doc {id: 3}) SET d.body = 'graph herbs'")
    query = "MATCH (d:Doc {id: 3}) RETURN text_bm25(d, 'body', 'graph') AS s"
    # The snapshot still holds 'cooking with herbs': its index has nothing outstanding, and the
    # graph's own read catches the graph's index up while the snapshot is alive.
    view = snapshot.cypher(query)
    assert view.to_list() == [{"s": 0.0}]
    assert not [w for w in view.warnings if "stale" in w]
    assert docs.cypher(query).to_list()[0]["s"] > 0
    assert listed(docs)[0]["delta"] == 0
    assert snapshot.cypher(query).to_list() == [{"s": 0.0}]


def test_an_explicit_refresh_leaves_a_snapshots_index_as_it_was(docs):
    build(docs)
    snapshot = docs.freeze()
    query = "MATCH (d:Doc {id: 3}) RETURN text_bm25(d, 'body', 'graph') AS s"
    before = snapshot.cypher(query).to_list()
    docs.cypher("MATCH (d:Doc {id: 3}) SET d.body = 'graph herbs'")
    refreshed = docs.cypher(
        "CALL db.node_text_index.refresh({type: 'Doc', text_column: 'body'})").to_list()
    assert refreshed == [{"refreshed": 1}]
    assert docs.cypher(query).to_list()[0]["s"] > 0
    # The snapshot still scores the text it holds.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert snapshot.cypher(query).to_list() == before


@pytest.mark.parametrize("query", [
    "MATCH (d:Doc {id: 7}) RETURN text_bm25(d, 'body', 'graph') AS s",
    "MATCH (d:Doc {id: 7}) CALL { WITH d RETURN text_bm25(d, 'body', 'graph') AS s } RETURN s",
])
def test_read_only_graph_reads_a_stale_index_as_it_is(docs, query):
    build(docs)
    docs.cypher("CREATE (:Doc {id: 7, body: 'graph'})")
    docs.read_only(True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        view = docs.cypher(query)
    assert view.to_list() == [{"s": None}]
    assert [w for w in view.warnings if "is stale" in w] == [
        "text index 'Doc.body' is stale: up to 1 documents are unindexed, and this graph is "
        "read-only, so a query cannot catch it up — a new node scores null and a changed one "
        "scores its previously indexed text. Refresh it with CALL db.node_text_index.refresh("
        "{type: 'Doc', text_column: 'body'}) on a writable handle: this graph is in read-only "
        "mode, so run that call after kg.read_only(False)."]
    assert listed(docs)[0]["delta"] == 1


def test_deleted_node_leaves_the_index(docs):
    build(docs)
    docs.cypher("MATCH (d:Doc {id: 2}) DETACH DELETE d")
    assert listed(docs)[0]["delta"] == 1
    docs.cypher("CALL db.node_text_index.refresh({type: 'Doc', text_column: 'body'})")
    assert listed(docs)[0]["documents"] == 4
    # The freed slot taken by another type's node is not mistaken for the deleted document.
    docs.cypher("CREATE (:Other {id: 9, body: 'graph graph graph'})")
    docs.cypher("CALL db.node_text_index.refresh({type: 'Doc', text_column: 'body'})")
    assert listed(docs)[0]["documents"] == 4


@pytest.mark.parametrize("query", [
    "MATCH (d:Doc) RETURN d.id AS id, text_bm25(d, 'body', 'graph database') AS s "
    "ORDER BY s DESC LIMIT 3",
    "MATCH (d:Doc) RETURN d.id AS id ORDER BY text_bm25(d, 'body', 'graph') DESC LIMIT 5",
    "MATCH (d:Doc) RETURN d.id AS id, text_bm25(d, 'body', 'herbs') AS s ORDER BY s DESC LIMIT 4",
    "MATCH (d:Doc) RETURN d.id AS id, text_bm25(d, 'body', 'graph') AS s ORDER BY s LIMIT 2",
    # Rows rather than the label's nodes reach the fused step.
    "MATCH (d:Doc) WITH d RETURN d.id AS id, text_bm25(d, 'body', 'graph database') AS s "
    "ORDER BY s DESC LIMIT 6",
    "MATCH (d:Doc) WHERE d.id <> 6 RETURN d.id AS id, text_bm25(d, 'body', $q) AS s "
    "ORDER BY s DESC LIMIT 2",
    # Every document once, in descending node order: ties keep this row order.
    "MATCH (d:Doc) WITH d ORDER BY d.id DESC RETURN d.id AS id, text_bm25(d, 'body', 'zzz') AS s "
    "ORDER BY s DESC LIMIT 6",
    # Orders the label route must leave to the ordinary road.
    "MATCH (d:Doc) RETURN d.id AS id, text_bm25(d, 'body', 'graph') AS s "
    "ORDER BY s DESC NULLS LAST LIMIT 3",
    "MATCH (d:Doc) RETURN d.id AS id, text_bm25(d, 'body', 'herbs') AS s "
    "ORDER BY s DESC, id DESC LIMIT 3",
    # As many rows as documents, but each node twice: the index cannot stand for these rows.
    "MATCH (d:Doc), (e:Doc) WHERE d.id IN [1, 2, 3] AND e.id IN [1, 2] "
    "RETURN d.id AS id, text_bm25(d, 'body', 'graph') AS s ORDER BY s DESC LIMIT 4",
])
def test_fused_top_k_gives_the_plain_answer(docs, query):
    build(docs)
    docs.cypher("MATCH (d:Doc {id: 6}) SET d.body = 'plain words'")
    docs.cypher("CALL db.node_text_index.refresh({type: 'Doc', text_column: 'body'})")
    params = {"q": "graph"}
    fused = docs.cypher(query, params=params)
    plain = docs.cypher(query, params=params, disabled_passes=OFF)
    assert fused.columns == plain.columns
    assert fused.to_list() == plain.to_list()


def test_label_route_keeps_the_work_budget(docs):
    build(docs)
    docs.cypher("MATCH (d:Doc {id: 6}) SET d.body = 'plain words'")
    docs.cypher("CALL db.node_text_index.refresh({type: 'Doc', text_column: 'body'})")
    query = ("MATCH (d:Doc) RETURN d.id AS id, text_bm25(d, 'body', 'graph') AS s "
             "ORDER BY s DESC LIMIT 2")
    with pytest.raises(tovlex.CypherExecutionError) as info:
        docs.cypher(query, max_work_units=5)
    assert "exceeding the max_work_units budget of 5" in str(info.value)
    assert "while executing MATCH" in str(info.value)
    assert docs.cypher(query, max_work_units=6).to_list() == docs.cypher(
        query, disabled_passes=OFF).to_list()


def test_index_procedure_refusals(docs):
    def error(query):
        return failure(docs, query)

    assert error("CALL db.node_text_index.refresh({type: 'Doc', text_column: 'body'})") == (
        "CALL db.node_text_index.refresh: no node text index on 'Doc.body'. Build one with "
        "CALL db.node_text_index.build({type: 'Doc', text_column: 'body'}).")
    assert error("CALL db.node_text_index.build({text_column: 'body'})") == (
        "CALL db.node_text_index.build: missing parameter 'type'")
    assert error("CALL db.node_text_index.build({type: '', text_column: 'body'})") == (
        "CALL db.node_text_index.build: 'type' must be a non-empty string, got String")
    for bad in ("-1", "2.5"):
        assert error("CALL db.node_text_index.build({type: 'Doc', text_column: 'body', "
                     "auto_refresh_limit: %s})" % bad) == (
            "CALL db.node_text_index.build: 'auto_refresh_limit' must be a non-negative integer")
    assert error("CALL db.node_text_index.build({type: 'Doc', text_column: 'body', x: 1})") == (
        "CALL db.node_text_index.build: unknown parameter 'x'. Accepted: type, text_column, "
        "auto_refresh_limit.")
    assert error("CALL db.node_text_index.build({type: 'Doc', text_column: 'id'})").startswith(
        "CALL db.node_text_index.build: No 'Doc' node carries text or a string/null list for "
        "'id' — all 6 were absent")
    assert error("MATCH (d:Doc) RETURN text_bm25(d, 'body', 'x')").startswith(
        "text_bm25(): no text index on 'Doc.body'. BM25 ranking is opt-in — build one with "
        "build_text_index('Doc', 'body'); every binding reaches it (")
    assert "tovlex_session_build_text_index" in error(
        "MATCH (d:Doc) RETURN text_bm25(d, 'body', 'x')")
    build(docs)
    assert error("MATCH (d:Doc) RETURN text_bm25(d, 'body', 42)") == (
        "text_bm25(): third argument must be a query string")
    assert docs.cypher("CALL db.node_text_index.drop({type: 'Doc', text_column: 'body'})"
                       ).to_list() == [{"dropped": True}]
    assert docs.cypher("CALL db.node_text_index.drop({type: 'Doc', text_column: 'body'})"
                       ).to_list() == [{"dropped": False}]
    assert listed(docs) == []


def test_disk_graph_build_is_refused(docs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        docs.enable_disk_mode()
    assert failure(docs, "CALL db.node_text_index.build({type: 'Doc', text_column: 'body'})"
                   ).startswith(
        "CALL db.node_text_index.build: build_text_index('Doc', 'body') is not supported on a "
        "disk-backed graph")


def test_relationship_index_build_score_and_refresh():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (a:P {id: 1})-[:SAID {text: 'hello graph'}]->(b:P {id: 2}), "
             "(b)-[:SAID {text: 'bye'}]->(a)")
    assert g.cypher("CALL db.relationship_text_index.build({type: 'SAID', text_column: 'text'})"
                    ).to_list() == [{"indexed": 2, "skipped": 0, "terms": 3}]
    rows = g.cypher("MATCH (:P)-[r:SAID]->(:P) RETURN r.text AS t, "
                    "text_bm25(r, 'text', 'graph') AS s ORDER BY t").to_list()
    assert rows[0]["t"] == "bye" and rows[0]["s"] == 0.0 and rows[1]["s"] > 0
    g.cypher("MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (a)-[:SAID {text: 'graph again'}]->(b)")
    [row] = g.cypher("CALL db.relationship_text_index.list({type: 'SAID'})").to_list()
    assert (row["entity"], row["index_state"], row["delta"]) == ("relationship", "stale", 1)
    assert g.cypher("CALL db.relationship_text_index.refresh({type: 'SAID', text_column: 'text'})"
                    ).to_list() == [{"refreshed": 1}]

    def state():
        [row] = g.cypher("CALL db.relationship_text_index.list()").to_list()
        return row["documents"], row["delta"]

    assert state() == (3, 0)
    g.cypher("MATCH ()-[r:SAID {text: 'bye'}]->() SET r.text = 'graph bye'")
    g.cypher("MATCH ()-[r:SAID {text: 'graph again'}]->() DELETE r")
    g.cypher("MATCH ()-[r:SAID {text: 'hello graph'}]->() REMOVE r.text")
    assert state() == (3, 3)
    g.cypher("CALL db.relationship_text_index.refresh({type: 'SAID', text_column: 'text'})")
    assert state() == (1, 0)
    rows = g.cypher("MATCH ()-[r:SAID]->() RETURN r.text AS t, text_bm25(r, 'text', 'bye') AS s "
                    "ORDER BY t").to_list()
    assert [r["t"] for r in rows] == ["graph bye", None]
    assert rows[0]["s"] > 0 and rows[1]["s"] is None
    assert failure(g, "CALL db.relationship_text_index.refresh({type: 'SAID', text_column: 'x'})"
                   ) == (
        "CALL db.relationship_text_index.refresh: no relationship text index on 'SAID.x'. Build "
        "one with CALL db.relationship_text_index.build({type: 'SAID', text_column: 'x'}).")


def test_failed_statement_leaves_the_indexes_as_they_were(docs):
    failing_tail = " MATCH (d:Doc {id: 1}) SET d.id = 2"
    failure(docs, "CALL db.node_text_index.build({type: 'Doc', text_column: 'body'}) "
                  "YIELD indexed" + failing_tail)
    assert listed(docs) == []
    build(docs, ", auto_refresh_limit: 5")
    failure(docs, "CALL db.node_text_index.drop({type: 'Doc', text_column: 'body'}) "
                  "YIELD dropped" + failing_tail)
    [row] = listed(docs)
    assert (row["documents"], row["auto_refresh_limit"]) == (5, 5)


def test_show_indexes_lists_text_indexes_and_drop_index_removes_them(docs):
    build(docs)
    docs.cypher("MATCH (a:Doc {id: 1}), (b:Doc {id: 2}) CREATE (a)-[:CITES {note: 'graph'}]->(b)")
    # The missing-index message names a call that works as written.
    text = failure(docs, "MATCH ()-[r:CITES]->() RETURN text_bm25(r, 'note', 'graph') AS s")
    suggested = text[text.index("CALL db.relationship_text_index.build"):-1]
    assert suggested == "CALL db.relationship_text_index.build({type: 'CITES', text_column: 'note'})"
    docs.cypher(suggested)
    docs.cypher("CREATE (:Doc {id: 7, body: 'graph'})")
    rows = [(r["name"], r["type"], r["entityType"], r["stale"], r["delta"])
            for r in docs.cypher("SHOW INDEXES").to_list()]
    assert rows == [("Doc.body", "FULLTEXT", "NODE", True, 1),
                    ("relationship:CITES.note", "FULLTEXT", "RELATIONSHIP", False, 0)]
    docs.cypher("DROP INDEX `Doc.body`")
    assert [r["name"] for r in docs.cypher("SHOW INDEXES").to_list()] == [
        "relationship:CITES.note"]
    assert listed(docs) == []


def _cannot_refresh_read_only(g):
    g.read_only(True)


def _cannot_refresh_over_the_limit(g):
    g.cypher("CALL db.node_text_index.build({type: 'Doc', text_column: 'body', "
             "auto_refresh_limit: 0})")


@pytest.mark.parametrize("hold", [_cannot_refresh_read_only, _cannot_refresh_over_the_limit],
                         ids=["read_only", "over_the_limit"])
@pytest.mark.parametrize("passes", [[], OFF], ids=["fused", "plain"])
def test_a_new_node_in_a_freed_slot_scores_null_until_a_refresh(hold, passes):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Doc {id: 1, body: 'apple apple'}), (:Doc {id: 2, body: 'apple pie'}), "
             "(:Doc {id: 3, body: 'pear'})")
    build(g)
    if hold is _cannot_refresh_over_the_limit:
        hold(g)
    # The new node takes the slot the deleted one left: the index still holds 'apple apple'
    # there, which is not the new node's text.
    g.cypher("MATCH (d:Doc {id: 1}) DETACH DELETE d")
    g.cypher("CREATE (:Doc {id: 9, body: 'zebra'})")
    if hold is _cannot_refresh_read_only:
        hold(g)
    query = ("MATCH (d:Doc) RETURN d.id AS id, text_bm25(d, 'body', 'apple') AS s "
             "ORDER BY s DESC LIMIT 3")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        view = g.cypher(query, disabled_passes=passes)
    rows = view.to_list()
    assert [w for w in view.warnings if "is stale" in w]
    assert {r["id"]: r["s"] for r in rows}[9] is None
    assert [r["id"] for r in rows if r["s"] is not None and r["s"] > 0] == [2]
    if hold is _cannot_refresh_read_only:
        g.read_only(False)
    g.cypher("CALL db.node_text_index.refresh({type: 'Doc', text_column: 'body'})")
    after = {r["id"]: r["s"] for r in g.cypher(query, disabled_passes=passes).to_list()}
    assert after[9] == 0.0 and after[2] > 0


@pytest.mark.parametrize("passes", [[], OFF], ids=["fused", "plain"])
def test_a_new_node_in_a_freed_slot_scores_its_own_text_beside_a_frozen_view(passes):
    # The frozen view shares the postings; the graph's read catches its own index up on a copy,
    # and the view keeps scoring the text it holds.
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Doc {id: 1, body: 'apple apple'}), (:Doc {id: 2, body: 'apple pie'}), "
             "(:Doc {id: 3, body: 'pear'})")
    build(g)
    view = g.freeze()
    g.cypher("MATCH (d:Doc {id: 1}) DETACH DELETE d")
    g.cypher("CREATE (:Doc {id: 9, body: 'zebra'})")
    query = ("MATCH (d:Doc) RETURN d.id AS id, text_bm25(d, 'body', 'apple') AS s "
             "ORDER BY id")
    answer = g.cypher(query, disabled_passes=passes)
    assert not [w for w in answer.warnings if "is stale" in w]
    scores = {r["id"]: r["s"] for r in answer.to_list()}
    assert scores[9] == 0.0 and scores[2] > 0 and 1 not in scores
    held = {r["id"]: r["s"] for r in view.cypher(query).to_list()}
    assert sorted(held) == [1, 2, 3] and held[1] > held[2] > 0


def test_a_new_relationship_in_a_freed_slot_and_a_changed_one_score_their_text_beside_a_snapshot():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (a:D {id: 1}), (b:D {id: 2}), "
             "(a)-[:R {id: 1, note: 'apple apple'}]->(b), (a)-[:R {id: 2, note: 'apple pie'}]->(b), "
             "(b)-[:R {id: 3, note: 'pear'}]->(a)")
    g.cypher("CALL db.relationship_text_index.build({type: 'R', text_column: 'note'})")
    query = ("MATCH ()-[r:R]->() RETURN r.id AS id, text_bm25(r, 'note', 'apple') AS s "
             "ORDER BY id")
    before = {r["id"]: r["s"] for r in g.cypher(query).to_list()}
    snapshot = g.freeze()
    g.cypher("MATCH ()-[r:R {id: 1}]->() DELETE r")
    g.cypher("MATCH (a:D {id: 1}), (b:D {id: 2}) CREATE (a)-[:R {id: 9, note: 'zebra'}]->(b)")
    g.cypher("MATCH ()-[r:R {id: 2}]->() SET r.note = 'plum'")
    # The graph's read catches its own index up while the snapshot is alive; the snapshot keeps
    # scoring the text it holds.
    answer = g.cypher(query)
    assert not [w for w in answer.warnings if "is stale" in w]
    assert {r["id"]: r["s"] for r in answer.to_list()} == {2: 0.0, 3: 0.0, 9: 0.0}
    assert {r["id"]: r["s"] for r in snapshot.cypher(query).to_list()} == before
