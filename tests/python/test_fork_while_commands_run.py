"""A process forked while other threads run command-line commands in process (tovlex._run_cli)
runs commands of its own: the lock a finished query takes to park its graph and result until
the process exits is free in the child. Each child is watched with a deadline, so that a hang
fails the test instead of blocking it."""

import os

import pytest

import tovlex

from forked_children import fork_and_check, threads_running

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")

COUNT = "MATCH (p:P) RETURN count(p) AS c"


def test_a_child_forked_while_threads_run_queries_runs_its_own(tmp_path, capfd):
    path = str(tmp_path / "g.tvx")
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 50) AS i CREATE (:P {id: i})")
    g.save(path)

    def table(i):
        tovlex._run_cli(["query", path, COUNT])

    def csv(i):
        # The CSV road parks its graph and result as the table road does.
        tovlex._run_cli(["query", path, COUNT, "--format", "csv"])

    def child():
        tovlex._run_cli(["query", path, COUNT, "--format", "csv"])
        return 0

    with threads_running(table, table, csv, csv):
        for _ in range(25):
            fork_and_check(child, "a child forked while commands ran")
    assert "50" in capfd.readouterr().out
