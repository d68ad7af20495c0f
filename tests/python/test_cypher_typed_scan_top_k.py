"""`MATCH (p:P {...}) RETURN ... ORDER BY ... [SKIP s] LIMIT k` over nodes loaded from a frame, whose
number properties sit in typed columns: the scan ranks and filters straight from those columns.
The answers equal the reference evaluation and the plain plan on memory, mapped and disk graphs:
ties on the first key broken by the next one or by node order, nulls (last ascending, first
descending), NaN, +-inf, whole-number and float keys (also both in one column), text keys, SKIP
past the end, LIMIT past the rows, filters that keep none, and rows written after the load (on a
disk graph, after its save). A graph of some thousand nodes is big enough for `parallel=True` to
cut the scan into chunks: its answers, ties across the chunks' borders included, are the serial
ones."""
import math
import os

import pandas as pd
import pytest

import tovlex
from reference_model import EvalError, Graph, NodeP, run
from test_reference_evaluation import disagreement

STORAGES = ["memory", "mapped", "disk"]
ROWS = 48
# Enough nodes for a parallel scan to run in several chunks.
MANY_ROWS = 6000


def frame(rows):
    """Ties on `a` (whole numbers, some missing) and on `s` (floats with +-inf, some missing)."""
    a = [None if i % 11 == 5 else i % 4 for i in range(rows)]
    s = [None if i % 7 == 3 else [math.inf, -math.inf][i % 2] if i % 13 == 0 else (i * 5) % 9 / 2
         for i in range(rows)]
    return pd.DataFrame({"id": range(rows), "a": pd.array(a, dtype="Int64"), "s": s,
                         "t": [f"t{(i * 3) % 10}" for i in range(rows)]})


def build(storage, folder, written, rows=ROWS):
    """The frame loaded into a graph of `storage`; `written` adds nodes by statements after the
    load (after the save on a disk graph), NaN scores and a float among the whole numbers."""
    if storage == "disk":
        path = os.path.join(folder, "g")
        g = tovlex.KnowledgeGraph(storage="disk", path=path)
        g.add_nodes(frame(rows), "P", "id")
        g.save(path)
        g.close()
        g = tovlex.open(path, storage="disk")
    else:
        g = tovlex.KnowledgeGraph(storage=storage)
        g.add_nodes(frame(rows), "P", "id")
    if written:
        g.cypher("UNWIND range($n, $n + 5) AS i CREATE (:P {id: i, a: i % 3, s: toFloat(i % 2), t: 'w'})",
                 params={"n": rows})
        # NaN in the first chunk and in a late one
        g.cypher("MATCH (p:P) WHERE p.id IN [4, 9, $late] SET p.s = 0.0 / 0.0", params={"late": rows - 7})
        # a float among the whole numbers of `a`
        g.cypher("MATCH (p:P) WHERE p.id = 7 SET p.a = 2.5")
    return g


def model_of(g):
    """The reference graph of the nodes as the engine holds them, in node order."""
    m = Graph()
    for r in g.cypher("MATCH (p:P) RETURN p.id AS id, p.a AS a, p.s AS s, p.t AS t",
                      disable_optimizer=True).to_list():
        m.add_node(["P"], r)
    return m


@pytest.fixture(scope="module",
                params=[(s, w, n) for n in (ROWS, MANY_ROWS) for s in STORAGES for w in (False, True)],
                ids=lambda p: f"{p[0]}-{'written' if p[1] else 'loaded'}-{p[2]}")
def graph(request, tmp_path_factory):
    storage, written, rows = request.param
    g = build(storage, str(tmp_path_factory.mktemp("typed_top_k")), written, rows)
    return g, model_of(g)


def clauses(items, order, where=None, props=None, skip=None, limit=None):
    node = NodeP("p", ["P"], [(k, ("lit", v)) for k, v in (props or {}).items()])
    return [("match", [[node]], False, where),
            ("return", [(("prop", "p", k), k) for k in items], False, None,
             [((("var", k) if k in items else ("prop", "p", k)), d) for k, d in order], skip, limit)]


def text(items, order, where=None, props=None, skip=None, limit=None):
    shown = "{" + ", ".join(f"{k}: {v!r}" for k, v in props.items()) + "}" if props else ""
    out = f"MATCH (p:P{shown})"
    if where:
        out += f" WHERE {where[1]}"
    out += " RETURN " + ", ".join(f"p.{k} AS {k}" for k in items)
    out += " ORDER BY " + ", ".join(f"{k if k in items else 'p.' + k}{' DESC' if d else ''}" for k, d in order)
    if skip is not None:
        out += f" SKIP {skip}"
    return out + f" LIMIT {limit}"


ASC, DESC = False, True
# (items, order, where (term, text), inline properties, skip, limit)
CASES = {
    "float_desc_then_id": (["id", "s"], [("s", DESC), ("id", ASC)], None, None, None, 10),
    "float_asc_then_id_skip": (["id", "s"], [("s", ASC), ("id", ASC)], None, None, 7, 5),
    "ties_on_first_key_only": (["a"], [("a", ASC)], None, None, 3, 6),
    "int_desc_float_asc": (["id", "a", "s"], [("a", DESC), ("s", ASC)], None, None, None, 9),
    "equality_then_id": (["id", "t"], [("id", ASC)], None, {"a": 2}, None, 4),
    "equality_then_float_desc": (["id", "s"], [("s", DESC), ("id", ASC)], None, {"a": 1}, 2, 3),
    "range_filter": (["id", "s"], [("s", ASC), ("id", DESC)],
                     (("and", ("cmp", ">=", ("prop", "p", "a"), ("lit", 1)),
                       ("cmp", "<", ("prop", "p", "a"), ("lit", 3))), "p.a >= 1 AND p.a < 3"),
                     None, None, 5),
    "float_filter": (["id", "a"], [("a", ASC), ("id", ASC)],
                     (("cmp", ">", ("prop", "p", "s"), ("lit", 1.5)), "p.s > 1.5"), None, 1, 4),
    "filter_keeps_none": (["id"], [("id", ASC)], None, {"a": 99}, None, 3),
    "text_key": (["id", "t"], [("t", DESC), ("id", ASC)], None, None, 2, 5),
    "skip_past_the_end": (["id", "s"], [("s", ASC), ("id", ASC)], None, None, 500, 3),
    "skip_past_every_node": (["id", "s"], [("s", DESC), ("id", ASC)], None, None, MANY_ROWS + 10, 4),
    "skip_into_the_last_rows": (["id", "a"], [("a", ASC), ("id", DESC)], None, None, MANY_ROWS - 2, 5),
    "limit_past_the_rows": (["id", "s"], [("s", DESC), ("id", DESC)], None, None, 40, 100),
    "one_row": (["id"], [("id", DESC)], None, None, None, 1),
}


def reference(model, case):
    items, order, where, props, skip, limit = case
    term = where[0] if where else None
    try:
        return run(model, clauses(items, order, term, props, skip, limit), {})
    except EvalError as error:
        return error


@pytest.mark.parametrize("name", sorted(CASES))
def test_typed_scan_top_k_agrees_with_the_reference_and_the_plain_plan(graph, name):
    g, model = graph
    case = CASES[name]
    query = text(*case)
    expected = reference(model, case)
    got = g.cypher(query).to_list()
    parallel = g.cypher(query, parallel=True).to_list()
    for plan, rows in (("serial", got), ("parallel", parallel)):
        why = disagreement(expected, rows)
        assert why is None, f"{query} {plan}: {why}"
    # NaN is not equal to itself: the rows are compared by their text. Ties come in node order
    # on every road.
    plain = repr(g.cypher(query, disable_optimizer=True).to_list())
    assert repr(got) == plain, query
    assert repr(parallel) == plain, query


@pytest.mark.parametrize("query", [
    "MATCH (p:P) RETURN p.id AS id ORDER BY p.s LIMIT 0",
    "MATCH (p:P) RETURN p.id AS id ORDER BY p.s SKIP 2 LIMIT 0",
])
@pytest.mark.parametrize("parallel", [False, True])
def test_limit_zero_answers_no_row(graph, query, parallel):
    assert graph[0].cypher(query, parallel=parallel).to_list() == []


# Two nodes fail, one in the middle of the nodes (the first chunks end before it) and one among the
# last: the one met first in node order is the failure reported.
FAILS_TWICE = ("CASE p.id WHEN $mid THEN 1 / (p.id - $mid) WHEN $late THEN size(range(0, 1, p.id - $late)) "
               "ELSE 1 END")


@pytest.mark.parametrize("query", [
    f"MATCH (p:P) WHERE {FAILS_TWICE} > 0 RETURN p.id AS id ORDER BY p.s DESC LIMIT 3",
    f"MATCH (p:P {{a: 1}}) WHERE p.id <> $mid - 1 AND {FAILS_TWICE} > 0 RETURN p.id AS id ORDER BY p.s LIMIT 3",
    f"MATCH (p:P) WHERE {FAILS_TWICE} > 0 RETURN p.id AS id ORDER BY p.s DESC SKIP 5 LIMIT 3",
    # an item evaluated on every node, though the limit keeps few of them
    f"MATCH (p:P) RETURN p.id AS id, {FAILS_TWICE} AS x ORDER BY p.s DESC LIMIT 3",
])
def test_a_failure_on_a_late_node_fails_every_road_alike(graph, query):
    g, model = graph
    rows = len(model.nodes)
    mid = rows // 2 + (1 - rows // 2) % 4  # a node with a = 1
    if mid % 11 == 5:
        mid += 4
    params = {"mid": mid, "late": rows - 3}
    failures = []
    for plan in ({}, {"parallel": True}, {"disable_optimizer": True}):
        with pytest.raises(tovlex.CypherExecutionError) as failure:
            g.cypher(query, params=params, **plan).to_list()
        failures.append(str(failure.value))
    assert "division by zero" in failures[0], failures
    assert failures[0] == failures[1], failures
    # The plain plan evaluates the items after its sort, so either failure may be the first.
    assert failures[2] == failures[0] or "step must not be zero" in failures[2], failures


def test_a_parameter_filter_and_the_node_order_break_ties(graph):
    g, _ = graph
    query = "MATCH (p:P {a: $a}) RETURN p.id AS id ORDER BY p.a SKIP 1 LIMIT 4"
    got = g.cypher(query, params={"a": 0}).to_list()
    plain = g.cypher(query, params={"a": 0}, disable_optimizer=True).to_list()
    assert got == plain and len(got) == 4
    assert g.cypher(query, params={"a": 0}, parallel=True).to_list() == plain


# Writes between two runs of the same statements; each run is compared with the plain plan.
WRITES = {
    "create": "UNWIND range(0, 3) AS i CREATE (:P {id: 90000 + i, a: 0, s: 100.0 + i, t: 'c'})",
    "delete": "MATCH (p:P) WHERE p.s = $top DETACH DELETE p",
    "set_key": "MATCH (p:P) WHERE p.id IN [11, 3001] SET p.s = -1000.0, p.a = 1",
    "frame": None,  # rows added from a frame
    "remove_key": "MATCH (p:P) WHERE p.id < 30 REMOVE p.s",
    "delete_then_create": "MATCH (p:P) WHERE p.id = 2 DELETE p CREATE (:P {id: -2, a: 1, s: 1e12, t: 'n'})",
}
AGAIN = [
    "MATCH (p:P) RETURN p.id AS id, p.s AS s ORDER BY p.s DESC, p.id LIMIT 5",
    "MATCH (p:P {a: 1}) RETURN p.id AS id ORDER BY p.s, p.id SKIP 2 LIMIT 5",
    "MATCH (p:P) RETURN p.id AS id ORDER BY p.id LIMIT 4",
]


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("write", sorted(WRITES))
def test_answers_follow_writes_between_statements(tmp_path, storage, write):
    g = build(storage, str(tmp_path), False, MANY_ROWS)

    def check(when):
        for query in AGAIN:
            plain = repr(g.cypher(query, disable_optimizer=True).to_list())
            for plan in ({}, {"parallel": True}):
                assert repr(g.cypher(query, **plan).to_list()) == plain, (when, query, plan)

    check("before")
    statement = WRITES[write]
    if statement is None:
        extra = pd.DataFrame({"id": range(80000, 80004), "a": pd.array([1, 1, 2, None], dtype="Int64"),
                              "s": [1e9, 2e9, -1e9, 5.0], "t": ["f"] * 4})
        g.add_nodes(extra, "P", "id")
    else:
        top = g.cypher("MATCH (p:P) RETURN max(p.s) AS m").to_list()[0]["m"]
        g.cypher(statement, params={"top": top})
    check("after")


@pytest.mark.parametrize("storage", STORAGES)
def test_a_transaction_reads_its_own_writes_and_not_after_the_rollback(tmp_path, storage):
    g = build(storage, str(tmp_path), False, MANY_ROWS)
    query = "MATCH (p:P) RETURN p.id AS id, p.a AS a ORDER BY p.a, p.id LIMIT 3"
    before = g.cypher(query).to_list()
    assert before == g.cypher(query, disable_optimizer=True).to_list()
    tx = g.begin()
    tx.cypher("UNWIND range(0, 3) AS i CREATE (:P {id: 70000 + i, a: -5})")
    assert tx.cypher(query).to_list() == [{"id": 70000 + i, "a": -5} for i in range(3)]
    tx.rollback()
    assert g.cypher(query).to_list() == before
    assert g.cypher(query, parallel=True).to_list() == before
