"""Values a vault export could write as the vault's own syntax, built back: texts that read as
wiki links, properties named like the keys a build reads for itself, labels beside a node's
type, maps, and YAML aliases and merge keys in hand-written notes."""

import math
import subprocess

import pytest

import tovlex
from tovlex import _tovlex_okf as okf

from console_scripts import installed_console_script
from export_round_trips import STORAGES, new_graph

TOVLEX = installed_console_script("tovlex")


def built_back(g, out):
    report = okf.export(g, str(out))
    assert report.ok, report.refusals
    return report, okf.build(str(out), dialect="obsidian")


def node(h, node_id):
    [row] = h.cypher("MATCH (n {id: $i}) RETURN labels(n) AS l, properties(n) AS p",
                     params={"i": node_id}).to_list()
    return row["l"], row["p"]


def relationships(h):
    return sorted((r["a"], r["t"], r["b"]) for r in h.cypher(
        "MATCH (a)-[r]->(b) WHERE NOT a:Folder RETURN a.id AS a, type(r) AS t, b.id AS b"
    ).to_list())


@pytest.mark.parametrize("storage", STORAGES)
def test_texts_that_read_as_links_come_back_as_the_same_texts(tmp_path, storage):
    g = new_graph(tmp_path, storage, "g")
    g.cypher("CREATE (:Doc {id: 'a', title: 'A'}), (:Doc {id: 'b', title: 'Other'})")
    g.cypher("MATCH (a:Doc {id: 'a'}) SET a.see = '[[Other]]', a.ref = '[[Nowhere]]', "
             "a.both = ['[[Other]]', 'plain'], a.inner = {x: '[[Other]]'}")
    report, h = built_back(g, tmp_path / "v")
    assert report.warnings == []
    _, props = node(h, "a")
    assert (props["see"], props["ref"], props["both"], props["inner"]) == (
        "[[Other]]", "[[Nowhere]]", ["[[Other]]", "plain"], {"x": "[[Other]]"})
    assert relationships(h) == []
    assert h.cypher("MATCH (n:Concept) RETURN count(n) AS c").to_list() == [{"c": 0}]


def test_a_hand_written_link_in_the_front_matter_is_still_a_link(tmp_path):
    (tmp_path / "v").mkdir()
    (tmp_path / "v" / "a.md").write_text('---\nsee: "[[b]]"\n---\n')
    (tmp_path / "v" / "b.md").write_text("---\nid: b\n---\n")
    h = okf.build(str(tmp_path / "v"), dialect="obsidian")
    assert relationships(h) == [("a", "SEE", "b")]


@pytest.mark.parametrize("name", ["tags", "aliases", "labels", "type", "parent", "kg_skip",
                                  "cssclasses"])
def test_a_property_named_like_a_key_the_build_reads_for_itself_moves_to_a_free_key(tmp_path,
                                                                                   name):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Doc {id: 'a', title: 'A'}), (:Doc {id: 'b', title: 'B'})")
    value = ["urgent"] if name == "labels" else "urgent"
    g.cypher(f"MATCH (n:Doc) SET n.`{name}` = $v", params={"v": value})
    report, h = built_back(g, tmp_path / "v")
    [said] = report.warnings
    assert said.startswith(f"the property '{name}' of 2 node(s) of type 'Doc' is written as the "
                           f"front-matter key `{name}_2`, since ")
    assert said.endswith(f"; a build reads it back as `{name}_2`")
    for i in ("a", "b"):
        labels, props = node(h, i)
        assert labels == ["Doc"] and props[f"{name}_2"] == value
    assert relationships(h) == []
    assert h.cypher("MATCH (n) WHERE n:Tag OR n:Concept RETURN count(n) AS c").to_list() == [
        {"c": 0}]


def test_real_tags_of_a_built_vault_still_come_back_as_tags(tmp_path):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "a.md").write_text("---\ntags: [urgent]\n---\nText #later\n")
    g = okf.build(str(tmp_path / "src"), dialect="obsidian")
    want = relationships(g)
    assert ("a", "TAGGED", "urgent") in want
    report, h = built_back(g, tmp_path / "v")
    assert relationships(h) == want


@pytest.mark.parametrize("storage", STORAGES)
def test_labels_beside_the_type_come_back(tmp_path, storage):
    g = new_graph(tmp_path, storage, "g")
    g.cypher("CREATE (a:P:VIP {id: 'a'}), (b:P {id: 'b'}), (c:P:VIP:Gold {id: 'c'}), "
             "(a)-[:R]->(b)")
    report, h = built_back(g, tmp_path / "v")
    assert report.warnings == []
    assert {i: sorted(node(h, i)[0]) for i in "abc"} == {
        "a": ["P", "VIP"], "b": ["P"], "c": ["Gold", "P", "VIP"]}
    assert relationships(h) == [("a", "R", "b")]


def test_maps_come_back_as_maps_and_dotted_names_as_dotted_names(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 'a'})")
    g.cypher("MATCH (a:P) SET a.m = {k: 1, j: 'x', n: {z: [1, 2]}}, a.e = {}, a.`d.x` = 2, "
             "a.ms = [{q: 1}]")
    report, h = built_back(g, tmp_path / "v")
    assert report.warnings == []
    _, props = node(h, "a")
    assert (props["m"], props["e"], props["d.x"], props["ms"]) == (
        {"k": 1, "j": "x", "n": {"z": [1, 2]}}, {}, 2, [{"q": 1}])
    assert "m.k" not in props


def test_non_finite_floats_and_vault_syntax_texts_come_back(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 'a'})")
    g.cypher("MATCH (a:P) SET a.n = $n, a.i = $i, a.j = $j, a.h = '#tag', a.d = '---', "
             "a.l = ['#x', '[[y]]']", params={"n": math.nan, "i": math.inf, "j": -math.inf})
    report, h = built_back(g, tmp_path / "v")
    assert report.warnings == []
    _, props = node(h, "a")
    assert math.isnan(props["n"]) and (props["i"], props["j"]) == (math.inf, -math.inf)
    assert (props["h"], props["d"], props["l"]) == ("#tag", "---", ["#x", "[[y]]"])
    assert h.cypher("MATCH (n:Tag) RETURN count(n) AS c").to_list() == [{"c": 0}]


ALIASED = "---\nid: n\ndefault: &d {color: red}\nwho: &w Ann\nowner: *w\nstyle: *d\n---\n"


def test_yaml_aliases_in_a_note_read_as_the_values_they_name(tmp_path):
    (tmp_path / "v").mkdir()
    (tmp_path / "v" / "n.md").write_text(ALIASED)
    h = okf.build(str(tmp_path / "v"), dialect="obsidian")
    _, props = node(h, "n")
    assert (props["who"], props["owner"]) == ("Ann", "Ann")
    assert (props["default.color"], props["style.color"]) == ("red", "red")
    out = subprocess.run([TOVLEX, "okf", "check", str(tmp_path / "v")], capture_output=True,
                         text=True)
    assert out.returncode == 0 and "errors: none" in out.stdout


def test_an_alias_bomb_is_refused_naming_the_note(tmp_path):
    lines = ["---", "a0: &a0 [x, x, x, x, x, x, x, x, x, x]"]
    for k in range(1, 9):
        lines.append(f"a{k}: &a{k} [{', '.join([f'*a{k - 1}'] * 10)}]")
    lines.append("---")
    (tmp_path / "v").mkdir()
    (tmp_path / "v" / "bomb.md").write_text("\n".join(lines) + "\n")
    (tmp_path / "v" / "fine.md").write_text("---\nid: fine\n---\n")
    report = okf.validate(str(tmp_path / "v"), dialect="obsidian")
    [error] = report.errors
    assert "bomb.md" in error and "aliases that expand to more than 10000 values" in error


BASE = "base: &b {color: red, size: 2}\n"
MERGES = {
    # The map's own keys win over merged ones, written before the merge or after it.
    "own keys win": (BASE + "style: {<<: *b, size: 3}\nafter: {size: 4, <<: *b}\n",
                     {"base.color": "red", "base.size": 2, "style.color": "red", "style.size": 3,
                      "after.color": "red", "after.size": 4}),
    # Of a list of merged maps, the first that holds a key gives it.
    "a list of maps": (BASE + "more: &m {size: 5, shape: round}\nboth: {<<: [*m, *b]}\n",
                       {"both.color": "red", "both.size": 5, "both.shape": "round"}),
    # A merge takes the keys of the map, not the keys under them.
    "shallow": ("b: &b {font: {size: 1, face: x}, w: 1}\ns: {<<: *b, font: {size: 2}}\n",
                {"s.font.size": 2, "s.w": 1, "b.font.face": "x"}),
    "block style": ("defaults: &d\n  color: red\nnote:\n  <<: *d\n  shape: round\n",
                    {"note.color": "red", "note.shape": "round"}),
    "into the note itself": ("d: &d {color: red, n: 1}\nn: 2\n<<: *d\n",
                             {"color": "red", "n": 2, "d.color": "red"}),
    "a map written inline": ("s: {<<: {color: red}, size: 1}\n", {"s.color": "red", "s.size": 1}),
    "a merged map that merges": ("a: &a {x: 1}\nb: &b {<<: *a, y: 2}\nc: {<<: *b, z: 3}\n",
                                 {"c.x": 1, "c.y": 2, "c.z": 3, "b.x": 1}),
    "into one map value": (BASE + "m: !!map {<<: *b, k: 1}\n",
                           {"m": {"color": "red", "size": 2, "k": 1}}),
    # Quoted, << is a key like any other.
    "a quoted key": ('"<<": x\n', {"<<": "x"}),
}


@pytest.mark.parametrize("case", list(MERGES))
def test_merge_keys_in_a_note_merge_the_maps_they_name(tmp_path, case):
    front, want = MERGES[case]
    (tmp_path / "v").mkdir()
    (tmp_path / "v" / "n.md").write_text(f"---\nid: n\n{front}---\nText\n")
    h = okf.build(str(tmp_path / "v"), dialect="obsidian")
    _, props = node(h, "n")
    assert {k: props.get(k) for k in want} == want
    assert not [k for k in props if k.startswith("<<") or ".<<" in k] or case == "a quoted key"
    if case == "shallow":
        assert "s.font.face" not in props
    report = okf.validate(str(tmp_path / "v"), dialect="obsidian")
    assert (report.errors, report.warnings) == ([], [])


def test_okf_check_is_clean_for_a_note_with_merge_keys(tmp_path):
    (tmp_path / "v").mkdir()
    (tmp_path / "v" / "n.md").write_text("---\nid: n\n" + MERGES["own keys win"][0] + "---\n")
    out = subprocess.run([TOVLEX, "okf", "check", str(tmp_path / "v")], capture_output=True,
                         text=True)
    assert out.returncode == 0 and "errors: none" in out.stdout and "warnings: none" in out.stdout


@pytest.mark.parametrize("value", ["5", "[*b, 5]", "~"], ids=["a number", "a list holding a number",
                                                               "null"])
def test_a_merge_key_of_anything_but_maps_is_refused_naming_the_note(tmp_path, value):
    (tmp_path / "v").mkdir()
    (tmp_path / "v" / "odd.md").write_text(f"---\n{BASE}s: {{<<: {value}}}\n---\n")
    (tmp_path / "v" / "fine.md").write_text("---\nid: fine\n---\n")
    report = okf.validate(str(tmp_path / "v"), dialect="obsidian")
    [error] = report.errors
    assert "odd.md" in error and "merge key `<<` takes a map or a list of maps" in error


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("node_id, said, back", [
    ("", "the ids of 1 note(s) of type 'P' are empty texts, which a build reads as no id: a build "
         "gives each of them its file name, without `.md`, as its id", "origin"),
    (None, "the ids of 1 note(s) of type 'P' are null, which a build reads as no id: a build "
           "gives each of them its file name, without `.md`, as its id", "origin"),
    (math.nan, "the ids of type 'P' include floats, which a vault holds as text (`id:` is a "
               "string); a build reads them back as texts", "NaN"),
], ids=["empty text", "null", "nan"])
def test_ids_a_build_cannot_read_as_they_are_are_named_and_keep_their_relationships(
        tmp_path, storage, node_id, said, back):
    g = new_graph(tmp_path, storage, "g")
    g.cypher("CREATE (:P {id: $i, title: 'origin'}), (:P {id: 'x', title: 'X'})",
             params={"i": node_id})
    g.cypher("MATCH (a:P {title: 'origin'}), (b:P {id: 'x'}) CREATE (a)-[:R]->(b), (b)-[:S]->(a)")
    report, h = built_back(g, tmp_path / "v")
    assert report.warnings == [said]
    assert node(h, back)[1]["title"] == "origin"
    assert relationships(h) == [(back, "R", "x"), ("x", "S", back)]


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("statements, said, query, back", [
    # The graph holds the integer beside the float (it was written first); a build reads a
    # key's integers beside floats as floats.
    (["CREATE (:P {id: 'a', title: 'A', w: 7})", "CREATE (:P {id: 'b', title: 'B', w: 2.5})"],
     ["the front-matter key `w` of type 'P' holds the integers of 1 note(s) (first: 'a') beside "
      "floats, and a build reads a key's integers beside floats as floats: they come back as "
      "floats"],
     "MATCH (n:P) RETURN n.id AS id, n.w AS v ORDER BY id", [("a", float, 7.0), ("b", float, 2.5)]),
    # A whole float id keeps its decimal, as toString writes it, and its relationships.
    (["CREATE (a:P {id: 1.5, title: 'A'}), (b:P {id: 2.0, title: 'B'}), (a)-[:R]->(b)"],
     ["the ids of type 'P' include floats, which a vault holds as text (`id:` is a string); a "
      "build reads them back as texts"],
     "MATCH (a:P)-[:R]->(b:P) RETURN a.id AS id, b.id AS v", [("1.5", str, "2.0")]),
    # A title of a list or map is written with every digit of its floats.
    (["CREATE (:P {id: 'a', title: [1.0/3, null, 2.0, 'x']}), (:P {id: 'b', title: {k: 1e-7}}), "
      "(:P {id: 'c', title: 0.1 + 0.2})"],
     ["the titles of type 'P' include floats, lists and maps, which a vault holds as text "
      "(`title:` is a string); a build reads them back as texts (a float, or a list or map, "
      "with every digit of its floats)"],
     "MATCH (n:P) RETURN n.id AS id, n.title AS v ORDER BY id",
     [("a", str, '[0.3333333333333333, NULL, 2.0, "x"]'), ("b", str, "{k: 0.0000001}"),
      ("c", str, "0.30000000000000004")]),
], ids=["integers beside floats", "whole float ids", "collection titles"])
def test_values_a_build_reads_as_another_kind_are_named_and_come_back_as_said(
        tmp_path, storage, statements, said, query, back):
    g = new_graph(tmp_path, storage, "g")
    for statement in statements:
        g.cypher(statement)
    report, h = built_back(g, tmp_path / "v")
    assert report.warnings == said
    assert [(r["id"], type(r["v"]), r["v"]) for r in h.cypher(query).to_list()] == back
