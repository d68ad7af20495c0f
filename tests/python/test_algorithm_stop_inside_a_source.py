"""Betweenness, closeness, label propagation and Louvain read their deadline and cancel flag
inside one source's search or one pass, not only between sources or passes: on a graph where
one source costs many times the deadline, the run ends with the timeout (or KeyboardInterrupt at
Ctrl-C) instead of answering after the sources it had begun. Each probe runs in a child process
with a timeout, so a run that ignores the stop fails the test instead of hanging it."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

from process_work import cpu_seconds, wait_for_work

if not hasattr(signal, "SIGINT") or os.name != "posix":
    pytest.skip("POSIX signals only", allow_module_level=True)

# One connected graph of 200,000 nodes and 800,000 relationships: a single source's search, or a
# single pass, walks all of it, and ten sources take far longer than the deadline left after the
# run has set up.
CHILD = textwrap.dedent("""
    import sys, tempfile, time
    import numpy as np, pandas as pd
    import tovlex

    graphs = {}

    def graph(storage, n=200_000):
        if (storage, n) not in graphs:
            rng = np.random.default_rng(3)
            a = np.arange(n)
            ends = pd.DataFrame({"a": np.concatenate([a, rng.integers(0, n, 3 * n)]),
                                 "b": np.concatenate([(a + 1) % n, rng.integers(0, n, 3 * n)])})
            g = (tovlex.KnowledgeGraph() if storage == "memory" else
                 tovlex.KnowledgeGraph(storage=storage, path=tempfile.mkdtemp() + "/g"))
            g.add_nodes(pd.DataFrame({"id": a}), "N", "id")
            g.add_relationships(ends, "E", "N", "a", "N", "b")
            graphs[(storage, n)] = g
        return graphs[(storage, n)]

    def cypher(call):
        def run(g, timeout_ms=None):
            q = f"CALL {call} YIELD node RETURN count(*) AS c"
            return g.cypher(q, timeout_ms=timeout_ms).to_list()
        return run

    # Each call, and the Cypher form whose run time (without turning many rows into Python
    # objects) places the deadline.
    betweenness = cypher("betweenness({sample_size: 10})")
    closeness = cypher("closeness({sample_size: 10})")
    label_propagation = cypher("label_propagation({max_iterations: 3})")
    louvain = cypher("louvain()")
    calls = {
        "betweenness_centrality": (
            lambda g, **kw: g.betweenness_centrality(sample_size=10, top_k=1, **kw), betweenness),
        "closeness_centrality": (
            lambda g, **kw: g.closeness_centrality(sample_size=10, top_k=1, **kw), closeness),
        "label_propagation": (
            lambda g, **kw: g.label_propagation(max_iterations=3, **kw), label_propagation),
        "louvain_communities": (lambda g, **kw: g.louvain_communities(**kw), louvain),
        "CALL betweenness": (betweenness, betweenness),
        "CALL closeness": (closeness, closeness),
        "CALL label_propagation": (label_propagation, label_propagation),
        "CALL louvain": (louvain, louvain),
        "CALL leiden": (cypher("leiden()"), None),
    }
    for line in sys.stdin:
        name, how, storage = line.rstrip("\\n").split("|")
        call, measure = calls[name]
        # Label propagation settles on this graph within a few passes, over in about the time
        # the signal takes to be sent: Ctrl-C is sent into its run over a graph five times larger.
        quick = how == "interrupt" and "label_propagation" in name
        g = graph(storage, 1_000_000 if quick else 200_000)
        print("ready", flush=True)
        if how == "timeout":
            # A third of the quicker of two whole runs: past the setup, well inside the ten
            # sources or the passes however loaded the machine is.
            runs = []
            for _ in range(2):
                started = time.monotonic()
                measure(g)
                runs.append(time.monotonic() - started)
            limit = max(1, int(min(runs) * 1000 / 3))
            try:
                call(g, timeout_ms=limit)
                print("answered", flush=True)
            except tovlex.CypherTimeoutError as e:
                print("CypherTimeoutError", f"limit {limit}ms" in str(e), flush=True)
        else:
            print("calling", flush=True)
            try:
                call(g)
                print("answered", flush=True)
            except KeyboardInterrupt as e:
                print("KeyboardInterrupt", str(e).replace(" ", "_"), flush=True)
""")

CALLS = ["betweenness_centrality", "closeness_centrality", "label_propagation",
         "louvain_communities", "CALL betweenness", "CALL closeness", "CALL label_propagation",
         "CALL louvain"]


@pytest.fixture(scope="module")
def child():
    proc = subprocess.Popen([sys.executable, "-c", CHILD], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    yield proc
    proc.kill()
    proc.wait()


def ask(proc, line):
    proc.stdin.write(line + "\n")
    proc.stdin.flush()


# Louvain's passes take seconds here; its deadline is read before each pass as well, so Ctrl-C
# below is what shows the reading inside a pass.
@pytest.mark.parametrize("name", [c for c in CALLS if "louvain" not in c])
def test_a_deadline_inside_the_first_sources_ends_the_run_with_the_timeout(child, name):
    ask(child, f"{name}|timeout|memory")
    assert child.stdout.readline().strip() == "ready"
    assert child.stdout.readline().split() == ["CypherTimeoutError", "True"]


# Mapped and disk graphs are read from storage before the passes by the community algorithms,
# and copied first by the centralities: a stop is read in both the reading and the passes.
@pytest.mark.parametrize("name, storage", [(name, "memory") for name in CALLS] + [
    (name, storage) for storage in ("mapped", "disk")
    for name in ("louvain_communities", "CALL label_propagation", "CALL leiden",
                 "CALL betweenness")])
def test_ctrl_c_from_outside_ends_the_run_with_keyboard_interrupt(child, name, storage):
    ask(child, f"{name}|interrupt|{storage}")
    assert child.stdout.readline().strip() == "ready"
    assert child.stdout.readline().strip() == "calling"
    # Into the run (its guard is entered right after "calling"), by the work done rather than
    # the time passed: a signal that came before would be the interpreter's own.
    assert wait_for_work(child.pid, 0.05)
    sent = cpu_seconds(child.pid)
    child.send_signal(signal.SIGINT)
    assert child.stdout.readline().split() == ["KeyboardInterrupt", "Query_interrupted"]
    # A generous bound, in processor seconds of every thread (a loaded machine stretches the
    # time passed, not the work): within a second of work, not after the sources begun.
    assert cpu_seconds(child.pid) - sent < 5
