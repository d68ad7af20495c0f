"""Blueprint inputs that cannot be read: a declared input that is missing, or there but
unreadable, stops the build with its message (a graph without that table is never handed back),
and a FIFO or a
device in the place of an input or of the blueprint itself is refused instead of waited on."""

import json
import os
import subprocess
import sys
import zipfile

import pytest

from tovlex import tovlex as native


def refusal(tmp_path, doc):
    p = tmp_path / "bp.json"
    p.write_text(json.dumps(doc))
    with pytest.raises(ValueError) as info:
        native.from_blueprint_native(str(p))
    return str(info.value)


def xlsx_doc(path="w.xlsx"):
    return {"files": {"x": {"format": "xlsx", "path": path}},
            "nodes": {"S": {"file": "x", "pk": "auto"}}}


def write_zip(path, parts):
    with zipfile.ZipFile(path, "w") as z:
        for name, data in parts.items():
            z.writestr(name, data)


def damaged_zip(path):
    write_zip(path, {"[Content_Types].xml": "<Types/>", "xl/workbook.xml": "<workbook/>"})
    data = bytearray(path.read_bytes())
    # Break the central directory: the archive no longer reads as one.
    end = data.rfind(b"PK\x05\x06")
    data[end + 16:end + 20] = b"\xff\xff\xff\x7f"
    path.write_bytes(bytes(data))


def doctype_sheet(path):
    import openpyxl

    wb = openpyxl.Workbook()
    wb.active.append(["id"])
    wb.active.append([1])
    wb.save(path)
    with zipfile.ZipFile(path) as z:
        parts = {n: z.read(n) for n in z.namelist()}
    sheet = parts["xl/worksheets/sheet1.xml"]
    if sheet.startswith(b"<?xml"):
        sheet = sheet.split(b"?>", 1)[1]
    parts["xl/worksheets/sheet1.xml"] = b'<!DOCTYPE x [<!ENTITY a "b">]>' + sheet
    write_zip(path, parts)


@pytest.mark.parametrize("make, start", [
    (lambda p: p.write_text("junk"), "[S] xlsx open w.xlsx: Not a zip archive"),
    (damaged_zip, "[S] xlsx open w.xlsx: "),
    (doctype_sheet, "[S] xlsx w.xlsx sheet 'Sheet': part 'xl/worksheets/sheet1.xml' holds a "
                    "document type declaration"),
])
def test_an_unreadable_workbook_stops_the_build(tmp_path, make, start):
    make(tmp_path / "w.xlsx")
    assert refusal(tmp_path, xlsx_doc()).startswith(start)


@pytest.mark.parametrize("data, start", [
    (b"id,name\n1,\xff\n", "[S] CSV row s.csv: invalid utf-8"),
    (b'id,name\n1,"abc\n', "[S] CSV row s.csv: field 2 opens a quote that is not closed"),
])
def test_an_unreadable_csv_stops_the_build(tmp_path, data, start):
    (tmp_path / "s.csv").write_bytes(data)
    (tmp_path / "t.csv").write_text("id\n1\n")
    message = refusal(tmp_path, {"nodes": {"S": {"csv": "s.csv", "pk": "id"},
                                           "T": {"csv": "t.csv", "pk": "id"}}})
    assert message.startswith(start), message


def junction_doc(table):
    return {"nodes": {"T": {"csv": "t.csv", "pk": "id", "connections": {"junction_edges": {
        "LINKS": {"csv": table, "source_fk": "a", "target": "T", "target_fk": "b"}}}}}}


@pytest.mark.parametrize("data, start", [
    (b"a,b\n1,\xff\n", "junction LINKS: CSV row j.csv: invalid utf-8"),
    (b'a,b\n1,"2\n', "junction LINKS: CSV row j.csv: field 2 opens a quote that is not closed"),
])
def test_an_unreadable_junction_table_stops_the_build(tmp_path, data, start):
    (tmp_path / "t.csv").write_text("id\n1\n2\n")
    (tmp_path / "j.csv").write_bytes(data)
    message = refusal(tmp_path, junction_doc("j.csv"))
    assert message.startswith(start), message


@pytest.mark.parametrize("doc, message", [
    ({"nodes": {"S": {"csv": "nowhere.csv", "pk": "id"}}},
     "[S] CSV open nowhere.csv: No such file or directory"),
    ({"files": {"x": {"format": "xlsx", "path": "nowhere.xlsx"}},
      "nodes": {"S": {"file": "x", "pk": "auto"}}}, "[S] xlsx open nowhere.xlsx: No such file"),
    (junction_doc("nowhere.csv"), "junction LINKS: CSV open nowhere.csv: No such file or directory"),
    ({"nodes": {"S": {"csv": "t.csv", "pk": "id", "sub_nodes": {
        "C": {"csv": "nowhere.csv", "parent_fk": "pid"}}}}},
     "[C] CSV open nowhere.csv: No such file or directory"),
])
def test_a_missing_input_stops_the_build(tmp_path, doc, message):
    # A graph without the table is never handed back, and nothing is read first.
    (tmp_path / "t.csv").write_text("id\n1\n")
    doc = json.loads(json.dumps(doc))
    doc["nodes"].setdefault("T", {"csv": "t.csv", "pk": "id"})
    assert refusal(tmp_path, doc) == message


# Each case runs in a child process with a timeout: the fault was a build that never returns
# (a FIFO waited on) or one that reads until memory runs out (/dev/zero).
CHILD = r"""
import json, os, sys
from tovlex import tovlex as native
d, kind = sys.argv[1], sys.argv[2]
os.chdir(d)
if kind == "zero":
    doc = {"nodes": {"S": {"csv": "/dev/zero", "pk": "id"}}}
elif kind == "fifo-csv":
    os.mkfifo("f.csv")
    doc = {"nodes": {"S": {"csv": "f.csv", "pk": "id"}}}
elif kind == "fifo-xlsx":
    os.mkfifo("f.xlsx")
    doc = {"files": {"x": {"format": "xlsx", "path": "f.xlsx"}}, "nodes": {"S": {"file": "x"}}}
elif kind == "fifo-compute":
    os.mkfifo("f.csv")
    doc = {"nodes": {"S": {"csv": "f.csv", "pk": "id"}},
           "compute": [{"op": "derive", "from": "S", "set": {"t": "1"}}]}
if kind == "fifo-blueprint":
    os.mkfifo("bp.json")
else:
    open("bp.json", "w").write(json.dumps(doc))
try:
    native.from_blueprint_native("bp.json")
    print("built")
except ValueError as e:
    print(e)
"""


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="this system has no FIFOs")
@pytest.mark.parametrize("kind, expected", [
    ("zero", "[S] CSV open /dev/zero: not a regular file"),
    ("fifo-csv", "[S] CSV open f.csv: not a regular file"),
    ("fifo-xlsx", "[S] xlsx open f.xlsx: not a regular file"),
    ("fifo-compute", "compute[0] (derive): derive: open "),
    ("fifo-blueprint", "Blueprint file bp.json: not a regular file"),
])
def test_inputs_that_are_not_regular_files_are_refused(tmp_path, kind, expected):
    done = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path), kind],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(expected), done.stdout
    assert "not a regular file" in done.stdout
