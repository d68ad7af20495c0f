"""A float written as text for a reader to take back, through every export that writes it so: the
shortest digits that read back as the same double, laid out without an exponent, a whole float
keeping its ".0" (so 2.0 stays apart from the integer 2), NaN and the infinities spelled out.
Each export must agree with toString() and with a plain reference, read back by the format's own
reader (csv, networkx, a vault build, sqlite3)."""

import csv
import math
import re
import sqlite3

import networkx

import tovlex
from tovlex import _tovlex_okf as okf

from export_round_trips import caught, float_text

FLOATS = [2.0, -0.0, 0.1, 1 / 3, 1e21, 1e-7, -2.5e-5, 123456789.125, 1e16, 5e-324,
          1.7976931348623157e308, -1e300, math.nan, math.inf, -math.inf]


def floats_graph():
    """Node f<i> holds FLOATS[i] as a property and points at a node whose id and body are it."""
    g = tovlex.KnowledgeGraph()
    for i, x in enumerate(FLOATS):
        g.cypher("CREATE (:F {id: $i, x: $x})-[:OF]->(:G {id: $x, title: 'g', body: $x})",
                 params={"i": f"f{i}", "x": x})
    return g


def expected():
    return {f"f{i}": float_text(x) for i, x in enumerate(FLOATS)}


def quietly(call):
    """call()'s result; its warnings (of the kinds an export changes) are other tests' matter."""
    return caught(call)[0]


def test_to_string_gives_the_reference_text():
    rows = floats_graph().cypher("MATCH (f:F) RETURN f.id AS i, toString(f.x) AS t").to_list()
    assert {r["i"]: r["t"] for r in rows} == expected()


def test_csv_property_cells_agree(tmp_path):
    quietly(lambda: floats_graph().export_csv(str(tmp_path / "csv")))
    with open(tmp_path / "csv" / "nodes" / "F.csv", newline="") as f:
        assert {row["id"]: row["x"] for row in csv.DictReader(f)} == expected()


def test_graphml_node_ids_agree():
    g = floats_graph()
    g.cypher("CREATE (:G {id: 'text'})")  # the id column is then one of texts
    read = networkx.parse_graphml(quietly(lambda: g.export_string("graphml")))
    ids = {n: d["id"] for n, d in read.nodes(data=True)}
    assert {ids[a]: ids[b] for a, b in read.edges()} == expected()


def test_vault_note_ids_and_bodies_agree(tmp_path):
    report = quietly(lambda: okf.export(floats_graph(), str(tmp_path / "v")))
    assert report.ok, report.refusals
    rows = okf.build(str(tmp_path / "v"), dialect="obsidian").cypher(
        "MATCH (f:F)-[:OF]->(g:G) RETURN f.id AS i, g.id AS id, g.body AS body").to_list()
    assert {r["i"]: r["id"] for r in rows} == expected()
    assert {r["i"]: r["body"] for r in rows} == expected()
    # The front matter writes the finite floats alike, and YAML's own words for the others.
    yaml_words = {"NaN": ".nan", "inf": ".inf", "-inf": "-.inf"}
    written = {i: re.search(r"^x: (.*)$", (tmp_path / "v" / "F" / f"{i}.md").read_text(),
                            re.M).group(1) for i in expected()}
    assert written == {i: yaml_words.get(t, t) for i, t in expected().items()}


def test_sql_literals_agree_and_sqlite_reads_them_as_reals():
    script = quietly(lambda: floats_graph().export_string("sqlite"))
    literals = dict(re.findall(r"""INSERT INTO "F" \("id", "title", "x"\) VALUES """
                               r"""\('(f\d+)', NULL, ([^)]*)\);""", script))
    # SQL has no NaN or infinity: those are NULL.
    assert literals == {i: "NULL" if t in ("NaN", "inf", "-inf") else t
                        for i, t in expected().items()}
    db = sqlite3.connect(":memory:")
    db.executescript(script)
    kinds = dict(db.execute('SELECT id, typeof(x) FROM "F"').fetchall())
    assert kinds == {i: "null" if t == "NULL" else "real" for i, t in literals.items()}
