"""export_csv, then from_blueprint of the blueprint it wrote, for node types whose ids are floats,
Booleans, dates or date-times, alone or beside integers and texts: every node comes back with
its id's value and kind (2.0 stays a float, a date stays a date, a date-time keeps its
nanoseconds) and its title, and every relationship reaches the node it left with its
properties, on memory, mapped and disk graphs, without a warning. Ids that cannot come back
as they were (lists, maps, points, durations; a whole float beside the equal integer) are named
by a warning of export_csv."""

import json
import subprocess
import sys

import pytest

import tovlex

from export_round_trips import STORAGES, assert_round_trip, export, new_graph, reload, typed
from export_round_trips import facts as plain_facts


def facts(g):
    """The round-trip facts with ids of every kind: a date is told from a text and a date-time
    keeps its nanoseconds."""
    return plain_facts(g, dates_by_text=True)


# Each kind of id as the ids of a type that is the source and the target of relationships,
# beside a type of integer ids (P) and one of text ids (S).
ENDS = ("(p:P {id: 1, title: 'p'}), (s:S {id: 's', title: 's'}), ")
GRAPHS = {
    "integers and floats": ENDS + (
        "(a:Q {id: 1, title: 'int one'}), (b:Q {id: 2.5, title: 'two and a half'}), "
        "(c:Q {id: -0.5, title: 'minus half'}), (d:Q {id: 1.0e20, title: 'big'}), "
        "(a)-[:R {w: 1}]->(b), (b)-[:R {w: 3}]->(c), (c)-[:R]->(a), (d)-[:R]->(b), "
        "(p)-[:R]->(b), (p)-[:R]->(a), (b)-[:R]->(s), (a)-[:R]->(s)"),
    "floats alone": ENDS + (
        "(a:F {id: 2.0, title: 'two'}), (b:F {id: 0.1, title: 'tenth'}), "
        "(c:F {id: 1.0e-7, title: 'tiny'}), (d:F {id: 0.30000000000000004, title: 'sum'}), "
        "(a)-[:R {w: 'x'}]->(b), (b)-[:R]->(c), (c)-[:R]->(d), (d)-[:R]->(a), "
        "(p)-[:R]->(a), (a)-[:R]->(p), (s)-[:R]->(d), (d)-[:R]->(s)"),
    "floats and texts": ENDS + (
        "(a:F {id: 2.0, title: 'float two'}), (b:F {id: '2', title: 'text two'}), "
        "(c:F {id: 'x', title: 'ex'}), (d:F {id: 0.5, title: 'half'}), "
        "(a)-[:R]->(b), (b)-[:R]->(a), (c)-[:R]->(d), (d)-[:R {w: 1}]->(c), "
        "(p)-[:R]->(a), (p)-[:R]->(b), (b)-[:R]->(s), (a)-[:R]->(s)"),
    "Booleans": ENDS + (
        "(a:B {id: true, title: 'yes'}), (b:B {id: false, title: 'no'}), "
        "(a)-[:R]->(b), (b)-[:R {w: true}]->(a), (p)-[:R]->(a), (b)-[:R]->(p), "
        "(s)-[:R]->(b), (a)-[:R]->(s)"),
    "Booleans beside integers and texts": ENDS + (
        "(a:B {id: true, title: 'yes'}), (b:B {id: 1, title: 'one'}), "
        "(c:B {id: 'true', title: 'text'}), (d:B {id: 0, title: 'zero'}), "
        "(e:B {id: false, title: 'no'}), (a)-[:R]->(b), (b)-[:R]->(c), (c)-[:R]->(a), "
        "(d)-[:R]->(e), (e)-[:R]->(d), (p)-[:R]->(a), (p)-[:R]->(b), (c)-[:R]->(s)"),
    "dates alone": ENDS + (
        "(a:D {id: date('2024-03-05'), title: 'day'}), (b:D {id: date('0099-12-31'), "
        "title: 'old'}), (c:D {id: date('+10000-01-01'), title: 'far'}), "
        "(a)-[:R]->(b), (b)-[:R {w: date('2001-01-01')}]->(c), (c)-[:R]->(a), "
        "(p)-[:R]->(a), (a)-[:R]->(p), (s)-[:R]->(c), (b)-[:R]->(s)"),
    "date-times alone": ENDS + (
        "(a:T {id: datetime('2024-03-05T10:11:12.123456789+02:00'), title: 'nanos'}), "
        "(b:T {id: localdatetime('2024-03-05T10:11'), title: 'minutes'}), "
        "(c:T {id: datetime('2024-03-05T08:11:12.1Z'), title: 'tenth'}), "
        "(a)-[:R]->(b), (b)-[:R]->(c), (c)-[:R]->(a), (p)-[:R]->(a), (c)-[:R]->(p), "
        "(s)-[:R]->(b), (a)-[:R]->(s)"),
    "dates and date-times beside integers and texts": ENDS + (
        "(a:M {id: date('2024-03-05'), title: 'date'}), "
        "(b:M {id: datetime('2024-03-05T10:00:00Z'), title: 'ten'}), "
        "(c:M {id: '2024-03-05', title: 'text'}), (d:M {id: 20240305, title: 'number'}), "
        "(e:M {id: 'x', title: 'ex'}), (a)-[:R]->(b), (b)-[:R]->(c), (c)-[:R]->(d), "
        "(d)-[:R]->(e), (e)-[:R]->(a), (p)-[:R]->(a), (p)-[:R]->(b), (p)-[:R]->(c), "
        "(a)-[:R]->(s), (b)-[:R]->(s), (d)-[:R]->(s)"),
    "one source, targets of several single kinds": (
        "(s:S {id: 's', title: 's'}), (t:T {id: 5, title: 'five'}), "
        "(u:U {id: '007', title: 'Bond'}), (f:F {id: 2.0, title: 'two'}), "
        "(d:D {id: date('2024-03-05'), title: 'day'}), (b:B {id: true, title: 'yes'}), "
        "(s)-[:R]->(t), (s)-[:R]->(u), (s)-[:R {w: 1}]->(f), (s)-[:R]->(d), (s)-[:R]->(b)"),
    # Provisional stubs, marked as a load marks the missing endpoints of its relationships,
    # each of a kind the other ids of its type are not.
    "stubs of other kinds than their type's nodes": ENDS + (
        "(n:M {id: 2, title: 'two'}), "
        "(f:M {id: 2.5, title: 2.5, _provisional: true}), "
        "(d:M {id: date('2024-03-05'), title: date('2024-03-05'), _provisional: true}), "
        "(t:M {id: datetime('2024-03-05T10:11:12.5Z'), "
        "title: datetime('2024-03-05T10:11:12.5Z'), _provisional: true}), "
        "(b:M {id: false, title: false, _provisional: true}), "
        "(p)-[:R]->(f), (d)-[:R {w: 1}]->(p), (n)-[:R]->(t), (b)-[:R]->(s), (s)-[:R]->(d)"),
    "a type of stubs alone, of two kinds": ENDS + (
        "(f:X {id: 2.0, title: 2.0, _provisional: true}), "
        "(d:X {id: date('2024-03-05'), title: date('2024-03-05'), _provisional: true}), "
        "(p)-[:R]->(f), (p)-[:R]->(d), (d)-[:R]->(s), (f)-[:R]->(p)"),
}


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("case", list(GRAPHS))
def test_ids_of_every_kind_come_back_with_their_value_and_kind(tmp_path, storage, case):
    g = new_graph(tmp_path, storage, "g")
    g.cypher("CREATE " + GRAPHS[case])
    report, out = assert_round_trip(g, tmp_path, storage, dates_by_text=True)
    # The export's own mark is not one of its files.
    files = [p for p in out.rglob("*") if p.is_file() and p.name != ".tovlex-export.json"]
    assert report["files_written"] == len(files)


def test_a_float_written_as_a_whole_number_is_declared_a_float(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (b:F {id: 3, title: 'three'}), (a:F {id: 2.0, title: 'two'}), "
             "(a)-[:R]->(b)")
    g.export_csv(str(tmp_path / "out"))
    out = tmp_path / "out"
    assert (out / "nodes" / "F.float_ids.csv").read_text() == "id,title\n2,two\n"
    bp = json.loads((out / "blueprint.json").read_text())
    assert bp["nodes"]["F"]["sub_nodes"]["F"]["properties"] == {"id": "float"}
    h = tovlex.from_blueprint(str(out / "blueprint.json"))
    assert h.cypher("MATCH (a)-[:R]->(b) RETURN a.id AS a, b.id AS b").to_list() == [
        {"a": 2.0, "b": 3}]
    assert [typed(r["a"]) for r in h.cypher("MATCH (a)-[:R]->() RETURN a.id AS a").to_list()] \
        == [("float", 2.0)]


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("pair", ["1, 1.0", "date('2024-03-05'), datetime('2024-03-05T00:00:00Z')",
                                  "'x', '[\"x\"]'"])
def test_ids_the_reload_takes_for_one_another_are_named(tmp_path, storage, pair):
    # The reload finds a node by its id as a condition compares them, so of two ids that
    # compare equal it makes one node.
    first, second = pair.split(", ", 1)
    g = new_graph(tmp_path, storage, "g")
    g.cypher(f"CREATE (a:Q {{id: {first}, title: 'first'}}), "
             f"(b:Q {{id: {second}, title: 'second'}}), (c:Q {{id: 2.5, title: 'other'}}), "
             "(a)-[:R]->(c), (b)-[:R]->(c)")
    _, said = export(g, tmp_path / "out")
    assert said == [
        "nodes/Q.csv: 2 id(s) of type 'Q' match another id of the type the way the reload finds "
        "a node by its id (1.0 matches 1, a date the midnight of its day, the text 'x' the text "
        "'[\"x\"]'); the reload takes each such pair as one node, so they will not come back "
        "apart"]
    h, _ = reload(tmp_path, storage, tmp_path / "out")
    # The id that matches no other comes back as it was.
    assert ("Q", ("float", 2.5), ("str", "other"), False) in facts(h)[0]


@pytest.mark.parametrize("storage", STORAGES)
def test_ids_that_come_back_as_text_are_named_by_their_kind(tmp_path, storage):
    g = new_graph(tmp_path, storage, "g")
    g.cypher("CREATE (a:L {id: [1, 2], title: 'list'}), (b:L {id: 'x', title: 'ex'}), "
             "(c:L {id: point(1, 2), title: 'point'}), (d:N {id: {a: 1}, title: 'map'}), "
             "(e:N {id: 3, title: 'three'}), (a)-[:R]->(b), (b)-[:R]->(c), (c)-[:R]->(d), "
             "(e)-[:R]->(d)")
    _, said = export(g, tmp_path / "out")
    assert sorted(said) == [
        "nodes/L.csv: the ids of type 'L' include points and lists, which are written as their "
        "text; the reload reads them back as texts",
        "nodes/N.csv: the ids of type 'N' include maps, which are written as their "
        "text; the reload reads them back as texts"]
    h, said = reload(tmp_path, storage, tmp_path / "out")
    assert said == []
    # Each comes back as its text, and every relationship still reaches its own node.
    assert sorted((r["l"], typed(r["id"]), r["t"]) for r in h.cypher(
        "MATCH (n) RETURN labels(n)[0] AS l, n.id AS id, n.title AS t").to_list()) == [
        ("L", ("str", "[1, 2]"), "list"), ("L", ("str", "point(1, 2)"), "point"),
        ("L", ("str", "x"), "ex"), ("N", ("int", 3), "three"), ("N", ("str", "{a: 1}"), "map")]
    assert sorted((r["a"], r["b"]) for r in h.cypher(
        "MATCH (a)-[:R]->(b) RETURN a.title AS a, b.title AS b").to_list()) == [
        ("ex", "point"), ("list", "ex"), ("point", "map"), ("three", "map")]


@pytest.mark.parametrize("create", [GRAPHS["dates and date-times beside integers and texts"],
                                    GRAPHS["integers and floats"]])
def test_the_shell_dump_reloads_ids_of_every_kind(tmp_path, create):
    run = subprocess.run([sys.executable, "-m", "tovlex"],
                         input=f"CREATE {create};\n.dump out\n".encode(),
                         capture_output=True, cwd=tmp_path, timeout=60)
    assert run.returncode == 0, run.stderr.decode()
    assert "warning" not in run.stdout.decode()
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE " + create)
    h, said = reload(tmp_path, "memory", tmp_path / "out")
    assert said == [] and facts(h) == facts(g)
