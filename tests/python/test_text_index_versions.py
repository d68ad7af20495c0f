"""Text indexes and the versions of a graph: a copy, a session, a transaction and a frozen view
share an index's postings, but each knows which of its own elements the index has taken in. No
other version's write hides a document, and a read of a writable version catches its index up
within the limit whatever other versions are alive."""
import warnings

import pytest

import tovlex
from mcp_calls import call_tools

UNIQUE = 2.0794415416798357  # one document of eleven holds the term, the text has one word
NODE_SCORE = "MATCH (d:Doc {id: 100}) RETURN text_bm25(d, 'body', 'unique') AS s"
EDGE_SCORE = "MATCH ()-[r:L {id: 100}]->() RETURN text_bm25(r, 'body', 'unique') AS s"


def base(relationship=False):
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, 9) AS i CREATE (:Doc {id: i, body: 'graph data'})")
    if relationship:
        g.cypher("MATCH (a:Doc {id: 0}), (b:Doc {id: 1}) UNWIND range(0, 9) AS i "
                 "CREATE (a)-[:L {id: i, body: 'graph data'}]->(b)")
        g.cypher("CALL db.relationship_text_index.build({type: 'L', text_column: 'body'})")
    else:
        g.build_text_index("Doc", "body")
    return g


def write_unique(g, relationship):
    if relationship:
        g.cypher("MATCH (a:Doc {id: 0}), (b:Doc {id: 1}) "
                 "CREATE (a)-[:L {id: 100, body: 'unique word'}]->(b)")
    else:
        g.cypher("CREATE (:Doc {id: 100, body: 'unique word'})")


def write_other(g, relationship):
    # An element of another type in the slot the other version used.
    if relationship:
        g.cypher("MATCH (a:Doc {id: 0}), (b:Doc {id: 1}) CREATE (a)-[:M {id: 5}]->(b)")
    else:
        g.cypher("CREATE (:Other {id: 5})")


def score(g, relationship):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a stale-index warning fails the case
        view = g.cypher(EDGE_SCORE if relationship else NODE_SCORE)
    assert not [w for w in view.warnings if "stale" in w], view.warnings
    return view.to_list()


class Rollback:
    def __init__(self, g):
        self.tx = g.begin()

    def cypher(self, q, **kw):
        return self.tx.cypher(q, **kw)

    def close(self):
        self.tx.rollback()


class Session:
    def __init__(self, g):
        self.s = g.session()

    def cypher(self, q, **kw):
        return self.s.execute(q, **kw)

    def close(self):
        pass


class Copy:
    def __init__(self, g):
        self.c = g.copy()

    def cypher(self, q, **kw):
        return self.c.cypher(q, **kw)

    def close(self):
        pass


VERSIONS = {"rolled-back transaction": Rollback, "session": Session, "copy": Copy}


@pytest.mark.parametrize("relationship", [False, True], ids=["node", "relationship"])
@pytest.mark.parametrize("version", VERSIONS)
def test_another_versions_write_never_hides_a_document(tmp_path, version, relationship):
    g = base(relationship)
    other = VERSIONS[version](g)
    write_unique(g, relationship)
    write_other(other, relationship)
    other.close()
    assert score(g, relationship) == [{"s": pytest.approx(UNIQUE)}]
    listed = g.cypher("CALL db.relationship_text_index.list()" if relationship
                      else "CALL db.node_text_index.list()").to_list()
    assert (listed[0]["index_state"], listed[0]["delta"], listed[0]["documents"]) == (
        "online", 0, 11)
    g.save(str(tmp_path / "g.tvx"))
    assert score(tovlex.load(str(tmp_path / "g.tvx")), relationship) == [
        {"s": pytest.approx(UNIQUE)}]


@pytest.mark.parametrize("relationship", [False, True], ids=["node", "relationship"])
def test_the_copys_document_survives_the_originals_write(relationship):
    g = base(relationship)
    c = g.copy()
    write_unique(c, relationship)
    write_other(g, relationship)
    assert score(c, relationship) == [{"s": pytest.approx(UNIQUE)}]
    assert score(g, relationship) == []


@pytest.mark.parametrize("relationship", [False, True], ids=["node", "relationship"])
@pytest.mark.parametrize("alive", ["copy", "frozen view", "session", "selection"])
def test_a_read_catches_the_index_up_while_another_version_is_alive(alive, relationship):
    g = base(relationship)
    keep = {"copy": g.copy, "frozen view": g.freeze, "session": g.session,
            "selection": lambda: g.select("Doc")}[alive]()
    write_unique(g, relationship)
    assert score(g, relationship) == [{"s": pytest.approx(UNIQUE)}]
    # A changed document scores its new text; the version kept alive keeps its own.
    target = "MATCH ()-[r:L {id: 3}]->()" if relationship else "MATCH (r:Doc {id: 3})"
    g.cypher(f"{target} SET r.body = 'unique again'")
    changed = g.cypher(f"{target} RETURN text_bm25(r, 'body', 'unique') AS s").to_list()
    assert changed[0]["s"] > 0
    if alive in ("copy", "frozen view"):
        assert keep.cypher(f"{target} RETURN text_bm25(r, 'body', 'unique') AS s").to_list() == [
            {"s": 0.0}]


@pytest.mark.parametrize("relationship", [False, True], ids=["node", "relationship"])
def test_a_transaction_reads_its_own_new_documents(relationship):
    g = base(relationship)
    tx = g.begin()
    write_unique(tx, relationship)
    view = tx.cypher(EDGE_SCORE if relationship else NODE_SCORE)
    assert view.to_list() == [{"s": pytest.approx(UNIQUE)}]
    assert not [w for w in view.warnings if "stale" in w]
    tx.rollback()
    assert score(g, relationship) == []


def test_a_stale_warning_names_the_refresh_procedure():
    g = base()
    g.cypher("CALL db.node_text_index.build({type: 'Doc', text_column: 'body', "
             "auto_refresh_limit: 0})")
    write_unique(g, False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        over = g.cypher(NODE_SCORE)
        g.read_only(True)
        read_only = g.cypher(NODE_SCORE)
    refresh = "CALL db.node_text_index.refresh({type: 'Doc', text_column: 'body'})"
    assert [w for w in over.warnings if refresh in w], over.warnings
    assert [w for w in read_only.warnings if refresh in w and "read-only" in w], read_only.warnings
    assert not [w for w in over.warnings + read_only.warnings if "build_text_index" in w]


def test_the_writable_mcp_server_answers_as_a_graph_alone_does(tmp_path):
    path = tmp_path / "g.tvx"
    base().save(str(path))
    writes = ["CREATE (:Doc {id: 5000, body: 'unique0'})",
              "MATCH (d:Doc {id: 3}) SET d.body = 'unique0 again'"]
    first = "MATCH (d:Doc {id: 5000}) RETURN text_bm25(d, 'body', 'unique0') AS s"
    both = ("MATCH (d:Doc) WHERE d.id IN [3, 5000] "
            "RETURN d.id AS id, text_bm25(d, 'body', 'unique0') AS s ORDER BY id")
    answers = call_tools(tmp_path, ["--graph", str(path), "--writable"], [
        ("cypher_query", {"query": writes[0]}),
        ("cypher_query", {"query": first}),
        ("save_graph", {}),
        ("cypher_query", {"query": writes[1]}),
        ("cypher_query", {"query": both}),
    ])
    assert all(not is_error for _, is_error in answers), answers
    # The same writes on a graph alone.
    alone = base()
    alone.cypher(writes[0])
    expected_first = alone.cypher(first).scalar()
    alone.cypher(writes[1])
    expected_both = [r["s"] for r in alone.cypher(both).to_list()]
    assert expected_first > 0 and all(s > 0 for s in expected_both)
    for text, _ in (answers[1], answers[4]):
        assert "stale" not in text, text
    assert str(expected_first)[:4] in answers[1][0], (expected_first, answers[1][0])
    for s in expected_both:
        assert str(s)[:4] in answers[4][0], (s, answers[4][0])
