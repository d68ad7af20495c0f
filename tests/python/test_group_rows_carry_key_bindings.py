"""A grouping's rows carry the bindings of its keys that a later step may read, and only those: a
key that is a bare node variable passes its node on (a later MATCH walks from it), and an ORDER
BY right after the RETURN reads the node a key was computed from; a key computed from nodes
leaves no node in its row otherwise. The answers are those of a plain Python model, on every
storage."""
import os

import pytest

import tovlex

# Nodes N {i: 1..6}; each node i has an R to the nodes i+1 and i+2 that exist.
I = range(1, 7)
EDGES = [(a, b) for a in I for b in (a + 1, a + 2) if b in I]


def graph(storage, folder):
    if storage == "durable":
        g = tovlex.open(os.path.join(folder, "g.tvx"), durable="normal")
    elif storage == "disk":
        g = tovlex.KnowledgeGraph(storage="disk", path=os.path.join(folder, "g"))
    else:
        g = tovlex.KnowledgeGraph(storage=storage)
    g.cypher("UNWIND range(1, 6) AS i CREATE (:N {i: i})")
    g.cypher("MATCH (a:N), (b:N) WHERE b.i = a.i + 1 OR b.i = a.i + 2 CREATE (a)-[:R]->(b)")
    return g


def out_degree(a):
    return sum(1 for x, _ in EDGES if x == a)


CASES = [
    # A key computed from two nodes: one group per pair; the ORDER BY reads a node of each
    # group's first row.
    ("MATCH (a:N) MATCH (b:N) WHERE b.i <= 2 RETURN a.i * 10 + b.i AS k, count(*) AS c "
     "ORDER BY a.i DESC, k",
     [{"k": a * 10 + b, "c": 1} for a in sorted(I, reverse=True) for b in (1, 2)]),
    # An expression key over a node, grouped wide: no node is carried, and the rows are right.
    ("MATCH (a:N) MATCH (b:N) RETURN (a.i + b.i) % 4 AS k, count(*) AS c ORDER BY k",
     [{"k": k, "c": sum(1 for a in I for b in I if (a + b) % 4 == k)} for k in range(4)]),
    # A bare-variable key passes its node on to the MATCH after the WITH.
    ("MATCH (a:N) MATCH (b:N) WITH a, count(*) AS c MATCH (a)-[:R]->(x) "
     "RETURN a.i AS i, c, count(x) AS d ORDER BY i",
     [{"i": a, "c": 6, "d": out_degree(a)} for a in I if out_degree(a) > 0]),
]


@pytest.mark.parametrize("storage", ["memory", "mapped", "durable", "disk"])
@pytest.mark.parametrize("query, want", CASES, ids=["order-by-node", "expression-key", "node-key-walked"])
def test_group_rows_carry_the_key_bindings_a_later_step_reads(storage, query, want, tmp_path):
    g = graph(storage, str(tmp_path))
    assert g.cypher(query).to_list() == want, query
