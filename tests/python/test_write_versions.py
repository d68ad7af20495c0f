"""One logical write moves the graph's version by exactly one step, as sessions see it: a bulk
load of nodes or relationships (stub endpoints included) and a schema definition count once, like
a Cypher write statement."""

import pandas as pd
import pytest

import tovlex


@pytest.fixture
def g():
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2], "name": ["a", "b"]}), "P", "id", "name")
    return g


def version(g):
    return g.session().version()


WRITES = [
    ("add_nodes creating", lambda g: g.add_nodes(
        pd.DataFrame({"id": [3, 4], "name": ["c", "d"]}), "P", "id", "name")),
    ("add_nodes updating", lambda g: g.add_nodes(
        pd.DataFrame({"id": [1], "name": ["a2"]}), "P", "id", "name")),
    ("add_nodes into a new type", lambda g: g.add_nodes(
        pd.DataFrame({"id": list(range(2000)), "name": ["q"] * 2000}), "Q", "id", "name")),
    ("add_relationships", lambda g: g.add_relationships(
        pd.DataFrame({"s": [1], "t": [2]}), "K", "P", "s", "P", "t")),
    ("add_relationships with stub endpoints", lambda g: g.add_relationships(
        pd.DataFrame({"s": [1], "t": [99]}), "K", "P", "s", "P", "t")),
    ("define_schema", lambda g: g.define_schema({"nodes": {"P": {}}})),
    ("cypher", lambda g: g.cypher("CREATE (:P {id: 7})")),
]


@pytest.mark.parametrize("write", [w[1] for w in WRITES], ids=[w[0] for w in WRITES])
@pytest.mark.filterwarnings("ignore:.*stub node")
def test_one_write_is_one_version_step(g, write):
    before = version(g)
    write(g)
    assert version(g) == before + 1
