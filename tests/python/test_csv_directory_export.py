"""export_csv(): a directory of CSV files per type and the blueprint.json that reloads them."""

import json
import warnings
import os

import pandas as pd
import pytest

import tovlex

EMPTY_BLUEPRINT = '{\n  "nodes": {},\n  "settings": {\n    "root": "."\n  }\n}'


def tree(root):
    """Relative path -> text of every file under root."""
    out = {}
    for base, _dirs, files in os.walk(root):
        for f in files:
            if f == ".tovlex-export.json":
                continue  # the export's own mark, not one of its files
            p = os.path.join(base, f)
            with open(p, encoding="utf-8", newline="") as fh:
                out[os.path.relpath(p, root).replace(os.sep, "/")] = fh.read()
    return out


def test_empty_graph(tmp_path, capfd):
    out = tmp_path / "e"
    report = tovlex.KnowledgeGraph().export_csv(str(out), verbose=True)
    assert report == {"output_dir": str(out), "nodes": {}, "connections": {}, "files_written": 1}
    assert (out / "nodes").is_dir() and not (out / "connections").exists()
    assert tree(out) == {"blueprint.json": EMPTY_BLUEPRINT}
    assert capfd.readouterr().out == (
        f"Exporting to {out}...\n  blueprint.json\nDone: 0 nodes, 0 edges, 1 files written\n")


def test_empty_selection_exports_nothing_when_asked(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:T {id: 1, title: 'a'})")
    sel = g.select("T").where({"id": 2})
    assert sel.export_csv(str(tmp_path), selection_only=True)["files_written"] == 1
    assert g.export_csv(str(tmp_path / "all"))["nodes"] == {"T": 1}


def test_file_names_quoting_and_blueprint(tmp_path, capfd):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Person {id: 1, title: 'Smith, J', w: 1}), (:person {id: 1, title: 'a\"b\"c'}),"
             " (:CON {id: 2, title: 'c'}), (:`A/B` {id: 3, title: 'two\\nlines'}),"
             " (:`My Type` {id: 4, title: 'm', w: 2.5})")
    g.cypher("MATCH (a:Person), (b:person) CREATE (a)-[:KNOWS {x: 1, id: 'e1'}]->(b)")
    report = g.export_csv(str(tmp_path))
    assert capfd.readouterr().out == ""  # not verbose: nothing printed
    assert report["files_written"] == 7
    assert report["connections"] == {"KNOWS": 1}
    files = tree(tmp_path)
    assert sorted(files) == ["blueprint.json", "connections/KNOWS.csv", "nodes/My Type.csv",
                             "nodes/export_0.csv", "nodes/export_1.csv", "nodes/export_2.csv",
                             "nodes/export_3.csv"]
    assert files["nodes/export_2.csv"] == 'id,title,w\n1,"Smith, J",1\n'  # Person
    assert files["nodes/export_3.csv"] == 'id,title\n1,"a""b""c"\n'  # person
    assert files["nodes/export_0.csv"] == 'id,title\n3,"two\nlines"\n'  # A/B
    # An edge property named id is a column of its own.
    assert files["connections/KNOWS.csv"] == (
        "source_id,source_type,target_id,target_type,id,x\n1,Person,1,person,e1,1\n")
    bp = json.loads(files["blueprint.json"])
    assert {t: e["csv"] for t, e in bp["nodes"].items()} == {
        "A/B": "nodes/export_0.csv", "CON": "nodes/export_1.csv", "My Type": "nodes/My Type.csv",
        "Person": "nodes/export_2.csv", "person": "nodes/export_3.csv"}
    # The id columns are declared as the ids of the types they name, the properties as written.
    assert bp["nodes"]["Person"]["connections"] == {"junction_edges": {"KNOWS": {
        "csv": "connections/KNOWS.csv", "properties": ["id", "x"],
        "property_types": {"id": "string", "x": "int", "source_id": "int", "target_id": "int"},
        "source_fk": "source_id", "target": "person", "target_fk": "target_id"}}}
    assert list(bp["nodes"]["CON"]) == ["csv", "pk", "properties", "title"]
    assert bp["nodes"]["CON"]["properties"] == {"id": "int"}
    assert not files["blueprint.json"].endswith("\n")


@pytest.mark.parametrize("names, expected", [
    (["Person"], {"Person": "nodes/Person.csv"}),
    (["Person", "person"], {"Person": "nodes/export_0.csv", "person": "nodes/export_1.csv"}),
    (["CON", "aux", "Com1", "lpt9.x", "CON ", "COM0", "CONSOLE", "Con Edison"],
     {"CON": "nodes/export_0.csv", "CON ": "nodes/export_1.csv", "Com1": "nodes/export_2.csv",
      "aux": "nodes/export_3.csv", "lpt9.x": "nodes/export_4.csv", "COM0": "nodes/COM0.csv",
      "CONSOLE": "nodes/CONSOLE.csv", "Con Edison": "nodes/Con Edison.csv"}),
    (["Memo.", "Release 1.2", "Ü", "t\tab", "export_0"],
     {"Memo.": "nodes/Memo..csv", "Release 1.2": "nodes/Release 1.2.csv",
      "export_0": "nodes/export_0.csv", "t\tab": "nodes/export_1.csv", "Ü": "nodes/export_2.csv"}),
    (["a" * 116, "b" * 117], {"a" * 116: "nodes/" + "a" * 116 + ".csv", "b" * 117: "nodes/export_0.csv"}),
])
def test_node_file_names(tmp_path, names, expected):
    g = tovlex.KnowledgeGraph()
    for k, name in enumerate(names):
        g.add_nodes(pd.DataFrame({"id": [k], "title": ["t"]}), name, "id", "title")
    g.export_csv(str(tmp_path))
    bp = json.loads((tmp_path / "blueprint.json").read_text())
    assert {t: e["csv"] for t, e in bp["nodes"].items()} == expected
    written = {p for p in tree(tmp_path) if p != "blueprint.json"}
    assert written == set(expected.values())  # the blueprint names exactly the files written


def test_widened_column_type_and_selection_edges(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, title: 'a', v: 1}), (:P {id: 2, title: 'b', v: 2.5}),"
             " (:P {id: 3, title: 'c', s: 1}), (:P {id: 4, title: 'd', s: 'x'})")
    g.cypher("MATCH (a:P {id: 1}), (b:P {id: 2}), (c:P {id: 3}) "
             "CREATE (a)-[:R {k: 1}]->(b), (b)-[:R {k: 2.5}]->(c), (c)-[:R]->(a)")
    g.export_csv(str(tmp_path / "all"))
    bp = json.loads((tmp_path / "all" / "blueprint.json").read_text())
    # 1 and 2.5 in one column: a reload reading "int" would lose the 2.5.
    assert bp["nodes"]["P"]["properties"] == {"id": "int", "s": "string", "v": "float"}
    sel = g.select("P").where({"id": {"in": [1, 2]}})
    report = sel.export_csv(str(tmp_path / "sel"))
    assert report["nodes"] == {"P": 2} and report["connections"] == {"R": 1}
    assert (tmp_path / "sel" / "connections" / "R.csv").read_text() == (
        "source_id,source_type,target_id,target_type,k\n1,P,2,P,1\n")


def test_write_failure_raises_and_writes_no_blueprint(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:A {id: 1, title: 'a'}), (:B {id: 2, title: 'b'})")
    (tmp_path / "nodes").mkdir()
    (tmp_path / "nodes" / "B.csv").mkdir()  # a directory where the file should go
    with pytest.raises(OSError) as failure:
        g.export_csv(str(tmp_path))
    # What was being written, then the system's reason, once.
    assert str(failure.value) == "Failed to write nodes/B.csv: Is a directory"
    # Nothing of the export lands: the files before the failure are not left in the folder.
    assert not (tmp_path / "nodes" / "A.csv").exists()
    assert not (tmp_path / "blueprint.json").exists()
    (tmp_path / "file").write_text("x")
    # A file where the folder goes is refused before anything is written, saying what to name.
    with pytest.raises(OSError, match="'.*file' is not a folder; an export set is written into a "
                                      "folder of its own"):
        g.export_csv(str(tmp_path / "file"))
    assert (tmp_path / "file").read_text() == "x"


def test_second_export_overwrites_its_files_and_keeps_others(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:A {id: 1, title: 'a'})")
    (tmp_path / "keep.txt").write_text("keep")
    g.export_csv(str(tmp_path))
    (tmp_path / "nodes" / "A.csv").write_text("old")
    before = g.to_text()
    # The earlier export's own file is replaced; a file of the user's at that name never is
    # (tests/python/test_export_folder_mark.py).
    g.export_csv(str(tmp_path))
    assert (tmp_path / "nodes" / "A.csv").read_text() == "id,title\n1,a\n"
    assert (tmp_path / "keep.txt").read_text() == "keep"
    assert g.to_text() == before


def test_child_types_go_into_their_parent_directory(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Company {id: 1, title: 'c'}), (:Employee {id: 2, title: 'e'}),"
             " (:employee {id: 3, title: 'f'}), (:Sub {id: 4, title: 's'}), (:`A/B` {id: 5, title: 'p'})")
    g.set_parent_type("Employee", "Company")
    g.set_parent_type("employee", "Company")
    g.set_parent_type("Sub", "A/B")
    g.export_csv(str(tmp_path))
    bp = json.loads((tmp_path / "blueprint.json").read_text())
    assert {t: (e["csv"], e.get("parent")) for t, e in bp["nodes"].items()} == {
        "Company": ("nodes/Company.csv", None),
        "Employee": ("nodes/Company/export_0.csv", "Company"),
        "employee": ("nodes/Company/export_1.csv", "Company"),
        "Sub": ("nodes/export_0/Sub.csv", "A/B"), "A/B": ("nodes/export_0.csv", None)}
    assert set(tree(tmp_path)) == {"blueprint.json", "nodes/Company.csv",
                                   "nodes/Company/export_0.csv", "nodes/Company/export_1.csv",
                                   "nodes/export_0/Sub.csv", "nodes/export_0.csv"}
    assert list(bp["nodes"]["Employee"]) == ["csv", "parent", "pk", "properties", "title"]


def graph_facts(g):
    nodes = g.cypher("MATCH (n) RETURN labels(n)[0] AS t, n.id AS id, properties(n) AS p").to_list()
    rels = g.cypher("MATCH (a)-[r]->(b) RETURN labels(a)[0] AS at, a.id AS a, type(r) AS t, "
                    "properties(r) AS p, labels(b)[0] AS bt, b.id AS b").to_list()
    return sorted(nodes, key=repr), sorted(rels, key=repr)


@pytest.mark.parametrize("mode", ["prepared", "streamed"])
def test_the_blueprint_reloads_the_exported_graph(tmp_path, mode, monkeypatch):
    # Integer, float, text, boolean and missing values on nodes and relationships, two
    # relationship types between three node types, one of them between nodes of one type.
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (a:Person {id: 1, name: 'Ann', age: 30, score: 1.5, active: true}),"
             " (b:Person {id: 2, name: 'Bob, \"B\"', score: 2.25, active: false}),"
             " (c:Company {id: 10, name: 'Acme'}), (d:City {id: 'osl', name: 'Oslo'}),"
             " (a)-[:WORKS_AT {since: 2020, share: 0.5}]->(c),"
             " (b)-[:WORKS_AT {since: 2021}]->(c), (a)-[:KNOWS]->(b), (c)-[:LOCATED_IN]->(d)")
    out = tmp_path / "export"
    g.export_csv(str(out))
    if mode == "streamed":
        monkeypatch.setenv("TOVLEX_BLUEPRINT_STREAMING_THRESHOLD_MB", "0")
        monkeypatch.setenv("TOVLEX_BLUEPRINT_NODE_CHUNK_SIZE", "1")
    back = tovlex.from_blueprint(str(out / "blueprint.json"))
    assert graph_facts(back) == graph_facts(g)


def typed_facts(g):
    """Every node with its type, id, title and properties, every relationship with its typed
    endpoints, and which nodes are provisional stubs."""
    nodes = g.cypher("MATCH (n) RETURN labels(n)[0] AS t, n.id AS id, n.title AS title, "
                     "properties(n) AS p").to_list()
    rels = g.cypher("MATCH (a)-[r]->(b) RETURN labels(a)[0] AS at, a.id AS a, type(r) AS t, "
                    "properties(r) AS p, labels(b)[0] AS bt, b.id AS b").to_list()
    return sorted(nodes, key=repr), sorted(rels, key=repr)


def reload(tmp_path, g, name="export"):
    out = tmp_path / name
    report = g.export_csv(str(out), verbose=False)
    with warnings.catch_warnings():
        # The reload says how many stubs the relationship rows made; that is expected here.
        warnings.simplefilter("ignore", UserWarning)
        back = tovlex.from_blueprint(str(out / "blueprint.json"))
    return report, back


# Relationship types that join several node types: ids shared between the types (Person 2 and
# Company 2), several source types, several target types whose ids differ in kind.
MULTI_TYPE_GRAPHS = [
    pytest.param("CREATE (a:Person {id: 1}), (b:Person {id: 2}), (c:Company {id: 2}),"
                 " (a)-[:KNOWS]->(b), (a)-[:KNOWS]->(c)", id="two-target-types"),
    pytest.param("CREATE (a:Person {id: 1}), (b:Person {id: 2}), (c:Company {id: 2}),"
                 " (d:Company {id: 1}), (a)-[:KNOWS]->(c), (c)-[:KNOWS {w: 1.5}]->(a),"
                 " (d)-[:KNOWS]->(b), (b)-[:KNOWS]->(a)", id="two-source-types"),
    pytest.param("CREATE (c:Company {id: 7}), (p:Person {id: 1}), (o:City {id: 'osl'}),"
                 " (c)-[:IN {since: 2020}]->(p), (c)-[:IN]->(o), (p)-[:IN]->(o)",
                 id="targets-with-int-and-text-ids"),
]


def new_graph(storage, tmp_path):
    if storage == "memory":
        return tovlex.KnowledgeGraph()
    if storage == "disk":
        return tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "graph"))
    return tovlex.KnowledgeGraph(storage=storage)


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
@pytest.mark.parametrize("create", MULTI_TYPE_GRAPHS)
def test_relationships_over_several_node_types_reload_to_their_typed_endpoints(tmp_path, create,
                                                                               storage):
    g = new_graph(storage, tmp_path)
    g.cypher(create)
    report, back = reload(tmp_path, g)
    assert typed_facts(back) == typed_facts(g)
    counts = {r["t"]: r["n"] for r in g.cypher(
        "MATCH ()-[r]->() RETURN type(r) AS t, count(*) AS n").to_list()}
    assert report["connections"] == counts


def test_a_type_from_several_sources_gets_one_file_per_source(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (a:Person {id: 1}), (c:Company {id: 2}), (o:City {id: 'osl'}),"
             " (a)-[:KNOWS]->(c), (c)-[:KNOWS]->(a), (a)-[:LIVES]->(o)")
    g.export_csv(str(tmp_path))
    files = tree(tmp_path)
    assert files["connections/KNOWS/Company.csv"] == (
        "source_id,source_type,target_id,target_type\n2,Company,1,Person\n")
    assert files["connections/KNOWS/Person.csv"] == (
        "source_id,source_type,target_id,target_type\n1,Person,2,Company\n")
    bp = json.loads(files["blueprint.json"])
    assert bp["nodes"]["Company"]["connections"]["junction_edges"]["KNOWS"]["csv"] == (
        "connections/KNOWS/Company.csv")
    # A type with one source keeps its single file and fixed target.
    assert bp["nodes"]["Person"]["connections"]["junction_edges"]["LIVES"] == {
        "csv": "connections/LIVES.csv", "property_types": {"source_id": "int",
                                                           "target_id": "string"},
        "source_fk": "source_id", "target": "City", "target_fk": "target_id"}


def test_several_target_types_are_named_per_row(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (a:Person {id: 1}), (b:Person {id: 2}), (c:Company {id: 2}),"
             " (a)-[:KNOWS]->(b), (a)-[:KNOWS]->(c)")
    g.export_csv(str(tmp_path))
    bp = json.loads((tmp_path / "blueprint.json").read_text())
    assert bp["nodes"]["Person"]["connections"]["junction_edges"]["KNOWS"] == {
        "csv": "connections/KNOWS.csv", "property_types": {"source_id": "int",
                                                           "target_id": "int"},
        "source_fk": "source_id", "target": ["Company", "Person"], "target_fk": "target_id",
        "target_type_column": "target_type"}


def stub_graph():
    """P 1 -R-> a stub Q 9 (dangling target) and a stub S 5 -R-> P 1 (dangling source)."""
    doc = {"nodes": [{"type": "P", "id_field": "id", "records": [{"id": 1, "name": "p"}]}],
           "connections": [
               {"type": "R", "source_type": "P", "source_id_field": "s", "target_type": "Q",
                "target_id_field": "t", "records": [{"s": 1, "t": 9, "w": 2}]},
               {"type": "R", "source_type": "S", "source_id_field": "s", "target_type": "P",
                "target_id_field": "t", "records": [{"s": 5, "t": 1}]}]}
    return tovlex.from_records_native(json.dumps(doc))


@pytest.mark.parametrize("storage", ["records", "memory", "mapped", "disk"])
def test_provisional_stubs_reload_as_stubs(tmp_path, storage):
    if storage == "records":
        g = stub_graph()
    else:
        # Stubs marked by hand, as a load of the records would mark them.
        g = new_graph(storage, tmp_path)
        g.cypher("CREATE (:P {id: 1, name: 'p'}), (:Q {id: 9, title: 9, _provisional: true}),"
                 " (:S {id: 5, title: 5, _provisional: true})")
        g.cypher("MATCH (p:P), (q:Q), (s:S) CREATE (p)-[:R {w: 2}]->(q), (s)-[:R]->(p)")
    report, back = reload(tmp_path, g)
    assert typed_facts(back) == typed_facts(g)
    stubs = "MATCH (n) WHERE n._provisional = true RETURN labels(n)[0] AS t, n.id AS id"
    assert sorted(map(repr, back.cypher(stubs).to_list())) == [
        repr({"t": "Q", "id": 9}), repr({"t": "S", "id": 5})]
    # The stubs are no rows of their files, and the mark is no column.
    assert (tmp_path / "export" / "nodes" / "Q.csv").read_text() == "id,title\n"
    assert report["nodes"] == {"P": 1, "Q": 0, "S": 0}


def test_stubs_with_data_of_their_own_are_written_as_nodes_and_said_so(tmp_path, capfd):
    g = stub_graph()
    g.cypher("MATCH (n:Q {id: 9}) SET n.note = 'kept'")
    g.cypher("MATCH (n:S) DETACH DELETE n")
    g.cypher("CREATE (:S {id: 6, _provisional: true})")  # a stub without relationships
    out = tmp_path / "export"
    g.export_csv(str(out), verbose=True)
    log = capfd.readouterr().out
    assert ("  nodes/Q.csv: 1 provisional stub node(s) written as ordinary nodes" in log and
            "  nodes/S.csv: 1 provisional stub node(s) written as ordinary nodes" in log)
    back = tovlex.from_blueprint(str(out / "blueprint.json"))
    nodes, rels = typed_facts(back)
    assert {(n["t"], n["id"]): n["p"].get("note") for n in nodes} == {
        ("P", 1): None, ("Q", 9): "kept", ("S", 6): None}
    assert rels == typed_facts(g)[1]
