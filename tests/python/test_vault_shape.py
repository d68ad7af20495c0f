"""The shape a vault build gives beyond notes and links: Folder nodes and containment, folder
notes, tag-label nodes, and attachment and image nodes, over small vaults in tmp_path."""

import datetime
import os
import struct
import zlib

import pytest

from tovlex import _tovlex_okf as okf

from test_vault_build import rows, vault


N = "---\ntitle: t\n---\n"  # okf and loose read only notes with front matter


def edges(g, *types):
    """(source, type, target) with notes named by their file and other nodes by their id."""
    found = rows(g, "MATCH (a)-[r]->(b) RETURN coalesce(a.file_path, a.id) AS s, type(r) AS t, "
                    "coalesce(b.file_path, b.id) AS d")
    return sorted((r["s"], r["t"], r["d"]) for r in found if not types or r["t"] in types)


def folders(g):
    return rows(g, "MATCH (f:Folder) RETURN f.id AS id, f.title AS title, "
                   "f.description AS description ORDER BY id")


def declared(body):
    return {".tovlex/vault.yaml": "tovlex_vault: 1\n" + body}


# dialect, files, Folder rows (id, title, description), containment edges, error texts
FOLDERS = [
    pytest.param(
        "okf", {"a/b/c.md": N, "a/d.md": N, "a/index.md": "# Projects\nA sentence.\n"},
        [("a", "Projects", "A sentence."), ("a/b", "b", None)],
        [("a", "CONTAINS", "a/b"), ("a", "CONTAINS", "a/d.md"), ("a/b", "CONTAINS", "a/b/c.md")],
        [], id="okf-index-gives-title-and-description"),
    pytest.param("okf", {"x.md": N, "y.md": N}, [], [], [], id="root-notes-make-no-folder"),
    pytest.param(
        # a folder holding only its index and a picture is no Folder, and its index is not read
        "okf", {"x.md": N, "only/index.md": "# Only\n", "pics/p.png": b"\x89PNG"}, [], [], [],
        id="folders-without-notes"),
    pytest.param(
        "obsidian", {"a.md": "x", "a/x.md": "y", "a/b/y.md": "z"},
        [("a", "a", None), ("a/b", "b", None)],
        [("a.md", "CONTAINS", "a/b"), ("a/b", "CONTAINS", "a/b/y.md"),
         ("a/x.md", "CHILD_OF", "a.md")],
        [], id="obsidian-sibling-folder-note"),
    pytest.param(
        "obsidian", {"a.md": "x", "a/x.md": "y",
                     **declared("folder_notes:\n  direction: parent_to_child\n  edge: PART_OF\n")},
        [("a", "a", None)], [("a.md", "PART_OF", "a/x.md")], [], id="parent-to-child"),
    pytest.param(
        "obsidian", {"a.md": "x", "a/a.md": "y"}, [("a", "a", None)],
        [("a/a.md", "CHILD_OF", "a.md")],
        ["folder note declared twice for `a/`: `a.md` and `a/a.md`; `a.md` is used"],
        id="declared-twice"),
    pytest.param(
        # an inside folder note stands for its folder, so its parent's folder note holds it
        "obsidian", {"p/p.md": "x", "p/q/q.md": "y", "p/q/r.md": "z"},
        [("p", "p", None), ("p/q", "q", None)],
        [("p/p.md", "CONTAINS", "p/q"), ("p/q/q.md", "CHILD_OF", "p/p.md"),
         ("p/q/r.md", "CHILD_OF", "p/q/q.md")],
        [], id="inside-folder-notes"),
    pytest.param(
        # index files are okf's: under obsidian an index.md is a note like any other
        "obsidian", {"a/index.md": "# Projects\n", "a/x.md": "y"}, [("a", "a", None)],
        [("a", "CONTAINS", "a/index.md"), ("a", "CONTAINS", "a/x.md")], [],
        id="obsidian-index-is-a-note"),
]


@pytest.mark.parametrize("dialect, files, expected_folders, contains, errors", FOLDERS)
def test_folders_and_their_containment(tmp_path, dialect, files, expected_folders, contains,
                                       errors):
    root = vault(tmp_path, files)
    g = okf.build(root, dialect=dialect)
    assert [tuple(r.values()) for r in folders(g)] == expected_folders
    assert edges(g, "CONTAINS", "CHILD_OF", "PART_OF") == sorted(contains)
    report = okf.validate(root, dialect=dialect)
    # a.md and a/a.md also share the stem id `a`, which the note pass reports on its own
    assert [e for e in report.errors if not e.startswith("id collision")] == errors
    assert report.counts["nodes_by_label"].get("Folder", 0) == len(expected_folders)
    folder_notes = {f for f, *_ in expected_folders
                    if f + ".md" in files or f"{f}/{f.rsplit('/', 1)[-1]}.md" in files}
    assert report.counts["folder_notes"] == (len(folder_notes) if dialect == "obsidian" else 0)


# the index file's bytes -> the Folder's title and description
INDEXES = [
    (b"#\n# Later\n", "a", None),                    # a bare first heading: the name
    (b"#tag line\n## Sub\n", "Sub", "#tag line"),   # '#' before a word is text
    (b"---\ntitle: x\n---\n# H\n", "H", "---"),    # front matter is not special
    (b"####### seven\r\n  ## Two ##  \r\n", "Two ##", "####### seven"),
    (b"\xff\xfe# Not UTF-8\n", "a", None),          # unreadable as text: silently absent
    (b"", "a", None),
]


@pytest.mark.parametrize("content, title, description", INDEXES)
def test_index_file_lines(tmp_path, content, title, description):
    root = vault(tmp_path, {"a/n.md": N, "a/index.md": content})
    assert folders(okf.build(root)) == [{"id": "a", "title": title, "description": description}]
    # the folder pass itself says nothing about an index it cannot use
    assert [e for e in okf.validate(root).errors if "reading" not in e] == []


def test_links_never_bring_in_notes_or_index_text_from_outside(tmp_path):
    outside = tmp_path / "outside"
    vault(outside, {"secret.md": N, "index.md": "# Secret title\nsecret line\n", "s.png": b"x"})
    root = tmp_path / "v"
    vault(root, {"a/n.md": N, "b/n2.md": N + "![](../linked/s.png) ![](../../outside/s.png)"})
    os.symlink(outside, root / "linked")                  # a linked folder
    os.symlink(outside / "index.md", root / "a" / "index.md")  # a linked index file
    g = okf.build(str(root))
    assert folders(g) == [{"id": "a", "title": "a", "description": None},
                          {"id": "b", "title": "b", "description": None}]
    assert "secret" not in {r["id"] for r in rows(g, "MATCH (n) RETURN n.id AS id")}

    root2 = tmp_path / "o"
    vault(root2, {"n.md": f"![](linked/s.png) ![](../outside/s.png) ![]({outside}/s.png) "
                        "![[here.png]]"})
    os.symlink(outside, root2 / "linked")
    os.symlink(outside / "s.png", root2 / "here.png")
    g = okf.build(str(root2), dialect="obsidian")
    # nothing outside the vault, nor a linked file inside it, is an attachment: every reference
    # is a placeholder named by a vault path that never leaves the root
    found = rows(g, "MATCH (n)-[:HAS_IMAGE|HAS_ATTACHMENT]->(x) RETURN x.path AS path, "
                    "x.missing AS missing, x.size_bytes AS size ORDER BY path")
    assert found == [{"path": p, "missing": True, "size": None}
                     for p in sorted(["here.png", "linked/s.png", "outside/s.png",
                                      f"{outside}/s.png".lstrip("/")])]
    report = okf.validate(str(root2), dialect="obsidian")
    assert report.counts["missing_attachments"] == 4


INTENT = "tag_labels:\n  intent/*:\n    label: Intent\n    edge: HAS_INTENT\n"
TOPIC = "  topic/*:\n    label: Topic\n    edge: HAS_TOPIC\n"


def test_tag_label_nodes_take_the_most_written_form(tmp_path):
    root = vault(tmp_path, {
        **declared(INTENT + TOPIC),
        "n1.md": "Buy #intent/Build now.\n",
        "n2.md": "---\ntags: [intent/Build, plain]\n---\n",
        "n3.md": "#intent/build #Intent/Ship #intent/Ship #intent/ship\n",
    })
    g = okf.build(root, dialect="obsidian")
    assert rows(g, "MATCH (n:Intent) RETURN n.id AS id, n.title AS title ORDER BY id") == [
        {"id": "build", "title": "Build"}, {"id": "ship", "title": "Ship"}]
    assert edges(g, "HAS_INTENT") == [
        ("n1.md", "HAS_INTENT", "build"), ("n2.md", "HAS_INTENT", "build"),
        ("n3.md", "HAS_INTENT", "build"), ("n3.md", "HAS_INTENT", "ship")]
    # every occurrence counts toward the title (`Ship` twice against `ship` once in n3); the
    # edge emission keeps one edge per note and node
    report = okf.validate(root, dialect="obsidian")
    assert report.counts["edges_by_type"]["HAS_INTENT"] == 4
    # claimed tags are no Tag hubs; the others still are
    assert rows(g, "MATCH (t:Tag) RETURN t.id AS id") == [{"id": "plain"}]
    assert report.warnings == [
        "`vault.yaml` declares `tag_labels: topic/*`, but no note wrote a tag under that prefix"]
    assert report.counts["nodes_by_label"]["Intent"] == 2
    assert "Topic" not in report.counts["nodes_by_label"]


def test_without_tag_labels_prefixed_tags_stay_hubs(tmp_path):
    root = vault(tmp_path, {"n.md": "#intent/Build\n"})
    g = okf.build(root, dialect="obsidian")
    assert rows(g, "MATCH (t:Tag) RETURN t.id AS id") == [{"id": "intent/build"}]
    assert okf.validate(root, dialect="obsidian").warnings == []


def test_uncarried_type_declarations_warn_in_order(tmp_path):
    root = vault(tmp_path, {
        **declared("types:\n  Note:\n    rank: int\n    due: date\n    zed: string\n"),
        "n.md": "---\nrank: 3\n---\n",
    })
    assert okf.validate(root, dialect="obsidian").warnings == [
        "`vault.yaml` declares `types.Note.due`, but no note carries that label and property",
        "`vault.yaml` declares `types.Note.zed`, but no note carries that label and property"]
    # a vault without notes carries nothing it declares
    (tmp_path / "n.md").unlink()
    assert okf.validate(root, dialect="obsidian").warnings == [
        f"`vault.yaml` declares `types.Note.{p}`, but no note carries that label and property"
        for p in ("due", "rank", "zed")]


def png(width=1, height=1):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    raw = b"".join(b"\x00" + b"\x00\x00\x00" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0,
                                                                 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def attached(g):
    return rows(g, "MATCH (n)-[r:HAS_IMAGE|HAS_ATTACHMENT]->(x) RETURN n.file_path AS note, "
                   "type(r) AS type, x.path AS path, labels(x)[0] AS label, r.ordinal AS ordinal, "
                   "r.alt AS alt, r.section AS section ORDER BY note, type, ordinal")


def test_real_files_become_image_and_attachment_nodes(tmp_path):
    picture = png()
    root = vault(tmp_path, {
        # the second `chart` embed repeats the first (same file, text and section): no edge
        "notes/day.md": "---\ntitle: Day\n---\n# Media\n![chart](img/a.png) ![](doc.pdf) "
                        "![[logo.svg]] ![chart](img/a.png) ![[c.png]]\n",
        "other.md": "---\ntitle: Other\n---\n![[a.png]]\n",
        "notes/img/a.png": picture, "c.png": picture, "doc.pdf": b"%PDF",
        "assets/logo.svg": b"<svg/>", "unused.png": picture,
    })
    os.utime(tmp_path / "notes/img/a.png", (0, -1))
    g = okf.build(root, dialect="obsidian")
    # ordinals count per note and per kind: images and other files separately
    media = {"alt": None, "section": "Media"}
    assert attached(g) == [
        {"note": "notes/day.md", "type": "HAS_ATTACHMENT", "path": "doc.pdf",
         "label": "Attachment", "ordinal": 0, **media},
        {"note": "notes/day.md", "type": "HAS_ATTACHMENT", "path": "assets/logo.svg",
         "label": "Attachment", "ordinal": 1, **media},
        {"note": "notes/day.md", "type": "HAS_IMAGE", "path": "notes/img/a.png",
         "label": "Image", "ordinal": 0, "alt": "chart", "section": "Media"},
        {"note": "notes/day.md", "type": "HAS_IMAGE", "path": "c.png", "label": "Image",
         "ordinal": 1, **media},
        {"note": "other.md", "type": "HAS_IMAGE", "path": "notes/img/a.png", "label": "Image",
         "ordinal": 0, "alt": None, "section": None}]
    images = rows(g, "MATCH (x:Image) RETURN properties(x) AS p ORDER BY x.path")
    assert [(p["path"], p["title"], p["mime"], p["size_bytes"], p["text"])
            for p in (r["p"] for r in images)] == [
        ("c.png", "c.png", "image/png", len(picture), "Day"),
        ("notes/img/a.png", "a.png", "image/png", len(picture), "chart\nDay\nOther")]
    assert images[1]["p"]["mtime"] == datetime.datetime(1969, 12, 31, 23, 59, 59)
    svg = rows(g, "MATCH (x:Attachment {path: 'assets/logo.svg'}) RETURN properties(x) AS p")
    assert svg[0]["p"]["mime"] == "image/svg+xml" and "text" not in svg[0]["p"]
    report = okf.validate(root, dialect="obsidian")
    assert (report.counts["missing_attachments"], report.counts["ambiguous_attachments"]) == (0, 0)
    assert report.counts["nodes_by_label"]["Image"] == 2
    assert report.counts["nodes_by_label"]["Attachment"] == 2
    assert report.counts["edges_by_type"]["HAS_ATTACHMENT"] == 2
    assert report.counts["edges_by_type"]["HAS_IMAGE"] == 3
    assert report.warnings == []


def test_two_embeds_of_one_file_in_one_note_are_two_edges(tmp_path):
    # each reference keeps its own ordinal and text; only a repeat of the same reference goes
    root = vault(tmp_path, {
        "a.md": "# A\n![[x.png|one]] ![[x.png|two]] ![[x.png|one]] ![[doc.pdf]]\n## B\n![[doc.pdf]]\n",
        "x.png": png(), "doc.pdf": b"%PDF",
    })
    g = okf.build(root, dialect="obsidian")
    assert [(r["type"], r["path"], r["ordinal"], r["alt"], r["section"]) for r in attached(g)] == [
        ("HAS_ATTACHMENT", "doc.pdf", 0, None, "A"),
        ("HAS_ATTACHMENT", "doc.pdf", 1, None, "B"),
        ("HAS_IMAGE", "x.png", 0, "one", "A"),
        ("HAS_IMAGE", "x.png", 1, "two", "A")]
    counts = okf.validate(root, dialect="obsidian").counts["edges_by_type"]
    assert (counts["HAS_IMAGE"], counts["HAS_ATTACHMENT"]) == (2, 2)


def test_missing_and_ambiguous_references_become_placeholders(tmp_path):
    root = vault(tmp_path, {
        "n1.md": "![[x.png]] ![[photo.png]]\n",
        "sub/n2.md": "![[../x.png]] ![[/x.png]]\n",  # one root path, one placeholder
        "n3.md": "![[x.png]] ![[a/photo.png]]\n",
        "a/photo.png": b"1", "b/photo.png": b"2",
    })
    report = okf.validate(root, dialect="obsidian")
    assert report.counts["missing_attachments"] == 2
    assert report.counts["ambiguous_attachments"] == 1
    assert "missing attachments: 2 (1 ambiguous)" in str(report)
    assert report.warnings == [
        "missing attachment `photo.png`: the filename matches `a/photo.png`, `b/photo.png` "
        "\u2014 qualify it",
        "missing attachment: `x.png`"]
    g = okf.build(root, dialect="obsidian")
    assert rows(g, "MATCH (x:Image {_provisional: true}) RETURN x.path AS path, "
                   "x.title AS title, x.missing AS missing ORDER BY path") == [
        {"path": "photo.png", "title": "photo.png", "missing": True},
        {"path": "x.png", "title": "x.png", "missing": True}]
    to_x = [r for r in attached(g) if r["path"] == "x.png"]
    assert [(r["note"], r["ordinal"]) for r in to_x] == [("n1.md", 0), ("n3.md", 0),
                                                         ("sub/n2.md", 0)]
    assert report.counts["nodes_by_label"]["Image"] == 3


def test_a_single_missing_attachment(tmp_path):
    root = vault(tmp_path, {"n.md": "![[x.png]]\n"})
    report = okf.validate(root, dialect="obsidian")
    assert "missing attachments: 1 (0 ambiguous)" in str(report)
    assert report.warnings == ["missing attachment: `x.png`"]
    assert attached(okf.build(root, dialect="obsidian")) == [
        {"note": "n.md", "type": "HAS_IMAGE", "path": "x.png", "label": "Image", "ordinal": 0,
         "alt": None, "section": None}]


def test_without_kept_attachments_nothing_is_attached(tmp_path):
    root = vault(tmp_path, {"n.md": N + "![a](p.png) ![b](gone.png)\n", "p.png": png()})
    g = okf.build(root, dialect="loose")
    assert attached(g) == []
    report = okf.validate(root, dialect="loose")
    assert (report.counts["missing_attachments"], report.counts["ambiguous_attachments"]) == (0, 0)
    assert "Image" not in report.counts["nodes_by_label"]
