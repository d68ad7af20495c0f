"""A node a WITH groups by (`WITH p, count(x) AS k`) and hands on to what follows: a second MATCH
from it, its properties, its labels, the node itself, inside a list or a map, a sort by one of its
properties, a null from an OPTIONAL MATCH. The answers are checked against the reference
evaluation of reference_model.py on memory graphs and on disk graphs (reopened, and written to
after the save), serially and with `parallel=True`; where a statement returns the node itself,
the Python value is also checked against the one the plain plan (`disable_optimizer=True`) hands
back, which builds the node's value at the WITH."""
import pytest

import tovlex

import random_statements
import reference_model
from reference_model import EvalError, NodeP, RelP
from test_reference_evaluation import disagreement, engine_rows, small_graph

COUNT = ("agg", "count", False, None)


def prop(var, key):
    return ("prop", var, key)


def var(name):
    return ("var", name)


# Tags T (t1 twice, t2), messages M tagged H and made C by persons P, notes N made C by persons
# and R-replying to messages, P -F-> P. Person 13 makes nothing; person 14 makes one untagged
# message; the late part (written after a save) adds a t1 message by person 11 and a note on it.
NODES = ([("T", {"id": 0, "name": "t1"}), ("T", {"id": 1, "name": "t2"}), ("T", {"id": 2, "name": "t1"})]
         + [("M", {"id": 3 + i, "len": i % 3}) for i in range(7)]
         + [("P", {"id": 10 + i, "name": f"p{i % 2}", "age": [30, None, 25, 30, 41][i]}) for i in range(5)]
         + [("N", {"id": 20 + i}) for i in range(6)])
# Node positions: tags 0-2, messages 3-9, persons 10-14, notes 15-20.
RELS = ([(m, "H", t, {}) for m, t in [(3, 0), (4, 0), (5, 0), (6, 1), (7, 2), (8, 1), (3, 1)]]
        + [(m, "C", p, {}) for m, p in [(3, 10), (4, 10), (5, 11), (6, 11), (7, 12), (8, 10), (9, 14)]]
        + [(n, "C", p, {}) for n, p in [(15, 10), (16, 10), (17, 11), (18, 12), (19, 12), (20, 13)]]
        + [(n, "R", m, {}) for n, m in [(15, 3), (16, 6), (17, 4), (18, 7), (19, 9), (20, 3)]]
        + [(a, "F", b, {}) for a, b in [(10, 11), (11, 12), (12, 10), (10, 13)]])
LATE = "MATCH (p:P {id: 11}), (t:T {id: 0}) CREATE (t)<-[:H]-(m:M {id: 30, len: 1})-[:C]->(p), " \
       "(m)<-[:R]-(:N {id: 31})-[:C]->(p)"

# The ways the rows reach the grouping: a chain of two hops from a tag found by its name, one
# hop, and a chain ending in a hop of several lengths.
FIRST = {
    "tag chain": ("match", [[NodeP(None, ["T"], [("name", ("lit", "t1"))]), RelP(None, ["H"], "in"),
                             NodeP("m", ["M"]), RelP(None, ["C"]), NodeP("p", ["P"])]], False, None),
    "one hop": ("match", [[NodeP("m", ["M"]), RelP(None, ["C"]), NodeP("p", ["P"])]], False, None),
    "filtered hop": ("match", [[NodeP("m", ["M"]), RelP(None, ["C"]), NodeP("p", ["P"])]], False,
                     ("cmp", ">", prop("m", "len"), ("lit", 0))),
    "chain of lengths": ("match", [[NodeP("m", ["M"]), RelP(None, ["C"]), NodeP(None, ["P"]),
                                    RelP(None, ["F"], "out", [], (1, 2)), NodeP("p", ["P"])]], False, None),
}


def group(count_of="m", more=False):
    arg = None if count_of is None else var(count_of)
    items = [(var("p"), "p"), (("agg", "count", False, arg), "k")]
    if more:
        items.append((("agg", "count", True, var("p")), "one"))
    return ("with", items, False, None, [], None, None)


def ret(items, order=(), limit=None):
    return ("return", list(items), False, None, list(order), None, limit)


REPLIES = ("match", [[NodeP("p"), RelP(None, ["C"], "in"), NodeP("c", ["N"]), RelP(None, ["R"]), NodeP(None, ["M"])]],
           False, None)
FRIENDS = ("match", [[NodeP("p"), RelP(None, ["F"]), NodeP("q", ["P"])]], False, None)

# What follows the grouping.
TAILS = {
    "second match counted": [REPLIES, ret([(prop("p", "id"), "id"), (var("k"), "k"), (("agg", "count", False, var("c")), "n")],
                                          [(var("k"), True), (var("n"), True), (var("id"), False)], 20)],
    "second match, rows": [FRIENDS, ret([(prop("p", "id"), "id"), (var("k"), "k"), (prop("q", "id"), "q")])],
    "properties, sorted by one": [ret([(prop("p", "id"), "id"), (prop("p", "age"), "age"), (var("k"), "k")],
                                      [(prop("p", "name"), False), (prop("p", "id"), True)])],
    "the node": [ret([(var("p"), "p"), (var("k"), "k")])],
    "its properties": [ret([(("fn", "properties", [var("p")]), "props"), (var("k"), "k")])],
    "its labels": [ret([(("fn", "labels", [var("p")]), "l"), (var("k"), "k")])],
    "in a list and a map": [ret([(("list", [var("p"), prop("p", "id")]), "l"), (("map", [("n", var("p"))]), "m"),
                                 (var("k"), "k")])],
    "grouped again by a property": [ret([(prop("p", "name"), "name"), (("agg", "sum", False, var("k")), "s"), (COUNT, "c")])],
    "distinct": [("with", [(var("p"), "p")], True, None, [], None, None), ret([(prop("p", "id"), "id")])],
}

# Tails the reference evaluation does not take (it shows no node's own values): checked against
# the plain plan alone.
REFERENCE_LACKS = {"its labels", "its properties", "the node", "in a list and a map"}

PLANS = {"serial": {}, "parallel": {"parallel": True}}


def build(storage, tmp_path):
    """(engine graph, model) of NODES and RELS on `storage`, the late part written to both where
    the storage says so."""
    text, model = small_graph(NODES, RELS)
    late = storage == "disk written after the save"
    if late:
        t, m, p = 0, 10, 11  # positions of t1 (id 0) and person 11
        msg = len(NODES)
        model.add_node(["M"], {"id": 30, "len": 1})
        model.add_node(["N"], {"id": 31})
        model.add_rel("H", msg, t, {})
        model.add_rel("C", msg, p, {})
        model.add_rel("R", msg + 1, msg, {})
        model.add_rel("C", msg + 1, p, {})
        assert m == 10
    if storage == "memory":
        g = tovlex.KnowledgeGraph()
        g.cypher(text)
        return g, model
    path = str(tmp_path / "g")
    g = tovlex.KnowledgeGraph(storage="disk", path=path)
    g.cypher(text)
    g.save(path)
    g.close()
    g = tovlex.open(path)
    if late:
        g.cypher(LATE)
    return g, model


STORAGES = ["memory", "disk reopened", "disk written after the save"]


@pytest.mark.parametrize("storage", STORAGES)
def test_a_grouped_node_handed_on_agrees_with_the_reference(storage, tmp_path):
    g, model = build(storage, tmp_path)
    problems = []
    for first_name, first in FIRST.items():
        for count_of, more in (("m", False), (None, False), (None, True)):
            for tail_name, tail in TAILS.items():
                clauses = [first, group(count_of if first_name != "chain of lengths" else None, more)] + tail
                text = random_statements.render(clauses)
                expected = None
                if tail_name not in REFERENCE_LACKS:
                    try:
                        expected = reference_model.run(model, clauses, {})
                    except EvalError as error:
                        expected = error
                plain = engine_rows(g, text, {}, {"disable_optimizer": True})
                for plan, options in PLANS.items():
                    got = engine_rows(g, text, {}, options)
                    why = None if expected is None else disagreement(expected, got)
                    if expected is None and isinstance(plain, Exception) != isinstance(got, Exception):
                        why = f"the plain plan gives {plain!r}"
                    if why is None and not isinstance(got, Exception) and got != plain \
                            and sorted(map(repr, got)) != sorted(map(repr, plain)):
                        why = f"another value than the plain plan's {plain!r}"
                    if why:
                        problems.append(f"{first_name} / {tail_name} ({plan}): {text}\n  {why}\n  engine: {got!r}")
    g.close()
    assert not problems, "\n".join(problems)


def test_a_grouped_node_reaches_python_as_the_node_it_is(tmp_path):
    g, _ = build("memory", tmp_path)
    text = ("MATCH (:T {name: 't1'})<-[:H]-(m:M)-[:C]->(p:P) WITH p, count(m) AS k "
            "RETURN p, k, [p] AS l, {n: p} AS mp ORDER BY k DESC, p.id")
    plain = g.cypher(text, disable_optimizer=True).to_list()
    got = g.cypher(text).to_list()
    assert got == plain
    for row, want in zip(got, plain):
        for column in ("p", "l", "mp"):
            assert type(row[column]) is type(want[column])
        assert type(row["p"]) is type(row["l"][0]) is type(row["mp"]["n"])
        assert row["p"] == want["p"]
        assert dict(row["p"]) == dict(want["p"]) if hasattr(row["p"], "keys") else True
    assert [r["k"] for r in got] == [2, 1, 1]


def test_a_grouped_node_read_in_a_transaction_sees_its_writes(tmp_path):
    g, _ = build("memory", tmp_path)
    text = ("MATCH (:T {name: 't1'})<-[:H]-(m:M)-[:C]->(p:P) WITH p, count(m) AS k "
            "MATCH (p)<-[:C]-(c:N)-[:R]->(:M) RETURN p.id AS id, p.age AS age, k, count(c) AS n ORDER BY id")
    before = g.cypher(text).to_list()
    tx = g.begin()
    tx.cypher("MATCH (p:P {id: 11}) SET p.age = 99")
    tx.cypher(LATE)
    inside = tx.cypher(text).to_list()
    assert {r["id"]: (r["age"], r["k"], r["n"]) for r in inside}[11] == (99, 2, 2)
    tx.rollback()
    assert g.cypher(text).to_list() == before


def test_nulls_of_an_optional_match_group_as_one_null(tmp_path):
    g, _ = build("memory", tmp_path)
    text = ("MATCH (m:M) OPTIONAL MATCH (m)-[:C]->(p:P {name: 'p0'}) WITH p, count(m) AS k "
            "RETURN p.id AS id, p IS NULL AS none, k ORDER BY id")
    want = g.cypher(text, disable_optimizer=True).to_list()
    assert g.cypher(text).to_list() == want
    assert g.cypher(text, parallel=True).to_list() == want
    assert [r for r in want if r["none"]] == [{"id": None, "none": True, "k": 2}]


@pytest.mark.parametrize("statement", [
    # The node is deleted after the grouping and then read.
    "MATCH (:T {name: 't1'})<-[:H]-(m:M)-[:C]->(p:P) WITH p, count(m) AS k DETACH DELETE p RETURN p.id AS id, k",
    "MATCH (:T {name: 't1'})<-[:H]-(m:M)-[:C]->(p:P) WITH p, count(m) AS k DETACH DELETE p RETURN p, k",
    "MATCH (m:M)-[:C]->(p:P) WITH p, count(m) AS k DETACH DELETE p RETURN labels(p) AS l, k",
])
def test_a_grouped_node_deleted_later_in_the_statement_answers_as_before(statement, tmp_path):
    def outcome(options):
        g, _ = build("memory", tmp_path)
        try:
            rows = g.cypher(statement, **options).to_list()
        except Exception as error:  # the error itself is what is compared
            return ("error", type(error).__name__, str(error))
        return ("rows", sorted(map(repr, rows)), g.cypher("MATCH (n) RETURN count(n) AS n").to_list())

    want = outcome({"disable_optimizer": True})
    assert outcome({}) == want
    assert outcome({"parallel": True}) == want


@pytest.mark.parametrize("storage", ["memory", "disk reopened"])
@pytest.mark.parametrize("first", [
    "MATCH (m:M)-[:C]->(p:P)",
    "MATCH (m:M)-[:C]->(p:P) WHERE m.len > 0",
    "MATCH (:T {name: 't1'})<-[:H]-(m:M)-[:C]->(p:P)",
])
@pytest.mark.parametrize("rest", [
    # Renamed by the WITH: the old name is gone, the new one is the node.
    "WITH p AS q, count(m) AS k, sum(m.len) AS s RETURN q.id AS id, k, s, q AS node ORDER BY id",
    "WITH p AS q, count(m) AS k RETURN q.id AS id, k, labels(q) AS l ORDER BY id",
    # Sorted by the node itself, and cut.
    "WITH p, count(m) AS k ORDER BY p DESC LIMIT 2 RETURN p.id AS id, k",
    "WITH p, count(m) AS k, sum(m.len) AS s ORDER BY p LIMIT 2 RETURN p.id AS id, k, s",
    "WITH p, count(m) AS k ORDER BY k DESC, p.id LIMIT 2 RETURN p AS node, k",
    # Filtered after the grouping, by the node and by its count.
    "WITH p, count(m) AS k WHERE p.age IS NOT NULL AND k > 0 RETURN p.id AS id, k ORDER BY id",
    # Grouped again by the node, and the node collected.
    "WITH p, count(m) AS k WITH p, sum(k) AS s RETURN p.id AS id, s ORDER BY id",
    "WITH p, count(m) AS k RETURN collect(p) AS ps, sum(k) AS s",
    "WITH p, count(m) AS k WITH DISTINCT p RETURN count(p) AS n",
    "WITH p, count(m) AS k RETURN DISTINCT p AS node",
    # The node and the grouping handed to what follows as a whole.
    "WITH p, count(m) AS k RETURN * ORDER BY k, p.id",
    "WITH p, count(m) AS k CALL { WITH p MATCH (p)<-[:C]-(n:N) RETURN count(n) AS notes } "
    "RETURN p.id AS id, k, notes ORDER BY id",
    "WITH p, count(m) AS k UNWIND [p, null] AS x RETURN x AS x, k ORDER BY k, x.id",
])
def test_a_grouped_node_answers_as_under_the_plain_plan(storage, first, rest, tmp_path):
    g, _ = build(storage, tmp_path)
    text = f"{first} {rest}"
    want = engine_rows(g, text, {}, {"disable_optimizer": True})
    assert not isinstance(want, Exception), want
    for options in ({}, {"parallel": True}):
        got = engine_rows(g, text, {}, options)
        assert got == want, (text, options)
        assert [sorted(map(type, r.values()), key=str) for r in got] == \
            [sorted(map(type, r.values()), key=str) for r in want]
    g.close()
