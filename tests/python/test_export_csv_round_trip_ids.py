"""export_csv, then from_blueprint of the blueprint it wrote: every id comes back with its value
and its kind ('007' and '7' stay two texts, 1 stays a number) and every relationship reaches the
node it left, on memory, mapped and disk graphs; what the reload cannot bring back as it was
(ids such as lists, which come back as their text; two relationships of one type between the
same two nodes) is named by a warning of export_csv. Types whose ids are integers and texts at
once are in test_export_csv_mixed_id_kinds.py, ids of the other kinds in
test_export_csv_typed_id_kinds.py."""

import math

import pytest

import tovlex
from export_round_trips import STORAGES, export, facts, new_graph, reload


def stubs_made(said):
    """The warnings of a reload about stub nodes it made."""
    return [w for w in said if "stub" in w]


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


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("case", list(GRAPHS))
def test_ids_come_back_with_their_value_and_kind(tmp_path, storage, case):
    g = new_graph(tmp_path, storage, "g")
    g.cypher(GRAPHS[case])
    want = facts(g)
    assert export(g, tmp_path / "out")[1] == []
    h, said = reload(tmp_path, storage, tmp_path / "out")
    assert stubs_made(said) == []
    assert facts(h) == want


@pytest.mark.parametrize("storage", STORAGES)
def test_parallel_relationships_are_named_by_the_export(tmp_path, storage):
    g = new_graph(tmp_path, storage, "g")
    g.cypher("CREATE (a:P {id: 1}), (b:P {id: 2}), (a)-[:R {since: 2001}]->(b), "
             "(a)-[:R {since: 2005}]->(b), (b)-[:R {since: 1999}]->(a)")
    assert export(g, tmp_path / "out")[1] == [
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
    g = new_graph(tmp_path, storage, "g")
    g.cypher("CREATE (a:P {id: [1, 5]}), (b:P {id: [2, 5]}), (c:P {id: [3, 0]}), "
             "(a)-[:R]->(b), (b)-[:R]->(c)")
    assert export(g, tmp_path / "out")[1] == [
        "nodes/P.csv: the ids of type 'P' include lists, which are written as their text; the "
        "reload reads them back as texts"]
    h, said = reload(tmp_path, storage, tmp_path / "out")
    # No stub stands in for a node the file holds: each edge reaches its own node.
    assert stubs_made(said) == []
    assert h.cypher("MATCH (a)-[:R]->(b) RETURN toString(a.id) AS a, toString(b.id) AS b "
                    "ORDER BY a").to_list() == [{"a": "[1, 5]", "b": "[2, 5]"},
                                                {"a": "[2, 5]", "b": "[3, 0]"}]
    assert h.cypher("MATCH (n) RETURN count(n) AS c").to_list() == [{"c": 3}]


@pytest.mark.parametrize("node_id, want", [
    (math.nan, "nodes/P.csv: 1 id(s) of type 'P' are NaN, which equals no id: the reload reads "
               "such a node back, but no relationship row finds it, so its relationships come "
               "back to stub nodes or not at all"),
    ("", "nodes/P.csv: 1 id(s) of type 'P' are empty texts, which are written as empty cells: "
         "the reload skips such a node as a row without a key, and its relationships with it"),
    (None, "nodes/P.csv: 1 id(s) of type 'P' are null, which are written as empty cells: the "
           "reload skips such a node as a row without a key, and its relationships with it"),
], ids=["nan", "empty text", "null"])
def test_ids_no_relationship_row_finds_again_are_named(tmp_path, node_id, want):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (a:P {id: $i, title: 'origin'})-[:R]->(b:P {id: 'x'})",
             params={"i": node_id})
    _, said = export(g, tmp_path / "out")
    assert want in said
    h, _ = reload(tmp_path, "memory", tmp_path / "out")
    # What the warning says: the relationship does not come back to the node.
    assert h.cypher("MATCH (a)-[:R]->() WHERE a.title = 'origin' RETURN count(*) AS c"
                    ).to_list() == [{"c": 0}]
