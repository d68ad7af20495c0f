"""Exports keep what a format would otherwise drop, rename or change without a word: a property
named like a field the format uses for itself (a node's `type`, a relationship file's own
`source_id` column, the D3 objects' own keys), the names of a type's key and title columns,
and the kinds of ids. What a format cannot carry as it is comes out under a free name that a
warning names. Each export is read back by the library its users read it with."""

import json
import sqlite3
import subprocess
import warnings

import networkx
import pandas as pd
import pytest

import tovlex
from tovlex import _tovlex_okf as okf

from console_scripts import installed_console_script
from export_round_trips import STORAGES, caught, export, new_graph, reload

TOVLEX = installed_console_script("tovlex")


def rows(g, query):
    return g.cypher(query).to_list()


def blueprint_graph(tmp_path, storage, files, spec):
    """from_blueprint over `files` ({name: text}) written into tmp_path / "src"."""
    src = tmp_path / "src"
    src.mkdir()
    for name, text in files.items():
        (src / name).write_text(text)
    (src / "bp.json").write_text(json.dumps(spec))
    kw = {}
    if storage == "disk":
        kw = {"storage": "disk", "path": str(tmp_path / "first")}
    elif storage == "mapped":
        kw = {"storage": "mapped"}
    return tovlex.from_blueprint(str(src / "bp.json"), **kw)


PEOPLE_CSV = "id,name,type\n1,Ann,employee\n2,Bob,contractor\n"
PEOPLE_SPEC = {"nodes": {"Person": {"csv": "p.csv", "pk": "id", "title": "name"}}}


def people_by_blueprint(tmp_path, storage):
    return blueprint_graph(tmp_path, storage, {"p.csv": PEOPLE_CSV}, PEOPLE_SPEC)


def people_by_add_nodes(tmp_path, storage):
    g = new_graph(tmp_path, storage, "first")
    frame = pd.DataFrame({"id": [1, 2], "name": ["Ann", "Bob"],
                          "type": ["employee", "contractor"]})
    g.add_nodes(frame, "Person", "id", "name")
    return g


def people_by_set(tmp_path, storage):
    g = new_graph(tmp_path, storage, "first")
    g.add_nodes(pd.DataFrame({"id": [1, 2], "name": ["Ann", "Bob"]}), "Person", "id", "name")
    g.cypher("MATCH (n:Person {id: 1}) SET n.type = 'employee'")
    g.cypher("MATCH (n:Person {id: 2}) SET n.type = 'contractor'")
    return g


PEOPLE_ROADS = [people_by_blueprint, people_by_add_nodes, people_by_set]
PEOPLE = [{"l": ["Person"], "id": 1, "title": "Ann", "type": "employee"},
          {"l": ["Person"], "id": 2, "title": "Bob", "type": "contractor"}]


def people(g):
    return rows(g, "MATCH (n:Person) RETURN labels(n) AS l, n.id AS id, n.name AS title, "
                   "n.type AS type ORDER BY n.id")


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("road", PEOPLE_ROADS, ids=lambda f: f.__name__)
def test_a_csv_directory_brings_back_a_type_property_and_the_title_column_name(
        tmp_path, storage, road):
    g = road(tmp_path, storage)
    assert people(g) == PEOPLE
    out = tmp_path / "out"
    _, said = export(g, out)
    assert said == []
    assert (out / "nodes" / "Person.csv").read_text().splitlines() == [
        "id,name,type", "1,Ann,employee", "2,Bob,contractor"]
    h, said = reload(tmp_path, storage, out)
    assert said == []
    assert people(h) == PEOPLE


PRODUCTS_SPEC = {"nodes": {"Product": {"csv": "prod.csv", "pk": "sku", "title": "label"}}}


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("more, skus", [
    ("CREATE (:Product {sku: 'B-2', label: 'Bread', price: 2.25})", ["A-1", "B-2"]),
    # ids of two kinds: one file per kind, each entry keeps the key's name
    ("CREATE (:Product {sku: 7, label: 'Seven', price: 2.25})", ["A-1", 7]),
], ids=["one id kind", "two id kinds"])
def test_a_csv_directory_keeps_the_names_of_the_key_and_title_columns(
        tmp_path, storage, more, skus):
    g = blueprint_graph(tmp_path, storage, {"prod.csv": "sku,label,price\nA-1,Apple,1.5\n"},
                        PRODUCTS_SPEC)
    g.cypher(more)
    query = ("MATCH (p:Product) WHERE p.sku = $sku RETURN p.sku AS sku, p.label AS label, "
             "p.price AS price")
    want = [rows(g, query.replace("$sku", json.dumps(s))) for s in skus]
    assert want[0] == [{"sku": "A-1", "label": "Apple", "price": 1.5}]
    out = tmp_path / "out"
    _, said = export(g, out)
    assert said == []
    blueprint = json.loads((out / "blueprint.json").read_text())
    entry = blueprint["nodes"]["Product"]
    assert (entry["pk"], entry["title"]) == ("sku", "label")
    assert (out / entry["csv"]).read_text().startswith("sku,label,price\n")
    h, said = reload(tmp_path, storage, out)
    assert said == []
    assert [rows(h, query.replace("$sku", json.dumps(s))) for s in skus] == want


RELATED = ("CREATE (a:P {id: 1, title: 'a'}), (b:P {id: 2, title: 'b'}), "
           "(a)-[:R {source_type: 'S', source_id: 99, target_type: 'T', target_id: 'x', "
           "w: 1}]->(b)")
RELATED_BACK = {"a": 1, "b": 2, "p": {"type": "R", "source_type": "S", "target_type": "T",
                                      "source_id_2": 99, "target_id_2": "x", "w": 1}}


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("more, more_back", [
    (None, []),
    # rows that reach two node types name each row's target type in the target_type column
    ("MATCH (a:P {id: 1}) CREATE (a)-[:R {target_type: 'U', w: 2}]->(:Q {id: 3, title: 'q'})",
     [{"a": 1, "b": 3, "p": {"type": "R", "target_type": "U", "w": 2}}]),
], ids=["one target type", "two target types"])
def test_a_relationship_property_named_like_a_column_of_its_file_gets_a_column_of_its_own(
        tmp_path, storage, more, more_back):
    g = new_graph(tmp_path, storage, "first")
    g.cypher(RELATED)
    if more:
        g.cypher(more)
    out = tmp_path / "out"
    _, said = export(g, out)
    header = (out / "connections" / "R.csv").read_text().splitlines()[0].split(",")
    assert len(header) == len(set(header))
    assert header[:4] == ["source_id", "source_type", "target_id", "target_type"]
    # The blueprint gives source_type and target_type their names back; a junction table
    # cannot rename a column onto its own source_id or target_id, which the warnings name.
    assert len(said) == 2
    for name in ("source_id", "target_id"):
        assert any(f"property '{name}' of relationship type 'R' is written as column "
                   f"'{name}_2'" in w and f"brings it back as '{name}_2'" in w for w in said)
    h, said = reload(tmp_path, storage, out)
    assert said == []
    assert rows(h, "MATCH (a)-[r:R]->(b) RETURN a.id AS a, b.id AS b, properties(r) AS p "
                   "ORDER BY b") == [RELATED_BACK] + more_back


def read_d3(g, path):
    """The node and link data networkx reads from the D3 JSON (its links name the nodes by
    their place in the node list, which networkx takes for ids, so they are turned into ids
    first), and the export's warnings."""
    text, said = caught(lambda: g.export_string("json"))
    doc = json.loads(text)
    for link in doc["links"]:
        link["source"] = doc["nodes"][link["source"]]["id"]
        link["target"] = doc["nodes"][link["target"]]["id"]
    read = networkx.node_link_graph(doc, edges="links")
    return dict(read.nodes(data=True))[1], next(iter(read.edges(data=True)))[2], said


def read_graphml(g, path):
    """The same from the GraphML file, whose properties sit in one JSON object of their own."""
    _, said = caught(lambda: g.export(str(path)))
    read = networkx.read_graphml(str(path))
    node = dict(read.nodes(data=True))["n0"]
    link = next(iter(read.edges(data=True)))[2]
    return ({"type": node["type"], "title": node["title"], **json.loads(node["properties"])},
            {"type": link["connection_type"], **json.loads(link["properties"])}, said)


D3_WARNINGS = [
    "D3 JSON: the property 'source' of 1 relationship(s) of type 'KNOWS' is written as "
    "'source_2', since 'source' is the link's own key for its source node",
    "D3 JSON: the property 'type' of 1 node(s) of type 'Person' is written as 'type_3', "
    "since 'type' is the node object's own key for its node type",
    "D3 JSON: the property 'type' of 1 relationship(s) of type 'KNOWS' is written as "
    "'type_3', since 'type' is the link's own key for its relationship type"]


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("reader, node, link, warned", [
    # the first free name that no key of the graph holds: the node's own type_2 is taken
    (read_d3, {"type": "Person", "title": "Ann", "type_2": "kept", "type_3": "employee"},
     {"type": "KNOWS", "type_3": "friend", "source_2": "school", "since": 2020}, D3_WARNINGS),
    (read_graphml, {"type": "employee", "title": "Ann", "type_2": "kept"},
     {"type": "friend", "source": "school", "since": 2020}, []),
], ids=["d3", "graphml"])
def test_drawing_exports_keep_properties_named_like_their_own_keys(tmp_path, storage, reader,
                                                                    node, link, warned):
    g = new_graph(tmp_path, storage, "first")
    g.cypher("CREATE (a:Person {id: 1, title: 'Ann', type: 'employee', type_2: 'kept'}), "
             "(b:Person {id: 2, title: 'Bob'}), "
             "(a)-[:KNOWS {type: 'friend', source: 'school', since: 2020}]->(b)")
    read_node, read_link, said = reader(g, tmp_path / "g.graphml")
    assert (read_node, read_link) == (node, link)
    assert sorted(said) == warned


@pytest.mark.parametrize("storage", STORAGES)
def test_the_sql_script_keeps_a_type_property_as_it_is_and_names_every_renamed_column(
        tmp_path, storage):
    g = new_graph(tmp_path, storage, "first")
    g.cypher("CREATE (a:P {id: 1, title: 'a', type: 5, Title: 'shout'}), "
             "(b:P {id: 2, title: 'b', type: 7}), (a)-[:R {source_id: 99, w: 1}]->(b)")
    script, said = caught(lambda: g.export_string("sqlite"))
    _, said_by_file = caught(lambda: g.export(str(tmp_path / "g.sql")))
    assert (tmp_path / "g.sql").read_text() == script and said_by_file == said
    db = sqlite3.connect(":memory:")
    db.executescript(script)
    assert db.execute('SELECT id, type, Title_2 FROM "P" ORDER BY id').fetchall() == [
        (1, 5, "shout"), (2, 7, None)]
    assert db.execute('SELECT source_id, source_id_2, w FROM "R"').fetchall() == [(1, 99, 1)]
    assert sorted(said) == [
        "SQL script: the property 'Title' of type 'P' is written as column 'Title_2', since "
        "SQLite reads column names without regard to case and the table already has a column "
        "'title'",
        "SQL script: the property 'source_id' of relationship type 'R' is written as column "
        "'source_id_2', since SQLite reads column names without regard to case and the table "
        "already has a column 'source_id'"]


def test_the_command_line_sql_export_names_a_renamed_column_before_the_script(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, title: 'a', Title: 'shout'})")
    g.save(str(tmp_path / "g.tvx"))
    done = subprocess.run([TOVLEX, "export-sqlite", str(tmp_path / "g.tvx")],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0
    assert done.stderr == (
        "warning: SQL script: the property 'Title' of type 'P' is written as column 'Title_2', "
        "since SQLite reads column names without regard to case and the table already has a "
        "column 'title'\n")
    db = sqlite3.connect(":memory:")
    db.executescript(done.stdout)
    assert db.execute('SELECT id, title, Title_2 FROM "P"').fetchall() == [(1, "a", "shout")]


def test_to_text_and_the_diff_show_a_type_property(tmp_path):
    paths = []
    for kind in ("employee", "contractor"):
        g = tovlex.KnowledgeGraph()
        g.cypher(f"CREATE (:Person {{id: 1, title: 'Ann', type: '{kind}'}})")
        assert g.to_text() == f"# Person (1 node(s))\n  1 | Ann | type={kind}\n\n"
        paths.append(str(tmp_path / f"{kind}.tvx"))
        g.save(paths[-1])
    diff = subprocess.run([TOVLEX, "diff", *paths], capture_output=True, text=True, timeout=60)
    assert diff.returncode == 0
    assert diff.stdout == ('- (Person {id: 1}) {title: "Ann", type: "employee"}\n'
                           '+ (Person {id: 1}) {title: "Ann", type: "contractor"}\n')


def vault_export(g, out):
    """okf.export of g into out: (its report, the warnings Python gave)."""
    return caught(lambda: okf.export(g, str(out)))


@pytest.mark.parametrize("name, value, why", [
    ("type", "'employee'", "`type:` names a note's type"),
    ("kg_skip", "true", "`kg_skip:` tells a build to leave the note out"),
    ("parent", "'mom'", "`parent:` names a note's parent"),
    ("cssclasses", "'wide'", "a build leaves `cssclasses:` out"),
])
def test_a_vault_keeps_a_property_named_like_its_own_key_under_a_free_key_and_names_it(
        tmp_path, name, value, why):
    g = tovlex.KnowledgeGraph()
    g.cypher(f"CREATE (:Person {{id: 'ann', title: 'Ann', {name}: {value}}}), "
             "(:Person {id: 'bob', title: 'Bob'})")
    report, _ = vault_export(g, tmp_path / "v")
    assert report.ok
    assert report.warnings == [
        f"the property '{name}' of 1 node(s) of type 'Person' is written as the front-matter "
        f"key `{name}_2`, since {why}; a build reads it back as `{name}_2`"]
    h = okf.build(str(tmp_path / "v"), dialect="obsidian")
    assert rows(h, f"MATCH (n) WHERE NOT n:Folder RETURN labels(n) AS l, n.id AS id, "
                   f"n.{name}_2 AS v ORDER BY id") == [
        {"l": ["Person"], "id": "ann", "v": g.cypher(f"RETURN {value} AS v").to_list()[0]["v"]},
        {"l": ["Person"], "id": "bob", "v": None}]


NOTE_KEY_TYPES = ["TYPE", "ID", "TITLE", "NAME", "TAGS", "ALIASES", "KG_SKIP", "PARENT",
                  "CSSCLASSES"]


def test_a_vault_keeps_relationships_whose_list_key_a_note_uses_for_itself(tmp_path):
    # `type:` names a note's type, `tags:` makes tag hubs, `kg_skip:` leaves the note out...:
    # the lists of these relationship types go under keys a build reads as written
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 'a', title: 'A'}), (:P {id: 'b', title: 'B'})")
    for rel in NOTE_KEY_TYPES:
        g.cypher(f"MATCH (a:P {{id: 'a'}}), (b:P {{id: 'b'}}) CREATE (a)-[:{rel}]->(b)")
    report, _ = vault_export(g, tmp_path / "v")
    assert report.ok and report.warnings == []
    h = okf.build(str(tmp_path / "v"), dialect="obsidian")
    assert rows(h, "MATCH (n) WHERE NOT n:Folder RETURN labels(n) AS l, n.id AS id, "
                   "n.title AS t ORDER BY id") == [
        {"l": ["P"], "id": "a", "t": "A"}, {"l": ["P"], "id": "b", "t": "B"}]
    assert rows(h, "MATCH (a)-[r]->(b) WHERE NOT a:Folder RETURN a.id AS a, type(r) AS r, "
                   "b.id AS b ORDER BY r") == [
        {"a": "a", "r": rel, "b": "b"} for rel in sorted(NOTE_KEY_TYPES)]


ID_KINDS = ("CREATE (a:P {id: 1, title: 'Ann'}), (b:P {id: 2.5, title: 'Bob'}), "
            "(c:P {id: true, title: 'Cy'}), (:Q {id: 'q', title: 'Quinn'}), (a)-[:KNOWS]->(b)")
ID_KINDS_WARNING = ("the ids of type 'P' include integers, floats and Booleans, which a vault "
                    "holds as text (`id:` is a string); a build reads them back as texts")


@pytest.mark.parametrize("storage", STORAGES)
def test_a_vault_names_the_types_whose_ids_come_back_as_text(tmp_path, storage):
    g = new_graph(tmp_path, storage, "first")
    g.cypher(ID_KINDS)
    report, _ = vault_export(g, tmp_path / "v")
    assert report.ok and report.warnings == [ID_KINDS_WARNING]
    h = okf.build(str(tmp_path / "v"), dialect="obsidian")
    assert rows(h, "MATCH (a)-[:KNOWS]->(b) RETURN a.id AS a, b.id AS b") == [
        {"a": "1", "b": "2.5"}]


def test_the_command_line_vault_export_prints_the_same_warnings(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher(ID_KINDS)
    g.cypher("MATCH (q:Q) SET q.type = 'kind'")
    g.save(str(tmp_path / "g.tvx"))
    done = subprocess.run([TOVLEX, "okf", "export", str(tmp_path / "g.tvx"),
                           str(tmp_path / "v")], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert ID_KINDS_WARNING in done.stderr
    assert ("the property 'type' of 1 node(s) of type 'Q' is written as the front-matter key "
            "`type_2`") in done.stderr
    built = subprocess.run([TOVLEX, "okf", "build", str(tmp_path / "v"), "--output",
                            str(tmp_path / "back.tvx")], capture_output=True, text=True,
                           timeout=60)
    assert built.returncode == 0, built.stderr
    h = tovlex.load(str(tmp_path / "back.tvx"))
    # the ids come back as the warning said: as texts
    assert rows(h, "MATCH (n) WHERE n:P OR n:Q RETURN labels(n) AS l, n.id AS id, "
                   "n.type_2 AS t ORDER BY id") == [
        {"l": ["P"], "id": "1", "t": None}, {"l": ["P"], "id": "2.5", "t": None},
        {"l": ["Q"], "id": "q", "t": "kind"}, {"l": ["P"], "id": "true", "t": None}]
