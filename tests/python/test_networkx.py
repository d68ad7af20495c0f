"""to_networkx() against networkx itself; a stand-in module serves only to show the message for
a missing networkx."""

import re
import sys
import warnings

import networkx as nx
import pytest

import tovlex


def nodes_of(nxg):
    return dict(nxg.nodes(data=True))


def edges_of(nxg):
    return {(u, v, k): d for u, v, k, d in nxg.edges(keys=True, data=True)}


def two_types():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:A {id: 1, title: 'a', node_type: 'fake', w: 2}), (:B {id: 1})")
    return g


def test_node_keys_and_attributes():
    with pytest.warns(UserWarning, match="property named 'node_type'.*node type under '_node_type'"):
        nxg = two_types().to_networkx(node_key="type_id")
    assert isinstance(nxg, nx.MultiDiGraph)
    assert nodes_of(nxg) == {("A", 1): {"w": 2, "node_type": "fake", "_node_type": "A",
                                        "title": "a"},
                             ("B", 1): {"_node_type": "B", "title": "B_1"}}


def test_stored_properties_keep_the_names_the_export_uses_for_itself():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Doc {id: 1, title: 'one', node_type: 'journal', _node_type: 'x', "
             "node_for_adding: 'n', attr: 'a'}), (:Doc {id: 2, title: 'two'})")
    g.cypher("MATCH (a:Doc {id: 1}), (b:Doc {id: 2}) "
             "CREATE (a)-[:CITES {connection_type: 'mine', key: 'k1', u: 1, v: 2}]->(b), "
             "(a)-[:CITES {key: 'k2'}]->(b), (b)-[:LINKS]->(a)")
    with pytest.warns(UserWarning) as said:
        nxg = g.to_networkx()
    texts = sorted(str(w.message) for w in said)
    assert len(texts) == 2
    assert "'connection_type' is stored on some relationships" in texts[0]
    assert "relationship type under '_connection_type'" in texts[0]
    assert "'node_type' is stored on some nodes" in texts[1]
    assert "node type under '__node_type'" in texts[1]
    assert nodes_of(nxg) == {
        1: {"node_type": "journal", "_node_type": "x", "node_for_adding": "n", "attr": "a",
            "__node_type": "Doc", "title": "one"},
        2: {"__node_type": "Doc", "title": "two"}}
    edges = edges_of(nxg)
    assert len(edges) == 3
    cites = sorted((d for (u, v, k), d in edges.items() if u == 1), key=lambda d: d["key"])
    assert cites == [{"connection_type": "mine", "key": "k1", "u": 1, "v": 2,
                      "_connection_type": "CITES"},
                     {"key": "k2", "_connection_type": "CITES"}]
    assert edges[(2, 1, "LINKS")] == {"_connection_type": "LINKS"}
    # networkx's own keys of the parallel edges stay the relationship type, then (type, index).
    assert sorted(k for (u, v, k) in edges if u == 1 and isinstance(k, str)) == ["CITES"]


def test_no_warning_when_no_property_takes_an_export_name():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, title: 'a', w: 1})-[:R {w: 2}]->(:P {id: 2, title: 'b'})")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        nxg = g.to_networkx()
    assert nodes_of(nxg)[1] == {"w": 1, "node_type": "P", "title": "a"}
    assert edges_of(nxg) == {(1, 2, "R"): {"w": 2, "connection_type": "R"}}


def test_shared_ids_are_refused_under_id():
    with pytest.raises(tovlex.ArgumentError, match="to_networkx\\(\\) found two nodes sharing id 1"):
        two_types().to_networkx()


@pytest.mark.parametrize("node_key", ["id", "type_id"])
def test_two_nodes_of_one_type_sharing_an_id_are_refused(node_key):
    # A non-durable graph may hold them; either key would merge them into one node and move the
    # relationships of one onto the other.
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 7, title: 'first'})-[:R]->(:Q {id: 1}), (:P {id: 7, title: 'second'})")
    assert g.cypher("MATCH (p:P {id: 7}) RETURN count(p) AS n").to_list() == [{"n": 2}]
    expected = ("to_networkx() found two nodes sharing id 7" if node_key == "id"
                else "to_networkx() found two nodes of type 'P' sharing id 7")
    with pytest.raises(tovlex.ArgumentError, match=expected.replace("(", r"\(").replace(")", r"\)")):
        g.to_networkx(node_key=node_key)


def test_the_export_feeds_networkx_algorithms():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1})-[:R]->(:P {id: 2})-[:R]->(:P {id: 3}), (:Q {id: 1})")
    nxg = g.to_networkx(node_key="type_id")
    assert sorted(nxg.nodes) == [("P", 1), ("P", 2), ("P", 3), ("Q", 1)]
    assert nx.shortest_path(nxg, ("P", 1), ("P", 3)) == [("P", 1), ("P", 2), ("P", 3)]
    assert nx.number_weakly_connected_components(nxg) == 2


def test_edge_keys_follow_parallel_edges():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1}), (:P {id: 2})")
    for props in ["{w: 1}", "{w: 2}", "{connection_type: 'mine'}"]:
        g.cypher(f"MATCH (x:P {{id: 1}}), (y:P {{id: 2}}) CREATE (x)-[:R {props}]->(y)")
    g.cypher("MATCH (x:P {id: 1}), (y:P {id: 2}) CREATE (x)-[:S]->(y)")
    nxg = g.to_networkx()
    edges = edges_of(nxg)
    assert nxg.number_of_edges() == 4
    assert edges[(1, 2, "R")] == {"_connection_type": "R", "w": 1}
    parallel = sorted(k for k in edges if isinstance(k[2], tuple))
    assert [k[2][0] for k in parallel] == ["R", "R"]
    assert {edges[k].get("w") for k in parallel} == {2, None}
    assert {edges[k].get("connection_type") for k in parallel} == {None, "mine"}
    assert {edges[k]["_connection_type"] for k in parallel} == {"R"}
    assert edges[(1, 2, "S")] == {"_connection_type": "S"}


def test_empty_graph():
    nxg = tovlex.KnowledgeGraph().to_networkx()
    assert nxg.number_of_nodes() == 0 and nxg.number_of_edges() == 0


def test_bad_node_key_comes_before_the_import(monkeypatch):
    monkeypatch.setitem(sys.modules, "networkx", None)
    g = two_types()
    with pytest.raises(tovlex.ArgumentError, match="to_networkx\\(\\) got node_key='ID'; valid"):
        g.to_networkx(node_key="ID")
    with pytest.raises(ImportError, match="The 'networkx' package is required for to_networkx"):
        g.to_networkx()
    with pytest.raises(TypeError, match="node_key"):
        g.to_networkx(node_key=None)
