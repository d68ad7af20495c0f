"""Weights far from 1: communities, modularity and lightest paths do not change when every weight
is multiplied by one positive number, so weights anywhere in the finite range give the answer of
the same weights scaled to ordinary sizes. Weights that are no number, or missing, are named."""

import warnings

import pytest

import tovlex

STORAGES = ["memory", "mapped", "disk"]


def clique_edges(scale):
    edges = []
    for group in (range(0, 5), range(5, 10)):
        edges += [[i, j, 1.0 * scale] for i in group for j in group if i < j]
    return edges + [[4, 5, 0.1 * scale]]


def make_graph(storage, tmp_path, edges):
    g = (tovlex.KnowledgeGraph() if storage == "memory"
         else tovlex.KnowledgeGraph(storage=storage, path=str(tmp_path / "g")))
    g.cypher("UNWIND range(0, 9) AS i CREATE (:N {id: i})")
    g.cypher("UNWIND $e AS e MATCH (a:N {id: e[0]}), (b:N {id: e[1]}) "
             "CREATE (a)-[:E {w: e[2]}]->(b)", params={"e": edges})
    return g


def communities(g):
    """(Python Louvain's groups and modularity, Cypher Louvain's and Leiden's groups)."""
    r = g.louvain_communities(weight_property="w")
    groups = sorted(sorted(m["id"] for m in members) for members in r["communities"].values())
    by_name = {}
    for name in ("louvain", "leiden"):
        rows = g.cypher(f"CALL {name}({{weight_property: 'w'}}) YIELD node, community "
                        "RETURN community, collect(node.id) AS ids").to_list()
        by_name[name] = sorted(sorted(row["ids"]) for row in rows)
    return groups, r["modularity"], by_name


TWO = [[0, 1, 2, 3, 4], [5, 6, 7, 8, 9]]


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("scale", [1.0, 1e160, 1e200, 1e307 / 2, 1e-160, 1e-300, 5e-320])
def test_two_cliques_stay_two_communities_at_any_scale(tmp_path, storage, scale):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        groups, modularity, by_name = communities(make_graph(storage, tmp_path,
                                                             clique_edges(scale)))
    assert groups == TWO
    assert modularity == pytest.approx(0.495, abs=1e-3)
    assert by_name == {"louvain": TWO, "leiden": TWO}


@pytest.mark.parametrize("storage", STORAGES)
def test_one_huge_weight_beside_ordinary_ones_keeps_a_finite_modularity(tmp_path, storage):
    # The huge relationship ties 0 and 9 together far more strongly than anything else: they
    # share a community, and the modularity of the answer is a number.
    g = make_graph(storage, tmp_path, clique_edges(1.0) + [[0, 9, 1e308]])
    groups, modularity, by_name = communities(g)
    assert modularity == modularity and -0.5 <= modularity <= 1.0
    assert any(0 in group and 9 in group for group in groups)
    for name in ("louvain", "leiden"):
        assert any(0 in group and 9 in group for group in by_name[name])


@pytest.mark.parametrize("storage", STORAGES)
def test_the_lightest_path_is_found_when_costs_pass_the_largest_double(tmp_path, storage):
    # 0 -> 1 -> 2 costs 2e308 (past the doubles), 0 -> 3 -> 4 -> 2 costs 3e307: the second is the
    # lighter one.
    g = tovlex.KnowledgeGraph() if storage == "memory" else tovlex.KnowledgeGraph(
        storage=storage, path=str(tmp_path / "g"))
    g.cypher("UNWIND range(0, 4) AS i CREATE (:N {id: i})")
    g.cypher("UNWIND $e AS e MATCH (a:N {id: e[0]}), (b:N {id: e[1]}) "
             "CREATE (a)-[:E {w: e[2]}]->(b)",
             params={"e": [[0, 1, 1e308], [1, 2, 1e308], [0, 3, 1e307], [3, 4, 1e307],
                           [4, 2, 1e307]]})
    with warnings.catch_warnings():
        # Every weight is a usable number: nothing to say.
        warnings.simplefilter("error")
        path = g.shortest_path("N", 0, "N", 2, weight_property="w")
        cost = g.shortest_path_length("N", 0, "N", 2, weight_property="w")
    assert [n["id"] for n in path["path"]] == [0, 3, 4, 2]
    assert path["weight"] == pytest.approx(3e307) and cost == pytest.approx(3e307)


def no_usable(name, count):
    return (f'{name}() read no usable weight in "ww" of {count} relationship'
            f'{"" if count == 1 else "s"} (no such property, or a value that is not a number) '
            f'and took {"it" if count == 1 else "each"} to weigh 1.0')


@pytest.mark.parametrize("storage", STORAGES)
def test_a_weight_property_nothing_has_or_a_text_weight_is_named(tmp_path, storage):
    g = tovlex.KnowledgeGraph() if storage == "memory" else tovlex.KnowledgeGraph(
        storage=storage, path=str(tmp_path / "g"))
    g.cypher("UNWIND range(0, 3) AS i CREATE (:N {id: i})")
    g.cypher("UNWIND $e AS e MATCH (a:N {id: e[0]}), (b:N {id: e[1]}) "
             "CREATE (a)-[:E {ww: e[2]}]->(b)",
             params={"e": [[0, 1, 5.0], [1, 3, 5.0], [0, 2, "x"], [2, 3, 2.0]]})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        # The typo: no relationship has "w", so every one weighs 1.0.
        typo = g.shortest_path("N", 0, "N", 3, weight_property="w")
        text = g.shortest_path_length("N", 0, "N", 3, weight_property="ww")
    assert typo["length"] == 2 and text == pytest.approx(3.0)
    messages = [str(w.message) for w in caught]
    assert len(messages) == 2
    assert messages[0].startswith('shortest_path() read no usable weight in "w" of ')
    assert messages[1] == no_usable("shortest_path_length", 1)


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("direction, defaulted, left_out", [
    # Both ways: 1 -> 2 and 2 -> 1 are met from either end, the self-loops from both of their
    # sides; each still counts once.
    ("any", 3, 2),
    # One way: each is met once, from its source.
    ("outgoing", 3, 2),
])
def test_each_relationship_without_a_usable_weight_counts_once(tmp_path, storage, direction,
                                                               defaulted, left_out):
    g = tovlex.KnowledgeGraph() if storage == "memory" else tovlex.KnowledgeGraph(
        storage=storage, path=str(tmp_path / "g"))
    g.cypher("UNWIND range(0, 3) AS i CREATE (:N {id: i})")
    g.cypher("UNWIND $e AS e MATCH (a:N {id: e[0]}), (b:N {id: e[1]}) "
             "CREATE (a)-[:E {ww: e[2]}]->(b)",
             params={"e": [[0, 1, 1.0], [1, 1, "loop"], [1, 2, "x"], [2, 1, "y"],
                           [1, 2, float("nan")], [2, 2, float("inf")], [2, 3, 1.0]]})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        cost = g.shortest_path_length("N", 0, "N", 3, weight_property="ww",
                                      direction=direction)
    assert cost == pytest.approx(3.0)
    assert [str(w.message) for w in caught] == [
        f'shortest_path_length() left out {left_out} relationships whose "ww" are NaN or '
        "infinite, as if the relationship were not there",
        no_usable("shortest_path_length", defaulted),
    ]


@pytest.fixture(scope="module")
def many_nodes():
    """300,000 nodes with few relationships: the runs end fast and their rows are many."""
    import pandas as pd
    g = tovlex.KnowledgeGraph()
    n = 300_000
    g.add_nodes(pd.DataFrame({"id": range(n)}), "N", "id")
    g.add_relationships(pd.DataFrame({"a": range(0, n, 100), "b": range(1, n, 100)}),
                        "E", "N", "a", "N", "b")
    return g


@pytest.mark.parametrize("call", [
    lambda g, t: g.pagerank(max_iterations=1, timeout_ms=t),
    lambda g, t: g.degree_centrality(timeout_ms=t),
    lambda g, t: g.label_propagation(max_iterations=1, timeout_ms=t),
    lambda g, t: g.louvain_communities(timeout_ms=t),
], ids=["pagerank", "degree_centrality", "label_propagation", "louvain_communities"])
def test_the_deadline_holds_while_the_rows_are_laid_out(many_nodes, call):
    with pytest.raises(tovlex.CypherTimeoutError):
        call(many_nodes, 1)
    # Without a deadline the same call answers every node.
    assert len(call(many_nodes, None)) > 0
