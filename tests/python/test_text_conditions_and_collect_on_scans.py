"""Text conditions on a node scan and collect per group, against a plain evaluation in Python.

The graph is loaded from a data frame, as the users load large graphs, so that its text
properties sit in string columns and the scan decides the conditions on the columns' cells; it
is large enough (24,000 nodes) that `parallel=True` cuts the scan and the grouping into chunks.
Every storage is asked: memory, mapped, a disk graph opened again, and a memory graph and a disk
graph written to after the load or the save (names changed and removed, nodes added after the
loaded rows).

`p.name` reads the title where a node has no name of its own: the caption of the loaded nodes,
and for the nodes created since the save their generated title.
"""
import pandas as pd
import pytest

import tovlex

N = 24000


def name_of(i):
    if i % 97 == 0:
        return None
    if i % 13 == 0:
        return f"é{i}"
    if i % 17 == 0:
        return f"Ünï{i}"
    if i % 11 == 0:
        return f"P{i}"
    if i % 1009 == 0:
        return f'["p{i}"]'
    return f"p{i}"


def mixed_of(i):
    if i % 5 == 0:
        return None
    return i % 50 if i % 2 == 0 else f"{chr(97 + i % 26)}{i % 50}"


def rows():
    out = []
    for i in range(N):
        out.append({"id": i, "name": name_of(i), "t": None if i % 7 == 0 else f"x{i % 100}",
                    "mixed": mixed_of(i), "age": 18 + i % 23, "rank": None if i % 9 == 0 else i % 1000})
    return out


def fill(g):
    frame = pd.DataFrame(rows(), columns=["id", "name", "t", "age", "rank"])
    frame["rank"] = frame["rank"].astype("Int64")
    frame["caption"] = [f"c{i}" for i in range(N)]
    g.add_nodes(frame, "Person", "id", node_title_field="caption")
    # A property of two kinds: an integer on some nodes, a text on others.
    g.cypher("MATCH (p:Person) WHERE p.id % 5 <> 0 AND p.id % 2 = 0 SET p.mixed = p.id % 50")
    g.cypher("MATCH (p:Person) WHERE p.id % 5 <> 0 AND p.id % 2 = 1 "
             "SET p.mixed = substring('abcdefghijklmnopqrstuvwxyz', p.id % 26, 1) + toString(p.id % 50)")


# What the writes since the save do to the model: (cypher, change of the model's rows).
WRITES = [
    "MATCH (p:Person) WHERE p.id % 1000 = 1 SET p.name = 'zz' + toString(p.id), p.t = 'x5'",
    "MATCH (p:Person) WHERE p.id % 1000 = 2 REMOVE p.name, p.t",
    "UNWIND range(24000, 24099) AS i CREATE (:Person {id: i, name: 'p' + toString(i), t: 'x' + toString(i % 100), "
    "mixed: CASE WHEN i % 2 = 0 THEN i % 50 ELSE 'q' + toString(i) END, age: 18 + i % 23})",
]


def written_model():
    model = rows()
    for r in model:
        if r["id"] % 1000 == 1:
            r["name"], r["t"] = f"zz{r['id']}", "x5"
        elif r["id"] % 1000 == 2:
            r["name"], r["t"] = None, None
    for i in range(24000, 24100):
        model.append({"id": i, "name": f"p{i}", "t": f"x{i % 100}",
                      "mixed": i % 50 if i % 2 == 0 else f"q{i}", "age": 18 + i % 23, "rank": None})
    return model


STORAGES = ["memory", "memory written to", "mapped", "disk reopened", "disk written since save"]


@pytest.fixture(scope="module", params=STORAGES)
def graph(request, tmp_path_factory):
    how = request.param
    if how in ("memory", "mapped", "memory written to"):
        g = tovlex.KnowledgeGraph(storage=how.split()[0])
        fill(g)
        if how == "memory written to":
            # texts changed in place in their columns, and rows added after them
            for text in WRITES:
                g.cypher(text)
            yield g, written_model()
            return
        yield g, rows()
        return
    path = str(tmp_path_factory.mktemp("disk") / "g")
    g = tovlex.KnowledgeGraph(storage="disk", path=path)
    fill(g)
    g.save(path)
    g.close()
    g = tovlex.open(path, storage="disk")
    model = rows()
    if how == "disk written since save":
        for text in WRITES:
            g.cypher(text)
        model = written_model()
    yield g, model
    g.close()


def field(r, prop):
    if prop == "name":
        return r["name"] if r["name"] is not None else f"c{r['id']}"
    return r.get(prop)


def text_equal(a, b):
    return a == b or a == f'["{b}"]' or b == f'["{a}"]'


def holds(v, op, rhs):
    if v is None:
        return False
    if op in ("STARTS WITH", "ENDS WITH", "CONTAINS"):
        if not isinstance(v, str):
            return False
        return {"STARTS WITH": v.startswith, "ENDS WITH": v.endswith, "CONTAINS": v.__contains__}[op](rhs)
    if op == "=":
        return isinstance(v, str) and text_equal(v, rhs)
    if op == "<>":
        return not (isinstance(v, str) and text_equal(v, rhs))
    if not isinstance(v, str):
        return False
    return {"<": v < rhs, "<=": v <= rhs, ">": v > rhs, ">=": v >= rhs}[op]


CONDITIONS = [
    ("name", "STARTS WITH", ""),
    ("name", "STARTS WITH", "p12"),
    ("name", "STARTS WITH", "p1234"),        # equal to one whole text, a prefix of others
    ("name", "STARTS WITH", "p123456789"),   # longer than every text
    ("name", "STARTS WITH", "é"),
    ("name", "STARTS WITH", "Ünï1"),
    ("name", "STARTS WITH", "P1"),           # case
    ("name", "STARTS WITH", "zz"),           # only the names written since the save
    ("name", "STARTS WITH", "c1"),           # the titles of the nodes without a name
    ("name", "ENDS WITH", "99"),
    ("name", "CONTAINS", "23"),
    ("name", "CONTAINS", "ï"),
    ("name", "=", "p77"),
    ("name", "=", "p2018"),                  # stored as its one-element list form
    ("name", "=", '["p78"]'),
    ("name", "<>", "p77"),
    ("name", "<", "p2"),
    ("name", ">=", "é"),
    ("name", ">", "P9"),
    ("t", "STARTS WITH", "x1"),
    ("t", "=", "x5"),
    ("t", "<", "x3"),
    ("t", "CONTAINS", "0"),
    ("t", "<>", "x5"),
    ("mixed", "STARTS WITH", "a"),           # a text on some nodes, an integer on others
    ("mixed", "=", "b1"),
    ("mixed", "<", "c"),
    ("missing", "STARTS WITH", "a"),
    ("missing", "<>", "a"),
]


def literal(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


@pytest.mark.parametrize("parallel", [False, True])
@pytest.mark.parametrize("prop,op,rhs", CONDITIONS)
def test_text_condition_on_a_scan(graph, prop, op, rhs, parallel):
    g, model = graph
    kept = [r["id"] for r in model if holds(field(r, prop), op, rhs)]
    where = f"p.{prop} {op} {literal(rhs)}"
    got = g.cypher(f"MATCH (p:Person) WHERE {where} RETURN count(*) AS n", parallel=parallel).to_list()
    assert got == [{"n": len(kept)}], where
    got = g.cypher(f"MATCH (p:Person) WHERE {where} RETURN p.id AS id ORDER BY id",
                   parallel=parallel).to_list()
    assert [r["id"] for r in got] == sorted(kept), where


@pytest.mark.parametrize("parallel", [False, True])
@pytest.mark.parametrize("prefix", ["p12", "é1", "", "nothing"])
def test_parameter_prefix_with_a_number_condition(graph, prefix, parallel):
    g, model = graph
    kept = [r["id"] for r in model
            if holds(field(r, "name"), "STARTS WITH", prefix) and r["age"] < 30]
    got = g.cypher("MATCH (p:Person) WHERE p.name STARTS WITH $prefix AND p.age < 30 "
                   "RETURN count(*) AS n, sum(p.id) AS s", params={"prefix": prefix},
                   parallel=parallel).to_list()
    assert got == [{"n": len(kept), "s": sum(kept)}]


def grouped(model, key, value, distinct=False, where=None):
    """Each group's collected values, in node order, nulls left out."""
    groups = {}
    for r in model:
        if where is not None and not where(r):
            continue
        items = groups.setdefault(key(r), [])
        v = value(r)
        if v is None or (distinct and v in items):
            continue
        items.append(v)
    return groups


COLLECTS = [
    # (statement, group key, collected value, distinct)
    ("MATCH (p:Person) WITH p.age AS a, collect(p.id) AS xs RETURN a, xs, size(xs) AS n",
     lambda r: r["age"], lambda r: r["id"], False),
    ("MATCH (p:Person) WITH p.age AS a, collect(p.t) AS xs RETURN a, xs, size(xs) AS n",
     lambda r: r["age"], lambda r: r["t"], False),
    ("MATCH (p:Person) WITH p.age AS a, collect(p.mixed) AS xs RETURN a, xs, size(xs) AS n",
     lambda r: r["age"], lambda r: r["mixed"], False),
    ("MATCH (p:Person) WITH p.age AS a, collect(DISTINCT p.t) AS xs RETURN a, xs, size(xs) AS n",
     lambda r: r["age"], lambda r: r["t"], True),
    # groups whose values are all null collect an empty list
    ("MATCH (p:Person) WITH p.id % 7 AS a, collect(p.t) AS xs RETURN a, xs, size(xs) AS n",
     lambda r: r["id"] % 7, lambda r: r["t"], False),
    ("MATCH (p:Person) WITH p.id % 5 AS a, collect(p.mixed) AS xs RETURN a, xs, size(xs) AS n",
     lambda r: r["id"] % 5, lambda r: r["mixed"], False),
    # number columns: an integer column with nulls, grouped by an expression of another column
    ("MATCH (p:Person) WITH p.age % 4 AS a, collect(p.rank) AS xs RETURN a, xs, size(xs) AS n",
     lambda r: r["age"] % 4, lambda r: r["rank"], False),
    ("MATCH (p:Person) WITH p.rank AS a, collect(p.id) AS xs RETURN a, xs, size(xs) AS n",
     lambda r: r["rank"], lambda r: r["id"], False),
    # one group of every node
    ("MATCH (p:Person) WITH collect(p.id) AS xs RETURN 0 AS a, xs, size(xs) AS n",
     lambda r: 0, lambda r: r["id"], False),
    ("MATCH (p:Person) WITH collect(p.rank) AS xs, count(*) AS c RETURN c AS a, xs, size(xs) AS n",
     None, lambda r: r["rank"], False),
]


FILTERED_COLLECTS = [
    # (statement, kept rows)
    ("MATCH (p:Person) WHERE p.age < 25 WITH p.age AS a, collect(p.id) AS xs RETURN a, xs, size(xs) AS n",
     lambda r: r["age"] < 25),
    ("MATCH (p:Person) WHERE p.rank >= 500 AND p.age <> 30 WITH p.age AS a, collect(p.id) AS xs "
     "RETURN a, xs, size(xs) AS n", lambda r: r["rank"] is not None and r["rank"] >= 500 and r["age"] != 30),
]


@pytest.mark.parametrize("parallel", [False, True])
@pytest.mark.parametrize("case", range(len(COLLECTS)))
def test_collect_per_group_keeps_node_order(graph, case, parallel):
    g, model = graph
    text, key, value, distinct = COLLECTS[case]
    if key is None:
        key = lambda r: len(model)  # noqa: E731 - grouped under the count of every node
    want = grouped(model, key, value, distinct)
    # A typed scan that reads no id first, whose notes on the rows the collect may then use.
    g.cypher("MATCH (p:Person) WHERE p.age < 99 RETURN p.age AS a, count(*) AS n", parallel=parallel)
    got = g.cypher(text, parallel=parallel).to_list()
    assert {r["a"]: r["xs"] for r in got} == want
    assert all(r["n"] == len(r["xs"]) for r in got)


@pytest.mark.parametrize("parallel", [False, True])
@pytest.mark.parametrize("case", range(len(FILTERED_COLLECTS)))
def test_collect_per_group_after_a_filter(graph, case, parallel):
    g, model = graph
    text, where = FILTERED_COLLECTS[case]
    want = grouped(model, lambda r: r["age"], lambda r: r["id"], where=where)
    got = g.cypher(text, parallel=parallel).to_list()
    assert {r["a"]: r["xs"] for r in got} == want
    assert all(r["n"] == len(r["xs"]) for r in got)


def small_graph(how, tmp_path):
    """4,000 Person nodes loaded from a frame, and one node of another type that carries the label:
    the typed scan meets it in its last block and leaves the statement to the per-node path."""
    frame = pd.DataFrame({"id": range(4000), "age": [18 + i % 23 for i in range(4000)],
                          "score": [i / 4 for i in range(4000)]})
    if how == "disk reopened":
        path = str(tmp_path / "g")
        g = tovlex.KnowledgeGraph(storage="disk", path=path)
        g.add_nodes(frame, "Person", "id")
        g.save(path)
        g.close()
        g = tovlex.open(path, storage="disk")
    else:
        g = tovlex.KnowledgeGraph(storage=how)
        g.add_nodes(frame, "Person", "id")
    g.cypher("CREATE (:Other:Person {id: 9999, age: 18, score: 0.5})")
    return g


BUDGETED_COLLECTS = [
    "MATCH (p:Person) RETURN p.age AS a, collect(p.score) AS xs ORDER BY a",
    "MATCH (p:Person) RETURN p.age AS a, collect(p.id) AS xs ORDER BY a",
    "MATCH (p:Person) RETURN collect(p.id) AS xs",
]


@pytest.mark.parametrize("parallel", [False, True])
@pytest.mark.parametrize("how", ["memory", "mapped", "disk reopened"])
def test_collect_within_a_budget_that_covers_its_items_once(how, parallel, tmp_path):
    # The items of a typed scan that gives way are not charged a second time by the per-node
    # path: a budget of exactly the items collected is enough.
    g = small_graph(how, tmp_path)
    try:
        for text in BUDGETED_COLLECTS:
            want = g.cypher(text, parallel=parallel).to_list()
            items = sum(len(r["xs"]) for r in want)
            assert items == 4001
            assert g.cypher(text, parallel=parallel, max_work_units=items).to_list() == want, text
            with pytest.raises(tovlex.CypherExecutionError, match="max_work_units budget of 4000"):
                g.cypher(text, parallel=parallel, max_work_units=items - 1)
    finally:
        g.close()


# A saved graph opened again and written to: (storage, name of the saved graph, how it is opened).
OPENED = [
    ("memory", "g.tvx", lambda p: tovlex.open(p)),
    ("mapped", "g.tvx", lambda p: tovlex.open(p, storage="mapped")),
    ("disk", "g", lambda p: tovlex.open(p, storage="disk")),
]

# Reads of the ids: (statement, answer from the model's ids in node order).
ID_READS = [
    ("MATCH (p:Person) RETURN p.age AS a, collect(p.id) AS xs ORDER BY a",
     lambda m: [{"a": a, "xs": xs} for a, xs in sorted(grouped(m, lambda r: r["age"], lambda r: r["id"]).items())]),
    ("MATCH (p:Person) RETURN collect(p.id) AS xs", lambda m: [{"xs": [r["id"] for r in m]}]),
    ("MATCH (p:Person) RETURN p.id AS i ORDER BY i DESC LIMIT 5",
     lambda m: [{"i": i} for i in sorted((r["id"] for r in m), reverse=True)[:5]]),
    ("MATCH (p:Person) RETURN p.id AS i ORDER BY i LIMIT 5", lambda m: [{"i": i} for i in sorted(r["id"] for r in m)[:5]]),
]


@pytest.mark.parametrize("parallel", [False, True])
@pytest.mark.parametrize("opened", range(len(OPENED)))
def test_ids_of_a_graph_written_to_since_it_was_opened(opened, parallel, tmp_path):
    # Cells cleared over the saved ones and nodes added after them: the ids read from the
    # store's columns are those each node reads.
    how, name, opener = OPENED[opened]
    path = str(tmp_path / name)
    frame = pd.DataFrame({"id": range(0, 12000, 3), "age": [18 + i % 23 for i in range(4000)],
                          "score": [i / 4 for i in range(4000)]})
    g = tovlex.KnowledgeGraph(storage="disk", path=path) if how == "disk" else tovlex.KnowledgeGraph()
    g.add_nodes(frame, "Person", "id")
    g.save(path)
    g.close()
    g = opener(path)
    try:
        g.cypher("MATCH (p:Person) WHERE p.id % 7 = 0 REMOVE p.score")
        g.cypher("MATCH (p:Person) WHERE p.id % 11 = 0 SET p.score = null")
        g.cypher("UNWIND range(1, 40) AS i CREATE (:Person {id: 20000 - i, age: 18 + i % 23, score: 1.0})")
        model = [{"id": 3 * i, "age": 18 + i % 23} for i in range(4000)]
        model += [{"id": 20000 - i, "age": 18 + i % 23} for i in range(1, 41)]
        for text, want in ID_READS:
            assert g.cypher(text, parallel=parallel).to_list() == want(model), text
    finally:
        g.close()
