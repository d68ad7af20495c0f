"""describe() without an axis: the overview sized to the number of core node types (full
detail, compact tokens), its connection listing, exploration hints and skills section; the
connections=True listing; and the type search. The documents are compared whole where their
layout is the point."""
import pytest

import tovlex

EXTENSIONS_WITHOUT_EDGES = (
    '  <extensions>\n'
    '    <algorithms hint="CALL proc() YIELD node, col — score (pagerank/betweenness/degree/closeness), community (louvain/leiden/label_propagation), component (connected_components), coreness (k_core), coefficient (clustering_coefficient), cluster (cluster), dependency_count (ready_set — nodes whose outgoing-E dependencies all satisfy a `done` predicate). Algorithms take optional {node_type, relationship} scoping."/>\n'
    '    <rules hint="CALL proc(...) YIELD ... — structural validators. Unary: orphan_node, self_loop, missing_required_edge, missing_inbound_edge, duplicate_title, duplicate_id, null_property. Pair: cycle_2step, inverse_violation, parallel_edges. Schema: type_domain_violation, type_range_violation, edge_property_violation (ontology property checks). Cardinality: cardinality_violation. Triple: transitivity_violation. Projection: outline({root, root_type?, edge}) YIELD node, depth, parent_id, node_type, node_id_type, parent_type, parent_id_type, node_token, parent_token (BFS tree; tokens are result-local identity keys; render via tovlex.outline). Compose with WHERE/RETURN/aggregation as normal Cypher rows."/>\n'
    '    <cypher hint="The supported Cypher dialect includes MATCH/OPTIONAL MATCH, WHERE/FILTER, WITH, UNWIND, RETURN/FINISH, ORDER BY with SKIP/OFFSET/LIMIT, DISTINCT, variable-length paths, scoped per-row CALL subqueries, mutations, and common aggregates. Tovlex also exposes separately documented extensions. describe(cypher=True) for the contract, describe(cypher=[\'topic\']) for detailed docs."/>\n'
    '    <fluent_api hint="Method-chaining API: select/where/traverse/collect. describe(fluent=True) for reference, describe(fluent=[\'topic\']) for detailed docs."/>\n'
    '    <temporal hint="valid_at(entity, date, \'from\', \'to\'), valid_during(entity, start, end, \'from\', \'to\') — temporal filtering on nodes/edges. NULL = open-ended."/>\n'
    '    <bug_report hint="bug_report(query, result, expected, description) — file a Cypher bug report to reported_bugs.md."/>\n'
    '    <indexing hint="Properties annotated indexed=\'eq\' serve indexed equality lookup via MATCH (n:T {prop: value}); indexed=\'eq,prefix\' also accelerates WHERE n.prop STARTS WITH \'x\' (the sorted disk-backed string index only); indexed=\'range\' accelerates &lt;, &lt;=, &gt;, &gt;= and ORDER BY. Prefer anchored queries over unanchored scans; Python and the MCP server apply a default Cypher deadline of 3 minutes (override per-call with timeout_ms, or globally in Python with set_default_timeout); the CLI and the Bolt server apply none."/>\n'
    '  </extensions>\n'
)

EMPTY_OVERVIEW = (
    '<graph tovlex_version="0.18.1" nodes="0" edges="0">\n'
    "  <conventions>All nodes have .id and .title</conventions>\n"
    "  <types>\n"
    "  </types>\n"
    "  <connections/>\n"
    + EXTENSIONS_WITHOUT_EDGES
    + "</graph>")


def test_empty_graph_overview_golden():
    assert tovlex.KnowledgeGraph().describe() == EMPTY_OVERVIEW


SKILLS_AND_RECIPES = """\
  <skills count="1" hint="Methodology this graph carries for working with itself. Read one with get_skill('name').">
    <skill name="triage" description="Find the broken part first."/>
  </skills>
  <recipes count="1" hint="Named read-only queries this graph carries for itself. Read one with get_recipe('recipe', 'name'); an MCP server serves them as run_recipe_query.">
    <recipe name="people" queries="2" description="People queries."/>
  </recipes>
"""


def test_skills_and_recipes_are_listed_but_not_counted():
    g = tovlex.KnowledgeGraph()
    g.set_skill("triage", "Find the broken part first. Then fix it.")
    g.set_recipe("people", "all", "Every person.", "MATCH (p:Person) RETURN p",
                 recipe_description="People queries. More text.")
    g.set_recipe("people", "one", "One person.", "MATCH (p:Person) RETURN p LIMIT 1")
    text = g.describe()
    assert text.startswith('<graph tovlex_version="0.18.1" nodes="0" edges="0">\n')
    assert "  <types>\n  </types>\n" in text
    assert text.endswith("  </extensions>\n" + SKILLS_AND_RECIPES + "</graph>")


def typed_graph(count, parents=0):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE " + ", ".join(f"(:T{i:02d} {{id: {i}}})" for i in range(count + parents)))
    for i in range(parents):
        g.set_parent_type(f"T{count + i:02d}", "T00")
    return g


def test_fifteen_core_types_get_full_detail_and_sixteen_the_compact_list():
    small = typed_graph(15, parents=3).describe()
    assert small.count("    <type name=") == 15
    assert '<type name="T15"' not in small
    compact = typed_graph(16).describe()
    tokens = ", ".join(f"T{i:02d}[vs,vl]" for i in range(16))
    assert f'  <types count="16">\n    {tokens}\n  </types>\n' in compact
    assert compact.endswith(
        "  <hint>Use describe(types=['TypeName']) for properties, samples. Use "
        "describe(connections=['CONN_TYPE']) for edge property stats and samples.</hint>\n</graph>")


def test_compact_list_with_supporting_types():
    text = typed_graph(16, parents=2).describe()
    assert '  <types core="16" supporting="2">\n    T00[vs,vl] +2, T01[vs,vl], ' in text


def test_large_graphs_list_the_fifty_largest():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE " + ", ".join(f"(:T{i:03d} {{id: {i}}})" for i in range(201)))
    g.cypher("CREATE (:T200 {id: 1000})")
    text = g.describe()
    assert '  <types count="201" shown="50">\n    T200[vs,vl], T000[vs,vl], ' in text
    assert ("\n    <more count=\"151\" hint=\"describe(type_search='pattern') to find more\"/>\n"
            "  </types>\n") in text
    # The full-detail and hint sections are left out at this size.
    assert "<exploration_hints>" not in text


def search_graph():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Person {id: 1, title: 'A'}), (:Person {id: 2, title: 'B'}), "
             "(:Person {id: 3, title: 'C'}), (:SalesPerson {id: 4, title: 'S'}), "
             "(:Company {id: 5, title: 'Acme'}), (:Company {id: 6, title: 'Bolt'}), "
             "(:City {id: 7, title: 'Oslo'})")
    g.cypher("MATCH (p:Person), (c:Company {id: 5}) CREATE (p)-[:WORKS_AT]->(c)")
    g.cypher("MATCH (a:Person {id: 1}), (b:Person {id: 2}) CREATE (a)-[:MANAGES]->(b)")
    g.cypher("MATCH (c:Company), (y:City) CREATE (c)-[:LOCATED_IN]->(y)")
    return g


TYPE_SEARCH = """\
<type_search pattern="PERS" matches="2" depth="1">
  <match name="Person" count="3">
    <out type="MANAGES" target="Person" count="1"/>
    <out type="WORKS_AT" target="Company" count="3"/>
    <in type="MANAGES" source="Person" count="1"/>
  </match>
  <match name="SalesPerson" count="1">
  </match>
  <connected depth="1">
    <type name="Company" count="2">
      <out type="LOCATED_IN" target="City" count="2"/>
      <in type="WORKS_AT" source="Person" count="3"/>
    </type>
  </connected>
  <hint>Use describe(types=['TypeName']) for properties + samples.</hint>
</type_search>"""

NO_MATCH = """\
<type_search pattern="zzz" matches="0" depth="1">
  <no_matches/>
  <suggestion>No types match. Largest types in graph:
    Person (3)
    Company (2)
    City (1)
    SalesPerson (1)
  </suggestion>
</type_search>"""


def test_type_search_goldens():
    g = search_graph()
    assert g.describe(type_search="PERS") == TYPE_SEARCH
    assert g.describe(type_search="zzz") == NO_MATCH
    assert tovlex.KnowledgeGraph().describe(type_search="x") == (
        '<type_search pattern="x" matches="0" depth="1">\n  <no_matches/>\n</type_search>')


def test_type_search_folds_names_outside_ascii_like_the_pattern():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:`ÄRZTE` {id: 1}), (:Arzt {id: 2})")
    assert '<match name="ÄRZTE" count="1">' in g.describe(type_search="ÄRZTE")
    assert 'matches="1"' in g.describe(type_search="ärz")


def test_type_search_on_a_large_graph_warms_the_caches_once():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE " + ", ".join(f"(:T{i:03d} {{id: {i}}})" for i in range(201)))
    g.cypher("MATCH (a:T000), (b:T001) CREATE (a)-[:R]->(b)")
    first = g.describe(type_search="t00")
    assert '<match name="T000" count="1">\n    <out type="R" target="T001" count="1"/>' in first
    assert g.describe(type_search="t00") == first
    # A write empties the caches; the next search counts again.
    g.cypher("MATCH (a:T000), (b:T001) CREATE (a)-[:R]->(b)")
    assert '<out type="R" target="T001" count="2"/>' in g.describe(type_search="t00")


CONNECTION_LISTING = """\
<connections>
  <conn type="LOCATED_IN" count="2" from="Company" to="City"/>
  <conn type="MANAGES" count="1" from="Person" to="Person"/>
  <conn type="WORKS_AT" count="3" from="Person" to="Company"/>
</connections>
"""


def test_connection_listing_golden_and_section_order():
    g = search_graph()
    assert g.describe(connections=True) == CONNECTION_LISTING
    both = CONNECTION_LISTING + g.describe(cypher=True)
    assert g.describe(connections=True, cypher=True) == both
    assert g.describe(cypher=True, connections=True) == both
    assert tovlex.KnowledgeGraph().describe(connections=True) == "<connections/>\n"


def test_describe_changes_no_content():
    g = search_graph()
    count = "MATCH (n) OPTIONAL MATCH (n)-[r]->() RETURN count(DISTINCT n) AS n, count(r) AS r"
    before = g.cypher(count).to_list()
    for kwargs in ({}, {"types": ["Person"]}, {"connections": True},
                   {"connections": ["WORKS_AT"]}, {"type_search": "p"}):
        g.describe(**kwargs)
    assert g.cypher(count).to_list() == before
    assert g.describe(connections=True) == CONNECTION_LISTING


def test_exploration_hints_name_disconnected_types_and_join_candidates():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Customer {id: 1, customer_id: 'c1'}), (:Customer {id: 2, customer_id: 'c2'}), "
             "(:Customer {id: 3, customer_id: 'c3'}), "
             "(:Purchase {id: 10, customer_id: 'c1'}), (:Purchase {id: 11, customer_id: 'c2'}), "
             "(:Purchase {id: 12, customer_id: 'c8'}), (:Purchase {id: 13, customer_id: 'c9'}), "
             "(:Store {id: 20})")
    g.cypher("MATCH (p:Purchase), (s:Store) CREATE (p)-[:AT]->(s)")
    text = g.describe()
    assert ("  <exploration_hints>\n"
            "    <disconnected>\n"
            '      <type name="Customer" nodes="3" hint="No connections to other types"/>\n'
            "    </disconnected>\n"
            "    <join_candidates>\n"
            '      <candidate left="Customer.customer_id" left_unique="3" '
            'right="Purchase.customer_id" right_unique="4" overlap="2" '
            'hint="Possible name-based link"/>\n'
            "    </join_candidates>\n"
            "  </exploration_hints>\n</graph>") in text


def test_supporting_links_are_hidden_from_the_listing():
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Sensor {id: 1}), (:Reading {id: 2}), (:Site {id: 3})")
    g.cypher("MATCH (r:Reading), (s:Sensor) CREATE (r)-[:HAS_READING]->(s)")
    g.cypher("MATCH (s:Site), (x:Sensor) CREATE (s)-[:HOSTS]->(x)")
    g.set_parent_type("Reading", "Sensor")
    text = g.describe()
    listing = text.split("  </types>\n")[1].split("  <extensions>")[0]
    assert listing == ('  <connections>\n'
                       '    <conn type="HOSTS" count="1" from="Site" to="Sensor"/>\n'
                       '  </connections>\n')
