"""The graph-check procedures of CALL: hygiene rules, relationship rules, outline, kg_knn, and the
ontology audit with its listings and the ontology-wide rule forms."""
import pandas as pd
import pytest

import tovlex

DASH = "\u2014"


def rows(g, query):
    return g.cypher(query).to_list()


def error_of(g, query):
    with pytest.raises(Exception) as err:
        g.cypher(query)
    return str(err.value)


def small_graph():
    """Persons 1-3 and Company 10: 1 and 2 KNOW each other, 3 KNOWS 1, 1 WORKS_AT 10."""
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Person {id: 1, name: 'Ann'}), (:Person {id: 2, name: 'Bo'}), "
             "(:Person {id: 3, name: 'Cy'}), (:Company {id: 10, name: 'Acme'})")
    g.cypher("MATCH (a:Person {id: 1}), (b:Person {id: 2}), (c:Person {id: 3}), "
             "(k:Company {id: 10}) CREATE (a)-[:KNOWS]->(b), (b)-[:KNOWS]->(a), "
             "(c)-[:KNOWS]->(a), (a)-[:WORKS_AT]->(k)")
    return g


HINT_CYCLE = f" Accepted parameters {DASH} required: [type, edge]."


@pytest.mark.parametrize("query, message", [
    ("CALL cycle_2step({type: 'Person'}) YIELD node_a, node_b",
     f"CALL cycle_2step: missing required parameter 'edge'. Use map syntax {DASH} e.g. "
     f"CALL cycle_2step({{edge: 'X'}}).{HINT_CYCLE}"),
    ("CALL cycle_2step({type: null, edge: 'KNOWS'}) YIELD node_a, node_b",
     "CALL cycle_2step: parameter 'type' must be a string, got Null"),
    ("CALL cycle_2step({type: 'Person', edge: 'KNOWS'}) YIELD node_b",
     "CALL cycle_2step: must YIELD 'node_a'. Got [\"node_b\"]."),
    ("CALL kg_knn({lat: '10', lon: 1, target_type: 'Person'}) YIELD node, distance_m",
     "CALL kg_knn: parameter 'lat' must be numeric, got String(\"10\")"),
    ("CALL kg_knn({lon: 1, target_type: 'Person'}) YIELD node, distance_m",
     f"CALL kg_knn: missing required parameter 'lat'. Accepted parameters {DASH} "
     "required: [lat, lon, target_type], optional: [k]."),
    ("CALL kg_knn({lat: 1, lon: 1, target_type: 'Person'}) YIELD node",
     "CALL kg_knn: must YIELD 'distance_m'. Got [\"node\"]."),
    ("CALL kg_knn({lat: 1, lon: 1, target_type: 'Nope'}) YIELD node, distance_m",
     "Type 'Nope' has no nodes in this graph"),
    ("CALL outline({root: 1, edge: 'KNOWS', max_depth: 2.0}) YIELD node",
     "CALL outline: 'max_depth' must be an integer, got Float64"),
    ("CALL outline({root: 1, edge: 'KNOWS', max_depth: -1}) YIELD node",
     "CALL outline: 'max_depth' must be non-negative"),
    ("CALL outline({edge: 'KNOWS'}) YIELD node",
     "CALL outline: missing required parameter 'root'"),
    ("CALL outline({root: 1}) YIELD node",
     f"CALL outline: missing required parameter 'edge'. Use map syntax {DASH} e.g. "
     f"CALL outline({{edge: 'X'}}). Accepted parameters {DASH} required: [root, edge], "
     "optional: [root_type, max_depth]."),
    ("CALL outline({root: 1, root_type: 'Nope', edge: 'KNOWS'}) YIELD node",
     "CALL outline: no node with id 1 and root_type 'Nope'"),
    ("CALL outline({root: 99, edge: 'KNOWS'}) YIELD node", "CALL outline: no node with id 99"),
    ("CALL orphan_node({type: 'Person', direction: 'IN'}) YIELD node",
     "CALL orphan_node: invalid direction 'IN'. Use 'in', 'out', or 'both'."),
    ("CALL node_property_violation({a: 1})",
     f"CALL node_property_violation takes no parameters {DASH} it reads class declarations."),
    ("CALL edge_property_violation({a: 1})",
     f"CALL edge_property_violation takes no parameters {DASH} it lists the flagged edges of "
     "every declaration carrying required_properties or property_types."),
    ("CALL node_property_violation()",
     f"node_property_violation: no ontology declared {DASH} define one with define_ontology()"),
    ("CALL ontology_audit()",
     f"ontology_audit: no ontology declared {DASH} define one with define_ontology()"),
    ("CALL ontology_audit({x: 1})",
     "CALL ontology_audit(): unknown parameter 'x'. The only accepted parameter is "
     "{by: 'domain_class' | 'property'}."),
    ("CALL ontology_audit({by: 'Domain_Class'})",
     "CALL ontology_audit(): invalid 'by' value 'Domain_Class'. Valid values: domain_class, "
     "property."),
    ("CALL ontology_audit({by: 3})",
     "CALL ontology_audit(): invalid 'by' value '3'. Valid values: domain_class, property."),
    ("CALL transitivity_violation() YIELD a, b, c, rule",
     f"CALL transitivity_violation: missing required parameter 'rel'. Use map syntax {DASH} "
     f"e.g. CALL transitivity_violation({{rel: 'X'}}). Accepted parameters {DASH} "
     "required: [rel]."),
    ("CALL duplicate_id({type: 'Nope'}) YIELD node", "Type 'Nope' has no nodes in this graph"),
    # A malformed bound is refused instead of being read as "no bound".
    ("CALL cardinality_violation({type: 'Person', edge: 'KNOWS', max: 'two'}) YIELD node, count",
     "CALL cardinality_violation: parameter 'max' must be an integer, got String(\"two\")"),
    ("CALL cardinality_violation({type: 'Person', edge: 'KNOWS', min: null}) YIELD node, count",
     "CALL cardinality_violation: parameter 'min' must be an integer, got Null"),
    # A misspelt key is refused instead of being ignored.
    ("CALL cardinality_violation({type: 'Person', edge: 'KNOWS', mx: 2}) YIELD node, count",
     f"CALL cardinality_violation: unknown parameter 'mx'. Did you mean 'max'? Accepted "
     f"parameters {DASH} required: [type, edge], optional: [min, max]."),
    ("CALL orphan_node({type: 'Person', dirction: 'in'}) YIELD node",
     f"CALL orphan_node: unknown parameter 'dirction'. Did you mean 'direction'? Accepted "
     f"parameters {DASH} required: [type], optional: [link_type, direction]."),
])
def test_bad_calls_fail_with_their_message(query, message):
    g = small_graph()
    assert message in error_of(g, query)


def test_parameter_readers_accept_what_they_should():
    g = small_graph()
    # The empty string is a string; integer coordinates are numbers.
    assert rows(g, "CALL self_loop({type: 'Person', edge: ''}) YIELD node") == []
    g.set_spatial("Person", location=("lat", "lon"))
    assert rows(g, "CALL kg_knn({lat: 52, lon: 13, target_type: 'Person'}) "
                   "YIELD node, distance_m") == []


def test_yield_aliases_bind_under_the_first_item():
    g = small_graph()
    assert rows(g, "CALL outline({root: 1, root_type: 'Person', edge: 'WORKS_AT'}) "
                   "YIELD node AS n, depth AS d RETURN n.name AS name, d") == [
        {"name": "Ann", "d": 0}, {"name": "Acme", "d": 1}]


# ---- hygiene rules -----------------------------------------------------------------------------

def test_duplicates_are_keyed_by_the_value():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, title: 'X'}), (:P {id: 2, title: 'Y'}), (:P {id: 3, title: 'X'}), "
             "(:P {id: 4}), (:P {id: 5}), (:P {id: 6, title: 'X'})")
    assert rows(g, "CALL duplicate_title({type: 'P'}) YIELD node RETURN node.id AS i") == [
        {"i": 1}, {"i": 3}, {"i": 6}]
    g.cypher("CREATE (:Q {id: 7}), (:Q {id: 'Int64(7)'}), (:Q {id: 'a'}), (:Q {id: 'a'})")
    # The integer 7 and the text "Int64(7)" are different ids.
    assert rows(g, "CALL duplicate_id({type: 'Q'}) YIELD node RETURN node.id AS i") == [
        {"i": "a"}, {"i": "a"}]


def test_null_property_self_loop_and_parallel_edges():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:N {id: 1, v: ''}), (:N {id: 2}), (:N {id: 3, v: 0}), (:N {id: 4, v: false}),"
             " (:N {id: 5, v: 'x'}), (:N {id: 6, v: null})")
    assert rows(g, "CALL null_property({type: 'N', property: 'v'}) YIELD node "
                   "RETURN node.id AS i") == [{"i": 1}, {"i": 2}, {"i": 6}]

    g.cypher("MATCH (a:N {id: 1}), (b:N {id: 2}) CREATE (a)-[:R]->(a), (a)-[:R]->(a), "
             "(b)-[:S]->(b), (a)-[:R]->(b), (a)-[:R]->(b), (a)-[:R]->(b), (b)-[:R]->(a), "
             "(a)-[:S]->(b)")
    assert rows(g, "CALL self_loop({type: 'N', edge: 'R'}) YIELD node RETURN node.id AS i") == [
        {"i": 1}]
    assert rows(g, "CALL parallel_edges({edge: 'R'}) YIELD a, b, count "
                   "RETURN a.id AS a, b.id AS b, count ORDER BY a, b") == [
        {"a": 1, "b": 1, "count": 2}, {"a": 1, "b": 2, "count": 3}]
    assert "must YIELD 'count'" in error_of(g, "CALL parallel_edges({edge: 'R'}) YIELD a, b")


# ---- relationship rules ------------------------------------------------------------------------

def test_cycle_orphan_and_inverse():
    g = small_graph()
    g.cypher("MATCH (a:Person {id: 1}), (b:Person {id: 2}) CREATE (a)-[:KNOWS]->(b)")
    g.cypher("CREATE (:Person {id: 4, name: 'Lone'})")
    # The mutual pair from its lower side, once per parallel edge; Cy's edge has no back edge.
    assert rows(g, "CALL cycle_2step({type: 'Person', edge: 'KNOWS'}) YIELD node_a, node_b "
                   "RETURN node_a.id AS a, node_b.id AS b") == [{"a": 1, "b": 2}, {"a": 1, "b": 2}]
    assert rows(g, "CALL orphan_node({type: 'Person'}) YIELD node RETURN node.id AS i") == [
        {"i": 4}]
    assert rows(g, "CALL orphan_node({type: 'Person', direction: 'in'}) YIELD node "
                   "RETURN node.id AS i") == [{"i": 3}, {"i": 4}]
    assert len(rows(g, "CALL orphan_node({type: 'Person', link_type: 'NONE'}) YIELD node")) == 4
    assert rows(g, "CALL inverse_violation({rel_a: 'KNOWS', rel_b: 'KNOWS'}) YIELD a, b, rule "
                   "RETURN a.id AS a, b.id AS b, rule") == [{"a": 3, "b": 1, "rule": "KNOWS"}]


def test_missing_edges_check_the_direction_first():
    g = small_graph()
    assert rows(g, "CALL missing_required_edge({type: 'Person', edge: 'WORKS_AT'}) YIELD node "
                   "RETURN node.id AS i") == [{"i": 2}, {"i": 3}]
    assert rows(g, "CALL missing_inbound_edge({type: 'Person', edge: 'KNOWS'}) YIELD node "
                   "RETURN node.id AS i") == [{"i": 3}]
    assert error_of(g, "CALL missing_required_edge({type: 'Company', edge: 'WORKS_AT'}) "
                       "YIELD node").endswith(
        f"DirectionMismatch in CALL missing_required_edge: 'WORKS_AT' flows [\"Person\"] \u2192 "
        f"[\"Company\"] {DASH} 'Company' is on the target side. Use missing_inbound_edge with "
        "the same parameters instead.")
    assert error_of(g, "CALL missing_inbound_edge({type: 'Person', edge: 'WORKS_AT'}) "
                       "YIELD node").endswith(
        f"'Person' is on the source side. Use missing_required_edge with the same parameters "
        "instead.")
    # A connection type the graph has never seen passes the check.
    assert len(rows(g, "CALL missing_required_edge({type: 'Person', edge: 'NEW'}) "
                       "YIELD node")) == 3


@pytest.mark.parametrize("bounds, expected", [
    ("min: -3", []),
    ("max: 0", [(1, 1), (2, 1), (3, 1)]),
    ("min: 2", [(1, 1), (2, 1), (3, 1)]),
    ("max: 2.7", []),
    ("max: 0.9", [(1, 1), (2, 1), (3, 1)]),
])
def test_cardinality_bounds(bounds, expected):
    g = small_graph()
    got = rows(g, f"CALL cardinality_violation({{type: 'Person', edge: 'KNOWS', {bounds}}}) "
                  "YIELD node, count RETURN node.id AS i, count")
    assert [(r["i"], r["count"]) for r in got] == expected


def test_endpoint_types_and_transitivity():
    g = small_graph()
    assert rows(g, "CALL type_range_violation({edge: 'KNOWS', expected_target: 'Person'}) "
                   "YIELD source, target") == []
    assert rows(g, "CALL type_domain_violation({edge: 'WORKS_AT', expected_source: 'Company'}) "
                   "YIELD source, target, rule RETURN source.id AS s, target.id AS t, rule") == [
        {"s": 1, "t": 10, "rule": "WORKS_AT"}]
    assert rows(g, "CALL type_range_violation({edge: 'NONE', expected_target: 'X'}) "
                   "YIELD source, target") == []

    t = tovlex.KnowledgeGraph()
    t.cypher("CREATE (:T {id: 'A'}), (:T {id: 'B'}), (:T {id: 'C'}), (:T {id: 'D'})")
    t.cypher("MATCH (a:T {id: 'A'}), (b:T {id: 'B'}), (c:T {id: 'C'}), (d:T {id: 'D'}) "
             "CREATE (a)-[:IN]->(b), (b)-[:IN]->(c), (b)-[:IN]->(a), (c)-[:IN]->(d), "
             "(b)-[:IN]->(d)")
    got = rows(t, "CALL transitivity_violation({rel: 'IN'}) YIELD a, b, c "
                  "RETURN a.id AS a, b.id AS b, c.id AS c ORDER BY a, b, c")
    # A->B->A closes on A; A->B->D and A->B->C lack A->D and A->C; B->C->D has B->D.
    assert got == [{"a": "A", "b": "B", "c": "C"}, {"a": "A", "b": "B", "c": "D"}]


# ---- outline -----------------------------------------------------------------------------------

def tree():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Part {id: 'A'}), (:Part {id: 'B'}), (:Part {id: 'C'}), (:Part {id: 'D'}), "
             "(:Part {id: 'E'}), (:Part {id: 'X'}), (:Kit {id: 'X'})")
    g.cypher("MATCH (a:Part {id: 'A'}), (b:Part {id: 'B'}), (c:Part {id: 'C'}), "
             "(d:Part {id: 'D'}), (e:Part {id: 'E'}), (x:Part {id: 'X'}) "
             "CREATE (a)-[:HAS]->(b), (a)-[:HAS]->(c), (b)-[:HAS]->(d), (d)-[:HAS]->(a), "
             "(c)-[:HAS]->(d), (e)-[:HAS]->(a), (a)-[:OTHER]->(x)")
    return g


def test_outline_walks_breadth_first():
    g = tree()
    got = rows(g, "CALL outline({root: 'A', edge: 'HAS'}) YIELD node, depth, parent_id, "
                  "parent_token, node_type, node_id_type RETURN node.id AS id, depth, parent_id, "
                  "parent_token IS NULL AS top, node_type, node_id_type")
    assert [(r["id"], r["depth"], r["parent_id"]) for r in got[:1]] == [("A", 0, None)]
    assert got[0]["top"] and not any(r["top"] for r in got[1:])
    assert sorted((r["id"], r["depth"], r["parent_id"]) for r in got[1:3]) == [
        ("B", 1, "A"), ("C", 1, "A")]
    # D is listed once, under whichever depth-1 node reached it first; E only points at A.
    assert [(r["id"], r["depth"]) for r in got[3:]] == [("D", 2)]
    assert {(r["node_type"], r["node_id_type"]) for r in got} == {("Part", "String")}
    for depth, count in [(0, 1), (1, 3)]:
        assert len(rows(g, f"CALL outline({{root: 'A', edge: 'HAS', max_depth: {depth}}}) "
                           "YIELD node")) == count


def test_outline_root_resolution():
    g = tree()
    assert "CALL outline: root X is ambiguous; pass root_type to select one node" in error_of(
        g, "CALL outline({root: 'X', edge: 'HAS'}) YIELD node")
    assert rows(g, "CALL outline({root: 'X', root_type: 'Kit', edge: 'HAS'}) YIELD node_type") == [
        {"node_type": "Kit"}]
    # Ids compare by value: the float 7.0 is not the integer 7.
    g.cypher("CREATE (:Num {id: 7})")
    assert len(rows(g, "CALL outline({root: 7, edge: 'HAS'}) YIELD node")) == 1
    assert "no node with id" in error_of(g, "CALL outline({root: 7.0, edge: 'HAS'}) YIELD node")
    # Loaded integer ids are unique ids; an integer root finds them, a text root does not.
    u = tovlex.KnowledgeGraph()
    u.add_nodes(pd.DataFrame({"id": [7, 8]}), "U", "id")
    u.add_nodes(pd.DataFrame({"id": ["7"]}), "S", "id")
    assert rows(u, "CALL outline({root: 7, edge: 'X'}) YIELD node_id_type, node_type") == [
        {"node_id_type": "UniqueId", "node_type": "U"}]
    assert rows(u, "CALL outline({root: '7', edge: 'X'}) YIELD node_id_type, node_type") == [
        {"node_id_type": "String", "node_type": "S"}]


# ---- kg_knn ------------------------------------------------------------------------------------

def places():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Site {id: 1, lat: 52.0, lon: 13.0}), (:Site {id: 2, lat: 52.0, lon: 13.0}),"
             " (:Site {id: 3, lat: 53.0, lon: 13.0}), (:Site {id: 4, lat: '52.1', lon: 13.0, "
             "wkt: 'POINT (13.0 52.5)'}), (:Site {id: 5, lat: 60.0}), "
             "(:Site {id: 6, wkt: 'not wkt'})")
    g.set_spatial("Site", location=("lat", "lon"), geometry="wkt")
    return g


def test_kg_knn_orders_by_distance_then_larger_index():
    g = places()
    got = rows(g, "CALL kg_knn({lat: 52.0, lon: 13.0, target_type: 'Site'}) "
                  "YIELD node, distance_m RETURN node.id AS i, distance_m")
    # Two sites at the query point (larger index first), then the WKT centroid, then 53 N;
    # the site without a longitude and the one with broken WKT have no position.
    assert [r["i"] for r in got] == [2, 1, 4, 3]
    assert got[0]["distance_m"] == 0.0
    assert 55_000 < got[2]["distance_m"] < 56_000
    assert 111_000 < got[3]["distance_m"] < 112_000
    for k, count in [("0", 1), ("-5", 1), ("2.9", 2), ("'3'", 4)]:
        assert len(rows(g, f"CALL kg_knn({{lat: 52, lon: 13, target_type: 'Site', k: {k}}}) "
                           "YIELD node, distance_m")) == count, k


def test_kg_knn_without_spatial_configuration_gives_nothing():
    g = small_graph()
    assert rows(g, "CALL kg_knn({lat: 1, lon: 1, target_type: 'Person'}) "
                   "YIELD node, distance_m") == []


# ---- ontology ----------------------------------------------------------------------------------

def staffed(ontology):
    """Seven Person sources (one an Employee), two Company and one Place source, all WORKS_AT
    the Place 100; edges 1, 2 and the Company ones lack `role`, edge 3 lacks `since`."""
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 6) AS i CREATE (:Person {id: i})")
    g.cypher("CREATE (:Employee {id: 7}), (:Company {id: 8}), (:Company {id: 9}), "
             "(:Place {id: 10}), (:Place {id: 100})")
    g.cypher("MATCH (p:Place {id: 100}), (s) WHERE s.id < 100 "
             "CREATE (s)-[:WORKS_AT {since: 2000, role: 'r'}]->(p)")
    g.cypher("MATCH (s)-[w:WORKS_AT]->() WHERE s.id IN [1, 2, 8, 9] REMOVE w.role")
    g.cypher("MATCH (s {id: 3})-[w:WORKS_AT]->() REMOVE w.since")
    g.define_ontology(ontology)
    return g


CLASSES = {"Person": {}, "Employee": {"is_a": "Person"}, "Company": {}, "Place": {}}


def test_audit_counts_domain_violations_with_subclasses():
    g = staffed({"classes": CLASSES, "relationships": {"WORKS_AT": {"domain": "Person"}}})
    assert rows(g, "CALL ontology_audit() YIELD rule, violations, exempted, total, pct, "
                   "severity") == [
        {"rule": "WORKS_AT.domain", "violations": 3, "exempted": 0, "total": 10, "pct": 30.0,
         "severity": "advisory"}]
    assert rows(g, "CALL ontology_audit() YIELD entity_kind, domain_class, property") == [
        {"entity_kind": "edge", "domain_class": None, "property": None}]
    assert rows(g, "CALL ontology_audit({by: 'domain_class'}) YIELD domain_class, violations, "
                   "exempted, total, pct") == [
        {"domain_class": "Company", "violations": 2, "exempted": 0, "total": 10, "pct": 20.0},
        {"domain_class": "Place", "violations": 1, "exempted": 0, "total": 10, "pct": 10.0}]
    # Nothing yielded: one empty row per scorecard row.
    assert len(g.cypher("CALL ontology_audit() YIELD rule WITH 1 AS x RETURN x").to_list()) == 1


def test_audit_property_checks_match_the_edge_listing():
    # Exempting Org covers its declared descendant Company.
    classes = {**CLASSES, "Org": {}, "Company": {"is_a": "Org"}}
    g = staffed({"classes": classes, "relationships": {"WORKS_AT": {
        "required_properties": ["since", "role", "since"],
        "property_types": {"since": "string"},
        "exempt": {"required_properties": ["Org"]},
        "enforcement": {"property_types": "error"}}}})
    audit = rows(g, "CALL ontology_audit() YIELD rule, violations, exempted, total, severity")
    assert audit == [
        {"rule": "WORKS_AT.required_properties", "violations": 3, "exempted": 2, "total": 10,
         "severity": "advisory"},
        {"rule": "WORKS_AT.property_types", "violations": 9, "exempted": 0, "total": 10,
         "severity": "error"}]
    listing = rows(g, "CALL edge_property_violation() YIELD source, check, property, properties,"
                      " exempt RETURN source.id AS s, check, property, properties, exempt")
    by_check = {}
    for r in listing:
        by_check.setdefault(r["check"], []).append(r)
    # Listing rows add up to the audit's violations plus exempted, check by check.
    assert len(by_check["required_properties"]) == 3 + 2
    assert len(by_check["property_types"]) == 9
    assert [r for r in by_check["required_properties"] if r["s"] == 3] == [
        {"s": 3, "check": "required_properties", "property": "since", "properties": ["since"],
         "exempt": False}]
    assert {r["s"] for r in by_check["required_properties"] if r["exempt"]} == {8, 9}
    assert rows(g, "CALL ontology_audit({by: 'property'}) YIELD rule, property, violations") == [
        {"rule": "WORKS_AT.required_properties", "property": "since", "violations": 1},
        {"rule": "WORKS_AT.required_properties", "property": "role", "violations": 2},
        {"rule": "WORKS_AT.property_types", "property": "since", "violations": 9}]


def test_audit_class_checks_and_node_listing():
    g = staffed({"classes": {**CLASSES, "Person": {"required_properties": ["email", "age"],
                                                   "property_types": {"id": "string"}}},
                 "relationships": {}})
    g.cypher("MATCH (p:Person) WHERE p.id <= 2 SET p.email = 'n', p.age = 1")
    audit = rows(g, "CALL ontology_audit() YIELD entity_kind, rule, violations, total, pct")
    assert audit == [
        {"entity_kind": "node", "rule": "Person.required_properties", "violations": 5,
         "total": 7, "pct": 71.4},
        {"entity_kind": "node", "rule": "Person.property_types", "violations": 7, "total": 7,
         "pct": 100.0}]
    by_property = rows(g, "CALL ontology_audit({by: 'property'}) YIELD rule, property, violations")
    assert by_property[:2] == [
        {"rule": "Person.required_properties", "property": "age", "violations": 5},
        {"rule": "Person.required_properties", "property": "email", "violations": 5}]
    by_class = rows(g, "CALL ontology_audit({by: 'domain_class'}) YIELD rule, domain_class, "
                       "violations")
    assert by_class[:2] == [
        {"rule": "Person.required_properties", "domain_class": "Employee", "violations": 1},
        {"rule": "Person.required_properties", "domain_class": "Person", "violations": 4}]
    listing = rows(g, "CALL node_property_violation() YIELD node, class, check, property, "
                      "properties RETURN node.id AS i, class, check, property, properties")
    required = [r for r in listing if r["check"] == "required_properties"]
    assert len(required) == 5 and len(listing) == 12
    assert required[-1] == {"i": 7, "class": "Person", "check": "required_properties",
                            "property": "email", "properties": ["email", "age"]}


def test_audit_checks_order_severity_and_pct_rounding():
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(1, 16) AS i CREATE (:A {id: i})")
    g.cypher("MATCH (a:A), (b:A {id: a.id + 1}) CREATE (a)-[:NEXT]->(b)")
    g.cypher("MATCH (a:A {id: 16}) CREATE (a)-[:NEXT]->(a)")
    g.define_ontology({"classes": {"A": {}}, "relationships": {
        "NEXT": {"domain": "A", "range": "A", "required": True, "cardinality": {"max": 0},
                 "inverse_name": "PREV", "inverse_enforced": True, "symmetric": True,
                 "enforcement": {"range": "warn"}},
        "NONE": {"domain": "A", "cardinality": {"min": 1}, "symmetric": True}}})
    got = [(r["rule"], r["violations"], r["total"], r["pct"], r["severity"])
           for r in rows(g, "CALL ontology_audit() YIELD rule, violations, total, pct, severity")]
    assert got == [
        ("NEXT.domain", 0, 16, 0.0, "advisory"),
        ("NEXT.range", 0, 16, 0.0, "warn"),
        # Node 16's only edge is its loop.
        ("NEXT.required", 0, 16, 0.0, "advisory"),
        ("NEXT.cardinality", 16, 16, 100.0, "advisory"),
        ("NEXT.inverse", 16, 16, 100.0, "advisory"),
        # Only the loop has its reverse edge: 15 of 16.
        ("NEXT.symmetric", 15, 16, 93.8, "advisory"),
        # No NONE edge at all: the cardinality rule does not run.
        ("NONE.domain", 0, 0, 0.0, "advisory"),
        ("NONE.cardinality", 0, 16, 0.0, "advisory"),
        ("NONE.symmetric", 0, 0, 0.0, "advisory")]
    g.cypher("MATCH (a:A {id: 16})-[r:NEXT]->(a) DELETE r")
    got = {r["rule"]: r["pct"] for r in rows(g, "CALL ontology_audit() YIELD rule, pct")}
    # 1 of 16 missing the required edge: 6.25 rounds to 6.3.
    assert got["NEXT.required"] == 6.3


def test_ontology_wide_rule_forms_stamp_the_rule():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Place {id: 'a'}), (:Place {id: 'b'}), (:Place {id: 'c'})")
    g.cypher("MATCH (a {id: 'a'}), (b {id: 'b'}), (c {id: 'c'}) "
             "CREATE (a)-[:LOCATED_IN]->(b), (b)-[:LOCATED_IN]->(c), (a)-[:NEAR]->(b)")
    g.define_ontology({"classes": {"Place": {}}, "relationships": {
        "LOCATED_IN": {"transitive": True},
        "NEAR": {"symmetric": True, "inverse_name": "NEAR_OF", "inverse_enforced": True}}})
    assert rows(g, "CALL transitivity_violation() YIELD a, b, c, rule "
                   "RETURN a.id AS a, b.id AS b, c.id AS c, rule") == [
        {"a": "a", "b": "b", "c": "c", "rule": "LOCATED_IN.transitive"}]
    assert rows(g, "CALL inverse_violation() YIELD a, b, rule RETURN a.id AS a, rule") == [
        {"a": "a", "rule": "NEAR.inverse"}, {"a": "a", "rule": "NEAR.symmetric"}]
    # With parameters the explicit rule runs and the rule column is the first string parameter.
    assert rows(g, "CALL inverse_violation({rel_a: 'NEAR', rel_b: 'NEAR'}) YIELD a, b, rule "
                   "RETURN rule") == [{"rule": "NEAR"}]
    assert rows(g, "CALL cardinality_violation() YIELD node, count, rule") == []

    classes_only = tovlex.KnowledgeGraph()
    classes_only.define_ontology({"classes": {"Place": {}}})
    for name in ["inverse_violation", "transitivity_violation", "cardinality_violation",
                 "missing_required_edge", "type_domain_violation", "type_range_violation"]:
        assert rows(classes_only, f"CALL {name}()") == [], name
    assert rows(classes_only, "CALL ontology_audit()") == []


def test_rule_procedures_write_nothing():
    g = small_graph()
    before = rows(g, "MATCH (n) RETURN count(n) AS n")
    rows(g, "CALL parallel_edges({edge: 'KNOWS'}) YIELD a, b, count")
    rows(g, "CALL outline({root: 1, root_type: 'Person', edge: 'KNOWS'}) YIELD node")
    assert rows(g, "MATCH (n) RETURN count(n) AS n") == before


@pytest.mark.parametrize("storage", ["memory", "mapped", "disk"])
def test_edge_scans_read_every_backend(storage, tmp_path):
    g = (tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "g")) if storage == "disk"
         else tovlex.KnowledgeGraph(storage=storage))
    g.cypher("UNWIND range(1, 3) AS i CREATE (:Person {id: i})")
    g.cypher("CREATE (:Company {id: 8}), (:Place {id: 100})")
    g.cypher("MATCH (p:Place {id: 100}), (s) WHERE s.id < 100 "
             "CREATE (s)-[:WORKS_AT {since: 1}]->(p), (s)-[:WORKS_AT]->(p)")
    g.define_ontology({"classes": {"Person": {}, "Company": {}, "Place": {}},
                       "relationships": {"WORKS_AT": {"domain": "Person",
                                                      "required_properties": ["since"]}}})
    assert rows(g, "CALL ontology_audit() YIELD rule, violations, total") == [
        {"rule": "WORKS_AT.domain", "violations": 2, "total": 8},
        {"rule": "WORKS_AT.required_properties", "violations": 4, "total": 8}]
    assert rows(g, "CALL parallel_edges({edge: 'WORKS_AT'}) YIELD a, b, count "
                   "RETURN a.id AS a, count") == [
        {"a": a, "count": 2} for a in [1, 2, 3, 8]]
