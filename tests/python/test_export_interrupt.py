"""Ctrl-C stops an export, the text projection, a diff and a vector index build within moments,
and the command or method says one thing: that nothing was written (or printed, or built). The
file at the target stays as it was. The signal comes from outside the child process, as a
terminal's Ctrl-C does."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

from console_scripts import installed_console_script, wait_until_it_reads
from process_work import wait_for_work

if not hasattr(signal, "SIGINT") or os.name != "posix":
    pytest.skip("POSIX signals only", allow_module_level=True)

# 500,000 nodes with a few properties and as many relationships: each export below takes
# seconds, long past the moment the signal is sent.
MAKE = textwrap.dedent("""
    import numpy as np, pandas as pd, tovlex
    n = 500_000
    a = np.arange(n)
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": a, "name": ["n%d" % i for i in a], "x": a * 0.5}), "N", "id")
    g.add_relationships(pd.DataFrame({"a": a, "b": (a * 7 + 1) % n}), "E", "N", "a", "N", "b")
""")


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    path = tmp_path_factory.mktemp("big") / "big.tvx"
    subprocess.run([sys.executable, "-c", MAKE + f"g.save({str(path)!r})\n"], check=True,
                   timeout=120)
    return path


@pytest.mark.parametrize("command", ["export-sqlite", "export-text", "diff"])
def test_ctrl_c_stops_a_cli_export_and_says_nothing_was_written(big, tmp_path, command):
    out = tmp_path / "out.sql"
    out.write_text("earlier\n")
    args = {"export-sqlite": [str(big), str(out)], "export-text": [str(big)],
            "diff": [str(big), str(big)]}[command]
    child = subprocess.Popen([installed_console_script("tovlex"), command, *args],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # Once the command reads the graph its Ctrl-C is its own (the export, the projection or the
    # diff then takes seconds more).
    assert wait_until_it_reads(child, big), child.communicate()
    child.send_signal(signal.SIGINT)
    stdout, stderr = child.communicate(timeout=60)
    assert child.returncode == 130, stderr
    said = "nothing was written to " + str(out) if command == "export-sqlite" else "nothing was printed"
    assert stderr == f"tovlex: interrupted (Ctrl-C): {said}\n"
    assert stdout == ""
    assert out.read_text() == "earlier\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.sql"]


CHILD = MAKE + textwrap.dedent("""
    import os, signal, sys, threading, time
    how, target, sender = sys.argv[1:4]
    if how == "export_csv":
        earlier = tovlex.KnowledgeGraph()
        earlier.cypher("CREATE (:N {id: 1, title: 'earlier'})")
        earlier.export_csv(target)
    else:
        with open(target, "w") as f:
            f.write("earlier")

    def state():
        if os.path.isdir(target):
            return sorted((os.path.relpath(os.path.join(b, f), target), open(os.path.join(b, f)).read())
                          for b, _d, fs in os.walk(target) for f in fs)
        return open(target).read(), sorted(os.listdir(os.path.dirname(target)))

    before = state()
    if how == "export_csv":
        # A reader of the folder holds it (shared, as a load from it does): the export cannot
        # move its files into place, so the Ctrl-C comes while it runs, however fast it is.
        import fcntl
        reader = os.open(target, os.O_RDONLY)
        fcntl.flock(reader, fcntl.LOCK_SH)
    calls = {
        "sqlite": lambda: g.export(target, format="sqlite"),
        "graphml": lambda: g.export(target),
        "export_string": lambda: g.export_string("graphml"),
        "export_csv": lambda: g.export_csv(target),
        "to_text": lambda: g.to_text(),
    }
    if sender == "thread":
        # Another thread of the process sends the signal while the export runs (once it has
        # entered its guarded run).
        from tovlex import tovlex as native
        def send():
            while native._interrupt_guard_state()["nesting"] < 1:
                time.sleep(0.001)
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=send, daemon=True).start()
    print("calling", flush=True)
    try:
        calls[how]()
        print("answered", flush=True)
    except KeyboardInterrupt as e:
        print("KeyboardInterrupt", flush=True)
        print(str(e), flush=True)
    print("as it was" if state() == before else f"changed: {state()}", flush=True)
""")


@pytest.mark.parametrize("sender", ["terminal", "thread"])
@pytest.mark.parametrize("how", ["sqlite", "graphml", "export_string", "export_csv", "to_text"])
def test_ctrl_c_stops_a_python_export_and_leaves_the_target_as_it_was(tmp_path, how, sender):
    target = tmp_path / {"sqlite": "x.sqlite", "export_csv": "out"}.get(how, "x.graphml")
    child = subprocess.Popen([sys.executable, "-c", CHILD, how, str(target), sender],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "calling"
        if sender == "terminal":
            # Into the export (seconds of work), by the work done since the call rather than
            # the time passed: a signal that came before it would be the interpreter's own.
            assert wait_for_work(child.pid, 0.05)
            child.send_signal(signal.SIGINT)
        said = [child.stdout.readline().strip() for _ in range(3)]
        assert child.wait(timeout=60) == 0
    finally:
        child.kill()
    left = {"export_string": "no text was made", "to_text": "no text was made",
            "export_csv": f"nothing was written to {target}: what it held is as it was"
            }.get(how, f"nothing was written to {target}")
    assert said == ["KeyboardInterrupt", f"export interrupted: {left}", "as it was"]
    if how == "export_csv":
        # Nothing of the stopped export's own is left (the earlier export's mark stays).
        assert not [p for p in os.listdir(target)
                    if p.startswith(".tovlex-export") and p != ".tovlex-export.json"]
    else:
        assert sorted(os.listdir(tmp_path)) == [target.name]


def test_other_threads_run_while_the_text_projection_is_made():
    import threading
    import numpy as np
    import pandas as pd
    import tovlex
    from tovlex import tovlex as native
    n = 200_000
    a = np.arange(n)
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": a, "name": ["n%d" % i for i in a]}), "N", "id")
    g.add_relationships(pd.DataFrame({"a": a, "b": (a * 7 + 1) % n}), "E", "N", "a", "N", "b")
    stop = threading.Event()
    inside = [0]

    def count():
        # Python code runs here only while the projection does not hold the interpreter lock.
        while not stop.is_set():
            if native._interrupt_guard_state()["nesting"] >= 1:
                inside[0] += 1

    other = threading.Thread(target=count)
    other.start()
    try:
        text = g.to_text()
    finally:
        stop.set()
        other.join(60)
    assert text.startswith("# N (200000 node(s))\n")
    assert inside[0] > 0


INDEX_CHILD = textwrap.dedent("""
    import numpy as np, pandas as pd, tovlex
    n = 40_000
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": np.arange(n), "t": ["x"] * n}), "D", "id")
    v = np.random.default_rng(1).standard_normal((n, 48)).astype(np.float32)
    g.set_node_embeddings("D", "t", {i: v[i] for i in range(n)})
    print("calling", flush=True)
    try:
        g.build_vector_index("D", "t")
        print("answered", flush=True)
    except KeyboardInterrupt as e:
        print("KeyboardInterrupt", flush=True)
        print(str(e), flush=True)
    print(g.has_vector_index("D", "t"), flush=True)
    # The store is whole: the index builds afterwards.
    print(g.build_vector_index("D", "t", m=4)["indexed"], flush=True)
""")


def test_ctrl_c_stops_a_vector_index_build_and_keeps_no_index():
    child = subprocess.Popen([sys.executable, "-c", INDEX_CHILD], stdout=subprocess.PIPE,
                             text=True)
    try:
        assert child.stdout.readline().strip() == "calling"
        assert wait_for_work(child.pid, 0.05)  # into the build, as above
        child.send_signal(signal.SIGINT)
        said = [child.stdout.readline().strip() for _ in range(4)]
        assert child.wait(timeout=120) == 0
    finally:
        child.kill()
    assert said == ["KeyboardInterrupt",
                    "vector index build interrupted: no index was built, the vectors and any "
                    "earlier index are as they were", "False", "40000"]
