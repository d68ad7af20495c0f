"""A fluent write through a chained view of a graph that another handle holds lands on a copy:
the view's result has the change, the graph the chain started from does not, and a warning says
so before anything changes."""

import re
import warnings

import pytest

import tovlex

COPY_WARNING = re.compile(
    r"^(?P<call>.+) was called on a chained graph view \(\d+ holders of the graph\)\. The "
    r"mutation lands on a temporary clone — either capture the return value \(`g = g\.select"
    r"\(\.\.\.\)\..+`\) or use the equivalent `.+` form\. The original graph variable will NOT "
    r"see these \w+\.$")


@pytest.fixture
def kg():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (b:Box {id: 1, title: 'b1'})-[:HOLDS]->(:Item {id: 10, v: 1}), "
             "(b)-[:HOLDS]->(:Item {id: 11, v: 2})")
    return g


def state(g):
    return (g.cypher("MATCH (n) RETURN n.id AS id, properties(n) AS p ORDER BY id").to_list(),
            g.cypher("MATCH ()-[r]->() RETURN type(r) AS t ORDER BY t").to_list())


def result_graph(answer):
    return answer["graph"] if isinstance(answer, dict) else answer


# (call as the warning names it, the chained write, a query that reads the written value back)
WRITES = [
    ("update()", lambda g: g.select("Item").update({"checked": True}),
     "MATCH (i:Item) RETURN collect(i.checked) AS c"),
    ("calculate(store_as='w')", lambda g: g.select("Item").calculate("v * 2", store_as="w"),
     "MATCH (i:Item) RETURN collect(i.w) AS c"),
    ("count(store_as='n')",
     lambda g: g.select("Box").traverse("HOLDS").count(store_as="n"),
     "MATCH (b:Box) RETURN collect(b.n) AS c"),
    ("unique_values('v', store_as='vs')",
     lambda g: g.select("Box").traverse("HOLDS").unique_values("v", store_as="vs"),
     "MATCH (b:Box) RETURN collect(b.vs) AS c"),
    ("collect_children(store_as='kids')",
     lambda g: g.select("Box").traverse("HOLDS").collect_children(store_as="kids"),
     "MATCH (b:Box) RETURN collect(b.kids) AS c"),
    ("add_properties()",
     lambda g: g.select("Box").traverse("HOLDS").add_properties({"Box": ["title"]}),
     "MATCH (i:Item) RETURN collect(i.title) AS c"),
    ("create_relationships('IN')",
     lambda g: g.select("Box").traverse("HOLDS").create_relationships("IN"),
     "MATCH ()-[r:IN]->() RETURN collect(type(r)) AS c"),
]


@pytest.mark.parametrize("call, write, read_back", WRITES, ids=[w[0] for w in WRITES])
def test_a_chained_write_warns_and_leaves_the_source_as_it_was(kg, call, write, read_back):
    before = state(kg)
    with pytest.warns(UserWarning) as caught:
        answer = write(kg)
    [match] = [m for m in (COPY_WARNING.match(str(w.message)) for w in caught) if m]
    assert match["call"] == call
    assert state(kg) == before
    written = result_graph(answer).cypher(read_back).scalar()
    assert written and all(v is not None for v in written)


@pytest.mark.parametrize("call, write, read_back", WRITES, ids=[w[0] for w in WRITES])
def test_a_warning_turned_into_an_error_changes_nothing(kg, call, write, read_back):
    before = state(kg)
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        with pytest.raises(UserWarning, match="chained graph view"):
            write(kg)
    assert state(kg) == before


def test_a_handle_that_holds_its_graph_alone_writes_in_place_without_a_warning():
    view = tovlex.KnowledgeGraph()
    view.cypher("CREATE (:Item {id: 1, v: 1}), (:Item {id: 2, v: 2})")
    view = view.select("Item")  # the first handle is gone: the view is the only holder
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        assert view.update({"checked": True})["nodes_updated"] == 2
        # (the returned graph is gone again, so the view still holds its graph alone)
        view.calculate("v * 2", store_as="w")
    assert view.cypher("MATCH (i:Item) RETURN collect(i.checked) AS c").scalar() == [True, True]
    assert view.cypher("MATCH (i:Item) RETURN collect(i.w) AS c").scalar() == [2, 4]
