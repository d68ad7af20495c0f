"""to_networkx(), against a small stand-in for networkx's MultiDiGraph (networkx itself is an
optional package the tests do not need)."""

import sys
import types

import pytest

import tovlex


class FakeMultiDiGraph:
    def __init__(self):
        self.nodes = {}
        self.edges = {}

    def add_node(self, key, **attrs):
        self.nodes[key] = attrs

    def has_edge(self, u, v, key=None):
        return (u, v, key) in self.edges

    def add_edge(self, u, v, key, **attrs):
        self.edges[(u, v, key)] = attrs


@pytest.fixture
def fake_networkx(monkeypatch):
    module = types.ModuleType("networkx")
    module.MultiDiGraph = FakeMultiDiGraph
    monkeypatch.setitem(sys.modules, "networkx", module)
    return module


def two_types():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:A {id: 1, title: 'a', node_type: 'fake', w: 2}), (:B {id: 1})")
    return g


def test_node_keys_and_attributes(fake_networkx):
    nxg = two_types().to_networkx(node_key="type_id")
    assert nxg.nodes == {("A", 1): {"w": 2, "node_type": "A", "title": "a"},
                         ("B", 1): {"node_type": "B", "title": "B_1"}}


def test_shared_ids_are_refused_under_id(fake_networkx):
    with pytest.raises(tovlex.ArgumentError, match="to_networkx\\(\\) found two nodes sharing id 1"):
        two_types().to_networkx()


def test_edge_keys_follow_parallel_edges(fake_networkx):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1}), (:P {id: 2})")
    for props in ["{w: 1}", "{w: 2}", "{connection_type: 'mine'}"]:
        g.cypher(f"MATCH (x:P {{id: 1}}), (y:P {{id: 2}}) CREATE (x)-[:R {props}]->(y)")
    g.cypher("MATCH (x:P {id: 1}), (y:P {id: 2}) CREATE (x)-[:S]->(y)")
    edges = g.to_networkx().edges
    assert edges[(1, 2, "R")] == {"connection_type": "R", "w": 1}
    parallel = sorted(k for k in edges if isinstance(k[2], tuple))
    assert [k[2][0] for k in parallel] == ["R", "R"]
    assert {edges[k].get("w") for k in parallel} == {2, None}
    assert {edges[k]["connection_type"] for k in parallel} == {"R", "mine"}
    assert edges[(1, 2, "S")] == {"connection_type": "S"}


def test_empty_graph(fake_networkx):
    nxg = tovlex.KnowledgeGraph().to_networkx()
    assert nxg.nodes == {} and nxg.edges == {}


def test_bad_node_key_comes_before_the_import(monkeypatch):
    monkeypatch.setitem(sys.modules, "networkx", None)
    g = two_types()
    with pytest.raises(tovlex.ArgumentError, match="to_networkx\\(\\) got node_key='ID'; valid"):
        g.to_networkx(node_key="ID")
    with pytest.raises(ImportError, match="The 'networkx' package is required for to_networkx"):
        g.to_networkx()
    with pytest.raises(TypeError, match="node_key"):
        g.to_networkx(node_key=None)
