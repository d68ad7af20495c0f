"""Where a statement ends, on every road that takes one.

A `;` followed by another clause ends a statement, and RETURN ends its query part. A road that
runs one statement (`cypher()`, `tovlex query` and `write`, a `tovlex session` request, MCP
`cypher_query`) refuses a text of several before anything of it runs; the roads that run scripts
(`.read`, piped and typed shell input, `tovlex migrate`) run each statement in turn, reading
backtick names and a leading byte-order mark as the Cypher lexer reads them.
"""
import json
import os
import subprocess
import sys

import pexpect
import pytest

import tovlex
from mcp_calls import call_tools

SEVERAL = [
    ("MATCH (c:Course) RETURN c.id AS id; MATCH (d:Course) RETURN count(*) AS m", 2),
    ("MATCH (c:Course) RETURN c.id AS id; CREATE (:Log {id: 1})", 2),
    ("MATCH (p:Paper {id: 'P1'}) SET p.x = 1; MATCH (p:Paper {id: 'P2'}) SET p.x = 2", 2),
    ("RETURN 1 AS x; RETURN 2 AS y", 2),
    ("CREATE (:Log {id: 1});\nCREATE (:Log {id: 2}); ; CREATE (:Log {id: ';'});", 3),
]
# Without the `;`, a second query part after RETURN.
AFTER_RETURN = "MATCH (c:Course) RETURN c.id AS id MATCH (d:Course) CREATE (:Log {id: 1})"
TRAILING = "MATCH (c:Course) RETURN count(*) AS m ; ;;"
REFUSED_AFTER_RETURN = "MATCH cannot follow RETURN: RETURN ends its query part"


def several_refusal(count):
    return f"This text holds {count} statements"


def make_graph(path):
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, 11) AS i CREATE (:Course {id: 'CS1' + toString(10 + i)})")
    g.cypher("CREATE (:Paper {id: 'P1'}), (:Paper {id: 'P2'})")
    g.save(str(path))


def untouched(g):
    """What none of the refused texts may have changed."""
    return (g.cypher("MATCH (l:Log) RETURN count(*) AS c").to_list() == [{"c": 0}]
            and g.cypher("MATCH (p:Paper) WHERE p.x IS NOT NULL RETURN count(*) AS c").to_list()
            == [{"c": 0}])


def cli(*args, cwd, stdin=None):
    out = subprocess.run([sys.executable, "-m", "tovlex", *args], capture_output=True, cwd=cwd,
                         input=stdin.encode() if stdin is not None else None, timeout=60)
    return out.returncode, out.stdout.decode(), out.stderr.decode()


def test_python_cypher_refuses_several_statements_and_keeps_a_trailing_semicolon(tmp_path):
    make_graph(tmp_path / "g.tvx")
    for storage in ("memory", "disk"):
        g = (tovlex.load(str(tmp_path / "g.tvx")) if storage == "memory"
             else tovlex.open(str(tmp_path / "g.tvx")))
        for text, count in SEVERAL:
            with pytest.raises(tovlex.CypherSyntaxError) as e:
                g.cypher(text)
            message = str(e.value)
            assert several_refusal(count) in message, message
            for road in (".read", "piped input", "tovlex migrate"):
                assert road in message
        with pytest.raises(tovlex.CypherSyntaxError, match=REFUSED_AFTER_RETURN):
            g.cypher(AFTER_RETURN)
        assert untouched(g)
        assert g.cypher(TRAILING).to_list() == [{"m": 12}]
        if storage == "disk":
            g.close()


@pytest.mark.parametrize("command", ["query", "write"])
def test_cli_query_and_write_refuse_several_statements(tmp_path, command):
    make_graph(tmp_path / "g.tvx")
    save = ["--save"] if command == "write" else []
    for text, count in SEVERAL + [(AFTER_RETURN, None)]:
        status, out, err = cli(command, "g.tvx", text, *save, cwd=tmp_path)
        assert status != 0 and out == "", (text, out)
        expected = several_refusal(count) if count else REFUSED_AFTER_RETURN
        assert expected in err, (text, err)
    assert untouched(tovlex.load(str(tmp_path / "g.tvx")))
    status, out, err = cli(command, "g.tvx", TRAILING, "--format", "json", cwd=tmp_path)
    assert status == 0, err
    assert "12" in out


def test_session_requests_refuse_several_statements(tmp_path):
    make_graph(tmp_path / "g.tvx")
    requests = [json.dumps({"op": op, "query": text, "id": i})
                for i, (text, _) in enumerate(SEVERAL) for op in ("query", "write")]
    requests.append(json.dumps({"op": "write", "query": AFTER_RETURN, "id": "after"}))
    requests.append(json.dumps({"op": "query", "query": TRAILING, "id": "trailing"}))
    status, out, err = cli("session", "g.tvx", "--save-on-exit", cwd=tmp_path,
                           stdin="".join(r + "\n" for r in requests))
    assert status == 0, err
    answers = {(a["id"], a["op"]): a for a in map(json.loads, out.splitlines())}
    for i, (_, count) in enumerate(SEVERAL):
        for op in ("query", "write"):
            answer = answers[(i, op)]
            assert not answer["ok"] and several_refusal(count) in answer["error"], answer
    assert REFUSED_AFTER_RETURN in answers[("after", "write")]["error"]
    assert answers[("trailing", "query")]["ok"], answers[("trailing", "query")]
    assert "12" in json.dumps(answers[("trailing", "query")])
    assert untouched(tovlex.load(str(tmp_path / "g.tvx")))


def test_mcp_cypher_query_refuses_several_statements(tmp_path):
    make_graph(tmp_path / "g.tvx")
    calls = [("cypher_query", {"query": text}) for text, _ in SEVERAL]
    calls += [("cypher_query", {"query": AFTER_RETURN}), ("cypher_query", {"query": TRAILING})]
    answers = call_tools(tmp_path, ["--graph", "g.tvx", "--writable"], calls)
    for (text, is_error), (_, count) in zip(answers, SEVERAL):
        assert is_error and several_refusal(count) in text, text
    assert answers[-2][1] and REFUSED_AFTER_RETURN in answers[-2][0], answers[-2]
    assert not answers[-1][1] and "12" in answers[-1][0], answers[-1]
    assert untouched(tovlex.load(str(tmp_path / "g.tvx")))


# A script the script roads run statement by statement: a leading byte-order mark, a quote and
# a `;` inside backtick names (a doubled backtick among them), two statements on one line.
SCRIPT = ("\ufeffMATCH (c:Course {id: 'CS110'}) SET c.`owner's` = 'ann';\n"
          "MATCH (p:Paper {id: 'P1'}) SET p.x = 1; MATCH (p:Paper {id: 'P2'}) SET p.x = 2;\n"
          "MATCH (c:Course {id: 'CS111'}) SET c.`a;b` = 1, c.`x``;y` = 2;\n"
          "MATCH (c:Course) SET c.seen = true;\n")
SCRIPT_STATEMENTS = 5


def script_ran(path):
    g = tovlex.load(str(path))
    assert g.cypher("MATCH (c:Course) WHERE c.seen RETURN count(*) AS c").to_list() == [{"c": 12}]
    assert g.cypher("MATCH (c:Course {id: 'CS110'}) RETURN c.`owner's` AS o").to_list() == [
        {"o": "ann"}]
    assert g.cypher("MATCH (c:Course {id: 'CS111'}) RETURN c.`a;b` AS a, c.`x``;y` AS x").to_list() \
        == [{"a": 1, "x": 2}]
    assert g.cypher("MATCH (p:Paper) RETURN p.id AS id, p.x AS x ORDER BY id").to_list() == [
        {"id": "P1", "x": 1}, {"id": "P2", "x": 2}]


@pytest.mark.parametrize("road", [".read", "piped"])
def test_shell_scripts_run_every_statement(tmp_path, road):
    make_graph(tmp_path / "g.tvx")
    (tmp_path / "s.cypher").write_text(SCRIPT, encoding="utf-8")
    stdin = (".read s.cypher\n" if road == ".read" else SCRIPT) + ".save\n"
    status, out, err = cli("g.tvx", cwd=tmp_path, stdin=stdin)
    assert (status, err) == (0, ""), out
    script_ran(tmp_path / "g.tvx")


def test_piped_line_of_two_reads_runs_both():
    status, out, err = cli(cwd=None, stdin=".mode csv\nRETURN 1 AS x; RETURN 2 AS y;\n")
    assert (status, err) == (0, "")
    lines = out.splitlines()
    assert lines[lines.index("x") + 1] == "1" and lines[lines.index("y") + 1] == "2", out


def test_typed_entries_run_every_statement(tmp_path):
    make_graph(tmp_path / "g.tvx")
    env = dict(os.environ)
    env.pop("COLUMNS", None)
    child = pexpect.spawn(sys.executable, ["-m", "tovlex", "g.tvx"], cwd=str(tmp_path), env=env,
                          encoding="utf-8", timeout=30, dimensions=(40, 200))
    child.expect_exact("tovlex> ")
    for line in SCRIPT.lstrip("\ufeff").splitlines():
        child.sendline(line)
        child.expect_exact("tovlex> ")
    child.sendline(".mode csv")
    child.expect_exact("output mode: csv")
    child.sendline("RETURN 1 AS x; RETURN 2 AS y;")
    child.expect(r"x\r\n1\r\n")
    child.expect(r"y\r\n2\r\n")
    child.expect_exact("tovlex> ")
    # The shell reads the next line only once the save has answered: a key typed while a line
    # runs may be flushed when the line editor takes the terminal back.
    child.sendline(".save")
    child.expect_exact("saved to g.tvx")
    child.expect_exact("tovlex> ")
    child.sendcontrol("d")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    assert "error" not in child.before
    script_ran(tmp_path / "g.tvx")


def test_migrate_runs_every_statement(tmp_path):
    make_graph(tmp_path / "g.tvx")
    (tmp_path / "m").mkdir()
    (tmp_path / "m" / "1_mark.cypher").write_text(SCRIPT, encoding="utf-8")
    status, out, err = cli("migrate", "g.tvx", "m", cwd=tmp_path)
    assert status == 0, err
    assert f"applied 001_mark ({SCRIPT_STATEMENTS} statement(s)) — now at version 1" in out
    script_ran(tmp_path / "g.tvx")


def test_import_reads_a_header_after_a_byte_order_mark(tmp_path):
    (tmp_path / "s.csv").write_text("\ufeffid,name\n1,ann\n2,bob\n", encoding="utf-8")
    status, out, err = cli(cwd=tmp_path, stdin=".import s.csv Student --id id --title name\n"
                                               ".save g.tvx\n")
    assert (status, err) == (0, "")
    assert "imported 2 Student node(s) from s.csv" in out
    g = tovlex.load(str(tmp_path / "g.tvx"))
    assert g.cypher("MATCH (s:Student) RETURN s.id AS id, s.title AS t ORDER BY id").to_list() == [
        {"id": 1, "t": "ann"}, {"id": 2, "t": "bob"}]
