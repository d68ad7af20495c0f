"""More loaders that would drop or merge what they read without a word: rows of one node frame
that give the same id, sheet cells under a blank header cell, CSV cells under an empty header
name an earlier column has too, and the compute steps' own CSV reads. Each keeps the data, or
refuses naming what it refuses, or warns naming it."""

import json
import os
import warnings

import pandas as pd
import pytest

import tovlex
from test_loaders_name_what_they_lose import STORAGES, refusal, rows, storage_kw


def caught(call):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        result = call()
    return result, [str(w.message) for w in seen]


def blueprint(tmp_path, monkeypatch, inputs, nodes, storage="memory", stream=False, **extra):
    for name, text in inputs.items():
        (tmp_path / name).write_text(text)
    (tmp_path / "bp.json").write_text(json.dumps({"nodes": nodes, **extra}))
    if stream:
        monkeypatch.setenv("TOVLEX_BLUEPRINT_STREAMING_THRESHOLD_MB", "0")
        monkeypatch.setenv("TOVLEX_BLUEPRINT_NODE_CHUNK_SIZE", "2")
    return caught(lambda: tovlex.from_blueprint(str(tmp_path / "bp.json"),
                                                **storage_kw(tmp_path, storage)))


# ---- rows of one node frame that give the same id -----------------------------------------

def merged_ids_warning(label, merged, ids):
    where = ""
    if ids:
        where = (" (ids " if len(ids) > 1 else " (id ") + ", ".join(ids) + ")"
    return (f"{label}: {merged} row(s) give an id that an earlier row gives, so they were "
            f"merged into that row's node under the conflict handling{where}; give each row its "
            "own id, or aggregate them first, to keep them apart.")


NODE_FRAMES = {
    "one id twice": ({"id": [1, 1, 2], "name": ["a", "b", "c"]}, 1, ["1"]),
    "text ids, one three times": ({"id": ["x", "y", "x", "z", "x", "y"], "name": list("abcdef")},
                                  3, ["'x'", "'y'"]),
    "no id twice": ({"id": [3, 1, 2], "name": list("abc")}, 0, []),
}


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("case", list(NODE_FRAMES))
def test_add_nodes_names_rows_merged_into_an_earlier_row(tmp_path, storage, case):
    data, merged, ids = NODE_FRAMES[case]
    g = tovlex.KnowledgeGraph(**storage_kw(tmp_path, storage))
    report, said = caught(lambda: g.add_nodes(pd.DataFrame(data), "P", "id", "name"))
    distinct = len(set(data["id"]))
    assert (report["nodes_created"], report["nodes_updated"]) == (distinct, merged)
    assert said == ([merged_ids_warning("add_nodes('P')", merged, ids)] if merged else [])
    assert rows(g, "MATCH (n:P) RETURN count(n) AS n") == [{"n": distinct}]
    # A second load of distinct ids updates the nodes it finds: no row of it repeats another.
    again = {"id": sorted(set(data["id"])), "name": ["z"] * distinct}
    report, said = caught(lambda: g.add_nodes(pd.DataFrame(again), "P", "id", "name"))
    assert report["nodes_updated"] == distinct and said == []


def test_rows_repeating_an_id_stored_before_are_named_too(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2]}), "P", "id")
    report, said = caught(lambda: g.add_nodes(
        pd.DataFrame({"id": [2, 1, 2, 3], "w": [1, 2, 3, 4]}), "P", "id"))
    assert (report["nodes_created"], report["nodes_updated"]) == (1, 3)
    assert said == [merged_ids_warning("add_nodes('P')", 1, ["2"])]


def test_many_repeated_ids_are_named_first_ten_and_counted():
    g = tovlex.KnowledgeGraph()
    ids = list(range(12)) * 2
    _, said = caught(lambda: g.add_nodes(pd.DataFrame({"id": ids}), "P", "id"))
    named = [str(i) for i in range(10)]
    text = merged_ids_warning("add_nodes('P')", 12, named)
    assert said == [text.replace("9)", "9 and 2 more)")]


def test_add_nodes_bulk_names_rows_merged_into_an_earlier_row():
    g = tovlex.KnowledgeGraph()
    frame = pd.DataFrame({"id": [1, 1], "name": ["a", "b"]})
    _, said = caught(lambda: g.add_nodes_bulk([{"node_type": "P", "unique_id_field": "id",
                                                "node_title_field": "name", "data": frame}]))
    assert said == [merged_ids_warning("add_nodes_bulk('P')", 1, ["1"])]


def test_a_time_series_frame_repeats_its_ids_by_design():
    g = tovlex.KnowledgeGraph()
    frame = pd.DataFrame({"id": [1, 1, 2], "year": [2020, 2021, 2020], "v": [1.0, 2.0, 3.0]})
    _, said = caught(lambda: g.add_nodes(frame, "S", "id",
                                         timeseries={"time": "year", "channels": ["v"]}))
    assert [w for w in said if "earlier row" in w] == []


# ---- sheet cells under a blank header cell --------------------------------------------------

def sheet(tmp_path, table):
    import openpyxl
    book = openpyxl.Workbook()
    for row in table:
        book.active.append(row)
    book.save(tmp_path / "d.xlsx")


SHEETS = {
    "blank between names": ([["id", None, "name"], [1, None, "a"], [2, "x", "b"]], "B", 2, 3),
    "blank past the last name": ([["id", "name"], [1, "a", 7]], "C", 3, 2),
    "blank of spaces": ([["id", "  ", "name"], [1, "x", "a"]], "B", 2, 2),
}


@pytest.mark.parametrize("case", list(SHEETS))
def test_a_sheet_cell_under_a_blank_header_cell_is_refused(tmp_path, monkeypatch, case):
    table, letter, position, row = SHEETS[case]
    sheet(tmp_path, table)
    message = refusal(tmp_path, monkeypatch, {}, {"D": {"file": "d", "pk": "id"}},
                      files={"d": {"format": "xlsx", "path": "d.xlsx"}})
    assert message == (f"[D] xlsx d.xlsx sheet 'Sheet' row {row}: column {letter} (position "
                       f"{position}) holds a value, but its header cell in row 1 is blank — name "
                       "the column in the header row, or clear its cells")


@pytest.mark.parametrize("storage", STORAGES)
def test_a_sheet_with_blank_header_cells_over_empty_cells_still_loads(tmp_path, monkeypatch,
                                                                       storage):
    sheet(tmp_path, [["id", None, "name", None], [1, None, "a"], [2, "", "b", None]])
    g, said = blueprint(tmp_path, monkeypatch, {}, {"D": {"file": "d", "pk": "id",
                                                          "title": "name"}}, storage,
                        files={"d": {"format": "xlsx", "path": "d.xlsx"}})
    assert rows(g, "MATCH (n:D) RETURN n.id AS i, n.title AS t ORDER BY i") == [
        {"i": 1, "t": "a"}, {"i": 2, "t": "b"}]
    assert said == []


# A workbook written by openpyxl holds its formulas without calculated values: the cells read
# as empty, and the build names the column and how many there are.
@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("storage", STORAGES)
def test_formula_cells_without_a_calculated_value_are_named(tmp_path, monkeypatch, storage,
                                                             stream):
    sheet(tmp_path, [["id", "name", "double", "half", "note"],
                     [1, "a", "=A2*2", "=A2/2", "x"],
                     [2, "b", "=A3*2", 5, "=B3"],
                     [3, "c", "=A4*2", 6, None]])
    g, said = blueprint(tmp_path, monkeypatch, {}, {"D": {"file": "d", "pk": "id",
                                                          "title": "name"}}, storage, stream,
                        files={"d": {"format": "xlsx", "path": "d.xlsx"}})
    assert rows(g, "MATCH (n:D) RETURN n.id AS i, n.double AS d, n.half AS h ORDER BY i") == [
        {"i": 1, "d": None, "h": None}, {"i": 2, "d": None, "h": 5}, {"i": 3, "d": None, "h": 6}]
    formula = sorted(w for w in said if "formula" in w)
    assert formula == [
        "xlsx d.xlsx sheet 'Sheet' column 'double': 3 formula cells (first C2) have no "
        "calculated value, so they are read as empty; open and save the workbook in a "
        "spreadsheet program to store the values",
        "xlsx d.xlsx sheet 'Sheet' column 'half': 1 formula cell (first D2) has no "
        "calculated value, so it is read as empty; open and save the workbook in a spreadsheet "
        "program to store the values",
        "xlsx d.xlsx sheet 'Sheet' column 'note': 1 formula cell (first E3) has no "
        "calculated value, so it is read as empty; open and save the workbook in a spreadsheet "
        "program to store the values"], said


# ---- CSV cells under an empty header name an earlier column has too ------------------------

UNNAMED = "id,name,,\n1,a,,\n2,b,,z\n"


def unnamed_said(kind, file, row, column):
    return (f"{kind} row {file}: data row {row}: found a value in column {column}, whose name in "
            "the header is empty as an earlier column's is — name the column in the header, or "
            "leave its cells empty")


@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("storage", STORAGES)
def test_a_cell_under_a_repeated_empty_name_is_refused_naming_its_place(tmp_path, monkeypatch,
                                                                        storage, stream):
    message = refusal(tmp_path, monkeypatch, {"e.csv": UNNAMED},
                      {"E": {"csv": "e.csv", "pk": "id", "title": "name"}}, storage, stream)
    assert message == "[E] " + unnamed_said("CSV", "e.csv", 2, 4)


def test_a_delimited_cell_under_a_repeated_empty_name_is_refused(tmp_path, monkeypatch):
    message = refusal(tmp_path, monkeypatch, {"e.txt": "id;;name;\n1;;a;q\n"},
                      {"E": {"file": "e", "pk": "id"}},
                      files={"e": {"format": "delimited", "path": "e.txt", "delimiter": ";"}})
    assert message == "[E] " + unnamed_said("delimited", "e.txt", 1, 4)


def test_a_large_input_names_its_cell_under_a_repeated_empty_name(tmp_path, monkeypatch):
    # Over 4 MiB without a quote the rows are cut side by side, whole or in chunks.
    lines = ["id,name,,"] + [f"{i},n{i},," for i in range(300000)]
    lines[250001] = "250000,n,,x"
    text = "\n".join(lines) + "\n"
    assert len(text) > 4 << 20
    for stream in (False, True):
        assert refusal(tmp_path, monkeypatch, {"e.csv": text},
                       {"E": {"csv": "e.csv", "pk": "id"}}, stream=stream) == (
            "[E] " + unnamed_said("CSV", "e.csv", 250001, 4))


@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
def test_empty_names_over_empty_cells_and_one_named_empty_column_still_load(
        tmp_path, monkeypatch, stream):
    # The first column of the empty name keeps its cells; the later ones hold nothing.
    g, said = blueprint(tmp_path, monkeypatch, {"e.csv": "id,,name,,\n1,x,a,,\n2,,b,,\n"},
                        {"E": {"csv": "e.csv", "pk": "id", "title": "name"}}, stream=stream)
    assert rows(g, "MATCH (n:E) RETURN n.id AS i, n.title AS t, properties(n)[''] AS e "
                   "ORDER BY i") == [{"i": 1, "t": "a", "e": "x"}, {"i": 2, "t": "b", "e": None}]
    assert said == []


# ---- the compute steps' own CSV reads -------------------------------------------------------

SALES_TWICE = "id,region,amount,amount\n1,east,1,5\n2,west,2.5,6\n"
STEPS = {
    "aggregate": {"op": "aggregate", "from": "Sale", "group_by": ["region"], "into": "RS",
                  "agg": {"t": "sum(amount)"}},
    "filter": {"op": "filter", "from": "Sale", "where": "amount > 1", "into": "Big"},
    "derive": {"op": "derive", "from": "Sale", "set": {"d": "amount"}},
}


@pytest.mark.parametrize("step", list(STEPS))
def test_a_compute_step_refuses_a_source_naming_a_column_twice(tmp_path, monkeypatch, step):
    message = refusal(tmp_path, monkeypatch, {"sales.csv": SALES_TWICE},
                      {"Sale": {"csv": "sales.csv", "pk": "id"}}, compute=[STEPS[step]])
    assert message.startswith(f"compute[0] ({step}): ")
    assert message.endswith("column 'amount' appears more than once in the CSV header — rename "
                            "one of them")
    # Refused before the step wrote anything.
    assert not (tmp_path / "computed").exists() or os.listdir(tmp_path / "computed") == []


@pytest.mark.parametrize("step", list(STEPS))
def test_a_compute_step_refuses_a_source_row_longer_than_its_header(tmp_path, monkeypatch, step):
    message = refusal(tmp_path, monkeypatch, {"sales.csv": "id,region,amount\n1,east,1,9\n"},
                      {"Sale": {"csv": "sales.csv", "pk": "id"}}, compute=[STEPS[step]])
    assert message.startswith(f"compute[0] ({step}): ")
    assert "4" in message and "3" in message
