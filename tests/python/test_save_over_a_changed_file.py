"""A graph read with tovlex.load() saves back over its file only while the file still holds what
was read (or what this handle last saved there): another writer's commits since then are never
written over. Saving elsewhere keeps both."""
import subprocess
import sys
import textwrap

import pytest

import tovlex
from console_scripts import installed_console_script

# A durable writer in another process: open, commit, close (the close checkpoints into the file).
WRITER = textwrap.dedent("""
    import sys, tovlex
    kwargs = {"storage": "disk"} if sys.argv[3] == "disk" else {}
    g = tovlex.open(sys.argv[1], **kwargs)
    g.cypher(f"CREATE (:Module {{id: {int(sys.argv[2])}}})")
    g.close()
""")

GRAPHS = {"memory": "dur.tvx", "disk": "dg"}


def write_in_another_process(path, node_id, storage):
    subprocess.run([sys.executable, "-c", WRITER, str(path), str(node_id), storage], check=True,
                   timeout=120)


def ids(path):
    g = tovlex.load(str(path))
    return sorted(r["id"] for r in g.cypher("MATCH (m:Module) RETURN m.id AS id").to_list())


@pytest.mark.parametrize("storage", GRAPHS)
def test_a_loaded_graph_does_not_save_over_commits_made_since_the_load(tmp_path, storage):
    path = tmp_path / GRAPHS[storage]
    write_in_another_process(path, 300, storage)
    b = tovlex.load(str(path))
    write_in_another_process(path, 305, storage)
    b.cypher("CREATE (:Module {id: 306})")
    for save in (lambda: b.save(str(path)), lambda: b.save()):
        with pytest.raises(tovlex.FileIoError) as info:
            save()
        text = str(info.value)
        assert f"refusing to overwrite {path}: it changed since this graph last read or wrote it" in text
        assert "To keep both, save this graph to another path" in text
        assert ids(path) == [300, 305]
    # The advice holds: this graph goes elsewhere, the file keeps the other writer's commit.
    other = tmp_path / ("other.tvx" if storage == "memory" else "other_dir")
    b.save(str(other))
    del b
    assert ids(other) == [300, 306]
    assert ids(path) == [300, 305]


@pytest.mark.parametrize("storage", GRAPHS)
def test_saves_of_a_loaded_graph_go_on_while_no_one_else_writes(tmp_path, storage):
    path = tmp_path / GRAPHS[storage]
    write_in_another_process(path, 1, storage)
    b = tovlex.load(str(path))
    for node_id in (2, 3):
        b.cypher(f"CREATE (:Module {{id: {node_id}}})")
        b.save()  # each save compares with what the one before wrote
    del b
    assert ids(path) == [1, 2, 3]
    # And a fresh load after the other writer's commit saves again.
    write_in_another_process(path, 4, storage)
    c = tovlex.load(str(path))
    c.cypher("CREATE (:Module {id: 5})")
    c.save(str(path))
    del c
    assert ids(path) == [1, 2, 3, 4, 5]


def test_the_file_replaced_by_another_loaded_handle_is_not_written_over(tmp_path):
    path = tmp_path / "g.tvx"
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Module {id: 1})")
    g.save(str(path))
    first, second = tovlex.load(str(path)), tovlex.load(str(path))
    first.cypher("CREATE (:Module {id: 2})")
    first.save()
    second.cypher("CREATE (:Module {id: 3})")
    with pytest.raises(tovlex.FileIoError, match="it changed since this graph last read or wrote it"):
        second.save()
    assert ids(path) == [1, 2]


def test_the_command_line_refuses_alike(tmp_path):
    """`tovlex write --save` loads, writes and saves in one run: a commit another process made
    before the run is kept, after a refused stale save in Python."""
    tovlex_cli = installed_console_script("tovlex")
    path = tmp_path / "dur.tvx"
    write_in_another_process(path, 1, "memory")
    stale = tovlex.load(str(path))
    out = subprocess.run([tovlex_cli, "write", str(path), "CREATE (:Module {id: 2})", "--save"],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    stale.cypher("CREATE (:Module {id: 3})")
    with pytest.raises(tovlex.FileIoError, match="it changed since this graph last read or wrote it"):
        stale.save()
    assert ids(path) == [1, 2]


def test_a_file_rewritten_with_what_it_held_still_takes_the_save(tmp_path):
    """Another process wrote the same content back (a new file at the name, byte for byte what
    it held): that is no change a save would lose."""
    path = tmp_path / "dur.tvx"
    write_in_another_process(path, 1, "memory")
    b = tovlex.load(str(path))
    before = path.stat()
    subprocess.run([sys.executable, "-c",
                    "import os, sys; p = sys.argv[1]; data = open(p, 'rb').read(); "
                    "open(p + '.new', 'wb').write(data); os.replace(p + '.new', p)",
                    str(path)], check=True, timeout=120)
    after = path.stat()
    assert (before.st_ino, before.st_mtime_ns) != (after.st_ino, after.st_mtime_ns)
    b.cypher("CREATE (:Module {id: 2})")
    b.save()
    assert ids(path) == [1, 2]
