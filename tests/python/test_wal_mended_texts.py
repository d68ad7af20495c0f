"""Recovery of a write-ahead log whose whole frames hold text that is not UTF-8.

An earlier release could log such text. A frame whose checksum holds was written whole, so
recovery replays it with U+FFFD in place of the bad bytes, names the cells in a warning, and
replays every later commit too; a frame whose checksum fails still ends the replay as before.
Every open runs in a child process: a fault in recovery must not take the test run down.
"""
import json
import subprocess
import sys
import textwrap
import zlib

import pytest

import tovlex

MARK = b"zqzqMARK"

# The frames of a log: the header (magic, version 10, the checkpoint it extends), then per frame
# its payload length and the zlib CRC-32 of the payload, both 32-bit little-endian.
HEADER = b"TWAL\x0a"
HEADER_BYTES = 21


def frames_of(log):
    out, at = [], HEADER_BYTES
    while at + 8 <= len(log):
        n = int.from_bytes(log[at:at + 4], "little")
        if n == 0 or at + 8 + n > len(log):
            break
        out.append((at, n))
        at += 8 + n
    return out


def spoil_text(log_path, keep_checksum=True):
    """Turns the first byte of MARK in the log into 0xFF, a byte UTF-8 never holds, and (unless
    told not to) writes the frame's checksum again the way the writer computes it. Returns the
    index of the frame it changed."""
    log = bytearray(open(log_path, "rb").read())
    assert log.startswith(HEADER)
    for index, (at, n) in enumerate(frames_of(log)):
        payload = log[at + 8:at + 8 + n]
        found = payload.find(MARK)
        if found < 0:
            continue
        payload[found] = 0xFF
        log[at + 8:at + 8 + n] = payload
        if keep_checksum:
            log[at + 4:at + 8] = zlib.crc32(bytes(payload)).to_bytes(4, "little")
        open(log_path, "wb").write(bytes(log))
        return index
    raise AssertionError("the marked text is in no frame")


REOPEN = textwrap.dedent("""
    import json, sys, warnings, tovlex
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            g = tovlex.open(sys.argv[1], **({"storage": sys.argv[2]} if sys.argv[2:] else {}))
        except Exception as e:
            print(json.dumps({"error": f"{type(e).__name__}: {e}"}))
            sys.exit(0)
    def rows(q):
        return [list(r.values()) for r in g.cypher(q).to_list()]
    print(json.dumps({
        "ids": sorted(r[0] for r in rows("MATCH (n:N) RETURN n.id")),
        "texts": sorted(r[0] for r in rows("MATCH (n:N) WHERE n.note IS NOT NULL RETURN n.note")),
        "rel_texts": rows("MATCH (:N)-[r:R]->(:N) RETURN r.note"),
        "warnings": [str(w.message) for w in caught],
    }))
""")


def reopen(path, storage=None):
    run = subprocess.run([sys.executable, "-c", REOPEN, path] + ([storage] if storage else []),
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.strip().splitlines()[-1]), run.stderr


LATER = [10, 11, 12]


def write_log(path, marked_statement, later=LATER):
    """A never-saved durable graph: a commit before, the marked commit, the `later` ones."""
    g = tovlex.open(path, durable="full")
    g.cypher("CREATE (:N {id: 0, note: 'first'})")
    g.cypher(marked_statement)
    for i in later:
        g.cypher(f"CREATE (:N {{id: {i}}})")
    del g


MENDED = "\ufffdqzqMARK"


@pytest.mark.parametrize("statement, found, named", [
    # A node property.
    ("CREATE (:N {id: 1, note: 'zqzqMARK'})",
     {"texts": sorted(["first", MENDED]), "rel_texts": []},
     "N.note: 1 text saved with bytes that are not UTF-8 now reads with U+FFFD"),
    # A relationship property, with the relationship named by its ends.
    ("CREATE (:N {id: 1})-[:R {note: 'zqzqMARK'}]->(:N {id: 2})",
     {"texts": ["first"], "rel_texts": [[MENDED]]},
     "R.note: 1 text saved with bytes that are not UTF-8 now reads with U+FFFD"),
], ids=["node_property", "relationship_property"])
@pytest.mark.parametrize("later", [LATER, []], ids=["commits_after", "last_commit"])
@pytest.mark.parametrize("storage", [None, "mapped"], ids=["memory", "mapped"])
def test_a_whole_frame_with_text_not_utf8_replays_mended_with_every_later_commit(
        tmp_path, statement, found, named, later, storage):
    path = str(tmp_path / "g.tvx")
    write_log(path, statement, later)
    assert spoil_text(path + "-wal") == 1
    seen, stderr = reopen(path, storage)
    assert "error" not in seen, seen
    ids = ([0, 1, 2] if found["rel_texts"] else [0, 1]) + later
    assert seen["ids"] == ids
    assert seen["texts"] == found["texts"]
    assert seen["rel_texts"] == found["rel_texts"]
    assert "torn/corrupt" not in stderr
    mended = [w for w in seen["warnings"] if "not UTF-8" in w]
    assert len(mended) == 1, seen["warnings"]
    assert mended[0].startswith(named)
    if found["rel_texts"]:
        assert "(:N {id: 1})-[:R]->(:N {id: 2})" in mended[0]
    else:
        assert "in the node 1." in mended[0]
    # The mended commit stays in the log and replays the same way on the next open.
    again, _ = reopen(path, storage)
    assert again["ids"] == ids and again["texts"] == found["texts"]


def test_the_warning_is_given_once_per_open_and_not_for_commits_a_save_holds(tmp_path):
    path = str(tmp_path / "g.tvx")
    write_log(path, "CREATE (:N {id: 1, note: 'zqzqMARK'})")
    spoil_text(path + "-wal")
    script = textwrap.dedent("""
        import sys, warnings, tovlex
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            g = tovlex.open(sys.argv[1])
            g.save()
        print(sum("not UTF-8" in str(w.message) for w in caught))
    """)
    run = subprocess.run([sys.executable, "-c", script, path], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "1"
    seen, _ = reopen(path)
    assert seen["ids"] == [0, 1, 10, 11, 12]
    assert MENDED in seen["texts"]
    assert not [w for w in seen["warnings"] if "not UTF-8" in w]


@pytest.mark.parametrize("last", [False, True], ids=["mid_log", "last_frame"])
def test_a_frame_whose_checksum_fails_still_ends_the_replay(tmp_path, last):
    path = str(tmp_path / "g.tvx")
    g = tovlex.open(path, durable="full")
    g.cypher("CREATE (:N {id: 0, note: 'first'})")
    if last:
        g.cypher("CREATE (:N {id: 1, note: 'zqzqMARK'})")
    else:
        g.cypher("CREATE (:N {id: 1, note: 'zqzqMARK'})")
        g.cypher("CREATE (:N {id: 10})")
    del g
    spoil_text(path + "-wal", keep_checksum=False)
    seen, stderr = reopen(path)
    if last:
        # A torn tail: the commits before it are recovered, the frame is dropped.
        assert seen["ids"] == [0]
        assert "WAL recovery stopped at a torn/corrupt frame" in stderr
    else:
        # Damage with a whole frame after it is refused, and nothing is changed.
        assert "WAL corruption at byte offset" in seen["error"]
        assert "refusing to append or truncate non-tail damage" in seen["error"]
    assert not [w for w in seen.get("warnings", []) if "not UTF-8" in w]
