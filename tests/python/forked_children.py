"""Waiting for a forked child in the tests that fork."""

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
