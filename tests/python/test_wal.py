"""Durable graphs: the write-ahead log beside a graph file, checkpoints and crash recovery."""
import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import warnings
import zlib

import pexpect
import pytest

import tovlex
from console_scripts import installed_console_script

# Magic and version; then the identity of the checkpoint the log extends (16 bytes).
HEADER = b"TWAL\x0a"
HEADER_BYTES = 21


def emptied(log_bytes):
    """Whether a log holds its header and no frame."""
    return log_bytes.startswith(HEADER) and len(log_bytes) == HEADER_BYTES


def frames_of(log_bytes):
    """(offset, length, crc, payload) of each whole frame after the header."""
    out, at = [], HEADER_BYTES
    while at + 8 <= len(log_bytes):
        n = int.from_bytes(log_bytes[at:at + 4], "little")
        crc = int.from_bytes(log_bytes[at + 4:at + 8], "little")
        payload = log_bytes[at + 8:at + 8 + n]
        if len(payload) < n or n == 0:
            break
        out.append((at, n, crc, payload))
        at += 8 + n
    return out


def checkpoint_id(path):
    """The identity the saved graph at `path` names its checkpoint by."""
    data = open(path, "rb").read()
    length = int.from_bytes(data[9:13], "little")
    return json.loads(data[13:13 + length])["checkpoint_id"]


def base_bytes(identity):
    """A checkpoint identity as a log's header stores it: two 64-bit halves, little-endian."""
    return int(identity[:16], 16).to_bytes(8, "little") + int(identity[16:], 16).to_bytes(8, "little")


def count(g, label="N"):
    return g.cypher(f"MATCH (n:{label}) RETURN count(n) AS c").to_list()[0]["c"]


def ids(g, label="N"):
    return sorted(r["i"] for r in g.cypher(f"MATCH (n:{label}) RETURN n.id AS i").to_list())


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "g.tvx")


def logged_graph(path, n, durable="full"):
    """A graph at `path` never saved, with n commits in its log; the handle is dropped."""
    g = tovlex.open(path, durable=durable)
    for i in range(n):
        g.cypher(f"CREATE (:N {{id: {i}, name: 'n{i}'}})")
    del g


def test_one_commit_is_one_checksummed_frame(path):
    g = tovlex.open(path)
    g.cypher("CREATE (:N {id: 1})")
    data = open(path + "-wal", "rb").read()
    assert data.startswith(HEADER)
    frames = frames_of(data)
    assert len(frames) == 1
    at, n, crc, payload = frames[0]
    assert at + 8 + n == len(data)
    assert zlib.crc32(payload) == crc
    # Nothing captured: no frame.
    g.cypher("MATCH (n:N) RETURN n")
    assert len(open(path + "-wal", "rb").read()) == len(data)


def test_a_sidecar_without_its_graph_file_replays_every_frame(tmp_path, path):
    logged_graph(path, 3)
    assert not os.path.exists(path)
    copy = str(tmp_path / "copy.tvx")
    with open(path + "-wal", "rb") as src, open(copy + "-wal", "wb") as dst:
        dst.write(src.read())
    g = tovlex.open(copy)
    assert ids(g) == [0, 1, 2]
    g.cypher("CREATE (:N {id: 3})")
    del g
    assert ids(tovlex.open(copy)) == [0, 1, 2, 3]
    # Level 'off' would lose them.
    with pytest.raises(ValueError, match="durability level 'off' would neither replay them"):
        tovlex.open(copy, durable="off")


def test_save_is_a_checkpoint_that_empties_the_log(path):
    g = tovlex.open(path)
    g.cypher("CREATE (:N {id: 1})")
    g.save()
    assert emptied(open(path + "-wal", "rb").read())
    g.cypher("CREATE (:N {id: 2})")
    g.cypher("MATCH (n:N {id: 1}) SET n.x = 5")
    del g
    g = tovlex.open(path)
    assert ids(g) == [1, 2]
    assert g.cypher("MATCH (n:N {id: 1}) RETURN n.x AS x").to_list() == [{"x": 5}]
    # The stamp of the checkpoint keeps already-saved frames from replaying twice.
    g.save()
    g.cypher("CREATE (:N {id: 3})")
    del g
    assert ids(tovlex.open(path)) == [1, 2, 3]


def test_replay_restores_deletes_updates_labels_and_relationships(path):
    g = tovlex.open(path, durable="normal")
    g.cypher("CREATE (:P {id: 1, name: 'a'})-[:K {w: 1}]->(:P {id: 2, name: 'b'})")
    g.cypher("CREATE (:P {id: 3, name: 'c'})")
    g.save()
    g.cypher("MATCH (a:P {id: 1}), (c:P {id: 3}) CREATE (a)-[:K {w: 2}]->(c)")
    g.cypher("MATCH (a:P {id: 1})-[r:K]->(b:P {id: 2}) SET r.w = 7")
    g.cypher("MATCH (n:P {id: 2}) SET n:Extra, n.name = 'bb'")
    g.cypher("MATCH (n:P {id: 3}) REMOVE n.name")
    g.cypher("CREATE (:P {id: 4})")
    g.cypher("MATCH (n:P {id: 4}) DETACH DELETE n")
    g.cypher("MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (a)-[:K {w: 9}]->(b)")
    expected = {
        "nodes": g.cypher("MATCH (n:P) RETURN n.id AS id, n.name AS name, labels(n) AS l "
                          "ORDER BY id").to_list(),
        "rels": g.cypher("MATCH (a)-[r:K]->(b) RETURN a.id AS a, b.id AS b, r.w AS w "
                         "ORDER BY a, b, w").to_list(),
    }
    g.sync()
    del g
    g = tovlex.open(path)
    assert g.cypher("MATCH (n:P) RETURN n.id AS id, n.name AS name, labels(n) AS l "
                    "ORDER BY id").to_list() == expected["nodes"]
    assert g.cypher("MATCH (a)-[r:K]->(b) RETURN a.id AS a, b.id AS b, r.w AS w "
                    "ORDER BY a, b, w").to_list() == expected["rels"]


def test_every_cut_of_the_last_frame_keeps_the_intact_frames(tmp_path, path):
    logged_graph(path, 3)
    data = open(path + "-wal", "rb").read()
    last_at = frames_of(data)[-1][0]
    script = textwrap.dedent("""
        import sys, tovlex
        g = tovlex.open(sys.argv[1])
        print(sorted(r["i"] for r in g.cypher("MATCH (n:N) RETURN n.id AS i").to_list()))
        g.cypher("CREATE (:N {id: 99})")
    """)
    for cut in range(last_at + 1, len(data)):
        case = str(tmp_path / f"cut{cut}.tvx")
        with open(case + "-wal", "wb") as f:
            f.write(data[:cut])
        run = subprocess.run([sys.executable, "-c", script, case], capture_output=True, text=True)
        assert run.returncode == 0, run.stderr
        assert run.stdout.strip() == "[0, 1]"
        lines = [l for l in run.stderr.splitlines() if l.startswith("[tovlex] ")]
        assert len(lines) == 1
        assert lines[0].startswith(
            "[tovlex] WAL recovery stopped at a torn/corrupt frame at byte offset "
            f"{last_at} (of {cut}); recovered 2 intact frame(s) before it.")
        # The torn tail was cut before the new frame went in right after the intact ones.
        after = open(case + "-wal", "rb").read()
        assert after[:last_at] == data[:last_at]
        assert [f[0] for f in frames_of(after)][-1] == last_at
        assert ids(tovlex.open(case)) == [0, 1, 99]


def test_damage_before_the_end_refuses_the_open_and_changes_nothing(path):
    logged_graph(path, 3)
    data = bytearray(open(path + "-wal", "rb").read())
    data[HEADER_BYTES + 8] ^= 0xFF
    open(path + "-wal", "wb").write(bytes(data))
    with pytest.raises(OSError) as info:
        tovlex.open(path)
    assert str(info.value).startswith(
        f"failed to read the write-ahead log at '{path}-wal': WAL corruption at byte offset {HEADER_BYTES} "
        f"ends before EOF ({len(data)} bytes); refusing to append or truncate non-tail damage.")
    assert open(path + "-wal", "rb").read() == bytes(data)
    assert not os.path.exists(path)


@pytest.mark.parametrize("version, text", [
    (11, "unsupported WAL format version 11 (this build reads v2-v10). A WAL newer than the "
         "binary cannot be replayed safely"),
    (1, "WAL format v1 uses the persistence encoding of tovlex releases before 0.14"),
])
def test_unreadable_versions_are_refused(path, version, text):
    logged_graph(path, 1)
    data = bytearray(open(path + "-wal", "rb").read())
    data[4] = version
    open(path + "-wal", "wb").write(bytes(data))
    with pytest.raises(OSError) as info:
        tovlex.open(path)
    assert str(info.value).startswith(f"failed to read the write-ahead log at '{path}-wal': {text}")
    assert open(path + "-wal", "rb").read() == bytes(data)


def test_an_older_version_replays_and_keeps_its_layout_until_the_next_checkpoint(path):
    logged_graph(path, 2)
    current = open(path + "-wal", "rb").read()
    # Versions 2 to 9 share one layout: a 5-byte header, no checkpoint named.
    data = b"TWAL\x05" + current[HEADER_BYTES:]
    open(path + "-wal", "wb").write(data)
    g = tovlex.open(path)
    assert ids(g) == [0, 1]
    after = open(path + "-wal", "rb").read()
    assert after[4] == 9 and after[5:] == data[5:]
    g.cypher("CREATE (:N {id: 2})")
    g.save()
    assert emptied(open(path + "-wal", "rb").read())
    g.cypher("CREATE (:N {id: 3})")
    del g
    assert ids(tovlex.open(path)) == [0, 1, 2, 3]


def test_level_off_over_newer_frames_and_older_frames(path):
    logged_graph(path, 1)
    with pytest.raises(ValueError) as info:
        tovlex.open(path, durable="off")
    assert str(info.value) == (
        f"the write-ahead log at '{path}-wal' holds commits this checkpoint does not contain, "
        "and durability level 'off' would neither replay them nor keep them — the next "
        "checkpoint would truncate the log and the commits would be gone. Open with level 'full' "
        "or 'normal' to replay and continue the log, or move the sidecar aside first to "
        "deliberately discard those commits.")
    g = tovlex.open(path)
    g.save()
    del g
    g = tovlex.open(path, durable="off")
    assert ids(g) == [0]
    with pytest.raises(ValueError, match=r"^sync\(\) needs a graph opened with a write-ahead"):
        g.sync()


def test_duplicate_identities_refuse_a_durable_open(path):
    g = tovlex.open(path, durable="off")
    g.cypher("CREATE (:P {id: 1}), (:P {id: 1})")
    g.save()
    del g
    with pytest.raises(ValueError) as info:
        tovlex.open(path)
    assert str(info.value) == (
        "duplicate logical node identity in type 'P' with id 1; durability requires one node "
        "per exact (primary type, id). Open non-durably and assign distinct identities or remove "
        "duplicates before enabling durability")
    assert not os.path.exists(path + "-wal")


def test_save_without_fsync_warns_on_a_durable_graph(path):
    g = tovlex.open(path)
    g.cypher("CREATE (:N {id: 1})")
    with pytest.warns(UserWarning) as record:
        g.save(fsync=False)
    assert str(record[0].message) == (
        "save(fsync=False) is ignored for durable graphs: the checkpoint truncates the write-ahead "
        "log, so it must itself be flushed to disk (fsync forced to True) or a crash would lose "
        "both the checkpoint and the log.")
    assert emptied(open(path + "-wal", "rb").read())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tovlex.open(str(path) + ".2", durable="off").save(fsync=False)


def test_a_refused_replay_leaves_graph_and_sidecar_untouched(path):
    g = tovlex.open(path)
    g.cypher("CREATE (:N {id: 1})")
    g.save()
    g.cypher("CREATE (:N {id: 2})")
    del g
    before_file = open(path, "rb").read()
    # A torn tail that recovery would cut, then a relationship vector patch with no group record
    # before it (ids Null, both digests zero, no stores, no members).
    data = open(path + "-wal", "rb").read()
    patch = (bytes([20]) + _text("R") + _text("N") + bytes([7]) + _text("N") + bytes([7])
             + bytes(64) + bytes(3))
    frame = _frame_with_record(lsn=50, record=patch)
    torn = data + frame + b"\x01\x02"
    open(path + "-wal", "wb").write(torn)
    with pytest.raises(RuntimeError) as info:
        tovlex.open(path)
    assert "relationship embedding patch for 'R' has no preceding topology record" in str(
        info.value)
    assert open(path + "-wal", "rb").read() == torn
    assert open(path, "rb").read() == before_file


def _text(s):
    b = s.encode()
    return bytes([len(b)]) + b


def _frame_with_record(lsn, record):
    payload = bytes([lsn, 1]) + record
    return (len(payload).to_bytes(4, "little") + zlib.crc32(payload).to_bytes(4, "little")
            + payload)


# ---- crash tests -----------------------------------------------------------------------------

CHILD = textwrap.dedent("""
    import sys, tovlex
    g = tovlex.open(sys.argv[1], durable=sys.argv[2])
    top = g.cypher("MATCH (n:N) RETURN max(n.id) AS m").to_list()[0]["m"]
    i = 0 if top is None else top + 1
    while True:
        g.cypher("CREATE (:N {id: $i, pad: $p})", params={"i": i, "p": "x" * (i % 50)})
        if i % 7 == 3:
            g.cypher("MATCH (n:N {id: $j}) SET n.seen = true", params={"j": i - 1})
        if i % 40 == 39:
            g.save()
        sys.stdout.write(f"{i}\\n")
        sys.stdout.flush()
        i += 1
""")


@pytest.mark.parametrize("level", ["full", "normal"])
def test_killed_writers_lose_no_acknowledged_commit(tmp_path, level):
    rng = random.Random(56)
    for round_ in range(4):
        path = str(tmp_path / f"crash-{level}-{round_}.tvx")
        acked = -1
        for _life in range(3):
            child = subprocess.Popen([sys.executable, "-c", CHILD, path, level],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            stop_after = rng.randint(1, 120)
            seen = 0
            for line in child.stdout:
                acked = max(acked, int(line))
                seen += 1
                if seen >= stop_after:
                    break
            os.kill(child.pid, signal.SIGKILL)
            child.wait()
            if child.returncode != -signal.SIGKILL:
                pytest.fail(child.stderr.read())
            # Every acknowledged commit is there after a reopen; a commit the child had not yet
            # acknowledged may or may not be.
            g = tovlex.open(path, durable=level)
            got = set(ids(g))
            assert set(range(acked + 1)) <= got, (acked, sorted(set(range(acked + 1)) - got))
            del g


def test_load_warns_about_commits_the_checkpoint_lacks(path):
    g = tovlex.open(path)
    g.cypher("CREATE (:N {id: 1})")
    g.save()
    g.cypher("CREATE (:N {id: 2})")
    del g
    with pytest.warns(UserWarning) as record:
        loaded = tovlex.load(path)
    assert str(record[0].message).startswith(
        f"the write-ahead log at '{path}-wal' holds 1 commit(s) newer than this checkpoint.")
    assert ids(loaded) == [1]
    # Saving the stale state back over the path would strand the logged commit.
    with pytest.raises(ValueError, match="holds commits its destination checkpoint does not"):
        loaded.save()


def test_a_refused_append_marks_the_handle_and_the_log_stays_whole(path):
    # A file size limit lets the system take only part of the frame, as a full disk would.
    script = textwrap.dedent("""
        import resource, signal, sys, tovlex
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        g = tovlex.open(sys.argv[1], durable="normal")
        g.cypher("CREATE (:N {id: 1})")
        size = __import__("os").path.getsize(sys.argv[1] + "-wal")
        resource.setrlimit(resource.RLIMIT_FSIZE, (size + 10, resource.RLIM_INFINITY))
        for step in ("CREATE (:N {id: 2, pad: '" + "x" * 200 + "'})", "CREATE (:N {id: 3})"):
            try:
                g.cypher(step)
                print("ok")
            except Exception as e:
                print(type(e).__name__, str(e))
        for call in (g.save, g.sync):
            try:
                call()
                print("ok")
            except Exception as e:
                print(type(e).__name__, str(e))
    """)
    run = subprocess.run([sys.executable, "-c", script, path], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    marked = ("File I/O error: this graph's write-ahead log refused an append (e.g. the disk "
              "filled), so the log no longer describes the graph")
    lines = run.stdout.splitlines()
    assert len(lines) == 4
    assert lines[0].startswith("FileIoError File I/O error: write-ahead log append failed: ")
    assert marked[len("File I/O error: "):] in lines[0]
    for line in lines[1:]:
        assert line.startswith("FileIoError " + marked)
    # The partial frame was cut off: the log holds the first commit only, and reopens cleanly.
    g = tovlex.open(path)
    assert ids(g) == [1]
    g.cypher("CREATE (:N {id: 4})")
    del g
    assert ids(tovlex.open(path)) == [1, 4]


def test_save_as_moves_the_log_to_the_destination(tmp_path, path):
    other = str(tmp_path / "other.tvx")
    g = tovlex.open(path)
    g.cypher("CREATE (:N {id: 1})")
    first_log = open(path + "-wal", "rb").read()
    g.save(other)
    assert emptied(open(other + "-wal", "rb").read())
    g.cypher("CREATE (:N {id: 2})")
    # The old log still matches the old path; the new commit went beside the destination.
    assert open(path + "-wal", "rb").read() == first_log
    assert len(frames_of(open(other + "-wal", "rb").read())) == 1
    del g
    assert ids(tovlex.open(other)) == [1, 2]
    assert ids(tovlex.open(path)) == [1]


def test_save_as_refuses_a_destination_whose_log_it_would_strand(tmp_path, path):
    other = str(tmp_path / "other.tvx")
    logged_graph(other, 1)
    g = tovlex.open(path)
    g.cypher("CREATE (:N {id: 1})")
    with pytest.raises(ValueError) as info:
        g.save(other)
    assert str(info.value).startswith(
        f"the write-ahead log at '{other}-wal' holds commits its destination checkpoint does not "
        "contain; open that destination at level 'full' or 'normal' to recover them before "
        "save-as, or move the sidecar aside first")
    assert not os.path.exists(other)
    # The refused save-as changed nothing: the handle still logs beside its own path.
    g.cypher("CREATE (:N {id: 2})")
    del g
    assert ids(tovlex.open(path)) == [1, 2]


def test_writes_beside_a_held_snapshot_and_transactions_are_logged(path):
    g = tovlex.open(path)
    g.cypher("CREATE (:N {id: 1})")
    # A transaction holds a snapshot, so the next write copies the graph: it is logged all the same.
    tx = g.begin()
    g.cypher("CREATE (:N {id: 2})")
    tx.rollback()
    tx = g.begin()
    tx.cypher("CREATE (:N {id: 3})")
    tx.cypher("MATCH (n:N {id: 1}) SET n.x = 1")
    tx.commit()
    before = g.cypher("MATCH (n:N) RETURN n.id AS i, n.x AS x ORDER BY i").to_list()
    del g, tx
    g = tovlex.open(path)
    assert g.cypher("MATCH (n:N) RETURN n.id AS i, n.x AS x ORDER BY i").to_list() == before
    assert ids(g) == [1, 2, 3]


def test_a_failed_checkpoint_leaves_the_log_in_force(path):
    g = tovlex.open(path)
    g.cypher("CREATE (:N {id: 1})")
    g.save()
    g.cypher("CREATE (:N {id: 2})")
    logged = open(path + "-wal", "rb").read()
    os.remove(path)
    os.mkdir(path)  # the file write cannot replace a directory, nor does the save try
    with pytest.raises(tovlex.FileIoError, match="it changed since this graph last read or wrote it"):
        g.save()
    assert open(path + "-wal", "rb").read() == logged
    os.rmdir(path)
    # The log still holds the commit the failed checkpoint did not cover; the next save does.
    g.cypher("CREATE (:N {id: 3})")
    g.save()
    assert emptied(open(path + "-wal", "rb").read())
    del g
    assert ids(tovlex.open(path)) == [1, 2, 3]


def test_the_append_failure_hook_marks_the_handle_without_using_a_number(path):
    g = tovlex.open(path)
    assert tovlex._wal_next_lsn(g) == 1
    g.cypher("CREATE (:N {id: 1})")
    assert tovlex._wal_next_lsn(g) == 2
    tovlex._fail_wal_append(g, True)
    with pytest.raises(tovlex.FileIoError) as info:
        g.cypher("CREATE (:N {id: 2})")
    assert ("write-ahead log append failed: injected write-ahead log append failure "
            "(tovlex._fail_wal_append). this graph's write-ahead log refused an append") \
        in str(info.value)
    assert tovlex._wal_next_lsn(g) == 2
    tovlex._fail_wal_append(g, False)
    for refused in (lambda: g.cypher("CREATE (:N {id: 3})"), g.save, g.sync):
        with pytest.raises(tovlex.FileIoError, match="refused an append"):
            refused()
    with pytest.raises(ValueError, match=r"^_wal_next_lsn needs a graph opened with a write-ahead"):
        tovlex._wal_next_lsn(tovlex.KnowledgeGraph())
    with pytest.raises(TypeError, match="'int' object is not an instance of 'KnowledgeGraph'"):
        tovlex._wal_next_lsn(1)
    del g, info, refused  # the tracebacks hold the handle, and with it the writer lease
    assert ids(tovlex.open(path)) == [1]


def test_a_crash_between_the_save_and_the_log_reset_replays_nothing_twice(path):
    g = tovlex.open(path)
    g.cypher("CREATE (:N {id: 1})")
    g.cypher("MATCH (n:N {id: 1}) SET n.x = 1")
    stale_log = open(path + "-wal", "rb").read()
    g.save()
    del g
    # As if the process died after writing the file and before emptying the log.
    open(path + "-wal", "wb").write(stale_log)
    g = tovlex.open(path)
    assert g.cypher("MATCH (n:N) RETURN n.id AS i, n.x AS x").to_list() == [{"i": 1, "x": 1}]
    assert tovlex._wal_next_lsn(g) == 3
    g.cypher("MATCH (n:N {id: 1}) SET n.x = n.x + 1")
    del g
    # The file holds every frame of the stale log: the open went on in a log of the file's own
    # checkpoint, which holds just the commit made since.
    log = open(path + "-wal", "rb").read()
    assert log[5:21] == base_bytes(checkpoint_id(path))
    assert len(frames_of(log)) == 1
    g = tovlex.open(path)
    assert g.cypher("MATCH (n:N) RETURN n.id AS i, n.x AS x").to_list() == [{"i": 1, "x": 2}]


# The first durable open of a saved graph, in a process that may write no byte to any file.
OPEN_WITHOUT_ROOM = textwrap.dedent("""
    import resource, signal, sys, tovlex
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (0, resource.RLIM_INFINITY))
    try:
        tovlex.open(sys.argv[1], durable="full")
    except OSError as e:
        print(e)
""")


def open_full(path):
    return ids(tovlex.open(path, durable="full"))


def open_mapped(path):
    return ids(tovlex.open(path, durable="normal", storage="mapped"))


def open_off(path):
    return ids(tovlex.open(path, durable="off"))


def load_plain(path):
    return ids(tovlex.load(path))


def command_write(path):
    out = subprocess.run([installed_console_script("tovlex"), "write", path,
                          "MATCH (n:N) RETURN n.id AS i ORDER BY i", "--format", "json"],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return [row["i"] for row in json.loads(out.stdout)]


def shell(path):
    child = pexpect.spawn(sys.executable, ["-m", "tovlex", path], encoding="utf-8", timeout=60,
                          dimensions=(40, 200))
    child.expect_exact("tovlex> ")
    child.sendline("MATCH (n:N) RETURN count(n) AS c;")
    child.expect(r"\b2\b")
    child.expect_exact("tovlex> ")
    child.sendline(".quit")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0, child.before
    return [0, 1]


SHORT_LOG_READS = {"open": open_full, "open mapped": open_mapped, "open off": open_off,
                   "load": load_plain, "tovlex write": command_write, "shell": shell}


@pytest.mark.parametrize("read", SHORT_LOG_READS)
def test_a_log_whose_header_could_not_be_written_is_an_empty_log(path, read):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:N {id: 0}), (:N {id: 1})")
    g.save(path)
    out = subprocess.run([sys.executable, "-c", OPEN_WITHOUT_ROOM, path], capture_output=True,
                         text=True, timeout=60)
    assert "write-ahead log" in out.stdout, (out.stdout, out.stderr)
    assert os.path.getsize(path + "-wal") == 0
    assert SHORT_LOG_READS[read](path) == [0, 1]


@pytest.mark.parametrize("kept", [b"", b"TW", b"TWAL", b"TWAL\x0a", HEADER + bytes(7)])
def test_every_cut_of_a_new_logs_header_opens_and_is_written_again(path, kept):
    # A kill between creating the log and writing its header whole.
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:N {id: 0}), (:N {id: 1})")
    g.save(path)
    open(path + "-wal", "wb").write(kept)
    assert load_plain(path) == [0, 1]
    g = tovlex.open(path)
    assert ids(g) == [0, 1]
    assert open(path + "-wal", "rb").read() == HEADER + base_bytes(checkpoint_id(path))
    g.cypher("CREATE (:N {id: 2})")
    del g
    assert ids(tovlex.open(path)) == [0, 1, 2]
