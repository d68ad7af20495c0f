"""okf.export and the nodes of the types a vault build makes itself (Tag, Folder, Source, and
Image or Attachment nodes whose id is no path). An export never writes them as notes: a build
makes them again from the notes. One a build of the export would not make again as it is, with
every property and relationship it holds, is named in the export's report with what it holds;
those a build does make again stay silent."""

import re
import subprocess
import sys

import pytest

import tovlex
from tovlex import _tovlex_okf as okf


def write_vault(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text) if isinstance(text, str) else path.write_bytes(text)
    (root / ".obsidian").mkdir(exist_ok=True)
    return str(root)


def left_out(report):
    """{type: {id: description}} from the export's warnings on built nodes left out."""
    found = {}
    for w in report.warnings:
        m = re.match(r"(\d+) node\(s\) of type '(\w+)' are not written, and a build of this export "
                     r"does not make them again as they are, since a vault holds .*?: (.*); to keep "
                     r"what they hold, give it to nodes of another type$", w)
        if m:
            named = dict(re.findall(r"'([^']*)' \(([^)]*)\)", m.group(3)))
            assert len(named) == int(m.group(1)), w
            found[m.group(2)] = named
    return found


def built_nodes(g):
    return sorted(map(repr, g.cypher(
        "MATCH (n) WHERE n:Tag OR n:Folder OR n:Source OR n:Image "
        "RETURN labels(n)[0] AS l, n.id AS id, properties(n) AS p").to_list()))


def built_relationships(g):
    return sorted(map(repr, g.cypher(
        "MATCH (a)-[r]->(b) WHERE a:Tag OR a:Folder OR a:Source OR a:Image OR b:Tag OR "
        "b:Folder OR b:Source OR b:Image RETURN a.id AS a, type(r) AS t, b.id AS b, "
        "properties(r) AS p").to_list()))


PROBE = ("CREATE (p:Person {id: 'ann', title: 'Ann'}), "
         "(s:Source {id: 'src1', title: 'Paper', doi: '10.1/x'}), (p)-[:CITES]->(s), "
         "(i:Image {id: 7, title: 'pic'}), (p)-[:SHOWS]->(i), "
         "(f:Folder {id: 'box', owner: 'me'}), (f)-[:CONTAINS]->(p), "
         "(t:Tag {id: 'x', description: 'a tag'}), (p)-[:TAGGED]->(t)")


@pytest.mark.parametrize("storage", ["memory", "disk"])
def test_built_type_nodes_a_rebuild_lacks_are_named_with_what_they_hold(tmp_path, storage):
    g = (tovlex.KnowledgeGraph() if storage == "memory"
         else tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "disk")))
    g.cypher(PROBE)
    report = okf.export(g, str(tmp_path / "out"))
    assert report.ok
    assert left_out(report) == {
        "Source": {"src1": "properties doi and title; relationships 1 incoming CITES"},
        "Image": {"7": "properties title; relationships 1 incoming SHOWS"},
        "Folder": {"box": "properties owner; relationships 1 outgoing CONTAINS"},
        "Tag": {"x": "properties description; relationships 1 incoming TAGGED"},
    }, report.warnings
    # What is named is what the rebuild lacks: none of those nodes comes back.
    back = okf.build(str(tmp_path / "out"), dialect="obsidian")
    assert back.cypher("MATCH (n) WHERE n.id IN ['src1', 7, 'box', 'x'] RETURN n").to_list() == []


VAULT = {
    "Person/ann.md": "---\ntags: [Alpha]\n---\nSee [Paper](https://ex.org/p) #beta ![[pic.png]]\n",
    "Person/sub/bob.md": "Bob knows [[ann]] #Beta\n",
    "Person/pic.png": b"\x89PNG\r\n",
    # A folder note, which stands for its folder: the folder above holds it.
    "Areas/Home/Home.md": "The home folder.\n",
    "Areas/Home/z.md": "z\n",
}


def test_a_plain_vault_round_trip_names_no_built_node(tmp_path):
    g = okf.build(write_vault(tmp_path / "v", VAULT), dialect="obsidian")
    # Every built type is there, with the relationships the build made.
    assert {r["l"] for r in g.cypher("MATCH (n) RETURN labels(n)[0] AS l").to_list()} >= {
        "Tag", "Folder", "Source", "Image"}
    report = okf.export(g, str(tmp_path / "out"))
    assert report.ok and report.warnings == []
    back = okf.build(str(tmp_path / "out"), dialect="obsidian")
    drop_times = lambda rows: [re.sub(r"'mtime': [^,}]*", "", r) for r in rows]
    assert drop_times(built_nodes(back)) == drop_times(built_nodes(g))
    assert built_relationships(back) == built_relationships(g)


@pytest.mark.parametrize("edit, named", [
    ("MATCH (t:Tag {id: 'alpha'}) SET t.description = 'the first'",
     {"Tag": {"alpha": "properties description"}}),
    ("MATCH (f:Folder {id: 'Person'}) SET f.owner = 'me'",
     {"Folder": {"Person": "properties owner"}}),
    ("CREATE (:Tag {id: 'orphan', title: 'orphan'})", {"Tag": {"orphan": "nothing else"}}),
    # A folder left empty: the rebuild has no folder of that path.
    ("MATCH (n {id: 'bob'}) DETACH DELETE n",
     {"Folder": {"Person": "relationships 1 outgoing CONTAINS",
                 "Person/sub": "relationships 1 incoming CONTAINS"}}),
    ("MATCH (s:Source) SET s.title = 'The paper'", {"Source": {"https://ex.org/p": "properties title"}}),
    # A relationship a build does not make, beside those it does.
    ("MATCH (b:Person {id: 'bob'}), (s:Source) CREATE (b)-[:CITES]->(s)",
     {"Source": {"https://ex.org/p": "relationships 1 incoming CITES"}}),
    ("MATCH (f:Folder {id: 'Person/sub'}), (t:Tag {id: 'beta'}) CREATE (f)-[:TAGGED]->(t)",
     {"Folder": {"Person/sub": "relationships 1 outgoing TAGGED"},
      "Tag": {"beta": "relationships 1 incoming TAGGED"}}),
])
def test_what_a_user_added_to_the_built_nodes_of_a_vault_graph_is_named(tmp_path, edit, named):
    g = okf.build(write_vault(tmp_path / "v", VAULT), dialect="obsidian")
    g.cypher(edit)
    report = okf.export(g, str(tmp_path / "out"))
    assert report.ok
    assert left_out(report) == named, report.warnings


def test_built_nodes_a_rebuild_makes_again_stay_silent_in_a_graph_of_no_vault(tmp_path):
    # Tags the note's `tags` name (one made without a title, its id in another case than the
    # build gives it), a Source its body links to (under a heading, which a build gives the
    # relationship as its `section`) and the Folder its file lies in, each with what a build
    # gives it and the relationships a build makes to it.
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (p:Person {id: 'ann', title: 'Ann', tags: ['x', 'Y'], "
             "body: '# Links\\nSee [it](https://ex.org/a).'}), "
             "(t:Tag {id: 'x', title: 'x'}), (p)-[:TAGGED]->(t), (y:Tag {id: 'Y'}), "
             "(p)-[:TAGGED]->(y), "
             "(s:Source {id: 'https://ex.org/a', title: 'https://ex.org/a'}), (p)-[:LINKS_TO]->(s), "
             "(f:Folder {id: 'Person', title: 'Person'}), (f)-[:CONTAINS]->(p)")
    report = okf.export(g, str(tmp_path / "out"))
    assert report.ok and left_out(report) == {}, report.warnings
    back = okf.build(str(tmp_path / "out"), dialect="obsidian")
    # The build names each Tag by its id lower-cased.
    ends = lambda graph: sorted((r["a"], r["t"], r["b"].lower()) for r in graph.cypher(
        "MATCH (a)-[r]->(b) WHERE b:Tag OR b:Source OR a:Folder "
        "RETURN a.id AS a, type(r) AS t, b.id AS b").to_list())
    assert ends(back) == ends(g)
    assert back.cypher("MATCH (:Person)-[r]->(:Source) RETURN properties(r) AS p").to_list() == [
        {"p": {"section": "Links", "type": "LINKS_TO"}}]


def test_the_command_line_export_of_a_graph_file_names_them_too(tmp_path):
    g = okf.build(write_vault(tmp_path / "v", VAULT), dialect="obsidian")
    g.cypher("MATCH (t:Tag {id: 'alpha'}) SET t.description = 'the first'")
    g.save(str(tmp_path / "g.tvx"))
    out = subprocess.run([sys.executable, "-m", "tovlex", "okf", "export", str(tmp_path / "g.tvx"),
                          str(tmp_path / "out")], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out
    assert ("1 node(s) of type 'Tag' are not written, and a build of this export does not make "
            "them again as they are") in out.stderr and "'alpha' (properties description)" in \
        out.stderr, out.stderr
