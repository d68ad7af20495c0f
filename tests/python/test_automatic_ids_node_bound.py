"""Automatic ids and stand-in titles read the graph's node bound (one past the highest live node).

A disk graph answers the bound from the top of its node slots down; these tests keep its answers
those of a memory graph for the same statements, with vacant slots at the top, after a reopen,
and per node type.
"""

import pytest

import tovlex

STEPS = [
    "UNWIND range(1, 5) AS i CREATE (:M {v: i})",
    "CREATE (:N {id: 40})",
    "UNWIND range(1, 3) AS i CREATE (:N)",
    "UNWIND range(1, 3) AS i CREATE (:M)",
    "CREATE (:M {id: 70})",
    "UNWIND range(1, 2) AS i CREATE (:M {name: 'named'})",
    "CREATE (:N)",
]

# Vacant slots at the top of the graph, then nodes made into them.
WITH_DELETES = [
    "UNWIND range(1, 300) AS i CREATE (:M {v: i})",
    "CREATE (:N {id: 4000})",
    "MATCH (n:M) WHERE n.v > 250 DELETE n",
    "UNWIND range(1, 80) AS i CREATE (:M)",
    "UNWIND range(1, 3) AS i CREATE (:N)",
]

READ = ("MATCH (n) RETURN labels(n)[0] AS t, n.id AS id, n.title AS title, n.v AS v "
        "ORDER BY t, id, title")


def graph(storage, tmp_path):
    if storage == "disk":
        return tovlex.open(str(tmp_path / "dg"), storage="disk")
    return tovlex.KnowledgeGraph(storage=storage)


def run(g, steps):
    for step in steps:
        g.cypher(step)
    return g.cypher(READ).to_list()


@pytest.mark.parametrize("storage", ["mapped", "disk"])
def test_ids_and_titles_match_a_memory_graph(storage, tmp_path):
    expected = run(tovlex.KnowledgeGraph(), STEPS)
    assert run(graph(storage, tmp_path), STEPS) == expected
    # Every automatic id is new for its type; N's ids went on from the 40 written into it,
    # M's did not (an id written into one type leaves the other's alone).
    assert [r["id"] for r in expected if r["t"] == "N"] == [40, 41, 42, 43, 44]
    m_ids = [r["id"] for r in expected if r["t"] == "M"]
    assert len(m_ids) == 11 and len(set(m_ids)) == 11 and m_ids[:5] == [0, 1, 2, 3, 4]


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_ids_made_into_vacant_top_slots_are_new(storage, tmp_path):
    rows = run(graph(storage, tmp_path), WITH_DELETES)
    m_ids = [r["id"] for r in rows if r["t"] == "M"]
    assert len(m_ids) == 330 and len(set(m_ids)) == 330
    assert min(r["id"] for r in rows if r["t"] == "M" and r["v"] is None) >= 300
    assert [r["id"] for r in rows if r["t"] == "N"] == [4000, 4001, 4002, 4003]


def test_disk_ids_after_reopen_stay_above_every_id_held(tmp_path):
    path = str(tmp_path / "dg")
    g = tovlex.open(path, storage="disk")
    g.cypher("UNWIND range(1, 300) AS i CREATE (:M {v: i})")
    g.cypher("CREATE (:N {id: 1000})")
    g.cypher("MATCH (n:M) WHERE n.v > 250 DELETE n")
    g.close()

    g = tovlex.open(path, storage="disk")
    g.cypher("UNWIND range(1, 100) AS i CREATE (:M {v: 1000 + i})")
    g.cypher("UNWIND range(1, 3) AS i CREATE (:N)")
    m_ids = g.cypher("MATCH (n:M) RETURN n.id AS id").column("id")
    n_ids = g.cypher("MATCH (n:N) RETURN n.id AS id ORDER BY id").column("id")
    assert len(m_ids) == 350 and len(set(m_ids)) == 350
    new_m = g.cypher("MATCH (n:M) WHERE n.v > 1000 RETURN min(n.id) AS lo").scalar()
    old_m = g.cypher("MATCH (n:M) WHERE n.v < 1000 RETURN max(n.id) AS hi").scalar()
    assert new_m > old_m
    assert n_ids == [1000, 1001, 1002, 1003]
    g.close()


def test_disk_stand_in_titles_count_like_memory_over_many_nodes(tmp_path):
    # Enough nodes that a walk of every node per created node shows in the run; the answers are
    # what a memory graph gives.
    steps = ["UNWIND range(1, 3000) AS i CREATE (:M)", "UNWIND range(1, 20) AS i CREATE (:M)"]
    expected = run(tovlex.KnowledgeGraph(), steps)
    assert [r["title"] for r in expected[-3:]] == ["M_3017", "M_3018", "M_3019"]
    assert run(graph("disk", tmp_path), steps) == expected
