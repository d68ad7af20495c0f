"""export_csv, then from_blueprint of the blueprint it wrote, for node types whose ids are
integers and texts at once (1 beside 'x', 7 beside '7' and '007'): every node comes back with its
id's value and kind and its title, and every relationship reaches the node it left with its
properties, on memory, mapped and disk graphs, without a warning from either side."""

import json
import subprocess
import sys

import pytest

import tovlex

from export_round_trips import (STORAGES, assert_round_trip, caught, export, facts, new_graph, reload,
                                typed)


E = "http://www.wikidata.org/entity/"
LABEL = "http://www.w3.org/2000/01/rdf-schema#label"
SUBCLASS = "http://www.wikidata.org/prop/direct/P279"


def load_q_items(g, tmp_path):
    # Q1 and Q2 take the numbers 1 and 2 as ids, Q1x keeps its name: one type, ids of two kinds.
    nt = tmp_path / "items.nt"
    nt.write_text(
        f'<{E}Q1> <{LABEL}> "one"@en .\n<{E}Q1> <{SUBCLASS}> <{E}Q1x> .\n'
        f'<{E}Q1x> <{LABEL}> "one x"@en .\n<{E}Q1x> <{SUBCLASS}> <{E}Q2> .\n'
        f'<{E}Q2> <{LABEL}> "two"@en .\n<{E}Q2> <{SUBCLASS}> <{E}Q1> .\n')
    g.load_ntriples(str(nt))
    ids = g.cypher("MATCH (n) RETURN n.id AS id ORDER BY n.title").to_list()
    assert [typed(r["id"]) for r in ids] == [("int", 1), ("str", "Q1x"), ("int", 2)]


def cypher(text):
    return lambda g, tmp_path: g.cypher(text)


def child_type(g, tmp_path):
    g.cypher("CREATE (p:P {id: 1, title: 'parent'}), (a:M {id: 1, title: 'one'}), "
             "(b:M {id: 'a', title: 'a'}), (p)-[:HAS]->(a), (p)-[:HAS]->(b), (b)-[:R]->(a)")
    g.set_parent_type("M", "P")


GRAPHS = {
    "integers and texts": cypher(
        "CREATE (a:Q {id: 1, title:'one'}), (b:Q {id: 'x', title:'ex'}), "
        "(c:Q {id: 2, title:'two'}), (t:Q {id: '7', title: 'seven text'}), "
        "(s:Q {id: 7, title: 'seven int'}), (a)-[:R]->(b), (b)-[:R]->(c), (c)-[:R]->(a), "
        "(t)-[:R]->(s), (s)-[:R {w: 1}]->(t)"),
    "7 beside '7' and '007'": cypher(
        "CREATE (a:Q {id: 7, title: 'int'}), (b:Q {id: '7', title: 'text'}), "
        "(c:Q {id: '007', title: 'Bond'}), (p:P {id: 1, title: 'p1'}), (o:P {id: 7, title: 'p7'}), "
        "(p)-[:R]->(a), (p)-[:R]->(b), (p)-[:R]->(c), (c)-[:R]->(o), (a)-[:R]->(b), "
        "(b)-[:R]->(a), (o)-[:S]->(b)"),
    "N-Triples items Q1, Q1x, Q2": load_q_items,
    "mixed type as the source": cypher(
        "CREATE (a:M {id: 1, title: 'one'}), (b:M {id: 'a', title: 'a'}), "
        "(t:T {id: 10, title: 'ten'}), (u:T {id: 20, title: 'twenty'}), "
        "(a)-[:R {w: 1}]->(t), (b)-[:R {w: 2}]->(t), (b)-[:R]->(u)"),
    "mixed type as the source of texts that read as numbers": cypher(
        "CREATE (a:M {id: 1, title: 'one'}), (b:M {id: 'a', title: 'a'}), "
        "(t:T {id: '007', title: 'Bond'}), (u:T {id: '1', title: 'one text'}), "
        "(a)-[:R]->(t), (b)-[:R]->(u), (a)-[:R]->(u)"),
    "mixed type as the target": cypher(
        "CREATE (s:S {id: 's1', title: 's1'}), (t:S {id: 's2', title: 's2'}), "
        "(a:M {id: 1, title: 'one'}), (b:M {id: '1', title: 'one text'}), "
        "(s)-[:R]->(a), (s)-[:R]->(b), (t)-[:R {k: 'x'}]->(b)"),
    "mixed type as one of several target types": cypher(
        "CREATE (s:S {id: 's', title: 's'}), (a:M {id: 1, title: 'one'}), "
        "(b:M {id: '1', title: 'one text'}), (t:T {id: 5, title: 'five'}), "
        "(u:U {id: 'u', title: 'u'}), (s)-[:R]->(a), (s)-[:R]->(b), (s)-[:R]->(t), "
        "(s)-[:R]->(u), (t)-[:R]->(a), (t)-[:R]->(u), (t)-[:R]->(b)"),
    "edge properties on mixed endpoints": cypher(
        "CREATE (a:M {id: 1, title: 'one', n: 1}), (b:M {id: 'b', title: 'bee', s: 'x'}), "
        "(c:N {id: 2, title: 'two'}), (d:N {id: 'd', title: 'dee'}), "
        "(a)-[:R {since: 2001, share: 0.5, note: 'a'}]->(d), (b)-[:R {since: 2005}]->(c), "
        "(d)-[:R {share: 1.5}]->(a), (c)-[:R {flag: true}]->(b), (a)-[:R]->(b)"),
    "a child type with mixed ids": child_type,
    # Provisional stubs, marked as a load marks the missing endpoints of its relationships.
    "stubs of both kinds in a mixed type": cypher(
        "CREATE (p:P {id: 1, title: 'p'}), (t:M {id: 2, title: 'two'}), (:M {id: 'b', title: 'b'}), "
        "(s:M {id: 'zz', title: 'zz', _provisional: true}), "
        "(n:M {id: 99, title: 99, _provisional: true}), "
        "(p)-[:R]->(s), (n)-[:R {w: 1}]->(p), (t)-[:R]->(s)"),
    "a stub of the only other kind": cypher(
        "CREATE (p:P {id: 1, title: 'p'}), (t:M {id: 2, title: 'two'}), "
        "(s:M {id: 'zz', title: 'zz', _provisional: true}), (p)-[:R]->(s), (t)-[:R]->(p)"),
}


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("case", list(GRAPHS))
def test_mixed_kind_ids_come_back_with_their_value_and_kind(tmp_path, storage, case):
    g = new_graph(tmp_path, storage, "g")
    GRAPHS[case](g, tmp_path)
    report, out = assert_round_trip(g, tmp_path, storage)
    # The report counts every node and relationship once, whatever files they went to.
    counts = lambda q: {r["t"]: r["n"] for r in g.cypher(q).to_list()}
    real = "MATCH (n) WHERE n._provisional IS NULL RETURN labels(n)[0] AS t, count(*) AS n"
    assert {t: n for t, n in report["nodes"].items() if n} == counts(real)
    assert report["connections"] == counts("MATCH ()-[r]->() RETURN type(r) AS t, count(*) AS n")
    # The export's own mark is not one of its files.
    files = [p for p in out.rglob("*") if p.is_file() and p.name != ".tovlex-export.json"]
    assert report["files_written"] == len(files)


def test_the_blueprint_nests_one_entry_per_file_of_a_type(tmp_path):
    g = tovlex.KnowledgeGraph()
    GRAPHS["integers and texts"](g, tmp_path)
    g.export_csv(str(tmp_path / "out"))
    out = tmp_path / "out"
    assert (out / "nodes" / "Q.csv").read_text() == "id,title\n1,one\n2,two\n7,seven int\n"
    assert (out / "nodes" / "Q.string_ids.csv").read_text() == "id,title\nx,ex\n7,seven text\n"
    bp = json.loads((out / "blueprint.json").read_text())
    top = bp["nodes"]["Q"]
    second = top["sub_nodes"]["Q"]
    third = second["sub_nodes"]["Q"]
    assert list(bp["nodes"]) == ["Q"]
    assert (top["csv"], top["properties"]) == ("nodes/Q.csv", {"id": "int"})
    assert (second["csv"], second["properties"]) == ("nodes/Q.string_ids.csv", {"id": "string"})
    # An entry past the node files carries junction tables only.
    assert set(third) == {"pk", "connections"}
    junctions = [(e["connections"]["junction_edges"]["R"]["csv"],
                  e["connections"]["junction_edges"]["R"]["property_types"])
                 for e in (top, second, third)]
    assert junctions == [
        ("connections/R.csv", {"source_id": "int", "target_id": "string", "w": "int"}),
        ("connections/R.string_to_int_ids.csv",
         {"source_id": "string", "target_id": "int", "w": "int"}),
        ("connections/R.int_to_int_ids.csv",
         {"source_id": "int", "target_id": "int", "w": "int"})]


def test_further_files_take_no_name_of_another_type(tmp_path):
    # A type already named like the further file of another keeps its own file name.
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Q {id: 1, title: 'one'}), (:Q {id: 'x', title: 'ex'}), "
             "(:`Q.string_ids` {id: 5, title: 'five'})")
    g.export_csv(str(tmp_path / "out"))
    bp = json.loads((tmp_path / "out" / "blueprint.json").read_text())
    assert bp["nodes"]["Q.string_ids"]["csv"] == "nodes/Q.string_ids.csv"
    assert bp["nodes"]["Q"]["sub_nodes"]["Q"]["csv"] == "nodes/export_0.csv"
    h = tovlex.from_blueprint(str(tmp_path / "out" / "blueprint.json"))
    assert facts(h) == facts(g)


def test_a_same_name_entry_does_not_make_its_type_a_child(tmp_path):
    g = tovlex.KnowledgeGraph()
    GRAPHS["integers and texts"](g, tmp_path)
    g.export_csv(str(tmp_path / "out"))
    h = tovlex.from_blueprint(str(tmp_path / "out" / "blueprint.json"))
    # Exported again, the type is still a top-level one, not a type inside itself.
    h.export_csv(str(tmp_path / "again"))
    again = json.loads((tmp_path / "again" / "blueprint.json").read_text())
    assert again["nodes"]["Q"]["csv"] == "nodes/Q.csv" and "parent" not in again["nodes"]["Q"]


@pytest.mark.parametrize("storage", STORAGES)
def test_parallel_relationships_on_mixed_endpoints_are_named_by_their_file(tmp_path, storage):
    g = new_graph(tmp_path, storage, "g")
    g.cypher("CREATE (a:M {id: 1, title: 'one'}), (b:M {id: 'b', title: 'bee'}), "
             "(a)-[:R {since: 2001}]->(b), (a)-[:R {since: 2005}]->(b), "
             "(b)-[:R {since: 1999}]->(a), (b)-[:R {since: 1998}]->(a)")
    _, said = export(g, tmp_path / "out")
    assert sorted(said) == sorted(
        f"connections/{name}: 1 relationship(s) of type 'R' repeat the (source, target) pair "
        "of another one; every row is written, but the reload keeps one relationship per pair, "
        "so they will not come back"
        for name in ("R.csv", "R.string_to_int_ids.csv"))
    h, said = reload(tmp_path, storage, tmp_path / "out")
    # The reload names the rows it merges, as the export said it would.
    assert said == [
        "[M] -[R]-> M: 2 row(s) join two nodes that an earlier row joins with the same "
        "relationship type, so they were merged into that row's relationship under the conflict "
        "handling (pairs 1 -> 'b', 'b' -> 1); give such rows another relationship type, or "
        "aggregate them first, to keep them apart."]
    nodes, rels = facts(h)
    assert nodes == facts(g)[0]
    # One of each pair comes back, between the nodes it joined, with the properties of a row.
    assert sorted((r[1], r[4], r[5]) for r in rels) in (
        [(("int", 1), ("str", "b"), p), (("str", "b"), ("int", 1), q)]
        for p in [(("since", ("int", 2001)), ("type", ("str", "R"))),
                  (("since", ("int", 2005)), ("type", ("str", "R")))]
        for q in [(("since", ("int", 1999)), ("type", ("str", "R"))),
                  (("since", ("int", 1998)), ("type", ("str", "R")))])


@pytest.mark.parametrize("storage", STORAGES)
def test_a_selection_of_a_mixed_type(tmp_path, storage):
    g = new_graph(tmp_path, storage, "g")
    GRAPHS["integers and texts"](g, tmp_path)
    sel = g.select("Q").where({"title": {"in": ["one", "ex", "seven text", "seven int"]}})
    report, said = export(sel, tmp_path / "out")
    assert said == [] and report["nodes"] == {"Q": 4}
    h, said = reload(tmp_path, storage, tmp_path / "out")
    assert said == []
    nodes, rels = facts(g)
    kept = {("int", 1), ("str", "x"), ("str", "7"), ("int", 7)}
    assert facts(h) == ([n for n in nodes if n[1] in kept],
                        [r for r in rels if r[1] in kept and r[4] in kept])


def test_the_shell_dump_reloads_mixed_ids(tmp_path):
    create = ("CREATE (a:Q {id: 1, title: 'one'}), (b:Q {id: '1', title: 'one text'}), "
              "(c:Q {id: 'x', title: 'ex'}), (a)-[:R {w: 2}]->(b), (b)-[:R]->(c), "
              "(c)-[:R]->(a)")
    run = subprocess.run([sys.executable, "-m", "tovlex"], input=f"{create};\n.dump out\n".encode(),
                         capture_output=True, cwd=tmp_path, timeout=60)
    assert run.returncode == 0
    assert "warning" not in run.stdout.decode()
    g = tovlex.KnowledgeGraph()
    g.cypher(create)
    h, said = reload(tmp_path, "memory", tmp_path / "out")
    assert said == [] and facts(h) == facts(g)


def test_a_same_name_sub_node_keeps_the_parent_of_its_entry(tmp_path):
    # C is a sub-node of P; a sub-node C inside C adds rows to C, which stays P's child.
    for name, rows in {"p.csv": "id,title\n1,p\n", "c.csv": "id,title\n2,c\n",
                       "c2.csv": "id,title\nx,cx\n"}.items():
        (tmp_path / name).write_text(rows)
    (tmp_path / "bp.json").write_text(json.dumps({"nodes": {"P": {
        "csv": "p.csv", "pk": "id", "title": "title", "sub_nodes": {"C": {
            "csv": "c.csv", "pk": "id", "title": "title", "properties": {"id": "int"},
            "sub_nodes": {"C": {"csv": "c2.csv", "pk": "id", "title": "title",
                                "properties": {"id": "string"}}}}}}}}))
    h, said = caught(lambda: tovlex.from_blueprint(str(tmp_path / "bp.json")))
    assert said == []
    assert facts(h)[0] == [("C", ("int", 2), ("str", "c"), False),
                           ("C", ("str", "x"), ("str", "cx"), False),
                           ("P", ("int", 1), ("str", "p"), False)]
    h.export_csv(str(tmp_path / "again"))
    again = json.loads((tmp_path / "again" / "blueprint.json").read_text())
    assert again["nodes"]["C"]["parent"] == "P" and "parent" not in again["nodes"]["P"]


@pytest.mark.parametrize("case", ["integers and texts", "stubs of both kinds in a mixed type",
                                  "mixed type as one of several target types"])
def test_a_reload_that_streams_its_tables(tmp_path, monkeypatch, case):
    # Large tables are read in pieces; every piece of every file lands in its type.
    g = tovlex.KnowledgeGraph()
    GRAPHS[case](g, tmp_path)
    g.export_csv(str(tmp_path / "out"))
    monkeypatch.setenv("TOVLEX_BLUEPRINT_STREAMING_THRESHOLD_MB", "0")
    monkeypatch.setenv("TOVLEX_BLUEPRINT_NODE_CHUNK_SIZE", "1")
    monkeypatch.setenv("TOVLEX_BLUEPRINT_JUNCTION_CHUNK_SIZE", "1")
    h, _ = reload(tmp_path, "memory", tmp_path / "out")
    assert facts(h) == facts(g)
