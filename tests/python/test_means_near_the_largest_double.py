"""A mean, a variance and a standard deviation of finite values stay finite where the answer is
(and a variance past the largest double is +inf, never NaN), on every road that computes them:
Cypher's aggregates on every storage and plan, the fluent statistics(), calculate() and
add_properties(), and ts_avg(). Values scaled down by one number give the answer scaled."""

import math
import statistics
from fractions import Fraction

import pandas as pd
import pytest

import tovlex

from exact_rows import graph_on

BIG = 1e308
CASES = {
    "two at the top": [BIG, BIG],
    "sum past the top": [1.5, 7.0, BIG],
    "both signs at the top": [BIG, -BIG, BIG, -BIG],
    "many large": [BIG * (1 - k / 64) for k in range(40)],
    "tiny": [1.5e-300, 7.0e-300, 3.0e-300],
}


def sqrt_of(q):
    """The square root of a rational of any magnitude, as a double."""
    if q == 0:
        return 0.0
    shift = (q.numerator.bit_length() - q.denominator.bit_length()) // 2 * 2
    return math.ldexp(math.sqrt(float(q / Fraction(2) ** shift)), shift // 2)


def exact(xs):
    """(mean, variance, stdev) of `xs` from exact rationals; a variance past the largest double is
    inf, and the deviation is taken from the exact variance before rounding."""
    fs = [Fraction(x) for x in xs]
    mean = float(sum(fs) / len(fs))
    var = statistics.variance(fs)
    try:
        v = float(var)
    except OverflowError:
        v = math.inf
    return mean, v, sqrt_of(var)


def close(a, b):
    if math.isinf(b):
        return a == b
    return math.isclose(a, b, rel_tol=1e-12, abs_tol=0.0) or a == b


def build(values):
    def make(g):
        g.cypher("UNWIND range(0, size($xs) - 1) AS i CREATE (:A {id: i, x: $xs[i], k: 'a'})",
                 params={"xs": values})
        return g
    return make


OPTIONS = {"default": {}, "parallel": {"parallel": True}, "plain": {"disable_optimizer": True}}


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
@pytest.mark.parametrize("case", list(CASES))
def test_cypher_aggregates_stay_finite(tmp_path_factory, storage, case):
    xs = CASES[case]
    mean, var, sd = exact(xs)
    g = graph_on(storage, tmp_path_factory, build(xs))
    queries = [
        "MATCH (a:A) RETURN avg(a.x) AS m, variance(a.x) AS v, stdev(a.x) AS s",
        "MATCH (a:A) RETURN a.k AS k, avg(a.x) AS m, variance(a.x) AS v, stdev(a.x) AS s",
        "MATCH (a:A) WITH collect(a.x) AS xs UNWIND xs AS x "
        "RETURN avg(x) AS m, variance(x) AS v, stdev(x) AS s",
    ]
    for query in queries:
        for name, option in OPTIONS.items():
            (row,) = g.cypher(query, **option).to_list()
            assert close(row["m"], mean) and close(row["v"], var) and close(row["s"], sd), \
                (query, name, row, (mean, var, sd))


@pytest.mark.parametrize("case", list(CASES))
def test_the_fluent_statistics_stay_finite(case):
    xs = CASES[case]
    mean, _, sd = exact(xs)
    g = build(xs)(tovlex.KnowledgeGraph())
    stats = g.select("A").statistics("x", group_by="k")["a"]
    assert close(stats["mean"], mean) and close(stats["std"], sd), stats
    # calculate()'s std is the population deviation.
    pop = sqrt_of(statistics.pvariance([Fraction(x) for x in xs]))
    got = g.select("A").calculate("mean(x)")
    assert close(next(iter(got.values())), mean), got
    got = g.select("A").calculate("std(x)")
    assert close(next(iter(got.values())), pop), got
    # Onto an ancestor: sample deviation, as Cypher's stdev().
    g.cypher("CREATE (:F {id: 0, title: 'f'})")
    g.cypher("MATCH (f:F), (a:A) CREATE (f)-[:HAS]->(a)")
    out = g.select("F").traverse("HAS").add_properties({"F": {"m": "mean(x)", "sd": "std(x)"}})
    row = out.cypher("MATCH (f:F) RETURN f.m AS m, f.sd AS sd").to_list()[0]
    assert close(row["m"], mean) and close(row["sd"], sd), row


def test_ts_avg_of_large_values_is_finite():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:S {id: 0})")
    g.add_timeseries("S", data=pd.DataFrame({"fk": [0, 0], "y": [2020, 2020], "m": [1, 2],
                                             "x": [BIG, BIG]}),
                     fk="fk", time_key=["y", "m"], channels=["x"])
    assert g.cypher("MATCH (n:S) RETURN ts_avg(n.x) AS a").to_list() == [{"a": BIG}]


@pytest.mark.parametrize("factor", [2.0 ** -600, 1 / 3, 1e-10])
@pytest.mark.parametrize("case", ["two at the top", "sum past the top", "both signs at the top"])
def test_values_scaled_down_give_the_answer_scaled(case, factor):
    xs = CASES[case]
    g = tovlex.KnowledgeGraph()
    query = "UNWIND $xs AS x RETURN avg(x) AS m, stdev(x) AS s, variance(x) AS v"
    big = g.cypher(query, params={"xs": xs}).to_list()[0]
    small = g.cypher(query, params={"xs": [x * factor for x in xs]}).to_list()[0]
    assert close(small["m"], big["m"] * factor)
    assert close(small["s"], big["s"] * factor)
    if math.isfinite(big["v"]):
        assert close(small["v"], big["v"] * factor * factor)
    else:
        _, want, _ = exact([x * factor for x in xs])
        assert close(small["v"], want)
    if factor == 2.0 ** -600:  # a power of two scales exactly
        assert (small["m"], small["s"]) == (big["m"] * factor, big["s"] * factor)
