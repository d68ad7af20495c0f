"""A script that ends while daemon threads are inside the engine exits cleanly: the interpreter
ends such a thread when it asks for the interpreter lock back, and that must not abort the
process. Each script runs in a child process with a timeout."""

import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent("""
    import sys, threading, time
    import tovlex
    storage, work = sys.argv[1], sys.argv[2]
    g = tovlex.KnowledgeGraph() if storage == "memory" else tovlex.KnowledgeGraph(storage=storage)
    g.cypher("UNWIND range(1, 150000) AS i CREATE (:P {id: i, g: i % 7})")
    g.cypher("MATCH (a:P) WHERE a.id % 50 = 0 MATCH (b:P {id: a.id + 1}) CREATE (a)-[:K]->(b)")
    s = g.session()
    Q = "MATCH (n:P) WHERE n.id % 3 = 1 RETURN n.g AS g, count(*) AS c ORDER BY g"
    calls = {
        "cypher": lambda: g.cypher(Q).to_list(),
        "session": lambda: s.cypher(Q).to_list(),
        "transaction": lambda: g.begin_read().cypher(Q).to_list(),
        "pagerank": lambda: g.pagerank(),
        "fluent": lambda: g.select("P").where({"g": 3}).count(),
        "save": lambda: g.to_bytes(),
    }
    def loop():
        while True:
            calls[work]()
    for _ in range(4):
        threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.5)
    print("end", flush=True)
""")


@pytest.mark.parametrize("storage, work", [
    ("memory", "cypher"), ("mapped", "cypher"), ("memory", "session"),
    ("memory", "transaction"), ("memory", "pagerank"), ("memory", "fluent"), ("memory", "save"),
])
def test_exit_while_threads_run_statements_ends_cleanly(storage, work):
    for _ in range(4):
        done = subprocess.run([sys.executable, "-c", SCRIPT, storage, work],
                              capture_output=True, text=True, timeout=180)
        assert done.returncode == 0, done.stderr[-2000:]
        assert done.stdout.strip() == "end"
        assert "terminate called" not in done.stderr
