"""Aggregates over one node scan and OPTIONAL MATCH counts give the rows of the plain plan.

Every query runs with the optimizer and with disable_optimizer=True over small graphs made to
trip the fused paths: Int64 1 and Float64 1.0 as group keys, missing and null properties, strings
among numbers, a node carrying the scanned label as a secondary label, a deleted node, and rows
whose OPTIONAL MATCH finds nothing. Rows are compared in order and by repr, so that 1 and 1.0
stay apart.
"""

import pytest

import tovlex


def build(storage):
    g = tovlex.KnowledgeGraph(storage=storage)
    g.cypher(
        "CREATE (:Item {id: 1, name: 'a', kind: 1, price: 10, cost: 4}), "
        "(:Item {id: 2, name: 'b', kind: 1.0, price: 2.5, cost: 3}), "
        "(:Item {id: 3, name: 'c', kind: 'x', price: 7, cost: 7}), "
        "(:Item {id: 4, name: 'd', price: 'n/a', cost: 1}), "
        "(:Item {id: 5, name: 'e', kind: 1, cost: 9}), "
        "(:Item {id: 6, name: 'gone', kind: 2, price: 100}), "
        "(:Tool {id: 7, name: 't', kind: 2, price: 5}), "
        "(:Person {id: 10, name: 'Ann'}), (:Person {id: 11, name: 'Bob'}), "
        "(:Person {id: 12, name: 'Cid'})")
    g.cypher("MATCH (t:Tool) SET t:Item")
    g.cypher("MATCH (n:Item {id: 6}) DETACH DELETE n")
    g.cypher(
        "MATCH (a:Person {id: 10}), (b:Person {id: 11}), (i:Item {id: 1}), (j:Item {id: 2}) "
        "CREATE (a)-[:OWNS]->(i), (a)-[:OWNS]->(j), (b)-[:OWNS]->(i), (a)-[:KNOWS]->(b), "
        "(a)-[:KNOWS]->(a)")
    return g


@pytest.fixture(params=["memory", "mapped", "spatial"])
def g(request):
    if request.param != "spatial":
        return build(request.param)
    # A graph with a spatial declaration reads every property through the general evaluator.
    g = build("memory")
    g.set_spatial("Item", location=("lat", "lon"))
    return g


def ordered(result):
    return [repr(list(r.items())) for r in result.to_list()]


def operations(g, query, **options):
    return [r["operation"] for r in g.cypher("EXPLAIN " + query, **options).to_list()]


SCAN_QUERIES = [
    "MATCH (n:Item) RETURN n.kind AS k, count(*) AS c",
    "MATCH (n:Item) RETURN count(n.kind), count(DISTINCT n.kind), count(n)",
    "MATCH (n:Item) RETURN n.kind, sum(n.price), avg(n.price), min(n.price), max(n.price)",
    "MATCH (n:Item) RETURN sum(n.cost) AS s, avg(n.cost) AS a, mean(n.cost) AS m, "
    "AVERAGE(n.cost) AS v",
    "MATCH (n:Item) RETURN min(n.kind) AS lo, max(n.kind) AS hi",
    "MATCH (n:Item) WHERE n.price > n.cost RETURN count(*) AS c, sum(n.price - n.cost) AS gain",
    "MATCH (n:Item) WHERE n.price > 5 RETURN n.name, count(*)",
    "MATCH (n:Item) WHERE n.name STARTS WITH 'c' OR n.kind IS NULL RETURN count(*) AS c",
    "MATCH (n:Item) WHERE n.name IN ['a', 'c', 'e'] RETURN count(*) AS c",
    "MATCH (n:Item) WHERE NOT n.name = 'a' XOR n.cost < 4 RETURN sum(n.cost) AS s",
    "MATCH (n:Item) RETURN n.name + '!' AS label, -n.cost AS neg, count(*) AS c",
    "MATCH (n:Item) RETURN toUpper(n.name) AS up, sum(n.cost * 2) AS s",
    "MATCH (n:Item) RETURN n.kind AS k, count(*) AS c ORDER BY c DESC, k",
    "MATCH (n:Item) RETURN DISTINCT count(n.price) AS c, n.cost > 3 AS big",
    "MATCH (n:Item) RETURN n.kind AS k, count(*) AS c HAVING count(*) > 1",
    "MATCH (n:Item) RETURN n.type AS t, n.id AS i, n.title AS title, count(*) AS c",
    "MATCH (n:Nobody) RETURN count(n.x) AS c, sum(n.x) AS s, avg(n.x) AS a, min(n.x) AS m",
    "MATCH (n:Nobody) RETURN n.k, count(*)",
    "MATCH (n:Nobody) RETURN count(*) AS c HAVING count(*) > 0",
    "MATCH (n) RETURN n.kind AS k, count(*) AS c",
    "MATCH (:Item) RETURN count(*) AS c, 1 + 1 AS two",
    "MATCH (n:Item {kind: 1}) RETURN count(n.cost) AS c",
    # collect: nulls and missing values left out, each group's list in node order
    "MATCH (n:Item) RETURN n.kind, collect(n.name)",
    "MATCH (n:Item) RETURN n.kind AS k, collect(n.price) AS ps, count(*) AS c, collect(n.kind) AS ks",
    "MATCH (n:Item) WHERE n.cost > 1 RETURN collect(n.cost) AS cs",
    "MATCH (n:Item) RETURN n.cost > 3 AS big, collect(n) AS items",
    "MATCH (n:Nobody) RETURN collect(n.x) AS xs",
    "MATCH (n:Nobody) RETURN n.k, collect(n.x)",
    # DISTINCT without aggregates: one row per tuple, in order of its first node
    "MATCH (n:Item) RETURN DISTINCT n.kind AS k",
    "MATCH (n:Item) WHERE n.cost > 1 RETURN DISTINCT n.kind AS k, n.price > 5 AS big",
    "MATCH (n:Item) RETURN DISTINCT n",
    "MATCH (n:Item) RETURN DISTINCT n.kind AS k ORDER BY k",
    "MATCH (n:Nobody) RETURN DISTINCT n.k",
    "MATCH (n:Item) RETURN DISTINCT n.kind AS k ORDER BY n.price",
    "MATCH (n:Item) RETURN DISTINCT n.kind AS k, n.cost AS c ORDER BY n.id DESC",
    "MATCH (n:Item) RETURN DISTINCT n.kind AS k SKIP 1 LIMIT 2",
    "MATCH (n:Item) RETURN DISTINCT n.kind AS k, n.kind AS k2",
    # an aggregating WITH right after the scan, then more clauses
    "MATCH (n:Item) WITH n.kind AS k, collect(n.name) AS names RETURN k, size(names) AS s, names",
    "MATCH (n:Item) WITH n.kind AS k, count(*) AS c RETURN *",
    "MATCH (n:Item) WITH n.kind AS k, count(*) AS c WHERE c > 1 RETURN k, c",
    "MATCH (n:Item) WITH n.kind AS k, count(*) AS c ORDER BY c DESC LIMIT 2 RETURN k, c",
    "MATCH (n:Item) WITH n.kind AS k, count(*) AS c LIMIT 2 RETURN k, c",
    "MATCH (n:Item) WITH n.kind AS k, collect(n.name) AS c ORDER BY k DESC LIMIT 1 RETURN k, c",
    "MATCH (n:Item) WITH DISTINCT n.cost > 3 AS big, count(*) AS c RETURN big, c",
    "MATCH (n:Item) WITH n.kind AS k, collect(n.id) AS ids UNWIND ids AS i RETURN k, i",
    "MATCH (n:Item) WITH n.kind AS k, count(*) AS c MATCH (p:Person) RETURN k, c, count(p) AS people",
    "MATCH (n:Item) WITH n.kind AS n, count(*) AS c RETURN n, c",
    # the scan variable is out of scope after the WITH: a later MATCH binds it anew
    "MATCH (n:Item) WITH n.kind AS k, count(*) AS c MATCH (n:Item) RETURN k, c, count(n) AS m",
    "MATCH (n:Item) WITH n.kind AS k, count(*) AS c MATCH (n:Item {kind: k}) RETURN k, c, collect(n.id) AS m",
    # inside subqueries and UNION branches
    "CALL { MATCH (n:Item) WITH n.kind AS k, count(*) AS c RETURN * } RETURN k, c",
    "MATCH (n:Item) WITH n.kind AS k, count(*) AS c RETURN k, c "
    "UNION MATCH (p:Person) WITH p.name AS k, count(*) AS c RETURN k, c",
    "MATCH (p:Person) CALL (p) { MATCH (n:Item) WITH n.kind AS k, collect(n.id) AS c "
    "RETURN k, c, p.id AS pid } RETURN p.name, k, c, pid",
    "MATCH (n:Item) RETURN DISTINCT n.kind AS k UNION ALL MATCH (n:Item) RETURN DISTINCT n.cost AS k",
    "MATCH (n:Item) WITH DISTINCT n.kind AS k, count(*) AS c ORDER BY k SKIP 1 RETURN k, c",
    "MATCH (n:Item) WITH n, count(*) AS c RETURN n.name AS name, c",
    "MATCH (n:Nobody) WITH n.k AS k, count(*) AS c RETURN k, c",
    "MATCH (n:Item) WITH count(*) AS c, collect(n.name) AS names RETURN c, names",
]


@pytest.mark.parametrize("query", SCAN_QUERIES)
def test_node_scan_aggregate_matches_plain_plan(g, query):
    assert ordered(g.cypher(query)) == ordered(g.cypher(query, disable_optimizer=True))


def test_int_and_float_keys_stay_two_groups(g):
    rows = g.cypher("MATCH (n:Item) WHERE n.kind = 1 RETURN n.kind AS k, count(*) AS c").to_list()
    assert [(repr(r["k"]), r["c"]) for r in rows] == [("1", 2), ("1.0", 1)]
    assert g.cypher("MATCH (n:Item) RETURN count(DISTINCT n.kind) AS c")[0]["c"] == 4


@pytest.mark.parametrize(
    "query, operation",
    [
        ("MATCH (n:Item) RETURN n.kind, count(*)", "FusedNodeScanAggregate"),
        ("MATCH (n:Item) WHERE n.price > n.cost RETURN avg(n.price)",
         "FusedNodeScanAggregate +filter"),
        ("MATCH (n:Item) RETURN n.kind, collect(n.name)", "FusedNodeScanAggregate"),
        ("MATCH (n:Item) RETURN DISTINCT n.kind", "FusedNodeScanAggregate"),
        ("MATCH (n:Item) WITH n.kind AS k, collect(n.name) AS names RETURN k, size(names)",
         "FusedNodeScanAggregate"),
        ("MATCH (p:Person) OPTIONAL MATCH (p)-[:OWNS]->(c) WITH p, count(c) AS n "
         "RETURN p.name, n", "FusedOptionalMatchAggregate"),
        ("MATCH (p:Person) OPTIONAL MATCH (p)-[r]->(c) RETURN p.name, count(c)",
         "FusedOptionalMatchAggregate"),
    ],
)
def test_explain_names_the_fused_clause(g, query, operation):
    ops = operations(g, query)
    assert operation in ops, ops
    assert operation not in operations(g, query, disable_optimizer=True)


def test_where_already_in_the_pattern_is_not_kept(g):
    ops = operations(g, "MATCH (n:Item) WHERE n.price > 10 RETURN avg(n.price)")
    assert "FusedNodeScanAggregate" in ops, ops


@pytest.mark.parametrize(
    "query",
    [
        "MATCH (n:Item) WHERE n.id = 5 RETURN count(n.cost)",
        "MATCH (n:Item) WHERE n.id IN [1, 2] AND n.cost > 1 RETURN sum(n.cost)",
        "MATCH (n:Item) RETURN n.kind, collect(DISTINCT n.name)",
        "MATCH (n:Item) RETURN sum(DISTINCT n.cost)",
        "MATCH (n:Item) RETURN count(*) + 1",
        "MATCH (n:Item)-[:X]->(m) RETURN count(*)",
        # OPTIONAL MATCH shapes the fused count does not answer.
        "MATCH (p:Person) OPTIONAL MATCH (p)-[:OWNS]->(c) WITH p, count(DISTINCT c) AS n RETURN n",
        "MATCH (p:Person) OPTIONAL MATCH (p)-[:OWNS]->(c) WITH p, sum(c.cost) AS n RETURN n",
        "MATCH (p:Person) OPTIONAL MATCH (p)-[:OWNS]->(c) WITH p, count(p) AS n RETURN n",
        "MATCH (p:Person) OPTIONAL MATCH (p)-[r]->(c) RETURN c.name, count(c)",
        "MATCH (p:Person)-[r]->(q) OPTIONAL MATCH (p)-[r]->(c) RETURN p.name, count(c)",
        "MATCH (p:Person) OPTIONAL MATCH (p)-[:OWNS]->(c) "
        "WITH p, CASE WHEN c.cost > 3 THEN count(c) ELSE 0 END AS n RETURN n",
    ],
)
def test_unfusable_shapes_stay_plain_and_agree(g, query):
    ops = operations(g, query)
    assert not any(op.startswith(("FusedNodeScanAggregate", "FusedOptionalMatchAggregate"))
                   for op in ops), ops
    assert ordered(g.cypher(query)) == ordered(g.cypher(query, disable_optimizer=True))


OPTIONAL_QUERIES = [
    "MATCH (p:Person) OPTIONAL MATCH (p)-[:OWNS]->(c) WITH p, count(c) AS n RETURN p.name, n",
    "MATCH (p:Person) OPTIONAL MATCH (p)-[:OWNS]->(c) RETURN p.name, count(c), count(*)",
    "MATCH (p:Person) OPTIONAL MATCH (p)-[r]-(c) RETURN p.name AS n, count(r) * 2 + 1 AS x",
    "MATCH (p:Person) OPTIONAL MATCH (p)-[:OWNS]->(c) "
    "WITH p, [count(c), count(*)] AS l, {c: count(c)} AS m RETURN p.name, l, m",
    "MATCH (p:Person) OPTIONAL MATCH (p)-[:OWNS]->(c) "
    "WITH p, CASE WHEN p.name = 'Ann' THEN count(c) ELSE -count(*) END AS v RETURN p.name, v",
    "MATCH (p:Person) OPTIONAL MATCH (p)-[:OWNS]->(c) "
    "WITH p, [count(c), count(*)][0] AS first RETURN p.name, first",
    "MATCH (p:Person) OPTIONAL MATCH (p)-[:OWNS]->(c) RETURN p.name AS n, count(c) AS c "
    "ORDER BY c DESC, n",
    "MATCH (p:Person) OPTIONAL MATCH (p)-[:OWNS]->(c) RETURN p.name AS n, count(c) AS c "
    "HAVING count(c) > 0",
    "MATCH (p:Person) OPTIONAL MATCH (p)-[:OWNS]->(c) RETURN DISTINCT count(c) > 0 AS has, p.id",
    "MATCH (p:Person), (q:Person) OPTIONAL MATCH (p)-[:KNOWS]->(q) "
    "WITH p, count(*) AS pairs RETURN p.name, pairs",
    "MATCH (p:Nobody) OPTIONAL MATCH (p)-[:OWNS]->(c) RETURN p.name, count(c)",
    "MATCH (p:Person) OPTIONAL MATCH (p)-[:OWNS]->(c) WITH p, count(c) AS n WHERE n > 0 "
    "RETURN p.name, n",
    "MATCH (p:Person) OPTIONAL MATCH (p)-[:OWNS]->(c) WITH p, count(c) AS n RETURN *",
    "MATCH (p:Person) WITH p.name AS nm, p OPTIONAL MATCH (p)-[:OWNS]->(c) "
    "WITH nm, count(c) AS n RETURN nm, n",
    "MATCH (p:Person) OPTIONAL MATCH (p)-[:OWNS]->(c) WITH p, count(c) AS n "
    "MATCH (p)-[:KNOWS]->(q) RETURN p.name, n, q.name",
    # One hop counted from the adjacency (a self-loop once, either direction), and the shapes
    # that still match row by row (two types, a labelled far end, a bound far end).
    "MATCH (p:Person) OPTIONAL MATCH (p)-[:KNOWS]-(c) RETURN p.name, count(c)",
    "MATCH (p:Person) OPTIONAL MATCH (p)<-[r]-(c) RETURN p.name, count(r), count(*)",
    "MATCH (p:Person) OPTIONAL MATCH (p)-[:OWNS|KNOWS]->(c) RETURN p.name, count(*)",
    "MATCH (p:Person) OPTIONAL MATCH (p)-[:OWNS]->(c:Item {kind: 1}) RETURN p.name, count(c)",
    "MATCH (p:Person), (q:Person) OPTIONAL MATCH (p)-[:KNOWS]->(q) RETURN p.name, count(*)",
    "UNWIND [10, 10, 11, 12] AS i MATCH (p:Person {id: i}) OPTIONAL MATCH (p)-[:OWNS]->(c) "
    "WITH p, count(c) AS n RETURN p.name, n",
]


@pytest.mark.parametrize("query", OPTIONAL_QUERIES)
def test_optional_match_count_matches_plain_plan(g, query):
    fused = g.cypher(query)
    plain = g.cypher(query, disable_optimizer=True)
    assert list(fused.columns) == list(plain.columns)
    assert ordered(fused) == ordered(plain)


def test_optional_match_count_values(g):
    rows = g.cypher(
        "MATCH (p:Person) OPTIONAL MATCH (p)-[:OWNS]->(c) "
        "RETURN p.name AS n, count(c) AS c, count(*) AS s, [count(c), count(*)] AS l").to_list()
    # Cid owns nothing: one row for count(*), none for count(c).
    assert rows == [
        {"n": "Ann", "c": 2, "s": 2, "l": [2, 2]},
        {"n": "Bob", "c": 1, "s": 1, "l": [1, 1]},
        {"n": "Cid", "c": 0, "s": 1, "l": [0, 1]},
    ]


def test_sum_overflow_is_reported_and_exact_sums_come_back():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:T {x: 4611686018427387904}), (:T {x: 4611686018427387904})")
    with pytest.raises(Exception) as err:
        g.cypher("MATCH (n:T) RETURN sum(n.x)")
    assert "Integer overflow in sum: result is outside the 64-bit integer range" in str(err.value)
    g.cypher("CREATE (:T {x: -4611686018427387904})")
    assert g.cypher("MATCH (n:T) RETURN sum(n.x) AS s").to_list() == [{"s": 2**62}]
    assert "FusedNodeScanAggregate" in operations(g, "MATCH (n:T) RETURN sum(n.x) AS s")


def test_budget_precheck_counts_every_node_of_the_graph():
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 8) AS i CREATE (:Other {id: i})")
    g.cypher("CREATE (:T {id: 1, x: 1}), (:T {id: 2})")
    with pytest.raises(Exception) as err:
        g.cypher("MATCH (n:T) RETURN count(n.x)", max_work_units=5)
    assert str(err.value).endswith(
        "Query produced 10 work units while executing fused node-scan aggregate, exceeding the "
        "max_work_units budget of 5. Add a LIMIT clause or raise max_work_units.")
    with pytest.raises(Exception) as err:
        g.cypher("MATCH (p:T) OPTIONAL MATCH (p)-[:R]->(c) RETURN p.id, count(c)",
                 max_work_units=5)
    assert "while executing fused OPTIONAL MATCH aggregate" in str(err.value)
    assert g.cypher("MATCH (n:T) RETURN count(n.x) AS c", max_work_units=10).to_list() == [{"c": 1}]


def test_optional_match_count_holds_its_matches_to_the_budget():
    # Two nodes, five relationships between them: the graph passes the node-total check, the
    # matches of one row do not.
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (p:P {id: 1})-[:R]->(c:C {id: 2})")
    g.cypher("MATCH (p:P), (c:C) UNWIND range(1, 4) AS i CREATE (p)-[:R]->(c)")
    query = "MATCH (p:P) OPTIONAL MATCH (p)-[:R]->(c:C) RETURN p.id AS id, count(c) AS n"
    assert "FusedOptionalMatchAggregate" in operations(g, query)
    assert g.cypher(query, max_work_units=5).to_list() == [{"id": 1, "n": 5}]
    with pytest.raises(Exception) as err:
        g.cypher(query, max_work_units=4)
    assert "Query produced 5 work units while executing OPTIONAL MATCH count expansion, " \
        "exceeding the max_work_units budget of 4." in str(err.value)


@pytest.fixture(scope="module")
def many():
    # Large enough for the parallel scan (20,000 nodes when every compiled part is cheap).
    g = tovlex.KnowledgeGraph()
    g.cypher(
        "UNWIND range(0, 24999) AS i CREATE (:P {id: i, grp: i % 7, "
        "val: CASE WHEN i % 11 = 0 THEN null WHEN i % 5 = 0 THEN toFloat(i % 3) ELSE i % 3 END, "
        "name: 'p' + toString(i % 13)})")
    return g


def test_parallel_scan_gives_the_sequential_rows(many):
    g = many
    queries = [
        "MATCH (n:P) RETURN n.grp AS g, count(*) AS c, sum(n.val) AS s, avg(n.val) AS a, "
        "min(n.val) AS lo, max(n.val) AS hi, count(DISTINCT n.val) AS d",
        "MATCH (n:P) WHERE n.id % 3 = 1 RETURN n.val AS v, n.name AS nm, count(*) AS c",
        "MATCH (n:P) WHERE toString(n.id) ENDS WITH '7' RETURN n.grp, sum(n.id)",
        # Many groups, each first met far from its later rows, with rows filtered out between.
        "MATCH (n:P) WHERE n.id % 4 <> 0 RETURN n.id % 1000 AS k, count(*) AS c, "
        "min(n.name) AS m, sum(n.val) AS s",
        # A group per node: more rows than one thread builds.
        "MATCH (n:P) RETURN n.id AS k, count(*) AS c, avg(n.val) AS a, max(n.name) AS m",
    ]
    for query in queries:
        plain = ordered(g.cypher(query, disable_optimizer=True))
        assert ordered(g.cypher(query, parallel=True)) == plain, query
        assert ordered(g.cypher(query)) == plain, query


@pytest.mark.parametrize(
    "query, message",
    [
        ("MATCH (n:P) RETURN n.grp, sum(10 / (n.id - 20000))", "Integer division by zero"),
        ("MATCH (n:P) WHERE 10 / (n.id - 20000) > 1 RETURN count(*)", "Integer division by zero"),
        ("MATCH (n:P) WHERE n.grp = $missing RETURN count(*)", "Missing parameter: $missing"),
        ("MATCH (n:P) RETURN -n.big AS b, count(*)",
         "Integer overflow in negation: -(-9223372036854775808) is outside the 64-bit integer range"),
        ("MATCH (n:P) RETURN n.id % 5000 AS k, "
         "sum(CASE WHEN n.id % 5000 = 4000 THEN 9223372036854775807 ELSE 1 END) AS s",
         "Integer overflow in sum: result is outside the 64-bit integer range"),
    ],
)
def test_failures_are_those_of_the_plain_plan(many, query, message):
    many.cypher("MATCH (n:P {id: 24000}) SET n.big = -9223372036854775807 - 1")
    for options in ({}, {"parallel": True}, {"disable_optimizer": True}):
        with pytest.raises(Exception) as err:
            many.cypher(query, **options)
        assert message in str(err.value), options
