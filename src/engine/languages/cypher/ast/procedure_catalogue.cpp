/*
 * Holds the fixed table of built-in procedures and turns a name as written in a query into its
 * row. The raw rows are split once, on first use, into records that stay in memory for the rest of
 * the run, and lookups hand out pointers into them. A written name is first lowered and stripped
 * of its namespace prefix, then compared without regard to case against names and aliases in row
 * order. The mutation test builds on that lookup and judges by the row's main name, so an alias or
 * a prefixed spelling gets the same answer as the plain one.
 */
#include "engine/languages/cypher/ast/procedure_catalogue.h"

#include <algorithm>

#include "engine/datatypes/unicode_case.h"
#include "engine/util/utf8.h"

namespace tovlex::cypher {
namespace {

// Must stay in lower case, because it is compared with text that has already been lowered. The dot
// belongs to the prefix: tovlex.pagerank becomes pagerank, while a name that merely begins with
// the same letters is left whole.
constexpr std::string_view kNamespacePrefix = "tovlex.";

// A catalogue row as written down: aliases and yield columns are joined with ", " ("" for no
// alias).
struct RawRow {
  // The main name, which the mutation test looks at. It is written without the namespace prefix,
  // since resolve_procedure_name strips that before searching. Capitals are allowed, as in
  // db.relationshipTypes, because the search ignores case.
  std::string_view name;
  // Other names that lead to the same row. They are matched in the same way as the main name, so
  // they too are written without the prefix.
  std::string_view aliases;
  // The order written here is the order in the built record. A list wrapped over two string
  // literals must keep its ", " before the closing quote, as the outline row does: the compiler
  // joins adjacent literals directly, and without the separator parent_id_type and node_token
  // would fuse into one column.
  std::string_view yield_columns;
  // Free text that is copied whole and never split, so commas are harmless here, unlike in the two
  // list fields. Braces such as {type} are plain characters too, since nothing in this table is
  // used as a format string.
  std::string_view description;
};

// The search takes the first match in row order, so a name or alias must not repeat one used by
// another row; the later row could not be reached by it. The number above each row is its index
// from 0 and has to be kept in step by hand when rows are inserted or removed. A router row such
// as db.embeddings.set is an entry in its own right, with its own columns, and not an alias of the
// procedures its description mentions. Row order is also the order in which procedure_catalogue
// presents the records.
constexpr RawRow kRows[] = {
    // 0
    {"pagerank", "", "node, score",
     "Compute PageRank centrality for all nodes"},
    // 1
    {"betweenness", "betweenness_centrality", "node, score",
     "Compute betweenness centrality for all nodes"},
    // 2
    {"degree", "degree_centrality", "node, score",
     "Compute degree centrality for all nodes"},
    // 3
    {"closeness", "closeness_centrality", "node, score",
     "Compute closeness centrality for all nodes"},
    // 4
    {"louvain", "louvain_communities", "node, community, level",
     "Detect communities using multilevel Louvain (hierarchical). YIELD optional 'level' "
     "for the community hierarchy. Params: {resolution, weight_property, connection_types}"},
    // 5
    {"leiden", "leiden_communities", "node, community, level",
     "Detect communities using Leiden (multilevel, well-connected communities). YIELD "
     "optional 'level' for the hierarchy. Params: {resolution, weight_property, "
     "connection_types}"},
    // 6
    {"label_propagation", "", "node, community",
     "Detect communities using label propagation"},
    // 7
    {"connected_components", "weakly_connected_components", "node, component",
     "Find weakly connected components. Optional {node_type, relationship} scoping to a "
     "subgraph."},
    // 8
    {"k_core", "coreness", "node, coreness",
     "k-core decomposition (coreness per node). Optional {node_type, relationship} "
     "scoping. Filter WHERE coreness >= k for the k-core."},
    // 9
    {"ready_set", "dependency_frontier", "node, dependency_count",
     "Dependency frontier: nodes whose {edge} prerequisites all satisfy the `done` "
     "predicate — the next actionable work items. Params: {node_type, edge, done}"},
    // 10
    {"clustering_coefficient", "local_clustering_coefficient", "node, coefficient",
     "Local clustering coefficient per node (how interconnected its neighbours are). "
     "Optional {node_type, relationship} scoping."},
    // 11
    {"triangle_count", "transitivity", "triangles, transitivity",
     "Global triangle count + transitivity (global clustering coefficient) for the whole "
     "graph. Single aggregate row. Optional {node_type, relationship} scoping. (Alias: "
     "transitivity.)"},
    // 12
    {"eccentricity", "", "node, eccentricity",
     "Per-node eccentricity (longest shortest path to any node in its component). "
     "All-pairs BFS, capped at 20k scoped nodes — narrow with {node_type, relationship}."},
    // 13
    {"diameter", "", "diameter",
     "Graph diameter (max eccentricity). Single aggregate row. Same all-pairs cost + "
     "20k-node cap as eccentricity."},
    // 14
    {"cluster", "", "node, cluster",
     "Cluster nodes by spatial location or numeric properties (DBSCAN/K-means). Reads from "
     "preceding MATCH."},
    // 15
    {"orphan_node", "", "node",
     "Rule: nodes of {type} with zero matching edges (default: any edge, both directions). "
     "Optional: link_type='X' restricts to that connection type; "
     "direction='in'|'out'|'both'."},
    // 16
    {"self_loop", "", "node",
     "Rule: nodes of {type} with a self-loop via {edge}"},
    // 17
    {"cycle_2step", "", "node_a, node_b",
     "Rule: a-{edge}->b-{edge}->a pairs where both nodes are of {type}"},
    // 18
    {"missing_required_edge", "", "node, rule",
     "Rule: nodes of {type} with no outgoing edge of {edge} (direction-validated); no-arg "
     "form checks every ontology declaration"},
    // 19
    {"missing_inbound_edge", "", "node",
     "Rule: nodes of {type} with no incoming edge of {edge} (direction-validated)"},
    // 20
    {"duplicate_title", "", "node",
     "Rule: nodes of {type} whose title is shared with another node of the same type"},
    // 21
    {"duplicate_id", "", "node",
     "Rule: nodes of {type} whose id is shared with another node of the same type"},
    // 22
    {"null_property", "", "node",
     "Rule: nodes of {type} where {property} is missing, null, or empty"},
    // 23
    {"outline", "",
     "node, depth, parent_id, node_type, node_id_type, parent_type, parent_id_type, "
     "node_token, parent_token",
     "Projection: BFS spanning tree from node id {root} and optional {root_type} along "
     "{edge} — typed ids plus result-local identity tokens (render with tovlex.outline)"},
    // 24
    {"inverse_violation", "", "a, b, rule",
     "Rule: (a)-[rel_a]->(b) without a matching (b)-[rel_b]->(a); no-arg form checks every "
     "ontology declaration"},
    // 25
    {"transitivity_violation", "", "a, b, c, rule",
     "Rule: (a)->(b)->(c) chains under {rel} where the direct (a)->(c) edge is absent; "
     "no-arg form checks every ontology declaration"},
    // 26
    {"cardinality_violation", "", "node, count, rule",
     "Rule: nodes of {type} whose outgoing-{edge} count is outside [min, max]; no-arg form "
     "checks every ontology declaration"},
    // 27
    {"type_domain_violation", "", "source, target, rule",
     "Rule: edges of {edge} whose source node is not of {expected_source} type; no-arg "
     "form checks every ontology declaration (a declared class widens to its descendants)"},
    // 28
    {"type_range_violation", "", "source, target, rule",
     "Rule: edges of {edge} whose target node is not of {expected_target} type; no-arg "
     "form checks every ontology declaration (a declared class widens to its descendants)"},
    // 29
    {"table.upsert", "", "action, rows",
     "Atomic keyed row upsert into a list-of-maps property: replaces the first row whose "
     "{key} cell matches row[key], else appends. Engine-side read-modify-write."},
    // 30
    {"table.delete", "", "removed, rows",
     "Atomic keyed row delete from a list-of-maps property: removes every row whose {key} "
     "cell equals {value}. Engine-side read-modify-write."},
    // 31
    {"db.node_embeddings.set", "", "stored, dimension",
     "Atomically upsert vectors for explicitly selected nodes (entries: [{node: n, vector: "
     "[...]}])"},
    // 32
    {"db.node_embeddings.embed", "", "embedded, skipped, dimension, model",
     "Generate vectors for explicitly selected nodes (nodes: collect(n)) with the "
     "registered embedder"},
    // 33
    {"db.node_embeddings.remove", "", "removed",
     "Remove vectors from explicitly selected nodes"},
    // 34
    {"db.node_embeddings.drop", "", "dropped",
     "Drop one node embedding store"},
    // 35
    {"db.node_embeddings.list", "",
     "entity, type, text_column, store, dimension, count, metric, model, index_state, "
     "delta, unembedded",
     "List node embedding stores and their metadata"},
    // 36
    {"db.node_embeddings.build_index", "", "indexed, metric, m",
     "Build an HNSW index for one node embedding store"},
    // 37
    {"db.node_embeddings.refresh_index", "", "refreshed",
     "Refresh a node vector index from current stored vectors"},
    // 38
    {"db.node_embeddings.drop_index", "", "dropped",
     "Drop one node vector index while retaining its vectors"},
    // 39
    {"db.node_embeddings.query", "", "node, score, search_method, type",
     "Retrieve the nearest nodes from one or several whole embedding stores (type, types, "
     "or every store for text_column), merged into one top-k, by query vector or by text "
     "the registered embedder embeds"},
    // 40
    {"db.node_text_index.build", "", "indexed, skipped, terms",
     "Build (or rebuild) a BM25 text index over one node type's string property "
     "(text_column), for text_bm25(n, text_column, query)"},
    // 41
    {"db.node_text_index.refresh", "", "refreshed",
     "Fold every node change since the last build or refresh into a node text index"},
    // 42
    {"db.node_text_index.drop", "", "dropped",
     "Drop one node text index"},
    // 43
    {"db.node_text_index.list", "",
     "entity, type, text_column, documents, terms, skipped, index_state, delta, "
     "auto_refresh_limit",
     "List node text indexes and their freshness"},
    // 44
    {"db.embeddings.set", "", "stored, dimension",
     "Router: entity:'node' (default) runs db.node_embeddings.set, entity:'relationship' "
     "runs db.relationship_embeddings.set"},
    // 45
    {"db.embeddings.embed", "", "embedded, skipped, dimension, model",
     "Router: entity:'node' (default) runs db.node_embeddings.embed, entity:'relationship' "
     "runs db.relationship_embeddings.embed"},
    // 46
    {"db.embeddings.remove", "", "removed",
     "Router: entity:'node' (default) runs db.node_embeddings.remove, "
     "entity:'relationship' runs db.relationship_embeddings.remove"},
    // 47
    {"db.embeddings.drop", "", "dropped",
     "Router: entity:'node' (default) runs db.node_embeddings.drop, entity:'relationship' "
     "runs db.relationship_embeddings.drop"},
    // 48
    {"db.embeddings.list", "",
     "entity, type, text_column, store, dimension, count, metric, model, index_state, "
     "delta, unembedded",
     "Router: entity:'node' (default) runs db.node_embeddings.list, entity:'relationship' "
     "runs db.relationship_embeddings.list"},
    // 49
    {"db.embeddings.build_index", "", "indexed, metric, m",
     "Router: entity:'node' (default) runs db.node_embeddings.build_index, "
     "entity:'relationship' runs db.relationship_embeddings.build_index"},
    // 50
    {"db.embeddings.refresh_index", "", "refreshed",
     "Router: entity:'node' (default) runs db.node_embeddings.refresh_index, "
     "entity:'relationship' runs db.relationship_embeddings.refresh_index"},
    // 51
    {"db.embeddings.drop_index", "", "dropped",
     "Router: entity:'node' (default) runs db.node_embeddings.drop_index, "
     "entity:'relationship' runs db.relationship_embeddings.drop_index"},
    // 52
    {"db.embeddings.query", "", "node, score, search_method, type",
     "Router: entity:'node' (default) runs db.node_embeddings.query, entity:'relationship' "
     "runs db.relationship_embeddings.query (the relationship route yields relationship in "
     "place of node)"},
    // 53
    {"db.text_index.build", "", "indexed, skipped, terms",
     "Router: entity:'node' (default) runs db.node_text_index.build, entity:'relationship' "
     "runs db.relationship_text_index.build"},
    // 54
    {"db.text_index.refresh", "", "refreshed",
     "Router: entity:'node' (default) runs db.node_text_index.refresh, "
     "entity:'relationship' runs db.relationship_text_index.refresh"},
    // 55
    {"db.text_index.drop", "", "dropped",
     "Router: entity:'node' (default) runs db.node_text_index.drop, entity:'relationship' "
     "runs db.relationship_text_index.drop"},
    // 56
    {"db.text_index.list", "",
     "entity, type, text_column, documents, terms, skipped, index_state, delta, "
     "auto_refresh_limit",
     "Router: entity:'node' (default) runs db.node_text_index.list, entity:'relationship' "
     "runs db.relationship_text_index.list"},
    // 57
    {"db.relationship_embeddings.set", "", "stored, dimension",
     "Atomically upsert vectors for explicitly selected relationships"},
    // 58
    {"db.relationship_embeddings.embed", "", "embedded, skipped, dimension, model",
     "Generate vectors for explicitly selected relationships"},
    // 59
    {"db.relationship_embeddings.remove", "", "removed",
     "Remove vectors from explicitly selected relationships"},
    // 60
    {"db.relationship_embeddings.drop", "", "dropped",
     "Drop one relationship embedding store"},
    // 61
    {"db.relationship_embeddings.list", "",
     "entity, type, text_column, store, dimension, count, metric, model, index_state, "
     "delta, unembedded",
     "List declared relationship embedding stores and their metadata"},
    // 62
    {"db.relationship_embeddings.build_index", "", "indexed, metric, m",
     "Build an HNSW index for one relationship embedding store"},
    // 63
    {"db.relationship_embeddings.refresh_index", "", "refreshed",
     "Refresh a relationship vector index from current stored vectors"},
    // 64
    {"db.relationship_embeddings.drop_index", "", "dropped",
     "Drop one relationship vector index while retaining its vectors"},
    // 65
    {"db.relationship_embeddings.query", "", "relationship, score, search_method, type",
     "Retrieve the nearest relationships from one or several whole embedding stores (type, "
     "types, or every store for text_column), merged into one top-k, by query vector or by "
     "text the registered embedder embeds"},
    // 66
    {"db.relationship_text_index.build", "", "indexed, skipped, terms",
     "Build (or rebuild) a BM25 text index over one relationship type's string property "
     "(text_column), for text_bm25(r, text_column, query)"},
    // 67
    {"db.relationship_text_index.refresh", "", "refreshed",
     "Fold every relationship change since the last build or refresh into a relationship "
     "text index"},
    // 68
    {"db.relationship_text_index.drop", "", "dropped",
     "Drop one relationship text index"},
    // 69
    {"db.relationship_text_index.list", "",
     "entity, type, text_column, documents, terms, skipped, index_state, delta, "
     "auto_refresh_limit",
     "List relationship text indexes and their freshness"},
    // 70
    {"ontology_audit", "",
     "entity_kind, rule, severity, violations, exempted, total, pct, domain_class, "
     "property",
     "Scorecard: one row per declared node/edge ontology check, identified by entity_kind "
     "plus rule (violations, exempted, total, pct, declared severity). `exempted` counts "
     "rows an `exempt` declaration excuses; violations + exempted = everything flagged. "
     "{by: 'domain_class'} PARTITIONS each rule into one row per violating domain-side "
     "class (they sum back to the rule's violations). {by: 'property'} is a CENSUS of the "
     "required_properties/property_types rules: one row per declared property, including "
     "those nothing fails, and an entity missing several counts under each — so these rows "
     "sum to at least the aggregate, never back to it. One axis at a time; the unasked-for "
     "column is Null, as both are without the parameter"},
    // 71
    {"node_property_violation", "", "class, check, node, property, properties",
     "Class property violations, including declared descendants by primary type. One row "
     "per node per declaring class/check; properties lists every failed property. No "
     "parameters; node is a composable node binding."},
    // 72
    {"edge_property_violation", "",
     "relationship, check, source, target, property, properties, exempt",
     "Rule: edges flagged by a declaration's required_properties (property absent/null) or "
     "property_types (present value of the wrong type) — the row listing behind those two "
     "ontology_audit counts. No-arg only; one row per flagged edge, `properties` listing "
     "every declared property it fails and `property` the first of them, `exempt` marking "
     "rows an `exempt` declaration excuses"},
    // 73
    {"parallel_edges", "", "a, b, count",
     "Rule: (a, b) pairs connected by more than one edge of {edge}"},
    // 74
    {"kg_knn", "", "node, distance_m",
     "Spatial: k nearest nodes of {target_type} to ({lat}, {lon})"},
    // 75
    {"affected_tests", "", "test_file, depth",
     "Code graphs: test files reachable from changed files via inbound IMPORTS edges. "
     "Params: {files, max_depth}"},
    // 76
    {"rev_diff", "", "bucket, type, qualified_name, name, file, line",
     "Multi-rev code graphs: added/removed/changed code entities between two revs {from, "
     "to}. Reads revs/rev_fp list props (stamped by a multi-rev code-graph build, e.g. "
     "sorbix --revs). Optional {node_type} scoping."},
    // 77
    {"dead_code", "", "node",
     "Functions with no inbound use edge (CALLS / REFERENCES_FN / HANDLES / IMPLEMENTED_BY "
     "/ DECORATES); excludes tests, dunder and main (pass exclude_public to also drop "
     "pub/exported, include_tests to keep tests)"},
    // 78
    {"refresh_stats", "", "src_type, edge_type, tgt_type, count",
     "Recompute the label-pair edge-count cache; one row per (src_type, edge_type, "
     "tgt_type) with its fresh count. Diagnostic for what the planner thinks the schema "
     "looks like."},
    // 79
    {"list_procedures", "", "name, description, yield_columns",
     "List all available procedures"},
    // 80
    {"db.labels", "", "label",
     "All node-type names ('labels') in the graph, sorted"},
    // 81
    {"db.relationshipTypes", "", "relationshipType",
     "All connection-type names ('relationship types') in the graph, sorted"},
    // 82
    {"db.indexes", "",
     "name, type, entityType, labelsOrTypes, properties, state, stale, delta, unembedded",
     "All indexes in the graph (equality, composite, range, text, vector), sorted by name"},
    // 83
    {"db.constraints", "", "name, type, entityType, labelsOrTypes, properties, propertyType",
     "All declared constraints (UNIQUENESS, NODE_KEY, NODE_PROPERTY_EXISTENCE, "
     "NODE_PROPERTY_TYPE, RELATIONSHIP_PROPERTY_EXISTENCE, RELATIONSHIP_PROPERTY_TYPE), "
     "sorted by name"},
    // 84
    {"db.propertyKeys", "", "propertyKey",
     "All property keys declared in the graph (node + relationship), sorted"},
    // 85
    {"db.schema", "", "nodeType, properties",
     "One row per node type with its sorted property-name list"},
    // 86
    {"db.schema.visualization", "", "nodes, relationships",
     "Schema graph for visualization: one row with virtual nodes (one per label; "
     "properties name/indexes/constraints) and virtual relationships (one per observed "
     "source-label/type/target-label combination). What Neo4j Browser's schema tab "
     "renders."},
    // 87
    {"db.schema.nodeTypeProperties", "",
     "nodeType, nodeLabels, propertyName, propertyTypes, mandatory",
     "Typed node schema: one row per (label, property) with propertyTypes and mandatory — "
     "the shape Neo4j clients load their data model from. A property-less label emits one "
     "row with null propertyName."},
    // 88
    {"db.schema.relTypeProperties", "", "relType, propertyName, propertyTypes, mandatory",
     "Typed relationship schema: one row per (type, property) with propertyTypes and "
     "mandatory. A property-less type emits one row with null propertyName."},
    // 89
    {"apoc.meta.nodeTypeProperties", "",
     "nodeType, nodeLabels, propertyName, propertyTypes, mandatory, propertyObservations, "
     "totalObservations",
     "APOC-compatibility shim over db.schema.nodeTypeProperties: same typed node schema "
     "under APOC's column set (adds totalObservations/propertyObservations). One of "
     "exactly two apoc.* names Tovlex answers; schema clients (G.V()) call the APOC pair "
     "first."},
    // 90
    {"apoc.meta.relTypeProperties", "",
     "relType, sourceNodeLabels, targetNodeLabels, propertyName, propertyTypes, mandatory, "
     "propertyObservations, totalObservations",
     "APOC-compatibility shim over db.schema.relTypeProperties, adding the endpoint "
     "columns (sourceNodeLabels/targetNodeLabels) the db.schema contract lacks - one row "
     "per observed (source, type, target) pairing. This is what schema-graph clients draw "
     "their edges from."},
    // 91
    {"db.graph_stats", "", "node_count, edge_count, label_count, relationship_type_count",
     "Per-graph summary: node, edge, label, and relationship-type counts. Single row."},
    // 92
    {"db.property_stats", "", "value_count, null_count, distinct_count",
     "Per-(label, property) statistics: value, null, and distinct counts. Params: "
     "{node_type, property}"},
    // 93
    {"db.property_uniqueness", "", "is_unique, violation_count, distinct_count",
     "Uniqueness pre-flight for a (label, property): is it unique, and how many "
     "violations. Params: {node_type, property}"},
    // 94
    {"db.cdc.enable", "", "enabled, epoch, capacity, enrichment, cursor",
     "Start change data capture on this graph, or reconfigure a running log in place. "
     "Params: {capacity} (events retained, default 65536), {enrichment} ('off' = "
     "after-image only, the default, or 'full'). Every omitted key takes its default. "
     "Refused in storage='disk'."},
    // 95
    {"db.cdc.disable", "", "enabled, wasEnabled",
     "Stop change data capture and discard the log. Idempotent; 'wasEnabled' reports "
     "whether it was running."},
    // 96
    {"db.cdc.status", "", "enabled, epoch, capacity, enrichment, buffered, earliest, current",
     "How change data capture is configured on this graph, and how much it is holding. "
     "Answers with 'enabled: false' and null columns when capture is off, rather than "
     "failing."},
    // 97
    {"db.cdc.current", "", "id",
     "Cursor addressing the newest published change — the position to start from to see "
     "only future changes"},
    // 98
    {"db.cdc.earliest", "", "id",
     "Cursor addressing the oldest change still retained — the position to resync from "
     "after a cursor expires"},
    // 99
    {"db.cdc.query", "",
     "id, seq, operation, elementType, nodeType, nodeId, relationshipType, srcType, srcId, "
     "tgtType, tgtId, state",
     "Changes published after a cursor, oldest first. Params: {from} (cursor from "
     "db.cdc.current/earliest; defaults to everything retained), {selectors} (list of "
     "filter maps, matching any one of them is enough; keys "
     "elementType/operation/nodeType/relationshipType/srcType/tgtType/"
     "nodeId/srcId/tgtId/labels/changesTo), "
     "{maxRows} (row cap, applied after filtering)."},
};

// Adding or removing a row stops the build until this number is changed as well. With 100 rows the
// last index is 99. Only the count is checked: reordered rows, or index comments that no longer
// fit, pass unnoticed.
static_assert(std::size(kRows) == 100);

// Cuts a joined list into views of the original text without copying characters, so the text must
// outlive the result. That holds for the table, whose strings are literals and last for the whole
// program. The separator is exactly a comma and one space: "a,b" stays a single entry, and extra
// spaces would become part of a name.
std::vector<std::string_view> split_list(std::string_view joined) {
  std::vector<std::string_view> out;
  // An empty input skips the loop and gives an empty list, not a list with one empty string. This
  // matters for rows without an alias: an empty alias would match an empty name, and looking up ""
  // would then find the first such row, pagerank, instead of nothing.
  while (!joined.empty()) {
    const std::size_t comma = joined.find(", ");
    // For "node, score" the separator is found at 4 and "node" is taken. On the last entry the
    // search gives npos, and substr cuts that length down to what is left, so "score" is taken
    // whole.
    out.push_back(joined.substr(0, comma));
    // Must come before the prefix is removed. npos is the largest size value, so npos + 2 wraps
    // round to 1; the loop would then drop a single character and go on to add "core", "ore" and
    // so on as further columns.
    if (comma == std::string_view::npos) break;
    // Skips the entry and both separator characters. In "node, score" that is 4 + 2 = 6, which
    // leaves "score" for the next turn.
    joined.remove_prefix(comma + 2);
  }
  return out;
}

// Turns each raw row into one record, in table order, so index i in the result is row i of the
// table. The splitting allocates memory for the lists, which is why the records are built at run
// time while the table itself is a compile-time constant.
std::vector<ProcedureInfo> build_catalogue() {
  std::vector<ProcedureInfo> out;
  // The number of records is known beforehand, so the vector allocates its storage once and does
  // not move records while it fills.
  out.reserve(std::size(kRows));
  for (const RawRow& raw : kRows) {
    // The values are given by position, and the description comes before the yield columns here,
    // the reverse of their order in RawRow. A change to the field order of ProcedureInfo has to be
    // followed on this line.
    out.push_back(ProcedureInfo{raw.name, split_list(raw.aliases), raw.description,
                                split_list(raw.yield_columns)});
  }
  return out;
}

}  // namespace

// The one way the rest of the code here reaches the records. The span owns nothing and gives
// read-only access; copying it is cheap, and it stays usable because the vector behind it is
// neither changed nor freed while the program runs normally.
std::span<const ProcedureInfo> procedure_catalogue() {
  // Built on the first call and kept for later ones. The language guarantees that a local static
  // is initialised once even if several threads arrive together, so no lock is needed. It must
  // remain static: with an ordinary local, the returned span and the pointers given out by
  // find_procedure would dangle.
  static const std::vector<ProcedureInfo> catalogue = build_catalogue();
  return catalogue;
}

// Expects a name without the namespace prefix: "pagerank" is found, "tovlex.pagerank" is not. Text
// that comes straight from a query should go through resolve_procedure_name instead. The result is
// null when nothing matches; otherwise it points into the shared catalogue, so the caller must not
// free it and may keep it.
const ProcedureInfo* find_procedure(std::string_view name) {
  // A plain scan is enough for a table of this size. The loop variable must be a reference, since
  // its address is returned; a copy would be gone once the function ends.
  for (const ProcedureInfo& row : procedure_catalogue()) {
    // Case is ignored on both sides because the table keeps capitals in some names. The lowered
    // text db.relationshiptypes still has to find db.relationshipTypes.
    if (ascii_iequals(name, row.name)) return &row;
    for (std::string_view alias : row.aliases) {
      // An alias gives the same row as the main name, so callers see one identity: "transitivity"
      // returns the row named triangle_count. The aliases of a row are tried before the next row's
      // name.
      if (ascii_iequals(name, alias)) return &row;
    }
  }
  return nullptr;
}

// Produces the form used for searching, not for display, since the original capitals are lost.
// Only the product prefix is removed; other namespaces are part of the name, so db.labels stays
// db.labels, and tovlex.db.labels becomes the same text.
std::string lowered_procedure_name(std::string_view written) {
  // Lowering has to happen before the prefix test, which compares exact characters. That is how
  // Tovlex.PageRank is recognised and ends up as pagerank.
  std::string lowered = to_lower_full(written);
  if (std::string_view(lowered).starts_with(kNamespacePrefix)) {
    // Removes the prefix once. If the text was nothing but the prefix, an empty string is left,
    // which matches no row and so resolves to null.
    lowered.erase(0, kNamespacePrefix.size());
  }
  return lowered;
}

// Takes a resolved row rather than text, so spelling questions are settled before this point.
// Asking about a row reached through an alias gives the same answer as asking through its main
// name.
bool is_mutating_procedure(const ProcedureInfo& row) {
  // The list is compared with main names only, so an entry in it that is an alias, or that carries
  // the namespace prefix, would match no row. A router is looked up under its own name as well:
  // db.embeddings.set needs its own entry, whatever the list says about db.node_embeddings.set. A
  // new procedure that changes the graph is therefore reported as mutating only once its main name
  // is in that list.
  return std::any_of(MUTATING_PROCEDURES.begin(), MUTATING_PROCEDURES.end(),
                     [&](std::string_view m) { return ascii_iequals(m, row.name); });
}

// The entry point for names as a user wrote them, with or without the prefix and in any capitals.
// Null means the name is unknown, and callers have to test for it.
const ProcedureInfo* resolve_procedure_name(std::string_view written) {
  // The lowered string is a temporary that lives until the end of this statement, long enough for
  // the search. The returned pointer refers to the catalogue and not to that string, so it stays
  // valid afterwards.
  return find_procedure(lowered_procedure_name(written));
}

// False has two meanings here: the procedure is known and not listed as mutating, or the name is
// unknown. A caller that must tell these apart has to call resolve_procedure_name and look for
// null.
bool procedure_call_mutates(std::string_view written) {
  const ProcedureInfo* row = resolve_procedure_name(written);
  // The null test comes first and stops the evaluation, so an unknown name never reaches the
  // dereference.
  return row != nullptr && is_mutating_procedure(*row);
}

}  // namespace tovlex::cypher
