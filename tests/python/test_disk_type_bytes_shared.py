"""A disk graph's save writes one type byte per adjacency entry beside its sections. A save
after writes that leave every relationship's type and ends as they were (property writes of
nodes or relationships) shares the previous generation's file, with its digest, instead of
making the bytes again; a save after writes that change which relationships there are or their
types makes them afresh. Either way the reopened graph answers its typed walks as before, and a
save killed while it shares the file leaves a graph that opens and answers as one of the saved
states."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import tovlex

PERSONS = 60


def generation(path):
    with open(os.path.join(path, "CURRENT")) as f:
        return os.path.join(path, "generations", f.read().strip())


def type_bytes(path):
    return os.path.join(generation(path), "seg_000", "entry_types.bin")


def recorded_digest(path):
    with open(os.path.join(generation(path), "disk_graph_meta.json")) as f:
        return json.load(f).get("entry_types_digest")


def build(path):
    """Persons in a ring by F (with a weight), G two steps on, and H from every third person to
    a city."""
    g = tovlex.KnowledgeGraph(storage="disk", path=path)
    g.cypher(f"UNWIND range(0, {PERSONS - 1}) AS i CREATE (:P {{id: i, v: i % 7}})")
    g.cypher("UNWIND range(0, 2) AS i CREATE (:C {id: i})")
    g.cypher(f"MATCH (a:P), (b:P) WHERE b.id = (a.id + 1) % {PERSONS} CREATE (a)-[:F {{w: a.id}}]->(b)")
    g.cypher(f"MATCH (a:P), (b:P) WHERE b.id = (a.id + 2) % {PERSONS} CREATE (a)-[:G]->(b)")
    g.cypher("MATCH (a:P), (c:C) WHERE a.id % 3 = 0 AND c.id = a.id % 2 CREATE (a)-[:H]->(c)")
    g.save(path)
    g.close()


ANSWERS = {
    "F": "MATCH (:P)-[r:F]->(:P) RETURN count(r) AS n, sum(r.w) AS w",
    "G": "MATCH (:P)-[:G]->(:P) RETURN count(*) AS n",
    "H": "MATCH (:P)-[:H]->(c:C) RETURN c.id AS c, count(*) AS n ORDER BY c",
    "chain": "MATCH (a:P)-[:F]->(:P)-[:G]->(b:P)-[:H]->(:C) RETURN count(*) AS n, sum(b.v) AS v",
    "into": "MATCH (a:P)<-[:G]-(b:P) WHERE a.v > b.v RETURN count(*) AS n",
}


def answers(g):
    return {k: g.cypher(q).to_list() for k, q in ANSWERS.items()}


# (writes, whether the type bytes stay those of the previous generation)
WRITES = {
    "a relationship property set": (["MATCH (:P {id: 3})-[r:F]->() SET r.w = 1000"], True),
    "relationship properties set and removed": (
        ["MATCH ()-[r:F]->() WHERE r.w % 5 = 0 SET r.w = r.w * 2, r.extra = 'x'",
         "MATCH ()-[r:F]->() WHERE r.w % 7 = 1 REMOVE r.w"], True),
    "a node property and a relationship property": (
        ["MATCH (n:P) WHERE n.id < 10 SET n.v = 100", "MATCH ()-[r:G]->() SET r.k = 1"], True),
    "a relationship deleted": (["MATCH (:P {id: 4})-[r:G]->() DELETE r"], False),
    "a relationship given another type": (
        ["MATCH (a:P {id: 5})-[r:G]->(b) CREATE (a)-[:H]->(b) DELETE r"], False),
    # The save seals a further segment over the first, whose files stay as they were.
    "a relationship added": (["MATCH (a:P {id: 1}), (b:P {id: 30}) CREATE (a)-[:G]->(b)"], True),
}


@pytest.mark.parametrize("name", sorted(WRITES))
def test_a_save_shares_the_type_bytes_only_while_the_relationships_keep_their_types(tmp_path, name):
    writes, shared = WRITES[name]
    path = str(tmp_path / "g")
    build(path)
    before = type_bytes(path)
    digest = recorded_digest(path)
    assert digest is not None
    # Held open so that the old file's inode cannot be reused by the new one.
    with open(before, "rb") as old:
        old_bytes = old.read()
        old_inode = os.fstat(old.fileno()).st_ino
        g = tovlex.open(path, storage="disk")
        for w in writes:
            g.cypher(w)
        want = answers(g)
        g.save(path)
        g.close()
        after = type_bytes(path)
        assert generation(path) != os.path.dirname(os.path.dirname(before))
        if shared:
            assert os.stat(after).st_ino == old_inode
            with open(after, "rb") as f:
                assert f.read() == old_bytes
            assert recorded_digest(path) == digest
        elif os.path.exists(after):
            assert os.stat(after).st_ino != old_inode
    g = tovlex.open(path, storage="disk")
    assert answers(g) == want
    g.close()


def test_a_graph_whose_shared_bytes_went_bad_still_answers(tmp_path):
    # A damaged file of the previous generation is not shared: the save makes the bytes again.
    path = str(tmp_path / "g")
    build(path)
    g = tovlex.open(path, storage="disk")
    want = answers(g)
    g.close()
    file = type_bytes(path)
    with open(file, "r+b") as f:
        f.seek(-2, os.SEEK_END)
        b = f.read(1)
        f.seek(-2, os.SEEK_END)
        f.write(bytes([b[0] ^ 1]))
    g = tovlex.open(path, storage="disk")
    g.cypher("MATCH ()-[r:F]->() SET r.k = 2")
    g.save(path)
    g.close()
    assert os.stat(type_bytes(path)).st_ino != os.stat(file).st_ino
    g = tovlex.open(path, storage="disk")
    assert answers(g) == want
    g.close()


def test_a_save_killed_while_it_shares_the_type_bytes_leaves_a_graph_that_opens(tmp_path):
    # Each round of the child sets one relationship property and saves (the bytes shared); the
    # child is killed at some point of that. The graph must open, answer its typed walks as
    # every saved state does, and hold the last value a finished save reported, or the next.
    script = textwrap.dedent("""
        import sys, tovlex
        d = sys.argv[1]
        g = tovlex.KnowledgeGraph(storage="disk", path=d)
        g.cypher("UNWIND range(0, 2999) AS i CREATE (:P {id: i})")
        g.cypher("UNWIND range(0, 2999) AS i MATCH (a:P {id: i}), (b:P {id: (i + 1) % 3000}) "
                 "CREATE (a)-[:F {w: 0}]->(b), (b)-[:G]->(a)")
        g.save(d)
        print("ready", flush=True)
        i = 0
        while True:
            i += 1
            g.cypher("MATCH (:P {id: 0})-[r:F]->() SET r.w = $i", params={"i": i})
            g.save(d)
            print(i, flush=True)
    """)
    for round_no in range(3):
        d = str(tmp_path / f"crash{round_no}")
        child = subprocess.Popen([sys.executable, "-c", script, d], stdout=subprocess.PIPE)
        assert child.stdout.readline().strip() == b"ready"
        time.sleep(0.2 + 0.3 * round_no)
        child.send_signal(signal.SIGKILL)
        done = [int(line) for line in child.stdout.read().split()]
        child.wait()
        g = tovlex.open(d, storage="disk")
        last = done[-1] if done else 0
        w = g.cypher("MATCH (:P {id: 0})-[r:F]->() RETURN r.w AS w").to_list()
        assert w in ([{"w": last}], [{"w": last + 1}])
        assert g.cypher("MATCH (:P)-[r:F]->(:P) RETURN count(r) AS n").to_list() == [{"n": 3000}]
        assert g.cypher("MATCH (a:P)-[:F]->(b:P)-[:G]->(c:P) WHERE c.id = a.id "
                        "RETURN count(*) AS n").to_list() == [{"n": 3000}]
        g.close()
