"""Front-matter values a vault build cannot keep as the YAML reader gives them: an integer past
64 bits, a key written twice, a NUL byte. The build keeps the exact text or names what it drops,
and a check of the vault reports what a build only warns about. And the export's side: a value
nested deeper than a build reads is written so that the note still builds."""
import re
import subprocess
import sys
import warnings

import pytest

import tovlex
from tovlex import _tovlex_okf as okf


def vault(tmp_path, frontmatter):
    root = tmp_path / "v"
    root.mkdir()
    (root / "A.md").write_bytes(b"---\n" + frontmatter.encode() + b"\n---\nbody\n")
    return root


def property_of(root, name, finding=None):
    """The property of the built note A; the build names `finding` (the start of the first of
    the values it does not keep as written) in one warning, or says nothing of values."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        g = okf.build(str(root), dialect="obsidian")
    said = [str(w.message) for w in seen]
    if finding is None:
        assert said == []
    else:
        assert len(said) == 1 and said[0].startswith(
            "okf.build: the graph does not hold 1 value(s) or front matter(s) of the notes as the "
            f"files write them (the first: {finding}"), said
    return g.cypher(f"MATCH (n:Note {{concept_id: 'A'}}) RETURN n.`{name}` AS v").to_list()[0]["v"]


BIG = "12345678901234567890"


@pytest.mark.parametrize("frontmatter, name, value, warning", [
    (f"order: {BIG}", "order", BIG, f"`order:` holds the integer {BIG}, which 64 bits do not hold"),
    (f"order: -{BIG}", "order", "-" + BIG, f"`order:` holds the integer -{BIG}"),
    ("mask: 0x1ffffffffffffffffff", "mask", "0x1ffffffffffffffffff", "`mask:` holds the integer"),
    (f"meta:\n  n: {BIG}", "meta.n", BIG, f"`meta.n:` holds the integer {BIG}"),
    (f"ids: [1, {BIG}]", "ids", [1, BIG], f"`ids:` holds the integer {BIG}"),
    # What fits, and what is quoted, is as it was.
    ("order: 9223372036854775807", "order", 9223372036854775807, None),
    (f"order: '{BIG}'", "order", BIG, None),
    ("ratio: 1.5e300", "ratio", 1.5e300, None),
    # Under a number key, read as its text: the value keeps the integer as its text too.
    (f"ids: [{{1: {BIG}}}]", "ids", [{"1": BIG}], f"`ids:` holds the integer {BIG}"),
])
def test_an_integer_past_64_bits_keeps_its_text_with_a_warning(tmp_path, frontmatter, name, value,
                                                               warning):
    root = vault(tmp_path, frontmatter)
    assert property_of(root, name, warning and "A.md: " + warning) == value
    report = okf.validate(str(root))
    assert report.ok, report.errors
    named = [w for w in report.warnings if "64 bits" in w]
    if warning is None:
        assert named == []
    else:
        assert len(named) == 1 and named[0].startswith("A.md: " + warning), report.warnings


@pytest.mark.parametrize("frontmatter, name, value, key", [
    ("status: draft\nstatus: done", "status", "done", "status"),
    ("tags: [a]\ntags: [b]", "tags", ["b"], "tags"),
    ("meta:\n  k: 1\n  k: 2", "meta.k", 2, "meta.k"),
    # Inside the maps of a list, at any depth.
    ("lm:\n  - {k: 1, k: 2}\n  - {k: 3}", "lm", [{"k": 2}, {"k": 3}], "lm.k"),
    ("lm: [{a: {b: 1, b: 2}}]", "lm", [{"a": {"b": 2}}], "lm.a.b"),
    ("meta:\n  l: [[{k: 1, k: 2}]]", "meta.l", [[{"k": 2}]], "meta.l.k"),
])
def test_a_repeated_key_is_a_warning_of_a_build_and_an_error_of_a_check(tmp_path, frontmatter,
                                                                        name, value, key):
    root = vault(tmp_path, frontmatter)
    finding = (f"A.md: the front matter names `{key}:` more than once; only its last value is "
               "kept")
    assert property_of(root, name, finding) == value
    report = okf.validate(str(root))
    assert not report.ok
    assert [e for e in report.errors if e.startswith(finding)] == [report.errors[0]], report.errors
    assert not any(w.startswith(finding) for w in report.warnings)
    # The command line: the build writes its file and warns; the check fails.
    out = subprocess.run([sys.executable, "-m", "tovlex", "okf", "build", str(root), "-o",
                          str(tmp_path / "g.tvx")], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and (tmp_path / "g.tvx").exists(), out
    text = out.stdout + out.stderr
    assert "warnings (1):" in text and finding in text and "errors: none" in text, text
    check = subprocess.run([sys.executable, "-m", "tovlex", "okf", "check", str(root)],
                           capture_output=True, text=True, timeout=60)
    assert check.returncode == 1 and "errors (1):" in check.stdout, check


def test_a_nul_byte_in_the_front_matter_is_refused_naming_the_note(tmp_path):
    root = vault(tmp_path, "id: a-1\ntitle: a\x00b")
    report = okf.validate(str(root))
    assert not report.ok
    assert report.errors == ["A.md: the front matter holds a NUL byte (line 3 of the file), which "
                             "no value keeps; remove it"]
    # Nothing of the front matter is read as something it does not say, and the build says so.
    assert property_of(root, "title", report.errors[0]) == "A"


def cli(*args):
    return subprocess.run([sys.executable, "-m", "tovlex", *args], capture_output=True, text=True,
                          timeout=60)


@pytest.mark.parametrize("frontmatter, section, finding, check_fails", [
    (f"order: {BIG}", "warnings (1):", f"A.md: `order:` holds the integer {BIG}", False),
    ("id: a-1\ntitle: a\x00b", "errors (1):", "A.md: the front matter holds a NUL byte", True),
])
def test_the_command_line_build_and_check_name_what_a_front_matter_cannot_keep(
        tmp_path, frontmatter, section, finding, check_fails):
    root = vault(tmp_path, frontmatter)
    built = cli("okf", "build", str(root), "-o", str(tmp_path / "g.tvx"))
    assert built.returncode == 0 and (tmp_path / "g.tvx").exists(), built
    assert section in built.stderr and finding in built.stderr, built.stderr
    checked = cli("okf", "check", str(root))
    assert checked.returncode == (1 if check_fails else 0), checked
    assert section in checked.stdout and finding in checked.stdout, checked.stdout


# A directive in a body reads its value as YAML too: what that reading cannot keep is named, and
# a text the reader would change (a NUL byte in it) is kept as written.
@pytest.mark.parametrize("directive, name, value, warning", [
    (f"order: {BIG}", "order", BIG,
     f"A.md: `<!-- tovlex order: … -->` holds the integer {BIG}, which 64 bits do not hold"),
    (f"ids: [1, {BIG}]", "ids", [1, BIG], f"A.md: `<!-- tovlex ids: … -->` holds the integer {BIG}"),
    ("pairs: [{a: 1, a: 2}]", "pairs", [{"a": 2}],
     "A.md: `<!-- tovlex pairs: … -->` names `a:` more than once in one map"),
    # Two number keys are two keys, each read as its text, not one written twice.
    ("pairs: [{1: a, 2: b}]", "pairs", [{"1": "a", "2": "b"}], None),
    ("note: a\x00b", "note", "a\x00b", None),
    ("order: 12", "order", 12, None),
])
def test_a_directive_value_names_what_its_reading_cannot_keep(tmp_path, directive, name, value,
                                                              warning):
    root = tmp_path / "v"
    root.mkdir()
    (root / "A.md").write_bytes(f"# A\n<!-- tovlex {directive} -->\n".encode())
    assert property_of(root, name, warning) == value
    report = okf.validate(str(root))
    assert report.errors == []
    named = [w for w in report.warnings if "<!-- tovlex" in w]
    assert [w for w in named if warning is None or not w.startswith(warning)] == [], named
    assert len(named) == (0 if warning is None else 1), named


@pytest.mark.parametrize("declaration, refusal", [
    (b"tovlex_vault: 1\nhubs: [a\x00b]\n", r"the YAML holds a NUL byte \(line 2\)"),
    (b"tovlex_vault: 1\nheading_edges:\n  See also: SEE_ALSO\n  See also: RELATED\n",
     r"names `heading_edges\.See also:` more than once, of which only the last value would be "
     r"kept"),
])
def test_a_vault_declaration_that_cannot_be_kept_as_written_is_refused_naming_it(
        tmp_path, declaration, refusal):
    root = vault(tmp_path, "id: a")
    (root / ".tovlex").mkdir()
    (root / ".tovlex" / "vault.yaml").write_bytes(declaration)
    with pytest.raises(RuntimeError, match=r"vault\.yaml: " + refusal):
        okf.build(str(root), dialect="obsidian")
    checked = cli("okf", "check", str(root))
    assert checked.returncode != 0 and re.search(refusal, checked.stdout + checked.stderr), checked


def nested(depth):
    return "[" * depth + "1" + "]" * depth


# The front-matter reader takes 64 levels of lists and maps, the note's own mapping and the maps
# a dotted key nests under included; the graph holds deeper values.
@pytest.mark.parametrize("key, depth, as_text", [
    ("v", 63, False),
    ("v", 64, True),
    ("v", 120, True),
    ("a.b", 62, False),
    ("a.b", 63, True),
])
def test_an_export_writes_a_value_nested_past_what_a_build_reads_as_json_text(tmp_path, key,
                                                                              depth, as_text):
    g = tovlex.KnowledgeGraph()
    g.cypher(f"CREATE (:P {{id: 'a', title: 'A', keep: 1, `{key}`: {nested(depth)}}})")
    report = okf.export(g, str(tmp_path / "out"))
    assert report.ok, report.refusals
    deep = [w for w in report.warnings if "deeper than a vault build reads" in w]
    checked = okf.validate(str(tmp_path / "out"))
    assert checked.ok, checked.errors
    h = okf.build(str(tmp_path / "out"), dialect="obsidian")
    # The note comes back whole: its id and every other value.
    assert h.cypher("MATCH (n:P) RETURN n.id AS id, n.keep AS k").to_list() == [{"id": "a", "k": 1}]
    if as_text:
        assert deep == [f"the property '{key}' of 1 node(s) of type 'P' (first: 'a') nests lists "
                        "and maps deeper than a vault build reads (64 levels, the note's own "
                        "front matter included), so it is written as its JSON text, which a "
                        "build reads back as a text"], report.warnings
        assert h.cypher(f"MATCH (n:P) RETURN n.`{key}` AS v").to_list() == [{"v": nested(depth)}]
    else:
        assert deep == []
        assert h.cypher(f"MATCH (n:P) RETURN n.`{key}` = {nested(depth)} AS same").to_list() == [
            {"same": True}]


def test_every_python_call_that_builds_a_vault_names_the_values_it_does_not_keep(tmp_path):
    root = vault(tmp_path, f"order: {BIG}")
    finding = f"A.md: `order:` holds the integer {BIG}"

    def said(call):
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            result = call()
        return result, [str(w.message) for w in seen if "as the files write them" in str(w.message)]

    g, [opened] = said(lambda: okf.open(str(root), cache=False, dialect="obsidian"))
    assert opened.startswith("okf.open: the graph does not hold 1 value(s)") and finding in opened
    # An edit of the note: the rebuild reads it again, and says so again.
    (root / "A.md").write_text(f"---\norder: {BIG}\nsize: {BIG}\n---\nbody\n")
    h, [rebuilt] = said(lambda: okf.rebuild_if_changed(g, dialect="obsidian"))
    assert h is not None and rebuilt.startswith(
        "okf.rebuild_if_changed: the graph does not hold 2 value(s)"), rebuilt


def test_the_command_line_export_names_a_value_nested_past_what_a_build_reads(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher(f"CREATE (:P {{id: 'a', title: 'A', keep: 1, deep: {nested(70)}}})")
    g.save(str(tmp_path / "g.tvx"))
    exported = cli("okf", "export", str(tmp_path / "g.tvx"), str(tmp_path / "out"))
    assert exported.returncode == 0, exported
    assert ("warning: the property 'deep' of 1 node(s) of type 'P' (first: 'a') nests lists and "
            "maps deeper than a vault build reads") in exported.stderr, exported.stderr
    built = cli("okf", "build", str(tmp_path / "out"), "-o", str(tmp_path / "h.tvx"))
    assert built.returncode == 0 and "errors: none" in built.stderr, built
    h = tovlex.load(str(tmp_path / "h.tvx"))
    assert h.cypher("MATCH (n:P) RETURN n.id AS id, n.keep AS k, n.deep AS d").to_list() == [
        {"id": "a", "k": 1, "d": nested(70)}]
