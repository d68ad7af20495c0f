"""An order comparison with null (`n.k > null`, `>= $m` with m None, `null < n.k`) is unknown, so
the condition pushed into a node scan keeps no node, exactly as the plain plan decides it, on
every storage and through indexes."""
import pytest

import tovlex
from exact_rows import exact_rows, graphs_on_every_storage


def build(g):
    g.cypher("UNWIND range(1, 20) AS i CREATE (:V {id: i, k: i % 4, s: 'x' + toString(i % 4)})")
    return g


values = graphs_on_every_storage(build, name="values")

QUERIES = [
    "MATCH (n:V) WHERE n.k > null RETURN count(*) AS c",
    "MATCH (n:V) WHERE n.k >= null RETURN count(*) AS c",
    "MATCH (n:V) WHERE null < n.k RETURN count(*) AS c",
    "MATCH (n:V) WHERE null >= n.k RETURN count(*) AS c",
    "MATCH (n:V) WHERE n.k >= $m RETURN sum(n.k) AS s",
    "MATCH (n:V) WHERE n.k > $m RETURN n.id AS id ORDER BY n.id LIMIT 3",
    "MATCH (n:V) WHERE n.s > $m RETURN count(*) AS c",
    "MATCH (n:V) WHERE n.k > null RETURN n.k AS k, count(*) AS c",
    "MATCH (n:V) WHERE n.k > null RETURN count(DISTINCT n.k) AS c, avg(n.k) AS a, max(n.k) AS m",
    "MATCH (n:V) WHERE n.k > null AND n.k < 3 RETURN count(*) AS c",
    "MATCH (n:V {k: 1}) WHERE n.id > null RETURN count(*) AS c",
    "MATCH (n:V) WHERE n.k > $m OR n.id = 3 RETURN n.id AS id",
]


@pytest.mark.parametrize("query", QUERIES)
def test_a_comparison_with_null_keeps_no_node(values, query):
    params = {"m": None}
    plain = exact_rows(values.cypher(query, params=params, disable_optimizer=True))
    assert exact_rows(values.cypher(query, params=params)) == plain
    assert exact_rows(values.cypher(query, params=params, parallel=True)) == plain
    if "OR" not in query:
        rows = values.cypher(query, params=params).to_list()
        assert rows == [] or all(v in (0, None) for r in rows for v in r.values()), rows


@pytest.mark.parametrize("index", ["create_index", "create_range_index"])
def test_an_indexed_property_compared_with_null_keeps_no_node(index):
    g = build(tovlex.KnowledgeGraph())
    getattr(g, index)("V", "k")
    for query in QUERIES[:6]:
        assert exact_rows(g.cypher(query, params={"m": None})) == exact_rows(
            g.cypher(query, params={"m": None}, disable_optimizer=True)), query
