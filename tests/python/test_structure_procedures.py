"""CALL of the structural procedures (k_core, eccentricity, diameter, triangle_count,
clustering_coefficient) and of ready_set through KnowledgeGraph.cypher()."""

import pytest

import tovlex


def graph_of(edges, n):
    g = tovlex.KnowledgeGraph()
    nodes = ", ".join(f"(n{i}:N {{id: {i}}})" for i in range(n))
    rels = "".join(f", (n{a})-[:R]->(n{b})" for a, b in edges)
    g.cypher(f"CREATE {nodes}{rels}")
    return g


def per_node(g, call, column):
    rows = g.cypher(f"CALL {call} YIELD node, {column} RETURN node.id AS id, {column} AS v").to_list()
    return [(r["id"], r["v"]) for r in rows]


def test_k_core_on_a_triangle_with_a_pendant():
    g = graph_of([(0, 1), (1, 2), (2, 0), (2, 3)], 4)
    assert per_node(g, "k_core()", "coreness") == [(0, 2), (1, 2), (2, 2), (3, 1)]
    assert per_node(g, "coreness()", "coreness") == [(0, 2), (1, 2), (2, 2), (3, 1)]
    core = g.cypher("CALL k_core() YIELD node, coreness WHERE coreness >= 2 RETURN node.id AS id")
    assert [r["id"] for r in core.to_list()] == [0, 1, 2]


# Two triangles joined by 2-3, a tail 5-6-7 (7 of another type, 6-7 of another relationship
# type), a repeated relationship, a self-loop, a relationship removed and a node removed with its
# relationships. Mapped and disk graphs read each neighbour list from storage as the peel needs it;
# every backend must give the in-memory answer.
@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
@pytest.mark.parametrize("scope, expected", [
    ("", [(0, 2), (1, 2), (2, 2), (3, 2), (4, 2), (5, 2), (6, 1), (7, 1)]),
    ("{node_type: 'N'}", [(0, 2), (1, 2), (2, 2), (3, 2), (4, 2), (5, 2), (6, 1)]),
    ("{relationship: 'R'}", [(0, 2), (1, 2), (2, 2), (3, 2), (4, 2), (5, 2), (6, 1)]),
    ("{node_type: 'M'}", [(7, 0)]),
])
def test_k_core_agrees_on_every_backend(storage, scope, expected, tmp_path):
    g = (tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "g")) if storage == "disk"
         else tovlex.KnowledgeGraph(storage=storage))
    nodes = ", ".join(f"(n{i}:N {{id: {i}}})" for i in range(7))
    rels = "".join(f", (n{a})-[:R]->(n{b})" for a, b in [
        (0, 1), (1, 2), (2, 0), (1, 0), (2, 2), (2, 3), (3, 4), (4, 5), (5, 3), (5, 6), (1, 5)])
    g.cypher(f"CREATE {nodes}, (n7:M {{id: 7}}), (n6)-[:S]->(n7){rels}")
    g.cypher("MATCH (a:N {id: 1})-[r:R]->(b:N {id: 5}) DELETE r")
    g.cypher("MATCH (a:N {id: 0}), (b:N {id: 1}), (c:N {id: 2}) "
             "CREATE (x:N {id: 8}), (x)-[:R]->(a), (x)-[:R]->(b), (c)-[:R]->(x)")
    g.cypher("MATCH (x:N {id: 8}) DETACH DELETE x")
    assert per_node(g, f"k_core({scope})", "coreness") == expected


def test_triangles_and_coefficients_on_a_four_cycle_with_a_chord():
    g = graph_of([(0, 1), (1, 2), (2, 3), (3, 0), (0, 2)], 4)
    rows = g.cypher("CALL triangle_count() YIELD triangles, transitivity "
                    "RETURN triangles, transitivity").to_list()
    assert rows == [{"triangles": 2, "transitivity": 0.75}]
    coefficients = per_node(g, "clustering_coefficient()", "coefficient")
    assert [i for i, _ in coefficients] == [0, 1, 2, 3]
    assert [v for _, v in coefficients] == pytest.approx([2 / 3, 1.0, 2 / 3, 1.0])


def test_eccentricity_and_diameter_of_a_path():
    g = graph_of([(0, 1), (1, 2)], 3)
    assert per_node(g, "eccentricity()", "eccentricity") == [(0, 2), (1, 1), (2, 2)]
    assert g.cypher("CALL diameter() YIELD diameter RETURN diameter").to_list() == [{"diameter": 2}]


def test_structure_procedures_respect_their_scope():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (a:Person {id: 1}), (b:Person {id: 2}), (c:Person {id: 3}), (r:Robot {id: 4}), "
             "(a)-[:KNOWS]->(b), (b)-[:KNOWS]->(c), (c)-[:KNOWS]->(a), (r)-[:KNOWS]->(a), "
             "(a)-[:LIKES]->(r)")
    assert per_node(g, "k_core({node_type: 'Robot'})", "coreness") == [(4, 0)]
    assert per_node(g, "k_core({relationship: 'LIKES'})", "coreness") == [(1, 1), (4, 1)]
    rows = g.cypher("CALL triangle_count({node_type: ['Person'], relationship: 'KNOWS'}) "
                    "YIELD triangles RETURN triangles").to_list()
    assert rows == [{"triangles": 1}]


def test_eccentricity_refuses_a_scope_over_the_cap():
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 20001) AS i CREATE (:N {id: i})")
    for call in ("eccentricity() YIELD node", "diameter() YIELD diameter"):
        with pytest.raises(tovlex.CypherExecutionError) as info:
            g.cypher(f"CALL {call} RETURN 1")
        assert str(info.value).endswith(
            "eccentricity/diameter is an all-pairs O(V·(V+E)) computation; the scoped subgraph "
            "has 20001 nodes (cap 20000). Narrow it with {node_type, relationship} scoping, or "
            "compute on a smaller subgraph.")


@pytest.fixture
def tasks():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (a:Task {id: 'A', status: 'open'}), (b:Task {id: 'B', status: 'open'}), "
             "(c:Task {id: 'C', status: 'open'}), (a)-[:DEPENDS_ON]->(b), (b)-[:DEPENDS_ON]->(c)")
    return g


def ready(g, config):
    rows = g.cypher(f"CALL ready_set({config}) YIELD node, dependency_count "
                    "RETURN node.id AS id, dependency_count").to_list()
    return [(r["id"], r["dependency_count"]) for r in rows]


def test_ready_set_follows_the_done_predicate(tasks):
    assert ready(tasks, "{done: 'n.status = \"done\"'}") == [("C", 0)]
    tasks.cypher("MATCH (t:Task {id: 'C'}) SET t.status = 'done'")
    assert ready(tasks, "{done: 'n.status = \"done\"'}") == [("B", 1)]
    assert ready(tasks, "{node_type: 'Task', relationship: 'DEPENDS_ON', done: 'n.status = \"done\"'}") == [
        ("B", 1)]


def test_ready_set_refusals_write_nothing(tasks):
    message = "CALL ready_set(): requires a `done` predicate over `n`, e.g. done: 'n.status = \"done\"'"
    for config in ("{}", "{done: '  '}", "{node_type: 'Task'}"):
        with pytest.raises(tovlex.CypherExecutionError) as info:
            tasks.cypher(f"CALL ready_set({config}) YIELD node RETURN node")
        assert str(info.value).endswith(message)
    with pytest.raises(tovlex.CypherExecutionError):
        tasks.cypher("CALL ready_set({done: 'true RETURN 1 UNION MATCH (n) DETACH DELETE n'}) "
                     "YIELD node RETURN node")
    with pytest.raises(tovlex.CypherExecutionError) as info:
        tasks.cypher("CALL ready_set({relationship: 'BLOCKS', done: 'n.status = \"done\"'}) YIELD node RETURN node")
    assert "unknown relationship type 'BLOCKS'" in str(info.value)
    assert tasks.cypher("MATCH (n) RETURN count(n) AS n").to_list() == [{"n": 3}]
