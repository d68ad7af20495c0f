"""The write-enabled MCP server, and the shell, decide their saves over the file they serve by
history, as every other save does: a file that holds a state the served graph holds (its own earlier
save, or an earlier state put back) loses nothing to the save and is written; a file that holds
a write the server never saw is refused, naming the file, and keeps that write. Driven over stdio
by the official MCP client, the shell as a process reading its input from a pipe; the other
writer is this test process."""
import os
import shutil
import subprocess
import sys

import pytest

import tovlex

from mcp_calls import call_tools


def ids(path, label):
    rows = tovlex.load(str(path)).cypher(f"MATCH (n:{label}) RETURN n.id AS id ORDER BY id")
    return [r["id"] for r in rows.to_list()]


@pytest.fixture
def served(tmp_path):
    """g.tvx holding one Seed node, and a copy of it as it is now (an earlier state to put back)."""
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Seed {id: 1})")
    path = tmp_path / "g.tvx"
    g.save(str(path))
    shutil.copy2(path, tmp_path / "earlier.tvx")
    return path


def put_back_earlier(path):
    """Moves the copy of the file's earlier state over it, as a restore from a backup does."""
    def run():
        shutil.copy2(path.with_name("earlier.tvx"), path.with_name("restore.tvx"))
        os.replace(path.with_name("restore.tvx"), path)
    return run


def another_writer(path):
    """Another process's line of history: it read the file, wrote (:C {id: 7}) and moved its save
    over the file (from outside the served file's lease, as a restore or a copy does)."""
    def run():
        g = tovlex.load(str(path))
        g.cypher("CREATE (:C {id: 7})")
        g.save(str(path.with_name("other.tvx")))
        os.replace(path.with_name("other.tvx"), path)
    return run


WRITE_2 = ("cypher_query", {"query": "CREATE (:A {id: 2})"})
SAVE = ("save_graph", {})


@pytest.mark.parametrize("between", ["nothing", "an earlier state put back"])
def test_a_file_holding_a_state_the_server_holds_is_saved_over(served, between):
    # The server writes, saves, writes again and saves: between its writes and that last save the
    # file holds either its own save or the state it loaded, both held by the served graph.
    change = put_back_earlier(served) if between != "nothing" else (lambda: None)
    calls = [("cypher_query", {"query": "CREATE (:A {id: 1})"}), SAVE, WRITE_2, change, SAVE]
    answers = call_tools(served.parent, ["--graph", "g.tvx", "--writable"], calls)
    for text, failed in answers:
        assert not failed, text
    assert answers[-1][0].startswith("Saved "), answers[-1][0]
    assert ids(served, "A") == [1, 2]
    assert ids(served, "Seed") == [1]


@pytest.mark.parametrize("when", ["with unsaved writes", "while clean"])
def test_a_write_the_server_never_saw_is_kept(served, when):
    # With unsaved writes the save is refused, naming the file; a clean server serves what the
    # other writer left and writes on it.
    calls = [("cypher_query", {"query": "CREATE (:A {id: 1})"}), SAVE]
    if when == "while clean":
        calls += [another_writer(served), WRITE_2, SAVE]
    else:
        calls += [WRITE_2, another_writer(served), SAVE]
    answers = call_tools(served.parent, ["--graph", "g.tvx", "--writable"], calls)
    saved, failed = answers[-1]
    assert ids(served, "C") == [7]
    if when == "while clean":
        assert not failed and saved.startswith("Saved "), saved
        assert ids(served, "A") == [1, 2]
    else:
        assert failed and saved.startswith("save_graph refused: g.tvx changed on disk"), saved
        assert ids(served, "A") == [1]


@pytest.mark.parametrize("between, saved", [("an earlier state put back", [1, 2]),
                                            ("another writer's save", [1])])
def test_the_shell_decides_its_save_by_history(served, between, saved):
    proc = subprocess.Popen([sys.executable, "-m", "tovlex", str(served)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=served.parent)
    proc.stdin.write(b"CREATE (:A {id: 1});\n.save\nCREATE (:A {id: 2});\n.mode csv\n"
                     b"RETURN 'ready' AS r;\n")
    proc.stdin.flush()
    for line in iter(proc.stdout.readline, b""):
        if line == b"ready\n":  # the shell has saved once and written again
            break
    (put_back_earlier(served) if between.startswith("an earlier") else another_writer(served))()
    out, err = proc.communicate(b".save\n", timeout=60)
    # A refused save is a failure of the piped input.
    assert proc.returncode == (1 if saved == [1] else 0)
    assert ids(served, "A") == saved
    if saved == [1]:
        assert f"error: refusing to overwrite {served}: it changed since this session loaded it" \
            in err.decode()
        assert ids(served, "C") == [7]
    else:
        assert err.decode() == "", err.decode()
