"""Forks beside threads whose work shares the query pool: a disk save of one graph and a disk
export of another. A thread that waits for its own parallel work must never wait, through the
pool, on work the forking thread can itself block.

The parent that forks is itself run in a child process with a timeout: a hang in its fork is a
failure, never a test that blocks."""
import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")

FORKS = 60

SCRIPT = textwrap.dedent(
    """
    import os, sys, threading, time
    sys.path.insert(0, {tests!r})
    import tovlex
    from forked_children import fork_and_check, threads_running

    root, storage, forks = sys.argv[1], sys.argv[2], int(sys.argv[3])
    N = 150000

    def graph(name):
        if storage == "disk":
            g = tovlex.open(os.path.join(root, name), storage="disk")
        else:
            g = tovlex.KnowledgeGraph()
        g.cypher("UNWIND range(1, $n) AS i CREATE (:P {{id: i, g: i % 7, t: 'w' + toString(i)}})",
                 params={{"n": N}})
        g.cypher("UNWIND range(1, 3000) AS i MATCH (a:P {{id: i}}), (b:P {{id: i + 1}}) "
                 "CREATE (a)-[:R {{w: i}}]->(b)")
        if storage == "disk":
            g.save()
        return g

    saved, exported = graph("saved"), graph("exported")

    def save(i):
        if storage == "disk":
            saved.cypher("MATCH (n:P {{id: 1}}) SET n.v = $i", params={{"i": i}})
            saved.save()
        else:
            saved.save(os.path.join(root, "saved.tvx"))

    def export(i):
        exported.export(os.path.join(root, "out.graphml"), format="graphml")
        exported.export_csv(os.path.join(root, "csv"))

    def child():
        for g in (saved, exported):
            if g.cypher("MATCH (n:P) RETURN count(n) AS c").scalar() != N:
                return 1
        return 0

    with threads_running(save, export):
        time.sleep(0.2)
        for k in range(forks):
            fork_and_check(child, f"child {{k}}")
    print("forked", forks)
    """
)


@pytest.mark.parametrize("storage", ["memory", "disk"])
def test_forks_beside_a_save_and_an_export_sharing_the_pool_finish(tmp_path, storage):
    tests = os.path.dirname(os.path.abspath(__file__))
    script = tmp_path / "forker.py"
    script.write_text(SCRIPT.format(tests=tests))
    try:
        done = subprocess.run(
            [sys.executable, str(script), str(tmp_path), storage, str(FORKS)],
            capture_output=True, text=True, timeout=240)
    except subprocess.TimeoutExpired as exc:
        pytest.fail(f"the forking process hung ({storage}): {exc.stdout!r} {exc.stderr!r}")
    assert done.returncode == 0, done.stderr[-3000:]
    assert f"forked {FORKS}" in done.stdout
