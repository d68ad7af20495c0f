"""The counted hop comparing its two ends, OPTIONAL MATCH from a filtered start and ORDER BY ...
SKIP ... LIMIT read node properties straight from a type's column cells where the nodes are
plain rows of it. Their answers, against the reference evaluator, on a graph loaded from frames
(so its nodes are column rows) held in memory, in mapped memory, on disk saved and opened again, and on either
after writes that put floats, texts and removals into an integer column, add nodes and
relationships and delete a node: serial and parallel (the graph is large enough that the
parallel roads split their work)."""
import random

import pandas as pd
import pytest

import tovlex

import reference_model
from reference_model import Graph, NodeP, RelP
from test_reference_evaluation import expected_answer, plan_disagreements, prop, random_statements

PLANS = {"default": {}, "parallel": {"parallel": True}}
PERSONS = 5200
COUNT = ("agg", "count", False, None)


def loaded_rows(seed=11):
    """Persons with an integer age (some missing), a float score (some missing) and ids; F
    relationships between them, a few self loops among them."""
    rng = random.Random(seed)
    persons = []
    for i in range(PERSONS):
        age = None if rng.random() < 0.08 else 16 + rng.randrange(40)
        score = None if rng.random() < 0.08 else round(rng.random() * 100, 3)
        persons.append((i, age, score))
    pairs = {(rng.randrange(PERSONS), rng.randrange(PERSONS)) for _ in range(PERSONS * 4)}
    pairs |= {(i, i) for i in range(0, PERSONS, 401)}
    return persons, sorted(pairs)


def model_of(persons, pairs):
    model = Graph()
    for i, age, score in persons:
        model.add_node(["P"], {"id": i, "age": age, "score": score})
    for a, b in pairs:
        model.add_rel("F", a, b, {})
    return model


def engine_of(storage, persons, pairs, path):
    frame = pd.DataFrame({
        "id": [p[0] for p in persons],
        "age": pd.array([p[1] for p in persons], dtype="Int64"),
        "score": [float("nan") if p[2] is None else p[2] for p in persons],
    })
    if storage in ("memory", "mapped"):
        g = tovlex.KnowledgeGraph(storage=storage)
    else:
        g = tovlex.KnowledgeGraph(storage="disk", path=path)
    g.add_nodes(frame, "P", "id")
    g.add_relationships(pd.DataFrame(pairs, columns=["src", "dst"]), "F", "P", "src", "P", "dst")
    if storage in ("memory", "mapped"):
        return g
    g.save(path)
    g.close()
    return tovlex.open(path, storage="disk")


def write_since(g, model):
    """Writes to the loaded graph, mirrored in the model: an integer column given floats, texts
    and removals in some rows, a node deleted, nodes and relationships added."""
    g.cypher("MATCH (p:P) WHERE p.id % 97 = 1 AND p.age IS NOT NULL SET p.age = p.age + 0.5")
    g.cypher("MATCH (p:P) WHERE p.id % 89 = 2 SET p.age = 'old'")
    g.cypher("MATCH (p:P) WHERE p.id % 83 = 3 REMOVE p.age")
    g.cypher("MATCH (p:P) WHERE p.id % 79 = 4 SET p.score = 7")
    g.cypher("MATCH (p:P {id: 10}) DETACH DELETE p")
    g.cypher("UNWIND range(0, 59) AS i CREATE (:P {id: 100000 + i, age: 16 + i % 40, score: i * 1.5})")
    g.cypher("MATCH (a:P), (b:P) WHERE a.id >= 100000 AND b.id IN [1, 2, 3, 100001, a.id] "
             "CREATE (a)-[:F]->(b), (b)-[:F]->(a)")
    by_id = {n["props"]["id"]: nid for nid, n in model.nodes.items()}
    for nid, n in model.nodes.items():
        p, i = n["props"], n["props"]["id"]
        if i % 97 == 1 and "age" in p:
            p["age"] = p["age"] + 0.5
        if i % 89 == 2:
            p["age"] = "old"
        if i % 83 == 3:
            p.pop("age", None)
        if i % 79 == 4:
            p["score"] = 7
    gone = by_id.pop(10)
    del model.nodes[gone]
    model.rels = {rid: r for rid, r in model.rels.items() if gone not in (r["src"], r["dst"])}
    for i in range(60):
        by_id[100000 + i] = model.add_node(["P"], {"id": 100000 + i, "age": 16 + i % 40, "score": i * 1.5})
    for i in range(60):
        a = by_id[100000 + i]
        for other in sorted({1, 2, 3, 100001, 100000 + i}):
            b = by_id[other]
            model.add_rel("F", a, b, {})
            model.add_rel("F", b, a, {})


STORAGES = ["memory", "memory, written since", "mapped", "disk, reopened", "disk, reopened and written since"]


@pytest.fixture(scope="module")
def graphs(tmp_path_factory):
    """Each storage's (engine graph, model with adjacency), made once for the module."""
    persons, pairs = loaded_rows()
    out = {}
    for storage in STORAGES:
        path = str(tmp_path_factory.mktemp("typed_cells") / "g")
        g = engine_of(storage.split(",")[0], persons, pairs, path)
        model = model_of(persons, pairs)
        if "written" in storage:
            write_since(g, model)
        out[storage] = (g, model.with_adjacency())
    yield out
    for g, _ in out.values():
        g.close()


def hop(direction):
    return ("match", [[NodeP("a", ["P"]), RelP(None, ["F"], direction), NodeP("b", ["P"])]], False)


# The counted hop comparing its two ends: each operator, an integer column, a float one, one
# end's integer beside the other's float, a property no node has, and a further condition.
COMPARED = {
    f"{direction} a.{left} {op} b.{right}": [
        hop(direction) + (("cmp", op, prop("a", left), prop("b", right)),), ("return", [(COUNT, "n")], False, None, [], None, None)]
    for direction, op, left, right in [
        ("out", ">", "age", "age"), ("out", "<", "age", "age"), ("out", "=", "age", "age"),
        ("out", "<>", "age", "age"), ("out", ">=", "score", "score"), ("out", "<=", "score", "age"),
        ("in", ">", "age", "score"), ("both", "<", "age", "age"), ("both", "=", "score", "score"),
        ("out", ">", "age", "missing"), ("out", "<>", "missing", "age"),
    ]
}
COMPARED["out a.age > b.age AND b.score < 50"] = [
    hop("out") + (("and", ("cmp", ">", prop("a", "age"), prop("b", "age")),
                   ("cmp", "<", prop("b", "score"), ("lit", 50))),),
    ("return", [(COUNT, "n")], False, None, [], None, None)]
COMPARED["out a.age > b.age AND a.score > 90"] = [
    hop("out") + (("and", ("cmp", ">", prop("a", "age"), prop("b", "age")),
                   ("cmp", ">", prop("a", "score"), ("lit", 90))),),
    ("return", [(COUNT, "n")], False, None, [], None, None)]


def optional_from(bound, far_condition):
    return [
        ("match", [[NodeP("a", ["P"])]], False, ("cmp", "<", prop("a", "id"), ("lit", bound))),
        ("match", [[NodeP("a"), RelP(None, ["F"]), NodeP("b", ["P"])]], True, far_condition),
        ("return", [(("agg", "count", False, ("var", "a")), "persons"),
                    (("agg", "count", False, ("var", "b")), "followed")], False, None, [], None, None)]


OPTIONAL = {
    "b.age = 18": optional_from(4000, ("cmp", "=", prop("b", "age"), ("lit", 18))),
    "b.age = 18, every start": optional_from(10 ** 6, ("cmp", "=", prop("b", "age"), ("lit", 18))),
    "b.score > 99.0": optional_from(4000, ("cmp", ">", prop("b", "score"), ("lit", 99.0))),
    "b.age > a.age": optional_from(4000, ("cmp", ">", prop("b", "age"), prop("a", "age"))),
    "b.missing = 1": optional_from(4000, ("cmp", "=", prop("b", "missing"), ("lit", 1))),
    "b.age IS NULL": optional_from(4000, ("isnull", prop("b", "age"))),
}


def paged(key, desc, skip, limit=5):
    return [("match", [[NodeP("p", ["P"])]], False, None),
            ("return", [(prop("p", "id"), "id"), (prop("p", key), "k")], False, None,
             [(prop("p", key), desc), (prop("p", "id"), False)], skip, limit)]


PAGED = {
    f"ORDER BY p.{key}{' DESC' if desc else ''}, p.id SKIP {skip}": paged(key, desc, skip)
    for key, desc, skip in [("score", False, 1000), ("score", True, 1000), ("score", False, PERSONS - 200),
                            ("score", True, 100), ("age", False, 1000), ("age", True, 3000),
                            ("age", False, PERSONS - 100), ("missing", False, 1000)]
}

CASES = {**{f"compared: {k}": v for k, v in COMPARED.items()},
         **{f"optional: {k}": v for k, v in OPTIONAL.items()},
         **{f"paged: {k}": v for k, v in PAGED.items()}}


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("name", sorted(CASES))
def test_typed_cell_roads_agree_with_the_reference(graphs, storage, name):
    g, model = graphs[storage]
    clauses = CASES[name]
    expected = expected_answer(model, clauses)
    assert not isinstance(expected, reference_model.EvalError), expected
    text = random_statements.render(clauses)
    problems = plan_disagreements(g, text, expected, PLANS)
    assert not problems, f"{text}\n" + "\n".join(problems)
