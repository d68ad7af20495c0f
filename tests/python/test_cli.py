"""The tovlex command line as a program: `python -m tovlex`, the `tovlex` console script and
`tovlex._run_cli`, run as real processes (help, refusals and the version end the program)."""
import fcntl
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pandas as pd
import pytest

import tovlex
from console_scripts import declared_console_scripts, installed_console_script
from terminal_output import read_until_closed



@pytest.fixture(scope="module")
def console_script():
    """The installed `tovlex` command."""
    return installed_console_script("tovlex")


def run(args, cwd=None, entry=None):
    cmd = [entry] if entry else [sys.executable, "-m", "tovlex"]
    return subprocess.run(cmd + list(args), capture_output=True, cwd=cwd, timeout=60)


def run_python(code, cwd=None):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, cwd=cwd, timeout=60)


def small_graph(path, title="Ada"):
    g = tovlex.KnowledgeGraph()
    g.cypher(f"CREATE (:Person {{id: 1, title: '{title}'}})-[:KNOWS]->(:Person {{id: 2, title: 'Bo'}})")
    g.save(str(path))
    return g


def test_the_build_installs_every_declared_command_beside_the_interpreter(tmp_path):
    """The README's commands run as typed once the venv is active: the build writes every
    [project.scripts] entry into the venv's bin folder, next to its python."""
    assert declared_console_scripts() == ["tovlex", "tovlex-mcp-server"]
    tovlex_cmd = installed_console_script("tovlex")
    assert Path(tovlex_cmd).parent == Path(sys.executable).parent
    out = run(["write", "g.tvx", "CREATE (:Person {name: 'Ana', age: 31})", "--save"],
              cwd=tmp_path, entry=tovlex_cmd)
    assert out.returncode == 0, out.stderr
    out = run(["query", "g.tvx", "MATCH (p:Person) RETURN p.name AS name, 1 AS one"],
              cwd=tmp_path, entry=tovlex_cmd)
    assert out.returncode == 0, out.stderr
    assert b"Ana" in out.stdout
    out = run(["--help"], entry=installed_console_script("tovlex-mcp-server"))
    assert out.returncode == 0, out.stderr
    assert b"--graph" in out.stdout


@pytest.mark.parametrize("flag", ["--version", "-V"])
@pytest.mark.parametrize("entry", ["module", "script"])
def test_version(entry, flag, console_script):
    out = run([flag], entry=console_script if entry == "script" else None)
    assert (out.returncode, out.stdout, out.stderr) == (0, b"tovlex 0.18.1\n", b"")


@pytest.mark.parametrize("args, first_line, contains", [
    (["--help"], "Tovlex CLI: an interactive Cypher shell for .tvx knowledge graphs",
     ["Usage: tovlex [OPTIONS] [GRAPH]", "  okf ", "  help ", "-V, --version"]),
    (["query", "-h"], "Run a read-only Cypher query against a `.tvx` graph and print the result",
     ["<GRAPH>  Path to the `.tvx` file",
      "--format <FORMAT>", "[default: table] [possible values: table, csv, json, agent]",
      "--response-max-bytes <RESPONSE_MAX_BYTES>"]),
    (["session", "--help"], "Keep one graph loaded and process JSONL requests on stdin",
     ["Default output format for query/write responses [default: json]"]),
    (["help", "okf", "open"], "Open a vault through its cached graph, rebuilding only if it moved.",
     ["A cache that cannot be read or written never fails the command", "--cache <PATH|none>",
      "[possible values: obsidian, okf, loose]"]),
    (["okf", "open", "-h"], "Open a vault through its cached graph, rebuilding only if it moved",
     ["--cache <PATH|none>"]),
    (["response", "expand", "--help"],
     "Expand retained evidence without opening a graph or rerunning a query",
     ["<HANDLE>", "--offset <OFFSET>", "[default: 0]"]),
])
def test_help_goes_to_standard_output(args, first_line, contains, console_script):
    out = run(args, entry=console_script)
    assert out.returncode == 0 and out.stderr == b""
    text = out.stdout.decode()
    assert text.splitlines()[0] == first_line
    for part in contains:
        assert part in text
    # The long description appears only in the long help.
    if args == ["okf", "open", "-h"]:
        assert "never fails the command" not in text


@pytest.mark.parametrize("sub", [[], ["check"], ["build"], ["export"], ["status"], ["open"]])
def test_vault_help_names_no_document_that_does_not_ship(sub):
    out = run(["okf", *sub, "--help"])
    assert out.returncode == 0
    assert b"VAULT.md" not in out.stdout


@pytest.mark.parametrize("args, message", [
    (["query", "g.tvx", "RETURN 1", "--format", "Table"],
     "[possible values: table, csv, json, agent]"),
    (["skill", "g.tvx", "--format", "agent"], "[possible values: table, csv, json]"),
    (["ready-set", "g.tvx", "--done", "n.done", "--format", "agent"], "table, csv, json]"),
    (["okf", "check", "vault", "--dialect", "markdown"], "[possible values: obsidian, okf, loose]"),
    (["okf"], "Check, build or write a vault directory"),
    (["response"], "Retrieve or purge retained agent-response evidence"),
    (["response", "purge"], "--all"),
    (["schema-version", "g.tvx", "--set", "4294967296"], "4294967296"),
    (["response", "expand", "h", "--response-full", "--response-max-bytes", "8192"],
     "cannot be used with"),
    (["query", "g.tvx", "RETURN 1", "--response-max-bytes", "8192", "--response-full"],
     "cannot be used with"),
    (["query", "g.tvx", "RETURN 1", "--timeout-ms", "-1"], "--timeout-ms"),
    (["ready-set", "g.tvx"], "--done <DONE>"),
    (["g.tvx", "query", "RETURN 1"], "unexpected argument 'query'"),
    (["--no-such-option"], "--no-such-option"),
    (["query", "--version"], "--version"),
])
def test_usage_errors_exit_2_on_standard_error(args, message, tmp_path, console_script):
    for entry in (None, console_script):
        out = run(args, cwd=tmp_path, entry=entry)
        assert out.returncode == 2, out
        assert out.stdout == b""
        assert message in out.stderr.decode()
    assert list(tmp_path.iterdir()) == []  # nothing was opened or created


def test_okf_export_opens_its_graph_first(tmp_path):
    """A parsed export reaches its runner, which loads the graph before anything else."""
    out = run(["okf", "export", "g.tvx", "out", "--edge-table", "WORKED_ON_BY"], cwd=tmp_path)
    assert out.returncode == 1, out
    assert out.stderr.decode().startswith("Error: failed to open g.tvx")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("extra, message", [
    (["--response-full"], "--response-max-bytes and --response-full require --format agent"),
    (["--response-max-bytes", "8192"],
     "--response-max-bytes and --response-full require --format agent"),
    (["--format", "agent", "--response-max-bytes", "4095"], "max_bytes must be at least 4096"),
])
@pytest.mark.parametrize("command", ["query", "write"])
def test_response_flags_are_checked_before_the_graph_is_touched(command, extra, message,
                                                                tmp_path):
    out = run_python(f"""
        import tovlex
        try:
            tovlex._run_cli({[command, "missing.tvx", "RETURN 1"] + extra!r})
        except RuntimeError as e:
            print(repr(e))
        """, cwd=tmp_path)
    assert (out.returncode, out.stdout, out.stderr) == (0, f"RuntimeError({message!r})\n", "")
    assert list(tmp_path.iterdir()) == []


def test_run_cli_ends_the_program_through_system_exit(tmp_path):
    """Help, version and refusals still run the host's finally blocks and atexit handlers, and
    what the host printed before comes out first."""
    out = run_python("""
        import atexit, sys, tovlex
        atexit.register(lambda: print("atexit ran"))
        print("before", end="")
        sys.stderr.write("before-err ")
        try:
            tovlex._run_cli(sys.argv[1:] or ["--bogus"])
        except SystemExit as e:
            print(f"status {e.code}")
            raise
        finally:
            print("finally ran")
        """)
    assert out.returncode == 2
    assert out.stdout == "beforestatus 2\nfinally ran\natexit ran\n"
    assert out.stderr.startswith("before-err error: unexpected argument '--bogus' found")
    version = run_python("""
        import tovlex
        print("before", end="")
        tovlex._run_cli(["--version"])
        """)
    assert (version.returncode, version.stdout) == (0, "beforetovlex 0.18.1\n")


def test_run_cli_argv_types():
    with pytest.raises(TypeError, match="argv"):
        tovlex._run_cli("--version")
    with pytest.raises(TypeError, match="argv"):
        tovlex._run_cli(["--version", 1])
    with pytest.raises(TypeError):
        tovlex._run_cli()


def test_failures_raise_runtime_error_with_the_chain(tmp_path, console_script):
    out = run(["export-text", "missing.tvx"], cwd=tmp_path, entry=console_script)
    assert out.returncode == 1 and out.stdout == b""
    assert out.stderr.decode().startswith("Error: failed to open missing.tvx: ")
    raised = run_python("""
        import tovlex
        try:
            tovlex._run_cli(["diff", "missing-a.tvx", "missing-b.tvx"])
        except RuntimeError as e:
            print(type(e).__name__, str(e).split(": ")[0])
        """, cwd=tmp_path)
    assert raised.stdout == "RuntimeError failed to open missing-a.tvx\n"


def test_export_text_diff_and_export_sqlite(tmp_path):
    a, b = tmp_path / "a.tvx", tmp_path / "b.tvx"
    g = small_graph(a)
    small_graph(b, title="Ada Lovelace")

    text = run(["export-text", str(a)])
    assert text.returncode == 0 and text.stderr == b""
    assert text.stdout.decode() == g.to_text()  # printed raw

    assert run(["diff", str(a), str(a)]).stdout == b""
    diff = run(["diff", str(a), str(b)])
    assert diff.returncode == 0
    lines = diff.stdout.decode().splitlines()
    assert len(lines) == 2 and lines[0].startswith("-") and lines[1].startswith("+")
    assert "Ada Lovelace" in lines[1] and "Ada Lovelace" not in lines[0]

    to_stdout = run(["export-sqlite", str(a)])
    assert to_stdout.returncode == 0 and to_stdout.stderr == b""
    script = to_stdout.stdout.decode()
    assert "CREATE TABLE" in script and script.endswith("\n")
    dump = tmp_path / "dump.sql"
    to_file = run(["export-sqlite", str(a), str(dump)])
    assert to_file.returncode == 0 and to_file.stdout == b""
    assert dump.read_text() + "\n" == script
    assert to_file.stderr.decode() == f"wrote {dump} ({dump.stat().st_size} bytes)\n"


def test_paths_that_are_not_utf8_keep_their_bytes(tmp_path):
    name = os.fsdecode(b"caf\xe9.tvx")  # Latin-1 bytes: not UTF-8
    g = small_graph(tmp_path / "plain.tvx")
    os.rename(tmp_path / "plain.tvx", os.path.join(os.fsencode(tmp_path), b"caf\xe9.tvx"))
    out = subprocess.run([sys.executable, "-m", "tovlex", "export-text", name],
                         capture_output=True, cwd=tmp_path, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.decode() == g.to_text()
    gone = os.fsdecode(b"gon\xe9.tvx")
    missing = run_python(f"""
        import tovlex
        try:
            tovlex._run_cli(["export-text", {gone!r}])
        except RuntimeError as e:
            print(ascii(str(e).split(": ")[0]))
        """, cwd=tmp_path)
    assert missing.stdout == "'failed to open gon\\udce9.tvx'\n"


def test_backend_is_forked():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:A {id: 1})")
    assert tovlex._backend_is_forked(g) is False
    snapshot = g.freeze()
    g.cypher("CREATE (:A {id: 2})")
    assert tovlex._backend_is_forked(g) is True
    assert snapshot.cypher("MATCH (a:A) RETURN count(a) AS n")[0]["n"] == 1
    with pytest.raises(TypeError, match="'int' object is not an instance of 'KnowledgeGraph'"):
        tovlex._backend_is_forked(1)


PEOPLE = "UNWIND [['Alice',30],['Bob',null]] AS r RETURN r[0] AS name, r[1] AS age"


@pytest.mark.parametrize("fmt, want", [
    ([], "name  | age \n----- | ----\nAlice | 30  \nBob   | NULL\n(2 rows)\n"),
    (["--format", "csv"], "name,age\nAlice,30\nBob,\n"),
    (["--format", "json"],
     '[\n  {\n    "name": "Alice",\n    "age": 30\n  },\n  {\n    "name": "Bob",\n'
     '    "age": null\n  }\n]\n'),
])
def test_query_output_formats(fmt, want, tmp_path):
    small_graph(tmp_path / "g.tvx")
    out = run(["query", "g.tvx", PEOPLE, "--timeout-ms", "+250"] + fmt, cwd=tmp_path)
    assert (out.returncode, out.stdout.decode(), out.stderr) == (0, want, b"")


CONTROLS = "RETURN 'New' + '\\n' + 'York' AS c, 1 AS n"


@pytest.mark.parametrize("fmt, want", [
    # the table shows control characters escaped, so a cell stays on its line
    ([], "c         | n\n--------- | -\nNew\\nYork | 1\n(1 row)\n"),
    # CSV and JSON keep the text as it is
    (["--format", "csv"], 'c,n\n"New\nYork",1\n'),
    (["--format", "json"], '[\n  {\n    "c": "New\\nYork",\n    "n": 1\n  }\n]\n'),
])
def test_query_output_of_a_cell_holding_a_line_feed(fmt, want, tmp_path):
    small_graph(tmp_path / "g.tvx")
    out = run(["query", "g.tvx", CONTROLS] + fmt, cwd=tmp_path)
    assert (out.returncode, out.stdout.decode(), out.stderr) == (0, want, b"")


def test_query_reads_the_graph_and_never_writes(tmp_path):
    path = tmp_path / "g.tvx"
    small_graph(path)
    before = path.read_bytes()
    out = run(["query", "g.tvx", "MATCH (p:Person) RETURN p.title AS t ORDER BY t",
               "--format", "csv", "--parallel", "--timeout-ms", "18446744073709551615"],
              cwd=tmp_path)
    assert (out.returncode, out.stdout) == (0, b"t\nAda\nBo\n")
    for statement, message in [
        ("CREATE (:Person {id: 3})", "query is read-only; use `tovlex write` for mutations"),
        ("MATCH (p) SET p.x = 1 RETURN p", "query is read-only; use `tovlex write` for mutations"),
        ("RETUR 1", "Cypher parse error: Cypher syntax error at line 1, col 1: "),
        ("RETURN 1/0", "Cypher execution failed: "),
    ]:
        failed = run(["query", "g.tvx", statement], cwd=tmp_path)
        assert failed.returncode == 1 and failed.stdout == b"", statement
        assert failed.stderr.decode().startswith("Error: " + message), failed.stderr
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["g.tvx"]


def _saved_spilling_graph(tmp_path, n):
    """Saves g.tvx with n P nodes, enough that their columns spill to scratch files on load;
    returns the scratch directory and an environment that points the load at it."""
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(n), "name": [f"name-{i}" for i in range(n)]}), "P", "id")
    g.save(str(tmp_path / "g.tvx"))
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    return scratch, dict(os.environ, TMPDIR=str(scratch))


def test_query_removes_the_load_scratch_directory(tmp_path):
    # A graph whose columns spill to scratch files on load; the command leaves its graph to the
    # process exit, so the directory must be gone already when the command ends.
    n = 200_000
    scratch, env = _saved_spilling_graph(tmp_path, n)
    for fmt, lines in [("csv", n + 1), ("table", n + 3)]:
        out = subprocess.run([sys.executable, "-m", "tovlex", "query", "g.tvx",
                              "MATCH (p:P) RETURN p.id AS id, p.name AS name", "--format", fmt],
                             capture_output=True, cwd=tmp_path, env=env, timeout=120)
        assert out.returncode == 0, out.stderr
        assert out.stdout.count(b"\n") == lines
        assert list(scratch.iterdir()) == []
    out = subprocess.run([sys.executable, "-m", "tovlex", "session", "g.tvx"],
                         input=b'{"op":"query","query":"MATCH (p:P {id: 7}) RETURN p.name AS n"}\n',
                         capture_output=True, cwd=tmp_path, env=env, timeout=120)
    assert (out.returncode, out.stdout) == (0, b'{"ok":true,"op":"query","rows":[{"n":"name-7"}]}\n')
    assert list(scratch.iterdir()) == []
    # Commands run one after another in one process: each leaves no directory behind either.
    code = textwrap.dedent("""
        import os, tovlex
        for _ in range(3):
            tovlex._run_cli(["query", "g.tvx", "MATCH (p:P) RETURN count(p) AS c"])
            assert os.listdir(os.environ["TMPDIR"]) == []
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         cwd=tmp_path, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.count("1000000") == 0 and out.stdout.count("200000") == 3


@pytest.mark.parametrize("entry", ["module", "script"])
def test_a_finished_command_process_keeps_every_answer_and_its_save(entry, tmp_path,
                                                                    console_script):
    # A command run as its own process ends without the interpreter's teardown: output larger
    # than a pipe holds still arrives whole, a save on exit still lands, the load's scratch
    # directory is still removed, and the status is the command's.
    n = 200_000
    scratch, env = _saved_spilling_graph(tmp_path, n)
    cmd = [console_script] if entry == "script" else [sys.executable, "-m", "tovlex"]
    lookups = [i * 37 % n for i in range(3000)]
    requests = "".join(f'{{"op":"query","query":"MATCH (p:P {{id: {i}}}) RETURN p.name AS n"}}\n'
                       for i in lookups)
    cases = [
        (["session", "g.tvx"], requests,
         "".join(f'{{"ok":true,"op":"query","rows":[{{"n":"name-{i}"}}]}}\n' for i in lookups)),
        (["session", "g.tvx", "--save-on-exit"],
         '{"op":"write","query":"CREATE (:P {id: -1, name: \'new\'})"}\n' + requests,
         None),
        (["query", "g.tvx", "MATCH (p:P) RETURN p.name AS n", "--format", "csv"], "",
         "n\n" + "".join(f"name-{i}\n" for i in range(n)) + "new\n"),
    ]
    for args, stdin, want in cases:
        out = subprocess.run(cmd + args, input=stdin.encode(), capture_output=True, cwd=tmp_path,
                             env=env, timeout=120)
        assert (out.returncode, out.stderr) == (0, b""), args
        if want is not None:
            assert out.stdout.decode() == want, args
        else:
            answers = out.stdout.decode().splitlines()
            assert len(answers) == len(lookups) + 1
            assert all(json.loads(a)["ok"] for a in answers)
        assert list(scratch.iterdir()) == [], args
    assert tovlex.load(str(tmp_path / "g.tvx")).cypher(
        "MATCH (p:P {id: -1}) RETURN p.name AS n")[0]["n"] == "new"
    # A failing command still ends with its failure and status.
    out = subprocess.run(cmd + ["query", "g.tvx", "MATCH (p:P RETURN p"], capture_output=True,
                         cwd=tmp_path, env=env, timeout=120)
    assert out.returncode == 1 and out.stderr.startswith(b"Error: ") and out.stdout == b""
    assert list(scratch.iterdir()) == []


def test_only_the_command_s_own_process_gets_the_short_run_allocator(tmp_path):
    # A session or query run as its own process keeps blocks of up to 32 MiB in the C
    # runtime's heap (a fresh 20 MiB block is then no separate mapping); a host program that
    # calls the command line keeps its allocator as it was, whatever the command.
    small_graph(tmp_path / "g.tvx")
    code = textwrap.dedent("""
        import ctypes, sys, tovlex

        class MallInfo2(ctypes.Structure):
            _fields_ = [(name, ctypes.c_size_t) for name in
                        ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                         "uordblks", "fordblks", "keepcost")]

        libc = ctypes.CDLL(None)
        libc.mallinfo2.restype = MallInfo2
        libc.malloc.restype = ctypes.c_void_p
        args = ["query", "g.tvx", "MATCH (p:Person) RETURN p.title AS t", "--format", "csv"]
        if sys.argv[1] == "own":
            tovlex._run_cli(args, own_process=True)
        else:
            tovlex._run_cli(args)
        before = libc.mallinfo2().hblks
        block = libc.malloc(20 << 20)
        assert block
        print(libc.mallinfo2().hblks - before)
    """)
    for mode, mapped in [("host", 1), ("own", 0)]:
        out = subprocess.run([sys.executable, "-c", code, mode], capture_output=True, text=True,
                             cwd=tmp_path, timeout=60)
        assert (out.returncode, out.stderr) == (0, ""), mode
        assert out.stdout.splitlines()[-1] == str(mapped), mode
        assert out.stdout.startswith("t\nAda\n"), mode
    with pytest.raises(TypeError):
        tovlex._run_cli(["--version"], own_process="yes")


def test_a_command_s_own_process_widens_a_pipe_on_its_output(tmp_path):
    # Room for a megabyte, so a long output leaves in large steps; the text is the same, and a
    # host program that calls the command line keeps its pipe as it was.
    small_graph(tmp_path / "g.tvx")
    query = ["query", "g.tvx", "MATCH (p:Person) RETURN p.title AS t", "--format", "csv"]
    host = ("import sys, tovlex; tovlex._run_cli(sys.argv[1:])",)
    for how, cmd, room in [("own", [sys.executable, "-m", "tovlex"], 1 << 20),
                           ("host", [sys.executable, "-c", *host], None)]:
        read_end, write_end = os.pipe()
        default = fcntl.fcntl(read_end, fcntl.F_GETPIPE_SZ)
        try:
            proc = subprocess.run(cmd + query, stdout=write_end, stderr=subprocess.PIPE,
                                  cwd=tmp_path, timeout=60)
            os.close(write_end)
            assert (proc.returncode, proc.stderr) == (0, b""), how
            assert os.read(read_end, 1 << 16) == b"t\nAda\nBo\n", how
            assert fcntl.fcntl(read_end, fcntl.F_GETPIPE_SZ) == (room or default), how
        finally:
            os.close(read_end)


def test_a_finished_command_process_still_runs_what_its_host_left(tmp_path):
    # A host that runs the command as its program keeps its exit handlers, and a thread of its
    # own that waits for the main thread still finishes its work.
    small_graph(tmp_path / "g.tvx")
    code = textwrap.dedent("""
        import atexit, sys, threading
        atexit.register(lambda: print("exit handler", flush=True))
        if sys.argv[1] == "thread":
            def after_main():
                threading.main_thread().join()
                print("after main", flush=True)
            threading.Thread(target=after_main).start()
        sys.argv = ["tovlex", "query", "g.tvx", "MATCH (p:Person {id: 1}) RETURN p.title AS t",
                    "--format", "csv"]
        from tovlex._cli import main
        sys.exit(main())
    """)
    for mode, tail in [("plain", "exit handler\n"), ("thread", "after main\nexit handler\n")]:
        out = subprocess.run([sys.executable, "-c", code, mode], capture_output=True, text=True,
                             cwd=tmp_path, timeout=60)
        assert (out.returncode, out.stdout, out.stderr) == (0, "t\nAda\n" + tail, ""), mode


def mixed_cells_graph(path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Person {id: 1, title: 'Ada', s: 'a,b', f: 1.5, b: true, l: [1, 'x'], "
             "n: null, i: -42})-[:KNOWS {w: 0.25}]->(:Person {id: 2, name: 'Bo \"B\"', s: 'line\\nbreak', "
             "f: -0.0, b: false})")
    g.cypher("CREATE (:Person {id: 3, s: 'ünï', f: 1e300})")
    g.add_nodes(pd.DataFrame({"pid": [10, 11], "label": ["q,1", None], "s": ["x", None],
                              "f": [2.0, None], "k": [-9223372036854775808, 7]}), "Q", "pid",
                 "label")
    g.save(str(path))


# Each deferred projection against the same cells computed eagerly (coalesce keeps the value
# and makes the row computed before printing): the CSV text must not depend on the route.
@pytest.mark.parametrize("match, columns", [
    ("MATCH (p:Person)", ["p.id", "p.title", "p.s", "p.f", "p.b", "p.l", "p.n", "p.missing",
                          "p.name", "p.type", "p.node_type", "p.i"]),
    # Rows that bind the variable and rows that do not, in one slice.
    ("MATCH (p:Person) OPTIONAL MATCH (p)-[:KNOWS]->(f)", ["f.id", "f.title", "f.s", "p.id"]),
    ("MATCH (p:Person) OPTIONAL MATCH (p)-[:KNOWS]->(f)", ["f.id", "f.name"]),
    ("MATCH (q:Q)", ["q.pid", "q.label", "q.id", "q.title", "q.s", "q.f", "q.k"]),
    ("MATCH (n)", ["n.id", "n.title", "n.s", "n.f", "n.label", "n.pid"]),
    ("MATCH (a)-[r:KNOWS]->(b)", ["r.w", "a.title", "b.name", "r.missing"]),
    ("MATCH (p:Person) WITH p.s AS s, p", ["s", "p.s"]),
])
def test_csv_of_deferred_rows_matches_computed_rows(match, columns, tmp_path):
    mixed_cells_graph(tmp_path / "g.tvx")
    names = [f"c{i}" for i in range(len(columns))]
    deferred = ", ".join(f"{c} AS {n}" for c, n in zip(columns, names))
    computed = ", ".join(f"coalesce({c}) AS {n}" for c, n in zip(columns, names))
    lazy = run(["query", "g.tvx", f"{match} RETURN {deferred}", "--format", "csv"], cwd=tmp_path)
    eager = run(["query", "g.tvx", f"{match} RETURN {computed}", "--format", "csv"], cwd=tmp_path)
    assert lazy.returncode == 0, lazy.stderr
    assert (lazy.stdout, lazy.stderr) == (eager.stdout, eager.stderr)
    assert lazy.stdout.count(b"\n") > 1


def test_csv_of_many_deferred_rows_matches_computed_rows(tmp_path):
    # Enough rows for the export to write its slices side by side: two types whose nodes
    # alternate every few thousand, cells that need quoting, absent and deleted ones, and a
    # property of more than one kind.
    g = tovlex.KnowledgeGraph()
    n = 90_000
    for start in range(0, n, 7_000):
        ids = range(start, start + 7_000)
        g.add_nodes(pd.DataFrame({"id": ids,
                                  "s": [None if i % 13 == 0 else f'a,"{i}"' if i % 5 == 0
                                        else f"s{i}" for i in ids],
                                  "v": [i * 3 for i in ids]}), "A", "id")
        g.add_nodes(pd.DataFrame({"id": ids, "s": [f"line\n{i}" for i in ids]}), "B", "id")
    g.cypher("MATCH (a:A) WHERE a.id % 17 = 4 DETACH DELETE a")
    g.cypher("MATCH (a:A) WHERE a.id % 1000 = 1 SET a.v = 'text'")
    g.save(str(tmp_path / "g.tvx"))
    for match, columns in [("MATCH (a:A)", ["a.id", "a.s", "a.v", "a.title", "a.missing"]),
                           ("MATCH (x)", ["x.s", "x.id", "x.v"])]:
        names = [f"c{i}" for i in range(len(columns))]
        deferred = ", ".join(f"{c} AS {n}" for c, n in zip(columns, names))
        computed = ", ".join(f"coalesce({c}) AS {n}" for c, n in zip(columns, names))
        lazy = run(["query", "g.tvx", f"{match} RETURN {deferred}", "--format", "csv"],
                   cwd=tmp_path)
        eager = run(["query", "g.tvx", f"{match} RETURN {computed}", "--format", "csv"],
                    cwd=tmp_path)
        assert lazy.returncode == 0, lazy.stderr
        assert (lazy.stdout, lazy.stderr) == (eager.stdout, eager.stderr)
        assert lazy.stdout.count(b"\n") > 80_000


def count_people(path):
    return tovlex.load(str(path)).cypher("MATCH (p:Person) RETURN count(p) AS n")[0]["n"]


def test_write_saves_only_when_asked(tmp_path):
    path = tmp_path / "g.tvx"
    small_graph(path)
    before = path.read_bytes()
    out = run(["write", "g.tvx", "CREATE (p:Person {id: 3, title: 'Cy'}) RETURN p.title AS t"],
              cwd=tmp_path)
    assert (out.returncode, out.stdout.decode()) == (0, "t \n--\nCy\n(1 row)\n")
    assert path.read_bytes() == before  # the change lived only in the command's copy

    saved = run(["write", "g.tvx", "CREATE (:Person {id: 3, title: 'Cy'})", "--save",
                 "--format", "json"], cwd=tmp_path)
    assert (saved.returncode, saved.stdout, saved.stderr) == (0, b"[]\n", b"")
    assert count_people(path) == 3

    # A missing file: refused without --save, created with it.
    missing = run(["write", "new.tvx", "CREATE (:Person {id: 1})"], cwd=tmp_path)
    assert missing.returncode == 1 and missing.stdout == b""
    assert missing.stderr.decode() == (
        "Error: failed to open or create new.tvx: File I/O error: graph path 'new.tvx' does not "
        "exist and no creation storage mode was provided\n")
    assert not (tmp_path / "new.tvx").exists()
    created = run(["write", "new.tvx", "CREATE (:Person {id: 1})", "--save"], cwd=tmp_path)
    assert created.returncode == 0, created.stderr
    assert count_people(tmp_path / "new.tvx") == 1


def test_failed_write_leaves_the_file_as_it_was(tmp_path):
    path = tmp_path / "g.tvx"
    small_graph(path)
    before = path.read_bytes()
    for args in (["CREATE (:Person {id: 9}) WITH 1 AS x RETURN 1/0", "--save"],
                 ["CREATE (:Other {id: 9})", "--save", "--write-scope", "Person, ,"]):
        out = run(["write", "g.tvx"] + args, cwd=tmp_path)
        assert out.returncode == 1 and out.stdout == b"", args
        assert out.stderr.decode().startswith("Error: Cypher execution failed: "), out.stderr
        assert path.read_bytes() == before
    scoped = run(["write", "g.tvx", "CREATE (:Person {id: 9})", "--save", "--write-scope",
                  "Person, ,"], cwd=tmp_path)
    assert scoped.returncode == 0, scoped.stderr
    assert count_people(path) == 3


def test_write_refuses_to_overwrite_a_file_changed_since_it_was_loaded(tmp_path):
    """Another program replaces the file while the statement runs: the save is refused and no
    result is printed.

    The swap is timed from the writer lock's owner record, so on a loaded machine it can land
    while the file is still being read (refused as a change during the load) or after the save
    (nothing to refuse). Each try must leave the other program's file; a try that missed the
    statement is made again with the swap moved later or the statement made longer, until one
    meets the save of a graph loaded before the file changed."""
    path = tmp_path / "g.tvx"
    other = tmp_path / "other.tvx"
    since_loaded = f"refusing to overwrite {path}: it changed since this session loaded it\n"
    during_load = f"graph path {path} changed while it was loading"
    delay, rows, tries = 0.3, 1_000_000, []
    for _ in range(10):
        small_graph(path)
        small_graph(other, title="Other")
        for leftover in tmp_path.glob("g.tvx.lock*"):
            leftover.unlink()
        code = f"""
            import os, threading, time, tovlex
            # Swap the file once the command holds the writer lock (and, after the wait, has
            # loaded the graph), while its statement still runs; a program that ignores the
            # lock can do that.
            def swap():
                while not os.path.exists({str(path) + ".lock-owner"!r}):
                    time.sleep(0.01)
                time.sleep({delay!r})
                os.replace({str(other)!r}, {str(path)!r})
            threading.Thread(target=swap).start()
            try:
                tovlex._run_cli(["write", {str(path)!r},
                    "UNWIND range(1, {rows}) AS i WITH i WHERE i = 1 CREATE (:Person {{id: 100}})",
                    "--save"])
            except RuntimeError as e:
                print(e)
            """
        out = run_python(code)
        tries.append((delay, rows, out.stdout, out.stderr))
        # Whatever the moment, the other program's graph is what the file holds.
        assert tovlex.load(str(path)).cypher(
            "MATCH (p:Person {id: 1}) RETURN p.title AS t")[0]["t"] == "Other", tries
        if out.stdout == since_loaded:
            return
        if during_load in out.stdout:
            delay *= 2  # the swap came while the file was read: refused too, but too early
        elif out.stdout == "(0 rows)\n":
            rows *= 4  # the statement and its save ended before the swap
        else:
            pytest.fail(f"unexpected outcome: {tries}")
    pytest.fail(f"no try swapped the file between the load and the save: {tries}")


def session(path, lines, *options, cwd=None):
    """Runs a session over `lines`; returns (status, response objects, stderr)."""
    out = subprocess.run([sys.executable, "-m", "tovlex", "session", str(path), *options],
                         input="".join(line + "\n" for line in lines).encode(),
                         capture_output=True, cwd=cwd, timeout=60)
    import json
    responses = [json.loads(line) for line in out.stdout.decode().splitlines()]
    for raw in out.stdout.decode().splitlines():
        obj = json.loads(raw)
        assert list(obj) == sorted(obj)  # every object of the session has sorted keys
    return out.returncode, responses, out.stderr.decode()


def test_session_requests_and_their_answers(tmp_path):
    path = tmp_path / "g.tvx"
    small_graph(path)
    status, got, err = session(path, [
        '{"id":7}',
        'not json',
        '{"op":"Query","query":"RETURN 1"}',
        '   ',
        '{"op":"query","query":"RETURN 1 AS x"}',
        '{"op":3,"query":"RETURN 1 AS b, 2 AS a","id":{"k":[1]}}',
        '[1, 2]',
        '{"op":"query","query":"CREATE (:Person {id: 5})","id":null}',
        '{"op":"query","query":"RETUR 1"}',
        '{"op":"query","query":"MATCH (p:Person) RETURN p.title AS t ORDER BY t","format":"csv"}',
        '{"op":"query","query":"RETURN 1 AS n","format":"table"}',
        '{"op":"query","query":"RETURN 1 AS n","format":"xml"}',
        '{"op":"exit","id":"bye"}',
        '{"op":"query","query":"RETURN 1"}',
    ])
    assert status == 0 and err == ""
    assert got == [
        {"error": 'missing string field "query"', "id": 7, "ok": False, "op": "query"},
        {"error": got[1]["error"], "ok": False, "op": "parse"},
        {"error": 'unknown op "Query"; valid ops: query, write, response_expand, describe, save, '
                  'help, exit, quit \u2014 send {"op":"help"} for details',
         "ok": False, "op": "Query"},
        {"ok": True, "op": "query", "rows": [{"x": 1}]},
        {"id": {"k": [1]}, "ok": True, "op": "query", "rows": [{"a": 2, "b": 1}]},
        {"error": 'missing string field "query"', "ok": False, "op": "query"},
        {"error": "query is read-only; use op=write for mutations", "id": None, "ok": False,
         "op": "query"},
        {"error": got[7]["error"], "ok": False, "op": "query"},
        {"ok": True, "op": "query", "output": "t\nAda\nBo"},
        {"ok": True, "op": "query", "output": "n\n-\n1\n(1 row)"},
        {"ok": True, "op": "query", "rows": [{"n": 1}]},
        {"id": "bye", "ok": True, "op": "exit"},
    ]  # nothing after exit is answered
    assert got[1]["error"].startswith("invalid JSON: ") and "column" in got[1]["error"]
    assert got[7]["error"].startswith("Cypher parse error: Cypher syntax error at line 1")


def test_a_number_beyond_the_float_range_is_refused_and_the_session_goes_on(tmp_path):
    path = tmp_path / "g.tvx"
    small_graph(path)
    status, got, err = session(path, [
        '{"op":"query","query":"RETURN $x AS v","params":{"x":1e400},"id":1}',
        '{"op":"query","query":"RETURN 1 AS v","id":[1, -2e308]}',
        '{"op":"query","query":"RETURN 1e308 AS v","id":2}',
    ])
    assert (status, err) == (0, "")
    assert got == [
        {"error": "invalid JSON: $.params.x: number is outside the finite 64-bit float range",
         "ok": False, "op": "parse"},
        {"error": "invalid JSON: $.id[1]: number is outside the finite 64-bit float range",
         "ok": False, "op": "parse"},
        {"id": 2, "ok": True, "op": "query", "rows": [{"v": 1e308}]},
    ]


# A file large enough that its load switches nodes to their rows in pieces side by side: two
# types whose nodes alternate in runs, and slots left empty by removed nodes, so each type's rows
# and its nodes' slots differ. The command's rows must be the ones the graph gave before saving.
def test_query_reads_every_row_of_a_large_file_as_saved(tmp_path):
    path = tmp_path / "g.tvx"
    g = tovlex.KnowledgeGraph()
    n = 150_000
    for start in range(0, n, 25_000):
        ids = range(start, start + 25_000)
        g.add_nodes(pd.DataFrame({"id": ids, "name": [f"a{i}" for i in ids]}), "A", "id")
        g.add_nodes(pd.DataFrame({"id": ids, "v": [i * 3 for i in ids]}), "B", "id")
    g.cypher("MATCH (a:A) WHERE a.id % 7 = 3 DETACH DELETE a")
    g.cypher("MATCH (b:B) WHERE b.id % 11 = 5 DETACH DELETE b")
    queries = ["MATCH (a:A) RETURN a.id AS id, a.name AS name",
               "MATCH (b:B) RETURN b.id AS id, b.v AS v, b.title AS t"]
    expected = [list(g.cypher(q)) for q in queries]
    g.save(str(path))
    for query, rows in zip(queries, expected):
        out = run(["query", str(path), query, "--format", "json"])
        assert out.returncode == 0, out.stderr
        assert json.loads(out.stdout) == rows
    assert len(expected[0]) == n - len(range(3, n, 7))
    assert expected[1][:2] == [{"id": 0, "v": 0, "t": 0}, {"id": 1, "v": 3, "t": 1}]


# (request line, the answer's exact text). Compact lines of plain strings and integers and plain
# result cells take the session's short paths; the rest (escapes, non-ASCII text, floats, lists,
# long numbers, repeated keys) go through the full JSON reader and writer. Both must give the
# same bytes.
RAW_ANSWERS = [
    ('{"op":"query","query":"RETURN 1 AS b, 2 AS a"}',
     '{"ok":true,"op":"query","rows":[{"a":2,"b":1}]}'),
    ('{"query":"RETURN null AS n, true AS t, false AS f, -9223372036854775807 - 1 AS m","id":-3}',
     '{"id":-3,"ok":true,"op":"query","rows":[{"f":false,"m":-9223372036854775808,"n":null,'
     '"t":true}]}'),
    ('{"id":"x","op":"query","query":"UNWIND [2, 1] AS i RETURN i AS `a b`, \'v\' + i AS v"}',
     '{"id":"x","ok":true,"op":"query","rows":[{"a b":2,"v":"v2"},{"a b":1,"v":"v1"}]}'),
    ('{"op":"query","query":"MATCH (p:Person) WHERE p.id > 5 RETURN p.title AS t"}',
     '{"ok":true,"op":"query","rows":[]}'),
    ('{"op":"query","query":"MATCH (p:Person {id: 2}) RETURN p.title AS t, p.nope AS x"}',
     '{"ok":true,"op":"query","rows":[{"t":"Bo","x":null}]}'),
    ('{"op":"query","query":"RETURN \'a\\"b\\\\\\\\c\' AS q, \'\\t\' AS tab"}',
     '{"ok":true,"op":"query","rows":[{"q":"a\\"b\\\\c","tab":"\\t"}]}'),
    ('{"op":"query","query":"RETURN \'\u00e9\' AS e, 1 AS `\u00e9`, \'\x7f\' AS d"}',
     '{"ok":true,"op":"query","rows":[{"d":"\x7f","e":"\u00e9","\u00e9":1}]}'),
    ('{"op":"query","query":"RETURN 1.5 AS f, [1, \'a\'] AS l, {k: 1} AS m"}',
     '{"ok":true,"op":"query","rows":[{"f":1.5,"l":[1,"a"],"m":{"k":1}}]}'),
    ('{"id":18446744073709551615,"query":"RETURN 0 AS z"}',
     '{"id":18446744073709551615,"ok":true,"op":"query","rows":[{"z":0}]}'),
    ('{"id":123456789012345678,"query":"RETURN 0 AS z"}',
     '{"id":123456789012345678,"ok":true,"op":"query","rows":[{"z":0}]}'),
    # A repeated key is refused: which of its values was meant cannot be told.
    ('{"op":"exit","op":"query","query":"RETURN 2 AS x"}',
     '{"error":"duplicate field `op`","ok":false,"op":"parse"}'),
    ('{"op":"query","query":"RETURN 1 AS x","format":"json"}',
     '{"ok":true,"op":"query","rows":[{"x":1}]}'),
    ('{"op":"query","query":"RETURN 1 AS x","format":"csv","id":0}',
     '{"id":0,"ok":true,"op":"query","output":"x\\n1"}'),
    ('{"op":"write","query":"CREATE (p:Person {id: 3, title: \'Cy\'}) RETURN p.id AS id"}',
     '{"ok":true,"op":"write","rows":[{"id":3}]}'),
    ('{"op":"query","query":"RETUR 1","id":-0}', None),
    ('{"id":007}', None),
    ('{}', '{"error":"missing string field \\"query\\"","ok":false,"op":"query"}'),
]


def test_session_answers_are_the_same_bytes_on_every_path(tmp_path):
    path = tmp_path / "g.tvx"
    small_graph(path)
    lines = []
    for line, _ in RAW_ANSWERS:
        # A space after the brace keeps the line from the compact reader; the answers must not
        # tell the two apart.
        lines += [line, "{ " + line[1:]]
    out = subprocess.run([sys.executable, "-m", "tovlex", "session", str(path)],
                         input="".join(line + "\n" for line in lines).encode(),
                         capture_output=True, timeout=60)
    assert out.returncode == 0, out
    got = out.stdout.decode().split("\n")
    assert got[-1] == "" and len(got) == len(lines) + 1
    for i, (line, expected) in enumerate(RAW_ANSWERS):
        compact, spaced = got[2 * i], got[2 * i + 1]
        if line.startswith('{"op":"write"'):  # the second write finds the node already there
            assert compact == expected, line
            continue
        if line == '{"id":007}':  # the reader's message names the column, one further when spaced
            assert json.loads(compact)["error"].startswith("invalid JSON: "), compact
            continue
        assert compact == spaced, line
        if expected is not None:
            assert compact == expected, line


LOOKUPS = [
    "MATCH (p:P {id: 2}) RETURN p.name AS name",
    "MATCH (p:P {id: 2.0}) RETURN p.name AS name",
    "MATCH (p:P {id: '2'}) RETURN p.name AS name",
    "MATCH (p:P {id: 99}) RETURN p.name AS name",
    "MATCH (p:P {id: -2}) RETURN p.name AS name",
    "MATCH (p:P {name: 'b'}) RETURN p.id AS id",
    "MATCH (p:P {name: \"b\", age: 3}) RETURN p.id AS id",
    "MATCH (p:P {tags: [1, 2]}) RETURN p.id AS id",
    "MATCH (p:P {id: 1}) RETURN p",
    "MATCH (p:P {id: 1}) RETURN p.id AS id, {id: 5} AS m, 5 AS five, 'x' AS s",
    "MATCH (p:P {id: 1}) WHERE p.age = 3 RETURN p.id AS id",
    "MATCH (p:P {id: 1}), (q:P {id: 2}) RETURN p.id + q.id AS s",
    "MATCH (a:P {id: 1})-[r:R {w: 1}]->(b:P {id: 2}) RETURN r.w AS w, b.name AS b",
    "OPTIONAL MATCH (p:P {id: 7}) RETURN p.name AS name",
    "UNWIND [1, 2] AS x MATCH (p:P {id: 1}) RETURN x, p.name AS n",
    "MATCH (q:Q {pid: 10}) RETURN q.label AS l, q.id AS id",
    "MATCH (p:P {id: 1}) RETURN 1 / 0 AS x",
    "MATCH (p:P {id: 1}) RETURN $x AS x",
    "MATCH (p:P {id: 1} RETURN p",
    "MATCH (p:P {id: 1}) SET p.age = 4",
    "EXPLAIN MATCH (p:P {id: 1}) RETURN p.name AS name",
]


# Lookups differing only in their values share one plan in a session; every answer must be the
# one the text as written gives (a trailing line comment with a non-ASCII letter keeps a text as
# written all the way through).
def test_session_answers_lookups_as_their_texts_read(tmp_path):
    path = tmp_path / "g.tvx"
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, name: 'a', age: 3, tags: [1, 2]})-[:R {w: 1}]->"
             "(:P {id: 2, name: 'b', age: 3})")
    g.add_nodes(pd.DataFrame({"pid": [10], "label": ["ten"]}), "Q", "pid", "label")
    g.save(str(path))
    lines = []
    for query in LOOKUPS:
        for text in (query, query + " // \u00e9"):
            lines.append(json.dumps({"op": "query", "query": text}))
    status, got, err = session(path, lines)
    assert status == 0, err
    assert len(got) == 2 * len(LOOKUPS)
    for i, query in enumerate(LOOKUPS):
        as_written = got[2 * i + 1]
        if "error" in as_written:  # a syntax error quotes the text, comment and all
            as_written["error"] = as_written["error"].replace(" // \u00e9", "")
        assert got[2 * i] == as_written, query
    answers = dict(zip(LOOKUPS, got[::2]))
    assert answers[LOOKUPS[0]] == {"ok": True, "op": "query", "rows": [{"name": "b"}]}
    assert answers[LOOKUPS[6]]["rows"] == [{"id": 2}]
    assert answers[LOOKUPS[15]]["rows"] == [{"id": 10, "l": "ten"}]
    assert not answers[LOOKUPS[19]]["ok"]


# Lookups in a row that differ only in one integer literal: each answer is the one its text
# as written gives, whatever the request before it (digits of other forms, other shapes and
# other values, a text cut or grown around the literal).
def test_session_lookups_in_a_row_answer_as_their_texts_read(tmp_path):
    path = tmp_path / "g.tvx"
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": list(range(1, 30)), "name": [f"n{i}" for i in range(1, 30)],
                              "age": [i % 3 for i in range(1, 30)]}), "P", "id")
    g.save(str(path))
    shape = "MATCH (p:P {{id: {}}}) RETURN p.name AS name"
    texts = [shape.format(v) for v in
             ["2", "3", "29", "30", "0", "007", "12", "99999999999999999999", "1e1", "0x1A",
              "2.0", "-2", " 5", "5 ", "5, age: 2", "'5'", "4"]]
    texts += ["MATCH (p:P {id: 5, age: 2}) RETURN p.name AS name",
              "MATCH (p:P {id: 6, age: 0}) RETURN p.name AS name",
              "MATCH (p:P {id: 7}) RETURN p.name AS name, 7 AS seven",
              "MATCH (p:P {id: 8}) RETURN p.name AS name, 7 AS seven",
              "MATCH (p:P {id: 9}) RETURN p.name AS nam",
              "MATCH (p:P {id: 9}) RETURN p.name AS name",
              "MATCH (p:P {id: 9})RETURN p.name AS name",
              "MATCH (p:P {id: 1}) SET p.age = 4",
              "MATCH (p:P {id: 1}) RETURN p.name AS name"]
    lines = [json.dumps({"op": "query", "query": t}) for t in texts]
    lines += [json.dumps({"op": "query", "query": t + " // \u00e9"}) for t in texts]
    status, got, err = session(path, lines)
    assert status == 0, err
    assert len(got) == 2 * len(texts)
    for text, in_a_row, as_written in zip(texts, got, got[len(texts):]):
        if "error" in as_written:
            as_written["error"] = as_written["error"].replace(" // \u00e9", "")
        assert in_a_row == as_written, text
    assert got[0]["rows"] == [{"name": "n2"}] and got[2]["rows"] == [{"name": "n29"}]
    assert got[3]["rows"] == [] and got[6]["rows"] == [{"name": "n12"}]


# Lookups written compactly, in either order of their two members, answer byte for byte as the
# same requests written with spaces: repeated texts, texts that differ only in their literal,
# failures, rows of every cell kind, and writes and other requests in between.
def test_session_answers_compact_lookups_byte_for_byte_as_spaced_ones(tmp_path):
    path = tmp_path / "g.tvx"
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": list(range(1, 30)), "name": [f"n{i}" for i in range(1, 30)],
                              "age": [i % 3 for i in range(1, 30)]}), "P", "id")
    g.cypher("CREATE (:Q {id: 40, name: 'q\"uote', age: 1.5, tags: [1, 'x']})")
    g.save(str(path))
    texts = []
    for v in ["2", "3", "2", "29", "30", "0", "007", "99999999999999999999", "-2", "40", "4"]:
        texts.append(f"MATCH (p:P {{id: {v}}}) RETURN p.name AS name")
    for v in ["5", "40", "6", "40"]:
        texts.append(f"MATCH (q:Q {{id: {v}}}) RETURN q.age AS age, q.tags AS tags, q AS node")
    texts.append("MATCH (q:Q {id: 40}) RETURN q.name AS name")
    texts += ["MATCH (p:P {id: 7}) RETURN p.name AS name, p.name AS name",
              "MATCH (p:P {id: 8}) RETURN p.nope AS x",
              "MATCH (p:P {id: 9}) RETURN p.name AS name LIMIT 0",
              "MATCH (p:P {id: 9}) RETURN p.name / 0 AS bad",
              "MATCH (p:P {id: 10}) RETURN p.name / 0 AS bad",
              "MATCH (p:P {id: 1}) SET p.age = 4",
              "MATCH (p:P {id: 1}) RETURN p.age AS age",
              "MATCH (p:P {id: 11}) RETURN p.age AS age"]
    requests = [{"op": "query", "query": t} for t in texts]
    requests.insert(5, {"op": "write", "query": "MATCH (p:P {id: 3}) SET p.name = 'three'"})
    requests.insert(6, {"op": "query", "query": "MATCH (p:P {id: 3}) RETURN p.name AS name"})
    requests.insert(9, {"op": "help"})
    requests.insert(12, {"query": "MATCH (p:P {id: 12}) RETURN p.name AS name", "op": "query"})
    requests.insert(13, {"op": "query", "query": "MATCH (p:P {id: 13}) RETURN p.name AS name",
                         "id": 7})
    layouts = {
        "compact": lambda r: json.dumps(r, separators=(",", ":")),
        "reversed": lambda r: json.dumps(dict(reversed(list(r.items()))), separators=(",", ":")),
        "spaced": json.dumps,
    }
    outputs = {}
    for name, layout in layouts.items():
        out = subprocess.run([sys.executable, "-m", "tovlex", "session", str(path)],
                             input="".join(layout(r) + "\n" for r in requests).encode(),
                             capture_output=True, timeout=60)
        assert out.returncode == 0, (name, out.stderr)
        outputs[name] = (out.stdout, out.stderr)  # warnings included
    assert outputs["compact"] == outputs["spaced"]
    assert outputs["reversed"] == outputs["spaced"]
    answers = [json.loads(line) for line in outputs["spaced"][0].decode().splitlines()]
    assert len(answers) == len(requests)
    assert answers[0] == {"ok": True, "op": "query", "rows": [{"name": "n2"}]}
    assert answers[1]["rows"] == [{"name": "n3"}] and answers[6]["rows"] == [{"name": "three"}]
    assert [a["id"] for a in answers if "id" in a] == [7]


# Standard input is read in blocks of 64 KiB: requests that straddle a block, one longer than
# a block, CRLF endings, blank lines and a last line without its line feed.
@pytest.mark.parametrize("unbuffered", ["1", ""])
def test_session_reads_every_request_line_whatever_its_size(unbuffered, tmp_path):
    path = tmp_path / "g.tvx"
    small_graph(path)
    long_text = "x" * 150_000
    requests = [json.dumps({"op": "query", "query": f"RETURN {i} AS i"}) for i in range(3000)]
    requests.insert(1500, json.dumps({"op": "query", "query": f"RETURN '{long_text}' AS s"}))
    data = "\r\n\n".join(requests).encode()  # no line feed after the last request
    env = dict(os.environ, PYTHONUNBUFFERED=unbuffered)
    out = subprocess.run([sys.executable, "-m", "tovlex", "session", str(path)], input=data,
                         capture_output=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    got = [json.loads(line) for line in out.stdout.decode().splitlines()]
    assert len(got) == 3001
    assert got[1500]["rows"] == [{"s": long_text}]
    assert [r["rows"][0]["i"] for r in got[:1500] + got[1501:]] == list(range(3000))


def test_session_writes_change_the_loaded_graph_and_save_on_request(tmp_path):
    path = tmp_path / "g.tvx"
    small_graph(path)
    before = path.read_bytes()
    count = '{"op":"query","query":"MATCH (p:Person) RETURN count(p) AS n"}'
    status, got, _ = session(path, [
        '{"op":"write","query":"CREATE (:Person {id: 3})"}',
        count,
        # A failed statement leaves the loaded graph as it was.
        '{"op":"write","query":"CREATE (:Person {id: 4}) WITH 1 AS x RETURN 1/0"}',
        count,
        '{"op":"write","query":"CREATE (:Other {id: 1})","write_scope":["Person"]}',
        '{"op":"write","query":"CREATE (:Other {id: 1})","write_scope":"Person, Other"}',
        '{"op":"write","query":"MATCH (o:Other) RETURN o.id AS id","format":"table"}',
    ])
    assert status == 0
    assert got[0] == {"ok": True, "op": "write", "rows": []}
    assert got[1]["rows"] == [{"n": 3}]
    assert got[2]["ok"] is False and got[2]["op"] == "write"
    assert got[3]["rows"] == [{"n": 3}]
    assert got[4]["ok"] is False
    assert got[5] == {"ok": True, "op": "write", "rows": []}
    assert got[6] == {"ok": True, "op": "write", "output": "id\n--\n1 \n(1 row)"}
    assert path.read_bytes() == before  # no save asked for

    status, got, _ = session(path, ['{"op":"write","query":"CREATE (:Person {id: 3})"}',
                                    '{"op":"save","id":1}', '{"op":"save"}'])
    assert got[1:] == [{"id": 1, "ok": True, "op": "save"}, {"ok": True, "op": "save"}]
    assert count_people(path) == 3


def test_session_save_on_exit_and_missing_files(tmp_path):
    fresh = tmp_path / "fresh.tvx"
    status, got, err = session(fresh, ['{"op":"write","query":"CREATE (:Person {id: 1})"}'])
    assert status == 1 and got == []
    assert err.startswith("Error: failed to open or create ")
    assert not fresh.exists()
    status, got, _ = session(fresh, ['{"op":"write","query":"CREATE (:Person {id: 1})"}',
                                     '{"op":"quit"}', '{"op":"write","query":"CREATE (:X)"}'],
                             "--save-on-exit")
    assert status == 0 and got[-1] == {"ok": True, "op": "quit"} and len(got) == 2
    assert count_people(fresh) == 1
    # End of input without an exit request saves too.
    status, got, _ = session(fresh, ['{"op":"write","query":"CREATE (:Person {id: 2})"}'],
                             "--save-on-exit", "--write-scope", "Person")
    assert status == 0 and count_people(fresh) == 2


def test_session_save_refuses_a_file_changed_since_it_was_loaded(tmp_path):
    import json
    path = tmp_path / "g.tvx"
    small_graph(path)
    proc = subprocess.Popen([sys.executable, "-m", "tovlex", "session", str(path)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def ask(line):
        proc.stdin.write((line + "\n").encode())
        proc.stdin.flush()
        return json.loads(proc.stdout.readline())

    try:
        assert ask('{"op":"write","query":"CREATE (:Person {id: 3})"}')["ok"] is True
        small_graph(tmp_path / "other.tvx", title="Other")
        os.replace(tmp_path / "other.tvx", path)
        assert ask('{"op":"save"}') == {
            "error": f"refusing to overwrite {path}: it changed since this session loaded it",
            "ok": False, "op": "save"}
        assert ask('{"op":"help"}')["ok"] is True  # the session goes on
    finally:
        proc.stdin.close()
        proc.wait(timeout=30)
        proc.stdout.close()
        proc.stderr.close()
    assert tovlex.load(str(path)).cypher("MATCH (p:Person {id: 1}) RETURN p.title AS t")[0]["t"] == "Other"


def test_session_answers_a_burst_of_requests_before_it_waits_for_more(tmp_path):
    # Requests that arrive together (blank lines among them) may be answered together, but every
    # answer must be out before the session waits on its input again: the client here keeps its
    # end open and reads the answers first.
    import json
    import threading
    path = tmp_path / "g.tvx"
    small_graph(path)
    proc = subprocess.Popen([sys.executable, "-m", "tovlex", "session", str(path)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    watchdog = threading.Timer(60, proc.kill)
    watchdog.start()
    try:
        proc.stdin.write(b'{"op":"query","query":"RETURN 1 AS x"}\n\n'
                         b'{"op":"query","query":"RETURN 2 AS x"}\n\n\n')
        proc.stdin.flush()
        answers = [json.loads(proc.stdout.readline()) for _ in range(2)]
        assert [a["rows"] for a in answers] == [[{"x": 1}], [{"x": 2}]]
        proc.stdin.write(b'{"op":"query","query":"RETURN 3 AS x"}\n')
        proc.stdin.flush()
        assert json.loads(proc.stdout.readline())["rows"] == [{"x": 3}]
    finally:
        watchdog.cancel()
        proc.stdin.close()
        proc.wait(timeout=30)
        proc.stdout.close()
        proc.stderr.close()
    assert proc.returncode == 0


def test_session_help_and_response_controls(tmp_path):
    path = tmp_path / "g.tvx"
    small_graph(path)
    status, got, _ = session(path, [
        '{"op":"help"}',
        '{"op":"query","query":"RETURN 1","response":{}}',
        '{"op":"query","query":"RETURN 1","format":"xml","response":{}}',
        '{"op":"query","query":"RETURN 1","format":7,"response":{}}',
        '{"op":"query","query":"RETURN 1","format":"agent","response":[]}',
        '{"op":"query","query":"RETURN 1","format":"agent","response":{"max_bytes":4095}}',
        '{"op":"query","query":"RETURN 1","format":"agent","response":{"mode":"full","max_bytes":5000}}',
        '{"op":"query","query":"RETURN 1","format":"agent","response":{"mode":"x","max_bytes":-1}}',
        '{"op":"query","query":"RETURN 1","format":"agent","response":{"mode":"x"}}',
    ])
    assert status == 0
    assert [op["op"] for op in got[0]["ops"]] == ["query", "write", "response_expand", "describe",
                                                   "save", "help", "exit"]
    assert got[0]["protocol"].startswith("one JSON request object per line on stdin")
    # Requests that ask for agent form report their refusals inside a failure envelope.
    messages = [g["structuredContent"]["diagnostics"]["errors"][0]["message"] for g in got[1:]]
    assert all(g["isError"] is True and g["op"] == "query" for g in got[1:])
    for message, want in zip(messages, [
        "response controls require format=agent",
        'unknown format "xml"; use table, csv, json, or agent',
        "format must be a string",
        "response must be an object",
        "max_bytes must be at least 4096",
        "response.max_bytes cannot be combined with response mode full",
        "response.max_bytes must be a non-negative integer",
        'unknown response mode "x"; use bounded or full',
    ]):
        assert want in message


def test_a_closed_reader_does_not_fail_the_command(tmp_path):
    small_graph(tmp_path / "g.tvx")
    for fmt in ("csv", "table"):
        proc = subprocess.Popen(
            [sys.executable, "-m", "tovlex", "query", "g.tvx", "UNWIND range(1, 200000) AS i RETURN i",
             "--format", fmt], cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        proc.stdout.close()  # the reader goes away before the rows are written
        _, err = proc.communicate(timeout=60)
        assert (proc.returncode, err) == (0, b""), fmt


def test_table_cells_are_capped_only_on_a_terminal(tmp_path):
    import pty
    small_graph(tmp_path / "g.tvx")
    statement = "RETURN '" + "x" * 40 + "' AS long"
    env = dict(os.environ, COLUMNS="25")
    master, slave = pty.openpty()
    try:
        proc = subprocess.Popen([sys.executable, "-m", "tovlex", "query", "g.tvx", statement],
                                cwd=tmp_path, stdout=slave, stderr=subprocess.PIPE, env=env)
        os.close(slave)
        code, output = read_until_closed(master, proc)
        assert code == 0
        proc.stderr.close()
    finally:
        os.close(master)
    lines = output.decode().replace("\r\n", "\n").splitlines()
    assert lines[2] == "x" * 24 + "\u2026" and lines[1] == "-" * 25
    piped = run(["query", "g.tvx", statement], cwd=tmp_path)
    assert piped.stdout.decode().splitlines()[2] == "x" * 40


def test_ready_set_and_skill_listing(tmp_path):
    path = tmp_path / "t.tvx"
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (a:Task {id: 1, title: 'A', status: 'done'}), "
             "(b:Task {id: 2, title: 'B', status: 'open'}), (c:Task {id: 3, title: 'C', status: 'open'}), "
             "(b)-[:DEPENDS_ON]->(a), (c)-[:DEPENDS_ON]->(b)")
    g.save(str(path))
    out = run(["ready-set", "t.tvx", "--done", 'n.status = "done"', "--format", "csv"], cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    want = g.cypher("CALL ready_set({relationship: 'DEPENDS_ON', done: 'n.status = \"done\"'}) "
                    "YIELD node, dependency_count RETURN node.id AS id, node.title AS title, "
                    "dependency_count ORDER BY dependency_count, id")
    lines = out.stdout.decode().splitlines()
    assert lines[0] == "id,title,dependency_count"
    assert lines[1:] == [f"{r['id']},{r['title']},{r['dependency_count']}" for r in want]
    # Quotes and backslashes in the values stay inside their string literals.
    odd = run(["ready-set", "t.tvx", "--done", "n.title = 'it\\'s'", "--node-type", "Ta'sk\\"],
              cwd=tmp_path)
    assert odd.returncode == 0, odd.stderr
    assert odd.stdout.decode().endswith("(0 rows)\n")

    listing = run(["skill", "t.tvx"], cwd=tmp_path)
    assert (listing.returncode, listing.stdout, listing.stderr) == (
        0, b"name | description\n---- | -----------\n(0 rows)\n", b"")
    assert run(["skill", "t.tvx", "--format", "json"], cwd=tmp_path).stdout == b"[]\n"


def test_schema_version_prints_and_stamps(tmp_path):
    path = tmp_path / "g.tvx"
    small_graph(path)
    assert run(["schema-version", "g.tvx"], cwd=tmp_path).stdout == b"0\n"
    stamped = run(["schema-version", "g.tvx", "--set", "4294967295"], cwd=tmp_path)
    assert (stamped.returncode, stamped.stdout.decode()) == (
        0, "g.tvx: user-schema version 0 -> 4294967295\n")
    assert run(["schema-version", "g.tvx"], cwd=tmp_path).stdout == b"4294967295\n"
    assert tovlex.load(str(path)).schema_version == 4294967295
    again = run(["schema-version", "g.tvx", "--set", "4294967295"], cwd=tmp_path)
    assert again.stdout.decode() == "g.tvx: user-schema version 4294967295 -> 4294967295\n"
    missing = run(["schema-version", "missing.tvx", "--set", "1"], cwd=tmp_path)
    assert missing.returncode == 1 and missing.stdout == b""
    assert missing.stderr.decode().startswith("Error: failed to open or create missing.tvx: ")
    assert not (tmp_path / "missing.tvx").exists()


@pytest.mark.parametrize("command", [
    ["schema-version", "{}", "--set", "1"],
    ["migrate", "{}", "migrations"],
    ["write", "{}", "CREATE (:A)", "--save"],
])
@pytest.mark.parametrize("target", ["missing", "junk file", "empty folder"])
def test_a_graph_that_fails_to_open_for_writing_leaves_nothing_beside_it(command, target,
                                                                         tmp_path):
    (tmp_path / "migrations").mkdir()
    if target == "junk file":
        (tmp_path / "nope.tvx").write_bytes(b"not a graph")
    elif target == "empty folder":
        (tmp_path / "nope.tvx").mkdir()
    before = sorted(os.listdir(tmp_path))
    out = run([a.format("nope.tvx") for a in command], cwd=tmp_path)
    if target == "missing" and command[0] == "write":
        # a write that saves starts a missing graph anew
        assert out.returncode == 0, out.stderr
        return
    assert out.returncode == 1
    assert out.stderr.decode().startswith("Error: failed to open "), out.stderr
    assert sorted(os.listdir(tmp_path)) == before  # no lock files, nothing else
    if target == "empty folder":
        assert os.listdir(tmp_path / "nope.tvx") == []


def test_a_session_in_agent_format_answers_plain_requests_in_plain_form(tmp_path, monkeypatch):
    monkeypatch.setenv("TOVLEX_AGENT_CACHE_DIR", str(tmp_path / "cache"))
    small_graph(tmp_path / "g.tvx")
    status, got, _ = session(tmp_path / "g.tvx", ['{"op":"query","query":"RETURN 1","id":1}',
                                                  '{"op":"query","query":"RETURN 1","format":"json"}'],
                             "--format", "agent")
    assert got[0]["structuredContent"]["rows"] == [[1]] and got[0]["id"] == 1
    # A plain format named by the request still answers in plain form.
    assert got[1]["ok"] is True and len(got[1]["rows"]) == 1


FLOAT_CELLS = ("RETURN [0.123456, 1e-9, 123456.789] AS l, {a: 0.123456, b: [2.5e-7]} AS m, "
               "0.1234567 AS f")


def float_cells_through(road, tmp_path):
    """The CSV text of FLOAT_CELLS written by one road of the command line."""
    if road in ("query FORMAT CSV", "write FORMAT CSV"):
        out = run([road.split()[0], "g.tvx", FLOAT_CELLS + " FORMAT CSV"], cwd=tmp_path)
    elif road == "shell FORMAT CSV":
        out = subprocess.run([sys.executable, "-m", "tovlex", "g.tvx"],
                             input=f"{FLOAT_CELLS} FORMAT CSV;\n".encode(), capture_output=True,
                             cwd=tmp_path, timeout=60)
        assert out.returncode == 0, out.stderr
        lines = out.stdout.decode().split("\n")
        start = lines.index("l,m,f")
        return "\n".join(lines[start:start + 2]) + "\n"
    elif road == "query":
        out = run(["query", "g.tvx", FLOAT_CELLS, "--format", "csv"], cwd=tmp_path)
    elif road == "write":
        out = run(["write", "g.tvx", FLOAT_CELLS, "--format", "csv"], cwd=tmp_path)
    elif road == "session":
        request = json.dumps({"op": "query", "query": FLOAT_CELLS, "format": "csv"}) + "\n"
        out = subprocess.run([sys.executable, "-m", "tovlex", "session", "g.tvx"],
                             input=request.encode(), capture_output=True, cwd=tmp_path,
                             timeout=60)
        assert out.returncode == 0, out.stderr
        return json.loads(out.stdout.decode().splitlines()[0])["output"] + "\n"
    else:
        out = subprocess.run([sys.executable, "-m", "tovlex", "g.tvx"],
                             input=f".mode csv\n{FLOAT_CELLS};\n".encode(), capture_output=True,
                             cwd=tmp_path, timeout=60)
        assert out.returncode == 0, out.stderr
        lines = out.stdout.decode().split("\n")
        start = lines.index("l,m,f")
        return "\n".join(lines[start:start + 2]) + "\n"
    assert out.returncode == 0, out.stderr
    return out.stdout.decode()


@pytest.mark.parametrize("road", ["query", "write", "session", "shell", "query FORMAT CSV",
                                  "write FORMAT CSV", "shell FORMAT CSV"])
def test_csv_cells_keep_every_digit_of_floats_inside_lists_and_maps(road, tmp_path):
    import csv
    import io

    g = tovlex.KnowledgeGraph()
    g.save(str(tmp_path / "g.tvx"))
    rows = list(csv.reader(io.StringIO(float_cells_through(road, tmp_path))))
    assert rows == [["l", "m", "f"],
                    ["[0.123456, 0.000000001, 123456.789]", "{a: 0.123456, b: [0.00000025]}",
                     "0.1234567"]]
    # The engine's own CSV of the same statement writes the same cells.
    assert rows == list(csv.reader(io.StringIO(g.cypher(FLOAT_CELLS + " FORMAT CSV"))))
