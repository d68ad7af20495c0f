"""Waiting for a forked child in the tests that fork, and the threads they fork beside."""

import contextlib
import os
import select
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


def where_it_waits(pid):
    """Where each thread of a live process waits (its kernel wait channel and system call), for
    the report of a child that hung: a lock taken before a fork shows as a futex wait."""
    lines = []
    try:
        tids = sorted(os.listdir(f"/proc/{pid}/task"), key=int)
    except OSError as e:
        return f"no thread list: {e}"
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/wchan") as f:
                wchan = f.read().strip() or "-"
            with open(f"/proc/{pid}/task/{tid}/syscall") as f:
                call = f.read().split()[0]
        except (OSError, IndexError):
            wchan, call = "?", "?"
        lines.append(f"thread {tid} waits in {wchan} (system call {call})")
    return "; ".join(lines)


def wait_reading(pid, fd, seconds):
    """(wait status, bytes, hang) of a forked child writing to the read end `fd` of a pipe: what
    the child writes is read as it comes, so a child writing more than a pipe holds is not taken
    for a hung one. After `seconds` the child is killed: the status is None and hang says where
    its threads waited; otherwise hang is empty."""
    deadline = time.monotonic() + seconds
    chunks = []
    open_end = True
    while True:
        if open_end:
            ready, _, _ = select.select([fd], [], [], 0.01)
            if ready:
                chunk = os.read(fd, 1 << 16)
                if chunk:
                    chunks.append(chunk)
                    continue
                open_end = False  # the child closed its end or ended
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            while open_end and (chunk := os.read(fd, 1 << 16)):
                chunks.append(chunk)
            return status, b"".join(chunks), ""
        if time.monotonic() > deadline:
            hang = where_it_waits(pid)
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return None, b"".join(chunks), hang
        if not open_end:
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
    status, sent, _ = wait_reading(pid, read_end, seconds)
    os.close(read_end)
    return status, set(json.loads(sent.decode() or "null") or [])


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
