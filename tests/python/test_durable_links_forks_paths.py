"""A durable graph knows its file: one graph file has one write-ahead log, beside the file a
symbolic link names, whichever name opens it (Python, the command line, the MCP server); a log an
older release left by the name of the link is refused or warned about, never emptied; a forked
child of a process that holds a graph for writing is refused its writes instead of having them
acknowledged and dropped; and the path a handle writes is fixed when it is opened, whatever
directory the process moves to afterwards. Real second processes, links, forks and chdir (the
chdir in child processes only)."""
import json
import re
import os
import subprocess
import sys
import textwrap
import warnings

import pytest

import tovlex
from console_scripts import installed_console_script
from mcp_calls import ENTRY as MCP_ENTRY, call_tools


def run_py(code, cwd, *args, timeout=120):
    """Runs `code` in a fresh interpreter in `cwd`; its standard output parsed as JSON when the
    last line is one."""
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], cwd=cwd,
                         capture_output=True, text=True, timeout=timeout)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.strip().splitlines()
    return json.loads(lines[-1]) if lines else None


def tovlex_cli(*args, cwd):
    return subprocess.run([installed_console_script("tovlex"), *args], cwd=cwd,
                          capture_output=True, text=True, timeout=120)


def ids(g, label="P"):
    return sorted(r["id"] for r in g.cypher(f"MATCH (n:{label}) RETURN n.id AS id").to_list())


def loaded_ids(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return ids(tovlex.load(str(path)))


# A durable writer that commits and dies without closing: its commit is only in the log.
DIES_AFTER_COMMIT = """
    import os, sys, tovlex
    g = tovlex.open(sys.argv[1], durable="full")
    g.cypher(sys.argv[2])
    os._exit(0)
"""


@pytest.fixture
def linked(tmp_path):
    """real.tvx holding (:P {id: 1}) and link.tvx, a relative link to it."""
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1})")
    g.save(str(tmp_path / "real.tvx"))
    os.symlink("real.tvx", tmp_path / "link.tvx")
    return tmp_path


def names(d):
    return sorted(p.name for p in d.iterdir())


# ---- one log per file, whichever name opens it ---------------------------------------------------

@pytest.mark.parametrize("writer, reader", [("link.tvx", "real.tvx"), ("real.tvx", "link.tvx")])
def test_a_commit_through_either_name_is_replayed_through_the_other(linked, writer, reader):
    run_py(DIES_AFTER_COMMIT, linked, writer, "CREATE (:P {id: 2})")
    assert "link.tvx-wal" not in names(linked)  # the log sits beside the file the link names
    assert "real.tvx-wal" in names(linked)

    # A plain load serves the checkpoint and says that the log holds more, by either name.
    for name in ("real.tvx", "link.tvx"):
        with pytest.warns(UserWarning, match=r"real\.tvx-wal' holds 1 commit\(s\) newer"):
            assert ids(tovlex.load(str(linked / name))) == [1]

    g = tovlex.open(str(linked / reader))
    assert ids(g) == [1, 2]
    g.cypher("CREATE (:P {id: 3})")
    g.close()
    g = tovlex.open(str(linked / writer))
    assert ids(g) == [1, 2, 3]
    g.close()
    assert loaded_ids(linked / "real.tvx") == [1, 2, 3]
    assert os.readlink(linked / "link.tvx") == "real.tvx"


def test_a_durable_handle_through_a_link_meets_the_holder_of_the_file(linked):
    with tovlex.open(str(linked / "real.tvx")):
        with pytest.raises(tovlex.FileIoError, match="is open for writing by this same process"):
            tovlex.open(str(linked / "link.tvx"))


def test_the_command_line_through_a_link_sees_the_log_of_the_file(linked):
    run_py(DIES_AFTER_COMMIT, linked, "real.tvx", "MATCH (n:P) SET n.v = 5")

    out = tovlex_cli("write", "link.tvx", "MATCH (n:P) SET n.v = 7", "--save", cwd=linked)
    assert out.returncode != 0, out.stdout
    assert "real.tvx-wal' holds 1 commit(s)" in out.stderr, out.stderr
    out = tovlex_cli("query", "link.tvx", "MATCH (n:P) RETURN n.v AS v", cwd=linked)
    assert out.returncode == 0, out.stderr
    assert "real.tvx-wal' holds 1 commit(s) newer than this checkpoint" in out.stderr

    g = tovlex.open(str(linked / "real.tvx"))
    assert g.cypher("MATCH (n:P) RETURN n.v AS v").to_list() == [{"v": 5}]
    g.close()
    # Once the log is replayed into the file, the command line writes through the link.
    out = tovlex_cli("write", "link.tvx", "MATCH (n:P) SET n.v = 7", "--save", cwd=linked)
    assert out.returncode == 0, out.stderr
    g = tovlex.open(str(linked / "real.tvx"))
    assert g.cypher("MATCH (n:P) RETURN n.v AS v").to_list() == [{"v": 7}]
    g.close()


def mcp_server_refusal(cwd, *args):
    """What the server started with `args` says on standard error when it refuses to start."""
    out = subprocess.run([sys.executable, "-c", MCP_ENTRY, *args], cwd=cwd, stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=60)
    assert out.returncode != 0, out.stdout
    return out.stderr


def test_the_mcp_server_through_a_link_sees_the_log_of_the_file(linked):
    run_py(DIES_AFTER_COMMIT, linked, "real.tvx", "MATCH (n:P) SET n.v = 5")
    calls = [("cypher_query", {"query": "MATCH (n:P) SET n.v = 7"}), ("save_graph", {})]
    # The server refuses to start (nothing is saved), naming the log of the file.
    err = mcp_server_refusal(linked, "--graph", "link.tvx", "--writable")
    assert "the write-ahead log at 'real.tvx-wal' holds commits this checkpoint does not" in err
    g = tovlex.open(str(linked / "real.tvx"))
    assert g.cypher("MATCH (n:P) RETURN n.v AS v").to_list() == [{"v": 5}]
    g.close()

    answers = call_tools(linked, ["--graph", "link.tvx", "--writable"], calls)
    assert [failed for _, failed in answers] == [False, False], answers
    g = tovlex.open(str(linked / "link.tvx"))
    assert g.cypher("MATCH (n:P) RETURN n.v AS v").to_list() == [{"v": 7}]
    g.close()
    assert "link.tvx-wal" not in names(linked)


# ---- a log an earlier release left by the name of the link --------------------------------------

@pytest.fixture
def link_named_log(linked):
    """link.tvx-wal holding one commit (:P {id: 2}) the file lacks, as an earlier release left
    it: a durable writer through the link that died without closing."""
    run_py(DIES_AFTER_COMMIT, linked, "real.tvx", "CREATE (:P {id: 2})")
    os.rename(linked / "real.tvx-wal", linked / "link.tvx-wal")
    return linked / "link.tvx-wal"


LINK_LOG_TEXT = (r"the write-ahead log at '[^']*link\.tvx-wal' sits beside the symbolic link "
                 r"'[^']*link\.tvx', not beside the file it names")

REFUSING_ROADS = {
    "open": lambda d: tovlex.open(str(d / "link.tvx")),
    "open durable=off": lambda d: tovlex.open(str(d / "link.tvx"), durable="off"),
    "open lock=False": lambda d: tovlex.open(str(d / "link.tvx"), lock=False),
}


@pytest.mark.parametrize("road", REFUSING_ROADS)
def test_a_log_by_the_links_name_is_refused_never_emptied(link_named_log, road):
    before = link_named_log.read_bytes()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises((ValueError, tovlex.FileIoError), match=LINK_LOG_TEXT):
            REFUSING_ROADS[road](link_named_log.parent)
    assert link_named_log.read_bytes() == before
    assert loaded_ids(link_named_log.parent / "real.tvx") == [1]


def test_a_log_by_the_links_name_is_warned_about_on_reads_and_kept(link_named_log):
    d = link_named_log.parent
    before = link_named_log.read_bytes()
    with pytest.warns(UserWarning, match=LINK_LOG_TEXT + r".*holds 1 commit\(s\)"):
        assert ids(tovlex.load(str(d / "link.tvx"))) == [1]

    out = tovlex_cli("query", "link.tvx", "MATCH (n:P) RETURN count(n) AS c", cwd=d)
    assert out.returncode == 0, out.stderr
    assert "link.tvx-wal' sits beside the symbolic link" in out.stderr, out.stderr
    out = tovlex_cli("write", "link.tvx", "CREATE (:P {id: 9})", "--save", cwd=d)
    assert out.returncode != 0
    assert "link.tvx-wal' sits beside the symbolic link" in out.stderr, out.stderr
    assert "link.tvx-wal' sits beside the symbolic link" in mcp_server_refusal(d, "--graph", "link.tvx")
    assert link_named_log.read_bytes() == before
    assert loaded_ids(d / "real.tvx") == [1]

    # The advice of the message works: moved beside the file, it is replayed there.
    os.rename(link_named_log, d / "real.tvx-wal")
    g = tovlex.open(str(d / "link.tvx"))
    assert ids(g) == [1, 2]
    g.close()
    assert loaded_ids(d / "real.tvx") == [1, 2]


# ---- a forked child of a writer -----------------------------------------------------------------

# Runs in a child process of the tests: opens the graph, forks, and reports what the forked
# child was told and what the file holds after the parent ended its ownership.
FORKED_WRITER = """
    import json, os, sys, tovlex
    path, storage = sys.argv[1], sys.argv[2]
    kwargs = {"storage": "disk"} if storage.startswith("disk") else {"durable": storage}
    if storage == "disk constructor":
        g = tovlex.KnowledgeGraph(storage="disk", path=path)
        save = lambda: g.save(path)
    elif storage == "disk enable_disk_mode":
        g = tovlex.KnowledgeGraph()
        g.enable_disk_mode(path)
        save = g.save
    else:
        g = tovlex.open(path, **kwargs)
        save = g.save
    g.cypher("CREATE (:P {id: 0})")
    if storage.startswith("disk"):
        save()
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        told = {}
        try:
            for i in range(3):
                g.cypher("CREATE (:C {id: $i})", params={"i": i})
            told["cypher"] = "acknowledged"
        except Exception as e:
            told["cypher"] = f"{type(e).__name__}: {e}"
        try:
            g.add_nodes([{"id": 7}], "C", "id")
            told["add_nodes"] = "acknowledged"
        except Exception as e:
            told["add_nodes"] = f"{type(e).__name__}: {e}"
        for name, call in (("save", save), ("close", g.close)):
            try:
                call()
                told[name] = "acknowledged"
            except Exception as e:
                told[name] = f"{type(e).__name__}: {e}"
        told["reads"] = g.cypher("MATCH (n:P) RETURN count(n) AS c").to_list()[0]["c"]
        # Dropping the handle in the child leaves the parent's leases alone.
        del g
        import gc; gc.collect()
        try:
            tovlex.open(path, **kwargs)
            told["fresh open"] = "opened"
        except Exception as e:
            told["fresh open"] = f"{type(e).__name__}: {e}"
        os.write(w, json.dumps(told).encode())
        os._exit(0)
    os.close(w)
    told = json.loads(os.read(r, 1 << 20).decode())
    os.waitpid(pid, 0)
    # The parent's lease survived the child: another process is still refused.
    import subprocess
    other = subprocess.run([sys.executable, "-c",
                            "import sys, tovlex; tovlex.open(sys.argv[1], **eval(sys.argv[2]))",
                            path, repr(kwargs)], capture_output=True, text=True)
    told["other process"] = "refused" if other.returncode != 0 else "opened"
    for i in range(3):
        g.cypher("CREATE (:Pa {id: $i})", params={"i": i})
    if storage == "disk constructor":
        save()  # this handle does not remember its directory: close() alone does not save
    g.close()
    h = tovlex.load(path)
    told["file"] = {label: h.cypher(f"MATCH (n:{label}) RETURN count(n) AS c").to_list()[0]["c"]
                    for label in ("P", "C", "Pa")}
    told["parent pid"] = os.getpid()
    print(json.dumps(told))
"""

FORK_REFUSAL = (r"this graph was opened for writing by process {pid}, and this process is a "
                r"child forked from it")


@pytest.mark.parametrize("storage", ["full", "normal", "off", "disk", "disk constructor",
                                     "disk enable_disk_mode"])
def test_a_forked_child_is_refused_its_writes_and_leaves_the_parent_whole(tmp_path, storage):
    path = str(tmp_path / ("d" if storage.startswith("disk") else "g.tvx"))
    told = run_py(FORKED_WRITER, tmp_path, path, storage)
    refusal = FORK_REFUSAL.format(pid=told["parent pid"])
    for call in ("cypher", "add_nodes", "save", "close"):
        assert told[call] != "acknowledged", (call, told)
        assert re.search(refusal, told[call]), (call, told[call])
        assert "open the graph afresh in the child once the parent has closed it" in told[call]
    assert told["reads"] == 1
    # Refused naming the parent (a directory a graph was made or converted in is held by the
    # disk graph's own lock, whose refusal words it so).
    assert told["fresh open"].startswith("FileIoError")
    assert any(s in told["fresh open"] for s in
               ("open for writing by", f"held by pid {told['parent pid']}")), told["fresh open"]
    assert told["other process"] == "refused"
    assert told["file"] == {"P": 1, "C": 0, "Pa": 3}


AFTER_THE_PARENT = """
    import json, os, sys, tovlex
    path = sys.argv[1]
    g = tovlex.open(path)
    g.cypher("CREATE (:P {id: 0})")
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(w)
        os.read(r, 1)  # the parent has closed the graph
        with tovlex.open(path) as mine:
            mine.cypher("CREATE (:C {id: 1})")
        os._exit(0)
    os.close(r)
    g.close()
    os.write(w, b"x")
    os.waitpid(pid, 0)
    h = tovlex.load(path)
    print(json.dumps(h.cypher("MATCH (n) RETURN labels(n)[0] AS l, n.id AS id ORDER BY l").to_list()))
"""


def test_a_forked_child_that_opens_afresh_after_the_parent_closed_keeps_its_writes(tmp_path):
    rows = run_py(AFTER_THE_PARENT, tmp_path, str(tmp_path / "g.tvx"))
    assert rows == [{"l": "C", "id": 1}, {"l": "P", "id": 0}]


# ---- a relative path, then chdir ----------------------------------------------------------------

# Each road opens or saves "a/<name>" relative to the process's directory, writes, saves, moves
# to "b" (where "b/a/" exists too), writes again, saves with no path, writes and closes.
RELATIVE_ROADS = {
    "open": ("g.tvx", "g = tovlex.open('a/g.tvx')"),
    "open durable=normal": ("g.tvx", "g = tovlex.open('a/g.tvx', durable='normal')"),
    "open durable=off": ("g.tvx", "g = tovlex.open('a/g.tvx', durable='off')"),
    "open lock=False": ("g.tvx", "g = tovlex.open('a/g.tvx', lock=False)"),
    "open disk": ("d", "g = tovlex.open('a/d', storage='disk')"),
    "load": ("g.tvx", "tovlex.KnowledgeGraph().save('a/g.tvx'); g = tovlex.load('a/g.tvx')"),
    "save(path)": ("g.tvx", "g = tovlex.KnowledgeGraph(); g.save('a/g.tvx')"),
    "enable_disk_mode(path)": ("d", "g = tovlex.KnowledgeGraph(); g.enable_disk_mode('a/d')"),
}

AFTER_CHDIR = """
    import json, os, sys, tovlex
    os.makedirs("a"); os.makedirs("b/a")
    {open}
    g.cypher("CREATE (:P {{id: 1}})")
    g.save()
    os.chdir("b")
    g.cypher("CREATE (:P {{id: 2}})")
    g.save()
    g.cypher("CREATE (:P {{id: 3}})")
    g.close()
    print(json.dumps(sorted(os.listdir("a"))))
"""


@pytest.mark.parametrize("road", RELATIVE_ROADS)
def test_a_relative_path_is_fixed_when_the_handle_opens_it(tmp_path, road):
    name, opening = RELATIVE_ROADS[road]
    left_in_b = run_py(AFTER_CHDIR.format(open=opening), tmp_path)
    assert left_in_b == [], left_in_b  # nothing was written under b/a
    # close() saves to the remembered path too.
    assert ids(tovlex.load(str(tmp_path / "a" / name))) == [1, 2, 3]


@pytest.mark.parametrize("name", ["missing/../g.tvx", "g.tvx/"])
def test_fixing_a_path_keeps_what_the_system_makes_of_it(tmp_path, name):
    """A folder on the way that is not there is still missing, and a trailing separator still
    asks for a folder: the save is refused and writes nothing."""
    code = f"""
        import json, tovlex
        try:
            tovlex.KnowledgeGraph().save({name!r})
            print(json.dumps("saved"))
        except tovlex.FileIoError as e:
            print(json.dumps(str(e)))
    """
    assert run_py(code, tmp_path) != "saved"
    assert names(tmp_path) == []
