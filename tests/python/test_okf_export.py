"""okf.export: graphs written back as vault notes that rebuild to the same graph, the export
manifest that guards every write and deletion, edge tables, and paths that never leave the
target directory or the source root. Every vault and graph is made by the test in tmp_path."""

import hashlib
import json
import math
import os
import subprocess
import sys

import pytest

import tovlex
from tovlex import _tovlex_okf as okf

from test_vault_build import rows, vault


MANIFEST = ".tovlex/export-manifest.json"

OBSIDIAN_VAULT = {
    "Person/alice.md": "---\ntitle: Alice Smith\nage: 42\ntags: [team, lead]\n"
                       "works_on: \"[[apollo]]\"\n---\n# Alice\n\nWorks with [[bob]].\n",
    "Person/bob.md": "---\nage: 30\nnicknames: [Bobby, B]\nsee: \"[[Nowhere]]\"\n---\n"
                     "Just Bob, who mentions [[Missing Thing]].\n",
    "Project/apollo.md": "# Apollo\n\nThe moon project.\n",
}


def nodes_of(g):
    return sorted(map(repr, rows(g, "MATCH (n) RETURN labels(n)[0] AS label, n.id AS id, "
                                    "n.title AS title, properties(n) AS props")))


def relationships_of(g):
    return sorted(map(repr, rows(g, "MATCH (a)-[r]->(b) RETURN a.id AS a, type(r) AS type, "
                                    "b.id AS b, properties(r) AS props")))


def files_under(root):
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            found.append(os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/"))
    return sorted(found)


def manifest_of(target):
    with open(os.path.join(target, MANIFEST), encoding="utf-8") as f:
        return json.load(f)


def sha(data):
    return hashlib.sha256(data).hexdigest()


@pytest.fixture
def built(tmp_path):
    src = vault(tmp_path / "src", OBSIDIAN_VAULT)
    return okf.build(src, dialect="obsidian"), str(tmp_path / "out")


def test_an_exported_vault_rebuilds_to_the_same_graph_and_a_second_export_writes_nothing(built):
    g, out = built
    first = okf.export(g, out)
    assert isinstance(first, okf.ExportReport) and first.ok
    assert (first.files_written, first.files_refused, first.refusals) == (3, 0, [])
    assert files_under(out) == [MANIFEST, "Person/alice.md", "Person/bob.md",
                                "Project/apollo.md"]
    again = okf.build(out, dialect="obsidian")
    assert nodes_of(again) == nodes_of(g)
    assert relationships_of(again) == relationships_of(g)

    before = {p: open(os.path.join(out, p), "rb").read() for p in files_under(out)}
    second = okf.export(g, out)
    assert (second.files_written, second.files_unchanged, second.files_deleted) == (0, 3, 0)
    assert {p: open(os.path.join(out, p), "rb").read() for p in files_under(out)} == before


def test_the_manifest_lists_every_written_file_with_its_sha256(built):
    g, out = built
    okf.export(g, out)
    with open(os.path.join(out, MANIFEST), "rb") as f:
        text = f.read()
    doc = json.loads(text)
    assert list(doc) == ["files", "tovlex_vault"] and doc["tovlex_vault"] == 1
    assert text.endswith(b"}\n") and b'\n  "files": {\n    "' in text
    for path, digest in doc["files"].items():
        assert digest == sha(open(os.path.join(out, path), "rb").read())


def test_an_edited_note_is_refused_left_as_edited_and_replaced_under_force(built):
    g, out = built
    okf.export(g, out)
    alice = os.path.join(out, "Person", "alice.md")
    exported = open(alice, "rb").read()
    with open(alice, "ab") as f:
        f.write(b"\nA line of my own.\n")
    edited = open(alice, "rb").read()

    report = okf.export(g, out)
    assert not report.ok
    assert report.refusals == ["Person/alice.md: edited since the last export (use force to replace)"]
    assert (report.files_refused, report.files_unchanged) == (1, 2)
    assert open(alice, "rb").read() == edited
    # the refused file stays owned: a later export refuses it again rather than calling it foreign
    assert okf.export(g, out).refusals == report.refusals

    forced = okf.export(g, out, force=True)
    assert forced.ok and forced.files_written == 1
    assert open(alice, "rb").read() == exported


def test_a_file_no_export_wrote_is_refused_even_with_the_same_bytes(built, tmp_path):
    g, out = built
    okf.export(g, str(tmp_path / "first"))
    same = open(tmp_path / "first" / "Person" / "bob.md", "rb").read()
    vault(tmp_path / "out", {"Person/bob.md": same, "notes.txt": "mine"})

    report = okf.export(g, out)
    assert report.refusals == ["Person/bob.md: not written by an export (use force to replace)"]
    assert "Person/bob.md" not in manifest_of(out)["files"]
    assert okf.export(g, out, force=True).ok
    assert "Person/bob.md" in manifest_of(out)["files"]
    assert open(tmp_path / "out" / "notes.txt").read() == "mine"


def test_stale_files_are_deleted_unless_edited_and_forgotten_when_gone(tmp_path):
    out = str(tmp_path / "out")
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND ['keep', 'gone', 'edited', 'vanished'] AS n CREATE (:Note {id: n, title: n})")
    okf.export(g, out)
    with open(os.path.join(out, "Note", "edited.md"), "a") as f:
        f.write("mine\n")
    os.remove(os.path.join(out, "Note", "vanished.md"))
    g.cypher("MATCH (n:Note) WHERE n.id <> 'keep' DETACH DELETE n")

    report = okf.export(g, out)
    assert report.files_deleted == 1
    assert report.refusals == ["Note/edited.md: edited since the last export, not deleted"]
    assert files_under(out) == [MANIFEST, "Note/edited.md", "Note/keep.md"]
    assert sorted(manifest_of(out)["files"]) == ["Note/edited.md", "Note/keep.md"]
    assert okf.export(g, out, force=True).files_deleted == 1
    assert files_under(out) == [MANIFEST, "Note/keep.md"]


def test_an_empty_graph_writes_only_the_manifest(tmp_path):
    report = okf.export(tovlex.KnowledgeGraph(), str(tmp_path / "out"))
    assert report.ok and report.files_written == 0
    assert files_under(tmp_path / "out") == [MANIFEST]
    assert open(tmp_path / "out" / MANIFEST).read() == '{\n  "files": {},\n  "tovlex_vault": 1\n}\n'


def test_skills_and_recipes_are_written_under_tovlex(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.set_skill("triage", "Find the broken part first.", body="Look at the logs.\n")
    g.set_recipe("people", "all", "Every person.", "  MATCH (p:Person) RETURN p  ",
                 recipe_description="People.")
    report = okf.export(g, str(tmp_path / "out"))
    assert (report.skills_written, report.recipes_written) == (1, 1)
    recipe = open(tmp_path / "out" / ".tovlex" / "recipes" / "people.all.md").read()
    assert recipe.startswith('---\nrecipe: "people"\nname: "all"\ndescription: "Every person."\n')
    assert recipe.endswith("---\n\n```cypher\nMATCH (p:Person) RETURN p\n```\n")
    skill = open(tmp_path / "out" / ".tovlex" / "skills" / "triage.md").read()
    assert skill.endswith("Look at the logs.\n")


# Texts the reader would take for something else, and floats YAML writes its own way.
TYPED = {"a": "yes", "b": "12", "c": "nan", "d": "x: y", "e": " lead", "f": "", "g": ".nan",
         "h": "2024-01-31", "i": "On", "j": 3.0, "k": 1e21, "l": math.inf, "m": -math.inf,
         "n": 7, "o": True, "p": ["x", "1", 2]}


def test_values_keep_their_types_through_export_and_rebuild(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (n:Item {id: 'i1', title: 'Item One'}) SET n += $props",
             params={"props": TYPED})
    okf.export(g, str(tmp_path / "out"))
    back = okf.build(str(tmp_path / "out"), dialect="obsidian")
    [props] = [r["p"] for r in rows(back, "MATCH (n:Item) RETURN properties(n) AS p")]
    for key, value in TYPED.items():
        assert type(props[key]) is type(value) and props[key] == value, key
    assert props["title"] == "Item One" and props["id"] == "i1"


def test_a_nan_float_reads_back_as_a_nan_float(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Item {id: 'i1', x: $x})", params={"x": math.nan})
    okf.export(g, str(tmp_path / "out"))
    assert "x: .nan\n" in open(tmp_path / "out" / "Item" / "i1.md").read()
    back = okf.build(str(tmp_path / "out"), dialect="obsidian")
    [x] = [r["x"] for r in rows(back, "MATCH (n:Item) RETURN n.x AS x")]
    assert isinstance(x, float) and math.isnan(x)


def dependency_graph():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (a:Module {id: 'core', title: 'Core', body: 'The core module.'}), "
             "(b:Module {id: 'beta', title: 'Beta'}), (c:Module {id: 'alpha', title: 'Alpha'}), "
             "(a)-[:DEPENDS_ON {since: 2021}]->(b), (a)-[:DEPENDS_ON {since: 2020}]->(c), "
             "(a)-[:USES {weight: 1}]->(c)")
    return g


def test_an_edge_table_is_written_under_its_heading_and_a_re_export_leaves_it_alone(tmp_path):
    out = str(tmp_path / "out")
    g = dependency_graph()
    report = okf.export(g, out, edge_tables={"DEPENDS_ON": "Dependencies"})
    assert report.ok and report.edge_properties_dropped == 1  # USES keeps no weight
    core = os.path.join(out, "Module", "Core.md")
    text = open(core).read()
    assert text.endswith("The core module.\n\n## Dependencies\n\n| target | since |\n"
                         "| --- | --- |\n| [[Alpha]] | 2020 |\n| [[Beta]] | 2021 |\n")
    assert 'uses:\n  - "[[Alpha]]"\n' in text and "depends_on" not in text
    exported = open(core, "rb").read()
    again = okf.export(g, out, edge_tables={"DEPENDS_ON": "Dependencies"})
    # three notes and the declaration that reads the table back
    assert (again.files_written, again.files_unchanged) == (0, 4)
    assert open(core, "rb").read() == exported


def test_a_disk_graph_exports_the_same_files(tmp_path):
    g = tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "disk"))
    g.cypher("CREATE (a:Module {id: 'core', title: 'Core', body: 'The core module.'}), "
             "(b:Module {id: 'beta', title: 'Beta'}), (c:Module {id: 'alpha', title: 'Alpha'}), "
             "(a)-[:DEPENDS_ON {since: 2021}]->(b), (a)-[:DEPENDS_ON {since: 2020}]->(c), "
             "(a)-[:USES {weight: 1}]->(c)")
    tables = {"DEPENDS_ON": "Dependencies"}
    on_disk = okf.export(g, str(tmp_path / "a"), edge_tables=tables)
    in_memory = okf.export(dependency_graph(), str(tmp_path / "b"), edge_tables=tables)
    assert on_disk.edge_properties_dropped == in_memory.edge_properties_dropped == 1
    assert files_under(tmp_path / "a") == files_under(tmp_path / "b")
    for p in files_under(tmp_path / "a"):
        assert open(tmp_path / "a" / p, "rb").read() == open(tmp_path / "b" / p, "rb").read()


def test_an_edge_table_no_note_emits_is_a_warning(tmp_path):
    report = okf.export(dependency_graph(), str(tmp_path / "out"),
                        edge_tables={"CITES": "Sources"})
    assert report.ok
    assert report.warnings == [
        "`export.edge_tables.CITES`: no exported source note emits CITES, so no table is "
        "written — an edge leaving a node the export does not write has no note to write it in"]


def test_a_source_vault_without_a_table_rule_gets_the_read_back_warning(tmp_path):
    src = vault(tmp_path / "src", {".tovlex/vault.yaml": "tovlex_vault: 1\nexport:\n"
                                                         "  edge_tables:\n"
                                                         "    DEPENDS_ON: Dependencies\n"})
    report = okf.export(dependency_graph(), str(tmp_path / "out"), source_root=src)
    assert report.warnings == [
        "`export.edge_tables.DEPENDS_ON` writes a table under `Dependencies`, but the source "
        "vault declares no `structure.tables:` rule with `edges: true`, `edge: DEPENDS_ON` and "
        "an `under_heading:` matching that heading — the exported table reads back as prose"]
    assert "| [[Alpha]] | 2020 |" in open(tmp_path / "out" / "Module" / "Core.md").read()


TABLE_VAULT_YAML = ("tovlex_vault: 1\nexport:\n  edge_tables:\n    DEPENDS_ON: Deps\n"
                    "structure:\n  tables:\n    - {under_heading: Deps, edges: true, "
                    "edge: DEPENDS_ON}\n")


def test_a_table_the_source_vault_reads_as_relationships_survives_the_round_trip(tmp_path):
    src = vault(tmp_path / "src", {
        ".tovlex/vault.yaml": TABLE_VAULT_YAML,
        "g.md": "# G\n\nIntro.\n\n# Deps\n\n| Needs | why |\n|---|---|\n| [[other]] | build |\n"
                "| [[third]] | test |\n\nAfter the table.\n",
        "other.md": "Other.\n", "third.md": "Third.\n"})
    g = okf.build(src, dialect="obsidian")
    out = tmp_path / "out"
    report = okf.export(g, str(out))  # the recorded source root supplies the edge tables
    assert report.ok and report.warnings == []
    [g_md] = [p for p in files_under(out) if p.endswith("/g.md")]
    text = (out / g_md).read_text()
    # the user's first header and the text after the table survive
    assert "| Needs | why |\n| --- | --- |\n| [[other]] | build |\n| [[third]] | test |\n\n" \
           "After the table.\n" in text
    vault(out, {".tovlex/vault.yaml": TABLE_VAULT_YAML})
    deps = "MATCH (a)-[r:DEPENDS_ON]->(b) RETURN a.id AS a, b.id AS b, r.why AS why ORDER BY b"
    assert rows(okf.build(str(out), dialect="obsidian"), deps) == rows(g, deps)
    assert okf.export(g, str(out)).files_written == 0


# ---- bad input: nothing is written ----

@pytest.mark.parametrize("manifest, message", [
    ('{"tovlex_vault": 2, "files": {}}',
     "`tovlex_vault: 2` is not a manifest version this build writes (1)"),
    ("{nope", "not valid JSON: "),
    ('{"tovlex_vault": 1}', "no `files` object"),
    ('{"files": {}}', "no `tovlex_vault` version"),
    ('{"tovlex_vault": 1, "files": {"Note/a.md": 5}}', "`files.Note/a.md` is not a hash string"),
])
def test_a_bad_manifest_fails_before_any_file_is_written(tmp_path, manifest, message):
    out = vault(tmp_path / "out", {MANIFEST: manifest})
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Note {id: 'a', title: 'a'})")
    with pytest.raises(RuntimeError) as raised:
        okf.export(g, out)
    assert str(raised.value).startswith(f"{os.path.join(out, MANIFEST)}: {message}")
    assert files_under(out) == [MANIFEST]


def test_a_target_that_is_a_file_is_refused(tmp_path):
    target = tmp_path / "file.txt"
    target.write_text("x")
    with pytest.raises(RuntimeError, match=f"^{target} is not a directory$"):
        okf.export(tovlex.KnowledgeGraph(), str(target))


def test_a_manifest_folder_counts_as_no_manifest(tmp_path):
    out = vault(tmp_path / "out", {MANIFEST + "/inner": "x"})
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Note {id: 'a', title: 'a'})")
    with pytest.raises(RuntimeError, match="^writing "):
        okf.export(g, out)  # the folder stands where the manifest must go
    assert os.path.exists(os.path.join(out, "Note", "a.md"))


# ---- paths from graph data or from the target never leave it ----

def test_a_file_path_with_dot_dot_stays_inside_the_target(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Person {id: 'e', file_path: 'Person/../../escape.md'}), "
             "(:Person {id: 'f', file_path: '/tmp/abs.md'})")
    out = str(tmp_path / "a" / "out")
    assert okf.export(g, out).ok
    assert files_under(tmp_path) == ["a/out/" + MANIFEST, "a/out/Person/abs.md",
                                     "a/out/Person/escape.md"]


def test_a_manifest_key_outside_the_target_is_dropped_not_deleted(tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_bytes(b"precious")
    files = {"../victim.txt": sha(b"precious"), "/etc/hostname": sha(b"x"), "a//b.md": sha(b"")}
    out = vault(tmp_path / "out", {MANIFEST: json.dumps({"tovlex_vault": 1, "files": files})})
    report = okf.export(tovlex.KnowledgeGraph(), out, force=True)
    assert victim.read_bytes() == b"precious"
    assert report.files_deleted == 0 and len(report.warnings) == 3
    assert all("not a plain path inside the vault" in w for w in report.warnings)
    assert manifest_of(out)["files"] == {}


def test_a_symlinked_type_folder_is_refused_and_nothing_is_written_through_it(tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "alice.md").write_text("not yours")
    out = tmp_path / "out"
    out.mkdir()
    os.symlink(elsewhere, out / "Person")
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND ['alice', 'bob'] AS n CREATE (:Person {id: n, title: n})")
    for force in (False, True):
        report = okf.export(g, str(out), force=force)
        assert not report.ok and report.files_refused == 2
        assert report.refusals == [
            f"Person/{n}.md: is reached through a symbolic link, which an export never follows"
            for n in ("alice", "bob")]
    assert sorted(os.listdir(elsewhere)) == ["alice.md"]
    assert (elsewhere / "alice.md").read_text() == "not yours"


def test_a_symlinked_note_is_neither_replaced_nor_deleted(tmp_path):
    outside = tmp_path / "outside.md"
    outside.write_text("outside")
    out = tmp_path / "out"
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Note {id: 'a', title: 'a'}), (:Note {id: 'b', title: 'b'})")
    okf.export(g, str(out))
    os.remove(out / "Note" / "a.md")
    os.symlink(outside, out / "Note" / "a.md")
    report = okf.export(g, str(out), force=True)
    assert report.refusals == [
        "Note/a.md: is reached through a symbolic link, which an export never follows"]
    g.cypher("MATCH (n:Note {id: 'a', title: 'a'}) DELETE n")
    okf.export(g, str(out), force=True)
    assert outside.read_text() == "outside" and os.path.islink(out / "Note" / "a.md")


def attachment_graph(*ids):
    g = tovlex.KnowledgeGraph()
    for i in ids:
        g.cypher("CREATE (:Attachment {id: $id})", params={"id": i})
    return g


@pytest.mark.parametrize("marker, copied", [(".obsidian/app.json", 1), (None, 0)])
def test_the_recorded_source_root_serves_only_when_it_is_a_vault(tmp_path, marker, copied):
    files = {"Note/a.md": "See ![[pic.png]].\n", "pic.png": b"\x89PNG"}
    if marker:
        files[marker] = "{}"
    g = okf.build(vault(tmp_path / "src", files), dialect="obsidian")
    assert rows(g, "MATCH (n:Image) RETURN n.id AS id") == [{"id": "pic.png"}]
    report = okf.export(g, str(tmp_path / "out"))
    assert (report.attachments_copied, report.attachments_unresolved) == (copied, 1 - copied)
    assert os.path.exists(tmp_path / "out" / "pic.png") is bool(copied)


def test_attachments_are_copied_from_the_source_root_with_their_modification_time(tmp_path):
    src = vault(tmp_path / "src", {"files/pic.png": b"\x89PNG"})
    os.utime(os.path.join(src, "files", "pic.png"), (1_000_000_000, 1_500_000_000))
    out = str(tmp_path / "out")
    report = okf.export(attachment_graph("files/pic.png", "files/missing.png"), out,
                        source_root=src)
    assert (report.attachments_copied, report.attachments_unresolved) == (1, 1)
    copied = os.path.join(out, "files", "pic.png")
    assert open(copied, "rb").read() == b"\x89PNG"
    assert os.stat(copied).st_mtime == 1_500_000_000
    # without a source root nothing is copied
    bare = okf.export(attachment_graph("files/pic.png"), str(tmp_path / "bare"))
    assert (bare.attachments_copied, bare.attachments_unresolved) == (0, 1)


def test_attachment_ids_never_read_outside_the_source_root(tmp_path):
    (tmp_path / "secret.txt").write_text("secret")
    src = vault(tmp_path / "src", {".hidden/key": "k", "ok.txt": "fine"})
    os.symlink(tmp_path / "secret.txt", os.path.join(src, "link.txt"))
    out = str(tmp_path / "out")
    report = okf.export(attachment_graph("../secret.txt", "/etc/hostname", ".hidden/key",
                                         "link.txt", "ok.txt"), out, source_root=src)
    assert (report.attachments_copied, report.attachments_unresolved) == (1, 4)
    assert files_under(out) == [MANIFEST, "ok.txt"]
    assert files_under(tmp_path / "src") == [".hidden/key", "link.txt", "ok.txt"]


def test_a_refused_attachment_is_not_counted_as_copied(tmp_path):
    src = vault(tmp_path / "src", {"a.txt": "new"})
    out = vault(tmp_path / "out", {"a.txt": "mine"})
    report = okf.export(attachment_graph("a.txt"), out, source_root=src)
    assert (report.attachments_copied, report.files_refused) == (0, 1)
    assert open(os.path.join(out, "a.txt")).read() == "mine"


def test_a_fifo_in_the_target_is_refused_not_read(tmp_path):
    out = tmp_path / "out"
    (out / "Note").mkdir(parents=True)
    os.mkfifo(out / "Note" / "a.md")
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Note {id: 'a', title: 'a'})")
    report = okf.export(g, str(out), force=True)
    assert report.refusals == ["Note/a.md: is not a regular file"]


FAILING_EXPORT = """
import resource, signal, sys
import tovlex
from tovlex import okf
g = tovlex.KnowledgeGraph()
g.cypher("CREATE (:A {id: 'one', title: 'one'}), (:B {id: 'two', text: $big})",
         params={"big": "x" * 100_000})
g.save(sys.argv[2])
# A write past this size fails (EFBIG) instead of stopping the process.
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (50_000, 50_000))
try:
    okf.export(g, sys.argv[1])
except RuntimeError as e:
    print(e)
"""


def test_a_failed_export_keeps_the_files_it_wrote_owned(tmp_path):
    out = tmp_path / "out"
    child = subprocess.run([sys.executable, "-c", FAILING_EXPORT, str(out), str(tmp_path / "g.tvx")],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    assert child.stdout.startswith(f"writing {out}/B/two.md: File too large"), child.stdout
    assert list(manifest_of(out)["files"]) == ["A/one.md"]
    g = tovlex.load(str(tmp_path / "g.tvx"))
    g.cypher("MATCH (n:B) DELETE n")
    report = okf.export(g, str(out))
    assert report.ok and report.files_unchanged == 1


def test_nodes_without_a_file_are_exported_beside_notes_read_from_a_vault(built):
    g, out = built
    g.cypher("CREATE (:Person {id: 'carol', title: 'Carol'})")
    okf.export(g, out)
    assert os.path.exists(os.path.join(out, "Person", "Carol.md"))
    ids = [r["id"] for r in rows(okf.build(out, dialect="obsidian"),
                                 "MATCH (n:Person) RETURN n.id AS id ORDER BY id")]
    assert ids == ["alice", "bob", "carol"]


def test_colliding_names_get_the_id_and_then_a_number(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:T {id: 'x1', title: 'Same'}), (:T {id: 'x2', title: 'same'}), "
             "(:T {id: 'x2', title: 'SAME'}), (:T {id: 'x3', title: ''}), (:T {id: '', title: ''})")
    okf.export(g, str(tmp_path / "out"))
    assert files_under(tmp_path / "out") == [MANIFEST, "T/SAME-x2-2.md", "T/Same.md",
                                             "T/same-x2.md", "T/untitled.md", "T/x3.md"]


# ---- the command line's `okf export` ----

def test_the_command_line_export_reports_and_fails_on_refusals(tmp_path):
    from test_cli import run
    g = dependency_graph()
    g.save(str(tmp_path / "g.tvx"))
    for value, message in [
        ("WORKED_ON_BY", "--edge-table WORKED_ON_BY: expected TYPE=HEADING, as "
                         "`WORKED_ON_BY=Worked on by`"),
        ("=Deps", "--edge-table =Deps: both the edge type and the heading are required"),
        ("DEPENDS_ON=  ", "--edge-table DEPENDS_ON=  : both the edge type and the heading are "
                          "required"),
    ]:
        out = run(["okf", "export", "g.tvx", "out", "--edge-table", value], cwd=tmp_path)
        assert (out.returncode, out.stderr.decode()) == (1, f"Error: {message}\n")
    assert not (tmp_path / "out").exists()

    out = run(["okf", "export", "g.tvx", "out", "--edge-table", "DEPENDS_ON=Dependencies"],
              cwd=tmp_path)
    assert (out.returncode, out.stdout.decode()) == (0, "wrote out\n"), out.stderr
    assert out.stderr.decode() == str(okf.export(g, str(tmp_path / "other"),
                                                 edge_tables={"DEPENDS_ON": "Dependencies"}))
    assert "| [[Alpha]] | 2020 |" in (tmp_path / "out" / "Module" / "Core.md").read_text()
    with open(tmp_path / "out" / "Module" / "Core.md", "a") as f:
        f.write("edited\n")
    refused = run(["okf", "export", "g.tvx", "out"], cwd=tmp_path)
    assert refused.returncode == 1 and refused.stdout.decode() == "wrote out\n"
    assert "Module/Core.md: edited since the last export (use force to replace)" in \
        refused.stderr.decode()
    forced = run(["okf", "export", "g.tvx", "out", "--force"], cwd=tmp_path)
    assert forced.returncode == 0, forced.stderr


def test_a_file_name_as_long_as_the_file_system_takes_is_written(tmp_path):
    title = "x" * 252  # with ".md", the 255 bytes a name may have
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:T {id: 'a', title: $t})", params={"t": title})
    assert okf.export(g, str(tmp_path / "out")).ok
    assert files_under(tmp_path / "out") == [MANIFEST, f"T/{title}.md"]


def test_arguments_are_checked(tmp_path):
    g = tovlex.KnowledgeGraph()
    with pytest.raises(TypeError, match="KnowledgeGraph"):
        okf.export("not a graph", str(tmp_path / "out"))
    with pytest.raises(TypeError):
        okf.export(g, str(tmp_path / "out"), edge_tables={"DEPENDS_ON": 1})
    with pytest.raises(TypeError):
        okf.export(g, str(tmp_path / "out"), True)  # force is keyword-only
    assert not (tmp_path / "out").exists()
    assert okf.export(g, tmp_path / "out").ok  # a path-like target


def test_titles_too_long_for_a_file_name_get_short_unique_names_and_keep_their_title(tmp_path):
    long = "長" * 90  # 270 bytes
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:T {id: 'a', title: $t}), (:T {id: 'b', title: $t + 'b'}), "
             "(:T {id: 'c', title: $t}), (:T {id: 'd', title: 'short', see: 'a'})",
             params={"t": long})
    g.cypher("MATCH (d:T {id: 'd'}), (a:T {id: 'a'}) CREATE (d)-[:SEE]->(a)")
    out = str(tmp_path / "out")
    report = okf.export(g, out)
    assert report.ok, str(report)
    names = [p for p in files_under(out) if p.startswith("T/")]
    assert len(names) == len(set(n.lower() for n in names)) == 4
    assert all(len(os.path.basename(n).encode()) <= 255 for n in names)
    rebuilt = okf.build(out, dialect="obsidian")
    assert rows(rebuilt, "MATCH (n:T) RETURN n.id AS id, n.title AS t ORDER BY id") == [
        {"id": "a", "t": long}, {"id": "b", "t": long + "b"}, {"id": "c", "t": long},
        {"id": "d", "t": "short"}]
    assert rows(rebuilt, "MATCH (:T {id: 'd'})-[:SEE]->(b) RETURN b.id AS id") == [{"id": "a"}]
    assert okf.export(g, out).files_unchanged == 4


# ---- an export stopped part-way ----

KILLED_EXPORT = """
import os, resource, signal, sys
import tovlex
from tovlex import okf
out, notes, big = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "big"
g = tovlex.KnowledgeGraph()
g.cypher("UNWIND range(1, $n) AS i CREATE (:T {id: 'n' + toString(i), title: 'n' + toString(i), "
         "v: $v})", params={"n": notes, "v": "old"})
if sys.argv[4] == "twice":
    okf.export(g, out)
g.cypher("MATCH (n:T) SET n.v = $v", params={"v": "new " * 50})
if big:
    g.cypher("CREATE (:T {id: 'zz', title: 'zz', v: $v})", params={"v": "x" * 200_000})
g.save(out + ".tvx")
if big:
    # The file size limit's signal stops the process the moment this note is written.
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, 100_000))
print("ready", flush=True)
sys.stdin.readline()
# Every thread on one processor: the export takes long enough to be stopped part-way.
for task in os.listdir("/proc/self/task"):
    os.sched_setaffinity(int(task), {min(os.sched_getaffinity(0))})
okf.export(g, out)
print("finished", flush=True)
"""


@pytest.mark.parametrize("how", ["SIGKILL", "SIGXFSZ"])
@pytest.mark.parametrize("before", ["once", "twice"])
def test_an_export_stopped_part_way_is_recognised_as_its_own_work(tmp_path, how, before):
    import signal
    import time
    out = str(tmp_path / "out")
    notes = 20000 if how == "SIGKILL" else 300
    child = subprocess.Popen(
        [sys.executable, "-c", KILLED_EXPORT, out, str(notes),
         "big" if how == "SIGXFSZ" else "small", before],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        child.stdin.write("go\n")
        child.stdin.flush()
        if how == "SIGKILL":
            # Stopped once the export has announced its writes and the first notes are out.
            journal = os.path.join(out, ".tovlex", "export-manifest.pending")
            folder = os.path.join(out, "T")
            deadline = time.monotonic() + 60
            while child.poll() is None and not (
                    os.path.exists(journal) and os.path.isdir(folder)
                    and any(e.name.endswith(".md") for e in os.scandir(folder))):
                assert time.monotonic() < deadline
                time.sleep(0.0005)
            time.sleep(0.005)
            child.send_signal(signal.SIGKILL)
        child.wait(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == -getattr(signal, how)
    assert child.stdout.read() == ""  # the export never finished
    written = sum(1 for p in files_under(out) if p.endswith(".md"))
    assert 0 < written, "the stopped export wrote nothing, so it shows nothing"
    g = tovlex.load(out + ".tvx")
    if how == "SIGXFSZ":
        g.cypher("MATCH (n:T {id: 'zz'}) DELETE n")
    report = okf.export(g, out)
    assert (report.files_refused, report.refusals) == (0, [])
    assert not os.path.exists(os.path.join(out, ".tovlex", "export-manifest.pending"))
    # and the stopped run's half-made temporary files are gone
    assert [p for p in files_under(out) if ".tovlex-tmp-" in p] == []
    # a real edit is still refused afterwards
    with open(os.path.join(out, "T", "n1.md"), "a") as f:
        f.write("edited\n")
    assert okf.export(g, out).refusals == [
        "T/n1.md: edited since the last export (use force to replace)"]


STRUCTURED = {".tovlex/vault.yaml": "tovlex_vault: 1\nstructure: {sections: {}}\n",
              "Note/g.md": "---\ntitle: T\n---\n# A\n\none\n\n## B\n\ntwo\n",
              "Note/h.md": "---\ntitle: H\n---\nSee [[g#B]].\n"}


def test_a_vault_built_with_structure_rules_rebuilds_to_the_same_graph(tmp_path):
    g = okf.build(vault(tmp_path / "src", STRUCTURED), dialect="obsidian")
    assert rows(g, "MATCH (:Note {id: 'h'})-[:LINKS_TO]->(s) RETURN s.id AS id") == [
        {"id": "g#A#B"}]
    out = str(tmp_path / "out")
    report = okf.export(g, out)
    assert (report.ok, report.warnings) == (True, [])
    assert open(os.path.join(out, ".tovlex", "vault.yaml")).read() == STRUCTURED[".tovlex/vault.yaml"]
    rebuilt = okf.build(out, dialect="obsidian")
    assert (nodes_of(rebuilt), relationships_of(rebuilt)) == (nodes_of(g), relationships_of(g))
    assert okf.export(g, out).files_written == 0


def test_derived_nodes_without_their_rules_are_named_in_the_report(tmp_path):
    src = tmp_path / "src"
    g = okf.build(vault(src, STRUCTURED), dialect="obsidian")
    (src / ".tovlex" / "vault.yaml").unlink()  # the rules are gone from the source vault
    report = okf.export(g, str(tmp_path / "out"))
    assert report.warnings == [
        "2 node(s) a build derived from note bodies were not written (Section 2): a rebuild "
        "derives them again, with the links that reach them, only under the `structure:` rules "
        "of the vault they came from, and no `.tovlex/vault.yaml` of that vault was copied; pass "
        "that vault as source_root, or copy its `.tovlex/vault.yaml` into the export"]


@pytest.mark.parametrize("marker, source_root, warning", [
    # built from a folder that is no vault: the recorded root is not read from
    (None, None, "1 attachment(s) were not copied (first: `pic.png`): the folder the graph was "
                 "built from, {src}, holds no `.tovlex` or `.obsidian` folder, so it is not taken "
                 "for their vault; pass the vault that holds them as source_root to copy them"),
    (".obsidian/app.json", "elsewhere",
     "1 attachment(s) were not copied (first: `pic.png`): no readable file of that path lies "
     "under the source root {elsewhere}; put the files there, or pass the vault that holds them "
     "as source_root"),
    (".obsidian/app.json", None, None),
])
def test_attachments_that_are_not_copied_are_explained(tmp_path, marker, source_root, warning):
    files = {"Note/a.md": "See ![[pic.png]].\n", "pic.png": b"\x89PNG"}
    if marker:
        files[marker] = "{}"
    src = vault(tmp_path / "src", files)
    elsewhere = vault(tmp_path / "elsewhere", {})
    g = okf.build(src, dialect="obsidian")
    report = okf.export(g, str(tmp_path / "out"),
                        source_root=elsewhere if source_root else None)
    expected = [] if warning is None else [warning.format(src=os.path.realpath(src),
                                                          elsewhere=elsewhere)]
    assert report.warnings == expected
    assert report.attachments_unresolved == len(expected)


def test_attachments_of_a_graph_from_no_vault_are_explained(tmp_path):
    report = okf.export(attachment_graph("files/pic.png"), str(tmp_path / "out"))
    assert report.warnings == [
        "1 attachment(s) were not copied (first: `files/pic.png`): the graph records no folder "
        "it was built from; pass the vault that holds them as source_root to copy them"]


@pytest.mark.parametrize("type_name", ["B" * 300, "A:B", "a.", "My Type"])
def test_a_type_its_folder_cannot_spell_comes_back_by_name(tmp_path, type_name):
    g = tovlex.KnowledgeGraph()
    g.cypher(f"CREATE (:`{type_name}` {{id: 'two', title: 'Two'}})")
    out = str(tmp_path / "out")
    assert okf.export(g, out).ok
    rebuilt = okf.build(out, dialect="obsidian")
    assert rows(rebuilt, "MATCH (n) WHERE NOT n:Folder RETURN labels(n)[0] AS t, n.id AS id") == [
        {"t": type_name, "id": "two"}]


def test_an_export_into_the_vault_it_was_built_from_writes_each_note_back_to_its_own_file(tmp_path):
    # Notes outside their type's folder (a.md at the top, notes/b.md) would otherwise be written a
    # second time under Note/, and the rebuild would hold each of them twice.
    src = vault(tmp_path / "self", {".obsidian/app.json": "{}",
                                    "a.md": "---\ntitle: Alpha\n---\nSee [[b]].\n",
                                    "notes/b.md": "---\ntitle: Beta\n---\nB.\n"})
    g = okf.build(src, dialect="obsidian")
    g.cypher("MATCH (n {id: 'a'}) SET n.title = 'Alpha 2'")
    before = files_under(src)
    first = okf.export(g, src)
    # The files still hold what the graph was built from, so the export writes over them: the
    # edited note is written, the other found as it is.
    assert first.ok and (first.files_written, first.files_unchanged) == (1, 1)
    assert first.refusals == []
    assert files_under(src) == sorted(before + [MANIFEST])
    forced = okf.export(g, src, force=True)
    assert forced.ok and forced.files_written == 0
    assert files_under(src) == sorted(before + [MANIFEST])
    again = okf.build(src, dialect="obsidian")
    assert rows(again, "MATCH (n) WHERE n.file_path IS NOT NULL "
                       "RETURN n.id AS id, n.title AS title ORDER BY id") == [
        {"id": "a", "title": "Alpha 2"}, {"id": "b", "title": "Beta"}]
    assert okf.validate(src, dialect="obsidian").errors == []
    # Into another folder the notes still go to their type's folder.
    elsewhere = okf.export(g, str(tmp_path / "out"))
    assert elsewhere.ok
    assert files_under(tmp_path / "out") == [MANIFEST, "Note/a.md", "notes/b.md"]


@pytest.mark.parametrize("label", [".NET", "../etc", ".tovlex", "env", "node_modules"])
def test_a_type_whose_folder_the_build_skips_exports_into_one_it_reads(tmp_path, label):
    g = tovlex.KnowledgeGraph()
    g.cypher(f"CREATE (a:`{label}` {{id: 'a', title: 'dotnet'}}), (b:Note {{id: 'b', "
             "title: 'bee'}), (a)-[:LINKS_TO]->(b)")
    report = okf.export(g, str(tmp_path / "out"))
    assert report.ok
    folders = {p.parent.relative_to(tmp_path / "out").parts[0]
               for p in (tmp_path / "out").rglob("*.md")}
    assert all(not f.startswith(".") and f not in ("env", "node_modules") for f in folders)
    built = okf.build(str(tmp_path / "out"), dialect="obsidian")
    assert rows(built, "MATCH (a {id: 'a'})-[:LINKS_TO]->(b:Note) "
                       "RETURN labels(a) AS l, a.title AS t, b.id AS b") == [
        {"l": [label], "t": "dotnet", "b": "b"}]
    assert okf.validate(str(tmp_path / "out")).warnings == []


def test_an_exported_note_in_a_folder_the_build_skips_is_named(tmp_path):
    # The layout an export wrote before: the note lies in a dot folder the manifest lists.
    (tmp_path / "v" / ".NET").mkdir(parents=True)
    (tmp_path / "v" / ".NET" / "dotnet.md").write_text("---\nid: a\n---\n")
    (tmp_path / "v" / ".git").mkdir()
    (tmp_path / "v" / ".git" / "HEAD.md").write_text("not an exported note\n")
    (tmp_path / "v" / ".tovlex").mkdir()
    (tmp_path / "v" / MANIFEST).write_text(json.dumps(
        {"files": {".NET/dotnet.md": "0" * 64, ".NET/gone.md": "0" * 64}, "tovlex_vault": 1}))
    report = okf.validate(str(tmp_path / "v"))
    assert report.warnings == [
        "`.NET/dotnet.md` was written by an export, but the build never reads its folder "
        "`.NET`: rename the folder (or export the graph again) to build the note"]
    assert not okf.validate(str(tmp_path / "v"), strict=True).ok
