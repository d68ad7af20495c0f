"""The interactive shell of the command line: piped input through a real process, and the
terminal loop through a pseudo-terminal."""
import os
import re
import signal
import subprocess
import sys
import termios
import time

import pexpect
import pytest

import tovlex

BANNER_MEMORY = "tovlex shell — in-memory graph (not saved)"
HELP_FIRST, HELP_LAST = "Commands:", "Ctrl-C cancels a running query; Ctrl-D (or .quit) exits."


def shell(stdin, *args, cwd=None):
    out = subprocess.run([sys.executable, "-m", "tovlex", *args], input=stdin.encode(),
                         capture_output=True, cwd=cwd, timeout=60)
    return out.returncode, out.stdout.decode(), out.stderr.decode()


def failed_input(count):
    """The last line of piped input in which `count` statements or commands failed."""
    return (f"Error: {count} of the statements and commands of the input failed (each error is "
            "shown above)\n")


PIPED_UNSAVED_MEMORY = ("warning: the changes to this in-memory graph were not saved — end the "
                        "input with .save <path> to keep them\n")


def body(stdout):
    """Standard output after the two banner lines."""
    lines = stdout.split("\n")
    assert lines[1] == "Type .help for commands, .quit to exit.", stdout
    return lines[2:]


def count_nodes(path, label):
    g = tovlex.load(str(path))
    return g.cypher(f"MATCH (n:{label}) RETURN count(n) AS c").to_list()[0]["c"]


def test_piped_statements_modes_and_banner():
    status, out, err = shell("RETURN 1 AS x;\n.mode csv\nRETURN 2 AS y\n")
    assert (status, err) == (0, "")
    lines = out.split("\n")
    assert lines[0] == BANNER_MEMORY
    rest = body(out)
    assert any(re.fullmatch(r"\W*x\W*", l) for l in rest), out      # the table's header
    i = rest.index("output mode: csv")
    assert rest[i + 1:i + 3] == ["y", "2"]
    assert any(re.fullmatch(r"\W*1\W*", l) for l in rest[:i])


@pytest.mark.parametrize("stdin, message", [
    ("RETURN 'abc\n", "RETURN 'abc"),
    ("CREATE (:A);\nMATCH (n\nRETURN n\n", "MATCH (n\nRETURN n"),
    ("RETURN '" + "a" * 198 + "\n", "RETURN '" + "a" * 112 + "…"),
])
def test_piped_input_ending_inside_a_statement_runs_nothing_of_it(stdin, message):
    status, out, err = shell(stdin)
    assert status == 1
    assert err == ("Error: unterminated input at end of stdin (unclosed quote or bracket) — "
                   f"nothing was run for: {message}\n")


@pytest.mark.parametrize("stdin, expected", [
    # a ";" inside a string and an escaped quote keep the statement together
    ("RETURN 'a;b' AS s;\n", ["s", "a;b"]),
    ("RETURN 'it\\'s' AS s;\n", ["s", "it's"]),
    # an open bracket keeps the statement open across lines
    ("RETURN size([1,\n2,\n3]) AS s;\n", ["s", "3"]),
    # an unfinished but balanced statement runs before the dot command after it
    ("CREATE (:A)\n.timing off\nMATCH (n:A) RETURN count(n) AS c;\n", ["timing off", "c", "1"]),
    # dot commands run without ";", and a trailing run of ";" is dropped
    (".timing on;;;\n.timing off\n", ["timing on", "timing off"]),
    (".mode\n.mode json\n.mode xml\n", ["Usage: .mode table|csv|json (current: csv)",
                                         "output mode: json",
                                         "Usage: .mode table|csv|json (current: json)"]),
    (".timing\n.timing on\n.timing off\n", ["Usage: .timing on|off (current: off)", "timing on",
                                              "timing off"]),
    (".HELP\n.\n.help;\n", ["Unknown command '.HELP'. Try .help.",
                             "Unknown command '.'. Try .help."] + [None] * 19),
    # the quit commands stop reading
    (".q\nRETURN 1 AS one;\n", []),
    (".exit\nRETURN 1 AS one;\n", []),
    # a final statement needs no ";"
    ("RETURN 9 AS last", ["last", "9"]),
    # CRLF line ends, and a statement longer than one read of standard input
    ("RETURN 1 AS a;\r\nRETURN 2 AS b\r\n", ["a", "1", "b", "2"]),
    ("RETURN size('" + "y" * 100_000 + "') AS n;\n", ["n", "100000"]),
])
def test_piped_lines(stdin, expected):
    status, out, err = shell(".mode csv\n" + stdin)
    # Input that ends with writes it never saved says so; a word .mode does not know and a
    # command that does not exist are failures of the input.
    failures = stdin.count(".mode xml") + stdin.count("Unknown") + stdin.count(".HELP") + \
        stdin.count(".\n.help")
    want = PIPED_UNSAVED_MEMORY if "CREATE" in stdin else ""
    assert (status, err) == ((1, want + failed_input(failures)) if failures else (0, want))
    rest = [l for l in body(out) if l]
    assert rest[0] == "output mode: csv"
    rest = rest[1:]
    assert len(rest) == len(expected), out
    assert [got if want is None else want for got, want in zip(rest, expected)] == rest, out


NOT_UTF8 = "stream did not contain valid UTF-8"


@pytest.mark.parametrize("stdin, refusal, rows", [
    # one line alone; the lines after it run
    (b"CREATE (:A {v: 1});\nRETURN '\xff' AS bad;\nMATCH (a:A) RETURN count(a) AS c;\n",
     "line 3: " + NOT_UTF8 + " (byte 0xFF at byte 9 of the line)", ["c", "1"]),
    # the line is refused with the statement it belongs to, before and after it
    (b"CREATE (:A {v: 1});\nCREATE (:A {v:\n'a\xe2\x82b'});\nMATCH (a:A) RETURN count(a) AS c;\n",
     "line 4: " + NOT_UTF8 + " (byte 0xE2 at byte 3 of the line)", ["c", "1"]),
    (b"CREATE (:A {v: 1});\nCREATE (:A {v: '\xc0\xaf',\nw: 2});\nMATCH (a:A) RETURN count(a) AS c;\n",
     "line 3: " + NOT_UTF8 + " (byte 0xC0 at byte 17 of the line)", ["c", "1"]),
    # a dot command with a bad byte; the complete statement before it still runs
    (b"CREATE (:A {v: 1})\n.mode \xffjson\nMATCH (a:A) RETURN count(a) AS c;\n",
     "line 3: " + NOT_UTF8 + " (byte 0xFF at byte 7 of the line)", ["c", "1"]),
])
def test_a_piped_line_that_is_not_utf8_is_refused_and_the_input_goes_on(stdin, refusal, rows):
    out = subprocess.run([sys.executable, "-m", "tovlex"], input=b".mode csv\n" + stdin,
                         capture_output=True, timeout=60)
    assert out.returncode == 1, out.stderr
    assert out.stderr.decode() == (f"error: {refusal} — nothing of the statement it belongs to was "
                                   "run\n" + PIPED_UNSAVED_MEMORY + failed_input(1))
    assert [l for l in body(out.stdout.decode()) if l][1:] == rows, out.stdout


def test_help_aliases_print_the_same_nineteen_lines():
    outs = []
    for word in (".help", ".h", ".?"):
        status, out, err = shell(word + "\n")
        assert (status, err) == (0, "")
        outs.append(body(out))
    assert outs[0] == outs[1] == outs[2]
    lines = outs[0]
    assert lines[0] == HELP_FIRST and lines[18] == HELP_LAST and lines[19] == ""


def test_failures_are_printed_and_the_shell_goes_on(tmp_path):
    stdin = ("RETURN nosuch;\n.read missing.cypher\n.import missing.csv P\n"
             ".save\n.dump\n.read\n.import x\nRETURN 3 AS ok;\n")
    status, out, err = shell(stdin, cwd=tmp_path)
    # Three errors and four commands refused for their arguments, counted at the end.
    assert status == 1
    errs = err.splitlines()
    assert errs[-1] + "\n" == failed_input(7)
    errs = errs[:-1]
    assert len(errs) == 3 and all(e.startswith("error: ") for e in errs), err
    assert errs[1].startswith("error: cannot read missing.cypher: ")
    assert errs[2].startswith("error: cannot read missing.csv: ")
    rest = body(out)
    for usage in ("Usage: .save <path>  (no path is associated with this session yet)",
                  "Usage: .dump <directory>", "Usage: .read <file>",
                  "Usage: .import <file.csv> <NodeType> [--id <col>] [--title <col>]"):
        assert usage in rest
    assert any(re.fullmatch(r"\W*3\W*", l) for l in rest)


def test_timing_line_follows_the_result():
    status, out, _ = shell(".timing on\n.mode csv\nRETURN 1 AS t;\n")
    assert status == 0
    rest = body(out)
    i = rest.index("t")
    assert rest[i + 1] == "1" and re.fullmatch(r"\(\d+\.\d{3} ms\)", rest[i + 2])


def test_import_types_cells_and_checks_names(tmp_path):
    (tmp_path / "p.csv").write_text('pid,name,age,note\n007,Ann,30,"a, ""b"""\n'
                                    '8,Bo,1e3,TRUE\n9,Cy,,tRue\n10,Di,-4, 5\n')
    (tmp_path / "bad.csv").write_text("pid,full name\n1,x\n")
    (tmp_path / "short.csv").write_text("a,b\n1,2\n3\n")
    stdin = (".import p.csv Person --id pid --title name\n"
             ".import p.csv person-type\n.import p.csv P --name x\n.import bad.csv P\n"
             ".import p.csv P --id nope\n.import p.csv P --title nope\n.import short.csv S\n"
             ".save g.tvx\n")
    status, out, err = shell(stdin, cwd=tmp_path)
    assert status == 1 and err.endswith(failed_input(6)), err
    assert "imported 4 Person node(s) from p.csv" in body(out)
    assert err.splitlines()[:-1] == [
        "error: 'person-type' is not a valid node type (letters/digits/_, not starting with a digit)",
        "error: unknown .import flag '--name'",
        "error: column 'full name' is not a valid identifier — rename it in the CSV",
        "error: --id column 'nope' is not in the CSV header",
        "error: --title column 'nope' is not in the CSV header",
        err.splitlines()[5],
    ]
    assert err.splitlines()[5].startswith("error: reading CSV row: ")
    g = tovlex.load(str(tmp_path / "g.tvx"))
    rows = g.cypher("MATCH (n:Person) RETURN n.id AS id, n.title AS t, n.age AS age, "
                    "n.note AS note ORDER BY id").to_list()
    assert rows == [
        {"id": 7, "t": "Ann", "age": 30, "note": 'a, "b"'},
        {"id": 8, "t": "Bo", "age": 1000.0, "note": True},
        {"id": 9, "t": "Cy", "age": None, "note": "tRue"},
        {"id": 10, "t": "Di", "age": -4, "note": " 5"},
    ]
    assert g.cypher("MATCH (n:S) RETURN count(n) AS c").to_list() == [{"c": 0}]


@pytest.mark.parametrize("csv_bytes, expected", [
    # empty cells between commas and at the end, no newline after the last record
    (b"a,b,c\nx,,z\n,y,\np,q,r", [("x", None, "z"), (None, "y", None), ("p", "q", "r")]),
    # CRLF and lone CR end records; blank lines between records are skipped
    (b"a,b,c\r\nx,y,z\r\n\r\nu,v,w\rk,l,m\n", [("x", "y", "z"), ("u", "v", "w"),
                                                    ("k", "l", "m")]),
    # a quote inside an unquoted cell is text; text after a closing quote joins the cell
    (b'a,b,c\nx"y,"q"r,"a,b\nc"\n', [('x"y', "qr", "a,b\nc")]),
    # an empty quoted cell, and a doubled quote inside a quoted one
    (b'a,b,c\n"",""""," x "\n', [(None, '"', " x ")]),
    # several quoted cells of one record kept side by side; text after an empty quoted cell;
    # a quoted last cell at the end of the file
    (b'a,b,c\n"p""1","q""2",""r\n"1",2,"3"', [('p"1', 'q"2', "r"), (1, 2, 3)]),
    # words the float parser would take as non-finite numbers, and numbers out of range, stay
    # the text they are; finite floats in any spelling are floats
    (b"a,b,c\nNan,Inf,Infinity\n-inf,1e999,1e-400\n+nan,-2.5e3,.5\n",
     [("Nan", "Inf", "Infinity"), ("-inf", "1e999", "1e-400"), ("+nan", -2500.0, 0.5)]),
])
def test_import_reads_csv_cells(csv_bytes, expected, tmp_path):
    (tmp_path / "c.csv").write_bytes(csv_bytes)
    status, out, err = shell(".import c.csv C\n.save g.tvx\n", cwd=tmp_path)
    assert status == 0 and err == "", err
    g = tovlex.load(str(tmp_path / "g.tvx"))
    rows = g.cypher("MATCH (n:C) RETURN n.a AS a, n.b AS b, n.c AS c").to_list()
    assert sorted(((r["a"], r["b"], r["c"]) for r in rows), key=str) == sorted(expected, key=str)


def test_import_refuses_a_header_that_names_a_column_twice(tmp_path):
    # Two cells under one name would leave one property and lose the other value.
    (tmp_path / "twice.csv").write_text("code,code,name\n111,222,x\n")
    status, out, err = shell(".import twice.csv U\n.mode csv\n"
                             "MATCH (n) RETURN count(n) AS c;\n", cwd=tmp_path)
    assert status == 1 and err.endswith(failed_input(1)), err
    assert err.splitlines()[0] == ("error: column 'code' appears more than once in the CSV "
                                   "header — rename one of them")
    assert "imported" not in out
    assert body(out)[-3:] == ["c", "0", ""]


def large_csv(extra=""):
    """About 1.2 MB of records with CRLF and lone-CR endings, blank lines and empty cells."""
    lines = []
    for i in range(40000):
        end = "\r\n" if i % 7 == 0 else ("\r" if i % 11 == 0 else "\n")
        lines.append(f"{i},v{i % 13},{'' if i % 5 == 0 else i * 0.25}{end}")
        if i % 1000 == 999:
            lines.append("\n\n")
    return "k,v,w\n" + "".join(lines) + extra


def test_a_large_file_reads_as_one_pass_would(tmp_path):
    # The quoted cell in the second file keeps it to one pass over the text.
    (tmp_path / "plain.csv").write_bytes(large_csv().encode())
    (tmp_path / "quoted.csv").write_bytes(large_csv('"40000",x,1\n').encode())
    status, out, err = shell(".import plain.csv A --id k\n.import quoted.csv B --id k\n"
                             ".save g.tvx\n", cwd=tmp_path)
    assert status == 0 and err == "", err
    assert "imported 40000 A node(s) from plain.csv" in body(out)
    g = tovlex.load(str(tmp_path / "g.tvx"))
    read = [g.cypher(f"MATCH (n:{t}) RETURN n.id AS k, n.v AS v, n.w AS w ORDER BY k").to_list()
            for t in ("A", "B")]
    assert read[0] == read[1][:-1] and len(read[0]) == 40000
    assert read[0][5] == {"k": 5, "v": "v5", "w": None} and read[0][6]["w"] == 1.5


def test_a_bad_record_deep_in_a_large_file_names_its_line(tmp_path):
    lines = large_csv().split("\n")
    lines[30000] = "1,2"
    text = "\n".join(lines)
    (tmp_path / "bad.csv").write_bytes(text.encode())
    (tmp_path / "quoted.csv").write_bytes((text + '"1",2,3\n').encode())
    errors = []
    for name in ("bad.csv", "quoted.csv"):
        status, out, err = shell(f".import {name} A\n.mode csv\nMATCH (n:A) RETURN count(n) AS c;\n",
                                 cwd=tmp_path)
        assert status == 1 and body(out)[-3:] == ["c", "0", ""]
        assert err.endswith(failed_input(1)), err
        errors.append(err[:-len(failed_input(1))])
    # The same line as the one pass over the quoted file names.
    assert errors[0] == errors[1]
    assert re.fullmatch(r"error: reading CSV row: line \d+: found record with 2 fields, but the "
                        r"header has 3\n", errors[0])


@pytest.mark.parametrize("csv_text, declare, message", [
    # The third row breaks a declared uniqueness; the rows before it must not stay either.
    ("k,v\n1,a\n2,b\n1,c\n", "CREATE CONSTRAINT FOR (n:T) REQUIRE n.k IS UNIQUE;\n",
     "error: "),
    ("k,v\n1,a\n2,\n3,c\n", "CREATE CONSTRAINT FOR (n:T) REQUIRE n.v IS NOT NULL;\n",
     "error: "),
])
def test_a_failed_import_creates_nothing(csv_text, declare, message, tmp_path):
    (tmp_path / "t.csv").write_text(csv_text)
    stdin = (declare + "CREATE (:T {k: 100, v: 'kept'});\n.import t.csv T\n"
             ".mode csv\nMATCH (n:T) RETURN n.k AS k, n.v AS v;\n")
    status, out, err = shell(stdin, cwd=tmp_path)
    assert status == 1 and err.endswith(failed_input(1)), err
    assert err.startswith(message), err
    assert "imported" not in out
    assert body(out)[-3:] == ["k,v", "100,kept", ""]


def test_read_runs_every_statement_and_refuses_lines_without_semicolons(tmp_path):
    (tmp_path / "two.cypher").write_text("CREATE (:A {n: 1});\nRETURN nosuch;\nCREATE (:A {n: 2})")
    (tmp_path / "lines.cypher").write_text(
        "// make a chain\nCREATE (a:P {n:1})\nCREATE (b:P {n:2})\nCREATE (a)-[:R]->(b)\n")
    status, out, err = shell(".read two.cypher\n.read lines.cypher\n.save g.tvx\n", cwd=tmp_path)
    assert status == 1
    rest = body(out)
    assert "tovlex> CREATE (:A {n: 1})" in rest and "tovlex> CREATE (:A {n: 2})" in rest
    assert "tovlex> RETURN nosuch" in rest
    # The three lines could be one statement or three: nothing of them runs.
    assert err.splitlines()[1:] == [
        "error: .read lines.cypher: 3 lines without a ';' to end them could be one statement or "
        "one statement per line — end each statement with ';' (a statement may span lines up to "
        "its ';') — nothing of it was run", failed_input(2).strip()]
    assert count_nodes(tmp_path / "g.tvx", "A") == 2
    assert count_nodes(tmp_path / "g.tvx", "P") == 0


def test_save_targets_and_refuses_a_changed_file(tmp_path):
    path = tmp_path / "new.tvx"
    status, out, err = shell("CREATE (:A);\n.save\n", str(path), cwd=tmp_path)
    assert status == 0
    assert err == f"note: {path} does not exist — starting an empty in-memory graph\n"
    assert out.split("\n")[0] == f"tovlex shell — {path}"
    assert f"saved to {path}" in body(out)
    assert count_nodes(path, "A") == 1
    # .save with a path, then .save alone, both write to that path
    status, out, err = shell("CREATE (:B);\n.save other.tvx\nCREATE (:B);\n.save\n", str(path),
                             cwd=tmp_path)
    assert (status, err) == (0, "")
    assert body(out).count("saved to other.tvx") == 2
    assert count_nodes(tmp_path / "other.tvx", "B") == 2 and count_nodes(path, "B") == 0
    # another writer saved the file meanwhile: the shell refuses to overwrite it
    proc = subprocess.Popen([sys.executable, "-m", "tovlex", str(path)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=tmp_path)
    proc.stdin.write(b"CREATE (:C);\n.mode csv\nRETURN 'ready' AS r;\n")
    proc.stdin.flush()
    for line in iter(proc.stdout.readline, b""):
        if line == b"ready\n":  # the shell has loaded the file
            break
    g = tovlex.load(str(path))
    g.cypher("CREATE (:D)")
    g.save(str(path))
    out, err = proc.communicate(b".save\n", timeout=60)
    assert proc.returncode == 1
    assert err.decode() == (
        f"error: refusing to overwrite {path}: it changed since this session loaded it\n"
        f"warning: the changes to {path} were not saved — end the input with .save to keep them\n"
        + failed_input(1))
    assert count_nodes(path, "D") == 1 and count_nodes(path, "C") == 0


def test_dump_writes_a_blueprint_copy(tmp_path):
    status, out, err = shell("CREATE (:A {id: 1, title: 'x'});\n.dump out\n", cwd=tmp_path)
    assert (status, err) == (0, PIPED_UNSAVED_MEMORY)  # a copy is no save of the graph
    assert ("exported to out/ — reload with tovlex.from_blueprint('out/blueprint.json')"
            in body(out))
    assert (tmp_path / "out" / "blueprint.json").is_file()


# ---- the terminal loop --------------------------------------------------------------------------

def spawn(tmp_path, columns=None, args=()):
    env = dict(os.environ)
    env.pop("COLUMNS", None)
    if columns is not None:
        env["COLUMNS"] = str(columns)
    child = pexpect.spawn(sys.executable, ["-m", "tovlex", *args], cwd=str(tmp_path), env=env,
                          encoding="utf-8", timeout=30, dimensions=(40, 200))
    child.expect_exact("Type .help for commands, .quit to exit.")
    child.expect_exact("tovlex> ")
    return child


def unsaved_warning(target):
    save = ".save" if target else ".save <path>"
    graph = target or "this in-memory graph"
    return (f"warning: the changes to {graph} are not saved — type {save} to keep them, or "
            "press Ctrl-D (or type .quit) again to leave without them")


def wait_until_taken(child):
    """Until the shell has taken the entry typed last and runs it: the editor keeps the terminal
    in its raw mode while it waits for keys and gives the normal mode back once the entry is
    taken, where Ctrl-C is a signal. (The entry's prompt must have been seen before it was typed,
    and its end read back, so that the normal mode seen is not the one before the prompt.)"""
    give_up = time.monotonic() + 60
    while not termios.tcgetattr(child.child_fd)[3] & termios.ICANON:
        assert time.monotonic() < give_up, "the shell never took the entry"
        time.sleep(0.001)


def finish(child, unsaved=False):
    """Leaves with Ctrl-D; a shell holding unsaved writes first warns, and the second one leaves."""
    child.expect_exact("tovlex> ")  # an end of input typed ahead of the prompt would be lost
    child.sendcontrol("d")
    if unsaved:
        child.expect_exact(unsaved_warning(None))
        child.expect_exact("tovlex> ")
        child.sendcontrol("d")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0


def test_terminal_statement_over_two_lines_runs_once_at_the_semicolon(tmp_path):
    child = spawn(tmp_path)
    child.sendline(".mode csv")
    child.expect_exact("output mode: csv")
    child.sendline("CREATE (:A)")
    child.sendline("RETURN 41 + 1 AS answer;")
    child.expect_exact("answer")
    child.expect_exact("42")
    child.sendline("MATCH (n:A) RETURN count(n) AS c;")
    child.expect(r"c\r\n1\r\n")
    finish(child, unsaved=True)


# Ctrl-C typed while the editor waits for an entry's next line is a key; typed in the moment
# between two lines, when the terminal is in its normal mode, or sent by another process, it is a
# signal. Either drops the entry at once.
@pytest.mark.parametrize("ctrl_c", ["key", "signal"])
def test_terminal_errors_keep_the_shell_and_ctrl_c_drops_the_entry(tmp_path, ctrl_c):
    child = spawn(tmp_path)
    child.sendline(".mode csv")
    child.sendline("RETURN nosuch;")
    child.expect_exact("error: ")
    # an unfinished entry dropped with Ctrl-C does not run, nor join the next one
    child.sendline("RETURN 5 AS dropped")
    child.expect_exact("dropped\r\n")  # the editor took the line; the entry waits for more
    if ctrl_c == "key":
        child.sendcontrol("c")
    else:
        child.kill(signal.SIGINT)
    child.expect_exact("tovlex> ")
    child.sendline("RETURN 7 AS seven;")
    child.expect(r"seven\r\n7\r\n")
    finish(child)


def test_terminal_history_recalls_the_last_entry(tmp_path):
    child = spawn(tmp_path)
    child.sendline(".mode csv")
    child.sendline("CREATE (:H);")
    child.expect_exact("tovlex> ")
    child.send("\x1b[A")  # up: the CREATE again
    child.sendline("")
    child.sendline("MATCH (n:H) RETURN count(n) AS c;")
    child.expect(r"c\r\n2\r\n")
    finish(child, unsaved=True)
    assert list(tmp_path.iterdir()) == []  # no history file


def test_terminal_recalled_statement_runs_on_enter(tmp_path):
    child = spawn(tmp_path)
    child.sendline(".mode csv")
    child.expect_exact("output mode: csv")
    child.sendline("RETURN 7 AS seven;")
    child.expect(r"seven\r\n7\r\n")
    child.expect_exact("tovlex> ")
    child.send("\x1b[A")  # up: the statement as typed, its ";" included
    child.expect_exact("RETURN 7 AS seven;")
    child.sendline("")
    child.expect(r"seven\r\n7\r\n")  # it ran again, with no further line asked for
    finish(child)


def test_terminal_table_cells_are_cut_to_the_terminal(tmp_path):
    child = spawn(tmp_path, columns=25)
    child.sendline("RETURN '" + "x" * 40 + "' AS s;")
    child.expect(r"(x+)…")
    assert len(child.match.group(1)) == 24
    finish(child)


def test_terminal_ctrl_c_cancels_a_running_query_and_the_next_runs(tmp_path):
    child = spawn(tmp_path)
    child.sendline(".mode csv")
    child.expect_exact("output mode: csv")
    child.expect_exact("tovlex> ")
    child.sendline("UNWIND range(1, 100000) AS i UNWIND range(1, 100000) AS j "
                   "WITH i WHERE i < 0 RETURN count(i) AS c;")
    child.expect_exact("count(i) AS c;\r\n")
    wait_until_taken(child)  # a Ctrl-C typed before would be a key, read once the statement ends
    child.sendcontrol("c")
    child.expect_exact("^C query cancelled")
    child.sendline("RETURN 8 AS eight;")
    child.expect(r"eight\r\n8\r\n")
    finish(child)


def test_terminal_keys_typed_while_a_statement_runs_wait_for_the_prompt(tmp_path):
    """Lines and a Ctrl-D typed ahead while a statement runs are taken in turn once it ends:
    the line runs, and the Ctrl-D leaves (no byte of it is refused as a NUL)."""
    child = spawn(tmp_path)
    child.sendline(".mode csv")
    child.expect_exact("output mode: csv")
    child.expect_exact("tovlex> ")
    child.sendline("UNWIND range(1, 3000000) AS i WITH i WHERE i < 0 RETURN count(i) AS c;")
    child.expect_exact("count(i) AS c;\r\n")
    wait_until_taken(child)  # typed from here on, the keys wait in the terminal's normal mode
    child.sendline("RETURN 7 AS seven;")
    child.sendcontrol("d")
    child.expect(r"c\r\n0\r\n")
    child.expect(r"seven\r\n7\r\n")
    child.expect(pexpect.EOF)
    assert "NUL" not in child.before, child.before
    child.close()
    assert child.exitstatus == 0


def test_terminal_ctrl_c_during_a_read_cancels_its_statement_and_the_rest(tmp_path):
    """A Ctrl-C that lands while `.read` is still echoing a long statement (the terminal is not
    read, so the echo waits) cancels that statement before it runs and stops the file."""
    clauses = "MATCH (a)" + " MATCH (a)" * 10000 + " RETURN count(*) AS x;"
    (tmp_path / "long.cypher").write_text(clauses + "\nCREATE (:After);\n")
    child = spawn(tmp_path)
    child.sendline(".mode csv")
    child.expect_exact("output mode: csv")
    child.expect_exact("tovlex> ")
    child.sendline(".read long.cypher")
    # The echo has begun; nothing more is read, so it stays under way (the terminal holds far
    # less than 100 KB).
    child.expect_exact("tovlex> MATCH (a) MATCH (a)")
    child.kill(signal.SIGINT)
    child.expect_exact("^C query cancelled")
    child.expect_exact("^C .read long.cypher stopped: 1 statement after it not run")
    child.sendline("MATCH (n:After) RETURN count(n) AS c;")
    child.expect(r"c\r\n0\r\n")
    child.sendline("RETURN 8 AS eight;")  # the shell goes on, with the flag clear again
    child.expect(r"eight\r\n8\r\n")
    finish(child)


def waits_for_input(pid):
    """Whether process `pid` (its main thread) waits in a read of its standard input."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            call = f.read().split()
    except OSError:
        return False
    return call[:2] == ["0", "0x0"]  # read(0, ...)


def test_piped_ctrl_c_stops_one_entry_and_the_next_runs(tmp_path):
    """In piped mode a Ctrl-C cancels the entry it came in; the entries after it still run."""
    proc = subprocess.Popen([sys.executable, "-m", "tovlex"], cwd=str(tmp_path),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        proc.stdin.write(".mode csv\n")
        proc.stdin.flush()
        while proc.stdout.readline().strip() != "output mode: csv":
            pass
        # The shell asks for more input only once that entry is over, with the flag clear: a
        # Ctrl-C from then on belongs to the endless statement written next, whether it lands
        # before the statement starts or while it runs.
        give_up = time.monotonic() + 60
        while not waits_for_input(proc.pid):
            assert proc.poll() is None and time.monotonic() < give_up, "the shell never asked"
            time.sleep(0.001)
        proc.stdin.write("UNWIND range(1, 100000) AS i UNWIND range(1, 100000) AS j "
                         "WITH i WHERE i < 0 RETURN count(i) AS c;\n")
        proc.stdin.flush()
        proc.send_signal(signal.SIGINT)
        assert proc.stdout.readline() == "^C query cancelled\n"
        out, err = proc.communicate("RETURN 8 AS eight;\n", timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err
    assert out == "eight\n8\n", out


def test_terminal_tab_completes_dot_commands_and_labels(tmp_path):
    child = spawn(tmp_path)
    child.sendline("CREATE (:Person)-[:KNOWS]->(:Place);")
    child.expect_exact("tovlex> ")
    child.sendline(".mode csv")
    child.expect_exact("output mode: csv")
    child.send(".he\t")
    child.expect_exact("lp")
    child.sendline("")
    child.expect_exact("Commands:")
    # the label completes from the graph: the query finds the node only under its full name,
    # whether the word stands after a blank or right after the pattern's punctuation
    for typed, rest in [("MATCH (n: Pers\t", "on"), ("MATCH (n:Pers\t", "on"),
                        ("MATCH (:Pla\t", "ce"), ("MATCH ()-[:KNO\t", "WS")]:
        child.send(typed)
        child.expect_exact(rest)
        child.sendline(("]->()" if "[" in typed else ")") + " RETURN count(*) AS c;")
        child.expect(r"c\r\n1\r\n")
        child.expect_exact("tovlex> ")
    child.sendline(".quit")
    child.expect_exact(unsaved_warning(None))
    child.sendline(".quit")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0


@pytest.mark.parametrize("leave, saved", [
    (["\x04", "\x04"], 0),            # Ctrl-D warns, a second Ctrl-D leaves without the write
    ([".quit\r", ".quit\r"], 0),      # .quit likewise
    (["\x04", ".save\r", "\x04"], 1),  # after the warning the write can still be saved
])
def test_terminal_leaving_with_unsaved_writes_warns_first(leave, saved, tmp_path):
    small = tovlex.KnowledgeGraph()
    small.cypher("CREATE (:Kept {id: 0})")
    small.save(str(tmp_path / "g.tvx"))
    child = spawn(tmp_path, args=["g.tvx"])
    child.sendline("CREATE (:Unsaved {id: 1});")
    child.expect_exact("tovlex> ")
    child.send(leave[0])
    child.expect_exact(unsaved_warning("g.tvx"))
    child.expect_exact("tovlex> ")
    for keys in leave[1:-1]:
        child.send(keys)
        child.expect_exact("saved to g.tvx")
        child.expect_exact("tovlex> ")
    child.send(leave[-1])
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    assert count_nodes(tmp_path / "g.tvx", "Unsaved") == saved
    assert count_nodes(tmp_path / "g.tvx", "Kept") == 1


def test_the_host_gets_its_ctrl_c_back_after_the_shell(tmp_path):
    """The shell owns SIGINT only while it runs: afterwards Ctrl-C is Python's again."""
    code = (
        "import os, signal, tovlex\n"
        "from tovlex import tovlex as native\n"
        "native._run_cli([])\n"
        "try:\n"
        "    os.kill(os.getpid(), signal.SIGINT)\n"
        "    import time; time.sleep(5)\n"
        "    print('no interrupt')\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], input=b"RETURN 1 AS x;\n",
                         capture_output=True, timeout=60)
    assert out.returncode == 0, out
    assert out.stdout.decode().endswith("interrupted\n"), out


# Outside quotes, "//" to the end of the line is a comment: a ";" or a quote in it neither cuts a
# statement nor keeps one open, whichever road reads the text. The SET of the second line runs
# before the count, which sees it.
COMMENTED = ("// flag the entry course; the others later\n"
             "MATCH (c:Course {id: 'CS110'}) SET c.flag = true; // it's set; now count\n"
             "// a comment line of its own;\n"
             "MATCH (c:Course) WHERE c.flag = true RETURN count(*) AS n; // done; 'really'\n"
             "// the end;\n")
COURSES = "CREATE (:Course {id: 'CS110'}), (:Course {id: 'CS120'});\n"


@pytest.mark.parametrize("road", [".read", "piped"])
def test_a_semicolon_or_quote_in_a_comment_cuts_no_statement(tmp_path, road):
    (tmp_path / "flag.cypher").write_text(COMMENTED)
    stdin = ".mode csv\n" + COURSES + (".read flag.cypher\n" if road == ".read" else COMMENTED)
    status, out, err = shell(stdin + ".save g.tvx\n", cwd=tmp_path)
    assert (status, err) == (0, "")
    rest = [l for l in body(out) if l and not l.startswith("tovlex> ")]
    assert rest[rest.index("n") + 1] == "1", out
    g = tovlex.load(str(tmp_path / "g.tvx"))
    assert g.cypher("MATCH (c:Course) WHERE c.flag RETURN c.id AS id").to_list() == [{"id": "CS110"}]


def test_terminal_entries_read_comments_as_the_scripts_do(tmp_path):
    child = spawn(tmp_path)
    child.sendline(".mode csv")
    child.expect_exact("output mode: csv")
    child.sendline(COURSES.strip())
    # A line of comment alone, ";" and quote included, is an entry of nothing.
    child.sendline("// flag the entry course; the others later, isn't it")
    child.expect_exact("tovlex> ")
    child.sendline("MATCH (c:Course {id: 'CS110'}) // one course;")
    child.sendline("SET c.flag = true; // it's set")
    child.expect_exact("tovlex> ")
    child.sendline("MATCH (c:Course) WHERE c.flag = true RETURN count(*) AS n; // done; 'really'")
    child.expect(r"n\r\n1\r\n")
    finish(child, unsaved=True)
    assert "error" not in child.before


IMPORT_REFUSAL_END = ("; .import creates one T node per row and a type holds one node per id, "
                      "so nothing was imported. Give each row an id of its own")


@pytest.mark.parametrize("csv_text, flags, said", [
    ("id,name\n1,a\n2,b\n1,c\n", "--id id",
     "1 of 3 row(s) repeat an id an earlier row gives (the first: 1) in column 'id'"),
    ("id,name\n,a\n,b\n3,c\n", "--id id",
     "2 of 3 row(s) leave the id empty (the first: data row 1) in column 'id'"),
    ("k,name\nx,a\n,b\nx,c\ny,d\n", "--id k --title name",
     "1 of 4 row(s) repeat an id an earlier row gives (the first: 'x') and 1 of 4 row(s) leave "
     "the id empty (the first: data row 2) in column 'k'"),
    # One id as a lookup sees it, however it is written.
    ("id,name\n1,a\n1.0,b\n", "--id id",
     "1 of 2 row(s) repeat an id an earlier row gives (the first: 1.0) in column 'id'"),
    # A column named id gives the ids without --id too.
    ("id,name\n7,a\n7,b\n", "",
     "1 of 2 row(s) repeat an id an earlier row gives (the first: 7) in column 'id'"),
], ids=["repeated", "empty", "both", "integer and float", "without --id"])
def test_an_import_whose_own_ids_repeat_or_are_empty_is_refused(tmp_path, csv_text, flags, said):
    (tmp_path / "t.csv").write_text(csv_text)
    (tmp_path / "fine.csv").write_text("id,name\n10,a\n11,b\n")
    child = spawn(tmp_path)
    child.sendline(f".import t.csv T {flags}".strip())
    child.expect_exact(f"error: {said}{IMPORT_REFUSAL_END}")
    # A file of distinct ids still imports, and the saved graph opens with one node per id.
    child.sendline(".import fine.csv T --id id")
    child.expect_exact("imported 2 T node(s) from fine.csv")
    child.sendline(f".save {tmp_path / 'g.tvx'}")
    child.expect_exact("tovlex> ")
    finish(child)
    g = tovlex.open(str(tmp_path / "g.tvx"))
    assert sorted(r["i"] for r in g.cypher("MATCH (n:T) RETURN n.id AS i").to_list()) == [10, 11]


def test_a_second_import_by_id_is_refused_before_anything_is_written(tmp_path):
    (tmp_path / "s.csv").write_text("id,name\n1,ann\n2,bob\n3,cid\n")
    (tmp_path / "more.csv").write_text("id,name\n4,dan\n3,cid\n")
    child = spawn(tmp_path)
    child.sendline(".import s.csv Student --id id --title name")
    child.expect_exact("imported 3 Student node(s) from s.csv")
    for again in ("s.csv", "more.csv"):
        child.sendline(f".import {again} Student --id id --title name")
        held = 3 if again == "s.csv" else 1
        total = 3 if again == "s.csv" else 2
        first = 1 if again == "s.csv" else 3
        child.expect_exact(
            f"error: {held} of {total} row(s) have an id that a Student node already holds (the "
            f"first: {first}); .import creates new nodes, so nothing was imported. To update those "
            "nodes, use add_nodes(..., 'Student', 'id') from Python, or MERGE (n:Student {id: "
            "...}) SET ... in Cypher")
    # Another type's ids, and an import without --id, are as before.
    child.sendline(".import s.csv Alumnus --id id")
    child.expect_exact("imported 3 Alumnus node(s) from s.csv")
    child.sendline(f".save {tmp_path / 'g.tvx'}")
    child.expect_exact("tovlex> ")
    finish(child)
    assert count_nodes(tmp_path / "g.tvx", "Student") == 3
    assert count_nodes(tmp_path / "g.tvx", "Alumnus") == 3
