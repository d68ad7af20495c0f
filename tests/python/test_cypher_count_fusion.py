"""Counting queries answered from stored counts give the rows of the plain plan.

Every query runs with the optimizer and with disable_optimizer=True over a graph made to trip
the count fusions: a self-loop, a label that some nodes carry as a secondary label, an id held by
nodes of two types, a parent type with a subtype, a deleted node and relationships with and
without the filtered property.
"""

import pytest

import tovlex


def build(storage):
    g = tovlex.KnowledgeGraph(storage=storage)
    g.cypher(
        "CREATE (:Person {id: 1, name: 'Ann'}), (:Person {id: 2, name: 'Bob'}), "
        "(:Person {id: 3, name: 'Cid'}), (:Person {id: 9, name: 'Gone'}), "
        "(:Robot {id: 1, name: 'R1'}), (:Robot {id: 5, name: 'R5'}), (:Dog {id: 7, name: 'Rex'}), "
        "(:City {id: 20, name: 'Oslo'})")
    g.cypher(
        "MATCH (a:Person {id: 1}), (b:Person {id: 2}), (c:Person {id: 3}), (r:Robot {id: 5}), "
        "(d:Dog), (o:City), (x:Person {id: 9}) "
        "CREATE (a)-[:KNOWS {since: 2001}]->(b), (b)-[:KNOWS]->(c), (c)-[:KNOWS {since: 1999}]->(a), "
        "(a)-[:KNOWS]->(a), (r)-[:KNOWS {since: 2010}]->(b), (r)-[:OWNS]->(d), "
        "(a)-[:LIVES_IN]->(o), (b)-[:LIVES_IN]->(o), (x)-[:KNOWS]->(a), (x)-[:LIVES_IN]->(o)")
    g.cypher("MATCH (n:Person {id: 9}) DETACH DELETE n")
    return g


@pytest.fixture(params=["memory", "mapped"])
def g(request):
    return build(request.param)


@pytest.fixture
def labelled(g):
    # Rex carries Person as a secondary label: MATCH (n:Person) matches it, the Person type's own
    # count does not hold it.
    g.cypher("MATCH (d:Dog) SET d:Person")
    return g


def rows(result):
    return sorted(repr(sorted(r.items())) for r in result.to_list())


def columns(result):
    return list(result.columns)


QUERIES = [
    # fused node counts
    "MATCH (n) RETURN count(n)",
    "MATCH (n) RETURN count(*) AS c",
    "MATCH (n:Person) RETURN count(n)",
    "MATCH (n:Robot) RETURN count(*) AS robots",
    "MATCH (n:Nobody) RETURN count(n)",
    "MATCH (n:Person|Robot|Person) RETURN count(n) AS c",
    "MATCH (n:Robot|Nobody) RETURN count(*)",
    "MATCH (n) RETURN n.type AS t, count(*) AS c",
    "MATCH (n) RETURN count(n) AS c, n.node_type AS t",
    "MATCH (n) RETURN n.label, count(n)",
    "MATCH (n) RETURN labels(n) AS l, count(*) AS c",
    # fused relationship counts
    "MATCH ()-[r]->() RETURN count(r)",
    "MATCH (a)<-[r]-(b) RETURN count(*) AS c",
    "MATCH ()-[r:KNOWS]->() RETURN count(*)",
    "MATCH (a)-[r:KNOWS]-(b) RETURN count(r) AS c",
    "MATCH (a)<-[:LIVES_IN]-(b) RETURN count(a)",
    "MATCH (a)-[:MISSING]-(b) RETURN count(*)",
    "MATCH (a)-[r]->(b) RETURN type(r) AS t, count(*) AS c",
    "MATCH (a)-[r]->(b) RETURN count(r) AS c, type(r) AS t",
    "MATCH (a:Person)-[r:LIVES_IN]->(b) RETURN count(*)",
    "MATCH (a:Person)-[r:LIVES_IN]->(b:City) RETURN count(*)",
    "MATCH (a:Person)-[r:KNOWS]->(b) RETURN count(*)",
    "MATCH (a)-[r:KNOWS]->(b:Person) RETURN count(*)",
    "MATCH (a:City)<-[r:LIVES_IN]-(b:Person) RETURN count(*)",
    "MATCH (a:Person)-[r:LIVES_IN]-(b) RETURN count(*)",
    # anchored counts: one node holds the id, two types hold it, no node holds it
    "MATCH (a)-[:KNOWS]->({id: 2}) RETURN count(a)",
    "MATCH ({id: 5})-[:KNOWS|OWNS|KNOWS]->(b) RETURN count(*) AS c",
    "MATCH ({id: 3})<-[]-(b) RETURN count(b)",
    "MATCH (a)-[:KNOWS]->({id: 1}) RETURN count(a)",
    "MATCH (a)-[:KNOWS]->({id: 42}) RETURN count(a)",
    "MATCH (a)-[:KNOWS]->({id: 20}) RETURN count(*)",
    # shapes that stay unfused (conditions the pushdown left, repeated variables, DISTINCT)
    "MATCH (a)-[r:KNOWS]->({id: 2}) WHERE r.since > 2005 RETURN count(a)",
    "MATCH (a)-[r:KNOWS]->(b) WHERE r.since > 2000 RETURN count(*)",
    "MATCH (a)-[r]->(b) WHERE r.since < 2005 RETURN type(r) AS t, count(*) AS c",
    "MATCH (n:Person) WHERE n.name <> 'Bob' RETURN count(n)",
    "MATCH (n {name: 'Ann'}) RETURN count(n)",
    "MATCH (a)-[r:KNOWS]->(a) RETURN count(*)",
    "MATCH (n) RETURN count(DISTINCT n)",
    "MATCH (a)-[r:KNOWS]->(b) RETURN count(DISTINCT a) AS c",
    "MATCH (a)-[r]-(b) RETURN count(*)",
    # later clauses keep their place
    "MATCH (n) RETURN n.type AS t, count(*) AS c ORDER BY c DESC, t LIMIT 2",
    "MATCH (n:Person) RETURN count(n) AS c SKIP 0 LIMIT 1",
]


@pytest.mark.parametrize("query", QUERIES)
def test_fused_counts_equal_the_plain_plan(g, query):
    fused = g.cypher(query)
    plain = g.cypher(query, disable_optimizer=True)
    assert rows(fused) == rows(plain)
    assert columns(fused) == columns(plain)


@pytest.mark.parametrize("query", [q for q in QUERIES if "labels(" not in q])
def test_fused_counts_equal_the_plain_plan_with_secondary_labels(labelled, query):
    assert rows(labelled.cypher(query)) == rows(labelled.cypher(query, disable_optimizer=True))


def test_parent_type_counts_its_subtypes(g):
    g.cypher("CREATE (:Animal {id: 30}), (:Cat {id: 31}), (:Cat {id: 32})")
    g.set_parent_type("Cat", "Animal")
    query = "MATCH (n:Animal) RETURN count(n)"
    assert g.cypher(query).to_list() == g.cypher(query, disable_optimizer=True).to_list()
    assert g.cypher(query).to_list() == [{"count(n)": 3}]


SUBTYPE_ENDS = [{"id": 2}, {"id": 4}, {"id": 6}]


@pytest.mark.parametrize("query, expected", [
    ("MATCH (a)-[:KNOWS]->(m:Machine) RETURN m.id AS id ORDER BY id", SUBTYPE_ENDS),
    ("MATCH (m:Machine)<-[:KNOWS]-(a) RETURN m.id AS id ORDER BY id", SUBTYPE_ENDS),
    ("MATCH (a:Person)-[:KNOWS]->(m:Machine) RETURN count(*) AS id", [{"id": 3}]),
    ("MATCH (m:Machine)<-[:KNOWS]-(a:Person) RETURN count(*) AS id", [{"id": 3}]),
    # Subqueries over one hop from a bound node take the same test of the far end's type.
    ("MATCH (a:Person) WHERE EXISTS { MATCH (a)-[:KNOWS]->(:Machine) } RETURN a.id AS id "
     "ORDER BY id", [{"id": 1}, {"id": 3}, {"id": 5}]),
    ("MATCH (a:Person) WHERE NOT EXISTS { MATCH (a)-[:KNOWS]->(:Robot) } RETURN a.id AS id "
     "ORDER BY id", [{"id": 3}, {"id": 7}]),
    ("MATCH (a:Person) RETURN a.id AS id, COUNT { MATCH (a)-[:KNOWS]->(:Machine) } AS c "
     "ORDER BY id", [{"id": 1, "c": 1}, {"id": 3, "c": 1}, {"id": 5, "c": 1}, {"id": 7, "c": 0}]),
    ("MATCH (m:Machine) WHERE EXISTS { MATCH (m)<-[:KNOWS]-(:Person) } RETURN m.id AS id "
     "ORDER BY id", SUBTYPE_ENDS),
])
def test_parent_type_stands_for_its_subtypes_at_either_end(query, expected):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Person {id: 1})-[:KNOWS]->(:Robot {id: 2}), "
             "(:Person {id: 3})-[:KNOWS]->(:Machine {id: 4}), "
             "(:Person {id: 5})-[:KNOWS]->(:Android {id: 6}), (:Person {id: 7})")
    g.set_parent_type("Robot", "Machine")
    g.set_parent_type("Android", "Robot")
    assert g.cypher(query).to_list() == expected
    assert g.cypher(query, disable_optimizer=True).to_list() == expected


def test_reserved_property_keeps_type_grouping_plain(g):
    g.cypher("CREATE (:Tool {id: 40, type: 'hammer'})")
    query = "MATCH (n) RETURN n.type AS t, count(*) AS c"
    assert rows(g.cypher(query)) == rows(g.cypher(query, disable_optimizer=True))


def test_anchored_count_with_parameter(g):
    query = "MATCH (a)-[:KNOWS]->({id: $id}) RETURN count(a)"
    for ident in [1, 2, 3, 5, 42]:
        fused = g.cypher(query, params={"id": ident}).to_list()
        assert fused == g.cypher(query, params={"id": ident}, disable_optimizer=True).to_list()


def explain_operations(g, query):
    return [r["operation"] for r in g.cypher("EXPLAIN " + query).to_list()]


@pytest.mark.parametrize(
    "query, operation, pass_name",
    [
        ("MATCH (p:Person) RETURN count(*)", "FusedCountTypedNode :Person",
         "fuse_count_short_circuits"),
        ("MATCH (a)-[r:KNOWS]-(b) RETURN count(*)", "FusedCountTypedEdge :KNOWS undirected",
         "fuse_count_short_circuits"),
        ("MATCH (a)-[:KNOWS]->({id: 2}) RETURN count(a)", "FusedCountAnchoredEdges (anchor#",
         "fuse_anchored_edge_count"),
        ("MATCH (n) RETURN count(n)", "FusedCountAll", "fuse_count_short_circuits"),
        ("MATCH ()-[r]->() RETURN type(r), count(*)", "FusedCountEdgesByType",
         "fuse_count_short_circuits"),
    ],
)
def test_explain_names_the_fused_clause_and_its_pass(g, query, operation, pass_name):
    ops = explain_operations(g, query)
    assert any(op.startswith(operation) for op in ops), ops
    assert any(pass_name in op for op in ops), ops


@pytest.mark.parametrize(
    "query",
    [
        "MATCH (a)-[r:KNOWS]->({id: 2}) WHERE r.since > 2005 RETURN count(a)",
        "MATCH (a)-[r:KNOWS]->(a) RETURN count(*)",
    ],
)
def test_explain_keeps_unfusable_shapes_plain(g, query):
    assert not any(op.startswith("FusedCount") for op in explain_operations(g, query))


def test_anchored_count_adds_every_node_holding_the_id(g):
    # Ann (Person) and R1 (Robot) both have id 1; the unlabelled anchor matches both.
    ops = explain_operations(g, "MATCH (a)-[:KNOWS]->({id: 1}) RETURN count(a)")
    assert any(op.startswith("FusedCountAnchoredEdges (anchor#") and "+#" in op for op in ops), ops
    g.cypher("MATCH (r:Robot {id: 1}), (b:Person {id: 2}) CREATE (b)-[:KNOWS]->(r)")
    query = "MATCH (a)-[:KNOWS]->({id: 1}) RETURN count(a)"
    assert g.cypher(query).to_list() == g.cypher(query, disable_optimizer=True).to_list()
    assert g.cypher(query).to_list() == [{"count(a)": 3}]


def test_secondary_label_keeps_typed_count_plain(labelled):
    ops = explain_operations(labelled, "MATCH (p:Person) RETURN count(*)")
    assert not any(op.startswith("FusedCount") for op in ops)
    assert labelled.cypher("MATCH (p:Person) RETURN count(*)").to_list() == [{"count(*)": 4}]


def test_budget_precheck_fails_before_counting():
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 11) AS i CREATE (:N {id: i})")
    message = (
        "Query produced 11 work units while executing fused node count, exceeding the "
        "max_work_units budget of 10. Add a LIMIT clause or raise max_work_units.")
    with pytest.raises(Exception) as err:
        g.cypher("MATCH (n) RETURN count(n)", max_work_units=10)
    assert message in str(err.value)
    # The graph type count fails the same way, though it would give one row.
    with pytest.raises(Exception) as err:
        g.cypher("MATCH (n) RETURN n.type AS t, count(*) AS c", max_work_units=10)
    assert "fused count by node type" in str(err.value)
    assert g.cypher("MATCH (n) RETURN count(n)", max_work_units=11).to_list() == [{"count(n)": 11}]
