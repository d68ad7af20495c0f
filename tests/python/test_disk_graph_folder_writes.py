"""Nothing but a disk graph's own files is written inside its folder, whether the graph was saved
there or is still being built there before its first save: every road that writes at a path the
user names (a save, a one-file export, an export set, a vault export, a new graph begun there, a
folder for spilled columns, on the Python API, the command line and the MCP server) is refused
naming the graph, the folder is left as it was, and the graph still opens there (a build still
saves there)."""
import json
import os
import shlex
import sys

import pexpect
import pytest

import tovlex
from tovlex import okf
from held_graph_files import disk_graph, p_ids
from mcp_calls import call_tools

# The exports name what their formats do not carry; that is not under test here.
pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")

NAMED = r"folder of (a|the) disk graph"


def small():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 2, title: 'two'})")
    g.set_skill("howto", "how to")
    return g


def blueprint(tmp):
    folder = tmp / "in"
    folder.mkdir(exist_ok=True)
    (folder / "p.csv").write_text("id,name\n1,ann\n")
    (folder / "bp.json").write_text(json.dumps(
        {"nodes": {"P": {"csv": "p.csv", "pk": "id", "title": "name"}}}))
    return str(folder / "bp.json")


def saved_file(tmp):
    path = tmp / "src.tvx"
    if not path.exists():
        small().save(str(path))
    return str(path)


def cli(args, tmp, typed=None):
    """A command of the installed command line (`typed`, when given, is its piped input); its
    output, refused or not."""
    command = shlex.join([sys.executable, "-m", "tovlex", *args])
    if typed is not None:
        command = f"/bin/sh -c {shlex.quote(f'printf %s {shlex.quote(typed)} | {command}')}"
    out, status = pexpect.run(command, cwd=str(tmp), timeout=90, withexitstatus=True,
                              encoding="utf-8")
    if status != 0 or "error:" in out:
        raise OSError(out)


def shell_dump(target, tmp):
    cli([saved_file(tmp)], tmp, typed=f".dump {target}\n")


def spill_into(folder):
    g = small()
    g.set_memory_limit(1, spill_dir=folder)
    g.cypher("UNWIND range(1, 200) AS i CREATE (:Q {id: i, text: 'some words ' + toString(i)})")


def mcp_save_as(target, tmp):
    answers = call_tools(tmp, ["--graph", saved_file(tmp), "--writable"], [
        ("cypher_query", {"query": "CREATE (:P {id: 3})"}),
        ("save_graph_as", {"path": os.path.relpath(target, tmp)})])
    text, failed = answers[-1]
    if failed:
        raise OSError(text)


# Each road writes at `target`; `tmp` is a folder for its inputs, outside the disk graph's.
ROADS = {
    "save": lambda target, tmp: small().save(target),
    "save_subset": lambda target, tmp: small().select("P").save_subset(target),
    "export graphml": lambda target, tmp: small().export(target, format="graphml"),
    "export_csv": lambda target, tmp: small().export_csv(target),
    "export_skills": lambda target, tmp: small().export_skills(target),
    "okf.export": lambda target, tmp: okf.export(small(), target),
    "tovlex.open, a write": lambda target, tmp: tovlex.open(target).cypher("CREATE (:P)"),
    "KnowledgeGraph(storage='disk')":
        lambda target, tmp: tovlex.KnowledgeGraph(storage="disk", path=target),
    "from_blueprint(storage='disk')":
        lambda target, tmp: tovlex.from_blueprint(blueprint(tmp), storage="disk", path=target),
    "tovlex write --save": lambda target, tmp: cli(["write", target, "CREATE (:P)", "--save"], tmp),
    "tovlex okf export": lambda target, tmp: cli(["okf", "export", saved_file(tmp), target], tmp),
    "tovlex export-sqlite":
        lambda target, tmp: cli(["export-sqlite", saved_file(tmp), target], tmp),
    "shell .dump": shell_dump,
    # Spilled columns go to folders made in the folder named, at the next write.
    "set_memory_limit(spill_dir=)": lambda target, tmp: spill_into(target),
    "mcp save_graph_as": mcp_save_as,
}

# The roads that write into a folder of their own: they would write into the graph's folder
# itself too. (A one-file export naming the folder is the file gateway's own test.)
INTO_A_FOLDER = {"export_csv", "export_skills", "okf.export", "tovlex okf export", "shell .dump",
                 "set_memory_limit(spill_dir=)"}


class Saved:
    """A disk graph saved in the folder."""

    def __init__(self, folder, tmp):
        disk_graph(folder, 8)
        self.folder = folder

    def finish(self):
        return p_ids(self.folder) == [8]


class Building:
    """A disk graph built into the folder and not yet saved: the folder holds its writer's
    files only, and its save there must still be taken."""

    def __init__(self, folder, tmp):
        self.folder = folder
        self.build = tovlex.from_blueprint(blueprint(tmp), storage="disk", path=str(folder))

    def finish(self):
        self.build.save(str(self.folder))
        self.build.close()
        return p_ids(self.folder) == [1]


# A new name in the folder and in a folder of the saved graph's (a build has none yet); the
# pointer a one-file export would write over (a road that opens what it names reads it, and finds
# no graph file there); the folder itself, for the roads that write into a folder.
PLACES = {
    Saved: ["inner", "generations/inner", "CURRENT", "the folder itself"],
    Building: ["inner", "the folder itself"],
}
CASES = [pytest.param(kind, road, where, id=f"{kind.__name__}-{road}-{where}")
         for kind, places in PLACES.items() for road in ROADS for where in places
         if (where != "CURRENT" or road in ("export graphml", "tovlex export-sqlite", "save"))
         and (where != "the folder itself" or road in INTO_A_FOLDER)]


@pytest.mark.parametrize("kind, road, where", CASES)
def test_a_write_in_a_disk_graphs_folder_is_refused_naming_it(tmp_path, road, where, kind):
    folder = tmp_path / "d"
    graph = kind(folder, tmp_path)
    target = folder if where == "the folder itself" else folder / where
    before = sorted(os.listdir(folder))
    # A vault export names its failures as RuntimeError, a save its refused path as ValueError.
    with pytest.raises((OSError, ValueError, RuntimeError, tovlex.FileIoError),
                       match=NAMED) as info:
        ROADS[road](str(target), tmp_path)
    assert str(folder) in str(info.value)
    assert sorted(os.listdir(folder)) == before
    assert graph.finish()


def test_a_graph_made_inside_another_before_this_was_refused_still_opens(tmp_path):
    # An older release let a disk graph be made in another's folder: it opens and writes, and
    # saves elsewhere; only a save in place is refused, naming the graph it lies in.
    outer = tmp_path / "d"
    disk_graph(outer, 8)
    inner = outer / "inner"
    disk_graph(tmp_path / "elsewhere", 9)
    os.rename(tmp_path / "elsewhere", inner)
    g = tovlex.open(str(inner), storage="disk")
    assert [r["id"] for r in g.cypher("MATCH (n:P) RETURN n.id AS id").to_list()] == [9]
    g.cypher("CREATE (:P {id: 10})")
    with pytest.raises(ValueError, match=NAMED):
        g.save()
    g.save(str(tmp_path / "moved"))
    g.close()
    assert p_ids(tmp_path / "moved") == [9, 10] and p_ids(outer) == [8]
