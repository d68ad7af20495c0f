"""Shared pieces of the Ctrl-C tests: a guarded statement that runs until interrupted, in a
thread of its own, and a bounded wait for another thread."""

import threading
import time

import pytest

from tovlex import tovlex as native

wait = native._interruptible_wait
state = native._interrupt_guard_state

LONG_MS = 60_000  # a guarded statement that only ends when interrupted
PATIENCE_S = 30.0  # upper bound for waiting on another thread; never reached when all is well


def until(condition):
    """Polls `condition` until it holds; fails the test rather than hang."""
    give_up = time.monotonic() + PATIENCE_S
    while not condition():
        if time.monotonic() > give_up:
            pytest.fail("condition not reached")
        time.sleep(0.001)


class Statement(threading.Thread):
    """A guarded statement in its own thread; keeps what it raised."""

    def __init__(self, timeout_ms=LONG_MS):
        super().__init__()
        self.timeout_ms = timeout_ms
        self.error = None

    def run(self):
        try:
            wait(self.timeout_ms)
        except BaseException as exc:  # KeyboardInterrupt is what we expect
            self.error = exc


def assert_interrupted(exc):
    assert type(exc) is KeyboardInterrupt
    assert str(exc) == "Query interrupted"
