"""export_csv over an earlier export: the folder holds the earlier set whole or the new one whole,
whatever stops the export (a kill at any moment, Ctrl-C, a place that is not a regular file);
a file whose place holds a symbolic link is written through it."""

import json
import os
import random
import shutil
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import tovlex

TYPES = ["A", "B", "C", "D"]

# A graph of four node types and one relationship type whose every value says which version
# it is: an earlier export holds version 0, the one killed part way version 1.
BUILD = textwrap.dedent("""
    import sys, tovlex
    import pandas as pd
    def build(version, storage, path, n):
        g = (tovlex.KnowledgeGraph() if storage == "memory" else
             tovlex.KnowledgeGraph(storage=storage) if storage == "mapped" else
             tovlex.KnowledgeGraph(storage="disk", path=path))
        for t in %r:
            g.add_nodes(pd.DataFrame({"id": range(n), "v": [version] * n,
                                      "name": ["%%s%%d" %% (t, i) for i in range(n)]}), t, "id")
        g.add_relationships(pd.DataFrame({"a": range(n), "b": [(i * 7 + 1) %% n for i in range(n)],
                                          "v": [version] * n}), "R", "A", "a", "B", "b")
        return g
""" % (TYPES,))

CHILD = BUILD + textwrap.dedent("""
    g = build(int(sys.argv[4]), sys.argv[1], sys.argv[3], int(sys.argv[5]))
    print("ready", flush=True)
    g.export_csv(sys.argv[2])
    print("done", flush=True)
""")

ROWS = 6000


def versions(out):
    """The version of every part of the set the folder's blueprint builds: {type: {v, ...}}."""
    g = tovlex.from_blueprint(str(out / "blueprint.json"))
    seen = {}
    for t in TYPES:
        rows = g.cypher(f"MATCH (n:{t}) RETURN n.v AS v, count(*) AS c").to_list()
        seen[t] = {(r["v"], r["c"]) for r in rows}
    rels = g.cypher("MATCH ()-[r:R]->() RETURN r.v AS v, count(*) AS c").to_list()
    seen["R"] = {(r["v"], r["c"]) for r in rels}
    return seen


def whole(version):
    return {k: {(version, ROWS)} for k in TYPES + ["R"]}


def leftovers(out):
    """Files or folders a finished export leaves that are not of the set."""
    found = []
    for base, dirs, files in os.walk(out):
        for name in dirs + files:
            # The set's mark stays: the next export reads it.
            if name == ".tovlex-export.json":
                continue
            if ".tmp." in name or name.startswith(".tovlex-export"):
                found.append(os.path.relpath(os.path.join(base, name), out))
    return found


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_a_kill_at_any_moment_leaves_one_whole_set(tmp_path, storage):
    out = tmp_path / "out"
    ns = {}
    exec(BUILD, ns)
    earlier = ns["build"](0, "memory", None, ROWS)
    start = time.monotonic()
    earlier.export_csv(str(out))
    took = time.monotonic() - start
    assert versions(out) == whole(0)
    rng = random.Random(7)
    held, outcomes = 0, []
    for round_ in range(8):
        version = round_ + 1
        child = subprocess.Popen(
            [sys.executable, "-c", CHILD, storage, str(out), str(tmp_path / f"d{round_}"),
             str(version), str(ROWS)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline() == "ready\n", child.stderr.read()
            time.sleep(rng.uniform(0, 1.5 * took))
            child.send_signal(signal.SIGKILL)
            child.wait(timeout=60)
        finally:
            child.kill()
        try:
            got = versions(out)
        except ValueError as e:
            # Only a kill while the files were moved into place can leave this; the refusal
            # names what is of which export.
            assert "holds parts of two exports" in str(e) and "blueprint.json" in str(e)
            outcomes.append("refused")
            continue
        # The set held before, the new one, or one an earlier child left staged with its commit
        # note written, which the next export completes first.
        wholes = {v: whole(v) for v in range(held, version + 1)}
        assert got in wholes.values(), (round_, got)
        now = next(v for v, w in wholes.items() if w == got)
        outcomes.append("earlier" if now == held else "new")
        held = now
    # Most kills fall while the export writes.
    assert "earlier" in outcomes, outcomes
    # The next export completes whatever a killed one left and leaves nothing of it behind.
    ns["build"](99, "memory", None, ROWS).export_csv(str(out))
    assert versions(out) == whole(99)
    assert leftovers(out) == []


def two_versions(tmp_path):
    ns = {}
    exec(BUILD, ns)
    return ns["build"](0, "memory", None, 3), ns["build"](1, "memory", None, 3)


def test_a_commit_stopped_part_way_is_refused_then_completed_by_the_next_export(tmp_path):
    # What a kill while the files move into place leaves: the new set complete in its staging
    # folder, the commit note naming it, and some files already moved.
    old, new = two_versions(tmp_path)
    out = tmp_path / "out"
    old.export_csv(str(out))
    staged = tmp_path / "staged"
    new.export_csv(str(staged))
    stage = out / ".tovlex-export-999999999-0"
    files = sorted(os.path.relpath(os.path.join(b, f), staged).replace(os.sep, "/")
                   for b, _d, fs in os.walk(staged) for f in fs if f != "blueprint.json")
    files.append("blueprint.json")
    shutil.copytree(staged, stage)
    (out / ".tovlex-export-commit").write_text(json.dumps({"staging": stage.name, "files": files}))
    moved = files[:2]
    for rel in moved:
        os.replace(stage / rel, out / rel)

    with pytest.raises(ValueError, match="holds parts of two exports") as refused:
        tovlex.from_blueprint(str(out / "blueprint.json"))
    for rel in files:
        assert rel in str(refused.value)

    # A stale staging folder of another dead export goes too.
    (out / ".tovlex-export-999999998-3" / "nodes").mkdir(parents=True)
    other = two_versions(tmp_path)[0]
    other.cypher("CREATE (:E {id: 1})")
    report = other.export_csv(str(out))
    assert report["nodes"]["E"] == 1
    assert leftovers(out) == []
    g = tovlex.from_blueprint(str(out / "blueprint.json"))
    assert g.cypher("MATCH (n:E) RETURN count(n) AS c")[0]["c"] == 1


def test_a_failed_or_refused_export_leaves_the_earlier_set_as_it_was(tmp_path):
    old, new = two_versions(tmp_path)
    out = tmp_path / "out"
    old.export_csv(str(out))
    before = {p: open(os.path.join(out, p), "rb").read()
              for p in ["blueprint.json", "nodes/A.csv", "nodes/B.csv"]}
    os.remove(out / "nodes" / "C.csv")
    os.mkfifo(out / "nodes" / "C.csv")
    with pytest.raises(OSError, match="is not a regular file; refusing to replace it"):
        new.export_csv(str(out))
    assert (out / "nodes" / "C.csv").is_fifo()
    for p, data in before.items():
        assert open(os.path.join(out, p), "rb").read() == data
    assert leftovers(out) == []


@pytest.fixture(params=["same file system", "another file system"])
def elsewhere(request, tmp_path):
    """A folder for the files links point at: beside the export, or on another file system
    (where the export moves a file into place by copying it)."""
    if request.param == "same file system":
        folder = tmp_path / "elsewhere"
        folder.mkdir()
        yield folder
        return
    if not os.path.isdir("/dev/shm") or os.stat("/dev/shm").st_dev == os.stat(tmp_path).st_dev:
        pytest.skip("this machine has no second file system at /dev/shm")
    import tempfile
    folder = Path(tempfile.mkdtemp(dir="/dev/shm"))
    yield folder
    shutil.rmtree(folder)


def test_a_linked_file_is_written_through_its_link(tmp_path, elsewhere):
    old, new = two_versions(tmp_path)
    out = tmp_path / "out"
    old.export_csv(str(out))
    shutil.move(out / "nodes" / "A.csv", elsewhere / "A.csv")
    os.symlink(elsewhere / "A.csv", out / "nodes" / "A.csv")
    # A link to a file not there yet makes it.
    os.remove(out / "nodes" / "B.csv")
    os.symlink(elsewhere / "B.csv", out / "nodes" / "B.csv")
    new.export_csv(str(out))
    assert os.path.islink(out / "nodes" / "A.csv") and os.path.islink(out / "nodes" / "B.csv")
    assert sorted(os.listdir(elsewhere)) == ["A.csv", "B.csv"]
    g = tovlex.from_blueprint(str(out / "blueprint.json"))
    assert {r["v"] for r in g.cypher("MATCH (n) RETURN DISTINCT n.v AS v").to_list()} == {1}
    # A link to a FIFO is refused like a FIFO.
    os.mkfifo(elsewhere / "fifo")
    os.remove(out / "nodes" / "C.csv")
    os.symlink(elsewhere / "fifo", out / "nodes" / "C.csv")
    with pytest.raises(OSError, match="is not a regular file; refusing to replace it"):
        old.export_csv(str(out))
    assert (elsewhere / "fifo").is_fifo()


def test_an_export_set_from_before_commit_notes_still_loads(tmp_path):
    # A folder without a note (every earlier export) reads as it is, stray temporary files and
    # all.
    old, _ = two_versions(tmp_path)
    out = tmp_path / "out"
    old.export_csv(str(out))
    (out / "nodes" / "A.csv.tmp.12345.0").write_text("id,title\n")
    g = tovlex.from_blueprint(str(out / "blueprint.json"))
    assert g.cypher("MATCH (n:A) RETURN count(n) AS c")[0]["c"] == 3


def test_a_commit_note_half_written_by_a_killed_export_is_swept(tmp_path):
    # An export killed while it wrote its commit note leaves the note's temporary file; the
    # next export into the folder removes it (its writer is gone) and leaves nothing of it.
    old, new = two_versions(tmp_path)
    out = tmp_path / "out"
    old.export_csv(str(out))
    dead = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"],
                          capture_output=True, text=True, check=True).stdout.strip()
    (out / f".tovlex-export-commit.tmp.{dead}.6").write_text('{"half": ')
    new.export_csv(str(out))
    assert leftovers(out) == []
