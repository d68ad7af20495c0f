"""Disk graph generations do not pile up: a save or an open removes the superseded generations that
no process holds, readers keep theirs while they have it open, and graph files with bytes after
their last section are refused."""

import fcntl
import gc
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import warnings

import pytest

import tovlex

COUNT = "MATCH (p:P) RETURN count(p) AS c, sum(p.id) AS s"


def gens(d):
    return sorted(n for n in os.listdir(os.path.join(d, "generations")) if n.startswith("gen_"))


def current(d):
    with open(os.path.join(d, "CURRENT")) as f:
        return f.read().strip()


def lock_is_free(d, name):
    """Whether nobody holds generation `name` (its readers' lock can be taken exclusively)."""
    with open(os.path.join(d, "generations", name, ".readers.lock"), "rb") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        fcntl.flock(f, fcntl.LOCK_UN)
        return True


def disk_graph(d, nodes=3):
    g = tovlex.open(d, storage="disk")
    g.cypher(f"UNWIND range(1, {nodes}) AS i CREATE (:P {{id: i}})")
    g.save()
    return g


@pytest.fixture(autouse=True)
def no_warnings():
    # A sweep reports only what it could not remove; here everything can be removed.
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        yield


@pytest.mark.parametrize("reopen", [False, True], ids=["created", "reopened"])
def test_a_hundred_saves_leave_at_most_three_generations(tmp_path, reopen):
    d = str(tmp_path / "g")
    g = disk_graph(d)
    opened = None
    if reopen:
        g.close()
        del g
        gc.collect()
        g = tovlex.open(d, storage="disk")
        opened = current(d)
    for i in range(100):
        g.cypher("CREATE (:P {id: $i})", params={"i": 1000 + i})
        g.cypher("MATCH (p:P {id: $i}) SET p.seen = true", params={"i": 1000 + i})
        g.save()
        now = gens(d)
        assert len(now) <= 3, now
        assert now[-1] == current(d)
    # The graph that was opened from a generation keeps it; the rest is the current one and the
    # one before it.
    n = int(current(d)[4:])
    expected = [f"gen_{n - 1:020d}", f"gen_{n:020d}"]
    if opened:
        expected = sorted({opened, *expected})
    assert gens(d) == expected
    want = g.cypher(COUNT).to_list()
    assert want == [{"c": 103, "s": 6 + sum(range(1000, 1100))}]
    assert tovlex.load(d).cypher(COUNT).to_list() == want


def test_graph_info_lists_the_generations_and_their_bytes(tmp_path):
    d = str(tmp_path / "g")
    g = disk_graph(d)
    g.cypher("CREATE (:P {id: 10})")
    g.save()
    info = g.graph_info()
    listed = info["disk_generations"]
    assert [x["name"] for x in listed] == gens(d)
    assert [x["current"] for x in listed] == [False, True]
    for x in listed:
        on_disk = sum(p.stat().st_size for p in (pathlib.Path(d) / "generations" / x["name"]).rglob("*")
                      if p.is_file() and not p.is_symlink())
        assert x["bytes"] == on_disk > 0
    assert info["disk_generation_bytes"] <= sum(x["bytes"] for x in listed)
    assert info["disk_generation_bytes"] > 0
    # A graph opened from a generation says which one it reads.
    r = tovlex.load(d)
    assert [x["opened"] for x in r.graph_info()["disk_generations"]] == [False, True]
    # Graphs of the other modes have no disk part.
    assert "disk_generations" not in tovlex.KnowledgeGraph().graph_info()


@pytest.mark.parametrize("let_go", ["close", "with", "del"])
def test_a_reader_holds_its_generation_until_it_lets_go(tmp_path, let_go):
    d = str(tmp_path / "g")
    w = disk_graph(d)
    w.close()
    del w
    gc.collect()
    r = tovlex.load(d)
    held = current(d)
    assert not lock_is_free(d, held)
    if let_go == "close":
        r.close()
    elif let_go == "with":
        with r:
            pass
    else:
        del r
        gc.collect()
    assert lock_is_free(d, held)


def test_an_open_removes_what_earlier_saves_could_not(tmp_path):
    d = str(tmp_path / "g")
    w = disk_graph(d)
    w.cypher("CREATE (:P {id: 100})")
    w.save()
    r = tovlex.load(d)  # holds generation 3
    held = current(d)
    for i in range(3):
        w.cypher(f"CREATE (:P {{id: {200 + i}}})")
        w.save()
    assert held in gens(d)
    del r
    gc.collect()
    # No save since the reader let go: the next open removes it.
    tovlex.load(d)
    assert held not in gens(d)
    assert len(gens(d)) == 2


READER = textwrap.dedent("""
    import gc, os, sys, tovlex
    d, end = sys.argv[1], sys.argv[2]
    g = tovlex.load(d)
    def answer():
        return repr(g.cypher("MATCH (p:P) RETURN count(p) AS c, sum(p.id) AS s").to_list())
    print("ready", answer(), flush=True)
    for line in sys.stdin:
        if line.strip() == "read":
            print(answer(), flush=True)
        elif line.strip() == "end":
            if end == "exit":
                os._exit(0)
            del g
            gc.collect()
            print("released", flush=True)
""")


@pytest.mark.parametrize("end", ["del", "exit"])
def test_a_second_process_keeps_its_generation_while_the_writer_saves(tmp_path, end):
    d = str(tmp_path / "g")
    w = disk_graph(d, nodes=50)
    w.save()
    w.save()
    held = current(d)
    with subprocess.Popen([sys.executable, "-c", READER, d, end], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True) as reader:
        first = reader.stdout.readline().split(" ", 1)
        assert first[0] == "ready"
        seen = first[1].strip()
        assert seen == repr([{"c": 50, "s": sum(range(1, 51))}])
        for i in range(10):
            w.cypher("CREATE (:P {id: $i})", params={"i": 100 + i})
            w.save()
            assert held in gens(d)
            reader.stdin.write("read\n")
            reader.stdin.flush()
            assert reader.stdout.readline().strip() == seen
        # Besides the held one only the current and the previous generation are kept.
        assert len(gens(d)) == 3
        reader.stdin.write("end\n")
        reader.stdin.flush()
        if end == "exit":
            assert reader.wait(timeout=60) == 0
        else:
            assert reader.stdout.readline().strip() == "released"
        assert held in gens(d)
        w.cypher("CREATE (:P {id: 999})")
        w.save()
        assert held not in gens(d)
        assert len(gens(d)) == 2
        reader.kill()


WRITER_LOOP = textwrap.dedent("""
    import sys, tovlex
    g = tovlex.open(sys.argv[1], storage="disk")
    g.cypher("UNWIND range(1, 200) AS i CREATE (:P {id: i})")
    g.save()
    print("ready", flush=True)
    for i in range(int(sys.argv[2])):
        g.cypher("CREATE (:P {id: $i})", params={"i": 1000 + i})
        g.save()
    print("done", flush=True)
""")


def test_opens_racing_saves_always_find_a_whole_generation(tmp_path):
    # Every open reads CURRENT, holds the generation and sweeps, while the writer publishes and
    # sweeps too: an open that meets its generation gone goes back to CURRENT, never fails.
    d = str(tmp_path / "g")
    with subprocess.Popen([sys.executable, "-c", WRITER_LOOP, d, "60"], stdout=subprocess.PIPE,
                          text=True) as writer:
        assert writer.stdout.readline().strip() == "ready"
        seen = []
        while writer.poll() is None:
            r = tovlex.load(d)
            c = r.cypher("MATCH (p:P) RETURN count(p) AS c").to_list()[0]["c"]
            assert 200 <= c <= 260
            seen.append(c)
            del r
            gc.collect()
        assert writer.stdout.read().strip() == "done"
        assert writer.wait() == 0
    assert seen == sorted(seen)
    assert len(seen) >= 2
    tovlex.load(d)
    assert len(gens(d)) == 2
    assert not [n for n in os.listdir(os.path.join(d, "generations")) if n.startswith(".")]


SWEEP_VICTIM = textwrap.dedent("""
    import sys, tovlex
    d = sys.argv[1]
    g = tovlex.open(d, storage="disk")
    g.cypher("UNWIND range(1, 400) AS i CREATE (:P {id: i, name: 'n' + toString(i)})")
    g.cypher("UNWIND range(1, 399) AS i MATCH (a:P {id: i}), (b:P {id: i + 1}) CREATE (a)-[:K]->(b)")
    g.save()
    # Readers of many generations, let go at once: the next save has them all to remove.
    readers = []
    for i in range(int(sys.argv[2])):
        g.cypher("CREATE (:Q {i: $i})", params={"i": i})
        g.save()
        readers.append(tovlex.load(d))
    sys.stdin.readline()
    del readers[:]
    import gc; gc.collect()
    g.cypher("CREATE (:Q {i: -1})")
    print("saving", flush=True)
    g.save()
    print("saved", flush=True)
    sys.stdin.readline()
""")


def test_a_kill_during_the_sweep_leaves_a_graph_that_opens(tmp_path):
    hit = 0
    # Each round checks the graph after the kill; rounds go on (up to twelve) until one kill has
    # landed inside the sweep, which on a busy machine may take more than the first three.
    for round_no in range(12):
        if round_no >= 3 and hit >= 1:
            break
        d = str(tmp_path / f"kill{round_no}")
        with subprocess.Popen([sys.executable, "-c", SWEEP_VICTIM, d, "40"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) as victim:
            while not os.path.exists(os.path.join(d, "CURRENT")) or len(gens(d)) < 40:
                assert victim.poll() is None
                time.sleep(0.01)
            victim.stdin.write("go\n")
            victim.stdin.flush()
            assert victim.stdout.readline().strip() == "saving"
            before = current(d)
            # Published: CURRENT names the new generation, and the sweep starts right after.
            deadline = time.monotonic() + 60
            while current(d) == before:
                assert time.monotonic() < deadline
            time.sleep(0.0005 * (round_no % 3))
            victim.send_signal(signal.SIGKILL)
            victim.wait()
        left = os.listdir(os.path.join(d, "generations"))
        # Started (fewer than all forty-one) and not finished (retired trees left, or more).
        if any(n.startswith(".retired-") for n in left) or 2 < len(gens(d)) < 41:
            hit += 1
        published = current(d)
        g = tovlex.open(d, storage="disk")
        assert g.cypher("MATCH (q:Q) RETURN count(q) AS c").to_list() == [{"c": 41}]
        assert g.cypher("MATCH (p:P)-[:K]->() RETURN count(p) AS c").to_list() == [{"c": 399}]
        # The open finished what the killed sweep began.
        left = os.listdir(os.path.join(d, "generations"))
        assert not [n for n in left if n.startswith(".retired-")]
        assert gens(d)[-1] == published
        assert len(gens(d)) == 2
        g.cypher("CREATE (:Q {i: -2})")
        g.save()
        assert tovlex.load(d).cypher("MATCH (q:Q) RETURN count(q) AS c").to_list() == [{"c": 42}]
    # At least one round stopped the sweep part-way (it removes forty generations).
    assert hit >= 1


@pytest.mark.skipif(os.geteuid() != 0, reason="running a step as another user needs root")
def test_what_a_sweep_cannot_remove_is_a_warning(tmp_path):
    # The graph directory is writable by everybody, but a retired tree left by a sweep of
    # another user holds a directory only that user may change: an open by `nobody` removes the
    # old generation and reports the tree it could not remove.
    base = tempfile.mkdtemp(prefix="tovlex_sweep_warn_")
    try:
        os.chmod(base, 0o777)
        d = os.path.join(base, "g")
        w = disk_graph(d)
        for _ in range(3):
            w.save()
        w.close()
        del w
        gc.collect()
        stuck = os.path.join(d, "generations", ".retired-gen_00000000000000000000-1-0")
        os.makedirs(os.path.join(stuck, "seg_000"))
        with open(os.path.join(stuck, "seg_000", "x.bin"), "wb") as f:
            f.write(b"x")
        for root, dirs, files in os.walk(d):
            if stuck not in root:
                os.chmod(root, 0o777)
                for name in files:
                    os.chmod(os.path.join(root, name), 0o666)
        script = textwrap.dedent("""
            import os, sys, warnings
            # Imported before the switch: the clone (and the build tree the venv points at) may
            # live in a folder only its owner can read, as a `mktemp -d` folder is.
            import tovlex
            os.setgid(65534); os.setuid(65534)
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                tovlex.load(sys.argv[1])
            for w in caught:
                print(w.category.__name__, w.message)
        """)
        out = subprocess.run([sys.executable, "-c", script, d], capture_output=True, text=True,
                             timeout=120)
        assert out.returncode == 0, out.stderr
        assert out.stdout.splitlines() == [
            f"UserWarning could not remove retired disk graph generation "
            f"'{os.path.join(stuck, 'seg_000', 'x.bin')}': Permission denied"]
        assert len(gens(d)) == 2
    finally:
        shutil.rmtree(base)


# ---- bytes after the last section ----------------------------------------------------------------

TAILS = [b"GARBAGE", b"\0", b"\0" * 4096, tovlex.KnowledgeGraph().to_bytes()]


@pytest.mark.parametrize("tail", TAILS, ids=["text", "one-nul", "page", "second-graph"])
def test_bytes_after_the_last_section_are_refused(tmp_path, tail):
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 5) AS i CREATE (:P {id: i})-[:K]->(:Q {id: i})")
    data = g.to_bytes()
    with pytest.raises(tovlex.FileFormatError) as info:
        tovlex.from_bytes(data + tail)
    assert str(info.value) == (
        f"File format error (): {len(tail)} bytes follow the last section the metadata sizes; a "
        "section size in the metadata disagrees with the file")
    path = tmp_path / "g.tvx"
    path.write_bytes(data + tail)
    for load in [tovlex.load, tovlex.open]:
        with pytest.raises(tovlex.FileFormatError) as info:
            load(str(path))
        assert str(info.value).startswith(f"File format error ({path}): {len(tail)} bytes follow")
    # As a file cut short is.
    path.write_bytes(data[:-1])
    with pytest.raises(tovlex.FileFormatError, match=f"^File format error \\({path}\\): file is truncated"):
        tovlex.load(str(path))
    path.write_bytes(data)
    assert tovlex.load(str(path)).cypher("MATCH (p:P) RETURN count(p) AS c").to_list() == [{"c": 5}]
