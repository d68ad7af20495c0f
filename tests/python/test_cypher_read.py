"""KnowledgeGraph.cypher(): reads, parameters, limits, EXPLAIN, result forms, argument errors,
and writes with the reads over what they wrote."""

import os
import re
import signal
import threading
import time
import warnings

import pytest

import tovlex

TIMEOUT_HINT = (
    "Query timed out. Hints: anchor the query with MATCH (n {id: ...}) or a pattern property "
    "matching an indexed column (e.g. MATCH (n {label: 'X'})). To allow a longer run, raise this "
    "call's deadline — timeout_ms=N in Python and in the MCP cypher_query tool, --timeout-ms N on "
    "the CLI, or kg.set_default_timeout(ms) for every later Python query on that graph; 0 means no "
    "deadline."
)

# Long enough to pass any 1 ms deadline, small enough for the collection limits.
# Every row is read (sum reads x and y), so the statement runs long wherever it runs.
LONG_QUERY = "UNWIND range(1, 1000000) AS x UNWIND range(1, 1000) AS y RETURN sum(x + y) AS c"


@pytest.fixture
def g():
    return tovlex.KnowledgeGraph()


@pytest.fixture
def people():
    g = tovlex.KnowledgeGraph()
    g.cypher(
        "CREATE (:Person {name: 'Cid', age: 41}), (:Person {name: 'Ann', age: 30}), "
        "(:Person {name: 'Bob', age: 25}), (:City {name: 'Oslo'})")
    return g


# ---- reads without data ------------------------------------------------------------------------


# The right side of IN is an operand like any other: a comprehension, a concatenation or a slice
# of bracketed lists reads as it does elsewhere, and a plain list literal keeps working.
@pytest.mark.parametrize("query, expected", [
    ("RETURN 1 IN [x IN range(1, 3) | x] AS v", True),
    ("RETURN 5 IN [x IN range(1, 3) | x] AS v", False),
    ("RETURN 20 IN [x IN range(1, 3) | x * 10] AS v", True),
    ("RETURN 1 IN [x IN range(1, 3) WHERE x > 1] AS v", False),
    ("RETURN 2 IN [x IN range(1, 3) WHERE x > 1] AS v", True),
    ("RETURN 3 IN [1, 2] + [3] AS v", True),
    ("RETURN 1 IN [1, 2, 3][1..] AS v", False),
    ("RETURN [2] IN [[1], [2]] AS v", True),
    ("RETURN 2 IN [1, 2] AS v", True),
    ("RETURN [y IN [1, 5] WHERE y IN [x IN range(1, 3) | x]] AS v", [1]),
])
def test_in_takes_any_list_operand(g, query, expected):
    assert g.cypher(query).to_list() == [{"v": expected}]


def test_in_a_comprehension_filters_matched_nodes(people):
    rows = people.cypher(
        "MATCH (n:Person) WHERE n.name IN [p IN $people | p.name] RETURN n.name AS name "
        "ORDER BY name", params={"people": [{"name": "Ann"}, {"name": "Cid"}, {"name": "Zed"}]})
    assert rows.to_list() == [{"name": "Ann"}, {"name": "Cid"}]


def test_read_returns_a_result_view_with_diagnostics(g):
    r = g.cypher("UNWIND [3, 1, 2] AS x RETURN x ORDER BY x")
    assert isinstance(r, tovlex.ResultView)
    assert r.columns == ["x"]
    assert r.to_list() == [{"x": 1}, {"x": 2}, {"x": 3}]
    assert r.stats is None
    assert r.diagnostics["timeout_ms"] == 180000
    assert r.diagnostics["row_limit"] is None


@pytest.mark.parametrize("params, query, expected", [
    ({"a": 1, "b": 2}, "RETURN $a + $b AS v", 3),
    ({"s": "x"}, "RETURN $s + 'y' AS v", "xy"),
    ({"l": [1, 2, 3]}, "RETURN size($l) AS v", 3),
    ({"m": {"k": "v"}}, "RETURN $m.k AS v", "v"),
    ({"n": None}, "RETURN $n AS v", None),
])
def test_params_reach_the_statement(g, params, query, expected):
    assert g.cypher(query, params=params)[0]["v"] == expected


def test_params_errors_come_before_the_statement_runs(g):
    with pytest.raises(TypeError):
        g.cypher("RETURN $a", params={1: 2})
    # Even before the text is parsed.
    with pytest.raises(TypeError):
        g.cypher("RETURN (", params={1: 2})
    with pytest.raises(TypeError, match=r"Query parameter \$a has unsupported Python type 'object'"):
        g.cypher("RETURN $a", params={"a": object()})
    with pytest.raises(OverflowError):
        g.cypher("RETURN $a", params={"a": 2**63})
    with pytest.raises(TypeError) as info:
        g.cypher("RETURN 1", params=[("a", 1)])
    assert "while processing 'params'" in info.value.__notes__


def test_missing_parameter_is_an_execution_error(g):
    with pytest.raises(tovlex.CypherExecutionError, match=r"Missing parameter: \$missing"):
        g.cypher("RETURN $missing")


def test_syntax_error_class_and_position(g):
    with pytest.raises(tovlex.CypherSyntaxError) as info:
        g.cypher("MATCH (n RETURN n")
    assert str(info.value).startswith("Cypher syntax error at line 1, col ")


def test_timeout_raises_with_the_timeout_text(g):
    with pytest.raises(tovlex.CypherTimeoutError) as info:
        g.cypher(LONG_QUERY, timeout_ms=1)
    text = str(info.value)
    assert text.startswith(TIMEOUT_HINT)
    assert re.fullmatch(r"( \(elapsed \d+ms, limit \d+ms\))?", text[len(TIMEOUT_HINT):])


@pytest.mark.parametrize("timeout_ms", [1, 2, 20, 250])
def test_timeout_reports_the_limit_as_given(g, timeout_ms):
    # The limit is measured from the statement's start, as the deadline is.
    with pytest.raises(tovlex.CypherTimeoutError) as info:
        g.cypher(LONG_QUERY, timeout_ms=timeout_ms)
    m = re.fullmatch(r" \(elapsed (\d+)ms, limit (\d+)ms\)", str(info.value)[len(TIMEOUT_HINT):])
    assert m, str(info.value)
    assert int(m.group(2)) == timeout_ms
    assert int(m.group(1)) >= timeout_ms


@pytest.mark.parametrize("kwargs, timeout", [({}, 180000), ({"timeout_ms": 2500}, 2500),
                                             ({"timeout_ms": 0}, None)])
@pytest.mark.parametrize("query", [
    "MATCH (n) RETURN count(n) AS c",
    "UNWIND range(1, 20000) AS x RETURN sum(x) AS c",
    "EXPLAIN MATCH (n) RETURN n",
    "CREATE (t:Tmp {v: 1}) DELETE t",
])
def test_diagnostics_time_the_call_from_its_start_and_report_its_limit(g, query, kwargs, timeout):
    # The elapsed time counts from the call's start, whatever limit it was given: never more
    # than the call took, never a time counted from some other instant.
    before = time.perf_counter()
    r = g.cypher(query, **kwargs)
    wall_ms = (time.perf_counter() - before) * 1000
    assert r.diagnostics["timeout_ms"] == timeout
    assert 0 <= r.diagnostics["elapsed_ms"] <= wall_ms + 1


def test_default_timeout_is_used_and_zero_call_timeout_wins(g):
    g.set_default_timeout(1)
    with pytest.raises(tovlex.CypherTimeoutError):
        g.cypher(LONG_QUERY)
    assert g.cypher("RETURN 1 AS one", timeout_ms=0).diagnostics["timeout_ms"] is None


def test_work_budget_fails_the_statement(g):
    with pytest.raises(tovlex.CypherExecutionError) as info:
        g.cypher("UNWIND range(1, 50) AS x RETURN collect(x) AS c", max_work_units=5)
    assert "exceeding the max_work_units budget of 5" in str(info.value)


def test_row_limit_keeps_rows_and_reports_the_total(g):
    r = g.cypher("UNWIND range(1, 5) AS x RETURN x", row_limit=2)
    assert r.to_list() == [{"x": 1}, {"x": 2}]
    assert (r.diagnostics["row_limit"], r.diagnostics["total_rows"]) == (2, 5)
    assert r.diagnostics["warnings"][0].startswith(
        "Result truncated by row_limit: showing 2 of 5 rows.")
    whole = g.cypher("UNWIND range(1, 5) AS x RETURN x", row_limit=10)
    assert len(whole) == 5 and whole.diagnostics["total_rows"] is None


def test_ctrl_c_during_a_read_interrupts_it(g):
    query = LONG_QUERY
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt) as info:
            g.cypher(query, timeout_ms=0)
    finally:
        timer.cancel()
    assert str(info.value) == "Query interrupted"


# ---- warnings ----------------------------------------------------------------------------------

@pytest.fixture
def pywarn():
    tovlex.set_query_warning_policy("pywarn")
    yield
    tovlex.set_query_warning_policy("stderr")


def test_pywarn_policy_raises_result_warnings_as_user_warnings(g, pywarn):
    with pytest.warns(UserWarning, match="Result truncated by row_limit: showing 1 of 3 rows."):
        r = g.cypher("UNWIND [1, 2, 3] AS x RETURN x", row_limit=1)
    assert len(r) == 1


def test_warning_turned_error_still_leaves_the_write_committed(g, pywarn):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            g.cypher("UNWIND [1, 2, 3] AS i CREATE (n:N {i: i}) RETURN n.i", row_limit=1)
    assert g.last_mutation_stats["nodes_created"] == 3
    assert repr(g) == "KnowledgeGraph(3 nodes, 0 edges)"


POLICY_REFUSAL = (
    "set_query_warning_policy expects 'stderr', 'silent' or 'pywarn'. Got '{}'. 'stderr' prints "
    "`warning: ...` (the default), 'silent' prints nothing, 'pywarn' raises a UserWarning through "
    "the warnings module. ResultView.warnings carries the warnings under every policy."
)
TRUNCATED = ("Result truncated by row_limit: showing 1 of 3 rows. Raise row_limit, or add "
             "ORDER BY/LIMIT so the rows you keep are the ones you meant to keep.")


@pytest.fixture
def policy():
    yield tovlex.set_query_warning_policy
    tovlex.set_query_warning_policy("stderr")


@pytest.mark.parametrize("name", ["silent", "pywarn", "stderr"])
def test_policy_is_kept_until_changed(policy, name):
    assert policy(name) is None
    assert tovlex.get_query_warning_policy() == name


@pytest.mark.parametrize("bad", ["STDERR", "", "silent ", "warn"])
def test_unknown_policy_is_refused_and_changes_nothing(policy, bad):
    policy("silent")
    with pytest.raises(tovlex.ArgumentError) as info:
        policy(bad)
    assert str(info.value) == POLICY_REFUSAL.format(bad)
    assert tovlex.get_query_warning_policy() == "silent"


def test_policy_argument_must_be_text(policy):
    with pytest.raises(TypeError, match="policy"):
        policy(1)
    with pytest.raises(TypeError):
        policy()


@pytest.mark.parametrize("name, printed", [
    ("stderr", "warning: " + TRUNCATED + "\n"), ("silent", ""), ("pywarn", ""),
])
def test_policy_decides_printing_but_warnings_are_always_recorded(g, policy, capfd, name, printed):
    policy(name)
    capfd.readouterr()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        r = g.cypher("UNWIND [1, 2, 3] AS x RETURN x", row_limit=1)
    assert capfd.readouterr().err == printed
    assert r.warnings == [TRUNCATED]


# ---- EXPLAIN, CSV and data frames --------------------------------------------------------------


@pytest.mark.parametrize("query", ["EXPLAIN MATCH (n:Person) RETURN n.name",
                                   "EXPLAIN CREATE (:Person {name: 'A'})"])
@pytest.mark.parametrize("to_df", [False, True])
def test_explain_returns_plan_rows_and_runs_nothing(g, query, to_df):
    r = g.cypher(query, to_df=to_df)
    assert isinstance(r, tovlex.ResultView)
    assert r.columns == ["step", "operation", "estimated_rows"]
    assert len(r) >= 1
    assert repr(g) == "KnowledgeGraph(0 nodes, 0 edges)"
    assert g.last_mutation_stats is None


@pytest.mark.parametrize("to_df", [False, True])
def test_format_csv_returns_text(g, to_df):
    out = g.cypher("UNWIND [1, 2] AS x RETURN x, 'a,b' AS s FORMAT CSV", to_df=to_df)
    assert out == 'x,s\n1,"a,b"\n2,"a,b"\n'


def test_to_df_returns_a_data_frame(g):
    pd = pytest.importorskip("pandas")
    df = g.cypher("UNWIND [1, 2] AS x RETURN x, x * 2 AS y", to_df=True)
    assert isinstance(df, pd.DataFrame)
    assert list(df.columns) == ["x", "y"]
    assert df["y"].tolist() == [2, 4]


# ---- argument errors ---------------------------------------------------------------------------


@pytest.mark.parametrize("kwargs, exc, param", [
    ({"to_df": None}, TypeError, "to_df"),
    ({"streaming": None}, TypeError, "streaming"),
    ({"parallel": 1}, TypeError, "parallel"),
    ({"timeout_ms": -1}, OverflowError, "timeout_ms"),
    ({"max_work_units": "5"}, TypeError, "max_work_units"),
    ({"row_limit": 2**64}, OverflowError, "row_limit"),
    ({"git_sha": 5}, TypeError, "git_sha"),
    ({"disabled_passes": [1]}, TypeError, "disabled_passes"),
])
def test_argument_conversion_errors_name_the_parameter(g, kwargs, exc, param):
    with pytest.raises(exc) as info:
        g.cypher("RETURN 1", **kwargs)
    assert f"while processing '{param}'" in getattr(info.value, "__notes__", [])


def test_query_must_be_text(g):
    with pytest.raises(TypeError):
        g.cypher(5)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'query'"):
        g.cypher()
    with pytest.raises(TypeError) as info:
        g.cypher("RETURN 1", True)
    assert str(info.value) == (
        "KnowledgeGraph.cypher() takes 1 positional arguments but 2 were given")


@pytest.mark.parametrize("param", ["disabled_passes", "write_scope"])
def test_a_bare_string_is_not_a_sequence(g, param):
    with pytest.raises(TypeError, match="a str cannot be used where a sequence of str is expected"):
        g.cypher("RETURN 1", **{param: "optimize_nested_queries"})


def test_unknown_optimizer_pass(g):
    with pytest.raises(ValueError) as info:
        g.cypher("RETURN 1", disabled_passes=["no_such_pass"])
    assert str(info.value) == (
        "Unknown optimizer pass: no_such_pass. See `tovlex.cypher_pass_names()` for valid names.")


def test_disabling_passes_still_answers(g):
    q = "UNWIND [1, 2, 3] AS x RETURN count(x) AS c"
    assert g.cypher(q, disable_optimizer=True,
                    disabled_passes=["optimize_nested_queries"])[0] == {"c": 3}
    assert g.cypher(q, disable_optimizer=True)[0] == {"c": 3}
    assert g.cypher(q, streaming=False, parallel=True)[0] == {"c": 3}


# ---- writes and reads over written data --------------------------------------------------------


def test_match_returns_written_nodes_in_order(people):
    r = people.cypher("MATCH (n:Person) RETURN n.name ORDER BY n.name")
    assert [row["n.name"] for row in r] == ["Ann", "Bob", "Cid"]
    assert people.last_mutation_stats["nodes_created"] == 4


def test_params_filter_written_nodes(people):
    r = people.cypher("MATCH (n:Person) WHERE n.age > $min RETURN n.name ORDER BY n.name",
                      params={"min": 28})
    assert [row["n.name"] for row in r] == ["Ann", "Cid"]


def test_write_returns_statistics_and_rows_with_row_limit(g):
    r = g.cypher("UNWIND range(1, 5) AS i CREATE (n:N {i: i}) RETURN n.i AS i", row_limit=2)
    assert [row["i"] for row in r] == [1, 2]
    assert r.diagnostics["total_rows"] == 5
    assert r.stats["nodes_created"] == 5
    assert g.last_mutation_stats["nodes_created"] == 5


def test_write_scope_limits_the_types_a_statement_may_write(g):
    g.cypher("CREATE (:A {x: 1})", write_scope=["A", "A"])
    for scope in (["A"], []):
        with pytest.raises(tovlex.CypherExecutionError, match="write scope violation"):
            g.cypher("CREATE (:B {x: 1})", write_scope=scope)
    g.cypher("CREATE (:B {x: 1})")
    assert g.cypher("MATCH (n) RETURN count(n) AS c")[0]["c"] == 2
    assert g.last_mutation_stats["nodes_created"] == 1


def test_provenance_texts_are_accepted_on_writes_and_reads(g):
    g.cypher("CREATE (:A)", git_sha="abc123", modified_by="tests")
    assert g.cypher("MATCH (a:A) RETURN count(a) AS c", git_sha="x")[0]["c"] == 1


def test_failed_write_leaves_the_graph_and_stats_alone(people):
    before = people.last_mutation_stats
    with pytest.raises(tovlex.CypherExecutionError):
        people.cypher("CREATE (a:T)-[:R]->(b:T) SET a.x = 1 / 0")
    assert people.cypher("MATCH (t:T) RETURN count(t) AS c")[0]["c"] == 0
    assert people.last_mutation_stats == before


def test_a_result_view_keeps_its_snapshot_after_later_writes(people):
    r = people.cypher("MATCH (n:Person) RETURN n.name ORDER BY n.name")
    people.cypher("CREATE (:Person {name: 'Abe'})")
    people.cypher("MATCH (n:Person {name: 'Bob'}) DELETE n")
    assert [row["n.name"] for row in r] == ["Ann", "Bob", "Cid"]
    assert [row["n.name"] for row in people.cypher(
        "MATCH (n:Person) RETURN n.name ORDER BY n.name")] == ["Abe", "Ann", "Cid"]
