"""A vault built, edited as a graph, exported and built again: the links of the note bodies and
the tags. A body is written as it is, so a link whose relationship the graph no longer holds
comes back, and the export's report names it; a body link counts for a relationship only where
it leads a build to that relationship's end under the exported file names; a tag written as a
text comes back as a tag, and a TAGGED relationship no note text names is named as lost."""

import re

import pytest

import tovlex
from tovlex import _tovlex_okf as okf


def write_vault(root, files):
    root.mkdir()
    for name, text in files.items():
        (root / name).write_text(text)


def links(g):
    return g.cypher("MATCH (a:Note)-[r]->(b) WHERE NOT b:Folder RETURN a.concept_id AS a, "
                    "type(r) AS t, b.concept_id AS b ORDER BY a, t, b").to_list()


def exported(g, out):
    report = okf.export(g, str(out))
    assert report.ok, report.refusals
    return report, okf.build(str(out), dialect="obsidian")


def brought_back(report):
    return [w for w in report.warnings
            if re.match(r"\d+ relationship\(s\) that the graph does not hold come back", w)]


# Ann links Bob twice, and a build makes one relationship of the two.
ANN_BOB = {"Ann.md": "Works with [[Bob]] ([[Bob|him]]).\n", "Bob.md": "Bob.\n",
           "Cy.md": "See [[Bob]].\n"}


@pytest.mark.parametrize("edit, example, back", [
    (None, None, [("Ann", "Bob"), ("Cy", "Bob")]),
    ("MATCH (:Note {concept_id: 'Ann'})-[r:LINKS_TO]->(:Note {concept_id: 'Bob'}) DELETE r",
     "Note/Ann.md: [[Bob]] (LINKS_TO) leads to Note/Bob.md", [("Ann", "Bob"), ("Cy", "Bob")]),
    # With Bob gone, both links lead a build to a provisional node of that name.
    ("MATCH (b:Note {concept_id: 'Bob'}) DETACH DELETE b",
     "Note/Ann.md: [[Bob]] (LINKS_TO) leads to no note", [("Ann", "Bob"), ("Cy", "Bob")]),
])
def test_a_body_link_whose_relationship_is_gone_is_named(tmp_path, edit, example, back):
    write_vault(tmp_path / "v", ANN_BOB)
    g = okf.build(str(tmp_path / "v"), dialect="obsidian")
    if edit:
        g.cypher(edit)
    report, h = exported(g, tmp_path / "out")
    # The user's text stays as it was.
    assert (tmp_path / "out" / "Note" / "Ann.md").read_text() == ANN_BOB["Ann.md"]
    named = brought_back(report)
    if example is None:
        assert named == [], report.warnings
    else:
        count = 1 if "DELETE r" in edit else 2
        assert len(named) == 1 and named[0].startswith(
            f"{count} relationship(s) that the graph does not hold come back"), named
        assert example in named[0], named
    assert [(r["a"], r["b"]) for r in links(h) if r["t"] == "LINKS_TO"] == back


@pytest.mark.parametrize("body, rel, shown", [
    ("See [the bob](Bob.md).\n", "LINKS_TO", "[[Note/Bob]]"),
    ("## Related\n- [[Bob]]\n", "RELATED", "[[Bob]]"),
    ("<!-- tovlex depends_on: [[Bob]] -->\n", "DEPENDS_ON", "[[Bob]]"),
    ("<!-- tovlex depends_on: [[Bob]], [[Nobody]] -->\n", "DEPENDS_ON", "[[Bob]]"),
    ("# Ann\nText.\n<!-- tovlex depends_on: [[Bob]] -->\nMore.\n", "DEPENDS_ON", "[[Bob]]"),
], ids=["markdown link", "section link", "directive", "directive list", "directive in text"])
def test_every_kind_of_body_link_states_its_relationship_and_names_it_when_gone(tmp_path, body,
                                                                               rel, shown):
    write_vault(tmp_path / "v", {"Ann.md": body, "Bob.md": "Bob.\n"})
    g = okf.build(str(tmp_path / "v"), dialect="obsidian")
    held = links(g)
    assert {"a": "Ann", "t": rel, "b": "Bob"} in held
    # Kept: the body states it, so no front-matter list repeats it and nothing is named.
    report, h = exported(g, tmp_path / "kept")
    assert brought_back(report) == [] and links(h) == held
    assert (tmp_path / "kept" / "Note" / "Ann.md").read_text() == body
    g.cypher(f"MATCH (:Note {{concept_id: 'Ann'}})-[r:{rel}]->(:Note {{concept_id: 'Bob'}}) "
             "DELETE r")
    report, h = exported(g, tmp_path / "gone")
    [named] = brought_back(report)
    assert named.startswith("1 relationship(s)") and (
        f"Note/Ann.md: {shown} ({rel}) leads to Note/Bob.md" in named), named
    assert links(h) == held


def test_a_link_to_a_heading_or_block_whose_relationship_is_gone_is_named(tmp_path):
    # Without `structure:` rules a build sends such a link to the note itself.
    write_vault(tmp_path / "v", {"Ann.md": "See [[Bob#Intro]] and [[Cy#^blk]].\n",
                                 "Bob.md": "# Intro\nBob.\n", "Cy.md": "Cy. ^blk\n"})
    g = okf.build(str(tmp_path / "v"), dialect="obsidian")
    g.cypher("MATCH (:Note {concept_id: 'Ann'})-[r:LINKS_TO]->(:Note {concept_id: 'Cy'}) DELETE r")
    report, h = exported(g, tmp_path / "out")
    [named] = brought_back(report)
    assert named.startswith("1 relationship(s)"), named
    assert "Note/Ann.md: [[Cy]] (LINKS_TO) leads to Note/Cy.md" in named, named
    assert [(r["a"], r["b"]) for r in links(h)] == [("Ann", "Bob"), ("Ann", "Cy")]


def linked_with_properties(g):
    return g.cypher("MATCH (a)-[r]->(b) WHERE NOT a:Folder AND NOT b:Folder RETURN a.id AS a, "
                    "type(r) AS t, properties(r) AS p, b.id AS b ORDER BY a, t, b").to_list()


@pytest.mark.parametrize("link, written", [
    ("# Part A\nSee [[NOTE]].\n", "# Part A\nSee [[NOTE-n-upper]].\n"),
    ("See [[NOTE#Intro|the upper one]].\n", "See [[NOTE-n-upper#Intro|the upper one]].\n"),
    ("See [[NOTE#^b1]] and [[Note]].\n", "See [[NOTE-n-upper#^b1]] and [[Note]].\n"),
    ("# Part A\nSee [it](NOTE.md#Intro).\n", "# Part A\nSee [it](NOTE-n-upper.md#Intro).\n"),
    ("![[NOTE#Intro]]\n", "![[NOTE-n-upper#Intro]]\n"),
])
def test_a_body_link_to_a_renamed_twin_names_it_by_its_new_name(tmp_path, link, written):
    # The twins NOTE.md and Note.md are renamed on export, and `[[NOTE]]` (an embed of it, or a
    # Markdown link to NOTE.md) would then lead a build to Note (its case-folded id): the link is written
    # under NOTE's new name, with its heading, block and shown text, so the relationship comes
    # back with its `section` or `anchor`.
    write_vault(tmp_path / "v", {"NOTE.md": "---\nid: n-upper\n---\n# Intro\nupper ^b1\n",
                                 "Note.md": "lower\n", "a.md": link})
    g = okf.build(str(tmp_path / "v"), dialect="obsidian")
    before = linked_with_properties(g)
    assert any(r["a"] == "a" and r["b"] == "n-upper" for r in links(g))
    report, h = exported(g, tmp_path / "out")
    assert brought_back(report) == [], report.warnings
    assert (tmp_path / "out" / "Note" / "a.md").read_text() == written
    assert linked_with_properties(h) == before


def test_a_body_link_to_a_twin_titled_apart_by_case_alone_names_it_by_its_new_name(tmp_path):
    # Two nodes of no vault whose titles differ in case alone get two file names; the body link
    # by the second's title is written under its new name, its heading kept.
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Page {id: 'p1', title: 'Twin'}), (b:Page {id: 'p2', title: 'TWIN'}), "
             "(a:Page {id: 'a', title: 'A', body: 'See [[TWIN#Intro]].'}), (a)-[:LINKS_TO]->(b)")
    report, h = exported(g, tmp_path / "out")
    assert brought_back(report) == [], report.warnings
    body = (tmp_path / "out" / "Page" / "A.md").read_text()
    assert re.search(r"See \[\[(TWIN-p2)#Intro\]\]\.", body) and "links_to" not in body, body
    assert linked_with_properties(h) == [
        {"a": "a", "t": "LINKS_TO", "p": {"anchor": "Intro", "type": "LINKS_TO"}, "b": "p2"}]


def tagged(g):
    return g.cypher("MATCH (n:Note)-[:TAGGED]->(t:Tag) RETURN n.concept_id AS n, t.id AS t "
                    "ORDER BY n, t").to_list()


def test_a_tag_written_as_a_text_comes_back_as_a_tag(tmp_path):
    write_vault(tmp_path / "v", {"B.md": "---\ntags: alpha\n---\nb\n",
                                 "C.md": "---\ntags: [alpha]\n---\nc\n",
                                 "D.md": "---\ntags: [alpha]\n---\nd #beta\n"})
    g = okf.build(str(tmp_path / "v"), dialect="obsidian")
    before = tagged(g)
    assert len(before) == 4
    report, h = exported(g, tmp_path / "out")
    assert report.warnings == []
    assert tagged(h) == before
    assert h.cypher("MATCH (n:Note {concept_id: 'B'}) RETURN n.tags AS t").to_list() == [{"t": "alpha"}]


@pytest.mark.parametrize("edit", [
    "MATCH (n:Note {concept_id: 'B'}) REMOVE n.tags",
    "MATCH (n:Note {concept_id: 'B'}) SET n.tags = 'other'",
    "MATCH (n:Note {concept_id: 'B'}), (t:Tag {id: 'beta'}) CREATE (n)-[:TAGGED]->(t)",
    # A second relationship to a tag the note names: a build makes one.
    "MATCH (n:Note {concept_id: 'B'}), (t:Tag {id: 'alpha'}) CREATE (n)-[:TAGGED]->(t)",
])
def test_a_tagged_relationship_a_rebuild_loses_is_named(tmp_path, edit):
    write_vault(tmp_path / "v", {"B.md": "---\ntags: alpha\n---\nb\n",
                                 "D.md": "---\ntags: [alpha]\n---\nd #beta\n"})
    g = okf.build(str(tmp_path / "v"), dialect="obsidian")
    g.cypher(edit)
    report, h = exported(g, tmp_path / "out")
    lost = [w for w in report.warnings if "TAGGED relationship(s)" in w]
    assert len(lost) == 1 and lost[0].startswith(
        "1 TAGGED relationship(s) of 1 note(s) of type 'Note' do not come back in a build of this "
        "export"), report.warnings
    assert "(first: 'B' → '" in lost[0]
    # What is named is what the rebuild lacks.
    assert len(tagged(h)) == len(tagged(g)) - 1


def test_a_tagged_relationship_an_inline_tag_brings_back_is_named(tmp_path):
    write_vault(tmp_path / "v", {"D.md": "---\ntags: [alpha]\n---\nd #beta #Gamma\n"})
    g = okf.build(str(tmp_path / "v"), dialect="obsidian")
    g.cypher("MATCH (:Note {concept_id: 'D'})-[r:TAGGED]->(t:Tag) WHERE t.id <> 'alpha' DELETE r")
    report, h = exported(g, tmp_path / "out")
    assert report.warnings == [
        "2 TAGGED relationship(s) that the graph does not hold come back in a build of this "
        "export: inline tags in the bodies of 1 note(s) of type 'Note' name Tag nodes the notes "
        "are not TAGGED with (first: 'D' → 'beta'); the bodies are written as they are — edit "
        "such tags out of the notes to keep those relationships out of the graph"]
    # The body as it was, and what the warning names is what the rebuild holds beyond the graph.
    assert (tmp_path / "out" / "Note" / "D.md").read_text().endswith("d #beta #Gamma\n")
    assert len(tagged(h)) == len(tagged(g)) + 2


def test_a_relationship_whose_end_another_note_names_is_written_by_path_or_named(tmp_path):
    # X's id is Bob's file name, so `[[Bob]]` leads a build to X: the link to Bob is written as
    # its path. Cy, retitled "Missing", takes the links to the note not written: that
    # relationship cannot be written, and is named.
    write_vault(tmp_path / "v", {"Ann.md": "See [[Missing]].\n", "Bob.md": "---\nid: b-1\n---\n",
                                 "X.md": "---\nid: Bob\n---\n", "Cy.md": "Cy.\n"})
    g = okf.build(str(tmp_path / "v"), dialect="obsidian")
    g.cypher("MATCH (a:Note {id: 'Ann'}), (b:Note {id: 'b-1'}) CREATE (a)-[:KNOWS]->(b)")
    g.cypher("MATCH (n:Note {id: 'Cy'}) SET n.title = 'Missing'")
    report, h = exported(g, tmp_path / "out")
    ann = (tmp_path / "out" / "Note" / "Ann.md").read_text()
    # The relationship that cannot be written leaves no list of its type behind.
    assert "  - \"[[Note/Bob]]\"" in ann and "links_to" not in ann, ann
    misled = [w for w in report.warnings if "do not come back in a build" in w]
    assert misled == [
        "1 relationship(s) of the graph do not come back in a build of this export, and are not "
        "written: a link to their end leads a build to another note, whose id, file name or title "
        "is that end's name (Note/Ann.md: [[Missing]] (LINKS_TO) leads to Note/Cy.md, not to the "
        "provisional node 'Missing'); rename one of the two to keep them"], report.warnings
    [back] = brought_back(report)
    assert back.startswith("1 relationship(s)") and "[[Missing]] (LINKS_TO) leads to Note/Cy.md" in back
    assert links(h) == [{"a": "Ann", "t": "KNOWS", "b": "b-1"}, {"a": "Ann", "t": "LINKS_TO", "b": "Cy"}]
