"""A save rewrites a column only in form: every value comes back in the kind the live graph held
it in (an integer beside floats stays an integer), in the live graph after the save and in every
later open, on every storage and through every road that saves a disk graph. Random sequences of
writes of integers, floats and texts to one property are checked against a plain model."""

import random

import pytest

import tovlex

from mcp_calls import call_tools

STORAGES = ["memory", "mapped", "disk"]


def read(g):
    rows = g.cypher("MATCH (n:P) RETURN n.id AS id, n.v AS v ORDER BY id").to_list()
    return [(r["id"], r["v"], type(r["v"]).__name__) for r in rows]


def fresh(tmp_path, storage):
    if storage == "disk":
        return tovlex.open(str(tmp_path / "d"), storage="disk")
    return tovlex.KnowledgeGraph(**({"storage": "mapped"} if storage == "mapped" else {}))


def saved_and_reopened(tmp_path, g, storage):
    """Saves g where it lives (a disk graph to its folder) and opens what the save wrote."""
    if storage == "disk":
        g.save()
        return tovlex.load(str(tmp_path / "d"))
    path = str(tmp_path / "g.tvx")
    g.save(path)
    return tovlex.load(path)


# ---- the sequences that showed it ----------------------------------------------------------------

# An integer column that a float joined after a deletion: the save repacks the rows, and the slot
# freed by the deletion holds the float, ahead of the integers.
INTEGERS_THEN_A_FLOAT = [
    "UNWIND range(1, 3) AS i CREATE (:P {id: i, v: i})",
    "MATCH (n:P {id: 1}) DELETE n",
    "CREATE (:P {id: 9, v: 9.5})",
]
INTEGERS_THEN_A_FLOAT_READ = [(2, 2, "int"), (3, 3, "int"), (9, 9.5, "float")]

# A float column that a text widened, then an integer once the text was gone.
A_TEXT_CAME_AND_WENT = [
    "CREATE (:P {id: 1, v: 1.0})",
    "CREATE (:P {id: 2, v: 'text'})",
    "MATCH (n:P {id: 2}) DELETE n",
    "CREATE (:P {id: 3, v: 1})",
]
A_TEXT_CAME_AND_WENT_READ = [(1, 1.0, "float"), (3, 1, "int")]

SEQUENCES = {
    "integers then a float": (INTEGERS_THEN_A_FLOAT, INTEGERS_THEN_A_FLOAT_READ),
    "a text came and went": (A_TEXT_CAME_AND_WENT, A_TEXT_CAME_AND_WENT_READ),
}


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("name", SEQUENCES)
def test_a_save_keeps_each_value_in_its_kind(tmp_path, storage, name):
    queries, want = SEQUENCES[name]
    g = fresh(tmp_path, storage)
    for q in queries:
        g.cypher(q)
    assert read(g) == want
    back = saved_and_reopened(tmp_path, g, storage)
    assert read(g) == want, "the live graph after its save"
    assert read(back) == want
    # The rewritten column meets later writes as the live one did: an integer stays one.
    g.cypher("CREATE (:P {id: 20, v: 4})")
    assert read(g)[-1] == (20, 4, "int")
    if storage == "disk":
        g.close()
        assert read(tovlex.open(str(tmp_path / "d")))[:len(want)] == want


def _enable_disk_mode(tmp_path):
    g = tovlex.KnowledgeGraph()
    for q in INTEGERS_THEN_A_FLOAT:
        g.cypher(q)
    g.enable_disk_mode(str(tmp_path / "d"))
    g.save()
    return read(g)


def _disk_constructor(tmp_path):
    g = tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "d"))
    for q in INTEGERS_THEN_A_FLOAT:
        g.cypher(q)
    g.save(str(tmp_path / "d"))
    return read(g)


def _mcp_save_graph(tmp_path):
    tovlex.open(str(tmp_path / "d"), storage="disk").close()
    calls = [("cypher_query", {"query": q}) for q in INTEGERS_THEN_A_FLOAT]
    calls += [("save_graph", {}),
              ("cypher_query", {"query": "MATCH (n:P) RETURN n.id AS id, n.v AS v ORDER BY id"})]
    answers = call_tools(tmp_path, ["--graph", "d", "--storage", "disk", "--writable"], calls)
    assert not any(failed for _, failed in answers), answers
    assert "9.5" in answers[-1][0] and "2.0" not in answers[-1][0], answers[-1][0]
    return None


DISK_ROADS = {"enable_disk_mode": _enable_disk_mode, "KnowledgeGraph(storage='disk')":
              _disk_constructor, "MCP save_graph": _mcp_save_graph}


@pytest.mark.parametrize("road", DISK_ROADS)
def test_every_road_that_saves_a_disk_graph_keeps_the_integers(tmp_path, road):
    live = DISK_ROADS[road](tmp_path)
    if live is not None:
        assert live == INTEGERS_THEN_A_FLOAT_READ
    for _ in range(2):
        assert read(tovlex.load(str(tmp_path / "d"))) == INTEGERS_THEN_A_FLOAT_READ


# ---- random sequences against a plain model -------------------------------------------------------

VALUES = [0, 1, 2, -3, 0.5, 1.0, 2.0, -2.5, "a", "1"]


class Model:
    """What one property of one node type reads: a column takes the kind of the first value it
    is given; a value of another kind, an integer given to a float column among them, widens it
    to one that keeps every value as it is. Deleting nodes or removing values narrows nothing."""

    def __init__(self):
        self.nodes = {}
        self.kind = None  # None, int, float, str or "mixed"

    def _stored(self, v):
        if v is None:
            return None
        if self.kind is None:
            self.kind = type(v)
        elif self.kind != type(v):
            self.kind = "mixed"
        return v

    def create(self, i, v):
        self.nodes[i] = self._stored(v)

    def set(self, i, v):
        if i in self.nodes:
            self.nodes[i] = self._stored(v)

    def remove(self, i):
        if i in self.nodes:
            self.nodes[i] = None

    def delete(self, i):
        self.nodes.pop(i, None)

    def read(self):
        return [(i, v, type(v).__name__) for i, v in sorted(self.nodes.items())]


def literal(v):
    return repr(v) if isinstance(v, str) else ("%r" % v)


def random_steps(rng, count):
    steps, next_id = [], 1
    for _ in range(count):
        op = rng.choice(["create", "create", "set", "remove", "delete"])
        if op == "create":
            steps.append(("create", next_id, rng.choice(VALUES + [None])))
            next_id += 1
        else:
            steps.append((op, rng.randrange(1, next_id + 1), rng.choice(VALUES)))
    return steps


def query(step):
    op, i, v = step
    if op == "create":
        return f"CREATE (:P {{id: {i}}})" if v is None else f"CREATE (:P {{id: {i}, v: {literal(v)}}})"
    if op == "set":
        return f"MATCH (n:P {{id: {i}}}) SET n.v = {literal(v)}"
    if op == "remove":
        return f"MATCH (n:P {{id: {i}}}) REMOVE n.v"
    return f"MATCH (n:P {{id: {i}}}) DELETE n"


def apply(model, step):
    op, i, v = step
    {"create": lambda: model.create(i, v), "set": lambda: model.set(i, v),
     "remove": lambda: model.remove(i), "delete": lambda: model.delete(i)}[op]()


@pytest.mark.parametrize("storage", STORAGES)
def test_random_writes_read_the_same_live_and_after_a_save(tmp_path, storage):
    rng = random.Random(20270101)
    for n in range(40):
        steps = random_steps(rng, rng.randrange(2, 9))
        where = tmp_path / str(n)
        where.mkdir()
        g, model = fresh(where, storage), Model()
        for step in steps:
            g.cypher(query(step))
            apply(model, step)
        shown = [query(s) for s in steps]
        assert read(g) == model.read(), shown
        back = saved_and_reopened(where, g, storage)
        assert read(g) == model.read(), ("live after the save", shown)
        assert read(back) == model.read(), ("reopened", shown)
        if storage == "disk":
            g.close()
            back = tovlex.open(str(where / "d"))
        # The reopened graph meets later writes as the live one would have.
        more = [s for s in random_steps(rng, 4) if s[0] != "create"]
        more.append(("create", 100, rng.choice(VALUES)))
        for step in more:
            back.cypher(query(step))
            apply(model, step)
        assert read(back) == model.read(), ("written after reopening", shown, [query(s) for s in more])
        if storage == "disk":
            back.close()


VACUUM_CASES = {**{name: queries for name, (queries, _) in SEQUENCES.items()},
                "a float column": []}


@pytest.mark.parametrize("storage", ["memory", "mapped"])
@pytest.mark.parametrize("name", VACUUM_CASES)
def test_a_vacuum_keeps_the_kinds_and_the_rules_of_each_column(tmp_path, storage, name):
    queries = VACUUM_CASES[name]
    g = fresh(tmp_path, storage)
    for q in queries + ["CREATE (:P {id: 50, v: 0.5})", "CREATE (:P {id: 51, v: 0.25})",
                        # The recorded kind turns Int64 here, and the column keeps the integer.
                        "MATCH (n:P {id: 51}) SET n.v = 1", "MATCH (n:P {id: 50}) DELETE n"]:
        g.cypher(q)
    before = read(g)
    g.cypher("CREATE (:P {id: 60, v: 6})")
    later = read(g)[-1]
    g.cypher("MATCH (n:P {id: 60}) DELETE n")
    g.vacuum()
    assert read(g) == before
    g.cypher("CREATE (:P {id: 60, v: 6})")
    assert read(g)[-1] == later
