"""The warning for a relationship property no relationship of the type has ("... which no R
relationship has ... Did you mean 'weight'?") knows the names from what was written, not from a
walk of the relationships: a name some road wrote is never warned (before and after a save and a
reopen, on every storage), and a misspelling is warned on a graph of any size."""
import glob
import json
import os
import warnings

import pandas as pd
import pytest

import tovlex
import blueprint_builds
from storage_stores import STORAGES, Store
from tovlex import okf


def told(g, query):
    """The "which no ... relationship has" warnings of a query."""
    return [w for w in g.cypher(query).warnings if "relationship has" in w]


def fluent_told(g, call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call(g)
    return [str(w.message) for w in caught if "relationship has" in str(w.message)]


def held_pairs(g):
    """(type, property) of every property some relationship holds."""
    rows = g.cypher("MATCH ()-[r]->() UNWIND keys(r) AS k "
                    "RETURN DISTINCT type(r) AS t, k").to_list()
    return {(r["t"], r["k"]) for r in rows}


def assert_names_known(g, rel="R", held="weight"):
    """Every property a relationship holds is read without a word; `held` of `rel` is among them
    and its misspelling is named with it."""
    pairs = held_pairs(g)
    assert (rel, held) in pairs, pairs
    for t, k in sorted(pairs):
        assert told(g, f"MATCH ()-[r:`{t}`]->() WHERE r.`{k}` IS NOT NULL RETURN count(r)") == [], (t, k)
    said = told(g, f"MATCH ()-[r:`{rel}`]->() WHERE r.{held}zz = 1 RETURN count(r)")
    assert len(said) == 1 and said[0].endswith(f"Did you mean '{held}'?"), said
    assert f"which no {rel} relationship has" in said[0], said


# ---- roads that write into a graph of any storage ------------------------------------------

def ends(g):
    g.cypher("UNWIND range(1, 3) AS i CREATE (:A {id: i}), (:B {id: i})")


def seeded(g):
    """Relationships holding another property first, so the type has names before the road."""
    ends(g)
    g.cypher("MATCH (a:A), (b:B) WHERE a.id = b.id CREATE (a)-[:R {seed: a.id}]->(b)")


# name -> (build, act): build(g) before, act(g) the road's write (in a child that ends without a
# checkpoint for "durable log").
ROADS = {
    "CREATE": (ends, lambda g: g.cypher(
        "MATCH (a:A), (b:B) WHERE a.id = b.id CREATE (a)-[:R {weight: a.id}]->(b)")),
    "MERGE": (ends, lambda g: g.cypher(
        "MATCH (a:A), (b:B) WHERE a.id = b.id MERGE (a)-[:R {weight: a.id}]->(b)")),
    "MERGE ON CREATE SET": (ends, lambda g: g.cypher(
        "MATCH (a:A), (b:B) WHERE a.id = b.id MERGE (a)-[r:R]->(b) ON CREATE SET r.weight = 1")),
    "MERGE ON MATCH SET": (seeded, lambda g: g.cypher(
        "MATCH (a:A), (b:B) WHERE a.id = b.id MERGE (a)-[r:R]->(b) ON MATCH SET r.weight = 1")),
    "SET one": (seeded, lambda g: g.cypher("MATCH ()-[r:R {seed: 2}]->() SET r.weight = 5")),
    "SET all": (seeded, lambda g: g.cypher("MATCH ()-[r:R]->() SET r.weight = r.seed")),
    "SET =": (seeded, lambda g: g.cypher("MATCH ()-[r:R {seed: 1}]->() SET r = {weight: 1}")),
    "SET +=": (seeded, lambda g: g.cypher("MATCH ()-[r:R {seed: 1}]->() SET r += {weight: 1}")),
    "FOREACH SET": (seeded, lambda g: g.cypher(
        "MATCH ()-[r:R]->() WITH collect(r) AS rs FOREACH (x IN rs | SET x.weight = 1)")),
    "add_relationships": (ends, lambda g: g.add_relationships(
        pd.DataFrame({"s": [1, 2], "t": [1, 2], "weight": [0.5, 1.5]}), "R", "A", "s", "B", "t")),
    "add_relationships merging": (seeded, lambda g: g.add_relationships(
        pd.DataFrame({"s": [1, 2], "t": [1, 2], "weight": [0.5, 1.5]}), "R", "A", "s", "B", "t")),
    "replace_relationships": (seeded, lambda g: g.replace_relationships(
        pd.DataFrame({"s": [1], "t": [1], "weight": [0.5]}), "R", "A", "s", "B", "t")),
    "extend": (ends, lambda g: g.extend(other_graph())),
}


def other_graph():
    h = tovlex.KnowledgeGraph()
    h.cypher("CREATE (:A {id: 7})-[:R {weight: 2}]->(:B {id: 7})")
    return h


# extend() merges into an in-memory graph only.
IN_MEMORY_ONLY = {"extend"}
CASES = [(road, storage) for road in sorted(ROADS) for storage in STORAGES
         if road not in IN_MEMORY_ONLY or storage in ("memory", "durable", "durable log")]


@pytest.mark.parametrize("road, storage", CASES)
def test_a_name_a_road_wrote_is_never_warned(tmp_path, storage, road):
    build, act = ROADS[road]
    store = Store(storage, tmp_path)
    g = store.new(build)
    g, _ = store.write(g, lambda h: (h, act(h) is None))
    assert_names_known(g)
    # The removal of every holder may leave the name known, never the other way round.
    g = store.reopen(g)
    assert_names_known(g)


# ---- roads that make a graph of their own ---------------------------------------------------

def records_graph(tmp_path, storage):
    doc = {"nodes": [{"type": "A", "id_field": "id", "records": [{"id": 1}]},
                     {"type": "B", "id_field": "id", "records": [{"id": 1}]}],
           "connections": [{"type": "R", "source_type": "A", "source_id_field": "s",
                            "target_type": "B", "target_id_field": "t",
                            "records": [{"s": 1, "t": 1, "weight": 2}]}]}
    return tovlex.from_records_native(json.dumps(doc))


def blueprint_graph(tmp_path, storage):
    doc = {"nodes": {"B": {"csv": "b.csv", "pk": "id", "title": "name"},
                     "A": {"csv": "a.csv", "pk": "id", "title": "name", "connections": {
                         "junction_edges": {"R": {"csv": "r.csv", "source_fk": "src",
                                                  "target_fk": "dst", "target": "B",
                                                  "properties": ["weight"]}}}}}}
    files = {"a.csv": "id,name\n1,a\n2,b\n", "b.csv": "id,name\n1,x\n2,y\n",
             "r.csv": "src,dst,weight\n1,1,0.5\n2,2,1.5\n"}
    return blueprint_builds.build(tmp_path, None, doc, files, storage, stream=False)[0]


def built(g):
    ends(g)
    g.cypher("MATCH (a:A), (b:B) WHERE a.id = b.id CREATE (a)-[:R {weight: a.id}]->(b)")
    g.cypher("MATCH ()-[r:R {weight: 2}]->() SET r.other = 1")
    return g


def disk_mode(g, tmp_path):
    g.enable_disk_mode(str(tmp_path / "converted"))
    return g


MADE = {
    "records": records_graph,
    "blueprint memory": lambda tmp, s: blueprint_graph(tmp, "memory"),
    "blueprint mapped": lambda tmp, s: blueprint_graph(tmp, "mapped"),
    "blueprint disk": lambda tmp, s: blueprint_graph(tmp, "disk"),
    # A copy made right after a SET: the record just written is in the copy's names too.
    "copy": lambda tmp, s: built(tovlex.KnowledgeGraph()).copy(),
    "mapped copy": lambda tmp, s: built(tovlex.KnowledgeGraph(storage="mapped")).copy(),
    "disk copy": lambda tmp, s: built(tovlex.KnowledgeGraph(storage="disk",
                                                           path=str(tmp / "d"))).copy(),
    "enable_disk_mode": lambda tmp, s: disk_mode(built(tovlex.KnowledgeGraph()), tmp),
    "mapped enable_disk_mode": lambda tmp, s: disk_mode(
        built(tovlex.KnowledgeGraph(storage="mapped")), tmp),
    "subgraph": lambda tmp, s: built(tovlex.KnowledgeGraph()).select("A").expand(1).to_subgraph(),
    "from_bytes": lambda tmp, s: tovlex.from_bytes(built(tovlex.KnowledgeGraph()).to_bytes()),
}


@pytest.mark.parametrize("made", sorted(MADE))
def test_a_name_a_graph_was_made_with_is_never_warned(tmp_path, made):
    g = MADE[made](tmp_path, None)
    assert_names_known(g)
    path = str(tmp_path / "again.tvx")
    g.save(path)
    assert_names_known(tovlex.load(path))


def test_a_vault_build_names_its_link_properties(tmp_path):
    (tmp_path / "a.md").write_text("---\nid: a\n---\nSee [[b]] and [uses](b.md).\n")
    (tmp_path / "b.md").write_text("---\nid: b\n---\n# Head\nBack to [[a]].\n")
    g = okf.build(tmp_path, dialect="obsidian")
    for rel, held in sorted(held_pairs(g)):
        assert told(g, f"MATCH ()-[r:`{rel}`]->() RETURN r.`{held}`") == [], (rel, held)
    path = str(tmp_path / "v.tvx")
    g.save(path)
    back = tovlex.load(path)
    assert held_pairs(back) == held_pairs(g)
    for rel, held in sorted(held_pairs(back)):
        assert told(back, f"MATCH ()-[r:`{rel}`]->() RETURN r.`{held}`") == [], (rel, held)


def test_an_rdf_load_names_what_it_wrote(tmp_path):
    path = tmp_path / "d.nt"
    path.write_text('<http://x/a> <http://x/knows> <http://x/b> .\n'
                    '<http://x/a> <http://x/name> "a" .\n')
    g = tovlex.load_rdf(str(path))
    for rel, held in sorted(held_pairs(g)):
        assert told(g, f"MATCH ()-[r:`{rel}`]->() RETURN r.`{held}`") == [], (rel, held)
    # A property a statement then writes on the loaded relationships is known too.
    rel = g.cypher("MATCH ()-[r]->() RETURN type(r) AS t LIMIT 1").to_list()[0]["t"]
    g.cypher(f"MATCH ()-[r:`{rel}`]->() SET r.weight = 1")
    assert_names_known(g, rel)


# ---- past the size a walk of the relationships would cost ----------------------------------

MANY = 20_001


def many(g):
    g.cypher(f"UNWIND range(1, {MANY}) AS i CREATE (:Author {{id: i}})-[:AUTHORED "
             "{position: i % 3}]->(:Paper {id: i, score: i})")
    return g


MISSPELLED = {
    "WHERE": lambda g: told(g, "MATCH (:Author)-[r:AUTHORED]->() WHERE r.postion = 1 "
                               "RETURN count(r)"),
    "pattern map": lambda g: told(g, "MATCH (:Author)-[r:AUTHORED {postion: 1}]->() "
                                     "RETURN count(r)"),
    "RETURN": lambda g: told(g, "MATCH (:Author)-[r:AUTHORED]->() RETURN r.postion LIMIT 1"),
    "where_connection": lambda g: fluent_told(g, lambda h: h.select("Author").where(
        {"id": 1}).traverse("AUTHORED", where_connection={"postion": 1}).ids()),
}


@pytest.mark.parametrize("storage", ["memory", "mapped", "durable", "disk", "loaded disk"])
def test_a_misspelling_is_warned_on_a_large_graph(tmp_path, storage):
    store = Store(storage, tmp_path)
    g = store.new(many)
    for reopened in (False, True):
        if reopened:
            g = store.reopen(g)
        for read, call in MISSPELLED.items():
            said = call(g)
            assert len(said) == 1, (reopened, read, said)
            assert "which no AUTHORED relationship has" in said[0], (reopened, read, said)
            assert said[0].endswith("Did you mean 'position'?"), (reopened, read, said)
        assert told(g, "MATCH (:Author)-[r:AUTHORED {position: 1}]->() WHERE r.position = 1 "
                       "RETURN r.position LIMIT 1") == []
        assert fluent_told(g, lambda h: h.select("Author").where({"id": 1}).traverse(
            "AUTHORED", where_connection={"position": 1}).ids()) == []


def test_a_disk_graph_saved_without_its_names_reads_them_from_its_relationships(tmp_path):
    folder = str(tmp_path / "d")
    g = tovlex.KnowledgeGraph(storage="disk", path=folder)
    built(g)
    g.save(folder)
    g.close()
    # A graph saved before the names were kept: its records lack them.
    metas = glob.glob(os.path.join(folder, "**", "disk_graph_meta.json"), recursive=True)
    assert metas
    for meta in metas:
        with open(meta) as f:
            record = json.load(f)
        assert "relationship_property_keys" in record
        del record["relationship_property_keys"]
        with open(meta, "w") as f:
            json.dump(record, f)
    back = tovlex.open(folder, storage="disk")
    assert_names_known(back)
    assert ("R", "other") in held_pairs(back)
