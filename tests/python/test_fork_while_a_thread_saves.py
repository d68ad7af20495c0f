"""A child forked while another thread of the parent is inside a call that holds the graph (a
save, to_bytes, a bulk load) can use the graph: that thread does not exist in the child, so the
hold it had must not survive there either."""
import os
import threading

import pandas as pd
import pytest

import tovlex
from forked_children import fork_and_check

N = 60000
COUNT = "MATCH (n:P) RETURN count(*) AS c"


def busy_calls(g, tmp_path):
    rows = pd.DataFrame({"id": range(N, N + 2000), "name": ["x"] * 2000})
    return {
        "save": lambda: g.save(str(tmp_path / "g.tvx")),
        "to_bytes": lambda: g.to_bytes(),
        "add_nodes": lambda: g.add_nodes(rows, "Q", "id"),
    }


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("call", ["save", "to_bytes", "add_nodes"])
def test_a_child_forked_during_another_threads_call_uses_the_graph(tmp_path, call):
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, $n) AS i CREATE (:P {id: i})", params={"n": N})
    work = busy_calls(g, tmp_path)[call]
    stop = threading.Event()
    errors = []
    started = threading.Event()

    def loop():
        try:
            while not stop.is_set():
                work()
                started.set()
        except Exception as exc:  # reported below, never swallowed
            errors.append(exc)
            started.set()

    def child():
        # The child reads, writes and saves its own copy of the graph.
        if g.cypher(COUNT).scalar() != N:
            return 1
        g.cypher("CREATE (:P {id: -1})")
        if g.cypher(COUNT).scalar() != N + 1:
            return 2
        g.save(str(tmp_path / f"child-{os.getpid()}.tvx"))
        return 0

    worker = threading.Thread(target=loop, daemon=True)
    worker.start()
    assert started.wait(120)
    try:
        for _ in range(10):
            fork_and_check(child, f"the child forked during {call}")
    finally:
        stop.set()
        worker.join(120)
    assert errors == []
    assert g.cypher(COUNT).scalar() == N  # the children's writes stayed theirs
