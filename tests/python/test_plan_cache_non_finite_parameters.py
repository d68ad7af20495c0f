"""A plan built for a NaN or infinite parameter serves only that value: calls before and after one
with NaN (a missing value from a pandas row) answer as on a fresh graph, on every storage and on a
frozen snapshot."""
import math

import pytest

from exact_rows import exact_rows, graphs_on_every_storage


def build(g):
    g.cypher("UNWIND range(1, 6) AS i CREATE (:V {id: i, v: i * 1.5})")
    return g


floats = graphs_on_every_storage(build, name="floats")

QUERIES = [
    "MATCH (n:V) WHERE n.v = $x RETURN n.id AS i",
    "MATCH (n:V) WHERE n.v > $x RETURN n.id AS i",
    "MATCH (n:V) WHERE n.v >= $x RETURN count(*) AS c",
    "MATCH (n:V {v: $x}) RETURN count(*) AS c",
]
ODD = [math.nan, math.inf, -math.inf]


def answers(g, query, values):
    return [exact_rows(g.cypher(query, params={"x": x})) for x in values]


def plain(g, query, x):
    return exact_rows(g.cypher(query, params={"x": x}, disable_optimizer=True))


@pytest.mark.parametrize("odd", ODD, ids=["nan", "inf", "-inf"])
@pytest.mark.parametrize("query", QUERIES)
def test_a_non_finite_parameter_gets_a_plan_of_its_own(floats, query, odd):
    for g in (floats, floats.freeze()):
        order = [1.5, odd, 1.5, 4.5, odd, odd, 1.5]
        assert answers(g, query, order) == [plain(floats, query, x) for x in order]
