"""compact() folds a disk graph's added and removed relationships back into its CSR arrays
without changing a single answer."""

import pytest

import tovlex

from test_disk_mode import EXTRA_READS, WRITES, build, to_disk


def reads(g):
    return [g.cypher(q).to_list() for q in EXTRA_READS]


def test_memory_graph_compacts_nothing():
    g = build()
    before = reads(g)
    assert g.compact() == 0
    assert reads(g) == before


def test_compact_counts_added_relationships_then_nothing():
    memory = build()
    disk = to_disk(build())
    assert disk.compact() == 0
    add = "MATCH (a:P), (b:P) WHERE b.id = a.id + 5 CREATE (a)-[:K {w: -a.id}]->(b)"
    memory.cypher(add)
    disk.cypher(add)
    assert disk.compact() == 7
    assert disk.compact() == 0
    assert reads(disk) == reads(memory)


def test_every_answer_matches_a_memory_twin_with_compaction_between_writes():
    memory = build()
    disk = to_disk(build())
    for write in WRITES:
        memory.cypher(write)
        disk.cypher(write)
        disk.compact()
        assert reads(disk) == reads(memory), write
        # Writes after a compaction land on the renumbered relationships.
        bump = "MATCH (:P)-[r:K]->(:P) WHERE r.w IS NOT NULL SET r.w = r.w + 1"
        memory.cypher(bump)
        disk.cypher(bump)
        assert reads(disk) == reads(memory), write


def test_compaction_down_to_no_relationships_starts_a_clean_numbering():
    memory = build()
    disk = to_disk(build())
    for g in (memory, disk):
        g.cypher("MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (a)-[:N {v: 1}]->(b)")
        g.cypher("MATCH ()-[r]->() DELETE r")
    assert disk.compact() == 1
    assert disk.cypher("MATCH ()-[r]->() RETURN count(r) AS c").to_list() == [{"c": 0}]
    # New relationships must not meet anything the old arrays named.
    for g in (memory, disk):
        g.cypher("MATCH (a:P {id: 3}), (b:P {id: 4}) CREATE (a)-[:K {w: 34}]->(b)")
        g.cypher("MATCH (a:P {id: 5}) CREATE (a)-[:K {w: 55}]->(a)")
    assert reads(disk) == reads(memory)
    assert disk.compact() == 2
    assert reads(disk) == reads(memory)


def test_a_copy_taken_before_compaction_keeps_its_answers():
    g = to_disk(build())
    g.cypher("MATCH (a:P {id: 1}), (b:P {id: 12}) CREATE (a)-[:K {w: 112}]->(b)")
    g.cypher("MATCH (:P {id: 3})-[r:K]->() DELETE r")
    copy = g.copy()
    before = reads(copy)
    assert g.compact() == 1
    assert reads(g) == before
    assert reads(copy) == before
    # The copy compacts on its own, into its own files.
    assert copy.compact() == 1
    assert reads(copy) == before
    g.cypher("MATCH (a:P {id: 2}) DETACH DELETE a")
    assert reads(copy) == before


def test_failed_statement_after_compaction_rolls_back_over_the_new_arrays():
    # The undo notes of a statement name the renumbered relationships.
    memory = build()
    disk = to_disk(build())
    for g in (memory, disk):
        g.cypher("MATCH (a:P {id: 1}), (b:P {id: 9}) CREATE (a)-[:L {z: 1}]->(b)")
    disk.compact()
    for g in (memory, disk):
        with pytest.raises(Exception):
            g.cypher("MATCH (:P {id: 1})-[r:L]->() SET r.z = 5 DELETE r WITH 1 AS x RETURN 1 / 0")
    assert reads(disk) == reads(memory)


def test_frozen_snapshots_keep_their_answers_and_open_transactions_conflict():
    g = to_disk(build())
    g.cypher("MATCH (a:P {id: 2}), (b:P {id: 7}) CREATE (a)-[:K {w: 27}]->(b)")
    g.cypher("MATCH (:P {id: 1})-[r:K]->() DELETE r")
    frozen = g.freeze()
    seen = reads(frozen)
    tx = g.begin()
    tx.cypher("MATCH (:P {id: 2})-[r:K {w: 27}]->() SET r.w = 270")
    assert g.compact() == 1
    assert reads(g) == seen
    assert reads(frozen) == seen
    # Work based on the old numbering is never applied over the new one.
    with pytest.raises(tovlex.TransactionConflictError):
        tx.commit()
    assert reads(g) == seen


def with_relationship_vectors():
    """The shared graph with a vector on every :K relationship and an HNSW index over them; one
    :L relationship deleted first, so that the conversion renumbers the relationships."""
    g = build()
    g.cypher("MATCH (:P {id: 2})-[r:L]->() DELETE r")
    g.set_relationship_embeddings(
        "K", "w",
        {**{(i, i + 1): [float(i), 1.0 / i] for i in range(1, 12)}, (4, 4): [0.5, 0.5]})
    g.build_relationship_vector_index("K", "w", m=3, metric="euclidean")
    return g


def relationship_answers(g, exact=False):
    return [g.relationship_vector_search("w", q, top_k=4, exact=exact)
            for q in ([3.0, 0.3], [9.0, 0.1], [0.5, 0.5])]


def test_enable_disk_mode_and_compact_keep_a_relationship_vector_index():
    g = with_relationship_vectors()
    answers = relationship_answers(g)
    assert answers == relationship_answers(g, exact=True)
    to_disk(g)
    assert g.has_relationship_vector_index("K", "w")
    assert relationship_answers(g) == answers
    g.cypher("MATCH (a:P {id: 12}), (b:P {id: 1}) CREATE (a)-[:K {w: 0}]->(b)")
    assert g.compact() == 1
    assert g.has_relationship_vector_index("K", "w")
    assert relationship_answers(g) == answers
    rows = [r for r in g.cypher("SHOW INDEXES").to_list() if r["type"] == "VECTOR"]
    assert [(r["name"], r["entityType"]) for r in rows] == [("relationship:K.w", "RELATIONSHIP")]
