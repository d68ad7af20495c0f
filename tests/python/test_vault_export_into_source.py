"""An export into the vault its graph was built from writes each note back at the file it came
from, so an edit lands where the links reach; it writes nothing over a vault that moved on."""

import os
import subprocess
import sys

import pytest

import tovlex
from tovlex import _tovlex_okf as okf


def make_vault(root):
    root.mkdir()
    (root / "Alpha.md").write_text("---\ntitle: Alpha\n---\nSee [[Beta]].\n")
    (root / "Beta.md").write_text("---\ntitle: Beta\n---\nBody.\n")
    (root / "sub").mkdir()
    (root / "sub" / "Gamma.md").write_text("---\ntitle: Gamma\ntags: [x]\n---\nAbout [[Alpha]].\n")
    (root / "pic.png").write_bytes(b"\x89PNG\r\n\x1a\n")
    (root / "Delta.md").write_text("Shows ![[pic.png]]\n")
    return root


def files(root):
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root)
                  for f in fs if ".tovlex" not in d)


def graph_of(root, road, tmp_path):
    g = okf.build(str(root), dialect="obsidian")
    if road == "saved and loaded":
        g.save(str(tmp_path / "g.tvx"))
        g = tovlex.load(str(tmp_path / "g.tvx"))
    return g


def edges(h):
    return sorted((r["a"], r["t"], r["b"]) for r in h.cypher(
        "MATCH (a)-[r]->(b) WHERE NOT a:Folder AND NOT b:Folder "
        "RETURN a.id AS a, type(r) AS t, b.id AS b").to_list())


@pytest.mark.parametrize("road", ["built", "saved and loaded"])
def test_each_note_goes_back_to_the_file_it_was_built_from(tmp_path, road):
    root = make_vault(tmp_path / "v")
    before = files(root)
    g = graph_of(root, road, tmp_path)
    want_edges = edges(g)
    g.cypher("MATCH (n {id: 'Beta'}) SET n.rating = 5")
    g.cypher("CREATE (:Note {id: 'Fresh', title: 'Fresh'})")
    report = okf.export(g, str(root))
    assert report.ok and report.refusals == [], report
    # One file per note: the edited note at its own path, the new one beside the others.
    assert files(root) == sorted(before + ["Note/Fresh.md"])
    assert (root / "pic.png").read_bytes() == b"\x89PNG\r\n\x1a\n"
    h = okf.build(str(root), dialect="obsidian")
    assert h.cypher("MATCH (n) WHERE n.file_path IS NOT NULL RETURN n.id AS id, n.rating AS r "
                    "ORDER BY id"
                    ).to_list() == [{"id": i, "r": 5 if i == "Beta" else None}
                                    for i in ["Alpha", "Beta", "Delta", "Fresh", "Gamma"]]
    assert edges(h) == want_edges
    checked = okf.validate(str(root), dialect="obsidian")
    assert checked.errors == [] and checked.warnings == []
    # Again, with nothing new: every file is found as it is.
    again = okf.export(h, str(root))
    assert (again.files_written, again.refusals) == (0, [])


@pytest.mark.parametrize("force", [False, True])
def test_a_vault_edited_since_the_build_is_not_written_over_without_force(tmp_path, force):
    root = make_vault(tmp_path / "v")
    g = okf.build(str(root), dialect="obsidian")
    g.cypher("MATCH (n {id: 'Beta'}) SET n.rating = 5")
    (root / "Alpha.md").write_text("---\ntitle: Alpha\n---\nSee [[Beta]] and more.\n")
    before = {p: (root / p).read_bytes() for p in files(root)}
    if not force:
        with pytest.raises(Exception) as refused:
            okf.export(g, str(root))
        said = str(refused.value)
        assert str(root) in said and "changed since the build" in said and "force" in said
        assert {p: (root / p).read_bytes() for p in files(root)} == before
        assert not (root / ".tovlex" / "export-manifest.json").exists()
    else:
        report = okf.export(g, str(root), force=True)
        assert report.ok and files(root) == sorted(before)
        assert "rating: 5" in (root / "Beta.md").read_text()
        assert "and more" not in (root / "Alpha.md").read_text()


def test_a_vault_built_without_bodies_is_not_written_back(tmp_path):
    root = make_vault(tmp_path / "v")
    g = okf.build(str(root), dialect="obsidian", with_body=False)
    before = {p: (root / p).read_bytes() for p in files(root)}
    with pytest.raises(Exception, match="without their bodies"):
        okf.export(g, str(root))
    assert {p: (root / p).read_bytes() for p in files(root)} == before


def test_the_command_line_exports_into_the_vault_a_graph_file_was_built_from(tmp_path):
    root = make_vault(tmp_path / "v")
    before = files(root)
    tvx = tmp_path / "g.tvx"
    run = [sys.executable, "-m", "tovlex"]
    built = subprocess.run(run + ["okf", "build", str(root), "-o", str(tvx)], capture_output=True,
                           text=True, timeout=120)
    assert built.returncode == 0, built
    g = tovlex.load(str(tvx))
    g.cypher("MATCH (n {id: 'Gamma'}) SET n.owner = 'ann'")
    g.save(str(tvx))
    out = subprocess.run(run + ["okf", "export", str(tvx), str(root)], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out
    assert files(root) == before
    assert "owner: ann" in (root / "sub" / "Gamma.md").read_text()
