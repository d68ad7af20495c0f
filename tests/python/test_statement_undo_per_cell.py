"""A statement that writes one property of one node many times keeps, for its undo, the value the
property had before the statement once, not every value it passed through: a list grown element
by element over 8,000 rows (one row at a time, FOREACH, MERGE ... ON MATCH SET, a hub gathering
its neighbours' keys) or a text appended to as often stays within an address space that the
earlier lists and texts would pass many times over, on memory, mapped and durable graphs. A
statement that fails after such writes still puts every value back."""
import json
import subprocess
import sys
import textwrap

import pytest

import tovlex
from address_space import child_env

STORAGES = ["memory", "mapped", "durable"]

GROWN = [
    ("MATCH (a:P {k: 1}) UNWIND range(1, 8000) AS i SET a.l = a.l + [i]", "l", 8000),
    ("MATCH (a:P {k: 1}) FOREACH (i IN range(1, 8000) | SET a.l = a.l + [i])", "l", 8000),
    ("UNWIND range(1, 8000) AS i MERGE (a:P {k: 1}) ON MATCH SET a.l = a.l + [i]", "l", 8000),
    ("MATCH (a:P {k: 1})-[:R]->(q:Q) SET a.l = a.l + [q.k]", "l", 8000),
    ("MATCH (a:P {k: 1}) UNWIND range(1, 8000) AS i SET a.t = a.t + 'abcdefghij'", "t", 80000),
    # two properties written in turn, each kept once
    ("MATCH (a:P {k: 1}) UNWIND range(1, 8000) AS i SET a.l = a.l + [i], a.m = a.l",
     "m", 8000),
]

# The child builds the graph, then runs each statement with 256 MiB of address space left: the
# values the statement passes through add up to several hundred MiB for each of them.
CHILD = textwrap.dedent("""
    import json, os, sys
    import tovlex
    from address_space import address_space_left
    storage, folder, cases = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    out = []
    for n, (query, key) in enumerate(cases):
        if storage == "durable":
            g = tovlex.open(os.path.join(folder, f"g{n}.tvx"), durable="normal")
        else:
            g = tovlex.KnowledgeGraph(storage=storage)
        g.cypher("CREATE (:P {k: 1, l: [], m: [], t: ''})")
        g.cypher("MATCH (p:P) UNWIND range(1, 8000) AS i CREATE (p)-[:R]->(:Q {k: i})")
        with address_space_left(256 << 20):
            try:
                g.cypher(query, timeout_ms=0)
                out.append(g.cypher(f"MATCH (a:P) RETURN size(a.{key}) AS n").to_list())
            except MemoryError as e:
                out.append("MemoryError " + str(e))
        g.close()
    print(json.dumps(out))
""")


@pytest.mark.parametrize("storage", STORAGES)
def test_a_property_written_many_times_keeps_one_old_value(storage, tmp_path):
    run = subprocess.run(
        [sys.executable, "-c", CHILD, storage, str(tmp_path), json.dumps([[q, k] for q, k, _ in GROWN])],
        capture_output=True, text=True, timeout=600, env=child_env())
    assert run.returncode == 0, run.stderr[-3000:]
    out = json.loads(run.stdout.strip().splitlines()[-1])
    assert out == [[{"n": n}] for _, _, n in GROWN]


def new_graph(storage, tmp_path):
    if storage == "durable":
        return tovlex.open(str(tmp_path / "g.tvx"), durable="normal")
    return tovlex.KnowledgeGraph(storage=storage)


# Each fails on its last row, after every earlier row wrote.
FAILING = [
    "MATCH (a:P) UNWIND range(1, 300) AS i SET a.l = a.l + [i], a.t = a.t + 'x', a.title = toString(i) "
    "WITH a, i WHERE i = 300 SET a.z = 1 / (i - i)",
    "MATCH (a:P) FOREACH (i IN range(1, 300) | SET a.l = a.l + [i], a.n = i) "
    "WITH a SET a.z = 1 / (a.n - a.n)",
    "UNWIND range(1, 300) AS i MERGE (a:P {k: i % 3}) ON MATCH SET a.l = a.l + [i] ON CREATE SET a.c = i "
    "WITH a, i WHERE i = 300 SET a.z = 1 / (i - i)",
]


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("query", FAILING)
def test_a_failed_statement_puts_every_written_value_back(storage, tmp_path, query):
    g = new_graph(storage, tmp_path)
    g.cypher("UNWIND range(1, 2) AS k CREATE (:P {k: k, l: [k], t: 'start', n: 0, title: 'p' + toString(k)})")
    before = g.cypher("MATCH (a:P) RETURN properties(a) AS p, a.title AS title ORDER BY a.k").to_list()
    with pytest.raises(tovlex.CypherError, match="[Dd]ivision by zero"):
        g.cypher(query)
    assert g.cypher("MATCH (a:P) RETURN properties(a) AS p, a.title AS title ORDER BY a.k").to_list() == before
    # the statement's writes, run again without the failure, land as written
    g.cypher("MATCH (a:P {k: 1}) UNWIND range(1, 300) AS i SET a.l = a.l + [i]")
    assert g.cypher("MATCH (a:P {k: 1}) RETURN size(a.l) AS n").to_list() == [{"n": 301}]
