"""A process forked while other threads run statements (readers, a writer, queries whose parallel
regions keep the query pool busy) can run statements of its own and exit: no lock stays held by a
thread that did not come along, and the child runs its parallel regions on its own thread. Every
child is watched with a deadline, so a hang fails the test instead of blocking it."""

import os

import pytest

import tovlex

from forked_children import fork_and_check, multiprocessing_children_answer, threads_running

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")

# Enough rows for the parallel aggregation and projection paths.
N = 30000
GROUPED = "MATCH (n:P) RETURN n.g AS g, count(*) AS c, sum(n.v) AS s ORDER BY g"
PROJECTED = "UNWIND range(1, 20000) AS i RETURN i * 2 AS d ORDER BY d DESC LIMIT 1"
# A correlated subquery per row: its answers are remembered for the statement in a process-wide
# table, which a fork must find free.
SUBQUERY = "MATCH (n:P) WHERE n.g = 3 AND EXISTS { MATCH (m:P {id: n.g}) } RETURN count(n) AS c"


@pytest.fixture
def busy():
    """A session and a graph handle with statements running on six threads until the test
    ends."""
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, $n) AS i CREATE (:P {id: i, g: i % 10, v: 1})", params={"n": N})
    s = g.session()
    other = tovlex.KnowledgeGraph()
    other.cypher("UNWIND range(1, $n) AS i CREATE (:P {id: i, g: i % 10, v: 1})",
                 params={"n": N})
    with threads_running(
            lambda i: s.cypher(GROUPED),
            lambda i: s.cypher(PROJECTED),
            lambda i: s.cypher("MATCH (n:P {id: 1}) RETURN n.w"),
            lambda i: s.execute("MATCH (n:P {id: 1}) SET n.w = $i", params={"i": i}),
            lambda i: other.cypher(GROUPED),
            lambda i: other.cypher(SUBQUERY)):
        yield s, other


def child_statements(s, other):
    """What a child runs: reads, a parallel aggregation, a subquery, a write and a new graph. 0 when every
    answer is right."""
    grouped = s.cypher(GROUPED)
    if [(r["g"], r["c"]) for r in grouped] != [(k, N // 10) for k in range(10)]:
        return 1
    if s.cypher(PROJECTED).scalar() != 40000:
        return 2
    if len(other.cypher(GROUPED)) != 10:
        return 3
    s.execute("CREATE (:Child {pid: $p})", params={"p": os.getpid()})
    if s.cypher("MATCH (c:Child) RETURN count(c)").scalar() != 1:
        return 4
    if s.cypher(SUBQUERY).scalar() != N // 10:
        return 6
    fresh = tovlex.KnowledgeGraph()
    fresh.cypher("UNWIND range(1, 10000) AS i CREATE (:Q {i: i})")
    if fresh.cypher("MATCH (q:Q) RETURN sum(q.i)").scalar() != 50005000:
        return 5
    return 0


def test_children_forked_while_statements_run_finish_their_own(busy):
    s, other = busy
    for _ in range(6):
        fork_and_check(lambda: child_statements(s, other))
    # The parent goes on as before and saw none of the children's writes.
    assert s.cypher("MATCH (c:Child) RETURN count(c)").scalar() == 0
    assert len(s.cypher(GROUPED)) == 10


def _mp_child(s, other, queue):
    queue.put(child_statements(s, other))


def test_multiprocessing_fork_children_finish(busy):
    s, other = busy
    multiprocessing_children_answer(_mp_child, (s, other), 3)
