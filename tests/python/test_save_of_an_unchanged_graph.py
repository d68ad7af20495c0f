"""A graph nothing was written to since it was opened or last saved is already what its file or
current disk generation holds: close(), the end of a `with` block and a bare save() write
nothing there (the file keeps its bytes, inode and time; the folder gets no new generation),
while a graph with any write since is saved as before."""
import os

import pandas as pd
import pytest

import tovlex


def build(g):
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3], "name": ["a", "b", "c"]}), "P", "id", "name")
    g.cypher("MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (a)-[:K]->(b)")


def snapshot(path):
    """What a write would change at `path`: a file's bytes, inode and time, or every file under
    a folder with its bytes, inode and time."""
    if os.path.isfile(path):
        st = os.stat(path)
        with open(path, "rb") as f:
            return {"": (f.read(), st.st_ino, st.st_mtime_ns)}
    out = {}
    for root, _, files in os.walk(path):
        for name in files:
            full = os.path.join(root, name)
            if "lock" in name or os.path.relpath(full, path).startswith(".working"):
                continue
            st = os.stat(full)
            with open(full, "rb") as f:
                out[os.path.relpath(full, path)] = (f.read(), st.st_ino, st.st_mtime_ns)
    return out


def listing(folder):
    """The folder's names, without the lock and the write-ahead log a durable open keeps."""
    return sorted(n for n in os.listdir(folder) if "lock" not in n and not n.endswith("-wal"))


def count(g):
    return g.cypher("MATCH (p:P) RETURN count(p) AS c").scalar()


# storage -> (how the saved graph is made at `path`, how it is opened again)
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


ENDINGS = {
    "close": lambda g: g.close(),
    "with": None,
    "save": lambda g: (g.save(), g.close()),
    "save twice": lambda g: (g.save(), g.save(), g.close()),
}


@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("storage", STORAGES)
def test_an_unchanged_graph_writes_nothing(storage, ending, tmp_path):
    path, opener = make(storage, tmp_path)
    before = snapshot(path)
    names = listing(tmp_path)
    if ENDINGS[ending] is None:
        with opener(path) as g:
            assert count(g) == 3
    else:
        g = opener(path)
        assert count(g) == 3
        ENDINGS[ending](g)
    assert snapshot(path) == before
    assert listing(tmp_path) == names
    reopened = opener(path)
    assert count(reopened) == 3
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
    "index": lambda g: g.cypher("CREATE INDEX FOR (p:P) ON (p.name)"),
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


@pytest.mark.parametrize("storage", ["memory", "mapped"])
def test_a_save_to_another_path_writes_that_file(storage, tmp_path):
    path, opener = make(storage, tmp_path)
    g = opener(path)
    other = str(tmp_path / "other.tvx")
    g.save(other)
    g.close()
    assert count(tovlex.load(other)) == 3


def test_an_unchanged_graph_saves_over_a_file_another_writer_replaced(tmp_path):
    """The file at the path is not the state the graph holds (another graph was saved there
    meanwhile): the save is refused as before, and writes nothing."""
    path, opener = make("memory", tmp_path)
    g = tovlex.load(path)
    other = tovlex.KnowledgeGraph()
    other.cypher("CREATE (:Q {id: 1})")
    other.save(path)
    replaced = snapshot(path)
    with pytest.raises(tovlex.KgError, match="changed since"):
        g.save(path)
    assert snapshot(path) == replaced
