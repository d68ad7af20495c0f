"""ORDER BY right after an aggregating RETURN or WITH sorts by the clause's own columns (aliases of
keys and aggregates, expressions over them) and by the variables its grouping keys read, whether
those are graph bindings or plain values from UNWIND or WITH; a name the aggregation dropped is
refused. Every statement runs with the optimizer on and with every pass off, which must agree."""

import re

import pytest

import tovlex

ALL_PASSES = list(tovlex.cypher_pass_names())


@pytest.fixture(scope="module")
def g():
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND [['x', 'b'], ['y', 'a'], ['z', 'a'], ['w', 'c'], ['v', 'c'], ['u', 'c']] AS r "
             "CREATE (:P {id: r[0], city: r[1]})")
    return g


def rows(g, query, **kw):
    return [tuple(r.values()) for r in g.cypher(query, **kw)]


BY_CITY = [("c", 3), ("a", 2), ("b", 1)]
# 1 once, 2 twice, 3 three times.
VALUES = "UNWIND [1, 2, 2, 3, 3, 3] AS x "

CASES = [
    # Aliases of a key and of an aggregate, in either clause form, with and without LIMIT.
    ("MATCH (n:P) RETURN n.city AS c, count(*) AS k ORDER BY k DESC, c", BY_CITY),
    ("MATCH (n:P) RETURN n.city AS c, count(*) AS k ORDER BY k DESC, c LIMIT 2", BY_CITY[:2]),
    ("MATCH (n:P) WITH n.city AS c, count(*) AS k ORDER BY k DESC, c RETURN c, k", BY_CITY),
    ("MATCH (n:P) WITH n.city AS c, count(*) AS k ORDER BY k DESC, c LIMIT 2 RETURN c, k",
     BY_CITY[:2]),
    # Expressions over the aliases.
    ("MATCH (n:P) RETURN n.city AS c, count(*) AS k ORDER BY k * -1, c", BY_CITY),
    ("MATCH (n:P) WITH n.city AS c, count(*) AS k ORDER BY -k, c RETURN c, k", BY_CITY),
    ("MATCH (n:P) RETURN n.city AS c, count(*) AS k ORDER BY size(c) + k DESC, c", BY_CITY),
    # A key read through the graph binding its expression reads.
    ("MATCH (n:P) RETURN n.city AS c, count(*) AS k ORDER BY n.city DESC",
     [("c", 3), ("b", 1), ("a", 2)]),
    # Keys over plain values: the sort sees the value the key was computed from.
    (VALUES + "RETURN x AS y, count(*) AS k ORDER BY x DESC", [(3, 3), (2, 2), (1, 1)]),
    (VALUES + "RETURN -x AS y, count(*) AS k ORDER BY x DESC", [(-3, 3), (-2, 2), (-1, 1)]),
    (VALUES + "RETURN -x AS y, count(*) AS k ORDER BY x DESC LIMIT 2", [(-3, 3), (-2, 2)]),
    (VALUES + "RETURN x % 2, count(*) AS k ORDER BY x % 2", [(0, 2), (1, 4)]),
    (VALUES + "RETURN x * 10 AS y, collect(x)[0] AS k ORDER BY x", [(10, 1), (20, 2), (30, 3)]),
    ("UNWIND range(1, 21000) AS i WITH i % 7 AS x RETURN -x AS y, count(*) AS k ORDER BY x DESC "
     "LIMIT 2", [(-6, 3000), (-5, 3000)]),
    # Names a comprehension, a quantifier or reduce binds for itself are not read from the row.
    (VALUES + "RETURN x AS y, count(*) AS k ORDER BY size([i IN [1, 2, 3] WHERE i > x])",
     [(3, 3), (2, 2), (1, 1)]),
    (VALUES + "RETURN x AS y, count(*) AS k ORDER BY [i IN range(1, x) | -i][-1]",
     [(3, 3), (2, 2), (1, 1)]),
    (VALUES + "RETURN x AS y, count(*) AS k ORDER BY any(i IN [2] WHERE i = x) DESC, x",
     [(2, 2), (1, 1), (3, 3)]),
    (VALUES + "RETURN x AS y, count(*) AS k ORDER BY reduce(s = 0, i IN range(1, x) | s - i)",
     [(3, 3), (2, 2), (1, 1)]),
    (VALUES + "RETURN x AS y, count(*) AS k ORDER BY [x IN [k] | -x][0]", [(3, 3), (2, 2), (1, 1)]),
    ("MATCH (n:P) RETURN n.city AS c, count(*) AS k ORDER BY COUNT { (n)-->(m) }, c",
     [("a", 2), ("b", 1), ("c", 3)]),
]


@pytest.mark.parametrize("query,expected", CASES, ids=[c[0] for c in CASES])
def test_order_by_sees_the_clause_names(g, query, expected):
    assert rows(g, query) == expected
    assert rows(g, query, disabled_passes=ALL_PASSES) == expected


def test_the_carried_key_variable_is_no_extra_column(g):
    view = g.cypher(VALUES + "RETURN -x AS y, count(*) AS k ORDER BY x DESC")
    assert list(view.columns) == ["y", "k"]
    assert [sorted(r.keys()) for r in view] == [["k", "y"]] * 3


REFUSED = [
    # x is no key once only count(*) is returned.
    (VALUES + "RETURN count(*) AS k ORDER BY x",
     "ORDER BY cannot use 'x' after an aggregating RETURN"),
    # m only feeds the aggregate.
    ("MATCH (n:P) OPTIONAL MATCH (n)-->(m) RETURN n.city AS c, count(m) AS k ORDER BY m.id",
     "ORDER BY cannot use 'm' after an aggregating RETURN"),
    ("MATCH (n:P) RETURN n.city AS c, count(*) AS k ORDER BY count(*)",
     "Order by the alias instead (`ORDER BY k`)"),
    # A name read outside the comprehension that binds it is still read from the row.
    (VALUES + "WITH x, x AS i RETURN x AS y, count(*) AS k ORDER BY [i IN [1] | i][0] + i",
     "ORDER BY cannot use 'i' after an aggregating RETURN"),
    (VALUES + "WITH x, x * 2 AS z RETURN x AS y, count(*) AS k ORDER BY size([i IN [1] WHERE i < z])",
     "ORDER BY cannot use 'z' after an aggregating RETURN"),
    # A key's comprehension variable is no key: i here is the row's, which the key never reads.
    (VALUES + "WITH x, x AS i RETURN [i IN [x] | i * 10] AS y, count(*) AS k ORDER BY i",
     "ORDER BY cannot use 'i' after an aggregating RETURN"),
    # WITH ends the scope: only its own columns remain.
    ("MATCH (n:P) WITH n.city AS c, count(*) AS k ORDER BY n.id RETURN c, k",
     "Undefined variable 'n'"),
]


@pytest.mark.parametrize("query,message", REFUSED, ids=[c[0] for c in REFUSED])
def test_names_the_aggregation_dropped_are_refused(g, query, message):
    with pytest.raises(tovlex.SchemaError, match=re.escape(message)):
        g.cypher(query)
