"""A save or an export through a symbolic link writes the file the link names and leaves the link
in place; a FIFO (or anything else that is not a regular file) in the target's place is refused
and left as it was. Python, the command line and the exports alike."""
import os
import sqlite3
import subprocess
import sys
import textwrap

import networkx as nx
import pytest

import tovlex
from console_scripts import installed_console_script


def ids(path):
    g = tovlex.load(str(path))
    return sorted(r["id"] for r in g.cypher("MATCH (n:P) RETURN n.id AS id").to_list())


def tovlex_cli(*args, cwd):
    return subprocess.run([installed_console_script("tovlex"), *args], cwd=cwd,
                          capture_output=True, text=True, timeout=120)


@pytest.fixture
def linked_graph(tmp_path):
    """real/g.tvx holding (:P {id: 1}), and cur.tvx, a relative link to it."""
    (tmp_path / "real").mkdir()
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1})")
    g.save(str(tmp_path / "real" / "g.tvx"))
    os.symlink("real/g.tvx", tmp_path / "cur.tvx")
    return tmp_path


def assert_link_kept(tmp_path):
    assert os.readlink(tmp_path / "cur.tvx") == "real/g.tvx"
    # Nothing was written beside the link: no file, no temporary file.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cur.tvx", "real"]


SAVES_THROUGH_THE_LINK = {
    "load(link).save()": lambda link: tovlex.load(link).save(),
    "save(link)": lambda link: tovlex.load(link).save(link),
    "copy().save(link)": lambda link: tovlex.load(link).copy().save(link),
}


@pytest.mark.parametrize("road", SAVES_THROUGH_THE_LINK)
def test_python_saves_write_the_file_the_link_names(linked_graph, road):
    link = str(linked_graph / "cur.tvx")
    original = tovlex.load(link)
    SAVES_THROUGH_THE_LINK[road](link)  # saves what it read: [1]
    g = tovlex.load(link)
    g.cypher("CREATE (:P {id: 2})")
    g.save()
    del g, original
    assert ids(linked_graph / "real" / "g.tvx") == [1, 2]
    assert_link_kept(linked_graph)


def test_the_command_line_saves_through_the_link(linked_graph):
    out = tovlex_cli("write", "cur.tvx", "CREATE (:P {id: 2})", "--save", cwd=linked_graph)
    assert out.returncode == 0, out.stderr
    assert ids(linked_graph / "real" / "g.tvx") == [1, 2]
    assert os.readlink(linked_graph / "cur.tvx") == "real/g.tvx"
    assert not [p.name for p in linked_graph.iterdir() if p.name.startswith("cur.tvx.tmp")]


def test_exports_write_the_file_the_link_names(linked_graph):
    real_sql = linked_graph / "real" / "dump.sql"
    real_sql.write_text("-- an older dump\n")
    os.symlink("real/dump.sql", linked_graph / "link.sql")
    out = tovlex_cli("export-sqlite", "cur.tvx", "link.sql", cwd=linked_graph)
    assert out.returncode == 0, out.stderr
    assert os.path.islink(linked_graph / "link.sql")
    db = sqlite3.connect(":memory:")
    db.executescript(real_sql.read_text())
    tables = [r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
    assert any(db.execute(f'SELECT count(*) FROM "{t}"').fetchone()[0] == 1 for t in tables)

    # Python's export goes through the same writer; a link to a file not there yet makes it.
    os.symlink("real/g.graphml", linked_graph / "link.graphml")
    tovlex.load(str(linked_graph / "cur.tvx")).export(str(linked_graph / "link.graphml"))
    assert os.path.islink(linked_graph / "link.graphml")
    assert nx.read_graphml(linked_graph / "real" / "g.graphml").number_of_nodes() == 1


def make_fifo(tmp_path, name):
    fifo = tmp_path / name
    os.mkfifo(fifo)
    return fifo


def assert_fifo_untouched(tmp_path, fifo, *also):
    assert fifo.is_fifo()
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([fifo.name, *also])


def test_a_fifo_in_the_targets_place_is_refused(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1})")
    g.save(str(tmp_path / "g.tvx"))
    fifo = make_fifo(tmp_path, "out")

    with pytest.raises(ValueError, match=f"'{fifo}' is not a regular file; refusing to replace"):
        g.save(str(fifo))
    assert_fifo_untouched(tmp_path, fifo, "g.tvx")
    with pytest.raises(OSError, match="is not a regular file; refusing to replace it"):
        g.export(str(fifo), format="graphml")
    assert_fifo_untouched(tmp_path, fifo, "g.tvx")

    out = tovlex_cli("export-sqlite", "g.tvx", "out", cwd=tmp_path)
    assert out.returncode != 0
    assert "failed to write out: 'out' is not a regular file; refusing to replace it" in out.stderr
    assert "wrote" not in out.stderr
    assert_fifo_untouched(tmp_path, fifo, "g.tvx")

    # A link to a FIFO alike.
    os.symlink("out", tmp_path / "to_fifo.sql")
    out = tovlex_cli("export-sqlite", "g.tvx", "to_fifo.sql", cwd=tmp_path)
    assert out.returncode != 0 and "is not a regular file" in out.stderr
    assert_fifo_untouched(tmp_path, fifo, "g.tvx", "to_fifo.sql")


HOLDER = textwrap.dedent("""
    import sys, tovlex
    a = tovlex.open(sys.argv[1])
    print("ready", flush=True)
    sys.stdin.read()
    a.close()
""")


def test_a_save_through_a_link_meets_the_holder_of_the_file(linked_graph):
    """The file a link names is held whichever name its holder opened it by."""
    real = linked_graph / "real" / "g.tvx"
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(real)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "ready\n"
        g = tovlex.load(str(linked_graph / "cur.tvx"))
        g.cypher("CREATE (:P {id: 2})")
        with pytest.raises(tovlex.FileIoError, match=f"is open for writing by pid {holder.pid}"):
            g.save()
    finally:
        holder.stdin.close()
        assert holder.wait(timeout=60) == 0
    assert ids(real) == [1]
