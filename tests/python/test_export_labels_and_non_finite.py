"""Labels beside a node's type, non-finite floats and the CSV node and edge lists: what the
document exports write of them, read back by the format's own readers (networkx, sqlite3)."""

import csv
import io
import json
import math
import sqlite3

import networkx
import pytest

import tovlex

from export_round_trips import caught


def labelled():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (a:P:VIP {id: 1}), (b:P {id: 2}), (c:P:VIP:Gold {id: 3}), (a)-[:R]->(b)")
    return g


def test_graphml_writes_every_label_under_a_key_networkx_reads_back():
    text, said = caught(lambda: labelled().export_string("graphml"))
    read = networkx.parse_graphml(text)
    labels = {d["id"]: json.loads(d["labels"]) if "labels" in d else [d["type"]]
              for _, d in read.nodes(data=True)}
    assert labels == {1: ["P", "VIP"], 2: ["P"], 3: ["P", "VIP", "Gold"]}
    assert said == []


def test_d3_json_lists_every_label_and_moves_a_property_named_labels():
    g = labelled()
    g.cypher("MATCH (n {id: 2}) SET n.labels = 'mine'")
    text, said = caught(lambda: g.export_string("json"))
    nodes = {n["id"]: n for n in json.loads(text)["nodes"]}
    assert nodes[1]["labels"] == ["P", "VIP"] and nodes[3]["labels"] == ["P", "VIP", "Gold"]
    assert "labels" not in nodes[2] and nodes[2]["labels_2"] == "mine"
    assert said == ["D3 JSON: the property 'labels' of 1 node(s) of type 'P' is written as "
                    "'labels_2', since 'labels' is the node object's own key for its labels"]


def test_the_sql_script_writes_labels_to_a_table_sqlite_joins_with_the_node_tables():
    text, said = caught(lambda: labelled().export_string("sqlite"))
    db = sqlite3.connect(":memory:")
    db.executescript(text)
    rows = db.execute('SELECT p.id, l.label FROM node_labels l JOIN "P" p ON p.id = l.node_id '
                      "AND l.node_type = 'P' ORDER BY p.id, l.label").fetchall()
    assert rows == [(1, "VIP"), (3, "Gold"), (3, "VIP")]
    assert said == []


def test_the_sql_label_table_takes_another_name_beside_a_type_named_like_it():
    g = labelled()
    g.cypher("CREATE (:node_labels {id: 9})")
    text, said = caught(lambda: g.export_string("sqlite"))
    db = sqlite3.connect(":memory:")
    db.executescript(text)
    assert db.execute("SELECT count(*) FROM node_labels_2").fetchone() == (3,)
    assert said == ["SQL script: the labels nodes hold beside their types are written as table "
                    "'node_labels_2', since the script already has a table 'node_labels'"]


def test_gexf_names_the_labels_it_leaves_out_with_their_counts():
    _, said = caught(lambda: labelled().export_string("gexf"))
    assert said == [
        "GEXF: of the 3 node(s) of type 'P', these are not written, each with the number of "
        "elements holding it (a GEXF document of this export carries a node's type and title and "
        "a relationship's type): the id (3), the label 'Gold' (1), the label 'VIP' (2)"]


@pytest.mark.parametrize("fmt, name, null", [("graphml", "GraphML", "null"),
                                             ("json", "D3 JSON", "null"),
                                             ("sqlite", "SQL script", "NULL")])
def test_non_finite_floats_are_named_where_a_document_writes_them_as_null(fmt, name, null):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1}), (:P {id: 2}), (:P {id: 3})")
    for i, v in [(1, math.nan), (2, math.inf), (3, -math.inf)]:
        g.cypher("MATCH (n:P {id: $i}) SET n.x = $v, n.f = 1.5", params={"i": i, "v": v})
    g.cypher("MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (a)-[:R {w: $v}]->(b)",
             params={"v": math.nan})
    _, said = caught(lambda: g.export_string(fmt))
    back = "NULL" if null == "NULL" else "nulls"
    assert said == [
        f"{name}: the property 'x' of 3 node(s) of type 'P' holds non-finite float values, "
        f"written as {null}: a reader gets them back as {back}",
        f"{name}: the property 'w' of 1 relationship(s) of type 'R' holds non-finite float "
        f"values, written as {null}: a reader gets them back as {back}"]


def graphml_property(text, name):
    [(_, d)] = [n for n in networkx.parse_graphml(text).nodes(data=True) if n[1]["id"] == 1]
    return json.loads(d["properties"])[name]


def d3_property(text, name):
    [node] = [n for n in json.loads(text)["nodes"] if n["id"] == 1]
    return node[name]


def sql_property(text, name):
    db = sqlite3.connect(":memory:")
    db.executescript(text)
    return json.loads(db.execute(f'SELECT "{name}" FROM "P" WHERE id = 1').fetchone()[0])


@pytest.mark.parametrize("fmt, name, read", [("graphml", "GraphML", graphml_property),
                                             ("json", "D3 JSON", d3_property),
                                             ("sqlite", "SQL script", sql_property)])
def test_non_finite_floats_inside_lists_and_maps_are_named_with_the_nulls_they_become(
        fmt, name, read):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, l: $l, m: $m, fine: [1.5]}), (:P {id: 2, l: [0.5]})",
             params={"l": [1.5, math.nan], "m": {"q": math.inf, "n": {"z": [-math.inf]}}})
    text, said = caught(lambda: g.export_string(fmt))
    kinds = ("written as JSON text in which every value is an object naming its kind"
             if fmt == "sqlite" else 'written as variant-tagged JSON objects ({"Kind": value})')
    tagged_back = "texts" if fmt == "sqlite" else "such objects"
    assert sorted(said) == sorted([
        f"{name}: the property '{p}' of {n} node(s) of type 'P' holds {kind} values, "
        f"{kinds}: a reader gets them back as {tagged_back}" for p, n, kind in
        [("fine", 1, "list"), ("l", 2, "list"), ("m", 1, "map")]] + [
        f"{name}: the property '{p}' of 1 node(s) of type 'P' holds non-finite float values, "
        "written as null inside their lists and maps: a reader gets them back as nulls"
        for p in ("l", "m")])
    assert read(text, "l") == {"List": [{"Float64": 1.5}, {"Float64": None}]}
    assert read(text, "m") == {"Map": {"q": {"Float64": None},
                                       "n": {"Map": {"z": {"List": [{"Float64": None}]}}}}}


@pytest.mark.parametrize("node_id, kind", [(math.nan, "non-finite float"), (None, "null")],
                         ids=["nan", "null"])
def test_an_id_the_sql_script_writes_as_null_is_named_with_the_rows_it_leaves_unjoined(node_id,
                                                                                      kind):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: $i, title: 'origin'})-[:R]->(:P {id: 2.5, title: 'other'})",
             params={"i": node_id})
    text, said = caught(lambda: g.export_string("sqlite"))
    assert said == [f"SQL script: the ids of 1 node(s) of type 'P' are {kind} values, written as "
                    "NULL: a reader gets them back as NULL, which equals no id, so no "
                    "relationship row finds such a node"]
    db = sqlite3.connect(":memory:")
    db.executescript(text)
    assert db.execute('SELECT title FROM "P" WHERE id IS NULL').fetchall() == [("origin",)]
    # What the saying says: the relationship row is there, but its source finds no node.
    assert db.execute('SELECT count(*) FROM "R"').fetchone() == (1,)
    assert db.execute('SELECT count(*) FROM "R" r JOIN "P" a ON a.id = r.source_id'
                      ).fetchone() == (0,)


def test_a_null_id_graphml_writes_as_the_empty_text_is_named():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: null, title: 'origin'})-[:R]->(:P {id: '', title: 'empty'})")
    text, said = caught(lambda: g.export_string("graphml"))
    assert said == ["GraphML: the ids of 1 node(s) of type 'P' are null values, written as empty "
                    "text: a reader gets them back as empty texts"]
    read = networkx.parse_graphml(text)
    # Two nodes a reader tells apart by their places, not by their ids.
    assert sorted((d["title"], d["id"]) for _, d in read.nodes(data=True)) == [
        ("empty", ""), ("origin", "")]
    assert read.number_of_edges() == 1


def test_the_csv_node_and_edge_lists_say_they_carry_no_ids_or_properties(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (a:P {id: 1, age: 3}), (b:P {id: 2}), (a)-[:R {w: 1}]->(b), (a)-[:R]->(b)")
    _, said = caught(lambda: g.export(str(tmp_path / "g.csv"), format="csv"))
    assert said == [
        "CSV: a node and edge list names each node by its place and carries only node types, "
        "titles and relationship types: of the 2 node(s), the ids of 2 and the properties of 1 "
        "are not written, nor the properties of 1 relationship(s); export_csv keeps them"]
    assert (tmp_path / "g_nodes.csv").read_text().splitlines()[0] == "id,type,title"


def graphml_texts(path):
    return {(d["id"], d["title"]) for _, d in networkx.read_graphml(str(path)).nodes(data=True)}


def gexf_texts(path):
    return {(None, d["label"]) for _, d in networkx.read_gexf(str(path)).nodes(data=True)}


def csv_pair_texts(path):
    text = (path.parent / f"{path.stem}_nodes.csv").read_text()
    return {(None, row["title"]) for row in csv.DictReader(io.StringIO(text))}


# An id or title of a list or map goes out as its text, with every digit of its floats and NaN
# and the infinities spelled out, in every document a reader loads.
@pytest.mark.parametrize("fmt, suffix, read, ids", [
    ("graphml", "graphml", graphml_texts, True),
    ("gexf", "gexf", gexf_texts, False),
    ("csv", "csv", csv_pair_texts, False),
])
def test_list_and_map_ids_and_titles_are_written_with_every_digit(tmp_path, fmt, suffix, read,
                                                                  ids):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: $i, title: $t})-[:R]->(:P {id: 2, title: $l})",
             params={"i": [1 / 3, math.nan, 1e-7], "t": {"q": 2 / 3, "z": -math.inf},
                     "l": [0.125, math.inf]})
    path = tmp_path / f"g.{suffix}"
    _, said = caught(lambda: g.export(str(path), format=fmt))
    got = read(path)
    want = {("[0.3333333333333333, NaN, 0.0000001]", "{q: 0.6666666666666666, z: -inf}"),
            ("2", "[0.125, inf]")}
    assert got == (want if ids else {(None, t) for _, t in want})
    # Titles and ids are named as texts, not as nulls they no longer become.
    assert not [s for s in said if "null" in s], said
