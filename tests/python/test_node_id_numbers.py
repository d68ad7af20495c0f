"""Node ids loaded from integer columns are integers in queries: they compare exactly with
integers, bound range(), negate, and compute in arithmetic, abs() and sum() as the integer ids
CREATE writes do."""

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
    ("MATCH (n:P) RETURN -id(n)", [(-3,), (-7,)]),
    ("MATCH (n:P) RETURN id(n) + 1, id(n) * 2, abs(id(n))", [(4, 6, 3), (8, 14, 7)]),
    ("MATCH (n:P) RETURN 2 - n.id, n.id + 0, n.id / 2, n.id % 2", [(-1, 3, 1, 1),
                                                                     (-5, 7, 3, 1)]),
    ("MATCH (n:P) RETURN n.id + 0.5", [(3.5,), (7.5,)]),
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
    assert (row["s"], row["m"], row["a"]) == (10, 7, 5.0)
    assert isinstance(row["m"], int) and isinstance(row["s"], int)


@pytest.mark.parametrize("query", [
    "MATCH (d:D) RETURN 2 - d.id AS a, d.id + 0 AS b, -d.id AS c, abs(d.id) AS e",
    "MATCH (d:D) RETURN sum(d.id) AS a, sum(d.id) AS b, sum(d.id) AS c, sum(d.id) AS e",
    "MATCH (d:D) WITH d.id AS i RETURN 2 - i AS a, i + 0 AS b, -i AS c, abs(i) AS e",
])
def test_loaded_and_created_ids_compute_alike(query):
    """A bulk-loaded integer id and one CREATE wrote give the same integers."""
    loaded = tovlex.KnowledgeGraph()
    loaded.add_nodes(pd.DataFrame({"id": [1]}), "D", "id")
    created = tovlex.KnowledgeGraph()
    created.cypher("CREATE (:D {id: 1})")
    got = [loaded.cypher(query).to_list(), created.cypher(query).to_list()]
    assert got[0] == got[1]
    assert [type(v) for v in got[0][0].values()] == [int] * 4


def test_id_lookups_of_a_large_type_before_and_after_other_id_kinds():
    # Past 65,536 nodes the id map gathers its integer ids on the pool; a repeated id, an id of
    # another kind and a node without an integer id must read as they do on one thread.
    n = 70_000
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"nid": range(n), "name": [f"n{i}" for i in range(n)]}),
                "P", "nid", "name")

    def names(i):
        return sorted(r["name"] for r in g.cypher(f"MATCH (p:P {{id: {i}}}) RETURN p.name AS name"))

    assert names(0) == ["n0"] and names(n - 1) == ["n69999"] and names(n) == []
    g.cypher("CREATE (:P {id: 40000, name: 'again'})")
    assert names(40000) == ["again", "n40000"]
    assert names(69_999) == ["n69999"]
    g.cypher("CREATE (:P {id: 'text', name: 'word'})")
    assert [r["name"] for r in g.cypher("MATCH (p:P {id: 'text'}) RETURN p.name AS name")] == ["word"]
    assert names(40000) == ["again", "n40000"] and names(12345) == ["n12345"]
