"""The HNSW indexes of a disk graph's node and relationship embedding stores are saved with each
generation and attached again by the next open: listed, reported and used by searches as before
the save. A damaged index file refuses the open, naming the file."""

import gc
import os

import pytest

import tovlex

N = 200
NODE_TOP_K = ("MATCH (n:P) RETURN n.id AS id, vector_score(n, 'name_emb', $q) AS s "
              "ORDER BY s DESC LIMIT 10")
REL_TOP_K = ("MATCH ()-[r:K]->() RETURN r.w AS w, vector_score(r, 'w_emb', $q) AS s "
             "ORDER BY s DESC LIMIT 10")
QUERY = [0.3, 0.9, 0.1]


def vec(i):
    return [float(i % 7) + 0.5, float(i % 5) - 1.0, 1.0 / (i + 1)]


def indexed_graph(d):
    g = tovlex.open(d, storage="disk")
    g.cypher(f"UNWIND range(1, {N}) AS i CREATE (:P {{id: i, name: 'p' + toString(i)}})")
    g.cypher(f"MATCH (a:P), (b:P) WHERE b.id = a.id % {N} + 1 CREATE (a)-[:K {{w: a.id}}]->(b)")
    g.set_node_embeddings("P", "name", {i: vec(i) for i in range(1, N + 1)})
    g.set_relationship_embeddings("K", "w", {(i, i % N + 1): vec(3 * i) for i in range(1, N + 1)})
    g.build_node_vector_index("P", "name", m=4, ef_search=30)
    g.build_relationship_vector_index("K", "w", m=5)
    # A vector added after the build waits in the index's delta and is carried with it.
    g.add_node_embeddings("P", "name", {1: [9.0, 9.0, 9.0]})
    return g


def vector_state(g):
    rows = [r for r in g.cypher("SHOW INDEXES").to_list() if r["type"] == "VECTOR"]
    listed = sorted((r["name"], r["entityType"]) for r in rows)
    node = g.cypher(NODE_TOP_K, params={"q": QUERY})
    rel = g.cypher(REL_TOP_K, params={"q": QUERY})
    routes = [(d["actual_mode"], d["store"]) for d in
              node.diagnostics["retrieval"] + rel.diagnostics["retrieval"]]
    return {
        "listed": listed,
        "has": (g.has_node_vector_index("P", "name"), g.has_relationship_vector_index("K", "w")),
        "routes": routes,
        "answers": (node.to_list(), rel.to_list(),
                    g.relationship_vector_search("w", QUERY, top_k=4)),
        "listing": g.cypher("CALL db.node_embeddings.list({type: 'P'})").to_list()
                   + g.cypher("CALL db.relationship_embeddings.list({type: 'K'})").to_list(),
    }


def current_generation(d):
    with open(os.path.join(d, "CURRENT")) as f:
        return os.path.join(d, "generations", f.read().strip())


def reopen(d):
    gc.collect()
    return tovlex.load(d)


@pytest.mark.parametrize("saves", [1, 2])
def test_node_and_relationship_vector_indexes_survive_save_and_reopen(tmp_path, saves):
    d = str(tmp_path / "g")
    g = indexed_graph(d)
    want = vector_state(g)
    assert want["has"] == (True, True)
    assert [m for m, _ in want["routes"]] == ["hnsw", "hnsw"]
    for _ in range(saves):
        g.save()
    assert vector_state(g) == want
    gen = current_generation(d)
    assert {"vector_indexes.bin.zst", "edge_vector_indexes.bin.zst"} <= set(os.listdir(gen))
    del g
    g = reopen(d)
    assert vector_state(g) == want
    # The reopened index keeps its settings and takes new vectors as before.
    g.add_node_embeddings("P", "name", {2: [8.0, -8.0, 0.5]})
    g.refresh_node_vector_index("P", "name")
    assert g.cypher(NODE_TOP_K, params={"q": [8.0, -8.0, 0.5]}).to_list()[0]["id"] == 2
    g.save()
    del g
    g = reopen(d)
    assert g.cypher(NODE_TOP_K, params={"q": [8.0, -8.0, 0.5]}).to_list()[0]["id"] == 2
    assert vector_state(g)["routes"] == want["routes"]


def test_a_dropped_vector_index_stays_dropped_after_reopen(tmp_path):
    d = str(tmp_path / "g")
    g = indexed_graph(d)
    g.cypher("DROP INDEX relationship:K.w")
    g.save()
    del g
    g = reopen(d)
    assert (g.has_node_vector_index("P", "name"), g.has_relationship_vector_index("K", "w")) \
        == (True, False)
    assert "edge_vector_indexes.bin.zst" not in os.listdir(current_generation(d))


def flip(path, at):
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        data[at % len(data)] ^= 0xFF
        f.seek(0)
        f.write(data)


def truncate(path, at):
    with open(path, "r+b") as f:
        f.truncate(max(0, os.path.getsize(path) * at // 100))


@pytest.mark.parametrize("file", ["vector_indexes.bin.zst", "edge_vector_indexes.bin.zst"])
@pytest.mark.parametrize("damage", [
    lambda p: flip(p, 40), lambda p: flip(p, -3), lambda p: truncate(p, 50),
    lambda p: truncate(p, 0),
])
def test_a_damaged_vector_index_file_refuses_the_open_naming_it(tmp_path, file, damage):
    d = str(tmp_path / "g")
    g = indexed_graph(d)
    g.save()
    del g
    gc.collect()
    damage(os.path.join(current_generation(d), file))
    with pytest.raises(tovlex.FileFormatError, match=f"disk graph sidecar '{file}' exists but is corrupt"):
        tovlex.load(d)


def test_an_index_file_that_does_not_fit_its_vectors_is_refused(tmp_path):
    # Two graphs of the same shape, one with fewer vectors: the other's index file does not fit.
    small, large = str(tmp_path / "small"), str(tmp_path / "large")
    g = indexed_graph(large)
    g.save()
    del g
    g = tovlex.open(small, storage="disk")
    g.cypher("UNWIND range(1, 5) AS i CREATE (:P {id: i, name: 'p'})")
    g.set_node_embeddings("P", "name", {i: vec(i) for i in range(1, 6)})
    g.build_node_vector_index("P", "name")
    g.save()
    del g
    gc.collect()
    os.replace(os.path.join(current_generation(large), "vector_indexes.bin.zst"),
               os.path.join(current_generation(small), "vector_indexes.bin.zst"))
    with pytest.raises(tovlex.FileFormatError, match="'vector_indexes.bin.zst' exists but is corrupt "
                                                 r"\(vector index of P.name does not fit"):
        tovlex.load(small)
