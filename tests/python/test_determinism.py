"""Saved bytes do not depend on the process that wrote them: hash tables are seeded per process,
so any output that followed their iteration order would differ between two interpreters."""

import os
import subprocess
import sys

import pytest


# Several types, labels, relationship types and property kinds, a delete that leaves vacant
# slots, and indexes: every table the file writer walks holds more than a handful of entries.
BUILD = [
    "UNWIND range(0, 199) AS i "
    "CREATE (:Person {id: i, name: 'p' + toString(i), age: i % 37, score: i * 0.5, "
    "active: i % 2 = 0, tags: ['t' + toString(i % 5), 'x'], born: date('2000-01-01')})",
    "UNWIND range(0, 39) AS i CREATE (:City {id: i, name: 'c' + toString(i), pop: i * 1000})",
    "UNWIND range(0, 29) AS i CREATE (:Company {id: i, name: 'k' + toString(i)})",
    "MATCH (p:Person), (c:City) WHERE c.id = p.id % 40 CREATE (p)-[:LIVES_IN {since: p.id}]->(c)",
    "MATCH (p:Person), (k:Company) WHERE k.id = p.id % 30 CREATE (p)-[:WORKS_AT {role: 'r'}]->(k)",
    "MATCH (a:Person), (b:Person) WHERE b.id = (a.id * 7 + 3) % 200 CREATE (a)-[:KNOWS]->(b)",
    "MATCH (p:Person) WHERE p.id % 3 = 0 SET p:Admin",
    "MATCH (p:Person) WHERE p.id % 11 = 0 DETACH DELETE p",
    "CREATE INDEX FOR (p:Person) ON (p.age)",
    "CREATE INDEX FOR (c:City) ON (c.name)",
]

SCRIPT = """
import sys, tovlex
g = tovlex.KnowledgeGraph(storage=sys.argv[2])
for q in sys.argv[3:]:
    g.cypher(q)
g.save(sys.argv[1])
"""


def save_in_new_process(path, storage, seed):
    env = dict(os.environ, PYTHONHASHSEED=str(seed))
    subprocess.run([sys.executable, "-c", SCRIPT, str(path), storage, *BUILD], env=env,
                   check=True, capture_output=True, text=True)
    return path.read_bytes()


@pytest.mark.parametrize("storage", ["memory", "mapped"])
def test_two_processes_save_identical_bytes(storage, tmp_path):
    first = save_in_new_process(tmp_path / "a.tvx", storage, 1)
    second = save_in_new_process(tmp_path / "b.tvx", storage, 2)
    assert len(first) > 1000
    assert first == second
