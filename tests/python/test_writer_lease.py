"""The writer lease beside a graph path, between processes: a second opener is refused with the
holder's pid and since time, a killed holder frees the lease, and the temporary files of
crashed saves are swept when the lease is taken."""

import os
import re
import subprocess
import sys
import textwrap

import pytest

import tovlex

HOLDER = textwrap.dedent("""
    import sys, tovlex
    g = tovlex.open(sys.argv[1])
    print("held", flush=True)
    sys.stdin.read()
""")


@pytest.fixture
def holder(tmp_path):
    path = str(tmp_path / "g.tvx")
    tovlex.KnowledgeGraph().save(path)
    proc = subprocess.Popen([sys.executable, "-c", HOLDER, path], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "held"
        yield path, proc
    finally:
        proc.kill()
        proc.wait()


def test_a_second_process_is_refused_naming_the_holder(holder):
    path, proc = holder
    with pytest.raises(tovlex.FileIoError) as caught:
        tovlex.open(path)
    message = str(caught.value)
    assert re.search(
        rf"{re.escape(path)} is open for writing by pid {proc.pid} \(since "
        r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\); only one process may write a graph at a time\.",
        message), message
    assert f"deleting {path}.lock does not release it." in message


def test_a_killed_holder_frees_the_lease_at_once(holder):
    path, proc = holder
    proc.kill()
    proc.wait()
    g = tovlex.open(path)
    with open(path + ".lock-owner") as f:
        record = f.read()
    assert record.startswith(f"pid={os.getpid()}\nsince=")
    assert "released" not in record
    del g


def test_opening_sweeps_temporary_files_of_dead_processes_only(tmp_path):
    path = str(tmp_path / "g.tvx")
    tovlex.KnowledgeGraph().save(path)
    dead = subprocess.Popen([sys.executable, "-c", "pass"])
    dead.wait()
    names = {
        f"g.tvx.tmp.{dead.pid}.3": False,
        f"g.tvx.tmp.{os.getpid()}.3": True,
        "g.tvx.tmp.0.3": True,
        "g.tvx.tmp.abc.3": True,
    }
    for name in names:
        (tmp_path / name).write_text("partial")
    g = tovlex.open(path)
    assert {name: (tmp_path / name).exists() for name in names} == names
    del g
