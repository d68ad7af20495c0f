"""Saving and loading graphs: save/close/with, to_bytes/from_bytes, load, open, open_session and
estimate_load_memory, including a load in a fresh interpreter."""

import json
import os
import subprocess
import sys
import warnings

import pytest

import tovlex

PEOPLE = ("CREATE (:Person {name: 'Ann', age: 30})-[:KNOWS {since: 2001}]->"
          "(:Person {name: 'Bob', age: 25}), (:City {name: 'Oslo'})")
QUERIES = [
    "MATCH (p:Person) RETURN p.name AS name, p.age AS age ORDER BY name",
    "MATCH (a)-[k:KNOWS]->(b) RETURN a.name AS a, k.since AS since, b.name AS b",
    "MATCH (n) RETURN count(n) AS n",
]
UNKNOWN_STORAGE = ("Invalid argument: Unknown storage mode 'Memory'. "
                   "Expected 'memory', 'mapped', or 'disk'.")


def answers(g):
    return [g.cypher(q).to_list() for q in QUERIES]


def answers_in_new_process(path, env_extra=None):
    """The answers of QUERIES on tovlex.load(path), computed by another interpreter."""
    script = ("import json, sys, tovlex\n"
              "g = tovlex.load(sys.argv[1])\n"
              f"print(json.dumps([g.cypher(q).to_list() for q in {QUERIES!r}]))\n")
    env = dict(os.environ, **(env_extra or {}))
    out = subprocess.run([sys.executable, "-c", script, path], env=env, check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout)


@pytest.fixture(params=["memory", "mapped"])
def people(request):
    g = tovlex.KnowledgeGraph(storage=request.param)
    g.cypher(PEOPLE)
    return g


# ---- save and load ------------------------------------------------------------------------------

def test_saved_graph_reads_the_same_in_a_new_process(people, tmp_path):
    path = str(tmp_path / "people.tvx")
    expected = answers(people)
    assert expected[2] == [{"n": 3}]
    people.save(path)
    assert answers_in_new_process(path) == expected
    assert answers(tovlex.load(path)) == expected


def test_to_bytes_equals_the_saved_file_and_round_trips(people, tmp_path):
    path = tmp_path / "people.tvx"
    people.save(str(path))
    data = people.to_bytes()
    assert isinstance(data, bytes)
    assert data == path.read_bytes()
    again = tovlex.from_bytes(data)
    assert answers(again) == answers(people)
    assert again.to_bytes() == data


def test_empty_graph_bytes_and_header():
    data = tovlex.KnowledgeGraph().to_bytes()
    assert data[:3] == b"RGF"
    assert data[3] == 6  # container version
    assert data[4] == 2  # codec tag
    assert int.from_bytes(data[5:9], "little") == 3  # core data version
    assert tovlex.from_bytes(data).cypher("MATCH (n) RETURN count(n) AS n").to_list() == [{"n": 0}]


def test_metadata_json_is_compact_and_sorted():
    data = tovlex.KnowledgeGraph().to_bytes()
    length = int.from_bytes(data[9:13], "little")
    text = data[13:13 + length].decode()
    assert " " not in text and "\n" not in text
    head = json.loads(text)
    assert list(head) == sorted(head)


def test_a_bare_save_goes_to_the_loaded_or_last_saved_path(tmp_path):
    g = tovlex.KnowledgeGraph()
    with pytest.raises(ValueError, match=r"^save\(\) needs a path: "):
        g.save()
    path = str(tmp_path / "g.tvx")
    g.save(path)
    g.cypher("CREATE (:Person {name: 'Cy'})")
    g.save()  # remembered from the save above
    loaded = tovlex.load(path)
    assert loaded.cypher("MATCH (n) RETURN count(n) AS n").to_list() == [{"n": 1}]
    loaded.cypher("CREATE (:Person {name: 'Di'})")
    loaded.save()  # remembered from load
    assert tovlex.load(path).cypher("MATCH (n) RETURN count(n) AS n").to_list() == [{"n": 2}]


def test_save_failure_leaves_the_target_and_the_remembered_path(tmp_path):
    g = tovlex.KnowledgeGraph()
    path = str(tmp_path / "g.tvx")
    g.save(path)
    before = (tmp_path / "g.tvx").read_bytes()
    with pytest.raises(tovlex.FileIoError, match=r"^File I/O error: "):
        g.save(str(tmp_path / "no-such-dir" / "g.tvx"))
    g.cypher("CREATE (:Person {name: 'Cy'})")
    g.save()
    assert (tmp_path / "g.tvx").read_bytes() != before
    assert not (tmp_path / "no-such-dir").exists()


def test_save_refuses_a_target_with_a_log_sidecar(tmp_path):
    path = tmp_path / "g.tvx"
    (tmp_path / "g.tvx-wal").write_bytes(b"frames")
    with pytest.raises(ValueError, match="g.tvx-wal"):
        tovlex.KnowledgeGraph().save(str(path))
    assert not path.exists()


def test_sync_needs_a_log():
    with pytest.raises(ValueError, match=r"^sync\(\) needs a graph opened with a write-ahead log"):
        tovlex.KnowledgeGraph().sync()


# ---- load errors and limits ---------------------------------------------------------------------

def test_load_of_a_corrupt_file_raises_the_format_error(tmp_path):
    path = tmp_path / "bad.tvx"
    path.write_bytes(b"this is not a graph file at all")
    with pytest.raises(tovlex.FileFormatError) as info:
        tovlex.load(str(path))
    assert str(info.value) == (
        f"File format error ({path}): '{path}' is not a tovlex graph: it does not start with the "
        '.tvx container magic "RGF" (first bytes: 74 68 69 73 = "this"). Check the path — a '
        "disk-mode graph is a directory, not a file inside it, and every .tvx tovlex has ever "
        "written begins with RGF.")
    with pytest.raises(tovlex.FileFormatError) as info:
        tovlex.from_bytes(tovlex.KnowledgeGraph().to_bytes()[:20])
    assert str(info.value) == "File format error (): v6 file is truncated — metadata incomplete"


def test_load_of_a_missing_path_creates_nothing(tmp_path):
    path = str(tmp_path / "missing.tvx")
    with pytest.raises(tovlex.FileError) as info:
        tovlex.load(path)
    assert str(info.value) == f"File not found: {path}"
    with pytest.raises(tovlex.FileError):
        tovlex.open_session(path)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("call, exc", [
    (lambda: tovlex.load("x", storage="Memory"), tovlex.ArgumentError),
    (lambda: tovlex.from_bytes(b"", storage="Memory"), tovlex.ArgumentError),
    (lambda: tovlex.KnowledgeGraph(storage="Memory"), tovlex.ArgumentError),
])
def test_unknown_storage_names_are_refused(call, exc):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == UNKNOWN_STORAGE


@pytest.mark.parametrize("call", [
    lambda: tovlex.from_bytes(bytearray(b"RGF")),
    lambda: tovlex.load(3),
    lambda: tovlex.load("p", max_load_mb=-1),
    lambda: tovlex.load("p", defer_index_rebuild="yes"),
    lambda: tovlex.open("p", lock=None),
])
def test_argument_types_are_checked_before_any_work(call):
    with pytest.raises((TypeError, OverflowError)):
        call()


def test_storage_modes_of_a_load(people, tmp_path):
    path = str(tmp_path / "g.tvx")
    people.save(path)
    for storage in ["default", "memory", "mapped"]:
        assert answers(tovlex.load(path, storage=storage)) == answers(people)
    with pytest.raises(tovlex.ArgumentError):
        tovlex.load(path, storage="disk")
    with pytest.raises(tovlex.ArgumentError):
        tovlex.load(str(tmp_path), storage="memory")


def test_estimate_and_the_memory_ceiling(people, tmp_path):
    path = str(tmp_path / "g.tvx")
    people.save(path)
    estimate = tovlex.estimate_load_memory(path)
    assert list(estimate) == ["index_rebuild_bytes", "section_heap_bytes", "transient_peak_bytes",
                              "total_settled_bytes", "total_peak_bytes", "node_rows",
                              "declared_indexes"]
    assert estimate["node_rows"] == 3
    assert estimate["total_settled_bytes"] == (estimate["section_heap_bytes"]
                                               + estimate["index_rebuild_bytes"])
    assert estimate["total_peak_bytes"] == (estimate["total_settled_bytes"]
                                            + estimate["transient_peak_bytes"])
    assert estimate["total_peak_bytes"] > 0

    with pytest.raises(tovlex.LoadMemoryLimitError,
                       match=r"^Load refused by the memory ceiling: "):
        tovlex.load(path, max_load_mb=0)
    with pytest.raises(tovlex.LoadMemoryLimitError):
        tovlex.from_bytes(people.to_bytes(), max_load_mb=0)
    assert answers(tovlex.load(path, max_load_mb=2**44)) == answers(people)
    assert answers(tovlex.load(path, max_load_mb=1)) == answers(people)

    # The environment's ceiling applies too, and an explicit argument overrides it.
    script = ("import sys, tovlex\n"
              "try:\n"
              "    tovlex.load(sys.argv[1])\n"
              "except tovlex.LoadMemoryLimitError:\n"
              "    print('refused')\n"
              "tovlex.load(sys.argv[1], max_load_mb=1)\n"
              "print('loaded')\n")
    out = subprocess.run([sys.executable, "-c", script, path],
                         env=dict(os.environ, TOVLEX_MAX_LOAD_MB="0"),
                         check=True, capture_output=True, text=True)
    assert out.stdout.split() == ["refused", "loaded"]


def test_estimate_errors(tmp_path):
    with pytest.raises(tovlex.ArgumentError):
        tovlex.estimate_load_memory(str(tmp_path))
    with pytest.raises(tovlex.FileError):
        tovlex.estimate_load_memory(str(tmp_path / "missing.tvx"))


# ---- deferred index rebuild --------------------------------------------------------------------

INDEXES = ["CREATE INDEX FOR (p:Person) ON (p.name)",
           "CREATE INDEX FOR (p:Person) ON (p.name, p.age)",
           "CREATE RANGE INDEX FOR (p:Person) ON (p.age)"]
INDEXED_READS = ["MATCH (p:Person {name: 'Bob'}) RETURN p.age AS age",
                 "MATCH (p:Person) WHERE p.name = 'Ann' AND p.age = 30 RETURN p.name AS name",
                 "MATCH (p:Person) WHERE p.age >= 26 RETURN p.name AS name ORDER BY name"]
NEW_PERSON = "CREATE (:Person {name: 'Cy', age: 40})"


def index_states(g):
    return [(r["name"], r["type"], r["state"]) for r in g.cypher("SHOW INDEXES").to_list()]


def indexed_reads(g):
    return [g.cypher(q).to_list() for q in INDEXED_READS]


@pytest.fixture
def indexed_file(people, tmp_path):
    for q in INDEXES:
        people.cypher(q)
    path = str(tmp_path / "indexed.tvx")
    people.save(path)
    return people, path


# Each way a first write reaches a deferred graph: the handle's own statement, a bulk load, a
# transaction and a session; each builds the declared indexes before it writes.
def write_through_cypher(g):
    g.cypher(NEW_PERSON)
    return g


def write_through_add_nodes(g):
    pd = pytest.importorskip("pandas")
    g.add_nodes(pd.DataFrame({"id": [99], "name": ["Cy"], "age": [40]}), "Person", "id")
    return g


def write_through_transaction(g):
    tx = g.begin()
    tx.cypher(NEW_PERSON)
    tx.commit()
    return g


@pytest.mark.parametrize("first_write", [write_through_cypher, write_through_add_nodes,
                                         write_through_transaction])
def test_a_deferred_load_builds_its_indexes_on_the_first_write(indexed_file, tmp_path,
                                                               first_write):
    g, path = indexed_file
    online = index_states(g)
    # The range index brings the equality index of its property along.
    assert [state for _, _, state in online] == ["ONLINE"] * 4
    expected = indexed_reads(g)

    lazy = tovlex.load(path, defer_index_rebuild=True)
    deferred = [(name, kind, "DEFERRED") for name, kind, _ in online]
    assert index_states(lazy) == deferred
    # Reads scan where an index would have answered: the same rows, and nothing is built.
    assert indexed_reads(lazy) == expected
    assert index_states(lazy) == deferred

    first_write(lazy)
    g.cypher(NEW_PERSON)
    assert index_states(lazy) == online
    assert indexed_reads(lazy) == indexed_reads(g)
    # The indexes were built from the nodes as they were, then kept up by the write.
    assert lazy.cypher("MATCH (p:Person {name: 'Cy'}) RETURN p.age AS age").to_list() == [
        {"age": 40}]

    again = str(tmp_path / "again.tvx")
    lazy.save(again)
    assert index_states(tovlex.load(again)) == online


def test_a_deferred_load_saved_before_any_write_keeps_its_declarations(indexed_file, tmp_path):
    g, path = indexed_file
    online = index_states(g)
    lazy = tovlex.load(path, defer_index_rebuild=True)
    again = str(tmp_path / "again.tvx")
    lazy.save(again)
    reloaded = tovlex.load(again)
    assert index_states(reloaded) == online
    assert indexed_reads(reloaded) == indexed_reads(g)
    assert tovlex.estimate_load_memory(again)["declared_indexes"] == 4
    assert index_states(tovlex.from_bytes(lazy.to_bytes())) == online


def test_a_deferred_session_builds_on_its_first_write(indexed_file):
    g, path = indexed_file
    s = tovlex.open_session(path, defer_index_rebuild=True)
    assert {state for _, _, state in index_states(s)} == {"DEFERRED"}
    s.execute(NEW_PERSON)
    assert index_states(s) == index_states(g)


def test_the_environment_defers_the_rebuild_too(indexed_file, tmp_path):
    g, path = indexed_file
    script = ("import sys, tovlex\n"
              "for g in (tovlex.load(sys.argv[1]), tovlex.open(sys.argv[1], lock=False),\n"
              "          tovlex.load(sys.argv[1], defer_index_rebuild=False)):\n"
              "    print(sorted({r['state'] for r in g.cypher('SHOW INDEXES').to_list()}))\n"
              "g = tovlex.open(sys.argv[1], lock=False)\n"
              "g.save(sys.argv[2])\n")
    again = str(tmp_path / "again.tvx")
    out = subprocess.run([sys.executable, "-c", script, path, again],
                         env=dict(os.environ, TOVLEX_DEFER_INDEX_REBUILD="1"),
                         check=True, capture_output=True, text=True)
    assert out.stdout.split("\n")[:3] == ["['DEFERRED']", "['DEFERRED']", "['ONLINE']"]
    assert index_states(tovlex.load(again)) == index_states(g)


# ---- values a saved graph can hold --------------------------------------------------------------

LIMIT = 128  # levels of nesting the file encoding takes, a scalar counting one
TOO_DEEP = ("property 'p' cannot be stored: its value nests lists and maps more than 128 levels "
            "deep, the most a saved graph can hold. Flatten the value, or store it as text.")
BUILT_TOO_DEEP = ("value cannot be built: it would nest lists and maps more than 128 levels deep, "
                  "the most a saved graph can hold. Flatten the value, or store it as text.")
# `$seed` wrapped in `$n` lists.
DEEP = "reduce(acc = $seed, i IN range(1, $n) | [acc])"


def python_nested(levels):
    """A value of `levels` levels: lists around an integer."""
    v = 1
    for _ in range(levels - 1):
        v = [v]
    return v


def graph_state(g):
    nodes = g.cypher("MATCH (n) RETURN labels(n) AS labels, properties(n) AS props "
                     "ORDER BY toString(props)").to_list()
    rels = g.cypher("MATCH ()-[r]->() RETURN type(r) AS type, properties(r) AS props "
                    "ORDER BY toString(props)").to_list()
    return nodes, rels


def small_graph():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:T {id: 1, k: 1, m: {a: 1}})-[:R {w: 1}]->(:T {id: 2, k: 2})")
    return g


@pytest.fixture
def small():
    return small_graph()


# Every write path a property value takes: (statement, the levels the statement adds around
# DEEP, how to read the stored value back).
WRITE_PATHS = [
    ("CREATE (:N {p: DEEP})", 0, "MATCH (n:N) RETURN n.p AS v"),
    ("MATCH (a:T {k: 1}), (b:T {k: 2}) CREATE (a)-[:S {p: DEEP}]->(b)", 0,
     "MATCH ()-[r:S]->() RETURN r.p AS v"),
    ("MERGE (:N {p: DEEP})", 0, "MATCH (n:N) RETURN n.p AS v"),
    ("MERGE (n:N {k: 1}) ON CREATE SET n.p = DEEP", 0, "MATCH (n:N) RETURN n.p AS v"),
    ("MATCH (n:T {k: 1}) MERGE (n)-[r:S]->(n) ON CREATE SET r.p = DEEP", 0,
     "MATCH ()-[r:S]->() RETURN r.p AS v"),
    ("MATCH (n:T {k: 1}) SET n.p = DEEP", 0, "MATCH (n:T {k: 1}) RETURN n.p AS v"),
    ("MATCH (n:T {k: 1}) SET n += {p: DEEP}", 0, "MATCH (n:T {k: 1}) RETURN n.p AS v"),
    ("MATCH (n:T {k: 1}) SET n = {k: 1, p: DEEP}", 0, "MATCH (n:T {k: 1}) RETURN n.p AS v"),
    ("MATCH ()-[r:R]->() SET r.p = DEEP", 0, "MATCH ()-[r:R]->() RETURN r.p AS v"),
    ("MATCH (n:T {k: 1}) SET n.p = [DEEP]", 1, "MATCH (n:T {k: 1}) RETURN n.p AS v"),
    ("UNWIND [1] AS x CREATE (:N {p: DEEP})", 0, "MATCH (n:N) RETURN n.p AS v"),
    ("FOREACH (x IN [1] | CREATE (:N {p: DEEP}))", 0, "MATCH (n:N) RETURN n.p AS v"),
]


@pytest.mark.parametrize("seed_levels", [1, 60], ids=["built-in-cypher", "from-a-parameter"])
@pytest.mark.parametrize("statement, added, read", WRITE_PATHS, ids=[w[0] for w in WRITE_PATHS])
def test_a_write_refuses_a_value_nested_deeper_than_a_save_can_hold(small, statement, added, read,
                                                                    seed_levels):
    seed = python_nested(seed_levels)
    query = statement.replace("DEEP", DEEP)

    # At the limit the value is stored, saved and read back whole.
    fits = small_graph()
    fits.cypher(query, params={"seed": seed, "n": LIMIT - seed_levels - added})
    stored = fits.cypher(read).to_list()
    assert stored == [{"v": python_nested(LIMIT)}]
    assert tovlex.from_bytes(fits.to_bytes()).cypher(read).to_list() == stored

    # One level more is refused; the graph is as it was and still saves.
    before = graph_state(small)
    with pytest.raises(tovlex.CypherExecutionError) as info:
        small.cypher(query, params={"seed": seed, "n": LIMIT + 1 - seed_levels - added})
    # The statement cannot even build a value that deep, so the refusal comes before the write.
    assert str(info.value) == f"Cypher execution error: {BUILT_TOO_DEEP}"
    assert graph_state(small) == before
    assert graph_state(tovlex.from_bytes(small.to_bytes())) == before


def test_a_nested_set_path_counts_the_levels_it_adds(small):
    # m is a map: a value set at m.b sits one level below the property.
    small.cypher(f"MATCH (n:T {{k: 1}}) SET n.m.b = {DEEP}", params={"seed": 1, "n": LIMIT - 2})
    assert tovlex.from_bytes(small.to_bytes()).cypher(
        "MATCH (n:T {k: 1}) RETURN n.m.b AS v").to_list() == [{"v": python_nested(LIMIT - 1)}]
    before = graph_state(small)
    with pytest.raises(tovlex.CypherExecutionError, match="property 'm' cannot be stored"):
        small.cypher(f"MATCH (n:T {{k: 1}}) SET n.m.b = {DEEP}", params={"seed": 1, "n": LIMIT - 1})
    assert graph_state(small) == before


def test_python_values_deeper_than_a_save_can_hold_are_refused_before_writing(small):
    pd = pytest.importorskip("pandas")
    before = graph_state(small)
    deep = python_nested(LIMIT + 1)
    with pytest.raises(RecursionError):
        small.add_nodes(pd.DataFrame({"id": [5], "p": [deep]}), "T", "id")
    with pytest.raises(RecursionError):
        small.add_relationships(pd.DataFrame({"src": [1], "dst": [2], "p": [deep]}), "R", "T",
                                "src", "T", "dst")
    with pytest.raises(RecursionError):
        small.cypher("CREATE (:N {p: $p})", params={"p": deep})
    assert graph_state(small) == before
    assert graph_state(tovlex.from_bytes(small.to_bytes())) == before


# ---- open, close and the writer lease ----------------------------------------------------------

def test_open_creates_a_missing_graph_only_on_save(tmp_path):
    path = tmp_path / "new.tvx"
    g = tovlex.open(str(path))
    assert not path.exists()
    g.cypher(PEOPLE)
    g.close()
    assert path.exists()
    assert answers_in_new_process(str(path)) == answers(g)
    # After close the handle keeps usable data but no longer owns the path.
    g.cypher("CREATE (:City {name: 'Rome'})")
    with pytest.raises(ValueError, match=r"^save\(\) needs a path"):
        g.save()
    assert g.close() is None


def test_with_block_saves_on_a_clean_exit_only(tmp_path):
    path = str(tmp_path / "g.tvx")
    with tovlex.open(path) as g:
        g.cypher(PEOPLE)
    assert tovlex.load(path).cypher("MATCH (n) RETURN count(n) AS n").to_list() == [{"n": 3}]

    with pytest.raises(RuntimeError, match="boom"):
        with tovlex.open(path) as g:
            g.cypher("CREATE (:City {name: 'Rome'})")
            raise RuntimeError("boom")
    # The file keeps the last checkpoint; the committed write waits in the write-ahead log.
    with pytest.warns(UserWarning, match=r"holds 1 commit\(s\) newer than this checkpoint"):
        loaded = tovlex.load(path)
    assert loaded.cypher("MATCH (n) RETURN count(n) AS n").to_list() == [{"n": 3}]
    # The lease went with the block: the path opens again, and opening replays the log.
    with tovlex.open(path) as g:
        assert g.cypher("MATCH (n) RETURN count(n) AS n").to_list() == [{"n": 4}]


@pytest.mark.parametrize("read", [tovlex.load, tovlex.open_session], ids=["load", "open_session"])
def test_a_read_of_the_checkpoint_names_the_commits_its_log_holds_past_it(tmp_path, read):
    path = str(tmp_path / "g.tvx")
    with tovlex.open(path) as g:
        g.cypher(PEOPLE)
    with pytest.raises(RuntimeError, match="boom"):
        with tovlex.open(path) as g:
            g.cypher("CREATE (:City {name: 'Rome'})")
            raise RuntimeError("boom")
    with pytest.warns(UserWarning, match=r"holds 1 commit\(s\) newer than this checkpoint"):
        read(path)


def test_a_second_open_is_refused_while_the_first_lives(tmp_path):
    path = str(tmp_path / "g.tvx")
    first = tovlex.open(path)
    with pytest.raises(tovlex.FileIoError) as info:
        tovlex.open(path)
    message = str(info.value)
    assert message.startswith(f"File I/O error: {path} is open for writing by this same process")
    assert message.endswith("Pass tovlex.open(..., lock=False) only if you are coordinating "
                            "writers yourself.")
    tovlex.open(path, lock=False)  # no lease, no refusal
    del first
    tovlex.open(path)


def test_save_to_another_target_moves_the_path_and_the_lease(tmp_path):
    old, new = str(tmp_path / "old.tvx"), str(tmp_path / "new.tvx")
    g = tovlex.open(old)
    g.cypher(PEOPLE)
    g.save(new)
    assert not os.path.exists(old)
    tovlex.open(old).close()  # the old path's lease was given up
    with pytest.raises(tovlex.FileIoError, match="is open for writing by this same process"):
        tovlex.open(new)
    g.cypher("CREATE (:City {name: 'Rome'})")
    g.save()  # now goes to the new target
    assert tovlex.load(new).cypher("MATCH (n) RETURN count(n) AS n").to_list() == [{"n": 4}]


def test_open_storage_conversion_and_refusals(people, tmp_path):
    path = str(tmp_path / "g.tvx")
    people.save(path)
    assert answers(tovlex.open(path, storage="mapped", lock=False)) == answers(people)
    with pytest.raises(tovlex.ArgumentError) as info:
        tovlex.open(path, storage="disk", lock=False)
    assert str(info.value).startswith(
        f'Invalid argument: cannot open existing graph "{path}" with storage="disk": ')
    assert str(info.value).endswith("To accept whatever the file provides, omit `storage=`.")
    with pytest.raises(tovlex.ArgumentError,
                       match="^Invalid argument: storage mode 'disk' requires a directory path$"):
        tovlex.KnowledgeGraph(storage="disk")


@pytest.mark.parametrize("durable, exc, text", [
    ("FULL", ValueError, 'unknown durability level "FULL". Valid levels are '
                         '["full", "normal", "off"]: '),
    (1, TypeError, 'durable must be a bool or one of ["full", "normal", "off"] '
                   "(True is 'full', False is 'off')"),
])
def test_open_judges_the_durability_level(tmp_path, durable, exc, text):
    with pytest.raises(exc) as info:
        tovlex.open(str(tmp_path / "g.tvx"), durable=durable)
    assert str(info.value).startswith(text)
    assert os.listdir(tmp_path) == []


def test_open_session_serves_the_saved_graph(people, tmp_path):
    path = str(tmp_path / "g.tvx")
    people.save(path)
    session = tovlex.open_session(path)
    assert session.cypher(QUERIES[0]).to_list() == answers(people)[0]


def test_load_warns_about_nothing_without_a_sidecar(people, tmp_path):
    path = str(tmp_path / "g.tvx")
    people.save(path)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tovlex.load(path)


# ---- paths that name no regular file -------------------------------------------------------------

def small_saved(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1})")
    return g


# A NUL byte would cut the name the system sees short: every path argument refuses it as Python's
# own file functions do, and nothing is written, not even under the shortened name.
NUL_CALLS = [
    ("save", lambda g, p: g.save(p)),
    ("load", lambda g, p: tovlex.load(p)),
    ("open", lambda g, p: tovlex.open(p)),
    ("open disk", lambda g, p: tovlex.open(p, storage="disk")),
    ("open_session", lambda g, p: tovlex.open_session(p)),
    ("estimate_load_memory", lambda g, p: tovlex.estimate_load_memory(p)),
    ("disk constructor", lambda g, p: tovlex.KnowledgeGraph(storage="disk", path=p)),
    ("enable_disk_mode", lambda g, p: g.enable_disk_mode(p)),
    ("save_subset", lambda g, p: g.save_subset(p)),
    ("export_embeddings", lambda g, p: g.export_embeddings(p)),
    ("import_embeddings", lambda g, p: g.import_embeddings(p)),
    ("export", lambda g, p: g.export(p, format="graphml")),
    ("export csv pair", lambda g, p: g.export(p, format="csv")),
    ("export_csv", lambda g, p: g.export_csv(p)),
    ("set_memory_limit spill_dir", lambda g, p: g.set_memory_limit(1, spill_dir=p)),
]


@pytest.mark.parametrize("name, call", NUL_CALLS, ids=[c[0] for c in NUL_CALLS])
def test_a_nul_byte_in_a_path_is_refused(tmp_path, name, call):
    g = small_saved(tmp_path)
    # The shortened name exists as a directory for the readers, so that a cut name would load.
    os.mkdir(tmp_path / "cut")
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(ValueError, match="^embedded null byte"):
        call(g, str(tmp_path / "cut") + "\x00evil")
    assert sorted(os.listdir(tmp_path)) == before
    assert os.listdir(tmp_path / "cut") == []


FIFO_LOAD = """
import sys, tovlex
try:
    getattr(tovlex, sys.argv[2])(sys.argv[1])
    print("loaded")
except tovlex.FileFormatError as e:
    print("refused", e)
"""


# A FIFO (or any file that is not a regular file) where a graph file is expected is refused at
# once, never waited on.
@pytest.mark.parametrize("entry", ["load", "open", "open_session", "estimate_load_memory"])
def test_a_fifo_as_the_graph_file_is_refused_without_waiting(tmp_path, entry):
    path = str(tmp_path / "g.tvx")
    os.mkfifo(path)
    r = subprocess.run([sys.executable, "-c", FIFO_LOAD, path, entry], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == (
        f"refused File format error ({path}): graph file '{path}' is not a regular file; "
        "refusing to read it"), r.stdout


# An embeddings file is read the same way: a FIFO in its place is refused at once.
def test_a_fifo_as_the_embeddings_file_is_refused_without_waiting(tmp_path):
    path = str(tmp_path / "v.tvxe")
    os.mkfifo(path)
    script = ("import sys, tovlex\n"
              "try:\n"
              "    tovlex.KnowledgeGraph().import_embeddings(sys.argv[1])\n"
              "    print('imported')\n"
              "except OSError as e:\n"
              "    print('refused', e)\n")
    r = subprocess.run([sys.executable, "-c", script, path], capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == f"refused '{path}' is not a regular file; refusing to read it"


def tvx_with_metadata(data, change):
    length = int.from_bytes(data[9:13], "little")
    meta = json.loads(data[13:13 + length])
    change(meta)
    text = json.dumps(meta, separators=(",", ":"), sort_keys=True).encode()
    return data[:9] + len(text).to_bytes(4, "little") + text + data[13 + length:]


# The metadata sizes each section; a size that disagrees with its section (here the secondary
# labels, whose bytes a size of 0 would skip) is refused instead of losing the section's data.
@pytest.mark.parametrize("size", [0, -1, +1])
def test_a_section_size_that_disagrees_with_its_section_is_refused(tmp_path, size):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P:Q {id: 1}), (:P {id: 2})")
    assert g.cypher("MATCH (n:Q) RETURN count(n) AS c").to_list() == [{"c": 1}]
    data = g.to_bytes()
    assert tovlex.from_bytes(data).cypher("MATCH (n:Q) RETURN count(n) AS c").to_list() == [{"c": 1}]

    def change(meta):
        real = meta["secondary_labels_compressed_size"]
        assert real > 0
        meta["secondary_labels_compressed_size"] = 0 if size == 0 else real + size

    damaged = tvx_with_metadata(data, change)
    with pytest.raises(tovlex.FileFormatError):
        tovlex.from_bytes(damaged)
    path = tmp_path / "g.tvx"
    path.write_bytes(damaged)
    with pytest.raises(tovlex.FileFormatError):
        tovlex.load(str(path))
