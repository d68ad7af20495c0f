"""export(), export_string() and to_text(): GraphML, GEXF, D3 JSON and the canonical text."""

import json
import math
import os
import re
import warnings

import networkx
import pandas as pd
import pytest

import tovlex

GRAPHML_HEADER = [
    '<?xml version="1.0" encoding="UTF-8"?>',
    '<graphml xmlns="http://graphml.graphdrawing.org/xmlns"',
    '         xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"',
    '         xsi:schemaLocation="http://graphml.graphdrawing.org/xmlns',
    '         http://graphml.graphdrawing.org/xmlns/1.0/graphml.xsd">',
    '  <key id="node_type" for="node" attr.name="type" attr.type="string"/>',
    '  <key id="node_title" for="node" attr.name="title" attr.type="string"/>',
    '  <key id="node_id" for="node" attr.name="id" attr.type="string"/>',
    '  <key id="node_label" for="node" attr.name="label" attr.type="string"/>',
    '  <key id="node_properties" for="node" attr.name="properties" attr.type="string"/>',
    '  <key id="node_labels" for="node" attr.name="labels" attr.type="string"/>',
    '  <key id="edge_type" for="edge" attr.name="connection_type" attr.type="string"/>',
    '  <key id="edge_properties" for="edge" attr.name="properties" attr.type="string"/>',
    '  <key id="edge_label" for="edge" attr.name="label" attr.type="string"/>',
    '  <graph id="G" edgedefault="directed">',
]
EMPTY_GRAPHML = "\n".join(GRAPHML_HEADER + ["  </graph>", "</graphml>"]) + "\n"
EMPTY_D3 = '{\n  "nodes": [\n    \n  ],\n  "links": [\n    \n  ]\n}'


def two_types():
    """Two Person nodes (ids 2 and 1), a City, a KNOWS from 1 to 2 and a LIVES_IN."""
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [2, 1], "title": ["Bob", "Ann"], "age": [None, 30]}),
                "Person", "id", "title")
    g.add_nodes(pd.DataFrame({"id": ["osl"], "title": [None]}), "City", "id", "title")
    g.cypher("MATCH (a:Person {id: 1}), (b:Person {id: 2}) "
             "CREATE (a)-[:KNOWS {since: 2020, updated_at: datetime('2024-01-01T00:00:00')}]->(b)")
    return g


def chain():
    """A -> B -> C -> A, all of type T."""
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND ['a', 'b', 'c'] AS k CREATE (:T {id: k, title: toUpper(k)})")
    g.cypher("MATCH (a:T {id: 'a'}), (b:T {id: 'b'}), (c:T {id: 'c'}) "
             "CREATE (a)-[:E]->(b), (b)-[:E]->(c), (c)-[:E]->(a)")
    return g


def node_lines(text):
    return [line for line in text.splitlines() if line.strip().startswith("<node")]


# ---- GraphML ------------------------------------------------------------------------------


def test_empty_graph_graphml_string_and_file_match(tmp_path):
    g = tovlex.KnowledgeGraph()
    assert g.export_string("graphml") == EMPTY_GRAPHML
    assert len(EMPTY_GRAPHML.splitlines()) == 17
    path = tmp_path / "g.graphml"
    assert g.export(str(path)) is None
    assert path.read_bytes() == EMPTY_GRAPHML.encode()


@pytest.mark.parametrize("create, expected", [
    ("CREATE (:T {id: 1, title: 'A & B <x>'})",
     ['      <data key="node_title">A &amp; B &lt;x&gt;</data>',
      '      <data key="node_label">A &amp; B &lt;x&gt;</data>']),
    ("CREATE (:T {id: 1, p: 'say \"hi\"'})",
     ['      <data key="node_properties">{&quot;p&quot;:&quot;say \\&quot;hi\\&quot;&quot;}'
      '</data>']),
    ("CREATE (:T {id: 1, l: [1, 'a']})",
     ['      <data key="node_properties">{&quot;l&quot;:{&quot;List&quot;:'
      '[{&quot;Int64&quot;:1},{&quot;String&quot;:&quot;a&quot;}]}}</data>']),
    ("CREATE (:T {id: 1, f: 2.0})",
     ['      <data key="node_properties">{&quot;f&quot;:2}</data>']),
    ("CREATE (:T {id: 1, title: 'x\ty'})", ['      <data key="node_title">x&#9;y</data>']),
])
def test_graphml_escapes_titles_and_property_objects(create, expected):
    g = tovlex.KnowledgeGraph()
    g.cypher(create)
    lines = g.export_string("graphml").splitlines()
    for line in expected:
        assert line in lines


def test_graphml_property_object_reads_back_as_json():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:T {id: 1, f: 2.5, b: true, d: date('2024-03-05'), l: [1, 'a']})")
    read = networkx.parse_graphml(g.export_string("graphml"))
    (_, data), = read.nodes(data=True)
    assert json.loads(data["properties"]) == {
        "f": 2.5, "b": True, "d": "2024-03-05", "l": {"List": [{"Int64": 1}, {"String": "a"}]}}


@pytest.mark.parametrize("fmt", ["graphml", "gexf"])
@pytest.mark.parametrize("create, code", [
    ("CREATE (:`Bad\u0007Type` {id: 1})", "0007"),
    ("CREATE (:T {id: 1, title: 'a\u000cb'})", "000C"),
])
def test_xml_refusal_raises_and_writes_no_file(tmp_path, fmt, create, code):
    g = tovlex.KnowledgeGraph()
    g.cypher(create)
    message = re.escape(f"XML export cannot represent character U+{code}")
    with pytest.raises(ValueError, match=message):
        g.export_string(fmt)
    path = tmp_path / f"g.{fmt}"
    with pytest.raises(ValueError, match=message):
        g.export(str(path))
    assert not path.exists()
    # An earlier export at the path stays as it was.
    path.write_text("before")
    with pytest.raises(ValueError):
        g.export(str(path))
    assert path.read_text() == "before"


def test_property_texts_pass_through_json_escapes_first():
    # A control character in a property is a JSON escape inside the GraphML property object;
    # U+FFFF survives JSON and is refused by GraphML, while GEXF carries no properties at all.
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:T {id: 1, title: 'ok', p: 'a\u0001b'})")
    assert "&quot;a\\u0001b&quot;" in g.export_string("graphml")
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:T {id: 1, title: 'ok', p: 'a\uffffb'})")
    assert '<node id="0" label="ok">' in g.export_string("gexf")
    with pytest.raises(ValueError, match=re.escape("character U+FFFF")):
        g.export_string("graphml")


def test_networkx_reads_graphml_back(tmp_path):
    g = two_types()
    path = tmp_path / "g.graphml"
    g.export(str(path))
    read = networkx.read_graphml(path)
    assert isinstance(read, networkx.DiGraph)
    nodes = {d["id"]: (d["type"], d.get("title", "")) for _, d in read.nodes(data=True)}
    assert nodes == {"1": ("Person", "Ann"), "2": ("Person", "Bob"), "osl": ("City", "")}
    ids = {n: d["id"] for n, d in read.nodes(data=True)}
    edges = [(ids[s], ids[t], d["connection_type"]) for s, t, d in read.edges(data=True)]
    assert edges == [("1", "2", "KNOWS")]
    (_, _, data), = read.edges(data=True)
    props = json.loads(data["properties"])
    assert props["since"] == 2020 and props["updated_at"].startswith("2024-01-01")


def test_graphml_edge_ids_are_dense_over_written_edges():
    g = chain()
    g.cypher("CREATE (:T {id: 'd'})")
    text = g.export_string("graphml")
    assert [line.split('"')[1] for line in text.splitlines() if "<edge " in line] == \
        ["e0", "e1", "e2"]


# ---- selections ---------------------------------------------------------------------------


def test_selection_exports_only_its_nodes_and_the_edges_between_them():
    g = chain()
    sel = g.select("T").where({"id": {"in": ["a", "b"]}})
    assert sel.len() == 2
    read = networkx.parse_graphml(sel.export_string("graphml"))
    assert sorted(d["id"] for _, d in read.nodes(data=True)) == ["a", "b"]
    edges = sel.export_string("graphml")
    assert edges.count("<edge ") == 1 and '<edge id="e0"' in edges
    # selection_only=False exports everything; True the selection again.
    assert sel.export_string("graphml", selection_only=False).count("<node ") == 3
    assert sel.export_string("graphml", selection_only=True) == sel.export_string("graphml")


def test_empty_selection_exports_whole_graph_unless_asked_for_the_selection():
    g = chain()
    empty = g.select("T").where({"id": "nope"})
    assert empty.len() == 0
    assert empty.export_string("graphml").count("<node ") == 3
    assert empty.export_string("graphml", selection_only=True) == EMPTY_GRAPHML
    assert empty.export_string("d3", selection_only=True) == EMPTY_D3
    assert "<nodes>\n    </nodes>\n    <edges>\n    </edges>" in \
        empty.export_string("gexf", selection_only=True)


def test_fresh_handle_exports_whole_graph_even_with_selection_only():
    g = chain()
    assert g.export_string("graphml", selection_only=True).count("<node ") == 3


def test_node_reached_twice_by_a_traversal_is_written_once():
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND ['p', 'q', 'x', 'y'] AS k CREATE (:T {id: k})")
    g.cypher("MATCH (p:T {id: 'p'}), (q:T {id: 'q'}), (x:T {id: 'x'}), (y:T {id: 'y'}) "
             "CREATE (p)-[:E]->(x), (q)-[:E]->(x), (x)-[:F]->(y), (y)-[:F]->(x)")
    sel = g.select("T").where({"id": {"in": ["p", "q"]}}).traverse("E")
    reached = g.select("T").where({"id": {"in": ["p", "q"]}}).traverse("E")
    assert reached.len() == 2  # x once under each parent
    graphml = sel.export_string("graphml")
    assert graphml.count('<node id="') == 1
    networkx.parse_graphml(graphml)
    d3 = json.loads(sel.export_string("d3"))
    assert [n["id"] for n in d3["nodes"]] == ["x"]
    assert sel.export_string("gexf").count("<node id=") == 1


# ---- D3 JSON ------------------------------------------------------------------------------


def test_empty_d3_document_and_default_format():
    g = tovlex.KnowledgeGraph()
    assert g.export_string() == EMPTY_D3
    assert g.export_string("d3") == EMPTY_D3 == g.export_string("json")


def test_d3_nodes_and_links():
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1], "title": ["Ann"], "age": [30]}), "Person", "id", "title")
    g.add_nodes(pd.DataFrame({"id": ["a1"], "title": [None]}), "T", "id", "title")
    g.add_nodes(pd.DataFrame({"id": [3], "title": ["Cy"], "f": [3.0], "inf": [math.inf]}),
                "Person", "id", "title")
    g.cypher("MATCH (a {id: 1}), (c {id: 3}) "
             "CREATE (a)-[:KNOWS {source: 5, since: 2020}]->(c)")
    with pytest.warns(UserWarning, match="'source' of 1 relationship"):
        text = g.export_string()
    assert text == g.export_string("d3") == g.export_string("json")
    lines = text.splitlines()
    assert '    {"id":1,"type":"Person","title":"Ann","age":30},' in lines
    assert '    {"id":"a1","type":"T","title":null},' in lines
    third = json.loads(lines[4].strip())
    assert third["f"] == 3 and third["inf"] is None and '"f":3,' in lines[4] + ","
    # a property named like the link's own key comes under a free name
    assert '    {"source":0,"target":2,"type":"KNOWS","source_2":5,"since":2020}' in lines
    doc = json.loads(text)
    (link,) = doc["links"]
    assert (doc["nodes"][link["source"]]["id"], doc["nodes"][link["target"]]["id"]) == (1, 3)


# ---- GEXF ---------------------------------------------------------------------------------


def test_gexf_node_label_and_edge_counter():
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, 6) AS i CREATE (:Filler {id: i})")
    g.cypher("CREATE (:Person {id: 7, title: 'Ann \"A\"'})")
    g.cypher("MATCH (a:Filler {id: 0}), (b:Filler {id: 1}), (p:Person) "
             "CREATE (p)-[:K]->(a), (p)-[:K]->(b), (a)-[:K]->(b)")
    g.cypher("MATCH (n:Filler) WHERE n.id > 1 DETACH DELETE n")
    text = g.export_string("gexf")
    lines = text.splitlines()
    at = lines.index('      <node id="7" label="Ann &quot;A&quot;">')
    assert lines[at + 1:at + 6] == [
        "        <attvalues>",
        '          <attvalue for="0" value="Person"/>',
        '          <attvalue for="1" value="Ann &quot;A&quot;"/>',
        "        </attvalues>",
        "      </node>",
    ]
    assert [line.split('"')[1] for line in lines if "<edge " in line] == ["0", "1", "2"]


def test_networkx_reads_gexf_back(tmp_path):
    g = two_types()
    path = tmp_path / "g.gexf"
    g.export(str(path))
    read = networkx.read_gexf(path)
    assert isinstance(read, networkx.DiGraph)
    nodes = {n: (d["type"], d["title"], d["label"]) for n, d in read.nodes(data=True)}
    assert sorted(nodes.values()) == [("City", "", ""), ("Person", "Ann", "Ann"),
                                      ("Person", "Bob", "Bob")]
    edges = [(nodes[s][1], nodes[t][1], d["connection_type"])
             for s, t, d in read.edges(data=True)]
    assert edges == [("Ann", "Bob", "KNOWS")]


# ---- export() formats and messages --------------------------------------------------------


@pytest.mark.parametrize("name, fmt", [
    ("x.graphml", "graphml"),
    ("x.gexf", "gexf"),
    ("x.json", "d3"),
    ("x.JSON", "graphml"),
    ("x.sqlite", "graphml"),
    ("noext", "graphml"),
    ("x", "graphml"),
])
def test_format_inferred_from_exact_ending(tmp_path, name, fmt):
    g = two_types()
    path = tmp_path / name
    g.export(str(path))
    assert path.read_text() == g.export_string(fmt)


def test_explicit_format_beats_the_ending(tmp_path):
    g = two_types()
    path = tmp_path / "x.graphml"
    g.export(str(path), format="json")
    assert path.read_text() == g.export_string("d3")


@pytest.mark.parametrize("call, message", [
    (lambda g, p: g.export(p, format="xml"),
     "Unknown export format: 'xml'. Supported: graphml, gexf, d3, json, csv, sqlite"),
    (lambda g, p: g.export(p, format="GraphML"),
     "Unknown export format: 'GraphML'. Supported: graphml, gexf, d3, json, csv, sqlite"),
    (lambda g, p: g.export_string("xml"),
     "Unknown export format: 'xml'. Supported: graphml, gexf, d3, json, sqlite"),
    (lambda g, p: g.export_string(format="csv"),
     "export_string() cannot produce 'csv': the CSV export writes two files (nodes and edges), "
     "which one string cannot carry. Use export(path, format='csv') instead."),
])
def test_refused_formats_touch_no_file(tmp_path, call, message):
    g = two_types()
    before = g.to_text()
    path = str(tmp_path / "out.graphml")
    with pytest.raises(ValueError) as info:
        call(g, path)
    assert str(info.value) == message
    assert os.listdir(tmp_path) == []
    assert g.to_text() == before


@pytest.mark.parametrize("call", [
    lambda g: g.export(5),
    lambda g: g.export("x.graphml", format=1),
    lambda g: g.export("x.graphml", selection_only="yes"),
    lambda g: g.export_string(selection_only=1),
])
def test_argument_types(call):
    with pytest.raises(TypeError):
        call(tovlex.KnowledgeGraph())


def test_export_replaces_a_file_and_leaves_no_temporary(tmp_path):
    g = two_types()
    path = tmp_path / "g.graphml"
    path.write_text("old content that is longer than nothing")
    g.export(str(path))
    assert path.read_text() == g.export_string("graphml")
    assert os.listdir(tmp_path) == ["g.graphml"]


def test_export_into_missing_directory_is_an_os_error(tmp_path):
    with pytest.raises(OSError):
        two_types().export(str(tmp_path / "missing" / "g.graphml"))


def test_exports_change_nothing(tmp_path):
    g = chain()
    sel = g.select("T").where({"id": "a"})
    before = (g.to_text(), sel.len())
    for fmt in ("graphml", "gexf", "d3"):
        sel.export_string(fmt)
        sel.export(str(tmp_path / f"x.{fmt}"), format=fmt)
    assert (g.to_text(), sel.len()) == before


# ---- to_text ------------------------------------------------------------------------------

TWO_TYPES_TEXT = (
    "# City (1 node(s))\n"
    "  osl | \n"
    "\n"
    "# Person (2 node(s))\n"
    "  1 | Ann | age=30\n"
    "  2 | Bob\n"
    "\n"
    "# edges (1)\n"
    "  (1)-[KNOWS]->(2) {since=2020}\n"
)


def test_to_text_two_types_and_after_save_and_reload(tmp_path):
    g = two_types()
    assert g.to_text() == TWO_TYPES_TEXT
    path = str(tmp_path / "g.tvx")
    g.save(path)
    assert tovlex.load(path).to_text() == TWO_TYPES_TEXT


def test_to_text_orderings_and_hidden_keys():
    g = tovlex.KnowledgeGraph()
    assert g.to_text() == ""
    g.cypher("UNWIND [2, 10, 1] AS i CREATE (:N {id: i, since: i, updated_at: 1, git_sha: 'x', "
             "modified_by: 'me', x: 3.0, t: datetime('2024-03-05T14:07:09')})")
    g.cypher("MATCH (a:N {id: 1}), (b:N {id: 2}) CREATE (a)-[:B]->(b), (a)-[:A {git_sha: 'x'}]->(b)")
    assert g.to_text() == (
        "# N (3 node(s))\n"
        "  1 |  | since=1, t=2024-03-05 14:07:09, x=3\n"
        "  10 |  | since=10, t=2024-03-05 14:07:09, x=3\n"
        "  2 |  | since=2, t=2024-03-05 14:07:09, x=3\n"
        "\n"
        "# edges (2)\n"
        "  (1)-[A]->(2)\n"
        "  (1)-[B]->(2)\n"
    )


def test_to_text_ignores_the_selection():
    g = chain()
    assert g.select("T").where({"id": "a"}).to_text() == g.to_text()


def test_to_text_is_independent_of_insertion_order():
    a = tovlex.KnowledgeGraph()
    a.cypher("CREATE (:P {id: 1, title: 'a'}), (:P {id: 2, title: 'b'}), (:Q {id: 3, title: 'c'})")
    a.cypher("MATCH (x {id: 1}), (y {id: 3}) CREATE (x)-[:R]->(y)")
    b = tovlex.KnowledgeGraph()
    b.cypher("CREATE (:Q {id: 3, title: 'c'}), (:P {id: 2, title: 'b'}), (:P {id: 1, title: 'a'})")
    b.cypher("MATCH (x {id: 1}), (y {id: 3}) CREATE (x)-[:R]->(y)")
    assert a.to_text() == b.to_text()


# ---- disk graphs --------------------------------------------------------------------------


def test_disk_graph_exports_like_its_memory_twin():
    memory = two_types()
    disk = two_types()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        disk.enable_disk_mode()
    for fmt in ("graphml", "gexf", "d3"):
        assert disk.export_string(fmt) == memory.export_string(fmt)
    assert disk.to_text() == memory.to_text()


CHILD_WRITE = r"""
import resource, signal, sys
import tovlex
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
g = tovlex.KnowledgeGraph()
g.cypher("UNWIND range(1, 2000) AS i CREATE (:T {id: i, title: 'node number ' + toString(i)})")
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
try:
    g.export(sys.argv[1])
except OSError as e:
    print("OSError")
"""


def test_failed_write_keeps_the_earlier_export(tmp_path):
    # The file size limit makes the write fail half-way; the file at the path must be the old
    # one, whole, and no temporary file may be left beside it.
    import subprocess
    import sys
    path = tmp_path / "g.graphml"
    path.write_text("earlier export")
    out = subprocess.run([sys.executable, "-c", CHILD_WRITE, str(path)],
                         capture_output=True, text=True, timeout=120)
    assert out.stdout.strip() == "OSError", out.stderr
    assert path.read_text() == "earlier export"
    assert os.listdir(tmp_path) == ["g.graphml"]


# A write that fails says what was being written and then the system's own reason, once: a
# missing directory is not a missing file.
@pytest.mark.parametrize("name, fmt, written", [
    ("nodir/sub/p.graphml", None, "nodir/sub/p.graphml"),
    ("nodir/p.json", None, "nodir/p.json"),
    ("nodir/p.gexf", "gexf", "nodir/p.gexf"),
    ("nodir/p.sql", None, "nodir/p.sql"),
    ("nodir/p.csv", None, "nodir/p_nodes.csv"),
])
def test_a_missing_directory_is_named_as_the_system_names_it(tmp_path, name, fmt, written):
    g = two_types()
    path = str(tmp_path / name)
    with pytest.raises(OSError) as failure:
        g.export(path, format=fmt)
    assert str(failure.value) == (
        f"Failed to write {tmp_path / written}: No such file or directory")
    assert not (tmp_path / "nodir").exists()


def test_a_directory_in_the_place_of_the_file_is_named_once(tmp_path):
    (tmp_path / "out.graphml").mkdir()
    with pytest.raises(OSError) as failure:
        two_types().export(str(tmp_path / "out.graphml"))
    assert str(failure.value) == f"Failed to write {tmp_path / 'out.graphml'}: Is a directory"
