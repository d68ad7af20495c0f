"""Ctrl-C during `tovlex query` and `tovlex write`: a read stops and the command ends with one
line and status 130 (no traceback, no result); a write runs to its end and the command says what
it kept. Each command runs as its console script in a child process that gets the SIGINT."""
import os
import signal
import subprocess
import time

import pytest

import tovlex

from console_scripts import installed_console_script

if os.name != "posix":
    pytest.skip("POSIX signals only", allow_module_level=True)

TOVLEX = installed_console_script("tovlex")
PATIENCE_S = 60  # bounds for a child that does not stop; never reached when all is well

# A read that only ends when it is stopped: every triple of 2,000 nodes is looked at.
ENDLESS_READ = "MATCH (a:N), (b:N), (c:N) WHERE a.id + b.id + c.id = 7 RETURN count(*) AS c"
# A write of a few seconds.
LONG_WRITE = "UNWIND range(1, 2000000) AS i CREATE (:W {id: i})"


@pytest.fixture(scope="module")
def numbers(tmp_path_factory):
    path = tmp_path_factory.mktemp("interrupt") / "n.tvx"
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 2000) AS i CREATE (:N {id: i})")
    g.save(str(path))
    return path


def wait_until(condition, what):
    give_up = time.monotonic() + PATIENCE_S
    while not condition():
        assert time.monotonic() < give_up, f"never saw {what}"
        time.sleep(0.02)


def engine_loaded(pid):
    """Whether the child has mapped the native module (its command starts right after)."""
    try:
        with open(f"/proc/{pid}/maps") as maps:
            return "tovlex" in maps.read() and "tovlex" in open(f"/proc/{pid}/cmdline").read()
    except FileNotFoundError:
        return False


def before_the_command(status, err):
    """Whether a Ctrl-C found the interpreter still starting, before the command's own handling
    was in place: the interpreter's KeyboardInterrupt, or the launcher's line for one."""
    return ((status == -signal.SIGINT and err.rstrip().endswith("KeyboardInterrupt"))
            or (status == 130 and err == "tovlex: interrupted\n"))


def interrupted(args, cwd, ready=None):
    """Runs `tovlex args` in `cwd`, sends it SIGINT once `ready()` holds (or once the engine is
    loaded) and a second later, and returns (status, stdout, stderr). On a loaded machine that
    second can pass while the interpreter still starts, which is no part of the command: that
    try is made again, with a longer wait."""
    tries = []
    for pause in (1.0, 2.0, 4.0, 8.0, 16.0):
        child = subprocess.Popen([TOVLEX, *args], cwd=cwd, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        try:
            wait_until(ready or (lambda: engine_loaded(child.pid)), "the command start")
            time.sleep(pause)
            child.send_signal(signal.SIGINT)
            out, err = child.communicate(timeout=PATIENCE_S)
        finally:
            if child.poll() is None:
                child.kill()
                child.communicate()
        if not before_the_command(child.returncode, err):
            return child.returncode, out, err
        tries.append((pause, err))
    pytest.fail(f"every Ctrl-C came before the command started: {tries}")


@pytest.mark.parametrize("args", [
    ["query", "{g}", ENDLESS_READ],
    ["query", "{g}", ENDLESS_READ, "--format", "csv"],
    ["query", "{g}", ENDLESS_READ, "--parallel"],
    ["write", "{g}", ENDLESS_READ],
    ["write", "{g}", ENDLESS_READ, "--save"],
], ids=["query", "query-csv", "query-parallel", "write-read", "write-read-save"])
def test_a_read_stops_at_ctrl_c_with_one_line(numbers, args):
    before = numbers.read_bytes()
    status, out, err = interrupted([a.format(g=numbers) for a in args], numbers.parent)
    assert (status, out) == (130, ""), (status, out, err)
    assert err == ("query cancelled (Ctrl-C): the read stopped before it finished, so nothing "
                   "was printed\n"), err
    assert numbers.read_bytes() == before


def test_a_saved_write_runs_to_its_end_and_says_it_was_saved(tmp_path):
    target = tmp_path / "w.tvx"
    lock = tmp_path / "w.tvx.lock"
    status, out, err = interrupted(["write", "w.tvx", LONG_WRITE, "--save"], tmp_path,
                                   ready=lock.exists)
    assert "Traceback" not in err and "KeyboardInterrupt" not in err, err
    if status == 130:
        # Ctrl-C came before the write began (a slow start): nothing may have been kept.
        assert err == ("query cancelled (Ctrl-C) before the write started: nothing was written "
                       "or saved\n"), err
        assert out == "" and not target.exists()
        return
    assert status == 0, (status, out, err)
    assert out == "(0 rows)\n"
    assert err == "Ctrl-C came during the write, which runs to its end: it completed and was " \
                  "saved to w.tvx\n"
    rows = tovlex.load(str(target)).cypher("MATCH (n:W) RETURN count(n) AS c").to_list()
    assert rows == [{"c": 2000000}]


def test_an_unsaved_write_says_nothing_was_kept(numbers, tmp_path):
    copy = tmp_path / "n.tvx"
    copy.write_bytes(numbers.read_bytes())
    status, out, err = interrupted(["write", "n.tvx", LONG_WRITE], tmp_path)
    assert "Traceback" not in err and "KeyboardInterrupt" not in err, err
    if status == 130:
        assert err.startswith("query cancelled (Ctrl-C) before the write started"), err
    else:
        assert (status, out) == (0, "(0 rows)\n"), (status, out, err)
        assert err == ("Ctrl-C came during the write, which runs to its end: it completed, and "
                       "without --save nothing was kept\n")
    assert copy.read_bytes() == numbers.read_bytes()
