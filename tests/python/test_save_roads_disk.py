"""Every road that writes a disk graph's directory meets every guard of a save.

The file roads (a .tvx, an export) are in test_save_roads.py; this is the same table for the
roads whose write is the next generation of a disk graph's directory: a bulk load that builds in
place, a disk handle's close() and save(), a disk graph read with load() and saved back, and a
graph moved into a directory by enable_disk_mode. Each goes through the engine's one file-write
gateway, so each guard holds on each of them; a cell that cannot arise says why in
NOT_APPLICABLE.

The invariant is the file table's: a write that was acknowledged is in the directory afterwards,
what another writer put there is not lost without a word, and what the user named (a link, a
FIFO, a folder of their own files) is still what it was.
"""
import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tovlex
from forked_children import acknowledged_in_child
from saved_graphs import ids_at, make_disk_graph
from test_ntriples_load import DUMP, write
from test_save_roads import Refused, python_failure, refused_at_once_by_fifo


def loaded_at(path):
    """How many nodes of the dump (every node but the P ones) the graph at `path` holds."""
    g = tovlex.load(str(path))
    return g.cypher("MATCH (n) WHERE NOT n:P RETURN count(n) AS c")[0]["c"]


def end_without_saving(g):
    """Gives up a handle's lease and scratch space without writing anything."""
    g.__exit__(Refused, None, None)


# ---- the roads ----------------------------------------------------------------------------------
#
# road.start_graph(path) makes what a guard finds at `path` before the road runs (None: nothing).
# road.run(path, between) reads or opens `path` as the road does, calls between() at the moment
# another writer could come in, and writes; it returns the ids its write was acknowledged for,
# or raises Refused.


class HeldHandleRoad:
    """A road through a handle it opens itself: prepare(path) opens it, write_through(g, between)
    writes and ends it; a refused write gives the handle up without saving."""

    def run(self, path, between=lambda: None):
        g = self.prepare(path)
        try:
            self.write_through(g, between)
        except Refused:
            end_without_saving(g)
            raise
        return {2}

    def child_write(self, g, path):
        self.write_through(g)
        return {2}


class NTriplesLoadRoad(HeldHandleRoad):
    """An empty disk graph's directory opened by tovlex.open(dir, storage='disk') (or made by
    KnowledgeGraph(storage='disk', path=dir)), load_ntriples of a dump (the load builds in the
    directory and publishes its build as the next generation), a write, and close() (or
    save(dir))."""
    holds_lease = True
    keeps_load = True

    def __init__(self, tmp_path, constructor=False):
        self.dump = str(write(Path(tmp_path) / "dump.nt", DUMP))
        self.loaded = None
        self.constructor = constructor

    @staticmethod
    def start_graph(path):
        make_disk_graph(path, [])

    def prepare(self, path):
        if not self.constructor:
            return open_disk_handle(path)
        self.saved_to = str(path)
        try:
            return tovlex.KnowledgeGraph(storage="disk", path=str(path))
        except (tovlex.FileIoError, tovlex.FileFormatError, tovlex.ArgumentError, OSError,
                ValueError, RuntimeError) as e:
            raise Refused(str(e)) from e

    def write_through(self, g, between=lambda: None):
        between()
        self.loaded = python_failure_value(lambda: g.load_ntriples(self.dump))["entities"]
        g.cypher("CREATE (:P {id: 2})")
        if self.constructor:
            # This handle does not remember its directory: it is named again.
            python_failure(lambda: g.save(self.saved_to))
            g.close()
        else:
            python_failure(g.close)


def open_disk_handle(path):
    try:
        return tovlex.open(str(path), storage="disk")
    except (tovlex.FileIoError, tovlex.FileFormatError, OSError, ValueError, RuntimeError) as e:
        raise Refused(str(e)) from e


def python_failure_value(call):
    try:
        return call()
    except (tovlex.FileIoError, OSError, ValueError, RuntimeError) as e:
        raise Refused(str(e)) from e


class DiskHandleRoad(HeldHandleRoad):
    """tovlex.open(dir, storage='disk') of a disk graph holding P 1, a write, then close() or
    save()."""
    holds_lease = True
    keeps_load = False

    def __init__(self, finish):
        self.finish = finish

    @staticmethod
    def start_graph(path):
        make_disk_graph(path, [1])

    def prepare(self, path):
        return open_disk_handle(path)

    def write_through(self, g, between=lambda: None):
        between()
        python_failure(lambda: g.cypher("CREATE (:P {id: 2})"))
        python_failure(getattr(g, self.finish))
        if self.finish == "save":
            g.close()

    def run_after_own_write(self, path, other_saves):
        """The handle saves, another process tries to save there, the handle writes and saves
        again (the save() road only: close() ends the handle)."""
        g = self.prepare(path)
        python_failure(lambda: g.cypher("CREATE (:P {id: 2})"))
        python_failure(g.save)
        other_saves(path)
        g.cypher("CREATE (:P {id: 80})")
        try:
            python_failure(g.save)
        except Refused:
            end_without_saving(g)
            raise
        g.close()
        return {80}


class LoadedDiskRoad:
    """tovlex.load(dir) of a disk graph holding P 1 (no lease is held while it is read), a
    write, then save() back into the directory."""
    holds_lease = False
    keeps_load = False

    @staticmethod
    def start_graph(path):
        make_disk_graph(path, [1])

    def prepare(self, path):
        try:
            return tovlex.load(str(path))
        except (tovlex.FileIoError, tovlex.FileFormatError, OSError, ValueError) as e:
            raise Refused(str(e)) from e

    def run(self, path, between=lambda: None):
        g = self.prepare(path)
        between()
        # A disk graph's first write takes the directory's writer lease.
        python_failure(lambda: g.cypher("CREATE (:P {id: 2})"))
        python_failure(g.save)
        return {2}

    def run_after_own_write(self, path, other_saves):
        """The graph saves into the directory, another process saves there, the graph saves
        again."""
        g = self.prepare(path)
        g.cypher("CREATE (:P {id: 2})")
        python_failure(g.save)
        other_saves(path)
        g.cypher("CREATE (:P {id: 80})")
        python_failure(g.save)
        return {80}

    def child_write(self, g, path):
        python_failure(lambda: g.cypher("CREATE (:P {id: 3})"))
        python_failure(g.save)
        return {3}


class EnableDiskModeRoad:
    """A graph in memory, holding P 2, moved into a new directory by enable_disk_mode(dir) and
    closed there."""
    holds_lease = False
    keeps_load = False

    @staticmethod
    def start_graph(path):
        return None  # the road writes a new directory

    def prepare(self, path):
        g = tovlex.KnowledgeGraph()
        g.cypher("CREATE (:P {id: 2})")
        return g

    def run(self, path, between=lambda: None):
        g = self.prepare(path)
        between()
        python_failure(lambda: g.enable_disk_mode(str(path)))
        python_failure(g.close)
        return {2}

    def run_after_own_write(self, path, other_saves):
        g = self.prepare(path)
        python_failure(lambda: g.enable_disk_mode(str(path)))
        other_saves(path)
        g.cypher("CREATE (:P {id: 80})")
        python_failure(g.save)
        return {80}

    def child_write(self, g, path):
        python_failure(lambda: g.enable_disk_mode(str(path)))
        python_failure(g.close)
        return {2}


def roads(tmp_path):
    return {
        "load_ntriples into disk": NTriplesLoadRoad(tmp_path),
        "load_ntriples into KnowledgeGraph(storage='disk')": NTriplesLoadRoad(tmp_path, True),
        "disk close()": DiskHandleRoad("close"),
        "disk save()": DiskHandleRoad("save"),
        "load(dir).save()": LoadedDiskRoad(),
        "enable_disk_mode(dir)": EnableDiskModeRoad(),
    }


ROAD_NAMES = ["load_ntriples into disk", "load_ntriples into KnowledgeGraph(storage='disk')",
              "disk close()", "disk save()", "load(dir).save()",
              "enable_disk_mode(dir)"]


def check_written(road, path, acknowledged):
    """What the road acknowledged is in the directory, its load included."""
    assert acknowledged <= set(ids_at(path)), (acknowledged, ids_at(path))
    if road.keeps_load:
        assert road.loaded and loaded_at(path) == road.loaded


# ---- the guards ---------------------------------------------------------------------------------

HOLDER = textwrap.dedent("""
    import sys, tovlex
    g = tovlex.open(sys.argv[1], storage="disk")   # holds the writer lease
    print("ready", flush=True)
    for line in sys.stdin:
        g.cypher("CREATE (:P {id: 5})")
    g.close()
""")


def guard_held_lease(road, path):
    """A directory another process holds open for writing is not written: the road is refused
    naming the holder, and the holder's own close then saves its write there."""
    make_disk_graph(path, [1])
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(path)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "ready\n"
        with pytest.raises(Refused) as refused:
            road.run(path)
        assert f"pid {holder.pid}" in str(refused.value)
        assert ids_at(path) == [1]
        holder.stdin.write("commit\n")
    finally:
        holder.stdin.close()
        assert holder.wait(timeout=60) == 0
        holder.stdout.close()
    assert ids_at(path) == [1, 5]


def swap_in_other_graph(path):
    """What a program that ignores the writer lease (a restore from a backup, a sync tool) does:
    the returned call puts another disk graph, holding ids 1 and 70, in place of `path`."""
    other = path.parent / "other"
    make_disk_graph(other, [1, 70])

    def swap():
        os.rename(path, path.parent / "aside")
        os.rename(other, path)
    return swap


def guard_changed_since_read(road, path):
    """The directory is replaced after the road read or opened it, by a program that asks for no
    lease: the road refuses to write over it, and the other program's graph stays."""
    road.start_graph(path)
    with pytest.raises(Refused) as refused:
        road.run(path, between=swap_in_other_graph(path))
    assert "changed" in str(refused.value)
    assert ids_at(path) == [1, 70]


OTHER_SAVER = textwrap.dedent("""
    import sys, tovlex
    g = tovlex.load(sys.argv[1])
    g.cypher("CREATE (:P {id: 70})")
    g.save()
""")


def guard_changed_since_written(road, path):
    """Once a graph wrote the directory, another process saving there is refused (a disk graph
    that wrote holds the directory's writer lease), or it saves and the graph's next write is
    refused: either way no acknowledged write is lost."""
    road.start_graph(path)
    other = {}

    def another_process_saves(at):
        out = subprocess.run([sys.executable, "-c", OTHER_SAVER, str(at)], capture_output=True,
                             text=True, timeout=60)
        other["saved"] = out.returncode == 0
        if not other["saved"]:
            assert "already has an active writer" in out.stderr, out.stderr
    try:
        acknowledged = road.run_after_own_write(path, another_process_saves)
    except Refused as refused:
        assert other["saved"] and "changed" in str(refused), refused
        assert 70 in ids_at(path)
        return
    assert not other["saved"], "both the other process and this graph were told they saved"
    assert acknowledged <= set(ids_at(path))


def guard_symbolic_link(road, path):
    """The path is a symbolic link to a directory: the road writes the directory it names and
    the link stays a link."""
    real = path.parent / "real"
    if road.start_graph(real) is None and not real.exists():
        real.mkdir()  # a link to an empty folder: the road makes its graph in there
    path.symlink_to(real.name)
    acknowledged = road.run(path)
    assert path.is_symlink() and os.readlink(path) == real.name
    check_written(road, real, acknowledged)
    assert sorted(p.name for p in path.parent.iterdir() if p.name.startswith(path.name)) \
        == [path.name]


def guard_fifo(road, path):
    """A FIFO at the path (in place of the directory the road read, or where it writes) is
    refused at once, never waited on nor replaced."""
    started = road.start_graph(path)

    def put_fifo():
        if path.exists():
            shutil.rmtree(path)
        os.mkfifo(path)

    if started is None and not path.exists():
        os.mkfifo(path)
        put_fifo = lambda: None  # noqa: E731

    refused_at_once_by_fifo(road.run, path, put_fifo)


def guard_relative_path_after_chdir(road, path, monkeypatch):
    """A directory named by a relative path is written where the name pointed when the road
    took it, not under the directory the process moved to since."""
    base = path.parent
    (base / "a").mkdir()
    (base / "b" / "a").mkdir(parents=True)
    road.start_graph(base / "a" / "g")
    monkeypatch.chdir(base)
    acknowledged = road.run(Path("a/g"), between=lambda: os.chdir(base / "b"))
    check_written(road, base / "a" / "g", acknowledged)
    assert not (base / "b" / "a" / "g").exists()


def guard_forked_child(road, path):
    """A child forked from the process holding the graph writes through it: its write is
    refused, or it is kept; never acknowledged and then lost."""
    road.start_graph(path)
    g = road.prepare(path)
    status, child_acknowledged = acknowledged_in_child(lambda: road.child_write(g, path), Refused,
                                                       seconds=60)
    assert status == 0, status
    # The parent goes on with its handle: its own write and close are kept.
    end_without_saving(g)
    if path.exists():
        assert child_acknowledged <= set(ids_at(path)), child_acknowledged
    else:
        assert not child_acknowledged


NOTES = "my own notes, not a graph\n"


def guard_not_a_graph(road, path):
    """A file at the path, or a folder of someone's own files, is never written over nor into."""
    path.write_text(NOTES)
    with pytest.raises(Refused):
        road.run(path)
    assert path.read_text() == NOTES
    os.unlink(path)
    path.mkdir()
    (path / "mine.txt").write_text(NOTES)
    with pytest.raises(Refused):
        road.run(path)
    assert os.listdir(path) == ["mine.txt"] and (path / "mine.txt").read_text() == NOTES


GUARDS = {
    "held lease": guard_held_lease,
    "changed since read": guard_changed_since_read,
    "changed since written": guard_changed_since_written,
    "symbolic link": guard_symbolic_link,
    "FIFO": guard_fifo,
    "relative path after chdir": guard_relative_path_after_chdir,
    "forked child": guard_forked_child,
    "dead writer's log": None,
    "hard link": None,
    "not a graph": guard_not_a_graph,
}

NO_LOG = ("a disk graph keeps no write-ahead log (a durable open of its directory is refused), "
          "so no dead writer's commits can wait beside it")
NO_HARD_LINK = "a directory cannot have a second hard link: the one name is the one way in"
LEASE_HELD_ALL_ALONG = ("the handle holds the directory's writer lease from its open to its "
                        "close, so no other tovlex process saves there meanwhile; a program "
                        "that ignores the lease is 'changed since read'")
NEVER_READ = ("the road writes a new directory it never read; once it wrote there, 'changed "
              "since written' covers it")

NOT_APPLICABLE = {
    **{(r, "dead writer's log"): NO_LOG for r in ROAD_NAMES},
    **{(r, "hard link"): NO_HARD_LINK for r in ROAD_NAMES},
    **{(r, "changed since written"): LEASE_HELD_ALL_ALONG
       for r in ("load_ntriples into disk", "load_ntriples into KnowledgeGraph(storage='disk')",
                 "disk close()")},
    ("enable_disk_mode(dir)", "changed since read"): NEVER_READ,
    **{(r, "relative path after chdir"): (
        "the road names its directory at the call (this handle does not remember it): a "
        "relative name there means the current directory of that moment, as for every file call")
       for r in ("enable_disk_mode(dir)", "load_ntriples into KnowledgeGraph(storage='disk')")},
}

CELLS = [(r, g) for r in ROAD_NAMES for g in GUARDS if (r, g) not in NOT_APPLICABLE]


def test_every_cell_is_tested_or_explained():
    """A road added to the table meets every guard, or the table says why it cannot arise."""
    for road in ROAD_NAMES:
        for guard in GUARDS:
            cell = (road, guard)
            assert (cell in CELLS and GUARDS[guard]) or NOT_APPLICABLE.get(cell), cell
    assert all(road in ROAD_NAMES and guard in GUARDS for road, guard in NOT_APPLICABLE)


def test_the_table_names_every_road(tmp_path):
    assert list(roads(tmp_path)) == ROAD_NAMES


@pytest.mark.parametrize("road, guard", CELLS)
def test_road_meets_guard(road, guard, tmp_path, monkeypatch):
    r = roads(tmp_path)[road]
    path = tmp_path / "g"
    if guard == "relative path after chdir":
        GUARDS[guard](r, path, monkeypatch)
    else:
        GUARDS[guard](r, path)


def disk_graph_saved_into(folder):
    g = tovlex.KnowledgeGraph(storage="disk", path=str(folder.parent / f"{folder.name}-src"))
    g.cypher("CREATE (:P {id: 2})")
    g.save(str(folder))


def memory_graph_moved_into(folder):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 2})")
    g.enable_disk_mode(str(folder))
    g.close()


def made_in(folder):
    g = tovlex.KnowledgeGraph(storage="disk", path=str(folder))
    g.cypher("CREATE (:P {id: 2})")
    g.save(str(folder))


def opened_in(folder):
    g = tovlex.open(str(folder), storage="disk")
    g.cypher("CREATE (:P {id: 2})")
    g.close()


def built_into(folder):
    tables = folder.parent / f"{folder.name}-tables"
    tables.mkdir()
    (tables / "p.csv").write_text("id\n2\n")
    (tables / "bp.json").write_text(json.dumps(
        {"settings": {"input_root": str(tables)}, "nodes": {"P": {"csv": "p.csv", "pk": "id"}}}))
    g = tovlex.from_blueprint(str(tables / "bp.json"), storage="disk", path=str(folder))
    g.save(str(folder))  # a build's handle does not remember its directory


@pytest.mark.parametrize("write_into", [disk_graph_saved_into, memory_graph_moved_into, made_in,
                                        opened_in, built_into])
def test_a_disk_graph_is_made_in_an_empty_folder_or_its_own_never_among_other_files(
        write_into, tmp_path):
    """Every road that makes a disk graph in a folder refuses a folder of someone's files and
    leaves it as it was; a folder a killed creation left (its lock and scratch folder only) is
    taken, as is an empty one."""
    mine = tmp_path / "mine"
    mine.mkdir()
    (mine / "notes.md").write_text(NOTES)
    with pytest.raises((tovlex.FileIoError, tovlex.FileFormatError, tovlex.ArgumentError,
                        ValueError)) as refused:
        write_into(mine)
    assert "not a disk graph" in str(refused.value) or "not contain a valid disk graph" \
        in str(refused.value)
    assert os.listdir(mine) == ["notes.md"] and (mine / "notes.md").read_text() == NOTES
    left = tmp_path / "left"
    left.mkdir()
    (left / ".tovlex.lock").write_text("")
    (left / f".new-{2 ** 22 + 7}-1").mkdir()  # a process that no longer runs
    for folder in (left, tmp_path / "empty"):
        folder.mkdir(exist_ok=True)
        write_into(folder)
        assert ids_at(folder) == [2]


# Each source file that begins a write through the gateway, and the rows of the two tables
# (this file's and test_save_roads.py's) whose writes it makes.
GATEWAY_CALLERS = {
    "src/python/graph/pyapi/save_methods.cpp": [
        "save(path)", "save()", "copy().save", "Session cursor().save", "durable commit",
        "durable close()", "from_blueprint output_file", "disk close()", "disk save()",
        "load(dir).save()", "load_ntriples into KnowledgeGraph(storage='disk')"],
    "src/python/graph/pyapi/disk_methods.cpp": ["enable_disk_mode(dir)"],
    "src/engine/selection/subgraph.cpp": ["save_subset", "to_subgraph().save"],
    "src/engine/io/ntriples/disk_phases.cpp": [
        "load_ntriples into disk", "load_ntriples into KnowledgeGraph(storage='disk')"],
    "src/engine/io/export/csv_directory.cpp": ["export_csv", "shell .dump"],
    "src/engine/io/file/served_writer_state.cpp": [
        "tovlex write --save", "tovlex migrate", "mcp save_graph", "mcp save_graph_as",
        "tovlex session save", "shell .save"],
    "src/cli/okf_commands.cpp": ["tovlex okf build -o"],
    "src/okf/graph_cache.cpp": ["okf.open cache"],
    # One-file exports (their table is test_export_file_gateway.py's).
    "src/python/graph/pyapi/export_methods.cpp": ["graphml", "gexf", "d3", "sqlite"],
    # Skill notes (their table is test_skill_notes_gateway.py's).
    "src/engine/recipes/skill_store.cpp": ["export_skills"],
}


def test_every_caller_of_the_gateway_has_rows_in_the_tables():
    """A new road into the file-write gateway shows up here until the tables test it."""
    import test_save_roads
    root = Path(__file__).resolve().parents[2]
    callers = set()
    for source in (root / "src").rglob("*.cpp"):
        rel = source.relative_to(root).as_posix()
        if rel.startswith("src/engine/io/file/guarded_write."):
            continue
        if "GuardedWrite::begin(" in source.read_text(encoding="utf-8"):
            callers.add(rel)
    assert callers == set(GATEWAY_CALLERS)
    import test_export_file_gateway
    import test_skill_notes_gateway
    rows = (set(test_save_roads.ROADS) | set(ROAD_NAMES) | set(test_export_file_gateway.ROADS)
            | set(test_skill_notes_gateway.ROADS))
    for caller, named in GATEWAY_CALLERS.items():
        assert named and set(named) <= rows, (caller, set(named) - rows)
