"""The probe of the tests that a change to a durable graph outlives the process that made it: the
graph is checkpointed, a forked child opens it, makes the change, sends back what it then sees,
and ends at once (os._exit, or kill -9) without saving; the file reopened must show what the
child saw. A view is a function of an open graph to a text."""
import os
import signal

import tovlex
from forked_children import wait_reading


def checkpointed(path, build, view):
    """Makes the durable graph file `path` with `build(g)` and a save; returns its view."""
    g = tovlex.open(str(path))
    try:
        build(g)
        g.save()
        return view(g)
    finally:
        g.close()


def seen_by_a_child_that_ends(path, change, view, end="exit", seconds=60):
    """Runs `change(g)` on the graph at `path` opened in a forked child, which sends `view(g)`
    back and then ends: os._exit(0) for "exit", SIGKILL for "kill". Returns what it sent,
    asserting that the child neither hung nor failed the change."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            g = tovlex.open(str(path))
            change(g)
            os.write(write_end, view(g).encode())
            os.close(write_end)
        finally:
            if end == "kill":
                os.kill(os.getpid(), signal.SIGKILL)
            os._exit(0)
    os.close(write_end)
    status, sent, hang = wait_reading(pid, read_end, seconds)
    os.close(read_end)
    after = sent.decode()
    assert status is not None, f"the child hung: {hang}"
    assert after, "the change failed in the child"
    return after


def assert_the_change_outlives_its_process(path, before, change, view, end="exit"):
    """The change made by a child that ends right after it (see seen_by_a_child_that_ends) is
    visible, and the graph reopened shows exactly what the child saw."""
    after = seen_by_a_child_that_ends(path, change, view, end)
    assert after != before, "the change did nothing a reopen can see"
    back = tovlex.open(str(path))
    try:
        assert view(back) == after
    finally:
        back.close()
