"""A script runs what it says, on every road that reads one (`.read` in the shell, `tovlex
migrate`, piped input and the terminal): lines with no `;` after them are never run as one
statement in silence, a carriage return alone ends a line and its `//` comment, a script that
yields no statement is named, and piped input in which anything failed ends with a failing
status."""
import subprocess
import sys

import pexpect
import pytest

import tovlex

# Two statements written one per line without a ';': joined, the second MATCH would run once
# per row of the first and the first SET would be the only one seen.
UNENDED = "MATCH (p:P {id: 1}) SET p.x = 1\nMATCH (p:P {id: 2}) SET p.x = 2\n"
UNENDED_REFUSAL = ("2 lines without a ';' to end them could be one statement or one statement "
                   "per line — end each statement with ';' (a statement may span lines up to its "
                   "';')")
# One statement over several lines, ended by ';': it runs as one.
SPANNING = "MATCH (p:P {id: 1})\n// the second\nMATCH (q:P {id: 2})\nSET p.x = 1, q.x = 2;\n"
# Lines ended by a carriage return alone, opening with a comment.
CARRIAGE = "// two nodes\rCREATE (:A {id: 1});\rCREATE (:A {id: 2, s: 'a\rb'});\r"
NOTHING = "// nothing here yet\n\n// still nothing;\n"


def failed_input(count):
    return (f"Error: {count} of the statements and commands of the input failed (each error is "
            "shown above)\n")


def run(args, cwd, stdin=b""):
    out = subprocess.run([sys.executable, "-m", "tovlex", *args], input=stdin,
                         capture_output=True, cwd=cwd, timeout=60)
    return out.returncode, out.stdout.decode(), out.stderr.decode()


def two_people(path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1}), (:P {id: 2})")
    g.save(str(path))


def state(path):
    g = tovlex.load(str(path))
    xs = g.cypher("MATCH (p:P) RETURN p.id AS id, p.x AS x ORDER BY id").to_list()
    a = g.cypher("MATCH (a:A) RETURN a.id AS id, a.s AS s ORDER BY id").to_list()
    return g.schema_version, [r["x"] for r in xs], [(r["id"], r["s"]) for r in a]


UNTOUCHED = (0, [None, None], [])
BOTH_SET = [1, 2]
CARRIAGE_NODES = [(1, None), (2, "a\rb")]


@pytest.mark.parametrize("script, applied", [
    (SPANNING, (BOTH_SET, [])),
    (CARRIAGE, ([None, None], CARRIAGE_NODES)),
    # two statements on lines of their own, each ended by ';', in CRLF
    (UNENDED.replace(" = 1\n", " = 1;\r\n").replace(" = 2\n", " = 2;\r\n"), (BOTH_SET, [])),
], ids=["spanning", "carriage returns", "crlf"])
def test_read_and_migrate_run_each_statement_as_written(tmp_path, script, applied):
    (tmp_path / "m").mkdir()
    (tmp_path / "m" / "001_x.cypher").write_bytes(script.encode())
    for road in (".read", "migrate"):
        two_people(tmp_path / "g.tvx")
        if road == ".read":
            status, out, err = run(["g.tvx"], tmp_path, b".read m/001_x.cypher\n.save\n")
            version = 0
        else:
            status, out, err = run(["migrate", "g.tvx", "m"], tmp_path)
            version = 1
        assert (status, err) == (0, ""), (road, err)
        assert state(tmp_path / "g.tvx") == (version, *applied), road


@pytest.mark.parametrize("script, refusal", [
    (UNENDED, UNENDED_REFUSAL),
    # a statement ended by ';' before them does not end them
    ("MATCH (p:P {id: 1}) SET p.x = 1;\n" + UNENDED.replace("{id: 1}) SET p.x = 1",
                                                            "{id: 1}) SET p.y = 1"),
     UNENDED_REFUSAL),
    ("CREATE (:A {id: 1})\rCREATE (:A {id: 2})\r", UNENDED_REFUSAL),
], ids=["no semicolon", "after the last semicolon", "carriage returns"])
def test_lines_without_a_semicolon_are_refused_with_nothing_applied(tmp_path, script, refusal):
    (tmp_path / "m").mkdir()
    (tmp_path / "m" / "001_x.cypher").write_bytes(script.encode())
    two_people(tmp_path / "g.tvx")
    status, out, err = run(["g.tvx"], tmp_path, b".read m/001_x.cypher\n.save\n")
    assert status == 1
    assert err == (f"error: .read m/001_x.cypher: {refusal} — nothing of it was run\n"
                   + failed_input(1))
    assert "tovlex> MATCH" not in out and "tovlex> CREATE" not in out
    assert state(tmp_path / "g.tvx") == UNTOUCHED

    status, out, err = run(["migrate", "g.tvx", "m"], tmp_path)
    assert status == 1
    assert err == f"Error: migration 001_x: {refusal} — nothing was applied\n"
    assert "applied 001_x" not in out
    assert state(tmp_path / "g.tvx") == UNTOUCHED


def test_a_script_without_a_statement_is_named_and_not_stamped(tmp_path):
    (tmp_path / "m").mkdir()
    (tmp_path / "m" / "001_empty.cypher").write_text(NOTHING)
    two_people(tmp_path / "g.tvx")
    status, out, err = run(["g.tvx"], tmp_path, b".read m/001_empty.cypher\n")
    assert status == 1
    assert err == ("error: .read m/001_empty.cypher: the file holds no statement (only blank "
                   "lines and comments) — nothing was run\n" + failed_input(1))
    status, out, err = run(["migrate", "g.tvx", "m"], tmp_path)
    assert status == 1
    assert err == ("Error: migration 001_empty holds no statement (only blank lines and "
                   "comments); give it its statements, each ended by ';' — nothing was applied\n")
    assert state(tmp_path / "g.tvx") == UNTOUCHED


@pytest.mark.parametrize("stdin, refusal, applied", [
    # at the end of the input, and before a dot command
    (UNENDED, f"lines 1 to 2: {UNENDED_REFUSAL}", [None, None]),
    (UNENDED + ".mode csv\n", f"lines 1 to 2: {UNENDED_REFUSAL}", [None, None]),
    ("MATCH (p:P {id: 2}) SET p.x = 2;\n" + UNENDED.replace("\n", "\r", 1),
     f"lines 2 to 3: {UNENDED_REFUSAL}", [None, 2]),
], ids=["at the end", "before a dot command", "carriage return"])
def test_piped_lines_without_a_semicolon_are_refused(tmp_path, stdin, refusal, applied):
    two_people(tmp_path / "g.tvx")
    status, out, err = run(["g.tvx"], tmp_path, (stdin + "\n.save\n").encode())
    assert status == 1
    assert err == f"error: {refusal} — nothing of them was run\n" + failed_input(1)
    assert state(tmp_path / "g.tvx") == (0, applied, [])


def test_piped_carriage_returns_end_lines_comments_and_dot_commands(tmp_path):
    two_people(tmp_path / "g.tvx")
    status, out, err = run(["g.tvx"], tmp_path,
                           (CARRIAGE + ".mode csv\rMATCH (a:A) RETURN count(a) AS c;\r.save\r"
                            ).encode())
    assert (status, err) == (0, ""), err
    assert "output mode: csv\nc\n2\n" in out
    assert state(tmp_path / "g.tvx") == (0, [None, None], CARRIAGE_NODES)


@pytest.mark.parametrize("stdin, failures", [
    ("RETURN 1/0;\n", 1),
    # what ran before the failure is saved as the shell reports it
    ("MATCH (p:P {id: 1}) SET p.x = 1;\nMATCH (p:P {id: 1}) SET p.y = 1/0;\n.save\n", 1),
    # a failed dot command, a command that does not exist and a refused argument count too
    (".read missing.cypher\n.sav\n.mode xml\nMATCH (p:P {id: 1}) SET p.x = 1;\n.save\n", 3),
], ids=["statement", "statement then save", "dot commands"])
def test_piped_input_in_which_anything_failed_ends_non_zero(tmp_path, stdin, failures):
    two_people(tmp_path / "g.tvx")
    status, out, err = run(["g.tvx"], tmp_path, stdin.encode())
    assert status == 1
    assert err.endswith(failed_input(failures)), err
    errors = [line for line in err.splitlines() if line.startswith("error: ")]
    assert len(errors) == failures - stdin.count(".sav\n") - stdin.count(".mode xml"), err
    expected = [1, None] if ".save" in stdin else [None, None]
    assert state(tmp_path / "g.tvx") == (0, expected, [])


def test_the_terminal_refuses_a_script_of_unended_lines_and_runs_one_that_spans(tmp_path):
    (tmp_path / "unended.cypher").write_text(UNENDED)
    (tmp_path / "spanning.cypher").write_text(SPANNING)
    two_people(tmp_path / "g.tvx")
    child = pexpect.spawn(sys.executable, ["-m", "tovlex", "g.tvx"], cwd=str(tmp_path),
                          encoding="utf-8", timeout=60, dimensions=(24, 200))
    child.expect_exact("tovlex> ")
    child.sendline(".read unended.cypher")
    child.expect_exact(f"error: .read unended.cypher: {UNENDED_REFUSAL} — nothing of it was run")
    child.expect_exact("tovlex> ")
    child.sendline(".read spanning.cypher")
    child.expect_exact("tovlex> ")
    child.sendline(".save")
    child.expect_exact("saved to g.tvx")
    child.expect_exact("tovlex> ")
    child.sendline(".quit")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    assert state(tmp_path / "g.tvx") == (0, BOTH_SET, [])
