"""EXISTS { } and COUNT { } over a join, judged for the rows of a MATCH, hold no more than one
joined row at a time on every storage: on a disk graph the records the body reads for one test
are let go as the join goes, however long the scan around it keeps its own reads. Each probe
runs in a child process whose address space is limited to what it uses before the statements
plus a margin that a join holding its rows would pass several times over (400,000 joined rows)."""
import json
import subprocess
import sys
import textwrap

import pytest
from address_space import child_env

NODES = 650
LAST = NODES - 1
MARGIN_MIB = 16

CHILD = textwrap.dedent("""
    import json, os, sys
    import tovlex
    from address_space import address_space_left
    storage, path, nodes, margin, queries = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), json.loads(sys.argv[5])
    if storage == "disk":
        g = tovlex.KnowledgeGraph(storage="disk", path=path)
    else:
        g = tovlex.KnowledgeGraph(storage=storage)
    g.cypher("UNWIND range(0, $n - 1) AS i CREATE (:P {id: i})", params={"n": nodes})
    g.cypher("UNWIND range(0, $n - 2) AS i MATCH (a:P {id: i}), (b:P {id: i + 1}) CREATE (a)-[:L {w: i}]->(b)",
             params={"n": nodes})
    # The same shapes once over a few rows, so that what the first run sets up is in place.
    for q, _ in queries:
        g.cypher(q.replace("(a:P)", "(a:P {id: 3})"), timeout_ms=60000).to_list()

    answers = []
    with address_space_left(margin * 1024 * 1024):
        for q, options in queries:
            try:
                answers.append(g.cypher(q, timeout_ms=60000, **options).to_list())
            except MemoryError:
                answers.append("MemoryError")
    print(json.dumps(answers), flush=True)
""")

BODY = "MATCH (a:P), (b:P) WHERE a.id + b.id = -x.id"
# (statement, rows): no pair of ids sums to a negative number; the only pair summing to
# 2 * LAST is the last one the join reaches.
CASES = [
    (f"MATCH (x:P {{id: 1}}) WHERE EXISTS {{ {BODY} }} RETURN x.id AS id", []),
    (f"MATCH (x:P) WHERE x.id = 1 AND EXISTS {{ {BODY} }} RETURN x.id AS id", []),
    (f"MATCH (x:P {{id: 1}}) WHERE COUNT {{ {BODY} }} > 0 RETURN x.id AS id", []),
    (f"MATCH (x:P {{id: 1}}) WHERE NOT EXISTS {{ {BODY} }} RETURN x.id AS id", [{"id": 1}]),
    ("MATCH (x:P {id: 1}) WHERE EXISTS { MATCH (a:P) MATCH (b:P) WHERE a.id + b.id = -x.id } "
     "RETURN x.id AS id", []),
    ("MATCH (x:P {id: 1}) WHERE EXISTS { MATCH (a:P), (b:P) WHERE a.id + b.id = -1 } RETURN x.id AS id", []),
    (f"MATCH (x:P {{id: 1}}) WHERE EXISTS {{ MATCH (a:P), (b:P) WHERE a.id + b.id = {2 * LAST} * x.id }} "
     "RETURN x.id AS id", [{"id": 1}]),
    (f"MATCH (x:P {{id: 1}}) WHERE COUNT {{ MATCH (a:P), (b:P) WHERE a.id + b.id >= {2 * LAST - 1} }} = 3 "
     "RETURN x.id AS id", [{"id": 1}]),
    # Relationship properties read by the body.
    ("MATCH (x:P {id: 1}) WHERE EXISTS { MATCH (a:P)-[r:L]->(), (b:P)-[s:L]->() WHERE r.w + s.w = -x.id } "
     "RETURN x.id AS id", []),
]


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_a_subquery_join_in_a_match_where_holds_one_joined_row(storage, tmp_path):
    # The plain plan too, where the optimizer could take another road.
    queries = [(q, {}) for q, _ in CASES] + [(q, {"disable_optimizer": True}) for q, _ in CASES[:2]]
    done = subprocess.run(
        [sys.executable, "-c", CHILD, storage, str(tmp_path / "g"), str(NODES), str(MARGIN_MIB), json.dumps(queries)],
        capture_output=True, text=True, timeout=300, env=child_env())
    assert done.returncode == 0, done.stderr
    answers = json.loads(done.stdout.strip().splitlines()[-1])
    expected = [rows for _, rows in CASES] + [rows for _, rows in CASES[:2]]
    assert answers == expected
