"""MATCH keyed on `name` or `title` by a value of each incoming row.

`n.name` reads the stored name, or the title of a node that holds none; an index on `name` lists
the stored values only. When many rows come in, MATCH joins them through the index on `name` and
the nodes without a name, or through a transient table of the label's values; either way each
row must find what a read of the label finds for that row alone (one incoming row is matched
by reading the label).
"""

import pandas as pd
import pytest

import tovlex

STORAGES = ["memory", "mapped", "disk"]

SETUP = ("CREATE (:P {name: 'a', k: 1}), (:P {title: 'b', k: 2}), (:P {k: 3}), (:P), "
         "(:P {title: 'c', name: 'd', k: 5}), (:P {name: 'e', k: 6}), (:P {title: 'e', k: 7}), "
         "(:P {name: 'e', k: 8}), (:P {name: 1, k: 9}), (:Q {name: 'a', k: 10})")

VALUES = ["a", "b", "c", "d", "e", "P_3", 1, 1.0, "1", "zz", None]

# Enough rows for the clause to join them through a table rather than read the label per row.
REPEAT = 8

SHAPES = {
    "name": "UNWIND $rows AS r MATCH (p:P {name: r.v}) RETURN r.v AS v, p.k AS k",
    "title": "UNWIND $rows AS r MATCH (p:P {title: r.v}) RETURN r.v AS v, p.k AS k",
    "where_name": "UNWIND $rows AS r MATCH (p:P) WHERE p.name = r.v RETURN r.v AS v, p.k AS k",
    "variable": "UNWIND $vs AS x MATCH (p:P {name: x}) RETURN x AS v, p.k AS k",
    # An ordinary property, keyed by an entry of a map the row holds.
    "ordinary": "UNWIND $rows AS r MATCH (p:P {k: r.v}) RETURN r.v AS v, p.k AS k",
    # Writes of the same statement before the MATCH: a node gains a name, one loses its name,
    # a new node holds a title only.
    "after_writes": (
        "MATCH (q:P {k: 2}) SET q.name = 'd' "
        "WITH count(*) AS c MATCH (q:P {k: 6}) REMOVE q.name "
        "WITH count(*) AS c CREATE (:P {title: 'a', k: 11}) "
        "WITH count(*) AS c UNWIND $rows AS r MATCH (p:P {name: r.v}) RETURN r.v AS v, p.k AS k"),
}


def new_graph(storage, tmp_path, tag):
    if storage == "memory":
        g = tovlex.KnowledgeGraph()
    else:
        g = tovlex.KnowledgeGraph(storage=storage, path=str(tmp_path / tag))
    g.cypher(SETUP)
    return g


def run(g, shape, values, **kw):
    params = {"rows": [{"v": v} for v in values], "vs": values}
    return g.cypher(SHAPES[shape], params=params, **kw).to_list()


def one_row_at_a_time(storage, tmp_path, shape, values):
    # The plain reading: each value alone; a shape that writes gets a fresh graph for each.
    out = []
    g = new_graph(storage, tmp_path, "one")
    for i, v in enumerate(values):
        if shape == "after_writes" and i > 0:
            g = new_graph(storage, tmp_path, f"one{i}")
        out += run(g, shape, [v])
    return out


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("shape", sorted(SHAPES))
@pytest.mark.parametrize("indexed", [False, True], ids=["plain", "indexed"])
def test_many_rows_find_what_each_row_finds_alone(shape, indexed, storage, tmp_path):
    values = VALUES * REPEAT
    g = new_graph(storage, tmp_path, "many")
    if indexed:
        g.cypher("CREATE INDEX FOR (p:P) ON (p.name)")
    got = run(g, shape, values)
    assert got == one_row_at_a_time(storage, tmp_path, shape, VALUES) * REPEAT


# Worked out by hand: `name` reads the stored name, else the title; `title` reads the title.
EXPECTED = {
    "name": {"a": [1], "b": [2], "c": [], "d": [5], "e": [6, 7, 8], "P_3": [None], 1: [9],
             1.0: [9], "1": [], "zz": [], None: []},
    "title": {"a": [1], "b": [2], "c": [5], "d": [], "e": [6, 7, 8], "P_3": [None], 1: [9],
              1.0: [9], "1": [], "zz": [], None: []},
    # k 2 is named 'd'; k 6 lost its name and with it its title; k 11 reads its title 'a'.
    "after_writes": {"a": [1, 11], "b": [], "c": [], "d": [2, 5], "e": [7, 8], "P_3": [None],
                     1: [9], 1.0: [9], "1": [], "zz": [], None: []},
}


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("shape", sorted(EXPECTED))
def test_many_rows_answers(shape, storage, tmp_path):
    g = new_graph(storage, tmp_path, "g")
    g.cypher("CREATE INDEX FOR (p:P) ON (p.name)")
    got = run(g, shape, VALUES * REPEAT)
    want = [{"v": v, "k": k} for v in VALUES for k in EXPECTED[shape][v]] * REPEAT
    assert sorted(got, key=repr) == sorted(want, key=repr)


def test_title_column_of_a_load_answers_by_name_and_by_its_own_name():
    # A type loaded with a title column of its own holds no `name`: its titles answer both.
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"uid": [1, 2, 3], "label_text": ["ann", "bob", "ann"]}), "P", "uid",
                "label_text")
    rows = [{"v": v} for v in ["ann", "bob", "cy"] * 30]
    for key in ("name", "label_text", "title"):
        got = g.cypher(f"UNWIND $rows AS r MATCH (p:P {{{key}: r.v}}) RETURN p.uid AS u",
                       params={"rows": rows}).to_list()
        assert [r["u"] for r in got] == [1, 3, 2] * 30, key
    g.cypher("CREATE INDEX FOR (p:P) ON (p.name)")
    got = g.cypher("UNWIND $rows AS r MATCH (p:P {name: r.v}) RETURN p.uid AS u",
                   params={"rows": rows}).to_list()
    assert [r["u"] for r in got] == [1, 3, 2] * 30


def test_secondary_label_members_are_found_through_the_indexed_name():
    # Nodes of another type that carry the label are outside the type's index on `name`.
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {name: 'a', k: 1})")
    g.cypher("CREATE (:R:P {name: 'a', k: 2})")
    g.cypher("CREATE INDEX FOR (p:P) ON (p.name)")
    rows = [{"v": "a"}] * 70
    got = g.cypher("UNWIND $rows AS r MATCH (p:P {name: r.v}) RETURN p.k AS k",
                   params={"rows": rows}).to_list()
    alone = g.cypher("MATCH (p:P {name: 'a'}) RETURN p.k AS k").to_list()
    assert sorted(r["k"] for r in alone) == [1, 2]
    assert got == alone * 70
