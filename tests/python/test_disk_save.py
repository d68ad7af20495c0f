"""Disk graph directories: creating one, converting into one and saving publish whole generations."""

import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import tovlex

GEN = re.compile(r"^gen_\d{20}\n$")
SEG_FILES = ["node_slots.bin", "out_offsets.bin", "out_edges.bin", "in_offsets.bin", "in_edges.bin",
             "edge_endpoints.bin", "edge_prop_offsets.bin", "edge_prop_heap.bin"]


def read(path):
    with open(path, "rb") as f:
        return f.read().decode()


def current_generation(d):
    pointer = read(os.path.join(d, "CURRENT"))
    assert GEN.match(pointer), pointer
    return os.path.join(d, "generations", pointer[:-1])


def is_disk(g):
    try:
        g.to_bytes()
    except ValueError as e:
        return str(e).startswith("to_bytes() is not supported for disk-mode graphs")
    return False


def build():
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 20) AS i CREATE (:P {id: i, name: 'p' + toString(i)})")
    g.cypher("MATCH (a:P), (b:P) WHERE b.id = a.id + 1 CREATE (a)-[:K {w: a.id}]->(b)")
    return g


def test_open_with_disk_storage_publishes_on_create_and_save(tmp_path):
    d = str(tmp_path / "g")
    g = tovlex.open(d, storage="disk")
    assert read(os.path.join(d, "CURRENT")) == "gen_00000000000000000001\n"
    g.cypher("UNWIND range(1, 5) AS i CREATE (:P {id: i})")
    g.cypher("MATCH (a:P), (b:P) WHERE b.id = a.id + 1 CREATE (a)-[:K]->(b)")
    g.save()
    assert read(os.path.join(d, "CURRENT")) == "gen_00000000000000000002\n"
    gen = current_generation(d)
    for name in ["metadata.json", "disk_graph_meta.json", "seg_manifest.json"]:
        assert os.path.isfile(os.path.join(gen, name)), name
    for name in SEG_FILES:
        assert os.path.isfile(os.path.join(gen, "seg_000", name)), name
    meta = read(os.path.join(gen, "disk_graph_meta.json"))
    assert meta.startswith('{\n  "serde_codec_version": 2,\n  "node_count": 5,\n')
    assert '\n  "csr_layout_version": 1,\n' in meta
    assert not meta.endswith("\n")
    assert g.cypher("MATCH ()-[r]->() RETURN count(r) AS c").to_list() == [{"c": 4}]


def test_enable_disk_mode_with_a_path_publishes_and_becomes_the_save_target(tmp_path):
    d = str(tmp_path / "conv")
    g = build()
    before = g.cypher("MATCH (a)-[r]->(b) RETURN a.id AS a, r.w AS w, b.id AS b ORDER BY a").to_list()
    g.enable_disk_mode(d)
    assert read(os.path.join(d, "CURRENT")) == "gen_00000000000000000001\n"
    assert read(os.path.join(d, ".tovlex.lock")).startswith("pid=")
    assert not [n for n in os.listdir(d) if n.startswith(".converting-")]
    assert is_disk(g)
    g.cypher("MATCH (a:P {id: 1}), (b:P {id: 3}) CREATE (a)-[:K {w: 100}]->(b)")
    g.save()
    assert read(os.path.join(d, "CURRENT")) == "gen_00000000000000000002\n"
    after = g.cypher("MATCH (a)-[r]->(b) RETURN a.id AS a, r.w AS w, b.id AS b ORDER BY a").to_list()
    assert len(after) == len(before) + 1
    with pytest.raises(ValueError, match="^this graph is already disk-backed"):
        g.enable_disk_mode(str(tmp_path / "again"))


def test_durable_levels_are_refused_for_disk_storage(tmp_path):
    d = str(tmp_path / "g")
    for level, name in [("full", "full"), (True, "full"), ("normal", "normal")]:
        with pytest.raises(ValueError) as info:
            tovlex.open(d, storage="disk", durable=level)
        assert str(info.value).startswith(
            f"durable=\"{name}\" is not supported for storage='disk' (only 'off' is). A disk graph "
            "commits by publishing an immutable generation")
    assert not os.path.exists(d)


def test_disk_storage_constructor_creates_the_directory(tmp_path):
    d = str(tmp_path / "k")
    g = tovlex.KnowledgeGraph(storage="disk", path=d)
    assert is_disk(g)
    assert read(os.path.join(d, "CURRENT")) == "gen_00000000000000000001\n"
    g.cypher("CREATE (:P {id: 1})")
    g.save(d)
    assert read(os.path.join(d, "CURRENT")) == "gen_00000000000000000002\n"


def test_failed_save_keeps_the_generation_in_force(tmp_path):
    d = str(tmp_path / "g")
    g = build()
    g.enable_disk_mode(d)
    with open(os.path.join(d, "CURRENT"), "w") as f:
        f.write("gen_1\n")
    # A pointer this graph did not write is a change the save refuses to go over.
    with pytest.raises(tovlex.FileIoError, match="it changed since this graph last read or wrote it"):
        g.save()
    assert read(os.path.join(d, "CURRENT")) == "gen_1\n"
    assert sorted(os.listdir(os.path.join(d, "generations"))) == ["gen_00000000000000000001"]


def test_killed_save_loop_leaves_a_complete_generation(tmp_path):
    script = textwrap.dedent("""
        import sys, tovlex
        g = tovlex.KnowledgeGraph()
        g.cypher("UNWIND range(1, 3000) AS i CREATE (:P {id: i, name: 'n' + toString(i)})")
        g.cypher("UNWIND range(1, 2999) AS i MATCH (a:P {id: i}), (b:P {id: i + 1}) CREATE (a)-[:K]->(b)")
        g.enable_disk_mode(sys.argv[1])
        print("ready", flush=True)
        i = 0
        while True:
            i += 1
            g.cypher("MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (a)-[:K {i: $i}]->(b)", params={"i": i})
            g.save()
    """)
    for round_no in range(4):
        d = str(tmp_path / f"crash{round_no}")
        child = subprocess.Popen([sys.executable, "-c", script, d], stdout=subprocess.PIPE)
        assert child.stdout.readline().strip() == b"ready"
        time.sleep(0.05 + 0.1 * round_no)
        child.send_signal(signal.SIGKILL)
        child.wait()
        gen = current_generation(d)
        assert os.path.isfile(os.path.join(gen, "metadata.json"))
        assert os.path.isfile(os.path.join(gen, "disk_graph_meta.json"))
        for name in SEG_FILES:
            assert os.path.isfile(os.path.join(gen, "seg_000", name)), name
        # The published generation is the whole state of one save: the chain and the first m
        # relationships the loop added, numbered 1..m.
        g = tovlex.load(d)
        assert g.cypher("MATCH (n:P) RETURN count(n) AS c").to_list() == [{"c": 3000}]
        added = [row["i"] for row in g.cypher(
            "MATCH (:P {id: 1})-[r:K]->(:P {id: 2}) WHERE r.i IS NOT NULL RETURN r.i AS i "
            "ORDER BY i").to_list()]
        assert added == list(range(1, len(added) + 1))
        assert g.cypher("MATCH ()-[r:K]->() RETURN count(r) AS c").to_list() == \
            [{"c": 2999 + len(added)}]
        assert g.cypher("MATCH (a:P {id: 1500})-[:K]->(b) RETURN b.name AS b").to_list() == \
            [{"b": "n1501"}]
        # The load swept the working directory the killed writer left.
        assert not [n for n in os.listdir(d) if n.startswith(f".working-{child.pid}-")]


def test_save_after_deletes_keeps_every_answer(tmp_path):
    d = str(tmp_path / "g")
    g = build()
    g.enable_disk_mode(d)
    g.cypher("MATCH (a:P) WHERE a.id IN [3, 7, 8] DETACH DELETE a")
    g.cypher("CREATE (:P {id: 99, name: 'late'})")
    query = "MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->(b) RETURN a.id AS a, a.name AS n, r.w AS w, b.id AS b ORDER BY a, b"
    before = g.cypher(query).to_list()
    g.save()
    assert g.cypher(query).to_list() == before
    # Nothing was written since: the generation that save published stays in force.
    g.save()
    assert read(os.path.join(d, "CURRENT")) == "gen_00000000000000000002\n"
    assert g.cypher(query).to_list() == before
    del g
    assert tovlex.load(d).cypher(query).to_list() == before


def test_save_carries_the_title_nid_and_declared_property_indexes(tmp_path):
    d = str(tmp_path / "g")
    g = tovlex.open(d, storage="disk")
    g.cypher("UNWIND range(1, 5) AS i CREATE (:P {id: i, name: 'p' + toString(i)})")
    g.cypher("CREATE INDEX FOR (n:P) ON (n.name)")
    g.save()
    names = os.listdir(os.path.join(current_generation(d), "seg_000"))
    # A bundle is four files named by one 64-digit digest after the prefix.
    bundles = {re.match(r"^((?:global|property)_index_v2_[0-9a-f]{64})_", n).group(1)
               for n in names if "_index_v2_" in n}
    assert sum(b.startswith("global_index_v2_") for b in bundles) == 2, names
    assert sum(b.startswith("property_index_v2_") for b in bundles) == 1, names
    # A node added after the last save makes the declared index stale; the next save rebuilds it.
    g.cypher("CREATE (:P {id: 6, name: 'p6'})")
    g.save()
    assert g.cypher("MATCH (n:P {name: 'p6'}) RETURN n.id AS id").to_list() == [{"id": 6}]
    names = os.listdir(os.path.join(current_generation(d), "seg_000"))
    assert sum(n.startswith("property_index_v2_") for n in names) >= 1, names


def index_bundle_files(gen):
    return sorted(n for n in os.listdir(os.path.join(gen, "seg_000"))
                  if n.startswith("property_index_v2_"))


def test_a_dropped_index_is_not_carried_into_the_next_generation(tmp_path):
    d = str(tmp_path / "g")
    g = tovlex.open(d, storage="disk")
    g.cypher("UNWIND range(1, 5) AS i CREATE (:P {id: i, name: 'p' + toString(i)})")
    g.cypher("CREATE INDEX FOR (n:P) ON (n.name)")
    g.save()
    assert len(index_bundle_files(current_generation(d))) == 4
    del g
    g = tovlex.load(d)
    g.cypher("DROP INDEX FOR (n:P) ON (n.name)")
    g.save()
    assert index_bundle_files(current_generation(d)) == []
    del g
    g = tovlex.load(d)
    assert g.cypher("SHOW INDEXES").to_list() == []
    assert g.cypher("MATCH (n:P {name: 'p3'}) RETURN n.id AS id").to_list() == [{"id": 3}]


def saved_with_index(d):
    g = tovlex.open(d, storage="disk")
    g.cypher("UNWIND range(1, 5) AS i CREATE (:P {id: i, name: 'p' + toString(i)})")
    g.cypher("CREATE INDEX FOR (n:P) ON (n.name)")
    g.save()
    del g
    return current_generation(d)


def test_an_incomplete_index_bundle_of_the_opened_generation_is_built_again(tmp_path):
    d = str(tmp_path / "g")
    gen = saved_with_index(d)
    [ids] = [n for n in index_bundle_files(gen) if n.endswith("_ids.bin")]
    os.remove(os.path.join(gen, "seg_000", ids))
    g = tovlex.load(d)
    g.save()
    assert len(index_bundle_files(current_generation(d))) == 4
    del g
    g = tovlex.load(d)
    assert g.cypher("MATCH (n:P {name: 'p3'}) RETURN n.id AS id").to_list() == [{"id": 3}]


def test_a_save_refuses_to_publish_an_index_bundle_named_for_another_property(tmp_path):
    d = str(tmp_path / "g")
    gen = saved_with_index(d)
    seg = os.path.join(gen, "seg_000")
    [meta] = sorted(n for n in os.listdir(seg)
                    if n.startswith("global_index_v2_") and n.endswith("_meta.bin"))[:1]
    with open(os.path.join(seg, meta), "rb") as f:
        content = f.read()
    with open(os.path.join(seg, "global_index_v2_" + "0" * 64 + "_meta.bin"), "wb") as f:
        f.write(content)
    g = tovlex.load(d)
    with pytest.raises(tovlex.FileIoError) as raised:
        g.save()
    assert str(raised.value).endswith(
        "invalid property index: global v2 metadata digest does not match its filename")
    assert current_generation(d) == gen
