"""Node ids: an automatic id never repeats an id its type holds, whatever wrote that id; and
every lookup by id sees every node holding the id, so a query's rows do not depend on the way
the engine finds them."""

import warnings

import pytest

import tovlex

pd = pytest.importorskip("pandas")


def frame(ids, **columns):
    return pd.DataFrame({"id": pd.Series(ids, dtype="int64"), **columns})


def load(g, ids, label="T"):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        g.add_nodes(frame(ids), label, "id")


def rows(g, query, **kwargs):
    return g.cypher(query, **kwargs).to_list()


# ---- automatic ids ------------------------------------------------------------------------------

def loaded_then_created(g, tmp_path):
    load(g, [1, 2, 3])
    g.cypher("CREATE (:T {name: 'd'})")
    g.cypher("CREATE (:T)")
    return g


def loaded_then_merged(g, tmp_path):
    load(g, [1, 2, 3])
    g.cypher("MERGE (:T {name: 'd'})")
    return g


def loaded_then_created_in_one_statement(g, tmp_path):
    load(g, [1, 2, 3])
    g.cypher("UNWIND range(1, 5) AS i CREATE (:T {name: toString(i)})")
    return g


def created_loaded_created(g, tmp_path):
    g.cypher("CREATE (:T), (:T)")
    load(g, [5, 6, 7])
    g.cypher("CREATE (:T)")
    return g


def loaded_in_batches(g, tmp_path):
    # Large enough for the load to write its rows out in several groups.
    load(g, list(range(1, 2501)))
    g.cypher("CREATE (:T {name: 'd'})")
    return g


def loaded_row_by_row_into_a_type(g, tmp_path):
    g.cypher("CREATE (:T {id: 1})")
    load(g, [2, 3, 4])
    g.cypher("CREATE (:T)")
    return g


def stubs_of_a_relationship_load(g, tmp_path):
    load(g, [1, 2])
    edges = pd.DataFrame({"s": pd.Series([1, 2], dtype="int64"),
                          "t": pd.Series([3, 4], dtype="int64")})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the stub notice
        g.add_relationships(edges, "R", "T", "s", "T", "t")
    g.cypher("CREATE (:T)")
    return g


def saved_and_loaded(g, tmp_path):
    load(g, [1, 2, 3])
    path = str(tmp_path / "g.tvx")
    g.save(path)
    loaded = tovlex.load(path)
    loaded.cypher("CREATE (:T {name: 'd'})")
    loaded.cypher("MERGE (:T {name: 'e'})")
    return loaded


def after_deletes(g, tmp_path):
    load(g, [1, 2, 3])
    g.cypher("CREATE (:T {name: 'd'})")
    g.cypher("MATCH (n:T) WHERE n.id >= 3 DETACH DELETE n")
    g.cypher("CREATE (:T), (:T)")
    return g


def float_and_text_ids(g, tmp_path):
    # A float id equals the UniqueId of its number; a text id equals none.
    g.cypher("CREATE (:T {id: 2.0}), (:T {id: '3'})")
    g.cypher("CREATE (:T), (:T)")
    return g


def copied(g, tmp_path):
    load(g, [1, 2, 3])
    copy = g.copy()
    copy.cypher("CREATE (:T)")
    return copy


AUTOMATIC_ID_PATHS = [loaded_then_created, loaded_then_merged,
                      loaded_then_created_in_one_statement, created_loaded_created,
                      loaded_in_batches, loaded_row_by_row_into_a_type,
                      stubs_of_a_relationship_load, saved_and_loaded, after_deletes,
                      float_and_text_ids, copied]


@pytest.mark.parametrize("storage", ["memory", "mapped"])
@pytest.mark.parametrize("path", AUTOMATIC_ID_PATHS, ids=lambda f: f.__name__)
def test_no_two_nodes_of_a_type_get_one_id(path, storage, tmp_path):
    g = path(tovlex.KnowledgeGraph(storage=storage), tmp_path)
    ids = [r["id"] for r in rows(g, "MATCH (n:T) RETURN n.id AS id")]
    assert None not in ids
    # Python's equality is the engine's for ids: 9.0 == 9, and a text id is no number.
    repeated = sorted({i for i in ids if ids.count(i) > 1}, key=repr)
    assert repeated == []


def test_an_automatic_id_beyond_the_highest_one_is_refused():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:T {id: 4294967295})")
    with pytest.raises(Exception, match="the type already holds the id 4294967295"):
        g.cypher("CREATE (:T {name: 'x'})")
    assert rows(g, "MATCH (n:T) RETURN count(n) AS c") == [{"c": 1}]


# ---- lookups by id ------------------------------------------------------------------------------

def items():
    """Items 1 (three nodes, one of them with the float id 1.0), 2 (two nodes, the second made by
    a MERGE that found no match) and 'a' (two nodes); box 9 and relationships from item 1 to it,
    loaded by id."""
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Item {id: 1, qty: 2})")
    g.cypher("CREATE (:Item {id: 1, qty: 5})")
    g.cypher("CREATE (:Item {id: 1.0, qty: 11})")
    g.cypher("CREATE (:Item {id: 2, qty: 7})")
    g.cypher("MERGE (:Item {id: 2, qty: 9})")
    g.cypher("CREATE (:Item {id: 'a', qty: 3}), (:Item {id: 'a', qty: 4})")
    g.cypher("CREATE (:Box {id: 9})")
    edges = pd.DataFrame({"item": pd.Series([1], dtype="int64"),
                          "box": pd.Series([9], dtype="int64")})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        g.add_relationships(edges, "IN", "Item", "item", "Box", "box")
    return g


ID_QUERIES = [
    ("MATCH (n:Item {id: 1}) RETURN n.qty AS q", {}, [2, 5, 11]),
    ("MATCH (n:Item) WHERE n.id = 1 RETURN n.qty AS q", {}, [2, 5, 11]),
    ("MATCH (n:Item {id: $id}) RETURN n.qty AS q", {"id": 2}, [7, 9]),
    ("MATCH (n:Item) WHERE n.id = $id RETURN n.qty AS q", {"id": "a"}, [3, 4]),
    ("MATCH (n:Item) WHERE n.id IN [2, 'a'] RETURN n.qty AS q", {}, [3, 4, 7, 9]),
    ("MATCH (n:Item) WHERE n.id IN $ids RETURN n.qty AS q", {"ids": [1.0, 2]}, [2, 5, 7, 9, 11]),
    ("MATCH (n:Item) WHERE n.id = 2 OR n.id = 'a' RETURN n.qty AS q", {}, [3, 4, 7, 9]),
    ("MATCH (n {id: 2}) RETURN n.qty AS q", {}, [7, 9]),
    ("MATCH (n:Item {id: 1, qty: 5}) RETURN n.qty AS q", {}, [5]),
    ("MATCH (n:Item {id: 1}) RETURN count(n) AS q", {}, [3]),
    ("MATCH (n:Item) WHERE n.id = 'a' RETURN count(*) AS q", {}, [2]),
    ("UNWIND [2, 'a'] AS k MATCH (n:Item {id: k}) RETURN n.qty AS q", {}, [3, 4, 7, 9]),
    ("MATCH (n:Item {id: 1})-[:IN]->(b:Box {id: 9}) RETURN n.qty AS q", {}, [2, 5, 11]),
    ("MATCH (b:Box {id: 9})<-[:IN]-(n:Item) RETURN n.qty AS q", {}, [2, 5, 11]),
]

# The ways the engine may go about one query: with the per-type id index not built yet or
# built, with the optimizer as it is, without the passes that turn WHERE into pattern
# properties, and without any pass.
WAYS = {
    "index not built": {},
    "index built": {},
    "no pushdown": {"disabled_passes": ["push_where_into_match.1", "push_where_into_match.2",
                                        "fold_or_to_in"]},
    "no optimizer": {"disable_optimizer": True},
}


@pytest.mark.parametrize("query,params,expected", ID_QUERIES, ids=[q for q, _, _ in ID_QUERIES])
def test_every_way_to_an_id_gives_every_node_holding_it(query, params, expected):
    for way, options in WAYS.items():
        g = items()
        if way == "index built":
            rows(g, "MATCH (n:Item {id: 99}) RETURN n")
            rows(g, "MATCH (n:Box {id: 99}) RETURN n")
        got = sorted(r["q"] for r in rows(g, query, params=params, **options))
        assert got == expected, way


def test_merge_finds_the_node_of_an_id_that_matches_the_rest():
    g = items()
    g.cypher("MERGE (n:Item {id: 1, qty: 5}) ON MATCH SET n.seen = true")
    g.cypher("MERGE (n:Item {id: 'a', qty: 4}) ON MATCH SET n.seen = true")
    assert rows(g, "MATCH (n:Item) WHERE n.seen RETURN n.qty AS q ORDER BY q") == [
        {"q": 4}, {"q": 5}]
    # No match among the nodes of the id: one more node.
    g.cypher("MERGE (n:Item {id: 1, qty: 6})")
    assert rows(g, "MATCH (n:Item) WHERE n.id = 1 RETURN count(n) AS c") == [{"c": 4}]
    assert g.last_mutation_stats["nodes_created"] == 1


# ---- automatic ids per type ------------------------------------------------------------------------

def auto_id(g, label):
    """The id CREATE gives a new node of `label` without one."""
    return g.cypher(f"CREATE (n:{label}) RETURN n.id AS id").to_list()[0]["id"]


@pytest.mark.parametrize("written", [4294967295, 4000000000])
def test_an_explicit_id_moves_only_its_own_types_automatic_ids(written):
    g = tovlex.KnowledgeGraph()
    g.cypher(f"CREATE (:G {{id: {written}}})")
    firsts = [auto_id(g, "A") for _ in range(3)] + [auto_id(g, "B")]
    assert firsts == [1, 2, 3, 4]
    if written == 4294967295:
        with pytest.raises(Exception, match="the type already holds the id 4294967295"):
            auto_id(g, "G")
    else:
        assert auto_id(g, "G") == written + 1


def reopen_portable(g, tmp_path):
    path = str(tmp_path / "g.tvx")
    g.save(path)
    return tovlex.load(path)


def reopen_disk(g, tmp_path):
    g.save()
    g.close()
    return tovlex.open(str(tmp_path / "d"), storage="disk")


def reopen_by_log_replay(g, tmp_path):
    g.close()
    return tovlex.open(str(tmp_path / "w.tvx"))


def reopen_after_checkpoint(g, tmp_path):
    g.save()
    g.close()
    return tovlex.open(str(tmp_path / "w.tvx"))


def new_graph(storage, tmp_path):
    if storage == "durable":
        return tovlex.open(str(tmp_path / "w.tvx"))
    if storage == "disk":
        return tovlex.open(str(tmp_path / "d"), storage="disk")
    return tovlex.KnowledgeGraph(storage=storage)


@pytest.mark.parametrize("storage, reopen", [
    ("memory", reopen_portable), ("mapped", reopen_portable), ("disk", reopen_disk),
    ("durable", reopen_by_log_replay), ("durable", reopen_after_checkpoint),
], ids=["memory", "mapped", "disk", "log_replay", "checkpoint"])
def test_automatic_id_counters_come_back_with_the_graph(storage, reopen, tmp_path):
    g = new_graph(storage, tmp_path)
    # The highest ids of both types are deleted: only the counters still know them.
    g.cypher("CREATE (:A {id: 100}), (:A {id: 1}), (:G {id: 4000000000}), (:G {id: 2})")
    g.cypher("MATCH (n) WHERE n.id IN [100, 4000000000] DETACH DELETE n")
    again = reopen(g, tmp_path)
    del g
    assert auto_id(again, "A") == 101
    assert auto_id(again, "G") == 4000000001
    # A type the explicit ids never touched starts low.
    assert auto_id(again, "B") < 100
