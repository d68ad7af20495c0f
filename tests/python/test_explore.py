"""explore(): the Markdown digest over a code graph, its ranking, walk and source slices."""
import os

import pytest

import tovlex

LONG_TITLE = "parse_the_very_long_configuration_file_quickly"  # 46 bytes


def graph(cypher=None, **storage):
    g = tovlex.KnowledgeGraph(**storage)
    if cypher:
        g.cypher(cypher)
    return g


def notes(exc):
    return str(exc) + " ".join(getattr(exc, "__notes__", []))


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """An empty current directory, a source root beside it and a file outside both."""
    cwd = tmp_path / "cwd"
    root = tmp_path / "root"
    cwd.mkdir()
    root.mkdir()
    (tmp_path / "outside.py").write_text("SECRET = 1\n")
    monkeypatch.chdir(cwd)
    return tmp_path


def test_parse_ranking_golden():
    g = graph(
        "CREATE (:Function {id: 'm::parse', title: 'parse'}), "
        "(:Class {id: 'm::Parser', title: 'Parser'}), "
        f"(:Function {{id: 'm::long', title: '{LONG_TITLE}'}})")
    assert len(LONG_TITLE.encode()) == 46
    assert g.explore("parse", include_source=False) == (
        "## Query\n\n`parse`\n\n## Entry points (3)\n\n"
        "1. **Function `m::parse`** — `(unknown):0-0`\n"
        "2. **Class `m::Parser`** — `(unknown):0-0`\n"
        "3. **Function `m::long`** — `(unknown):0-0`\n"
        "\n")


@pytest.mark.parametrize("query, max_entities, expected", [
    ("   \t\u3000 ", 10, "## Query\n\n_empty query_\n"),
    ("", 10, "## Query\n\n_empty query_\n"),
    # Nothing matches, or nothing may be shown: the no-match document, trimmed query inside.
    ("  zzz ", 10,
     "## Query\n\n`zzz`\n\n_No matching Function/Class/Interface nodes in this graph._\n"),
    ("parse", 0,
     "## Query\n\n`parse`\n\n_No matching Function/Class/Interface nodes in this graph._\n"),
])
def test_documents_without_entries(query, max_entities, expected):
    g = graph("CREATE (:Function {id: 'm::parse', title: 'parse'})")
    assert g.explore(query, max_entities=max_entities) == expected


def entry_names(text):
    lines = text.split("## Entry points")[1].split("\n\n")[1].splitlines()
    return [ln.split("`")[1] for ln in lines if ln[0].isdigit()]


@pytest.mark.parametrize("nodes, query, expected", [
    # Matched through the docstring alone (5) or the signature alone (10): still entry points,
    # signature first. Lower-casing is the full mapping on both sides.
    ("(:Function {id: 'doc', title: 'x', docstring: 'Loads the CONFIG'}), "
     "(:Function {id: 'sig', title: 'y', signature: 'fn y(c: Config)'})",
     "config", ["sig", "doc"]),
    ("(:Function {id: 'de', title: 'STRAẞE'})", "straße", ["de"]),
    # Equal scores order by qualified name in byte order: capitals first.
    ("(:Function {id: 'b::run', title: 'run'}), (:Function {id: 'B::run', title: 'run'}), "
     "(:Function {id: 'a::run', title: 'run'})", "run", ["B::run", "a::run", "b::run"]),
    # The title score beats the signature and docstring bonuses of a weaker title.
    ("(:Function {id: 'long', title: 'run_everything_in_the_whole_code_base_now', "
     " signature: 'run', docstring: 'run'}), (:Function {id: 'short', title: 'run_all'})",
     "run", ["long", "short"]),
    # The query is one string, not words; Module and Constant nodes are never ranked.
    ("(:Function {id: 'f', title: 'parse file'}), (:Function {id: 'g', title: 'file parse'}), "
     "(:Module {id: 'mod', title: 'parse file'}), (:Constant {id: 'k', title: 'parse file'})",
     "parse file", ["f"]),
    # All eight listed types are scanned.
    ("(:Struct {id: 's', title: 'cfg'}), (:Mixin {id: 'mx', title: 'cfg'}), "
     "(:Interface {id: 'i', title: 'cfg'}), (:Trait {id: 't', title: 'cfg'}), "
     "(:Protocol {id: 'p', title: 'cfg'}), (:Enum {id: 'e', title: 'cfg'}), "
     "(:Widget {id: 'w', title: 'cfg'})", "cfg", ["e", "i", "mx", "p", "s", "t"]),
])
def test_ranking(nodes, query, expected):
    g = graph("CREATE " + nodes)
    assert entry_names(g.explore(query, include_source=False)) == expected


def test_max_entities_cuts_the_ranked_list():
    g = graph("UNWIND range(1, 15) AS i CREATE (:Function {id: 'f' + toString(i), title: 'run'})")
    text = g.explore("run", include_source=False)
    assert "## Entry points (10)" in text
    assert len(entry_names(text)) == 10
    assert len(entry_names(g.explore("run", max_entities=3, include_source=False))) == 3


def test_entry_line_fields_and_signature_cut():
    long_sig = "a" + "é" * 150  # 301 bytes; byte 200 falls inside a character
    g = graph()
    g.cypher("CREATE (:Function {id: 'x::f', title: 'f', file_path: 'src/f.rs', "
             "line_number: 3, end_line: 9, signature: $s}), "
             "(:Function {id: 'x::g', title: 'fg', file_path: 7, line_number: 2.0, "
             "signature: ''})", params={"s": long_sig})
    assert g.explore("f", include_source=False).split("## Entry points (2)\n\n")[1] == (
        "1. **Function `x::f`** — `src/f.rs:3-9`\n"
        "   signature: `a" + "é" * 99 + "…`\n"
        "2. **Function `x::g`** — `7:0-0`\n"
        "\n")


CALL_GRAPH = (
    "CREATE (p:Function {id: 'app::parse', title: 'parse'}), "
    "(h:Function {id: 'app::helper', title: 'helper', file_path: 'h.py', line_number: 4, "
    " end_line: 6}), "
    "(c:Class {id: 'app::Caller', title: 'Caller'}), "
    "(m:Module {id: 'app', title: 'app'}), "
    "(k:Constant {id: 'app::LIMIT', title: 'LIMIT'}), "
    "(far:Function {id: 'lib::far', title: 'far'}), "
    "(side:Function {id: 'lib::side', title: 'side'}), "
    "(p)-[:CALLS]->(h), (c)-[:HAS_METHOD]->(p), (m)-[:DEFINES]->(p), (p)-[:REFERENCES_FN]->(k), "
    "(m)-[:DEFINES]->(far), (p)-[:IMPLEMENTS]->(side), (side)-[:CALLS]->(p)")


@pytest.mark.parametrize("max_depth, expected", [
    (0, None),
    # Both directions; the module and the constant are walked but not listed; IMPLEMENTS is not
    # followed, whereas side's own CALLS towards parse is.
    (1, ["Class `app::Caller` — `(unknown):0-0`", "Function `app::helper` — `h.py:4-6`",
         "Function `lib::side` — `(unknown):0-0`"]),
    # Through the module (not listed) to what it defines.
    (2, ["Class `app::Caller` — `(unknown):0-0`", "Function `app::helper` — `h.py:4-6`",
         "Function `lib::far` — `(unknown):0-0`", "Function `lib::side` — `(unknown):0-0`"]),
])
def test_related_walk(max_depth, expected):
    text = graph(CALL_GRAPH).explore("parse", max_depth=max_depth, include_source=False)
    if expected is None:
        assert "## Related" not in text
        return
    related = text.split("## Related (")[1]
    assert related.startswith(f"{len(expected)})\n\n")
    assert related == f"{len(expected)})\n\n" + "".join(f"- {e}\n" for e in expected) + "\n"


def test_walk_that_finds_no_listed_type_gives_no_related_section():
    g = graph("CREATE (p:Function {id: 'p', title: 'parse'}), (m:Module {id: 'm', title: 'm'}), "
              "(o:Function {id: 'o', title: 'other'}), "
              "(m)-[:DEFINES]->(p), (p)-[:LINKS]->(o), (o)-[:LINKS]->(p)")
    assert "## Related" not in g.explore("parse", max_depth=1, include_source=False)


def test_source_slices_golden(workdir):
    root = workdir / "root"
    (root / "a.py").write_text("def parse():\n    return 1\n\n\nclass Other:\n    pass\n")
    lines = "".join(f"line {i}\r\n" for i in range(1, 41))
    (root / "b.py").write_text(lines, newline="")
    g = graph(
        "CREATE (:Function {id: 'a::parse', title: 'parse', file_path: 'a.py', line_number: 1, "
        " end_line: 2}), "
        "(:Function {id: 'b::parse_head', title: 'parse_head', file_path: 'b.py', "
        " line_number: 10, end_line: 20}), "
        "(:Function {id: 'b::parse_tail', title: 'parse_tail', file_path: 'b.py', "
        " line_number: 21, end_line: 22}), "
        "(:Function {id: 'b::parse_gone', title: 'parse_gone', file_path: 'b.py', "
        " line_number: 90, end_line: 95}), "
        "(:Function {id: 'c::parse_x', title: 'parse_x', file_path: 'c.py', line_number: 1, "
        " end_line: 1})")
    text = g.explore("parse", source_roots=[str(root)])
    assert "\r" not in text
    b_lines = "".join(f"{i:>5}  line {i}\n" for i in range(10, 23))
    assert text.split("## Source\n\n")[1] == (
        "### `a.py`\n\n<!-- parse -->\n```\n    1  def parse():\n    2      return 1\n```\n\n"
        # Ranges 10-20 and 21-22 touch: one slice naming both, in start order; the slice past
        # the file's end is left out.
        "### `b.py`\n\n<!-- parse_head, parse_tail -->\n```\n" + b_lines + "```\n\n"
        "### `c.py`\n_could not read source_\n\n")


def test_source_section_without_usable_locations(workdir):
    g = graph("CREATE (:Function {id: 'f', title: 'parse', file_path: 'a.py', line_number: 0, "
              "end_line: 3}), (:Function {id: 'g', title: 'parse2', file_path: 'a.py', "
              "line_number: 5, end_line: 4}), (:Function {id: 'h', title: 'parse3', "
              "line_number: 1, end_line: 2})")
    assert g.explore("parse").endswith("\n\n## Source\n\n")


def test_relative_path_from_current_directory_then_roots(workdir):
    (workdir / "cwd" / "a.py").write_text("from_cwd\n")
    (workdir / "root" / "a.py").write_text("from_root\n")
    (workdir / "root" / "only.py").write_text("only_root\n")
    g = graph("CREATE (:Function {id: 'a', title: 'parse', file_path: 'a.py', line_number: 1, "
              "end_line: 1}), (:Function {id: 'b', title: 'parse2', file_path: 'only.py', "
              "line_number: 1, end_line: 1})")
    text = g.explore("parse", source_roots=[str(workdir / "nope"), str(workdir / "root")])
    assert "    1  from_cwd\n" in text
    assert "    1  only_root\n" in text
    assert "from_root" not in text


@pytest.mark.parametrize("stored", [
    "/etc/passwd",
    "../outside.py",
    "../../outside.py",
    "link.py",       # a link inside the root leading out of it
    "linkdir/x.py",  # a linked directory leading out
    "sub/../../outside.py",
])
def test_paths_leading_out_are_not_read(workdir, stored):
    root = workdir / "root"
    os.symlink(workdir / "outside.py", root / "link.py")
    (workdir / "elsewhere").mkdir()
    (workdir / "elsewhere" / "x.py").write_text("SECRET = 2\n")
    os.symlink(workdir / "elsewhere", root / "linkdir")
    (root / "sub").mkdir()
    g = graph()
    g.cypher("CREATE (:Function {id: 'f', title: 'parse', file_path: $p, line_number: 1, "
             "end_line: 50})", params={"p": stored})
    text = g.explore("parse", source_roots=[str(root)])
    assert text.endswith(f"## Source\n\n### `{stored}`\n_could not read source_\n\n")
    assert "SECRET" not in text


def test_paths_inside_a_root_are_read(workdir):
    root = workdir / "root"
    (root / "pkg").mkdir()
    (root / "pkg" / "m.py").write_text("inside = True\n")
    os.symlink(root / "pkg" / "m.py", root / "alias.py")  # a link that stays inside
    g = graph()
    for i, stored in enumerate([str(root / "pkg" / "m.py"), "pkg/../pkg/m.py", "alias.py"]):
        g.cypher("CREATE (:Function {id: $id, title: 'parse' + $id, file_path: $p, "
                 "line_number: 1, end_line: 1})", params={"id": str(i), "p": stored})
    text = g.explore("parse", source_roots=[str(root)])
    assert text.count("    1  inside = True\n") == 3
    assert "could not read" not in text


def test_unreadable_and_non_text_files(workdir):
    root = workdir / "root"
    (root / "bin.py").write_bytes(b"\xff\xfe not utf-8\n")
    os.mkfifo(root / "pipe.py")  # never waited on
    (root / "dir.py").mkdir()
    g = graph("CREATE (:Function {id: 'a', title: 'parse_a', file_path: 'bin.py', line_number: 1, "
              "end_line: 1}), (:Function {id: 'b', title: 'parse_b', file_path: 'pipe.py', "
              "line_number: 1, end_line: 1}), (:Function {id: 'c', title: 'parse_c', "
              "file_path: 'dir.py', line_number: 1, end_line: 1})")
    text = g.explore("parse", source_roots=[str(root)])
    assert text.split("## Source\n\n")[1] == "".join(
        f"### `{p}`\n_could not read source_\n\n" for p in ("bin.py", "dir.py", "pipe.py"))


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads files whatever their mode bits")
def test_file_without_read_permission(workdir):
    secret = workdir / "root" / "locked.py"
    secret.write_text("x = 1\n")
    secret.chmod(0)
    g = graph("CREATE (:Function {id: 'a', title: 'parse', file_path: 'locked.py', "
              "line_number: 1, end_line: 1})")
    assert g.explore("parse", source_roots=[str(workdir / "root")]).endswith(
        "### `locked.py`\n_could not read source_\n\n")


def test_budget_cuts_the_source_section(workdir):
    root = workdir / "root"
    # 2,000 lines of 20 formatted bytes each: the 32768-byte budget is crossed inside.
    (root / "big.py").write_text("".join(f"x{i:011d}\n" for i in range(1, 2001)))
    (root / "z.py").write_text("after\n")
    g = graph("CREATE (:Function {id: 'a', title: 'parse', file_path: 'big.py', line_number: 1, "
              "end_line: 2000}), (:Function {id: 'b', title: 'parse2', file_path: 'z.py', "
              "line_number: 1, end_line: 1})")
    source = g.explore("parse", source_roots=[str(root)]).split("## Source\n\n")[1]
    assert source.endswith("```\n_… truncated …_\n\n")
    assert "z.py" not in source
    shown = [ln for ln in source.splitlines() if ln[:5].strip().isdigit()]
    assert sum(len(ln) + 1 for ln in shown) >= 32768 > sum(len(ln) + 1 for ln in shown[:-1])


@pytest.mark.parametrize("call, param", [
    (lambda g: g.explore(None), "query"),
    (lambda g: g.explore("x", include_source=1), "include_source"),
    (lambda g: g.explore("x", max_entities=-1), "max_entities"),
    (lambda g: g.explore("x", max_depth="2"), "max_depth"),
    (lambda g: g.explore("x", source_roots="src"), "source_roots"),
    (lambda g: g.explore("x", source_roots=[1]), "source_roots"),
])
def test_argument_errors_name_the_parameter(call, param):
    with pytest.raises((TypeError, OverflowError, ValueError)) as info:
        call(graph())
    assert param in notes(info.value)


def test_source_roots_accepts_none_and_sequences(workdir):
    (workdir / "root" / "a.py").write_text("ok\n")
    g = graph("CREATE (:Function {id: 'a', title: 'parse', file_path: 'a.py', line_number: 1, "
              "end_line: 1})")
    assert "could not read" in g.explore("parse", source_roots=None)
    assert g.explore("parse", source_roots=(str(workdir / "root"),)) == g.explore(
        "parse", source_roots=[str(workdir / "root")])


@pytest.mark.parametrize("storage", [{"storage": "mapped"}, "disk"])
def test_other_storage_gives_the_same_digest(workdir, storage):
    (workdir / "root" / "h.py").write_text("a\nb\nc\nd\ne\nf\n")
    if storage == "disk":
        storage = {"storage": "disk", "path": str(workdir / "diskgraph")}
    expected = graph(CALL_GRAPH).explore("parse", source_roots=[str(workdir / "root")])
    assert graph(CALL_GRAPH, **storage).explore(
        "parse", source_roots=[str(workdir / "root")]) == expected
    assert graph(CALL_GRAPH, **storage).explore("helper", max_depth=3) == graph(
        CALL_GRAPH).explore("helper", max_depth=3)


@pytest.mark.parametrize("stored", ["/etc/passwd", "etc/passwd"])
def test_current_directory_at_the_file_system_root_opens_nothing(monkeypatch, stored):
    monkeypatch.chdir("/")
    g = graph()
    g.cypher("CREATE (:Function {id: 'f', title: 'parse', file_path: $p, line_number: 1, "
             "end_line: 5})", params={"p": stored})
    assert g.explore("parse").endswith(f"### `{stored}`\n_could not read source_\n\n")
    # An explicit root of "/" is the caller's own choice.
    assert "could not read" not in g.explore("parse", source_roots=["/"])
