"""A text index built or dropped on a durable graph, through the Python API or through Cypher,
is in its log: a process that ends right after the change (os._exit) leaves a file that reopens
with the index as the process left it, ranking the same way, its refresh limit kept."""

import os

import pytest

import tovlex
from changes_in_ending_children import assert_the_change_outlives_its_process, checkpointed
from forked_children import wait_for


def base(g):
    g.cypher("CREATE (:P {id: 1, name: 'alpha beta'})-[:R {k: 'gamma alpha'}]->"
             "(:P {id: 2, name: 'delta alpha alpha'})")
    g.cypher("CREATE (:P {id: 3, name: 'beta'})")


NODE_BUILD = "CALL db.node_text_index.build({type: 'P', text_column: 'name'})"
EDGE_BUILD = "CALL db.relationship_text_index.build({type: 'R', text_column: 'k'})"


def view(g):
    """The indexes with their settings, and the scores they give."""
    def keep(rows):
        return sorted((r["entity"], r["type"], r["text_column"], r["auto_refresh_limit"])
                      for r in rows)
    out = {
        "nodes": keep(g.cypher("CALL db.node_text_index.list({})").to_list()),
        "edges": keep(g.cypher("CALL db.relationship_text_index.list({})").to_list()),
    }
    if g.has_text_index("P", "name"):
        out["node_scores"] = g.cypher("MATCH (n:P) RETURN n.id AS id, "
                                      "text_bm25(n, 'name', 'alpha beta') AS s "
                                      "ORDER BY id").to_list()
    if out["edges"]:
        out["edge_scores"] = g.cypher("MATCH ()-[r:R]->() RETURN "
                                      "text_bm25(r, 'k', 'alpha') AS s").to_list()
    return out


# name: (statements before the checkpoint, the change after it: a callable on the graph).
CASES = {
    "build_text_index": ([], lambda g: g.build_text_index("P", "name")),
    "build_text_index keeps its refresh limit": (
        [], lambda g: g.build_text_index("P", "name", auto_refresh_limit=7)),
    "drop_text_index": ([NODE_BUILD], lambda g: g.drop_text_index("P", "name")),
    "CALL node build": ([], lambda g: g.cypher(
        "CALL db.node_text_index.build({type: 'P', text_column: 'name', auto_refresh_limit: 3})")),
    "CALL relationship build": ([], lambda g: g.cypher(EDGE_BUILD)),
    "CALL node drop": ([NODE_BUILD], lambda g: g.cypher(
        "CALL db.node_text_index.drop({type: 'P', text_column: 'name'})")),
    "CALL relationship drop": ([EDGE_BUILD], lambda g: g.cypher(
        "CALL db.relationship_text_index.drop({type: 'R', text_column: 'k'})")),
    "DROP INDEX of a node property": ([NODE_BUILD], lambda g: g.cypher(
        "DROP INDEX FOR (n:P) ON (n.name)")),
    "DROP INDEX of a relationship property": ([EDGE_BUILD], lambda g: g.cypher(
        "DROP INDEX `relationship:R.k`")),
    # The index is rebuilt over the recovered nodes: one written after the build ranks too.
    "build, then more text": ([], lambda g: (
        g.build_text_index("P", "name"), g.cypher("CREATE (:P {id: 4, name: 'alpha alpha'})"),
        g.cypher("MATCH (n:P {id: 3}) SET n.name = 'alpha'"))),
    # Every text gone after the build: the index stays, with nothing in it.
    "build, then every text removed": ([], lambda g: (
        g.build_text_index("P", "name"), g.cypher("MATCH (n:P) REMOVE n.name"))),
    "build, drop, build again": ([], lambda g: (
        g.build_text_index("P", "name", auto_refresh_limit=5), g.drop_text_index("P", "name"),
        g.build_text_index("P", "name", auto_refresh_limit=9))),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_the_index_outlives_a_process_that_ends_after_the_change(tmp_path, name):
    before_checkpoint, change = CASES[name]
    path = str(tmp_path / "g.tvx")

    def build(g):
        base(g)
        for statement in before_checkpoint:
            g.cypher(statement)

    shown = lambda g: repr(view(g))  # noqa: E731
    before = checkpointed(path, build, shown)
    assert_the_change_outlives_its_process(path, before, change, shown)


def test_a_statement_that_fails_after_its_build_leaves_no_index_in_the_log(tmp_path):
    path = str(tmp_path / "g.tvx")
    g = tovlex.open(path)
    base(g)
    g.save()
    g.close()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            child = tovlex.open(path)
            try:
                child.cypher(NODE_BUILD + " YIELD indexed WITH indexed MATCH (n:P) "
                             "RETURN indexed / 0 AS x")
            except Exception:
                code = 0 if not child.has_text_index("P", "name") else 2
        finally:
            os._exit(code)
    status = wait_for(pid, 60)
    assert status is not None and os.WEXITSTATUS(status) == 0, status
    back = tovlex.open(path)
    assert not back.has_text_index("P", "name")
    # The log is still whole: a later write lands after the refused statement.
    back.build_text_index("P", "name")
    back.close()
    assert tovlex.open(path).has_text_index("P", "name")
