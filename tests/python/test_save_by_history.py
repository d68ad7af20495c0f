"""A save is decided by history, as a fast-forward: it is refused exactly when the file holds a
write the saving version lacks.

Versions of one graph (the graph, its copies, a session and its cursors, a selection's
subgraph) share their states until they write, and a save marks the state it wrote: a version
holding that state, or one descended from it, saves over the file again; an older state over a
newer one is refused, naming the file.
"""
import subprocess
import sys
import textwrap

import pytest

import tovlex
from saved_graphs import ids_at, make_disk_graph, make_graph

REFUSED = "it changed since this graph last read or wrote it"


def create(handle, node_id):
    handle.cypher(f"CREATE (:P {{id: {node_id}}})")


def refused(save, path):
    with pytest.raises(tovlex.FileIoError) as info:
        save()
    assert f"refusing to overwrite {path}: {REFUSED}" in str(info.value)


# Two saves of one line of history into one file, each after a write of its own: every second
# save holds what the first wrote, so both are accepted.
def session_cursors(g, path):
    s = g.session()
    s.cursor().save(path)
    s.execute("CREATE (:P {id: 2})")
    s.cursor().save(path)
    return [1, 2]


def copies(g, path):
    g.copy().save(path)
    create(g, 2)
    g.copy().save(path)
    return [1, 2]


def subgraphs(g, path):
    g.select("P").to_subgraph().save(path)
    create(g, 2)
    g.select("P").to_subgraph().save(path)
    return [1, 2]


def cursor_then_graph(g, path):
    # A cursor that saved without writes of its own: the graph holds that state.
    g.session().cursor().save(path)
    create(g, 2)
    g.save(path)
    return [1, 2]


def copy_then_source(g, path):
    c = g.copy()
    create(c, 3)
    c.save(path)
    # The copy's save is the file now; a copy of the copy goes on from it.
    d = c.copy()
    create(d, 4)
    d.save(path)
    return [1, 3, 4]


FAST_FORWARDS = {f.__name__: f for f in
                 (session_cursors, copies, subgraphs, cursor_then_graph, copy_then_source)}


@pytest.mark.parametrize("road", FAST_FORWARDS)
def test_a_save_descended_from_what_the_file_holds_is_accepted(tmp_path, road):
    path = str(tmp_path / "g.tvx")
    make_graph(path, [1])
    g = tovlex.load(path)
    assert FAST_FORWARDS[road](g, path) == ids_at(path)


# A version that lacks a write the file holds: each is refused and the file keeps that write.
def graph_after_a_cursor_saved(g, path):
    s = g.session()
    s.execute("CREATE (:P {id: 8})")
    s.cursor().save(path)
    return lambda: g.save(path), [1, 8]


def cursor_after_the_graph_saved(g, path):
    s = g.session()
    create(g, 7)
    g.save(path)
    return lambda: s.cursor().save(path), [1, 7]


def copy_after_the_source_saved(g, path):
    c = g.copy()
    create(g, 7)
    g.save(path)
    create(c, 9)
    return lambda: c.save(path), [1, 7]


def source_after_a_copy_saved(g, path):
    c = g.copy()
    create(c, 9)
    c.save(path)
    return lambda: g.save(), [1, 9]


def subgraph_after_the_source_saved(g, path):
    sub = g.select("P").to_subgraph()
    create(g, 7)
    g.save(path)
    return lambda: sub.save(path), [1, 7]


OLDER_OVER_NEWER = {f.__name__: f for f in
                    (graph_after_a_cursor_saved, cursor_after_the_graph_saved,
                     copy_after_the_source_saved, source_after_a_copy_saved,
                     subgraph_after_the_source_saved)}


@pytest.mark.parametrize("road", OLDER_OVER_NEWER)
def test_an_older_state_over_a_newer_one_is_refused(tmp_path, road):
    path = str(tmp_path / "g.tvx")
    make_graph(path, [1])
    g = tovlex.load(path)
    save, kept = OLDER_OVER_NEWER[road](g, path)
    refused(save, path)
    assert ids_at(path) == kept


@pytest.mark.parametrize("storage", ["durable file", "disk"])
def test_a_session_does_not_save_its_older_state_over_the_graphs_commits(tmp_path, storage):
    if storage == "disk":
        path = str(tmp_path / "dg")
        make_disk_graph(path, [1])
        g = tovlex.open(path, storage="disk")
    else:
        path = str(tmp_path / "g.tvx")
        make_graph(path, [1])
        g = tovlex.open(path, durable="full")
    s = g.session()
    create(g, 7)
    g.save()
    g.close()
    refused(lambda: s.cursor().save(path), path)
    assert ids_at(path) == [1, 7]


def test_a_file_another_process_saved_is_a_state_no_version_here_holds(tmp_path):
    path = str(tmp_path / "g.tvx")
    make_graph(path, [1])
    g = tovlex.load(path)
    c = g.copy()
    code = textwrap.dedent("""
        import sys, tovlex
        g = tovlex.load(sys.argv[1])
        g.cypher("CREATE (:P {id: 6})")
        g.save()
    """)
    subprocess.run([sys.executable, "-c", code, path], check=True, timeout=60)
    for version in (g, c, g.session().cursor()):
        refused(lambda: version.save(path), path)
    assert ids_at(path) == [1, 6]


@pytest.mark.parametrize("storage", ["disk", "file"])
def test_a_session_over_an_opened_graph_takes_no_write_it_could_never_save(tmp_path, storage):
    if storage == "disk":
        path = str(tmp_path / "dg")
        make_disk_graph(path, [1])
        g = tovlex.open(path, storage="disk")
    else:
        path = str(tmp_path / "g.tvx")
        make_graph(path, [1])
        g = tovlex.open(path, durable="off")
    s = g.session()
    with pytest.raises(Exception) as info:
        s.execute("CREATE (:P {id: 2})")
    text = str(info.value)
    assert f"holds '{path}' open for writing" in text and "g.close()" in text, text
    assert s.cursor().cypher("MATCH (n:P) RETURN count(n) AS c").to_list() == [{"c": 1}]
    # Once the graph gave its lease up, the session writes, and its cursor saves by history.
    g.close()
    s.execute("CREATE (:P {id: 2})")
    s.cursor().save(path)
    assert ids_at(path) == [1, 2]
