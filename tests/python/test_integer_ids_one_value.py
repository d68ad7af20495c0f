"""An id loaded as an integer (a frame's integer column by add_nodes, the stub endpoints
add_relationships makes) is that integer to everything that compares or hashes values: UNION,
DISTINCT, grouping, count(DISTINCT), maps, the change log's id selectors and the text a command
prints, whatever kind the graph keeps it as, on every storage and after a save and a reopen."""
import subprocess
import sys
import warnings

import pandas as pd
import pytest

import tovlex
from storage_stores import STORAGES, Store


def load_issues(g):
    g.add_nodes(pd.DataFrame({"number": [1001, 1002], "title": ["a", "b"]}), "Issue", "number",
                "title")
    # 7 and 8 come in as stubs of the relationships, made from an integer column too.
    g.add_relationships(pd.DataFrame({"src": [1001, 1002], "dst": [7, 8]}), "LINKS", "Issue",
                        "src", "Issue", "dst")


# (statement, rows) over the numbers 1001, 1002 and the stubs 7, 8.
CASES = [
    ("MATCH (i:Issue {number: 1001}) RETURN i.number AS n UNION RETURN 1001 AS n",
     [{"n": 1001}]),
    ("MATCH (i:Issue) WHERE i.number > 1000 UNWIND [i.number, i.number + 0] AS x "
     "RETURN count(DISTINCT x) AS c", [{"c": 2}]),
    ("MATCH (i:Issue) WHERE i.number > 1000 UNWIND [i.number, i.number + 0] AS x "
     "RETURN DISTINCT x ORDER BY x", [{"x": 1001}, {"x": 1002}]),
    ("MATCH (i:Issue) WHERE i.number > 1000 UNWIND [i.number, i.number + 0] AS x "
     "RETURN x, count(*) AS c ORDER BY x", [{"x": 1001, "c": 2}, {"x": 1002, "c": 2}]),
    ("MATCH (i:Issue) WHERE i.number > 1000 UNWIND [{n: i.number}, {n: i.number + 0}] AS m "
     "RETURN count(DISTINCT m) AS c", [{"c": 2}]),
    ("MATCH (i:Issue) WHERE i.number > 1000 UNWIND [[i.number], [i.number + 0]] AS l "
     "WITH l, count(*) AS c RETURN count(*) AS groups, sum(c) AS rows",
     [{"groups": 2, "rows": 4}]),
    ("MATCH (:Issue)-[:LINKS]->(s:Issue) RETURN s.number AS n UNION ALL RETURN 7 AS n "
     "UNION ALL RETURN 8 AS n", None),
    ("MATCH (:Issue)-[:LINKS]->(s:Issue) WITH collect(DISTINCT s.number) + [7, 8] AS xs "
     "UNWIND xs AS x RETURN count(DISTINCT x) AS c", [{"c": 2}]),
    ("MATCH (i:Issue {number: 1001}) WITH i.number AS n "
     "MATCH (j:Issue) WHERE j.number = n RETURN count(*) AS c", [{"c": 1}]),
    # A map holding the id groups with the map holding the integer.
    ("MATCH (i:Issue) WHERE i.number > 1000 UNWIND [{n: i.number}, {n: i.number + 0}] AS m "
     "RETURN m, count(*) AS c ORDER BY m.n", [{"m": {"n": 1001}, "c": 2}, {"m": {"n": 1002}, "c": 2}]),
    # IN over a list long enough to be looked up by hash, and over a collected list.
    ("MATCH (i:Issue) WHERE i.number IN range(0, 2000) RETURN count(*) AS c", [{"c": 4}]),
    ("MATCH (i:Issue) WITH collect(i.number + 0) AS xs MATCH (j:Issue) WHERE j.number IN xs "
     "RETURN count(*) AS c", [{"c": 4}]),
    ("MATCH (i:Issue) WITH collect(DISTINCT i.number) AS xs "
     "RETURN [x IN [7, 8, 1001, 1002, 5] WHERE x IN xs] AS held", [{"held": [7, 8, 1001, 1002]}]),
]


@pytest.mark.parametrize("storage", STORAGES)
def test_an_integer_id_is_the_integer_to_every_comparison_and_hash(storage, tmp_path):
    store = Store(storage, tmp_path)
    g = store.new(load_issues)
    for graph in (g, store.reopen(g)):
        for statement, rows in CASES:
            got = graph.cypher(statement).to_list()
            if rows is None:  # UNION ALL keeps every row
                assert sorted(r["n"] for r in got) == [7, 7, 8, 8], statement
            else:
                assert got == rows, (storage, statement)
        # A UNION (without ALL) of the stubs and the literals keeps one row per number.
        got = graph.cypher("MATCH (:Issue)-[:LINKS]->(s:Issue) RETURN s.number AS n "
                           "UNION RETURN 7 AS n UNION RETURN 8 AS n").to_list()
        assert sorted(r["n"] for r in got) == [7, 8]
    g.close()


@pytest.mark.parametrize("selector", ["literal", "parameter"])
@pytest.mark.parametrize("storage", ["memory", "mapped", "durable"])
def test_the_change_log_selects_integer_ids_by_the_integer(storage, selector, tmp_path):
    store = Store(storage, tmp_path)
    g = store.reopen(store.new(load_issues))
    g.cypher("CALL db.cdc.enable()")
    g.cypher("MATCH (i:Issue {number: 1001}) SET i.v = 1")
    g.cypher("MATCH (a:Issue {number: 1002}), (b:Issue {number: 8}) CREATE (a)-[:SEES]->(b)")

    def query(key, value):
        if selector == "literal":
            text = f"CALL db.cdc.query({{selectors: [{{{key}: {value}}}]}})"
            rows = g.cypher(text + " YIELD operation, nodeId, srcId, tgtId "
                            "RETURN operation, nodeId, srcId, tgtId").to_list()
        else:
            text = f"CALL db.cdc.query({{selectors: [{{{key}: $i}}]}})"
            rows = g.cypher(text + " YIELD operation, nodeId, srcId, tgtId "
                            "RETURN operation, nodeId, srcId, tgtId", params={"i": value}).to_list()
        return rows

    assert query("nodeId", 1001) == [
        {"operation": "update", "nodeId": 1001, "srcId": None, "tgtId": None}]
    assert query("srcId", 1002) == [
        {"operation": "create", "nodeId": None, "srcId": 1002, "tgtId": 8}]
    assert query("tgtId", 8) == [
        {"operation": "create", "nodeId": None, "srcId": 1002, "tgtId": 8}]
    assert query("nodeId", 1002) == []
    g.close()


def test_the_disk_id_index_of_an_earlier_layout_keeps_both_kinds_of_one_number(tmp_path):
    """Two nodes of one type may hold 5 as a loaded integer and as a Cypher integer (a repeated
    id, which only a warning names). Each is found by its id, the folder saves and opens, and
    its id index answers both."""
    folder = str(tmp_path / "g")
    g = tovlex.KnowledgeGraph(storage="disk", path=folder)
    g.add_nodes(pd.DataFrame({"id": [5, 6], "name": ["frame", "other"]}), "T", "id", "name")
    g.cypher("CREATE (:T {id: 5, name: 'cypher'})")
    g.cypher("CREATE (:T {id: 'x', name: 'text'})")
    g.save(folder)
    g.close()
    for reopened in (tovlex.open(folder, storage="disk"), tovlex.load(folder)):
        rows = reopened.cypher("MATCH (t:T {id: 5}) RETURN t.name AS name ORDER BY name")
        assert rows.to_list() == [{"name": "cypher"}, {"name": "frame"}]
        assert reopened.cypher("MATCH (t:T) RETURN count(DISTINCT t.id) AS c").scalar() == 3
        reopened.close()


def test_diff_prints_a_loaded_integer_id_as_the_integer(tmp_path):
    a, b = tmp_path / "a.tvx", tmp_path / "b.tvx"
    g = tovlex.KnowledgeGraph()
    load_issues(g)
    g.save(str(a))
    g.cypher("MATCH (i:Issue {number: 1001}) SET i.title = 'changed'")
    g.save(str(b))
    out = subprocess.run([sys.executable, "-m", "tovlex", "diff", str(a), str(b)],
                         capture_output=True, timeout=60)
    text = out.stdout.decode() + out.stderr.decode()
    assert out.returncode == 0, text
    assert "1001" in text
    assert "UniqueId" not in text


# A durable graph, and a mapped one on its reopen, refuse two nodes of one id.
@pytest.mark.parametrize("storage", ["memory", "disk", "reopened disk", "loaded disk"])
def test_fluent_groups_take_a_loaded_id_for_the_integer(storage, tmp_path):
    """A node made by Cypher with the integer 1001 as its number and one loaded from a frame
    with 1001 hold one id value: the fluent readers group and list them as one."""
    store = Store(storage, tmp_path)

    def build(g):
        g.add_nodes(pd.DataFrame({"number": [1001, 1002], "title": ["a", "b"], "x": [1, 2]}),
                    "Issue", "number", "title")
        g.cypher("CREATE (:Issue {number: 1001, title: 'c', x: 3})")

    g = store.new(build)
    for graph in (g, store.reopen(g)):
        issues = graph.select("Issue")
        assert issues.count(group_by="number") == {"1001": 2, "1002": 1}
        stats = issues.statistics("x", group_by="number")
        assert {k: v["sum"] for k, v in stats.items()} == {"1001": 4.0, "1002": 2.0}
        assert sorted(issues.unique_values("number")["Root"]) == [1001, 1002]
        assert issues.where({"number": {"in": [1001]}}).len() == 2
        # Cypher reads the same column alike, grouped, DISTINCT and counted.
        for statement, rows in [
            ("MATCH (i:Issue) RETURN i.number AS n, count(*) AS c ORDER BY n",
             [{"n": 1001, "c": 2}, {"n": 1002, "c": 1}]),
            ("MATCH (i:Issue) RETURN count(DISTINCT i.number) AS c", [{"c": 2}]),
            ("MATCH (i:Issue) RETURN DISTINCT i.number AS n ORDER BY n", [{"n": 1001}, {"n": 1002}]),
            ("MATCH (i:Issue) WITH i.number AS n, sum(i.x) AS s RETURN n, s ORDER BY n",
             [{"n": 1001, "s": 4}, {"n": 1002, "s": 2}]),
        ]:
            assert graph.cypher(statement).to_list() == rows, (storage, statement)
    g.close()


def test_embedding_warnings_name_a_loaded_id_as_the_integer():
    src = tovlex.KnowledgeGraph()
    src.add_nodes(pd.DataFrame({"id": [1, 9], "summary": ["x", "y"]}), "Doc", "id", "summary")
    src.set_node_embeddings("Doc", "summary", {1: [1.0], 9: [9.0]})
    dst = tovlex.KnowledgeGraph()
    dst.add_nodes(pd.DataFrame({"id": [1], "summary": ["x"]}), "Doc", "id", "summary")
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        counts = dst.copy_embeddings_from(src)
    assert (counts["vectors_copied"], counts["vectors_skipped"]) == (1, 1)
    texts = [str(w.message) for w in seen if issubclass(w.category, UserWarning)]
    assert any("(the first: 9)" in t for t in texts), texts
    assert not any("UniqueId" in t for t in texts), texts


def test_diff_takes_a_loaded_id_and_the_same_integer_for_one_value(tmp_path):
    """A file whose ids came from a frame and one whose ids came from Cypher integers hold the
    same graph: the diff prints nothing."""
    a, b = tmp_path / "a.tvx", tmp_path / "b.tvx"
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"number": [1001, 1002], "title": ["a", "b"]}), "Issue", "number",
                "title")
    g.add_nodes(pd.DataFrame({"id": [7], "refs": [[1001, 1002]]}), "Note", "id")
    g.save(str(a))
    g.cypher("MATCH (i:Issue) WITH i, i.number AS n, i.title AS t DETACH DELETE i "
             "CREATE (:Issue {number: n + 0, title: t})")
    g.cypher("MATCH (n:Note) WITH n, n.refs AS r DETACH DELETE n CREATE (:Note {id: 7, title: 7, refs: r})")
    g.save(str(b))
    ids = g.cypher("MATCH (i:Issue) RETURN i.number AS n ORDER BY n").to_list()
    assert ids == [{"n": 1001}, {"n": 1002}]
    out = subprocess.run([sys.executable, "-m", "tovlex", "diff", str(a), str(b)],
                         capture_output=True, timeout=60)
    assert out.returncode == 0, out.stderr.decode()
    assert out.stdout.decode() == ""
