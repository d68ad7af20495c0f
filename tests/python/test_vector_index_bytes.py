"""A graph with a vector index saves as the same bytes every time: the index is built in an order
that the threads building it do not change, in one process and across pool widths."""
import ast
import json
import os
import pathlib
import random
import shutil
import subprocess
import sys
import textwrap

import pytest

import tovlex

# 2,000 nodes: enough that the later batches of the build are handed to the thread pool (the
# first slots are linked one by one on the calling thread, where no timing can reorder them).
BUILD = textwrap.dedent("""
    import hashlib, math, random
    import tovlex

    def digests(n=2000):
        rng = random.Random(7)
        g = tovlex.KnowledgeGraph()
        g.cypher("UNWIND range(0, $n - 1) AS i CREATE (:Doc {id: i, text: 't'})", params={"n": n})
        g.cypher("UNWIND range(0, $n - 1) AS i UNWIND [i + 1, i + 7] AS j "
                 "MATCH (a:Doc {id: i}), (b:Doc {id: j}) CREATE (a)-[:CITES {note: 'n'}]->(b)",
                 params={"n": n})
        g.set_node_embeddings("Doc", "text",
                              {i: [rng.gauss(0, 1) for _ in range(16)] for i in range(n)})
        pairs = [(r["a"], r["b"]) for r in
                 g.cypher("MATCH (a:Doc)-[:CITES]->(b:Doc) RETURN a.id AS a, b.id AS b").to_list()]
        g.set_relationship_embeddings("CITES", "note",
                                      {p: [rng.gauss(0, 1) for _ in range(8)] for p in pairs})
        g.build_node_vector_index("Doc", "text", m=8, ef_construction=64)
        g.build_relationship_vector_index("CITES", "note", m=8, ef_construction=64)
        hits = [r["id"] for r in g.node_vector_search("text", [0.1] * 16, top_k=5)]
        return ([hashlib.sha256(g.to_bytes()).hexdigest() for _ in range(3)], hits)
""")


def run_with_threads(threads):
    env = dict(os.environ, TOVLEX_QUERY_THREADS=str(threads))
    done = subprocess.run(
        [sys.executable, "-c", BUILD + "\nprint(repr(digests()))\n"], env=env,
        capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return ast.literal_eval(done.stdout.strip())


@pytest.fixture(scope="module")
def one_thread():
    return run_with_threads(1)


@pytest.mark.parametrize("threads", [2, 4, 8])
def test_the_same_graph_saves_as_the_same_bytes_whatever_the_threads(one_thread, threads):
    saved, hits = run_with_threads(threads)
    assert len(set(saved)) == 1
    assert len(hits) == 5
    assert (saved, hits) == one_thread


def test_two_builds_in_one_process_give_the_same_bytes():
    space = {}
    exec(BUILD, space)
    first, _ = space["digests"]()
    second, _ = space["digests"]()
    assert first == second
    assert len(set(first)) == 1


@pytest.mark.parametrize("metric", ["cosine", "euclidean"])
def test_the_built_index_finds_the_true_nearest(metric):
    # Tight groups of eight far apart, each group on consecutive slots, so the later batches of
    # the build hold whole groups: a slot's nearest are then in its own batch, which the links
    # made before the batch do not reach.
    np = pytest.importorskip("numpy")
    import tovlex

    rng = np.random.default_rng(5)
    groups, size, dim = 400, 8, 24
    centres = rng.standard_normal((groups, dim))
    data = (np.repeat(centres, size, axis=0)
            + 0.02 * rng.standard_normal((groups * size, dim))).astype(np.float32)
    asked = rng.choice(groups, size=60, replace=False)
    queries = (centres[asked] + 0.02 * rng.standard_normal((len(asked), dim))).astype(np.float32)
    n = len(data)
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, $n - 1) AS i CREATE (:Doc {id: i, vec: 'v'})", params={"n": n})
    g.set_node_embeddings("Doc", "vec", {i: data[i] for i in range(n)})
    g.build_node_vector_index("Doc", "vec", m=8, ef_construction=64, metric=metric)
    if metric == "cosine":
        unit = data / np.linalg.norm(data, axis=1, keepdims=True)
        order = np.argsort(-(queries @ unit.T), axis=1)
    else:
        order = np.argsort(((queries[:, None, :] - data[None, :, :]) ** 2).sum(axis=2), axis=1)
    hits = 0
    for q, row in zip(queries, order):
        found = {r["id"] for r in g.node_vector_search("vec", q, top_k=size, returning=[])}
        hits += len(found & set(row[:size].tolist()))
    # The exact nearest of each query, all but a few (a build whose batches do not meet their own
    # slots misses one in twenty).
    assert hits / (len(queries) * size) >= 0.98


SAVED = pathlib.Path(__file__).parent / "saved"


def saved_queries(dim, count, seed):
    rng = random.Random(seed)
    return [[rng.gauss(0, 1) for _ in range(dim)] for _ in range(count)]


@pytest.mark.parametrize("opener", ["load", "open"])
def test_a_file_saved_by_an_earlier_build_answers_as_it_did(tmp_path, opener):
    # Saved with a small ef_search, so the answers follow the saved links: an index built again
    # from the vectors, or linked otherwise, answers some of the queries differently.
    path = tmp_path / "vector_indexes.tvx"
    shutil.copyfile(SAVED / "vector_indexes.tvx", path)
    want = json.loads((SAVED / "vector_index_answers.json").read_text())
    g = getattr(tovlex, opener)(str(path))
    assert g.has_node_vector_index("Doc", "text")
    assert g.has_node_vector_index("Doc", "title")
    got = {}
    for column, dim, seed in (("text", 16, 11), ("title", 12, 12)):
        got[column] = [[[r["id"], r["score"]] for r in
                        g.node_vector_search(column, q, top_k=5, returning=[])]
                       for q in saved_queries(dim, 40, seed)]
    got["note"] = [[[r["source"], r["target"], r["score"]] for r in
                    g.relationship_vector_search("note", q, top_k=5)]
                   for q in saved_queries(8, 40, 13)]
    for column in want:
        assert [[hit[:-1] for hit in row] for row in got[column]] == \
            [[hit[:-1] for hit in row] for row in want[column]], column
        assert [hit[-1] for row in got[column] for hit in row] == \
            pytest.approx([hit[-1] for row in want[column] for hit in row], rel=1e-6), column
    exact = [[r["id"] for r in g.node_vector_search("text", q, top_k=5, returning=[], exact=True)]
             for q in saved_queries(16, 40, 11)]
    # The saved index answers approximately: some of its answers are not the exact ones.
    assert exact != [[hit[0] for hit in row] for row in want["text"]]
    if opener == "open":
        g.close()
