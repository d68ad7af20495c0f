"""Blueprint inputs: the checks of `files` entries and of each specification's input, made
before anything is built, and the warnings about keys and declared types the loader never
reads."""

import json
import warnings

import pandas as pd
import pytest

from tovlex import tovlex as native


def build(tmp_path, doc, **kw):
    p = tmp_path / "bp.json"
    p.write_text(json.dumps(doc))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        native.from_blueprint_native(str(p), **kw)
    return [str(w.message) for w in caught]


def refusal(tmp_path, doc):
    p = tmp_path / "bp.json"
    p.write_text(json.dumps(doc))
    with pytest.raises(ValueError) as info:
        native.from_blueprint_native(str(p))
    return str(info.value)


DELIMITED = {"format": "delimited", "path": "d.txt"}


@pytest.mark.parametrize("entry, message", [
    ({"format": "CSV", "path": "a.csv"},
     "files 'f': unknown format 'CSV' — this build reads 'csv', 'delimited', 'frame', 'xlsx'."),
    ({"format": "xlsx"}, "files 'f': no 'path' — a 'xlsx' input must name the file it reads."),
    ({**DELIMITED, "delimiter": "||", "quote": '"'},
     "files 'f': 'quote' cannot be used with the multi-character delimiter '||' — a file split "
     "on a multi-character separator is read line by line, with no quoting. Drop 'quote'."),
    ({**DELIMITED, "delimiter": ",", "encoding": "Shift-JIS"},
     "files 'f': unknown encoding 'Shift-JIS' — this build decodes 'utf-8' (the default) and "
     "'latin-1'."),
    ({**DELIMITED, "delimiter": ",", "skip_lines": -1},
     "files 'f': 'skip_lines' must be a whole number of lines that is not negative, but it is "
     "-1."),
    ({"format": "xlsx", "path": "w.xlsx", "sheet": True},
     "files 'f': 'sheet' must be a sheet name, or its position counting from 0, but it is a "
     "boolean."),
])
def test_file_checks_stop_the_build(tmp_path, entry, message):
    assert refusal(tmp_path, {"files": {"f": entry}}) == message


def test_file_checks_run_before_compute_writes_anything(tmp_path):
    doc = {"files": {"f": {"format": "xlsx"}},
           "compute": [{"op": "calendar", "start": "2024-01-01", "end": "2024-01-02"}]}
    refusal(tmp_path, doc)
    assert not (tmp_path / "computed").exists()


@pytest.mark.parametrize("nodes, files, message", [
    ({"P": {"csv": "p.csv", "file": "p"}}, {},
     "node 'P': both 'csv' and 'file' are set ('p.csv' and 'p') — a spec reads one input. Keep "
     "'file' and drop 'csv', or the other way round."),
    ({"P": {"file": "q"}}, {},
     "node 'P': \"file\": \"q\" is not declared in 'files'; no inputs are declared in 'files'."),
    ({"P": {"file": "q"}}, {"a": {"path": "a.csv"}, "b": {"path": "b.csv"}},
     "node 'P': \"file\": \"q\" is not declared in 'files'; declared inputs: a, b."),
    ({"P": {"csv": "p.csv"}}, {"p.csv": {"format": "xlsx", "path": "p.xlsx"}},
     "node 'P': \"csv\": \"p.csv\" collides with the 'files' entry named 'p.csv', which reads "
     "'p.xlsx' as 'xlsx'. Rename that entry, or reference it with \"file\": \"p.csv\"."),
    ({"P": {"connections": {"junction_edges": {"R": {"source_fk": "a", "target": "Q",
                                                     "target_fk": "b"}}}}}, {},
     "junction 'R' (node 'P'): neither 'csv' nor 'file' — a junction table has no rows without "
     "one."),
    ({"P": {"sub_nodes": {"S": {"file": "x"}}}}, {},
     "node 'S': \"file\": \"x\" is not declared in 'files'; no inputs are declared in 'files'."),
])
def test_spec_input_checks(tmp_path, nodes, files, message):
    assert refusal(tmp_path, {"files": files, "nodes": nodes}) == message


def test_inputs_that_pass(tmp_path):
    (tmp_path / "p.csv").write_text("id\n1\n")
    doc = {"files": {"p.csv": {"format": "csv", "path": "p.csv"}, "fr": {"format": "frame"}},
           "nodes": {"P": {"csv": "p.csv"}, "M": {}}}
    with pytest.raises(ValueError, match="frame 'fr' is declared"):
        build(tmp_path, doc)  # the checks passed; the missing frame is the next refusal


NODE_KEYS = ("'csv', 'file', 'pk', 'title', 'parent', 'parent_fk', 'properties', 'labels', "
             "'skipped', 'filter', 'connections', 'sub_nodes', 'timeseries'")
TAIL = " — the loader does not read it, so anything it declares is ignored."


def test_unknown_key_warnings_in_document_order(tmp_path):
    doc = {
        "setings": {},
        "settings": {"output_pth": "x"},
        "files": {"d": {**DELIMITED, "delimiter": "\t", "delimeter": ","},
                  "fr": {"format": "frame", "path": "ignored.csv"}},
        "nodes": {"P": {"titel": "n", "labls": [], "zzz": 1, "Title": "t",
                        "properties": {"a": "Int", "b": "geometry", "c": "validFrom"},
                        "connections": {"fk_edges": {"E": {"target": "Q", "fk": "q",
                                                           "targte": "Q"}}},
                        "sub_nodes": {"S": {"pkk": "id"}}}},
    }
    caught = build(tmp_path, doc, frames={"fr": pd.DataFrame({"a": [1]})})
    assert caught[:10] == [
        f"blueprint: unknown key 'setings'{TAIL} Did you mean 'settings'?",
        f"settings: unknown key 'output_pth'{TAIL} Did you mean 'output_path'?",
        f"file 'd' (format 'delimited'): unknown key 'delimeter'{TAIL} Did you mean 'delimiter'?",
        f"file 'fr' (format 'frame'): unknown key 'path'{TAIL} Accepted keys: 'format'.",
        f"node 'P': unknown key 'titel'{TAIL} Did you mean 'title'?",
        f"node 'P': unknown key 'labls'{TAIL} Did you mean 'labels'?",
        f"node 'P': unknown key 'zzz'{TAIL} Accepted keys: {NODE_KEYS}.",
        f"node 'P': unknown key 'Title'{TAIL} Did you mean 'title'?",
        f"fk_edge 'E' (node 'P'): unknown key 'targte'{TAIL} Did you mean 'target'?",
        f"node 'S': unknown key 'pkk'{TAIL} Did you mean 'pk'?",
    ]


def test_declared_type_warnings(tmp_path):
    doc = {"nodes": {"P": {"properties": {"a": "Int", "b": "geometry", "c": "location.lat",
                                          "d": "validTo"},
                           "connections": {"junction_edges": {"R": {
                               "csv": "r.csv", "source_fk": "s", "target": "Q", "target_fk": "t",
                               "property_types": {"w": "number"}}}}}}}
    (tmp_path / "r.csv").write_text("s,t,w\n")
    caught = [w for w in build(tmp_path, doc) if "unknown" in w and "value" in w]
    rest = (" — not a type keyword (string|int|float|bool|date|datetime|list|array|validFrom|"
            "validTo) or spatial target (geometry|location.lat|location.lon). The value is "
            "ignored and the column type is inferred; note this map declares types, it does not "
            "rename columns.")
    assert caught == [
        f"node 'P': unknown properties value 'Int' for column 'a'{rest}",
        f"junction 'R' (node 'P'): unknown property_types value 'number' for column 'w'{rest}",
    ]
