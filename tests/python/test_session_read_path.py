"""The read path shared by Session.cypher, Session.execute and FrozenGraph.cypher: statements are
classified once per text and per thread, and readers hand the interpreter lock back through a
shared gate. What must hold: a remembered classification never lets a write through a read-only
call nor refuses a read, errors are raised every time, a failing read leaves the gate free for
the others, and a process forked while readers run can still read."""

import os
import signal
import threading

import pytest

import tovlex

READ_ONLY_TEXT = (
    "Invalid argument: Session.cypher() is read-only — CREATE/SET/DELETE/REMOVE/MERGE are not "
    "allowed here. Use Session.execute() for serialized writes."
)


@pytest.fixture
def s():
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 5) AS i CREATE (:P {id: i})")
    return g.session()


def run_threads(bodies):
    errors = []

    def wrap(fn):
        def body():
            try:
                fn()
            except Exception as exc:  # reported below, never swallowed
                errors.append(exc)
        return body

    threads = [threading.Thread(target=wrap(fn)) for fn in bodies]
    for t in threads:
        t.start()
    for t in threads:
        # A hang guard, not a speed limit: a reader stuck at the gate never returns.
        t.join(120)
    assert not any(t.is_alive() for t in threads), "a reader never got the interpreter lock back"
    assert errors == []


# ---- classification of repeated statements -----------------------------------------------------

CASES = [
    # (query, what Session.cypher does with it)
    ("MATCH (n:P) RETURN count(n) AS c", "rows"),
    ("CREATE (:P {id: 99})", "refused"),
    ("MATCH (n:P {id: 1}) SET n.x = 1", "refused"),
    ("EXPLAIN MATCH (n:P) RETURN n", "rows"),
    ("MATCH (n:P RETURN n", "syntax"),
]


@pytest.mark.parametrize("query,outcome", CASES)
def test_a_statement_gets_the_same_answer_every_time(s, query, outcome):
    frozen = s.snapshot()
    for _ in range(3):
        for call in (s.cypher, frozen.cypher):
            if outcome == "rows":
                assert call(query).columns
            elif outcome == "syntax":
                with pytest.raises(tovlex.CypherSyntaxError):
                    call(query)
            elif call is s.cypher:
                with pytest.raises(tovlex.ArgumentError) as info:
                    call(query)
                assert str(info.value) == READ_ONLY_TEXT
    assert s.cypher("MATCH (n:P) RETURN count(n) AS c").scalar() == 5


def test_execute_writes_a_statement_that_cypher_refused(s):
    query = "MATCH (n:P {id: 2}) SET n.x = 7"
    with pytest.raises(tovlex.ArgumentError):
        s.cypher(query)
    s.execute(query)
    assert s.cypher("MATCH (n:P {id: 2}) RETURN n.x").scalar() == 7
    with pytest.raises(tovlex.ArgumentError):
        s.cypher(query)


def test_more_statements_than_one_thread_remembers_keep_their_answers(s):
    # Several hundred distinct texts, twice round: whatever the memo forgets or keeps, each text
    # is judged on its own.
    for _ in range(2):
        for i in range(300):
            assert s.cypher(f"RETURN {i} AS x").scalar() == i
            with pytest.raises(tovlex.ArgumentError):
                s.cypher(f"CREATE (:Q {{k: {i}}})")
    assert s.cypher("MATCH (q:Q) RETURN count(q) AS c").scalar() == 0


# ---- many readers ------------------------------------------------------------------------------


def test_failing_reads_in_many_threads_leave_the_others_running(s):
    def reader(slot):
        def body():
            for i in range(300):
                if (i + slot) % 3 == 0:
                    with pytest.raises(tovlex.CypherSyntaxError):
                        s.cypher("RETURN (")
                elif (i + slot) % 3 == 1:
                    with pytest.raises(tovlex.KgError):
                        s.cypher("MATCH (n:P {id: $id}) RETURN n.id / 0 AS x",
                                 params={"id": 1})
                else:
                    assert s.cypher("MATCH (n:P {id: $id}) RETURN n.id AS x",
                                    params={"id": i % 5 + 1}).scalar() == i % 5 + 1
        return body

    run_threads([reader(k) for k in range(8)])


def test_readers_see_whole_writes_while_a_writer_runs(s):
    s.execute("CREATE (:Pair {a: 0, b: 0})")

    def writer():
        for i in range(1, 200):
            s.execute("MATCH (p:Pair) SET p.a = $i, p.b = $i", params={"i": i})

    def reader():
        for _ in range(400):
            row = s.cypher("MATCH (p:Pair) RETURN p.a AS a, p.b AS b")[0]
            assert row["a"] == row["b"]

    run_threads([writer] + [reader] * 6)
    assert s.cypher("MATCH (p:Pair) RETURN p.a").scalar() == 199


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_process_forked_while_readers_run_can_read(s):
    stop = threading.Event()

    def reader():
        while not stop.is_set():
            s.cypher("MATCH (n:P) RETURN count(n) AS c").scalar()

    threads = [threading.Thread(target=reader) for _ in range(4)]
    for t in threads:
        t.start()
    try:
        for _ in range(5):
            pid = os.fork()
            if pid == 0:  # the child: a read that got stuck would be ended by the alarm
                signal.alarm(30)
                code = 0 if s.cypher("MATCH (n:P) RETURN count(n) AS c").scalar() == 5 else 1
                os._exit(code)
            _, status = os.waitpid(pid, 0)
            assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    finally:
        stop.set()
        for t in threads:
            t.join()
