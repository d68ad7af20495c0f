"""Waiting for a forked child in the tests that fork, and the threads they fork beside."""

import contextlib
import os
import signal
import time


def wait_for(pid, seconds):
    """The child's wait status, or None after killing it once `seconds` have passed (a hang)."""
    deadline = time.monotonic() + seconds
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return status
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return None
        time.sleep(0.01)


def fork_and_check(child, what="the forked child"):
    """Runs `child()` in a forked child under a 60 s alarm and asserts that it exits with the
    status it returns, 0, within 30 s (a hang is killed and reported)."""
    pid = os.fork()
    if pid == 0:
        code = 99
        try:
            signal.alarm(60)  # a second guard inside the child
            code = child()
        finally:
            os._exit(code)
    status = wait_for(pid, 30)
    assert status is not None, f"{what} hung"
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status


def acknowledged_in_child(write, refused=(), seconds=30):
    """Runs `write()` in a forked child; returns the child's wait status (None for a hang) and
    the set of ids it returned as acknowledged, empty when it raised one of `refused`."""
    import json
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(read_end)
            try:
                acknowledged = write()
            except refused:
                acknowledged = set()
            os.write(write_end, json.dumps(sorted(acknowledged)).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(write_end)
    status = wait_for(pid, seconds)
    with os.fdopen(read_end) as f:
        return status, set(json.loads(f.read() or "null") or [])


@contextlib.contextmanager
def threads_running(*steps):
    """Runs each step(i), for i = 0, 1, 2, ..., on a thread of its own until the block ends;
    then asserts that every thread stopped and none raised."""
    import threading
    stop = threading.Event()
    errors = []

    def body(step):
        i = 0
        try:
            while not stop.is_set():
                step(i)
                i += 1
        except Exception as exc:  # reported below, never swallowed
            errors.append(exc)

    threads = [threading.Thread(target=body, args=(step,)) for step in steps]
    for t in threads:
        t.start()
    time.sleep(0.05)
    try:
        yield
    finally:
        stop.set()
        for t in threads:
            t.join(60)
    assert not any(t.is_alive() for t in threads)
    assert errors == []


def multiprocessing_children_answer(target, args, times, pause=lambda k: None):
    """Starts `times` children through multiprocessing's fork start method, each running
    target(*args, queue); asserts that each ends within 30 s, exits 0 and puts 0 on the queue."""
    import multiprocessing
    import pytest
    ctx = multiprocessing.get_context("fork")
    for k in range(times):
        pause(k)
        queue = ctx.Queue()
        p = ctx.Process(target=target, args=(*args, queue))
        p.start()
        p.join(30)
        if p.is_alive():
            p.kill()
            p.join()
            pytest.fail("the multiprocessing child hung")
        assert p.exitcode == 0
        assert queue.get(timeout=5) == 0
