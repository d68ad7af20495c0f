"""variance() and stdev() are right for values of any magnitude and the same in any order of the
rows: the mean is avg()'s exact one and the squared differences are summed exactly. Checked
against exact rational arithmetic, on every storage, on every plan, grouped and not, over typed
columns and plain properties, and through the fluent calculate()."""

import math
import random
import statistics
from fractions import Fraction

import pandas as pd
import pytest

import tovlex

from exact_rows import graph_on

rng = random.Random(201)
# Large values a few units apart: adding them as doubles in row order loses the units.
ROWS = [{"i": i, "g": i % 3, "v": 1e15 + ((i * 7) % 11) if i % 2 else 1e15 + rng.randint(0, 10)}
        for i in range(600)]
# Values of every magnitude, to show the common case keeps its answer.
MIXED = [{"i": i, "g": i % 3, "v": rng.choice([0.1, -3.5, 1e-9, 42.0, 7e5, 1e8 + 0.25])}
         for i in range(90)]


def exact_variance(xs):
    return float(statistics.variance([Fraction(x) for x in xs]))


def exact_pvariance(xs):
    return float(statistics.pvariance([Fraction(x) for x in xs]))


def close(a, b):
    return math.isclose(a, b, rel_tol=1e-12, abs_tol=1e-12)


def load(g, rows, frame):
    if frame:
        g.add_nodes(pd.DataFrame(rows).rename(columns={"i": "id"}), "A", "id")
        return g
    g.cypher("UNWIND $rows AS r CREATE (:A {id: r.i, g: r.g, v: r.v})", params={"rows": rows})
    return g


@pytest.fixture(scope="module", params=[(s, f) for s in ["memory", "mapped", "disk"]
                                        for f in [False, True]],
                ids=lambda p: f"{p[0]}-{'frame' if p[1] else 'cypher'}")
def graphs(request, tmp_path_factory):
    """For each data set, the graph loaded in row order and in reverse row order."""
    storage, frame = request.param
    return {name: [graph_on(storage, tmp_path_factory, lambda g, r=r: load(g, r, frame))
                   for r in (rows, rows[::-1])]
            for name, rows in [("large", ROWS), ("mixed", MIXED)]}


OPTIONS = {"default": {}, "parallel": {"parallel": True}, "plain": {"disable_optimizer": True}}
QUERIES = {
    "whole": "MATCH (a:A) RETURN variance(a.v) AS var, stdev(a.v) AS sd",
    "ascending": "MATCH (a:A) WITH a ORDER BY a.id RETURN variance(a.v) AS var, stdev(a.v) AS sd",
    "descending": "MATCH (a:A) WITH a ORDER BY a.id DESC "
                  "RETURN variance(a.v) AS var, stdev(a.v) AS sd",
    "grouped": "MATCH (a:A) RETURN a.g AS g, variance(a.v) AS var, stdev(a.v) AS sd ORDER BY g",
}


def expected(rows, query):
    groups = sorted({r["g"] for r in rows}) if query == "grouped" else [None]
    out = []
    for g in groups:
        xs = [r["v"] for r in rows if g is None or r["g"] == g]
        var = exact_variance(xs)
        out.append({"g": g, "var": var, "sd": math.sqrt(var)} if g is not None
                   else {"var": var, "sd": math.sqrt(var)})
    return out


def test_the_large_values_defeat_a_sum_in_row_order():
    # Without this the tests below could not tell the exact road from a plain running sum.
    xs = [r["v"] for r in ROWS]
    total = 0.0
    for x in xs:
        total += x
    mean = total / len(xs)
    naive = sum((x - mean) ** 2 for x in xs) / (len(xs) - 1)
    assert not close(naive, exact_variance(xs))


@pytest.mark.parametrize("option", list(OPTIONS))
@pytest.mark.parametrize("query", list(QUERIES))
@pytest.mark.parametrize("data", ["large", "mixed"])
def test_variance_and_stdev_are_exact_in_any_order(graphs, data, query, option):
    rows = ROWS if data == "large" else MIXED
    want = expected(rows, query)
    answers = [g.cypher(QUERIES[query], **OPTIONS[option]).to_list() for g in graphs[data]]
    # Bit for bit the same, whichever order the graph holds the rows in.
    assert answers[0] == answers[1]
    for got, row in zip(answers[0], want):
        assert got.keys() == row.keys()
        assert close(got["var"], row["var"]) and close(got["sd"], row["sd"]), (got, row)


@pytest.mark.parametrize("option", list(OPTIONS))
def test_variance_of_unwound_values_and_distinct_values(option):
    g = tovlex.KnowledgeGraph()
    xs = [r["v"] for r in ROWS]
    for values in (xs, xs[::-1]):
        got = g.cypher("UNWIND $xs AS x RETURN variance(x) AS v, variance(DISTINCT x) AS d",
                       params={"xs": values}, **OPTIONS[option]).to_list()[0]
        assert close(got["v"], exact_variance(xs))
        assert close(got["d"], exact_variance(sorted(set(xs))))


@pytest.mark.parametrize("values, want", [
    ([5.0], None),                                 # one value: no sample variance
    ([1e300, 1e300, 1e300], 0.0),                  # equal values: none, however large
    ([1.0, float("inf")], "nan"),
    ([1.0, float("nan"), 2.0], "nan"),
    ([10**15 + k for k in (3, 1, 4, 1, 5, 9, 2, 6)],
     exact_variance([10**15 + k for k in (3, 1, 4, 1, 5, 9, 2, 6)])),
], ids=["one", "equal-huge", "infinite", "nan", "large-integers"])
def test_variance_edges(values, want):
    got = tovlex.KnowledgeGraph().cypher("UNWIND $xs AS x RETURN variance(x) AS v",
                                         params={"xs": values}).to_list()[0]["v"]
    if want == "nan":
        assert math.isnan(got)
    elif want is None:
        assert got is None
    else:
        assert close(got, want)


def test_the_fluent_std_is_exact_in_any_order():
    xs = [r["v"] for r in ROWS]
    answers = []
    for rows in (ROWS, ROWS[::-1]):
        g = tovlex.KnowledgeGraph()
        g.cypher("CREATE (:G {id: 0})")
        g.cypher("UNWIND $rows AS r CREATE (:A {id: r.i, v: r.v})", params={"rows": rows})
        g.cypher("MATCH (g:G), (a:A) CREATE (g)-[:HAS]->(a)")
        answers.append(g.select("G").traverse("HAS").calculate("std(v)"))
    assert answers[0] == answers[1]
    (value,) = answers[0].values() if isinstance(answers[0], dict) else answers[0]
    assert close(value, math.sqrt(exact_pvariance(xs))), answers[0]
