"""A process forked while other threads read a disk graph answers in the child: the locks every
read of a disk graph takes (pin scopes, pinned records, property-index and id lookup tables) are
free there.
Every child is watched with a deadline, so a hang fails the test instead of blocking it."""

import multiprocessing
import os
import threading
import time

import pytest

import tovlex

from forked_children import fork_and_check

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")

N = 60000
GROUPED = "MATCH (n:P) RETURN n.g AS g, count(*) AS c ORDER BY g"
SCAN = "MATCH (n:P) WHERE n.id % 1000 = 1 RETURN n.id AS id ORDER BY id"
BY_ID = "MATCH (n:P {id: 4321}) RETURN n.g AS g"


def expected_grouped():
    return [{"g": k, "c": len(range(k if k else 7, N + 1, 7))} for k in range(7)]


@pytest.fixture(scope="module")
def disk_graph(tmp_path_factory):
    d = str(tmp_path_factory.mktemp("fork") / "dg")
    g = tovlex.open(d, storage="disk")
    g.cypher("UNWIND range(1, $n) AS i CREATE (:P {id: i, g: i % 7})", params={"n": N})
    g.cypher("UNWIND range(1, 2000) AS i MATCH (a:P {id: i}), (b:P {id: i + 1}) "
             "CREATE (a)-[:R]->(b)")
    g.save()
    yield g
    g.close()


def child_answers(g):
    """0 when every read in the child gives the right answer."""
    if g.cypher(GROUPED).to_list() != expected_grouped():
        return 1
    if [r["id"] for r in g.cypher(SCAN).to_list()] != list(range(1, N + 1, 1000)):
        return 2
    if g.cypher(BY_ID).to_list() != [{"g": 4321 % 7}]:
        return 3
    if g.select("P").where({"g": 3}).count() != len(range(3, N + 1, 7)):
        return 4
    return 0


def busy_readers(g, stop, errors):
    def loop(read):
        def body():
            try:
                while not stop.is_set():
                    read()
            except Exception as exc:  # reported by the test, never swallowed
                errors.append(exc)
        return body
    reads = [
        lambda: g.cypher(GROUPED).to_list(),
        lambda: g.cypher(SCAN).to_list(),
        lambda: g.select("P").where({"g": 3}).count(),
        lambda: g.cypher(BY_ID).to_list(),
    ]
    threads = [threading.Thread(target=loop(r), daemon=True) for r in reads]
    for t in threads:
        t.start()
    time.sleep(0.05)
    return threads


def test_children_forked_while_threads_read_a_disk_graph_answer(disk_graph):
    g = disk_graph
    assert child_answers(g) == 0
    stop = threading.Event()
    errors = []
    threads = busy_readers(g, stop, errors)
    try:
        for k in range(30):
            time.sleep(0.001 * (k % 4))
            fork_and_check(lambda: child_answers(g), "the forked child (fork %d)" % k)
    finally:
        stop.set()
        for t in threads:
            t.join(60)
    assert errors == []


def pool_task(i):
    return _POOL_GRAPH.cypher(BY_ID).to_list()[0]["g"] + i


_POOL_GRAPH = None


def test_a_fork_pool_started_while_threads_read_a_disk_graph_answers(disk_graph):
    global _POOL_GRAPH
    _POOL_GRAPH = disk_graph
    stop = threading.Event()
    errors = []
    threads = busy_readers(disk_graph, stop, errors)
    try:
        for _ in range(3):
            with multiprocessing.get_context("fork").Pool(4) as pool:
                answer = pool.map_async(pool_task, range(8))
                assert answer.get(60) == [4321 % 7 + i for i in range(8)]
    finally:
        stop.set()
        for t in threads:
            t.join(60)
        _POOL_GRAPH = None
    assert errors == []
