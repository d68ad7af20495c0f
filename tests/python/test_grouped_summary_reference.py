"""A summary of the kind analytic reads write: a MATCH from an unlabelled start through one
relationship type, a WHERE on the start, a WITH that computes the grouping values, and a RETURN
that groups them (an integer division, CASE classes, text keys) and counts and sums. Each
statement runs on memory, mapped and disk graphs under every plan and is checked against the
reference evaluation."""
import pytest

import random_statements
import reference_model
import tovlex
from reference_model import NodeP, RelP
from test_reference_evaluation import (
    PLANS, STORAGES, EngineGraphs, disagreement, expected_answer, plan_disagreements, prop, small_graph)

COUNT = ("agg", "count", False, None)


def lit(v):
    return ("lit", v)


def summed(e):
    return ("agg", "sum", False, e)


def var(name):
    return ("var", name)


def cmp(op, a, b):
    return ("cmp", op, a, b)


def classes(e):
    """CASE WHEN e < 4 THEN 0 WHEN e < 8 THEN 1 WHEN e < 16 THEN 2 ELSE 3 END"""
    return ("case", None, [(cmp("<", e, lit(4)), lit(0)), (cmp("<", e, lit(8)), lit(1)),
                           (cmp("<", e, lit(16)), lit(2))], lit(3))


def build():
    """Posts and comments by persons, forums and persons that carry the same keys but create
    nothing, and a few messages whose values are missing, null, of another kind or zero."""
    nodes, rels = [], []
    persons = []
    for i in range(3):
        persons.append(len(nodes))
        nodes.append(("P", {"id": i, "d": 5 + i, "len": 3}))
    lengths = [1, 5, 9, 17, 4, 8, 16, 3.5, 12.0, None, 20, 7, 2.0, 15]
    words = ["en", "de", None, "en", "fr", "de", "en", "", "fr", "en", "de", "en", "zz", "de"]
    for i, (n, w) in enumerate(zip(lengths, words)):
        label = "Post" if i % 3 == 0 else "Comment"
        props = {"id": 100 + i, "d": 10 * i + (i % 4), "len": n, "lang": w, "z": 1 + i % 5}
        if i == 6:
            del props["d"]  # a message without the date: the WHERE drops it
        nodes.append((label, props))
        rels.append((len(nodes) - 1, "C", persons[i % 3], {}))
    # A message with a zero divisor for the failing WHERE, and one kept by no date.
    nodes.append(("Comment", {"id": 200, "d": 33, "len": 6, "lang": "en", "z": 0}))
    rels.append((len(nodes) - 1, "C", persons[0], {}))
    nodes.append(("Post", {"id": 201, "d": None, "len": 30, "lang": "de", "z": 2}))
    rels.append((len(nodes) - 1, "C", persons[1], {}))
    # Not creators: they hold the keys but no C relationship, or one to a forum.
    nodes.append(("Forum", {"id": 300, "d": 1, "len": 2, "lang": "en", "z": 1}))
    nodes.append(("Post", {"id": 301, "d": 2, "len": 2, "lang": "en", "z": 1}))
    rels.append((len(nodes) - 1, "C", len(nodes) - 2, {}))
    return nodes, rels


GRAPH = build()
CREATED = [NodeP("m"), RelP(None, ["C"]), NodeP(None, ["P"])]


def returned(items, order):
    return ("return", items, False, None, order or [], None, None)


YEAR_AND_LENGTH = [("year", ("arith", "/", prop("m", "d"), lit(30))), ("length", prop("m", "len"))]
BY_YEAR_AND_CLASS = [(var("year"), "year"), (classes(var("length")), "cls"), (COUNT, "n"),
                     (summed(var("length")), "total")]
YEAR_CLASS_ORDER = [(var("year"), True), (var("cls"), False)]

CASES = {
    "years and length classes, ordered": (
        cmp("<", prop("m", "d"), lit(100)), YEAR_AND_LENGTH, BY_YEAR_AND_CLASS, YEAR_CLASS_ORDER),
    "years and length classes, unordered": (
        cmp("<", prop("m", "d"), lit(100)), YEAR_AND_LENGTH, BY_YEAR_AND_CLASS, None),
    "the WHERE keeps every dated message": (
        cmp(">=", prop("m", "d"), lit(0)), YEAR_AND_LENGTH, BY_YEAR_AND_CLASS, YEAR_CLASS_ORDER),
    "the WHERE keeps nothing": (
        cmp("<", prop("m", "d"), lit(-1)), YEAR_AND_LENGTH, BY_YEAR_AND_CLASS, None),
    "a length of two kinds as the key": (
        cmp("<", prop("m", "d"), lit(200)), [("length", prop("m", "len"))],
        [(var("length"), "length"), (COUNT, "n")], [(var("length"), False)]),
    "classes of a length of two kinds and nulls": (
        cmp("<", prop("m", "d"), lit(200)), [("length", prop("m", "len"))],
        [(classes(var("length")), "cls"), (COUNT, "n"), (summed(var("length")), "total")],
        [(var("cls"), False)]),
    "classes of a property by equality and inequality": (
        cmp("<", prop("m", "d"), lit(200)), [("m", var("m"))],
        [(("case", None, [(cmp("=", prop("m", "len"), lit(5)), lit("five")),
                          (cmp("<>", prop("m", "len"), lit(9)), lit("other")),
                          (cmp(">=", prop("m", "len"), lit(9)), prop("m", "lang"))], None), "c"),
         (COUNT, "n")], [(var("c"), False)]),
    "classes whose WHENs read different values": (
        cmp("<", prop("m", "d"), lit(200)), YEAR_AND_LENGTH,
        [(("case", None, [(cmp("<", var("length"), lit(4)), lit(0)),
                          (cmp(">", var("year"), lit(1)), lit(1))], lit(2)), "c"),
         (COUNT, "n"), (summed(var("length")), "total")], [(var("c"), False)]),
    "text keys with a null and an empty text": (
        cmp("<", prop("m", "d"), lit(200)), [("lang", prop("m", "lang")), ("length", prop("m", "len"))],
        [(var("lang"), "lang"), (COUNT, "n"), (summed(var("length")), "total")], [(var("lang"), False)]),
    "a text key and a computed key": (
        cmp("<", prop("m", "d"), lit(200)),
        [("lang", prop("m", "lang")), ("year", ("arith", "/", prop("m", "d"), lit(40)))],
        [(var("lang"), "lang"), (var("year"), "year"), (COUNT, "n")],
        [(var("lang"), True), (var("year"), False)]),
    "a key the nodes miss": (
        cmp("<", prop("m", "d"), lit(200)), [("k", prop("m", "nothing")), ("length", prop("m", "len"))],
        [(var("k"), "k"), (COUNT, "n"), (summed(var("length")), "total")], None),
    "two conditions on the start": (
        ("and", cmp(">", prop("m", "d"), lit(15)), cmp("<", prop("m", "d"), lit(110))),
        YEAR_AND_LENGTH, BY_YEAR_AND_CLASS, YEAR_CLASS_ORDER),
    "a bound on a length of two kinds and nulls": (
        cmp("<", prop("m", "len"), lit(9)), YEAR_AND_LENGTH, BY_YEAR_AND_CLASS, YEAR_CLASS_ORDER),
    "a float bound on a length of two kinds": (
        cmp(">=", prop("m", "len"), lit(3.5)), YEAR_AND_LENGTH, BY_YEAR_AND_CLASS, YEAR_CLASS_ORDER),
    "a range over text": (
        ("and", cmp(">=", prop("m", "lang"), lit("df")), cmp("<", prop("m", "lang"), lit("fz"))),
        YEAR_AND_LENGTH, BY_YEAR_AND_CLASS, YEAR_CLASS_ORDER),
    "a condition on a text": (
        cmp("=", prop("m", "lang"), lit("en")), YEAR_AND_LENGTH, BY_YEAR_AND_CLASS, YEAR_CLASS_ORDER),
    "a WHERE that fails on one row": (
        cmp(">", ("arith", "/", lit(100), prop("m", "z")), lit(3)), YEAR_AND_LENGTH, BY_YEAR_AND_CLASS,
        YEAR_CLASS_ORDER),
    "a WHERE that would fail on a row the date drops": (
        ("and", cmp("<", prop("m", "d"), lit(30)), cmp(">", ("arith", "/", lit(100), prop("m", "z")), lit(3))),
        YEAR_AND_LENGTH, BY_YEAR_AND_CLASS, YEAR_CLASS_ORDER),
}


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("name", sorted(CASES))
def test_grouped_summaries_agree_with_the_reference(name, storage, tmp_path):
    where, keys, items, order = CASES[name]
    clauses = [("match", [CREATED], False, where),
               ("with", [(e, alias) for alias, e in keys], False, None, [], None, None),
               returned(items, order)]
    nodes, rels = GRAPH
    graph_text, model = small_graph(nodes, rels)
    text = random_statements.render(clauses)
    g = EngineGraphs(storage, tmp_path).build(graph_text)
    problems = plan_disagreements(g, text, expected_answer(model, clauses), PLANS)
    assert not problems, f"{text}\n" + "\n".join(problems)


def test_the_summary_reads_as_the_reference_with_a_parameter():
    """The date bound given as a parameter, as the workload passes it."""
    clauses = [("match", [CREATED], False, cmp("<", prop("m", "d"), lit(90))),
               ("with", [(e, alias) for alias, e in YEAR_AND_LENGTH], False, None, [], None, None),
               returned(BY_YEAR_AND_CLASS, YEAR_CLASS_ORDER)]
    graph_text, model = small_graph(*GRAPH)
    expected = reference_model.run(model, clauses, {})
    text = random_statements.render(clauses).replace("< 90", "< $date")
    assert "$date" in text
    g = tovlex.KnowledgeGraph()
    g.cypher(graph_text)
    assert disagreement(expected, g.cypher(text, params={"date": 90}).to_list()) is None


@pytest.mark.parametrize("storage", ["memory", "disk"])
def test_groups_without_order_by_come_in_the_order_of_their_first_row(storage, tmp_path):
    """Keys of several kinds, Int 2 and Float 2.0 apart, a null and text among them: the groups
    come out in the order their first rows were met."""
    keys = [5, 2, 5, "a", 2.0, 9, "a", None, -1, 2, 7.5, "b", 9, None]
    if storage == "disk":
        g = tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))
    else:
        g = tovlex.KnowledgeGraph()
    parts = [f"(:N {{i: {i}{'' if k is None else ', k: ' + random_statements.render_value(k)}}})"
             for i, k in enumerate(keys)]
    g.cypher("CREATE " + ", ".join(parts))
    order = [r["i"] for r in g.cypher("MATCH (n:N) RETURN n.i AS i").to_list()]
    met = []
    for i in order:
        key = (type(keys[i]).__name__, keys[i])
        if key not in met:
            met.append(key)
    got = g.cypher("MATCH (n:N) WITH n.k AS k, n.i AS i RETURN k, count(*) AS c").to_list()
    assert [(type(r["k"]).__name__, r["k"]) for r in got] == met
    counts = {key: sum(1 for k in keys if (type(k).__name__, k) == key) for key in met}
    assert [r["c"] for r in got] == [counts[key] for key in met]


# Values of every kind under a condition the pattern takes over from the WHERE: the matcher
# decides each node as the WHERE would.
KINDS = ("CREATE (:A {i: 1, v: 2.0, t: '[x]'}), (:A {i: 2, v: 2, t: 'x'}), (:A {i: 3, v: '2', t: ['x']}), "
         "(:A {i: 4, v: [2], t: 'xa'}), (:A {i: 5, v: true, t: ''}), (:A {i: 6}), "
         "(:A {i: 7, v: 0.0 / 0.0, t: 'X'}), (:A {i: 8, v: -1, t: 'w'}), (:B {i: 9, v: 2, t: 'x'})")
CONDITIONS = ["n.v = 2", "n.v >= 2", "n.v < 2", "n.v > 1 AND n.v <= 2.5", "n.v <> 2", "n.t = 'x'",
              "n.t >= 'x'", "n.t < 'x' AND n.t > ''", "n.v IN [2, '2', true]", "n.t STARTS WITH 'x'",
              "n.v = $v", "n.v < $v"]


@pytest.mark.parametrize("storage", ["memory", "disk"])
@pytest.mark.parametrize("condition", CONDITIONS)
def test_a_condition_the_pattern_takes_keeps_the_nodes_the_where_keeps(condition, storage, tmp_path):
    if storage == "disk":
        g = tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "g"))
    else:
        g = tovlex.KnowledgeGraph()
    g.cypher(KINDS)
    text = f"MATCH (n:A) WHERE {condition} RETURN n.i AS i ORDER BY i"
    grouped = f"MATCH (n:A) WHERE {condition} WITH n.i % 2 AS odd RETURN odd, count(*) AS c ORDER BY odd"
    for statement in (text, grouped):
        want = g.cypher(statement, params={"v": 2}, disable_optimizer=True).to_list()
        assert g.cypher(statement, params={"v": 2}).to_list() == want, statement
