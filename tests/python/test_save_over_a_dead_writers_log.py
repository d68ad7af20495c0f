"""A save never lands in front of a log that holds a dead writer's commits.

A durable writer logs each commit beside its file (g.tvx-wal) and folds the log into the file
when it closes. One that died leaves commits in the log that only the next durable open
replays. A save over that file by any other road would be undone by that replay (the old
commits land over what was just saved), so every road refuses, naming the log, and the dead
writer's commits stay recoverable.
"""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import tovlex
from console_scripts import installed_console_script
from mcp_calls import call_tools

DEAD_WRITER = textwrap.dedent("""
    import os, sys, tovlex
    w = tovlex.open(sys.argv[1], durable="full")
    w.cypher("MATCH (n:P {id: 1}) SET n.v = 5")
    w.cypher("CREATE (:P {id: 5, v: 0})")
    os._exit(0)
""")


def leave_dead_writer(path):
    subprocess.run([sys.executable, "-c", DEAD_WRITER, str(path)], check=True, timeout=60)
    assert os.path.getsize(f"{path}-wal") > 0


def make_file(path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, v: 0})")
    g.save(str(path))


def q_graph():
    f = tovlex.KnowledgeGraph()
    f.cypher("CREATE (:Q {id: 9}), (:Q {id: 10})")
    return f


def after_replay(path):
    g = tovlex.open(str(path), durable="full")
    rows = g.cypher("MATCH (n) RETURN labels(n)[0] AS l, n.id AS id, n.v AS v "
                    "ORDER BY l, id").to_list()
    g.__exit__(None, None, None)
    return [(r["l"], r["id"], r["v"]) for r in rows]


RECOVERED = [("P", 1, 5), ("P", 5, 0)]


def run(args, stdin=None, cwd=None):
    return subprocess.run(args, input=stdin, capture_output=True, text=True, timeout=60, cwd=cwd)


def python_refused(call):
    with pytest.raises((ValueError, OSError)) as refused:
        call()
    return str(refused.value)


def road_save_subset(path, tmp_path):
    return python_refused(lambda: q_graph().select("Q").save_subset(str(path)))


def road_to_subgraph_save(path, tmp_path):
    return python_refused(lambda: q_graph().select("Q").to_subgraph().save(str(path)))


def road_save_path(path, tmp_path):
    return python_refused(lambda: q_graph().save(str(path)))


def road_session_cursor_save(path, tmp_path):
    return python_refused(lambda: q_graph().session().cursor().save(str(path)))


def road_mcp_save_graph_as(path, tmp_path):
    served = tmp_path / "served.tvx"
    q_graph().save(str(served))
    (text, failed), = call_tools(tmp_path, ["--graph", str(served), "--writable"],
                                 [("save_graph_as", {"path": path.name})])
    assert failed, text
    return text


def road_mcp_save_graph(path, tmp_path):
    """The server reads the file first; the durable writer dies after that; the server's
    acknowledged write is then saved."""
    answers = call_tools(tmp_path, ["--graph", str(path), "--writable"], [
        ("cypher_query", {"query": "MATCH (n:P {id: 1}) RETURN n.v AS v"}),
        lambda: leave_dead_writer(path),
        ("cypher_query", {"query": "MATCH (n:P {id: 1}) SET n.v = 7"}),
        ("save_graph", {}),
    ])
    text, failed = answers[-1]
    assert failed, answers
    return text


def road_cli_session(path, tmp_path):
    """The session reads the file first; the durable writer dies after that."""
    session = subprocess.Popen([installed_console_script("tovlex"), "session", str(path)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        session.stdin.write(json.dumps({"op": "write", "query": "CREATE (:Q {id: 9})"}) + "\n")
        session.stdin.flush()
        assert json.loads(session.stdout.readline()).get("ok") is not False
        leave_dead_writer(path)
        session.stdin.write(json.dumps({"op": "save"}) + "\n")
        session.stdin.flush()
        answer = session.stdout.readline()
    finally:
        session.stdin.close()
        session.wait(timeout=60)
    assert json.loads(answer).get("ok") is not True, answer
    return answer


def road_shell_save(path, tmp_path):
    other = tmp_path / "q.tvx"
    q_graph().save(str(other))
    out = run([installed_console_script("tovlex"), str(other)], stdin=f".save {path}\n")
    assert "error" in out.stderr, out
    return out.stderr


def road_okf_build(path, tmp_path):
    vault = tmp_path / "vault"
    vault.mkdir()
    (vault / "ana.md").write_text("# Ana\n")
    out = run([installed_console_script("tovlex"), "okf", "build", str(vault), "-o", str(path)])
    assert out.returncode != 0, out
    return out.stderr


ROADS = {
    "save(path)": road_save_path,
    "save_subset": road_save_subset,
    "to_subgraph().save": road_to_subgraph_save,
    "session cursor save": road_session_cursor_save,
    "mcp save_graph_as": road_mcp_save_graph_as,
    "mcp save_graph": road_mcp_save_graph,
    "tovlex session save": road_cli_session,
    "shell .save": road_shell_save,
    "tovlex okf build -o": road_okf_build,
}

# A road that reads the file itself sees the log when it reads; the others meet it at the save.
DIES_DURING_THE_ROAD = {"mcp save_graph", "tovlex session save"}


@pytest.mark.parametrize("road", ROADS)
def test_every_road_refuses_to_save_in_front_of_a_dead_writers_log(road, tmp_path):
    path = tmp_path / "g.tvx"
    make_file(path)
    if road not in DIES_DURING_THE_ROAD:
        leave_dead_writer(path)
    message = ROADS[road](path, tmp_path)
    assert "write-ahead log" in message, message
    assert "g.tvx-wal" in message, message
    assert after_replay(path) == RECOVERED
