"""Process-level hazards of an engine that runs threads inside the user's process.

- A query pool started under a tight address-space limit: the process must not be ended from
  inside the thread scheduler when a worker cannot be started. A statement either gets its rows
  (on the workers that could be started, or on the calling thread) or fails with MemoryError,
  and the process goes on.
- A fork while other threads run statements that fill a graph's own caches (the id index, the
  relationship counts, the distinct-value counts) on memory and mapped storage: the child must
  find every lock of the graph free.

Each case runs in a child process watched with a deadline, so an abort or a hang fails the test
instead of ending or blocking the test run."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import tovlex

from forked_children import fork_and_check

CAPPED_CHILD = textwrap.dedent(
    r"""
    import json, resource, sys
    import tovlex

    def status(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1])
        raise RuntimeError(field)

    queries = json.loads(sys.argv[2])
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 70000) AS i CREATE (:P {id: i, g: i % 7})")
    # The pool must not exist yet: it is to be built under the limit.
    assert status("Threads:") == 1, status("Threads:")
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS,
                       (status("VmSize:") * 1024 + int(sys.argv[1]) * 1024 * 1024, hard))
    capped = []
    for q in queries:
        try:
            capped.append(g.cypher(q).to_list())
        except MemoryError:
            capped.append("MemoryError")
    threads = status("Threads:")
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    free = [g.cypher(q).to_list() for q in queries]
    print(json.dumps({"capped": capped, "free": free, "threads": threads}), flush=True)
    """
)

# Statements whose work is cut into parallel regions (a sort of 70000 rows, a projection and a
# grouping over them), with their rows.
CAPPED_QUERIES = [
    ("MATCH (n:P) WITH n ORDER BY n.id DESC RETURN n.id AS i LIMIT 2",
     [{"i": 70000}, {"i": 69999}]),
    ("MATCH (n:P) RETURN n.g AS g, count(*) AS c, sum(n.id) AS s ORDER BY g",
     [{"g": k, "c": len(range(k or 7, 70001, 7)), "s": sum(range(k or 7, 70001, 7))}
      for k in range(7)]),
    ("MATCH (n:P) WITH n.id * 2 AS d ORDER BY d RETURN d LIMIT 1", [{"d": 2}]),
]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
def test_pool_started_under_an_address_space_cap_never_ends_the_process(tmp_path):
    """The caps run from one that leaves no room for a single worker to one with room for a
    dozen or more; before the pool checked for room, most of them ended the process with the
    scheduler's "pthread_create has failed" or the loader's "cannot allocate memory for
    thread-local data"."""
    script = tmp_path / "capped.py"
    script.write_text(CAPPED_CHILD)
    env = {**os.environ, "TOVLEX_QUERY_THREADS": "32", "OPENBLAS_NUM_THREADS": "1"}
    queries = json.dumps([q for q, _ in CAPPED_QUERIES])
    expected = [rows for _, rows in CAPPED_QUERIES]
    caps_mib = [96, 160, 200, 300, 600, 2048]
    seen = {}
    for cap in caps_mib:
        done = subprocess.run([sys.executable, str(script), str(cap), queries],
                              capture_output=True, text=True, timeout=300, env=env)
        assert done.returncode == 0, (cap, done.returncode, done.stderr[-2000:])
        answer = json.loads(done.stdout)
        for got, rows in zip(answer["capped"], expected):
            assert got in (rows, "MemoryError"), (cap, got)
        assert answer["free"] == expected, cap
        seen[cap] = answer["threads"]
    # With room, the pool still gets workers (no more than it was asked for).
    assert 1 < seen[caps_mib[-1]] <= 33, seen


# ---- fork while a session writes in place -----------------------------------------------------

# A fresh interpreter, so that the statement it runs on `reader` is the first of the process to
# hand the interpreter lock back (whose gate is registered with the fork handlers on first use).
# A session write runs in place under the session's graph lock, so the fork waits for it, and
# meanwhile the reader's statement ends and registers that gate. Before registrations stopped
# waiting for a fork, the gate's initialiser was caught half-done by the fork and the child's
# first statement waited for it forever; before the slot allocator's lock was ordered after the
# graph locks, the fork itself waited forever (it held that lock while the write needed it).
FORK_DURING_WRITE_CHILD = textwrap.dedent(
    r"""
    import json, os, signal, sys, threading, time
    import tovlex

    storage = sys.argv[1]
    def graph():
        return (tovlex.KnowledgeGraph() if storage == "memory"
                else tovlex.KnowledgeGraph(storage=storage))
    g = graph()
    g.cypher("UNWIND range(1, 100000) AS i CREATE (:P {id: i, g: i % 10})")
    reader = graph()
    reader.cypher("UNWIND range(1, 100000) AS i CREATE (:P {id: i, g: i % 10})")
    s = g.session()
    del g  # the session holds its graph alone: its writes run in place

    def write():
        s.execute("UNWIND range(1, 400000) AS i CREATE (:Q {i: i})")
    def read():
        reader.cypher("MATCH (a:P), (b:P) WHERE a.id < 200 AND b.id < 2000 AND a.g = b.g "
                      "RETURN count(*)")
    w = threading.Thread(target=write)
    w.start()
    time.sleep(0.1)
    t = threading.Thread(target=read)
    t.start()
    time.sleep(0.02)
    pid = os.fork()
    if pid == 0:
        code = 99
        try:
            signal.alarm(60)
            n = s.cypher("MATCH (q:Q) RETURN count(q) AS n").scalar()
            r = reader.cypher("MATCH (p:P) WHERE p.g = 3 RETURN count(p) AS n").scalar()
            # The fork waits for a write under way and sees all of it; one that came before
            # the write began (a loaded machine may start the writer late) sees none of it.
            code = 0 if n in (0, 400000) and r == 10000 else 3
        finally:
            os._exit(code)
    w.join()
    t.join()
    deadline = time.monotonic() + 60
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            status = None
            break
        time.sleep(0.01)
    child = None if status is None else (os.WIFEXITED(status) and os.WEXITSTATUS(status))
    print(json.dumps({"child": child}), flush=True)
    """
)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("storage", ["memory", "mapped"])
def test_fork_during_an_in_place_session_write_finishes_in_both_processes(tmp_path, storage):
    script = tmp_path / "fork_during_write.py"
    script.write_text(FORK_DURING_WRITE_CHILD)
    try:
        done = subprocess.run([sys.executable, str(script), storage], capture_output=True,
                              text=True, timeout=180, cwd=tmp_path)
    except subprocess.TimeoutExpired:
        pytest.fail("the forking process hung")
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    assert json.loads(done.stdout) == {"child": 0}, "the forked child hung or failed"


# ---- fork while a graph's caches are being filled --------------------------------------------

N = 20000
ID_READ = "MATCH (n:P {id: $i}) RETURN n.id AS id"
EDGE_READ = "MATCH ()-[r:R]->() RETURN count(r) AS c"
DISTINCT_READ = "MATCH (n:P) RETURN count(DISTINCT n.g) AS c"


def graph_on(storage):
    g = tovlex.KnowledgeGraph() if storage == "memory" else tovlex.KnowledgeGraph(storage=storage)
    g.cypher("UNWIND range(1, $n) AS i CREATE (:P {id: i, g: i % 10})", params={"n": N})
    g.cypher("UNWIND range(1, 3000) AS i MATCH (a:P {id: i}), (b:P {id: i + 1}) "
             "CREATE (a)-[:R]->(b)")
    return g


def child_reads(g):
    """0 when the child's reads, a write and the reads after it are right."""
    if g.cypher(ID_READ, params={"i": 7}).to_list() != [{"id": 7}]:
        return 1
    if g.cypher(EDGE_READ).scalar() != 3000 or g.cypher(DISTINCT_READ).scalar() != 10:
        return 2
    g.cypher("MATCH (a:P {id: 5000}), (b:P {id: 6000}) CREATE (a)-[:R]->(b), (:P {id: -1, g: 99})")
    if g.cypher(ID_READ, params={"i": -1}).to_list() != [{"id": -1}]:
        return 3
    if g.cypher(EDGE_READ).scalar() != 3001 or g.cypher(DISTINCT_READ).scalar() != 11:
        return 4
    return 0


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("storage", ["memory", "mapped"])
def test_child_forked_while_graph_caches_fill_uses_the_graph(storage):
    """Every write moves the graph's version, so the read after it fills the cache again (under
    the cache's own lock) while the main thread forks."""
    g = graph_on(storage)
    stop = threading.Event()
    errors = []

    def loop(read):
        def body():
            i = 0
            try:
                while not stop.is_set():
                    i += 1
                    g.cypher("MATCH (n:P {id: 1}) SET n.w = $i", params={"i": i})
                    g.cypher(read, params={"i": i % N + 1})
            except Exception as exc:  # reported below, never swallowed
                errors.append(exc)
        return body

    threads = [threading.Thread(target=loop(q)) for q in (ID_READ, EDGE_READ, DISTINCT_READ)]
    for t in threads:
        t.start()
    try:
        for k in range(12):
            time.sleep(0.002 * (k % 5))
            fork_and_check(lambda: child_reads(g))
    finally:
        stop.set()
        for t in threads:
            t.join(60)
    assert errors == []
    # The parent saw none of the children's writes.
    assert g.cypher(ID_READ, params={"i": -1}).to_list() == []
