"""The index methods of KnowledgeGraph: equality, global, range, composite and text indexes,
and search()."""
import pytest

import tovlex

SECONDARY_REFUSAL = (
    "'Pet' is a secondary label, not a node type: property indexes are keyed by primary type, "
    "so this index would never be consulted. MATCH (n:Pet) already resolves through the "
    "secondary-label candidate index; create property indexes on the nodes' primary type "
    "instead.")


def people(storage="memory", path=None):
    g = tovlex.KnowledgeGraph(storage=storage, path=path) if storage != "memory" else \
        tovlex.KnowledgeGraph()
    g.cypher("CREATE (:T {id: 1, title: 'Ann', p: 5, city: 'Oslo'}), "
             "(:T {id: 2, title: 'Bob', p: 5, city: 'Rome'}), "
             "(:T {id: 3, title: 'Cy', p: 7, a: 1, b: 2}), "
             "(:U {id: 'u1', title: 'Ann'})")
    return g


@pytest.fixture
def g():
    return people()


def test_create_index_twice_rebuilds_and_reports_created_false(g):
    first = g.create_index("T", "p")
    assert first == {"node_type": "T", "property": "p", "unique_values": 2, "persistent": False,
                     "created": True, "serves_lookups": True, "not_serving": None}
    assert list(first) == ["node_type", "property", "unique_values", "persistent", "created",
                           "serves_lookups", "not_serving"]
    g.cypher("CREATE (:T {id: 4, p: 9})")
    second = g.create_index("T", "p")
    assert (second["created"], second["unique_values"]) == (False, 3)
    assert g.has_index("T", "p")
    assert g.index_stats("T", "p") == {"node_type": "T", "property": "p", "unique_values": 3,
                                       "total_entries": 4, "avg_entries_per_value": 4 / 3}
    assert g.list_indexes() == [
        {"node_type": "T", "property": "p", "state": "ONLINE", "serves_lookups": True}]
    # The index answers where() and Cypher alike.
    assert g.select("T").where({"p": 5}).len() == 2
    assert g.cypher("MATCH (n:T {p: 9}) RETURN n.id AS id").to_list() == [{"id": 4}]


def test_drop_index_says_whether_one_existed(g):
    assert g.drop_index("T", "p") is False
    g.create_index("T", "p")
    assert g.drop_index("T", "p") is True
    assert (g.has_index("T", "p"), g.index_stats("T", "p"), g.list_indexes()) == (False, None, [])
    assert g.drop_index("T", "p") is False


@pytest.mark.parametrize("prop,answer", [("type", "node type"), ("node_type", "node type"),
                                         ("label", "node type"), ("name", "title")])
def test_a_structural_property_is_indexed_but_serves_no_lookup(g, prop, answer):
    out = g.create_index("T", prop)
    assert out["serves_lookups"] is False
    assert out["not_serving"] == (
        f"'{prop}' is resolved structurally on T: a node carrying no stored '{prop}' answers with "
        f"its {answer}, which this index was built from stored values alone and does not hold. "
        "Lookups scan rather than read a subset, so this index accelerates nothing. Index the "
        f"property the values are actually stored under, or match on the {answer} directly.")
    assert g.has_index("T", prop)
    assert g.list_indexes()[0]["serves_lookups"] is False


def test_index_stats_over_a_property_no_node_holds(g):
    g.create_index("T", "nothing")
    assert g.index_stats("T", "nothing") == {"node_type": "T", "property": "nothing",
                                             "unique_values": 0, "total_entries": 0,
                                             "avg_entries_per_value": 0.0}


@pytest.mark.parametrize("create", [
    lambda g: g.create_index("Pet", "name"),
    lambda g: g.create_range_index("Pet", "name"),
    lambda g: g.create_composite_index("Pet", ["name", "age"]),
])
def test_a_secondary_label_only_is_refused_and_nothing_is_created(create):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Dog {id: 1, name: 'Rex', age: 3})")
    g.cypher("MATCH (d:Dog) SET d:Pet")
    with pytest.raises(ValueError) as err:
        create(g)
    assert str(err.value) == SECONDARY_REFUSAL
    assert g.list_indexes() == [] and g.list_composite_indexes() == []
    assert not g.has_index("Pet", "name")
    assert g.cypher("SHOW INDEXES").to_list() == []


def test_composite_properties_are_echoed_as_given_and_stored_sorted(g):
    assert g.create_composite_index("T", ["b", "a"]) == {
        "node_type": "T", "properties": ["b", "a"], "unique_combinations": 1}
    assert g.has_composite_index("T", ["a", "b"]) and g.has_composite_index("T", ("b", "a"))
    assert g.list_composite_indexes() == [
        {"node_type": "T", "properties": ["a", "b"], "state": "ONLINE"}]
    assert g.composite_index_stats("T", ["a", "b"]) == {
        "node_type": "T", "properties": ["a", "b"], "unique_combinations": 1,
        "total_entries": 1, "avg_entries_per_combination": 1.0}
    assert g.select("T").where({"a": 1, "b": 2}).len() == 1
    assert g.drop_composite_index("T", ["a", "b"]) is True
    assert g.drop_composite_index("T", ["b", "a"]) is False
    assert g.composite_index_stats("T", ["a", "b"]) is None
    assert not g.has_composite_index("T", ["a", "b"])


def test_composite_index_over_properties_no_node_holds(g):
    g.create_composite_index("T", ["x", "y"])
    stats = g.composite_index_stats("T", ["y", "x"])
    assert (stats["unique_combinations"], stats["avg_entries_per_combination"]) == (0, 0.0)


@pytest.mark.parametrize("call", [
    lambda g, p: g.create_composite_index("T", p),
    lambda g, p: g.drop_composite_index("T", p),
    lambda g, p: g.has_composite_index("T", p),
    lambda g, p: g.composite_index_stats("T", p),
])
@pytest.mark.parametrize("bad", ["ab", 5, {"a", "b"}, ["a", 1]])
def test_properties_must_be_a_list_or_tuple_of_str(g, call, bad):
    with pytest.raises(TypeError):
        call(g, bad)
    assert g.list_composite_indexes() == []


def test_range_index_create_rebuilds_and_drop_reports(g):
    assert g.create_range_index("T", "p") == {"node_type": "T", "property": "p",
                                              "unique_values": 2, "created": True}
    assert g.create_range_index("T", "p")["created"] is True
    assert g.select("T").where({"p": {">": 5}}).len() == 1
    assert g.drop_range_index("T", "p") is True
    assert g.drop_range_index("T", "p") is False


def test_rebuild_indexes_counts_equality_indexes_only(g):
    assert g.rebuild_indexes() == 0
    g.create_index("T", "p")
    g.create_index("U", "title")
    g.create_range_index("T", "p")
    g.create_composite_index("T", ["a", "b"])
    assert g.rebuild_indexes() == 2


def test_global_index_on_a_memory_graph_builds_nothing(g):
    assert g.create_global_index("p") == {"property": "p", "unique_values": 0, "created": True}
    assert g.list_indexes() == []


@pytest.fixture
def deferred(tmp_path):
    g = people()
    g.create_index("T", "p")
    g.create_composite_index("T", ["b", "a"])
    path = str(tmp_path / "g.tvx")
    g.save(path)
    return tovlex.load(path, defer_index_rebuild=True)


@pytest.mark.parametrize("first_write", [
    lambda g: g.cypher("CREATE (:T {id: 9})"),
    lambda g: g.create_range_index("T", "p"),
    lambda g: g.drop_index("T", "nothing"),
    lambda g: g.rebuild_indexes(),
    lambda g: g.build_text_index("T", "title"),
])
def test_a_deferred_load_lists_deferred_until_a_write(deferred, first_write):
    assert [(i["property"], i["state"]) for i in deferred.list_indexes()] == [("p", "DEFERRED")]
    assert deferred.list_composite_indexes() == [
        {"node_type": "T", "properties": ["a", "b"], "state": "DEFERRED"}]
    assert not deferred.has_index("T", "p")
    first_write(deferred)
    assert [(i["property"], i["state"]) for i in deferred.list_indexes()] == [("p", "ONLINE")]
    assert deferred.list_composite_indexes()[0]["state"] == "ONLINE"
    assert deferred.index_stats("T", "p")["unique_values"] == 2


def test_a_handle_derived_from_a_durable_graph(tmp_path):
    owner = tovlex.open(str(tmp_path / "d.tvx"))
    owner.cypher("CREATE (:T {id: 1, title: 'a b', p: 1})")
    view = owner.select("T")
    for refused in (lambda: view.create_index("T", "p"),
                    lambda: view.drop_index("T", "p"),
                    lambda: view.create_range_index("T", "p"),
                    lambda: view.create_composite_index("T", ["p", "id"]),
                    # A text index is logged like the others, so it is the owner's to change.
                    lambda: view.build_text_index("T", "title"),
                    lambda: view.drop_text_index("T", "title")):
        with pytest.raises(ValueError, match="derived from a durable graph"):
            refused()
    # Derived in-memory data may be rebuilt on the derived handle.
    assert view.rebuild_indexes() == 0
    assert view.create_global_index("p")["created"] is True
    # The owner logs its index changes: a reopened graph has them.
    owner.create_index("T", "p")
    owner.create_composite_index("T", ["p", "id"])
    assert owner.build_text_index("T", "title")["indexed"] == 1
    del view, owner
    again = tovlex.open(str(tmp_path / "d.tvx"))
    assert again.has_index("T", "p") and again.has_composite_index("T", ["id", "p"])
    assert again.has_text_index("T", "title")


def test_indexes_of_a_disk_graph_are_persistent_bundles(tmp_path):
    g = people("disk", str(tmp_path / "disk"))
    out = g.create_index("T", "city")
    assert (out["persistent"], out["created"], out["unique_values"]) == (True, True, 2)
    assert (g.has_index("T", "city"), g.index_stats("T", "city"), g.list_indexes()) == (
        False, None, [])
    assert g.create_index("T", "city")["created"] is False
    assert g.select("T").where({"city": "Rome"}).len() == 1
    # Every node with a non-empty string title, over all types.
    assert g.create_global_index("title") == {"property": "title", "unique_values": 4,
                                              "created": True}
    assert g.drop_index("T", "city") is True
    assert g.drop_index("T", "city") is False


SEARCH_CASES = [
    # text, keywords, expected (node index, type, title, id_value)
    ("Ann", {}, [(0, "T", "Ann", 1), (3, "U", "Ann", "u1")]),
    ("Ann", {"limit": 1}, [(0, "T", "Ann", 1)]),
    ("Ann", {"limit": 0}, []),
    ("B", {}, [(1, "T", "Bob", 2)]),
    ("Bob", {"property": "name"}, [(1, "T", "Bob", 2)]),
    ("u1", {"property": "id"}, [(3, "U", "Ann", "u1")]),
    ("nobody", {}, []),
]


@pytest.mark.parametrize("text,kwargs,expected", SEARCH_CASES)
def test_search(g, text, kwargs, expected):
    hits = g.search(text, **kwargs)
    assert [tuple(h.values()) for h in hits] == expected
    assert all(list(h) == ["id", "type", "title", "id_value"] for h in hits)


def test_search_leaves_out_removed_nodes(g):
    g.cypher("MATCH (n:T {id: 1}) DELETE n")
    assert [h["id_value"] for h in g.search("Ann")] == ["u1"]


@pytest.mark.parametrize("bad", [
    lambda g: g.search(5), lambda g: g.search("a", limit=-1), lambda g: g.search("a", "title"),
    lambda g: g.has_index("T", 1), lambda g: g.create_index(None, "p"),
])
def test_argument_types_are_refused(g, bad):
    with pytest.raises((TypeError, OverflowError)):
        bad(g)


# ---- text indexes ----------------------------------------------------------------------------

def texts():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Doc {id: 1, body: 'red fox'}), (:Doc {id: 2, body: ['blue', null, 'sky']}), "
             "(:Doc {id: 3, body: ['x', 1]}), (:Doc {id: 4, body: 12}), (:Doc {id: 5})")
    return g


def test_build_text_index_counts_documents_and_skips():
    g = texts()
    assert g.build_text_index("Doc", "body") == {"indexed": 2, "skipped": 3, "terms": 4}
    assert g.has_text_index("Doc", "body")
    hits = g.cypher("MATCH (d:Doc) WHERE text_bm25(d, 'body', 'sky') > 0 RETURN d.id AS id")
    assert hits.to_list() == [{"id": 2}]
    assert g.drop_text_index("Doc", "body") is True
    assert not g.has_text_index("Doc", "body")
    assert g.drop_text_index("Doc", "body") is False


TEXT_REFUSALS = [
    ("Nope", "body",
     "Unknown node type 'Nope'. build_text_index() indexes one node type's property; list the "
     "graph's node types to see what exists."),
    ("Doc", "missing",
     "No 'Doc' node carries text or a string/null list for 'missing' — all 5 were absent or not "
     "text documents, so there is nothing to index. Check the spelling, and note that numbers "
     "and lists containing non-text members are not indexable."),
]


@pytest.mark.parametrize("node_type,prop,message", TEXT_REFUSALS)
def test_build_text_index_refusals(node_type, prop, message):
    g = texts()
    with pytest.raises(ValueError) as err:
        g.build_text_index(node_type, prop)
    assert str(err.value) == message
    assert not g.has_text_index(node_type, prop)


def test_build_text_index_on_a_type_without_nodes_is_empty():
    g = texts()
    g.cypher("MATCH (d:Doc) DELETE d")
    assert g.build_text_index("Doc", "body") == {"indexed": 0, "skipped": 0, "terms": 0}


def test_build_text_index_is_refused_on_a_disk_graph(tmp_path):
    g = people("disk", str(tmp_path / "disk"))
    with pytest.raises(ValueError) as err:
        g.build_text_index("T", "title")
    assert str(err.value) == (
        "build_text_index('T', 'title') is not supported on a disk-backed graph: the BM25 index "
        "is heap-resident, and building one over a graph sized for the disk backend is the "
        "memory cliff that backend exists to avoid. Use the default (in-memory) or 'mapped' "
        "storage mode.")
    assert not g.has_text_index("T", "title")


def test_build_text_index_on_a_mapped_graph():
    g = people("mapped")
    assert g.build_text_index("T", "title")["indexed"] == 3


@pytest.mark.parametrize("bad", [-1, 1.5, "10"])
def test_auto_refresh_limit_must_be_a_count(bad):
    g = texts()
    with pytest.raises((TypeError, OverflowError)):
        g.build_text_index("Doc", "body", auto_refresh_limit=bad)
    assert not g.has_text_index("Doc", "body")


def test_a_rebuild_without_a_limit_keeps_the_earlier_one():
    g = texts()

    def limit():
        [row] = g.cypher("CALL db.node_text_index.list()").to_list()
        return row["auto_refresh_limit"]

    g.build_text_index("Doc", "body")
    assert limit() == 1000
    g.build_text_index("Doc", "body", auto_refresh_limit=5)
    assert limit() == 5
    g.build_text_index("Doc", "body")
    assert limit() == 5
    g.build_text_index("Doc", "body", 0)
    assert limit() == 0
