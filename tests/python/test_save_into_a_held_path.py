"""A save into a path another process holds open for writing is refused with the holder's pid:
the holder's close() would otherwise write its older state over it. `.tvx` files and disk
directories alike; a save that takes the lease only for itself leaves no lock files behind."""
import subprocess
import sys
import textwrap

import pytest

import tovlex

HOLDER = textwrap.dedent("""
    import sys, tovlex
    kwargs = {"storage": "disk"} if sys.argv[2] == "disk" else {}
    a = tovlex.open(sys.argv[1], **kwargs)   # writes nothing
    print("ready", flush=True)
    sys.stdin.read()
    a.close()
    print("closed", flush=True)
""")


def ids(g):
    return sorted(r["id"] for r in g.cypher("MATCH (n:P) RETURN n.id AS id").to_list())


def make_graph(path, storage):
    if storage == "disk":
        g = tovlex.open(str(path), storage="disk")
        g.cypher("CREATE (:P {id: 1})")
        g.save()
        g.close()
    else:
        g = tovlex.KnowledgeGraph()
        g.cypher("CREATE (:P {id: 1})")
        g.save(str(path))


@pytest.mark.parametrize("storage, name", [("memory", "g.tvx"), ("disk", "d")])
def test_a_save_into_a_path_held_by_another_process_is_refused(tmp_path, storage, name):
    path = tmp_path / name
    make_graph(path, storage)
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(path), storage],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "ready\n"
        h = tovlex.load(str(path))
        if storage == "disk":
            # A loaded disk graph writes into the directory itself: the write is refused first.
            with pytest.raises(tovlex.FileIoError, match=rf"\(held by pid {holder.pid}\)"):
                h.cypher("CREATE (:P {id: 2})")
        else:
            h.cypher("CREATE (:P {id: 2})")
        with pytest.raises(tovlex.FileIoError, match=f"is open for writing by pid {holder.pid}"):
            h.save(str(path))
        with pytest.raises(tovlex.FileIoError, match=f"is open for writing by pid {holder.pid}"):
            h.save()  # the remembered path is the same path
        del h  # a disk graph's copy that wrote keeps the directory's own writer lock until then
    finally:
        holder.stdin.close()
        assert holder.stdout.readline() == "closed\n"
        assert holder.wait(timeout=60) == 0
    assert ids(tovlex.load(str(path))) == [1]
    # Once the holder has gone a save goes through.
    h = tovlex.load(str(path))
    h.cypher("CREATE (:P {id: 2})")
    h.save()
    del h
    assert ids(tovlex.load(str(path))) == [1, 2]


def test_the_same_process_holding_the_path_refuses_it_too(tmp_path):
    path = tmp_path / "g.tvx"
    make_graph(path, "memory")
    a = tovlex.open(str(path))
    h = tovlex.load(str(path))
    h.cypher("CREATE (:P {id: 2})")
    with pytest.raises(tovlex.FileIoError, match="this same process"):
        h.save()
    a.close()
    h.save()
    assert ids(tovlex.load(str(path))) == [1, 2]


# Every road that writes a graph file from a loaded graph.
SAVE_ROADS = {
    "save": lambda h, path: h.save(path),
    "copy().save": lambda h, path: h.copy().save(path),
    "to_subgraph().save": lambda h, path: h.select("P").to_subgraph().save(path),
    "save_subset": lambda h, path: h.select("P").save_subset(path),
}


@pytest.mark.parametrize("road", SAVE_ROADS)
def test_every_save_road_into_a_path_another_process_holds_is_refused(tmp_path, road):
    path = tmp_path / "g.tvx"
    make_graph(path, "memory")
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(path), "memory"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "ready\n"
        h = tovlex.load(str(path))
        h.cypher("CREATE (:P {id: 2})")
        with pytest.raises((tovlex.FileIoError, OSError),
                           match=f"is open for writing by pid {holder.pid}"):
            SAVE_ROADS[road](h, str(path))
        assert ids(tovlex.load(str(path))) == [1]
    finally:
        holder.stdin.close()
        assert holder.stdout.readline() == "closed\n"
        assert holder.wait(timeout=60) == 0
    assert ids(tovlex.load(str(path))) == [1]
    # Once the holder has gone the same road goes through.
    SAVE_ROADS[road](h, str(path))
    assert ids(tovlex.load(str(path))) == [1, 2]


@pytest.mark.parametrize("road", SAVE_ROADS)
def test_every_save_road_into_a_path_this_process_holds_is_refused(tmp_path, road):
    path = tmp_path / "g.tvx"
    make_graph(path, "memory")
    a = tovlex.open(str(path))
    h = tovlex.load(str(path))
    h.cypher("CREATE (:P {id: 2})")
    with pytest.raises((tovlex.FileIoError, OSError), match="this same process"):
        SAVE_ROADS[road](h, str(path))
    a.close()
    assert ids(tovlex.load(str(path))) == [1]
    SAVE_ROADS[road](h, str(path))
    assert ids(tovlex.load(str(path))) == [1, 2]


def test_the_holder_saving_a_subset_into_its_own_path_is_refused(tmp_path):
    path = tmp_path / "g.tvx"
    make_graph(path, "memory")
    a = tovlex.open(str(path))
    a.cypher("CREATE (:P {id: 2})")
    with pytest.raises(OSError, match="this same process"):
        a.select("P").where({"id": 2}).save_subset(str(path))
    a.close()
    assert ids(tovlex.load(str(path))) == [1, 2]


@pytest.mark.parametrize("storage", ["memory", "mapped"])
def test_a_plain_save_leaves_no_lock_files(tmp_path, storage):
    g = tovlex.KnowledgeGraph(storage=storage) if storage != "memory" else tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1})")
    g.save(str(tmp_path / "g.tvx"))
    g.cypher("CREATE (:P {id: 2})")
    g.save(str(tmp_path / "g.tvx"))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["g.tvx"]


def test_a_save_onto_a_folder_names_the_file_and_the_reason_and_leaves_nothing(tmp_path):
    (tmp_path / "dd.tvx").mkdir()
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1})")
    with pytest.raises(tovlex.FileIoError) as info:
        g.save(str(tmp_path / "dd.tvx"))
    text = str(info.value)
    assert f"cannot write the graph file '{tmp_path / 'dd.tvx'}' (" in text
    assert text.endswith("): Is a directory")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dd.tvx"]
    assert list((tmp_path / "dd.tvx").iterdir()) == []


def test_a_failed_open_leaves_no_lock_files(tmp_path):
    (tmp_path / "g.tvx").write_bytes(b"not a graph")
    with pytest.raises(Exception):
        tovlex.open(str(tmp_path / "g.tvx"))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["g.tvx"]


def test_open_with_lock_false_takes_no_lease_on_save(tmp_path):
    """The caller who declined the lease coordinates writers itself."""
    path = tmp_path / "g.tvx"
    make_graph(path, "memory")
    holder = tovlex.open(str(path))
    free = tovlex.open(str(path), lock=False, durable=False)
    free.cypher("CREATE (:P {id: 3})")
    free.save()
    # The holder's close would write its older state over that save: it is refused, and the
    # holder ends without a save.
    with pytest.raises(tovlex.FileIoError, match="it changed since this graph last read or wrote it"):
        holder.close()
    holder.__exit__(RuntimeError, None, None)
    assert ids(tovlex.load(str(path))) == [1, 3]


def saver(nodes, saves):
    """A script that saves a graph of `nodes` nodes `saves` times into the path it is given."""
    return textwrap.dedent(f"""
        import sys, tovlex
        g = tovlex.KnowledgeGraph()
        g.cypher("UNWIND range(1, {nodes}) AS i CREATE (:P {{id: i}})")
        for _ in range({saves}):
            g.save(sys.argv[1])
    """)


SAVER = saver(2000, 15)


def test_plain_saves_of_one_path_in_two_processes_wait_for_each_other(tmp_path):
    """A save's own lease ends with the save: a second saver waits for it instead of failing."""
    path = tmp_path / "g.tvx"
    savers = [subprocess.Popen([sys.executable, "-c", SAVER, str(path)], stderr=subprocess.PIPE,
                               text=True) for _ in range(3)]
    errors = [s.communicate(timeout=300)[1] for s in savers]
    assert [s.returncode for s in savers] == [0, 0, 0], errors
    assert len(ids(tovlex.load(str(path)))) == 2000
    assert sorted(p.name for p in tmp_path.iterdir()) == ["g.tvx"]


QUICK_SAVER = saver(50, 200)


def test_many_quick_saves_of_one_path_leave_no_lock_files(tmp_path):
    """A save that created the lock file but found it taken by another save on its first try
    still removes it once it holds it: six processes saving in a tight loop leave the folder as
    they found it, round after round."""
    for round_ in range(6):
        folder = tmp_path / f"r{round_}"
        folder.mkdir()
        path = folder / "g.tvx"
        savers = [subprocess.Popen([sys.executable, "-c", QUICK_SAVER, str(path)],
                                   stderr=subprocess.PIPE, text=True) for _ in range(6)]
        errors = [s.communicate(timeout=300)[1] for s in savers]
        assert [s.returncode for s in savers] == [0] * 6, errors
        assert sorted(p.name for p in folder.iterdir()) == ["g.tvx"], round_
        assert len(ids(tovlex.load(str(path)))) == 50


def test_a_conversion_into_a_directory_another_process_holds_is_refused(tmp_path):
    path = tmp_path / "d"
    make_graph(path, "disk")
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(path), "disk"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "ready\n"
        g = tovlex.KnowledgeGraph()
        g.cypher("CREATE (:P {id: 5})")
        with pytest.raises(tovlex.FileIoError, match=f"is open for writing by pid {holder.pid}"):
            g.enable_disk_mode(str(path))
    finally:
        holder.stdin.close()
        assert holder.stdout.readline() == "closed\n"
        assert holder.wait(timeout=60) == 0
    assert ids(tovlex.load(str(path))) == [1]
