"""Timing shared by the benchmark scripts."""

import time


def best_of(fn, rounds):
    """The shortest of `rounds` timed calls of fn, and the last call's result."""
    best = float("inf")
    result = None
    for _ in range(rounds):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result
