"""Saved vector and text indexes, the .tvxe embedding file, copying stores between graphs and
the embedding diagnostics."""

import gzip
import math
import os
import random
import struct
import warnings

import pytest

import tovlex

TVXE_V3_START = b"TVXE\x03\x00\x00\x00\x02\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff"


def docs(ids, props=None):
    g = tovlex.KnowledgeGraph()
    for i in ids:
        extra = "".join(f", {k}: {v!r}" for k, v in (props or {}).get(i, {}).items())
        g.cypher(f"CREATE (:Doc {{id: {i}{extra}}})")
    return g


def vectors(g, column, rows, metric=None, node_type="Doc"):
    """Stores `rows` for the text column, giving every node the column first when none has it."""
    [held] = g.cypher(f"MATCH (d:{node_type}) WHERE d.{column} IS NOT NULL "
                      "RETURN count(d) AS n").to_list()
    if held["n"] == 0:
        g.cypher(f"MATCH (d:{node_type}) SET d.{column} = 'text'")
    g.set_node_embeddings(node_type, column, rows, metric=metric)


def caught(call):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        result = call()
    return result, [str(w.message) for w in seen if issubclass(w.category, UserWarning)]


def payload_of(path):
    data = open(path, "rb").read()
    return data[:9], gzip.decompress(data[9:])


def write_file(path, header, payload):
    with open(path, "wb") as f:
        f.write(header + gzip.compress(payload, mtime=0))


# ---- saved indexes ---------------------------------------------------------------------------

def indexed_graph():
    rng = random.Random(5)
    n = 400
    g = tovlex.KnowledgeGraph()
    words = ["graph", "vector", "index", "search", "text", "node", "store", "file"]
    for i in range(n):
        body = " ".join(rng.choice(words) for _ in range(6))
        g.cypher(f"CREATE (:Doc {{id: {i}, body: '{body}'}})")
    vectors(g, "summary", {i: [rng.uniform(-1, 1) for _ in range(8)] for i in range(n)})
    g.build_node_vector_index("Doc", "summary", m=8)
    g.cypher("CALL db.node_text_index.build({type: 'Doc', text_column: 'body'})")
    g.cypher("MATCH (a:Doc), (b:Doc) WHERE b.id = a.id + 1 AND a.id < 50 "
             "CREATE (a)-[:NEXT {why: a.body}]->(b)")
    g.cypher("CALL db.relationship_text_index.build({type: 'NEXT', text_column: 'why'})")
    return g


def answers(g):
    rng = random.Random(9)
    out = []
    for _ in range(5):
        q = [rng.uniform(-1, 1) for _ in range(8)]
        out.append([(r["id"], round(r["score"], 6))
                    for r in g.node_vector_search("summary", q, top_k=7, returning=[])])
    out.append(g.cypher(
        "MATCH (d:Doc) WITH d, text_bm25(d, 'body', 'graph search') AS s WHERE s > 0 "
        "RETURN d.id AS id, s ORDER BY s DESC, id LIMIT 10").to_list())
    out.append(g.cypher("CALL db.node_text_index.list()").to_list())
    out.append(g.cypher("CALL db.relationship_text_index.list()").to_list())
    out.append(g.cypher(
        "MATCH ()-[r:NEXT]->() WITH r, text_bm25(r, 'why', 'vector') AS s WHERE s > 0 "
        "RETURN id(r) AS r, s ORDER BY s DESC, r LIMIT 5").to_list())
    return out


def test_saved_indexes_reload_in_place_and_answer_alike(tmp_path):
    g = indexed_graph()
    first, second = str(tmp_path / "a.tvx"), str(tmp_path / "b.tvx")
    g.save(first)
    g.save(second)
    assert open(first, "rb").read() == open(second, "rb").read()

    loaded = tovlex.load(first)
    assert loaded.has_node_vector_index("Doc", "summary")
    [row] = loaded.cypher("CALL db.node_text_index.list()").to_list()
    assert (row["type"], row["text_column"], row["documents"], row["index_state"]) == \
        ("Doc", "body", 400, "online")
    [rel] = loaded.cypher("CALL db.relationship_text_index.list()").to_list()
    assert (rel["type"], rel["documents"], rel["index_state"]) == ("NEXT", 50, "online")
    assert answers(loaded) == answers(g)
    # The restored index keeps working: a new vector is folded in before a search.
    loaded.add_node_embeddings("Doc", "summary", {0: [1.0] * 8})
    assert loaded.node_vector_search("summary", [1.0] * 8, top_k=1, returning=[])[0]["id"] == 0


def test_a_dropped_index_is_not_saved(tmp_path):
    g = indexed_graph()
    g.drop_node_vector_index("Doc", "summary")
    g.cypher("CALL db.node_text_index.drop({type: 'Doc', text_column: 'body'})")
    g.cypher("CALL db.relationship_text_index.drop({type: 'NEXT', text_column: 'why'})")
    path = str(tmp_path / "g.tvx")
    g.save(path)
    loaded = tovlex.load(path)
    assert not loaded.has_node_vector_index("Doc", "summary")
    assert loaded.cypher("CALL db.node_text_index.list()").to_list() == []
    assert loaded.cypher("CALL db.relationship_text_index.list()").to_list() == []


# ---- the export file -------------------------------------------------------------------------

def test_export_of_node_stores_writes_version_3(tmp_path):
    g = docs([1, 2])
    vectors(g, "summary", {1: [1.0, 2.0], 2: [3.0, 4.0]})
    path = str(tmp_path / "e.tvxe")
    assert g.export_embeddings(path) == {"stores": 1, "embeddings": 2, "relationship_stores": 0,
                                         "relationship_embeddings": 0}
    data = open(path, "rb").read()
    assert data.startswith(TVXE_V3_START)
    # The same stores give the same bytes.
    again = str(tmp_path / "again.tvxe")
    g.export_embeddings(again)
    assert open(again, "rb").read() == data
    # metric and model absent: 00 00 between the dimension and the entries.
    _, payload = payload_of(path)
    assert payload.startswith(b"\x01\x03Doc\x07summary\x02\x00\x00\x02")
    # An entry without a text hash ends with 00.
    assert payload.endswith(b"\x02" + struct.pack("<ff", 3.0, 4.0) + b"\x00")


def test_import_into_a_graph_without_those_ids_installs_nothing(tmp_path):
    src = docs([1, 2])
    vectors(src, "summary", {1: [1.0, 2.0], 2: [3.0, 4.0]})
    path = str(tmp_path / "e.tvxe")
    src.export_embeddings(path)

    dst = docs([7])
    vectors(dst, "summary", {7: [0.5, 0.5, 0.5]})
    counts, seen = caught(lambda: dst.import_embeddings(path))
    assert counts == {"stores": 0, "imported": 0, "skipped": 2, "dropped_stores": 1,
                      "relationship_stores": 0, "relationship_imported": 0,
                      "relationship_skipped": 0, "relationship_dropped_stores": 0}
    assert seen == [
        f"import_embeddings('{path}') into ('Doc', 'summary'): 2 of 2 key(s) name no Doc node and "
        "were skipped (the first: 1).",
        f"import_embeddings('{path}'): imported 0 embeddings, skipped 2 — no node IDs in the "
        "file match the current graph. The file may have been exported from a different graph, "
        "or the node ID/type schema has changed since export."]
    # The store already there stays as it was.
    assert dst.node_embeddings("Doc", "summary") == {7: [0.5, 0.5, 0.5]}


def test_import_replaces_matching_stores_and_reports_dropped_ones(tmp_path):
    src = docs([1, 2, 3])
    vectors(src, "summary", {1: [1.0, 0.0], 2: [0.0, 1.0]}, metric="euclidean")
    src.cypher("CREATE (:Note {id: 1})")
    vectors(src, "text", {1: [1.0]}, node_type="Note")
    path = str(tmp_path / "e.tvxe")
    src.export_embeddings(path)

    dst = docs([1, 3])
    vectors(dst, "summary", {1: [9.0, 9.0, 9.0], 3: [1.0, 1.0, 1.0]})
    counts, seen = caught(lambda: dst.import_embeddings(path))
    assert (counts["stores"], counts["imported"], counts["skipped"], counts["dropped_stores"]) == \
        (1, 1, 2, 1)
    assert seen == [
        f"import_embeddings('{path}') into ('Doc', 'summary'): 1 of 2 key(s) name no Doc node and "
        "were skipped (the first: 2).",
        f"import_embeddings('{path}') into ('Note', 'text'): 1 of 1 key(s) name no Note node and "
        "were skipped (the first: 1).",
        f"import_embeddings('{path}'): 1 embedding store(s) had zero matches and were dropped "
        "(imported=1, skipped=2, stores_kept=1). Some types in the file don't exist in the "
        "current graph, or their node IDs don't match."]
    # Replaced wholesale: dimension and metric from the file, node 3 lost its vector.
    assert dst.node_embeddings("Doc", "summary") == {1: [1.0, 0.0]}
    assert dst.embedding_info("Doc", "summary")["metric"] == "euclidean"


@pytest.mark.parametrize("node_types, stores", [
    ([], []),
    (["Doc"], ["Doc.summary", "Doc.title"]),
    ({"Doc": []}, ["Doc.summary", "Doc.title"]),
    ({"Doc": ["summary"]}, ["Doc.summary"]),
    ({"Note": ["summary"]}, []),
])
def test_export_filters(tmp_path, node_types, stores):
    g = docs([1])
    g.cypher("CREATE (:Note {id: 1})")
    vectors(g, "summary", {1: [1.0]})
    vectors(g, "title", {1: [2.0]})
    vectors(g, "text", {1: [3.0]}, node_type="Note")
    path = str(tmp_path / "e.tvxe")
    counts = g.export_embeddings(path, node_types)
    assert counts["stores"] == len(stores)
    empty = docs([1])
    empty.cypher("CREATE (:Note {id: 1})")
    empty.import_embeddings(path)
    assert [f"{s['node_type']}.{s['text_column']}" for s in empty.list_embeddings()] == stores


def test_export_refuses_other_filter_kinds(tmp_path):
    g = docs([1])
    for bad in [("Doc",), "Doc", 3]:
        with pytest.raises(TypeError) as info:
            g.export_embeddings(str(tmp_path / "e.tvxe"), bad)
        assert str(info.value) == \
            "node_types must be a list of strings or a dict of {str: list[str]}"
    assert not os.path.exists(tmp_path / "e.tvxe")


def test_bad_files_raise_oserror_and_install_nothing(tmp_path):
    src = docs([1, 2])
    vectors(src, "summary", {1: [1.0, 2.0], 2: [3.0, 4.0]}, metric="cosine")
    good = str(tmp_path / "good.tvxe")
    src.export_embeddings(good)
    header, payload = payload_of(good)
    nan = struct.pack("<f", math.nan)
    nan_payload = payload.replace(struct.pack("<f", 4.0), nan)
    assert nan_payload != payload
    short_payload = payload[:-6] + payload[-5:]  # entry 1 loses one float...
    short_payload = short_payload.replace(b"\x02" + struct.pack("<ff", 3.0, 4.0),
                                          b"\x01" + struct.pack("<f", 3.0))
    cases = [
        ("too small", b"TVXE", "File is too small to be a valid .tvxe file."),
        ("bad magic", b"TVXF\x03\x00\x00\x00\x02", "Not a valid .tvxe file (bad magic bytes)."),
        ("newer version", b"TVXE\x09\x00\x00\x00",
         "Embedding file version 9 is newer than supported version 4. Please upgrade tovlex."),
        ("no codec tag", b"TVXE\x03\x00\x00\x00",
         "Embedding file v3 is truncated before its codec tag."),
        ("codec tag", b"TVXE\x03\x00\x00\x00\x01",
         "Invalid .tvxe codec tag: unknown binary codec version 1"),
        ("NaN", header + gzip.compress(nan_payload, mtime=0),
         "Invalid embedding in store 'Doc.summary' at entry 1: vector coordinate 1 must be "
         "finite (got NaN)"),
        ("width", header + gzip.compress(
            payload.replace(struct.pack("<ff", 3.0, 4.0), struct.pack("<ff", 3.0, 4.0)[:4])
            .replace(b"\x02" + struct.pack("<f", 3.0), b"\x01" + struct.pack("<f", 3.0)),
            mtime=0),
         "Invalid embedding in store 'Doc.summary' at entry 1: expected width 2, got 1"),
        ("unknown metric", header + gzip.compress(
            payload.replace(b"\x06cosine", b"\x06Cosine"), mtime=0),
         "Embedding store 'Doc.summary': Unknown distance metric 'Cosine'. Use cosine, "
         "dot_product, euclidean, or poincare."),
        ("truncated member", header + gzip.compress(payload, mtime=0)[:-12],
         "unexpected end of file"),
        ("trailing bytes", header + gzip.compress(payload + b"\x00", mtime=0),
         "Failed to deserialize embedding data: binary deserialization failed: payload has 1 "
         "trailing bytes"),
    ]
    dst = docs([1, 2])
    vectors(dst, "summary", {1: [5.0, 5.0, 5.0]})
    for name, data, message in cases:
        path = str(tmp_path / f"{name}.tvxe")
        with open(path, "wb") as f:
            f.write(data)
        with pytest.raises(OSError) as info:
            dst.import_embeddings(path)
        assert type(info.value) is OSError, name
        assert str(info.value) == message, name
        assert dst.node_embeddings("Doc", "summary") == {1: [5.0, 5.0, 5.0]}, name
    with pytest.raises(OSError):
        dst.import_embeddings(str(tmp_path / "missing.tvxe"))


def test_legacy_versions_are_refused(tmp_path):
    path = str(tmp_path / "old.tvxe")
    with open(path, "wb") as f:
        f.write(b"TVXE\x02\x00\x00\x00\x02")
    with pytest.raises(OSError) as info:
        docs([1]).import_embeddings(path)
    assert str(info.value).startswith(
        ".tvxe embedding file v2 uses the persistence encoding of tovlex releases before 0.14")
    assert "0.13.4" in str(info.value)


def test_export_replaces_the_target_whole(tmp_path):
    path = tmp_path / "e.tvxe"
    path.write_bytes(b"x" * 100000)
    g = docs([1])
    vectors(g, "summary", {1: [1.0]})
    g.export_embeddings(str(path))
    assert path.read_bytes().startswith(TVXE_V3_START)
    assert sorted(os.listdir(tmp_path)) == ["e.tvxe"]


def test_import_is_logged_on_a_durable_graph(tmp_path):
    src = docs([1, 2])
    vectors(src, "summary", {1: [1.0, 2.0], 2: [3.0, 4.0]})
    file = str(tmp_path / "e.tvxe")
    src.export_embeddings(file)
    path = str(tmp_path / "g.tvx")
    g = tovlex.open(path, durable="full")
    g.cypher("CREATE (:Doc {id: 1}), (:Doc {id: 2})")
    g.import_embeddings(file)
    del g
    assert tovlex.open(path).node_embeddings("Doc", "summary") == \
        {1: [1.0, 2.0], 2: [3.0, 4.0]}


# ---- copying between graphs ------------------------------------------------------------------

def test_copy_embeddings_from_follows_ids():
    src = docs([1, 2, 3])
    vectors(src, "summary", {1: [1.0], 2: [2.0], 3: [3.0]})
    dst = docs([3, 2, 9])
    assert dst.copy_embeddings_from(src) == {
        "stores_copied": 1, "vectors_copied": 2, "vectors_skipped": 1,
        "relationship_stores_copied": 0, "relationship_vectors_copied": 0,
        "relationship_vectors_skipped": 0}
    assert dst.node_embeddings("Doc", "summary") == {3: [3.0], 2: [2.0]}
    # Onto itself, through the same handle.
    assert dst.copy_embeddings_from(dst)["vectors_copied"] == 2
    with pytest.raises(TypeError):
        dst.copy_embeddings_from("graph")


def test_copy_leaves_a_store_without_matches_alone():
    src = docs([1])
    vectors(src, "summary", {1: [1.0]})
    dst = docs([5])
    vectors(dst, "summary", {5: [5.0, 5.0]})
    counts = dst.copy_embeddings_from(src)
    assert (counts["stores_copied"], counts["vectors_skipped"]) == (0, 1)
    assert dst.node_embeddings("Doc", "summary") == {5: [5.0, 5.0]}


# ---- diagnostics -----------------------------------------------------------------------------

def test_diagnostics_follow_a_store_from_embeddable_to_orphan():
    g = docs([1, 2, 3], {1: {"summary": "abcd", "other": 7}, 2: {"summary": "ab"}})

    def row():
        [r] = [r for r in g.embedding_diagnostics("Doc") if r["text_column"] == "summary"]
        return r

    assert row() == {
        "entity": "node", "node_type": "Doc", "text_column": "summary",
        "embedding_key": "summary_emb", "nodes_with_property": 2, "nodes_embedded": 0,
        "status": "embeddable", "dimension": None, "metric": None,
        "length_stats": {"mean_length": 3.0, "max_length": 4, "distinct_count": 2,
                         "distinct_ratio": 1.0}}
    vectors(g, "summary", {1: [1.0, 0.0]})
    assert (row()["status"], row()["nodes_embedded"], row()["dimension"], row()["metric"]) == \
        ("embedded", 1, 2, "cosine")
    g.cypher("MATCH (d:Doc) REMOVE d.summary")
    r = row()
    assert (r["status"], r["nodes_with_property"], r["length_stats"]["mean_length"]) == \
        ("store_orphan", 0, 0.0)
    # Integers are not text.
    assert [r["text_column"] for r in g.embedding_diagnostics("Doc")] == ["summary"]


def test_diagnostics_filters():
    g = docs([1], {1: {"summary": "x"}})
    g.cypher("CREATE (:Note {id: 1, body: 'y'})")
    g.cypher("MATCH (a:Doc), (b:Note) CREATE (a)-[:CITES {why: 'because'}]->(b)")
    everything = g.embedding_diagnostics()
    assert [(r["entity"], r.get("node_type") or r.get("relationship_type"), r["text_column"])
            for r in everything] == [("node", "Doc", "summary"), ("node", "Note", "body"),
                                     ("relationship", "CITES", "why")]
    rel = g.embedding_diagnostics(relationship_type="CITES")
    assert [r["entity"] for r in rel] == ["relationship"]
    assert rel[0]["relationships_with_property"] == 1
    assert [r["entity"] for r in g.embedding_diagnostics("Note", relationship_type="CITES")] == \
        ["node", "relationship"]
    with pytest.raises(ValueError, match=r"^Node type 'Nope' does not exist in the graph\. "
                                         r"Did you mean 'Note'\?$"):
        g.embedding_diagnostics("Nope")
    with pytest.raises(ValueError,
                       match="^Relationship type 'NOPE' does not exist in the graph$"):
        g.embedding_diagnostics(relationship_type="NOPE")


# ---- relationship stores in the file ---------------------------------------------------------

def id_bytes(i):
    """The encoded form of node id `i`, read from a one-vector export."""
    g = docs([i])
    vectors(g, "summary", {i: [9.0]})
    path = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"id-{os.getpid()}.tvxe")
    g.export_embeddings(path)
    _, payload = payload_of(path)
    os.remove(path)
    prefix = b"\x01\x03Doc\x07summary\x01\x00\x00\x01"
    assert payload.startswith(prefix)
    return payload[len(prefix):-(1 + 4 + 1)]


def relationship_file(path, entries):
    """A version 4 file with no node store and one store (CITES, note) of 1-wide vectors."""
    body = b"\x00\x01\x05CITES\x04note\x01\x00\x00\x00" + bytes([len(entries)])
    for source, target, x in entries:
        body += (b"\x03Doc" + id_bytes(source) + b"\x03Doc" + id_bytes(target) + b"\x00" +
                 b"\x01" + struct.pack("<f", x) + b"\x00")
    write_file(path, b"TVXE\x04\x00\x00\x00\x02", body)


def test_relationship_vectors_import_by_endpoints(tmp_path):
    file = str(tmp_path / "r.tvxe")
    relationship_file(file, [(1, 2, 0.5), (2, 3, 0.25)])
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Doc {id: 1})-[:CITES]->(:Doc {id: 2})")
    counts, seen = caught(lambda: g.import_embeddings(file))
    assert counts == {"stores": 0, "imported": 0, "skipped": 0, "dropped_stores": 0,
                      "relationship_stores": 1, "relationship_imported": 1,
                      "relationship_skipped": 1, "relationship_dropped_stores": 0}
    assert seen == [
        f"import_embeddings('{file}') into ('CITES', 'note'): 1 of 2 vector(s) name no CITES "
        "relationship of this graph and were skipped (the first: (Doc id=2) to (Doc id=3))."]
    assert g.embedding_info("CITES", "note", entity="relationship")["count"] == 1
    # Exported again, the store comes back as version 4, entry for entry.
    out = str(tmp_path / "again.tvxe")
    assert g.export_embeddings(out) == {"stores": 0, "embeddings": 0, "relationship_stores": 1,
                                        "relationship_embeddings": 1}
    relationship_file(file, [(1, 2, 0.5)])
    assert payload_of(out) == payload_of(file)
    # A node-type filter leaves relationship stores out.
    assert g.export_embeddings(out, [])["relationship_stores"] == 0
    assert open(out, "rb").read()[:9] == b"TVXE\x03\x00\x00\x00\x02"


def test_relationship_vectors_without_counterparts_warn(tmp_path):
    file = str(tmp_path / "r.tvxe")
    relationship_file(file, [(5, 6, 1.0)])
    g = docs([5, 6])
    counts, seen = caught(lambda: g.import_embeddings(file))
    assert (counts["relationship_skipped"], counts["relationship_dropped_stores"]) == (1, 1)
    assert seen == [
        f"import_embeddings('{file}') into ('CITES', 'note'): 1 of 1 vector(s) name no CITES "
        "relationship of this graph and were skipped (the first: (Doc id=5) to (Doc id=6)).",
        f"import_embeddings('{file}'): imported 0 relationship embeddings, skipped 1 — no "
        "relationship in the file connects nodes of this graph by the same type and endpoint "
        "ids."]


def test_parallel_relationships_need_a_key(tmp_path):
    file = str(tmp_path / "r.tvxe")
    relationship_file(file, [(1, 2, 0.5)])
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Doc {id: 1})-[:CITES {k: 1}]->(:Doc {id: 2})")
    assert g.import_embeddings(file)["relationship_imported"] == 1
    g.cypher("MATCH (a:Doc {id: 1}), (b:Doc {id: 2}) CREATE (a)-[:CITES {k: 2}]->(b)")

    out = str(tmp_path / "out.tvxe")
    with pytest.raises(tovlex.ArgumentError) as info:
        g.export_embeddings(out)
    assert str(info.value) == (
        "Relationship embedding store 'CITES.note' cannot be carried: 2 'CITES' relationships "
        "connect (Doc id=1) to (Doc id=2), and relationship_keys names no key for 'CITES'. A "
        "parallel group is carried only under a key property whose value is unique within the "
        "group: pass relationship_keys={'CITES': '<property>'}.")
    assert not os.path.exists(out)
    assert g.export_embeddings(out, relationship_keys={"CITES": "k"})[
        "relationship_embeddings"] == 1

    # The same group in another graph: the vector lands on the member with key 1.
    other = tovlex.KnowledgeGraph()
    other.cypher("CREATE (a:Doc {id: 1}), (b:Doc {id: 2}), (a)-[:CITES {k: 2}]->(b), "
                 "(a)-[:CITES {k: 1}]->(b)")
    with pytest.raises(tovlex.ArgumentError):
        other.copy_embeddings_from(g)
    counts = other.copy_embeddings_from(g, relationship_keys={"CITES": "k"})
    assert (counts["relationship_stores_copied"], counts["relationship_vectors_copied"]) == (1, 1)
    assert other.embedding_info("CITES", "note", entity="relationship")["count"] == 1
    # A file vector without a key value cannot choose between the members; nothing changes.
    with pytest.raises(tovlex.ArgumentError, match="names no key value to choose a member by"):
        g.import_embeddings(file)
    assert g.embedding_info("CITES", "note", entity="relationship")["count"] == 1


def cites(pairs, keyed=False):
    """Docs 1..4 and a CITES relationship per (source, target[, k]), each with a note."""
    g = docs([1, 2, 3, 4])
    for pair in pairs:
        k = f", k: {pair[2]}" if keyed else ""
        g.cypher(f"MATCH (a:Doc {{id: {pair[0]}}}), (b:Doc {{id: {pair[1]}}}) "
                 f"CREATE (a)-[:CITES {{note: 'n'{k}}}]->(b)")
    return g


# Why a vector of the source graph finds no relationship in the copy: its endpoint is gone, its
# endpoints hold no such relationship, or its key names another member.
@pytest.mark.parametrize("road", ["import_embeddings", "copy_embeddings_from"])
@pytest.mark.parametrize("lacking, keyed, first", [
    ("MATCH (n:Doc {id: 4}) DETACH DELETE n", False, "(Doc id=3) to (Doc id=4)"),
    ("MATCH (:Doc {id: 1})-[r:CITES]->(:Doc {id: 2}) DELETE r", False, "(Doc id=1) to (Doc id=2)"),
    ("MATCH (:Doc {id: 2})-[r:CITES]->(:Doc {id: 3}) SET r.k = 9", True,
     "(Doc id=2) to (Doc id=3)"),
], ids=["endpoint", "relationship", "key"])
def test_relationship_vectors_the_graph_lacks_are_named(tmp_path, road, lacking, keyed, first):
    src = cites([(1, 2, 1), (2, 3, 2), (3, 4, 3)], keyed)
    keys = {"CITES": "k"} if keyed else None
    src.set_relationship_embeddings("CITES", "note", {(1, 2): [1.0], (2, 3): [2.0], (3, 4): [3.0]},
                                    relationship_keys=keys)
    dst = cites([(1, 2, 1), (2, 3, 2), (3, 4, 3)], keyed)
    dst.cypher(lacking)
    path = str(tmp_path / "r.tvxe")
    src.export_embeddings(path, relationship_keys=keys)
    call, run = {
        "import_embeddings": (f"import_embeddings('{path}')",
                              lambda: dst.import_embeddings(path, relationship_keys=keys)),
        "copy_embeddings_from": ("copy_embeddings_from(other)",
                                 lambda: dst.copy_embeddings_from(src, relationship_keys=keys)),
    }[road]
    counts, seen = caught(run)
    skipped = counts.get("relationship_skipped", counts.get("relationship_vectors_skipped"))
    assert skipped == 1
    assert seen == [f"{call} into ('CITES', 'note'): 1 of 3 vector(s) name no CITES relationship "
                    f"of this graph and were skipped (the first: {first})."]
    held = {(r["source"], r["target"]) for r in
            dst.relationship_embeddings("CITES", "note", relationship_keys=keys)}
    assert len(held) == 2
