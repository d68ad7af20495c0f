"""Writers of one graph file in separate processes: `tovlex` commands that save wait for the
writer lock instead of failing, a live durable handle in another process is named by its pid
(never with advice to move its log aside), and a failed open leaves no lock files behind."""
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
