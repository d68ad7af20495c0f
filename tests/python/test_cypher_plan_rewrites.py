"""Projection, WITH-boundary, LIMIT/DISTINCT, join-order, nested-statement and annotation
rewrites answer exactly as the plain plan, and EXPLAIN names a pass exactly when it changed
the plan.

The fixture graph has two node types of very different sizes, a relationship type whose
targets are all of one type, cycles of two and three relationships (so trail semantics
matter), parallel relationships, and nodes without the projected properties.
"""

import pytest

import tovlex


@pytest.fixture(params=["memory", "mapped"])
def g(request):
    g = tovlex.KnowledgeGraph(storage=request.param)
    g.cypher("UNWIND range(1, 40) AS i CREATE (:Person {id: i, name: 'P' + toString(i), "
             "age: 20 + i % 7, rank: i % 5})")
    g.cypher("UNWIND range(1, 3) AS i CREATE (:City {id: i, name: 'C' + toString(i)})")
    g.cypher("CREATE (:Tag {id: 1, name: 'T1'})")
    g.cypher("MATCH (p:Person), (c:City) WHERE p.id % 3 = c.id - 1 CREATE (p)-[:LIVES_IN]->(c)")
    g.cypher("MATCH (a:Person), (b:Person) WHERE b.id = a.id % 40 + 1 OR b.id = (a.id * 7) % 40 + 1 "
             "CREATE (a)-[:KNOWS]->(b)")
    # a 2-cycle and a triangle of R, parallel R between 1 and 2, a self-loop on 4, and 6 hangs
    # off 1 by a single R (so 6 never reaches itself without using it twice)
    g.cypher("MATCH (a:Person {id: 1}), (b:Person {id: 2}), (c:Person {id: 3}), (d:Person {id: 4}) "
             "CREATE (a)-[:R]->(b), (b)-[:R]->(a), (a)-[:R]->(b), (b)-[:R]->(c), (c)-[:R]->(a), "
             "(d)-[:R]->(d)")
    g.cypher("MATCH (a:Person {id: 1}), (f:Person {id: 6}) CREATE (f)-[:R]->(a)")
    g.cypher("MATCH (p:Person {id: 5}) SET p.name = null")
    return g


def rows(result):
    return sorted(repr(sorted(r.items())) for r in result.to_list())


def answer(g, query, **options):
    """The rows, in order where the query orders them (every ORDER BY here has no ties)."""
    result = g.cypher(query, **options)
    if "ORDER BY" in query:
        return [sorted(r.items()) for r in result.to_list()]
    return rows(result)


def tags(g, query, **options):
    return [r["operation"][len("OptimizerPass "):]
            for r in g.cypher("EXPLAIN " + query, **options).to_list()
            if r["operation"].startswith("OptimizerPass ")]


# (query, the pass that must change its plan)
CASES = [
    ("MATCH (n:Person) RETURN count(n)", "rewrite_count_bound_var_to_star"),
    ("MATCH (n:Person) WITH n WHERE n.age > 22 RETURN n.name", "hoist_with_where"),
    ("MATCH (n:Person) WITH n RETURN n.name", "fold_pass_through_with"),
    ("MATCH (n:Person) WITH n.name AS name, n.rank * 2 AS s RETURN name, s ORDER BY s DESC, name",
     "fold_aliasing_with"),
    ("MATCH (n:Person) WITH n.name AS t, n.rank + n.id AS s ORDER BY s DESC, t LIMIT 4 RETURN t, s",
     "hoist_terminal_return_over_with_top_k"),
    ("MATCH (a:City) MATCH (b:Person) RETURN a.name, count(b) AS n",
     "desugar_multi_match_return_aggregate"),
    ("MATCH (a:City) MATCH (b:Person) RETURN a, count(b) AS n ORDER BY a.name DESC LIMIT 2",
     "desugar_multi_match_return_aggregate"),
    ("MATCH (p:Person), (c:City) RETURN p.name, c.name", "reorder_match_patterns"),
    ("MATCH (c:City {id: 2}) MATCH (p:Person)-[:LIVES_IN]->(c) MATCH (p)-[:KNOWS]->(f) "
     "RETURN count(DISTINCT f) AS n", "optimize_pattern_start_node"),
    ("MATCH (p:Person)-[:LIVES_IN]->(c:City {id: 1}) RETURN p.name ORDER BY p.name",
     "optimize_pattern_start_node"),
    # The relationship filter's peer stays the same node once the pattern is turned round.
    ("MATCH (p:Person)-[r:LIVES_IN]->(c:City {id: 1}) WHERE endNode(r) = c "
     "RETURN p.name ORDER BY p.name",
     "optimize_pattern_start_node"),
    ("MATCH (p:Person)-[r:LIVES_IN]->(c:City {id: 1}) WHERE startNode(r) = c "
     "RETURN p.name ORDER BY p.name",
     "optimize_pattern_start_node"),
    ("MATCH (a)-[:KNOWS]->(b) MATCH (a {id: 3})-[:LIVES_IN]->(c) RETURN b.name, c.name",
     "reorder_match_clauses"),
    ("MATCH (a:Person)-[:R]->(b:Person {id: 2})-[:R]->(c:Person)-[:R]->(a) RETURN a.id, c.id",
     "reorder_cyclic_pattern_edges"),
    ("MATCH (n:Person) RETURN n.id LIMIT 3", "push_limit_into_match"),
    # after a SKIP the MATCH stops once the skipped and the kept rows are met
    ("MATCH (n:Person) RETURN n.id SKIP 5 LIMIT 3", "push_limit_into_match"),
    ("MATCH (n:Person) WHERE n.age > 22 RETURN n.id, n.age SKIP 2 LIMIT 4", "push_limit_into_match"),
    ("MATCH (n:Person) RETURN n.id SKIP 38 LIMIT 5", "push_limit_into_match"),
    ("MATCH (n:Person) RETURN DISTINCT n.rank LIMIT 3", "push_limit_into_match"),
    ("MATCH (n:Person) WITH n LIMIT 3 RETURN n.id", "push_limit_into_match"),
    ("MATCH (n:Person) RETURN n.rank, count(*) AS c LIMIT 2", "push_limit_into_aggregate"),
    ("MATCH (p:Person {id: 1})-[:KNOWS]->()-[:KNOWS]->(f) RETURN count(DISTINCT f) AS n",
     "push_distinct_into_match"),
    ("MATCH (p:Person)-[:KNOWS]->(f) WHERE f.age > 22 RETURN DISTINCT f.name", "push_distinct_into_match"),
    ("MATCH (a:Person {id: 1})-[:R*1..3]->(b) RETURN DISTINCT b.id", "mark_fast_var_length_paths"),
    ("MATCH (a:Person)-[:KNOWS]->(b)-[:LIVES_IN]->(c) RETURN a.id, c.id", "mark_disjoint_fixed_trails"),
    ("MATCH (p:Person)-[:LIVES_IN]->(c:City) RETURN p.id, c.id", "mark_skip_target_type_check"),
    ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS*1..2]->(c) WHERE a.id + b.id > 3 "
     "RETURN a.id, b.id, c.id", "check_where_conjuncts_early"),
    ("MATCH (n:Person {id: 1}) CALL () { MATCH (m:City) WITH m RETURN m.name AS x } RETURN n.id, x",
     "optimize_nested_queries"),
    ("MATCH (n:Person {id: 1}) RETURN n.id UNION MATCH (m:City) WITH m RETURN m.id AS `n.id`",
     "optimize_nested_queries"),
]


@pytest.mark.parametrize("query, pass_name", CASES)
def test_rewritten_plans_answer_as_the_plain_plan(g, query, pass_name):
    assert pass_name in tags(g, query)
    expected = answer(g, query, disable_optimizer=True)
    assert answer(g, query) == expected
    # Without the pass, the tag is gone and the answer is the same.
    assert pass_name not in tags(g, query, disabled_passes=[pass_name])
    assert answer(g, query, disabled_passes=[pass_name]) == expected


@pytest.mark.parametrize("query, pass_name", [
    ("MATCH (n) OPTIONAL MATCH (n)-[:KNOWS]->(m) RETURN count(m)", "rewrite_count_bound_var_to_star"),
    ("MATCH (n:City) WITH n LIMIT 1 RETURN n.name", "fold_pass_through_with"),
    ("MATCH (a:City) MATCH (b:Person) RETURN a.name, count(b) AS n ORDER BY a.name",
     "desugar_multi_match_return_aggregate"),
    ("MATCH (n:Person) WITH n.name AS n RETURN n", "fold_aliasing_with"),
    ("MATCH (n:Person) RETURN n.rank, count(*) AS c ORDER BY n.rank LIMIT 2",
     "push_limit_into_aggregate"),
    ("MATCH (a:Person)-[:KNOWS*1..2]->(b) RETURN b.id", "mark_fast_var_length_paths"),
    ("RETURN 1 AS x", None),
])
def test_a_pass_that_changes_nothing_is_not_listed(g, query, pass_name):
    found = tags(g, query)
    if pass_name is None:
        assert found == []
    else:
        assert pass_name not in found
    assert answer(g, query) == answer(g, query, disable_optimizer=True)


def test_count_of_a_variable_keeps_its_column_name(g):
    for query, column in [("MATCH (m:Person) RETURN count(m)", "count(m)"),
                          ("MATCH (m:Person) RETURN COUNT(m)", "COUNT(m)"),
                          ("MATCH (m:Person)-[r:KNOWS]->() RETURN count(r)", "count(r)")]:
        optimized = g.cypher(query).to_list()
        assert list(optimized[0].keys()) == [column]
        assert optimized == g.cypher(query, disable_optimizer=True).to_list()


def test_a_limit_carried_into_the_match_leaves_no_limit_step(g):
    operations = [r["operation"] for r in g.cypher("EXPLAIN MATCH (n) RETURN n LIMIT 2").to_list()]
    assert not [op for op in operations if op.startswith("Limit")], operations
    assert len(g.cypher("MATCH (n) RETURN n LIMIT 2").to_list()) == 2
    # With a WHERE between, only rows that pass it are counted.
    query = "MATCH (n:Person) WHERE n.age = 23 RETURN n.id LIMIT 4"
    assert len(g.cypher(query).to_list()) == 4
    assert all(r["n.id"] % 7 == 3 for r in g.cypher(query).to_list())


def test_a_pattern_list_starts_at_the_smaller_type(g):
    query = "MATCH (p:Person), (c:City) RETURN p.id, c.id"
    operations = [r["operation"] for r in g.cypher("EXPLAIN " + query).to_list()]
    assert "Match :City, :Person" in operations, operations
    plain = [r["operation"] for r in g.cypher("EXPLAIN " + query, disable_optimizer=True).to_list()]
    assert "Match :Person, :City" in plain, plain


def test_a_correlated_subquery_body_is_not_fused(g):
    correlated = ("MATCH (n:Person) WHERE n.id <= 3 "
                  "CALL (n) { MATCH (n)-[:KNOWS]->(m) RETURN count(m) AS c } RETURN n.id, c")
    free = "CALL () { MATCH (m:Person) RETURN count(m) AS c } RETURN c"
    for query in [correlated, free]:
        assert rows(g.cypher(query)) == rows(g.cypher(query, disable_optimizer=True))
    assert rows(g.cypher(correlated)) == rows(g.cypher(
        "MATCH (n:Person) WHERE n.id <= 3 OPTIONAL MATCH (n)-[:KNOWS]->(m) "
        "RETURN n.id, count(m) AS c"))
    assert g.cypher(free).to_list() == [{"c": 40}]


@pytest.mark.parametrize("query", [
    "MATCH (a:Person {id: 1})-[:R*1..3]-(b) RETURN DISTINCT b.id",
    "MATCH (a:Person {id: 1})-[:R*1..3]->(b) RETURN DISTINCT b.id",
    "MATCH (a:Person {id: 4})-[:R*1..2]-(b) RETURN DISTINCT b.id",
    "MATCH (a:Person {id: 6})-[:R*1..3]-(b) RETURN DISTINCT b.id",
    "MATCH (a:Person {id: 2})-[:R*1..1]-(b) RETURN DISTINCT b.id",
    "MATCH (a:Person {id: 3})-[:R*1..2]-(b) RETURN count(DISTINCT b) AS n",
    "MATCH (a:Person)-[:R*1..3]-(b) RETURN DISTINCT a.id, b.id",
])
def test_anonymous_variable_length_hops_keep_trail_semantics(g, query):
    assert rows(g.cypher(query)) == rows(g.cypher(query, disable_optimizer=True))


@pytest.mark.parametrize("query", [
    # A condition on another variable must see every row before one per f is kept.
    "UNWIND [1] AS k MATCH (p:Person)-[:KNOWS]->(f) WHERE p.name =~ 'P1.*' RETURN DISTINCT f.id",
    "UNWIND [1] AS k MATCH (p:Person)-[:KNOWS]->(f) WHERE p.id > 30 RETURN count(DISTINCT f) AS n",
    "MATCH (p:Person)-[:KNOWS]->(f) WHERE p.id > 30 RETURN min(f.id) AS lo, max(f.id) AS hi",
    # The projection of a WITH must still fail on the row its WHERE rejects.
    "MATCH (n:Person) WITH n, 10 / (n.id - 1) AS q WHERE n.id > 1 RETURN q",
    # A LIMIT must not keep a later row's failure from being seen.
    "MATCH (n:Person) RETURN n.id AS i, 10 / (n.id - 20) AS q LIMIT 3",
    "MATCH (n:Person) WHERE 10 / (n.id - 20) > 0 RETURN n.id LIMIT 3",
    "MATCH (n:Person) WITH n, 10 / (n.id - 20) AS q RETURN n.id AS i, q LIMIT 3",
    "MATCH (n:Person) WITH n.id AS i, 10 / (n.id - 20) AS q ORDER BY i LIMIT 3 RETURN i, q",
])
def test_hints_and_hoists_keep_rows_and_errors(g, query):
    try:
        expected = rows(g.cypher(query, disable_optimizer=True))
    except tovlex.KgError as plain_error:
        with pytest.raises(type(plain_error)):
            g.cypher(query).to_list()
        return
    assert rows(g.cypher(query)) == expected


@pytest.mark.parametrize("query", [
    "MATCH (x:Person {id: 1}) CALL (x) { MATCH (n:Person) WHERE n.id % 7 = 3 "
    "RETURN n.id AS i LIMIT 2 } RETURN x.id, i",
    "CALL () { MATCH (n:Person) WHERE n.id % 7 = 3 RETURN n.id AS i LIMIT 2 } RETURN i",
    "MATCH (x:Person {id: 1}) CALL (x) { MATCH (n:Person) WHERE n.id % 7 = 3 RETURN n.id AS i "
    "LIMIT 2 UNION MATCH (n:Person) WHERE n.id % 5 = 3 RETURN n.id AS i LIMIT 2 } RETURN x.id, i",
    "MATCH (x:Person) WHERE x.id <= 3 CALL (x) { MATCH (x)-[:KNOWS]->(m) RETURN m.id AS i LIMIT 1 } "
    "RETURN x.id, count(i) AS c",
])
def test_a_limit_inside_a_subquery_body_counts_rows_after_its_where(g, query):
    assert len(g.cypher(query).to_list()) == len(g.cypher(query, disable_optimizer=True).to_list())
    assert len(g.cypher(query).to_list()) > 0


def test_passes_leave_bad_input_to_the_checks(g):
    # Statements the passes look at but cannot rewrite plan and fail (or answer) as written.
    for query in ["MATCH (n) WITH n.x AS x WHERE x > 1 RETURN x",
                  "MATCH (n) RETURN n LIMIT 0",
                  "MATCH (a)-[:R]->(a) RETURN a.id",
                  "MATCH (n) WITH n ORDER BY n.id LIMIT 1 RETURN n.id"]:
        assert rows(g.cypher(query)) == rows(g.cypher(query, disable_optimizer=True))
