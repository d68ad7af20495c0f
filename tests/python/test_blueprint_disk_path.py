"""from_blueprint(..., storage='disk', path=dir): the graph is built in dir and published there
by a save; a bare save() names the way to pass the directory, and a dir that already holds a
saved graph is refused rather than mixed into."""

import csv
import json
import os

import pytest

import tovlex


def blueprint(tmp_path, rows):
    with open(tmp_path / "p.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["id", "name"])
        w.writerows(rows)
    (tmp_path / "bp.json").write_text(json.dumps(
        {"nodes": {"P": {"csv": "p.csv", "pk": "id", "title": "name"}}}))
    return str(tmp_path / "bp.json")


def content(g):
    return sorted((r["id"], r["t"]) for r in g.cypher(
        "MATCH (n:P) RETURN n.id AS id, n.title AS t").to_list())


def test_the_build_is_published_in_its_directory_by_a_save(tmp_path):
    rows = [(1, "ann"), (2, "bob")]
    bp = blueprint(tmp_path, rows)
    d = str(tmp_path / "gdz")
    g = tovlex.from_blueprint(bp, storage="disk", path=d)
    assert content(g) == rows
    with pytest.raises(ValueError) as info:
        g.save()
    assert ("from_blueprint(..., storage='disk', path=...), which does not remember its "
            f"directory. Pass it, g.save('{d}')") in str(info.value)
    g.save(d)
    g.close()
    back = tovlex.open(d, storage="disk")
    assert content(back) == rows


def test_a_directory_holding_a_saved_graph_is_refused_and_kept(tmp_path):
    d = str(tmp_path / "gdz")
    old = tovlex.KnowledgeGraph(storage="disk", path=d)
    old.cypher("CREATE (:P {id: 9, title: 'kept'})")
    old.save(d)
    old.close()
    listing = sorted(os.listdir(d))
    bp = blueprint(tmp_path, [(1, "ann")])
    with pytest.raises(ValueError) as info:
        tovlex.from_blueprint(bp, storage="disk", path=d)
    assert str(info.value) == (
        f"from_blueprint: '{d}' already holds a saved graph; a build makes a new graph and would "
        "mix its nodes into that one. Name a new or empty directory for path=, or open that "
        f"graph with tovlex.open('{d}', storage='disk') and add to it there.")
    assert sorted(os.listdir(d)) == listing
    assert content(tovlex.open(d, storage="disk")) == [(9, "kept")]


def test_an_empty_existing_directory_takes_the_build(tmp_path):
    d = tmp_path / "gdz"
    d.mkdir()
    bp = blueprint(tmp_path, [(1, "ann")])
    g = tovlex.from_blueprint(bp, storage="disk", path=str(d))
    g.save(str(d))
    g.close()
    assert content(tovlex.open(str(d), storage="disk")) == [(1, "ann")]


# The build publishes nothing in the directory, whether it ends well or fails: until a save, the
# directory holds no generation, and after a failure the retry into it is taken.
def test_nothing_is_published_before_the_save_and_a_failed_build_can_be_retried(tmp_path):
    bp = blueprint(tmp_path, [(1, "ann"), (2, "bob")])
    broken = tmp_path / "broken.json"
    broken.write_text(json.dumps({"nodes": {"P": {"csv": "p.csv", "pk": "id", "title": "name",
                                                  "connections": {"fk_edges": {
                                                      "R": {"target": "P", "fk": "nope"}}}}}}))
    d = str(tmp_path / "gdz")
    with pytest.raises(ValueError, match="nope"):
        tovlex.from_blueprint(str(broken), storage="disk", path=d)
    published = {"CURRENT", "generations", "disk_graph_meta.json"}
    assert not published & set(os.listdir(d) if os.path.isdir(d) else [])
    g = tovlex.from_blueprint(bp, storage="disk", path=d)
    assert not published & set(os.listdir(d))
    assert content(g) == [(1, "ann"), (2, "bob")]
    g.save(d)
    g.close()
    assert "CURRENT" in os.listdir(d)
    assert content(tovlex.open(d, storage="disk")) == [(1, "ann"), (2, "bob")]
