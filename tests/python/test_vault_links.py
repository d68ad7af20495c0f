"""Vault links becoming relationships: the resolution ladder, aliases, provisional Concept nodes
for targets that name no note, and the relationships' direction, over small vaults in tmp_path."""

import pytest

from tovlex import _tovlex_okf as okf

from test_vault_build import rows, vault


N = "---\ntitle: t\n---\n"  # a plain note: okf and loose read only notes with front matter


def links_of(g):
    return rows(g, "MATCH (a)-[r]->(b) RETURN a.id AS source, type(r) AS type, b.id AS target, "
                   "labels(b)[0] AS label ORDER BY source, type, target")


def linking(target):
    return f'---\nsee: "[[{target}]]"\n---\n'


# Each vault: the notes, the note whose `see:` link is followed, the note id it must reach.
LADDER = [
    # an id beats every other rung
    ({"x.md": linking("Note"), "Note.md": N, "a/Note.md": N}, "Note"),
    # stems keep the first note in build order; the path reaches the second
    ({"x.md": linking("b/Note"), "a/Note.md": N, "b/Note.md": N}, "b/Note"),
    # a target with a folder is a vault path first and a path from the note's folder second
    ({"a/x.md": linking("sub/X"), "sub/X.md": N, "a/sub/X.md": N}, "sub/X"),
    ({"a/x.md": linking("sub/Y"), "a/sub/Y.md": N}, "a/sub/Y"),
    # folded forms: ASCII case, spaces, hyphens and underscores
    ({"x.md": linking("my note"), "My_Note.md": N}, "My_Note"),
    ({"x.md": linking("deep/my note"), "z/My_Note.md": N}, "z/My_Note"),
    # a title is the last rung
    ({"x.md": linking("the plan"), "p.md": "---\ntitle: The Plan\n---\n"}, "p"),
]


@pytest.mark.parametrize("files, reached", LADDER)
def test_a_target_resolves_by_the_first_rung_that_knows_it(tmp_path, files, reached):
    g = okf.build(vault(tmp_path, files), dialect="loose")
    found = [r for r in links_of(g) if r["type"] == "SEE"]
    assert [r["target"] for r in found] == [reached]
    assert okf.validate(str(tmp_path), dialect="loose").warnings == []


def test_front_matter_references_become_relationships_not_properties(tmp_path):
    root = vault(tmp_path, {"alpha.md": '---\nrelated: "[[Beta]]"\n---\n',
                            "beta.md": "---\ntitle: Beta\n---\n"})
    g = okf.build(root)
    assert links_of(g) == [{"source": "alpha", "type": "RELATED", "target": "beta",
                            "label": "Concept"}]
    assert rows(g, "MATCH (n {id: 'alpha'}) RETURN n.related AS r") == [{"r": None}]


def test_three_links_to_one_missing_note_share_one_provisional_concept(tmp_path):
    notes = {f"n{i}.md": linking("Missing Thing") for i in range(3)}
    notes["x.md"] = linking("über")  # folding leaves non-ASCII letters alone: Über is no match
    notes["Über.md"] = N
    root = vault(tmp_path, notes)
    report = okf.validate(root, dialect="loose")
    assert report.warnings == ["dangling link: `Missing Thing`", "dangling link: `über`"]
    assert report.counts["dangling"] == 2
    assert report.counts["nodes_by_label"]["Concept"] == 5 + 2
    g = okf.build(root, dialect="loose")
    assert rows(g, "MATCH (c:Concept {_provisional: true}) RETURN c.id AS id ORDER BY id") == [
        {"id": "Missing Thing"}, {"id": "über"}]
    assert rows(g, "MATCH ()-[:SEE]->(c {id: 'Missing Thing'}) RETURN count(*) AS n") == [{"n": 3}]


def test_a_vault_without_dangling_links_makes_no_provisional_node(tmp_path):
    report = okf.validate(vault(tmp_path, {"a.md": linking("b"), "b.md": N}), dialect="loose")
    assert report.counts["dangling"] == 0
    assert report.counts["nodes_by_label"] == {"Concept": 2}


def test_aliases_resolve_under_obsidian_and_their_conflicts_warn(tmp_path):
    files = {
        "a.md": "---\naliases: [Alpha, Alpha, a, b, Shared]\n---\n",
        "b.md": "---\naliases: [Shared, Beta]\n---\n",
        "x.md": '---\nsee: ["[[Alpha]]", "[[Shared]]", "[[Beta]]"]\n---\n'}
    root = vault(tmp_path, files)
    report = okf.validate(root)  # obsidian
    # A note's own stem and a repeat of its own alias pass silently.
    assert report.warnings == [
        "alias `b` on a.md is already the file stem of `b`; the stem wins",
        "alias `Shared` is claimed by both `a` and `b`; the first wins"]
    g = okf.build(root, dialect="obsidian")
    # Alpha and Shared both reach a: one relationship, as repeated rows are one edge.
    assert [r["target"] for r in links_of(g) if r["source"] == "x"] == ["a", "b"]
    # Without the aliases setting the alias is no name: Alpha still folds to nothing here.
    files["x.md"] = '---\nsee: "[[Beta]]"\n---\n'
    g = okf.build(vault(tmp_path, files), dialect="loose")
    assert [r["target"] for r in links_of(g) if r["source"] == "x"] == ["Beta"]


def test_a_reversed_link_runs_from_its_target(tmp_path):
    root = vault(tmp_path, {
        ".tovlex/vault.yaml": "tovlex_vault: 1\nfolder_notes: {direction: parent_to_child}\n",
        "kid.md": '---\nparent: "[[Dad]]"\n---\n', "Dad.md": "---\ntype: Person\n---\n"})
    g = okf.build(root, dialect="obsidian")
    assert links_of(g) == [{"source": "Dad", "type": "CHILD_OF", "target": "kid", "label": "Note"}]


# ---- links of note bodies ---------------------------------------------------------------------

def body_links(tmp_path, body, dialect="obsidian", path="n.md", extra=None):
    files = {path: body, "Plan.md": N}
    files.update(extra or {})
    g = okf.build(vault(tmp_path, files), dialect=dialect)
    stem = path[:-3] if dialect != "obsidian" else path[:-3].rsplit("/", 1)[-1]
    return [(r["type"], r["target"]) for r in links_of(g) if r["source"] == stem]


# (body, dialect, the (type, target) pairs of the note's relationships, in their sorted order)
BODIES = [
    # wiki links are prose under okf, links under loose and obsidian
    ("---\nt: 1\n---\n[[Plan]]\n", "okf", []),
    ("---\nt: 1\n---\n[[Plan]]\n", "loose", [("LINKS_TO", "Plan")]),
    ("[[Plan]]{part-of}\n", "obsidian", [("PART_OF", "Plan")]),
    ("[[Plan]]{depends on}\n", "obsidian", [("LINKS_TO", "Plan")]),
    # a space before the brace makes it prose; braces are read only under obsidian
    ("[[Plan]] {cites}\n", "obsidian", [("LINKS_TO", "Plan")]),
    ("---\nt: 1\n---\n[[Plan]]{cites}\n", "loose", [("LINKS_TO", "Plan")]),
    # the heading a link stands under: built-in words, and none before the first heading
    ("[[Plan]]\n\n## Further references\n\n[[Other]]\n\n## Dependencies\n\n[[Third]]\n",
     "obsidian", [("DEPENDS_ON", "Third"), ("LINKS_TO", "Plan"), ("REFERENCES", "Other")]),
    # an UPPER_SNAKE title types a Markdown link; another title does not
    ('[a](Plan.md "CITES") [b](Other.md "Cites")\n', "obsidian",
     [("CITES", "Plan"), ("LINKS_TO", "Other")]),
    # code, comments and directive comments hide links; indented code and HTML blocks do not
    ("```\n[[Fenced]]\n```\n\n%% [[Hidden]] %%\n\n<!-- tovlex kind: [[Directive]] -->\n\n"
     "`[[Inline]]`\n\n    [[Indented]]\n\n<div>[[Html]]</div>\n", "obsidian",
     [("LINKS_TO", "Html"), ("LINKS_TO", "Indented")]),
    # a link cannot reach across two list items
    ("- [[Pl\n- an]]\n- [[Plan]]\n", "obsidian", [("LINKS_TO", "Plan")]),
    # Markdown links to notes, web pages and files
    ("[x](notes/readme) [y](#heading) [z](https://example.org/p#part) [w](HTTPS://x.org)\n",
     "obsidian", [("LINKS_TO", "https://example.org/p#part")]),
    ("[Doc](My%20File.md)\n", "obsidian", [("LINKS_TO", "My File")]),
    # embeds of notes are EMBEDS relationships; embeds of files are attachments
    ("![[Plan]]{cites} ![[Some.Name]]\n", "obsidian",
     [("EMBEDS", "Plan"), ("HAS_ATTACHMENT", "Some.Name")]),
]


@pytest.mark.parametrize("body, dialect, expected", BODIES)
def test_body_links_become_typed_relationships(tmp_path, body, dialect, expected):
    assert body_links(tmp_path, body, dialect) == expected


def test_a_markdown_link_is_read_from_the_notes_folder_with_its_anchor(tmp_path):
    root = vault(tmp_path, {"a/b/n.md": "[Guide](../guide.md#setup)\n", "a/guide.md": "# G\n"})
    g = okf.build(root, dialect="obsidian")
    assert rows(g, "MATCH (n {id: 'n'})-[r]->(t) RETURN type(r) AS type, t.id AS target, "
                   "r.anchor AS anchor, r.section AS section") == [
        {"type": "LINKS_TO", "target": "guide", "anchor": "setup", "section": None}]


def test_link_properties_carry_section_anchor_and_label_under_obsidian(tmp_path):
    body = "## Intro\n\n[[Plan#Goals|the plan]]\n"
    files = {"n.md": body, "Plan.md": N}
    g = okf.build(vault(tmp_path, files), dialect="obsidian")
    # Without a structure profile a link has no label property.
    assert rows(g, "MATCH (:Note {id: 'n'})-[r]->() RETURN r.section AS s, r.anchor AS a, "
                   "r.label AS l") == [{"s": "Intro", "a": "Goals", "l": None}]
    files[".tovlex/vault.yaml"] = "tovlex_vault: 1\nstructure: {}\n"
    g = okf.build(vault(tmp_path, files), dialect="obsidian")
    assert rows(g, "MATCH (:Note {id: 'n'})-[r]->() RETURN r.label AS l") == [{"l": "the plan"}]
    g = okf.build(vault(tmp_path, {"n.md": "---\nt: 1\n---\n" + body}), dialect="loose")
    assert rows(g, "MATCH ({id: 'n'})-[r]->() RETURN properties(r) AS p")[0]["p"].get(
        "section") is None


def test_brace_and_path_problems_are_findings_of_the_note(tmp_path):
    root = vault(tmp_path, {"n.md": "[[Plan]]{depends on} [[Plan]]{depends on} [[Plan]]{2nd}\n"
                                    "[[../x]] [[/etc/passwd]] [[~/notes]] [a](../../b.md)\n",
                            "Plan.md": N})
    report = okf.validate(root)
    assert report.errors == ["n.md: `../x` escapes the vault root",
                             "n.md: `~/notes` is an absolute filesystem path",
                             "n.md: `../../b.md` escapes the vault root"]
    assert report.warnings[:2] == [
        "n.md: `[[Plan]]{depends on}`: a link type holds no whitespace and must normalise to a "
        "name that does not start with a digit — the brace is left as prose",
        "n.md: `[[Plan]]{2nd}`: a link type holds no whitespace and must normalise to a name "
        "that does not start with a digit — the brace is left as prose"]


def test_inline_tags_under_obsidian_only(tmp_path):
    body = ("see #plan and #2024 and C#sharp (#idea) #idea/sub-topic `#code` #Plan #plan\n\n"
            "## Notes #review\n")
    g = okf.build(vault(tmp_path, {"n.md": body}), dialect="obsidian")
    assert rows(g, "MATCH (:Note)-[:TAGGED]->(t:Tag) RETURN t.id AS id ORDER BY id") == [
        {"id": "idea/sub-topic"}, {"id": "plan"}, {"id": "review"}]
    g = okf.build(vault(tmp_path, {"n.md": "---\nt: 1\n---\n" + body}), dialect="loose")
    assert rows(g, "MATCH (t:Tag) RETURN t.id AS id") == []


def test_hostile_bodies_are_read_in_bounded_stack(tmp_path):
    files = {"quotes.md": ">" * 10000 + " [[Plan]]\n",
             "lists.md": "".join("  " * i + "- x\n" for i in range(3000)),
             "fence.md": "```\n[[Never]]\n" + "a" * 100000,
             "line.md": "[[Plan]] " + "b" * (5 << 20) + "\n",
             "brackets.md": "[" * 100000 + "\n", "nested.md": "- " * 10000 + "[[Plan]]\n",
             "mixed.md": "> - 1. " * 5000 + "[[Plan]]\n", "Plan.md": N}
    report = okf.validate(vault(tmp_path, files))
    assert report.errors == []
    g = okf.build(str(tmp_path), dialect="obsidian")
    assert sorted(r["source"] for r in links_of(g) if r["target"] == "Plan") == [
        "line", "mixed", "nested", "quotes"]


# ---- directives -------------------------------------------------------------------------------

def test_directives_set_properties_and_state_links(tmp_path):
    body = ("---\nstatus: draft\n---\n"
            "<!-- tovlex status: done -->\n\n<!-- tovlex count: 3 -->\n\n<!-- tovlex code_no: '3' -->\n\n"
            "<!-- tovlex flag: true -->\n\n<!-- tovlex words: [a, b] -->\n\n"
            "<!-- tovlex shape: {a: 1} -->\n\n<!-- tovlex depends_on: [[Plan]] -->\n\n"
            # a key with a blank is no directive: the comment is an HTML block whose link is read
            "<!-- tovlex see also: [[Third]] -->\n\n"
            "<!-- tovlex cites: [[Plan]], [[Other]] -->\n\n<!-- tovlex mixed: [[Plan]], word -->\n\n"
            "<!-- tovlex prose: see [[Plan]] here -->\n\n<!-- tovlex _: [[Plan]] -->\n\n"
            "<!-- tovlex title: X -->\n\n<!-- tovlex empty: -->\n\n<!-- tovlex heading -->\n\n"
            "<!-- tovlex chunk -->\n\n<!-- tovlex count: 4 -->\n")
    root = vault(tmp_path, {"n.md": body, "Plan.md": N, "Other.md": N, "Third.md": N})
    report = okf.validate(root)
    assert report.errors == [
        "n.md: `<!-- tovlex title: … -->` names `title`, which a note or a derived node defines "
        "itself"]
    assert report.warnings == [
        # the block scan's message, then the directive pass's
        "n.md: `<!-- tovlex heading -->` is not followed by a paragraph, so there is no line to "
        "promote",
        "n.md: `status` is stated more than once on the same node; the last "
        "`<!-- tovlex status: … -->` wins",
        "n.md: `<!-- tovlex _: … -->` names no edge type, so its wikilinks state nothing",
        "n.md: `<!-- tovlex empty -->` carries no value, so it states nothing",
        "n.md: `count` is stated more than once on the same node; the last "
        "`<!-- tovlex count: … -->` wins"]
    g = okf.build(root, dialect="obsidian")
    [props] = rows(g, "MATCH (n {id: 'n'}) RETURN properties(n) AS p")
    p = props["p"]
    assert (p["status"], p["count"], p["code_no"], p["flag"], p["words"]) == (
        "done", 4, "3", True, ["a", "b"])
    assert p["shape"] == "{a: 1}" and p["mixed"] == "[[Plan]], word"
    assert p["prose"] == "see [[Plan]] here"
    assert body_links_of(g, "n") == [("CITES", "Other"), ("CITES", "Plan"),
                                     ("DEPENDS_ON", "Plan"), ("LINKS_TO", "Third")]


def body_links_of(g, source):
    return [(r["type"], r["target"]) for r in links_of(g) if r["source"] == source]
