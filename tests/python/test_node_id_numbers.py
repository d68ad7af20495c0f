"""Node ids loaded from integer columns are numbers in queries: they compare exactly with
integers, bound range(), negate, and mix with integers in arithmetic, abs() and sum() the way a
non-Int64 number does (the result is a float)."""

import pandas as pd
import pytest

import tovlex


@pytest.fixture(scope="module")
def g():
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"nid": [3, 7], "name": ["a", "b"]}), "P", "nid", "name")
    return g


def one(g, query):
    return [tuple(r.values()) for r in g.cypher(query + " ORDER BY id(n)")]


@pytest.mark.parametrize("query,expected", [
    ("MATCH (n:P) RETURN id(n)", [(3,), (7,)]),
    ("MATCH (n:P) RETURN range(0, id(n), 3)", [([0, 3],), ([0, 3, 6],)]),
    ("MATCH (n:P) RETURN size(range(id(n), 10))", [(8,), (4,)]),
    ("MATCH (n:P) RETURN -id(n)", [(-3.0,), (-7.0,)]),
    ("MATCH (n:P) RETURN id(n) + 1, id(n) * 2, abs(id(n))", [(4.0, 6.0, 3.0), (8.0, 14.0, 7.0)]),
    ("MATCH (n:P) RETURN id(n) = 7, id(n) < 5, 3 = id(n)", [(False, True, True),
                                                           (True, False, False)]),
    ("MATCH (n:P) WHERE id(n) >= 4 RETURN id(n)", [(7,)]),
    ("MATCH (n:P) WHERE id(n) IN [1, 3] RETURN id(n)", [(3,)]),
    ("MATCH (n:P) RETURN toInteger(id(n)) + 1", [(4,), (8,)]),
])
def test_ids_are_numbers(g, query, expected):
    got = one(g, query)
    assert got == expected
    # Kinds matter too: 4 and 4.0 compare equal in Python.
    assert [[type(v) for v in r] for r in got] == [[type(v) for v in r] for r in expected]


def test_aggregates_over_ids(g):
    row = g.cypher("MATCH (n:P) RETURN sum(id(n)) AS s, max(id(n)) AS m, avg(id(n)) AS a")[0]
    assert (row["s"], row["m"], row["a"]) == (10.0, 7, 5.0)
    assert isinstance(row["m"], int)
