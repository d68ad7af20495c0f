"""A checkpoint's identity comes from what it holds.

A saved file names its checkpoint by an identity derived from its own head (every section's size
and digest) and the identity of the checkpoint its state was written on. The same graph built
twice is the same bytes; a file loaded and saved unchanged is the same bytes again; anything
else (a write, a subset) is another checkpoint, and a log begun over one is never replayed over
another.
"""
import glob
import json
import os
import subprocess
import sys
import textwrap
import warnings

import pytest

import tovlex

BUILD = [
    "UNWIND range(1, 50) AS i CREATE (:P {id: i, name: 'p' + toString(i), w: i * 0.5})",
    "MATCH (a:P), (b:P) WHERE b.id = a.id + 1 CREATE (a)-[:NEXT {d: a.id}]->(b)",
]


def build_in(storage):
    g = tovlex.KnowledgeGraph(storage=storage)
    for statement in BUILD:
        g.cypher(statement)
    return g


def build():
    return build_in("memory")


def head_of(data):
    """The metadata head of a saved graph's bytes."""
    length = int.from_bytes(data[9:13], "little")
    return json.loads(data[13:13 + length])


def head_at(path):
    return head_of(open(path, "rb").read())


def with_head(data, change):
    """The bytes of a saved graph with its head rewritten by `change`."""
    length = int.from_bytes(data[9:13], "little")
    head = json.loads(data[13:13 + length])
    change(head)
    text = json.dumps(head, separators=(",", ":"), sort_keys=True).encode()
    return data[:9] + len(text).to_bytes(4, "little") + text + data[13 + length:]


def test_two_builds_of_one_graph_are_the_same_bytes(tmp_path):
    first, second = build(), build()
    assert first.to_bytes() == second.to_bytes()
    first.save(str(tmp_path / "a.tvx"))
    second.save(str(tmp_path / "b.tvx"))
    saved = open(tmp_path / "a.tvx", "rb").read()
    assert saved == open(tmp_path / "b.tvx", "rb").read()
    assert saved == first.to_bytes()
    assert len(head_of(saved)["checkpoint_id"]) == 32
    # Loaded and saved again unchanged, it is still that checkpoint.
    again = tovlex.load(str(tmp_path / "a.tvx"))
    again.save(str(tmp_path / "c.tvx"))
    assert open(tmp_path / "c.tvx", "rb").read() == saved
    assert tovlex.load(str(tmp_path / "a.tvx")).to_bytes() == saved
    # A mapped graph's head records its storage: the same state written under another head is
    # named by that head, on the same parent, and the state holds both checkpoints.
    mapped = tovlex.load(str(tmp_path / "a.tvx"), storage="mapped")
    mapped.save(str(tmp_path / "m.tvx"))
    head = head_at(tmp_path / "m.tvx")
    assert head["storage_mode"] == "mapped"
    assert head["checkpoint_id"] != head_of(saved)["checkpoint_id"]
    assert "checkpoint_parent" not in head
    assert open(tmp_path / "m.tvx", "rb").read() == build_in("mapped").to_bytes()
    mapped.save(str(tmp_path / "a.tvx"))
    mapped.save(str(tmp_path / "m.tvx"))


def test_other_content_is_another_checkpoint_written_on_its_parent(tmp_path):
    path = str(tmp_path / "g.tvx")
    build().save(path)
    base = head_at(path)
    assert "checkpoint_parent" not in base
    changes = {
        "a property": "MATCH (n:P {id: 3}) SET n.w = 99.0",
        "a node": "CREATE (:P {id: 51})",
        "a relationship": "MATCH (a:P {id: 1}), (b:P {id: 3}) CREATE (a)-[:NEXT]->(b)",
        "a removal": "MATCH (n:P {id: 50}) DETACH DELETE n",
        "a label": "MATCH (n:P {id: 2}) SET n:Q",
    }
    seen = {base["checkpoint_id"]}
    for what, statement in changes.items():
        g = tovlex.load(path)
        g.cypher(statement)
        g.save(str(tmp_path / "changed.tvx"))
        head = head_at(tmp_path / "changed.tvx")
        assert head["checkpoint_id"] not in seen, what
        assert head.get("checkpoint_parent") == base["checkpoint_id"], what
        seen.add(head["checkpoint_id"])
    # The same write on the same checkpoint is the same checkpoint, whoever makes it.
    twice = []
    for _ in range(2):
        g = tovlex.load(path)
        g.cypher(changes["a node"])
        twice.append(g.to_bytes())
    assert twice[0] == twice[1]


def test_a_write_and_its_undoing_is_another_checkpoint_than_before_it(tmp_path):
    path = str(tmp_path / "g.tvx")
    build().save(path)
    g = tovlex.open(path, durable="off")
    before = head_at(path)["checkpoint_id"]
    g.cypher("CREATE (:P {id: 51})")
    g.save()
    middle = head_at(path)["checkpoint_id"]
    g.cypher("MATCH (n:P {id: 51}) DELETE n")
    g.save()
    after = head_at(path)
    assert len({before, middle, after["checkpoint_id"]}) == 3
    assert after["checkpoint_parent"] == middle


def peek_bytes(g):
    g.to_bytes()


def peek_copy(g):
    g.copy().to_bytes()


def peek_selection(g):
    g.select("P").to_bytes()


# Reads of a state's bytes before its save: none of them is a checkpoint the file names.
PEEKS = {"to_bytes()": peek_bytes, "copy().to_bytes()": peek_copy,
         "select().to_bytes()": peek_selection}


@pytest.mark.parametrize("peek", PEEKS)
@pytest.mark.parametrize("road", ["durable", "durable mapped", "loaded"])
def test_bytes_read_before_a_save_leave_the_saved_bytes_as_they_are(tmp_path, road, peek):
    # A durable handle stamps its file at the save, so bytes read before it hold another head;
    # the file is still named by its own, the same bytes whether they were read or not.
    def saved(name, peeked):
        path = str(tmp_path / name)
        if road == "loaded":
            build().save(path)
            g = tovlex.load(path)
            g.cypher("CREATE (:P {id: 51})")
        else:
            g = tovlex.open(path, durable="full",
                            storage="mapped" if road == "durable mapped" else None)
            for statement in BUILD:
                g.cypher(statement)
        if peeked:
            PEEKS[peek](g)
        g.save(path)
        return g, path

    _, plain = saved("plain.tvx", False)
    g, path = saved("peeked.tvx", True)
    assert open(path, "rb").read() == open(plain, "rb").read()
    if road == "loaded":
        return
    # The log goes on over the checkpoint the file names: a commit after the save replays.
    g.cypher("CREATE (:P {id: 52})")
    del g
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert ids(tovlex.open(path))[-2:] == [50, 52]
    assert not glob.glob(f"{path}-wal.foreign-*"), [str(w.message) for w in caught]


@pytest.mark.parametrize("identity", ["random", "none"])
def test_files_of_earlier_identities_keep_loading_and_saving(tmp_path, identity):
    # Files saved with a random identity, and files from before identities, are read as they are;
    # a log begun over either names it and replays over it.
    path = str(tmp_path / "g.tvx")
    data = build().to_bytes()

    def change(head):
        if identity == "random":
            head["checkpoint_id"] = os.urandom(16).hex()
        else:
            head.pop("checkpoint_id", None)
            head.pop("checkpoint_parent", None)

    open(path, "wb").write(with_head(data, change))
    assert tovlex.load(path).cypher("MATCH (n:P) RETURN count(n) AS c").to_list() == [{"c": 50}]
    subprocess.run([sys.executable, "-c", DEAD_WRITER, path, "memory"], check=True, timeout=120)
    assert base_of_log(path) != bytes(16)
    g = tovlex.open(path)
    assert ids(g) == list(range(1, 51)) + [51]
    g.save()
    assert tovlex.load(path).to_bytes() == open(path, "rb").read()


# A durable writer that commits and dies without saving: P 5 and P 6 get w 55, P 7 is made (or
# an id past the build's when the file has more), and with "rel" a relationship too.
DEAD_WRITER = textwrap.dedent("""
    import os, sys, tovlex
    w = tovlex.open(sys.argv[1], durable="full", storage=sys.argv[2])
    top = w.cypher("MATCH (n:P) RETURN max(n.id) AS m").to_list()[0]["m"]
    w.cypher("MATCH (n:P) WHERE n.id IN [5, 6] SET n.w = 55.0")
    w.cypher(f"CREATE (:P {{id: {top + 1}}})")
    if len(sys.argv) > 3:
        w.cypher("MATCH (a:P {id: 1}), (b:P {id: 6}) CREATE (a)-[:LATE]->(b)")
    os._exit(0)
""")


def base_of_log(path):
    return open(f"{path}-wal", "rb").read()[5:21]


def ids(g):
    return [r["id"] for r in g.cypher("MATCH (n:P) RETURN n.id AS id ORDER BY id").to_list()]


def subset_by_selection(g, out):
    g.select("P").where({"id": 1}).save_subset(out)


def subset_by_subgraph(g, out):
    g.select("P").where({"id": 1}).to_subgraph().save(out)


SUBSETS = {"save_subset": subset_by_selection, "to_subgraph().save": subset_by_subgraph}


@pytest.mark.parametrize("subset", SUBSETS)
def test_a_subset_is_a_checkpoint_of_its_own(tmp_path, subset):
    path = str(tmp_path / "g.tvx")
    build().save(path)
    whole = head_at(path)["checkpoint_id"]
    g = tovlex.load(path)
    SUBSETS[subset](g, str(tmp_path / "sub.tvx"))
    sub = head_at(tmp_path / "sub.tvx")
    assert sub["checkpoint_id"] != whole
    # Cut from the whole, without writes of its own.
    assert sub.get("checkpoint_parent") == whole
    # The whole saved again is still the whole.
    g.save(str(tmp_path / "again.tvx"))
    assert head_at(tmp_path / "again.tvx")["checkpoint_id"] == whole


@pytest.mark.parametrize("storage", ["memory", "mapped"])
@pytest.mark.parametrize("relationship", [False, True], ids=["nodes", "relationship"])
@pytest.mark.parametrize("subset", SUBSETS)
def test_a_log_over_the_whole_is_not_replayed_over_a_subset_moved_in(tmp_path, subset,
                                                                       relationship, storage):
    path = str(tmp_path / "g.tvx")
    build().save(path)
    SUBSETS[subset](tovlex.load(path), str(tmp_path / "sub.tvx"))
    argv = [sys.executable, "-c", DEAD_WRITER, path, storage] + (["rel"] if relationship else [])
    subprocess.run(argv, check=True, timeout=120)
    os.replace(tmp_path / "sub.tvx", path)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        g = tovlex.open(path)
    assert ids(g) == [1]
    assert g.cypher("MATCH ()-[r]->() RETURN count(r) AS c").to_list() == [{"c": 0}]
    aside = glob.glob(f"{path}-wal.foreign-*")
    assert len(aside) == 1
    assert any(aside[0] in str(w.message) for w in caught)


def generation_files(folder):
    """Every file of the generation a disk graph's folder publishes, by its path in it."""
    current = os.path.join(folder, "generations", open(os.path.join(folder, "CURRENT")).read().strip())
    files = {}
    for where, _, names in os.walk(current):
        for name in names:
            full = os.path.join(where, name)
            files[os.path.relpath(full, current)] = open(full, "rb").read()
    return files


def generation_head(folder):
    return json.loads(generation_files(folder)["metadata.json"])


DISK_BUILDS = {
    "KnowledgeGraph(storage='disk')": lambda folder: tovlex.KnowledgeGraph(storage="disk",
                                                                          path=folder),
    "tovlex.open(storage='disk')": lambda folder: tovlex.open(folder, storage="disk"),
}


@pytest.mark.parametrize("make", DISK_BUILDS)
def test_two_disk_builds_of_one_graph_publish_the_same_files(tmp_path, make):
    def built(name, extra=None):
        folder = str(tmp_path / name)
        g = DISK_BUILDS[make](folder)
        for statement in BUILD:
            g.cypher(statement)
        g.save(folder)
        first = generation_head(folder)
        if extra:
            g.cypher(extra)
            g.save(folder)
        g.close()
        return folder, first

    (a, base), (b, _) = built("a"), built("b")
    assert len(base["checkpoint_id"]) == 32
    assert generation_files(a) == generation_files(b)
    # A write on that checkpoint is another one, written on it; the same write on it is the same.
    (c, _), (d, _) = (built(name, "CREATE (:P {id: 51})") for name in ("c", "d"))
    (e, _) = built("e", "MATCH (n:P {id: 3}) SET n.w = 99.0")
    assert generation_files(c) == generation_files(d)
    assert generation_head(c)["checkpoint_parent"] == base["checkpoint_id"]
    ids_seen = {base["checkpoint_id"], generation_head(c)["checkpoint_id"],
                generation_head(e)["checkpoint_id"]}
    assert len(ids_seen) == 3
    # Opened and saved again unchanged, the folder is still that checkpoint.
    g = tovlex.open(a, storage="disk")
    g.save(a)
    g.close()
    assert generation_head(a)["checkpoint_id"] == base["checkpoint_id"]
