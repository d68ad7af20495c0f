"""A child type keeps its parent type through export_csv and from_blueprint, again and again."""
import json

import pytest
import tovlex


def child_graph(storage, path):
    g = tovlex.KnowledgeGraph() if storage == "memory" else tovlex.KnowledgeGraph(
        storage=storage, path=str(path / "g"))
    g.cypher("CREATE (:Company {id: 1, title: 'c'}), (:Employee {id: 2, title: 'e'}),"
             " (:Employee {id: 'x', title: 'f'}), (:Team {id: 3, title: 't'})")
    g.set_parent_type("Employee", "Company")
    g.set_parent_type("Team", "Employee")
    return g


def parents(blueprint_path):
    bp = json.loads(blueprint_path.read_text())
    return {t: (e["csv"], e.get("parent")) for t, e in bp["nodes"].items()}


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_the_parent_type_survives_two_round_trips(tmp_path, storage):
    g = child_graph(storage, tmp_path)
    g.export_csv(str(tmp_path / "one"))
    first = parents(tmp_path / "one" / "blueprint.json")
    assert first["Employee"][1] == "Company" and first["Team"][1] == "Employee"
    back = tovlex.from_blueprint(str(tmp_path / "one" / "blueprint.json"))
    back.export_csv(str(tmp_path / "two"))
    assert parents(tmp_path / "two" / "blueprint.json") == first
    assert sorted(map(repr, back.cypher("MATCH (n:Employee) RETURN n.id AS id").to_list())) == \
        sorted(map(repr, g.cypher("MATCH (n:Employee) RETURN n.id AS id").to_list()))


def test_a_parent_without_nodes_is_not_recorded(tmp_path):
    (tmp_path / "c.csv").write_text("id,title\n1,a\n")
    (tmp_path / "bp.json").write_text(json.dumps({
        "nodes": {"Child": {"csv": "c.csv", "pk": "id", "title": "title", "parent": "Nobody"}},
        "settings": {"root": "."}}))
    g = tovlex.from_blueprint(str(tmp_path / "bp.json"))
    g.export_csv(str(tmp_path / "out"))
    assert parents(tmp_path / "out" / "blueprint.json") == {"Child": ("nodes/Child.csv", None)}
