"""export_skills writes each note through the file-write gateway: a file another process holds
and a graph file at a skill's name are refused naming them, and an ordinary file there is
replaced only when an earlier export wrote it as that skill's note. Nothing is written when one
name is refused."""
import os

import pytest

import tovlex
from held_graph_files import REFUSED, disk_graph, held_by_a_writer, saved_graph_file

# The road of this file into the gateway: every note of a graph's skills into one folder.
ROADS = {"export_skills": lambda g, folder: g.export_skills(str(folder))}
export = ROADS["export_skills"]


def skills():
    g = tovlex.KnowledgeGraph()
    for name in ("aaa", "hints", "howto"):
        g.set_skill(name, f"about {name}", body=f"{name} body")
    return g


def test_a_held_graph_file_at_a_skills_name_is_refused_naming_the_holder(tmp_path):
    held = tmp_path / "hints.md"
    # The holder's close is not refused, and its file opens with every write.
    with held_by_a_writer(held) as pid:
        with pytest.raises(REFUSED, match=f"pid {pid}"):
            export(skills(), tmp_path)
    assert not (tmp_path / "aaa.md").exists()


def saved_file(path):
    saved_graph_file(path, 7)


def disk_folder(path):
    disk_graph(path, 7)


def users_note(path):
    path.write_text("# my own notes on hints\n")


def other_skills_note(path):
    g = tovlex.KnowledgeGraph()
    g.set_skill("other", "d", body="b")
    g.export_skills(str(path.parent / "elsewhere"))
    os.replace(path.parent / "elsewhere" / "other.md", path)


def link_into_a_missing_folder(path):
    path.symlink_to(path.parent.parent / "gone" / "hints.md")


@pytest.mark.parametrize("put, message", [
    (saved_file, "is a tovlex graph file"),
    (disk_folder, "is the folder of a disk graph"),
    (users_note, "not a skill note"),
    (other_skills_note, "not a skill note"),
    # Only the write through it could fail, after the notes before it were written.
    (link_into_a_missing_folder, "in a folder that does not exist"),
], ids=["graph file", "disk graph folder", "a user's note", "another skill's note",
        "a link into a missing folder"])
def test_what_is_not_that_skills_note_is_refused_naming_it_and_nothing_is_written(
        tmp_path, put, message):
    out = tmp_path / "skills"
    out.mkdir()
    victim = out / "hints.md"
    put(victim)
    before = sorted(os.listdir(out))
    content = victim.read_bytes() if victim.is_file() else None
    with pytest.raises(REFUSED, match=message) as info:
        export(skills(), out)
    assert "hints.md" in str(info.value)
    assert sorted(os.listdir(out)) == before
    if content is not None:
        assert victim.read_bytes() == content


def test_an_earlier_exports_note_is_replaced(tmp_path):
    g = skills()
    assert g.export_skills(str(tmp_path)) == ["aaa", "hints", "howto"]
    g.set_skill("howto", "changed", body="new body")
    assert g.export_skills(str(tmp_path)) == ["aaa", "hints", "howto"]
    h = tovlex.KnowledgeGraph()
    h.import_skills(str(tmp_path / "howto.md"))
    assert h.get_skill("howto")["body"] == "new body"
    assert sorted(os.listdir(tmp_path)) == ["aaa.md", "hints.md", "howto.md"]
