"""Reopening saved disk graph directories in a new process, and refusing damaged ones."""

import json
import os
import stat
import struct
import subprocess
import sys
import textwrap

import pytest

import tovlex

COUNTS = textwrap.dedent("""
    import json, sys, tovlex
    g = tovlex.load(sys.argv[1])
    out = {
        "nodes": g.cypher("MATCH (n) RETURN count(n) AS c").to_list()[0]["c"],
        "rels": g.cypher("MATCH ()-[r]->() RETURN count(r) AS c").to_list()[0]["c"],
        "deg": g.cypher("MATCH (a:P)-[r]->() RETURN a.id AS a, count(r) AS d ORDER BY a").to_list(),
        "props": g.cypher("MATCH (a)-[r:K]->(b) RETURN a.id AS a, r.w AS w, b.name AS b "
                          "ORDER BY a, b").to_list(),
    }
    print(json.dumps(out))
""")


def run_child(script, *args, env=None):
    e = dict(os.environ)
    e.pop("TOVLEX_LOAD_TIMING", None)
    if env:
        e.update(env)
    return subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True,
                          env=e, timeout=120)


def counts_of(d, env=None):
    r = run_child(COUNTS, d, env=env)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout), r.stderr


def expected(g):
    return {
        "nodes": g.cypher("MATCH (n) RETURN count(n) AS c").to_list()[0]["c"],
        "rels": g.cypher("MATCH ()-[r]->() RETURN count(r) AS c").to_list()[0]["c"],
        "deg": g.cypher("MATCH (a:P)-[r]->() RETURN a.id AS a, count(r) AS d ORDER BY a").to_list(),
        "props": g.cypher("MATCH (a)-[r:K]->(b) RETURN a.id AS a, r.w AS w, b.name AS b "
                          "ORDER BY a, b").to_list(),
    }


def make_saved(d):
    g = tovlex.open(d, storage="disk")
    g.cypher("UNWIND range(1, 30) AS i CREATE (:P {id: i, name: 'p' + toString(i)})")
    g.cypher("MATCH (a:P), (b:P) WHERE b.id = a.id + 1 OR b.id = a.id + 7 "
             "CREATE (a)-[:K {w: a.id * 10 + b.id}]->(b)")
    g.save()
    return g


def current_generation(d):
    with open(os.path.join(d, "CURRENT")) as f:
        return os.path.join(d, "generations", f.read().strip())


def test_saved_graph_reopens_identically_also_after_a_second_save(tmp_path):
    d = str(tmp_path / "g")
    g = make_saved(d)
    want = expected(g)
    del g
    got, _ = counts_of(d)
    assert got == want

    # Reopen here, change, save again over the reopened directory: a new process sees it all.
    g = tovlex.load(d)
    assert expected(g) == want
    g.cypher("MATCH (a:P {id: 1}), (b:P {id: 30}) CREATE (a)-[:K {w: 999}]->(b)")
    g.cypher("MATCH (a:P {id: 2})-[r:K]->(b:P {id: 3}) DELETE r")
    g.save()
    want2 = expected(g)
    assert want2 != want
    del g
    got2, _ = counts_of(d)
    assert got2 == want2


def test_open_and_open_session_read_an_existing_directory(tmp_path):
    d = str(tmp_path / "g")
    want = expected(make_saved(d))
    assert expected(tovlex.open(d)) == want
    assert expected(tovlex.open(d, storage="disk")) == want
    s = tovlex.open_session(d)
    assert s.cypher("MATCH ()-[r]->() RETURN count(r) AS c").to_list() == [{"c": want["rels"]}]


def test_load_timing_lines_only_when_asked(tmp_path):
    d = str(tmp_path / "g")
    make_saved(d)
    _, quiet = counts_of(d)
    assert "[TIMING]" not in quiet
    _, timed = counts_of(d, env={"TOVLEX_LOAD_TIMING": ""})
    stages = [line.split()[1] for line in timed.splitlines() if line.startswith("[TIMING] stage=dg.")]
    assert stages == ["stage=dg.meta_parse", "stage=dg.segment_csr", "stage=dg.edge_properties",
                      "stage=dg.overflow_edges", "stage=dg.segment_manifest"]


def snapshot(d):
    out = {}
    for root, _, files in os.walk(d):
        for f in files:
            p = os.path.join(root, f)
            with open(p, "rb") as fh:
                out[os.path.relpath(p, d)] = fh.read()
    return out


def edit_meta(gen, **changes):
    p = os.path.join(gen, "disk_graph_meta.json")
    with open(p) as f:
        meta = json.load(f)
    for k, v in changes.items():
        if v is None:
            meta.pop(k, None)
        else:
            meta[k] = v
    with open(p, "w") as f:
        json.dump(meta, f)


@pytest.mark.parametrize("damage, message", [
    (lambda d, gen: edit_meta(gen, edge_properties_format=4), "unsupported edge property format 4"),
    (lambda d, gen: edit_meta(gen, serde_codec_version=None), "disk graph snapshot"),
    (lambda d, gen: os.remove(os.path.join(gen, "disk_graph_meta.json")),
     "Directory does not contain a valid disk graph (missing disk_graph_meta.json)"),
    (lambda d, gen: open(os.path.join(d, "CURRENT"), "w").write("gen_00000000000000000001"),
     "CURRENT must end with one newline"),
    (lambda d, gen: open(os.path.join(d, "CURRENT"), "w").write("../x\n"),
     "CURRENT contains a path component"),
    (lambda d, gen: open(os.path.join(d, "CURRENT"), "w").write("gen_00000000000000000099\n"),
     "CURRENT selects incomplete or missing generation"),
    (lambda d, gen: open(os.path.join(gen, "embeddings.bin.zst"), "wb").write(b"\x28\xb5\x2f\xfd junk"),
     "disk graph sidecar 'embeddings.bin.zst' exists but is corrupt ("),
    # A missing file is named itself, not the directory the caller gave.
    (lambda d, gen: os.remove(os.path.join(gen, "seg_000", "edge_prop_heap.bin")),
     "seg_000/edge_prop_heap.bin"),
    (lambda d, gen: open(os.path.join(d, "CURRENT"), "w").write("\n"),
     "CURRENT does not name a Tovlex generation"),
    # CURRENT holds one generation name: a longer one is refused before it is read whole.
    (lambda d, gen: open(os.path.join(d, "CURRENT"), "w").write(
        "gen_00000000000000000002\n" + "x" * 5000),
     "disk graph CURRENT pointer exceeds 4096 bytes"),
])
def test_refusals_name_the_fault_and_change_nothing(tmp_path, damage, message):
    d = str(tmp_path / "g")
    make_saved(d)
    damage(d, current_generation(d) if os.path.exists(os.path.join(d, "CURRENT")) else d)
    before = snapshot(d)
    for entry in ("load", "open"):
        r = run_child(f"import sys, tovlex; tovlex.{entry}(sys.argv[1])", d)
        assert r.returncode == 1, r.stderr
        assert message in r.stderr, (entry, r.stderr)
        assert "tovlex.File" in r.stderr, (entry, r.stderr)
    # The open's own lease files beside the directory aside, nothing changed.
    assert snapshot(d) == before


# A FIFO or a directory in place of CURRENT is refused by the load and the open, never waited on.
@pytest.mark.parametrize("kind", ["fifo", "directory"])
def test_a_current_pointer_that_is_no_regular_file_is_refused(tmp_path, kind):
    d = str(tmp_path / "g")
    make_saved(d)
    os.remove(os.path.join(d, "CURRENT"))
    (os.mkfifo if kind == "fifo" else os.mkdir)(os.path.join(d, "CURRENT"))
    for entry in ("load", "open"):
        r = run_child(f"import sys, tovlex; tovlex.{entry}(sys.argv[1])", d)
        assert r.returncode == 1, r.stderr
        assert f"tovlex.FileFormatError: File format error ({d}): CURRENT is not a regular " \
               "file" in r.stderr, (entry, r.stderr)


def damaged_variants(path):
    data = open(path, "rb").read()
    yield "cut", data[: len(data) // 2]
    yield "empty", b""
    if data:
        flipped = bytearray(data)
        flipped[len(data) // 2] ^= 0x5A
        yield "flip", bytes(flipped)


def test_every_damaged_file_loads_or_is_refused_never_crashes(tmp_path):
    d = str(tmp_path / "g")
    g = make_saved(d)
    g.set_node_embeddings("P", "name", {i: [float(i), 1.0] for i in range(1, 31)})
    g.save()
    del g
    gen = current_generation(d)
    files = sorted(os.path.relpath(os.path.join(r, f), gen)
                   for r, _, fs in os.walk(gen) for f in fs)
    core = {os.path.join("seg_000", n) for n in
            ["node_slots.bin", "out_offsets.bin", "out_edges.bin", "in_offsets.bin",
             "in_edges.bin", "edge_endpoints.bin"]}
    # A refusal is the typed file error; anything else (an internal error, a crash) fails.
    script = textwrap.dedent("""
        import sys, tovlex
        try:
            g = tovlex.load(sys.argv[1])
            g.cypher("MATCH (a)-[r]->(b) RETURN count(r), sum(r.w), count(a.name)").to_list()
            g.cypher("MATCH (a:P)<-[:K]-(b) RETURN a.id AS id, count(*) AS d").to_list()
            print("loaded", g.cypher("MATCH ()-[r]->() RETURN count(r) AS c").to_list()[0]["c"])
        except (tovlex.FileFormatError, tovlex.FileIoError, tovlex.FileError) as e:
            print("refused", type(e).__name__, e)
    """)
    for rel in files:
        path = os.path.join(gen, rel)
        original = open(path, "rb").read()
        for kind, content in damaged_variants(path):
            with open(path, "wb") as f:
                f.write(content)
            r = run_child(script, d)
            assert r.returncode == 0, (rel, kind, r.returncode, r.stderr[-2000:])
            outcome = r.stdout.strip()
            assert outcome.startswith(("loaded", "refused")), (rel, kind, outcome)
            if rel in core and kind in ("cut", "empty") and original:
                assert outcome.startswith("refused"), (rel, kind, outcome)
        with open(path, "wb") as f:
            f.write(original)


def make_small(d):
    """Eight nodes joined by two relationship types, one relationship removed before the save."""
    g = tovlex.open(d, storage="disk")
    g.cypher("UNWIND range(1, 8) AS i CREATE (:P {id: i})")
    g.cypher("MATCH (a:P), (b:P) WHERE b.id = a.id + 1 CREATE (a)-[:K]->(b)")
    g.cypher("MATCH (a:P), (b:P) WHERE b.id = a.id + 3 CREATE (a)-[:L]->(b)")
    g.cypher("MATCH (:P {id: 2})-[r:K]->(:P {id: 3}) DELETE r")
    g.save()
    g.close()


FLIP_EVERY_BYTE = textwrap.dedent("""
    import json, sys, tovlex

    def answers(g):
        out = []
        for i in range(1, 9):
            for q in ("MATCH (a:P {id: $i})-[r]->(b) RETURN type(r) AS t, b.id AS b ORDER BY t, b",
                      "MATCH (b:P {id: $i})<-[r]-(a) RETURN type(r) AS t, a.id AS a ORDER BY t, a"):
                out.append(g.cypher(q, params={"i": i}).to_list())
        out.append(g.cypher("MATCH ()-[r]->() RETURN type(r) AS t, count(r) AS c ORDER BY t").to_list())
        return out

    d, target = sys.argv[1], sys.argv[2]
    want = answers(tovlex.load(d))
    original = open(target, "rb").read()
    outcomes = []
    try:
        for at in range(len(original)):
            data = bytearray(original)
            data[at] ^= 0xFF
            with open(target, "wb") as f:
                f.write(bytes(data))
            try:
                g = tovlex.load(d)
            except tovlex.FileFormatError as e:
                outcomes.append([at, "refused", str(e)])
                continue
            # A graph the load took answers every query (any error here fails the run).
            got = answers(g)
            del g
            outcomes.append([at, "same" if got == want else "changed", ""])
    finally:
        with open(target, "wb") as f:
            f.write(original)
    print(json.dumps(outcomes))
""")


# Every byte of the relationship files matters: flipped, it is refused by the load with the file
# at fault named, or (a byte the graph does not read, such as a removed record's) changes no
# answer. Never a crash, an internal error or a changed answer.
@pytest.mark.parametrize("name, named", [
    ("edge_endpoints.bin", ["edge_endpoints.bin"]),
    ("out_edges.bin", ["out_edges.bin"]),
    ("in_edges.bin", ["in_edges.bin"]),
    ("out_offsets.bin", ["out_offsets.bin", "out_edges.bin"]),
    ("in_offsets.bin", ["in_offsets.bin", "in_edges.bin"]),
])
def test_a_flipped_byte_in_a_relationship_file_is_refused(tmp_path, name, named):
    d = str(tmp_path / "g")
    make_small(d)
    target = os.path.join(current_generation(d), "seg_000", name)
    assert os.path.getsize(target) > 0
    r = run_child(FLIP_EVERY_BYTE, d, target)
    assert r.returncode == 0, r.stderr[-3000:]
    outcomes = json.loads(r.stdout)
    assert len(outcomes) == os.path.getsize(target)
    changed = [o for o in outcomes if o[1] == "changed"]
    assert not changed, changed
    refused = [o for o in outcomes if o[1] == "refused"]
    assert refused
    for at, _, message in refused:
        assert any(f"seg_000/{n}" in message for n in named), (at, message)
        assert "damaged disk graph" in message, (at, message)


def test_an_unknown_relationship_type_is_refused_naming_the_file(tmp_path):
    d = str(tmp_path / "g")
    make_saved(d)
    path = os.path.join(current_generation(d), "seg_000", "edge_endpoints.bin")
    data = bytearray(open(path, "rb").read())
    data[16 * 3 + 8] ^= 0x01  # the type key of the fourth record
    open(path, "wb").write(bytes(data))
    before = snapshot(d)
    r = run_child("import sys, tovlex; tovlex.load(sys.argv[1])", d)
    assert r.returncode == 1, r.stderr
    assert "tovlex.FileFormatError" in r.stderr and path in r.stderr, r.stderr
    assert "edge 3 has the relationship type" in r.stderr, r.stderr
    assert snapshot(d) == before


def test_a_second_process_cannot_write_a_held_graph(tmp_path):
    d = str(tmp_path / "g")
    make_saved(d)
    g = tovlex.load(d)
    g.cypher("CREATE (:P {id: 100})")  # takes the writer lease
    r = run_child(textwrap.dedent("""
        import sys, tovlex
        g = tovlex.load(sys.argv[1])
        try:
            g.cypher("CREATE (:P {id: 101})")
            print("wrote")
        except Exception as e:
            print("refused", e)
    """), d)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("refused"), r.stdout
    assert f"disk graph {d} already has an active writer: " in r.stdout


def test_disk_constructor_over_an_existing_directory_keeps_its_graph(tmp_path):
    d = str(tmp_path / "g")
    want = expected(make_saved(d))
    g = tovlex.KnowledgeGraph(storage="disk", path=d)
    assert expected(g) == want
    g.cypher("CREATE (:P {id: 500, name: 'late'})")
    g.save(d)
    got, _ = counts_of(d)
    assert got["nodes"] == want["nodes"] + 1 and got["props"] == want["props"]


def test_embeddings_and_relationship_properties_survive_the_reopen(tmp_path):
    d = str(tmp_path / "g")
    g = make_saved(d)
    g.set_node_embeddings("P", "name", {i: [float(i), 1.0, 0.5] for i in range(1, 31)})
    g.save()
    del g
    r = run_child(textwrap.dedent("""
        import sys, tovlex
        g = tovlex.load(sys.argv[1])
        print(g.node_embeddings("P", "name")[3])
    """), d)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "[3.0, 1.0, 0.5]"


def test_prefetch_is_a_timed_stage_and_changes_no_answer(tmp_path):
    d = str(tmp_path / "g")
    want = expected(make_saved(d))
    got, err = counts_of(d, env={"TOVLEX_PREFETCH": "", "TOVLEX_LOAD_TIMING": ""})
    assert got == want
    assert "[TIMING] stage=prefetch_hot_regions dur_ms=" in err


def test_eager_type_connectivity_gives_the_same_schema_answers(tmp_path):
    d = str(tmp_path / "g")
    make_saved(d)
    script = textwrap.dedent("""
        import sys, tovlex
        g = tovlex.load(sys.argv[1])
        print(g.cypher("MATCH (a:P)-[r:K]->(b:P) RETURN count(r) AS c").to_list())
    """)
    plain = run_child(script, d)
    eager = run_child(script, d, env={"TOVLEX_EAGER_TYPE_CONNECTIVITY": "", "TOVLEX_LOAD_TIMING": ""})
    assert plain.returncode == 0 and eager.returncode == 0, eager.stderr
    assert plain.stdout == eager.stdout
    assert "stage=type_connectivity_load" in eager.stderr


def read_type_index_file(path):
    import struct
    data = open(path, "rb").read()
    n = struct.unpack_from("<I", data, 12)[0]
    entries = []
    for i in range(n):
        key, off, length = struct.unpack_from("<QQQ", data, 32 + 24 * i)
        entries.append([key, list(struct.unpack_from("<%dI" % (length // 4), data, off))])
    return entries


def write_type_index_file(path, entries):
    import struct
    total = sum(len(nodes) for _, nodes in entries)
    start = 32 + 24 * len(entries)
    out = b"TVXTIDXR" + struct.pack("<IIQQ", 1, len(entries), total, start)
    off = start
    for key, nodes in entries:
        out += struct.pack("<QQQ", key, off, 4 * len(nodes))
        off += 4 * len(nodes)
    for _, nodes in entries:
        out += struct.pack("<%dI" % len(nodes), *nodes)
    open(path, "wb").write(out)


LOOKUPS = textwrap.dedent("""
    import json, sys, tovlex
    g = tovlex.load(sys.argv[1])
    print(json.dumps({
        "p": g.cypher("MATCH (n:P {id: 7}) RETURN n.name AS name").to_list(),
        "q": g.cypher("MATCH (n:Q {id: 2}) RETURN n.name AS name ORDER BY name").to_list(),
        "types": g.cypher("MATCH (n:Q) RETURN count(n) AS c").to_list(),
    }))
""")


def test_saved_indexes_answer_as_a_rebuild_would(tmp_path):
    d = str(tmp_path / "g")
    g = make_saved(d)
    # Q has a repeated id: its saved map cannot hold both nodes, so it must not stand in for a build.
    g.cypher("UNWIND [1, 2, 2, 3] AS i CREATE (:Q {id: i, name: 'q' + toString(rand())})")
    want = g.cypher("MATCH (n:Q {id: 2}) RETURN n.name AS name ORDER BY name").to_list()
    assert len(want) == 2
    g.cypher("MATCH (n:P {id: 7}) RETURN n").to_list()  # builds the id maps that get saved
    g.save()
    del g
    gen = current_generation(d)
    assert all(os.path.exists(os.path.join(gen, f)) for f in ("type_indices.bin", "id_indices.bin"))
    r = run_child(LOOKUPS, d)
    assert r.returncode == 0, r.stderr
    saved = json.loads(r.stdout)
    assert saved == {"p": [{"name": "p7"}], "q": want, "types": [{"c": 4}]}
    # Without the saved files the indexes are rebuilt from the nodes: the same answers.
    for name in ("type_indices.bin", "id_indices.bin"):
        if os.path.exists(os.path.join(gen, name)):
            os.remove(os.path.join(gen, name))
    r = run_child(LOOKUPS, d)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == saved


def test_a_type_index_listing_a_node_under_another_type_is_refused(tmp_path):
    d = str(tmp_path / "g")
    g = make_saved(d)
    g.cypher("CREATE (:Q {id: 1})")
    g.save()
    del g
    path = os.path.join(current_generation(d), "type_indices.bin")
    entries = read_type_index_file(path)
    assert len(entries) == 2
    big, small = sorted(entries, key=lambda e: len(e[1]), reverse=True)
    # The Q node moves to P's list: every list still ascends and the total is unchanged.
    big[1] = sorted(big[1] + small[1])
    small[1] = []
    write_type_index_file(path, entries)
    before = snapshot(d)
    r = run_child("import sys, tovlex; tovlex.load(sys.argv[1])", d)
    assert r.returncode == 1
    assert "invalid type_indices.bin: node" in r.stderr and "is not a live node of 'P'" in r.stderr
    assert snapshot(d) == before


SUMS = "import sys, tovlex; g = tovlex.load(sys.argv[1]); " \
       "print(g.cypher('MATCH (a:P)-[r:K]->() RETURN count(r) AS c, sum(r.w) AS w').to_list())"


@pytest.mark.parametrize("content, refusal", [
    ('{"a": "P", "b": "K", "c": "id", "d": "name", "e": "w"}', None),
    ('{"a": "P", "b": 7}', "invalid type: integer `7`, expected a string at line 1 column 17"),
    ('{"a": "P"} x', "trailing characters at line 1 column 12"),
    ('["P", "K"]', "invalid type: sequence, expected a map"),
])
def test_interner_json_stands_in_for_the_compressed_interner(tmp_path, content, refusal):
    d = str(tmp_path / "g")
    want = expected(make_saved(d))
    gen = current_generation(d)
    os.remove(os.path.join(gen, "interner.bin.zst"))
    with open(os.path.join(gen, "interner.json"), "w") as f:
        f.write(content)
    if refusal is None:
        got, _ = counts_of(d)
        assert got == want
    else:
        r = run_child(SUMS, d)
        assert r.returncode == 1 and refusal in r.stderr, r.stderr


def test_the_compressed_interner_wins_over_interner_json(tmp_path):
    d = str(tmp_path / "g")
    want = expected(make_saved(d))
    with open(os.path.join(current_generation(d), "interner.json"), "w") as f:
        f.write("not json at all")
    got, _ = counts_of(d)
    assert got == want


ALL_VALUES = textwrap.dedent("""
    import json, sys, tovlex
    g = tovlex.load(sys.argv[1])
    rows = g.cypher("MATCH (n) RETURN labels(n) AS l, n.id AS id, n.name AS name, n.x AS x, "
                    "n.b AS b, n.d AS d, n.s AS s, n.tags AS tags ORDER BY toString(n.id)").to_list()
    print(json.dumps(rows, default=str))
""")


def all_values(g):
    return g.cypher("MATCH (n) RETURN labels(n) AS l, n.id AS id, n.name AS name, n.x AS x, "
                    "n.b AS b, n.d AS d, n.s AS s, n.tags AS tags ORDER BY toString(n.id)").to_list()


def test_columns_of_every_kind_survive_the_reopen_and_a_second_save(tmp_path):
    d = str(tmp_path / "g")
    g = tovlex.open(d, storage="disk")
    g.cypher("UNWIND range(1, 6) AS i CREATE (:P {id: i, name: 'p' + toString(i), x: i * 0.5, "
             "b: i % 2 = 0, d: date('2020-01-0' + toString(i))})")
    # Rewritten strings, a cleared cell, a row past the end of a column, string ids, a list.
    g.cypher("MATCH (n:P) WHERE n.id IN [2, 5] SET n.name = 'é' + n.name")
    g.cypher("MATCH (n:P {id: 3}) SET n.x = null")
    g.cypher("CREATE (:P {id: 7})")
    g.cypher("CREATE (:S {id: 'a', s: 'ünï'}), (:S {id: 'b'}), (:L {id: 'l', tags: [1, 2]})")
    g.save()
    want = json.loads(json.dumps(all_values(g), default=str))
    gen = current_generation(d)
    assert os.path.exists(os.path.join(gen, "seg_000", "columns.bin"))
    del g
    r = run_child(ALL_VALUES, d)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == want

    # Change the reopened (mapped) columns and save again.
    g = tovlex.load(d)
    g.cypher("MATCH (n:P {id: 1}) SET n.name = 'first', n.b = null")
    g.cypher("CREATE (:P {id: 8, name: 'p8'})")
    g.save()
    want2 = json.loads(json.dumps(all_values(g), default=str))
    assert want2 != want
    # S was not touched: its mapped columns move to the new column file byte for byte.
    with open(os.path.join(current_generation(d), "seg_000", "columns_meta.json")) as f:
        assert "S" in [t["type_name"] for t in json.load(f)]
    del g
    r = run_child(ALL_VALUES, d)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == want2


def test_a_string_column_not_utf8_opens_mended_and_a_damaged_one_is_refused(tmp_path):
    """Text that is not UTF-8 (an earlier release could save it) opens with U+FFFD in its place
    and the cell named; end offsets that do not ascend are damage, refused unless validation is
    skipped. Neither open changes a file."""
    d = str(tmp_path / "g")
    g = make_saved(d)
    want = expected(g)
    del g
    seg = os.path.join(current_generation(d), "seg_000")
    meta = json.load(open(os.path.join(seg, "columns_meta.json")))
    (p,) = [t for t in meta if t["type_name"] == "P"]
    text = p["str_cols"][0]["data"]
    with open(os.path.join(seg, "columns.bin"), "r+b") as f:
        f.seek(text["offset"])
        f.write(b"\xff")
    before = snapshot(d)
    r = run_child("import sys, tovlex; print(tovlex.load(sys.argv[1]).cypher("
                  "'MATCH (n:P {id: 1}) RETURN n.name AS v').to_list())", d)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "[{'v': '\ufffd1'}]"
    assert "P.name: 1 text saved with bytes that are not UTF-8" in r.stderr, r.stderr
    assert "in the node 1." in r.stderr, r.stderr
    assert snapshot(d) == before
    r = run_child(COUNTS, d, env={"TOVLEX_SKIP_UTF8_VALIDATION": ""})
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["rels"] == want["rels"]
    offsets = p["str_cols"][0]["offsets"]
    with open(os.path.join(seg, "columns.bin"), "r+b") as f:
        f.seek(offsets["offset"])
        f.write(struct.pack("<Q", 2 ** 40))
    before = snapshot(d)
    r = run_child("import sys, tovlex; tovlex.load(sys.argv[1])", d)
    assert r.returncode == 1
    assert "columns.bin string column 'P.str_col[0]' is corrupt: non-monotonic or out-of-range " \
        "offset at row 0" in r.stderr, r.stderr
    assert snapshot(d) == before


def test_a_save_shares_unchanged_published_files_and_never_changes_them(tmp_path):
    d = str(tmp_path / "g")
    make_saved(d)
    g = tovlex.load(d)
    first = current_generation(d)
    first_files = snapshot(first)
    g.cypher("MATCH (n:P {id: 4}) SET n.name = 'renamed'")
    g.save()
    want = expected(g)
    second = current_generation(d)
    assert second != first
    core = ["node_slots.bin", "out_offsets.bin", "out_edges.bin", "in_offsets.bin",
            "in_edges.bin", "edge_endpoints.bin"]
    for name in core:
        a, b = (os.stat(os.path.join(gen, "seg_000", name)) for gen in (first, second))
        assert (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino), name
    # A new relationship goes into a segment of its own: the saved sections stay shared, and the
    # files of the earlier generations stay as they were.
    g.cypher("MATCH (a:P {id: 1}), (b:P {id: 30}) CREATE (a)-[:K {w: 5}]->(b)")
    g.save()
    want2 = expected(g)
    third = current_generation(d)
    assert sorted(n for n in os.listdir(third) if n.startswith("seg_0")) == ["seg_000", "seg_001"]
    a, b = (os.stat(os.path.join(gen, "seg_000", "out_edges.bin")) for gen in (second, third))
    assert (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)
    assert os.path.getsize(os.path.join(third, "seg_001", "edge_endpoints.bin")) == 16
    if os.path.exists(first):
        assert snapshot(first) == first_files
    del g
    got, _ = counts_of(d)
    assert got == want2 and want2["rels"] == want["rels"] + 1


def test_bulk_loaded_id_entries_are_used_and_checked(tmp_path):
    import struct
    import warnings

    import pandas as pd

    d = str(tmp_path / "g")
    kg = tovlex.KnowledgeGraph()
    kg.add_nodes(pd.DataFrame({"id": [100, 101, 102, 103, 104], "v": [1, 2, 3, 4, 5]}), "A", "id")
    kg.add_nodes(pd.DataFrame({"id": [7, 8], "v": [70, 80]}), "B", "id")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        kg.enable_disk_mode(d)
    del kg
    script = ("import sys, tovlex; g = tovlex.load(sys.argv[1]); "
              "print([g.cypher('MATCH (n:A {id: $i}) RETURN n.v AS v', params={'i': i}).to_list() "
              "for i in (100, 104, 7)])")
    r = run_child(script, d)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "[[{'v': 1}], [{'v': 5}], []]"
    # A's saved nodes 0..4 follow its ids; node 0 becomes node 5, a node of B.
    path = os.path.join(current_generation(d), "id_indices.bin")
    data = open(path, "rb").read()
    at = data.find(struct.pack("<5I", 0, 1, 2, 3, 4))
    assert at > 0
    open(path, "wb").write(data[:at] + struct.pack("<I", 5) + data[at + 4:])
    r = run_child(script, d)
    assert r.returncode == 1
    assert "invalid id_indices.bin: node 5 is not a distinct live node of 'A'" in r.stderr


TITLES = textwrap.dedent("""
    import json, sys, tovlex
    g = tovlex.load(sys.argv[1])
    print(json.dumps(g.cypher("MATCH (n:A) RETURN n.id AS id, n.title AS t, n.v AS v "
                              "ORDER BY v").to_list()))
""")


def reopened_titles(d):
    """The A rows TITLES prints from the disk graph at `d`, read in a new process."""
    r = run_child(TITLES, d)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def save_three_a_nodes(d, ids, retitle=None):
    """Three A nodes keyed by `ids` (the second retitled when asked) saved as a disk graph at `d`;
    returns their rows as TITLES prints them."""
    import warnings

    import pandas as pd

    kg = tovlex.KnowledgeGraph()
    kg.add_nodes(pd.DataFrame({"id": ids, "v": [1, 2, 3]}), "A", "id")
    if retitle:
        kg.cypher("MATCH (n:A {v: 2}) SET n.title = $t", params={"t": retitle})
    want = kg.cypher("MATCH (n:A) RETURN n.id AS id, n.title AS t, n.v AS v ORDER BY v").to_list()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        kg.enable_disk_mode(d)
    return want


# Titles that default to the ids (small ids, ids beyond 32 bits), and titles of mixed kinds.
@pytest.mark.parametrize("ids, retitle", [
    ([100, 101, 102], None),
    ([-3, 2**40, 5], None),
    ([100, 101, 102], "renamed"),
])
def test_default_titles_survive_the_reopen_writes_and_a_second_save(tmp_path, ids, retitle):
    d = str(tmp_path / "g")
    want = save_three_a_nodes(d, ids, retitle)
    assert [row["t"] for row in want][0] == ids[0]
    assert reopened_titles(d) == want

    # A title of another kind written after the reopen, saved and reopened again.
    g = tovlex.load(d)
    g.cypher("MATCH (n:A {v: 3}) SET n.title = 'third'")
    g.save()
    want2 = g.cypher("MATCH (n:A) RETURN n.id AS id, n.title AS t, n.v AS v ORDER BY v").to_list()
    assert want2[2]["t"] == "third" and want2[0]["t"] == ids[0]
    del g
    assert reopened_titles(d) == want2


# Integer titles (titles that default to the ids) are kept in the mapped column file, in the id's
# own regions when they hold the same bytes; a reopened graph reads them in place, a later save
# that leaves the type untouched copies them, and a title region outside the file is refused.
@pytest.mark.parametrize("ids", [[100, 101, 102], [-3, 2**40, 5]])
def test_integer_titles_are_read_from_the_column_file(tmp_path, ids):
    d = str(tmp_path / "g")
    want = save_three_a_nodes(d, ids)
    assert [row["t"] for row in want] == ids
    gen = current_generation(d)
    assert not os.path.exists(os.path.join(gen, "columns"))
    with open(os.path.join(gen, "seg_000", "columns_meta.json")) as f:
        (a,) = [t for t in json.load(f) if t["type_name"] == "A"]
    assert (a["title_data"], a["title_nulls"]) == (a["id_data"], a["id_nulls"])
    assert a["title_offsets"]["len"] == 0
    assert reopened_titles(d) == want

    # Another type changes; A's mapped columns go to the new column file as they are.
    g = tovlex.load(d)
    g.cypher("CREATE (:B {id: 'b'})")
    g.save()
    del g
    assert reopened_titles(d) == want

    meta_path = os.path.join(current_generation(d), "seg_000", "columns_meta.json")
    with open(meta_path) as f:
        meta = json.load(f)
    (a,) = [t for t in meta if t["type_name"] == "A"]
    size = os.path.getsize(os.path.join(current_generation(d), "seg_000", "columns.bin"))
    a["title_nulls"] = {"offset": size - 1, "len": 3}
    with open(meta_path, "w") as f:
        json.dump(meta, f)
    before = snapshot(d)
    r = run_child(TITLES, d)
    assert r.returncode == 1
    assert "column file layout is corrupt: title column region" in r.stderr
    assert snapshot(d) == before


def make_packed(d):
    import warnings

    import pandas as pd

    kg = tovlex.KnowledgeGraph()
    # A column of lists keeps A out of the column file: its columns go to a pack.
    kg.add_nodes(pd.DataFrame({"id": [1, 2, 3], "v": [10, 20, 30], "l": [[1], [2], [3]]}),
                 "A", "id")
    kg.add_nodes(pd.DataFrame({"id": [7, 8], "w": [0.5, 1.5]}), "B", "id")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        kg.enable_disk_mode(d)
    del kg
    gen = current_generation(d)
    return gen, os.path.join(gen, "columns", "t41", "columns.zst")


def cut_file(path, keep):
    data = open(path, "rb").read()
    open(path, "wb").write(data[:keep(len(data))])


# Per-type column packs are read beside the snapshot; a damaged one still refuses the load with
# its own message, and a refusal changes nothing on disk.
@pytest.mark.parametrize("damage, message", [
    (lambda gen, pack: cut_file(pack, lambda n: n // 2), "invalid column pack"),
    (lambda gen, pack: cut_file(pack, lambda n: 0), "invalid column pack"),
    (lambda gen, pack: os.makedirs(os.path.join(gen, "columns", "zz")),
     "invalid column pack: 'zz' does not name a node type"),
    # A damaged snapshot is refused as before while the packs are read beside it.
    (lambda gen, pack: cut_file(os.path.join(gen, "seg_000", "node_slots.bin"), lambda n: 8),
     "File too small"),
    (lambda gen, pack: (cut_file(os.path.join(gen, "seg_000", "node_slots.bin"), lambda n: 8),
                        cut_file(pack, lambda n: 0)),
     "File too small"),
])
def test_a_damaged_column_pack_refuses_the_load(tmp_path, damage, message):
    d = str(tmp_path / "g")
    gen, pack = make_packed(d)
    assert os.path.exists(pack)
    r = run_child("import sys, tovlex; g = tovlex.load(sys.argv[1]); "
                  "print(g.cypher('MATCH (n:A) RETURN sum(n.v) AS s').to_list())", d)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "[{'s': 60}]"
    damage(gen, pack)
    before = snapshot(d)
    r = run_child("import sys, tovlex; tovlex.load(sys.argv[1])", d)
    assert r.returncode == 1, r.stderr
    assert message in r.stderr
    assert snapshot(d) == before


# A FIFO planted in place of a file the open reads is refused, never waited on; nothing on disk
# changes.
@pytest.mark.parametrize("name", ["seg_000/edge_endpoints.bin", "seg_000/node_slots.bin",
                                  "disk_graph_meta.json", "type_indices.bin", "id_indices.bin",
                                  "interner.bin.zst", "columns/t41/columns.zst"])
def test_a_fifo_in_place_of_a_file_is_refused_without_waiting(tmp_path, name):
    d = str(tmp_path / "g")
    if name.startswith("columns/"):
        gen, _ = make_packed(d)
    else:
        make_saved(d)
        gen = current_generation(d)
    path = os.path.join(gen, name)
    assert os.path.exists(path)
    os.remove(path)
    os.mkfifo(path)
    r = subprocess.run([sys.executable, "-c", "import sys, tovlex; tovlex.load(sys.argv[1])", d],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 1, r.stderr
    assert f"disk graph file '{path}' is not a regular file; refusing to read it" in r.stderr
    assert stat.S_ISFIFO(os.stat(path).st_mode)


def patch_slot(gen, node, key=None, row=None):
    import struct

    path = os.path.join(gen, "seg_000", "node_slots.bin")
    data = bytearray(open(path, "rb").read())
    old_key, old_row, flags = struct.unpack_from("<QII", data, 16 * node)
    struct.pack_into("<QII", data, 16 * node, old_key if key is None else key,
                     old_row if row is None else row, flags)
    open(path, "wb").write(bytes(data))


# The open counts the node slots per type; a slot naming a row its type's store lacks, or a type
# the graph does not know, is still refused with the node it names (column file and pack alike).
@pytest.mark.parametrize("packed, damage, message", [
    (False, dict(node=1, row=7), "damaged disk graph node slots: node 1 uses row 7 of the 3 rows of 'A'"),
    (False, dict(node=2, key=12345), "damaged disk graph node slots: node 2 has the unknown node type 12345"),
    (True, dict(node=1, row=7), "invalid column pack: 3 rows; the nodes of 'A' use 8"),
])
def test_node_slots_that_do_not_fit_the_columns_are_refused(tmp_path, packed, damage, message):
    import warnings

    import pandas as pd

    d = str(tmp_path / "g")
    if packed:
        gen, pack = make_packed(d)
        assert os.path.exists(pack)
    else:
        kg = tovlex.KnowledgeGraph()
        kg.add_nodes(pd.DataFrame({"id": [1, 2, 3], "v": [10, 20, 30]}), "A", "id")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            kg.enable_disk_mode(d)
        del kg
        gen = current_generation(d)
    patch_slot(gen, **damage)
    before = snapshot(d)
    r = run_child("import sys, tovlex; tovlex.load(sys.argv[1])", d)
    assert r.returncode == 1, r.stderr
    assert message in r.stderr
    assert snapshot(d) == before


def _chain_graph():
    import pandas as pd

    kg = tovlex.KnowledgeGraph()
    kg.add_nodes(pd.DataFrame({"id": range(12), "v": range(12)}), "P", "id")
    pairs = [(a, (a * 5 + k) % 12) for a in range(12) for k in (1, 2, 3)]
    pairs = sorted({(a, b) for a, b in pairs if a != b})
    kg.add_relationships(pd.DataFrame(pairs, columns=["s", "t"]), "K", "P", "s", "P", "t")
    return kg


def _saved_chain_graph(tmp_path):
    import warnings

    d = str(tmp_path / "g")
    saved = _chain_graph()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        saved.enable_disk_mode(d)
    return d


REOPEN_CHANGES = [
    ("unchanged", []),
    ("relationship removed", ["MATCH (:P {id: 1})-[r:K]->(:P {id: 7}) DELETE r"]),
    ("relationship of another type", ["MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (a)-[:L]->(b)"]),
    ("node of another type", ["MATCH (a:P {id: 1}) CREATE (a)-[:K]->(:Q {id: 50})",
                              "MATCH (q:Q {id: 50}), (b:P {id: 3}) CREATE (q)-[:K]->(b)"]),
    ("node removed", ["MATCH (n:P {id: 7}) DETACH DELETE n"]),
]

REOPEN_QUERIES = [
    "MATCH (a:P {id: $i})-[:K]->(:P)-[:K]->(c:P) RETURN count(c) AS c",
    "MATCH (a:P {id: $i})-[:K]->(:P)-[:K]->(c) RETURN count(c) AS c",
    "MATCH (a:P {id: $i})-[:K]->(b:P) RETURN count(b) AS c",
    "MATCH (a:P {id: $i})<-[:K]-(b) RETURN count(b) AS c",
    "MATCH (a:P {id: $i})-[r]->(b) RETURN type(r) AS t, b.id AS b ORDER BY t, b",
    "MATCH (a:P {id: $i})<-[r:K]-(b:P) RETURN b.id AS b ORDER BY b",
]


# A graph saved with one relationship type and one node type answers walks and counts of the
# reopened graph from what its sections say about all of them; a change made after the reopen
# must still be seen by every such walk and count.
@pytest.mark.parametrize("name, changes", REOPEN_CHANGES, ids=[c[0] for c in REOPEN_CHANGES])
def test_reopened_single_type_graph_counts_follow_later_changes(tmp_path, name, changes):
    d = _saved_chain_graph(tmp_path)
    want = _chain_graph()
    got = tovlex.load(d)
    for statement in changes:
        want.cypher(statement)
        got.cypher(statement)
    for q in REOPEN_QUERIES:
        for i in (0, 1, 3, 7, 11, 50):
            assert got.cypher(q, params={"i": i}).to_list() == \
                want.cypher(q, params={"i": i}).to_list(), (q, i)


# The connection-type index is derived from the relationship records; a garbled one must not lend
# every relationship of a single-type graph a type the records do not hold.
def test_a_garbled_connection_type_index_does_not_rename_relationships(tmp_path):
    d = _saved_chain_graph(tmp_path)
    found = [os.path.join(root, name) for root, _, names in os.walk(d) for name in names
             if name == "conn_type_index_types.bin"]
    assert found
    for path in found:
        with open(path, "r+b") as f:
            data = bytearray(f.read())
            assert len(data) == 8
            data[0] ^= 0x01
            f.seek(0)
            f.write(bytes(data))
    want = _chain_graph()
    got = tovlex.load(d)
    for q in REOPEN_QUERIES:
        for i in (0, 1, 3, 7, 11):
            assert got.cypher(q, params={"i": i}).to_list() == \
                want.cypher(q, params={"i": i}).to_list(), (q, i)


# The peer counts (incoming relationships per node and type) and the connection-type index are
# read without a walk: damaged, they are refused when the generation is opened, naming the file,
# never met by a count that ends the process.
def make_ring(d):
    g = tovlex.open(d, storage="disk")
    g.cypher("UNWIND range(0, 299) AS i CREATE (:P {id: i})")
    g.cypher("MATCH (a:P), (b:P) WHERE b.id = (a.id + 1) % 300 CREATE (a)-[:R]->(b)")
    g.save()
    g.close()


@pytest.mark.parametrize("name, content", [
    ("peer_count_offsets.bin", lambda data: struct.pack("<QQ", 300, 0)),
    ("peer_count_offsets.bin", lambda data: struct.pack("<QQ", 0, 2**64 - 1)),
    ("peer_count_offsets.bin", lambda data: struct.pack("<QQ", 2**62, 2**62 + 5)),
    ("peer_count_offsets.bin", lambda data: data[:8]),
    ("peer_count_entries.bin", lambda data: data[: len(data) // 2]),
    ("peer_count_entries.bin", lambda data: struct.pack("<II", 5000, 1) + data[8:]),
    # A second type key with no offset of its own: the offsets no longer fit the types.
    ("peer_count_types.bin", lambda data: data + struct.pack("<Q", 2**63)),
    ("conn_type_index_offsets.bin", lambda data: data[:-8] + struct.pack("<Q", 2**40)),
    ("conn_type_index_sources.bin", lambda data: struct.pack("<I", 7000) + data[4:]),
])
def test_damaged_count_sections_are_refused_naming_the_file(tmp_path, name, content):
    d = str(tmp_path / "g")
    make_ring(d)
    path = os.path.join(current_generation(d), "seg_000", name)
    data = open(path, "rb").read()
    assert data, name
    open(path, "wb").write(content(data))
    r = run_child(textwrap.dedent("""
        import sys, tovlex
        g = tovlex.load(sys.argv[1])
        print(g.cypher("MATCH (a:P)<-[:R]-(b) RETURN a.id AS id, count(*) AS d").to_list()[:1])
    """), d)
    assert r.returncode == 1, (r.returncode, r.stdout, r.stderr[-2000:])
    named = path.replace("_types.bin", "_offsets.bin")
    assert "tovlex.FileFormatError" in r.stderr and named in r.stderr, r.stderr[-2000:]
    assert "damaged disk graph" in r.stderr, r.stderr[-2000:]
