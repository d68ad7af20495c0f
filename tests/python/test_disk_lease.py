"""Who may write a disk graph directory: closing a handle gives the directory up at once, and what
killed writers left behind is swept by the next save or load."""

import os
import re
import subprocess
import sys
import textwrap

import pytest

import tovlex

WRITE_IN_CHILD = textwrap.dedent("""
    import sys, tovlex
    g = tovlex.load(sys.argv[1])
    try:
        g.cypher("CREATE (:P {id: 100})")
        g.save()
        print("wrote")
    except tovlex.FileIoError as e:
        print("refused", e)
""")


def write_in_child(d):
    r = subprocess.run([sys.executable, "-c", WRITE_IN_CHILD, d], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


def count(g, label="P"):
    return g.cypher(f"MATCH (n:{label}) RETURN count(n) AS c").to_list()[0]["c"]


def closed_with(end, d):
    """A disk graph at `d` that took the writer lease with a write, then was ended by `end`;
    returns the handle, still alive, and the number of P nodes the directory then holds."""
    if end == "close":
        g = tovlex.open(d, storage="disk")
        g.cypher("CREATE (:P {id: 1})")
        g.close()
        return g, 1
    if end == "with":
        with tovlex.open(d, storage="disk") as g:
            g.cypher("CREATE (:P {id: 1})")
        return g, 1
    # Made with a path and never saved: close() has no path to save to, the lease goes all the
    # same.
    g = tovlex.KnowledgeGraph(storage="disk", path=d)
    g.cypher("CREATE (:P {id: 1})")
    g.close()
    return g, 0


@pytest.mark.parametrize("end", ["close", "with", "constructed"])
def test_an_ended_handle_frees_the_directory_for_other_writers(tmp_path, end):
    d = str(tmp_path / "g")
    g, published = closed_with(end, d)
    with open(os.path.join(d, ".tovlex.lock")) as f:
        lines = f.read().splitlines()
    assert lines[0] == f"pid={os.getpid()}" and lines[-1].startswith("released="), lines

    # Another process writes while the closed handle is still alive ...
    assert write_in_child(d) == "wrote"
    # ... and so does a new handle of this process.
    h = tovlex.open(d, storage="disk")
    h.cypher("CREATE (:P {id: 200})")
    h.save()
    assert count(h) == published + 2
    h.close()

    # The closed handle keeps its data and its later writes stay its own.
    assert count(g) == 1
    g.cypher("CREATE (:P {id: 300})")
    assert count(g) == 2
    assert count(tovlex.load(d)) == published + 2


def test_the_graph_lease_file_records_the_release_too(tmp_path):
    d = str(tmp_path / "g")
    closed_with("with", d)
    with open(d + ".lock-owner") as f:
        assert f.read().splitlines()[-1].startswith("released=")


# A write through a loaded handle and a disk constructor over the directory meet the held lease.
@pytest.mark.parametrize("entry, start", [
    ("write", "File I/O error: disk mutation lease failed: disk graph "),
    ("constructor", "File I/O error: Failed to create disk graph at '{d}': disk graph "),
])
def test_a_held_lease_is_refused_with_one_prefix(tmp_path, entry, start):
    d = str(tmp_path / "g")
    g = tovlex.open(d, storage="disk")
    g.cypher("CREATE (:P {id: 1})")
    with pytest.raises(tovlex.FileIoError) as info:
        if entry == "write":
            tovlex.load(d).cypher("CREATE (:P {id: 2})")
        else:
            tovlex.KnowledgeGraph(storage="disk", path=d)
    text = str(info.value)
    assert text.startswith(start.format(d=d)), text
    assert text.count("File I/O error") == 1, text
    assert f"disk graph {d} already has an active writer: " in text


def p_ids(d):
    return sorted(r["id"] for r in tovlex.load(d).cypher("MATCH (n:P) RETURN n.id AS id").to_list())


@pytest.mark.parametrize("where", ["another process", "this process"])
def test_the_owner_that_opened_the_directory_keeps_it_before_its_first_write(tmp_path, where):
    """A handle that only loaded the directory cannot write first and lock out the handle that
    opened it: the loaded handle's write is refused, naming the holder, and the owner's own
    write, save and close go through."""
    d = str(tmp_path / "g")
    a = tovlex.open(d, storage="disk")
    a.cypher("CREATE (:P {id: 1})")
    a.close()
    a = tovlex.open(d, storage="disk")  # holds the directory, has written nothing yet
    if where == "another process":
        refusal = write_in_child(d)
        holder = f"(held by pid {os.getpid()})"
    else:
        b = tovlex.load(d)
        with pytest.raises(tovlex.FileIoError) as info:
            b.cypher("CREATE (:P {id: 2})")
        refusal = "refused " + str(info.value)
        holder = f"(held by this same process, pid {os.getpid()})"
        del b
    assert refusal.startswith("refused File I/O error: disk mutation lease failed: "), refusal
    assert f"disk graph {d} already has an active writer: " in refusal and holder in refusal
    a.cypher("CREATE (:P {id: 7})")
    a.save()
    a.close()
    assert p_ids(d) == [1, 7]
    # Once the owner has closed, the loaded handle's write goes through.
    assert write_in_child(d) == "wrote"
    assert p_ids(d) == [1, 7, 100]


def dead_pid():
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


@pytest.fixture
def live_child():
    child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)"])
    yield child.pid
    child.kill()
    child.wait()


def plant_working_dirs(d, tmp_path, dead, live):
    """Working directories of a dead and a live process, and a link named like a dead one that
    points at a directory outside the graph."""
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_text("keep")
    for name in (f".working-{dead}-0", f".working-{live}-0", f".working-{dead}"):
        os.makedirs(os.path.join(d, name, "seg_000"))
        with open(os.path.join(d, name, "seg_000", "x.bin"), "wb") as f:
            f.write(b"x" * 10)
    os.symlink(outside, os.path.join(d, f".working-{dead}-1"))
    return outside


def working_entries(d):
    return sorted(n for n in os.listdir(d) if n.startswith(".working-"))


# A save or a load of a disk graph removes the working directories of dead processes only: a
# live process's stays, and a link is neither followed nor removed.
@pytest.mark.parametrize("how", ["save", "load"])
def test_working_directories_of_dead_writers_are_swept(tmp_path, live_child, how):
    d = str(tmp_path / "g")
    g = tovlex.open(d, storage="disk")
    g.cypher("UNWIND range(1, 5) AS i CREATE (:P {id: i})")
    g.save()
    dead = dead_pid()
    outside = plant_working_dirs(d, tmp_path, dead, live_child)
    if how == "save":
        g.cypher("CREATE (:P {id: 6})")
        g.save()
    else:
        assert count(tovlex.load(d)) == 5
    left = working_entries(d)
    assert f".working-{dead}-0" not in left and f".working-{dead}" not in left
    assert f".working-{live_child}-0" in left and f".working-{dead}-1" in left
    assert (outside / "keep.txt").read_text() == "keep"


def plant_save_temps(path, tmp_path, dead, live):
    outside = tmp_path / "outside.bin"
    outside.write_bytes(b"keep")
    for name in (f"{path}.tmp.{dead}.0", f"{path}.tmp.{live}.3", f"{path}.tmp.x.1"):
        with open(name, "wb") as f:
            f.write(b"partial")
    os.symlink(outside, f"{path}.tmp.{dead}.1")
    return outside


# Temporary files that killed saves left beside a .tvx go with the next save or load of it;
# those of live processes and names of another form stay, and a link's target is untouched.
@pytest.mark.parametrize("how", ["save", "load"])
def test_save_temporaries_of_dead_writers_are_swept(tmp_path, live_child, how):
    path = str(tmp_path / "g.tvx")
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1})")
    g.save(path)
    dead = dead_pid()
    outside = plant_save_temps(path, tmp_path, dead, live_child)
    if how == "save":
        g.save(path)
    else:
        assert count(tovlex.load(path)) == 1
    left = sorted(n for n in os.listdir(tmp_path) if ".tmp." in n)
    assert left == sorted([f"g.tvx.tmp.{live_child}.3", "g.tvx.tmp.x.1"])
    assert outside.read_bytes() == b"keep"


HOLD = textwrap.dedent("""
    import sys, time, tovlex
    g = tovlex.load(sys.argv[1])
    g.cypher("CREATE (:P {id: 100})")  # takes the writer lease
    print("holding", flush=True)
    time.sleep(120)
""")


# While another process holds the directory, nothing is swept: a process id in a working
# directory's name may not be this system's to ask about. Once it is gone, its directory goes.
def test_nothing_is_swept_while_another_writer_holds_the_directory(tmp_path):
    d = str(tmp_path / "g")
    g = tovlex.open(d, storage="disk")
    g.cypher("CREATE (:P {id: 1})")
    g.close()
    holder = subprocess.Popen([sys.executable, "-c", HOLD, d], stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline().strip() == b"holding"
        dead = dead_pid()
        os.makedirs(os.path.join(d, f".working-{dead}-0"))
        assert count(tovlex.load(d)) == 1
        left = working_entries(d)
        assert f".working-{dead}-0" in left
        assert f".working-{holder.pid}-0" in left
    finally:
        holder.kill()
        holder.wait()
    assert count(tovlex.load(d)) == 1
    left = working_entries(d)
    assert f".working-{dead}-0" not in left and f".working-{holder.pid}-0" not in left, left


def test_a_bare_save_of_a_constructed_disk_graph_names_its_directory(tmp_path):
    d = str(tmp_path / "g")
    g = tovlex.KnowledgeGraph(storage="disk", path=d)
    g.cypher("CREATE (:P {id: 1})")
    with pytest.raises(ValueError, match=re.escape(f"Pass it, g.save('{d}'), or open the directory "
                                                   f"with tovlex.open('{d}', storage='disk')")):
        g.save()
    g.save(d)
    assert count(tovlex.load(d)) == 1
