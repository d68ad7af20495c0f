"""KnowledgeGraph.load_ntriples into disk graphs: the same rows as a memory load, a directory that
another process opens, the published type index, multi-stream bzip2 input, and a load killed
part way leaving the previous generation in force."""

import bz2
import glob
import hashlib
import os
import re
import signal
import struct
import subprocess
import sys
import time

import pytest

import tovlex

from test_ntriples_load import DUMP, E, P, ent, everything, label, lit, mixed_dump, write

HERE = os.path.dirname(__file__)

# The two dumps joined; both describe Q5, whose label line the mixed one holds already (a subject
# may not come back after others).
MIXED_AND_DUMP = mixed_dump() + [line for line in DUMP if line != label("Q5", "human")]


def in_child(code):
    """Runs `code` in a new interpreter that imports tovlex and this folder's helpers; its
    printed repr comes back evaluated."""
    prelude = f"import sys; sys.path.insert(0, {HERE!r}); import tovlex\n"
    out = subprocess.run([sys.executable, "-c", prelude + code], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    return eval(out.stdout)


def disk_graph(tmp_path, name="g"):
    d = str(tmp_path / name)
    return tovlex.KnowledgeGraph(storage="disk", path=d), d


def current_generation(d):
    with open(os.path.join(d, "CURRENT")) as f:
        return os.path.join(d, "generations", f.read().strip())


def check_type_index_file(path, want_types, want_total):
    """The file's layout: header, ascending directory, payloads back to back, each ascending."""
    b = open(path, "rb").read()
    magic, version, n, total, data = struct.unpack_from("<8sIIQQ", b, 0)
    assert (magic, version, n, total, data) == (b"TVXTIDXR", 1, want_types, want_total, 32 + 24 * n)
    assert len(b) == 32 + 24 * n + 4 * total
    keys, at = [], data
    for i in range(n):
        key, off, length = struct.unpack_from("<QQQ", b, 32 + 24 * i)
        assert off == at and length % 4 == 0
        nodes = struct.unpack_from(f"<{length // 4}I", b, off)
        assert list(nodes) == sorted(set(nodes))
        keys.append(key)
        at += length
    assert keys == sorted(keys) and len(set(keys)) == n


def test_disk_load_matches_memory_and_opens_in_another_process(tmp_path):
    path = write(tmp_path / "d.nt", MIXED_AND_DUMP)
    memory = tovlex.KnowledgeGraph()
    want_counts = memory.load_ntriples(path)
    want = everything(memory)
    g, d = disk_graph(tmp_path)
    events = []

    def progress(e):
        # Phase 2's records wait in the workspace's pending-edge file until phase 3 indexes them.
        pending = glob.glob(os.path.join(d, ".working-*", "seg_000", "_pending_edges.bin"))
        events.append({**e, "pending": bool(pending)})

    got = g.load_ntriples(path, progress=progress)
    assert {k: v for k, v in got.items() if k != "seconds"} == \
        {k: v for k, v in want_counts.items() if k != "seconds"}
    assert everything(g) == want
    # Type names come from the labels of the dump.
    assert sorted(r["l"][0] for r in g.cypher("MATCH (n) RETURN DISTINCT labels(n) AS l")) == \
        ["Entity", "country", "human"]

    phases = [(e["phase"], e["kind"]) for e in events]
    assert phases.index(("phase2", "complete")) < phases.index(("phase3", "start")) < \
        phases.index(("phase3", "complete")) < phases.index(("finalising", "start")) < \
        phases.index(("finalising", "complete")) == len(phases) - 1
    pending = {(e["phase"], e["kind"]): e["pending"] for e in events}
    assert pending[("phase2", "complete")] and not pending[("phase3", "complete")]
    starts = {e["phase"]: (e["label"], e["unit"]) for e in events if e["kind"] == "start"}
    assert starts["phase3"] == ("Phase 3: Building CSR edge index", "step")
    assert starts["finalising"] == ("Finalising: Auxiliary indexes + metadata", "step")

    check_type_index_file(os.path.join(current_generation(d), "type_indices.bin"), 3, 125)
    assert in_child(f"from test_ntriples_load import everything\n"
                    f"g = tovlex.load({d!r})\n"
                    f"print(repr((everything(g), [tuple(r.values()) for r in g.cypher("
                    f"'MATCH (n:human {{id: 1007}}) RETURN n.title, n.P999')])))") == \
        (want, [("Person 7", "only here")])
    # The scratch files of the load are gone from the directory.
    assert not glob.glob(os.path.join(d, "**", "edges.bin"), recursive=True)
    assert not glob.glob(os.path.join(d, "**", "qnum_to_idx.bin"), recursive=True)


@pytest.mark.parametrize("flush_mb", [None, "0"])
def test_types_sharing_a_label_merge_as_in_a_memory_load(tmp_path, monkeypatch, flush_mb):
    """Entities of four item types interleaved: Q7 and Q9 share the label "animal" (their nodes
    merge, Q7's first), Q8 has a label of its own and Q6 none (it keeps its Q-code). A flush
    limit of 0 writes the columns after every entity."""
    if flush_mb is not None:
        monkeypatch.setenv("TOVLEX_FLUSH_MB", flush_mb)
    lines = [label("Q7", "animal"), label("Q8", "plant"), label("Q9", "animal")]
    kinds = ["Q9", "Q7", "Q8", "Q6"]
    for i in range(1, 41):
        q = f"Q{2000 + i}"
        lines += [ent(q, "P31", kinds[i % 4]), label(q, f"item {i}"),
                  lit(q, f"<{P}P1476>", f'"title {i}"'), ent(q, "P26", f"Q{2000 + i % 40 + 1}")]
    path = write(tmp_path / "d.nt", lines)
    memory = tovlex.KnowledgeGraph()
    memory.load_ntriples(path)
    want = everything(memory)
    g, _ = disk_graph(tmp_path)
    g.load_ntriples(path)
    assert everything(g) == want
    counts = {r["l"][0]: r["c"] for r in g.cypher("MATCH (n) RETURN labels(n) AS l, count(*) AS c")}
    assert counts["animal"] == 20 and counts["plant"] == 10 and counts["Q6"] == 10


def test_bzip2_inputs(tmp_path):
    lines = MIXED_AND_DUMP
    text = ("\n".join(lines) + "\n").encode()
    plain = tovlex.KnowledgeGraph()
    plain.load_ntriples(write(tmp_path / "d.nt", lines))
    want = everything(plain)

    cut = [0, len(text) // 3, 2 * len(text) // 3, len(text)]
    parts = [text[cut[i]:cut[i + 1]] for i in range(3)]
    multi = tmp_path / "m.nt.bz2"
    multi.write_bytes(b"".join(bz2.compress(p) for p in parts))
    for g in (tovlex.KnowledgeGraph(), disk_graph(tmp_path)[0]):
        g.load_ntriples(str(multi))
        assert everything(g) == want

    damaged = bytearray(bz2.compress(parts[1]))
    damaged[len(damaged) // 2] ^= 0xFF
    bad = tmp_path / "bad.nt.bz2"
    bad.write_bytes(bz2.compress(parts[0]) + bytes(damaged) + bz2.compress(parts[2]))
    g, d = disk_graph(tmp_path, "bad")
    with pytest.raises(RuntimeError, match="^N-Triples reader error: "):
        g.load_ntriples(str(bad))
    # The directory still serves what it held: the empty graph it was created with.
    assert in_child(f"print(tovlex.load({d!r}).cypher('MATCH (n) RETURN count(n) AS c')[0]['c'])") == 0

    fake = tmp_path / "x.bz2"
    fake.write_text("\n".join(lines) + "\n")
    with pytest.raises(RuntimeError) as err:
        tovlex.KnowledgeGraph().load_ntriples(str(fake))
    assert str(err.value) == f"Cannot open {fake}: {fake}: no bz2 stream header found"


def test_items_past_150_million_keep_their_edges(tmp_path):
    lines = [ent("Q150000005", "P31", "Q5"), label("Q150000005", "late"), ent("Q150000005", "P26", "Q1"),
             ent("Q1", "P31", "Q5"), label("Q1", "early"), ent("Q1", "P26", "Q150000005"), label("Q5", "human")]
    g, d = disk_graph(tmp_path)
    r = g.load_ntriples(write(tmp_path / "d.nt", lines))
    # Q5 has a label line, so it is an entity too and the P31 edges reach it.
    assert (r["entities"], r["edges"], r["edges_skipped"]) == (3, 4, 0)
    assert in_child(f"g = tovlex.load({d!r})\n"
                    "print(repr(sorted(tuple(r.values()) for r in g.cypher("
                    "'MATCH (a)-[r:P26]->(b) RETURN a.nid, b.nid'))))") == \
        [("Q1", "Q150000005"), ("Q150000005", "Q1")]


BIG_LOAD = """
import sys
import tovlex
g = tovlex.KnowledgeGraph(storage="disk", path=sys.argv[1])
print("ready", flush=True)
g.load_ntriples(sys.argv[2])
print("done", flush=True)
"""


def test_a_load_killed_part_way_leaves_the_previous_generation(tmp_path):
    n = 60000
    lines = [label("Q5", "human")]
    for i in range(1, n + 1):
        lines += [ent(f"Q{i}", "P31", "Q5"), label(f"Q{i}", f"item {i}"),
                  ent(f"Q{i}", "P26", f"Q{i % n + 1}")]
    dump = write(tmp_path / "big.nt", lines)
    outcomes = set()
    for k, delay in enumerate([0.05, 0.3, 0.8, 1.5, 3.0]):
        d = str(tmp_path / f"g{k}")
        tovlex.KnowledgeGraph(storage="disk", path=d)  # the previous generation: empty
        child = subprocess.Popen([sys.executable, "-c", BIG_LOAD, d, dump], stdout=subprocess.PIPE,
                                 text=True)
        assert child.stdout.readline().strip() == "ready"
        time.sleep(delay)
        child.send_signal(signal.SIGKILL)
        child.wait()
        count = in_child(f"print(tovlex.load({d!r}).cypher('MATCH (n) RETURN count(n) AS c')[0]['c'])")
        assert count in (0, n + 1)
        outcomes.add(count)
    assert 0 in outcomes, outcomes


def test_verbose_lines_of_the_disk_phases(tmp_path, capfd):
    g, _ = disk_graph(tmp_path)
    g.load_ntriples(write(tmp_path / "d.nt", DUMP), verbose=True)
    lines = [line.split("] ", 1)[1] for line in capfd.readouterr().err.splitlines() if "] [" in line]
    # Durations vary; the words do not.
    assert [re.sub(r"[0-9.]+s$", "N", line) for line in lines[-5:]] == [
        "[Phase 3] Building CSR edge index", "[Phase 3] Complete in N",
        "[Finalising] Building auxiliary indexes + saving metadata", "[Finalising] Complete in N",
        "[Build] Total elapsed: N"]


def test_edge_buffer_of_many_steps_gives_the_edges_of_a_memory_load(tmp_path):
    # Mapped and disk loads keep their edge records in a file read back in steps of 262,144;
    # 300,000 edges (some to items outside the dump, one through a Q-number past 32 bits) cross
    # a step, and every storage must create the same edges in the same order per node.
    lines = []
    for i in range(500):
        q = f"Q{i + 1}"
        lines += [ent(q, "P31", "Q5"), label(q, f"item {i}")]
        lines += [ent(q, f"P{k % 3 + 1}", f"Q{(i * 7 + k) % 40 + 1}") for k in range(596)]
        lines += [ent(q, "P9", f"Q{900000 + i}"), ent(q, "P8", "Q4294967296")]
    lines += [label("Q4294967296", "big"), ent("Q4294967296", "P7", "Q1")]
    path = write(tmp_path / "edges.nt", lines)
    counts = ("MATCH (a)-[r]->(b) RETURN a.nid, type(r), b.nid, count(*) "
              "ORDER BY a.nid, type(r), b.nid")
    order = "MATCH (a {nid: 'Q500'})-[r]->(b) RETURN type(r), b.nid"
    memory = tovlex.KnowledgeGraph()
    mapped = tovlex.KnowledgeGraph(storage="mapped")
    disk, _ = disk_graph(tmp_path)
    results = [g.load_ntriples(path) for g in (memory, mapped, disk)]
    want = (501, 500 * 598 + 1, 500)
    for r in results:
        assert (r["entities"], r["edges"], r["edges_skipped"]) == want
    grouped = [tuple(x.values()) for x in memory.cypher(counts)]
    assert len(grouped) > 500
    for g in (mapped, disk):
        assert [tuple(x.values()) for x in g.cypher(counts)] == grouped
    assert list(mapped.cypher(order)) == list(memory.cypher(order))


def runs_dump(runs):
    """Runs of lines of one subject each (no subject comes back after others), some runs with
    two labels, malformed accepted lines between them; the oracle is one entity per run, titled
    by its last label."""
    lines, want = [], []
    for r in range(runs):
        q = f"Q{r * 7 + 1}"
        title = q
        for k in range(r % 4):
            title = f"run {r} label {k}"
            lines.append(label(q, title))
        if r % 4 == 0:
            lines.append(ent(q, "P27", "Q1"))
        if r % 5 == 1:
            lines.append(f"<{E}{q}> not a statement")
        want.append((q, title))
    return lines, want


@pytest.mark.parametrize("limit", [None, 1, 13, 25000])
def test_entities_are_the_runs_of_one_subject_across_batches(tmp_path, limit):
    # 40,000 runs in ~78,000 lines: the lines cross the reader's batches (50,000 lines, 12,500
    # for a mapped graph), so runs are cut between two batches, where the grouping compares the
    # subject's bytes instead of relying on the batch's previous line.
    lines, want = runs_dump(40000)
    path = write(tmp_path / "runs.nt", lines)
    want = want[:limit] if limit is not None else want
    kw = {} if limit is None else {"max_entities": limit}
    for g in (tovlex.KnowledgeGraph(), tovlex.KnowledgeGraph(storage="mapped"),
              disk_graph(tmp_path, f"g{limit}")[0]):
        result = g.load_ntriples(path, **kw)
        assert result["entities"] == len(want)
        got = sorted((r["n.nid"], r["n.title"]) for r in g.cypher("MATCH (n) RETURN n.nid, n.title"))
        assert got == sorted(want)


@pytest.mark.parametrize("lines", [DUMP, MIXED_AND_DUMP, runs_dump(300)[0]],
                         ids=["small", "mixed", "runs"])
def test_published_title_and_nid_indexes_hold_every_node(tmp_path, lines):
    # The two global indexes are built while the edges are created and published as they
    # are: their keys are the titles and nids of the finished nodes (the labels of the whole
    # dump), sorted, one per node.
    g, d = disk_graph(tmp_path)
    g.load_ntriples(write(tmp_path / "d.nt", lines))
    nodes = list(g.cypher("MATCH (n) RETURN n.title AS t, n.nid AS nid"))
    bundles = sorted(glob.glob(os.path.join(current_generation(d), "seg_000",
                                            "global_index_v2_*_keys.bin")))
    assert len(bundles) == 2
    keys = {open(p, "rb").read() for p in bundles}
    for field in ("t", "nid"):
        assert b"".join(sorted(r[field].encode() for r in nodes if r[field])) in keys


def test_edges_resolved_on_the_pool_do_not_depend_on_its_width(tmp_path):
    # Phase 2 resolves the edge records in chunks of 65,536 on the query pool. 180,000 records
    # (P31 included) cross two chunk boundaries; a quarter name items outside the dump, and one
    # (connection, source type, target type) triple, P3 between the "late" items, occurs only
    # in the last chunk. A pool of one and a pool of four must publish the same bytes, with the
    # edges of the dump, and the counts and connection types a memory load finds (each
    # generation names a checkpoint of its own, blanked before the bytes are compared).
    n = 45000
    lines = [label("Q900001", "early"), label("Q900002", "late")]
    edges = []
    for i in range(1, n + 1):
        late = i > n - 500
        q = f"Q{i}"
        lines += [ent(q, "P31", "Q900002" if late else "Q900001"), label(q, f"item {i}"),
                  ent(q, "P1", f"Q{i * 7 % n + 1}"),
                  ent(q, "P2", f"Q{2000000 + i}"),
                  ent(q, "P3" if late else "P1", f"Q{n - (i % 400)}")]
        edges += [(q, "P31", "Q900002" if late else "Q900001"), (q, "P1", f"Q{i * 7 % n + 1}"),
                  (q, "P3" if late else "P1", f"Q{n - (i % 400)}")]
    want_edges = hashlib.md5(repr(sorted(edges)).encode()).hexdigest()
    dump = write(tmp_path / "d.nt", lines)
    memory = tovlex.KnowledgeGraph()
    want = memory.load_ntriples(dump)
    assert (want["edges"], want["edges_skipped"]) == (3 * n, n)
    connections = memory.schema()["connection_types"]
    assert connections["P3"]["source_types"] == ["late"]
    published = []
    for threads in ("1", "4"):
        d = str(tmp_path / f"g{threads}")
        got = in_child(
            f"import hashlib, os\n"
            f"os.environ['TOVLEX_QUERY_THREADS'] = {threads!r}\n"
            f"g = tovlex.KnowledgeGraph(storage='disk', path={d!r})\n"
            f"r = g.load_ntriples({dump!r})\n"
            f"gen = os.path.join({d!r}, 'generations', open(os.path.join({d!r}, 'CURRENT')).read().strip())\n"
            f"files = sorted((os.path.relpath(os.path.join(w, f), gen), hashlib.md5(open(os.path.join(w, f), 'rb').read()).hexdigest())\n"
            f"               for w, _, fs in os.walk(gen) for f in fs)\n"
            f"edges = sorted(tuple(e.values()) for e in g.cypher('MATCH (a)-[r]->(b) RETURN a.nid, type(r), b.nid'))\n"
            f"print(repr(((r['edges'], r['edges_skipped']), g.schema()['connection_types'],\n"
            f"            hashlib.md5(repr(edges).encode()).hexdigest(), files)))")
        assert got[:3] == ((want["edges"], want["edges_skipped"]), connections, want_edges)
        published.append(got[3])
    assert published[0] == published[1]


def test_a_later_save_leaves_the_indexes_of_a_held_generation_as_they_were(tmp_path):
    # The published generation shares the title and nid index files the load built in its
    # workspace. A later save with new titles builds the indexes again, and a reader still on the
    # first generation keeps reading exactly the files it was published with.
    g, d = disk_graph(tmp_path)
    g.load_ntriples(write(tmp_path / "d.nt", DUMP))
    first = current_generation(d)
    files = sorted(glob.glob(os.path.join(first, "seg_000", "global_index_v2_*")))
    assert len(files) >= 6

    def digests():
        return {p: hashlib.sha256(open(p, "rb").read()).hexdigest() for p in files}

    before = digests()
    r = tovlex.load(d)
    want = everything(r)
    g.cypher("CREATE (:human {title: 'Aaron Added', nid: 'Q424242'})")
    g.save(d)
    assert current_generation(d) != first
    assert digests() == before
    assert everything(r) == want
    assert [x["t"] for x in g.cypher("MATCH (n {title: 'Aaron Added'}) RETURN n.title AS t")] == \
        ["Aaron Added"]


KILLED_IN_PHASE2 = """
import os, signal, sys, tovlex
g = tovlex.KnowledgeGraph(storage="disk", path=sys.argv[1])
def progress(event):
    if event["phase"] == "phase2":
        os.kill(os.getpid(), signal.SIGKILL)
g.load_ntriples(sys.argv[2], progress=progress)
"""


def test_scratch_folders_of_a_killed_load_are_swept_by_the_next_writer(tmp_path):
    d = str(tmp_path / "g")
    dump = write(tmp_path / "d.nt", DUMP)
    child = subprocess.Popen([sys.executable, "-c", KILLED_IN_PHASE2, d, dump])
    assert child.wait(timeout=120) == -signal.SIGKILL
    left = [n for n in os.listdir(d) if n.startswith(".") and os.path.isdir(os.path.join(d, n))]
    # Named after the dead writer, so the sweep can tell it is abandoned.
    assert left and all(n.startswith((f".working-{child.pid}-", f".new-{child.pid}-"))
                        for n in left), left
    # A folder of an older version has no owner in its name; no writer holds the directory.
    os.mkdir(os.path.join(d, ".new-Ab12cd"))
    open(os.path.join(d, ".new-Ab12cd", "columns.bin"), "wb").write(b"x" * 100)
    # A conversion's build folder of the same dead writer.
    os.mkdir(os.path.join(d, f".converting-{child.pid}_1798560805213015184_0"))
    # Not scratch folders of these kinds, or of a writer that still runs: kept.
    keep = [".new-keep-me", f".working-{os.getpid()}-999", f".converting-{os.getpid()}_1_0"]
    for name in keep:
        os.mkdir(os.path.join(d, name))
    g = tovlex.load(d)
    assert g.cypher("MATCH (n) RETURN count(n) AS c")[0]["c"] == 0
    assert sorted(n for n in os.listdir(d) if n.startswith((".working-", ".new-", ".converting-"))) \
        == sorted(keep)


@pytest.mark.parametrize("opened, finish", [("open", "close"), ("open", "save"),
                                             ("constructor", "save"),
                                             ("enable_disk_mode", "close")])
def test_writes_after_a_disk_load_are_saved_by_its_own_handle(tmp_path, opened, finish):
    # The load publishes a generation of the graph's own directory; the handle that did it must
    # not take that for another writer's save, or every write after the load is lost.
    path = write(tmp_path / "d.nt", DUMP)
    d = str(tmp_path / "g")
    if opened == "open":
        g = tovlex.open(d, storage="disk")
        save = g.save
    elif opened == "enable_disk_mode":
        g = tovlex.KnowledgeGraph()
        g.enable_disk_mode(d)
        save = g.save
    else:
        g = tovlex.KnowledgeGraph(storage="disk", path=d)
        save = lambda: g.save(d)  # noqa: E731 - this handle does not remember its directory
    loaded = g.load_ntriples(path)["entities"]
    g.cypher("CREATE (:Extra {id: 999})")
    if finish == "close":
        g.close()
    else:
        save()
        g.cypher("CREATE (:Extra {id: 1000})")
        save()
    back = tovlex.load(d)
    extra = sorted(r["n.id"] for r in back.cypher("MATCH (n:Extra) RETURN n.id"))
    assert extra == ([999] if finish == "close" else [999, 1000])
    assert back.cypher("MATCH (n) WHERE NOT n:Extra RETURN count(n) AS c")[0]["c"] == loaded


def test_a_disk_load_still_refuses_over_another_writers_save(tmp_path):
    # Knowing its own publication must not hide a later one of another process.
    path = write(tmp_path / "d.nt", DUMP)
    d = str(tmp_path / "g")
    g = tovlex.KnowledgeGraph(storage="disk", path=d)
    g.load_ntriples(path)
    g.close()
    g = tovlex.load(d)
    in_child(f"h = tovlex.open({d!r}, storage='disk'); h.cypher('CREATE (:Other {{id: 1}})'); "
             "h.close(); print(1)")
    g.cypher("CREATE (:Extra {id: 999})")
    with pytest.raises(tovlex.FileIoError, match="changed since this graph last read or wrote it"):
        g.save(d)
