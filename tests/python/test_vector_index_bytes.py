"""A graph with a vector index saves as the same bytes every time: the index is built in an order
that the threads building it do not change, in one process and across pool widths."""
import ast
import os
import subprocess
import sys
import textwrap

import tovlex

BUILD = textwrap.dedent("""
    import hashlib, math, random
    import tovlex

    def digests():
        rng = random.Random(7)
        g = tovlex.KnowledgeGraph()
        g.cypher("UNWIND range(0, 299) AS i CREATE (:Doc {id: i, text: 't'})")
        g.cypher("MATCH (a:Doc), (b:Doc) WHERE b.id = a.id + 1 OR b.id = a.id + 7 "
                 "CREATE (a)-[:CITES {note: 'n'}]->(b)")
        g.set_node_embeddings("Doc", "text",
                              {i: [rng.gauss(0, 1) for _ in range(16)] for i in range(300)})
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


def test_the_same_graph_saves_as_the_same_bytes_whatever_the_threads():
    seen = {threads: run_with_threads(threads) for threads in (1, 4)}
    for threads, (saved, hits) in seen.items():
        assert len(set(saved)) == 1, threads
        assert len(hits) == 5
    assert seen[1] == seen[4]


def test_two_builds_in_one_process_give_the_same_bytes():
    space = {}
    exec(BUILD, space)
    first, _ = space["digests"]()
    second, _ = space["digests"]()
    assert first == second
