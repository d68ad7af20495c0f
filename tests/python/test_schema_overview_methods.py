"""What the graph holds, from Python: schema(), properties(), neighbors_schema(), sample(),
indexes(), and the type connectivity rows behind label_pair_counts() on every storage."""
import math

import pandas as pd
import pytest

import tovlex


def papers(storage="memory", path=None):
    g = tovlex.KnowledgeGraph(storage=storage, path=path) if storage != "memory" \
        else tovlex.KnowledgeGraph()
    g.cypher("CREATE (p1:Paper {id: 1, title: 'A', year: 2001}), (p2:Paper {id: 2, title: 'B'}), "
             "(a:Author {id: 10, title: 'Ann'}), (x:Person {id: 20, title: 'Xi'}), "
             "(p1)-[:CITES]->(p2), (p1)-[:CITES]->(a), (p2)-[:CITES]->(a), "
             "(p1)-[:KNOWS]->(x), (x)-[:WROTE]->(p1), (p2)-[:SELF]->(p2)")
    return g


def test_empty_graph_schema_and_internal_types():
    g = tovlex.KnowledgeGraph()
    assert g.schema() == {"node_types": {}, "connection_types": {}, "indexes": [],
                          "node_count": 0, "edge_count": 0}
    assert g.indexes() == []
    g.cypher("CREATE (:TovlexSkill {id: 's', title: 's'}), (:TovlexRecipe {id: 'r', title: 'r'})")
    assert g.schema()["node_types"] == {}
    assert g.schema()["node_count"] == 0


def test_schema_lists_types_connections_and_indexes_in_order():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Person {id: 1, title: 'a', age: 3, first: 'x', last: 'y'})-[:LIVES]->"
             "(:City {id: 2, title: 'c'}), (:Person {id: 3, title: 'b'})")
    g.create_index("Person", "age")
    g.create_composite_index("Person", ["first", "last"])
    s = g.schema()
    assert list(s) == ["node_types", "connection_types", "indexes", "node_count", "edge_count"]
    assert list(s["node_types"]) == ["City", "Person"]
    assert s["node_types"]["Person"]["count"] == 2
    assert list(s["node_types"]["Person"]) == ["count", "properties"]
    assert s["connection_types"] == {"LIVES": {"count": 1, "source_types": ["Person"],
                                               "target_types": ["City"]}}
    assert s["indexes"] == ["Person.(first, last)", "Person.age"]
    assert (s["node_count"], s["edge_count"]) == (3, 1)
    assert g.indexes() == [
        {"node_type": "Person", "property": "age", "type": "equality"},
        {"node_type": "Person", "properties": ["first", "last"], "type": "composite"},
    ]


def test_properties_rows_order_and_statistics():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:T {id: 1, title: 'a', Zeta: 1, alpha: 'x', mixed: 1, two: true}), "
             "(:T {id: 2, title: 'b', Zeta: 2, alpha: 'y', mixed: 'one', two: false}), "
             "(:T {id: 3, title: 'c', Zeta: 2, nan: 0.0 / 0.0})")
    p = g.properties("T")
    assert list(p)[:5] == ["type", "title", "id", "Zeta", "alpha"]
    assert p["type"] == {"type": "str", "non_null": 3, "unique": 1, "approx": False,
                         "values": ["T"]}
    assert p["Zeta"]["non_null"] == 3 and p["Zeta"]["unique"] == 2
    assert p["Zeta"]["values"] == [1, 2]
    # The type recorded for the column when there is one, else the kind of value seen.
    assert p["Zeta"]["type"] == g.schema()["node_types"]["T"]["properties"].get("Zeta", "int")
    assert p["mixed"]["type"] == "mixed"
    # A NaN counts as no value.
    assert "nan" not in p or p["nan"]["non_null"] == 0
    assert list(p["alpha"]) == ["type", "non_null", "unique", "approx", "values"]

    capped = g.properties("T", max_values=1)
    assert capped["two"]["approx"] is True and "values" not in capped["two"]
    assert capped["two"]["unique"] == 2
    unbounded = g.properties("T", max_values=0)
    assert "values" not in unbounded["Zeta"] and unbounded["Zeta"]["unique"] == 2
    assert unbounded["Zeta"]["approx"] is False


def test_properties_of_an_empty_type_and_a_property_named_type():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:T {id: 1, title: 'a'})")
    g.cypher("MATCH (n:T) DELETE n")
    p = g.properties("T")
    assert list(p) == ["type", "title", "id"]
    assert p["type"]["non_null"] == 0 and p["title"]["non_null"] == 0
    assert p["title"]["unique"] == 0 and "values" not in p["title"]

    g.cypher("CREATE (:U {id: 1, title: 'a'})")
    g.cypher("MATCH (n:U) SET n.type = 'custom'")
    # The stored property keeps its name; the node type's row moves, with a warning.
    with pytest.warns(UserWarning, match="under 'node_type'"):
        p = g.properties("U")
    assert p["type"]["values"] == ["custom"] and p["node_type"]["values"] == ["U"]


@pytest.mark.parametrize("rows,sampled", [(200_000, False), (200_001, True)])
def test_properties_samples_only_above_two_hundred_thousand_nodes(rows, sampled):
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(rows), "title": ["t"] * rows,
                              "k": [i % 7 for i in range(rows)]}), "N", "id", "title")
    p = g.properties("N")
    assert p["k"]["approx"] is sampled
    assert p["k"]["non_null"] == rows
    assert p["k"]["values"] == list(range(7))
    # More distinct ids than max_values + 1: an estimate either way.
    assert p["id"]["approx"] is True and "values" not in p["id"]


def test_neighbors_schema_counts_both_directions_by_names():
    g = papers()
    n = g.neighbors_schema("Paper")
    assert list(n) == ["outgoing", "incoming"]
    assert [(e["connection_type"], e["target_type"], e["count"]) for e in n["outgoing"]] == [
        ("CITES", "Author", 2), ("CITES", "Paper", 1), ("KNOWS", "Person", 1), ("SELF", "Paper", 1)]
    assert [(e["connection_type"], e["source_type"], e["count"]) for e in n["incoming"]] == [
        ("CITES", "Paper", 1), ("SELF", "Paper", 1), ("WROTE", "Person", 1)]
    lonely = tovlex.KnowledgeGraph()
    lonely.cypher("CREATE (:Solo {id: 1})")
    assert lonely.neighbors_schema("Solo") == {"outgoing": [], "incoming": []}


def test_neighbors_schema_skips_deleted_far_ends():
    g = papers()
    g.cypher("MATCH (a:Author) DETACH DELETE a")
    out = g.neighbors_schema("Paper")["outgoing"]
    assert ("CITES", "Author") not in [(e["connection_type"], e["target_type"]) for e in out]


def test_sample_from_a_type_or_the_selection():
    g = papers()
    assert len(g.sample("Paper", 0)) == 0
    assert len(g.sample("Paper", 10)) == 2
    rows = g.sample("Paper").to_list()
    assert [r["title"] for r in rows] == ["A", "B"]
    assert list(rows[0])[:3] == ["type", "title", "id"]
    sel = g.select("Paper")
    # An integer first argument is the count and `n` is ignored.
    assert len(sel.sample(1, n=5)) == 1
    assert len(sel.sample()) == 2


SAMPLE_ERRORS = [
    (("Nope",), {}, "Invalid argument: Node type 'Nope' not found"),
    (("Paper",), {"n": -1}, "Invalid argument: sample() n=-1 is negative; a sample count must be 0 or more"),
    ((), {"n": -1}, "Invalid argument: sample() n=-1 is negative; a sample count must be 0 or more"),
    ((-2,), {}, "Invalid argument: sample() node_type=-2 is negative; a sample count must be 0 or more"),
    ((1.5,), {}, "Invalid argument: sample() first argument must be a node type (str) or count (int)"),
]


@pytest.mark.parametrize("args,kwargs,message", SAMPLE_ERRORS)
def test_sample_errors(args, kwargs, message):
    g = papers()
    with pytest.raises(tovlex.ArgumentError) as err:
        g.sample(*args, **kwargs)
    assert str(err.value) == message


def test_unknown_types_and_wrong_argument_types():
    g = papers()
    for call in (lambda: g.properties("Nope"), lambda: g.neighbors_schema("Nope")):
        with pytest.raises(tovlex.ArgumentError) as err:
            call()
        assert str(err.value) == "Invalid argument: Node type 'Nope' not found"
    for call in (lambda: g.properties(3), lambda: g.neighbors_schema(None),
                 lambda: g.properties("Paper", max_values="x"), lambda: g.sample("Paper", n="2")):
        with pytest.raises(TypeError):
            call()
    dump = "MATCH (n) OPTIONAL MATCH (n)-[r]->(m) RETURN n, type(r), m.id ORDER BY n.id, m.id"
    before = g.cypher(dump).to_list()
    g.schema(), g.properties("Paper"), g.neighbors_schema("Paper"), g.sample("Paper"), g.indexes()
    assert g.cypher(dump).to_list() == before and g.shape == (4, 6)


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_connectivity_rows_are_equal_on_every_storage(storage, tmp_path):
    path = str(tmp_path / "g") if storage == "disk" else None
    g = papers(storage, path)
    expected = [("Paper", "CITES", "Author", 2), ("Paper", "CITES", "Paper", 1),
                ("Paper", "KNOWS", "Person", 1), ("Paper", "SELF", "Paper", 1),
                ("Person", "WROTE", "Paper", 1)]
    assert g.label_pair_counts() == expected
    g.rebuild_caches()
    assert g.label_pair_counts() == expected
    g.cypher("MATCH (p:Paper {id: 2})-[r:SELF]->() DELETE r")
    g.cypher("MATCH (x:Person) DETACH DELETE x")
    assert g.label_pair_counts() == [("Paper", "CITES", "Author", 2), ("Paper", "CITES", "Paper", 1)]


def test_label_pair_counts_come_largest_first():
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 5) AS i CREATE (:Z {id: i})-[:R]->(:Y {id: i})")
    g.cypher("CREATE (:A {id: 1})-[:R]->(:B {id: 1})")
    assert [t[3] for t in g.label_pair_counts()] == [5, 1]


def test_rebuild_caches_fills_the_metadata_it_lacks():
    g = papers()
    g.rebuild_caches()
    types = {r["type"]: r for r in g.relationship_types()}
    assert types["CITES"]["count"] == 3
    assert types["CITES"]["target_types"] == ["Author", "Paper"]


def mixed_rows(storage, path):
    g = tovlex.KnowledgeGraph(storage=storage, path=path) if storage != "memory" \
        else tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(30), "title": [f"t{i % 4}" for i in range(30)],
                              "score": [float("nan") if i % 5 == 0 else i / 2 for i in range(30)],
                              "tag": [None if i % 3 else f"g{i % 2}" for i in range(30)]}),
                "N", "id", "title")
    g.cypher("CREATE (:N {id: 99, title: 'late', tag: 'g0'})")
    g.cypher("MATCH (n:N {id: 7}) DELETE n")
    return g


@pytest.mark.parametrize("storage", ["mapped", "disk"])
def test_properties_agree_on_every_storage(storage, tmp_path):
    path = str(tmp_path / "g") if storage == "disk" else None
    want = mixed_rows("memory", None).properties("N", max_values=3)
    got = mixed_rows(storage, path).properties("N", max_values=3)
    assert got == want
    # Node 7 is gone; NaN scores count as no value.
    assert want["score"]["non_null"] == 23 and want["tag"]["non_null"] == 11
    assert want["tag"]["values"] == ["g0", "g1"] and want["id"]["approx"] is True
