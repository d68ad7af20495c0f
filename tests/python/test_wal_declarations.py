"""Durable graphs: declarations, settings, series and vectors made after the last save survive a
crash (the sidecar is copied aside while the handle is alive, then reopened)."""
import shutil
import zlib

import pytest

import tovlex


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "g.tvx")


def crash_copy(tmp_path, path, name="crashed.tvx"):
    """The graph file and sidecar as a crash right now would leave them."""
    copy = str(tmp_path / name)
    shutil.copyfile(path, copy)
    shutil.copyfile(path + "-wal", copy + "-wal")
    return copy


def index_names(g):
    return sorted(r["name"] for r in g.cypher("SHOW INDEXES").to_list())


def constraint_names(g):
    return sorted(r["name"] for r in g.cypher("SHOW CONSTRAINTS").to_list())


def test_schema_declarations_and_settings_made_after_the_save_come_back(tmp_path, path):
    g = tovlex.open(path)
    g.cypher("CREATE (:Person {id: 1, email: 'a@x'}), (:Animal {id: 10}), (:Cat {id: 11})")
    g.save()
    expected_indexes = index_names(g)
    g.cypher("CREATE INDEX FOR (n:Person) ON (n.email)")
    g.cypher("CREATE CONSTRAINT person_email FOR (n:Person) REQUIRE n.email IS UNIQUE")
    # Made and withdrawn inside the window: nothing of it comes back.
    g.cypher("CREATE INDEX FOR (n:Animal) ON (n.name)")
    g.cypher("DROP INDEX `Animal.name`")
    g.set_parent_type("Cat", "Animal")
    g.set_schema_version(7)
    g.set_spatial("Person", location=("lat", "lon"))
    g.set_timeseries("Person", resolution="month", channels=["steps"])
    g.cypher("CREATE (:Person {id: 2, email: 'b@x'})")
    live_indexes, live_constraints = index_names(g), constraint_names(g)
    assert live_indexes != expected_indexes
    copy = crash_copy(tmp_path, path)

    r = tovlex.open(copy)
    assert index_names(r) == live_indexes
    assert constraint_names(r) == live_constraints
    assert r.schema_version == 7
    assert r.cypher("MATCH (n:Animal) RETURN count(n) AS c").to_list() == [{"c": 2}]
    assert r.spatial("Person") == {"location": ("lat", "lon")}
    assert r.timeseries_config("Person") == {"resolution": "month", "channels": ["steps"]}
    assert r.cypher("MATCH (n:Person) RETURN n.id AS i ORDER BY i").to_list() == [
        {"i": 1}, {"i": 2}]
    # The replayed constraint is enforced.
    with pytest.raises(Exception, match="b@x"):
        r.cypher("CREATE (:Person {id: 3, email: 'b@x'})")


def test_a_dropped_constraint_stays_dropped_after_a_crash(tmp_path, path):
    g = tovlex.open(path)
    g.cypher("CREATE (:P {id: 1, k: 1})")
    g.cypher("CREATE CONSTRAINT pk FOR (n:P) REQUIRE n.k IS UNIQUE")
    g.save()
    g.cypher("DROP CONSTRAINT pk")
    g.cypher("CREATE (:P {id: 2, k: 1})")
    r = tovlex.open(crash_copy(tmp_path, path))
    assert constraint_names(r) == []
    assert r.cypher("MATCH (n:P) RETURN count(n) AS c").to_list() == [{"c": 2}]


def test_a_node_time_series_set_after_the_save_comes_back(tmp_path, path):
    g = tovlex.open(path)
    g.cypher("CREATE (:S {id: 1}), (:S {id: 2})")
    g.save()
    g.set_time_index(1, ["2024-01-01", "2024-01-02"])
    g.add_ts_channel(1, "rain", [1.0, 2.5])
    g.set_time_index(2, ["2024-03-01"])
    g.cypher("MATCH (n:S {id: 2}) DETACH DELETE n")
    r = tovlex.open(crash_copy(tmp_path, path))
    assert r.time_index(1) == g.time_index(1)
    assert r.cypher("MATCH (n:S) RETURN n.id AS i").to_list() == [{"i": 1}]


def _frame(lsn, record):
    payload = bytes([lsn, 1]) + record
    return (len(payload).to_bytes(4, "little") + zlib.crc32(payload).to_bytes(4, "little")
            + payload)


def _text(s):
    b = s.encode()
    return bytes([len(b)]) + b


@pytest.mark.parametrize("kind, name, record", [
    (9, "SetOntology", _text('{"version": -1}')),
    (11, "SetSpatialConfig", _text("N") + _text('{"location": ["lat"]}')),
    (15, "SetTimeseriesConfig", _text("N") + _text("{} x")),
])
def test_a_settings_payload_that_does_not_decode_refuses_the_open(path, kind, name, record):
    g = tovlex.open(path)
    g.cypher("CREATE (:N {id: 1})")
    g.save()
    g.cypher("CREATE (:N {id: 2})")
    del g
    before = open(path, "rb").read()
    log = open(path + "-wal", "rb").read() + _frame(60, bytes([kind]) + record)
    open(path + "-wal", "wb").write(log)
    with pytest.raises(RuntimeError) as info:
        tovlex.open(path)
    assert str(info.value).startswith(
        f"WAL frame 60 holds a {name} record whose payload does not decode")
    assert open(path + "-wal", "rb").read() == log
    assert open(path, "rb").read() == before


def _rewrite_in_first_frame(copy, marker, tail):
    """Replaces the last bytes of `marker` in the sidecar's first frame with `tail`, keeping the
    frame's checksum right; returns the new sidecar bytes."""
    log = bytearray(open(copy + "-wal", "rb").read())
    frames_start = 21  # after the header: magic, version, the checkpoint it extends
    n = int.from_bytes(log[frames_start:frames_start + 4], "little")
    payload = bytearray(log[frames_start + 8:frames_start + 8 + n])
    at = payload.find(marker)
    assert at >= 0
    end = at + len(marker)
    payload[end - len(tail):end] = tail
    log[frames_start + 4:frames_start + 8] = zlib.crc32(payload).to_bytes(4, "little")
    log[frames_start + 8:frames_start + 8 + n] = payload
    open(copy + "-wal", "wb").write(log)
    return bytes(log)


@pytest.mark.parametrize("setup, change, marker, tail, message", [
    # The logged value 3 rewritten into a second k = 1.
    (["CREATE (:P {id: 1, k: 1}), (:P {id: 2, k: 2})",
      "CREATE CONSTRAINT FOR (n:P) REQUIRE n.k IS UNIQUE"],
     "MATCH (n:P {id: 2}) SET n.k = 3", _text("k") + bytes([1, 6]), bytes([2]),
     r"WAL replay introduces a UNIQUE/NODE KEY violation on P\(k\): \[1\]"),
    # A relationship's logged Int64 4 rewritten into Boolean true.
    (["CREATE (:P {id: 1})-[:R {w: 3}]->(:P {id: 2})",
      "CREATE CONSTRAINT FOR ()-[r:R]-() REQUIRE r.w IS :: INTEGER"],
     "MATCH ()-[r:R]->() SET r.w = 4", _text("w") + bytes([1, 8]), bytes([4, 1]),
     r"WAL replay introduces a Typed\(INTEGER\) constraint violation on R\.w at "
     r"relationship \d+"),
])
def test_replayed_rows_that_break_a_declared_constraint_refuse_the_open(
        tmp_path, path, setup, change, marker, tail, message):
    g = tovlex.open(path)
    for statement in setup:
        g.cypher(statement)
    g.save()
    g.cypher(change)
    copy = crash_copy(tmp_path, path)
    del g
    log = _rewrite_in_first_frame(copy, marker, tail)
    before = open(copy, "rb").read()
    with pytest.raises(RuntimeError, match=message):
        tovlex.open(copy)
    assert open(copy + "-wal", "rb").read() == log
    assert open(copy, "rb").read() == before


def test_node_vectors_added_after_the_save_keep_the_saved_ones(tmp_path, path):
    g = tovlex.open(path)
    g.cypher("UNWIND range(1, 5) AS i CREATE (:Doc {id: i, s: 't', gone: 't', fresh: 't'})")
    g.set_node_embeddings("Doc", "s", {1: [1.0, 0.0], 2: [0.0, 1.0], 3: [0.6, 0.8]})
    g.set_node_embeddings("Doc", "gone", {1: [1.0]})
    g.save()
    g.add_node_embeddings("Doc", "s", {4: [0.8, 0.6], 2: [0.5, 0.5]})
    g.remove_node_embeddings("Doc", "gone")
    g.set_node_embeddings("Doc", "fresh", {5: [2.0, 0.0, 1.0]})
    g.build_node_vector_index("Doc", "s")
    live = g.node_embeddings("Doc", "s")
    r = tovlex.open(crash_copy(tmp_path, path))
    assert r.node_embeddings("Doc", "s") == live
    assert sorted(live) == [1, 2, 3, 4]
    assert r.node_embedding("Doc", "fresh", 5) == g.node_embedding("Doc", "fresh", 5)
    with pytest.raises(ValueError):
        r.node_embeddings("Doc", "gone")
    assert r.has_node_vector_index("Doc", "s")


def test_a_replaced_store_drops_the_saved_vectors(tmp_path, path):
    g = tovlex.open(path)
    g.cypher("UNWIND range(1, 3) AS i CREATE (:Doc {id: i, s: 't'})")
    g.set_node_embeddings("Doc", "s", {1: [1.0, 0.0], 2: [0.0, 1.0]})
    g.save()
    g.set_node_embeddings("Doc", "s", {3: [0.5, 0.5, 0.5]})
    r = tovlex.open(crash_copy(tmp_path, path))
    assert r.node_embeddings("Doc", "s") == g.node_embeddings("Doc", "s")
    assert sorted(r.node_embeddings("Doc", "s")) == [3]


def test_loaded_vector_columns_and_a_dropped_vector_index_survive_a_crash(tmp_path, path):
    pd = pytest.importorskip("pandas")
    g = tovlex.open(path)
    g.add_nodes(pd.DataFrame({"id": [1, 2], "vec": [[1.0, 0.0], [0.0, 1.0]]}), "Doc", "id",
                column_types={"vec": "Embedding"})
    g.save()
    g.add_nodes(pd.DataFrame({"id": [3], "vec": [[0.5, 0.5]]}), "Doc", "id",
                column_types={"vec": "Embedding"})
    # Built and dropped inside the window: the drop is what recovery keeps.
    g.build_node_vector_index("Doc", "vec")
    g.cypher("DROP INDEX `Doc.vec`")
    assert not g.has_node_vector_index("Doc", "vec")
    r = tovlex.open(crash_copy(tmp_path, path))
    assert r.node_embeddings("Doc", "vec") == g.node_embeddings("Doc", "vec")
    assert sorted(r.node_embeddings("Doc", "vec")) == [1, 2, 3]
    assert not r.has_node_vector_index("Doc", "vec")


def test_relationship_vectors_come_back_on_the_rebuilt_relationships(tmp_path, path):
    from test_embedding_files import payload_of, relationship_file

    vectors = str(tmp_path / "r.tvxe")
    relationship_file(vectors, [(1, 2, 0.5), (2, 3, 0.25)])
    g = tovlex.open(path)
    g.cypher("CREATE (a:Doc {id: 1})-[:CITES]->(b:Doc {id: 2})-[:CITES]->(:Doc {id: 3})")
    g.save()
    g.import_embeddings(vectors)
    # Deleted and created again: the new relationship has no vector; 2 -> 3 keeps its own.
    g.cypher("MATCH (:Doc {id: 1})-[r:CITES]->() DELETE r")
    g.cypher("MATCH (a:Doc {id: 1}), (b:Doc {id: 2}) CREATE (a)-[:CITES]->(b)")
    expected = str(tmp_path / "expected.tvxe")
    g.export_embeddings(expected)
    copy = crash_copy(tmp_path, path)
    del g
    recovered = tovlex.open(copy)
    assert recovered.embedding_info("CITES", "note", entity="relationship")["count"] == 1
    out = str(tmp_path / "out.tvxe")
    recovered.export_embeddings(out)
    assert payload_of(out) == payload_of(expected)
    relationship_file(vectors, [(2, 3, 0.25)])
    assert payload_of(out) == payload_of(vectors)
    assert recovered.cypher("MATCH ()-[r:CITES]->() RETURN count(r) AS n").to_list() == [{"n": 2}]
