"""Every KnowledgeGraph method that changes what a saved graph holds is a logged write: on a
handle derived from a durable graph it is refused and changes nothing, and on the durable graph
itself its change survives a process that ends right after it (os._exit, kill -9).

The methods are drawn from the binding's method tables: every method whose body reaches the
write prologue is either probed here or named, with its reason, among the methods that keep
nothing a log could hold. A method added later fails the first test until it is one of them."""

import glob
import json
import os
import re

import pandas as pd
import pytest

import tovlex
from changes_in_ending_children import assert_the_change_outlives_its_process, checkpointed

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DERIVED_TEXT = "derived from a durable graph"

# Reach the write prologue but keep nothing a log could hold, or are refused on a durable graph.
NOT_LOGGED = {
    "save": "the checkpoint itself",
    "sync": "the log's own barrier",
    "close": "ends the handle; a checkpoint",
    "__exit__": "ends the handle; a checkpoint",
    "compact": "storage layout of a disk graph, same content",
    "vacuum": "renumbers slots, same content",
    "rebuild_caches": "derived caches, same content",
    "rebuild_indexes": "derived indexes, same content",
    "reindex": "derived indexes, same content",
    "verify_unique_constraints": "a scan; rebuilds derived key indexes",
    "unspill": "where the columns live, same content",
    "set_memory_limit": "a setting of the handle, not saved",
    "set_auto_vacuum": "a setting of the handle, not saved",
    "lock_schema": "a setting of the handle's session, not saved",
    "unlock_schema": "a setting of the handle's session, not saved",
    "set_instructions": "guidance kept by save() only, as its description says",
    "enable_disk_mode": "moves the storage, same content",
    "load_ntriples": "refused on a durable graph",
    "create_global_index": "a disk graph's cross-type index; nothing elsewhere",
    "count": "writes only through store_as on a selection",
    "unique_values": "writes only through store_as on a selection",
    "calculate": "writes only through store_as on a selection",
    "collect_children": "writes only through store_as on a selection",
}


def writing_methods():
    """The KnowledgeGraph methods whose binding reaches the write prologue, directly or through
    a function of the binding they call, or through a method they call by name (a literal that
    is exactly another method's name, as a method forwarding to its twin passes it)."""
    marker = re.compile(r"guard_write\(|prepare_graph_for_write\(|make_writable\(|record_change\("
                        r"|run_logged_write\(|commit_cypher_write\(|writable_for_store\("
                        r"|store_write\(")
    bodies = {}
    tables = []
    for path in glob.glob(os.path.join(ROOT, "src/python/**/*.cpp"), recursive=True):
        text = open(path).read()
        tables += re.findall(r'method_(?:kw|noargs)<&([A-Za-z_0-9:]+)>\(\s*"([a-z_0-9]+)"', text)
        for m in re.finditer(r"\n[A-Za-z][^\n;{}]*?\b([a-z_][a-z_0-9]*)\([^;{]*?\)\s*(?:const\s*)?\{",
                             text):
            depth, i = 1, m.end()
            while depth and i < len(text):
                depth += {"{": 1, "}": -1}.get(text[i], 0)
                i += 1
            bodies[m.group(1)] = bodies.get(m.group(1), "") + text[m.end():i]

    by_name = {}
    for fn, name in tables:
        by_name.setdefault(name, []).append(fn.split("::")[-1])
    calls = {fn: {c for c in re.findall(r"\b([a-z_][a-z_0-9]*)\(", body) if c in bodies}
             for fn, body in bodies.items()}
    # The functions that call a method of the graph by the name they are given, and those that
    # hand a name on to one of them.
    forwarders = {fn for fn, body in bodies.items() if "PyObject_GetAttrString(self" in body}
    while True:
        more = {fn for fn, called in calls.items() if called & forwarders} - forwarders
        if not more:
            break
        forwarders |= more

    def reaches(fn, seen):
        if fn in seen:
            return False
        seen.add(fn)
        body = bodies.get(fn, "")
        if marker.search(body):
            return True
        called = set(calls.get(fn, ()))
        if called & forwarders:
            for literal in re.findall(r'"([a-z_][a-z_0-9]*)"', body):
                called.update(by_name.get(literal, []))
        return any(reaches(c, seen) for c in called)

    return {name for fn, name in tables
            if hasattr(tovlex.KnowledgeGraph, name) and reaches(fn.split("::")[-1], set())}


def frame(**cols):
    return pd.DataFrame(cols)


def base(g):
    g.cypher("UNWIND range(1, 3) AS i CREATE (:P {id: i, name: 'p' + toString(i), "
             "email: 'e' + toString(i), lat: 1.0 * i, lon: 2.0, since: date('2020-01-01'), "
             "until: date('2021-01-01')})")
    g.cypher("CREATE (:Q {id: 11, name: 'q'})")
    g.cypher("MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (a)-[:R {k: 'r12'}]->(b)")


ONTOLOGY = {"classes": {"Thing": {"abstract": True}, "P": {"is_a": "Thing"}}}
VECTORS = {1: [1.0, 0.0], 2: [0.0, 1.0], 3: [1.0, 1.0]}
EDGE_VECTORS = {(1, 2): [1.0, 0.0]}


def other_graph():
    o = tovlex.KnowledgeGraph()
    o.cypher("CREATE (:P {id: 7, name: 'p7'})")
    return o


def embeddings_file(g, tmp):
    o = tovlex.KnowledgeGraph()
    base(o)
    o.set_node_embeddings("P", "name", VECTORS)
    path = os.path.join(tmp, "e.tvxe")
    o.export_embeddings(path)
    return path


class Model:
    dimension = 2

    def embed(self, texts):
        return [[1.0, float(i)] for i in range(len(texts))]


# name: (prepare before the checkpoint, the call that is the last write). `tmp` is a folder the
# call may use for its input files.
PROBES = {
    "cypher": (None, lambda g, tmp: g.cypher("CREATE (:P {id: 9})")),
    "set_skill": (None, lambda g, tmp: g.set_skill("howto", "how to", body="steps")),
    "delete_skill": (lambda g: g.set_skill("howto", "how to"),
                     lambda g, tmp: g.delete_skill("howto")),
    "import_skills": (None, lambda g, tmp: g.import_skills(skill_notes(tmp))),
    "set_recipe": (None, lambda g, tmp: g.set_recipe(
        "r", "count", "counts", "MATCH (n) RETURN count(n) AS n", recipe_description="a group")),
    "delete_recipe": (lambda g: g.set_recipe("r", "count", "counts", "MATCH (n) RETURN 1 AS n",
                                             recipe_description="a group"),
                      lambda g, tmp: g.delete_recipe("r", "count")),
    "import_recipes": (None, lambda g, tmp: g.import_recipes(recipe_file(tmp))),
    "define_schema": (None, lambda g, tmp: g.define_schema(
        {"nodes": {"P": {"primary_key": "email"}}})),
    "clear_schema": (lambda g: g.define_schema({"nodes": {"P": {"primary_key": "email"}}}),
                     lambda g, tmp: g.clear_schema()),
    "define_ontology": (None, lambda g, tmp: g.define_ontology(ONTOLOGY)),
    "clear_ontology": (lambda g: g.define_ontology(ONTOLOGY), lambda g, tmp: g.clear_ontology()),
    "materialize_ontology": (lambda g: g.define_ontology(ONTOLOGY),
                             lambda g, tmp: g.materialize_ontology()),
    "dematerialize_ontology": (lambda g: (g.define_ontology(ONTOLOGY), g.materialize_ontology()),
                               lambda g, tmp: g.dematerialize_ontology()),
    "set_parent_type": (None, lambda g, tmp: g.set_parent_type("Q", "P")),
    "set_schema_version": (None, lambda g, tmp: g.set_schema_version(7)),
    "add_label": (None, lambda g, tmp: g.add_label("P", [1], "Extra")),
    "remove_label": (lambda g: g.add_label("P", [1], "Extra"),
                     lambda g, tmp: g.remove_label("P", [1], "Extra")),
    "create_index": (None, lambda g, tmp: g.create_index("P", "name")),
    "drop_index": (lambda g: g.create_index("P", "name"), lambda g, tmp: g.drop_index("P", "name")),
    "create_range_index": (None, lambda g, tmp: g.create_range_index("P", "lat")),
    "drop_range_index": (lambda g: g.create_range_index("P", "lat"),
                         lambda g, tmp: g.drop_range_index("P", "lat")),
    "create_composite_index": (None, lambda g, tmp: g.create_composite_index("P", ["name", "email"])),
    "drop_composite_index": (lambda g: g.create_composite_index("P", ["name", "email"]),
                             lambda g, tmp: g.drop_composite_index("P", ["name", "email"])),
    "build_text_index": (None, lambda g, tmp: g.build_text_index("P", "name")),
    "drop_text_index": (lambda g: g.build_text_index("P", "name"),
                        lambda g, tmp: g.drop_text_index("P", "name")),
    "set_spatial": (None, lambda g, tmp: g.set_spatial("P", location=("lat", "lon"))),
    "set_temporal": (None, lambda g, tmp: (g.set_temporal("P", "since", "until"),
                                           g.set_temporal("R", "since", "until"))),
    "set_timeseries": (None, lambda g, tmp: g.set_timeseries("P", resolution="year",
                                                             channels=["v"])),
    "set_time_index": (lambda g: g.set_timeseries("P", resolution="year", channels=["v"]),
                       lambda g, tmp: g.set_time_index(1, ["2020", "2021"])),
    "add_ts_channel": (lambda g: (g.set_timeseries("P", resolution="year", channels=["v"]),
                                  g.set_time_index(1, ["2020", "2021"])),
                       lambda g, tmp: g.add_ts_channel(1, "v", [1.0, 2.0])),
    "add_timeseries": (None, lambda g, tmp: g.add_timeseries(
        "P", data=frame(id=[1, 1], year=[2020, 2021], v=[1.0, 2.0]), fk="id", time_key=["year"],
        channels=["v"], resolution="year")),
    "set_table_property": (None, lambda g, tmp: g.set_table_property(
        "P", 1, "tbl", frame(a=[1, 2]))),
    "add_nodes": (None, lambda g, tmp: g.add_nodes(frame(id=[8], name=["p8"]), "P", "id")),
    "add_nodes_bulk": (None, lambda g, tmp: g.add_nodes_bulk([
        {"node_type": "P", "unique_id_field": "id", "node_title_field": "title",
         "data": frame(id=[8], title=["p8"])}])),
    "add_relationships": (None, lambda g, tmp: g.add_relationships(
        frame(s=[2], t=[3]), "R", "P", "s", "P", "t")),
    "add_connections": (None, lambda g, tmp: g.add_connections(
        frame(s=[2], t=[3]), "R", "P", "s", "P", "t")),
    "replace_relationships": (None, lambda g, tmp: g.replace_relationships(
        frame(s=[1], t=[3]), "R", "P", "s", "P", "t")),
    "replace_connections": (None, lambda g, tmp: g.replace_connections(
        frame(s=[1], t=[3]), "R", "P", "s", "P", "t")),
    "add_relationships_bulk": (None, lambda g, tmp: g.add_relationships_bulk([
        {"source_type": "P", "target_type": "P", "connection_name": "R",
         "data": frame(source_id=[2], target_id=[3])}])),
    "add_connections_bulk": (None, lambda g, tmp: g.add_connections_bulk([
        {"source_type": "P", "target_type": "P", "connection_name": "R",
         "data": frame(source_id=[2], target_id=[3])}])),
    "add_relationships_from_source": (None, lambda g, tmp: g.add_relationships_from_source([
        {"source_type": "P", "target_type": "P", "connection_name": "R",
         "data": frame(source_id=[2], target_id=[3])}])),
    "add_connections_from_source": (None, lambda g, tmp: g.add_connections_from_source([
        {"source_type": "P", "target_type": "P", "connection_name": "R",
         "data": frame(source_id=[2], target_id=[3])}])),
    "purge_provisional": (lambda g: g.add_relationships(frame(s=[1], t=[99]), "R", "P", "s", "P",
                                                        "t"),
                          lambda g, tmp: g.purge_provisional()),
    "extend": (None, lambda g, tmp: g.extend(other_graph())),
    "update": (None, lambda g, tmp: g.update({"flag": 1})),
    "add_properties": (None, lambda g, tmp: g.traverse("R").add_properties({"P": ["name"]})),
    "create_relationships": (None, lambda g, tmp: g.select("P").traverse("R").create_relationships(
        "S")),
    "create_connections": (None, lambda g, tmp: g.select("P").traverse("R").create_connections(
        "S")),
    "set_node_embeddings": (None, lambda g, tmp: g.set_node_embeddings("P", "name", VECTORS)),
    "add_node_embeddings": (None, lambda g, tmp: g.add_node_embeddings("P", "name", VECTORS)),
    "set_embeddings": (None, lambda g, tmp: g.set_embeddings("P", "name", VECTORS)),
    "add_embeddings": (None, lambda g, tmp: g.add_embeddings("P", "name", VECTORS)),
    "remove_node_embeddings": (lambda g: g.set_node_embeddings("P", "name", VECTORS),
                               lambda g, tmp: g.remove_node_embeddings("P", "name")),
    "remove_embeddings": (lambda g: g.set_node_embeddings("P", "name", VECTORS),
                          lambda g, tmp: g.remove_embeddings("P", "name")),
    "build_vector_index": (lambda g: g.set_node_embeddings("P", "name", VECTORS),
                           lambda g, tmp: g.build_vector_index("P", "name")),
    "drop_vector_index": (lambda g: (g.set_node_embeddings("P", "name", VECTORS),
                                     g.build_node_vector_index("P", "name")),
                          lambda g, tmp: g.drop_vector_index("P", "name")),
    "build_node_vector_index": (lambda g: g.set_node_embeddings("P", "name", VECTORS),
                                lambda g, tmp: g.build_node_vector_index("P", "name")),
    "drop_node_vector_index": (lambda g: (g.set_node_embeddings("P", "name", VECTORS),
                                          g.build_node_vector_index("P", "name")),
                               lambda g, tmp: g.drop_node_vector_index("P", "name")),
    "set_relationship_embeddings": (None, lambda g, tmp: g.set_relationship_embeddings(
        "R", "k", EDGE_VECTORS)),
    "add_relationship_embeddings": (None, lambda g, tmp: g.add_relationship_embeddings(
        "R", "k", EDGE_VECTORS)),
    "remove_relationship_embeddings": (
        lambda g: g.set_relationship_embeddings("R", "k", EDGE_VECTORS),
        lambda g, tmp: g.remove_relationship_embeddings("R", "k")),
    "build_relationship_vector_index": (
        lambda g: g.set_relationship_embeddings("R", "k", EDGE_VECTORS),
        lambda g, tmp: g.build_relationship_vector_index("R", "k")),
    "drop_relationship_vector_index": (
        lambda g: (g.set_relationship_embeddings("R", "k", EDGE_VECTORS),
                   g.build_relationship_vector_index("R", "k")),
        lambda g, tmp: g.drop_relationship_vector_index("R", "k")),
    "copy_embeddings_from": (None, lambda g, tmp: g.copy_embeddings_from(
        embedded_copy())),
    "import_embeddings": (None, lambda g, tmp: g.import_embeddings(embeddings_file(g, tmp))),
    "embed_node_texts": (None, lambda g, tmp: (g.set_embedder(Model()),
                                               g.embed_node_texts("P", "name",
                                                                  show_progress=False))),
    "embed_texts": (None, lambda g, tmp: (g.set_embedder(Model()),
                                          g.embed_texts("P", "name", show_progress=False))),
    "embed_relationship_texts": (None, lambda g, tmp: (
        g.set_embedder(Model()), g.embed_relationship_texts("R", "k", show_progress=False))),
}


# The fluent writers act on a selection, which on a durable graph is a derived handle: they
# can only be refused there.
SELECTION_ONLY = {"update", "add_properties", "create_relationships", "create_connections"}


def skill_notes(tmp):
    o = tovlex.KnowledgeGraph()
    o.set_skill("imported", "from a note", body="b")
    folder = os.path.join(tmp, "notes")
    o.export_skills(folder)
    return folder


def recipe_file(tmp):
    o = tovlex.KnowledgeGraph()
    o.set_recipe("r", "imported", "from a file", "MATCH (n) RETURN 1 AS n",
                 recipe_description="a group")
    path = os.path.join(tmp, "recipes.json")
    o.export_recipes(path)
    return path


def embedded_copy():
    o = tovlex.KnowledgeGraph()
    base(o)
    o.set_node_embeddings("P", "name", VECTORS)
    return o


def fingerprint(g):
    """What a reopened graph must hold again: its elements and every declaration."""
    q = lambda text: g.cypher(text).to_list()
    reads = {
        "nodes": q("MATCH (n) RETURN labels(n) AS l, properties(n) AS p"),
        "edges": q("MATCH (a)-[r]->(b) RETURN a.id AS a, type(r) AS t, properties(r) AS p, "
                   "b.id AS b"),
        "constraints": q("SHOW CONSTRAINTS"),
        "indexes": q("SHOW INDEXES"),
        "schema": g.schema_definition(),
        "ontology": g.ontology(),
        "version": g.schema_version,
        "spatial": g.spatial(),
        "timeseries": g.timeseries_config(),
        "time_index": g.time_index(1),
        "series": g.timeseries(1) if g.time_index(1) else None,
        "embeddings": g.list_embeddings(),
        "vectors": [g.node_embedding("P", "name", i) if g.embedding_info("P", "name") else None
                    for i in (1, 2, 3)],
        "text_index": g.has_text_index("P", "name"),
        "description": g.describe(),
        "skills": [g.get_skill(s["name"]) for s in g.list_skills()],
        "recipes": g.list_recipes(),
    }
    return json.dumps(reads, sort_keys=True, default=repr)


def prepared(tmp_path, name):
    prepare, _ = PROBES[name]
    path = str(tmp_path / "g.tvx")
    before = checkpointed(path, lambda g: (base(g), prepare and prepare(g)), fingerprint)
    return path, before


def test_every_method_that_writes_is_probed_or_keeps_nothing_to_log():
    found = writing_methods()
    assert "define_schema" in found and "cypher" in found  # the scan sees the binding
    assert sorted(found - set(PROBES) - set(NOT_LOGGED)) == []
    assert sorted(set(NOT_LOGGED) - found) == []


@pytest.mark.parametrize("name", sorted(PROBES))
def test_a_handle_derived_from_the_durable_graph_refuses_it(tmp_path, name):
    path, before = prepared(tmp_path, name)
    g = tovlex.open(path)
    derived = g.select("P")
    with pytest.raises(ValueError, match=DERIVED_TEXT):
        PROBES[name][1](derived, str(tmp_path))
    assert fingerprint(g) == before
    g.close()


@pytest.mark.parametrize("end", ["exit", "kill"])
@pytest.mark.parametrize("name", sorted(set(PROBES) - SELECTION_ONLY))
def test_the_change_outlives_a_process_that_ends_after_it(tmp_path, name, end):
    path, before = prepared(tmp_path, name)
    assert_the_change_outlives_its_process(
        path, before, lambda g: PROBES[name][1](g, str(tmp_path)), fingerprint, end)
