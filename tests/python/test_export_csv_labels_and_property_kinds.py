"""export_csv, then from_blueprint of the blueprint it wrote: secondary labels every node of a
type holds come back on every node, on memory, mapped and disk graphs; labels only some nodes
hold, properties of several kinds in one column (or of a kind a column cannot declare) and
empty texts, which the reload cannot bring back as they are, are each named by a warning of
the export, node and relationship properties alike."""

import csv
import math

import pytest

from export_round_trips import STORAGES, STUBS_MADE, export, new_graph, reload


def labels_by_id(g):
    return {r["id"]: sorted(r["l"]) for r in g.cypher(
        "MATCH (n) RETURN n.id AS id, labels(n) AS l").to_list()}


@pytest.mark.parametrize("storage", STORAGES)
def test_labels_every_node_of_a_type_holds_come_back(tmp_path, storage):
    g = new_graph(tmp_path, storage, "g")
    g.cypher("CREATE (:P {id: 1}), (:P {id: 2}), (:Q {id: 3}), (:Q {id: 4})")
    g.cypher("MATCH (n:P) SET n:Person:Known")
    g.cypher("MATCH (n:Q {id: 3}) SET n:VIP")
    want = labels_by_id(g)
    report, said = export(g, tmp_path / "out")
    assert said == [
        "nodes/Q.csv: 1 node(s) of type 'Q' also hold the label 'VIP', which other nodes of the "
        "type lack; a blueprint gives a label to every node of a type or to none, so the reload "
        "leaves it off"]
    back, said = reload(tmp_path, storage, tmp_path / "out")
    assert [w for w in said if STUBS_MADE not in w] == []
    want[3] = ["Q"]  # the one the warning names
    assert labels_by_id(back) == want == {1: ["Known", "P", "Person"], 2: ["Known", "P", "Person"],
                                          3: ["Q"], 4: ["Q"]}


def props(g, query):
    return sorted((r["id"], r["p"]) for r in g.cypher(query).to_list())


NODE_PROPS = "MATCH (n:P) RETURN n.id AS id, properties(n) AS p"
REL_PROPS = "MATCH (a)-[r:R]->() RETURN a.id AS id, properties(r) AS p"


def test_property_kinds_and_empty_texts_the_reload_changes_are_named(tmp_path):
    g = new_graph(tmp_path, "memory", "g")
    g.cypher("CREATE (a:P {id: 1, m: 1, note: '', f: 1, s: 'a'}), (b:P {id: 2, m: 'x', f: 2.5, "
             "l: [0.5, 'y']}), (c:P {id: 3, m: 2.5, s: 'c'}), "
             "(a)-[:R {w: 1, e: ''}]->(b), (b)-[:R {w: 'x', e: 'ok'}]->(c)")
    _, said = export(g, tmp_path / "out")
    assert sorted(said) == sorted([
        "nodes/P.csv: property 'f' of type 'P' holds integer and float values; its column is "
        "declared float, so the reload reads them all as floats",
        "nodes/P.csv: property 'l' of type 'P' holds list values; its column is declared "
        "string, so the reload reads them all as texts (a list or map as its text, which keeps "
        "every digit of its floats)",
        "nodes/P.csv: property 'm' of type 'P' holds integer, float and text values; its column "
        "is declared string, so the reload reads them all as texts",
        "nodes/P.csv: 1 value(s) of property 'note' of type 'P' are empty texts, which are "
        "written as empty cells; the reload reads them as missing (null)",
        "connections/R.csv: property 'w' of relationship type 'R' holds integer and text "
        "values; its column is declared string, so the reload reads them all as texts",
        "connections/R.csv: 1 value(s) of property 'e' of relationship type 'R' are empty "
        "texts, which are written as empty cells; the reload reads them as missing (null)",
    ])
    back, _ = reload(tmp_path, "memory", tmp_path / "out")
    # Exactly what the warnings say changes, and nothing else: 's' is of one kind.
    nodes = dict(props(back, NODE_PROPS))
    assert (nodes[1]["m"], nodes[2]["m"], nodes[3]["m"]) == ("1", "x", "2.5")
    assert (nodes[1]["f"], type(nodes[1]["f"])) == (1.0, float)
    assert "note" not in nodes[1] and (nodes[1]["s"], nodes[3]["s"]) == ("a", "c")
    assert nodes[2]["l"] == '[0.5, "y"]'
    rels = dict(props(back, REL_PROPS))
    assert rels == {1: {"type": "R", "w": "1"}, 2: {"type": "R", "w": "x", "e": "ok"}}


def test_a_whole_float_in_a_text_column_comes_back_apart_from_the_integer(tmp_path):
    # The warning names each kind with the words of the others (boolean, not Boolean). A text
    # column reads each float back as the text toString gives it: a whole float keeps
    # its decimal, as it does inside a list, so it does not read back as the integer's text.
    g = new_graph(tmp_path, "memory", "g")
    g.cypher("CREATE (:P {id: 2, m: 2})")
    g.cypher("MATCH (b:P {id: 2}) CREATE (a:P {id: 1, m: 2.0}), (c:P {id: 3, m: 'x'}), "
             "(:P {id: 4, m: 1e-7}), (:P {id: 5, m: true}), (a)-[:R {w: 7.0}]->(b), "
             "(b)-[:R {w: 'y'}]->(c)")
    want = {r["id"]: r["s"] for r in g.cypher(
        "MATCH (n:P) RETURN n.id AS id, toString(n.m) AS s").to_list()}
    assert want == {1: "2.0", 2: "2", 3: "x", 4: "0.0000001", 5: "true"}
    _, said = export(g, tmp_path / "out")
    assert sorted(said) == sorted([
        "nodes/P.csv: property 'm' of type 'P' holds integer, float, boolean and text values; "
        "its column is declared string, so the reload reads them all as texts",
        "connections/R.csv: property 'w' of relationship type 'R' holds float and text values; "
        "its column is declared string, so the reload reads them all as texts"])
    back, _ = reload(tmp_path, "memory", tmp_path / "out")
    assert {i: p["m"] for i, p in props(back, NODE_PROPS)} == want
    assert {i: p["w"] for i, p in props(back, REL_PROPS)} == {1: "7.0", 2: "y"}
    # A float column reads the same cells back as floats.
    g.cypher("MATCH (n:P) WHERE n.id IN [1, 2, 4] SET n.f = toFloat(n.m)")
    export(g, tmp_path / "again")
    back, _ = reload(tmp_path, "memory", tmp_path / "again")
    got = {i: p["f"] for i, p in props(back, NODE_PROPS) if "f" in p}
    assert got == {1: 2.0, 2: 2.0, 4: 1e-7} and all(type(f) is float for f in got.values())


def test_columns_of_one_kind_each_export_without_a_warning(tmp_path):
    g = new_graph(tmp_path, "memory", "g")
    g.cypher("CREATE (a:P {id: 1, i: 1, f: 0.5, t: 'a', b: true, d: date('2024-01-02')}), "
             "(b:P {id: 2, i: 2, t: 'b'}), (a)-[:R {w: 0.25}]->(b)")
    _, said = export(g, tmp_path / "out")
    assert said == []


def cells(path, column):
    with open(path, newline="") as f:
        return [row[column] for row in csv.DictReader(f)]


def read_floats(text):
    """The numbers of a list or map text of numbers, as Python reads each one."""
    words = text.strip("[]{}").replace("k: ", "").split(", ")
    return [float(w) for w in words]


def same_floats(a, b):
    return len(a) == len(b) and all(x == y or (math.isnan(x) and math.isnan(y))
                                    for x, y in zip(a, b))


@pytest.mark.parametrize("storage", STORAGES)
def test_lists_and_maps_keep_every_digit_of_their_floats(tmp_path, storage):
    # The file is the copy a graph is rebuilt from: each float inside a list or map is written
    # with every digit it holds (NaN and the infinities spelled out), while the display text of
    # a collection keeps its two decimals.
    g = new_graph(tmp_path, storage, "g")
    floats = [1.0 / 3, 1e-7, 123456.789, 2.0, -0.0, math.nan, math.inf, -math.inf]
    g.cypher("CREATE (a:P {id: 1, l: $l, m: $m})-[:R {l: $r}]->(:P {id: 2})",
             params={"l": floats, "m": {"k": 1.0 / 3}, "r": [0.125, 2.0 / 3]})
    _, said = export(g, tmp_path / "out")
    node_cells = "[0.3333333333333333, 0.0000001, 123456.789, 2.0, -0.0, NaN, inf, -inf]"
    assert cells(tmp_path / "out" / "nodes" / "P.csv", "l") == [node_cells, ""]
    assert cells(tmp_path / "out" / "nodes" / "P.csv", "m") == ["{k: 0.3333333333333333}", ""]
    [rel_cell] = cells(tmp_path / "out" / "connections" / "R.csv", "l")
    assert rel_cell == "[0.125, 0.6666666666666666]"
    assert same_floats(read_floats(node_cells), floats)
    assert read_floats(rel_cell) == [0.125, 2.0 / 3]
    keeps = " (a list or map as its text, which keeps every digit of its floats)"
    assert sorted(said) == sorted([
        "nodes/P.csv: property 'l' of type 'P' holds list values; its column is declared "
        "string, so the reload reads them all as texts" + keeps,
        "nodes/P.csv: property 'm' of type 'P' holds map values; its column is declared "
        "string, so the reload reads them all as texts" + keeps,
        "connections/R.csv: property 'l' of relationship type 'R' holds list values; its column "
        "is declared string, so the reload reads them all as texts" + keeps])
    back, said = reload(tmp_path, storage, tmp_path / "out")
    assert said == []
    [row] = back.cypher("MATCH (n:P {id: 1}) RETURN n.l AS l, n.m AS m").to_list()
    assert row == {"l": node_cells, "m": "{k: 0.3333333333333333}"}
    assert props(back, REL_PROPS) == [(1, {"type": "R", "l": rel_cell})]
    # Elsewhere a collection shows as it did.
    [row] = g.cypher("MATCH (n:P {id: 1}) RETURN toString(n.l) AS s, toString(n.m) AS m").to_list()
    assert row == {"s": "[0.33, 0.00, 123456.79, 2.00, -0.00, NULL, inf, -inf]", "m": "{k: 0.33}"}
