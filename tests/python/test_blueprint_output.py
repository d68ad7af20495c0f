"""The output file a blueprint names: checked before anything is read or built, so a build is
never thrown away at the save, and the save never overwrites an input or another file."""

import json

import pytest

import tovlex
from tovlex import tovlex as native


def write_blueprint(tmp_path, settings, csv="p.csv"):
    (tmp_path / "p.csv").write_text("id\n1\n2\n")
    p = tmp_path / "bp.json"
    p.write_text(json.dumps({"settings": settings, "nodes": {"P": {"csv": csv, "pk": "id"}}}))
    return p


@pytest.mark.parametrize("settings, message", [
    ({"output_file": "p.csv"},
     "blueprint output file '{d}/p.csv' is the build's input 'p.csv'; the save would overwrite "
     "it. Choose another settings.output_file"),
    ({"output_file": "notes.txt"},
     "blueprint output file '{d}/notes.txt' exists and is not a saved graph; the save would "
     "overwrite it. Remove it or choose another settings.output_file"),
    ({"output_path": "{d}/nodir/sub", "output_file": "g.tvx"},
     "blueprint output file '{d}/nodir/sub/g.tvx': folder '{d}/nodir/sub': No such file or "
     "directory; create the folder or change settings.output_path before building"),
])
def test_an_output_that_cannot_be_written_is_refused_before_the_build(tmp_path, settings,
                                                                      message):
    (tmp_path / "notes.txt").write_text("mine")
    settings = {k: v.format(d=tmp_path) for k, v in settings.items()}
    p = write_blueprint(tmp_path, settings)
    with pytest.raises(ValueError) as info:
        tovlex.from_blueprint(str(p))
    assert str(info.value) == message.format(d=tmp_path)
    assert (tmp_path / "p.csv").read_text() == "id\n1\n2\n"
    assert (tmp_path / "notes.txt").read_text() == "mine"


def test_an_earlier_graph_is_replaced(tmp_path):
    p = write_blueprint(tmp_path, {"output_file": "g.tvx"})
    tovlex.from_blueprint(str(p))
    first = (tmp_path / "g.tvx").read_bytes()
    (tmp_path / "p.csv").write_text("id\n1\n2\n3\n")
    tovlex.from_blueprint(str(p))
    assert (tmp_path / "g.tvx").read_bytes() != first
    g = tovlex.load(str(tmp_path / "g.tvx"))
    assert g.cypher("MATCH (n:P) RETURN count(n) AS c").to_list() == [{"c": 3}]


def test_an_output_path_with_a_nul_is_refused(tmp_path):
    p = write_blueprint(tmp_path, {"output_path": str(tmp_path) + "/a\0b", "output_file": "g.tvx"})
    with pytest.raises(ValueError, match="NUL"):
        native.from_blueprint_native(str(p))
    assert sorted(x.name for x in tmp_path.iterdir()) == ["bp.json", "p.csv"]
