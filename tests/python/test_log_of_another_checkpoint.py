"""A write-ahead log extends one checkpoint: the one its header names.

Every checkpoint (a saved file, a disk generation) carries an identity, and the log beside it
names the checkpoint it was begun over. A file replaced since (a backup moved over it, a copy
written over a file a live durable writer holds) is another checkpoint: the log's commits are
never replayed over it. The log is set aside under a name the warning gives and the open
answers the file as it is. Every log names its base from its first byte: a memory or mapped
handle's names the checkpoint it was read from, one begun at a path with no file names no file.
Logs of older releases name no checkpoint; they replay over a file their frames go on from.
"""
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import warnings

import pytest

import tovlex
from console_scripts import installed_console_script

# Two commits, then the process dies without saving: over a file P 1 gets v 5, at a path with no
# file P 1 is made with v 5; P 5 is made either way.
DEAD_WRITER = textwrap.dedent("""
    import os, sys, tovlex
    w = tovlex.open(sys.argv[1], durable="full", storage=sys.argv[2])
    if os.path.exists(sys.argv[1]):
        w.cypher("MATCH (n:P {id: 1}) SET n.v = 5")
    else:
        w.cypher("CREATE (:P {id: 1, v: 5})")
    w.cypher("CREATE (:P {id: 5, v: 0})")
    os._exit(0)
""")

# The writer's storage, and whether a file was at its path when it began.
WRITERS = {"memory": ("memory", True), "mapped": ("mapped", True),
           "no file yet": ("memory", False)}

# Commits, says so, then waits to be killed.
LIVE_WRITER = textwrap.dedent("""
    import sys, tovlex
    w = tovlex.open(sys.argv[1], durable="full")
    w.cypher("MATCH (n:P {id: 1}) SET n.v = 5")
    w.cypher("CREATE (:P {id: 5, v: 0})")
    print("committed", flush=True)
    sys.stdin.readline()
""")


def save_graph(path, statement):
    g = tovlex.KnowledgeGraph()
    g.cypher(statement)
    g.save(str(path))


def rows(g):
    found = g.cypher("MATCH (n) RETURN labels(n)[0] AS l, n.id AS id, n.v AS v "
                     "ORDER BY l, id").to_list()
    return [(r["l"], r["id"], r["v"]) for r in found]


def head_of(path):
    data = open(path, "rb").read()
    return json.loads(data[13:13 + int.from_bytes(data[9:13], "little")])


def base_bytes(identity):
    """A checkpoint identity as a log's header stores it: two 64-bit halves, little-endian."""
    return int(identity[:16], 16).to_bytes(8, "little") + int(identity[16:], 16).to_bytes(8, "little")


def setup_dead_writer(tmp_path, writer="memory"):
    storage, file_first = WRITERS[writer]
    path = tmp_path / "g.tvx"
    if file_first:
        save_graph(path, "CREATE (:P {id: 1, v: 0})")
    save_graph(tmp_path / "backup.tvx", "CREATE (:P {id: 1, v: 100}), (:Q {id: 9})")
    subprocess.run([sys.executable, "-c", DEAD_WRITER, str(path), storage], check=True,
                   timeout=60)
    log = open(f"{path}-wal", "rb").read()
    assert len(log) > 21
    # The log names its base from its first byte: the checkpoint it was begun over, or (at a
    # path with no file) an identity that is no file's.
    base = log[5:21]
    assert base != bytes(16)
    assert base != base_bytes(head_of(tmp_path / "backup.tvx")["checkpoint_id"])
    if file_first:
        assert base == base_bytes(head_of(path)["checkpoint_id"])
    return path


def open_plain(path):
    return tovlex.open(str(path))


def open_durable(path):
    return tovlex.open(str(path), durable="full")


def open_mapped(path):
    return tovlex.open(str(path), durable="full", storage="mapped")


def load(path):
    return tovlex.load(str(path))


READS = {"open": open_plain, "open durable": open_durable, "open mapped": open_mapped,
         "load": load}
BACKUP = [("P", 1, 100), ("Q", 9, None)]
REPLAYED = [("P", 1, 5), ("P", 5, 0)]


@pytest.mark.parametrize("read", READS)
@pytest.mark.parametrize("writer", WRITERS)
def test_a_log_is_not_replayed_over_a_backup_moved_over_its_file(tmp_path, writer, read):
    path = setup_dead_writer(tmp_path, writer)
    log = f"{path}-wal"
    logged = open(log, "rb").read()
    subprocess.run(["mv", str(tmp_path / "backup.tvx"), str(path)], check=True)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        g = READS[read](path)
    assert rows(g) == BACKUP
    texts = [str(w.message) for w in caught]
    aside = glob.glob(f"{log}.foreign-*")
    assert len(aside) == 1, texts
    # The warning names where the commits went, and they are all there.
    assert any(aside[0] in t and "not replayed" in t and "2 commit(s)" in t for t in texts), texts
    assert open(aside[0], "rb").read() == logged
    assert not any("newer than this checkpoint" in t for t in texts), texts
    g.close() if read != "load" else None
    del g
    # Once set aside the log is gone for good: the next open says nothing and answers the file.
    with warnings.catch_warnings(record=True) as again:
        warnings.simplefilter("always")
        assert rows(tovlex.open(str(path))) == BACKUP
    assert not [w for w in again if "write-ahead log" in str(w.message)]


@pytest.mark.parametrize("writer", WRITERS)
def test_the_log_of_the_file_itself_still_replays(tmp_path, writer):
    path = setup_dead_writer(tmp_path, writer)
    assert rows(tovlex.open(str(path))) == REPLAYED
    assert not glob.glob(f"{path}-wal.foreign-*")


@pytest.mark.parametrize("read", ["open", "open durable", "open mapped"])
def test_the_log_of_a_file_removed_since_is_set_aside(tmp_path, read):
    # A graph made at the path now is no state that log was begun over.
    path = setup_dead_writer(tmp_path)
    os.remove(path)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        g = READS[read](path)
    assert rows(g) == []
    aside = glob.glob(f"{path}-wal.foreign-*")
    assert len(aside) == 1
    assert any(aside[0] in str(w.message) and "no longer at" in str(w.message) for w in caught)


def test_a_copy_of_the_file_itself_keeps_its_log(tmp_path):
    # A byte copy of the very checkpoint the log extends is that checkpoint.
    path = setup_dead_writer(tmp_path)
    shutil.copyfile(path, tmp_path / "same.tvx")
    os.replace(tmp_path / "same.tvx", path)
    assert rows(tovlex.open(str(path))) == REPLAYED


def test_a_copy_over_a_file_a_live_durable_writer_holds(tmp_path):
    path = tmp_path / "g.tvx"
    save_graph(path, "CREATE (:P {id: 1, v: 0})")
    save_graph(tmp_path / "backup.tvx", "CREATE (:P {id: 1, v: 100}), (:Q {id: 9})")
    writer = subprocess.Popen([sys.executable, "-c", LIVE_WRITER, str(path)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline().strip() == "committed"
        # cp writes the bytes into the file the writer holds (same inode).
        subprocess.run(["cp", str(tmp_path / "backup.tvx"), str(path)], check=True)
        # While the writer lives its log stays where it is; the read answers the file.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            assert rows(tovlex.load(str(path))) == BACKUP
        assert os.path.exists(f"{path}-wal")
    finally:
        writer.send_signal(signal.SIGKILL)
        writer.wait(timeout=60)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        g = tovlex.open(str(path), durable="full")
    assert rows(g) == BACKUP
    assert len(glob.glob(f"{path}-wal.foreign-*")) == 1
    assert any("set aside" in str(w.message) for w in caught)
    # The durable handle goes on in a log of its own checkpoint.
    g.cypher("CREATE (:Q {id: 10})")
    del g
    assert rows(tovlex.open(str(path))) == BACKUP + [("Q", 10, None)]


def test_a_save_over_a_replaced_file_sets_the_foreign_log_aside(tmp_path):
    # The log beside the destination extends another checkpoint: it strands nothing there.
    path = setup_dead_writer(tmp_path)
    subprocess.run(["mv", str(tmp_path / "backup.tvx"), str(path)], check=True)
    other = tovlex.KnowledgeGraph()
    other.cypher("CREATE (:R {id: 3})")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        other.save(str(path))
    assert any("set aside" in str(w.message) for w in caught)
    assert rows(tovlex.open(str(path), durable="full")) == [("R", 3, None)]


def as_older_log(log, version):
    """The log rewritten as an older release wrote it: version 9, or 10 naming no checkpoint."""
    data = open(log, "rb").read()
    assert data[:5] == b"TWAL\x0a"
    older = b"TWAL\x09" + data[21:] if version == 9 else data[:5] + bytes(16) + data[21:]
    open(log, "wb").write(older)


@pytest.mark.parametrize("version", [9, 10])
@pytest.mark.parametrize("writer", WRITERS)
def test_an_older_log_over_its_file_replays_by_sequence_number(tmp_path, writer, version):
    # A log naming no checkpoint replays over the file its frames go on from.
    path = setup_dead_writer(tmp_path, writer)
    as_older_log(f"{path}-wal", version)
    assert rows(tovlex.open(str(path))) == REPLAYED


# Saves a checkpoint after two commits (stamp 2), then commits twice more and dies.
DEAD_WRITER_AFTER_A_SAVE = textwrap.dedent("""
    import os, sys, tovlex
    w = tovlex.open(sys.argv[1], durable="full", storage=sys.argv[2])
    w.cypher("CREATE (:P {id: 2})")
    w.cypher("CREATE (:P {id: 3})")
    w.save()
    w.cypher("MATCH (n:P {id: 1}) SET n.v = 5")
    w.cypher("CREATE (:P {id: 5, v: 0})")
    os._exit(0)
""")


@pytest.mark.parametrize("storage", ["memory", "mapped"])
def test_an_older_log_is_set_aside_over_a_file_its_frames_do_not_go_on_from(tmp_path, storage):
    path = tmp_path / "g.tvx"
    save_graph(path, "CREATE (:P {id: 1, v: 0})")
    save_graph(tmp_path / "backup.tvx", "CREATE (:P {id: 1, v: 100}), (:Q {id: 9})")
    subprocess.run([sys.executable, "-c", DEAD_WRITER_AFTER_A_SAVE, str(path), storage],
                   check=True, timeout=60)
    as_older_log(f"{path}-wal", 10)
    kept = tmp_path / "kept.tvx"
    shutil.copyfile(path, kept)
    shutil.copyfile(f"{path}-wal", f"{kept}-wal")
    # Over the backup (stamp 0) its first frame (3) would skip two commits: not this file's.
    os.replace(tmp_path / "backup.tvx", path)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert rows(tovlex.open(str(path))) == BACKUP
    assert len(glob.glob(f"{path}-wal.foreign-*")) == 1
    assert any("set aside" in str(w.message) for w in caught)
    # Over its own file (stamp 2) it goes on from the stamp and replays.
    assert rows(tovlex.open(str(kept))) == [("P", 1, 5), ("P", 2, None), ("P", 3, None),
                                             ("P", 5, 0)]


@pytest.mark.parametrize("command", ["query", "write"])
@pytest.mark.parametrize("writer", WRITERS)
def test_the_command_line_answers_the_replaced_file_and_names_the_log_set_aside(tmp_path, writer,
                                                                                command):
    path = setup_dead_writer(tmp_path, writer)
    subprocess.run(["mv", str(tmp_path / "backup.tvx"), str(path)], check=True)
    out = subprocess.run([installed_console_script("tovlex"), command, str(path),
                          "MATCH (n) RETURN n.id AS id, n.v AS v ORDER BY id"],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    # The backup as it is: P 1 with v 100 and Q 9, not the dead writer's commits over it.
    assert "100" in out.stdout and "(2 rows)" in out.stdout, out.stdout
    aside = glob.glob(f"{path}-wal.foreign-*")
    assert len(aside) == 1 and aside[0] in out.stderr, out.stderr
