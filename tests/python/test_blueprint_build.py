"""Graphs from blueprint files: reading the document, the driver's order and refusals, data
frames as inputs, the load report and the package's from_blueprint wrapper."""

import json
import os
import warnings

import pandas as pd
import pytest

import tovlex
from tovlex import tovlex as native


def write_bp(tmp_path, doc, name="bp.json"):
    p = tmp_path / name
    p.write_text(doc if isinstance(doc, str) else json.dumps(doc))
    return str(p)


def build(tmp_path, doc, **kw):
    return native.from_blueprint_native(write_bp(tmp_path, doc), **kw)


def refusal(tmp_path, doc, exc=ValueError, **kw):
    with pytest.raises(exc) as info:
        build(tmp_path, doc, **kw)
    return str(info.value)


# ---- reading the file ---------------------------------------------------------------------------

@pytest.mark.parametrize("doc, message", [
    ('{"settings": {"root": "a", "input_root": "b"}}', "duplicate field `input_root`"),
    ("[]", "invalid type: sequence, expected struct Blueprint"),
    ('{"compute": [{"op": "Derive"}]}',
     "unknown variant `Derive`, expected one of `derive`, `filter`, `chain`, `calendar`, "
     "`aggregate`"),
    ('{"nodes": {"P": {"connections": {"junction_edges": {"R": '
     '{"source_fk": "a", "target": 5, "target_fk": "b"}}}}}}',
     "data did not match any variant of untagged enum OneOrMany"),
    ("[" * 128 + "]" * 128, "recursion limit exceeded"),
    ('{"nodes": {}} {}', "trailing characters"),
    # A record written as a list, one element too many: the same words as a compute step's.
    ('{"nodes": {"P": {"timeseries": ["y", {}, null, {}, 5]}}}',
     "invalid length 5, expected 4 elements in sequence"),
    ('{"nodes": {"P": {"connections": [{}, {}, 1]}}}',
     "invalid length 3, expected 2 elements in sequence"),
    ('{"compute": [["derive", "A", {"t": "1"}, 3]]}',
     "invalid length 3, expected 2 elements in sequence"),
    ('{"compute": [{"op": "chain", "from": "A", "group_by": ["g"], "edge": "E"}]}',
     "missing field `order_by`"),
])
def test_reading_errors(tmp_path, doc, message):
    text = refusal(tmp_path, doc)
    assert text.startswith(f"Invalid blueprint JSON: {message} at line ")
    assert " column " in text


def test_missing_file_and_directory(tmp_path):
    missing = str(tmp_path / "nope.json")
    with pytest.raises(FileNotFoundError, match=f"^Blueprint file not found: {missing}$"):
        native.from_blueprint_native(missing)
    # A directory exists, so it passes the first check and fails reading.
    with pytest.raises(ValueError, match=f"^Blueprint file not found: {tmp_path}: "):
        native.from_blueprint_native(str(tmp_path))


# ---- the report and the outputs -----------------------------------------------------------------

def test_empty_blueprint_report(tmp_path, capfd):
    g, out = build(tmp_path, {}, verbose=True)
    assert out is None
    assert isinstance(g, tovlex.KnowledgeGraph)
    assert g.cypher("MATCH (n) RETURN count(n) AS c").to_list() == [{"c": 0}]
    assert capfd.readouterr().out == (
        "Loading blueprint...\nLoaded 0 nodes (0 types), 0 edges (0 types)\n")
    build(tmp_path, {})
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("settings, expected", [
    ({"output_file": "g.tvx"}, "{dir}/g.tvx"),
    ({"output": "g.tvx", "output_path": "out"}, "out/g.tvx"),
    ({"output_path": "out"}, None),
    ({"output_file": "{dir}/abs/g.tvx"}, "{dir}/abs/g.tvx"),
])
def test_output_path(tmp_path, monkeypatch, settings, expected):
    # The output folder must exist before the build starts; "out" is relative to the working
    # directory.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "out").mkdir()
    (tmp_path / "abs").mkdir()
    settings = {k: v.format(dir=tmp_path) for k, v in settings.items()}
    _, out = build(tmp_path, {"settings": settings})
    assert out == (expected.format(dir=tmp_path) if expected else None)


def test_bare_blueprint_name_resolves_against_working_directory(tmp_path, monkeypatch):
    write_bp(tmp_path, {"settings": {"output_file": "g.tvx"}})
    monkeypatch.chdir(tmp_path)
    assert native.from_blueprint_native("bp.json")[1] == "g.tvx"


def test_profile_lines_only_with_the_switch(tmp_path, capfd, monkeypatch):
    doc = {"nodes": {"A": {"sub_nodes": {"B": {"sub_nodes": {"C": {}}}}}}}
    monkeypatch.delenv("TOVLEX_BLUEPRINT_PROFILE", raising=False)
    build(tmp_path, doc)
    assert capfd.readouterr().err == ""
    monkeypatch.setenv("TOVLEX_BLUEPRINT_PROFILE", "")
    build(tmp_path, doc)
    lines = capfd.readouterr().err.splitlines()
    heads = [line.split(":")[0] for line in lines]
    assert heads == ["  collect_specs", "  parse_in_parallel", "  load_manual_nodes",
                     "    parallel prep", "  load_core_nodes", "    parallel prep",
                     "  load_sub_nodes", "    fk parallel prep", "  load_fk_edges",
                     "    streaming junction edges total", "  load_junction_edges",
                     "  stamp_declared_labels", "  TOTAL build"]
    # Nested sub-nodes are collected at every depth, not only the first.
    assert lines[0].endswith(" ms (1 core + 2 sub)")
    assert lines[1].endswith(" ms (0 distinct files, streamed specs excluded)")


def test_reserved_property(tmp_path):
    doc = {"nodes": {"A": {"sub_nodes": {"B": {"properties": {"_provisional": "bool"}}}}}}
    assert refusal(tmp_path, doc) == (
        "node type 'B': property '_provisional' is reserved (auto-vivification marker)")


@pytest.mark.parametrize("kw, message", [
    ({"storage": "Memory"},
     "Unknown storage mode 'Memory'. Expected 'memory', 'mapped', or 'disk'."),
    ({"storage": "disk"}, "storage mode 'disk' requires a directory path"),
])
def test_storage_refusals(tmp_path, kw, message):
    assert refusal(tmp_path, {}, **kw) == message


@pytest.mark.parametrize("storage", ["", "memory", "mapped"])
def test_storage_modes(tmp_path, storage):
    g, _ = build(tmp_path, {}, storage=storage)
    assert isinstance(g, tovlex.KnowledgeGraph)


def test_disk_storage(tmp_path):
    g, _ = build(tmp_path, {}, storage="disk", path=str(tmp_path / "graph"))
    assert isinstance(g, tovlex.KnowledgeGraph)
    assert os.path.isdir(tmp_path / "graph")


# ---- frames -------------------------------------------------------------------------------------

FRAME_BP = {"files": {"a": {"format": "frame"}}, "nodes": {"P": {"file": "a"}}}


@pytest.mark.parametrize("frames, message", [
    ({"a": pd.DataFrame({"id": [1]}), "b": pd.DataFrame({"id": [2]})},
     "frames= contains 'b', which is not declared in `files`"),
    ({"a": pd.DataFrame({"id": [1]}), "c": pd.DataFrame({"x": [1]}),
      "b": pd.DataFrame({"x": ["t"]})},
     "frames= contains 'b', 'c', which are not declared in `files`"),
    (None, "frame 'a' is declared in `files` but was not passed in `frames=`"),
    ({}, "frame 'a' is declared in `files` but was not passed in `frames=`"),
])
def test_frames_match_files_one_to_one(tmp_path, frames, message):
    assert refusal(tmp_path, FRAME_BP, frames=frames) == message


def test_frame_argument_refusals(tmp_path):
    with pytest.raises(TypeError, match="^frames= keys must be strings naming a 'files' entry$"):
        build(tmp_path, FRAME_BP, frames={1: pd.DataFrame({"id": [1]})})
    with pytest.raises(TypeError, match=r"^frames\['a'\] is not a DataFrame with string column "
                                        r"names — pass a pandas DataFrame"):
        build(tmp_path, FRAME_BP, frames={"a": pd.DataFrame([[1, 2]])})
    with pytest.raises(TypeError):
        build(tmp_path, FRAME_BP, frames=[("a", pd.DataFrame({"id": [1]}))])


def test_frame_columns_outside_the_vocabulary_warn(tmp_path):
    frame = pd.DataFrame({"id": [1, 2], "when": pd.to_datetime(["2024-03-05 14:30:00", "2024-03-06 00:00:00"])})
    with pytest.warns(UserWarning) as caught:
        g, _ = build(tmp_path, FRAME_BP, frames={"a": frame})
    assert [str(w.message) for w in caught] == [
        "frame 'a' column 'when' has type timestamp, which the blueprint vocabulary cannot "
        "hold; stored as string"]


def test_a_frame_column_declared_datetime_keeps_its_time(tmp_path):
    frame = pd.DataFrame({"id": [1, 2], "when": pd.to_datetime(["2024-03-05 14:30:00.500",
                                                                 "2024-03-06 00:00:00.000"])})
    doc = {"files": {"a": {"format": "frame"}},
           "nodes": {"P": {"file": "a", "properties": {"when": "datetime"}}}}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        g, _ = build(tmp_path, doc, frames={"a": frame})
    assert [str(w.message) for w in caught] == []
    got = g.cypher("MATCH (p:P) RETURN p.id AS id, toString(p.`when`) AS w ORDER BY id")
    assert got.to_list() == [
        {"id": 1, "w": "2024-03-05T14:30:00.500"}, {"id": 2, "w": "2024-03-06T00:00:00"}]


def test_warning_text_holding_nul_is_raised_empty(tmp_path):
    frame = pd.DataFrame({"id": [1], "w\x00x": pd.to_datetime(["2024-03-05 14:30:00"])})
    with pytest.warns(UserWarning) as caught:
        build(tmp_path, FRAME_BP, frames={"a": frame})
    assert [str(w.message) for w in caught] == [""]


def test_warnings_raised_as_errors_fail_the_call(tmp_path):
    frame = pd.DataFrame({"id": [1], "when": pd.to_datetime(["2024-03-05 14:30:00"])})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            build(tmp_path, FRAME_BP, frames={"a": frame})


def test_declared_types_agree_per_input(tmp_path):
    doc = {"files": {"a": {"format": "frame"}},
           "nodes": {"P": {"file": "a", "properties": {"n": "int"}},
                     "Q": {"file": "a", "properties": {"n": "float"}}}}
    assert refusal(tmp_path, doc, frames={"a": pd.DataFrame({"n": [1]})}) == (
        "input 'a': column 'n' is declared as 'int' by node 'P' and as 'float' by node 'Q' "
        "— one input column has one type.")
    doc["nodes"]["Q"]["properties"]["n"] = "integer"
    build(tmp_path, doc, frames={"a": pd.DataFrame({"id": [1], "n": [1]})})


def test_declared_int_frame_cell_that_is_not_a_number_is_reported(tmp_path):
    # A cell that cannot be an integer is not turned into a null without a word.
    doc = {"files": {"a": {"format": "frame"}},
           "nodes": {"P": {"file": "a", "properties": {"n": "int"}}}}
    with pytest.raises(tovlex.ArgumentError, match="Column 'n': 1 value could not be read"):
        build(tmp_path, doc, frames={"a": pd.DataFrame({"n": ["1", "x"]})})


# ---- the package wrapper ------------------------------------------------------------------------

def test_from_blueprint_saves_and_locks(tmp_path):
    bp = write_bp(tmp_path, {"settings": {"output_file": "g.tvx"}})
    g = tovlex.from_blueprint(bp)
    assert g.schema_locked
    assert os.path.exists(tmp_path / "g.tvx")
    assert isinstance(tovlex.load(str(tmp_path / "g.tvx")), tovlex.KnowledgeGraph)


def test_from_blueprint_without_output_file_saves_nothing(tmp_path):
    g = tovlex.from_blueprint(write_bp(tmp_path, {}))
    assert g.schema_locked
    assert sorted(os.listdir(tmp_path)) == ["bp.json"]


def test_frame_that_is_not_a_data_frame(tmp_path):
    class Columns:
        columns = ["id"]

    # Text column labels alone do not make a frame: the conversion needs the frame's methods,
    # so the object is refused up front rather than failing half-way with an AttributeError.
    with pytest.raises(TypeError, match=r"^frames\['a'\] is not a DataFrame with string column "
                                        r"names — pass a pandas DataFrame \(or anything with "
                                        r"\.to_pandas\(\)\) whose columns are strings$"):
        build(tmp_path, FRAME_BP, frames={"a": Columns()})
