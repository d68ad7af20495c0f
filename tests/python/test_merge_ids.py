"""MERGE finds the nodes the same statement created, before and after a snapshot is taken."""
import tovlex


def _count(kg, label):
    return kg.cypher(f"MATCH (n:{label}) RETURN count(n) AS c").to_list()[0]["c"]


def test_merge_in_one_statement_finds_nodes_it_created():
    kg = tovlex.KnowledgeGraph()
    kg.cypher("UNWIND [1, 2, 1, 3, 2, 3, 3] AS i MERGE (:P {id: i})")
    assert _count(kg, "P") == 3
    assert kg.last_mutation_stats["nodes_created"] == 3


def test_merge_after_a_snapshot_leaves_the_snapshot_alone():
    kg = tovlex.KnowledgeGraph()
    kg.cypher("UNWIND range(1, 50) AS i CREATE (:Q {id: i})")
    assert kg.cypher("MATCH (q:Q {id: 7}) RETURN q.id AS id").to_list() == [{"id": 7}]
    snap = kg.freeze()
    kg.cypher("UNWIND range(40, 80) AS i MERGE (:Q {id: i})")
    kg.cypher("UNWIND range(1, 80) AS i MERGE (:Q {id: i})")
    assert _count(kg, "Q") == 80
    assert snap.cypher("MATCH (q:Q) RETURN count(q) AS c").to_list() == [{"c": 50}]
    assert snap.cypher("MATCH (q:Q {id: 60}) RETURN q").to_list() == []
