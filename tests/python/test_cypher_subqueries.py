"""Procedure rows joined onto the incoming rows, set operations, CALL { } subqueries, COUNT { },
FOREACH and window functions, through KnowledgeGraph.cypher(): exact rows over a small graph."""

import pytest

import tovlex


@pytest.fixture
def g():
    graph = tovlex.KnowledgeGraph()
    graph.cypher(
        "CREATE (a:Person {name: 'Ann', age: 30, city: 'X'}), "
        "(b:Person {name: 'Bob', age: 25, city: 'Y'}), "
        "(c:Person {name: 'Cy', age: 30, city: 'X'}), "
        "(d:Person {name: 'Di', city: 'Y'}), "
        "(a)-[:KNOWS]->(b), (a)-[:KNOWS]->(c), (b)-[:KNOWS]->(c)")
    return graph


def node_count(graph):
    return graph.cypher("MATCH (n) RETURN count(n) AS c").to_list()[0]["c"]


def rows_of(graph, query, **kwargs):
    result = graph.cypher(query, **kwargs)
    return result.columns, [tuple(r.values()) for r in result.to_list()]


def catalogue_size(graph):
    return len(graph.cypher("CALL list_procedures() YIELD name").to_list())


# ---- procedure rows -----------------------------------------------------------------------------

def test_procedure_rows_join_every_incoming_row(g):
    n = catalogue_size(g)
    assert rows_of(g, "UNWIND [1, 2] AS x CALL list_procedures() YIELD name RETURN x, count(*)") == (
        ["x", "count(*)"], [(1, n), (2, n)])
    # Without incoming rows nothing runs, and the columns still come back.
    assert rows_of(g, "UNWIND [] AS x CALL list_procedures() YIELD name RETURN x, name") == (
        ["x", "name"], [])
    # Namespaced, capitalised and aliased spellings run the same procedure.
    assert rows_of(g, "MATCH (p:Person {name: 'Ann'}) CALL Tovlex.DB.Labels() YIELD label AS l "
                      "RETURN p.name, l") == (["p.name", "l"], [("Ann", "Person")])


def test_procedure_arguments_follow_each_incoming_row():
    graph = tovlex.KnowledgeGraph()
    graph.cypher("CREATE (a:Person {name: 'Ann'}), (b:Person {name: 'Bob'}), "
                 "(c:City {name: 'Oslo'}), (a)-[:KNOWS]->(b), (a)-[:LIVES]->(c)")
    # Two rows for Person, one for City, none for a type without nodes: an inner join.
    assert rows_of(graph, "UNWIND ['Person', 'City', 'Nope'] AS t "
                          "CALL degree({node_types: [t]}) YIELD node, score "
                          "RETURN t, node.name AS n, score") == (
        ["t", "n", "score"], [("Person", "Ann", 1.0), ("Person", "Bob", 1.0), ("City", "Oslo", 0.0)])


def test_joined_procedure_rows_are_held_to_the_budget(g):
    n = catalogue_size(g)
    budget = n + n // 2
    with pytest.raises(tovlex.CypherExecutionError) as info:
        g.cypher("UNWIND [1, 2] AS x CALL list_procedures() YIELD name RETURN x, count(*)",
                 max_work_units=budget)
    assert str(info.value) == (
        f"Cypher execution error: Query produced {2 * n} rows while executing CALL "
        f"list_procedures row join, exceeding the max_work_units budget of {budget}. Add a LIMIT "
        "clause or raise max_work_units.")


@pytest.mark.parametrize("query, message", [
    ("CREATE (:New) WITH 1 AS x CALL nosuch() YIELD y RETURN x",
     "Unknown procedure 'nosuch'. Available: pagerank, "),
    ("CREATE (:New) WITH 1 AS x CALL list_procedures() YIELD nope RETURN x",
     "Procedure 'list_procedures' does not yield 'nope'. Available: name, description, "
     "yield_columns"),
    ("MATCH (p:Person) CREATE (:New) WITH p CALL tovlex.List_Procedures() YIELD nope RETURN p",
     "Procedure 'tovlex.List_Procedures' does not yield 'nope'. Available: name, description, "
     "yield_columns"),
])
def test_bad_procedure_calls_fail_and_write_nothing(g, query, message):
    with pytest.raises(tovlex.CypherExecutionError) as info:
        g.cypher(query)
    assert str(info.value).startswith("Cypher execution error: " + message)
    assert node_count(g) == 4


STATE_CHANGING = [
    "db.cdc.enable", "db.cdc.disable", "table.upsert", "table.delete",
    *[f"db.{store}.{op}" for store in ["node_embeddings", "embeddings", "relationship_embeddings"]
      for op in ["set", "embed", "remove", "drop", "build_index", "refresh_index", "drop_index"]],
    *[f"db.{store}.{op}" for store in ["node_text_index", "text_index", "relationship_text_index"]
      for op in ["build", "refresh", "drop"]],
]


@pytest.mark.parametrize("name", STATE_CHANGING)
def test_state_changing_procedures_stay_off_the_read_path(g, name):
    # However it is spelt, the call is recognised as a write and refused by the read-only entries.
    g.read_only(True)
    session = g.session()
    for query in [f"CALL tovlex.{name.upper()}()",
                  f"MATCH (p:Person) CALL Tovlex.{name}() YIELD nothing RETURN nothing"]:
        for entry in (g.cypher, session.cypher):
            with pytest.raises(tovlex.ArgumentError, match="read-only"):
                entry(query)
    g.read_only(False)
    assert node_count(g) == 4


def test_a_yield_name_bound_before_the_call_is_refused(g):
    with pytest.raises(tovlex.SchemaError) as info:
        g.cypher("MATCH (name:Person) CALL list_procedures() YIELD name RETURN name")
    assert str(info.value).endswith(
        "CALL procedure YIELD column `name` already exists in the outer scope; rename it with "
        "YIELD ... AS ...")
    n = catalogue_size(g)
    assert rows_of(g, "MATCH (name:Person) CALL list_procedures() YIELD name AS proc "
                      "RETURN count(proc)") == (["count(proc)"], [(4 * n,)])


# ---- read queries with exact rows ---------------------------------------------------------------

READ_CASES = [
    # UNION drops repeated rows, also repeats within one arm; UNION ALL keeps them; left first.
    ("RETURN 1 AS x UNION RETURN 1 AS x", ["x"], [(1,)]),
    ("RETURN 1 AS x UNION ALL RETURN 1 AS x", ["x"], [(1,), (1,)]),
    ("UNWIND [3, 1, 3] AS x RETURN x UNION UNWIND [2, 1] AS x RETURN x", ["x"], [(3,), (1,), (2,)]),
    ("UNWIND [1, 2] AS x RETURN x UNION ALL UNWIND [2, 3] AS x RETURN x", ["x"],
     [(1,), (2,), (2,), (3,)]),
    ("RETURN 1 AS x UNION RETURN 2 AS x UNION RETURN 1 AS x UNION RETURN 3 AS x", ["x"],
     [(1,), (2,), (3,)]),
    # An integer and a float are different rows.
    ("RETURN 1 AS x UNION RETURN 1.0 AS x", ["x"], [(1,), (1.0,)]),
    ("RETURN [1, null] AS x, {k: 'v'} AS y UNION RETURN [1, null] AS x, {k: 'v'} AS y",
     ["x", "y"], [([1, None], {"k": "v"})]),
    ("MATCH (p:Person) RETURN p.city AS c UNION MATCH (p:Person) RETURN p.city AS c", ["c"],
     [("X",), ("Y",)]),
    ("MATCH (n:Nobody) RETURN n.name AS x UNION RETURN 1 AS x", ["x"], [(1,)]),
    ("UNWIND [1, 1, 2, 3] AS x RETURN x INTERSECT UNWIND [3, 1] AS x RETURN x", ["x"],
     [(1,), (3,)]),
    ("UNWIND [1, 1, 2, 3] AS x RETURN x EXCEPT UNWIND [2] AS x RETURN x", ["x"], [(1,), (3,)]),
    ("UNWIND [2, 2] AS x RETURN x EXCEPT UNWIND [] AS x RETURN x", ["x"], [(2,)]),
    ("RETURN 1 AS x INTERSECT RETURN 1.0 AS x", ["x"], []),

    # CALL { } is a correlated inner join per incoming row.
    ("MATCH (p:Person) CALL (p) { MATCH (p)-[:KNOWS]->(f) RETURN f.name AS friend } "
     "RETURN p.name AS name, friend ORDER BY name, friend", ["name", "friend"],
     [("Ann", "Bob"), ("Ann", "Cy"), ("Bob", "Cy")]),
    # An aggregate over no rows still yields a row.
    ("MATCH (p:Person) CALL (p) { MATCH (p)-[:KNOWS]->(f) RETURN count(f) AS c } "
     "RETURN p.name, c", ["p.name", "c"], [("Ann", 2), ("Bob", 1), ("Cy", 0), ("Di", 0)]),
    ("MATCH (p:Person) CALL { WITH p MATCH (p)-[:KNOWS]->(f) RETURN count(f) AS c } "
     "RETURN p.name, c", ["p.name", "c"], [("Ann", 2), ("Bob", 1), ("Cy", 0), ("Di", 0)]),
    ("MATCH (p:Person) WHERE p.city = 'X' CALL () { MATCH (n:Person) RETURN count(n) AS total } "
     "RETURN p.name, total", ["p.name", "total"], [("Ann", 4), ("Cy", 4)]),
    # Imports read only by the body's WHERE or RETURN still follow each incoming row.
    ("UNWIND [1, 2] AS x CALL (x) { MATCH (p:Person) WHERE p.age > x * 20 RETURN count(p) AS c } "
     "RETURN x, c", ["x", "c"], [(1, 3), (2, 0)]),
    ("UNWIND [1, 2] AS x CALL { WITH x MATCH (p:Person) WHERE p.age > x * 20 "
     "RETURN count(p) AS c } RETURN x, c", ["x", "c"], [(1, 3), (2, 0)]),
    ("UNWIND [10, 20] AS x CALL (x) { MATCH (p:Person) RETURN x + 1 AS y, count(p) AS c } "
     "RETURN x, y, c", ["x", "y", "c"], [(10, 11, 4), (20, 21, 4)]),
    ("UNWIND [1, 2] AS x CALL (x) { RETURN -1 AS c UNION MATCH (p:Person) WHERE p.age > x * 20 "
     "RETURN count(p) AS c } RETURN x, c", ["x", "c"], [(1, -1), (1, 3), (2, -1), (2, 0)]),
    ("UNWIND [1, 2] AS x CALL { WITH x RETURN -1 AS c UNION WITH x MATCH (p:Person) "
     "WHERE p.age > x * 20 RETURN count(p) AS c } RETURN x, c", ["x", "c"],
     [(1, -1), (1, 3), (2, -1), (2, 0)]),
    ("UNWIND [1, 2, 3] AS x CALL (x) { UNWIND range(2, x) AS y RETURN y } RETURN x, y",
     ["x", "y"], [(2, 2), (3, 2), (3, 3)]),
    ("UNWIND [1, 2] AS x CALL (x) { RETURN x * 10 AS y UNION RETURN x * 10 AS y } RETURN x, y",
     ["x", "y"], [(1, 10), (2, 20)]),
    # Arms of a body whose ending the optimizer fused keep their columns.
    ("CALL () { MATCH (p:Person) RETURN p.name AS n ORDER BY n LIMIT 1 UNION RETURN 'z' AS n } "
     "RETURN n", ["n"], [("Ann",), ("z",)]),
    ("UNWIND [1] AS x CALL (x) { UNWIND [2, 1] AS n RETURN n ORDER BY n LIMIT 1 "
     "UNION RETURN 5 AS n } RETURN x, n", ["x", "n"], [(1, 1), (1, 5)]),
    ("CALL () { MATCH (m) RETURN count(m) AS c UNION ALL MATCH ()-[r]->() RETURN count(r) AS c } "
     "RETURN c", ["c"], [(4,), (3,)]),
    ("UNWIND [1] AS x CALL (x) { MATCH (p:Nobody) RETURN p.name AS n ORDER BY n LIMIT 1 } "
     "RETURN x, n", ["x", "n"], []),
    ("OPTIONAL MATCH (p:Nobody) CALL (p) { MATCH (p)-[:KNOWS]->(f) RETURN f } RETURN p, f",
     ["p", "f"], []),
    ("UNWIND [] AS x CALL () { RETURN 1 AS one } RETURN x, one", ["x", "one"], []),

    # COUNT { } and EXISTS { } read the row's variables and leave the row as it was.
    ("MATCH (p:Person) RETURN p.name, COUNT { (p)-[:KNOWS]->() } AS c", ["p.name", "c"],
     [("Ann", 2), ("Bob", 1), ("Cy", 0), ("Di", 0)]),
    ("MATCH (p:Person) RETURN p.name, COUNT { (p)-[:KNOWS]->(f) WHERE f.age = 30 } AS c",
     ["p.name", "c"], [("Ann", 1), ("Bob", 1), ("Cy", 0), ("Di", 0)]),
    ("MATCH (a:Person)-[r:KNOWS]->(b) RETURN a.name, b.name, COUNT { (a)-[r]->(b) } AS c "
     "ORDER BY b.name, a.name",
     ["a.name", "b.name", "c"], [("Ann", "Bob", 1), ("Ann", "Cy", 1), ("Bob", "Cy", 1)]),
    ("MATCH (a:Person {name: 'Ann'}) RETURN COUNT { (a)-[:KNOWS]->(b), (b)-[:KNOWS]->(c) } AS c",
     ["c"], [(1,)]),
    ("MATCH (p:Person) WHERE COUNT { (p)-[:KNOWS]->() } > 1 RETURN p.name", ["p.name"],
     [("Ann",)]),
    ("MATCH (p:Person) WITH p, EXISTS { (p)<-[:KNOWS]-(q) } AS known RETURN p.name, known",
     ["p.name", "known"], [("Ann", False), ("Bob", True), ("Cy", True), ("Di", False)]),

    # Window functions.
    ("UNWIND [10, 10, 20] AS k RETURN k, row_number() OVER (ORDER BY k) AS rn, "
     "rank() OVER (ORDER BY k) AS r, dense_rank() OVER (ORDER BY k) AS d",
     ["k", "rn", "r", "d"], [(10, 1, 1, 1), (10, 2, 1, 1), (20, 3, 3, 2)]),
    # Rows keep their places; equal keys keep their incoming order; null sorts last under ASC.
    ("MATCH (p:Person) RETURN p.name AS name, row_number() OVER (ORDER BY p.age) AS rn",
     ["name", "rn"], [("Ann", 2), ("Bob", 1), ("Cy", 3), ("Di", 4)]),
    ("MATCH (p:Person) RETURN p.name AS name, rank() OVER (ORDER BY p.age DESC) AS r",
     ["name", "r"], [("Ann", 2), ("Bob", 4), ("Cy", 2), ("Di", 1)]),
    ("MATCH (p:Person) RETURN p.name AS name, "
     "row_number() OVER (PARTITION BY p.city ORDER BY p.name DESC) AS rn",
     ["name", "rn"], [("Ann", 2), ("Bob", 2), ("Cy", 1), ("Di", 1)]),
    # Partitions are told apart by value: 1, '1', 1.0, null and 'null' are five partitions.
    ("UNWIND [1, '1', 1.0, null, 'null', 1] AS k "
     "RETURN k, row_number() OVER (PARTITION BY k ORDER BY k) AS rn",
     ["k", "rn"], [(1, 1), ("1", 1), (1.0, 1), (None, 1), ("null", 1), (1, 2)]),
    # An integer and an equal float sort together but do not tie.
    ("UNWIND [1.0, 2, 1] AS k RETURN k, rank() OVER (ORDER BY k) AS r", ["k", "r"],
     [(1.0, 1), (2, 3), (1, 2)]),
    ("UNWIND [3, 1, 2] AS k WITH k, row_number() OVER (ORDER BY k) AS rn WHERE rn > 1 "
     "RETURN k, rn", ["k", "rn"], [(3, 3), (2, 2)]),
    ("UNWIND [2, 1, 2] AS k RETURN DISTINCT k, rank() OVER (ORDER BY k) AS r", ["k", "r"],
     [(2, 2), (1, 1)]),
    ("UNWIND [2, 1, 2] AS k RETURN DISTINCT k, row_number() OVER (ORDER BY k) AS rn", ["k", "rn"],
     [(2, 2), (1, 1), (2, 3)]),
    ("UNWIND [] AS k RETURN k, row_number() OVER (ORDER BY k) AS rn", ["k", "rn"], []),
    # An OVER clause may read an earlier window item of its clause; a later one reads as null.
    ("UNWIND [3, 1, 2] AS k RETURN k, row_number() OVER (ORDER BY k) AS a, "
     "row_number() OVER (ORDER BY a DESC) AS b", ["k", "a", "b"], [(3, 3, 1), (1, 1, 3), (2, 2, 2)]),
    ("UNWIND [3, 1, 2] AS k RETURN k, row_number() OVER (ORDER BY b) AS a, "
     "row_number() OVER (ORDER BY k DESC) AS b", ["k", "a", "b"], [(3, 1, 1), (1, 2, 3), (2, 3, 2)]),
]


@pytest.mark.parametrize("query, columns, rows", READ_CASES)
def test_read_queries_give_exact_rows(g, query, columns, rows):
    got_columns, got_rows = rows_of(g, query)
    assert got_columns == columns
    assert got_rows == rows
    # Bit-exact: 1 and 1.0 compare equal in Python.
    assert [[type(v) for v in r] for r in got_rows] == [[type(v) for v in r] for r in rows]


@pytest.mark.parametrize("query, message", [
    ("RETURN 1 AS a, 2 AS b UNION RETURN 2 AS b, 1 AS a",
     'All sub queries in a UNION must have the same return column names (left side ["a", "b"] '
     '!= right side ["b", "a"]).'),
    ("RETURN 1 AS x UNION RETURN 2 AS x UNION RETURN 3 AS y",
     'All sub queries in a UNION must have the same return column names (left side ["x"] != '
     'right side ["y"]).'),
    ("RETURN 1 AS x EXCEPT RETURN 1 AS y",
     'All sub queries in a EXCEPT must have the same return column names (left side ["x"] != '
     'right side ["y"]).'),
    ("MATCH (p:Person) CALL (p) { RETURN p }",
     "CALL { } subquery returns a column `p` that already exists in the outer scope; rename the "
     "subquery's RETURN alias"),
])
def test_column_rules_are_checked(g, query, message):
    with pytest.raises((tovlex.CypherError, tovlex.SchemaError)) as info:
        g.cypher(query)
    assert message in str(info.value)


def test_union_and_call_rows_count_against_the_budget(g):
    with pytest.raises(tovlex.CypherExecutionError) as info:
        g.cypher("UNWIND [1, 2, 3] AS x RETURN x UNION UNWIND [4, 5, 6] AS x RETURN x",
                 max_work_units=5)
    assert "Query produced 6 rows while executing UNION, exceeding the max_work_units budget of 5." \
        in str(info.value)
    assert rows_of(g, "UNWIND [1, 2] AS x RETURN x UNION UNWIND [4, 5, 6] AS x RETURN x",
                   max_work_units=5)[1] == [(1,), (2,), (4,), (5,), (6,)]
    with pytest.raises(tovlex.CypherExecutionError) as info:
        g.cypher("UNWIND range(1, 3) AS x CALL (x) { UNWIND [1, 2] AS y RETURN y } RETURN x, y",
                 max_work_units=5)
    assert "Query produced 6 rows while executing CALL subquery row join" in str(info.value)


# ---- FOREACH ------------------------------------------------------------------------------------

FOREACH_CASES = [
    # (statement, check query, expected rows of the check query)
    ("MATCH (p:Person) FOREACH (x IN [1, 2, 3] | CREATE (:N {v: x}))",
     "MATCH (n:N) RETURN n.v AS v ORDER BY v", [(1,), (1,), (1,), (1,), (2,), (2,), (2,), (2,),
                                                 (3,), (3,), (3,), (3,)]),
    ("FOREACH (x IN null | CREATE (:N))", "MATCH (n:N) RETURN count(n)", [(0,)]),
    ("FOREACH (x IN [] | CREATE (:N))", "MATCH (n:N) RETURN count(n)", [(0,)]),
    ("UNWIND [1, 2] AS r FOREACH (x IN [1, 2] | FOREACH (y IN [1, 2] | CREATE (:N {v: x * y})))",
     "MATCH (n:N) RETURN n.v AS v, count(*) AS c ORDER BY v", [(1, 2), (2, 4), (4, 2)]),
    ("MATCH (p:Person) FOREACH (x IN [p.city] | MERGE (:City {name: x}))",
     "MATCH (c:City) RETURN c.name AS name ORDER BY name", [("X",), ("Y",)]),
    ("MATCH (p:Person {name: 'Di'}) FOREACH (x IN [1, 2] | CREATE (p)-[:OWNS]->(:Item {n: x}))",
     "MATCH (:Person {name: 'Di'})-[:OWNS]->(i) RETURN i.n AS n ORDER BY n", [(1,), (2,)]),
    ("MATCH (p:Person) WHERE p.age IS NULL FOREACH (x IN [p.name] | SET p.tag = x)",
     "MATCH (p:Person) WHERE p.tag IS NOT NULL RETURN p.name, p.tag", [("Di", "Di")]),
]


@pytest.mark.parametrize("statement, check, expected", FOREACH_CASES)
def test_foreach_runs_its_updates_per_element(g, statement, check, expected):
    g.cypher(statement)
    assert rows_of(g, check)[1] == expected


def test_foreach_leaves_the_rows_it_receives_unchanged(g):
    # The rows after FOREACH are the rows before it; nothing the body binds comes out.
    assert rows_of(g, "UNWIND [1, 2] AS k FOREACH (x IN [k, k] | CREATE (:N {v: x})) RETURN k") \
        == (["k"], [(1,), (2,)])
    for query, name in [("FOREACH (x IN [1] | CREATE (m:M)) RETURN m", "m"),
                        ("UNWIND [1] AS k FOREACH (x IN [k] | CREATE (:M)) RETURN x", "x")]:
        with pytest.raises(tovlex.SchemaError) as info:
            g.cypher(query)
        assert str(info.value) == f"Schema error: Undefined variable '{name}'"
    assert node_count(g) == 8


@pytest.mark.parametrize("statement, kwargs, message", [
    ("FOREACH (x IN 5 | CREATE (:N))", {}, "FOREACH expects a list, got Int64"),
    ("FOREACH (x IN [1, 2, 3] | CREATE (:N))", {"max_work_units": 2},
     "Query produced 3 work units while executing FOREACH, exceeding the max_work_units budget "
     "of 2. Add a LIMIT clause or raise max_work_units."),
])
def test_foreach_failures_write_nothing(g, statement, kwargs, message):
    with pytest.raises(tovlex.CypherExecutionError) as info:
        g.cypher(statement, **kwargs)
    assert str(info.value) == "Cypher execution error: " + message
    assert node_count(g) == 4


def test_call_bodies_in_writing_statements_follow_each_row(g):
    g.cypher("UNWIND [1, 2] AS x CALL (x) { MATCH (p:Person) WHERE p.age > x * 20 "
             "RETURN count(p) AS c } CREATE (:R {x: x, c: c})")
    g.cypher("UNWIND [1, 2] AS x CALL (x) { MATCH (p:Person) RETURN x * 10 AS y, count(p) AS c } "
             "CREATE (:S {y: y, c: c})")
    assert rows_of(g, "MATCH (r:R) RETURN r.x, r.c ORDER BY r.x")[1] == [(1, 3), (2, 0)]
    assert rows_of(g, "MATCH (s:S) RETURN s.y, s.c ORDER BY s.y")[1] == [(10, 4), (20, 4)]


def test_windows_over_many_rows_match_a_sequential_numbering(g):
    # 5000 rows take the parallel projection; the numbering must not depend on it.
    got = g.cypher(
        "UNWIND range(0, 4999) AS i WITH i, (i * 7919) % 101 AS k "
        "RETURN i, rank() OVER (PARTITION BY k % 3 ORDER BY k DESC) AS r, "
        "row_number() OVER (PARTITION BY k % 3 ORDER BY k DESC) AS rn").to_list()
    assert [row["i"] for row in got] == list(range(5000))
    keys = {i: (i * 7919) % 101 for i in range(5000)}
    expected = {}
    for part in range(3):
        members = sorted((i for i in range(5000) if keys[i] % 3 == part), key=lambda i: -keys[i])
        for pos, i in enumerate(members):
            tied = pos > 0 and keys[members[pos - 1]] == keys[i]
            rank = expected[members[pos - 1]][0] if tied else pos + 1
            expected[i] = (rank, pos + 1)
    assert all((row["r"], row["rn"]) == expected[row["i"]] for row in got)


def test_subquery_answers_follow_each_statement_and_graph():
    # Answers remembered for one statement are never those of the next one, nor of another
    # graph read on the same thread, nor of one read at the same time on another thread.
    import threading

    query = ("UNWIND range(1, 50) AS k MATCH (p:Person) "
             "RETURN p.name AS name, count(*) AS rows, "
             "sum(COUNT { MATCH (p)-[:KNOWS]->(q) }) AS out, "
             "sum(CASE WHEN EXISTS { MATCH (p)<-[:KNOWS]-() } THEN 1 ELSE 0 END) AS known")

    def answers(graph):
        return sorted(tuple(r.values()) for r in graph.cypher(query).to_list())

    def build(edges):
        graph = tovlex.KnowledgeGraph()
        graph.cypher("UNWIND ['a', 'b', 'c'] AS n CREATE (:Person {name: n})")
        for x, y in edges:
            graph.cypher(f"MATCH (x:Person {{name: '{x}'}}), (y:Person {{name: '{y}'}}) "
                         "CREATE (x)-[:KNOWS]->(y)")
        return graph

    first, second = build([("a", "b")]), build([("b", "c"), ("b", "a")])
    want_first = [("a", 50, 50, 0), ("b", 50, 0, 50), ("c", 50, 0, 0)]
    want_second = [("a", 50, 0, 50), ("b", 50, 100, 0), ("c", 50, 0, 50)]
    for _ in range(3):
        assert answers(first) == want_first
        assert answers(second) == want_second
    first.cypher("MATCH (c:Person {name: 'c'}), (a:Person {name: 'a'}) CREATE (c)-[:KNOWS]->(a)")
    want_first = [("a", 50, 50, 50), ("b", 50, 0, 50), ("c", 50, 50, 0)]
    assert answers(first) == want_first

    failures = []

    def read(graph, want):
        for _ in range(20):
            if answers(graph) != want:
                failures.append(graph)

    threads = [threading.Thread(target=read, args=(graph, want))
               for graph, want in [(first, want_first), (second, want_second)] * 2]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []



def test_subqueries_of_one_cached_plan_stay_apart_across_statements(g):
    # The statement's memo knows each subquery of the plan it runs by a stamp in the plan. A plan
    # served from the cache to later statements carries the stamps of the one before, which met
    # its subqueries in another order here (the parameter picks the CASE branch): they must never
    # name another subquery's answers, one statement after another or several at once.
    import threading

    query = ("MATCH (p:Person) RETURN p.name AS n, "
             "CASE WHEN $first THEN COUNT { MATCH (p)-[:KNOWS]->(q) } "
             "ELSE COUNT { MATCH (p)<-[:KNOWS]-(q) } * 10 + COUNT { MATCH (p)-[:KNOWS]-(q {age: 30}) } END AS c, "
             "COUNT { MATCH (p)-[:KNOWS]-(q) } AS both, EXISTS { MATCH (p)-[:KNOWS]->(:Person {age: 30}) } AS e "
             "ORDER BY n")
    want = {True: [("Ann", 2, 2, True), ("Bob", 1, 2, True), ("Cy", 0, 2, False), ("Di", 0, 0, False)],
            False: [("Ann", 1, 2, True), ("Bob", 12, 2, True), ("Cy", 21, 2, False), ("Di", 0, 0, False)]}
    for first in (True, False, True, False):
        assert rows_of(g, query, params={"first": first})[1] == want[first]
    failures = []

    def run(first):
        try:
            for _ in range(20):
                got = rows_of(g, query, params={"first": first})[1]
                if got != want[first]:
                    failures.append(got)
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(error)

    threads = [threading.Thread(target=run, args=(k % 2 == 0,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
