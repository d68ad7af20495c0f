"""Skill and recipe nodes stay out of the user's graph in every reader that does not name their
labels, no relationship can reach them, and a merge keeps one skill per name."""
import json
import subprocess
import sys

import pytest

import tovlex

STORAGES = ["memory", "mapped", "disk"]
FIND = "MATCH (p:P) RETURN p.id AS id"


def new_graph(storage, tmp_path, name="g"):
    if storage == "memory":
        return tovlex.KnowledgeGraph()
    return tovlex.KnowledgeGraph(storage=storage, path=str(tmp_path / name))


def with_guidance(g):
    g.cypher("CREATE (:P {id: 1, name: 'ann'})-[:KNOWS]->(:P {id: 2, name: 'finder'})")
    g.set_recipe("people", "find", "Find.", FIND, recipe_description="People.")
    g.set_skill("find", "How to find people.", body="Use the people recipe.")
    return g


@pytest.mark.parametrize("storage", STORAGES)
def test_to_networkx_holds_the_user_nodes_alone(tmp_path, storage):
    g = with_guidance(new_graph(storage, tmp_path))
    for nx_graph in [g.to_networkx(), g.select("P").to_networkx()]:
        assert sorted(nx_graph.nodes) == [1, 2]
        assert {d["node_type"] for _, d in nx_graph.nodes(data=True)} == {"P"}
        assert [(a, b) for a, b, _ in nx_graph.edges] == [(1, 2)]
    assert sorted(g.to_networkx(node_key="type_id").nodes) == [("P", 1), ("P", 2)]


@pytest.mark.parametrize("storage", STORAGES)
def test_search_and_property_keys_leave_them_out(tmp_path, storage):
    g = with_guidance(new_graph(storage, tmp_path))
    # The skill and recipe named "find" are no exact hits that would hide the prefix hit.
    for prop in ["title", "name"]:
        hits = g.search("find", property=prop)
        assert [(h["type"], h["title"]) for h in hits] == [("P", "finder")], prop
    assert g.search("people", property="recipe") == []
    keys = [r["propertyKey"] for r in g.cypher("CALL db.propertyKeys()").to_list()]
    assert keys == ["name"]
    # Naming the label still reaches them.
    assert g.cypher("MATCH (s:TovlexSkill) RETURN s.name AS n").to_list() == [{"n": "find"}]


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("statement", [
    "MATCH (a:P {id: 1}), (s:TovlexSkill) CREATE (a)-[:USES]->(s)",
    "MATCH (a:P {id: 1}), (s:TovlexSkill) CREATE (s)-[:USES]->(a)",
    "MATCH (a:P {id: 1}), (r:TovlexRecipe) MERGE (a)-[:USES]->(r)",
    "MATCH (s:TovlexSkill), (r:TovlexRecipe) CREATE (s)-[:USES]->(r)",
    "MATCH (a:P {id: 1}) CREATE (a)-[:USES]->(:TovlexSkill {name: 'made'})",
])
def test_a_relationship_to_a_hidden_node_is_refused(tmp_path, storage, statement):
    g = with_guidance(new_graph(storage, tmp_path))
    with pytest.raises(tovlex.CypherExecutionError, match="cannot start or end at a Tovlex"):
        g.cypher(statement)
    assert g.cypher("MATCH ()-[r]->() RETURN count(r) AS c").to_list() == [{"c": 1}]
    assert [t["type"] for t in g.relationship_types()] == ["KNOWS"]
    assert g.shape == (2, 1)
    assert [s["name"] for s in g.list_skills()] == ["find"]


def test_add_connections_to_a_hidden_type_is_refused():
    import pandas as pd
    g = with_guidance(tovlex.KnowledgeGraph())
    skill_id = g.cypher("MATCH (s:TovlexSkill) RETURN s.id AS id").to_list()[0]["id"]
    frame = pd.DataFrame({"s": [1], "t": [skill_id]})
    with pytest.raises(Exception, match="cannot start or end at a TovlexSkill"):
        g.add_connections(frame, "USES", "P", "s", "TovlexSkill", "t")
    assert g.cypher("MATCH ()-[r]->() RETURN count(r) AS c").to_list() == [{"c": 1}]


def test_the_command_refuses_it_too(tmp_path):
    path = str(tmp_path / "g.tvx")
    g = with_guidance(tovlex.KnowledgeGraph())
    g.save(path)
    cli = [sys.executable, "-m", "tovlex"]
    done = subprocess.run(cli + ["write", path, "--save",
                                 "MATCH (a:P {id: 1}), (s:TovlexSkill) CREATE (a)-[:USES]->(s)"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode != 0
    assert "cannot start or end at a TovlexSkill" in done.stdout + done.stderr
    done = subprocess.run(cli + ["query", path, "--format", "json", "CALL db.propertyKeys()"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "recipe_description" not in done.stdout and "body" not in done.stdout
    assert tovlex.load(path).cypher("MATCH ()-[r]->() RETURN count(r) AS c").to_list() == [{"c": 1}]


def guided(skill_body, recipe_query, others=()):
    g = tovlex.KnowledgeGraph()
    for name in others:
        g.set_skill(name, f"About {name}.", body=name)
    g.set_skill("find", "How to find.", body=skill_body)
    g.set_recipe("people", "find", "Find.", recipe_query, recipe_description="People.")
    return g


# Graphs whose skill and recipe ids agree, and graphs where one side has made others first.
@pytest.mark.parametrize("mine, theirs", [((), ()), (("a", "b"), ()), ((), ("z",)),
                                          (("a",), ("z", "y"))])
def test_extend_keeps_one_skill_per_name_and_one_query_per_recipe_name(tmp_path, mine, theirs):
    a = guided("mine", "MATCH (p:P) RETURN p.id AS id", mine)
    b = guided("theirs", "MATCH (p:P) RETURN p.id AS mine", theirs)
    a.extend(b)
    names = sorted({"find", *mine, *theirs})
    assert [s["name"] for s in a.list_skills()] == names
    assert a.get_skill("find")["body"] == "theirs"
    for name in set(mine) | set(theirs):
        assert a.get_skill(name)["body"] == name
    recipes = [(r["recipe"], r["name"], r["cypher"]) for r in a.list_recipes()]
    assert recipes == [("people", "find", "MATCH (p:P) RETURN p.id AS mine")]
    written = a.export_skills(str(tmp_path / "skills"))
    assert sorted(written) == names
    # A later skill takes an id of its own.
    a.set_skill("new", "New.", body="n")
    ids = [r["id"] for r in a.cypher("MATCH (s:TovlexSkill) RETURN s.id AS id").to_list()]
    assert len(ids) == len(set(ids)) == len(names) + 1
