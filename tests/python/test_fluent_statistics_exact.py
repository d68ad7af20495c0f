"""The fluent statistics() sums as Cypher's sum(), avg() and stdev() do: exactly, rounded once, so
that its sum, mean and spread equal Cypher's and do not depend on the order the nodes come in.
A running double sum lost the small values beside 1e15 and the ones that cancel beside 1e16."""
import math
import random
import statistics

import pytest

import tovlex

CASES = {
    "steps beside 1e15": [1e15 + ((i * 7) % 11) for i in range(500)],
    "random beside 1e15": [1e15 + random.Random(3).randint(0, 10) for _ in range(500)],
    "cancelling 1e16": [1e16, 1.0, -1e16, 1.0] * 3,
    "integers": [(i * 7919) % 1000 - 500 for i in range(300)],
}


def graph_of(storage, tmp_path, values, reverse):
    """A graph of nodes A {id, x, k: 'all'}: ids in order, inserted in order or reversed."""
    if storage == "disk":
        g = tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))
    else:
        g = tovlex.KnowledgeGraph(storage=storage)
    rows = [{"id": i, "x": x} for i, x in enumerate(values)]
    if reverse:
        rows.reverse()
    g.cypher("UNWIND $rows AS r CREATE (:A {id: r.id, x: r.x, k: 'all'})", params={"rows": rows})
    return g


@pytest.mark.parametrize("reverse", [False, True], ids=["id order", "reversed"])
@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
@pytest.mark.parametrize("case", list(CASES))
def test_fluent_statistics_equal_cyphers_exact_sums(tmp_path, storage, case, reverse):
    values = CASES[case]
    g = graph_of(storage, tmp_path, values, reverse)
    cypher = g.cypher("MATCH (n:A) RETURN sum(n.x) AS sum, avg(n.x) AS mean, stdev(n.x) AS std, "
                      "min(n.x) AS min, max(n.x) AS max, count(n.x) AS count").to_list()[0]
    by_value = g.select("A").statistics("x", group_by="k")
    assert list(by_value) == ["all"]
    got = by_value["all"]
    assert got == {**cypher, "sum": float(cypher["sum"]), "min": float(cypher["min"]),
                   "max": float(cypher["max"])}
    # Cypher's sums are the exact ones.
    assert got["sum"] == math.fsum(values)
    assert got["mean"] == math.fsum(values) / len(values)
    assert got["std"] == pytest.approx(statistics.stdev(values), rel=1e-12, abs=1e-12)
    # The per-parent table takes the same sum and mean.
    table = g.select("A").statistics("x")
    assert (table["sum"], table["avg"]) == ([got["sum"]], [got["mean"]])


def test_the_probes_of_cancelling_values():
    g = graph_of("memory", None, CASES["cancelling 1e16"], False)
    got = g.select("A").statistics("x", group_by="k")["all"]
    assert (got["sum"], got["mean"]) == (6.0, 0.5)
    g = graph_of("memory", None, CASES["steps beside 1e15"], False)
    got = g.select("A").statistics("x", group_by="k")["all"]
    assert round(got["std"], 4) == 3.1683


def test_integers_beyond_a_double_sum_exactly():
    # 2^53 + 1 has no double; the sum of the integers is kept exact and rounded once.
    values = [2 ** 53, 1, 1]
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND $xs AS x CREATE (:A {x: x, k: 'all'})", params={"xs": values})
    got = g.select("A").statistics("x", group_by="k")["all"]
    assert got["sum"] == float(2 ** 53 + 2)
    assert got["sum"] == float(g.cypher("MATCH (n:A) RETURN sum(n.x) AS s").scalar())


@pytest.mark.parametrize("reverse", [False, True], ids=["id order", "reversed"])
def test_aggregates_written_onto_ancestors_sum_exactly(reverse):
    # add_properties' sum, mean and std of the leaves, onto their ancestor.
    values = CASES["cancelling 1e16"] + CASES["steps beside 1e15"][:20]
    rows = [{"id": i, "x": x} for i, x in enumerate(values)]
    if reverse:
        rows.reverse()
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:F {id: 0, title: 'f'})")
    g.cypher("MATCH (f:F) UNWIND $rows AS r CREATE (f)-[:HAS]->(:A {id: r.id, x: r.x})",
             params={"rows": rows})
    out = g.select("F").traverse("HAS").add_properties(
        {"F": {"s": "sum(x)", "m": "mean(x)", "sd": "std(x)"}})
    got = out.cypher("MATCH (f:F) RETURN f.s AS s, f.m AS m, f.sd AS sd").to_list()[0]
    cypher = g.cypher("MATCH (:F)-[:HAS]->(a:A) RETURN sum(a.x) AS s, avg(a.x) AS m, "
                      "stdev(a.x) AS sd").to_list()[0]
    assert got == cypher
    assert (got["s"], got["m"]) == (math.fsum(values), math.fsum(values) / len(values))
