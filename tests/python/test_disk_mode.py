"""A graph converted with enable_disk_mode() answers, changes and copies like its memory twin."""

import glob
import os
import tempfile
import warnings

import pytest

import tovlex

READS = [
    "MATCH (a)-[r]->(b) RETURN count(*) AS c",
    "MATCH (a:P)-[r:K]->(b) RETURN a.id AS a, r.w AS w, b.id AS b ORDER BY a, b, w",
    "MATCH (a:P) RETURN a.id AS id, a.name AS name, a.age AS age ORDER BY id",
    "MATCH (a:P) RETURN a.id AS id, COUNT { (a)--() } AS deg, COUNT { (a)-[:K]->() } AS out "
    "ORDER BY id",
    "MATCH (a:P {id: 3})-[:K*1..3]->(b) RETURN b.id AS b ORDER BY b",
    "MATCH (a:P)<-[:L]-(b) RETURN a.id AS a, count(b) AS n ORDER BY a",
    "MATCH (n) RETURN count(n) AS n",
]


def build():
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 12) AS i CREATE (:P {id: i, name: 'p' + toString(i), age: i})")
    g.cypher("MATCH (a:P), (b:P) WHERE b.id = a.id + 1 CREATE (a)-[:K {w: a.id}]->(b)")
    g.cypher("MATCH (a:P), (b:P) WHERE b.id = a.id + 3 CREATE (a)-[:L]->(b)")
    g.cypher("MATCH (a:P {id: 4}) CREATE (a)-[:K {w: 99}]->(a)")
    return g


def answers(g):
    return [g.cypher(q).to_list() for q in READS]


def to_disk(g):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        g.enable_disk_mode()
    return g


def test_conversion_warns_once_and_keeps_every_answer():
    g = build()
    # Relationships deleted before the conversion must stay deleted, and the numbering gap
    # they leave must not shift properties onto other relationships.
    g.cypher("MATCH (:P {id: 5})-[r:K]->() DELETE r")
    g.cypher("MATCH (:P {id: 9})-[r:L]->() DELETE r")
    # A deleted node leaves a gap in its type's rows: the stores are packed again on the way.
    g.cypher("MATCH (a:P {id: 6}) DETACH DELETE a")
    g.cypher("CREATE (:P {id: 60, name: 'late', age: 60})")
    before = answers(g)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        g.enable_disk_mode()
    assert len(caught) == 1
    assert caught[0].category is UserWarning
    assert str(caught[0].message).startswith(
        "enable_disk_mode() without a path materializes the edge structures into a scratch "
        "directory under")
    assert answers(g) == before


def test_second_conversion_is_refused():
    g = to_disk(build())
    with pytest.raises(ValueError, match="^this graph is already disk-backed — there is nothing to convert. "):
        g.enable_disk_mode()
    with pytest.raises(ValueError, match="^this graph is already disk-backed"):
        g.enable_disk_mode(path=os.path.join(tempfile.gettempdir(), "never_made"))


def test_warning_as_error_leaves_graph_in_memory():
    g = build()
    before = answers(g)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            g.enable_disk_mode()
    # Still convertible: nothing was converted.
    to_disk(g)
    assert answers(g) == before


WRITES = [
    "CREATE (:P {id: 100, name: 'new', age: 1})",
    "MATCH (a:P {id: 100}), (b:P {id: 1}) CREATE (a)-[:K {w: 7}]->(b)",
    "MATCH (a:P {id: 2}) SET a.age = 42, a.name = 'two'",
    "MATCH (a:P {id: 3}) SET a.extra = 'x'",
    "MATCH (:P {id: 1})-[r:K]->() SET r.w = 1000",
    "MATCH (:P {id: 2})-[r:K]->() SET r.tag = 'yes'",
    "MATCH (:P {id: 6})-[r:K]->() DELETE r",
    "MATCH (a:P {id: 7}) DETACH DELETE a",
    "MATCH (a:P {id: 4}) DETACH DELETE a",
    "CREATE (:Q {id: 1})-[:M {x: 1}]->(:Q {id: 2})",
    "MATCH (a:P {id: 8}) REMOVE a.age",
    "MATCH (a:P {id: 100}) DETACH DELETE a",
    "MATCH (a:P {id: 10}), (b:P {id: 11}) CREATE (a)-[:K {w: 5}]->(b)",
]

EXTRA_READS = READS + [
    "MATCH (a:P) RETURN a.id AS id, a.extra AS extra ORDER BY id",
    "MATCH (a:P)-[r:K]->(b) RETURN a.id AS a, r.tag AS tag ORDER BY a, b.id, r.w",
    "MATCH (a:Q)-[r:M]->(b:Q) RETURN a.id AS a, r.x AS x, b.id AS b",
]


def test_writes_answer_like_a_memory_twin():
    memory = build()
    disk = to_disk(build())
    for write in WRITES:
        memory.cypher(write)
        disk.cypher(write)
        got = [disk.cypher(q).to_list() for q in EXTRA_READS]
        want = [memory.cypher(q).to_list() for q in EXTRA_READS]
        assert got == want, write


@pytest.mark.parametrize("failing", [
    # Fails after a node, a relationship and property writes were made.
    "MATCH (a:P {id: 2}) SET a.age = 77 CREATE (a)-[:K {w: 1}]->(:P {id: 500}) "
    "WITH a RETURN 1 / 0",
    "MATCH (a:P {id: 5}) DETACH DELETE a WITH 1 AS x RETURN 1 / 0",
    "MATCH (:P {id: 1})-[r:K]->() SET r.w = -1 WITH r RETURN 1 / 0",
    "UNWIND [1, 2, 0] AS d CREATE (:P {id: 1000 + d}) WITH d RETURN 10 / d",
])
def test_failed_statement_leaves_disk_graph_as_before(failing):
    g = to_disk(build())
    g.cypher("MATCH (a:P {id: 1}), (b:P {id: 9}) CREATE (a)-[:L {z: 1}]->(b)")
    before = [g.cypher(q).to_list() for q in EXTRA_READS]
    with pytest.raises(Exception):
        g.cypher(failing)
    assert [g.cypher(q).to_list() for q in EXTRA_READS] == before


def test_copies_never_see_later_writes():
    g = to_disk(build())
    g.cypher("MATCH (a:P {id: 1}) SET a.age = 5")
    before = answers(g)
    copy = g.copy()
    g.cypher("MATCH (a:P {id: 2}) DETACH DELETE a")
    g.cypher("MATCH (a:P {id: 3}) SET a.age = 300")
    g.cypher("MATCH (:P {id: 8})-[r:K]->() SET r.w = -8")
    g.cypher("CREATE (:P {id: 50})")
    assert answers(copy) == before
    # And the other way round: the copy's writes stay in the copy.
    after = answers(g)
    copy.cypher("MATCH (a:P {id: 9}) DETACH DELETE a")
    copy.cypher("MATCH (:P {id: 10})-[r:K]->() SET r.w = 0")
    assert answers(g) == after


def test_copy_writes_nothing_into_the_source_directory(tmp_path, monkeypatch):
    # A temporary directory of this test's own: tests running beside it make scratch
    # directories too.
    monkeypatch.setenv("TOVLEX_TMPDIR", str(tmp_path))
    g = to_disk(build())
    made = set(glob.glob(os.path.join(tmp_path, "tovlex_disk_*")))
    assert len(made) == 1
    scratch = made.pop()
    assert oct(os.stat(scratch).st_mode & 0o777) == "0o700"

    def listing():
        out = {}
        for root, _, files in os.walk(scratch):
            for f in files:
                p = os.path.join(root, f)
                st = os.stat(p)
                out[p] = (st.st_size, st.st_mtime_ns)
        return out

    # The graph's own first change takes the writer lease and its working directory in it.
    g.cypher("MATCH (a:P {id: 1}) SET a.age = 2")
    assert os.path.isfile(os.path.join(scratch, ".tovlex.lock"))
    assert glob.glob(os.path.join(scratch, ".working-*", "seg_000"))
    snapshot = listing()
    copy = g.copy()
    for write in WRITES:
        copy.cypher(write)
    assert listing() == snapshot
    # The copy writes into a private directory of its own.
    made = set(glob.glob(os.path.join(tmp_path, "tovlex_copy_*")))
    assert len(made) == 1
    own = made.pop()
    assert oct(os.stat(own).st_mode & 0o777) == "0o700"
    assert os.path.isfile(os.path.join(own, ".tovlex.lock"))
    del copy
    del g
    import gc
    gc.collect()
    assert not os.path.exists(scratch)
    assert not os.path.exists(own)


def test_transactions_and_frozen_snapshots_on_a_disk_graph():
    g = to_disk(build())
    frozen = g.freeze()
    seen = answers(frozen)
    tx = g.begin()
    tx.cypher("MATCH (a:P {id: 2}) DETACH DELETE a")
    tx.cypher("MATCH (:P {id: 8})-[r:K]->() SET r.w = 0")
    assert answers(g) == seen  # nothing published before the commit
    tx.commit()
    after = answers(g)
    assert after != seen
    assert answers(frozen) == seen
    dropped = g.begin()
    dropped.cypher("CREATE (:P {id: 77})")
    dropped.rollback()
    assert answers(g) == after


def test_failed_conversion_raises_and_keeps_the_graph_in_memory(tmp_path, monkeypatch):
    g = build()
    before = answers(g)
    not_a_dir = tmp_path / "file"
    not_a_dir.write_text("x")
    monkeypatch.setenv("TOVLEX_TMPDIR", str(not_a_dir))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(RuntimeError, match="^Failed to create DiskGraph: "):
            g.enable_disk_mode()
    assert answers(g) == before
    g.cypher("CREATE (:P {id: 70})")
    monkeypatch.setenv("TOVLEX_TMPDIR", str(tmp_path))
    before = answers(g)
    to_disk(g)
    assert answers(g) == before
