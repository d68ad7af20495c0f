"""`ORDER BY ... SKIP s LIMIT k` keeps the first s + k rows in a bounded heap and hands on only
the k after the skipped ones, sorted; the skipped rows are told apart by a selection and never
projected. The answers equal the reference evaluation on small random graphs, and on a graph of
a few thousand rows of mixed sort keys (integers and floats equal as numbers, -0.0, NaN, nulls,
texts, lists) they equal those of the plan without the top-k and of the plain plan, on memory,
mapped and disk graphs: SKIP before, inside and past the rows, LIMIT past the rows (the heap never
fills), ties kept in arrival order."""
import math
import os

import pytest

import tovlex
from clause_terms import asc, desc, match, prop, ret
from reference_model import NodeP
from test_read_shape_rewrites import assert_agrees_on_random_graphs

STORAGES = ["memory", "mapped", "disk"]
N = NodeP("n")
ITEMS = [(prop("n", "v"), "c0"), (prop("n", "id"), "c1")]

SHAPES = {
    "skip_inside": [match([[N]]), ret(ITEMS, order=[asc("c0"), asc("c1")], skip=2, limit=3)],
    "skip_desc": [match([[N]]), ret(ITEMS, order=[desc("c0"), desc("c1")], skip=1, limit=2)],
    "skip_past_rows": [match([[N]]), ret(ITEMS, order=[asc("c1")], skip=50, limit=3)],
    "limit_past_rows": [match([[N]]), ret(ITEMS, order=[desc("c1")], skip=3, limit=100)],
    # only the key returned: ties among equal values are not told apart
    "ties_one_column": [match([[N]]), ret([(prop("n", "v"), "c0")], order=[asc("c0")], skip=1, limit=4)],
    "no_skip": [match([[N]]), ret(ITEMS, order=[asc("c0"), desc("c1")], limit=3)],
}


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_skip_limit_agrees_with_the_reference(shape, storage, tmp_path):
    # A SKIP past every row answers nothing on each graph.
    assert_agrees_on_random_graphs(SHAPES[shape], storage, tmp_path, 0 if shape == "skip_past_rows" else 10)


ROWS = 3000


def mixed_key(i):
    """A sort key of every kind, with many ties: 1 and 1.0, 0.0 and -0.0 are equal numbers."""
    kind = i % 9
    if kind == 0:
        return i % 40
    if kind == 1:
        return float(i % 40)
    if kind == 2:
        return -0.0 if i % 2 else 0.0
    if kind == 3:
        return None
    if kind == 4:
        return math.nan
    if kind == 5:
        return f"t{i % 30}"
    if kind == 6:
        return [i % 5, "x"]
    if kind == 7:
        return (i % 70) / 7.0
    return -(i % 25)


def build(storage, folder):
    if storage == "disk":
        g = tovlex.KnowledgeGraph(storage="disk", path=os.path.join(folder, "g"))
    else:
        g = tovlex.KnowledgeGraph(storage=storage)
    g.cypher("UNWIND $rows AS r CREATE (:P {id: r.id, k: r.k, w: r.w})",
             params={"rows": [{"id": i, "k": mixed_key(i), "w": (i * 7919) % 101} for i in range(ROWS)]})
    return g


@pytest.fixture(scope="module", params=STORAGES)
def graph(request, tmp_path_factory):
    return build(request.param, str(tmp_path_factory.mktemp("top_k_skip")))


def shown(rows):
    # NaN is not equal to itself: rows are compared by their text.
    return [repr(r) for r in rows]


QUERIES = [
    # the arrival order breaks the ties of k
    "MATCH (p:P) RETURN p.k AS k, p.id AS id ORDER BY k SKIP {s} LIMIT {l}",
    "MATCH (p:P) RETURN p.k AS k, p.id AS id ORDER BY k DESC SKIP {s} LIMIT {l}",
    "MATCH (p:P) RETURN p.w AS w, p.id AS id ORDER BY w DESC, p.k SKIP {s} LIMIT {l}",
    "MATCH (p:P) WHERE p.w < 50 RETURN p.id AS id, p.k AS k ORDER BY p.k, p.w DESC SKIP {s} LIMIT {l}",
    # an item that is no sort key is projected for the kept rows only
    "MATCH (p:P) RETURN p.id * 2 AS twice, toString(p.k) AS t ORDER BY p.w, p.id DESC SKIP {s} LIMIT {l}",
]
COUNTS = [(0, 5), (1, 3), (1500, 7), (2995, 10), (2999, 1), (3000, 2), (4000, 3), (10, 5000)]


@pytest.mark.parametrize("skip,limit", COUNTS)
@pytest.mark.parametrize("query", QUERIES)
def test_skip_limit_equals_the_plan_without_top_k(graph, query, skip, limit):
    text = query.format(s=skip, l=limit)
    got = graph.cypher(text).to_list()
    assert shown(got) == shown(graph.cypher(text, disabled_passes=["fuse_order_by_top_k"]).to_list())
    assert shown(got) == shown(graph.cypher(text, disable_optimizer=True).to_list())
    if "WHERE" not in text:
        assert len(got) == max(0, min(limit, ROWS - skip))
