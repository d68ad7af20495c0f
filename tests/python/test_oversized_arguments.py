"""Huge timeouts and sizes are user values, never internal failures: HNSW settings past their range
are refused with a ValueError (Python) or a Cypher error (the procedures) naming the setting and
its range, and a timeout past the clock's range is no deadline, through Python, the command line
and the MCP server."""
import subprocess
import sys

import pytest

import tovlex
from mcp_calls import call_tools

BIG = [2 ** 53, 2 ** 62, 2 ** 63 - 1, 2 ** 63, 2 ** 64 - 1]


def graph():
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 6) AS i CREATE (:P {id: i, name: 'p' + toString(i), "
             "body: 'alpha ' + toString(i)})")
    g.cypher("MATCH (a:P), (b:P) WHERE a.id + 1 = b.id CREATE (a)-[:K {note: 'n'}]->(b)")
    g.set_node_embeddings("P", "body", {i: [float(i), 1.0] for i in range(1, 7)})
    g.set_relationship_embeddings("K", "note", {("P", i, "P", i + 1): [1.0, float(i)]
                                                for i in range(1, 6)})
    return g


@pytest.mark.parametrize("setting, value, message", [
    ("m", 2 ** 62, "HNSW option 'm' must be between 2 and 1024 (got 4611686018427387904)."),
    ("m", 1025, "HNSW option 'm' must be between 2 and 1024 (got 1025)."),
    ("ef_construction", 2 ** 62,
     "HNSW option 'ef_construction' must be between 1 and 1000000 (got 4611686018427387904)."),
])
def test_hnsw_settings_past_their_range_are_refused(setting, value, message):
    g = graph()
    for build in (g.build_node_vector_index, g.build_relationship_vector_index):
        with pytest.raises(ValueError) as raised:
            build("P" if build == g.build_node_vector_index else "K",
                  "body" if build == g.build_node_vector_index else "note", **{setting: value})
        assert str(raised.value) == message
    assert not g.has_node_vector_index("P", "body")
    for proc, t, col in [("db.node_embeddings", "P", "body"),
                         ("db.relationship_embeddings", "K", "note")]:
        with pytest.raises(tovlex.CypherError) as raised:
            g.cypher(f"CALL {proc}.build_index({{type: '{t}', text_column: '{col}', "
                     f"{setting}: $v}}) YIELD indexed RETURN indexed", params={"v": value})
        assert message in str(raised.value)
    # the edges of the range build
    assert g.build_node_vector_index("P", "body", m=1024, ef_construction=1000000)["m"] == 1024


@pytest.mark.parametrize("value", BIG)
def test_a_timeout_past_the_clock_is_no_deadline(value):
    g = graph()
    count = "MATCH (n) RETURN count(*) AS c"
    assert g.cypher(count, timeout_ms=value).to_list() == [{"c": 6}]
    assert g.freeze().cypher(count, timeout_ms=value).to_list() == [{"c": 6}]
    assert g.begin(timeout_ms=value).cypher(count).to_list() == [{"c": 6}]
    assert g.begin_read(timeout_ms=value).cypher(count).to_list() == [{"c": 6}]
    assert g.begin().cypher(count, timeout_ms=value).to_list() == [{"c": 6}]
    g.set_default_timeout(value)
    assert g.cypher(count).to_list() == [{"c": 6}]
    assert len(g.pagerank(timeout_ms=value, top_k=value)) == 6
    assert g.shortest_path_length("P", 1, "P", 4, timeout_ms=value) == 3
    assert len(g.all_paths("P", 1, "P", 4, max_hops=value, max_results=value,
                           timeout_ms=value)) == 1
    assert len(g.vector_search("body", [1.0, 0.0], top_k=value)) == 6


def test_the_command_line_takes_a_timeout_past_the_clock(tmp_path):
    path = tmp_path / "g.tvx"
    graph().save(str(path))
    run = subprocess.run([sys.executable, "-m", "tovlex", "query", str(path),
                          "MATCH (n:P) RETURN count(*) AS c", "--timeout-ms", str(2 ** 64 - 1)],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert "6" in run.stdout


def test_the_mcp_query_tool_takes_a_timeout_past_the_clock(tmp_path):
    path = tmp_path / "g.tvx"
    graph().save(str(path))
    answers = call_tools(tmp_path, ["--graph", str(path)], [
        ("cypher_query", {"query": "MATCH (n:P) RETURN count(*) AS c", "timeout_ms": v})
        for v in (2 ** 53, 2 ** 63 - 1)])
    for text, is_error in answers:
        assert not is_error, text
        assert "6" in text
