"""A graph exported as a vault and built back: titles that a wiki link would read as its own
syntax, relationship types a front-matter key cannot spell, edge tables, nodes titled like their
type, a node's own `file_path` and `concept_id`, and time series and vectors. What comes back is
the graph that went out, or the export names each difference with its count."""

import subprocess

import pandas as pd
import pytest

import tovlex
from tovlex import _tovlex_okf as okf

from console_scripts import installed_console_script
from export_round_trips import STORAGES, new_graph

TOVLEX = installed_console_script("tovlex")


def rows(g, query):
    return g.cypher(query).to_list()


def notes(g):
    return rows(g, "MATCH (n) WHERE NOT n:Folder RETURN labels(n) AS l, n.id AS id, "
                   "n.title AS t ORDER BY id")


def relationships(g):
    found = rows(g, "MATCH (a)-[r]->(b) WHERE NOT a:Folder RETURN a.id AS a, type(r) AS r, "
                    "b.id AS b, properties(r) AS p ORDER BY a, r, b")
    for row in found:  # properties(r) names the type as well
        if row["p"].get("type") == row["r"]:
            del row["p"]["type"]
    return found


def built_back(g, out, **kw):
    report = okf.export(g, str(out), **kw)
    assert report.ok, report.refusals
    return report, okf.build(str(out), dialect="obsidian")


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("title", ["C# basics", "Issue #12", "a ]] b", "[draft] plan",
                                   "note ^block", "x | y", "[[Nested]]"])
def test_a_title_a_link_reads_as_its_own_syntax_keeps_its_relationships(tmp_path, storage, title):
    # A link `[[C# basics]]` reads as the heading ` basics` of a note `C`, and a title holding
    # `]]` ends the link early: the file name and the link leave those characters out, and
    # the title stays in the front matter.
    g = new_graph(tmp_path, storage, "g")
    g.cypher("CREATE (a:P {id: 'a', title: 'A'}), (b:P {id: 'b', title: $t}), "
             "(c:P {id: 'c', title: 'C'}), (a)-[:KNOWS]->(b), (b)-[:KNOWS]->(a), "
             "(b)-[:KNOWS]->(c)", params={"t": title})
    report, h = built_back(g, tmp_path / "v")
    assert report.warnings == []
    assert notes(h) == notes(g)
    assert relationships(h) == relationships(g)


def test_titles_that_sanitise_alike_get_names_of_their_own(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (a:P {id: 'a', title: 'C#'}), (b:P {id: 'b', title: 'C^'}), "
             "(c:P {id: 'c', title: 'C|'}), (a)-[:KNOWS]->(b), (b)-[:KNOWS]->(c), "
             "(c)-[:KNOWS]->(a)")
    report, h = built_back(g, tmp_path / "v")
    assert sorted(p.name for p in (tmp_path / "v" / "P").iterdir()) == [
        "C--b.md", "C--c.md", "C-.md"]
    assert notes(h) == notes(g) and relationships(h) == relationships(g)


RENAMED_TYPES = ("CREATE (a:P {id: 'a', title: 'A'}), (b:P {id: 'b', title: 'B'}), "
                 "(c:P {id: 'c', title: 'C'}), (a)-[:knows]->(b), (a)-[:KNOWS]->(c), "
                 "(a)-[:worksAt]->(c), (b)-[:`HAS-PART`]->(c), (b)-[:`HAS-PART`]->(a), "
                 "(c)-[:knows]->(a), (c)-[:KNOWS]->(a)")
RENAMED_WARNINGS = [
    "relationship type 'HAS-PART' is written under the front-matter key `has_part:`, which a "
    "build reads as the type 'HAS_PART': its 2 relationship(s) come back as 'HAS_PART'",
    "relationship type 'knows' is written under the front-matter key `knows:`, which a build "
    "reads as the type 'KNOWS': its 2 relationship(s) come back as 'KNOWS'",
    "relationship type 'worksAt' is written under the front-matter key `worksat:`, which a "
    "build reads as the type 'WORKSAT': its 1 relationship(s) come back as 'WORKSAT'",
    # c knows a under both spellings: one list item, one relationship
    "1 relationship(s) repeat another relationship of their note to the same note under the type "
    "a build reads (a note names each target once per type): a build reads each such group back "
    "as one relationship"]
RENAMED_BACK = [("a", "KNOWS", "b"), ("a", "KNOWS", "c"), ("a", "WORKSAT", "c"),
                ("b", "HAS_PART", "a"), ("b", "HAS_PART", "c"), ("c", "KNOWS", "a")]


@pytest.mark.parametrize("storage", STORAGES)
def test_relationship_types_a_list_key_cannot_spell_are_named_with_their_counts(tmp_path,
                                                                               storage):
    g = new_graph(tmp_path, storage, "g")
    g.cypher(RENAMED_TYPES)
    report, h = built_back(g, tmp_path / "v")
    assert report.warnings == RENAMED_WARNINGS
    assert [(r["a"], r["r"], r["b"]) for r in relationships(h)] == RENAMED_BACK


def test_the_command_line_vault_export_names_renamed_types(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher(RENAMED_TYPES)
    g.save(str(tmp_path / "g.tvx"))
    done = subprocess.run([TOVLEX, "okf", "export", str(tmp_path / "g.tvx"), str(tmp_path / "v")],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    for warning in RENAMED_WARNINGS:
        assert warning in done.stderr


def test_a_type_without_letters_or_digits_is_named_as_not_written(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (a:P {id: 'a', title: 'A'})-[:`--`]->(b:P {id: 'b', title: 'B'})")
    report, h = built_back(g, tmp_path / "v")
    assert report.warnings == [
        "relationship type '--' has no letter or digit to name a front-matter list: its 1 "
        "relationship(s) are not written"]
    assert relationships(h) == []


BOM = "CREATE (a:Part {id: 'a', title: 'A'})-[:CONTAINS {qty: 3}]->(b:Part {id: 'b', title: 'B'})"


@pytest.mark.parametrize("storage", STORAGES)
def test_an_edge_table_comes_back_as_its_relationships(tmp_path, storage):
    g = new_graph(tmp_path, storage, "g")
    g.cypher(BOM)
    report, h = built_back(g, tmp_path / "v", edge_tables={"CONTAINS": "bom"})
    # the export writes the declaration a build needs to read the table back
    assert report.edge_properties_dropped == 0
    assert report.warnings == [
        "a build reads the link in each of the 1 row(s) of the tables of type 'CONTAINS' as a "
        "LINKS_TO relationship of its note as well, which the graph does not hold",
        "the 1 relationship(s) of type 'CONTAINS' are written as a table under `bom`: a build "
        "reads them back with the table's `section` and `row` as properties, and every other "
        "property as text"]
    assert relationships(h) == [
        {"a": "a", "r": "CONTAINS", "b": "b", "p": {"qty": "3", "row": 1, "section": "bom"}},
        {"a": "a", "r": "LINKS_TO", "b": "b", "p": {"section": "bom"}}]
    assert okf.validate(str(tmp_path / "v")).ok
    # The rebuilt graph exports the same vault again, with nothing left to name.
    again = okf.export(h, str(tmp_path / "v"))
    assert again.ok and again.warnings == [] and again.files_written == 0


def test_an_edge_table_a_source_vault_reads_as_prose_counts_its_properties_dropped(tmp_path):
    src = tmp_path / "src" / ".tovlex"
    src.mkdir(parents=True)
    (src / "vault.yaml").write_text("tovlex_vault: 1\n")
    g = tovlex.KnowledgeGraph()
    g.cypher(BOM)
    report = okf.export(g, str(tmp_path / "v"), edge_tables={"CONTAINS": "bom"},
                        source_root=str(tmp_path / "src"))
    assert report.edge_properties_dropped == 1
    assert report.warnings[0].startswith("`export.edge_tables.CONTAINS` writes a table under "
                                         "`bom`, but the source vault declares no")


@pytest.mark.parametrize("title", ["Person", "person", "index", "log"])
def test_a_node_titled_like_its_folder_note_is_no_folder_note(tmp_path, title):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Person {id: 'p1', title: $t}), (:Person {id: 'p2', title: 'Bob'})",
             params={"t": title})
    report, h = built_back(g, tmp_path / "v")
    assert report.warnings == []
    assert notes(h) == notes(g)
    assert relationships(h) == []


@pytest.mark.parametrize("storage", STORAGES)
def test_a_nodes_own_file_path_and_concept_id_come_back_under_free_keys(tmp_path, storage):
    g = new_graph(tmp_path, storage, "g")
    g.cypher("CREATE (:Doc {id: 'a', title: 'Main', file_path: 'src/main.py', "
             "concept_id: 'C-9'}), (:Doc {id: 'b', title: 'Other', file_path: 'Doc/Other.md', "
             "concept_id: 'b'})")
    report, h = built_back(g, tmp_path / "v")
    # b's values are the ones a build gives it: nothing to keep
    assert report.warnings == [
        "the property 'concept_id' of 1 node(s) of type 'Doc' is written as the front-matter key "
        "`concept_id_2`, since a build sets `concept_id:` to the note's id; a build reads it back "
        "as `concept_id_2`",
        "the property 'file_path' of 1 node(s) of type 'Doc' is written as the front-matter key "
        "`file_path_2`, since a build sets `file_path:` to the note's own path; a build reads it "
        "back as `file_path_2`"]
    assert rows(h, "MATCH (n:Doc) RETURN n.id AS id, n.file_path AS f, n.file_path_2 AS f2, "
                   "n.concept_id AS c, n.concept_id_2 AS c2 ORDER BY id") == [
        {"id": "a", "f": "Doc/Main.md", "f2": "src/main.py", "c": "a", "c2": "C-9"},
        {"id": "b", "f": "Doc/Other.md", "f2": None, "c": "b", "c2": None}]


def test_a_vault_built_graph_exports_its_file_paths_without_a_word(tmp_path):
    src = tmp_path / "src"
    (src / "notes").mkdir(parents=True)
    (src / "a.md").write_text("---\ntitle: Alpha\n---\nSee [[b]].\n")
    (src / "notes" / "b.md").write_text("B.\n")
    g = okf.build(str(src), dialect="obsidian")
    report = okf.export(g, str(tmp_path / "v"))
    assert report.ok and report.warnings == []


@pytest.mark.parametrize("storage", STORAGES)
def test_time_series_and_vectors_a_vault_cannot_hold_are_named(tmp_path, storage):
    g = new_graph(tmp_path, storage, "g")
    g.cypher("CREATE (:Station {id: 'osl', title: 'Oslo', s: 'x'}), "
             "(:Station {id: 'brg', title: 'Bergen', s: 'y'}), (:Station {id: 'trd', title: 'T'})")
    g.add_timeseries("Station", data=pd.DataFrame({"st": ["osl", "brg"], "date": ["2020-1-1"] * 2,
                                                   "rain": [1.0, 2.0], "temp": [3.0, 4.0]}),
                     fk="st", time_key=["date"], channels=["rain", "temp"])
    g.set_embeddings("Station", "s", {"osl": [1.0, 0.0], "brg": [0.0, 1.0]})
    report = okf.export(g, str(tmp_path / "v"))
    assert report.ok
    assert report.warnings == [
        "okf.export: the time series of 2 node(s) of type 'Station' (channels: 'rain', 'temp') "
        "are not written: a vault holds no time series; save the graph as a .tvx file to keep "
        "them",
        "okf.export: the 2 vector(s) of node type 'Station' embedded from `s` are not written: a "
        "vault holds no vectors; save the graph as a .tvx file to keep them"]
