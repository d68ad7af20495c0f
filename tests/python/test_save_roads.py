"""Every road that writes a graph file meets every guard of a save.

ROADS lists each way a graph (or an export of one) reaches a file: the callers of the one
gateway every such write goes through (GuardedWrite in the engine; scripts/check_file_writes
finds a write that bypasses it) and the exports beside them. GUARDS lists each thing a save must
never get wrong: a path another process holds for writing, a file that changed since this graph
last read or wrote it, a symbolic link at the path, a FIFO at the path, a relative path after a
chdir, a forked child writing through the parent's graph, a dead writer's log at the path, a
hard link to a held file, a file there that is not a graph. Each road is tested under each
guard; a cell that cannot arise says why in NOT_APPLICABLE, and a road added to ROADS without a
word about every guard fails test_every_cell_is_tested_or_explained.

The one invariant behind every guard: a write that was acknowledged is in the file afterwards,
and what the user named (a link, a FIFO) is still what it was.
"""
import json
import os
import stat
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import tovlex
from console_scripts import installed_console_script
from forked_children import acknowledged_in_child
from mcp_calls import call_tools
from process_work import wait_for_work
from saved_graphs import ids_at, make_graph


class Refused(Exception):
    """The road said no: nothing it was asked to write was acknowledged."""


def other_graph_beside(path):
    """What a program that ignores the writer lease (a copy, a checkout, a sync tool) does:
    the returned call puts another graph file, holding ids 1 and 70, in place of `path`."""
    aside = os.path.join(os.path.dirname(os.path.abspath(path)), "other.tvx")
    make_graph(aside, [1, 70])
    return lambda: os.replace(aside, path)


# ---- the roads ----------------------------------------------------------------------------------
#
# road.run(path, between) reads `path` as the road does, calls between() at the moment another
# writer could come in, and writes; it returns the ids its write was acknowledged for, or raises
# Refused. Python roads run in this process; the command line and the MCP server in their own.


def python_failure(call):
    try:
        call()
    except (tovlex.FileIoError, OSError, ValueError, RuntimeError) as e:
        raise Refused(str(e)) from e


class LoadedRoad:
    """A graph read with tovlex.load() and written by `write(graph, path)`."""
    kind = "graph"
    remembers_path = False

    def __init__(self, write, remembers_path=False, first_write=None):
        self.write = write
        self.remembers_path = remembers_path
        self.first_write = first_write or write

    def run_after_own_write(self, path, other_saves):
        """A fresh graph writes `path` by this road, another writer saves there, the graph
        writes again."""
        g = tovlex.KnowledgeGraph()
        g.cypher("CREATE (:P {id: 1})")
        python_failure(lambda: self.first_write(g, str(path)))
        other_saves(path)
        g.cypher("CREATE (:P {id: 80})")
        python_failure(lambda: self.write(g, str(path)))
        return {80}

    def prepare(self, path):
        try:
            g = tovlex.load(str(path))
        except (tovlex.FileIoError, OSError, ValueError) as e:
            raise Refused(str(e)) from e
        g.cypher("CREATE (:P {id: 2})")
        return g

    def finish(self, g, path):
        python_failure(lambda: self.write(g, str(path)))
        return {2}

    def run(self, path, between=lambda: None):
        g = self.prepare(path)
        between()
        return self.finish(g, path)

    def child_write(self, g, path):
        """What a forked child of the graph's holder writes through it."""
        g.cypher("CREATE (:P {id: 3})")
        python_failure(lambda: self.write(g, str(path)))
        return {3}

    def parent_end(self, g, path):
        """The parent's own last write once the child is done (its acknowledged ids)."""
        if not self.remembers_path:
            return set()
        g.cypher("CREATE (:P {id: 2})")
        try:
            python_failure(g.save)
        except Refused:
            return set()
        return {2}


class DurableRoad:
    """A graph opened with tovlex.open(durable='full'): a commit reaches the log at once and
    the file at close(). `commit_first` puts the other writer's moment after the commit (the
    close road) instead of before it (the commit road)."""
    kind = "graph"
    remembers_path = True

    def __init__(self, commit_first):
        self.commit_first = commit_first

    def prepare(self, path):
        try:
            return tovlex.open(str(path), durable="full")
        except (tovlex.FileIoError, tovlex.FileFormatError, OSError, ValueError,
                RuntimeError) as e:
            raise Refused(str(e)) from e

    def run(self, path, between=lambda: None):
        g = self.prepare(path)
        try:
            if self.commit_first:
                g.cypher("CREATE (:P {id: 2})")
                between()
            else:
                between()
                python_failure(lambda: g.cypher("CREATE (:P {id: 2})"))
            python_failure(g.close)
        except Refused:
            g.__exit__(Refused, None, None)  # ends the handle's ownership without a save
            raise
        return {2}

    def child_write(self, g, path):
        python_failure(lambda: g.cypher("CREATE (:P {id: 3})"))
        if self.commit_first:
            python_failure(g.close)
        return {3}

    def parent_end(self, g, path):
        g.cypher("CREATE (:P {id: 2})")
        try:
            python_failure(g.close)
        except Refused:
            g.__exit__(Refused, None, None)
            return set()
        return {2}


def graphml_ids(path):
    import networkx
    return {int(data["id"]) for _, data in networkx.read_graphml(path).nodes(data=True)}


def sql_script_ids(path):
    import sqlite3
    db = sqlite3.connect(":memory:")
    with open(path) as f:
        db.executescript(f.read())
    return {row[0] for row in db.execute('SELECT "id" FROM "P"')}


def csv_set_ids(path):
    g = tovlex.from_blueprint(os.path.join(path, "blueprint.json"))
    return {row["id"] for row in g.cypher("MATCH (p:P) RETURN p.id AS id").to_list()}


def export_road(write, read_back, folder=False):
    class ExportRoad:
        kind = "export"
        ids_in = staticmethod(read_back)
        # The export writes a folder of files (an export set), not one file.
        writes_folder = folder

        def run(self, path, between=lambda: None):
            g = tovlex.KnowledgeGraph()
            g.cypher("CREATE (:P {id: 2})")
            between()
            python_failure(lambda: write(g, str(path)))
            return {2}
    return ExportRoad()


# A statement that runs long enough (half a second of work or more) for another writer to come in
# while the command holds the graph it read.
SLOW_CREATE = "UNWIND range(1, 2000000) AS i WITH i WHERE i = 1 CREATE (:P {id: 2})"
# The work a command has done past taking the lease once it is well into SLOW_CREATE: reading the
# small graph takes a sliver of it, the statement several times as much.
INTO_THE_STATEMENT_S = 0.1


def replace_when_leased(path, between, pid):
    """Runs between() once command `pid` has taken the lease of `path` and read the graph, while
    its statement still runs. The moment is judged by the work the command has done since the
    lease, not by the time passed: on a loaded machine a wait of fixed length can end while the
    graph is still being read."""
    def wait_then_replace():
        owner = f"{os.path.realpath(path)}.lock-owner"
        deadline = time.monotonic() + 60
        while not os.path.exists(owner) and time.monotonic() < deadline:
            time.sleep(0.001)
        wait_for_work(pid, INTO_THE_STATEMENT_S)
        between()
    thread = threading.Thread(target=wait_then_replace)
    thread.start()
    return thread


class CliRoad:
    kind = "graph"
    remembers_path = False
    # A command waits (up to 30 s) for a lease another process holds, then reads what it left.
    waits_for_lease = True

    def __init__(self, migrate):
        self.migrate = migrate

    def start(self, path, statement):
        cli = installed_console_script("tovlex")
        if self.migrate:
            folder = os.path.join(os.path.dirname(os.path.abspath(path)), "migrations")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "1_add.cypher"), "w") as f:
                f.write(statement + ";\n")
            args = [cli, "migrate", str(path), folder]
        else:
            args = [cli, "write", str(path), statement, "--save"]
        return subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    @staticmethod
    def outcome(command):
        out, err = command.communicate(timeout=60)
        if command.returncode != 0:
            raise Refused(out + err)
        return {2}

    def run(self, path, between=None):
        command = self.start(path, SLOW_CREATE if between else "CREATE (:P {id: 2})")
        thread = replace_when_leased(path, between, command.pid) if between else None
        try:
            return self.outcome(command)
        finally:
            if thread:
                thread.join()


class McpRoad:
    """The MCP server serving `--graph`, a write through cypher_query, then save_graph or
    save_graph_as."""
    kind = "graph"
    remembers_path = False

    def __init__(self, save_as):
        self.save_as = save_as

    def run(self, path, between=lambda: None):
        folder = os.path.dirname(os.path.abspath(path))
        if self.save_as:
            served = os.path.join(folder, "served.tvx")
            make_graph(served, [1])
            save = ("save_graph_as", {"path": os.path.basename(path)})
        else:
            served = str(path)
            save = ("save_graph", {})
        self.session(folder, served, [
            ("cypher_query", {"query": "CREATE (:P {id: 2})"}),
            between,
            save,
        ])
        return {2}

    @staticmethod
    def session(folder, served, steps):
        try:
            answers = call_tools(folder, ["--graph", served, "--writable"], steps)
        except Exception as e:  # the server refused to start on what it was given
            raise Refused(repr(e)) from e
        if any(failed for _, failed in answers):
            raise Refused(" | ".join(text for text, _ in answers))

    def run_after_own_write(self, path, other_saves):
        """save_graph_as moves the save target to `path`; another writer saves there; a later
        save_graph writes there again."""
        folder = os.path.dirname(os.path.abspath(path))
        served = os.path.join(folder, "served.tvx")
        make_graph(served, [1])
        self.session(folder, served, [
            ("save_graph_as", {"path": os.path.basename(path)}),
            lambda: other_saves(path),
            ("cypher_query", {"query": "CREATE (:P {id: 80})"}),
            ("save_graph", {}),
        ])
        return {80}


class SessionCommandRoad:
    """`tovlex session`: a write request, then the save op, on one running command."""
    kind = "graph"
    remembers_path = False

    @staticmethod
    def ask(session, request):
        session.stdin.write(json.dumps(request) + "\n")
        session.stdin.flush()
        return json.loads(session.stdout.readline())

    def run(self, path, between=lambda: None):
        session = subprocess.Popen([installed_console_script("tovlex"), "session", str(path)],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        try:
            wrote = self.ask(session, {"op": "write", "query": "CREATE (:P {id: 2})"})
            if wrote.get("ok") is False or "error" in wrote:
                raise Refused(json.dumps(wrote))
            between()
            saved = self.ask(session, {"op": "save"})
        except json.JSONDecodeError as e:  # the command ended without an answer
            raise Refused(session.stderr.read()) from e
        finally:
            session.stdin.close()
            session.wait(timeout=60)
            session.stdout.close()
            session.stderr.close()
        if saved.get("ok") is not True:
            raise Refused(json.dumps(saved))
        return {2}


class ShellRoad:
    """The shell over `path`: a statement, then `.save`, typed into one running shell."""
    kind = "graph"
    remembers_path = False

    def run(self, path, between=lambda: None):
        shell = subprocess.Popen([installed_console_script("tovlex"), str(path)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        try:
            shell.stdin.write("CREATE (:P {id: 2});\nRETURN 'the write ran' AS m;\n")
            shell.stdin.flush()
            for line in shell.stdout:
                if "the write ran" in line and "RETURN" not in line:
                    break
            between()
            out, err = shell.communicate(".save\n", timeout=60)
        finally:
            if shell.poll() is None:
                shell.kill()
                shell.wait()
        if shell.returncode != 0 or "error" in err or "saved to" not in out:
            raise Refused(out + err)
        return {2}


class BlueprintRoad:
    """from_blueprint with settings.output_file: a graph built from a CSV table, saved there."""
    kind = "graph"
    remembers_path = False
    builds_anew = True

    def run(self, path, between=lambda: None):
        folder = os.path.join(os.path.dirname(os.path.abspath(path)), "blueprint")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "p.csv"), "w") as f:
            f.write("id\n2\n")
        blueprint = os.path.join(folder, "bp.json")
        with open(blueprint, "w") as f:
            json.dump({"settings": {"input_root": folder, "output_file": os.path.abspath(path)},
                       "nodes": {"P": {"csv": "p.csv", "pk": "id"}}}, f)
        between()
        python_failure(lambda: tovlex.from_blueprint(blueprint))
        return {2}


class ShellDumpRoad:
    """The shell over a graph holding P 2: `.dump DIR` writes its CSV export set there."""
    kind = "export"
    writes_folder = True
    ids_in = staticmethod(csv_set_ids)

    def run(self, path, between=lambda: None):
        graph = os.path.join(os.path.dirname(os.path.abspath(path)), "dumped.tvx")
        make_graph(graph, [2])
        shell = subprocess.Popen([installed_console_script("tovlex"), graph],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        try:
            between()
            out, err = shell.communicate(f".dump {path}\n", timeout=60)
        finally:
            if shell.poll() is None:
                shell.kill()
                shell.wait()
        if shell.returncode != 0 or "error" in err or "exported to" not in out:
            raise Refused(out + err)
        return {2}


def vault_with_p2(folder):
    """A vault whose one note builds a node (:P {id: 2}) in the loose dialect."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "two.md"), "w") as f:
        f.write("---\ntype: P\nid: 2\n---\nTwo.\n")
    return folder


class OkfBuildRoad:
    """`tovlex okf build VAULT -o path`: a graph built from notes, written to the path."""
    kind = "graph"
    remembers_path = False
    builds_anew = True

    def run(self, path, between=lambda: None):
        vault = vault_with_p2(os.path.join(os.path.dirname(os.path.abspath(path)), "vault"))
        between()
        out = subprocess.run([installed_console_script("tovlex"), "okf", "build", vault, "-o",
                              str(path), "--dialect", "loose"], capture_output=True, text=True,
                             timeout=90)
        if out.returncode != 0:
            raise Refused(out.stdout + out.stderr)
        return set()  # the notes' graph: what the file must hold is checked by each guard


class VaultCacheRoad:
    """okf.open(vault, cache=path): the vault's graph kept at an explicit cache path. A cache
    that is not written is no failure of the open: its warning is the road's refusal."""
    kind = "graph"
    remembers_path = False
    builds_anew = True

    def run(self, path, between=lambda: None):
        import warnings
        from tovlex import okf
        vault = vault_with_p2(os.path.join(os.path.dirname(os.path.abspath(path)), "vault"))
        between()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            okf.open(vault, cache=str(path), dialect="loose")
        said = [str(w.message) for w in caught if "graph cache" in str(w.message)]
        if said:
            raise Refused(" | ".join(said))
        return set()


ROADS = {
    "save(path)": LoadedRoad(lambda g, p: g.save(p), remembers_path=True),
    "save()": LoadedRoad(lambda g, p: g.save(), remembers_path=True,
                         first_write=lambda g, p: g.save(p)),
    "save_subset": LoadedRoad(lambda g, p: g.select("P").save_subset(p), remembers_path=True),
    # Each call makes a new graph: the one that wrote the path before is the graph it comes from.
    "to_subgraph().save": LoadedRoad(lambda g, p: g.select("P").to_subgraph().save(p),
                                     remembers_path=True, first_write=lambda g, p: g.save(p)),
    "copy().save": LoadedRoad(lambda g, p: g.copy().save(p), remembers_path=True,
                              first_write=lambda g, p: g.save(p)),
    "durable commit": DurableRoad(commit_first=False),
    "durable close()": DurableRoad(commit_first=True),
    "tovlex write --save": CliRoad(migrate=False),
    "tovlex migrate": CliRoad(migrate=True),
    "mcp save_graph": McpRoad(save_as=False),
    "mcp save_graph_as": McpRoad(save_as=True),
    "Session cursor().save": LoadedRoad(lambda g, p: g.session().cursor().save(p),
                                        first_write=lambda g, p: g.save(p)),
    "tovlex session save": SessionCommandRoad(),
    "shell .save": ShellRoad(),
    "from_blueprint output_file": BlueprintRoad(),
    "tovlex okf build -o": OkfBuildRoad(),
    "okf.open cache": VaultCacheRoad(),
    "export graphml": export_road(lambda g, p: g.export(p), graphml_ids),
    "export sqlite": export_road(lambda g, p: g.export(p, format="sqlite"), sql_script_ids),
    "export_csv": export_road(lambda g, p: g.export_csv(p), csv_set_ids, folder=True),
    "shell .dump": ShellDumpRoad(),
}

FILE_NAME = {"export graphml": "g.graphml", "export sqlite": "g.sqlite", "export_csv": "out",
             "shell .dump": "out"}


def name_of(road):
    return FILE_NAME.get(road, "g.tvx")


# ---- the guards ---------------------------------------------------------------------------------

HOLDER = textwrap.dedent("""
    import sys, tovlex
    g = tovlex.open(sys.argv[1])   # holds the writer lease
    print("ready", flush=True)
    for line in sys.stdin:
        g.cypher("CREATE (:P {id: 5})")
    g.close()
""")


def guard_held_lease(road, tmp_path):
    """A path another process holds open for writing is not written: the road is refused
    naming the holder and the file keeps what it held; or (a command) the road waits for the
    holder's close and goes on from what the holder saved."""
    path = tmp_path / name_of(road)
    make_graph(path, [1])
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(path)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "ready\n"
        if getattr(ROADS[road], "waits_for_lease", False):
            command = ROADS[road].start(path, "CREATE (:P {id: 2})")
            time.sleep(0.5)
            assert command.poll() is None  # waiting for the holder
            holder.stdin.write("commit\n")
            holder.stdin.close()
            assert ROADS[road].outcome(command) == {2}
            assert ids_at(path) == [1, 2, 5]
            return
        with pytest.raises(Refused) as refused:
            ROADS[road].run(path)
        assert f"pid {holder.pid}" in str(refused.value)
        assert ids_at(path) == [1]
    finally:
        holder.stdin.close()
        assert holder.wait(timeout=60) == 0
        holder.stdout.close()
    assert ids_at(path) == [1]


def guard_changed_file(road, tmp_path):
    """The file changes after the road read it, by a program that asks for no lease: the road
    refuses to write over it, and the other program's graph stays."""
    path = tmp_path / name_of(road)
    make_graph(path, [1])
    with pytest.raises(Refused) as refused:
        ROADS[road].run(path, between=other_graph_beside(path))
    assert "changed" in str(refused.value)
    if isinstance(ROADS[road], DurableRoad):
        # The refused close keeps the acknowledged commit in its log, which extends the file the
        # other program replaced: a read never replays it there, and sets it aside, naming it.
        with pytest.warns(UserWarning, match=r"1 commit\(s\) .* not replayed.* set aside as"):
            assert ids_at(path) == [1, 70]
        assert len(list(tmp_path.glob(path.name + "-wal.foreign-*"))) == 1
    else:
        assert ids_at(path) == [1, 70]


def kept_or_refused(run, path):
    """Runs a road that another writer meets half way: it is refused and the file holds the
    other writer's graph, or it went on from what the other writer saved (a server re-reads a
    clean graph's file) and the file holds both."""
    try:
        acknowledged = run()
    except Refused as refused:
        assert "changed" in str(refused), refused
        assert ids_at(path) == [1, 70]
        return
    assert {70} | acknowledged <= set(ids_at(path))


OTHER_SAVER = textwrap.dedent("""
    import sys, tovlex
    g = tovlex.load(sys.argv[1])
    g.cypher("CREATE (:P {id: 70})")
    g.save()
""")


def another_process_saves(path):
    subprocess.run([sys.executable, "-c", OTHER_SAVER, str(path)], check=True, timeout=60)


def another_handle_saves(path):
    g = tovlex.load(str(path))
    g.cypher("CREATE (:P {id: 70})")
    g.save()


def guard_changed_by_a_save_elsewhere(road, tmp_path):
    """A graph that wrote the file (rather than read it) refuses alike once another writer
    saved there: a fresh graph saves to the path, another writer saves, this graph saves again.
    (The MCP server is the second process itself; the other writer is then this one.)"""
    path = tmp_path / name_of(road)
    r = ROADS[road]
    other = another_handle_saves if isinstance(r, McpRoad) else another_process_saves
    kept_or_refused(lambda: r.run_after_own_write(path, other), path)


def guard_symbolic_link(road, tmp_path):
    """A path that is a symbolic link: the road writes the file the link names and the link
    stays a link."""
    real = tmp_path / ("real" + os.path.splitext(name_of(road))[1])
    link = tmp_path / name_of(road)
    if ROADS[road].kind == "graph":
        make_graph(real, [1])
    elif getattr(ROADS[road], "writes_folder", False):
        real.mkdir()
    else:
        real.write_bytes(b"")
    link.symlink_to(real.name)
    if road in REFUSES_LINKS:
        before = real.read_bytes()
        with pytest.raises(Refused, match="symbolic link"):
            ROADS[road].run(link)
        assert link.is_symlink() and real.read_bytes() == before
        return
    acknowledged = ROADS[road].run(link)
    assert link.is_symlink() and os.readlink(link) == real.name
    if ROADS[road].kind == "graph":
        assert acknowledged <= set(ids_at(real))
        if not getattr(ROADS[road], "builds_anew", False):
            assert 1 in ids_at(real)
    else:
        assert ROADS[road].ids_in(str(real)) == acknowledged
    # Nothing of the graph's lives by the link's name: no log, no lock beside it.
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(link.name)) == [link.name]


def guard_fifo(road, tmp_path):
    """A FIFO at the path (in place of the file the road read, or where it writes) is refused
    at once, never waited on nor replaced."""
    path = tmp_path / name_of(road)
    if ROADS[road].kind == "graph":
        make_graph(path, [1])

    def put_fifo():
        os.unlink(path)
        os.mkfifo(path)

    if ROADS[road].kind == "export":
        os.mkfifo(path)
        put_fifo = lambda: None  # noqa: E731

    refused_at_once_by_fifo(ROADS[road].run, path, put_fifo)


def refused_at_once_by_fifo(run, path, put_fifo):
    """run(path, between=put_fifo) is refused, never stuck opening the FIFO, and leaves the FIFO
    at `path`."""
    ended = threading.Event()
    stuck = []

    def unblock():
        # A road still not done after a minute is taken to wait on the FIFO: it is let go (and
        # then fails the test below). A road refused at once ends long before, however slow
        # the machine.
        if not ended.wait(60):
            stuck.append(True)
            try:
                os.close(os.open(path, os.O_RDWR | os.O_NONBLOCK))
            except OSError:
                pass

    helper = threading.Thread(target=unblock, daemon=True)
    helper.start()
    try:
        with pytest.raises(Refused):
            run(path, between=put_fifo)
    finally:
        ended.set()
        helper.join()
    assert not stuck, "the road waited on the FIFO until it was let go"
    assert stat.S_ISFIFO(os.lstat(path).st_mode)


def guard_relative_path_after_chdir(road, tmp_path, monkeypatch):
    """A graph read by a relative path writes that file after the process changed directory,
    not the same name under the new directory."""
    (tmp_path / "a").mkdir()
    (tmp_path / "b" / "a").mkdir(parents=True)
    make_graph(tmp_path / "a" / "g.tvx", [1])
    monkeypatch.chdir(tmp_path)
    acknowledged = ROADS[road].run("a/g.tvx", between=lambda: os.chdir(tmp_path / "b"))
    assert acknowledged <= set(ids_at(tmp_path / "a" / "g.tvx"))
    assert not (tmp_path / "b" / "a" / "g.tvx").exists()


def guard_forked_child(road, tmp_path):
    """A child forked from the process holding the graph writes through it: its write is
    refused, or it is kept; never acknowledged and then dropped by the parent's own save."""
    path = tmp_path / name_of(road)
    make_graph(path, [1])
    r = ROADS[road]
    g = r.prepare(path)
    status, child_acknowledged = acknowledged_in_child(lambda: r.child_write(g, path), Refused)
    assert status == 0, status
    parent_acknowledged = r.parent_end(g, path)
    del g
    kept = set(ids_at(path)) | set(ids_after_replay(path))
    assert child_acknowledged <= kept, (child_acknowledged, kept)
    assert parent_acknowledged <= kept, (parent_acknowledged, kept)


def ids_after_replay(path):
    """What a durable open of `path` holds (its log replayed); nothing when it cannot open."""
    try:
        g = tovlex.open(str(path), durable="full")
    except (tovlex.FileIoError, OSError, ValueError, RuntimeError):
        return []
    found = sorted(r["id"] for r in g.cypher("MATCH (n:P) RETURN n.id AS id").to_list())
    g.__exit__(None, None, None)
    return found


DEAD_WRITER = textwrap.dedent("""
    import os, sys, tovlex
    w = tovlex.open(sys.argv[1], durable="full")
    w.cypher("CREATE (:P {id: 5})")
    os._exit(0)
""")


def guard_dead_writers_log(road, tmp_path):
    """The path's write-ahead log holds a commit of a writer that died before it folded it in:
    the road is refused and the commit is still there for a durable open, or the road took the
    commit in (a durable open replays it) and both are in the file. Never a write that the
    log's replay later undoes."""
    path = tmp_path / name_of(road)
    make_graph(path, [1])
    subprocess.run([sys.executable, "-c", DEAD_WRITER, str(path)], check=True, timeout=60)
    try:
        acknowledged = ROADS[road].run(path)
    except Refused:
        assert ids_after_replay(path) == [1, 5]
        return
    assert acknowledged | {5} <= set(ids_after_replay(path))


def guard_hard_link(road, tmp_path):
    """The path is another name (a hard link) of a file another process holds open for
    writing: the road is refused naming the holder, as by the file's own name, and the holder's
    close then saves its commit over the file."""
    real = tmp_path / "real.tvx"
    path = tmp_path / name_of(road)
    make_graph(real, [1])
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(real)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "ready\n"
        os.link(real, path)
        with pytest.raises(Refused) as refused:
            ROADS[road].run(path)
        assert f"pid {holder.pid}" in str(refused.value) or "hard link" in str(refused.value)
        holder.stdin.write("commit\n")
    finally:
        holder.stdin.close()
        assert holder.wait(timeout=60) == 0
        holder.stdout.close()
    assert ids_at(real) == [1, 5]


NOTES = "my own notes, not a graph\n"


def guard_not_a_graph(road, tmp_path):
    """A file at the path that is not a graph file (someone's notes) is never replaced; nor,
    for a road that writes a folder of its own, is a folder of someone's files written into."""
    path = tmp_path / name_of(road)
    path.write_text(NOTES)
    r = ROADS[road]
    with pytest.raises(Refused):
        if isinstance(r, LoadedRoad):
            # The Python roads read no file first here: a new graph is written there.
            g = tovlex.KnowledgeGraph()
            g.cypher("CREATE (:P {id: 2})")
            python_failure(lambda: r.first_write(g, str(path)))
        else:
            r.run(path)
    assert path.read_text() == NOTES
    if getattr(r, "writes_folder", False):
        os.unlink(path)
        path.mkdir()
        (path / "people.csv").write_text(NOTES)
        with pytest.raises(Refused, match=r"holds files no export wrote there \(people.csv\)"):
            r.run(path)
        assert os.listdir(path) == ["people.csv"] and (path / "people.csv").read_text() == NOTES


# Roads that refuse a link at the path (clearly, naming it) instead of writing what it names.
REFUSES_LINKS = {
    "mcp save_graph_as": ("an agent's path is confined to the server's roots: a link there is "
                          "refused naming the path it stands for, never followed out of them"),
}

GUARDS = {
    "held lease": guard_held_lease,
    "changed since read": guard_changed_file,
    "changed since written": guard_changed_by_a_save_elsewhere,
    "symbolic link": guard_symbolic_link,
    "FIFO": guard_fifo,
    "relative path after chdir": guard_relative_path_after_chdir,
    "forked child": guard_forked_child,
    "dead writer's log": guard_dead_writers_log,
    "hard link": guard_hard_link,
    "not a graph": guard_not_a_graph,
}

EXPORT_WRITES_NO_GRAPH = ("an export writes no .tvx: no handle holds, loads or saves its path "
                          "as a graph, so no lease or graph state of it exists to guard")
OWN_PROCESS = ("the road runs in a process of its own, started for it, never a fork of a "
               "process holding the graph")
NAMED_AT_THE_CALL = ("the road names its file at the call: a relative name there means the "
                     "current directory of that moment, as for every file call")
NO_WRITE_OF_ITS_OWN = ("the road writes only the graph it read in the same run: it never saved "
                       "the path before reading it")
ONE_DIRECTORY = ("the command and the server never change their directory, and a path is "
                 "resolved once at the start of the run")
DURABLE_WRITES_ONCE = ("a durable handle reads its file at open and writes it only by its own "
                       "checkpoints under the lease it holds all along: 'changed since read' "
                       "covers it")

BUILDS_ANEW = ("the road builds a new graph from its own inputs (a table, a vault's notes) and "
               "never read the file it writes: it writes what the user asked for in its place")
AN_EXPORT_IS_NO_GRAPH = ("an export writes a file of its own format where it is told; it is no "
                         "graph file, and no save or open of one reaches it")

NOT_APPLICABLE = {
    **{(r, "changed since written"): NO_WRITE_OF_ITS_OWN
       for r in ("tovlex write --save", "tovlex migrate", "mcp save_graph")},
    ("mcp save_graph_as", "changed since read"): (
        "save_graph_as names a new target the server never read (a save into the served file "
        "itself is the save_graph row); once it wrote there, 'changed since written' covers it"),
    **{(r, "changed since written"): DURABLE_WRITES_ONCE
       for r in ("durable commit", "durable close()")},
    **{(r, g): EXPORT_WRITES_NO_GRAPH if g != "not a graph" else AN_EXPORT_IS_NO_GRAPH
       for r in ("export graphml", "export sqlite", "export_csv", "shell .dump")
       for g in ("held lease", "changed since read", "changed since written", "forked child",
                 "dead writer's log", "hard link", "not a graph")
       if (r, g) != ("shell .dump", "not a graph")},
    **{(r, "relative path after chdir"): NAMED_AT_THE_CALL
       for r in ("save(path)", "save_subset", "to_subgraph().save", "copy().save",
                 "export graphml", "export sqlite", "export_csv", "Session cursor().save",
                 "from_blueprint output_file")},
    **{(r, g): BUILDS_ANEW
       for r in ("from_blueprint output_file", "tovlex okf build -o", "okf.open cache")
       for g in ("changed since read", "changed since written")},
    **{(r, "forked child"): ("the graph is made inside the call: no graph a parent process "
                             "holds reaches it")
       for r in ("from_blueprint output_file", "okf.open cache")},
    ("okf.open cache", "relative path after chdir"): NAMED_AT_THE_CALL,
    **{(r, "changed since written"): NO_WRITE_OF_ITS_OWN
       for r in ("tovlex session save", "shell .save")},
    **{(r, "relative path after chdir"): ONE_DIRECTORY
       for r in ("tovlex write --save", "tovlex migrate", "mcp save_graph", "mcp save_graph_as",
                 "tovlex session save", "shell .save", "tovlex okf build -o", "shell .dump")},
    **{(r, "forked child"): OWN_PROCESS
       for r in ("tovlex write --save", "tovlex migrate", "mcp save_graph", "mcp save_graph_as",
                 "tovlex session save", "shell .save", "tovlex okf build -o")},
}

CELLS = [(r, g) for r in ROADS for g in GUARDS if (r, g) not in NOT_APPLICABLE]


def test_every_cell_is_tested_or_explained():
    """A road added to ROADS meets every guard, or the table says why a guard cannot arise."""
    for road in ROADS:
        for guard in GUARDS:
            cell = (road, guard)
            assert cell in CELLS or NOT_APPLICABLE.get(cell), cell
    assert all(road in ROADS and guard in GUARDS for road, guard in NOT_APPLICABLE)


@pytest.mark.parametrize("road, guard", CELLS)
def test_road_meets_guard(road, guard, tmp_path, monkeypatch):
    if guard == "relative path after chdir":
        GUARDS[guard](road, tmp_path, monkeypatch)
    else:
        GUARDS[guard](road, tmp_path)
