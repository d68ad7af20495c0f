"""A process forked while other threads search and refresh a graph's vector index, score its
text index and fill its caches answers its own statements: every lock those threads may hold
(the index slots, their change sets, the graph's derived caches) is free in the child. Children
are forked with os.fork() and through multiprocessing's fork start method, each watched with a
deadline so that a hang fails the test instead of blocking it."""

import os
import random
import time

import numpy as np
import pytest

import tovlex

from forked_children import fork_and_check, multiprocessing_children_answer, threads_running

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")

DOCS = 6000
VECTORS = 2000
ADDED = 1000
DIM = 32
WORDS = ["sky", "sea", "stone", "leaf", "wind", "fire", "snow", "sand"]
BM25 = "MATCH (d:Doc) WHERE text_bm25(d, 'body', 'sky stone') > 0 RETURN count(d) AS n"
DISTINCT = "MATCH (d:Doc) RETURN count(DISTINCT d.g) AS n"


def vectors(n, seed):
    return np.random.default_rng(seed).standard_normal((n, DIM)).astype(np.float32)


def indexed_graph():
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, $n - 1) AS i CREATE (:Doc {id: i, g: i % 10, "
             "summary: 's', body: $words[i % 8] + ' ' + $words[(i * 3) % 8]})",
             params={"n": DOCS, "words": WORDS})
    base = vectors(VECTORS, 1)
    g.set_node_embeddings("Doc", "summary", {i: base[i] for i in range(VECTORS)})
    g.build_node_vector_index("Doc", "summary")
    g.build_text_index("Doc", "body")
    return g


@pytest.fixture
def busy():
    """Graphs with a vector index and a text index, and a thread per graph that keeps reading
    and changing it until the test ends (a handle takes one writer at a time)."""
    graphs = {"added": indexed_graph(), "searched": indexed_graph(), "text": indexed_graph(),
              "caches": indexed_graph()}
    added = vectors(ADDED, 2)
    queries = vectors(64, 3)
    def add_and_search(i):
        # New vectors leave the index behind, so the next search refreshes it in place.
        g = graphs["added"]
        k = (i * 10) % ADDED
        g.set_node_embeddings("Doc", "summary",
                              {VECTORS + k + j: added[k + j] for j in range(10)})
        g.node_vector_search("summary", queries[i % 64], top_k=5)

    def search(i):
        graphs["searched"].node_vector_search("summary", queries[i % 64], top_k=5)

    def text(i):
        # A changed body leaves the text index behind; the next score refreshes it.
        g = graphs["text"]
        g.cypher("MATCH (d:Doc {id: $id}) SET d.body = $w",
                 params={"id": i % DOCS, "w": WORDS[i % 8]})
        g.cypher(BM25)

    def caches(i):
        # Every write moves the graph's version, so the read fills its caches again.
        g = graphs["caches"]
        g.cypher("MATCH (d:Doc {id: 1}) SET d.w = $i", params={"i": i})
        g.cypher(DISTINCT)

    with threads_running(add_and_search, search, text, caches):
        yield graphs, queries


def child_statements(graphs, queries):
    """0 when the child's searches, writes and the reads after them answer on every graph."""
    for g in graphs.values():
        if len(g.node_vector_search("summary", queries[0], top_k=5)) != 5:
            return 1
        if g.cypher(BM25).scalar() <= 0:
            return 2
        if g.cypher(DISTINCT).scalar() != 10:
            return 3
    g = graphs["added"]
    g.set_node_embeddings("Doc", "summary", {DOCS - 1: queries[1]})
    found = g.node_vector_search("summary", queries[1], top_k=1, returning=[])
    if [r["id"] for r in found] != [DOCS - 1]:
        return 4
    g = graphs["caches"]
    g.cypher("CREATE (:Doc {id: -1, g: 99, summary: 's', body: 'sky'})")
    if g.cypher(DISTINCT).scalar() != 11:
        return 5
    return 0


def test_children_forked_while_indexes_are_searched_and_refreshed_answer(busy):
    graphs, queries = busy
    rng = random.Random(5)
    for _ in range(24):
        time.sleep(rng.random() * 0.01)
        fork_and_check(lambda: child_statements(graphs, queries))
    # The parent saw none of the children's writes.
    assert graphs["caches"].cypher("MATCH (d:Doc {id: -1}) RETURN count(d)").scalar() == 0


def _mp_child(graphs, queries, queue):
    queue.put(child_statements(graphs, queries))


def test_multiprocessing_fork_children_answer_while_indexes_are_searched(busy):
    graphs, queries = busy
    multiprocessing_children_answer(_mp_child, (graphs, queries), 8,
                                    pause=lambda k: time.sleep(0.003 * k))
