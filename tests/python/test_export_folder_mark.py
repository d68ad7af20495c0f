"""An export into a folder replaces only the files an earlier export left its own mark on: a
folder of the user's own files (a blueprint.json of their own among them) is refused naming the
files that would be replaced, and stays as it was. `export_csv`, the shell's `.dump` and
`okf.export` keep the one rule."""
import json
import subprocess
import sys

import pytest

import tovlex
from tovlex import _tovlex_okf as okf


def graph():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, title: 'one'})-[:K]->(:P {id: 2, title: 'two'})")
    return g


def export_csv(folder):
    graph().export_csv(str(folder))


def dump(folder):
    out = subprocess.run([sys.executable, "-m", "tovlex"],
                         input=f"CREATE (:P {{id: 1, title: 'one'}});\n.dump {folder}\n".encode(),
                         capture_output=True, timeout=60)
    text = out.stdout.decode() + out.stderr.decode()
    if "exported to" not in text:
        raise OSError(text)


def okf_export(folder):
    report = okf.export(graph(), str(folder))
    if not report.ok:
        raise OSError("; ".join(report.refusals))


# Each road with a file it writes, as the user's own file would stand there.
ROADS = {
    "export_csv": (export_csv, "nodes/P.csv"),
    ".dump": (dump, "nodes/P.csv"),
    "okf.export": (okf_export, None),
}


def written_file(road, tmp_path):
    """A file the road writes, found by exporting into a fresh folder."""
    fresh = tmp_path / "fresh"
    ROADS[road][0](fresh)
    names = sorted(p.relative_to(fresh).as_posix() for p in fresh.rglob("*")
                   if p.is_file() and not p.relative_to(fresh).as_posix().startswith(".tovlex"))
    wanted = ROADS[road][1]
    return wanted if wanted in names else next(n for n in names if n.endswith(".md"))


@pytest.mark.parametrize("road", ROADS)
def test_the_users_own_files_are_never_replaced_and_are_named(tmp_path, road):
    rel = written_file(road, tmp_path)
    folder = tmp_path / "mine"
    (folder / rel).parent.mkdir(parents=True)
    (folder / rel).write_text("my own input\n")
    (folder / "blueprint.json").write_text(json.dumps({"mine": True}))
    (folder / "notes.md").write_text("mine\n")
    before = {p: p.read_bytes() for p in folder.rglob("*") if p.is_file()}
    # Named as the road sees it: the file, or (a folder no export marked) its entry there.
    with pytest.raises((OSError, tovlex.FileIoError), match=rel.split("/")[0]):
        ROADS[road][0](folder)
    # The vault's export writes the notes nobody stood in the way of, with its own mark; every
    # file of the user's is as it was.
    assert {p: p.read_bytes() for p in before} == before


@pytest.mark.parametrize("road", ROADS)
def test_an_earlier_exports_folder_is_replaced(tmp_path, road):
    rel = written_file(road, tmp_path)
    folder = tmp_path / "again"
    ROADS[road][0](folder)
    first = (folder / rel).read_bytes()
    ROADS[road][0](folder)
    assert (folder / rel).read_bytes() == first


def test_a_folder_the_mark_does_not_cover_keeps_its_files(tmp_path):
    """An earlier export's mark covers the files it wrote, not a file the user put beside them
    at a name a later export writes."""
    folder = tmp_path / "out"
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1})")
    g.export_csv(str(folder))
    (folder / "nodes" / "Q.csv").write_text("my own\n")
    g.cypher("CREATE (:Q {id: 2})")
    with pytest.raises(OSError, match="nodes/Q.csv"):
        g.export_csv(str(folder))
    assert (folder / "nodes" / "Q.csv").read_text() == "my own\n"
    assert tovlex.from_blueprint(str(folder / "blueprint.json")).cypher(
        "MATCH (n) RETURN count(n) AS c").to_list() == [{"c": 1}]


@pytest.mark.parametrize("road", ["export_csv", ".dump"])
def test_an_unmarked_earlier_export_is_refused_saying_to_move_or_empty_it(tmp_path, road):
    """A folder an export of an earlier release wrote carries no mark, and nothing in it tells it
    from the user's own inputs with a blueprint: it is refused, the refusal says what to do, and
    once emptied the folder takes the export."""
    folder = tmp_path / "earlier"
    ROADS[road][0](folder)
    (folder / ".tovlex-export.json").unlink()
    before = {p: p.read_bytes() for p in folder.rglob("*") if p.is_file()}
    with pytest.raises((OSError, tovlex.FileIoError)) as info:
        ROADS[road][0](folder)
    text = str(info.value)
    assert "earlier release" in text and ".tovlex-export.json" in text, text
    assert "move" in text.lower() and "empty" in text, text
    assert {p: p.read_bytes() for p in before} == before
    for p in sorted(folder.rglob("*"), reverse=True):
        p.unlink() if p.is_file() else p.rmdir()
    ROADS[road][0](folder)
    assert (folder / ".tovlex-export.json").is_file()
    assert (folder / ROADS[road][1]).is_file()
