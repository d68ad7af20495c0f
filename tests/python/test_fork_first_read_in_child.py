"""A forked child whose first read is the process's first: it must not wait on a lock of the C
runtime that a thread of the parent held at the fork (the one that registers what runs at exit,
taken whenever a static with a destructor is first built). A thread of the parent takes that lock
over and over while the parent forks.

The parent is run in a child process with a timeout: a hang is a failure, never a test that
blocks."""
import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(not hasattr(os, "fork") or not sys.platform.startswith("linux"),
                                reason="needs fork and the GNU C library")

SCRIPT = textwrap.dedent(
    """
    import ctypes, os, sys, threading, traceback
    sys.path.insert(0, {tests!r})
    import tovlex
    from forked_children import fork_and_check

    g = tovlex.KnowledgeGraph()
    # Writes only: the process has not run a read when it forks.
    g.cypher("UNWIND range(1, 1000) AS i CREATE (:P {{id: i}})")

    libc = ctypes.CDLL(None)
    libc.qsort.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_void_p]
    # qsort with on_exit as its comparison: every comparison takes the lock, in C, with the
    # interpreter lock released. What it registers is never run: this process ends by os._exit.
    on_exit = ctypes.cast(libc.on_exit, ctypes.c_void_p).value
    items = (ctypes.c_int * 4096)()
    stop = threading.Event()

    def register():
        while not stop.is_set():
            libc.qsort(items, len(items), ctypes.sizeof(ctypes.c_int), on_exit)

    def child():
        return 0 if g.cypher("MATCH (n:P) RETURN count(n) AS c").scalar() == 1000 else 1

    t = threading.Thread(target=register)
    t.start()
    code = 1
    try:
        for k in range({forks}):
            fork_and_check(child, f"child {{k}}")
        print("forked", flush=True)
        code = 0
    except BaseException:
        traceback.print_exc()
    finally:
        stop.set()
        t.join()
        sys.stderr.flush()
        os._exit(code)
    """
)


def test_a_childs_first_read_does_not_wait_on_a_lock_the_parent_held_at_the_fork(tmp_path):
    script = tmp_path / "forker.py"
    script.write_text(SCRIPT.format(tests=os.path.dirname(os.path.abspath(__file__)), forks=30))
    try:
        done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                              timeout=240)
    except subprocess.TimeoutExpired as exc:
        pytest.fail(f"the forking process hung: {exc.stdout!r} {exc.stderr!r}")
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip().endswith("forked")
