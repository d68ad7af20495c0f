"""A durable graph whose node embedding store was removed or replaced after its vector index was
built reopens after a crash as it was written: a removed store's index record is skipped, a
replaced store keeps its own metric and no index the writes dropped. Each case runs in a child
process that ends with os._exit, then the same steps end with close() for the reference."""

import os
import subprocess
import sys
import textwrap

import pytest

import tovlex

PRELUDE = textwrap.dedent("""
    import os, sys
    import tovlex
    path, ending, other = sys.argv[1], sys.argv[2], sys.argv[3]
    g = tovlex.open(path)
    g.cypher("UNWIND range(0, 9) AS i CREATE (:Doc {id: i, body: 'text ' + toString(i)})")
    g.set_node_embeddings("Doc", "body", {i: [1.0, float(i)] for i in range(10)})
    g.build_node_vector_index("Doc", "body")
""")

EPILOGUE = textwrap.dedent("""
    g.cypher("CREATE (:Doc {id: 100, body: 'late'})")
    g.cypher("MATCH (d:Doc {id: 1}) SET d.seen = true")
    if ending == "crash":
        os._exit(0)
    g.close()
""")

# What each case writes after the index was built.
CASES = {
    "removed": 'g.remove_node_embeddings("Doc", "body")',
    "dropped by procedure": 'g.cypher("CALL db.node_embeddings.drop({type: \'Doc\', text_column: \'body\'})")',
    "removed then other store indexed": (
        'g.remove_node_embeddings("Doc", "body")\n'
        'g.set_node_embeddings("Doc", "title", {i: [float(i), 1.0] for i in range(10)})\n'
        'g.build_node_vector_index("Doc", "title")'),
    "replaced euclidean": (
        'g.set_node_embeddings("Doc", "body", {i: [float(10 - i), 0.5] for i in range(10)}, '
        'metric="euclidean")'),
    "replaced dot product": (
        'g.set_node_embeddings("Doc", "body", {i: [float(10 - i), 0.5] for i in range(10)}, '
        'metric="dot_product")'),
    "dropped then set": (
        'g.remove_node_embeddings("Doc", "body")\n'
        'g.set_node_embeddings("Doc", "body", {i: [float(10 - i), 0.5] for i in range(10)}, '
        'metric="euclidean")'),
    "replaced then indexed again": (
        'g.set_node_embeddings("Doc", "body", {i: [float(10 - i), 0.5] for i in range(10)}, '
        'metric="euclidean")\n'
        'g.build_node_vector_index("Doc", "body")'),
    "imported": (
        'src = tovlex.KnowledgeGraph()\n'
        'src.cypher("UNWIND range(0, 9) AS i CREATE (:Doc {id: i, body: \'x\'})")\n'
        'src.set_node_embeddings("Doc", "body", {i: [float(10 - i), 0.5] for i in range(10)}, '
        'metric="euclidean")\n'
        'src.export_embeddings(other)\n'
        'g.import_embeddings(other)'),
    "copied from": (
        'src = tovlex.KnowledgeGraph()\n'
        'src.cypher("UNWIND range(0, 9) AS i CREATE (:Doc {id: i, body: \'x\'})")\n'
        'src.set_node_embeddings("Doc", "body", {i: [float(10 - i), 0.5] for i in range(10)}, '
        'metric="euclidean")\n'
        'g.copy_embeddings_from(src)'),
}


def run(tmp_path, case, ending):
    path = str(tmp_path / ending / "g.tvx")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    other = str(tmp_path / ending / "vectors.bin")
    script = PRELUDE + CASES[case] + "\n" + EPILOGUE
    done = subprocess.run([sys.executable, "-c", script, path, ending, other],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return path


def state(path):
    g = tovlex.open(path)
    out = {
        "nodes": g.cypher("MATCH (d:Doc) RETURN d.id AS id, d.seen AS seen ORDER BY id").to_list(),
        "stores": {}, "answers": {},
    }
    for column in ("body", "title"):
        info = g.embedding_info("Doc", column)
        out["stores"][column] = None if info is None else (
            info["metric"], g.has_node_vector_index("Doc", column),
            sorted(g.node_embeddings("Doc", column).items()))
        if info is not None:
            hits = g.node_vector_search(column, [10.0, 0.4], top_k=3, returning=[])
            out["answers"][column] = [r["id"] for r in hits]
    g.close()
    return out


@pytest.mark.parametrize("case", list(CASES))
def test_a_crash_after_the_store_changed_reopens_what_was_written(tmp_path, case):
    crashed = state(run(tmp_path, case, "crash"))
    closed = state(run(tmp_path, case, "close"))
    assert crashed == closed
    assert [r["id"] for r in crashed["nodes"]][-1] == 100
    if case.startswith("replaced") or case in ("dropped then set", "imported", "copied from"):
        metric, indexed, _ = crashed["stores"]["body"]
        assert metric in ("euclidean", "dot_product")
        assert indexed is (case == "replaced then indexed again")
    if case.startswith("removed") or case == "dropped by procedure":
        assert crashed["stores"]["body"] is None


RELATIONSHIP_PRELUDE = textwrap.dedent("""
    import os, sys
    import tovlex
    path, ending = sys.argv[1], sys.argv[2]
    g = tovlex.open(path)
    g.cypher("UNWIND range(1, 10) AS i CREATE (:P {id: i})")
    g.cypher("UNWIND range(1, 9) AS i MATCH (a:P {id: i}), (b:P {id: i + 1}) "
             "CREATE (a)-[:K {w: 'x'}]->(b)")
    g.set_relationship_embeddings("K", "w", {(i, i + 1): [1.0, float(i)] for i in range(1, 10)})
    g.build_relationship_vector_index("K", "w")
""")

RELATIONSHIP_CASES = {
    "replaced": (
        'g.set_relationship_embeddings("K", "w", {(i, i + 1): [float(10 - i), 0.5] '
        'for i in range(1, 10)}, metric="euclidean")'),
    "removed": 'g.remove_relationship_embeddings("K", "w")',
    "replaced then indexed again": (
        'g.set_relationship_embeddings("K", "w", {(i, i + 1): [float(10 - i), 0.5] '
        'for i in range(1, 10)}, metric="euclidean")\n'
        'g.build_relationship_vector_index("K", "w")'),
}


def relationship_state(path):
    g = tovlex.open(path)
    info = g.embedding_info("K", "w", entity="relationship")
    out = (g.cypher("MATCH (n) RETURN count(*) AS c").scalar(),
           None if info is None else (info["metric"], info["count"],
                                      g.has_relationship_vector_index("K", "w")))
    g.close()
    return out


@pytest.mark.parametrize("case", list(RELATIONSHIP_CASES))
def test_a_crash_after_a_relationship_store_changed_reopens_what_was_written(tmp_path, case):
    states = {}
    for ending in ("crash", "close"):
        path = str(tmp_path / (ending + ".tvx"))
        script = RELATIONSHIP_PRELUDE + RELATIONSHIP_CASES[case] + "\n" + EPILOGUE
        done = subprocess.run([sys.executable, "-c", script, path, ending],
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        states[ending] = relationship_state(path)
    assert states["crash"] == states["close"]
    assert states["crash"][0] == 11
    if case == "removed":
        assert states["crash"][1] is None
    else:
        assert states["crash"][1] == ("euclidean", 9, case == "replaced then indexed again")
