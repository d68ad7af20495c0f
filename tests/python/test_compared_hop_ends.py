"""Counted expansions whose WHERE compares a property of the start with one of the far end
(a.age > b.age), alone or beside conditions on one end: every count is the one the reference
evaluation's comparison gives over a plain walk of the same graph, on memory, mapped and disk
graphs (saved and opened again, and opened again and written to since), serial and with
`parallel=True`. The persons are bulk loaded (integer, float and mixed columns) and then written
to one by one: a float and a text in the integer column, NaN, nulls, a missing property, new
persons, self loops and parallel relationships."""

import math
import random

import pandas as pd
import pytest

import tovlex

import reference_model

PERSONS = 5000
source = random.Random(5119)
# Texts in the bulk load; numbers set later make the column hold both kinds.
MIXED = ["7", "seven", "2.5", None, "-1", "a", "40"]
BULK = [(i, 18 + source.randrange(50), round(source.random() * 100, 2), MIXED[source.randrange(len(MIXED))])
        for i in range(PERSONS)]
BULK_FOLLOWS = sorted({(source.randrange(PERSONS), source.randrange(PERSONS)) for _ in range(6 * PERSONS)}
                      | {(i, i) for i in range(0, PERSONS, 101)})
# (id, property, value) set on bulk persons; None removes the property.
LATER_SETS = [(1, "age", 30.5), (2, "age", "old"), (3, "score", None), (4, "age", None), (5, "score", "nan"),
              (6, "mix", 12), (7, "score", 40), (8, "height", 1.8), (9, "mix", 40), (10, "mix", 2.5)]
# New persons: a property left out is missing; "nan" stands for NaN.
LATER_NODES = {9000: {"age": 30, "score": "nan", "height": 1.7}, 9001: {"age": 30.0, "score": 30},
               9002: {"score": 55.5, "mix": "a"}, 9003: {"age": 99, "score": -0.0, "mix": 40}}
LATER_FOLLOWS = [(9000, 9000), (9000, 9001), (9001, 9000), (9001, 9000), (9002, 9003), (9003, 1), (1, 9003),
                 (2, 9000), (5, 5), (8, 9000), (3, 4), BULK_FOLLOWS[0], BULK_FOLLOWS[7], (0, 0)]


def value(v):
    return float("nan") if v == "nan" else v


def model():
    nodes = {i: {k: v for k, v in (("age", a), ("score", s), ("mix", m)) if v is not None} for i, a, s, m in BULK}
    for i, key, v in LATER_SETS:
        if v is None:
            nodes[i].pop(key, None)
        else:
            nodes[i][key] = value(v)
    nodes.update({i: {k: value(v) for k, v in p.items()} for i, p in LATER_NODES.items()})
    return nodes, BULK_FOLLOWS + LATER_FOLLOWS


NODES, FOLLOWS = model()


def write_later(g):
    for i, key, v in LATER_SETS:
        g.cypher(f"MATCH (p:Person {{id: $id}}) SET p.{key} = $v", params={"id": i, "v": value(v)})
    for i, props in LATER_NODES.items():
        g.cypher("CREATE (p:Person {id: $id}) SET p += $props",
                 params={"id": i, "props": {k: value(v) for k, v in props.items()}})
    g.cypher("UNWIND $es AS e MATCH (a:Person {id: e[0]}), (b:Person {id: e[1]}) CREATE (a)-[:FOLLOWS]->(b)",
             params={"es": [list(e) for e in LATER_FOLLOWS]})


@pytest.fixture(scope="module", params=["memory", "mapped", "disk, reopened", "disk, reopened and written since"])
def g(request, tmp_path_factory):
    """The bulk load and the later writes; on disk the graph is saved and opened again, after
    the later writes or before them."""
    on_disk = request.param.startswith("disk")
    path = str(tmp_path_factory.mktemp("compared_ends") / "graph") if on_disk else None
    g = tovlex.KnowledgeGraph(storage="disk", path=path) if on_disk else tovlex.KnowledgeGraph(storage=request.param)
    g.add_nodes(pd.DataFrame(BULK, columns=["id", "age", "score", "mix"]), "Person", "id")
    g.add_relationships(pd.DataFrame(BULK_FOLLOWS, columns=["src", "dst"]), "FOLLOWS", "Person", "src",
                        "Person", "dst")
    if request.param != "disk, reopened and written since":
        write_later(g)
    if on_disk:
        g.save(path)
        g.close()
        g = tovlex.open(path, storage="disk")
    if request.param == "disk, reopened and written since":
        write_later(g)
    yield g
    if on_disk:
        g.close()


def compared(p, op, q):
    """a.p op b.q as a WHERE passes it: the reference comparison holds (not false, not null)."""
    return lambda a, b: reference_model.compare(op, a.get(p), b.get(q)) is True


def number_below(p, c):
    return lambda a, b: reference_model.compare("<", a.get(p), c) is True


OPS = ["<", "<=", ">", ">=", "=", "<>"]
# (WHERE text, test of the start's and the far end's properties and the start's id).
CASES = (
    [(f"a.age {op} b.age", compared("age", op, "age")) for op in OPS]
    + [(f"a.age {op} b.score", compared("age", op, "score")) for op in OPS]
    + [(f"a.score {op} b.score", compared("score", op, "score")) for op in OPS]
    + [
        ("b.age < a.age", compared("age", ">", "age")),
        ("b.score >= a.age", compared("age", "<=", "score")),
        ("a.mix < b.mix", compared("mix", "<", "mix")),
        ("a.mix = b.mix", compared("mix", "=", "mix")),
        ("a.age <> b.mix", compared("age", "<>", "mix")),
        ("a.age > b.height", compared("age", ">", "height")),
        ("a.height <= b.height", compared("height", "<=", "height")),
        ("a.age < 40 AND a.age > b.age", lambda a, b: number_below("age", 40)(a, b) and compared("age", ">", "age")(a, b)),
        ("b.score > 50.0 AND a.score <= b.score",
         lambda a, b: reference_model.compare(">", b.get("score"), 50.0) is True and compared("score", "<=", "score")(a, b)),
        ("a.age > b.age AND a.score < b.score",
         lambda a, b: compared("age", ">", "age")(a, b) and compared("score", "<", "score")(a, b)),
        ("a.age >= b.age AND a.id < 9", lambda a, b: a["_id"] < 9 and compared("age", ">=", "age")(a, b)),
    ]
)
DIRECTIONS = ["->", "<-", "-"]
PLANS = {"serial": {}, "parallel": {"parallel": True}}


def expected(direction, test):
    """The matches of MATCH (a)-[:FOLLOWS]-(b) in `direction` that pass, one per relationship
    walked (a self loop once in an undirected pattern)."""
    n = 0
    for s, t in FOLLOWS:
        walks = {"->": [(s, t)], "<-": [(t, s)], "-": [(s, t)] if s == t else [(s, t), (t, s)]}[direction]
        n += sum(1 for a, b in walks if test(dict(NODES[a], _id=a), dict(NODES[b], _id=b)))
    return n


def pattern(direction):
    left, right = {"->": ("-", "->"), "<-": ("<-", "-"), "-": ("-", "-")}[direction]
    return f"MATCH (a:Person){left}[:FOLLOWS]{right}(b:Person)"


@pytest.mark.parametrize("direction", DIRECTIONS)
@pytest.mark.parametrize("where,test", CASES, ids=[c[0] for c in CASES])
def test_counted_expansions_comparing_their_ends(g, direction, where, test):
    want = [{"n": expected(direction, test)}]
    query = f"{pattern(direction)} WHERE {where} RETURN count(*) AS n"
    for plan, options in PLANS.items():
        assert g.cypher(query, **options).to_list() == want, plan


@pytest.mark.parametrize("where", ["a.age > b.age", "a.score <= b.age AND b.score > 10.0", "b.age = a.age"])
def test_a_counted_comparison_of_the_ends_is_one_fused_count(where):
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame(BULK[:50], columns=["id", "age", "score", "mix"]), "Person", "id")
    g.add_relationships(pd.DataFrame(BULK_FOLLOWS[:50], columns=["src", "dst"]), "FOLLOWS", "Person", "src",
                        "Person", "dst")
    plan = [r["operation"] for r in g.cypher(f"EXPLAIN {pattern('->')} WHERE {where} RETURN count(*)").to_list()]
    assert any(op.startswith("FusedCountFilteredHop") for op in plan), plan
