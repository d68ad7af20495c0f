"""The writer lease belongs to the file, not to one of its names, and every road into a held
file meets it: a hard link is no second way in, and `tovlex okf build -o` over a held file is
refused naming the holder."""
import os
import subprocess
import sys
import textwrap
import time

import pytest

import tovlex
from console_scripts import installed_console_script
from saved_graphs import ids_at, make_graph

HOLDER = textwrap.dedent("""
    import sys, tovlex
    g = tovlex.open(sys.argv[1])
    print("ready", flush=True)
    for line in sys.stdin:
        g.cypher("CREATE (:P {id: 5})")
    g.close()
""")


class Holder:
    """Another process holding `path` open for writing until finish()."""

    def __init__(self, path):
        self.process = subprocess.Popen([sys.executable, "-c", HOLDER, str(path)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline() == "ready\n"
        self.pid = self.process.pid

    def finish(self, commit=True):
        if commit:
            self.process.stdin.write("commit\n")
        self.process.stdin.close()
        assert self.process.wait(timeout=60) == 0
        self.process.stdout.close()


OTHER_OPEN = "import sys, tovlex; tovlex.open(sys.argv[1])"


def refused_in_python(call):
    with pytest.raises((tovlex.FileIoError, OSError, ValueError)) as refused:
        call()
    return str(refused.value)


def through_open_elsewhere(link):
    out = subprocess.run([sys.executable, "-c", OTHER_OPEN, str(link)], capture_output=True,
                         text=True, timeout=60)
    assert out.returncode != 0, out
    return out.stderr


def through_open_here(link):
    return refused_in_python(lambda: tovlex.open(str(link)))


def through_load_and_save(link):
    g = tovlex.load(str(link))
    g.cypher("CREATE (:P {id: 3})")
    return refused_in_python(g.save)


def through_save_as(link):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 3})")
    return refused_in_python(lambda: g.save(str(link)))


def through_write_command(link):
    out = subprocess.run([installed_console_script("tovlex"), "write", str(link),
                          "CREATE (:P {id: 3})", "--save"], capture_output=True, text=True,
                         timeout=90)
    assert out.returncode != 0, out
    return out.stderr


LINK_ROADS = {
    "tovlex.open in another process": through_open_elsewhere,
    "tovlex.open in the holder's process": through_open_here,
    "load() then save()": through_load_and_save,
    "save(link)": through_save_as,
    "tovlex write --save": through_write_command,
}


@pytest.mark.parametrize("road", LINK_ROADS)
def test_a_hard_link_to_a_held_file_is_refused_naming_the_holder(road, tmp_path):
    path, link = tmp_path / "g.tvx", tmp_path / "h.tvx"
    make_graph(path, [1])
    holder = Holder(path)
    try:
        os.link(path, link)
        message = LINK_ROADS[road](link)
        assert f"pid {holder.pid}" in message, message
        assert "hard link" in message, message
    finally:
        holder.finish()
    assert ids_at(path) == [1, 5]


def test_the_holders_own_saves_keep_the_file_locked_by_identity(tmp_path):
    """A save replaces the file; the lease follows it, so a link made to the new file after the
    holder's save is refused too, and once the holder closes, the link is free."""
    path, link = tmp_path / "g.tvx", tmp_path / "h.tvx"
    make_graph(path, [1])
    g = tovlex.open(str(path))
    g.cypher("CREATE (:P {id: 2})")
    g.save()
    os.link(path, link)
    assert "hard link" in through_open_elsewhere(link)
    # The close saves a write made since: the name gets a new file, the link keeps the old one.
    g.cypher("CREATE (:P {id: 3})")
    g.close()
    other = tovlex.open(str(link))
    other.close()


def test_okf_build_over_a_held_file_is_refused_naming_the_holder(tmp_path):
    vault = tmp_path / "vault"
    vault.mkdir()
    (vault / "ana.md").write_text("# Ana\n")
    path = tmp_path / "held.tvx"
    make_graph(path, [1])
    holder = Holder(path)
    try:
        out = subprocess.run([installed_console_script("tovlex"), "okf", "build", str(vault),
                              "-o", str(path)], capture_output=True, text=True, timeout=90)
        assert out.returncode != 0, out
        assert f"pid {holder.pid}" in out.stderr, out
        assert "wrote" not in out.stdout
    finally:
        holder.finish()
    # The holder's close went through, with its commit, over the file it held.
    assert ids_at(path) == [1, 5]


def test_okf_build_writes_a_free_file_and_leaves_no_lock_files(tmp_path):
    vault = tmp_path / "vault"
    vault.mkdir()
    (vault / "ana.md").write_text("# Ana\n")
    path = tmp_path / "g.tvx"
    make_graph(path, [1])
    out = subprocess.run([installed_console_script("tovlex"), "okf", "build", str(vault),
                          "-o", str(path)], capture_output=True, text=True, timeout=90)
    assert out.returncode == 0, out
    assert ids_at(path) == []
    assert sorted(p.name for p in tmp_path.iterdir()) == ["g.tvx", "vault"]


DEAD_WRITER = textwrap.dedent("""
    import os, sys, tovlex
    w = tovlex.open(sys.argv[1], durable="full")
    w.cypher("CREATE (:P {id: 5})")
    os._exit(0)
""")


def load_then_save(link):
    with pytest.warns(UserWarning, match="g.tvx-wal"):
        g = tovlex.load(str(link))
    g.save()


THROUGH_THE_OTHER_NAME = {
    "load() warns, then save()": load_then_save,
    "open": lambda link: tovlex.open(str(link)),
    "save over it": lambda link: tovlex.KnowledgeGraph().save(str(link)),
}


@pytest.mark.parametrize("road", THROUGH_THE_OTHER_NAME)
def test_a_dead_writers_log_is_seen_through_every_name_of_its_file(road, tmp_path):
    path, link = tmp_path / "g.tvx", tmp_path / "h.tvx"
    make_graph(path, [1])
    subprocess.run([sys.executable, "-c", DEAD_WRITER, str(path)], check=True, timeout=60)
    os.link(path, link)
    message = refused_in_python(lambda: THROUGH_THE_OTHER_NAME[road](link))
    assert "g.tvx-wal" in message, message
    # The commit is still there for a durable open by the name it was made under, once the file
    # has that one name again (a durable open of a file of two names is refused).
    os.unlink(link)
    g = tovlex.open(str(path), durable="full")
    assert sorted(r["id"] for r in g.cypher("MATCH (n:P) RETURN n.id AS id").to_list()) == [1, 5]
    g.close()


def rewrite_in_place(path, source):
    """What a copy over an existing file does (`cp other.tvx g.tvx`): the bytes are written into
    the same file, so every other name of it holds them too."""
    with open(source, "rb") as f:
        data = f.read()
    with open(path, "r+b") as f:
        f.write(data)
        f.truncate()


@pytest.mark.parametrize("saved_by", ["the other name", "the name it was read by"])
def test_a_file_changed_in_place_is_seen_through_every_name_of_it(saved_by, tmp_path):
    """A graph read by one name of a file refuses to save by another name of the same file once
    someone rewrote it in place, as it refuses by the name it read."""
    path, link, other = tmp_path / "g.tvx", tmp_path / "h.tvx", tmp_path / "other.tvx"
    make_graph(path, [1])
    make_graph(other, [1, 70])
    os.link(path, link)
    g = tovlex.load(str(path))
    g.cypher("CREATE (:P {id: 2})")
    rewrite_in_place(path, other)
    target = link if saved_by == "the other name" else path
    message = refused_in_python(lambda: g.save(str(target)))
    assert "changed since this graph last read or wrote it" in message, message
    assert ids_at(path) == ids_at(link) == [1, 70]


BIG_SAVE = textwrap.dedent("""
    import sys, tovlex
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 3000000) AS i CREATE (:Q {id: i, s: toString(i)})")
    print("built", flush=True)
    g.save(sys.argv[1])
""")


def test_a_save_by_another_name_waits_for_a_passing_save_as_by_the_same_name(tmp_path):
    """Two saves of one file under two names: the second waits while the first passes, as it
    would by the file's own name, instead of being refused as if a holder kept the file."""
    path, link = tmp_path / "g.tvx", tmp_path / "h.tvx"
    make_graph(path, [1])
    os.link(path, link)
    saver = subprocess.Popen([sys.executable, "-c", BIG_SAVE, str(path)], stdout=subprocess.PIPE,
                             text=True)
    assert saver.stdout.readline() == "built\n"
    owner = f"{path}.lock-owner"
    give_up = time.monotonic() + 60  # until the save holds the file (its lease record is there)
    while not os.path.exists(owner):
        assert saver.poll() is None and time.monotonic() < give_up, "the save never held the file"
        time.sleep(0.001)
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 2})")
    g.save(str(link))
    assert saver.wait(timeout=120) == 0
    saver.stdout.close()
    assert ids_at(link) == [2]
