"""A delete that takes a vector out of a store drops the store's HNSW index (its slots are
renumbered): the statement's warnings name the index and the call that builds it again, on every
storage and through the command line and the MCP server; a delete that leaves the indexed stores
alone says nothing and keeps them."""

import subprocess
import sys
import warnings

import pandas as pd
import pytest

import tovlex
from mcp_calls import call_tools

NODE_WARNING = (
    "A delete dropped the HNSW vector index of the 'text' embeddings of node type 'Doc' (taking a "
    "vector out renumbers the store, which the index cannot follow): vector searches of that "
    "store now scan every vector exactly. Rebuild it with build_node_vector_index('Doc', 'text'), "
    "or in Cypher with CALL db.node_embeddings.build_index({type: 'Doc', text_column: 'text'}).")
RELATIONSHIP_WARNING = (
    "A delete dropped the HNSW vector index of the 'w' embeddings of relationship type 'K' "
    "(taking a vector out renumbers the store, which the index cannot follow): vector searches "
    "of that store now scan every vector exactly. Rebuild it with "
    "build_relationship_vector_index('K', 'w'), or in Cypher with CALL "
    "db.relationship_embeddings.build_index({type: 'K', text_column: 'w'}).")


def indexed_graph(storage, tmp_path):
    if storage == "memory":
        g = tovlex.KnowledgeGraph()
    elif storage == "mapped":
        g = tovlex.KnowledgeGraph(storage="mapped")
    else:
        g = tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "d"))
    g.cypher("UNWIND range(1, 6) AS i CREATE (:Doc {id: i, text: 't' + i}), (:Other {id: i})")
    g.cypher("MATCH (a:Doc), (b:Doc {id: a.id + 1}) CREATE (a)-[:K {w: a.id}]->(b)")
    g.set_node_embeddings("Doc", "text", {i: [float(i), 1.0, 0.5] for i in range(1, 6)})
    g.set_relationship_embeddings("K", "w", {(i, i + 1): [float(i), 1.0] for i in range(1, 5)})
    g.build_node_vector_index("Doc", "text")
    g.build_relationship_vector_index("K", "w")
    return g


def indexes(g):
    return (g.has_node_vector_index("Doc", "text"),
            g.has_relationship_vector_index("K", "w"))


# (statement, the warnings it gives, the indexes left)
DELETES = [
    ("MATCH (d:Doc {id: 1}) DETACH DELETE d", [NODE_WARNING, RELATIONSHIP_WARNING],
     (False, False)),
    ("MATCH (:Doc {id: 4})-[r:K]->() DELETE r", [RELATIONSHIP_WARNING], (True, False)),
    ("MATCH (o:Other) DELETE o", [], (True, True)),
    # Doc 6 and its relationship from Doc 5 have no vector: their stores keep their indexes.
    ("MATCH (d:Doc {id: 6}) DETACH DELETE d", [], (True, True)),
    ("MATCH (d:Doc) WHERE d.id < 3 DETACH DELETE d", [NODE_WARNING, RELATIONSHIP_WARNING],
     (False, False)),
]


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
@pytest.mark.parametrize("statement, warned, left", DELETES)
def test_a_delete_names_each_index_it_dropped(storage, tmp_path, statement, warned, left):
    g = indexed_graph(storage, tmp_path)
    result = g.cypher(statement)
    assert result.diagnostics["warnings"] == warned
    assert indexes(g) == left
    # The call the warning names brings the index back.
    g.build_node_vector_index("Doc", "text")
    g.build_relationship_vector_index("K", "w")
    assert indexes(g) == (True, True)


def test_a_failed_delete_keeps_the_index_and_warns_of_nothing(tmp_path):
    g = indexed_graph("memory", tmp_path)
    with pytest.raises(tovlex.CypherExecutionError):
        g.cypher("MATCH (d:Doc {id: 1}) DETACH DELETE d WITH 1 AS x RETURN 1 / 0")
    assert indexes(g) == (True, True)


@pytest.fixture
def saved(tmp_path):
    path = tmp_path / "g.tvx"
    indexed_graph("memory", tmp_path).save(str(path))
    return path


def test_the_command_line_names_the_dropped_index(saved):
    out = subprocess.run([sys.executable, "-m", "tovlex", "write", str(saved),
                          "MATCH (d:Doc {id: 1}) DETACH DELETE d", "--save"],
                         capture_output=True, text=True, timeout=60, cwd=saved.parent)
    assert out.returncode == 0, out.stderr
    assert NODE_WARNING in out.stdout + out.stderr
    assert not tovlex.load(str(saved)).has_node_vector_index("Doc", "text")


def test_mcp_cypher_query_names_the_dropped_index(saved):
    [(text, is_error)] = call_tools(saved.parent, ["--graph", str(saved), "--writable"], [
        ("cypher_query", {"query": "MATCH (d:Doc {id: 1}) DETACH DELETE d"})])
    assert not is_error
    assert NODE_WARNING in text


def test_purging_provisional_nodes_names_the_dropped_index():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Doc {id: 1}), (:Ref {id: 9, text: 'kept'})")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the stub Ref of the missing endpoint is announced
        g.add_relationships(pd.DataFrame({"src": [1], "dst": [8]}), "CITES", "Doc", "src", "Ref",
                            "dst")
    g.set_node_embeddings("Ref", "text", {8: [1.0, 0.0], 9: [0.0, 1.0]})
    g.build_node_vector_index("Ref", "text")
    with pytest.warns(UserWarning) as caught:
        assert g.purge_provisional()["nodes_purged"] == 1
    assert [str(w.message) for w in caught] == [
        NODE_WARNING.replace("'Doc'", "'Ref'")]
    assert not g.has_node_vector_index("Ref", "text")
