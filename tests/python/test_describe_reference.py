"""describe() with the Cypher and fluent API references: the compact and detailed texts, topic
selection by name and alias, the unknown-topic errors, argument conversion, and the example
queries of the Cypher reference run against a small graph so that the text and the engine agree.
Also explain_mcp, set_instructions and the source properties."""
import inspect
import xml.etree.ElementTree as ET

import pytest

import tovlex
from saved_graphs import content_bytes

CYPHER_HINT = ("  <hint>Use describe(cypher=['MATCH','cluster','spatial',...]) for detailed docs "
               "with examples.</hint>\n</cypher>\n")
FLUENT_HINT = ("  <hint>Use describe(fluent=['traverse','where','spatial',...]) for detailed docs "
               "with examples.</hint>\n</fluent_api>\n")

MATCH_PITFALL = """\
    <pitfall name="cartesian product from multiple OPTIONAL MATCH">
      Multiple OPTIONAL MATCH clauses create a cross-product of all matched paths.
      If a node connects to 10 prospects × 5 plays × 3 licences = 150 rows per node.
      Fix: break with WITH to collapse dimensions before expanding the next.
      <bad>MATCH (w:Well) OPTIONAL MATCH (w)-[:A]-&gt;(a) OPTIONAL MATCH (w)-[:B]-&gt;(b) OPTIONAL MATCH (w)-[:C]-&gt;(c) RETURN w, collect(a), collect(b), collect(c)</bad>
      <good>MATCH (w:Well) OPTIONAL MATCH (w)-[:A]-&gt;(a) WITH w, collect(DISTINCT a.title) AS as_ OPTIONAL MATCH (w)-[:B]-&gt;(b) WITH w, as_, collect(DISTINCT b.title) AS bs OPTIONAL MATCH (w)-[:C]-&gt;(c) RETURN w.title, as_, bs, collect(DISTINCT c.title) AS cs</good>
    </pitfall>
  </MATCH>
"""

CYPHER_TOPICS = (
    "MATCH, WHERE, FILTER, RETURN, FINISH, WITH, HAVING, ORDER BY, OFFSET, UNWIND, UNION, "
    "CALL_SUBQUERY, CASE, CREATE, INSERT, SET, DELETE, NODETACH DELETE, REMOVE, MERGE, EXPLAIN, "
    "PROFILE, operators, functions, patterns, spatial, temporal, pagerank, betweenness, degree, "
    "closeness, louvain, leiden, label_propagation, connected_components, k_core, "
    "clustering_coefficient, cluster, orphan_node, self_loop, cycle_2step, missing_required_edge, "
    "missing_inbound_edge, duplicate_title, duplicate_id, null_property, inverse_violation, "
    "transitivity_violation, cardinality_violation, type_domain_violation, type_range_violation, "
    "parallel_edges, ontology, node_semantic, relationship_semantic")
FLUENT_TOPICS = (
    "select, where, traverse, compare, spatial, temporal, retrieval, statistics, algorithms, "
    "vectors, timeseries, mutation, loading, export, indexes, set_ops, subgraph, schema, "
    "transactions")


@pytest.fixture(scope="module")
def g():
    return tovlex.KnowledgeGraph()


def children(elem):
    return [child.tag for child in elem]


# ---- the compact Cypher reference ------------------------------------------------------------

def test_compact_cypher_reference_structure(g):
    text = g.describe(cypher=True)
    assert text.endswith(CYPHER_HINT)
    root = ET.fromstring(text)
    assert root.tag == "cypher"
    assert children(root) == ["clauses", "operators", "functions", "procedures", "patterns",
                              "limitations", "hint"]
    clauses = root.find("clauses")
    assert [c.tag for c in clauses] == ["clause"] * 26
    assert "CALL { }" in [c.get("name") for c in clauses]
    assert [c.get("name") for c in root.find("operators")] == [
        "math", "string", "comparison", "logical", "null", "regex", "predicates"]
    assert [c.get("name") for c in root.find("functions")] == [
        "math", "trig", "string", "aggregate", "graph", "spatial", "temporal", "window"]
    procedures = root.find("procedures")
    assert children(procedures) == ["semantics"] + ["proc"] * 16
    assert [list(p.keys()) for p in procedures.findall("proc")] == [["name", "yields"]] * 16
    assert [list(i.keys()) for i in root.find("limitations")] == [["feature", "note"]] * 5
    # The stored escapes come out as the characters they stand for.
    assert root.find("patterns").text == (
        "(n:Label), (n {prop: val}), (a)-[:TYPE]->(b), (a)-[:T*1..3]->(b), "
        "[x IN list WHERE pred | expr], n {.p1, .p2}")
    assert clauses[16].text == ("Post-aggregation filter on RETURN/WITH. Example: RETURN n.type, "
                                "count(*) AS cnt HAVING cnt > 5")
    assert root.find("operators")[2].text == "= <> < > <= >= IN"
    assert root.find("limitations")[4].get("note") == (
        "Unweighted variable-length paths (*1..3) are supported")


def test_empty_cypher_list_and_true_give_the_same_text(g):
    assert g.describe(cypher=[]) == g.describe(cypher=True)
    assert g.describe(cypher=True) == g.describe(cypher=True, types=["Anything"])


# ---- detailed Cypher topics ------------------------------------------------------------------

def test_offset_and_order_by_give_two_order_by_bodies(g):
    text = g.describe(cypher=["OFFSET", "order by"])
    assert children(ET.fromstring(text)) == ["ORDER_BY", "ORDER_BY"]
    body = text[len("<cypher>\n"):-len("</cypher>\n")]
    assert body[:len(body) // 2] == body[len(body) // 2:]


def test_match_topic_holds_the_pitfall_block(g):
    text = g.describe(cypher=["match"])
    assert text.startswith("<cypher>\n  <MATCH>\n")
    assert text.endswith(MATCH_PITFALL + "</cypher>\n")


def test_functions_topic_layout_and_shared_semantic_texts(g):
    root = ET.fromstring(g.describe(cypher=["functions", "node_semantic",
                                            "relationship_semantic"]))
    functions = root.find("functions")
    tags = [(c.tag, c.get("name")) for c in functions]
    assert tags.index(("examples", None)) == tags.index(("group", "json")) + 1
    assert tags[tags.index(("examples", None)) + 1] == ("group", "temporal")
    groups = {c.get("name"): c for c in functions.findall("group")}
    assert all(list(c.keys()) == ["name"] for c in groups.values())
    topics = root.findall("topic")
    assert [t.get("name") for t in topics] == ["node_semantic", "relationship_semantic"]
    assert topics[0].find("summary").text == groups["semantic"].text
    assert topics[1].find("summary").text == groups["relationship_semantic"].text
    assert not groups["semantic"].text.endswith(".")
    # The embedding topics put their examples straight under the topic.
    assert children(topics[0]) == ["summary", "usage", "caveat", "ex", "ex"]


def test_procedure_topics_layout(g):
    root = ET.fromstring(g.describe(cypher=["KCORE", "clustering_coefficient", "cluster",
                                            "type_range_violation", "pagerank", "ontology"]))
    k_core, cc, cluster, trv, pagerank, ontology = root
    assert k_core.tag == "k_core" and k_core.find("aliases").text == "coreness"
    assert cc.find("aliases").text == "local_clustering_coefficient"
    assert children(cluster) == ["desc", "syntax", "modes", "params", "yields", "examples"]
    assert children(trv) == ["desc", "syntax"]
    params = {p.get("name"): dict(p.attrib) for p in pagerank.find("params")}
    assert params["tolerance"] == {"name": "tolerance", "type": "float", "default": "1e-6"}
    assert params["damping_factor"]["default"] == "0.85"
    assert params["connection_types"] == {"name": "connection_types", "type": "string|list"}
    assert ontology.tag == "topic" and children(ontology) == [
        "summary", "usage", "caveat", "caveat"]


def test_every_listed_topic_resolves_to_its_own_body(g):
    bodies = {}
    for name in CYPHER_TOPICS.split(", "):
        root = ET.fromstring(g.describe(cypher=[name]))
        assert len(root) == 1, name
        bodies.setdefault(ET.tostring(root[0]), name)
    assert len(bodies) == 52


@pytest.mark.parametrize("name", ["nope", " MATCH", "MATCH ", "DETACH DELETE", "ORDER  BY",
                                  "local_clustering_coefficient"])
def test_unknown_cypher_topic(g, name):
    with pytest.raises(tovlex.ArgumentError) as info:
        g.describe(cypher=["MATCH", name, "WHERE"])
    assert str(info.value) == (f"Invalid argument: Unknown Cypher topic '{name}'. "
                               f"Available: {CYPHER_TOPICS}")


# ---- the fluent API reference ----------------------------------------------------------------

def test_compact_fluent_reference(g):
    text = g.describe(fluent=True)
    assert text.endswith(FLUENT_HINT)
    root = ET.fromstring(text)
    assert children(root) == ["note"] + ["group"] * 17 + ["hint"]
    assert root.find("note").text == (
        "Selection model: most methods return a new KnowledgeGraph with updated selection. Data "
        "is materialised only on retrieval (collect, to_df, etc.).")
    assert [grp.get("name") for grp in root.findall("group")] == [
        "selection", "traversal", "spatial", "temporal", "retrieval", "statistics", "algorithms",
        "vectors", "timeseries", "mutation", "loading", "export", "set_ops", "indexes", "skills",
        "recipes", "transactions"]
    selection = root.find("group")
    assert selection[1].text == (
        "Filter by property: exact, comparison (>,<,>=,<=), string (contains, starts_with, "
        "ends_with, regex), in, is_null, is_not_null, negated variants.")
    assert g.describe(fluent=[]) == text


def test_fluent_topics_by_name_and_alias(g):
    root = ET.fromstring(g.describe(fluent=["SELECT", "collect", "where", "embeddings"]))
    assert children(root) == ["selection", "retrieval", "selection", "vectors"]
    for block in root:
        assert children(block) == ["desc", "methods", "examples"]
    assert root[0].find("desc").text == (
        "Select and filter nodes using method chaining. All filter methods return a new lazy "
        "selection.")
    assert root[0].find("examples")[1].text == (
        "graph.select('Product').where({'price': {'>=': 100, '<=': 500}})")


def test_every_fluent_block_is_well_formed_without_double_quotes_in_texts(g):
    names = FLUENT_TOPICS.split(", ") + ["collect"]
    root = ET.fromstring(g.describe(fluent=names))
    assert len(root) == len(names)
    for elem in root.iter():
        assert '"' not in (elem.text or ""), elem.tag


@pytest.mark.parametrize("name", ["nope", " where", "NOPE"])
def test_unknown_fluent_topic(g, name):
    with pytest.raises(tovlex.ArgumentError) as info:
        g.describe(fluent=["where", name, "traverse"])
    assert str(info.value) == (f"Invalid argument: Unknown fluent API topic '{name}'. "
                               f"Available: {FLUENT_TOPICS}")


# ---- the describe() call itself --------------------------------------------------------------

def test_axis_sections_come_in_fixed_order(g):
    both = g.describe(fluent=True, cypher=["MATCH"])
    assert both == g.describe(cypher=["MATCH"]) + g.describe(fluent=True)


ARGUMENT_ERRORS = [
    # keyword arguments, exception, message (None: the binding's own conversion text)
    ({"connections": 1}, TypeError, "connections must be bool or list of strings"),
    ({"cypher": ("MATCH",)}, TypeError, "cypher must be bool or list of strings"),
    ({"cypher": "MATCH"}, TypeError, "cypher must be bool or list of strings"),
    ({"fluent": 0}, TypeError, "fluent must be bool or list of strings"),
    ({"fluent": {"where": 1}}, TypeError, "fluent must be bool or list of strings"),
    ({"cypher": ["MATCH", 3]}, TypeError, None),
    ({"types": "Person", "cypher": True}, TypeError, None),
    ({"max_pairs": -1, "cypher": True}, OverflowError, None),
    ({"sample_truncate": "40", "cypher": True}, TypeError, None),
    ({"type_search": 5, "cypher": True}, TypeError, None),
    ({"limit": 10}, TypeError, None),
]


@pytest.mark.parametrize("kwargs,exc,message", ARGUMENT_ERRORS)
def test_argument_errors(g, kwargs, exc, message):
    with pytest.raises(exc) as info:
        g.describe(**kwargs)
    if message is not None:
        assert str(info.value) == message


def test_flags_read_false_and_none_as_off(g):
    assert g.describe(cypher=True, fluent=False, connections=None) == g.describe(cypher=True)


# False and None both leave an axis off, and an empty type list asks for no type: each is the
# overview.
@pytest.mark.parametrize("kwargs", [{"connections": False}, {"types": []},
                                    {"cypher": False, "fluent": None}])
def test_axes_left_off_give_the_overview(g, kwargs):
    assert g.describe(**kwargs) == g.describe()
    assert g.describe().startswith('<graph tovlex_version="0.18.1" nodes="0" edges="0">\n')


# ---- the example queries agree with the engine -----------------------------------------------

def examples_graph():
    g = tovlex.KnowledgeGraph()
    g.cypher(
        "CREATE (a:Person {id: 1, name: 'Ada', dept: 'x', score: 3, born: 1815, email: 'a@x'}), "
        "(b:Person {id: 2, name: 'Alan', dept: 'x', score: 5}), (c:Company {id: 1, name: 'Acme'}), "
        "(f:Field {id: 1, name: 'Troll', status: 'active', depth: 3500, block: 'b31', "
        "abandoned: false, nickname: 'T', "
        "lat: 60.6, lon: 3.7}), "
        "(f2:Field {id: 2, name: 'Oseberg', status: 'active', depth: 2500, block: 'b30', "
        "lat: 60.5, lon: 2.8}), (t:Field {id: 3, name: 'Test'}), "
        "(w:Well {id: 1, name: '31/2-1', title: 'W1', depth: 10, temperature: 3}), "
        "(k:Contract {id: 1, title: 'K', start_date: '2024-01-01'}), "
        "(bl:Block {id: 1, name: 'B', wkt: 'POLYGON((2 60, 4 60, 4 61, 2 61, 2 60))'}), "
        "(wb:Wellbore {id: 1, title: 'WB'}), (l:Licence {id: 1, title: '057'}), "
        "(d:Discovery {id: 1, title: 'D'}), (cs:`Case` {id: 1, title: 'C1'}), "
        "(cs2:`Case` {id: 2, title: 'C2'}), (p:Prospect {id: 1, title: 'P'}), "
        "(ar:Artifact {id: 1, title: 'A'}), (co:Country {id: 1, name: 'N'}), (cap:City {id: 1}), "
        "(x:Class {id: 1, name: 'x'}), "
        "(fn:Function {id: 1, name: 'f', is_test: false, is_external: false}), "
        "(a)-[:KNOWS]->(b), (w)-[:BELONGS_TO]->(f), (wb)-[:IN_LICENCE]->(l), "
        "(wb)-[:IN_DISCOVERY]->(d), (wb)-[:DRILLED_BY]->(c), (cs)-[:CITES]->(cs2), "
        "(cs2)-[:CITED_BY]->(cs), (co)-[:HAS_CAPITAL]->(cap), (x)-[:subClassOf]->(x), "
        "(a)-[:WORKS_AT {from: '2020-01-01'}]->(c)")
    g.set_spatial("Field", location=("lat", "lon"))
    g.set_spatial("Block", geometry="wkt")
    return g


# Every topic whose examples are Cypher the fixture can serve: all but the pattern fragments and
# the embedding topics (which need an embedder).
RUNNABLE_TOPICS = [
    "MATCH", "WHERE", "FILTER", "RETURN", "FINISH", "WITH", "HAVING", "ORDER BY", "UNWIND",
    "UNION", "CALL_SUBQUERY", "CASE", "CREATE", "INSERT", "SET", "DELETE", "MERGE", "EXPLAIN",
    "PROFILE", "operators", "functions", "spatial", "temporal", "pagerank", "betweenness",
    "degree", "closeness", "louvain", "leiden", "label_propagation", "connected_components",
    "k_core", "clustering_coefficient", "cluster", "orphan_node", "self_loop", "cycle_2step",
    "missing_required_edge", "missing_inbound_edge", "duplicate_title", "duplicate_id",
    "null_property", "inverse_violation", "transitivity_violation", "cardinality_violation",
    "type_domain_violation", "parallel_edges"]

# A fragment (a bare WHERE, ORDER BY or RETURN over n) runs behind a MATCH that binds n.
FRAGMENT_PREFIXES = [("WHERE ", "MATCH (n:Field) ", " RETURN n"),
                     ("ORDER BY ", "MATCH (n:Field) RETURN n.name ", ""),
                     ("RETURN ", "MATCH (n:Field) ", "")]

# The one quoted example this dialect refuses: "--" is not a comment here ("//" is).
REFUSED_EXAMPLE = ("MATCH (c:Contract) WHERE valid_at(c, '2025-01-01', 'start_date', 'end_date') "
                   "RETURN c.title -- NULL end_date = still valid")


def runnable_examples():
    root = ET.fromstring(tovlex.KnowledgeGraph().describe(cypher=RUNNABLE_TOPICS))
    for topic in root:
        for ex in topic.iter("ex"):
            query = ex.text
            for start, before, after in FRAGMENT_PREFIXES:
                if query.startswith(start) and not query.startswith("RETURN count"):
                    query = before + query + after
                    break
            yield f"{topic.tag}: {ex.get('desc')}", query


EXAMPLES = list(runnable_examples())


def test_examples_are_found():
    assert len(EXAMPLES) > 100
    assert sum(query == REFUSED_EXAMPLE for _, query in EXAMPLES) == 1


@pytest.mark.parametrize("query", [q for _, q in EXAMPLES if q != REFUSED_EXAMPLE],
                         ids=[name for name, q in EXAMPLES if q != REFUSED_EXAMPLE])
def test_example_queries_run(query):
    examples_graph().cypher(query, params={"v": [0.1, 0.2], "q": "x", "qv": [0.1]})


def test_the_double_dash_example_is_refused_by_the_parser():
    with pytest.raises(tovlex.CypherSyntaxError):
        examples_graph().cypher(REFUSED_EXAMPLE)


# The reference states date subtraction three ways; the engine gives a duration, and date_diff
# the whole days.
def test_date_subtraction_as_the_engine_does_it(g):
    row = g.cypher("RETURN date('2024-01-10') - date('2024-01-01') AS d, "
                   "date_diff(date('2024-01-10'), date('2024-01-01')) AS n").to_list()[0]
    assert row == {"d": {"months": 0, "days": 9, "seconds": 0}, "n": 9}
    assert "Difference between two dates (returns Duration)." in g.describe(cypher=["temporal"])


# ---- explain_mcp, instructions, source properties --------------------------------------------

def test_explain_mcp_is_static_and_well_formed(g):
    text = tovlex.KnowledgeGraph.explain_mcp()
    assert g.explain_mcp() == text
    root = ET.fromstring(text)
    assert root.tag == "mcp_quickstart" and root.get("version") == tovlex.__version__
    assert children(root) == ["install", "bundled_cli", "manifest", "register_with_claude",
                              "forking"]
    tools = root.find("bundled_cli/bundled_tools")
    assert [t.get("name") for t in tools] == ["graph_overview", "cypher_query", "ping"]
    flags = [f.get("name") for f in root.find("bundled_cli/flags")]
    assert flags == ["--mcp-config FILE", "--writable", "--selftest"]
    assert "allow_embedder: true" in root.find("manifest/embedder/yaml").text
    # The server ships inside tovlex: no second distribution to install.
    assert [e.text for e in root.find("install")][0] == "pip install tovlex"
    assert "pip install" not in root.find("install/server").text
    assert "tovlex-mcp-server" in root.find("install/server").text
    with pytest.raises(TypeError):
        g.explain_mcp(1)


def test_set_instructions_by_channel_survive_a_save(tmp_path):
    g = tovlex.KnowledgeGraph()
    assert g.set_instructions("Start with the Person type") is g
    assert g.set_instructions("for the ops team", channel="ops") is g
    path = str(tmp_path / "g.tvx")
    g.save(path)
    loaded = tovlex.load(path)
    # Nothing to read them through yet but a second save: the channels come back as they were.
    assert loaded.to_bytes() == g.to_bytes()
    g.set_instructions("")
    g.set_instructions("", channel="ops")
    assert g.to_bytes() != loaded.to_bytes()
    # Equal to an empty graph's, but for the checkpoint each names as its own.
    assert content_bytes(g.to_bytes()) == content_bytes(tovlex.KnowledgeGraph().to_bytes())
    with pytest.raises(TypeError):
        g.set_instructions("x", "ops")
    with pytest.raises(TypeError):
        g.set_instructions(None)


def test_source_properties_are_none_outside_a_vault_build(g):
    assert (g.source_root, g.source_dialect, g.source_fingerprint) == (None, None, None)


def test_numpy_booleans_are_flags(g):
    import numpy as np
    assert g.describe(cypher=np.bool_(True)) == g.describe(cypher=True)
    with pytest.raises(TypeError, match="^cypher must be bool or list of strings$"):
        g.describe(cypher=np.int64(1))


def split_top_level(text, sep=","):
    """Splits at `sep` outside brackets and quotes."""
    parts, depth, quote, cur = [], 0, None, ""
    for ch in text:
        if quote:
            quote = None if ch == quote else quote
        elif ch in "'\"":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == sep and depth == 0:
            parts.append(cur.strip())
            cur = ""
            continue
        cur += ch
    if cur.strip():
        parts.append(cur.strip())
    return parts


def call_chain(form):
    """[(name, args text), ...] of a form such as "cypher(query).to_gdf(crs=None)"."""
    calls, rest = [], form
    while rest:
        name, _, rest = rest.partition("(")
        depth, i = 1, 0
        while depth:
            depth += {"(": 1, ")": -1}.get(rest[i], 0)
            i += 1
        calls.append((name.lstrip("."), rest[:i - 1]))
        rest = rest[i:]
    return calls


PLACEHOLDER = object()
# What the first call of a chain returns, for the calls after it.
CHAIN_RESULTS = {"cypher": tovlex.ResultView}


def binds(fn, args, is_method):
    """Whether the call form's arguments fit the function's signature: bare names and literals
    are positional values, name=default and the names after "*" keywords, "..." nothing."""
    positional, keywords = ([PLACEHOLDER] if is_method else []), {}
    keyword_only = False
    for arg in split_top_level(args):
        if arg in ("...", "/"):
            continue
        if arg == "*":
            keyword_only = True
            continue
        name, eq, _ = arg.partition("=")
        if (eq or keyword_only) and name.strip().isidentifier():
            keywords[name.strip()] = PLACEHOLDER
        else:
            positional.append(PLACEHOLDER)
    inspect.signature(fn).bind(*positional, **keywords)


# Every call form the fluent reference offers runs as written: the method exists on the object
# the form names (the graph, the module as tovlex., a transaction as tx., or what the call
# before it in a chain returns) and takes the arguments the form shows.
def test_fluent_reference_call_forms_run_as_written(g):
    text = g.describe(fluent=True) + g.describe(fluent=FLUENT_TOPICS.split(", "))
    root_compact, _, rest = text.partition("</fluent_api>\n")
    forms = set()
    for part in (root_compact + "</fluent_api>\n", rest):
        for elem in ET.fromstring(part).iter():
            if elem.tag in ("method", "m"):
                forms.update(elem.get("sig").split(" / "))
    assert len(forms) > 100
    owners = {"tovlex": tovlex, "tx": tovlex.Transaction}
    faults = []
    for form in sorted(forms):
        owner = None
        for i, (name, args) in enumerate(call_chain(form)):
            if i == 0:
                prefix, _, attr = name.rpartition(".")
                owner_obj = owners.get(prefix, tovlex.KnowledgeGraph)
            else:
                attr, owner_obj = name, owner
            fn = getattr(owner_obj, attr, None)
            if fn is None:
                faults.append(f"{form}: no {attr} on {owner_obj.__name__}")
                break
            try:
                binds(fn, args, is_method=owner_obj is not tovlex)
            except TypeError as e:
                faults.append(f"{form}: {e}")
            owner = CHAIN_RESULTS.get(attr)
    assert faults == []


# Texts the reference owes word for word, with the escapes and characters that are easy to
# break: (axis, topics, element path, attribute or None for the text, expected).
EXACT_TEXTS = [
    ("cypher", True, "clauses/clause[@name='INSERT']", None,
     "Cypher 25 static node/relationship insertion. Use & between multiple node labels and one "
     "directed relationship type. Dynamic labels/types, dynamic property maps, path assignment, "
     "colon-separated multiple labels, relationship type alternation, and undirected or "
     "variable-length relationships are rejected."),
    ("cypher", True, "functions/group[@name='spatial']", None,
     "distance(a,b)→m, contains(a,b), intersects(a,b), centroid(n), area(n)→m², perimeter(n)→m"),
    ("cypher", True, "limitations/item[3]", "feature",
     "TEXT / FULLTEXT / POINT / VECTOR / LOOKUP INDEX"),
    ("cypher", True, "procedures/proc[@name='db.relationship_text_index.*']", "yields",
     "build: indexed, skipped, terms; refresh: refreshed; drop: dropped; list: entity, type, "
     "text_column, documents, terms, skipped, index_state, delta, auto_refresh_limit"),
    ("cypher", ["CALL { }"], "CALL_SUBQUERY/syntax", None,
     "CALL [(vars | * | )] { <read body ending in RETURN> [UNION [ALL] ...] }"),
    ("cypher", ["operators"], "operators/group[@name='regex']", "desc", "Regex match"),
    ("cypher", ["temporal"], "temporal/functions/fn[@name='date - date']", None,
     "Difference between two dates (returns Duration)."),
    ("cypher", ["spatial"], "spatial/note", None,
     "WKT uses (longitude latitude) order per OGC standard. point(lat, lon) uses latitude-first. "
     "These conventions differ — be careful when mixing them."),
    ("cypher", ["cycle_2step"], "cycle_2step/desc", None,
     "Yields (node_a, node_b) pairs where a -[edge]-> b -[edge]-> a, both nodes of {type}, with "
     "id(a) < id(b) (deduplicated)."),
    ("cypher", ["cluster"], "cluster/yields", None,
     "node (the matched node), cluster (int — cluster ID; -1 = noise for DBSCAN)"),
    ("cypher", ["betweenness"], "betweenness/params/param[@name='sample_size']", "optional",
     "true"),
    ("fluent", True, "group[@name='export']/method[3]", None,
     "Binary .tvx v6 file (columnar, supports larger-than-RAM loading)."),
    ("fluent", ["mutation"], "mutation/methods/m", None,
     "Batch property update; properties is a {prop: value} dict. Existing values are "
     "overwritten — there is no conflict_handling here (that argument belongs to add_nodes()). "
     "Returns a dict: the changed graph is under 'graph' (g = g.select(...).update({...})['graph'] "
     "keeps it), the count under 'nodes_updated'."),
    ("fluent", ["algorithms"], "algorithms/methods/m[14]", None,
     "Label propagation communities → dict (max_iterations defaults to 100)."),
    ("fluent", ["loading"], "loading/methods/m[7]", None,
     "Build from inline JSON records. Missing endpoints: 'vivify'|'drop'|'error' (atomic)."),
]


@pytest.mark.parametrize("axis,topics,path,attribute,expected", EXACT_TEXTS)
def test_exact_texts(g, axis, topics, path, attribute, expected):
    elem = ET.fromstring(g.describe(**{axis: topics})).find(path)
    assert elem is not None, path
    assert (elem.text if attribute is None else elem.get(attribute)) == expected
