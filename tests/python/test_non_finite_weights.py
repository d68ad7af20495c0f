"""Relationship weights that are no finite number: the algorithms that read a weight leave such a
relationship out, as if it were not there, and say so on every road."""

import subprocess
import sys
import warnings

import pytest

import tovlex
from console_scripts import installed_console_script
from mcp_calls import call_tools

BAD = {"nan": float("nan"), "inf": float("inf"), "minus_inf": float("-inf")}


def clique_edges():
    edges = []
    for group in (range(0, 5), range(5, 10)):
        edges += [[i, j, 1.0] for i in group for j in group if i < j]
    return edges + [[4, 5, 0.1]]


def two_cliques(storage, tmp_path, extra):
    """Two 5-cliques of weight 1.0 joined by one 0.1 relationship, plus the `extra` ones."""
    g = (tovlex.KnowledgeGraph() if storage == "memory"
         else tovlex.KnowledgeGraph(storage=storage, path=str(tmp_path / "g")))
    g.cypher("UNWIND range(0, 9) AS i CREATE (:N {id: i})")
    g.cypher("UNWIND $e AS e MATCH (a:N {id: e[0]}), (b:N {id: e[1]}) "
             "CREATE (a)-[:E {w: e[2]}]->(b)", params={"e": clique_edges() + extra})
    return g


def left_out(name, count=1):
    return (f'{name}() left out {count} relationship{"" if count == 1 else "s"} whose "w" '
            f'{"is" if count == 1 else "are"} NaN or infinite, as if the relationship were not there')


@pytest.fixture(scope="module")
def want_modularity(tmp_path_factory):
    return two_cliques("memory", tmp_path_factory.mktemp("clean"), []).louvain_communities(
        weight_property="w")["modularity"]


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
@pytest.mark.parametrize("bad", list(BAD))
def test_louvain_and_leiden_leave_the_relationship_out_and_say_so(tmp_path, storage, bad,
                                                                  want_modularity):
    g = two_cliques(storage, tmp_path, [[0, 9, BAD[bad]]])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = g.louvain_communities(weight_property="w")
    assert r["num_communities"] == 2
    assert r["modularity"] == pytest.approx(want_modularity)
    assert r["modularity"] == pytest.approx(0.495, abs=1e-3)
    assert [str(w.message) for w in caught] == [left_out("louvain_communities")]
    for name in ("louvain", "leiden"):
        result = g.cypher(f"CALL {name}({{weight_property: 'w'}}) YIELD node, community "
                          "RETURN count(DISTINCT community) AS c")
        assert result.to_list() == [{"c": 2}]
        assert result.warnings == [left_out(name)]


def test_the_count_covers_every_such_relationship_and_a_clean_run_says_nothing(tmp_path):
    g = two_cliques("memory", tmp_path, [[0, 9, float("nan")], [1, 8, float("inf")]])
    result = g.cypher("CALL leiden({weight_property: 'w'}) YIELD node, community "
                      "RETURN count(DISTINCT community) AS c")
    assert result.to_list() == [{"c": 2}] and result.warnings == [left_out("leiden", 2)]
    # Without a weight every relationship weighs 1.0, whatever its property holds.
    plain = g.cypher("CALL louvain() YIELD node, community RETURN count(DISTINCT community) AS c")
    assert plain.warnings == []
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        g.louvain_communities()


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
@pytest.mark.parametrize("bad", list(BAD))
def test_a_weighted_path_goes_around_the_relationship_and_says_so(tmp_path, storage, bad):
    # 0 -> 9 directly would be the lightest way if its weight counted as anything.
    g = two_cliques(storage, tmp_path, [[0, 9, BAD[bad]]])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        path = g.shortest_path("N", 0, "N", 9, weight_property="w")
        cost = g.shortest_path_length("N", 0, "N", 9, weight_property="w")
    assert path["weight"] == pytest.approx(2.1) and cost == pytest.approx(2.1)
    assert len(path["path"]) == 4
    assert [str(w.message) for w in caught] == [left_out("shortest_path"),
                                                left_out("shortest_path_length")]


def test_tovlex_query_and_the_mcp_server_carry_the_warning(tmp_path):
    two_cliques("memory", tmp_path, [[0, 9, float("nan")]]).save(str(tmp_path / "g.tvx"))
    query = ("CALL louvain({weight_property: 'w'}) YIELD node, community "
             "RETURN count(DISTINCT community) AS c")
    run = subprocess.run([installed_console_script("tovlex"), "query", str(tmp_path / "g.tvx"),
                          query], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["c", "-", "2", "(1", "row)"]
    assert left_out("louvain") in run.stderr
    [(text, is_error)] = call_tools(tmp_path, ["--graph", str(tmp_path / "g.tvx")],
                                    [("cypher_query", {"query": query})])
    assert not is_error
    assert text.startswith("1 row(s):\nc\n2\n")
    assert f"warnings:\n  - {left_out('louvain')}" in text
