"""Louvain, Leiden and label propagation give the same answer on a memory, a mapped and a disk
graph of the same content: the mapped and disk roads gather their rows from storage, the memory
road from one walk over the relationships, and both must merge parallel relationships and
self-loops and sum weights alike."""

import tempfile
import warnings

import numpy as np
import pandas as pd
import pytest

import tovlex

STORAGES = ["memory", "mapped", "disk"]


def graph(storage):
    """400 nodes in rings of near neighbours with random chords, of weights 0.5 to 2, type E.
    Among the last 100 nodes only, relationships of type F run beside some of those of E (in
    either direction) and loop on some nodes: the rows read first weigh 1 each without a weight
    property, the later ones merge parallel relationships and self-loops."""
    n = 400
    rng = np.random.default_rng(17)
    a = rng.integers(0, n, 1600)
    near = rng.random(1600) < 0.8
    b = np.where(near, (a + rng.integers(1, 7, 1600)) % n, rng.integers(0, n, 1600))
    w = rng.integers(1, 5, 1600).astype(float) / 2
    e = pd.DataFrame({"a": a, "b": b, "w": w})
    e = e[e.a != e.b]
    late = e[(e.a >= 300) & (e.b >= 300)]
    loops = np.arange(300, n, 7)
    f = pd.concat([late[::2], late[1::2].rename(columns={"a": "b", "b": "a"}),
                   pd.DataFrame({"a": loops, "b": loops, "w": 1.5})])
    g = (tovlex.KnowledgeGraph() if storage == "memory" else
         tovlex.KnowledgeGraph(storage=storage, path=tempfile.mkdtemp() + "/g"))
    g.add_nodes(pd.DataFrame({"id": np.arange(n)}), "N", "id")
    with warnings.catch_warnings():
        # Rows that repeat a pair of one type merge into one relationship, on every storage.
        warnings.simplefilter("ignore")
        g.add_relationships(e, "E", "N", "a", "N", "b")
        g.add_relationships(f, "F", "N", "a", "N", "b")
    return g


def answers(g):
    out = {}
    for weight in (None, "w"):
        for types in (None, ["E"]):
            r = g.louvain_communities(weight_property=weight, connection_types=types)
            out["louvain", weight, str(types)] = r
        arg = "{weight_property: 'w'}" if weight else ""
        for name in ("louvain", "leiden"):
            out[name, weight] = g.cypher(
                f"CALL {name}({arg}) YIELD node, community, level "
                "RETURN node.id AS id, community, level ORDER BY level, id").to_list()
    out["label_propagation"] = g.label_propagation()
    out["label_propagation E"] = g.label_propagation(connection_types=["E"])
    return out


@pytest.fixture(scope="module")
def memory_answers():
    return answers(graph("memory"))


@pytest.mark.parametrize("storage", STORAGES[1:])
def test_mapped_and_disk_graphs_give_the_memory_graphs_communities(storage, memory_answers):
    got = answers(graph(storage))
    assert got.keys() == memory_answers.keys()
    for key, want in memory_answers.items():
        assert got[key] == want, key
    # The graph has communities to find, so equal answers say something.
    assert memory_answers["louvain", "w", "None"]["modularity"] > 0.3
    assert 1 < memory_answers["louvain", "w", "None"]["num_communities"] < 100
