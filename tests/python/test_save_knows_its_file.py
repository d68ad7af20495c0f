"""A graph remembers each file it read or wrote, with what the file held then: a save over one of
them is refused once another writer changed it, whichever name the graph saved under last, and
a graph moved into a disk directory compares with that directory, not the file it came from.
(test_save_roads.py runs every road under every guard; these are the cases around the names.)"""
import os
import subprocess
import sys
import textwrap

import pytest

import tovlex

OTHER_SAVER = textwrap.dedent("""
    import sys, tovlex
    g = tovlex.load(sys.argv[1])
    g.cypher(f"CREATE (:P {{id: {int(sys.argv[2])}}})")
    g.save()
""")

REFUSAL = "it changed since this graph last read or wrote it"


def another_process_saves(path, node_id):
    subprocess.run([sys.executable, "-c", OTHER_SAVER, str(path), str(node_id)], check=True,
                   timeout=60)


def ids(path):
    g = tovlex.load(str(path))
    return sorted(r["id"] for r in g.cypher("MATCH (n:P) RETURN n.id AS id").to_list())


def graph_of(*node_ids):
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND $ids AS i CREATE (:P {id: i})", params={"ids": list(node_ids)})
    return g


def test_a_loaded_graph_moved_into_a_directory_saves_there(tmp_path):
    graph_of(1).save(str(tmp_path / "a.tvx"))
    h = tovlex.load(str(tmp_path / "a.tvx"))
    h.enable_disk_mode(str(tmp_path / "d1"))
    h.cypher("CREATE (:P {id: 2})")
    h.save(str(tmp_path / "d1"))
    h.cypher("CREATE (:P {id: 3})")
    h.save()
    assert ids(tmp_path / "d1") == [1, 2, 3]
    # The directory is guarded as every file the graph wrote: another process's save there
    # is not written over.
    del h
    h = tovlex.load(str(tmp_path / "d1"))
    another_process_saves(tmp_path / "d1", 70)
    h.cypher("CREATE (:P {id: 80})")
    with pytest.raises(tovlex.FileIoError, match=REFUSAL):
        h.save()
    del h
    assert ids(tmp_path / "d1") == [1, 2, 3, 70]
    assert ids(tmp_path / "a.tvx") == [1]


def test_a_moved_graph_no_longer_compares_with_the_file_it_came_from(tmp_path):
    """Once in its directory, the graph's saves there do not depend on what became of the file
    it was loaded from."""
    graph_of(1).save(str(tmp_path / "a.tvx"))
    h = tovlex.load(str(tmp_path / "a.tvx"))
    h.enable_disk_mode(str(tmp_path / "d1"))
    another_process_saves(tmp_path / "a.tvx", 70)
    h.cypher("CREATE (:P {id: 2})")
    h.save()
    del h
    assert ids(tmp_path / "d1") == [1, 2]
    assert ids(tmp_path / "a.tvx") == [1, 70]


def test_a_graph_saved_under_a_new_name_is_checked_under_both(tmp_path):
    p, q = tmp_path / "p.tvx", tmp_path / "q.tvx"
    graph_of(1).save(str(p))
    h = tovlex.load(str(p))
    h.save(str(q))
    another_process_saves(q, 70)
    another_process_saves(p, 71)
    h.cypher("CREATE (:P {id: 80})")
    with pytest.raises(tovlex.FileIoError, match=REFUSAL):
        h.save()  # q, where the bare save goes now
    with pytest.raises(tovlex.FileIoError, match=REFUSAL):
        h.save(str(p))  # the file it was loaded from
    # Saving elsewhere keeps both, as the refusal says.
    h.save(str(tmp_path / "other.tvx"))
    assert (ids(p), ids(q), ids(tmp_path / "other.tvx")) == ([1, 71], [1, 70], [1, 80])


def test_a_copy_is_a_graph_of_its_own_a_chained_handle_is_not(tmp_path):
    """A copy that saved into the file leaves its source behind: the source did not read that
    save and is refused. A selection chained from the graph shows the same graph: what it
    saved, the graph itself may save over."""
    path = tmp_path / "g.tvx"
    graph_of(1).save(str(path))
    b = tovlex.load(str(path))
    c = b.copy()
    c.cypher("CREATE (:P {id: 2})")
    c.save(str(path))
    b.cypher("CREATE (:P {id: 3})")
    with pytest.raises(tovlex.FileIoError, match=REFUSAL):
        b.save()
    assert ids(path) == [1, 2]
    s = tovlex.load(str(path))
    s.select("P").where({"id": 2}).save_subset(str(path))
    assert ids(path) == [2]
    s.save()
    assert ids(path) == [1, 2]


@pytest.mark.parametrize("name", ["g.tvx", "dg"])
def test_a_relative_save_target_stays_the_file_it_named_after_chdir(tmp_path, monkeypatch, name):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    monkeypatch.chdir(tmp_path / "a")
    g = graph_of(1)
    if name == "dg":
        g.enable_disk_mode(name)
    else:
        g.save(name)
    os.chdir(tmp_path / "b")
    g.cypher("CREATE (:P {id: 2})")
    g.save()
    del g
    assert ids(tmp_path / "a" / name) == [1, 2]
    assert os.listdir(tmp_path / "b") == []


def loaded(path):
    return tovlex.load(str(path))


def durable_saved_and_closed(path):
    g = tovlex.open(str(path), durable="full")
    g.cypher("CREATE (:P {id: 2})")
    g.save()
    return g


def disk_saved_and_closed(path):
    g = tovlex.open(str(path), storage="disk")
    g.cypher("CREATE (:P {id: 2})")
    g.save()
    return g


SOURCES = {
    "loaded .tvx": ("g.tvx", loaded),
    "durable .tvx, committed and saved": ("g.tvx", durable_saved_and_closed),
    "disk directory, committed and saved": ("dg", disk_saved_and_closed),
}

CURSOR_SAVES = {
    "cursor().save": lambda s, p: s.cursor().save(p),
    "cursor().copy().save": lambda s, p: s.cursor().copy().save(p),
    "cursor().save_subset": lambda s, p: s.cursor().select("P").save_subset(p),
}


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("save", CURSOR_SAVES)
def test_a_sessions_cursor_knows_the_files_its_graph_read(source, save, tmp_path):
    name, open_source = SOURCES[source]
    path = tmp_path / name
    if name == "dg":
        with tovlex.open(str(path), storage="disk") as g:
            g.cypher("CREATE (:P {id: 1})")
    else:
        graph_of(1).save(str(path))
    g = open_source(path)
    s = g.session()
    g.close()
    another_process_saves(path, 7)
    with pytest.raises((tovlex.FileIoError, OSError), match=REFUSAL):
        CURSOR_SAVES[save](s, str(path))
    assert 7 in ids(path)
