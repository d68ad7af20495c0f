"""Arithmetic over the properties of matched nodes and relationships is judged by the values the
graph holds: where no stored value can make it leave the integer range or divide by zero, the
rewrites that move a condition past it take place and give the rows of the plain roads. The
same statement on a graph holding one value that does make it fail (an integer near 2**62, the
smallest integer under a minus, a zero divisor) fails as the plain roads do; a string in the
column leaves the condition judged as before; a value written after a first run is seen by the
next run; and a name that holds anything else than a matched node or relationship somewhere in
the statement (WITH ... AS, UNWIND, a CALL { } body, a parameter) keeps the old judgement."""
import pytest

import tovlex
from exact_rows import (assert_rows_of_the_plain_roads, exact_rows, explain_names, graph_on,
                        graphs_on_every_storage)

HUGE = 4611686018427387904  # 2**62: its square, or its product with 3, leaves the range
SMALLEST = -9223372036854775808


def build_numbers(g):
    """Seven :P nodes with small integers (a null a and c among them), floats and a column of
    integers and floats mixed; :R relationships whose weight is the difference of the ends' ids
    (4 -> 4 weighs 0, 2 -> 3 comes twice); an :S relationship without a weight."""
    g.cypher("UNWIND range(1, 7) AS i CREATE (:P {id: i, "
             "a: CASE WHEN i = 3 THEN null ELSE i % 4 END, b: 10 - i, "
             "c: CASE WHEN i = 5 THEN null ELSE i * 3 END, d: i, f: toFloat(i) / 2, m: -i, "
             "g: CASE WHEN i % 2 = 0 THEN i + 0.5 ELSE i END})")
    g.cypher("UNWIND [[1, 2], [2, 3], [3, 4], [4, 4], [5, 1], [2, 3], [6, 7]] AS e "
             "MATCH (x:P {id: e[0]}), (y:P {id: e[1]}) CREATE (x)-[:R {w: e[0] - e[1]}]->(y)")
    g.cypher("MATCH (x:P {id: 1}), (y:P {id: 6}) CREATE (x)-[:S]->(y)")
    return g


# Node 7 (a = 3) and its incoming relationship 6 -> 7 (x.a = 2) hold the values that fail.
FAILING_VALUES = ("MATCH (n:P {id: 7}) SET n.c = %d, n.m = %d, n.d = 0 "
                  "WITH n MATCH (:P {id: 6})-[r:R]->(n) SET r.w = %d" % (HUGE, SMALLEST, HUGE))
STRING_VALUES = ("MATCH (n:P {id: 7}) SET n.c = 'x', n.m = 'x', n.d = 'x' "
                 "WITH n MATCH (:P {id: 6})-[r:R]->(n) SET r.w = 'x'")


def build_failing(g):
    build_numbers(g)
    g.cypher(FAILING_VALUES)
    return g


def build_strings(g):
    build_numbers(g)
    g.cypher(STRING_VALUES)
    return g


numbers = graphs_on_every_storage(build_numbers, name="numbers")
failing = graphs_on_every_storage(build_failing, name="failing")
strings = graphs_on_every_storage(build_strings, name="strings")


def roads_fail_alike(g, query, **options):
    """The message every road fails with: the optimized plan, the rows built whole and the plain
    plan must all fail, with one message."""
    messages = []
    for road in ({}, {"streaming": False}, {"disable_optimizer": True}):
        with pytest.raises(tovlex.CypherError) as raised:
            g.cypher(query, **options, **road).to_list()
        messages.append(str(raised.value))
    assert messages[0] == messages[1] == messages[2]
    return messages[0]


# (statement, the rewrite EXPLAIN names where the arithmetic cannot fail, the words of the error
# where node 7 or the relationship 6 -> 7 make it fail). The failing conjunct comes first, so the
# plain plan meets it on every row; a rewrite that went ahead anyway would let the other conjunct
# drop node 7 (a = 3) or the relationship from x = 6 (a = 2) before it.
MOVED_PAST = [
    ("MATCH (n:P) WHERE n.c * n.c > 0 AND n.a = 2 RETURN n.id AS id",
     "push_where_into_match", "overflow"),
    ("MATCH (n:P) WHERE n.b * n.c = 12 OR n.a = 1 OR n.a = 3 RETURN n.id AS id",
     "fold_or_to_in", "overflow"),
    ("MATCH (n:P) WHERE -n.m > 1 AND n.a = 2 RETURN n.id AS id",
     "push_where_into_match", "overflow"),
    ("MATCH (n:P) WHERE n.b / n.d > 1 AND n.a = 2 RETURN n.id AS id",
     "push_where_into_match", "division by zero"),
    ("MATCH (n:P) WHERE n.b % n.d = 0 AND n.a = 2 RETURN n.id AS id",
     "push_where_into_match", "modulo by zero"),
    ("MATCH (n:P) WHERE (n.c - n.b) * 3 + n.a - 1 > 0 AND n.a = 2 RETURN n.id AS id",
     "push_where_into_match", "overflow"),
    ("MATCH (x:P)-[r:R]->(y:P) WHERE r.w * r.w > 0 AND x.a = 1 RETURN x.id AS xi, y.id AS yi",
     "push_where_into_match", "overflow"),
    ("MATCH (x:P)-[r:R]->(y:P) WHERE r.w * x.c < 0 AND x.a = 1 RETURN x.id AS xi, y.id AS yi",
     "push_where_into_match", "overflow"),
]


@pytest.mark.parametrize("query,step,error", MOVED_PAST)
def test_arithmetic_that_cannot_fail_is_moved_past(numbers, query, step, error):
    assert explain_names(numbers, query, step)
    assert_rows_of_the_plain_roads(numbers, query)


@pytest.mark.parametrize("query,step,error", MOVED_PAST)
def test_one_failing_value_keeps_the_failure(failing, query, step, error):
    assert not explain_names(failing, query, step)
    assert error in roads_fail_alike(failing, query)


@pytest.mark.parametrize("query,step,error", MOVED_PAST)
def test_a_string_in_the_column_keeps_the_old_judgement(strings, query, step, error):
    assert not explain_names(strings, query, step)
    assert_rows_of_the_plain_roads(strings, query)


# Where the failing values meet floats the result is a float, which is never checked.
FLOATS = [
    ("MATCH (n:P) WHERE n.c * n.f > 1 AND n.a = 2 RETURN n.id AS id", "push_where_into_match"),
    ("MATCH (n:P) WHERE n.c + 0.5 > 1 AND n.a = 2 RETURN n.id AS id", "push_where_into_match"),
    ("MATCH (n:P) WHERE n.g * n.g - n.g > 2 AND n.a = 2 RETURN n.id AS id",
     "push_where_into_match"),
    ("MATCH (n:P) WHERE -(n.m * 1.5) > 0 AND n.a = 1 RETURN n.id AS id", "push_where_into_match"),
]


@pytest.mark.parametrize("query,step", FLOATS)
def test_float_results_cannot_fail(failing, query, step):
    assert explain_names(failing, query, step)
    assert_rows_of_the_plain_roads(failing, query)


# Rows over the small integers: nulls, OPTIONAL MATCH misses, repeated relationships, a
# relationship without the property, variable-length parts of length 0, ORDER BY and LIMIT.
ROWS = [
    "MATCH (n:P) WHERE n.a + n.c > 10 OR n.b - n.a = 8 RETURN n.id AS id",
    "MATCH (x:P)-[r:R]->(y:P) WHERE x.c + y.c > 12 AND r.w * 2 <> 0 RETURN x.id AS xi, y.id AS yi",
    "MATCH (x:P)-[r]->(y:P) WHERE r.w + 1 > 0 OR x.a = 1 RETURN x.id AS xi, y.id AS yi, type(r) AS t",
    "MATCH (x:P) OPTIONAL MATCH (x)-[r:R]->(y:P) WHERE y.c * r.w > 0 "
    "RETURN x.id AS xi, y.id AS yi",
    "MATCH (x:P)-[:R*0..2]->(y:P) WHERE y.b * y.a < 12 AND x.a = 2 RETURN x.id AS xi, y.id AS yi",
    "MATCH (x:P)-[:R]->(y:P)-[:R]->(z:P) WHERE x.c - z.c + y.a * 2 > 0 "
    "RETURN x.id AS xi, y.id AS yi, z.id AS zi",
    "MATCH (x:P)-[:R]->(y:P), (y)-[:R]->(x) WHERE x.b * y.b > 0 RETURN x.id AS xi, y.id AS yi",
    "MATCH (x:P)-[r:R]->(y:P) WHERE x.a * 3 - 1 > 0 RETURN y.id AS yi, count(*) AS n "
    "ORDER BY n DESC, yi LIMIT 3",
    "MATCH (x:P)-[:R]->(y:P) WHERE x.b % y.d = 0 AND y.a IN [0, 2] "
    "RETURN x.id + y.id AS s, x.m * y.m AS p",
    "MATCH (n:P) WHERE EXISTS { MATCH (n)-[r:R]->(y:P) WHERE r.w * y.c < 0 } AND n.a = 1 "
    "RETURN n.id AS id",
]


@pytest.mark.parametrize("query", ROWS)
def test_rows_of_the_plain_roads(numbers, query):
    assert_rows_of_the_plain_roads(numbers, query)


def graph_of(storage, tmp_path_factory):
    return graph_on(storage, tmp_path_factory, build_numbers)


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_a_value_written_after_a_run_is_judged_by_the_next_run(storage, tmp_path_factory):
    g = graph_of(storage, tmp_path_factory)
    query, step, _ = MOVED_PAST[0]
    assert explain_names(g, query, step)
    before = exact_rows(g.cypher(query))
    # Node 1 (a = 1) would be dropped by the moved equality before its square is taken.
    g.cypher("MATCH (n:P {id: 1}) SET n.c = %d" % HUGE)
    assert "overflow" in roads_fail_alike(g, query)
    assert not explain_names(g, query, step)
    g.cypher("MATCH (n:P {id: 1}) SET n.c = 'x'")
    assert not explain_names(g, query, step)
    assert_rows_of_the_plain_roads(g, query)
    g.cypher("MATCH (n:P {id: 1}) SET n.c = 3")
    assert explain_names(g, query, step)
    assert exact_rows(g.cypher(query)) == before
    # The same on a relationship, and on a node created after the first run.
    rel_query = next(q for q, _, _ in MOVED_PAST if "r.w * r.w" in q)
    assert_rows_of_the_plain_roads(g, rel_query)
    g.cypher("MATCH (x:P {id: 6}), (y:P {id: 2}) CREATE (x)-[:R {w: %d}]->(y)" % HUGE)
    assert "overflow" in roads_fail_alike(g, rel_query)
    g.cypher("CREATE (:P {id: 8, a: 0, c: %d})" % -HUGE)
    assert "overflow" in roads_fail_alike(g, query)


def test_one_statement_on_two_graphs_is_judged_by_each(tmp_path_factory):
    small = graph_of("memory", tmp_path_factory)
    large = build_failing(tovlex.KnowledgeGraph())
    query = MOVED_PAST[0][0]
    for _ in range(2):
        assert_rows_of_the_plain_roads(small, query)
        assert "overflow" in roads_fail_alike(large, query)


# A name that is a matched node in one part of the statement and a map elsewhere: the map's
# value makes the first conjunct fail on the plain plan, and moving `m.a = 5` (no node has it)
# into the match would leave no row to evaluate it on.
REBOUND = [
    "MATCH (n:P) WITH {c: %d} AS n MATCH (m:P) WHERE n.c * n.c > 0 AND m.a = 5 RETURN m.id AS id",
    "UNWIND [{c: %d}] AS n MATCH (m:P) WHERE n.c * n.c > 0 AND m.a = 5 RETURN m.id AS id "
    "UNION MATCH (n:P) RETURN n.id AS id",
    "MATCH (n:P) WITH collect(n) AS ns UNWIND [{c: %d}] AS n MATCH (m:P) "
    "WHERE n.c * n.c > 0 AND m.a = 5 RETURN m.id AS id",
    "CALL { RETURN {c: %d} AS n } MATCH (m:P) WHERE n.c * n.c > 0 AND m.a = 5 "
    "RETURN m.id AS id UNION MATCH (n:P) RETURN n.id AS id",
]


@pytest.mark.parametrize("query", REBOUND)
def test_a_name_bound_to_other_values_keeps_the_failure(numbers, query):
    assert "overflow" in roads_fail_alike(numbers, query % HUGE)


def test_a_parameter_bound_to_a_name_keeps_the_failure(numbers):
    query = ("WITH $v AS n MATCH (m:P) WHERE n.c * n.c > 0 AND m.a = 5 RETURN m.id AS id "
             "UNION MATCH (n:P) RETURN n.id AS id")
    assert "overflow" in roads_fail_alike(numbers, query, params={"v": {"c": HUGE}})
