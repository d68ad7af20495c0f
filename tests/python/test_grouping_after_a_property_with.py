"""A WITH that projects property reads of an unlabelled start, then a RETURN that groups its
columns: every aggregate the grouping folds, integer division and CASE classes as keys, a value of
two kinds, nulls and missing properties, text keys, a WHERE that fails on some row, and
parameters. Each statement is checked against the reference evaluation on memory graphs and on
disk graphs (fresh, reopened after a save, and written to since the save), under every plan."""
import pytest

import random_statements
import reference_model
import tovlex
from reference_model import EvalError, NodeP, RelP
from test_reference_evaluation import PLANS, disagreement, engine_rows, prop, show, small_graph

COUNT = ("agg", "count", False, None)


def lit(v):
    return ("lit", v)


def var(name):
    return ("var", name)


def agg(fn, e, distinct=False):
    return ("agg", fn, distinct, e)


def cmp(op, a, b):
    return ("cmp", op, a, b)


def classes(e):
    return ("case", None, [(cmp("<", e, lit(3)), lit(0)), (cmp("<", e, lit(9)), lit(1))], lit(2))


def build():
    """Messages of three labels written by persons (the start of W is never labelled in the
    statements), and nodes of the same keys that write nothing: a person's own keys, a forum,
    a message whose W ends at a forum."""
    nodes, rels = [], []
    for i in range(2):
        nodes.append(("Person", {"id": i, "at": 7 + i, "size": 100}))
    # Each label's first value an integer: a float first would make its column hold floats.
    sizes = [4, 2, 11, None, 7, 8.0, 1, 20, 3, 9.5, 2.5, 6]
    tags = ["a", "b", None, "a", "", "c", "b", "a", "c", "b", "a", "x"]
    labels = ("Post", "Comment", "Photo")
    for i, (size, tag) in enumerate(zip(sizes, tags)):
        props = {"id": 10 + i, "at": 5 * i + (i % 3), "size": size, "tag": tag, "q": 1 + i % 4}
        if i == 4:
            del props["at"]  # no date: every bound on it drops the message
        if i == 9:
            props["q"] = 0  # the divisor of the failing WHERE
        nodes.append((labels[i % 3], props))
        rels.append((len(nodes) - 1, "W", i % 2, {}))
    nodes.append(("Forum", {"id": 90, "at": 1, "size": 3, "tag": "a", "q": 1}))
    nodes.append(("Post", {"id": 91, "at": 2, "size": 5, "tag": "a", "q": 1}))
    rels.append((len(nodes) - 1, "W", len(nodes) - 2, {}))
    return nodes, rels


GRAPH = build()
WRITTEN = [NodeP("m"), RelP(None, ["W"]), NodeP(None, ["Person"])]
DAY_AND_SIZE = [("day", ("arith", "/", prop("m", "at"), lit(10))), ("size", prop("m", "size"))]
BEFORE_60 = cmp("<", prop("m", "at"), lit(60))

CASES = {
    "count and sum by an integer division and classes": (
        BEFORE_60, DAY_AND_SIZE,
        [(var("day"), "day"), (classes(var("size")), "cls"), (COUNT, "n"), (agg("sum", var("size")), "t")],
        [(var("day"), True), (var("cls"), False)]),
    "avg, min and max of a value of two kinds": (
        BEFORE_60, DAY_AND_SIZE,
        [(var("day"), "day"), (agg("avg", var("size")), "a"), (agg("min", var("size")), "lo"),
         (agg("max", var("size")), "hi")], [(var("day"), False)]),
    "collect and count of values with nulls": (
        BEFORE_60, [("tag", prop("m", "tag")), ("size", prop("m", "size"))],
        [(var("tag"), "tag"), (agg("count", var("size")), "n"), (agg("collect", var("size")), "all")],
        [(var("tag"), False)]),
    "distinct aggregates": (
        BEFORE_60, [("tag", prop("m", "tag")), ("day", ("arith", "/", prop("m", "at"), lit(10)))],
        [(var("day"), "day"), (agg("count", var("tag"), True), "n"), (agg("sum", var("day"), True), "t")],
        [(var("day"), False)]),
    "a key the nodes miss": (
        BEFORE_60, [("k", prop("m", "missing")), ("size", prop("m", "size"))],
        [(var("k"), "k"), (COUNT, "n"), (agg("sum", var("size")), "t")], None),
    "a text key and classes": (
        ("and", cmp(">", prop("m", "at"), lit(4)), cmp("<", prop("m", "at"), lit(50))),
        [("tag", prop("m", "tag")), ("size", prop("m", "size"))],
        [(var("tag"), "tag"), (classes(var("size")), "cls"), (COUNT, "n")],
        [(var("tag"), True), (var("cls"), False)]),
    "a bound on the value of two kinds": (
        cmp(">=", prop("m", "size"), lit(2.5)), DAY_AND_SIZE,
        [(var("day"), "day"), (COUNT, "n"), (agg("sum", var("size")), "t")], [(var("day"), False)]),
    "a WHERE that fails on one row": (
        cmp(">", ("arith", "/", lit(12), prop("m", "q")), lit(3)), DAY_AND_SIZE,
        [(var("day"), "day"), (COUNT, "n")], [(var("day"), False)]),
    "a WHERE that keeps nothing": (
        cmp("<", prop("m", "at"), lit(-5)), DAY_AND_SIZE,
        [(var("day"), "day"), (COUNT, "n"), (agg("sum", var("size")), "t")], None),
    "groups in the order of their first row": (
        BEFORE_60, [("tag", prop("m", "tag")), ("size", prop("m", "size"))],
        [(var("tag"), "tag"), (COUNT, "n"), (agg("max", var("size")), "hi")], None),
}


def returned(items, order):
    return ("return", items, False, None, order or [], None, None)


def statement(name):
    where, keys, items, order = CASES[name]
    return [("match", [WRITTEN], False, where),
            ("with", [(e, alias) for alias, e in keys], False, None, [], None, None),
            returned(items, order)]


def graph_of(storage, tmp_path, graph_text):
    """The graph on `storage`: "disk reopened" is saved and opened again, "disk written" is
    also given, after the save, a message and a node that writes nothing, both out of the
    statements' answers (their dates are past every bound)."""
    if storage == "memory":
        g = tovlex.KnowledgeGraph()
        g.cypher(graph_text)
        return g
    path = str(tmp_path / "g")
    g = tovlex.KnowledgeGraph(storage="disk", path=path)
    g.cypher(graph_text)
    if storage == "disk":
        return g
    g.save(path)
    g.close()
    g = tovlex.open(path, storage="disk")
    if storage == "disk written":
        g.cypher("MATCH (p:Person {id: 0}) CREATE (:Comment {id: 99, at: 500, size: 1, tag: 'a', q: 1})"
                 "-[:W]->(p), (:Forum {id: 98, at: 3, size: 1})")
    return g


STORAGES = ["memory", "disk", "disk reopened", "disk written"]


@pytest.mark.parametrize("storage", STORAGES)
def test_groupings_of_projected_properties_agree_with_the_reference(storage, tmp_path):
    graph_text, model = small_graph(*GRAPH)
    g = graph_of(storage, tmp_path, graph_text)
    problems = []
    for name in sorted(CASES):
        clauses = statement(name)
        text = random_statements.render(clauses)
        try:
            expected = reference_model.run(model, clauses, {})
        except EvalError as error:
            expected = error
        for plan, options in PLANS.items():
            got = engine_rows(g, text, {}, options)
            why = disagreement(expected, got)
            if why:
                problems.append(f"{name} ({text}), plan {plan}: {why}\n"
                                f"  expected: {show(expected)!r}\n  engine: {got!r}")
    assert not problems, "\n".join(problems)


def with_of(keys, where=None):
    return ("with", [(e, alias) for alias, e in keys], False, where, [], None, None)


# Statements of other shapes around the WITH of values: a grouping WITH after it, an ORDER BY
# with a LIMIT the grouping may take over, an item that fails.
SHAPES = {
    "a grouping WITH, then a RETURN of its columns": [
        ("match", [WRITTEN], False, BEFORE_60), with_of(DAY_AND_SIZE),
        ("with", [(var("day"), "day"), (agg("sum", var("size")), "t"), (COUNT, "n")], False, None, [],
         None, None),
        returned([(var("day"), "day"), (var("t"), "t"), (var("n"), "n")], [(var("day"), False)])],
    "a grouping WITH filtered by its WHERE": [
        ("match", [WRITTEN], False, BEFORE_60), with_of(DAY_AND_SIZE),
        ("with", [(var("day"), "day"), (COUNT, "n")], False, cmp(">", var("n"), lit(1)), [], None, None),
        returned([(var("day"), "day"), (var("n"), "n")], [(var("day"), False)])],
    "the first groups in order": [
        ("match", [WRITTEN], False, BEFORE_60), with_of(DAY_AND_SIZE),
        ("return", [(var("day"), "day"), (COUNT, "n"), (agg("max", var("size")), "hi")], False, None,
         [(var("n"), True), (var("day"), False)], None, 3)],
    "an item that fails on one row": [
        ("match", [WRITTEN], False, BEFORE_60),
        with_of([("r", ("arith", "/", lit(12), prop("m", "q"))), ("size", prop("m", "size"))]),
        returned([(var("r"), "r"), (COUNT, "n")], [(var("r"), False)])],
    "an item that fails on a row the WHERE drops": [
        ("match", [WRITTEN], False, cmp("<", prop("m", "at"), lit(40))),
        with_of([("r", ("arith", "/", lit(12), prop("m", "q"))), ("size", prop("m", "size"))]),
        returned([(var("r"), "r"), (COUNT, "n"), (agg("sum", var("size")), "t")], [(var("r"), False)])],
}


@pytest.mark.parametrize("storage", ["memory", "disk written"])
@pytest.mark.parametrize("name", sorted(SHAPES))
def test_shapes_around_the_with_agree_with_the_reference(name, storage, tmp_path):
    graph_text, model = small_graph(*GRAPH)
    g = graph_of(storage, tmp_path, graph_text)
    clauses = SHAPES[name]
    text = random_statements.render(clauses)
    try:
        expected = reference_model.run(model, clauses, {})
    except EvalError as error:
        expected = error
    for plan, options in PLANS.items():
        got = engine_rows(g, text, {}, options)
        why = disagreement(expected, got)
        assert why is None, f"{text}, plan {plan}: {why}\n  expected: {show(expected)!r}\n  engine: {got!r}"


@pytest.mark.parametrize("storage", STORAGES)
def test_the_failing_where_fails_alike_under_every_plan(storage, tmp_path):
    graph_text, _ = small_graph(*GRAPH)
    g = graph_of(storage, tmp_path, graph_text)
    text = random_statements.render(statement("a WHERE that fails on one row"))
    errors = {plan: engine_rows(g, text, {}, options) for plan, options in PLANS.items()}
    assert all(isinstance(e, Exception) for e in errors.values()), errors
    assert len({(type(e).__name__, str(e)) for e in errors.values()}) == 1, errors


@pytest.mark.parametrize("storage", STORAGES)
def test_groups_without_order_by_keep_the_order_of_the_plain_plan(storage, tmp_path):
    graph_text, _ = small_graph(*GRAPH)
    g = graph_of(storage, tmp_path, graph_text)
    for name in ("groups in the order of their first row", "a key the nodes miss"):
        text = random_statements.render(statement(name))
        want = g.cypher(text, disable_optimizer=True).to_list()
        for plan, options in PLANS.items():
            assert g.cypher(text, **options).to_list() == want, (name, plan)


@pytest.mark.parametrize("date", [0, 23, 60, 1000])
def test_the_bound_as_a_parameter_reads_as_the_reference(date):
    graph_text, model = small_graph(*GRAPH)
    clauses = statement("count and sum by an integer division and classes")
    clauses[0] = ("match", [WRITTEN], False, cmp("<", prop("m", "at"), ("param", "date")))
    expected = reference_model.run(model, clauses, {"date": date})
    text = random_statements.render(clauses)
    assert "$date" in text
    g = tovlex.KnowledgeGraph()
    g.cypher(graph_text)
    for plan, options in PLANS.items():
        why = disagreement(expected, engine_rows(g, text, {"date": date}, options))
        assert why is None, (plan, why)


# Leads whose rows reach the WITH of values in the different ways a plan may make them: a MATCH
# that streams its rows into the grouping, and rows made whole before the WITH (after an UNWIND,
# or a MATCH joined to the rows of the one before).
BUDGETED_LEADS = {
    "a first MATCH": "MATCH (m)",
    "a MATCH after an UNWIND": "UNWIND [1] AS u MATCH (m)",
    "a second MATCH": "MATCH (p:Person {id: 0}) MATCH (m)",
}


@pytest.mark.parametrize("storage", ["memory", "disk"])
@pytest.mark.parametrize("lead", sorted(BUDGETED_LEADS))
def test_texts_built_by_the_with_count_against_the_work_budget_under_every_plan(lead, storage, tmp_path):
    graph_text, _ = small_graph(*GRAPH)
    g = graph_of(storage, tmp_path, graph_text)
    # Every row's text is built by the WITH and held by the row: a few rows pass the budget
    # in collection items while their number stays well within it.
    # The grouping is a WITH, so that the WITH of values stays a step of its own.
    text = (f"{BUDGETED_LEADS[lead]} WITH m.tag + $pad AS t, m.size AS size "
            "WITH size, count(t) AS n, max(size) AS top RETURN size, n, top")
    params = {"pad": "x" * 640}
    assert len(g.cypher(text, params=params, disable_optimizer=True).to_list()) > 1
    errors = {plan: engine_rows(g, text, params, {**options, "max_work_units": 100})
              for plan, options in PLANS.items()}
    assert all(isinstance(e, tovlex.CypherExecutionError) for e in errors.values()), errors
    assert len({str(e) for e in errors.values()}) == 1, errors
    assert "max_work_units budget of 100" in str(errors["plain"])
