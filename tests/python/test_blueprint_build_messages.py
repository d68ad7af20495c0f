"""What a blueprint build says and where: an output_file that names a folder is refused before
any input is read or any compute step runs, and the build's warnings point at the caller's line."""

import json
import warnings

import pytest

import tovlex


def write_bp(tmp_path, doc):
    p = tmp_path / "bp.json"
    p.write_text(json.dumps(doc))
    return str(p)


@pytest.mark.parametrize("output_file", ["ro", "ro/", "./ro"])
def test_an_output_file_naming_a_folder_is_refused_before_reading(tmp_path, monkeypatch,
                                                                  output_file):
    # output_path "." is the working folder.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "ro").mkdir()
    # An input that a read would refuse first, and a compute step that would write a table.
    (tmp_path / "s.csv").write_bytes(b"id,name\n1,\xff\n")
    doc = {"settings": {"output_path": ".", "output_file": output_file},
           "nodes": {"S": {"csv": "s.csv", "pk": "id"}},
           "compute": [{"op": "derive", "from": "S", "set": {"t": "id * 2"}}]}
    with pytest.raises(ValueError) as info:
        tovlex.from_blueprint(write_bp(tmp_path, doc))
    message = str(info.value)
    assert message.startswith("blueprint output file '")
    assert "is a folder; the graph is saved as one file. Name a file in settings.output_file" \
        in message
    assert not (tmp_path / "computed").exists()
    assert list((tmp_path / "ro").iterdir()) == []


def test_an_output_file_beside_a_folder_of_that_stem_still_saves(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "ro").mkdir()
    (tmp_path / "s.csv").write_text("id\n1\n")
    doc = {"settings": {"output_path": ".", "output_file": "ro.tvx"},
           "nodes": {"S": {"csv": "s.csv", "pk": "id"}}}
    tovlex.from_blueprint(write_bp(tmp_path, doc))
    assert tovlex.load(str(tmp_path / "ro.tvx")).cypher(
        "MATCH (n:S) RETURN count(n) AS c").to_list() == [{"c": 1}]


def test_build_warnings_point_at_the_callers_line(tmp_path):
    (tmp_path / "p.csv").write_text("id\n1\n")
    doc = {"nodes": {"P": {"csv": "p.csv", "pk": "id", "no_such_key": 1}}}
    path = write_bp(tmp_path, doc)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tovlex.from_blueprint(path)
    assert caught, "the unknown key warns"
    assert {(w.filename, w.category) for w in caught} == {(__file__, UserWarning)}
