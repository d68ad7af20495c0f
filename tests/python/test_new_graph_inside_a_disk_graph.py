"""No road makes a new graph (a graph file, a disk graph's folder, a write-ahead log, a spill
folder, a graph's lock files) inside the folder of a disk graph or one of its subfolders: every
name there is that graph's own. Each road is refused in the same words, naming the graph, and the
folder is left as it was (no file made and removed again either), and the graph still opens. The roads are the callers of
the writer lease, of the open that begins a graph, of the file-write gateway and of the creation
of a disk graph's or a spill folder: the Python API, the command line and the MCP server."""
import csv
import json
import os
import subprocess
import sys

import pexpect
import pytest

import tovlex
from held_graph_files import disk_graph, p_ids, saved_graph_file
from mcp_calls import ENTRY, call_tools


def tree(root):
    """Every name under `root`, with each folder's modification time: a file made and removed
    again changes its folder's time."""
    out = []
    for folder, dirs, files in os.walk(root):
        out.append((os.path.relpath(folder, root), os.stat(folder).st_mtime_ns))
        out.extend(os.path.relpath(os.path.join(folder, f), root) for f in files)
    return sorted(map(str, out))


def cli(*args, stdin=""):
    done = subprocess.run([sys.executable, "-m", "tovlex", *args], input=stdin,
                          capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise RuntimeError(done.stderr)
    return done.stdout


def mcp(calls):
    """The first failed answer of the calls on a write-enabled server of another graph."""
    def road(target, tmp_path):
        served = tmp_path / "served.tvx"
        if not served.exists():
            saved_graph_file(served, 1)
        answers = call_tools(tmp_path, ["--graph", str(served), "--writable"], calls(target))
        failed = [text for text, error in answers if error]
        if failed:
            raise RuntimeError(failed[0])
    return road


def mcp_serving(storage):
    """A server started on the new path."""
    def road(target, tmp_path):
        done = subprocess.run([sys.executable, "-c", ENTRY, "--graph", target, "--storage",
                               storage, "--writable"], cwd=tmp_path, capture_output=True,
                              text=True, timeout=120, stdin=subprocess.DEVNULL)
        if done.returncode != 0:
            raise RuntimeError(done.stderr)
    return road


def shell_on(target, tmp_path):
    child = pexpect.spawn(sys.executable, ["-m", "tovlex", target], encoding="utf-8", timeout=60,
                          dimensions=(40, 400))
    child.expect(pexpect.EOF)
    child.close()
    if child.exitstatus != 0:
        raise RuntimeError(child.before.replace("\r\n", " "))


def shell_save(target, tmp_path):
    child = pexpect.spawn(sys.executable, ["-m", "tovlex"], encoding="utf-8", timeout=60,
                          dimensions=(40, 400))
    child.expect_exact("tovlex> ")
    child.sendline("CREATE (:P {id: 3});")
    child.expect_exact("tovlex> ")
    child.sendline(f".save {target}")
    child.expect_exact("tovlex> ")
    answer = child.before.replace("\r\n", " ")
    # The write was not saved: the first end of input says so, the second ends the shell.
    child.sendcontrol("d")
    child.expect_exact("are not saved")
    child.expect_exact("tovlex> ")
    child.sendcontrol("d")
    child.expect(pexpect.EOF)
    child.close()
    if "error:" in answer:
        raise RuntimeError(answer)


def small():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1})-[:R]->(:P {id: 2})")
    return g


def opened(**kw):
    def road(target, tmp_path):
        g = tovlex.open(target, **kw)
        g.cypher("CREATE (:P {id: 3})")
        if kw.get("durable") in (None, "off"):
            g.save()
        g.close()
    return road


def blueprint_build(target, tmp_path):
    with open(tmp_path / "p.csv", "w", newline="") as f:
        csv.writer(f).writerows([["id", "name"], [1, "ann"]])
    (tmp_path / "bp.json").write_text(json.dumps(
        {"nodes": {"P": {"csv": "p.csv", "pk": "id", "title": "name"}}}))
    tovlex.from_blueprint(str(tmp_path / "bp.json"), storage="disk", path=target).save(target)


def spill(target, tmp_path):
    small().set_memory_limit(1, spill_dir=target)


def vault_build(target, tmp_path):
    vault = tmp_path / "vault"
    vault.mkdir(exist_ok=True)
    (vault / "a.md").write_text("# A\n")
    cli("okf", "build", str(vault), "-o", target)


# One row per road: how it is given the new path, and whether that path names a file or a
# folder.
ROADS = {
    "open": (opened(), "file"),
    "open mapped": (opened(storage="mapped"), "file"),
    "open disk": (opened(storage="disk"), "folder"),
    "open durable": (opened(durable="full"), "file"),
    "open without a lease": (opened(lock=False), "file"),
    "open durable without a lease": (opened(lock=False, durable="normal"), "file"),
    "KnowledgeGraph(path, storage='disk')":
        (lambda t, _: tovlex.KnowledgeGraph(path=t, storage="disk").save(t), "folder"),
    "save": (lambda t, _: small().save(t), "file"),
    "save_subset": (lambda t, _: small().select("P").save_subset(t), "file"),
    "to_subgraph().save": (lambda t, _: small().select("P").to_subgraph().save(t), "file"),
    "from_blueprint(storage='disk')": (blueprint_build, "folder"),
    "set_memory_limit(spill_dir)": (spill, "folder"),
    "tovlex write --save": (lambda t, _: cli("write", t, "CREATE (:P {id: 3})", "--save"), "file"),
    "tovlex session --save-on-exit": (lambda t, _: cli(
        "session", t, "--save-on-exit", stdin=json.dumps({"write": "CREATE (:P {id: 3})"}) + "\n"),
        "file"),
    "tovlex okf build": (vault_build, "file"),
    "tovlex shell on the path": (shell_on, "file"),
    "tovlex shell .save": (shell_save, "file"),
    "mcp save_graph_as": (mcp(lambda t: [("save_graph_as", {"path": t})]), "file"),
    "mcp create_graph": (mcp(lambda t: [("create_graph", {"path": t})]), "file"),
    "mcp load_graph": (mcp(lambda t: [("load_graph", {"path": t})]), "file"),
    "mcp server on the path": (mcp_serving("memory"), "file"),
    "mcp server on the path, disk": (mcp_serving("disk"), "folder"),
}


@pytest.mark.parametrize("where", ["in the folder", "in a subfolder"])
@pytest.mark.parametrize("road", ROADS)
def test_a_new_graph_inside_a_disk_graphs_folder_is_refused_and_nothing_written(
        tmp_path, road, where):
    make, kind = ROADS[road]
    disk = tmp_path / "d"
    disk_graph(disk, 8)
    inner = disk if where == "in the folder" else disk / "generations"
    target = str(inner / ("new" if kind == "folder" else "new.tvx"))
    before = tree(disk)
    with pytest.raises(Exception) as info:
        make(target, tmp_path)
    assert (f"'{target}' lies inside the folder of the disk graph '{disk}', where every name is "
            "the graph's own; writing there could leave the graph unable to open. Choose a path "
            f"outside '{disk}'") in str(info.value)
    assert tree(disk) == before
    assert p_ids(disk) == [8]


def test_a_graph_file_already_inside_a_disk_graphs_folder_still_opens(tmp_path):
    # Left there by an older release, or moved in by hand: it opens and writes, and saves
    # elsewhere, as a disk graph made inside another does; only a save in place is refused.
    disk = tmp_path / "d"
    disk_graph(disk, 8)
    saved_graph_file(tmp_path / "old.tvx", 5)
    os.rename(tmp_path / "old.tvx", disk / "old.tvx")
    g = tovlex.open(str(disk / "old.tvx"))
    g.cypher("CREATE (:P {id: 6})")
    with pytest.raises(ValueError, match="lies inside the folder of the disk graph"):
        g.save()
    g.save(str(tmp_path / "moved.tvx"))
    g.close()
    assert p_ids(tmp_path / "moved.tvx") == [5, 6] and p_ids(disk) == [8]
