"""Per-node relationship counts on a disk graph after relationships or nodes were deleted once
their relationships had reached the disk sections, and the graph saved and opened again: the
counted plan answers what the plain plan and the data answer, also for a node that takes the
slot a deleted node left."""

import os
import subprocess
import sys

import pytest

import tovlex

QUERIES = [
    "MATCH (a:P)<-[:K]-(b) RETURN a.id AS id, count(*) AS d ORDER BY id",
    "MATCH (a:P)<-[:K]-(b) RETURN a.id AS id, count(b) AS d ORDER BY id",
    "MATCH (a:P)<-[r:K]-(b) RETURN a.id AS id, count(r) AS d ORDER BY id",
    "MATCH (a:P)-[:K]->(b) RETURN a.id AS id, count(*) AS d ORDER BY id",
    "MATCH (a:P {id: 2})<-[:K]-(b) RETURN a.id AS id, count(*) AS d",
    "MATCH (a:P)<-[:K]-(b) RETURN count(*) AS d",
]


def answers(g):
    out = []
    for q in QUERIES:
        fast = g.cypher(q).to_list()
        plain = g.cypher(q, disable_optimizer=True).to_list()
        assert fast == plain, q
        out.append(fast)
    return out


def expected(edges):
    """The answers of QUERIES over the relationships `edges` (source id, target id)."""
    def grouped(key):
        counts = {}
        for e in edges:
            counts[key(e)] = counts.get(key(e), 0) + 1
        return [{"id": k, "d": counts[k]} for k in sorted(counts)]
    incoming = grouped(lambda e: e[1])
    return [incoming, incoming, incoming, grouped(lambda e: e[0]),
            [r for r in incoming if r["id"] == 2], [{"d": len(edges)}]]


def reach_sections(g, how):
    if how == "save":
        g.save()
    else:
        g.compact()
        g.save()


@pytest.mark.parametrize("how", ["save", "compact"])
def test_a_deleted_relationship_is_no_longer_counted_after_a_reload(tmp_path, how):
    d = str(tmp_path / "dg")
    g = tovlex.open(d, storage="disk")
    g.cypher("UNWIND range(1, 4) AS i CREATE (:P {id: i})")
    g.cypher("MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (a)-[:K]->(b)")
    g.cypher("MATCH (a:P {id: 3}), (b:P {id: 2}) CREATE (a)-[:K]->(b)")
    g.cypher("MATCH (a:P {id: 4}), (b:P {id: 3}) CREATE (a)-[:K]->(b)")
    reach_sections(g, how)
    g.cypher("MATCH (:P {id: 1})-[r:K]->() DELETE r")
    left = [(3, 2), (4, 3)]
    assert answers(g) == expected(left)
    g.save()
    assert answers(g) == expected(left)
    g.close()
    g = tovlex.open(d, storage="disk")
    assert answers(g) == expected(left)
    # A new node may take the slot of a deleted one: it starts with no relationship.
    g.cypher("MATCH (n:P {id: 3}) DETACH DELETE n")
    g.cypher("CREATE (:P {id: 9})")
    assert answers(g) == expected([])
    g.save()
    g.close()
    g = tovlex.open(d, storage="disk")
    assert answers(g) == expected([])
    g.cypher("MATCH (a:P {id: 9}), (b:P {id: 2}) CREATE (a)-[:K]->(b)")
    assert answers(g) == expected([(9, 2)])
    g.close()


@pytest.mark.parametrize("target", ["g.tvx", "dg"])
def test_a_detach_delete_through_the_command_line_is_not_counted_after_it(tmp_path, target):
    path = str(tmp_path / target)
    g = tovlex.open(path, storage="disk") if target == "dg" else tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 4) AS i CREATE (:P {id: i})")
    g.cypher("UNWIND range(1, 3) AS i MATCH (a:P {id: i}), (b:P {id: i + 1}) "
             "CREATE (a)-[:K]->(b)")
    if target == "dg":
        g.save()
        g.close()
    else:
        g.save(path)
    done = subprocess.run([sys.executable, "-m", "tovlex", "write", path,
                           "MATCH (n:P {id: 2}) DETACH DELETE n", "--save"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    g = tovlex.open(path, storage="disk") if target == "dg" else tovlex.load(path)
    fast = g.cypher(QUERIES[0]).to_list()
    assert fast == g.cypher(QUERIES[0], disable_optimizer=True).to_list()
    assert fast == [{"id": 4, "d": 1}]
    if target == "dg":
        g.close()
