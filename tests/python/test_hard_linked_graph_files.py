"""A graph file with more than one hard link: its write-ahead log would lie beside one name only,
unseen through the others, so a durable open is refused naming the link count, and a plain save
that replaces one name (leaving the others on the old file) warns naming it."""
import os
import subprocess
import sys
import textwrap

import pytest

import tovlex

WRITER = textwrap.dedent("""
    import os, sys, tovlex
    try:
        g = tovlex.open(sys.argv[1], durable="full")
    except ValueError as e:
        print("refused:", e, flush=True)
        os._exit(3)
    g.cypher("MATCH (p:P {id: 1}) SET p.v = 5")
    g.cypher("CREATE (:P {id: 5})")
    os._exit(0)   # dies with the commits in its log only
""")


def rows(g):
    return sorted((r["id"], r["v"]) for r in
                  g.cypher("MATCH (p:P) RETURN p.id AS id, p.v AS v").to_list())


@pytest.fixture
def linked(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, v: 0})")
    path = tmp_path / "g.tvx"
    g.save(str(path))
    (tmp_path / "sub").mkdir()
    other = tmp_path / "sub" / "h.tvx"
    os.link(path, other)
    return path, other


def test_a_durable_writer_through_another_name_is_refused_before_it_commits(linked):
    path, other = linked
    child = subprocess.run([sys.executable, "-c", WRITER, str(other)], capture_output=True,
                           text=True, timeout=60)
    assert child.returncode == 3, child.stdout + child.stderr
    assert "has 2 hard links" in child.stdout and str(other) in child.stdout
    assert not os.path.exists(str(other) + "-wal")
    # Nothing was acknowledged that a load through either name misses.
    assert rows(tovlex.load(str(path))) == rows(tovlex.load(str(other))) == [(1, 0)]


@pytest.mark.parametrize("durable", [None, "full", "normal"])
def test_every_durable_level_is_refused_and_off_opens(linked, durable):
    path, _ = linked
    kwargs = {} if durable is None else {"durable": durable}
    with pytest.raises(ValueError, match=r"has 2 hard links.*durable='off'"):
        tovlex.open(str(path), **kwargs)
    # The refused open left no lock files beside the graph.
    assert sorted(os.listdir(path.parent)) == ["g.tvx", "sub"]
    g = tovlex.open(str(path), durable="off")
    assert rows(g) == [(1, 0)]
    # After a write its close saves through this one name, which the other keeps apart from.
    g.cypher("MATCH (p:P) SET p.v = 1")
    with pytest.warns(UserWarning, match="has 2 hard links"):
        g.close()
    assert rows(tovlex.load(str(path))) == [(1, 1)]
    assert rows(tovlex.load(str(linked[1]))) == [(1, 0)]


def test_a_save_that_splits_a_link_warns_naming_the_count(linked):
    path, other = linked
    os.link(path, path.parent / "third.tvx")
    g = tovlex.load(str(path))
    g.cypher("MATCH (p:P) SET p.v = 7")
    with pytest.warns(UserWarning, match=r"has 3 hard links.*other 2 name"):
        g.save()
    assert rows(tovlex.load(str(path))) == [(1, 7)]
    assert rows(tovlex.load(str(other))) == [(1, 0)]
    assert os.stat(path).st_nlink == 1


def test_a_file_of_one_name_opens_durable_and_saves_without_a_word(tmp_path):
    path = tmp_path / "g.tvx"
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, v: 0})")
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        g.save(str(path))
        h = tovlex.open(str(path), durable="full")
        h.cypher("CREATE (:P {id: 2, v: 1})")
        h.close()
    assert rows(tovlex.load(str(path))) == [(1, 0), (2, 1)]
