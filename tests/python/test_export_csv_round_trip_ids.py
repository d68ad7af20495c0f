"""export_csv, then from_blueprint of the blueprint it wrote: every id comes back with its value
and its kind ('007' and '7' stay two texts, 1 stays a number) and every relationship reaches the
node it left, on memory, mapped and disk graphs; what the reload cannot bring back as it was
(ids such as lists, which come back as their text; two relationships of one type between the
same two nodes) is named by a warning of export_csv. Types whose ids are integers and texts at
once are in test_export_csv_mixed_id_kinds.py, ids of the other kinds in
test_export_csv_typed_id_kinds.py."""

import warnings

import pytest

import tovlex


def graph(tmp_path, storage, name):
    if storage == "disk":
        return tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / name))
    if storage == "mapped":
        return tovlex.KnowledgeGraph(storage="mapped")
    return tovlex.KnowledgeGraph()


def reload(tmp_path, storage, out):
    kw = {}
    if storage == "disk":
        kw = {"storage": "disk", "path": str(tmp_path / "back")}
    elif storage == "mapped":
        kw = {"storage": "mapped"}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        h = tovlex.from_blueprint(str(out / "blueprint.json"), **kw)
    stubs = [str(w.message) for w in caught if "stub" in str(w.message)]
    return h, stubs


def typed(v):
    return (type(v).__name__, v)


def facts(g):
    nodes = sorted(
        (r["l"], typed(r["id"]), r["t"]) for r in g.cypher(
            "MATCH (n) RETURN labels(n)[0] AS l, n.id AS id, n.title AS t").to_list())
    rels = sorted(
        (r["a"], typed(r["s"]), r["r"], repr(sorted(r["p"].items())), r["b"], typed(r["d"]))
        for r in g.cypher(
            "MATCH (a)-[r]->(b) RETURN labels(a)[0] AS a, a.id AS s, type(r) AS r, "
            "properties(r) AS p, labels(b)[0] AS b, b.id AS d").to_list())
    return nodes, rels


def export(g, out):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        g.export_csv(str(out))
    return [str(w.message) for w in caught]


GRAPHS = {
    "ids that read alike": (
        "CREATE (a:Q {id: '007', title: 'Bond'}), (b:Q {id: '7', title: 'Seven'}), "
        "(p:P {id: 1, title: 'one'}), (p)-[:R]->(a), (b)-[:R]->(p)"),
    "texts beside their prefixes": (
        "CREATE (a:Q {id: 'Q1', title: 'a'}), (b:Q {id: 'Q1x', title: 'b'}), "
        "(c:Q {id: 'Q2', title: 'c'}), (a)-[:R {w: 1}]->(b), (b)-[:R {w: 2}]->(c), "
        "(c)-[:R {w: 3}]->(a)"),
    "numbers that look like texts": (
        "CREATE (a:T {id: '1', title: 'one'}), (b:T {id: '2', title: 'two'}), "
        "(n:N {id: 1, title: 'n1'}), (a)-[:R]->(n), (n)-[:R]->(b)"),
    "numbers": (
        "CREATE (a:N {id: 10, title: 'ten'}), (b:N {id: 20, title: 'twenty'}), "
        "(a)-[:R {since: 2001}]->(b), (b)-[:R {since: 2005}]->(a)"),
    # One relationship type reaching a type of integer ids and one of text ids.
    "targets of a number type and a text type": (
        "CREATE (s:S {id: 's', title: 's'}), (t:T {id: 5, title: 'five'}), "
        "(u:U {id: '007', title: 'Bond'}), (v:U {id: 'x', title: 'ex'}), (s)-[:R]->(t), "
        "(s)-[:R]->(u), (s)-[:R {w: 1}]->(v), (t)-[:R]->(u)"),
}


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
@pytest.mark.parametrize("case", list(GRAPHS))
def test_ids_come_back_with_their_value_and_kind(tmp_path, storage, case):
    g = graph(tmp_path, storage, "g")
    g.cypher(GRAPHS[case])
    want = facts(g)
    assert export(g, tmp_path / "out") == []
    h, stubs = reload(tmp_path, storage, tmp_path / "out")
    assert stubs == []
    assert facts(h) == want


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_parallel_relationships_are_named_by_the_export(tmp_path, storage):
    g = graph(tmp_path, storage, "g")
    g.cypher("CREATE (a:P {id: 1}), (b:P {id: 2}), (a)-[:R {since: 2001}]->(b), "
             "(a)-[:R {since: 2005}]->(b), (b)-[:R {since: 1999}]->(a)")
    assert export(g, tmp_path / "out") == [
        "connections/R.csv: 1 relationship(s) of type 'R' repeat the (source, target) pair of "
        "another one; every row is written, but the reload keeps one relationship per pair, so "
        "they will not come back"]
    # Both rows are in the file.
    rows = (tmp_path / "out" / "connections" / "R.csv").read_text().splitlines()
    assert len(rows) == 4
    h, _ = reload(tmp_path, storage, tmp_path / "out")
    got = h.cypher("MATCH (a)-[r:R]->(b) RETURN a.id AS a, b.id AS b ORDER BY a").to_list()
    assert got == [{"a": 1, "b": 2}, {"a": 2, "b": 1}]


@pytest.mark.parametrize("storage", ["memory", "mapped"])
def test_ids_of_another_kind_are_named_and_keep_their_relationships(tmp_path, storage):
    g = graph(tmp_path, storage, "g")
    g.cypher("CREATE (a:P {id: [1, 5]}), (b:P {id: [2, 5]}), (c:P {id: [3, 0]}), "
             "(a)-[:R]->(b), (b)-[:R]->(c)")
    assert export(g, tmp_path / "out") == [
        "nodes/P.csv: the ids of type 'P' include lists, which are written as their text; the "
        "reload reads them back as texts"]
    h, stubs = reload(tmp_path, storage, tmp_path / "out")
    # No stub stands in for a node the file holds: each edge reaches its own node.
    assert stubs == []
    assert h.cypher("MATCH (a)-[:R]->(b) RETURN toString(a.id) AS a, toString(b.id) AS b "
                    "ORDER BY a").to_list() == [{"a": "[1, 5]", "b": "[2, 5]"},
                                                {"a": "[2, 5]", "b": "[3, 0]"}]
    assert h.cypher("MATCH (n) RETURN count(n) AS c").to_list() == [{"c": 3}]
