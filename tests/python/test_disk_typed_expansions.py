"""Typed one-hop and two-hop expansions on a disk graph whose nodes hold several relationship
types mixed, in both directions, with self loops and parallel relationships: the reopened graph,
the same graph after relationships were written and removed since its save (a type removed
whole and added again), and that graph saved and reopened answer as the memory graph built from
the same statements and as a plain evaluation over the relationships themselves."""

import pytest

import tovlex

# (source, type, target) over nodes 0..7 of label N; 8 and 9 are of label M.
EDGES = [
    (0, "A", 1), (0, "B", 1), (0, "A", 1), (0, "C", 2), (0, "A", 0), (0, "B", 0),
    (1, "A", 2), (1, "B", 3), (1, "C", 8), (1, "A", 9), (2, "A", 0), (2, "B", 2),
    (3, "C", 3), (3, "A", 4), (4, "B", 5), (4, "A", 8), (5, "C", 9), (5, "A", 6),
    (6, "B", 7), (6, "A", 7), (7, "C", 0), (7, "A", 1), (8, "B", 0), (9, "A", 9),
]
ADDED = [(2, "C", 5), (5, "B", 5), (8, "A", 3), (0, "A", 1), (1, "D", 4), (4, "D", 4)]
LABEL = {i: "N" for i in range(8)} | {8: "M", 9: "M"}

ONE_HOP = [
    ("MATCH (a {id: $s})-[:{t}]->(b) RETURN b.id AS x ORDER BY x", "out"),
    ("MATCH (a {id: $s})<-[:{t}]-(b) RETURN b.id AS x ORDER BY x", "in"),
    ("MATCH (a {id: $s})-[:{t}]-(b) RETURN b.id AS x ORDER BY x", "both"),
    ("MATCH (a {id: $s})-[:{t}]->(b:M) RETURN b.id AS x ORDER BY x", "out_m"),
]
TWO_HOP = "MATCH (a {id: $s})-[:{t}]->(m)-[:{u}]->(b) RETURN count(*) AS n, count(DISTINCT b) AS d"
TWO_HOP_IN = "MATCH (a {id: $s})<-[:{t}]-(m)-[:{u}]->(b:N) RETURN count(DISTINCT b) AS d"
TYPES = ["A", "B", "C", "D"]


def one_hop(edges, kind, s, t):
    out = [b for a, k, b in edges if a == s and k == t]
    inc = [a for a, k, b in edges if b == s and k == t]
    if kind == "out":
        return sorted(out)
    if kind == "in":
        return sorted(inc)
    if kind == "out_m":
        return sorted(b for b in out if LABEL[b] == "M")
    # An undirected self loop is met once.
    return sorted(out + [a for a, k, b in edges if b == s and k == t and a != s])


def two_hop(edges, s, t, u, first_in=False):
    """A relationship is met at most once in a match: the second hop never takes the first's."""
    listed = list(enumerate(edges))
    if first_in:
        mids = [(i, a) for i, (a, k, b) in listed if b == s and k == t]
    else:
        mids = [(i, b) for i, (a, k, b) in listed if a == s and k == t]
    ends = [b for i, m in mids for j, (a, k, b) in listed if a == m and k == u and j != i]
    if first_in:
        return {"d": len({b for b in ends if LABEL[b] == "N"})}
    return {"n": len(ends), "d": len(set(ends))}


def fill(g, edges):
    g.cypher("UNWIND range(0, 7) AS i CREATE (:N {id: i})")
    g.cypher("UNWIND range(8, 9) AS i CREATE (:M {id: i})")
    for a, t, b in edges:
        g.cypher(f"MATCH (a {{id: $a}}), (b {{id: $b}}) CREATE (a)-[:{t}]->(b)", params={"a": a, "b": b})


def change(g):
    """Writes after the save: the C relationships removed whole and one added again, others
    added, one parallel A removed."""
    g.cypher("MATCH ()-[r:C]->() DELETE r")
    g.cypher("MATCH (a {id: 3}), (b {id: 3}) CREATE (a)-[:C]->(b)")
    for a, t, b in ADDED:
        g.cypher(f"MATCH (a {{id: $a}}), (b {{id: $b}}) CREATE (a)-[:{t}]->(b)", params={"a": a, "b": b})
    g.cypher("MATCH (a {id: 6})-[r:A]->(b {id: 7}) DELETE r")


def changed(edges):
    out = [e for e in edges if e[1] != "C"] + [(3, "C", 3)] + ADDED
    out.remove((6, "A", 7))
    return out


def answers(g, types=TYPES[:3]):
    rows = {}
    for s in range(10):
        for t in types:
            for q, kind in ONE_HOP:
                rows[(kind, s, t)] = [r["x"] for r in g.cypher(q.replace("{t}", t), params={"s": s}).to_list()]
            for u in TYPES[:3]:
                q = TWO_HOP.replace("{t}", t).replace("{u}", u)
                rows[("two", s, t, u)] = g.cypher(q, params={"s": s}).to_list()[0]
                q = TWO_HOP_IN.replace("{t}", t).replace("{u}", u)
                rows[("two_in", s, t, u)] = g.cypher(q, params={"s": s}).to_list()[0]
    return rows


def reference(edges, types=TYPES[:3]):
    rows = {}
    for s in range(10):
        for t in types:
            for _, kind in ONE_HOP:
                rows[(kind, s, t)] = one_hop(edges, kind, s, t)
            for u in TYPES[:3]:
                rows[("two", s, t, u)] = two_hop(edges, s, t, u)
                rows[("two_in", s, t, u)] = two_hop(edges, s, t, u, first_in=True)
    return rows


@pytest.fixture
def saved(tmp_path):
    path = str(tmp_path / "g")
    g = tovlex.KnowledgeGraph(storage="disk", path=path)
    fill(g, EDGES)
    g.save(path)
    g.close()
    return path


def test_a_reopened_disk_graph_expands_each_type_as_the_memory_graph(saved):
    memory = tovlex.KnowledgeGraph()
    fill(memory, EDGES)
    expected = reference(EDGES)
    assert answers(memory) == expected
    g = tovlex.open(saved, storage="disk")
    assert answers(g) == expected
    g.close()


def test_writes_since_the_save_are_seen_by_typed_expansions_and_kept_by_the_next_save(saved):
    memory = tovlex.KnowledgeGraph()
    fill(memory, EDGES)
    change(memory)
    expected = reference(changed(EDGES), TYPES)
    assert answers(memory, TYPES) == expected
    g = tovlex.open(saved, storage="disk")
    # The typed walks of the saved sections before the writes, then after them.
    assert answers(g) == reference(EDGES)
    change(g)
    assert answers(g, TYPES) == expected
    g.save(saved)
    g.close()
    g = tovlex.open(saved, storage="disk")
    assert answers(g, TYPES) == expected
    g.compact()
    assert answers(g, TYPES) == expected
    g.close()


@pytest.mark.parametrize("statement", [
    "MATCH (a:N {id: 0}) DETACH DELETE a",
    "MATCH ()-[r:A]->() DELETE r",
    "MATCH (a:M {id: 9})-[r]-() DELETE r",
])
def test_removals_after_the_walks_made_their_type_bytes_are_seen_and_kept(saved, statement):
    g = tovlex.open(saved, storage="disk")
    assert answers(g) == reference(EDGES)
    memory = tovlex.KnowledgeGraph()
    fill(memory, EDGES)
    memory.cypher(statement)
    g.cypher(statement)
    expected = answers(memory)
    assert answers(g) == expected
    g.close()
    g = tovlex.open(saved, storage="disk")
    assert answers(g) == expected
    g.close()

