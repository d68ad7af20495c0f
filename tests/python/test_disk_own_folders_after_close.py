"""A disk graph keeps its own files while it writes in folders of its own inside its directory (a
new graph's `.new-<pid>-<n>`, a writer's `.working-<pid>-<n>`). Once close() (or the end of a
`with` block) has saved and given the directory up, the handle reads what it saved from the
directory's generation, and its own folders go; another live process's folders stay."""
import os
import subprocess
import sys
import textwrap

import pytest

import tovlex


def own_folders(d):
    return sorted(n for n in os.listdir(d) if n.startswith((".new-", ".working-")))


def ids(g, label="P"):
    return sorted(r["id"] for r in g.cypher(f"MATCH (n:{label}) RETURN n.id AS id").to_list())


def made_with_path(d):
    g = tovlex.KnowledgeGraph(storage="disk", path=d)
    g.cypher("CREATE (:P {id: 1, name: 'a'})-[:K {w: 2}]->(:P {id: 2, name: 'b'})")
    g.cypher("CREATE INDEX FOR (n:P) ON (n.name)")
    g.save(d)
    return g


def opened(d):
    made_with_path(d).close()
    g = tovlex.open(d, storage="disk")
    g.cypher("CREATE (:P {id: 3, name: 'c'})")
    return g


def close(g):
    g.close()


def leave_with(g):
    with g:
        pass


@pytest.mark.parametrize("end", [close, leave_with], ids=["close", "with"])
@pytest.mark.parametrize("make, kept", [(made_with_path, [1, 2]), (opened, [1, 2, 3])],
                         ids=["KnowledgeGraph(path=)", "tovlex.open"])
def test_close_removes_the_handles_own_folders_and_it_still_reads(tmp_path, make, kept, end):
    d = str(tmp_path / "g")
    g = make(d)
    assert own_folders(d), "the probe needs a graph that made its own folders"
    end(g)
    assert own_folders(d) == []
    # The closed handle still reads what it saved, relationships and their properties included.
    assert ids(g) == kept
    rows = g.cypher("MATCH (a:P)-[k:K]->(b:P) RETURN a.id AS a, k.w AS w, b.name AS b").to_list()
    assert rows == [{"a": 1, "w": 2, "b": "b"}]
    assert g.cypher("MATCH (n:P {name: 'b'}) RETURN n.id AS id").to_list() == [{"id": 2}]
    # Its later writes are its own: they go to no folder of the directory.
    g.cypher("CREATE (:P {id: 9})")
    assert ids(g) == kept + [9]
    assert own_folders(d) == []
    assert ids(tovlex.load(d)) == kept
    # It saves whole into another directory, the relationship and the index lookup with it.
    other = str(tmp_path / "other")
    g.save(other)
    again = tovlex.load(other)
    assert ids(again) == kept + [9]
    assert again.cypher("MATCH (n:P {name: 'b'})<-[k:K]-() RETURN k.w AS w").to_list() == [{"w": 2}]
    del again
    # And another handle writes the directory as before.
    h = tovlex.open(d, storage="disk")
    h.cypher("CREATE (:P {id: 10})")
    h.close()
    assert ids(tovlex.load(d)) == kept + [10]
    assert own_folders(d) == []


@pytest.mark.parametrize("make, kept", [(made_with_path, [1, 2]), (opened, [1, 2])],
                         ids=["KnowledgeGraph(path=)", "tovlex.open"])
def test_dropping_the_graph_removes_its_folders(tmp_path, make, kept):
    d = str(tmp_path / "g")
    g = make(d)
    assert own_folders(d)
    del g
    assert own_folders(d) == []
    assert ids(tovlex.load(d)) == kept


def test_a_with_block_left_by_an_exception_keeps_the_unsaved_writes_until_dropped(tmp_path):
    # Nothing was saved: the handle's writes live only in its own folders, which go when the
    # graph is dropped.
    d = str(tmp_path / "g")
    g = opened(d)
    with pytest.raises(RuntimeError):
        with g:
            raise RuntimeError("stop")
    assert ids(g) == [1, 2, 3]
    assert ids(tovlex.load(d)) == [1, 2]
    del g
    assert own_folders(d) == []


LIVE_WRITER = textwrap.dedent("""
    import sys, tovlex
    g = tovlex.KnowledgeGraph(storage="disk", path=sys.argv[1])
    g.cypher("CREATE (:Q {id: 1})")
    print("written", flush=True)
    sys.stdin.read()
""")


def test_another_live_processs_folders_stay(tmp_path):
    d = str(tmp_path / "g")
    made_with_path(d).close()
    child = subprocess.Popen([sys.executable, "-c", LIVE_WRITER, d], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "written"
        theirs = own_folders(d)
        assert theirs and all(f"-{child.pid}-" in n for n in theirs), theirs
        # A load here sweeps leftovers of dead writers only; dropping it leaves them.
        g = tovlex.load(d)
        assert ids(g) == [1, 2]
        del g
        assert own_folders(d) == theirs
    finally:
        child.stdin.close()
        child.wait(timeout=60)


def test_the_mcp_source_listing_shows_no_folders_of_a_closed_handle(tmp_path):
    from mcp_calls import call_tools

    d = str(tmp_path / "g")
    g = opened(d)
    g.close()
    [(listing, failed)] = call_tools(tmp_path, ["--source-root", str(tmp_path)],
                                     [("list_source", {"depth": 2})])
    assert not failed, listing
    assert "g/CURRENT" in listing, listing
    assert ".new-" not in listing and ".working-" not in listing, listing
    assert ids(g) == [1, 2, 3]
