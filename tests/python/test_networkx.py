"""to_networkx() against networkx itself; a stand-in module serves only to show the message for
a missing networkx."""

import re
import sys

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
    nxg = two_types().to_networkx(node_key="type_id")
    assert isinstance(nxg, nx.MultiDiGraph)
    assert nodes_of(nxg) == {("A", 1): {"w": 2, "node_type": "A", "title": "a"},
                             ("B", 1): {"node_type": "B", "title": "B_1"}}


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
    assert edges[(1, 2, "R")] == {"connection_type": "R", "w": 1}
    parallel = sorted(k for k in edges if isinstance(k[2], tuple))
    assert [k[2][0] for k in parallel] == ["R", "R"]
    assert {edges[k].get("w") for k in parallel} == {2, None}
    assert {edges[k]["connection_type"] for k in parallel} == {"R", "mine"}
    assert edges[(1, 2, "S")] == {"connection_type": "S"}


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
