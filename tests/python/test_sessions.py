"""Session: lock-free snapshot reads, serialised writes behind the writer lock with a version
counter, snapshots and cursors that keep their own state, and threads reading while others
write."""

import os
import signal
import threading
import time

import pytest

import tovlex
from tovlex import tovlex as native

READ_ONLY_TEXT = (
    "Invalid argument: Session.cypher() is read-only — CREATE/SET/DELETE/REMOVE/MERGE are not "
    "allowed here. Use Session.execute() for serialized writes."
)


@pytest.fixture
def g():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Person {name: 'Ann', age: 30}), (:Person {name: 'Bob', age: 25}), "
             "(:City {name: 'Oslo'})")
    return g


def count(handle, label="Person"):
    return handle.cypher(f"MATCH (n:{label}) RETURN count(n) AS c")[0]["c"]


# ---- reads -------------------------------------------------------------------------------------


@pytest.mark.parametrize("query", [
    "CREATE (:Person {name: 'Eve'})",
    "EXPLAIN CREATE (:Person {name: 'Eve'})",
    "MATCH (p:Person) SET p.age = 1",
    "MERGE (:City {name: 'Rome'})",
])
def test_cypher_refuses_writes_and_keeps_the_version(g, query):
    s = g.session()
    version = s.version()
    with pytest.raises(tovlex.ArgumentError) as info:
        s.cypher(query)
    assert str(info.value) == READ_ONLY_TEXT
    assert s.version() == version
    assert count(s) == 2


def test_read_only_statement_through_execute_is_a_plain_read(g):
    s = g.session()
    version = s.version()
    query = "MATCH (p:Person) RETURN p.name AS name ORDER BY name"
    assert s.execute(query).to_list() == s.cypher(query).to_list() == [
        {"name": "Ann"}, {"name": "Bob"}]
    assert s.version() == version


def test_explain_of_a_write_through_execute_writes_nothing(g):
    s = g.session()
    version = s.version()
    plan = s.execute("EXPLAIN CREATE (:Person {name: 'Eve'})")
    assert isinstance(plan, tovlex.ResultView)
    assert s.version() == version
    assert count(s) == 2


def test_informational_members(g):
    s = g.session()
    assert s.node_count() == 3
    assert s.node_types == ["City", "Person"]
    assert repr(s) == f"Session(nodes=3, types=2, version={s.version()})"
    s.execute("CREATE (:Animal {name: 'Rex'})")
    assert s.node_types == ["Animal", "City", "Person"]
    assert repr(s) == f"Session(nodes=4, types=3, version={s.version()})"


# ---- writes ------------------------------------------------------------------------------------


def test_execute_write_is_seen_by_later_reads_and_moves_the_version(g):
    s = g.session()
    v0 = s.version()
    r = s.execute("CREATE (:Person {name: 'Cid', age: 41})")
    assert r.stats["nodes_created"] == 1
    v1 = s.version()
    assert v1 > v0
    assert count(s) == 3
    s.execute("MATCH (p:Person {name: 'Cid'}) SET p.age = 42")
    assert s.version() > v1
    assert s.cypher("MATCH (p:Person {name: 'Cid'}) RETURN p.age AS a")[0]["a"] == 42


def test_snapshot_keeps_the_state_before_later_writes(g):
    s = g.session()
    before = s.snapshot()
    assert isinstance(before, tovlex.FrozenGraph)
    s.execute("CREATE (:Person {name: 'Cid'})")
    after = s.snapshot()
    assert (count(before), count(after)) == (2, 3)
    assert before.node_count() == 3 and after.node_count() == 4


def test_session_and_its_graph_fork_on_write(g):
    s = g.session()
    s.execute("CREATE (:Person {name: 'FromSession'})")
    g.cypher("CREATE (:Person {name: 'FromGraph'})")
    session_names = {r["n"] for r in s.cypher("MATCH (p:Person) RETURN p.name AS n")}
    graph_names = {r["n"] for r in g.cypher("MATCH (p:Person) RETURN p.name AS n")}
    assert session_names == {"Ann", "Bob", "FromSession"}
    assert graph_names == {"Ann", "Bob", "FromGraph"}


def test_failed_write_changes_nothing(g):
    s = g.session()
    with pytest.raises(tovlex.KgError):
        s.execute("CREATE (:Person {name: 'Eve'}) WITH 1 AS x RETURN x / (x - 1)")
    assert count(s) == 2
    s.execute("CREATE (:Person {name: 'Eve'})")
    assert count(s) == 3


def test_write_scope_and_provenance_arguments(g):
    s = g.session()
    with pytest.raises(TypeError, match="a str cannot be used where a sequence of str is expected"):
        s.execute("CREATE (:Person {name: 'Eve'})", write_scope="Person")
    s.execute("CREATE (:Person {name: 'Eve'})", write_scope=["Person"], git_sha="abc",
              modified_by="me")
    assert count(s) == 3
    with pytest.raises(tovlex.KgError):
        s.execute("CREATE (:Person {name: 'Fay'})", write_scope=[])
    assert count(s) == 3


def test_execute_positional_order(g):
    s = g.session()
    r = s.execute("CREATE (p:Person {name: $n}) RETURN p.name AS n", False, {"n": "Eve"})
    assert r.to_list() == [{"n": "Eve"}]
    with pytest.raises(TypeError) as info:
        s.cypher("RETURN $n AS n", {"n": 1})
    assert "while processing 'to_df'" in getattr(info.value, "__notes__", [])


def test_format_csv_wins_over_to_df(g):
    out = g.session().execute("MATCH (c:City) RETURN c.name AS n FORMAT CSV", to_df=True)
    assert isinstance(out, str) and out.splitlines() == ["n", "Oslo"]


# ---- cursors and defaults ----------------------------------------------------------------------


def test_cursor_is_an_independent_handle(g):
    s = g.session()
    s.execute("CREATE (:Person {name: 'Cid'})")
    cur = s.cursor()
    assert isinstance(cur, tovlex.KnowledgeGraph)
    assert count(cur) == 3
    cur.cypher("CREATE (:Person {name: 'OnlyInCursor'})")
    s.execute("CREATE (:Person {name: 'OnlyInSession'})")
    assert count(cur) == 4 and count(s) == 4
    assert cur.cypher("MATCH (p:Person {name: 'OnlyInSession'}) RETURN p").to_list() == []


def test_defaults_are_captured_at_creation(g):
    query = "UNWIND range(1, 5) AS x RETURN x"
    early = g.session()
    g.set_default_row_limit(2)
    late = g.session()
    g.set_default_row_limit(None)
    assert len(early.cypher(query)) == 5
    assert len(late.cypher(query)) == 2
    assert len(late.snapshot().cypher(query)) == 2
    assert len(late.cursor().cypher(query)) == 2
    assert late.cursor().get_default_row_limit() == 2


# ---- threads -----------------------------------------------------------------------------------


def run_threads(targets):
    errors = []

    def wrap(fn):
        def body():
            try:
                fn()
            except Exception as exc:  # pragma: no cover - reported below
                errors.append(exc)
        return body

    threads = [threading.Thread(target=wrap(fn)) for fn in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_concurrent_writes_lose_no_update():
    s = tovlex.KnowledgeGraph().session()
    s.execute("CREATE (:Counter {n: 0})")
    before = s.snapshot()

    def bump():
        for _ in range(25):
            s.execute("MATCH (c:Counter) SET c.n = c.n + 1")

    run_threads([bump] * 4)
    assert s.cypher("MATCH (c:Counter) RETURN c.n AS n")[0]["n"] == 100
    assert before.cypher("MATCH (c:Counter) RETURN c.n AS n")[0]["n"] == 0


def test_readers_see_whole_writes_only():
    s = tovlex.KnowledgeGraph().session()
    seen = []

    def writer():
        for i in range(30):
            # each write adds a balanced pair: a reader seeing half of one would see an odd count
            s.execute("CREATE (:Item {v: $v}), (:Item {v: -$v})", params={"v": i + 1})

    def reader():
        last = 0
        for _ in range(40):
            r = s.cypher("MATCH (n:Item) RETURN count(n) AS c, sum(n.v) AS total")[0]
            seen.append((r["c"], r["total"]))
            assert r["c"] >= last  # a later snapshot never goes back
            last = r["c"]

    run_threads([writer, writer, reader, reader, reader])
    assert all(c % 2 == 0 and total in (0, None) for c, total in seen)
    assert count(s, "Item") == 120


def test_mixed_readers_and_writers_on_eight_threads_stay_consistent():
    # Four writers, each with its own counter and balanced pairs of items; four readers that
    # check every snapshot: counters never go back, pairs are never seen half-written, and a
    # frozen graph taken mid-run keeps answering the same.
    s = tovlex.KnowledgeGraph().session()
    s.execute("UNWIND range(0, 3) AS w CREATE (:Counter {w: w, n: 0})")
    problems = []

    def writer(w):
        def run():
            for i in range(30):
                s.execute("MATCH (c:Counter {w: $w}) SET c.n = c.n + 1 "
                          "CREATE (:Item {v: $v}), (:Item {v: -$v})",
                          params={"w": w, "v": w * 1000 + i + 1})
        return run

    def reader():
        last = [0] * 4
        for _ in range(40):
            frozen = s.snapshot()
            first = frozen.cypher("MATCH (c:Counter) RETURN c.w AS w, c.n AS n ORDER BY w")
            counts = [r["n"] for r in first]
            items = frozen.cypher("MATCH (n:Item) RETURN count(n) AS c, sum(n.v) AS t")[0]
            if any(a < b for a, b in zip(counts, last)):
                problems.append(("went back", counts, last))
            if items["c"] != 2 * sum(counts) or items["t"] not in (0, None):
                problems.append(("half write", counts, items))
            again = frozen.cypher("MATCH (c:Counter) RETURN c.w AS w, c.n AS n ORDER BY w")
            if [r["n"] for r in again] != counts:
                problems.append(("snapshot moved", counts))
            last = counts

    run_threads([writer(w) for w in range(4)] + [reader] * 4)
    assert problems == []
    final = s.cypher("MATCH (c:Counter) RETURN c.n AS n")
    assert [r["n"] for r in final] == [30] * 4
    assert count(s, "Item") == 240


def test_a_write_beside_a_held_snapshot_moves_the_version_one_step(g):
    s = g.session()
    held = s.snapshot()
    v0 = s.version()
    s.execute("CREATE (:Person {name: 'Cid'})")
    assert s.version() == v0 + 1
    held_after = s.snapshot()
    with pytest.raises(tovlex.KgError):
        s.execute("MATCH (p:Person) SET p.age = 1 / (p.age - p.age)")
    assert s.version() == v0 + 1
    assert (count(s), count(held_after), count(held)) == (3, 3, 2)


def resident_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS line")


def test_memory_left_by_dropped_snapshots_goes_back_at_the_next_write():
    # Each write beside a held snapshot copies part of the graph; once the snapshots are dropped,
    # the next write finds the graph unshared, changes it in place and hands the freed memory
    # back. A write that kept its own reference to the graph would copy it again and hand
    # nothing back.
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, 19999) AS i CREATE (:P {id: i, v: i, w: i})")
    s = g.session()
    del g
    s.execute("MATCH (n:P {id: 0}) SET n.v = 0")
    # Whatever earlier tests in this process left with the allocators goes first, so the copies
    # below take fresh pages.
    tovlex.trim_memory()
    base = resident_mib()
    snaps = []
    for i in range(300):
        snaps.append(s.snapshot())
        s.execute("MATCH (n:P {id: $id}) SET n.v = $v", params={"id": (i * 7919) % 20000, "v": -i})
    peak = resident_mib()
    assert peak - base > 20  # the copies the snapshots hold
    del snaps
    s.execute("MATCH (n:P {id: 1}) SET n.v = 1")
    assert resident_mib() - base < (peak - base) / 4
    assert s.cypher("MATCH (n:P) WHERE n.v < 0 RETURN count(n) AS c")[0]["c"] == 299


# ---- the version and the embedder --------------------------------------------------------------


class Embedder:
    """Answers one fixed vector per text; `during`, when set, runs inside every embed call."""

    dimension = 2

    def __init__(self, during=None):
        self.during = during

    def embed(self, texts):
        if self.during is not None:
            self.during()
        return [[0.0, 1.0] for _ in texts]


def doc_session(model):
    """A Session over Doc nodes 1 and 2 with two-wide embeddings in `vec`, and Doc 3 without."""
    pd = pytest.importorskip("pandas")
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2], "vec": [[1.0, 0.0], [0.0, 1.0]]}), "Doc", "id",
                column_types={"vec": "embedding"})
    g.set_embedder(model)
    s = g.session()
    # The first write copies the graph the KnowledgeGraph shares; from then on the session holds
    # its graph alone, and a direct write that no snapshot shares runs in place.
    s.execute("CREATE (:Doc {id: 3})")
    return s


def run_with_timeout(fn, seconds=60):
    """fn() on a thread of its own; a call still running after `seconds` fails the test."""
    outcome = {}

    def body():
        try:
            outcome["value"] = fn()
        except BaseException as exc:  # handed to the test below
            outcome["error"] = exc

    t = threading.Thread(target=body, daemon=True)
    t.start()
    t.join(seconds)
    assert not t.is_alive(), "the call did not return (deadlocked)"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


SCORES = {"plain": "1.0", "text_score": "text_score(d, 'vec', 'probe')"}
WRITE_ROADS = {
    "in place": (False, "plain"),
    "beside a held snapshot": (True, "plain"),
    "isolated": (False, "text_score"),
}


@pytest.mark.parametrize("hold, score", WRITE_ROADS.values(), ids=WRITE_ROADS.keys())
def test_a_committed_write_moves_the_version_by_one_and_nothing_else_moves_it(hold, score):
    s = doc_session(Embedder())
    held = s.snapshot() if hold else None
    expr = SCORES[score]
    v = s.version()
    s.execute(f"MATCH (d:Doc {{id: 1}}) SET d.s = {expr}")
    assert s.version() == v + 1

    s.execute("MATCH (d:Doc) RETURN count(d) AS c")
    s.cypher("MATCH (d:Doc) RETURN count(d) AS c")
    s.execute(f"EXPLAIN MATCH (d:Doc) SET d.s = {expr}")
    assert s.version() == v + 1
    # Doc 1 is written before Doc 2 fails: the statement is undone and the version stays.
    with pytest.raises(tovlex.KgError, match="division by zero"):
        s.execute(f"MATCH (d:Doc) WITH d ORDER BY d.id SET d.s = {expr}, "
                  "d.t = CASE WHEN d.id = 2 THEN 1 / 0 ELSE 1 END")
    assert s.version() == v + 1
    assert s.cypher("MATCH (d:Doc) WHERE d.t IS NOT NULL RETURN count(d) AS c")[0]["c"] == 0

    s.execute(f"MATCH (d:Doc) WHERE d.id < 3 SET d.s = {expr}")
    assert s.version() == v + 2
    assert repr(s).endswith(f"version={v + 2})")
    if held is not None:
        assert held.cypher("MATCH (d:Doc) WHERE d.s IS NOT NULL RETURN count(d) AS c")[0]["c"] == 0


def stored_score(doc_id):
    return lambda s, result: s.cypher(f"MATCH (d:Doc {{id: {doc_id}}}) RETURN d.s AS s")[0]["s"]


# (statement, Doc nodes afterwards, the score it computed for Doc 2)
EMBEDDING_WRITES = {
    "set": ("MATCH (d:Doc) WHERE d.id < 3 SET d.s = text_score(d, 'vec', 'probe')", 3,
            stored_score(2)),
    "return-after-create": ("CREATE (:Doc {id: 9}) WITH 1 AS one MATCH (d:Doc {id: 2}) "
                            "RETURN text_score(d, 'vec', 'probe') AS s", 4,
                            lambda s, result: result[0]["s"]),
    "subquery": ("CALL { MATCH (d:Doc {id: 2}) RETURN d, text_score(d, 'vec', 'probe') AS s } "
                 "SET d.s = s", 3, stored_score(2)),
}


@pytest.mark.parametrize("query, docs, score", EMBEDDING_WRITES.values(),
                         ids=EMBEDDING_WRITES.keys())
def test_an_embedder_can_read_its_session_while_a_write_embeds_a_query_text(query, docs, score):
    seen = []
    model = Embedder(during=lambda: seen.append(
        (s.cypher("MATCH (d:Doc) RETURN count(d) AS c")[0]["c"], s.version())))
    s = doc_session(model)
    v = s.version()
    result = run_with_timeout(lambda: s.execute(query))
    # The callback read the last committed graph; the write was then published as one step.
    assert seen == [(3, v)]
    assert s.version() == v + 1
    assert count(s, "Doc") == docs
    assert score(s, result) == pytest.approx(1.0)


READ_ONLY_MODE = "Invalid argument: Graph is in read-only mode"


@pytest.mark.parametrize("switch_on", ["before", "after"])
def test_execute_follows_the_read_only_mode_of_its_graph(g, switch_on):
    if switch_on == "before":
        g.read_only(True)
    s = g.session()
    if switch_on == "after":
        g.read_only(True)
    v0 = s.version()
    with pytest.raises(tovlex.ArgumentError) as err:
        s.execute("CREATE (:Person {name: 'Eve'})")
    assert str(err.value).startswith(READ_ONLY_MODE)
    assert (count(s), s.version()) == (2, v0)
    # reads through execute stay open
    assert s.execute("MATCH (p:Person) RETURN count(p) AS c")[0]["c"] == 2
    g.read_only(False)
    s.execute("CREATE (:Person {name: 'Eve'})")
    assert count(s) == 3


def test_reads_during_a_long_write_see_before_or_after_only():
    s = tovlex.KnowledgeGraph().session()
    s.execute("UNWIND range(1, 10) AS i CREATE (:T {v: i})")
    done = threading.Event()
    errors = []

    def writer():
        try:
            s.execute("UNWIND range(1, 5000) AS i CREATE (:T {v: i})")
        except Exception as exc:  # reported below
            errors.append(exc)
        finally:
            done.set()

    t = threading.Thread(target=writer)
    t.start()
    seen = set()
    while not done.is_set():
        seen.add(s.cypher("MATCH (n:T) RETURN count(n) AS c")[0]["c"])
    t.join()
    assert errors == []
    seen.add(count(s, "T"))
    assert seen <= {10, 5010}
    assert count(s, "T") == 5010


# ---- Ctrl-C ------------------------------------------------------------------------------------


@pytest.mark.parametrize("make", [lambda g: g.session(), lambda g: g.freeze()],
                         ids=["session", "frozen"])
def test_sigint_stops_a_running_read(make):
    if os.name != "posix":
        pytest.skip("POSIX signals only")
    handle = make(tovlex.KnowledgeGraph())
    seen = []
    previous = signal.signal(signal.SIGINT, lambda signum, frame: seen.append(signum))

    def send():
        give_up = time.monotonic() + 30
        while native._interrupt_guard_state()["nesting"] < 1 and time.monotonic() < give_up:
            time.sleep(0.001)
        os.kill(os.getpid(), signal.SIGINT)

    sender = threading.Thread(target=send)
    try:
        sender.start()
        with pytest.raises(KeyboardInterrupt) as info:
            handle.cypher("UNWIND range(1, 1000000) AS x UNWIND range(1, 100000) AS y "
                          "RETURN count(*) AS c", timeout_ms=0)
        sender.join()
    finally:
        signal.signal(signal.SIGINT, previous)
    assert str(info.value) == "Query interrupted"
    assert seen == []
    assert native._interrupt_guard_state()["nesting"] == 0


def test_session_over_a_durable_graph_takes_no_writes_until_the_log_is_given_up(tmp_path):
    path = str(tmp_path / "g.tvx")
    g = tovlex.open(path)
    g.cypher("CREATE (:A {id: 1})")
    s = g.session()
    version = s.version
    # While the graph's handle owns the log, a session write would reach no log: refused, and
    # nothing changes anywhere. Reads go on.
    with pytest.raises(tovlex.ArgumentError) as info:
        s.execute("CREATE (:A {id: 2})")
    assert "A Session cannot execute write queries against a graph opened with durable=True" in str(info.value)
    assert s.version == version
    assert s.cypher("MATCH (a:A) RETURN count(*) AS c").scalar() == 1
    # A cursor shares the data but not the log: its writes are refused too.
    cursor = s.cursor()
    with pytest.raises(ValueError, match="derived from a durable graph"):
        cursor.cypher("CREATE (:A {id: 3})")
    g.cypher("CREATE (:A {id: 4})")
    g.close()
    # The handle gave the log up: the session goes on with its own copy, which the file never sees.
    s.execute("CREATE (:A {id: 5})")
    assert sorted(r["id"] for r in s.cypher("MATCH (a:A) RETURN a.id AS id")) == [1, 5]
    free = s.cursor()
    free.cypher("CREATE (:A {id: 6})")
    assert free.cypher("MATCH (a:A) RETURN count(*) AS c").scalar() == 3
    reopened = tovlex.open(path)
    assert sorted(r["id"] for r in reopened.cypher("MATCH (a:A) RETURN a.id AS id")) == [1, 4]
