"""A disk graph made in a folder named relative to the working directory saves into that folder
by any spelling of it: the build's own writer lease is the one the save finds there."""

import json
import os

import pytest

import tovlex
from tovlex import tovlex as native

ROWS = [(1, "ann"), (2, "bob")]


def by_blueprint(folder):
    os.makedirs("in", exist_ok=True)
    with open("in/p.csv", "w") as f:
        f.write("id,name\n" + "".join(f"{i},{n}\n" for i, n in ROWS))
    with open("in/blueprint.json", "w") as f:
        json.dump({"nodes": {"P": {"csv": "p.csv", "pk": "id", "title": "name"}}}, f)
    return tovlex.from_blueprint("in/blueprint.json", storage="disk", path=folder)


def by_records(folder):
    doc = {"nodes": [{"type": "P", "id_field": "id", "records": [
        {"id": i, "title": n} for i, n in ROWS]}]}
    return native.from_records_native(json.dumps(doc), storage="disk", path=folder)


def by_constructor(folder):
    g = tovlex.KnowledgeGraph(storage="disk", path=folder)
    for i, n in ROWS:
        g.cypher("CREATE (:P {id: $i, title: $n})", params={"i": i, "n": n})
    return g


BUILDERS = [by_blueprint, by_records, by_constructor]
SPELLINGS = ["bp", "./bp", "bp/", "sub/../bp", "ABSOLUTE"]


def content(g):
    return sorted((r["id"], r["t"]) for r in g.cypher(
        "MATCH (n:P) RETURN n.id AS id, n.title AS t").to_list())


@pytest.mark.parametrize("build", BUILDERS, ids=lambda b: b.__name__)
@pytest.mark.parametrize("made_as", ["bp", "./bp/"])
@pytest.mark.parametrize("saved_as", SPELLINGS)
def test_a_build_in_a_relative_folder_saves_there(tmp_path, monkeypatch, build, made_as, saved_as):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sub").mkdir()
    g = build(made_as)
    target = str(tmp_path / "bp") if saved_as == "ABSOLUTE" else saved_as
    g.save(target)
    # A second save of the same handle into the same folder is its own lease again.
    g.save(target)
    g.close()
    back = tovlex.open(str(tmp_path / "bp"), storage="disk")
    assert content(back) == ROWS
    back.close()


def test_the_folder_stays_the_one_named_when_the_build_was_made(tmp_path, monkeypatch):
    # The build's folder is fixed when it is made: a later chdir does not move where the
    # handle's own lease is, and a save by the old relative name lands in the new working
    # directory as another folder (a new lease there), leaving the build's folder as it was.
    monkeypatch.chdir(tmp_path)
    g = by_records("bp")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    g.save(str(tmp_path / "bp"))
    g.save("bp")
    g.close()
    for folder in (tmp_path / "bp", elsewhere / "bp"):
        back = tovlex.open(str(folder), storage="disk")
        assert content(back) == ROWS
        back.close()


def test_another_handle_on_the_folder_is_still_refused(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    g = by_records("bp")
    other = by_records("other")
    with pytest.raises(tovlex.FileIoError) as info:
        other.save("./bp")
    assert "already has an active writer" in str(info.value)
    g.save("bp/")
    g.close()
    other.close()
    back = tovlex.open("bp", storage="disk")
    assert content(back) == ROWS
    back.close()
