"""Storage upkeep of a KnowledgeGraph: graph_info(), vacuum() and automatic vacuum, the column
memory limit with spilling and unspill(), reindex(), build_id_indices and purge_provisional."""

import math
import os
import pathlib
import warnings

import pytest

import tovlex

NEW_GRAPH_INFO = [
    ("node_count", 0), ("node_capacity", 0), ("node_tombstones", 0), ("edge_count", 0),
    ("edge_capacity", 0), ("edge_tombstones", 0), ("fragmentation_ratio", 0.0),
    ("type_count", 0), ("property_index_count", 0), ("composite_index_count", 0),
    ("format_version", 6), ("library_version", "0.18.1"), ("user_schema_version", 0),
    ("storage_mode", "memory"), ("columnar_heap_bytes", 0), ("columnar_is_mapped", False),
    ("edges_mapped", False), ("edge_property_overlay_rows", 0), ("memory_limit", None),
    ("columnar_total_rows", 0), ("columnar_live_rows", 0), ("auto_vacuum_threshold", 0.3),
    ("auto_vacuums_run", 0),
]


def chain(count, vacuum=None):
    """`count` nodes :N {id: i} in slots 0..count-1, each linked to the next by :R."""
    g = tovlex.KnowledgeGraph()
    g.set_auto_vacuum(vacuum)
    g.cypher(f"UNWIND range(0, {count - 1}) AS i CREATE (:N {{id: i}})")
    g.cypher("MATCH (a:N), (b:N) WHERE b.id = a.id + 1 CREATE (a)-[:R]->(b)")
    return g


def ids(g):
    return [r["id"] for r in g.cypher("MATCH (n:N) RETURN n.id AS id ORDER BY id").to_list()]


def test_a_new_graph_reports_every_key_in_order():
    assert list(tovlex.KnowledgeGraph().graph_info().items()) == NEW_GRAPH_INFO


@pytest.mark.parametrize("deleted, capacity, tombstones, ratio", [
    ([8, 9, 3, 5], 8, 2, 0.25),
    ([9], 9, 0, 0.0),          # the highest slot leaves no hole behind
    ([3], 10, 1, 0.1),
    ([], 10, 0, 0.0),
])
def test_node_capacity_and_tombstones_follow_the_highest_occupied_slot(
        deleted, capacity, tombstones, ratio):
    g = chain(10)
    g.cypher(f"MATCH (n:N) WHERE n.id IN {deleted} DETACH DELETE n")
    info = g.graph_info()
    assert (info["node_count"], info["node_capacity"], info["node_tombstones"]) == (
        10 - len(deleted), capacity, tombstones)
    assert info["fragmentation_ratio"] == pytest.approx(ratio)
    assert info["auto_vacuums_run"] == 0


def test_vacuum_of_a_clean_graph_changes_nothing_and_keeps_the_selection():
    g = chain(5)
    selected = g.select("N").where({"id": {">": 2}})
    before = g.graph_info()
    assert selected.vacuum() == {"nodes_remapped": 0, "tombstones_removed": 0,
                                 "edge_tombstones_removed": 0, "columnar_rebuilt": False}
    assert sorted(selected.ids()) == [3, 4]
    assert g.graph_info() == before


def test_vacuum_packs_nodes_and_the_selection_follows_them():
    g = chain(10, vacuum=None)
    selected = g.select("N")
    selected.cypher("MATCH (n:N) WHERE n.id IN [1, 3, 5] DETACH DELETE n")
    result = selected.vacuum()
    assert result == {"nodes_remapped": 7, "tombstones_removed": 3,
                      "edge_tombstones_removed": result["edge_tombstones_removed"],
                      "columnar_rebuilt": True}
    assert result["edge_tombstones_removed"] > 0
    info = selected.graph_info()
    assert (info["node_capacity"], info["node_tombstones"], info["edge_tombstones"]) == (7, 0, 0)
    # The survivors keep their place in the selection under their new slots.
    assert sorted(selected.ids()) == [0, 2, 4, 6, 7, 8, 9]
    assert ids(selected) == [0, 2, 4, 6, 7, 8, 9]
    rows = selected.cypher("MATCH (a:N)-[:R]->(b:N) RETURN a.id AS a, b.id AS b ORDER BY a")
    assert rows.to_list() == [{"a": 6, "b": 7}, {"a": 7, "b": 8}, {"a": 8, "b": 9}]


def test_vacuum_after_deleting_relationships_only():
    g = chain(6, vacuum=None)
    g.cypher("MATCH (:N {id: 1})-[r:R]->() DELETE r")
    result = g.vacuum()
    assert result["tombstones_removed"] == 0
    assert result["edge_tombstones_removed"] == 1
    assert g.graph_info()["edge_tombstones"] == 0
    assert g.cypher("MATCH ()-[r:R]->() RETURN count(r) AS c").to_list() == [{"c": 4}]


def test_vacuum_leaves_a_disk_graph_alone():
    g = chain(10, vacuum=None)
    g.cypher("MATCH (n:N {id: 3}) DETACH DELETE n")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        g.enable_disk_mode()
    before = g.graph_info()
    assert before["storage_mode"] == "disk"
    assert g.vacuum() == {"nodes_remapped": 0, "tombstones_removed": before["node_tombstones"],
                          "edge_tombstones_removed": 0, "columnar_rebuilt": False}
    assert g.graph_info() == before
    assert ids(g) == [0, 1, 2, 4, 5, 6, 7, 8, 9]


class Floaty:
    def __float__(self):
        return 0.5


@pytest.mark.parametrize("given, stored", [
    (0.0, 0.0), (1.0, 1.0), (1, 1.0), (Floaty(), 0.5), (None, None),
])
def test_set_auto_vacuum_accepts(given, stored):
    g = tovlex.KnowledgeGraph()
    assert g.set_auto_vacuum(given) is None
    assert g.graph_info()["auto_vacuum_threshold"] == stored


@pytest.mark.parametrize("given, error, text", [
    (1.0000001, ValueError, "threshold must be between 0.0 and 1.0, or None to disable"),
    (-0.1, ValueError, "threshold must be between 0.0 and 1.0, or None to disable"),
    (math.nan, ValueError, "threshold must be between 0.0 and 1.0, or None to disable"),
    (math.inf, ValueError, "threshold must be between 0.0 and 1.0, or None to disable"),
    ("0.5", TypeError, "must be real number"),
])
def test_set_auto_vacuum_refuses_and_keeps_the_old_value(given, error, text):
    g = tovlex.KnowledgeGraph()
    g.set_auto_vacuum(0.7)
    with pytest.raises(error, match=text):
        g.set_auto_vacuum(given)
    assert g.graph_info()["auto_vacuum_threshold"] == 0.7


@pytest.mark.parametrize("deleted, runs", [(100, 0), (101, 1)])
def test_automatic_vacuum_needs_more_than_a_hundred_dead_slots(deleted, runs):
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, 149) AS i CREATE (:N {id: i})")
    g.cypher(f"MATCH (n:N) WHERE n.id < {deleted} DELETE n")
    info = g.graph_info()
    assert info["auto_vacuums_run"] == runs
    assert info["node_tombstones"] == (0 if runs else deleted)
    assert ids(g) == list(range(deleted, 150))


def test_automatic_vacuum_off_and_at_one_never_runs():
    for threshold in (None, 1.0):
        g = tovlex.KnowledgeGraph()
        g.set_auto_vacuum(threshold)
        g.cypher("UNWIND range(0, 299) AS i CREATE (:N {id: i})")
        g.cypher("MATCH (n:N) WHERE n.id < 290 DELETE n")
        assert g.graph_info()["auto_vacuums_run"] == 0
        assert g.graph_info()["node_tombstones"] == 290


def test_spilled_columns_read_the_same_and_unspill_brings_them_back(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, 49) AS i CREATE (:N {id: i, name: 'n' + toString(i), w: i * 0.5})")
    query = "MATCH (n:N) RETURN n.id AS id, n.name AS name, n.w AS w ORDER BY id"
    before = g.cypher(query).to_list()
    assert g.set_memory_limit(1, spill_dir=str(tmp_path)) is None
    # Setting the limit spills nothing by itself.
    assert g.graph_info()["columnar_is_mapped"] is False
    g.cypher("CREATE (:N {id: 50, name: 'n50', w: 25.0})")
    before.append({"id": 50, "name": "n50", "w": 25.0})
    info = g.graph_info()
    assert info["columnar_is_mapped"] is True
    assert info["memory_limit"] == 1
    assert any(files for _, _, files in os.walk(tmp_path))
    assert g.cypher(query).to_list() == before
    assert g.unspill() is None
    info = g.graph_info()
    assert info["columnar_is_mapped"] is False
    assert info["memory_limit"] == 1
    assert g.cypher(query).to_list() == before


@pytest.mark.parametrize("args, kwargs, error, param", [
    ((-1,), {}, OverflowError, "limit_bytes"),
    ((2 ** 64,), {}, OverflowError, "limit_bytes"),
    (("1000",), {}, TypeError, "limit_bytes"),
    ((1.5,), {}, TypeError, "limit_bytes"),
    ((1000,), {"spill_dir": 42}, TypeError, "spill_dir"),
])
def test_set_memory_limit_refuses_bad_arguments_and_keeps_the_old_limit(args, kwargs, error, param):
    g = tovlex.KnowledgeGraph()
    g.set_memory_limit(77)
    with pytest.raises(error) as caught:
        g.set_memory_limit(*args, **kwargs)
    assert f"while processing '{param}'" in caught.value.__notes__
    assert g.graph_info()["memory_limit"] == 77


@pytest.mark.parametrize("limit", [0, 5, None])
def test_set_memory_limit_stores_what_it_is_given(limit):
    g = tovlex.KnowledgeGraph()
    g.set_memory_limit(123)
    g.set_memory_limit(limit)
    assert g.graph_info()["memory_limit"] == limit


def test_unspill_without_column_stores_does_nothing():
    g = tovlex.KnowledgeGraph()
    g.set_memory_limit(10)
    before = g.graph_info()
    assert g.unspill() is None
    assert g.graph_info() == before


def test_reindex_keeps_indexed_lookups_right_after_deletes():
    g = chain(20, vacuum=None)
    g.cypher("CREATE INDEX FOR (n:N) ON (n.id)")
    g.cypher("MATCH (n:N) WHERE n.id % 2 = 0 DETACH DELETE n")
    assert g.reindex() is None
    info = g.graph_info()
    assert info["property_index_count"] == 1
    assert g.cypher("MATCH (n:N {id: 4}) RETURN n").to_list() == []
    assert g.cypher("MATCH (n:N {id: 5}) RETURN n.id AS id").to_list() == [{"id": 5}]


def test_build_id_indices_arguments():
    g = chain(3)
    with pytest.raises(TypeError, match="a str cannot be used where a sequence of str is expected"):
        g.build_id_indices("N")
    with pytest.raises(TypeError):
        g.build_id_indices(["N", 5])
    for given in (None, ["N"], ("N", "N"), ["NoSuchType"], []):
        assert g.build_id_indices(given) is None
    assert g.build_id_indices() is None
    assert ids(g) == [0, 1, 2]


def test_purge_with_nothing_provisional_keeps_the_selection():
    g = chain(4)
    selected = g.select("N").where({"id": {"<": 2}})
    assert selected.purge_provisional() == {"nodes_purged": 0, "edges_removed": 0}
    assert sorted(selected.ids()) == [0, 1]


def test_an_automatic_vacuum_keeps_text_indexes_searchable():
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, 149) AS i CREATE (n:N {id: i, body: CASE WHEN i % 10 = 7 "
             "THEN 'graph engine' ELSE 'cooking' END})")
    g.cypher("MATCH (a:N), (b:N) WHERE b.id = a.id + 1 "
             "CREATE (a)-[:R {why: CASE WHEN a.id = 147 THEN 'graph link' ELSE 'x' END}]->(b)")
    g.cypher("CALL db.node_text_index.build({type: 'N', text_column: 'body', "
             "auto_refresh_limit: 9})")
    g.cypher("CALL db.relationship_text_index.build({type: 'R', text_column: 'why'})")
    g.cypher("MATCH (n:N) WHERE n.id < 120 DETACH DELETE n")
    assert g.graph_info()["auto_vacuums_run"] == 1
    hits = g.cypher("MATCH (n:N) WITH n, text_bm25(n, 'body', 'graph') AS s WHERE s > 0 "
                    "RETURN n.id AS id ORDER BY id").to_list()
    assert [h["id"] for h in hits] == [127, 137, 147]
    rows = g.cypher("MATCH (a:N)-[r:R]->() WITH a, text_bm25(r, 'why', 'graph') AS s "
                    "WHERE s > 0 RETURN a.id AS id").to_list()
    assert rows == [{"id": 147}]
    listed = g.cypher("CALL db.node_text_index.list()").to_list()
    assert [(r["documents"], r["delta"]) for r in listed] == [(30, 0)]


def test_a_save_spills_past_the_limit_and_the_file_reads_back_the_same(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, 19) AS i CREATE (:N {id: i, name: 'n' + toString(i)})")
    spill = tmp_path / "spill"
    spill.mkdir()
    g.set_memory_limit(1, spill_dir=str(spill))
    assert g.graph_info()["columnar_is_mapped"] is False
    path = str(tmp_path / "g.tvx")
    g.save(path)
    assert g.graph_info()["columnar_is_mapped"] is True
    query = "MATCH (n:N) RETURN n.id AS id, n.name AS name ORDER BY id"
    assert tovlex.load(path).cypher(query).to_list() == g.cypher(query).to_list()
    assert len(g.cypher(query).to_list()) == 20


def embedded_docs_after_fillers():
    """150 :F nodes in a chain, then 8 :Doc nodes in a :CITES chain; every Doc and every CITES
    carries a vector, and both stores have an HNSW index with settings of their own."""
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, 149) AS i CREATE (:F {id: i})")
    g.cypher("MATCH (a:F), (b:F) WHERE b.id = a.id + 1 CREATE (a)-[:FILL]->(b)")
    g.cypher("UNWIND range(1, 8) AS i CREATE (:Doc {id: i, summary: 's'})")
    g.cypher("MATCH (a:Doc), (b:Doc) WHERE b.id = a.id + 1 CREATE (a)-[:CITES {note: 'n'}]->(b)")
    g.set_node_embeddings("Doc", "summary",
                          {i: [math.cos(i), math.sin(i), i / 8] for i in range(1, 9)})
    g.set_relationship_embeddings("CITES", "note",
                                  {(i, i + 1): [math.sin(i), i / 7.0] for i in range(1, 8)})
    g.build_node_vector_index("Doc", "summary", m=4, metric="euclidean", auto_refresh_limit=5)
    g.build_relationship_vector_index("CITES", "note", m=3, ef_search=7)
    return g


def vector_answers(g, exact=False):
    nodes = g.node_vector_search("summary", [0.5, 0.5, 0.5], top_k=4, exact=exact)
    rels = g.relationship_vector_search("note", [0.3, 0.6], top_k=3, exact=exact)
    return nodes, rels


def vector_index_rows(g):
    return sorted((r["name"], r["entityType"], r["stale"])
                  for r in g.cypher("SHOW INDEXES").to_list() if r["type"] == "VECTOR")


@pytest.mark.parametrize("how", ["automatic", "explicit"])
def test_a_vacuum_keeps_node_and_relationship_vector_indexes(how):
    g = embedded_docs_after_fillers()
    listed = vector_index_rows(g)
    assert [r[:2] for r in listed] == [("Doc.summary", "NODE"),
                                       ("relationship:CITES.note", "RELATIONSHIP")]
    answers = vector_answers(g)
    assert answers == vector_answers(g, exact=True)
    if how == "explicit":
        g.set_auto_vacuum(None)
    # Only fillers go: every Doc and CITES moves to a new slot.
    g.cypher("MATCH (n:F) DETACH DELETE n")
    if how == "explicit":
        assert g.vacuum()["nodes_remapped"] == 8
    else:
        assert g.graph_info()["auto_vacuums_run"] == 1
    assert g.has_node_vector_index("Doc", "summary")
    assert g.has_relationship_vector_index("CITES", "note")
    assert vector_index_rows(g) == listed
    assert vector_answers(g) == answers
    # The indexes follow later writes as before the vacuum.
    g.add_node_embeddings("Doc", "summary", {1: [0.5, 0.5, 0.5]})
    assert g.refresh_node_vector_index("Doc", "summary") == 1
    assert g.node_vector_search("summary", [0.5, 0.5, 0.5], top_k=1)[0]["id"] == 1
