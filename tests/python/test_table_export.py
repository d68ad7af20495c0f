"""The tabular exports: the node-list/edge-list CSV pair and the SQL script for SQLite."""

import math
import shutil
import sqlite3
import subprocess

import pandas as pd
import pytest

import tovlex


def ten_nodes():
    """Nodes 0..9 of type N (id == storage index) and edges 3->7, 7->3, 3->9."""
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": list(range(10)), "title": [f"n{i}" for i in range(10)]}),
                "N", "id", "title")
    g.cypher("MATCH (a:N {id: 3}), (b:N {id: 7}), (c:N {id: 9}) "
             "CREATE (a)-[:E]->(b), (b)-[:E]->(a), (a)-[:E]->(c)")
    return g


def load_script(script):
    """The script run by Python's sqlite3 into a fresh in-memory database."""
    db = sqlite3.connect(":memory:")
    db.executescript(script)
    return db


# ---- node list and edge list ---------------------------------------------------------------

def test_csv_pair_files_and_selection(tmp_path):
    g = ten_nodes()
    out = tmp_path / "out"
    out.mkdir()
    g.export(str(out / "g.csv"))
    assert sorted(p.name for p in out.iterdir()) == ["g_edges.csv", "g_nodes.csv"]
    nodes = (out / "g_nodes.csv").read_text().splitlines()
    assert nodes[0] == "id,type,title" and nodes[1] == "0,N,n0" and len(nodes) == 11
    edges = (out / "g_edges.csv").read_text().splitlines()
    assert edges[0] == "source,target,type" and sorted(edges[1:]) == ["3,7,E", "3,9,E", "7,3,E"]

    sel = g.select("N").where({"id": {"in": [3, 7]}})
    sel.export(str(out / "s.csv"))
    assert (out / "s_nodes.csv").read_text() == "id,type,title\n3,N,n3\n7,N,n7\n"
    assert (out / "s_edges.csv").read_text() == "source,target,type\n3,7,E\n7,3,E\n"
    assert (out / "s_edges.csv").read_bytes().endswith(b"\n")
    # selection_only=False: the whole graph again.
    sel.export(str(out / "w.csv"), selection_only=False)
    assert (out / "w_edges.csv").read_text() == (out / "g_edges.csv").read_text()


def test_csv_pair_quotes_fields_and_format_name(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3, 4], "title": ["Smith, J", 'a"b"c', "two\nlines", None]}),
                "My,Type", "id", "title")
    g.export(str(tmp_path / "q.txt"), format="csv")
    assert (tmp_path / "q_nodes.csv").read_text() == (
        'id,type,title\n0,"My,Type","Smith, J"\n1,"My,Type","a""b""c"\n'
        '2,"My,Type","two\nlines"\n3,"My,Type",\n')
    assert not (tmp_path / "q.txt").exists()
    # pandas reads the quoted fields back as they were.
    df = pd.read_csv(tmp_path / "q_nodes.csv", keep_default_na=False)
    assert list(df["title"]) == ["Smith, J", 'a"b"c', "two\nlines", ""]


@pytest.mark.parametrize("path", ["", "dir/"])
def test_csv_pair_needs_a_basename(tmp_path, path):
    g = ten_nodes()
    with pytest.raises(ValueError, match="^CSV export requires a file basename$"):
        g.export(str(tmp_path) + "/" + path if path else path, format="csv")
    assert list(tmp_path.iterdir()) == []


def test_csv_pair_write_failure_is_os_error(tmp_path):
    with pytest.raises(OSError):
        ten_nodes().export(str(tmp_path / "missing" / "g.csv"))


# ---- SQL script ----------------------------------------------------------------------------

def person(rows, type_name="Person", **columns):
    g = tovlex.KnowledgeGraph()
    add_person(g, rows, type_name, **columns)
    return g


def add_person(g, rows, type_name="Person", **columns):
    data = {"id": [r[0] for r in rows], "title": [r[1] for r in rows]}
    data.update(columns)
    g.add_nodes(pd.DataFrame(data), type_name, "id", "title")


def test_one_node_script_exactly(tmp_path):
    g = person([(1, "Alice")], age=[30])
    script = g.export_string("sqlite")
    assert script == (
        f"-- tovlex {tovlex.__version__} SQL export\n"
        "-- Ingest with: sqlite3 target.db < this-file.sql\n"
        "-- 1 node type(s), 1 node(s) exported.\n"
        "PRAGMA foreign_keys=OFF;\n"
        "BEGIN TRANSACTION;\n"
        "\n"
        'CREATE TABLE "Person" (\n'
        '  "id" INTEGER,\n'
        '  "title" TEXT,\n'
        '  "age" INTEGER\n'
        ");\n"
        'INSERT INTO "Person" ("id", "title", "age") VALUES (1, \'Alice\', 30);\n'
        'CREATE INDEX "idx_Person_id" ON "Person" ("id");\n'
        "\n"
        "COMMIT;\n")
    # export() by name and by the .sql ending writes the same bytes.
    g.export(str(tmp_path / "a.sql"))
    g.export(str(tmp_path / "b.out"), format="sqlite")
    assert (tmp_path / "a.sql").read_text() == script == (tmp_path / "b.out").read_text()


def test_empty_graph_script():
    assert tovlex.KnowledgeGraph().export_string("sqlite") == (
        f"-- tovlex {tovlex.__version__} SQL export\n"
        "-- Ingest with: sqlite3 target.db < this-file.sql\n"
        "-- 0 node type(s), 0 node(s) exported.\n"
        "PRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\n\nCOMMIT;\n")


def test_row_order_quoting_and_column_types():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Person {id: 9, title: \"O'Brien\", mixed: 1, ints: 1, flag: true, text: 1, "
             "nothing: null, big: 100.0}), "
             "(:Person {id: 10, title: 'b', mixed: 2.5, ints: 2, flag: false, text: 'x', "
             "big: 0.0/0.0}), "
             "(:Person {id: 100, title: 'c', big: 1.0/0.0})")
    script = g.export_string("sqlite")
    inserts = [line for line in script.splitlines() if line.startswith("INSERT")]
    assert [line.split("VALUES (")[1].split(",")[0] for line in inserts] == ["10", "100", "9"]
    assert "'O''Brien'" in script
    db = load_script(script)
    declared = {row[1]: row[2] for row in db.execute('PRAGMA table_info("Person")')}
    # a column of values of several kinds declares no type, which keeps each value's kind
    assert declared == {"id": "INTEGER", "title": "TEXT", "big": "REAL", "flag": "INTEGER",
                        "ints": "INTEGER", "mixed": "", "text": ""}
    rows = db.execute('SELECT id, title, mixed, text, flag, big FROM "Person" ORDER BY id').fetchall()
    assert rows == [(9, "O'Brien", 1, 1, 1, 100.0), (10, "b", 2.5, "x", 0, None),
                    (100, "c", None, None, None, None)]
    assert "100.0" in inserts[2]  # a whole float keeps its point


def test_script_imports_with_colliding_names_and_hostile_titles():
    g = person([(1, "x\0"), (2, '); DROP TABLE "Person"; --')])
    add_person(g, [(1, "lower")], "person")
    g.cypher("MATCH (a:Person {id: 1}), (b:person {id: 1}) CREATE (a)-[:person {source_id: 'p', w: 1}]->(b)")
    g.cypher("MATCH (a:Person {id: 1}), (b:Person {id: 2}) CREATE (a)-[:KNOWS]->(b)")
    add_person(g, [(5, "k")], "KNOWS")
    script = g.export_string("sqlite")
    db = load_script(script)
    tables = sorted(r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type='table'"))
    assert tables == ["KNOWS", "KNOWS_edge", "Person", "person_2", "person_edge"]
    assert sorted(db.execute('SELECT id, title FROM "Person"').fetchall()) == [
        (1, "x\0"), (2, '); DROP TABLE "Person"; --')]
    assert db.execute('SELECT id, title FROM "person_2"').fetchall() == [(1, "lower")]
    # The property named like a fixed column gets its own column beside it.
    assert db.execute('SELECT source_type, source_id, target_type, target_id, source_id_2, w '
                      'FROM "person_edge"').fetchall() == [("Person", 1, "person", 1, "p", 1)]
    assert db.execute('SELECT source_id, target_id FROM "KNOWS_edge"').fetchall() == [(1, 2)]


@pytest.mark.skipif(shutil.which("sqlite3") is None, reason="no sqlite3 command on this machine")
def test_sqlite_command_line_imports_the_script(tmp_path):
    g = person([(1, "x\0"), (2, '); DROP TABLE "Person"; --')])
    add_person(g, [(1, "lower")], "person")
    g.export(str(tmp_path / "g.sql"))
    db = tmp_path / "g.db"
    with open(tmp_path / "g.sql", "rb") as script:
        subprocess.run(["sqlite3", str(db)], stdin=script, check=True, capture_output=True)
    con = sqlite3.connect(db)
    assert con.execute('SELECT count(*) FROM "Person"').fetchone() == (2,)
    assert con.execute('SELECT count(*) FROM "person_2"').fetchone() == (1,)


def test_relationship_rows_selection_and_literals():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, title: 'a', l: [1, 'a'], d: date('2024-03-05'), "
             "pt: point(52.0, 13.4)}), (:P {id: 2, title: 'b'}), "
             "(:P {id: 3, title: 'c'})")
    g.cypher("MATCH (a:P {id: 1}), (b:P {id: 2}), (c:P {id: 3}) "
             "CREATE (a)-[:R {git_sha: 'x', n: 1}]->(b), (a)-[:R]->(c)")
    script = g.export_string("sqlite")
    assert """'{"List":[{"Int64":1},{"String":"a"}]}'""" in script
    assert "'2024-03-05'" in script and """'{"lat":52,"lon":13.4}'""" in script
    assert "git_sha" not in script
    db = load_script(script)
    assert db.execute('SELECT * FROM "R"').fetchall() == [("P", 1, "P", 2, 1), ("P", 1, "P", 3, None)]
    assert [r[2] for r in db.execute('PRAGMA table_info("R")')] == ["TEXT", "INTEGER"] * 2 + ["INTEGER"]
    sel = g.select("P").where({"id": {"in": [1, 2]}})
    assert load_script(sel.export_string("sqlite")).execute('SELECT count(*) FROM "R"').fetchone() == (1,)


def test_exports_change_nothing(tmp_path):
    g = ten_nodes()
    before = g.to_text()
    g.export(str(tmp_path / "g.csv"))
    g.export(str(tmp_path / "g.sql"))
    g.export_string("sqlite")
    assert g.to_text() == before


def test_own_type_property_keeps_its_kind_and_provenance_is_left_out():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, title: 'a', type: 5}), (:P {id: 2, title: 'b'}),"
             " (:Q {id: 3, title: 'q', updated_at: 'x'})")
    db = load_script(g.export_string("sqlite"))
    assert db.execute('SELECT id, type FROM "P" ORDER BY id').fetchall() == [(1, 5), (2, None)]
    assert [r[1] for r in db.execute('PRAGMA table_info("Q")')] == ["id", "title"]


def test_the_sql_script_writes_the_names_a_type_loaded_its_id_and_title_under_as_columns():
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"sku": ["a", "b"], "name": ["A", None], "x": [1, 2]}), "P", "sku",
                "name")
    want = sorted(tuple(r.values()) for r in g.cypher(
        "MATCH (n:P) RETURN n.id AS id, n.title AS title, n.sku AS sku, n.name AS name, "
        "n.x AS x").to_list())
    db = load_script(g.export_string("sqlite"))
    assert sorted(db.execute('SELECT id, title, sku, name, x FROM "P"').fetchall()) == want


CARRIAGE_RETURN_TEXTS = ["a\r\nb", "\r", "\r\n", "x\r\r\ny", "'\r'", "end\r", "\rstart",
                         "two\n\rlines\r\n"]


def ingest_by_command(script_path, db_path):
    with open(script_path, "rb") as script:
        subprocess.run(["sqlite3", str(db_path)], stdin=script, check=True, capture_output=True)
    return sqlite3.connect(db_path)


def ingest_by_module(script_path, db_path):
    con = sqlite3.connect(db_path)
    con.executescript(script_path.read_text(encoding="utf-8"))
    return con


@pytest.mark.parametrize("ingest", [
    pytest.param(ingest_by_command, id="sqlite3-command", marks=pytest.mark.skipif(
        shutil.which("sqlite3") is None, reason="no sqlite3 command on this machine")),
    pytest.param(ingest_by_module, id="sqlite3-module"),
])
def test_carriage_returns_in_texts_survive_the_ingestion(tmp_path, ingest):
    # The shell reads the script line by line and drops a carriage return at a line's end.
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(len(CARRIAGE_RETURN_TEXTS)),
                              "title": [f"t{i}" for i in range(len(CARRIAGE_RETURN_TEXTS))],
                              "body": CARRIAGE_RETURN_TEXTS}), "Doc", "id", "title")
    g.cypher("MATCH (a:Doc {id: 0}), (b:Doc {id: 1}) CREATE (a)-[:R {note: 'p\\r\\nq'}]->(b)")
    script = tmp_path / "g.sql"
    g.export(str(script))
    assert "\r" not in script.read_text(encoding="utf-8")
    con = ingest(script, tmp_path / "g.db")
    assert dict(con.execute('SELECT id, body FROM "Doc"').fetchall()) == dict(
        enumerate(CARRIAGE_RETURN_TEXTS))
    assert con.execute('SELECT note FROM "R"').fetchall() == [("p\r\nq",)]
