"""Value kinds across a vault round trip (okf.export, then okf.build): texts that read like dates,
points and durations, and what a hand-written note quotes."""

import math
import subprocess
import sys

import pytest

import tovlex
from tovlex import _tovlex_okf as okf

from export_round_trips import STORAGES, new_graph


def exported(g, out):
    report = okf.export(g, str(out))
    assert report.ok, report.refusals
    return report


def built(root):
    return okf.build(str(root), dialect="obsidian")


def kinds(h, node_id, names):
    """(Cypher's kind, value) of each named property of the node; a date as its text."""
    columns = ", ".join(
        f"CASE WHEN n.`{k}` IS NULL THEN 'null' WHEN n.`{k}` = toString(n.`{k}`) THEN 'text' "
        f"ELSE 'other' END AS `{k}_kind`, toString(n.`{k}`) AS `{k}`" for k in names)
    [row] = h.cypher(f"MATCH (n {{id: $i}}) RETURN {columns}", params={"i": node_id}).to_list()
    return {k: (row[f"{k}_kind"], row[k]) for k in names}


DATE_LIKE = {
    "day": "'2024-03-05'",
    "at": "'2024-03-05T10:00:00Z'",
    "code": "'2024-03-05 '",
    "padded": "' 2024-03-05'",
    "dated": "date('2024-03-05')",
}


@pytest.mark.parametrize("storage", STORAGES)
def test_texts_that_read_like_dates_stay_texts_and_dates_stay_dates(tmp_path, storage):
    g = new_graph(tmp_path, storage, "g")
    values = ", ".join(f"{k}: {v}" for k, v in DATE_LIKE.items())
    g.cypher(f"CREATE (:Event {{id: 'e1', title: 'Launch', {values}}})")
    report = exported(g, tmp_path / "v")
    assert report.warnings == []
    h = built(tmp_path / "v")
    assert kinds(h, "e1", list(DATE_LIKE)) == {
        "day": ("text", "2024-03-05"), "at": ("text", "2024-03-05T10:00:00Z"),
        "code": ("text", "2024-03-05 "), "padded": ("text", " 2024-03-05"),
        "dated": ("other", "2024-03-05")}
    assert h.cypher("MATCH (n:Event) WHERE n.day = '2024-03-05' AND n.dated = date('2024-03-05') "
                    "RETURN count(n) AS c").to_list() == [{"c": 1}]


NOTE = """---
id: n
plain_day: 2024-03-05
plain_at: 2024-03-05T10:00:00Z
double: "2024-03-05"
single: '2024-03-05T10:00:00Z'
tagged: !!str 2024-03-05
block: |-
  2024-03-05
---
<!-- tovlex quoted_directive: "2024-03-05" -->
<!-- tovlex plain_directive: 2024-03-05 -->
"""


def test_a_hand_written_note_keeps_what_it_quotes_as_text(tmp_path):
    (tmp_path / "v").mkdir()
    (tmp_path / "v" / "n.md").write_text(NOTE)
    h = built(tmp_path / "v")
    got = kinds(h, "n", ["plain_day", "plain_at", "double", "single", "tagged", "block",
                         "quoted_directive", "plain_directive"])
    assert {k: kind for k, (kind, _) in got.items()} == {
        "plain_day": "other", "plain_at": "other", "double": "text", "single": "text",
        "tagged": "text", "block": "text", "quoted_directive": "text", "plain_directive": "other"}
    [row] = h.cypher("MATCH (n {id: 'n'}) RETURN n.plain_day = date('2024-03-05') AS d, "
                     "n.plain_at IS NOT NULL AS y").to_list()
    assert row["d"] is True


@pytest.mark.parametrize("storage", STORAGES)
def test_points_and_durations_are_named_with_their_properties(tmp_path, storage):
    g = new_graph(tmp_path, storage, "g")
    g.cypher("CREATE (:Place {id: 'p1', title: 'Here'}), (:Place {id: 'p2', title: 'There'})")
    g.cypher("MATCH (n:Place) SET n.pt = point(1.5, -2.25), n.du = duration({days: 3, hours: 4}), "
             "n.seen = [date('2024-03-05')], n.ok = 'fine'")
    report = exported(g, tmp_path / "v")
    how = ("which a vault has no form for: a build reads a point or a duration back as its text "
           "(inside a list or map as a map of its parts), and a date or date-time inside a list "
           "or map as its text")
    assert report.warnings == [
        f"the property 'du' of 2 node(s) of type 'Place' (first: 'p1') holds durations, {how}",
        f"the property 'pt' of 2 node(s) of type 'Place' (first: 'p1') holds points, {how}",
        f"the property 'seen' of 2 node(s) of type 'Place' (first: 'p1') holds dates inside a "
        f"list or map, {how}",
    ]
    # What was named comes back as said; the rest as it was.
    h = built(tmp_path / "v")
    got = kinds(h, "p1", ["pt", "du", "ok"])
    assert got["pt"][0] == "text" and got["du"][0] == "text" and got["ok"] == ("text", "fine")
    [row] = h.cypher("MATCH (n {id: 'p1'}) RETURN n.seen AS s").to_list()
    assert row["s"] == ["2024-03-05"]


def test_the_command_line_export_names_points_and_keeps_date_like_texts(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Event {id: 'e1', title: 'Launch', day: '2024-03-05', pt: point(1.0, 2.0)})")
    g.save(str(tmp_path / "g.tvx"))
    out = subprocess.run([sys.executable, "-m", "tovlex", "okf", "export", str(tmp_path / "g.tvx"),
                          str(tmp_path / "v")], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out
    assert "the property 'pt' of 1 node(s) of type 'Event' (first: 'e1') holds points" in (
        out.stdout + out.stderr)
    back = subprocess.run([sys.executable, "-m", "tovlex", "okf", "build", str(tmp_path / "v"),
                           "-o", str(tmp_path / "back.tvx")], capture_output=True, text=True,
                          timeout=120)
    assert back.returncode == 0, back
    h = tovlex.load(str(tmp_path / "back.tvx"))
    assert h.cypher("MATCH (n:Event) WHERE n.day = '2024-03-05' RETURN count(n) AS c").to_list() == [
        {"c": 1}]


@pytest.mark.parametrize("storage", STORAGES)
def test_non_finite_floats_nested_in_lists_and_maps_come_back(tmp_path, storage):
    g = new_graph(tmp_path, storage, "g")
    g.cypher("CREATE (:P {id: 'a', title: 'A'})")
    g.cypher("MATCH (n:P) SET n.ll = [[$inf], [$nan, 2.0]], n.lm = [{a: -$inf, b: [1.0 / 3]}], "
             "n.m = {x: [$inf, 'inf', null]}",
             params={"inf": math.inf, "nan": math.nan})
    report = exported(g, tmp_path / "v")
    assert report.warnings == []
    [row] = built(tmp_path / "v").cypher(
        "MATCH (n {id: 'a'}) RETURN n.ll AS ll, n.lm AS lm, n.m AS m").to_list()
    assert row["ll"][0] == [math.inf] and math.isnan(row["ll"][1][0]) and row["ll"][1][1] == 2.0
    assert row["lm"] == [{"a": -math.inf, "b": [1 / 3]}]
    assert row["m"] == {"x": [math.inf, "inf", None]}


KEYED = """---
id: n
scores: [{2023: 5, 2024: 7}]
m: {2023: 5, 1.5: x}
b: {true: 1, false: 0}
---
"""


def test_number_and_boolean_map_keys_are_kept_as_their_texts(tmp_path):
    (tmp_path / "v").mkdir()
    (tmp_path / "v" / "n.md").write_text(KEYED)
    h = built(tmp_path / "v")
    [row] = h.cypher("MATCH (n {id: 'n'}) RETURN properties(n) AS p").to_list()
    p = row["p"]
    assert p["scores"] == [{"2023": 5, "2024": 7}]
    assert (p["m.2023"], p["m.1.5"], p["b.true"], p["b.false"]) == (5, "x", 1, 0)
    checked = okf.validate(str(tmp_path / "v"), dialect="obsidian")
    assert checked.errors == [] and checked.warnings == []
    # Exported and built again, the texts stay the keys.
    report = exported(h, tmp_path / "again")
    [row] = built(tmp_path / "again").cypher("MATCH (n {id: 'n'}) RETURN n.scores AS s").to_list()
    assert row["s"] == [{"2023": 5, "2024": 7}]


@pytest.mark.parametrize("front", [
    "m.a: 1\nm: {a: 2}\n",
    "m: {a: 2}\nm.a: 1\n",
], ids=["dotted first", "nested first"])
def test_one_key_written_twice_in_other_spellings_is_named_by_the_check(tmp_path, front):
    (tmp_path / "v").mkdir()
    (tmp_path / "v" / "n.md").write_text(f"---\nid: n\n{front}---\n")
    checked = okf.validate(str(tmp_path / "v"), dialect="obsidian")
    assert checked.warnings == [] and len(checked.errors) == 1, checked
    [said] = checked.errors
    assert "n.md" in said and "`m.a:`" in said, said
    out = subprocess.run([sys.executable, "-m", "tovlex", "okf", "check", str(tmp_path / "v")],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode != 0 and "errors (1):" in out.stdout, out.stdout


def test_an_edge_table_writes_every_digit_of_its_floats(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (a:Doc {id: 'a', title: 'A'}), (b:Doc {id: 'b', title: 'B'}), "
             "(a)-[:R {w: [1.0 / 3, 0.125], x: 0.1 + 0.2, m: {k: 2.0 / 3}}]->(b)")
    report = okf.export(g, str(tmp_path / "t"), edge_tables={"R": "Links"})
    assert report.ok
    text = (tmp_path / "t" / "Doc" / "A.md").read_text()
    assert "[0.3333333333333333, 0.125]" in text and "0.30000000000000004" in text
    assert "0.6666666666666666" in text


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("title", ["README.md", "c.md ", "x.md.md", ".md", "plain"])
def test_a_note_titled_like_a_file_name_is_linked_as_itself(tmp_path, storage, title):
    g = new_graph(tmp_path, storage, "g")
    g.cypher("CREATE (a:Doc {id: 'a', title: $t}), (b:Doc {id: 'b', title: 'B', keys: ['x', 'y']}), "
             "(b)-[:SEE]->(a)", params={"t": title})
    report = exported(g, tmp_path / "v")
    assert report.warnings == []
    h = built(tmp_path / "v")
    assert h.cypher("MATCH (b {id: 'b'})-[:SEE]->(a) RETURN a.id AS id, a.title AS t, "
                    "labels(a) AS l").to_list() == [{"id": "a", "t": title, "l": ["Doc"]}]
    assert h.cypher("MATCH (n:Concept) RETURN count(n) AS c").to_list() == [{"c": 0}]
    assert h.cypher("MATCH (b {id: 'b'}) RETURN b.keys AS k").to_list() == [{"k": ["x", "y"]}]
