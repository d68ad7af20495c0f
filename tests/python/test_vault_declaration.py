"""The vault declaration `.tovlex/vault.yaml`: its checks with their exact messages, how it is
laid over the obsidian configuration, declared property types, and the extras it installs
(indexes, text indexes, ontology, embed targets), over small vaults in tmp_path."""

import os

import pytest

from tovlex import _tovlex_okf as okf

from test_vault_build import rows, vault

KEYS = ("tovlex_vault, default_label, label_from, body, skip_dirs, folder_notes, hubs, "
        "tag_labels, heading_edges, types, indexes, text_indexes, ontology, embed, structure, "
        "edge_defaults, export")
STRUCTURE_KEYS = ("sections, chunks, callouts, code_fences, ordered_lists, tables, "
                  "key_from_heading, inherit, embed_text")
NEEDS_LABEL = ("`structure.tables` needs a `label:` for the row nodes, or `edges: true` and an "
               "`edge:`")


def declared(tmp_path, text, notes=None):
    files = {".tovlex/vault.yaml": text}
    files.update(notes or {"a.md": "---\ntitle: A\n---\nbody\n"})
    return vault(tmp_path, files)


V = "tovlex_vault: 1\n"

BAD_DOCUMENTS = [
    # the document as a whole
    ("# only a comment\n", "empty document; `tovlex_vault: 1` is required"),
    ("", "empty document; `tovlex_vault: 1` is required"),
    ("{}\n", "`tovlex_vault: 1` is required"),
    ("- a\n- b\n", "must be a YAML mapping, not a list"),
    # unknown keys are reported in byte order, before the version is looked at
    ("zeta: 1\nalpha: 2\n", f"unknown key `alpha`; this format accepts {KEYS}"),
    ("tovlex_vault: 2\n",
     "`tovlex_vault: 2` is not a format version this build reads; the supported version is 1"),
    ("tovlex_vault: '1'\n", "`tovlex_vault` must be the integer 1, not a string"),
    ("tovlex_vault:\n", "`tovlex_vault` must be the integer 1, not nothing"),
    # top-level scalars and lists
    (V + "label_from: Folder\n", "`label_from: Folder` is not a rung; use `type` or `folder`"),
    (V + "label_from:\n", "`label_from` must be a string, not nothing"),
    (V + "default_label: 3\n", "`default_label` must be a string, not an integer"),
    (V + "skip_dirs: drafts\n", "`skip_dirs` must be a list of strings, not a string"),
    (V + "skip_dirs: [a, 3]\n", "`skip_dirs` must be a string, not an integer"),
    (V + "folder_notes: [x]\n", "`folder_notes` must be a mapping, not a list"),
    (V + "folder_notes: {edges: X}\n",
     "unknown key `folder_notes.edges`; accepts `edge` and `direction`"),
    (V + "folder_notes: {direction: up}\n",
     "`folder_notes.direction: up`; use `child_to_parent` or `parent_to_child`"),
    # hubs and tag labels
    (V + "hubs: {topics: 1}\n", "`hubs.topics` must be a mapping, not an integer"),
    (V + "hubs: {topics: {colour: red}}\n",
     "unknown key `hubs.topics.colour`; accepts `label`, `edge`, `case_insensitive`"),
    (V + "hubs: {tags: {case_insensitive: 'yes'}}\n",
     "`hubs.tags.case_insensitive` must be a boolean, not a string"),
    (V + "tag_labels: {'/*': {label: A, edge: B}}\n",
     "`tag_labels./*` is not a tag prefix pattern; a pattern is `<prefix>/*`, as `intent/*` is"),
    (V + "tag_labels: {intent: {label: A, edge: B}}\n",
     "`tag_labels.intent` is not a tag prefix pattern; a pattern is `<prefix>/*`, as `intent/*` "
     "is"),
    (V + "tag_labels: {'in*tent/*': {label: A, edge: B}}\n",
     "`tag_labels.in*tent/*` is not a tag prefix pattern; a pattern is `<prefix>/*`, as "
     "`intent/*` is"),
    (V + "tag_labels: {intent/*: {label: Intent, colour: red}}\n",
     "unknown key `tag_labels.intent/*.colour`; accepts `label`, `edge`"),
    (V + "tag_labels: {intent/*: {label: Intent}}\n", "`tag_labels.intent/*.edge` is required"),
    (V + "tag_labels: {intent/*: {label: '', edge: HAS}}\n",
     "`tag_labels.intent/*.label` is required"),
    (V + "tag_labels: {intent/*: {label: Intent, edge: has_intent}}\n",
     "`tag_labels.intent/*.edge` is not an edge type; edge types are UPPER_SNAKE, as `HAS_INTENT` "
     "is"),
    (V + "heading_edges: {See also: [X]}\n", "`heading_edges.See also` must be a string, not a list"),
    # edge defaults and export tables
    (V + "edge_defaults: {CITES: {weight: [1]}}\n",
     "`edge_defaults.CITES.weight` must be a scalar, not a list"),
    (V + "edge_defaults: {CITES: {weight: }}\n",
     "`edge_defaults.CITES.weight` must be a scalar, not nothing"),
    (V + "edge_defaults: {CITES: 1}\n", "`edge_defaults.CITES` must be a mapping, not an integer"),
    (V + "export: {tables: {}}\n", "unknown key `export.tables`; accepts `edge_tables`"),
    (V + "export: {edge_tables: {WORKED_ON_BY: '  '}}\n",
     "`export.edge_tables.WORKED_ON_BY` names no heading; it is the heading the type's edges are "
     "written under"),
    (V + "export: {edge_tables: {worked_on_by: Work}}\n",
     "`export.edge_tables.worked_on_by` is not an edge type; edge types are UPPER_SNAKE, as "
     "`WORKED_ON_BY` is"),
    # types, indexes, text indexes, ontology, embed
    (V + "types: {Task: {priority: integer}}\n",
     "`types.Task.priority: integer` is not a declared type; use one of string, int, float, bool, "
     "date, datetime, list"),
    (V + "types: {Task: {priority: INT}}\n",
     "`types.Task.priority: INT` is not a declared type; use one of string, int, float, bool, "
     "date, datetime, list"),
    (V + "types: {Task: [priority]}\n", "`types.Task` must be a mapping, not a list"),
    (V + "indexes: {Task: priority}\n",
     "`indexes.Task` must be a list of index declarations, not a string"),
    (V + "indexes: {Task: [{composite: [a]}]}\n",
     "`indexes.Task.composite` needs at least two properties; one property is the plain equality "
     "index"),
    (V + "indexes: {Task: [{range: a, composite: [a, b]}]}\n",
     "`indexes.Task` entry must be a single-key map: `{range: <prop>}` or "
     "`{composite: [<prop>, …]}`"),
    (V + "indexes: {Task: [5]}\n",
     "`indexes.Task` entry must be a property name or a single-key map, not an integer"),
    (V + "indexes: {Task: [{hash: a}]}\n",
     "unknown index kind `hash` in `indexes.Task`; use a bare property name, `range` or "
     "`composite`"),
    (V + "indexes: {Task: [{range: [a]}]}\n", "`indexes.Task.range` must be a string, not a list"),
    (V + "text_indexes: {Task: body}\n", "`text_indexes.Task` must be a list of strings, not a string"),
    (V + "ontology: 5\n", "`ontology`: ontology document must be a map"),
    (V + "ontology: {classes: {A: {is_a: 5}}}\n", "`ontology`: 'A': 'is_a' must be a string"),
    (V + "embed: {Task: [body]}\n", "`embed.Task` must be a string, not a list"),
    # the structure section
    (V + "structure: [sections]\n", "`structure` must be a mapping, not a list"),
    (V + "structure: {section: {}}\n",
     f"unknown key `structure.section`; this build accepts {STRUCTURE_KEYS}"),
    # a wrong top-level key is reported before any rule is read
    (V + "structure: {zz: 1, chunks: {max_words: 0}}\n",
     f"unknown key `structure.zz`; this build accepts {STRUCTURE_KEYS}"),
    (V + "structure: {sections: 1}\n", "`structure.sections` must be a mapping, not an integer"),
    (V + "structure: {sections: {title: x}}\n",
     "unknown key `structure.sections.title`; accepts label, edge, parent, next"),
    (V + "structure: {chunks: {max_words: 0}}\n",
     "`structure.chunks.max_words: 0` must be a positive integer; a limit of zero would make "
     "every block its own chunk"),
    (V + "structure: {ordered_lists: {min_items: -2}}\n",
     "`structure.ordered_lists.min_items: -2` must be a positive integer; a limit of zero would "
     "make every block its own chunk"),
    (V + "structure: {chunks: {max_chars: 1.5}}\n",
     "`structure.chunks.max_chars` must be an integer, not a float"),
    (V + "structure: {callouts: {label: ''}}\n", "`structure.callouts.label` must not be empty"),
    (V + "structure: {callouts: {edge: true}}\n",
     "`structure.callouts.edge` must be a string, not a boolean"),
    (V + "structure: {code_fences: {langs: [1]}}\n",
     "`structure.code_fences.langs` must be a list of strings, not an integer"),
    (V + "structure: {code_fences: {langs: [[sql]]}}\n",
     "`structure.code_fences.langs` must be a list of strings, not a list"),
    (V + "structure: {code_fences: {langs: sql}}\n",
     "`structure.code_fences.langs` must be a list of strings, not a string"),
    (V + "structure: {key_from_heading: {}}\n",
     "`structure.key_from_heading` needs an `under_label:`: the shape of a symbol name is cheap "
     "to match by accident, so the rule is restricted to the notes that hold symbols"),
    (V + "structure: {key_from_heading: {under_label: Api, when_matches: 3}}\n",
     "`structure.key_from_heading.when_matches` must be a string, not an integer"),
    (V + "structure: {inherit: [owner, title]}\n",
     "`structure.inherit: [title]` names a property a derived node defines itself; inheriting it "
     "would overwrite the structure the note was read from"),
    (V + "structure: {inherit: [id]}\n",
     "`structure.inherit: [id]` names a reserved frontmatter key"),
    (V + "structure: {inherit: }\n", "`structure.inherit` must be a list of strings, not nothing"),
    (V + "structure: {inherit: [a, {b: 1}]}\n",
     "`structure.inherit` must be a list of strings, not a mapping"),
    (V + "structure: {embed_text: '{title}: {summary}'}\n",
     "`structure.embed_text` uses `{summary}`, which is not a placeholder this format names; use "
     "{title}, {section_title}, {heading_path}, {text}, {id}"),
    (V + "structure: {embed_text: 3}\n", "`structure.embed_text` must be a string, not an integer"),
    # table rules
    (V + "structure: {tables: }\n", "`structure.tables` must be a list of rules, not nothing"),
    (V + "structure: {tables: [5]}\n", "`structure.tables` must be a list of rules, not a list of an integer"),
    (V + "structure: {tables: [{under_heading: x, label: P, zz: 1, aa: 2}]}\n",
     "unknown key `structure.tables.aa`; accepts under_heading, label, key_column, edge, edges"),
    (V + "structure: {tables: [{under_heading: x, label: P, edges: 'true'}]}\n",
     "`structure.tables.edges` must be true or false, not a string"),
    (V + "structure: {tables: [{label: P}]}\n",
     "`structure.tables` needs an `under_heading:` naming the heading its tables sit under"),
    (V + "structure: {tables: [{under_heading: 7, label: P}]}\n",
     "`structure.tables.under_heading` must be a string, not an integer"),
    (V + "structure: {tables: [{under_heading: Links, edges: true, edge: CITES, label: Link}]}\n",
     "`structure.tables.label` cannot be set with `edges: true`: a row of an edge table states an "
     "edge, not a node"),
    (V + "structure: {tables: [{under_heading: Links, edges: true}]}\n", NEEDS_LABEL),
    (V + "structure: {tables: [{under_heading: Links, edge: CITES}]}\n", NEEDS_LABEL),
    (V + "structure: {tables: [{under_heading: x, label: ''}]}\n",
     "`structure.tables.label` must not be empty"),
    (V + "structure: {tables: [{under_heading: x, label: P, edge: ''}]}\n",
     "`structure.tables.edge` must not be empty"),
    (V + "structure: {tables: [{under_heading: x, label: P, key_column: ''}]}\n",
     "`structure.tables.key_column` must not be empty"),
    # the first bad rule of the list ends the section, whatever follows
    (V + "structure: {tables: [{under_heading: x, label: P}, 5, {label: Q}]}\n",
     "`structure.tables` must be a list of rules, not a list of an integer"),
]


@pytest.mark.parametrize("text, message", BAD_DOCUMENTS)
def test_a_bad_declaration_fails_with_its_message_and_nothing_is_built(tmp_path, text, message):
    root = declared(tmp_path, text)
    expected = f"{root}/.tovlex/vault.yaml: {message}"
    report = okf.validate(root)
    assert report.errors == [expected]
    assert report.warnings == []
    assert all(not v for v in report.counts.values()), report.counts
    assert not report.ok
    with pytest.raises(RuntimeError) as err:
        okf.build(root, dialect="obsidian")
    assert str(err.value) == expected


def test_a_pattern_that_does_not_compile_names_its_key(tmp_path):
    for text, key in [
            (V + "structure: {ordered_lists: {under_heading: '('}}\n",
             "structure.ordered_lists.under_heading"),
            (V + "structure: {tables: [{under_heading: '(', label: P}]}\n",
             "structure.tables.under_heading"),
            (V + "structure: {key_from_heading: {under_label: Api, when_matches: '[a'}}\n",
             "structure.key_from_heading.when_matches")]:
        report = okf.validate(declared(tmp_path, text))
        prefix = f"{tmp_path}/.tovlex/vault.yaml: `{key}` is not a regular expression: "
        assert len(report.errors) == 1 and report.errors[0].startswith(prefix), report.errors
        assert len(report.errors[0]) > len(prefix)  # the engine says what is wrong


def test_yaml_that_does_not_parse_fails_with_the_readers_message(tmp_path):
    report = okf.validate(declared(tmp_path, "tovlex_vault: [1\n"))
    assert report.errors[0].startswith(f"{tmp_path}/.tovlex/vault.yaml: invalid YAML: ")


def test_every_accepted_section_together_parses(tmp_path):
    text = V + """default_label: Page
label_from: type
body: text
skip_dirs: [drafts]
folder_notes: {edge: PART_OF, direction: parent_to_child}
hubs: {topics: {}, tags: {label: Keyword, edge: HAS_KEYWORD}}
tag_labels: {intent/*: {label: Intent, edge: HAS_INTENT}}
heading_edges: {See also: SEE_ALSO}
types: {Page: {priority: int, due: date}}
indexes: {Page: [priority, {range: due}, {composite: [priority, due]}]}
text_indexes: {Page: [text]}
ontology: {classes: {Page: {description: a page}}}
embed: {Page: text}
structure:
  sections:
  chunks: {max_words: 100}
  callouts: {}
  code_fences: {langs: [Sql, YAML]}
  ordered_lists: {under_heading: '^Steps$', min_items: 3}
  tables: [{under_heading: Parameters, label: Parameter}, {under_heading: Links, edges: true, edge: CITES, key_column: target}]
  key_from_heading: {under_label: Api}
  inherit: [owner, owner, '']
  embed_text: '{title} {0} {text}'
edge_defaults: {CITES: {weight: 1}}
export: {edge_tables: {WORKED_ON_BY: '  Worked on by'}}
"""
    report = okf.validate(declared(tmp_path, text))
    assert report.errors == [], report.errors


# ---- dialects ---------------------------------------------------------------------------------

@pytest.mark.parametrize("dialect", ["okf", "loose"])
def test_under_okf_and_loose_the_file_is_only_reported(tmp_path, dialect):
    # Even a declaration that would fail is not read: only its presence is said.
    root = declared(tmp_path, "tovlex_vault: 2\n", {"a.md": "---\ntitle: A\n---\n"})
    report = okf.validate(root, dialect=dialect)
    assert report.errors == []
    assert report.warnings == [
        f"`.tovlex/vault.yaml` is a vault declaration and is ignored under the `{dialect}` "
        "dialect; build with dialect=\"obsidian\" to apply it"]
    okf.build(root, dialect=dialect)


def test_a_folder_named_like_the_declaration_is_no_declaration(tmp_path):
    (tmp_path / ".tovlex" / "vault.yaml").mkdir(parents=True)
    (tmp_path / "a.md").write_text("---\ntitle: A\n---\n")
    assert okf.validate(str(tmp_path), dialect="okf").warnings == []
    assert okf.validate(str(tmp_path)).errors == []


def test_a_declaration_that_links_outside_the_vault_is_refused(tmp_path):
    outside = tmp_path / "elsewhere.yaml"
    outside.write_text("tovlex_vault: 1\n")
    root = tmp_path / "v"
    (root / ".tovlex").mkdir(parents=True)
    os.symlink(outside, root / ".tovlex" / "vault.yaml")
    report = okf.validate(str(root))
    assert report.errors == [f"reading {root}/.tovlex/vault.yaml: it is a link to a file outside "
                             "the vault"]
    # A link that stays inside the vault is read as the file it names.
    (root / "real.yaml").write_text("tovlex_vault: 1\ndefault_label: Page\n")
    os.remove(root / ".tovlex" / "vault.yaml")
    os.symlink(root / "real.yaml", root / ".tovlex" / "vault.yaml")
    (root / "a.md").write_text("x\n")
    assert okf.validate(str(root)).counts["nodes_by_label"] == {"Page": 1}


# ---- laying the declaration over the configuration ------------------------------------------

def test_the_declaration_changes_labels_bodies_skips_and_hubs(tmp_path):
    text = V + """default_label: Page
body: text
skip_dirs: [drafts]
hubs:
  topics: {}
  tags: {label: Keyword, edge: HAS_KEYWORD}
"""
    root = declared(tmp_path, text, {
        "a.md": "---\ntopics: [Graphs, graphs]\ntags: [Db]\n---\nthe body\n",
        "drafts/b.md": "---\ntitle: B\n---\n"})
    g = okf.build(root, dialect="obsidian")
    assert rows(g, "MATCH (n:Page) RETURN n.id AS id, n.text AS text, n.body AS body") == [
        {"id": "a", "text": "the body", "body": None}]
    # `topics` is a hub of its own with the default label and edge, and keeps letter case as
    # every key but `tags` does; `tags` took the declared rule whole, still folding case.
    assert rows(g, "MATCH (:Page)-[:TAGGED]->(t:Tag) RETURN t.id AS id ORDER BY id") == [
        {"id": "Graphs"}, {"id": "graphs"}]
    assert rows(g, "MATCH (:Page)-[:HAS_KEYWORD]->(k:Keyword) RETURN k.id AS id") == [
        {"id": "db"}]


def test_edge_defaults_go_on_every_edge_of_the_type_and_an_unused_type_warns(tmp_path):
    root = declared(tmp_path, V + "edge_defaults: {TAGGED: {weight: 2, via: yaml}, CITES: {w: 1}}\n",
                    {"a.md": "---\ntags: [x, y]\n---\n"})
    g = okf.build(root, dialect="obsidian")
    assert rows(g, "MATCH ()-[r:TAGGED]->() RETURN r.weight AS w, r.via AS v") == [
        {"w": 2, "v": "yaml"}, {"w": 2, "v": "yaml"}]
    assert okf.validate(root).warnings == [
        "`edge_defaults:` declares `CITES`, but the vault has no edge of that type"]


# ---- declared property types ------------------------------------------------------------------

def test_declared_types_bring_values_to_their_type_or_leave_them_with_a_warning(tmp_path):
    root = declared(tmp_path, V + "types: {Task: {priority: int, done: bool, due: date, "
                                  "labels: list, score: float}}\n", {
        "p.md": "---\ntype: Task\npriority: high\ndone: YES\ndue: 2024-05-01 10:00:00\n"
                "labels: one\nscore: ' 2.5 '\n---\n",
        "q.md": "---\ntype: Task\npriority: ' 42 '\ndone: 1\nscore: 3\nother: ' 7 '\n---\n",
        "r.md": "---\ntype: Task\npriority: 4.5\n---\n",
        "s.md": "---\ntype: Note\npriority: ' 9 '\n---\n"})
    report = okf.validate(root)
    # One warning per failing cell, in column order within a note.
    assert report.warnings == [
        "`p.md`: Task.labels is declared `list` but holds one — left as written",
        "`p.md`: Task.priority is declared `int` but holds high — left as written",
        "`q.md`: Task.done is declared `bool` but holds 1 — left as written",
        "`r.md`: Task.priority is declared `int` but holds 4.5 — left as written"]
    g = okf.build(root, dialect="obsidian")
    got = {r["id"]: r for r in rows(
        g, "MATCH (n) RETURN n.id AS id, n.priority AS priority, n.done AS done, "
           "toString(n.due) AS due, n.labels AS labels, n.score AS score, n.other AS other")}
    # Values that took their type keep it, even beside values of the same column that did not.
    assert got["q"]["priority"] == 42 and got["p"]["priority"] == "high"
    assert got["r"]["priority"] == 4.5
    assert got["p"]["done"] is True and got["q"]["done"] == 1
    assert got["p"]["due"] == "2024-05-01"
    assert got["p"]["labels"] == "one"
    assert got["p"]["score"] == 2.5 and got["q"]["score"] == 3.0
    assert isinstance(got["q"]["score"], float)
    # An undeclared column, and a declared name on another type, are never touched.
    assert got["q"]["other"] == " 7 " and got["s"]["priority"] == " 9 "


def test_a_huge_whole_float_declared_int_is_left_as_written(tmp_path):
    root = declared(tmp_path, V + "types: {Task: {n: int}}\n",
                    {"a.md": "---\ntype: Task\nn: 1.0e+300\n---\n",
                     "b.md": "---\ntype: Task\nn: -3.0\n---\n"})
    assert okf.validate(root).warnings == [
        f"`a.md`: Task.n is declared `int` but holds 1{'0' * 300} — left as written"]
    g = okf.build(root, dialect="obsidian")
    assert rows(g, "MATCH (n:Task) RETURN n.id AS id, n.n AS n ORDER BY id") == [
        {"id": "a", "n": 1e300}, {"id": "b", "n": -3}]


@pytest.mark.parametrize("types, warnings", [
    ("{Note: {title: string, file_path: string, body: string}}", []),
    ("{Note: {concept_id: int, title: string}}",
     ["`vault.yaml` declares `types.Note.concept_id`; the id column is not retyped"]),
])
def test_types_declared_on_the_columns_every_note_has_are_carried(tmp_path, types, warnings):
    root = declared(tmp_path, V + f"types: {types}\n")
    assert okf.validate(root).warnings == warnings
    assert okf.validate(root, strict=True).ok is not warnings


# ---- extras -----------------------------------------------------------------------------------

EXTRAS = V + """types: {Task: {priority: int}}
indexes:
  Task: [priority, {range: priority}, {composite: [priority, owner]}, missing]
  Ghost: [x]
text_indexes: {Task: [body], Ghost: [body]}
embed: {Task: body, Ghost: text}
"""


def test_declared_indexes_are_counted_and_serve_queries(tmp_path):
    root = declared(tmp_path, EXTRAS, {
        "a.md": "---\ntype: Task\npriority: '3'\nowner: ann\n---\nwrite the parser\n",
        "b.md": "---\ntype: Task\npriority: 5\nowner: bob\n---\nreview the parser\n"})
    report = okf.validate(root)
    counts = report.counts
    assert (counts["indexes_declared"], counts["text_indexes_built"]) == (4, 1)
    assert counts["embed_targets"] == [("Ghost", "text"), ("Task", "body")]
    assert report.errors == []
    assert report.warnings == [
        "`vault.yaml` declares indexes on `Ghost`, but no note carries that label",
        "`vault.yaml` index `Task.missing` indexed no value — no note of label `Task` carries that "
        "property yet",
        # No node-type check comes first: the text index builder's own refusal is the reason.
        "`vault.yaml` text index `Ghost.body` was not built: Unknown node type 'Ghost'. "
        "build_text_index() indexes one node type's property; list the graph's node types to see "
        "what exists.",
        "`vault.yaml` declares `embed: Ghost.text`, but no note carries the label `Ghost`"]
    g = okf.build(root, dialect="obsidian")
    assert {(i["node_type"], i["property"]) for i in g.list_indexes()} == {
        ("Task", "priority"), ("Task", "missing")}
    assert rows(g, "MATCH (n:Task {priority: 3}) RETURN n.id AS id") == [{"id": "a"}]
    assert rows(g, "MATCH (n:Task) WHERE n.priority > 4 RETURN n.id AS id") == [{"id": "b"}]
    assert g.list_composite_indexes() != []


def test_the_ontology_is_installed_with_its_notices_or_refused_as_an_error(tmp_path):
    notes = {"a.md": "---\ntype: Task\n---\n"}
    root = declared(tmp_path, V + "ontology: {classes: {Task: {}, Person: {}}}\n", notes)
    report = okf.validate(root)
    assert report.errors == []
    assert report.warnings == [
        "`vault.yaml` ontology: ontology class 'Person' is concrete but no node type of that name "
        "exists (declare it abstract, or load its nodes)"]
    g = okf.build(root, dialect="obsidian")
    assert sorted(g.ontology()["classes"]) == ["Person", "Task"]

    (tmp_path / ".tovlex" / "vault.yaml").write_text(
        V + "ontology: {classes: {Task: {abstract: true}}}\n")
    report = okf.validate(root)
    assert report.errors == [
        "`vault.yaml` ontology was not installed: ontology class 'Task' is declared abstract, but "
        "'Task' is a live node type — a class name and a node type share one namespace, and an "
        "abstract class may not shadow a concrete type"]
    assert not report.ok
    # The refusal is a finding: the graph is still built, without the ontology.
    g = okf.build(root, dialect="obsidian")
    assert rows(g, "MATCH (n:Task) RETURN n.id AS id") == [{"id": "a"}]


def test_a_vault_without_notes_still_installs_what_it_can(tmp_path):
    root = declared(tmp_path, EXTRAS + "ontology: {classes: {Task: {}}}\n", {})
    report = okf.validate(root)
    counts = report.counts
    assert (counts["indexes_declared"], counts["text_indexes_built"]) == (0, 0)
    assert counts["embed_targets"] == [("Ghost", "text"), ("Task", "body")]
    assert report.warnings == [
        "`vault.yaml` declares `types.Task.priority`, but no note carries that label and property",
        "`vault.yaml` declares indexes on `Ghost`, but no note carries that label",
        "`vault.yaml` declares indexes on `Task`, but no note carries that label",
        "`vault.yaml` text index `Ghost.body` was not built: Unknown node type 'Ghost'. "
        "build_text_index() indexes one node type's property; list the graph's node types to see "
        "what exists.",
        "`vault.yaml` text index `Task.body` was not built: Unknown node type 'Task'. "
        "build_text_index() indexes one node type's property; list the graph's node types to see "
        "what exists.",
        "`vault.yaml` ontology: ontology class 'Task' is concrete but no node type of that name "
        "exists (declare it abstract, or load its nodes)",
        "`vault.yaml` declares `embed: Ghost.text`, but no note carries the label `Ghost`",
        "`vault.yaml` declares `embed: Task.body`, but no note carries the label `Task`"]


# ---- skills and recipes -----------------------------------------------------------------------

SKILL = ('---\nname: "{}"\ndescription: "Reads the graph."\nreferences_tools:\n  - "grep"\n'
         'delivery: "eager"\n---\n\nbody\n')


def recipe(name, group="People.", query="MATCH (p:Person)\nRETURN p.name AS name"):
    lines = ["---", "recipe: people", f"name: {name}", "description: Find someone."]
    if group is not None:
        lines.append(f"recipe_description: {group}")
    return "\n".join(lines + ["---", "", f"```cypher\n{query}\n```", ""])


def test_skills_and_recipes_are_imported_under_obsidian_only(tmp_path):
    root = vault(tmp_path, {
        ".tovlex/skills/a.md": SKILL.format("alpha"),
        ".tovlex/skills/b.md": "no front matter\n",
        ".tovlex/skills/notes.txt": SKILL.format("ignored"),
        ".tovlex/skills/README.MD": SKILL.format("ignored too"),
        ".tovlex/skills/sub/c.md": SKILL.format("nested"),
        ".tovlex/recipes/a.md": recipe("first", group=None),  # takes the set's description
        ".tovlex/recipes/b.md": recipe("second"),
        ".tovlex/recipes/c.md": recipe("third", query="CREATE (n:X)"),
        ".tovlex/recipes/d.md": "plain text\n",
        "n.md": "x\n"})
    report = okf.validate(root)
    assert (report.counts["skills_imported"], report.counts["recipes_imported"]) == (1, 2)
    # d.md fails to parse and c.md fails when stored: every parse warning comes first.
    assert report.warnings == [
        "`.tovlex/skills/b.md` was skipped: Invalid argument 'name': expected a non-empty skill "
        "name, found empty",
        "`.tovlex/recipes/d.md` was skipped: Invalid argument: a recipe file needs a YAML "
        "frontmatter block naming `recipe`, `name` and `description`",
        "`.tovlex/recipes/c.md` was skipped: Invalid argument: cypher must be read-only; mutation "
        "clauses are not allowed"]
    g = okf.build(root, dialect="obsidian")
    assert [s["name"] for s in g.list_skills()] == ["alpha"]
    assert g.get_recipe("people", "first")["recipe_description"] == "People."
    for dialect in ("okf", "loose"):
        counts = okf.validate(root, dialect=dialect).counts
        assert (counts["skills_imported"], counts["recipes_imported"]) == (0, 0)
