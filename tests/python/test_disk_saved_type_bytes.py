"""Typed chains on a disk graph whose save wrote one type byte per adjacency entry beside its
sections: the reopened graph, a generation without those bytes (as an older build wrote it), one
whose bytes are damaged, the graph after relationships were written and removed since its save,
after a compaction, and after each kind of save (a whole write, a save that only adds, a save of
nothing new) answer as the memory graph built from the same statements and as the reference
evaluator; and every save leaves the bytes beside the sections it writes whole."""
import os
import random

import pytest

import tovlex

import random_statements
import reference_model
from reference_model import NodeP, RelP
from test_reference_evaluation import COUNT, disagreement, engine_rows, prop, ret, small_graph

CITIES, INTERESTS, PERSONS = 4, 5, 40


def data(seed=7):
    """(nodes, relationships) of a small social graph: persons living in cities, following each
    other, with interests, and KNOWS relationships mixed into the same lists."""
    rnd = random.Random(seed)
    nodes = [("City", {"id": i, "name": f"c{i % 3}"}) for i in range(CITIES)]
    nodes += [("Interest", {"id": i, "name": f"t{i}"}) for i in range(INTERESTS)]
    first = len(nodes)
    nodes += [("Person", {"id": i}) for i in range(PERSONS)]
    rels = set()
    for i in range(PERSONS):
        p = first + i
        rels.add((p, "LIVES_IN", rnd.randrange(CITIES)))
        for _ in range(2):
            rels.add((p, "FOLLOWS", first + rnd.randrange(PERSONS)))
            rels.add((p, "HAS_INTEREST", CITIES + rnd.randrange(INTERESTS)))
            rels.add((p, "KNOWS", first + rnd.randrange(PERSONS)))
    return nodes, sorted(rels)


def chain(*parts):
    return ("match", [list(parts)], False, None)


def person(var, pid=None):
    return NodeP(var, ["Person"], [] if pid is None else [("id", ("lit", pid))])


STATEMENTS = {
    "interests of a city's persons": [
        chain(NodeP("c", ["City"], [("id", ("lit", 2))]), RelP(None, ["LIVES_IN"], "in"), person("p"),
              RelP(None, ["HAS_INTEREST"]), NodeP("t", ["Interest"])),
        ret((("agg", "count", True, ("var", "t")), "n"))],
    "a chain from filtered starts": [
        ("match", [[person("a"), RelP(None, ["FOLLOWS"]), person("b"), RelP(None, ["LIVES_IN"]),
                    NodeP("c", ["City"])]], False, ("cmp", "<", prop("a", "id"), ("lit", 15))),
        ret((COUNT, "n"))],
    "a person's followed persons' interests": [
        chain(person("p", 3), RelP(None, ["FOLLOWS"]), person("f"), RelP(None, ["HAS_INTEREST"]),
              NodeP("t", ["Interest"])),
        ret((prop("t", "name"), "t"), (COUNT, "n"))],
    "persons per city name": [
        chain(person("p"), RelP(None, ["LIVES_IN"]), NodeP("c", ["City"])),
        ret((prop("c", "name"), "city"), (COUNT, "n"))],
    "into an interest and out to a city": [
        chain(NodeP("t", ["Interest"]), RelP(None, ["HAS_INTEREST"], "in"), person("p"),
              RelP(None, ["LIVES_IN"]), NodeP("c", ["City"])),
        ret((prop("t", "id"), "t"), (prop("c", "id"), "c"), (COUNT, "n"))],
    "followers both ways": [
        chain(person("a", 5), RelP(None, ["FOLLOWS"], "both"), person("b")),
        ret((prop("b", "id"), "b"))],
}


def check(g, model, label):
    problems = []
    for name, clauses in STATEMENTS.items():
        expected = reference_model.run(model, clauses, {})
        got = engine_rows(g, random_statements.render(clauses), {}, {})
        why = disagreement(expected, got)
        if why:
            problems.append(f"{label}, {name}: {why}")
    assert not problems, "\n".join(problems)


def build(nodes, rels, **kw):
    text, model = small_graph(nodes, [(a, t, b, {}) for a, t, b in rels])
    g = tovlex.KnowledgeGraph(**kw)
    g.cypher(text)
    return g, model


def generation(path):
    with open(os.path.join(path, "CURRENT")) as f:
        return os.path.join(path, "generations", f.read().strip())


def type_bytes(path):
    return os.path.join(generation(path), "seg_000", "entry_types.bin")


@pytest.fixture
def saved(tmp_path):
    nodes, rels = data()
    path = str(tmp_path / "g")
    g, model = build(nodes, rels, storage="disk", path=path)
    g.save(path)
    g.close()
    memory, _ = build(nodes, rels)
    check(memory, model, "memory")
    return path, nodes, rels, model


def strip(path):
    os.remove(type_bytes(path))


def cut(path):
    file = type_bytes(path)
    size = os.path.getsize(file)
    os.truncate(file, size // 2)


def flip(path):
    file = type_bytes(path)
    with open(file, "r+b") as f:
        f.seek(-3, os.SEEK_END)
        b = f.read(1)
        f.seek(-3, os.SEEK_END)
        f.write(bytes([b[0] ^ 1]))


@pytest.mark.parametrize("damage", [None, strip, cut, flip], ids=["bytes", "older", "cut", "flipped"])
def test_a_reopened_graph_answers_with_or_without_its_saved_type_bytes(saved, damage):
    path, _, _, model = saved
    assert os.path.getsize(type_bytes(path)) > 0
    if damage:
        damage(path)
    for _ in range(2):  # the walks of a graph without the bytes make them in memory meanwhile
        g = tovlex.open(path, storage="disk")
        check(g, model, "reopened")
        check(g, model, "reopened, again")
        g.close()


# (type, person id, label of the target, its id): added after the save.
ADDED = [("FOLLOWS", 12, "Person", 2), ("HAS_INTEREST", 1, "Interest", 0), ("LIVES_IN", 39, "City", 0),
         ("KNOWS", 2, "Person", 2)]
OFFSET = {"City": 0, "Interest": CITIES, "Person": CITIES + INTERESTS}


def write_since(g, rels):
    """Writes after the save: a few relationships added, every KNOWS and some FOLLOWS removed;
    the relationships afterwards."""
    for t, a, label, b in ADDED:
        g.cypher(f"MATCH (a:Person {{id: {a}}}), (b:{label} {{id: {b}}}) CREATE (a)-[:{t}]->(b)")
    g.cypher("MATCH ()-[r:KNOWS]->() DELETE r")
    g.cypher("MATCH (a:Person)-[r:FOLLOWS]->() WHERE a.id < 10 DELETE r")
    first = OFFSET["Person"]
    out = [r for r in rels if r[1] != "KNOWS" and not (r[1] == "FOLLOWS" and r[0] - first < 10)]
    out += [(first + a, t, OFFSET[label] + b) for t, a, label, b in ADDED if t != "KNOWS"]
    return out


def test_writes_since_the_save_a_compaction_and_the_saves_after_answer_alike(saved):
    path, nodes, rels, _ = saved
    g = tovlex.open(path, storage="disk")
    after = write_since(g, rels)
    memory, model = build(nodes, after)
    check(memory, model, "memory")
    check(g, model, "written since the save")
    g.save(path)
    assert os.path.getsize(type_bytes(path)) > 0
    g.close()
    g = tovlex.open(path, storage="disk")
    check(g, model, "saved after the writes")
    g.compact()
    check(g, model, "compacted")
    g.save(path)
    assert os.path.getsize(type_bytes(path)) > 0
    g.close()
    g = tovlex.open(path, storage="disk")
    check(g, model, "saved after the compaction")
    g.close()


def test_a_save_that_only_adds_and_a_save_of_nothing_new_keep_the_bytes(saved):
    path, nodes, rels, model = saved
    g = tovlex.open(path, storage="disk")
    g.save(path)  # nothing new: every file of the generation is shared
    g.close()
    assert os.path.getsize(type_bytes(path)) > 0
    g = tovlex.open(path, storage="disk")
    check(g, model, "saved with nothing new")
    first = OFFSET["Person"]
    g.cypher("MATCH (a:Person {id: 0}), (c:City {id: 1}) CREATE (a)-[:LIVES_IN]->(c)")
    g.cypher("MATCH (a:Person {id: 4}), (b:Person {id: 6}) CREATE (a)-[:FOLLOWS]->(b)")
    g.save(path)
    g.close()
    assert os.path.getsize(type_bytes(path)) > 0
    grown = rels + [(first, "LIVES_IN", 1), (first + 4, "FOLLOWS", first + 6)]
    memory, model = build(nodes, grown)
    check(memory, model, "memory")
    g = tovlex.open(path, storage="disk")
    check(g, model, "saved with additions only")
    g.close()


def test_a_graph_of_more_types_than_a_byte_names_answers_alike(tmp_path):
    nodes = [("N", {"id": i}) for i in range(6)]
    rels = [(i % 6, f"T{i}", (i * 7 + 1) % 6) for i in range(300)]
    path = str(tmp_path / "g")
    g, model = build(nodes, rels, storage="disk", path=path)
    g.save(path)
    g.close()
    assert not os.path.exists(type_bytes(path))
    g = tovlex.open(path, storage="disk")
    for t in ("T0", "T254", "T299"):
        clauses = [chain(NodeP("a", ["N"]), RelP(None, [t]), NodeP("b", ["N"])),
                   ret((prop("a", "id"), "a"), (prop("b", "id"), "b"))]
        expected = reference_model.run(model, clauses, {})
        got = engine_rows(g, random_statements.render(clauses), {}, {})
        assert disagreement(expected, got) is None, t
    g.close()
