"""Every file an export writes at a path the user named passes the file-write gateway: a file
another process holds is refused naming the holder, a graph file of either kind (a `.tvx` file,
a disk graph's folder) is never replaced, a link is written through, and an ordinary file at the
path is replaced as before. The roads are the gateway's one-file callers."""
import os
import subprocess
import sys

import pytest

import tovlex
from held_graph_files import (REFUSED, disk_graph, held_by_a_writer, p_ids,
                              saved_graph_file)

# The exports name what their formats do not carry (the vectors); that is not under test here.
pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")


def graph():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Doc {id: 1, body: 'text'})-[:NEXT]->(:Doc {id: 2, body: 'more'})")
    g.set_node_embeddings("Doc", "body", {1: [1.0, 0.0], 2: [0.0, 1.0]})
    return g


def cli_export_sqlite(g, path, tmp_path):
    src = tmp_path / "src-for-cli.tvx"
    if not src.exists():
        g.save(str(src))
    out = subprocess.run([sys.executable, "-m", "tovlex", "export-sqlite", str(src), str(path)],
                         capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise tovlex.FileIoError(out.stderr)


# One row per road that writes one file at a path it was given.
ROADS = {
    "graphml": lambda g, p, t: g.export(str(p), format="graphml"),
    "gexf": lambda g, p, t: g.export(str(p), format="gexf"),
    "d3": lambda g, p, t: g.export(str(p), format="d3"),
    "sqlite": lambda g, p, t: g.export(str(p), format="sqlite"),
    "export_embeddings": lambda g, p, t: g.export_embeddings(str(p)),
    "export_recipes": lambda g, p, t: g.export_recipes(str(p)),
    "cli export-sqlite": cli_export_sqlite,
}


@pytest.mark.parametrize("road", ROADS)
def test_a_file_another_process_holds_is_refused_naming_the_holder(tmp_path, road):
    held = tmp_path / "held.tvx"
    with held_by_a_writer(held) as pid:
        with pytest.raises(REFUSED, match=f"pid {pid}"):
            ROADS[road](graph(), held, tmp_path)
    assert not any(".tmp." in n for n in os.listdir(tmp_path)), os.listdir(tmp_path)


@pytest.mark.parametrize("road", ROADS)
def test_a_graph_file_of_either_kind_is_never_replaced(tmp_path, road):
    saved = tmp_path / "victim.tvx"
    saved_graph_file(saved, 7)
    before = saved.read_bytes()
    with pytest.raises(REFUSED, match="is a tovlex graph file"):
        ROADS[road](graph(), saved, tmp_path)
    assert saved.read_bytes() == before

    disk = tmp_path / "disk"
    disk_graph(disk, 8)
    with pytest.raises(REFUSED, match="is the folder of a disk graph"):
        ROADS[road](graph(), disk, tmp_path)
    assert p_ids(disk) == [8]

    # Through a link the file it names is judged.
    link = tmp_path / "link.out"
    link.symlink_to(saved)
    with pytest.raises(REFUSED, match="is a tovlex graph file"):
        ROADS[road](graph(), link, tmp_path)
    assert saved.read_bytes() == before and link.is_symlink()


def test_a_loaded_graph_exported_over_its_own_file_is_refused(tmp_path):
    path = tmp_path / "g.tvx"
    graph().save(str(path))
    before = path.read_bytes()
    g = tovlex.load(str(path))
    with pytest.raises(REFUSED, match="is a tovlex graph file"):
        g.export(str(path))
    assert path.read_bytes() == before


@pytest.mark.parametrize("road", ROADS)
def test_an_ordinary_file_is_replaced_and_a_link_written_through(tmp_path, road):
    plain = tmp_path / "out.dat"
    plain.write_text("an older export\n")
    ROADS[road](graph(), plain, tmp_path)
    assert plain.read_bytes() != b"an older export\n" and plain.stat().st_size > 0

    target = tmp_path / "real.dat"
    target.write_text("old\n")
    link = tmp_path / "via.dat"
    link.symlink_to(target.name)
    ROADS[road](graph(), link, tmp_path)
    assert link.is_symlink() and os.readlink(link) == target.name
    assert target.read_bytes() != b"old\n"
    # Nothing of the write's own is left beside the files.
    assert sorted(n for n in os.listdir(tmp_path) if n != "src-for-cli.tvx") == [
        "out.dat", "real.dat", "via.dat"]


def test_the_csv_pair_passes_the_gateway_too(tmp_path):
    nodes = tmp_path / "g_nodes.csv"
    saved_graph_file(nodes, 7)
    before = nodes.read_bytes()
    with pytest.raises(REFUSED, match="is a tovlex graph file"):
        graph().export(str(tmp_path / "g.csv"), format="csv")
    assert nodes.read_bytes() == before
    nodes.write_text("mine\n")
    graph().export(str(tmp_path / "g.csv"), format="csv")
    assert nodes.read_text() != "mine\n"


# Inside a disk graph's folder every name is the graph's own: its pointer, its generations, or a
# name it may take later. A link into the folder is judged by where it leads.
@pytest.mark.parametrize("inside", ["CURRENT", "new.out", "generations", "generations/x.out",
                                    "LINK"])
@pytest.mark.parametrize("road", ROADS)
def test_a_path_inside_a_disk_graphs_folder_is_refused_naming_the_graph(tmp_path, road, inside):
    disk = tmp_path / "d"
    disk_graph(disk, 8)
    before = sorted(os.listdir(disk))
    if inside == "LINK":
        target = tmp_path / "via"
        target.symlink_to(disk)
        path = target / "x.out"
    else:
        path = disk / inside
    with pytest.raises(REFUSED, match="inside the folder of the disk graph") as info:
        ROADS[road](graph(), path, tmp_path)
    assert str(disk) in str(info.value)
    assert sorted(os.listdir(disk)) == before
    assert p_ids(disk) == [8]


def test_a_save_and_a_skill_export_inside_a_disk_graphs_folder_are_refused(tmp_path):
    disk = tmp_path / "d"
    disk_graph(disk, 8)
    before = sorted(os.listdir(disk))
    g = graph()
    # A save names a path it cannot write as a ValueError, as it does every such path.
    with pytest.raises(ValueError, match="inside the folder of the disk graph"):
        g.save(str(disk / "inner.tvx"))
    g.set_skill("s", "d")
    with pytest.raises(REFUSED, match="inside the folder of the disk graph"):
        g.export_skills(str(disk / "skills"))
    assert p_ids(disk) == [8]
    assert sorted(os.listdir(disk)) == before
