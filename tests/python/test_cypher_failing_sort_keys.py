"""A sort key whose evaluation fails fails the statement with the error the same expression gives
in RETURN: with or without LIMIT, in RETURN and WITH, through every top-k road (vector_score,
text_bm25, a node scan, a later key), on every storage, through the command line and the MCP
server's query tool."""
import subprocess
import sys

import pytest

import tovlex
from exact_rows import cypher_failure, graphs_on_every_storage
from mcp_calls import call_tools


def build(g):
    g.cypher("UNWIND range(1, 6) AS i CREATE (:Doc {id: i, body: 'alpha beta ' + toString(i)})")
    g.set_node_embeddings("Doc", "body", {i: [float(i), 1.0, 0.5] for i in range(1, 7)})
    return g


docs = graphs_on_every_storage(build, name="docs")

Q = {"q": [1.0, 0.0, 0.0]}
FAILING = [
    # the store is body_emb: the text column is no store name
    ("RETURN n.id AS id ORDER BY vector_score(n, 'body', $q) DESC LIMIT 3", Q,
     "Did you mean 'body_emb'"),
    ("RETURN n.id AS id ORDER BY vector_score(n, 'body', $q) DESC", Q, "Did you mean 'body_emb'"),
    ("WITH n ORDER BY vector_score(n, 'body', $q) DESC LIMIT 2 RETURN n.id AS id", Q,
     "Did you mean 'body_emb'"),
    ("RETURN n.id AS id ORDER BY vector_score(n, 'nosuch', $q) DESC LIMIT 3", Q,
     "no embedding 'nosuch'"),
    ("RETURN n.id AS id ORDER BY vector_score(n, 'body_emb', $q) DESC LIMIT 3", {"q": [1.0, 0.0]},
     "dimension 2 does not match"),
    ("RETURN n.id AS id ORDER BY text_bm25(n, 'nosuch', 'alpha') DESC", None, "no text index"),
    ("RETURN n.id AS id ORDER BY text_bm25(n, 'nosuch', 'alpha') DESC LIMIT 2", None,
     "no text index"),
    ("RETURN n.id AS id ORDER BY 10 / (n.id - 2)", None, "Integer division by zero"),
    ("RETURN n.id AS id ORDER BY 10 / (n.id - 2) LIMIT 2", None, "Integer division by zero"),
    ("RETURN n.id AS id ORDER BY n.id, 10 / (n.id - 2) LIMIT 2", None, "Integer division by zero"),
    ("RETURN n.id AS id ORDER BY n.id DESC, 10 / (n.id - 2) LIMIT 1", None,
     "Integer division by zero"),
    ("WITH n ORDER BY 10 / (n.id - 2) RETURN n.id AS id", None, "Integer division by zero"),
    ("WITH n ORDER BY 10 / (n.id - 2) LIMIT 2 RETURN n.id AS id", None,
     "Integer division by zero"),
    ("WITH n.id AS id ORDER BY 10 / (id - 2) SKIP 1 LIMIT 2 RETURN id", None,
     "Integer division by zero"),
]


@pytest.mark.parametrize("tail, params, message", FAILING)
@pytest.mark.parametrize("options", [{}, {"disable_optimizer": True}, {"parallel": True}],
                         ids=["optimized", "plain", "parallel"])
def test_a_failing_sort_key_fails_the_statement(docs, tail, params, message, options):
    assert message in cypher_failure(docs, "MATCH (n:Doc) " + tail, params=params, **options)


def test_a_failing_key_over_unwound_rows_fails_too():
    g = tovlex.KnowledgeGraph()
    for tail in ["", " LIMIT 1", " SKIP 1 LIMIT 1"]:
        assert "Integer division by zero" in cypher_failure(
            g, "UNWIND [1, 2, 3] AS x RETURN x ORDER BY 10 / (x - 2)" + tail)
    # the keys of a window are sort keys too
    for window in ["rank() OVER (ORDER BY 10 / (x - 2))",
                   "row_number() OVER (PARTITION BY 10 / (x - 2) ORDER BY x)"]:
        assert "Integer division by zero" in cypher_failure(
            g, f"UNWIND [1, 2, 3] AS x RETURN x, {window} AS r")


@pytest.mark.parametrize("tail", [
    "RETURN n.id AS id ORDER BY vector_score(n, 'body_emb', $q) DESC LIMIT 3",
    "RETURN n.id AS id ORDER BY 10 / (n.id + 1) DESC, n.id LIMIT 3",
])
def test_sort_keys_that_compute_still_sort(docs, tail):
    rows = docs.cypher("MATCH (n:Doc) " + tail, params=Q).to_list()
    assert rows == docs.cypher("MATCH (n:Doc) " + tail, params=Q, disable_optimizer=True).to_list()
    assert [r["id"] for r in rows] in ([6, 5, 4], [1, 2, 3])


def test_the_readme_nearest_neighbour_query_names_the_store_it_makes(tmp_path):
    readme = (__import__("pathlib").Path(__file__).resolve().parents[2] / "README.md").read_text()
    assert "vector_score(n, 'body', $q)" not in readme
    g = build(tovlex.KnowledgeGraph())
    rows = g.cypher("MATCH (n:Doc) RETURN n.id AS id ORDER BY vector_score(n, 'body_emb', $q) "
                    "DESC LIMIT 2", params=Q).to_list()
    assert [r["id"] for r in rows] == [6, 5]


def test_the_command_line_reports_a_failing_sort_key(tmp_path):
    path = tmp_path / "g.tvx"
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 4) AS i CREATE (:Doc {id: i})")
    g.save(str(path))
    run = subprocess.run(
        [sys.executable, "-m", "tovlex", "query", str(path),
         "MATCH (n:Doc) RETURN n.id AS id ORDER BY 10 / (n.id - 2) LIMIT 2"],
        capture_output=True, text=True, timeout=120)
    assert run.returncode != 0
    assert "Integer division by zero" in run.stdout + run.stderr


def test_the_mcp_query_tool_reports_a_failing_sort_key(tmp_path):
    path = tmp_path / "g.tvx"
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 4) AS i CREATE (:Doc {id: i})")
    g.save(str(path))
    [(text, is_error)] = call_tools(tmp_path, ["--graph", str(path)], [
        ("cypher_query", {"query": "MATCH (n:Doc) RETURN n.id AS id ORDER BY 10 / (n.id - 2) LIMIT 2"})])
    assert is_error
    assert "Integer division by zero" in text
