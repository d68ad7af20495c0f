"""Transaction: private working copy made at the first write, commit with an optimistic version
check, rollback, read-only transactions, the context manager and the transaction deadline."""

import time

import pytest

import tovlex
from tovlex import tovlex as native

FINISHED = "Invalid argument: Transaction already committed or rolled back"
READ_ONLY = (
    "Invalid argument: Read-only transaction does not support mutations (CREATE, SET, DELETE, "
    "REMOVE, MERGE). Use begin() for read-write."
)
DEADLINE = (
    "Transaction deadline expired before the statement ran. Begin a new transaction, or raise "
    "timeout_ms on begin()."
)


def conflict_text(began, now):
    return (
        f"Transaction conflict: the graph was modified since begin() (began at version {began}, "
        f"now at version {now}), so this transaction's changes are based on a stale snapshot and "
        "were not applied. Retry the transaction — re-run the work against a fresh begin()."
    )


@pytest.fixture
def g():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Person {name: 'Ann', age: 30}), (:Person {name: 'Bob', age: 25})")
    return g


def version(g):
    return g.session().version()


def people(handle):
    return sorted(r["n"] for r in handle.cypher("MATCH (p:Person) RETURN p.name AS n"))


# ---- commit and isolation ----------------------------------------------------------------------


def test_writes_stay_private_until_commit(g):
    tx = g.begin()
    r = tx.cypher("CREATE (:Person {name: 'Cid'})")
    assert r.stats["nodes_created"] == 1
    assert people(tx) == ["Ann", "Bob", "Cid"]
    assert people(g) == ["Ann", "Bob"]
    frozen = g.freeze()
    v = version(g)
    assert tx.commit() is None
    assert people(g) == ["Ann", "Bob", "Cid"]
    assert version(g) == v + 1
    assert people(frozen) == ["Ann", "Bob"]


def test_reads_before_the_first_write_see_the_snapshot(g):
    tx = g.begin()
    g.cypher("CREATE (:Person {name: 'Late'})")
    assert people(tx) == ["Ann", "Bob"]


@pytest.mark.parametrize("begin", ["begin", "begin_read"])
def test_commit_without_writes_is_a_no_op(g, begin):
    tx = getattr(g, begin)()
    assert tx.cypher("MATCH (p:Person) RETURN count(p) AS c")[0]["c"] == 2
    v = version(g)
    assert tx.commit() is None
    assert version(g) == v


def test_several_writes_commit_as_one_version_step(g):
    v = version(g)
    tx = g.begin()
    for name in ["C", "D", "E"]:
        tx.cypher("CREATE (:Person {name: $n})", params={"n": name})
    tx.commit()
    assert version(g) == v + 1
    assert people(g) == ["Ann", "Bob", "C", "D", "E"]
    # the graph keeps working after the version was set back to one step
    g.cypher("MATCH (p:Person {name: 'C'}) SET p.age = 3")
    assert g.cypher("MATCH (p:Person {name: 'C'}) RETURN p.age AS a")[0]["a"] == 3


def test_second_transaction_begun_at_the_same_version_conflicts(g):
    v = version(g)
    first, second = g.begin(), g.begin()
    first.cypher("CREATE (:Person {name: 'One'})")
    second.cypher("CREATE (:Person {name: 'Two'})")
    first.commit()
    with pytest.raises(tovlex.TransactionConflictError) as info:
        second.commit()
    assert str(info.value) == conflict_text(v, v + 1)
    assert people(g) == ["Ann", "Bob", "One"]
    with pytest.raises(tovlex.ArgumentError, match="already committed"):
        second.commit()


def test_direct_write_after_begin_makes_the_commit_conflict(g):
    v = version(g)
    tx = g.begin()
    tx.cypher("CREATE (:Person {name: 'Tx'})")
    g.cypher("CREATE (:Person {name: 'Direct'})")
    with pytest.raises(tovlex.TransactionConflictError) as info:
        tx.commit()
    assert str(info.value) == conflict_text(v, v + 1)
    assert people(g) == ["Ann", "Bob", "Direct"]


def test_each_committed_statement_on_the_graph_moves_the_version_by_one(g):
    v = version(g)
    g.cypher("MATCH (p:Person) RETURN count(p) AS c")
    g.cypher("EXPLAIN CREATE (:Person {name: 'Eve'})")
    assert version(g) == v
    g.cypher("CREATE (:Person {name: 'Eve'})")
    assert version(g) == v + 1
    g.cypher("MATCH (p:Person) SET p.age = coalesce(p.age, 0) + 1")
    assert version(g) == v + 2


def test_a_failed_direct_write_after_begin_leaves_the_commit_possible(g):
    v = version(g)
    tx = g.begin()
    tx.cypher("CREATE (:Person {name: 'Tx'})")
    with pytest.raises(tovlex.KgError):
        g.cypher("MATCH (p:Person) SET p.age = 1 / (p.age - p.age)")
    with pytest.raises(tovlex.KgError):
        g.cypher("MATCH (p:Person {name: 'Ann'}) DETACH DELETE p WITH 1 AS x RETURN x / (x - 1)")
    assert version(g) == v
    tx.commit()
    assert people(g) == ["Ann", "Bob", "Tx"]
    assert g.cypher("MATCH (p:Person {name: 'Ann'}) RETURN p.age AS a")[0]["a"] == 30


def test_failed_statement_keeps_the_transaction_usable(g):
    tx = g.begin()
    tx.cypher("CREATE (:Person {name: 'Kept'})")
    with pytest.raises(tovlex.KgError):
        tx.cypher("CREATE (:Person {name: 'Lost'}) WITH 1 AS x RETURN x / (x - 1)")
    with pytest.raises(tovlex.CypherSyntaxError):
        tx.cypher("MATCH (n RETURN n")
    tx.commit()
    assert people(g) == ["Ann", "Bob", "Kept"]


def test_commit_refused_while_the_graph_is_read_only_can_be_retried(g):
    tx = g.begin()
    tx.cypher("CREATE (:Person {name: 'Eve'})")
    g.read_only(True)
    with pytest.raises(tovlex.ArgumentError, match="Graph is in read-only mode"):
        tx.commit()
    assert people(g) == ["Ann", "Bob"]
    g.read_only(False)
    tx.commit()
    assert people(g) == ["Ann", "Bob", "Eve"]


@pytest.mark.parametrize("switch_on", ["before", "after"])
def test_read_only_mode_stops_mutations_inside_a_transaction(g, switch_on):
    if switch_on == "before":
        g.read_only(True)
    tx = g.begin()
    if switch_on == "after":
        g.read_only(True)
    with pytest.raises(tovlex.ArgumentError, match="Graph is in read-only mode"):
        tx.cypher("CREATE (:Person {name: 'Eve'})")
    assert people(tx) == ["Ann", "Bob"]  # reads stay open
    g.read_only(False)
    tx.cypher("CREATE (:Person {name: 'Eve'})")
    tx.commit()
    assert people(g) == ["Ann", "Bob", "Eve"]


OWNERSHIP_ENDED = ("Invalid argument: Transaction cannot commit: its graph's persistence "
                   "ownership has ended")


@pytest.mark.parametrize("end", ["close", "exit_clean", "exit_raising"])
def test_commit_after_the_graph_gave_up_its_file_is_refused(g, tmp_path, end):
    path = str(tmp_path / "g.tvx")
    g.save(path)
    tx = g.begin()
    tx.cypher("CREATE (:Person {name: 'Eve'})")
    if end == "close":
        g.close()
    else:
        g.__exit__(None if end == "exit_clean" else ValueError, None, None)
    with pytest.raises(tovlex.ArgumentError) as err:
        tx.commit()
    assert str(err.value) == OWNERSHIP_ENDED
    assert people(g) == ["Ann", "Bob"]
    # a transaction begun afterwards commits into the detached graph
    with g.begin() as tx2:
        tx2.cypher("CREATE (:Person {name: 'Fay'})")
    assert people(g) == ["Ann", "Bob", "Fay"]


# ---- the fluent selection ----------------------------------------------------------------------

FRESH_SELECTION = {"levels": 1, "nodes": 0, "plan_steps": 0}


@pytest.mark.parametrize("finish", [lambda tx: tx.commit(),
                                    lambda tx: tx.__exit__(None, None, None)],
                         ids=["commit", "exit"])
def test_a_commit_leaves_the_graph_a_fresh_selection(g, finish):
    tx = g.begin()
    tx.cypher("CREATE (:Person {name: 'Cid'})")
    native._selection_state(g, select=[0, 1])
    assert native._selection_state(g) == {"levels": 2, "nodes": 2, "plan_steps": 1}
    finish(tx)
    assert people(g) == ["Ann", "Bob", "Cid"]
    assert native._selection_state(g) == FRESH_SELECTION


def test_a_commit_that_installs_nothing_keeps_the_selection(g):
    first, second = g.begin(), g.begin()
    first.cypher("CREATE (:Person {name: 'One'})")
    second.cypher("CREATE (:Person {name: 'Two'})")
    first.commit()
    selected = native._selection_state(g, select=[1])
    g.begin().commit()  # nothing written: nothing installed
    g.begin_read().commit()
    with pytest.raises(tovlex.TransactionConflictError):
        second.commit()
    assert native._selection_state(g) == selected


# ---- finished transactions ---------------------------------------------------------------------


@pytest.mark.parametrize("end", ["commit", "rollback"])
@pytest.mark.parametrize("then", [
    lambda tx: tx.commit(),
    lambda tx: tx.rollback(),
    lambda tx: tx.cypher("RETURN 1"),
])
def test_use_after_the_end_is_refused(g, end, then):
    tx = g.begin()
    tx.cypher("CREATE (:Person {name: 'Eve'})")
    getattr(tx, end)()
    with pytest.raises(tovlex.ArgumentError) as info:
        then(tx)
    assert str(info.value) == FINISHED
    assert tx.__exit__(None, None, None) is False
    assert tx.is_read_only is False


def test_rollback_discards(g):
    tx = g.begin()
    tx.cypher("CREATE (:Person {name: 'Eve'})")
    v = version(g)
    assert tx.rollback() is None
    assert people(g) == ["Ann", "Bob"]
    assert version(g) == v


# ---- read-only transactions --------------------------------------------------------------------


@pytest.mark.parametrize("query", [
    "CREATE (:Person {name: 'Eve'})",
    "MATCH (p:Person) SET p.age = 1",
    "MATCH (p:Person) DETACH DELETE p",
])
def test_read_only_transaction_refuses_mutations(g, query):
    tx = g.begin_read()
    assert tx.is_read_only is True
    with pytest.raises(tovlex.ArgumentError) as info:
        tx.cypher(query)
    assert str(info.value) == READ_ONLY
    assert people(tx) == ["Ann", "Bob"]
    tx.commit()
    assert tx.is_read_only is False
    assert people(g) == ["Ann", "Bob"]


def test_read_write_transaction_is_not_read_only(g):
    assert g.begin().is_read_only is False


# ---- context manager ---------------------------------------------------------------------------


def test_with_block_commits_on_clean_exit(g):
    with g.begin() as tx:
        tx.cypher("CREATE (:Person {name: 'Cid'})")
    assert people(g) == ["Ann", "Bob", "Cid"]


def test_with_block_discards_when_the_body_raises(g):
    class Boom(Exception):
        pass

    with pytest.raises(Boom, match="body failed"):
        with g.begin() as tx:
            tx.cypher("CREATE (:Person {name: 'Cid'})")
            raise Boom("body failed")
    assert people(g) == ["Ann", "Bob"]


def test_with_block_after_explicit_commit(g):
    with g.begin() as tx:
        tx.cypher("CREATE (:Person {name: 'Cid'})")
        tx.commit()
    assert people(g) == ["Ann", "Bob", "Cid"]


def test_exit_requires_its_three_arguments(g):
    with pytest.raises(TypeError):
        g.begin().__exit__(None)


# ---- deadline ----------------------------------------------------------------------------------


def test_statement_after_the_transaction_deadline_is_refused(g):
    tx = g.begin(timeout_ms=1)
    time.sleep(0.02)
    with pytest.raises(tovlex.CypherTimeoutError) as info:
        tx.cypher("RETURN 1")
    assert str(info.value) == DEADLINE


@pytest.mark.parametrize("kwargs", [{}, {"timeout_ms": 0}, {"timeout_ms": None}])
def test_no_transaction_deadline(g, kwargs):
    tx = g.begin(**kwargs)
    time.sleep(0.01)
    assert tx.cypher("RETURN 1 AS x")[0]["x"] == 1


@pytest.mark.parametrize("begin", ["begin", "begin_read"])
def test_negative_timeout_is_refused(g, begin):
    with pytest.raises(OverflowError):
        getattr(g, begin)(timeout_ms=-1)


# ---- arguments and result forms ----------------------------------------------------------------


def test_positional_order_is_query_params_to_df(g):
    tx = g.begin()
    assert tx.cypher("RETURN $x AS x", {"x": 5}).to_list() == [{"x": 5}]
    with pytest.raises(TypeError) as info:
        tx.cypher("RETURN 1", None, {"x": 5})
    assert "while processing 'to_df'" in getattr(info.value, "__notes__", [])


def test_explain_gives_a_view_even_with_to_df(g):
    r = g.begin().cypher("EXPLAIN MATCH (p:Person) RETURN p", to_df=True)
    assert isinstance(r, tovlex.ResultView)


def test_format_csv_returns_text(g):
    out = g.begin().cypher("MATCH (p:Person) RETURN p.name AS n ORDER BY n FORMAT CSV")
    assert out.splitlines() == ["n", "Ann", "Bob"]


def test_write_scope_applies_inside_the_transaction(g):
    tx = g.begin()
    with pytest.raises(TypeError, match="a str cannot be used"):
        tx.cypher("CREATE (:Person {name: 'Eve'})", write_scope="Person")
    with pytest.raises(tovlex.KgError):
        tx.cypher("CREATE (:Person {name: 'Eve'})", write_scope=[])
    tx.cypher("CREATE (:Person {name: 'Eve'})", write_scope=["Person"])
    tx.commit()
    assert people(g) == ["Ann", "Bob", "Eve"]
