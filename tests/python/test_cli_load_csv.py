"""LOAD CSV on every road of the command line: the command line runs statements for the user who
owns the files, so a statement may read any local file, as the Python API's may."""
import json
import subprocess
import sys

import pytest

import tovlex


def run(args, cwd, stdin=b""):
    return subprocess.run([sys.executable, "-m", "tovlex", *args], input=stdin, capture_output=True,
                          cwd=cwd, timeout=60)


@pytest.fixture
def files(tmp_path):
    (tmp_path / "people.csv").write_text("name,age\nAna,31\nBo,7\n")
    tovlex.KnowledgeGraph().save(str(tmp_path / "g.tvx"))
    return tmp_path


def load_statement(path):
    return f"LOAD CSV WITH HEADERS FROM 'file://{path}' AS row CREATE (:P {{name: row.name}})"


def saved_names(path):
    rows = tovlex.load(str(path)).cypher("MATCH (p:P) RETURN p.name AS n ORDER BY n").to_list()
    return [r["n"] for r in rows]


@pytest.mark.parametrize("source", ["absolute", "relative"])
def test_query_reads_a_local_file(files, source):
    path = files / "people.csv" if source == "absolute" else "people.csv"
    statement = f"LOAD CSV WITH HEADERS FROM '{path}' AS row RETURN row.name AS n, row.age AS a"
    out = run(["query", "g.tvx", statement, "--format", "csv"], files)
    assert out.returncode == 0, out.stderr
    assert out.stdout.decode().split() == ["n,a", "Ana,31", "Bo,7"]


def test_write_loads_a_file_and_saves(files):
    out = run(["write", "g.tvx", load_statement(files / "people.csv"), "--save"], files)
    assert out.returncode == 0, out.stderr
    assert saved_names(files / "g.tvx") == ["Ana", "Bo"]


def test_session_reads_and_writes_from_a_file(files):
    read = {"op": "query", "query": f"LOAD CSV FROM '{files / 'people.csv'}' AS row RETURN count(*) AS c"}
    write = {"op": "write", "query": load_statement(files / "people.csv")}
    stdin = "".join(json.dumps(r) + "\n" for r in (read, write)).encode()
    out = run(["session", "g.tvx", "--save-on-exit"], files, stdin)
    assert out.returncode == 0, out.stderr
    answers = [json.loads(line) for line in out.stdout.decode().splitlines()]
    assert answers[0] == {"ok": True, "op": "query", "rows": [{"c": 3}]}, answers
    assert answers[1]["ok"] is True, answers
    assert saved_names(files / "g.tvx") == ["Ana", "Bo"]


@pytest.mark.parametrize("entry", ["piped", "read"])
def test_shell_loads_a_file(files, entry):
    statement = load_statement(files / "people.csv") + ";\n"
    if entry == "read":
        (files / "load.cypher").write_text(statement)
        statement = ".read load.cypher\n"
    out = run(["g.tvx"], files, (statement + ".save\n").encode())
    assert out.returncode == 0, out.stderr
    assert "LOAD CSV is not enabled" not in out.stdout.decode() + out.stderr.decode()
    assert saved_names(files / "g.tvx") == ["Ana", "Bo"]


def test_the_terminal_shell_loads_a_file(files):
    import pexpect

    child = pexpect.spawn(sys.executable, ["-m", "tovlex"], cwd=str(files), encoding="utf-8",
                          timeout=30, dimensions=(40, 200))
    child.expect_exact("tovlex> ")
    child.sendline(".mode csv")
    child.expect_exact("tovlex> ")
    child.sendline(f"LOAD CSV WITH HEADERS FROM '{files / 'people.csv'}' AS row "
                   "RETURN collect(row.name) AS names;")
    child.expect_exact('"[""Ana"", ""Bo""]"')
    child.expect_exact("tovlex> ")
    child.sendcontrol("d")
    child.expect(pexpect.EOF)
