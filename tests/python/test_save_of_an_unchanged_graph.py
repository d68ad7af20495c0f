"""A graph nothing was written to since it was opened or last saved is already what its file or
current disk generation holds: every road that saves it there (close(), the end of a `with`
block, a bare save(), save() to the same path, the shell's .save, the MCP server's save_graph)
writes nothing (the file keeps its bytes, inode and time; the folder gets no new generation).
A file or generation that is not whole any more (cut short, a file of it lost or added) is
written again, and a graph with any write since is saved as before."""
import os
import sys
import warnings

import pandas as pd
import pexpect
import pytest

import tovlex
from mcp_calls import call_tools


def build(g):
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3], "name": ["a", "b", "c"]}), "P", "id", "name")
    g.cypher("MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (a)-[:K]->(b)")
    g.cypher("CREATE INDEX FOR (p:P) ON (p.name)")


def snapshot(path):
    """What a write would change at `path`: a file's bytes, inode and time, or every file under
    a folder with its bytes, inode and time (the writer's lock and private folders aside)."""
    if os.path.isfile(path):
        st = os.stat(path)
        with open(path, "rb") as f:
            return {"": (f.read(), st.st_ino, st.st_mtime_ns)}
    out = {}
    for root, _, files in os.walk(path):
        for name in files:
            full = os.path.join(root, name)
            rel = os.path.relpath(full, path)
            if "lock" in name or rel.startswith((".working", ".new-")):
                continue
            st = os.stat(full)
            with open(full, "rb") as f:
                out[rel] = (f.read(), st.st_ino, st.st_mtime_ns)
    return out


def listing(folder):
    """The folder's names, without the lock and the write-ahead log a durable open keeps."""
    return sorted(n for n in os.listdir(folder) if "lock" not in n and not n.endswith("-wal"))


def count(g):
    return g.cypher("MATCH (p:P) RETURN count(p) AS c").scalar()


def by_name(g):
    return g.cypher("MATCH (p:P {name: 'b'}) RETURN p.id AS id").to_list()


# storage -> (name of the saved graph, how it is opened again)
STORAGES = {
    "memory": ("g.tvx", lambda p: tovlex.open(p)),
    "mapped": ("g.tvx", lambda p: tovlex.open(p, storage="mapped")),
    "durable": ("g.tvx", lambda p: tovlex.open(p, durable="normal")),
    "disk": ("g", lambda p: tovlex.open(p, storage="disk")),
}


def make(storage, tmp_path):
    name, opener = STORAGES[storage]
    path = str(tmp_path / name)
    if storage == "disk":
        g = tovlex.KnowledgeGraph(storage="disk", path=path)
    else:
        g = tovlex.KnowledgeGraph()
    build(g)
    g.save(path)
    g.close()
    return path, opener


def through_shell(path):
    child = pexpect.spawn(sys.executable, ["-m", "tovlex", path], encoding="utf-8", timeout=60)
    child.expect_exact("tovlex> ")
    child.sendline(".save")
    child.expect_exact("tovlex> ")
    child.sendline(".quit")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0, child.before


def through_mcp(arguments, answer):
    def run(path):
        [(text, failed)] = call_tools(os.path.dirname(path),
                                      ["--graph", os.path.basename(path), "--writable"],
                                      [("save_graph", arguments)])
        assert not failed and text.startswith(answer), text
    return run


# How the graph opened at the path is saved there and let go; None: a `with` block.
ENDINGS = {
    "close": lambda g, p: g.close(),
    "with": None,
    "save": lambda g, p: (g.save(), g.close()),
    "save twice": lambda g, p: (g.save(), g.save(), g.close()),
    "save(same path)": lambda g, p: (g.save(p), g.close()),
}
# Roads that open the path themselves.
PROCESSES = {
    "shell .save": through_shell,
    "mcp save_graph": through_mcp({}, "Nothing to save: "),
    # Asked to write a clean graph anyway, the server's save finds the file whole and leaves it.
    "mcp save_graph force": through_mcp({"force": True}, "Saved "),
}


# The shell and the server open a graph file in memory and a folder as a disk graph.
ROADS = [(storage, ending) for storage in STORAGES for ending in ENDINGS]
ROADS += [(storage, ending) for storage in ("memory", "disk") for ending in PROCESSES]


@pytest.mark.parametrize("storage, ending", ROADS)
def test_an_unchanged_graph_writes_nothing(storage, ending, tmp_path):
    path, opener = make(storage, tmp_path)
    before = snapshot(path)
    names = listing(tmp_path)
    if ending in PROCESSES:
        PROCESSES[ending](path)
    elif ENDINGS[ending] is None:
        with opener(path) as g:
            assert count(g) == 3
    else:
        g = opener(path)
        assert count(g) == 3
        ENDINGS[ending](g, path)
    assert snapshot(path) == before
    assert listing(tmp_path) == names
    reopened = opener(path)
    assert count(reopened) == 3
    assert by_name(reopened) == [{"id": 2}]
    reopened.close()


@pytest.mark.parametrize("storage", STORAGES)
def test_a_graph_saved_after_a_write_is_unchanged_from_then_on(storage, tmp_path):
    path, opener = make(storage, tmp_path)
    before = snapshot(path)
    g = opener(path)
    g.cypher("CREATE (:P {id: 4, name: 'd'})")
    g.save()
    written = snapshot(path)
    assert written != before
    # No write since the save: the next save and the close leave it.
    g.save()
    g.close()
    assert snapshot(path) == written
    reopened = opener(path)
    assert count(reopened) == 4
    reopened.close()


WRITES = {
    "cypher": lambda g: g.cypher("MATCH (p:P {id: 1}) SET p.name = 'z'"),
    "add_nodes": lambda g: g.add_nodes(pd.DataFrame({"id": [9], "name": ["n"]}), "P", "id",
                                       "name"),
    "remove": lambda g: g.cypher("MATCH (p:P {id: 2}) REMOVE p.name"),
    "index": lambda g: g.cypher("DROP INDEX FOR (p:P) ON (p.name)"),
}


@pytest.mark.parametrize("write", WRITES)
@pytest.mark.parametrize("storage", STORAGES)
def test_any_write_since_the_open_is_saved(storage, write, tmp_path):
    path, opener = make(storage, tmp_path)
    before = snapshot(path)
    g = opener(path)
    WRITES[write](g)
    g.close()
    assert snapshot(path) != before


def current_generation(d):
    with open(os.path.join(d, "CURRENT")) as f:
        return os.path.join(d, "generations", f.read().strip())


def bundle_file(gen, suffix):
    seg = os.path.join(gen, "seg_000")
    return os.path.join(seg, next(n for n in sorted(os.listdir(seg))
                                  if n.startswith("property_index_v2_") and n.endswith(suffix)))


def cut_short(path):
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        f.truncate(size - 1)


# What happens to the current generation after the open: each leaves it not whole.
GENERATION_DAMAGE = {
    "an index file lost": lambda gen: os.remove(bundle_file(gen, "_ids.bin")),
    "an index file cut short": lambda gen: cut_short(bundle_file(gen, "_ids.bin")),
    "a column file cut short": lambda gen: cut_short(os.path.join(gen, "seg_000", "columns.bin")),
    "a file added": lambda gen: open(os.path.join(gen, "seg_000", "stray.bin"), "wb").close(),
}


@pytest.mark.parametrize("damage", GENERATION_DAMAGE)
def test_an_unchanged_disk_graph_whose_generation_is_not_whole_is_saved_again(damage, tmp_path):
    d, opener = make("disk", tmp_path)
    gen = current_generation(d)
    g = opener(d)
    assert by_name(g) == [{"id": 2}]
    GENERATION_DAMAGE[damage](gen)
    g.close()
    assert current_generation(d) != gen
    reopened = opener(d)
    assert count(reopened) == 3
    assert by_name(reopened) == [{"id": 2}]
    reopened.close()


FILE_DAMAGE = {
    "cut short": cut_short,
    "bytes appended": lambda p: open(p, "ab").write(b"\0"),
}


@pytest.mark.parametrize("damage", FILE_DAMAGE)
@pytest.mark.parametrize("storage", ["memory", "durable"])
def test_an_unchanged_graph_whose_file_is_not_whole_is_saved_again(storage, damage, tmp_path):
    path, opener = make(storage, tmp_path)
    g = opener(path)
    FILE_DAMAGE[damage](path)
    damaged = snapshot(path)
    g.close()
    assert snapshot(path) != damaged
    reopened = opener(path)
    assert count(reopened) == 3
    reopened.close()


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_a_save_to_another_path_writes_there(storage, tmp_path):
    path, opener = make(storage, tmp_path)
    g = opener(path)
    other = str(tmp_path / ("other" if storage == "disk" else "other.tvx"))
    g.save(other)
    g.close()
    assert count(tovlex.load(other)) == 3


def test_an_unchanged_graph_saves_over_a_file_another_writer_replaced(tmp_path):
    """The file at the path is not the state the graph holds (another graph was saved there
    meanwhile): the save is refused as before, and writes nothing."""
    path, _ = make("memory", tmp_path)
    g = tovlex.load(path)
    other = tovlex.KnowledgeGraph()
    other.cypher("CREATE (:Q {id: 1})")
    other.save(path)
    replaced = snapshot(path)
    with pytest.raises(tovlex.KgError, match="changed since"):
        g.save(path)
    assert snapshot(path) == replaced


@pytest.mark.parametrize("written", [False, True])
def test_a_file_with_another_name_is_warned_of_only_when_a_save_writes(written, tmp_path):
    """A save that writes puts a new file at the name and leaves the other name on the old one,
    and says so; a save of the state the file holds writes nothing and splits no name."""
    path, _ = make("memory", tmp_path)
    os.link(path, str(tmp_path / "h.tvx"))
    g = tovlex.load(path)
    if written:
        g.cypher("CREATE (:P {id: 4})")
    before = snapshot(path)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        g.save(path)
    split = [w for w in seen if "hard links" in str(w.message)]
    assert len(split) == (1 if written else 0), [str(w.message) for w in seen]
    assert (snapshot(path) != before) == written
    assert count(tovlex.load(str(tmp_path / "h.tvx"))) == 3
