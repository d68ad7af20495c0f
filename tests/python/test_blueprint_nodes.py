"""Nodes from blueprint inputs: the node build in memory and in chunks, row filters, auto ids,
time series and geometry."""

import json
import math
import warnings

import pytest

from tovlex import tovlex as native


def write(tmp_path, name, text):
    (tmp_path / name).write_text(text)


def build(tmp_path, doc, **kw):
    p = tmp_path / "bp.json"
    p.write_text(json.dumps(doc))
    return native.from_blueprint_native(str(p), **kw)[0]


def rows(g, query):
    return g.cypher(query).to_list()


def streamed(monkeypatch, chunk="2"):
    monkeypatch.setenv("TOVLEX_BLUEPRINT_STREAMING_THRESHOLD_MB", "0")
    monkeypatch.setenv("TOVLEX_BLUEPRINT_NODE_CHUNK_SIZE", chunk)


def test_three_people_report(tmp_path, capfd):
    write(tmp_path, "p.csv", "id,name\n1,Ann\n2,Bob\n3,Cy\n")
    g = build(tmp_path, {"nodes": {"Person": {"csv": "p.csv", "title": "name"}}}, verbose=True)
    assert capfd.readouterr().out == (
        "Loading blueprint...\n  Person: 3 nodes\nLoaded 3 nodes (1 types), 0 edges (0 types)\n")
    assert rows(g, "MATCH (p:Person) RETURN p.id AS id, p.title AS t ORDER BY id") == [
        {"id": 1, "t": "Ann"}, {"id": 2, "t": "Bob"}, {"id": 3, "t": "Cy"}]


PEOPLE = "name,age,score,member\nAnn,34,1.5,true\nBob,17,2,false\nCy,,x,true\nDi,18,2.5,\nEd,70,3,true\n"
PEOPLE_BP = {"nodes": {"P": {"csv": "p.csv", "pk": "auto", "title": "name"}}}
PEOPLE_QUERY = ("MATCH (p:P) RETURN p.id AS id, p.title AS name, p.age AS age, "
                "p.score AS score, p.member AS member ORDER BY id")


def test_streamed_build_matches_prepared(tmp_path, monkeypatch):
    write(tmp_path, "p.csv", PEOPLE)
    prepared = rows(build(tmp_path, PEOPLE_BP), PEOPLE_QUERY)
    assert [r["id"] for r in prepared] == [1, 2, 3, 4, 5]
    # The text cell "x" in a later chunk makes score a text column over the whole input.
    assert [r["score"] for r in prepared] == ["1.5", "2", "x", "2.5", "3"]
    streamed(monkeypatch)
    with pytest.warns(UserWarning) as caught:
        chunked = build(tmp_path, PEOPLE_BP)
    assert rows(chunked, PEOPLE_QUERY) == prepared
    assert [str(w.message) for w in caught] == [
        "node 'P': 4 column(s) have no declared type (name, age, score, member), so the loader "
        "read the input twice — once to infer them over every row, once to load. Declaring "
        "them keeps the type stable and skips the extra pass."]


QUOTED = ("\ufeffid,name,note,n\r\n1,Ann,\"two\r\nlines\",1\r\n\r\n"
          "2,\"B,\"\"ob\"\"\",,2\r\n3,Cy,\"\",3.5\r\n4,Di,plain,\r\n5,Ed,\"end\n\",x")
QUOTED_QUERY = ("MATCH (p:Q) RETURN p.id AS id, p.title AS name, p.note AS note, p.n AS n "
                "ORDER BY id")


@pytest.mark.parametrize("chunk", ["1", "2", "3", "100"])
def test_quoted_lines_and_late_text_read_alike_in_every_chunking(tmp_path, monkeypatch, chunk):
    # A byte-order mark, CRLF line ends, a blank line, quoted line breaks and doubled quotes;
    # the last row's "x" makes n a text column however the rows are cut into chunks.
    (tmp_path / "q.csv").write_bytes(QUOTED.encode())
    doc = {"nodes": {"Q": {"csv": "q.csv", "title": "name"}}}
    prepared = rows(build(tmp_path, doc), QUOTED_QUERY)
    assert prepared == [
        {"id": 1, "name": "Ann", "note": "two\r\nlines", "n": "1"},
        {"id": 2, "name": 'B,"ob"', "note": None, "n": "2"},
        {"id": 3, "name": "Cy", "note": None, "n": "3.5"},
        {"id": 4, "name": "Di", "note": "plain", "n": None},
        {"id": 5, "name": "Ed", "note": "end\n", "n": "x"}]
    streamed(monkeypatch, chunk)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert rows(build(tmp_path, doc), QUOTED_QUERY) == prepared


def test_streamed_single_chunk_reads_once(tmp_path, monkeypatch, recwarn):
    write(tmp_path, "p.csv", PEOPLE)
    streamed(monkeypatch, "100")
    g = build(tmp_path, PEOPLE_BP)
    assert len(rows(g, "MATCH (p:P) RETURN p")) == 5
    assert [str(w.message) for w in recwarn] == []


@pytest.mark.parametrize("stream", [False, True])
def test_filter_and_auto_ids_number_the_kept_rows(tmp_path, monkeypatch, stream):
    write(tmp_path, "p.csv", PEOPLE)
    if stream:
        streamed(monkeypatch)
    doc = {"nodes": {"P": {"csv": "p.csv", "pk": "auto", "title": "name",
                           "properties": {"name": "string", "age": "int", "score": "string",
                                          "member": "bool"},
                           "filter": {"age": {">=": 18}}}}}
    assert [(r["id"], r["name"]) for r in rows(build(tmp_path, doc), PEOPLE_QUERY)] == [
        (1, "Ann"), (2, "Di"), (3, "Ed")]


@pytest.mark.parametrize("condition, kept", [
    ("Ann", ["Ann"]),
    ({"!=": 17}, ["Ann", "Cy", "Di", "Ed"]),          # a missing age is not 17
    ({">": 17, "<": 70}, ["Ann", "Di"]),
    (None, ["Cy"]),                                    # null keeps the missing cells
    ([1], []),                                         # arrays equal nothing
    ({"in": [1]}, ["Ann", "Bob", "Cy", "Di", "Ed"]),   # unknown operators are ignored
])
def test_filter_conditions(tmp_path, condition, kept):
    write(tmp_path, "p.csv", PEOPLE)
    column = "name" if condition == "Ann" else "age"
    doc = {"nodes": {"P": {"csv": "p.csv", "pk": "name", "filter": {column: condition}}}}
    assert [r["n"] for r in rows(build(tmp_path, doc), "MATCH (p:P) RETURN p.id AS n ORDER BY n")] == kept


def test_a_missing_input_stops_the_build_and_nothing_is_built(tmp_path, capfd):
    write(tmp_path, "p.csv", "id\n1\n")
    with pytest.raises(ValueError) as info:
        build(tmp_path, {"nodes": {"Gone": {"csv": "missing.csv"}, "P": {"csv": "p.csv"}}},
              verbose=True)
    assert str(info.value) == "[Gone] CSV open missing.csv: No such file or directory"
    captured = capfd.readouterr()
    assert "P: 1 nodes" not in captured.out


# ---- time series --------------------------------------------------------------------------------

SERIES = "id,y,m,rain\n1,2021,2,5\n1,2020,12,3\n1,2021,0,99\n2,2021,1,7\n1,,3,8\n"


def series_bp(time_key, **extra):
    ts = {"time_key": time_key, "channels": {"rain": "rain"}, **extra}
    return {"nodes": {"S": {"csv": "s.csv", "timeseries": ts}}}


def test_series_of_year_and_month(tmp_path):
    write(tmp_path, "s.csv", SERIES)
    with pytest.warns(UserWarning) as caught:
        g = build(tmp_path, series_bp({"year": "y", "month": "m"}, units={"rain": "mm"}))
    # The month-0 row is a total and makes no point; the row without a year is reported.
    assert g.timeseries(1) == {"keys": ["2020-12-01", "2021-02-01"], "channels": {"rain": [3.0, 5.0]}}
    assert g.timeseries(2) == {"keys": ["2021-01-01"], "channels": {"rain": [7.0]}}
    assert g.timeseries_config("S") == {"resolution": "month", "channels": ["rain"],
                                        "units": {"rain": "mm"}}
    assert [str(w.message) for w in caught] == [
        "node 'S': 1 timeseries row(s) have no readable time in 'y' and were left out of the "
        "series (first at row 5)."]
    assert rows(g, "MATCH (s:S) RETURN count(s) AS n") == [{"n": 2}]


@pytest.mark.parametrize("time_key, message", [
    ({"month": "m"}, "timeseries time_key has 'month' but is missing a higher-level component"),
    ({"week": "w"}, "timeseries time_key must contain at least 'year'"),
])
def test_time_key_errors(tmp_path, capfd, time_key, message):
    write(tmp_path, "s.csv", SERIES)
    g = build(tmp_path, series_bp(time_key))
    assert capfd.readouterr().err == f"error: {message}\n"
    assert rows(g, "MATCH (s:S) RETURN count(s) AS n") == [{"n": 0}]


def test_unknown_resolution_and_midnight_rows(tmp_path, capfd):
    write(tmp_path, "s.csv", "id,y,m,d,h,rain\n1,2021,1,2,0,4\n1,2021,1,1,13,2\n")
    build(tmp_path, series_bp({"year": "y"}, resolution="Month"))
    assert capfd.readouterr().err == (
        "error: Unknown timeseries resolution 'Month'. Expected: year, month, or day\n")
    # An hour of 0 is midnight, not a total: the row stays.
    g = build(tmp_path, series_bp({"year": "y", "month": "m", "day": "d", "hour": "h"}))
    assert g.timeseries(1)["keys"] == ["2021-01-01", "2021-01-02"]
    assert g.timeseries_config("S")["resolution"] == "day"


@pytest.mark.parametrize("text, message", [
    ("id,y,m,rain\n1,2021,13,1\n", "Invalid date: 2021-13-1"),
    ("id,when,rain\n1,2021-02-30,1\n", "Invalid date: 2021-2-30 out of range"),
])
def test_impossible_dates_end_the_build(tmp_path, text, message):
    write(tmp_path, "s.csv", text)
    key = {"year": "y", "month": "m"} if ",y," in text else "when"
    with pytest.raises(ValueError, match=f"^{message}$"):
        build(tmp_path, series_bp(key))


def test_padded_and_float_ids_keep_their_series(tmp_path, recwarn):
    # The nodes are keyed by the typed id (7, 8); the series must find them by it too.
    write(tmp_path, "s.csv", "id,when,rain\n 7,2021-1,1\n 7,2020-5,2\n8.0,2021-3,3\n")
    g = build(tmp_path, series_bp("when"))
    assert g.timeseries(7) == {"keys": ["2020-05-01", "2021-01-01"], "channels": {"rain": [2.0, 1.0]}}
    assert g.timeseries(8)["keys"] == ["2021-03-01"]
    assert [str(w.message) for w in recwarn] == []


# ---- geometry -----------------------------------------------------------------------------------

SHAPES = [
    ({"type": "Point", "coordinates": [10.5, 59.9]}, (59.9, 10.5), "POINT(10.5 59.9)"),
    ({"type": "Feature", "properties": {},
      "geometry": {"type": "LineString", "coordinates": [[0, 0], [2, 0]]}}, (0, 1), None),
    ({"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [1, 1], [0, 1], [0, 0]]]}, (0.5, 0.5),
     "POLYGON((0 0,1 0,1 1,0 1,0 0))"),
    ({"type": "GeometryCollection", "geometries": [
        {"type": "Point", "coordinates": [100, 100]},
        {"type": "Polygon", "coordinates": [[[0, 0], [2, 0], [2, 2], [0, 2], [0, 0]]]}]}, (1, 1), None),
    # No area: the length-weighted centre of the exterior ring's segments.
    ({"type": "Polygon", "coordinates": [[[0, 0], [3, 0], [1, 0], [0, 0]]]}, (0, 1.5), None),
    ({"type": "FeatureCollection", "features": []}, None, None),
    ({"type": "Feature", "geometry": None}, None, None),
    # An empty shape still has its WKT, but no centroid.
    ({"type": "MultiPoint", "coordinates": []}, None, "MULTIPOINT EMPTY"),
]


def shape_csv(tmp_path, cells):
    lines = ["id,lat,lon,_geometry"]
    for i, (geo, lat, lon) in enumerate(cells, 1):
        text = geo if isinstance(geo, str) else json.dumps(geo)
        lines.append(f'{i},{lat},{lon},"{text.replace(chr(34), chr(34) * 2)}"')
    write(tmp_path, "g.csv", "\n".join(lines) + "\n")


def test_geometry_centroids_and_wkt(tmp_path):
    shape_csv(tmp_path, [(geo, "", "") for geo, _, _ in SHAPES] + [("not json", 1.5, 2.5)])
    doc = {"nodes": {"G": {"csv": "g.csv", "properties": {
        "lat": "location.lat", "lon": "location.lon", "shape": "geometry"}}}}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        g = build(tmp_path, doc)
    # The feature collection and the text that is no JSON; a feature without a geometry and
    # an empty shape are no problem.
    assert [str(w.message) for w in caught] == [
        "node 'G': 2 '_geometry' cells (the first in row 6) hold no GeoJSON geometry or feature "
        "this build can read; their shapes are left empty"]
    got = rows(g, "MATCH (n:G) RETURN n.id AS id, n.lat AS lat, n.lon AS lon, n.shape AS wkt "
                  "ORDER BY id")
    for (geo, centroid, wkt), row in zip(SHAPES, got):
        if centroid is None:
            assert (row["lat"], row["lon"], row["wkt"]) == (None, None, wkt), geo
        else:
            assert math.isclose(row["lat"], centroid[0], abs_tol=1e-12), geo
            assert math.isclose(row["lon"], centroid[1], abs_tol=1e-12), geo
            if wkt:
                assert row["wkt"] == wkt
    # A row without a usable shape keeps the coordinates its own cells hold.
    assert (got[-1]["lat"], got[-1]["lon"]) == (1.5, 2.5)
    assert g.spatial("G") == {"location": ("lat", "lon"), "geometry": "shape"}
    # The WKT written reads back through the query language.
    assert rows(g, "MATCH (n:G {id: 3}) RETURN centroid(n.shape) IS NOT NULL AS ok") == [{"ok": True}]


def test_only_latitude_declared_has_no_location(tmp_path):
    shape_csv(tmp_path, [(SHAPES[0][0], "", "")])
    g = build(tmp_path, {"nodes": {"G": {"csv": "g.csv", "properties": {"lat": "location.lat"}}}})
    assert g.spatial("G") == {}
    assert rows(g, "MATCH (n:G) RETURN n.lat AS lat") == [{"lat": 59.9}]


def test_a_latin1_tab_file_reads_and_a_wrong_encoding_stops_the_build(tmp_path):
    (tmp_path / "t.tsv").write_bytes(b"id\tname\n1\tCaf\xe9\n")
    doc = {"files": {"t": {"format": "delimited", "path": "t.tsv", "delimiter": "\t",
                           "encoding": "latin-1"}},
           "nodes": {"T": {"file": "t", "title": "name"}}}
    g = build(tmp_path, doc)
    assert rows(g, "MATCH (n:T) RETURN n.title AS t") == [{"t": "Café"}]
    del doc["files"]["t"]["encoding"]
    with pytest.raises(ValueError) as info:
        build(tmp_path, doc)
    assert str(info.value).startswith("[T] delimited t.tsv line 2: ")


def test_a_sheet_position_past_the_workbook_names_its_sheets(tmp_path):
    import openpyxl

    wb = openpyxl.Workbook()
    wb.active.title = "Data"
    wb.active.append(["id"])
    wb.active.append([1])
    wb.create_sheet("Notes")
    wb.save(tmp_path / "w.xlsx")
    doc = {"files": {"w": {"format": "xlsx", "path": "w.xlsx", "sheet": 2}},
           "nodes": {"T": {"file": "w"}}}
    with pytest.raises(ValueError) as info:
        build(tmp_path, doc)
    assert str(info.value) == (
        "[T] xlsx w.xlsx: no sheet at position 2 (counting from 0) — it has 'Data', 'Notes'.")


@pytest.mark.parametrize("mode", ["prepared", "streamed"])
def test_cells_a_declared_type_cannot_read_are_reported_once_per_column(tmp_path, monkeypatch,
                                                                        mode):
    if mode == "streamed":
        streamed(monkeypatch)
    write(tmp_path, "p.csv", "id,n\n1,5\n2,x\n3,7\n4,y\n5,z\n")
    doc = {"nodes": {"P": {"csv": "p.csv", "properties": {"n": "int"}}}}
    with pytest.warns(UserWarning) as caught:
        g = build(tmp_path, doc)
    texts = [str(w.message) for w in caught if "cannot be read as" in str(w.message)]
    assert len(texts) == 1, texts
    assert "column 'n'" in texts[0] and "3 cell(s)" in texts[0], texts[0]
    assert rows(g, "MATCH (p:P) RETURN p.id AS id, p.n AS n ORDER BY id") == [
        {"id": 1, "n": 5}, {"id": 2, "n": None}, {"id": 3, "n": 7}, {"id": 4, "n": None},
        {"id": 5, "n": None}]


# Ids repeat inside and across chunks of every size, so a later chunk both adds nodes to a type
# that holds some and merges rows into nodes an earlier chunk made.
REPEATS = ("id,name,age,score,member,born\n"
           + "".join(f"{i},n{i},{20 + i},{i / 4},{'true' if i % 3 else 'false'},2001-02-{1 + i % 27:02d}\n"
                     for i in range(1, 24))
           + "5,late5,,9.5,,2002-03-04\n30,n30,50,1.25,true,2003-01-01\n"
             "12,late12,70,,false,\n1,late1,1,0.5,true,2004-05-06\n31,n31,5,2.5,false,2005-06-07\n")
REPEATS_BP = {"nodes": {"R": {"csv": "r.csv", "pk": "id", "title": "name"}}}


def whole_graph(g):
    return (rows(g, "MATCH (n) RETURN labels(n) AS l, n.id AS id, properties(n) AS p ORDER BY id"),
            rows(g, "MATCH (n:R) RETURN count(n) AS c"),
            rows(g, "MATCH (n:R {id: 12}) RETURN n.title AS t"))


@pytest.mark.parametrize("chunk", ["1", "2", "7"])
def test_chunked_builds_with_repeated_ids_equal_the_prepared_build(tmp_path, monkeypatch, chunk):
    write(tmp_path, "r.csv", REPEATS)
    prepared = whole_graph(build(tmp_path, REPEATS_BP))
    assert prepared[1] == [{"c": 25}]
    assert prepared[2] == [{"t": "late12"}]
    streamed(monkeypatch, chunk)
    with pytest.warns(UserWarning):
        chunked = build(tmp_path, REPEATS_BP)
    assert whole_graph(chunked) == prepared
    path = str(tmp_path / "r.tvx")
    chunked.save(path)
    assert whole_graph(native.load(path)) == prepared



def _large_people(rows, last):
    # Over 4 MiB without a quote (so the settling pass reads it in parts side by side), every
    # column undecided by the first chunk; `last` is the final row, which decides the types.
    lines = ["id,name,n,x,flag"]
    for i in range(1, rows):
        lines.append(f"{i},person {i},{i % 1000},{i % 7},{'true' if i % 2 else 'false'}")
    lines.append(last)
    return "\n".join(lines) + "\n"


LARGE_QUERY = ("MATCH (p:L) WITH p ORDER BY p.title LIMIT 3 "
               "RETURN p.id AS id, p.title AS t, p.n AS n, p.x AS x, p.flag AS flag")


@pytest.mark.parametrize("rows_, last, kinds", [
    (150000, "150000,last,5,6,true", (int, int, int, bool)),
    (150000, "150000,last,text,6.5,", (int, str, float, bool)),      # text and a float, last
    (150000, "1.5,last,5,6,true", (float, int, int, bool)),          # an id that is no integer
    (150000, '150000,"last",5,x,true', (int, int, str, bool)),       # a quote: read whole
    (600000, "600000,last,5,6,maybe", (int, int, int, str)),         # over several windows
])
def test_a_large_streamed_input_settles_types_as_the_prepared_build(tmp_path, monkeypatch, rows_,
                                                                    last, kinds):
    text = _large_people(rows_, last)
    assert len(text) > 4 << 20
    write(tmp_path, "l.csv", text)
    doc = {"nodes": {"L": {"csv": "l.csv", "title": "name"}}}
    prepared = rows(build(tmp_path, doc), LARGE_QUERY)
    assert prepared[1]["t"] == "person 1"
    assert [type(prepared[1][k]) for k in ("id", "n", "x", "flag")] == list(kinds)
    streamed(monkeypatch, "50000")
    with pytest.warns(UserWarning, match="read the input twice"):
        chunked = build(tmp_path, doc)
    assert rows(chunked, LARGE_QUERY) == prepared
    assert rows(chunked, "MATCH (p:L) RETURN count(p) AS c") == [{"c": rows_}]


@pytest.mark.parametrize("declared", [False, True])
def test_a_late_bad_byte_in_a_large_streamed_input_fails_as_the_prepared_build(
        tmp_path, monkeypatch, capfd, declared):
    # Undeclared, the settling pass meets the byte; declared, the chunk read while the one
    # before it loads does. Either way the build stops with the prepared build's message.
    head = _large_people(150000, "150000,last,5,6,true").encode()
    (tmp_path / "l.csv").write_bytes(head + b"150001,ab\xffc,1,2,true\n")
    write(tmp_path, "o.csv", "id\n1\n")
    spec = {"csv": "l.csv", "title": "name"}
    if declared:
        spec["properties"] = {"id": "int", "n": "int", "x": "int", "flag": "bool"}
    doc = {"nodes": {"L": spec, "O": {"csv": "o.csv"}}}
    seen = []
    for stream in (False, True):
        if stream:
            streamed(monkeypatch, "50000")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with pytest.raises(ValueError) as info:
                build(tmp_path, doc)
        seen.append((str(info.value), capfd.readouterr().err))
    assert seen[0] == seen[1] == (
        "[L] CSV row l.csv: invalid utf-8 sequence of 1 bytes from index 2 in data row 150001, "
        "column 'name' (the byte FF at byte 3 is not UTF-8); the graph keeps only UTF-8 text: save "
        'the file as UTF-8, or declare the input "format": "delimited" with "encoding": "latin-1"',
        "")


@pytest.mark.parametrize("line_end, blank", [("\n", False), ("\r\n", False), ("\n", True)])
def test_a_large_input_read_in_chunks_side_by_side_gives_the_prepared_graph(
        tmp_path, monkeypatch, line_end, blank):
    # Over 4 MiB without a quote, the chunks are cut side by side: CRLF, blank lines, rows
    # shorter than the header or longer by an empty field, and non-ASCII titles must load as in
    # one read.
    lines = ["id,title,visits,score,active,born,extra"]
    for i in range(150000):
        row = (f"{i},{'é' if i % 7 == 0 else 'p'}{i},{i % 100},{(i % 1000) / 8},"
               f"{'true' if i % 2 else 'false'},2001-02-{1 + i % 28:02d}")
        row += ",x," if i % 11 == 0 else "" if i % 13 == 0 else ",e"
        lines.append(row)
        if blank and i % 999 == 0:
            lines.append("")
    text = line_end.join(lines) + line_end
    assert len(text) > 4 << 20
    write(tmp_path, "t.csv", text)
    doc = {"nodes": {"T": {"csv": "t.csv", "title": "title", "properties": {"born": "date"}}}}
    query = "MATCH (n:T) RETURN n.id AS id, n.title AS t, properties(n) AS p ORDER BY id"
    prepared = rows(build(tmp_path, doc), query)
    assert len(prepared) == 150000
    streamed(monkeypatch, "30000")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert rows(build(tmp_path, doc), query) == prepared


def test_a_geometry_nested_too_deep_gives_an_empty_cell_and_a_warning(tmp_path):
    # In a child process: the fault was a crash of the whole process in the GeoJSON reader.
    script = r"""
import json, sys, warnings
from tovlex import tovlex as native
d = sys.argv[1]
n = 50000
deep = '{"type":"GeometryCollection","geometries":[' * n + '{"type":"Point","coordinates":[1,2]}' + ']}' * n
ok = json.dumps({"type": "Point", "coordinates": [3, 4]})
with open(d + "/g.csv", "w") as f:
    f.write("id,lat,lon,_geometry\n")
    f.write('1,,,"' + deep.replace('"', '""') + '"\n')
    f.write('2,,,"' + ok.replace('"', '""') + '"\n')
doc = {"nodes": {"G": {"csv": "g.csv", "properties": {"lat": "location.lat", "lon": "location.lon"}}}}
with open(d + "/bp.json", "w") as f:
    f.write(json.dumps(doc))
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    g, _ = native.from_blueprint_native(d + "/bp.json")
print(json.dumps(g.cypher("MATCH (n:G) RETURN n.id AS id, n.lat AS lat, n.lon AS lon ORDER BY id").to_list()))
print(json.dumps([str(w.message) for w in caught]))
"""
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    got, warned = (json.loads(line) for line in done.stdout.splitlines())
    assert got == [{"id": 1, "lat": None, "lon": None}, {"id": 2, "lat": 4.0, "lon": 3.0}]
    assert warned == [
        "node 'G': 1 '_geometry' cell (the first in row 1) nests arrays and objects deeper than "
        "1000 levels; its shape is left empty"]


def test_the_query_centroid_agrees_with_the_loaded_one(tmp_path):
    collection = {"type": "GeometryCollection", "geometries": [
        {"type": "Point", "coordinates": [100, 100]},
        {"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [1, 1], [0, 1], [0, 0]]]}]}
    shape_csv(tmp_path, [(collection, "", "")])
    doc = {"nodes": {"G": {"csv": "g.csv", "properties": {
        "lat": "location.lat", "lon": "location.lon", "shape": "geometry"}}}}
    g = build(tmp_path, doc)
    [row] = rows(g, "MATCH (n:G) RETURN n.lat AS lat, n.lon AS lon, n.shape AS wkt, "
                    "centroid(n.shape) AS c")
    assert row["wkt"].startswith("GEOMETRYCOLLECTION")
    assert (row["lat"], row["lon"]) == (0.5, 0.5)
    assert (row["c"]["latitude"], row["c"]["longitude"]) == (0.5, 0.5)


# ---- dates --------------------------------------------------------------------------------------

# (cell, what a declared date keeps, what a declared datetime keeps)
DATE_TIMES = [
    ("2024-03-05", "2024-03-05", "2024-03-05T00:00:00"),
    ("2024-03-05 14:30:00", "2024-03-05", "2024-03-05T14:30:00"),
    ("2024-03-05 14:30:00.5", "2024-03-05", "2024-03-05T14:30:00.500"),
    ("2024-03-05T14:30", "2024-03-05", "2024-03-05T14:30:00"),
    ("2024-03-05 14:30", "2024-03-05", "2024-03-05T14:30:00"),
    ("2024-03-05T14:30:00.500", "2024-03-05", "2024-03-05T14:30:00.500"),
    ("2024-03-05T14:30:00.5Z", "2024-03-05", "2024-03-05T14:30:00.500"),
    # An offset: the date as written, the instant in UTC.
    ("2024-03-05T00:30:00+01:00", "2024-03-05", "2024-03-04T23:30:00"),
    ("1709649000000", "2024-03-05", "2024-03-05T14:30:00"),
]


@pytest.mark.parametrize("cell, as_date, as_datetime", DATE_TIMES)
def test_declared_dates_keep_their_date_and_datetimes_their_time(tmp_path, cell, as_date,
                                                                 as_datetime):
    write(tmp_path, "d.csv", f"id,day,at\n1,{cell},{cell}\n")
    g = build(tmp_path, {"nodes": {"D": {"csv": "d.csv", "properties": {
        "day": "date", "at": "datetime"}}}})
    assert rows(g, "MATCH (n:D) RETURN toString(n.day) AS d, toString(n.at) AS t") == [
        {"d": as_date, "t": as_datetime}]


def test_xlsx_date_times_with_a_fraction_of_a_second_keep_their_time(tmp_path):
    import datetime

    import openpyxl

    wb = openpyxl.Workbook()
    wb.active.append(["id", "at"])
    wb.active.append([1, datetime.datetime(2024, 3, 5, 14, 30, 0, 500000)])
    wb.active.append([2, datetime.datetime(2024, 3, 6, 9, 0, 0)])
    wb.save(tmp_path / "w.xlsx")
    doc = {"files": {"w": {"format": "xlsx", "path": "w.xlsx"}},
           "nodes": {"T": {"file": "w", "pk": "id", "properties": {"at": "datetime"}}}}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        g = build(tmp_path, doc)
    assert [str(w.message) for w in caught] == []
    assert rows(g, "MATCH (n:T) RETURN n.id AS id, toString(n.at) AS w ORDER BY id") == [
        {"id": 1, "w": "2024-03-05T14:30:00.500"}, {"id": 2, "w": "2024-03-06T09:00:00"}]
