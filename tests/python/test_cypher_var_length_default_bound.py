"""A variable-length relationship written without an upper bound walks at most 10 hops. When that
bound cut a walk that could go on (one more relationship of the hop, not yet used by the path),
the answer says so in its warnings, naming the bound and the `*..N` form that lifts it; a walk
the graph itself ends at the bound, or a bound that is written, gives no warning.

Memory, mapped and disk graphs; the default plan, parallel=True and disable_optimizer=True; and
the MCP server's `cypher_query` and `tovlex write --save`.
"""
import subprocess

import pytest

import tovlex
from console_scripts import installed_console_script
from exact_rows import graphs_on_every_storage
from mcp_calls import call_tools

PLANS = {"default": {}, "parallel": {"parallel": True}, "plain": {"disable_optimizer": True}}

WARNING = ("A variable-length relationship written without an upper bound stops at 10 hops, and a "
           "path went on past 10 hops: the answer leaves the longer paths out. Write the upper "
           "bound you need, as in `*..N` with N above 10, to follow them.")

# A chain of C nodes 0 -> 1 -> ... -> 14, and a ring of K nodes 0 -> 1 -> 2 -> 0.
BUILD = ["UNWIND range(0, 14) AS i CREATE (:C {id: i})",
         "MATCH (a:C), (b:C) WHERE b.id = a.id + 1 CREATE (a)-[:R]->(b)",
         "UNWIND range(0, 2) AS i CREATE (:K {id: i})",
         "MATCH (a:K), (b:K) WHERE b.id = (a.id + 1) % 3 CREATE (a)-[:R]->(b)"]


def build(g):
    for statement in BUILD:
        g.cypher(statement)
    return g


g = graphs_on_every_storage(build)


@pytest.fixture(params=list(PLANS))
def plan(request):
    return PLANS[request.param]


# (query, rows, whether the bound cut a walk)
CASES = [
    pytest.param("MATCH (a:C {id: 0})-[:R*]->(b) RETURN count(b) AS c", [{"c": 10}], True, id="count"),
    pytest.param("MATCH (a:C {id: 0})-[:R*]->(b) RETURN count(DISTINCT b) AS c", [{"c": 10}], True,
                 id="distinct"),
    pytest.param("MATCH (a:C {id: 0})-[:R*2..]->(b) RETURN count(b) AS c", [{"c": 9}], True, id="from-two"),
    pytest.param("MATCH p = (a:C {id: 0})-[:R*]->(b) RETURN max(length(p)) AS c", [{"c": 10}], True,
                 id="path"),
    pytest.param("MATCH (a:C {id: 0})-[:R*]->(b) RETURN b.id AS b ORDER BY b DESC LIMIT 1", [{"b": 10}],
                 True, id="rows"),
    pytest.param("MATCH (a:C) WHERE a.id = 0 AND EXISTS { (a)-[:R*]->(:C {id: 12}) } RETURN a.id AS a",
                 [], True, id="exists"),
    pytest.param("MATCH (a:C {id: 0})-[:R*..20]->(b) RETURN count(b) AS c", [{"c": 14}], False,
                 id="bound-written"),
    pytest.param("MATCH (a:C {id: 4})-[:R*]->(b) RETURN count(b) AS c", [{"c": 10}], False,
                 id="chain-ends-at-the-bound"),
    pytest.param("MATCH (a:K {id: 0})-[:R*]->(b) RETURN count(b) AS c", [{"c": 3}], False, id="ring"),
]


@pytest.mark.parametrize("query, rows, cut", CASES)
def test_the_default_bound_warns_when_it_cut_a_walk(g, plan, query, rows, cut):
    result = g.cypher(query, **plan)
    assert result.to_list() == rows
    assert (WARNING in result.warnings) == cut, result.warnings


def test_a_write_after_a_cut_walk_carries_the_warning(tmp_path):
    g = build(tovlex.KnowledgeGraph())
    result = g.cypher("MATCH (a:C {id: 0})-[:R*]->(b) SET b.seen = true")
    assert WARNING in result.warnings
    assert g.cypher("MATCH (b:C) WHERE b.seen RETURN count(b) AS c").to_list() == [{"c": 10}]


def saved_graph(tmp_path):
    path = tmp_path / "g.tvx"
    build(tovlex.KnowledgeGraph()).save(str(path))
    return path


def test_tovlex_write_prints_the_warning_of_a_cut_walk(tmp_path):
    path = saved_graph(tmp_path)
    run = subprocess.run([installed_console_script("tovlex"), "write", str(path),
                          "MATCH (a:C {id: 0})-[:R*]->(b) SET b.seen = true", "--save"],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert WARNING in run.stdout + run.stderr
    assert tovlex.load(str(path)).cypher("MATCH (b:C) WHERE b.seen RETURN count(b) AS c").to_list() == [
        {"c": 10}]


def test_the_mcp_cypher_query_gives_the_warning_of_a_cut_walk(tmp_path):
    path = saved_graph(tmp_path)
    answers = call_tools(tmp_path, ["--graph", str(path)], [
        ("cypher_query", {"query": "MATCH (a:C {id: 0})-[:R*]->(b) RETURN count(b) AS c"}),
        ("cypher_query", {"query": "MATCH (a:C {id: 0})-[:R*..20]->(b) RETURN count(b) AS c"}),
    ])
    assert not any(failed for _, failed in answers), answers
    assert WARNING in answers[0][0], answers[0][0]
    assert WARNING not in answers[1][0], answers[1][0]
