"""A graph cut from another (a subgraph, a saved subset) knows the relationship types it holds, as
the graph it was cut from does: a misspelled type is named in a MATCH and an algorithm call, and
ready_set refuses it rather than report every node as ready. The cut used to copy its
relationships without noting their types, so every such name matched nothing in silence."""
import pytest

import tovlex


CREATE = ("CREATE (a:Task {id: 1, done: true})-[:DEPENDS_ON {w: 2.0}]->(b:Task {id: 2, done: false}), "
          "(b)-[:DEPENDS_ON {w: 1.0}]->(c:Task {id: 3, done: false}), (c)-[:CITES]->(p:Paper {id: 9})")


@pytest.fixture(scope="module")
def source():
    g = tovlex.KnowledgeGraph()
    g.cypher(CREATE)
    return g


def subgraph(g, tmp_path):
    return g.select("Task").to_subgraph()


def saved_subset(g, tmp_path):
    g.select("Task").save_subset(str(tmp_path / "sub.tvx"))
    return tovlex.load(str(tmp_path / "sub.tvx"))


def saved_subgraph(g, tmp_path):
    g.select("Task").to_subgraph().save(str(tmp_path / "cut.tvx"))
    return tovlex.load(str(tmp_path / "cut.tvx"))


def subgraph_bytes(g, tmp_path):
    return tovlex.from_bytes(g.select("Task").to_subgraph().to_bytes())


def subgraph_of_a_subgraph(g, tmp_path):
    return g.select("Task").to_subgraph().select("Task").to_subgraph()


def subgraph_of_a_disk_graph(g, tmp_path):
    disk = tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "disk"))
    disk.cypher(CREATE)
    return disk.select("Task").to_subgraph()


ROADS = [subgraph, saved_subset, saved_subgraph, subgraph_bytes, subgraph_of_a_subgraph,
         subgraph_of_a_disk_graph]


@pytest.mark.parametrize("road", ROADS, ids=lambda r: r.__name__)
def test_a_cut_names_relationship_types_it_does_not_hold(source, tmp_path, road):
    cut = road(source, tmp_path)
    assert cut.schema()["connection_types"].keys() == {"DEPENDS_ON"}
    r = cut.cypher("MATCH (:Task)-[:DEPENDS_ONN]->(t) RETURN count(t) AS n")
    assert r.to_list() == [{"n": 0}]
    assert r.diagnostics["warnings"] == [
        "MATCH references unknown relationship type 'DEPENDS_ONN' — the graph has no such edge "
        "type, so this pattern returns no rows. Did you mean 'DEPENDS_ON'?"]
    r = cut.cypher("CALL connected_components({relationship: 'DEPENDS_ONN'}) YIELD node "
                   "RETURN count(node) AS n")
    assert r.diagnostics["warnings"] == [
        "CALL connected_components() references unknown relationship type 'DEPENDS_ONN' — the "
        "graph has no such edge type, so the scoped subgraph has no edges of it. Did you mean "
        "'DEPENDS_ON'?"]
    with pytest.raises(tovlex.CypherExecutionError) as info:
        cut.cypher("CALL ready_set({relationship: 'DEPENDS_ONN', done: 'n.done'})")
    assert ("CALL ready_set(): unknown relationship type 'DEPENDS_ONN'. Did you mean "
            "'DEPENDS_ON'?\n  Valid types: DEPENDS_ON\n") in str(info.value)
    # A type of the source the cut left out is one it does not hold either.
    r = cut.cypher("MATCH ()-[:CITES]->(p) RETURN count(p) AS n")
    assert r.to_list() == [{"n": 0}]
    assert len(r.diagnostics["warnings"]) == 1 and "'CITES'" in r.diagnostics["warnings"][0]


@pytest.mark.parametrize("road", ROADS, ids=lambda r: r.__name__)
def test_a_cut_answers_its_own_types_without_a_warning(source, tmp_path, road):
    cut = road(source, tmp_path)
    r = cut.cypher("MATCH (:Task)-[d:DEPENDS_ON]->(t) RETURN count(t) AS n, sum(d.w) AS w")
    assert r.to_list() == [{"n": 2, "w": 3.0}]
    assert r.diagnostics["warnings"] == []
    ready = ("CALL ready_set({relationship: 'DEPENDS_ON', node_type: 'Task', done: 'n.done'}) "
             "YIELD node RETURN node.id AS id ORDER BY id")
    r = cut.cypher(ready)
    assert r.to_list() == source.cypher(ready).to_list()
    assert r.diagnostics["warnings"] == []
