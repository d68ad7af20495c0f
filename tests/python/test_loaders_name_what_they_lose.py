"""Loaders that would drop or merge what they read without a word: a header naming a column
twice, a row longer than its header, a sub-node's parent column without a parent, ids of two
kinds that lookups take as one, rows of one frame that join the same two nodes. Each keeps the
data, or refuses naming what it refuses, or warns naming it."""

import json
import subprocess
import sys
import textwrap
import warnings

import pandas as pd
import pytest

import tovlex

STORAGES = ["memory", "mapped", "disk"]


def storage_kw(tmp_path, storage):
    if storage == "disk":
        return {"storage": "disk", "path": str(tmp_path / "graph")}
    if storage == "mapped":
        return {"storage": "mapped"}
    return {}


def new_graph(tmp_path, storage):
    return tovlex.KnowledgeGraph(**storage_kw(tmp_path, storage))


def blueprint(tmp_path, monkeypatch, inputs, nodes, storage="memory", stream=False, **extra):
    for name, text in inputs.items():
        (tmp_path / name).write_text(text)
    (tmp_path / "bp.json").write_text(json.dumps({"nodes": nodes, **extra}))
    if stream:
        monkeypatch.setenv("TOVLEX_BLUEPRINT_STREAMING_THRESHOLD_MB", "0")
        monkeypatch.setenv("TOVLEX_BLUEPRINT_NODE_CHUNK_SIZE", "2")
        monkeypatch.setenv("TOVLEX_BLUEPRINT_JUNCTION_CHUNK_SIZE", "2")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        g = tovlex.from_blueprint(str(tmp_path / "bp.json"), **storage_kw(tmp_path, storage))
    return g, [str(w.message) for w in caught]


def refusal(tmp_path, monkeypatch, inputs, nodes, storage="memory", stream=False, **extra):
    with pytest.raises(ValueError) as info:
        blueprint(tmp_path, monkeypatch, inputs, nodes, storage, stream, **extra)
    return str(info.value)


def rows(g, query):
    return g.cypher(query).to_list()


# ---- a header that names a column twice ----------------------------------------------------

REPEATED = "id,name,name\n1,a,b\n2,c,d\n"
REPEATED_SAID = ("CSV header d.csv: column 'name' appears more than once in the CSV header — "
                 "rename one of them")


@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("storage", STORAGES)
def test_a_header_naming_a_column_twice_is_refused(tmp_path, monkeypatch, storage, stream):
    message = refusal(tmp_path, monkeypatch, {"d.csv": REPEATED},
                      {"D": {"csv": "d.csv", "pk": "id"}}, storage, stream)
    assert message == "[D] " + REPEATED_SAID


def test_a_delimited_input_naming_a_column_twice_is_refused(tmp_path, monkeypatch):
    spec = {"format": "delimited", "path": "d.csv", "delimiter": ","}
    message = refusal(tmp_path, monkeypatch, {"d.csv": REPEATED}, {"D": {"file": "d", "pk": "id"}},
                      files={"d": spec})
    assert message == ("[D] delimited header d.csv: column 'name' appears more than once in the "
                       "delimited header — rename one of them")


def test_a_sheet_naming_a_column_twice_is_refused(tmp_path, monkeypatch):
    import openpyxl
    book = openpyxl.Workbook()
    for row in (["id", "name", "name"], [1, "a", "b"], [2, "c", "d"]):
        book.active.append(row)
    book.save(tmp_path / "d.xlsx")
    message = refusal(tmp_path, monkeypatch, {}, {"D": {"file": "d", "pk": "id"}},
                      files={"d": {"format": "xlsx", "path": "d.xlsx"}})
    assert message == ("[D] xlsx d.xlsx sheet 'Sheet' row 1: column 'name' appears more than "
                       "once in the header row — rename one of them")


def test_a_large_input_naming_a_column_twice_is_refused_whole_and_streamed(tmp_path, monkeypatch):
    # Over 4 MiB without a quote the file is read in pieces side by side, whole or in chunks.
    text = "id,name,name\n" + "".join(f"{i},a{i},b{i}\n" for i in range(400000))
    assert len(text) > 4 << 20
    for stream in (False, True):
        assert refusal(tmp_path, monkeypatch, {"d.csv": text}, {"D": {"csv": "d.csv", "pk": "id"}},
                       stream=stream) == "[D] " + REPEATED_SAID


def test_empty_names_of_trailing_delimiters_still_load(tmp_path, monkeypatch):
    # A header ending in delimiters names no column twice; its empty cells hold nothing.
    g, said = blueprint(tmp_path, monkeypatch, {"t.csv": "id,name,,\n1,a,,\n2,b,,\n"},
                        {"T": {"csv": "t.csv", "pk": "id", "title": "name"}})
    assert rows(g, "MATCH (n:T) RETURN n.title AS t ORDER BY t") == [{"t": "a"}, {"t": "b"}]
    assert said == []


def test_load_csv_with_headers_refuses_a_column_named_twice(tmp_path):
    (tmp_path / "d.csv").write_text(REPEATED)
    g = tovlex.KnowledgeGraph()
    path = str(tmp_path / "d.csv")
    for query in ("LOAD CSV WITH HEADERS FROM $p AS r RETURN r",
                  "LOAD CSV WITH HEADERS FROM $p AS r RETURN count(*) AS n",
                  "LOAD CSV WITH HEADERS FROM $p AS r CREATE (:D {name: r.name})"):
        with pytest.raises(Exception) as info:
            g.cypher(query, params={"p": path})
        assert (f"LOAD CSV header of {path}: column 'name' appears more than once in the CSV "
                "header — rename one of them") in str(info.value)
    assert rows(g, "MATCH (n:D) RETURN count(n) AS n") == [{"n": 0}]
    # Without headers every field is kept in the row's list.
    assert g.cypher("LOAD CSV FROM $p AS r RETURN r", params={"p": path}).to_list() == [
        {"r": ["id", "name", "name"]}, {"r": ["1", "a", "b"]}, {"r": ["2", "c", "d"]}]


# ---- a row longer than its header ----------------------------------------------------------

LONG = "id,name\n1,Smith, Jr.\n2,Ann\n"
LONG_SAID = ("CSV row r.csv: data row 1: found record with 3 fields, but the header has 2 — quote "
             "a field that holds the delimiter, or name the extra column in the header")


@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("storage", STORAGES)
def test_a_row_longer_than_its_header_is_refused_naming_the_row(tmp_path, monkeypatch, storage,
                                                                stream):
    message = refusal(tmp_path, monkeypatch, {"r.csv": LONG},
                      {"R": {"csv": "r.csv", "pk": "id", "title": "name"}}, storage, stream)
    assert message == "[R] " + LONG_SAID


@pytest.mark.parametrize("text, want", [
    ('id,name\n1,"Smith, Jr."\n2,Ann\n', ["Ann", "Smith, Jr."]),
    ("id,name\n1,Smith,\n2,Ann,,\n", ["Ann", "Smith"]),
], ids=["quoted", "trailing empty fields"])
def test_rows_that_lose_nothing_still_load(tmp_path, monkeypatch, text, want):
    g, said = blueprint(tmp_path, monkeypatch, {"r.csv": text},
                        {"R": {"csv": "r.csv", "pk": "id", "title": "name"}})
    assert [r["t"] for r in rows(g, "MATCH (n:R) RETURN n.title AS t ORDER BY t")] == want
    assert said == []


def test_a_long_row_of_a_delimited_input_is_refused(tmp_path, monkeypatch):
    message = refusal(tmp_path, monkeypatch, {"r.txt": "id;name\n1;a\n2;b;c\n"},
                      {"R": {"file": "r", "pk": "id"}},
                      files={"r": {"format": "delimited", "path": "r.txt", "delimiter": ";"}})
    assert message == ("[R] delimited row r.txt: data row 2: found record with 3 fields, but the "
                       "header has 2 — quote a field that holds the delimiter, or name the extra "
                       "column in the header")


def test_a_long_row_of_a_large_input_is_named_by_its_row_whole_and_streamed(tmp_path, monkeypatch):
    # Over 4 MiB without a quote the rows are cut side by side: the first long row in row order
    # is named, as a read record by record names it.
    lines = ["id,name,score"] + [f"{i},n{i},{i % 7}" for i in range(300000)]
    lines[250001] += ",x"
    lines[280001] += ",y"
    text = "\n".join(lines) + "\n"
    assert len(text) > 4 << 20
    said = ("[R] CSV row r.csv: data row 250001: found record with 4 fields, but the header has 3 "
            "— quote a field that holds the delimiter, or name the extra column in the header")
    for stream in (False, True):
        assert refusal(tmp_path, monkeypatch, {"r.csv": text}, {"R": {"csv": "r.csv", "pk": "id"}},
                       stream=stream) == said


def test_load_csv_with_headers_refuses_a_row_longer_than_its_header(tmp_path):
    (tmp_path / "r.csv").write_text(LONG)
    path = str(tmp_path / "r.csv")
    g = tovlex.KnowledgeGraph()
    for query in ("LOAD CSV WITH HEADERS FROM $p AS r RETURN r.name AS name",
                  "LOAD CSV WITH HEADERS FROM $p AS r RETURN count(*) AS n",
                  "LOAD CSV WITH HEADERS FROM $p AS r CREATE (:R {name: r.name})"):
        with pytest.raises(Exception) as info:
            g.cypher(query, params={"p": path})
        assert (f"LOAD CSV failed reading {path} at row 1: found record with 3 fields, but the "
                "header has 2 — quote a field that holds the field terminator, or name the extra "
                "column in the header") in str(info.value)
    assert rows(g, "MATCH (n:R) RETURN count(n) AS n") == [{"n": 0}]
    (tmp_path / "ok.csv").write_text('id,name\n1,"Smith, Jr."\n2,Ann,\n')
    assert g.cypher("LOAD CSV WITH HEADERS FROM $p AS r RETURN r.name AS name",
                    params={"p": str(tmp_path / "ok.csv")}).to_list() == [
        {"name": "Smith, Jr."}, {"name": "Ann"}]


# ---- a sub-node's parent column without a parent -------------------------------------------

ORDERS = {"order.csv": "oid,x\n1,a\n2,b\n", "line.csv": "lid,order_id\n10,1\n11,2\n12,1\n"}


@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("parent", [None, "Order"], ids=["nesting names the parent", "declared"])
def test_a_sub_node_links_to_the_type_it_nests_under(tmp_path, monkeypatch, storage, stream,
                                                     parent):
    line = {"csv": "line.csv", "pk": "lid", "parent_fk": "order_id"}
    if parent:
        line["parent"] = parent
    g, said = blueprint(tmp_path, monkeypatch, ORDERS, {"Order": {
        "csv": "order.csv", "pk": "oid", "sub_nodes": {"Line": line}}}, storage, stream)
    assert rows(g, "MATCH (l:Line)-[r]->(o:Order) RETURN l.id AS l, type(r) AS t, o.id AS o "
                   "ORDER BY l") == [{"l": 10, "t": "OF_ORDER", "o": 1},
                                     {"l": 11, "t": "OF_ORDER", "o": 2},
                                     {"l": 12, "t": "OF_ORDER", "o": 1}]
    assert all("order_id" not in r["p"] for r in rows(g, "MATCH (l:Line) RETURN properties(l) AS p"))
    assert [w for w in said if "parent" in w or "order_id" in w] == []


def test_a_parent_column_without_any_parent_is_refused_naming_parent(tmp_path, monkeypatch):
    message = refusal(tmp_path, monkeypatch, ORDERS, {
        "Order": {"csv": "order.csv", "pk": "oid"},
        "Line": {"csv": "line.csv", "pk": "lid", "parent_fk": "order_id"}})
    assert message == (
        "node 'Line': 'parent_fk' is 'order_id' but no 'parent' names the type its ids point at — "
        "add \"parent\": \"<type>\" (or declare 'Line' under that type's 'sub_nodes'), or drop "
        "'parent_fk' to load 'order_id' as a property")


# ---- ids of two kinds that lookups take as one ---------------------------------------------

# The second Station 105 by another road than the frame's integer column.
SECOND_105 = {
    "cypher integer": lambda g: g.cypher("CREATE (:Station {id: 105, name: 'Central again'})"),
    "cypher float": lambda g: g.cypher("CREATE (:Station {id: 105.0, name: 'Central again'})"),
}


def stations(g, second):
    g.add_nodes(pd.DataFrame({"id": [105, 7], "name": ["Central", "x"]}), "Station", "id", "name")
    SECOND_105[second](g)


def duplicate_names(g):
    return sorted(r["n"] for r in rows(
        g, "CALL duplicate_id({type: 'Station'}) YIELD node RETURN node.name AS n"))


@pytest.mark.parametrize("second", list(SECOND_105))
@pytest.mark.parametrize("storage", ["memory", "mapped"])
def test_duplicate_ids_of_two_kinds_are_seen_by_every_check(tmp_path, storage, second):
    g = new_graph(tmp_path, storage)
    stations(g, second)
    found = rows(g, "MATCH (s:Station {id: 105}) RETURN s.name AS n ORDER BY n")
    assert [r["n"] for r in found] == ["Central", "Central again"]
    assert duplicate_names(g) == ["Central", "Central again"]
    path = str(tmp_path / "s.tvx")
    g.save(path)
    assert duplicate_names(tovlex.load(path)) == ["Central", "Central again"]
    with pytest.raises(Exception) as info:
        tovlex.open(path)
    assert "duplicate logical node identity in type 'Station' with id 105" in str(info.value)


def test_distinct_ids_of_two_kinds_are_no_duplicates(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [105, 7]}), "Station", "id")
    g.cypher("CREATE (:Station {id: 105.5}), (:Station {id: '105'}), (:Station {id: 8})")
    assert duplicate_names(g) == []
    path = str(tmp_path / "s.tvx")
    g.save(path)
    tovlex.open(path)


@pytest.mark.parametrize("second", list(SECOND_105))
def test_a_disk_graph_sees_its_duplicate_ids_of_two_kinds(tmp_path, second):
    g = new_graph(tmp_path, "disk")
    stations(g, second)
    found = rows(g, "MATCH (s:Station {id: 105}) RETURN s.name AS n ORDER BY n")
    assert [r["n"] for r in found] == ["Central", "Central again"]
    assert duplicate_names(g) == ["Central", "Central again"]


LOAD_WARNING = r"""
import sys, pandas as pd, tovlex
path, kind = sys.argv[1], sys.argv[2]
g = tovlex.KnowledgeGraph()
g.add_nodes(pd.DataFrame({"id": [105, 7], "name": ["Central", "x"]}), "Station", "id", "name")
g.cypher("CREATE (:Station {id: %s, name: 'Central again'})" % kind)
g.save(path)
h = tovlex.load(path)
print(h.cypher("MATCH (s:Station {id: 105}) RETURN count(*) AS n").to_list()[0]["n"])
"""


@pytest.mark.parametrize("kind", ["105", "105.0", "106"])
def test_the_load_warning_counts_duplicates_of_two_kinds(tmp_path, kind):
    # In a child process: the warning is printed for the first few builds of a process only.
    done = subprocess.run([sys.executable, "-c", LOAD_WARNING, str(tmp_path / "s.tvx"), kind],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    warned = [line for line in done.stderr.splitlines() if "duplicate id(s)" in line]
    if kind == "106":
        assert done.stdout.split() == ["1"] and warned == []
    else:
        assert done.stdout.split() == ["2"]
        assert warned == ["warning: 1 duplicate id(s) on type 'Station' — `MATCH (n {id: …})` "
                          "returns every node holding the id, and a durable graph refuses them. "
                          "ids must be unique; use MERGE or dedupe the input."]


# ---- rows of one load that join the same two nodes -----------------------------------------

def merged_warning(label, rows_merged, pairs):
    where = ""
    if pairs:
        where = (" (pairs " if len(pairs) > 1 else " (pair ") + ", ".join(pairs) + ")"
    return (f"{label}: {rows_merged} row(s) join two nodes that an earlier row joins with the same "
            "relationship type, so they were merged into that row's relationship under the "
            f"conflict handling{where}; give such rows another relationship type, or aggregate "
            "them first, to keep them apart.")


FRAMES = {
    "one pair twice": (
        {"s": [1, 1, 2], "t": [2, 2, 3], "c": ["Red", "Blue", "Red"], "w": [2.0, 3.5, 4.0]},
        1, ["1 -> 2"]),
    "two pairs, one three times": (
        {"s": [1, 2, 1, 3, 1, 3], "t": [2, 3, 2, 1, 2, 1], "c": list("abcdef"),
         "w": [1.0] * 6}, 3, ["1 -> 2", "3 -> 1"]),
    "no pair twice": ({"s": [1, 2, 2], "t": [2, 1, 3], "c": list("abc"), "w": [1.0] * 3}, 0, []),
}


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("case", list(FRAMES))
def test_add_relationships_names_rows_merged_into_an_earlier_row(tmp_path, storage, case):
    data, merged, pairs = FRAMES[case]
    g = new_graph(tmp_path, storage)
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3]}), "N", "id")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        report = g.add_relationships(pd.DataFrame(data), "R", "N", "s", "N", "t")
    said = [str(w.message) for w in caught]
    assert report["connections_created"] + report["connections_updated"] == len(data["s"])
    assert report["connections_updated"] == merged
    assert said == ([merged_warning("add_relationships('R')", merged, pairs)] if merged else [])
    # A second load of the same pairs updates the relationships it finds: no rows of it repeat.
    if not merged:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            g.add_relationships(pd.DataFrame(data), "R", "N", "s", "N", "t")
        assert [str(w.message) for w in caught] == []


def test_many_repeated_pairs_are_named_first_ten_and_counted(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": list(range(30))}), "N", "id")
    src = list(range(12)) * 2
    tgt = [i + 1 for i in range(12)] * 2
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        g.add_relationships(pd.DataFrame({"s": src, "t": tgt}), "R", "N", "s", "N", "t")
    named = [f"{i} -> {i + 1}" for i in range(10)]
    text = merged_warning("add_relationships('R')", 12, named)
    assert [str(w.message) for w in caught] == [text.replace(
        f"{named[-1]})", f"{named[-1]} and 2 more)")]


def test_text_ids_and_query_mode_name_their_pairs(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": ["a", "b"]}), "N", "id")
    g.cypher("CREATE (:Src {id: 1, to: 'b'}), (:Src {id: 2, to: 'b'})")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        g.add_relationships(pd.DataFrame({"s": ["a", "a"], "t": ["b", "b"]}), "R", "N", "s",
                            "N", "t")
        g.add_relationships(None, "Q", "N", "s", "N", "t",
                            query="MATCH (x:Src) RETURN 'a' AS s, x.to AS t")
    assert [str(w.message) for w in caught] == [
        merged_warning("add_relationships('R')", 1, ["'a' -> 'b'"]),
        merged_warning("add_relationships('Q')", 1, ["'a' -> 'b'"])]


@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("storage", STORAGES)
def test_a_blueprint_junction_table_names_rows_merged_into_an_earlier_row(tmp_path, monkeypatch,
                                                                          storage, stream):
    files = {"p.csv": "id\n1\n2\n3\n",
             "j.csv": "a,b,colour,w\n1,2,Red,2.0\n1,2,Blue,3.5\n2,3,Red,4.0\n"}
    g, said = blueprint(tmp_path, monkeypatch, files, {"P": {
        "csv": "p.csv", "pk": "id", "connections": {"junction_edges": {"LINK": {
            "csv": "j.csv", "source_fk": "a", "target": "P", "target_fk": "b",
            "properties": ["colour", "w"]}}}}}, storage, stream)
    assert rows(g, "MATCH ()-[r:LINK]->() RETURN count(r) AS n") == [{"n": 2}]
    assert [w for w in said if "row(s) join" in w] == [
        merged_warning("[P] -[LINK]-> P", 1, ["1 -> 2"])]


@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
def test_a_blueprint_foreign_key_table_names_rows_merged_into_an_earlier_row(
        tmp_path, monkeypatch, stream):
    files = {"c.csv": "id\n1\n2\n", "o.csv": "oid,cust\n7,1\n7,1\n8,2\n"}
    g, said = blueprint(tmp_path, monkeypatch, files, {
        "C": {"csv": "c.csv", "pk": "id"},
        "O": {"csv": "o.csv", "pk": "oid", "connections": {"fk_edges": {
            "BY": {"target": "C", "fk": "cust"}}}}}, stream=stream)
    assert rows(g, "MATCH ()-[r:BY]->() RETURN count(r) AS n") == [{"n": 2}]
    assert merged_warning("[O] -[BY]-> C", 1, ["7 -> 1"]) in said
