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
