"""Writers of one graph file in separate processes: `tovlex` commands that save wait for the
writer lock instead of failing, a live durable handle in another process is named by its pid
(never with advice to move its log aside), a durable writer that ended without closing is named
with the way to keep its commits (and a read from the checkpoint behind its log says so), and a
failed open leaves no lock files behind."""
import os
import shlex
import subprocess
import sys
import textwrap

import pytest

import tovlex

HOLDER = textwrap.dedent("""
    import sys, time, tovlex
    g = tovlex.open(sys.argv[1])
    g.cypher("CREATE (:Live {id: 1})")   # a commit only its write-ahead log holds
    print("ready", flush=True)
    sys.stdin.read()                     # held until the test closes our input
    g.close()
""")


def tovlex_cmd(*args):
    return [sys.executable, "-m", "tovlex", *args]


def run(args, cwd, stdin=None, timeout=120):
    out = subprocess.run(tovlex_cmd(*args), input=stdin, capture_output=True, text=True, cwd=cwd,
                         timeout=timeout)
    return out.returncode, out.stdout, out.stderr


def count(path, label):
    g = tovlex.load(str(path))
    return g.cypher(f"MATCH (n:{label}) RETURN count(n) AS c").to_list()[0]["c"]


def names(folder):
    return sorted(p.name for p in folder.iterdir())


def test_concurrent_saving_writers_wait_for_each_other(tmp_path):
    assert run(["write", "g.tvx", "CREATE (:Seed)", "--save"], tmp_path)[0] == 0
    # Each writer saves eight times in a row, the three side by side.
    script = "".join(shlex.join(tovlex_cmd("write", "g.tvx", f"CREATE (:W {{i: {i}}})", "--save"))
                     + " >/dev/null || echo fail\n" for i in range(8))
    writers = [subprocess.Popen(["sh", "-c", script], cwd=tmp_path, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True) for _ in range(3)]
    results = [w.communicate(timeout=300) for w in writers]
    assert all(out == "" and err == "" for out, err in results), results
    assert count(tmp_path / "g.tvx", "W") == 24


@pytest.fixture
def live_holder(tmp_path):
    """A second process holding g.tvx open for writing with a commit it has not saved."""
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Seed)")
    g.save(str(tmp_path / "g.tvx"))
    (tmp_path / "m").mkdir()
    (tmp_path / "m" / "1_a.cypher").write_text("CREATE (:Migrated);\n")
    proc = subprocess.Popen([sys.executable, "-c", HOLDER, "g.tvx"], cwd=tmp_path,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline() == "ready\n"
    yield proc.pid
    proc.stdin.close()
    assert proc.wait(timeout=60) == 0


@pytest.mark.parametrize("args, stdin", [
    # These take the writer lock and wait for it before they give up.
    (["write", "g.tvx", "CREATE (:X)", "--save"], None),
    (["session", "g.tvx", "--save-on-exit"], '{"query": "CREATE (:X)"}\n'),
    (["schema-version", "g.tvx", "--set", "3"], None),
    (["migrate", "g.tvx", "m"], None),
    # These take no lock: they meet the holder's write-ahead log.
    (["write", "g.tvx", "CREATE (:X)"], None),
    (["g.tvx"], "CREATE (:X);\n.save\n"),
], ids=["write-save", "session-save", "schema-version", "migrate", "write", "shell"])
def test_a_live_durable_writer_is_named_by_its_pid(tmp_path, live_holder, args, stdin):
    before = (tmp_path / "g.tvx").read_bytes()
    status, out, err = run(args, tmp_path, stdin=stdin)
    assert status == 1, (out, err)
    assert f"g.tvx is open for writing by pid {live_holder}" in err
    assert "sidecar aside" not in err
    assert (tmp_path / "g.tvx").read_bytes() == before


@pytest.mark.parametrize("make", [
    pytest.param(lambda p: p.mkdir(), id="empty-folder"),
    pytest.param(lambda p: p.write_bytes(b"not a graph at all"), id="not-a-graph"),
])
@pytest.mark.parametrize("args", [
    ["write", "target", "CREATE (:X)", "--save"],
    ["schema-version", "target", "--set", "2"],
    ["session", "target", "--save-on-exit"],
])
def test_a_failed_open_leaves_no_lock_files(tmp_path, make, args):
    make(tmp_path / "target")
    status, out, err = run(args, tmp_path, stdin="")
    assert status == 1, (out, err)
    assert "failed to open or create target" in err
    assert names(tmp_path) == ["target"]


def test_a_lock_file_left_by_an_earlier_writer_stays_after_a_failed_open(tmp_path):
    """Only the files a failed open created go: the folder is left as it was found."""
    assert run(["write", "g.tvx", "CREATE (:X)", "--save"], tmp_path)[0] == 0
    kept = names(tmp_path)
    assert "g.tvx.lock" in kept
    (tmp_path / "g.tvx").write_bytes(b"broken")
    status, out, err = run(["write", "g.tvx", "CREATE (:X)", "--save"], tmp_path)
    assert status == 1
    assert names(tmp_path) == kept


ENDED_WRITER = textwrap.dedent("""
    import os, sys, tovlex
    g = tovlex.open(sys.argv[1])
    g.cypher("CREATE (:Late)")           # committed to the write-ahead log only
    print(os.getpid(), flush=True)
    os._exit(0)                          # ends without close()
""")


@pytest.fixture
def ended_writer(tmp_path):
    """g.tvx holding one :Seed, and a write-ahead log beside it with a commit of a durable
    writer that ended without closing the graph; the writer's pid."""
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Seed)")
    g.save(str(tmp_path / "g.tvx"))
    (tmp_path / "m").mkdir()
    (tmp_path / "m" / "1_a.cypher").write_text("CREATE (:Migrated);\n")
    done = subprocess.run([sys.executable, "-c", ENDED_WRITER, "g.tvx"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return int(done.stdout)


REPLAY_ADVICE = ("To keep them, open the path once with tovlex.open(path) in Python and close() "
                 "it, which replays them into the file; to discard them, move the sidecar aside")


@pytest.mark.parametrize("args, answer", [
    (["query", "g.tvx", "MATCH (n) RETURN count(n) AS c"], "c\n-\n1\n(1 row)\n"),
    (["export-text", "g.tvx"], "# Seed (1 node(s))\n  0 | Seed_0\n\n"),
], ids=["query", "export-text"])
def test_a_read_from_a_checkpoint_behind_its_log_says_so(tmp_path, ended_writer, args, answer):
    status, out, err = run(args, tmp_path)
    assert (status, out) == (0, answer), err
    assert err.startswith(
        "warning: the write-ahead log at 'g.tvx-wal' holds 1 commit(s) newer than this "
        f"checkpoint, left by pid {ended_writer} (since "), err[:200]
    assert "This answer comes from the checkpoint only — those commits are NOT in it." in err
    assert err.endswith(f"{REPLAY_ADVICE}.\n")


def test_a_read_beside_a_live_writer_names_it(tmp_path, live_holder):
    status, out, err = run(["query", "g.tvx", "MATCH (n) RETURN count(n) AS c"], tmp_path)
    assert (status, out) == (0, "c\n-\n1\n(1 row)\n"), err
    assert f"newer than this checkpoint: g.tvx is open for writing by pid {live_holder}" in err
    assert "sidecar aside" not in err


@pytest.mark.parametrize("args, stdin", [
    (["write", "g.tvx", "CREATE (:X)", "--save"], None),
    (["session", "g.tvx", "--save-on-exit"], '{"query": "CREATE (:X)"}\n'),
    (["schema-version", "g.tvx", "--set", "3"], None),
    (["migrate", "g.tvx", "m"], None),
    (["write", "g.tvx", "CREATE (:X)"], None),
    (["g.tvx"], "CREATE (:X);\n.save\n"),
], ids=["write-save", "session-save", "schema-version", "migrate", "write", "shell"])
def test_a_save_over_commits_of_an_ended_writer_names_it(tmp_path, ended_writer, args, stdin):
    before = (tmp_path / "g.tvx").read_bytes()
    status, out, err = run(args, tmp_path, stdin=stdin)
    assert status == 1, (out, err)
    assert (f"the write-ahead log at 'g.tvx-wal' holds 1 commit(s) that g.tvx does not contain, "
            f"left by pid {ended_writer} (since ") in err, err
    assert "which ended without closing the graph" in err and REPLAY_ADVICE in err
    assert "open for writing" not in err and "this same process" not in err
    assert (tmp_path / "g.tvx").read_bytes() == before


def test_the_advice_for_an_ended_writer_keeps_its_commits(tmp_path, ended_writer):
    assert run(["write", "g.tvx", "CREATE (:X)", "--save"], tmp_path)[0] == 1
    # A second refusal still says what to do, though the first one's lock replaced the record.
    status, _, err = run(["write", "g.tvx", "CREATE (:X)", "--save"], tmp_path)
    assert status == 1 and REPLAY_ADVICE in err and "this same process" not in err, err
    tovlex.open(str(tmp_path / "g.tvx")).close()
    status, out, err = run(["write", "g.tvx", "CREATE (:X)", "--save"], tmp_path)
    assert (status, err) == (0, ""), (out, err)
    assert [count(tmp_path / "g.tvx", label) for label in ("Seed", "Late", "X")] == [1, 1, 1]
