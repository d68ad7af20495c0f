"""Equality indexes on a disk graph, and the duplicate-id warnings of id-index builds."""

import subprocess
import sys
import textwrap

from test_disk_mode import WRITES, build, to_disk

INDEXED_READS = [
    "MATCH (a:P {name: 'p3'}) RETURN a.id AS id",
    "MATCH (a:P) WHERE a.name = 'two' RETURN a.id AS id",
    "MATCH (a:P) WHERE a.name IN ['p5', 'new', 'p9'] RETURN a.id AS id ORDER BY id",
    "MATCH (a:P) RETURN a.name AS name ORDER BY name",
]


def indexed_answers(g):
    return [g.cypher(q).to_list() for q in INDEXED_READS]


def test_equality_index_on_a_disk_graph_answers_like_a_memory_twin():
    memory = build()
    disk = to_disk(build())
    for g in (memory, disk):
        g.cypher("CREATE INDEX FOR (n:P) ON (n.name)")
    assert indexed_answers(disk) == indexed_answers(memory)
    # Writes after the index was built: the answers still follow the nodes.
    for write in WRITES:
        memory.cypher(write)
        disk.cypher(write)
        assert indexed_answers(disk) == indexed_answers(memory), write
    for g in (memory, disk):
        g.cypher("DROP INDEX FOR (n:P) ON (n.name)")
        g.cypher("CREATE INDEX FOR (n:P) ON (n.name)")
    assert indexed_answers(disk) == indexed_answers(memory)


def test_seven_duplicate_id_upserts_print_five_warnings_then_one_notice():
    # The warning budget belongs to the process: a fresh one starts with all of it.
    script = textwrap.dedent(
        """
        import pandas as pd
        import tovlex
        g = tovlex.KnowledgeGraph()
        for i in range(7):
            g.cypher(f"CREATE (:T{i} {{id: 1}}), (:T{i} {{id: 1}})")
            g.add_nodes(pd.DataFrame({"id": [1, 2]}), f"T{i}", "id")
        print(g.cypher("MATCH (n:T6) RETURN count(n) AS c").to_list()[0]["c"])
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "3"
    lines = done.stderr.splitlines()
    assert lines == [
        f"warning: 1 duplicate id(s) on type 'T{i}' \u2014 `MATCH (n {{id: \u2026}})` returns "
        "every node holding the id, and a durable graph refuses them. ids must be unique; use "
        "MERGE or dedupe the input."
        for i in range(5)
    ] + ["warning: further duplicate-id warnings suppressed."]
