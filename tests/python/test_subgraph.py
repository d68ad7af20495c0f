"""to_subgraph(), subgraph_stats() and save_subset()."""

import pytest

import tovlex


def people():
    # a -> b, b -> a, a -> a (self-loop), a -> c, c -> d; a -> oslo (City).
    g = tovlex.KnowledgeGraph()
    for i, (name, age) in enumerate([("a", 30), ("b", 20), ("c", 40), ("d", 50)], start=1):
        g.cypher("CREATE (:P {id: $i, title: $t, age: $a})", params={"i": i, "t": name, "a": age})
    g.cypher("CREATE (:City {id: 100, title: 'oslo', pop: 700000})")
    for s, t, props in [("a", "b", "{w: 1}"), ("b", "a", "{}"), ("a", "a", "{w: 3}"),
                        ("a", "c", "{w: 5}"), ("c", "d", "{}")]:
        g.cypher(f"MATCH (x:P {{title: '{s}'}}), (y:P {{title: '{t}'}}) "
                 f"CREATE (x)-[:KNOWS {props}]->(y)")
    g.cypher("MATCH (x:P {title: 'a'}), (c:City) CREATE (x)-[:LIVES_IN]->(c)")
    return g


def rows(g, query):
    return sorted(tuple(r.values()) for r in g.cypher(query).to_list())


EDGES = "MATCH (x)-[r]->(y) RETURN x.title AS s, type(r) AS t, y.title AS d, r.w AS w"


@pytest.mark.parametrize("chain, stats", [
    (lambda g: g.select("Nope"),
     {"node_count": 0, "edge_count": 0, "node_types": {}, "connection_types": {}}),
    (lambda g: g.select("P").where({"title": {"in": ["a", "b"]}}),
     {"node_count": 2, "edge_count": 3, "node_types": {"P": 2}, "connection_types": {"KNOWS": 3}}),
    (lambda g: g.select("P"),
     {"node_count": 4, "edge_count": 5, "node_types": {"P": 4}, "connection_types": {"KNOWS": 5}}),
    # A traversal lists a node under every parent that reached it; it still counts once.
    (lambda g: g.select("P").traverse("KNOWS", direction="outgoing"),
     {"node_count": 4, "edge_count": 5, "node_types": {"P": 4},
      "connection_types": {"KNOWS": 5}}),
])
def test_subgraph_stats_match_the_extracted_graph(chain, stats):
    g = people()
    sel = chain(g)
    assert sel.subgraph_stats() == stats
    assert list(sel.subgraph_stats()) == ["node_count", "edge_count", "node_types",
                                          "connection_types"]
    sub = sel.to_subgraph()
    assert rows(sub, "MATCH (n) RETURN count(n)") == [(stats["node_count"],)]
    assert rows(sub, "MATCH ()-[r]->() RETURN count(r)") == [(stats["edge_count"],)]


def test_to_subgraph_copies_selected_nodes_and_the_edges_between_them():
    g = people()
    sub = g.select("P").where({"title": {"in": ["a", "b", "c"]}}).to_subgraph()
    assert rows(sub, "MATCH (n) RETURN n.id, n.title, labels(n)[0], n.age") == [
        (1, "a", "P", 30), (2, "b", "P", 20), (3, "c", "P", 40)]
    # c -> d and a -> oslo leave the selection; the self-loop stays, in its own direction.
    assert rows(sub, EDGES) == [("a", "KNOWS", "a", 3), ("a", "KNOWS", "b", 1),
                                ("a", "KNOWS", "c", 5), ("b", "KNOWS", "a", None)]
    # The new handle starts with its own empty selection.
    assert sub.subgraph_stats()["node_count"] == 0


def test_to_subgraph_is_independent_of_the_source():
    g = people()
    sub = g.select("P").to_subgraph()
    sub.cypher("MATCH (n:P {title: 'a'}) SET n.age = 99")
    sub.cypher("CREATE (:P {id: 9, title: 'z'})")
    assert rows(g, "MATCH (n:P {title: 'a'}) RETURN n.age") == [(30,)]
    assert rows(g, "MATCH (n:P) RETURN count(n)") == [(4,)]
    g.cypher("MATCH (n:P {title: 'b'}) SET n.age = 77")
    assert rows(sub, "MATCH (n:P {title: 'b'}) RETURN n.age") == [(20,)]


def test_to_subgraph_keeps_the_query_defaults():
    g = people()
    g.set_default_row_limit(2)
    sub = g.select("P").to_subgraph()
    assert len(sub.cypher("MATCH (n) RETURN n").to_list()) == 2


def test_labels_follow_their_nodes():
    g = people()
    g.cypher("MATCH (n:P) WHERE n.title IN ['b', 'd'] SET n:Vip")
    g.cypher("MATCH (n:City) SET n:Place")
    sub = g.select("P").where({"title": {"in": ["a", "b", "c"]}}).to_subgraph()
    assert rows(sub, "MATCH (n:Vip) RETURN n.title") == [("b",)]
    assert rows(sub, "MATCH (n:Place) RETURN n.title") == []


def test_save_subset_holds_only_the_selected_rows(tmp_path):
    g = people()
    path = str(tmp_path / "sub.tvx")
    g.select("P").where({"age": {">=": 30}}).save_subset(path)
    loaded = tovlex.load(path)
    assert rows(loaded, "MATCH (n) RETURN n.title, n.age") == [("a", 30), ("c", 40), ("d", 50)]
    assert rows(loaded, EDGES) == [("a", "KNOWS", "a", 3), ("a", "KNOWS", "c", 5),
                                   ("c", "KNOWS", "d", None)]
    # The type's rows in the file are exactly the selected ones: a store carrying the other rows
    # would not load back.
    assert rows(loaded, "MATCH (n:P) RETURN count(n)") == [(3,)]


@pytest.mark.parametrize("make_path, error, text", [
    (lambda tmp: 5, TypeError, "path"),
    (lambda tmp: str(tmp / "missing" / "x.tvx"), OSError, "save_subset: write_tvx failed: "),
])
def test_save_subset_refusals(tmp_path, make_path, error, text):
    g = people()
    with pytest.raises(error, match=text) as info:
        g.select("P").save_subset(make_path(tmp_path))
    if error is OSError:
        assert str(info.value).startswith(text)
    assert not (tmp_path / "missing").exists()


@pytest.mark.parametrize("make_path, reason", [
    (lambda tmp: tmp / "missing" / "x.tvx", "No such file or directory"),
    (lambda tmp: tmp, "Is a directory"),
])
def test_save_subset_failures_carry_the_path_and_the_systems_reason(tmp_path, make_path, reason):
    g = people()
    target = str(make_path(tmp_path))
    with pytest.raises(OSError) as info:
        g.select("P").save_subset(target)
    text = str(info.value)
    assert text.startswith("save_subset: write_tvx failed: ")
    assert target in text and text.endswith(reason)


def test_an_empty_subgraph_still_carries_the_declared_schema():
    g = people()
    g.define_schema({"nodes": {"P": {"types": {"age": "Integer"}}}})
    sub = g.select("Nope").to_subgraph()
    assert rows(sub, "MATCH (n) RETURN count(n)") == [(0,)]
    assert sub.schema_definition() == g.schema_definition()


@pytest.mark.parametrize("copy", [
    lambda g, tmp_path: g.select("P").to_subgraph(),
    lambda g, tmp_path: (g.select("P").save_subset(str(tmp_path / "s.tvx")),
                         tovlex.load(str(tmp_path / "s.tvx")))[1],
], ids=["to_subgraph", "save_subset"])
def test_the_names_a_type_loaded_its_id_and_title_under_come_along(tmp_path, copy):
    import pandas as pd
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"sku": ["a", "b"], "name": ["A", "B"], "x": [1, 2]}), "P", "sku",
                "name")
    g.cypher("CREATE (:Q {id: 1})")
    query = "MATCH (n:P {sku: 'a'}) RETURN n.name AS t, properties(n) AS p"
    want = g.cypher(query).to_list()
    assert want[0]["p"]["sku"] == "a"
    assert copy(g, tmp_path).cypher(query).to_list() == want
