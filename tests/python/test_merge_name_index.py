"""MERGE keyed on `name` through the type's index on `name`.

`n.name` reads the stored `name`, or the title of a node that holds none; the index lists the
stored values only. A MERGE through the index must find what a read of the label finds: the
nodes named so, the nodes titled so without a name, the first of them in the label's order, also
after SET items of the same statement that give or take names and titles.
"""

import pandas as pd
import pytest

import tovlex

STORAGES = ["memory", "mapped", "disk"]

# (setup statements, MERGE statement); every MERGE returns what it bound.
CASES = {
    "named_and_new": (["CREATE (:P {name: 'a', k: 1})"],
                      "UNWIND ['a', 'b', 'b', 'a'] AS x MERGE (p:P {name: x}) RETURN p.k AS k, p.title AS t"),
    "title_without_name": (["CREATE (:P {title: 'x', k: 2})", "CREATE (:P {name: 'y', k: 3})"],
                           "UNWIND ['x', 'y', 'z'] AS x MERGE (p:P {name: x}) RETURN p.k AS k"),
    "stand_in_title": (["CREATE (:P)", "CREATE (:P)"],
                       "MATCH (q:P) WITH q.title AS x ORDER BY x MERGE (p:P {name: x}) "
                       "RETURN x, p.title AS t, p.name AS n"),
    "several_named_first_wins": (
        ["CREATE (:P {name: 'd', k: 1})", "CREATE (:P {name: 'd', k: 2})", "CREATE (:P {title: 'd', k: 3})"],
        "MERGE (p:P {name: 'd'}) RETURN p.k AS k"),
    "titled_before_named": (["CREATE (:P {title: 'd', k: 1})", "CREATE (:P {name: 'd', k: 2})"],
                            "MERGE (p:P {name: 'd'}) RETURN p.k AS k"),
    "numeric_twin": (["CREATE (:P {name: 1, k: 1})"],
                     "UNWIND [1.0, 1, 2] AS x MERGE (p:P {name: x}) RETURN p.k AS k, p.name AS n"),
    "on_match_removes_name": (
        ["CREATE (:P {name: 'a', k: 1})"],
        "UNWIND ['a', 'a', 'a'] AS x MERGE (p:P {name: x}) ON MATCH SET p.name = null "
        "RETURN p.k AS k, p.title AS t"),
    "on_create_sets_title": (
        ["CREATE (:P {name: 'a', k: 1})"],
        "UNWIND ['b', 'c', 'c', 'b'] AS x MERGE (p:P {name: x}) ON CREATE SET p.title = 'c' "
        "RETURN p.name AS n, p.title AS t"),
    "on_match_sets_map": (
        ["CREATE (:P {title: 't', k: 1})"],
        "UNWIND ['t', 'u', 't', 'u'] AS x MERGE (p:P {name: x}) ON MATCH SET p += {name: 'u'} "
        "RETURN p.k AS k, p.name AS n"),
    "on_create_sets_other": (
        ["CREATE (:P {title: 't', k: 1})"],
        "UNWIND ['t', 's', 's', 't'] AS x MERGE (p:P {name: x}) ON CREATE SET p.k = 9 "
        "ON MATCH SET p.seen = true RETURN p.k AS k, p.seen AS s"),
}

STATE = ("MATCH (n:P) RETURN n.id AS id, n.title AS title, n.name AS name, n.k AS k "
         "ORDER BY id")


def new_graph(storage, tmp_path, tag):
    if storage == "memory":
        return tovlex.KnowledgeGraph()
    return tovlex.KnowledgeGraph(storage=storage, path=str(tmp_path / tag))


def run(g, setup, merge, indexed):
    for s in setup:
        g.cypher(s)
    if indexed:
        g.cypher("CREATE INDEX FOR (p:P) ON (p.name)")
    rows = g.cypher(merge).to_list()
    return rows, g.cypher(STATE).to_list()


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("case", sorted(CASES))
def test_indexed_merge_by_name_finds_what_the_label_read_finds(case, storage, tmp_path):
    setup, merge = CASES[case]
    plain = run(new_graph(storage, tmp_path, "plain"), setup, merge, indexed=False)
    assert run(new_graph(storage, tmp_path, "indexed"), setup, merge, indexed=True) == plain


# The answers themselves, worked out by hand from the rule that `name` reads the stored name,
# else the title, and that MERGE binds the first node of the label that matches.
EXPECTED = {
    "title_without_name": [{"k": 2}, {"k": 3}, {"k": None}],
    "several_named_first_wins": [{"k": 1}],
    "titled_before_named": [{"k": 1}],
    "numeric_twin": [{"k": 1, "n": 1}, {"k": 1, "n": 1}, {"k": None, "n": 2}],
    "stand_in_title": [{"x": "P_0", "t": "P_0", "n": "P_0"}, {"x": "P_1", "t": "P_1", "n": "P_1"}],
}


@pytest.mark.parametrize("case", sorted(EXPECTED))
def test_indexed_merge_by_name_answers(case, tmp_path):
    setup, merge = CASES[case]
    rows, _ = run(tovlex.KnowledgeGraph(), setup, merge, indexed=True)
    assert rows == EXPECTED[case]


def test_title_column_of_a_load_answers_a_merge_by_name():
    # A type loaded with a title column of its own holds no `name`: its titles answer.
    g = tovlex.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"uid": [1, 2], "label_text": ["ann", "bob"]}), "P", "uid", "label_text")
    g.cypher("CREATE INDEX FOR (p:P) ON (p.name)")
    rows = g.cypher("UNWIND ['bob', 'cy', 'cy'] AS x MERGE (p:P {name: x}) RETURN p.uid AS u").to_list()
    assert rows[0] == {"u": 2}
    assert g.cypher("MATCH (p:P) RETURN count(p) AS c").scalar() == 3


def test_many_rows_through_the_index_create_each_name_once():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {name: 'seed'})")
    g.cypher("CREATE INDEX FOR (p:P) ON (p.name)")
    rows = [{"name": f"p{i % 3000}"} for i in range(6000)]
    stats = g.cypher("UNWIND $rows AS r MERGE (p:P {name: r.name})", params={"rows": rows}).stats
    assert stats["nodes_created"] == 3000
    assert g.cypher("MATCH (p:P) RETURN count(DISTINCT p.name) AS d, count(p) AS c").to_list() == [
        {"d": 3001, "c": 3001}]
