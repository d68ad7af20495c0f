"""Ctrl-C during statements that run with the interpreter lock released."""

import os
import signal
import threading
import time

import pytest

from tovlex import tovlex as native

from guarded_statements import (LONG_MS, PATIENCE_S, Statement, assert_interrupted, state, until,
                                wait)

if not hasattr(signal, "SIGINT") or os.name != "posix":
    pytest.skip("POSIX signals only", allow_module_level=True)


@pytest.fixture
def host_sigints():
    """Replaces the host's SIGINT handling with a recorder for the test, so that a signal that
    reaches the host is counted rather than stopping the test run."""
    seen = []
    previous = signal.signal(signal.SIGINT, lambda signum, frame: seen.append(signum))
    try:
        yield seen
    finally:
        signal.signal(signal.SIGINT, previous)


def idle():
    s = state()
    return not s["installed"] and s["nesting"] == 0 and not s["handler_active"]


def interrupt_when_nesting_reaches(count):
    """Sends SIGINT to the process from another thread once `count` statements are guarded."""

    def send():
        until(lambda: state()["nesting"] >= count)
        os.kill(os.getpid(), signal.SIGINT)

    sender = threading.Thread(target=send)
    sender.start()
    return sender


def assert_host_gets_sigint(seen):
    before = len(seen)
    os.kill(os.getpid(), signal.SIGINT)
    until(lambda: len(seen) > before)


def test_sigint_during_a_statement_interrupts_it_and_the_host_handler_returns(host_sigints):
    assert idle()
    sender = interrupt_when_nesting_reaches(1)
    with pytest.raises(KeyboardInterrupt) as info:
        wait(LONG_MS)
    sender.join()
    assert_interrupted(info.value)
    assert host_sigints == []  # the signal went to the guard, not to the host
    assert idle()
    assert state()["flag"]  # the flag stays raised until the next first statement
    assert_host_gets_sigint(host_sigints)


def test_next_statement_starts_with_the_flag_cleared(host_sigints):
    sender = interrupt_when_nesting_reaches(1)
    with pytest.raises(KeyboardInterrupt):
        wait(LONG_MS)
    sender.join()
    assert state()["flag"]
    assert wait(1) is None  # runs to its end instead of stopping at once
    assert not state()["flag"]


def test_one_sigint_stops_every_running_statement(host_sigints):
    statements = [Statement(), Statement()]
    for s in statements:
        s.start()
    sender = interrupt_when_nesting_reaches(2)
    for s in statements:
        s.join()
    sender.join()
    for s in statements:
        assert_interrupted(s.error)
    assert host_sigints == []
    assert idle()
    assert_host_gets_sigint(host_sigints)


def test_overlapping_statements_install_once_and_restore_after_the_last(host_sigints):
    first = Statement()
    first.start()
    until(lambda: state()["nesting"] == 1)
    assert state()["handler_active"]

    # A second statement that begins and ends while the first runs leaves the guard in place.
    assert wait(1) is None
    s = state()
    assert s["installed"] and s["nesting"] == 1 and s["handler_active"]

    sender = interrupt_when_nesting_reaches(1)
    first.join()
    sender.join()
    assert_interrupted(first.error)
    assert idle()
    assert_host_gets_sigint(host_sigints)


def test_sigint_between_statements_reaches_the_host(host_sigints):
    assert wait(1) is None
    assert idle()
    assert_host_gets_sigint(host_sigints)
    assert not state()["flag"]


def test_a_statement_failing_otherwise_still_leaves_the_guard(host_sigints):
    with pytest.raises(native.CypherExecutionError):
        wait(1, fail=True)
    assert idle()

    first = Statement()
    first.start()
    until(lambda: state()["nesting"] == 1)
    with pytest.raises(native.CypherExecutionError):
        wait(1, fail=True)
    assert state()["nesting"] == 1

    sender = interrupt_when_nesting_reaches(1)
    first.join()
    sender.join()
    assert_interrupted(first.error)
    assert idle()
    assert_host_gets_sigint(host_sigints)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_child_forked_during_a_statement_has_no_guard_left(host_sigints):
    # The statement that installed the guard stays in the parent; in the child Ctrl-C reaches
    # Python code again instead of only setting a flag that nothing reads.
    first = Statement()
    first.start()
    until(lambda: state()["nesting"] == 1)
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            signal.alarm(30)
            if idle():
                os.kill(os.getpid(), signal.SIGINT)
                deadline = time.monotonic() + 10
                while not host_sigints and time.monotonic() < deadline:
                    time.sleep(0.001)
                code = 0 if host_sigints == [signal.SIGINT] else 2
        finally:
            os._exit(code)
    give_up = time.monotonic() + PATIENCE_S
    while (done := os.waitpid(pid, os.WNOHANG))[0] == 0:
        if time.monotonic() > give_up:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail("the child hung")
        time.sleep(0.01)
    assert os.WIFEXITED(done[1]) and os.WEXITSTATUS(done[1]) == 0, done[1]
    # The parent's statement is still guarded and stops at Ctrl-C as before.
    assert state()["nesting"] == 1
    sender = interrupt_when_nesting_reaches(1)
    first.join()
    sender.join()
    assert_interrupted(first.error)
    assert idle()


# Run in a child process: each case sets the process's SIGINT action with signal.signal, either
# before the first guarded statement or after it (the guard is then already installed), checks
# that a statement is still interrupted, then sends Ctrl-C between statements.
ACTION_SCRIPT = r"""
import os, signal, sys, threading, time
from tovlex import tovlex as native

action, when = sys.argv[1], sys.argv[2]
seen = []
actions = {
    "function": lambda signum, frame: seen.append(signum),
    "python_default": signal.default_int_handler,
    "ignore": signal.SIG_IGN,
    "default": signal.SIG_DFL,
}
if when == "after":
    native._interruptible_wait(1)
signal.signal(signal.SIGINT, actions[action])
s = native._interrupt_guard_state()
print("handler kept", s["process_handler"] or when == "before", flush=True)

def send():
    while native._interrupt_guard_state()["nesting"] < 1:
        time.sleep(0.001)
    os.kill(os.getpid(), signal.SIGINT)

sender = threading.Thread(target=send)
sender.start()
try:
    native._interruptible_wait(60_000)
except KeyboardInterrupt as exc:
    print("statement:", exc, flush=True)
sender.join()
s = native._interrupt_guard_state()
print("between statements", s["process_handler"], s["installed"], s["handler_active"], flush=True)
try:
    os.kill(os.getpid(), signal.SIGINT)
    deadline = time.monotonic() + 0.5
    while not seen and time.monotonic() < deadline:
        time.sleep(0.001)
    print("host:", seen, flush=True)
except KeyboardInterrupt:
    print("host: KeyboardInterrupt", flush=True)
"""


@pytest.mark.parametrize("when", ["before", "after"])
@pytest.mark.parametrize(
    "action, host_line, returncode",
    [
        ("function", "host: [2]", 0),
        ("python_default", "host: KeyboardInterrupt", 0),
        ("ignore", "host: []", 0),
        ("default", None, -signal.SIGINT),  # Ctrl-C ends the process
    ],
)
def test_the_action_set_with_signal_signal_gets_ctrl_c_between_statements(
    action, host_line, returncode, when
):
    import subprocess
    import sys

    done = subprocess.run(
        [sys.executable, "-c", ACTION_SCRIPT, action, when],
        capture_output=True,
        text=True,
        timeout=PATIENCE_S,
    )
    lines = done.stdout.splitlines()
    expected = [
        "handler kept True",
        "statement: Query interrupted",
        "between statements True False False",
    ]
    if host_line is not None:
        expected.append(host_line)
    assert (lines, done.returncode) == (expected, returncode), done.stderr
