"""Markdown vaults built into graphs: the walk, front matter, the note reader, the vault-wide pass,
hubs and edges, and okf.build / okf.validate / okf.source, over small vaults in tmp_path."""

import json
import os
import struct

import pytest

from tovlex import _tovlex_okf as okf

from test_vault_reports import EMPTY_VAULT_TEXT


def vault(root, files):
    """Writes {relative path: text or bytes} under root and returns root as str."""
    for rel, content in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content, encoding="utf-8", newline="")
    return str(root)


def rows(g, query):
    return g.cypher(query).to_list()


def node_ids(g):
    """The ids of every node but the Folders the vault's folders give."""
    return sorted(r["id"] for r in rows(g, "MATCH (n) WHERE NOT n:Folder RETURN n.id AS id"))


def metadata_head(g):
    data = g.to_bytes()
    (length,) = struct.unpack_from("<I", data, 9)
    return json.loads(data[13:13 + length].decode())


# ---- entry points and their failures ------------------------------------------------------

def test_an_empty_vault_reports_every_count_as_nothing(tmp_path):
    report = okf.validate(str(tmp_path))
    assert str(report) == EMPTY_VAULT_TEXT
    assert report.ok
    g = okf.build(tmp_path)  # a path-like object is a path
    assert node_ids(g) == []


@pytest.mark.parametrize("call", [okf.build, okf.validate])
def test_a_root_that_is_missing_or_a_file_fails(tmp_path, call):
    missing = str(tmp_path / "nope")
    with pytest.raises(RuntimeError) as err:
        call(missing)
    assert str(err.value) == f"OKF bundle path does not exist: {missing}"
    file = tmp_path / "f.md"
    file.write_text("x")
    with pytest.raises(RuntimeError) as err:
        call(str(file))
    assert str(err.value) == f"OKF bundle path is not a directory: {file}"


def test_source_returns_the_body_without_front_matter(tmp_path):
    root = vault(tmp_path, {"n.md": "---\r\nid: a\r\n---\r\nOne\r\nTwo\r\n",
                            "plain.md": "no block\n", "bad.md": b"\xff\xfe"})
    assert okf.source(os.path.join(root, "n.md")) == "One\nTwo"
    assert okf.source(tmp_path / "plain.md") == "no block\n"
    with pytest.raises(RuntimeError) as err:
        okf.source(str(tmp_path / "gone.md"))
    assert str(err.value).startswith(f"reading {tmp_path / 'gone.md'}: ")
    with pytest.raises(RuntimeError, match="^reading .*bad.md: "):
        okf.source(str(tmp_path / "bad.md"))


@pytest.mark.parametrize("kwargs, param", [
    ({"respect_skip": None}, "respect_skip"),
    ({"skip_dirs": "wip"}, "skip_dirs"),
    ({"skip_dirs": [1]}, "skip_dirs"),
    ({"require_frontmatter": 1}, "require_frontmatter"),
    ({"with_body": "yes"}, "with_body"),
    ({"dialect": 3}, "dialect"),
])
def test_bad_options_raise_type_error_naming_the_parameter(tmp_path, kwargs, param):
    for call in (okf.build, okf.validate):
        with pytest.raises(TypeError) as err:
            call(str(tmp_path), **kwargs)
        assert param in str(err.value) + " ".join(getattr(err.value, "__notes__", []))
    with pytest.raises(TypeError) as err:
        okf.validate(str(tmp_path), strict=None)
    assert "strict" in str(err.value) + " ".join(getattr(err.value, "__notes__", []))
    with pytest.raises(TypeError):
        okf.build(3)


def test_validate_reads_obsidian_and_build_reads_okf_by_default(tmp_path):
    # Under okf a note needs front matter; under obsidian it does not.
    root = vault(tmp_path, {"loose.md": "just text\n"})
    assert okf.validate(root).counts["concepts"] == 1
    assert okf.validate(root, dialect="okf").counts["concepts"] == 0
    assert node_ids(okf.build(root)) == []
    assert node_ids(okf.build(root, dialect="OBSIDIAN")) == ["loose"]
    assert okf.validate(root, dialect="okf", require_frontmatter=False).counts["concepts"] == 1


@pytest.mark.parametrize("call", ["build", "validate", "open", "fingerprint"])
@pytest.mark.parametrize("name", ["obsidain", "markdown", "", " okf"])
def test_a_name_that_is_no_dialect_is_refused_naming_it_and_the_dialects(tmp_path, call, name):
    # A misspelt dialect used to build the directory as okf without a word.
    root = vault(tmp_path / "v", {"loose.md": "just text\n"})
    with pytest.raises(ValueError) as err:
        getattr(okf, call)(root, dialect=name)
    assert str(err.value) == (f"dialect '{name}' is not a vault dialect; use 'okf', 'loose' or "
                              "'obsidian'")
    assert not (tmp_path / "v" / ".tovlex").exists()


def test_strict_fails_a_report_that_only_has_warnings(tmp_path):
    root = vault(tmp_path, {"p1.md": "---\nid: Alpha\n---\n", "p2.md": "---\nid: alpha\n---\n"})
    relaxed = okf.validate(root)
    strict = okf.validate(root, strict=True)
    assert relaxed.errors == strict.errors == []
    assert relaxed.warnings == strict.warnings == [
        "case-insensitive id collision: `Alpha` (p1.md), `alpha` (p2.md)"]
    assert relaxed.ok and not strict.ok
    assert str(relaxed) == str(strict)


# ---- okf: hubs, properties, edges ---------------------------------------------------------

def test_okf_tags_become_one_hub_node_and_one_edge(tmp_path):
    root = vault(tmp_path, {"a.md": "---\ntags: [x, x]\nlist: [a, b]\nday: 2024-01-01\n---\n"})
    report = okf.validate(root, dialect="okf")
    assert report.counts["nodes_by_label"] == {"Concept": 1, "Tag": 1}
    assert report.counts["edges_by_type"] == {"TAGGED": 1}
    assert "nodes: Concept 1, Tag 1\nedges: TAGGED 1\n" in str(report)
    g = okf.build(root)
    assert rows(g, "MATCH (t:Tag) RETURN t.id AS id, t.title AS title") == [
        {"id": "x", "title": "x"}]
    assert rows(g, "MATCH (:Concept)-[r:TAGGED]->(:Tag) RETURN count(r) AS n") == [{"n": 1}]
    [note] = rows(g, "MATCH (n:Concept) RETURN n.list AS list, n.tags AS tags, n.day AS day, "
                     "n.file_path AS path, n.title AS title")
    # Lists are compact JSON text, and a date-like text stays text.
    assert note == {"list": '["a","b"]', "tags": '["x","x"]', "day": "2024-01-01",
                    "path": "a.md", "title": "a"}
    assert rows(g, "MATCH (n:Concept) RETURN n.day STARTS WITH '2024' AS text") == [{"text": True}]


def test_obsidian_keeps_collections_and_reads_dates(tmp_path):
    root = vault(tmp_path, {"a.md": "---\ntags: [x]\nlist: [a, b]\nday: 2024-01-01\n"
                                    "bad: 2024-13-01\ncssclasses: wide\n---\nBody\n"})
    g = okf.build(root, dialect="obsidian")
    [note] = rows(g, "MATCH (n:Note) RETURN n.list AS list, n.day AS day, n.bad AS bad, "
                     "n.body AS body, n.cssclasses AS css")
    assert note["list"] == ["a", "b"]
    assert rows(g, "MATCH (n:Note) RETURN n.day STARTS WITH '2024' AS text, n.day.year AS y") == [
        {"text": False, "y": 2024}]  # a date, not text
    assert note["bad"] == "2024-13-01"
    assert note["body"] == "Body"
    assert note["css"] is None


def test_case_insensitive_hubs_take_the_most_written_form(tmp_path):
    root = vault(tmp_path, {"a.md": "---\ntags: [Graph]\n---\n",
                            "b.md": "---\ntags: [graph]\n---\n",
                            "c.md": "---\ntags: [Graph]\n---\n",
                            "d.md": "---\ntags: [Zeta, zeta]\n---\n"})
    g = okf.build(root, dialect="obsidian")
    assert rows(g, "MATCH (t:Tag) RETURN t.id AS id, t.title AS title ORDER BY id") == [
        {"id": "graph", "title": "Graph"}, {"id": "zeta", "title": "Zeta"}]
    assert okf.validate(root).counts["edges_by_type"] == {"TAGGED": 4}


def test_notes_are_grouped_by_label_and_columns_span_the_label(tmp_path):
    root = vault(tmp_path, {
        "b.md": "---\ntype: Beta\nonly_b: 1\n---\n",
        "a.md": "---\ntype: Alpha\n---\n",
        "a2.md": "---\ntype: Alpha\nextra: yes\n---\n# Heading title\n",
        "m.md": "---\nmetadata:\n  type: Org\nname: Named\n---\n",
        "t.md": "---\ntitle: Given\ntype: ''\n---\n",
    })
    report = okf.validate(root, dialect="okf")
    assert report.counts["nodes_by_label"] == {"Alpha": 2, "Beta": 1, "Concept": 1, "Org": 1}
    g = okf.build(root)
    assert rows(g, "MATCH (n:Alpha) RETURN n.id AS id, n.extra AS extra, n.title AS title "
                   "ORDER BY id") == [{"id": "a", "extra": None, "title": "a"},
                                      {"id": "a2", "extra": "yes", "title": "Heading title"}]
    assert rows(g, "MATCH (n:Org) RETURN n.title AS t") == [{"t": "Named"}]
    [given] = rows(g, "MATCH (n:Concept) RETURN n.title AS t, properties(n) AS p")
    assert given["t"] == "Given"
    assert sorted(given["p"]) == ["concept_id", "file_path", "id", "title", "type"]
    assert given["p"]["type"] == "Concept"  # the empty `type:` is no label and no property


def test_a_key_that_names_a_node_field_is_left_out_with_a_warning(tmp_path):
    root = vault(tmp_path, {"a.md": "---\nid: 9\nconcept_id: x\nfile_path: y\n---\n",
                            "b.md": "---\nid: b\n---\n"})
    report = okf.validate(root, dialect="okf")
    assert report.warnings == [
        f"a.md: front-matter key `{key}` names a field every note node already has; it was left "
        "out" for key in ("concept_id", "file_path", "id")]
    g = okf.build(root)
    assert rows(g, "MATCH (n) RETURN n.id AS id, n.file_path AS path ORDER BY id") == [
        {"id": "a", "path": "a.md"}, {"id": "b", "path": "b.md"}]


def test_link_valued_keys_become_links_not_properties(tmp_path):
    root = vault(tmp_path, {"a.md": "---\nrelated: '[[Beta]]'\nsee also: ['[[B]]', '[[C|c]]']\n"
                                    "prose: 'see [[Beta]] here'\nempty: []\n'!!': '[[X]]'\n---\n"})
    g = okf.build(root)
    [note] = rows(g, "MATCH (n:Concept {id: 'a'}) RETURN properties(n) AS p")
    props = note["p"]
    assert "related" not in props and "see also" not in props and "!!" not in props
    assert props["prose"] == "see [[Beta]] here"
    assert props["empty"] == "[]"


# ---- the note reader's findings -------------------------------------------------------------

@pytest.mark.parametrize("files, dialect, errors", [
    ({"x.md": "---\ntags: [a, b\n---\n"}, "okf", ["x.md: invalid YAML in frontmatter: "]),
    ({"x.md": "---\n- a\n- b\n---\n"}, "okf", ["x.md: frontmatter must be a YAML mapping"]),
    ({"x.md": "---\nkg_skip: 'true'\ntags: one\nid: 4\n---\n"}, "obsidian", [
        "x.md: reserved key `id:` must be a string, not Int64",
        "x.md: reserved key `tags:` must be a list, not String",
        "x.md: reserved key `kg_skip:` must be a boolean, not String"]),
    ({"a/n.md": "---\nparent: '[[../../x]]'\n---\n", "b/m.md": "---\nparent: '[[~/x]]'\n---\n"},
     "obsidian", ["b/m.md: `~/x` is an absolute filesystem path",  # notes go in id order
                  "a/n.md: `../../x` escapes the vault root"]),
    ({"x.md": b"---\nid: a\n---\n\xff\n"}, "okf", ["x.md: reading "]),
])
def test_problems_inside_notes_are_findings(tmp_path, files, dialect, errors):
    root = vault(tmp_path, files)
    report = okf.validate(root, dialect=dialect)
    assert len(report.errors) == len(errors)
    for got, want in zip(report.errors, errors):
        assert got.startswith(want), got
    assert not report.ok
    okf.build(root, dialect=dialect)  # the build still succeeds


def test_an_unreadable_note_is_an_error_that_names_it(tmp_path):
    root = vault(tmp_path, {"x.md": b"---\nid: a\n---\n\xff\n", "y.md": "---\n---\n"})
    report = okf.validate(root, dialect="okf")
    assert report.errors == [
        f"x.md: reading {tmp_path / 'x.md'}: stream did not contain valid UTF-8 (line 4: the "
        "byte FF at byte 1 of the line); save the note as UTF-8"]
    assert report.counts["files_scanned"] == 2 and report.counts["concepts"] == 1


def test_a_broken_front_matter_still_gives_a_note(tmp_path):
    root = vault(tmp_path, {"Projects/x.md": "---\ntype: [\n---\n## Fallback title\n"})
    g = okf.build(root, dialect="obsidian")
    assert rows(g, "MATCH (n) RETURN labels(n)[0] AS l, n.id AS id, n.title AS t ORDER BY l") == [
        {"l": "Folder", "id": "Projects", "t": "Projects"},
        {"l": "Projects", "id": "x", "t": "Fallback title"}]


def test_skip_rules(tmp_path):
    root = vault(tmp_path, {"skip.md": "---\nkg_skip: true\n---\n",
                            "kept.md": "---\nkg_skip: 'true'\n---\n",
                            "empty.md": "---\n---\n", "none.md": "text\n"})
    assert node_ids(okf.build(root)) == ["empty", "kept"]
    assert node_ids(okf.build(root, respect_skip=False)) == ["empty", "kept", "skip"]
    assert node_ids(okf.build(root, require_frontmatter=False)) == ["empty", "kept", "none"]


# ---- ids across the vault -----------------------------------------------------------------

def test_obsidian_stems_that_collide_fall_back_to_their_paths(tmp_path):
    root = vault(tmp_path, {"a/x.md": "", "b/x.md": ""})
    report = okf.validate(root)
    assert report.errors == [
        "id collision: 2 notes resolve to id `x` (a/x.md, b/x.md); each falls back to its "
        "path-relative id"]
    assert node_ids(okf.build(root, dialect="obsidian")) == ["a/x", "b/x"]


def test_collisions_are_swept_until_every_id_is_unique(tmp_path):
    # c.md claims the id a/x, which a/x.md only takes after the first sweep. In the second vault
    # each fallback lands on the next note's id, a chain one sweep longer than three.
    root = vault(tmp_path, {"a/x.md": "", "b/x.md": "", "c.md": "---\nid: a/x\n---\n"})
    report = okf.validate(root)
    assert report.errors == [
        "id collision: 2 notes resolve to id `x` (a/x.md, b/x.md); each falls back to its "
        "path-relative id",
        "id collision: 2 notes resolve to id `a/x` (c.md, a/x.md); each falls back to its "
        "path-relative id"]
    assert node_ids(okf.build(root, dialect="obsidian")) == ["a/x", "b/x", "c"]

    chain = tmp_path / "chain"
    files = {"p/n.md": "", "q/n.md": ""}
    files["r.md"] = "---\nid: p/n\n---\n"
    files["s.md"] = "---\nid: r\n---\n"
    files["t.md"] = "---\nid: s\n---\n"
    root = vault(chain, files)
    assert len(okf.validate(root).errors) == 4
    ids = node_ids(okf.build(root, dialect="obsidian"))
    assert ids == ["p/n", "q/n", "r", "s", "t"]


# ---- the walk -----------------------------------------------------------------------------

def test_the_walk_prunes_and_skips(tmp_path):
    root = vault(tmp_path, {
        ".git/x.md": "---\n---\n", "node_modules/y.md": "---\n---\n", "notes/a.md": "---\n---\n",
        "deep/wip/b.md": "---\n---\n", "archive/old/c.md": "---\n---\n", "old/d.md": "---\n---\n",
        "index.md": "---\n---\n", "log.md": "---\n---\n", "Index.md": "---\n---\n",
        ".hidden.md": "---\n---\n",
    })
    os.symlink(tmp_path / "notes" / "a.md", tmp_path / "link.md")
    outside = tmp_path.parent / (tmp_path.name + "-outside")
    outside.mkdir()
    (outside / "o.md").write_text("---\n---\n")
    os.symlink(outside, tmp_path / "linked_dir")
    g = okf.build(root, skip_dirs=["wip", "/archive/old/"])
    assert node_ids(g) == [".hidden", "Index", "notes/a", "old/d"]
    assert okf.validate(root, dialect="okf", skip_dirs=["wip"]).counts["files_scanned"] == 5
    # Under obsidian index.md and log.md are notes too.
    assert "index" in node_ids(okf.build(root, dialect="obsidian", skip_dirs=["wip", "archive"]))


def test_a_folder_name_that_is_not_utf8_skips_its_notes_with_a_warning(tmp_path):
    bad = os.path.join(os.fsencode(tmp_path), b"\xff")
    os.mkdir(bad)
    with open(os.path.join(bad, b"note.md"), "w") as fh:
        fh.write("---\n---\n")
    (tmp_path / "note.md").write_text("---\n---\n")
    report = okf.validate(str(tmp_path), dialect="okf")
    assert report.counts["concepts"] == 1
    assert report.warnings == [
        "`\ufffd/note.md` was skipped: its path is not valid UTF-8, so it has no faithful "
        "vault path"]


# ---- determinism and provenance -------------------------------------------------------------

def test_two_builds_give_the_same_report_and_graph(tmp_path):
    files = {f"n{i}.md": f"---\ntags: [t{i % 3}, shared]\nv: {i}\n---\n" for i in range(40)}
    files["a/x.md"] = ""
    files["b/x.md"] = ""
    root = vault(tmp_path, files)
    for dialect in ("okf", "obsidian"):
        first, second = (okf.validate(root, dialect=dialect) for _ in range(2))
        assert str(first) == str(second)
        g1, g2 = (okf.build(root, dialect=dialect) for _ in range(2))
        q = "MATCH (n)-[r]->(m) RETURN n.id AS a, type(r) AS t, m.id AS b ORDER BY a, t, b"
        assert rows(g1, q) == rows(g2, q)


def test_a_built_graph_carries_its_provenance(tmp_path):
    root = vault(tmp_path, {"n.md": "---\n---\n"})
    head = metadata_head(okf.build(root, skip_dirs=["z", "a"], with_body=True))
    assert head["source_root"] == os.path.realpath(root)
    assert head["source_dialect"] == "okf"
    assert head["source_build_version"] == "0.18.1"
    assert head["source_options"] == (
        "require_frontmatter=true;respect_skip=true;with_body=true;skip_dirs=a,z")


# ---- labels the build gives its own nodes -----------------------------------------------------

def reserved(what):
    return (f"the label `{what[0]}` is the one the build gives {what[1]}, so the note was left "
            "out; give it a label of its own (a `type:` in its front matter, or another folder)")


@pytest.mark.parametrize("files, note, what", [
    # a note in a folder named after the pictures' label, beside a note that embeds a picture
    ({"Image/gallery.md": "Pictures I like.\n", "n.md": "![[logo.png]]\n", "logo.png": b"\x89PNG"},
     "Image/gallery.md", ("Image", "the pictures notes embed")),
    ({"Attachment/a.md": "x\n", "n.md": "![[doc.pdf]]\n", "doc.pdf": b"%PDF"},
     "Attachment/a.md", ("Attachment", "the files notes embed")),
    # a note of the tags' label whose id is a tag's: it must not become that tag
    ({"Tag/python.md": "---\ntitle: The Python Language\n---\n", "n.md": "Uses #python.\n"},
     "Tag/python.md", ("Tag", "the `tags` values of the notes")),
    ({"docs.md": "---\ntype: Folder\ntitle: Documents\n---\n", "docs/a.md": "x\n"},
     "docs.md", ("Folder", "the vault's folders")),
    ({"s.md": "---\ntype: TovlexSkill\n---\nNot a skill.\n"},
     "s.md", ("TovlexSkill", "the graph's own skills")),
    ({"s.md": "---\ntype: TovlexRecipe\n---\n"}, "s.md", ("TovlexRecipe", "the graph's own recipes")),
    ({"w.md": "---\ntype: Source\n---\n", "n.md": "[site](https://example.com)\n"},
     "w.md", ("Source", "the web addresses notes link to")),
    ({".tovlex/vault.yaml": "tovlex_vault: 1\ntag_labels: {'intent/*': {label: Intent, "
                            "edge: HAS_INTENT}}\n",
      "i.md": "---\ntype: Intent\n---\n", "n.md": "---\ntags: [intent/buy]\n---\n"},
     "i.md", ("Intent", "the tags the `tag_labels` rule `intent/*` takes")),
    # a note typed as a derived section, with a derived section's id: it must not merge into it
    ({".tovlex/vault.yaml": "tovlex_vault: 1\nstructure: {sections: {}}\n",
      "sec.md": "---\ntype: Section\nid: g#A\ntitle: user section\nsecret: keepme\n---\n",
      "g.md": "# A\n\n## B\n"},
     "sec.md", ("Section", "the sections of note bodies")),
    ({".tovlex/vault.yaml": "tovlex_vault: 1\nstructure: {chunks: {label: Piece}}\n",
      "p.md": "---\ntype: Piece\n---\n", "n.md": "Some text.\n"},
     "p.md", ("Piece", "the chunks of note bodies")),
    ({".tovlex/vault.yaml": "tovlex_vault: 1\nstructure: {ordered_lists: {}}\n",
      "p.md": "---\ntype: Procedure\n---\n", "n.md": "1. one\n2. two\n"},
     "p.md", ("Procedure", "the ordered lists of note bodies")),
])
def test_a_note_with_a_label_the_build_keeps_for_itself_is_refused_by_name(tmp_path, files, note,
                                                                           what):
    root = vault(tmp_path, files)
    report = okf.validate(root)
    assert report.errors == [f"{note}: {reserved(what)}"]
    # The rest of the vault still builds, and the report counts what the graph holds.
    g = okf.build(root, dialect="obsidian")
    held = {r["label"]: r["n"] for r in rows(
        g, "MATCH (n) RETURN labels(n)[0] AS label, count(*) AS n")}
    assert report.counts["nodes_by_label"] == held
    assert note not in [r["path"] for r in rows(g, "MATCH (n) RETURN n.file_path AS path")]
    assert g.list_skills() == [] and g.list_recipes() == []


def test_callouts_that_share_the_notes_own_label_refuse_no_note(tmp_path):
    # Callouts are "Note" unless renamed, the label every note of the dialect gets by default.
    root = vault(tmp_path, {".tovlex/vault.yaml": "tovlex_vault: 1\nstructure: {callouts: {}}\n",
                            "a.md": "> [!tip] Try it\n> out.\n", "b.md": "---\ntype: Note\n---\n"})
    assert okf.validate(root, dialect="obsidian").errors == []
    g = okf.build(root, dialect="obsidian")
    assert sorted(r["p"] for r in rows(g, "MATCH (n:Note) WHERE n.file_path IS NOT NULL "
                                          "RETURN n.file_path AS p")) == ["a.md", "b.md"]


def test_the_tag_and_folder_keep_their_own_titles_beside_a_refused_note(tmp_path):
    root = vault(tmp_path, {"Tag/python.md": "---\ntitle: The Python Language\n---\n",
                            "n.md": "Uses #python.\n",
                            "docs.md": "---\ntype: Folder\ntitle: Documents\n---\n",
                            "docs/a.md": "x\n"})
    g = okf.build(root, dialect="obsidian")
    assert rows(g, "MATCH (t:Tag) RETURN t.id AS id, t.title AS title") == [
        {"id": "python", "title": "python"}]
    assert rows(g, "MATCH (f:Folder) RETURN f.id AS id, f.title AS title ORDER BY id") == [
        {"id": "docs", "title": "docs"}]
    assert g.list_skills() == []
    # the vault is served: opening it through its cache builds it
    assert rows(okf.open(root, dialect="obsidian"), "MATCH (n:Note) RETURN n.id AS id") == [
        {"id": "n"}]


# ---- notes that would be lost without a word ---------------------------------------------------

BOM = "\ufeff"
LEFT_OUT_BOM = ("a.md: starts with a UTF-8 byte-order mark, so its `---` block is not read as "
                "front matter and the note was left out; save the file as UTF-8 without the mark")
READ_AS_BODY = ("a.md: starts with a UTF-8 byte-order mark, so its `---` block was read as body "
                "text, not as front matter; save the file as UTF-8 without the mark")

UNCLOSED_READ = ("a.md: opens a front matter block with `---` that no line `---` closes, so the "
                 "whole file was read as body text; end the block with a line of `---`")
UNCLOSED_LEFT_OUT = ("a.md: opens a front matter block with `---` that no line `---` closes, so "
                     "the note was left out; end the block with a line of `---`")


def no_frontmatter(count, first):
    return (f"{count} note file(s) have no front matter and were left out (first: {first}): the "
            "build requires it (`require_frontmatter`, which the okf dialect turns on); give each "
            "note a `---` front matter block, or build with require_frontmatter=False or the "
            "obsidian dialect")


OKF, OBSIDIAN = {"dialect": "okf"}, {"dialect": "obsidian"}


@pytest.mark.parametrize("files, options, concepts, warnings", [
    ({"b.md": "plain\n", "a/c.md": "text\n"}, OKF, 0, [no_frontmatter(2, "a/c.md")]),
    ({"b.md": "plain\n", "n.md": "---\nid: n\n---\n"}, OKF, 1, [no_frontmatter(1, "b.md")]),
    ({"a.md": "plain\n"}, {**OBSIDIAN, "require_frontmatter": True}, 0,
     [no_frontmatter(1, "a.md")]),
    ({"a.md": BOM + "---\nid: a\n---\nbody\n"}, OKF, 0, [LEFT_OUT_BOM]),
    ({"a.md": BOM + "---\ntitle: T\n---\nbody\n"}, OBSIDIAN, 1, [READ_AS_BODY]),
    # a mark before text that holds no front matter changes nothing
    ({"a.md": BOM + "just text\n"}, OBSIDIAN, 1, []),
    ({"a.md": "plain\n"}, OBSIDIAN, 1, []),
    # a block opened and never closed
    ({"a.md": "---\ntitle: unterminated\nbody without end\n"}, OBSIDIAN, 1, [UNCLOSED_READ]),
    ({"a.md": "---\nid: a\nbody\n"}, OKF, 0, [UNCLOSED_LEFT_OUT]),
    ({"a.md": "---\n"}, OBSIDIAN, 1, [UNCLOSED_READ]),
])
def test_notes_whose_front_matter_is_missing_or_hidden_are_named(tmp_path, files, options,
                                                                 concepts, warnings):
    report = okf.validate(vault(tmp_path, files), **options)
    assert (report.counts["concepts"], report.errors, report.warnings) == (concepts, [], warnings)


# ---- paths as the file system names them ------------------------------------------------------

def test_a_folder_name_that_is_not_utf8_is_reached_as_os_fsdecode_gives_it(tmp_path):
    raw = os.path.join(os.fsencode(str(tmp_path)), b"nonutf\xff")
    try:
        os.mkdir(raw)
    except OSError as e:  # the machine's file system takes no such name
        pytest.skip(f"the file system refuses a name that is not UTF-8: {e}")
    with open(os.path.join(raw, b"n.md"), "w") as f:
        f.write("---\ntitle: N\n---\n")
    name = os.fsdecode(raw)
    for given in (name, raw):
        assert rows(okf.build(given), "MATCH (n) RETURN n.title AS t") == [{"t": "N"}]
        assert okf.validate(given, dialect="okf").counts["concepts"] == 1
        assert okf.fingerprint(given) == okf.fingerprint(raw)
        assert okf.source(os.path.join(given, "n.md" if given is name else b"n.md")) == ""
        assert rows(okf.open(given, cache=False), "MATCH (n) RETURN n.title AS t") == [{"t": "N"}]
    out = os.path.join(name, "out")
    assert okf.export(okf.build(raw), out, source_root=name).ok
    assert os.listdir(os.path.join(raw, b"out", b"Concept")) == [b"n.md"]


def test_the_vault_module_imports_under_its_public_name():
    import tovlex.okf
    from tovlex import okf as public
    assert public is tovlex.okf
    assert public.build is okf.build and public.export is okf.export
    for cls in (public.VaultReport, public.ExportReport):
        assert cls.__module__ == "tovlex.okf"
        assert getattr(tovlex.okf, cls.__name__) is cls


@pytest.mark.parametrize("dialect, q_of_b", [("obsidian", [1, 2]), ("okf", "[1,2]")])
def test_values_of_several_kinds_under_one_key_keep_their_kinds(tmp_path, dialect, q_of_b):
    root = vault(tmp_path / "v", {
        "a.md": "---\nscore: 7\nq: 5\nr: 1.5\n---\n",
        "b.md": "---\nscore: high\nq: [1, 2]\nr: 2\n---\n",
        "c.md": "---\nscore: 8\n---\n",
    })
    # Integers beside floats become floats, and the key is named.
    want = [{"score": 7, "q": 5, "r": 1.5}, {"score": "high", "q": q_of_b, "r": 2.0},
            {"score": 8, "q": None, "r": None}]
    query = ("MATCH (n) WHERE n.score IS NOT NULL RETURN n.score AS score, n.q AS q, n.r AS r "
             "ORDER BY n.file_path")
    g = okf.build(root, dialect=dialect)
    got = rows(g, query)
    assert [[(k, type(v), v) for k, v in r.items()] for r in got] == \
        [[(k, type(v), v) for k, v in r.items()] for r in want]
    label = "Note" if dialect == "obsidian" else "Concept"
    assert okf.validate(root, dialect=dialect).warnings == [
        f"{label}: front-matter key `r` holds integers and floats; the integers are stored as "
        "floats"]
    # An export of the graph builds back to the same values.
    okf.export(g, str(tmp_path / "out"))
    assert rows(okf.build(str(tmp_path / "out"), dialect=dialect), query) == got


@pytest.mark.parametrize("first, second", [("2", "1.5"), ("1.5", "2"), ("2", "high\nx: 1.5")])
@pytest.mark.parametrize("dialect", ["obsidian", "okf"])
def test_integers_beside_floats_are_stored_as_floats_as_the_report_says(tmp_path, dialect, first,
                                                                         second):
    root = vault(tmp_path / "v", {"a.md": f"---\nr: {first}\n---\n",
                                  "b.md": f"---\nr: {second}\n---\n",
                                  "c.md": "---\nr: 0.5\n---\n"})
    got = rows(okf.build(root, dialect=dialect),
               "MATCH (n) WHERE n.r IS NOT NULL RETURN n.r AS r ORDER BY n.file_path")
    numbers = [r["r"] for r in got if not isinstance(r["r"], str)]
    assert [type(v) for v in numbers] == [float] * len(numbers), got
    label = "Note" if dialect == "obsidian" else "Concept"
    assert (f"{label}: front-matter key `r` holds integers and floats; the integers are stored "
            "as floats") in okf.validate(root, dialect=dialect).warnings
