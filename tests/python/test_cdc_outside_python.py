"""Change capture is a feature of the Python API: the command line (the shell, `tovlex session`,
`tovlex write`), the MCP server and a graph's Session keep no change log, so they refuse to
switch capture on rather than answer that it is on while it records nothing (or, in a Session,
stops every later write)."""

import json
import subprocess
import sys

import pexpect
import pytest

import tovlex
from mcp_calls import call_tools

REFUSAL = ("db.cdc.enable: change data capture is a feature of the Python API. The change log "
           "lives in the process that enabled it, and the command line and the MCP server keep "
           "none, so capture here would answer enabled and record nothing. Open the graph in "
           "Python (tovlex.load(...)), run CALL db.cdc.enable() on it and read db.cdc.query() in "
           "that process.")


def tovlex_run(args, cwd, stdin=""):
    out = subprocess.run([sys.executable, "-m", "tovlex", *args], input=stdin.encode(),
                         capture_output=True, cwd=cwd, timeout=60)
    return out.returncode, out.stdout.decode(), out.stderr.decode()


@pytest.fixture
def graph_file(tmp_path):
    path = tmp_path / "g.tvx"
    tovlex.KnowledgeGraph().save(str(path))
    return path


def test_the_piped_shell_refuses_and_status_stays_off():
    status, out, err = tovlex_run(
        [], None, "CALL db.cdc.enable();\nCREATE (:T {id: 1});\nCALL db.cdc.status();\n")
    assert REFUSAL in out + err
    assert "true" not in out  # no row of the status says enabled
    assert "false" in out


def test_the_terminal_shell_refuses():
    child = pexpect.spawn(sys.executable, ["-m", "tovlex"], encoding="utf-8", timeout=30,
                          dimensions=(50, 400))
    try:
        child.expect("Type .help")
        child.sendline("CALL db.cdc.enable();")
        child.expect("feature of the Python API")
        child.sendline("CALL db.cdc.status() YIELD enabled RETURN enabled;")
        child.expect("false")
        child.sendline(".quit")
        child.expect(pexpect.EOF)
    finally:
        child.close(force=True)


def test_tovlex_session_refuses_and_the_session_goes_on(graph_file):
    requests = [{"op": "write", "query": "CALL db.cdc.enable()", "id": 1},
                {"op": "write", "query": "CREATE (:T {id: 1})", "id": 2},
                {"op": "query", "query": "CALL db.cdc.status() YIELD enabled RETURN enabled",
                 "id": 3}]
    status, out, err = tovlex_run(["session", str(graph_file)], graph_file.parent,
                                  "".join(json.dumps(r) + "\n" for r in requests))
    assert (status, err) == (0, "")
    answers = [json.loads(line) for line in out.splitlines()]
    assert answers[0]["ok"] is False and REFUSAL in answers[0]["error"]
    assert answers[1]["ok"] is True
    assert answers[2]["rows"] == [{"enabled": False}]


def test_tovlex_write_refuses_and_saves_nothing(graph_file):
    status, out, err = tovlex_run(
        ["write", str(graph_file), "CREATE (:T {id: 1}) WITH 1 AS x CALL db.cdc.enable() "
         "YIELD enabled RETURN enabled", "--save"], graph_file.parent)
    assert status != 0
    assert REFUSAL in out + err
    assert tovlex.load(str(graph_file)).cypher("MATCH (t:T) RETURN count(t) AS c").scalar() == 0


def test_mcp_cypher_query_refuses(graph_file):
    answers = call_tools(graph_file.parent, ["--graph", str(graph_file), "--writable"], [
        ("cypher_query", {"query": "CALL db.cdc.enable()"}),
        ("cypher_query", {"query": "CREATE (:T {id: 1})"}),
        ("cypher_query", {"query": "CALL db.cdc.status() YIELD enabled RETURN enabled"}),
    ])
    (refused, is_error), (_, create_failed), (status, _) = answers
    assert REFUSAL in refused, refused
    assert is_error and not create_failed
    assert "false" in status.lower() and "true" not in status.lower()


def test_python_still_captures(graph_file):
    g = tovlex.load(str(graph_file))
    assert g.cypher("CALL db.cdc.enable() YIELD enabled RETURN enabled").scalar() is True
    g.cypher("CREATE (:T {id: 1})")
    assert [r["nodeType"] for r in g.cypher("CALL db.cdc.query()").to_list()] == ["T"]


@pytest.mark.parametrize("statement", [
    "CALL db.cdc.enable()",
    "CALL db.cdc.enable({enrichment: 'full'}) YIELD enabled RETURN enabled",
    "CREATE (:T {id: 9}) WITH 1 AS x CALL db.cdc.enable() YIELD enabled RETURN enabled",
])
def test_a_session_refuses_and_stays_writable(statement):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:T {id: 1})")
    s = g.session()
    cursor = s.cursor()
    with pytest.raises(tovlex.KgError) as info:
        s.execute(statement)
    assert REFUSAL in str(info.value)
    assert s.cypher("CALL db.cdc.status() YIELD enabled RETURN enabled")[0]["enabled"] is False
    # Nothing of the refused statement stays, and the Session and its cursors still write.
    s.execute("CREATE (:T {id: 2})")
    s.cursor().cypher("CREATE (:T {id: 3})")
    cursor.cypher("CREATE (:T {id: 4})")
    assert sorted(r["id"] for r in s.cypher("MATCH (t:T) RETURN t.id AS id")) == [1, 2]
    s.execute("CALL db.cdc.disable()")
    # The graph the Session came from captures as before.
    assert g.cypher("CALL db.cdc.enable() YIELD enabled RETURN enabled").scalar() is True
