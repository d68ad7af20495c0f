"""A WITH that filters or groups the rows of a join, right after the MATCH that makes them: the
rows are judged or folded as the join makes them, so only the rows the WITH keeps are held and
count against the row ceiling of a statement without max_work_units, and a later pattern whose
variables nothing reads only weighs the rows. Compared with the reference evaluation of
reference_model.py on small random graphs (self-loops and parallel relationships among them, so
relationship uniqueness across the patterns decides counts) on every storage, under the default
and the plain plan; then on a graph whose join passes the ceiling while what is kept does not.
"""

import random

import pytest

import random_statements
import reference_model
import tovlex
from reference_model import EvalError, NodeP, RelP
from test_read_shape_rewrites import compare_on
from test_reference_evaluation import EngineGraphs
from clause_terms import COUNT, lit, match, prop, ret, var, with_

STORAGES = ["memory", "mapped", "disk"]
SEEDS = range(40)


# A chain of three hops and a hop back to its start: the hop's own variables are read by nothing
# after it.
CHAIN_AND_HOP = match([
    [NodeP("n0"), RelP(None, ["R"], "in"), NodeP("n1"), RelP(None, ["S"], "both"), NodeP("n2"),
     RelP(None, ["S"], "both"), NodeP("n3")],
    [NodeP("n0"), RelP("r0", ["R"], "in"), NodeP("n4")],
])
# Every relationship of one type, so that a row's relationships must all be told apart.
ONE_TYPE = match([
    [NodeP("n0"), RelP("r0", ["R"], "out"), NodeP("n1"), RelP(None, ["R"], "in"), NodeP("n2"),
     RelP("r1", ["R"], "out"), NodeP("n3")],
    [NodeP("n1"), RelP("r2", ["R"], "in"), NodeP("n4")],
])

W0 = var("w0")
XOR = ("xor", ("and", ("cmp", "=", W0, lit(2.5)), ("isnotnull", W0)),
       ("and", ("cmp", "<=", W0, lit(3)), ("cmp", ">", W0, lit(1))))
FAILING_ITEM = ("arith", "/", lit(12), prop("n1", "v"))


def kept(items, where, returned=("w0",)):
    return [CHAIN_AND_HOP, with_(items, where), ret([(var(a), a) for a in returned], returned)]


SHAPES = {
    # arithmetic under an XOR: few of the rows are kept
    "xor_of_arithmetic": kept([(("arith", "+", prop("n0", "f"), prop("n1", "v")), "w0")], XOR),
    # an item that fails where n1.v is 0, under a WHERE that cannot fail
    "item_may_fail": kept([(FAILING_ITEM, "w0")], ("cmp", ">", W0, lit(5))),
    # a WHERE that fails where n1.v is 0, over items that cannot
    "where_may_fail": kept([(prop("n1", "v"), "w0"), (prop("n0", "v"), "w1")],
                           ("cmp", ">", ("arith", "/", lit(12), W0), var("w1")), ("w0", "w1")),
    # both may fail: the WITH runs over the rows once they are all made
    "both_may_fail": kept([(FAILING_ITEM, "w0"), (prop("n0", "v"), "w1")],
                          ("cmp", ">", ("arith", "/", lit(6), var("w1")), W0), ("w0", "w1")),
    # a node passed on, and an item that reads the hop's own node
    "node_and_hop_value": [CHAIN_AND_HOP,
                           with_([(var("n0"), "n0"), (("arith", "+", prop("n1", "v"), prop("n4", "v")), "w0")],
                                 ("cmp", ">=", W0, lit(3))),
                           ret([(prop("n0", "id"), "c0"), (W0, "w0")], ("c0", "w0"))],
    # a value bound by an earlier WITH, carried through the join of the later MATCH
    "value_bound_earlier": [
        match([[NodeP("n0", ["B"])]]),
        with_([(var("n0"), "n0"), (prop("n0", "v"), "k")]),
        match([[NodeP("n0"), RelP(None, ["R"], "in"), NodeP("n1", ["A"])], [NodeP("n0"), RelP("r0", ["R"], "in"), NodeP("n4")]]),
        with_([(("arith", "+", var("k"), prop("n1", "v")), "w0")], ("cmp", ">", W0, lit(2))),
        ret([(W0, "w0")], ("w0",)),
    ],
    # the grouping of the bench's join: one group per category of the shared node
    "grouped_sum_over_one_type": [ONE_TYPE, with_([(prop("n1", "s"), "w0"), (("agg", "sum", False, prop("n4", "v")), "w1")]),
                                  ret([(W0, "c0"), (("agg", "min", False, W0), "c1")], ("c0",))],
    # a grouped count: each row of the join once, its relationships pairwise distinct
    "grouped_count_over_one_type": [ONE_TYPE, with_([(prop("n1", "id"), "k"), (COUNT, "c")]),
                                    ret([(var("k"), "k"), (var("c"), "c")], ("k",))],
}


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_a_with_over_a_join_agrees_with_the_reference(shape, storage, tmp_path):
    cases = [(f"seed {seed}", *random_statements.random_graph(random.Random(seed))) for seed in SEEDS]
    text, problems, answered = compare_on(SHAPES[shape], EngineGraphs(storage, tmp_path), cases)
    assert not problems, f"{text}\n" + "\n".join(problems[:5])
    # The seeds give rows to compare, not only empty answers; where the clause may fail, failures
    # too.
    failing = sum(isinstance(answer_of(model, SHAPES[shape]), EvalError) for _, _, model in cases)
    assert answered >= len(SEEDS) // 4 or (failing >= 3 and answered >= 1), (answered, failing)


def answer_of(model, clauses):
    try:
        return reference_model.run(model, clauses, {})
    except EvalError as error:
        return error


# The rows a filtering WITH keeps, written: one node per kept row, as the reference keeps them.
@pytest.mark.parametrize("storage", STORAGES)
def test_a_write_after_a_filtering_with_writes_each_kept_row(storage, tmp_path):
    graphs = EngineGraphs(storage, tmp_path)
    items = [(("arith", "+", prop("n0", "v"), prop("n1", "v")), "w0")]
    where = ("cmp", ">=", W0, lit(3))
    read = [CHAIN_AND_HOP, with_(items, where), ret([(W0, "w0")], ("w0",))]
    write = random_statements.render([CHAIN_AND_HOP, with_(items, where),
                                      ("create", [[NodeP("m", ["M"], [("w", W0)])]])])
    written = 0
    for seed in SEEDS:
        graph_text, model = random_statements.random_graph(random.Random(seed))
        want = [row[0] for row in reference_model.rows_of(reference_model.run(model, read, {}))]
        g = graphs.build(graph_text)
        g.cypher(write)
        got = sorted(reference_model.canon(r["w"]) for r in g.cypher("MATCH (m:M) RETURN m.w AS w").to_list())
        assert got == want, (seed, write)
        written += len(got)
    assert written > 0


# One town of 3,200 persons: its pairs of persons are 10,236,800 rows, past the ceiling of rows a
# statement without max_work_units may hold.
@pytest.fixture(scope="module", params=STORAGES)
def town(request, tmp_path_factory):
    if request.param == "disk":
        g = tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path_factory.mktemp("town") / "g"))
    else:
        g = tovlex.KnowledgeGraph(storage=request.param)
    g.cypher("CREATE (:T {id: 1})")
    g.cypher("UNWIND range(1, 3200) AS i CREATE (:P {id: i})")
    g.cypher("MATCH (a:P), (t:T) CREATE (a)-[:TO]->(t)")
    return g


PAIRS = "MATCH (a:P)-[:TO]->(t:T), (t)<-[:TO]-(b:P) "
TOWN_PAIRS = "MATCH (t:T) MATCH (t)<-[:TO]-(a:P), (t)<-[:TO]-(b:P) "


@pytest.mark.parametrize("query, rows", [
    (PAIRS + "WITH a.id + t.id AS w WHERE w < 3 RETURN w, count(*) AS n", [{"w": 2, "n": 3199}]),
    (TOWN_PAIRS + "WITH t.id AS x WHERE x > 1 RETURN count(*) AS n", [{"n": 0}]),
    (PAIRS + "RETURN count(*) AS n", [{"n": 3200 * 3199}]),
    (PAIRS + "WITH t.id AS k, count(*) AS n RETURN k, n", [{"k": 1, "n": 3200 * 3199}]),
])
def test_rows_streamed_past_do_not_count_against_the_ceiling(town, query, rows):
    assert town.cypher(query).to_list() == rows


# Each row of the town's persons weighs the persons it pairs with: the rows kept pass the ceiling
# after about 3,130 of them, and the statement stops before any copy is made. (An item that may
# fail keeps the WHERE behind the WITH, where it is judged on the joined rows.)
def test_rows_kept_past_the_ceiling_stop_the_statement(town):
    with pytest.raises(tovlex.CypherExecutionError) as info:
        town.cypher(TOWN_PAIRS + "WITH t.id AS x, 1 / (a.id - b.id + 100000) AS q WHERE x > 0 "
                    "RETURN count(*) AS n").to_list()
    assert "rows while executing With, exceeding the safety ceiling of 10000000 rows" in str(info.value)


# rand() in the WITH draws for each row of the join: rows alike in every name are not one.
def test_a_volatile_with_over_a_join_draws_for_each_row(tmp_path):
    graphs = EngineGraphs("memory", tmp_path)
    counted = [CHAIN_AND_HOP, ret([(COUNT, "c")])]
    text = random_statements.render([CHAIN_AND_HOP]) + (
        " WITH n0.v AS w0, rand() AS r WHERE r < 1.0 RETURN count(*) AS c, count(DISTINCT r) AS d")
    seen = 0
    for seed in SEEDS:
        graph_text, model = random_statements.random_graph(random.Random(seed))
        want = reference_model.run(model, counted, {})["rows"][0]["c"]
        got = graphs.build(graph_text).cypher(text).to_list()
        assert got == [{"c": want, "d": want}], (seed, text)
        seen += want
    assert seen > 100


# Without an ORDER BY the groups come in the order their first rows come, on every road: the
# later pattern joined once per run of rows sharing the node it meets changes nothing there.
@pytest.mark.parametrize("items", [
    "n1.s AS k, sum(n4.v) AS t, count(*) AS c",
    "n1.id AS k, count(n4.v) AS c, avg(n4.v) AS a",
    "n1.s + toString(n1.v) AS k, count(*) AS c",
])
def test_groups_over_a_join_come_in_the_order_of_their_first_rows(items, tmp_path):
    graphs = EngineGraphs("memory", tmp_path)
    text = random_statements.render([ONE_TYPE]) + f" WITH {items} RETURN *"
    compared = 0
    for seed in SEEDS:
        graph_text, _ = random_statements.random_graph(random.Random(seed))
        g = graphs.build(graph_text)
        want = g.cypher(text, streaming=False).to_list()
        assert g.cypher(text).to_list() == want, (seed, text)
        compared += len(want) > 1
    assert compared >= 3
