"""CALL of the graph-algorithm procedures through KnowledgeGraph.cypher(): the shared checks of
their configuration maps and the connected_components procedure."""

import pytest

import tovlex


@pytest.fixture
def g():
    graph = tovlex.KnowledgeGraph()
    graph.cypher(
        "CREATE (a:Paper {id: 1}), (b:Paper {id: 2}), (c:Paper {id: 3}), (d:Paper {id: 4}), "
        "(e:Author {id: 5}), (a)-[:CITES]->(b), (c)-[:CITES]->(b), (e)-[:WROTE]->(d)"
    )
    return graph


def test_connected_components_numbers_components_largest_first(g):
    rows = g.cypher(
        "CALL connected_components() YIELD node, component RETURN node.id AS id, component"
    ).to_list()
    assert rows == [
        {"id": 1, "component": 0},
        {"id": 2, "component": 0},
        {"id": 3, "component": 0},
        {"id": 4, "component": 1},
        {"id": 5, "component": 1},
    ]
    scoped = g.cypher(
        "CALL connected_components({node_type: 'Paper', relationship: 'CITES'}) "
        "YIELD node, component RETURN node.id AS id, component"
    ).to_list()
    assert scoped == [{"id": 1, "component": 0}, {"id": 2, "component": 0},
                      {"id": 3, "component": 0}, {"id": 4, "component": 1}]


def test_unknown_config_key_names_the_closest_key(g):
    with pytest.raises(tovlex.CypherExecutionError) as info:
        g.cypher("CALL pagerank({dampingfactor: 0.9})")
    assert str(info.value).endswith(
        "CALL pagerank(): unknown config key 'dampingfactor'. Did you mean 'damping_factor'?")


def test_unknown_relationship_type_warns_and_ready_set_refuses(g):
    r = g.cypher("CALL connected_components({relationship: 'CITED'}) YIELD node RETURN count(node) AS n")
    assert r.to_list() == [{"n": 0}]
    assert r.diagnostics["warnings"] == [
        "CALL connected_components() references unknown relationship type 'CITED' — the graph has "
        "no such edge type, so the scoped subgraph has no edges of it. Did you mean 'CITES'?"
    ]
    with pytest.raises(tovlex.CypherExecutionError) as info:
        g.cypher("CALL ready_set({relationship: 'DEPENDS_ON', done: 'n.done'})")
    assert str(info.value).endswith(
        "CALL ready_set(): unknown relationship type 'DEPENDS_ON'.\n  Valid types: CITES, WROTE\n"
        "  A relationship type that matches no edges would report every node as ready (an empty "
        "dependency list satisfies the 'all dependencies done' test vacuously), so this is refused "
        "rather than answered.")


@pytest.mark.parametrize("where, tail", [
    ("n.year >", None),
    ("true RETURN n UNION MATCH (n) WHERE true",
     ": it must be one condition over `n`, not a query fragment"),
])
def test_a_where_that_is_not_one_condition_fails_before_the_run(g, where, tail):
    with pytest.raises(tovlex.CypherExecutionError) as info:
        g.cypher("CALL pagerank({where: $w})", params={"w": where})
    text = str(info.value)
    assert f"invalid `where` predicate '{where}'" in text
    if tail:
        assert text.endswith(tail)
    assert g.cypher("MATCH (n) RETURN count(n) AS n").to_list() == [{"n": 5}]


def test_centrality_and_community_procedures_answer_through_cypher(g):
    # a -> b <- c: b lies on the one shortest path between a and c, normalised over 5 nodes.
    scores = g.cypher(
        "CALL betweenness({relationship: 'CITES'}) YIELD node, score "
        "WITH node, score WHERE node:Paper AND node.id <= 3 RETURN node.id AS id, score ORDER BY id"
    ).to_list()
    assert [r["score"] for r in scores] == [0.0, pytest.approx(1.0 / 6.0), 0.0]
    ranks = g.cypher("CALL pagerank({max_iterations: 0}) YIELD score RETURN collect(score) AS s")
    assert ranks.to_list()[0]["s"] == [0.2] * 5
    communities = g.cypher(
        "CALL louvain() YIELD node, community RETURN node.id AS id, community ORDER BY id"
    ).to_list()
    assert [r["community"] for r in communities] == [0, 0, 0, 1, 1]


def test_a_sample_size_of_zero_is_refused(g):
    with pytest.raises(tovlex.ArgumentError) as info:
        g.cypher("CALL closeness({sample_size: 0}) YIELD node RETURN node")
    assert str(info.value).endswith("sample_size must be greater than 0")


# Procedures that yield a node column, with their other columns.
NODE_PROCEDURES = [
    ("pagerank()", ["score"]),
    ("degree()", ["score"]),
    ("closeness()", ["score"]),
    ("betweenness()", ["score"]),
    ("louvain()", ["community", "level"]),
    ("leiden()", ["community", "level"]),
    ("label_propagation()", ["community"]),
    ("connected_components()", ["component"]),
    ("k_core()", ["coreness"]),
    ("clustering_coefficient()", ["coefficient"]),
    ("eccentricity()", ["eccentricity"]),
    ("ready_set({done: 'n.id = 2'})", ["dependency_count"]),
    # Not an algorithm: the rule checks yield nodes too.
    ("null_property({type: 'Paper', property: 'year'})", []),
]


def by_node(rows):
    return sorted(rows, key=lambda r: (r["node"]["id"], repr(r)))


@pytest.mark.parametrize("call, columns", NODE_PROCEDURES, ids=[p[0] for p in NODE_PROCEDURES])
def test_a_bare_call_shows_the_nodes_it_yields(g, call, columns):
    yielded = ", ".join(["node"] + columns)
    expected = g.cypher(f"CALL {call} YIELD {yielded} RETURN {yielded}").to_list()
    assert expected and all(r["node"] is not None for r in expected)
    bare = g.cypher(f"CALL {call}")
    assert bare.columns == ["node"] + columns
    assert by_node(bare.to_list()) == by_node(expected)
    # A session reads the same table.
    assert by_node(g.session().cypher(f"CALL {call}").to_list()) == by_node(expected)


def test_a_bare_call_of_many_rows_shows_every_node():
    # Past 4,096 rows the table is built in parallel.
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 5000) AS i CREATE (:N {id: i})")
    bare = g.cypher("CALL degree()").to_list()
    assert sorted(r["node"]["properties"]["id"] for r in bare) == list(range(1, 5001))
    expected = g.cypher("CALL degree() YIELD node, score RETURN node, score").to_list()
    assert by_node(bare) == by_node(expected)


# Run over the same list of node types twice: the scope holds each node once.
@pytest.mark.parametrize("call, column", [
    ("pagerank({node_type: $t})", "score"),
    ("degree({node_type: $t})", "score"),
    ("louvain({node_type: $t})", "community"),
    ("label_propagation({node_type: $t})", "community"),
    ("connected_components({node_type: $t})", "component"),
    ("k_core({node_type: $t})", "coreness"),
    ("clustering_coefficient({node_type: $t})", "coefficient"),
    ("eccentricity({node_type: $t})", "eccentricity"),
    ("ready_set({node_type: $t, done: 'n.id = 2'})", "dependency_count"),
])
def test_a_repeated_node_type_lists_each_node_once(g, call, column):
    def run(types):
        return g.cypher(f"CALL {call} YIELD node, {column} RETURN node.id AS id, {column} AS v "
                        "ORDER BY id, v", params={"t": types}).to_list()
    once = run(["Paper"])
    assert [r["id"] for r in once] == sorted({r["id"] for r in once})
    assert run(["Paper", "Paper"]) == once
    assert run(["Paper", "Author", "Paper"]) == run(["Paper", "Author"])


def test_a_repeated_node_type_counts_each_triangle_once():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (a:T), (b:T), (c:T), (a)-[:R]->(b), (b)-[:R]->(c), (c)-[:R]->(a)")
    for procedure, column, value in [("triangle_count", "triangles", 1), ("diameter", "diameter", 1)]:
        for types in (["T"], ["T", "T"]):
            rows = g.cypher(f"CALL {procedure}({{node_type: $t}}) YIELD {column} RETURN {column}",
                            params={"t": types}).to_list()
            assert rows == [{column: value}], (procedure, types)


# connection_types written as a list literal scopes the run to the listed types, and the
# unknown-type check reads the same names: a known list passes even with the schema locked.
@pytest.mark.parametrize("call", [
    "pagerank({connection_types: $c})",
    "degree({connection_types: $c})",
    "betweenness({connection_types: $c})",
    "louvain({connection_types: $c})",
    "label_propagation({connection_types: $c})",
])
@pytest.mark.parametrize("locked", [False, True], ids=["open", "locked"])
def test_a_list_literal_of_connection_types_is_checked_as_a_list(g, call, locked):
    if locked:
        g.lock_schema()
    query = f"CALL {call} YIELD node RETURN count(node) AS n"
    as_list = g.cypher(query, params={"c": ["CITES", "WROTE"]})
    as_text = g.cypher(query, params={"c": "['CITES', 'WROTE']"})
    assert as_text.to_list() == as_list.to_list()
    assert as_text.diagnostics["warnings"] == []
    name = call.split("(")[0]
    if locked:
        with pytest.raises(tovlex.CypherExecutionError) as info:
            g.cypher(query, params={"c": "['CITES', 'CITED']"})
        assert f"CALL {name}(): unknown relationship type 'CITED'. Did you mean 'CITES'?" in str(
            info.value)
    else:
        r = g.cypher(query, params={"c": "['CITES', 'CITED']"})
        assert r.diagnostics["warnings"] == [
            f"CALL {name}() references unknown relationship type 'CITED' — the graph has no such "
            "edge type, so the scoped subgraph has no edges of it. Did you mean 'CITES'?"]
