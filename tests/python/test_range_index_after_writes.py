"""A fluent range filter answered by a range index gives the nodes whose values satisfy it now,
after values moved, left or arrived, on every storage mode and after a reopen."""
import pytest

import tovlex

WRITES = [
    "MATCH (n:P {id: 7}) SET n.v = 5.0",
    "CREATE (:P {id: 100, v: 7})",
    "MATCH (n:P {id: 8}) SET n.v = 5.0",
    "MATCH (n:P {id: 3}) REMOVE n.v",
    "MATCH (n:P {id: 9}) SET n.v = 2.5",
]


def build(storage, tmp_path):
    if storage == "disk reopened":
        p = str(tmp_path / "g")
        g = tovlex.KnowledgeGraph(storage="disk", path=p)
        g.cypher("UNWIND range(0, 9) AS i CREATE (:P {id: i, v: i})")
        g.create_range_index("P", "v")
        g.save(p)
        g.close()
        return tovlex.open(p, storage="disk")
    g = tovlex.KnowledgeGraph(storage=storage) if storage != "memory" else tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, 9) AS i CREATE (:P {id: i, v: i})")
    g.create_range_index("P", "v")
    return g


def values(g):
    return {r["id"]: r["v"] for r in g.cypher("MATCH (n:P) RETURN n.id AS id, n.v AS v").to_list()}


CONDITIONS = [
    ({"<": 5}, lambda v: v < 5), ({">": 5}, lambda v: v > 5), ({">=": 5}, lambda v: v >= 5),
    ({"<=": 2.5}, lambda v: v <= 2.5), ({">=": 2, "<": 6}, lambda v: 2 <= v < 6),
]


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk reopened"])
def test_range_filters_follow_the_values_the_nodes_hold_now(storage, tmp_path):
    g = build(storage, tmp_path)
    for statement in WRITES:
        g.cypher(statement)
    now = values(g)
    for condition, holds in CONDITIONS:
        expected = sorted(i for i, v in now.items() if v is not None and holds(v))
        assert sorted(g.select("P").where({"v": condition}).ids()) == expected, condition
    # A chain write reaches the same nodes and no others.
    updated = g.select("P").where({"v": {"<": 5}}).update({"low": True})["graph"]
    marked = sorted(r["id"] for r in
                    updated.cypher("MATCH (n:P) WHERE n.low RETURN n.id AS id").to_list())
    assert marked == sorted(i for i, v in now.items() if v is not None and v < 5)
