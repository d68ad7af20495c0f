"""The graph's own skill and recipe nodes stay out of whatever does not name their labels."""
import json
import sqlite3

import networkx
import pytest

import tovlex

FIND = "MATCH (p:P) WHERE p.name = $q RETURN p.name AS name"
FIND_SCHEMA = {"type": "object", "properties": {"q": {"type": "string"}}, "required": ["q"],
               "additionalProperties": False}


def graph_with_guidance(storage, tmp_path):
    """Two P nodes joined by one edge, plus a recipe and a skill the graph carries."""
    if storage == "memory":
        g = tovlex.KnowledgeGraph()
    else:
        g = tovlex.KnowledgeGraph(storage=storage, path=str(tmp_path / "g"))
    g.cypher("CREATE (:P {id: 1, name: 'ann'})-[:KNOWS]->(:P {id: 2, name: 'bob'})")
    g.set_recipe("people", "find", "Find a person.", FIND, parameters=FIND_SCHEMA,
                 recipe_description="People queries.")
    g.set_skill("find", "How to find people.", body="Use the people recipe.")
    return g


def rows(g, query):
    return g.cypher(query).to_list()


# (query, rows it gives): unlabelled patterns, counts and algorithms see the user's nodes only.
HIDDEN = [
    ("MATCH (n) RETURN labels(n) AS l, count(*) AS c", [{"l": ["P"], "c": 2}]),
    ("MATCH (n) RETURN count(n) AS c", [{"c": 2}]),
    ("MATCH (n) RETURN count(*) AS c", [{"c": 2}]),
    ("MATCH (n) RETURN n.id AS id ORDER BY id", [{"id": 1}, {"id": 2}]),
    ("MATCH (n) WITH n RETURN collect(DISTINCT labels(n)[0]) AS l", [{"l": ["P"]}]),
    ("MATCH (n {name: 'find'}) RETURN count(n) AS c", [{"c": 0}]),
    ("MATCH (n) WHERE n.name = 'find' RETURN count(n) AS c", [{"c": 0}]),
    ("CALL pagerank() YIELD node, score RETURN count(node) AS c", [{"c": 2}]),
    ("CALL degree_centrality() YIELD node RETURN count(node) AS c", [{"c": 2}]),
]


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_unlabelled_queries_and_algorithms_leave_them_out(tmp_path, storage):
    g = graph_with_guidance(storage, tmp_path)
    for query, want in HIDDEN:
        assert rows(g, query) == want, query
    assert g.shape == (2, 1)


def members(answer):
    """The (type, id) pairs an algorithm method's answer names, whatever its shape."""
    if isinstance(answer, dict):  # communities
        return sorted((m["type"], m["id"]) for ms in answer["communities"].values() for m in ms)
    if isinstance(answer, list):  # components
        return sorted((m["type"], m["id"]) for component in answer for m in component)
    return sorted((r["type"], r["id"]) for r in answer.to_list())  # scores


# Each algorithm method over the whole graph, as a user calls it.
METHODS = {
    "weak components": lambda g: g.connected_components(),
    "strong components": lambda g: g.connected_components(weak=False),
    "pagerank": lambda g: g.pagerank(),
    "degree": lambda g: g.degree_centrality(),
    "closeness": lambda g: g.closeness_centrality(),
    "betweenness": lambda g: g.betweenness_centrality(),
    "label propagation": lambda g: g.label_propagation(),
    "louvain": lambda g: g.louvain_communities(),
}


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_every_algorithm_method_leaves_them_out(tmp_path, storage):
    g = graph_with_guidance(storage, tmp_path)
    for name, method in METHODS.items():
        assert members(method(g)) == [("P", 1), ("P", 2)], name
    assert sorted(map(sorted, g.connected_components(weak=False, titles_only=True))) == \
        [["ann"], ["bob"]]


@pytest.mark.parametrize("storage", ["memory", "disk"])
def test_naming_the_label_and_the_methods_still_reach_them(tmp_path, storage):
    g = graph_with_guidance(storage, tmp_path)
    assert rows(g, "MATCH (r:TovlexRecipe) RETURN r.name AS n") == [{"n": "find"}]
    assert rows(g, "MATCH (s:TovlexSkill) RETURN count(s) AS c") == [{"c": 1}]
    assert rows(g, "MATCH (n:P|TovlexSkill) RETURN count(n) AS c") == [{"c": 3}]
    assert [r["name"] for r in g.list_recipes()] == ["find"]
    assert [s["name"] for s in g.list_skills()] == ["find"]


def test_saves_and_the_write_ahead_log_keep_them(tmp_path):
    path = str(tmp_path / "g.tvx")
    g = tovlex.open(path)
    g.cypher("CREATE (:P {id: 1})")
    g.set_recipe("people", "find", "Find a person.", FIND, parameters=FIND_SCHEMA,
                 recipe_description="People queries.")
    g.set_skill("find", "How to find people.")
    del g
    replayed = tovlex.open(path)
    assert [r["name"] for r in replayed.list_recipes()] == ["find"]
    assert [s["name"] for s in replayed.list_skills()] == ["find"]
    assert rows(replayed, "MATCH (n) RETURN count(n) AS c") == [{"c": 1}]
    replayed.save()
    reloaded = tovlex.load(path)
    assert [s["name"] for s in reloaded.list_skills()] == ["find"]
    assert reloaded.shape == (1, 0)


def test_exports_write_only_the_data_nodes(tmp_path):
    g = graph_with_guidance("memory", tmp_path)
    assert "Tovlex" not in g.to_text()
    d3 = json.loads(g.export_string("d3"))
    assert sorted(n["id"] for n in d3["nodes"]) == [1, 2]
    path = tmp_path / "g.graphml"
    g.export(str(path))
    read = networkx.read_graphml(path)
    assert sorted(d["type"] for _, d in read.nodes(data=True)) == ["P", "P"]
    script = tmp_path / "g.sql"
    g.export(str(script), format="sqlite")
    con = sqlite3.connect(":memory:")
    con.executescript(script.read_text())
    tables = [r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type='table'")]
    con.close()
    assert tables and not any("Tovlex" in t for t in tables)
