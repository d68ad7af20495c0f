"""FrozenGraph: an immutable snapshot that never sees later writes, refuses mutations, keeps the
query defaults it was made with, and serves many reader threads while the source changes."""

import threading

import pytest

import tovlex

FROZEN_TEXT = (
    "Invalid argument: FrozenGraph is an immutable snapshot — CREATE/SET/DELETE/REMOVE/MERGE are "
    "not allowed. Mutate the source KnowledgeGraph, then take a fresh freeze()."
)


@pytest.fixture
def g():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Person {name: 'Ann', age: 30}), (:Person {name: 'Bob', age: 25}), "
             "(:City {name: 'Oslo'})")
    return g


def names(view):
    return [row["name"] for row in view]


# ---- snapshot isolation ------------------------------------------------------------------------


def test_freeze_keeps_the_state_it_was_taken_at(g):
    before = g.freeze()
    g.cypher("CREATE (:Person {name: 'Cid', age: 41})")
    g.cypher("MATCH (p:Person {name: 'Ann'}) SET p.age = 99")
    assert before.node_count() == 3
    assert names(before.cypher("MATCH (p:Person) RETURN p.name AS name ORDER BY name")) == [
        "Ann", "Bob"]
    assert before.cypher("MATCH (p:Person {name: 'Ann'}) RETURN p.age AS a")[0]["a"] == 30
    after = g.freeze()
    assert after.node_count() == 4
    assert after.cypher("MATCH (p:Person {name: 'Ann'}) RETURN p.age AS a")[0]["a"] == 99


def test_snapshot_outlives_its_source():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:T {v: 1})")
    frozen = g.freeze()
    del g
    assert frozen.cypher("MATCH (t:T) RETURN t.v AS v").to_list() == [{"v": 1}]


def test_informational_members(g):
    g.cypher("CREATE (:Animal {name: 'Rex'})")
    frozen = g.freeze()
    assert frozen.node_types == ["Animal", "City", "Person"]
    assert repr(frozen) == "FrozenGraph(nodes=4, types=3)"
    assert repr(tovlex.KnowledgeGraph().freeze()) == "FrozenGraph(nodes=0, types=0)"


# ---- refusals ----------------------------------------------------------------------------------


@pytest.mark.parametrize("query", [
    "CREATE (:Person {name: 'Eve'})",
    "MERGE (:Person {name: 'Ann'})",
    "MATCH (p:Person) SET p.age = 1",
    "MATCH (p:Person) DETACH DELETE p",
    "MATCH (p:Person) REMOVE p.age",
    "EXPLAIN CREATE (:Person {name: 'Eve'})",
])
def test_mutations_are_refused_and_change_nothing(g, query):
    frozen = g.freeze()
    with pytest.raises(tovlex.ArgumentError) as info:
        frozen.cypher(query)
    assert str(info.value) == FROZEN_TEXT
    assert frozen.cypher("MATCH (p:Person) RETURN p.age AS a ORDER BY a").to_list() == [
        {"a": 25}, {"a": 30}]
    assert g.cypher("MATCH (n) RETURN count(n) AS c")[0]["c"] == 3


def test_syntax_errors_are_raised_as_such(g):
    with pytest.raises(tovlex.CypherSyntaxError):
        g.freeze().cypher("MATCH (n RETURN n")


# ---- arguments and result forms ----------------------------------------------------------------


def test_positional_order_is_query_to_df_params(g):
    frozen = g.freeze()
    r = frozen.cypher("MATCH (p:Person {name: $n}) RETURN p.age AS a", False, {"n": "Bob"})
    assert r.to_list() == [{"a": 25}]
    # a dict in second place is taken for to_df
    with pytest.raises(TypeError) as info:
        frozen.cypher("RETURN $n AS n", {"n": 1})
    assert "while processing 'to_df'" in getattr(info.value, "__notes__", [])


@pytest.mark.parametrize("kwargs, exc, param", [
    ({"params": [1]}, TypeError, "params"),
    ({"timeout_ms": -1}, OverflowError, "timeout_ms"),
    ({"max_work_units": "5"}, TypeError, "max_work_units"),
    ({"row_limit": 2**64}, OverflowError, "row_limit"),
    ({"to_df": 1}, TypeError, "to_df"),
])
def test_argument_errors_name_the_parameter(g, kwargs, exc, param):
    with pytest.raises(exc) as info:
        g.freeze().cypher("RETURN 1", **kwargs)
    assert f"while processing '{param}'" in getattr(info.value, "__notes__", [])


def test_write_arguments_are_not_accepted(g):
    with pytest.raises(TypeError, match="write_scope"):
        g.freeze().cypher("RETURN 1", write_scope=["Person"])


def test_format_csv_wins_over_to_df(g):
    out = g.freeze().cypher("MATCH (p:Person) RETURN p.name AS n ORDER BY n FORMAT CSV",
                            to_df=True)
    assert isinstance(out, str)
    assert out.splitlines()[0] == "n"
    assert "Ann" in out and "Bob" in out


def test_to_df_gives_a_data_frame(g):
    pd = pytest.importorskip("pandas")
    df = g.freeze().cypher("MATCH (p:Person) RETURN p.name AS n ORDER BY n", to_df=True)
    assert isinstance(df, pd.DataFrame)
    assert df["n"].tolist() == ["Ann", "Bob"]


# ---- captured defaults -------------------------------------------------------------------------


def test_defaults_are_captured_at_freeze(g):
    query = "UNWIND range(1, 5) AS x RETURN x"
    early = g.freeze()
    g.set_default_row_limit(2)
    g.set_default_timeout(5000)
    late = g.freeze()
    g.set_default_row_limit(None)
    assert len(early.cypher(query)) == 5
    assert early.cypher(query).diagnostics["timeout_ms"] == 180000
    assert len(late.cypher(query)) == 2
    assert len(late.cypher(query, row_limit=4)) == 4
    assert late.cypher(query).diagnostics["timeout_ms"] == 5000
    # 0 turns the deadline off even over a handle default
    assert late.cypher(query, timeout_ms=0).diagnostics["timeout_ms"] is None


# ---- threads -----------------------------------------------------------------------------------


def test_readers_see_one_state_while_the_source_is_written():
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 50) AS i CREATE (:Item {v: i})")
    frozen = g.freeze()
    answers, errors = [], []

    def reader():
        try:
            for _ in range(30):
                r = frozen.cypher("MATCH (n:Item) RETURN count(n) AS c, sum(n.v) AS s")[0]
                answers.append((r["c"], r["s"]))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=reader) for _ in range(4)]
    for t in threads:
        t.start()
    for i in range(40):
        g.cypher("CREATE (:Item {v: $v})", params={"v": 1000 + i})
        g.cypher("MATCH (n:Item {v: $v}) DETACH DELETE n", params={"v": i + 1})
    for t in threads:
        t.join()
    assert errors == []
    assert set(answers) == {(50, 1275)}
    assert g.cypher("MATCH (n:Item) RETURN count(n) AS c")[0]["c"] == 50
