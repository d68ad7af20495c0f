"""A thread looping fluent selections on fresh session cursors leaves the interpreter lock to
the other threads, as every fluent call does. Probed in a child process with a timeout."""

import subprocess
import sys
import textwrap

CHILD = textwrap.dedent("""
    import threading, time
    import pandas as pd
    import tovlex
    n = 60000
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(n), "g": [i % 7 for i in range(n)]}), "P", "id")
    s = g.session()
    counts = []
    def loop():
        while True:
            counts.append(s.cursor().select("P").where({"g": 3}).count())
    threading.Thread(target=loop, daemon=True).start()
    while not counts:
        time.sleep(0.01)
    worst = 0.0
    end = time.monotonic() + 3
    while time.monotonic() < end:
        t = time.monotonic()
        time.sleep(0.02)
        worst = max(worst, time.monotonic() - t)
    print(worst, counts[0])
""")


def test_a_thread_looping_cursor_selections_leaves_the_lock_to_others():
    done = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True,
                          timeout=240)
    assert done.returncode == 0, done.stderr
    worst, count = done.stdout.split()
    assert int(count) == 60000 // 7 + (1 if 60000 % 7 > 3 else 0)
    # A 20 ms sleep that waits seconds for the lock is starved (a generous bound).
    assert float(worst) < 2.0, worst
