"""Every text in a graph is UTF-8: each road that takes text in refuses bytes that are not,
naming the file, row and column, before anything is written; a save never writes such a text;
and a file an earlier release saved with one opens, the bad bytes replaced and the cells named.
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import warnings
import zlib

import pandas as pd
import pytest

import tovlex
from tovlex import okf

LATIN1_ROW = b"2,Jos\xe9\n"  # a Latin-1 export: 0xE9 is not UTF-8


def tovlex_shell(graph, script, cwd):
    return subprocess.run([sys.executable, "-m", "tovlex", str(graph)], input=script,
                          capture_output=True, text=True, cwd=cwd, timeout=120)


def names_in(g):
    return sorted(r["n"] for r in g.cypher("MATCH (p:P) RETURN p.name AS n").to_list())


# ---- the shell's .import ---------------------------------------------------------------------

@pytest.mark.parametrize("csv, where", [
    (b"id,name\n1,Ana\n" + LATIN1_ROW, "line 3 (data row 2), column 'name': the byte E9 at byte 4"),
    (b'id,name\n1,Ana\n2,"Jo\nse\xe9"\n', "line 3 (data row 2), column 'name': the byte E9"),
    (b"id,name\n1,Ana\n2,\xc3(x\n", "line 3 (data row 2), column 'name': the byte C3 at byte 1"),
    (b"id,name\n\xff,Ana\n", "line 2 (data row 1), column 'id': the byte FF at byte 1"),
])
def test_import_refuses_text_that_is_not_utf8_and_the_saved_graph_still_opens(
        tmp_path, csv, where):
    graph = tmp_path / "mine.tvx"
    kg = tovlex.KnowledgeGraph()
    kg.cypher("CREATE (:P {id: 10, name: 'Held'})")
    kg.save(str(graph))
    (tmp_path / "l.csv").write_bytes(csv)
    run = tovlex_shell(graph, ".import l.csv P --id id\n.save\n", tmp_path)
    assert f"error: l.csv: {where}" in run.stderr, run.stderr
    assert "nothing was imported" in run.stderr
    assert "imported" not in run.stdout.replace("nothing was imported", "")
    assert names_in(tovlex.load(str(graph))) == ["Held"]


def test_import_of_a_utf8_file_keeps_its_text(tmp_path):
    graph = tmp_path / "mine.tvx"
    (tmp_path / "l.csv").write_bytes("id,name\n1,José\n2,Zoë\n".encode())
    run = tovlex_shell(graph, ".import l.csv P --id id\n.save\n", tmp_path)
    assert "imported 2 P node(s)" in run.stdout, run.stderr
    assert names_in(tovlex.load(str(graph))) == ["José", "Zoë"]


# ---- the other roads text takes into a graph -------------------------------------------------

def load_csv(tmp_path, g):
    path = tmp_path / "l.csv"
    path.write_bytes(b"id,name\n1,Ana\n" + LATIN1_ROW)
    g.cypher(f"LOAD CSV WITH HEADERS FROM 'file://{path}' AS r CREATE (:P {{name: r.name}})")


def load_csv_without_header(tmp_path, g):
    path = tmp_path / "l.csv"
    path.write_bytes(b"1,Ana\n" + LATIN1_ROW)
    g.cypher(f"LOAD CSV FROM 'file://{path}' AS r CREATE (:P {{name: r[1]}})")


def blueprint(tmp_path, g):
    (tmp_path / "p.csv").write_bytes(b"id,name\n1,Ana\n" + LATIN1_ROW)
    (tmp_path / "blueprint.json").write_text(
        json.dumps({"nodes": {"P": {"csv": "p.csv", "pk": "id", "title": "name"}}}))
    tovlex.from_blueprint(str(tmp_path / "blueprint.json"))


def turtle(tmp_path, g):
    (tmp_path / "t.ttl").write_bytes(
        b'@prefix x: <http://x/> .\nx:a x:name "Ana" .\nx:b x:name "Jos\xe9" .\n')
    tovlex.load_rdf(str(tmp_path / "t.ttl"))


def wikidata_lines(tmp_path, g):
    label = b"<http://www.w3.org/2000/01/rdf-schema#label>"
    (tmp_path / "w.nt").write_bytes(
        b'<http://www.wikidata.org/entity/Q1> ' + label + b' "Ana"@en .\n'
        b'<http://www.wikidata.org/entity/Q2> ' + label + b' "Jos\xe9"@en .\n')
    g.load_ntriples(str(tmp_path / "w.nt"))


def parameter(tmp_path, g):
    g.cypher("CREATE (:P {name: $n})", params={"n": "Jos\udce9"})


def parameter_in_a_row_map(tmp_path, g):
    g.cypher("UNWIND $rows AS r CREATE (:P {name: r.name})",
             params={"rows": [{"name": "Ana"}, {"name": "Jos\udce9"}]})


def frame(tmp_path, g):
    g.add_nodes(pd.DataFrame({"id": [1, 2], "name": ["Ana", "Jos\udce9"]}), "P", "id", "name")


def frame_declared_string(tmp_path, g):
    g.add_nodes(pd.DataFrame({"id": [1, 2], "nick": ["a", "Jos\udce9"]}), "P", "id",
                column_types={"nick": "string"})


@pytest.mark.parametrize("road, error, words", [
    (load_csv, tovlex.CypherExecutionError,
     ["l.csv at row 2: field 2 (column 'name') is not valid UTF-8 (the byte E9 at byte 4)",
      "save the file as UTF-8"]),
    (load_csv_without_header, tovlex.CypherExecutionError,
     ["l.csv at row 2: field 2 is not valid UTF-8 (the byte E9 at byte 4)"]),
    (blueprint, ValueError,
     ["p.csv", "in data row 2, column 'name' (the byte E9 at byte 4 is not UTF-8)",
      '"encoding": "latin-1"']),
    (turtle, ValueError, ["t.ttl:3:", "invalid UTF-8", "nothing was loaded"]),
    (wikidata_lines, RuntimeError, ["w.nt:2:", "invalid UTF-8"]),
    (parameter, UnicodeError, ["$n", "surrogates not allowed"]),
    (parameter_in_a_row_map, UnicodeError, ["$rows", "surrogates not allowed"]),
    (frame, ValueError, ["Column 'name'", "row 1", "surrogate"]),
    (frame_declared_string, ValueError, ["Column 'nick'", "row 1", "surrogate"]),
], ids=lambda v: v.__name__ if callable(v) else None)
def test_each_road_refuses_text_that_is_not_utf8_before_writing(tmp_path, road, error, words):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {name: 'Held'})")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(error) as info:
            road(tmp_path, g)
    for w in words:
        assert w in str(info.value), str(info.value)
    assert names_in(g) == ["Held"]
    g.save(str(tmp_path / "after.tvx"))
    assert names_in(tovlex.load(str(tmp_path / "after.tvx"))) == ["Held"]


def test_a_vault_note_that_is_not_utf8_is_named_with_its_place(tmp_path):
    vault = tmp_path / "vault"
    vault.mkdir()
    (vault / "good.md").write_text("---\ntitle: Good\n---\nBody\n")
    (vault / "bad.md").write_bytes(b"---\ntitle: Bad\n---\nfirst line\nJos\xe9\n")
    report = str(okf.validate(str(vault), dialect="okf"))
    assert "bad.md" in report and "line 5" in report and "the byte E9 at byte 4" in report, report
    g = okf.build(str(vault))
    titles = [r["t"] for r in g.cypher("MATCH (n) RETURN n.title AS t").to_list()]
    assert titles == ["Good"]


# ---- files an earlier release wrote ----------------------------------------------------------

def rewrite_column_section(path, type_name, old, new):
    """Replaces every `old` by `new` (as long) inside the type's column section of a saved file, as an
    earlier release that saved any bytes would have left it, with the sizes and digests put right."""
    rewrite_file_section(path, f"columns:{type_name}", old, new)


def rewrite_file_section(path, key, old, new):
    """rewrite_column_section for the section `key` ("topology" or "columns:{type}")."""
    assert len(old) == len(new)
    data = path.read_bytes()
    head_len = struct.unpack("<I", data[9:13])[0]
    head = json.loads(data[13:13 + head_len])
    at = 13 + head_len
    sections = [("topology", head["topology_compressed_size"])]
    sections += [(f"columns:{c['type_name']}", c["compressed_size"]) for c in head["column_sections"]]
    stored = {}
    for name, size in sections:
        stored[name] = data[at:at + size]
        at += size
    rest = data[at:]
    plain = subprocess.run(["zstd", "-d", "-c", "-q"], input=stored[key], capture_output=True,
                           check=True).stdout
    assert old in plain
    work = path.parent / "section.bin"
    work.write_bytes(plain.replace(old, new))
    stored[key] = subprocess.run(["zstd", "-q", "-c", "--check", str(work)], capture_output=True,
                                 check=True).stdout
    work.unlink()
    if key == "topology":
        head["topology_compressed_size"] = len(stored[key])
    for c in head["column_sections"]:
        if f"columns:{c['type_name']}" == key:
            c["compressed_size"] = len(stored[key])
    head["section_digests"][key] = zlib.crc32(stored[key])
    text = json.dumps(head, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
    path.write_bytes(data[:9] + struct.pack("<I", len(text)) + text
                     + b"".join(stored[k] for k, _ in sections) + rest)


needs_zstd = pytest.mark.skipif(shutil.which("zstd") is None,
                                reason="the zstd command rebuilds the old file's section")


@needs_zstd
@pytest.mark.parametrize("setup, patch, read, expected, named", [
    # a column of texts only
    ("CREATE (:P {id: 1, name: 'Ana'}), (:P {id: 2, name: 'Jos\u00e9!'})",
     ("\u00e9!".encode(), b"\xe9!!"), "MATCH (p:P {id: 2}) RETURN p.name AS v", "Jos\ufffd!!",
     ["P.name", "1 text", "the node 2"]),
    # a column that mixes texts and numbers
    ("CREATE (:P {id: 1, name: 7}), (:P {id: 2, name: 'Jos\u00e9!'})",
     ("\u00e9!".encode(), b"\xe9!!"), "MATCH (p:P {id: 2}) RETURN p.name AS v", "Jos\ufffd!!",
     ["P.name", "the node 2"]),
])
def test_a_file_saved_with_text_that_is_not_utf8_opens_with_the_cells_named(
        tmp_path, setup, patch, read, expected, named):
    path = tmp_path / "old.tvx"
    kg = tovlex.KnowledgeGraph()
    kg.cypher(setup)
    kg.save(str(path))
    rewrite_column_section(path, "P", *patch)
    # The command line opens it too, and says so on stderr.
    run = subprocess.run([sys.executable, "-m", "tovlex", "query", str(path), read],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert expected in run.stdout
    for w in named:
        assert w in run.stderr, run.stderr
    with pytest.warns(UserWarning) as seen:
        g = tovlex.load(str(path))
    text = " ".join(str(w.message) for w in seen)
    for w in named:
        assert w in text, text
    assert g.cypher(read).to_list() == [{"v": expected}]
    assert g.cypher("MATCH (p:P) RETURN count(p) AS c").to_list() == [{"c": 2}]
    # The mended text saves and opens again without a word.
    g.save(str(tmp_path / "again.tvx"))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert tovlex.load(str(tmp_path / "again.tvx")).cypher(read).to_list() == [{"v": expected}]


def disk_generation(d):
    with open(os.path.join(d, "CURRENT")) as f:
        return os.path.join(d, "generations", f.read().strip())


def rewrite_column_pack(path, old, new):
    """Replaces `old` by `new` (as long) inside a zstd column pack of a disk generation."""
    plain = subprocess.run(["zstd", "-d", "-c", "-q", path], capture_output=True,
                           check=True).stdout
    assert old in plain
    work = path + ".plain"
    with open(work, "wb") as f:
        f.write(plain.replace(old, new))
    packed = subprocess.run(["zstd", "-q", "-c", work], capture_output=True, check=True).stdout
    os.remove(work)
    with open(path, "wb") as f:
        f.write(packed)


def column_file(gen):
    return os.path.join(gen, "seg_000", "columns.bin")


def column_pack(gen):
    [pack] = os.listdir(os.path.join(gen, "columns"))
    return os.path.join(gen, "columns", pack, "columns.zst")


@pytest.mark.parametrize("setup, where, read, expected, named", [
    # a text property in the generation's column file
    ("CREATE (:P {id: 1, name: 'Ana'}), (:P {id: 2, name: 'Jos\u00e9!'})", column_file,
     "MATCH (p:P {id: 2}) RETURN p.name AS v", "Jos\ufffd!!", ["P.name", "1 text", "the node 2"]),
    # two bad texts of one column, and the other columns of the type as they were
    ("CREATE (:P {id: 1, name: 'R\u00e9!', n: 5}), (:P {id: 2, name: 'Jos\u00e9!', n: 6})",
     column_file, "MATCH (p:P) RETURN p.name AS v, p.n AS n ORDER BY p.id",
     ["R\ufffd!!", "Jos\ufffd!!"], ["P.name", "2 texts", "the nodes 1, 2"]),
    # a text id
    ("CREATE (:P {id: 'Jos\u00e9!', name: 'Ana'})", column_file,
     "MATCH (p:P) RETURN p.id AS v", "Jos\ufffd!!", ["the id of P", "the node 'Jos\ufffd!!'"]),
    # a column that mixes texts and numbers, kept in the type's column pack
    pytest.param("CREATE (:P {id: 1, name: 7}), (:P {id: 2, name: 'Jos\u00e9!'})", column_pack,
                 "MATCH (p:P {id: 2}) RETURN p.name AS v", "Jos\ufffd!!",
                 ["P.name", "the node 2"], marks=needs_zstd),
    # a text inside a map and inside a list, kept in the type's column pack
    pytest.param("CREATE (:P {id: 1, m: {a: 'Jos\u00e9!', b: ['R\u00e9!']}})", column_pack,
                 "MATCH (p:P) RETURN p.m AS v", {"a": "Jos\ufffd!!", "b": ["R\ufffd!!"]},
                 ["P.m", "1 text", "the node 1"], marks=needs_zstd),
])
def test_a_disk_graph_saved_with_text_that_is_not_utf8_opens_with_the_cells_named(
        tmp_path, setup, where, read, expected, named):
    d = str(tmp_path / "old")
    kg = tovlex.KnowledgeGraph(storage="disk", path=d)
    kg.cypher(setup)
    kg.save(d)
    kg.close()
    del kg
    path = where(disk_generation(d))
    if where is column_pack:
        rewrite_column_pack(path, "\u00e9!".encode(), b"\xe9!!")
    else:
        # Every occurrence: a text id may be the title's bytes too.
        data = open(path, "rb").read()
        assert "\u00e9!".encode() in data
        with open(path, "wb") as f:
            f.write(data.replace("\u00e9!".encode(), b"\xe9!!"))
    # The command line opens it too, and says so on stderr.
    run = subprocess.run([sys.executable, "-m", "tovlex", "query", d, read],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    for w in named:
        assert w in run.stderr, run.stderr
    with pytest.warns(UserWarning) as seen:
        g = tovlex.open(d, storage="disk")
    text = " ".join(str(w.message) for w in seen)
    for w in named:
        assert w in text, text
    rows = g.cypher(read).to_list()
    if isinstance(expected, list):
        assert [r["v"] for r in rows] == expected
        assert [r["n"] for r in rows] == [5, 6]
    else:
        assert rows == [{"v": expected}]
    # The mended text saves (after a write) and opens again without a word.
    g.cypher("CREATE (:Q {id: 1})")
    g.close()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        again = tovlex.open(d, storage="disk")
        rows = again.cypher(read).to_list()
    assert (rows[-1]["v"] if isinstance(expected, list) else rows[0]["v"]) == \
        (expected[-1] if isinstance(expected, list) else expected)
    again.close()


# ---- relationship texts of a disk graph ------------------------------------------------------

def edge_heap(gen):
    return os.path.join(gen, "seg_000", "edge_prop_heap.bin")


def patch_edge_heap(d, old, new):
    """Replaces every `old` by `new` (as long) in the relationship-property heap of the graph's
    published generation, as an earlier release that saved any bytes would have left it."""
    assert len(old) == len(new)
    path = edge_heap(disk_generation(d))
    data = open(path, "rb").read()
    assert old in data
    with open(path, "wb") as f:
        f.write(data.replace(old, new))
    return path


def saved_disk_graph(d, setup):
    kg = tovlex.KnowledgeGraph(storage="disk", path=d)
    kg.cypher(setup)
    kg.save(d)
    kg.close()
    del kg


def open_warned(d):
    with pytest.warns(UserWarning) as seen:
        g = tovlex.open(d, storage="disk")
    return g, " ".join(str(w.message) for w in seen)


# Dates make a record one that only a full decode reads: the clean one is not named, the other
# one is.
RELATIONSHIPS = ("CREATE (:P {id: 1})-[:KNOWS {note: 'Jos\u00e9!', w: 3}]->(:P {id: 2}), "
                 "(:P {id: 3})-[:KNOWS {note: 'Ana', on: datetime('2020-01-02T03:04:05')}]->"
                 "(:P {id: 4}), "
                 "(:P {id: 5})-[:LIKES {tags: ['R\u00e9!', 'x'], on: datetime('2020-01-02T03:04:05'), "
                 "  about: {who: 'Z\u00e9!'}}]->(:P {id: 6})")
NOTE_READ = "MATCH (a)-[r:KNOWS]->() RETURN a.id AS a, r.note AS v, r.w AS w ORDER BY a.id"
NOTE_ROWS = [{"a": 1, "v": "Jos\ufffd!!", "w": 3}, {"a": 3, "v": "Ana", "w": None}]


def test_a_disk_graph_whose_relationship_text_is_not_utf8_opens_with_the_cells_named(
        tmp_path):
    d = str(tmp_path / "old")
    saved_disk_graph(d, RELATIONSHIPS)
    heap = patch_edge_heap(d, "\u00e9!".encode(), b"\xff!!")
    published = open(heap, "rb").read()

    g, said = open_warned(d)
    for w in ["KNOWS.note: 1 text", "LIKES.tags: 1 text", "LIKES.about: 1 text",
              "U+FFFD", "the relationship (:P {id: 1})-[:KNOWS]->(:P {id: 2})",
              "the relationship (:P {id: 5})-[:LIKES]->(:P {id: 6})"]:
        assert w in said, said
    assert said.count("not UTF-8") == 3, said
    assert g.cypher(NOTE_READ).to_list() == NOTE_ROWS
    assert g.cypher("MATCH ()-[r:LIKES]->() RETURN r.tags AS t, r.about.who AS who").to_list() \
        == [{"t": ["R\ufffd!!", "x"], "who": "Z\ufffd!!"}]
    assert g.cypher("MATCH ()-[r]->() WHERE r.note STARTS WITH 'Jos' RETURN count(r) AS c") \
        .to_list() == [{"c": 1}]
    frame = g.cypher(NOTE_READ).to_df()
    assert list(frame["v"]) == ["Jos\ufffd!!", "Ana"]
    # Exports, read back by the libraries their users read them with.
    import networkx
    g.export(str(tmp_path / "g.graphml"))
    read = networkx.read_graphml(str(tmp_path / "g.graphml"))
    notes = [json.loads(data["properties"]).get("note") for _, _, data in read.edges(data=True)]
    assert sorted(n for n in notes if n is not None) == ["Ana", "Jos\ufffd!!"]
    g.export_csv(str(tmp_path / "csv"))
    texts = [open(os.path.join(root, f), "rb").read()
             for root, _, files in os.walk(tmp_path / "csv") for f in files]
    assert any("Jos\ufffd!!".encode() in t for t in texts)
    for t in texts:
        t.decode("utf-8")
    # The open changed no published byte.
    assert open(heap, "rb").read() == published
    g.close()

    # The command line opens it too, and says so on stderr.
    run = subprocess.run([sys.executable, "-m", "tovlex", "query", d,
                          "MATCH ()-[r:KNOWS]->() RETURN r.note AS v ORDER BY v DESC"],
                         capture_output=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert "Jos\ufffd!!" in run.stdout.decode("utf-8")
    assert b"\xff" not in run.stdout
    assert "KNOWS.note: 1 text" in run.stderr.decode("utf-8"), run.stderr
    # An open told to skip the look for such texts still never hands their bytes on.
    run = subprocess.run([sys.executable, "-m", "tovlex", "query", d,
                          "MATCH ()-[r:KNOWS]->() RETURN r.note AS v ORDER BY v DESC"],
                         capture_output=True, timeout=120,
                         env={**os.environ, "TOVLEX_SKIP_UTF8_VALIDATION": "1"})
    assert run.returncode == 0, run.stderr
    assert "Jos\ufffd!!" in run.stdout.decode("utf-8") and b"\xff" not in run.stdout
    # And the MCP server's answers carry the mended text.
    from mcp_calls import call_tools
    [(text, is_error)] = call_tools(tmp_path, ["--graph", d], [
        ("cypher_query", {"query": "MATCH ()-[r:KNOWS]->() RETURN r.note AS v ORDER BY v DESC"})])
    assert not is_error and "Jos\ufffd!!" in text, text

    # The mended texts save (after a write) and open again without a word.
    g, _ = open_warned(d)
    g.cypher("CREATE (:Q {id: 1})")
    g.close()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        again = tovlex.open(d, storage="disk")
        assert again.cypher(NOTE_READ).to_list() == NOTE_ROWS
    again.close()


@needs_zstd
@pytest.mark.parametrize("storage", ["default", "mapped", "durable"])
def test_a_file_whose_relationship_text_is_not_utf8_opens_with_the_cells_named(tmp_path, storage):
    path = tmp_path / "old.tvx"
    kg = tovlex.KnowledgeGraph(storage="mapped") if storage == "mapped" else tovlex.KnowledgeGraph()
    kg.cypher(RELATIONSHIPS)
    kg.save(str(path))
    rewrite_file_section(path, "topology", "\u00e9!".encode(), b"\xff!!")
    with pytest.warns(UserWarning) as seen:
        g = tovlex.open(str(path), durable="full") if storage == "durable" else tovlex.load(str(path))
    said = " ".join(str(w.message) for w in seen)
    for w in ["KNOWS.note: 1 text", "LIKES.tags: 1 text", "LIKES.about: 1 text",
              "the relationship (:P {id: 1})-[:KNOWS]->(:P {id: 2})"]:
        assert w in said, said
    assert said.count("not UTF-8") == 3, said
    assert g.cypher(NOTE_READ).to_list() == NOTE_ROWS
    run = subprocess.run([sys.executable, "-m", "tovlex", "query", str(path), NOTE_READ],
                         capture_output=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert "Jos\ufffd!!" in run.stdout.decode("utf-8")
    assert "KNOWS.note: 1 text" in run.stderr.decode("utf-8"), run.stderr
    # The mended texts save and open again without a word.
    g.save(str(tmp_path / "again.tvx"))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert tovlex.load(str(tmp_path / "again.tvx")).cypher(NOTE_READ).to_list() == NOTE_ROWS


@needs_zstd
@pytest.mark.parametrize("sidecar", ["interner.bin.zst", "connection_type_metadata.bin.zst"])
def test_a_disk_graph_whose_stored_name_is_not_utf8_is_refused_with_the_file_named(
        tmp_path, sidecar):
    # A name is how the graph finds its data, so it is refused rather than read with its bytes
    # replaced; the refusal names the file and what to do.
    d = str(tmp_path / "old")
    saved_disk_graph(d, "CREATE (:P {id: 1})-[:`Kn\u00e9!` {`n\u00e9!`: 1}]->(:P {id: 2})")
    rewrite_column_pack(os.path.join(disk_generation(d), sidecar), "\u00e9!".encode(), b"\xff!!")
    words = [sidecar, "the stored name 'Kn\ufffd!!' is not UTF-8", "Restore"]
    with pytest.raises((tovlex.FileFormatError, tovlex.FileIoError)) as info:
        tovlex.open(d, storage="disk")
    for w in words:
        assert w in str(info.value), str(info.value)
    run = subprocess.run([sys.executable, "-m", "tovlex", "query", d, "MATCH (n) RETURN count(n)"],
                         capture_output=True, timeout=120)
    assert run.returncode != 0
    for w in words:
        assert w in run.stderr.decode("utf-8"), run.stderr
    assert b"Traceback" not in run.stderr
