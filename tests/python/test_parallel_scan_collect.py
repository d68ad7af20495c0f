"""collect() and the other aggregates of one node scan, with and without `parallel=True`, over a
graph large enough that the scan is cut into many chunks (the first statement over the graph
reads the node records, a later one the rows found by the first, which needs more nodes before
it splits): the answers of the reference evaluation, every collected list in node order, and the
same failure when the collection budget runs out."""
import pytest

import tovlex

import random_statements
import reference_model
from reference_model import Graph, NodeP
from test_reference_evaluation import disagreement, engine_rows

N = 135000
STORAGES = ["memory", "mapped", "disk"]
PLANS = {"serial": {}, "parallel": {"parallel": True}}


def age(i):
    return None if i % 97 == 0 else 18 + (i * 7919) % 60


def score(i):
    return None if i % 89 == 0 else (i * 31 % 1000) / 10.0


CREATE = (f"UNWIND range(0, {N - 1}) AS i CREATE (:P {{id: i, "
          "age: CASE WHEN i % 97 = 0 THEN null ELSE 18 + (i * 7919) % 60 END, "
          "score: CASE WHEN i % 89 = 0 THEN null ELSE (i * 31 % 1000) / 10.0 END, "
          "name: 'n' + toString(i % 13)})")


@pytest.fixture(scope="module")
def model():
    m = Graph()
    for i in range(N):
        m.add_node(["P"], {"id": i, "age": age(i), "score": score(i), "name": f"n{i % 13}"})
    m.adjacency = {}
    return m


@pytest.fixture(scope="module", params=STORAGES)
def graph(request, tmp_path_factory):
    if request.param == "disk":
        path = str(tmp_path_factory.mktemp("collect") / "g")
        g = tovlex.KnowledgeGraph(storage="disk", path=path)
        g.cypher(CREATE)
        g.save(path)
        g.close()
        g = tovlex.open(path, storage="disk")
    else:
        g = tovlex.KnowledgeGraph(storage=request.param)
        g.cypher(CREATE)
    yield g
    g.close()


def prop(key):
    return ("prop", "p", key)


def collect(arg):
    return ("agg", "collect", False, arg)


MATCH = ("match", [[NodeP("p", ["P"])]], False, None)


def ret(*items):
    return ("return", list(items), False, None, [], None, None)


# (name, clauses, the collected column, the key of a node's group (None: one group), the value it
# collects): grouped by an integer column, by a computed key, with no key behind a WHERE, floats
# and texts, lists of many groups, and a WITH before the RETURN.
CASES = [
    ("ids_by_age", [MATCH, ret((prop("age"), "a"), (collect(prop("id")), "c"))],
     age, lambda i: i),
    ("scores_by_age", [MATCH, ret((prop("age"), "a"), (collect(prop("score")), "c"),
                                 (("agg", "count", False, None), "n"))],
     age, score),
    ("ids_where_score", [("match", [[NodeP("p", ["P"])]], False,
                          ("cmp", ">", prop("score"), ("lit", 50.0))),
                         ret((collect(prop("id")), "c"), (("agg", "sum", False, prop("age")), "s"))],
     None, lambda i: i if score(i) is not None and score(i) > 50.0 else None),
    ("names_by_computed_key", [MATCH, ret((("arith", "%", prop("id"), ("lit", 3)), "k"),
                                          (collect(prop("name")), "c"))],
     lambda i: i % 3, lambda i: f"n{i % 13}"),
    ("ages_of_many_groups", [MATCH, ret((("arith", "%", prop("id"), ("lit", 1000)), "k"),
                                        (collect(prop("age")), "c"))],
     lambda i: i % 1000, age),
    ("with_then_size", [MATCH, ("with", [(prop("age"), "a"), (collect(prop("id")), "c")], False,
                                None, [], None, None),
                        ret((("var", "a"), "a"), (("var", "c"), "c"),
                            (("size", ("var", "c")), "n"))],
     age, lambda i: i),
]


def lists_in_node_order(key_of, value_of):
    """Each group's collected values in node order, by the group's key."""
    lists = {}
    for i in range(N):
        lists.setdefault(key_of(i) if key_of else None, [])
        v = value_of(i)
        if v is not None:
            lists[key_of(i) if key_of else None].append(v)
    return lists


@pytest.mark.parametrize("name,clauses,key_of,value_of", CASES, ids=[c[0] for c in CASES])
def test_collects_over_many_chunks_agree_with_the_reference_in_node_order(
        name, clauses, key_of, value_of, graph, model):
    text = random_statements.render(clauses)
    expected = reference_model.run(model, clauses, {})
    lists = lists_in_node_order(key_of, value_of)
    key_column = expected["columns"][0] if key_of else None
    problems = []
    # Twice under each plan: the second statement reads the rows the first one found.
    for plan, options in list(PLANS.items()) * 2:
        got = engine_rows(graph, text, {}, options)
        why = disagreement(expected, got)
        if why is None:
            for row in got:
                want = lists[row[key_column] if key_column else None]
                if row["c"] != want:
                    why = f"the list of group {row.get(key_column)!r} is not in node order"
                    break
        if why:
            problems.append(f"plan {plan}: {why}\n  statement: {text}")
    assert not problems, "\n\n".join(problems)


# Two lists of N items each pass a budget of 200000 items at the 200001st: every plan fails with
# that count, whichever chunk takes it.
@pytest.mark.parametrize("text", [
    "MATCH (p:P) RETURN p.age AS a, collect(p.id) AS i, collect(p.score) AS s",
    "MATCH (p:P) RETURN collect(p.id) AS i, collect(p.id + 1) AS j",
    "MATCH (p:P) RETURN p.id % 7 AS k, collect(p.id * 2) AS d, collect(p.id) AS i",
], ids=["typed_keyed", "no_key", "per_node"])
def test_a_collection_budget_fails_with_the_same_count_under_every_plan(text, graph):
    failures = set()
    for options in list(PLANS.values()) * 2:
        with pytest.raises(tovlex.CypherExecutionError) as error:
            graph.cypher(text, max_work_units=200000, **options).to_list()
        failures.add(str(error.value))
    assert len(failures) == 1, failures
    assert "200001 collection items" in failures.pop()


def test_a_failing_argument_fails_the_same_under_every_plan(graph):
    text = "MATCH (p:P) RETURN p.age AS a, collect(p.id / (p.id - 70000)) AS c"
    failures = set()
    for options in list(PLANS.values()) * 2:
        with pytest.raises(tovlex.CypherExecutionError) as error:
            graph.cypher(text, **options).to_list()
        failures.add(str(error.value))
    assert failures == {"Cypher execution error: Integer division by zero"}


@pytest.fixture(scope="module", params=STORAGES)
def small_graph(request, tmp_path_factory):
    create = "UNWIND range(0, 999) AS i CREATE (:P {id: i, rank: i, age: i % 50, score: i / 4.0})"
    if request.param == "disk":
        path = str(tmp_path_factory.mktemp("small") / "g")
        g = tovlex.KnowledgeGraph(storage="disk", path=path)
        g.cypher(create)
        g.save(path)
        g.close()
        g = tovlex.open(path, storage="disk")
    else:
        g = tovlex.KnowledgeGraph(storage=request.param)
        g.cypher(create)
    yield g
    g.close()


# A key computed from a number column fails on the fourth of 1000 nodes; three lists pass a
# budget of 1500 items at the 501st node, later in the same block of the scan: the key's failure
# is the statement's under every plan.
@pytest.mark.parametrize("text,failure", [
    ("MATCH (p:P) RETURN p.rank / (p.rank - 3) AS k, collect(p.age) AS a, collect(p.id) AS i, "
     "collect(p.score) AS s", "Integer division by zero"),
    ("MATCH (p:P) RETURN 10 % (p.rank - 3) AS k, collect(p.id) AS i, collect(p.age) AS a, "
     "collect(p.id) AS j, count(*) AS n", "Integer modulo by zero"),
], ids=["division", "modulo"])
def test_a_failing_key_fails_before_a_budget_passed_later(text, failure, small_graph):
    failures = set()
    for options in list({**PLANS, "plain": {"disable_optimizer": True}}.values()) * 2:
        with pytest.raises(tovlex.CypherExecutionError) as error:
            small_graph.cypher(text, max_work_units=1500, **options).to_list()
        failures.add(str(error.value))
    assert failures == {f"Cypher execution error: {failure}"}
