"""Grouping, DISTINCT and collect over one node scan on memory, mapped and disk graphs: the
one-pass scan gives the rows of the plain plan, in the same order and with the same lists, for
keys of every kind (integers, floats with NaN, -0.0 and infinities, texts with the empty one and
non-ASCII ones, nulls, integers beside equal floats, lists, maps, node identities), and the
answers agree with the reference evaluation."""

import math

import pandas as pd
import pytest

import tovlex
import reference_model
from reference_model import NodeP
from test_reference_evaluation import EngineGraphs, disagreement, engine_rows, small_graph

STORAGES = ["memory", "mapped", "disk"]

KEYS = [3, 1, 3, 1.0, 2.5, float("nan"), -0.0, 0.0, 0, float("inf"), float("-inf"),
        float("nan"), "", "é", "日本", "a", "", None, None, [1, 2], [1, 2], [1.0, 2], [], 7, "é"]


def graph(storage, tmp_path):
    if storage == "disk":
        g = tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))
    else:
        g = tovlex.KnowledgeGraph(storage=storage)
    # Ids loaded from a frame beside ids written by CREATE: one key where they are equal.
    g.add_nodes(pd.DataFrame({"id": [100, 101, 102], "t": ["x", "y", "x"], "w": [2, 1, 2]}), "K", "id")
    rows = [{"id": i, "k": k} for i, k in enumerate(KEYS)]
    g.cypher("UNWIND $rows AS r CREATE (n:K {id: r.id}) SET n.k = r.k", params={"rows": rows})
    g.cypher("CREATE (:K {id: 101, t: 'y'}), (:K {id: 102, k: 5})")
    return g


def shown(v):
    """A value in a form where equal answers are equal and 1, 1.0, -0.0, 0.0 and NaN stay
    apart, lists and rows in order."""
    if isinstance(v, float):
        return ("float", "nan" if math.isnan(v) else repr(v))
    if isinstance(v, list):
        return ("list", tuple(shown(x) for x in v))
    if isinstance(v, dict):
        return ("map", tuple((k, shown(x)) for k, x in v.items()))
    if isinstance(v, (bool, int, str)) or v is None:
        return (type(v).__name__, v)
    return ("other", repr(v))


def strict(rows):
    return [[(c, shown(v)) for c, v in r.items()] for r in rows]


STATEMENTS = [
    "MATCH (n:K) RETURN n.k AS k, count(*) AS c, collect(n.id) AS ids",
    "MATCH (n:K) RETURN n.k AS k, min(n.id) AS lo, max(n.id) AS hi, avg(n.id) AS a, sum(n.id) AS s",
    "MATCH (n:K) RETURN n.id AS i, count(*) AS c",
    # a number column of the frame's nodes, which the created nodes lack
    "MATCH (n:K) RETURN n.w AS w, count(*) AS c, max(n.k) AS hi",
    "MATCH (n:K) WHERE n.w >= 1 RETURN DISTINCT n.w AS w",
    "MATCH (n:K) RETURN n.k AS k, n.t AS t, collect(n.id) AS ids",
    "MATCH (n:K) RETURN {v: n.k} AS m, count(*) AS c",
    "MATCH (n:K) RETURN n, count(*) AS c",
    "MATCH (n:K) RETURN collect(n.k) AS ks",
    "MATCH (n:K) RETURN count(DISTINCT n.k) AS c, count(DISTINCT n.id) AS i, count(DISTINCT n) AS d",
    "MATCH (n:K) RETURN n.t AS t, count(DISTINCT n.k) AS c",
    "MATCH (n:K) RETURN DISTINCT n.k AS k",
    "MATCH (n:K) RETURN DISTINCT n.id AS i",
    "MATCH (n:K) WHERE n.id < 20 RETURN DISTINCT n.k AS k, n.id % 2 AS odd",
    "MATCH (n:K) RETURN DISTINCT n",
    "MATCH (n:K) WITH n.k AS k, collect(n.id) AS ids RETURN k, size(ids) AS s, ids",
    "MATCH (n:K) WITH n.id AS i, count(*) AS c RETURN i, c",
    "MATCH (n:K) WITH n.t AS t, collect(n.k) AS ks RETURN t, ks",
]


@pytest.mark.parametrize("storage", STORAGES)
def test_scan_grouping_gives_the_plain_plans_rows(storage, tmp_path):
    g = graph(storage, tmp_path)
    problems = []
    for query in STATEMENTS:
        for options in ({}, {"parallel": True}):
            fused = strict(g.cypher(query, **options).to_list())
            plain = strict(g.cypher(query, disable_optimizer=True).to_list())
            if fused != plain:
                problems.append(f"{query} {options}:\n  fused {fused}\n  plain {plain}")
    assert not problems, "\n".join(problems)


def test_keys_of_equal_numbers_and_texts(tmp_path):
    g = graph("memory", tmp_path)
    rows = {shown(r["k"]): r["c"]
            for r in g.cypher("MATCH (n:K) RETURN n.k AS k, count(*) AS c").to_list()}
    # 1 and 1.0 are two keys, the two NaNs one, the two empty texts one, equal lists one.
    assert rows[("int", 1)] == 1 and rows[("float", "1.0")] == 1
    assert rows[("float", "nan")] == 2
    assert rows[("str", "")] == 2 and rows[("str", "é")] == 2
    assert rows[("list", (("int", 1), ("int", 2)))] == 2
    ids = {r["i"]: r["c"] for r in g.cypher("MATCH (n:K) RETURN n.id AS i, count(*) AS c").to_list()}
    # The frame's ids and the created ones.
    assert ids[101] == 2 and ids[102] == 2 and ids[100] == 1
    groups = g.cypher("MATCH (n:K) WITH n.k AS k, collect(n.id) AS ids RETURN k, ids").to_list()
    assert [r["ids"] for r in groups if r["k"] == 3] == [[0, 2]]


# Small graphs against the reference evaluation.
KEYED = ([("K", {"id": i, "k": k, "t": t}) for i, (k, t) in enumerate(
    [(2, "b"), (1, ""), (2, "é"), (None, "b"), (1.5, None), (1, "b"), ("x", ""), (2, None)])], [])


def prop(var, key):
    return ("prop", var, key)


SCAN = ("match", [[NodeP("n", ["K"])]], False, None)
FILTERED = ("match", [[NodeP("n", ["K"])]], False, ("cmp", "<", prop("n", "id"), ("lit", 6)))


def projection(kind, items, distinct=False):
    return (kind, items, distinct, None, [], None, None)


REFERENCE = {
    "count and collect per key": [SCAN, projection("return", [
        (prop("n", "k"), "k"), (("agg", "count", False, None), "c"),
        (("agg", "collect", False, prop("n", "id")), "ids")])],
    "collect per text key after a filter": [FILTERED, projection("return", [
        (prop("n", "t"), "t"), (("agg", "collect", False, prop("n", "k")), "ks")])],
    "DISTINCT keys": [SCAN, projection("return", [(prop("n", "k"), "k")], True)],
    "DISTINCT pairs after a filter": [FILTERED, projection("return", [
        (prop("n", "k"), "k"), (prop("n", "t"), "t")], True)],
    "count(DISTINCT) per key": [SCAN, projection("return", [
        (prop("n", "t"), "t"), (("agg", "count", True, prop("n", "k")), "c")])],
    "collect in a WITH, then its size": [SCAN, projection("with", [
        (prop("n", "t"), "t"), (("agg", "collect", False, prop("n", "id")), "ids")]),
        projection("return", [(("var", "t"), "t"), (("size", ("var", "ids")), "s")])],
}


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("name", sorted(REFERENCE))
def test_scan_grouping_agrees_with_the_reference(name, storage, tmp_path):
    from random_statements import render

    clauses = REFERENCE[name]
    graph_text, model = small_graph(*KEYED)
    expected = reference_model.run(model, clauses, {})
    g = EngineGraphs(storage, tmp_path).build(graph_text)
    text = render(clauses)
    for options in ({}, {"parallel": True}, {"disable_optimizer": True}):
        why = disagreement(expected, engine_rows(g, text, {}, options))
        assert why is None, f"{text} {options}: {why}"


@pytest.mark.parametrize("storage", ["memory", "mapped"])
def test_collect_lists_keep_node_order_across_parallel_chunks(storage):
    # Enough nodes for the scan to be cut into chunks; each group's list joins the chunks' lists.
    g = tovlex.KnowledgeGraph(storage=storage)
    n = 30000
    g.add_nodes(pd.DataFrame({"id": range(n), "k": [i % 7 for i in range(n)],
                              "v": [None if i % 5 == 0 else -0.0 if i % 7 == 1 else 0.0 if i % 7 == 2
                                    else float("inf") if i % 13 == 3 else i * 0.5 for i in range(n)],
                              "m": pd.array([None if i % 3 == 0 else i % 11 - 5 for i in range(n)],
                                            dtype="Int64")}), "P", "id")
    for query in ["MATCH (p:P) RETURN p.k AS k, collect(p.id) AS ids, collect(p.v) AS vs",
                  "MATCH (p:P) WITH p.k AS k, collect(p.v) AS vs RETURN k, vs",
                  "MATCH (p:P) WHERE p.id % 3 = 0 RETURN collect(p.id) AS ids",
                  "MATCH (p:P) RETURN DISTINCT p.k AS k, p.id % 2 AS odd",
                  "MATCH (p:P) RETURN count(DISTINCT p.k) AS k, count(DISTINCT p.m) AS m, "
                  "count(DISTINCT p.v) AS v, count(*) AS c",
                  "MATCH (p:P) WHERE p.id >= 10 AND p.id < 25 RETURN count(DISTINCT p.m) AS m",
                  # grouped by one number column, read from the column arrays
                  "MATCH (p:P) RETURN p.m AS m, count(*) AS c, count(p.v) AS n, sum(p.v) AS s, "
                  "avg(p.v) AS a, min(p.v) AS lo, max(p.v) AS hi, count(DISTINCT p.k) AS d",
                  "MATCH (p:P) RETURN p.v AS v, count(*) AS c, min(p.m) AS lo",
                  "MATCH (p:P) WHERE p.v < 100 RETURN DISTINCT p.m AS m",
                  "MATCH (p:P {k: 3}) WHERE p.m > -3 RETURN p.m AS m, sum(p.k) AS s",
                  "MATCH (p:P) WITH p.k AS k, max(p.v) AS hi RETURN k, hi",
                  # keys computed from one number column, once per distinct cell
                  "MATCH (p:P) RETURN p.m / 2 AS h, count(*) AS c, sum(p.k) AS s",
                  "MATCH (p:P) RETURN p.v * 2 AS d, count(*) AS c",
                  "MATCH (p:P) WHERE p.k < 5 RETURN -p.m + 1 AS x, max(p.v) AS hi",
                  "MATCH (p:P) RETURN p.m + p.m AS x, count(*) AS c",
                  "MATCH (p:P) RETURN p.m + p.k AS x, count(*) AS c",
                  "MATCH (p:P) RETURN DISTINCT p.k % 3 AS r",
                  "MATCH (p:P) RETURN p.id + 0 AS i, count(*) AS c"]:
        plain = strict(g.cypher(query, disable_optimizer=True).to_list())
        assert strict(g.cypher(query, parallel=True).to_list()) == plain, query
        assert strict(g.cypher(query).to_list()) == plain, query
    first = g.cypher("MATCH (p:P) RETURN p.k AS k, collect(p.id) AS ids", parallel=True).to_list()[0]
    assert first["k"] == 0 and first["ids"] == list(range(0, n, 7))
    counts = g.cypher("MATCH (p:P) RETURN count(DISTINCT p.m) AS m, count(DISTINCT p.k) AS k").to_list()
    assert counts == [{"m": 11, "k": 7}]
    # A key that fails for some cell fails the statement as the plain plan does.
    failing = "MATCH (p:P) RETURN p.k / (p.k - 3) AS x, count(*) AS c"
    errors = []
    for options in ({}, {"parallel": True}, {"disable_optimizer": True}):
        with pytest.raises(tovlex.KgError) as raised:
            g.cypher(failing, **options)
        errors.append(str(raised.value))
    assert errors[0] == errors[1] == errors[2]


def test_keys_of_many_distinct_cells():
    # More distinct key cells than the scan remembers: the rest are looked up row by row; enough
    # nodes for the scan over remembered row runs to be cut into chunks too.
    g = tovlex.KnowledgeGraph()
    n = 140000
    g.add_nodes(pd.DataFrame({"id": range(n), "u": [(i * 7919) % n for i in range(n)],
                              "f": [i * 0.25 for i in range(n)]}), "P", "id")
    for query in ["MATCH (p:P) RETURN p.u AS u, count(*) AS c, max(p.f) AS hi",
                  "MATCH (p:P) RETURN p.u % 70001 AS u, sum(p.f) AS s",
                  "MATCH (p:P) RETURN p.u % 5 AS r, count(*) AS c, avg(p.f) AS a, min(p.u) AS lo",
                  "MATCH (p:P) RETURN p.f * 2 AS d, count(*) AS c"]:
        plain = strict(g.cypher(query, disable_optimizer=True).to_list())
        assert strict(g.cypher(query).to_list()) == plain, query
        assert strict(g.cypher(query, parallel=True).to_list()) == plain, query
