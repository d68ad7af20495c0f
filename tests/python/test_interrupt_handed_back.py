"""A Ctrl-C that comes while a guarded call runs is never lost: either the call acts on it (it ends
in KeyboardInterrupt) or, once no guarded call runs any more, it reaches Python as an ordinary
SIGINT (KeyboardInterrupt, or the handler given to signal.signal), once. The signals are real:
the guard's test aid sends SIGINT to the process right after a call enters the guard (before the
engine's first look at the flag) or right before it leaves it (after the last)."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pandas as pd
import pytest

import tovlex
from tovlex import tovlex as native

from guarded_statements import (LONG_MS, PATIENCE_S, Statement, assert_interrupted, state, until,
                                wait)

if not hasattr(signal, "SIGINT") or os.name != "posix":
    pytest.skip("POSIX signals only", allow_module_level=True)

guarded = native._guarded_call
arm = native._sigint_in_guard


def settle():
    """Gives the interpreter a few chances to run a pending signal handler."""
    for _ in range(20):
        time.sleep(0.001)


@pytest.fixture
def host_sigints():
    """Counts the SIGINTs that reach the host's handler; the aid is disarmed afterwards."""
    seen = []
    previous = signal.signal(signal.SIGINT, lambda signum, frame: seen.append(signum))
    try:
        yield seen
    finally:
        arm(0, 0)
        settle()
        signal.signal(signal.SIGINT, previous)


@pytest.fixture
def default_sigint():
    """Python's own SIGINT handling (KeyboardInterrupt) for the test."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        arm(0, 0)
        signal.signal(signal.SIGINT, previous)


# ---- the guard itself ------------------------------------------------------------------------


def test_a_sigint_after_the_last_look_reaches_the_host_handler_once(host_sigints):
    arm(0, 1)
    assert wait(1) is None  # the call itself ends as it would have
    until(lambda: host_sigints)
    settle()
    assert host_sigints == [signal.SIGINT]
    assert not state()["installed"]


def test_a_sigint_after_the_last_look_raises_keyboard_interrupt_after_the_call(default_sigint):
    with pytest.raises(KeyboardInterrupt) as info:
        arm(0, 1)
        wait(1)  # as in plain Python, the interrupt surfaces as soon as the call returns
        settle()
    assert str(info.value) == ""  # the interpreter's own, not the engine's "Query interrupted"
    runs_clean(lambda: wait(1))


def runs_clean(statement):
    """Runs `statement` and lets pending handlers run; a second KeyboardInterrupt fails the test
    (rather than stopping the test run)."""
    try:
        assert statement() is None
        settle()
    except KeyboardInterrupt:
        pytest.fail("the Ctrl-C was delivered twice")


@pytest.mark.parametrize("handler", ["host", "default"])
def test_a_sigint_the_statement_acted_on_is_delivered_once(request, handler):
    seen = request.getfixturevalue("host_sigints") if handler == "host" else None
    if handler == "default":
        request.getfixturevalue("default_sigint")
    arm(1, 0)
    with pytest.raises(KeyboardInterrupt) as info:
        wait(LONG_MS)
    assert_interrupted(info.value)
    runs_clean(settle)
    runs_clean(lambda: wait(1))  # the next statement runs clean
    if seen is not None:
        assert seen == []


@pytest.mark.parametrize("observe", [False, True])
def test_a_sigint_during_python_code_inside_the_guard(host_sigints, observe):
    def send():
        os.kill(os.getpid(), signal.SIGINT)
        settle()
        return len(host_sigints)  # the guard holds it while the call runs

    if observe:
        with pytest.raises(KeyboardInterrupt) as info:
            guarded(send, observe=True)
        assert_interrupted(info.value)
        settle()
        assert host_sigints == []
    else:
        assert guarded(send) == 0
        until(lambda: host_sigints)
        settle()
        assert host_sigints == [signal.SIGINT]


@pytest.mark.parametrize("handler", ["host", "default"])
def test_a_sigint_a_step_found_and_went_past_reaches_python_after_the_call(request, handler):
    # The step finds the flag raised and finishes all the same, as one past the point of no
    # return does: the call ends as it would have, and the Ctrl-C reaches Python after it.
    if handler == "host":
        seen = request.getfixturevalue("host_sigints")
        arm(1, 0)
        assert wait(LONG_MS, carry_on=True) is None
        until(lambda: seen)
        settle()
        assert seen == [signal.SIGINT]
    else:
        request.getfixturevalue("default_sigint")
        with pytest.raises(KeyboardInterrupt) as info:
            arm(1, 0)
            wait(LONG_MS, carry_on=True)
            settle()
        assert str(info.value) == ""
    runs_clean(lambda: wait(1))


def test_a_step_that_went_past_the_sigint_leaves_it_to_a_statement_that_acts_on_it(host_sigints):
    other = Statement(LONG_MS)
    other.start()
    until(lambda: state()["nesting"] == 1)
    arm(1, 0)
    assert wait(LONG_MS, carry_on=True) is None
    other.join()
    assert_interrupted(other.error)
    settle()
    assert host_sigints == []


def test_nested_calls_hand_a_late_sigint_back_when_the_outer_one_leaves(host_sigints):
    def inner():
        arm(0, 1)
        assert wait(1) is None
        settle()
        return len(host_sigints)

    assert guarded(inner) == 0
    until(lambda: host_sigints)
    settle()
    assert host_sigints == [signal.SIGINT]


def test_a_running_statement_that_acts_on_the_sigint_answers_it_for_all(host_sigints):
    other = Statement(LONG_MS)
    other.start()
    until(lambda: state()["nesting"] == 1)
    arm(0, 1)
    assert wait(1) is None  # its own leave sends the signal; the other statement still looks
    other.join()
    assert_interrupted(other.error)
    settle()
    assert host_sigints == []


def test_the_last_call_to_leave_hands_back_whatever_thread_it_runs_on(host_sigints):
    release = threading.Event()
    holder = threading.Thread(target=lambda: guarded(lambda: release.wait(PATIENCE_S)))
    holder.start()
    until(lambda: state()["nesting"] == 1)
    arm(0, 1)
    assert wait(1) is None
    settle()
    assert host_sigints == []  # the holder still runs: the signal is not settled yet
    release.set()
    holder.join()
    until(lambda: host_sigints)
    settle()
    assert host_sigints == [signal.SIGINT]


def test_a_thread_that_blocks_sigint_hands_it_back_to_the_process(host_sigints):
    def blocked_then_guarded():
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        # Sent to the process, so another thread takes it while this one is in the guard.
        guarded(lambda: (os.kill(os.getpid(), signal.SIGINT), until(lambda: state()["flag"])))

    worker = threading.Thread(target=blocked_then_guarded)
    worker.start()
    worker.join()
    until(lambda: host_sigints)
    settle()
    assert host_sigints == [signal.SIGINT]


def test_a_second_sigint_after_the_first_was_answered_is_not_lost(host_sigints):
    other = Statement(LONG_MS)

    def run_both():
        other.start()
        until(lambda: state()["nesting"] == 2)
        os.kill(os.getpid(), signal.SIGINT)  # the other statement acts on this one
        other.join()
        os.kill(os.getpid(), signal.SIGINT)  # nothing looks at this one
        settle()
        return len(host_sigints)

    assert guarded(run_both) == 0
    assert_interrupted(other.error)
    until(lambda: host_sigints)
    settle()
    assert host_sigints == [signal.SIGINT]


def test_a_forked_child_does_not_get_its_parents_pending_sigint(host_sigints):
    def send_and_fork():
        os.kill(os.getpid(), signal.SIGINT)
        return os.fork()

    pid = guarded(send_and_fork)
    if pid == 0:
        # The child: its own Ctrl-C still reaches its handler, the parent's does not.
        code = 0
        try:
            settle()
            if host_sigints:
                code = 3
            elif wait(1) is not None:
                code = 4
            else:
                settle()
                code = 5 if host_sigints else 0
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    until(lambda: host_sigints)
    settle()
    assert host_sigints == [signal.SIGINT]


@pytest.mark.parametrize("action,ends", [
    ("SIG_DFL", -signal.SIGINT),  # the default action ends the process, as it would have
    ("SIG_IGN", 0),               # an ignored Ctrl-C stays ignored
])
def test_a_late_sigint_meets_the_action_set_for_it(action, ends):
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        import signal
        from tovlex import tovlex as native
        signal.signal(signal.SIGINT, signal.{action})
        native._sigint_in_guard(0, 1)
        native._interruptible_wait(1)
        print("went on", flush=True)
    """)], capture_output=True, text=True, timeout=120)
    assert child.returncode == ends, child.stderr
    assert child.stdout == ("went on\n" if ends == 0 else "")


# ---- every guarded entry point ---------------------------------------------------------------

TTL = """@prefix ex: <http://example.org/> .
ex:alice ex:knows ex:bob .
ex:alice ex:name "Alice" .
"""

WIKIDATA = ('<http://www.wikidata.org/entity/Q1> <http://www.wikidata.org/prop/direct/P31> '
            '<http://www.wikidata.org/entity/Q5> .\n'
            '<http://www.wikidata.org/entity/Q1> <http://www.w3.org/2000/01/rdf-schema#label> '
            '"Ada"@en .\n')


class FakeModel:
    model_name = "fake"
    dimension = 3

    def embed(self, texts):
        return np.ones((len(texts), 3), dtype=np.float32)


def small_graph():
    g = tovlex.KnowledgeGraph()
    ids = np.arange(30)
    g.add_nodes(pd.DataFrame({"id": ids, "name": [f"n{i}" for i in ids]}), "N", "id")
    g.add_relationships(pd.DataFrame({"a": ids, "b": (ids + 1) % 30, "note": ["x"] * 30}),
                        "E", "N", "a", "N", "b")
    return g


def with_vectors(g):
    rng = np.random.default_rng(1)
    g.set_node_embeddings("N", "name", {i: rng.standard_normal(8).astype(np.float32)
                                        for i in range(30)})
    return g


def with_model(g):
    g.set_embedder(FakeModel())
    return g


ENTRY_POINTS = {
    "KnowledgeGraph.cypher": lambda g, tmp: g.cypher("MATCH (n:N) RETURN count(n) AS c"),
    "Session.cypher": lambda g, tmp: g.session().cypher("MATCH (n:N) RETURN count(n) AS c"),
    "Session.execute": lambda g, tmp: g.session().execute("CREATE (:M {id: 1})"),
    "FrozenGraph.cypher": lambda g, tmp: g.freeze().cypher("MATCH (n:N) RETURN count(n) AS c"),
    "load_rdf": lambda g, tmp: tovlex.load_rdf(write(tmp / "a.ttl", TTL)),
    "save": lambda g, tmp: g.save(str(tmp / "g.tvx")),
    "export": lambda g, tmp: g.export(str(tmp / "g.graphml")),
    "export_string": lambda g, tmp: g.export_string("json"),
    "export_csv": lambda g, tmp: g.export_csv(str(tmp / "csv")),
    "export csv pair": lambda g, tmp: g.export(str(tmp / "pair.csv"), format="csv"),
    "pagerank": lambda g, tmp: g.pagerank(),
    "label_propagation": lambda g, tmp: g.label_propagation(),
    "connected_components": lambda g, tmp: g.connected_components(),
    "relationships from a query": lambda g, tmp: g.add_relationships(
        None, "Q", "N", "src", "N", "dst",
        query="MATCH (a:N) WHERE a.id < 3 RETURN a.id AS src, a.id + 1 AS dst"),
    "load_ntriples": lambda g, tmp: tovlex.KnowledgeGraph().load_ntriples(
        write(tmp / "w.nt", WIKIDATA)),
    "shortest_path": lambda g, tmp: g.shortest_path("N", 0, "N", 5),
    "build_vector_index": lambda g, tmp: with_vectors(g).build_vector_index("N", "name"),
    "embed_relationship_texts": lambda g, tmp: with_model(g).embed_relationship_texts(
        "E", "note", show_progress=False),
}


def write(path, text):
    path.write_text(text)
    return str(path)


@pytest.mark.parametrize("name", sorted(ENTRY_POINTS))
def test_a_late_sigint_reaches_the_host_after_each_guarded_entry_point(tmp_path, host_sigints,
                                                                        name):
    g = small_graph()
    arm(0, 1)
    ENTRY_POINTS[name](g, tmp_path)  # ends as it would have, after its last look
    until(lambda: host_sigints)
    settle()
    assert host_sigints == [signal.SIGINT]
    assert state()["installed"] is False


# These look at the flag only after their first few thousand steps: on a graph this small they end
# before their first look, and the signal is then handed back like a late one.
FIRST_LOOK_LATER = {"connected_components", "shortest_path"}


@pytest.mark.parametrize("name", sorted(ENTRY_POINTS))
def test_a_sigint_each_guarded_entry_point_acted_on_is_not_delivered_again(tmp_path,
                                                                           host_sigints, name):
    g = small_graph()
    arm(1, 0)
    if name in FIRST_LOOK_LATER:
        ENTRY_POINTS[name](g, tmp_path)
        until(lambda: host_sigints)
    else:
        with pytest.raises(KeyboardInterrupt):
            ENTRY_POINTS[name](g, tmp_path)
    settle()
    assert host_sigints == ([signal.SIGINT] if name in FIRST_LOOK_LATER else [])
    # The graph answers the next statement as usual.
    assert g.cypher("MATCH (n:N) RETURN count(n) AS c").to_list() == [{"c": 30}]
