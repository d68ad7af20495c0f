"""The smallest and largest value of a fluent summary whose numbers are all NaN are NaN, as
Cypher's min() and max() answer, never the fold's starting infinities; grouped and per parent,
through statistics() and calculate(), on every storage."""

import math

import pytest

import tovlex

NAN = float("nan")


def graph(storage, tmp_path):
    if storage == "memory":
        g = tovlex.KnowledgeGraph()
    elif storage == "mapped":
        g = tovlex.KnowledgeGraph(storage="mapped")
    else:
        g = tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "d"))
    # Parent 1 holds only NaN, parent 2 a NaN beside a number, parent 3 a number, parent 4 only
    # a text (no number at all).
    g.cypher("UNWIND $rows AS r MERGE (p:P {id: r[0]}) "
             "CREATE (p)-[:HAS]->(:A {id: r[1], k: r[2], x: r[3]})",
             params={"rows": [[1, 10, "a", NAN], [1, 11, "a", NAN], [2, 20, "b", NAN],
                              [2, 21, "b", 2.5], [3, 30, "c", 1.0], [4, 40, "d", "text"]]})
    return g


def same(a, b):
    return (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b)) \
        or a == b


STORAGES = ["memory", "mapped", "disk"]


@pytest.mark.parametrize("storage", STORAGES)
def test_grouped_statistics(storage, tmp_path):
    g = graph(storage, tmp_path)
    s = g.select("A").statistics("x", group_by="k")
    assert s["a"]["count"] == 2 and math.isnan(s["a"]["min"]) and math.isnan(s["a"]["max"])
    # A NaN beside a number is passed over.
    assert (s["b"]["min"], s["b"]["max"]) == (2.5, 2.5)
    assert (s["c"]["min"], s["c"]["max"]) == (1.0, 1.0)
    # No number: no extremes at all.
    assert s["d"] == {"count": 0}
    # Where the group's numbers are all NaN, the answer is Cypher's.
    [cypher] = g.cypher("MATCH (a:A {k: 'a'}) RETURN min(a.x) AS lo, max(a.x) AS hi").to_list()
    assert math.isnan(cypher["lo"]) and math.isnan(cypher["hi"])


@pytest.mark.parametrize("storage", STORAGES)
def test_per_parent_statistics_and_calculate(storage, tmp_path):
    g = graph(storage, tmp_path)
    view = g.select("P").sort("id").traverse("HAS")
    rows = view.statistics("x")
    by_parent = {pid: (lo, hi) for pid, lo, hi in zip(rows["parent_id"], rows["min"], rows["max"])}
    expected = {1: (NAN, NAN), 2: (2.5, 2.5), 3: (1.0, 1.0), 4: (None, None)}
    assert by_parent.keys() == expected.keys()
    for pid, (lo, hi) in expected.items():
        assert same(by_parent[pid][0], lo) and same(by_parent[pid][1], hi), (pid, by_parent[pid])
    # calculate() folds its min() and max() the same way, per parent (keyed by its title).
    for aggregate, position in (("min(x)", 0), ("max(x)", 1)):
        values = view.calculate(aggregate)
        assert list(values) == ["P_0", "P_1", "P_2", "P_3"]
        for (pid, pair), value in zip(sorted(expected.items()), values.values()):
            assert same(value, pair[position]), (aggregate, pid, value)
