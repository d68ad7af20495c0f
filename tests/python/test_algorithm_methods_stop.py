"""The Python algorithm methods run with the interpreter lock released: Ctrl-C stops them
(KeyboardInterrupt "Query interrupted"), their timeout_ms ends them with CypherTimeoutError as
the Cypher forms end, and other Python threads run meanwhile. Each probe runs in a child process
with a timeout, so a method that ignores the stop fails the test instead of hanging it."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

from process_work import wait_for_work

if not hasattr(signal, "SIGINT") or os.name != "posix":
    pytest.skip("POSIX signals only", allow_module_level=True)

# 20,000 nodes and 80,000 relationships: every method below runs for seconds on it.
CHILD = textwrap.dedent("""
    import os, random, signal, sys, threading, time
    import pandas as pd
    import tovlex
    from tovlex import tovlex as native

    n = 20000
    rng = random.Random(7)
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(n)}), "N", "id")
    ends = ([(i, (i * 7 + 1) % n) for i in range(n)] + [(i, (i + 1) % n) for i in range(n)]
            + [(rng.randrange(n), rng.randrange(n)) for _ in range(40000)])
    g.add_relationships(pd.DataFrame(ends, columns=["a", "b"]), "E", "N", "a", "N", "b")
    pairs = [(i, (i * 7919) % n) for i in range(n)]
    calls = {
        "all_paths": lambda **kw: g.all_paths("N", 0, "N", n - 1, max_hops=12, **kw),
        "betweenness_centrality": lambda **kw: g.betweenness_centrality(**kw),
        "closeness_centrality": lambda **kw: g.closeness_centrality(**kw),
        "shortest_path_lengths_batch": lambda **kw: g.shortest_path_lengths_batch("N", pairs, **kw),
    }
    call = calls[sys.argv[1]]
    how = sys.argv[2]

    if how == "interrupt":
        sent = []
        def send():
            # Once the method has entered its guarded run.
            while native._interrupt_guard_state()["nesting"] < 1:
                time.sleep(0.001)
            sent.append(time.process_time())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=send, daemon=True).start()
        try:
            call()
            print("answered")
        except KeyboardInterrupt as e:
            # The work done after the signal (processor time of every thread), which a loaded
            # machine does not stretch as it stretches the time passed.
            print("KeyboardInterrupt", str(e).replace(" ", "_"),
                  round(time.process_time() - sent[0], 2))
    elif how == "timeout":
        try:
            call(timeout_ms=300)
            print("answered")
        except tovlex.CypherTimeoutError as e:
            print("CypherTimeoutError", "elapsed" in str(e) and "limit 300ms" in str(e), 0)
    else:
        # A thread ticks while the method runs and stops it at its fifth tick: a method that
        # held the interpreter lock would run to its end first, however long the ticker waits.
        ticks = []
        def tick():
            while native._interrupt_guard_state()["nesting"] < 1:
                time.sleep(0.001)
            while len(ticks) < 5:
                ticks.append(1)
                time.sleep(0.01)
            os.kill(os.getpid(), signal.SIGINT)
        ticker = threading.Thread(target=tick, daemon=True)
        ticker.start()
        try:
            call()
            print("answered", len(ticks), 0)
        except KeyboardInterrupt:
            print("ticks", len(ticks), 0)
""")

METHODS = ["all_paths", "betweenness_centrality", "closeness_centrality",
           "shortest_path_lengths_batch"]


def child(method, how):
    done = subprocess.run([sys.executable, "-c", CHILD, method, how], capture_output=True,
                          text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


@pytest.mark.parametrize("method", METHODS)
def test_ctrl_c_stops_an_algorithm_method(method):
    what, text, seconds = child(method, "interrupt")
    assert (what, text) == ("KeyboardInterrupt", "Query_interrupted")
    # Stopped within a few milliseconds of work, not at the end of the run (a generous bound, in
    # processor seconds).
    assert float(seconds) < 10, seconds


@pytest.mark.parametrize("method", METHODS)
def test_the_deadline_of_an_algorithm_method_raises_the_cypher_timeout(method):
    assert child(method, "timeout") == ["CypherTimeoutError", "True", "0"]


@pytest.mark.parametrize("method", ["all_paths", "betweenness_centrality"])
def test_other_threads_run_while_an_algorithm_method_computes(method):
    what, ticks, _ = child(method, "lock")
    # Holding the lock would let the ticker tick once at most before the method's end.
    assert (what, ticks) == ("ticks", "5")


COMPONENTS_CHILD = textwrap.dedent("""
    import sys, time
    import numpy as np, pandas as pd
    import tovlex
    n = 2_000_000
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": np.arange(n)}), "N", "id")
    a = np.arange(n)
    g.add_relationships(pd.DataFrame({"a": a, "b": (a * 7 + 1) % n}), "E", "N", "a", "N", "b")
    for weak in (True, False):
        print("ready", flush=True)
        sys.stdin.readline()
        print("calling", flush=True)
        try:
            g.connected_components(weak=weak)
            print("answered", flush=True)
        except KeyboardInterrupt as e:
            print("KeyboardInterrupt", str(e).replace(" ", "_"), flush=True)
""")


def test_ctrl_c_stops_connected_components_both_ways():
    # The rows are made with the interpreter lock held while the search runs beside them, so the
    # signal comes from outside the process, as a terminal's Ctrl-C does.
    child = subprocess.Popen([sys.executable, "-c", COMPONENTS_CHILD], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        answers = []
        for _ in range(2):
            assert child.stdout.readline().strip() == "ready"
            child.stdin.write("go\n")
            child.stdin.flush()
            assert child.stdout.readline().strip() == "calling"
            # Well into the search (a second or more of work), by the work done since the call
            # began rather than by the time passed.
            assert wait_for_work(child.pid, 0.15)
            child.send_signal(signal.SIGINT)
            answers.append(child.stdout.readline().strip())
        assert answers == ["KeyboardInterrupt Query_interrupted"] * 2
        assert child.wait(timeout=120) == 0
    finally:
        child.kill()
