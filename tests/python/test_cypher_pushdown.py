"""WHERE conditions moved into patterns and relationship filters answer as the plain plan.

Every query runs twice, with the optimizer and with disable_optimizer=True, over a graph made
to trip the rewrites: missing and null properties, a text where a number is expected, integers
next to equal floats, lists, a self-loop and relationships without the filtered property.
"""

import pytest

import tovlex


@pytest.fixture(params=["memory", "mapped", "indexed"])
def g(request):
    # "indexed": a memory graph whose P nodes have indexes, so pushed conditions are answered
    # by index lookups and range scans rather than by reading every node.
    g = tovlex.KnowledgeGraph(storage="memory" if request.param == "indexed" else request.param)
    g.cypher(
        "CREATE (:P {name: 'Ann', age: 30, tags: [1, 2], k: 1}), (:P {name: 'Bob', age: 41, k: 2}), "
        "(:P {name: 'Cid', k: 1}), (:P {name: 'Al', age: '40'}), (:P {name: 'Dee', age: null}), "
        "(:Q {name: 'Amy', age: 35.0, k: 1.0}), (:Q {name: 'Abe', age: 30})")
    g.cypher(
        "MATCH (a {name: 'Ann'}), (b {name: 'Bob'}), (c {name: 'Cid'}), (d {name: 'Al'}), "
        "(e {name: 'Amy'}) "
        "CREATE (a)-[:K {w: 1, since: 2001}]->(b), (b)-[:K {w: 2.0}]->(c), (c)-[:K]->(a), "
        "(a)-[:L {w: 5, tag: 'alpha'}]->(d), (d)-[:K {w: 1}]->(d), (e)-[:L {w: 'x'}]->(a), "
        "(b)-[:K {w: 1}]->(e)")
    if request.param == "indexed":
        for prop in ["age", "name", "k"]:
            g.cypher(f"CREATE INDEX FOR (n:P) ON (n.{prop})")
    return g


def rows(result):
    return sorted(repr(sorted(r.items())) for r in result.to_list())


QUERIES = [
    # node conditions: ranges, strings, nulls, missing and mistyped properties
    "MATCH (n:P) WHERE n.age > 30 AND n.name STARTS WITH 'A' RETURN n.name",
    "MATCH (n) WHERE n.age > 29 AND n.age <= 40 RETURN n.name",
    "MATCH (n) WHERE 40 >= n.age AND n.name =~ 'A.*' RETURN n.name",
    "MATCH (n) WHERE n.age = null AND n.name = 'Dee' RETURN n.name",
    "MATCH (n) WHERE n.age = 35 RETURN n.name",
    "MATCH (n) WHERE n.k = 1 AND n.name ENDS WITH 'y' RETURN n.name",
    "MATCH (n) WHERE n.tags = [1, 2.0] RETURN n.name",
    "MATCH (n) WHERE n.tags = [1, null] RETURN n.name",
    "MATCH (n) WHERE n.name CONTAINS 'e' AND n.missing < 3 RETURN n.name",
    "MATCH (n) WHERE n.age IN [30, 41, null] RETURN n.name",
    "MATCH (n) WHERE id(n) = 1 RETURN n.name",
    # OR chains folded into IN lists, also under NOT
    "MATCH (n) WHERE n.name = 'Ann' OR n.name = 'Bob' OR n.age = 41 RETURN n.name",
    "MATCH (n) WHERE NOT (n.age = 30 OR n.age = 41) RETURN n.name",
    "MATCH (n) WHERE n.age = 30 OR n.age = null RETURN n.name",
    "MATCH (n) WHERE n.age IN [] OR n.age = 41 OR n.age IN [30, null] RETURN n.name",
    # joins with earlier clauses
    "UNWIND ['Ann', 'Cid', null] AS x MATCH (n) WHERE n.name = x RETURN n.name, x",
    "MATCH (a:P {name: 'Ann'}) MATCH (b) WHERE b.age = a.age RETURN b.name",
    "MATCH (a:P) MATCH (b:Q) WHERE b.k = a.k AND b.name <> 'x' RETURN a.name, b.name",
    "MATCH (a:P) WITH a MATCH (a)-[:K]->(b) WHERE b.k = a.k RETURN a.name, b.name",
    "MATCH (a:P) MATCH (a)-[:K]->(b) WHERE a.age > 20 AND b.name =~ '.*' RETURN a.name, b.name",
    # OPTIONAL MATCH: conditions of the optional pattern keep the null rows
    "MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(b) WHERE b.k = 1 AND b.name <> 'x' RETURN a.name, b.name",
    "OPTIONAL MATCH (n:P) WHERE n.age > 100 RETURN n.name",
    "MATCH (a:P) OPTIONAL MATCH (a)-[r]->(b) WHERE r.w > 1 RETURN a.name, b.name",
    # relationship conditions, three-valued under NOT and OR
    "MATCH (a)-[r]->(b) WHERE NOT r.w = 1 RETURN a.name, b.name",
    "MATCH (a)-[r]->(b) WHERE r.w = 1 OR r.w > 'a' RETURN a.name, b.name",
    "MATCH (a)-[r]->(b) WHERE NOT (r.w > 1 OR r.since = 2001) RETURN a.name, b.name",
    "MATCH (a)-[r]->(b) WHERE r.w >= 1 AND a.name <> 'Cid' RETURN a.name, b.name",
    "MATCH (a)-[r]->(b) WHERE r.tag STARTS WITH 'al' RETURN a.name, b.name",
    "MATCH (a)-[r]->(b) WHERE NOT r.tag CONTAINS 'z' RETURN a.name, b.name",
    "MATCH (a)-[r]->(b) WHERE type(r) = 'L' RETURN a.name, b.name",
    "MATCH (a)-[r]->(b) WHERE type(r) IN ['K', 'L'] AND NOT type(r) = 'K' RETURN a.name",
    "MATCH (a)-[r]->(b) WHERE startNode(r) = b RETURN a.name, b.name",
    "MATCH (a)-[r]->(b) WHERE endNode(r) = b AND startNode(r) = a RETURN a.name, b.name",
    "MATCH (a)<-[r]-(b) WHERE startNode(r) = b RETURN a.name, b.name",
    "MATCH (a)-[r]-(b) WHERE startNode(r) = b RETURN a.name, b.name",
    "MATCH (a)-[r]->() WHERE endNode(r) = a RETURN a.name",
    "MATCH (a)<-[r]-() WHERE endNode(r) = a RETURN a.name",
    "MATCH (a)-[r]->(b)-[s]->(c) WHERE r.w = 1 AND s.w = 2 RETURN a.name, c.name",
    # short fixed-length relationships as plain hops
    "MATCH (a)-[:K*2]->(b) RETURN a.name, b.name",
    "MATCH (a)-[:K*2]-(b) RETURN a.name, b.name",
    "MATCH (a)-[:K*2]->(b) RETURN *",
    "MATCH (a)-[:K*1]->(b)-[:L]->(c) RETURN a.name, c.name",
    "MATCH (a {name: 'Al'})-[:K*1..1]-(b) RETURN b.name",
    # elementId anchors
    "MATCH (n) WHERE elementId(n) = '1' RETURN n.name",
    "MATCH (n)-[:K]->(m) WHERE elementId(m) = '2' AND elementId(n) = 1 RETURN n.name",
    "MATCH (n) WHERE elementId(n) = '+1' RETURN n.name",
    "MATCH (n) WHERE elementId(n) = '99999999' RETURN n.name",
    "MATCH (n) WHERE elementId(n) = '4294967295' RETURN n.name",
    "MATCH (n) WHERE elementId(n) = '18446744073709551615' RETURN n.name",
    # shortest paths between the nodes that pass
    "MATCH p = shortestPath((a {name: 'Ann'})-[*]-(b)) WHERE b.k = 1 AND b.name =~ '.*' "
    "RETURN b.name, length(p)",
    "MATCH p = allShortestPaths((a)-[*]->(b)) WHERE a.age < 31 AND b.k = 1 RETURN a.name, b.name",
    # cost ordering
    "MATCH (n) WHERE EXISTS { (n)-->() } AND n.age > 30 RETURN n.name",
    "MATCH (n) WHERE (n.k = 1 OR EXISTS { (n)-[:L]->() }) AND n.age IS NOT NULL RETURN n.name",
    # UNWIND handing its list over
    "WITH ['a', 'b'] AS xs UNWIND xs AS x RETURN x",
    "WITH ['a', 'b'] AS xs UNWIND xs AS x RETURN x, size(xs) AS n",
]


@pytest.mark.parametrize("query", QUERIES)
def test_rewritten_plan_gives_the_plain_rows(g, query):
    assert rows(g.cypher(query)) == rows(g.cypher(query, disable_optimizer=True))


@pytest.mark.parametrize("query, params", [
    ("MATCH (n) WHERE n.age > $min AND n.name STARTS WITH $p RETURN n.name", {"min": 29, "p": "A"}),
    ("MATCH (n) WHERE n.age IN $ages RETURN n.name", {"ages": [30, 41]}),
    ("MATCH (n) WHERE n.age IN $ages RETURN n.name", {"ages": "[30]"}),
    ("MATCH (n) WHERE n.age IN $ages RETURN n.name", {"ages": None}),
    ("MATCH (n) WHERE NOT n.age IN $ages RETURN n.name", {"ages": [30, None]}),
    ("MATCH (n) WHERE n.tags IN $lists RETURN n.name", {"lists": [[1, 2.0], [3]]}),
    ("MATCH (n) WHERE n.age = $a RETURN n.name", {"a": None}),
    ("MATCH (a)-[r]->(b) WHERE r.w = $w AND NOT type(r) = $t RETURN a.name", {"w": 1, "t": "L"}),
    ("MATCH (n) WHERE elementId(n) = $id RETURN n.name", {"id": "2"}),
    ("MATCH (n) WHERE elementId(n) = $id RETURN n.name", {"id": -2}),
    ("MATCH (n {k: $k}) WHERE n.age > 20 RETURN n.name", {"k": 1}),
])
def test_bound_parameters_give_the_plain_rows(g, query, params):
    plain = g.cypher(query, params=params, disable_optimizer=True)
    assert rows(g.cypher(query, params=params)) == rows(plain)


def test_start_and_end_node_are_the_stored_ends_whichever_way_the_arrow_points(g):
    expected = [{"s": "Ann", "e": "Bob"}]
    for query in ["MATCH (a {name: 'Ann'})-[r:K]->(b {name: 'Bob'}) RETURN startNode(r).name AS s, endNode(r).name AS e",
                  "MATCH (b {name: 'Bob'})<-[r:K]-(a {name: 'Ann'}) RETURN startNode(r).name AS s, endNode(r).name AS e",
                  "MATCH (b {name: 'Bob'})-[r:K]-(a {name: 'Ann'}) RETURN startNode(r).name AS s, endNode(r).name AS e"]:
        assert g.cypher(query).to_list() == expected, query
        assert g.cypher(query, disable_optimizer=True).to_list() == expected, query


def test_an_element_id_naming_a_vacant_slot_matches_nothing(g):
    gone = g.cypher("MATCH (n {name: 'Cid'}) RETURN elementId(n) AS id").to_list()[0]["id"]
    g.cypher("MATCH (n {name: 'Cid'}) DETACH DELETE n")
    for query in [f"MATCH (n) WHERE elementId(n) = '{gone}' RETURN n.name",
                  f"MATCH (n)-[r]->(m) WHERE elementId(m) = '{gone}' RETURN n.name",
                  f"OPTIONAL MATCH (n) WHERE elementId(n) = '{gone}' RETURN n.name"]:
        assert rows(g.cypher(query)) == rows(g.cypher(query, disable_optimizer=True))
    assert g.cypher(f"MATCH (n) WHERE elementId(n) = '{gone}' RETURN n").to_list() == []


def operations(g, query, **options):
    return [r["operation"] for r in g.cypher("EXPLAIN " + query, **options).to_list()]


@pytest.mark.parametrize("query, passes", [
    ("MATCH (n:P) WHERE n.age > 30 RETURN n", ["push_where_into_match.1"]),
    ("MATCH (n:P) WHERE n.name = 'A' OR n.name = 'B' RETURN n",
     ["fold_or_to_in", "push_where_into_match.2"]),
    ("MATCH (n) WHERE elementId(n) = '3' RETURN n", ["anchor_element_id"]),
    ("MATCH (a)-[:K*2]->(b) RETURN b", ["lower_fixed_var_length_hops"]),
    ("MATCH (a)-[r]->(b) WHERE r.w > 1 RETURN b", ["extract_pushable_rel_predicates"]),
    ("MATCH (n) WHERE n.name =~ 'A' AND n.age IS NULL RETURN n", ["reorder_predicates_by_cost"]),
    ("MATCH (n) WHERE n.name =~ 'A' AND n.age =~ 'x' RETURN n", []),
    ("MATCH (n) RETURN n", []),
])
def test_explain_tags_exactly_the_passes_that_changed_the_plan(g, query, passes):
    ours = ["push_where_into_match.1", "fold_or_to_in", "push_where_into_match.2",
            "anchor_element_id", "extract_pushable_rel_predicates", "lower_fixed_var_length_hops",
            "reorder_predicates_by_cost"]
    tags = [op[len("OptimizerPass "):] for op in operations(g, query)
            if op.startswith("OptimizerPass ")]
    assert [t for t in tags if t in ours] == passes


def test_explain_shows_no_where_once_every_condition_is_an_edge_filter(g):
    assert "Where" not in operations(g, "MATCH (a)-[r]->(b) WHERE r.w > 1 AND r.tag = 'x' RETURN b")
    assert "Where" in operations(g, "MATCH (a)-[r]->(b) WHERE r.w > 1 AND a.name =~ 'A.*' RETURN b")
    assert "Where" in operations(g, "MATCH (a)-[r]->(b) WHERE r.w > 1 RETURN b",
                                 disable_optimizer=True)


def test_explain_shows_no_expand_once_short_hops_are_lowered(g):
    assert not [op for op in operations(g, "MATCH (a)-[:K*2]->(b) RETURN b") if op.startswith("Expand")]
    assert [op for op in operations(g, "MATCH (a)-[:K*2]->(b) RETURN b",
                                    disabled_passes=["lower_fixed_var_length_hops"])
            if op.startswith("Expand")]


@pytest.mark.parametrize("query", [
    "MATCH (n:P) WHERE 1 / n.a > 0 AND n.age > 30 RETURN n.b",
    "MATCH (n:P) WHERE n.age > 30 AND 1 / n.a > 0 RETURN n.b",
    "MATCH (n:P) WHERE n.b =~ '(' AND n.age > 100 RETURN n.b",
    "MATCH (n:P)-[r]->(m) WHERE 1 / n.a > 0 AND r.w > 1 RETURN n.b",
    "MATCH (n:P) WHERE 1 / n.a = 1 OR n.b = 'z' OR n.b = 'q' RETURN n.b",
    "MATCH (n:P) WHERE 1 / n.a > 0 AND elementId(n) = '1' RETURN n.b",
    "MATCH (n:P) WHERE 1 / n.a > 0 OR n.b = 'z' RETURN n.b",
])
def test_a_condition_that_fails_as_written_fails_once_optimized(query):
    # The node with a = 0 fails the division; it is also the one every other condition rejects,
    # so a plan that filtered it out first would answer instead of failing.
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {a: 0, b: 'z'})-[:R {w: 0}]->(:P {a: 1, b: 'y', age: 40}), "
             "(:P {a: 2, b: 'x', age: 50})-[:R {w: 5}]->(:P {a: 3, b: 'w', age: 60})")
    with pytest.raises(tovlex.CypherExecutionError) as plain:
        g.cypher(query, disable_optimizer=True)
    with pytest.raises(tovlex.CypherExecutionError) as optimized:
        g.cypher(query)
    assert str(optimized.value) == str(plain.value)
