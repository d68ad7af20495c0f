"""More of what exports keep or name: the SQL script's relationship tables keep the kinds of the
ids they join on (an integer id stays an integer, so a join on the node table's id finds it),
table names SQLite would read as one get another name that a warning names, and a vault keeps
a property named like a relationship list key of its note under a free key that a warning
names. Each export is read back by sqlite3 or by a vault build."""

import sqlite3
import subprocess

import pytest

import tovlex
from tovlex import _tovlex_okf as okf

from console_scripts import installed_console_script
from export_round_trips import STORAGES, caught, new_graph, typed

TOVLEX = installed_console_script("tovlex")


def rows(g, query):
    return g.cypher(query).to_list()


def run_script(script):
    db = sqlite3.connect(":memory:")
    db.executescript(script)
    return db


def sql_value(v):
    # SQLite has no Booleans: the script writes them as 1 and 0.
    return int(v) if isinstance(v, bool) else v


ID_GRAPHS = {
    "integers": ("CREATE (a:P {id: 1, title: 'a'}), (b:P {id: 2, title: 'b'}), "
                 "(q:Q {id: 7, title: 'q'}), (a)-[:R {w: 1}]->(b), (b)-[:R]->(q)"),
    "floats": ("CREATE (a:P {id: 1.5, title: 'a'}), (b:P {id: 2.25, title: 'b'}), "
               "(a)-[:R]->(b)"),
    "texts": "CREATE (a:P {id: 'x', title: 'a'}), (b:P {id: '1', title: 'b'}), (a)-[:R]->(b)",
    # one type with ids of several kinds, 1 beside '1'
    "mixed kinds on one type": (
        "CREATE (a:P {id: 1, title: 'a'}), (b:P {id: '1', title: 'b'}), "
        "(c:P {id: 2.5, title: 'c'}), (d:P {id: 'x', title: 'd'}), (q:Q {id: 7, title: 'q'}), "
        "(a)-[:R]->(b), (b)-[:R]->(c), (c)-[:R]->(d), (d)-[:R]->(a), (a)-[:R]->(q)"),
}


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("graph", ID_GRAPHS.values(), ids=ID_GRAPHS.keys())
def test_the_sql_script_keeps_the_kinds_of_relationship_endpoint_ids(tmp_path, storage, graph):
    g = new_graph(tmp_path, storage, "first")
    g.cypher(graph)
    want_nodes = sorted((typed(sql_value(r["id"])), r["t"]) for r in rows(
        g, "MATCH (n:P) RETURN n.id AS id, n.title AS t"))
    want_links = sorted((r["st"], typed(r["s"]), r["tt"], typed(r["t"])) for r in rows(
        g, "MATCH (a)-[:R]->(b) RETURN labels(a)[0] AS st, a.id AS s, labels(b)[0] AS tt, "
           "b.id AS t"))
    script, said = caught(lambda: g.export_string("sqlite"))
    assert said == []
    db = run_script(script)
    assert sorted((typed(i), t) for i, t in db.execute('SELECT id, title FROM "P"')) == want_nodes
    assert sorted((st, typed(s), tt, typed(t)) for st, s, tt, t in db.execute(
        'SELECT source_type, source_id, target_type, target_id FROM "R"')) == want_links
    # a join on the ids finds every relationship's two nodes, and only them
    ends = " UNION ALL ".join(
        f"SELECT id, '{t}' AS t FROM \"{t}\"" for (t,) in
        db.execute("SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'R'"))
    joined = db.execute(
        f'SELECT count(*) FROM "R" JOIN ({ends}) s ON s.id = "R".source_id AND '
        f's.t = "R".source_type JOIN ({ends}) e ON e.id = "R".target_id AND '
        f'e.t = "R".target_type').fetchone()[0]
    assert joined == len(want_links)


# Names SQLite reads as one, and names it keeps for its own tables (any "sqlite_..." in any case).
SAME_NAMES = ("CREATE (a:Person {id: 1, title: 'a'}), (b:person {id: 2, title: 'b'}), "
              "(c:KNOWS {id: 3, title: 'c'}), (a)-[:KNOWS]->(b), (a)-[:R]->(c), (b)-[:r]->(a), "
              "(s:sqlite_stat {id: 4, title: 's'})-[:SQLite_link]->(a)")
SAME_NAMES_WARNINGS = [
    "SQL script: the node type 'person' is written as table 'person_2', since SQLite reads "
    "table names without regard to case and the script already has a table 'Person'",
    "SQL script: the node type 'sqlite_stat' is written as table '_sqlite_stat', since SQLite "
    "keeps the names that start with 'sqlite_' for its own tables",
    "SQL script: the relationship type 'KNOWS' is written as table 'KNOWS_edge', since the "
    "script already has a table 'KNOWS'",
    "SQL script: the relationship type 'SQLite_link' is written as table '_SQLite_link', since "
    "SQLite keeps the names that start with 'sqlite_' for its own tables",
    "SQL script: the relationship type 'r' is written as table 'r_2', since SQLite reads "
    "table names without regard to case and the script already has a table 'R'",
]


@pytest.mark.parametrize("storage", STORAGES)
def test_the_sql_script_names_every_table_written_under_another_name(tmp_path, storage):
    g = new_graph(tmp_path, storage, "first")
    g.cypher(SAME_NAMES)
    script, said = caught(lambda: g.export_string("sqlite"))
    _, said_by_file = caught(lambda: g.export(str(tmp_path / "g.sql")))
    assert said == SAME_NAMES_WARNINGS and said_by_file == said
    db = run_script(script)
    tables = {name: db.execute(f'SELECT count(*) FROM "{name}"').fetchone()[0] for (name,) in
              db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
    assert tables == {"Person": 1, "person_2": 1, "KNOWS": 1, "KNOWS_edge": 1, "R": 1, "r_2": 1,
                      "_sqlite_stat": 1, "_SQLite_link": 1}
    assert db.execute('SELECT source_type, source_id, target_type FROM "_SQLite_link"'
                      ).fetchall() == [("sqlite_stat", 4, "Person")]
    assert db.execute('SELECT source_type, target_type FROM "r_2"').fetchall() == [
        ("person", "Person")]


def test_the_command_line_sql_export_names_a_renamed_table(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher(SAME_NAMES)
    g.save(str(tmp_path / "g.tvx"))
    done = subprocess.run([TOVLEX, "export-sqlite", str(tmp_path / "g.tvx")],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stderr == "".join(f"warning: {w}\n" for w in SAME_NAMES_WARNINGS)
    db = run_script(done.stdout)
    assert db.execute('SELECT id, title FROM "person_2"').fetchall() == [(2, "b")]


def vault_export(g, out):
    return caught(lambda: okf.export(g, str(out)))


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("rel, prop, key", [
    ("KNOWS", "knows", "knows"),
    ("WORKS_AT", "works_at", "works_at"),
    # TYPE's list is written under `Type:`, since `type:` names a note's type
    ("TYPE", "Type", "Type"),
])
def test_a_vault_keeps_a_property_named_like_a_relationship_list_key_of_its_note(
        tmp_path, storage, rel, prop, key):
    g = new_graph(tmp_path, storage, "first")
    g.cypher(f"CREATE (a:Person {{id: 'ann', title: 'Ann', {prop}: 'everyone'}}), "
             f"(b:Person {{id: 'bob', title: 'Bob', {prop}: 'nobody'}}), "
             f"(c:Person {{id: 'cy', title: 'Cy'}}), (a)-[:{rel}]->(b), (a)-[:{rel}]->(c)")
    report, _ = vault_export(g, tmp_path / "v")
    assert report.ok
    # Bob writes no list of that type: his property keeps its key
    assert report.warnings == [
        f"the property '{prop}' of 1 node(s) of type 'Person' is written as the front-matter "
        f"key `{key}_2`, since `{key}:` holds the note's {rel} relationships; a build reads it "
        f"back as `{key}_2`"]
    h = okf.build(str(tmp_path / "v"), dialect="obsidian")
    assert rows(h, f"MATCH (n:Person) RETURN n.id AS id, n.{prop} AS p, n.{key}_2 AS p2 "
                   f"ORDER BY id") == [
        {"id": "ann", "p": None, "p2": "everyone"}, {"id": "bob", "p": "nobody", "p2": None},
        {"id": "cy", "p": None, "p2": None}]
    assert rows(h, "MATCH (a:Person)-[r]->(b:Person) RETURN a.id AS a, type(r) AS r, b.id AS b "
                   "ORDER BY b") == [{"a": "ann", "r": rel, "b": "bob"},
                                     {"a": "ann", "r": rel, "b": "cy"}]


def test_the_command_line_vault_export_names_a_property_kept_beside_a_list(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (a:P {id: 'a', title: 'A', knows: 3}), (b:P {id: 'b', title: 'B'}), "
             "(a)-[:KNOWS]->(b)")
    g.save(str(tmp_path / "g.tvx"))
    done = subprocess.run([TOVLEX, "okf", "export", str(tmp_path / "g.tvx"),
                           str(tmp_path / "v")], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert ("the property 'knows' of 1 node(s) of type 'P' is written as the front-matter key "
            "`knows_2`") in done.stderr
    h = okf.build(str(tmp_path / "v"), dialect="obsidian")
    assert rows(h, "MATCH (a:P)-[:KNOWS]->(b:P) RETURN a.knows_2 AS k, b.id AS b") == [
        {"k": 3, "b": "b"}]
