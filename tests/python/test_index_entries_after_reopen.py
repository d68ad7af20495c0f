"""A disk graph reopened from its directory keeps the kind of every stored value when later
writes rebuild its rows, so its equality, composite and range indexes list a node under the
value it holds and lose it when the value leaves, like the other storage modes."""
import pytest

import tovlex

WRITES = [
    "MATCH (n:P {id: 7}) SET n.v = 5.0",
    "CREATE (:P {id: 100, v: 7, w: 1})",
    "MATCH (n:P {id: 8}) SET n.v = 5.0",
    "MATCH (n:P {id: 3}) REMOVE n.v",
]


def build(storage, tmp_path):
    p = str(tmp_path / "g")
    if storage.startswith("disk"):
        g = tovlex.KnowledgeGraph(storage="disk", path=p)
    elif storage == "mapped":
        g = tovlex.KnowledgeGraph(storage="mapped")
    else:
        g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, 9) AS i CREATE (:P {id: i, v: i, w: 1})")
    g.create_index("P", "v")
    g.create_composite_index("P", ["v", "w"])
    g.create_range_index("P", "v")
    if storage == "disk reopened":
        g.save(p)
        g.close()
        g = tovlex.open(p, storage="disk")
    return g


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk", "disk reopened"])
def test_indexes_hold_the_values_the_nodes_hold(storage, tmp_path):
    g = build(storage, tmp_path)
    before = {r["id"]: r["v"] for r in
              g.cypher("MATCH (n:P) RETURN n.id AS id, n.v AS v").to_list()}
    for statement in WRITES:
        g.cypher(statement)
    rows = g.cypher("MATCH (n:P) RETURN n.id AS id, n.v AS v").to_list()
    now = {r["id"]: r["v"] for r in rows}
    # Values nobody wrote keep their kind: 8 stays the integer 8, the created 7 stays 7.
    for i in (0, 1, 2, 4, 5, 6, 9):
        assert now[i] == before[i] and type(now[i]) is int, (i, now[i])
    assert type(now[100]) is int and now[7] == 5.0 and now[8] == 5.0 and now[3] is None
    held = [v for v in now.values() if v is not None]
    # The equality and composite indexes list each node once, under the value it holds.
    # (A disk graph keeps its equality index in its files, outside these statistics.)
    stats = g.index_stats("P", "v")
    assert (stats is None) == storage.startswith("disk")
    if stats is not None:
        assert stats["total_entries"] == len(held)
        assert stats["unique_values"] == len(set((type(v), v) for v in held))
    # Every node keeps w, so the composite index holds each node once: 3 under (null, 1).
    composite = g.composite_index_stats("P", ["v", "w"])
    assert composite["total_entries"] == len(now)
    assert composite["unique_combinations"] == len(set((type(v), v) for v in now.values()))
    # Lookups that the indexes answer give exactly the nodes that hold the value.
    for value in (8, 5.0, 7, 3):
        expected = sorted(i for i, v in now.items() if v is not None and v == value)
        assert sorted(g.select("P").where({"v": value}).ids()) == expected, value
    for condition, holds in (({"<": 5}, lambda v: v < 5), ({">": 5}, lambda v: v > 5),
                             ({">=": 5, "<=": 8}, lambda v: 5 <= v <= 8)):
        expected = sorted(i for i, v in now.items() if v is not None and holds(v))
        assert sorted(g.select("P").where({"v": condition}).ids()) == expected, condition
