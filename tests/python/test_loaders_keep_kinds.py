"""Loaders that would change what a cell holds: integers past the 64-bit range, spreadsheet
cells of a date-time, a time of day or a text of digits, an `id` column beside another key,
records merged or dropped, filters whose operator or column is not known. Each keeps what was
written, or refuses naming it, or warns naming it with a count."""

import json
import subprocess

import pandas as pd
import pytest

import tovlex
from console_scripts import installed_console_script
from test_loaders_name_what_they_lose import (STORAGES, blueprint, merged_warning, rows,
                                              storage_kw)
from test_loaders_name_what_they_lose_more import caught, merged_ids_warning


STREAMS = pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])


# ---- integers past the 64-bit range ---------------------------------------------------------

WIDE = ["12345678901234567890", "12345678901234567891", "-92233720368547758090",
        "22345678901234567891"]


def wide_said(label, column, count, row, sample):
    return (f"{label}: column '{column}' holds {count} integer(s) past the 64-bit range, which a "
            "number column cannot keep exactly, so the column was loaded as text and keeps their "
            f"digits. First at row {row}: '{sample}'. Declare its type (\"float\") to load it as "
            "numbers instead.")


@STREAMS
@pytest.mark.parametrize("storage", STORAGES)
def test_integers_past_64_bits_keep_their_digits_as_distinct_keys(tmp_path, monkeypatch,
                                                                  storage, stream):
    node_csv = "id,v\n" + "".join(f"{k},{n}\n" for n, k in enumerate(WIDE))
    node_csv += "5,99999999999999999999\n"
    # The order table's `big` holds one integer past 64 bits, in its third row: a streamed build
    # reads it in the second chunk, after the kinds were settled.
    order_csv = "oid,cust,qty,big\n" + "".join(
        f"{n},{k},{n},{WIDE[3] if n == 2 else n}\n" for n, k in enumerate(WIDE))
    link_csv = f"a,b,w\n{WIDE[0]},{WIDE[1]},{WIDE[2]}\n{WIDE[1]},{WIDE[3]},3\n"
    g, said = blueprint(tmp_path, monkeypatch, {"d.csv": node_csv, "o.csv": order_csv,
                                                "j.csv": link_csv}, {
        "D": {"csv": "d.csv", "pk": "id", "connections": {"junction_edges": {"LINK": {
            "csv": "j.csv", "source_fk": "a", "target": "D", "target_fk": "b",
            "properties": ["w"]}}}},
        "O": {"csv": "o.csv", "pk": "oid", "connections": {"fk_edges": {
            "BY": {"target": "D", "fk": "cust", "properties": ["big"]}}}}}, storage, stream)
    assert [w for w in said if "repeats" in w or "earlier row" in w] == []
    assert rows(g, "MATCH (n:D) RETURN n.id AS id ORDER BY n.v") == [
        {"id": k} for k in WIDE] + [{"id": "5"}]
    assert rows(g, "MATCH (n:D {id: '5'}) RETURN n.v AS v") == [{"v": "99999999999999999999"}]
    assert rows(g, "MATCH (o:O)-[r:BY]->(d:D) RETURN o.oid AS o, d.id AS d, r.big AS big "
                   "ORDER BY o") == [
        {"o": n, "d": k, "big": WIDE[3] if n == 2 else str(n)} for n, k in enumerate(WIDE)]
    assert rows(g, "MATCH (a)-[r:LINK]->(b) RETURN a.id AS a, b.id AS b, r.w AS w ORDER BY a") == [
        {"a": WIDE[0], "b": WIDE[1], "w": WIDE[2]}, {"a": WIDE[1], "b": WIDE[3], "w": "3"}]
    assert wide_said("node 'D'", "id", 4, 1, WIDE[0]) in said
    assert wide_said("node 'D'", "v", 1, 5, "99999999999999999999") in said
    assert wide_said("junction 'LINK' (node 'D')", "w", 1, 1, WIDE[2]) in said
    assert wide_said("node 'O'", "big", 1, 3, WIDE[3]) in said
    assert wide_said("fk_edge 'BY' (node 'O')", "big", 1, 3, WIDE[3]) in said


@pytest.mark.parametrize("cells, kind", [
    (["9223372036854775807", "-9223372036854775808"], int),   # the range's own ends
    (["1.5", "1e30"], float),                                   # floats stay floats
    (["0009223372036854775807"], int),                          # leading zeros, in range
])
def test_numbers_inside_the_range_keep_their_kind(tmp_path, monkeypatch, cells, kind):
    text = "id,v\n" + "".join(f"{n},{c}\n" for n, c in enumerate(cells))
    g, said = blueprint(tmp_path, monkeypatch, {"d.csv": text}, {"D": {"csv": "d.csv", "pk": "id"}})
    assert said == []
    assert [type(r["v"]) for r in rows(g, "MATCH (n:D) RETURN n.v AS v")] == [kind] * len(cells)


def test_load_csv_keeps_the_digits_of_wide_integers(tmp_path):
    (tmp_path / "d.csv").write_text("id\n" + "\n".join(WIDE) + "\n")
    g = tovlex.KnowledgeGraph()
    got = rows(g, f"LOAD CSV WITH HEADERS FROM 'file://{tmp_path}/d.csv' AS r "
                  "CREATE (n:D {id: r.id}) RETURN count(*) AS n")
    assert got == [{"n": 4}]
    assert sorted(r["id"] for r in rows(g, "MATCH (n:D) RETURN n.id AS id")) == sorted(WIDE)


def test_frames_of_wide_integers_keep_their_digits_or_are_refused():
    g = tovlex.KnowledgeGraph()
    big = [2**70, 2**70 + 1]
    _, said = caught(lambda: g.add_nodes(pd.DataFrame({"id": big}), "P", "id"))
    assert sorted(r["id"] for r in rows(g, "MATCH (n:P) RETURN n.id AS id")) == [str(b) for b in big]
    assert any("'id'" in w for w in said)
    with pytest.raises(ValueError, match="'uint64' for column 'id'"):
        g.add_nodes(pd.DataFrame({"id": pd.Series([2**64 - 1], dtype="uint64")}), "Q", "id")


# ---- a column named `id` beside another key column ------------------------------------------

def hidden_id_said(field):
    return (f"The data has an 'id' column and names '{field}' as the id field: 'id' reads a "
            f"node's id ('{field}') in every query, so the 'id' column would be stored where "
            "nothing reads it. Name 'id' as the id field, or rename or drop the 'id' column (to "
            "keep it as a property, rename it). Nothing was written.")


PRODUCTS = "sku,label,id\nA-1,Anvil,7\nB-2,Bolt,8\nC-3,Cog,9\n"


@STREAMS
@pytest.mark.parametrize("storage", STORAGES)
def test_a_blueprint_id_column_beside_another_key_is_refused(tmp_path, monkeypatch, capfd,
                                                             storage, stream):
    spec = {"Product": {"csv": "p.csv", "pk": "sku", "title": "label"}}
    if stream:
        # A chunked build reports a node type it refuses and goes on with the others.
        g, _ = blueprint(tmp_path, monkeypatch, {"p.csv": PRODUCTS}, spec, storage, stream)
        assert rows(g, "MATCH (n) RETURN count(n) AS n") == [{"n": 0}]
        assert hidden_id_said("sku") in capfd.readouterr().err
        return
    with pytest.raises(ValueError) as info:
        blueprint(tmp_path, monkeypatch, {"p.csv": PRODUCTS}, spec, storage, stream)
    assert hidden_id_said("sku") in str(info.value)


def test_a_blueprint_id_column_left_out_or_used_as_the_key_loads(tmp_path, monkeypatch):
    g, said = blueprint(tmp_path, monkeypatch, {"p.csv": PRODUCTS}, {
        "Product": {"csv": "p.csv", "pk": "sku", "title": "label", "skipped": ["id"]},
        "Item": {"csv": "p.csv", "pk": "id", "title": "label"}})
    assert rows(g, "MATCH (p:Product {id: 'B-2'}) RETURN p.title AS t") == [{"t": "Bolt"}]
    assert rows(g, "MATCH (p:Item {id: 8}) RETURN p.sku AS s") == [{"s": "B-2"}]


FRAME = pd.DataFrame({"sku": ["A-1", "B-2"], "label": ["Anvil", "Bolt"], "id": [7, 8]})


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("road", ["add_nodes", "add_nodes_bulk", "from_records_native"])
def test_an_id_column_beside_another_id_field_is_refused(tmp_path, storage, road):
    g = tovlex.KnowledgeGraph(**storage_kw(tmp_path, storage))
    with pytest.raises((ValueError, tovlex.ArgumentError)) as info:
        if road == "add_nodes":
            g.add_nodes(FRAME, "Product", "sku", "label")
        elif road == "add_nodes_bulk":
            g.add_nodes_bulk([{"node_type": "Product", "unique_id_field": "sku",
                               "node_title_field": "label", "data": FRAME}])
        else:
            records = FRAME.to_dict("records")
            tovlex.from_records_native(json.dumps({"nodes": [{
                "type": "Product", "id_field": "sku", "title_field": "label",
                "records": records}]}), **storage_kw(tmp_path / "records", storage))
    assert hidden_id_said("sku") in str(info.value)
    assert rows(g, "MATCH (n) RETURN count(n) AS n") == [{"n": 0}]


# ---- spreadsheet cells of a date-time, a time of day, a text of digits ----------------------

def workbook(path, table):
    import openpyxl
    book = openpyxl.Workbook()
    for row in table:
        book.active.append(row)
    book.save(path)


@STREAMS
@pytest.mark.parametrize("storage", STORAGES)
def test_sheet_cells_keep_their_kind(tmp_path, monkeypatch, storage, stream):
    from datetime import date, datetime, time
    workbook(tmp_path / "d.xlsx", [
        ["key", "at", "clock", "code", "day", "mixed", "n"],
        ["01", datetime(2024, 1, 2, 3, 4, 5), time(3, 4, 5), "007", date(2024, 1, 2), 7, 1],
        ["02", datetime(2024, 1, 3), time(12, 30, 0, 250000), "0123", date(2024, 1, 3), "0123", 2],
    ])
    g, said = blueprint(tmp_path, monkeypatch, {}, {"D": {"file": "d", "pk": "key"}}, storage,
                        stream, files={"d": {"format": "xlsx", "path": "d.xlsx"}})
    got = rows(g, "MATCH (n:D) RETURN n.id AS key, n.at AS at, n.clock AS clock, n.code AS code, "
                  "n.day AS day, n.mixed AS mixed, n.n AS n ORDER BY key")
    assert got == [
        {"key": "01", "at": datetime(2024, 1, 2, 3, 4, 5), "clock": "03:04:05", "code": "007",
         "day": date(2024, 1, 2), "mixed": "7", "n": 1},
        {"key": "02", "at": datetime(2024, 1, 3), "clock": "12:30:00.250", "code": "0123",
         "day": date(2024, 1, 3), "mixed": "0123", "n": 2}]
    assert [w for w in said if "column" in w] == []
    # A date column stays a date, not a date-time at midnight.
    assert rows(g, "MATCH (n:D {id: '01'}) RETURN n.day = date('2024-01-02') AS same") == [
        {"same": True}]


# ---- booleans among numbers ------------------------------------------------------------------

@STREAMS
@pytest.mark.parametrize("road", ["node", "fk_edge", "junction"])
def test_a_column_of_booleans_and_numbers_keeps_its_texts(tmp_path, monkeypatch, stream, road):
    # As a number column it would lose every true and false, as a boolean column every number:
    # whole or streamed, the column is text.
    cells = ["true", "1", "false", "2"]
    node_csv = "id,b,to\n" + "".join(f"{n},{c},{n}\n" for n, c in enumerate(cells))
    link_csv = "a,z,b\n" + "".join(f"{n},{n},{c}\n" for n, c in enumerate(cells))
    spec = {"csv": "d.csv", "pk": "id", "connections": {
        "fk_edges": {"TO": {"target": "D", "fk": "to", "properties": ["b"]}},
        "junction_edges": {"J": {"csv": "j.csv", "source_fk": "a", "target": "D",
                                 "target_fk": "z", "properties": ["b"]}}}}
    g, said = blueprint(tmp_path, monkeypatch, {"d.csv": node_csv, "j.csv": link_csv},
                        {"D": spec}, "memory", stream)
    query = {"node": "MATCH (n:D) RETURN n.id AS k, n.b AS b",
             "fk_edge": "MATCH (n:D)-[r:TO]->() RETURN n.id AS k, r.b AS b",
             "junction": "MATCH (n:D)-[r:J]->() RETURN n.id AS k, r.b AS b"}[road]
    assert [r["b"] for r in sorted(rows(g, query), key=lambda r: r["k"])] == cells
    assert [w for w in said if "cannot be read" in w] == []


# ---- a node filter whose operator or column is not known ------------------------------------

PEOPLE = "id,age\n1,12\n2,30\n3,45\n"
FILTERS = {
    "unknown operator": ({"age": {"gte": 18}}, 3, [
        "node 'P': filter on column 'age' has the unknown operator 'gte'; it was not applied, so "
        "it keeps every row. Use one of =, !=, <, >, <=, >=."]),
    "missing column": ({"agee": {">=": 18}}, 3, [
        "node 'P': filter names column 'agee', which the input does not have (its columns: "
        "'id', 'age'); the condition was not applied, so it keeps every row. Name one of the "
        "input's columns."]),
    "known operator beside an unknown one": ({"age": {">=": 18, "lt": 40}}, 2, [
        "node 'P': filter on column 'age' has the unknown operator 'lt'; it was not applied, so "
        "it keeps every row. Use one of =, !=, <, >, <=, >=."]),
    "sound filter": ({"age": {">=": 18}}, 2, []),
}


@STREAMS
@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("case", list(FILTERS))
@pytest.mark.parametrize("fk", [False, True], ids=["nodes", "with fk edges"])
def test_a_filter_that_cannot_be_read_is_named(tmp_path, monkeypatch, storage, stream, case, fk):
    # The filter of a specification holds for its foreign-key edges too, and is named once.
    condition, kept, want = FILTERS[case]
    spec = {"csv": "p.csv", "pk": "id", "filter": condition}
    if fk:
        spec["connections"] = {"fk_edges": {"SELF": {"target": "P", "fk": "id"}}}
    g, said = blueprint(tmp_path, monkeypatch, {"p.csv": PEOPLE}, {"P": spec}, storage, stream)
    assert rows(g, "MATCH (n:P) RETURN count(n) AS n") == [{"n": kept}]
    assert rows(g, "MATCH ()-[r:SELF]->() RETURN count(r) AS n") == [{"n": kept if fk else 0}]
    assert [w for w in said if "filter" in w] == want


# ---- records merged, dropped or skipped ------------------------------------------------------

def records_graph(tmp_path, storage, policy=None):
    document = {
        "nodes": [{"type": "P", "id_field": "id", "records": [
            {"id": 1, "name": "a"}, {"id": 2, "name": "b"}, {"id": 1, "name": "c"},
            {"name": "no id"}]}],
        "connections": [{"type": "R", "source_type": "P", "source_id_field": "s",
                         "target_type": "P", "target_id_field": "t", "records": [
                             {"s": 1, "t": 2, "w": 1}, {"s": 1, "t": 2, "w": 2},
                             {"s": 2, "t": 9, "w": 3}]}]}
    if policy:
        document["on_missing_endpoint"] = policy
    return caught(lambda: tovlex.from_records_native(json.dumps(document),
                                                     **storage_kw(tmp_path, storage)))


NODES_SAID = [
    "from_records: nodes[0] ('P'): 1 of 4 rows skipped. Skipped 1 rows: null values in ID field "
    "'id'",
    merged_ids_warning("from_records: nodes[0] ('P')", 1, ["1"])]


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("policy", [None, "drop"])
def test_from_records_names_records_merged_or_dropped(tmp_path, storage, policy):
    g, said = records_graph(tmp_path, storage, policy)
    label = "from_records: connections[0] ('R')"
    if policy is None:  # the missing endpoint is made as a stub
        edges_said = [merged_warning(label, 1, ["1 -> 2"]),
                      f"{label}: 1 stub node(s) vivified for missing endpoints \u2014 call "
                      "purge_provisional() to drop any left unpromoted."]
    else:
        edges_said = [f"{label}: 1 record(s) dropped: an endpoint they name does not exist "
                      "(on_missing_endpoint 'drop').", merged_warning(label, 1, [])]
    assert said == NODES_SAID + edges_said
    assert rows(g, "MATCH (p:P) WHERE p.id IN [1, 2] RETURN p.id AS id, p.name AS name "
                   "ORDER BY id") == [{"id": 1, "name": "c"}, {"id": 2, "name": "b"}]


def test_from_records_of_distinct_records_says_nothing(tmp_path):
    document = {"nodes": [{"type": "P", "id_field": "id", "records": [{"id": 1}, {"id": 2}]}],
                "connections": [{"type": "R", "source_type": "P", "source_id_field": "s",
                                 "target_type": "P", "target_id_field": "t",
                                 "records": [{"s": 1, "t": 2}, {"s": 2, "t": 1}]}]}
    _, said = caught(lambda: tovlex.from_records_native(json.dumps(document)))
    assert said == []


def skipped_pairs_warning(label, rows_skipped, pairs):
    where = (" (pairs " if len(pairs) > 1 else " (pair ") + ", ".join(pairs) + ")"
    return (f"{label}: {rows_skipped} row(s) join two nodes that an earlier row joins with the "
            "same relationship type, so they were skipped under conflict_handling 'skip', "
            f"leaving that row's relationship as it was{where}; give such rows another "
            "relationship type, or aggregate them first, to keep them.")


@pytest.mark.parametrize("storage", STORAGES)
def test_add_relationships_skip_counts_and_names_what_it_skipped(tmp_path, storage):
    g = tovlex.KnowledgeGraph(**storage_kw(tmp_path, storage))
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3]}), "N", "id")
    frame = pd.DataFrame({"s": [1, 1, 1, 2], "t": [2, 2, 2, 3], "w": [1, 2, 3, 4]})
    report, said = caught(lambda: g.add_relationships(frame, "R", "N", "s", "N", "t",
                                                      conflict_handling="skip"))
    assert (report["connections_created"], report["connections_updated"],
            report["connections_skipped"]) == (2, 0, 2)
    assert said == ["add_relationships('R'): 2 of 4 rows skipped.",
                    skipped_pairs_warning("add_relationships('R')", 2, ["1 -> 2"])]
    assert rows(g, "MATCH ()-[r:R]->() RETURN r.w AS w ORDER BY w") == [{"w": 1}, {"w": 4}]
    # A second load finds the relationships stored: it leaves them and counts the rows skipped.
    report, said = caught(lambda: g.add_relationships(frame.iloc[[0, 3]], "R", "N", "s", "N", "t",
                                                      conflict_handling="skip"))
    assert (report["connections_created"], report["connections_skipped"]) == (0, 2)
    assert said == ["add_relationships('R'): 2 of 2 rows skipped."]


@pytest.mark.parametrize("storage", STORAGES)
def test_add_nodes_sum_says_the_nodes_were_updated_not_summed(tmp_path, storage):
    g = tovlex.KnowledgeGraph(**storage_kw(tmp_path, storage))
    g.add_nodes(pd.DataFrame({"id": [1, 2], "stock": [10, 20]}), "P", "id")
    report, said = caught(lambda: g.add_nodes(pd.DataFrame({"id": [1, 3], "stock": [5, 7]}),
                                              "P", "id", conflict_handling="sum"))
    assert (report["nodes_created"], report["nodes_updated"]) == (1, 1)
    assert rows(g, "MATCH (p:P {id: 1}) RETURN p.stock AS s") == [{"s": 5}]
    assert said == ["add_nodes('P'): conflict_handling 'sum' updated 1 node(s) as 'update' "
                    "does: a node's properties take the row's values, they are not summed "
                    "('sum' adds up the properties of relationships only)."]


# ---- the diff of two graph files -------------------------------------------------------------

DIFFS = {
    "a number and its text": ("age: 30", "age: '30'",
                              ['- (P {id: 1}) {age: 30, title: "A"}',
                               '+ (P {id: 1}) {age: "30", title: "A"}']),
    "a boolean and its text": ("ok: true", "ok: 'true'",
                               ['- (P {id: 1}) {ok: true, title: "A"}',
                                '+ (P {id: 1}) {ok: "true", title: "A"}']),
    "an integer and a float": ("w: 2", "w: 2.0",
                               ['- (P {id: 1}) {title: "A", w: 2}',
                                '+ (P {id: 1}) {title: "A", w: 2.0}']),
    "a text with a line feed": ("v: 'x'", "v: 'x\\n  2 | fake | v=1'",
                                ['- (P {id: 1}) {title: "A", v: "x"}',
                                 '+ (P {id: 1}) {title: "A", v: "x\\n  2 | fake | v=1"}']),
    "the same graph": ("v: 'a\\nb'", "v: 'a\\nb'", []),
}
STATEMENTS = {
    "an id and its text": ("CREATE (:P {id: 1, title: 'A'})", "CREATE (:P {id: '1', title: 'A'})",
                           ['- (P {id: 1}) {title: "A"}', '+ (P {id: "1"}) {title: "A"}']),
    "a secondary label": ("CREATE (:P {id: 1, title: 'A'})",
                          "CREATE (n:P {id: 1, title: 'A'}) SET n:Admin",
                          ['- (P {id: 1}) {title: "A"}', '+ (P {id: 1}) :Admin {title: "A"}']),
    "a relationship's property kind": (
        "CREATE (:P {id: 1, title: 'A'})-[:K {w: 1}]->(:P {id: 2, title: 'B'})",
        "CREATE (:P {id: 1, title: 'A'})-[:K {w: '1'}]->(:P {id: 2, title: 'B'})",
        ['- (P {id: 1})-[:K {w: 1}]->(P {id: 2})', '+ (P {id: 1})-[:K {w: "1"}]->(P {id: 2})']),
}
for _case, (_a, _b, _want) in list(DIFFS.items()):
    DIFFS[_case] = (f"CREATE (:P {{id: 1, title: 'A', {_a}}})",
                    f"CREATE (:P {{id: 1, title: 'A', {_b}}})", _want)
DIFFS.update(STATEMENTS)


@pytest.mark.parametrize("case", list(DIFFS))
def test_the_diff_names_each_changed_element_unambiguously(tmp_path, case):
    first, second, want = DIFFS[case]
    for name, statement in (("a.tvx", first), ("b.tvx", second)):
        g = tovlex.KnowledgeGraph()
        g.cypher(statement)
        g.save(str(tmp_path / name))
    done = subprocess.run([installed_console_script("tovlex"), "diff", str(tmp_path / "a.tvx"), str(tmp_path / "b.tvx")],
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.splitlines() == want


def test_extend_sum_says_the_nodes_were_updated_not_summed():
    g, other = tovlex.KnowledgeGraph(), tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1], "stock": [10]}), "P", "id")
    other.add_nodes(pd.DataFrame({"id": [1], "stock": [5]}), "P", "id")
    report, said = caught(lambda: g.extend(other, conflict_handling="sum"))
    assert rows(g, "MATCH (p:P) RETURN p.stock AS s") == [{"s": 5}]
    text = ("extend('P'): conflict_handling 'sum' updated 1 node(s) as 'update' does: a node's "
            "properties take the row's values, they are not summed ('sum' adds up the properties "
            "of relationships only).")
    # Warned as add_nodes warns it, and named in the report.
    assert report["errors"] == [text] and said == [text]
    report, said = caught(lambda: g.extend(other, conflict_handling="update"))
    assert "errors" not in report and said == []
