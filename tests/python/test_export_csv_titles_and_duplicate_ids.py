"""export_csv, then from_blueprint of the blueprint it wrote: every title comes back with its
value and kind (the text '7' stays a text, the integer 7 an integer, both in one type), on
memory, mapped and disk graphs and when the reload streams its tables; and nodes of one type
that share an id, which the reload makes into one node, are named by a warning of the export."""

import json
import subprocess
import sys

import pytest

import tovlex

from export_round_trips import STORAGES, caught, export, new_graph, reload, typed


def facts(g):
    """The nodes as (type, id, title, keys) and the relationships as (source id, type, target
    id), values with their Python types, duplicates kept."""
    nodes = sorted(
        (r["l"], typed(r["id"]), typed(r["t"]), tuple(sorted(r["k"]))) for r in g.cypher(
            "MATCH (n) RETURN labels(n)[0] AS l, n.id AS id, n.title AS t, keys(n) AS k"
        ).to_list())
    rels = sorted(
        (typed(r["s"]), r["r"], typed(r["d"])) for r in g.cypher(
            "MATCH (a)-[r]->(b) RETURN a.id AS s, type(r) AS r, b.id AS d").to_list())
    return nodes, rels


def declared_titles(out):
    """The kinds the blueprint's node entries (and their same-name sub-nodes) declare their
    titles in."""
    found = []

    def walk(entry):
        found.append(entry.get("properties", {}).get("title"))
        for sub in entry.get("sub_nodes", {}).values():
            walk(sub)

    for entry in json.loads((out / "blueprint.json").read_text())["nodes"].values():
        walk(entry)
    return found


# name -> (statements, whether the export declares some title's kind). Every case has an
# integer-id type Q; the relationships check that junction tables still reach the nodes.
TITLE_CASES = {
    "all_numeric_texts": (
        ["CREATE (:Q {id: 1, title: '7'}), (:Q {id: 2, title: '0'}), (:Q {id: 3, title: '007'}),"
         " (:Q {id: 4, title: '-3'})"], True),
    "numeric_texts_beside_words": (
        ["CREATE (:Q {id: 1, title: '7'}), (:Q {id: 2, title: 'Bond'}), (:Q {id: 3, title: '007'})"],
        False),
    "integer_titles": (
        ["CREATE (:Q {id: 1, title: 7}), (:Q {id: 2, title: 0}), (:Q {id: 3, title: -3})"], False),
    "boolean_titles": (["CREATE (:Q {id: 1, title: true}), (:Q {id: 2, title: false})"], False),
    "boolean_looking_texts": (
        ["CREATE (:Q {id: 1, title: 'true'}), (:Q {id: 2, title: 'FALSE'})"], True),
    "float_titles": (["CREATE (:Q {id: 1, title: 2.5}), (:Q {id: 2, title: 2.0})"], False),
    "float_looking_texts": (
        ["CREATE (:Q {id: 1, title: '2.5'}), (:Q {id: 2, title: '1e3'}), (:Q {id: 3, title: '2'})"],
        True),
    "numeric_texts_beside_null_titles": (
        ["CREATE (:Q {id: 1, title: '7'}), (:Q {id: 2, title: 'x'}), (:Q {id: 3, title: '8'})",
         "MATCH (n:Q {id: 2}) SET n.title = null"], True),
    "null_titles_only": (
        ["CREATE (:Q {id: 1, title: 'x'}), (:Q {id: 2, title: 'y'})",
         "MATCH (n:Q) SET n.title = null"], False),
    "integer_and_text_titles": (
        ["CREATE (:Q {id: 1, title: 7}), (:Q {id: 2, title: '7'}), (:Q {id: 3, title: 'Bond'}),"
         " (:Q {id: 4, title: 8})"], False),
    "integer_and_float_titles": (
        ["CREATE (:Q {id: 1, title: 7}), (:Q {id: 2, title: 2.5})"], False),
    "integer_and_boolean_titles": (
        ["CREATE (:Q {id: 1, title: 7}), (:Q {id: 2, title: true}), (:Q {id: 3, title: 'true'})"],
        True),
    "date_and_datetime_titles": (
        ["CREATE (:Q {id: 1, title: date('2024-01-02')}),"
         " (:Q {id: 2, title: datetime('2024-01-02T03:04:05')})"], True),
    "ids_and_titles_of_two_kinds": (
        ["CREATE (:Q {id: 1, title: '7'}), (:Q {id: 'x', title: 8}), (:Q {id: 2, title: 9}),"
         " (:Q {id: 'y', title: '10'})"], True),
}


def build(g, statements):
    for q in statements:
        g.cypher(q)
    g.cypher("CREATE (:P {id: 100, title: 'hub'})")
    g.cypher("MATCH (p:P), (q:Q) CREATE (p)-[:R]->(q)")
    g.cypher("MATCH (p:P), (q:Q) CREATE (q)-[:S]->(p)")


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("case", sorted(TITLE_CASES))
def test_titles_come_back_with_their_value_and_kind(tmp_path, storage, case):
    statements, declares = TITLE_CASES[case]
    g = new_graph(tmp_path, storage, "g")
    build(g, statements)
    out = tmp_path / "out"
    _, exported = export(g, out)
    assert exported == []
    # Titles the reload reads as they are leave the document as it always was.
    assert any(declared_titles(out)) == declares
    h, loaded = reload(tmp_path, storage, out)
    assert loaded == []
    assert facts(h) == facts(g)


@pytest.mark.parametrize("case", ["all_numeric_texts", "integer_and_text_titles",
                                  "ids_and_titles_of_two_kinds"])
@pytest.mark.parametrize("storage", STORAGES)
def test_titles_come_back_when_the_reload_streams_its_tables(tmp_path, monkeypatch, storage,
                                                             case):
    g = new_graph(tmp_path, storage, "g")
    build(g, TITLE_CASES[case][0])
    g.export_csv(str(tmp_path / "out"))
    monkeypatch.setenv("TOVLEX_BLUEPRINT_STREAMING_THRESHOLD_MB", "0")
    monkeypatch.setenv("TOVLEX_BLUEPRINT_NODE_CHUNK_SIZE", "1")
    monkeypatch.setenv("TOVLEX_BLUEPRINT_JUNCTION_CHUNK_SIZE", "1")
    h, _ = reload(tmp_path, storage, tmp_path / "out")
    assert facts(h) == facts(g)


@pytest.mark.parametrize("storage", STORAGES)
def test_an_empty_text_title_is_named_as_coming_back_null(tmp_path, storage):
    # A CSV cell cannot tell an empty text from a missing one.
    g = new_graph(tmp_path, storage, "g")
    g.cypher("CREATE (:Q {id: 1, title: ''}), (:Q {id: 2, title: '7'}), (:Q {id: 3, title: ''})")
    _, exported = export(g, tmp_path / "out")
    assert len(exported) == 1
    assert "2 title(s) of type 'Q' are empty texts" in exported[0]
    h, _ = reload(tmp_path, storage, tmp_path / "out")
    assert [typed(t) for t in h.cypher("MATCH (n:Q) RETURN n.title AS t ORDER BY n.id")
            .to_list() for t in [t["t"]]] == [("NoneType", None), ("str", "7"),
                                              ("NoneType", None)]


@pytest.mark.parametrize("storage", STORAGES)
def test_titles_of_kinds_no_column_declares_are_named_as_coming_back_as_text(tmp_path, storage):
    # A list, map or point title is written as its text, every digit of its floats kept.
    g = new_graph(tmp_path, storage, "g")
    g.cypher("CREATE (:Q {id: 1, title: $l}), (:Q {id: 2, title: $m}), (:Q {id: 3, title: 'x'}), "
             "(:Q {id: 4, title: $l2}), (:Q {id: 5, title: point(0.5, 1.0 / 3)})",
             params={"l": [1 / 3, float("nan")], "m": {"k": 2 / 3}, "l2": [1.5]})
    _, exported = export(g, tmp_path / "out")
    assert exported == [
        "nodes/Q.csv: 4 title(s) of type 'Q' are points, lists and maps (1, 2 and 1), which are "
        "written as their text, with every digit of their floats; the reload reads them back as "
        "texts"]
    h, _ = reload(tmp_path, storage, tmp_path / "out")
    assert [t["t"] for t in h.cypher("MATCH (n:Q) RETURN n.title AS t ORDER BY n.id")] == [
        "[0.3333333333333333, NaN]", "{k: 0.6666666666666666}", "x", "[1.5]",
        "point(0.5, 0.3333333333333333)"]


# name -> (statements, type, ids held more than once, nodes holding them)
DUPLICATE_CASES = {
    "two_creates": (["CREATE (:Q {id: 1, title: 'a'})", "CREATE (:Q {id: 1, title: 'b'})",
                     "CREATE (:Q {id: 2, title: 'c'})"], "Q", 1, 2),
    "three_nodes_one_id_and_a_pair": (
        ["CREATE (:Q {id: 'k'}), (:Q {id: 'k'}), (:Q {id: 'k'}), (:Q {id: 'm'}), (:Q {id: 'm'}),"
         " (:Q {id: 'n'})"], "Q", 2, 5),
    # The same number and text in one type are different ids; each is held twice.
    "ids_of_two_kinds": (
        ["CREATE (:Q {id: 1}), (:Q {id: 1}), (:Q {id: '1'}), (:Q {id: '1'}), (:Q {id: 2})"],
        "Q", 2, 4),
}


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("case", sorted(DUPLICATE_CASES))
def test_nodes_sharing_an_id_are_named_by_the_export(tmp_path, storage, case):
    statements, type_name, ids, nodes = DUPLICATE_CASES[case]
    g = new_graph(tmp_path, storage, "g")
    for q in statements:
        g.cypher(q)
    g.cypher("CREATE (:P {id: 1}), (:P {id: 2})")  # the same ids in another type are no fault
    held = g.cypher(f"MATCH (n:{type_name}) RETURN count(n) AS c").to_list()[0]["c"]
    _, exported = export(g, tmp_path / "out")
    assert len(exported) == 1, exported
    assert (f"{ids} id(s) of type '{type_name}' are each held by more than one node "
            f"({nodes} nodes in all)") in exported[0]
    assert f"{nodes - ids} node(s) will not come back" in exported[0]
    h, _ = reload(tmp_path, storage, tmp_path / "out")
    # The reload keeps one node per id, as the warning says.
    back = h.cypher(f"MATCH (n:{type_name}) RETURN count(n) AS c").to_list()[0]["c"]
    assert back == held - (nodes - ids)
    assert h.cypher("MATCH (n:P) RETURN count(n) AS c").to_list()[0]["c"] == 2


def test_the_warning_names_the_file_holding_the_repeated_ids(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Q {id: 1, title: 'a'}), (:Q {id: 'x'})")
    g.cypher("CREATE (:Q {id: 'x', title: 'b'})")
    _, exported = export(g, tmp_path / "out")
    assert len(exported) == 1
    assert exported[0].startswith("nodes/Q.string_ids.csv: 1 id(s) of type 'Q'")


def test_the_shell_dump_keeps_text_titles_and_names_repeated_ids(tmp_path):
    create = ("CREATE (:Q {id: 1, title: '7'}), (:Q {id: 2, title: '0'});\n"
              "CREATE (:Q {id: 2, title: 'again'});\n")
    run = subprocess.run([sys.executable, "-m", "tovlex"], input=f"{create}.dump out\n".encode(),
                         capture_output=True, cwd=tmp_path, timeout=60)
    assert run.returncode == 0
    said = run.stdout.decode()
    assert ("warning: nodes/Q.csv: 1 id(s) of type 'Q' are each held by more than one node "
            "(2 nodes in all)") in said
    h, _ = reload(tmp_path, "memory", tmp_path / "out")
    titles = {typed(r["t"]) for r in h.cypher("MATCH (n:Q) RETURN n.title AS t").to_list()}
    assert ("str", "7") in titles and ("int", 7) not in titles


def test_a_child_type_with_titles_of_two_kinds_keeps_its_parent(tmp_path):
    # C, a sub-node type of P, holds integer titles and numeric text titles.
    for name, rows in {"p.csv": "id,title\n1,p\n", "c.csv": "id,title\n2,7\n",
                       "c2.csv": "id,title\n3,7\n4,08\n"}.items():
        (tmp_path / name).write_text(rows)
    (tmp_path / "bp.json").write_text(json.dumps({"nodes": {"P": {
        "csv": "p.csv", "pk": "id", "title": "title", "sub_nodes": {"C": {
            "csv": "c.csv", "pk": "id", "title": "title", "properties": {"title": "int"},
            "sub_nodes": {"C": {"csv": "c2.csv", "pk": "id", "title": "title",
                                "properties": {"title": "string"}}}}}}}}))
    g, said = caught(lambda: tovlex.from_blueprint(str(tmp_path / "bp.json")))
    assert said == []
    assert [typed(r["t"]) for r in g.cypher("MATCH (n:C) RETURN n.title AS t ORDER BY n.id")
            .to_list()] == [("int", 7), ("str", "7"), ("str", "08")]
    _, exported = export(g, tmp_path / "out")
    assert exported == []
    doc = json.loads((tmp_path / "out" / "blueprint.json").read_text())
    assert doc["nodes"]["C"]["parent"] == "P"
    h, loaded = reload(tmp_path, "memory", tmp_path / "out")
    assert loaded == [] and facts(h) == facts(g)
