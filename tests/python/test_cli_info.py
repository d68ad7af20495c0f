"""Command-line subcommands that read a graph or a vault and print what they find: skill,
ready-set, diff, export-sqlite, and `okf check` / `okf build`, run as real processes."""
import json
import subprocess
import sys

import pytest

import tovlex
from tovlex import _tovlex_okf as okf

from test_cli import run, run_python
from test_vault_build import vault


def graph_file(path, statement="", skills=()):
    g = tovlex.KnowledgeGraph()
    if statement:
        g.cypher(statement)
    for name, description, body in skills:
        g.set_skill(name, description, body=body)
    g.save(str(path))
    return g


# ---- skill --------------------------------------------------------------------------------

SKILLS = [("zeta", "Last one.", "z body"), ("alpha", "Reads the graph.", "line1\nline2")]


def test_skill_lists_by_name_and_prints_one_body_raw(tmp_path):
    graph_file(tmp_path / "g.tvx", skills=SKILLS)
    listing = run(["skill", "g.tvx", "--format", "csv"], cwd=tmp_path)
    assert (listing.returncode, listing.stderr) == (0, b"")
    assert listing.stdout.decode().splitlines() == [
        "name,description", "alpha,Reads the graph.", "zeta,Last one."]
    body = run(["skill", "g.tvx", "alpha", "--format", "json"], cwd=tmp_path)
    # The body as stored: no line feed added, and the format does not wrap it.
    assert (body.returncode, body.stdout, body.stderr) == (0, b"line1\nline2", b"")


@pytest.mark.parametrize("name", ["nope", "Alpha", "alpha ", ""])
def test_skill_with_no_such_name(tmp_path, name):
    path = tmp_path / "g.tvx"
    graph_file(path, skills=SKILLS)
    before = path.read_bytes()
    out = run(["skill", "g.tvx", name], cwd=tmp_path)
    assert (out.returncode, out.stdout) == (1, b"")
    assert out.stderr.decode() == (
        f"Error: g.tvx carries no skill named {name} — run `tovlex skill g.tvx` to list the "
        "ones it does\n")
    assert path.read_bytes() == before  # read, never written back


def test_skill_failures_raise_runtime_error_through_run_cli(tmp_path):
    graph_file(tmp_path / "g.tvx")
    raised = run_python("""
        import tovlex
        for args in (["skill", "g.tvx", "nope"], ["skill", "missing.tvx", "x"]):
            try:
                tovlex._run_cli(args)
            except RuntimeError as e:
                print(str(e).split(": ")[0])
        """, cwd=tmp_path)
    assert raised.stdout.splitlines() == [
        "g.tvx carries no skill named nope — run `tovlex skill g.tvx` to list the ones it does",
        "failed to open missing.tvx"]


# ---- ready-set ----------------------------------------------------------------------------

def test_ready_set_done_value_reaches_the_procedure_unchanged(tmp_path):
    """A predicate holding a quote and a backslash must reach `ready_set` as typed: a wrongly
    escaped value fails to parse or compares against another text."""
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (a:Task {id: 1, title: $t}), (b:Task {id: 2, title: 'B'}), "
             "(c:Task {id: 3, title: 'C'}), (b)-[:DEPENDS_ON]->(a), (c)-[:DEPENDS_ON]->(b)",
             params={"t": "a'b\\c"})
    g.save(str(tmp_path / "t.tvx"))
    done = 'n.title = "a\'b\\\\c"'  # Cypher text: the title a'b\c
    out = run(["ready-set", "t.tvx", "--done", done, "--format", "json"], cwd=tmp_path)
    assert (out.returncode, out.stderr) == (0, b"")
    want = g.cypher("CALL ready_set({relationship: 'DEPENDS_ON', done: $d}) YIELD node, "
                    "dependency_count RETURN node.id AS id, node.title AS title, dependency_count "
                    "ORDER BY dependency_count, id", params={"d": done}).to_list()
    assert want and want[0]["id"] == 2  # the quoted title matched: B is the next step
    assert json.loads(out.stdout) == want


# ---- diff ---------------------------------------------------------------------------------

NODES = "CREATE (a:P {id: 1, title: 'A'}), (b:P {id: 2, title: 'B'})"


AB = "- (P {id: 1})-[:K]->(P {id: 2})\n"
BA = "+ (P {id: 2})-[:K]->(P {id: 1})\n"


@pytest.mark.parametrize("a_edges, b_edges, expected", [
    ("", "", ""),
    # Removing one of two identical relationships is a change.
    ("(a)-[:K]->(b), (a)-[:K]->(b)", "(a)-[:K]->(b)", AB),
    # Same number of relationships, same distinct lines, different multiplicities.
    ("(a)-[:K]->(b), (a)-[:K]->(b), (b)-[:K]->(a)", "(a)-[:K]->(b), (b)-[:K]->(a), (b)-[:K]->(a)",
     AB + BA),
    # Three copies against one: one "-" line per missing copy.
    ("(a)-[:K]->(b), (a)-[:K]->(b), (a)-[:K]->(b), (b)-[:K]->(a)",
     "(a)-[:K]->(b), (b)-[:K]->(a), (b)-[:K]->(a), (b)-[:K]->(a)",
     AB + AB + BA + BA),
])
def test_diff_counts_repeated_lines(tmp_path, a_edges, b_edges, expected):
    graph_file(tmp_path / "a.tvx", NODES + (", " + a_edges if a_edges else ""))
    graph_file(tmp_path / "b.tvx", NODES + (", " + b_edges if b_edges else ""))
    out = run(["diff", "a.tvx", "b.tvx"], cwd=tmp_path)
    assert (out.returncode, out.stdout.decode(), out.stderr) == (0, expected, b"")


# ---- export-sqlite ------------------------------------------------------------------------

def test_export_sqlite_to_an_unwritable_path_names_it(tmp_path):
    path = tmp_path / "g.tvx"
    graph_file(path, NODES)
    before = path.read_bytes()
    target = tmp_path / "no-such-dir" / "out.sql"
    out = run(["export-sqlite", "g.tvx", str(target)], cwd=tmp_path)
    assert (out.returncode, out.stdout) == (1, b"")
    assert out.stderr.decode() == f"Error: failed to write {target}: No such file or directory\n"
    assert not target.parent.exists() and path.read_bytes() == before


# ---- okf check and okf build --------------------------------------------------------------

CLEAN = {"a.md": "---\nid: a\n---\nSee [[b]].\n", "b.md": "---\nid: b\n---\n"}
WARNS = {"p1.md": "---\nid: Alpha\n---\n", "p2.md": "---\nid: alpha\n---\n"}
ERRS = {"x.md": "---\nid: 4\n---\n"}


@pytest.mark.parametrize("files, flags, status", [
    (CLEAN, [], 0),
    (CLEAN, ["--strict"], 0),
    (WARNS, [], 0),
    (WARNS, ["--strict"], 1),
    (ERRS, [], 1),
    (ERRS, ["--strict"], 1),
])
def test_okf_check_verdict_text_and_json(tmp_path, files, flags, status):
    root = vault(tmp_path / "v", files)
    report = okf.validate(root, strict="--strict" in flags)
    text = run(["okf", "check", "v", *flags], cwd=tmp_path)
    assert (text.returncode, text.stdout.decode(), text.stderr) == (status, str(report), b"")

    as_json = run(["okf", "check", "v", "--json", *flags], cwd=tmp_path)
    assert (as_json.returncode, as_json.stderr) == (status, b"")
    line = as_json.stdout.decode()
    assert line.endswith("}\n") and line.count("\n") == 1
    doc = json.loads(line)
    assert list(doc) == ["counts", "errors", "ok", "strict", "warnings"]
    assert list(doc["counts"]) == sorted(report.counts)
    counts = dict(report.counts, embed_targets=[list(p) for p in report.counts["embed_targets"]])
    assert doc == {"counts": counts, "errors": report.errors, "ok": status == 0,
                   "strict": "--strict" in flags, "warnings": report.warnings}
    assert report.ok is (status == 0)


@pytest.mark.parametrize("dialect", [None, "obsidian", "okf", "loose"])
def test_okf_check_reads_the_dialect_asked_for(tmp_path, dialect):
    # Front matter decides between the dialects: okf skips a note without it, obsidian keeps it.
    root = vault(tmp_path / "v", {"plain.md": "just text\n", "n.md": "---\nid: n\n---\n"})
    flags = ["--dialect", dialect] if dialect else []
    out = run(["okf", "check", "v", *flags], cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout.decode() == str(okf.validate(root, dialect=dialect or "obsidian"))
    assert okf.validate(root, dialect="okf").counts["concepts"] == 1
    assert okf.validate(root, dialect="obsidian").counts["concepts"] == 2


def test_okf_build_writes_the_graph_even_when_the_report_has_errors(tmp_path):
    root = vault(tmp_path / "v", dict(CLEAN, **ERRS))
    out = run(["okf", "build", "v", "-o", "out.tvx"], cwd=tmp_path)
    report = okf.validate(root)
    assert report.errors
    assert (out.returncode, out.stdout, out.stderr.decode()) == (0, b"wrote out.tvx\n",
                                                                str(report))
    built = tovlex.load(str(tmp_path / "out.tvx"))
    same = okf.build(root, dialect="obsidian")
    query = "MATCH (n) RETURN n.id AS id ORDER BY id"
    assert built.cypher(query).to_list() == same.cypher(query).to_list() != []
    assert built.to_text() == same.to_text()


@pytest.mark.parametrize("output, message", [
    ("v/Alpha.md", "Error: --output v/Alpha.md is a note of the vault v; "),
    ("v/sub/../New.md", "Error: --output v/sub/../New.md is a note of the vault v; "),
    ("notes.txt", "Error: --output notes.txt exists and is not a saved graph; "),
    ("folder", "Error: --output folder is a folder; "),
])
def test_okf_build_refuses_an_output_it_would_destroy_before_reading(tmp_path, output, message):
    vault(tmp_path / "v", {"Alpha.md": "---\ntitle: Alpha\n---\nSee [[Beta]].\n"})
    (tmp_path / "v" / "sub").mkdir()
    (tmp_path / "notes.txt").write_text("keep me\n")
    (tmp_path / "folder").mkdir()
    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    out = run(["okf", "build", "v", "--output", output], cwd=tmp_path)
    assert (out.returncode, out.stdout) == (1, b"")
    assert out.stderr.decode().startswith(message)
    assert {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()} == before
    # A graph saved earlier is a graph, and is replaced.
    assert run(["okf", "build", "v", "--output", "g.tvx"], cwd=tmp_path).returncode == 0
    again = run(["okf", "build", "v", "--output", "g.tvx"], cwd=tmp_path)
    assert (again.returncode, again.stdout) == (0, b"wrote g.tvx\n")


@pytest.mark.parametrize("args, message", [
    (["okf", "check", "gone"], "Error: OKF bundle path does not exist: gone\n"),
    (["okf", "build", "gone", "-o", "out.tvx"],
     "Error: failed to build gone: OKF bundle path does not exist: gone\n"),
    (["okf", "build", "v", "-o", "no-dir/out.tvx"], "Error: failed to save no-dir/out.tvx: "),
])
def test_okf_failures_print_nothing_on_standard_output(tmp_path, args, message):
    vault(tmp_path / "v", CLEAN)
    out = run(args, cwd=tmp_path)
    assert (out.returncode, out.stdout) == (1, b"")
    assert out.stderr.decode().startswith(message)
    assert not (tmp_path / "out.tvx").exists() and not (tmp_path / "no-dir").exists()


@pytest.mark.parametrize("output", ["g.tvx", "./g.tvx", "link.tvx"])
def test_export_sqlite_refuses_to_replace_the_graph_it_exports(tmp_path, output):
    path = tmp_path / "g.tvx"
    graph_file(path, NODES)
    (tmp_path / "link.tvx").symlink_to("g.tvx")
    before = path.read_bytes()
    out = run(["export-sqlite", "g.tvx", output], cwd=tmp_path)
    assert (out.returncode, out.stdout) == (1, b"")
    assert out.stderr.decode() == (
        f"Error: failed to write {output}: it is a tovlex graph file; an export never replaces a "
        "graph. Choose another path for the export\n")
    assert path.read_bytes() == before and (tmp_path / "link.tvx").is_symlink()


def describe_graph(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Person {id: 1, title: 'a'})-[:KNOWS]->(:Person {id: 2, title: 'b'}), "
             "(:City {id: 3, title: 'c'})")
    path = tmp_path / "g.tvx"
    g.save(str(path))
    return g, path


@pytest.mark.parametrize("args, python", [
    ([], {}),
    (["--types", "Person, ,City"], {"types": ["Person", "City"]}),
    (["--type-search", "Per"], {"type_search": "Per"}),
    (["--connections"], {"connections": True}),
    (["--connections", "--connection-types", "KNOWS"], {"connections": ["KNOWS"]}),
    (["--cypher-topics", "MATCH,k_core"], {"cypher": ["MATCH", "k_core"]}),
    (["--fluent"], {"fluent": True}),
])
def test_describe_maps_its_options_to_the_axes(args, python, tmp_path):
    g, path = describe_graph(tmp_path)
    out = run(["describe", str(path), *args], cwd=tmp_path)
    assert out.returncode == 0, out
    text = out.stdout.decode()
    assert text.endswith("\n") and out.stderr == b""
    want = g.describe(**python)
    # The same document; only the follow-up hints speak the command line's options.
    if "describe(" in want:
        assert "tovlex describe GRAPH" in text and "describe(" not in text
    else:
        assert text == want + "\n"
    assert text.count("\n") == want.count("\n") + 1


def test_describe_failures_name_the_cause(tmp_path):
    _, path = describe_graph(tmp_path)
    out = run(["describe", str(path), "--cypher-topics", "NOPE"], cwd=tmp_path)
    assert out.returncode == 1 and out.stdout == b""
    assert out.stderr.decode().startswith(
        "Error: describe failed: Invalid argument: Unknown Cypher topic 'NOPE'. Available: MATCH,")


SESSION_DESCRIBE = [
    # request members, the command-line options giving the same document (None: an error)
    ({}, []),
    ({"types": "Person"}, ["--types", "Person"]),
    ({"types": ["Person", "City"], "sample_truncate": 5}, ["--types", "Person,City",
                                                          "--sample-truncate", "5"]),
    ({"connections": True, "max_pairs": 1}, ["--connections", "--max-pairs", "1"]),
    ({"connections": {"topics": ["KNOWS"]}}, ["--connection-types", "KNOWS"]),
    ({"cypher": {"detail": "topics", "value": "MATCH"}}, ["--cypher-topics", "MATCH"]),
    ({"fluent": {}, "cypher": {"mode": "off"}}, ["--fluent"]),
    ({"type_search": "Per"}, ["--type-search", "Per"]),
]

SESSION_DESCRIBE_ERRORS = [
    ({"cypher": 7}, "detail must be bool, string, string array, or object"),
    ({"cypher": " , "}, "detail must be bool, string, string array, or object"),
    ({"fluent": {"topics": 3}}, "detail topics must be string or string array"),
    ({"cypher": {"detail": "topics"}}, "detail='topics' requires value as string or string array"),
    ({"cypher": {"detail": "bogus"}}, 'unknown detail "bogus"; use off, overview, or topics'),
    ({"cypher": "NOPE"}, "describe failed: Invalid argument: Unknown Cypher topic 'NOPE'."),
]


def test_session_describe_matches_the_command(tmp_path):
    _, path = describe_graph(tmp_path)
    requests = [dict(r, op="describe", id=i) for i, (r, _) in enumerate(SESSION_DESCRIBE)]
    requests += [dict(r, op="describe") for r, _ in SESSION_DESCRIBE_ERRORS]
    done = subprocess.run([sys.executable, "-m", "tovlex", "session", str(path)],
                          input="\n".join(json.dumps(r) for r in requests) + "\n",
                          capture_output=True, text=True, timeout=60)
    answers = [json.loads(line) for line in done.stdout.splitlines()]
    assert len(answers) == len(requests)
    for i, (_, options) in enumerate(SESSION_DESCRIBE):
        command = run(["describe", str(path), *options], cwd=tmp_path)
        assert answers[i] == {"description": command.stdout.decode()[:-1], "ok": True,
                              "op": "describe", "id": i}
    for answer, (_, message) in zip(answers[len(SESSION_DESCRIBE):], SESSION_DESCRIBE_ERRORS):
        assert answer["ok"] is False and answer["error"].startswith(message), answer


def status_vault(tmp_path):
    root = tmp_path / "v"
    root.mkdir()
    (root / "a.md").write_text("---\ntitle: A\n---\nHello [[b]]\n")
    (root / "b.md").write_text("---\ntitle: B\n---\nBye\n")
    return root


def test_okf_status_compares_the_recorded_fingerprint(tmp_path):
    root = status_vault(tmp_path)
    graph = tmp_path / "v.tvx"
    plain = run(["okf", "status", str(root)], cwd=tmp_path)
    fp = okf.fingerprint(str(root), dialect="obsidian")
    assert plain.returncode == 0 and plain.stdout.decode() == f"{fp:016x}  {root}\n"
    assert run(["okf", "build", str(root), "--output", str(graph)], cwd=tmp_path).returncode == 0
    current = run(["okf", "status", str(root), "--graph", str(graph)], cwd=tmp_path)
    assert current.returncode == 0
    assert current.stdout.decode() == f"current  {fp:016x}  {graph} built from {root}\n"
    other = run(["okf", "status", str(root), "--graph", str(graph), "--dialect", "okf"],
                cwd=tmp_path)
    assert other.returncode == 1 and other.stderr.decode().startswith(
        f"Error: {graph} was built with `--dialect obsidian`, and this asks for `okf`")
    (root / "b.md").write_text("---\ntitle: B\n---\nBye again\n")
    now = okf.fingerprint(str(root), dialect="obsidian")
    stale = run(["okf", "status", str(root), "--graph", str(graph)], cwd=tmp_path)
    assert stale.returncode == 1 and stale.stderr == b""
    assert stale.stdout.decode() == f"stale    {fp:016x} built, {now:016x} now  {graph} vs {root}\n"
    _, plain_graph = describe_graph(tmp_path)
    none = run(["okf", "status", str(root), "--graph", str(plain_graph)], cwd=tmp_path)
    assert none.returncode == 1 and "carries no vault provenance" in none.stderr.decode()


def test_okf_open_loads_its_cache_once_built(tmp_path):
    root = status_vault(tmp_path)
    cache = root / ".tovlex" / "graph.tvx"
    first = run(["okf", "open", str(root)], cwd=tmp_path)
    assert first.returncode == 0 and first.stdout.decode() == f"rebuilt  {cache}\n"
    assert "files scanned: 2" in first.stderr.decode()
    second = run(["okf", "open", str(root)], cwd=tmp_path)
    assert second.stdout.decode() == f"loaded   {cache}\n" and second.stderr == b""
    elsewhere = tmp_path / "c.tvx"
    for args, label in ((["--cache", "none"], "no cache"), (["--cache", str(elsewhere)],
                                                            str(elsewhere))):
        out = run(["okf", "open", str(root), *args], cwd=tmp_path)
        assert out.returncode == 0 and out.stdout.decode() == f"rebuilt  {label}\n"
    assert elsewhere.exists()
