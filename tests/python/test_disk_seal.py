"""A save of a reopened disk graph that only gained nodes and relationships seals them into a new
segment: the opened generation's segments are shared, the graph reads back the same, and a save
killed part way leaves the generation in force whole."""

import gc
import hashlib
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import tovlex

READS = [
    "MATCH (n) RETURN labels(n) AS l, n.id AS id, n.name AS name ORDER BY id, name",
    "MATCH (a)-[r]->(b) RETURN type(r) AS t, a.id AS a, b.id AS b, r.w AS w ORDER BY t, a, b, w",
    "MATCH (a:P)-[r]->() RETURN a.id AS a, count(r) AS d ORDER BY a",
    "MATCH (a)<-[r]-() RETURN a.id AS a, count(r) AS d ORDER BY a",
    "MATCH (a:P {name: 'p7'})-[:K*1..3]->(b) RETURN b.id AS b ORDER BY b",
    "MATCH (n:P) WHERE n.name = 'p13' RETURN n.id AS id",
    "MATCH ()-[r:T]->() RETURN count(r) AS c",
    "SHOW INDEXES",
]


def answers(g):
    out = [g.cypher(q).to_list() for q in READS]
    # A reopened graph lists its indexes as deferred until first used.
    out[-1] = [{k: v for k, v in row.items() if k != "state"} for row in out[-1]]
    return out


def current_generation(d):
    with open(os.path.join(d, "CURRENT")) as f:
        return os.path.join(d, "generations", f.read().strip())


def file_digests(root):
    out = {}
    for base, _, files in os.walk(root):
        for name in files:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    return out


def segments(gen):
    return sorted(n for n in os.listdir(gen)
                  if n.startswith("seg_") and os.path.isdir(os.path.join(gen, n)))


def saved_base(d):
    """20 :P nodes in a :K chain with weights, an index on P.name, saved and closed."""
    g = tovlex.open(d, storage="disk")
    g.cypher("UNWIND range(1, 20) AS i CREATE (:P {id: i, name: 'p' + toString(i)})")
    g.cypher("MATCH (a:P), (b:P) WHERE b.id = a.id + 1 CREATE (a)-[:K {w: a.id}]->(b)")
    g.cypher("CREATE INDEX FOR (n:P) ON (n.name)")
    g.save()
    del g
    gc.collect()


def reopen(d):
    gc.collect()
    return tovlex.load(d)


# Each adds nodes (of a known and of a new type) and relationships: among the new nodes only,
# from new nodes to old ones (the new segment then covers every node), or none.
ADDITIONS = {
    "new nodes only": ["CREATE (:P {id: 21, name: 'p21'}), (:Q {id: 100, name: 'q'})"],
    "among new nodes": [
        "CREATE (a:P {id: 21, name: 'p21'}), (b:Q {id: 100}), (c:Q {id: 101}),"
        " (a)-[:K {w: 21}]->(b), (b)-[:T]->(c), (c)-[:T {w: 5}]->(a)",
    ],
    "reaching old nodes": [
        "CREATE (:P {id: 21, name: 'p21'}), (:Q {id: 100})",
        "MATCH (a:P {id: 21}), (b:P {id: 3}) CREATE (a)-[:K {w: 77}]->(b)",
        "MATCH (a:P {id: 20}), (b:Q {id: 100}) CREATE (a)-[:T {w: 8}]->(b)",
        "MATCH (a:P {id: 5}), (b:P {id: 1}) CREATE (a)-[:K]->(b)",
    ],
}


@pytest.mark.parametrize("case", sorted(ADDITIONS))
def test_a_sealed_save_reopens_as_the_same_graph_and_shares_the_opened_segments(tmp_path, case):
    d = str(tmp_path / "g")
    saved_base(d)
    opened = current_generation(d)
    before_files = file_digests(opened)
    g = reopen(d)
    for q in ADDITIONS[case]:
        g.cypher(q)
    want = answers(g)
    g.save()
    assert answers(g) == want
    gen = current_generation(d)
    assert gen != opened
    assert segments(gen) == ["seg_000", "seg_001"]
    # The opened segment is shared, not written again.
    for name in ["node_slots.bin", "out_edges.bin", "in_edges.bin", "edge_endpoints.bin"]:
        assert os.stat(os.path.join(gen, "seg_000", name)).st_ino == \
            os.stat(os.path.join(opened, "seg_000", name)).st_ino, name
    assert file_digests(opened) == before_files
    del g
    g = reopen(d)
    assert answers(g) == want

    # A second round seals on top of the first.
    g.cypher("CREATE (:P {id: 22, name: 'p22'})")
    g.cypher("MATCH (a:P {id: 22}), (b:P {id: 21}) CREATE (a)-[:K {w: 22}]->(b)")
    want = answers(g)
    g.save()
    gen = current_generation(d)
    assert segments(gen) == ["seg_000", "seg_001", "seg_002"]
    del g
    g = reopen(d)
    assert answers(g) == want
    # And a graph read from several segments changes and saves like any other.
    g.cypher("MATCH (n:P {id: 2}) DETACH DELETE n")
    g.cypher("MATCH (a:P {id: 22})-[r:K]->() SET r.w = 222")
    want = answers(g)
    g.save()
    del g
    assert answers(reopen(d)) == want


@pytest.mark.parametrize("change", [
    "MATCH (n:P {id: 4}) DETACH DELETE n",
    "MATCH (:P {id: 4})-[r:K]->() DELETE r",
    "MATCH (:P {id: 4})-[r:K]->() SET r.w = 40",
])
def test_a_change_to_what_was_saved_writes_the_whole_graph(tmp_path, change):
    d = str(tmp_path / "g")
    saved_base(d)
    g = reopen(d)
    g.cypher("CREATE (:P {id: 21, name: 'p21'})")
    g.cypher(change)
    want = answers(g)
    g.save()
    gen = current_generation(d)
    assert segments(gen) == ["seg_000"]
    del g
    assert answers(reopen(d)) == want


@pytest.mark.parametrize("reopening", [True, False])
def test_a_save_killed_while_sealing_leaves_the_generation_in_force_whole(tmp_path, reopening):
    # Each round adds a node linked to an old one and saves (a seal), either after reopening the
    # graph or from the handle that created it (which seals on the generation it published
    # before); the process is killed at some point of that. What the directory then holds must
    # read as one of the saved states, complete.
    script = textwrap.dedent("""
        import gc, sys, tovlex
        d, reopening = sys.argv[1], sys.argv[2] == "1"
        g = tovlex.open(d, storage="disk")
        g.cypher("UNWIND range(1, 3000) AS i CREATE (:P {id: i, name: 'p' + toString(i)})")
        # A chain by lookups: a cross product of 3,000 x 3,000 filtered by WHERE would cost the
        # child seconds before the first save.
        g.cypher("UNWIND range(1, 2999) AS i WITH i, i + 1 AS j "
                 "MATCH (a:P {id: i}), (b:P {id: j}) CREATE (a)-[:K {w: a.id}]->(b)")
        g.save(d)
        print("ready", flush=True)
        i = 0
        while True:
            i += 1
            if reopening:
                del g
                gc.collect()
                g = tovlex.load(d)
            g.cypher("CREATE (:Q {id: $i})", params={"i": i})
            g.cypher("MATCH (q:Q {id: $i}), (p:P {id: $p}) CREATE (q)-[:T {i: $i}]->(p)",
                     params={"i": i, "p": i % 3000 + 1})
            g.save(d)
            print(i, flush=True)
    """)
    for round_no in range(4):
        d = str(tmp_path / f"crash{round_no}")
        child = subprocess.Popen([sys.executable, "-c", script, d, "1" if reopening else "0"],
                                 stdout=subprocess.PIPE)
        assert child.stdout.readline().strip() == b"ready"
        time.sleep(0.3 + 0.4 * round_no)
        child.send_signal(signal.SIGKILL)
        done = [int(line) for line in child.stdout.read().split()]
        child.wait()
        g = reopen(d)
        q = g.cypher("MATCH (q:Q) RETURN q.id AS id ORDER BY id").to_list()
        n = len(q)
        # Every save reported done is there; at most the one under way besides.
        last = done[-1] if done else 0
        assert n in (last, last + 1)
        assert [r["id"] for r in q] == list(range(1, n + 1))
        links = g.cypher("MATCH (q:Q)-[t:T]->(p:P) RETURN q.id AS q, t.i AS i, p.id AS p "
                         "ORDER BY q").to_list()
        assert links == [{"q": i, "i": i, "p": i % 3000 + 1} for i in range(1, n + 1)]
        assert g.cypher("MATCH (:P)-[r:K]->(:P) RETURN count(r) AS c, sum(r.w) AS w").to_list() \
            == [{"c": 2999, "w": 2999 * 3000 // 2}]
        assert g.cypher("MATCH (n:P) RETURN count(n) AS c").to_list() == [{"c": 3000}]
        if n and not reopening:
            # Every save after the first sealed one segment on top of the one before.
            assert len(segments(current_generation(d))) == n + 1
        del g


def test_a_graph_saved_without_relationships_gains_nodes_and_relationships(tmp_path):
    d = str(tmp_path / "g")
    g = tovlex.open(d, storage="disk")
    g.cypher("UNWIND range(1, 5) AS i CREATE (:P {id: i, name: 'p' + toString(i)})")
    g.save()
    del g
    for q in ["CREATE (:P {id: 6, name: 'p6'})",
              "MATCH (a:P {id: 6}), (b:P {id: 1}) CREATE (a)-[:K {w: 6}]->(b)"]:
        g = reopen(d)
        g.cypher(q)
        want = answers(g)
        g.save()
        del g
        assert answers(reopen(d)) == want


def test_vectors_keyed_by_new_nodes_and_relationships_survive_a_seal(tmp_path):
    d = str(tmp_path / "g")
    saved_base(d)
    g = reopen(d)
    g.cypher("CREATE (:P {id: 21, name: 'p21'})")
    g.cypher("MATCH (a:P {id: 21}), (b:P {id: 20}) CREATE (a)-[:K {w: 21}]->(b)")
    g.set_node_embeddings("P", "name", {1: [1.0, 0.0], 21: [0.0, 1.0]})
    g.set_relationship_embeddings("K", "w", {(1, 2): [1.0, 0.0], (21, 20): [0.0, 1.0]})
    g.save()
    assert segments(current_generation(d)) == ["seg_000", "seg_001"]
    del g
    g = reopen(d)
    assert g.node_embedding("P", "name", 21) == [0.0, 1.0]
    assert g.node_embedding("P", "name", 1) == [1.0, 0.0]
    assert g.relationship_embedding("K", "w", (21, 20)) == [0.0, 1.0]
    assert g.relationship_embedding("K", "w", (1, 2)) == [1.0, 0.0]
    [hit] = g.relationship_vector_search("w", [0.0, 1.0], top_k=1)
    assert (hit["source"], hit["target"]) == (21, 20)


# The handle that created the graph saves like a reopened one: its first save writes the graph,
# and from then on it continues on the generation it published.
def create_by_constructor(d):
    return tovlex.KnowledgeGraph(storage="disk", path=d)


def create_by_open(d):
    return tovlex.open(d, storage="disk")


def create_by_enable_disk_mode(d):
    g = tovlex.KnowledgeGraph()
    g.enable_disk_mode(d)
    return g


CREATORS = {"constructor": create_by_constructor, "open": create_by_open,
            "enable_disk_mode": create_by_enable_disk_mode}


def created_base(d, create):
    g = create(d)
    g.cypher("UNWIND range(1, 20) AS i CREATE (:P {id: i, name: 'p' + toString(i)})")
    g.cypher("MATCH (a:P), (b:P) WHERE b.id = a.id + 1 CREATE (a)-[:K {w: a.id}]->(b)")
    g.cypher("CREATE INDEX FOR (n:P) ON (n.name)")
    g.save(d)
    return g


def segment_files(gen):
    return {os.path.join(s, name): os.stat(os.path.join(gen, s, name)).st_ino
            for s in segments(gen) for name in os.listdir(os.path.join(gen, s))
            if name.endswith(".bin") and name != "columns.bin"
            and not name.startswith(("property_index", "global_index"))}


@pytest.mark.parametrize("how", sorted(CREATORS))
def test_an_unchanged_save_of_the_creating_handle_shares_the_segment_files(tmp_path, how):
    """The generation the handle published is its state: a save writes nothing while it is
    whole, and one that mends it (a file of its index bundle lost) shares every segment file."""
    d = str(tmp_path / "g")
    g = created_base(d, CREATORS[how])
    first = current_generation(d)
    want = answers(g)
    g.save(d)
    assert current_generation(d) == first
    seg = os.path.join(first, "seg_000")
    [ids] = [n for n in os.listdir(seg) if n.startswith("property_index") and n.endswith("_ids.bin")]
    os.remove(os.path.join(seg, ids))
    g.save(d)
    second = current_generation(d)
    assert second != first and segments(second) == ["seg_000"]
    assert ids in os.listdir(os.path.join(second, "seg_000"))
    files = segment_files(second)
    assert files == segment_files(first)
    assert {"seg_000/node_slots.bin", "seg_000/edge_endpoints.bin", "seg_000/out_edges.bin",
            "seg_000/edge_prop_heap.bin"} <= set(files)
    assert answers(g) == want
    del g
    assert answers(reopen(d)) == want


@pytest.mark.parametrize("how", sorted(CREATORS))
@pytest.mark.parametrize("case", sorted(ADDITIONS))
def test_the_creating_handle_seals_what_it_adds_after_a_save(tmp_path, how, case):
    d = str(tmp_path / "g")
    g = created_base(d, CREATORS[how])
    first = current_generation(d)
    for q in ADDITIONS[case]:
        g.cypher(q)
    want = answers(g)
    g.save(d)
    gen = current_generation(d)
    assert segments(gen) == ["seg_000", "seg_001"]
    # The saved segment is shared, its relationship properties too unless new ones have some.
    core = {k: v for k, v in segment_files(first).items() if "edge_prop" not in k}
    assert {k: v for k, v in segment_files(gen).items() if k in core} == core
    assert set(core) >= {"seg_000/node_slots.bin", "seg_000/out_edges.bin", "seg_000/in_edges.bin",
                         "seg_000/edge_endpoints.bin"}
    assert answers(g) == want
    # The next additions seal on top, from the same handle.
    g.cypher("CREATE (:P {id: 22, name: 'p22'})")
    g.cypher("MATCH (a:P {id: 22}), (b:P {id: 1}) CREATE (a)-[:K {w: 22}]->(b)")
    want = answers(g)
    g.save(d)
    assert segments(current_generation(d)) == ["seg_000", "seg_001", "seg_002"]
    assert answers(g) == want
    g2 = reopen(d)
    assert answers(g2) == want
    del g2
    # A change below what was saved writes the whole graph, and sealing resumes after it.
    g.cypher("MATCH (n:P {id: 2}) DETACH DELETE n")
    g.cypher("MATCH (:P {id: 5})-[r:K]->() SET r.w = 50")
    want = answers(g)
    g.save(d)
    assert segments(current_generation(d)) == ["seg_000"]
    # (A new node would take the slot the deleted one freed: a change to a saved slot.)
    g.cypher("MATCH (a:P {id: 3}), (b:P {id: 7}) CREATE (a)-[:K {w: 37}]->(b)")
    want = answers(g)
    g.save(d)
    assert segments(current_generation(d)) == ["seg_000", "seg_001"]
    del g
    assert answers(reopen(d)) == want


def test_a_graph_of_nodes_only_seals_its_later_nodes_and_relationships(tmp_path):
    # Saved before it had any relationship: the base segment still gives every node a row.
    d = str(tmp_path / "g")
    g = tovlex.open(d, storage="disk")
    g.cypher("UNWIND range(1, 5) AS i CREATE (:P {id: i, name: 'p' + toString(i)})")
    g.save(d)
    g.cypher("CREATE (:P {id: 6, name: 'p6'})")
    g.cypher("MATCH (a:P {id: 6}), (b:P {id: 1}) CREATE (a)-[:K {w: 6}]->(b)")
    want = answers(g)
    g.save(d)
    assert segments(current_generation(d)) == ["seg_000", "seg_001"]
    del g
    assert answers(reopen(d)) == want
