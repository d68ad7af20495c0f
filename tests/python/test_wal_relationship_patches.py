"""Durable graphs: a relationship property change logs the group's vectors as a patch checked by
digests, and relationship vector index builds and drops are logged; both survive a crash (the
graph file and sidecar copied aside while the handle is alive, then reopened)."""
import shutil
import zlib

import pytest

import tovlex

KEYS = {"CITES": "n"}
EXPECTED = {(1, 2, 1): [1.0, 0.0], (1, 2, 2): [0.0, 1.0], (2, 3): [0.5, 0.5]}


def crash_copy(tmp_path, path):
    copy = str(tmp_path / "crashed.tvx")
    shutil.copyfile(path, copy)
    shutil.copyfile(path + "-wal", copy + "-wal")
    return copy


def vectors(g):
    return {a: g.relationship_embedding("CITES", "note", a, relationship_keys=KEYS)
            for a in EXPECTED}


def weights(g):
    return g.cypher("MATCH (:Doc)-[r:CITES]->(:Doc) RETURN r.n AS n, r.w AS w "
                    "ORDER BY n").to_list()


def durable_cites(path, save_vectors=True):
    """1 -> 2 twice (keyed by n), 2 -> 3 once, with 2-wide vectors; saved."""
    g = tovlex.open(path)
    g.cypher("CREATE (a:Doc {id: 1}), (b:Doc {id: 2}), (c:Doc {id: 3}),"
             " (a)-[:CITES {note: 'p', n: 1}]->(b), (a)-[:CITES {note: 'q', n: 2}]->(b),"
             " (b)-[:CITES {note: 'r', n: 3}]->(c)")

    def write():
        g.set_relationship_embeddings("CITES", "note", EXPECTED, relationship_keys=KEYS)

    if save_vectors:
        write()
    g.save()
    if not save_vectors:
        write()
    return g


@pytest.mark.parametrize("save_vectors", [True, False])
def test_a_property_change_keeps_the_group_vectors_after_a_crash(tmp_path, save_vectors):
    # The vectors come from the saved file, or from the full state logged in the same window.
    path = str(tmp_path / "g.tvx")
    g = durable_cites(path, save_vectors)
    g.cypher("MATCH (:Doc {id: 1})-[r:CITES {n: 2}]->() SET r.w = 5")
    g.cypher("MATCH (:Doc {id: 2})-[r:CITES]->() SET r.w = 7")
    live = weights(g)
    recovered = tovlex.open(crash_copy(tmp_path, path))
    assert weights(recovered) == live == [{"n": 1, "w": None}, {"n": 2, "w": 5},
                                          {"n": 3, "w": 7}]
    assert vectors(recovered) == EXPECTED


def _tamper_patch_digest(sidecar, offsets):
    """Flips one byte of the first patch record's base (offset 0) and/or result (offset 32)
    digest, keeping its frame's checksum right; returns the new sidecar bytes."""
    log = bytearray(open(sidecar, "rb").read())
    # The digests sit right before the two store lists, each ["note"].
    stores = bytes([1, 4]) + b"note" + bytes([1, 4]) + b"note"
    at = 21  # after the header: magic, version, the checkpoint it extends
    while at < len(log):
        n = int.from_bytes(log[at:at + 4], "little")
        payload = bytearray(log[at + 8:at + 8 + n])
        found = payload.find(stores)
        if found >= 64:
            for offset in offsets:
                payload[found - 64 + offset] ^= 0xFF
            log[at + 4:at + 8] = zlib.crc32(payload).to_bytes(4, "little")
            log[at + 8:at + 8 + n] = payload
            open(sidecar, "wb").write(log)
            return bytes(log)
        at += 8 + n
    raise AssertionError("no patch record in the sidecar")


# A patch whose result digest the group already shows is skipped, so the base is only checked
# once the result differs too.
@pytest.mark.parametrize("offsets, message", [
    ((0, 32), "relationship embedding patch base digest mismatch for 'CITES'"),
    ((32,), "relationship embedding patch result digest mismatch for 'CITES'"),
])
def test_a_patch_that_does_not_fit_its_group_refuses_the_open(tmp_path, offsets, message):
    path = str(tmp_path / "g.tvx")
    g = durable_cites(path)
    g.cypher("MATCH (:Doc {id: 1})-[r:CITES {n: 1}]->() SET r.w = 5")
    copy = crash_copy(tmp_path, path)
    del g
    log = _tamper_patch_digest(copy + "-wal", offsets)
    before = open(copy, "rb").read()
    with pytest.raises(RuntimeError, match=message):
        tovlex.open(copy)
    assert open(copy + "-wal", "rb").read() == log
    assert open(copy, "rb").read() == before


@pytest.mark.parametrize("steps, indexed", [
    (["build"], True),
    (["build", "drop"], False),
    (["build", "drop index"], False),
    (["build", "drop", "build"], True),
])
def test_relationship_vector_index_builds_and_drops_survive_a_crash(tmp_path, steps, indexed):
    path = str(tmp_path / "g.tvx")
    g = durable_cites(path, save_vectors=False)
    for step in steps:
        if step == "build":
            g.build_relationship_vector_index("CITES", "note", m=4)
        elif step == "drop":
            assert g.drop_relationship_vector_index("CITES", "note")
        else:
            g.cypher("DROP INDEX `relationship:CITES.note`")
    assert g.has_relationship_vector_index("CITES", "note") is indexed
    recovered = tovlex.open(crash_copy(tmp_path, path))
    assert recovered.has_relationship_vector_index("CITES", "note") is indexed
    assert vectors(recovered) == EXPECTED
    query = [1.0, 0.0]
    assert (recovered.relationship_vector_search("note", query, top_k=3)
            == g.relationship_vector_search("note", query, top_k=3))


def test_a_saved_index_dropped_after_the_save_stays_dropped(tmp_path):
    path = str(tmp_path / "g.tvx")
    g = durable_cites(path, save_vectors=False)
    g.build_relationship_vector_index("CITES", "note")
    g.save()
    assert g.drop_relationship_vector_index("CITES", "note")
    assert not g.has_relationship_vector_index("CITES", "note")
    recovered = tovlex.open(crash_copy(tmp_path, path))
    assert not recovered.has_relationship_vector_index("CITES", "note")
    assert vectors(recovered) == EXPECTED


def test_an_index_whose_store_is_removed_later_goes_with_it(tmp_path):
    path = str(tmp_path / "g.tvx")
    g = durable_cites(path, save_vectors=False)
    g.build_relationship_vector_index("CITES", "note")
    g.remove_relationship_embeddings("CITES", "note")
    recovered = tovlex.open(crash_copy(tmp_path, path))
    assert recovered.relationship_embedding_dim("CITES", "note") is None
